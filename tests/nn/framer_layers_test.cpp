// Framer and Accumulate through the layer rig: one table of cases.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <vector>

#include "nn/layers/framer.h"
#include "support/layer_rig.h"

namespace {

// In the cases below, flags 0 gives a framer that slides its window and flags 1 one that
// overwrites slots in a ring. columns chooses whether a frame becomes a row or a column of the
// output.
std::vector<uint8_t> framer(uint32_t flags, int32_t window, int32_t shift, uint32_t columns) {
    return rig_record([&](void* p, uint32_t* n) { return framer_new(p, n, flags, window, shift, columns); });
}
std::vector<uint8_t> accumulator() {
    return rig_record([&](void* p, uint32_t* n) { return accumulate_new(p, n, 0); });
}

// Packs the values as the tensor stores them: one byte each for int8, where the value is cut to
// its low 8 bits, and four bytes in the machine's own order for any other type.
std::vector<uint8_t> int_bytes(int32_t type, const std::vector<int32_t>& v) {
    std::vector<uint8_t> b;
    for (int32_t x : v) {
        if (type == DATATYPE_INT8) {
            b.push_back((uint8_t)x);
        } else {
            uint8_t w[4];
            memcpy(w, &x, 4);
            b.insert(b.end(), w, w + 4);
        }
    }
    return b;
}

// Runs a rows framer of 2-value frames k = 1, 2, ... (frame k is {k, 10k})
// and returns the results.
std::vector<int> feed(LayerRig& r, int x, int frames) {
    std::vector<int> results;
    // Counting starts at 1 on every call, so feeding again after a reset replays the same frames
    // and the results can be compared directly.
    for (int k = 1; k <= frames; ++k) {
        r.set_floats(x, {(float)k, 10.0f * k});
        // In these cases 0 means that a window was delivered, 2 that more frames are needed, and 1
        // that the layer refused to run.
        results.push_back(r.forward());
    }
    return results;
}

struct Case {
    const char* name;
    std::function<void(LayerRig&)> run;
};

const Case kCases[] = {
    {"rows framer, window 4 shift 2: waits, fills, slides at forward 5",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({1, 2}, {}));
         const int y = r.add(rig_planned({1}));
         r.layer(framer(0, 4, 2, 0), {x}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         EXPECT_EQ(r.tensor(y)->ndim, 3);
         EXPECT_EQ(r.tensor(y)->dims[1], 4);
         EXPECT_EQ(r.tensor(y)->dims[2], 2);
         // Three frames only fill the window and the fourth completes it. From then on a window is
         // due after every second frame.
         EXPECT_EQ(feed(r, x, 4), (std::vector<int>{2, 2, 2, 0}));
         EXPECT_EQ(r.floats(y), (std::vector<float>{1, 10, 2, 20, 3, 30, 4, 40}));
         // Counts delivered windows, not input frames: four frames have gone in.
         EXPECT_EQ(r.get()->frames, 1);
         r.set_floats(x, {5, 50});
         EXPECT_EQ(r.forward(), 2);
         // The slide happens as frame 5 arrives: rows 3 and 4 move to the front and 5 takes the
         // third row. The last row still holds the old frame 4 until frame 6 comes, so the output
         // is a complete window only when forward returns 0.
         EXPECT_EQ(r.floats(y), (std::vector<float>{3, 30, 4, 40, 5, 50, 4, 40}));
         r.set_floats(x, {6, 60});
         EXPECT_EQ(r.forward(), 0);
         EXPECT_EQ(r.floats(y), (std::vector<float>{3, 30, 4, 40, 5, 50, 6, 60}));
         EXPECT_EQ(r.get()->frames, 2);
         EXPECT_TRUE(r.kelvo().empty());
     }},
    {"columns framer, F 3 window 5: a [1, 3, 5] output column by column",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({1, 1, 3}, {}));
         const int y = r.add(rig_planned({1}));
         r.layer(framer(0, 5, 1, 1), {x}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         ASSERT_EQ(r.tensor(y)->ndim, 3);
         EXPECT_EQ(r.tensor(y)->dims[1], 3);
         EXPECT_EQ(r.tensor(y)->dims[2], 5);
         for (int k = 0; k < 5; ++k) {
             r.set_floats(x, {(float)k, 10.0f + k, 20.0f + k});
             EXPECT_EQ(r.forward(), k < 4 ? 2 : 0);
         }
         // Each output row follows one input value through time, so value f of frame k lands at
         // index 5f + k. Frame 3 puts its second value, 13, at index 8.
         EXPECT_EQ(r.floats(y), (std::vector<float>{0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24}));
         // Shift 1: every later frame slides the window by one column.
         r.set_floats(x, {5, 15, 25});
         EXPECT_EQ(r.forward(), 0);
         EXPECT_EQ(r.floats(y), (std::vector<float>{1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 21, 22, 23, 24, 25}));
     }},
    {"incremental framer, window 4 shift 2: a ring of slots",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({1, 2}, {}));
         const int y = r.add(rig_planned({1}));
         r.layer(framer(1, 4, 2, 0), {x}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         // After the first full window, every second frame delivers again.
         EXPECT_EQ(feed(r, x, 8), (std::vector<int>{2, 2, 2, 0, 2, 0, 2, 0}));
         // Frames 5-8 overwrote slots 0-3.
         EXPECT_EQ(r.floats(y), (std::vector<float>{5, 50, 6, 60, 7, 70, 8, 80}));
     }},
    {"incremental framer with shift 0 delivers once, when the window first fills",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({2}, {}));
         const int y = r.add(rig_planned({1}));
         r.layer(framer(1, 2, 0, 0), {x}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         // With no shift there is no next window, so later frames keep returning 2. Shift 0 is
         // accepted here, while the sliding framer requires at least 1.
         EXPECT_EQ(feed(r, x, 4), (std::vector<int>{2, 0, 2, 2}));
     }},
    {"a reset restarts an empty window",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({1, 2}, {}));
         const int y = r.add(rig_planned({1}));
         r.layer(framer(0, 2, 1, 0), {x}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         EXPECT_EQ(feed(r, x, 3), (std::vector<int>{2, 0, 0}));
         // A second init empties the window. The next frame has to wait again, although the window
         // was full before.
         r.init();
         EXPECT_EQ(feed(r, x, 2), (std::vector<int>{2, 0}));
         EXPECT_EQ(r.floats(y), (std::vector<float>{1, 10, 2, 20}));
     }},
    {"framer shifts outside 1..T are refused",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({1, 2}, {}));
         const int y = r.add(rig_planned({1}));
         // Shift 4 exceeds the window of 3. Loading accepts it, init logs the assertion and
         // forward then refuses to run.
         r.layer(framer(0, 3, 4, 0), {x}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{"assert(framer->shift >= 1 && framer->shift <= T) FAILED"}));
         EXPECT_EQ(r.forward(), 1);
     }},
    {"rows framer whose frame is shorter than an output row is refused",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({1, 2}, {1, 2}));
         // The output comes with a fixed shape of three values per row, and a frame has two.
         // Copying a whole row would read past the end of the input.
         const int y = r.add(rig_floats({1, 2, 3}, {}));
         r.layer(framer(0, 2, 1, 0), {x}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{"assert(tensor_size(input) >= STRIDE_H(output)) FAILED"}));
         EXPECT_EQ(r.forward(), 1);
     }},
    {"framer input whose second-last dimension is not 1 logs at load",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({2, 3}, {}));
         const int y = r.add(rig_planned({1}));
         r.layer(framer(0, 2, 1, 1), {x}, {y});
         ASSERT_NE(r.load(), nullptr);
         // Checked straight after loading, without init, since this assertion belongs to the load
         // step.
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{"assert(1 == DIM_H(framer->layer.input)) FAILED"}));
     }},
    {"float accumulate: sum and mean of 1, 2, 3",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({2, 2}, {}));
         const int y = r.add(rig_planned({1}));
         const int mean = r.add(rig_planned({1}));
         // The first output receives the running sum and the optional second one the mean.
         r.layer(accumulator(), {x}, {y, mean});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         for (float v : {1.0f, 2.0f, 3.0f}) {
             // All sums and means here are exact in a float, so they can be compared for equality:
             // the last element adds 0.5 three times to 1.5 and divides by 3 to get 0.5.
             r.set_floats(x, {v, -v, 2 * v, 0.5f});
             EXPECT_EQ(r.forward(), 0);
         }
         EXPECT_EQ(r.floats(y), (std::vector<float>{6, -6, 12, 1.5f}));
         EXPECT_EQ(r.floats(mean), (std::vector<float>{2, -2, 4, 0.5f}));
         EXPECT_EQ(r.get()->frames, 3);
         // Init clears the sum and the count; otherwise the first element would be 6 + 7 = 13.
         r.init();
         r.set_floats(x, {7, 7, 7, 7});
         EXPECT_EQ(r.forward(), 0);
         EXPECT_EQ(r.floats(y), (std::vector<float>{7, 7, 7, 7}));
     }},
    {"int8 accumulate wraps: 100 + 100 gives -56; the mean divides the wrapped sum",
     [](LayerRig& r) {
         const int x = r.add(rig_raw({2}, DATATYPE_INT8, int_bytes(DATATYPE_INT8, {100, -3})));
         const int y = r.add(rig_planned({1}, DATATYPE_INT8));
         const int mean = r.add(rig_planned({1}, DATATYPE_INT8));
         r.layer(accumulator(), {x}, {y, mean});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         EXPECT_EQ(r.forward(), 0);
         EXPECT_EQ(r.forward(), 0);
         // 100 + 100 = 200 does not fit in int8 and becomes 200 - 256 = -56.
         EXPECT_EQ(r.bytes(y), int_bytes(DATATYPE_INT8, {-56, -6}));
         // The mean is taken from the stored sum, so it is -56 / 2 = -28 and not 100. The second
         // element does not wrap and gives -6 / 2 = -3.
         EXPECT_EQ(r.bytes(mean), int_bytes(DATATYPE_INT8, {-28, -3}));
     }},
    {"int32 accumulate wraps at the 32-bit range",
     [](LayerRig& r) {
         const int x = r.add(rig_raw({1}, DATATYPE_INT32, int_bytes(DATATYPE_INT32, {INT32_MAX})));
         const int y = r.add(rig_planned({1}, DATATYPE_INT32));
         r.layer(accumulator(), {x}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         r.forward();
         r.forward();
         // Twice INT32_MAX is 2^32 - 2, which wraps to -2. No mean output is connected here.
         EXPECT_EQ(r.bytes(y), int_bytes(DATATYPE_INT32, {-2}));
     }},
    {"accumulate of another type or shape is refused",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({3}, {1, 2, 3}));
         const int y = r.add(rig_floats({4}, {}));
         r.layer(accumulator(), {x}, {y});
         ASSERT_NE(r.load(), nullptr);
         // The element counts, 3 and 4, are compared at load. The layer still loads, and it is
         // forward that returns an error.
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{
                                  "assert(layer->input->num_elems == layer->output->num_elems) FAILED"}));
         r.init();
         EXPECT_EQ(r.forward(), 1);
         EXPECT_EQ(r.floats(y), (std::vector<float>{0, 0, 0, 0}));
     }},
    {"accumulate of floats into an int32 sum of the same shape is refused",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({2}, {1, 2}));
         // Starts with 5 and 6 so that the zeros expected at the end show the output was cleared,
         // even though nothing was added to it.
         const int y = r.add(rig_raw({2}, DATATYPE_INT32, int_bytes(DATATYPE_INT32, {5, 6})));
         r.layer(accumulator(), {x}, {y});
         ASSERT_NE(r.load(), nullptr);
         r.init();
         // Shape and element count agree, so loading logs nothing and the type mismatch is
         // reported by init.
         EXPECT_EQ(r.kelvo(), (std::vector<std::string>{
                                  "assert(out->data_type == in->data_type && is_same_dimension(out, in)) FAILED"}));
         EXPECT_EQ(r.forward(), 1);
         EXPECT_EQ(r.bytes(y), int_bytes(DATATYPE_INT32, {0, 0}));
     }},
};

// The parameter is an index into kCases, which lets the name function look up the text of the
// case.
class FramerLayers : public ::testing::TestWithParam<size_t> {};

TEST_P(FramerLayers, Case) {
    // Every case gets a rig of its own, so tensors and logged lines do not carry over from one to
    // the next.
    LayerRig rig;
    kCases[GetParam()].run(rig);
}

INSTANTIATE_TEST_SUITE_P(Table, FramerLayers, ::testing::Range<size_t>(0, sizeof kCases / sizeof kCases[0]),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string n = kCases[info.param].name;
                             // Test names may hold only letters, digits and underscores, so
                             // everything else becomes an underscore. Two case names that differ
                             // only in punctuation would collide.
                             for (char& c : n)
                                 if (!isalnum((unsigned char)c)) c = '_';
                             return n;
                         });

TEST(DivideByScalar, Int32TruncatesTowardZeroAndZeroDivisorGivesZero) {
    LayerRig rig;
    const int a = rig.add(rig_raw({3}, DATATYPE_INT32, int_bytes(DATATYPE_INT32, {7, -7, INT32_MIN})));
    // Filled with 9 so that a result which was never written would be noticed.
    const int b = rig.add(rig_raw({3}, DATATYPE_INT32, int_bytes(DATATYPE_INT32, {9, 9, 9})));
    divide_by_scalar(rig.tensor(b), rig.tensor(a), 2);
    // Division drops the fraction: -7 / 2 is -3, whereas an arithmetic right shift would give -4.
    EXPECT_EQ(rig.bytes(b), int_bytes(DATATYPE_INT32, {3, -3, INT32_MIN / 2}));
    divide_by_scalar(rig.tensor(b), rig.tensor(a), -1);
    // INT32_MIN / -1 does not fit in 32 bits and is undefined as a plain C++ division. The
    // function must wrap it to INT32_MIN.
    EXPECT_EQ(rig.bytes(b), int_bytes(DATATYPE_INT32, {-7, 7, INT32_MIN}));
    divide_by_scalar(rig.tensor(b), rig.tensor(a), 0);
    // A zero divisor is defined to clear the output, so no integer division by zero may take
    // place.
    EXPECT_EQ(rig.bytes(b), int_bytes(DATATYPE_INT32, {0, 0, 0}));
}

}  // namespace
