// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The canonical 44-byte header of the one format the recorder writes:
// PCM, 8 bits, mono, 8000 Hz.
#include <array>
#include <cstddef>
#include <cstdint>

namespace zv::wav {

constexpr uint32_t kRate = 8000;
constexpr size_t kHeaderBytes = 44;
// The most sound a header can tell of: the RIFF size (36 bytes of header
// and the sound, padded to even) must fit its 32 bits.
constexpr uint64_t kMaxSoundBytes = 0xFFFFFFFFu - 36 - 1;

// The header of a file holding `bytes` of sound. More than kMaxSoundBytes
// is told as kMaxSoundBytes: readers then take the first 4 GB.
std::array<uint8_t, kHeaderBytes> Header(uint64_t bytes);

}  // namespace zv::wav
