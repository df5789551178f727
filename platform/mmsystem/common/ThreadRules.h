// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <atomic>
#include <mutex>
#include <thread>

// The layer's thread rules, checked where they are stated: in debug
// builds, and in any build made with ZV_THREAD_CHECKS (the test build).
// A broken rule aborts with where it was broken.
//   ZV_ASSERT_LOCKED()      the mainloop lock is held (or no pulse thread runs)
//   ZV_ASSERT_NOT_LOCKED()  it is not: the call may wait for the server
//   ZV_ASSERT_APP_THREAD()  the application's own thread, the one that owns the
//                           window (or any thread when there is no application)
//   ZV_ASSERT_HOLDS(m)      this thread holds the rules::Mutex m
#if !defined(NDEBUG) || defined(ZV_THREAD_CHECKS)
#define ZV_ASSERT_LOCKED() ::zv::rules::Locked(true, __FILE__, __LINE__)
#define ZV_ASSERT_NOT_LOCKED() ::zv::rules::Locked(false, __FILE__, __LINE__)
#define ZV_ASSERT_APP_THREAD() ::zv::rules::AppThread(__FILE__, __LINE__)
#define ZV_ASSERT_HOLDS(m) ::zv::rules::Holds((m), __FILE__, __LINE__)
#else
#define ZV_ASSERT_LOCKED() ((void)0)
#define ZV_ASSERT_NOT_LOCKED() ((void)0)
#define ZV_ASSERT_APP_THREAD() ((void)0)
#define ZV_ASSERT_HOLDS(m) ((void)0)
#endif

namespace zv::rules {
// The lock the rules speak of: the sound thread's loop's.
class WatchedLock {
 public:
  // This thread holds it.
  virtual bool Held() const = 0;

 protected:
  ~WatchedLock() = default;
};
// The loop whose lock the rules speak of, while its thread runs; null
// before and after (nothing runs beside the caller then).
void WatchLock(const WatchedLock* loop);
void Locked(bool held, const char* file, int line);
void AppThread(const char* file, int line);

// A mutex that knows its holder, for the rules that name it.
class Mutex {
 public:
  void lock() {
    m_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
  }
  bool HeldHere() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::mutex m_;
  std::atomic<std::thread::id> owner_{};
};
void Holds(const Mutex& m, const char* file, int line);
}  // namespace zv::rules
