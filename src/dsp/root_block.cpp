// The filter bank's roots of a block of powers at once: eight at a time with
// AVX2 where the processor has it, else one by one. Both give exactly
// sqrt_q41_q36_16 of every value, and the flag of all of them.
#include <stdint.h>

#include "dsp/tavrik_math_internal.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TSM_ROOT_AVX2 1
#include <immintrin.h>
#endif

namespace tsm_fx {
namespace math {

namespace {

#if defined(TSM_ROOT_AVX2)
// The rounded product (a b + 2^14) >> 15 of 32-bit a by 16-bit b
// (|b| <= 32767) on every lane, exact in 32 bits as in the FFT: with
// a = 65536 hi + lo, it is 2 hi b + ((lo b + 2^14) >> 15), and
// lo b = (lo - 32768) b + 32768 b, the 16x16 products out of multiply-adds
// whose second product is zero. bl holds b in the low halves, bh in the
// high halves, k is 2^14 + 32768 b.
__attribute__((target("avx2"))) inline __m256i mpy_lanes(__m256i a, __m256i bl, __m256i bh, __m256i k) {
  const __m256i l = _mm256_madd_epi16(_mm256_xor_si256(a, _mm256_set1_epi32(0x8000)), bl);
  const __m256i h = _mm256_madd_epi16(a, bh);
  return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(l, k), 15), _mm256_add_epi32(h, h));
}

// floor(log2 x) of x >= 1 on every lane, from the exponents of the exact
// double conversions.
__attribute__((target("avx2"))) inline __m256i log2_lanes(__m256i x) {
  const __m256i lo = _mm256_castpd_si256(_mm256_cvtepi32_pd(_mm256_castsi256_si128(x)));
  const __m256i hi = _mm256_castpd_si256(_mm256_cvtepi32_pd(_mm256_extracti128_si256(x, 1)));
  // Exponent fields (bits 52..62) to the low 32 bits of each 64-bit lane.
  const __m256i el = _mm256_srli_epi64(lo, 52), eh = _mm256_srli_epi64(hi, 52);
  // Gather the four low words of each into one vector, in lane order.
  const __m256i idx = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i pl = _mm256_permutevar8x32_epi32(el, idx), ph = _mm256_permutevar8x32_epi32(eh, idx);
  const __m256i e = _mm256_permute2x128_si256(pl, ph, 0x20);
  return _mm256_sub_epi32(e, _mm256_set1_epi32(1023));
}

__attribute__((target("avx2"))) bool roots_avx2(const int32_t* power, int16_t* out, uint32_t n) {
  __m256i flags = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  for (uint32_t i = 0; i < n; i += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(power + i));
    const __m256i pos = _mm256_cmpgt_epi32(x, _mm256_setzero_si256());
    const __m256i ux = _mm256_blendv_epi8(one, x, pos);
    const __m256i nrm = _mm256_sub_epi32(_mm256_set1_epi32(30), log2_lanes(ux));  // 0..30
    const __m256i e_even = _mm256_and_si256(_mm256_sub_epi32(_mm256_set1_epi32(40), nrm), _mm256_set1_epi32(~1));
    // m = (ux << (40 - e_even)) >> 1: a left shift by sh - 1, or for
    // sh = 0 a right shift by one; m < 2^31.
    const __m256i sh = _mm256_sub_epi32(_mm256_set1_epi32(40), e_even);
    const __m256i zero_sh = _mm256_cmpeq_epi32(sh, _mm256_setzero_si256());
    const __m256i left = _mm256_andnot_si256(zero_sh, _mm256_sub_epi32(sh, one));
    const __m256i m = _mm256_srlv_epi32(_mm256_sllv_epi32(ux, left), _mm256_and_si256(zero_sh, one));
    // Horner variable: (m + 2^15) >> 16, saturating to 32767 past 2^31 - 1.
    const __m256i mh = _mm256_add_epi32(m, _mm256_set1_epi32(0x8000));
    const __m256i round_sat = _mm256_cmpgt_epi32(_mm256_setzero_si256(), mh);
    const __m256i h = _mm256_blendv_epi8(_mm256_srli_epi32(mh, 16), _mm256_set1_epi32(32767), round_sat);
    const __m256i hl = h, hh = _mm256_slli_epi32(h, 16);
    const __m256i hk = _mm256_add_epi32(_mm256_slli_epi32(h, 15), _mm256_set1_epi32(0x4000));
    __m256i p = _mm256_sub_epi32(mpy_lanes(m, _mm256_set1_epi32(293), _mm256_set1_epi32(293 << 16),
                                           _mm256_set1_epi32(0x4000 + 293 * 32768)),
                                 _mm256_set1_epi32(55290762));
    p = _mm256_add_epi32(_mm256_slli_epi32(mpy_lanes(p, hl, hh, hk), 2), _mm256_set1_epi32(354655825));
    p = _mm256_add_epi32(_mm256_slli_epi32(mpy_lanes(p, hl, hh, hk), 2), _mm256_set1_epi32(232705337));
    const __m256i s = _mm256_sub_epi32(_mm256_set1_epi32(34), _mm256_srli_epi32(e_even, 1));  // 14..29
    const __m256i half = _mm256_sllv_epi32(one, _mm256_sub_epi32(s, one));
    const __m256i r = _mm256_srav_epi32(_mm256_add_epi32(p, half), s);
    const __m256i root_sat = _mm256_cmpgt_epi32(r, _mm256_set1_epi32(32767));
    flags = _mm256_or_si256(flags, _mm256_and_si256(pos, _mm256_or_si256(round_sat, root_sat)));
    const __m256i root = _mm256_and_si256(_mm256_min_epi32(r, _mm256_set1_epi32(32767)), pos);
    // Eight 16-bit results: pack the two halves (values 0..32767 pack exactly).
    const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(root), _mm256_extracti128_si256(root, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
  return _mm256_movemask_epi8(flags) != 0;
}
#endif

}  // namespace

bool sqrt_q41_q36_16_block(const int32_t* power, int16_t* out, uint32_t n) {
#if defined(TSM_ROOT_AVX2)
  if (n % 8 == 0 && __builtin_cpu_supports("avx2")) return roots_avx2(power, out, n);
#endif
  bool ov = false;
  for (uint32_t i = 0; i < n; ++i) out[i] = sqrt_q41_q36_16(power[i], ov);
  return ov;
}

}  // namespace math
}  // namespace tsm_fx
