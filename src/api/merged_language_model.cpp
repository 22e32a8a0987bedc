// Merged language-model container of the public interface.
#include "api/merged_language_model.h"

#include <stdlib.h>
#include <string.h>

#include "model_format/ozm_model.h"

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;

// A non-null pointer with size zero counts as missing too.
bool hasBytes(const uint8_t* data, uint32_t size) { return data != nullptr && size != 0; }

// Stores the low byte first whatever the host order. The byte copy puts no alignment demand on p.
void putU32(uint8_t* p, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    memcpy(p, b, 4);
}

// The three parts of a blob as (offset, size) pairs, or false.
struct Parts {
    uint32_t lmOffset, lmSize, amOffset, amSize, thOffset, thSize;
};

bool splitParts(const uint8_t* data, uint32_t size, Parts* parts) {
    // The magic takes eight bytes, so shorter blobs are refused before it is read.
    if (!hasBytes(data, size) || size < 8) return false;
    const uint64_t magic = ozm_rd_u64(data);
    // A plain language model is the whole blob at offset 0. A container's first part starts at 20,
    // so resolveLanguageModel can tell the two forms apart by lmOffset alone.
    if (magic == sml::kLanguageModelMagic) {
        *parts = Parts{0, size, 0, 0, 0, 0};
        return true;
    }
    // The header length is tested before the three size words at offsets 8, 12 and 16 are read.
    if (magic != sml::kMergedLanguageModelMagic || size < sml::kMergedLanguageModelHeaderBytes) return false;
    const uint64_t L = ozm_rd_u32(data + 8);
    const uint64_t A = ozm_rd_u32(data + 12);
    const uint64_t T = ozm_rd_u32(data + 16);
    // In 32 bits a stated L of 0xFFFFFFF0 plus the header would wrap to 4 and pass. Sizes 100, 50
    // and 10 need 180 bytes and give offsets 20, 120 and 170. Bytes after the last part are
    // allowed. Once this holds, the narrowing casts below lose nothing.
    if (sml::kMergedLanguageModelHeaderBytes + L + A + T > size) return false;
    const uint32_t h = sml::kMergedLanguageModelHeaderBytes;
    *parts = Parts{h,
                   static_cast<uint32_t>(L),
                   static_cast<uint32_t>(h + L),
                   static_cast<uint32_t>(A),
                   static_cast<uint32_t>(h + L + A),
                   static_cast<uint32_t>(T)};
    return true;
}

}  // namespace

namespace sml {

tavrik_status_type resolveLanguageModel(const tavrik_language_model_type* merged, tavrik_language_model_type* lm,
                                        tavrik_acoustic_model_type* am, tavrik_threshold_model_type* th) {
    // The outputs are cleared before merged is read, so merged must not be the same record as lm.
    if (lm == nullptr || am == nullptr || th == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    *lm = tavrik_language_model_type{nullptr, 0};
    *am = tavrik_acoustic_model_type{nullptr, 0};
    *th = tavrik_threshold_model_type{nullptr, 0};
    Parts p;
    if (merged == nullptr || !splitParts(merged->data, merged->size, &p)) return TAVRIK_STATUS_BAD_PARAM;
    // Nothing is copied: the parts stay valid only as long as the caller's blob does, and must not
    // be freed on their own.
    uint8_t* d = merged->data;
    *lm = tavrik_language_model_type{d + p.lmOffset, p.lmSize};
    // A plain language model has no other parts: their data stays null.
    if (p.lmOffset != 0) {
        *am = tavrik_acoustic_model_type{d + p.amOffset, p.amSize};
        *th = tavrik_threshold_model_type{d + p.thOffset, p.thSize};
    }
    return TAVRIK_STATUS_SUCCESS;
}

}  // namespace sml

extern "C" tavrik_status_type getMergedLanguageAcousticThresholdModelSize(tavrik_language_model_type* lm,
                                                                          tavrik_acoustic_model_type* am,
                                                                          tavrik_threshold_model_type* th,
                                                                          uint32_t* size) {
    if (size == nullptr || lm == nullptr || am == nullptr || th == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // All three models must be present to build a container, while splitParts also accepts parts
    // of size zero.
    if (!hasBytes(lm->data, lm->size) || !hasBytes(am->data, am->size) || !hasBytes(th->data, th->size)) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    // The cast makes the whole sum 64-bit, since the additions run from left to right.
    const uint64_t total = sml::kMergedLanguageModelHeaderBytes + static_cast<uint64_t>(lm->size) + am->size + th->size;
    if (total > kMax32) return TAVRIK_STATUS_BAD_PARAM;
    *size = static_cast<uint32_t>(total);
    return TAVRIK_STATUS_SUCCESS;
}

extern "C" tavrik_status_type mergeLanguageAcousticThresholdModels(tavrik_language_model_type* lm,
                                                                   tavrik_acoustic_model_type* am,
                                                                   tavrik_threshold_model_type* th,
                                                                   tavrik_language_model_type* out) {
    if (out == nullptr || !hasBytes(out->data, out->size)) return TAVRIK_STATUS_BAD_PARAM;
    uint32_t total = 0;
    // This call also validates the three inputs, so their fields are used below without further
    // tests.
    if (getMergedLanguageAcousticThresholdModelSize(lm, am, th, &total) != TAVRIK_STATUS_SUCCESS) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    // The buffer is allocated at the caller's stated size, which must hold
    // the whole container; the bytes beyond it are zero.
    if (out->size < total) return TAVRIK_STATUS_BAD_PARAM;
    // The buffer passes to the caller on success and is released with free. If the allocation
    // fails, out keeps its old pointer.
    uint8_t* buffer = static_cast<uint8_t*>(calloc(out->size, 1));
    if (buffer == nullptr) return TAVRIK_STATUS_FAILURE;
    const uint64_t magic = sml::kMergedLanguageModelMagic;
    // The low byte goes first, so the container starts with 0x54 and reads back as the same
    // little-endian number.
    for (int i = 0; i < 8; ++i) buffer[i] = static_cast<uint8_t>(magic >> (8 * i));
    putU32(buffer + 8, lm->size);
    putU32(buffer + 12, am->size);
    putU32(buffer + 16, th->size);
    // The copy order must match the order of the size words, because splitParts derives each
    // offset from the sizes before it.
    uint8_t* p = buffer + sml::kMergedLanguageModelHeaderBytes;
    memcpy(p, lm->data, lm->size);
    p += lm->size;
    memcpy(p, am->data, am->size);
    p += am->size;
    memcpy(p, th->data, th->size);
    // The caller's pointer is replaced, never written or released.
    out->data = buffer;
    // out->size stays at the stated capacity, which may exceed the container. Readers accept that,
    // as they only require the parts to fit.
    return TAVRIK_STATUS_SUCCESS;
}

extern "C" tavrik_status_type getIndividualLanguageModelsizes(tavrik_language_model_type* merged, uint32_t* lmSize,
                                                              uint32_t* amSize, uint32_t* thSize) {
    // The sizes are zeroed before the blob is examined, so a refused blob leaves zeros. A plain
    // language model reports its full size and two zeros.
    if (lmSize == nullptr || amSize == nullptr || thSize == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    *lmSize = 0;
    *amSize = 0;
    *thSize = 0;
    tavrik_language_model_type lm;
    tavrik_acoustic_model_type am;
    tavrik_threshold_model_type th;
    const tavrik_status_type rc = sml::resolveLanguageModel(merged, &lm, &am, &th);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    *lmSize = lm.size;
    *amSize = am.size;
    *thSize = th.size;
    return TAVRIK_STATUS_SUCCESS;
}

extern "C" tavrik_status_type parseMergedLanguageModel(tavrik_language_model_type* merged,
                                                       tavrik_language_model_type* lm, tavrik_acoustic_model_type* am,
                                                       tavrik_threshold_model_type* th) {
    return sml::resolveLanguageModel(merged, lm, am, th);
}
