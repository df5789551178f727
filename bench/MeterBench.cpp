// SPDX-License-Identifier: GPL-3.0-or-later
// Cost of one capture block in the window's handler: the peak scan, the
// level, MaxLevel and the gauge (repainted only when the level changes).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "monitor/FakeMmsystem.h"
#include "monitor/Unit1.h"

namespace {

std::vector<uint8_t> Noise(int amplitude) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<uint8_t> v(1024);
  for (auto& b : v) b = static_cast<uint8_t>(128 + d(rng));
  return v;
}

void BM_PeakAndLevel(benchmark::State& state) {
  auto block = Noise(90);
  for (auto _ : state) {
    int level = PeakToLevel(BlockPeak(block.data(), static_cast<uint32_t>(block.size())));
    benchmark::DoNotOptimize(level);
  }
}
BENCHMARK(BM_PeakAndLevel);

// The whole handler on a live (offscreen) window; the multimedia calls go
// to the scriptable layer, whose re-queue costs next to nothing.
void BM_HandleWaveInData(benchmark::State& state) {
  static TForm1* form = [] {
    auto* f = new TForm1();
    Form1 = f;
    f->DoCreate();
    f->show();
    return f;
  }();
  form->SpinEdit1->SetText("100");  // keep the volume out of it
  const bool changing = state.range(0) != 0;
  auto loud = Noise(90), quiet = Noise(20);
  auto& hdr = const_cast<WAVEHDR&>(form->WaveHdr());
  TMessage m{MM_WIM_DATA, 0, 0, 0};
  int64_t n = 0;
  for (auto _ : state) {
    const auto& src = (changing && (n & 1)) ? quiet : loud;
    std::copy(src.begin(), src.end(), hdr.lpData);
    hdr.dwFlags = WHDR_DONE | WHDR_PREPARED;
    hdr.dwBytesRecorded = 1024;
    form->HandleWaveInData(m);
    if ((++n & 1023) == 0) {
      state.PauseTiming();
      fake::S().calls.clear();
      QCoreApplication::processEvents();  // the repaints the level changes asked for
      state.ResumeTiming();
    }
  }
  state.SetLabel(changing ? "level changes every block" : "steady level");
}
BENCHMARK(BM_HandleWaveInData)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  TApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
