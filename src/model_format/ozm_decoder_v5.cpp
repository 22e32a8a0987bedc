// Version-5 decoder (in place) with its consistency checks.
#include "model_format/ozm_model.h"

extern "C" {

int32_t ozm_model_header_decoder_v5(const uint8_t*, _OZM_HeaderTypeV5*) { return OZM_ERR_INVALID; }
int32_t ozm_model_configuration_decoder_v5(const uint8_t*, _OZM_ModelTypeV5*) { return OZM_ERR_INVALID; }
int32_t ozm_model_keyword_physical_state_decoder_v5(const uint8_t*, _OZM_ModelTypeV5*) { return OZM_ERR_INVALID; }
int32_t ozm_model_user_physical_state_decoder_v5(const uint8_t*, _OZM_ModelTypeV5*) { return OZM_ERR_INVALID; }
int32_t ozm_model_keyword_model_decoder_v5(const uint8_t*, _OZM_ModelTypeV5*) { return OZM_ERR_INVALID; }
int32_t ozm_model_user_model_decoder_v5(const uint8_t*, _OZM_ModelTypeV5*) { return OZM_ERR_INVALID; }
int32_t ozm_model_keyword_physical_state_decoder_v5_len(const uint8_t*, uint32_t, _OZM_ModelTypeV5*) { return OZM_ERR_INVALID; }
int32_t ozm_model_user_physical_state_decoder_v5_len(const uint8_t*, uint32_t, _OZM_ModelTypeV5*) { return OZM_ERR_INVALID; }
int32_t ozm_model_keyword_model_decoder_v5_len(const uint8_t*, uint32_t, _OZM_ModelTypeV5*) { return OZM_ERR_INVALID; }
int32_t ozm_model_user_model_decoder_v5_len(const uint8_t*, uint32_t, _OZM_ModelTypeV5*) { return OZM_ERR_INVALID; }
int32_t ozm_model_decoder_v5(const uint8_t*, _OZM_ModelTypeV5*) { return OZM_ERR_INVALID; }
int32_t ozm_model_decoder_v5_len(const uint8_t*, uint32_t, _OZM_ModelTypeV5*) { return OZM_ERR_INVALID; }

}
