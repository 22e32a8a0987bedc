// Model edits of the public interface.
#include "api/model_edits.h"

#include <string.h>

#include <new>

#include "api/model_queries.h"
#include "model/tavrik_big_sound_model.h"
#include "model/tavrik_sound_model.h"
#include "model_format/ozm_delete_v5.h"
#include "model_format/ozm_sort_v5.h"

namespace {

// Ids of the embedded models that the edits look at.
const uint16_t kKeywordModelId = 1;
// Each id is a single bit that both names an embedded model and tests the mask of a container: a
// mask of 5 means that the keyword and speaker models are present.
const uint16_t kSpeakerModelId = 4;
const uint16_t kNetworkModelId = 8;
// Number of ids walked when a container is taken apart, 1 << 0 to 1 << 3, and so the number of
// records the caller must supply.
const int kContainerIds = 4;

bool missingBlob(const tavrik_model_type* model) {
    return model == nullptr || model->data == nullptr || model->size == 0;
}

// For an output, size is the capacity stated by the caller, so zero means there is no room to
// write.
bool missingOutput(const tavrik_model_type* out) {
    return out == nullptr || out->data == nullptr || out->size == 0;
}

// Sorts the keyword states when a state refers to a later one; 1 when the
// sort fails.
tavrik_status_type sortStatesIfNeeded(TavrikSoundModel& m) {
    // The body is read as version 5 without a test, so the model must already be loaded as such.
    // The sort works in place.
    _OZM_ModelTypeV5* body = &m.model->body.v5;
    if (is_keyword_model_states_sorted(body)) return TAVRIK_STATUS_SUCCESS;
    return sort_keyword_model_states(body) ? TAVRIK_STATUS_SUCCESS : TAVRIK_STATUS_FAILURE;
}

// Serializes a sound model or container into a new buffer of exactly its
// size.
template <typename Model>
tavrik_status_type writeToNewBuffer(Model& m, tavrik_model_type* out) {
    const uint32_t size = m.getBinaryModelSize();
    if (size <= OZM_GLOBAL_HEADER_SIZE) return TAVRIK_STATUS_FAILURE;  // no body to write
    uint8_t* buffer = new (std::nothrow) uint8_t[size];
    if (buffer == nullptr) return TAVRIK_STATUS_FAILURE;
    const tavrik_status_type rc = m.writeTo(buffer, size);
    if (rc != TAVRIK_STATUS_SUCCESS) {
        delete[] buffer;
        return rc;
    }
    // The output record is changed only after a successful write, so a failure leaves it as it
    // was. The buffer now belongs to the caller and is released with delete[].
    out->data = buffer;
    out->size = size;
    return TAVRIK_STATUS_SUCCESS;
}

// Serializes the model into the caller's buffer; 21 and nothing written when
// the stated capacity is smaller than the model. out->size is not changed.
tavrik_status_type writeToCaller(TavrikSoundModel& m, tavrik_model_type* out) {
    if (out->size < m.getBinaryModelSize()) return TAVRIK_STATUS_BUFFER_TOO_SMALL;
    return m.writeTo(out->data, out->size);
}

// Copies a temporary result into the caller's buffer when it fits (21 and
// nothing written otherwise) and sets out->size; the temporary is released.
tavrik_status_type copyToCaller(tavrik_model_type* temporary, tavrik_model_type* out) {
    tavrik_status_type rc = TAVRIK_STATUS_BUFFER_TOO_SMALL;
    if (out->size >= temporary->size) {
        memcpy(out->data, temporary->data, temporary->size);
        out->size = temporary->size;
        rc = TAVRIK_STATUS_SUCCESS;
    }
    // Released on both outcomes, so callers must not free it again. It has to come from new[], as
    // writeToNewBuffer makes it.
    delete[] temporary->data;
    temporary->data = nullptr;
    return rc;
}

// The size query and the strip itself both go through here, so the size reported is that of the
// same stripped model which is later written.
tavrik_status_type loadStripped(tavrik_model_type* model, TavrikSoundModel& m) {
    const tavrik_status_type rc = m.readFrom(model->data, model->size);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    return m.strip();
}

// The edited model or container in a new buffer, by the blob's kind.
tavrik_status_type deleteToTemporary(tavrik_model_type* model, char* keyword, char* user,
                                     tavrik_model_type* temporary) {
    uint8_t kind = TAVRIK_MODEL_KIND_SOUND_MODEL;
    const tavrik_status_type rc = sml::getSoundModelVersion(model, &kind);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // The two kinds are decoded by different classes, so the kind must be known before loading.
    // Any kind other than a plain sound model takes the container path.
    if (kind == TAVRIK_MODEL_KIND_SOUND_MODEL) return sml::deleteFromModelWithAllocation(model, keyword, user, temporary);
    return sml::deleteFromBigSoundModelWithAllocation(model, keyword, user, temporary);
}

// The merged model in a new buffer; every input must be a version-5 model
// (6 otherwise).
tavrik_status_type mergeToTemporary(uint16_t count, tavrik_model_type** models, tavrik_model_type* temporary) {
    // Any failure to read a version becomes 6 here, whereas the merge below passes the status on.
    // A count of 1 gets through this loop and is refused by the merge with 2.
    for (uint16_t i = 0; i < count; ++i) {
        if (missingBlob(models[i])) return TAVRIK_STATUS_BAD_PARAM;
        uint8_t kind = TAVRIK_MODEL_KIND_SOUND_MODEL;
        if (sml::getSoundModelVersion(models[i], &kind) != TAVRIK_STATUS_SUCCESS ||
            kind != TAVRIK_MODEL_KIND_SOUND_MODEL) {
            return TAVRIK_STATUS_UNSUPPORTED_VERSION;
        }
    }
    return sml::mergeModelsWithMemoryAllocation(count, models, temporary);
}

}  // namespace

namespace sml {

tavrik_status_type deleteFromModelWithAllocation(tavrik_model_type* model, char* keyword, char* user,
                                                 tavrik_model_type* out) {
    if (missingBlob(model) || out == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    TavrikSoundModel m;
    tavrik_status_type rc = m.readFrom(model->data, model->size);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // Either name alone is enough. The test follows the load, so a blob that cannot be loaded
    // reports its load status even when both names are null.
    if (keyword == nullptr && user == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    rc = convertErrorCode(ozm_model_deleter_v5(m.model, keyword, user));
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    return writeToNewBuffer(m, out);
}

// Removes the speaker model, takes the keyword model out, deletes the user from it as from a
// stand-alone model, and merges the result back. The keyword does not select what is deleted; it
// is only handed to the merge.
tavrik_status_type deleteFromBigSoundModelWithAllocation(tavrik_model_type* model, char* keyword, char* user,
                                                         tavrik_model_type* out) {
    if (missingBlob(model) || out == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    TavrikBigSoundModel b;
    tavrik_status_type rc = b.readFrom(model->data, model->size);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // Taken before anything is deleted, so the later tests describe the container as it was
    // loaded.
    const uint64_t mask = bigSoundModelMask(b.model);
    if (b.model->body.number_of_models == 0 || (mask & kSpeakerModelId) == 0) return TAVRIK_STATUS_INVALID_MODEL;
    if (b.deleteModel(kSpeakerModelId) != TAVRIK_STATUS_SUCCESS) return TAVRIK_STATUS_FAILURE;
    // Tested after the speaker model is deleted, so a failed deletion is reported ahead of an
    // unsupported network model. Nothing has been written to out by then.
    if ((mask & kNetworkModelId) != 0) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    if (user == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // The stored name as it stands after the speaker model went (a name
    // longer than 199 characters never matches).
    if (b.findUserIdByName(user) != TAVRIK_STATUS_SUCCESS) return TAVRIK_STATUS_USER_NOT_FOUND;

    // Without a keyword model there is nothing more to edit, and the container is written without
    // its speaker model.
    if ((mask & kKeywordModelId) != 0) {
        tavrik_model_type keywordModel = {nullptr, 0};
        // Copied out first, because the next step removes the embedded model from the container.
        // The copy is owned here and must be freed on every path.
        rc = copyEmbeddedModel(b, kKeywordModelId, &keywordModel.data, &keywordModel.size);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        if (b.deleteModel(kKeywordModelId) != TAVRIK_STATUS_SUCCESS) {
            delete[] keywordModel.data;
            return TAVRIK_STATUS_FAILURE;
        }
        tavrik_model_type edited = {nullptr, 0};
        // The keyword is passed as null, so the deletion goes by user alone.
        rc = deleteFromModelWithAllocation(&keywordModel, nullptr, user, &edited);
        delete[] keywordModel.data;
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        rc = b.mergeFrom(edited.data, edited.size, kKeywordModelId, keyword, nullptr);
        // Freed whether or not the merge worked, so the container must not keep pointers into the
        // edited blob.
        delete[] edited.data;
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    }

    return writeToNewBuffer(b, out);
}

tavrik_status_type mergeModelsWithMemoryAllocation(uint16_t count, tavrik_model_type** models,
                                                   tavrik_model_type* out) {
    if (count < 2 || models == nullptr || out == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // All inputs are checked for presence and kind before the first one is decoded, so a bad last
    // input is refused without any merging.
    for (uint16_t i = 0; i < count; ++i) {
        if (missingBlob(models[i])) return TAVRIK_STATUS_BAD_PARAM;
        uint8_t kind = TAVRIK_MODEL_KIND_SOUND_MODEL;
        const tavrik_status_type rc = getSoundModelVersion(models[i], &kind);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        if (kind != TAVRIK_MODEL_KIND_SOUND_MODEL) return TAVRIK_STATUS_BAD_PARAM;
    }

    // The running model alternates between two objects: a merge needs a
    // third object as its target, and each result is a deep copy.
    TavrikSoundModel running[2];
    int r = 0;
    {
        // The inner scope releases the first two decoded models before the next one is loaded.
        TavrikSoundModel first, second;
        tavrik_status_type rc = first.readFrom(models[0]->data, models[0]->size);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        rc = second.readFrom(models[1]->data, models[1]->size);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        rc = running[r].mergeFrom(first, second);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    }
    // Folds from left to right, so input order is kept. With four inputs, running[0] holds models
    // 0 and 1, running[1] adds model 2, and running[0] is then reused to add model 3.
    for (uint16_t i = 2; i < count; ++i) {
        TavrikSoundModel next;
        tavrik_status_type rc = next.readFrom(models[i]->data, models[i]->size);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        rc = running[1 - r].mergeFrom(running[r], next);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        r = 1 - r;
    }
    // Sorted before sizing, so the buffer holds exactly what is written.
    const tavrik_status_type rc = sortStatesIfNeeded(running[r]);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    return writeToNewBuffer(running[r], out);
}

tavrik_status_type parseBigSoundModelwithMemoryAllocation(tavrik_model_type* model, tavrik_model_type** outs,
                                                          uint16_t* mask) {
    if (missingBlob(model) || outs == nullptr || mask == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // Every record must exist, even for ids the container does not hold, because all of them are
    // cleared below.
    for (int i = 0; i < kContainerIds; ++i) {
        if (outs[i] == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    }
    // Every record is cleared first, so after a failure each one holds either
    // a buffer of this call or nothing.
    for (int i = 0; i < kContainerIds; ++i) *outs[i] = {nullptr, 0};
    TavrikBigSoundModel b;
    const tavrik_status_type rc = b.readFrom(model->data, model->size);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    *mask = static_cast<uint16_t>(bigSoundModelMask(b.model));
    for (int i = 0; i < kContainerIds; ++i) {
        // The index in outs is the bit position of the id. A mask of 9 fills outs[0] and outs[3]
        // and leaves the other two empty.
        const uint16_t id = static_cast<uint16_t>(1u << i);
        if ((*mask & id) == 0) continue;
        uint32_t size = 0;
        // Only the status matters here: a model that cannot be sized gives 2. The record's size is
        // set by the copy below.
        if (b.getIndividualModelSize(id, &size) != TAVRIK_STATUS_SUCCESS) return TAVRIK_STATUS_BAD_PARAM;
        const tavrik_status_type copied = copyEmbeddedModel(b, id, &outs[i]->data, &outs[i]->size);
        // Buffers stored in earlier rounds stay in their records, and the mask is already set. The
        // caller has to release them with delete[] after a failure too.
        if (copied != TAVRIK_STATUS_SUCCESS) return copied;
    }
    return TAVRIK_STATUS_SUCCESS;
}

}  // namespace sml

extern "C" {

tavrik_status_type getStrippedUserKeywordModelSize(tavrik_model_type* model, uint32_t* size) {
    if (missingBlob(model) || size == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    TavrikSoundModel m;
    const tavrik_status_type rc = loadStripped(model, m);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    *size = m.getBinaryModelSize();
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type stripUserKeywordModel(tavrik_model_type* model, tavrik_model_type* out) {
    if (missingBlob(model) || missingOutput(out)) return TAVRIK_STATUS_BAD_PARAM;
    TavrikSoundModel m;
    const tavrik_status_type rc = loadStripped(model, m);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    return writeToCaller(m, out);
}

// Finds the size by carrying out the whole deletion and dropping the result, so it fails with the
// same statuses as the deletion itself.
tavrik_status_type getSizeAfterDeleting(tavrik_model_type* model, char* keyword, char* user, uint32_t* size) {
    if (model == nullptr || size == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    tavrik_model_type temporary = {nullptr, 0};
    const tavrik_status_type rc = deleteToTemporary(model, keyword, user, &temporary);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    *size = temporary.size;
    delete[] temporary.data;
    return TAVRIK_STATUS_SUCCESS;
}

// Meant to follow getSizeAfterDeleting: the caller allocates the reported size and passes the same
// names again. The deletion is then done a second time.
tavrik_status_type deleteFromModel(tavrik_model_type* model, char* keyword, char* user, tavrik_model_type* out) {
    if (missingBlob(model) || missingOutput(out)) return TAVRIK_STATUS_BAD_PARAM;
    tavrik_model_type temporary = {nullptr, 0};
    const tavrik_status_type rc = deleteToTemporary(model, keyword, user, &temporary);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // The output must have exactly the size after deleting.
    if (out->size != temporary.size) {
        // A mismatch in either direction gives 1, even when the buffer is larger than needed. The
        // temporary has not reached copyToCaller yet, so it is freed here.
        delete[] temporary.data;
        return TAVRIK_STATUS_FAILURE;
    }
    return copyToCaller(&temporary, out);
}

// Runs the full merge and keeps only its size, so a later mergeModels call repeats the work.
tavrik_status_type getMergedModelSize(uint16_t count, tavrik_model_type** models, uint32_t* size) {
    if (count == 0 || models == nullptr || size == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    tavrik_model_type temporary = {nullptr, 0};
    const tavrik_status_type rc = mergeToTemporary(count, models, &temporary);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    *size = temporary.size;
    delete[] temporary.data;
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type mergeModels(uint16_t count, tavrik_model_type** models, tavrik_model_type* out) {
    if (out == nullptr || out->data == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (count == 0 || models == nullptr || out->size == 0) return TAVRIK_STATUS_BAD_PARAM;
    tavrik_model_type temporary = {nullptr, 0};
    const tavrik_status_type rc = mergeToTemporary(count, models, &temporary);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // Unlike deletion, a larger buffer is accepted, and out->size is lowered to the merged size. A
    // buffer that is too small gives 21 and keeps its contents.
    return copyToCaller(&temporary, out);
}

// The size is the input's own: a sort keeps every array's length.
tavrik_status_type getSortedKeywordStatesUserKeywordModelSize(tavrik_model_type* model, uint32_t* size) {
    // The blob is not decoded here, so one that cannot be loaded still gets its size and is
    // refused only by the sort.
    if (missingBlob(model) || size == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    *size = model->size;
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type sortKeywordStatesOfUserKeywordModel(tavrik_model_type* model, tavrik_model_type* out) {
    if (missingBlob(model) || missingOutput(out)) return TAVRIK_STATUS_BAD_PARAM;
    TavrikSoundModel m;
    tavrik_status_type rc = m.readFrom(model->data, model->size);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    rc = sortStatesIfNeeded(m);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // A model already in order is written out as well, so the caller gets a full result either
    // way.
    return writeToCaller(m, out);
}

}  // extern "C"
