// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The ledger of one mixer: the reductions it made, and what each still owes
// the user's volume.
//
// A reduction lowers one sink. It is remembered here (the sink, its channel
// volumes before, what was written) from just before the lowered volume is
// written until the sink has its volume back. It is also written to a
// small file in the user's state folder (StateFile.h), so that a process
// that dies with the speakers lowered is mended by the next start.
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
#include <optional>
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
  // Ended and taken by the server, but kept: the session manager may not
  // have stored the volume given back yet, and may put back the lowered one
  // it remembers (on the sink's return, or in the next session).
  bool givenBack = false;
  uint64_t id = 0;  // this process's number for the reduction; 0 in the file
};

// What the mixer is to write to a sink; empty sink: nothing.
struct Write {
  std::string sink;
  pa_cvolume volume{};
};

// One mixer's reductions. Not thread-safe: the mainloop lock guards it.
class Ledger {
 public:
  // The reduction in force, or null. It stays in force while its end is
  // being decided, and the sink is kept lowered meanwhile.
  const Entry* InForce() const;
  // In force and not ending.
  const Entry* Active() const { return active_ && !ending_ ? &inForce_ : nullptr; }
  // Returns the new reduction's number.
  uint64_t Begin(const std::string& sink, const pa_cvolume& before, const pa_cvolume& written);
  // The state file's answer to a beginning: the volume to give back, which
  // another instance's reduction may have set.
  void Decided(uint64_t id, const pa_cvolume& before);
  // The end of the reduction in force is asked for and being decided.
  void BeginEnding() { ending_ = active_; }
  bool Ending() const { return active_ && ending_; }
  // What a sink that holds current had before our reductions that ended,
  // are giving back, or were left at start-up: the chain of them back to
  // the first. current itself when none lowered it to that.
  pa_cvolume BeforeFor(const std::string& sink, const pa_cvolume& current) const;
  // Reductions left by a process that is gone, their sink still lowered,
  // kept as they are until the input's first verdict: a loud one takes them
  // over, a quiet one gives them back.
  void Hold(Entry e);
  std::vector<Entry> TakeHeld();
  bool Holding() const { return !held_.empty(); }
  // Ends the reduction in force: its sink is away, so it is kept until the
  // sink returns, to get before back.
  void Orphan(const pa_cvolume& before);
  // Ends the reduction in force, whose volume to give back is before.
  // write: the sequence number of the write that gives it back, whose
  // answer is awaited; 0: none was sent.
  void Finish(const pa_cvolume& before, uint64_t write);
  // Remembers a give-back sent for e (one found at start-up) until the
  // server answers it.
  void Restoring(Entry e, uint64_t write);
  // The server answered a write. A give-back it took is returned, to be
  // marked given back in the state file; it is remembered for a while
  // (kRememberMs) and given back again if the sink shows the lowered volume
  // meanwhile. One it refused is kept to be given back when its sink is
  // seen again, as is every give-back still unanswered when the connection
  // is lost.
  std::optional<Entry> Answered(uint64_t write, bool success);
  // Remembers a give-back the server has, as Answered does.
  void Remember(Entry e);
  void ConnectionLost();
  // A give-back still waiting for the server's answer.
  bool Unanswered() const { return !restoring_.empty(); }
  // Those give-backs, for messages.
  std::vector<Entry> Unconfirmed() const;
  // Takes an entry a process that is gone left behind, to be given back.
  void Adopt(Entry e);
  const std::vector<Entry>& Ended() const { return ended_; }

  // The server told us the volume of sink; appeared: it was not there (on
  // this connection) before. Returns what to write, if anything.
  std::vector<Write> Seen(const std::string& sink, const pa_cvolume& volume, bool appeared);
  // Ended entries whose sink has held its volume since its wait ended, or
  // that the user has changed, are forgotten. Returns the entries forgotten.
  template <class VolumeOf>  // const pa_cvolume* (const std::string& sink), null when away
  std::vector<Entry> Settle(VolumeOf volumeOf);

 private:
  struct Sent {
    Entry entry;
    uint64_t write;
  };
  bool active_ = false;
  bool ending_ = false;
  uint64_t lastId_ = 0;
  Entry inForce_;
  std::vector<Entry> ended_;
  std::vector<Sent> restoring_;
  std::vector<Entry> held_;
};

// How long after a sink returns the server's own writes are undone.
constexpr int kSettleMs = 3000;
// How long after a give-back the session manager may still put back the
// lowered volume it stored (WirePlumber stores a volume about a second
// after it changes).
constexpr int kRememberMs = 5000;
int64_t NowMs();

template <class VolumeOf>
std::vector<Entry> Ledger::Settle(VolumeOf volumeOf) {
  std::vector<Entry> gone;
  const int64_t now = NowMs();
  for (auto it = ended_.begin(); it != ended_.end();) {
    const pa_cvolume* v = volumeOf(it->sink);
    const bool back = v && now >= it->settleUntil && !NearlyEqual(*v, it->written);
    if (back) {
      gone.push_back(*it);
      it = ended_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

}  // namespace zv::reduction
