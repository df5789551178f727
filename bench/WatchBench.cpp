// SPDX-License-Identifier: GPL-3.0-or-later
// What keeping watch over PipeWire's defaults costs: CPU of this process,
// of pipewire-pulse and of pipewire per second while one mixer is open and
// nothing else happens, and the same per probe, from probes made one after
// another the way the watch makes them (a new connection asks for the
// server's defaults and goes).
// Run by hand: build/bench/watch_bench [seconds] [probes]
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "mmsystem/mmsystem.h"
#include "support/PulseServer.h"

namespace {

// CPU time in ms of every thread of pid, from the scheduler.
double CpuMs(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::string cmd = "cat " + dir + "/*/schedstat";
  FILE* f = popen(cmd.c_str(), "r");
  double ns = 0;
  unsigned long long run = 0, wait = 0, slices = 0;
  while (f && std::fscanf(f, "%llu %llu %llu", &run, &wait, &slices) == 3) ns += static_cast<double>(run);
  if (f) pclose(f);
  return ns / 1e6;
}

struct Sample {
  double self, pulse, pw;
};

Sample Take(const zvtest::PulseServer& server) {
  return {CpuMs(getpid()), CpuMs(server.Pid("pipewire-pulse")), CpuMs(server.Pid("pipewire"))};
}

void Print(const char* what, const Sample& a, const Sample& b, double per) {
  std::printf("%-28s ours %7.3f  pipewire-pulse %7.3f  pipewire %7.3f ms\n", what, (b.self - a.self) / per,
              (b.pulse - a.pulse) / per, (b.pw - a.pw) / per);
}

bool ProbeOnce() {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* c = pa_context_new(pa_mainloop_get_api(loop), "zvukolov");
  bool done = false, ok = false;
  std::pair<bool*, bool*> flags(&done, &ok);
  pa_context_set_state_callback(
      c,
      [](pa_context* ctx, void* d) {
        auto* flags = static_cast<std::pair<bool*, bool*>*>(d);
        pa_context_state_t s = pa_context_get_state(ctx);
        if (s == PA_CONTEXT_READY) {
          pa_operation_unref(pa_context_get_server_info(
              ctx,
              [](pa_context*, const pa_server_info* info, void* d2) {
                auto* f2 = static_cast<std::pair<bool*, bool*>*>(d2);
                *f2->second = info != nullptr;
                *f2->first = true;
              },
              d));
        } else if (!PA_CONTEXT_IS_GOOD(s)) {
          *flags->first = true;
        }
      },
      &flags);
  pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  while (!done && pa_mainloop_iterate(loop, 1, nullptr) >= 0) {
  }
  pa_context_disconnect(c);
  pa_context_unref(c);
  pa_mainloop_free(loop);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int probes = argc > 2 ? std::atoi(argv[2]) : 100;
  zvtest::PulseServer::Options options;
  options.kind = zvtest::PulseServer::Kind::PipeWire;
  zvtest::PulseServer server(options);

  std::this_thread::sleep_for(std::chrono::seconds(2));
  Sample a = Take(server);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Sample b = Take(server);
  Print("no client, per second", a, b, seconds);

  HMIXER mixer = nullptr;
  if (mixerOpen(&mixer, 0, 0, 0, CALLBACK_WINDOW) != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "no mixer\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  a = Take(server);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  b = Take(server);
  Print("mixer open, per second", a, b, seconds);
  mixerClose(mixer);

  a = Take(server);
  int answered = 0;
  for (int i = 0; i < probes; ++i) answered += ProbeOnce();
  b = Take(server);
  Print("per probe", a, b, probes);
  std::printf("%d of %d probes answered\n", answered, probes);
  return 0;
}
