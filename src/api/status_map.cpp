#include "api/status_map.h"

namespace {

// Indexed by codec result code.
const tavrik_status_type kApiStatusMap[TAVRIK_API_STATUS_MAP_SIZE] = {
    TAVRIK_STATUS_SUCCESS,                   // 0 success
    TAVRIK_STATUS_FAILURE,                   // 1 failure
    TAVRIK_STATUS_UNSUPPORTED_VERSION,       // 2 wrong model version
    TAVRIK_STATUS_FAILURE,                   // 3 unknown field id
    TAVRIK_STATUS_FAILURE,                   // 4
    TAVRIK_STATUS_FAILURE,                   // 5 element count mismatch
    TAVRIK_STATUS_FAILURE,                   // 6
    TAVRIK_STATUS_BAD_PARAM,                 // 7 null argument
    TAVRIK_STATUS_BAD_PARAM,                 // 8 index out of range
    TAVRIK_STATUS_INVALID_MODEL,             // 9 invalid data
    TAVRIK_STATUS_FAILURE,                   // 10
    TAVRIK_STATUS_LAST_KEYWORD,              // 11 only keyword
    TAVRIK_STATUS_KEYWORD_NOT_FOUND,         // 12
    TAVRIK_STATUS_USER_NOT_FOUND,            // 13
    TAVRIK_STATUS_FAILURE,                   // 14 user already registered
    TAVRIK_STATUS_PAIR_ALREADY_ACTIVE,       // 15
    TAVRIK_STATUS_PAIR_NOT_ACTIVE,           // 16
    TAVRIK_STATUS_USER_DEFINED_KEYWORD_PAIR, // 17
    TAVRIK_STATUS_MERGE_CONFLICT,            // 18 same name, other model
    TAVRIK_STATUS_MERGE_CONFLICT,            // 19 nothing added
};

}  // namespace

extern "C" tavrik_status_type tavrik_api_status_map(int32_t code) {
    if (code < 0 || code >= TAVRIK_API_STATUS_MAP_SIZE) return TAVRIK_STATUS_FAILURE;
    return kApiStatusMap[code];
}
