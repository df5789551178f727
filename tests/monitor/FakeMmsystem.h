// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A scriptable stand-in for the multimedia layer, for faults that a real
// server cannot produce on demand. It logs every call and, like the real
// layer, posts its notices to the window given at open.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mmsystem/mmsystem.h"

namespace fake {

struct State {
  // Capture.
  UINT waveDevs = 1;
  MMRESULT openResult = 0, prepareResult = 0, startResult = 0;
  std::vector<MMRESULT> addBufferResults;  // consumed per call; 0 when empty
  HWND waveWnd = nullptr;
  WAVEHDR* queued = nullptr;
  // Mixer.
  UINT mixerDevs = 1;
  MMRESULT getIdResult = 0, mixerOpenResult = 0, lineInfoResult = 0, lineControlsResult = 0;
  MMRESULT getDetailsResult = 0, setDetailsResult = 0;
  DWORD controlId = 7, minimum = 0, maximum = 65535, steps = 6554;
  DWORD volume = 65535;
  HWND mixerWnd = nullptr;
  bool mixerOpen = false;
  std::vector<DWORD> writes;  // values handed to mixerSetControlDetails
  // Recorder: every command text; the answer comes from mci when set.
  std::vector<std::string> mciLog;
  std::function<MCIERROR(const std::string&)> mci;
  // Every call by name, in order.
  std::vector<std::string> calls;
};

State& S();
void Reset();

// Fills the queued block with bytes, marks it done and posts MM_WIM_DATA.
bool Deliver(const std::vector<uint8_t>& bytes);
// Changes the volume as another program would: the mixer posts a notice.
void ExternalVolume(DWORD value);
// Posts the volume control's change notice, as the mixer does.
void PostVolumeNotice();
// Number of calls with this name.
int Count(const std::string& name);

}  // namespace fake
