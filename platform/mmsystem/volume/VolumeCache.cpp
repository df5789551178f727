// SPDX-License-Identifier: GPL-3.0-or-later
#include "VolumeCache.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "common/Log.h"
#include "common/ThreadRules.h"
#include "server/PulseCore.h"

namespace zv::mixer {

namespace {

using zv::pulse::Core;

// Answers from the server name the mixer they are for by serial number: one
// that comes after the mixer was closed finds nothing. Lock held.
std::map<uintptr_t, Mixer*> g_watching;
uintptr_t g_nextSerial = 1;

Sink SinkOf(const pa_sink_info* info) {
  Sink s;
  s.index = info->index;
  s.volume = info->volume;
  s.description = info->description ? info->description : (info->name ? info->name : "");
  return s;
}

// Takes a sink from an answer, unless we wrote to it after asking.
void Learn(Mixer* m, const pa_sink_info* info) {
  ZV_ASSERT_LOCKED();
  const uint64_t asked = m->queries.empty() ? 0 : m->queries.front();
  std::string name = info->name ? info->name : "";
  auto it = m->sinks.find(name);
  if (it != m->sinks.end() && it->second.index == info->index && asked < it->second.writtenAt) return;
  const bool appeared = it == m->sinks.end() || it->second.index != info->index;
  // One entry per name: a sink that comes back under a new index replaces
  // its old self.
  for (auto other = m->sinks.begin(); other != m->sinks.end();)
    other = other->second.index == info->index && other->first != name ? m->sinks.erase(other) : std::next(other);
  Sink sink = SinkOf(info);
  if (it != m->sinks.end()) sink.writtenAt = it->second.writtenAt;
  m->sinks[name] = sink;
  if (m->hooks.sinkSeen) m->hooks.sinkSeen(m, name, appeared);
}

// One answer to a sink query, one sink at a time; the mixer it is for
// once the answer is complete, null until then.
Mixer* Answer(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
  ZV_ASSERT_LOCKED();
  Mixer* m = Watching(userdata);
  if (!m || c != Core::Get().Context()) return nullptr;
  if (info && eol == 0) {
    Learn(m, info);
    return nullptr;
  }
  if (!m->queries.empty()) m->queries.pop_front();
  return m;
}

void OnSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
  if (Mixer* m = Answer(c, info, eol, userdata)) Evaluate(m);
}

void OnSinkList(pa_context* c, const pa_sink_info* info, int eol, void* userdata) {
  if (Mixer* m = Answer(c, info, eol, userdata)) {
    m->listed = true;
    Evaluate(m);
  }
}

// Asks for one sink, or every sink with index PA_INVALID_INDEX.
void Ask(Mixer* m, uint32_t index) {
  ZV_ASSERT_LOCKED();
  pa_context* c = Core::Get().Context();
  pa_operation* op = index == PA_INVALID_INDEX ? pa_context_get_sink_info_list(c, &OnSinkList, m->Tag())
                                               : pa_context_get_sink_info_by_index(c, index, &OnSinkInfo, m->Tag());
  if (!op) return;
  pa_operation_unref(op);
  m->queries.push_back(++m->sequence);
}

// Learns every sink of the connection now in force.
void Bind(Mixer* m) {
  ZV_ASSERT_LOCKED();
  Core& core = Core::Get();
  m->sinks.clear();
  m->queries.clear();
  m->listed = false;
  m->connected = core.Ready();
  m->generation = core.Generation();
  if (!m->connected) return;
  m->server = core.ServerAddress();
  Ask(m, PA_INVALID_INDEX);
}

void OnWatchEvent(Mixer* m, pa_subscription_event_type_t type, uint32_t index) {
  ZV_ASSERT_LOCKED();
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK || !m->connected) return;
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
    for (auto it = m->sinks.begin(); it != m->sinks.end();)
      it = it->second.index == index ? m->sinks.erase(it) : std::next(it);
    Evaluate(m);
    return;
  }
  Ask(m, index);
}

// The server answered our oldest unanswered volume write.
void OnVolumeWritten(pa_context* c, int success, void* tag) {
  ZV_ASSERT_LOCKED();
  Mixer* m = Watching(tag);
  if (!m || c != Core::Get().Context()) return;
  SentWrite write;
  if (!m->writes.empty()) {
    write = std::move(m->writes.front());
    m->writes.pop_front();
  }
  if (!success)
    qCInfo(lcMixer, "the server refused volume %s on %s", Text(write.volume).c_str(), write.sink.c_str());
  if (m->hooks.writeAnswered) m->hooks.writeAnswered(m, write, success != 0);
  // A refused write is set right by asking again.
  if (!success) Ask(m, PA_INVALID_INDEX);
  Core::Get().Signal();
}

}  // namespace

// Rounding both ways makes every value read back exactly as written;
// truncating would lose one step on every write above the middle.
uint32_t VolumeToValue(uint32_t volume) {
  if (volume >= PA_VOLUME_NORM) return 65535;
  return static_cast<uint32_t>((uint64_t{volume} * 65535 + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM);
}

// Values above 65535 are taken as 100 %: the mixer never amplifies.
uint32_t ValueToVolume(uint32_t value) {
  uint64_t v = std::min<uint32_t>(value, 65535);
  return static_cast<uint32_t>((v * PA_VOLUME_NORM * 2 + 65535) / (2 * 65535));
}

std::string Text(const pa_cvolume& v) {
  std::string out;
  for (unsigned i = 0; i < v.channels; ++i) out += (i ? "," : "") + std::to_string(v.values[i]);
  return out;
}

uint32_t ValueOf(const pa_cvolume& v) { return VolumeToValue(pa_cvolume_max(&v)); }

Mixer* Watching(void* tag) {
  ZV_ASSERT_LOCKED();
  auto it = g_watching.find(reinterpret_cast<uintptr_t>(tag));
  return it == g_watching.end() ? nullptr : it->second;
}

const Sink* DefaultSink(const Mixer* m) {
  ZV_ASSERT_LOCKED();
  return SinkNamed(m, Core::Get().DefaultSink());
}

const Sink* SinkNamed(const Mixer* m, const std::string& name) {
  ZV_ASSERT_LOCKED();
  if (!m->connected || !m->listed) return nullptr;
  auto it = m->sinks.find(name);
  return it == m->sinks.end() ? nullptr : &it->second;
}

void Evaluate(Mixer* m) {
  ZV_ASSERT_LOCKED();
  Core::Get().Signal();
  const Sink* sink = DefaultSink(m);
  if (!sink) {
    // A default that names no sink we know: PipeWire may have left our
    // connection untold of the new one.
    if (m->connected && m->listed) Core::Get().CheckDefaults();
    return;
  }
  const std::string& name = Core::Get().DefaultSink();
  uint32_t value = ValueOf(sink->volume);
  bool news = !m->announced || value != m->announcedValue || name != m->announcedSink ||
              m->generation != m->announcedGeneration;
  // The first look, at open, is no news to anyone.
  bool first = !m->announced;
  if (!first && name != m->announcedSink)
    qCInfo(lcMixer, "default sink followed: %s (%s), volume %s, value %u", name.c_str(), sink->description.c_str(),
           Text(sink->volume).c_str(), value);
  else if (!first && m->generation != m->announcedGeneration)
    qCInfo(lcMixer, "%s on a new connection: volume %s, value %u", name.c_str(), Text(sink->volume).c_str(), value);
  else if (news && !first)
    qCDebug(lcMixer, "%s now at %s, value %u", name.c_str(), Text(sink->volume).c_str(), value);
  m->announced = true;
  m->announcedSink = name;
  m->announcedValue = value;
  m->announcedGeneration = m->generation;
  if (news && !first && m->wnd)
    PostMessage(m->wnd, MM_MIXM_CONTROL_CHANGE, reinterpret_cast<WPARAM>(m), static_cast<LPARAM>(kVolumeControlID));
}

uint64_t SendVolume(Mixer* m, const std::string& sink, const pa_cvolume& volume) {
  ZV_ASSERT_LOCKED();
  Core& core = Core::Get();
  auto it = m->sinks.find(sink);
  if (!m->connected || it == m->sinks.end()) {
    qCInfo(lcMixer, "volume %s for %s not written: %s", Text(volume).c_str(), sink.c_str(),
           m->connected ? "no such sink" : "no connection");
    return 0;
  }
  pa_operation* op =
      pa_context_set_sink_volume_by_name(core.Context(), sink.c_str(), &volume, &OnVolumeWritten, m->Tag());
  if (!op) {
    qCInfo(lcMixer, "volume %s for %s not written: %s", Text(volume).c_str(), sink.c_str(),
           pa_strerror(pa_context_errno(core.Context())));
    return 0;
  }
  pa_operation_unref(op);
  it->second.volume = volume;
  it->second.writtenAt = ++m->sequence;
  m->writes.push_back({m->sequence, sink, volume});
  qCDebug(lcMixer, "volume written to %s: %s, value %u", sink.c_str(), Text(volume).c_str(), ValueOf(volume));
  Evaluate(m);
  return m->sequence;
}

void Watch(Mixer* m) {
  ZV_ASSERT_LOCKED();
  Core& core = Core::Get();
  m->serial = g_nextSerial++;
  g_watching[m->serial] = m;
  m->events = core.AddEventListener(
      [m](pa_subscription_event_type_t type, uint32_t index) { OnWatchEvent(m, type, index); });
  Core::ConnectionListener l;
  l.lost = [m] {
    m->connected = false;
    m->listed = false;
    m->sinks.clear();
    m->queries.clear();
    m->writes.clear();
    if (m->hooks.connectionLost) m->hooks.connectionLost(m);
  };
  l.back = [m] { Bind(m); };
  // A new default sink is told by the server, not by a sink event.
  l.topology = [m] { Evaluate(m); };
  m->connection = core.AddConnectionListener(std::move(l));
  Bind(m);
}

void StopWatch(Mixer* m) {
  ZV_ASSERT_LOCKED();
  Core& core = Core::Get();
  if (m->events) core.RemoveEventListener(m->events);
  if (m->connection) core.RemoveConnectionListener(m->connection);
  m->events = m->connection = 0;
  m->connected = false;
  g_watching.erase(m->serial);
}

}  // namespace zv::mixer
