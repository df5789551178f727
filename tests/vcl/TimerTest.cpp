// SPDX-License-Identifier: GPL-3.0-or-later
// The timer component: restarts only on a different value, Interval 0,
// errors in the handler.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QString>
#include <QTest>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include "VclTestSupport.h"
#include "support/Wait.h"
#include "vcl/ExtCtrls.h"
#include "vcl/SysUtils.h"

namespace {

using zvtest::WaitUntil;

// Runs the loop until the count has gone down by at least ms.
bool LetCountRun(const TTimer& t, int ms) {
  const int start = t.RemainingTime();
  return WaitUntil([&] { return t.RemainingTime() <= start - ms; }, 10000);
}

TEST(Timer, Defaults) {
  TTimer t(nullptr);
  EXPECT_TRUE(t.Enabled());
  EXPECT_EQ(t.Interval(), 1000u);
  EXPECT_FALSE(t.IsRunning()) << "no handler, no system timer";
  t.SetOnTimer([](TObject*) {});
  EXPECT_TRUE(t.IsRunning());
  EXPECT_GT(t.RemainingTime(), 900);
}

// Each assignment against a count that has run for a while: an equal value
// must leave it running down, anything else must start a full interval.
TEST(Timer, OnlyADifferentValueRestartsTheCount) {
  enum What { Enabled, Interval, Handler };
  const struct {
    What what;
    uint32_t value;
    bool restarts;
  } cases[] = {
      {Interval, 10000, false},
      {Enabled, 1, false},
      {Interval, 20000, true},
      {Handler, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.what) * 100000 + int(c.value));
    TTimer t(nullptr);
    t.SetInterval(10000);
    t.SetOnTimer([](TObject*) {});
    ASSERT_TRUE(LetCountRun(t, 30));
    const int before = t.RemainingTime();
    switch (c.what) {
      case Enabled: t.SetEnabled(c.value != 0); break;
      case Interval: t.SetInterval(c.value); break;
      case Handler: t.SetOnTimer([](TObject*) {}); break;
    }
    if (c.restarts) {
      EXPECT_GT(t.RemainingTime(), before);
      EXPECT_GE(t.RemainingTime(), int(t.Interval()) - 1000);  // a full interval from now
    } else {
      EXPECT_LE(t.RemainingTime(), before);
    }
  }
}

TEST(Timer, DisablingAndReEnablingStartsAFullInterval) {
  TTimer t(nullptr);
  t.SetInterval(5000);
  t.SetOnTimer([](TObject*) {});
  ASSERT_TRUE(LetCountRun(t, 30));
  const int before = t.RemainingTime();
  t.SetEnabled(false);
  EXPECT_FALSE(t.IsRunning());
  t.SetEnabled(true);
  EXPECT_GT(t.RemainingTime(), before);
}

TEST(Timer, IntervalZeroNeverTicksWhileEnabledStaysTrue) {
  int ticks = 0;
  TTimer t(nullptr);
  t.SetInterval(10);
  t.SetOnTimer([&](TObject*) { ++ticks; });
  ASSERT_TRUE(WaitUntil([&] { return ticks >= 2; }));
  t.SetInterval(0);
  ticks = 0;
  EXPECT_TRUE(t.Enabled());
  EXPECT_FALSE(t.IsRunning());
  QTest::qWait(100);  // room for a wrongly running 0 ms timer to fire many times
  EXPECT_EQ(ticks, 0);
  t.SetInterval(10);
  EXPECT_TRUE(WaitUntil([&] { return ticks >= 1; }));
}

TEST(Timer, IntervalBeyondQtsRangeNeverTicks) {
  TTimer t(nullptr);
  t.SetOnTimer([](TObject*) {});
  t.SetInterval(static_cast<uint32_t>(-100 * 100));  // a negative product taken as unsigned
  EXPECT_EQ(t.Interval(), 4294957296u);
  EXPECT_FALSE(t.IsRunning());
  t.SetInterval(uint32_t{INT_MAX});
  EXPECT_TRUE(t.IsRunning());
}

TEST(Timer, ErrorInHandlerIsReportedAndTheTimerGoesOn) {
  BoxAnswerer boxes;
  int ticks = 0;
  TTimer t(nullptr);
  t.SetInterval(10);
  t.SetOnTimer([&](TObject*) {
    ++ticks;
    if (ticks == 1) throw Exception("Сбой таймера");
    if (ticks == 2) throw std::runtime_error("plain");
  });
  ASSERT_TRUE(WaitUntil([&] { return ticks >= 4; }));
  ASSERT_EQ(boxes.seen.size(), 2u);
  EXPECT_EQ(boxes.seen[0].text, QString::fromUtf8("Сбой таймера."));
  EXPECT_EQ(boxes.seen[1].text, "plain.");
  EXPECT_TRUE(t.IsRunning());
}

TEST(Timer, HandlerMayReplaceItself) {
  int first = 0, second = 0;
  TTimer t(nullptr);
  t.SetInterval(10);
  t.SetOnTimer([&](TObject* sender) {
    ++first;
    static_cast<TTimer*>(sender)->SetOnTimer([&](TObject*) { ++second; });
  });
  ASSERT_TRUE(WaitUntil([&] { return second >= 1; }));
  EXPECT_EQ(first, 1);
}

}  // namespace
