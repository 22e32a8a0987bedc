// Quantize through the layer rig, and copy_tensor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "nn/layers/quantize.h"
#include "support/layer_rig.h"

namespace {

// The cases below fix the arithmetic this record asks for: value * factor, minus zero, clamped to
// [min, max]. With zero -128 and factor 20, the input 2.5 gives 50 + 128 = 178. The argument
// between factor and step is held at 0 for all tests here.
std::vector<uint8_t> quantize(uint32_t flags, int32_t zero, int32_t factor, int32_t step, int32_t min, int32_t max) {
    return rig_record(
        [&](void* p, uint32_t* n) { return quantize_new(p, n, flags, zero, factor, 0, step, min, max); });
}

// Going through int8_t lets expectations be written as signed numbers and still be compared with
// raw tensor bytes: -128 becomes 0x80.
std::vector<uint8_t> int8s(std::initializer_list<int> v) {
    std::vector<uint8_t> b;
    for (int x : v) b.push_back((uint8_t)(int8_t)x);
    return b;
}

// Low byte first, which matches an int16 tensor in memory on a little-endian host. For example,
// -2250 is 0xf736 and is stored as 0x36, 0xf7.
std::vector<uint8_t> int16s(std::initializer_list<int> v) {
    std::vector<uint8_t> b;
    for (int x : v) {
        const int16_t s = (int16_t)x;
        b.push_back((uint8_t)(s & 0xff));
        b.push_back((uint8_t)((uint16_t)s >> 8));
    }
    return b;
}

// The expected result for a NaN input is 0 wherever it is used below, not one of the range limits.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One row of the WholeTensor table. The record is built while the table is initialized, so kNaN
// and the helpers it needs must stay above the table.
struct Case {
    const char* name;
    std::vector<float> input;
    int32_t data_type;            // of the planned output
    std::vector<uint8_t> record;  // the layer
    std::vector<uint8_t> want;    // output bytes
    // Substrings that the log must contain. An empty list is stricter than it looks: the test then
    // requires that nothing at all was logged.
    std::vector<std::string> log;
};

// Truncation toward zero shows in the first row on both sides of 0: 1.27 * 10 = 12.7 gives 12 and
// -1.29 * 10 = -12.9 gives -12. Saturation shows with 50 * 10 = 500, which gives 127.
const Case kCases[] = {
    {"factor 10 into bytes truncates toward zero and saturates",
     {1.27f, -0.05f, 50.0f, kNaN, 1e20f, -1e20f, -1.29f, 0.0f},
     DATATYPE_INT8,
     quantize(0, 0, 10, 0, -128, 127),
     int8s({12, 0, 127, 0, 127, -128, -12, 0}),
     {}},
    {"zero point subtracted after scaling",
     {0.0f, 1.0f, 2.5f, -3.0f},
     DATATYPE_UINT8,
     quantize(0, -128, 20, 0, 0, 255),
     {128, 148, 178, 68},
     {}},
    {"16-bit output",
     {1.5f, -2.25f, 40.0f, kNaN},
     DATATYPE_INT16,
     quantize(0, 0, 1000, 0, -32768, 32767),
     int16s({1500, -2250, 32767, 0}),
     {}},
    {"a 4-byte output is left unchanged",
     {1.0f, 2.0f},
     DATATYPE_INT32,
     quantize(0, 0, 10, 0, -128, 127),
     {0, 0, 0, 0, 0, 0, 0, 0},
     {"assert(0) FAILED\n"}},
};

class QuantizeCases : public ::testing::TestWithParam<Case> {};

TEST_P(QuantizeCases, WholeTensor) {
    const Case& c = GetParam();
    SCOPED_TRACE(c.name);
    LayerRig rig;
    const int x = rig.add(rig_floats({1, (int32_t)c.input.size()}, c.input));
    // The output is declared with the placeholder shape {1}; init has to give it the input's
    // shape, which the ndim and dims checks confirm before any data is compared.
    const int y = rig.add(rig_planned({1}, c.data_type));
    rig.layer(c.record, {x}, {y});
    ASSERT_NE(rig.load(), nullptr);
    rig.init();
    EXPECT_EQ(rig.tensor(y)->ndim, 2);
    EXPECT_EQ(rig.tensor(y)->dims[1], (int32_t)c.input.size());
    // The result is 0 even for the row with the unsupported 4-byte output: that case is reported
    // through the log, not through the return value.
    EXPECT_EQ(rig.forward(), 0);
    EXPECT_EQ(rig.bytes(y), c.want);
    for (const auto& m : c.log) EXPECT_TRUE(rig.log().has(m)) << rig.log().text();
    if (c.log.empty()) {
        EXPECT_EQ(rig.log().count(), 0u) << rig.log().text();
    }
    EXPECT_EQ(rig.get()->frames, 1);
}

// Tests are named by index because the row names contain spaces, which gtest does not accept in a
// test name. SCOPED_TRACE puts the readable name into a failure message instead.
INSTANTIATE_TEST_SUITE_P(Table, QuantizeCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

TEST(QuantizeStreamed, ConvertsTheNewestColumnsOfEveryRow) {
    // frames_per_step 2 on rows of 6: the forward with frames 4 converts
    // columns (2*3) mod 6 = 0 and 1.
    LayerRig rig;
    std::vector<float> in(2 * 6);
    for (int i = 0; i < 12; ++i) in[i] = (float)i;
    const int x = rig.add(rig_floats({2, 6}, in));
    const int y = rig.add(rig_planned({1}, DATATYPE_INT8));
    rig.layer(quantize(0x1, 0, 1, 2, -128, 127), {x}, {y});
    ASSERT_NE(rig.load(), nullptr);
    rig.init();
    // Four forwards bring the frame counter to 4, past the first one that converts the whole
    // tensor.
    for (int f = 0; f < 4; ++f) ASSERT_EQ(rig.forward(), 0);
    // Marks the 2 x 6 one-byte outputs. 0x55 is 85, outside the new input values 100 to 111, so a
    // column that was not converted can be told from one that was.
    std::memset(rig.tensor(y)->data, 0x55, 12);
    float* xd = static_cast<float*>(rig.tensor(x)->data);
    for (int i = 0; i < 12; ++i) xd[i] = (float)(100 + i);
    ASSERT_EQ(rig.forward(), 0);
    // The window applies per row: row 0 gets its columns 0 and 1 (100, 101), and row 1 starts at
    // flat index 6, so it gets 106 and 107.
    EXPECT_EQ(rig.bytes(y), (std::vector<uint8_t>{100, 101, 0x55, 0x55, 0x55, 0x55, 106, 107, 0x55, 0x55, 0x55, 0x55}));
    EXPECT_EQ(rig.get()->frames, 5);
}

TEST(QuantizeStreamed, StepWiderThanTheRowIsRefused) {
    LayerRig rig;
    const int x = rig.add(rig_floats({2, 6}, {}));
    const int y = rig.add(rig_planned({1}, DATATYPE_INT8));
    rig.layer(quantize(0x1, 0, 1, 7, -128, 127), {x}, {y});
    ASSERT_NE(rig.load(), nullptr);
    rig.init();
    EXPECT_TRUE(rig.log().hasAssert("quantize->frames_per_step <= DIM_W(input)"));
    EXPECT_EQ(rig.forward(), 0);  // the first forward converts the whole tensor
    // From the second forward on a 7-column window would be needed in rows of 6, so the layer
    // returns 1.
    EXPECT_EQ(rig.forward(), 1);
}

TEST(QuantizeLayerShape, OutputShorterThanTheInputIsRefused) {
    LayerRig rig;
    const int x = rig.add(rig_floats({8}, {}));
    // A stored tensor with a fixed shape of 4 elements, unlike the planned outputs above that init
    // reshapes.
    const int y = rig.add(rig_raw({4}, DATATYPE_INT8, {}));
    rig.layer(quantize(0, 0, 1, 0, -128, 127), {x}, {y});
    ASSERT_NE(rig.load(), nullptr);
    rig.init();
    EXPECT_TRUE(rig.log().hasAssert("output->num_elems >= input->num_elems"));
    EXPECT_EQ(rig.forward(), 1);
}

// copy_tensor between rig tensors.
struct Copy {
    LayerRig rig;
    Tensor* src;
    Tensor* dst;
    Copy(const RigTensor& s, const RigTensor& d) {
        // src is fetched before the second tensor is added, so this relies on the rig not moving a
        // tensor when another is added.
        src = rig.tensor(rig.add(s));
        dst = rig.tensor(rig.add(d));
    }
    std::vector<uint8_t> dst_bytes() const {
        const uint8_t* p = static_cast<const uint8_t*>(dst->data);
        return std::vector<uint8_t>(p, p + tensor_size(dst));
    }
    // Meant for destinations with 4-byte elements, since it copies num_elems * 4 bytes.
    std::vector<float> dst_floats() const {
        std::vector<float> v(dst->num_elems);
        std::memcpy(v.data(), dst->data, v.size() * 4);
        return v;
    }
};

TEST(CopyTensor, RescalesFloatsWhenTheScalesDiffer) {
    Copy c(rig_floats({3}, {1.5f, -2.0f, 3.0f}), rig_floats({5}, {9, 9, 9, 9, 9}));
    // The scale ratio multiplies the values: 1.5 * 2 = 3. The offset counts elements, so the first
    // two 9s survive.
    c.src->scale = 2;
    copy_tensor(c.dst, c.src, 2);
    EXPECT_EQ(c.dst_floats(), (std::vector<float>{9, 9, 3.0f, -4.0f, 6.0f}));
    // Same scale and step: a plain copy.
    c.src->scale = 1;
    copy_tensor(c.dst, c.src, 0);
    // The last two values are left over from the first copy; the second one wrote three elements
    // from offset 0.
    EXPECT_EQ(c.dst_floats(), (std::vector<float>{1.5f, -2.0f, 3.0f, -4.0f, 6.0f}));
    EXPECT_EQ(c.rig.log().count(), 0u);
}

TEST(CopyTensor, NarrowsWithTruncationAndTheDestinationRange) {
    Copy c(rig_floats({6}, {3.9f, 300.0f, -3.9f, kNaN, -1e20f, 1e20f}), rig_raw({6}, DATATYPE_INT8, {}));
    c.dst->min_value = -128;
    c.dst->max_value = 127;
    copy_tensor(c.dst, c.src, 0);
    // The clamp range comes from the destination tensor, so it must be set before the call. -3.9
    // becomes -3, not -4.
    EXPECT_EQ(c.dst_bytes(), int8s({3, 127, -3, 0, -128, 127}));
    // Into 16 bits with a zero point and a factor of scale x multiplier.
    Copy d(rig_floats({3}, {1.0f, -1.0f, 0.25f}), rig_raw({3}, DATATYPE_INT16, {}));
    d.src->scale = 4;
    d.dst->multiplier = 250;
    d.dst->zero = 10;
    d.dst->min_value = -32768;
    d.dst->max_value = 32767;
    copy_tensor(d.dst, d.src, 0);
    // The factor is 4 * 250 = 1000 and the zero point is subtracted: 1 gives 1000 - 10 = 990, and
    // 0.25 gives 250 - 10 = 240.
    EXPECT_EQ(d.dst_bytes(), int16s({990, -1010, 240}));
}

TEST(CopyTensor, ScaleTimesMultiplierWraps) {
    Copy c(rig_floats({1}, {5.0f}), rig_raw({1}, DATATYPE_INT16, {}));
    c.src->scale = 65536;
    c.dst->multiplier = 65537;  // product 2^32 + 2^16 wraps to 65536
    c.dst->min_value = -32768;
    c.dst->max_value = 32767;
    c.dst->zero = 0;
    copy_tensor(c.dst, c.src, 0);
    // 5 * 65536 = 327680 saturates. An unwrapped product would saturate too, so it is the next
    // check, expecting 0, that tells the two apart.
    EXPECT_EQ(c.dst_bytes(), int16s({32767}));
    c.dst->multiplier = 65536;  // product wraps to 0
    copy_tensor(c.dst, c.src, 0);
    EXPECT_EQ(c.dst_bytes(), int16s({0}));
}

TEST(CopyTensor, CopiesOnlyWhatFits) {
    Copy c(rig_floats({4}, {1, 2, 3, 4}), rig_floats({5}, {9, 9, 9, 9, 9}));
    copy_tensor(c.dst, c.src, 3);
    // Offset 3 leaves room for two of the four source elements, so 1 and 2 are written and the
    // rest is dropped.
    EXPECT_EQ(c.dst_floats(), (std::vector<float>{9, 9, 9, 1, 2}));
    EXPECT_TRUE(c.rig.log().hasAssert("dst->num_elems >= dst_offset + src->num_elems"));
    c.rig.clear_log();
    // An offset past the end leaves no room, so the destination stays as it was.
    copy_tensor(c.dst, c.src, 7);
    EXPECT_EQ(c.dst_floats(), (std::vector<float>{9, 9, 9, 1, 2}));
    copy_tensor(c.dst, c.src, -1);
    EXPECT_EQ(c.dst_floats(), (std::vector<float>{9, 9, 9, 1, 2}));
    EXPECT_TRUE(c.rig.log().hasAssert("dst_offset >= 0"));
}

TEST(CopyTensor, WiderOrOddDestinationsCopyNothing) {
    Copy c(rig_raw({2}, DATATYPE_INT16, int16s({5, 6})), rig_floats({2}, {9, 9}));
    copy_tensor(c.dst, c.src, 0);
    EXPECT_EQ(c.dst_floats(), (std::vector<float>{9, 9}));
    EXPECT_TRUE(c.rig.log().hasAssert("dst->elem_size <= src->elem_size"));
    // A narrowing source that is not float is read as floats (logged).
    Copy d(rig_raw({2}, DATATYPE_INT64, {0, 0, 0x40, 0x40, 0, 0, 0x80, 0xbf}), rig_raw({2}, DATATYPE_INT8, {}));
    d.dst->min_value = -128;
    d.dst->max_value = 127;
    copy_tensor(d.dst, d.src, 0);
    // Two results from eight source bytes show that the elements are stepped through as 4-byte
    // floats, although the tensor's type is 8 bytes wide.
    EXPECT_EQ(d.dst_bytes(), int8s({3, -1}));
    EXPECT_TRUE(d.rig.log().hasAssert("src->elem_size == 4"));
}

}  // namespace
