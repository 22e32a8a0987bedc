// Small builders shared by the user-defined keyword tests.
#pragma once

#include <stdint.h>

#include <vector>

#include "containers/yrk_vector.h"
#include "model/tavrik_sound_model.h"
#include "udk/udk_model_writer.h"

namespace udk_test {

constexpr uint32_t kDim = 39;
constexpr uint32_t kRow = 2 * kDim + 1;

inline yrk::vector<int> labelsOf(const std::vector<int>& v) {
    yrk::vector<int> out;
    for (int x : v) out.push_back(x);
    return out;
}

// Weights of state `tag` with `gaussians` Gaussians: value j of Gaussian g is
// tag + g / 8 + j / 1024 (distinct and recognisable after Q4).
inline udk::PhysicalStateWeights weightsOf(int tag, uint32_t gaussians) {
    udk::PhysicalStateWeights w;
    w.gaussians = gaussians;
    for (uint32_t g = 0; g < gaussians; ++g) {
        for (uint32_t j = 0; j < kRow; ++j) w.weights.push_back(static_cast<float>(tag) + g / 8.0f + j / 1024.0f);
    }
    return w;
}

// Physical weights for the sorted distinct labels (Gaussian count 1 + label
// mod 3) and a filler of 2 Gaussians.
inline yrk::vector<udk::PhysicalStateWeights> physicalFor(const yrk::vector<int>& labels) {
    yrk::vector<int> distinct;
    udk::distinctStates(labels, distinct);
    yrk::vector<udk::PhysicalStateWeights> out;
    for (unsigned long i = 0; i < distinct.size(); ++i) out.push_back(weightsOf(distinct[i], 1 + distinct[i] % 3));
    out.push_back(weightsOf(-1, 2));
    return out;
}

inline std::vector<uint8_t> serialize(const TavrikSoundModel& m) {
    std::vector<uint8_t> b(m.getBinaryModelSize());
    if (m.writeTo(b.data(), static_cast<uint32_t>(b.size())) != 0) b.clear();
    return b;
}

}  // namespace udk_test
