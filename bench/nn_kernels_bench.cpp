// Speed of the network engine's float matrix product in GFLOP/s (two
// operations per multiply-add), for square products and every flag
// combination at 256.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "nn/kernels/gemm.h"

namespace {

std::vector<float> filled(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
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
        dw_sgemm((flags >> 2) & 1, (flags >> 1) & 1, flags & 1, n, n, n, a.data(), b.data(), c.data(), 1.0f, 0.0f);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    state.counters["GFLOP"] = benchmark::Counter(2.0 * n * n * n * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
void SgemmArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"n", "flags"});
    b->Args({64, 0});
    for (int f = 0; f < 8; ++f) b->Args({256, f});
}
BENCHMARK(BM_Sgemm)->Apply(SgemmArgs);

}  // namespace

BENCHMARK_MAIN();
