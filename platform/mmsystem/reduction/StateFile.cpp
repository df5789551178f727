// SPDX-License-Identifier: GPL-3.0-or-later
#include "StateFile.h"

#include <fcntl.h>
#include <pulse/volume.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Ledger.h"
#include "Liveness.h"
#include "Rules.h"

namespace zv::reduction::file {

using rules::Ending;
using rules::Line;

namespace {

// Read stops at this many bytes, so a huge file put in the folder cannot fill memory.
constexpr size_t kMaxFileBytes = 256 * 1024;
constexpr char kFileName[] = "reductions";
constexpr char kLockName[] = "lock";

// Tab parts the columns and newline the rows, so neither may stand bare in a name. The backslash
// is doubled too, or a name holding a real backslash and t would come back as a tab.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Undoes Escape. A backslash before any other character yields that character, and a lone one at
// the end is kept.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
  }
  return out;
}

// The channel count is not written: ParseVolumes gets it back by counting the values, so
// "65536,32768" is two channels.
std::string Volumes(const pa_cvolume& v) {
  std::string out;
  for (unsigned i = 0; i < v.channels; ++i) {
    if (i) out += ',';
    out += std::to_string(v.values[i]);
  }
  return out;
}

// False for no values, an empty one or more than PA_CHANNELS_MAX; v may then be partly filled and
// must not be used.
bool ParseVolumes(const std::string& s, pa_cvolume& v) {
  v = pa_cvolume{};
  std::istringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (v.channels >= PA_CHANNELS_MAX || part.empty()) return false;
    char* end = nullptr;
    unsigned long x = std::strtoul(part.c_str(), &end, 10);
    // Trailing characters fail, as in "12x". A number too big for strtoul comes back as ULONG_MAX
    // and fails the range check.
    if (*end || x > PA_VOLUME_MAX) return false;
    v.values[v.channels++] = static_cast<pa_volume_t>(x);
  }
  return v.channels > 0;
}

// Looked up once. A pid alone can be reused, so this process knows its lines by pid and start time
// together.
const std::string& Self() {
  static const std::string started = liveness::StartTimeOf(getpid());
  return started;
}

std::vector<Line> Parse(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string row;
  while (std::getline(in, row)) {
    std::vector<std::string> f;
    std::istringstream cols(row);
    std::string col;
    while (std::getline(cols, col, '\t')) f.push_back(col);
    // A row that does not parse is skipped, and since Write puts out only the lines it is given,
    // the next rewrite drops it from the file.
    if (f.size() != 7) continue;
    Line l;
    l.server = Unescape(f[0]);
    l.entry.sink = Unescape(f[1]);
    l.pid = std::strtol(f[2].c_str(), nullptr, 10);
    l.started = f[3];
    // "1" is in force, "2" ended and given back, anything else ended with the give-back still to
    // come.
    l.entry.inForce = f[4] == "1";
    l.entry.givenBack = f[4] == "2";
    if (l.pid <= 0 || !ParseVolumes(f[5], l.entry.before) || !ParseVolumes(f[6], l.entry.written)) continue;
    l.mine = l.pid == getpid() && l.started == Self();
    l.alive = l.mine || liveness::Alive(l.pid, l.started);
    lines.push_back(std::move(l));
  }
  return lines;
}

// The column order must match Parse: server, sink, pid, start time, state, before, written. The
// last three of a line in force may read 1, 65536,65536 and 32768,32768.
std::string Format(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines)
    out += Escape(l.server) + '\t' + Escape(l.entry.sink) + '\t' + std::to_string(l.pid) + '\t' + l.started + '\t' +
           (l.entry.inForce ? "1" : l.entry.givenBack ? "2" : "0") + '\t' + Volumes(l.entry.before) + '\t' + Volumes(l.entry.written) + '\n';
  return out;
}

// Said once until the state can be kept again: without it, a volume left
// lowered by a crash is not mended by the next start.
std::atomic<bool> g_told{false};

void Refused(const std::string& what, int error) {
  // exchange hands back the old value, so of several threads failing at once only one prints.
  if (g_told.exchange(true)) return;
  const std::string folder = Folder();
  std::fprintf(stderr,
               "zvukolov: cannot keep the volume's state in %s (%s: %s); a volume lowered when the program is "
               "killed will not be given back by its next start\n",
               folder.empty() ? "any folder" : folder.c_str(), what.c_str(), std::strerror(error));
}

// Called after a successful Write, so that a later failure is told again.
void Kept() { g_told = false; }

// A name made or replaced in a folder outlives a crash of the machine only
// once the folder itself is on disk.
void SyncFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Makes each missing folder of path, the last one private.
bool MakeFolders(const std::string& path) {
  // Starts at 1 to pass over the root slash. For "/a/b" it stops at 2 to make "/a", then at 4, the
  // end, to make "/a/b".
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) == 0) {
      // The parent holds the new name, so that is what gets synced: "/a" for "/a/b", and "/" for
      // "/a", where rfind gives 0 and max lifts it to 1.
      SyncFolder(part.substr(0, std::max<size_t>(part.rfind('/'), 1)));
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

// A symbolic link under the name is refused, opening a FIFO does not hang, and a program we exec
// does not inherit the descriptor, which would keep the lock held after we close ours.
int OpenFlags() { return O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC; }

}  // namespace

// Runs after a failed Open too, when either descriptor may still be -1.
Locked::~Locked() {
  if (lock_ >= 0) close(lock_);  // lets go of the lock
  if (dir_ >= 0) close(dir_);
}

// Needs Ok(). A missing file, one that cannot be opened and one that is not regular all read as no
// lines.
std::vector<Line> Locked::Read() const {
  int fd = openat(dir_, kFileName, O_RDONLY | OpenFlags());
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4096];
    while (text.size() < kMaxFileBytes) {
      ssize_t n = read(fd, buf, std::min(sizeof buf, kMaxFileBytes - text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return Parse(text);
}

bool Locked::Write(const std::vector<Line>& lines, bool durable) const {
  // No lines means no file; one already gone counts as success.
  if (lines.empty()) {
    if (unlinkat(dir_, kFileName, 0) != 0 && errno != ENOENT) return Fail(kFileName, errno);
    Kept();
    return true;
  }
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmp = std::string(".") + kFileName + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
          std::to_string(NowMs() % 1000000);
    // O_EXCL fails on any existing name, links included, and the next attempt takes a new counter
    // value. Other errors would only repeat, so they end the loop.
    fd = openat(dir_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | OpenFlags(), 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(kFileName, errno);
  const std::string text = Format(lines);
  bool ok = true;
  // write may take only part of the text, so each round goes on from done.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  int error = ok ? 0 : (errno ? errno : ENOSPC);
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file. The error is saved at once because later calls may change errno.
  if (ok && durable && fsync(fd) != 0) ok = false, error = errno;
  close(fd);
  if (ok && renameat(dir_, tmp.c_str(), dir_, kFileName) != 0) ok = false, error = errno;
  // The rename is the folder's: without this a crash may keep the old
  // version, or none.
  if (ok && durable && fsync(dir_) != 0) ok = false, error = errno;
  if (!ok) {
    unlinkat(dir_, tmp.c_str(), 0);
    return Fail(kFileName, error);
  }
  Kept();
  return true;
}

bool Locked::Open(bool make, int patienceMs) {
  const std::string folder = Folder();
  if (folder.empty()) return Fail("neither XDG_STATE_HOME nor HOME is set", ENOENT);
  dir_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_ < 0 && errno == ENOENT) {
    if (!make) {
      // Neither an error nor told to the user: callers see Ok() false and Absent() true.
      absent_ = true;  // nothing was ever kept
      return false;
    }
    if (!MakeFolders(folder)) return Fail("the folder", errno);
    dir_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (dir_ < 0) return Fail("the folder", errno);
  // The lock is a file of its own because Write replaces the state file by renaming: a lock on
  // that would stay with the old one, and the next instance would lock the new one beside us.
  lock_ = openat(dir_, kLockName, O_RDWR | O_CREAT | OpenFlags(), 0600);
  if (lock_ < 0) return Fail(kLockName, errno);
  struct stat st {};
  if (fstat(lock_, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kLockName, EINVAL);
  // Bounded: a lock held for good by anything else must not stop us.
  for (int waited = 0; flock(lock_, LOCK_EX | LOCK_NB) != 0; waited += 5) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(kLockName, errno);
    if (waited >= patienceMs) {
      busy_ = true;
      // A caller with less patience learns only from Busy(), with nothing printed.
      if (patienceMs >= kLockWaitMs) Refused(kLockName, EWOULDBLOCK);
      return false;
    }
    usleep(5000);
  }
  return true;
}

bool Locked::Fail(const std::string& what, int error) const {
  Refused(what, error);
  return false;
}

void LockRefused() { Refused(kLockName, EWOULDBLOCK); }

std::string Folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative path is passed over, as it would depend on the working directory.
  if (state && *state == '/') return std::string(state) + "/zvukolov";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.local/state/zvukolov";
  return {};
}

Line MineFor(const std::string& server, const Entry& e) {
  Line l;
  l.server = server;
  l.pid = getpid();
  l.started = Self();
  l.entry = e;
  l.mine = l.alive = true;
  return l;
}

// Both groups keep their order, but all loses the lines of server until Join appends them. Writing
// all before that would drop them from the file.
std::vector<Line> Split(std::vector<Line>& all, const std::string& server) {
  std::vector<Line> ours;
  std::vector<Line> rest;
  for (Line& l : all) (l.server == server ? ours : rest).push_back(std::move(l));
  all = std::move(rest);
  return ours;
}

void Join(std::vector<Line>& all, std::vector<Line> ours) {
  for (Line& l : ours) all.push_back(std::move(l));
}

pa_cvolume Begin(const std::string& server, const Entry& e) {
  Locked lock(true);
  // Without the file no earlier reduction is known, so the volume the sink has now is the one to
  // give back.
  if (!lock.Ok()) return e.before;
  std::vector<Line> all = lock.Read();
  std::vector<Line> lines = Split(all, server);
  const pa_cvolume before = rules::Begin(lines, MineFor(server, e));
  Join(all, std::move(lines));
  // A failed write has already been told, and the reduction goes ahead with before regardless.
  lock.Write(all, true);
  return before;
}

Ending End(const std::string& server, const Entry& e, const pa_cvolume* now) {
  Locked lock(false);
  if (!lock.Ok()) {
    // With no lines the rules judge by e and now alone: the sink gets e.before back if it still
    // holds what we wrote or had before.
    std::vector<Line> none;
    return rules::End(none, e, now);
  }
  std::vector<Line> all = lock.Read();
  std::vector<Line> lines = Split(all, server);
  const Ending out = rules::End(lines, e, now);
  Join(all, std::move(lines));
  lock.Write(all);
  return out;
}

// Orphans returns copies, so rewriting lines in the loop is harmless, and found keeps each entry's
// state from before the takeover. Only one server's lines may be passed, since the match does not
// compare servers.
std::vector<Entry> TakeOrphans(std::vector<Line>& lines, bool& changed) {
  std::vector<Entry> found;
  for (const Line& orphan : rules::Orphans(lines)) {
    found.push_back(orphan.entry);
    for (Line& l : lines) {
      if (l.pid != orphan.pid || l.started != orphan.started || l.entry.sink != orphan.entry.sink) continue;
      l.pid = getpid();
      l.started = Self();
      l.mine = l.alive = true;
      l.entry.inForce = false;
      changed = true;
    }
  }
  return found;
}

void GivenBack(const std::string& server, const Entry& e) {
  Locked lock(false);
  if (!lock.Ok()) return;
  std::vector<Line> lines = lock.Read();
  // Split is not needed, as the rule itself compares the server.
  if (rules::MarkGivenBack(lines, server, e)) lock.Write(lines);
}

void Remove(const std::string& server, const Entry& e) {
  Locked lock(false);
  if (!lock.Ok()) return;
  std::vector<Line> lines = lock.Read();
  if (rules::Forget(lines, server, e)) lock.Write(lines);
}

std::vector<Entry> Orphaned(const std::string& server) {
  // The lock is held from the read to the write, so of two instances starting together the second
  // finds the orphans owned by a live process and leaves them.
  Locked lock(false);
  if (!lock.Ok()) return {};
  std::vector<Line> all = lock.Read();
  std::vector<Line> lines = Split(all, server);
  bool changed = false;
  std::vector<Entry> found = TakeOrphans(lines, changed);
  Join(all, std::move(lines));
  if (changed) lock.Write(all);
  return found;
}

}  // namespace zv::reduction::file
