// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sound for a microphone of any format the test server offers.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/PulseServer.h"

namespace zvtest {

// A 250-Hz sine at each peak in turn (of 128), in the microphone's own
// format (s16le or float32le), the same in every channel, for `seconds`
// each.
inline std::vector<uint8_t> Sines(const PulseServer::Options& mic, const std::vector<int>& peaks,
                                  double seconds) {
  const size_t frames = static_cast<size_t>(seconds * mic.micRate);
  std::vector<uint8_t> out;
  for (int peak : peaks) {
    for (size_t i = 0; i < frames; ++i) {
      const double x = peak / 128.0 * std::sin(2 * M_PI * 250.0 * static_cast<double>(i) / mic.micRate);
      for (uint32_t c = 0; c < mic.micChannels; ++c) {
        if (mic.micFormat == "float32le") {
          const float f = static_cast<float>(x);
          uint8_t b[4];
          std::memcpy(b, &f, 4);
          out.insert(out.end(), b, b + 4);
        } else {
          const auto v = static_cast<int16_t>(std::lround(x * 32768));
          out.push_back(static_cast<uint8_t>(v & 0xFF));
          out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
        }
      }
    }
  }
  return out;
}

}  // namespace zvtest
