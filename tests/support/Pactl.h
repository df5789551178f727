// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What pactl prints, read the one way every test reads it.
#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

// One channel of a volume as pactl prints it: "front-left: 65536 / 100% / 0.00 dB".
struct ChannelVolume {
  std::string channel;
  uint32_t raw = 0;  // PA_VOLUME_NORM (65536) is 100 %
};

// Every channel of a `pactl get-sink-volume` (or get-source-volume) reply,
// in the reply's order; empty when it holds none (no such sink, or the
// server did not answer).
std::vector<ChannelVolume> ParseChannelVolumes(const std::string& reply);

}  // namespace zvtest
