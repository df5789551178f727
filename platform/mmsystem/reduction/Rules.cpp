// SPDX-License-Identifier: GPL-3.0-or-later
#include "Rules.h"

#include <pulse/volume.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "Ledger.h"

namespace zv::reduction::rules {

namespace {

bool OnSink(const Line& l, const std::string& server, const std::string& sink) {
  return l.server == server && l.entry.sink == sink;
}

// Of lines that lowered a sink to the same volume, one in force is the
// latest, one given back the oldest.
int Recency(const Line& l) { return l.entry.inForce ? 0 : l.entry.givenBack ? 2 : 1; }

}  // namespace

pa_cvolume Begin(std::vector<Line>& lines, Line mine) {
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

Ending End(std::vector<Line>& lines, const Entry& mine, const pa_cvolume* now) {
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

std::vector<Line> Orphans(const std::vector<Line>& lines) {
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

}  // namespace zv::reduction::rules
