// SPDX-License-Identifier: GPL-3.0-or-later
// The state file's rules for instances that share a sink, without a server:
// who gives back what when a reduction begins or ends beside others that
// live, died or are giving back.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <QtGlobal>
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reduction/Ledger.h"
#include "reduction/Rules.h"
#include "reduction/StateFile.h"

using namespace zv::reduction;
using rules::Ending;
using rules::Line;

// Every fsync of this binary goes through here: what was synced, in order.
namespace {
std::vector<std::string> g_synced;
}  // namespace

extern "C" int fsync(int fd) {
  char path[PATH_MAX];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  g_synced.push_back(n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("?"));
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace {

pa_cvolume V(uint32_t v) {
  pa_cvolume c{};
  c.channels = 2;
  c.values[0] = c.values[1] = v;
  return c;
}

enum Who { kMine, kLive, kDead };

Line L(Who who, bool inForce, uint32_t before, uint32_t written) {
  Line l;
  l.server = "unix:/s";
  l.pid = who == kMine ? 1 : who == kLive ? 2 : 3;
  l.started = "7";
  l.mine = who == kMine;
  l.alive = who != kDead;
  l.entry = Entry{"speakers", V(before), V(written), inForce, 0};
  return l;
}

struct Brief {
  Who who;
  bool inForce;
  uint32_t before, written;
  bool operator==(const Brief&) const = default;
};

std::vector<Brief> Briefly(const std::vector<Line>& lines) {
  std::vector<Brief> out;
  for (const Line& l : lines)
    out.push_back({l.mine ? kMine : l.alive ? kLive : kDead, l.entry.inForce, l.entry.before.values[0],
                   l.entry.written.values[0]});
  return out;
}

std::vector<Line> Lines(const std::vector<Brief>& briefs) {
  std::vector<Line> lines;
  for (const Brief& b : briefs) lines.push_back(L(b.who, b.inForce, b.before, b.written));
  return lines;
}

TEST(ReductionRules, EndingBesideOthers) {
  struct Case {
    const char* what;
    std::vector<Brief> lines;  // mine among them, as the file has it
    uint32_t before, written;  // mine, as this process remembers it
    std::optional<uint32_t> now;
    Ending::Kind kind;
    uint32_t volume;
    std::vector<Brief> after;
  };
  const std::vector<Case> cases = {
      {"alone, untouched", {{kMine, true, 65536, 13107}}, 65536, 13107, 13107, Ending::kGiveBack, 65536,
       {{kMine, false, 65536, 13107}}},
      {"alone, set by the user", {{kMine, true, 65536, 13107}}, 65536, 13107, 30000, Ending::kTheirs, 65536,
       {{kMine, false, 65536, 13107}}},
      {"alone, sink away", {{kMine, true, 65536, 13107}}, 65536, 13107, std::nullopt, Ending::kAway, 65536,
       {{kMine, false, 65536, 13107}}},
      {"state not kept", {}, 65536, 13107, 13107, Ending::kGiveBack, 65536, {}},
      {"a live one lowered over mine: it takes my before",
       {{kLive, true, 13107, 2621}, {kMine, true, 65536, 13107}}, 65536, 13107, 2621, Ending::kHandedOver, 65536,
       {{kLive, true, 65536, 2621}}},
      {"a live one lowered over mine, not yet seen here",
       {{kLive, true, 13107, 2621}, {kMine, true, 65536, 13107}}, 65536, 13107, 13107, Ending::kHandedOver, 65536,
       {{kLive, true, 65536, 2621}}},
      {"a live one lowered alongside", {{kLive, true, 65536, 13107}, {kMine, true, 65536, 13107}}, 65536, 13107,
       13107, Ending::kHandedOver, 65536, {{kLive, true, 65536, 13107}}},
      {"mine over a live one: back to its lowered volume",
       {{kLive, true, 65536, 13107}, {kMine, true, 13107, 2621}}, 13107, 2621, 2621, Ending::kGiveBack, 13107,
       {{kLive, true, 65536, 13107}, {kMine, false, 13107, 2621}}},
      {"mine over one that died: its before", {{kDead, true, 65536, 13107}, {kMine, true, 13107, 2621}}, 13107, 2621,
       2621, Ending::kGiveBack, 65536, {{kMine, false, 65536, 2621}}},
      {"one that died lowered over mine: not the user's", {{kDead, true, 13107, 2621}, {kMine, true, 65536, 13107}},
       65536, 13107, 2621, Ending::kGiveBack, 65536, {{kMine, false, 65536, 13107}}},
      {"one that died lowered alongside", {{kDead, true, 65536, 13107}, {kMine, true, 65536, 13107}}, 65536, 13107,
       13107, Ending::kGiveBack, 65536, {{kMine, false, 65536, 13107}}},
      {"my before handed over by one that ended", {{kMine, true, 65536, 2621}}, 13107, 2621, 2621,
       Ending::kGiveBack, 65536, {{kMine, false, 65536, 2621}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Line> lines = Lines(c.lines);
    const pa_cvolume now = V(c.now.value_or(0));
    const Entry mine{"speakers", V(c.before), V(c.written), true, 0};
    const Ending e = rules::End(lines, mine, c.now ? &now : nullptr);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.volume.values[0], c.volume);
    EXPECT_EQ(e.volume.channels, 2);
    EXPECT_EQ(Briefly(lines), c.after);
  }
}

TEST(ReductionRules, BeginningBesideOthers) {
  struct Case {
    const char* what;
    std::vector<Brief> lines;
    uint32_t now, written;
    uint32_t before;  // what the new reduction gives back
    std::vector<Brief> after;
  };
  const std::vector<Case> cases = {
      {"alone", {}, 65536, 13107, 65536, {{kMine, true, 65536, 13107}}},
      {"an older one of mine is replaced", {{kMine, false, 65536, 13107}}, 65536, 13107, 65536,
       {{kMine, true, 65536, 13107}}},
      {"still lowered by one that died: it stays until mine gives back", {{kDead, true, 65536, 13107}}, 13107, 2621,
       65536, {{kDead, true, 65536, 13107}, {kMine, true, 65536, 2621}}},
      {"a chain of those that died", {{kDead, true, 65536, 13107}, {kDead, true, 13107, 2621}}, 2621, 524, 65536,
       {{kDead, true, 65536, 13107}, {kDead, true, 13107, 2621}, {kMine, true, 65536, 524}}},
      {"a live one giving back", {{kLive, false, 65536, 13107}}, 13107, 2621, 65536,
       {{kLive, false, 65536, 13107}, {kMine, true, 65536, 2621}}},
      {"a live one in force: it gives back its own", {{kLive, true, 65536, 13107}}, 13107, 2621, 13107,
       {{kLive, true, 65536, 13107}, {kMine, true, 13107, 2621}}},
      {"one that died, set by the user since", {{kDead, true, 65536, 13107}}, 30000, 6000, 30000,
       {{kDead, true, 65536, 13107}, {kMine, true, 30000, 6000}}},
      {"still lowered by an older one of mine", {{kMine, false, 65536, 13107}}, 13107, 2621, 65536,
       {{kMine, true, 65536, 2621}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Line> lines = Lines(c.lines);
    const pa_cvolume before = rules::Begin(lines, L(kMine, true, c.now, c.written));
    EXPECT_EQ(before.values[0], c.before);
    EXPECT_EQ(Briefly(lines), c.after);
  }
}

TEST(ReductionRules, OrphansAreTheDeadAndOursButNotThoseUnderALiveOne) {
  const std::vector<Line> lines = Lines({{kDead, true, 65536, 13107},
                                         {kLive, true, 13107, 2621},
                                         {kDead, false, 40000, 8000},
                                         {kMine, true, 50000, 10000},
                                         {kLive, false, 20000, 4000}});
  EXPECT_EQ(Briefly(rules::Orphans(lines)),
            (std::vector<Brief>{{kMine, true, 50000, 10000}, {kDead, false, 40000, 8000}}))
      << "the latest (in force) first: where several lowered a sink to the same volume, it is the one to undo";
}

// Three instances on one sink, run through the rules in every order their
// reductions can begin and end, a second beginning before the first one's
// write has reached the server, and one of them killed instead of ending:
// while a live one holds its reduction the sink stays lowered, and the last
// one to end (or the next start, after a kill) gives back the volume from
// before the first.
class ThreeInstances {
 public:
  struct Event {
    bool begin;
    int who;
    bool stale = false;  // a beginning that read the sink before the one just before it wrote
    bool kill = false;   // an end by SIGKILL
  };

  std::string Run(const std::vector<Event>& events) {
    for (const Event& e : events) {
      if (e.begin) Begin(e.who, e.stale);
      else if (e.kill) alive_[e.who] = false, mine_[e.who].reset();
      else if (std::string fault = End(e.who); !fault.empty()) return fault;
      for (int i = 0; i < 3; ++i)
        if (alive_[i] && mine_[i] && sink_ >= 65536)
          return "the sink at full volume while instance " + std::to_string(i) + " holds its reduction";
    }
    bool killed = false;
    for (const Event& e : events) killed = killed || e.kill;
    if (!killed)
      for (const Line& l : file_)
        if (!l.entry.givenBack) return "a line left with something to give back, by instance " + std::to_string(l.pid - 1);
    NextStart();
    if (sink_ != 65536) return "left at " + std::to_string(sink_);
    return {};
  }

 private:
  std::vector<Line> View(int who) const {
    std::vector<Line> lines = file_;
    for (Line& l : lines) {
      l.mine = l.pid == who + 1;
      l.alive = l.mine || (l.pid <= 3 && alive_[l.pid - 1]);
    }
    return lines;
  }
  void Begin(int who, bool stale) {
    const uint32_t seen = stale ? lastSeen_ : sink_;
    lastSeen_ = sink_;
    Line l;
    l.server = "unix:/s";
    l.pid = who + 1;
    l.started = "7";
    l.entry = Entry{"speakers", V(seen), V(seen / 5), true, 0};
    std::vector<Line> lines = View(who);
    const pa_cvolume before = rules::Begin(lines, l);
    file_ = lines;
    mine_[who] = Entry{"speakers", before, V(seen / 5), true, 0};
    sink_ = seen / 5;
  }
  std::string End(int who) {
    lastSeen_ = sink_;
    std::vector<Line> lines = View(who);
    const pa_cvolume now = V(sink_);
    const Ending e = rules::End(lines, *mine_[who], &now);
    mine_[who].reset();
    if (e.kind == Ending::kTheirs || e.kind == Ending::kAway) return "an end taken for the user's or away";
    if (e.kind == Ending::kGiveBack) {
      sink_ = e.volume.values[0];
      // The server has it.
      for (Line& l : lines)
        if (l.mine) l.entry.givenBack = true;
    }
    file_ = lines;
    return {};
  }
  // A later start, every instance gone, gives back what they left, a chain
  // of them.
  void NextStart() {
    for (bool& a : alive_) a = false;
    std::vector<Line> orphans = rules::Orphans(View(9));
    for (bool found = true; found;) {
      found = false;
      for (auto it = orphans.begin(); it != orphans.end(); ++it)
        if (NearlyEqual(it->entry.written, V(sink_))) {
          sink_ = it->entry.before.values[0];
          orphans.erase(it);
          found = true;
          break;
        }
    }
  }

  uint32_t sink_ = 65536;
  uint32_t lastSeen_ = 65536;
  std::vector<Line> file_;
  bool alive_[3] = {true, true, true};
  std::optional<Entry> mine_[3];
};

TEST(ReductionRules, ThreeInstancesInEveryOrder) {
  // Every order of three beginnings and three ends, each instance's end
  // after its beginning.
  std::vector<std::vector<ThreeInstances::Event>> orders;
  std::vector<int> steps = {0, 0, 1, 1, 2, 2};
  do {
    std::vector<ThreeInstances::Event> order;
    bool begun[3] = {false, false, false};
    for (int who : steps) {
      order.push_back({!begun[who], who});
      begun[who] = true;
    }
    orders.push_back(order);
  } while (std::next_permutation(steps.begin(), steps.end()));
  ASSERT_EQ(orders.size(), 90u);
  int runs = 0;
  for (const auto& order : orders) {
    // Which beginnings read the sink before the one just before wrote.
    std::vector<size_t> after;
    for (size_t i = 1; i < order.size(); ++i)
      if (order[i].begin && order[i - 1].begin) after.push_back(i);
    for (unsigned stale = 0; stale < (1u << after.size()); ++stale) {
      for (int killed = -1; killed < 3; ++killed) {
        std::vector<ThreeInstances::Event> events = order;
        std::string told;
        for (size_t b = 0; b < after.size(); ++b) events[after[b]].stale = stale & (1u << b);
        for (auto& e : events) {
          if (!e.begin && e.who == killed) e.kill = true;
          told += std::string(e.begin ? (e.stale ? "b" : "B") : e.kill ? "K" : "E") + std::to_string(e.who) + " ";
        }
        const std::string fault = ThreeInstances().Run(events);
        EXPECT_TRUE(fault.empty()) << told << ": " << fault;
        ++runs;
      }
    }
  }
  EXPECT_GT(runs, 360);
}

// A give-back leaves the ledger once the server has it; refused, or cut off
// by a lost connection, it waits to be given back when its sink is seen.
TEST(ReductionRules, AGiveBackIsDoneOnlyWhenTheServerHasIt) {
  Ledger ledger;
  ledger.Begin("speakers", V(65536), V(13107));
  ledger.Finish(V(65536), 7);
  EXPECT_TRUE(ledger.Unanswered());
  EXPECT_FALSE(ledger.Answered(6, true).has_value()) << "another write's answer";
  const std::optional<Entry> done = ledger.Answered(7, true);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->before.values[0], 65536u);
  EXPECT_FALSE(ledger.Unanswered());
  // Taken, but remembered a while: the session manager may put back the
  // lowered volume it stored (on the sink's return, or by itself).
  ASSERT_EQ(ledger.Ended().size(), 1u);
  EXPECT_TRUE(ledger.Ended()[0].givenBack);
  for (bool appeared : {true, false}) {
    const std::vector<Write> again = ledger.Seen("speakers", V(13107), appeared);
    ASSERT_EQ(again.size(), 1u) << (appeared ? "back lowered on its return" : "lowered again");
    EXPECT_EQ(again[0].volume.values[0], 65536u);
  }
  EXPECT_TRUE(ledger.Seen("speakers", V(65536), false).empty());
  EXPECT_TRUE(ledger.Settle([](const std::string&) { return nullptr; }).empty()) << "forgotten while away";
  const pa_cvolume full = V(65536);
  EXPECT_TRUE(ledger.Settle([&](const std::string&) { return &full; }).empty()) << "forgotten at once";

  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "connection lost" : "refused");
    Ledger l;
    l.Begin("speakers", V(65536), V(13107));
    l.Finish(V(65536), 8);
    if (lost) l.ConnectionLost();
    else EXPECT_FALSE(l.Answered(8, false).has_value());
    EXPECT_FALSE(l.Unanswered());
    ASSERT_EQ(l.Ended().size(), 1u);
    // Seen still lowered: given back.
    const std::vector<Write> writes = l.Seen("speakers", V(13107), true);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].volume.values[0], 65536u);
  }

  // A new reduction of the sink supersedes one still unanswered: its
  // answer no longer ends anything.
  Ledger again;
  again.Begin("speakers", V(65536), V(13107));
  again.Finish(V(65536), 9);
  again.Begin("speakers", V(65536), V(13107));
  EXPECT_FALSE(again.Answered(9, true).has_value());
}

// What the ledger writes when a sink is told of: a reduction in force
// stays lowered through the sink's return and the session manager putting
// back what it remembers; an ended one is given back on the sink's return,
// also after the session manager lowers it again; a volume the user set is
// left alone.
TEST(ReductionRules, WhatIsWrittenWhenASinkIsSeen) {
  struct Seen {
    uint32_t volume;
    bool appeared;
  };
  struct Case {
    const char* what;
    bool ended;                // the reduction (65536 lowered to 13107) ended while the sink was away
    std::vector<Seen> before;  // told first
    Seen last;
    std::vector<uint32_t> writes;  // what the last one writes to the sink
    size_t endedAfter;             // ended entries still remembered
  };
  const std::vector<Case> cases = {
      {"in force, back lowered", false, {}, {13107, true}, {}, 0},
      {"in force, back at another volume", false, {}, {65536, true}, {13107}, 0},
      {"in force, its old volume put back soon after its return", false, {{13107, true}}, {65536, false}, {13107}, 0},
      {"in force, set by the user while it stays", false, {}, {30000, false}, {}, 0},
      {"in force, the user puts back the old volume", false, {}, {65536, false}, {}, 0},
      {"ended, back lowered", true, {}, {13107, true}, {65536}, 1},
      {"ended, back at its old volume", true, {}, {65536, true}, {}, 1},
      {"ended, lowered again by the session manager", true, {{65536, true}}, {13107, false}, {65536}, 1},
      {"ended, back and then set by the user", true, {{65536, true}}, {30000, false}, {}, 1},
      {"ended, seen set by the user without a return", true, {}, {30000, false}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ledger ledger;
    ledger.Begin("speakers", V(65536), V(13107));
    if (c.ended) ledger.Orphan(V(65536));
    for (const Seen& s : c.before) ledger.Seen("speakers", V(s.volume), s.appeared);
    std::vector<uint32_t> written;
    for (const Write& w : ledger.Seen("speakers", V(c.last.volume), c.last.appeared)) {
      EXPECT_EQ(w.sink, "speakers");
      written.push_back(w.volume.values[0]);
    }
    EXPECT_EQ(written, c.writes);
    EXPECT_EQ(ledger.Ended().size(), c.endedAfter);
    EXPECT_EQ(ledger.InForce() != nullptr, !c.ended);
    EXPECT_TRUE(ledger.Seen("other", V(13107), true).empty()) << "another sink was written";
  }
}

// A reduction about to begin is on disk before its write goes out: the new
// version of the file, then the folder that names it (and, made just now,
// the folder's own parent), so that a crash of the machine keeps it.
TEST(ReductionRules, ABeginningOutlivesACrashOfTheMachine) {
  QTemporaryDir home;
  const QByteArray old = qgetenv("XDG_STATE_HOME");
  qputenv("XDG_STATE_HOME", home.path().toLocal8Bit());
  const std::string state = home.path().toStdString();
  g_synced.clear();
  file::Begin("unix:/s", Entry{"speakers", V(65536), V(13107), true, 0});
  const std::vector<std::string> synced = g_synced;
  qputenv("XDG_STATE_HOME", old);
  const auto at = [&](const std::string& path) {
    return std::find(synced.begin(), synced.end(), path) - synced.begin();
  };
  const auto file = std::find_if(synced.begin(), synced.end(),
                                 [&](const std::string& p) { return p.starts_with(state + "/zvukolov/"); });
  ASSERT_NE(file, synced.end()) << "the new version was never synced";
  const auto folder = at(state + "/zvukolov");
  EXPECT_LT(folder, static_cast<long>(synced.size())) << "the folder that names it was never synced";
  EXPECT_GT(folder, file - synced.begin()) << "the folder was synced before the file was renamed into it";
  EXPECT_LT(at(state), static_cast<long>(synced.size())) << "the folder made now is not on disk in its parent";
  // Ending one needs no more than a kill would: nothing synced.
  qputenv("XDG_STATE_HOME", home.path().toLocal8Bit());
  g_synced.clear();
  file::End("unix:/s", Entry{"speakers", V(65536), V(13107), true, 0}, nullptr);
  qputenv("XDG_STATE_HOME", old);
  EXPECT_TRUE(g_synced.empty());
}

}  // namespace
