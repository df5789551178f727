// SPDX-License-Identifier: GPL-3.0-or-later
#include "Core.h"

#include <pulse/rtclock.h>

#include <cstdlib>
#include <string>
#include <utility>

#include <sys/time.h>

#include "LoopLock.h"
#include "Timers.h"
#include "common/Log.h"
#include "common/ThreadRules.h"

namespace zv::pulse {

// Keeps one server connection alive on one loop thread and tells listeners what becomes of it.
// StartConnect makes a context whose states reach OnState: when ready, it subscribes to events and
// asks for the topology, and TopologyChanged then tells "back" or "topology"; on failure, it runs
// Lost and plans the next try through the back-off. Callers on other threads sleep in WaitFor
// until a callback signals. The loop's lock guards the shared state, and context callbacks compare
// their context with context_, so that answers of an old connection are dropped.
Core& Core::Get() {
  static Core core;
  return core;
}

Core::Core()
    : watch_([this] { OnSocketStirred(); }),
      probe_({.ready = [this] { return Ready(); },
              .answer =
                  [this](const pa_server_info& info) {
                    if (TakeDefaults(info, true)) TopologyChanged();
                  }}) {
  loop_ = std::make_unique<pulse::Loop>();
  // A loop that does not start leaves loop_ null; Connect then returns false and KeepTrying does
  // nothing.
  if (!loop_->Start("zv-pulse")) loop_.reset();
  if (loop_) probe_.Attach(loop_->Api());
  rules::WatchLock(loop_.get());
}

// The timer and the context belong to the loop's API, so they go first, under the lock; the loop
// itself goes last, once unlocked.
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
  watch_.Close();
  loop_->Unlock();
  loop_.reset();
}

template <class F>
void Core::ForEachConnectionListener(F f) {
  // Copy: a listener may remove itself.
  auto listeners = connectionListeners_;
  for (auto& [id, l] : listeners) f(l);
}

// The topology and the probe are reset on each call, but listeners hear of an outage once.
// lostNotified_ starts true and is cleared when a connection becomes ready, so a try that never
// got that far tells nobody.
void Core::Lost() {
  ZV_ASSERT_LOCKED();
  topology_.Forget();
  probe_.Stop();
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
  // Listeners hear of the loss while context_ is still set. The callbacks come off next, or the
  // disconnect would report its own end to OnState and plan a reconnect.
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
  // The failed context stays in context_ until the next StartConnect drops it. If OnState has
  // already planned the next try, this call does nothing.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) ScheduleReconnect();
}

pa_time_event* Core::After(int ms, pa_time_event_cb_t cb) { return Timer(ms, cb, this); }

pa_time_event* Core::Timer(int ms, pa_time_event_cb_t cb, void* userdata) {
  ZV_ASSERT_LOCKED();
  return pulse::After(loop_->Api(), ms, cb, userdata);
}

std::string Core::ServerAddress() const {
  ZV_ASSERT_LOCKED();
  const char* s = Ready() ? pa_context_get_server(context_) : nullptr;
  return s ? s : "";
}

// One timer at most is pending. With no connection in between, the waits from a new Backoff run 0,
// 25, 50, 100, 200, 400, 800 and then 1000 ms.
void Core::ScheduleReconnect() {
  if (reconnect_ || !loop_) return;
  watch_.Watch(loop_->Api());
  const int ms = backoff_.Next();
  qCInfo(lcPulse) << "next try in" << ms << "ms";
  reconnect_ = After(ms, &Core::OnReconnectTimer);
}

void Core::CancelReconnect() {
  if (loop_) Cancel(loop_->Api(), reconnect_);
}

void Core::TryAtOnce() {
  qCInfo(lcPulse) << watch_.Path().c_str() << "appeared: trying at once";
  // Say the waits had grown to 800 ms: this cuts them to 25, and if the try is refused a few
  // milliseconds later, Ended cuts that to 10, as the socket appeared less than 500 ms ago.
  backoff_.TriedAtOnce(pa_rtclock_now());
  // A timer left pending would call StartConnect later and drop the try made here.
  CancelReconnect();
  StartConnect();
}

void Core::OnSocketStirred() {
  if (!watch_.Appeared() || Ready()) return;
  // A try under way is left to finish; if it fails, the next one is made
  // at once.
  if (context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
    // OnState takes this note when the try fails, and Ended then sets the next wait to 0.
    watch_.NoteAppearedMidTry();
    backoff_.Appeared(pa_rtclock_now());
    return;
  }
  TryAtOnce();
}

bool Core::TakeDefaults(const pa_server_info& info, bool fromProbe) {
  const Topology::Defaults told = topology_.TakeDefaults(info, fromProbe);
  probe_.Heard(told.unsettled, fromProbe, topology_.PipeWire());
  return told.changed;
}

void Core::OnReconnectTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
  auto* core = static_cast<Core*>(self);
  api->time_free(e);
  // Cleared before anything else: the event is freed, so CancelReconnect must not free it again,
  // and ScheduleReconnect plans nothing while reconnect_ is set.
  core->reconnect_ = nullptr;
  // The socket may have appeared in the same pass: the try is its.
  if (core->watch_.Appeared()) {
    core->TryAtOnce();
    return;
  }
  core->StartConnect();
}

void Core::KeepTrying() {
  ZV_ASSERT_LOCKED();
  if (!loop_ || reconnect_) return;
  // A failed context is kept until the next try, so its state is asked and not only the pointer.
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
  if (Ready()) probe_.Start();
}

bool Core::Ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool Core::Connect() {
  ZV_ASSERT_NOT_LOCKED();
  if (!loop_) return false;
  LoopLock lock(loop_.get());
  // A different server named in the environment means a new connection
  // (the tests start one private server after another).
  const char* env = std::getenv("PULSE_SERVER");
  const std::string server = env ? env : "";
  if (Ready() && server == server_ && TopologyKnown()) return true;
  // A try under way at the same server is joined, not started over. So is a ready connection whose
  // topology has not come in yet.
  bool underway = context_ && server == server_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
  if (!underway) {
    CancelReconnect();
    backoff_.Restart();
    StartConnect();
  }
  // Bounded by 3000 ms here and 2000 ms for the topology below, so about 5 seconds in all. The
  // condition also holds on failure, which is why Ready() is asked again afterwards.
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
  // On the loop's own thread a wait would block the very callbacks it waits for, so only the check
  // above is made there.
  if (!loop_ || loop_->InThread()) return false;
  Deadline deadline{this};
  pa_mainloop_api* api = loop_->Api();
  pa_time_event* ev = pulse::After(api, timeoutMs, &OnDeadline, &deadline);
  pa_context* c = context_;
  while (!pred() && !deadline.expired) {
    // A replaced or failed context ends the wait early: what was asked of the old connection will
    // not be answered. With no context at the start, the wait ends when one is made.
    if (context_ != c || (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))) break;
    loop_->Wait();
  }
  // OnDeadline does not free its event, so it is freed here, fired or not. It points at deadline
  // on this stack and must not outlive the call.
  api->time_free(ev);
  return pred();
}

bool Core::WaitForTopology(int timeoutMs) {
  return WaitFor([this] { return TopologyKnown(); }, timeoutMs);
}

// Takes over the caller's reference to op and releases it whichever way the wait ends.
bool Core::Await(pa_operation* op, int timeoutMs) {
  if (!op) return false;
  // Wake on the operation's own end: callers may start it without a
  // callback of theirs (or with one that does not signal), and would then
  // sleep out the whole bound.
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* self) { static_cast<Core*>(self)->Signal(); }, this);
  bool done = WaitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutMs);
  // Cancelled so that its callback cannot run later with userdata the caller has already given up.
  if (!done) pa_operation_cancel(op);
  // An operation may also end by being cancelled, as when its context disconnects; that counts as
  // failure.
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
  return topology_.CaptureSources();
}

bool Core::SourceChannelMap(const std::string& name, pa_channel_map* map) const {
  ZV_ASSERT_LOCKED();
  return topology_.SourceChannelMap(name, map);
}

std::string Core::PickCaptureSource(const std::string& current) const {
  ZV_ASSERT_LOCKED();
  return topology_.PickCaptureSource(current);
}

int Core::AddEventListener(EventFn fn) {
  ZV_ASSERT_LOCKED();
  // Both kinds of listener draw on this counter, which starts at 1.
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

// Sends both requests without waiting. Releasing each operation gives up only our reference; the
// request itself goes on.
void Core::RequestTopology() {
  pa_operation* op = pa_context_get_source_info_list(
      context_,
      [](pa_context* c, const pa_source_info* info, int eol, void* self) {
        auto* core = static_cast<Core*>(self);
        if (c != core->context_) return;
        if (core->topology_.LearnSource(info, eol)) return;
        core->topology_.SourcesAnswered();
        core->TopologyChanged();
      },
      this);
  if (op) pa_operation_unref(op);
  op = pa_context_get_server_info(context_, &Core::OnServerInfo, this);
  if (op) pa_operation_unref(op);
}

void Core::OnSourceInfo(pa_context* c, const pa_source_info* info, int eol, void* self) {
  auto* core = static_cast<Core*>(self);
  if (c != core->context_ || core->topology_.LearnSource(info, eol)) return;
  core->TopologyChanged();
}

void Core::OnServerInfo(pa_context* c, const pa_server_info* info, void* self) {
  auto* core = static_cast<Core*>(self);
  if (c != core->context_) return;
  // Null info means the request failed. The server still counts as answered below, so that the
  // topology does not wait for it.
  if (info) {
    // Taken before the listeners are called, as they may read the name and the cookie.
    core->topology_.TakeServer(*info);
    core->TakeDefaults(*info, false);
    core->ForEachConnectionListener([](ConnectionListener& l) {
      if (l.server) l.server();
    });
  }
  core->topology_.ServerAnswered();
  core->TopologyChanged();
}

// Waiters are woken even while the topology is incomplete. On a new connection after an earlier
// one, the first complete topology is told as "back" instead of "topology"; later changes are told
// as "topology".
void Core::TopologyChanged() {
  Signal();
  if (!TopologyKnown()) return;
  if (backPending_) {
    // Cleared before the calls, so a listener that itself calls TopologyChanged does not set off
    // "back" again.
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
    core->backoff_.Ready(pa_rtclock_now());
    core->watch_.Unwatch();
    ++core->generation_;
    core->lostNotified_ = false;
    // Read before everReady_ is set: the first connection gives no "back", each later one does.
    core->backPending_ = core->everReady_;
    core->everReady_ = true;
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
    core->RequestTopology();
  } else if (!PA_CONTEXT_IS_GOOD(s)) {
    qCInfo(lcPulse) << "connection ended:" << pa_strerror(pa_context_errno(c));
    const bool appearedMidTry = core->watch_.TakeAppearedMidTry();
    if (appearedMidTry)
      qCInfo(lcPulse) << core->watch_.Path().c_str() << "appeared during that try: trying again at once";
    // Must come before ScheduleReconnect, which takes the wait set here. A connection that lasted
    // 3 seconds is tried again after 0 ms; one that lasted 200 ms keeps the wait reached so far,
    // unless its socket has just appeared.
    core->backoff_.Ended(pa_rtclock_now(), appearedMidTry);
    core->Lost();
    core->ScheduleReconnect();
  }
  // Each change of state wakes the waiters, so Connect sees success or failure without sleeping
  // out its bound.
  core->Signal();
}

// A removed source is dropped at once by its index; for a new or changed one the server is asked,
// so event listeners may hear of it before the topology holds it. Sink events are only passed on.
void Core::OnEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* self) {
  auto* core = static_cast<Core*>(self);
  if (c != core->context_) return;
  auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      core->topology_.RemoveSource(idx);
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

}  // namespace zv::pulse
