// SPDX-License-Identifier: GPL-3.0-or-later
#include "Ring.h"

#include <algorithm>
#include <cstring>

namespace zv::capture {

namespace {
constexpr uint8_t kSilence = 128;
}  // namespace

Ring::Ring(size_t capacity) : buf_(capacity) {}

void Ring::Push(const uint8_t* data, size_t n) {
  const size_t cap = buf_.size();
  // With 8192 bytes of room, 100 waiting and 8200 arriving, 108 count as dropped and the last 8192
  // stay.
  if (n >= cap) {
    // Only the newest capacity bytes can stay.
    dropped_ += size_ + (n - cap);
    // A hole stays null, so the loop below still writes silence.
    if (data) data += n - cap;
    n = cap;
    head_ = 0;
    size_ = 0;
  } else if (size_ + n > cap) {
    // With room for 8192, 8000 waiting and 500 arriving, the head skips the 308 oldest bytes.
    const size_t over = size_ + n - cap;
    head_ = (head_ + over) % cap;
    size_ -= over;
    dropped_ += over;
  }
  size_t tail = (head_ + size_) % cap;
  while (n > 0) {
    // At most two passes: up to the buffer's end, then on from index 0.
    const size_t part = std::min(n, cap - tail);
    if (data) {
      std::memcpy(buf_.data() + tail, data, part);
      data += part;
    } else {
      std::memset(buf_.data() + tail, kSilence, part);
    }
    size_ += part;
    n -= part;
    tail = (tail + part) % cap;
  }
}

size_t Ring::Pop(uint8_t* dst, size_t n) {
  const size_t cap = buf_.size();
  n = std::min(n, size_);
  size_t done = 0;
  while (done < n) {
    const size_t part = std::min(n - done, cap - head_);
    std::memcpy(dst + done, buf_.data() + head_, part);
    head_ = (head_ + part) % cap;
    done += part;
  }
  size_ -= n;
  // Once empty, start over at index 0, so the next bytes lie in one piece.
  if (size_ == 0) head_ = 0;
  return n;
}

}  // namespace zv::capture
