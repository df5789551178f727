// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The connection as the other rooms of the sound layer use it: the core
// (one pulse thread, one server connection, shared by every service) and
// the lock they hold while they use libpulse.
#include "Core.h"
#include "LoopLock.h"

namespace zv::pulse {

// Holds the mainloop lock; a no-op on the pulse thread itself.
class Lock : public LoopLock {
 public:
  Lock() : LoopLock(Core::Get().Loop()) {}
};

}  // namespace zv::pulse
