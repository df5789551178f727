// SPDX-License-Identifier: GPL-3.0-or-later
// The thread rules hold where they are stated, and break loudly where they
// are broken: the lock's holder is known on every thread and across waits.
#define ZV_THREAD_CHECKS 1
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "server/PulseCore.h"
#include "common/ThreadRules.h"

namespace zvtest {
namespace {

using zv::pulse::Core;

bool HeldOnAnotherThread() {
  return std::async(std::launch::async, [] { return Core::Get().Loop()->Held(); }).get();
}

TEST(ThreadRules, TheLockIsHeldByWhoTookItAndNobodyElse) {
  Core& core = Core::Get();
  ASSERT_NE(core.Loop(), nullptr);
  ZV_ASSERT_NOT_LOCKED();
  {
    zv::pulse::Lock lock;
    ZV_ASSERT_LOCKED();
    EXPECT_FALSE(HeldOnAnotherThread());
    {
      zv::pulse::Lock again;  // taken twice, still ours after one release
    }
    ZV_ASSERT_LOCKED();
    // A wait lets go of it and takes it back.
    bool waited = false;
    core.WaitFor([&] { return waited; }, 1);
    ZV_ASSERT_LOCKED();
  }
  ZV_ASSERT_NOT_LOCKED();
  EXPECT_FALSE(HeldOnAnotherThread());
}

// The capture's data lock is known by its holder too, whichever thread
// took it.
TEST(ThreadRules, TheDataLockIsHeldByWhoTookItAndNobodyElse) {
  zv::rules::Mutex m;
  EXPECT_FALSE(m.HeldHere());
  {
    std::lock_guard guard(m);
    ZV_ASSERT_HOLDS(m);
    EXPECT_FALSE(std::async(std::launch::async, [&m] { return m.HeldHere(); }).get());
  }
  EXPECT_FALSE(m.HeldHere());
  std::async(std::launch::async, [&m] {
    std::lock_guard guard(m);
    ZV_ASSERT_HOLDS(m);
  }).get();
  EXPECT_FALSE(m.HeldHere());
}

TEST(ThreadRulesDeathTest, ABrokenRuleStopsTheProgramSayingWhere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Core::Get();
        ZV_ASSERT_LOCKED();
      },
      "thread rule broken at .*ThreadRulesTest.cpp:[0-9]+: needs the mainloop lock");
  EXPECT_DEATH(
      {
        Core::Get();
        zv::pulse::Lock lock;
        ZV_ASSERT_NOT_LOCKED();
      },
      "must not hold the mainloop lock");
  EXPECT_DEATH(
      {
        zv::rules::Mutex m;
        ZV_ASSERT_HOLDS(m);
      },
      "ThreadRulesTest.cpp:[0-9]+: needs the capture's data lock");
}

}  // namespace
}  // namespace zvtest
