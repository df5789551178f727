// Reaction time of the automatic reduction, watched by a separate client of
// the sound server: from the first loud sample written into the microphone
// to the speakers' volume change, and from the first sample of the first
// quiet block after the hold to the restore. The microphone is fed at
// real-time pace in 64-byte chunks (8 ms), as a microphone delivers.
// Every byte reaches the blocks, so they begin at each 1024th byte written;
// each change of sound is made exactly there, and the block that holds the
// first changed sample still has to fill: about 128 ms.
#include <pulse/pulseaudio.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "monitor/Unit1.h"
#include "support/PulseServer.h"

using Clock = std::chrono::steady_clock;

namespace {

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

 private:
  void Run() {
    auto due = Clock::now();
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        if (written_ % 1024 == 0) loud_ = want_;
      }
      const bool loud = loud_;
      std::vector<uint8_t> chunk(64, 128);
      if (loud)
        for (size_t i = 0; i < chunk.size(); i += 2) chunk[i] = 222;  // level 73
      server_.Write(chunk);
      written_ += chunk.size();
      {
        std::lock_guard lock(mutex_);
        if (!switched_ && loud == want_) {
          switched_ = true;
          switchedAt_ = Clock::now();
        }
      }
      due += std::chrono::milliseconds(8);
      std::this_thread::sleep_until(due);
    }
  }
  zvtest::PulseServer& server_;
  std::mutex mutex_;
  bool want_ = false, switched_ = true;
  bool loud_ = false;    // the sound going out now
  size_t written_ = 0;   // bytes since the capture started
  Clock::time_point switchedAt_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-36s median %6.1f ms   worst %6.1f ms   (n=%zu)\n", what, v[v.size() / 2], v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  zvtest::PulseServer server;
  server.SetSinkVolume(65536);
  TApplication app(argc, argv);
  TForm1 form;
  Form1 = &form;
  form.DoCreate();
  form.SpinEdit3->SetText("2");  // 200 ms hold
  Observer observer;
  Microphone mic(server);

  // Switch the sound right after the window has handled a block.
  bool switchPending = false, switchTo = false;
  form.BindMessage(MM_WIM_DATA, [&](TMessage& m) {
    form.HandleWaveInData(m);
    if (switchPending) {
      mic.Switch(switchTo);
      switchPending = false;
    }
  });
  auto pump = [](int ms) { QTest::qWait(ms); };
  // The window goes on handling its blocks while we wait.
  auto waitSeen = [&](pa_volume_t volume, Clock::time_point since, Clock::time_point& at) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!observer.Seen(volume, since, at)) {
      if (Clock::now() > deadline) return false;
      pump(1);
    }
    return true;
  };
  auto switchAtBlock = [&](bool loud) {
    switchTo = loud;
    switchPending = true;
    while (switchPending) pump(1);
    Clock::time_point at;
    while (!mic.SwitchedAt(at)) pump(1);
    return at;
  };

  const int bursts = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<double> reduce, restore;
  pump(500);
  for (int i = 0; i < bursts; ++i) {
    const Clock::time_point loudAt = switchAtBlock(true);
    Clock::time_point seen;
    if (!waitSeen(13107, loudAt, seen)) {
      std::fprintf(stderr, "burst %d: no reduction seen (level %d, reduced %d, slider %d)\n", i,
                   form.Gauge1->Progress(), form.Reduced(), form.TrackBar1->Position());
      return 1;
    }
    reduce.push_back(Ms(seen - loudAt));
    while (form.Timer1->Enabled()) pump(5);
    pump(150);  // loud a little past the hold
    const Clock::time_point quietAt = switchAtBlock(false);
    if (!waitSeen(65536, quietAt, seen)) {
      std::fprintf(stderr, "burst %d: no restore seen\n", i);
      return 1;
    }
    restore.push_back(Ms(seen - quietAt));
    pump(300);
  }
  Report("first loud sample -> volume lowered", reduce);
  Report("first quiet block -> volume restored", restore);
  form.close();
  QCoreApplication::processEvents();
  return 0;
}
