// TavrikBigSoundModel: a decoded big-model container with its file copy.
#include "model/tavrik_big_sound_model.h"

#include <stdlib.h>
#include <string.h>

#include "model/tavrik_sound_model.h"
#include "model_format/sml_model.h"

namespace {

// Other versions count as invalid: such a container reports only a header's size and refuses
// merges and deletions.
bool isContainerVersion(uint32_t version) {
    return version == SML_MODEL_VERSION_300 || version == SML_MODEL_VERSION_400;
}

// Compares a 200-byte name field with `name`; the field's name ends at its
// first NUL (byte 199 at the latest).
bool nameFieldEquals(const char* field, const char* name) {
    // The search is limited to the field, so a name without a terminator counts as 200 bytes long
    // and is not read past its end.
    const void* nul = memchr(field, 0, SML_NAME_FIELD_SIZE);
    const size_t length = nul == nullptr ? SML_NAME_FIELD_SIZE : static_cast<size_t>(static_cast<const char*>(nul) - field);
    // Lengths are compared first, so a stored "abcd" does not match "abc". name must be non-null
    // and NUL-terminated.
    return strlen(name) == length && memcmp(field, name, length) == 0;
}

}  // namespace

// The result of the creation is not checked here; the methods test model for null instead.
TavrikBigSoundModel::TavrikBigSoundModel() : model(sml_model_create(SML_MODEL_VERSION_400)), fileCopy(nullptr) {}

// Any version other than 300 gives a version 400 container.
TavrikBigSoundModel::TavrikBigSoundModel(unsigned version)
    : model(sml_model_create(version == SML_MODEL_VERSION_300 ? SML_MODEL_VERSION_300 : SML_MODEL_VERSION_400)),
      fileCopy(nullptr) {}

TavrikBigSoundModel::~TavrikBigSoundModel() { dealloc(); }

// Both pointers are cleared, so the destructor does not release the same memory again after an
// earlier call. readFrom also starts with this to drop the previous contents.
void TavrikBigSoundModel::dealloc() {
    free(fileCopy);
    fileCopy = nullptr;
    sml_model_destroy(model);
    model = nullptr;
}

// The leading :: picks the global function; without it this member would call itself without end.
tavrik_status_type TavrikBigSoundModel::convertErrorCode(int code) { return ::convertErrorCode(code); }

bool TavrikBigSoundModel::isInvalidBigSoundModelVersion(const _SML_ModelType* m) {
    // Null counts as invalid, so callers can pass model without testing it first.
    return m == nullptr || !isContainerVersion(m->model_version);
}

uint32_t TavrikBigSoundModel::getBigSoundModelVersion() { return model == nullptr ? 0 : model->model_version; }

// Returns the index of the first entry with this id. entry is written only on a match and may be
// null when only existence matters, as in mergeFrom.
int TavrikBigSoundModel::findEntry(uint16_t id, _SML_ModelEntryType* entry) const {
    if (model == nullptr) return -1;
    for (uint32_t i = 0; i < model->body.number_of_models; ++i) {
        _SML_ModelEntryType e;
        // An unreadable entry ends the search, so -1 covers this case as well as an absent id.
        if (sml_model_get_entry(&model->body, i, &e) != OZM_OK) return -1;
        if (e.id == id) {
            if (entry != nullptr) *entry = e;
            return static_cast<int>(i);
        }
    }
    return -1;
}

uint64_t TavrikBigSoundModel::dataBytes() const {
    // Summed in 64 bits so that several 32-bit sizes cannot wrap. An unreadable entry ends the
    // loop, leaving the sum of those before it.
    uint64_t total = 0;
    if (model == nullptr) return 0;
    for (uint32_t i = 0; i < model->body.number_of_models; ++i) {
        _SML_ModelEntryType e;
        if (sml_model_get_entry(&model->body, i, &e) != OZM_OK) break;
        total += e.size;
    }
    return total;
}

// ---------------------------------------------------------------------------
// Loading, writing, sizes.

// Any failure of the header, version or body gives 23, also a blob shorter
// than its header or than the payload it declares.
tavrik_status_type TavrikBigSoundModel::readFrom(uint8_t* data, uint32_t size) {
    // The old container goes before the arguments are checked, so a failed read does not bring it
    // back. A rejected size or null data leaves a new version 400 container.
    dealloc();
    model = sml_model_create(SML_MODEL_VERSION_400);
    if (model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (size > SML_MAX_PAYLOAD_BYTES || data == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // malloc(0) may return null, which would look like running out of memory, so an empty blob
    // still gets one byte and goes on to the decoder.
    fileCopy = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
    if (fileCopy == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (size != 0) memcpy(fileCopy, data, size);
    // Decoding works on the private copy, which stays allocated until dealloc, so it does not
    // depend on the caller's buffer.
    if (sml_model_decoder_len(fileCopy, size, model) != OZM_OK) return TAVRIK_STATUS_INVALID_MODEL;
    return TAVRIK_STATUS_SUCCESS;
}

// No capacity is passed on, so the caller must provide enough room; the overload below hands its
// capacity to the serializer.
tavrik_status_type TavrikBigSoundModel::writeTo(uint8_t* buffer) {
    if (model == nullptr || buffer == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    return convertErrorCode(sml_model_serializer(model, buffer));
}

tavrik_status_type TavrikBigSoundModel::writeTo(uint8_t* buffer, uint32_t capacity) {
    if (model == nullptr || buffer == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    return convertErrorCode(sml_model_serializer_len(model, buffer, capacity));
}

uint32_t TavrikBigSoundModel::getBinaryModelSize() const {
    if (isInvalidBigSoundModelVersion(model)) return OZM_GLOBAL_HEADER_SIZE;
    // The empty container, the data of all models and one entry record per model, added in 64
    // bits. A total beyond 32 bits is reported as 0xFFFFFFFF instead of wrapping to a small size.
    const uint64_t total =
        SML_EMPTY_CONTAINER_SIZE + dataBytes() + static_cast<uint64_t>(SML_ENTRY_SIZE) * model->body.number_of_models;
    return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

// ---------------------------------------------------------------------------
// Embedded models.

tavrik_status_type TavrikBigSoundModel::mergeFrom(uint8_t* blob, uint32_t size, uint16_t id, char* keyword,
                                                  char* user) {
    // After a failed creation there is no container, so a merge starts a new one.
    if (model == nullptr) {
        model = sml_model_create(SML_MODEL_VERSION_400);
        if (model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    }
    if (blob == nullptr || size == 0) return TAVRIK_STATUS_BAD_PARAM;
    // Checked before the container is changed, so a duplicate id leaves it as it was. Unique ids
    // also matter to getIndicator, which adds them up.
    if (findEntry(id, nullptr) >= 0) return TAVRIK_STATUS_DUPLICATE_MODEL_ID;
    if (isInvalidBigSoundModelVersion(model)) return TAVRIK_STATUS_BAD_PARAM;
    // At most four models, and a payload the container's reader accepts.
    const uint64_t n = model->body.number_of_models;
    if (n >= SML_MAX_MODELS) return TAVRIK_STATUS_BAD_PARAM;
    // n + 1 counts the record of the entry about to be added, and size its data. The sum is
    // 64-bit, so a large size cannot wrap below the limit.
    const uint64_t payload = SML_BODY_HEADER_SIZE + SML_ENTRY_SIZE * (n + 1) + dataBytes() + size;
    if (payload > SML_MAX_PAYLOAD_BYTES) return TAVRIK_STATUS_BAD_PARAM;
    if (sml_model_merger_v3(id, blob, size, model) != OZM_OK) return TAVRIK_STATUS_BAD_PARAM;

    if (keyword != nullptr) {
        // An empty name slot takes the given keyword and a filled one must match it, so the first
        // merge with a keyword fixes it for later ones. The user name below follows the same rule;
        // a null name skips the step.
        if (model->body.keyword_spell_length == 0) {
            if (sml_model_set_keyword_spell(model, keyword) != OZM_OK) return TAVRIK_STATUS_BAD_PARAM;
        } else if (!nameFieldEquals(model->body.keyword_spell, keyword)) {
            return TAVRIK_STATUS_KEYWORD_NOT_FOUND;
        }
    }
    if (user != nullptr) {
        if (model->body.user_name_length == 0) {
            if (sml_model_register_user(model, user) != OZM_OK) return TAVRIK_STATUS_BAD_PARAM;
        } else if (!nameFieldEquals(model->body.user_name, user)) {
            return TAVRIK_STATUS_USER_NOT_FOUND;
        }
    }
    return TAVRIK_STATUS_SUCCESS;
}

// The ids are added, not ORed, so the result is a bit mask only while they are distinct powers of
// two: ids 1, 2 and 4 give 7. deleteModel tests its id against this mask.
uint32_t TavrikBigSoundModel::getIndicator() const {
    if (model == nullptr) return 0;
    uint32_t mask = 0;
    for (uint32_t i = 0; i < model->body.number_of_models; ++i) {
        _SML_ModelEntryType e;
        if (sml_model_get_entry(&model->body, i, &e) != OZM_OK) break;
        mask += e.id;
    }
    return mask;
}

tavrik_status_type TavrikBigSoundModel::parseTo(uint16_t id, uint32_t size, uint8_t* out) {
    if (out == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    _SML_ModelEntryType e;
    // findEntry must come last: e is filled only when it succeeds, and the early return keeps an
    // unset e from being read.
    if (model == nullptr || model->body.number_of_models == 0 || findEntry(id, &e) < 0) {
        return TAVRIK_STATUS_FAILURE;
    }
    // The size must match exactly, neither larger nor smaller; getIndividualModelSize supplies it.
    if (e.size != size) return TAVRIK_STATUS_BAD_PARAM;
    // Entries of a decoded or appended container lie inside its data area.
    memcpy(out, model->body.model_data + e.offset, size);
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type TavrikBigSoundModel::getIndividualModelSize(uint16_t id, uint32_t* size) {
    _SML_ModelEntryType e;
    // An unknown id gives BAD_PARAM here, whereas parseTo reports FAILURE for it.
    if (model == nullptr || model->body.number_of_models == 0 || findEntry(id, &e) < 0 || size == nullptr) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    *size = e.size;
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type TavrikBigSoundModel::deleteModel(uint16_t id) {
    // One shared bit is enough to pass this test; the deleter then receives the id itself.
    if (model == nullptr || model->body.number_of_models == 0 || (getIndicator() & id) == 0) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    if (isInvalidBigSoundModelVersion(model)) return TAVRIK_STATUS_FAILURE;
    return sml_model_deleter_v3(model, id);
}

// ---------------------------------------------------------------------------
// Names.

uint32_t TavrikBigSoundModel::getNumKeywords() const {
    // The container has a single keyword slot, so the count is 0 or 1.
    return model != nullptr && model->body.keyword_spell_length != 0 ? 1 : 0;
}

uint32_t TavrikBigSoundModel::getNumUsers() const {
    return model != nullptr && model->body.user_name_length != 0 ? 1 : 0;
}

tavrik_status_type TavrikBigSoundModel::getKeywordSpell(char* out) const {
    if (out == nullptr || model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (model->body.keyword_spell_length > SML_MAX_NAME_LENGTH) return TAVRIK_STATUS_INVALID_MODEL;
    // Copies the whole 200-byte field whatever the name's length, so out must have room for all of
    // it.
    memcpy(out, model->body.keyword_spell, SML_NAME_FIELD_SIZE);
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type TavrikBigSoundModel::getUserSpell(char* out) const {
    if (out == nullptr || model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (model->body.user_name_length > SML_MAX_NAME_LENGTH) return TAVRIK_STATUS_INVALID_MODEL;
    memcpy(out, model->body.user_name, SML_NAME_FIELD_SIZE);
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type TavrikBigSoundModel::findKeywordIdBySpell(const char* name) const {
    if (name == nullptr || model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // An implausible length is reported as no match here, while getKeywordSpell calls the model
    // invalid.
    if (model->body.keyword_spell_length > SML_MAX_NAME_LENGTH) return TAVRIK_STATUS_KEYWORD_NOT_FOUND;
    return nameFieldEquals(model->body.keyword_spell, name) ? TAVRIK_STATUS_SUCCESS
                                                            : TAVRIK_STATUS_KEYWORD_NOT_FOUND;
}

tavrik_status_type TavrikBigSoundModel::findUserIdByName(const char* name) const {
    if (name == nullptr || model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // Same rule as for keywords: a length above the maximum means not found, and the field is not
    // compared.
    if (model->body.user_name_length > SML_MAX_NAME_LENGTH) return TAVRIK_STATUS_USER_NOT_FOUND;
    return nameFieldEquals(model->body.user_name, name) ? TAVRIK_STATUS_SUCCESS : TAVRIK_STATUS_USER_NOT_FOUND;
}

tavrik_status_type TavrikBigSoundModel::registerNewUser(char* user) {
    if (model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // The name goes straight to the container, without the comparison to a stored user name that
    // mergeFrom makes.
    return convertErrorCode(sml_model_register_user(model, user));
}
