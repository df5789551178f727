// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One record stream of a capture device, whichever protocol carries it: a
// pulse stream (PulseStream) or a stream of PipeWire's own (PipeWireStream).
// The device opens one on a source, lets it run or holds it, and drops it;
// the stream hands the device its sound and tells it when its state
// changed. The stall watch asks it how the server shows it.
#include <pulse/channelmap.h>
#include <pulse/introspect.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zv::pipewire {
class Link;
}

namespace zv::capture {

// What a stream tells the device it belongs to.
class StreamOwner {
 public:
  // n bytes of interleaved frames in the source's own channels; data null
  // is a hole in the stream (silence). On the thread the sound comes on,
  // DataMutex() held.
  virtual void Deliver(const uint8_t* data, size_t n) = 0;
  // The stream's state changed. Pulse thread, lock held; the owner may drop
  // the stream from here.
  virtual void StreamChanged() = 0;

 protected:
  ~StreamOwner() = default;
};

// Every call with the lock held.
class Stream {
 public:
  enum class State { Opening, Ready, Failed };

  explicit Stream(StreamOwner& owner) : owner_(owner) {}
  // Detaches and releases the stream without waiting for the server: a
  // stalled server must not stall the caller. The owner hears nothing more.
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Asks the server for a stream on source, u8 at 8000 Hz in map's
  // channels, taking sound at once when active; the answer comes later, as
  // a change of state. False when it is refused at once (the log says why).
  virtual bool Open(const std::string& source, const pa_channel_map& map, bool active) = 0;
  // The source it records from.
  const std::string& Source() const { return source_; }

  virtual State GetState() const = 0;
  // The server refused it because the source is not there.
  virtual bool NoSuchSource() const = 0;
  // It goes through link, PipeWire's own protocol; through the pulse
  // protocol when link is null.
  virtual bool Through(const pipewire::Link* link) const = 0;

  // Lets the sound through, or holds it back. Letting it through may wait
  // (bounded) for the server, and the owner may drop the stream meanwhile.
  virtual void SetActive(bool active) = 0;
  // Sound from now on reaches the owner.
  virtual bool Streaming() const = 0;
  // Forgets what the server holds for the stream.
  virtual void Flush() = 0;

  // What the stall watch asks. info is the server's entry for this stream:
  virtual bool Lists(const pa_source_output_info& info) const = 0;
  // The server shows it corked whenever it does not run (a suspended source
  // too), not only when it is off its source.
  virtual bool CorkedWhenIdle() const = 0;
  // Its node in PipeWire's graph and the node's state as PipeWire names it;
  // false for a pulse stream, which only the server knows.
  virtual bool Node(uint32_t& id, const char*& state) const = 0;

 protected:
  // The fragment (or cycle) in frames to ask for: chosen, unless a
  // benchmark sets one for its trade-off table.
  static uint32_t FragmentFrames(uint32_t chosen);
  // Tells the log that the server refused the stream, or ended it once it
  // had taken it, and the server's reason.
  void SayFailed(const char* reason, bool taken) const;

  StreamOwner& owner_;
  std::string source_;
};

}  // namespace zv::capture
