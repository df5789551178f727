// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reading a recording back as a test or benchmark checks it.
#include <sndfile.h>

#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zvtest {

// Every byte of a WAV file's sound, or nothing when it does not read as
// 8-bit mono 8000 Hz.
inline std::vector<uint8_t> ReadSound(const QString& name) {
  SF_INFO info{};
  SNDFILE* f = sf_open(name.toLocal8Bit().constData(), SFM_READ, &info);
  if (!f) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(info.frames));
  bytes.resize(static_cast<size_t>(sf_read_raw(f, bytes.data(), static_cast<sf_count_t>(bytes.size()))));
  sf_close(f);
  if (info.format != (SF_FORMAT_WAV | SF_FORMAT_PCM_U8) || info.channels != 1 || info.samplerate != 8000) return {};
  return bytes;
}

}  // namespace zvtest
