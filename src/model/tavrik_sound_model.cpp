// TavrikSoundModel: a decoded sound model with the file copy it points into.
#include "model/tavrik_sound_model.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "model_format/ozm_delete_v5.h"
#include "model_format/ozm_merge_v5.h"
#include "model_format/ozm_query_v5.h"
#include "model_format/ozm_register_v5.h"
#include "model_format/ozm_serializer_v5.h"
#include "model_format/ozm_setters_v5.h"

namespace {

// Scales of the fixed-point fields (2^q) and their inverses for reading.
const double kKeywordThresholdScale = 32768.0;
// With 6 fraction bits in 16-bit storage a user threshold spans -512 to about 511.98 in steps of
// 1/64, while a keyword threshold, with 15 fraction bits, stops just short of 1.0.
const double kUserThresholdScale = 64.0;
const double kGconstScale = 16.0;
// Means are stored in 16 bits too, so values outside -16 to about 15.9995 saturate when written.
const double kMeanScale = 2048.0;
const double kInvvarScale = 128.0;
// Each step must stay the exact inverse of its scale above. All are powers of two, so multiplying
// a stored 16-bit value by its step loses nothing.
const float kKeywordThresholdStep = 1.0f / 32768.0f;
const float kUserThresholdStep = 1.0f / 64.0f;
const float kGconstStep = 1.0f / 16.0f;
const float kMeanStep = 1.0f / 2048.0f;
const float kInvvarStep = 1.0f / 128.0f;

// value * scale rounded half away from zero (by the sign of the float input),
// clamped to [lo, hi], truncated; NaN gives 0.
int64_t toFixed(float value, double scale, double lo, double hi) {
    // NaN has to be caught first: it fails both clamp comparisons, and casting it to an integer is
    // undefined.
    if (isnan(value)) return 0;
    double x = static_cast<double>(value) * scale;
    // The half is added before clamping, so the rounded value cannot leave the range. With scale
    // 32768, an input of 1.0 becomes 32768.5 and is clamped to 32767, while 0.5 becomes 16384.5
    // and truncates to 16384.
    x += value < 0.0f ? -0.5 : 0.5;
    if (x < lo) x = lo;
    if (x > hi) x = hi;
    return static_cast<int64_t>(x);
}

// The clamp bounds equal the int16_t range, so the narrowing cast cannot change the value.
int16_t toFixed16(float value, double scale) {
    return static_cast<int16_t>(toFixed(value, scale, -32768.0, 32767.0));
}

int32_t toFixed32(float value, double scale) {
    return static_cast<int32_t>(toFixed(value, scale, -2147483648.0, 2147483647.0));
}

// Little-endian stores into arrays that may sit at any alignment.
void putI16(void* array, uint64_t i, int16_t v) {
    // The detour through the unsigned type keeps the bit pattern and makes the shifts well
    // defined: -2 becomes 0xFFFE and is stored as FE, FF.
    const uint16_t u = static_cast<uint16_t>(v);
    uint8_t* p = static_cast<uint8_t*>(array) + 2 * i;
    p[0] = static_cast<uint8_t>(u & 0xFF);
    p[1] = static_cast<uint8_t>(u >> 8);
}

void putI32(void* array, uint64_t i, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    uint8_t* p = static_cast<uint8_t*>(array) + 4 * i;
    for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(u >> (8 * b));
}

// A missing array reads as all zeros, which callers take as "no state for this pair". The index is
// not checked here, so callers must keep it within the table.
uint16_t entryOrZero(const uint16_t* array, uint64_t i) {
    return array == nullptr ? 0 : ozm_get_u16(array, static_cast<size_t>(i));
}

// Gives the distance between consecutive Gaussians in the mean and inverse-variance arrays: 13
// dimensions take 16 slots, 12 take 12.
uint32_t roundUp4(uint32_t x) { return (x + 3u) & ~3u; }

// Searches the codec's table by field id. Null means the table has no such field, which callers
// must test before calling through the result.
ozm_set_array_v5_func findArraySetter(uint32_t id) {
    for (int i = 0; i < OZM_SET_ARRAY_V5_TABLE_SIZE; ++i) {
        if (encode_set_array_func_table_v5[i].id == id) return encode_set_array_func_table_v5[i].setter;
    }
    return nullptr;
}

ozm_set_value_v5_func findValueSetter(uint32_t id) {
    for (int i = 0; i < OZM_SET_VALUE_V5_TABLE_SIZE; ++i) {
        if (encode_set_value_func_table_v5[i].id == id) return encode_set_value_func_table_v5[i].setter;
    }
    return nullptr;
}

// Shape of a threshold field: rows, values per row, the array and its scales.
struct ThresholdRows {
    uint32_t rows;
    uint32_t columns;
    int16_t* array;
    double scale;
    float step;
};

// Any id other than the keyword threshold field selects the user thresholds, whose rows are active
// keyword-user pairs rather than users. The returned array pointer is borrowed from the container
// and may be null.
ThresholdRows thresholdRows(const _OZM_ModelTypeV5& b, uint32_t fieldId) {
    if (fieldId == OZM_FIELD_KEYWORD_THRESHOLDS) {
        return {b.configuration.number_keywords, b.configuration.number_keyword_sensitivity_levels,
                b.keyword_model.keyword_thresholds, kKeywordThresholdScale, kKeywordThresholdStep};
    }
    return {b.configuration.number_active_users, b.configuration.number_user_sensitivity_levels,
            b.user_model.thresholds, kUserThresholdScale, kUserThresholdStep};
}

// The API status map, indexed by codec result code (0 .. 19).
const tavrik_status_type kApiStatusMap[20] = {
    TAVRIK_STATUS_SUCCESS,                    // 0 success
    TAVRIK_STATUS_FAILURE,                    // 1 failure
    TAVRIK_STATUS_UNSUPPORTED_VERSION,        // 2 wrong model version
    TAVRIK_STATUS_FAILURE,                    // 3 unknown field id
    TAVRIK_STATUS_FAILURE,                    // 4
    TAVRIK_STATUS_FAILURE,                    // 5 element count mismatch
    TAVRIK_STATUS_FAILURE,                    // 6
    TAVRIK_STATUS_BAD_PARAM,                  // 7 null argument
    TAVRIK_STATUS_BAD_PARAM,                  // 8 index out of range
    TAVRIK_STATUS_INVALID_MODEL,              // 9 invalid data
    TAVRIK_STATUS_FAILURE,                    // 10
    TAVRIK_STATUS_LAST_KEYWORD,               // 11 only keyword
    TAVRIK_STATUS_KEYWORD_NOT_FOUND,          // 12
    TAVRIK_STATUS_USER_NOT_FOUND,             // 13
    TAVRIK_STATUS_FAILURE,                    // 14 user already registered
    TAVRIK_STATUS_PAIR_ALREADY_ACTIVE,        // 15
    TAVRIK_STATUS_PAIR_NOT_ACTIVE,            // 16
    TAVRIK_STATUS_USER_DEFINED_KEYWORD_PAIR,  // 17
    TAVRIK_STATUS_MERGE_CONFLICT,             // 18 same name, other model
    TAVRIK_STATUS_MERGE_CONFLICT,             // 19 nothing added
};

}  // namespace

// Codes outside the table, negative ones included, become a plain failure, so a result code added
// to the codec needs an entry here to be told apart.
tavrik_status_type convertErrorCode(int code) {
    if (code < 0 || code >= 20) return TAVRIK_STATUS_FAILURE;
    return kApiStatusMap[code];
}

bool isInvalidModelVersion(const _OZM_ModelType* model) {
    return model == nullptr || model->model_version != OZM_MODEL_VERSION_5;
}

// ---------------------------------------------------------------------------
// Lifetime.

TavrikSoundModel::TavrikSoundModel() : model(ozm_model_create(OZM_MODEL_VERSION_5)), fileCopy(nullptr) {}

TavrikSoundModel::~TavrikSoundModel() { dealloc(); }

// Both pointers are cleared, so later calls see a null model instead of released memory. The
// destructor and resetModel also come through here, possibly after an explicit dealloc, so a
// second run with null pointers must stay harmless.
void TavrikSoundModel::dealloc() {
    free(fileCopy);
    fileCopy = nullptr;
    ozm_model_destroy(model);
    model = nullptr;
}

// Discards the old content before it is known whether a new container can be allocated. On false
// the model is null and the previous data is gone.
bool TavrikSoundModel::resetModel() {
    dealloc();
    model = ozm_model_create(OZM_MODEL_VERSION_5);
    return model != nullptr;
}

// Most members test this before touching body.v5, because that part of the container is only
// meaningful for version 5.
bool TavrikSoundModel::isV5() const { return model != nullptr && model->model_version == OZM_MODEL_VERSION_5; }

// ---------------------------------------------------------------------------
// Loading and writing.

// The decoder copies the header into the container before it checks it, so
// the version test below sees the blob's version word: a blob that is not
// version 5 gives 6 whatever the decoder found, a version-5 blob the mapped
// decoder result (23 for invalid data, also for a blob shorter than its
// header or than the payload it declares).
tavrik_status_type TavrikSoundModel::readFrom(uint8_t* data, uint32_t size) {
    // The reset comes before the argument checks, so even a rejected call leaves an empty
    // container rather than the old model. It also releases the previous file copy, so data must
    // not point into that copy.
    if (!resetModel()) return TAVRIK_STATUS_BAD_PARAM;
    if (size > OZM_MAX_PAYLOAD_BYTES || data == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // malloc(0) may return null, which the next test would mistake for running out of memory;
    // asking for one byte avoids that.
    fileCopy = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
    if (fileCopy == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (size != 0) memcpy(fileCopy, data, size);
    // Decoding runs on the private copy, not on the caller's buffer, because the container keeps
    // pointers into what it decodes. The caller may release data afterwards, but fileCopy has to
    // live as long as the model.
    const int32_t c = ozm_model_decoder_len(fileCopy, size, model);
    if (model->model_version != OZM_MODEL_VERSION_5) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    return convertErrorCode(c);
}

// No length is passed, so the caller must supply a large enough buffer; getBinaryModelSize is the
// matching query. The overload below hands the capacity to the codec instead.
tavrik_status_type TavrikSoundModel::writeTo(uint8_t* buffer) const {
    if (model == nullptr || buffer == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (!isV5()) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    return convertErrorCode(ozm_model_serializer(model, buffer));
}

tavrik_status_type TavrikSoundModel::writeTo(uint8_t* buffer, uint32_t capacity) const {
    if (model == nullptr || buffer == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (!isV5()) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    return convertErrorCode(ozm_model_serializer_len(model, buffer, capacity));
}

// Without a version-5 model the result is the bare header size, not zero, so a nonzero size does
// not prove that a model is loaded.
uint32_t TavrikSoundModel::getBinaryModelSize() const {
    if (!isV5()) return OZM_GLOBAL_HEADER_SIZE;
    return OZM_GLOBAL_HEADER_SIZE + ozm_model_get_size_v5(&model->body.v5);
}

tavrik_status_type TavrikSoundModel::assignFrom(TavrikSoundModel& other) {
    // Copying from itself would free the arrays it is about to read.
    if (&other == this) return TAVRIK_STATUS_BAD_PARAM;
    // From here on the previous content is lost, even if the codec then refuses the copy.
    if (!resetModel()) return TAVRIK_STATUS_BAD_PARAM;
    return convertErrorCode(ozm_model_assigner(other.model, model));
}

// A trial merge in the reverse order catches conflicts in either direction
// before the real merge builds the result.
tavrik_status_type TavrikSoundModel::mergeFrom(TavrikSoundModel& a, TavrikSoundModel& b) {
    // Either input being this object would be destroyed by the reset below before it could be
    // merged.
    if (&a == this || &b == this) return TAVRIK_STATUS_BAD_PARAM;
    if (!resetModel()) return TAVRIK_STATUS_BAD_PARAM;
    if (a.model == nullptr || b.model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // Both inputs must be version 5. A mismatch is reported as a general failure here, not as an
    // unsupported version as in the loading and writing members.
    if (a.model->model_version != b.model->model_version || b.model->model_version != OZM_MODEL_VERSION_5) {
        return TAVRIK_STATUS_FAILURE;
    }
    // The object's own empty container serves as scratch space for the trial, with b given first
    // and a second.
    const int32_t trial = ozm_model_merger_v5(b.model, a.model, model);
    if (trial != OZM_OK) return convertErrorCode(trial);
    // The trial has filled the container, so it is replaced by an empty one; otherwise the real
    // merge would start from the trial's result.
    if (!resetModel()) return TAVRIK_STATUS_BAD_PARAM;
    if (a.model->model_version != b.model->model_version || a.model->model_version != OZM_MODEL_VERSION_5) {
        return TAVRIK_STATUS_FAILURE;
    }
    return convertErrorCode(ozm_model_merger_v5(a.model, b.model, model));
}

// ---------------------------------------------------------------------------
// Edits.

tavrik_status_type TavrikSoundModel::strip() {
    // Strips one keyword at a time and stops at the first codec error without undoing anything, so
    // a failed call can leave the earlier keywords stripped. A model without keywords succeeds at
    // once.
    if (model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (!isV5()) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    const uint32_t K = model->body.v5.configuration.number_keywords;
    for (uint32_t k = 0; k < K; ++k) {
        // The cast below would turn index 32768 into a negative one, so the loop stops before
        // that.
        if (k > INT16_MAX) return TAVRIK_STATUS_FAILURE;  // beyond the codec's keyword index
        const int32_t c = ozm_model_delete_ubm_v5(model, static_cast<int16_t>(k));
        if (c != OZM_OK) return convertErrorCode(c);
    }
    return TAVRIK_STATUS_SUCCESS;
}

// Looks only at the row that follows the last user's row in the impostor state table. With 2
// keywords and 3 users these are entries 6 and 7. A missing table or zero keywords counts as
// stripped, but a model of another version does not.
bool TavrikSoundModel::isStripped() {
    if (!isV5()) return false;
    const _OZM_ModelTypeV5& b = model->body.v5;
    const uint64_t K = b.configuration.number_keywords;
    const uint64_t U = b.configuration.number_users;
    for (uint64_t k = 0; k < K; ++k) {
        if (entryOrZero(b.user_model.num_impostor_state_per_keyword, U * K + k) != 0) return false;
    }
    return true;
}

// All three removals share one codec call, where a null argument marks the part not named. Here
// the user is null; removeUser passes a null keyword, and the pair form passes both names.
tavrik_status_type TavrikSoundModel::removeKeyword(const char* keyword) {
    if (model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // A wrong version gives a general failure in the removals, whereas registering and stripping
    // report an unsupported version.
    if (!isV5()) return TAVRIK_STATUS_FAILURE;
    return convertErrorCode(ozm_model_deleter_v5(model, keyword, nullptr));
}

tavrik_status_type TavrikSoundModel::removeUser(const char* user) {
    if (model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (!isV5()) return TAVRIK_STATUS_FAILURE;
    return convertErrorCode(ozm_model_deleter_v5(model, nullptr, user));
}

tavrik_status_type TavrikSoundModel::removeKeywordUserPair(const char* keyword, const char* user) {
    if (model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (!isV5()) return TAVRIK_STATUS_FAILURE;
    return convertErrorCode(ozm_model_deleter_v5(model, keyword, user));
}

tavrik_status_type TavrikSoundModel::registerNewUser(char* user) {
    if (model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (!isV5()) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    return convertErrorCode(ozm_model_register_user_v5(model, user));
}

tavrik_status_type TavrikSoundModel::registerNewActiveUserModel(char* keyword, char* user) {
    if (model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (!isV5()) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    return convertErrorCode(ozm_model_register_active_user_v5(model, keyword, user));
}

// ---------------------------------------------------------------------------
// Counts.

uint16_t TavrikSoundModel::getNumKeywords() {
    // Zero stands both for a count that really is zero and for a missing or non-version-5 model,
    // so callers cannot tell these apart from the count. The other count getters behave the same
    // way.
    return isV5() ? model->body.v5.configuration.number_keywords : 0;
}
uint16_t TavrikSoundModel::getNumUsers() {
    return isV5() ? model->body.v5.configuration.number_users : 0;
}
uint16_t TavrikSoundModel::getNumKeywordThresholds() {
    return isV5() ? model->body.v5.configuration.number_keyword_sensitivity_levels : 0;
}
uint16_t TavrikSoundModel::getNumUserThresholds() {
    return isV5() ? model->body.v5.configuration.number_user_sensitivity_levels : 0;
}
uint16_t TavrikSoundModel::getNumActiveUserModels() {
    return isV5() ? model->body.v5.configuration.number_active_users : 0;
}

// ---------------------------------------------------------------------------
// Names and indices. The codec's lookups give 7 (null), 2 (version) and 8
// (index), which the status map turns into 2, 6 and 2.

tavrik_status_type TavrikSoundModel::getKeywordSpell(short k, char* out) const {
    if (model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    return convertErrorCode(ozm_model_get_keyword_spell(model, k, out));
}

tavrik_status_type TavrikSoundModel::getUserSpell(short u, char* out) const {
    if (model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    return convertErrorCode(ozm_model_get_user_spell(model, u, out));
}

// The 16-bit codec index is widened to int, so -1 cannot collide with a real index. The index is
// used only when the lookup succeeds.
int TavrikSoundModel::findKeywordIdByName(const char* name) const {
    if (name == nullptr || !isV5()) return -1;
    uint16_t index = OZM_NO_INDEX;
    return ozm_model_get_keyword_index_v5(model, name, &index) == OZM_OK ? index : -1;
}

int TavrikSoundModel::findUserIdByName(const char* name) const {
    if (name == nullptr || !isV5()) return -1;
    uint16_t index = OZM_NO_INDEX;
    return ozm_model_get_user_index_v5(model, name, &index) == OZM_OK ? index : -1;
}

// Turns a keyword and user into the pair's rank among active pairs, which is the row number the
// user threshold and state index arrays use. The table is laid out user by user. With 2 keywords
// and flags 1, 0, 1, 1, user 1 with keyword 0 is at position 2 and has one active entry before it,
// so its id is 1.
int TavrikSoundModel::findActiveUserId(int keyword, int user) const {
    if (!isV5()) return -1;
    const _OZM_ModelTypeV5& b = model->body.v5;
    const int K = b.configuration.number_keywords;
    const int U = b.configuration.number_users;
    if (keyword < 0 || keyword >= K || user < 0 || user >= U) return -1;
    // The product is formed in 64 bits because two large 16-bit counts would overflow an int.
    const uint64_t position = static_cast<uint64_t>(user) * K + keyword;
    if (entryOrZero(b.user_model.num_user_state_per_keyword, position) == 0) return -1;
    return static_cast<int>(ozm_count_nonzero_before(b.user_model.num_user_state_per_keyword, position));
}

// Tests the same table entry as findActiveUserId but skips the counting, so it tells whether a
// pair is active without giving its id.
bool TavrikSoundModel::isKeywordUserAssociated(int keyword, int user) {
    if (!isV5()) return false;
    const _OZM_ModelTypeV5& b = model->body.v5;
    const int K = b.configuration.number_keywords;
    if (keyword < 0 || keyword >= K || user < 0 || user >= b.configuration.number_users) return false;
    return entryOrZero(b.user_model.num_user_state_per_keyword, static_cast<uint64_t>(user) * K + keyword) != 0;
}

// ---------------------------------------------------------------------------
// Keyword attributes.

bool TavrikSoundModel::isUserDefinedKeyword(int k) {
    if (k < 0 || !isV5()) return false;
    // The remainder keeps the shift inside the 64-bit word, so indices 64 apart share a bit, such
    // as 3 and 67. The index is not compared with the number of keywords.
    return ((model->body.v5.keyword_model.user_defined_keyword_bit_flags >> (k % 64)) & 1u) != 0;
}

tavrik_status_type TavrikSoundModel::setUserDefinedKeywords(int k) {
    if (model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (!isV5()) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    if (k < 0) return TAVRIK_STATUS_BAD_PARAM;
    ozm_set_value_v5_func setter = findValueSetter(OZM_FIELD_USER_DEFINED_KEYWORD_BIT_FLAGS);
    if (setter == nullptr) return TAVRIK_STATUS_FAILURE;
    // The new bit is OR-ed into the current flags because the setter takes the whole word; other
    // keywords keep their marks, and this call cannot clear one. The constant must be 64 bits wide
    // since the shift can reach 63.
    const uint64_t flags = model->body.v5.keyword_model.user_defined_keyword_bit_flags | (1ull << (k % 64));
    return convertErrorCode(setter(&model->body.v5, &flags));
}

// Zero covers a bad index and a missing locale table as well as a stored zero.
uint16_t TavrikSoundModel::getLanguageID(int k) {
    if (!isV5() || k < 0 || k >= model->body.v5.configuration.number_keywords) return 0;
    return entryOrZero(model->body.v5.keyword_model.locale_id_per_keywords, static_cast<uint64_t>(k));
}

bool TavrikSoundModel::isEnsemble() { return isV5() && model->body.v5.configuration.ensemble != 0; }

// The return value is 0 in every case and says nothing about success. A non-null out is filled
// completely, with zeros when the keyword or the seed table is not there, so no stale seeds
// remain.
int TavrikSoundModel::getUserThresholdSeeds(int k, _UserThresholdSeedTypeV5* out) {
    if (out == nullptr) return 0;
    const int32_t* seeds = !isV5() ? nullptr : model->body.v5.keyword_model.user_threshold_seeds_per_keywords;
    const bool valid = seeds != nullptr && k >= 0 && k < model->body.v5.configuration.number_keywords;
    for (uint32_t i = 0; i < OZM_V5_SEEDS_PER_KEYWORD; ++i) {
        out->seed[i] = valid ? ozm_get_i32(seeds, static_cast<size_t>(k) * OZM_V5_SEEDS_PER_KEYWORD + i) : 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Thresholds.

tavrik_status_type TavrikSoundModel::setThresholdRow(uint32_t fieldId, int row, const yrk::vector<float>& t) {
    if (model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (!isV5()) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    _OZM_ModelTypeV5& b = model->body.v5;
    const ThresholdRows r = thresholdRows(b, fieldId);
    // A list longer than the row is accepted and its surplus ignored; a shorter one is refused,
    // since it would leave part of the row undefined.
    if (row < 0 || static_cast<uint32_t>(row) >= r.rows || t.size() < r.columns) return TAVRIK_STATUS_BAD_PARAM;
    const uint64_t count = static_cast<uint64_t>(r.rows) * r.columns;
    // A null array is acceptable only for a field with no elements at all.
    if (r.array == nullptr && count != 0) return TAVRIK_STATUS_FAILURE;
    ozm_set_array_v5_func setter = findArraySetter(fieldId);
    if (setter == nullptr) return TAVRIK_STATUS_FAILURE;
    // The setter takes the complete field, not one row, so all current values are copied and the
    // one row is replaced in the copy. The stored array stays untouched until the setter runs.
    int16_t* temporary = static_cast<int16_t*>(malloc(count == 0 ? 1 : count * sizeof(int16_t)));
    if (temporary == nullptr) return TAVRIK_STATUS_FAILURE;
    // Elements are read through the codec helper because the array may point into the file copy at
    // an odd address.
    for (uint64_t i = 0; i < count; ++i) temporary[i] = ozm_get_i16(r.array, static_cast<size_t>(i));
    const uint64_t base = static_cast<uint64_t>(row) * r.columns;
    // Row 1 with 3 columns replaces elements 3 to 5; the values are rounded and saturated to the
    // field's fixed-point range.
    for (uint32_t i = 0; i < r.columns; ++i) temporary[base + i] = toFixed16(t[i], r.scale);
    // The temporary array is released right after this call, so the setter must take over the
    // values and not keep the pointer.
    const int32_t c = setter(&b, temporary, static_cast<uint32_t>(count));
    free(temporary);
    return convertErrorCode(c);
}

// Values are appended to out without clearing it, and 0 is returned in every case. Callers should
// pass an empty vector and judge success by its size.
int TavrikSoundModel::getThresholdRow(uint32_t fieldId, int row, yrk::vector<float>& out) const {
    if (!isV5()) return 0;
    const ThresholdRows r = thresholdRows(model->body.v5, fieldId);
    if (row < 0 || static_cast<uint32_t>(row) >= r.rows || r.array == nullptr) return 0;
    const uint64_t base = static_cast<uint64_t>(row) * r.columns;
    for (uint32_t i = 0; i < r.columns; ++i) {
        out.push_back(static_cast<float>(ozm_get_i16(r.array, static_cast<size_t>(base + i))) * r.step);
    }
    return 0;
}

tavrik_status_type TavrikSoundModel::setKeywordThresholds(int k, const yrk::vector<float>& t) {
    return setThresholdRow(OZM_FIELD_KEYWORD_THRESHOLDS, k, t);
}

int TavrikSoundModel::getKeywordThresholds(int k, yrk::vector<float>& out) const {
    return getThresholdRow(OZM_FIELD_KEYWORD_THRESHOLDS, k, out);
}

// The row is an active pair id as given by findActiveUserId, not a user index.
tavrik_status_type TavrikSoundModel::setUserThresholds(int a, yrk::vector<float>& t) {
    return setThresholdRow(OZM_FIELD_USER_THRESHOLDS, a, t);
}

int TavrikSoundModel::getUserThresholds(int a, yrk::vector<float>& out) const {
    return getThresholdRow(OZM_FIELD_USER_THRESHOLDS, a, out);
}

// ---------------------------------------------------------------------------
// Trained user data.

bool TavrikSoundModel::userStateGaussians(uint32_t s, uint32_t* first, uint32_t* count) const {
    // Neither output is written unless the result is true.
    if (!isV5()) return false;
    const _OZM_UserPhysicalStateTypeV5& p = model->body.v5.user_physical_state;
    if (s >= p.num_user_physical_states || p.gauss_offset == nullptr) return false;
    // Despite its name, gauss_offset is used as a list of Gaussian counts, so a state's start is
    // the sum of the counts before it. Counts 2, 3, 4 give state 2 the start 5 and count 4, and
    // the total must then be at least 9. The 64-bit sum keeps corrupt counts from wrapping past
    // the range check.
    uint64_t before = 0;
    for (uint32_t i = 0; i < s; ++i) before += ozm_get_u32(p.gauss_offset, i);
    const uint64_t n = ozm_get_u32(p.gauss_offset, s);
    if (before + n > p.num_user_physical_states_total_gaussian) return false;
    // The three data arrays may be missing only for a state without Gaussians.
    if (n != 0 && (p.weight_gconst == nullptr || p.means == nullptr || p.invvar == nullptr)) return false;
    *first = static_cast<uint32_t>(before);
    *count = static_cast<uint32_t>(n);
    return true;
}

// Checks that the input covers the state before anything is written. Larger lists pass, and
// writeTrainedData ignores the surplus; a state without Gaussians accepts any lists.
bool TavrikSoundModel::trainedDataFits(uint32_t s, const yrk::vector<float>& gconst,
                                       const yrk::vector<yrk::vector<float>>& means,
                                       const yrk::vector<yrk::vector<float>>& invvars) const {
    uint32_t first = 0, n = 0;
    if (!userStateGaussians(s, &first, &n)) return false;
    if (gconst.size() < n || means.size() < n || invvars.size() < n) return false;
    const uint32_t Du = model->body.v5.user_physical_state.num_user_physical_states_dimension;
    for (uint32_t g = 0; g < n; ++g) {
        if (means[g].size() < Du || invvars[g].size() < Du) return false;
    }
    return true;
}

void TavrikSoundModel::loadTrainedData(uint32_t s, yrk::vector<float>& gconst,
                                       yrk::vector<yrk::vector<float>>& means,
                                       yrk::vector<yrk::vector<float>>& invvars) {
    uint32_t first = 0, n = 0;
    // An invalid state is treated like an empty one, so the outputs are emptied. Callers that need
    // to tell the two apart must check the state first, as getTrainedUserData does.
    if (!userStateGaussians(s, &first, &n)) n = 0;
    gconst.resize(n);
    means.resize(n);
    invvars.resize(n);
    if (n == 0) return;
    const _OZM_UserPhysicalStateTypeV5& p = model->body.v5.user_physical_state;
    const uint32_t Du = p.num_user_physical_states_dimension;
    // Each Gaussian's values are padded to a multiple of four. With 13 dimensions, Gaussian 2
    // starts at slot 32, and slots 45 to 47 are padding that is not read.
    const uint64_t stride = roundUp4(Du);
    for (uint32_t g = 0; g < n; ++g) {
        const uint64_t gauss = static_cast<uint64_t>(first) + g;
        // There is one 32-bit constant per Gaussian, so it is indexed by the Gaussian alone,
        // without the stride.
        gconst[g] = static_cast<float>(ozm_get_i32(p.weight_gconst, static_cast<size_t>(gauss))) * kGconstStep;
        means[g].resize(Du);
        invvars[g].resize(Du);
        for (uint32_t d = 0; d < Du; ++d) {
            const size_t at = static_cast<size_t>(gauss * stride + d);
            means[g][d] = static_cast<float>(ozm_get_i16(p.means, at)) * kMeanStep;
            invvars[g][d] = static_cast<float>(ozm_get_i16(p.invvar, at)) * kInvvarStep;
        }
    }
}

// Misfitting data makes this return silently with nothing written, so callers must run
// trainedDataFits themselves if they want to report it.
void TavrikSoundModel::writeTrainedData(uint32_t s, const yrk::vector<float>& gconst,
                                        const yrk::vector<yrk::vector<float>>& means,
                                        const yrk::vector<yrk::vector<float>>& invvars) {
    if (!trainedDataFits(s, gconst, means, invvars)) return;
    uint32_t first = 0, n = 0;
    // The result needs no test because trainedDataFits has just succeeded for the same state.
    userStateGaussians(s, &first, &n);
    _OZM_UserPhysicalStateTypeV5& p = model->body.v5.user_physical_state;
    const uint32_t Du = p.num_user_physical_states_dimension;
    const uint64_t stride = roundUp4(Du);
    for (uint32_t g = 0; g < n; ++g) {
        const uint64_t gauss = static_cast<uint64_t>(first) + g;
        // Values go straight into the arrays the container refers to, rounded and saturated.
        // Counts and dimensions stay as they are, so training can replace a state's values but not
        // resize it, and padding slots keep their old content.
        putI32(p.weight_gconst, gauss, toFixed32(gconst[g], kGconstScale));
        for (uint32_t d = 0; d < Du; ++d) {
            putI16(p.means, gauss * stride + d, toFixed16(means[g][d], kMeanScale));
            putI16(p.invvar, gauss * stride + d, toFixed16(invvars[g][d], kInvvarScale));
        }
    }
}

tavrik_status_type TavrikSoundModel::findPairStates(const char* keyword, const char* user, uint32_t* userState,
                                                    uint32_t* impostorState) const {
    // The keyword is resolved first, so a call with both names unknown reports the keyword. A
    // missing or non-version-5 model also ends here, because the lookup gives -1, and that
    // protects the access to body.v5 further down.
    const int k = keyword == nullptr ? -1 : findKeywordIdByName(keyword);
    if (k < 0) return TAVRIK_STATUS_KEYWORD_NOT_FOUND;
    const int u = user == nullptr ? -1 : findUserIdByName(user);
    if (u < 0) return TAVRIK_STATUS_USER_NOT_FOUND;
    const _OZM_ModelTypeV5& b = model->body.v5;
    const uint64_t K = b.configuration.number_keywords;
    const uint64_t U = b.configuration.number_users;
    const uint64_t position = static_cast<uint64_t>(u) * K + static_cast<uint64_t>(k);
    // Trained data needs both a user state and an impostor state; a pair with only one of them
    // counts as not active.
    if (entryOrZero(b.user_model.num_user_state_per_keyword, position) == 0 ||
        entryOrZero(b.user_model.num_impostor_state_per_keyword, position) == 0) {
        return TAVRIK_STATUS_PAIR_NOT_ACTIVE;
    }
    const int a = findActiveUserId(k, u);
    if (a < 0) return TAVRIK_STATUS_FAILURE;
    // Field 704 holds one entry per active pair, field 706 one per impostor
    // flag: the pair index must lie inside both.
    const uint64_t pairs = ozm_v5_sum_u16(b.user_model.num_user_state_per_keyword, U * K);
    // The impostor table has one row more than there are users, hence U + 1. isStripped reads that
    // extra row.
    const uint64_t impostors = ozm_v5_sum_u16(b.user_model.num_impostor_state_per_keyword, (U + 1) * K);
    if (static_cast<uint64_t>(a) >= pairs || static_cast<uint64_t>(a) >= impostors ||
        b.user_model.user_physical_state_index_per_user == nullptr ||
        b.user_model.user_physical_state_index_per_impostor == nullptr) {
        return TAVRIK_STATUS_FAILURE;
    }
    *userState = ozm_get_u16(b.user_model.user_physical_state_index_per_user, static_cast<size_t>(a));
    *impostorState = ozm_get_u16(b.user_model.user_physical_state_index_per_impostor, static_cast<size_t>(a));
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type TavrikSoundModel::setTrainedUserData(char* keyword, char* user, TavrikTrainedUserModel& userModel,
                                                        TavrikTrainedUserModel& impostorModel) {
    uint32_t userState = 0, impostorState = 0;
    const tavrik_status_type rc = findPairStates(keyword, user, &userState, &impostorState);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // Both states and both mixtures are checked before either is written.
    if (!trainedDataFits(userState, userModel.gconst, userModel.means, userModel.invvars) ||
        !trainedDataFits(impostorState, impostorModel.gconst, impostorModel.means, impostorModel.invvars)) {
        return TAVRIK_STATUS_FAILURE;
    }
    // Both writes are certain to go through after the checks above, so the pair cannot end up with
    // a new user state and an old impostor state.
    writeTrainedData(userState, userModel.gconst, userModel.means, userModel.invvars);
    writeTrainedData(impostorState, impostorModel.gconst, impostorModel.means, impostorModel.invvars);
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type TavrikSoundModel::getTrainedUserData(char* keyword, char* user, TavrikTrainedUserModel& userModel,
                                                        TavrikTrainedUserModel& impostorModel) {
    uint32_t userState = 0, impostorState = 0;
    const tavrik_status_type rc = findPairStates(keyword, user, &userState, &impostorState);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    uint32_t first = 0, n = 0;
    // The ranges found here are discarded; the calls only confirm that both states are valid,
    // because loadTrainedData would turn an invalid one into empty lists without saying so.
    if (!userStateGaussians(userState, &first, &n) || !userStateGaussians(impostorState, &first, &n)) {
        return TAVRIK_STATUS_FAILURE;
    }
    // Both states are loaded into temporaries first, and the caller's objects are assigned only
    // afterwards.
    TavrikTrainedUserModel userTmp, impostor;
    loadTrainedData(userState, userTmp.gconst, userTmp.means, userTmp.invvars);
    loadTrainedData(impostorState, impostor.gconst, impostor.means, impostor.invvars);
    // Copy assignment: a state without Gaussians leaves the fields as they were.
    userModel.gconst = userTmp.gconst;
    userModel.means = userTmp.means;
    userModel.invvars = userTmp.invvars;
    impostorModel.gconst = impostor.gconst;
    impostorModel.means = impostor.means;
    impostorModel.invvars = impostor.invvars;
    return TAVRIK_STATUS_SUCCESS;
}
