// SPDX-License-Identifier: GPL-3.0-or-later
// The down-mix to mono, without a server: what each channel count, split
// frame and hole in the stream becomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/DownMix.h"

namespace zvtest {
namespace {

using zv::capture::DownMix;
using Bytes = std::vector<uint8_t>;

// One delivery: bytes, or a hole of n bytes.
struct Delivery {
  Bytes bytes;
  // Zero means bytes is delivered; any other value pushes a null pointer with this length, and
  // bytes is ignored.
  size_t hole = 0;
};

// One DownMix serves all deliveries, so a frame left incomplete by one push can be finished by the
// next.
Bytes Mix(uint32_t channels, const std::vector<Delivery>& deliveries) {
  DownMix mix;
  mix.Reset(channels);
  Bytes out;
  for (const Delivery& d : deliveries) {
    auto sink = [&](const uint8_t* mono, size_t n) {
      // The sink gets a null pointer for silence, with n counted in mono bytes; it is written out
      // as kSilence so that holes show in the result.
      if (mono) out.insert(out.end(), mono, mono + n);
      else out.insert(out.end(), n, DownMix::kSilence);
    };
    if (d.hole) mix.Push(nullptr, d.hole, sink);
    else mix.Push(d.bytes.data(), d.bytes.size(), sink);
  }
  return out;
}

Bytes Ramp(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

TEST(DownMix, Table) {
  struct Case {
    const char* what;
    uint32_t channels;
    std::vector<Delivery> deliveries;
    Bytes mono;
  };
  // Rounding half up: (0 + 255 + 1) / 2 = 128. A stereo hole of 3 bytes is one silent frame plus
  // half of the next, which 200 completes: (128 + 200) / 2 = 164. A 10 followed by a hole of 1
  // gives plain 128, not the average 69.
  const std::vector<Case> cases = {
      {"mono passes as it is", 1, {{{0, 255, 128}}}, {0, 255, 128}},
      {"stereo: the average, rounded half up", 2, {{{100, 101, 0, 255, 255, 255}}}, {101, 128, 255}},
      {"six channels", 6, {{{10, 20, 30, 40, 50, 60}}}, {35}},
      {"a frame split between deliveries waits for its rest", 2,
       {{{10, 20, 30}}, {{40, 50, 60}}},
       {15, 35, 55}},
      {"a frame split byte by byte over three deliveries", 3, {{{3}}, {{6}}, {{9, 1, 1, 1}}}, {6, 1}},
      {"a hole is silence in whole frames", 2, {{{10, 20}}, {{}, 4}, {{30, 40}}}, {15, 128, 128, 35}},
      {"a hole that ends inside a frame leaves silence for its rest", 2,
       {{{}, 3}, {{200}}, {{50, 60}}},
       {128, 164, 55}},
      {"the wrong part of a frame before a hole is dropped with it", 2,
       {{{10}}, {{}, 1}, {{50, 60}}},
       {128, 55}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Mix(c.channels, c.deliveries), c.mono);
  }
}

TEST(DownMix, LongDeliveriesComeOutWholeAndInOrder) {
  // More frames than the mix holds at once, in uneven pieces.
  const Bytes stereo = [] {
    Bytes b;
    // Both channels carry the same value, so each average is the low byte of the frame's index.
    for (int i = 0; i < 1000; ++i) b.insert(b.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i)});
    return b;
  }();
  std::vector<Delivery> pieces;
  for (size_t at = 0; at < stereo.size();) {
    // The 2000 bytes split into 513, four times 301 and 283, so pieces end by turns inside a frame
    // and on its edge.
    const size_t n = std::min<size_t>(at % 7 == 0 ? 513 : 301, stereo.size() - at);
    pieces.push_back({Bytes(stereo.begin() + static_cast<long>(at), stereo.begin() + static_cast<long>(at + n))});
    at += n;
  }
  Bytes expected;
  for (int i = 0; i < 1000; ++i) expected.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(Mix(2, pieces), expected);
  // With one channel, a single delivery of 700 bytes must come out unchanged.
  EXPECT_EQ(Mix(1, {{Ramp(700)}}), Ramp(700));
}

}  // namespace
}  // namespace zvtest
