// Big-model container: up to four model files of one keyword and one user,
// stored unchanged back to back behind a table of {type, offset, size, id}
// entries, with the keyword and user names in fixed 200-byte fields.
//
// File: the 12-byte global header {0x00180CC8, payload, 0x300 or 0x400}, the
// 412-byte body header (n, keyword length, user length, keyword name, user
// name), n table entries of 16 bytes, then the data area.
//
// Table entries, whether they point into a decoded blob or into a tracked
// block, hold their fields as little-endian bytes and may sit at any
// alignment: read them with sml_model_get_entry.
//
// Every container this code writes (decoder, append, delete, names) passes
// its own decoder: 1 to 4 entries of type 3 with non-zero size and id, the
// offsets the running sums of the sizes, the data inside the payload.
#pragma once

#include <stdint.h>

#include "model_format/ozm_model.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SML_MAX_MODELS 4u
#define SML_ENTRY_TYPE 3u
// The 12-byte global header plus the 412-byte body header.
#define SML_EMPTY_CONTAINER_SIZE 424u
// Longest name a container stores (its field also holds the NUL).
#define SML_MAX_NAME_LENGTH 199u

// Body reader. The _len form bounds every read by `size` bytes of body; the
// plain form by the largest payload a container may declare. 1 for a model
// count outside 1..4, a bad entry, offsets that are not the running sums of
// the sizes, or a table or data area that does not fit; else 0.
int32_t sml_model_decoder_v3(const uint8_t* body, _SML_ModelTypeV3* model);
int32_t sml_model_decoder_v3_len(const uint8_t* body, uint32_t size, _SML_ModelTypeV3* model);

// Entry `index` of the table: 0, 7 for a null argument, 8 for an index not
// below the model count.
int32_t sml_model_get_entry(const _SML_ModelTypeV3* model, uint32_t index, _SML_ModelEntryType* entry);

// Sizes. sml_model_get_size: 424 + sum of (size + 16) for versions 0x300 and
// 0x400, 12 for any other version (0 for a null model).
uint32_t sml_model_get_size(const _SML_ModelType* model);
uint32_t sml_model_header_get_size_v3(void);
uint32_t sml_model_body_get_size_v3(const _SML_ModelTypeV3* body);
uint32_t sml_model_get_size_v3(const _SML_ModelTypeV3* body);

// Writers. `out` must hold sml_model_get_size (whole file) or the matching
// _v3 size. sml_model_serializer: 7 for a null argument, 2 for another
// version; it stores the magic and payload into the model's header. The _len
// form first checks `capacity` and gives 1, writing nothing, when it is too
// small.
int32_t sml_model_serializer(_SML_ModelType* model, uint8_t* out);
int32_t sml_model_serializer_len(_SML_ModelType* model, uint8_t* out, uint32_t capacity);
int32_t sml_model_serializer_v3(const _SML_ModelTypeV3* body, uint8_t* out);
int32_t sml_model_header_serializer_v3(const _SML_ModelTypeV3* body, uint8_t* out);
int32_t sml_model_body_serializer_v3(const _SML_ModelTypeV3* body, uint8_t* out);

// Appends one model file (copied) as a new entry with the given id. 1 for
// another version, an id of 0 (or one above 16 bits), a fifth entry, an
// empty or null blob, a payload that would pass the limit, or an allocation
// failure; the container is unchanged then. 7 for a null model.
int32_t sml_model_merger(const uint8_t* blob, uint32_t size, _SML_ModelType* model, uint32_t id);
int32_t sml_model_merger_v3(uint16_t id, const uint8_t* blob, uint32_t size, _SML_ModelType* model);

// Removes the last entry with the given id; the offsets of the entries after
// it move down. The keyword name is cleared unless a remaining id has bit 0
// or 1, the user name unless one has bit 0 or 2. 9 for a null model, 1 for
// another version (sml_model_deleter only), an empty container, an unknown id
// or an allocation failure (the container is unchanged then).
int32_t sml_model_deleter(_SML_ModelType* model, uint16_t id);
int32_t sml_model_deleter_v3(_SML_ModelType* model, uint16_t id);

// Names: the stored length is the name's length capped at 199; the field is
// cleared, that many bytes copied and a NUL follows. 7 for a null model or
// name, 2 for another version (not the _v3 forms), 9 when the container
// holds no model.
int32_t sml_model_set_keyword_spell(_SML_ModelType* model, const char* name);
int32_t sml_model_set_keyword_spell_v3(_SML_ModelType* model, const char* name);
int32_t sml_model_register_user(_SML_ModelType* model, const char* name);
int32_t sml_model_register_user_v3(_SML_ModelType* model, const char* name);

#ifdef __cplusplus
}  // extern "C"
#endif
