// Matrix-product kernels of the network engine.
//
// dw_sgemm: C = op(A) x op(B) in single precision, M x N with inner size K.
// Each element is the in-order sum over k = 0..K-1 starting from 0.0, every
// product rounded to float before it is added (no fused multiply-add), so
// every flag combination gives the same bits. Addressing:
//   a(i,k) = transA ? A[k*M + i] : A[i*K + k]
//   b(k,j) = transB ? B[j*K + k] : B[k*N + j]
//   c(i,j) at transC ? C[j*M + i] : C[i*N + j]
// Only bit 0 of each flag counts. alpha must be 1 and beta 0: other values
// are logged and ignored. C must not overlap A or B.
//
// The integer products dw_igemm_s32_<A type>_<B type> address A and B by
// byte strides and C by element strides, widen each operand by its type and
// sum with 32-bit wrap-around.
#pragma once

#include <stdint.h>

#include "nn/tensor.h"

#ifdef __cplusplus
extern "C" {
#endif

void dw_sgemm(int transA, int transB, int transC, int M, int N, int K, const float* A, const float* B,
              float* C, float alpha, float beta);

// dw_sgemm on the tensors' data (alpha 1, beta 0), the flags reduced to bit
// 0. A C tensor whose elem_size is not 4 is logged and multiplied anyway.
// The product is skipped (and logged) when a tensor lacks a buffer or does
// not hold its M x K, K x N or M x N floats behind the byte offset.
void do_gemm(int transA, int transB, int transC, int M, int N, int K, const Tensor* A, const Tensor* B, Tensor* C);
void do_gemm_with_offset(int transA, int transB, int transC, int M, int N, int K, const Tensor* A, const Tensor* B,
                         Tensor* C, int32_t a_offset, int32_t b_offset, int32_t c_offset);

// y[i] += a * x[i]; with a == 1 exactly, x is added without a product.
void dw_saxpy(int n, float a, const float* x, float* y);
// The same over 32-bit integers, wrapping.
void dw_axpy(int n, int32_t a, const int32_t* x, int32_t* y);

#define DW_IGEMM_DECL(name)                                                                            \
    void name(int M, int N, int K, const void* A, int a_row_stride, int a_k_stride, const void* B,   \
              int b_k_stride, int b_col_stride, int32_t* C, int c_row_stride, int c_col_stride)
DW_IGEMM_DECL(dw_igemm_s32_u8_s8);
DW_IGEMM_DECL(dw_igemm_s32_u8_s16);
DW_IGEMM_DECL(dw_igemm_s32_u8_s32);
DW_IGEMM_DECL(dw_igemm_s32_u16_s8);
DW_IGEMM_DECL(dw_igemm_s32_u16_s16);
DW_IGEMM_DECL(dw_igemm_s32_u16_s32);
DW_IGEMM_DECL(dw_igemm_s32_s8_u8);
DW_IGEMM_DECL(dw_igemm_s32_s8_s8);
DW_IGEMM_DECL(dw_igemm_s32_s8_s16);
DW_IGEMM_DECL(dw_igemm_s32_s8_s32);
DW_IGEMM_DECL(dw_igemm_s32_s16_s8);
DW_IGEMM_DECL(dw_igemm_s32_s16_s16);
DW_IGEMM_DECL(dw_igemm_s32_s16_s32);
#undef DW_IGEMM_DECL

#ifdef __cplusplus
}
#endif
