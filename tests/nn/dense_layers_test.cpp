// InnerProduct, MatMul and Gemm through the layer rig: one table of cases.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nn/layers/dense.h"
#include "support/layer_case.h"
#include "support/layer_rig.h"

namespace {

std::vector<float> ramp(int n, float start, float step) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = start + step * i;
    return v;
}

// Row-major M x N product over k in order.
std::vector<float> product(int M, int N, int K, const std::vector<float>& a, const std::vector<float>& b) {
    std::vector<float> c(M * N, 0.0f);
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            float s = 0.0f;
            for (int k = 0; k < K; ++k) s += a[i * K + k] * b[k * N + j];
            c[i * N + j] = s;
        }
    return c;
}

std::vector<float> transpose(const std::vector<float>& m, int rows, int cols) {
    std::vector<float> t(m.size());
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) t[c * rows + r] = m[r * cols + c];
    return t;
}

std::vector<float> plus(std::vector<float> v, const std::vector<float>& add) {
    for (size_t i = 0; i < v.size() && i < add.size(); ++i) v[i] += add[i];
    return v;
}

std::vector<uint8_t> ip(uint32_t flags) {
    return rig_record([&](void* p, uint32_t* n) { return ip_new(p, n, flags); });
}
std::vector<uint8_t> matmul(uint32_t flags) {
    return rig_record([&](void* p, uint32_t* n) { return matmul_new(p, n, flags); });
}
std::vector<uint8_t> gemm(int32_t ta, int32_t tb, float alpha) {
    return rig_record([&](void* p, uint32_t* n) { return gemm_new(p, n, 0, ta, tb, alpha, 0.5f); });
}


const float kUntouched = -77.0f;

const LayerCase kCases[] = {
    {"InnerProduct 3x4 weight on 4 inputs",
     [](LayerRig& r) {
         const auto w = ramp(12, 1, 1), x = ramp(4, -1, 0.5f);
         const std::vector<float> b = {10.0f, 20.0f, 30.0f};
         const int y = r.add(rig_planned({7}));
         r.layer(ip(0), {r.add(rig_floats({1, 4}, x)), r.add(rig_floats({3, 4}, w)), r.add(rig_floats({3}, b))}, {y});
         return LayerExpect{y, plus(product(3, 1, 4, w, x), b), {1, 3}, 0, {""}};
     }},
    {"InnerProduct weight stored transposed (4 rows of 3)",
     [](LayerRig& r) {
         const auto w = ramp(12, 1, 1), x = ramp(4, 2, -1);
         const std::vector<float> b = {0.0f, 0.0f, 0.0f};
         const int y = r.add(rig_planned({3}));
         r.layer(ip(0x2), {r.add(rig_floats({1, 4}, x)), r.add(rig_floats({3, 4}, w)), r.add(rig_floats({3}, b))}, {y});
         return LayerExpect{y, product(3, 1, 4, transpose(w, 4, 3), x), {1, 3}};
     }},
    {"InnerProduct with an empty bias adds nothing",
     [](LayerRig& r) {
         const auto w = ramp(6, 1, 1), x = ramp(3, 1, 1);
         const int y = r.add(rig_planned({2}));
         r.layer(ip(0), {r.add(rig_floats({3}, x)), r.add(rig_floats({2, 3}, w)), r.add(rig_floats({0}, {}))}, {y});
         return LayerExpect{y, product(2, 1, 3, w, x), {1, 2}};
     }},
    {"InnerProduct with a bias shorter than the output is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_floats({1, 3}, {kUntouched, kUntouched, kUntouched}));
         r.layer(ip(0), {r.add(rig_floats({4}, ramp(4, 1, 1))), r.add(rig_floats({3, 4}, ramp(12, 1, 1))),
                         r.add(rig_floats({2}, {1, 2}))},
                 {y});
         return LayerExpect{y, {kUntouched, kUntouched, kUntouched}, {}, 1,
                       {"assert(bias->num_elems == weight->dims[0]) FAILED\n"}};
     }},
    {"InnerProduct with an input shorter than K is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({3}));
         r.layer(ip(0), {r.add(rig_floats({3}, ramp(3, 1, 1))), r.add(rig_floats({3, 4}, ramp(12, 1, 1))),
                         r.add(rig_floats({3}, {1, 2, 3}))},
                 {y});
         return LayerExpect{y, {}, {}, 1, {"assert(input->num_elems >= weight->dims[1]) FAILED\n"}};
     }},
    {"InnerProduct with two inputs logs and refuses",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({3}));
         r.layer(ip(0), {r.add(rig_floats({4}, ramp(4, 1, 1))), r.add(rig_floats({3, 4}, ramp(12, 1, 1)))}, {y});
         return LayerExpect{y, {}, {}, 1, {"assert(info->inputs->count == 3) FAILED\n"}};
     }},
    {"MatMul [2,3,4] x [4,5] broadcasts B over the channels",
     [](LayerRig& r) {
         const auto a = ramp(24, -3, 0.25f), b = ramp(20, 1, -0.5f);
         const int y = r.add(rig_planned({1}));
         r.layer(matmul(0), {r.add(rig_floats({2, 3, 4}, a)), r.add(rig_floats({4, 5}, b))}, {y});
         auto want = product(3, 5, 4, std::vector<float>(a.begin(), a.begin() + 12), b);
         const auto second = product(3, 5, 4, std::vector<float>(a.begin() + 12, a.end()), b);
         want.insert(want.end(), second.begin(), second.end());
         return LayerExpect{y, want, {2, 3, 5}, 0, {""}};
     }},
    {"MatMul [2,2,2,3] x [2,3,2] pairs the batches of both",
     [](LayerRig& r) {
         const auto a = ramp(24, 1, 1), b = ramp(12, -2, 0.5f);
         const int y = r.add(rig_planned({1}));
         r.layer(matmul(0), {r.add(rig_floats({2, 2, 2, 3}, a)), r.add(rig_floats({2, 3, 2}, b))}, {y});
         std::vector<float> want;
         for (int n = 0; n < 2; ++n)
             for (int ch = 0; ch < 2; ++ch) {
                 const std::vector<float> am(a.begin() + (n * 2 + ch) * 6, a.begin() + (n * 2 + ch + 1) * 6);
                 const std::vector<float> bm(b.begin() + ch * 6, b.begin() + (ch + 1) * 6);
                 const auto c = product(2, 2, 3, am, bm);
                 want.insert(want.end(), c.begin(), c.end());
             }
         return LayerExpect{y, want, {2, 2, 2, 2}};
     }},
    {"MatMul [1,3,4] x [4,5] with a bias of the output's size",
     [](LayerRig& r) {
         const auto a = ramp(12, 1, 1), b = ramp(20, 0, 1), bias = ramp(15, 100, 1);
         const int y = r.add(rig_planned({1}));
         r.layer(matmul(0), {r.add(rig_floats({1, 3, 4}, a)), r.add(rig_floats({4, 5}, b)), r.add(rig_floats({15}, bias))},
                 {y});
         return LayerExpect{y, plus(product(3, 5, 4, a, b), bias), {1, 3, 5}, 0, {""}};
     }},
    {"MatMul with a shorter bias adds over the bias",
     [](LayerRig& r) {
         const auto a = ramp(6, 1, 1), b = ramp(6, 1, 1);
         const std::vector<float> bias = {1.0f, 2.0f};
         const int y = r.add(rig_planned({1}));
         r.layer(matmul(0), {r.add(rig_floats({2, 3}, a)), r.add(rig_floats({3, 2}, b)), r.add(rig_floats({2}, bias))},
                 {y});
         return LayerExpect{y, plus(product(2, 2, 3, a, b), bias), {2, 2}, 0,
                       {"assert(bias->num_elems == c->num_elems) FAILED\n"}};
     }},
    {"MatMul with a longer bias adds over the output only",
     [](LayerRig& r) {
         const auto a = ramp(6, 1, 1), b = ramp(6, 1, 1), bias = ramp(9, 1, 1);
         const int y = r.add(rig_planned({1}));
         r.layer(matmul(0), {r.add(rig_floats({2, 3}, a)), r.add(rig_floats({3, 2}, b)), r.add(rig_floats({9}, bias))},
                 {y});
         return LayerExpect{y, plus(product(2, 2, 3, a, b), bias), {2, 2}, 0,
                       {"assert(bias->num_elems == c->num_elems) FAILED\n"}};
     }},
    {"MatMul with transposed operands and output",
     [](LayerRig& r) {
         const auto a = ramp(6, 1, 1), b = ramp(12, 3, -1);
         const int y = r.add(rig_planned({1}));
         // A [2, 3] stored as 3 rows of 2, B [3, 4] stored as 4 rows of 3.
         r.layer(matmul(0x4 | 0x2 | 0x8),
                 {r.add(rig_floats({2, 3}, transpose(a, 2, 3))), r.add(rig_floats({3, 4}, transpose(b, 3, 4)))}, {y});
         return LayerExpect{y, transpose(product(2, 4, 3, a, b), 2, 4), {2, 4}};
     }},
    {"MatMul whose inner sizes differ is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(matmul(0), {r.add(rig_floats({2, 3}, ramp(6, 1, 1))), r.add(rig_floats({4, 2}, ramp(8, 1, 1)))}, {y});
         return LayerExpect{y, {}, {2, 2}, 1, {"assert(b->dims[b->ndim-2] == a->dims[a->ndim-1]) FAILED\n"}};
     }},
    {"MatMul with more output channels than A has is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_floats({3, 3, 5}, {}));
         r.layer(matmul(0), {r.add(rig_floats({2, 3, 4}, ramp(24, 1, 1))), r.add(rig_floats({4, 5}, ramp(20, 1, 1)))},
                 {y});
         return LayerExpect{y, {}, {}, 1, {"assert(tensor_size(a) >= the batches of a) FAILED\n"}};
     }},
    {"MatMul broadcasting over 16-bit operands whose batches do not start on a float is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(matmul(0), {r.add(rig_raw({2, 3, 3}, DATATYPE_INT16, std::vector<uint8_t>(36, 1))),
                             r.add(rig_floats({3, 2}, ramp(6, 1, 1)))},
                 {y});
         return LayerExpect{y, {}, {}, 1, {"assert(batch strides % sizeof(float) == 0) FAILED\n"}};
     }},
    {"Gemm with A transposed: A [4,3], B [4,5] gives [3,5]",
     [](LayerRig& r) {
         const auto a = ramp(12, 1, 1), b = ramp(20, -5, 0.5f), c = ramp(15, 0, 2);
         const int y = r.add(rig_planned({1}));
         r.layer(gemm(1, 0, 1.0f),
                 {r.add(rig_floats({4, 3}, a)), r.add(rig_floats({4, 5}, b)), r.add(rig_floats({3, 5}, c))}, {y});
         return LayerExpect{y, plus(product(3, 5, 4, transpose(a, 4, 3), b), c), {3, 5}, 0, {""}};
     }},
    {"Gemm ignores alpha and beta",
     [](LayerRig& r) {
         const auto a = ramp(6, 1, 1), b = ramp(6, 2, 1), c = ramp(4, 1, 0);
         const int y = r.add(rig_planned({1}));
         r.layer(gemm(0, 1, 2.0f),
                 {r.add(rig_floats({2, 3}, a)), r.add(rig_floats({2, 3}, b)), r.add(rig_floats({2, 2}, c))}, {y});
         return LayerExpect{y, plus(product(2, 2, 3, a, transpose(b, 2, 3)), c), {2, 2}, 0, {""}};
     }},
    {"Gemm with two inputs returns 1 and leaves the output",
     [](LayerRig& r) {
         const int y = r.add(rig_floats({2, 2}, {kUntouched, kUntouched, kUntouched, kUntouched}));
         r.layer(gemm(0, 0, 1.0f), {r.add(rig_floats({2, 3}, ramp(6, 1, 1))), r.add(rig_floats({3, 2}, ramp(6, 1, 1)))},
                 {y});
         return LayerExpect{y, {kUntouched, kUntouched, kUntouched, kUntouched}, {}, 1};
     }},
    {"Gemm whose inner sizes differ logs at init and is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_planned({1}));
         r.layer(gemm(0, 0, 1.0f),
                 {r.add(rig_floats({2, 3}, ramp(6, 1, 1))), r.add(rig_floats({4, 2}, ramp(8, 1, 1))),
                  r.add(rig_floats({2, 2}, {}))},
                 {y});
         return LayerExpect{y, {}, {}, 1, {"assert(k==(gemm->transb ? b->dims[1] : b->dims[0])) FAILED\n"}};
     }},
    {"Gemm with an addend of another size is refused",
     [](LayerRig& r) {
         const int y = r.add(rig_floats({2, 2}, {kUntouched, kUntouched, kUntouched, kUntouched}));
         r.layer(gemm(0, 0, 1.0f),
                 {r.add(rig_floats({2, 3}, ramp(6, 1, 1))), r.add(rig_floats({3, 2}, ramp(6, 1, 1))),
                  r.add(rig_floats({3, 2}, ramp(6, 1, 1)))},
                 {y});
         return LayerExpect{y, {kUntouched, kUntouched, kUntouched, kUntouched}, {}, 1,
                       {"assert(c->num_elems == y->num_elems) FAILED\n"}};
     }},
};

class DenseLayers : public ::testing::TestWithParam<LayerCase> {};

TEST_P(DenseLayers, Forward) { run_layer_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, DenseLayers, ::testing::ValuesIn(kCases), layer_case_name);

}  // namespace
