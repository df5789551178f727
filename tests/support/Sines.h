// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sound for a microphone of any format the test server offers.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/PulseServer.h"

namespace zvtest {

// Microphones as they come: stereo at 48 kHz in 16 bits or float, and mono,
// each with the sine peaks (of 128) it is fed in turn, for kSineSeconds
// each: at least three whole blocks.
struct MicrophoneKind {
  const char* name;
  PulseServer::Options options;
};
inline std::vector<MicrophoneKind> MicrophonesAsTheyCome() {
  auto mic = [](const char* format, uint32_t channels) {
    PulseServer::Options o;
    o.micFormat = format;
    o.micRate = 48000;
    o.micChannels = channels;
    return o;
  };
  return {{"stereo s16le 48 kHz", mic("s16le", 2)},
          {"stereo float32le 48 kHz", mic("float32le", 2)},
          {"mono s16le 48 kHz", mic("s16le", 1)}};
}
inline const std::vector<int> kSinePeaks = {93, 64, 32, 16};
constexpr double kSineSeconds = 0.6;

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
