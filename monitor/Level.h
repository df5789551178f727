// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>

// The loudest deviation from the centre line 128 in a block of u8 samples.
int BlockPeak(const uint8_t* data, uint32_t count);
// peak * 100 / 128.0 rounded to nearest, ties to even.
int PeakToLevel(int peak);
