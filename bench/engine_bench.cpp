// Cost of the fixed-point engine per 10 ms frame: the front end alone, and
// the whole engine on the detecting test model and on a larger synthetic
// model (several keywords, hundreds of Gaussians). The counter "RTF" is the
// real-time factor: processing time over audio time (a rate inverted, so
// Google Benchmark prints it like a time: "3.3ms" is 0.0033).
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/voice_wakeup_multikw.h"
#include "support/detecting_model.h"

namespace {

constexpr double kFrameSeconds = 0.010;

void set_rtf(benchmark::State& state) {
  state.counters["RTF"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::vector<int16_t> bench_audio() {
  std::vector<int16_t> pcm;
  for (int i = 0; i < 4; ++i) {
    const auto part = tsm_test::detecting_signal(i % 2 ? tsm_test::ToneOrder::Reversed : tsm_test::ToneOrder::Forward,
                                                 tsm_test::Timbre::Sine, 40 + i);
    pcm.insert(pcm.end(), part.begin(), part.end());
  }
  return pcm;
}

void BM_FrontEndFrame(benchmark::State& state) {
  _FeatureExtractionParamType p;
  VoiceWakeupMultiKW_get_feature_extraction_param(&p);
  std::vector<uint64_t> buffer(VOICE_WAKEUP_FRONT_END_BYTES / 8);
  _FeatureExtractionDataType fe;
  FeatureExtraction_init(&fe, &p, buffer.data());
  const std::vector<int16_t> pcm = bench_audio();
  size_t at = 0;
  for (auto _ : state) {
    int16_t* f = nullptr;
    benchmark::DoNotOptimize(FeatureExtraction_extract_feature(&fe, pcm.data() + at, &f));
    at = at + 320 <= pcm.size() ? at + 160 : 0;
  }
  set_rtf(state);
}
BENCHMARK(BM_FrontEndFrame);

struct BenchEngine {
  std::vector<uint8_t> file;
  tsm_test::EngineParams setup;
  std::unique_ptr<_VoiceWakeupMultiKWDataType> data{new _VoiceWakeupMultiKWDataType()};
  std::vector<uint64_t> work;
  _VoiceWakeupMultiKWReportType report{};

  BenchEngine(const std::vector<uint8_t>& model, uint8_t mode) : file(model) {
    tsm_test::make_engine_params(file, mode, 50, setup);
    _VoiceWakeupMultiKWParamType& param = setup.param;
    report.levels = setup.levels.data();
    uint32_t size = 0;
    VoiceWakeupMultiKW_get_size(&param, &size);
    work.assign(size / 8 + 1, 0);
    ok = VoiceWakeupMultiKW_init(data.get(), &param, work.data()) == 0;
  }
  bool ok = false;
};

void run_engine(benchmark::State& state, BenchEngine& e) {
  if (!e.ok) {
    state.SkipWithError("engine set-up failed");
    return;
  }
  const std::vector<int16_t> pcm = bench_audio();
  size_t at = 0;
  uint16_t status = 0;
  int64_t failed = 0;
  for (auto _ : state) {
    const int32_t r = VoiceWakeupMultiKW_process(e.data.get(), pcm.data() + at, 160);
    if (r == 0) VoiceWakeupMultiKW_get_result(e.data.get(), &e.report, &status);
    failed += r != 0 && r != 2;
    at = at + 320 <= pcm.size() ? at + 160 : 0;
  }
  set_rtf(state);
  state.counters["failed_frames"] = static_cast<double>(failed);
}

void BM_EngineDetectingModel(benchmark::State& state) {
  BenchEngine e(tsm_test::make_detecting_model(true).file, 3);
  run_engine(state, e);
}
BENCHMARK(BM_EngineDetectingModel);

void BM_EngineLargeModel(benchmark::State& state) {
  // 4 keywords of 20 states, 8 Gaussians per physical state: 648 Gaussians.
  BenchEngine e(tsm_test::make_large_model(4, 20, 8, 99), 1);
  run_engine(state, e);
  state.counters["gaussians"] = 648;
}
BENCHMARK(BM_EngineLargeModel);

}  // namespace

BENCHMARK_MAIN();
