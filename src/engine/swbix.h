// SwBix: the activity gate of the fixed-point engine. It scores the first 16
// values of a feature vector with a radial-basis support-vector classifier
// (BinaryClassifier_compute_score) and reports whether the score lies below
// a threshold (a rejection).
//
// Classifier map, little-endian, any alignment:
//   0  i32 S, the number of support vectors   4  4 zero bytes
//   8  i16 unused                            10  i16 gamma
//   12 4 zero bytes                          16  16 x i16 per-dimension scale
//   48 16 x i16 per-dimension offset         80  S x 40 bytes of support vectors:
//      i16 alpha (Q12), 3 x i16 zero, 16 x i16 components
// Score: sum over j of alpha_j * exp(-gamma * d_j) (Q23 kernel, Q12 alpha),
// d_j = sum_i (((x_i - offset_i) * scale_i) - (v_ji << 12))^2 >> 16.
//
// binary_classifier_map is the built-in map (880 bytes, 20 vectors). It is
// synthetic, generated with a fixed seed by tools/gen_swbix_default_map.py.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SWBIX_OK = 0,
    SWBIX_BELOW = 1,     // SwBix_process: the score is below the threshold
    SWBIX_NULL = 4,
    SWBIX_BAD_MAP = 5,   // a sized map that does not hold its vectors
};

#define SWBIX_DEFAULT_THRESHOLD (-4500)
#define SWBIX_DIMENSIONS 16
#define SWBIX_MAP_HEADER_BYTES 80
#define SWBIX_MAP_VECTOR_BYTES 40
#define SWBIX_DEFAULT_MAP_BYTES 880

typedef struct _SwBixDataType {
    int32_t threshold;
    const uint8_t* map;
    int32_t score;  // last score
} _SwBixDataType;
typedef _SwBixDataType SwBix;

extern const uint8_t binary_classifier_map[SWBIX_DEFAULT_MAP_BYTES];

// Bytes a map of S vectors takes (80 + 40 S; 80 for S < 1).
uint64_t BinaryClassifier_map_size(int32_t numVectors);
// 0 when `size` bytes hold the map's header and every vector it declares.
int32_t BinaryClassifier_check_map(const void* map, size_t size);

int32_t BinaryClassifier_init(void);
int32_t BinaryClassifier_reinit(void);
int32_t BinaryClassifier_compute_score(const void* map, const int16_t* feature, int32_t* score);

// Threshold -4500 and the built-in map.
int32_t SwBix_init_default(SwBix* state);
// A map the caller built and vouches for (it must hold 80 + 40 S bytes).
int32_t SwBix_init(SwBix* state, int32_t threshold, const void* map);
// The same for a map of known size: 5 when it does not hold its vectors.
int32_t SwBix_init_sized(SwBix* state, int32_t threshold, const void* map, size_t mapSize);
int32_t SwBix_reinit(SwBix* state);
// 1 when the score of the feature's first 16 values is below the threshold,
// else 0; the score is kept.
int32_t SwBix_process(SwBix* state, const int16_t* feature);
int32_t SwBix_get_confidence(const SwBix* state, int32_t* score);

#ifdef __cplusplus
}
#endif
