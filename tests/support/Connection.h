// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's one shared connection to the sound server, as a test sees
// it. A server stopped or started is seen by the connection a moment later:
// a test waits for it before the next step (before the next server comes
// up, or the connection would still talk to the old one).
#include "server/PulseCore.h"

namespace zvtest {

inline bool Connected() {
  zv::pulse::Lock lock;
  return zv::pulse::Core::Get().Ready();
}

inline bool Disconnected() { return !Connected(); }

}  // namespace zvtest
