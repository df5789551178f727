// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A capture stream of the pulse protocol: a record stream on the shared
// connection, kept on its source, corked while the device is stopped. Its
// callbacks run on the pulse thread with the lock held; the sound is handed
// on with DataMutex() taken as well.
#include <pulse/channelmap.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Stream.h"

namespace zv::capture {

class PulseStream final : public Stream {
 public:
  explicit PulseStream(StreamOwner& owner) : Stream(owner) {}
  ~PulseStream() override;

  bool Open(const std::string& source, const pa_channel_map& map, bool active) override;
  State GetState() const override;
  bool NoSuchSource() const override;
  bool Through(const pipewire::Link* link) const override;
  void SetActive(bool active) override;
  bool Streaming() const override;
  void Flush() override;
  bool Lists(const pa_source_output_info& info) const override;
  bool CorkedWhenIdle() const override { return false; }
  bool Node(uint32_t&, const char*&) const override { return false; }

 private:
  static void OnRead(pa_stream* s, size_t, void* self);
  static void OnState(pa_stream* s, void* self);
  bool Ready() const;
  void Release();

  pa_stream* stream_ = nullptr;
  bool corked_ = true;
  bool taken_ = false;  // the server made it ready once
};

}  // namespace zv::capture
