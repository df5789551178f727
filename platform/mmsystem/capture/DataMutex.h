// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The lock on what sound fills: a device's queued blocks, its ring, whether
// it runs. Sound comes on the pulse thread (the lock held as well) or on
// PipeWire's own data thread, which takes nothing but this: whoever holds
// it never calls into a pipewire::Link or Capture.
#include "common/ThreadRules.h"

namespace zv::capture {

inline rules::Mutex& DataMutex() {
  static auto* m = new rules::Mutex;
  return *m;
}

}  // namespace zv::capture
