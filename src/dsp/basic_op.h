// Fixed-point basic operations and the process-wide overflow flag.
//
// Naming: result type, operation, operand types, then modifiers, e.g.
// s32_mac_s32_s16_s16_sat returns an s32 accumulating the product of two s16.
//   sat    saturate to the result width (sets giOverflow when clipping)
//   rnd    round half up before a right shift
//   shift  signed shift count (positive left, negative right)
//   s1     fractional product (Q31 product for 32-bit factors, 2*a*b for 16-bit)
//   lp     low precision (the low*low partial product is left out)
//   h / l  high / low 16-bit half
//
// Packed layouts:
//   s32 complex: real in bits 0-15, imaginary in bits 16-31.
//   s64 complex: real in bits 0-31, imaginary in bits 32-63.
//   v32: two 16-bit lanes (lane 0 = bits 0-15); v64: four 16-bit lanes
//   (lane 0 = bits 0-15 ... lane 3 = bits 48-63); word 0 = bits 0-31.
//
// Every operation is an exported function; none allocates or fails. Signed
// results that wrap are computed through unsigned arithmetic.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Process-wide overflow flag (0 or 1) and its one-level saved copy.
extern int32_t giOverflow;
extern int32_t giOldOverflow;

int32_t isOverflow(void);     // current flag
int32_t clearOverflow(void);  // saved := flag; flag := 0; returns old flag
int32_t setOverflow(void);    // saved := flag; flag := 1; returns old flag
int32_t popOverflow(void);    // flag := saved; returns old flag

// Saturation, extraction, packing and logic.
int16_t s16_saturate_s32(int32_t x);
int32_t s32_saturate_s64(int64_t x);
int16_t s16_round_s32_sat(int32_t x);
int16_t s16_extract_s32_h(int32_t x);
int16_t s16_imag_s32(int32_t x);
int32_t s32_imag_s64(int64_t x);
int16_t s16_extract_s64_h(int64_t x);
int16_t s16_extract_s64_h_rnd(int64_t x);
int16_t s16_extract_s64_h_sat(int64_t x);
int32_t s32_deposit_s16_l(int16_t x);
int32_t s32_deposit_s16_h(int16_t x);
int32_t s32_complex_s16_s16(int16_t re, int16_t im);
int64_t s64_complex_s32_s32(int32_t re, int32_t im);
int16_t s16_and_s16_s16(int16_t a, int16_t b);
int32_t s32_and_s32_s32(int32_t a, int32_t b);
int16_t s16_complement_s16(int16_t x);
int32_t changed(int32_t a, int32_t b);
int32_t change_if_valid(int32_t old_value, int32_t new_value);
int32_t s32_modwrap_s32_u32(int32_t x, uint32_t m);
int32_t s32_bitrev_s32(int32_t x, int32_t n);

// Additions, negations, absolute values, minimum and maximum.
int16_t s16_add_s16_s16(int16_t a, int16_t b);
int32_t s32_add_s32_s32(int32_t a, int32_t b);
int16_t s16_sub_s16_s16(int16_t a, int16_t b);
int32_t s32_sub_s32_s32(int32_t a, int32_t b);
int16_t s16_add_s16_s16_sat(int16_t a, int16_t b);
int16_t s16_sub_s16_s16_sat(int16_t a, int16_t b);
int32_t s32_add_s32_s32_sat(int32_t a, int32_t b);
int32_t s32_sub_s32_s32_sat(int32_t a, int32_t b);
int64_t s64_add_s32_s32(int32_t a, int32_t b);
int64_t s64_add_s32_u32(int32_t a, uint32_t b);
int64_t s64_add_s64_s64(int64_t a, int64_t b);
int64_t s64_add_s64_s32(int64_t a, int32_t b);
int64_t s64_sub_s64_s64(int64_t a, int64_t b);
int16_t s16_neg_s16_sat(int16_t x);
int32_t s32_neg_s32_sat(int32_t x);
uint16_t u16_abs_s16_sat(int16_t x);
uint32_t u32_abs_s32_sat(int32_t x);
int16_t s16_min_s16_s16(int16_t a, int16_t b);
int16_t s16_max_s16_s16(int16_t a, int16_t b);
int32_t s32_min_s32_s32(int32_t a, int32_t b);
int32_t s32_max_s32_s32(int32_t a, int32_t b);

// Products.
int32_t s32_mult_s16_s16(int16_t a, int16_t b);
int32_t s32_mult_s16_u16(int16_t a, uint16_t b);
uint32_t u32_mult_u16_u16(uint16_t a, uint16_t b);
int64_t s64_mult_s32_s32(int32_t a, int32_t b);
int64_t s64_mult_s32_u32(int32_t a, uint32_t b);
uint64_t u64_mult_u32_u32(uint32_t a, uint32_t b);
int64_t s64_mult_s32_s16(int32_t a, int16_t b);
int64_t s64_mult_u32_s16(uint32_t a, int16_t b);
int64_t s64_mult_s32_u16(int32_t a, uint16_t b);
int32_t s32_mult_s16_s16_shift_sat(int16_t a, int16_t b);
int16_t s16_mult_s16_s16_shift_sat(int16_t a, int16_t b);
int32_t s32_mult_s32_s32_rnd_sat(int32_t a, int32_t b);
int32_t s32_mult_s32_s16_rnd_sat(int32_t a, int16_t b);
int32_t s32_mls_s32_s16_sat(int32_t a, int16_t b);
int64_t s64_mult_s32_s16_shift(int32_t a, int16_t b, int16_t n);
int64_t s64_mult_s32_u16_shift(int32_t a, uint16_t b, int16_t n);
int64_t s64_mult_u32_s16_shift(uint32_t a, int16_t b, int16_t n);
int64_t s64_mult_s32_s32_shift(int32_t a, int32_t b, int16_t n);
int64_t s64_mult_s32_u32_shift(int32_t a, uint32_t b, int16_t n);
int64_t s64_mult_s16_s16_shift(int16_t a, int16_t b, int16_t n);
int64_t s64_mult_s16_u16_shift(int16_t a, uint16_t b, int16_t n);
int64_t s64_mult_u16_u16_shift(uint16_t a, uint16_t b, int16_t n);
int64_t s64_mult_lp_s32_s32_shift(int32_t a, int32_t b, int16_t n);
int64_t s64_mult_lp_s32_u32_shift(int32_t a, uint32_t b, int16_t n);

// Accumulations.
int32_t s32_mac_s32_s16_s16_sat(int32_t acc, int16_t a, int16_t b);
int32_t s32_msu_s32_s16_s16_sat(int32_t acc, int16_t a, int16_t b);
int16_t s16_mac_s32_s16_s16_sat_rnd(int32_t acc, int16_t a, int16_t b);
int16_t s16_msu_s32_s16_s16_sat_rnd(int32_t acc, int16_t a, int16_t b);
int32_t s32_mac_s32_s32_s1_sat(int32_t acc, int32_t a, int32_t b);
int32_t s32_mac_s32_s32_s1_rnd_sat(int32_t acc, int32_t a, int32_t b);
int64_t s64_mac_s32_s32(int64_t acc, int32_t a, int32_t b);
int64_t s64_mac_s64_s16_s16_s1(int64_t acc, int16_t a, int16_t b);
int64_t s64_mac_s64_s16_s16_shift(int64_t acc, int16_t a, int16_t b, int16_t n);
int64_t s64_mac_s64_s16_s16_shift_sat(int64_t acc, int16_t a, int16_t b, int16_t n);
int32_t s32_accu_asr_s32_imm5(int32_t acc, int32_t x, uint32_t n);
int32_t s32_accu_asl_s32_imm5(int32_t acc, int32_t x, uint32_t n);

// Shifts (n a signed count; x = 0 or n = 0 returns x).
int32_t s32_shl_s32_sat(int32_t x, int16_t n);
int32_t s32_shr_s32_sat(int32_t x, int16_t n);
int16_t s16_shl_s16_sat(int16_t x, int16_t n);
int16_t s16_shr_s16_sat(int16_t x, int16_t n);
int32_t s32_shl_s32_rnd_sat(int32_t x, int16_t n);
int32_t L_shift_r(int32_t x, int16_t n);
int16_t s16_shl_s16_sat_rnd(int16_t x, int16_t n);
int32_t s32_shl_s32(int32_t x, int16_t n);
int16_t s16_shl_s16(int16_t x, int16_t n);
int32_t s32_shr_s32(int32_t x, int16_t n);
int16_t s16_shr_s16(int16_t x, int16_t n);
int64_t s64_shl_s64(int64_t x, int16_t n);

// Bit counts and normalisation.
int32_t s32_cl0_s32(int32_t x);
int32_t s32_cl0_s64(int64_t x);
int32_t s32_cl1_s32(int32_t x);
int32_t s32_cl1_s64(int64_t x);
int16_t s16_norm_s16(int16_t x);
int16_t s16_norm_s32(int32_t x);
int16_t s16_norm_s64(int64_t x);

// Four-lane vector operations.
int64_t v64_vaddh_v64_v64_sat(int64_t a, int64_t b);
int64_t v64_vsubh_v64_v64_sat(int64_t a, int64_t b);
int64_t v64_vasrh_v64(int64_t x, int16_t n);
int64_t v64_vsplath_s32(int32_t x);
int64_t v64_vmpyh_v32_v32_sat(int32_t a, int32_t b);
int64_t s64_vrmpywehacc_v64_v64(int64_t acc, int64_t w, int64_t h);
int64_t s64_vrmpywohacc_v64_v64(int64_t acc, int64_t w, int64_t h);
int64_t s64_vrmpyhacc_v64_v64(int64_t acc, int64_t a, int64_t b);

// Packed complex operations.
int64_t s64_complex_add_s64_s64(int64_t a, int64_t b);
int64_t s64_complex_sub_s64_s64(int64_t a, int64_t b);
int64_t s64_complex_average_s64_s64(int64_t a, int64_t b);
int64_t s64_complex_neg_average_s64_s64_sat(int64_t a, int64_t b);
int32_t s32_complex_conjugate_sat_s32(int32_t x);
int64_t s64_complex_conjugate_sat_s64(int64_t x);
int32_t s32_complex_mult_rnd_sat_s32_s32(int32_t a, int32_t b);
int64_t s64_complex_mult_rnd_sat_s64_s32(int64_t x, int32_t w);

#ifdef __cplusplus
}
#endif
