// Byte-level writer of HmmOP/SmmOP keyword models for tests and fuzzing,
// laid out field by field apart from the loader.
#pragma once

#include <stdint.h>

#include <vector>

#include "nn/layers/duration_layers.h"

namespace tsm_test {

struct DurationModelSpec {
    bool hmm = true;
    int32_t L = 3, min_length = 3, M = 20, penalty = 1;
    std::vector<DurationState> states;
    std::vector<int32_t> preds, finals;
    std::vector<float> scores;
    float threshold = -0.5f;
    int32_t countdown = 3;
    int32_t leading = 2;
    int32_t extra = 12;  // HMM only: bytes of the extra block (at least its 4-byte size is written); 0: none
};

// Entry state 0, then states 1 and 2, each 1-3 frames and looping on itself;
// state 2 is final.
DurationModelSpec left_to_right_model(bool hmm);

// The model blob; its working tables are filled with junk bytes.
std::vector<uint8_t> write_duration_model(const DurationModelSpec& spec);

}  // namespace tsm_test
