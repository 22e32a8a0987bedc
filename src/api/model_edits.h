// Model edits of the public interface: strip, delete, merge, sort and the
// splitting of a big-model container into its embedded models.
//
// The exported size functions and producers are declared in
// tavriksoundmodel2.h; each runs the whole edit on private copies of its
// inputs. The routines here do an edit once and hand back a result buffer
// that they allocate with new[]; the caller releases it with delete[].
#pragma once

#include <stdint.h>

#include "tavriksoundmodel2.h"

namespace sml {

// Deletes the keyword, the user or (both given) their pair from a version-5
// model. On 0, out->data is a new buffer of out->size bytes holding the
// edited model; otherwise out is not changed.
tavrik_status_type deleteFromModelWithAllocation(tavrik_model_type* model, char* keyword, char* user,
                                                 tavrik_model_type* out);
// Removes the user from a big-model container that holds a speaker-
// verification model (23 without one, 6 when it holds a network acoustic
// model): the speaker model goes and the user is deleted from the embedded
// keyword model. On 0, out->data is a new buffer holding the container.
tavrik_status_type deleteFromBigSoundModelWithAllocation(tavrik_model_type* model, char* keyword, char* user,
                                                         tavrik_model_type* out);
// Merges count >= 2 version-5 models in order. On 0, out->data is a new
// buffer of out->size bytes holding the merged model, its keyword states in
// order.
tavrik_status_type mergeModelsWithMemoryAllocation(uint16_t count, tavrik_model_type** models,
                                                   tavrik_model_type* out);
// Splits a container: outs points to four records, one per id bit (1, 2, 4,
// 8). A present id gets a new buffer holding a copy of its model; an absent
// one {null, 0}. *mask = the sum of the entry ids. The caller releases every
// outs[i]->data with delete[], also those filled before a failure.
tavrik_status_type parseBigSoundModelwithMemoryAllocation(tavrik_model_type* model, tavrik_model_type** outs,
                                                          uint16_t* mask);

}  // namespace sml
