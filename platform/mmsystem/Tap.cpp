// SPDX-License-Identifier: GPL-3.0-or-later
#include "Tap.h"

#include <mutex>
#include <utility>

#include "Backend.h"

namespace zv::tap {

namespace {
// Never destroyed: a block may still be handed back while the program exits.
std::mutex& FeedMutex() {
  static auto* m = new std::mutex;
  return *m;
}
Feed& CurrentFeed() {
  static auto* f = new Feed;
  return *f;
}
}  // namespace

void SetFeed(Feed feed) {
  std::lock_guard guard(FeedMutex());
  CurrentFeed() = std::move(feed);
}

void Handled(const uint8_t* data, size_t n) {
  std::lock_guard guard(FeedMutex());
  if (CurrentFeed()) CurrentFeed()(data, n);
}

bool Running() {
  mm::WaveInBackend* w = mm::Installed().waveIn;
  return w && w->Running();
}

}  // namespace zv::tap
