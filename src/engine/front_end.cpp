// Fixed-point MFCC front end; see front_end.h.
#include "engine/front_end.h"

#include <string.h>

#include "dsp/basic_op.h"
#include "dsp/basic_op_internal.h"
#include "dsp/fft.h"
#include "dsp/tavrik_math.h"
#include "dsp/tavrik_math_internal.h"

namespace {

constexpr uint32_t kFftAreaBytes = 4096;
constexpr uint32_t kSpectrumBytes = 4112;
constexpr uint32_t kPowerBytes = 1024;
constexpr uint32_t kBandBytes = 88;
constexpr uintptr_t kFftAlign = 2048;
constexpr int32_t kRows = FEATURE_EXTRACTION_RING_ROWS;
constexpr int32_t kStatic = FEATURE_EXTRACTION_NUM_STATIC;
constexpr int32_t kBands = FEATURE_EXTRACTION_NUM_BANDS;
constexpr int32_t kCeps = FEATURE_EXTRACTION_NUM_CEPS;
constexpr int32_t kPrimingHop = 160;
constexpr int32_t kPrimingWindow = 480;

// Saturations that raise the overflow flag (inline forms of the basic
// operations), and arithmetic right shifts that are defined for negative
// values.
using tsm_fx::sat16;
using tsm_fx::sat32;
inline int64_t asr64(int64_t x, unsigned n) { return x >= 0 ? (x >> n) : ~((~x) >> n); }
inline int32_t asr32(int32_t x, unsigned n) { return x >= 0 ? (x >> n) : ~((~x) >> n); }
inline int16_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }
inline int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

inline int32_t ring_row(int32_t t) {
    int32_t r = t % kRows;
    return r < 0 ? r + kRows : r;
}

inline uint64_t round_up8(uint64_t v) { return (v + 7u) & ~uint64_t(7); }

uint64_t ring_stride(const _FeatureExtractionParamType* p) {
    return (static_cast<uint64_t>(p->numFeatures) + 3u) & ~uint64_t(3);
}

// Sub-buffer sizes in bytes, in 64 bits (a huge feature count must not wrap).
uint64_t sub_buffer_size(const _FeatureExtractionParamType* p, int32_t index) {
    switch (index) {
        case 0: return round_up8(static_cast<uint64_t>(p->window) * 2u);
        case 1: return kFftAreaBytes;
        case 2: return kSpectrumBytes;
        case 3: return kPowerBytes;
        case 4: return kBandBytes;
        default: return ring_stride(p) * 14u;
    }
}

uint64_t total_size(const _FeatureExtractionParamType* p) {
    uint64_t total = 0;
    for (int32_t i = 0; i < FEATURE_EXTRACTION_NUM_SUB_BUFFERS; ++i) total += sub_buffer_size(p, i);
    return total;
}

bool config_is_safe(const _FeatureExtractionParamType* p) {
    const uint32_t shift = p->shift, window = p->window;
    if (shift == 0 || shift > window) return false;
    if (window > FEATURE_EXTRACTION_FFT_SIZE) return false;
    // The onset gate reads windowTable[3i + 1] for i < shift.
    if (3u * shift - 2u >= window) return false;
    if (p->numFeatures < static_cast<uint32_t>(kStatic)) return false;
    if (total_size(p) > UINT32_MAX) return false;
    if (p->deltaFlag != 0) {
        // Priming writes fixed 160-sample hops into a 480-sample frame, and a
        // row holds statics, deltas and delta-deltas.
        if (p->numFeatures < 3u * kStatic) return false;
        if (window != kPrimingWindow || shift != kPrimingHop) return false;
    }
    return true;
}

int16_t* row_ptr(_FeatureExtractionDataType* s, int32_t t) {
    return s->ring + static_cast<size_t>(ring_row(t)) * s->ringStride;
}

// Onset gate level of one hop: RMS of the hop weighted by every third window
// value, Q13.
int32_t onset_level(const _FeatureExtractionDataType* s, const int16_t* x) {
    const uint32_t shift = s->params.shift;
    const int16_t* w = s->params.windowTable;
    const uint64_t limit = uint64_t(1) << 44;
    uint64_t e = 0;
    for (uint32_t i = 0; i < shift && e < limit; ++i) {
        int64_t v = static_cast<int64_t>(w[3 * i + 1]) * x[i];
        e += static_cast<uint64_t>(v * v);  // |v| <= 2^30: no overflow
    }
    int32_t r;
    if (e >= limit) {
        giOverflow = 1;
        r = 0x7fffffff;
    } else {
        r = static_cast<int32_t>(e >> 13);
    }
    return sqrt_compute(divide_int32(r, static_cast<int32_t>(shift)), 18, 18);
}

// Starts the delta sums of rows 0, 1, 2 (positions to..to+12) from the
// values at `from` of row 0, with the edge copies v(-1) = v(-2) = v(0).
void start_edge_sums(_FeatureExtractionDataType* s, int32_t from, int32_t to) {
    int16_t* r0 = row_ptr(s, 0);
    int16_t* r1 = row_ptr(s, 1);
    int16_t* r2 = row_ptr(s, 2);
    for (int32_t d = 0; d < kStatic; ++d) {
        int32_t v = r0[from + d];
        r0[to + d] = wrap16(-3 * v);
        r1[to + d] = wrap16(-3 * v);
        r2[to + d] = wrap16(-2 * v);
    }
}

// tavrikLib_preprocess of the frame's samples scaled by 8, in one pass. The
// samples bound every value: the sum of at most 512 samples (< 2^28) needs
// no 64-bit path, |x - mean| <= 2^19, the pre-emphasised value stays within
// 2^20 and the windowed one within 2^22, so no saturation can occur and the
// results (and the untouched flag) are those of the general function.
// The 64-bit products are formed exactly from 13-bit pieces in 32 bits
// (v = 8192 vh + vl, 0 <= vl < 8192), so that the loop vectorises:
//   (p * 7946) >> 13 = p + ((-246 p) >> 13) = p - 246 ph + ((-246 pl) >> 13),
//   (e * w) >> 13 = eh w + ((el w) >> 13).
void preprocess_frame(const int16_t* frame, int32_t n, const int16_t* window, int32_t* x) {
    int32_t sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += static_cast<int32_t>(frame[i]) * 8;
    const int32_t mean = divide_int32(sum, n);
    const int32_t first = static_cast<int32_t>(frame[0]) * 8 - mean;
    x[0] = static_cast<int32_t>(asr64(asr64(static_cast<int64_t>(first) * 246, 13) * window[0], 13));
    for (int32_t i = 1; i < n; ++i) {
        const int32_t cur = static_cast<int32_t>(frame[i]) * 8 - mean;
        const int32_t prev = static_cast<int32_t>(frame[i - 1]) * 8 - mean;
        const int32_t ph = asr32(prev, 13), pl = prev & 8191;
        const int32_t e = cur - (prev - 246 * ph + asr32(-246 * pl, 13));
        const int32_t eh = asr32(e, 13), el = e & 8191;
        x[i] = eh * window[i] + asr32(el * window[i], 13);
    }
}

}  // namespace

extern "C" {

int32_t FeatureExtraction_getBufferSize(const _FeatureExtractionParamType* params, int32_t index,
                                        uint32_t* size) {
    if (params == nullptr || size == nullptr) return FEATURE_EXTRACTION_NULL;
    if (index < 0 || index >= FEATURE_EXTRACTION_NUM_SUB_BUFFERS) return FEATURE_EXTRACTION_BAD_INDEX;
    uint64_t n = sub_buffer_size(params, index);
    if (n > UINT32_MAX) return FEATURE_EXTRACTION_BAD_CONFIG;
    *size = static_cast<uint32_t>(n);
    return FEATURE_EXTRACTION_OK;
}

int32_t FeatureExtraction_getTotalBufferSize(const _FeatureExtractionParamType* params,
                                             uint32_t* size) {
    if (params == nullptr || size == nullptr) return FEATURE_EXTRACTION_NULL;
    uint64_t n = total_size(params);
    if (n > UINT32_MAX) return FEATURE_EXTRACTION_BAD_CONFIG;
    *size = static_cast<uint32_t>(n);
    return FEATURE_EXTRACTION_OK;
}

void* FeatureExtraction_getBufferPtr(const _FeatureExtractionParamType* params, void* base,
                                     int32_t index) {
    if (params == nullptr || index > FEATURE_EXTRACTION_NUM_SUB_BUFFERS) return nullptr;
    uint64_t offset = 0;
    for (int32_t i = 0; i < index; ++i) offset += sub_buffer_size(params, i);
    if (offset > UINT32_MAX) return nullptr;
    // Integer arithmetic: a null base gives the offset itself (callers size
    // layouts that way) without offsetting a null pointer.
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(offset));
}

int32_t FeatureExtraction_init(_FeatureExtractionDataType* state,
                               const _FeatureExtractionParamType* params, void* buffer) {
    if (state == nullptr || params == nullptr || buffer == nullptr || params->windowTable == nullptr)
        return FEATURE_EXTRACTION_NULL;
    if (!config_is_safe(params)) return FEATURE_EXTRACTION_BAD_CONFIG;
    if ((reinterpret_cast<uintptr_t>(buffer) & 7u) != 0) return FEATURE_EXTRACTION_BAD_CONFIG;
    state->params = *params;
    uint8_t* sub[FEATURE_EXTRACTION_NUM_SUB_BUFFERS];
    for (int32_t i = 0; i < FEATURE_EXTRACTION_NUM_SUB_BUFFERS; ++i)
        sub[i] = static_cast<uint8_t*>(FeatureExtraction_getBufferPtr(params, buffer, i));
    state->frame = reinterpret_cast<int16_t*>(sub[0]);
    state->fftArea = sub[1];
    state->spectrum = reinterpret_cast<int64_t*>(sub[2]);
    state->power = reinterpret_cast<int32_t*>(sub[3]);
    state->bands = reinterpret_cast<int32_t*>(sub[4]);
    state->ring = reinterpret_cast<int16_t*>(sub[5]);
    // First multiple of 2048 strictly above the sub-buffer's start; the 2048
    // bytes of input always end inside its 4096.
    uintptr_t a = reinterpret_cast<uintptr_t>(sub[1]);
    uintptr_t aligned = (a / kFftAlign + 1u) * kFftAlign;
    state->fftInput = reinterpret_cast<int32_t*>(sub[1] + (aligned - a));
    state->ringStride = static_cast<uint32_t>(ring_stride(params));
    state->onsetThreshold = params->onsetThreshold;
    // Start from a defined buffer: the ring's delta sums read-modify-write
    // rows before they are first filled.
    memset(buffer, 0, static_cast<size_t>(total_size(params)));
    return FeatureExtraction_reinit(state);
}

int32_t FeatureExtraction_reinit(_FeatureExtractionDataType* state) {
    if (state == nullptr) return FEATURE_EXTRACTION_NULL;
    state->t = 0;
    state->stage = -2;
    state->onsetWait = 1;
    return FEATURE_EXTRACTION_OK;
}

int32_t FeatureExtraction_extract_feature(_FeatureExtractionDataType* state, const int16_t* samples,
                                          int16_t** feature) {
    if (state == nullptr || samples == nullptr || feature == nullptr) return FEATURE_EXTRACTION_NULL;
    if (state->onsetWait != 0) {
        const int64_t level = onset_level(state, samples);
        if (level < static_cast<int64_t>(state->onsetThreshold)) return FEATURE_EXTRACTION_NOT_READY;
        state->onsetWait = 0;
    }
    if (state->params.window != 480 && state->params.window != 320) return FEATURE_EXTRACTION_BAD_CONFIG;
    if (state->params.deltaFlag != 0)
        return FeatureExtraction_extract_feature_with_delta_delta(state, samples, feature);
    FeatureExtraction_build_one_block(state, samples);
    FeatureExtraction_compute_feature(state);
    *feature = row_ptr(state, state->t);
    return FEATURE_EXTRACTION_OK;
}

int32_t FeatureExtraction_extract_feature_with_delta_delta(_FeatureExtractionDataType* state,
                                                           const int16_t* samples,
                                                           int16_t** feature) {
    if (state == nullptr || samples == nullptr || feature == nullptr) return FEATURE_EXTRACTION_NULL;
    if (state->params.window != kPrimingWindow || state->params.shift != kPrimingHop ||
        state->ringStride < 3u * kStatic)
        return FEATURE_EXTRACTION_BAD_CONFIG;
    int32_t result = FEATURE_EXTRACTION_NOT_READY;
    const int32_t stage = state->stage;
    if (stage < 0) {
        // Stages -2 and -1 fill the first two thirds of the frame.
        int32_t part = stage + 2;
        memcpy(state->frame + part * kPrimingHop, samples, kPrimingHop * sizeof(int16_t));
    } else if (stage == 0) {
        memcpy(state->frame + 2 * kPrimingHop, samples, kPrimingHop * sizeof(int16_t));
        state->t = 0;
        FeatureExtraction_compute_feature(state);
        start_edge_sums(state, 0, kStatic);
        *feature = row_ptr(state, 0);
    } else {
        FeatureExtraction_build_one_block(state, samples);
        FeatureExtraction_compute_feature(state);
        const int32_t t = state->t;
        int16_t* s = row_ptr(state, t);
        if (stage == 1) {
            int16_t* r0 = row_ptr(state, 0);
            int16_t* r2 = row_ptr(state, 2);
            int16_t* r3 = row_ptr(state, 3);
            for (int32_t d = 0; d < kStatic; ++d) {
                int32_t v = s[d];
                r0[kStatic + d] = wrap16(r0[kStatic + d] + v);
                r2[kStatic + d] = wrap16(r2[kStatic + d] - v);
                r3[kStatic + d] = wrap16(-2 * v);
            }
        } else if (stage == 2) {
            int16_t* r0 = row_ptr(state, 0);
            int16_t* r1 = row_ptr(state, 1);
            int16_t* r3 = row_ptr(state, 3);
            int16_t* r4 = row_ptr(state, 4);
            for (int32_t d = 0; d < kStatic; ++d) {
                int32_t v = s[d];
                r0[kStatic + d] = wrap16(r0[kStatic + d] + 2 * v);
                r0[kStatic + d] = static_cast<int16_t>(r0[kStatic + d] / 10);
                r1[kStatic + d] = wrap16(r1[kStatic + d] + v);
                r3[kStatic + d] = wrap16(r3[kStatic + d] - v);
                r4[kStatic + d] = wrap16(-2 * v);
            }
            start_edge_sums(state, kStatic, 2 * kStatic);
        } else {
            FeatureExtraction_compute_delta(state, static_cast<int16_t>(t), 0, kStatic);
            FeatureExtraction_compute_delta(state, static_cast<int16_t>(ring_row(t - 2)), kStatic,
                                            2 * kStatic);
            if (stage >= 4) {
                *feature = row_ptr(state, t - 4);
                result = FEATURE_EXTRACTION_OK;
            }
        }
    }
    if (state->stage < INT32_MAX) state->stage += 1;
    state->t = static_cast<int16_t>(ring_row(state->t + 1));
    return result;
}

int32_t FeatureExtraction_extract_feature_mfcc_only(_FeatureExtractionDataType* state,
                                                    const int16_t* samples, int16_t** feature) {
    if (state == nullptr || samples == nullptr || feature == nullptr) return FEATURE_EXTRACTION_NULL;
    FeatureExtraction_build_one_block(state, samples);
    FeatureExtraction_compute_feature(state);
    *feature = row_ptr(state, state->t);
    return FEATURE_EXTRACTION_OK;
}

int32_t FeatureExtraction_first_cepstrum_ready(const _FeatureExtractionDataType* state) {
    if (state == nullptr) return FEATURE_EXTRACTION_NULL;
    if (state->onsetWait != 0) return 1;
    return state->stage == 1 ? 0 : 1;
}

void FeatureExtraction_build_one_block(_FeatureExtractionDataType* state, const int16_t* samples) {
    if (state == nullptr || samples == nullptr) return;
    const uint32_t shift = state->params.shift, window = state->params.window;
    if (shift < window)
        memmove(state->frame, state->frame + shift, (window - shift) * sizeof(int16_t));
    memcpy(state->frame + (window - shift), samples, shift * sizeof(int16_t));
}

void FeatureExtraction_compute_feature(_FeatureExtractionDataType* state) {
    if (state == nullptr) return;
    int32_t* x = state->fftInput;
    const uint32_t window = state->params.window;
    memset(x + window, 0, (FEATURE_EXTRACTION_FFT_SIZE - window) * sizeof(int32_t));
    preprocess_frame(state->frame, static_cast<int32_t>(window), state->params.windowTable, x);
    tavrikLib_rfft_32x16(x, FEATURE_EXTRACTION_FFT_SIZE, TavrikLib_Wt1, TavrikLib_Wt2, state->spectrum);
    tavrikLib_get_power_spectrum(state->spectrum, state->power);
    tavrikLib_get_filter_bank(state->power, state->bands);
    tavrikLib_log_filter_bank(state->bands);
    int16_t* row = row_ptr(state, state->t);
    tavrikLib_DCT(state->bands, row);
    tavrikLib_weight_cepstrum(row);
    row[kCeps] = tavrikLib_get_c0(state->bands);
}

void FeatureExtraction_compute_delta(_FeatureExtractionDataType* state, int16_t t, int16_t from,
                                     int16_t to) {
    // Both 13-value groups must lie inside a row.
    if (state == nullptr || from < 0 || to < 0 || static_cast<uint32_t>(from) + kStatic > state->ringStride ||
        static_cast<uint32_t>(to) + kStatic > state->ringStride)
        return;
    const int16_t* cur = row_ptr(state, t);
    int16_t* m2 = row_ptr(state, t - 2);
    int16_t* m1 = row_ptr(state, t - 1);
    int16_t* p1 = row_ptr(state, t + 1);
    int16_t* p2 = row_ptr(state, t + 2);
    for (int32_t d = 0; d < kStatic; ++d) {
        int32_t v = cur[from + d];
        m2[to + d] = wrap16(m2[to + d] + 2 * v);
        m2[to + d] = static_cast<int16_t>(m2[to + d] / 10);  // row t-2 is final
        m1[to + d] = wrap16(m1[to + d] + v);
        p1[to + d] = wrap16(p1[to + d] - v);
        p2[to + d] = wrap16(-2 * v);
    }
}

void tavrikLib_preprocess(int32_t* x, int32_t n, const int16_t* window) {
    if (x == nullptr || window == nullptr || n < 1) return;
    // Mean removal. The sum of 16-bit samples scaled by 8 fits 32 bits; wider
    // input is summed in 64 bits rather than wrapped.
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) sum += x[i];
    int32_t mean;
    if (sum >= INT32_MIN && sum <= INT32_MAX)
        mean = divide_int32(static_cast<int32_t>(sum), n);
    else
        mean = static_cast<int32_t>(sum / n);
    for (int32_t i = 0; i < n; ++i) x[i] = wrap32(static_cast<int64_t>(x[i]) - mean);
    // Pre-emphasis by 0.97 (7946/8192), from the end so that each step reads
    // the original predecessor; the first sample keeps 1 - 0.97 of itself.
    const int64_t limit = int64_t(1) << 44;
    for (int32_t i = n - 1; i >= 1; --i) {
        int64_t prod = static_cast<int64_t>(x[i - 1]) * 7946;
        int32_t p;
        if (prod >= limit) {
            giOverflow = 1;
            p = 0x7fffffff;
        } else {
            p = static_cast<int32_t>(asr64(prod, 13));
        }
        x[i] = sat32(static_cast<int64_t>(x[i]) - p);
    }
    x[0] = static_cast<int32_t>(asr64(static_cast<int64_t>(x[0]) * 246, 13));
    for (int32_t i = 0; i < n; ++i)
        x[i] = sat32(asr64(static_cast<int64_t>(window[i]) * x[i], 13));
}

void tavrikLib_get_power_spectrum(const int64_t* spectrum, int32_t* power) {
    for (int32_t k = 0; k < FEATURE_EXTRACTION_NUM_BINS; ++k) {
        const uint64_t c = static_cast<uint64_t>(spectrum[k]);
        int32_t re = asr32(static_cast<int32_t>(static_cast<uint32_t>(c)), 8);
        int32_t im = asr32(static_cast<int32_t>(static_cast<uint32_t>(c >> 32)), 8);
        int64_t p = static_cast<int64_t>(re) * re + static_cast<int64_t>(im) * im;
        if (p >= (int64_t(1) << 31)) {
            giOverflow = 1;
            power[k] = 0x7fffffff;
        } else {
            power[k] = static_cast<int32_t>(p);
        }
    }
}

void tavrikLib_get_filter_bank(const int32_t* power, int32_t* bands) {
    // The flag is collected locally and raised once.
    bool ov = false;
    // The roots sat16(sqrt_compute(p, 41, 36)) of bins 1..255: the first
    // seven one by one, the rest as a block.
    int16_t mags[FEATURE_EXTRACTION_NUM_BINS];
    for (int32_t k = 1; k < 8; ++k) mags[k] = tsm_fx::math::sqrt_q41_q36_16(power[k], ov);
    ov |= tsm_fx::math::sqrt_q41_q36_16_block(power + 8, mags + 8, FEATURE_EXTRACTION_NUM_BINS - 8);
    // Every term is non-negative (roots >= 0, weights within 0..32768, so
    // 0 <= a <= full), so each band's saturating running sum is its exact
    // sum clipped at the end, and the flag rises exactly when some exact
    // sum passes 2^31 - 1. Consecutive bins mostly share their band: their
    // two parts are summed in registers and moved to the sums (kept at
    // b + 1 for b in -1..21) when the band changes; the two ends that fall
    // outside the bands are dropped.
    int64_t sums[kBands + 2] = {};
    int32_t band = aMelIndex[1];
    int64_t lower = 0, upper = 0;
    for (int32_t k = 1; k < FEATURE_EXTRACTION_NUM_BINS; ++k) {
        const int32_t mag = mags[k];
        const int32_t b = aMelIndex[k];
        const int32_t a = asr32(static_cast<int32_t>(aMelWeightL16Q15[k]) * mag, 3);
        if (b != band) {
            sums[band + 1] += lower;
            sums[band + 2] += upper;
            lower = upper = 0;
            band = b;
        }
        lower += a;
        upper += mag * 4096 - a;  // mag * 4096 < 2^27
    }
    sums[band + 1] += lower;
    sums[band + 2] += upper;
    for (int32_t i = 0; i < kBands; ++i) {
        const int64_t v = sums[i + 1];
        ov |= v > INT32_MAX;
        bands[i] = static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v);
    }
    if (ov) giOverflow = 1;
}

void tavrikLib_log_filter_bank(int32_t* bands) {
    for (int32_t b = 0; b < kBands; ++b)
        bands[b] = bands[b] < 128 ? 0 : log_compute(bands[b], 24, 20, 11356);
}

void tavrikLib_DCT(const int32_t* logBands, int16_t* cepstra) {
    for (int32_t c = 0; c < kCeps; ++c) {
        int16_t acc = 0;
        for (int32_t b = 0; b < kBands; ++b) {
            int16_t term = sat16(asr64(static_cast<int64_t>(logBands[b]) * aDctTableL16Q15[c][b], 18));
            acc = sat16(static_cast<int32_t>(acc) + term);
        }
        cepstra[c] = acc;
    }
}

void tavrikLib_weight_cepstrum(int16_t* cepstra) {
    for (int32_t c = 0; c < kCeps; ++c)
        cepstra[c] = sat16(asr32(static_cast<int32_t>(aCepsWindowL16Q11[c]) * cepstra[c], 11));
}

int16_t tavrikLib_get_c0(const int32_t* logBands) {
    int16_t s = 0;
    for (int32_t b = 0; b < kBands; ++b)
        s = wrap16(static_cast<int32_t>(s) + sat16(asr32(logBands[b], 5)));
    return sat16(asr32(static_cast<int32_t>(s) * 9880, 13));
}

}  // extern "C"
