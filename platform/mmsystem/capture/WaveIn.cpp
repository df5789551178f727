// SPDX-License-Identifier: GPL-3.0-or-later
#include "WaveIn.h"
// Wave input: one record stream per open device, u8 8000 Hz in the
// source's own channel count, averaged here to mono: servers differ in
// their own down-mix (PipeWire's pulse server sums, PulseAudio averages).
// The stream is a pulse one, or on PipeWire a stream of its own protocol
// (the core says which); either way the same code gathers what it brings
// into the queued blocks and hands each full block back with MM_WIM_DATA.
// Blocks are chained through their own lpNext, so nothing is allocated
// while capturing. Sound that finds no block waits in a ring and fills the
// next queued one at once.
//
// An open device outlives its streams: when the server goes away the
// queued blocks come back once with what they hold and new blocks wait in
// the queue; when a connection is back, or the default input changes, or
// the source disappears, the device opens a new stream on the right source
// by itself. It never records a monitor of an output.
//
// A started device whose stream brings nothing for a few seconds asks the
// server what became of the stream, says so once, and opens it anew while
// the server shows it cut off from its source (a session manager that
// restarted may never link it again). A source that is there but quiet or
// suspended is waited for.
#include <pipewire/keys.h>
#include <pulse/pulseaudio.h>

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "DownMix.h"
#include "NativeLink.h"
#include "PipeWireCapture.h"
#include "Ring.h"
#include "common/Log.h"
#include "common/ThreadRules.h"
#include "mmsystem/Tap.h"
#include "mmsystem/mmsystem.h"
#include "server/PulseCore.h"

namespace {
// What the server said of a stream that brought nothing.
struct StallWord {
  int answers = 0;  // of the two questions
  bool found = false;  // the stream is among the server's recording streams
  uint32_t stream = PA_INVALID_INDEX;
  bool corked = false;
  uint32_t recordsFrom = PA_INVALID_INDEX;  // the source it is on
  uint32_t source = PA_INVALID_INDEX;       // the source we asked for
  pa_source_state_t sourceState = PA_SOURCE_INVALID_STATE;
};
}  // namespace

// One open capture device. Everything but wnd is guarded by the mainloop
// lock; the pulse thread reaches it only through the stream callbacks.
// What sound fills (the queue, the ring, running) is guarded by
// DataMutex() as well: PipeWire brings sound on a thread of its own,
// which takes only that.
struct HWAVEIN__ {
  HWND wnd = nullptr;
  pa_stream* stream = nullptr;
  zv::pipewire::Capture* capture = nullptr;  // instead of stream on PipeWire
  std::string source;       // what stream records from
  bool mapper = true;       // follows the default input
  std::string fixedSource;  // the source asked for by number otherwise
  int listener = 0;
  bool live = false;        // registered; the device heals from now on
  WAVEHDR* head = nullptr;  // queued blocks, oldest first
  WAVEHDR* tail = nullptr;
  DWORD filled = 0;         // bytes gathered into head
  zv::capture::DownMix mix;  // the stream's own channels to mono
  zv::capture::Ring waiting;  // sound that came while no block was queued
  bool running = false;     // between waveInStart and waveInReset
  // Until then (steady ms, data lock) a block of silence alone is the new
  // stream's own, not the microphone's: until its first sound.
  int64_t freshUntil = 0;
  // The stall watch (lock held, but lastSound: written by the sound's
  // threads, milliseconds of the steady clock).
  std::atomic<int64_t> lastSound{0};
  int64_t watchFrom = 0;    // the current stream's watch began
  pa_time_event* watch = nullptr;
  bool stalled = false;
  bool said = false;        // the stall's line is out
  int64_t stallAt = 0;
  int64_t quietFor = 0;     // how long it had been quiet then
  int renewals = 0;
  int renewMs = 0;
  int64_t nextRenew = 0;
  pa_operation* asking[2] = {nullptr, nullptr};
  StallWord word;
};

namespace {

using zv::pulse::Core;
using zv::pulse::Lock;
using DataLock = std::lock_guard<zv::rules::Mutex>;
using zv::pipewire::DataMutex;

constexpr DWORD kCallbackTypeMask = 0x00070000;
constexpr DWORD kCallbackNull = 0;
constexpr BYTE kSilence = 128;
// How long a new stream's silence is taken for its own.
constexpr int64_t kFreshMs = 1000;
// Frames a fragment holds. Without one the server sends about two seconds
// at a time; the smaller it is, the more often the program and the server
// wake. PulseAudio sends what the source has, in pieces no larger than the
// fragment: one block's worth lets a source that follows its clients'
// latency wake eight times a second and still hands each block over within
// the reduction's time. PipeWire's pulse server makes the fragment the
// graph's cycle and sends only whole fragments, at the end of a cycle:
// there a block-sized fragment makes the reduction a block late, while
// 32 ms delays it by a fragment at most and costs a quarter of 8 ms.
constexpr uint32_t kFragmentFramesPulseAudio = 1024;
constexpr uint32_t kFragmentFramesPipeWire = 256;
// PipeWire's own stream is handed each cycle's sound as the cycle ends, on
// its data thread, once a cycle. A block's last byte then waits up to a
// cycle: at a block (128 ms) the reduction came up to 260 ms after the
// sound; half a block keeps it within 200 ms, at less than half of what
// the pulse server's 32 ms cost us and the server. The graph takes cycles
// of a power of two only, so nothing lies between the two; at half a block
// the data thread wakes 16 times a second and the window 8 (once a block).
constexpr uint32_t kCycleFramesNative = 512;

// The fragment (or cycle) may be set for a benchmark's trade-off table.
uint32_t FragmentFrames(bool pipeWire, bool native = false) {
  static const long forced = [] {
    const char* v = getenv("ZV_FRAGMENT_FRAMES");
    const long n = v ? std::strtol(v, nullptr, 10) : 0;
    return n >= 8 && n <= 8192 ? n : 0;
  }();
  if (forced) return static_cast<uint32_t>(forced);
  if (native) return kCycleFramesNative;
  return pipeWire ? kFragmentFramesPipeWire : kFragmentFramesPulseAudio;
}
constexpr int kStreamTimeoutMs = 3000;
// A running stream brings sound every fragment or cycle (64 ms here); a
// stall is told from a quiet or suspended source by asking the server. The
// watch wakes once per stall time while sound flows, once a second during
// a stall.
constexpr int64_t kStallMs = 3000;
constexpr int kStallTickMs = 1000;
constexpr int kFirstRenewMs = 3000;
constexpr int kLongestRenewMs = 30000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Handles are only ever compared against this set before being used, so a
// stale or made-up handle is refused without being dereferenced.
std::mutex g_registryMutex;
std::unordered_set<HWAVEIN> g_devices;

bool Known(HWAVEIN h) {
  std::lock_guard guard(g_registryMutex);
  return h && g_devices.count(h) != 0;
}

bool Queued(HWAVEIN d, const WAVEHDR* hdr) {
  for (const WAVEHDR* h = d->head; h; h = h->lpNext)
    if (h == hdr) return true;
  return false;
}

WAVEHDR* PopHead(HWAVEIN d) {
  WAVEHDR* h = d->head;
  d->head = h->lpNext;
  if (!d->head) d->tail = nullptr;
  h->lpNext = nullptr;
  d->filled = 0;
  return h;
}

// Data lock held. After this the block is the caller's again: nothing here
// touches it any more.
void HandBack(HWAVEIN d, WAVEHDR* h, DWORD bytes) {
  ZV_ASSERT_HOLDS(DataMutex());
  h->dwBytesRecorded = bytes;
  h->dwFlags = WHDR_DONE | WHDR_PREPARED;
  if (bytes > 0 && d->freshUntil) {
    const bool silent = std::all_of(h->lpData, h->lpData + bytes, [](char c) { return static_cast<BYTE>(c) == kSilence; });
    if (!silent) d->freshUntil = 0;
    else if (NowMs() < d->freshUntil) h->dwFlags |= WHDR_ZV_UNHEARD;
  }
  if (d->wnd)
    PostMessage(d->wnd, MM_WIM_DATA, reinterpret_cast<WPARAM>(d), reinterpret_cast<LPARAM>(h));
}

void HandBackAll(HWAVEIN d) {
  while (d->head) {
    DWORD bytes = d->filled;
    WAVEHDR* h = PopHead(d);
    HandBack(d, h, bytes);
  }
}

// data == nullptr is a hole in the stream: silence.
void GatherMono(HWAVEIN d, const BYTE* data, size_t n) {
  ZV_ASSERT_HOLDS(DataMutex());
  // Older sound still waits: keep the order.
  if (d->waiting.Size() > 0) {
    d->waiting.Push(data, n);
    return;
  }
  while (n > 0 && d->head) {
    WAVEHDR* h = d->head;
    size_t take = std::min<size_t>(h->dwBufferLength - d->filled, n);
    char* dst = h->lpData + d->filled;
    if (data) {
      std::memcpy(dst, data, take);
      data += take;
    } else {
      std::memset(dst, kSilence, take);
    }
    d->filled += static_cast<DWORD>(take);
    n -= take;
    if (d->filled == h->dwBufferLength) HandBack(d, PopHead(d), h->dwBufferLength);
  }
  if (n > 0) d->waiting.Push(data, n);
}

// n bytes of the stream's interleaved frames; a hole (data == nullptr)
// is silence.
void Gather(HWAVEIN d, const BYTE* data, size_t n) {
  d->mix.Push(data, n, [d](const BYTE* mono, size_t k) { GatherMono(d, mono, k); });
}

// Data lock held. Moves waiting sound into the queued blocks, oldest first.
void FillFromWaiting(HWAVEIN d) {
  ZV_ASSERT_HOLDS(DataMutex());
  while (d->head && d->waiting.Size() > 0) {
    WAVEHDR* h = d->head;
    d->filled += static_cast<DWORD>(
        d->waiting.Pop(reinterpret_cast<uint8_t*>(h->lpData) + d->filled, h->dwBufferLength - d->filled));
    if (d->filled == h->dwBufferLength) HandBack(d, PopHead(d), h->dwBufferLength);
  }
}

void OnRead(pa_stream* s, size_t, void* userdata) {
  auto* d = static_cast<HWAVEIN>(userdata);
  d->lastSound.store(NowMs(), std::memory_order_relaxed);
  DataLock dataLock(DataMutex());
  for (;;) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
    if (d->running) Gather(d, static_cast<const BYTE*>(data), n);
    pa_stream_drop(s);
  }
}

void Reconcile(HWAVEIN d, bool anew = false);

void OnStreamState(pa_stream* s, void* userdata) {
  auto* d = static_cast<HWAVEIN>(userdata);
  pa_stream_state_t st = pa_stream_get_state(s);
  // Our source went away (the stream does not move) or the server killed
  // the stream: find the next source. Queued blocks stay and fill from it.
  if (d->live && s == d->stream && !PA_STREAM_IS_GOOD(st)) Reconcile(d);
  Core::Get().Signal();
}

// PipeWire's data thread, DataMutex() held.
void OnNativeSound(void* self, const uint8_t* data, size_t n) {
  auto* d = static_cast<HWAVEIN>(self);
  d->lastSound.store(NowMs(), std::memory_order_relaxed);
  if (d->running) Gather(d, data, n);
}

void OnNativeState(void* self) {
  auto* d = static_cast<HWAVEIN>(self);
  if (d->live && d->capture && d->capture->GetState() == zv::pipewire::Capture::State::Failed) Reconcile(d);
  Core::Get().Signal();
}

void Watch(HWAVEIN d);

bool StreamGood(HWAVEIN d) {
  if (d->capture) return d->capture->GetState() != zv::pipewire::Capture::State::Failed;
  return d->stream && PA_STREAM_IS_GOOD(pa_stream_get_state(d->stream));
}

void StopAsking(HWAVEIN d) {
  for (pa_operation*& op : d->asking) {
    if (!op) continue;
    pa_operation_cancel(op);
    pa_operation_unref(op);
    op = nullptr;
  }
}

// Lock held. Detaches and releases the stream without waiting for the
// server: a stalled server must not stall the caller.
void DropStream(HWAVEIN d) {
  ZV_ASSERT_LOCKED();
  StopAsking(d);
  if (d->capture) {
    d->capture->Close();
    d->capture = nullptr;
    d->source.clear();
  }
  if (!d->stream) return;
  pa_stream_set_state_callback(d->stream, nullptr, nullptr);
  pa_stream_set_read_callback(d->stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(d->stream))) pa_stream_disconnect(d->stream);
  pa_stream_unref(d->stream);
  d->stream = nullptr;
  d->source.clear();
}

// Lock held. Starts a record stream on source; the server's answer comes
// later through OnStreamState.
bool OpenStream(HWAVEIN d, const std::string& source) {
  ZV_ASSERT_LOCKED();
  Core& core = Core::Get();
  // The source's own channels and map: the server then mixes nothing.
  pa_channel_map map;
  if (!core.SourceChannelMap(source, &map)) pa_channel_map_init_mono(&map);
  {
    DataLock dataLock(DataMutex());
    d->mix.Reset(map.channels);
    d->freshUntil = NowMs() + kFreshMs;
  }
  if (zv::pipewire::Link* link = zv::capture::NativeLink::Get().Ready()) {
    d->capture = zv::pipewire::Capture::Open(*link, source, map, FragmentFrames(true, true), d->running,
                                             {d, &OnNativeSound, &OnNativeState});
    if (!d->capture) return false;
    d->source = source;
    Watch(d);
    return true;
  }
  const pa_sample_spec sampleSpec{PA_SAMPLE_U8, 8000, map.channels};
  pa_stream* s = pa_stream_new(core.Context(), "capture", &sampleSpec, &map);
  if (!s) return false;
  d->stream = s;
  d->source = source;
  pa_stream_set_state_callback(s, &OnStreamState, d);
  pa_stream_set_read_callback(s, &OnRead, d);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = FragmentFrames(core.PipeWire()) * map.channels;
  // Corked until waveInStart: nothing is captured before it. Never moved
  // by the server: it would follow a default that is a monitor.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                              (d->running ? 0 : PA_STREAM_START_CORKED));
  if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) {
    DropStream(d);
    return false;
  }
  Watch(d);
  return true;
}

// Lock held. Puts the stream on the source it should record from now;
// anew: a new stream even where the one there looks good.
void Reconcile(HWAVEIN d, bool anew) {
  ZV_ASSERT_LOCKED();
  Core& core = Core::Get();
  if (!core.Ready() || !core.TopologyKnown() || !zv::capture::NativeLink::Get().Settled()) return;
  std::string target;
  if (d->mapper) {
    target = core.PickCaptureSource(d->source);
  } else {
    for (const auto& name : core.CaptureSources())
      if (name == d->fixedSource) target = name;
  }
  // A stream of the other protocol than the core's choice goes too.
  zv::pipewire::Link* link = zv::capture::NativeLink::Get().Ready();
  const bool native = link != nullptr;
  const bool protocol = native ? d->capture && d->capture->GetLink() == link : d->stream != nullptr;
  if (!anew && StreamGood(d) && protocol && d->source == target) return;
  DropStream(d);
  if (!target.empty()) OpenStream(d, target);
}

// The stall watch, all on the pulse thread's loop with the lock held.

void ArmWatch(HWAVEIN d, int64_t at);

void StopWatch(HWAVEIN d) {
  ZV_ASSERT_LOCKED();
  StopAsking(d);
  if (d->watch) Core::Get().Loop()->Api()->time_free(d->watch);
  d->watch = nullptr;
  d->stalled = false;
}

const char* SourceStateName(pa_source_state_t s) {
  switch (s) {
    case PA_SOURCE_RUNNING: return "running";
    case PA_SOURCE_IDLE: return "idle";
    case PA_SOURCE_SUSPENDED: return "suspended";
    default: return "unknown";
  }
}

// Both answers are in: says what the server showed (once a stall) and opens
// the stream anew where the server has it off its source. PipeWire's pulse
// server shows a stream corked whenever its node does not run (a suspended
// source too); a pulse stream of ours is corked only by mistake.
void Decide(HWAVEIN d) {
  const StallWord& w = d->word;
  const bool onSource =
      w.found && !(w.corked && d->stream) && w.source != PA_INVALID_INDEX && w.recordsFrom == w.source;
  const bool renew = !onSource;
  if (!d->said) {
    d->said = true;
    QString stream;
    if (!w.found) {
      stream = QStringLiteral("does not list the stream");
    } else {
      stream = QStringLiteral("has stream %1").arg(w.stream);
      if (d->capture)
        stream += QStringLiteral(" (node %1, %2 here)").arg(d->capture->NodeId()).arg(d->capture->StateName());
      stream += w.corked ? QStringLiteral(" corked") : QStringLiteral(" uncorked");
      stream += w.recordsFrom == PA_INVALID_INDEX ? QStringLiteral(" and linked to no source")
                : w.recordsFrom == w.source      ? QStringLiteral(" on its source")
                                                 : QStringLiteral(" on source %1").arg(w.recordsFrom);
    }
    const QString source = w.source == PA_INVALID_INDEX
                               ? QStringLiteral("source \"%1\" is gone").arg(QString::fromStdString(d->source))
                               : QStringLiteral("source \"%1\" (%2) %3")
                                     .arg(QString::fromStdString(d->source))
                                     .arg(w.source)
                                     .arg(QLatin1String(SourceStateName(w.sourceState)));
    qCInfo(lcPulse).noquote() << QStringLiteral("capture stalled: no sound for %1 s; the server %2, %3: %4")
                                     .arg(static_cast<double>(d->quietFor) / 1000.0, 0, 'f', 1)
                                     .arg(stream, source)
                                     .arg(renew ? QStringLiteral("opening the stream anew")
                                                : QStringLiteral("waiting for the source"));
  }
  // Asked again, and opened anew, ever less often while it stays silent.
  d->nextRenew = NowMs() + d->renewMs;
  d->renewMs = std::min(d->renewMs * 2, kLongestRenewMs);
  if (!renew) return;
  ++d->renewals;
  // The device-switch path: blocks, ring and down-mix go on to the new one.
  Reconcile(d, true);
}

void Answered(HWAVEIN d, int which) {
  pa_operation_unref(d->asking[which]);
  d->asking[which] = nullptr;
  if (++d->word.answers == 2) Decide(d);
}

// Asks the server for the stream and its source.
void Ask(HWAVEIN d) {
  Core& core = Core::Get();
  StopAsking(d);
  d->word = StallWord{};
  if (d->stream) d->word.stream = pa_stream_get_index(d->stream);
  d->asking[0] = pa_context_get_source_output_info_list(
      core.Context(),
      [](pa_context*, const pa_source_output_info* info, int eol, void* self) {
        auto* dev = static_cast<HWAVEIN>(self);
        if (eol != 0 || !info) {
          Answered(dev, 0);
          return;
        }
        bool ours = false;
        if (dev->stream) {
          ours = info->index == dev->word.stream;
        } else if (dev->capture) {
          const char* id = pa_proplist_gets(info->proplist, PW_KEY_OBJECT_ID);
          ours = id && std::strtoul(id, nullptr, 10) == dev->capture->NodeId();
        }
        if (!ours) return;
        StallWord& w = dev->word;
        w.found = true;
        w.stream = info->index;
        w.corked = info->corked != 0;
        w.recordsFrom = info->source;
      },
      d);
  d->asking[1] = pa_context_get_source_info_by_name(
      core.Context(), d->source.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* self) {
        auto* dev = static_cast<HWAVEIN>(self);
        if (eol != 0 || !info) {
          // The end, or a source the server does not know.
          Answered(dev, 1);
          return;
        }
        dev->word.source = info->index;
        dev->word.sourceState = info->state;
      },
      d);
  // Calls that were not even sent leave nothing to wait for.
  for (int which = 0; which < 2; ++which)
    if (!d->asking[which]) ++d->word.answers;
  if (d->word.answers == 2) Decide(d);
}

void OnWatch(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
  auto* d = static_cast<HWAVEIN>(self);
  api->time_free(e);
  d->watch = nullptr;
  // Stopped, between streams or connections: the next stream starts it again.
  if (!d->running || (!d->stream && !d->capture) || !Core::Get().Ready()) return;
  const int64_t now = NowMs();
  const int64_t last = d->lastSound.load(std::memory_order_relaxed);
  if (d->stalled) {
    if (last > d->stallAt) {
      if (d->said)
        qCInfo(lcPulse).noquote()
            << QStringLiteral("capture: sound back from \"%1\" after %2 s, %3 stream(s) opened anew")
                   .arg(QString::fromStdString(d->source))
                   .arg(static_cast<double>(now - d->stallAt + d->quietFor) / 1000.0, 0, 'f', 1)
                   .arg(d->renewals);
      StopAsking(d);
      d->stalled = false;
      ArmWatch(d, last + kStallMs);
      return;
    }
    if (now >= d->nextRenew && !d->asking[0] && !d->asking[1]) Ask(d);
    ArmWatch(d, now + kStallTickMs);
    return;
  }
  const int64_t quietSince = std::max(last, d->watchFrom);
  if (now - quietSince < kStallMs) {
    ArmWatch(d, quietSince + kStallMs);
    return;
  }
  d->stalled = true;
  d->said = false;
  d->stallAt = now;
  d->quietFor = now - quietSince;
  d->renewals = 0;
  d->renewMs = kFirstRenewMs;
  d->nextRenew = now;
  Ask(d);
  if (d->stalled && !d->watch) ArmWatch(d, now + kStallTickMs);
}

void ArmWatch(HWAVEIN d, int64_t at) {
  if (d->watch) return;
  d->watch = Core::Get().Timer(static_cast<int>(std::max<int64_t>(at - NowMs(), 0)), &OnWatch, d);
}

// Lock held. A stream just opened or started gets the stall time from now;
// during a stall (the watch may have ended with a connection) the next
// look comes as the stall's own.
void Watch(HWAVEIN d) {
  ZV_ASSERT_LOCKED();
  if (!d->running || (!d->stream && !d->capture)) return;
  d->watchFrom = NowMs();
  ArmWatch(d, d->watchFrom + (d->stalled ? kStallTickMs : kStallMs));
}

void Listen(HWAVEIN d) {
  zv::pulse::Core::ConnectionListener l;
  l.lost = [d] {
    // The stream is gone with the connection; the blocks come back once
    // with what they hold, and blocks queued from now on wait.
    DropStream(d);
    DataLock dataLock(DataMutex());
    HandBackAll(d);
  };
  l.back = [d] { Reconcile(d); };
  l.topology = [d] { Reconcile(d); };
  d->listener = Core::Get().AddConnectionListener(std::move(l));
}

bool FormatSupported(const WAVEFORMATEX& f) {
  return f.wFormatTag == WAVE_FORMAT_PCM && f.nChannels == 1 && f.nSamplesPerSec == 8000 &&
         f.wBitsPerSample == 8 && f.nBlockAlign == 1 && f.nAvgBytesPerSec == 8000;
}

MMRESULT CheckHeader(const WAVEHDR* pwh, UINT cbwh) {
  if (!pwh || cbwh != sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  if (!pwh->lpData || pwh->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

}  // namespace

UINT zv::capture::PulseWaveIn::GetNumDevs() {
  Core& core = Core::Get();
  if (!core.Connect()) return 0;
  Lock lock;
  return static_cast<UINT>(core.CaptureSources().size());
}

MMRESULT zv::capture::PulseWaveIn::Open(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                    DWORD_PTR, DWORD fdwOpen) {
  ZV_ASSERT_APP_THREAD();
  if (!phwi || !pwfx) return MMSYSERR_INVALPARAM;
  DWORD kind = fdwOpen & kCallbackTypeMask;
  if (kind != CALLBACK_WINDOW && kind != kCallbackNull) return MMSYSERR_INVALFLAG;
  if (!FormatSupported(*pwfx)) return WAVERR_BADFORMAT;

  Core& core = Core::Get();
  if (!core.Connect()) return MMSYSERR_NODRIVER;
  Lock lock;
  // Which protocol captures is known a moment after the topology. Asked
  // first, so that the link hears of a lost connection before any device.
  NativeLink& native = NativeLink::Get();
  core.WaitFor([&native] { return native.Settled(); });
  std::string source;
  if (uDeviceID == WAVE_MAPPER) {
    source = core.DefaultCaptureSource();
  } else {
    std::vector<std::string> sources = core.CaptureSources();
    if (uDeviceID < sources.size()) source = sources[uDeviceID];
  }
  if (!core.Ready()) return MMSYSERR_NODRIVER;
  if (source.empty()) return MMSYSERR_BADDEVICEID;

  auto* d = new HWAVEIN__;
  d->wnd = kind == CALLBACK_WINDOW ? reinterpret_cast<HWND>(dwCallback) : nullptr;
  d->mapper = uDeviceID == WAVE_MAPPER;
  d->fixedSource = source;
  MMRESULT result = MMSYSERR_NOERROR;
  if (!OpenStream(d, source)) {
    result = MMSYSERR_NODRIVER;
  } else if (zv::pipewire::Capture* c = d->capture) {
    using State = zv::pipewire::Capture::State;
    core.WaitFor([c] { return c->GetState() != State::Opening; }, kStreamTimeoutMs);
    if (c->GetState() != State::Ready) result = MMSYSERR_NODRIVER;
  } else {
    // The one wait of the device: the opening answer.
    pa_stream* s = d->stream;
    core.WaitFor([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; }, kStreamTimeoutMs);
    if (pa_stream_get_state(s) != PA_STREAM_READY)
      result = pa_context_errno(core.Context()) == PA_ERR_NOENTITY ? MMSYSERR_BADDEVICEID : MMSYSERR_NODRIVER;
  }
  if (result != MMSYSERR_NOERROR) {
    DropStream(d);
    delete d;
    return result;
  }
  Listen(d);
  d->live = true;
  {
    std::lock_guard guard(g_registryMutex);
    g_devices.insert(d);
  }
  *phwi = d;
  return MMSYSERR_NOERROR;
}

MMRESULT zv::capture::PulseWaveIn::PrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  ZV_ASSERT_APP_THREAD();
  Lock lock;
  if (!Known(hwi)) return MMSYSERR_INVALHANDLE;
  if (MMRESULT r = CheckHeader(pwh, cbwh)) return r;
  DataLock dataLock(DataMutex());
  if (Queued(hwi, pwh)) return WAVERR_STILLPLAYING;
  pwh->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT zv::capture::PulseWaveIn::UnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  ZV_ASSERT_APP_THREAD();
  Lock lock;
  if (!Known(hwi)) return MMSYSERR_INVALHANDLE;
  if (!pwh || cbwh != sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  DataLock dataLock(DataMutex());
  if (Queued(hwi, pwh)) return WAVERR_STILLPLAYING;
  pwh->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

// Taken also while the server is away: the block waits for the next stream.
MMRESULT zv::capture::PulseWaveIn::AddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh) {
  ZV_ASSERT_APP_THREAD();
  // A block we handed back comes again: the window has handled it.
  if (pwh && cbwh == sizeof(WAVEHDR) && (pwh->dwFlags & ~WHDR_ZV_UNHEARD) == (WHDR_DONE | WHDR_PREPARED) && pwh->lpData &&
      pwh->dwBytesRecorded > 0 && pwh->dwBytesRecorded <= pwh->dwBufferLength &&
      Known(hwi)) {
    // The recorder writes files here: never with the pulse thread held up.
    ZV_ASSERT_NOT_LOCKED();
    zv::tap::Handled(reinterpret_cast<const uint8_t*>(pwh->lpData), pwh->dwBytesRecorded);
  }
  Lock lock;
  if (!Known(hwi)) return MMSYSERR_INVALHANDLE;
  if (MMRESULT r = CheckHeader(pwh, cbwh)) return r;
  if (!(pwh->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  DataLock dataLock(DataMutex());
  if (Queued(hwi, pwh)) return WAVERR_STILLPLAYING;
  pwh->dwBytesRecorded = 0;
  pwh->dwFlags = WHDR_PREPARED | WHDR_INQUEUE;
  pwh->lpNext = nullptr;
  if (hwi->tail) hwi->tail->lpNext = pwh;
  else hwi->head = pwh;
  hwi->tail = pwh;
  if (hwi->running) FillFromWaiting(hwi);
  return MMSYSERR_NOERROR;
}

MMRESULT zv::capture::PulseWaveIn::Start(HWAVEIN hwi) {
  ZV_ASSERT_APP_THREAD();
  Lock lock;
  if (!Known(hwi)) return MMSYSERR_INVALHANDLE;
  if (hwi->running) return MMSYSERR_NOERROR;
  {
    DataLock dataLock(DataMutex());
    hwi->running = true;
  }
  if (zv::pipewire::Capture* c = hwi->capture; c && c->GetState() == zv::pipewire::Capture::State::Ready) {
    // As below: waited for until the stream runs in the graph. Sound that
    // comes before would find the stream not yet joined, and be lost.
    c->SetActive(true);
    Core::Get().WaitFor([c] { return c->Streaming() || c->GetState() == zv::pipewire::Capture::State::Failed; });
    Watch(hwi);
  } else if (hwi->stream && pa_stream_get_state(hwi->stream) == PA_STREAM_READY) {
    // Waited for (bounded), so that sound fed after the start is captured;
    // it is called once, at start-up.
    Core::Get().Await(pa_stream_cork(hwi->stream, 0, nullptr, nullptr));
    Watch(hwi);
  } else {
    // Opening or gone: the next stream starts uncorked.
    DropStream(hwi);
    Reconcile(hwi);
  }
  return MMSYSERR_NOERROR;
}

// Neither reset nor close waits for the server.
MMRESULT zv::capture::PulseWaveIn::Reset(HWAVEIN hwi) {
  ZV_ASSERT_APP_THREAD();
  Lock lock;
  if (!Known(hwi)) return MMSYSERR_INVALHANDLE;
  {
    DataLock dataLock(DataMutex());
    hwi->running = false;
  }
  StopWatch(hwi);
  if (zv::pipewire::Capture* c = hwi->capture) {
    c->SetActive(false);
    c->Flush();
  }
  if (hwi->stream && pa_stream_get_state(hwi->stream) == PA_STREAM_READY) {
    if (pa_operation* op = pa_stream_cork(hwi->stream, 1, nullptr, nullptr)) pa_operation_unref(op);
    if (pa_operation* op = pa_stream_flush(hwi->stream, nullptr, nullptr)) pa_operation_unref(op);
  }
  DataLock dataLock(DataMutex());
  hwi->waiting.Clear();
  hwi->mix.Reset(hwi->mix.Channels());
  // Posted before we return, so the notices precede anything the caller
  // posts next.
  HandBackAll(hwi);
  return MMSYSERR_NOERROR;
}

MMRESULT zv::capture::PulseWaveIn::Close(HWAVEIN hwi) {
  ZV_ASSERT_APP_THREAD();
  Lock lock;
  if (!Known(hwi)) return MMSYSERR_INVALHANDLE;
  {
    DataLock dataLock(DataMutex());
    if (hwi->head) return WAVERR_STILLPLAYING;
    hwi->running = false;
  }
  {
    std::lock_guard guard(g_registryMutex);
    g_devices.erase(hwi);
  }
  Core::Get().RemoveConnectionListener(hwi->listener);
  StopWatch(hwi);
  DropStream(hwi);
  delete hwi;
  return MMSYSERR_NOERROR;
}

bool zv::capture::PulseWaveIn::Running() {
  Lock lock;
  std::lock_guard guard(g_registryMutex);
  // A device waiting for its server counts: its blocks come when it is back.
  for (HWAVEIN d : g_devices)
    if (d->running) return true;
  return false;
}

zv::capture::PulseWaveIn& zv::capture::TheWaveIn() {
  static auto* w = new PulseWaveIn;
  return *w;
}
