// SPDX-License-Identifier: GPL-3.0-or-later
#include "ReductionDriver.h"
// The reductions of the master volume: the ledger of each open mixer and
// the state file shared by every instance, kept in step with what the
// volume cache sees, and the give-backs at the end of a reduction, at the
// sink's return, at start-up and at every way out.
#include <pulse/volume.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "MixerHandles.h"
#include "VolumeCache.h"
#include "common/Log.h"
#include "common/ThreadRules.h"
#include "mmsystem/mmsystem.h"
#include "reduction/Ledger.h"
#include "reduction/Rules.h"
#include "reduction/StateWorker.h"
#include "server/PulseCore.h"

namespace zv::mixer {

namespace {

using zv::pulse::Core;
using zv::pulse::Lock;
using zv::reduction::Entry;
using zv::reduction::NearlyEqual;
using zv::reduction::rules::Ending;
using zv::reduction::worker::Job;
using zv::reduction::worker::Result;

// A reduction left by a process that is gone waits this long for the
// input's first verdict before it is given back all the same (no input).
constexpr int kHoldAtStartMs = 3000;

void ArmSettle(Mixer* m);

void PostFile(Job::Kind kind, const std::string& server, const Entry& e) {
  Job job;
  job.kind = kind;
  job.server = server;
  job.entry = e;
  zv::reduction::worker::Post(std::move(job));
}

// Carries out how the state file says a reduction ends: the volume given
// back (exact, or the value asked for on a sink someone set meanwhile), or
// nothing when another instance keeps the sink lowered, or kept for the
// sink's return. 0: nothing sent; otherwise the write's sequence number.
// The entry is marked given back when the server has the write.
uint64_t CarryOut(Mixer* m, const Ending& plan, const pa_cvolume* asked) {
  ZV_ASSERT_LOCKED();
  const Entry* r = m->ledger.InForce();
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
  if (write) {
    m->ledger.Finish(plan.volume, write);
  } else {
    qCInfo(lcReduction, "the give-back of %s could not be sent: made when the sink is seen again", sink.c_str());
    m->ledger.Orphan(plan.volume);
  }
  return write;
}

// The sink of the reduction in force as the cache has it; null when away.
const pa_cvolume* VolumeOfReduced(Mixer* m) {
  ZV_ASSERT_LOCKED();
  const Entry* r = m->ledger.InForce();
  if (!r) return nullptr;
  const Sink* s = SinkNamed(m, r->sink);
  return s ? &s->volume : nullptr;
}

// Asks the state file how the reduction in force ends, and carries that
// out when it answers (on the file's thread, which takes the loop lock).
// The sink stays lowered until then. fExact false: a sink set meanwhile
// gets dwValue, its balance kept. atExit: a volume set meanwhile is left.
void PostEnd(Mixer* m, bool fExact, DWORD dwValue, bool atExit) {
  ZV_ASSERT_LOCKED();
  const Entry* r = m->ledger.InForce();
  if (!r || m->ledger.Ending()) return;
  Job job;
  job.kind = Job::kEnd;
  job.server = m->server;
  job.entry = *r;
  if (const pa_cvolume* now = VolumeOfReduced(m)) {
    job.present = true;
    job.now = *now;
  }
  const pa_cvolume seen = job.now;
  m->ledger.BeginEnding();
  job.done = [tag = m->Tag(), id = r->id, fExact, dwValue, atExit, seen](const Result& result) {
    Lock held;
    Mixer* mixer = Watching(tag);
    if (!mixer) return;
    const Entry* ending = mixer->ledger.InForce();
    if (ending && ending->id == id && mixer->ledger.Ending()) {
      if (result.alone)
        qCInfo(lcReduction, "the state file's lock is held elsewhere: the end of the reduction of %s is decided on "
               "what this instance knows", ending->sink.c_str());
      if (atExit && result.ending.kind == Ending::kTheirs) {
        const pa_cvolume* now = VolumeOfReduced(mixer);
        qCInfo(lcReduction, "at exit: %s, lowered to %s, was set to %s meanwhile and is left as it is",
               ending->sink.c_str(), Text(ending->written).c_str(), Text(now ? *now : seen).c_str());
        mixer->ledger.Finish(result.ending.volume, 0);
      } else {
        pa_cvolume asked = result.ending.volume;
        if (!fExact) {
          const pa_cvolume* now = VolumeOfReduced(mixer);
          asked = now ? *now : seen;
          pa_cvolume_scale(&asked, ValueToVolume(dwValue));
        }
        CarryOut(mixer, result.ending, &asked);
      }
    }
    Core::Get().Signal();
  };
  zv::reduction::worker::Post(std::move(job));
}

// The lowering the window wrote while its reduction's line was on its way.
void SendKeptLowering(Mixer* m) {
  ZV_ASSERT_LOCKED();
  m->recording = 0;
  if (!m->lowerKept) return;
  m->lowerKept = false;
  const Entry* r = m->ledger.InForce();
  if (r && !m->ledger.Ending()) SendVolume(m, r->sink, m->lowerVolume);
}

// Reductions a process that is gone left: each whose sink holds what it
// wrote gets its volume back (a chain of them, one after the other), and is
// marked given back when the server has taken it; one whose sink is away
// waits for its return; one whose sink has its volume from before is
// remembered a while; one whose sink the user has changed leaves the file.
void GiveBackHeld(Mixer* m) {
  ZV_ASSERT_LOCKED();
  if (m->holdOver) Core::Get().Loop()->Api()->time_free(m->holdOver);
  m->holdOver = nullptr;
  std::vector<Entry> entries = m->ledger.TakeHeld();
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
    if (sink == m->sinks.end()) {
      qCInfo(lcReduction, "%s, lowered to %s by a process that is gone, is away: %s given back on its return",
             e.sink.c_str(), Text(e.written).c_str(), Text(e.before).c_str());
      m->ledger.Adopt(std::move(e));
    } else if (NearlyEqual(sink->second.volume, e.before)) {
      // Given back, but the session manager may still put back what it
      // remembers.
      qCInfo(lcReduction, "%s, lowered to %s by a process that is gone, has %s back: kept a while in case it is "
             "lowered again", e.sink.c_str(), Text(e.written).c_str(), Text(e.before).c_str());
      m->ledger.Remember(std::move(e));
    } else {
      qCInfo(lcReduction, "%s, lowered to %s by a process that is gone, was set to %s since: left as it is",
             e.sink.c_str(), Text(e.written).c_str(), Text(sink->second.volume).c_str());
      PostFile(Job::kForget, m->server, e);
    }
  }
  if (!m->ledger.Ended().empty()) ArmSettle(m);
}

void OnHoldOver(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* tag) {
  ZV_ASSERT_LOCKED();
  api->time_free(e);
  Mixer* m = Watching(tag);
  if (!m) return;
  m->holdOver = nullptr;
  if (!m->ledger.Holding()) return;
  qCInfo(lcReduction, "no word from the input in %d ms: what an earlier run left lowered goes back", kHoldAtStartMs);
  GiveBackHeld(m);
}

// What the state file found left at start-up. A sink still lowered stays
// so until the input is heard: a loud one takes the reduction over, and
// the speakers never play at full volume in between.
void Recover(Mixer* m, std::vector<Entry> entries) {
  ZV_ASSERT_LOCKED();
  if (entries.empty()) {
    qCInfo(lcReduction, "state file: nothing left lowered on %s", m->server.c_str());
    return;
  }
  qCInfo(lcReduction, "state file: lowered sinks left on %s: %zu", m->server.c_str(), entries.size());
  for (Entry& e : entries) {
    if (!m->sinks.count(e.sink)) {
      qCInfo(lcReduction, "%s, lowered to %s by a process that is gone, is away: %s given back on its return",
             e.sink.c_str(), Text(e.written).c_str(), Text(e.before).c_str());
      m->ledger.Adopt(std::move(e));
      continue;
    }
    qCInfo(lcReduction, "%s, lowered to %s by a process that is gone (before %s): kept until the input is heard",
           e.sink.c_str(), Text(e.written).c_str(), Text(e.before).c_str());
    m->ledger.Hold(std::move(e));
  }
  if (m->ledger.Holding() && !m->holdOver)
    m->holdOver = Core::Get().Timer(kHoldAtStartMs, &OnHoldOver, m->Tag());
  if (!m->ledger.Ended().empty()) ArmSettle(m);
}

void OnSettle(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* tag) {
  ZV_ASSERT_LOCKED();
  api->time_free(e);
  Mixer* m = Watching(tag);
  if (!m) return;
  m->settle = nullptr;
  std::vector<Entry> gone = m->ledger.Settle([m](const std::string& sink) -> const pa_cvolume* {
    auto it = m->sinks.find(sink);
    return it == m->sinks.end() ? nullptr : &it->second.volume;
  });
  for (const auto& entry : gone) {
    auto it = m->sinks.find(entry.sink);
    qCInfo(lcReduction, "%s settled at %s (lowered to %s, before %s): its state entry goes", entry.sink.c_str(),
           it == m->sinks.end() ? "?" : Text(it->second.volume).c_str(), Text(entry.written).c_str(),
           Text(entry.before).c_str());
    PostFile(Job::kForget, m->server, entry);
  }
  // Still waiting for one: look again later.
  if (!m->ledger.Ended().empty()) ArmSettle(m);
}

void ArmSettle(Mixer* m) {
  ZV_ASSERT_LOCKED();
  if (m->settle) return;
  m->settle = Core::Get().Timer(zv::reduction::kSettleMs + 100, &OnSettle, m->Tag());
}

void SinkSeen(Mixer* m, const std::string& name, bool appeared) {
  ZV_ASSERT_LOCKED();
  auto it = m->sinks.find(name);
  if (it == m->sinks.end()) return;
  for (const auto& w : m->ledger.Seen(name, it->second.volume, appeared)) {
    qCInfo(lcReduction, "%s holds %s%s: %s written", w.sink.c_str(), Text(it->second.volume).c_str(),
           appeared ? " on its return" : "", Text(w.volume).c_str());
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
  // A give-back the server has is done with, but for the session manager's
  // memory; one it refused waits for its sink to be seen again.
  const bool givingBack = m->ledger.Unanswered();
  if (auto done = m->ledger.Answered(write.sequence, success)) {
    qCInfo(lcReduction, "the server has %s back at %s: remembered for %d s in case the lowered volume is put back",
           done->sink.c_str(), Text(done->before).c_str(), zv::reduction::kRememberMs / 1000);
    PostFile(Job::kGivenBack, m->server, *done);
    ArmSettle(m);
  } else if (!success && givingBack) {
    qCInfo(lcReduction, "the server refused %s on %s; a give-back waits for its sink to be seen again",
           Text(write.volume).c_str(), write.sink.c_str());
  }
}

}  // namespace

bool KeepUntilRecorded(Mixer* m, const std::string& sink, const pa_cvolume& volume) {
  ZV_ASSERT_LOCKED();
  const Entry* r = m->ledger.InForce();
  if (!m->recording || !r || r->id != m->recording || r->sink != sink) return false;
  qCDebug(lcReduction, "the lowering of %s to %s waits for its line in the state file", sink.c_str(),
          Text(volume).c_str());
  m->lowerKept = true;
  m->lowerVolume = volume;
  return true;
}

void MendLeftovers(Mixer* m) {
  ZV_ASSERT_LOCKED();
  Job job;
  job.kind = Job::kOrphans;
  job.server = m->server;
  job.done = [tag = m->Tag()](const Result& result) {
    Lock held;
    if (Mixer* mixer = Watching(tag)) Recover(mixer, result.orphans);
  };
  zv::reduction::worker::Post(std::move(job));
}

void StopReductions(Mixer* m) {
  ZV_ASSERT_LOCKED();
  // What an earlier run left lowered goes back with our close.
  if (m->ledger.Holding() && m->connected) {
    GiveBackHeld(m);
    Core::Get().WaitFor([m] { return !m->ledger.Unanswered() || !m->connected; }, 500);
  }
  if (m->holdOver) Core::Get().Loop()->Api()->time_free(m->holdOver);
  m->holdOver = nullptr;
  if (m->settle) Core::Get().Loop()->Api()->time_free(m->settle);
  m->settle = nullptr;
}

// Every way out that runs code: gives back what is in force, waiting for
// the state file and the server's answer within the bound. A give-back the
// server has not answered by then stays in the state file, and the next
// start makes it.
void RestoreEverything(int timeoutMs) {
  ForEachOpen([timeoutMs](Mixer* m) {
    ZV_ASSERT_LOCKED();
    if (!m->connected) {
      if (m->ledger.InForce())
        qCInfo(lcReduction, "at exit: no connection: the state file keeps %s lowered for the next start",
               m->ledger.InForce()->sink.c_str());
      return;
    }
    if (m->ledger.Holding()) GiveBackHeld(m);
    PostEnd(m, true, 0, true);
    const bool answered = Core::Get().WaitFor(
        [m] { return (!m->ledger.Ending() && !m->ledger.Unanswered()) || !m->connected; }, timeoutMs);
    if (!answered || m->ledger.Ending() || m->ledger.Unanswered()) {
      for (const auto& e : m->ledger.Unconfirmed())
        qCInfo(lcReduction, "at exit: the server did not confirm %s back at %s: the state file keeps it",
               e.sink.c_str(), Text(e.before).c_str());
      std::fprintf(stderr, "zvukolov: the speakers' volume could not be restored: the sound server does not answer\n");
    }
  });
}

void Drive(Mixer* m) { m->hooks = CacheHooks{&SinkSeen, &ConnectionLost, &WriteAnswered}; }

}  // namespace zv::mixer

using zv::mixer::Find;
using zv::mixer::Mixer;
using zv::mixer::Text;
using zv::pulse::Core;
using zv::pulse::Lock;
using zv::reduction::NearlyEqual;

// The window drives its mixer's reductions from its own thread; the state
// file is read and written on the file's own thread, so that nothing here
// waits for it.

MMRESULT zv::mixer::BeginReduction(HMIXER hmx, DWORD dwReducedValue) {
  ZV_ASSERT_APP_THREAD();
  ZV_ASSERT_NOT_LOCKED();
  Mixer* m = Find(hmx);
  if (!m) return MMSYSERR_INVALHANDLE;
  Lock lock;
  const zv::mixer::Sink* s = DefaultSink(m);
  if (!s) {
    qCInfo(lcReduction, "no reduction begun: no default sink known");
    return MMSYSERR_NODRIVER;
  }
  zv::reduction::Entry e;
  e.sink = Core::Get().DefaultSink();
  e.inForce = true;
  // What a write of the reduced value makes of these channels; an equal
  // value is not written at all.
  e.written = s->volume;
  if (zv::mixer::ValueOf(s->volume) != dwReducedValue)
    pa_cvolume_scale(&e.written, zv::mixer::ValueToVolume(dwReducedValue));
  // Still lowered by one of ours (ended, giving back, or left by a run that
  // is gone): what it had before is what goes back.
  e.before = m->ledger.BeforeFor(e.sink, s->volume);
  qCInfo(lcReduction, "reduction of %s begun: %s to %s, %s to be given back%s", e.sink.c_str(),
         Text(s->volume).c_str(), Text(e.written).c_str(), Text(e.before).c_str(),
         NearlyEqual(e.before, s->volume) ? "" : " (from before an earlier reduction)");
  const uint64_t id = m->ledger.Begin(e.sink, e.before, e.written);
  // The state file's line is written on the file's own thread; the
  // lowering that follows goes out once it is on disk. Another instance may
  // have lowered the sink first: its before is what goes back.
  m->recording = id;
  m->lowerKept = false;
  zv::reduction::worker::Job job;
  job.kind = zv::reduction::worker::Job::kBegin;
  job.server = m->server;
  job.entry = e;
  job.late = [tag = m->Tag(), id] {
    Lock held;
    Mixer* mixer = zv::mixer::Watching(tag);
    if (!mixer || mixer->recording != id) return;
    qCInfo(lcReduction, "the state file's lock is held elsewhere: the lowering goes out before its line is written");
    zv::mixer::SendKeptLowering(mixer);
  };
  job.done = [tag = m->Tag(), id, asked = e.before](const zv::reduction::worker::Result& result) {
    Lock held;
    Mixer* mixer = zv::mixer::Watching(tag);
    if (!mixer) return;
    if (mixer->recording == id) zv::mixer::SendKeptLowering(mixer);
    Core::Get().Signal();  // a flush may wait for the line
    const zv::reduction::Entry* r = mixer->ledger.InForce();
    if (!r || r->id != id || NearlyEqual(result.before, asked)) return;
    qCInfo(lcReduction, "reduction of %s: %s to be given back, from before another instance's reduction",
           r->sink.c_str(), Text(result.before).c_str());
    mixer->ledger.Decided(id, result.before);
  };
  zv::reduction::worker::Post(std::move(job));
  return MMSYSERR_NOERROR;
}

// Asked when the window restores: it says nothing.
MMRESULT zv::mixer::GetReduction(HMIXER hmx, ZVREDUCTION* state) {
  ZV_ASSERT_APP_THREAD();
  Mixer* m = Find(hmx);
  if (!m) return MMSYSERR_INVALHANDLE;
  if (!state) return MMSYSERR_INVALPARAM;
  Lock lock;
  *state = ZVREDUCTION{};
  const zv::reduction::Entry* r = m->ledger.Active();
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

MMRESULT zv::mixer::EndReduction(HMIXER hmx, bool fExact, DWORD dwValue) {
  ZV_ASSERT_APP_THREAD();
  ZV_ASSERT_NOT_LOCKED();
  Mixer* m = Find(hmx);
  if (!m) return MMSYSERR_INVALHANDLE;
  Lock lock;
  // The state file decides with every instance's lines in view; what it
  // says is carried out when it answers.
  zv::mixer::PostEnd(m, fExact, dwValue, false);
  return MMSYSERR_NOERROR;
}

MMRESULT zv::mixer::InputQuiet(HMIXER hmx) {
  ZV_ASSERT_APP_THREAD();
  Mixer* m = Find(hmx);
  if (!m) return MMSYSERR_INVALHANDLE;
  Lock lock;
  if (m->ledger.Holding()) {
    qCInfo(lcReduction, "the input is quiet: what an earlier run left lowered goes back");
    zv::mixer::GiveBackHeld(m);
  }
  return MMSYSERR_NOERROR;
}
