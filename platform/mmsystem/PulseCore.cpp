/*
 * Keeps one process-wide PulseAudio context on its own threaded mainloop and turns the library's
 * asynchronous calls into blocking ones with a time limit. Connect brings the context up; after
 * that, queries go out as operations, and Await sleeps on them through WaitFor. Callbacks arrive
 * on the loop thread, store their result and call Signal to wake the sleeper. State changes and
 * subscription events also fan out to registered listeners. The context and the listener maps are
 * shared between threads, so the mainloop lock must be held to touch them.
 */
#include "PulseCore.h"

#include <cstdlib>

#include <sys/time.h>

namespace zv::pulse {

Core& Core::Get() {
  static Core core;
  return core;
}

Core::Core() {
  loop_ = pa_threaded_mainloop_new();
  if (loop_) {
    pa_threaded_mainloop_set_name(loop_, "zv-pulse");
    // A failed start leaves loop_ null, which Connect, WaitFor, Signal and Lock each check for.
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }
}

Core::~Core() {
  if (!loop_) return;
  // The loop thread still runs here, so the context is dropped under the lock. Stopping joins that
  // thread and would deadlock with the lock held.
  pa_threaded_mainloop_lock(loop_);
  DropContext();
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void Core::DropContext() {
  if (!context_) return;
  // Cleared first, so the state change caused by disconnecting does not reach OnState and count as
  // a failure.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

bool Core::Ready() const {
  return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool Core::Connect() {
  if (!loop_) return false;
  Lock lock;
  // A different server named in the environment means a new connection
  // (the tests start one private server after another).
  const char* env = std::getenv("PULSE_SERVER");
  const std::string server = env ? env : "";
  if (Ready() && server == server_) return true;
  DropContext();
  server_ = server;
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "zvukolov");
  if (!context_) return false;
  failedNotified_ = false;
  pa_context_set_state_callback(context_, &Core::OnState, this);
  pa_context_set_subscribe_callback(context_, &Core::OnEvent, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    DropContext();
    return false;
  }
  // Connecting, authorizing and naming are good states but not final ones, so the wait goes on
  // through them.
  auto settled = [this] {
    pa_context_state_t s = pa_context_get_state(context_);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  };
  WaitFor(settled, 3000);
  if (!Ready()) {
    DropContext();
    return false;
  }
  auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                  PA_SUBSCRIPTION_MASK_SERVER);
  Await(pa_context_subscribe(context_, mask, nullptr, nullptr));
  return Ready();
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

// Call with the lock held: the wait releases it while asleep and retakes it on waking. The loop
// thread cannot wait for events it must itself deliver, so there the answer is just whether pred
// holds already.
bool Core::WaitFor(const std::function<bool()>& pred, int timeoutMs) {
  if (pred()) return true;
  if (!loop_ || pa_threaded_mainloop_in_thread(loop_)) return false;
  Deadline deadline{this};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  struct timeval tv;
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, static_cast<pa_usec_t>(timeoutMs) * PA_USEC_PER_MSEC);
  pa_time_event* ev = api->time_new(api, &tv, &OnDeadline, &deadline);
  // One signal serves all waiters, so a wake-up may be for something else and pred is tested
  // again.
  while (!pred() && !deadline.expired) {
    if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
    pa_threaded_mainloop_wait(loop_);
  }
  // The timer points at deadline on this stack, so it must go before the return.
  api->time_free(ev);
  return pred();
}

// Takes over the caller's reference to op; null, as from a request that could not be sent, gives
// false.
bool Core::Await(pa_operation* op, int timeoutMs) {
  if (!op) return false;
  // Wake on the operation's own end: callers may start it without a
  // callback of theirs (or with one that does not signal), and would then
  // sleep out the whole bound.
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* self) { static_cast<Core*>(self)->Signal(); }, this);
  bool done = WaitFor([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeoutMs);
  if (!done) pa_operation_cancel(op);
  // An operation can also end as cancelled, for instance when the context disconnects, and that is
  // no success.
  bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  return ok;
}

void Core::Signal() {
  if (loop_) pa_threaded_mainloop_signal(loop_, 0);
}

std::vector<std::string> Core::CaptureSources() {
  struct Query {
    Core* core;
    std::vector<std::string> names;
    bool done = false;
  } q{this, {}, false};
  if (!Ready()) return {};
  pa_operation* op = pa_context_get_source_info_list(
      context_,
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* qq = static_cast<Query*>(userdata);
        if (eol) {
          qq->done = true;
          qq->core->Signal();
        } else if (info && info->monitor_of_sink == PA_INVALID_INDEX) {
          // Monitors of sinks are left out. The name is copied because info is valid only during
          // the callback.
          qq->names.emplace_back(info->name);
        }
      },
      &q);
  // Await cancels an unfinished operation, so no callback outlives q.
  if (!Await(op)) return {};
  return q.names;
}

std::string Core::DefaultCaptureSource() {
  struct Query {
    Core* core;
    std::string name;
  } q{this, {}};
  if (!Ready()) return {};
  pa_operation* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* qq = static_cast<Query*>(userdata);
        if (info && info->default_source_name) qq->name = info->default_source_name;
        qq->core->Signal();
      },
      &q);
  if (!Await(op)) return {};
  std::vector<std::string> sources = CaptureSources();
  // The default may be a monitor, which the list lacks: with default "out.monitor" and sources
  // "mic" and "line", the result is "mic".
  for (const auto& s : sources)
    if (s == q.name) return s;
  return sources.empty() ? std::string() : sources.front();
}

int Core::AddEventListener(EventFn fn) {
  // Both listener kinds draw on one counter, so an id is never in both maps.
  int id = nextId_++;
  eventListeners_[id] = std::move(fn);
  return id;
}

void Core::RemoveEventListener(int id) { eventListeners_.erase(id); }

int Core::AddFailureListener(std::function<void()> fn) {
  int id = nextId_++;
  failureListeners_[id] = std::move(fn);
  return id;
}

void Core::RemoveFailureListener(int id) { failureListeners_.erase(id); }

void Core::OnState(pa_context* c, void* self) {
  auto* core = static_cast<Core*>(self);
  pa_context_state_t s = pa_context_get_state(c);
  if (!PA_CONTEXT_IS_GOOD(s) && !core->failedNotified_) {
    core->failedNotified_ = true;
    // Copy: a listener may remove itself.
    auto listeners = core->failureListeners_;
    for (auto& [id, fn] : listeners) fn();
  }
  core->Signal();
}

void Core::OnEvent(pa_context*, pa_subscription_event_type_t t, uint32_t idx, void* self) {
  auto* core = static_cast<Core*>(self);
  auto listeners = core->eventListeners_;
  for (auto& [id, fn] : listeners) fn(t, idx);
}

Lock::Lock() {
  pa_threaded_mainloop* loop = Core::Get().Loop();
  // Callbacks on the loop thread already run with the lock held, so nothing is taken there, and
  // locked_ tells the destructor so.
  locked_ = loop && !pa_threaded_mainloop_in_thread(loop);
  if (locked_) pa_threaded_mainloop_lock(loop);
}

Lock::~Lock() {
  if (locked_) pa_threaded_mainloop_unlock(Core::Get().Loop());
}

}  // namespace zv::pulse
