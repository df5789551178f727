// SPDX-License-Identifier: GPL-3.0-or-later
#include "FakeMmsystem.h"

#include <algorithm>
#include <cstring>

#include "mmsystem/Backend.h"

namespace fake {

// Answers the Windows waveIn, mixer and MCI calls from scripted values, so tests can choose
// results and see what the window asked for. The backend structs forward to functions in
// fake_calls, which share one State reached through S(). Typically such a function logs its name,
// checks the handle, returns a scripted error if one is set, and only then changes state. Opening
// a device records the window that later messages are posted to, so open has to precede any
// delivery or volume notice. A static initializer installs the backends.
State& S() {
  static State s;
  return s;
}

// Assigning a fresh State drops the call log, queued buffer, window handles and scripted results
// together. Messages already posted stay in the thread's message queue, so drain them separately
// if the next test must not see them.
void Reset() { S() = State{}; }

// Names are matched exactly against the logged function names, so ask for "waveInOpen", not
// "Open". Failed calls count too, because logging comes before the checks. The zv functions log
// nothing and give 0.
int Count(const std::string& name) {
  return static_cast<int>(std::count(S().calls.begin(), S().calls.end(), name));
}

namespace {
// These handles are only compared and passed along, never dereferenced. They differ from null and
// from each other, so an unopened or mixed-up handle fails the checks.
HWAVEIN const kWave = reinterpret_cast<HWAVEIN>(0x51);
HMIXER const kMixer = reinterpret_cast<HMIXER>(0x52);
}  // namespace

// The message carries the control ID but not the new level; the receiver has to read that back
// through mixerGetControlDetailsA.
void PostVolumeNotice() {
  PostMessage(S().mixerWnd, MM_MIXM_CONTROL_CHANGE, reinterpret_cast<WPARAM>(kMixer), S().controlId);
}

// Completes the queued buffer as a device would. Returns false and posts nothing when no buffer is
// waiting, so each successful delivery needs its own waveInAddBuffer.
bool Deliver(const std::vector<uint8_t>& bytes) {
  WAVEHDR* h = S().queued;
  if (!h) return false;
  // Input beyond the buffer's capacity is dropped: 10 bytes into a 4-byte buffer copies 4 and
  // reports 4 recorded.
  size_t n = std::min<size_t>(bytes.size(), h->dwBufferLength);
  std::memcpy(h->lpData, bytes.data(), n);
  h->dwBytesRecorded = static_cast<DWORD>(n);
  // Plain assignment also removes WHDR_INQUEUE, since the buffer now belongs to the window again.
  h->dwFlags = WHDR_DONE | WHDR_PREPARED;
  S().queued = nullptr;
  PostMessage(S().waveWnd, MM_WIM_DATA, reinterpret_cast<WPARAM>(kWave), reinterpret_cast<LPARAM>(h));
  return true;
}

// Simulates a volume change made outside the window. An unchanged value is silent; with the mixer
// closed the value is stored without a notice, and a later read returns it.
void ExternalVolume(DWORD value) {
  if (S().volume == value) return;
  S().volume = value;
  if (S().mixerOpen) PostVolumeNotice();
}

}  // namespace fake

// The calls as the fake answers them, installed below as a backend.
namespace fake_calls {

using fake::S;

UINT waveInGetNumDevs() {
  S().calls.emplace_back("waveInGetNumDevs");
  return S().waveDevs;
}

MMRESULT waveInOpen(HWAVEIN* phwi, UINT, const WAVEFORMATEX*, DWORD_PTR cb, DWORD_PTR, DWORD) {
  S().calls.emplace_back("waveInOpen");
  // On a scripted failure neither the caller's handle nor waveWnd is touched.
  if (S().openResult) return S().openResult;
  *phwi = fake::kWave;
  // The callback argument is taken as a window handle without consulting the flags, so callers
  // must use window callbacks.
  S().waveWnd = reinterpret_cast<HWND>(cb);
  return 0;
}

MMRESULT waveInPrepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT) {
  S().calls.emplace_back("waveInPrepareHeader");
  if (h != fake::kWave) return MMSYSERR_INVALHANDLE;
  if (S().prepareResult) return S().prepareResult;
  // Assigning instead of OR-ing clears a stale WHDR_DONE from an earlier use of the header.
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
  // Scripted results are used up one per call, and an empty list means success. With {0, 5} the
  // first call queues its buffer, the second returns 5 and leaves the header alone, and the third
  // succeeds.
  if (!S().addBufferResults.empty()) {
    MMRESULT r = S().addBufferResults.front();
    S().addBufferResults.erase(S().addBufferResults.begin());
    if (r) return r;
  }
  hdr->dwFlags = WHDR_PREPARED | WHDR_INQUEUE;
  hdr->dwBytesRecorded = 0;
  // There is a single slot, so the most recently added buffer is the one Deliver fills.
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
  // A pending buffer comes back marked done with dwBytesRecorded still 0 from waveInAddBuffer, so
  // the window gets an MM_WIM_DATA without audio.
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
  // Reset posts the pending buffer to waveWnd, so it must run before this clears the handle.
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
  // A second close fails because mixerOpen is already false.
  if (h != fake::kMixer || !S().mixerOpen) return MMSYSERR_INVALHANDLE;
  S().mixerOpen = false;
  return 0;
}

namespace {
// Requires both the right handle and an open mixer, so a device ID passed as the object is
// rejected, as is a handle kept after mixerClose.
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
  // The caller must supply room for at least one control; only these four fields are written.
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
  // paDetails must point to an unsigned details struct; a single value is written, whatever
  // channel count was requested.
  static_cast<MIXERCONTROLDETAILS_UNSIGNED*>(d->paDetails)->dwValue = S().volume;
  return 0;
}

MMRESULT mixerSetControlDetails(HMIXEROBJ h, MIXERCONTROLDETAILS* d, DWORD) {
  S().calls.emplace_back("mixerSetControlDetails");
  if (!OpenMixer(h) || d->dwControlID != S().controlId) return MMSYSERR_INVALHANDLE;
  if (S().setDetailsResult) return S().setDetailsResult;
  DWORD v = static_cast<MIXERCONTROLDETAILS_UNSIGNED*>(d->paDetails)->dwValue;
  // Accepted writes are logged even when they change nothing, but only a change posts a notice.
  // From volume 100, writing 100 then 200 logs both and posts once.
  S().writes.push_back(v);
  if (v != S().volume) {
    S().volume = v;
    fake::PostVolumeNotice();
  }
  return 0;
}

MCIERROR mciSendStringA(LPCSTR command, LPSTR, UINT, HWND) {
  // Constructing a std::string from a null pointer is undefined, so null is logged as an empty
  // command.
  std::string text = command ? command : "";
  S().calls.emplace_back("mciSendStringA");
  S().mciLog.push_back(text);
  // Without a handler installed, commands succeed with 0. The return buffer is not filled either
  // way.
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

}  // namespace fake_calls

namespace {

struct FakeWaveIn final : zv::mm::WaveInBackend {
  UINT GetNumDevs() override { return fake_calls::waveInGetNumDevs(); }
  MMRESULT Open(HWAVEIN* phwi, UINT id, const WAVEFORMATEX* f, DWORD_PTR cb, DWORD_PTR inst, DWORD flags) override {
    return fake_calls::waveInOpen(phwi, id, f, cb, inst, flags);
  }
  MMRESULT PrepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT n) override { return fake_calls::waveInPrepareHeader(h, hdr, n); }
  MMRESULT UnprepareHeader(HWAVEIN h, WAVEHDR* hdr, UINT n) override { return fake_calls::waveInUnprepareHeader(h, hdr, n); }
  MMRESULT AddBuffer(HWAVEIN h, WAVEHDR* hdr, UINT n) override { return fake_calls::waveInAddBuffer(h, hdr, n); }
  MMRESULT Start(HWAVEIN h) override { return fake_calls::waveInStart(h); }
  MMRESULT Reset(HWAVEIN h) override { return fake_calls::waveInReset(h); }
  MMRESULT Close(HWAVEIN h) override { return fake_calls::waveInClose(h); }
  bool Running() override { return false; }
};

struct FakeMixer final : zv::mm::MixerBackend {
  UINT GetNumDevs() override { return fake_calls::mixerGetNumDevs(); }
  MMRESULT GetID(HMIXEROBJ h, UINT* id, DWORD flags) override { return fake_calls::mixerGetID(h, id, flags); }
  MMRESULT Open(HMIXER* phmx, UINT id, DWORD_PTR cb, DWORD_PTR inst, DWORD flags) override {
    return fake_calls::mixerOpen(phmx, id, cb, inst, flags);
  }
  MMRESULT Close(HMIXER h) override { return fake_calls::mixerClose(h); }
  MMRESULT GetLineInfo(HMIXEROBJ h, MIXERLINEA* l, DWORD f) override { return fake_calls::mixerGetLineInfoA(h, l, f); }
  MMRESULT GetLineControls(HMIXEROBJ h, MIXERLINECONTROLSA* c, DWORD f) override {
    return fake_calls::mixerGetLineControlsA(h, c, f);
  }
  MMRESULT GetControlDetails(HMIXEROBJ h, MIXERCONTROLDETAILS* d, DWORD f) override {
    return fake_calls::mixerGetControlDetailsA(h, d, f);
  }
  MMRESULT SetControlDetails(HMIXEROBJ h, MIXERCONTROLDETAILS* d, DWORD f) override {
    return fake_calls::mixerSetControlDetails(h, d, f);
  }
  MMRESULT BeginReduction(HMIXER h, DWORD v) override { return fake_calls::zvMixerBeginReduction(h, v); }
  MMRESULT GetReduction(HMIXER h, ZVREDUCTION* s) override { return fake_calls::zvMixerGetReduction(h, s); }
  MMRESULT EndReduction(HMIXER h, bool exact, DWORD v) override { return fake_calls::zvMixerEndReduction(h, exact, v); }
  MMRESULT InputQuiet(HMIXER h) override { return fake_calls::zvMixerInputQuiet(h); }
  MMRESULT Flush(HMIXER h, DWORD ms) override { return fake_calls::zvMixerFlush(h, ms); }
  void RestoreNow(DWORD ms) override { fake_calls::zvMixerRestoreNow(ms); }
};

struct FakeServer final : zv::mm::ServerBackend {
  MMRESULT Notify(HWND wnd, UINT msg) override { return fake_calls::zvServerNotify(wnd, msg); }
};

struct FakeRecorder final : zv::mm::RecorderBackend {
  MCIERROR SendString(LPCSTR c, LPSTR r, UINT n, HWND w) override { return fake_calls::mciSendStringA(c, r, n, w); }
};

// Linked with the fake is installed with it: the window meets the fake
// through the same calls as the real backend.
const bool g_installed = [] {
  // Static storage keeps the objects alive after the lambda returns, since Install receives only
  // their addresses.
  static FakeWaveIn waveIn;
  static FakeMixer mixer;
  static FakeServer server;
  static FakeRecorder recorder;
  zv::mm::Install(zv::mm::Backends{&waveIn, &mixer, &server, &recorder});
  return true;
}();

}  // namespace
