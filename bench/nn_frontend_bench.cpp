// Per-hop (10 ms) cost of the network feature front end in each mode.
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "nn/frontend/mfcc.h"
#include "support/signal_synth.h"

namespace {

void BM_NnFrontEndHop(benchmark::State& state) {
    const int32_t mode = static_cast<int32_t>(state.range(0));
    std::vector<uint64_t> store(MFCC_STATE_SIZE / 8);
    int32_t size = MFCC_STATE_SIZE;
    MfccState* s = mfcc_new(store.data(), &size, mode, 0);
    // The parameters are filled in after mfcc_new has set up the state and before mfcc_init runs
    // on it. This is done for every mode, so the set-up is the same in all of them.
    for (int m = 0; m < N_CHANS_MEL; ++m) {
        s->u.pcen.params[0][m] = 0.98f;
        s->u.pcen.params[1][m] = 2.0f;
        s->u.pcen.params[2][m] = 0.5f;
        s->u.pcen.params[3][m] = 1.41421356f;
    }
    mfcc_init(s);
    const std::vector<int16_t> x = tsm_test::synth_chirp(200.0, 4000.0, 6000.0, 160 * 200);
    std::vector<float> out(514);
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mfcc_process(s, &x[k], out.data()));
        // With 32000 samples the last offset is 31840, after which k returns to 0.
        k = k + 2 * 160 <= x.size() ? k + 160 : 0;
    }
}
// Both ends are included, so modes 0 to 4 give five runs.
BENCHMARK(BM_NnFrontEndHop)->DenseRange(0, 4)->ArgName("mode");

}  // namespace

BENCHMARK_MAIN();
