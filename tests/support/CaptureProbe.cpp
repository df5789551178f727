// SPDX-License-Identifier: GPL-3.0-or-later
#include "CaptureProbe.h"

#include <algorithm>
#include <utility>

namespace zvtest {

// Drives one capture device through the wave-in calls and records what it sends back. Open passes
// the window made here as the callback, so each notice reaches OnMessage as a window message;
// there block notices are copied out and, with requeue set, the block is queued again. Open must
// come first, then Prepare, Queue and Start, which Run does for all blocks. The blocks are sized
// once here, because the device keeps pointers to the headers and their data.
CaptureProbe::CaptureProbe(size_t blocks, DWORD length)
    : buffers_(blocks, std::vector<char>(length, 0)), headers_(blocks, WAVEHDR{}) {
  for (size_t i = 0; i < blocks; ++i) {
    headers_[i].lpData = buffers_[i].data();
    headers_[i].dwBufferLength = length;
    headers_[i].dwFlags = WHDR_BEGINLOOP;  // what the program leaves there
  }
  wnd_ = AllocateHWnd([this](TMessage& m) { OnMessage(m); });
}

CaptureProbe::~CaptureProbe() {
  // Reset comes first: a block still queued can be neither unprepared nor left behind by a close.
  // The window goes last, since the open device sends its notices there.
  if (handle_) {
    waveInReset(handle_);
    for (auto& h : headers_) waveInUnprepareHeader(handle_, &h, sizeof(WAVEHDR));
    waveInClose(handle_);
  }
  DeallocateHWnd(wnd_);
}

WAVEFORMATEX CaptureProbe::Format() {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 1;
  f.nSamplesPerSec = 8000;
  f.wBitsPerSample = 8;
  f.nBlockAlign = 1;
  f.nAvgBytesPerSec = 8000;
  f.cbSize = 0;
  return f;
}

MMRESULT CaptureProbe::Open(UINT device) {
  WAVEFORMATEX f = Format();
  return waveInOpen(&handle_, device, &f, reinterpret_cast<DWORD_PTR>(wnd_), 0, CALLBACK_WINDOW);
}

MMRESULT CaptureProbe::Prepare(size_t i) { return waveInPrepareHeader(handle_, &headers_[i], sizeof(WAVEHDR)); }
MMRESULT CaptureProbe::Unprepare(size_t i) { return waveInUnprepareHeader(handle_, &headers_[i], sizeof(WAVEHDR)); }
MMRESULT CaptureProbe::Queue(size_t i) { return waveInAddBuffer(handle_, &headers_[i], sizeof(WAVEHDR)); }
MMRESULT CaptureProbe::Start() { return waveInStart(handle_); }
MMRESULT CaptureProbe::Reset() { return waveInReset(handle_); }

MMRESULT CaptureProbe::Close() {
  MMRESULT r = waveInClose(handle_);
  // After a failed close the handle stays, so the destructor still resets and closes the device.
  if (r == MMSYSERR_NOERROR) handle_ = nullptr;
  return r;
}

void CaptureProbe::Run() {
  for (size_t i = 0; i < headers_.size(); ++i) {
    Prepare(i);
    Queue(i);
  }
  Start();
}

void CaptureProbe::PostMarker() { PostMessage(wnd_, kMarker, 0, 0); }

size_t CaptureProbe::Count(uint8_t value) const {
  return static_cast<size_t>(std::count(received.begin(), received.end(), value));
}

void CaptureProbe::OnMessage(TMessage& m) {
  log.push_back(m.Msg);
  if (m.Msg != MM_WIM_DATA) return;
  auto* hdr = reinterpret_cast<WAVEHDR*>(m.LParam);
  Notice n{m.WParam, m.LParam, 0, 0, {}};
  // The header is matched by address, so a pointer that is none of ours is recorded but not read
  // through.
  auto it = std::find_if(headers_.begin(), headers_.end(), [hdr](const WAVEHDR& h) { return &h == hdr; });
  if (it != headers_.end()) {
    n.flags = hdr->dwFlags;
    n.bytes = hdr->dwBytesRecorded;
    // A block marked unheard holds sound all the same (the recorder keeps it).
    if ((n.flags & ~WHDR_ZV_UNHEARD) == (WHDR_DONE | WHDR_PREPARED)) {
      DWORD len = std::min(hdr->dwBytesRecorded, hdr->dwBufferLength);
      n.data.assign(hdr->lpData, hdr->lpData + len);
      received.insert(received.end(), n.data.begin(), n.data.end());
    }
  }
  // Stored before the block is queued again, with flags and count already copied, as the device
  // rewrites both in the header.
  notices.push_back(std::move(n));
  if (requeue && handle_ && it != headers_.end() &&
      waveInAddBuffer(handle_, hdr, sizeof(WAVEHDR)) != MMSYSERR_NOERROR)
    ++requeueFailures;
}

}  // namespace zvtest
