// Sound-model codec: the 12-byte global header, the in-memory containers of
// sound models (versions 1-5) and big-model containers, the codec result
// codes, the version-5 field ids and layout constants, the tracked-allocation
// list that owns every array an edit builds, and the decoders.
//
// Decoding works in place: every array pointer of a decoded model points into
// the caller's blob (or into a tracked block after an edit), so the blob must
// outlive the model. Arrays inside a blob may sit at any alignment: read their
// elements through the ozm_rd_* helpers below (memcpy), never by dereferencing
// a typed pointer into a caller's blob.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Codec result codes (32-bit integer result of every codec operation).
enum {
    OZM_OK = 0,
    OZM_ERR_FAILURE = 1,               // unsupported version, allocation failure, ...
    OZM_ERR_VERSION = 2,               // wrong model version for this operation
    OZM_ERR_UNKNOWN_ID = 3,            // unknown field id
    OZM_ERR_RESERVED_4 = 4,            // never produced
    OZM_ERR_COUNT = 5,                 // element count does not match the model
    OZM_ERR_RESERVED_6 = 6,            // never produced
    OZM_ERR_NULL = 7,                  // null argument; thresholds with L = 0
    OZM_ERR_RANGE = 8,                 // index out of range; converted layout mismatch
    OZM_ERR_INVALID = 9,               // invalid data
    OZM_ERR_RESERVED_10 = 10,          // never produced
    OZM_ERR_ONLY_KEYWORD = 11,         // the only keyword cannot be deleted
    OZM_ERR_KEYWORD_NOT_FOUND = 12,
    OZM_ERR_USER_NOT_FOUND = 13,
    OZM_ERR_USER_EXISTS = 14,
    OZM_ERR_PAIR_ACTIVE = 15,          // pair already active; merge conflict on a pair
    OZM_ERR_PAIR_NOT_ACTIVE = 16,
    OZM_ERR_PAIR_USER_DEFINED = 17,    // pair of a user-defined keyword
    OZM_ERR_MERGE_DIFFERENT_MODEL = 18,// same keyword name, different model
    OZM_ERR_MERGE_NOTHING_ADDED = 19
};

// ---------------------------------------------------------------------------
// File constants.
#define OZM_MAGIC_NUMBER 0x54783601u
#define SML_MAGIC_NUMBER 0x00180CC8u
#define OZM_MAX_PAYLOAD_BYTES 1000000u
#define SML_MAX_PAYLOAD_BYTES 100000000u
#define OZM_GLOBAL_HEADER_SIZE 12u

#define OZM_MODEL_VERSION_5 5u
#define OZM_MODEL_VERSION_FEX 501u
#define SML_MODEL_VERSION_300 0x300u
#define SML_MODEL_VERSION_400 0x400u

// Version-5 body layout.
#define OZM_V5_HEADER_SIZE 28u
#define OZM_V5_CONFIGURATION_SIZE 40u
#define OZM_V5_PHYSICAL_STATE_HEADER_SIZE 16u
#define OZM_V5_KEYWORD_MODEL_HEADER_SIZE 16u
#define OZM_V5_USER_MODEL_HEADER_SIZE 6u
#define OZM_V5_KEYWORD_PHYSICAL_STATE_MAGIC 0x64159386u
#define OZM_V5_USER_PHYSICAL_STATE_MAGIC 0x64159387u
#define OZM_V5_KEYWORD_MODEL_MAGIC 0x64159388u
#define OZM_V5_USER_MODEL_MAGIC 0x64159389u
#define OZM_V5_SENSITIVITY_LEVELS 100u
#define OZM_V5_MAX_PROCESSING_FRAMES 3u
#define OZM_V5_MAX_DURATION_OFFSET 16383u
#define OZM_V5_FEATURE_KIND_LIMIT 0x1FFFFu
#define OZM_V5_ENSEMBLE_MARKER "#ESB#"
// Largest dimensions the engines hold: the keyword scorer's augmented vector
// has 80 entries (79 used), the user scorer reads r4(Du) <= 40 features.
#define OZM_V5_MAX_KEYWORD_DIMENSION 80u
#define OZM_V5_MAX_USER_DIMENSION 40u
// Name getters copy into buffers of this size (199 characters and the NUL).
#define OZM_NAME_BUFFER_SIZE 200u

// ---------------------------------------------------------------------------
// Field ids of ozm_model_set_value / ozm_model_set_array.
enum {
    OZM_FIELD_MAGIC_NUMBER = 100,
    OZM_FIELD_PAYLOAD_BYTES = 101,
    OZM_FIELD_MODEL_VERSION = 102,

    OZM_FIELD_FEATURE_KIND = 200,

    OZM_FIELD_NUMBER_KEYWORDS = 300,
    OZM_FIELD_NUMBER_USERS = 301,
    OZM_FIELD_NUMBER_KEYWORD_SENSITIVITY_LEVELS = 302,
    OZM_FIELD_NUMBER_USER_SENSITIVITY_LEVELS = 303,
    OZM_FIELD_KEYWORD_GMAP_SCALE = 304,
    OZM_FIELD_KEYWORD_GMAP_RATIO = 305,
    OZM_FIELD_USER_GMAP_SCALE = 306,
    OZM_FIELD_USER_GMAP_RATIO = 307,
    OZM_FIELD_DURATION_SCORE_SCALE = 308,
    OZM_FIELD_FRAME_SKIP_RATE = 309,
    OZM_FIELD_MAX_NUMBER_OF_PROCESSING_FRAME = 310,
    OZM_FIELD_MAX_SMM_BUFFER_SIZE = 311,
    OZM_FIELD_FORGETTING_FACTOR = 312,

    OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES = 400,
    OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES_TOTAL_GAUSSIAN = 401,
    OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES_DIMENSION = 402,
    OZM_FIELD_KEYWORD_PHYSICAL_STATE_GAUSS_OFFSET = 403,
    OZM_FIELD_KEYWORD_PHYSICAL_STATE_INNER_PRODUCT_PARAMS = 404,

    OZM_FIELD_NUM_USER_PHYSICAL_STATES = 500,
    OZM_FIELD_NUM_USER_PHYSICAL_STATES_TOTAL_GAUSSIAN = 501,
    OZM_FIELD_NUM_USER_PHYSICAL_STATES_DIMENSION = 502,
    OZM_FIELD_USER_PHYSICAL_STATE_GAUSS_OFFSET = 503,
    OZM_FIELD_USER_PHYSICAL_STATE_WEIGHT_GCONST = 504,
    OZM_FIELD_USER_PHYSICAL_STATE_MEANS = 505,
    OZM_FIELD_USER_PHYSICAL_STATE_INVVAR = 506,

    OZM_FIELD_CHECK_POINT_UNIT_FRAME_LENGTH = 600,
    OZM_FIELD_MINIMUM_DECISION_LENGTHS = 601,
    OZM_FIELD_MAXIMUM_DECISION_LENGTHS = 602,
    OZM_FIELD_KEYWORD_SPELLS = 603,
    OZM_FIELD_LOCALE_ID_PER_KEYWORDS = 604,
    OZM_FIELD_KEYWORD_THRESHOLDS = 605,
    OZM_FIELD_REJECTION_CONFIDENCE_THRESHOLDS = 606,
    OZM_FIELD_NUMBER_STATES_PER_KEYWORDS = 607,
    OZM_FIELD_NUMBER_PREV_STATES_PER_KEYWORDS = 608,
    OZM_FIELD_NUMBER_DURATION_SCORES_PER_KEYWORDS = 609,
    OZM_FIELD_NUMBER_END_STATES_PER_KEYWORDS = 610,
    OZM_FIELD_NUMBER_CHECKPOINT_PER_KEYWORDS = 611,
    OZM_FIELD_STATES_PER_KEYWORDS = 612,
    OZM_FIELD_PREV_STATES_PER_KEYWORDS = 613,
    OZM_FIELD_DURATION_SCORES = 614,
    OZM_FIELD_END_STATES = 615,
    OZM_FIELD_CHECKPOINTS = 616,
    OZM_FIELD_REJECTION_FILLER_THRESHOLDS = 617,
    OZM_FIELD_NUMBER_FILLER_STATE_PER_KEYWORD = 618,
    OZM_FIELD_NUMBER_PHYSICAL_STATES_INDEX_FOR_FILLER = 619,
    OZM_FIELD_KEYWORD_ENDS_PER_KEYWORDS = 620,
    OZM_FIELD_USER_THRESHOLD_SEEDS_PER_KEYWORDS = 621,
    OZM_FIELD_REJECTION_WINDOW_SIZE = 622,
    OZM_FIELD_USER_DEFINED_KEYWORD_BIT_FLAGS = 623,

    OZM_FIELD_UPDATE_COUNTERS = 700,
    OZM_FIELD_USER_THRESHOLDS = 701,
    OZM_FIELD_USER_SPELLS = 702,
    OZM_FIELD_NUM_USER_STATE_PER_KEYWORD = 703,
    OZM_FIELD_USER_PHYSICAL_STATE_INDEX_PER_USER = 704,
    OZM_FIELD_NUM_IMPOSTOR_STATE_PER_KEYWORD = 705,
    OZM_FIELD_USER_PHYSICAL_STATE_INDEX_PER_IMPOSTOR = 706
};

// ---------------------------------------------------------------------------
// Unaligned little-endian element readers for arrays that point into a blob.
static inline uint16_t ozm_rd_u16(const void* p) {
    uint8_t b[2];
    memcpy(b, p, 2);
    return (uint16_t)(b[0] | ((uint16_t)b[1] << 8));
}
static inline int16_t ozm_rd_i16(const void* p) { return (int16_t)ozm_rd_u16(p); }
static inline uint32_t ozm_rd_u32(const void* p) {
    uint8_t b[4];
    memcpy(b, p, 4);
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}
static inline int32_t ozm_rd_i32(const void* p) { return (int32_t)ozm_rd_u32(p); }
static inline uint64_t ozm_rd_u64(const void* p) {
    return (uint64_t)ozm_rd_u32(p) | ((uint64_t)ozm_rd_u32((const uint8_t*)p + 4) << 32);
}
// Element i of a 16/32-bit array that may sit at any alignment.
static inline uint16_t ozm_get_u16(const void* a, size_t i) { return ozm_rd_u16((const uint8_t*)a + 2 * i); }
static inline int16_t ozm_get_i16(const void* a, size_t i) { return ozm_rd_i16((const uint8_t*)a + 2 * i); }
static inline uint32_t ozm_get_u32(const void* a, size_t i) { return ozm_rd_u32((const uint8_t*)a + 4 * i); }
static inline int32_t ozm_get_i32(const void* a, size_t i) { return ozm_rd_i32((const uint8_t*)a + 4 * i); }

// ---------------------------------------------------------------------------
// Global header (12 bytes, opens every model file and container).
typedef struct _OZM_GlobalHeaderType {
    uint32_t magic_number;   // 100
    uint32_t payload_bytes;  // 101: bytes after the header
    uint32_t model_version;  // 102
} _OZM_GlobalHeaderType;

// ---------------------------------------------------------------------------
// Version-5 records stored in arrays.

// Keyword state (field 612, 8 bytes).
typedef struct _OZM_KeywordStateTypeV5 {
    int16_t prev_state;        // >= 0: single predecessor; < 0: list at entry -p of 613
    int8_t min_duration;       // frames; negative: may also be entered from the filler
    uint8_t max_duration;      // frames
    uint16_t duration_offset;  // first duration score in 614, below 16384
    uint16_t physical_state;   // keyword physical state, below N
} _OZM_KeywordStateTypeV5;

// Checkpoint (field 616, 16 bytes): value 0 is a keyword-state index.
typedef struct _OZM_CheckpointTypeV5 {
    uint16_t values[8];
} _OZM_CheckpointTypeV5;

// Keyword end (field 620, 8 bytes).
typedef struct _OZM_KeywordEndTypeV5 {
    int16_t window;          // frames
    uint8_t level;
    uint8_t peak;            // below the window
    int16_t end_adjustment;  // frames
    uint16_t max_wait;       // frames
} _OZM_KeywordEndTypeV5;

// User-threshold seeds (field 621): 8 i32 Q20 per keyword, 32 bytes. In a blob
// they may start at a 2-byte boundary only: read them with ozm_get_i32.
#define OZM_V5_SEEDS_PER_KEYWORD 8u
#define OZM_V5_SEED_RECORD_SIZE 32u

// ---------------------------------------------------------------------------
// Decoded version-5 body, sections in file order.

typedef struct _OZM_HeaderTypeV5 {
    uint32_t feature_kind;                   // 200
    uint32_t configuration_offset;
    uint32_t keyword_physical_state_offset;
    uint32_t user_physical_state_offset;
    uint32_t keyword_model_offset;
    uint32_t user_model_offset;
    uint32_t reserved;
} _OZM_HeaderTypeV5;

typedef struct _OZM_ConfigurationTypeV5 {
    uint16_t number_keywords;                     // 300 K
    uint16_t number_users;                        // 301 U
    uint16_t number_keyword_sensitivity_levels;   // 302 L
    uint16_t number_user_sensitivity_levels;      // 303 Lu
    int32_t keyword_gmap_scale;                   // 304 Q31
    int32_t keyword_gmap_ratio;                   // 305 Q28
    int32_t user_gmap_scale;                      // 306 Q31
    int32_t user_gmap_ratio;                      // 307 Q28
    int16_t duration_score_scale;                 // 308 Q10
    uint16_t frame_skip_rate;                     // 309
    uint16_t max_number_of_processing_frame;      // 310
    uint16_t max_smm_buffer_size;                 // 311
    uint32_t forgetting_factor;                   // 312 Q31
    uint16_t number_active_users;                 // A
    uint8_t ensemble;
    uint8_t reserved;
} _OZM_ConfigurationTypeV5;

typedef struct _OZM_KeywordPhysicalStateTypeV5 {
    uint32_t magic;
    uint16_t num_keyword_physical_states;                 // 400 N
    uint16_t num_keyword_physical_states_total_gaussian;  // 401 G
    uint16_t num_keyword_physical_states_dimension;       // 402 D
    uint16_t reserved[3];
    uint32_t* gauss_offset;           // 403: N counts (padded to r8(4N) bytes)
    int16_t* inner_product_params;    // 404: G rows of r4(D), Q4
} _OZM_KeywordPhysicalStateTypeV5;

typedef struct _OZM_UserPhysicalStateTypeV5 {
    uint32_t magic;
    uint16_t num_user_physical_states;                 // 500 Nu
    uint16_t num_user_physical_states_total_gaussian;  // 501 Gu
    uint16_t num_user_physical_states_dimension;       // 502 Du
    uint16_t reserved[3];
    uint32_t* gauss_offset;    // 503: Nu counts (padded to r8(4Nu) bytes)
    int32_t* weight_gconst;    // 504: r4(Gu) values, Q4
    int16_t* means;            // 505: Gu rows of r4(Du), Q11
    int16_t* invvar;           // 506: Gu rows of r4(Du), Q7
} _OZM_UserPhysicalStateTypeV5;

typedef struct _OZM_KeywordModelTypeV5 {
    uint32_t magic;
    uint16_t keyword_spells_bytes;                 // Ks
    uint16_t check_point_unit_frame_length;        // 600
    uint64_t user_defined_keyword_bit_flags;       // 623
    uint16_t* minimum_decision_lengths;            // 601 K
    uint16_t* maximum_decision_lengths;            // 602 K
    uint16_t* keyword_spell_lengths;               // 603 K (lengths with NUL)
    char* keyword_spells;                          // 603 Ks bytes
    uint16_t* locale_id_per_keywords;              // 604 K
    int16_t* keyword_thresholds;                   // 605 K*L, Q15
    int16_t* rejection_confidence_thresholds;      // 606 K, Q15
    uint16_t* number_states_per_keywords;          // 607 K
    uint16_t* number_prev_states_per_keywords;     // 608 K
    uint16_t* number_duration_scores_per_keywords; // 609 K
    uint16_t* number_end_states_per_keywords;      // 610 K
    uint16_t* number_checkpoint_per_keywords;      // 611 K
    _OZM_KeywordStateTypeV5* states_per_keywords;  // 612 S
    int16_t* prev_states_per_keywords;             // 613 P
    int16_t* duration_scores;                      // 614 Dd, Q3
    uint16_t* end_states;                          // 615 E
    _OZM_CheckpointTypeV5* checkpoints;            // 616 C
    int16_t* rejection_filler_thresholds;          // 617 K, Q11
    uint16_t* number_filler_state_per_keyword;     // 618 K
    uint16_t* number_physical_states_index_for_filler;  // 619 F
    _OZM_KeywordEndTypeV5* keyword_ends_per_keywords;   // 620 K
    int32_t* user_threshold_seeds_per_keywords;    // 621 K*8, Q20 (2-byte aligned in files)
    uint16_t* rejection_window_size;               // 622 K (stored before 621 in files)
} _OZM_KeywordModelTypeV5;

typedef struct _OZM_UserModelTypeV5 {
    uint32_t magic;
    uint16_t user_spells_bytes;                    // Us
    uint16_t* update_counters;                     // 700 A
    int16_t* thresholds;                           // 701 A*Lu, Q6
    uint16_t* user_spell_lengths;                  // 702 U
    char* user_spells;                             // 702 Us bytes
    uint16_t* num_user_state_per_keyword;          // 703 U*K association (0/1)
    uint16_t* user_physical_state_index_per_user;  // 704 A
    uint16_t* num_impostor_state_per_keyword;      // 705 (U+1)*K flags (0/1)
    uint16_t* user_physical_state_index_per_impostor;  // 706 I
} _OZM_UserModelTypeV5;

typedef struct _OZM_ModelTypeV5 {
    _OZM_HeaderTypeV5 header;
    _OZM_ConfigurationTypeV5 configuration;
    _OZM_KeywordPhysicalStateTypeV5 keyword_physical_state;
    _OZM_UserPhysicalStateTypeV5 user_physical_state;
    _OZM_KeywordModelTypeV5 keyword_model;
    _OZM_UserModelTypeV5 user_model;
} _OZM_ModelTypeV5;

// ---------------------------------------------------------------------------
// Decoded version-1-4 body (read only). Offsets of header words 1-6 count
// from body + 28. Values are carried, not interpreted.

typedef struct _OZM_HeaderTypeV4 {
    uint32_t model_type;                    // word 0 (the public interface accepts 3)
    uint32_t keyword_configuration_offset;
    uint32_t user_configuration_offset;
    uint32_t keyword_model_offset;
    uint32_t filler_model_offset;
    uint32_t user_model_offset;
    uint32_t impostor_model_offset;
} _OZM_HeaderTypeV4;

typedef struct _OZM_KeywordConfigurationTypeV4 {
    uint16_t c0, c1, c2, c3, c4, c5;
    uint32_t c6;
    uint16_t c7, c8;
    uint32_t c9, c10, c11, c12, c13;
    uint16_t* table1;  // c0*c3 u16 at position 16, padded to r8
    uint8_t* table2;   // the rest, after c7..c13
} _OZM_KeywordConfigurationTypeV4;

typedef struct _OZM_UserConfigurationTypeV4 {
    uint16_t d0, d1, d2, d3;
    uint16_t* table3;  // d0*d2 u16 at position 8, padded to r8
    uint32_t d4, d5;
} _OZM_UserConfigurationTypeV4;

typedef struct _OZM_FillerModelTypeV4 {
    uint16_t f0;   // x
    int16_t f1;    // y
    uint16_t f2;
    int16_t f3;    // z
    uint16_t f4;
    uint32_t f5;
    uint16_t f6;
    uint8_t* b1;   // 80 bytes at position 16
    int16_t* b2;   // z i16 at 96, padded to r8
    int16_t* b3;   // z i16, padded to r8
    uint8_t* b4;   // y rows of r8(z + 8) bytes, then x records of 8 bytes
    uint8_t* b5;   // the rest
} _OZM_FillerModelTypeV4;

typedef struct _OZM_KeywordModelTypeV4 {
    uint32_t magic;  // 0x05399673
    uint32_t k0;
    uint16_t k1, k2, k3, k4, k5;  // k1 = n1, k3 = n3, k4 = n4, k5 = n5
    uint32_t k6;
    uint16_t k7, k8;              // k8 = n8
    uint32_t k9;
    uint16_t k10;
    uint16_t* a1;   // c0 u16
    uint8_t* a2;    // n8 bytes
    uint8_t* a3;    // n1 records of 8 bytes
    uint32_t* a4;   // n3 u32
    uint16_t* a5;   // n4 u16
    uint8_t* a6;    // n1 records of 8 bytes
    uint16_t* a7;   // n1 u16
    uint16_t* a8;   // n5 u16
    uint16_t* a9;   // n5 u16
    _OZM_FillerModelTypeV4 filler;  // the embedded filler block
} _OZM_KeywordModelTypeV4;

// User model (magic 0x8737) and impostor model (magic 0x8738).
typedef struct _OZM_UserModelTypeV4 {
    uint32_t magic;
    uint32_t count;   // user count (user model) or a count (impostor model)
    uint32_t value1;
    uint32_t value2;
    uint8_t* data;    // from position 16
} _OZM_UserModelTypeV4;

typedef struct _OZM_ModelTypeV4 {
    _OZM_HeaderTypeV4 header;
    _OZM_KeywordConfigurationTypeV4 keyword_configuration;
    _OZM_UserConfigurationTypeV4 user_configuration;
    _OZM_KeywordModelTypeV4 keyword_model;
    _OZM_FillerModelTypeV4 filler_model;
    _OZM_UserModelTypeV4 user_model;
    _OZM_UserModelTypeV4 impostor_model;
} _OZM_ModelTypeV4;

// ---------------------------------------------------------------------------
// Sound-model container. &body is the owner key of the model's tracked blocks.
typedef union _OZM_ModelBodyType {
    _OZM_ModelTypeV5 v5;
    _OZM_ModelTypeV4 v4;
} _OZM_ModelBodyType;

typedef struct _OZM_ModelType {
    uint32_t magic_number;
    uint32_t payload_bytes;
    uint32_t model_version;
    _OZM_ModelBodyType body;
} _OZM_ModelType;

// ---------------------------------------------------------------------------
// Big-model container.
typedef struct _SML_ModelEntryType {
    uint32_t type;    // always 3
    uint32_t offset;  // from the start of the data area
    uint32_t size;    // not 0
    uint32_t id;      // single bit, not 0
} _SML_ModelEntryType;

#define SML_NAME_FIELD_SIZE 200u
#define SML_BODY_HEADER_SIZE 412u
#define SML_ENTRY_SIZE 16u

// Body: starts at number_of_models; its address is the owner key of the
// container's tracked blocks.
typedef struct _SML_ModelTypeV3 {
    uint32_t number_of_models;
    uint32_t keyword_spell_length;
    uint32_t user_name_length;
    char keyword_spell[200];
    char user_name[200];
    _SML_ModelEntryType* model_table;  // n entries (at body + 412 in files)
    uint8_t* model_data;               // the embedded files, back to back
} _SML_ModelTypeV3;

typedef struct _SML_ModelType {
    uint32_t magic_number;
    uint32_t payload_bytes;
    uint32_t model_version;
    _SML_ModelTypeV3 body;
} _SML_ModelType;

// ---------------------------------------------------------------------------
// Containers.
_OZM_ModelType* ozm_model_create(uint32_t version);
_SML_ModelType* sml_model_create(uint32_t version);
// Releases the model's tracked blocks (whatever its version says) and the container.
void ozm_model_destroy(_OZM_ModelType* model);
void sml_model_destroy(_SML_ModelType* model);

// ---------------------------------------------------------------------------
// Tracked allocations: one process-wide list of owners, each with its blocks.
typedef struct AllocatedMemory {
    void* block;
    struct AllocatedMemory* next;
} AllocatedMemory;

typedef struct AllocatedHeader {
    void* owner;
    AllocatedMemory* blocks;
    struct AllocatedHeader* next;
} AllocatedHeader;

// A "list" is the address of an owner's block-list head.
void* ozm_malloc(void* owner, int32_t size);
AllocatedMemory** findAllocatedList(void* owner);
AllocatedHeader* createAllocatedHeader(void* owner);
AllocatedMemory** insertAllocatedHeader(void* owner);
AllocatedMemory** findOrInsertAllocatedList(void* owner);
int32_t insertAllocatedMemory(AllocatedMemory** list, void* block);
void destoryAllocatedMemoryHeader(void* owner);
void destroyAllocatedMemory(AllocatedMemory* node);
void destoryAllocatedMemoryAll(AllocatedMemory** list);
// Number of owner entries on the list (diagnostics and tests).
uint32_t ozm_allocated_owner_count(void);
// Releases every tracked block of `owner` and its entry (what destroy does).
void ozm_release_owner(void* owner);

// ---------------------------------------------------------------------------
// Global header.
int32_t ozm_model_global_header_decoder(const uint8_t* blob, _OZM_GlobalHeaderType* header);
int32_t ozm_model_global_header_decoder_FEx(const uint8_t* blob, _OZM_GlobalHeaderType* header);
int32_t sml_model_global_header_decoder(const uint8_t* blob, _OZM_GlobalHeaderType* header);
int32_t ozm_model_global_header_serializer(_OZM_GlobalHeaderType* header, uint8_t* out);
int32_t sml_model_global_header_serializer(_OZM_GlobalHeaderType* header, uint8_t* out);
uint32_t sml_model_global_header_get_size(void);

// ---------------------------------------------------------------------------
// Top-level decoders. The plain forms bound every read by the payload that the
// header declares; the _len forms also check that 12 + payload fits in `size`.
int32_t ozm_model_decoder(const uint8_t* blob, _OZM_ModelType* model);
int32_t ozm_model_decoder_len(const uint8_t* blob, uint32_t size, _OZM_ModelType* model);
int32_t sml_model_decoder(const uint8_t* blob, _SML_ModelType* model);
int32_t sml_model_decoder_len(const uint8_t* blob, uint32_t size, _SML_ModelType* model);

// ---------------------------------------------------------------------------
// Version-5 decoder. Without a size, reads are bounded by the largest payload.
int32_t ozm_model_decoder_v5(const uint8_t* body, _OZM_ModelTypeV5* model);
int32_t ozm_model_decoder_v5_len(const uint8_t* body, uint32_t size, _OZM_ModelTypeV5* model);
// Header step (copy and checks); serves the converted model as well.
int32_t ozm_model_header_decoder_v5(const uint8_t* body, _OZM_HeaderTypeV5* header);
int32_t ozm_model_configuration_decoder_v5(const uint8_t* config, _OZM_ModelTypeV5* model);
int32_t ozm_model_keyword_physical_state_decoder_v5(const uint8_t* section, _OZM_ModelTypeV5* model);
int32_t ozm_model_user_physical_state_decoder_v5(const uint8_t* section, _OZM_ModelTypeV5* model);
int32_t ozm_model_keyword_model_decoder_v5(const uint8_t* section, _OZM_ModelTypeV5* model);
int32_t ozm_model_user_model_decoder_v5(const uint8_t* section, _OZM_ModelTypeV5* model);
// Section decoders bounded by `avail` bytes from the section start.
int32_t ozm_model_keyword_physical_state_decoder_v5_len(const uint8_t* section, uint32_t avail, _OZM_ModelTypeV5* model);
int32_t ozm_model_user_physical_state_decoder_v5_len(const uint8_t* section, uint32_t avail, _OZM_ModelTypeV5* model);
int32_t ozm_model_keyword_model_decoder_v5_len(const uint8_t* section, uint32_t avail, _OZM_ModelTypeV5* model);
int32_t ozm_model_user_model_decoder_v5_len(const uint8_t* section, uint32_t avail, _OZM_ModelTypeV5* model);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(_OZM_GlobalHeaderType) == 12, "global header is 12 bytes");
static_assert(sizeof(_OZM_HeaderTypeV5) == 28, "version-5 header is 28 bytes");
static_assert(sizeof(_OZM_ConfigurationTypeV5) == 40, "version-5 configuration is 40 bytes");
static_assert(offsetof(_OZM_ConfigurationTypeV5, keyword_gmap_scale) == 8, "configuration layout");
static_assert(offsetof(_OZM_ConfigurationTypeV5, duration_score_scale) == 24, "configuration layout");
static_assert(offsetof(_OZM_ConfigurationTypeV5, frame_skip_rate) == 26, "configuration layout");
static_assert(offsetof(_OZM_ConfigurationTypeV5, max_number_of_processing_frame) == 28, "configuration layout");
static_assert(offsetof(_OZM_ConfigurationTypeV5, forgetting_factor) == 32, "configuration layout");
static_assert(offsetof(_OZM_ConfigurationTypeV5, number_active_users) == 36, "configuration layout");
static_assert(offsetof(_OZM_ConfigurationTypeV5, ensemble) == 38, "configuration layout");
static_assert(offsetof(_OZM_ConfigurationTypeV5, reserved) == 39, "configuration layout");
static_assert(sizeof(_OZM_KeywordStateTypeV5) == 8, "state record is 8 bytes");
static_assert(offsetof(_OZM_KeywordStateTypeV5, min_duration) == 2, "state record layout");
static_assert(offsetof(_OZM_KeywordStateTypeV5, duration_offset) == 4, "state record layout");
static_assert(offsetof(_OZM_KeywordStateTypeV5, physical_state) == 6, "state record layout");
static_assert(sizeof(_OZM_CheckpointTypeV5) == 16, "checkpoint record is 16 bytes");
static_assert(sizeof(_OZM_KeywordEndTypeV5) == 8, "keyword-end record is 8 bytes");
static_assert(offsetof(_OZM_KeywordEndTypeV5, peak) == 3, "keyword-end record layout");
static_assert(offsetof(_OZM_KeywordEndTypeV5, max_wait) == 6, "keyword-end record layout");
static_assert(sizeof(_SML_ModelEntryType) == 16, "big-model table entry is 16 bytes");
static_assert(offsetof(_SML_ModelTypeV3, keyword_spell) == 12, "big-model body layout");
static_assert(offsetof(_SML_ModelTypeV3, user_name) == 212, "big-model body layout");
#endif
