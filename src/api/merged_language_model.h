// The merged language-model container: a user-defined-keyword language model
// packed with a network acoustic model and a threshold network.
//
// Layout (little-endian, no padding): 8-byte magic 54 5B 62 65 56 5F 5C 5D,
// u32 Lsize, u32 Asize, u32 Tsize, then the three models back to back from
// byte 20. A blob that starts with the language-model magic "LMFORUDK" is
// taken as a plain language model with no other parts.
//
// The exported functions (declared in tavriksoundmodel2.h) return 0 or 2.
// Readers accept a container only when 20 + Lsize + Asize + Tsize fits the
// blob (sums in 64 bits); the merge sizes its sum in 64 bits too, refuses a
// total above UINT32_MAX and an output size below the total, and writes
// nothing when it refuses.
#pragma once

#include <stdint.h>

#include "tavriksoundmodel2.h"

namespace sml {

constexpr uint32_t kMergedLanguageModelHeaderBytes = 20;
// The container magic as a little-endian u64.
constexpr uint64_t kMergedLanguageModelMagic = 0x5D5C5F5665625B54ull;
// The language-model magic "LMFORUDK" as a little-endian u64.
constexpr uint64_t kLanguageModelMagic = 0x4B4455524F464D4Cull;

// The parts of a caller's language-model record: a container's three parts
// (pointers into it), or a plain language model with empty acoustic and
// threshold parts. 0, or 2 (outputs zeroed) for a null or empty record, an
// unknown magic or a container whose parts run past its size.
tavrik_status_type resolveLanguageModel(const tavrik_language_model_type* merged, tavrik_language_model_type* lm,
                                        tavrik_acoustic_model_type* am, tavrik_threshold_model_type* th);

}  // namespace sml
