// Registering users and keyword-user pairs on a version-5 model.
//
// A new user gets its name and empty rows in the association and impostor-flag
// matrices (the background row of the impostor flags stays last). A new pair
// becomes active and gets two fresh user physical states, copies of the
// keyword's background (UBM) state, inserted after the user states of the same
// and earlier keywords so that user states stay grouped in keyword order.
//
// Every changed array is built anew and stored through the field setters (a
// tracked block owned by the model); the caller's blob is never written. A
// failure after the first setter leaves the model partly changed: the caller
// then destroys it.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "model_format/ozm_model.h"
#include "model_format/ozm_setters_v5.h"

#ifdef __cplusplus
extern "C" {
#endif

// Null model 7; version other than 5: 2; else ozm_model_register_user_v5.
int32_t ozm_model_register_user(_OZM_ModelType* model, const char* name);
// Null name 7; ensemble model 9; name already registered 14; a name, names
// area or user count that would not fit its 16-bit field 5; else the result
// of the last setter (0).
int32_t ozm_model_register_user_v5(_OZM_ModelType* model, const char* name);

// Null model 7; version other than 5: 2; else ozm_model_register_active_user_v5.
int32_t ozm_model_register_active_user(_OZM_ModelType* model, const char* keyword, const char* user);
// Null names 7; no such keyword 12; no such user 13; pair already active 15;
// keyword without background state 1; else 0. The pair gets thresholds of
// zeros and an update counter of 0.
int32_t ozm_model_register_active_user_v5(_OZM_ModelType* model, const char* keyword, const char* user);

// Inserts two copies of keyword k's background state after the largest user
// state used by the pairs and impostor entries of keywords 0..k, renumbers the
// pair and impostor entries behind them, and returns the copies' indices.
// Null arguments 7; k outside 0..K-1: 8; no background state 1; state counts
// that would not fit 16 bits 5.
int32_t ozm_model_copy_ubm_v5(_OZM_ModelType* model, int16_t k, uint16_t* userState, uint16_t* impostorState);

#ifdef __cplusplus
}  // extern "C"

// Building blocks shared by the registration and the deleters.
namespace ozm_edit {

// Largest block an edit builds (the tracked allocator takes an i32 size).
constexpr uint64_t kMaxBlockBytes = 0x7FFFFFFFull;

// A temporary array on the heap, released when it goes out of scope.
template <typename T>
class Buf {
public:
    Buf() = default;
    ~Buf() { free(p_); }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;

    // n zeroed elements; false on allocation failure or an oversized request.
    bool alloc(uint64_t n) {
        free(p_);
        p_ = nullptr;
        n_ = 0;
        if (n > kMaxBlockBytes / sizeof(T)) return false;
        if (n == 0) return true;
        p_ = static_cast<T*>(calloc(static_cast<size_t>(n), sizeof(T)));
        if (p_ == nullptr) return false;
        n_ = n;
        return true;
    }
    // n elements copied from `src`, which may sit at any alignment. A null
    // source of non-zero length is refused (the model lacks the array).
    bool load(const void* src, uint64_t n) {
        if (src == nullptr && n > 0) return false;
        if (!alloc(n)) return false;
        if (n > 0) memcpy(p_, src, static_cast<size_t>(n * sizeof(T)));
        return true;
    }
    // This array is replaced by src[0, at) + insert[0, insertCount) +
    // src[at + removeCount, n): an insertion, a removal, or both.
    bool splice(const void* src, uint64_t n, uint64_t at, uint64_t removeCount, const T* insert,
                uint64_t insertCount) {
        if (src == nullptr && n > 0) return false;
        if (at > n || removeCount > n - at) return false;
        if (!alloc(n - removeCount + insertCount)) return false;
        const uint8_t* s = static_cast<const uint8_t*>(src);
        const size_t w = sizeof(T);
        if (at > 0) memcpy(p_, s, static_cast<size_t>(at * w));
        if (insertCount > 0) memcpy(p_ + at, insert, static_cast<size_t>(insertCount * w));
        const uint64_t tail = n - at - removeCount;
        if (tail > 0) memcpy(p_ + at + insertCount, s + (at + removeCount) * w, static_cast<size_t>(tail * w));
        return true;
    }

    T* data() { return p_; }
    const T* data() const { return p_; }
    uint64_t size() const { return n_; }
    T& operator[](uint64_t i) { return p_[i]; }
    const T& operator[](uint64_t i) const { return p_[i]; }

private:
    T* p_ = nullptr;
    uint64_t n_ = 0;
};

// Stores `b` through the array setter of field `id`.
template <typename T>
int32_t setArray(_OZM_ModelType* model, uint32_t id, const Buf<T>& b, uint64_t count) {
    if (count > 0xFFFFFFFFull) return OZM_ERR_COUNT;
    return ozm_v5_set_array_unchecked(model, id, b.data(), static_cast<uint32_t>(count));
}
template <typename T>
int32_t setArray(_OZM_ModelType* model, uint32_t id, const Buf<T>& b) {
    return setArray(model, id, b, b.size());
}

// The user-model arrays that a pair registration or deletion rebuilds,
// stored in the order the setters need: the association first (its setter
// counts the pairs), then the impostor flags, before the arrays they size.
struct PairArrays {
    Buf<uint16_t> association, flags, pairs, impostors, counters;
    Buf<int16_t> thresholds;

    int32_t store(_OZM_ModelType* model) const {
        int32_t rc = setArray(model, OZM_FIELD_NUM_USER_STATE_PER_KEYWORD, association);
        if (rc == OZM_OK) rc = setArray(model, OZM_FIELD_NUM_IMPOSTOR_STATE_PER_KEYWORD, flags);
        if (rc == OZM_OK) rc = setArray(model, OZM_FIELD_USER_PHYSICAL_STATE_INDEX_PER_USER, pairs);
        if (rc == OZM_OK) rc = setArray(model, OZM_FIELD_USER_PHYSICAL_STATE_INDEX_PER_IMPOSTOR, impostors);
        if (rc == OZM_OK) rc = setArray(model, OZM_FIELD_UPDATE_COUNTERS, counters);
        if (rc == OZM_OK) rc = setArray(model, OZM_FIELD_USER_THRESHOLDS, thresholds);
        return rc;
    }
};

// Element i of a u16 array; 0 for a null array.
inline uint16_t at16(const void* a, uint64_t i) { return a == nullptr ? 0 : ozm_get_u16(a, static_cast<size_t>(i)); }

// The names blob of `count` names (lengths and area as the model holds them)
// without name `skip` (count or above: none skipped), followed by `extra` and
// its NUL when given. Each name is taken up to its first NUL inside its stored
// length and the area, so the blob holds exactly one NUL per name.
bool namesBlob(const char* names, uint64_t namesBytes, const uint16_t* lengths, uint64_t count, uint64_t skip,
               const char* extra, Buf<char>* out);

// Rebuilds one physical-state section (keyword states: fields 400, 401, 403,
// 404; user states: 500, 501, 503-506): with `copies` copies of state `source`
// inserted after state `after`, or, for copies == 0, with state `source`
// removed. Returns 1 for a state index or Gaussian span the section does not
// hold, 5 for counts that would not fit 16 bits, or a setter's code.
int32_t rebuildPhysicalStates(_OZM_ModelType* model, bool user, uint64_t source, uint64_t after, uint64_t copies);

// Adds `delta` to every entry of fields 704 and 706 above `limit` and stores
// both fields (entries equal to or below it are kept).
int32_t shiftUserStateRefs(_OZM_ModelType* model, uint64_t limit, int32_t delta);

// Whether the model's body fits the payload the decoder accepts.
bool fitsPayload(const _OZM_ModelType* model);

// Runs an in-place edit; when it succeeds but leaves a body over the payload
// limit, the model record is put back as it was and the edit gives 1. The
// arrays it replaced stay tracked until the model is destroyed, so restoring
// the record restores the model.
template <typename Edit>
int32_t withinPayload(_OZM_ModelType* model, Edit edit) {
    const _OZM_ModelTypeV5 saved = model->body.v5;
    int32_t rc = edit();
    if (rc == OZM_OK && !fitsPayload(model)) {
        model->body.v5 = saved;
        rc = OZM_ERR_FAILURE;
    }
    return rc;
}

}  // namespace ozm_edit
#endif
