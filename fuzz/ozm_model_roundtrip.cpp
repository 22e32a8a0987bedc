// Fuzz target of the version-5 write path: every blob that decodes is sized,
// serialized, decoded again and serialized again; the second decode must
// succeed and both outputs must be the same bytes. A deep copy of the decoded
// model (which drops padding the blob carried) must serialize to a blob that
// decodes, and the name lookups must find keywords and users by the names
// they return.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "model_format/ozm_model.h"
#include "model_format/ozm_query_v5.h"
#include "model_format/ozm_serializer_v5.h"
#include "model_format/ozm_setters_v5.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

std::vector<uint8_t> serialize(_OZM_ModelType* m) {
    const uint32_t size = ozm_model_get_size(m);
    require(size > OZM_GLOBAL_HEADER_SIZE);
    std::vector<uint8_t> out(size, 0xA5);
    require(ozm_model_serializer_len(m, out.data(), size) == 0);
    return out;
}

void checkNames(const _OZM_ModelType* m) {
    const _OZM_ConfigurationTypeV5& c = m->body.v5.configuration;
    char name[OZM_NAME_BUFFER_SIZE];
    uint16_t index = 0;
    for (int16_t k = 0; k < static_cast<int16_t>(c.number_keywords) && k < 64; ++k) {
        require(ozm_model_get_keyword_spell(m, k, name) == 0);
        require(name[OZM_NAME_BUFFER_SIZE - 1] == 0);
        // A name cut at 199 characters matches nothing; a full one finds the
        // first keyword of that name, which is never after k.
        if (ozm_model_get_keyword_index(m, name, &index) == 0) require(index <= k);
    }
    for (int16_t u = 0; u < static_cast<int16_t>(c.number_users) && u < 64; ++u) {
        require(ozm_model_get_user_spell(m, u, name) == 0);
        if (ozm_model_get_user_index(m, name, &index) == 0) require(index <= u);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > OZM_GLOBAL_HEADER_SIZE + OZM_MAX_PAYLOAD_BYTES) return 0;
    // The decoded model points into its blob: keep a private copy alive.
    std::vector<uint8_t> blob(data, data + size);
    _OZM_ModelType* m = ozm_model_create(5);
    if (m == nullptr) return 0;
    if (ozm_model_decoder_len(blob.data(), static_cast<uint32_t>(blob.size()), m) != 0 ||
        m->model_version != OZM_MODEL_VERSION_5) {
        ozm_model_destroy(m);
        return 0;
    }
    checkNames(m);

    const std::vector<uint8_t> first = serialize(m);
    _OZM_ModelType* again = ozm_model_create(5);
    require(again != nullptr);
    require(ozm_model_decoder_len(first.data(), static_cast<uint32_t>(first.size()), again) == 0);
    const std::vector<uint8_t> second = serialize(again);
    require(first == second);

    _OZM_ModelType* copy = ozm_model_create(5);
    require(copy != nullptr);
    if (ozm_model_assigner(m, copy) == 0) {
        const std::vector<uint8_t> copied = serialize(copy);
        _OZM_ModelType* check = ozm_model_create(5);
        require(check != nullptr);
        require(ozm_model_decoder_len(copied.data(), static_cast<uint32_t>(copied.size()), check) == 0);
        ozm_model_destroy(check);
    }

    ozm_model_destroy(copy);
    ozm_model_destroy(again);
    ozm_model_destroy(m);
    return 0;
}
