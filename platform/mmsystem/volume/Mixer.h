// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The mixer calls over the sound server: one device standing for the
// server's default sink, its master volume, and the reductions of it.
#include "mmsystem/Backend.h"

namespace zv::mixer {

class PulseMixer final : public mm::MixerBackend {
 public:
  UINT GetNumDevs() override;
  MMRESULT GetID(HMIXEROBJ hmxobj, UINT* puMxId, DWORD fdwId) override;
  MMRESULT Open(HMIXER* phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) override;
  MMRESULT Close(HMIXER hmx) override;
  MMRESULT GetLineInfo(HMIXEROBJ hmxobj, MIXERLINEA* pmxl, DWORD fdwInfo) override;
  MMRESULT GetLineControls(HMIXEROBJ hmxobj, MIXERLINECONTROLSA* pmxlc, DWORD fdwControls) override;
  MMRESULT GetControlDetails(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails) override;
  MMRESULT SetControlDetails(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails) override;
  // The reductions: ReductionDriver.h.
  MMRESULT BeginReduction(HMIXER hmx, DWORD dwReducedValue) override;
  MMRESULT GetReduction(HMIXER hmx, ZVREDUCTION* pState) override;
  MMRESULT EndReduction(HMIXER hmx, bool fExact, DWORD dwValue) override;
  MMRESULT InputQuiet(HMIXER hmx) override;
  MMRESULT Flush(HMIXER hmx, DWORD dwTimeoutMs) override;
  void RestoreNow(DWORD dwTimeoutMs) override;
};

// The one instance; never destroyed (a way out may still call it).
PulseMixer& TheMixer();

}  // namespace zv::mixer
