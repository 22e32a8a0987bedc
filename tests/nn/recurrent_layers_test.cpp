// RNN, SVDRNN, GRU and LSTM through the layer rig, each run over several
// frames against a float32 reference of its gate equations.
#include <gtest/gtest.h>

#include <ctype.h>
#include <math.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "nn/layers/activations.h"
#include "nn/layers/recurrent.h"
#include "nn/network.h"
#include "support/aligned_buffer.h"
#include "support/layer_rig.h"
#include "support/network_blob_writer.h"
#include "support/nn_log_capture.h"

namespace {

using Vec = std::vector<float>;

// Deterministic pseudo-random values in [-scale, scale). The unsigned seed wraps around by design;
// its upper 24 bits, less 2^23, give a signed number that is divided by 2^23. The same seed gives
// the same vector, so the tensors of one case use different seeds to stay independent.
Vec noise(int n, uint32_t seed, float scale = 0.5f) {
    Vec v(n);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = scale * (float)((int32_t)(seed >> 8) - (1 << 23)) / (float)(1 << 23);
    }
    return v;
}

// y = W v (+ b), W row-major M x K.
Vec matvec(const Vec& w, const Vec& v, int m, const Vec& b = {}) {
    // The column count comes from v, so w must hold at least m * v.size() values. A caller that
    // passes a vector of the wrong length reads the weights with the wrong stride.
    const int k = (int)v.size();
    Vec y(m);
    for (int i = 0; i < m; ++i) {
        float s = 0.0f;
        for (int q = 0; q < k; ++q) s += w[i * k + q] * v[q];
        // An empty b stands for a layer without that bias.
        y[i] = s + (b.empty() ? 0.0f : b[i]);
    }
    return y;
}
// The order matters: the concat layouts expect the previous state in the first H weight columns
// and the input in the last I, so callers pass h first.
Vec cat(const Vec& a, const Vec& b) {
    Vec v = a;
    v.insert(v.end(), b.begin(), b.end());
    return v;
}
// Returns the k-th run of h values. With h = 4, block 8 covers elements 32 to 35.
Vec block(const Vec& v, int k, int h) { return Vec(v.begin() + k * h, v.begin() + (k + 1) * h); }
float sig(float x) { return 1.0f / (1.0f + expf(-x)); }

// The result may be longer than the reference; the extra elements are ignored. The tolerance is
// absolute. Callers that do not know the frame number pass -1, which then appears in the failure
// message.
void expect_close(const Vec& got, const Vec& want, int frame) {
    // Guards the indexing below. A fatal failure leaves this helper alone, so the caller goes on.
    ASSERT_GE(got.size(), want.size()) << "frame " << frame;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << "frame " << frame << " element " << i;
}

// The test cases pair activation 0 with a tanh reference and RNN_ACTIVATION_RELU with a clamp at
// 0.
std::vector<uint8_t> rnn(int h, int i, int act, int layout, uint32_t flags = 0) {
    return rig_record([&](void* p, uint32_t* n) { return rnn_new(p, n, flags, h, i, act, layout); });
}
std::vector<uint8_t> svdrnn(int h, int i, int act, int rank) {
    return rig_record([&](void* p, uint32_t* n) { return svdrnn_new(p, n, 0, h, i, act, rank); });
}
std::vector<uint8_t> gru(int h, int i) {
    return rig_record([&](void* p, uint32_t* n) { return gru_new(p, n, 0, h, i); });
}
// The layout decides how the inputs are listed and also the order of the four gate blocks, as the
// concat and vanilla cases below show.
std::vector<uint8_t> lstm(int h, int i, int layout) {
    return rig_record([&](void* p, uint32_t* n) { return lstm_new(p, n, 0, h, i, layout); });
}

// State size and input size differ, so weights with the two swapped would not fit the shapes used
// here.
const int kH = 4, kI = 3;

// Runs `frames` forwards with fresh x each frame, comparing h after each
// with step(x) of the reference.
void run_frames(LayerRig& r, int x, int y, int frames, uint32_t seed, const std::function<Vec(const Vec&)>& step) {
    for (int t = 0; t < frames; ++t) {
        // The seed moves by 100 for each frame, so a layer that reused the previous input would
        // drift from the reference.
        const Vec xv = noise(kI, seed + 100 * t, 1.5f);
        r.set_floats(x, xv);
        ASSERT_EQ(r.forward(), 0) << "frame " << t;
        // step runs after the forward, once per frame and in order. Its closures carry the
        // reference state from frame to frame, and some of them also inspect the rig's working
        // tensors, which at this point hold the results of this frame.
        expect_close(r.floats(y), step(xv), t);
    }
    // Also shows that the frame counter was 0 after init, since it has to equal the number of
    // forwards.
    EXPECT_EQ(r.get()->frames, frames);
}

// One scenario. run builds its own tensors and layer in the rig it is given; a fatal assertion
// inside ends that scenario.
struct Case {
    const char* name;
    std::function<void(LayerRig&)> run;
};

const Case kCases[] = {
    {"rnn concat with tanh over 8 frames; the first step has no previous h",
     [](LayerRig& r) {
         const Vec w = noise(kH * (kH + kI), 1), b = noise(kH, 2);
         const int x = r.add(rig_floats({1, kI}, {}));
         const int tw = r.add(rig_floats({kH, kH + kI}, w));
         const int c = r.add(rig_planned({1}));
         const int tb = r.add(rig_floats({kH}, b));
         // Filled with 9 so that the check after init can see the clearing; a zeroed buffer would
         // pass without it.
         const int y = r.add(rig_floats({1, kH}, Vec(kH, 9.0f)));
         // An input index of -1 means the tensor is absent. Here it is the last slot, the initial
         // h, so the stream starts from zeros.
         r.layer(rnn(kH, kI, 0, RNN_LAYOUT_CONCAT), {x, tw, c, tb, -1}, {y});
         ASSERT_NE(r.load(), nullptr);
         ASSERT_EQ(r.init(), 0);
         EXPECT_EQ(r.floats(y), Vec(kH, 0.0f));  // init clears h
         // A working vector whose buffer other layers used since init.
         r.set_floats(c, Vec(kH + kI, 7.0f));
         Vec h(kH, 0.0f);
         run_frames(r, x, y, 8, 3, [&](const Vec& xv) {
             // The new state is computed from the old h in full before h is replaced, as the layer
             // must also do.
             h = matvec(w, cat(h, xv), kH, b);
             for (float& v : h) v = tanhf(v);
             return h;
         });
     }},
    {"rnn vanilla with relu over 6 frames: negative pre-activations give 0, the first step has no state product",
     [](LayerRig& r) {
         const Vec w = noise(kH * kI, 4), rr = noise(kH * kH, 5), bx = noise(kH, 6), bh = noise(kH, 7);
         const int x = r.add(rig_floats({1, kI}, {}));
         const int tw = r.add(rig_floats({kH, kI}, w));
         const int tr = r.add(rig_floats({kH, kH}, rr));
         const int tbx = r.add(rig_floats({kH}, bx));
         const int tbh = r.add(rig_floats({kH}, bh));
         const int ip = r.add(rig_planned({1}));
         const int sp = r.add(rig_planned({1}));
         const int y = r.add(rig_planned({1}));
         // Slots in order: input, its weight, the state weight, the two biases, the initial h
         // (absent), then the working vectors for the input product and the state product, with an
         // absent slot before each.
         r.layer(rnn(kH, kI, RNN_ACTIVATION_RELU, RNN_LAYOUT_VANILLA), {x, tw, tr, tbx, tbh, -1, ip, -1, sp}, {y});
         ASSERT_NE(r.load(), nullptr);
         ASSERT_EQ(r.init(), 0);
         // Empty means that no previous state exists. The state product is then skipped along with
         // its bias bh, which is not the same as multiplying a zero state: that would still add
         // bh.
         Vec h;
         int zeros = 0;
         run_frames(r, x, y, 6, 8, [&](const Vec& xv) {
             Vec pre = matvec(w, xv, kH, bx);
             if (!h.empty()) {
                 const Vec s = matvec(rr, h, kH, bh);
                 for (int j = 0; j < kH; ++j) pre[j] += s[j];
             }
             h = pre;
             for (float& v : h) {
                 // Counts the values that relu really clamps, so that the check after the run can
                 // prove the case exercised the negative side.
                 zeros += v < 0.0f;
                 v = v < 0.0f ? 0.0f : v;
             }
             return h;
         });
         EXPECT_GT(zeros, 0);
     }},
    {"rnn vanilla starts from the initial h when given",
     [](LayerRig& r) {
         const Vec w = noise(kH * kI, 14), rr = noise(kH * kH, 15), h0 = noise(kH, 16);
         const int x = r.add(rig_floats({1, kI}, {}));
         const int tw = r.add(rig_floats({kH, kI}, w));
         const int tr = r.add(rig_floats({kH, kH}, rr));
         const int th0 = r.add(rig_floats({kH}, h0));
         const int ip = r.add(rig_planned({1}));
         const int sp = r.add(rig_planned({1}));
         const int y = r.add(rig_planned({1}));
         r.layer(rnn(kH, kI, 0, RNN_LAYOUT_VANILLA), {x, tw, tr, -1, -1, th0, ip, -1, sp}, {y});
         ASSERT_NE(r.load(), nullptr);
         ASSERT_EQ(r.init(), 0);
         // With an initial h the state product takes part from the very first frame, unlike in the
         // case above.
         Vec h = h0;
         run_frames(r, x, y, 5, 17, [&](const Vec& xv) {
             // Both biases are absent in this layer, so the products are taken without them.
             const Vec a = matvec(w, xv, kH), s = matvec(rr, h, kH);
             for (int j = 0; j < kH; ++j) h[j] = tanhf(a[j] + s[j]);
             return h;
         });
     }},
    {"svdrnn over 7 frames; the first step uses only the input path",
     [](LayerRig& r) {
         const int R = 2;
         const Vec whp = noise(R * kH, 20), bhp = noise(R, 21), whz = noise(kH * R, 22), bhz = noise(kH, 23),
                   wip = noise(R * kI, 24), bip = noise(R, 25), wiz = noise(kH * R, 26), biz = noise(kH, 27);
         const int x = r.add(rig_floats({1, kI}, {}));
         const int hidden = r.add(rig_planned({kH}));
         const int t_whp = r.add(rig_floats({R, kH}, whp)), t_bhp = r.add(rig_floats({R}, bhp));
         const int t_whz = r.add(rig_floats({kH, R}, whz)), t_bhz = r.add(rig_floats({kH}, bhz));
         const int t_wip = r.add(rig_floats({R, kI}, wip)), t_bip = r.add(rig_floats({R}, bip));
         const int t_wiz = r.add(rig_floats({kH, R}, wiz)), t_biz = r.add(rig_floats({kH}, biz));
         // Working vectors for the four products. The names differ from the biases by the suffix
         // alone, and the input list below needs both, in separate slots.
         const int bhp_buf = r.add(rig_planned({R})), bhz_buf = r.add(rig_planned({kH}));
         const int bip_buf = r.add(rig_planned({R})), biz_buf = r.add(rig_planned({kH}));
         const int y = r.add(rig_planned({1}));
         r.layer(svdrnn(kH, kI, 0, R),
                 {x, hidden, -1, t_whp, -1, bhp_buf, t_bhp, t_whz, bhz_buf, t_bhz, t_wip, -1, bip_buf, t_bip, t_wiz,
                  biz_buf, t_biz},
                 {y});
         ASSERT_NE(r.load(), nullptr) << r.log().text();
         ASSERT_EQ(r.init(), 0) << r.log().text();
         // A stale h or hidden-path product before the first step must not reach it.
         r.set_floats(y, Vec(kH, 5.0f));
         r.set_floats(bhz_buf, Vec(kH, 3.0f));
         Vec h;
         run_frames(r, x, y, 7, 28, [&](const Vec& xv) {
             // Input path: down to the rank, add the bias, up to H, add the second bias.
             Vec pre = matvec(wiz, matvec(wip, xv, R, bip), kH, biz);
             if (!h.empty()) {
                 const Vec s = matvec(whz, matvec(whp, h, R, bhp), kH, bhz);
                 for (int j = 0; j < kH; ++j) pre[j] += s[j];
             } else {
                 // step runs after the forward, so this reads what the first frame left behind:
                 // the layer has to zero the hidden-path product that was set to 3 above.
                 EXPECT_EQ(r.floats(bhz_buf), Vec(kH, 0.0f));
             }
             h = pre;
             for (float& v : h) v = tanhf(v);
             return h;
         });
     }},
    {"svdrnn whose factor shapes disagree fails to load",
     [](LayerRig& r) {
         // Every slot starts as absent, and the needed ones are filled by index. The shapes agree
         // with H = 4, I = 3 and rank 2 except in slot 3, so the failure can be traced to that one
         // check.
         std::vector<int> in(17, -1);
         in[0] = r.add(rig_floats({1, kI}, {}));
         in[1] = r.add(rig_floats({kH}, {}));
         in[3] = r.add(rig_floats({2, kH + 1}, {}));  // weight_h_p should be 2 x H
         for (int k : {7, 14}) in[k] = r.add(rig_floats({kH, 2}, {}));
         in[10] = r.add(rig_floats({2, kI}, {}));
         for (int k : {5, 12}) in[k] = r.add(rig_floats({2}, {}));
         for (int k : {8, 15}) in[k] = r.add(rig_floats({kH}, {}));
         const int y = r.add(rig_floats({1, kH}, {}));
         r.layer(svdrnn(kH, kI, 0, 2), in, {y});
         EXPECT_EQ(r.load(), nullptr);
         // Compares the whole list, so the order counts and a further message would fail the test.
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{
                                  "assert(DIM_H(svdrnn->weight_h_p) == svdrnn->svd_rank && "
                                  "DIM_W(svdrnn->weight_h_p) == svdrnn->num_nodes) FAILED",
                                  "assert(buffer == buffer_end) FAILED"}));
     }},
    {"gru over 10 frames",
     [](LayerRig& r) {
         // The gate weight stacks two blocks of H rows: the reset gate first, then the update
         // gate. The candidate has a weight of its own.
         const Vec gw = noise(2 * kH * (kH + kI), 30), gb = noise(2 * kH, 31), cw = noise(kH * (kH + kI), 32),
                   cb = noise(kH, 33);
         const int x = r.add(rig_floats({1, kI}, {}));
         const int tgw = r.add(rig_floats({2 * kH, kH + kI}, gw)), tgb = r.add(rig_floats({2 * kH}, gb));
         const int tcw = r.add(rig_floats({kH, kH + kI}, cw)), tcb = r.add(rig_floats({kH}, cb));
         const int cand = r.add(rig_planned({1})), gates = r.add(rig_planned({1})), concat = r.add(rig_planned({1}));
         const int y = r.add(rig_planned({1}));
         r.layer(gru(kH, kI), {x, tgw, tgb, tcw, tcb, cand, gates, concat}, {y});
         ASSERT_NE(r.load(), nullptr);
         ASSERT_EQ(r.init(), 0);
         // The GRU gives its state three dimensions, while the LSTM vanilla case below expects
         // four.
         EXPECT_EQ(std::vector<int32_t>(r.tensor(y)->dims, r.tensor(y)->dims + 3), (std::vector<int32_t>{1, 1, kH}));
         Vec h(kH, 0.0f);
         run_frames(r, x, y, 10, 34, [&](const Vec& xv) {
             const Vec g = matvec(gw, cat(h, xv), 2 * kH, gb);
             Vec rh(kH), z(kH);
             for (int j = 0; j < kH; ++j) {
                 // The reset gate scales the old state before it enters the candidate, so rh has
                 // to be complete before h is overwritten.
                 rh[j] = h[j] * sig(g[j]);
                 z[j] = sig(g[kH + j]);
             }
             const Vec c = matvec(cw, cat(rh, xv), kH, cb);
             // The update gate weighs the old state, not the candidate: z = 1 keeps h and z = 0
             // replaces it.
             for (int j = 0; j < kH; ++j) h[j] = z[j] * h[j] + (1.0f - z[j]) * tanhf(c[j]);
             return h;
         });
     }},
    {"gru whose update gate saturates at 1 keeps h",
     [](LayerRig& r) {
         Vec gb = noise(2 * kH, 41);
         // The bias of 100 outweighs the small weighted sum, and in float32 1 / (1 + exp(-100))
         // rounds to exactly 1. The candidate's share 1 - z is then exactly 0.
         for (int j = 0; j < kH; ++j) gb[kH + j] = 100.0f;
         const int x = r.add(rig_floats({1, kI}, noise(kI, 42)));
         const int tgw = r.add(rig_floats({2 * kH, kH + kI}, noise(2 * kH * (kH + kI), 43)));
         const int tgb = r.add(rig_floats({2 * kH}, gb));
         const int tcw = r.add(rig_floats({kH, kH + kI}, noise(kH * (kH + kI), 44)));
         const int cand = r.add(rig_planned({1})), gates = r.add(rig_planned({1})), concat = r.add(rig_planned({1}));
         const int y = r.add(rig_planned({1}));
         r.layer(gru(kH, kI), {x, tgw, tgb, tcw, -1, cand, gates, concat}, {y});
         ASSERT_NE(r.load(), nullptr);
         ASSERT_EQ(r.init(), 0);
         const Vec h = {0.25f, -0.5f, 0.75f, -1.0f};
         // Set after init and before the first forward, so the layer takes it as the previous
         // state.
         r.set_floats(y, h);
         for (int t = 0; t < 3; ++t) ASSERT_EQ(r.forward(), 0);
         // An exact comparison is possible because h is multiplied by 1 and gets 0 added in all
         // three frames.
         EXPECT_EQ(r.floats(y), h);
     }},
    {"lstm concat over 9 frames, with the 4H and the 12H gate vector",
     [](LayerRig&) {
         // Both sizes of the gate vector must give the same h and c. The larger one also keeps
         // intermediate values, which are checked below.
         for (int rows : {4, 12}) {
             LayerRig r;
             const Vec w = noise(4 * kH * (kH + kI), 50), b = noise(4 * kH, 51);
             const int x = r.add(rig_floats({1, kI}, {}));
             const int tw = r.add(rig_floats({4 * kH, kH + kI}, w)), tb = r.add(rig_floats({4 * kH}, b));
             const int c = r.add(rig_planned({1})), gates = r.add(rig_planned({rows, kH}));
             const int concat = r.add(rig_planned({1}));
             const int y = r.add(rig_planned({1}));
             r.layer(lstm(kH, kI, RNN_LAYOUT_CONCAT), {x, tw, tb, c, gates, concat}, {y});
             ASSERT_NE(r.load(), nullptr);
             ASSERT_EQ(r.init(), 0);
             // Unlike the working vectors declared as {1}, this one's declared size selects the
             // variant, so init has to keep it.
             EXPECT_EQ(r.tensor(gates)->num_elems, rows * kH);
             Vec h(kH, 0.0f), cv(kH, 0.0f);
             run_frames(r, x, y, 9, 52, [&](const Vec& xv) {
                 const Vec g = matvec(w, cat(h, xv), 4 * kH, b);
                 // Saved because the loop overwrites cv, while the check further down needs the
                 // state from before this frame.
                 const Vec old = cv;
                 for (int j = 0; j < kH; ++j) {
                     // Block order in the concat layout: candidate, input gate, output gate,
                     // forget gate. The vanilla layout orders them differently.
                     cv[j] = sig(g[3 * kH + j]) * cv[j] + tanhf(g[j]) * sig(g[kH + j]);
                     // The output uses the c just computed, not the previous one.
                     h[j] = sig(g[2 * kH + j]) * tanhf(cv[j]);
                 }
                 expect_close(r.floats(c), cv, -1);
                 if (rows == 12) {
                     const Vec gv = r.floats(gates);
                     expect_close(block(gv, 0, kH), block(g, 0, kH), -1);  // the raw gates are kept
                     // Block 8, elements 32 to 35, holds c as it was before the frame.
                     expect_close(block(gv, 8, kH), old, -1);
                 }
                 return h;
             });
         }
     }},
    {"a zero-weight lstm halves c and gives h = 0.5 tanh(c)",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({1, kI}, noise(kI, 60)));
         // Without weights and bias all gate sums are 0. The gates are then sigmoid(0) = 0.5 and
         // the candidate is tanh(0) = 0, so c becomes 0.5 * c.
         const int tw = r.add(rig_floats({4 * kH, kH + kI}, {}));
         const int c = r.add(rig_planned({1})), gates = r.add(rig_planned({1})), concat = r.add(rig_planned({1}));
         const int y = r.add(rig_planned({1}));
         r.layer(lstm(kH, kI, RNN_LAYOUT_CONCAT), {x, tw, -1, c, gates, concat}, {y});
         ASSERT_NE(r.load(), nullptr);
         ASSERT_EQ(r.init(), 0);
         r.set_floats(c, {2.0f, -1.0f, 0.5f, 0.0f});
         ASSERT_EQ(r.forward(), 0);
         const Vec half = {1.0f, -0.5f, 0.25f, 0.0f};
         // Halving these values is exact in binary floating point, so no tolerance is needed.
         EXPECT_EQ(r.floats(c), half);
         Vec want(kH);
         for (int j = 0; j < kH; ++j) want[j] = 0.5f * tanhf(half[j]);
         EXPECT_EQ(r.floats(y), want);
     }},
    {"lstm vanilla over 6 frames from the initial state, with and without the sum vector",
     [](LayerRig&) {
         for (bool sum : {false, true}) {
             LayerRig r;
             const Vec w = noise(4 * kH * kI, 70), rr = noise(4 * kH * kH, 71), bx = noise(4 * kH, 72),
                       bh = noise(4 * kH, 73), h0 = noise(kH, 74), c0 = noise(kH, 75);
             const int x = r.add(rig_floats({1, 1, kI}, {}));
             // The leading dimensions of 1 are part of the test: the layer must accept weights and
             // states that carry them.
             const int tw = r.add(rig_floats({1, 4 * kH, kI}, w)), tr = r.add(rig_floats({1, 4 * kH, kH}, rr));
             const int tbx = r.add(rig_floats({4 * kH}, bx)), tbh = r.add(rig_floats({4 * kH}, bh));
             const int th0 = r.add(rig_floats({1, 1, kH}, h0)), tc0 = r.add(rig_floats({1, 1, kH}, c0));
             const int c = r.add(rig_planned({1})), ig = r.add(rig_planned({1})), sg = r.add(rig_planned({1}));
             const int s = sum ? r.add(rig_planned({1})) : -1;
             const int y = r.add(rig_planned({1}));
             // The last slot is the optional sum vector, -1 in the first round. Both rounds are
             // held to the same reference.
             r.layer(lstm(kH, kI, RNN_LAYOUT_VANILLA), {x, tw, tr, tbx, tbh, th0, tc0, -1, c, ig, sg, -1, s}, {y});
             ASSERT_NE(r.load(), nullptr);
             ASSERT_EQ(r.init(), 0) << r.log().text();
             EXPECT_EQ(std::vector<int32_t>(r.tensor(y)->dims, r.tensor(y)->dims + 4),
                       (std::vector<int32_t>{1, 1, 1, kH}));
             Vec h = h0, cv = c0;
             run_frames(r, x, y, 6, 76, [&](const Vec& xv) {
                 const Vec a = matvec(w, xv, 4 * kH, bx), st = matvec(rr, h, 4 * kH, bh);
                 Vec g(4 * kH);
                 // The input product and the state product are added, each with its own bias,
                 // before any gate function is applied.
                 for (int e = 0; e < 4 * kH; ++e) g[e] = a[e] + st[e];
                 for (int j = 0; j < kH; ++j) {
                     // Block order in the vanilla layout: input gate, output gate, forget gate,
                     // candidate. Using the concat order here would still run, with wrong values.
                     cv[j] = sig(g[2 * kH + j]) * cv[j] + tanhf(g[3 * kH + j]) * sig(g[j]);
                     h[j] = sig(g[kH + j]) * tanhf(cv[j]);
                 }
                 return h;
             });
         }
     }},
    {"lstm with layout 2 fails to load",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({1, kI}, {}));
         const int y = r.add(rig_floats({1, kH}, {}));
         // The same tensor fills all slots, since loading fails on the layout before the inputs
         // could matter.
         r.layer(lstm(kH, kI, 2), {x, x, x, x, x, x}, {y});
         EXPECT_EQ(r.load(), nullptr);
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{"assert(0 && \"unexpect LSTM layout type\") FAILED",
                                                        "assert(buffer == buffer_end) FAILED"}));
     }},
    {"rnn concat with fewer than 5 inputs or a weight of another shape is refused at init",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({1, kI}, {}));
         const int tw = r.add(rig_floats({kH, kH + kI}, {}));
         const int c = r.add(rig_planned({1}));
         const int y = r.add(rig_floats({1, kH}, {}));
         // Four inputs, one short. The count is accepted by load and refused by init.
         r.layer(rnn(kH, kI, 0, RNN_LAYOUT_CONCAT), {x, tw, c, -1}, {y});
         ASSERT_NE(r.load(), nullptr);
         EXPECT_EQ(r.init(), 1);
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{"assert(0 && \"unexpect number of input tensors\") FAILED"}));
         LayerRig r2;
         const int x2 = r2.add(rig_floats({1, kI}, {}));
         // One column too many: 8 where H + I = 7.
         const int w2 = r2.add(rig_floats({kH, kH + kI + 1}, {}));
         const int c2 = r2.add(rig_planned({1}));
         const int y2 = r2.add(rig_floats({1, kH}, {}));
         r2.layer(rnn(kH, kI, 0, RNN_LAYOUT_CONCAT), {x2, w2, c2, -1, -1}, {y2});
         ASSERT_NE(r2.load(), nullptr);
         EXPECT_EQ(r2.init(), 1);
         EXPECT_EQ(r2.kelvo(),
                   (std::vector<std::string>{"assert(DIM_H(weight) == rnn->num_nodes && DIM_W(weight) == "
                                             "rnn->num_nodes+rnn->num_inputs) FAILED"}));
         // After a refused init the layer must also refuse to run, not work on mismatched shapes.
         EXPECT_EQ(r2.forward(), 1);
     }},
    {"gru with a missing working vector gives 1 from init and forward",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({1, kI}, {}));
         const int tgw = r.add(rig_floats({2 * kH, kH + kI}, {}));
         const int tcw = r.add(rig_floats({kH, kH + kI}, {}));
         const int y = r.add(rig_floats({1, kH}, {}));
         // The three working vectors at the end are absent along with both biases. The biases are
         // optional, as other cases show, so the vectors are what init refuses.
         r.layer(gru(kH, kI), {x, tgw, -1, tcw, -1, -1, -1, -1}, {y});
         ASSERT_NE(r.load(), nullptr);
         EXPECT_EQ(r.init(), 1);
         EXPECT_EQ(r.forward(), 1);
     }},
};

// The parameter is an index into kCases, not the case itself.
class RecurrentLayers : public ::testing::TestWithParam<size_t> {};

TEST_P(RecurrentLayers, Case) {
    LayerRig rig;
    kCases[GetParam()].run(rig);
}

// The range is computed from the table, so a new row is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Table, RecurrentLayers, ::testing::Range<size_t>(0, sizeof kCases / sizeof kCases[0]),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // gtest allows letters, digits and underscores in these names, so
                             // other characters are replaced. Two case names must therefore differ
                             // in more than punctuation.
                             std::string n = kCases[info.param].name;
                             for (char& c : n)
                                 if (!isalnum((unsigned char)c)) c = '_';
                             return n;
                         });

// An RNN followed by a Tanh, its state h planned or stored, in a network
// planned by ping-pong: a planned state would be
// overwritten by the next layers, so the network refuses it.
TEST(RecurrentNetwork, PingPongPlanningNeedsTheStateInTheBlob) {
    for (bool planned : {true, false}) {
        nnt::NetworkBlobWriter w;
        const int x = w.addFloat("x", {1, kI}, noise(kI, 80));
        const int wt = w.addFloat("w", {kH, kH + kI}, noise(kH * (kH + kI), 81));
        const int c = w.addPlanned("concat", {kH + kI});
        // The variable under test. In both variants h is written by the first layer and read by
        // the second; only its storage differs.
        const int h = planned ? w.addPlanned("h", {1, kH}) : w.addFloat("h", {1, kH}, Vec(kH, 0.0f));
        const int out = w.addFloat("out", {1, kH}, Vec(kH, 0.0f));
        w.setInputs({x});
        w.setOutputs({out});
        w.addLayer("rnn", {x, wt, c, -1, -1}, {h}, nnt::layer_record([](void* p, uint32_t* n) {
                       return rnn_new(p, n, 0, kH, kI, 0, RNN_LAYOUT_CONCAT);
                   }));
        w.addLayer("tanh", {h}, {out}, nnt::layer_record([](void* p, uint32_t* n) { return tanh_new(p, n, 0); }));
        w.plan_mode = NETWORK_PLAN_PING_PONG;
        w.scratch_size = 256;
        const std::vector<uint8_t> blob = w.build();
        AlignedBuffer buf(blob, 0);
        uint8_t* cur = buf.data();
        KelvoLog log;
        Network* net = network_load(&cur, blob.size());
        ASSERT_NE(net, nullptr);
        EXPECT_EQ(network_init(net), planned ? 1 : 0);
        // The message has to appear for the planned state and must be absent for the stored one.
        EXPECT_EQ(log.hasAssert("!(state->flags & TENSOR_FLAG_PLANNED)"), planned) << log.text();
        if (!planned) {
            // The network runs in the accepted variant alone, as init has failed in the other one.
            EXPECT_NE(network_forward(net), nullptr);
        }
    }
}

}  // namespace
