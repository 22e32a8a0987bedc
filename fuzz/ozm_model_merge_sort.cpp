// Fuzz target of the merge and the keyword-state sort. The input holds two
// models: a 2-byte little-endian length of the first, the first, then the
// second. When both decode, a is merged with b and b with a. A merge that
// succeeds writes a model that decodes; one that adds nothing leaves a copy
// of a. The result is then sorted: a sort that succeeds leaves a sorted model
// that still decodes, one that refuses leaves the bytes unchanged. The input
// blobs, which the decoded models point into, are never written.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "model_format/ozm_merge_v5.h"
#include "model_format/ozm_model.h"
#include "model_format/ozm_serializer_v5.h"
#include "model_format/ozm_setters_v5.h"
#include "model_format/ozm_sort_v5.h"

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// The written model, or empty when it is too large for the format.
std::vector<uint8_t> serialize(_OZM_ModelType* m) {
    const uint32_t size = ozm_model_get_size(m);
    if (size <= OZM_GLOBAL_HEADER_SIZE) return {};
    std::vector<uint8_t> out(size, 0xA5);
    require(ozm_model_serializer_len(m, out.data(), size) == 0);
    return out;
}

bool decodes(const std::vector<uint8_t>& bytes) {
    _OZM_ModelType* m = ozm_model_create(5);
    require(m != nullptr);
    const bool ok = ozm_model_decoder_len(bytes.data(), static_cast<uint32_t>(bytes.size()), m) == 0;
    ozm_model_destroy(m);
    return ok;
}

// What the decoder may refuse in a model that is otherwise sound: a payload
// beyond the sound-model limit.
bool withinPayloadLimit(const std::vector<uint8_t>& bytes) {
    return bytes.size() - OZM_GLOBAL_HEADER_SIZE <= OZM_MAX_PAYLOAD_BYTES;
}

void checkSort(_OZM_ModelType* m) {
    const std::vector<uint8_t> before = serialize(m);
    if (before.empty()) return;
    _OZM_ModelTypeV5* body = &m->body.v5;
    const int wasSorted = is_keyword_model_states_sorted(body);
    require(wasSorted == 0 || wasSorted == 1);
    if (sort_keyword_model_states(body) == 1) {
        require(is_keyword_model_states_sorted(body) == 1);
        const std::vector<uint8_t> after = serialize(m);
        require(!withinPayloadLimit(after) || decodes(after));
    } else {
        require(serialize(m) == before);
    }
}

void mergeAndCheck(_OZM_ModelType* a, _OZM_ModelType* b) {
    _OZM_ModelType* out = ozm_model_create(5);
    require(out != nullptr);
    const int32_t rc = ozm_model_merger(a, b, out);
    require(rc >= 0 && rc <= OZM_ERR_MERGE_NOTHING_ADDED);
    if (rc == OZM_OK || rc == OZM_ERR_MERGE_NOTHING_ADDED) {
        const std::vector<uint8_t> merged = serialize(out);
        require(merged.empty() || !withinPayloadLimit(merged) || decodes(merged));
        if (rc == OZM_ERR_MERGE_NOTHING_ADDED) {
            _OZM_ModelType* copy = ozm_model_create(5);
            require(copy != nullptr);
            require(ozm_model_assigner(a, copy) == 0);
            require(serialize(copy) == merged);
            ozm_model_destroy(copy);
        }
        checkSort(out);
    }
    ozm_model_destroy(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t n = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
    if (n > size - 2) return 0;
    const std::vector<uint8_t> pristineA(data + 2, data + 2 + n);
    const std::vector<uint8_t> pristineB(data + 2 + n, data + size);
    std::vector<uint8_t> blobA = pristineA, blobB = pristineB;
    _OZM_ModelType* a = ozm_model_create(5);
    _OZM_ModelType* b = ozm_model_create(5);
    require(a != nullptr && b != nullptr);
    if (ozm_model_decoder_len(blobA.data(), static_cast<uint32_t>(blobA.size()), a) == 0 &&
        ozm_model_decoder_len(blobB.data(), static_cast<uint32_t>(blobB.size()), b) == 0) {
        mergeAndCheck(a, b);
        mergeAndCheck(b, a);
        // Sorting a model decoded in place keeps its blob as it was.
        if (a->model_version == OZM_MODEL_VERSION_5) checkSort(a);
    }
    require(blobA == pristineA && blobB == pristineB);
    ozm_model_destroy(b);
    ozm_model_destroy(a);
    return 0;
}
