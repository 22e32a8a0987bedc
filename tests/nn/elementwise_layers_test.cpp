// Add, Sub, Mul, Div, Pow and Max through the layer rig: one table of cases,
// each against a float32 reference computed here.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "nn/layers/elementwise.h"
#include "support/layer_case.h"

namespace {

// Takes any callable with a record pointer and a size pointer, so each helper below only binds the
// other arguments of its constructor.
template <class F>
std::vector<uint8_t> rec(F make) {
    return rig_record(make);
}
std::vector<uint8_t> add() { return rec([](void* p, uint32_t* n) { return add_new(p, n, 0); }); }
std::vector<uint8_t> sub() { return rec([](void* p, uint32_t* n) { return sub_new(p, n, 0); }); }
std::vector<uint8_t> mul() { return rec([](void* p, uint32_t* n) { return mul_new(p, n, 0); }); }
std::vector<uint8_t> div_() { return rec([](void* p, uint32_t* n) { return div_new(p, n, 0); }); }
std::vector<uint8_t> pow_() { return rec([](void* p, uint32_t* n) { return pow_new(p, n, 0); }); }
// The number of inputs is fixed when the record is written, not when the layer is wired up. One of
// the cases uses that to give a record fewer inputs than it was made for.
std::vector<uint8_t> max_(int n) { return rec([n](void* p, uint32_t* s) { return max_new(p, s, 0, n); }); }

// Used both as two rows of three and, for Mul, as [2, 1, 3]. The negative values make it
// unsuitable for Pow with a fractional exponent, so that case has its own operand.
const std::vector<float> kA6 = {1.5f, -2.0f, 3.25f, 4.0f, -5.5f, 6.0f};
const std::vector<float> kB3 = {0.5f, 10.0f, -1.0f};

// a [2, 3] op b [3] row by row.
template <class Op>
std::vector<float> rows(Op op) {
    std::vector<float> c(6);
    // i % 3 is the column, so both rows meet the same three values of b. For Add, element 4 is
    // -5.5 + 10 = 4.5.
    for (int i = 0; i < 6; ++i) c[i] = op(kA6[i], kB3[i % 3]);
    return c;
}

// The comparison holds for -0.0f as well, so a zero divisor of either sign gives 2^31 whatever the
// dividend. That value is a power of two and therefore exact in a float.
float fdiv(float x, float y) { return y == 0.0f ? 2147483648.0f : x / y; }

const float kNaN = NAN;

// Each entry has a name and a function that adds the tensors, wires the layer and returns what to
// expect: the index of the result tensor, its values and its dimensions. Tensors are added before
// the layer because the layer refers to them by index.
const LayerCase kCases[] = {
    {"Add of equal shapes",
     [](LayerRig& r) {
         // The output is declared as [1] but expected as [2, 3], so the layer has to work out the
         // shape itself.
         const int c = r.add(rig_planned({1}));
         r.layer(add(), {r.add(rig_floats({2, 3}, kA6)), r.add(rig_floats({2, 3}, iota_floats(6, 1, 1)))}, {c});
         std::vector<float> want(6);
         for (int i = 0; i < 6; ++i) want[i] = kA6[i] + (1.0f + i);
         return LayerExpect{c, want, {2, 3}, 0, {""}};
     }},
    {"Add of [2,3] and [3] broadcasts b over the rows",
     [](LayerRig& r) {
         const int c = r.add(rig_planned({2, 3}));
         r.layer(add(), {r.add(rig_floats({2, 3}, kA6)), r.add(rig_floats({3}, kB3))}, {c});
         return LayerExpect{c, rows([](float x, float y) { return x + y; }), {2, 3}, 0, {""}};
     }},
    {"Add of a one-element first operand swaps the operands",
     [](LayerRig& r) {
         // This output has its full shape from the start, and the one-element operand must not
         // shrink it.
         const int c = r.add(rig_floats({2, 3}, {}));
         r.layer(add(), {r.add(rig_floats({1}, {0.25f})), r.add(rig_floats({2, 3}, kA6))}, {c});
         std::vector<float> want(6);
         for (int i = 0; i < 6; ++i) want[i] = kA6[i] + 0.25f;
         return LayerExpect{c, want, {2, 3}, 0, {""}};
     }},
    {"Add of a first operand with fewer dimensions swaps and broadcasts",
     [](LayerRig& r) {
         const int c = r.add(rig_floats({2, 3}, {}));
         // Addition gives the same float in either order, so the reference that has the [2, 3]
         // operand first also fits the swapped call.
         r.layer(add(), {r.add(rig_floats({3}, kB3)), r.add(rig_floats({2, 3}, kA6))}, {c});
         return LayerExpect{c, rows([](float x, float y) { return x + y; }), {2, 3}, 0, {""}};
     }},
    {"Add of operands that do not broadcast is refused at init",
     [](LayerRig& r) {
         const int c = r.add(rig_floats({2, 3}, {}));
         // Shapes are matched from the last dimension, so the 2 of b meets the 3 of a. It is
         // neither 1 nor equal, and init reports it.
         r.layer(add(), {r.add(rig_floats({2, 3}, kA6)), r.add(rig_floats({2}, {1, 2}))}, {c});
         return init_refused(c, {"assert(each extent 1 or the output's) FAILED\n"});
     }},
    {"Sub of [2,3] and [3] row by row",
     [](LayerRig& r) {
         const int c = r.add(rig_planned({1}));
         r.layer(sub(), {r.add(rig_floats({2, 3}, kA6)), r.add(rig_floats({3}, kB3))}, {c});
         // Order matters here, unlike for Add: element 1 is -2 - 10 = -12, and swapped operands
         // would give 12.
         return LayerExpect{c, rows([](float x, float y) { return x - y; }), {2, 3}, 0, {""}};
     }},
    {"Sub into an output of another shape is refused",
     [](LayerRig& r) {
         // [3, 2] holds the same six elements as the result, so a check of the element count alone
         // would let it through.
         const int c = r.add(rig_floats({3, 2}, {}));
         r.layer(sub(), {r.add(rig_floats({2, 3}, kA6)), r.add(rig_floats({3}, kB3))}, {c});
         return init_refused(c, {"assert(each extent 1 or the walked extent) FAILED\n"});
     }},
    {"Mul of [2,1,3] and [4,1] into [2,4,3] multiplies every pair",
     [](LayerRig& r) {
         const std::vector<float> b = {2.0f, -1.0f, 0.5f, 3.0f};
         const int c = r.add(rig_floats({2, 4, 3}, {}));
         // Matched from the right, [4, 1] acts as [1, 4, 1]. Each operand is stretched along a
         // dimension where the other is not, so neither can simply be repeated row by row.
         r.layer(mul(), {r.add(rig_floats({2, 1, 3}, kA6)), r.add(rig_floats({4, 1}, b))}, {c});
         std::vector<float> want;
         for (int i = 0; i < 2; ++i)
             for (int j = 0; j < 4; ++j)
                 for (int k = 0; k < 3; ++k) want.push_back(kA6[i * 3 + k] * b[j]);
         return LayerExpect{c, want, {2, 4, 3}, 0, {""}};
     }},
    {"Div of [2,3] by [3]; a zero divisor gives 2^31",
     [](LayerRig& r) {
         // The negative zero sits in the middle column, so elements 1 and 4 become 2^31 although
         // their dividends, -2 and -5.5, are negative.
         const std::vector<float> b = {0.5f, -0.0f, 4.0f};
         const int c = r.add(rig_planned({1}));
         r.layer(div_(), {r.add(rig_floats({2, 3}, kA6)), r.add(rig_floats({3}, b))}, {c});
         std::vector<float> want(6);
         for (int i = 0; i < 6; ++i) want[i] = fdiv(kA6[i], b[i % 3]);
         return LayerExpect{c, want, {2, 3}, 0, {""}};
     }},
    {"Div 0/0 and 1/-0 give 2^31",
     [](LayerRig& r) {
         const int c = r.add(rig_planned({1}));
         // Plain IEEE division would give NaN for the first pair and minus infinity for the
         // second. Both must come out as the same positive value.
         r.layer(div_(), {r.add(rig_floats({2}, {0.0f, 1.0f})), r.add(rig_floats({2}, {0.0f, -0.0f}))}, {c});
         return LayerExpect{c, {2147483648.0f, 2147483648.0f}, {2}, 0, {""}};
     }},
    {"Pow of [2,3] by [3]",
     [](LayerRig& r) {
         const std::vector<float> b = {2.0f, 0.5f, -1.0f};
         // Bases are all positive because the middle column has exponent 0.5, and powf of a
         // negative base with a fractional exponent is NaN.
         const std::vector<float> a = {1.5f, 2.0f, 3.25f, 4.0f, 5.5f, 6.0f};
         const int c = r.add(rig_planned({1}));
         r.layer(pow_(), {r.add(rig_floats({2, 3}, a)), r.add(rig_floats({3}, b))}, {c});
         std::vector<float> want(6);
         for (int i = 0; i < 6; ++i) want[i] = powf(a[i], b[i % 3]);
         return LayerExpect{c, want, {2, 3}, 0, {""}};
     }},
    {"Max of three inputs broadcasts a one-element input; NaN in a stays, elsewhere never wins",
     [](LayerRig& r) {
         // By element: NaN in the first input stays; 1, 1.5 and NaN give 1.5; 5, 1.5 and 2 give 5;
         // -3, 1.5 and -4 give 1.5. The input in which a NaN stands decides the result, so the
         // order of the inputs matters.
         const std::vector<float> a = {kNaN, 1.0f, 5.0f, -3.0f};
         const std::vector<float> c2 = {0.0f, kNaN, 2.0f, -4.0f};
         const int c = r.add(rig_planned({1}));
         r.layer(max_(3), {r.add(rig_floats({2, 2}, a)), r.add(rig_floats({1}, {1.5f})), r.add(rig_floats({2, 2}, c2))},
                 {c});
         return LayerExpect{c, {kNaN, 1.5f, 5.0f, 1.5f}, {2, 2}, 0, {""}};
     }},
    {"A Max record written for 3 inputs loaded with 2 logs both counts and is refused",
     [](LayerRig& r) {
         const int c = r.add(rig_planned({1}));
         // The record has room for three inputs and the layer gets two, so both of its per-input
         // arrays disagree with the input count and each logs a line.
         r.layer(max_(3), {r.add(rig_floats({2}, {1, 2})), r.add(rig_floats({2}, {3, 0}))}, {c});
         LayerExpect e{c, {}, {}, 0,
                       {"assert(layer->inputs->count * MAX_NDIM == max->data->count) FAILED\n",
                        "assert(layer->inputs->count * MAX_NDIM == max->strides->count) FAILED\n"}};
         // The expected values are the maximum of the two inputs present: 3 over 1 and 2 over 0.
         e.want = {3.0f, 2.0f};
         return e;
     }},
};

class ElementwiseLayers : public ::testing::TestWithParam<LayerCase> {};

TEST_P(ElementwiseLayers, Forward) { run_layer_case(GetParam()); }

// GoogleTest needs test names that are unique and made of plain identifier characters, so two
// cases must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Table, ElementwiseLayers, ::testing::ValuesIn(kCases), layer_case_name);

TEST(ElementwiseLayersRecords, MaxRecordSizeAndTypes) {
    uint32_t size = 0;
    // A null record pointer asks for the size only.
    max_new(nullptr, &size, 0, 3);
    // These sizes and type numbers pin the layout of the written record. A change to a layer
    // struct or to the numbering shows up here.
    EXPECT_EQ(size, 312u);
    const std::vector<uint8_t> r = add();
    EXPECT_EQ(r.size(), 104u);
    EXPECT_EQ(reinterpret_cast<const Layer*>(r.data())->type, 116u);
    EXPECT_EQ(reinterpret_cast<const Layer*>(pow_().data())->type, 137u);
}

// Inputs of another scale are brought to the output's scale as they are
// read: each forward gives the same values and the inputs keep theirs.
TEST(ElementwiseLayersRecords, ScaledInputsAreNotWritten) {
    for (int which = 0; which < 2; ++which) {
        LayerRig r;
        const int a = r.add(rig_floats({4}, {1, 2, 3, 4}));
        const int b = r.add(rig_floats({4}, {0.5f, 0.25f, -1, 8}));
        const int c = r.add(rig_planned({4}));
        r.layer(which == 0 ? add() : sub(), {a, b}, {c});
        ASSERT_NE(r.load(), nullptr);
        // The scales are set after loading and before init. The output keeps its own, so both
        // operands have to be converted.
        r.tensor(a)->scale = 2;
        r.tensor(b)->scale = 2;
        ASSERT_EQ(r.init(), 0);
        std::vector<float> want(4);
        const std::vector<float> av = {1, 2, 3, 4}, bv = {0.5f, 0.25f, -1, 8};
        // Element 0 is 1 * 2 + 0.5 * 2 = 3 for Add and 1 for Sub.
        for (int i = 0; i < 4; ++i) want[i] = which == 0 ? av[i] * 2.0f + bv[i] * 2.0f : av[i] * 2.0f - bv[i] * 2.0f;
        // Repeating the forward exposes scaling in place: inputs doubled in memory by the first
        // run would be doubled again, and element 0 of Add would be 6 instead of 3.
        for (int f = 0; f < 3; ++f) {
            ASSERT_EQ(r.forward(), 0);
            EXPECT_EQ(r.floats(c), want) << "forward " << f;
        }
        EXPECT_EQ(r.floats(a), av);
        EXPECT_EQ(r.floats(b), bv);
    }
}

}  // namespace
