// aml_process per 10 ms hop on a keyword network of realistic size: the
// 40-band log-mel front end, a Framer of 16 frames, three Conv1d layers of
// 128 channels (kernels 5, 5 and 8) with ReLU, a dense output of 48 classes
// with LogSoftmax, and a decoder of 20 commands of 6 labels. Reports the
// real-time factor (processing time / audio time) and the heap allocations
// per hop, counted by the allocator wrappers below.
#include <malloc.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "nn/layers/activations.h"
#include "nn/layers/conv.h"
#include "nn/layers/dense.h"
#include "nn/layers/framer.h"
#include "nn/modules/aml.h"
#include "support/aligned_buffer.h"
#include "support/aml_writer.h"
#include "support/network_blob_writer.h"
#include "support/signal_synth.h"

// ---- allocation counting: every malloc family call and every new ----

namespace {
// Shared by the whole process. Relaxed order is enough because only the total matters and no other
// data is published through it.
std::atomic<long> g_allocations{0};
}

extern "C" {
// The wrappers forward to these glibc entry points, since a call to malloc from inside malloc
// would recurse without end.
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);
// Defined in the executable, this replaces the library's malloc for the whole process, so calls
// made inside other libraries are counted too.
void* malloc(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t s) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, s);
}
void* realloc(void* p, size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

// Goes through the malloc above, so a new is counted once and needs no counting of its own. Zero
// bytes become one because operator new must not return null, while malloc(0) may.
void* operator new(size_t n) {
    void* p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
// Forwards to the scalar form, so an array is also counted once.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
// The size is not needed, because the memory came from malloc.
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

constexpr int kBands = 40, kWindow = 16, kChannels = 128, kClasses = 48;

// Spreads draws between 0 and 1 over -scale to scale: a draw of 0.75 with scale 0.1 gives 0.05.
// The given seed keeps the weights the same from run to run.
std::vector<float> weights(size_t n, float scale, uint64_t seed) {
    tsm_test::SynthRandom r(seed);
    std::vector<float> w(n);
    for (float& v : w) v = static_cast<float>((r.uniform() * 2.0 - 1.0) * scale);
    return w;
}

// One Conv1d (unfolded into a column and a matrix product) and its ReLU.
int conv_block(nnt::NetworkBlobWriter& w, int in, int cin, int len, int kernel, const char* name, uint64_t seed) {
    // Without padding, the kernel fits at len - kernel + 1 places: 16 frames and kernel 5 leave
    // 12.
    const int lout = len - kernel + 1;
    // The scale falls with the square root of the number of inputs per output, which keeps the
    // sums from growing with layer size. For conv1 it is 1 / sqrt(40 * 5), about 0.07.
    const int wt = w.addFloat(std::string(name) + ".w", {kChannels, cin, kernel},
                              weights(static_cast<size_t>(kChannels) * cin * kernel, 1.0f / sqrtf((float)(cin * kernel)), seed));
    const int b = w.addFloat(std::string(name) + ".b", {kChannels}, weights(kChannels, 0.1f, seed + 1));
    const int y = w.addPlanned(std::string(name) + ".y", {1, kChannels, lout});
    // Each of the lout columns holds one unfolded window of cin * kernel values, so conv1 needs
    // 200 by 12.
    const int col = w.addPlanned(std::string(name) + ".col", {cin * kernel, lout});
    const int scr = w.addPlanned(std::string(name) + ".scr", {kChannels, lout, 1});
    const int32_t pads[2] = {0, 0};
    // pads is a local captured by reference, so the record has to be built before this function
    // returns.
    w.addLayer(name, {in, wt, b}, {y, col, scr}, nnt::layer_record([kernel, &pads](void* p, uint32_t* s) {
                   conv1d_new(p, s, 0, kernel, 1, 1, pads, 0);
               }));
    const int r = w.addPlanned(std::string(name) + ".relu", {1, kChannels, lout});
    w.addLayer(std::string(name) + ".relu", {y}, {r}, nnt::layer_record([](void* p, uint32_t* s) { relu_new(p, s, 0); }));
    // The caller passes this tensor number on as the next block's input, which is how the layers
    // are chained.
    return r;
}

std::vector<uint8_t> keyword_network() {
    nnt::NetworkBlobWriter w;
    const int feat = w.addFloat("feat", {1, kBands}, std::vector<float>(kBands, 0.0f));
    const int framed = w.addPlanned("framed", {1, kBands, kWindow});
    w.setInputs({feat});
    w.addLayer("framer", {feat}, {framed},
               nnt::layer_record([](void* p, uint32_t* s) { framer_new(p, s, 0, kWindow, 1, 1); }));
    // The lengths passed to the blocks must match what the one before leaves: 16 becomes 12, 12
    // becomes 8, and kernel 8 reduces 8 to 1. A changed kernel therefore means changing the
    // kWindow - 4 and kWindow - 8 below as well.
    int x = conv_block(w, framed, kBands, kWindow, 5, "conv1", 11);
    x = conv_block(w, x, kChannels, kWindow - 4, 5, "conv2", 21);
    x = conv_block(w, x, kChannels, kWindow - 8, 8, "conv3", 31);
    // kChannels inputs suffice only because conv3 leaves a length of 1, so 128 channels flatten to
    // 128 values.
    const int dw = w.addFloat("dense.w", {kClasses, kChannels}, weights((size_t)kClasses * kChannels, 0.1f, 41));
    const int db = w.addFloat("dense.b", {kClasses}, weights(kClasses, 0.1f, 42));
    const int logits = w.addPlanned("logits", {1, kClasses});
    w.addLayer("dense", {x, dw, db}, {logits}, nnt::layer_record([](void* p, uint32_t* s) { ip_new(p, s, 0); }));
    const int post = w.addPlanned("post", {1, kClasses});
    w.addLayer("post", {logits}, {post},
               nnt::layer_record([](void* p, uint32_t* s) { logsoftmax_new(p, s, 0, 1, 1); }));
    w.setOutputs({post});
    w.scratch_size = 1 << 20;
    return w.build();
}

// 20 commands of 6 labels from state 0, each ending in its own final.
tsm_test::FstSpec command_decoder() {
    tsm_test::FstSpec f;
    f.output_dim = kClasses;
    // Two entries come before p1, so the name of class c sits at index c + 1 and the table has 49
    // entries for 48 classes.
    f.isyms = {"<eps>", "_"};
    for (int c = 1; c < kClasses; ++c) f.isyms.push_back("p" + std::to_string(c));
    f.osyms = {"<eps>"};
    tsm_test::SynthRandom r(7);
    int32_t next = 1;
    for (int k = 0; k < 20; ++k) {
        f.osyms.push_back("cmd" + std::to_string(k));
        int32_t from = 0;
        for (int i = 0; i < 6; ++i) {
            // The remainder lies between 0 and 46, so the label is 2 to 48, one of p1 to p47 and
            // never "<eps>" or "_".
            const int32_t label = 2 + static_cast<int32_t>(r.next() % (kClasses - 1));
            // Only the sixth arc carries an output. It is k + 1 because index 0 of osyms is
            // "<eps>"; the other arcs emit that 0.
            f.arcs.push_back({from, label, i == 5 ? k + 1 : 0, 0.0f, next});
            // Every arc leads to a fresh state, so commands share only state 0: the first uses 1
            // to 6, the second 7 to 12.
            from = next++;
        }
        f.finals.push_back(from);
    }
    // next is one past the last state used: 1 + 20 * 6 = 121.
    f.num_states = next;
    f.node_capacity = 1024;
    f.token_capacity = 128;
    f.hash_mask = 63;
    f.frame_capacity = 4096;
    f.beam = 12.0f;
    f.restart = 1;
    f.restart_factor = 1;
    f.wait_window = 5;
    return f;
}

void BM_AmlProcessHop(benchmark::State& state) {
    nnt::AmlFileSpec spec;
    spec.mfcc_mode = 1;
    spec.network = keyword_network();
    spec.main_fst = tsm_test::write_fst_blob(command_decoder());
    spec.user.user_fst = spec.main_fst;
    // About 12 days in milliseconds, far more than the audio fed here.
    spec.user.max_duration_ms = 1 << 30;
    const std::vector<uint8_t> bytes = nnt::write_aml_file(spec);
    AlignedBuffer buf(bytes, 0);
    Aml* h = nullptr;
    if (aml_init(&h, nullptr, nullptr, nullptr, buf.data(), static_cast<int32_t>(bytes.size())) != 0 || !h) {
        state.SkipWithError("the model does not open");
        return;
    }
    // 3000 hops of 160 samples, which is 30 s of audio before hop wraps to the start.
    const std::vector<int16_t> audio = tsm_test::with_noise_floor(tsm_test::synth_chirp(200.0, 6000.0, 6000.0, 160 * 3000), 30.0, 5);
    size_t at = 0;
    auto hop = [&]() {
        const int32_t r = aml_process(h, nullptr, audio.data() + at, nullptr, 2 * FRAME_SHIFT);
        // After any result but AML_OK this call is made before the next hop, so its time and
        // allocations count in the figures.
        if (r != AML_OK) aml_set(h, 5, nullptr, 0);
        at = at + 2 * FRAME_SHIFT <= audio.size() ? at + FRAME_SHIFT : 0;
    };
    // Allocations over 1000 hops, outside the timed loop.
    for (int i = 0; i < 100; ++i) hop();
    // Read after 100 warm-up hops, so that allocations made only at the start are left out of the
    // average.
    const long before = g_allocations.load();
    for (int i = 0; i < 1000; ++i) hop();
    const double per_hop = static_cast<double>(g_allocations.load() - before) / 1000.0;
    // The network must have delivered score rows to the decoder.
    if (h->user_fst->frame_index < 100) {
        // By now 1100 hops have run. Without this check, a model that never reached its decoder
        // would report a misleadingly low time.
        state.SkipWithError("the network gave no scores");
        return;
    }
    // Goes on with the same handle and audio position that the counting hops left behind.
    for (auto _ : state) hop();
    state.counters["rtf"] = benchmark::Counter(0.01 * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_hop"] = per_hop;
}
BENCHMARK(BM_AmlProcessHop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
