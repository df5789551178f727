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
  // sink returns, to get before back.
  void Orphan(const pa_cvolume& before);
  // Ends the reduction in force, whose volume to give back is before.
  // write: the sequence number of the write that gives it back, whose
  // answer is awaited; 0: none was sent.
  void Finish(const pa_cvolume& before, uint64_t write);
  // Remembers a give-back sent for e (one found at start-up) until the
  // server answers it.
  void Restoring(Entry e, uint64_t write);
  // The server answered a write. A give-back it took is returned, to leave
  // the state file; one it refused is kept to be given back when its sink
  // is seen again, as is every give-back still unanswered when the
  // connection is lost.
  std::optional<Entry> Answered(uint64_t write, bool success);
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
  Entry inForce_;
  std::vector<Entry> ended_;
  std::vector<Sent> restoring_;
};

// How long after a sink returns the server's own writes are undone.
constexpr int kSettleMs = 3000;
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

// The state file, $XDG_STATE_HOME/zvukolov/reductions: one line per lowered
// sink of each running (or dead) instance, keyed by the server's address,
// the sink and the process. Every instance on a sink reads and writes it
// under the folder's lock, so that instances sharing a sink give back the
// volume from before the first of them, whichever ends last.
//
// The folder is the user's and may hold anything: nothing in it is
// followed or waited on, and the folder is made only when a reduction
// begins. When the state cannot be kept, the reduction goes on without it
// and standard error says so once.
namespace file {

// One line of the file.
struct Line {
  std::string server;
  long pid = 0;
  std::string started;  // the process's start time, telling it from a later one with its pid
  Entry entry;
  bool mine = false;   // this process's
  bool alive = false;  // its process runs
};

// What ending a reduction comes to.
struct Ending {
  enum Kind {
    kHandedOver,  // another instance keeps the sink lowered and gives it back
    kGiveBack,    // write volume: nobody else holds the sink
    kTheirs,      // someone set the sink meanwhile; volume: what it was before
    kAway,        // the sink is away; volume: what it gets back on its return
  } kind = kGiveBack;
  pa_cvolume volume{};
};

// The rules, on the lines of one server (testable without a file).
// Begins mine (its before: the sink as it is now): the volume to give back
// at its end, which is an earlier reduction's before when the sink is
// still lowered by one of ours that died or is giving back.
pa_cvolume BeginOn(std::vector<Line>& lines, Line mine);
// Ends mine (the reduction as this process remembers it) on a sink that
// holds now (null: away), and marks its line ended until the server has
// the volume back.
Ending EndOn(std::vector<Line>& lines, const Entry& mine, const pa_cvolume* now);
// The lines left by processes that are gone, or by this one, except those
// under a live reduction (the live one gives them back at its end).
std::vector<Line> OrphansOf(const std::vector<Line>& lines);

// The same on the file, under its lock. server: the address the sink is on.
pa_cvolume Begin(const std::string& server, const Entry& e);
Ending End(const std::string& server, const Entry& e, const pa_cvolume* now);
// Forgets this process's line for e (the server has its volume back).
void Remove(const std::string& server, const Entry& e);
// The entries for server left by processes that are gone, or by this one
// (no open mixer of ours holds them any more); they are rewritten as ours.
std::vector<Entry> Orphaned(const std::string& server);
// The folder, for tests and messages.
std::string Folder();
// Tells of a process by pid and start time, as the file does.
bool Alive(long pid, const std::string& started);
std::string StartTimeOf(long pid);
}  // namespace file

}  // namespace zv::reduction
