// Speed of the network engine's float matrix product in GFLOP/s (two
// operations per multiply-add), for square products and every flag
// combination at 256, and of a Conv1d layer of a keyword network (40
// features by 100 frames into 64 channels, kernel 5), unfolded and direct.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "nn/kernels/gemm.h"
#include "nn/layers/conv.h"
#include "support/layer_rig.h"

namespace {

std::vector<float> filled(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (auto& x : v) {
        // The unsigned product wraps modulo 2^32, which is the modulus this generator relies on.
        // Equal seeds give equal data.
        seed = seed * 1664525u + 1013904223u;
        // The shift keeps the top 23 bits, which a float holds exactly. Dividing by 2^23 gives 0
        // up to but not including 1, and the subtraction centres that on zero.
        x = (float)(seed >> 9) / (float)(1u << 23) - 0.5f;
    }
    return v;
}

void BM_Sgemm(benchmark::State& state) {
    const int n = (int)state.range(0);
    const int flags = (int)state.range(1);
    const auto a = filled((size_t)n * n, 1), b = filled((size_t)n * n, 2);
    std::vector<float> c((size_t)n * n);
    for (auto _ : state) {
        // Bit 2 of flags goes to the first argument, bit 1 to the second and bit 0 to the third,
        // so flags 5 passes 1, 0, 1.
        dw_sgemm((flags >> 2) & 1, (flags >> 1) & 1, flags & 1, n, n, n, a.data(), b.data(), c.data(), 1.0f, 0.0f);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    // The value is the work of one iteration, and the counter kind multiplies it by the iterations
    // before dividing by time. For n = 256 it is about 0.034.
    state.counters["GFLOP"] = benchmark::Counter(2.0 * n * n * n * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
// Gives nine runs: size 64 with flags 0, then size 256 with flags 0 to 7.
void SgemmArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"n", "flags"});
    b->Args({64, 0});
    for (int f = 0; f < 8; ++f) b->Args({256, f});
}
BENCHMARK(BM_Sgemm)->Apply(SgemmArgs);

void BM_Conv1dLayer(benchmark::State& state) {
    const bool unfold = state.range(0) != 0;
    const int cin = 40, len = 100, cout = 64, kernel = 5, lout = len - kernel + 1;
    LayerRig rig;
    const int x = rig.add(rig_floats({1, cin, len}, filled((size_t)cin * len, 3)));
    const int w = rig.add(rig_floats({cout, cin, kernel}, filled((size_t)cout * cin * kernel, 4)));
    const int b = rig.add(rig_floats({cout}, filled(cout, 5)));
    const int y = rig.add(rig_planned({1}));
    const int32_t pads[2] = {0, 0};
    std::vector<int> outputs = {y};
    // The unfolded form takes two further outputs, for the column and the matrix product. The
    // direct form gets y alone.
    if (unfold) {
        outputs.push_back(rig.add(rig_planned({1})));
        outputs.push_back(rig.add(rig_planned({1})));
    }
    rig.layer(rig_record([&](void* p, uint32_t* n) { return conv1d_new(p, n, 0, kernel, 1, 1, pads, 0); }), {x, w, b},
              outputs);
    // load has to succeed before init is tried; the short circuit keeps that order.
    if (rig.load() == nullptr || rig.init() != 0) {
        state.SkipWithError("layer did not load");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.forward());
        benchmark::ClobberMemory();
    }
    // Both forms are credited with the same work, 2 * 64 * 40 * 5 * 96 operations or about 0.0025
    // GFLOP, so their rates compare directly. Adding the bias is not counted.
    state.counters["GFLOP"] =
        benchmark::Counter(2.0 * cout * cin * kernel * lout * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Conv1dLayer)->ArgName("unfold")->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
