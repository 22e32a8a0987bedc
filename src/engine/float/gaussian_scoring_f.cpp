#include "engine/float/gaussian_scoring_f.h"

#include <cfloat>
#include <cstddef>
#include <cstring>
#include <limits>

#include "engine/engine_layout.h"
#include "engine/float/float_compare.h"
#include "engine/float/float_compare_vec.h"

#include "engine/float/f4.h"
#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

constexpr float kDistanceStart = 134217728.0f;  // 2^27
constexpr float kNoGaussianScore = -67108864.0f; // -2^26

// Element i of a model array that may sit at any alignment.
inline float get_f32(const float* a, size_t i) {
  float v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(a) + 4 * i, sizeof(v));
  return v;
}
inline uint32_t get_u32(const uint32_t* a, size_t i) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(a) + 4 * i, sizeof(v));
  return v;
}

void fill_cache(float* cache, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) cache[i] = GAUSSIAN_SCORE_SENTINEL_F;
}

bool is_sentinel(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  return bits == 0x44FFFE00u;
}

// Checks the counts against G and writes the first-Gaussian table.
template <typename T>
bool build_table(const uint32_t* counts, uint32_t n, uint32_t g, T* table) {
  uint64_t total = 0;
  for (uint32_t s = 0; s < n; ++s) total += get_u32(counts, s);
  if (total != g) return false;
  uint32_t first = 0;
  for (uint32_t s = 0; s < n; ++s) {
    table[s] = static_cast<T>(first);
    first += get_u32(counts, s);
  }
  return true;
}

template <typename T>
uint32_t gaussians_of(const T* first, uint32_t n, uint32_t g_total, uint32_t s) {
  const uint32_t end = s + 1 < n ? static_cast<uint32_t>(first[s + 1]) : g_total;
  return end - static_cast<uint32_t>(first[s]);
}

// Checks a section and lays the scorer's table and cache out in the block:
// the table at the start, the cache at cache_offset, both within size bytes.
template <typename Scorer, typename Section>
int32_t init_scorer(Scorer* scorer, const Section* section, uint32_t n, uint32_t g, uint32_t d, uint32_t d_max,
                    const uint32_t* counts, bool arrays, void* block, uint64_t cache_offset, uint64_t size) {
  if (d > d_max || !arrays) return 1;
  if (n > 0 && (block == nullptr || counts == nullptr)) return 1;
  if (cache_offset + 4ull * n > size) return 1;
  uint8_t* base = static_cast<uint8_t*>(block);
  auto* table = reinterpret_cast<decltype(scorer->first_gaussian)>(base);
  if (!build_table(counts, n, g, table)) return 1;
  scorer->section = section;
  scorer->first_gaussian = table;
  scorer->cache = n > 0 ? reinterpret_cast<float*>(base + cache_offset) : nullptr;
  scorer->num_states = static_cast<uint16_t>(n);
  scorer->num_gaussians = static_cast<uint16_t>(g);
  scorer->dimension = static_cast<uint16_t>(d);
  scorer->row_length = static_cast<uint16_t>(eng_r4(d));
  fill_cache(scorer->cache, n);
  return 0;
}

}  // namespace

extern "C" {

void KeywordPhysicalStateSection_from_FEx(const _OZM_KeywordPhysicalStateType_FEx* section,
                                          KeywordPhysicalStateSection_f* view) {
  view->num_keyword_physical_states = section->num_keyword_physical_states;
  view->num_keyword_physical_states_total_gaussian = section->num_keyword_physical_states_total_gaussian;
  view->num_keyword_physical_states_dimension = section->num_keyword_physical_states_dimension;
  view->gauss_offset = section->gauss_offset;
  view->inner_product_params = section->inner_product_params;
}

void UserPhysicalStateSection_from_FEx(const _OZM_UserPhysicalStateType_FEx* section, UserPhysicalStateSection_f* view) {
  view->num_user_physical_states = section->num_user_physical_states;
  view->num_user_physical_states_total_gaussian = section->num_user_physical_states_total_gaussian;
  view->num_user_physical_states_dimension = section->num_user_physical_states_dimension;
  view->gauss_offset = section->gauss_offset;
  view->weight_gconst = section->weight_gconst;
  view->means = section->means;
  view->invvar = section->invvar;
}

uint32_t InnerProductPhysicalState_get_size_f(const KeywordPhysicalStateSection_f* section) {
  if (section == nullptr) return 0;
  return static_cast<uint32_t>(eng_floor16(8ull * section->num_keyword_physical_states + 14));
}

int32_t InnerProductPhysicalState_check_f(const KeywordPhysicalStateSection_f* section) {
  if (section == nullptr) return 1;
  const uint32_t n = section->num_keyword_physical_states;
  if (n > 0 && section->gauss_offset == nullptr) return 1;
  if (section->num_keyword_physical_states_dimension > IP_AUGMENTED_DIMENSION_F) return 1;
  if (section->num_keyword_physical_states_total_gaussian > 0 && section->inner_product_params == nullptr) return 1;
  uint64_t total = 0;
  for (uint32_t s = 0; s < n; ++s) total += get_u32(section->gauss_offset, s);
  return total == section->num_keyword_physical_states_total_gaussian ? 0 : 1;
}

int32_t InnerProductPhysicalState_init_f(InnerProductPhysicalStateType_f* scorer,
                                         const KeywordPhysicalStateSection_f* section, void* block) {
  if (scorer == nullptr || section == nullptr) return 1;
  const bool arrays = section->num_keyword_physical_states_total_gaussian == 0 || section->inner_product_params;
  return init_scorer(scorer, section, section->num_keyword_physical_states,
                     section->num_keyword_physical_states_total_gaussian,
                     section->num_keyword_physical_states_dimension, IP_AUGMENTED_DIMENSION_F, section->gauss_offset,
                     arrays, block, eng_r8(4ull * section->num_keyword_physical_states),
                     InnerProductPhysicalState_get_size_f(section));
}

int32_t InnerProductPhysicalState_reinit_f(InnerProductPhysicalStateType_f* scorer) {
  fill_cache(scorer->cache, scorer->num_states);
  return 0;
}

void InnerProductPhysicalState_compute_sqrfeature_f(const float* feature, float* vector) {
  for (int i = 0; i < 39; ++i) {
    vector[i] = feature[i] * feature[i];
    vector[39 + i] = feature[i];
  }
  vector[78] = 1.0f;
}

int32_t InnerProductPhysicalState_process_f(InnerProductPhysicalStateType_f* scorer, int32_t state,
                                            const float* vector, float* score) {
  if (state < 0 || state >= scorer->num_states) return 1;
  const uint32_t s = static_cast<uint32_t>(state);
  if (!is_sentinel(scorer->cache[s])) {
    *score = scorer->cache[s];
    return 0;
  }
  const uint32_t c = gaussians_of(scorer->first_gaussian, scorer->num_states, scorer->num_gaussians, s);
  const float* params = scorer->section->inner_product_params;
  const uint32_t d = scorer->dimension;
  float best = -FLT_MAX;
  for (uint32_t k = 0; k < c; ++k) {
    const size_t row = static_cast<size_t>(scorer->first_gaussian[s] + k) * scorer->row_length;
    float acc = 0.0f;
    for (uint32_t i = 0; i < d; ++i) acc += vector[i] * get_f32(params, row + i);
    if (tolerant_greater(acc, best)) best = acc;
  }
  scorer->cache[s] = best;
  *score = best;
  return 0;
}

uint32_t PhysicalState_get_size_f(const UserPhysicalStateSection_f* section) {
  if (section == nullptr) return 0;
  const uint64_t n = section->num_user_physical_states;
  return static_cast<uint32_t>(eng_r8(2 * n) + eng_r8(4 * n));
}

int32_t PhysicalState_init_f(PhysicalStateType_f* scorer, const UserPhysicalStateSection_f* section, void* block) {
  if (scorer == nullptr || section == nullptr) return 1;
  const bool arrays = section->num_user_physical_states_total_gaussian == 0 ||
                      (section->weight_gconst && section->means && section->invvar);
  return init_scorer(scorer, section, section->num_user_physical_states,
                     section->num_user_physical_states_total_gaussian, section->num_user_physical_states_dimension,
                     39, section->gauss_offset, arrays, block, eng_r8(2ull * section->num_user_physical_states),
                     PhysicalState_get_size_f(section));
}

int32_t PhysicalState_reinit_f(PhysicalStateType_f* scorer) {
  fill_cache(scorer->cache, scorer->num_states);
  return 0;
}

int32_t PhysicalState_process_f(PhysicalStateType_f* scorer, int32_t state, const float* feature, float* score) {
  if (state < 0 || state >= scorer->num_states) return 1;
  const uint32_t s = static_cast<uint32_t>(state);
  if (!is_sentinel(scorer->cache[s])) {
    *score = scorer->cache[s];
    return 0;
  }
  const uint32_t c = gaussians_of(scorer->first_gaussian, scorer->num_states, scorer->num_gaussians, s);
  float result = kNoGaussianScore;
  if (c > 0) {
    const UserPhysicalStateSection_f* sec = scorer->section;
    const uint32_t d = scorer->dimension;
    float best = kDistanceStart;
    for (uint32_t k = 0; k < c; ++k) {
      const uint32_t gi = scorer->first_gaussian[s] + k;
      const size_t row = static_cast<size_t>(gi) * scorer->row_length;
      float acc = 0.0f;
      for (uint32_t i = 0; i < d; ++i) {
        const float diff = get_f32(sec->means, row + i) - feature[i];
        acc += get_f32(sec->invvar, row + i) * (diff * diff);
      }
      const float dist = get_f32(sec->weight_gconst, gi) + acc;
      if (tolerant_less(dist, best)) best = dist;
    }
    result = -0.5f * best;
  }
  scorer->cache[s] = result;
  *score = result;
  return 0;
}

}  // extern "C"

// Scoring of many states at once. The products of a row are summed in the
// order of the scalar loop (acc = acc + v[i] * p[i], i = 0 .. D-1), but four
// rows at a time, one per vector lane, and eight such groups side by side
// (eight rows per lane group and four groups with AVX); a
// row's sum therefore runs through exactly the same single-precision
// operations as in InnerProductPhysicalState_process_f. The tolerant maximum
// over a state's Gaussians is then taken in Gaussian order, as there.
namespace {

constexpr uint32_t kBatchRows = 32;
constexpr uint32_t kGroups = kBatchRows / 4;

#if defined(TSM_F4)

using f4::F4;
inline F4 f4_set(float a, float b, float c, float d) {
  const float v[4] = {a, b, c, d};
  return f4::ld(v);
}
// Rows r0..r3 at column i, transposed: out[q] holds column i + q of the four rows.
inline void f4_transpose(const float* r0, const float* r1, const float* r2, const float* r3, F4 out[4]) {
  out[0] = f4::ld(r0);
  out[1] = f4::ld(r1);
  out[2] = f4::ld(r2);
  out[3] = f4::ld(r3);
  f4::transpose(out[0], out[1], out[2], out[3]);
}

#if defined(TSM_F4) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TSM_F8_AVX 1
// dot_rows with 256-bit vectors: eight rows per vector, rows r and r + 4 of
// a group of eight in the two 128-bit halves, so that the transposes stay
// within the halves. Each lane runs its row's sum in the scalar order.
// Columns i .. i + kCols - 1 (kCols <= 4) of rows r .. r + 7 added to acc in
// column order; v holds the broadcast vector values of those columns.
template <uint32_t kCols, typename Row>
__attribute__((target("avx"))) inline __m256 add_columns_avx(Row row, uint32_t r, uint32_t i, const __m256* v,
                                                             __m256 acc) {
  const __m256 a = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row(r) + i)), _mm_loadu_ps(row(r + 4) + i), 1);
  const __m256 b = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row(r + 1) + i)), _mm_loadu_ps(row(r + 5) + i), 1);
  const __m256 c = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row(r + 2) + i)), _mm_loadu_ps(row(r + 6) + i), 1);
  const __m256 e = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(row(r + 3) + i)), _mm_loadu_ps(row(r + 7) + i), 1);
  const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpackhi_ps(a, b);
  const __m256 t2 = _mm256_unpacklo_ps(c, e), t3 = _mm256_unpackhi_ps(c, e);
  acc = _mm256_add_ps(acc, _mm256_mul_ps(v[0], _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0))));
  if (kCols > 1) acc = _mm256_add_ps(acc, _mm256_mul_ps(v[1], _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2))));
  if (kCols > 2) acc = _mm256_add_ps(acc, _mm256_mul_ps(v[2], _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0))));
  if (kCols > 3) acc = _mm256_add_ps(acc, _mm256_mul_ps(v[3], _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2))));
  return acc;
}

// The last kCols (< 4) columns from one more transposed step: the rows hold
// readable floats, and the unused columns are not added.
template <uint32_t kCols, uint32_t kGroups8, typename Row>
__attribute__((target("avx"))) inline void add_last_columns_avx(Row row, uint32_t i, const float* vector,
                                                                __m256* acc) {
  __m256 v[kCols];
  for (uint32_t q = 0; q < kCols; ++q) v[q] = _mm256_broadcast_ss(vector + i + q);
  for (uint32_t g = 0; g < kGroups8; ++g) acc[g] = add_columns_avx<kCols>(row, 8 * g, i, v, acc[g]);
}

template <uint32_t kGroups8, typename Row>
__attribute__((target("avx"))) inline void dot_rows_avx(Row row, size_t readable, const float* vector, uint32_t d,
                                                        float* out) {
  __m256 acc[kGroups8];
  for (uint32_t g = 0; g < kGroups8; ++g) acc[g] = _mm256_setzero_ps();
  uint32_t i = 0;
  for (; i + 4 <= d; i += 4) {
    const __m256 v[4] = {_mm256_broadcast_ss(vector + i), _mm256_broadcast_ss(vector + i + 1),
                         _mm256_broadcast_ss(vector + i + 2), _mm256_broadcast_ss(vector + i + 3)};
    for (uint32_t g = 0; g < kGroups8; ++g) acc[g] = add_columns_avx<4>(row, 8 * g, i, v, acc[g]);
  }
  if (i < d && i + 4 <= readable) {
    switch (d - i) {
      case 1: add_last_columns_avx<1, kGroups8>(row, i, vector, acc); break;
      case 2: add_last_columns_avx<2, kGroups8>(row, i, vector, acc); break;
      default: add_last_columns_avx<3, kGroups8>(row, i, vector, acc); break;
    }
    i = d;
  }
  for (; i < d; ++i) {
    const __m256 v = _mm256_set1_ps(vector[i]);
    for (uint32_t g = 0; g < kGroups8; ++g) {
      const uint32_t r = 8 * g;
      const __m256 col = _mm256_set_ps(row(r + 7)[i], row(r + 6)[i], row(r + 5)[i], row(r + 4)[i], row(r + 3)[i],
                                       row(r + 2)[i], row(r + 1)[i], row(r)[i]);
      acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(v, col));
    }
  }
  for (uint32_t g = 0; g < kGroups8; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
}

// The rows as pointers, or (the usual case: every Gaussian of consecutive
// states) as consecutive rows rl floats apart.
// Only the groups that hold some of the first n rows are summed.
__attribute__((target("avx"))) void dot_rows_avx_list(const float* const* rows, uint32_t n, size_t readable,
                                                      const float* vector, uint32_t d, float* out) {
  auto row = [rows](uint32_t r) { return rows[r]; };
  switch ((n + 7) / 8) {
    case 1: dot_rows_avx<1>(row, readable, vector, d, out); break;
    case 2: dot_rows_avx<2>(row, readable, vector, d, out); break;
    case 3: dot_rows_avx<3>(row, readable, vector, d, out); break;
    default: dot_rows_avx<4>(row, readable, vector, d, out); break;
  }
}
__attribute__((target("avx"))) void dot_rows_avx_strided(const float* base, size_t rl, const float* vector, uint32_t d,
                                                         float* out) {
  dot_rows_avx<kBatchRows / 8>([base, rl](uint32_t r) { return base + r * rl; }, rl, vector, d, out);
}
// Eight states of c Gaussians each, laid out one after the other from base:
// Gaussian k0 + g of state j goes to lane j of group g, so that each group
// holds one Gaussian of every state.
template <uint32_t NG>
__attribute__((target("avx"))) void dot_states_avx_n(const float* base, size_t rl, size_t c, uint32_t k0,
                                                     const float* vector, uint32_t d, float* out) {
  const float* at = base + k0 * rl;
  const size_t state = c * rl;
  dot_rows_avx<NG>([at, rl, state](uint32_t r) { return at + (r & 7) * state + (r >> 3) * rl; }, rl, vector, d, out);
}
__attribute__((target("avx"))) void dot_states_avx(const float* base, size_t rl, size_t c, uint32_t k0, uint32_t groups,
                                                   const float* vector, uint32_t d, float* out) {
  switch (groups) {
    case 1: dot_states_avx_n<1>(base, rl, c, k0, vector, d, out); break;
    case 2: dot_states_avx_n<2>(base, rl, c, k0, vector, d, out); break;
    case 3: dot_states_avx_n<3>(base, rl, c, k0, vector, d, out); break;
    default: dot_states_avx_n<4>(base, rl, c, k0, vector, d, out); break;
  }
}
#endif

// Sums of the first n of kBatchRows rows (pointers, 4-byte aligned,
// readable >= d floats each, of which the first d are summed; strided when
// all kBatchRows rows are rows[0] + r * readable). Some sums past the n-th
// may be written too.
void dot_rows(const float* const* rows, uint32_t n, size_t readable, bool strided, const F4* splat, const float* vector,
              uint32_t d, float* out) {
#if defined(TSM_F8_AVX)
  if (__builtin_cpu_supports("avx")) {
    if (strided)
      dot_rows_avx_strided(rows[0], readable, vector, d, out);
    else
      dot_rows_avx_list(rows, n, readable, vector, d, out);
    return;
  }
#else
  (void)strided;
#endif
  (void)n;
  F4 acc[kGroups];
  for (uint32_t g = 0; g < kGroups; ++g) acc[g] = f4::zero();
  uint32_t i = 0;
  for (; i + 4 <= d; i += 4) {
    for (uint32_t g = 0; g < kGroups; ++g) {
      F4 col[4];
      f4_transpose(rows[4 * g] + i, rows[4 * g + 1] + i, rows[4 * g + 2] + i, rows[4 * g + 3] + i, col);
      acc[g] = f4::add(acc[g], f4::mul(splat[i], col[0]));
      acc[g] = f4::add(acc[g], f4::mul(splat[i + 1], col[1]));
      acc[g] = f4::add(acc[g], f4::mul(splat[i + 2], col[2]));
      acc[g] = f4::add(acc[g], f4::mul(splat[i + 3], col[3]));
    }
  }
  if (i < d && i + 4 <= readable) {
    // The last one to three columns from one more transposed step.
    const uint32_t left = d - i;
    for (uint32_t g = 0; g < kGroups; ++g) {
      F4 col[4];
      f4_transpose(rows[4 * g] + i, rows[4 * g + 1] + i, rows[4 * g + 2] + i, rows[4 * g + 3] + i, col);
      for (uint32_t q = 0; q < left; ++q) acc[g] = f4::add(acc[g], f4::mul(splat[i + q], col[q]));
    }
    i = d;
  }
  for (; i < d; ++i) {
    const F4 v = f4::dup(vector[i]);
    for (uint32_t g = 0; g < kGroups; ++g) {
      const F4 col = f4_set(rows[4 * g][i], rows[4 * g + 1][i], rows[4 * g + 2][i], rows[4 * g + 3][i]);
      acc[g] = f4::add(acc[g], f4::mul(v, col));
    }
  }
  for (uint32_t g = 0; g < kGroups; ++g) f4::st(out + 4 * g, acc[g]);
}

// Eight states of c Gaussians each from base: out[8 g + j] is the sum of
// Gaussian k0 + g of state j, for g < groups (at most four).
void dot_states(const float* base, size_t rl, size_t c, uint32_t k0, uint32_t groups, const F4* splat,
                const float* vector, uint32_t d, float* out) {
#if defined(TSM_F8_AVX)
  if (__builtin_cpu_supports("avx")) {
    dot_states_avx(base, rl, c, k0, groups, vector, d, out);
    return;
  }
#endif
  const float* rows[kBatchRows];
  for (uint32_t r = 0; r < kBatchRows; ++r) {
    const uint32_t g = r >> 3 < groups ? r >> 3 : 0;
    rows[r] = base + ((r & 7) * c + k0 + g) * rl;
  }
  dot_rows(rows, kBatchRows, rl, false, splat, vector, d, out);
}

struct Splat {
  F4 v[IP_AUGMENTED_DIMENSION_F];
  Splat(const float* vector, uint32_t d) {
    for (uint32_t i = 0; i < d; ++i) v[i] = f4::dup(vector[i]);
  }
};

#else

struct Splat {
  Splat(const float*, uint32_t) {}
};
typedef float F4;
void dot_rows(const float* const* rows, uint32_t, size_t, bool, const Splat*, const float* vector, uint32_t d,
              float* out) {
  for (uint32_t r = 0; r < kBatchRows; ++r) {
    float acc = 0.0f;
    for (uint32_t i = 0; i < d; ++i) acc += vector[i] * rows[r][i];
    out[r] = acc;
  }
}

#endif

// The tolerant maximum of each state's sums, in Gaussian order as in
// InnerProductPhysicalState_process_f, for four states side by side, one per
// lane: each state's running best is its own chain, and a lane's comparison
// is the scalar one (float_compare_vec.h). A
// state with fewer Gaussians than the others of its group is fed NaN, which
// never counts as greater and so leaves its best as it is.
#if defined(TSM_F4)
inline F4 f4_take_greater(F4 v, F4 b) { return fcmp::select4(fcmp::tolerant_greater4(v, b), v, b); }
#endif

// Rows of a fold: two batches of the scorer.
constexpr uint32_t kFoldRows = 2 * kBatchRows;

void fold_states(const float* dots, const uint32_t* first, const uint32_t* count, uint32_t states, float* best) {
  constexpr uint32_t kLanes = 8;  // two vectors, two independent chains
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float grid[kFoldRows * kLanes];
  for (uint32_t j0 = 0; j0 < states; j0 += kLanes) {
    const uint32_t lanes = states - j0 < kLanes ? states - j0 : kLanes;
    uint32_t longest = 0;
    for (uint32_t j = 0; j < lanes; ++j) longest = count[j0 + j] > longest ? count[j0 + j] : longest;
    for (uint32_t j = 0; j < kLanes; ++j) {
      const uint32_t c = j < lanes ? count[j0 + j] : 0;
      for (uint32_t k = 0; k < c; ++k) grid[k * kLanes + j] = dots[first[j0 + j] + k];
      for (uint32_t k = c; k < longest; ++k) grid[k * kLanes + j] = nan;
    }
    float out[kLanes];
#if defined(TSM_F4)
    F4 b0 = f4::dup(-FLT_MAX), b1 = b0;
    for (uint32_t k = 0; k < longest; ++k) {
      b0 = f4_take_greater(fcmp::load4(grid + k * kLanes), b0);
      b1 = f4_take_greater(fcmp::load4(grid + k * kLanes + 4), b1);
    }
    f4::st(out, b0);
    f4::st(out + 4, b1);
#else
    for (uint32_t j = 0; j < kLanes; ++j) out[j] = -FLT_MAX;
    for (uint32_t k = 0; k < longest; ++k)
      for (uint32_t j = 0; j < kLanes; ++j)
        if (tolerant_greater(grid[k * kLanes + j], out[j])) out[j] = grid[k * kLanes + j];
#endif
    for (uint32_t j = 0; j < lanes; ++j) best[j0 + j] = out[j];
  }
}

// States s .. s + 7 all unscored, each of c Gaussians (and so laid out one
// after the other).
bool block_of_eight(const InnerProductPhysicalStateType_f* scorer, uint32_t s, uint32_t c) {
  for (uint32_t j = 1; j < 8; ++j) {
    if (!is_sentinel(scorer->cache[s + j])) return false;
    if (gaussians_of(scorer->first_gaussian, scorer->num_states, scorer->num_gaussians, s + j) != c) return false;
  }
  return true;
}

}  // namespace

namespace gss {

void ip_score_states_f(InnerProductPhysicalStateType_f* scorer, const float* vector, uint32_t count) {
  if (count > scorer->num_states) count = scorer->num_states;
  const uint32_t d = scorer->dimension;
  const float* params = scorer->section->inner_product_params;
  const size_t rl = scorer->row_length;
#if defined(TSM_F4)
  const Splat splat(vector, d);
  const F4* sp = splat.v;
#else
  const Splat* sp = nullptr;
#endif
  // Rows are gathered for a fold of two batches and summed batch by batch.
  const float* rows[kFoldRows];
  float dots[kFoldRows];
  // The states of the fold: whole states only, each with its first row in
  // it and its number of Gaussians.
  uint32_t batch_state[kFoldRows];
  uint32_t batch_first[kFoldRows];
  uint32_t batch_count[kFoldRows];
  float best_of[kFoldRows];
  uint32_t pending = 0;
  uint32_t states = 0;
  // Whether row r is rows[0] + r * rl so far.
  bool strided = true;
  auto flush = [&]() {
    if (pending == 0) return;
    for (uint32_t h = 0; h < pending; h += kBatchRows) {
      const bool whole = pending - h >= kBatchRows;
      for (uint32_t r = pending; r < h + kBatchRows; ++r) rows[r] = rows[h];  // computed, not used
      dot_rows(rows + h, pending - h, rl, whole && strided, sp, vector, d, dots + h);
    }
    fold_states(dots, batch_first, batch_count, states, best_of);
    for (uint32_t j = 0; j < states; ++j) scorer->cache[batch_state[j]] = best_of[j];
    pending = 0;
    states = 0;
    strided = true;
  };
  for (uint32_t s = 0; s < count; ++s) {
    if (!is_sentinel(scorer->cache[s])) continue;
    const uint32_t c = gaussians_of(scorer->first_gaussian, scorer->num_states, scorer->num_gaussians, s);
#if defined(TSM_F4)
    if (c > 0 && s + 8 <= count && block_of_eight(scorer, s, c)) {
      // Eight unscored states of c Gaussians each, one state per lane: each
      // group of sums holds the next Gaussian of all eight, so the maxima
      // are taken lane by lane in Gaussian order with no regrouping.
      flush();
      const float* base = params + static_cast<size_t>(scorer->first_gaussian[s]) * rl;
      F4 b0 = f4::dup(-FLT_MAX), b1 = b0;
      for (uint32_t k0 = 0; k0 < c; k0 += 4) {
        const uint32_t groups = c - k0 < 4 ? c - k0 : 4;
        dot_states(base, rl, c, k0, groups, sp, vector, d, dots);
        for (uint32_t g = 0; g < groups; ++g) {
          b0 = f4_take_greater(fcmp::load4(dots + 8 * g), b0);
          b1 = f4_take_greater(fcmp::load4(dots + 8 * g + 4), b1);
        }
      }
      f4::st(scorer->cache + s, b0);
      f4::st(scorer->cache + s + 4, b1);
      s += 7;
      continue;
    }
#endif
    if (c == 0) {
      scorer->cache[s] = -FLT_MAX;
      continue;
    }
    const size_t first = scorer->first_gaussian[s];
    if (c > kFoldRows) {
      // A state larger than a fold: its Gaussians batch by batch, folded
      // in order with the best carried from one batch to the next.
      flush();
      float best = -FLT_MAX;
      for (uint32_t k0 = 0; k0 < c; k0 += kBatchRows) {
        const uint32_t n = c - k0 < kBatchRows ? c - k0 : kBatchRows;
        for (uint32_t r = 0; r < kBatchRows; ++r) rows[r] = params + (first + k0 + (r < n ? r : 0)) * rl;
        dot_rows(rows, n, rl, n == kBatchRows, sp, vector, d, dots);
        for (uint32_t r = 0; r < n; ++r)
          if (tolerant_greater(dots[r], best)) best = dots[r];
      }
      scorer->cache[s] = best;
      continue;
    }
    if (pending + c > kFoldRows) flush();
    batch_state[states] = s;
    batch_first[states] = pending;
    batch_count[states] = c;
    ++states;
    const float* row = params + first * rl;
    strided = strided && (pending == 0 || row == rows[0] + pending * rl);
    for (uint32_t k = 0; k < c; ++k) rows[pending + k] = row + k * rl;
    pending += c;
  }
  flush();
}

}  // namespace gss
