// Converted floating-point sound model (version 501): the version-5 model
// with every fixed-point quantity turned into a 32-bit float and the 16-bit
// arrays padded to 4 bytes, run by the floating-point engine.
//
// File layout (little-endian): the 12-byte global header (magic copied from
// the version-5 input, payload = total file size including the header,
// version 501), then the body: 28-byte header, 48-byte configuration at 28,
// keyword physical states at 76, user physical states and keyword model right
// after, the user model at the next file offset that is a multiple of 8; the
// total is padded with zeros to a multiple of 8. Offsets in the body header
// count from the body start, as in version 5.
//
// Every float array of a decoded converted model starts at a multiple of 4
// from the blob start, so a reader may use typed float pointers when the blob
// itself is 4-aligned (the converter's output and the model holder's copy
// are); ozm_get_f32 reads a float wherever it sits.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OZM_FEX_CONFIGURATION_OFFSET 28u
#define OZM_FEX_CONFIGURATION_SIZE 48u
#define OZM_FEX_KEYWORD_PHYSICAL_STATE_OFFSET 76u
#define OZM_FEX_USER_MODEL_HEADER_SIZE 8u

static inline float ozm_rd_f32(const void* p) {
    const uint32_t bits = ozm_rd_u32(p);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}
// Element i of a float array that may sit at any alignment.
static inline float ozm_get_f32(const void* a, size_t i) { return ozm_rd_f32((const uint8_t*)a + 4 * i); }

// ---------------------------------------------------------------------------
// Decoded converted model. The keyword-model record sits at the same place in
// _OZM_ModelType_FEx as the version-5 one in _OZM_ModelType, and its pointers
// 601 .. 620 in the same places, so the keyword lookups serve both.

typedef struct _OZM_ConfigurationType_FEx {
    uint16_t number_keywords;                   // K
    uint16_t number_users;                      // U
    uint16_t number_keyword_sensitivity_levels; // L
    uint16_t number_user_sensitivity_levels;    // Lu
    float keyword_gmap_scale;                   // version-5 value x 2^-31
    float keyword_gmap_ratio;                   // x 2^-28
    float user_gmap_scale;                      // x 2^-31
    float user_gmap_ratio;                      // x 2^-28
    float duration_score_scale;                 // x 2^-10
    uint16_t frame_skip_rate;
    uint16_t max_number_of_processing_frame;
    uint16_t max_smm_buffer_size;
    uint16_t zero;
    float forgetting_factor;                    // signed 32-bit value x 2^-31
    uint16_t number_active_users;               // A
    uint16_t reserved;
} _OZM_ConfigurationType_FEx;

typedef struct _OZM_KeywordPhysicalStateType_FEx {
    uint32_t magic;
    uint16_t num_keyword_physical_states;                 // N
    uint16_t num_keyword_physical_states_total_gaussian;  // G
    uint16_t num_keyword_physical_states_dimension;       // D
    uint16_t reserved[3];
    uint32_t* gauss_offset;        // N counts (padded to r8(4N) bytes)
    float* inner_product_params;   // G rows of r4(D), value x 2^-4
} _OZM_KeywordPhysicalStateType_FEx;

typedef struct _OZM_UserPhysicalStateType_FEx {
    uint32_t magic;
    uint16_t num_user_physical_states;                 // Nu
    uint16_t num_user_physical_states_total_gaussian;  // Gu
    uint16_t num_user_physical_states_dimension;       // Du
    uint16_t reserved[3];
    uint32_t* gauss_offset;  // Nu counts (padded to r8(4Nu) bytes)
    float* weight_gconst;    // r4(Gu) values, x 2^-4
    float* means;            // Gu rows of r4(Du), x 2^-11
    float* invvar;           // Gu rows of r4(Du), x 2^-7
} _OZM_UserPhysicalStateType_FEx;

typedef struct _OZM_KeywordModelType_FEx {
    uint32_t magic;
    uint16_t keyword_spells_bytes;
    uint16_t check_point_unit_frame_length;
    uint64_t user_defined_keyword_bit_flags;
    uint16_t* minimum_decision_lengths;            // 601 K
    uint16_t* maximum_decision_lengths;            // 602 K
    uint16_t* keyword_spell_lengths;               // K
    char* keyword_spells;                          // Ks bytes
    uint16_t* locale_id_per_keywords;              // 604 K
    float* keyword_thresholds;                     // 605 K*L, x 2^-15
    float* rejection_confidence_thresholds;        // 606 K, x 2^-15
    uint16_t* number_states_per_keywords;          // 607 K
    uint16_t* number_prev_states_per_keywords;     // 608 K
    uint16_t* number_duration_scores_per_keywords; // 609 K
    uint16_t* number_end_states_per_keywords;      // 610 K
    uint16_t* number_checkpoint_per_keywords;      // 611 K
    _OZM_KeywordStateTypeV5* states_per_keywords;  // 612 S
    int16_t* prev_states_per_keywords;             // 613 P
    float* duration_scores;                        // 614 Dd, x 2^-3
    uint16_t* end_states;                          // 615 E
    _OZM_CheckpointTypeV5* checkpoints;            // 616 C
    float* rejection_filler_thresholds;            // 617 K, x 2^-11
    uint16_t* number_filler_state_per_keyword;     // 618 K
    uint16_t* number_physical_states_index_for_filler;  // 619 F
    _OZM_KeywordEndTypeV5* keyword_ends_per_keywords;   // 620 K
    uint16_t* rejection_window_size;               // 622 K (file order: 622 before 621)
    float* user_threshold_seeds_per_keywords;      // 621 K*8, x 2^-20
} _OZM_KeywordModelType_FEx;

typedef struct _OZM_UserModelType_FEx {
    uint32_t magic;
    uint16_t user_spells_bytes;                    // Us
    uint16_t zero;                                 // the u16 after Us in the file
    uint16_t* update_counters;                     // 700 A
    float* thresholds;                             // 701 A*Lu, x 2^-6
    uint16_t* user_spell_lengths;                  // U
    char* user_spells;                             // Us bytes
    uint16_t* num_user_state_per_keyword;          // 703 U*K association (0/1)
    uint16_t* user_physical_state_index_per_user;  // 704 A
    uint16_t* num_impostor_state_per_keyword;      // 705 (U+1)*K flags (0/1)
    uint16_t* user_physical_state_index_per_impostor;  // 706 I
} _OZM_UserModelType_FEx;

typedef struct _OZM_ModelBodyType_FEx {
    _OZM_HeaderTypeV5 header;
    _OZM_ConfigurationType_FEx configuration;
    _OZM_KeywordPhysicalStateType_FEx keyword_physical_state;
    _OZM_UserPhysicalStateType_FEx user_physical_state;
    _OZM_KeywordModelType_FEx keyword_model;
    _OZM_UserModelType_FEx user_model;
} _OZM_ModelBodyType_FEx;

typedef struct _OZM_ModelType_FEx {
    uint32_t magic_number;
    uint32_t payload_bytes;   // total file size, header included
    uint32_t model_version;   // 501
    _OZM_ModelBodyType_FEx body;
} _OZM_ModelType_FEx;

// ---------------------------------------------------------------------------
// Conversion.

// Size of the converted file of a serialised version-5 model (header
// included, a multiple of 8); 0 when the input is not a decodable version-5
// model. Reads are bounded by the payload the input declares; the _len form
// also by `size` bytes of input.
uint32_t EstimateConvertedModelMemorySize(const uint8_t* v5file);
uint32_t EstimateConvertedModelMemorySize_len(const uint8_t* v5file, uint32_t size);

// Converts the version-5 file of `size` bytes into a new buffer from the
// system allocator (owned by the caller): 1 for a null argument or an
// allocation failure, 9 when the input is not version 5 or is not a valid
// version-5 model, 8 when the layout does not match the size estimate; 0 with
// *out and *outSize set. On failure *out stays null.
int32_t ozm_model_convert_v5_to_fex_direct(const uint8_t* v5file, uint32_t size, uint8_t** out, uint32_t* outSize);
// The same with the size estimate given by the caller: the layout is checked
// against it before anything is written (8 on a mismatch).
int32_t ozm_model_convert_v5_to_fex_estimated(const uint8_t* v5file, uint32_t size, uint32_t estimate,
                                              uint8_t** out, uint32_t* outSize);

// ---------------------------------------------------------------------------
// Decoder of the converted form. Decoding is in place: the record points into
// the blob. Every count, offset and index that readers follow is validated.

// Copies the header; magic other than 0x54783601 or payload above 1,000,000:
// 9; version other than 501: 1; else the body decoder, bounded by the payload
// (the _len form: 9 also when the payload exceeds `size`).
int32_t ozm_model_decoder_FEx(const uint8_t* blob, _OZM_ModelType_FEx* model);
int32_t ozm_model_decoder_FEx_len(const uint8_t* blob, uint32_t size, _OZM_ModelType_FEx* model);

// Body decoder (`body` = blob + 12), bounded by the largest payload, or by
// `size` bytes of body in the _len form.
int32_t ozm_model_decoder_top_FEx(const uint8_t* body, _OZM_ModelBodyType_FEx* model);
int32_t ozm_model_decoder_top_FEx_len(const uint8_t* body, uint32_t size, _OZM_ModelBodyType_FEx* model);

// Steps. The header step is the version-5 one.
int32_t ozm_model_header_decoder_FEx(const uint8_t* body, _OZM_HeaderTypeV5* header);
int32_t ozm_model_configuration_decoder_FEx(const uint8_t* config, _OZM_ModelBodyType_FEx* model);
int32_t ozm_model_keyword_physical_state_decoder_FEx(const uint8_t* section, _OZM_ModelBodyType_FEx* model);
int32_t ozm_model_user_physical_state_decoder_FEx(const uint8_t* section, _OZM_ModelBodyType_FEx* model);
int32_t ozm_model_keyword_model_decoder_FEx(const uint8_t* section, _OZM_ModelBodyType_FEx* model);
int32_t ozm_model_user_model_decoder_FEx(const uint8_t* section, _OZM_ModelBodyType_FEx* model);
// The section steps bounded by `avail` bytes from the section start.
int32_t ozm_model_keyword_physical_state_decoder_FEx_len(const uint8_t* section, uint32_t avail,
                                                         _OZM_ModelBodyType_FEx* model);
int32_t ozm_model_user_physical_state_decoder_FEx_len(const uint8_t* section, uint32_t avail,
                                                      _OZM_ModelBodyType_FEx* model);
int32_t ozm_model_keyword_model_decoder_FEx_len(const uint8_t* section, uint32_t avail,
                                                _OZM_ModelBodyType_FEx* model);
int32_t ozm_model_user_model_decoder_FEx_len(const uint8_t* section, uint32_t avail,
                                             _OZM_ModelBodyType_FEx* model);

// ---------------------------------------------------------------------------
// User lookups over a decoded converted model (no null-model or version
// checks). Spell: u < 0 or u >= U: 8; out null: 7; else the name (at most 199
// characters, byte 199 set to 0) and 0. Index: index null 7; name null 7 with
// 0xFFFF; absent 13 with 0xFFFF. Pair index: index null 7; k or u out of
// range 8, pair not active 16 (both with 0xFFFF); else the pair index and 0.
int32_t ozm_model_get_user_spell_v5_FEx(const _OZM_ModelType_FEx* model, int16_t u, char* out);
int32_t ozm_model_get_user_index_v5_FEx(const _OZM_ModelType_FEx* model, const char* name, uint16_t* index);
int32_t ozm_model_get_active_user_index_v5_FEx(const _OZM_ModelType_FEx* model, int16_t k, int16_t u,
                                               uint16_t* index);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(_OZM_ConfigurationType_FEx) == 44, "converted configuration record holds 44 bytes");
static_assert(offsetof(_OZM_ConfigurationType_FEx, frame_skip_rate) == 28, "converted configuration layout");
static_assert(offsetof(_OZM_ConfigurationType_FEx, forgetting_factor) == 36, "converted configuration layout");
static_assert(offsetof(_OZM_ConfigurationType_FEx, number_active_users) == 40, "converted configuration layout");
static_assert(sizeof(float) == 4, "32-bit floats");
// The keyword lookups of the version-5 container read the converted record.
static_assert(offsetof(_OZM_ModelType_FEx, body.keyword_model) == offsetof(_OZM_ModelType, body.v5.keyword_model),
              "keyword model at the version-5 place");
static_assert(offsetof(_OZM_ModelType_FEx, body.configuration.number_keywords) ==
                  offsetof(_OZM_ModelType, body.v5.configuration.number_keywords),
              "keyword count at the version-5 place");
static_assert(offsetof(_OZM_KeywordModelType_FEx, keyword_spell_lengths) ==
                  offsetof(_OZM_KeywordModelTypeV5, keyword_spell_lengths),
              "keyword names at the version-5 place");
static_assert(offsetof(_OZM_KeywordModelType_FEx, keyword_ends_per_keywords) ==
                  offsetof(_OZM_KeywordModelTypeV5, keyword_ends_per_keywords),
              "pointers 601-620 at the version-5 places");
#endif
