// Floating-point MFCC front end and end-point detector; see front_end_f.h.
#include "engine/float/front_end_f.h"

#include <math.h>
#include <string.h>

#include "engine/energy_epd.h"
#include "engine/epd_state_machine.h"
#include "engine/float/f4.h"
#include "engine/float/float_compare.h"
#include "engine/float/front_end_f_vec.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define TSM_FFT_F4_SSE 1
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define TSM_FFT_F4_NEON 1
#endif

namespace {

constexpr int32_t kFftFloats = FEATURE_EXTRACTION_FFT_SIZE;  // 512
constexpr int32_t kBins = FEATURE_EXTRACTION_NUM_BINS;       // 256
constexpr int32_t kBands = FEATURE_EXTRACTION_NUM_BANDS;
constexpr int32_t kCeps = FEATURE_EXTRACTION_NUM_CEPS;
constexpr int32_t kStatic = FEATURE_EXTRACTION_NUM_STATIC;
constexpr int32_t kRows = FEATURE_EXTRACTION_RING_ROWS;
constexpr int32_t kSubBuffers = FEATURE_EXTRACTION_NUM_SUB_BUFFERS;
constexpr int32_t kPrimingHop = 160;
constexpr int32_t kPrimingWindow = 480;
constexpr float kPreEmphasis = 0.97f;
constexpr float kC0Scale = 0.30151135f;  // sqrt(2/22)

// The larger of two magnitudes that are not NaN (no libm call).
inline float max_of(float a, float b) { return b > a ? b : a; }

// What a vector pass over x[0 .. i) gathered: eight partial sums in any
// order, the OR of the values as integers, the largest magnitude, and
// whether every value converted back unchanged.
struct IntegerSum {
    int32_t i = 0;
    float lanes[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    uint32_t bits = 0;
    float maxAbs = 0.0f;
    bool integers = true;
};

// The values from s.i on one by one, then the decision.
__attribute__((always_inline)) inline bool finish_integer_sum(const float* x, int32_t n, IntegerSum& s,
                                                              float* out) {
    for (int32_t i = s.i; i < n; ++i) {
        const float v = x[i];
        if (!(fabsf(v) < 2147483648.0f)) return false;  // also NaN
        const int32_t k = static_cast<int32_t>(v);
        if (static_cast<float>(k) != v) return false;
        s.bits |= static_cast<uint32_t>(k);
        s.maxAbs = max_of(s.maxAbs, fabsf(v));
        s.lanes[i & 7] += v;
    }
    if (!s.integers) return false;
    if (s.bits == 0) {  // every value is zero
        *out = 0.0f;
        return true;
    }
    int32_t z = __builtin_ctz(s.bits);
    if (z > 7) z = 7;
    if (static_cast<double>(n) * static_cast<double>(s.maxAbs) >= static_cast<double>(1u << (24 + z))) return false;
    float sum = 0.0f;
    for (float l : s.lanes) sum += l;
    *out = sum;
    return true;
}

// The sequential float sum x[0] + x[1] + ... of a frame whose values are
// all integers (as the engine's are: 16-bit samples times the gain, times
// 8) in any order, when that is provably the same value. With 2^z the
// largest power of two dividing every value and M the largest magnitude,
// every partial sum of any order is a multiple of 2^z of magnitude at most
// n M; when n M < 2^(24 + z) all are exact in single precision, so every
// order gives the exact sum. (A zero partial sum is +0 in every order: a
// sum starting at +0 never becomes -0.) The bound is also kept below 2^31,
// where the integer conversion holds. False when the frame does not
// qualify; the caller then sums in order.
bool exact_integer_sum(const float* x, int32_t n, float* out) {
    IntegerSum st;
    int32_t i = 0;
#if defined(TSM_FFT_F4_SSE)
    __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), m = _mm_setzero_ps();
    __m128i orBits = _mm_setzero_si128(), differ = _mm_setzero_si128();
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (; i + 8 <= n; i += 8) {
        const __m128 a = _mm_loadu_ps(x + i), b = _mm_loadu_ps(x + i + 4);
        // Out of range and NaN convert to INT32_MIN, which converts back
        // unequal (or to -2^31, which the bound refuses).
        const __m128i ia = _mm_cvttps_epi32(a), ib = _mm_cvttps_epi32(b);
        differ = _mm_or_si128(differ, _mm_castps_si128(_mm_or_ps(_mm_cmpneq_ps(_mm_cvtepi32_ps(ia), a),
                                                                  _mm_cmpneq_ps(_mm_cvtepi32_ps(ib), b))));
        orBits = _mm_or_si128(orBits, _mm_or_si128(ia, ib));
        m = _mm_max_ps(m, _mm_max_ps(_mm_andnot_ps(sign, a), _mm_andnot_ps(sign, b)));
        s0 = _mm_add_ps(s0, a);
        s1 = _mm_add_ps(s1, b);
    }
    st.integers = _mm_movemask_epi8(differ) == 0;
    _mm_storeu_ps(st.lanes, s0);
    _mm_storeu_ps(st.lanes + 4, s1);
    uint32_t ob[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ob), orBits);
    st.bits = ob[0] | ob[1] | ob[2] | ob[3];
    float mb[4];
    _mm_storeu_ps(mb, m);
    st.maxAbs = max_of(max_of(mb[0], mb[1]), max_of(mb[2], mb[3]));
#elif defined(TSM_FFT_F4_NEON)
    float32x4_t s0 = vdupq_n_f32(0.0f), s1 = vdupq_n_f32(0.0f), m = vdupq_n_f32(0.0f);
    uint32x4_t same = vdupq_n_u32(~0u), orBits = vdupq_n_u32(0u);
    for (; i + 8 <= n; i += 8) {
        const float32x4_t a = vld1q_f32(x + i), b = vld1q_f32(x + i + 4);
        // The conversion saturates (NaN to 0); such values convert back
        // unequal, or to +-2^31, which the bound refuses.
        const int32x4_t ia = vcvtq_s32_f32(a), ib = vcvtq_s32_f32(b);
        same = vandq_u32(same, vandq_u32(vceqq_f32(vcvtq_f32_s32(ia), a), vceqq_f32(vcvtq_f32_s32(ib), b)));
        orBits = vorrq_u32(orBits, vreinterpretq_u32_s32(vorrq_s32(ia, ib)));
        m = vmaxq_f32(m, vmaxq_f32(vabsq_f32(a), vabsq_f32(b)));
        s0 = vaddq_f32(s0, a);
        s1 = vaddq_f32(s1, b);
    }
    st.integers = vminvq_u32(same) == ~0u;
    vst1q_f32(st.lanes, s0);
    vst1q_f32(st.lanes + 4, s1);
    uint32_t ob[4];
    vst1q_u32(ob, orBits);
    st.bits = ob[0] | ob[1] | ob[2] | ob[3];
    st.maxAbs = vmaxvq_f32(m);
#endif
    st.i = i;
    return finish_integer_sum(x, n, st, out);
}

#if defined(TSM_PRE_AVX)
// exact_integer_sum sixteen values at a time (the integer bits are ORed
// as floats: AVX has no 256-bit integer operations).
__attribute__((target("avx"))) bool exact_integer_sum_avx(const float* x, int32_t n, float* out) {
    IntegerSum st;
    int32_t i = 0;
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), m = _mm256_setzero_ps();
    __m256 orBits = _mm256_setzero_ps(), differ = _mm256_setzero_ps();
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (; i + 16 <= n; i += 16) {
        const __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x + i + 8);
        const __m256i ia = _mm256_cvttps_epi32(a), ib = _mm256_cvttps_epi32(b);
        differ = _mm256_or_ps(differ, _mm256_or_ps(_mm256_cmp_ps(_mm256_cvtepi32_ps(ia), a, _CMP_NEQ_UQ),
                                                   _mm256_cmp_ps(_mm256_cvtepi32_ps(ib), b, _CMP_NEQ_UQ)));
        orBits = _mm256_or_ps(orBits, _mm256_or_ps(_mm256_castsi256_ps(ia), _mm256_castsi256_ps(ib)));
        m = _mm256_max_ps(m, _mm256_max_ps(_mm256_andnot_ps(sign, a), _mm256_andnot_ps(sign, b)));
        s0 = _mm256_add_ps(s0, a);
        s1 = _mm256_add_ps(s1, b);
    }
    st.integers = _mm256_movemask_ps(differ) == 0;
    _mm256_storeu_ps(st.lanes, _mm256_add_ps(s0, s1));  // exact when the sum is
    uint32_t ob[8];
    _mm256_storeu_ps(reinterpret_cast<float*>(ob), orBits);
    st.bits = ob[0] | ob[1] | ob[2] | ob[3] | ob[4] | ob[5] | ob[6] | ob[7];
    float mb[8];
    _mm256_storeu_ps(mb, m);
    for (float v : mb) st.maxAbs = max_of(st.maxAbs, v);
    st.i = i;
    return finish_integer_sum(x, n, st, out);
}
#endif

// The steps of fSP_PreProcessing on valid arguments.
// The n floats at a and at b do not overlap.
inline bool apart(const float* a, const float* b, int32_t n) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    const uintptr_t bytes = static_cast<uintptr_t>(n) * sizeof(float);
    return x >= y + bytes || y >= x + bytes;
}

template <bool (*ExactSum)(const float*, int32_t, float*)>
__attribute__((always_inline)) inline void pre_processing(const float* frame, float* centered, int32_t n,
                                                          const float* window, float* prev, float* fft) {
    float sum = 0.0f;
    if (!ExactSum(frame, n, &sum))
        for (int32_t i = 0; i < n; ++i) sum += frame[i];
    const float mean = sum / static_cast<float>(n);
    for (int32_t i = 0; i < n; ++i) centered[i] = frame[i] - mean;
    // Pre-emphasis against the sample before each one; the first sample's
    // predecessor is the last mean-removed sample of the previous frame.
    // Written without a carried value so that the loop runs in vectors.
    fft[0] = window[0] * (centered[0] - kPreEmphasis * *prev);
    if (apart(frame, centered, n) && apart(frame, fft, n) && apart(centered, fft, n)) {
        // Each mean-removed sample made again from the frame (the same
        // operation on the same values): reading the just written
        // `centered` across vector boundaries would stall on the stores.
        // The vectors start at sample 8, so that the FFT's loads meet
        // whole stores.
        const int32_t head = n < 8 ? n : 8;
        for (int32_t i = 1; i < head; ++i) fft[i] = window[i] * ((frame[i] - mean) - kPreEmphasis * (frame[i - 1] - mean));
        for (int32_t i = 8; i < n; ++i) fft[i] = window[i] * ((frame[i] - mean) - kPreEmphasis * (frame[i - 1] - mean));
    } else {
        for (int32_t i = 1; i < n; ++i) fft[i] = window[i] * (centered[i] - kPreEmphasis * centered[i - 1]);
    }
    *prev = centered[n - 1];
    for (int32_t i = n; i < kFftFloats; ++i) fft[i] = 0.0f;
}

inline uint64_t round_up8(uint64_t v) { return (v + 7u) & ~uint64_t(7); }

inline int32_t ring_row(int32_t t) {
    int32_t r = t % kRows;
    return r < 0 ? r + kRows : r;
}

uint64_t ring_stride(const _FeatureExtractionParamType_f* p) {
    return (static_cast<uint64_t>(p->numFeatures) + 1u) & ~uint64_t(1);
}

// Sub-buffer sizes in bytes, in 64 bits (a huge feature count must not wrap).
uint64_t sub_buffer_size(const _FeatureExtractionParamType_f* p, int32_t index) {
    switch (index) {
        case 0:
        case 1: return round_up8(static_cast<uint64_t>(p->window) * 4u);
        case 2: return kFftFloats * sizeof(float);
        case 3: return kBins * sizeof(float);
        case 4: return kBands * sizeof(float);
        default: return ring_stride(p) * (p->deltaFlag != 0 ? kRows : 1) * sizeof(float);
    }
}

uint64_t total_size(const _FeatureExtractionParamType_f* p) {
    uint64_t total = 0;
    for (int32_t i = 0; i < kSubBuffers; ++i) total += sub_buffer_size(p, i);
    return total;
}

bool config_is_safe(const _FeatureExtractionParamType_f* p) {
    const uint32_t shift = p->shift, window = p->window;
    if (shift == 0 || shift > window) return false;
    if (window > static_cast<uint32_t>(kFftFloats)) return false;
    if (p->numFeatures < static_cast<uint32_t>(kStatic)) return false;
    if (total_size(p) > UINT32_MAX) return false;
    if (p->deltaFlag != 0) {
        // Priming writes fixed 160-sample hops into a 480-sample frame, and a
        // row holds statics, deltas and delta-deltas.
        if (p->numFeatures < 3u * kStatic) return false;
        if (window != static_cast<uint32_t>(kPrimingWindow) || shift != static_cast<uint32_t>(kPrimingHop))
            return false;
    }
    return true;
}

float* row_ptr(_FeatureExtractionDataType_f* s, int32_t t) {
    const int32_t row = s->params.deltaFlag != 0 ? ring_row(t) : 0;
    return s->ring + static_cast<size_t>(row) * s->ringStride;
}

// Starts the delta sums of rows 0, 1, 2 (positions to..to+12) from the
// values at `from` of row 0, with the edge copies v(-1) = v(-2) = v(0).
void start_edge_sums(_FeatureExtractionDataType_f* s, int32_t from, int32_t to) {
    float* r0 = row_ptr(s, 0);
    float* r1 = row_ptr(s, 1);
    float* r2 = row_ptr(s, 2);
    for (int32_t d = 0; d < kStatic; ++d) {
        const float v = r0[from + d];
        r0[to + d] = -3.0f * v;
        r1[to + d] = -3.0f * v;
        r2[to + d] = -2.0f * v;
    }
}

void advance(_FeatureExtractionDataType_f* s) {
    if (s->stage < INT32_MAX) s->stage += 1;
    s->t = static_cast<int16_t>(ring_row(s->t + 1));
}

// The delta-based path needs the standard framing and a full row.
bool delta_layout_ok(const _FeatureExtractionDataType_f* s) {
    return s->params.window == kPrimingWindow && s->params.shift == kPrimingHop &&
           s->ringStride >= 3u * kStatic && s->params.deltaFlag != 0;
}

// Tolerant comparisons of the end-point detector's float edge values.
struct TolerantCompare {
    static bool at_least(float a, float b) { return !tolerant_greater(b, a); }
    static bool above(float a, float b) { return tolerant_greater(a, b); }
};

}  // namespace

namespace front_end_f {

// Four bins at a time: the same products, sum and correctly rounded square
// root per lane as the scalar loop.
void power_spectrum_base(const float* fft, float* magnitude) {
    static_assert(kBins % 8 == 0, "whole vectors of bins");
#if defined(TSM_FFT_F4_SSE)
    for (int32_t k = 0; k < kBins; k += 4) {
        const __m128 a = _mm_loadu_ps(fft + 2 * k), b = _mm_loadu_ps(fft + 2 * k + 4);
        const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(magnitude + k, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))));
    }
#elif defined(TSM_FFT_F4_NEON)
    for (int32_t k = 0; k < kBins; k += 4) {
        const float32x4x2_t v = vld2q_f32(fft + 2 * k);
        vst1q_f32(magnitude + k,
                  vsqrtq_f32(vaddq_f32(vmulq_f32(v.val[0], v.val[0]), vmulq_f32(v.val[1], v.val[1]))));
    }
#else
    for (int32_t k = 0; k < kBins; ++k) {
        const float re = fft[2 * k], im = fft[2 * k + 1];
        magnitude[k] = sqrtf(re * re + im * im);
    }
#endif
}

#if defined(TSM_PRE_AVX)
// The same eight bins at a time.
__attribute__((target("avx"))) void power_spectrum_avx(const float* fft, float* magnitude) {
    for (int32_t k = 0; k < kBins; k += 8) {
        const __m256 a = _mm256_loadu_ps(fft + 2 * k), b = _mm256_loadu_ps(fft + 2 * k + 8);
        const __m256 lo = _mm256_permute2f128_ps(a, b, 0x20), hi = _mm256_permute2f128_ps(a, b, 0x31);
        const __m256 re = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 im = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
        _mm256_storeu_ps(magnitude + k, _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im))));
    }
}
#endif

void pre_processing_base(const float* frame, float* centered, int32_t n, const float* window, float* prev,
                         float* fft) {
    pre_processing<exact_integer_sum>(frame, centered, n, window, prev, fft);
}

#if defined(TSM_PRE_AVX)
// The same loops in eight lanes (the operations per sample are the same).
__attribute__((target("avx"))) void pre_processing_avx(const float* frame, float* centered, int32_t n,
                                                       const float* window, float* prev, float* fft) {
    pre_processing<exact_integer_sum_avx>(frame, centered, n, window, prev, fft);
}
#endif

void cepstrum_scalar(const float* logBands, float* cepstra) {
    for (int32_t c = 0; c < kCeps; ++c) {
        float acc = 0.0f;
        for (int32_t b = 0; b < kBands; ++b) acc += logBands[b] * F32_DCTCoef[c * kBands + b];
        cepstra[c] = acc * F32_Lifter[c];
    }
    float sum = 0.0f;
    for (int32_t b = 0; b < kBands; ++b) sum += logBands[b];
    cepstra[kCeps] = kC0Scale * sum;
}

#if defined(TSM_F4)
// Cepstra c .. c + 3 per vector, from the DCT's columns.
void cepstrum_vec4(const float* logBands, float* cepstra) {
    using namespace f4;
    static_assert(kCeps == 12, "three vectors of cepstra");
    F4 a0 = zero(), a1 = zero(), a2 = zero();
    float sum = 0.0f;
    for (int32_t b = 0; b < kBands; ++b) {
        const F4 v = dup(logBands[b]);
        const float* col = F32_DCTCoefT + b * kCeps;
        a0 = add(a0, mul(v, ld(col)));
        a1 = add(a1, mul(v, ld(col + 4)));
        a2 = add(a2, mul(v, ld(col + 8)));
        sum += logBands[b];
    }
    st(cepstra, mul(a0, ld(F32_Lifter)));
    st(cepstra + 4, mul(a1, ld(F32_Lifter + 4)));
    st(cepstra + 8, mul(a2, ld(F32_Lifter + 8)));
    cepstra[kCeps] = kC0Scale * sum;
}
#endif

}  // namespace front_end_f

extern "C" {

int32_t FeatureExtraction_getBufferSize_f(const _FeatureExtractionParamType_f* params,
                                          int32_t index, uint32_t* size) {
    if (params == nullptr || size == nullptr) return FEATURE_EXTRACTION_NULL;
    if (index < 0 || index >= kSubBuffers) return FEATURE_EXTRACTION_BAD_INDEX;
    const uint64_t n = sub_buffer_size(params, index);
    if (n > UINT32_MAX) return FEATURE_EXTRACTION_BAD_CONFIG;
    *size = static_cast<uint32_t>(n);
    return FEATURE_EXTRACTION_OK;
}

int32_t FeatureExtraction_getTotalBufferSize_f(const _FeatureExtractionParamType_f* params,
                                               uint32_t* size) {
    if (params == nullptr || size == nullptr) return FEATURE_EXTRACTION_NULL;
    const uint64_t n = total_size(params);
    if (n > UINT32_MAX) return FEATURE_EXTRACTION_BAD_CONFIG;
    *size = static_cast<uint32_t>(n);
    return FEATURE_EXTRACTION_OK;
}

void* FeatureExtraction_getBufferPtr_f(const _FeatureExtractionParamType_f* params, void* base,
                                       int32_t index) {
    if (params == nullptr || index > kSubBuffers) return nullptr;
    uint64_t offset = 0;
    for (int32_t i = 0; i < index; ++i) offset += sub_buffer_size(params, i);
    if (offset > UINT32_MAX) return nullptr;
    return static_cast<uint8_t*>(base) + offset;
}

int32_t FeatureExtraction_init_f(_FeatureExtractionDataType_f* state,
                                 const _FeatureExtractionParamType_f* params, void* buffer) {
    if (state == nullptr || params == nullptr || buffer == nullptr || params->windowTable == nullptr)
        return FEATURE_EXTRACTION_NULL;
    if (!config_is_safe(params)) return FEATURE_EXTRACTION_BAD_CONFIG;
    if ((reinterpret_cast<uintptr_t>(buffer) & 7u) != 0) return FEATURE_EXTRACTION_BAD_CONFIG;
    state->params = *params;
    float* sub[kSubBuffers];
    for (int32_t i = 0; i < kSubBuffers; ++i)
        sub[i] = static_cast<float*>(FeatureExtraction_getBufferPtr_f(params, buffer, i));
    state->frame = sub[0];
    state->centered = sub[1];
    state->fft = sub[2];
    state->magnitude = sub[3];
    state->bands = sub[4];
    state->ring = sub[5];
    state->ringStride = static_cast<uint32_t>(ring_stride(params));
    // Start from a defined buffer: the ring's delta sums read-modify-write
    // rows before they are first filled.
    memset(buffer, 0, static_cast<size_t>(total_size(params)));
    return FeatureExtraction_reinit_f(state);
}

int32_t FeatureExtraction_reinit_f(_FeatureExtractionDataType_f* state) {
    if (state == nullptr) return FEATURE_EXTRACTION_NULL;
    state->t = 0;
    state->stage = -2;
    state->prevSample = 0.0f;
    return FEATURE_EXTRACTION_OK;
}

int32_t FeatureExtraction_extract_feature_f(_FeatureExtractionDataType_f* state,
                                            const float* samples, float** feature) {
    if (state == nullptr || samples == nullptr || feature == nullptr) return FEATURE_EXTRACTION_NULL;
    if (state->params.window != 480 && state->params.window != 320) return FEATURE_EXTRACTION_BAD_CONFIG;
    if (state->params.deltaFlag == 0) {
        int32_t r = FeatureExtraction_build_one_block_f(state, samples);
        if (r != FEATURE_EXTRACTION_OK) return r;
        FeatureExtraction_compute_feature_f(state);
        *feature = row_ptr(state, state->t);
        return FEATURE_EXTRACTION_OK;
    }
    if (!delta_layout_ok(state)) return FEATURE_EXTRACTION_BAD_CONFIG;
    if (FeatureExtraction_prologue_f(state, samples, feature) == 0) return FEATURE_EXTRACTION_NOT_READY;
    // Stage 3 and later: statics of the new frame, then one delta update of
    // the statics and one of the deltas two rows back.
    FeatureExtraction_build_one_block_f(state, samples);
    FeatureExtraction_compute_feature_f(state);
    const int32_t t = state->t;
    FeatureExtraction_compute_delta_f(state, static_cast<int16_t>(t), 0, kStatic);
    FeatureExtraction_compute_delta_f(state, static_cast<int16_t>(ring_row(t - 2)), kStatic, 2 * kStatic);
    int32_t result = FEATURE_EXTRACTION_NOT_READY;
    if (state->stage >= 4) {
        *feature = row_ptr(state, t - 4);
        result = FEATURE_EXTRACTION_OK;
    }
    advance(state);
    return result;
}

int32_t FeatureExtraction_prologue_f(_FeatureExtractionDataType_f* state, const float* samples,
                                     float** feature) {
    if (state == nullptr || samples == nullptr || feature == nullptr) return FEATURE_EXTRACTION_NULL;
    const int32_t stage = state->stage;
    if (stage < -2 || stage > 2) return 1;
    if (!delta_layout_ok(state)) return FEATURE_EXTRACTION_BAD_CONFIG;
    if (stage < 0) {
        // Stages -2 and -1 fill the first two thirds of the frame.
        memcpy(state->frame + (stage + 2) * kPrimingHop, samples, kPrimingHop * sizeof(float));
    } else if (stage == 0) {
        memcpy(state->frame + 2 * kPrimingHop, samples, kPrimingHop * sizeof(float));
        state->t = 0;
        FeatureExtraction_compute_feature_f(state);
        start_edge_sums(state, 0, kStatic);
        *feature = row_ptr(state, 0);
    } else {
        FeatureExtraction_build_one_block_f(state, samples);
        FeatureExtraction_compute_feature_f(state);
        const float* s = row_ptr(state, state->t);
        float* r0 = row_ptr(state, 0);
        if (stage == 1) {
            float* r2 = row_ptr(state, 2);
            float* r3 = row_ptr(state, 3);
            for (int32_t d = 0; d < kStatic; ++d) {
                const float v = s[d];
                r0[kStatic + d] += v;
                r2[kStatic + d] -= v;
                r3[kStatic + d] = -2.0f * v;
            }
        } else {
            float* r1 = row_ptr(state, 1);
            float* r3 = row_ptr(state, 3);
            float* r4 = row_ptr(state, 4);
            for (int32_t d = 0; d < kStatic; ++d) {
                const float v = s[d];
                r0[kStatic + d] += 2.0f * v;
                r0[kStatic + d] /= 10.0f;
                r1[kStatic + d] += v;
                r3[kStatic + d] -= v;
                r4[kStatic + d] = -2.0f * v;
            }
            start_edge_sums(state, kStatic, 2 * kStatic);
        }
    }
    advance(state);
    return 0;
}

int32_t FeatureExtraction_build_one_block_f(_FeatureExtractionDataType_f* state,
                                            const float* samples) {
    if (state == nullptr || samples == nullptr) return FEATURE_EXTRACTION_NULL;
    const uint32_t shift = state->params.shift, window = state->params.window;
    if (window != shift && window <= shift) return FEATURE_EXTRACTION_BAD_CONFIG;
    if (shift < window) memmove(state->frame, state->frame + shift, (window - shift) * sizeof(float));
    memcpy(state->frame + (window - shift), samples, shift * sizeof(float));
    return FEATURE_EXTRACTION_OK;
}

int32_t FeatureExtraction_compute_feature_f(_FeatureExtractionDataType_f* state) {
    if (state == nullptr) return FEATURE_EXTRACTION_NULL;
    fSP_PreProcessing(state->frame, state->centered, state->params.window, state->params.windowTable,
                      &state->prevSample, state->fft);
    fSP_FFT(state->fft);
    fSP_GetPowerSpectrum(state->fft, state->magnitude);
    fSP_GetFilterBank(state->magnitude, state->bands);
    fSP_GetLogFilterBank(state->bands);
    fSP_GetCepstrum(state->bands, row_ptr(state, state->t));
    FeatureExtraction_adjust_feature_f(state);
    return FEATURE_EXTRACTION_OK;
}

void FeatureExtraction_compute_delta_f(_FeatureExtractionDataType_f* state, int16_t t, int16_t from,
                                       int16_t to) {
    // Both 13-value groups must lie inside a row of the 7-row ring.
    if (state == nullptr || state->params.deltaFlag == 0 || from < 0 || to < 0 ||
        static_cast<uint32_t>(from) + kStatic > state->ringStride ||
        static_cast<uint32_t>(to) + kStatic > state->ringStride)
        return;
    const float* cur = row_ptr(state, t);
    float* m2 = row_ptr(state, t - 2);
    float* m1 = row_ptr(state, t - 1);
    float* p1 = row_ptr(state, t + 1);
    float* p2 = row_ptr(state, t + 2);
    for (int32_t d = 0; d < kStatic; ++d) {
        const float v = cur[from + d];
        m2[to + d] += 2.0f * v;
        m2[to + d] /= 10.0f;  // row t-2 is final
        m1[to + d] += v;
        p1[to + d] -= v;
        p2[to + d] = -2.0f * v;
    }
}

void FeatureExtraction_adjust_feature_f(_FeatureExtractionDataType_f* state) {
    if (state == nullptr) return;
    float* row = row_ptr(state, state->t);
    for (int32_t c = 0; c < kCeps; ++c) row[c] *= 2.0f;
    row[kCeps] *= 4.0f;
}

int32_t FeatureExtraction_stop(_FeatureExtractionDataType* state) {
    return state == nullptr ? FEATURE_EXTRACTION_NULL : FEATURE_EXTRACTION_OK;
}

int32_t FeatureExtraction_stop_f(_FeatureExtractionDataType_f* state) {
    return state == nullptr ? FEATURE_EXTRACTION_NULL : FEATURE_EXTRACTION_OK;
}

void fSP_PreProcessing(const float* frame, float* centered, int32_t n, const float* window,
                       float* prev, float* fft) {
    if (frame == nullptr || centered == nullptr || window == nullptr || prev == nullptr ||
        fft == nullptr || n < 1 || n > kFftFloats)
        return;
#if defined(TSM_PRE_AVX)
    if (__builtin_cpu_supports("avx")) return front_end_f::pre_processing_avx(frame, centered, n, window, prev, fft);
#endif
    front_end_f::pre_processing_base(frame, centered, n, window, prev, fft);
}

void fSP_FFT(float* fft) {
    if (fft != nullptr) F32_r_fft(fft);
}

void fSP_GetPowerSpectrum(const float* fft, float* magnitude) {
    if (fft == nullptr || magnitude == nullptr) return;
#if defined(TSM_PRE_AVX)
    if (__builtin_cpu_supports("avx")) return front_end_f::power_spectrum_avx(fft, magnitude);
#endif
    front_end_f::power_spectrum_base(fft, magnitude);
}

void fSP_GetFilterBank(const float* magnitude, float* bands) {
    if (magnitude == nullptr || bands == nullptr) return;
    // Two neighbouring bands (of about the same width) per loop, so that
    // their sums advance side by side; each is 0 plus its terms in bin order.
    static_assert(kBands % 2 == 0, "pairs of bands");
    const float* w = F32_MelFBCoef;
    for (int32_t b = 0; b < kBands; b += 2) {
        const int32_t f0 = MelFBIndex_f[2 * b], f1 = MelFBIndex_f[2 * b + 2];
        const int32_t n0 = MelFBIndex_f[2 * b + 1] >= f0 ? MelFBIndex_f[2 * b + 1] - f0 + 1 : 0;
        const int32_t n1 = MelFBIndex_f[2 * b + 3] >= f1 ? MelFBIndex_f[2 * b + 3] - f1 + 1 : 0;
        const float* m0 = magnitude + f0;
        const float* m1 = magnitude + f1;
        const float* w0 = w;
        const float* w1 = w + n0;
        const int32_t both = n0 < n1 ? n0 : n1;
        float s0 = 0.0f, s1 = 0.0f;
        int32_t j = 0;
        for (; j < both; ++j) {
            s0 += m0[j] * w0[j];
            s1 += m1[j] * w1[j];
        }
        for (int32_t k = j; k < n0; ++k) s0 += m0[k] * w0[k];
        for (int32_t k = j; k < n1; ++k) s1 += m1[k] * w1[k];
        bands[b] = s0;
        bands[b + 1] = s1;
        w += n0 + n1;
    }
}

void fSP_GetLogFilterBank(float* bands) {
    if (bands == nullptr) return;
    for (int32_t b = 0; b < kBands; ++b) {
        // Values within the tolerance of 1.0 stay.
        if (tolerant_less(bands[b], 1.0f)) bands[b] = 1.0f;
        bands[b] = log10f(bands[b]);
    }
}

void fSP_GetCepstrum(const float* logBands, float* cepstra) {
    if (logBands == nullptr || cepstra == nullptr) return;
#if defined(TSM_F4)
    front_end_f::cepstrum_vec4(logBands, cepstra);
#else
    front_end_f::cepstrum_scalar(logBands, cepstra);
#endif
}

int32_t Epd_init_f(Epd_f* state, float rise, float fall) {
    if (state == nullptr) return EPD_NULL;
    state->rise = rise;
    state->fall = fall;
    return Epd_reinit_f(state);
}

int32_t Epd_reinit_f(Epd_f* state) {
    if (state == nullptr) return EPD_NULL;
    epd_sm::reset(state);
    return EPD_OK;
}

int32_t Epd_compute_edge_f(const Epd_f* state, float* edge) {
    if (state == nullptr || edge == nullptr) return EPD_NULL;
    int32_t pos = state->writeIndex;
    if (pos < 0 || pos >= EPD_HISTORY) pos = 0;
    float e = 0.0f;
    for (int32_t i = 0; i < EPD_HISTORY; ++i) {
        e += state->history[pos] * Epd_edge_taps_f[i];
        if (++pos == EPD_HISTORY) pos = 0;
    }
    *edge = e;
    return EPD_OK;
}

int32_t Epd_process_f(Epd_f* state, int16_t* stateOut, float c0) {
    if (state == nullptr || stateOut == nullptr) return EPD_NULL;
    if (!epd_sm::push(state, c0)) return EPD_PRIMING;
    float e;
    Epd_compute_edge_f(state, &e);
    epd_sm::step<TolerantCompare>(state, e);
    *stateOut = state->state;
    return EPD_OK;
}

}  // extern "C"
