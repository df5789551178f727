// SPDX-License-Identifier: GPL-3.0-or-later
#include "Reduction.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

namespace zv::reduction {

bool NearlyEqual(const pa_cvolume& a, const pa_cvolume& b) {
  constexpr uint32_t kSlack = 4;
  if (a.channels != b.channels) return false;
  for (unsigned i = 0; i < a.channels; ++i) {
    uint32_t x = a.values[i], y = b.values[i];
    if ((x > y ? x - y : y - x) > kSlack) return false;
  }
  return true;
}

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const Entry* Ledger::InForce() const { return active_ ? &inForce_ : nullptr; }

uint64_t Ledger::Begin(const std::string& sink, const pa_cvolume& before, const pa_cvolume& written) {
  active_ = true;
  ending_ = false;
  inForce_ = Entry{sink, before, written, true, 0};
  inForce_.id = ++lastId_;
  // An older reduction of the same sink, waiting for its return, for the
  // server's answer or for the input's verdict, is superseded: this one
  // carries its before.
  std::erase_if(ended_, [&](const Entry& e) { return e.sink == sink; });
  std::erase_if(restoring_, [&](const Sent& s) { return s.entry.sink == sink; });
  std::erase_if(held_, [&](const Entry& e) { return e.sink == sink; });
  return inForce_.id;
}

void Ledger::Decided(uint64_t id, const pa_cvolume& before) {
  if (active_ && inForce_.id == id) inForce_.before = before;
}

pa_cvolume Ledger::BeforeFor(const std::string& sink, const pa_cvolume& current) const {
  std::vector<const Entry*> known;
  for (const Entry& e : ended_) known.push_back(&e);
  for (const Sent& s : restoring_) known.push_back(&s.entry);
  for (const Entry& e : held_) known.push_back(&e);
  if (active_) known.push_back(&inForce_);  // one ending, superseded by the one asking
  pa_cvolume before = current;
  std::vector<bool> used(known.size(), false);
  for (bool found = true; found;) {
    found = false;
    for (size_t i = 0; i < known.size(); ++i) {
      if (used[i] || known[i]->sink != sink || !NearlyEqual(known[i]->written, before)) continue;
      before = known[i]->before;
      used[i] = found = true;
      break;
    }
  }
  return before;
}

void Ledger::Hold(Entry e) {
  e.inForce = false;
  std::erase_if(held_, [&](const Entry& h) { return h.sink == e.sink; });
  held_.push_back(std::move(e));
}

std::vector<Entry> Ledger::TakeHeld() {
  std::vector<Entry> out = std::move(held_);
  held_.clear();
  return out;
}

void Ledger::Orphan(const pa_cvolume& before) {
  if (!active_) return;
  active_ = ending_ = false;
  inForce_.before = before;
  inForce_.inForce = false;
  inForce_.settleUntil = 0;
  ended_.push_back(inForce_);
}

void Ledger::Finish(const pa_cvolume& before, uint64_t write) {
  if (!active_) return;
  active_ = ending_ = false;
  inForce_.before = before;
  if (write) Restoring(inForce_, write);
}

void Ledger::Restoring(Entry e, uint64_t write) {
  e.inForce = false;
  e.settleUntil = 0;
  restoring_.push_back({std::move(e), write});
}

std::optional<Entry> Ledger::Answered(uint64_t write, bool success) {
  auto it = std::find_if(restoring_.begin(), restoring_.end(), [&](const Sent& s) { return s.write == write; });
  if (it == restoring_.end()) return std::nullopt;
  Entry e = std::move(it->entry);
  restoring_.erase(it);
  if (success) {
    Remember(e);
    return e;
  }
  Adopt(std::move(e));
  return std::nullopt;
}

void Ledger::Remember(Entry e) {
  e.inForce = false;
  e.givenBack = true;
  e.settleUntil = NowMs() + kRememberMs;
  for (auto& old : ended_)
    if (old.sink == e.sink) {
      old = e;
      return;
    }
  ended_.push_back(std::move(e));
}

std::vector<Entry> Ledger::Unconfirmed() const {
  std::vector<Entry> out;
  for (const Sent& s : restoring_) out.push_back(s.entry);
  return out;
}

void Ledger::ConnectionLost() {
  // Whether the server took them is unknown: they are given back again if
  // their sink still holds the lowered volume when it is seen.
  for (Sent& s : restoring_) Adopt(std::move(s.entry));
  restoring_.clear();
}

void Ledger::Adopt(Entry e) {
  e.inForce = false;
  e.givenBack = false;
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
    if (appeared) inForce_.settleUntil = now + kSettleMs;
    // Back lowered, as it should be; anything else on its return is the
    // server's doing (the user cannot have touched a sink that was away),
    // and so is the old volume put back soon after.
    const bool serverPutBack = now < inForce_.settleUntil && NearlyEqual(volume, inForce_.before);
    if ((appeared || serverPutBack) && !NearlyEqual(volume, inForce_.written)) writes.push_back({sink, inForce_.written});
  }
  for (auto it = ended_.begin(); it != ended_.end();) {
    if (it->sink != sink) {
      ++it;
      continue;
    }
    if (appeared) it->settleUntil = std::max(it->settleUntil, now + kSettleMs);
    if (NearlyEqual(volume, it->written)) {
      // Still lowered on its return, or lowered again by the session
      // manager's memory of it: our doing, to be undone.
      if (appeared || now < it->settleUntil) writes.push_back({sink, it->before});
      ++it;
    } else if (NearlyEqual(volume, it->before) || now < it->settleUntil) {
      ++it;  // given back; settles when its wait is over
    } else {
      it = ended_.erase(it);  // set by the user meanwhile: theirs
    }
  }
  return writes;
}

// ------------------------------------------------------------------ the rules

namespace file {
namespace {

bool OnSink(const Line& l, const std::string& server, const std::string& sink) {
  return l.server == server && l.entry.sink == sink;
}

}  // namespace

namespace {

// Of lines that lowered a sink to the same volume, one in force is the
// latest, one given back the oldest.
int Recency(const Line& l) { return l.entry.inForce ? 0 : l.entry.givenBack ? 2 : 1; }

}  // namespace

pa_cvolume BeginOn(std::vector<Line>& lines, Line mine) {
  mine.mine = mine.alive = true;
  mine.entry.inForce = true;
  mine.entry.givenBack = false;
  const std::string& sink = mine.entry.sink;
  // The sink still lowered by an instance that died, by one whose give-back
  // is on its way, or put back lowered by the session manager after one was
  // given back (our own earlier ones too): what it had before is what this
  // one gives back.
  auto liveHolds = [&](const pa_cvolume& v) {
    return std::any_of(lines.begin(), lines.end(), [&](const Line& l) {
      return !l.mine && l.alive && l.entry.inForce && l.entry.sink == sink && NearlyEqual(l.entry.written, v);
    });
  };
  std::vector<bool> used(lines.size(), false);
  for (bool found = true; found && !liveHolds(mine.entry.before);) {
    found = false;
    size_t best = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line& l = lines[i];
      if (used[i] || l.entry.sink != sink || (!l.mine && l.alive && l.entry.inForce)) continue;
      if (!NearlyEqual(l.entry.written, mine.entry.before)) continue;
      if (best == lines.size() || Recency(l) < Recency(lines[best])) best = i;
    }
    if (best == lines.size()) break;
    mine.entry.before = lines[best].entry.before;
    used[best] = found = true;
  }
  // Ours on this sink are superseded by this one. Those that died stay
  // until this one gives back their before: one beginning beside it from
  // the same volume finds them too.
  std::erase_if(lines, [&](const Line& l) { return l.mine && l.entry.sink == sink; });
  lines.push_back(mine);
  return mine.entry.before;
}

Ending EndOn(std::vector<Line>& lines, const Entry& mine, const pa_cvolume* now) {
  auto isOwn = [&](const Line& l) { return l.mine && l.entry.sink == mine.sink; };
  // The file's line is the truth: another instance may have handed us its
  // before meanwhile.
  auto own = std::find_if(lines.begin(), lines.end(), isOwn);
  pa_cvolume before = own != lines.end() ? own->entry.before : mine.before;
  const pa_cvolume ownBefore = before;
  const pa_cvolume& written = mine.written;
  auto other = [&](auto pred) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const Line& l) { return !l.mine && l.entry.sink == mine.sink && pred(l); });
  };
  auto liveInForce = [](const Line& l) { return l.alive && l.entry.inForce; };
  auto liveHolds = [&](const pa_cvolume& v) {
    return other([&](const Line& l) { return liveInForce(l) && NearlyEqual(l.entry.written, v); }) != lines.end();
  };
  auto markEnded = [&](const pa_cvolume& volume) {
    auto it = std::find_if(lines.begin(), lines.end(), isOwn);
    if (it == lines.end()) return;
    it->entry.inForce = false;
    it->entry.givenBack = false;
    it->entry.before = volume;
  };
  // Down a chain of ones that died, from v to what the first of them had
  // before, stopping where a live one holds the sink or at stop.
  auto down = [&](pa_cvolume v, std::vector<bool>& used, auto stop) {
    while (!liveHolds(v) && !stop(v)) {
      size_t best = lines.size();
      for (size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        if (used[i] || l.mine || l.alive || l.entry.sink != mine.sink || !NearlyEqual(l.entry.written, v)) continue;
        if (best == lines.size() || Recency(l) < Recency(lines[best])) best = i;
      }
      if (best == lines.size()) break;
      v = lines[best].entry.before;
      used[best] = true;
    }
    return v;
  };
  auto eraseUsed = [&](const std::vector<bool>& used) {
    for (size_t i = used.size(); i-- > 0;)
      if (used[i]) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
  };
  auto never = [](const pa_cvolume&) { return false; };
  if (!now) {
    markEnded(before);
    return {Ending::kAway, before};
  }
  // What the sink holds, seen through the reductions of ones that died over
  // ours: still our doing, not the user's.
  std::vector<bool> above(lines.size(), false);
  const pa_cvolume held = down(*now, above, [&](const pa_cvolume& v) {
    return NearlyEqual(v, written) || NearlyEqual(v, before);
  });
  // Another live instance holds its reduction: nothing goes back to where
  // it was before them all. Everyone that began from ours, or from where
  // ours began, takes over the volume from before the first (through ones
  // that died). Where ours is the one the sink holds, it goes back to the
  // lowest of theirs; otherwise it is left as it is.
  if (other(liveInForce) != lines.end()) {
    std::vector<bool> scratch(lines.size(), false);
    const pa_cvolume first = down(before, scratch, never);
    const Line* lowest = nullptr;
    for (Line& l : lines) {
      if (l.mine || l.entry.sink != mine.sink || !liveInForce(l)) continue;
      if (!lowest || pa_cvolume_max(&l.entry.written) < pa_cvolume_max(&lowest->entry.written)) lowest = &l;
      std::vector<bool> walked(lines.size(), false);
      const pa_cvolume from = down(l.entry.before, walked, [&](const pa_cvolume& v) {
        return NearlyEqual(v, written) || NearlyEqual(v, before) || NearlyEqual(v, mine.before);
      });
      if (NearlyEqual(from, written) || NearlyEqual(from, before) || NearlyEqual(from, mine.before))
        l.entry.before = first;
    }
    // (A level no higher than the sink's is theirs still on its way.)
    const pa_cvolume level = lowest->entry.written;
    if (liveHolds(held) || !NearlyEqual(held, written) || pa_cvolume_max(&level) <= pa_cvolume_max(now)) {
      std::erase_if(lines, isOwn);
      return {Ending::kHandedOver, first};
    }
    markEnded(level);
    eraseUsed(above);
    return {Ending::kGiveBack, level};
  }
  if (!NearlyEqual(held, written) && !NearlyEqual(held, before)) {
    markEnded(before);
    return {Ending::kTheirs, before};
  }
  // Lowered before ours by ones that died: their before is the one to give
  // back.
  std::vector<bool> below = above;
  before = down(before, below, never);
  eraseUsed(below);
  // Dead ones that lowered it from the same volume, or alongside ours, are
  // given back with it.
  std::erase_if(lines, [&](const Line& l) {
    if (l.mine || l.alive || l.entry.sink != mine.sink) return false;
    return NearlyEqual(l.entry.before, before) ||
           (NearlyEqual(l.entry.written, written) &&
            (NearlyEqual(l.entry.before, mine.before) || NearlyEqual(l.entry.before, ownBefore)));
  });
  markEnded(before);
  return {Ending::kGiveBack, before};
}

std::vector<Line> OrphansOf(const std::vector<Line>& lines) {
  std::vector<Line> found;
  for (const Line& l : lines) {
    if (!l.mine && l.alive) continue;
    const bool under = std::any_of(lines.begin(), lines.end(), [&](const Line& o) {
      return !o.mine && o.alive && o.entry.inForce && OnSink(o, l.server, l.entry.sink) &&
             NearlyEqual(o.entry.before, l.entry.written);
    });
    if (!under) found.push_back(l);
  }
  std::stable_sort(found.begin(), found.end(), [](const Line& a, const Line& b) { return Recency(a) < Recency(b); });
  return found;
}

// ------------------------------------------------------------------ the file

namespace {

constexpr size_t kMaxFileBytes = 256 * 1024;
constexpr int kLockWaitMs = 2000;
constexpr char kFileName[] = "reductions";
constexpr char kLockName[] = "lock";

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
    if (v.channels >= PA_CHANNELS_MAX || part.empty()) return false;
    char* end = nullptr;
    unsigned long x = std::strtoul(part.c_str(), &end, 10);
    if (*end || x > PA_VOLUME_MAX) return false;
    v.values[v.channels++] = static_cast<pa_volume_t>(x);
  }
  return v.channels > 0;
}

const std::string& Self() {
  static const std::string started = StartTimeOf(getpid());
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
    if (f.size() != 7) continue;
    Line l;
    l.server = Unescape(f[0]);
    l.entry.sink = Unescape(f[1]);
    l.pid = std::strtol(f[2].c_str(), nullptr, 10);
    l.started = f[3];
    l.entry.inForce = f[4] == "1";
    l.entry.givenBack = f[4] == "2";
    if (l.pid <= 0 || !ParseVolumes(f[5], l.entry.before) || !ParseVolumes(f[6], l.entry.written)) continue;
    l.mine = l.pid == getpid() && l.started == Self();
    l.alive = l.mine || Alive(l.pid, l.started);
    lines.push_back(std::move(l));
  }
  return lines;
}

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
  if (g_told.exchange(true)) return;
  const std::string folder = Folder();
  std::fprintf(stderr,
               "zvukolov: cannot keep the volume's state in %s (%s: %s); a volume lowered when the program is "
               "killed will not be given back by its next start\n",
               folder.empty() ? "any folder" : folder.c_str(), what.c_str(), std::strerror(error));
}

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
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) == 0) {
      SyncFolder(part.substr(0, std::max<size_t>(part.rfind('/'), 1)));
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

int OpenFlags() { return O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC; }

// Holds the folder's lock for a read-modify-write of the file.
class Locked {
 public:
  // make: a reduction begins, so the folder and its lock may be made.
  // patienceMs: how long to wait for a lock held elsewhere.
  explicit Locked(bool make, int patienceMs = kLockWaitMs) { ok_ = Open(make, patienceMs); }
  ~Locked() {
    if (lock_ >= 0) close(lock_);  // lets go of the lock
    if (dir_ >= 0) close(dir_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  bool Ok() const { return ok_; }
  // The folder was never made: nothing is kept, and nothing failed.
  bool Absent() const { return absent_; }
  // The lock is held elsewhere: said once when given up on.
  bool Busy() const { return busy_; }

  // Only a regular file is read, and only so much of it.
  std::vector<Line> Read() const {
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

  // Whole or not at all: a reader never sees half a file. The new version
  // is made under a name nobody can have placed, then renamed over the old
  // one (renaming replaces whatever is there without following it).
  // durable: it must outlive a crash of the machine too, as a reduction
  // about to begin must; a version lost with the machine that only ends
  // one is mended like a kill.
  bool Write(const std::vector<Line>& lines, bool durable = false) const {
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
      fd = openat(dir_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | OpenFlags(), 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Fail(kFileName, errno);
    const std::string text = Format(lines);
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    int error = ok ? 0 : (errno ? errno : ENOSPC);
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

 private:
  bool Open(bool make, int patienceMs);
  bool Fail(const std::string& what, int error) const {
    Refused(what, error);
    return false;
  }

  int dir_ = -1;
  int lock_ = -1;
  bool ok_ = false;
  bool absent_ = false;
  bool busy_ = false;
};

bool Locked::Open(bool make, int patienceMs) {
  const std::string folder = Folder();
  if (folder.empty()) return Fail("neither XDG_STATE_HOME nor HOME is set", ENOENT);
  dir_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_ < 0 && errno == ENOENT) {
    if (!make) {
      absent_ = true;  // nothing was ever kept
      return false;
    }
    if (!MakeFolders(folder)) return Fail("the folder", errno);
    dir_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (dir_ < 0) return Fail("the folder", errno);
  lock_ = openat(dir_, kLockName, O_RDWR | O_CREAT | OpenFlags(), 0600);
  if (lock_ < 0) return Fail(kLockName, errno);
  struct stat st {};
  if (fstat(lock_, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(kLockName, EINVAL);
  // Bounded: a lock held for good by anything else must not stop us.
  for (int waited = 0; flock(lock_, LOCK_EX | LOCK_NB) != 0; waited += 5) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(kLockName, errno);
    if (waited >= patienceMs) {
      busy_ = true;
      if (patienceMs >= kLockWaitMs) Refused(kLockName, EWOULDBLOCK);
      return false;
    }
    usleep(5000);
  }
  return true;
}

}  // namespace

// A process is told apart from a later one with the same number by the
// time it started; one killed but not yet reaped (a zombie) is dead.
std::string StartTimeOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return {};
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string state, field;
  if (!(rest >> state)) return {};
  // starttime is field 22; state is field 3
  for (int i = 4; i <= 22; ++i)
    if (!(rest >> field)) return {};
  return field;
}

bool Alive(long pid, const std::string& started) {
  if (started.empty() || pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  return StartTimeOf(pid) == started;
}

std::string Folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state == '/') return std::string(state) + "/zvukolov";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.local/state/zvukolov";
  return {};
}

namespace {

Line MineFor(const std::string& server, const Entry& e) {
  Line l;
  l.server = server;
  l.pid = getpid();
  l.started = Self();
  l.entry = e;
  l.mine = l.alive = true;
  return l;
}

// The lines of server, and the others apart, so that the rules see only
// their own server's.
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

}  // namespace

pa_cvolume Begin(const std::string& server, const Entry& e) {
  Locked lock(true);
  if (!lock.Ok()) return e.before;
  std::vector<Line> all = lock.Read();
  std::vector<Line> lines = Split(all, server);
  const pa_cvolume before = BeginOn(lines, MineFor(server, e));
  Join(all, std::move(lines));
  lock.Write(all, true);
  return before;
}

Ending End(const std::string& server, const Entry& e, const pa_cvolume* now) {
  Locked lock(false);
  if (!lock.Ok()) {
    std::vector<Line> none;
    return EndOn(none, e, now);
  }
  std::vector<Line> all = lock.Read();
  std::vector<Line> lines = Split(all, server);
  const Ending out = EndOn(lines, e, now);
  Join(all, std::move(lines));
  lock.Write(all);
  return out;
}

namespace {

// Takes the orphans of one server's lines: ours now, ended, given back by
// us, or by the next start if we die.
std::vector<Entry> TakeOrphans(std::vector<Line>& lines, bool& changed) {
  std::vector<Entry> found;
  for (const Line& orphan : OrphansOf(lines)) {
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

bool MarkGivenBack(std::vector<Line>& lines, const std::string& server, const Entry& e) {
  bool changed = false;
  for (Line& l : lines)
    if (l.mine && OnSink(l, server, e.sink) && !l.entry.inForce && !l.entry.givenBack &&
        NearlyEqual(l.entry.before, e.before) && NearlyEqual(l.entry.written, e.written))
      l.entry.givenBack = changed = true;
  return changed;
}

bool Forget(std::vector<Line>& lines, const std::string& server, const Entry& e) {
  const size_t was = lines.size();
  std::erase_if(lines, [&](const Line& l) {
    return l.mine && OnSink(l, server, e.sink) && !l.entry.inForce && NearlyEqual(l.entry.before, e.before) &&
           NearlyEqual(l.entry.written, e.written);
  });
  return lines.size() != was;
}

}  // namespace

void GivenBack(const std::string& server, const Entry& e) {
  Locked lock(false);
  if (!lock.Ok()) return;
  std::vector<Line> lines = lock.Read();
  if (MarkGivenBack(lines, server, e)) lock.Write(lines);
}

void Remove(const std::string& server, const Entry& e) {
  Locked lock(false);
  if (!lock.Ok()) return;
  std::vector<Line> lines = lock.Read();
  if (Forget(lines, server, e)) lock.Write(lines);
}

std::vector<Entry> Orphaned(const std::string& server) {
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

// ------------------------------------------------------------------ the worker

namespace {

struct Queued {
  Job job;
  int64_t posted = 0;
  bool decided = false;  // an end decided without the file, told already
  bool late = false;     // a beginning told it waits for the lock
  Result result;
};

struct Worker {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Queued> queue;
  uint64_t posted = 0;
  uint64_t done = 0;
};

void Apply(Locked& lock, std::deque<Queued>& batch) {
  std::vector<Line> all = lock.Ok() ? lock.Read() : std::vector<Line>{};
  bool changed = false;
  bool durable = false;
  for (Queued& q : batch) {
    const Job& job = q.job;
    std::vector<Line> lines = Split(all, job.server);
    switch (job.kind) {
      case Job::kBegin:
        q.result.before = BeginOn(lines, MineFor(job.server, job.entry));
        changed = durable = true;
        break;
      case Job::kEnd:
        if (q.decided) {
          // Decided without the file: it is told what was done.
          for (Line& l : lines)
            if (l.mine && l.entry.sink == job.entry.sink) {
              l.entry.inForce = false;
              l.entry.before = q.result.ending.volume;
            }
        } else {
          q.result.ending = EndOn(lines, job.entry, job.present ? &job.now : nullptr);
        }
        changed = true;
        break;
      case Job::kGivenBack:
        changed = MarkGivenBack(lines, job.server, job.entry) || changed;
        break;
      case Job::kForget:
        changed = Forget(lines, job.server, job.entry) || changed;
        break;
      case Job::kOrphans:
        q.result.orphans = TakeOrphans(lines, changed);
        break;
    }
    Join(all, std::move(lines));
  }
  if (lock.Ok() && changed) lock.Write(all, durable);
}

void Run(Worker* w) {
  std::unique_lock guard(w->mutex);
  for (;;) {
    w->changed.wait(guard, [w] { return !w->queue.empty(); });
    std::unique_ptr<Locked> lock;
    for (int waited = 0;; waited += 5) {
      const bool make = std::any_of(w->queue.begin(), w->queue.end(),
                                    [](const Queued& q) { return q.job.kind == Job::kBegin; });
      guard.unlock();
      lock = std::make_unique<Locked>(make, 0);
      guard.lock();
      if (!lock->Busy()) break;
      lock.reset();
      // The lock is held elsewhere: an end that has waited long enough is
      // decided on what this process knows, and the file catches up.
      std::vector<Queued*> alone;
      const int64_t now = NowMs();
      for (Queued& q : w->queue)
        if (q.job.kind == Job::kEnd && !q.decided && now - q.posted >= kEndPatienceMs) {
          std::vector<Line> none;
          q.result.ending = EndOn(none, q.job.entry, q.job.present ? &q.job.now : nullptr);
          q.result.alone = q.decided = true;
          alone.push_back(&q);
        }
      std::vector<std::pair<std::function<void(const Result&)>, Result>> calls;
      for (Queued* q : alone)
        if (q->job.done) calls.emplace_back(q->job.done, q->result);
      std::vector<std::function<void()>> lates;
      for (Queued& q : w->queue)
        if (q.job.kind == Job::kBegin && !q.late && now - q.posted >= kBeginPatienceMs) {
          q.late = true;
          if (q.job.late) lates.push_back(q.job.late);
        }
      guard.unlock();
      if (waited == kLockWaitMs) Refused(kLockName, EWOULDBLOCK);
      for (auto& late : lates) late();
      for (auto& [call, result] : calls) call(result);
      usleep(5000);
      guard.lock();
    }
    std::deque<Queued> batch = std::move(w->queue);
    w->queue.clear();
    guard.unlock();
    Apply(*lock, batch);
    lock.reset();  // lets go of the lock before anyone is told
    for (Queued& q : batch)
      if (!q.decided && q.job.done) q.job.done(q.result);
    guard.lock();
    w->done += batch.size();
    w->changed.notify_all();
  }
}

// Never destroyed: a way out may still post to it while the process ends.
Worker& TheWorker() {
  static Worker* worker = [] {
    auto* w = new Worker;
    std::thread(Run, w).detach();
    return w;
  }();
  return *worker;
}

}  // namespace

void Post(Job job) {
  Worker& w = TheWorker();
  std::lock_guard guard(w.mutex);
  Queued q;
  q.job = std::move(job);
  q.posted = NowMs();
  w.queue.push_back(std::move(q));
  ++w.posted;
  w.changed.notify_all();
}

bool Drain(int timeoutMs) {
  Worker& w = TheWorker();
  std::unique_lock guard(w.mutex);
  const uint64_t target = w.posted;
  return w.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return w.done >= target; });
}

}  // namespace file
}  // namespace zv::reduction
