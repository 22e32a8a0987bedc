// Per-hop cost of the fixed-point front end, the end-point detector and the
// activity gate.
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/energy_epd.h"
#include "engine/front_end.h"
#include "engine/swbix.h"
#include "support/signal_synth.h"

namespace {

void BM_FrontEndHop(benchmark::State& state) {
    _FeatureExtractionParamType p = {160, 480, 39, aHammingTableL16Q13, 1, 0};
    // 10840 bytes as 1355 words of 64 bits, which keeps the buffer aligned to 8 bytes.
    std::vector<uint64_t> buffer(10840 / 8);
    _FeatureExtractionDataType fe;
    FeatureExtraction_init(&fe, &p, buffer.data());
    std::vector<int16_t> x = tsm_test::synth_word_in_noise(8000, 8000, 8000, 6000, 30, 1).samples;
    size_t k = 0;
    for (auto _ : state) {
        int16_t* f = nullptr;
        benchmark::DoNotOptimize(FeatureExtraction_extract_feature(&fe, &x[k], &f));
        // Moves on only while another whole hop fits after this one, so the read never passes the
        // end of x.
        k = (k + 160 + 160 <= x.size()) ? k + 160 : 0;
    }
}
BENCHMARK(BM_FrontEndHop);

void BM_EpdFrame(benchmark::State& state) {
    Epd epd;
    Epd_init(&epd, 1250, -2761);
    int16_t c0 = 0, st = 0;
    for (auto _ : state) {
        // The mask keeps the input a sawtooth between 0 and 16383: after 16354 the sum 16391 wraps
        // to 7.
        c0 = static_cast<int16_t>((c0 + 37) & 0x3fff);
        benchmark::DoNotOptimize(Epd_process(&epd, c0, &st));
        // Without the restart, later iterations would go on calling the detector after it has
        // reported its end state.
        if (st == EPD_STATE_END) Epd_reinit(&epd);
    }
}
BENCHMARK(BM_EpdFrame);

void BM_GateScore(benchmark::State& state) {
    SwBix gate;
    SwBix_init_default(&gate);
    // The first 16 values are given and the other 24 are zero.
    int16_t feature[40] = {-5000, -4000, -4200, -3500, -1200, 1100, -2900, 700, 600, -900, 100, -950, 16000, 2300, 13000, 12500};
    for (auto _ : state) benchmark::DoNotOptimize(SwBix_process(&gate, feature));
}
BENCHMARK(BM_GateScore);

}  // namespace

BENCHMARK_MAIN();
