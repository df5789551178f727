// SPDX-License-Identifier: GPL-3.0-or-later
// The pulse thread's loop, driven through the mainloop API as libpulse
// drives it, from the loop thread and from others.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <pulse/timeval.h>

#include <chrono>
#include <ctime>
#include <future>
#include <vector>

#include <unistd.h>

#include "server/PulseLoop.h"

namespace zvtest {
namespace {

using zv::pulse::Loop;
using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(5);

struct Started {
  Loop loop;
  Started() { EXPECT_TRUE(loop.Start("zv-pulse-test")); }
  // Returns once the loop thread has gone to sleep with nothing to wait
  // for: what is armed next must wake it.
  void UntilAsleep() {
    std::promise<void> ran;
    Lock();
    pa_mainloop_api* api = loop.Api();
    api->defer_new(
        api,
        [](pa_mainloop_api* a, pa_defer_event* e, void* p) {
          a->defer_free(e);
          static_cast<std::promise<void>*>(p)->set_value();
        },
        &ran);
    Unlock();
    ran.get_future().wait();
    // The thread lets go of the lock only to sleep.
    Lock();
    Unlock();
  }
  void Lock() { loop.Lock(); }
  void Unlock() { loop.Unlock(); }
};

// libpulse's own timers carry this bit: monotonic time.
constexpr long kMonotonicFlag = 1L << 30;

struct timeval Ahead(bool monotonic, int ms) {
  struct timeval tv;
  if (monotonic) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = ts.tv_nsec / 1000;
  } else {
    pa_gettimeofday(&tv);
  }
  pa_timeval_add(&tv, static_cast<pa_usec_t>(ms) * PA_USEC_PER_MSEC);
  if (monotonic) tv.tv_usec |= kMonotonicFlag;
  return tv;
}

// A timer armed from another thread while the loop sleeps with nothing to
// wait for must wake it, and fire no earlier than asked, on either clock.
TEST(PulseLoop, TimerArmedFromAnotherThreadFiresOnTimeOnEitherClock) {
  for (bool monotonic : {true, false}) {
    SCOPED_TRACE(monotonic ? "monotonic" : "wall clock");
    Started s;
    std::promise<Clock::time_point> fired;
    s.UntilAsleep();
    const auto armed = Clock::now();
    s.loop.Lock();
    const struct timeval tv = Ahead(monotonic, 60);
    pa_mainloop_api* api = s.loop.Api();
    pa_time_event* e = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
          static_cast<std::promise<Clock::time_point>*>(p)->set_value(Clock::now());
        },
        &fired);
    s.loop.Unlock();
    auto when = fired.get_future();
    ASSERT_EQ(when.wait_for(kBound), std::future_status::ready);
    EXPECT_GE(when.get() - armed, std::chrono::milliseconds(59));
    s.loop.Lock();
    api->time_free(e);
    s.loop.Unlock();
  }
}

// Two pipes ready in the same wake-up: the first one's callback frees the
// second, which must then not be dispatched, and is destroyed once; the
// loop's end destroys what is left.
TEST(PulseLoop, AnEventFreedDuringDispatchIsNotDispatchedAndIsDestroyedOnce) {
  struct Watch {
    int fds[2] = {-1, -1};
    int calls = 0;
    int destroyed = 0;
    pa_io_event_flags_t seen{};
    pa_io_event* event = nullptr;
    Watch* other = nullptr;  // freed by the first call
    std::promise<void>* done = nullptr;
  };
  Watch a, b;
  ASSERT_EQ(pipe(a.fds), 0);
  ASSERT_EQ(pipe(b.fds), 0);
  std::promise<void> done;
  a.other = &b;
  a.done = &done;
  auto onInput = [](pa_mainloop_api* api, pa_io_event*, int fd, pa_io_event_flags_t f, void* p) {
    auto* w = static_cast<Watch*>(p);
    char byte;
    (void)!read(fd, &byte, 1);
    w->seen = f;
    ++w->calls;
    if (!w->other) return;
    api->io_free(w->other->event);
    w->other = nullptr;
    // This wake-up's dispatch is over once a timer due now has run.
    struct timeval now;
    pa_gettimeofday(&now);
    api->time_new(
        api, &now,
        [](pa_mainloop_api* loopApi, pa_time_event* t, const struct timeval*, void* promise) {
          loopApi->time_free(t);
          static_cast<std::promise<void>*>(promise)->set_value();
        },
        w->done);
  };
  auto onDestroy = [](pa_mainloop_api*, pa_io_event*, void* p) { ++static_cast<Watch*>(p)->destroyed; };
  {
    Started s;
    s.loop.Lock();
    pa_mainloop_api* api = s.loop.Api();
    ASSERT_EQ(write(a.fds[1], "x", 1), 1);
    ASSERT_EQ(write(b.fds[1], "x", 1), 1);
    a.event = api->io_new(api, a.fds[0], PA_IO_EVENT_INPUT, onInput, &a);
    b.event = api->io_new(api, b.fds[0], PA_IO_EVENT_INPUT, onInput, &b);
    api->io_set_destroy(a.event, onDestroy);
    api->io_set_destroy(b.event, onDestroy);
    s.loop.Unlock();
    ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
    s.loop.Lock();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.seen, PA_IO_EVENT_INPUT);
    EXPECT_EQ(b.calls, 0);
    EXPECT_EQ(b.destroyed, 1);
    EXPECT_EQ(a.destroyed, 0);
    s.loop.Unlock();
  }
  EXPECT_EQ(a.destroyed, 1);
  EXPECT_EQ(b.destroyed, 1);
  for (int fd : {a.fds[0], a.fds[1], b.fds[0], b.fds[1]}) close(fd);
}

// What a watch waits for changes as libpulse changes it: enabled from
// another thread while the loop sleeps, it is dispatched; disabled in its
// own callback, it is not dispatched again, however readable its fd.
TEST(PulseLoop, AWatchIsPolledForWhatItWaitsForNow) {
  struct Watch {
    int fds[2] = {-1, -1};
    int calls = 0;
    std::promise<void> first;
  } w;
  ASSERT_EQ(pipe(w.fds), 0);
  ASSERT_EQ(write(w.fds[1], "x", 1), 1);  // readable from now on: never drained
  Started s;
  s.Lock();
  pa_mainloop_api* api = s.loop.Api();
  pa_io_event* e = api->io_new(
      api, w.fds[0], PA_IO_EVENT_NULL,
      [](pa_mainloop_api* a, pa_io_event* ev, int, pa_io_event_flags_t, void* p) {
        auto* watch = static_cast<Watch*>(p);
        a->io_enable(ev, PA_IO_EVENT_NULL);
        if (++watch->calls == 1) watch->first.set_value();
      },
      &w);
  s.Unlock();
  s.UntilAsleep();
  s.Lock();
  EXPECT_EQ(w.calls, 0);
  api->io_enable(e, PA_IO_EVENT_INPUT);
  s.Unlock();
  ASSERT_EQ(w.first.get_future().wait_for(kBound), std::future_status::ready);
  s.UntilAsleep();
  s.UntilAsleep();
  s.Lock();
  EXPECT_EQ(w.calls, 1);
  api->io_free(e);
  s.Unlock();
  s.loop.Stop();
  close(w.fds[0]);
  close(w.fds[1]);
}

// A deferred event runs at every turn of the loop until it disables itself.
TEST(PulseLoop, DeferRunsUntilDisabled) {
  struct Ctx {
    int runs = 0;
    std::promise<void> disabled;
  } ctx;
  Started s;
  s.Lock();
  pa_mainloop_api* api = s.loop.Api();
  api->defer_new(
      api,
      [](pa_mainloop_api* a, pa_defer_event* e, void* p) {
        auto* c = static_cast<Ctx*>(p);
        if (++c->runs < 3) return;
        a->defer_enable(e, 0);
        c->disabled.set_value();
      },
      &ctx);
  s.Unlock();
  ASSERT_EQ(ctx.disabled.get_future().wait_for(kBound), std::future_status::ready);
  // Many turns later it has not run again.
  s.UntilAsleep();
  s.Lock();
  EXPECT_EQ(ctx.runs, 3);
  s.Unlock();
}

}  // namespace
}  // namespace zvtest
