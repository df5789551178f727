// SPDX-License-Identifier: GPL-3.0-or-later
#include "PipeWireCapture.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "DataMutex.h"

namespace zv::pipewire {

using capture::DataMutex;

namespace {

// Later calls pass straight through, so every Link can ask for the set-up without knowing whether
// another one came before it.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The two libraries number channel positions differently, so each is translated by name. The
// auxiliary ones run consecutively in both, which lets an offset do: AUX3 becomes
// SPA_AUDIO_CHANNEL_AUX0 + 3. A position with no counterpart here becomes UNKNOWN; the channel
// itself is still captured.
uint32_t ToSpa(pa_channel_position_t p) {
  if (p >= PA_CHANNEL_POSITION_AUX0 && p <= PA_CHANNEL_POSITION_AUX31)
    return SPA_AUDIO_CHANNEL_AUX0 + static_cast<uint32_t>(p - PA_CHANNEL_POSITION_AUX0);
  switch (p) {
    case PA_CHANNEL_POSITION_MONO: return SPA_AUDIO_CHANNEL_MONO;
    case PA_CHANNEL_POSITION_FRONT_LEFT: return SPA_AUDIO_CHANNEL_FL;
    case PA_CHANNEL_POSITION_FRONT_RIGHT: return SPA_AUDIO_CHANNEL_FR;
    case PA_CHANNEL_POSITION_FRONT_CENTER: return SPA_AUDIO_CHANNEL_FC;
    case PA_CHANNEL_POSITION_REAR_CENTER: return SPA_AUDIO_CHANNEL_RC;
    case PA_CHANNEL_POSITION_REAR_LEFT: return SPA_AUDIO_CHANNEL_RL;
    case PA_CHANNEL_POSITION_REAR_RIGHT: return SPA_AUDIO_CHANNEL_RR;
    case PA_CHANNEL_POSITION_LFE: return SPA_AUDIO_CHANNEL_LFE;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return SPA_AUDIO_CHANNEL_FLC;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return SPA_AUDIO_CHANNEL_FRC;
    case PA_CHANNEL_POSITION_SIDE_LEFT: return SPA_AUDIO_CHANNEL_SL;
    case PA_CHANNEL_POSITION_SIDE_RIGHT: return SPA_AUDIO_CHANNEL_SR;
    case PA_CHANNEL_POSITION_TOP_CENTER: return SPA_AUDIO_CHANNEL_TC;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: return SPA_AUDIO_CHANNEL_TFL;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: return SPA_AUDIO_CHANNEL_TFR;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: return SPA_AUDIO_CHANNEL_TFC;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT: return SPA_AUDIO_CHANNEL_TRL;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: return SPA_AUDIO_CHANNEL_TRR;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER: return SPA_AUDIO_CHANNEL_TRC;
    default: return SPA_AUDIO_CHANNEL_UNKNOWN;
  }
}

}  // namespace

// A spa_hook is linked by address into the listener list of the object it watches, so it sits in
// its own heap block, and must be removed from that list before the block is freed.
struct Link::Hook {
  spa_hook core{};
};

struct Capture::Hook {
  spa_hook stream{};
};

// May end in Failed without calling changed, when no core could be made, so the caller has to look
// at GetState() once the constructor returns. Otherwise the state stays Connecting until OnInfo or
// OnDone decides it from the loop.
Link::Link(pulse::Loop& loop, uint32_t cookie, std::function<void()> changed)
    : loop_(loop), cookie_(cookie), changed_(std::move(changed)) {
  InitOnce();
  hook_ = new Hook;
  pwLoop_ = pw_loop_new(nullptr);
  if (pwLoop_)
    context_ = pw_context_new(pwLoop_, pw_properties_new(PW_KEY_CONFIG_NAME, "client.conf", nullptr), 0);
  // The default remote: a desktop's own, or what PIPEWIRE_REMOTE and
  // PIPEWIRE_RUNTIME_DIR name.
  if (context_) core_ = pw_context_connect(context_, nullptr, 0);
  // io_ and reap_ are still null here; the destructor checks each handle for that reason.
  if (!core_) {
    state_ = State::Failed;
    return;
  }
  // Static because PipeWire keeps the pointer to the table, not a copy of it.
  static const pw_core_events events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.info = &Link::OnInfo;
    e.done = &Link::OnDone;
    e.error = &Link::OnError;
    return e;
  }();
  pw_core_add_listener(core_, &hook_->core, &events, this);
  reap_ = pw_loop_add_event(pwLoop_, &Link::OnReap, this);
  pa_mainloop_api* api = loop_.Api();
  // The PipeWire loop has no thread of its own: its fd becoming readable on the pulse loop is what
  // makes OnIo run it.
  io_ = api->io_new(api, pw_loop_get_fd(pwLoop_), PA_IO_EVENT_INPUT, &Link::OnIo, this);
  // The info comes first on a new connection; a server that never sends
  // it is not one to use.
  Sync();
}

// Captures still open outlive the link. Each loses its owner and its stream, and is left Failed
// with a null link_, so that its holder can still query it and later call Close(), which then
// deletes it at once.
Link::~Link() {
  Reap();
  for (Capture* c : live_) {
    {
      // Taken for the owner alone and released before Destroy(): the data thread may be waiting
      // for this mutex in OnProcess, and tearing the stream down has to wait for that thread.
      std::lock_guard guard(DataMutex());
      c->owner_ = {};
    }
    c->Destroy();
    c->link_ = nullptr;
    c->state_ = Capture::State::Failed;
  }
  live_.clear();
  // Teardown runs from user to used: the watch goes first so OnIo cannot run again, the listener
  // leaves the core before the disconnect frees it, and the loop outlasts the context built on it.
  pa_mainloop_api* api = loop_.Api();
  if (io_) api->io_free(io_);
  if (reap_) pw_loop_destroy_source(pwLoop_, reap_);
  if (core_) {
    spa_hook_remove(&hook_->core);
    pw_core_disconnect(core_);
  }
  if (context_) pw_context_destroy(context_);
  if (pwLoop_) pw_loop_destroy(pwLoop_);
  delete hook_;
}

// Returns the number to pass to Synced(), or 0 when the link has failed or fails in this call. In
// that last case changed_ has already run by the time it returns.
int Link::Sync() {
  if (!core_ || state_ == State::Failed) return 0;
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  // A failed call leaves nothing to wait for.
  if (seq < 0) {
    Fail();
    return 0;
  }
  return seq;
}

// The zero timeout handles what is pending and returns, so the pulse loop is never held up waiting
// for PipeWire.
void Link::OnIo(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
  auto* link = static_cast<Link*>(self);
  pw_loop_enter(link->pwLoop_);
  pw_loop_iterate(link->pwLoop_, 0);
  pw_loop_leave(link->pwLoop_);
}

// Only the first info decides; later ones, sent when the server's properties change, find the
// state settled. A different cookie means another instance, and the link fails though the
// connection itself works.
void Link::OnInfo(void* self, const pw_core_info* info) {
  auto* link = static_cast<Link*>(self);
  if (link->state_ != State::Connecting) return;
  link->state_ = info->cookie == link->cookie_ ? State::Ready : State::Failed;
  link->changed_();
}

// Answers come in the order of the requests, so the info should precede the constructor's sync.
// Still Connecting here means it never came. The maximum keeps synced_ from going backwards.
void Link::OnDone(void* self, uint32_t id, int seq) {
  auto* link = static_cast<Link*>(self);
  if (id != PW_ID_CORE) return;
  link->synced_ = std::max(link->synced_, seq);
  if (link->state_ == State::Connecting) {
    link->state_ = State::Failed;
  }
  link->changed_();
}

void Link::OnError(void* self, uint32_t id, int, int res, const char*) {
  auto* link = static_cast<Link*>(self);
  // An error of the core itself ends the connection (the server went away
  // or dropped us).
  if (id == PW_ID_CORE && res < 0) link->Fail();
}

// Live captures are marked Failed without a call to their own owners; only the link's changed_
// tells of it. The early return makes that happen once, however many errors follow.
void Link::Fail() {
  if (state_ == State::Failed) return;
  state_ = State::Failed;
  for (Capture* c : live_) c->state_ = Capture::State::Failed;
  changed_();
}

void Link::OnReap(void* self, uint64_t) { static_cast<Link*>(self)->Reap(); }

// The list is moved out first, so a capture closed while these are being destroyed lands in the
// fresh closed_ and not in the one being walked.
void Link::Reap() {
  auto closed = std::move(closed_);
  closed_.clear();
  for (Capture* c : closed) {
    c->Destroy();
    delete c;
  }
}

// On success the caller holds the capture until Close(). The owner's changed may already run from
// within this call, before the caller has the pointer.
Capture* Capture::Open(Link& link, const std::string& source, const pa_channel_map& map, uint32_t latencyFrames,
                       bool active, Owner owner, int* why) {
  if (link.state_ != Link::State::Ready || map.channels == 0) {
    *why = link.state_ != Link::State::Ready ? -ENOTCONN : -EINVAL;
    return nullptr;
  }
  char latency[32];
  // The latency is a fraction of a second at the stream's rate: 512 frames give "512/8000", or 64
  // ms.
  std::snprintf(latency, sizeof latency, "%u/8000", latencyFrames);
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_NODE_LATENCY, latency, PW_KEY_TARGET_OBJECT, source.c_str(),
                                           // Kept on its source: the server would follow a
                                           // default that is a monitor.
                                           PW_KEY_NODE_DONT_RECONNECT, "true",
                                           // The channels as the source has them: the
                                           // down-mix is ours, the same on every server.
                                           "stream.dont-remix", "true", nullptr);
  auto* c = new Capture;
  c->link_ = &link;
  c->owner_ = owner;
  // One byte a sample, so a frame has as many bytes as there are channels.
  c->frameBytes_ = map.channels;
  c->hook_ = new Hook;
  // The stream takes over props, whether or not it can be made, so they are not freed here.
  c->stream_ = pw_stream_new(link.core_, "capture", props);
  if (!c->stream_) {
    *why = -errno;
    delete c;
    return nullptr;
  }
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* self, pw_stream_state old, pw_stream_state state, const char* error) {
      OnState(self, old, state, error);
    };
    e.process = &Capture::OnProcess;
    return e;
  }();
  pw_stream_add_listener(c->stream_, &c->hook_->stream, &events, c);

  // A single fixed format is offered, so any conversion of rate or sample type happens before the
  // sound reaches OnProcess.
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_U8;
  info.rate = 8000;
  info.channels = map.channels;
  for (uint32_t i = 0; i < map.channels && i < SPA_AUDIO_MAX_CHANNELS; ++i) info.position[i] = ToSpa(map.map[i]);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  // The sound is taken on the data thread as it comes: one wake-up a cycle.
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                            PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT |
                                            (active ? 0 : PW_STREAM_FLAG_INACTIVE));
  if (const int res = pw_stream_connect(c->stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1); res < 0) {
    *why = res;
    c->Destroy();
    delete c;
    return nullptr;
  }
  // Listed only once connected: the failure paths above can delete the capture without the link
  // knowing of it.
  link.live_.push_back(c);
  return c;
}

Capture::~Capture() { delete hook_; }

// Safe to repeat, as stream_ is null afterwards. The hook is removed first, so destroying the
// stream brings no last state change to OnState.
void Capture::Destroy() {
  if (!stream_) return;
  spa_hook_remove(&hook_->stream);
  pw_stream_destroy(stream_);
  stream_ = nullptr;
}

// Clearing the owner under DataMutex() waits out a delivery in progress, and later ones find no
// owner. The caller may therefore free its own object as soon as this returns, though the stream
// lives a little longer.
void Capture::Close() {
  {
    std::lock_guard guard(DataMutex());
    owner_ = {};
  }
  // The link went first and has already destroyed the stream, so no callback can be running on it.
  if (!link_) {
    delete this;
    return;
  }
  // Possibly inside one of the stream's own callbacks: it is destroyed on
  // the link's next pass.
  std::erase(link_->live_, this);
  // The event makes the loop's fd readable, which leads through OnIo and OnReap to Reap(), where
  // the capture is deleted.
  link_->closed_.push_back(this);
  pw_loop_signal_event(link_->pwLoop_, link_->reap_);
}

void Capture::SetActive(bool active) {
  if (stream_) pw_stream_set_active(stream_, active);
}

// False discards what is queued; true would drain it instead.
void Capture::Flush() {
  if (stream_) pw_stream_flush(stream_, false);
}

uint32_t Capture::NodeId() const { return stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID; }

const char* Capture::StateName() const {
  if (!stream_) return "gone";
  return pw_stream_state_as_string(pw_stream_get_state(stream_, nullptr));
}

// An inactive stream stops at PAUSED once its format is agreed, so that already counts as Ready.
// Failed is final: a later PAUSED does not bring it back. The first error text is kept, since
// later states may carry none or a less telling one.
void Capture::OnState(void* self, int, int state, const char* error) {
  auto* c = static_cast<Capture*>(self);
  c->streaming_ = state == PW_STREAM_STATE_STREAMING;
  if (error && c->error_.empty()) c->error_ = error;
  switch (state) {
    case PW_STREAM_STATE_ERROR:
    case PW_STREAM_STATE_UNCONNECTED:
      c->state_ = State::Failed;
      break;
    case PW_STREAM_STATE_PAUSED:
    case PW_STREAM_STATE_STREAMING:
      if (c->state_ == State::Opening) c->state_ = State::Ready;
      break;
    default:
      break;
  }
  if (c->owner_.changed) c->owner_.changed(c->owner_.self);
}

// Runs on PipeWire's data thread and empties the queue. Each buffer is queued again even when
// there is no owner or no data, or the stream would run out of them.
void Capture::OnProcess(void* self) {
  auto* c = static_cast<Capture*>(self);
  std::lock_guard guard(DataMutex());
  while (pw_buffer* b = pw_stream_dequeue_buffer(c->stream_)) {
    const spa_data& d = b->buffer->datas[0];
    if (c->owner_.deliver && d.data && d.chunk) {
      // Offset and size are cut to the mapped memory, then to whole frames: with maxsize 1024,
      // offset 1000 and size 100, 24 bytes remain, and five channels leave 20 of them.
      const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
      uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
      size -= size % c->frameBytes_;
      if (size > 0) c->owner_.deliver(c->owner_.self, static_cast<const uint8_t*>(d.data) + offset, size);
    }
    pw_stream_queue_buffer(c->stream_, b);
  }
}

}  // namespace zv::pipewire
