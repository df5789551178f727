// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Holding a pulse loop's lock for a scope. The loop's own thread holds it
// whenever it runs anything but its poll: there, this does nothing.
#include "PulseLoop.h"

namespace zv::pulse {

class LoopLock {
 public:
  // A null loop (none could be started) is not locked.
  explicit LoopLock(pulse::Loop* loop) : loop_(loop && !loop->InThread() ? loop : nullptr) {
    if (loop_) loop_->Lock();
  }
  ~LoopLock() {
    if (loop_) loop_->Unlock();
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pulse::Loop* loop_;  // null when not taken
};

}  // namespace zv::pulse
