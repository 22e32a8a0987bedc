// Version-5 serializer and sizes. The writer always produces the canonical
// layout (configuration at 28, keyword physical states at 68, sections back to
// back, each padded with zeros to a multiple of 8) and rewrites the model's
// magics, section offsets, payload and reserved physical-state words.
//
// Sizes are computed in 64 bits. A model whose body exceeds the 1,000,000-byte
// payload the decoder accepts, whose totals do not fit their 16-bit indices,
// or that holds a null array of non-zero length is refused with 1 before
// anything is written (the size functions still report its size).
#pragma once

#include <stdint.h>

#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

// 12 when the version is not 5; else 12 + the body size. 0 when the size does
// not fit 32 bits (the serializer refuses such a model).
uint32_t ozm_model_get_size(_OZM_ModelType* model);
// 28 + 40 + the four section sizes; 0 when that does not fit 32 bits - 12.
uint32_t ozm_model_get_size_v5(_OZM_ModelTypeV5* body);
// The exact body size, never wrapped.
uint64_t ozm_model_get_size_v5_u64(const _OZM_ModelTypeV5* body);

// Section sizes; each saturates at 0xFFFFFFFF instead of wrapping.
uint32_t ozm_model_header_get_size_v5(_OZM_ModelTypeV5* body);
uint32_t ozm_model_configuration_get_size_v5(_OZM_ModelTypeV5* body);
uint32_t ozm_model_keyword_physical_state_get_size_v5(_OZM_ModelTypeV5* body);
uint32_t ozm_model_user_physical_state_get_size_v5(_OZM_ModelTypeV5* body);
uint32_t ozm_model_keyword_model_get_size_v5(_OZM_ModelTypeV5* body);
uint32_t ozm_model_user_model_get_size_v5(_OZM_ModelTypeV5* body);

// Writes the whole file (ozm_model_get_size bytes, cleared first). 7 for a
// null argument, 2 when the version is not 5, 1 when the model cannot be
// written (see above); else 0.
int32_t ozm_model_serializer(_OZM_ModelType* model, uint8_t* out);
// The same into a buffer of `size` bytes: 1 when it is too small.
int32_t ozm_model_serializer_len(_OZM_ModelType* model, uint8_t* out, uint32_t size);
// Writes the body (does not clear padding); 0, or 1 as above.
int32_t ozm_model_serializer_v5(_OZM_ModelTypeV5* body, uint8_t* out);

// Section writers, each at its output position; 0, or 1 when one of the
// section's non-empty arrays is null (nothing is then written).
int32_t ozm_model_configuration_serializer_v5(_OZM_ModelTypeV5* body, uint8_t* out);
int32_t ozm_model_keyword_physical_state_serializer_v5(_OZM_ModelTypeV5* body, uint8_t* out);
int32_t ozm_model_user_physical_state_serializer_v5(_OZM_ModelTypeV5* body, uint8_t* out);
int32_t ozm_model_keyword_model_serializer_v5(_OZM_ModelTypeV5* body, uint8_t* out);
int32_t ozm_model_user_model_serializer_v5(_OZM_ModelTypeV5* body, uint8_t* out);

#ifdef __cplusplus
}  // extern "C"
#endif
