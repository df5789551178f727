// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Bounded waits on a condition, for the tests and the benchmarks. Each
// looks at pred at once and again after every step: true as soon as it
// holds, false once timeoutMs have passed (the last look comes after the
// bound). They differ in what a step does, which is what the caller's
// thread must go on doing while it waits.
#include <functional>

namespace zvtest {

// The one loop: step() between looks.
bool Until(const std::function<bool()>& pred, int timeoutMs, const std::function<void()>& step);

// A step sleeps stepMs and handles nothing: for answers that come from
// elsewhere (a server, a file, another process or thread).
bool PollUntil(const std::function<bool()>& pred, int timeoutMs, int stepMs = 20);

// A step handles this thread's pending events (at most 5 ms of them) and
// sleeps 2 ms; objects deleted later stay until the event loop runs.
bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 10000);

// A step is QTest::qWait(stepMs): events handled, and objects deleted
// later deleted, as in the event loop.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000, int stepMs = 5);

// True when pred holds at every look, one each stepMs, for ms: a state
// that must last, not merely be reached.
bool HoldsFor(const std::function<bool()>& pred, int ms, int stepMs = 50);

}  // namespace zvtest
