// One user enrollment (size query and create) on the real-speech keyword
// model from three two-second recordings: three renderings of the keyword
// in one voice, each laid into two seconds of noise at the fixtures' floor.
// The counter "s_per_enrollment" is the processing time of one enrollment
// in seconds.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/signal_synth.h"
#include "support/speech_keyword_model.h"
#include "tavriksoundmodel2.h"

namespace {

constexpr size_t kSamples = 32000;  // 2 s at 16 kHz

void BM_EnrolFromThreeTwoSecondRecordings(benchmark::State& state) {
    tsm_test::SpeechModelOptions options;
    options.with_background = true;
    std::vector<uint8_t> file = tsm_test::make_speech_keyword_model(options);
    std::vector<std::vector<int16_t>> pcm;
    for (int i = 0; i < 3; ++i) {
        std::vector<int16_t> r = tsm_test::synth_noise(75.0, kSamples, 11 + i);
        const std::vector<int16_t> word = tsm_test::load_speech_fixture(tsm_test::kSpeechEnrollmentVoice[i]);
        if (word.empty()) {
            state.SkipWithError("speech fixture not found");
            return;
        }
        const size_t n = std::min(word.size(), kSamples - 4000);
        std::copy(word.begin(), word.begin() + static_cast<long>(n), r.begin() + 4000);
        pcm.push_back(r);
    }
    std::vector<tavrik_user_recording> records;
    for (auto& r : pcm) records.push_back({r.data(), static_cast<uint32_t>(r.size())});
    std::vector<tavrik_user_recording*> pointers;
    for (auto& r : records) pointers.push_back(&r);
    tavrik_model_type in = {file.data(), static_cast<uint32_t>(file.size())};
    uint32_t size = 0;
    if (getUserKeywordModelSize(&in, tsm_test::kSpeechKeywordName, "bench", &size) != 0) {
        state.SkipWithError("size query failed");
        return;
    }
    std::vector<uint8_t> out(size);

    // The noise mixing prints a line per call; keep the report readable.
    fflush(stdout);
    const int saved = dup(1);
    FILE* devNull = fopen("/dev/null", "w");
    if (devNull != nullptr) dup2(fileno(devNull), 1);
    int status = 0;
    for (auto _ : state) {
        uint32_t queried = 0;
        status |= getUserKeywordModelSize(&in, tsm_test::kSpeechKeywordName, "bench", &queried);
        tavrik_model_type o = {out.data(), queried};
        short score = 0;
        status |= createUserKeywordModel(&in, tsm_test::kSpeechKeywordName, "bench", nullptr, 3, pointers.data(), &o,
                                         &score);
        benchmark::DoNotOptimize(score);
    }
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    }
    if (devNull != nullptr) fclose(devNull);
    if (status != 0) state.SkipWithError("enrollment failed");
    state.counters["s_per_enrollment"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnrolFromThreeTwoSecondRecordings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
