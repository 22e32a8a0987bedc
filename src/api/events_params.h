// Detection events, parameter loading, the information query and file
// loading of the public interface.
//
// parseDetectionEventData, loadConfParams and smlGet are declared in
// tavriksoundmodel2.h; the C++ routines below sit beside them.
#pragma once

#include <stdint.h>

#include "model_format/ozm_model.h"
#include "tavriksoundmodel2.h"

namespace sml {

// Reads the whole file at path (opened read-only) into a new buffer from
// malloc: 0 with *data and *size set (the caller frees *data); 1 for every
// failure (missing argument, a file that cannot be opened, is not a regular
// file, is empty, longer than 32 bits can state, or cannot be read whole),
// with nothing left allocated or open.
tavrik_status_type loadModelFromFile(const char* path, uint8_t** data, uint32_t* size);

// Bit (k mod 64) of the user-defined-keyword flags of a decoded version-5
// model; false for a null model or another version.
bool isUserDefinedKeyword(_OZM_ModelType* model, short k);

}  // namespace sml
