// SPDX-License-Identifier: GPL-3.0-or-later
#include "monitor/Level.h"

#include <algorithm>
#include <cmath>

int BlockPeak(const uint8_t* data, uint32_t count) {
  uint8_t lo = 128, hi = 128;
  for (uint32_t i = 0; i < count; ++i) {
    lo = std::min(lo, data[i]);
    hi = std::max(hi, data[i]);
  }
  return std::max(hi - 128, 128 - lo);
}

int PeakToLevel(int peak) {
  // The quotient is a multiple of 1/32, so it is exact; nearbyint rounds
  // ties to even in the default rounding mode.
  return static_cast<int>(std::nearbyint(peak * 100 / 128.0));
}
