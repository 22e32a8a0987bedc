// Conv and Conv1d through the layer rig, and the patch unfolding.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nn/kernels/im2col.h"
#include "nn/layers/conv.h"
#include "support/layer_case.h"
#include "support/layer_rig.h"

namespace {

std::vector<float> ramp(int n, float start, float step) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = start + step * i;
    return v;
}

// Seeded values with many mantissa bits, so that a different summation
// order shows in the result.
std::vector<float> noise(int n, uint32_t seed) {
    std::vector<float> v(n);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = (float)((int32_t)(seed >> 8) - (1 << 23)) / (float)(1 << 21);
    }
    return v;
}

struct Geometry {
    int C, H, W, Cout, kh, kw, sh, sw, dh, dw, pt, pl, pb, pr;
    int oh() const { return (pt + pb + H - (kh - 1) * dh - 1) / sh + 1; }
    int ow() const { return (pl + pr + W - (kw - 1) * dw - 1) / sw + 1; }
};

// Zero-padded convolution summed over (c, i, j) in order from 0.0; the
// output is [Cout][OH][OW], input window of width W starting at column `first`
// of a wider input of width `stride_w_in` (for the streamed comparisons).
std::vector<float> reference(const Geometry& g, const std::vector<float>& x, const std::vector<float>& w,
                             const std::vector<float>& bias, int in_w = 0) {
    if (in_w == 0) in_w = g.W;
    const int OH = g.oh(), OW = g.ow();
    std::vector<float> y(g.Cout * OH * OW);
    for (int co = 0; co < g.Cout; ++co)
        for (int oh = 0; oh < OH; ++oh)
            for (int ow = 0; ow < OW; ++ow) {
                float s = 0.0f;
                for (int c = 0; c < g.C; ++c)
                    for (int i = 0; i < g.kh; ++i)
                        for (int j = 0; j < g.kw; ++j) {
                            const int ih = oh * g.sh - g.pt + i * g.dh, iw = ow * g.sw - g.pl + j * g.dw;
                            if (ih < 0 || ih >= g.H || iw < 0 || iw >= g.W) continue;
                            s += x[(c * g.H + ih) * in_w + iw] * w[((co * g.C + c) * g.kh + i) * g.kw + j];
                        }
                y[(co * OH + oh) * OW + ow] = s + (bias.empty() ? 0.0f : bias[co]);
            }
    return y;
}

std::vector<uint8_t> conv(const Geometry& g, uint32_t flags, uint32_t col_flags = 0) {
    const int32_t k[2] = {g.kh, g.kw}, s[2] = {g.sh, g.sw}, d[2] = {g.dh, g.dw};
    const int32_t pads[4] = {g.pt, g.pl, g.pb, g.pr};
    return rig_record([&](void* p, uint32_t* n) { return conv_new(p, n, flags, k, s, d, pads, col_flags); });
}

std::vector<uint8_t> conv1d(int kernel, int stride, int dilation, int pb, int pe, uint32_t flags = 0) {
    const int32_t pads[2] = {pb, pe};
    return rig_record([&](void* p, uint32_t* n) { return conv1d_new(p, n, flags, kernel, stride, dilation, pads, 0); });
}

std::vector<float> transpose(const std::vector<float>& m, int rows, int cols) {
    std::vector<float> t(m.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) t[c * rows + r] = m[r * cols + c];
    return t;
}


// Adds a direct Conv (inputs x, w, b; output y planned) of geometry g.
LayerExpect direct_conv(LayerRig& r, const Geometry& g, uint32_t seed) {
    const auto x = noise(g.C * g.H * g.W, seed), w = noise(g.Cout * g.C * g.kh * g.kw, seed + 1);
    const auto b = noise(g.Cout, seed + 2);
    const int y = r.add(rig_planned({1}));
    r.layer(conv(g, 0),
            {r.add(rig_floats({1, g.C, g.H, g.W}, x)), r.add(rig_floats({g.Cout, g.C, g.kh, g.kw}, w)),
             r.add(rig_floats({g.Cout}, b))},
            {y});
    return LayerExpect{y, reference(g, x, w, b), {1, g.Cout, g.oh(), g.ow()}, 0, {""}};
}

// Adds an unfold-and-multiply Conv with planned column and scratch; the
// expected output follows the layer's flags (weight, column, output layouts).
LayerExpect unfold_conv(LayerRig& r, const Geometry& g, uint32_t flags, uint32_t seed) {
    const auto x = noise(g.C * g.H * g.W, seed), w = noise(g.Cout * g.C * g.kh * g.kw, seed + 1);
    const auto b = noise(g.Cout, seed + 2);
    const int K = g.C * g.kh * g.kw, N = g.oh() * g.ow();
    const int y = r.add(rig_planned({1}));
    r.layer(conv(g, flags),
            {r.add(rig_floats({1, g.C, g.H, g.W}, x)),
             r.add(rig_floats({g.Cout, g.C, g.kh, g.kw}, (flags & 0x2) ? transpose(w, g.Cout, K) : w)),
             r.add(rig_floats({g.Cout}, b))},
            {y, r.add(rig_planned({1})), r.add(rig_planned({1}))});
    auto want = reference(g, x, w, b);
    if (flags & 0x8) want = transpose(want, g.Cout, N);
    return LayerExpect{y, want, {1, g.Cout, g.oh(), g.ow()}, 0, {""}};
}

const Geometry kPad1 = {1, 5, 5, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1};
const Geometry kPad1Dilated = {1, 5, 5, 2, 3, 3, 1, 1, 1, 2, 1, 1, 1, 1};
const Geometry kPlain = {2, 6, 9, 3, 2, 3, 1, 2, 2, 1, 0, 0, 0, 0};

const LayerCase kCases[] = {
    {"Conv 3x3 pad 1 on 5x5 gives 5x5", [](LayerRig& r) { return direct_conv(r, kPad1, 1); }},
    {"Conv 3x3 pad 1 with dilation_w 2 gives width 3", [](LayerRig& r) { return direct_conv(r, kPad1Dilated, 2); }},
    {"Conv direct, strided and dilated", [](LayerRig& r) { return direct_conv(r, kPlain, 3); }},
    // The unfolding sums the patch in the direct loop's order: same bits.
    {"Conv unfolded, plain layouts", [](LayerRig& r) { return unfold_conv(r, kPlain, 0, 3); }},
    {"Conv unfolded, transposed weight", [](LayerRig& r) { return unfold_conv(r, kPlain, 0x2, 3); }},
    {"Conv unfolded, transposed column", [](LayerRig& r) { return unfold_conv(r, kPlain, 0x4, 3); }},
    {"Conv unfolded, position-major output", [](LayerRig& r) { return unfold_conv(r, kPlain, 0x8, 3); }},
    {"Conv unfolded, every layout transposed", [](LayerRig& r) { return unfold_conv(r, kPlain, 0xE, 3); }},
    {"Conv unfolded from a prefilled column",
     [](LayerRig& r) {
         const Geometry g = {1, 3, 3, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0};
         const auto w = ramp(8, 1, 1), col = ramp(16, -4, 0.5f);
         const int y = r.add(rig_planned({1}));
         r.layer(conv(g, 0, CONV_COL_FLAG_PREFILLED),
                 {r.add(rig_floats({1, 1, 3, 3}, ramp(9, 100, 0))), r.add(rig_floats({2, 1, 2, 2}, w))},
                 {y, r.add(rig_floats({4, 4}, col)), r.add(rig_planned({1}))});
         std::vector<float> want(8, 0.0f);
         for (int c = 0; c < 2; ++c)
             for (int p = 0; p < 4; ++p)
                 for (int k = 0; k < 4; ++k) want[c * 4 + p] += w[c * 4 + k] * col[k * 4 + p];
         return LayerExpect{y, want, {1, 2, 2, 2}};
     }},
    {"Conv unfolded with padding logs at load",
     [](LayerRig& r) {
         LayerExpect e = unfold_conv(r, kPad1, 0, 4);
         // No padding in the unfolding: the column cannot hold 5x5 positions
         // of a 3x3 kernel inside a 5x5 input.
         return LayerExpect{e.out, {}, {}, 1,
                       {"assert(!conv->pad_bottom && !conv->pad_left && !conv->pad_right && !conv->pad_top) FAILED\n",
                        "assert((out - 1) * conv->stride + (conv->kernel - 1) * conv->dilation < in) FAILED\n"}};
     }},
    {"Conv with a bias shorter than its channels is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(conv(kPlain, 0),
                 {r.add(rig_floats({1, 2, 6, 9}, {})), r.add(rig_floats({3, 2, 2, 3}, {})), r.add(rig_floats({2}, {}))},
                 {y, r.add(rig_planned({1})), r.add(rig_planned({1}))});
         return LayerExpect{y, {}, {}, 1, {"assert(bias->num_elems == weight->dims[0]) FAILED\n"}};
     }},
    {"Conv direct with a bias of another length is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(conv(kPlain, 0),
                 {r.add(rig_floats({1, 2, 6, 9}, {})), r.add(rig_floats({3, 2, 2, 3}, {})), r.add(rig_floats({5}, {}))},
                 {y});
         return LayerExpect{y, {}, {}, 1, {"assert(y->dims[1] == b->num_elems) FAILED\n"}};
     }},
    {"Conv unfolded into an output wider than the geometry is refused",
     [](LayerRig& r) {
         // 4 columns of a 3-tap kernel cannot fit a width of 5.
         const Geometry g = {1, 1, 5, 1, 1, 3, 1, 1, 1, 1, 0, 0, 0, 0};
         const int y = r.add(rig_floats({1, 1, 1, 4}, {}));
         r.layer(conv(g, 0), {r.add(rig_floats({1, 1, 1, 5}, {})), r.add(rig_floats({1, 1, 1, 3}, {}))},
                 {y, r.add(rig_floats({3, 4}, {})), r.add(rig_floats({1, 1, 1}, {}))});
         return LayerExpect{y, {}, {}, 1,
                       {"assert((out - 1) * conv->stride + (conv->kernel - 1) * conv->dilation < in) FAILED\n"}};
     }},
    {"Conv unfolded with a column of other rows than the weight is refused",
     [](LayerRig& r) {
         const Geometry g = {1, 1, 5, 1, 1, 3, 1, 1, 1, 1, 0, 0, 0, 0};
         const int y = r.add(rig_floats({1, 1, 1, 3}, {}));
         r.layer(conv(g, 0), {r.add(rig_floats({1, 1, 1, 5}, {})), r.add(rig_floats({1, 1, 1, 3}, {}))},
                 {y, r.add(rig_floats({2, 3}, {})), r.add(rig_floats({1, 1, 1}, {}))});
         return LayerExpect{y, {}, {}, 1,
                       {"assert(col->dims[0] == DIM_C(input) * conv->kernel_h * conv->kernel_w) FAILED\n"}};
     }},
    {"Conv direct whose channels differ from the weight's is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(conv(kPlain, 0), {r.add(rig_floats({1, 1, 6, 9}, {})), r.add(rig_floats({3, 2, 2, 3}, {}))}, {y});
         return LayerExpect{y, {}, {}, 1, {"assert(DIM_C(x) == DIM_C(w)) FAILED\n"}};
     }},
    {"Conv streamed with a step wider than its ring is refused",
     [](LayerRig& r) {
         const Geometry g = {1, 1, 5, 1, 1, 1, 1, 6, 1, 1, 0, 0, 0, 0};
         const int y = r.add(rig_planned({1}));
         r.layer(conv(g, 0x1), {r.add(rig_floats({1, 1, 1, 5}, {})), r.add(rig_floats({1, 1, 1, 1}, {}))},
                 {y, r.add(rig_planned({1})), r.add(rig_planned({1}))});
         return LayerExpect{y, {}, {}, 1, {"assert(conv->stride_w <= DIM_W(input)) FAILED\n"}};
     }},
    {"Conv1d kernel 3 pad 1 on 4 samples: the first window uses taps 1 and 2",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(conv1d(3, 1, 1, 1, 1),
                 {r.add(rig_floats({1, 1, 4}, {1, 10, 100, 1000})), r.add(rig_floats({1, 1, 3}, {1, 2, 3}))}, {y});
         // Window -1: 2*x0 + 3*x1; windows 0, 1: full; window 2: 1*x2 + 2*x3.
         return LayerExpect{y, {32, 321, 3210, 2100}, {1, 1, 4}, 0, {""}};
     }},
    {"Conv1d unfolded equals the direct loop",
     [](LayerRig& r) {
         const auto x = noise(3 * 11, 7), w = noise(2 * 3 * 3, 8), b = noise(2, 9);
         const int y = r.add(rig_planned({1}));
         r.layer(conv1d(3, 2, 2, 2, 1),
                 {r.add(rig_floats({1, 3, 11}, x)), r.add(rig_floats({2, 3, 3}, w)), r.add(rig_floats({2}, b))},
                 {y, r.add(rig_planned({1})), r.add(rig_planned({1}))});
         // Reference: the direct loop's order.
         std::vector<float> want;
         for (int co = 0; co < 2; ++co)
             for (int s = -2; s < 11 + 1 - 4; s += 2) {
                 float sum = 0.0f;
                 for (int ci = 0; ci < 3; ++ci)
                     for (int q = 0; q < 3; ++q) {
                         const int t = s + 2 * q;
                         if (t >= 0 && t < 11) sum += x[ci * 11 + t] * w[(co * 3 + ci) * 3 + q];
                     }
                 want.push_back(sum + b[co]);
             }
         return LayerExpect{y, want, {1, 2, 5}, 0, {""}};
     }},
    {"Conv1d unfolded with a position-major output adds the bias per channel",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(conv1d(1, 1, 1, 0, 0, 0x8),
                 {r.add(rig_floats({1, 1, 3}, {1, 2, 3})), r.add(rig_floats({2, 1, 1}, {1, -1})),
                  r.add(rig_floats({2}, {10, 20}))},
                 {y, r.add(rig_planned({1})), r.add(rig_planned({1}))});
         return LayerExpect{y, {11, 19, 12, 18, 13, 17}, {1, 2, 3}};
     }},
    {"Conv1d with two outputs has a forward that refuses",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(conv1d(1, 1, 1, 0, 0), {r.add(rig_floats({1, 1, 3}, {})), r.add(rig_floats({1, 1, 1}, {}))},
                 {y, r.add(rig_planned({1}))});
         return LayerExpect{y, {}, {}, 1, {"assert(info->outputs->count == 1 || info->outputs->count == 3) FAILED\n"}};
     }},
    {"Conv1d with a stride of 0 is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_floats({1, 1, 3}, {}));
         r.layer(conv1d(1, 0, 1, 0, 0), {r.add(rig_floats({1, 1, 3}, {})), r.add(rig_floats({1, 1, 1}, {}))}, {y});
         return LayerExpect{y, {}, {}, 1, {"assert(conv->kernel > 0 && conv->stride > 0 && conv->dilation > 0) FAILED\n"}};
     }},
    {"Conv1d direct into an output shorter than its windows is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_floats({1, 1, 2}, {}));
         r.layer(conv1d(1, 1, 1, 0, 0), {r.add(rig_floats({1, 1, 3}, {})), r.add(rig_floats({1, 1, 1}, {}))}, {y});
         return LayerExpect{y, {}, {}, 1, {"assert(y->dims[2] >= windows && y->dims[0] >= x->dims[0]) FAILED\n"}};
     }},
};

class ConvLayers : public ::testing::TestWithParam<LayerCase> {};

TEST_P(ConvLayers, Forward) { run_layer_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, ConvLayers, ::testing::ValuesIn(kCases), layer_case_name);

struct StreamCase {
    int kw, dw, sw, ring;
    uint32_t flags;
};

class ConvStreaming : public ::testing::TestWithParam<StreamCase> {};

// An incremental Conv over a ring input, fed stride_w new columns per frame,
// gives the columns of one full pass over the whole input, one per frame,
// into output column (frames - 1) mod OW; nothing else in the output changes.
TEST_P(ConvStreaming, ColumnByColumnEqualsAFullPass) {
    const StreamCase sc = GetParam();
    const int C = 2, H = 3, kh = 2, Cout = 2, F = 12, T = sc.ring + sc.sw * F;
    const auto seq = noise(C * H * T, 21), w = noise(Cout * C * kh * sc.kw, 22), b = noise(Cout, 23);
    const Geometry full = {C, H, T, Cout, kh, sc.kw, 1, sc.sw, 1, sc.dw, 0, 0, 0, 0};
    const Geometry win = {C, H, sc.ring, Cout, kh, sc.kw, 1, sc.sw, 1, sc.dw, 0, 0, 0, 0};
    const auto want = reference(full, seq, w, b);
    const int OH = win.oh(), OW = win.ow(), OWF = full.ow();
    std::vector<float> ring(C * H * sc.ring);
    for (int r = 0; r < C * H; ++r)
        for (int j = 0; j < sc.ring; ++j) ring[r * sc.ring + j] = seq[r * T + j];

    LayerRig rig;
    const int x = rig.add(rig_floats({1, C, H, sc.ring}, ring));
    const int y = rig.add(rig_planned({1}));
    rig.layer(conv(win, 0x1 | sc.flags),
              {x, rig.add(rig_floats({Cout, C, kh, sc.kw}, (sc.flags & 0x2) ? transpose(w, Cout, C * kh * sc.kw) : w)),
               rig.add(rig_floats({Cout}, b))},
              {y, rig.add(rig_planned({1})), rig.add(rig_planned({1}))});
    ASSERT_NE(rig.load(), nullptr);
    rig.init();
    ASSERT_EQ(rig.log().count(), 0u) << rig.log().text();
    const bool channel_last = (sc.flags & 0x8) != 0;
    auto at = [&](const std::vector<float>& v, int co, int oh, int ow) {
        return v[channel_last ? (oh * OW + ow) * Cout + co : (co * OH + oh) * OW + ow];
    };
    ASSERT_EQ(rig.forward(), 0);
    auto got = rig.floats(y);
    for (int co = 0; co < Cout; ++co)
        for (int oh = 0; oh < OH; ++oh)
            for (int ow = 0; ow < OW; ++ow) EXPECT_EQ(at(got, co, oh, ow), want[(co * OH + oh) * OWF + ow]);
    float* xd = static_cast<float*>(rig.tensor(x)->data);
    for (int f = 1; f <= F; ++f) {
        for (int j = 0; j < sc.sw; ++j) {
            const int pos = (sc.sw * (f - 1) + j) % sc.ring, src = sc.ring + sc.sw * (f - 1) + j;
            for (int r = 0; r < C * H; ++r) xd[r * sc.ring + pos] = seq[r * T + src];
        }
        rig.set_floats(y, std::vector<float>(Cout * OH * OW, -77.0f));
        ASSERT_EQ(rig.forward(), 0);
        got = rig.floats(y);
        const int q = (f - 1) % OW;
        for (int co = 0; co < Cout; ++co)
            for (int oh = 0; oh < OH; ++oh)
                for (int ow = 0; ow < OW; ++ow) {
                    if (ow == q) {
                        EXPECT_EQ(at(got, co, oh, ow), want[(co * OH + oh) * OWF + f + OW - 1]) << "frame " << f;
                    } else {
                        EXPECT_EQ(at(got, co, oh, ow), -77.0f) << "frame " << f << " column " << ow;
                    }
                }
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ConvStreaming,
                         ::testing::Values(StreamCase{3, 2, 1, 9, 0}, StreamCase{2, 1, 2, 7, 0},
                                           StreamCase{3, 1, 3, 5, 0}, StreamCase{2, 1, 5, 5, 0},
                                           StreamCase{3, 2, 1, 9, 0x8 | 0x4}, StreamCase{3, 3, 1, 8, 0x2}));

TEST(ConvDirect, StreamingAfterTheFirstPassLeavesTheOutput) {
    const Geometry g = {1, 1, 4, 1, 1, 2, 1, 1, 1, 1, 0, 0, 0, 0};
    LayerRig rig;
    const int y = rig.add(rig_planned({1}));
    rig.layer(conv(g, 0x1), {rig.add(rig_floats({1, 1, 1, 4}, {1, 2, 3, 4})), rig.add(rig_floats({1, 1, 1, 2}, {1, 1}))},
              {y});
    ASSERT_NE(rig.load(), nullptr);
    rig.init();
    ASSERT_EQ(rig.forward(), 0);
    EXPECT_EQ(rig.floats(y), (std::vector<float>{3, 5, 7}));
    rig.set_floats(y, {0, 0, 0});
    EXPECT_EQ(rig.forward(), 0);
    EXPECT_EQ(rig.floats(y), (std::vector<float>{0, 0, 0}));
    EXPECT_TRUE(rig.log().hasAssert("0 && \"Not implemented\""));
    EXPECT_EQ(rig.get()->frames, 2);
}

// Patch unfolding straight from a Conv record.
struct Unfold {
    LayerRig rig;
    std::vector<uint8_t> record;
    int x = 0, col = 0;
    Unfold(int W, int kw, int dw, int frames, int positions) {
        std::vector<float> ring(W);
        for (int i = 0; i < W; ++i) ring[i] = (float)i;
        x = rig.add(rig_floats({1, 1, 1, W}, ring));
        col = rig.add(rig_floats({kw, positions}, {}));
        const Geometry g = {1, 1, W, 1, 1, kw, 1, 1, 1, dw, 0, 0, 0, 0};
        record = conv(g, 0x1);
        reinterpret_cast<Layer*>(record.data())->frames = frames;
    }
    std::vector<float> run(int start, int end) {
        im2col(rig.tensor(x), rig.tensor(col), reinterpret_cast<Layer*>(record.data()), 0, end - start, 1, start, end);
        return rig.floats(col);
    }
};

TEST(Im2col, RingOffsetComesFromStrideAndFrames) {
    // stride_w 1, frames 5, W 4: the oldest column, and the first patch, is column 1.
    Unfold u(4, 1, 1, 5, 4);
    EXPECT_EQ(u.run(0, 4), (std::vector<float>{1, 2, 3, 0}));
}

TEST(Im2col, DilatedTapsWrapAtTheRingEnd) {
    // First tap at column W - 3 = 4 of a ring of 7, dilation 2: columns 4, 6, 1.
    Unfold u(7, 3, 2, 4, 1);
    EXPECT_EQ(u.run(0, 1), (std::vector<float>{4, 6, 1}));
    // The split is exact where the remainder is 0: first tap at 5, columns 5, 0, 2.
    Unfold v(7, 3, 2, 5, 1);
    EXPECT_EQ(v.run(0, 1), (std::vector<float>{5, 0, 2}));
}

TEST(ConvOutputSize, Formula) {
    EXPECT_EQ(conv_output_size(10, 3, 2, 0, 1), 4);
    EXPECT_EQ(conv_output_size(10, 3, 0, 0, 1), 1);
    EXPECT_EQ(conv_output_size(5, 3, 1, 2, 1), 5);
    EXPECT_EQ(conv_output_size(5, 3, 1, 2, 2), 3);
    EXPECT_EQ(conv_output_size(2, 5, 2, 0, 1), 0);  // -3 / 2 truncates toward zero
    EXPECT_EQ(binaryconv_output_size(10, 3, 2, 0, 1), 4);
}

}  // namespace
