// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Pieces shared by the sound benchmarks: a separate client that notes when
// the speakers' volume changes, and a microphone fed at real-time pace.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ratio>
#include <thread>
#include <utility>
#include <vector>

#include "support/PulseServer.h"

namespace zvbench {

using Clock = std::chrono::steady_clock;

// A second connection to the server that notes when the speakers' volume
// changes.
class Observer {
 public:
  Observer() {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "zv-latency-observer");
    pa_context_set_state_callback(ctx_, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); }, loop_);
    pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    while (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
        std::fprintf(stderr, "observer cannot connect\n");
        std::exit(1);
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_context_set_subscribe_callback(ctx_, &Observer::OnEvent, this);
    pa_operation_unref(pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr));
    pa_threaded_mainloop_unlock(loop_);
  }
  ~Observer() {
    pa_threaded_mainloop_lock(loop_);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  // Time of the first volume change to `volume` after `since`, if seen.
  bool Seen(pa_volume_t volume, Clock::time_point since, Clock::time_point& at) {
    std::lock_guard lock(mutex_);
    for (auto& [t, v] : changes_)
      if (t >= since && v == volume) {
        at = t;
        return true;
      }
    return false;
  }

 private:
  static void OnEvent(pa_context* c, pa_subscription_event_type_t, uint32_t idx, void* self) {
    pa_operation_unref(pa_context_get_sink_info_by_index(c, idx, &Observer::OnSink, self));
  }
  static void OnSink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    if (eol || !info) return;
    auto* o = static_cast<Observer*>(self);
    const Clock::time_point now = Clock::now();
    pa_volume_t v = pa_cvolume_max(&info->volume);
    std::lock_guard lock(o->mutex_);
    if (v != o->last_) {
      o->last_ = v;
      o->changes_.emplace_back(now, v);
    }
  }
  pa_threaded_mainloop* loop_;
  pa_context* ctx_;
  std::mutex mutex_;
  pa_volume_t last_ = PA_VOLUME_INVALID;
  std::vector<std::pair<Clock::time_point, pa_volume_t>> changes_;
};

// A bare client recording the microphone in 8-ms packets (as parecord
// --latency-msec=8 does): the time each loud stretch first reaches it. On a
// device-like source this is the source's own delay, to be taken out.
class Reference {
 public:
  Reference() {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "zv-latency-reference");
    pa_context_set_state_callback(ctx_, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); }, loop_);
    pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    while (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
        std::fprintf(stderr, "reference cannot connect\n");
        std::exit(1);
      }
      pa_threaded_mainloop_wait(loop_);
    }
    const pa_sample_spec format{PA_SAMPLE_U8, 8000, 1};
    stream_ = pa_stream_new(ctx_, "reference", &format, nullptr);
    pa_stream_set_read_callback(stream_, &Reference::OnRead, this);
    pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                        static_cast<uint32_t>(-1), 64};
    pa_stream_connect_record(stream_, "mic", &attr, PA_STREAM_ADJUST_LATENCY);
    pa_threaded_mainloop_unlock(loop_);
  }
  ~Reference() {
    pa_threaded_mainloop_lock(loop_);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  // The first loud packet after since, if seen.
  bool LoudAfter(Clock::time_point since, Clock::time_point& at) {
    std::lock_guard lock(mutex_);
    for (auto t : onsets_)
      if (t >= since) {
        at = t;
        return true;
      }
    return false;
  }

 private:
  static void OnRead(pa_stream* s, size_t, void* self) {
    auto* r = static_cast<Reference*>(self);
    const void* data;
    size_t n;
    while (pa_stream_peek(s, &data, &n) == 0 && n > 0) {
      const auto* b = static_cast<const uint8_t*>(data);
      bool loud = false;
      for (size_t i = 0; data && i < n; ++i) loud = loud || std::abs(b[i] - 128) >= 64;
      {
        std::lock_guard lock(r->mutex_);
        if (loud && !r->loud_) r->onsets_.push_back(Clock::now());
        r->loud_ = loud;
      }
      pa_stream_drop(s);
    }
  }
  pa_threaded_mainloop* loop_;
  pa_context* ctx_;
  pa_stream* stream_;
  std::mutex mutex_;
  bool loud_ = false;
  std::vector<Clock::time_point> onsets_;
};

// Feeds the microphone at 8000 bytes a second; the sound can be switched
// between loud and quiet at the next block boundary, and the time the first
// chunk of the new sound went out is noted.
class Microphone {
 public:
  explicit Microphone(zvtest::PulseServer& server) : server_(server), thread_([this] { Run(); }) {}
  ~Microphone() {
    stop_ = true;
    thread_.join();
  }
  void Switch(bool loud) {
    std::lock_guard lock(mutex_);
    want_ = loud;
    switched_ = false;
  }
  bool SwitchedAt(Clock::time_point& at) {
    std::lock_guard lock(mutex_);
    at = switchedAt_;
    return switched_;
  }
  // The capture's blocks begin `bytes` earlier in the written sound than
  // thought: a server that puts sound of its own before ours (PipeWire's
  // pipe source plays silence until the first write) moves their grid.
  // Switches are made on the blocks' grid from then on.
  void Shift(size_t bytes) {
    std::lock_guard lock(mutex_);
    phase_ = (phase_ + 1024 - bytes % 1024) % 1024;
  }
  // While held, nothing is written (the server is being replaced), and the
  // sound switches at once from then on.
  void Hold(bool on) {
    {
      std::lock_guard lock(mutex_);
      held_ = on;
      written_ = 0;
      phase_ = 0;
    }
    // Returns once no write is under way.
    std::lock_guard writing(writing_);
  }

 private:
  void Run() {
    auto due = Clock::now();
    while (!stop_) {
      bool held;
      size_t size;
      {
        std::lock_guard lock(mutex_);
        const size_t into = (written_ + 1024 - phase_) % 1024;
        if (into == 0) loud_ = want_;
        size = std::min<size_t>(64, 1024 - into);
        held = held_;
      }
      if (!held) {
        const bool loud = loud_;
        std::vector<uint8_t> chunk(size, 128);
        if (loud)
          for (size_t i = 0; i < chunk.size(); i += 2) chunk[i] = 222;  // level 73
        {
          // Held since: the server may be gone.
          std::lock_guard writing(writing_);
          bool stillHeld;
          {
            std::lock_guard lock(mutex_);
            stillHeld = held_;
          }
          if (!stillHeld) server_.Write(chunk);
        }
        std::lock_guard lock(mutex_);
        written_ += chunk.size();
        if (!switched_ && loud == want_) {
          switched_ = true;
          switchedAt_ = Clock::now();
        }
      }
      due += std::chrono::microseconds(size * 125);  // 8000 bytes a second
      std::this_thread::sleep_until(due);
    }
  }
  zvtest::PulseServer& server_;
  std::mutex mutex_;
  std::mutex writing_;
  bool want_ = false, switched_ = true, held_ = false;
  bool loud_ = false;    // the sound going out now
  size_t written_ = 0;   // bytes since the capture started
  size_t phase_ = 0;     // where the capture's blocks begin, modulo 1024
  Clock::time_point switchedAt_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ZV_BENCH_ALL=1 also lists every figure in the order measured: a change
// of the server's own delay shows as a step there.
void Report(const char* what, std::vector<double> v) {
  if (getenv("ZV_BENCH_ALL")) {
    for (double x : v) std::printf(" %.0f", x);
    std::printf("\n");
  }
  std::sort(v.begin(), v.end());
  std::printf("%-36s median %6.1f ms   worst %6.1f ms   (n=%zu)\n", what, v[v.size() / 2], v.back(), v.size());
}


}  // namespace zvbench
