// SPDX-License-Identifier: GPL-3.0-or-later
#include "Ledger.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace zv::reduction
