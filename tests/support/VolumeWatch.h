// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Watches one sink's volume from outside, as the user's ears would: a client
// of its own (its own pulse thread) subscribed to the server's sink events,
// noting every volume the sink is seen at, with the time. A lowered volume
// that goes back to full for a few tens of milliseconds shows here, where
// polling with pactl would miss it. Follows the server across a restart
// (it connects again at once), so a sink made anew is seen from its first
// volume on.
//
// Bounded everywhere: Start, Sync and Stop give up within their limits.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zvtest {

class VolumeWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Sample {
    Clock::time_point at;
    std::vector<uint32_t> channels;  // empty: the sink is not there (or no server)
    uint32_t Highest() const;
  };

  explicit VolumeWatch(std::string sink = "speakers");
  ~VolumeWatch();
  VolumeWatch(const VolumeWatch&) = delete;
  VolumeWatch& operator=(const VolumeWatch&) = delete;

  // Connects to this process's server (PULSE_SERVER) and returns once the
  // sink's volume has been read; false when not within timeoutMs.
  bool Start(int timeoutMs = 5000);
  void Stop();
  // Returns once every volume the server gave the sink before the call is
  // noted; false when the server did not answer within timeoutMs.
  bool Sync(int timeoutMs = 3000);

  std::vector<Sample> Samples() const;
  // The samples seen from `from` on, before `to`.
  std::vector<Sample> Between(Clock::time_point from, Clock::time_point to) const;
  // The first sample at or after `from` whose highest channel is `volume`;
  // null when none.
  std::unique_ptr<Sample> FirstAt(uint32_t volume, Clock::time_point from) const;
  // The samples, as milliseconds from `origin` and volumes, for a failure
  // message.
  std::string Describe(Clock::time_point origin) const;
  static std::string Describe(const std::vector<Sample>& samples, Clock::time_point origin);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvtest
