// SPDX-License-Identifier: GPL-3.0-or-later
#include "ReductionDriver.h"
// The reductions of the master volume: the ledger of each open mixer and
// the state file shared by every instance, kept in step with what the
// volume cache sees, and the give-backs at the end of a reduction, at the
// sink's return, at start-up and at every way out.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Log.h"
#include "MixerHandles.h"
#include "PulseCore.h"
#include "Reduction.h"
#include "ThreadRules.h"
#include "VolumeCache.h"
#include "mmsystem.h"

namespace zv::mixer {

namespace {

using zv::pulse::Core;
using zv::pulse::Lock;
using zv::reduction::NearlyEqual;

void ArmSettle(Mixer* m);

// Carries out how the state file says a reduction ends: the volume given
// back (exact, or the value asked for on a sink someone set meanwhile), or
// nothing when another instance keeps the sink lowered, or kept for the
// sink's return. 0: nothing sent; otherwise the write's sequence number.
// The entry leaves the file when the server has the write.
uint64_t CarryOut(Mixer* m, const zv::reduction::file::Ending& plan, const pa_cvolume* asked) {
  ZV_ASSERT_LOCKED();
  using zv::reduction::file::Ending;
  const zv::reduction::Entry* r = m->ledger.InForce();
  if (!r) return 0;
  const std::string sink = r->sink;
  const pa_cvolume lowered = r->written;
  auto it = m->connected && m->listed ? m->sinks.find(sink) : m->sinks.end();
  if (plan.kind == Ending::kHandedOver) {
    qCInfo(lcReduction, "reduction of %s to %s ended: another instance keeps it lowered and gives back %s",
           sink.c_str(), Text(lowered).c_str(), Text(plan.volume).c_str());
    m->ledger.Finish(plan.volume, 0);
    return 0;
  }
  if (plan.kind == Ending::kAway || it == m->sinks.end()) {
    qCInfo(lcReduction, "reduction of %s to %s ended while it is away: %s given back on its return", sink.c_str(),
           Text(lowered).c_str(), Text(plan.volume).c_str());
    m->ledger.Orphan(plan.volume);
    return 0;
  }
  pa_cvolume volume = plan.volume;
  if (plan.kind == Ending::kTheirs && asked) volume = *asked;
  qCInfo(lcReduction, "reduction of %s ended: before %s, lowered to %s, now %s: %s written (%s)", sink.c_str(),
         Text(plan.volume).c_str(), Text(lowered).c_str(), Text(it->second.volume).c_str(), Text(volume).c_str(),
         plan.kind == Ending::kTheirs ? "set by someone meanwhile" : "its volume from before");
  const uint64_t write = SendVolume(m, sink, volume);
  if (write) m->ledger.Finish(plan.volume, write);
  else qCInfo(lcReduction, "the give-back of %s could not be sent: the reduction stays in force", sink.c_str());
  return write;
}

// The sink of the reduction in force as the cache has it; null when away.
const pa_cvolume* VolumeOfReduced(Mixer* m) {
  ZV_ASSERT_LOCKED();
  const zv::reduction::Entry* r = m->ledger.InForce();
  if (!r) return nullptr;
  const Sink* s = SinkNamed(m, r->sink);
  return s ? &s->volume : nullptr;
}

// Every way out that runs code: gives back what is in force, waiting for
// the server's answer within the bound. A give-back the server has not
// answered by then stays in the state file, and the next start makes it.
void RestoreEverything(int timeoutMs) {
  ForEachOpen([timeoutMs](Mixer* m) {
    ZV_ASSERT_LOCKED();
    const zv::reduction::Entry* r = m->ledger.InForce();
    if (r) {
      const zv::reduction::Entry mine = *r;
      const pa_cvolume* now = VolumeOfReduced(m);
      const pa_cvolume current = now ? *now : pa_cvolume{};
      // The file is read and written with the loop held: this is the way
      // out, and nothing else of ours runs meanwhile.
      const auto plan = zv::reduction::file::End(m->server, mine, now ? &current : nullptr);
      // Someone else's volume is left as it is.
      if (plan.kind == zv::reduction::file::Ending::kTheirs) {
        qCInfo(lcReduction, "at exit: %s, lowered to %s, was set to %s meanwhile and is left as it is",
               mine.sink.c_str(), Text(mine.written).c_str(), Text(current).c_str());
        m->ledger.Finish(plan.volume, 0);
      } else {
        CarryOut(m, plan, nullptr);
      }
    }
    const bool answered = Core::Get().WaitFor([m] { return !m->ledger.Unanswered() || !m->connected; }, timeoutMs);
    if (!answered || m->ledger.Unanswered()) {
      for (const auto& e : m->ledger.Unconfirmed())
        qCInfo(lcReduction, "at exit: the server did not confirm %s back at %s: the state file keeps it",
               e.sink.c_str(), Text(e.before).c_str());
      std::fprintf(stderr, "zvukolov: the speakers' volume could not be restored: the sound server does not answer\n");
    }
  });
}

void OnSettle(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* tag) {
  ZV_ASSERT_LOCKED();
  api->time_free(e);
  Mixer* m = Watching(tag);
  if (!m) return;
  m->settle = nullptr;
  std::vector<zv::reduction::Entry> gone = m->ledger.Settle([m](const std::string& sink) -> const pa_cvolume* {
    auto it = m->sinks.find(sink);
    return it == m->sinks.end() ? nullptr : &it->second.volume;
  });
  for (const auto& entry : gone) {
    auto it = m->sinks.find(entry.sink);
    qCInfo(lcReduction, "%s settled at %s after its return (lowered to %s, before %s): its state entry goes",
           entry.sink.c_str(), it == m->sinks.end() ? "?" : Text(it->second.volume).c_str(),
           Text(entry.written).c_str(), Text(entry.before).c_str());
    zv::reduction::file::Remove(m->server, entry);
  }
  // Still waiting for one: look again later.
  if (!m->ledger.Ended().empty()) ArmSettle(m);
}

// Entries left by a process that is gone: each whose sink holds what it
// wrote gets its volume back (a chain of them, one after the other), and
// leaves the file when the server has taken it; one whose sink is away
// waits for its return. Those whose sink the user has changed are
// returned, to leave the file now. The file is written without the lock.
std::vector<zv::reduction::Entry> Recover(Mixer* m, std::vector<zv::reduction::Entry> entries) {
  ZV_ASSERT_LOCKED();
  std::vector<zv::reduction::Entry> theirs;
  for (bool progress = true; progress;) {
    progress = false;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      auto sink = m->sinks.find(it->sink);
      if (sink == m->sinks.end() || !NearlyEqual(sink->second.volume, it->written)) continue;
      qCInfo(lcReduction, "%s still lowered to %s by a process that is gone: %s given back", it->sink.c_str(),
             Text(it->written).c_str(), Text(it->before).c_str());
      if (const uint64_t write = SendVolume(m, it->sink, it->before)) m->ledger.Restoring(*it, write);
      else m->ledger.Adopt(*it);
      entries.erase(it);
      progress = true;
      break;
    }
  }
  for (auto& e : entries) {
    auto sink = m->sinks.find(e.sink);
    if (sink != m->sinks.end()) {
      qCInfo(lcReduction, "%s, lowered to %s by a process that is gone, was set to %s since: left as it is",
             e.sink.c_str(), Text(e.written).c_str(), Text(sink->second.volume).c_str());
      theirs.push_back(e);
    } else {
      qCInfo(lcReduction, "%s, lowered to %s by a process that is gone, is away: %s given back on its return",
             e.sink.c_str(), Text(e.written).c_str(), Text(e.before).c_str());
      m->ledger.Adopt(std::move(e));
    }
  }
  return theirs;
}

void ArmSettle(Mixer* m) {
  ZV_ASSERT_LOCKED();
  if (m->settle) return;
  m->settle = Core::Get().Timer(zv::reduction::kSettleMs + 100, &OnSettle, m->Tag());
}

}  // namespace

void SinkSeen(Mixer* m, const std::string& name, bool appeared) {
  ZV_ASSERT_LOCKED();
  auto it = m->sinks.find(name);
  if (it == m->sinks.end()) return;
  for (const auto& w : m->ledger.Seen(name, it->second.volume, appeared)) {
    qCInfo(lcReduction, "%s holds %s on its return: %s written", w.sink.c_str(), Text(it->second.volume).c_str(),
           Text(w.volume).c_str());
    SendVolume(m, w.sink, w.volume);
  }
  if (appeared && (m->ledger.InForce() || !m->ledger.Ended().empty())) ArmSettle(m);
}

void ConnectionLost(Mixer* m) {
  ZV_ASSERT_LOCKED();
  for (const auto& e : m->ledger.Unconfirmed())
    qCInfo(lcReduction, "connection lost before the server confirmed %s back at %s: made again if still at %s",
           e.sink.c_str(), Text(e.before).c_str(), Text(e.written).c_str());
  m->ledger.ConnectionLost();
}

void WriteAnswered(Mixer* m, const SentWrite& write, bool success) {
  ZV_ASSERT_LOCKED();
  // A give-back the server has is done with; one it refused waits for its
  // sink to be seen again.
  const bool givingBack = m->ledger.Unanswered();
  if (auto done = m->ledger.Answered(write.sequence, success)) {
    qCInfo(lcReduction, "the server has %s back at %s: its state entry goes", done->sink.c_str(),
           Text(done->before).c_str());
    zv::reduction::file::Remove(m->server, *done);
  } else if (!success && givingBack) {
    qCInfo(lcReduction, "the server refused %s on %s; a give-back waits for its sink to be seen again",
           Text(write.volume).c_str(), write.sink.c_str());
  }
}

void MendLeftovers(Mixer* m) {
  ZV_ASSERT_NOT_LOCKED();
  std::string server;
  {
    Lock lock;
    server = m->server;
  }
  std::vector<zv::reduction::Entry> left = zv::reduction::file::Orphaned(server);
  if (left.empty()) qCInfo(lcReduction, "state file: nothing left lowered on %s", server.c_str());
  else qCInfo(lcReduction, "state file: lowered sinks left on %s: %zu", server.c_str(), left.size());
  std::vector<zv::reduction::Entry> theirs;
  if (!left.empty()) {
    Lock lock;
    theirs = Recover(m, std::move(left));
    // Each entry leaves the file when the server has taken its give-back.
    Core::Get().WaitFor([m] { return !m->ledger.Unanswered() || !m->connected; }, 1000);
    if (!m->ledger.Ended().empty()) ArmSettle(m);
  }
  for (const auto& e : theirs) zv::reduction::file::Remove(server, e);
}

void StopReductions(Mixer* m) {
  ZV_ASSERT_LOCKED();
  if (m->settle) Core::Get().Loop()->Api()->time_free(m->settle);
  m->settle = nullptr;
}

}  // namespace zv::mixer

using zv::mixer::Find;
using zv::mixer::Mixer;
using zv::mixer::Text;
using zv::pulse::Core;
using zv::pulse::Lock;
using zv::reduction::NearlyEqual;

// The window drives its mixer's reductions from its own thread; the state
// file is read and written without the mainloop lock.

MMRESULT zvMixerBeginReduction(HMIXER hmx, DWORD dwReducedValue) {
  ZV_ASSERT_APP_THREAD();
  ZV_ASSERT_NOT_LOCKED();
  Mixer* m = Find(hmx);
  if (!m) return MMSYSERR_INVALHANDLE;
  zv::reduction::Entry e;
  std::string server;
  {
    Lock lock;
    const zv::mixer::Sink* s = DefaultSink(m);
    if (!s) {
      qCInfo(lcReduction, "no reduction begun: no default sink known");
      return MMSYSERR_NODRIVER;
    }
    e.sink = Core::Get().DefaultSink();
    e.inForce = true;
    e.before = s->volume;
    // What a write of the reduced value makes of these channels; an equal
    // value is not written at all.
    e.written = s->volume;
    if (zv::mixer::ValueOf(s->volume) != dwReducedValue)
      pa_cvolume_scale(&e.written, zv::mixer::ValueToVolume(dwReducedValue));
    server = m->server;
    // From here an answer to an older give-back of this sink no longer
    // touches the file: this reduction's line replaces it.
    m->ledger.Begin(e.sink, e.before, e.written);
  }
  // On disk before the lowered volume reaches the server: a crash from
  // here on is mended by the next start. The sink may still be lowered by
  // another instance of ours: what it had before is what goes back.
  const pa_cvolume before = zv::reduction::file::Begin(server, e);
  qCInfo(lcReduction, "reduction of %s begun: %s to %s, %s to be given back%s", e.sink.c_str(), Text(e.before).c_str(),
         Text(e.written).c_str(), Text(before).c_str(),
         NearlyEqual(before, e.before) ? "" : " (from before another instance's reduction)");
  Lock lock;
  m->ledger.Begin(e.sink, before, e.written);
  return MMSYSERR_NOERROR;
}

// Asked at every handled block: it says nothing.
MMRESULT zvMixerGetReduction(HMIXER hmx, ZVREDUCTION* state) {
  ZV_ASSERT_APP_THREAD();
  Mixer* m = Find(hmx);
  if (!m) return MMSYSERR_INVALHANDLE;
  if (!state) return MMSYSERR_INVALPARAM;
  Lock lock;
  *state = ZVREDUCTION{};
  const zv::reduction::Entry* r = m->ledger.InForce();
  state->fActive = r != nullptr;
  if (!r) return MMSYSERR_NOERROR;
  auto it = m->connected && m->listed ? m->sinks.find(r->sink) : m->sinks.end();
  state->fSinkPresent = it != m->sinks.end();
  // The same sink on a new connection is still the one the control stands
  // for: the reduction goes on there. So is it while the server names no
  // other sink we know (a new connection may not have settled its default).
  const std::string& current = Core::Get().DefaultSink();
  state->fOnControl = state->fSinkPresent && (r->sink == current || !m->sinks.count(current));
  if (state->fSinkPresent) {
    state->fUntouched = NearlyEqual(it->second.volume, r->written);
    state->dwValue = zv::mixer::ValueOf(it->second.volume);
  }
  return MMSYSERR_NOERROR;
}

MMRESULT zvMixerEndReduction(HMIXER hmx, bool fExact, DWORD dwValue) {
  ZV_ASSERT_APP_THREAD();
  ZV_ASSERT_NOT_LOCKED();
  Mixer* m = Find(hmx);
  if (!m) return MMSYSERR_INVALHANDLE;
  std::string server;
  zv::reduction::Entry mine;
  pa_cvolume current{};
  bool present = false;
  {
    Lock lock;
    const zv::reduction::Entry* r = m->ledger.InForce();
    if (!r) return MMSYSERR_NOERROR;
    server = m->server;
    mine = *r;
    if (const pa_cvolume* now = zv::mixer::VolumeOfReduced(m)) {
      current = *now;
      present = true;
    }
  }
  // The file decides with every instance's lines in view; the loop is not
  // held meanwhile.
  const auto plan = zv::reduction::file::End(server, mine, present ? &current : nullptr);
  Lock lock;
  if (!m->ledger.InForce()) return MMSYSERR_NOERROR;
  pa_cvolume asked = plan.volume;
  if (!fExact) {
    const pa_cvolume* now = zv::mixer::VolumeOfReduced(m);
    asked = now ? *now : current;
    pa_cvolume_scale(&asked, zv::mixer::ValueToVolume(dwValue));
  }
  const bool sending = plan.kind == zv::reduction::file::Ending::kGiveBack ||
                       plan.kind == zv::reduction::file::Ending::kTheirs;
  const bool away = !zv::mixer::VolumeOfReduced(m);
  if (!zv::mixer::CarryOut(m, plan, &asked) && sending && !away) return MMSYSERR_ERROR;
  return MMSYSERR_NOERROR;
}

// Any thread: also one that is not the window's, on a way out that skips
// the close.
void zvMixerRestoreNow(DWORD dwTimeoutMs) { zv::mixer::RestoreEverything(static_cast<int>(dwTimeoutMs)); }
