// SPDX-License-Identifier: GPL-3.0-or-later
#include "WaveIn.h"
// Wave input: one record stream per open device, u8 8000 Hz in the
// source's own channel count, averaged here to mono: servers differ in
// their own down-mix (PipeWire's pulse server sums, PulseAudio averages).
// The stream is a pulse one, or on PipeWire a stream of its own protocol
// (NativeLink says which); either way the same code gathers what it brings
// into the queued blocks and hands each full block back with MM_WIM_DATA.
// Blocks are chained through their own lpNext, so nothing is allocated
// while capturing. Sound that finds no block waits in a ring and fills the
// next queued one at once.
//
// An open device outlives its streams: when the server goes away the
// queued blocks come back once with what they hold and new blocks wait in
// the queue; when a connection is back, or the default input changes, or
// the source disappears, the device opens a new stream on the right source
// by itself. It never records a monitor of an output. A started device
// whose stream stalls is looked after by its StallWatch.
#include <pulse/channelmap.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "DataMutex.h"
#include "DownMix.h"
#include "NativeLink.h"
#include "PipeWireCapture.h"
#include "PipeWireStream.h"
#include "PulseStream.h"
#include "Ring.h"
#include "StallWatch.h"
#include "Stream.h"
#include "common/ThreadRules.h"
#include "mmsystem/Tap.h"
#include "mmsystem/mmsystem.h"
#include "server/PulseCore.h"

// One open capture device. Everything but wnd is guarded by the mainloop
// lock; the pulse thread reaches it only through the stream's callbacks
// and the stall watch. What sound fills (the queue, the ring, running) is
// guarded by DataMutex() as well: PipeWire brings sound on a thread of its
// own, which takes only that.
struct HWAVEIN__ final : zv::capture::StreamOwner, zv::capture::StallWatch::Subject {
  HWAVEIN__() : watch(*this) {}

  // The stream's thread, DataMutex() held.
  void Deliver(const uint8_t* data, size_t n) override;
  void StreamChanged() override;
  const zv::capture::Stream* Watched() const override { return running && stream ? stream.get() : nullptr; }
  void Renew() override;

  HWND wnd = nullptr;
  std::unique_ptr<zv::capture::Stream> stream;
  uint64_t dropped = 0;     // streams dropped so far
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
  zv::capture::StallWatch watch;
};

namespace {

using zv::capture::DataMutex;
using zv::capture::NativeLink;
using zv::capture::Stream;
using zv::pulse::Core;
using zv::pulse::Lock;
using DataLock = std::lock_guard<zv::rules::Mutex>;

constexpr DWORD kCallbackTypeMask = 0x00070000;
constexpr DWORD kCallbackNull = 0;
constexpr BYTE kSilence = 128;
// How long a new stream's silence is taken for its own.
constexpr int64_t kFreshMs = 1000;
constexpr int kStreamTimeoutMs = 3000;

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

bool StreamGood(HWAVEIN d) { return d->stream && d->stream->GetState() != Stream::State::Failed; }

// The source the stream records from; empty between streams.
const std::string& SourceOf(HWAVEIN d) {
  static const std::string none;
  return d->stream ? d->stream->Source() : none;
}

// Lock held. Detaches and releases the stream without waiting for the
// server: a stalled server must not stall the caller.
void DropStream(HWAVEIN d) {
  ZV_ASSERT_LOCKED();
  d->watch.Forget();
  if (!d->stream) return;
  d->stream.reset();
  ++d->dropped;
}

// Lock held. Starts a record stream on source, of the protocol capture
// goes through now; the server's answer comes later, as a change.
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
  if (zv::pipewire::Link* link = NativeLink::Get().Ready())
    d->stream = std::make_unique<zv::capture::PipeWireStream>(*link, *d);
  else
    d->stream = std::make_unique<zv::capture::PulseStream>(*d);
  if (!d->stream->Open(source, map, d->running)) {
    DropStream(d);
    return false;
  }
  d->watch.Begin();
  return true;
}

// Lock held. Puts the stream on the source it should record from now;
// anew: a new stream even where the one there looks good.
void Reconcile(HWAVEIN d, bool anew = false) {
  ZV_ASSERT_LOCKED();
  Core& core = Core::Get();
  if (!core.Ready() || !core.TopologyKnown() || !NativeLink::Get().Settled()) return;
  std::string target;
  if (d->mapper) {
    target = core.PickCaptureSource(SourceOf(d));
  } else {
    for (const auto& name : core.CaptureSources())
      if (name == d->fixedSource) target = name;
  }
  // A stream of the other protocol than NativeLink's choice goes too.
  const zv::pipewire::Link* link = NativeLink::Get().Ready();
  if (!anew && StreamGood(d) && d->stream->Through(link) && SourceOf(d) == target) return;
  DropStream(d);
  if (!target.empty()) OpenStream(d, target);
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

void HWAVEIN__::Deliver(const uint8_t* data, size_t n) {
  watch.Heard();
  if (running) Gather(this, data, n);
}

void HWAVEIN__::StreamChanged() {
  // Our source went away (the stream does not move) or the server killed
  // the stream: find the next source. Queued blocks stay and fill from it.
  if (live && stream && stream->GetState() == Stream::State::Failed) Reconcile(this);
  Core::Get().Signal();
}

void HWAVEIN__::Renew() { Reconcile(this, true); }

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
  } else {
    // The one wait of the device: the opening answer. Not yet listening,
    // the device keeps its stream meanwhile.
    const Stream* s = d->stream.get();
    core.WaitFor([s] { return s->GetState() != Stream::State::Opening; }, kStreamTimeoutMs);
    if (s->GetState() != Stream::State::Ready) result = s->NoSuchSource() ? MMSYSERR_BADDEVICEID : MMSYSERR_NODRIVER;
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
  if (Stream* s = hwi->stream.get(); s && s->GetState() == Stream::State::Ready) {
    // Waited for (bounded) until the stream takes sound: sound fed after
    // the start is captured, while sound that came before would find a
    // PipeWire stream not yet joined to the graph, and be lost. Called once,
    // at start-up. The stream may be dropped meanwhile.
    const uint64_t dropped = hwi->dropped;
    s->SetActive(true);
    Core::Get().WaitFor([hwi, s, dropped] {
      return hwi->dropped != dropped || s->Streaming() || s->GetState() == Stream::State::Failed;
    });
    hwi->watch.Begin();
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
  hwi->watch.Stop();
  if (Stream* s = hwi->stream.get()) {
    s->SetActive(false);
    s->Flush();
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
  hwi->watch.Stop();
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
