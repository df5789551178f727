// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The state file's work (StateFile.h), off the window's thread: the jobs
// run in order on a thread of their own, which alone waits for the
// folder's lock. An end whose lock stays taken elsewhere is decided
// without the file after a moment (kEndPatienceMs), and the file catches
// up when it can.
#include <pulse/volume.h>

#include <functional>
#include <string>
#include <vector>

#include "Ledger.h"
#include "Rules.h"

namespace zv::reduction::worker {

struct Result {
  pa_cvolume before{};            // kBegin
  rules::Ending ending;           // kEnd
  bool alone = false;             // kEnd: decided without the file
  std::vector<Entry> orphans;     // kOrphans
};
// Each kind does what the file's call of its name does (StateFile.h);
// kForget: Remove, kOrphans: Orphaned.
struct Job {
  enum Kind { kBegin, kEnd, kGivenBack, kForget, kOrphans } kind = kBegin;
  std::string server;
  Entry entry;                    // kEnd: mine, as this process remembers it
  bool present = false;           // kEnd: the sink is there, holding now
  pa_cvolume now{};
  // Called on the worker's thread once the job is done, with no lock of
  // the file held; may be empty.
  std::function<void(const Result&)> done;
  // kBegin: called (once, before done) when the lock has been held
  // elsewhere for kBeginPatienceMs; the job goes on waiting for it.
  std::function<void()> late;
};
constexpr int kBeginPatienceMs = 50;
constexpr int kEndPatienceMs = 250;
void Post(Job job);
// Waits until every job posted before is done (bounded). For tests and
// the ways out.
bool Drain(int timeoutMs);

}  // namespace zv::reduction::worker
