// SPDX-License-Identifier: GPL-3.0-or-later
#include "PulseCore.h"


#include <pulse/rtclock.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>

#include <sys/inotify.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/Log.h"
#include "common/ThreadRules.h"

namespace zv::pulse {

namespace {
// A lost connection is tried again at once, and a server that comes back
// the moment its socket appears: a restarted server's new sink is lowered
// again before it is heard at full volume. Tries that find no server wait
// longer each time; a long outage costs one refused connect a second.
constexpr int kFirstRetryMs = 25;
constexpr int kLongestRetryMs = 1000;
// Only a connection that lasted this long starts the waits afresh when it
// is lost: a server that drops every connection at once is not asked in a
// loop.
constexpr pa_usec_t kLastedUsec = 1000 * PA_USEC_PER_MSEC;
// A server's socket appears a moment before it listens (PipeWire's pulse
// server refuses for a few milliseconds): for this long after it appeared,
// a refused try is made again soon.
constexpr pa_usec_t kComingUpUsec = 500 * PA_USEC_PER_MSEC;
constexpr int kComingUpRetryMs = 10;
constexpr int kFirstRecheckMs = 250;
constexpr int kLongestRecheckMs = 2000;
// How often a probe checks the defaults on PipeWire while ours names them.
constexpr int kWatchMs = 5000;

// No default, or PipeWire's stand-in for one it has not settled.
bool Unsettled(const std::string& name) { return name.empty() || name.front() == '@'; }

// The local socket a server string names (its first unix address), or the
// per-user one libpulse looks for when none is named; empty when it cannot
// be told (a server over the network).
std::string SocketPath(const std::string& server) {
  if (server.empty()) {
    const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
    if (runtime && *runtime == '/') return std::string(runtime) + "/native";
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg == '/') return std::string(xdg) + "/pulse/native";
    return {};
  }
  std::istringstream words(server);
  for (std::string w; words >> w;) {
    if (w.front() == '{') {  // {machine-id}address
      const size_t close = w.find('}');
      if (close == std::string::npos) continue;
      w.erase(0, close + 1);
    }
    if (w.starts_with("unix:")) w.erase(0, 5);
    if (!w.empty() && w.front() == '/') return w;
  }
  return {};
}
}  // namespace

Core& Core::Get() {
  static Core core;
  return core;
}

Core::Core() : recheckMs_(kFirstRecheckMs), backoffMs_(0) {
  loop_ = std::make_unique<pulse::Loop>();
  if (!loop_->Start("zv-pulse")) loop_.reset();
  rules::WatchLock(loop_.get());
}

Core::~Core() {
  rules::WatchLock(nullptr);
  if (!loop_) return;
  loop_->Lock();
  // The services are gone by now: nobody is to hear of this.
  connectionListeners_.clear();
  eventListeners_.clear();
  CancelReconnect();
  // Our own close is no loss; and with the statics going, a line said now
  // would come out under no category.
  lostNotified_ = true;
  DropContext();
  UnwatchSocket();
  if (watchIo_) loop_->Api()->io_free(watchIo_);
  watchIo_ = nullptr;
  if (watchFd_ >= 0) close(watchFd_);
  watchFd_ = -1;
  loop_->Unlock();
  loop_.reset();
}

template <class F>
void Core::ForEachConnectionListener(F f) {
  // Copy: a listener may remove itself.
  auto listeners = connectionListeners_;
  for (auto& [id, l] : listeners) f(l);
}

void Core::Lost() {
  ZV_ASSERT_LOCKED();
  sources_.clear();
  sourcesKnown_ = false;
  serverKnown_ = false;
  DropProbe();
  CancelRecheck();
  sourceProbed_ = sinkProbed_ = false;
  backPending_ = false;
  if (lostNotified_) return;
  lostNotified_ = true;
  qCInfo(lcPulse) << "connection lost";
  ForEachConnectionListener([](ConnectionListener& l) {
    if (l.lost) l.lost();
  });
}

void Core::DropContext() {
  if (!context_) return;
  Lost();
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void Core::StartConnect() {
  ZV_ASSERT_LOCKED();
  DropContext();
  const char* env = std::getenv("PULSE_SERVER");
  server_ = env ? env : "";
  qCInfo(lcPulse) << "connecting to" << (server_.empty() ? "the default server" : server_.c_str());
  context_ = pa_context_new(loop_->Api(), "zvukolov");
  if (!context_) {
    ScheduleReconnect();
    return;
  }
  pa_context_set_state_callback(context_, &Core::OnState, this);
  pa_context_set_subscribe_callback(context_, &Core::OnEvent, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) ScheduleReconnect();
}

pa_time_event* Core::After(int ms, pa_time_event_cb_t cb) { return Timer(ms, cb, this); }

pa_time_event* Core::Timer(int ms, pa_time_event_cb_t cb, void* userdata) {
  ZV_ASSERT_LOCKED();
  pa_mainloop_api* api = loop_->Api();
  struct timeval tv;
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, static_cast<pa_usec_t>(ms) * PA_USEC_PER_MSEC);
  return api->time_new(api, &tv, cb, userdata);
}

std::string Core::ServerAddress() const {
  ZV_ASSERT_LOCKED();
  const char* s = Ready() ? pa_context_get_server(context_) : nullptr;
  return s ? s : "";
}

void Core::Cancel(pa_time_event*& timer) {
  if (!timer) return;
  pa_mainloop_api* api = loop_->Api();
  api->time_free(timer);
  timer = nullptr;
}

void Core::ScheduleReconnect() {
  if (reconnect_ || !loop_) return;
  WatchSocket();
  qCInfo(lcPulse) << "next try in" << backoffMs_ << "ms";
  reconnect_ = After(backoffMs_, &Core::OnReconnectTimer);
  backoffMs_ = std::clamp(backoffMs_ * 2, kFirstRetryMs, kLongestRetryMs);
}

void Core::CancelReconnect() { Cancel(reconnect_); }

void Core::WatchSocket() {
  const char* env = std::getenv("PULSE_SERVER");
  const std::string path = SocketPath(env ? env : "");
  if (watchWd_ >= 0 && path == watchedPath_) return;
  const bool toldBefore = path == watchedPath_;  // a folder that could not be watched, tried again
  UnwatchSocket();
  watchedPath_ = path;
  if (path.empty()) return;
  if (watchFd_ < 0) {
    watchFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd_ < 0) {
      const int error = errno;
      if (!toldBefore)
        qCInfo(lcPulse) << "cannot watch for the server's socket:" << std::strerror(error) << "- tries on a timer only";
      return;
    }
    watchIo_ = loop_->Api()->io_new(loop_->Api(), watchFd_, PA_IO_EVENT_INPUT, &Core::OnSocketWatch, this);
  }
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  watchWd_ = inotify_add_watch(watchFd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (watchWd_ < 0) {
    const int error = errno;
    if (!toldBefore)
      qCInfo(lcPulse) << "cannot watch" << folder.c_str() << "for the server's socket:" << std::strerror(error)
                      << "- tries on a timer only";
    return;
  }
  qCInfo(lcPulse) << "watching for" << path.c_str() << "to appear";
}

void Core::UnwatchSocket() {
  if (watchWd_ >= 0) inotify_rm_watch(watchFd_, watchWd_);
  watchWd_ = -1;
  appearedMidTry_ = false;
  SocketAppeared();  // what is left of the watch is stale
}

bool Core::SocketAppeared() {
  if (watchFd_ < 0) return false;
  const std::string name = watchedPath_.substr(watchedPath_.rfind('/') + 1);
  bool appeared = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(watchFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (watchWd_ >= 0 && ev->wd == watchWd_) {
        if (ev->len && name == ev->name) appeared = true;
        if (ev->mask & IN_IGNORED) watchWd_ = -1;  // the folder went: watched again at the next wait
      }
      // Events were lost: the socket may be among them.
      if ((ev->mask & IN_Q_OVERFLOW) && watchWd_ >= 0) appeared = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return appeared;
}

void Core::TryAtOnce() {
  qCInfo(lcPulse) << watchedPath_.c_str() << "appeared: trying at once";
  appearedAt_ = pa_rtclock_now();
  CancelReconnect();
  // A new server: whatever it answers, the waits begin again from the
  // shortest.
  backoffMs_ = std::min(backoffMs_, kFirstRetryMs);
  StartConnect();
}

void Core::OnSocketWatch(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
  auto* core = static_cast<Core*>(self);
  if (!core->SocketAppeared() || core->Ready()) return;
  // A try under way is left to finish; if it fails, the next one is made
  // at once.
  if (core->context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(core->context_))) {
    core->appearedMidTry_ = true;
    core->appearedAt_ = pa_rtclock_now();
    return;
  }
  core->TryAtOnce();
}

void Core::CancelRecheck() { Cancel(recheck_); }

void Core::OnRecheckTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
  auto* core = static_cast<Core*>(self);
  api->time_free(e);
  core->recheck_ = nullptr;
  if (core->Ready()) core->StartProbe();
}

void Core::ScheduleRecheck() {
  if (recheck_) return;
  recheck_ = After(recheckMs_, &Core::OnRecheckTimer);
  // Soon at first; a desktop with no output or input at all is asked less
  // and less often.
  recheckMs_ = std::min(recheckMs_ * 2, kLongestRecheckMs);
}

// PipeWire may stop telling a long-lived connection about the defaults: once
// the last output has gone and come back it may go on naming none, and after
// outputs have come and gone it may miss a new default altogether, while a
// new connection is told the right ones. A connection of a moment, the
// probe, asks in its place.
void Core::StartProbe() {
  if (probe_) return;
  probe_ = pa_context_new(loop_->Api(), "zvukolov");
  if (!probe_) {
    ScheduleRecheck();
    return;
  }
  pa_context_set_state_callback(probe_, &Core::OnProbeState, this);
  if (pa_context_connect(probe_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    DropProbe();
    ScheduleRecheck();
  }
}

void Core::DropProbe() {
  if (!probe_) return;
  pa_context_set_state_callback(probe_, nullptr, nullptr);
  pa_context_disconnect(probe_);
  pa_context_unref(probe_);
  probe_ = nullptr;
}

void Core::OnProbeState(pa_context* c, void* self) {
  auto* core = static_cast<Core*>(self);
  if (c != core->probe_) return;
  const pa_context_state_t s = pa_context_get_state(c);
  if (s == PA_CONTEXT_READY) {
    if (pa_operation* op = pa_context_get_server_info(c, &Core::OnProbeInfo, core)) {
      pa_operation_unref(op);
      return;
    }
  } else if (PA_CONTEXT_IS_GOOD(s)) {
    return;
  }
  core->DropProbe();
  core->ScheduleRecheck();
}

void Core::OnProbeInfo(pa_context* c, const pa_server_info* info, void* self) {
  auto* core = static_cast<Core*>(self);
  if (c != core->probe_) return;
  core->DropProbe();
  if (!info) {
    core->ScheduleRecheck();
    return;
  }
  if (core->TakeDefaults(info, true)) core->TopologyChanged();
}

// Our own connection's word on a default is taken when it names one; when
// it names none, what the probe last found stands until a probe says
// otherwise. A probe's answer overrides ours: ours may be stale, and a probe
// under way when ours brought news is dropped. True when a default changed.
bool Core::TakeDefaults(const pa_server_info* info, bool fromProbe) {
  bool unsettled = false;
  bool changed = false;
  auto take = [&](const char* what, std::string& field, bool& probed, const char* value) {
    const std::string name = value ? value : "";
    if (Unsettled(name)) {
      unsettled = true;
      if (!fromProbe && probed) return;
    }
    if (field != name)
      qCInfo(lcPulse).nospace() << "default " << what << " now \"" << name.c_str() << "\""
                                << (fromProbe ? " (asked anew)" : "");
    changed |= field != name;
    field = name;
    probed = fromProbe;
  };
  take("input", defaultSource_, sourceProbed_, info->default_source_name);
  take("output", defaultSink_, sinkProbed_, info->default_sink_name);
  if (info->server_name) pipeWire_ = std::strstr(info->server_name, "PipeWire") != nullptr;
  if (!unsettled) {
    recheckMs_ = kFirstRecheckMs;
    CancelRecheck();
    if (!fromProbe) DropProbe();
    if (pipeWire_) recheck_ = After(kWatchMs, &Core::OnRecheckTimer);
  } else if (fromProbe) {
    ScheduleRecheck();
  } else {
    StartProbe();
  }
  return changed;
}

void Core::OnReconnectTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
  auto* core = static_cast<Core*>(self);
  api->time_free(e);
  core->reconnect_ = nullptr;
  // The socket may have appeared in the same pass: the try is its.
  if (core->SocketAppeared()) {
    core->TryAtOnce();
    return;
  }
  core->StartConnect();
}

void Core::KeepTrying() {
  ZV_ASSERT_LOCKED();
  if (!loop_ || reconnect_) return;
  if (context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return;
  // Nothing tried yet: no reason to wait for the first try.
  if (!context_) {
    StartConnect();
    return;
  }
  ScheduleReconnect();
}

void Core::CheckDefaults() {
  ZV_ASSERT_LOCKED();
  if (Ready()) StartProbe();
}

bool Core::Ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool Core::Connect() {
  ZV_ASSERT_NOT_LOCKED();
  if (!loop_) return false;
  Lock lock;
  // A different server named in the environment means a new connection
  // (the tests start one private server after another).
  const char* env = std::getenv("PULSE_SERVER");
  const std::string server = env ? env : "";
  if (Ready() && server == server_ && TopologyKnown()) return true;
  bool underway = context_ && server == server_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
  if (!underway) {
    CancelReconnect();
    backoffMs_ = kFirstRetryMs;
    StartConnect();
  }
  WaitFor(
      [this] {
        if (!context_) return true;
        pa_context_state_t s = pa_context_get_state(context_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      3000);
  // Left unready, the core keeps trying in the background.
  if (!Ready()) return false;
  WaitForTopology();
  return Ready() && TopologyKnown();
}

namespace {
struct Deadline {
  Core* core;
  bool expired = false;
};
void OnDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* d = static_cast<Deadline*>(userdata);
  d->expired = true;
  d->core->Signal();
}
}  // namespace

bool Core::WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  ZV_ASSERT_LOCKED();
  if (pred()) return true;
  if (!loop_ || loop_->InThread()) return false;
  Deadline deadline{this};
  pa_mainloop_api* api = loop_->Api();
  struct timeval tv;
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, static_cast<pa_usec_t>(timeoutMs) * PA_USEC_PER_MSEC);
  pa_time_event* ev = api->time_new(api, &tv, &OnDeadline, &deadline);
  pa_context* c = context_;
  while (!pred() && !deadline.expired) {
    if (context_ != c || (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))) break;
    loop_->Wait();
  }
  api->time_free(ev);
  return pred();
}

bool Core::WaitForTopology(int timeoutMs) {
  return WaitFor([this] { return TopologyKnown(); }, timeoutMs);
}

bool Core::Await(pa_operation* op, int timeoutMs) {
  if (!op) return false;
  // Wake on the operation's own end: callers may start it without a
  // callback of theirs (or with one that does not signal), and would then
  // sleep out the whole bound.
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* self) { static_cast<Core*>(self)->Signal(); }, this);
  bool done = WaitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutMs);
  if (!done) pa_operation_cancel(op);
  bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return ok;
}

void Core::Signal() {
  if (loop_) loop_->Signal();
}

std::vector<std::string> Core::CaptureSources() const {
  ZV_ASSERT_LOCKED();
  std::vector<std::string> names;
  for (const auto& [index, s] : sources_)
    if (!s.monitor) names.push_back(s.name);
  return names;
}

bool Core::SourceChannelMap(const std::string& name, pa_channel_map* map) const {
  ZV_ASSERT_LOCKED();
  for (const auto& [index, s] : sources_)
    if (s.name == name && pa_channel_map_valid(&s.channels)) {
      *map = s.channels;
      return true;
    }
  return false;
}

std::string Core::PickCaptureSource(const std::string& current) const {
  ZV_ASSERT_LOCKED();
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

int Core::AddEventListener(EventFn fn) {
  ZV_ASSERT_LOCKED();
  int id = nextId_++;
  eventListeners_[id] = std::move(fn);
  return id;
}

void Core::RemoveEventListener(int id) {
  ZV_ASSERT_LOCKED();
  eventListeners_.erase(id);
}

int Core::AddConnectionListener(ConnectionListener l) {
  ZV_ASSERT_LOCKED();
  int id = nextId_++;
  connectionListeners_[id] = std::move(l);
  return id;
}

void Core::RemoveConnectionListener(int id) {
  ZV_ASSERT_LOCKED();
  connectionListeners_.erase(id);
}

void Core::RequestTopology() {
  pa_operation* op = pa_context_get_source_info_list(
      context_,
      [](pa_context* c, const pa_source_info* info, int eol, void* self) {
        auto* core = static_cast<Core*>(self);
        if (c != core->context_) return;
        if (core->LearnSource(info, eol)) return;
        core->sourcesKnown_ = true;
        core->TopologyChanged();
      },
      this);
  if (op) pa_operation_unref(op);
  op = pa_context_get_server_info(context_, &Core::OnServerInfo, this);
  if (op) pa_operation_unref(op);
}

bool Core::LearnSource(const pa_source_info* info, int eol) {
  if (!info || eol != 0) return false;
  sources_[info->index] = Source{info->name ? info->name : "", info->monitor_of_sink != PA_INVALID_INDEX,
                                 info->channel_map};
  return true;
}

void Core::OnSourceInfo(pa_context* c, const pa_source_info* info, int eol, void* self) {
  auto* core = static_cast<Core*>(self);
  if (c != core->context_ || core->LearnSource(info, eol)) return;
  core->TopologyChanged();
}

void Core::OnServerInfo(pa_context* c, const pa_server_info* info, void* self) {
  auto* core = static_cast<Core*>(self);
  if (c != core->context_) return;
  if (info) {
    core->cookie_ = info->cookie;
    core->TakeDefaults(info, false);
    core->serverName_ = info->server_name ? info->server_name : "";
    core->ForEachConnectionListener([](ConnectionListener& l) {
      if (l.server) l.server();
    });
  }
  core->serverKnown_ = true;
  core->TopologyChanged();
}

void Core::TopologyChanged() {
  Signal();
  if (!TopologyKnown()) return;
  if (backPending_) {
    backPending_ = false;
    qCInfo(lcPulse) << "back: the services rebuild on the new connection";
    ForEachConnectionListener([](ConnectionListener& l) {
      if (l.back) l.back();
    });
    return;
  }
  ForEachConnectionListener([](ConnectionListener& l) {
    if (l.topology) l.topology();
  });
}

void Core::OnState(pa_context* c, void* self) {
  auto* core = static_cast<Core*>(self);
  if (c != core->context_) return;
  pa_context_state_t s = pa_context_get_state(c);
  if (s == PA_CONTEXT_READY) {
    const char* server = pa_context_get_server(c);
    qCInfo(lcPulse) << "connected to" << (server ? server : "?") << "as connection" << core->generation_ + 1;
    core->readySince_ = pa_rtclock_now();
    core->appearedAt_ = 0;
    core->UnwatchSocket();
    ++core->generation_;
    core->lostNotified_ = false;
    core->backPending_ = core->everReady_;
    core->everReady_ = true;
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
    core->RequestTopology();
  } else if (!PA_CONTEXT_IS_GOOD(s)) {
    qCInfo(lcPulse) << "connection ended:" << pa_strerror(pa_context_errno(c));
    if (core->readySince_ && pa_rtclock_now() - core->readySince_ >= kLastedUsec) core->backoffMs_ = 0;
    core->readySince_ = 0;
    if (core->appearedAt_ && pa_rtclock_now() - core->appearedAt_ < kComingUpUsec)
      core->backoffMs_ = std::min(core->backoffMs_, kComingUpRetryMs);
    if (core->appearedMidTry_) {
      qCInfo(lcPulse) << core->watchedPath_.c_str() << "appeared during that try: trying again at once";
      core->appearedMidTry_ = false;
      core->backoffMs_ = 0;
    }
    core->Lost();
    core->ScheduleReconnect();
  }
  core->Signal();
}

void Core::OnEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* self) {
  auto* core = static_cast<Core*>(self);
  if (c != core->context_) return;
  auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      core->sources_.erase(idx);
      core->TopologyChanged();
    } else if (pa_operation* op = pa_context_get_source_info_by_index(c, idx, &Core::OnSourceInfo, core)) {
      pa_operation_unref(op);
    }
  } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    if (pa_operation* op = pa_context_get_server_info(c, &Core::OnServerInfo, core)) pa_operation_unref(op);
  }
  auto listeners = core->eventListeners_;
  for (auto& [id, fn] : listeners) fn(t, idx);
}

Lock::Lock() {
  pulse::Loop* loop = Core::Get().Loop();
  locked_ = loop && !loop->InThread();
  if (locked_) loop->Lock();
}

Lock::~Lock() {
  if (locked_) Core::Get().Loop()->Unlock();
}

}  // namespace zv::pulse
