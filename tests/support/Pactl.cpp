// SPDX-License-Identifier: GPL-3.0-or-later
#include "Pactl.h"

#include <regex>

namespace zvtest {

// Finds each lower-case channel name followed by a colon, a number and a slash. "Volume:" is
// passed over because no number follows it directly.
std::vector<ChannelVolume> ParseChannelVolumes(const std::string& reply) {
  // "Volume: front-left: 65536 / 100% / 0.00 dB,   front-right: ..."
  static const std::regex re(R"(([a-z-]+):\s+(\d+)\s+/)");
  std::vector<ChannelVolume> channels;
  for (std::sregex_iterator it(reply.begin(), reply.end(), re), end; it != end; ++it)
    channels.push_back({(*it)[1], static_cast<uint32_t>(std::stoul((*it)[2]))});
  return channels;
}

}  // namespace zvtest
