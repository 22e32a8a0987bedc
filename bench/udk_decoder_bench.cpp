// Phone-loop decoding for user-defined keywords: one second (100 frames) of
// 39-value features against a 45-phone loop (136 Gaussian states) with beam
// pruning on, per utterance (reinit, 100 frames, result).
#include <vector>

#include <benchmark/benchmark.h>

#include "support/audio_synth.h"
#include "support/lm_blob_builder.h"
#include "udk/language_model_loader.h"

namespace {

constexpr int kFrames = 100;  // 1 s of 10 ms frames
constexpr int kDim = 39;

void BM_DecodeOneSecond(benchmark::State& state) {
    std::vector<uint8_t> blob = tsm_test::make_random_phone_loop(45, 7).build();
    LanguageModelParser parser;
    Gmms gmm1, gmm2;
    FstDecoder decoder;
    if (udkLoadLanguageModel(blob.data(), blob.size(), -5.0f, 1.0f, parser, gmm1, gmm2, decoder) != 1) {
        state.SkipWithError("language model not loaded");
        return;
    }
    test_support::SynthRandom rnd(99);
    std::vector<std::vector<float>> frames(kFrames, std::vector<float>(kDim));
    for (auto& f : frames)
        for (auto& v : f) v = rnd.uniform();
    for (auto _ : state) {
        decoder.reinit();
        for (int t = 0; t < kFrames; ++t) decoder.process(t, frames[t].data());
        yrk::vector<int> labels, starts;
        benchmark::DoNotOptimize(decoder.computeResult(kFrames - 1, labels, starts));
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOneSecond)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
