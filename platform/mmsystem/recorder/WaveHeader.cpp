// SPDX-License-Identifier: GPL-3.0-or-later
#include "WaveHeader.h"

#include <algorithm>
#include <cstring>

namespace zv::wav {

namespace {

// Builds the WAV header in memory: Header lays out the fields at fixed offsets, and Put16 and
// Put32 store numbers low byte first, as RIFF requires, whatever the machine's byte order.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<uint8_t, kHeaderBytes> Header(uint64_t bytes) {
  const auto told = static_cast<uint32_t>(std::min(bytes, kMaxSoundBytes));
  // The RIFF size counts the pad byte and the data size does not: 1001 bytes give 1038 at offset 4
  // and 1001 at offset 40.
  const uint32_t padded = told + (told & 1);
  std::array<uint8_t, kHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  Put32(h.data() + 4, 36 + padded);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  Put32(h.data() + 16, 16);
  Put16(h.data() + 20, 1);  // PCM
  Put16(h.data() + 22, 1);  // mono
  Put32(h.data() + 24, kRate);
  Put32(h.data() + 28, kRate);  // bytes a second
  Put16(h.data() + 32, 1);      // block align
  Put16(h.data() + 34, 8);      // bits
  std::memcpy(h.data() + 36, "data", 4);
  Put32(h.data() + 40, told);
  return h;
}

}  // namespace zv::wav
