// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The rules every instance keeps on the sinks they share, worked on the
// lines of one server as the state file holds them (StateFile.h does the
// reading and writing), so that they are testable without a file: what a
// beginning is to give back, how an end comes out beside the others, and
// what is left by processes that are gone.
#include <pulse/volume.h>

#include <string>
#include <vector>

#include "Ledger.h"

namespace zv::reduction::rules {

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

// Begins mine (its before: the sink as it is now): the volume to give back
// at its end, which is an earlier reduction's before when the sink is
// still lowered by one of ours that died, is giving back or was given back
// (and put back lowered by the session manager), this process's own
// included.
pa_cvolume Begin(std::vector<Line>& lines, Line mine);
// Ends mine (the reduction as this process remembers it) on a sink that
// holds now (null: away), and marks its line ended until the server has
// the volume back. While another live instance holds the sink lowered,
// nothing is given back: it takes over the volume from before and gives
// it back at its own end.
Ending End(std::vector<Line>& lines, const Entry& mine, const pa_cvolume* now);
// The lines left by processes that are gone, or by this one, except those
// under a live reduction (the live one gives them back at its end).
std::vector<Line> Orphans(const std::vector<Line>& lines);
// Marks this process's ended line for e on server given back (the server
// has its volume back), kept for the session manager's memory. Whether a
// line changed.
bool MarkGivenBack(std::vector<Line>& lines, const std::string& server, const Entry& e);
// Drops this process's ended line for e on server. Whether one was there.
bool Forget(std::vector<Line>& lines, const std::string& server, const Entry& e);

}  // namespace zv::reduction::rules
