// Writing a user-defined keyword model: a one-keyword version-5 model whose
// keyword is a left-to-right chain of self-looping states over the keyword's
// state labels, whose physical states are the labels' Gaussian states (in
// inner-product form) followed by one filler state, and whose user physical
// states are the background model of the parameter store or the built-in one
// (udk/udk_ubm.h). Every field goes through the version-5 field setters, in a
// fixed order; the keyword thresholds are placeholders (-32768) that the
// threshold fit replaces.
#pragma once

#include <stdint.h>

#include "containers/yrk_vector.h"
#include "model/tavrik_sound_model.h"

namespace udk {

// One keyword physical state in the inner-product form: per Gaussian 2D + 1
// floats (D quadratic weights, D linear weights, the constant).
struct PhysicalStateWeights {
    uint32_t gaussians;
    yrk::vector<float> weights;
};

// Most states a written keyword can have: state i's predecessor field holds
// 2 - 3i in 16 bits.
constexpr unsigned long kMaxKeywordStates = 10924;

// The distinct labels in ascending order.
void distinctStates(const yrk::vector<int>& labels, yrk::vector<int>& out);
// Index of label among the sorted distinct labels (binary search), or -1.
long physicalStateOf(const yrk::vector<int>& distinct, int label);
// An inner-product value in Q4: 16 v in double, rounded half away from
// zero, clamped to 16 bits; NaN gives 0.
int16_t innerProductQ4(float v);
// L, the number of leading states that may be entered from the filler, for
// n states and the leading-state count K.
unsigned long leadingStates(unsigned long n, unsigned long K);

// Writes the model. labels are the keyword's states; physical holds the
// weights of the sorted distinct labels and then the filler, each of
// dimension dim (the rows have 2 dim + 1 floats per Gaussian). 0 written;
// 3 no labels (nothing is set); 1 when the model is not a version-5 model,
// the inputs do not make a model that the decoder accepts (too many states
// or Gaussians, rows of the wrong length, a background model whose arrays
// are shorter than their shape or whose state, dimension or impostor keys do
// not fit), or a setter fails (the fields set so far stay).
int writeKeywordModel(const yrk::vector<int>& labels, const char* keyword, uint16_t localeId, uint32_t dim,
                      const yrk::vector<PhysicalStateWeights>& physical, TavrikSoundModel& model);

}  // namespace udk
