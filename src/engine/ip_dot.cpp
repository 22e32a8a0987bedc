/*
 * Computes exact integer dot products of a 32-bit vector with rows of 16-bit parameters and
 * returns the largest. ip_prepare first converts the vector into the form that the build's ip_dot
 * expects; ip_best then walks the rows, switching at run time to the AVX2 loop where it is built
 * in and the processor has it. No path rounds, so the choice of path does not change the result.
 */
#include "engine/ip_dot.h"

#include <string.h>

#if defined(TSM_IP_DOT_SSE2) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TSM_IP_DOT_AVX2 1
#include <immintrin.h>
#endif

#include "model_format/ozm_model.h"

namespace gss {

// For lengths up to 80, the products of at most 2^46 add up to less than 2^53, so the 64-bit sum
// cannot overflow.
int64_t ip_dot_scalar(const uint32_t* vector, const uint8_t* row, uint32_t length) {
  int64_t acc = 0;
  for (uint32_t i = 0; i < length; ++i)
    acc += static_cast<int64_t>(static_cast<int32_t>(vector[i])) * ozm_rd_i16(row + 2 * i);
  return acc;
}

#if defined(TSM_IP_DOT_SSE2)

namespace {
// Balanced digit of base 4096: d in [-2048, 2047] with v - d divisible by 4096.
inline int32_t low_digit(int64_t v) {
  // The bias lets digits go negative: 3000 gives (5048 & 4095) - 2048 = -1096, and drop_digit then
  // yields (3000 + 1096) / 4096 = 1.
  return static_cast<int32_t>(static_cast<uint64_t>(v + 2048) & 4095u) - 2048;
}
inline int64_t drop_digit(int64_t v, int32_t d) { return (v - d) / 4096; }  // exact division
}  // namespace

void ip_prepare(const uint32_t* vector, uint32_t length, IpVector* out) {
  out->length = length;
  for (uint32_t i = 0; i < length; ++i) {
    // Held in 64 bits, as removing a negative digit can leave the int32 range: 2^31 - 1 has the
    // low digit -1 and becomes 2^31.
    int64_t v = static_cast<int32_t>(vector[i]);
    const int32_t d0 = low_digit(v);
    v = drop_digit(v, d0);
    const int32_t d1 = low_digit(v);
    v = drop_digit(v, d1);  // |v| <= 129
    out->digit[0][i] = static_cast<int16_t>(d0);
    out->digit[1][i] = static_cast<int16_t>(d1);
    out->digit[2][i] = static_cast<int16_t>(v);
  }
}

#if defined(TSM_IP_DOT_AVX2)
// ip_dot of each row with 256-bit multiply-adds: the two 128-bit halves of
// each accumulator are added before the fold, so every lane again sums at
// most 20 digit products, and the value is the same exact integer.
__attribute__((target("avx2"))) int64_t ip_best_avx2(const IpVector& v, const uint8_t* row, size_t row_bytes,
                                                     uint32_t count) {
  const uint32_t n = v.length;
  int64_t best = INT64_MIN;
  for (uint32_t k = 0; k < count; ++k, row += row_bytes) {
    __m256i b0 = _mm256_setzero_si256(), b1 = _mm256_setzero_si256(), b2 = _mm256_setzero_si256();
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
      // Unaligned loads throughout this loop: rows may start at any address, and the digit arrays
      // are aligned to 16 bytes only.
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * i));
      b0 = _mm256_add_epi32(b0, _mm256_madd_epi16(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v.digit[0] + i))));
      b1 = _mm256_add_epi32(b1, _mm256_madd_epi16(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v.digit[1] + i))));
      b2 = _mm256_add_epi32(b2, _mm256_madd_epi16(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v.digit[2] + i))));
    }
    __m128i a0 = _mm_add_epi32(_mm256_castsi256_si128(b0), _mm256_extracti128_si256(b0, 1));
    __m128i a1 = _mm_add_epi32(_mm256_castsi256_si128(b1), _mm256_extracti128_si256(b1, 1));
    __m128i a2 = _mm_add_epi32(_mm256_castsi256_si128(b2), _mm256_extracti128_si256(b2, 1));
    for (; i + 8 <= n; i += 8) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * i));
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(w, _mm_load_si128(reinterpret_cast<const __m128i*>(v.digit[0] + i))));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(w, _mm_load_si128(reinterpret_cast<const __m128i*>(v.digit[1] + i))));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(w, _mm_load_si128(reinterpret_cast<const __m128i*>(v.digit[2] + i))));
    }
    // A length of 28 runs as 16 + 8 + 4 words. These loads take four words whatever remains, so
    // the length must be a multiple of 4.
    if (i < n) {
      const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 2 * i));
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(w, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v.digit[0] + i))));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(w, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v.digit[1] + i))));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(w, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v.digit[2] + i))));
    }
    const int64_t acc = ip_fold(a0, a1, a2);
    if (acc > best) best = acc;
  }
  return best;
}
#endif

#else

// Keeps the words whole, reinterpreted as signed, for the NEON and scalar forms of ip_dot.
void ip_prepare(const uint32_t* vector, uint32_t length, IpVector* out) {
  out->length = length;
  for (uint32_t i = 0; i < length; ++i) out->word[i] = static_cast<int32_t>(vector[i]);
}

#endif

int64_t ip_best(const IpVector& v, const uint8_t* row, size_t row_bytes, uint32_t count) {
#if defined(TSM_IP_DOT_AVX2)
  // Tested at run time because ip_best_avx2 holds instructions that other processors cannot
  // execute.
  if (__builtin_cpu_supports("avx2")) return ip_best_avx2(v, row, row_bytes, count);
#endif
  // Lower than any sum a row can reach, so the first row replaces it.
  int64_t best = INT64_MIN;
  for (uint32_t k = 0; k < count; ++k, row += row_bytes) {
    const int64_t acc = ip_dot(v, row);
    if (acc > best) best = acc;
  }
  return best;
}

}  // namespace gss
