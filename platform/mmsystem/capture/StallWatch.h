// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The stall watch of one capture device. A started device whose stream
// brings nothing for a few seconds asks the server what became of the
// stream and its source, says so once, and opens the stream anew while the
// server shows it cut off from its source (a session manager that
// restarted may never link it again), ever less often while it stays
// silent. A source that is there but quiet or suspended is waited for.
// Every call but Heard() with the lock held; the watch's timer and the
// server's answers come on the pulse thread.
#include <pulse/def.h>
#include <pulse/mainloop-api.h>
#include <pulse/operation.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zv::capture {

class Stream;

class StallWatch {
 public:
  // The device watched.
  class Subject {
   public:
    // The stream to watch; null while the device is stopped or between
    // streams.
    virtual const Stream* Watched() const = 0;
    // Opens the stream anew the way a switch of source does: blocks, ring
    // and down-mix go on to the new one.
    virtual void Renew() = 0;

   protected:
    ~Subject() = default;
  };

  explicit StallWatch(Subject& subject) : subject_(subject) {}
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // Sound came; on the thread it came on.
  void Heard() { lastSound_.store(Now(), std::memory_order_relaxed); }
  // A stream just opened or started gets the stall time from now; during a
  // stall (the watch may have ended with a connection) the next look comes
  // as the stall's own.
  void Begin();
  // The device stopped: nothing is watched until it starts again.
  void Stop();
  // The stream is dropped: what was asked of the server about it is
  // withdrawn.
  void Forget();

 private:
  // What the server said of a stream that brought nothing.
  struct Word {
    int answers = 0;     // of the two questions
    bool found = false;  // the stream is among the server's recording streams
    uint32_t stream = PA_INVALID_INDEX;
    bool corked = false;
    uint32_t recordsFrom = PA_INVALID_INDEX;  // the source it is on
    uint32_t source = PA_INVALID_INDEX;       // the source we asked for
    pa_source_state_t sourceState = PA_SOURCE_INVALID_STATE;
  };

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static void OnWatch(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self);
  void Arm(int64_t at);
  void Ask();
  void Answered(int which);
  void Decide();

  Subject& subject_;
  // Milliseconds of the steady clock, written by the sound's threads.
  std::atomic<int64_t> lastSound_{0};
  int64_t watchFrom_ = 0;  // the current stream's watch began
  pa_time_event* timer_ = nullptr;
  bool stalled_ = false;
  bool said_ = false;  // the stall's line is out
  int64_t stallAt_ = 0;
  int64_t quietFor_ = 0;  // how long it had been quiet then
  int renewals_ = 0;
  int renewMs_ = 0;
  int64_t nextRenew_ = 0;
  pa_operation* asking_[2] = {nullptr, nullptr};
  Word word_;
};

}  // namespace zv::capture
