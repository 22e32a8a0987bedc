// Bit packing and the XNOR matrix product.
#include "nn/kernels/xnor.h"

#include <string.h>

#include "nn/layers/layer_access.h"
#include "nn/nn_assert.h"

namespace {

// The bits from n up stay 0, so a short tail still gives a whole byte. A NaN compares false and
// packs as 0. With threshold 0.5, the values 0.7, 0.1, 0.5 set bits 0 and 2, giving 5.
inline uint8_t pack_compare(const float* src, int32_t n, float threshold) {
    uint8_t byte = 0;
    for (int32_t k = 0; k < n; ++k)
        if (src[k] >= threshold) byte = (uint8_t)(byte | (1u << k));
    return byte;
}

// This reads exactly 8 floats, so it suits whole bytes only. It tests the raw sign bit, so a NaN
// packs by its sign and not as 0.
inline uint8_t pack_sign(const float* src) {
    uint8_t byte = 0;
    for (int32_t k = 0; k < 8; ++k) {
        uint32_t bits;
        memcpy(&bits, &src[k], 4);
        if (!(bits >> 31)) byte = (uint8_t)(byte | (1u << k));
    }
    return byte;
}

inline void pack_2bit(const float* src, int32_t n, const float* t, uint8_t* high, uint8_t* low) {
    uint8_t h = 0, l = 0;
    for (int32_t k = 0; k < n; ++k) {
        const float x = src[k];
        const bool hb = x >= t[1];
        // The low bit is set in two separate ranges. With thresholds -1, 0, 1 the value -0.5 gives
        // h = 0, l = 1 (level 1), 0.5 gives h = 1, l = 0 (level 2) and 1.5 sets both (level 3).
        const bool lb = x >= t[2] || (x >= t[0] && x < t[1]);
        if (hb) h = (uint8_t)(h | (1u << k));
        if (lb) l = (uint8_t)(l | (1u << k));
    }
    *high = h;
    *low = l;
}

// A read of `bytes` bytes from byte offset `off` stays inside `size` bytes.
inline bool inside(int64_t off, int64_t bytes, int64_t size) { return off >= 0 && bytes >= 0 && off <= size - bytes; }

}  // namespace

extern "C" void quantize_1bit(const float* src, int32_t n, uint8_t* dst, float threshold) {
    if (src == nullptr || dst == nullptr || n < 1) return;
    const int32_t whole = n / 8;
    for (int32_t b = 0; b < whole; ++b)
        dst[b] = threshold == 0.0f ? pack_sign(src + 8 * b) : pack_compare(src + 8 * b, 8, threshold);
    // The tail has fewer than 8 floats left, and pack_sign would read past them. For n = 11 one
    // whole byte is written, then 3 values go into dst[1].
    if (n % 8) dst[whole] = pack_compare(src + 8 * whole, n % 8, threshold);
}

extern "C" void quantize_2bit(const float* src, int32_t ignored, int32_t n, const float thresholds[3], uint8_t* high,
                              uint8_t* low) {
    (void)ignored;
    if (src == nullptr || thresholds == nullptr || high == nullptr || low == nullptr || n < 1) return;
    const int32_t whole = n / 8;
    for (int32_t b = 0; b < whole; ++b) pack_2bit(src + 8 * b, 8, thresholds, high + b, low + b);
    if (n % 8) pack_2bit(src + 8 * whole, n % 8, thresholds, high + whole, low + whole);
}

// The length n counts 64-bit words, not bytes or bits, so both inputs must hold 8 * n bytes.
extern "C" int32_t xnor_and_popcount(const void* a, const void* b, int32_t n) {
    if (a == nullptr || b == nullptr || n < 1) return 0;
    const uint8_t* pa = static_cast<const uint8_t*>(a);
    const uint8_t* pb = static_cast<const uint8_t*>(b);
    int32_t count = 0;
    for (int32_t w = 0; w < n; ++w) {
        uint64_t x, y;
        memcpy(&x, pa + 8 * w, 8);
        memcpy(&y, pb + 8 * w, 8);
        // The inverted XOR has a 1 wherever the two bits agree, so two equal words add 64 and two
        // opposite words add 0.
        count += __builtin_popcountll(~(x ^ y));
    }
    return count;
}

extern "C" int do_gemm_xnor_and_popcount(int transA, int transB, int transC, int M, int N, int K, int K_bit_filled,
                                         int bitsize, const BinaryTensor* A, const BinaryTensor* B, Tensor* C) {
    if (A == nullptr || B == nullptr || C == nullptr) return 1;
    // The results of these four checks are not used here; what ends the call early is the bitsize,
    // an empty product or the fits test below.
    nn_check(K_bit_filled <= K, "K_bit_filled <= K");
    nn_check(A->elem_size == 1, "A->elem_size == 1");
    nn_check(B->elem_size == 1, "B->elem_size == 1");
    nn_check(K % 64 == 0, "(K % 64) == 0");
    if (bitsize != 2) {
        nn_assert_failed("0");
        return 1;
    }
    if (transA) nn_assert_failed("0");
    if (!transB) nn_assert_failed("0");
    if (M < 1 || N < 1) return 0;
    // For K = 128 a row has 2 words, and both the row step and the bytes read are 16. A K below 64
    // gives no words to read.
    const int32_t words = K >= 64 ? K / 64 : 0;
    const int64_t row = K > 0 ? K / 8 : 0;
    const int64_t read = 8 * (int64_t)words;
    // The rows counted here cover both planes of B, hence the halving: 20 rows of 16 bytes put the
    // high plane at byte 160.
    int64_t b_rows = 1;
    for (int32_t d = 0; d + 1 < B->ndim; ++d) b_rows = nn_mul(b_rows, B->dims[d]);
    const int64_t plane = nn_mul(row, b_rows) / 2;
    // Row offsets only grow, so testing the last row of A and the last row of B's high plane
    // covers the earlier rows and the low plane too.
    const int64_t a_last = transA ? 0 : nn_mul(M - 1, row);
    const int64_t b_last = transB ? nn_mul(N - 1, row) : 0;
    const bool fits = A->data != nullptr && B->data != nullptr && IS_BINARY_TENSOR(A) && IS_BINARY_TENSOR(B) &&
                      inside(a_last, read, A->data_bytes) && plane >= 0 && b_last >= 0 &&
                      inside(plane + b_last, read, B->data_bytes) &&
                      nn_holds(C, nn_mul3(M, N, 4));
    if (!nn_check(fits, "A, B and C hold the rows of the product")) return 1;
    const uint8_t* a = static_cast<const uint8_t*>(A->data);
    const uint8_t* low = static_cast<const uint8_t*>(B->data);
    const uint8_t* high = low + plane;
    float* c = static_cast<float*>(C->data);
    const float sa = A->level_scale, sb = B->level_scale;
    for (int64_t i = 0; i < M; ++i) {
        const uint8_t* ai = a + (transA ? 0 : i * row);
        for (int64_t j = 0; j < N; ++j) {
            const int64_t bj = transB ? j * row : 0;
            const int32_t pl = xnor_and_popcount(ai, low + bj, words);
            const int32_t ph = xnor_and_popcount(ai, high + bj, words);
            // With scales of 1 and 64 filled bits, full agreement in both planes gives (128 + 256
            // - 192) * 0.125 = 24, and no agreement gives -24.
            c[transC ? j * M + i : i * N + j] = xnor_value(sa, sb, pl, ph, K_bit_filled);
        }
    }
    return 0;
}
