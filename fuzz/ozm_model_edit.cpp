// Fuzz target of the model edits: the input is one byte n, n edit bytes and a
// sound-model file. A file that decodes gets the edits (registrations,
// deletions by name and by index, background deletions, strips, flag changes,
// physical-state deletions) in turn, whatever each returns; the edited model
// must then serialize, and when its bytes decode again they must serialize to
// the same bytes. The caller's blob must come through untouched.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "model_format/ozm_delete_v5.h"
#include "model_format/ozm_model.h"
#include "model_format/ozm_query_v5.h"
#include "model_format/ozm_register_v5.h"
#include "model_format/ozm_serializer_v5.h"
#include "model_format/ozm_setters_v5.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr size_t kMaxEdits = 32;

// Every edited model must serialize.
std::vector<uint8_t> serialize(_OZM_ModelType* m) {
    const uint32_t size = ozm_model_get_size(m);
    require(size > OZM_GLOBAL_HEADER_SIZE);
    std::vector<uint8_t> out(size, 0xA5);
    require(ozm_model_serializer_len(m, out.data(), size) == 0);
    return out;
}

// Name of keyword (or user) i modulo the count, or a name no model holds.
void nameOf(_OZM_ModelType* m, bool user, unsigned i, char* out) {
    const _OZM_ConfigurationTypeV5& c = m->body.v5.configuration;
    const unsigned n = user ? c.number_users : c.number_keywords;
    if (n == 0 || i == 15) {
        snprintf(out, OZM_NAME_BUFFER_SIZE, "absent");
        return;
    }
    const int16_t idx = static_cast<int16_t>(i % n);
    const int32_t rc = user ? ozm_model_get_user_spell(m, idx, out) : ozm_model_get_keyword_spell(m, idx, out);
    if (rc != 0) out[0] = 0;
}

void applyEdit(_OZM_ModelType* m, uint8_t edit) {
    const unsigned arg = edit & 15u;
    char keyword[OZM_NAME_BUFFER_SIZE], user[OZM_NAME_BUFFER_SIZE];
    nameOf(m, false, arg & 3u, keyword);
    nameOf(m, true, arg >> 2, user);
    switch (edit >> 4) {
        case 0: {
            char name[8];
            snprintf(name, sizeof name, "f%u", arg);
            ozm_model_register_user(m, name);
            break;
        }
        case 1:
            ozm_model_register_active_user(m, keyword, user);
            break;
        case 2:
            ozm_model_deleter(m, keyword, user);
            break;
        case 3:
            ozm_model_deleter(m, keyword, nullptr);
            break;
        case 4:
            ozm_model_deleter(m, nullptr, user);
            break;
        case 5:
            ozm_model_delete_ubm_v5(m, static_cast<int16_t>(arg));
            break;
        case 6:
            ozm_model_stripper(m);
            break;
        case 7: {
            const uint64_t flags = m->body.v5.keyword_model.user_defined_keyword_bit_flags ^ (1ull << arg);
            ozm_model_set_value(m, OZM_FIELD_USER_DEFINED_KEYWORD_BIT_FLAGS, &flags);
            break;
        }
        case 8:
            ozm_model_keyword_deleter_v5(m, static_cast<uint16_t>(arg));
            break;
        case 9:
            ozm_model_user_deleter_v5(m, static_cast<uint16_t>(arg));
            break;
        case 10:
            ozm_model_active_user_delete_v5(m, static_cast<int16_t>(arg & 3u), static_cast<uint16_t>(arg >> 2));
            break;
        case 11: {
            uint16_t us = 0, is = 0;
            ozm_model_copy_ubm_v5(m, static_cast<int16_t>(arg), &us, &is);
            break;
        }
        case 12:
            ozm_model_user_defined_keyword_deleter_v5(m, static_cast<uint16_t>(arg));
            break;
        case 13:
            ozm_model_user_physical_state_deleter_v5(m, static_cast<int16_t>(arg));
            break;
        case 14:
            ozm_model_keyword_physical_state_deleter_v5(m, static_cast<int16_t>(arg));
            break;
        default: {
            uint8_t stripped = 0;
            require(ozm_model_is_stripped(m, &stripped) == 0 && stripped <= 1);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t edits = data[0] < kMaxEdits ? data[0] : kMaxEdits;
    if (size < 1 + edits) return 0;
    const uint8_t* ops = data + 1;
    const size_t modelSize = size - 1 - edits;
    if (modelSize > OZM_GLOBAL_HEADER_SIZE + OZM_MAX_PAYLOAD_BYTES) return 0;
    // The decoded model points into its blob: keep a private copy alive.
    std::vector<uint8_t> blob(ops + edits, ops + edits + modelSize);
    const std::vector<uint8_t> pristine = blob;
    _OZM_ModelType* m = ozm_model_create(5);
    if (m == nullptr) return 0;
    if (ozm_model_decoder_len(blob.data(), static_cast<uint32_t>(blob.size()), m) != 0 ||
        m->model_version != OZM_MODEL_VERSION_5) {
        ozm_model_destroy(m);
        return 0;
    }
    for (size_t i = 0; i < edits; ++i) applyEdit(m, ops[i]);

    const std::vector<uint8_t> first = serialize(m);
    _OZM_ModelType* again = ozm_model_create(5);
    require(again != nullptr);
    if (ozm_model_decoder_len(first.data(), static_cast<uint32_t>(first.size()), again) == 0) {
        require(serialize(again) == first);
    }
    require(blob == pristine);
    ozm_model_destroy(again);
    ozm_model_destroy(m);
    return 0;
}
