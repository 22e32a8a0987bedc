// Activation and single-input function layers through the layer rig: one
// table of cases against float32 references computed here.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "nn/layers/activations.h"
#include "support/layer_case.h"

namespace {

// The lambda captures make and flags by reference, so it is usable only while this call is on the
// stack.
std::vector<uint8_t> plain(Layer* (*make)(void*, uint32_t*, uint32_t), uint32_t flags = 0) {
    return rig_record([&](void* p, uint32_t* n) { return make(p, n, flags); });
}
std::vector<uint8_t> hardtanh(int32_t lo, int32_t hi, uint32_t flags = 0) {
    return rig_record([&](void* p, uint32_t* n) { return hardtanh_new(p, n, flags, lo, hi); });
}
std::vector<uint8_t> clip(float lo, float hi, uint32_t flags = 0) {
    return rig_record([&](void* p, uint32_t* n) { return clip_new(p, n, flags, lo, hi); });
}
std::vector<uint8_t> softmax_rec(int32_t axis, int32_t out_rows, bool log = false) {
    return rig_record([&](void* p, uint32_t* n) {
        return log ? logsoftmax_new(p, n, 0, axis, out_rows) : softmax_new(p, n, 0, axis, out_rows);
    });
}

// NaN compares unequal to itself, so an expected list that holds it cannot be checked with plain
// ==.
const float kNaN = NAN;

template <class F>
std::vector<float> map(const std::vector<float>& x, F f) {
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = f(x[i]);
    return y;
}

// Normalises the n values from x[from] on their own. n must be at least 1, because x[from] is read
// before the loop. For {0, 0} both terms are 1, the sum is 2 and each result is 0.5.
std::vector<float> softmax_ref(const std::vector<float>& x, size_t from, size_t n) {
    float m = x[from];
    for (size_t i = 1; i < n; ++i)
        if (x[from + i] > m) m = x[from + i];
    std::vector<float> d(n);
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        // Subtracting the maximum makes the largest exponent 0, so expf cannot overflow and, for
        // finite input, the sum is at least 1. Keep the order of operations: SoftmaxOutRowsCycle
        // compares with this result by exact equality.
        d[i] = expf(x[from + i] - m);
        s += d[i];
    }
    for (size_t i = 0; i < n; ++i) d[i] = d[i] / s;
    return d;
}

// The negatives give NaN under sqrtf and logf, and the zero gives minus infinity under logf, so
// the cases built on this input cover those results too.
const std::vector<float> kX6 = {-1.5f, 0.25f, 2.0f, -0.75f, 3.5f, 0.0f};

// Clip in channel-last order: input [1, 2, 2, 3] stored [H][W][C].
std::vector<float> channel_last_input() {
    // Each value spells its position: hundreds for the channel, tens for the row, units for the
    // column. For h=1, w=2, c=1 the index is (1*3+2)*2+1 = 11 and the value is 112.
    std::vector<float> x(12);
    for (int h = 0; h < 2; ++h)
        for (int w = 0; w < 3; ++w)
            for (int c = 0; c < 2; ++c) x[(h * 3 + w) * 2 + c] = 100.0f * c + 10.0f * h + w;
    return x;
}

// A case has a name, a builder that adds tensors and a layer and returns the expectation, and
// optionally a hook that adjusts the rig. The builders add the output first and the input second,
// so tensor(1) in the scale hooks is the input.
const LayerCase kCases[] = {
    {"Relu: NaN stays, -0 becomes +0",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({5}));
         // A maximum written as x > 0 ? x : 0 would turn NaN into 0, which the last element rules
         // out.
         r.layer(plain(relu_new), {r.add(rig_floats({5}, {-1.0f, -0.0f, 0.0f, 2.5f, kNaN}))}, {y});
         return LayerExpect{y, {0.0f, 0.0f, 0.0f, 2.5f, kNaN}, {5}, 0, {""}};
     }},
    {"Tanh with scale 1",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({6}));
         r.layer(plain(tanh_new), {r.add(rig_floats({6}, kX6))}, {y});
         return LayerExpect{y, map(kX6, [](float v) { return tanhf(v); }), {6}, 0, {""}};
     }},
    {"Tanh with scale 4 multiplies first",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({6}));
         r.layer(plain(tanh_new), {r.add(rig_floats({6}, kX6))}, {y});
         // For 0.25 the reference is tanh(1.0), about 0.76; scaling after the function would give
         // 4 * tanh(0.25), about 0.98.
         return LayerExpect{y, map(kX6, [](float v) { return tanhf(v * 4.0f); })};
     },
     [](LayerRig& r) { r.tensor(1)->scale = 4; }},
    {"Tanh with scale 0 is plain",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({6}));
         r.layer(plain(tanh_new), {r.add(rig_floats({6}, kX6))}, {y});
         // If 0 were used as a factor, every output would be tanh(0) = 0; the reference requires
         // that 0 means no scaling.
         return LayerExpect{y, map(kX6, [](float v) { return tanhf(v); })};
     },
     [](LayerRig& r) { r.tensor(1)->scale = 0; }},
    {"Log, Sqrt and Exp follow IEEE arithmetic",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({6}));
         r.layer(plain(sqrt_new), {r.add(rig_floats({6}, kX6))}, {y});
         return LayerExpect{y, map(kX6, [](float v) { return sqrtf(v); })};
     }},
    {"Exp",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({6}));
         r.layer(plain(exp_new), {r.add(rig_floats({6}, kX6))}, {y});
         return LayerExpect{y, map(kX6, [](float v) { return expf(v); })};
     }},
    {"Log",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({6}));
         r.layer(plain(log_new), {r.add(rig_floats({6}, kX6))}, {y});
         return LayerExpect{y, map(kX6, [](float v) { return logf(v); })};
     }},
    {"Sigmoid",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({6}));
         r.layer(plain(sigmoid_new), {r.add(rig_floats({6}, kX6))}, {y});
         return LayerExpect{y, map(kX6, [](float v) { return 1.0f / (1.0f + expf(-v)); })};
     }},
    {"HardTanh clamps to its integer bounds",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({4}));
         r.layer(hardtanh(-1, 1), {r.add(rig_floats({4}, {3.5f, 0.25f, -7.0f, kNaN}))}, {y});
         return LayerExpect{y, {1.0f, 0.25f, -1.0f, kNaN}, {4}, 0, {""}};
     }},
    {"Clip after a channel-last layer writes [C][H][W]",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1, 2, 2, 3}));
         r.layer(clip(-1000.0f, 105.0f), {r.add(rig_floats({1, 2, 2, 3}, channel_last_input()))}, {y});
         std::vector<float> want(12);
         // k runs over one channel plane, so k / 3 is the row and k % 3 the column. In channel 1,
         // k=2 gives 102 and stays, while k=3 to 5 give 110 to 112 and are cut to 105.
         for (int c = 0; c < 2; ++c)
             for (int k = 0; k < 6; ++k) want[c * 6 + k] = fminf(100.0f * c + 10.0f * (k / 3) + (k % 3), 105.0f);
         return LayerExpect{y, want};
     },
     [](LayerRig& r) {
         // prev keeps this address after the hook returns, so the object is static; a local would
         // dangle by the time the layer reads it.
         static Layer previous;
         previous.flags = LAYER_FLAG_TRANSPOSE_OUTPUT;
         r.get()->prev = &previous;
     }},
    {"Softmax with axis 1 normalises each row of [2,3]",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({2, 3}));
         r.layer(softmax_rec(1, 1), {r.add(rig_floats({2, 3}, kX6))}, {y});
         std::vector<float> want = softmax_ref(kX6, 0, 3);
         const std::vector<float> second = softmax_ref(kX6, 3, 3);
         want.insert(want.end(), second.begin(), second.end());
         return LayerExpect{y, want, {2, 3}, 0, {""}};
     }},
    {"Softmax with axis 0 normalises all six values",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({2, 3}));
         r.layer(softmax_rec(0, 1), {r.add(rig_floats({2, 3}, kX6))}, {y});
         return LayerExpect{y, softmax_ref(kX6, 0, 6)};
     }},
    {"LogSoftmax of [0, 0]",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1, 2}));
         r.layer(softmax_rec(1, 1, true), {r.add(rig_floats({1, 2}, {0.0f, 0.0f}))}, {y});
         const float l = logf(2.0f);
         return LayerExpect{y, {0.0f - l, 0.0f - l}};
     }},
    {"Softmax axis past the dimensions logs",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({2, 3}));
         r.layer(softmax_rec(3, 1), {r.add(rig_floats({2, 3}, kX6))}, {y});
         // Axis 3 is above ndim 2 and trips the check; the printed condition would still admit
         // axis 2.
         return LayerExpect{y, {}, {}, 0, {"assert(softmax->axis >= 0 && softmax->axis <= layer->input->ndim) FAILED\n"}};
     }},
    {"MaxOut of [4,1,2] gives [2,1,2]",
     [](LayerRig& r) {
         const std::vector<float> x = {1, 9, 3, 4, 5, 2, 0, 8};
         const int y = r.add(rig_planned({4, 1, 2}));
         r.layer(plain(maxout_new), {r.add(rig_floats({4, 1, 2}, x))}, {y});
         // Channel c is paired with channel c + 2, not with its neighbour: output channel 0 is
         // max(1, 5), max(9, 2) = 5, 9 and channel 1 is max(3, 0), max(4, 8) = 3, 8.
         return LayerExpect{y, {5, 9, 3, 8}, {2, 1, 2}, 0, {""}};
     }},
    {"MaxOut into an output that does not halve the channels is refused",
     [](LayerRig& r) {
         // The output comes with its dimensions already fixed at 3 channels, while half of the 4
         // input channels is 2.
         const int y = r.add(rig_floats({3, 1, 2}, {}));
         r.layer(plain(maxout_new), {r.add(rig_floats({4, 1, 2}, iota_floats(8, 0, 1)))}, {y});
         return init_refused(y, {"assert(num_output_channels == num_input_channels / 2) FAILED\n"});
     }},
};

class ActivationLayers : public ::testing::TestWithParam<LayerCase> {};

TEST_P(ActivationLayers, Forward) { run_layer_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, ActivationLayers, ::testing::ValuesIn(kCases), layer_case_name);

// Softmax with out_rows 4 on a [1, 10] input: rows 0, 1, 2, 3, then row 0
// again while the row count keeps counting; the input is never rescaled in
// place.
TEST(ActivationLayersStreams, SoftmaxOutRowsCycle) {
    LayerRig r;
    const std::vector<float> x = iota_floats(10, -2.0f, 0.5f);
    const int in = r.add(rig_floats({1, 10}, x));
    const int y = r.add(rig_planned({4, 10}));
    r.layer(softmax_rec(1, 4), {in}, {y});
    ASSERT_NE(r.load(), nullptr);
    r.tensor(in)->scale = 2;
    ASSERT_EQ(r.init(), 0);
    EXPECT_EQ(r.tensor(y)->dims[0], 4);
    const std::vector<float> scaled = map(x, [](float v) { return v * 2.0f; });
    const std::vector<float> row = softmax_ref(scaled, 0, 10);
    for (int f = 0; f < 6; ++f) {
        const int target = f < 4 ? f : 0;
        std::vector<float> out = r.floats(y);
        // Softmax results are not negative, so -1 marks the row as stale. Without the fill, passes
        // 4 and 5 would succeed on the values that pass 0 left in row 0.
        std::fill(out.begin() + target * 10, out.begin() + target * 10 + 10, -1.0f);
        r.set_floats(y, out);
        ASSERT_EQ(r.forward(), 0);
        const std::vector<float> got = r.floats(y);
        EXPECT_EQ(std::vector<float>(got.begin() + target * 10, got.begin() + target * 10 + 10), row) << f;
        EXPECT_EQ(r.tensor(y)->rows, f + 1);
    }
    EXPECT_EQ(r.floats(in), x);
}

// A streamed HardTanh touches only column (frames - 1) mod W after its first
// forward.
TEST(ActivationLayersStreams, IncrementalHardTanhTouchesOneColumn) {
    LayerRig r;
    std::vector<float> x(8, 5.0f);
    const int in = r.add(rig_floats({2, 4}, x));
    const int y = r.add(rig_floats({2, 4}, std::vector<float>(8, 0.0f)));
    r.layer(hardtanh(-1, 1, LAYER_FLAG_INCREMENTAL), {in}, {y});
    ASSERT_NE(r.load(), nullptr);
    ASSERT_EQ(r.init(), 0);
    ASSERT_EQ(r.forward(), 0);  // whole tensor
    EXPECT_EQ(r.floats(y), std::vector<float>(8, 1.0f));
    r.set_floats(in, std::vector<float>(8, -3.0f));
    ASSERT_EQ(r.forward(), 0);  // frames 1: column 0
    ASSERT_EQ(r.forward(), 0);  // frames 2: column 1
    // Columns 2 and 3 keep the 1 of the first pass although their input is now -3, because the two
    // later passes reach only columns 0 and 1.
    EXPECT_EQ(r.floats(y), (std::vector<float>{-1, -1, 1, 1, -1, -1, 1, 1}));
}

TEST(ActivationLayersStreams, FlatSoftmaxReturnsTheSum) {
    float dst[3];
    const float src[3] = {0.0f, 0.0f, 0.0f};
    // Equal inputs each contribute exp(0) = 1, so the sum is exactly 3 and each share is 1/3.
    EXPECT_EQ(softmax(dst, src, nullptr, nullptr, 3), 3.0f);
    EXPECT_EQ(dst[0], 1.0f / 3.0f);
    EXPECT_EQ(softmax(dst, src, nullptr, nullptr, 0), 0.0f);
}

}  // namespace
