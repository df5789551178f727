// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Interleaved u8 frames in the source's own channels, to mono: each frame's
// rounded average, whatever the count, because servers differ in their own
// down-mix (PipeWire's pulse server sums, PulseAudio averages). A frame
// split between two deliveries waits for its rest; a hole in the stream
// (data == nullptr) is silence, in whole frames. Pure: no server, no lock.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zv::capture {

class DownMix {
 public:
  static constexpr uint8_t kSilence = 128;
  static constexpr uint32_t kMaxChannels = 32;

  void Reset(uint32_t channels) {
    channels_ = std::clamp<uint32_t>(channels, 1, kMaxChannels);
    part_ = 0;
  }
  uint32_t Channels() const { return channels_; }

  // Hands the mono sound of n bytes of frames to out(mono, count), in
  // order and in runs; out(nullptr, count) is count bytes of silence.
  template <class Out>
  void Push(const uint8_t* data, size_t n, Out&& out) {
    const uint32_t ch = channels_;
    if (ch == 1) {
      out(data, n);
      return;
    }
    uint8_t mono[256];
    size_t made = 0;
    auto flush = [&] {
      if (made) out(mono, made);
      made = 0;
    };
    while (n > 0) {
      if (!data) {
        // Whole frames of silence; a split one still counts as one.
        const size_t frames = (part_ + n) / ch;
        part_ = static_cast<uint32_t>((part_ + n) % ch);
        if (part_) std::memset(frame_, kSilence, part_);
        flush();
        out(nullptr, frames);
        return;
      }
      if (part_ > 0 || n < ch) {
        const size_t take = std::min<size_t>(ch - part_, n);
        std::memcpy(frame_ + part_, data, take);
        part_ += static_cast<uint32_t>(take);
        data += take;
        n -= take;
        if (part_ < ch) break;
        part_ = 0;
        mono[made++] = Average(frame_);
        if (made == sizeof mono) flush();
        continue;
      }
      const size_t frames = std::min(n / ch, sizeof mono - made);
      for (size_t f = 0; f < frames; ++f, data += ch) mono[made++] = Average(data);
      n -= frames * ch;
      if (made == sizeof mono) flush();
    }
    flush();
  }

 private:
  uint8_t Average(const uint8_t* frame) const {
    unsigned sum = 0;
    for (uint32_t c = 0; c < channels_; ++c) sum += frame[c];
    return static_cast<uint8_t>((sum + channels_ / 2) / channels_);
  }

  uint32_t channels_ = 1;
  uint32_t part_ = 0;  // bytes of frame_ held
  uint8_t frame_[kMaxChannels];
};

}  // namespace zv::capture
