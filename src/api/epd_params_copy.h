// The end-point parameters the recording checks and enrollment cut with.
#pragma once

#include <string.h>

#include "model/end_point_detection.h"

namespace sml {

// A private copy of the caller's record, or the batch defaults when it is
// null. False when no record could be made.
inline bool copyEpdParamsForBatch(tavrik_epd_params* caller, tavrik_epd_params* out) {
    endpoint_detector_param_type* p = EndPointDetection::createEpdParamsForBatch(caller);
    if (p == nullptr) return false;
    memcpy(out, p, sizeof(*out));
    EndPointDetection::destroyEpdParams(p);
    return true;
}

}  // namespace sml
