// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Every rule about the user's volume that a reduction touches, in one place.
//
// A reduction lowers one sink. It is remembered here (the sink, its channel
// volumes before, what was written) from just before the lowered volume is
// written until the sink has its volume back, and it is also written to a
// small file in the user's state folder, so that a process that dies with
// the speakers lowered is mended by the next start.
//
// The rules:
// - In force: the sink stays lowered whatever the server does. When it
//   comes back (a new connection, or the sink itself reappearing) holding
//   anything but the lowered volume, the lowered volume is written again.
// - Ended: the sink gets its exact channel volumes back. One that is away
//   gets them when it returns, also when the session manager then puts
//   back the volume it remembers (the lowered one).
// - A volume the user sets on the sink meanwhile is left alone.
// - At start-up, an entry left by a process that is gone is given back if
//   its sink still holds what was written, and dropped otherwise.
#include <pulse/volume.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zv::reduction {

// A server may store a volume a step or two off what it was sent (one that
// keeps volumes as floats does); nobody else lands that close to it.
bool NearlyEqual(const pa_cvolume& a, const pa_cvolume& b);

struct Entry {
  std::string sink;
  pa_cvolume before{};
  pa_cvolume written{};
  bool inForce = false;  // false: ended, the volume is still to be given back
  // Until then (monotonic ms) the sink has just come back, and a volume the
  // server puts on it is the server's doing, not the user's.
  int64_t settleUntil = 0;
};

// What the mixer is to write to a sink; empty sink: nothing.
struct Write {
  std::string sink;
  pa_cvolume volume{};
};

// One mixer's reductions. Not thread-safe: the mainloop lock guards it.
class Ledger {
 public:
  // The reduction in force, or null.
  const Entry* InForce() const;
  void Begin(const std::string& sink, const pa_cvolume& before, const pa_cvolume& written);
  // Ends the reduction in force: its sink is away, so it is kept until the
  // sink returns.
  void Orphan();
  // Ends the reduction in force once its sink has been written.
  void Finish();
  // Takes an entry a process that is gone left behind, to be given back.
  void Adopt(Entry e);
  const std::vector<Entry>& Ended() const { return ended_; }

  // The server told us the volume of sink; appeared: it was not there (on
  // this connection) before. Returns what to write, if anything.
  std::vector<Write> Seen(const std::string& sink, const pa_cvolume& volume, bool appeared);
  // Ended entries whose sink has held its volume since its wait ended, or
  // that the user has changed, are forgotten. Returns the sinks forgotten.
  template <class VolumeOf>  // const pa_cvolume* (const std::string& sink), null when away
  std::vector<std::string> Settle(VolumeOf volumeOf);

 private:
  bool active_ = false;
  Entry inForce_;
  std::vector<Entry> ended_;
};

// How long after a sink returns the server's own writes are undone.
constexpr int kSettleMs = 3000;
int64_t NowMs();

template <class VolumeOf>
std::vector<std::string> Ledger::Settle(VolumeOf volumeOf) {
  std::vector<std::string> gone;
  const int64_t now = NowMs();
  for (auto it = ended_.begin(); it != ended_.end();) {
    const pa_cvolume* v = volumeOf(it->sink);
    const bool back = v && now >= it->settleUntil && !NearlyEqual(*v, it->written);
    if (back) {
      gone.push_back(it->sink);
      it = ended_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

// The state file, $XDG_STATE_HOME/zvukolov/reductions: one line per lowered
// sink of each running (or dead) instance, keyed by the server's address,
// the sink and the process. Written atomically under a lock; errors are
// ignored (the file is a safety net, not a requirement).
namespace file {
// Records (or replaces) this process's entry for the sink.
void Put(const std::string& server, const Entry& e);
void Remove(const std::string& server, const std::string& sink);
// The entries for server left by processes that are gone, or by this one
// (no open mixer of ours holds them any more); they are rewritten as ours.
std::vector<Entry> Orphaned(const std::string& server);
// The folder, for tests and messages.
std::string Folder();
}  // namespace file

}  // namespace zv::reduction
