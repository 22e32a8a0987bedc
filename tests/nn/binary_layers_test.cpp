// Bit packing, the XNOR product and the binary layers through the layer rig.
// The binary results are compared with the float product of the dequantised
// values: a 1-bit weight w stands for (2w - 1) / 2, a 2-bit activation of
// level L for (2L - 3) / 4, both times their level scale.
#include <gtest/gtest.h>

#include <ctype.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "nn/kernels/xnor.h"
#include "nn/layers/binary.h"
#include "support/layer_rig.h"

namespace {

// Seeded pseudo-random floats go two ways here: a plain bit-by-bit packer turns them into binary
// tensors for a layer, and a floating-point loop over the same values gives the expected output. A
// rig holds the tensors and the one layer; tensors are added first, then the layer that refers to
// them by index, then come load, init and, where the case gets that far, forward. Layer cases sit
// in a table run by index through one parameterised test, and refusal cases check the return code
// and logged lines. The tests after the table call the packing and product kernels directly,
// without loading a layer.
std::vector<float> noise(int n, uint32_t seed) {
    std::vector<float> v(n);
    for (auto& x : v) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is well defined and the same seed
        // gives the same data on each run.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits are centred and scaled into [-1, 1): 0 becomes -1.0 and 2^24 - 1 ends
        // just below 1.0. A 24-bit integer fits a float exactly, so no rounding makes the values
        // differ between platforms.
        x = (float)((int32_t)(seed >> 8) - (1 << 23)) / (float)(1 << 23);
    }
    return v;
}

// Ascending thresholds between the four levels. The reference in level2 and the direct
// quantize_2bit test both read them, so a change moves both sides, while the byte constants
// expected in that test stay fixed.
const float kT2[3] = {-0.5f, 0.0f, 0.5f};

// The high bit is the test against the middle threshold, and the low bit says whether x lies in
// the upper half of its side. So -0.7, -0.2, 0.2 and 0.9 give 0, 1, 2 and 3, and a value equal to
// a threshold belongs to the level above it.
int level2(float x) { return 2 * (x >= kT2[1]) + ((x >= kT2[2]) || (x >= kT2[0] && x < kT2[1])); }
double value1(float w) { return w >= 0.0f ? 0.5 : -0.5; }
// Levels 0 to 3 become -0.75, -0.25, 0.25 and 0.75, before any level scale.
double value2(float x) { return (2.0 * level2(x) - 3.0) / 4.0; }

inline void put_bit(std::vector<uint8_t>& b, int64_t bit, bool on) {
    // Bit 0 is the least significant bit of byte 0. Bits are only ever set, so the buffer must
    // start zeroed; an off bit is left as it is.
    if (on) b[bit / 8] = (uint8_t)(b[bit / 8] | (1u << (bit % 8)));
}

// Packs a row-major float array of `dims` into the bytes of a binary tensor
// with bit strides `strides`: 1 bit by sign, or 2 bits by level into two
// planes of `plane` bytes (dims[0] counts the rows of one plane).
std::vector<uint8_t> pack(const std::vector<float>& v, const std::vector<int32_t>& dims,
                          const std::vector<int32_t>& strides, int bits, int64_t bytes) {
    // Zero fill matters beyond the values: bits that no element maps to, such as row padding, stay
    // 0, and the expected results of run_ip and run_conv count on that.
    std::vector<uint8_t> out(bytes, 0);
    // The two planes of a 2-bit tensor are equal halves of the buffer; with 1 bit the plane is the
    // whole buffer.
    const int64_t plane = bytes / bits;
    std::vector<int32_t> idx(dims.size(), 0);
    for (size_t flat = 0; flat < v.size(); ++flat) {
        size_t rem = flat;
        // Unravels the flat index from the last dimension up, since that one varies fastest. With
        // dims {2, 3}, flat 4 gives column 1, then row 1.
        for (size_t d = dims.size(); d-- > 0;) {
            idx[d] = (int32_t)(rem % dims[d]);
            rem /= dims[d];
        }
        int64_t bit = 0;
        // Strides count bits, not bytes or elements, so rows padded to an alignment land at their
        // padded offset.
        for (size_t d = 0; d < dims.size(); ++d) bit += (int64_t)idx[d] * strides[d];
        if (bits == 1) {
            put_bit(out, bit, v[flat] >= 0.0f);
        } else {
            const int l = level2(v[flat]);
            put_bit(out, bit, l & 1);
            // The high bit sits at the same position one whole plane later, hence the byte count
            // times 8.
            put_bit(out, bit + plane * 8, l >> 1);
        }
    }
    return out;
}

// A binary tensor holding the packed values of `v` (dims of one plane).
int add_packed(LayerRig& r, const std::vector<float>& v, std::vector<int32_t> dims, std::vector<int32_t> align,
               int bits) {
    std::vector<int32_t> full = dims;
    // The tensor's first dimension counts the rows of all planes, so {1, n, kf} with 2 bits is
    // created as {2, n, kf}. The packer still gets the original dims, because it places the second
    // plane itself.
    full[0] *= bits;
    const int t = r.add(rig_binary(full, align, bits == 1 ? DATATYPE_1BIT : DATATYPE_2BIT, {}));
    BinaryTensor* b = r.binary(t);
    // The strides come from the created tensor, so the packer follows the padding the tensor
    // really has instead of computing it again.
    std::vector<int32_t> strides(b->strides, b->strides + b->ndim);
    const std::vector<uint8_t> bytes = pack(v, dims, strides, bits, b->data_bytes);
    memcpy(b->data, bytes.data(), bytes.size());
    return t;
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want) {
    // A fatal assertion returns from this helper only, which also keeps the loop below from
    // indexing past the shorter vector. The caller goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-5 * (1.0 + fabs(want[i]))) << "element " << i;
}

std::vector<uint8_t> ip_record(uint32_t flags = 0) {
    return rig_record([&](void* p, uint32_t* n) { return binaryip_new(p, n, flags); });
}
std::vector<uint8_t> conv_record(uint32_t flags, int kh, int kw, int sh, int sw, int dh, int dw) {
    // Padding is zero on all four sides, which is why ConvGeometry and the reference loop have no
    // padding term.
    const int32_t k[2] = {kh, kw}, s[2] = {sh, sw}, d[2] = {dh, dw}, pads[4] = {0, 0, 0, 0};
    return rig_record([&](void* p, uint32_t* n) { return binaryconv2d_new(p, n, flags, k, s, d, pads); });
}
std::vector<uint8_t> quantize_record(uint32_t bits) {
    return rig_record([&](void* p, uint32_t* n) { return binaryquantize_new(p, n, 0, bits); });
}
std::vector<uint8_t> concat_record(int32_t axis) {
    return rig_record([&](void* p, uint32_t* n) { return binaryconcat_new(p, n, 0, axis); });
}

// BinaryIp of M x Kf weights on N rows: the dequantised product plus the
// bias, and the Kf..K pad bits (0 in both operands, so each one matches in
// both planes).
void run_ip(int m, int n, int kf, uint32_t seed) {
    LayerRig r;
    // Three neighbouring seeds keep weights, input and bias distinct while one argument reproduces
    // the whole case.
    const std::vector<float> w = noise(m * kf, seed), x = noise(n * kf, seed + 1), bias = noise(m, seed + 2);
    const int tw = add_packed(r, w, {m, kf}, {8, 64}, 1);
    const int tx = add_packed(r, x, {1, n, kf}, {8, 8, 64}, 2);
    const int tb = r.add(rig_floats({m}, bias));
    // The output starts with the placeholder shape {1}; init has to give it the real one, which is
    // checked below before forward runs.
    const int ty = r.add(rig_planned({1}));
    r.layer(ip_record(), {tx, tw, tb}, {ty});
    ASSERT_NE(r.load(), nullptr);
    ASSERT_EQ(r.init(), 0);
    ASSERT_EQ(r.tensor(ty)->ndim, 3);
    EXPECT_EQ(std::vector<int32_t>(r.tensor(ty)->dims, r.tensor(ty)->dims + 3), (std::vector<int32_t>{1, n, m}));
    ASSERT_EQ(r.forward(), 0);
    // The scales are read from the tensors rather than assumed, so the reference follows whatever
    // the rig stored in them.
    const double s = (double)r.binary(tw)->level_scale * r.binary(tx)->level_scale;
    // Rounds the columns up to whole 64-bit words: 64 stays 64, and 100 becomes 128.
    const int k = (kf + 63) / 64 * 64;
    std::vector<double> want(n * m);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < m; ++i) {
            double dot = 0;
            for (int q = 0; q < kf; ++q) dot += value1(w[i * kf + q]) * value2(x[j * kf + q]);
            // For a real column the product of the two values equals 0.125 * (2 * match - 3),
            // where match is the low-plane match plus twice the high-plane match. A pad column
            // matches in both planes, so match is 3, and the expected value counts 0.125 * 6 =
            // 0.75 for it, without the -3. With kf = 100 that is 28 * 0.75 = 21 before scaling.
            // The bias is added after scaling.
            want[j * m + i] = s * (dot + 0.125 * 6 * (k - kf)) + bias[i];
        }
    expect_close(r.floats(ty), want);
    EXPECT_TRUE(r.kelvo().empty());
}

struct ConvGeometry {
    int C, H, W, Cout, kh, kw, sh, sw, dh, dw;
    // Number of kernel positions without padding; the dilated kernel covers (kh - 1) * dh + 1
    // rows. For H = 5, kh = 2, dh = 1 and sh = 1 this gives 4. The kernel must fit in the image,
    // or the result is meaningless.
    int oh() const { return (H - (kh - 1) * dh - 1) / sh + 1; }
    int ow() const { return (W - (kw - 1) * dw - 1) / sw + 1; }
};

// BinaryConv2d directly or through the column tensor against the
// dequantised convolution (and the pad bits of rows shorter than 64-bit
// words); the weight's row holds the patch in (c, i, j) order.
void run_conv(const ConvGeometry& g, bool im2col, uint32_t flags, uint32_t seed) {
    LayerRig r;
    // One weight row holds a whole flattened patch, so its length is channels times kernel area,
    // for example 4 * 2 * 8 = 64.
    const int kf = g.C * g.kh * g.kw, OH = g.oh(), OW = g.ow();
    const std::vector<float> w = noise(g.Cout * kf, seed), x = noise(g.C * g.H * g.W, seed + 1),
                             bias = noise(g.Cout, seed + 2);
    const int tx = add_packed(r, x, {1, g.C, g.H, g.W}, {8, 8, 8, 64}, 2);
    const int tw = add_packed(r, w, {g.Cout, kf}, {8, 64}, 1);
    const int tb = r.add(rig_floats({g.Cout}, bias));
    const int ty = r.add(rig_planned({1}));
    if (im2col) {
        // The extra fourth input is the column tensor, and its presence is what distinguishes the
        // two paths here. It is added with a placeholder shape.
        const int tc = r.add(rig_binary({1, 1}, {8, 64}, DATATYPE_2BIT, {}, true));
        r.layer(conv_record(flags, g.kh, g.kw, g.sh, g.sw, g.dh, g.dw), {tx, tw, tb, tc}, {ty});
    } else {
        // The direct form gets neither bias nor column tensor, so the reference adds 0 in place of
        // the bias.
        r.layer(conv_record(flags, g.kh, g.kw, g.sh, g.sw, g.dh, g.dw), {tx, tw}, {ty});
    }
    ASSERT_NE(r.load(), nullptr);
    ASSERT_EQ(r.init(), 0) << r.log().text();
    ASSERT_EQ(r.forward(), 0) << r.log().text();
    const double s = (double)r.binary(tw)->level_scale * r.binary(tx)->level_scale;
    const bool transposed = (flags & 0x8) != 0;
    std::vector<double> want(g.Cout * OH * OW);
    for (int m = 0; m < g.Cout; ++m)
        for (int oh = 0; oh < OH; ++oh)
            for (int ow = 0; ow < OW; ++ow) {
                double dot = 0;
                for (int c = 0; c < g.C; ++c)
                    for (int i = 0; i < g.kh; ++i)
                        for (int j = 0; j < g.kw; ++j) {
                            // Position of (c, i, j) inside the flattened patch. It must agree with
                            // the order in which the layer gathers a patch, or weights would meet
                            // the wrong pixels.
                            const int e = (c * g.kh + i) * g.kw + j;
                            // Stride moves the patch and dilation spreads the samples inside it.
                            // With dw = 2 and ow = 1, kernel column 3 reads image column 1 + 6 =
                            // 7.
                            const int ih = oh * g.sh + i * g.dh, iw = ow * g.sw + j * g.dw;
                            dot += value1(w[m * kf + e]) * value2(x[(c * g.H + ih) * g.W + iw]);
                        }
                const int p = oh * OW + ow;
                // The 32-column geometry in the table leaves 32 pad bits, adding 0.75 * 32 = 24
                // before scaling; the 64-column one leaves none.
                const int pad = (kf + 63) / 64 * 64 - kf;
                // With flag 0x8 the channels of one position lie next to each other; otherwise
                // each channel is a complete OH by OW map.
                want[transposed ? p * g.Cout + m : m * OH * OW + p] = s * (dot + 0.125 * 6 * pad) + (im2col ? bias[m] : 0.0);
            }
    expect_close(r.floats(ty), want);
}

// The name also becomes the test's identifier, so names must remain distinct after punctuation and
// spaces turn into underscores. Cases that build their own rigs leave the argument unnamed.
struct Case {
    const char* name;
    std::function<void(LayerRig&)> run;
};

const Case kCases[] = {
    {"binary ip equals the dequantised product on random cases", [](LayerRig&) {
         // All three widths are multiples of 64, so the pad term is zero and only the product and
         // bias are tested.
         run_ip(3, 2, 64, 1u);
         run_ip(5, 4, 128, 7u);
         run_ip(2, 3, 192, 99u);
     }},
    {"binary ip with 100 weight columns uses K 128: the pad bits count as stored", [](LayerRig&) {
         run_ip(4, 3, 100, 5u);
     }},
    {"binary ip without a 3-D input is refused",
     [](LayerRig& r) {
         // Two planes of one 64-bit row make 16 bytes. The tensor is well formed; only its missing
         // third dimension causes the refusal.
         const int tx = r.add(rig_binary({2, 64}, {8, 64}, DATATYPE_2BIT, std::vector<uint8_t>(16, 0xFF)));
         const int tw = r.add(rig_binary({3, 64}, {8, 64}, DATATYPE_1BIT, std::vector<uint8_t>(24, 0xFF)));
         const int ty = r.add(rig_floats({1, 3}, {}));
         r.layer(ip_record(), {tx, tw}, {ty});
         ASSERT_NE(r.load(), nullptr);
         EXPECT_EQ(r.init(), 1);
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{"assert(input->ndim == 3) FAILED"}));
         // After a failed init, forward must report failure too instead of running on a layer that
         // was not set up.
         EXPECT_EQ(r.forward(), 1);
     }},
    {"binary ip on a 1-bit input: the product logs and writes nothing",
     [](LayerRig& r) {
         const int tx = r.add(rig_binary({1, 1, 64}, {8, 8, 64}, DATATYPE_1BIT, std::vector<uint8_t>(8, 0xFF)));
         const int tw = r.add(rig_binary({1, 64}, {8, 64}, DATATYPE_1BIT, std::vector<uint8_t>(8, 0xFF)));
         // The 7 is a marker: still finding it after the failed forward proves that the output was
         // not touched.
         const int ty = r.add(rig_floats({1, 1, 1}, {7}));
         r.layer(ip_record(), {tx, tw}, {ty});
         ASSERT_NE(r.load(), nullptr);
         // Init accepts the 1-bit input; the refusal comes only from the product during forward.
         EXPECT_EQ(r.init(), 0);
         EXPECT_EQ(r.forward(), 1);
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{"assert(0) FAILED"}));
         EXPECT_EQ(r.floats(ty), (std::vector<float>{7}));
     }},
    {"binary conv2d directly and through the column equals the dequantised convolution", [](LayerRig&) {
         // The same geometry and seed run through both paths, so a difference between them points
         // at the path and not at the data.
         run_conv({4, 5, 20, 3, 2, 8, 1, 1, 1, 2}, false, 0, 3u);
         run_conv({4, 5, 20, 3, 2, 8, 1, 1, 1, 2}, true, 0, 3u);
         run_conv({2, 6, 12, 2, 4, 4, 2, 2, 1, 1}, true, 0x8, 11u);
         run_conv({2, 6, 12, 2, 4, 4, 2, 2, 1, 1}, false, 0x8, 11u);
     }},
    {"binary conv2d with a kernel span of 32 is refused at init",
     [](LayerRig& r) {
         const int tx = r.add(rig_binary({2, 1, 2, 40}, {8, 8, 8, 64}, DATATYPE_2BIT, {}));
         const int tw = r.add(rig_binary({1, 5}, {8, 64}, DATATYPE_1BIT, {}));
         const int ty = r.add(rig_planned({1}));
         // The kernel's last sample lies (5 - 1) * 8 = 32 columns after its first. It would still
         // fit the 40-column image, so only the span limit can refuse it.
         r.layer(conv_record(0, 1, 5, 1, 1, 1, 8), {tx, tw}, {ty});
         ASSERT_NE(r.load(), nullptr);
         EXPECT_EQ(r.init(), 1);
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{"assert((offset - conv->dilation_w) < "
                                                        "BINARYCONV_MAX_KERNEL_WIDTH_INCLUDING_DILATION) FAILED"}));
         EXPECT_EQ(r.forward(), 1);
     }},
    {"binary conv2d with a 3-D weight logs the weight check in both forwards and is refused",
     [](LayerRig&) {
         // Each pass needs its own rig, because the set of layer inputs differs. The loop variable
         // is streamed into the last check to show which path failed.
         for (bool column : {false, true}) {
             LayerRig rig;
             const int tx = rig.add(rig_binary({2, 1, 2, 40}, {8, 8, 8, 64}, DATATYPE_2BIT, {}));
             const int tw = rig.add(rig_binary({1, 1, 5}, {8, 8, 64}, DATATYPE_1BIT, {}));
             // A kernel 5 wide on 40 columns gives 36 positions per row, for 2 rows.
             const int ty = rig.add(rig_floats({1, 1, 2, 36}, {}));
             std::vector<int> inputs = {tx, tw};
             if (column) inputs.push_back(rig.add(rig_binary({72, 64}, {8, 64}, DATATYPE_2BIT, {})));
             rig.layer(conv_record(0, 1, 5, 1, 1, 1, 1), inputs, {ty});
             ASSERT_NE(rig.load(), nullptr);
             // The result of init is deliberately left unchecked; the case is about what forward
             // returns and logs.
             rig.init();
             EXPECT_EQ(rig.forward(), 1);
             const std::vector<std::string> lines = rig.kelvo();
             ASSERT_FALSE(lines.empty());
             // Only the last line is compared, since init may have logged lines of its own before
             // it.
             EXPECT_EQ(lines.back(), "assert(conv->weight->ndim == 2) FAILED") << column;
         }
     }},
    {"binary conv2d patches above 480 bits or rows above 512 are refused at init",
     [](LayerRig& r) {
         const int tx = r.add(rig_binary({2, 31, 4, 8}, {8, 8, 8, 64}, DATATYPE_2BIT, {}));
         // The patch has 31 * 4 * 4 = 496 bits: over the limit of 480 but below 512, so the patch
         // check is the one that fires.
         const int tw = r.add(rig_binary({1, 496}, {8, 64}, DATATYPE_1BIT, {}));
         const int ty = r.add(rig_planned({1}));
         r.layer(conv_record(0, 4, 4, 1, 1, 1, 1), {tx, tw}, {ty});
         ASSERT_NE(r.load(), nullptr);
         EXPECT_EQ(r.init(), 1);
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{"assert(im_c * kernel_h * kernel_w <= MAX_COL_SIZE) FAILED"}));
         LayerRig r2;
         const int x2 = r2.add(rig_binary({2, 1, 1, 8}, {8, 8, 8, 64}, DATATYPE_2BIT, {}));
         // Here the patch is a single bit and passes the first check, while the 520 weight columns
         // exceed the row limit. This reaches the second check alone.
         const int w2 = r2.add(rig_binary({1, 520}, {8, 64}, DATATYPE_1BIT, {}));
         const int y2 = r2.add(rig_planned({1}));
         r2.layer(conv_record(0, 1, 1, 1, 1, 1, 1), {x2, w2}, {y2});
         ASSERT_NE(r2.load(), nullptr);
         EXPECT_EQ(r2.init(), 1);
         EXPECT_EQ(r2.kelvo(), (std::vector<std::string>{"assert(K <= 512) FAILED"}));
     }},
    {"binary quantize packs 1 bit per value with its pad bits cleared",
     [](LayerRig& r) {
         // Bit 3 comes from -0.0 inside a full group of eight and is expected as 0, because the
         // sign bit decides there. The first byte is therefore 0xF5 and not 0xFD.
         const std::vector<float> x = {0.5f, -0.5f, 0.0f, -0.0f, 1, 1, 1, 1, -1, 2, -3, /* row 2 */ 1, 1, 1, 1, 1,
                                       1, 1, 1, 1, 1, 1};
         const int tx = r.add(rig_floats({2, 11}, x));
         const int ty = r.add(rig_binary({2, 11}, {8, 8}, DATATYPE_1BIT, {}, true));
         r.layer(quantize_record(1), {tx}, {ty});
         ASSERT_NE(r.load(), nullptr);
         ASSERT_EQ(r.init(), 0);
         const BinaryQuantizeLayer* q = reinterpret_cast<const BinaryQuantizeLayer*>(r.get());
         // Each row is a run of its own: 11 values fill 2 bytes, and the next row begins on a
         // fresh byte, giving 4 bytes in total.
         EXPECT_EQ(q->run_dim, 1);
         EXPECT_EQ(q->run_length, 11);
         EXPECT_EQ(q->run_count, 2);
         // Starting from all ones makes leftover pad bits visible: the last byte of each row must
         // come out as 0x02 and 0x07, with its upper five bits cleared.
         memset(r.binary(ty)->data, 0xFF, r.binary(ty)->data_bytes);
         ASSERT_EQ(r.forward(), 0);
         EXPECT_EQ(r.bytes(ty), (std::vector<uint8_t>{0xF5, 0x02, 0xFF, 0x07}));
     }},
    {"binary quantize packs 2 bits into a low and a high plane",
     [](LayerRig& r) {
         const int tx = r.add(rig_floats({1, 4}, {-0.7f, -0.2f, 0.2f, 0.9f}));
         const int ty = r.add(rig_binary({1, 4}, {8, 64}, DATATYPE_2BIT, {}, true));
         r.layer(quantize_record(2), {tx}, {ty});
         ASSERT_NE(r.load(), nullptr);
         ASSERT_EQ(r.init(), 0);
         // Init doubled the first dimension from 1 to 2 to hold both planes. The output was
         // created with the trailing true argument; the refusal case below omits it and keeps its
         // shape.
         EXPECT_EQ(r.tensor(ty)->dims[0], 2);
         ASSERT_EQ(r.forward(), 0);
         // Levels 0, 1, 2, 3: low bits 0101, high bits 0011, each plane 8 bytes.
         std::vector<uint8_t> want(16, 0);
         // Elements 1 and 3 have the low bit set, giving 0x0A; elements 2 and 3 have the high bit
         // set, giving 0x0C at the start of the second plane.
         want[0] = 0x0A;
         want[8] = 0x0C;
         EXPECT_EQ(r.bytes(ty), want);
     }},
    {"binary quantize into a tensor of the wrong shape is refused",
     [](LayerRig& r) {
         const int tx = r.add(rig_floats({1, 4}, {}));
         // The first dimension stays 1, but one row at 2 bits needs 2, so the shape check fails.
         const int ty = r.add(rig_binary({1, 4}, {8, 64}, DATATYPE_2BIT, {}));
         r.layer(quantize_record(2), {tx}, {ty});
         ASSERT_NE(r.load(), nullptr);
         EXPECT_EQ(r.init(), 1);
         EXPECT_EQ(r.kelvo(),
                   (std::vector<std::string>{"assert(in->dims[0] * binaryquantize->bitsize == out->dims[0]) FAILED"}));
         EXPECT_EQ(r.forward(), 1);
     }},
    {"binary concat of 1-bit rows along axis 1 (whole bytes), and of 2-bit tensors along axis 0",
     [](LayerRig& r) {
         const int a = r.add(rig_binary({2, 1, 8}, {8, 8, 8}, DATATYPE_1BIT, {0x11, 0x22}));
         const int b = r.add(rig_binary({2, 2, 8}, {8, 8, 8}, DATATYPE_1BIT, {0x33, 0x44, 0x55, 0x66}));
         const int y = r.add(rig_binary({1, 1, 1}, {8, 8, 8}, DATATYPE_1BIT, {}, true));
         r.layer(concat_record(1), {a, b}, {y});
         ASSERT_NE(r.load(), nullptr);
         ASSERT_EQ(r.init(), 0);
         EXPECT_EQ(r.tensor(y)->dims[1], 3);
         ASSERT_EQ(r.forward(), 0);
         // Rows are interleaved, not appended: row 0 takes one byte of a and two of b, then row 1
         // does the same.
         EXPECT_EQ(r.bytes(y), (std::vector<uint8_t>{0x11, 0x33, 0x44, 0x22, 0x55, 0x66}));
         LayerRig r2;
         // Planes: a low {1, 2}, high {3, 4}; b low {5}, high {6}.
         const int a2 = r2.add(rig_binary({4, 8}, {8, 8}, DATATYPE_2BIT, {1, 2, 3, 4}));
         const int b2 = r2.add(rig_binary({2, 8}, {8, 8}, DATATYPE_2BIT, {5, 6}));
         const int y2 = r2.add(rig_binary({1, 1}, {8, 8}, DATATYPE_2BIT, {}, true));
         r2.layer(concat_record(0), {a2, b2}, {y2});
         ASSERT_NE(r2.load(), nullptr);
         ASSERT_EQ(r2.init(), 0);
         ASSERT_EQ(r2.forward(), 0);
         // The low planes of both inputs come first, then the high planes. Appending the buffers
         // whole would give 1 2 3 4 5 6 and mix the planes.
         EXPECT_EQ(r2.bytes(y2), (std::vector<uint8_t>{1, 2, 5, 3, 4, 6}));
     }},
    {"binary concat of inputs whose alignment differs is refused at init",
     [](LayerRig& r) {
         const int a = r.add(rig_binary({2, 8}, {8, 8}, DATATYPE_1BIT, {}));
         // The shapes are equal and only the row alignment differs, 16 bits against 8, so the rows
         // would take different numbers of bytes.
         const int b = r.add(rig_binary({2, 8}, {8, 16}, DATATYPE_1BIT, {}));
         const int y = r.add(rig_binary({1, 1}, {8, 8}, DATATYPE_1BIT, {}, true));
         r.layer(concat_record(0), {a, b}, {y});
         ASSERT_NE(r.load(), nullptr);
         EXPECT_EQ(r.init(), 1);
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{"Align mismatch 16 <=> 8"}));
     }},
    {"binary concat along an axis that is not byte-aligned is refused",
     [](LayerRig& r) {
         // With an alignment of 1 a row is just 3 bits long, so joining rows along axis 1 could
         // not be done by copying whole bytes.
         const int a = r.add(rig_binary({2, 3}, {1, 1}, DATATYPE_1BIT, {}));
         const int b = r.add(rig_binary({2, 3}, {1, 1}, DATATYPE_1BIT, {}));
         const int y = r.add(rig_binary({1, 1}, {1, 1}, DATATYPE_1BIT, {}, true));
         r.layer(concat_record(1), {a, b}, {y});
         ASSERT_NE(r.load(), nullptr);
         EXPECT_EQ(r.init(), 1);
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{"The axis to do concat should be byte-aligned!"}));
     }},
};

// The parameter is an index into kCases, so the fixture itself carries no state.
class BinaryLayers : public ::testing::TestWithParam<size_t> {};

TEST_P(BinaryLayers, Case) {
    LayerRig rig;
    kCases[GetParam()].run(rig);
}

// The range is computed from the size of the table, so a new row becomes a test without any other
// edit.
INSTANTIATE_TEST_SUITE_P(Table, BinaryLayers, ::testing::Range<size_t>(0, sizeof kCases / sizeof kCases[0]),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string n = kCases[info.param].name;
                             for (char& c : n)
                                 if (!isalnum((unsigned char)c)) c = '_';
                             return n;
                         });

TEST(BinaryPacking, Quantize1BitTakesTheSignAtThresholdZero) {
    const float v[11] = {0.5f, -0.5f, 0.0f, -0.0f, 1, 1, 1, 1, -0.0f, 0.0f, -2};
    // The 0xAA fill would expose any stale bit, most of all in the unused upper bits of the second
    // byte.
    uint8_t out[2] = {0xAA, 0xAA};
    quantize_1bit(v, 11, out, 0.0f);
    EXPECT_EQ(out[0], 0xF5);  // 0b11110101
    EXPECT_EQ(out[1], 0x03);  // the tail is compared: -0.0 >= 0
    quantize_1bit(v, 8, out, 0.1f);
    // With a threshold above zero both zeros fall below it, so bits 2 and 3 are clear and 0xF5
    // becomes 0xF1.
    EXPECT_EQ(out[0], 0xF1);
    float nan_values[8];
    const uint32_t pos_nan = 0x7FC00000u, neg_nan = 0xFFC00000u;
    // The NaNs are copied in as bit patterns so that their sign bits survive. Positive ones at
    // even places give 1 and negative ones give 0, hence 0x55; a comparison with zero would be
    // false for all eight.
    for (int i = 0; i < 8; ++i) memcpy(&nan_values[i], i % 2 ? &neg_nan : &pos_nan, 4);
    quantize_1bit(nan_values, 8, out, 0.0f);
    EXPECT_EQ(out[0], 0x55);
}

TEST(BinaryPacking, Quantize2BitLevels) {
    const float v[9] = {-0.7f, -0.2f, 0.2f, 0.9f, -0.5f, 0.0f, 0.5f, -9, 9};
    uint8_t high[2] = {0xAA, 0xAA}, low[2] = {0xAA, 0xAA};
    // The high plane is passed before the low one. Values 4 to 6 sit exactly on the thresholds and
    // must take the upper level, and the ninth value tests a partly filled byte.
    quantize_2bit(v, 0, 9, kT2, high, low);
    // Levels 0 1 2 3 1 2 3 0 | 3.
    EXPECT_EQ(low[0], 0x5A);
    EXPECT_EQ(high[0], 0x6C);
    EXPECT_EQ(low[1], 0x01);
    EXPECT_EQ(high[1], 0x01);
}

TEST(BinaryPacking, XnorPopcount) {
    const uint64_t a[2] = {0x0123456789ABCDEFull, 0xFFFF0000FFFF0000ull};
    const uint64_t b[2] = {~0x0123456789ABCDEFull, 0xFFFF0000FFFF0000ull};
    EXPECT_EQ(xnor_and_popcount(a, a, 1), 64);
    EXPECT_EQ(xnor_and_popcount(a, b, 1), 0);
    // The count is in 64-bit words: the first pair is complementary and adds 0, the second is
    // equal and adds 64.
    EXPECT_EQ(xnor_and_popcount(a, b, 2), 64);
    EXPECT_EQ(xnor_and_popcount(a, a, 0), 0);
}

struct Operands {
    LayerRig rig;
    int a, b, c;
    Operands(int k) {
        // One plane of k bits takes k / 8 bytes and the two planes of b take k / 4. k should be a
        // multiple of 64, so that these sizes cover whole aligned rows.
        a = rig.add(rig_binary({1, k}, {8, 64}, DATATYPE_1BIT, std::vector<uint8_t>(k / 8, 0xFF)));
        b = rig.add(rig_binary({2, k}, {8, 64}, DATATYPE_2BIT, std::vector<uint8_t>(k / 4, 0xFF)));
        // The -1 marks an unwritten result; the refusal tests check that it is still there.
        c = rig.add(rig_floats({1}, {-1}));
        rig.binary(a)->level_scale = 1.0f;
        rig.binary(b)->level_scale = 1.0f;
    }
};

TEST(XnorProduct, AllOnesWithUnitScalesGive24) {
    Operands o(64);
    EXPECT_EQ(do_gemm_xnor_and_popcount(0, 1, 0, 1, 1, 64, 64, 2, o.rig.binary(o.a), o.rig.binary(o.b),
                                        o.rig.tensor(o.c)),
              0);
    // All bits set means weight 0.5 and activation 0.75 in each of 64 columns: 64 * 0.375 = 24,
    // with both scales at 1.
    EXPECT_EQ(o.rig.floats(o.c), (std::vector<float>{24.0f}));
    EXPECT_TRUE(o.rig.kelvo().empty());
}

TEST(XnorProduct, BitsizeOneLogsAndWritesNothing) {
    Operands o(64);
    EXPECT_EQ(do_gemm_xnor_and_popcount(0, 1, 0, 1, 1, 64, 64, 1, o.rig.binary(o.a), o.rig.binary(o.b),
                                        o.rig.tensor(o.c)),
              1);
    EXPECT_EQ(o.rig.floats(o.c), (std::vector<float>{-1.0f}));
    EXPECT_EQ(o.rig.kelvo(), (std::vector<std::string>{"assert(0) FAILED"}));
}

TEST(XnorProduct, RowsPastTheOperandsAreRefused) {
    Operands o(64);
    // Asks for two rows where the operands and the output hold one, so the call has to fail before
    // it writes anything.
    EXPECT_EQ(do_gemm_xnor_and_popcount(0, 1, 0, 2, 1, 64, 64, 2, o.rig.binary(o.a), o.rig.binary(o.b),
                                        o.rig.tensor(o.c)),
              1);
    EXPECT_EQ(o.rig.floats(o.c), (std::vector<float>{-1.0f}));
    EXPECT_EQ(o.rig.kelvo(), (std::vector<std::string>{"assert(A, B and C hold the rows of the product) FAILED"}));
}

}  // namespace
