// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The state file, $XDG_STATE_HOME/zvukolov/reductions: one line per lowered
// sink of each running (or dead) instance, keyed by the server's address,
// the sink and the process. Every instance on a sink reads and writes it
// under the folder's lock, so that instances sharing a sink give back the
// volume from before the first of them, whichever ends last (Rules.h).
//
// The folder is the user's and may hold anything: nothing in it is
// followed or waited on, and the folder is made only when a reduction
// begins. When the state cannot be kept, the reduction goes on without it
// and standard error says so once.
#include <pulse/volume.h>

#include <string>
#include <vector>

#include "Ledger.h"
#include "Rules.h"

namespace zv::reduction::file {

// The rules on the file, under its lock. server: the address the sink is on.
pa_cvolume Begin(const std::string& server, const Entry& e);
rules::Ending End(const std::string& server, const Entry& e, const pa_cvolume* now);
// Marks this process's line for e given back (the server has its volume
// back), kept for the session manager's memory.
void GivenBack(const std::string& server, const Entry& e);
// Forgets this process's line for e.
void Remove(const std::string& server, const Entry& e);
// The entries for server left by processes that are gone, or by this one
// (no open mixer of ours holds them any more); they are rewritten as ours.
std::vector<Entry> Orphaned(const std::string& server);
// The folder, for tests and messages.
std::string Folder();

// The parts of the above that the file's own thread (StateWorker.h) puts
// together to do several jobs under one hold of the lock.

// How long a lock held elsewhere is waited for before it is given up on.
constexpr int kLockWaitMs = 2000;

// Holds the folder's lock for a read-modify-write of the file.
class Locked {
 public:
  // make: a reduction begins, so the folder and its lock may be made.
  // patienceMs: how long to wait for a lock held elsewhere.
  explicit Locked(bool make, int patienceMs = kLockWaitMs) { ok_ = Open(make, patienceMs); }
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  bool Ok() const { return ok_; }
  // The folder was never made: nothing is kept, and nothing failed.
  bool Absent() const { return absent_; }
  // The lock is held elsewhere: said once when given up on.
  bool Busy() const { return busy_; }

  // Only a regular file is read, and only so much of it.
  std::vector<rules::Line> Read() const;
  // Whole or not at all: a reader never sees half a file. The new version
  // is made under a name nobody can have placed, then renamed over the old
  // one (renaming replaces whatever is there without following it).
  // durable: it must outlive a crash of the machine too, as a reduction
  // about to begin must; a version lost with the machine that only ends
  // one is mended like a kill.
  bool Write(const std::vector<rules::Line>& lines, bool durable = false) const;

 private:
  bool Open(bool make, int patienceMs);
  bool Fail(const std::string& what, int error) const;

  int dir_ = -1;
  int lock_ = -1;
  bool ok_ = false;
  bool absent_ = false;
  bool busy_ = false;
};

// Says (once, as a refusal above does) that the lock has been held
// elsewhere for kLockWaitMs.
void LockRefused();
// This process's line for e on server.
rules::Line MineFor(const std::string& server, const Entry& e);
// The lines of server, and the others apart, so that the rules see only
// their own server's; Join puts them back.
std::vector<rules::Line> Split(std::vector<rules::Line>& all, const std::string& server);
void Join(std::vector<rules::Line>& all, std::vector<rules::Line> ours);
// Takes the orphans of one server's lines: ours now, ended, given back by
// us, or by the next start if we die. changed: set when a line was
// rewritten.
std::vector<Entry> TakeOrphans(std::vector<rules::Line>& lines, bool& changed);

}  // namespace zv::reduction::file
