// SPDX-License-Identifier: GPL-3.0-or-later
#include "PulseLoop.h"

#include <pthread.h>
#include <pulse/timeval.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <system_error>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

namespace zv::pulse {

// libpulse marks a timeval on the monotonic clock with this bit in tv_usec
// (its own timers); one without it is wall-clock time.
constexpr long kMonotonicFlag = 1L << 30;

// A freed event is only marked dead. Its memory stays until Collect, so pointers held by the poll
// list or by a callback still running remain good for the rest of the pass.
struct Loop::IoEvent {
  Loop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t cb;
  void* userdata;
  pa_io_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct Loop::TimeEvent {
  Loop* loop;
  pa_time_event_cb_t cb;
  void* userdata;
  bool enabled = false;
  // Kept on the monotonic clock, so a change of the wall clock after arming does not move the
  // timer.
  pa_usec_t when = 0;  // monotonic
  struct timeval tv {};  // as given, handed back to the callback
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct Loop::DeferEvent {
  Loop* loop;
  pa_defer_event_cb_t cb;
  void* userdata;
  bool enabled = true;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

namespace {

pa_usec_t Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<pa_usec_t>(ts.tv_sec) * PA_USEC_PER_SEC + static_cast<pa_usec_t>(ts.tv_nsec) / 1000;
}

// Wall-clock times are converted by their distance from now: with the wall at 100 s and the
// monotonic clock at 5 s, a timer for 100.25 s falls due at 5.25 s. A sum below zero becomes 0,
// which is due at once.
pa_usec_t ToMonotonic(const struct timeval* tv) {
  if (tv->tv_usec & kMonotonicFlag) {
    struct timeval t = *tv;
    t.tv_usec &= ~kMonotonicFlag;
    return pa_timeval_load(&t);
  }
  struct timeval wallNow;
  pa_gettimeofday(&wallNow);
  const auto ahead = static_cast<int64_t>(pa_timeval_load(tv)) - static_cast<int64_t>(pa_timeval_load(&wallNow));
  const auto now = static_cast<int64_t>(Now());
  return static_cast<pa_usec_t>(now + ahead > 0 ? now + ahead : 0);
}

// poll reports POLLHUP and POLLERR whether asked for or not, so a callback may be handed flags it
// did not request.
short ToPoll(pa_io_event_flags_t f) {
  return static_cast<short>((f & PA_IO_EVENT_INPUT ? POLLIN : 0) | (f & PA_IO_EVENT_OUTPUT ? POLLOUT : 0) |
                            (f & PA_IO_EVENT_HANGUP ? POLLHUP : 0) | (f & PA_IO_EVENT_ERROR ? POLLERR : 0));
}

pa_io_event_flags_t FromPoll(short r) {
  return static_cast<pa_io_event_flags_t>((r & POLLIN ? PA_IO_EVENT_INPUT : 0) |
                                          (r & POLLOUT ? PA_IO_EVENT_OUTPUT : 0) |
                                          (r & POLLHUP ? PA_IO_EVENT_HANGUP : 0) |
                                          (r & (POLLERR | POLLNVAL) ? PA_IO_EVENT_ERROR : 0));
}

}  // namespace

Loop::Loop() {
  // Non-blocking, so neither Kick nor the read in Run can stall a thread that holds the lock. If
  // it could not be made, Start refuses.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  api_.userdata = this;
  api_.io_new = &Loop::IoNew;
  api_.io_enable = &Loop::IoEnable;
  api_.io_free = &Loop::IoFree;
  api_.io_set_destroy = &Loop::IoSetDestroy;
  api_.time_new = &Loop::TimeNew;
  api_.time_restart = &Loop::TimeRestart;
  api_.time_free = &Loop::TimeFree;
  api_.time_set_destroy = &Loop::TimeSetDestroy;
  api_.defer_new = &Loop::DeferNew;
  api_.defer_enable = &Loop::DeferEnable;
  api_.defer_free = &Loop::DeferFree;
  api_.defer_set_destroy = &Loop::DeferSetDestroy;
  api_.quit = &Loop::Quit;
}

Loop::~Loop() {
  // The thread must be joined first: the lines below touch the event lists without the lock.
  Stop();
  // What is left is told it is gone, as pa_mainloop_free does.
  for (auto& e : ios_) e->dead = true;
  for (auto& e : timers_) e->dead = true;
  for (auto& e : defers_) e->dead = true;
  // Collect returns at once unless this is set.
  dead_ = true;
  Collect();
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool Loop::Start(const char* name) {
  if (wakeFd_ < 0 || running_) return false;
  try {
    // The new thread's first act in Run is to take this mutex, so it waits until its name and
    // running_ are set.
    std::lock_guard guard(mutex_);
    quit_ = false;
    thread_ = std::thread([this] { Run(); });
    pthread_setname_np(thread_.native_handle(), name);
    running_ = true;
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Call it from another thread and without the lock: join waits for a thread that needs the mutex
// to see quit_ and leave.
void Loop::Stop() {
  if (!running_) return;
  {
    std::lock_guard guard(mutex_);
    quit_ = true;
  }
  Kick();
  thread_.join();
  running_ = false;
}

// The caller holds the lock, and all its levels are given up at once: a depth of 2 becomes 0 for
// the sleep and 2 again after it. A wakeup may come without a signal, so callers test their
// condition in a loop.
void Loop::Wait() {
  const int depth = depth_;
  depth_ = 0;
  owner_ = std::thread::id();
  // Adopts the mutex already held; release() below hands it back still locked instead of unlocking
  // it at the end of the scope.
  std::unique_lock lock(mutex_, std::adopt_lock);
  cond_.wait(lock);
  lock.release();
  depth_ = depth;
  owner_ = std::this_thread::get_id();
}

void Loop::Wake() {
  // On the loop thread, or while it is not asleep, the change is seen
  // before the next sleep anyway.
  if (!polling_ || InThread()) return;
  Kick();
}

// The eventfd keeps a count, so a kick sent just before the loop reaches its poll is not missed,
// and several before one read make a single wakeup.
void Loop::Kick() {
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

// The lock is held for the whole pass but the poll, so every callback runs under it.
void Loop::Run() {
  std::unique_lock lock(mutex_);
  std::vector<struct pollfd> fds;
  std::vector<IoEvent*> polled;
  while (!quit_) {
    Collect();
    // An enabled defer event runs on each pass, ahead of timers and fds, and keeps the loop from
    // sleeping until it is disabled or freed.
    if (enabledDefers_ > 0) {
      DispatchDefers();
      continue;
    }
    // The watches change seldom (a connection, a stream): the poll set is
    // made again only then, not on every pass.
    if (watchesChanged_) {
      watchesChanged_ = false;
      fds.clear();
      polled.clear();
      // The wake fd takes slot 0, so polled[i] belongs to fds[i + 1].
      fds.push_back({wakeFd_, POLLIN, 0});
      for (auto& e : ios_) {
        if (e->dead) continue;
        fds.push_back({e->fd, ToPoll(e->events), 0});
        polled.push_back(e.get());
      }
    }
    struct timespec ts;
    const struct timespec* timeout = NextTimeout(&ts);
    // Set before the lock is let go: whoever takes the lock during the sleep sees it and knows a
    // kick is needed.
    polling_ = true;
    lock.unlock();
    const int n = ppoll(fds.data(), fds.size(), timeout, nullptr);
    lock.lock();
    polling_ = false;
    if (n < 0) continue;  // EINTR; nothing else is expected of these fds
    // Reading resets the count to zero; left unread, it would end every later poll at once.
    if (fds[0].revents) {
      uint64_t count;
      (void)!read(wakeFd_, &count, sizeof count);
    }
    DispatchTimers();
    for (size_t i = 0; i < polled.size() && !quit_; ++i) {
      IoEvent* e = polled[i];
      const short r = fds[i + 1].revents;
      // Another thread during the poll, or a callback earlier in this pass, may have freed the
      // event.
      if (e->dead || r == 0) continue;
      e->cb(&api_, reinterpret_cast<pa_io_event*>(e), e->fd, FromPoll(r), e->userdata);
    }
  }
}

void Loop::DispatchDefers() {
  // By index: a callback may add events.
  for (size_t i = 0; i < defers_.size() && !quit_; ++i) {
    // The event itself is on the heap, so this pointer outlasts a growth of the vector during the
    // callback.
    DeferEvent* e = defers_[i].get();
    if (e->dead || !e->enabled) continue;
    e->cb(&api_, reinterpret_cast<pa_defer_event*>(e), e->userdata);
  }
}

void Loop::DispatchTimers() {
  const pa_usec_t now = Now();
  for (size_t i = 0; i < timers_.size() && !quit_; ++i) {
    TimeEvent* e = timers_[i].get();
    if (e->dead || !e->enabled || e->when > now) continue;
    // Disarmed before the call, not after, so that a callback may arm its own timer again with
    // TimeRestart.
    e->enabled = false;
    e->cb(&api_, reinterpret_cast<pa_time_event*>(e), &e->tv, e->userdata);
  }
}

// Null lets ppoll sleep without limit; an overdue timer gives zero. A wait of 2500250 µs becomes 2
// s and 500250000 ns.
const struct timespec* Loop::NextTimeout(struct timespec* ts) const {
  bool armed = false;
  pa_usec_t first = 0;
  for (const auto& e : timers_) {
    if (e->dead || !e->enabled) continue;
    if (!armed || e->when < first) first = e->when;
    armed = true;
  }
  if (!armed) return nullptr;
  const pa_usec_t now = Now();
  const pa_usec_t wait = first > now ? first - now : 0;
  ts->tv_sec = static_cast<time_t>(wait / PA_USEC_PER_SEC);
  ts->tv_nsec = static_cast<long>(wait % PA_USEC_PER_SEC) * 1000;
  return ts;
}

void Loop::Collect() {
  if (!dead_) return;
  // Cleared before the destroy callbacks run, so an event freed by one of them sets it again and
  // is collected next time.
  dead_ = false;
  // Taken out first: a destroy callback may free or add events.
  std::vector<std::unique_ptr<IoEvent>> ios;
  std::vector<std::unique_ptr<TimeEvent>> timers;
  std::vector<std::unique_ptr<DeferEvent>> defers;
  auto split = [](auto& from, auto& to) {
    for (auto& e : from)
      if (e->dead) to.push_back(std::move(e));
    // Moving an event out left a null pointer behind; these are dropped and the rest keep their
    // order.
    std::erase(from, nullptr);
  };
  split(ios_, ios);
  split(timers_, timers);
  split(defers_, defers);
  for (auto& e : ios)
    if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_io_event*>(e.get()), e->userdata);
  for (auto& e : timers)
    if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_time_event*>(e.get()), e->userdata);
  for (auto& e : defers)
    if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_defer_event*>(e.get()), e->userdata);
}

pa_io_event* Loop::IoNew(pa_mainloop_api* a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb,
                         void* userdata) {
  auto* loop = static_cast<Loop*>(a->userdata);
  loop->ios_.push_back(std::make_unique<IoEvent>(IoEvent{loop, fd, events, cb, userdata}));
  loop->watchesChanged_ = true;
  loop->Wake();
  return reinterpret_cast<pa_io_event*>(loop->ios_.back().get());
}

void Loop::IoEnable(pa_io_event* pe, pa_io_event_flags_t events) {
  auto* e = reinterpret_cast<IoEvent*>(pe);
  if (e->events == events) return;
  e->events = events;
  e->loop->watchesChanged_ = true;
  e->loop->Wake();
}

void Loop::IoFree(pa_io_event* pe) {
  auto* e = reinterpret_cast<IoEvent*>(pe);
  e->dead = true;
  e->loop->dead_ = true;
  // Its fd may be closed next: it must leave the poll set.
  e->loop->watchesChanged_ = true;
  e->loop->Wake();
}

void Loop::IoSetDestroy(pa_io_event* pe, pa_io_event_destroy_cb_t cb) { reinterpret_cast<IoEvent*>(pe)->destroy = cb; }

pa_time_event* Loop::TimeNew(pa_mainloop_api* a, const struct timeval* tv, pa_time_event_cb_t cb, void* userdata) {
  auto* loop = static_cast<Loop*>(a->userdata);
  loop->timers_.push_back(std::make_unique<TimeEvent>(TimeEvent{loop, cb, userdata}));
  auto* e = loop->timers_.back().get();
  // The event starts disarmed; a null time leaves it so.
  TimeRestart(reinterpret_cast<pa_time_event*>(e), tv);
  return reinterpret_cast<pa_time_event*>(e);
}

void Loop::TimeRestart(pa_time_event* pe, const struct timeval* tv) {
  auto* e = reinterpret_cast<TimeEvent*>(pe);
  e->enabled = tv != nullptr;
  if (tv) {
    e->tv = *tv;
    e->when = ToMonotonic(tv);
  }
  // The sleeping poll's timeout was worked out from the old times and must be made anew.
  e->loop->Wake();
}

// No wake is needed: at worst the poll ends at the old time and finds nothing due.
void Loop::TimeFree(pa_time_event* pe) {
  auto* e = reinterpret_cast<TimeEvent*>(pe);
  e->dead = true;
  e->enabled = false;
  e->loop->dead_ = true;
}

void Loop::TimeSetDestroy(pa_time_event* pe, pa_time_event_destroy_cb_t cb) {
  reinterpret_cast<TimeEvent*>(pe)->destroy = cb;
}

pa_defer_event* Loop::DeferNew(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata) {
  auto* loop = static_cast<Loop*>(a->userdata);
  loop->defers_.push_back(std::make_unique<DeferEvent>(DeferEvent{loop, cb, userdata}));
  ++loop->enabledDefers_;
  loop->Wake();
  return reinterpret_cast<pa_defer_event*>(loop->defers_.back().get());
}

void Loop::DeferEnable(pa_defer_event* pe, int b) {
  auto* e = reinterpret_cast<DeferEvent*>(pe);
  // enabledDefers_ must match the number of enabled events, so enabling twice counts once.
  if (e->enabled == (b != 0)) return;
  e->enabled = b != 0;
  e->loop->enabledDefers_ += e->enabled ? 1 : -1;
  if (e->enabled) e->loop->Wake();
}

void Loop::DeferFree(pa_defer_event* pe) {
  auto* e = reinterpret_cast<DeferEvent*>(pe);
  // Were it still counted, Run would go round without ever reaching its poll.
  if (e->enabled) --e->loop->enabledDefers_;
  e->enabled = false;
  e->dead = true;
  e->loop->dead_ = true;
}

void Loop::DeferSetDestroy(pa_defer_event* pe, pa_defer_event_destroy_cb_t cb) {
  reinterpret_cast<DeferEvent*>(pe)->destroy = cb;
}

// Ends Run after the current callback but does not join the thread; Stop still has to. The return
// code is ignored.
void Loop::Quit(pa_mainloop_api* a, int) {
  auto* loop = static_cast<Loop*>(a->userdata);
  loop->quit_ = true;
  if (!loop->InThread()) loop->Kick();
}

}  // namespace zv::pulse
