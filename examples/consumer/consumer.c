/* Links against the installed library and calls it: a blob that is not a
 * model is refused with a status, and a null argument with 2. */
#include <stdio.h>

#include "tavriksoundmodel2.h"

int main(void) {
    uint8_t junk[16] = {0};
    tavrik_model_type model = {junk, sizeof junk};
    tavrik_sound_model_info info;
    tavrik_status_type bad = querySoundModel(&model, &info);
    tavrik_status_type null_arg = querySoundModel(NULL, &info);
    printf("junk blob: status %d; null model: status %d\n", (int)bad, (int)null_arg);
    return (bad != TAVRIK_STATUS_SUCCESS && null_arg == TAVRIK_STATUS_BAD_PARAM) ? 0 : 1;
}
