// SPDX-License-Identifier: GPL-3.0-or-later
#include "mmsystem.h"
// The mixer: one device standing for the server's default sink, with one
// destination line (the speakers) and one control on it (the master
// volume, 0..65535 for all channels together). Reads and writes are
// synchronous round trips from the GUI thread; change notices are worked
// out on the pulse thread from subscription events and posted to the
// window given at open.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Log.h"
#include "PulseCore.h"
#include "Reduction.h"

namespace zv::mixer {

// The server's scale has 100 % at PA_VOLUME_NORM (65536), ours at 65535.
// Rounding both ways makes every value read back exactly as written;
// truncating would lose one step on every write above the middle.
uint32_t VolumeToValue(uint32_t volume) {
  if (volume >= PA_VOLUME_NORM) return 65535;
  return static_cast<uint32_t>((uint64_t{volume} * 65535 + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM);
}

// Values above 65535 are taken as 100 %: the mixer never amplifies.
uint32_t ValueToVolume(uint32_t value) {
  uint64_t v = std::min<uint32_t>(value, 65535);
  return static_cast<uint32_t>((v * PA_VOLUME_NORM * 2 + 65535) / (2 * 65535));
}

}  // namespace zv::mixer

namespace {

using zv::pulse::Core;
using zv::pulse::Lock;
using zv::reduction::NearlyEqual;

// Channel volumes as the server counts them (65536 is 100 %).
std::string Text(const pa_cvolume& v) {
  std::string out;
  for (unsigned i = 0; i < v.channels; ++i) out += (i ? "," : "") + std::to_string(v.values[i]);
  return out;
}

constexpr DWORD kSpeakersLineID = 0xFFFF0000;
constexpr DWORD kVolumeControlID = 1;
constexpr DWORD kVolumeSteps = 6554;  // about ten ticks over 0..65535
constexpr DWORD kObjectKindMask = 0xF0000000;
constexpr DWORD kObjectKindHMixer = 0x90000000;
constexpr DWORD kQueryMask = 0x0000000F;
constexpr DWORD kLineActive = 0x00000001;
constexpr DWORD kControlUniform = 0x00000001;
constexpr DWORD kTargetWaveOut = 1;
constexpr char kDefaultSink[] = "@DEFAULT_SINK@";

// One open mixer. Everything but wnd belongs to the pulse thread and is
// touched only with the mainloop lock held. The volume of every sink is
// kept current from the server's events, so reads never ask the server.
struct Mixer {
  struct Sink {
    uint32_t index = PA_INVALID_INDEX;
    pa_cvolume volume{};
    std::string description;
    uint64_t writtenAt = 0;  // sequence number of our last write to it
  };
  HWND wnd = nullptr;
  int events = 0;
  int connection = 0;
  bool connected = false;
  bool listed = false;       // the sink list of this connection has come in
  uint32_t generation = 0;   // the connection the state belongs to
  std::map<std::string, Sink> sinks;
  // What the window was last told, so that only news is posted.
  bool announced = false;
  std::string announcedSink;
  uint32_t announcedValue = 0;
  uint32_t announcedGeneration = 0;
  // What our reductions did to the sinks, and what is still to undo.
  zv::reduction::Ledger ledger;
  std::string server;  // the address the state file knows the server by
  pa_time_event* settle = nullptr;
  int pendingWrites = 0;
  // The sequence numbers of the volume writes still unanswered, oldest
  // first: a give-back leaves the state file only once the server took it.
  std::deque<uint64_t> writes;
  // Requests are answered in the order sent: the sequence numbers of the
  // sink queries still unanswered, oldest first, tell an answer that was
  // asked before our last write (and so is older than it) from a fresh one.
  uint64_t sequence = 0;
  std::deque<uint64_t> queries;
  uintptr_t serial = 0;
  void* Tag() const { return reinterpret_cast<void*>(serial); }
};

std::mutex g_registryMutex;
std::set<Mixer*> g_mixers;

// Answers from the server name the mixer they are for by serial number: one
// that comes after the mixer was closed finds nothing. Lock held.
std::map<uintptr_t, Mixer*> g_watching;
uintptr_t g_nextSerial = 1;

Mixer* Watching(void* userdata) {
  auto it = g_watching.find(reinterpret_cast<uintptr_t>(userdata));
  return it == g_watching.end() ? nullptr : it->second;
}

// A handle is looked up as a number only: one not in the set is never
// followed.
Mixer* Find(const void* handle) {
  std::lock_guard lock(g_registryMutex);
  auto it = g_mixers.find(static_cast<Mixer*>(const_cast<void*>(handle)));
  return it == g_mixers.end() ? nullptr : *it;
}

// A snapshot of the default sink, taken with the lock held.
struct SinkState {
  bool ok = false;
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_cvolume volume{};
};

void OnSinkState(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* s = static_cast<SinkState*>(userdata);
  if (info && eol == 0) {
    s->ok = true;
    s->index = info->index;
    s->name = info->name ? info->name : "";
    s->description = info->description ? info->description : s->name;
    s->volume = info->volume;
  }
  Core::Get().Signal();
}

// Needs the lock. False when there is no server or no default sink.
bool QueryDefaultSink(SinkState& out) {
  Core& core = Core::Get();
  if (!core.Ready()) return false;
  // Await cancels an unfinished operation, so no callback outlives out.
  if (!core.Await(pa_context_get_sink_info_by_name(core.Context(), kDefaultSink, &OnSinkState, &out)))
    return false;
  return out.ok;
}

// Connects when needed and takes one look at the default sink.
MMRESULT Snapshot(SinkState& out) {
  if (!Core::Get().Connect()) return MMSYSERR_NODRIVER;
  Lock lock;
  return QueryDefaultSink(out) ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
}

// --- the watch, on the pulse thread (or with the lock held) ---

// The sink the volume control stands for now; null while unknown.
const Mixer::Sink* DefaultSink(const Mixer* m) {
  if (!m->connected || !m->listed) return nullptr;
  auto it = m->sinks.find(Core::Get().DefaultSink());
  return it == m->sinks.end() ? nullptr : &it->second;
}

uint32_t ValueOf(const pa_cvolume& v) { return zv::mixer::VolumeToValue(pa_cvolume_max(&v)); }

// Posts a notice when the control's value or the sink behind it changed,
// or the connection is a new one.
void Evaluate(Mixer* m) {
  Core::Get().Signal();
  const Mixer::Sink* sink = DefaultSink(m);
  if (!sink) {
    // A default that names no sink we know: PipeWire may have left our
    // connection untold of the new one.
    if (m->connected && m->listed) Core::Get().CheckDefaults();
    return;
  }
  const std::string& name = Core::Get().DefaultSink();
  uint32_t value = ValueOf(sink->volume);
  bool news = !m->announced || value != m->announcedValue || name != m->announcedSink ||
              m->generation != m->announcedGeneration;
  // The first look, at open, is no news to anyone.
  bool first = !m->announced;
  m->announced = true;
  m->announcedSink = name;
  m->announcedValue = value;
  m->announcedGeneration = m->generation;
  if (news && !first && m->wnd)
    PostMessage(m->wnd, MM_MIXM_CONTROL_CHANGE, reinterpret_cast<WPARAM>(m), static_cast<LPARAM>(kVolumeControlID));
}

uint64_t SendVolume(Mixer* m, const std::string& sink, const pa_cvolume& volume);
void ArmSettle(Mixer* m);
std::vector<zv::reduction::Entry> Recover(Mixer* m, std::vector<zv::reduction::Entry> entries);

// Does what the ledger asks for a sink the server told us of.
void Reconcile(Mixer* m, const std::string& name, bool appeared) {
  auto it = m->sinks.find(name);
  if (it == m->sinks.end()) return;
  for (const auto& w : m->ledger.Seen(name, it->second.volume, appeared)) {
    qCInfo(lcReduction, "%s holds %s on its return: %s written", w.sink.c_str(), Text(it->second.volume).c_str(),
           Text(w.volume).c_str());
    SendVolume(m, w.sink, w.volume);
  }
  if (appeared && (m->ledger.InForce() || !m->ledger.Ended().empty())) ArmSettle(m);
}

Mixer::Sink SinkOf(const pa_sink_info* info) {
  Mixer::Sink s;
  s.index = info->index;
  s.volume = info->volume;
  s.description = info->description ? info->description : (info->name ? info->name : "");
  return s;
}

// Takes a sink from an answer, unless we wrote to it after asking.
void Learn(Mixer* m, const pa_sink_info* info) {
  const uint64_t asked = m->queries.empty() ? 0 : m->queries.front();
  std::string name = info->name ? info->name : "";
  auto it = m->sinks.find(name);
  if (it != m->sinks.end() && it->second.index == info->index && asked < it->second.writtenAt) return;
  const bool appeared = it == m->sinks.end() || it->second.index != info->index;
  // One entry per name: a sink that comes back under a new index replaces
  // its old self.
  for (auto other = m->sinks.begin(); other != m->sinks.end();)
    other = other->second.index == info->index && other->first != name ? m->sinks.erase(other) : std::next(other);
  Mixer::Sink sink = SinkOf(info);
  if (it != m->sinks.end()) sink.writtenAt = it->second.writtenAt;
  m->sinks[name] = sink;
  Reconcile(m, name, appeared);
}

// Lock held: asks for one sink, or every sink with index PA_INVALID_INDEX.
void Ask(Mixer* m, uint32_t index);

// One answer to a sink query, one sink at a time; the mixer it is for
// once the answer is complete, null until then.
Mixer* Answer(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
  Mixer* m = Watching(userdata);
  if (!m || c != Core::Get().Context()) return nullptr;
  if (info && eol == 0) {
    Learn(m, info);
    return nullptr;
  }
  if (!m->queries.empty()) m->queries.pop_front();
  return m;
}

void OnSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
  if (Mixer* m = Answer(c, info, eol, userdata)) Evaluate(m);
}

void OnSinkList(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
  if (Mixer* m = Answer(c, info, eol, userdata)) {
    m->listed = true;
    Evaluate(m);
  }
}

void Ask(Mixer* m, uint32_t index) {
  pa_context* c = Core::Get().Context();
  pa_operation* op = index == PA_INVALID_INDEX ? pa_context_get_sink_info_list(c, &OnSinkList, m->Tag())
                                               : pa_context_get_sink_info_by_index(c, index, &OnSinkInfo, m->Tag());
  if (!op) return;
  pa_operation_unref(op);
  m->queries.push_back(++m->sequence);
}

// Lock held: learns every sink of the connection now in force.
void Bind(Mixer* m) {
  Core& core = Core::Get();
  m->sinks.clear();
  m->queries.clear();
  m->listed = false;
  m->connected = core.Ready();
  m->generation = core.Generation();
  if (!m->connected) return;
  m->server = core.ServerAddress();
  Ask(m, PA_INVALID_INDEX);
}

void OnWatchEvent(Mixer* m, pa_subscription_event_type_t type, uint32_t index) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK || !m->connected) return;
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
    for (auto it = m->sinks.begin(); it != m->sinks.end();)
      it = it->second.index == index ? m->sinks.erase(it) : std::next(it);
    Evaluate(m);
    return;
  }
  Ask(m, index);
}

void Watch(Mixer* m) {
  Core& core = Core::Get();
  m->serial = g_nextSerial++;
  g_watching[m->serial] = m;
  m->events = core.AddEventListener(
      [m](pa_subscription_event_type_t type, uint32_t index) { OnWatchEvent(m, type, index); });
  Core::ConnectionListener l;
  l.lost = [m] {
    m->connected = false;
    m->listed = false;
    m->sinks.clear();
    m->queries.clear();
    m->pendingWrites = 0;
    m->writes.clear();
    if (m->ledger.Unanswered())
      qCInfo(lcReduction, "connection lost before the server confirmed a give-back: made again if still lowered");
    m->ledger.ConnectionLost();
  };
  l.back = [m] { Bind(m); };
  // A new default sink is told by the server, not by a sink event.
  l.topology = [m] { Evaluate(m); };
  m->connection = core.AddConnectionListener(std::move(l));
  Bind(m);
}

// Needs the lock. After it no callback reaches m.
void StopWatch(Mixer* m) {
  Core& core = Core::Get();
  if (m->events) core.RemoveEventListener(m->events);
  if (m->connection) core.RemoveConnectionListener(m->connection);
  m->events = m->connection = 0;
  if (m->settle) core.Loop()->Api()->time_free(m->settle);
  m->settle = nullptr;
  m->connected = false;
  g_watching.erase(m->serial);
}

// The server answered our oldest unanswered volume write.
void OnVolumeWritten(pa_context* c, int success, void* tag) {
  Mixer* m = Watching(tag);
  if (!m || c != Core::Get().Context()) return;
  const uint64_t write = m->writes.empty() ? 0 : m->writes.front();
  if (!m->writes.empty()) m->writes.pop_front();
  // A give-back the server has is done with; one it refused waits for its
  // sink to be seen again.
  const bool givingBack = m->ledger.Unanswered();
  if (auto done = m->ledger.Answered(write, success != 0)) {
    qCInfo(lcReduction, "the server has %s back at %s: its state entry goes", done->sink.c_str(),
           Text(done->before).c_str());
    zv::reduction::file::Remove(m->server, *done);
  } else if (!success && givingBack) {
    qCInfo(lcReduction, "a volume write was refused; a give-back waits for its sink to be seen again");
  }
  if (m->pendingWrites > 0) --m->pendingWrites;
  if (!success) Ask(m, PA_INVALID_INDEX);
  Core::Get().Signal();
}

// Lock held. Sends the channel volumes to the named sink without waiting;
// the cache takes them at once, so the notice and the next read see the
// value written. A refused write is set right by asking again. Returns the
// write's sequence number, 0 when it could not be sent.
uint64_t SendVolume(Mixer* m, const std::string& sink, const pa_cvolume& volume) {
  Core& core = Core::Get();
  auto it = m->sinks.find(sink);
  if (!m->connected || it == m->sinks.end()) return 0;
  pa_operation* op =
      pa_context_set_sink_volume_by_name(core.Context(), sink.c_str(), &volume, &OnVolumeWritten, m->Tag());
  if (!op) return 0;
  pa_operation_unref(op);
  ++m->pendingWrites;
  it->second.volume = volume;
  it->second.writtenAt = ++m->sequence;
  m->writes.push_back(m->sequence);
  Evaluate(m);
  return m->sequence;
}

// The open handle as passed by the caller, with the object kind the
// caller gave: the plain mixer kind (0) or the handle kind.
MMRESULT Resolve(HMIXEROBJ obj, DWORD flags, Mixer*& out) {
  DWORD kind = flags & kObjectKindMask;
  if (kind != MIXER_OBJECTF_MIXER && kind != kObjectKindHMixer) return MMSYSERR_INVALFLAG;
  out = Find(obj);
  return out ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

// Copies text into a fixed field, cut on a character boundary.
void CopyName(char* dst, size_t size, const std::string& src) {
  size_t n = std::min(src.size(), size - 1);
  if (n < src.size())
    while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
  std::memcpy(dst, src.data(), n);
  std::memset(dst + n, 0, size - n);
}

MMRESULT CheckDetails(const MIXERCONTROLDETAILS* d) {
  if (!d || d->cbStruct < sizeof(MIXERCONTROLDETAILS)) return MMSYSERR_INVALPARAM;
  if (d->dwControlID != kVolumeControlID) return MIXERR_INVALCONTROL;
  if (d->cChannels != 1 || d->cMultipleItems != 0 || d->cbDetails < sizeof(MIXERCONTROLDETAILS_UNSIGNED) ||
      !d->paDetails)
    return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

}  // namespace

UINT mixerGetNumDevs() {
  SinkState s;
  return Snapshot(s) == MMSYSERR_NOERROR ? 1 : 0;
}

MMRESULT mixerGetID(HMIXEROBJ hmxobj, UINT* puMxId, DWORD fdwId) {
  if (!puMxId) return MMSYSERR_INVALPARAM;
  if (hmxobj) {
    Mixer* m = nullptr;
    if (MMRESULT rc = Resolve(hmxobj, fdwId, m)) return rc;
    *puMxId = 0;
    return MMSYSERR_NOERROR;
  }
  if ((fdwId & kObjectKindMask) != MIXER_OBJECTF_MIXER) return MMSYSERR_INVALHANDLE;
  if (mixerGetNumDevs() < 1) return MMSYSERR_NODRIVER;
  *puMxId = 0;
  return MMSYSERR_NOERROR;
}

MMRESULT mixerOpen(HMIXER* phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) {
  (void)dwInstance;
  if (!phmx) return MMSYSERR_INVALPARAM;
  *phmx = nullptr;
  DWORD callbackKind = fdwOpen & 0x00070000;
  if (callbackKind != CALLBACK_WINDOW && callbackKind != 0) return MMSYSERR_INVALFLAG;
  if (uMxId != 0) return MMSYSERR_BADDEVICEID;
  if (!Core::Get().Connect()) return MMSYSERR_BADDEVICEID;

  auto* m = new Mixer;
  std::string server;
  {
    Lock lock;
    Core& core = Core::Get();
    // The first look sets the value that later changes are measured
    // against; it posts nothing.
    Watch(m);
    core.WaitFor([m] { return m->announced; });
    if (!m->announced) {
      StopWatch(m);
      delete m;
      return MMSYSERR_BADDEVICEID;
    }
    server = m->server;
  }
  // A run that ended with the speakers lowered is mended before anyone
  // reads the volume.
  std::vector<zv::reduction::Entry> left = zv::reduction::file::Orphaned(server);
  std::vector<zv::reduction::Entry> theirs;
  if (!left.empty()) {
    Lock lock;
    theirs = Recover(m, std::move(left));
    // Each entry leaves the file when the server has taken its give-back.
    Core::Get().WaitFor([m] { return !m->ledger.Unanswered() || !m->connected; }, 1000);
    if (!m->ledger.Ended().empty()) ArmSettle(m);
  }
  for (const auto& e : theirs) zv::reduction::file::Remove(server, e);
  {
    Lock lock;
    // Notices from here on: the value read at open is the one after mending.
    m->announcedValue = DefaultSink(m) ? ValueOf(DefaultSink(m)->volume) : m->announcedValue;
    if (callbackKind == CALLBACK_WINDOW) m->wnd = reinterpret_cast<HWND>(dwCallback);
  }
  {
    std::lock_guard lock(g_registryMutex);
    g_mixers.insert(m);
  }
  *phmx = reinterpret_cast<HMIXER>(m);
  return MMSYSERR_NOERROR;
}

MMRESULT mixerClose(HMIXER hmx) {
  Mixer* m = nullptr;
  {
    std::lock_guard lock(g_registryMutex);
    auto it = g_mixers.find(reinterpret_cast<Mixer*>(hmx));
    if (it == g_mixers.end()) return MMSYSERR_INVALHANDLE;
    m = *it;
    g_mixers.erase(it);
  }
  {
    Lock lock;
    StopWatch(m);
    // Answers still on their way find the handle gone from the registry;
    // freeing it under the lock keeps them from meeting a half-freed one.
    delete m;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineInfoA(HMIXEROBJ hmxobj, MIXERLINEA* pmxl, DWORD fdwInfo) {
  Mixer* m = nullptr;
  if (MMRESULT rc = Resolve(hmxobj, fdwInfo, m)) return rc;
  if (!pmxl || pmxl->cbStruct < sizeof(MIXERLINEA)) return MMSYSERR_INVALPARAM;
  if ((fdwInfo & kQueryMask) != MIXER_GETLINEINFOF_COMPONENTTYPE) return MMSYSERR_NOTSUPPORTED;
  if (pmxl->dwComponentType != MIXERLINE_COMPONENTTYPE_DST_SPEAKERS) return MIXERR_INVALLINE;
  Lock lock;
  const Mixer::Sink* s = DefaultSink(m);
  if (!s) return MMSYSERR_NODRIVER;
  pmxl->dwDestination = 0;
  pmxl->dwSource = 0;
  pmxl->dwLineID = kSpeakersLineID;
  pmxl->fdwLine = kLineActive;
  pmxl->dwUser = 0;
  pmxl->cChannels = s->volume.channels;
  pmxl->cConnections = 0;
  pmxl->cControls = 1;
  CopyName(pmxl->szShortName, sizeof pmxl->szShortName, s->description);
  CopyName(pmxl->szName, sizeof pmxl->szName, s->description);
  pmxl->Target.dwType = kTargetWaveOut;
  pmxl->Target.dwDeviceID = 0;
  pmxl->Target.wMid = 0;
  pmxl->Target.wPid = 0;
  pmxl->Target.vDriverVersion = 0;
  CopyName(pmxl->Target.szPname, sizeof pmxl->Target.szPname, s->description);
  return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineControlsA(HMIXEROBJ hmxobj, MIXERLINECONTROLSA* pmxlc, DWORD fdwControls) {
  Mixer* m = nullptr;
  if (MMRESULT rc = Resolve(hmxobj, fdwControls, m)) return rc;
  if (!pmxlc || pmxlc->cbStruct < sizeof(MIXERLINECONTROLSA)) return MMSYSERR_INVALPARAM;
  if ((fdwControls & kQueryMask) != MIXER_GETLINECONTROLSF_ONEBYTYPE) return MMSYSERR_NOTSUPPORTED;
  if (pmxlc->dwLineID != kSpeakersLineID) return MIXERR_INVALLINE;
  if (pmxlc->dwControlType != MIXERCONTROL_CONTROLTYPE_VOLUME) return MIXERR_INVALCONTROL;
  if (pmxlc->cControls != 1 || pmxlc->cbmxctrl < sizeof(MIXERCONTROLA) || !pmxlc->pamxctrl)
    return MMSYSERR_INVALPARAM;
  {
    Lock lock;
    if (!DefaultSink(m)) return MMSYSERR_NODRIVER;
  }
  MIXERCONTROLA& c = *pmxlc->pamxctrl;
  std::memset(&c, 0, sizeof c);
  c.cbStruct = sizeof c;
  c.dwControlID = kVolumeControlID;
  c.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
  c.fdwControl = kControlUniform;
  c.cMultipleItems = 0;
  CopyName(c.szShortName, sizeof c.szShortName, "Volume");
  CopyName(c.szName, sizeof c.szName, "Master Volume");
  c.Bounds.dwMinimum = 0;
  c.Bounds.dwMaximum = 65535;
  c.Metrics.cSteps = kVolumeSteps;
  return MMSYSERR_NOERROR;
}

// Answered from what the server's events keep current: no round trip.
MMRESULT mixerGetControlDetailsA(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails) {
  Mixer* m = nullptr;
  if (MMRESULT rc = Resolve(hmxobj, fdwDetails, m)) return rc;
  if ((fdwDetails & kQueryMask) != MIXER_GETCONTROLDETAILSF_VALUE) return MMSYSERR_NOTSUPPORTED;
  if (MMRESULT rc = CheckDetails(pmxcd)) return rc;
  Lock lock;
  const Mixer::Sink* s = DefaultSink(m);
  if (!s) return MMSYSERR_NODRIVER;
  // One value for all channels: the loudest, as a volume knob shows it.
  static_cast<MIXERCONTROLDETAILS_UNSIGNED*>(pmxcd->paDetails)->dwValue = ValueOf(s->volume);
  return MMSYSERR_NOERROR;
}

// Sent without waiting for the server's answer.
MMRESULT mixerSetControlDetails(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails) {
  Mixer* m = nullptr;
  if (MMRESULT rc = Resolve(hmxobj, fdwDetails, m)) return rc;
  if ((fdwDetails & kQueryMask) != MIXER_SETCONTROLDETAILSF_VALUE) return MMSYSERR_NOTSUPPORTED;
  if (MMRESULT rc = CheckDetails(pmxcd)) return rc;
  uint32_t value = static_cast<const MIXERCONTROLDETAILS_UNSIGNED*>(pmxcd->paDetails)->dwValue;
  Lock lock;
  const Mixer::Sink* s = DefaultSink(m);
  if (!s) return MMSYSERR_NODRIVER;
  // Keeps the ratios and makes the loudest channel exactly the target; an
  // all-silent sink gets the target on every channel.
  // The value already there: nothing to change (a server that keeps volumes
  // as floats would otherwise move them by a step).
  if (ValueOf(s->volume) == std::min<uint32_t>(value, 65535)) return MMSYSERR_NOERROR;
  pa_cvolume volume = s->volume;
  pa_cvolume_scale(&volume, zv::mixer::ValueToVolume(value));
  return SendVolume(m, Core::Get().DefaultSink(), volume) ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
}

namespace {

// Lock held. Carries out how the state file says a reduction ends: the
// volume given back (exact, or the value asked for on a sink someone set
// meanwhile), or nothing when another instance keeps the sink lowered, or
// kept for the sink's return. 0: nothing sent; otherwise the write's
// sequence number. The entry leaves the file when the server has the write.
uint64_t CarryOut(Mixer* m, const zv::reduction::file::Ending& plan, const pa_cvolume* asked) {
  using zv::reduction::file::Ending;
  const zv::reduction::Entry* r = m->ledger.InForce();
  if (!r) return 0;
  const std::string sink = r->sink;
  auto it = m->connected && m->listed ? m->sinks.find(sink) : m->sinks.end();
  if (plan.kind == Ending::kHandedOver) {
    qCInfo(lcReduction, "reduction of %s ended: another instance keeps it lowered and gives back %s", sink.c_str(),
           Text(plan.volume).c_str());
    m->ledger.Finish(plan.volume, 0);
    return 0;
  }
  if (plan.kind == Ending::kAway || it == m->sinks.end()) {
    qCInfo(lcReduction, "reduction of %s ended while it is away: %s given back on its return", sink.c_str(),
           Text(plan.volume).c_str());
    m->ledger.Orphan(plan.volume);
    return 0;
  }
  pa_cvolume volume = plan.volume;
  if (plan.kind == Ending::kTheirs && asked) volume = *asked;
  qCInfo(lcReduction, "reduction of %s ended: %s written (%s)", sink.c_str(), Text(volume).c_str(),
         plan.kind == Ending::kTheirs ? "set by someone meanwhile" : "its volume from before");
  const uint64_t write = SendVolume(m, sink, volume);
  if (write) m->ledger.Finish(plan.volume, write);
  return write;
}

// The sink of the reduction in force as the cache has it; null when away.
// Lock held.
const pa_cvolume* VolumeOfReduced(Mixer* m) {
  const zv::reduction::Entry* r = m->ledger.InForce();
  if (!r || !m->connected || !m->listed) return nullptr;
  auto it = m->sinks.find(r->sink);
  return it == m->sinks.end() ? nullptr : &it->second.volume;
}

// Every way out that runs code: gives back what is in force, waiting for
// the server's answer within the bound. A give-back the server has not
// answered by then stays in the state file, and the next start makes it.
void RestoreEverything(int timeoutMs) {
  std::lock_guard registry(g_registryMutex);
  Lock lock;
  Core& core = Core::Get();
  for (Mixer* m : g_mixers) {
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
        qCInfo(lcReduction, "at exit: %s was set meanwhile and is left as it is", mine.sink.c_str());
        m->ledger.Finish(plan.volume, 0);
      } else {
        CarryOut(m, plan, nullptr);
      }
    }
    const bool answered = core.WaitFor([m] { return !m->ledger.Unanswered() || !m->connected; }, timeoutMs);
    if (!answered || m->ledger.Unanswered()) {
      qCInfo(lcReduction, "at exit: the server did not confirm the give-back; the state file keeps it for the next start");
      std::fprintf(stderr, "zvukolov: the speakers' volume could not be restored: the sound server does not answer\n");
    }
  }
}

void OnSettle(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* tag) {
  api->time_free(e);
  Mixer* m = Watching(tag);
  if (!m) return;
  m->settle = nullptr;
  std::vector<zv::reduction::Entry> gone = m->ledger.Settle([m](const std::string& sink) -> const pa_cvolume* {
    auto it = m->sinks.find(sink);
    return it == m->sinks.end() ? nullptr : &it->second.volume;
  });
  for (const auto& entry : gone) {
    qCInfo(lcReduction, "%s settled after its return: its state entry goes", entry.sink.c_str());
    zv::reduction::file::Remove(m->server, entry);
  }
  // Still waiting for one: look again later.
  if (!m->ledger.Ended().empty()) ArmSettle(m);
}

// Entries left by a process that is gone: each whose sink holds what it
// wrote gets its volume back (a chain of them, one after the other), and
// leaves the file when the server has taken it; one whose sink is away
// waits for its return. Those whose sink the user has changed are
// returned, to leave the file now. Lock held; the file is written without it.
std::vector<zv::reduction::Entry> Recover(Mixer* m, std::vector<zv::reduction::Entry> entries) {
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
    if (m->sinks.count(e.sink)) {
      qCInfo(lcReduction, "%s, lowered by a process that is gone, was set since: left as it is", e.sink.c_str());
      theirs.push_back(e);
    } else {
      qCInfo(lcReduction, "%s, lowered by a process that is gone, is away: %s given back on its return",
             e.sink.c_str(), Text(e.before).c_str());
      m->ledger.Adopt(std::move(e));
    }
  }
  return theirs;
}

void ArmSettle(Mixer* m) {
  if (m->settle) return;
  m->settle = Core::Get().Timer(zv::reduction::kSettleMs + 100, &OnSettle, m->Tag());
}

}  // namespace

MMRESULT zvMixerBeginReduction(HMIXER hmx, DWORD dwReducedValue) {
  Mixer* m = Find(hmx);
  if (!m) return MMSYSERR_INVALHANDLE;
  zv::reduction::Entry e;
  std::string server;
  {
    Lock lock;
    const Mixer::Sink* s = DefaultSink(m);
    if (!s) return MMSYSERR_NODRIVER;
    e.sink = Core::Get().DefaultSink();
    e.inForce = true;
    e.before = s->volume;
    // What a write of the reduced value makes of these channels; an equal
    // value is not written at all.
    e.written = s->volume;
    if (ValueOf(s->volume) != dwReducedValue) pa_cvolume_scale(&e.written, zv::mixer::ValueToVolume(dwReducedValue));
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

MMRESULT zvMixerGetReduction(HMIXER hmx, ZVREDUCTION* state) {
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
    state->dwValue = ValueOf(it->second.volume);
  }
  return MMSYSERR_NOERROR;
}

MMRESULT zvMixerEndReduction(HMIXER hmx, bool fExact, DWORD dwValue) {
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
    if (const pa_cvolume* now = VolumeOfReduced(m)) {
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
    const pa_cvolume* now = VolumeOfReduced(m);
    asked = now ? *now : current;
    pa_cvolume_scale(&asked, zv::mixer::ValueToVolume(dwValue));
  }
  const bool sending = plan.kind == zv::reduction::file::Ending::kGiveBack ||
                       plan.kind == zv::reduction::file::Ending::kTheirs;
  const bool away = !VolumeOfReduced(m);
  if (!CarryOut(m, plan, &asked) && sending && !away) return MMSYSERR_ERROR;
  return MMSYSERR_NOERROR;
}

MMRESULT zvMixerFlush(HMIXER hmx, DWORD dwTimeoutMs) {
  Mixer* m = Find(hmx);
  if (!m) return MMSYSERR_INVALHANDLE;
  Lock lock;
  bool done = Core::Get().WaitFor([m] { return m->pendingWrites == 0 || !m->connected; },
                                  static_cast<int>(dwTimeoutMs));
  return done && m->connected ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
}

void zvMixerRestoreNow(DWORD dwTimeoutMs) { RestoreEverything(static_cast<int>(dwTimeoutMs)); }

