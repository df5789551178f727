// SPDX-License-Identifier: GPL-3.0-or-later
#include "Wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>
#include <QThread>
#include <chrono>
#include <thread>

namespace zvtest {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

bool Until(const std::function<bool()>& pred, int timeoutMs, const std::function<void()>& step) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Looked at before the clock, so even a timeoutMs of 0 gives pred one look, and a step that
    // overruns the bound is followed by one more. With 10 ms and steps of 20 ms, pred is read at
    // about 0 and 20.
    if (pred()) return true;
    if (Clock::now() > deadline) return false;
    step();
  }
}

bool PollUntil(const std::function<bool()>& pred, int timeoutMs, int stepMs) {
  return Until(pred, timeoutMs, [stepMs] { std::this_thread::sleep_for(std::chrono::milliseconds(stepMs)); });
}

bool PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  return Until(pred, timeoutMs, [] {
    // Returns at once when nothing is pending, so the sleep below keeps the loop from spinning.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  });
}

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs, int stepMs) {
  return Until(pred, timeoutMs, [stepMs] { QTest::qWait(stepMs); });
}

bool HoldsFor(const std::function<bool()>& pred, int ms, int stepMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (!pred()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  // The last sleep can end past the bound, and this look catches a state lost during it. With ms
  // at 0 it is the only look.
  return pred();
}

}  // namespace zvtest
