// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The defaults probe. PipeWire may stop telling a long-lived connection
// about the defaults: once the last output has gone and come back it may
// go on naming none, and after outputs have come and gone it may miss a
// new default altogether, while a new connection is told the right ones.
// A connection of a moment, the probe, asks in its place: when ours names
// a default that is not there, again ever less often while the answer is
// no better, and on PipeWire every few seconds while ours names them.
// Lock held; its callbacks run on the pulse thread.
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>

#include <functional>

namespace zv::pulse {

class DefaultsProbe {
 public:
  struct Hooks {
    // Our own connection is ready: a probe is only made beside it.
    std::function<bool()> ready;
    // A probe's answer; whoever takes it says what it held with Heard().
    std::function<void(const pa_server_info& info)> answer;
  };
  explicit DefaultsProbe(Hooks hooks);
  DefaultsProbe(const DefaultsProbe&) = delete;
  DefaultsProbe& operator=(const DefaultsProbe&) = delete;

  // The loop the probes are made on, before any is.
  void Attach(pa_mainloop_api* api) { api_ = api; }
  // Asks now, unless a probe is under way.
  void Start();
  // Drops the probe under way and forgets the next one: ours is gone.
  void Stop();
  // What our connection (fromProbe false) or a probe told of the
  // defaults: whether one is missing or unsettled, and whether the server
  // is PipeWire's. Plans the next probe accordingly.
  void Heard(bool unsettled, bool fromProbe, bool pipeWire);

 private:
  static void OnRecheckTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* self);
  static void OnProbeState(pa_context* c, void* self);
  static void OnProbeInfo(pa_context* c, const pa_server_info* info, void* self);
  void ScheduleRecheck();
  void CancelRecheck();
  void DropProbe();

  Hooks hooks_;
  pa_mainloop_api* api_ = nullptr;
  pa_context* probe_ = nullptr;  // a second connection that asks for the defaults
  pa_time_event* recheck_ = nullptr;  // the next probe
  int recheckMs_;
};

}  // namespace zv::pulse
