// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the server has told of itself: its sources, its defaults, its name
// and cookie; and the choice of a source to capture from, which is never
// a monitor of an output. The connection feeds it the answers and events
// it gets; it asks nothing itself. Lock held.
#include <pulse/channelmap.h>
#include <pulse/introspect.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zv::pulse {

class Topology {
 public:
  // Forgets what a connection told: its sources, that they and the
  // server are known, and which defaults a probe found. What the server
  // said of itself stands until it says otherwise.
  void Forget();

  // Takes one source from an answer; false at the answer's end.
  bool LearnSource(const pa_source_info* info, int eol);
  void RemoveSource(uint32_t index);
  // The first answers after a connection came in.
  void SourcesAnswered() { sourcesKnown_ = true; }
  void ServerAnswered() { serverKnown_ = true; }
  bool Known() const { return sourcesKnown_ && serverKnown_; }

  // The server's name and cookie from its answer.
  void TakeServer(const pa_server_info& info);
  struct Defaults {
    bool changed = false;    // a default is now another
    bool unsettled = false;  // one is missing, or PipeWire has not settled it
  };
  // Our own connection's word on a default is taken when it names one; when
  // it names none, what the probe last found stands until a probe says
  // otherwise. A probe's answer overrides ours: ours may be stale.
  Defaults TakeDefaults(const pa_server_info& info, bool fromProbe);

  // Capture sources that are not monitors of an output, in server order.
  std::vector<std::string> CaptureSources() const;
  // The server's default source, or the first capture source when the
  // default is a monitor; a monitor default keeps us on current when
  // current is still there and is no monitor. Empty when there is none.
  std::string PickCaptureSource(const std::string& current) const;
  // The channels of a known source; false when it is not known.
  bool SourceChannelMap(const std::string& name, pa_channel_map* map) const;
  const std::string& DefaultSink() const { return defaultSink_; }
  bool PipeWire() const { return pipeWire_; }
  uint32_t Cookie() const { return cookie_; }
  const std::string& ServerName() const { return serverName_; }

 private:
  struct Source {
    std::string name;
    bool monitor = false;
    pa_channel_map channels{};
  };

  std::map<uint32_t, Source> sources_;
  std::string defaultSource_;
  std::string defaultSink_;
  bool sourceProbed_ = false;  // the default was found by the probe
  bool sinkProbed_ = false;
  bool sourcesKnown_ = false;
  bool serverKnown_ = false;
  bool pipeWire_ = false;  // the server is PipeWire's: a probe keeps watch
  uint32_t cookie_ = 0;    // the pulse server's, PipeWire's own on PipeWire
  std::string serverName_;
};

}  // namespace zv::pulse
