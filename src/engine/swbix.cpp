// Activity gate and its support-vector classifier; see swbix.h.
#include "engine/swbix.h"

#include <string.h>

#include "dsp/basic_op.h"
#include "dsp/tavrik_math.h"

namespace {

// Scores the first 16 values of a feature vector against a packed support-vector map and compares
// the result with a threshold. An init call stores the threshold and a pointer to the map, which
// must outlive the state; each SwBix_process then reads the map's bytes directly, sums one kernel
// term per vector and keeps the score for SwBix_get_confidence. Numbers are read through memcpy,
// so the map needs no alignment.
inline int16_t read_i16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof(v));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = static_cast<uint16_t>((v >> 8) | (v << 8));
#endif
    return static_cast<int16_t>(v);
}

inline int32_t read_i32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return static_cast<int32_t>(v);
}

constexpr size_t kGammaOffset = 10;
constexpr size_t kScaleOffset = 16;
constexpr size_t kOffsetOffset = 48;
constexpr size_t kVectorComponents = 8;  // after the alpha and three zeros
constexpr int32_t kArgMax = 363409;      // ln 256 in Q16: the largest kernel that fits
constexpr int32_t kArgMin = -1090227;    // below it the kernel rounds to 0

// Complements negative values around the shift, so the result rounds toward minus infinity:
// asr64(-1, 20) is -1, not 0.
inline int64_t asr64(int64_t x, unsigned n) { return x >= 0 ? (x >> n) : ~((~x) >> n); }

// Squared distance term of one dimension, 0x7fffffff when t^2 reaches 2^47.
inline int32_t dist_term(int32_t t) {
    const int64_t sq = static_cast<int64_t>(t) * t;
    // 2^47 >> 16 is 2^31, one more than int32_t holds, so the test must come before the cast.
    if (sq >= (int64_t(1) << 47)) {
        giOverflow = 1;
        return 0x7fffffff;
    }
    return static_cast<int32_t>(sq >> 16);
}

}  // namespace

extern "C" {

// Works in 64 bits so that a huge count cannot wrap to a small size. 20 vectors take 80 + 20 * 40
// = 880 bytes.
uint64_t BinaryClassifier_map_size(int32_t numVectors) {
    return SWBIX_MAP_HEADER_BYTES +
           (numVectors > 0 ? static_cast<uint64_t>(numVectors) * SWBIX_MAP_VECTOR_BYTES : 0u);
}

int32_t BinaryClassifier_check_map(const void* map, size_t size) {
    if (map == nullptr) return SWBIX_NULL;
    // The header length is tested before the count is read from it. A negative count counts as an
    // empty map, which later scores 0.
    if (size < SWBIX_MAP_HEADER_BYTES) return SWBIX_BAD_MAP;
    const int32_t s = read_i32(static_cast<const uint8_t*>(map));
    return BinaryClassifier_map_size(s) <= static_cast<uint64_t>(size) ? SWBIX_OK : SWBIX_BAD_MAP;
}

int32_t BinaryClassifier_init(void) { return SWBIX_OK; }
int32_t BinaryClassifier_reinit(void) { return SWBIX_OK; }

// Neither length is passed in: the map must hold all the vectors it declares, and x at least 16
// values.
int32_t BinaryClassifier_compute_score(const void* mapPtr, const int16_t* x, int32_t* scoreOut) {
    if (mapPtr == nullptr || x == nullptr || scoreOut == nullptr) return SWBIX_NULL;
    const uint8_t* map = static_cast<const uint8_t*>(mapPtr);
    const int32_t count = read_i32(map);
    int32_t score = 0;
    if (count >= 1) {
        const int16_t gamma = read_i16(map + kGammaOffset);
        int16_t scale[SWBIX_DIMENSIONS], offset[SWBIX_DIMENSIONS];
        for (int32_t i = 0; i < SWBIX_DIMENSIONS; ++i) {
            scale[i] = read_i16(map + kScaleOffset + 2 * i);
            offset[i] = read_i16(map + kOffsetOffset + 2 * i);
        }
        const uint8_t* sv = map + SWBIX_MAP_HEADER_BYTES;
        for (int32_t j = 0; j < count; ++j, sv += SWBIX_MAP_VECTOR_BYTES) {
            const int16_t alpha = read_i16(sv);
            int32_t d = 0;
            for (int32_t i = 0; i < SWBIX_DIMENSIONS; ++i) {
                const int16_t u = s16_sub_s16_s16(x[i], offset[i]);  // wraps in 16 bits
                const int32_t p = static_cast<int32_t>(u) * scale[i];
                const int16_t v = read_i16(sv + kVectorComponents + 2 * i);
                // The shift puts the component on the scale of the product: v = 1 becomes 4096, so
                // u = 2 with a scale of 2048 adds no distance.
                const int32_t t = s32_sub_s32_s32_sat(p, s32_shl_s32_sat(v, 12));
                d = s32_add_s32_s32_sat(d, dist_term(t));
            }
            // The exponent is in Q16. With gamma = 16384 and d = 4194304 the product is -2^36,
            // which shifts to -65536, so the kernel is e^-1.
            const int32_t arg = static_cast<int32_t>(asr64(-static_cast<int64_t>(gamma) * d, 20));
            int32_t k;
            // d is never negative, so this branch needs a negative gamma.
            if (arg > kArgMax) {
                giOverflow = 1;
                k = 0x7fffffff;
            } else if (arg < kArgMin) {
                k = 0;
            } else {
                k = exp_compute(arg, 15, 8, 11819);  // e^(arg/65536), Q23
            }
            // Q23 times Q12, shifted by 12, stays in Q23: alpha = 4096 adds the kernel unchanged.
            // A large kernel and alpha can exceed 32 bits, hence the saturation.
            const int64_t m = asr64(static_cast<int64_t>(k) * alpha, 12);
            score = s32_add_s32_s32_sat(score, s32_saturate_s64(m));
        }
    }
    *scoreOut = score;
    return SWBIX_OK;
}

int32_t SwBix_init_default(SwBix* state) {
    return SwBix_init(state, SWBIX_DEFAULT_THRESHOLD, binary_classifier_map);
}

// Does not look inside the map; the score reads 0 until the first SwBix_process.
int32_t SwBix_init(SwBix* state, int32_t threshold, const void* map) {
    if (state == nullptr || map == nullptr) return SWBIX_NULL;
    state->threshold = threshold;
    state->map = static_cast<const uint8_t*>(map);
    state->score = 0;
    return SWBIX_OK;
}

int32_t SwBix_init_sized(SwBix* state, int32_t threshold, const void* map, size_t mapSize) {
    if (state == nullptr) return SWBIX_NULL;
    // Checked before the state is touched, so a refused map leaves the old setup in place.
    const int32_t r = BinaryClassifier_check_map(map, mapSize);
    if (r != SWBIX_OK) return r;
    return SwBix_init(state, threshold, map);
}

int32_t SwBix_reinit(SwBix* state) {
    (void)state;
    return SWBIX_OK;
}

int32_t SwBix_process(SwBix* state, const int16_t* feature) {
    if (state == nullptr || feature == nullptr || state->map == nullptr) return SWBIX_NULL;
    int32_t score = 0;
    BinaryClassifier_compute_score(state->map, feature, &score);
    state->score = score;
    // A score equal to the threshold passes: -4500 against -4500 gives SWBIX_OK.
    return score < state->threshold ? SWBIX_BELOW : SWBIX_OK;
}

int32_t SwBix_get_confidence(const SwBix* state, int32_t* score) {
    if (state == nullptr || score == nullptr) return SWBIX_NULL;
    *score = state->score;
    return SWBIX_OK;
}

}  // extern "C"
