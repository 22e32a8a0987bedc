#include "api/status_map.h"

#include "model/tavrik_sound_model.h"

// The public interface maps codec codes through the same table as the model
// objects.
extern "C" tavrik_status_type tavrik_api_status_map(int32_t code) { return convertErrorCode(code); }
