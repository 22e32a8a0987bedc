// Shape and constant layers through the layer rig: one table of cases.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "nn/layers/shape.h"
#include "support/layer_case.h"

namespace {

// Each maker returns a finished layer record as bytes, so a case can pass the layer to the rig by
// value.
std::vector<uint8_t> reshape() { return rig_record([](void* p, uint32_t* n) { return reshape_new(p, n, 0); }); }
std::vector<uint8_t> squeeze(uint32_t axes) {
    return rig_record([&](void* p, uint32_t* n) { return squeeze_new(p, n, 0, axes); });
}
// In the cases below, bit i of axes stands for position i of the output shape, not of the input.
// For squeeze, bit i picks dimension i of the input.
std::vector<uint8_t> unsqueeze(uint32_t axes) {
    return rig_record([&](void* p, uint32_t* n) { return unsqueeze_new(p, n, 0, axes); });
}
std::vector<uint8_t> shape() { return rig_record([](void* p, uint32_t* n) { return shape_new(p, n, 0); }); }

// The bytes keep the host's order and width, so ints32({4, -1}) gives the 8 bytes that a
// two-element INT32 tensor needs. The element count given to rig_raw must agree with the length of
// this list.
std::vector<uint8_t> ints32(const std::vector<int32_t>& v) {
    std::vector<uint8_t> b(v.size() * 4);
    memcpy(b.data(), v.data(), b.size());
    return b;
}
std::vector<uint8_t> ints64(const std::vector<int64_t>& v) {
    std::vector<uint8_t> b(v.size() * 8);
    memcpy(b.data(), v.data(), b.size());
    return b;
}

// 24 values fill the [2,3,4] input exactly. The table's functions capture nothing and can still
// use it because it has namespace scope.
const std::vector<float> kX24 = iota_floats(24, 0.5f, 1.0f);

// Each function only adds tensors and a layer to the rig and returns what to expect; none of them
// runs the layer. In LayerExpect the order is output index, values, dimensions, status and log,
// with status 1 in the refused cases. Cases that are only about the shape leave the values as {}.
const LayerCase kCases[] = {
    {"Reshape [2,3,4] by a 32-bit [4,-1] gives [4,6] and copies the bytes",
     [](LayerRig& r) {
         // The output is planned flat as [24], so [4,6] has to come from the layer: 4 is given and
         // -1 becomes 24 / 4 = 6. Only the values are compared here; the dimensions are checked in
         // ReshapeDimsAndShapeWrites.
         const int y = r.add(rig_planned({24}));
         // Calls inside braces run left to right, so the data tensor is added before the shape
         // tensor. The layer takes them in this order.
         r.layer(reshape(), {r.add(rig_floats({2, 3, 4}, kX24)), r.add(rig_raw({2}, DATATYPE_INT32, ints32({4, -1})))},
                 {y});
         LayerExpect e{y, kX24};
         e.log = {""};
         return e;
     }},
    {"Reshape by a 64-bit [-1] gives [24]",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({24}));
         // The shape is now one 8-byte element, so the layer must go by the element width of its
         // shape input. A lone -1 takes all 24 elements.
         r.layer(reshape(), {r.add(rig_floats({2, 3, 4}, kX24)), r.add(rig_raw({1}, DATATYPE_INT64, ints64({-1})))},
                 {y});
         return LayerExpect{y, kX24};
     }},
    {"Reshape to another element count is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({24}));
         // 5 * 5 = 25 does not match the 24 input elements, and there is no -1 to absorb the
         // difference.
         r.layer(reshape(), {r.add(rig_floats({2, 3, 4}, kX24)), r.add(rig_raw({2}, DATATYPE_INT32, ints32({5, 5})))},
                 {y});
         return LayerExpect{y, {}, {}, 1};
     }},
    {"Reshape with two -1 is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({24}));
         // With two unknown sizes many shapes would fit 24 elements, so there is no single answer
         // to pick.
         r.layer(reshape(), {r.add(rig_floats({2, 3, 4}, kX24)), r.add(rig_raw({2}, DATATYPE_INT32, ints32({-1, -1})))},
                 {y});
         return LayerExpect{y, {}, {}, 1};
     }},
    {"Reshape into a stored output smaller than the input is refused",
     [](LayerRig& r) {
         // This output owns 16 bytes of stored data, while the input has 96. The expected nines
         // show that the refusal comes before anything is written.
         const int y = r.add(rig_floats({4}, {9, 9, 9, 9}));
         r.layer(reshape(), {r.add(rig_floats({2, 3, 4}, kX24)), r.add(rig_raw({1}, DATATYPE_INT32, ints32({-1})))},
                 {y});
         return LayerExpect{y, {9, 9, 9, 9}, {}, 1};
     }},
    {"Squeeze [1,3,1,5] with flags 0 gives [3,5]",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({15}));
         // Flags of 0 mean every dimension of size 1 goes, here dimensions 0 and 2.
         r.layer(squeeze(0), {r.add(rig_floats({1, 3, 1, 5}, iota_floats(15, 0, 1)))}, {y});
         return LayerExpect{y, iota_floats(15, 0, 1), {3, 5}, 0, {""}};
     }},
    {"Squeeze with flags 0b0001 gives [3,1,5]",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({15}));
         // Only bit 0 is set, so dimension 2 stays although its size is also 1.
         r.layer(squeeze(1), {r.add(rig_floats({1, 3, 1, 5}, iota_floats(15, 0, 1)))}, {y});
         return LayerExpect{y, {}, {3, 1, 5}};
     }},
    {"Squeeze with flags 0b0010 logs and keeps the shape",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({15}));
         // Bit 1 names the dimension of size 3, which cannot be dropped without losing elements.
         // The layer logs this and carries on, so the status stays 0.
         r.layer(squeeze(2), {r.add(rig_floats({1, 3, 1, 5}, iota_floats(15, 0, 1)))}, {y});
         return LayerExpect{y, {}, {1, 3, 1, 5}, 0, {"assert(!(axes_flags & (1<<i))) FAILED\n"}};
     }},
    {"Squeeze into a binary tensor is refused",
     [](LayerRig& r) {
         // The input squeezes to [3,8], the very shape of this output, so the refusal is due to
         // the kind of tensor and not to a shape mismatch.
         const int y = r.add(rig_binary({3, 8}, {8, 8}, DATATYPE_1BIT, {1, 2, 3}));
         r.layer(squeeze(0), {r.add(rig_floats({1, 3, 8}, iota_floats(24, 0, 1)))}, {y});
         return LayerExpect{y, {}, {3, 8}, 1};
     }},
    {"Unsqueeze [3,5] with 0b0001 gives [1,3,5]",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({15}));
         r.layer(unsqueeze(1), {r.add(rig_floats({3, 5}, iota_floats(15, 0, 1)))}, {y});
         return LayerExpect{y, iota_floats(15, 0, 1), {1, 3, 5}};
     }},
    {"Unsqueeze with 0b0100 gives [3,5,1]",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({15}));
         // Bit 2 is the position after both input dimensions, so the new 1 goes at the end.
         r.layer(unsqueeze(4), {r.add(rig_floats({3, 5}, iota_floats(15, 0, 1)))}, {y});
         return LayerExpect{y, {}, {3, 5, 1}};
     }},
    {"Unsqueeze with 0b0011: bit 1 has no effect",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({15}));
         // Bit 0 puts a 1 in front. Bit 1 adds no second one: the result is [1,3,5], not
         // [1,1,3,5].
         r.layer(unsqueeze(3), {r.add(rig_floats({3, 5}, iota_floats(15, 0, 1)))}, {y});
         return LayerExpect{y, {}, {1, 3, 5}};
     }},
    {"Unsqueeze past five dimensions is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({6}));
         // Six axis bits on a three-dimensional input ask for more dimensions than a tensor record
         // can hold.
         r.layer(unsqueeze(0x3f), {r.add(rig_floats({1, 2, 3}, iota_floats(6, 0, 1)))}, {y});
         return init_refused(y, {"assert(ndim <= MAX_NDIM) FAILED\n"});
     }},
    {"ConstantFill with a stored shape [2,2]",
     [](LayerRig& r) {
         // An Int32List laid out by hand: the count 2, a filler word, then the values 2 and 2 from
         // byte 8 on.
         std::vector<uint8_t> list(16);
         const int32_t words[4] = {2, 0, 2, 2};
         memcpy(list.data(), words, 16);
         const Int32List* shape_list = reinterpret_cast<const Int32List*>(list.data());
         // Planned with one element, the output must be reshaped to [2,2] before the fill, or only
         // one value would be written.
         const int y = r.add(rig_planned({1}));
         r.layer(rig_record([&](void* p, uint32_t* n) {
                     return constantfill_new(p, n, 0, DATATYPE_FLOAT32, 0, shape_list, 2.5f);
                 }),
                 {}, {y});
         return LayerExpect{y, {2.5f, 2.5f, 2.5f, 2.5f}, {2, 2}, 0, {""}};
     }},
    {"ConstantFill shaped by a planned input has no shape at init: skipped with a log",
     [](LayerRig& r) {
         // Only the reshaping is skipped. The output keeps its planned [3] and is still filled
         // with 1.0.
         const int y = r.add(rig_planned({3}));
         r.layer(rig_record([](void* p, uint32_t* n) {
                     return constantfill_new(p, n, 0, DATATYPE_FLOAT32, 1, nullptr, 1.0f);
                 }),
                 {r.add(rig_planned({2}, DATATYPE_INT32))}, {y});
         return LayerExpect{y, {1.0f, 1.0f, 1.0f}, {3}, 0, {"assert(layer->input->data) FAILED\n"}};
     }},
    {"ConstantFill shaped by a byte-wide input reads nothing past it: skipped with a log",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({3}));
         r.layer(rig_record([](void* p, uint32_t* n) {
                     // With 1 and a null list the shape comes from the input tensor; the
                     // stored-shape case above passes 0 and a list instead.
                     return constantfill_new(p, n, 0, DATATYPE_FLOAT32, 1, nullptr, 1.0f);
                 }),
                 {r.add(rig_raw({1}, DATATYPE_INT8, {2}))}, {y});
         // The input payload is a single byte, so reading even one 4-byte dimension would run past
         // it. The element size is therefore checked before the data is used.
         return LayerExpect{y, {1.0f, 1.0f, 1.0f}, {3}, 0,
                            {"assert(layer->input->elem_size == 4 || layer->input->elem_size == 8) FAILED\n"}};
     }},
};

class ShapeLayers : public ::testing::TestWithParam<LayerCase> {};

TEST_P(ShapeLayers, Forward) { run_layer_case(GetParam()); }

// GoogleTest requires the names that layer_case_name produces to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Table, ShapeLayers, ::testing::ValuesIn(kCases), layer_case_name);

// These checks drive the rig by hand because they look at dimensions after a reshape, at raw
// integer output and at the log between load and init. The steps must run as load, init, forward,
// and ASSERT stops the test at the first that fails.
TEST(ShapeLayersRecords, ReshapeDimsAndShapeWrites) {
    {
        LayerRig r;
        const int y = r.add(rig_planned({24}));
        r.layer(reshape(), {r.add(rig_floats({2, 3, 4}, kX24)), r.add(rig_raw({2}, DATATYPE_INT32, ints32({4, -1})))},
                {y});
        ASSERT_NE(r.load(), nullptr);
        ASSERT_EQ(r.init(), 0);
        ASSERT_EQ(r.forward(), 0);
        // Only the first ndim entries of dims are meaningful, so the comparison stops there.
        EXPECT_EQ(std::vector<int32_t>(r.tensor(y)->dims, r.tensor(y)->dims + r.tensor(y)->ndim),
                  (std::vector<int32_t>{4, 6}));
    }
    {
        LayerRig r;
        // Prefilled with 0xff, each int64 starts as -1. A write of only the low four bytes would
        // leave the upper half set and fail the comparison.
        const int y = r.add(rig_raw({3}, DATATYPE_INT64, std::vector<uint8_t>(24, 0xff)));
        r.layer(shape(), {r.add(rig_floats({2, 3, 4}, kX24))}, {y});
        ASSERT_NE(r.load(), nullptr);
        ASSERT_EQ(r.init(), 0);
        ASSERT_EQ(r.forward(), 0);
        EXPECT_EQ(r.bytes(y), ints64({2, 3, 4}));
    }
    {
        // A 2-element output gets the first two dimensions only.
        LayerRig r;
        const int y = r.add(rig_raw({2}, DATATYPE_INT32, std::vector<uint8_t>(8, 0)));
        r.layer(shape(), {r.add(rig_floats({2, 3, 4}, kX24))}, {y});
        ASSERT_NE(r.load(), nullptr);
        // Three input dimensions against two output elements is logged during load but does not
        // refuse the layer, so init and forward still have to return 0.
        EXPECT_TRUE(r.log().has("assert(layer->input->ndim == layer->output->num_elems) FAILED\n"));
        ASSERT_EQ(r.init(), 0);
        ASSERT_EQ(r.forward(), 0);
        EXPECT_EQ(r.bytes(y), ints32({2, 3}));
    }
}

}  // namespace
