// Mapping of sound-model codec result codes to public status values.
#ifndef TSM_API_STATUS_MAP_H
#define TSM_API_STATUS_MAP_H

#include <stdint.h>

#include "tavriksoundmodel2.h"

#ifdef __cplusplus
extern "C" {
#endif

// Number of codec result codes the map covers (0 .. 19).
#define TAVRIK_API_STATUS_MAP_SIZE 20

// The status value of codec result code `code`; any code outside 0..19
// (negative ones included) gives TAVRIK_STATUS_FAILURE.
tavrik_status_type tavrik_api_status_map(int32_t code);

#ifdef __cplusplus
}
#endif

#endif  // TSM_API_STATUS_MAP_H
