// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The pulse thread: a libpulse mainloop running on a thread of its own,
// with a lock that other threads hold while they use libpulse, and a
// condition they can wait on. It does what pa_threaded_mainloop does, for
// less: libpulse re-arms a deferred event for every packet it receives,
// and pa_mainloop answers each of those with a write to its own wake-up
// pipe and two reads back, on a thread that is awake anyway. This loop
// wakes its thread only when another thread changes what it waits for.
#include <pulse/mainloop-api.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ThreadRules.h"

namespace zv::pulse {

class Loop final : public rules::WatchedLock {
 public:
  Loop();
  ~Loop();  // stops the thread, then destroys what is left
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // False when the thread could not be started; the loop is unusable then.
  bool Start(const char* name);
  // Ends the thread. Call without the lock.
  void Stop();

  pa_mainloop_api* Api() { return &api_; }
  void Lock() {
    mutex_.lock();
    if (depth_++ == 0) owner_ = std::this_thread::get_id();
  }
  void Unlock() {
    if (--depth_ == 0) owner_ = std::thread::id();
    mutex_.unlock();
  }
  bool InThread() const { return running_ && std::this_thread::get_id() == thread_.get_id(); }
  // The calling thread holds the lock: it took it, or it is the loop's own
  // thread, which holds it whenever it runs anything but its poll.
  bool Held() const override { return InThread() || owner_ == std::this_thread::get_id(); }
  // Lock held, not on the loop thread: releases it until Signal().
  void Wait();
  void Signal() { cond_.notify_all(); }

  struct IoEvent;
  struct TimeEvent;
  struct DeferEvent;

 private:
  void Run();
  void Wake();
  void Kick();  // wakes the thread unconditionally
  void Collect();
  void DispatchDefers();
  void DispatchTimers();
  // nullptr when no timer is armed.
  const struct timespec* NextTimeout(struct timespec* ts) const;

  static pa_io_event* IoNew(pa_mainloop_api* a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb, void* userdata);
  static void IoEnable(pa_io_event* e, pa_io_event_flags_t events);
  static void IoFree(pa_io_event* e);
  static void IoSetDestroy(pa_io_event* e, pa_io_event_destroy_cb_t cb);
  static pa_time_event* TimeNew(pa_mainloop_api* a, const struct timeval* tv, pa_time_event_cb_t cb, void* userdata);
  static void TimeRestart(pa_time_event* e, const struct timeval* tv);
  static void TimeFree(pa_time_event* e);
  static void TimeSetDestroy(pa_time_event* e, pa_time_event_destroy_cb_t cb);
  static pa_defer_event* DeferNew(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata);
  static void DeferEnable(pa_defer_event* e, int b);
  static void DeferFree(pa_defer_event* e);
  static void DeferSetDestroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb);
  static void Quit(pa_mainloop_api* a, int retval);

  pa_mainloop_api api_{};
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};  // another thread holding mutex_
  int depth_ = 0;                         // its Lock()s not yet undone
  std::condition_variable_any cond_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> polling_{false};  // the thread sleeps without the lock
  bool quit_ = false;
  int wakeFd_ = -1;
  std::vector<std::unique_ptr<IoEvent>> ios_;
  std::vector<std::unique_ptr<TimeEvent>> timers_;
  std::vector<std::unique_ptr<DeferEvent>> defers_;
  int enabledDefers_ = 0;
  bool dead_ = false;  // some event waits to be collected
  bool watchesChanged_ = true;  // the poll set must be made again
};

}  // namespace zv::pulse
