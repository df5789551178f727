// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A capture device under test: its own window handle, its own blocks, and a
// record of every notice that reached the window, in arrival order.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mmsystem/mmsystem.h"

namespace zvtest {

// A message of the test's own, posted to mark a point in the queue.
constexpr UINT kMarker = 0x8001;

struct Notice {
  WPARAM device;
  LPARAM header;
  DWORD flags;  // as they read when the notice was handled
  DWORD bytes;
  std::vector<uint8_t> data;  // the recorded bytes, read only when done and prepared
};

class CaptureProbe {
 public:
  explicit CaptureProbe(size_t blocks = 1, DWORD length = 1024);
  ~CaptureProbe();  // resets, unprepares and closes whatever is open
  CaptureProbe(const CaptureProbe&) = delete;
  CaptureProbe& operator=(const CaptureProbe&) = delete;

  static WAVEFORMATEX Format();  // PCM mono 8000 Hz 8 bits, as the program asks

  MMRESULT Open(UINT device = WAVE_MAPPER);
  MMRESULT Prepare(size_t i = 0);
  MMRESULT Unprepare(size_t i = 0);
  MMRESULT Queue(size_t i = 0);
  MMRESULT Start();
  MMRESULT Reset();
  MMRESULT Close();
  // Prepares and queues every block, then starts.
  void Run();
  void PostMarker();

  HWND Window() const { return wnd_; }
  HWAVEIN Handle() const { return handle_; }
  WAVEHDR& Header(size_t i = 0) { return headers_[i]; }

  bool requeue = false;          // give each returned block straight back
  int requeueFailures = 0;
  std::vector<Notice> notices;
  std::vector<uint8_t> received;  // bytes of all returned blocks, in order
  std::vector<UINT> log;          // message numbers as they arrived

  // How many received bytes equal value.
  size_t Count(uint8_t value) const;

 private:
  void OnMessage(TMessage& m);
  HWND wnd_ = nullptr;
  HWAVEIN handle_ = nullptr;
  std::vector<std::vector<char>> buffers_;
  std::vector<WAVEHDR> headers_;
};

}  // namespace zvtest
