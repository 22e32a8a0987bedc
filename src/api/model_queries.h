// Model queries of the public interface: which kind of model a caller's blob
// is (sml::getSoundModelVersion), its type, version and declared size
// (querySoundModel and the sml::query* forms over decoded containers), its
// header record, its keyword and user names and its serialized size.
//
// The exported C functions are declared in tavriksoundmodel2.h; this header
// adds the C++ routines behind them, which the edit and event functions use
// too. No routine writes into a caller's blob: model objects read private
// copies and querySoundModel only reads through the length-aware decoders.
#pragma once

#include <stdint.h>

#include "model/tavrik_big_sound_model.h"
#include "model_format/ozm_model.h"
#include "tavriksoundmodel2.h"

namespace sml {

// Largest blob the kind detection looks at.
constexpr uint32_t kMaxModelBlobBytes = 100000000u;

// Writes the model kind (2 a version-5 sound model, 3 a big-model container
// of version 0x300, 4 one of version 0x400) and returns 0; 2 for a missing
// record, kind pointer or blob, or a size of 0 or above 100,000,000; 6 when
// the blob is of no known kind, also when it is shorter than the 12-byte
// header plus the payload that header declares (kind is then not written).
tavrik_status_type getSoundModelVersion(tavrik_model_type* model, uint8_t* kind);

// Query record of a decoded version-1 to 4 container: 6 unless version 4, 1
// unless the body's type word is 3 or when it has impostors but no users;
// else {2 with users or 1 without, 4, payload + 40} and 0.
tavrik_status_type querySoundModelV4(const _OZM_ModelType* model, tavrik_sound_model_info* info);
// 6 unless version 5; else {4, 5, payload + 12} and 0.
tavrik_status_type querySoundModelV5(const _OZM_ModelType* model, tavrik_sound_model_info* info);
// 2 for a null argument, 6 unless version 0x300 or 0x400, 1 without entries
// or for a mask outside {1, 3, 5, 7, 9, 13}; else {type, version, payload +
// 12} and 0.
tavrik_status_type queryBigSoundModel(const _SML_ModelType* model, tavrik_sound_model_info* info);

// Sum of the container's entry ids, in 64 bits (ids are read as stored).
uint64_t bigSoundModelMask(const _SML_ModelType* model);

// Copies the embedded model with `id` into a new array (new[]) of the
// entry's size: 0 with *data and *size set (the caller releases *data with
// delete[]); 1 when there is no such entry or the array cannot be allocated.
tavrik_status_type copyEmbeddedModel(TavrikBigSoundModel& container, uint16_t id, uint8_t** data,
                                     uint32_t* size);

}  // namespace sml
