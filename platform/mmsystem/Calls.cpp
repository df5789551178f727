// SPDX-License-Identifier: GPL-3.0-or-later
// The calls of mmsystem.h, each forwarded to the backend installed for its
// job; without one they answer as a machine without that device would.
#include <atomic>

#include "Backend.h"
#include "mmsystem.h"

namespace zv::mm {

namespace {
// Constant-initialised: a backend may install itself during static
// initialisation, before or after this file's.
std::atomic<WaveInBackend*> g_waveIn{nullptr};
// These pointers do not own what they point to: nothing here deletes a backend, and the protected
// destructors of the interfaces forbid it through them. An installed object has to stay alive for
// as long as calls can come in.
std::atomic<MixerBackend*> g_mixer{nullptr};
std::atomic<ServerBackend*> g_server{nullptr};
std::atomic<RecorderBackend*> g_recorder{nullptr};
}  // namespace

// Replaces all four slots, so a field left null in b clears what was installed for that job. To
// add one job to those present, start from Installed(), set the field and install the result. The
// four stores are separate steps, not one atomic switch.
void Install(const Backends& b) {
  g_waveIn = b.waveIn;
  g_mixer = b.mixer;
  g_server = b.server;
  g_recorder = b.recorder;
}

// Filled by position, so the loads must follow the field order of Backends; the distinct pointer
// types turn a mix-up into a compile error.
Backends Installed() { return Backends{g_waveIn.load(), g_mixer.load(), g_server.load(), g_recorder.load()}; }

}  // namespace zv::mm

using zv::mm::g_mixer;
using zv::mm::g_recorder;
using zv::mm::g_server;
using zv::mm::g_waveIn;

// The result is a count and not an error code, so a missing backend shows as 0 devices.
UINT waveInGetNumDevs() { return g_waveIn ? g_waveIn.load()->GetNumDevs() : 0; }
MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen) {
  // Without a backend *phwi is not written: the caller must check the result before using the
  // handle.
  return g_waveIn ? g_waveIn.load()->Open(phwi, uDeviceID, pwfx, dwCallback, dwInstance, fdwOpen)
                  : MMSYSERR_NODRIVER;
}
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  return g_waveIn ? g_waveIn.load()->PrepareHeader(hwi, pwh, cbwh) : MMSYSERR_NODRIVER;
}
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  return g_waveIn ? g_waveIn.load()->UnprepareHeader(hwi, pwh, cbwh) : MMSYSERR_NODRIVER;
}
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  return g_waveIn ? g_waveIn.load()->AddBuffer(hwi, pwh, cbwh) : MMSYSERR_NODRIVER;
}
MMRESULT waveInStart(HWAVEIN hwi) { return g_waveIn ? g_waveIn.load()->Start(hwi) : MMSYSERR_NODRIVER; }
MMRESULT waveInReset(HWAVEIN hwi) { return g_waveIn ? g_waveIn.load()->Reset(hwi) : MMSYSERR_NODRIVER; }
MMRESULT waveInClose(HWAVEIN hwi) { return g_waveIn ? g_waveIn.load()->Close(hwi) : MMSYSERR_NODRIVER; }

UINT mixerGetNumDevs() { return g_mixer ? g_mixer.load()->GetNumDevs() : 0; }
MMRESULT mixerGetID(HMIXEROBJ hmxobj, UINT* puMxId, DWORD fdwId) {
  // As with the open calls, the output is left as it was when the answer is MMSYSERR_NODRIVER.
  return g_mixer ? g_mixer.load()->GetID(hmxobj, puMxId, fdwId) : MMSYSERR_NODRIVER;
}
MMRESULT mixerOpen(HMIXER* phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) {
  return g_mixer ? g_mixer.load()->Open(phmx, uMxId, dwCallback, dwInstance, fdwOpen) : MMSYSERR_NODRIVER;
}
MMRESULT mixerClose(HMIXER hmx) { return g_mixer ? g_mixer.load()->Close(hmx) : MMSYSERR_NODRIVER; }
MMRESULT mixerGetLineInfoA(HMIXEROBJ hmxobj, MIXERLINEA* pmxl, DWORD fdwInfo) {
  // The A suffix belongs to the public name only; the backend interface has one method for it,
  // without the suffix.
  return g_mixer ? g_mixer.load()->GetLineInfo(hmxobj, pmxl, fdwInfo) : MMSYSERR_NODRIVER;
}
MMRESULT mixerGetLineControlsA(HMIXEROBJ hmxobj, MIXERLINECONTROLSA* pmxlc, DWORD fdwControls) {
  return g_mixer ? g_mixer.load()->GetLineControls(hmxobj, pmxlc, fdwControls) : MMSYSERR_NODRIVER;
}
MMRESULT mixerGetControlDetailsA(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails) {
  return g_mixer ? g_mixer.load()->GetControlDetails(hmxobj, pmxcd, fdwDetails) : MMSYSERR_NODRIVER;
}
MMRESULT mixerSetControlDetails(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails) {
  return g_mixer ? g_mixer.load()->SetControlDetails(hmxobj, pmxcd, fdwDetails) : MMSYSERR_NODRIVER;
}
MMRESULT zvMixerBeginReduction(HMIXER hmx, DWORD dwReducedValue) {
  return g_mixer ? g_mixer.load()->BeginReduction(hmx, dwReducedValue) : MMSYSERR_NODRIVER;
}
MMRESULT zvMixerGetReduction(HMIXER hmx, ZVREDUCTION* pState) {
  return g_mixer ? g_mixer.load()->GetReduction(hmx, pState) : MMSYSERR_NODRIVER;
}
MMRESULT zvMixerEndReduction(HMIXER hmx, bool fExact, DWORD dwValue) {
  return g_mixer ? g_mixer.load()->EndReduction(hmx, fExact, dwValue) : MMSYSERR_NODRIVER;
}
MMRESULT zvMixerInputQuiet(HMIXER hmx) { return g_mixer ? g_mixer.load()->InputQuiet(hmx) : MMSYSERR_NODRIVER; }
MMRESULT zvMixerFlush(HMIXER hmx, DWORD dwTimeoutMs) {
  // With no backend this returns at once, whatever the timeout.
  return g_mixer ? g_mixer.load()->Flush(hmx, dwTimeoutMs) : MMSYSERR_NODRIVER;
}
void zvMixerRestoreNow(DWORD dwTimeoutMs) {
  // There is no result to carry an error, so without a backend this does nothing and the caller is
  // not told.
  if (g_mixer) g_mixer.load()->RestoreNow(dwTimeoutMs);
}

MMRESULT zvServerNotify(HWND hwnd, UINT uMsg) {
  return g_server ? g_server.load()->Notify(hwnd, uMsg) : MMSYSERR_NODRIVER;
}

MCIERROR mciSendStringA(LPCSTR lpstrCommand, LPSTR lpstrReturnString, UINT uReturnLength, HWND hwndCallback) {
  // Command strings have their own error family, hence an MCIERR code here in place of
  // MMSYSERR_NODRIVER. The return buffer is not touched in that case, not even terminated, so it
  // must not be read as text.
  return g_recorder ? g_recorder.load()->SendString(lpstrCommand, lpstrReturnString, uReturnLength, hwndCallback)
                    : MCIERR_CANNOT_LOAD_DRIVER;
}
