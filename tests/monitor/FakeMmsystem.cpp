// SPDX-License-Identifier: GPL-3.0-or-later
#include "FakeMmsystem.h"

#include <algorithm>
#include <cstring>

namespace fake {

State& S() {
  static State s;
  return s;
}

void Reset() { S() = State{}; }

int Count(const std::string& name) {
  return static_cast<int>(std::count(S().calls.begin(), S().calls.end(), name));
}

namespace {
HWAVEIN const kWave = reinterpret_cast<HWAVEIN>(0x51);
HMIXER const kMixer = reinterpret_cast<HMIXER>(0x52);
}  // namespace

void PostVolumeNotice() {
  PostMessage(S().mixerWnd, MM_MIXM_CONTROL_CHANGE, reinterpret_cast<WPARAM>(kMixer), S().controlId);
}

bool Deliver(const std::vector<uint8_t>& bytes) {
  WAVEHDR* h = S().queued;
  if (!h) return false;
  size_t n = std::min<size_t>(bytes.size(), h->dwBufferLength);
  std::memcpy(h->lpData, bytes.data(), n);
  h->dwBytesRecorded = static_cast<DWORD>(n);
  h->dwFlags = WHDR_DONE | WHDR_PREPARED;
  S().queued = nullptr;
  PostMessage(S().waveWnd, MM_WIM_DATA, reinterpret_cast<WPARAM>(kWave), reinterpret_cast<LPARAM>(h));
  return true;
}

void ExternalVolume(DWORD value) {
  if (S().volume == value) return;
  S().volume = value;
  if (S().mixerOpen) PostVolumeNotice();
}

}  // namespace fake

using fake::S;

UINT waveInGetNumDevs() {
  S().calls.emplace_back("waveInGetNumDevs");
  return S().waveDevs;
}

MMRESULT waveInOpen(HWAVEIN* phwi, UINT, const WAVEFORMATEX*, DWORD_PTR cb, DWORD_PTR, DWORD) {
  S().calls.emplace_back("waveInOpen");
  if (S().openResult) return S().openResult;
  *phwi = fake::kWave;
  S().waveWnd = reinterpret_cast<HWND>(cb);
  return 0;
}

MMRESULT waveInPrepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT) {
  S().calls.emplace_back("waveInPrepareHeader");
  if (h != fake::kWave) return MMSYSERR_INVALHANDLE;
  if (S().prepareResult) return S().prepareResult;
  hdr->dwFlags = WHDR_PREPARED;
  return 0;
}

MMRESULT waveInUnprepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT) {
  S().calls.emplace_back("waveInUnprepareHeader");
  if (h != fake::kWave) return MMSYSERR_INVALHANDLE;
  hdr->dwFlags &= ~WHDR_PREPARED;
  return 0;
}

MMRESULT waveInAddBuffer(HWAVEIN h, WAVEHDR* hdr, UINT) {
  S().calls.emplace_back("waveInAddBuffer");
  if (h != fake::kWave) return MMSYSERR_INVALHANDLE;
  if (!S().addBufferResults.empty()) {
    MMRESULT r = S().addBufferResults.front();
    S().addBufferResults.erase(S().addBufferResults.begin());
    if (r) return r;
  }
  hdr->dwFlags = WHDR_PREPARED | WHDR_INQUEUE;
  hdr->dwBytesRecorded = 0;
  S().queued = hdr;
  return 0;
}

MMRESULT waveInStart(HWAVEIN h) {
  S().calls.emplace_back("waveInStart");
  if (h != fake::kWave) return MMSYSERR_INVALHANDLE;
  return S().startResult;
}

MMRESULT waveInReset(HWAVEIN h) {
  S().calls.emplace_back("waveInReset");
  if (h != fake::kWave) return MMSYSERR_INVALHANDLE;
  if (WAVEHDR* q = S().queued) {
    q->dwFlags = WHDR_DONE | WHDR_PREPARED;
    S().queued = nullptr;
    PostMessage(S().waveWnd, MM_WIM_DATA, reinterpret_cast<WPARAM>(h), reinterpret_cast<LPARAM>(q));
  }
  return 0;
}

MMRESULT waveInClose(HWAVEIN h) {
  S().calls.emplace_back("waveInClose");
  if (h != fake::kWave) return MMSYSERR_INVALHANDLE;
  S().waveWnd = nullptr;
  return 0;
}

UINT mixerGetNumDevs() {
  S().calls.emplace_back("mixerGetNumDevs");
  return S().mixerDevs;
}

MMRESULT mixerGetID(HMIXEROBJ, UINT* id, DWORD) {
  S().calls.emplace_back("mixerGetID");
  *id = 0;
  return S().getIdResult;
}

MMRESULT mixerOpen(HMIXER* phmx, UINT, DWORD_PTR cb, DWORD_PTR, DWORD) {
  S().calls.emplace_back("mixerOpen");
  if (S().mixerOpenResult) return S().mixerOpenResult;
  *phmx = fake::kMixer;
  S().mixerWnd = reinterpret_cast<HWND>(cb);
  S().mixerOpen = true;
  return 0;
}

MMRESULT mixerClose(HMIXER h) {
  S().calls.emplace_back("mixerClose");
  if (h != fake::kMixer || !S().mixerOpen) return MMSYSERR_INVALHANDLE;
  S().mixerOpen = false;
  return 0;
}

namespace {
bool OpenMixer(HMIXEROBJ h) { return reinterpret_cast<HMIXER>(h) == fake::kMixer && S().mixerOpen; }
}  // namespace

MMRESULT mixerGetLineInfoA(HMIXEROBJ h, MIXERLINEA* line, DWORD) {
  S().calls.emplace_back("mixerGetLineInfoA");
  if (!OpenMixer(h)) return MMSYSERR_INVALHANDLE;
  if (S().lineInfoResult) return S().lineInfoResult;
  line->dwLineID = 0xFFFF0000;
  return 0;
}

MMRESULT mixerGetLineControlsA(HMIXEROBJ h, MIXERLINECONTROLSA* lc, DWORD) {
  S().calls.emplace_back("mixerGetLineControlsA");
  if (!OpenMixer(h)) return MMSYSERR_INVALHANDLE;
  if (S().lineControlsResult) return S().lineControlsResult;
  lc->pamxctrl->dwControlID = S().controlId;
  lc->pamxctrl->Bounds.dwMinimum = S().minimum;
  lc->pamxctrl->Bounds.dwMaximum = S().maximum;
  lc->pamxctrl->Metrics.cSteps = S().steps;
  return 0;
}

MMRESULT mixerGetControlDetailsA(HMIXEROBJ h, MIXERCONTROLDETAILS* d, DWORD) {
  S().calls.emplace_back("mixerGetControlDetailsA");
  if (!OpenMixer(h) || d->dwControlID != S().controlId) return MMSYSERR_INVALHANDLE;
  if (S().getDetailsResult) return S().getDetailsResult;
  static_cast<MIXERCONTROLDETAILS_UNSIGNED*>(d->paDetails)->dwValue = S().volume;
  return 0;
}

MMRESULT mixerSetControlDetails(HMIXEROBJ h, MIXERCONTROLDETAILS* d, DWORD) {
  S().calls.emplace_back("mixerSetControlDetails");
  if (!OpenMixer(h) || d->dwControlID != S().controlId) return MMSYSERR_INVALHANDLE;
  if (S().setDetailsResult) return S().setDetailsResult;
  DWORD v = static_cast<MIXERCONTROLDETAILS_UNSIGNED*>(d->paDetails)->dwValue;
  S().writes.push_back(v);
  if (v != S().volume) {
    S().volume = v;
    fake::PostVolumeNotice();
  }
  return 0;
}

MCIERROR mciSendStringA(LPCSTR command, LPSTR, UINT, HWND) {
  std::string text = command ? command : "";
  S().calls.emplace_back("mciSendStringA");
  S().mciLog.push_back(text);
  return S().mci ? S().mci(text) : 0;
}

// The reduction memory is the real mixer's: here nothing is remembered, so
// the window falls back on its own arithmetic.
MMRESULT zvMixerBeginReduction(HMIXER, DWORD) { return MMSYSERR_NOERROR; }
MMRESULT zvMixerGetReduction(HMIXER, ZVREDUCTION* state) {
  *state = ZVREDUCTION{};
  return MMSYSERR_NOERROR;
}
MMRESULT zvMixerEndReduction(HMIXER, bool, DWORD) { return MMSYSERR_NOERROR; }
MMRESULT zvMixerInputQuiet(HMIXER) { return MMSYSERR_NOERROR; }
MMRESULT zvMixerFlush(HMIXER, DWORD) { return MMSYSERR_NOERROR; }
void zvMixerRestoreNow(DWORD) {}
MMRESULT zvServerNotify(HWND, UINT) { return MMSYSERR_NOERROR; }
