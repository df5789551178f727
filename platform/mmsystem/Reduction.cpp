// SPDX-License-Identifier: GPL-3.0-or-later
#include "Reduction.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace zv::reduction {

// Remembers which sinks have been lowered and what volume they had before, in memory and in a
// small tab-separated file. A Ledger holds at most one reduction in force plus a list of ended
// ones; Seen compares a reported volume with them and returns the writes for its caller to send.
// The functions in namespace file rewrite the whole file under an exclusive lock and tell
// processes apart by pid and start time. Neither half calls the other, so the caller has to keep
// them in step.
bool NearlyEqual(const pa_cvolume& a, const pa_cvolume& b) {
  constexpr uint32_t kSlack = 4;
  if (a.channels != b.channels) return false;
  for (unsigned i = 0; i < a.channels; ++i) {
    uint32_t x = a.values[i], y = b.values[i];
    // Subtracts the smaller from the larger because the values are unsigned: 100 against 103
    // differs by 3 and passes, 100 against 105 does not.
    if ((x > y ? x - y : y - x) > kSlack) return false;
  }
  return true;
}

// Monotonic, so a change of the wall clock can neither stretch nor cut short a settle window.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Points into the ledger itself: Begin overwrites the entry, so copy it to keep it.
const Entry* Ledger::InForce() const { return active_ ? &inForce_ : nullptr; }

void Ledger::Begin(const std::string& sink, const pa_cvolume& before, const pa_cvolume& written) {
  active_ = true;
  // A settleUntil of 0 lies in the past: no settle window is open until Seen is told that the sink
  // appeared.
  inForce_ = Entry{sink, before, written, true, 0};
  // An older reduction of the same sink waiting for its return is
  // superseded: this one starts from what the sink holds now.
  for (auto it = ended_.begin(); it != ended_.end();) it = it->sink == sink ? ended_.erase(it) : std::next(it);
}

void Ledger::Orphan() {
  if (!active_) return;
  active_ = false;
  inForce_.inForce = false;
  inForce_.settleUntil = 0;
  ended_.push_back(inForce_);
}

void Ledger::Finish() { active_ = false; }

// Keeps one adopted entry per sink: a later one for the same sink replaces the earlier.
void Ledger::Adopt(Entry e) {
  e.inForce = false;
  e.settleUntil = 0;
  for (auto& old : ended_)
    if (old.sink == e.sink) {
      old = e;
      return;
    }
  ended_.push_back(std::move(e));
}

std::vector<Write> Ledger::Seen(const std::string& sink, const pa_cvolume& volume, bool appeared) {
  std::vector<Write> writes;
  const int64_t now = NowMs();
  if (active_ && inForce_.sink == sink) {
    // The window opens before the test below, which reads it.
    if (appeared) inForce_.settleUntil = now + kSettleMs;
    // Back lowered, as it should be; anything else on its return is the
    // server's doing (the user cannot have touched a sink that was away),
    // and so is the old volume put back soon after.
    const bool serverPutBack = now < inForce_.settleUntil && NearlyEqual(volume, inForce_.before);
    // With before 65536 and written 20000, a sink appearing at 65536 is sent 20000. If 65536 shows
    // up again a second later it is sent 20000 again; after the 3000 ms window it is left alone.
    if ((appeared || serverPutBack) && !NearlyEqual(volume, inForce_.written)) writes.push_back({sink, inForce_.written});
  }
  for (auto it = ended_.begin(); it != ended_.end();) {
    if (it->sink != sink) {
      ++it;
      continue;
    }
    if (appeared) it->settleUntil = now + kSettleMs;
    if (NearlyEqual(volume, it->written)) {
      // Still lowered on its return, or lowered again by the session
      // manager's memory of it: our doing, to be undone.
      if (appeared || now < it->settleUntil) writes.push_back({sink, it->before});
      // Kept even after the write, since the server may lower the sink once more within the
      // window.
      ++it;
    } else if (NearlyEqual(volume, it->before) || now < it->settleUntil) {
      ++it;  // given back; settles when its wait is over
    } else {
      // Reached only outside the window, with a volume near neither before nor written.
      it = ended_.erase(it);  // set by the user meanwhile: theirs
    }
  }
  return writes;
}

// ------------------------------------------------------------------ the file

namespace file {
namespace {

// Tabs and newlines separate columns and rows, so a name must not contain them raw; the backslash
// is doubled to keep Unescape unambiguous.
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

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
  }
  return out;
}

std::string Volumes(const pa_cvolume& v) {
  std::string out;
  for (unsigned i = 0; i < v.channels; ++i) {
    if (i) out += ',';
    out += std::to_string(v.values[i]);
  }
  return out;
}

bool ParseVolumes(const std::string& s, pa_cvolume& v) {
  v = pa_cvolume{};
  std::istringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) {
    // channels doubles as the write index, so this bound must be checked before the store below.
    if (v.channels >= PA_CHANNELS_MAX || part.empty()) return false;
    char* end = nullptr;
    unsigned long x = std::strtoul(part.c_str(), &end, 10);
    if (*end || x > PA_VOLUME_MAX) return false;
    v.values[v.channels++] = static_cast<pa_volume_t>(x);
  }
  return v.channels > 0;
}

// A process is told apart from a later one with the same number by the
// time it started.
std::string StartTimeOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return {};
  // The process name stands in parentheses and may itself hold spaces or a closing one, so fields
  // are counted from the last.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // state is field 3; starttime is field 22
  for (int i = 3; i <= 22; ++i)
    if (!(rest >> field)) return {};
  return field;
}

struct Line {
  std::string server;
  long pid = 0;
  std::string started;
  Entry entry;
};

const std::string& Self() {
  static const std::string started = StartTimeOf(getpid());
  return started;
}

bool Ours(const Line& l) { return l.pid == getpid() && l.started == Self(); }
// A pid that is gone yields an empty start time; the first test keeps an empty recorded one from
// matching it.
bool Alive(const Line& l) { return !l.started.empty() && StartTimeOf(l.pid) == l.started; }

std::vector<Line> Parse(const std::string& text) {
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string row;
  while (std::getline(in, row)) {
    std::vector<std::string> f;
    std::istringstream cols(row);
    std::string col;
    while (std::getline(cols, col, '\t')) f.push_back(col);
    // A malformed row is skipped, and so disappears from the file at the next Write.
    if (f.size() != 7) continue;
    Line l;
    l.server = Unescape(f[0]);
    l.entry.sink = Unescape(f[1]);
    l.pid = std::strtol(f[2].c_str(), nullptr, 10);
    l.started = f[3];
    l.entry.inForce = f[4] == "1";
    if (l.pid <= 0 || !ParseVolumes(f[5], l.entry.before) || !ParseVolumes(f[6], l.entry.written)) continue;
    lines.push_back(std::move(l));
  }
  return lines;
}

// Column order must match Parse. settleUntil is not stored, as monotonic times mean nothing after
// a reboot.
std::string Format(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines)
    out += Escape(l.server) + '\t' + Escape(l.entry.sink) + '\t' + std::to_string(l.pid) + '\t' + l.started + '\t' +
           (l.entry.inForce ? "1" : "0") + '\t' + Volumes(l.entry.before) + '\t' + Volumes(l.entry.written) + '\n';
  return out;
}

bool MakeFolders(const std::string& path) {
  // Starts at 1 to pass over the leading slash: /a/b makes /a, then /a/b. A folder that already
  // exists is fine.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Holds the folder's lock for a read-modify-write of the file.
class Locked {
 public:
  Locked() {
    folder_ = Folder();
    if (folder_.empty() || !MakeFolders(folder_)) return;
    // The lock sits on a file of its own because Write replaces the data file by rename, which
    // would leave a lock on the old one behind.
    fd_ = open((folder_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Locked() {
    if (fd_ >= 0) close(fd_);  // lets go of the lock
  }
  bool Ok() const { return fd_ >= 0; }

  std::vector<Line> Read() const {
    std::ifstream in(folder_ + "/reductions");
    std::stringstream text;
    text << in.rdbuf();
    return Parse(text.str());
  }

  // Whole or not at all: a reader never sees half a file, and the file
  // outlives a crash of ours or of the machine.
  void Write(const std::vector<Line>& lines) const {
    const std::string path = folder_ + "/reductions";
    if (lines.empty()) {
      unlink(path.c_str());
      return;
    }
    const std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = Format(lines);
    bool ok = true;
    // write may take only part of the text, so the loop goes on from what was accepted.
    for (size_t done = 0; ok && done < text.size();) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    // Synced before the rename, so that the final name does not come to stand for data not yet on
    // disk.
    ok = ok && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
  }

 private:
  std::string folder_;
  int fd_ = -1;
};

}  // namespace

// Relative paths are ignored. An empty result makes Locked fail its Ok check, and callers then do
// nothing.
std::string Folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state == '/') return std::string(state) + "/zvukolov";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.local/state/zvukolov";
  return {};
}

void Put(const std::string& server, const Entry& e) {
  Locked lock;
  if (!lock.Ok()) return;
  std::vector<Line> lines = lock.Read();
  // Replaces only this process's line for the sink; other instances' lines stay.
  std::erase_if(lines, [&](const Line& l) { return l.server == server && l.entry.sink == e.sink && Ours(l); });
  Line mine;
  mine.server = server;
  mine.pid = getpid();
  mine.started = Self();
  mine.entry = e;
  lines.push_back(mine);
  lock.Write(lines);
}

void Remove(const std::string& server, const std::string& sink) {
  Locked lock;
  if (!lock.Ok()) return;
  std::vector<Line> lines = lock.Read();
  const size_t was = lines.size();
  std::erase_if(lines, [&](const Line& l) { return l.server == server && l.entry.sink == sink && Ours(l); });
  if (lines.size() != was) lock.Write(lines);
}

std::vector<Entry> Orphaned(const std::string& server) {
  Locked lock;
  if (!lock.Ok()) return {};
  std::vector<Line> lines = lock.Read();
  std::vector<Entry> found;
  bool changed = false;
  for (Line& l : lines) {
    // Passes over other servers and lines whose process still runs; this process's own lines are
    // returned too.
    if (l.server != server || (!Ours(l) && Alive(l))) continue;
    found.push_back(l.entry);
    if (!Ours(l)) {
      // Claiming the line keeps another starting instance from taking it while we run, and lets
      // Remove, which matches only our own lines, delete it later.
      l.pid = getpid();
      l.started = Self();
      changed = true;
    }
  }
  if (changed) lock.Write(lines);
  return found;
}

}  // namespace file
}  // namespace zv::reduction
