// SPDX-License-Identifier: GPL-3.0-or-later
#include "Topology.h"

#include <pulse/def.h>

#include <cstring>

#include "common/Log.h"

namespace zv::pulse {

namespace {
// No default, or PipeWire's stand-in for one it has not settled.
bool Unsettled(const std::string& name) { return name.empty() || name.front() == '@'; }
}  // namespace

// The default names stay, so a reconnect that reports the same ones does not count as a change.
void Topology::Forget() {
  sources_.clear();
  sourcesKnown_ = false;
  serverKnown_ = false;
  sourceProbed_ = sinkProbed_ = false;
}

bool Topology::LearnSource(const pa_source_info* info, int eol) {
  if (!info || eol != 0) return false;
  sources_[info->index] = Source{info->name ? info->name : "", info->monitor_of_sink != PA_INVALID_INDEX,
                                 info->channel_map};
  return true;
}

void Topology::RemoveSource(uint32_t index) { sources_.erase(index); }

void Topology::TakeServer(const pa_server_info& info) {
  cookie_ = info.cookie;
  serverName_ = info.server_name ? info.server_name : "";
}

// Say a probe found "mic". An empty answer on our own connection then sets unsettled but keeps
// "mic"; "usb" replaces it and clears the probed mark, so a further empty answer does empty the
// field.
Topology::Defaults Topology::TakeDefaults(const pa_server_info& info, bool fromProbe) {
  Defaults told;
  auto take = [&](const char* what, std::string& field, bool& probed, const char* value) {
    const std::string name = value ? value : "";
    if (Unsettled(name)) {
      told.unsettled = true;
      if (!fromProbe && probed) return;
    }
    if (field != name)
      qCInfo(lcPulse).nospace() << "default " << what << " now \"" << name.c_str() << "\""
                                << (fromProbe ? " (asked anew)" : "");
    // Accumulates over both calls: an unchanged output must not hide a changed input.
    told.changed |= field != name;
    field = name;
    probed = fromProbe;
  };
  take("input", defaultSource_, sourceProbed_, info.default_source_name);
  take("output", defaultSink_, sinkProbed_, info.default_sink_name);
  // An answer without a server name leaves the earlier verdict standing.
  if (info.server_name) pipeWire_ = std::strstr(info.server_name, "PipeWire") != nullptr;
  return told;
}

std::vector<std::string> Topology::CaptureSources() const {
  std::vector<std::string> names;
  for (const auto& [index, s] : sources_)
    if (!s.monitor) names.push_back(s.name);
  return names;
}

// On false, *map is left untouched; a source whose stored map is invalid counts as not found.
bool Topology::SourceChannelMap(const std::string& name, pa_channel_map* map) const {
  for (const auto& [index, s] : sources_)
    if (s.name == name && pa_channel_map_valid(&s.channels)) {
      *map = s.channels;
      return true;
    }
  return false;
}

// The default wins at once, but it may come last in index order, so the other candidates are only
// remembered until the loop ends. With sources "a" and "b" and a monitor as default, current "b"
// stays "b", while a vanished current gives "a".
std::string Topology::PickCaptureSource(const std::string& current) const {
  const Source* fallback = nullptr;
  const Source* stay = nullptr;
  for (const auto& [index, s] : sources_) {
    if (s.monitor) continue;
    if (s.name == defaultSource_) return s.name;
    if (!fallback) fallback = &s;
    if (s.name == current) stay = &s;
  }
  if (stay) return stay->name;
  return fallback ? fallback->name : std::string();
}

}  // namespace zv::pulse
