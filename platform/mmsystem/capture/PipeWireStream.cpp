// SPDX-License-Identifier: GPL-3.0-or-later
#include "PipeWireStream.h"

#include <pipewire/keys.h>
#include <pulse/proplist.h>
#include <spa/utils/result.h>

#include <cstdlib>

#include "common/ThreadRules.h"

namespace zv::capture {

namespace {

using pipewire::Capture;

// PipeWire's own stream is handed each cycle's sound as the cycle ends, on
// its data thread, once a cycle. A block's last byte then waits up to a
// cycle: at a block (128 ms) the reduction came up to 260 ms after the
// sound; half a block keeps it within 200 ms, at less than half of what
// the pulse server's 32 ms cost us and the server. The graph takes cycles
// of a power of two only, so nothing lies between the two; at half a block
// the data thread wakes 16 times a second and the window 8 (once a block).
constexpr uint32_t kCycleFrames = 512;

}  // namespace

PipeWireStream::~PipeWireStream() {
  ZV_ASSERT_LOCKED();
  if (capture_) capture_->Close();
}

bool PipeWireStream::Open(const std::string& source, const pa_channel_map& map, bool active) {
  ZV_ASSERT_LOCKED();
  source_ = source;
  int error = 0;
  capture_ = Capture::Open(link_, source, map, FragmentFrames(kCycleFrames), active,
                           {this, &PipeWireStream::OnSound, &PipeWireStream::OnChanged}, &error);
  if (!capture_) {
    SayFailed(spa_strerror(error), false);
    return false;
  }
  return true;
}

void PipeWireStream::OnSound(void* self, const uint8_t* data, size_t n) {
  static_cast<PipeWireStream*>(self)->owner_.Deliver(data, n);
}

void PipeWireStream::OnChanged(void* self) {
  auto* stream = static_cast<PipeWireStream*>(self);
  // Null while Capture::Open itself tells of the stream's first steps.
  if (const Capture* c = stream->capture_) {
    switch (c->GetState()) {
      case Capture::State::Ready:
        stream->taken_ = true;
        break;
      case Capture::State::Failed:
        if (stream->said_) break;
        stream->said_ = true;
        stream->SayFailed(c->Error().empty() ? c->StateName() : c->Error().c_str(), stream->taken_);
        break;
      case Capture::State::Opening:
        break;
    }
  }
  // The last word: the owner may drop the stream.
  stream->owner_.StreamChanged();
}

Stream::State PipeWireStream::GetState() const {
  if (!capture_) return State::Opening;
  switch (capture_->GetState()) {
    case Capture::State::Opening: return State::Opening;
    case Capture::State::Ready: return State::Ready;
    case Capture::State::Failed: return State::Failed;
  }
  return State::Failed;
}

bool PipeWireStream::Through(const pipewire::Link* link) const {
  return link && capture_ && capture_->GetLink() == link;
}

void PipeWireStream::SetActive(bool active) {
  ZV_ASSERT_LOCKED();
  if (capture_) capture_->SetActive(active);
}

bool PipeWireStream::Streaming() const { return capture_ && capture_->Streaming(); }

void PipeWireStream::Flush() {
  ZV_ASSERT_LOCKED();
  if (capture_) capture_->Flush();
}

bool PipeWireStream::Lists(const pa_source_output_info& info) const {
  const char* id = pa_proplist_gets(info.proplist, PW_KEY_OBJECT_ID);
  return capture_ && id && std::strtoul(id, nullptr, 10) == capture_->NodeId();
}

bool PipeWireStream::Node(uint32_t& id, const char*& state) const {
  if (!capture_) return false;
  id = capture_->NodeId();
  state = capture_->StateName();
  return true;
}

}  // namespace zv::capture
