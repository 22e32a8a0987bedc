// Reader of sound-model bodies of versions 1 to 4 (read only). Decodes in
// place into _OZM_ModelTypeV4: values are copied, arrays become pointers into
// the caller's blob. Only the magic numbers of the keyword, user and impostor
// sections carry meaning here; the other values are carried as they stand.
//
// The _len forms bound every read by `size` bytes (the body, or the bytes
// from a section's start to the end of the body); the plain forms bound them
// by the largest payload a sound model may declare, so callers that know the
// blob's length use the _len forms. Anything that would be read past the
// bound, and a negative signed 16-bit count, gives 9.
#pragma once

#include <stdint.h>

#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OZM_V4_HEADER_SIZE 28u
#define OZM_V4_KEYWORD_MODEL_MAGIC 0x05399673u
#define OZM_V4_USER_MODEL_MAGIC 0x8737u
#define OZM_V4_IMPOSTOR_MODEL_MAGIC 0x8738u

int32_t ozm_model_decoder_v4(const uint8_t* body, _OZM_ModelTypeV4* model);
int32_t ozm_model_decoder_v4_len(const uint8_t* body, uint32_t size, _OZM_ModelTypeV4* model);

// Section decoders, each over its section's start.
int32_t ozm_model_header_decoder_v4(const uint8_t* body, _OZM_ModelTypeV4* model);
int32_t ozm_model_keyword_configuration_decoder_v4(const uint8_t* section, _OZM_ModelTypeV4* model);
int32_t ozm_model_user_configuration_decoder_v4(const uint8_t* section, _OZM_ModelTypeV4* model);
// Reads c0 from the keyword configuration decoded before it.
int32_t ozm_model_keyword_model_decoder_v4(const uint8_t* section, _OZM_ModelTypeV4* model);
int32_t ozm_model_filler_model_decoder_v4(const uint8_t* section, _OZM_ModelTypeV4* model);
int32_t ozm_model_user_model_decoder_v4(const uint8_t* section, _OZM_ModelTypeV4* model);
int32_t ozm_model_impostor_model_decoder_v4(const uint8_t* section, _OZM_ModelTypeV4* model);

int32_t ozm_model_header_decoder_v4_len(const uint8_t* body, uint32_t avail, _OZM_ModelTypeV4* model);
int32_t ozm_model_keyword_configuration_decoder_v4_len(const uint8_t* section, uint32_t avail,
                                                       _OZM_ModelTypeV4* model);
int32_t ozm_model_user_configuration_decoder_v4_len(const uint8_t* section, uint32_t avail,
                                                    _OZM_ModelTypeV4* model);
int32_t ozm_model_keyword_model_decoder_v4_len(const uint8_t* section, uint32_t avail, _OZM_ModelTypeV4* model);
int32_t ozm_model_filler_model_decoder_v4_len(const uint8_t* section, uint32_t avail, _OZM_ModelTypeV4* model);
int32_t ozm_model_user_model_decoder_v4_len(const uint8_t* section, uint32_t avail, _OZM_ModelTypeV4* model);
int32_t ozm_model_impostor_model_decoder_v4_len(const uint8_t* section, uint32_t avail,
                                                _OZM_ModelTypeV4* model);

#ifdef __cplusplus
}  // extern "C"
#endif
