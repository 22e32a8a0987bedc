// Model queries of the public interface.
#include "api/model_queries.h"

#include <string.h>

#include <new>

#include "model/tavrik_sound_model.h"
#include "model_format/ozm_decoder_v4.h"
#include "model_format/sml_model.h"

namespace {

// Model type of a big-model container by mask - 1, and the masks accepted
// (bit mask - 1 set).
const uint32_t kBigModelTypeByMask[13] = {1, 1, 6, 1, 5, 1, 7, 1, 6, 1, 1, 1, 7};
// Bits 0, 2, 4, 6, 8 and 12 are set, which admits masks 1, 3, 5, 7, 9 and 13. The table slots of
// the other masks hold 1 only as filler, since this test comes before the lookup.
const uint32_t kAcceptedBigModelMasks = 0x1155u;
// A version-4 query reports its payload plus this amount as the size.
const uint32_t kV4DeclaredSizeExtra = 40u;

// The three leading 32-bit words of a blob, in stored order at byte offsets 0, 4 and 8.
struct GlobalHeader {
    uint32_t magic;
    uint32_t payload;
    uint32_t version;
};

// The blob's 12-byte header, when the blob holds the header and the payload
// it declares.
bool readDeclaredHeader(const uint8_t* data, uint32_t size, GlobalHeader* h) {
    // The size test has to come before the reads below, which touch the first 12 bytes without any
    // check of their own.
    if (data == nullptr || size < OZM_GLOBAL_HEADER_SIZE) return false;
    h->magic = ozm_rd_u32(data);
    h->payload = ozm_rd_u32(data + 4);
    h->version = ozm_rd_u32(data + 8);
    // The sum is taken in 64 bits because a payload of 0xFFFFFFFF plus 12 would wrap to 11 in 32
    // bits and pass for a tiny blob. Bytes after the declared payload are allowed.
    return static_cast<uint64_t>(h->payload) + OZM_GLOBAL_HEADER_SIZE <= size;
}

bool missingBlob(const tavrik_model_type* model) {
    return model == nullptr || model->data == nullptr || model->size == 0;
}

// The elements are value-initialised, so numbers start at 0 and pointers at null, which the
// cleanup of half-filled records relies on. Null means that the allocation failed: a request for 0
// elements still gives a non-null pointer that delete[] accepts.
template <typename T>
T* newArray(uint64_t n) {
    return new (std::nothrow) T[n]();
}

// Copies a name of at most 199 characters and its NUL into a 200-byte slot.
void copyName(char* slot, const char* name) {
    // The bound is tested before name[n] is read, so a name without a NUL is not read past the
    // cut, and the terminator written at slot[n] still fits.
    size_t n = 0;
    while (n < OZM_NAME_BUFFER_SIZE - 1 && name[n] != 0) ++n;
    memcpy(slot, name, n);
    slot[n] = 0;
}

// Header record of a decoded version-5 model (the first table of the
// interface documentation). On failure the record holds what was allocated.
tavrik_status_type fillFromSoundModel(TavrikSoundModel& m, tavrik_sound_model_header* h) {
    // The caller passes a zeroed record and releases it when this fails, so the early returns
    // below free nothing themselves.
    const uint16_t K = m.getNumKeywords();
    const uint16_t U = m.getNumUsers();
    h->numKeywords = K;
    // The user count must be in the record before the rows are allocated, because
    // releaseSoundModelHeader uses it to find the rows to free.
    h->numUsers = U;
    h->numActiveUserKeywordModels = m.getNumActiveUserModels();
    h->isStripped = m.isStripped() ? 1 : 0;
    h->modelTypeMask = 1;
    h->langPerKw = newArray<uint16_t>(K);
    h->numUsersSetPerKw = newArray<uint16_t>(K);
    h->isUserDefinedKeyword = newArray<uint8_t>(K);
    h->userKeywordActive = newArray<uint16_t*>(U);
    // One test covers all four arrays; those that did succeed stay in the record for the caller to
    // release.
    if (h->langPerKw == nullptr || h->numUsersSetPerKw == nullptr || h->isUserDefinedKeyword == nullptr ||
        h->userKeywordActive == nullptr) {
        return TAVRIK_STATUS_FAILURE;
    }
    for (uint16_t u = 0; u < U; ++u) {
        // If this fails at user 2 of 4, rows 0 and 1 are allocated and rows 2 and 3 are null, so
        // releasing all four rows still works.
        h->userKeywordActive[u] = newArray<uint16_t>(K);
        if (h->userKeywordActive[u] == nullptr) return TAVRIK_STATUS_FAILURE;
    }
    for (uint16_t k = 0; k < K; ++k) {
        h->langPerKw[k] = m.getLanguageID(k);
        h->isUserDefinedKeyword[k] = m.isUserDefinedKeyword(k) ? 1 : 0;
        // Counts the users tied to keyword k while column k of the table is filled. With three
        // users of whom 0 and 2 are associated, the column reads 1, 0, 1 and the count is 2.
        uint16_t users = 0;
        for (uint16_t u = 0; u < U; ++u) {
            const bool active = m.isKeywordUserAssociated(k, u);
            h->userKeywordActive[u][k] = active ? 1 : 0;
            if (active) ++users;
        }
        h->numUsersSetPerKw[k] = users;
    }
    return TAVRIK_STATUS_SUCCESS;
}

// Header record of a container that holds more than its keyword model: at
// most one keyword and one user, taken from the stored names.
tavrik_status_type fillFromContainer(TavrikBigSoundModel& b, uint64_t mask, tavrik_sound_model_header* h) {
    // The counts are reduced to 0 or 1 whatever number the container reports, and the array sizes
    // below follow from them.
    const uint16_t K = b.getNumKeywords() != 0 ? 1 : 0;
    const uint16_t U = b.getNumUsers() != 0 ? 1 : 0;
    h->numKeywords = K;
    h->numUsers = U;
    h->numActiveUserKeywordModels = (K == 1 && U == 1) ? 1 : 0;
    h->isStripped = 0;
    // No language array is made for such a container, so a reader of the record must expect null
    // here even when numKeywords is 1.
    h->langPerKw = nullptr;
    h->modelTypeMask = static_cast<uint16_t>(mask);
    h->numUsersSetPerKw = newArray<uint16_t>(K);
    h->isUserDefinedKeyword = newArray<uint8_t>(K);
    h->userKeywordActive = newArray<uint16_t*>(U);
    if (h->numUsersSetPerKw == nullptr || h->isUserDefinedKeyword == nullptr || h->userKeywordActive == nullptr) {
        return TAVRIK_STATUS_FAILURE;
    }
    for (uint16_t u = 0; u < U; ++u) {
        h->userKeywordActive[u] = newArray<uint16_t>(K);
        if (h->userKeywordActive[u] == nullptr) return TAVRIK_STATUS_FAILURE;
        // With a user but no keyword the row has no elements, so writing index 0 would be out of
        // bounds.
        if (K != 0) h->userKeywordActive[u][0] = 1;
    }
    if (K != 0) h->numUsersSetPerKw[0] = h->numActiveUserKeywordModels;
    // The user-defined flag comes from the embedded keyword model unless the
    // container also carries a second model through unchanged.
    if ((mask & 1u) != 0 && (mask & 2u) == 0) {
        // Reached with mask 5 or 13, for example, but not with 3 or 7, where the flag keeps the 0
        // it was allocated with.
        uint8_t* data = nullptr;
        uint32_t size = 0;
        tavrik_status_type rc = sml::copyEmbeddedModel(b, 1, &data, &size);
        // No copy exists on this path, so there is nothing to delete; the arrays already in h are
        // left to the caller.
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        TavrikSoundModel keywordModel;
        rc = keywordModel.readFrom(data, size);
        // The copy is released before rc is looked at, so that a failed read does not leak it.
        delete[] data;
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        if (K != 0) h->isUserDefinedKeyword[0] = keywordModel.isUserDefinedKeyword(0) ? 1 : 0;
    }
    return TAVRIK_STATUS_SUCCESS;
}

// The keyword (users == false) or user names of a blob, for getKeywordPhrases
// and getUserNames.
tavrik_status_type getNames(tavrik_model_type* model, uint16_t* count, char** names, bool users) {
    // On entry *count is the number of slots in names, on success it becomes the number of names
    // in the model. A capacity of 0 is refused, so this cannot be used to ask for the count alone.
    if (model == nullptr || count == nullptr || model->data == nullptr || model->size == 0 || names == nullptr ||
        *count == 0) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    uint8_t kind = TAVRIK_MODEL_KIND_SOUND_MODEL;
    tavrik_status_type rc = sml::getSoundModelVersion(model, &kind);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    char name[OZM_NAME_BUFFER_SIZE];

    if (kind == TAVRIK_MODEL_KIND_SOUND_MODEL) {
        TavrikSoundModel m;
        rc = m.readFrom(model->data, model->size);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        const uint16_t n = users ? m.getNumUsers() : m.getNumKeywords();
        // Capacity is checked before anything is written: three keywords with *count == 2 gives a
        // bad-parameter status and leaves names and *count as they were.
        if (n > *count) return TAVRIK_STATUS_BAD_PARAM;
        for (uint16_t i = 0; i < n; ++i) {
            // A null slot skips that name, but the name is still included in the returned count.
            if (names[i] == nullptr) continue;
            const short index = static_cast<short>(i);
            rc = users ? m.getUserSpell(index, name) : m.getKeywordSpell(index, name);
            // When a name cannot be fetched its slot keeps the caller's content, and the call as a
            // whole still succeeds.
            if (rc == TAVRIK_STATUS_SUCCESS) copyName(names[i], name);
        }
        *count = n;
        return TAVRIK_STATUS_SUCCESS;
    }

    TavrikBigSoundModel b;
    rc = b.readFrom(model->data, model->size);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    if (users) {
        const bool stored = b.getNumUsers() != 0;
        if (stored && *count == 0) return TAVRIK_STATUS_BAD_PARAM;
        // Only slot 0 is used for the user, unlike the keyword branch below, which fills all
        // slots.
        if (stored && names[0] != nullptr && b.getUserSpell(name) == TAVRIK_STATUS_SUCCESS) copyName(names[0], name);
        *count = stored ? 1 : 0;
        return TAVRIK_STATUS_SUCCESS;
    }
    // Every slot receives the container's one keyword name.
    if (b.getKeywordSpell(name) == TAVRIK_STATUS_SUCCESS) {
        // The loop needs the caller's capacity, so it has to run before *count is overwritten.
        // With three slots and one stored keyword, all three receive the name and *count becomes
        // 1.
        for (uint16_t i = 0; i < *count; ++i) {
            if (names[i] != nullptr) copyName(names[i], name);
        }
    }
    *count = b.getNumKeywords() != 0 ? 1 : 0;
    return TAVRIK_STATUS_SUCCESS;
}

}  // namespace

namespace sml {

// The ids are added, not combined with OR, so a repeated id changes the mask: two entries with id
// 1 give 2, which queryBigSoundModel refuses.
uint64_t bigSoundModelMask(const _SML_ModelType* model) {
    uint64_t mask = 0;
    if (model == nullptr) return 0;
    for (uint32_t i = 0; i < model->body.number_of_models; ++i) {
        _SML_ModelEntryType e;
        // An unreadable entry ends the walk, and the sum of the entries before it is returned
        // without any sign of the error.
        if (sml_model_get_entry(&model->body, i, &e) != OZM_OK) break;
        mask += e.id;
    }
    return mask;
}

// The outputs are assigned only at the end, so on failure *data and *size keep their old values
// and the caller has nothing to release.
tavrik_status_type copyEmbeddedModel(TavrikBigSoundModel& container, uint16_t id, uint8_t** data,
                                     uint32_t* size) {
    uint32_t n = 0;
    if (container.getIndividualModelSize(id, &n) != TAVRIK_STATUS_SUCCESS) return TAVRIK_STATUS_FAILURE;
    uint8_t* copy = newArray<uint8_t>(n);
    if (copy == nullptr) return TAVRIK_STATUS_FAILURE;
    const tavrik_status_type rc = container.parseTo(id, n, copy);
    if (rc != TAVRIK_STATUS_SUCCESS) {
        delete[] copy;
        return rc;
    }
    *data = copy;
    *size = n;
    return TAVRIK_STATUS_SUCCESS;
}

// The kind is found by trial: the blob is read in full as a version-5 model, then as a container,
// and the first read that succeeds decides. Callers afterwards read the blob again into their own
// object.
tavrik_status_type getSoundModelVersion(tavrik_model_type* model, uint8_t* kind) {
    if (model == nullptr || kind == nullptr || model->data == nullptr || model->size == 0 ||
        model->size > kMaxModelBlobBytes) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    GlobalHeader h;
    // A blob shorter than its header declares is turned away here, before either of the two costly
    // reads.
    if (!readDeclaredHeader(model->data, model->size, &h)) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    {
        // The inner block destroys this object before the container is read, so the two decoded
        // forms are not held at once.
        TavrikSoundModel soundModel;
        if (soundModel.readFrom(model->data, model->size) == TAVRIK_STATUS_SUCCESS) {
            *kind = TAVRIK_MODEL_KIND_SOUND_MODEL;
            return TAVRIK_STATUS_SUCCESS;
        }
    }
    TavrikBigSoundModel container;
    if (container.readFrom(model->data, model->size) == TAVRIK_STATUS_SUCCESS) {
        *kind = container.getBigSoundModelVersion() == SML_MODEL_VERSION_300 ? TAVRIK_MODEL_KIND_BIG_MODEL_V3
                                                                             : TAVRIK_MODEL_KIND_BIG_MODEL_V4;
        return TAVRIK_STATUS_SUCCESS;
    }
    return TAVRIK_STATUS_UNSUPPORTED_VERSION;
}

tavrik_status_type querySoundModelV4(const _OZM_ModelType* model, tavrik_sound_model_info* info) {
    if (model == nullptr || info == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (model->model_version != 4) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    const _OZM_ModelTypeV4& body = model->body.v4;
    if (body.header.model_type != 3) return TAVRIK_STATUS_FAILURE;
    uint32_t type = 1;
    // Users decide the type first, so impostors are examined only when there are no users.
    if (body.user_model.count != 0) {
        type = 2;
    } else if (body.impostor_model.count != 0) {
        return TAVRIK_STATUS_FAILURE;  // impostors without users
    }
    info->type = type;
    info->version = 4;
    // The addend differs from the version-5 form: a payload of 1000 is reported as 1040 here and
    // as 1012 there.
    info->size = model->payload_bytes + kV4DeclaredSizeExtra;
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type querySoundModelV5(const _OZM_ModelType* model, tavrik_sound_model_info* info) {
    if (model == nullptr || info == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (model->model_version != OZM_MODEL_VERSION_5) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    info->type = 4;
    info->version = OZM_MODEL_VERSION_5;
    info->size = model->payload_bytes + OZM_GLOBAL_HEADER_SIZE;
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type queryBigSoundModel(const _SML_ModelType* model, tavrik_sound_model_info* info) {
    if (model == nullptr || info == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (TavrikBigSoundModel::isInvalidBigSoundModelVersion(model)) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    const uint64_t mask = bigSoundModelMask(model);
    // The order of the tests matters: 0 and values above 13 must be out before mask - 1 is used as
    // a shift and an index. Mask 5 shifts 0x1155 right by 4 to 0x115, whose low bit is 1, and gets
    // type 5; mask 2 gives 0x8AA, whose low bit is 0, and fails.
    if (model->body.number_of_models == 0 || mask == 0 || mask > 13 ||
        ((kAcceptedBigModelMasks >> (mask - 1)) & 1u) == 0) {
        return TAVRIK_STATUS_FAILURE;
    }
    info->type = kBigModelTypeByMask[mask - 1];
    info->version = model->model_version;
    info->size = model->payload_bytes + OZM_GLOBAL_HEADER_SIZE;
    return TAVRIK_STATUS_SUCCESS;
}

}  // namespace sml

extern "C" {

// Decodes the caller's blob in place, on containers of its own, through the
// length-aware decoders: nothing is written into the blob and nothing is
// read past model->size.
tavrik_status_type querySoundModel(tavrik_model_type* model, tavrik_sound_model_info* info) {
    if (missingBlob(model) || info == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    GlobalHeader h;
    if (!readDeclaredHeader(model->data, model->size, &h)) return TAVRIK_STATUS_UNSUPPORTED_VERSION;

    if (h.magic == OZM_MAGIC_NUMBER && h.payload <= OZM_MAX_PAYLOAD_BYTES && h.version >= 1 &&
        h.version <= OZM_MODEL_VERSION_5) {
        // The container is created for version 5 whatever the blob declares; the branches below go
        // by the version it holds after decoding.
        _OZM_ModelType* m = ozm_model_create(OZM_MODEL_VERSION_5);
        if (m == nullptr) return TAVRIK_STATUS_FAILURE;
        if (ozm_model_decoder_len(model->data, model->size, m) == OZM_OK) {
            // This status stands for versions 1 to 3, which decode but have no query form.
            tavrik_status_type rc = TAVRIK_STATUS_UNSUPPORTED_VERSION;
            if (m->model_version == OZM_MODEL_VERSION_5) {
                rc = sml::querySoundModelV5(m, info);
            } else if (m->model_version == 4) {
                rc = sml::querySoundModelV4(m, info);
            }
            ozm_model_destroy(m);
            return rc;
        }
        // A failed decode does not return at once; the blob still goes through the container test
        // below.
        ozm_model_destroy(m);
    }

    if (h.magic != SML_MAGIC_NUMBER || h.payload > SML_MAX_PAYLOAD_BYTES ||
        (h.version != SML_MODEL_VERSION_300 && h.version != SML_MODEL_VERSION_400)) {
        return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    }
    // The version was checked just above, so creation only ever gets 0x300 or 0x400.
    _SML_ModelType* container = sml_model_create(h.version);
    if (container == nullptr) return TAVRIK_STATUS_FAILURE;
    // Kept as the result when the container does not decode, so a damaged container is reported as
    // an unsupported version, not as a failure.
    tavrik_status_type rc = TAVRIK_STATUS_UNSUPPORTED_VERSION;
    if (sml_model_decoder_len(model->data, model->size, container) == OZM_OK) {
        rc = sml::queryBigSoundModel(container, info);
    }
    sml_model_destroy(container);
    return rc;
}

tavrik_status_type getSoundModelHeader(tavrik_model_type* model, tavrik_sound_model_header* header) {
    if (missingBlob(model) || header == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    uint8_t kind = TAVRIK_MODEL_KIND_SOUND_MODEL;
    tavrik_status_type rc = sml::getSoundModelVersion(model, &kind);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;

    tavrik_sound_model_header h;
    // Zeroing comes before any fill, since releaseSoundModelHeader may run on a record with only
    // some of its pointers set. The caller's record is assigned only on success and is otherwise
    // untouched.
    memset(&h, 0, sizeof(h));
    uint8_t* keywordModel = nullptr;  // the embedded model of a container with mask 1
    uint32_t keywordModelSize = 0;
    if (kind != TAVRIK_MODEL_KIND_SOUND_MODEL) {
        TavrikBigSoundModel b;
        rc = b.readFrom(model->data, model->size);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        const uint64_t mask = sml::bigSoundModelMask(b.model);
        // A container with mask 1 is described by its embedded model, with full keyword, user and
        // language tables; any other mask gets the reduced record of at most one keyword and one
        // user.
        if (mask != 1) {
            rc = fillFromContainer(b, mask, &h);
            if (rc != TAVRIK_STATUS_SUCCESS) {
                releaseSoundModelHeader(&h);
                return rc;
            }
            *header = h;
            return TAVRIK_STATUS_SUCCESS;
        }
        rc = sml::copyEmbeddedModel(b, 1, &keywordModel, &keywordModelSize);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    }

    TavrikSoundModel m;
    // A non-null pointer marks the mask 1 case, in which the embedded copy is read in place of the
    // caller's blob. That copy is deleted whether or not the read succeeds.
    if (keywordModel != nullptr) {
        rc = m.readFrom(keywordModel, keywordModelSize);
        delete[] keywordModel;
    } else {
        rc = m.readFrom(model->data, model->size);
    }
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    rc = fillFromSoundModel(m, &h);
    if (rc != TAVRIK_STATUS_SUCCESS) {
        releaseSoundModelHeader(&h);
        return rc;
    }
    *header = h;
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type releaseSoundModelHeader(tavrik_sound_model_header* header) {
    if (header == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // Every pointer freed is cleared, so releasing a record twice is harmless.
    delete[] header->isUserDefinedKeyword;
    header->isUserDefinedKeyword = nullptr;
    delete[] header->langPerKw;
    header->langPerKw = nullptr;
    delete[] header->numUsersSetPerKw;
    header->numUsersSetPerKw = nullptr;
    if (header->userKeywordActive != nullptr) {
        // The rows go first, while the array that points to them still exists. numUsers must still
        // hold the value it was filled with, or rows would be missed or read out of bounds; rows
        // that were not allocated are null, which delete[] ignores.
        for (uint16_t u = 0; u < header->numUsers; ++u) delete[] header->userKeywordActive[u];
        delete[] header->userKeywordActive;
        header->userKeywordActive = nullptr;
    }
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type getKeywordPhrases(tavrik_model_type* model, uint16_t* count, char** names) {
    return getNames(model, count, names, false);
}

tavrik_status_type getUserNames(tavrik_model_type* model, uint16_t* count, char** names) {
    return getNames(model, count, names, true);
}

// The size is computed by the decoded object and not taken from model->size, which may include
// bytes after the payload. *size is written only when the read succeeds.
tavrik_status_type getBinaryModelSize(tavrik_model_type* model, uint32_t* size) {
    if (model == nullptr || size == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    uint8_t kind = TAVRIK_MODEL_KIND_SOUND_MODEL;
    tavrik_status_type rc = sml::getSoundModelVersion(model, &kind);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    if (kind == TAVRIK_MODEL_KIND_SOUND_MODEL) {
        TavrikSoundModel m;
        rc = m.readFrom(model->data, model->size);
        if (rc == TAVRIK_STATUS_SUCCESS) *size = m.getBinaryModelSize();
        return rc;
    }
    TavrikBigSoundModel b;
    rc = b.readFrom(model->data, model->size);
    if (rc == TAVRIK_STATUS_SUCCESS) *size = b.getBinaryModelSize();
    return rc;
}

}  // extern "C"
