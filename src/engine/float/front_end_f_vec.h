// The scalar reference and the vector form of the float front end's
// cepstrum step (fSP_GetCepstrum). Every cepstral sum keeps the
// reference's terms, their products and their order; the vector form runs
// four sums side by side.
#ifndef TSM_ENGINE_FLOAT_FRONT_END_F_VEC_H
#define TSM_ENGINE_FLOAT_FRONT_END_F_VEC_H

#include "engine/float/f4.h"

namespace front_end_f {

void cepstrum_scalar(const float* logBands, float* cepstra);
#if defined(TSM_F4)
void cepstrum_vec4(const float* logBands, float* cepstra);
#endif

}  // namespace front_end_f

#endif  // TSM_ENGINE_FLOAT_FRONT_END_F_VEC_H
