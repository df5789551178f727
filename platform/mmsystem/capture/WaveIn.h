// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The wave-input calls over the sound server: every call is made from the
// GUI thread, each full block is posted to the window given at open.
#include "mmsystem/Backend.h"

namespace zv::capture {

class PulseWaveIn final : public mm::WaveInBackend {
 public:
  UINT GetNumDevs() override;
  MMRESULT Open(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback, DWORD_PTR dwInstance,
                DWORD fdwOpen) override;
  MMRESULT PrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) override;
  MMRESULT UnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) override;
  MMRESULT AddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) override;
  MMRESULT Start(HWAVEIN hwi) override;
  MMRESULT Reset(HWAVEIN hwi) override;
  MMRESULT Close(HWAVEIN hwi) override;
  bool Running() override;
};

// The one instance; never destroyed (a way out may still call it).
PulseWaveIn& TheWaveIn();

}  // namespace zv::capture
