// Fuzz target of the enrollment size query over big-model containers: the
// input is the container blob, sized for the keyword it names (or
// "computer") and a fixed user. The query must not fail unsafely and must
// leave the blob as it was; a size it reports holds at least the container
// header, the keyword and speaker entries and the speaker model.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "model/tavrik_big_sound_model.h"
#include "model_format/sml_model.h"
#include "tavriksoundmodel2.h"

namespace {

// The speaker model over the built-in background model.
constexpr uint32_t kSpeakerModelSize = 909108;

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    std::vector<uint8_t> blob(data, data + size);
    const std::vector<uint8_t> original = blob;

    char keyword[200] = "computer";
    {
        TavrikBigSoundModel c;
        if (c.readFrom(blob.data(), static_cast<uint32_t>(size)) == TAVRIK_STATUS_SUCCESS &&
            c.getKeywordSpell(keyword) != TAVRIK_STATUS_SUCCESS) {
            strcpy(keyword, "computer");
        }
        keyword[199] = '\0';
    }
    check(blob == original);

    tavrik_model_type in = {blob.data(), static_cast<uint32_t>(size)};
    uint32_t queried = 0;
    const tavrik_status_type rc = getUserKeywordModelSize(&in, keyword, "fuzzuser", &queried);
    check(blob == original);
    if (rc != TAVRIK_STATUS_SUCCESS) return 0;

    TavrikBigSoundModel c;
    if (c.readFrom(blob.data(), static_cast<uint32_t>(size)) == TAVRIK_STATUS_SUCCESS) {
        check(queried >= SML_EMPTY_CONTAINER_SIZE + 2 * SML_ENTRY_SIZE + kSpeakerModelSize);
    }
    return 0;
}
