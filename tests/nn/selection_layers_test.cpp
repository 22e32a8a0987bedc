// Transpose, Slice, Gather and Concat through the layer rig: one table of cases.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "nn/layers/selection.h"
#include "support/layer_rig.h"

namespace {

// An Int32List with its items, owned by the caller.
struct List {
    // The size counts 8-byte words, which is more than the count and the items need, and it is
    // never 0, so the header can be written for an empty list too. Words of 64 bits also give the
    // struct a suitable alignment.
    explicit List(const std::vector<int32_t>& v) : mem(8 + 4 * v.size() + 8) {
        Int32List* l = get();
        l->count = (int32_t)v.size();
        for (size_t i = 0; i < v.size(); ++i) l->items[i] = v[i];
    }
    // Points into mem, so it must not be used after this List is gone.
    Int32List* get() { return reinterpret_cast<Int32List*>(mem.data()); }
    std::vector<uint64_t> mem;
};

// Each value equals its own flat index, so an output shows directly where its elements came from.
std::vector<float> ramp(int n) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = (float)i;
    return v;
}

// Takes the first ndim entries, so a wrong rank fails the comparison as well as a wrong extent.
std::vector<int32_t> dims_of(const Tensor* t) { return std::vector<int32_t>(t->dims, t->dims + t->ndim); }

// A null list and an empty one are different requests, hence the separate flag. The list is a
// local that has to live until rig_record returns.
std::vector<uint8_t> transpose(uint32_t flags, int32_t fps, std::vector<int32_t> perm, bool with_perm) {
    List l(perm);
    return rig_record([&](void* p, uint32_t* n) { return transpose_new(p, n, flags, fps, with_perm ? l.get() : nullptr); });
}
// The three lists run in parallel: entry i of starts and ends belongs to axes[i], or to dimension
// i when axes is empty.
std::vector<uint8_t> slice(std::vector<int32_t> axes, std::vector<int32_t> starts, std::vector<int32_t> ends) {
    List a(axes), s(starts), e(ends);
    return rig_record([&](void* p, uint32_t* n) { return slice_new(p, n, 0, a.get(), s.get(), e.get()); });
}
std::vector<uint8_t> gather(int32_t axis) {
    return rig_record([&](void* p, uint32_t* n) { return gather_new(p, n, 0, axis); });
}
// The record reserves room for n_in inputs, so the number must match the inputs given to the
// layer; the last case below breaks this on purpose.
std::vector<uint8_t> concat(int32_t axis, int32_t n_in) {
    return rig_record([&](void* p, uint32_t* n) { return concat_new(p, n, 0, axis, n_in); });
}

std::vector<uint8_t> i32_bytes(const std::vector<int32_t>& v) {
    std::vector<uint8_t> b(v.size() * 4);
    // The guard keeps memcpy from being called with the null pointer that an empty vector may
    // return.
    if (!v.empty()) memcpy(b.data(), v.data(), b.size());
    return b;
}

// Reference transpose of a dense float tensor: out dims[i] = in dims[perm[i]].
std::vector<float> permuted(const std::vector<int32_t>& dims, const std::vector<int32_t>& perm,
                            const std::vector<float>& v) {
    const size_t n = dims.size();
    std::vector<int32_t> od(n);
    for (size_t i = 0; i < n; ++i) od[i] = dims[perm[i]];
    std::vector<float> out(v.size());
    std::vector<int32_t> idx(n, 0);
    for (size_t flat = 0; flat < v.size(); ++flat) {
        size_t rem = flat;
        // Splits the flat index into coordinates, last dimension first. With dims {2, 3, 4}, flat
        // 17 gives 17 % 4 = 1, then 4 % 3 = 1, then 1, so idx is {1, 1, 1}.
        for (size_t d = n; d-- > 0;) {
            idx[d] = (int32_t)(rem % dims[d]);
            rem /= dims[d];
        }
        size_t o = 0;
        // Builds the output index from the permuted coordinates. Continuing with perm {2, 1, 0}
        // and output dims {4, 3, 2}: 1, then 1 * 3 + 1 = 4, then 4 * 2 + 1 = 9, so element 17
        // moves to 9.
        for (size_t i = 0; i < n; ++i) o = o * od[i] + idx[perm[i]];
        out[o] = v[flat];
    }
    return out;
}

// Each case gets a fresh rig and checks its own results; those that need no graph leave it unused.
struct Case {
    const char* name;
    std::function<void(LayerRig&)> run;
};

// The result of init is not checked, so a case that cares has to look at the log. A fatal failure
// in here returns to the case, which then goes on with its own checks.
void run_once(LayerRig& r) {
    ASSERT_NE(r.load(), nullptr);
    r.init();
    EXPECT_EQ(r.forward(), 0);
}

const Case kCases[] = {
    {"transpose of [2, 3, 4] without a permutation reverses the dimensions",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({2, 3, 4}, ramp(24)));
         const int y = r.add(rig_planned({1}));
         // Passes a null permutation, not an empty one.
         r.layer(transpose(0, 0, {}, false), {x}, {y});
         run_once(r);
         EXPECT_EQ(dims_of(r.tensor(y)), (std::vector<int32_t>{4, 3, 2}));
         EXPECT_EQ(r.floats(y), permuted({2, 3, 4}, {2, 1, 0}, ramp(24)));
         EXPECT_TRUE(r.kelvo().empty());
     }},
    {"transpose of [2, 3, 4] with the permutation (0, 2, 1)",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({2, 3, 4}, ramp(24)));
         const int y = r.add(rig_planned({1}));
         r.layer(transpose(0, 0, {0, 2, 1}, true), {x}, {y});
         run_once(r);
         // Dimension i of the output takes the extent of input dimension perm[i]: 2, 4, 3.
         EXPECT_EQ(dims_of(r.tensor(y)), (std::vector<int32_t>{2, 4, 3}));
         EXPECT_EQ(r.floats(y), permuted({2, 3, 4}, {0, 2, 1}, ramp(24)));
     }},
    {"transpose record sizes: 120 bytes, 120 + 4k rounded up to 8",
     [](LayerRig&) {
         EXPECT_EQ(transpose(0, 0, {}, false).size(), 120u);
         // Three entries take 120 + 12 = 132 bytes, rounded up to 136. Two take 128, which needs
         // no rounding.
         EXPECT_EQ(transpose(0, 0, {0, 2, 1}, true).size(), 136u);
         EXPECT_EQ(transpose(0, 0, {1, 0}, true).size(), 128u);
     }},
    {"a permutation that repeats a dimension is refused",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({2, 3}, ramp(6)));
         const int y = r.add(rig_floats({3, 2}, {}));
         // Both shapes are plausible for a transpose, so the permutation is the one thing wrong.
         // Dimension 0 is named twice and dimension 1 not at all.
         r.layer(transpose(0, 0, {0, 0}, true), {x}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         EXPECT_EQ(r.kelvo(),
                   (std::vector<std::string>{"assert(transpose->perm is a permutation of the input's dimensions) FAILED"}));
         EXPECT_EQ(r.forward(), 1);
     }},
    {"streamed transpose, 2 rows per step, T 8, frames 3: copies rows 4 and 5",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({8, 2}, ramp(16)));
         const int y = r.add(rig_planned({1}));
         r.layer(transpose(1, 2, {}, false), {x}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         EXPECT_EQ(dims_of(r.tensor(y)), (std::vector<int32_t>{2, 8}));
         // Sets the counter directly instead of running three forwards, so the output is still all
         // zero and shows just the rows copied by this one. The window starts at 2 * (3 - 1) mod 8
         // = 4.
         r.get()->frames = 3;
         EXPECT_EQ(r.forward(), 0);
         std::vector<float> want(16, 0.0f);
         // Time is the last dimension of the 2 x 8 output, so input row 5, column 1, with the
         // value 11, lands at 1 * 8 + 5 = 13.
         for (int row : {4, 5})
             for (int c = 0; c < 2; ++c) want[c * 8 + row] = (float)(row * 2 + c);
         EXPECT_EQ(r.floats(y), want);
         // The first frame of a stream is copied whole.
         r.get()->frames = 0;
         EXPECT_EQ(r.forward(), 0);
         EXPECT_EQ(r.floats(y), permuted({8, 2}, {1, 0}, ramp(16)));
     }},
    {"slice of [10] with starts [-3], ends [100] and no axes: the last three",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({10}, ramp(10)));
         const int y = r.add(rig_planned({1}));
         r.layer(slice({}, {-3}, {100}), {x}, {y});
         run_once(r);
         const SliceLayer* sl = reinterpret_cast<const SliceLayer*>(r.get());
         // The layer stores the resolved range in its record: -3 counts from the end, 10 - 3 = 7,
         // and 100 is cut to the extent 10.
         EXPECT_EQ(sl->starts[0], 7);
         EXPECT_EQ(sl->ends[0], 10);
         EXPECT_EQ(r.floats(y), (std::vector<float>{7, 8, 9}));
     }},
    {"slice of [4, 6] with repeated axes: the later entry wins (columns 2..4)",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({4, 6}, ramp(24)));
         const int y = r.add(rig_planned({1}));
         r.layer(slice({1, 1}, {0, 2}, {6, 5}), {x}, {y});
         run_once(r);
         EXPECT_EQ(dims_of(r.tensor(y)), (std::vector<int32_t>{4, 3}));
         // Columns 2 to 4 of each row; the row stride is 6, so the next row begins at 8.
         EXPECT_EQ(r.floats(y), (std::vector<float>{2, 3, 4, 8, 9, 10, 14, 15, 16, 20, 21, 22}));
     }},
    {"slice of a [2, 3, 4] box in every dimension",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({2, 3, 4}, ramp(24)));
         const int y = r.add(rig_planned({1}));
         // The axes are out of order on purpose. Dimension 0 keeps 1..2, dimension 1 keeps 1..-1,
         // which is 1..2, and dimension 2 keeps 1..3. The first element is 1 * 12 + 1 * 4 + 1 =
         // 17.
         r.layer(slice({2, 0, 1}, {1, 1, 1}, {3, 2, -1}), {x}, {y});
         run_once(r);
         EXPECT_EQ(dims_of(r.tensor(y)), (std::vector<int32_t>{1, 1, 2}));
         EXPECT_EQ(r.floats(y), (std::vector<float>{17, 18}));
     }},
    {"slice ranges below 0 or reversed are clamped, with a log",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({4, 5}, ramp(20)));
         // A stored output filled with -1, so that a single element written by the empty slice
         // would show.
         const int y = r.add(rig_floats({4, 5}, std::vector<float>(20, -1.0f)));
         r.layer(slice({0, 1}, {-9, 4}, {2, 1}), {x}, {y});
         run_once(r);
         const SliceLayer* sl = reinterpret_cast<const SliceLayer*>(r.get());
         EXPECT_EQ(sl->starts[0], 0);
         EXPECT_EQ(sl->ends[0], 2);
         EXPECT_EQ(sl->starts[1], 4);
         // The range 4..1 becomes the empty 4..4: the end is raised to the start. On the other
         // axis -9 + 4 = -5 is still negative and is raised to 0.
         EXPECT_EQ(sl->ends[1], 4);
         EXPECT_EQ(r.floats(y), std::vector<float>(20, -1.0f));
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{
                                  "assert(0 <= starts[d] && starts[d] <= ends[d] && ends[d] <= input->dims[d]) FAILED"}));
     }},
    {"a slice record whose lists pass its end fails to load",
     [](LayerRig& r) {
         std::vector<uint8_t> rec = slice({}, {1}, {2});
         // More items than the record carries, so reading the list would run past its end.
         const int32_t big = 40;
         memcpy(rec.data() + sizeof(SliceLayer) + 20, &big, 4);  // the ends list count
         r.add(rig_floats({4}, ramp(4)));
         r.add(rig_planned({1}));
         // Uses the indices 0 and 1 directly, which are the ones the two add calls above hand out
         // in order.
         r.layer(rec, {0}, {1});
         EXPECT_EQ(r.load(), nullptr);
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{"assert(p <= ((int8_t*)layer) + layer->size) FAILED",
                                                        "assert(buffer == buffer_end) FAILED"}));
     }},
    {"gather along axis 1 of [2, 5] with indices [4, 0]",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({2, 5}, ramp(10)));
         const int i = r.add(rig_raw({2}, DATATYPE_INT32, i32_bytes({4, 0})));
         const int y = r.add(rig_planned({1}));
         r.layer(gather(1), {x, i}, {y});
         run_once(r);
         EXPECT_EQ(dims_of(r.tensor(y)), (std::vector<int32_t>{2, 2}));
         // The index list is applied within each row: row 0 gives its elements 4 and 0, and row 1
         // gives 5 + 4 = 9 and 5.
         EXPECT_EQ(r.floats(y), (std::vector<float>{4, 0, 9, 5}));
     }},
    {"gather along axis -2 (rows) of [3, 2]",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({3, 2}, ramp(6)));
         // Repeated indices are allowed, and -2 + 2 = 0 selects the rows, so row 2 is copied
         // twice.
         const int i = r.add(rig_raw({3}, DATATYPE_INT32, i32_bytes({2, 2, 1})));
         const int y = r.add(rig_planned({1}));
         r.layer(gather(-2), {x, i}, {y});
         run_once(r);
         EXPECT_EQ(r.floats(y), (std::vector<float>{4, 5, 4, 5, 2, 3}));
     }},
    {"gather with an index out of range zero-fills its slice and logs",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({2, 3}, ramp(6)));
         // The valid range is 0 to 2. An index of -1 does not count from the end, although a
         // negative axis does.
         const int i = r.add(rig_raw({3}, DATATYPE_INT32, i32_bytes({1, 3, -1})));
         const int y = r.add(rig_planned({1}));
         r.layer(gather(1), {x, i}, {y});
         run_once(r);
         EXPECT_EQ(r.floats(y), (std::vector<float>{1, 0, 0, 4, 0, 0}));
         // One message per bad index, not per row: there are two of each here, but the bad indices
         // would be logged four times if every row reported them.
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{"assert(idx >= 0 && idx < input->dims[axis]) FAILED",
                                                        "assert(idx >= 0 && idx < input->dims[axis]) FAILED"}));
     }},
    {"gather along an axis the input lacks is refused",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({2, 3}, ramp(6)));
         const int i = r.add(rig_raw({1}, DATATYPE_INT32, i32_bytes({0})));
         const int y = r.add(rig_floats({2, 3}, {}));
         // With two dimensions the valid axes are -2 to 1.
         r.layer(gather(2), {x, i}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{
                                  "assert(gather->axis >= -input->ndim && gather->axis < input->ndim) FAILED"}));
         EXPECT_EQ(r.forward(), 1);
     }},
    {"concat along axis 1 of [2, 3] and [2, 1]",
     [](LayerRig& r) {
         const int a = r.add(rig_floats({2, 3}, {1, 2, 3, 4, 5, 6}));
         const int b = r.add(rig_floats({2, 1}, {10, 20}));
         const int y = r.add(rig_planned({1}));
         r.layer(concat(1, 2), {a, b}, {y});
         run_once(r);
         EXPECT_EQ(dims_of(r.tensor(y)), (std::vector<int32_t>{2, 4}));
         // Along the axis the extents add up, 3 + 1 = 4, and the inputs alternate row by row.
         EXPECT_EQ(r.floats(y), (std::vector<float>{1, 2, 3, 10, 4, 5, 6, 20}));
         EXPECT_TRUE(r.kelvo().empty());
     }},
    {"concat along axis 0 of three inputs, and record sizes",
     [](LayerRig& r) {
         // Two inputs need 56 bytes more than one, since the record carries lists that grow with
         // the input count.
         EXPECT_EQ(concat(0, 2).size(), 256u);
         EXPECT_EQ(concat(0, 1).size(), 200u);
         const int a = r.add(rig_floats({1, 2}, {1, 2}));
         const int b = r.add(rig_floats({2, 2}, {3, 4, 5, 6}));
         const int c = r.add(rig_floats({1, 2}, {7, 8}));
         const int y = r.add(rig_planned({1}));
         r.layer(concat(0, 3), {a, b, c}, {y});
         run_once(r);
         EXPECT_EQ(r.floats(y), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
     }},
    {"concat broadcasts an input of extent 1 before the axis",
     [](LayerRig& r) {
         const int a = r.add(rig_floats({3, 2}, ramp(6)));
         // Its single row is used for all three rows of the output, which is why 9 appears at the
         // end of each one.
         const int b = r.add(rig_floats({1, 1}, {9}));
         const int y = r.add(rig_floats({3, 3}, {}));
         r.layer(concat(1, 2), {a, b}, {y});
         run_once(r);
         EXPECT_EQ(r.floats(y), (std::vector<float>{0, 1, 9, 2, 3, 9, 4, 5, 9}));
     }},
    {"concat whose inputs disagree behind the axis is refused",
     [](LayerRig& r) {
         const int a = r.add(rig_floats({2, 3}, ramp(6)));
         // The rows may differ, since they are joined along axis 0, but the second dimension is 2
         // against 3. An extent of 1 there is not present, so broadcasting does not apply.
         const int b = r.add(rig_floats({1, 2}, {1, 2}));
         const int y = r.add(rig_floats({3, 3}, {}));
         r.layer(concat(0, 2), {a, b}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         EXPECT_EQ(r.forward(), 1);
         // A refused layer must leave the output untouched, not half written.
         EXPECT_EQ(r.floats(y), std::vector<float>(9, 0.0f));
     }},
    {"concat along an axis past the inputs' dimensions is refused",
     [](LayerRig& r) {
         const int a = r.add(rig_floats({2, 3}, ramp(6)));
         const int b = r.add(rig_floats({2, 1}, {1, 2}));
         const int y = r.add(rig_floats({2, 4}, {}));
         // The inputs have two dimensions, so axis 2 is the first invalid one.
         r.layer(concat(2, 2), {a, b}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         EXPECT_EQ(r.kelvo(),
                   (std::vector<std::string>{"assert(concat->axis >= 0 && concat->axis < input->ndim) FAILED"}));
         EXPECT_EQ(r.forward(), 1);
         EXPECT_EQ(r.floats(y), std::vector<float>(8, 0.0f));
     }},
    {"concat record with lists for another input count logs both counts",
     [](LayerRig& r) {
         const int a = r.add(rig_floats({2}, {1, 2}));
         const int y = r.add(rig_planned({1}));
         // The record was made for two inputs and the layer gets one. Loading still succeeds, so
         // the two messages are the sign of the mismatch; the case stops before init.
         r.layer(concat(0, 2), {a}, {y});
         ASSERT_NE(r.load(), nullptr);
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{
                                  "assert(layer->inputs->count * MAX_NDIM == concat->data->count) FAILED",
                                  "assert(layer->inputs->count * MAX_NDIM == concat->strides->count) FAILED"}));
     }},
};

class SelectionLayers : public ::testing::TestWithParam<size_t> {};

TEST_P(SelectionLayers, Case) {
    LayerRig rig;
    kCases[GetParam()].run(rig);
}

// Parameters are row indices, and the readable names are derived from the table below.
INSTANTIATE_TEST_SUITE_P(Table, SelectionLayers, ::testing::Range<size_t>(0, sizeof kCases / sizeof kCases[0]),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // Letters and digits are kept and other characters become
                             // underscores, as gtest requires. Case names must remain distinct
                             // after that.
                             std::string n = kCases[info.param].name;
                             for (char& c : n)
                                 if (!isalnum((unsigned char)c)) c = '_';
                             return n;
                         });

}  // namespace
