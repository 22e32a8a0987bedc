// Float and integer matrix products of the network engine.
#include "nn/kernels/gemm.h"

#include <stddef.h>
#include <string.h>

#include "nn/nn_assert.h"

namespace {

// Every flag combination of dw_sgemm is one product
//   out(r, s) = sum over k of x(r, k) * y(k, s)
// with x(r, k) = X[r*xrs + k*xks], y(k, s) = Y[k*yks + s*yss] and out(r, s)
// stored at O[r*ors + s*oss]; the roles of A and B (and of i and j) are
// chosen so that y is contiguous in s wherever the layout allows it. Float
// multiplication commutes exactly, so x*y gives the bits of a*b.
//
// The loop nest works on tiles of kRows x kCols outputs held in registers
// and walks k in ascending order over chunks of kChunk; an output tile is
// stored after each chunk and reloaded for the next, so every element is
// still the plain in-order sum. Where y is strided in s (B stored transposed
// under a plain A), a chunk of y is first packed into a panel on the stack.
constexpr int kRows = 8;
constexpr int kCols = 8;
constexpr int kChunk = 256;

struct Operands {
    const float* X;
    ptrdiff_t xrs, xks;
    const float* Y;
    ptrdiff_t yks, yss;
    float* O;
    ptrdiff_t ors, oss;
};

// One tile over one k chunk. FULL tiles have compile-time bounds so that the
// accumulators stay in registers; edge tiles take their bounds at run time.
template <bool FULL, bool XK1>
inline void tile_chunk(int rows, int cols, int kc, const float* x, ptrdiff_t xrs, ptrdiff_t xks,
                       const float* y, ptrdiff_t ldy, float (&acc)[kRows][kCols]) {
    const int nr = FULL ? kRows : rows;
    const int nc = FULL ? kCols : cols;
    for (int k = 0; k < kc; ++k) {
        const float* yk = y + k * ldy;
        const ptrdiff_t xo = XK1 ? k : k * xks;
        for (int r = 0; r < nr; ++r) {
            const float xv = x[r * xrs + xo];
            for (int s = 0; s < nc; ++s) acc[r][s] += xv * yk[s];
        }
    }
}

template <bool XK1, bool YS1, bool OS1>
void product(int R, int S, int K, const Operands& p) {
    float panel[YS1 ? 1 : kChunk * kCols];
    for (int s0 = 0; s0 < S; s0 += kCols) {
        const int cols = (S - s0 < kCols) ? S - s0 : kCols;
        for (int k0 = 0; k0 < K; k0 += kChunk) {
            const int kc = (K - k0 < kChunk) ? K - k0 : kChunk;
            const float* y;
            ptrdiff_t ldy;
            if (YS1) {
                y = p.Y + k0 * p.yks + s0;
                ldy = p.yks;
            } else {
                for (int k = 0; k < kc; ++k)
                    for (int s = 0; s < cols; ++s)
                        panel[k * kCols + s] = p.Y[(k0 + k) * p.yks + (ptrdiff_t)(s0 + s) * p.yss];
                y = panel;
                ldy = kCols;
            }
            for (int r0 = 0; r0 < R; r0 += kRows) {
                const int rows = (R - r0 < kRows) ? R - r0 : kRows;
                float acc[kRows][kCols];
                float* o = p.O + (ptrdiff_t)r0 * p.ors + (ptrdiff_t)s0 * (OS1 ? 1 : p.oss);
                for (int r = 0; r < kRows; ++r)
                    for (int s = 0; s < kCols; ++s)
                        acc[r][s] = (k0 == 0 || r >= rows || s >= cols) ? 0.0f
                                                                        : o[r * p.ors + s * (OS1 ? 1 : p.oss)];
                const float* x = p.X + (ptrdiff_t)r0 * p.xrs + (ptrdiff_t)k0 * (XK1 ? 1 : p.xks);
                if (rows == kRows && cols == kCols)
                    tile_chunk<true, XK1>(rows, cols, kc, x, p.xrs, p.xks, y, ldy, acc);
                else
                    tile_chunk<false, XK1>(rows, cols, kc, x, p.xrs, p.xks, y, ldy, acc);
                for (int r = 0; r < rows; ++r)
                    for (int s = 0; s < cols; ++s) o[r * p.ors + s * (OS1 ? 1 : p.oss)] = acc[r][s];
            }
        }
    }
}

}  // namespace

extern "C" void dw_sgemm(int transA, int transB, int transC, int M, int N, int K, const float* A,
                         const float* B, float* C, float alpha, float beta) {
    if (alpha != 1.0f || beta != 0.0f)
        nn_assert_failed("alpha==1.f && beta==0.f");
    if (M < 1 || N < 1) return;
    const ptrdiff_t m = M, n = N, k = K;
    if (K < 1) {
        for (ptrdiff_t e = 0; e < m * n; ++e) C[e] = 0.0f;
        return;
    }
    // (rows, cols) of the product and its operand roles per flag combination.
    switch (((transA & 1) << 2) | ((transB & 1) << 1) | (transC & 1)) {
        case 0:  // C = A B, all row-major
            product<true, true, true>(M, N, K, {A, k, 1, B, n, 1, C, n, 1});
            break;
        case 4:  // C = A' B: A read down its columns
            product<false, true, true>(M, N, K, {A, 1, m, B, n, 1, C, n, 1});
            break;
        case 1:  // C' = A B: rows of B, written down the columns of C
            product<true, true, false>(M, N, K, {A, k, 1, B, n, 1, C, 1, m});
            break;
        case 5:  // C' = A' B = (B' A)': rows of A' are contiguous
            product<false, true, true>(N, M, K, {B, 1, n, A, m, 1, C, m, 1});
            break;
        case 7:  // C' = A' B' = (B A)'
            product<true, true, true>(N, M, K, {B, k, 1, A, m, 1, C, m, 1});
            break;
        case 6:  // C = A' B' = (B A)', written down the columns of C
            product<true, true, false>(N, M, K, {B, k, 1, A, m, 1, C, 1, n});
            break;
        case 2:  // C = A B': B packed per chunk
            product<true, false, true>(M, N, K, {A, k, 1, B, 1, k, C, n, 1});
            break;
        default:  // 3, C' = A B'
            product<true, false, false>(M, N, K, {A, k, 1, B, 1, k, C, 1, m});
            break;
    }
}

namespace {

// The tensor holds `floats` floats from byte `offset` of its buffer on.
bool holds_floats(const Tensor* t, int64_t offset, int64_t floats) {
    return t != nullptr && t->data != nullptr && !IS_BINARY_TENSOR(t) && offset >= 0 && floats >= 0 &&
           floats <= (INT64_MAX - offset) / 4 && offset + floats * 4 <= tensor_size(t) && offset % 4 == 0;
}

}  // namespace

extern "C" void do_gemm_with_offset(int transA, int transB, int transC, int M, int N, int K, const Tensor* A,
                                    const Tensor* B, Tensor* C, int32_t a_offset, int32_t b_offset,
                                    int32_t c_offset) {
    if (C && C->elem_size != 4) nn_assert_failed("C->elem_size == 4");
    const int64_t m = M > 0 ? M : 0, n = N > 0 ? N : 0, k = K > 0 ? K : 0;
    if (!nn_check(holds_floats(A, a_offset, m * k) && holds_floats(B, b_offset, k * n) &&
                      holds_floats(C, c_offset, m * n),
                  "tensor_size(A, B, C) >= M*K, K*N, M*N floats"))
        return;
    dw_sgemm(transA & 1, transB & 1, transC & 1, M, N, K,
             reinterpret_cast<const float*>(static_cast<const uint8_t*>(A->data) + a_offset),
             reinterpret_cast<const float*>(static_cast<const uint8_t*>(B->data) + b_offset),
             reinterpret_cast<float*>(static_cast<uint8_t*>(C->data) + c_offset), 1.0f, 0.0f);
}

extern "C" void do_gemm(int transA, int transB, int transC, int M, int N, int K, const Tensor* A, const Tensor* B,
                        Tensor* C) {
    do_gemm_with_offset(transA, transB, transC, M, N, K, A, B, C, 0, 0, 0);
}

extern "C" void dw_saxpy(int n, float a, const float* x, float* y) {
    if (a == 1.0f) {
        for (int i = 0; i < n; ++i) y[i] += x[i];
        return;
    }
    for (int i = 0; i < n; ++i) y[i] += a * x[i];
}

extern "C" void dw_axpy(int n, int32_t a, const int32_t* x, int32_t* y) {
    if (a == 1) {
        for (int i = 0; i < n; ++i) y[i] = (int32_t)((uint32_t)y[i] + (uint32_t)x[i]);
        return;
    }
    for (int i = 0; i < n; ++i) y[i] = (int32_t)((uint32_t)y[i] + (uint32_t)a * (uint32_t)x[i]);
}

namespace {

template <typename T>
inline int64_t load_at(const void* base, ptrdiff_t byte_offset) {
    T v;
    memcpy(&v, static_cast<const unsigned char*>(base) + byte_offset, sizeof v);
    return (int64_t)v;
}

template <typename TA, typename TB>
void igemm(int M, int N, int K, const void* A, int a_row_stride, int a_k_stride, const void* B,
           int b_k_stride, int b_col_stride, int32_t* C, int c_row_stride, int c_col_stride) {
    for (int i = 0; i < M; ++i) {
        for (int j = 0; j < N; ++j) {
            uint32_t sum = 0;
            for (int k = 0; k < K; ++k) {
                const int64_t a = load_at<TA>(A, (ptrdiff_t)i * a_row_stride + (ptrdiff_t)k * a_k_stride);
                const int64_t b = load_at<TB>(B, (ptrdiff_t)k * b_k_stride + (ptrdiff_t)j * b_col_stride);
                sum += (uint32_t)(uint64_t)(a * b);
            }
            C[(ptrdiff_t)i * c_row_stride + (ptrdiff_t)j * c_col_stride] = (int32_t)sum;
        }
    }
}

}  // namespace

#define DW_IGEMM_DEF(name, TA, TB)                                                                       \
    extern "C" void name(int M, int N, int K, const void* A, int a_row_stride, int a_k_stride,         \
                         const void* B, int b_k_stride, int b_col_stride, int32_t* C, int c_row_stride, \
                         int c_col_stride) {                                                            \
        igemm<TA, TB>(M, N, K, A, a_row_stride, a_k_stride, B, b_k_stride, b_col_stride, C,             \
                      c_row_stride, c_col_stride);                                                      \
    }
DW_IGEMM_DEF(dw_igemm_s32_u8_s8, uint8_t, int8_t)
DW_IGEMM_DEF(dw_igemm_s32_u8_s16, uint8_t, int16_t)
DW_IGEMM_DEF(dw_igemm_s32_u8_s32, uint8_t, int32_t)
DW_IGEMM_DEF(dw_igemm_s32_u16_s8, uint16_t, int8_t)
DW_IGEMM_DEF(dw_igemm_s32_u16_s16, uint16_t, int16_t)
DW_IGEMM_DEF(dw_igemm_s32_u16_s32, uint16_t, int32_t)
DW_IGEMM_DEF(dw_igemm_s32_s8_u8, int8_t, uint8_t)
DW_IGEMM_DEF(dw_igemm_s32_s8_s8, int8_t, int8_t)
DW_IGEMM_DEF(dw_igemm_s32_s8_s16, int8_t, int16_t)
DW_IGEMM_DEF(dw_igemm_s32_s8_s32, int8_t, int32_t)
DW_IGEMM_DEF(dw_igemm_s32_s16_s8, int16_t, int8_t)
DW_IGEMM_DEF(dw_igemm_s32_s16_s16, int16_t, int16_t)
DW_IGEMM_DEF(dw_igemm_s32_s16_s32, int16_t, int32_t)
#undef DW_IGEMM_DEF
