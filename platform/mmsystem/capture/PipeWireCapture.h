// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Capture through PipeWire's own protocol, for when the pulse server is
// PipeWire's. Through the pulse protocol the fragment becomes the graph's
// cycle and whole fragments come only at a cycle's end, so a quick
// reduction costs many wake-ups of the server and of us; a native stream
// asks for a cycle of one block and is woken once a cycle.
//
// The link runs on the pulse thread's loop (its fd is one more I/O watch),
// so its callbacks hold the mainloop lock like libpulse's. Only the sound
// itself comes on PipeWire's own data thread, which takes nothing but
// capture::DataMutex(): never call into a Link or Capture while holding it.
#include <pulse/channelmap.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/PulseLoop.h"

struct pw_context;
struct pw_core;
struct pw_core_info;
struct pw_stream;
struct pw_loop;
struct spa_source;

namespace zv::pipewire {

class Capture;

// A connection to the PipeWire instance behind the pulse server. Lock held
// for every call.
class Link {
 public:
  enum class State { Connecting, Ready, Failed };
  // Ready only on the instance whose cookie the pulse server gave: the
  // PipeWire we reach by default may be another one. changed runs on the
  // pulse thread, lock held, inside PipeWire's callbacks: it must not
  // destroy the link there.
  Link(pulse::Loop& loop, uint32_t cookie, std::function<void()> changed);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  State GetState() const { return state_; }
  // A round trip: Synced(seq) once the server has handled all sent before.
  int Sync();
  bool Synced(int seq) const { return seq <= synced_; }

 private:
  friend class Capture;
  static void OnIo(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self);
  static void OnInfo(void* self, const pw_core_info* info);
  static void OnDone(void* self, uint32_t id, int seq);
  static void OnError(void* self, uint32_t id, int seq, int res, const char* message);
  static void OnReap(void* self, uint64_t count);
  void Fail();
  void Reap();

  pulse::Loop& loop_;
  uint32_t cookie_;
  std::function<void()> changed_;
  State state_ = State::Connecting;
  int synced_ = 0;
  pw_loop* pwLoop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pa_io_event* io_ = nullptr;
  spa_source* reap_ = nullptr;
  struct Hook;
  Hook* hook_ = nullptr;
  std::vector<Capture*> live_;
  std::vector<Capture*> closed_;  // destroyed outside PipeWire's callbacks
};

// One record stream: u8 at 8000 Hz in the source's own channels, on one
// named source, never moved elsewhere by the server.
class Capture {
 public:
  enum class State { Opening, Ready, Failed };
  // deliver runs on the data thread with DataMutex() held; changed on the
  // pulse thread with the lock held. Null when the stream cannot be made;
  // *why then holds the reason, a negative errno.
  struct Owner {
    void* self;
    void (*deliver)(void* self, const uint8_t* data, size_t n);
    void (*changed)(void* self);
  };
  static Capture* Open(Link& link, const std::string& source, const pa_channel_map& map, uint32_t latencyFrames,
                       bool active, Owner owner, int* why);
  // Lock held. Ends the stream; the owner hears nothing more from it.
  void Close();

  State GetState() const { return state_; }
  // Active and joined to the graph: sound from now on reaches us.
  bool Streaming() const { return streaming_; }
  Link* GetLink() const { return link_; }
  void SetActive(bool active);
  // Forgets what the server holds for the stream.
  void Flush();
  // The stream's node in the graph (SPA_ID_INVALID until the server gave
  // one) and its state as PipeWire names it, for the log.
  uint32_t NodeId() const;
  const char* StateName() const;
  // What PipeWire said when the stream failed; empty when it said nothing.
  const std::string& Error() const { return error_; }

 private:
  struct Hook;
  Capture() = default;
  ~Capture();
  void Destroy();  // the stream only
  static void OnState(void* self, int old, int state, const char* error);
  static void OnProcess(void* self);

  Link* link_ = nullptr;
  Owner owner_{};
  State state_ = State::Opening;
  bool streaming_ = false;
  pw_stream* stream_ = nullptr;
  Hook* hook_ = nullptr;
  uint32_t frameBytes_ = 1;
  std::string error_;
  friend class Link;
};

}  // namespace zv::pipewire
