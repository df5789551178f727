// SPDX-License-Identifier: GPL-3.0-or-later
#include "VolumeWatch.h"

#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Wait.h"

namespace zvtest {

namespace {
// A server that is gone is asked again this soon: the watch must see a
// new sink from its first volume, and a test's outage is short.
constexpr int kRetryMs = 5;
}  // namespace

// An absent sink gives 0, the same as a silent one; callers that must tell them apart look at
// channels, as FirstAt does.
uint32_t VolumeWatch::Sample::Highest() const {
  return channels.empty() ? 0 : *std::max_element(channels.begin(), channels.end());
}

// Connection state changes under the loop's lock, which callbacks already hold; samples have their
// own mutex, so readers need not stop the loop. A ready context leads to a subscription and a
// first reading, and each later event to another reading that ends in Note. A lost context goes
// through Drop to the retry timer and back to Connect.
struct VolumeWatch::Impl {
  std::string sink;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_time_event* retry = nullptr;
  bool running = false;
  uint32_t index = PA_INVALID_INDEX;  // the sink's, on this connection

  mutable std::mutex mutex;  // guards samples
  std::vector<Sample> samples;
  bool read = false;  // the sink's volume (or its absence) was read once

  void Note(std::vector<uint32_t> channels) {
    std::lock_guard lock(mutex);
    read = true;
    // Only changes are kept: readings of 65536, 65536 and 32768 leave two samples, the first with
    // the time of the first reading. The flag above is set even for a repeat.
    if (!samples.empty() && samples.back().channels == channels) return;
    samples.push_back({Clock::now(), std::move(channels)});
  }

  // Loop thread, lock held.
  void Connect() {
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "zv-volume-watch");
    if (!context) {
      ScheduleRetry();
      return;
    }
    pa_context_set_state_callback(context, &Impl::OnState, this);
    pa_context_set_subscribe_callback(context, &Impl::OnEvent, this);
    // NOAUTOSPAWN keeps the watch from starting a server itself while the test has it down.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) Drop(true);
  }
  void Drop(bool again) {
    if (context) {
      // Callbacks go first: disconnecting changes the state, and OnState would then note an
      // absence and enter Drop again.
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    // Indexes belong to one server's run; a new connection must learn the sink's again.
    index = PA_INVALID_INDEX;
    if (again) ScheduleRetry();
  }
  void ScheduleRetry() {
    // At most one timer is pending, and none is armed once Stop has cleared running.
    if (retry || !running) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(kRetryMs) * PA_USEC_PER_MSEC);
    retry = api->time_new(api, &tv, &Impl::OnRetry, this);
  }
  static void OnRetry(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* self) {
    auto* w = static_cast<Impl*>(self);
    api->time_free(e);
    w->retry = nullptr;
    if (w->running && !w->context) w->Connect();
  }
  static void OnState(pa_context* c, void* self) {
    auto* w = static_cast<Impl*>(self);
    if (c != w->context) return;
    const pa_context_state_t s = pa_context_get_state(c);
    if (s == PA_CONTEXT_READY) {
      // Subscribing before reading leaves no gap: a change after the reading still raises an
      // event. The unref gives up only our reference; the operation carries on.
      pa_operation_unref(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr));
      pa_operation_unref(pa_context_get_sink_info_by_name(c, w->sink.c_str(), &Impl::OnSink, w));
    } else if (!PA_CONTEXT_IS_GOOD(s)) {
      w->Note({});
      w->Drop(true);
    }
    pa_threaded_mainloop_signal(w->loop, 0);
  }
  static void OnEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* self) {
    auto* w = static_cast<Impl*>(self);
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK) return;
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      // A removal carries only an index, as the sink can no longer be asked its name.
      if (idx == w->index) {
        w->index = PA_INVALID_INDEX;
        w->Note({});
      }
      return;
    }
    // A new sink may be ours made anew; any other is told apart by name.
    if (pa_operation* op = pa_context_get_sink_info_by_index(c, idx, &Impl::OnSink, w)) pa_operation_unref(op);
  }
  // A successful query calls this with the sink and eol 0, then once more with a positive eol and
  // no sink; a failed one gives a negative eol.
  static void OnSink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* w = static_cast<Impl*>(self);
    if (eol < 0 && w->index == PA_INVALID_INDEX) w->Note({});  // asked by name: not there
    if (eol || !info || !info->name || w->sink != info->name) return;
    w->index = info->index;
    std::vector<uint32_t> channels(info->volume.values, info->volume.values + info->volume.channels);
    w->Note(std::move(channels));
  }

  // Lock held, not the loop thread: waits for op within the deadline.
  bool Await(pa_operation* op, Clock::time_point deadline) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && Clock::now() < deadline) {
      // The loop thread needs the lock to handle the reply, so it is released for each sleep. The
      // context may be replaced meanwhile, which is why Sync looks it up again each round.
      pa_threaded_mainloop_unlock(loop);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pa_threaded_mainloop_lock(loop);
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    // Cancelled, so that a late reply does not call back after the caller has given up.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }
};

VolumeWatch::VolumeWatch(std::string sink) : impl_(std::make_unique<Impl>()) { impl_->sink = std::move(sink); }

VolumeWatch::~VolumeWatch() { Stop(); }

bool VolumeWatch::Start(int timeoutMs) {
  Impl& w = *impl_;
  if (w.loop) return true;
  w.loop = pa_threaded_mainloop_new();
  if (!w.loop || pa_threaded_mainloop_start(w.loop) < 0) return false;
  pa_threaded_mainloop_lock(w.loop);
  w.running = true;
  w.Connect();
  pa_threaded_mainloop_unlock(w.loop);
  // Polled without the loop's lock, so the callbacks can run. A noted absence also counts as read,
  // so true does not prove that the sink exists.
  return PollUntil(
      [&] {
        std::lock_guard lock(w.mutex);
        return w.read;
      },
      timeoutMs, 2);
}

void VolumeWatch::Stop() {
  Impl& w = *impl_;
  if (!w.loop) return;
  pa_threaded_mainloop_lock(w.loop);
  // Cleared before anything is torn down, so that nothing below arms a new timer.
  w.running = false;
  if (w.retry) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(w.loop);
    api->time_free(w.retry);
    w.retry = nullptr;
  }
  w.Drop(false);
  // Stopping joins the loop thread, which may need the lock to finish: holding it here would
  // deadlock. The samples stay readable afterwards.
  pa_threaded_mainloop_unlock(w.loop);
  pa_threaded_mainloop_stop(w.loop);
  pa_threaded_mainloop_free(w.loop);
  w.loop = nullptr;
}

bool VolumeWatch::Sync(int timeoutMs) {
  Impl& w = *impl_;
  if (!w.loop) return false;
  // One deadline covers both rounds, so the second gets only the time the first left.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  pa_threaded_mainloop_lock(w.loop);
  // The first answer comes after every event the server sent before it,
  // whose reading of the sink is then asked; the second after those
  // readings. The sink is read once more on the way.
  bool ok = true;
  for (int round = 0; ok && round < 2; ++round) {
    ok = w.context && pa_context_get_state(w.context) == PA_CONTEXT_READY &&
         w.Await(pa_context_get_sink_info_by_name(w.context, w.sink.c_str(), &Impl::OnSink, &w), deadline);
  }
  pa_threaded_mainloop_unlock(w.loop);
  return ok;
}

std::vector<VolumeWatch::Sample> VolumeWatch::Samples() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->samples;
}

std::vector<VolumeWatch::Sample> VolumeWatch::Between(Clock::time_point from, Clock::time_point to) const {
  std::vector<Sample> out;
  // Samples mark changes: a volume set before the interval and still in force during it is not
  // returned. One exactly at `to` belongs to the next interval.
  for (Sample& s : Samples())
    if (s.at >= from && s.at < to) out.push_back(std::move(s));
  return out;
}

// The match is exact, and a search for volume 0 skips samples where the sink was absent.
std::unique_ptr<VolumeWatch::Sample> VolumeWatch::FirstAt(uint32_t volume, Clock::time_point from) const {
  for (Sample& s : Samples())
    if (s.at >= from && !s.channels.empty() && s.Highest() == volume) return std::make_unique<Sample>(std::move(s));
  return nullptr;
}

std::string VolumeWatch::Describe(Clock::time_point origin) const { return Describe(Samples(), origin); }

// A sample 120 ms after the origin with channels 65536 and 32768 reads "120 ms: 65536,32768"; one
// from before the origin has a negative time.
std::string VolumeWatch::Describe(const std::vector<Sample>& samples, Clock::time_point origin) {
  std::ostringstream out;
  for (const Sample& s : samples) {
    out << std::chrono::duration_cast<std::chrono::milliseconds>(s.at - origin).count() << " ms: ";
    if (s.channels.empty()) out << "none";
    for (size_t i = 0; i < s.channels.size(); ++i) out << (i ? "," : "") << s.channels[i];
    out << "\n";
  }
  return out.str();
}

}  // namespace zvtest
