// MaxPool, ReduceMean, Reduce, BatchNormalization and InputNorm through the
// layer rig: one table of cases against references computed here.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "nn/layers/pooling.h"
#include "support/layer_case.h"

namespace {

// Runs pooling, reduction and normalization layers on small tensors and compares the outputs with
// values worked out by hand or by a plain reference loop. Small helpers turn layer parameters into
// the byte records that a rig takes along with input and output tensor indices. A parameterized
// test runs the table of single cases, refusals with their expected log lines among them. The
// standalone tests drive a rig by hand, in the order load, init, forward, because they change
// tensors between those steps or call forward repeatedly to check incremental layers.
std::vector<uint8_t> maxpool(uint32_t spatial, std::vector<int32_t> k, std::vector<int32_t> s, std::vector<int32_t> d,
                             uint32_t flags = 0) {
    return rig_record([&](void* p, uint32_t* n) { return maxpool_new(p, n, flags, spatial, k.data(), s.data(), d.data()); });
}
std::vector<uint8_t> reducemean(uint32_t keep, uint32_t axes) {
    return rig_record([&](void* p, uint32_t* n) { return reducemean_new(p, n, 0, keep, axes); });
}
// In axes, bit i selects axis i, so 0b01 on a [2,3] tensor folds the rows and leaves three column
// results, while 0 reduces over the whole tensor.
std::vector<uint8_t> reduce(int32_t op, uint32_t keep, uint32_t axes) {
    return rig_record([&](void* p, uint32_t* n) { return reduce_new(p, n, 0, op, keep, axes); });
}

// 2-D max over k x k windows of a W-wide plane.
std::vector<float> pool2d(const std::vector<float>& x, int h, int w, int k, int s) {
    // No padding and no dilation: only windows that fit whole count, so h = 4, k = 2, s = 2 gives
    // (4 - 2) / 2 + 1 = 2 rows. The kernel must not exceed the plane.
    const int oh = (h - k) / s + 1, ow = (w - k) / s + 1;
    std::vector<float> y;
    for (int i = 0; i < oh; ++i)
        for (int j = 0; j < ow; ++j) {
            // Starting from the window's own first element rather than 0 keeps the maximum right
            // when the whole window is negative.
            float m = x[(i * s) * w + j * s];
            for (int a = 0; a < k; ++a)
                for (int b = 0; b < k; ++b) m = fmaxf(m, x[(i * s + a) * w + j * s + b]);
            y.push_back(m);
        }
    return y;
}

const std::vector<float> kX16 = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
const std::vector<float> kX6 = {1, 2, 3, 4, 5, 6};

// Each entry pairs a test name with a function that fills the rig and returns what to expect: the
// output tensor's index, its values, its shape, then a code (0 when accepted, 1 when refused) and
// log lines. Trailing fields may be left out. Where the output is planned as {1} but another shape
// is expected, the case also checks that the layer works out the shape.
const LayerCase kCases[] = {
    {"MaxPool 2x2 stride 2 on [1,1,4,4] gives [1,1,2,2]",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(maxpool(2, {1, 2, 2}, {1, 2, 2}, {1, 1, 1}), {r.add(rig_floats({1, 1, 4, 4}, kX16))}, {y});
         return LayerExpect{y, pool2d(kX16, 4, 4, 2, 2), {1, 1, 2, 2}, 0, {""}};
     }},
    {"MaxPool 1-D kernel 3 on [1,1,10] gives width 8",
     [](LayerRig& r) {
         const std::vector<float> x = {0, 5, 1, 2, 9, 3, 3, 1, 0, 7};
         const int y = r.add(rig_planned({1}));
         // The arrays keep three entries even for one spatial dimension; the width goes in the
         // last slot and the unused ones are 1.
         r.layer(maxpool(1, {1, 1, 3}, {1, 1, 1}, {1, 1, 1}), {r.add(rig_floats({1, 1, 10}, x))}, {y});
         return LayerExpect{y, {5, 5, 9, 9, 9, 3, 3, 7}, {1, 1, 8}};
     }},
    {"MaxPool 3-D 2x2x2 on [1,1,2,2,4]",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         // Stride 2 applies to the width alone, so the two windows cover columns 0-1 and 2-3 over
         // both depths and both rows. Each holds a 9.
         r.layer(maxpool(3, {2, 2, 2}, {1, 1, 2}, {1, 1, 1}), {r.add(rig_floats({1, 1, 2, 2, 4}, kX16))}, {y});
         return LayerExpect{y, {9, 9}, {1, 1, 1, 1, 2}};
     }},
    {"MaxPool with a kernel taller than the input is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_floats({1, 1, 1, 8}, {}));
         // The width passes, since (8 - 1) * 1 + (3 - 1) * 1 = 9 is below 10, so the height alone
         // trips the check: 0 + (2 - 1) * 1 = 1 is not below 1.
         r.layer(maxpool(2, {1, 2, 3}, {1, 1, 1}, {1, 1, 1}), {r.add(rig_floats({1, 1, 1, 10}, {}))}, {y});
         return init_refused(y, {"assert((OH-1)*stride_h + (kernel_h-1)*dilation_h < H) FAILED\n"});
     }},
    {"MaxPool with dilation 0 logs",
     [](LayerRig& r) {
         const int y = r.add(rig_floats({1, 1, 1, 8}, {}));
         r.layer(maxpool(1, {1, 1, 3}, {1, 1, 1}, {1, 1, 0}), {r.add(rig_floats({1, 1, 1, 10}, {}))}, {y});
         return init_refused(y, {"assert(maxpool->dilation_w > 0) FAILED\n"});
     }},
    {"ReduceMean of [2,3] over axis 1, keepdims 1, gives the row means as [2,1]",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(reducemean(1, 0b10), {r.add(rig_floats({2, 3}, kX6))}, {y});
         return LayerExpect{y, {(1.0f + 2.0f + 3.0f) / 3.0f, (4.0f + 5.0f + 6.0f) / 3.0f}, {2, 1}, 0, {""}};
     }},
    {"ReduceMean over axis 1 without keepdims gives [2]",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(reducemean(0, 0b10), {r.add(rig_floats({2, 3}, kX6))}, {y});
         return LayerExpect{y, {2.0f, 5.0f}, {2}};
     }},
    {"ReduceMean with axes 0 gives [1], the mean of all six",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         // Although keepdims is 1, reducing over everything is expected to give shape [1], not
         // [1,1].
         r.layer(reducemean(1, 0), {r.add(rig_floats({2, 3}, kX6))}, {y});
         return LayerExpect{y, {21.0f / 6.0f}, {1}};
     }},
    {"Reduce op 2 over [3,4] gives 5",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         // The result is the square root of the summed squares: sqrt(9 + 16) = 5.
         r.layer(reduce(2, 0, 0), {r.add(rig_floats({2}, {3.0f, 4.0f}))}, {y});
         return LayerExpect{y, {5.0f}, {1}};
     }},
    {"Reduce op 3 sums",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(reduce(3, 0, 0), {r.add(rig_floats({2}, {3.0f, 4.0f}))}, {y});
         return LayerExpect{y, {7.0f}};
     }},
    {"Reduce op 4 sums the squares per column",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(reduce(4, 0, 0b01), {r.add(rig_floats({2, 3}, kX6))}, {y});
         return LayerExpect{y, {1.0f + 16.0f, 4.0f + 25.0f, 9.0f + 36.0f}, {3}};
     }},
    {"Reduce op 5 gives zeros",
     [](LayerRig& r) {
         // The output starts at 42, so a zero afterwards can only come from the layer writing it.
         const int y = r.add(rig_floats({1}, {42.0f}));
         r.layer(reduce(5, 0, 0), {r.add(rig_floats({2}, {3.0f, 4.0f}))}, {y});
         return LayerExpect{y, {0.0f}};
     }},
    {"BatchNormalization of [1,2,2]: channel 0 to 2v+1, channel 1 to 3v+1",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(rig_record([](void* p, uint32_t* n) { return batchnormalize_new(p, n, 0); }),
                 {r.add(rig_floats({1, 2, 2}, {1, 2, 3, 4})), r.add(rig_floats({2}, {2, 3})), r.add(rig_floats({2}, {1, 1}))},
                 {y});
         return LayerExpect{y, {3, 5, 10, 13}, {1, 2, 2}, 0, {""}};
     }},
    {"BatchNormalization with a short scale is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(rig_record([](void* p, uint32_t* n) { return batchnormalize_new(p, n, 0); }),
                 {r.add(rig_floats({1, 2, 2}, {1, 2, 3, 4})), r.add(rig_floats({1}, {2})), r.add(rig_floats({2}, {1, 1}))},
                 {y});
         return LayerExpect{y, {}, {}, 1, {"assert(input->ndim > 2 && c == batchnorm->scale->num_elems) FAILED\n"}};
     }},
    {"InputNorm subtracts each row's mean",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         // The means are supplied as the second input, one per row, not computed from the data:
         // row 1 is 4, 5, 6 less 0.5, not less its true average of 5.
         r.layer(rig_record([](void* p, uint32_t* n) { return inputnormalize_new(p, n, 0); }),
                 {r.add(rig_floats({2, 3}, kX6)), r.add(rig_floats({2}, {1.0f, 0.5f}))}, {y});
         return LayerExpect{y, {0, 1, 2, 3.5f, 4.5f, 5.5f}, {2, 3}, 0, {""}};
     }},
};

class PoolingLayers : public ::testing::TestWithParam<LayerCase> {};

TEST_P(PoolingLayers, Forward) { run_layer_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, PoolingLayers, ::testing::ValuesIn(kCases), layer_case_name);

// A streamed MaxPool fed one new column per forward into a ring: each
// forward's output column equals the last output of a full pass over the
// ring unrolled oldest column first.
TEST(PoolingLayersStreams, StreamedMaxPoolEqualsFullPass) {
    // Width 6 with kernel 3 and stride 1 gives 6 - 3 + 1 = 4 output columns, so the input and
    // output rings wrap at different steps.
    const int W = 6, OW = 4, H = 2;
    const std::vector<uint8_t> streamed = maxpool(2, {1, 2, 3}, {1, 1, 1}, {1, 1, 1}, LAYER_FLAG_INCREMENTAL);
    LayerRig r;
    const int in = r.add(rig_floats({1, 1, H, W}, std::vector<float>(H * W, 0.0f)));
    const int y = r.add(rig_floats({1, 1, 1, OW}, {}));
    r.layer(streamed, {in}, {y});
    ASSERT_NE(r.load(), nullptr);
    ASSERT_EQ(r.init(), 0);
    std::vector<float> ring(H * W, 0.0f);
    ASSERT_EQ(r.forward(), 0);  // the first forward covers the whole tensor
    // Thirteen steps take the input ring past two full turns and the output ring past three.
    for (int f = 1; f < 14; ++f) {
        const int newest = (f - 1) % W;  // the column the ring gains before forward f
        for (int h = 0; h < H; ++h) ring[h * W + newest] = static_cast<float>(((f * 7 + h * 5) % 11) - 5);
        r.set_floats(in, ring);
        ASSERT_EQ(r.forward(), 0);
        std::vector<float> unrolled(H * W);
        for (int h = 0; h < H; ++h)
            for (int u = 0; u < W; ++u) unrolled[h * W + u] = ring[h * W + (f + u) % W];
        LayerRig full;
        const int fy = full.add(rig_planned({1}));
        full.layer(maxpool(2, {1, 2, 3}, {1, 1, 1}, {1, 1, 1}), {full.add(rig_floats({1, 1, H, W}, unrolled))}, {fy});
        ASSERT_NE(full.load(), nullptr);
        ASSERT_EQ(full.init(), 0);
        ASSERT_EQ(full.forward(), 0);
        // The last full-pass output covers the three newest columns, the same ones the incremental
        // step must pool. Exact equality is fair because a maximum copies an input value without
        // rounding.
        EXPECT_EQ(r.floats(y)[(f - 1) % OW], full.floats(fy)[OW - 1]) << f;
    }
}

TEST(PoolingLayersStreams, ReduceIntoAnOutputWithoutBufferIsRefused) {
    LayerRig r;
    const int y = r.add(rig_floats({1}, {}));
    r.layer(reduce(1, 0, 0), {r.add(rig_floats({2}, {3.0f, 4.0f}))}, {y});
    ASSERT_NE(r.load(), nullptr);
    ASSERT_EQ(r.init(), 0);
    // The buffer is removed only after init has succeeded, so the failure checked below belongs to
    // forward.
    r.tensor(y)->data = nullptr;
    EXPECT_EQ(r.forward(), 1);
    EXPECT_NE(r.tensor(y)->flags & TENSOR_FLAG_ZERO_ON_ASSIGN, 0u);
}

TEST(PoolingLayersStreams, IncrementalInputNormChangesOneColumn) {
    LayerRig r;
    const int in = r.add(rig_floats({2, 5}, std::vector<float>(10, 4.0f)));
    const int y = r.add(rig_floats({2, 5}, std::vector<float>(10, 0.0f)));
    r.layer(rig_record([](void* p, uint32_t* n) { return inputnormalize_new(p, n, LAYER_FLAG_INCREMENTAL); }),
            {in, r.add(rig_floats({2}, {1.0f, 2.0f}))}, {y});
    ASSERT_NE(r.load(), nullptr);
    ASSERT_EQ(r.init(), 0);
    ASSERT_EQ(r.forward(), 0);
    // The first forward filled both rows, with 4 - 1 = 3 and 4 - 2 = 2. Changing every input
    // column now shows which output columns later calls touch: those become 9 and 8, while the
    // rest must keep 3 and 2.
    r.set_floats(in, std::vector<float>(10, 10.0f));
    ASSERT_EQ(r.forward(), 0);  // frames 1: column 0
    ASSERT_EQ(r.forward(), 0);  // frames 2: column 1
    EXPECT_EQ(r.floats(y), (std::vector<float>{9, 9, 3, 3, 3, 8, 8, 2, 2, 2}));
}

}  // namespace
