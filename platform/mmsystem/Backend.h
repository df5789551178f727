// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a platform's sound layer implements for the calls of mmsystem.h:
// one interface per job. The calls forward to the backends installed;
// another platform adds its own without touching the window or the rules.
// Until a backend is installed the calls answer as a machine without
// devices would (no devices, MMSYSERR_NODRIVER).
#include "mmsystem.h"

namespace zv::mm {

class WaveInBackend {
 public:
  virtual UINT GetNumDevs() = 0;
  virtual MMRESULT Open(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                        DWORD_PTR dwInstance, DWORD fdwOpen) = 0;
  virtual MMRESULT PrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) = 0;
  virtual MMRESULT UnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) = 0;
  virtual MMRESULT AddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) = 0;
  virtual MMRESULT Start(HWAVEIN hwi) = 0;
  virtual MMRESULT Reset(HWAVEIN hwi) = 0;
  virtual MMRESULT Close(HWAVEIN hwi) = 0;
  // Some device is started and delivering.
  virtual bool Running() = 0;

 protected:
  ~WaveInBackend() = default;
};

class MixerBackend {
 public:
  virtual UINT GetNumDevs() = 0;
  virtual MMRESULT GetID(HMIXEROBJ hmxobj, UINT* puMxId, DWORD fdwId) = 0;
  virtual MMRESULT Open(HMIXER* phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) = 0;
  virtual MMRESULT Close(HMIXER hmx) = 0;
  virtual MMRESULT GetLineInfo(HMIXEROBJ hmxobj, MIXERLINEA* pmxl, DWORD fdwInfo) = 0;
  virtual MMRESULT GetLineControls(HMIXEROBJ hmxobj, MIXERLINECONTROLSA* pmxlc, DWORD fdwControls) = 0;
  virtual MMRESULT GetControlDetails(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails) = 0;
  virtual MMRESULT SetControlDetails(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails) = 0;
  virtual MMRESULT BeginReduction(HMIXER hmx, DWORD dwReducedValue) = 0;
  virtual MMRESULT GetReduction(HMIXER hmx, ZVREDUCTION* pState) = 0;
  virtual MMRESULT EndReduction(HMIXER hmx, bool fExact, DWORD dwValue) = 0;
  virtual MMRESULT InputQuiet(HMIXER hmx) = 0;
  virtual MMRESULT Flush(HMIXER hmx, DWORD dwTimeoutMs) = 0;
  virtual void RestoreNow(DWORD dwTimeoutMs) = 0;

 protected:
  ~MixerBackend() = default;
};

class ServerBackend {
 public:
  virtual MMRESULT Notify(HWND hwnd, UINT uMsg) = 0;

 protected:
  ~ServerBackend() = default;
};

class RecorderBackend {
 public:
  virtual MCIERROR SendString(LPCSTR lpstrCommand, LPSTR lpstrReturnString, UINT uReturnLength,
                              HWND hwndCallback) = 0;

 protected:
  ~RecorderBackend() = default;
};

// A backend fills in the jobs it does; a null one answers "no driver".
struct Backends {
  WaveInBackend* waveIn = nullptr;
  MixerBackend* mixer = nullptr;
  ServerBackend* server = nullptr;
  RecorderBackend* recorder = nullptr;
};

// Installs the backends the calls forward to, before the first call (a
// backend's registration does it during static initialisation).
void Install(const Backends& backends);
Backends Installed();

}  // namespace zv::mm
