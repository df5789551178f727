// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The ring that keeps sound arriving while no block is queued.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::capture {

// Bytes waiting for the next queued block, oldest first. When full, the
// oldest bytes give way: the window is then far behind and hears the
// latest sound. Not thread-safe: the capture's data lock guards it.
class Ring {
 public:
  explicit Ring(size_t capacity = 8 * 1024);
  // data == nullptr is a hole in the stream: silence.
  void Push(const uint8_t* data, size_t n);
  // Copies up to n of the oldest bytes into dst and forgets them.
  size_t Pop(uint8_t* dst, size_t n);
  void Clear() { size_ = 0; }
  size_t Size() const { return size_; }
  // Bytes given way since the ring was made.
  uint64_t Dropped() const { return dropped_; }

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;  // index of the oldest byte
  size_t size_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace zv::capture
