#include "mmsystem.h"
// The mixer: one device standing for the server's default sink, with one
// destination line (the speakers) and one control on it (the master
// volume, 0..65535 for all channels together). Reads and writes are
// synchronous round trips from the GUI thread; change notices are worked
// out on the pulse thread from subscription events and posted to the
// window given at open.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "PulseCore.h"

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

// One open mixer. Its watch state (op, again, known, value, sink) belongs
// to the pulse thread and is touched only with the mainloop lock held.
struct Mixer {
  HWND wnd = nullptr;
  int listener = 0;
  int failureListener = 0;
  pa_operation* op = nullptr;  // the notice query in flight, our reference
  bool again = false;          // an event came while it was in flight
  bool known = false;          // value and sink hold the first answer
  uint32_t value = 0;
  std::string sink;
  uint32_t sinkIndex = PA_INVALID_INDEX;
};

std::mutex g_registryMutex;
std::set<Mixer*> g_mixers;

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

// --- change notices, all on the pulse thread with the lock held ---

void StartWatchQuery(Mixer* m);

void OnWatchAnswer(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* m = static_cast<Mixer*>(userdata);
  if (info && eol == 0) {
    uint32_t value = zv::mixer::VolumeToValue(pa_cvolume_max(&info->volume));
    std::string name = info->name ? info->name : "";
    // Sinks report changes for many reasons; only a new value or a new
    // default sink is news to the window.
    if (m->known && (value != m->value || name != m->sink) && m->wnd)
      PostMessage(m->wnd, MM_MIXM_CONTROL_CHANGE, reinterpret_cast<WPARAM>(m), static_cast<LPARAM>(kVolumeControlID));
    m->known = true;
    m->value = value;
    m->sink = std::move(name);
    m->sinkIndex = info->index;
    return;
  }
  if (eol < 0 && m->known) m->sink.clear();  // no default sink now: the next one is news
  // The list has ended: the operation is finished with this call. Its
  // reference in the library lives on until we return.
  if (m->op) {
    pa_operation_unref(m->op);
    m->op = nullptr;
  }
  Core::Get().Signal();
  if (m->again) {
    m->again = false;
    StartWatchQuery(m);
  }
}

void StartWatchQuery(Mixer* m) {
  if (m->op) {
    if (pa_operation_get_state(m->op) == PA_OPERATION_RUNNING) {
      // Answers come in order: one more query after this one sees the
      // latest state, however many events arrive meanwhile.
      m->again = true;
      return;
    }
    pa_operation_unref(m->op);  // cancelled with a lost connection
    m->op = nullptr;
  }
  m->again = false;
  Core& core = Core::Get();
  if (!core.Ready()) return;
  m->op = pa_context_get_sink_info_by_name(core.Context(), kDefaultSink, &OnWatchAnswer, m);
}

void OnWatchEvent(Mixer* m, pa_subscription_event_type_t type, uint32_t index) {
  auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
    // Other sinks' changes do not matter: a new default sink is announced
    // by a server event.
    if (m->known && !m->sink.empty() && m->sinkIndex != PA_INVALID_INDEX && index != m->sinkIndex) return;
    StartWatchQuery(m);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    StartWatchQuery(m);
  }
}

// Needs the lock. After it no callback reaches m.
void StopWatch(Mixer* m) {
  if (m->listener) Core::Get().RemoveEventListener(m->listener);
  m->listener = 0;
  if (m->failureListener) Core::Get().RemoveFailureListener(m->failureListener);
  m->failureListener = 0;
  if (m->op) {
    if (pa_operation_get_state(m->op) == PA_OPERATION_RUNNING) pa_operation_cancel(m->op);
    pa_operation_unref(m->op);
    m->op = nullptr;
  }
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
  if (callbackKind == CALLBACK_WINDOW) m->wnd = reinterpret_cast<HWND>(dwCallback);
  {
    Lock lock;
    Core& core = Core::Get();
    m->listener = core.AddEventListener(
        [m](pa_subscription_event_type_t type, uint32_t index) { OnWatchEvent(m, type, index); });
    // A new server numbers its sinks anew (PipeWire at every start).
    m->failureListener = core.AddFailureListener([m] { m->sinkIndex = PA_INVALID_INDEX; });
    // The first answer sets the value that later changes are measured
    // against; it posts nothing.
    StartWatchQuery(m);
    core.WaitFor([m] { return m->known || !m->op; });
    if (!m->known) {
      StopWatch(m);
      delete m;
      return MMSYSERR_BADDEVICEID;
    }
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
  }
  delete m;
  return MMSYSERR_NOERROR;
}

MMRESULT mixerGetLineInfoA(HMIXEROBJ hmxobj, MIXERLINEA* pmxl, DWORD fdwInfo) {
  Mixer* m = nullptr;
  if (MMRESULT rc = Resolve(hmxobj, fdwInfo, m)) return rc;
  if (!pmxl || pmxl->cbStruct < sizeof(MIXERLINEA)) return MMSYSERR_INVALPARAM;
  if ((fdwInfo & kQueryMask) != MIXER_GETLINEINFOF_COMPONENTTYPE) return MMSYSERR_NOTSUPPORTED;
  if (pmxl->dwComponentType != MIXERLINE_COMPONENTTYPE_DST_SPEAKERS) return MIXERR_INVALLINE;
  SinkState s;
  if (MMRESULT rc = Snapshot(s)) return rc;
  pmxl->dwDestination = 0;
  pmxl->dwSource = 0;
  pmxl->dwLineID = kSpeakersLineID;
  pmxl->fdwLine = kLineActive;
  pmxl->dwUser = 0;
  pmxl->cChannels = s.volume.channels;
  pmxl->cConnections = 0;
  pmxl->cControls = 1;
  CopyName(pmxl->szShortName, sizeof pmxl->szShortName, s.description);
  CopyName(pmxl->szName, sizeof pmxl->szName, s.description);
  pmxl->Target.dwType = kTargetWaveOut;
  pmxl->Target.dwDeviceID = 0;
  pmxl->Target.wMid = 0;
  pmxl->Target.wPid = 0;
  pmxl->Target.vDriverVersion = 0;
  CopyName(pmxl->Target.szPname, sizeof pmxl->Target.szPname, s.description);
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
  SinkState s;
  if (MMRESULT rc = Snapshot(s)) return rc;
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

MMRESULT mixerGetControlDetailsA(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails) {
  Mixer* m = nullptr;
  if (MMRESULT rc = Resolve(hmxobj, fdwDetails, m)) return rc;
  if ((fdwDetails & kQueryMask) != MIXER_GETCONTROLDETAILSF_VALUE) return MMSYSERR_NOTSUPPORTED;
  if (MMRESULT rc = CheckDetails(pmxcd)) return rc;
  SinkState s;
  if (MMRESULT rc = Snapshot(s)) return rc;
  // One value for all channels: the loudest, as a volume knob shows it.
  static_cast<MIXERCONTROLDETAILS_UNSIGNED*>(pmxcd->paDetails)->dwValue =
      zv::mixer::VolumeToValue(pa_cvolume_max(&s.volume));
  return MMSYSERR_NOERROR;
}

MMRESULT mixerSetControlDetails(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails) {
  Mixer* m = nullptr;
  if (MMRESULT rc = Resolve(hmxobj, fdwDetails, m)) return rc;
  if ((fdwDetails & kQueryMask) != MIXER_SETCONTROLDETAILSF_VALUE) return MMSYSERR_NOTSUPPORTED;
  if (MMRESULT rc = CheckDetails(pmxcd)) return rc;
  uint32_t value = static_cast<const MIXERCONTROLDETAILS_UNSIGNED*>(pmxcd->paDetails)->dwValue;

  if (!Core::Get().Connect()) return MMSYSERR_NODRIVER;
  Lock lock;
  // The channels' current volumes are needed to keep the balance.
  SinkState s;
  if (!QueryDefaultSink(s)) return MMSYSERR_ERROR;
  pa_cvolume volume = s.volume;
  // Keeps the ratios and makes the loudest channel exactly the target; an
  // all-silent sink gets the target on every channel.
  pa_cvolume_scale(&volume, zv::mixer::ValueToVolume(value));
  struct Result {
    bool ok = false;
  } result;
  Core& core = Core::Get();
  pa_operation* op = pa_context_set_sink_volume_by_index(
      core.Context(), s.index, &volume,
      [](pa_context*, int success, void* userdata) {
        static_cast<Result*>(userdata)->ok = success != 0;
        Core::Get().Signal();
      },
      &result);
  if (!core.Await(op) || !result.ok) return MMSYSERR_ERROR;
  return MMSYSERR_NOERROR;
}
