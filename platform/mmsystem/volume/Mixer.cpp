// SPDX-License-Identifier: GPL-3.0-or-later
#include "Mixer.h"
// The mixer: one device standing for the server's default sink, with one
// destination line (the speakers) and one control on it (the master
// volume, 0..65535 for all channels together). The window drives it from
// its own thread. Reads are answered from the volume cache, writes are sent
// without waiting; change notices are worked out on the pulse thread from
// the server's events and posted to the window given at open.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "MixerHandles.h"
#include "ReductionDriver.h"
#include "VolumeCache.h"
#include "common/Log.h"
#include "common/ThreadRules.h"
#include "mmsystem/mmsystem.h"
#include "reduction/StateWorker.h"
#include "server/PulseCore.h"

namespace {

using zv::mixer::DefaultSink;
using zv::mixer::Find;
using zv::mixer::kVolumeControlID;
using zv::mixer::Mixer;
using zv::mixer::StopWatch;
using zv::mixer::ValueOf;
using zv::mixer::Watch;
using zv::pulse::Core;
using zv::pulse::Lock;

constexpr DWORD kSpeakersLineID = 0xFFFF0000;
constexpr DWORD kVolumeSteps = 6554;  // about ten ticks over 0..65535
constexpr DWORD kObjectKindMask = 0xF0000000;
constexpr DWORD kObjectKindHMixer = 0x90000000;
constexpr DWORD kQueryMask = 0x0000000F;
constexpr DWORD kLineActive = 0x00000001;
constexpr DWORD kControlUniform = 0x00000001;
constexpr DWORD kTargetWaveOut = 1;
constexpr char kDefaultSink[] = "@DEFAULT_SINK@";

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

// False when there is no server or no default sink.
bool QueryDefaultSink(SinkState& out) {
  ZV_ASSERT_LOCKED();
  Core& core = Core::Get();
  if (!core.Ready()) return false;
  // Await cancels an unfinished operation, so no callback outlives out.
  // By the name the core follows: PipeWire may leave a connection's own
  // idea of the default stale (it then resolves the alias to no sink at
  // all), while the core's probe has the right one. The alias while no
  // name is known.
  const std::string known = core.DefaultSink();
  const char* name = known.empty() || known.front() == '@' ? kDefaultSink : known.c_str();
  if (!core.Await(pa_context_get_sink_info_by_name(core.Context(), name, &OnSinkState, &out)))
    return false;
  return out.ok;
}

// Connects when needed and takes one look at the default sink.
MMRESULT Snapshot(SinkState& out) {
  ZV_ASSERT_NOT_LOCKED();
  if (!Core::Get().Connect()) return MMSYSERR_NODRIVER;
  Lock lock;
  return QueryDefaultSink(out) ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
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

// The calls that take no handle may be made from any thread; those that
// do, from the window's. None may be made with the mainloop lock held: the
// registry's mutex comes first, and some wait for the server.

UINT zv::mixer::PulseMixer::GetNumDevs() {
  ZV_ASSERT_NOT_LOCKED();
  SinkState s;
  return Snapshot(s) == MMSYSERR_NOERROR ? 1 : 0;
}

MMRESULT zv::mixer::PulseMixer::GetID(HMIXEROBJ hmxobj, UINT* puMxId, DWORD fdwId) {
  if (!puMxId) return MMSYSERR_INVALPARAM;
  if (hmxobj) {
    ZV_ASSERT_APP_THREAD();
    Mixer* m = nullptr;
    if (MMRESULT rc = Resolve(hmxobj, fdwId, m)) return rc;
    *puMxId = 0;
    return MMSYSERR_NOERROR;
  }
  if ((fdwId & kObjectKindMask) != MIXER_OBJECTF_MIXER) return MMSYSERR_INVALHANDLE;
  if (GetNumDevs() < 1) return MMSYSERR_NODRIVER;
  *puMxId = 0;
  return MMSYSERR_NOERROR;
}

MMRESULT zv::mixer::PulseMixer::Open(HMIXER* phmx, UINT uMxId, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) {
  (void)dwInstance;
  ZV_ASSERT_APP_THREAD();
  ZV_ASSERT_NOT_LOCKED();
  if (!phmx) return MMSYSERR_INVALPARAM;
  *phmx = nullptr;
  DWORD callbackKind = fdwOpen & 0x00070000;
  if (callbackKind != CALLBACK_WINDOW && callbackKind != 0) return MMSYSERR_INVALFLAG;
  if (uMxId != 0) return MMSYSERR_BADDEVICEID;
  if (!Core::Get().Connect()) return MMSYSERR_BADDEVICEID;

  auto* m = new Mixer;
  zv::mixer::Drive(m);
  {
    Lock lock;
    Core& core = Core::Get();
    // The first look sets the value that later changes are measured
    // against; it posts nothing.
    Watch(m);
    core.WaitFor([m] { return m->announced; });
    if (!m->announced) {
      qCInfo(lcMixer, "no mixer opened: no default sink known");
      zv::mixer::StopReductions(m);
      StopWatch(m);
      delete m;
      return MMSYSERR_BADDEVICEID;
    }
    zv::mixer::MendLeftovers(m);
  }
  {
    Lock lock;
    // Notices from here on; mending a volume an earlier run left lowered
    // tells the window like any other change.
    const zv::mixer::Sink* s = DefaultSink(m);
    m->announcedValue = s ? ValueOf(s->volume) : m->announcedValue;
    if (callbackKind == CALLBACK_WINDOW) m->wnd = reinterpret_cast<HWND>(dwCallback);
    qCInfo(lcMixer, "mixer opened on %s (%s) of %s: volume %s, value %u", m->announcedSink.c_str(),
           s ? s->description.c_str() : "away", m->server.c_str(), s ? zv::mixer::Text(s->volume).c_str() : "-",
           m->announcedValue);
  }
  zv::mixer::AddOpen(m);
  *phmx = reinterpret_cast<HMIXER>(m);
  return MMSYSERR_NOERROR;
}

MMRESULT zv::mixer::PulseMixer::Close(HMIXER hmx) {
  ZV_ASSERT_APP_THREAD();
  ZV_ASSERT_NOT_LOCKED();
  Mixer* m = zv::mixer::TakeOpen(hmx);
  if (!m) return MMSYSERR_INVALHANDLE;
  {
    Lock lock;
    zv::mixer::StopReductions(m);
    StopWatch(m);
    qCInfo(lcMixer, "mixer on %s closed", m->announcedSink.c_str());
    // Answers still on their way find the handle gone from the registry;
    // freeing it under the lock keeps them from meeting a half-freed one.
    delete m;
  }
  // What the state file was last told (a give-back the server confirmed)
  // reaches it before the program ends, unless its lock is held elsewhere.
  zv::reduction::worker::Drain(200);
  return MMSYSERR_NOERROR;
}

MMRESULT zv::mixer::PulseMixer::GetLineInfo(HMIXEROBJ hmxobj, MIXERLINEA* pmxl, DWORD fdwInfo) {
  ZV_ASSERT_APP_THREAD();
  Mixer* m = nullptr;
  if (MMRESULT rc = Resolve(hmxobj, fdwInfo, m)) return rc;
  if (!pmxl || pmxl->cbStruct < sizeof(MIXERLINEA)) return MMSYSERR_INVALPARAM;
  if ((fdwInfo & kQueryMask) != MIXER_GETLINEINFOF_COMPONENTTYPE) return MMSYSERR_NOTSUPPORTED;
  if (pmxl->dwComponentType != MIXERLINE_COMPONENTTYPE_DST_SPEAKERS) return MIXERR_INVALLINE;
  Lock lock;
  const zv::mixer::Sink* s = DefaultSink(m);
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

MMRESULT zv::mixer::PulseMixer::GetLineControls(HMIXEROBJ hmxobj, MIXERLINECONTROLSA* pmxlc, DWORD fdwControls) {
  ZV_ASSERT_APP_THREAD();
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
MMRESULT zv::mixer::PulseMixer::GetControlDetails(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails) {
  ZV_ASSERT_APP_THREAD();
  Mixer* m = nullptr;
  if (MMRESULT rc = Resolve(hmxobj, fdwDetails, m)) return rc;
  if ((fdwDetails & kQueryMask) != MIXER_GETCONTROLDETAILSF_VALUE) return MMSYSERR_NOTSUPPORTED;
  if (MMRESULT rc = CheckDetails(pmxcd)) return rc;
  Lock lock;
  const zv::mixer::Sink* s = DefaultSink(m);
  if (!s) return MMSYSERR_NODRIVER;
  // One value for all channels: the loudest, as a volume knob shows it.
  static_cast<MIXERCONTROLDETAILS_UNSIGNED*>(pmxcd->paDetails)->dwValue = ValueOf(s->volume);
  return MMSYSERR_NOERROR;
}

// Sent without waiting for the server's answer.
MMRESULT zv::mixer::PulseMixer::SetControlDetails(HMIXEROBJ hmxobj, MIXERCONTROLDETAILS* pmxcd, DWORD fdwDetails) {
  ZV_ASSERT_APP_THREAD();
  Mixer* m = nullptr;
  if (MMRESULT rc = Resolve(hmxobj, fdwDetails, m)) return rc;
  if ((fdwDetails & kQueryMask) != MIXER_SETCONTROLDETAILSF_VALUE) return MMSYSERR_NOTSUPPORTED;
  if (MMRESULT rc = CheckDetails(pmxcd)) return rc;
  uint32_t value = static_cast<const MIXERCONTROLDETAILS_UNSIGNED*>(pmxcd->paDetails)->dwValue;
  Lock lock;
  const zv::mixer::Sink* s = DefaultSink(m);
  if (!s) {
    qCInfo(lcMixer, "value %u not written: no default sink known", value);
    return MMSYSERR_NODRIVER;
  }
  // Keeps the ratios and makes the loudest channel exactly the target; an
  // all-silent sink gets the target on every channel.
  // The value already there: nothing to change (a server that keeps volumes
  // as floats would otherwise move them by a step).
  if (ValueOf(s->volume) == std::min<uint32_t>(value, 65535)) return MMSYSERR_NOERROR;
  pa_cvolume volume = s->volume;
  pa_cvolume_scale(&volume, zv::mixer::ValueToVolume(value));
  if (zv::mixer::KeepUntilRecorded(m, Core::Get().DefaultSink(), volume)) return MMSYSERR_NOERROR;
  return zv::mixer::SendVolume(m, Core::Get().DefaultSink(), volume) ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
}

MMRESULT zv::mixer::PulseMixer::Flush(HMIXER hmx, DWORD dwTimeoutMs) {
  ZV_ASSERT_APP_THREAD();
  ZV_ASSERT_NOT_LOCKED();
  Mixer* m = Find(hmx);
  if (!m) return MMSYSERR_INVALHANDLE;
  Lock lock;
  bool done = Core::Get().WaitFor(
      [m] { return (m->writes.empty() && !m->recording && !m->ledger.Ending()) || !m->connected; },
      static_cast<int>(dwTimeoutMs));
  return done && m->connected ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
}

MMRESULT zv::mixer::PulseMixer::BeginReduction(HMIXER hmx, DWORD dwReducedValue) {
  return zv::mixer::BeginReduction(hmx, dwReducedValue);
}
MMRESULT zv::mixer::PulseMixer::GetReduction(HMIXER hmx, ZVREDUCTION* pState) {
  return zv::mixer::GetReduction(hmx, pState);
}
MMRESULT zv::mixer::PulseMixer::EndReduction(HMIXER hmx, bool fExact, DWORD dwValue) {
  return zv::mixer::EndReduction(hmx, fExact, dwValue);
}
MMRESULT zv::mixer::PulseMixer::InputQuiet(HMIXER hmx) { return zv::mixer::InputQuiet(hmx); }
void zv::mixer::PulseMixer::RestoreNow(DWORD dwTimeoutMs) {
  zv::mixer::RestoreEverything(static_cast<int>(dwTimeoutMs));
}

zv::mixer::PulseMixer& zv::mixer::TheMixer() {
  static auto* m = new PulseMixer;
  return *m;
}
