// SPDX-License-Identifier: GPL-3.0-or-later
#include "Backoff.h"

#include <pulse/timeval.h>

#include <algorithm>

namespace zv::pulse {

namespace {
// A lost connection is tried again at once, and a server that comes back
// the moment its socket appears: a restarted server's new sink is lowered
// again before it is heard at full volume. Tries that find no server wait
// longer each time; a long outage costs one refused connect a second.
constexpr int kFirstRetryMs = 25;
constexpr int kLongestRetryMs = 1000;
// Only a connection that lasted this long starts the waits afresh when it
// is lost: a server that drops every connection at once is not asked in a
// loop.
constexpr pa_usec_t kLastedUsec = 1000 * PA_USEC_PER_MSEC;
// A server's socket appears a moment before it listens (PipeWire's pulse
// server refuses for a few milliseconds): for this long after it appeared,
// a refused try is made again soon.
constexpr pa_usec_t kComingUpUsec = 500 * PA_USEC_PER_MSEC;
constexpr int kComingUpRetryMs = 10;
}  // namespace

int Backoff::Next() {
  const int ms = ms_;
  ms_ = std::clamp(ms_ * 2, kFirstRetryMs, kLongestRetryMs);
  return ms;
}

void Backoff::Restart() { ms_ = kFirstRetryMs; }

void Backoff::Appeared(pa_usec_t now) { appearedAt_ = now; }

void Backoff::TriedAtOnce(pa_usec_t now) {
  appearedAt_ = now;
  ms_ = std::min(ms_, kFirstRetryMs);
}

void Backoff::Ready(pa_usec_t now) {
  readySince_ = now;
  appearedAt_ = 0;
}

void Backoff::Ended(pa_usec_t now, bool appearedMidTry) {
  if (readySince_ && now - readySince_ >= kLastedUsec) ms_ = 0;
  readySince_ = 0;
  if (appearedAt_ && now - appearedAt_ < kComingUpUsec) ms_ = std::min(ms_, kComingUpRetryMs);
  if (appearedMidTry) ms_ = 0;
}

}  // namespace zv::pulse
