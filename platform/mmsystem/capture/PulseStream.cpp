// SPDX-License-Identifier: GPL-3.0-or-later
#include "PulseStream.h"

#include <pulse/context.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <pulse/operation.h>
#include <pulse/sample.h>

#include <mutex>

#include "DataMutex.h"
#include "common/ThreadRules.h"
#include "server/PulseCore.h"

namespace zv::capture {

namespace {

using pulse::Core;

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

const char* Reason() { return pa_strerror(pa_context_errno(Core::Get().Context())); }

}  // namespace

PulseStream::~PulseStream() { Release(); }

bool PulseStream::Open(const std::string& source, const pa_channel_map& map, bool active) {
  ZV_ASSERT_LOCKED();
  Core& core = Core::Get();
  source_ = source;
  const pa_sample_spec sampleSpec{PA_SAMPLE_U8, 8000, map.channels};
  stream_ = pa_stream_new(core.Context(), "capture", &sampleSpec, &map);
  if (!stream_) {
    SayFailed(Reason(), false);
    return false;
  }
  corked_ = !active;
  pa_stream_set_state_callback(stream_, &PulseStream::OnState, this);
  pa_stream_set_read_callback(stream_, &PulseStream::OnRead, this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize =
      FragmentFrames(core.PipeWire() ? kFragmentFramesPipeWire : kFragmentFramesPulseAudio) * map.channels;
  // Corked until waveInStart: nothing is captured before it. Never moved
  // by the server: it would follow a default that is a monitor.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                              (active ? 0 : PA_STREAM_START_CORKED));
  if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
    SayFailed(Reason(), false);
    Release();
    return false;
  }
  return true;
}

void PulseStream::Release() {
  ZV_ASSERT_LOCKED();
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseStream::OnRead(pa_stream* s, size_t, void* self) {
  StreamOwner& owner = static_cast<PulseStream*>(self)->owner_;
  std::lock_guard dataLock(DataMutex());
  for (;;) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
    owner.Deliver(static_cast<const uint8_t*>(data), n);
    pa_stream_drop(s);
  }
}

void PulseStream::OnState(pa_stream* s, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      stream->taken_ = true;
      break;
    case PA_STREAM_FAILED:
      stream->SayFailed(Reason(), stream->taken_);
      break;
    default:
      break;
  }
  // The last word: the owner may drop the stream.
  stream->owner_.StreamChanged();
}

bool PulseStream::Ready() const { return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY; }

Stream::State PulseStream::GetState() const {
  if (!stream_) return State::Failed;
  switch (pa_stream_get_state(stream_)) {
    case PA_STREAM_CREATING: return State::Opening;
    case PA_STREAM_READY: return State::Ready;
    default: return State::Failed;
  }
}

bool PulseStream::NoSuchSource() const { return pa_context_errno(Core::Get().Context()) == PA_ERR_NOENTITY; }

bool PulseStream::Through(const pipewire::Link* link) const { return link == nullptr; }

void PulseStream::SetActive(bool active) {
  ZV_ASSERT_LOCKED();
  if (!Ready()) return;
  corked_ = !active;
  if (!active) {
    if (pa_operation* op = pa_stream_cork(stream_, 1, nullptr, nullptr)) pa_operation_unref(op);
    return;
  }
  // Waited for (bounded), so that sound fed after the start is captured;
  // it is called once, at start-up. Nothing of the stream is touched after:
  // it may be gone.
  Core::Get().Await(pa_stream_cork(stream_, 0, nullptr, nullptr));
}

bool PulseStream::Streaming() const { return Ready() && !corked_; }

void PulseStream::Flush() {
  ZV_ASSERT_LOCKED();
  if (!Ready()) return;
  if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
}

bool PulseStream::Lists(const pa_source_output_info& info) const {
  return Ready() && info.index == pa_stream_get_index(stream_);
}

}  // namespace zv::capture
