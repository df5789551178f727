// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A capture stream of PipeWire's own protocol, over the link NativeLink
// chose: the device's side of a pipewire::Capture. Its sound comes on
// PipeWire's data thread with DataMutex() held, its changes on the pulse
// thread with the lock held.
#include <pulse/channelmap.h>
#include <pulse/introspect.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "PipeWireCapture.h"
#include "Stream.h"

namespace zv::capture {

class PipeWireStream final : public Stream {
 public:
  PipeWireStream(pipewire::Link& link, StreamOwner& owner) : Stream(owner), link_(link) {}
  ~PipeWireStream() override;

  bool Open(const std::string& source, const pa_channel_map& map, bool active) override;
  State GetState() const override;
  bool NoSuchSource() const override { return false; }
  bool Through(const pipewire::Link* link) const override;
  void SetActive(bool active) override;
  bool Streaming() const override;
  void Flush() override;
  bool Lists(const pa_source_output_info& info) const override;
  bool CorkedWhenIdle() const override { return true; }
  bool Node(uint32_t& id, const char*& state) const override;

 private:
  static void OnSound(void* self, const uint8_t* data, size_t n);
  static void OnChanged(void* self);

  pipewire::Link& link_;
  pipewire::Capture* capture_ = nullptr;
  bool taken_ = false;  // the server made it ready once
  bool said_ = false;   // its failure is in the log
};

}  // namespace zv::capture
