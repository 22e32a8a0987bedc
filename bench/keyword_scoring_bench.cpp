// Keyword scoring of a 2-second recording (the spoken keyword in noise)
// with the floating-point engine, per call and as a real-time factor
// (processing seconds per second of audio), in keyword and in user mode.
// Each call serialises and converts the model and sets the engine up, as
// scoring always does.
#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/keyword_detection_runner.h"
#include "support/signal_synth.h"
#include "support/speech_keyword_model.h"

namespace {

constexpr size_t kSamples = 32000;  // 2 s at 16 kHz

void BM_ScoreTwoSeconds(benchmark::State& state) {
    tsm_test::SpeechModelOptions options;
    options.with_user = true;
    const std::vector<uint8_t> file = tsm_test::make_speech_keyword_model(options);
    TavrikSoundModel model;
    std::vector<uint8_t> copy = file;
    if (model.readFrom(copy.data(), static_cast<uint32_t>(copy.size())) != 0) {
        state.SkipWithError("model not loaded");
        return;
    }
    std::vector<int16_t> pcm = tsm_test::synth_noise(75.0, kSamples, 3);
    const std::vector<int16_t> word = tsm_test::load_speech_fixture(tsm_test::kSpeechKeywordTraining[0]);
    if (word.empty()) {
        state.SkipWithError("speech fixture not found");
        return;
    }
    std::copy(word.begin(), word.begin() + static_cast<long>(std::min(word.size(), kSamples)), pcm.begin());
    TavrikUserRecording recording(pcm.data(), static_cast<unsigned>(pcm.size()));
    const sml::tavrik_running_mode_type mode = static_cast<sml::tavrik_running_mode_type>(state.range(0));
    char* keyword = const_cast<char*>(tsm_test::kSpeechKeywordName);
    char* user = const_cast<char*>(tsm_test::kSpeechUserName);
    for (auto _ : state) {
        short confidence = 0;
        float score = 0.0f;
        int endFrame = 0;
        benchmark::DoNotOptimize(
            sml::runsUserKeywordDetection(mode, model, recording, keyword, user, &confidence, &score, &endFrame));
        benchmark::DoNotOptimize(score);
    }
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(kSamples) / 16000.0 * state.iterations(),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScoreTwoSeconds)->Arg(0)->Arg(1)->ArgName("mode")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
