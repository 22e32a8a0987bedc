// Holder of a converted floating-point sound model.
#include "model/tavrik_sound_model_fex.h"

#include <stdlib.h>
#include <string.h>

#include "model_format/ozm_query_v5.h"

namespace {

// Codec result code -> public status, with code 9 giving 1 (the public map
// gives 23 there).
const tavrik_status_type kFexStatusMap[20] = {
    TAVRIK_STATUS_SUCCESS,                   // 0
    TAVRIK_STATUS_FAILURE,                   // 1
    TAVRIK_STATUS_UNSUPPORTED_VERSION,       // 2
    TAVRIK_STATUS_FAILURE,                   // 3
    TAVRIK_STATUS_FAILURE,                   // 4
    TAVRIK_STATUS_FAILURE,                   // 5
    TAVRIK_STATUS_FAILURE,                   // 6
    TAVRIK_STATUS_BAD_PARAM,                 // 7
    TAVRIK_STATUS_BAD_PARAM,                 // 8
    TAVRIK_STATUS_FAILURE,                   // 9
    TAVRIK_STATUS_FAILURE,                   // 10
    TAVRIK_STATUS_LAST_KEYWORD,              // 11
    TAVRIK_STATUS_KEYWORD_NOT_FOUND,         // 12
    TAVRIK_STATUS_USER_NOT_FOUND,            // 13
    TAVRIK_STATUS_FAILURE,                   // 14
    TAVRIK_STATUS_PAIR_ALREADY_ACTIVE,       // 15
    TAVRIK_STATUS_PAIR_NOT_ACTIVE,           // 16
    TAVRIK_STATUS_USER_DEFINED_KEYWORD_PAIR, // 17
    TAVRIK_STATUS_MERGE_CONFLICT,            // 18
    TAVRIK_STATUS_MERGE_CONFLICT,            // 19
};

// The caller owns the result and releases it with free. A size of 0 still allocates one byte, so a
// null return means only that allocation failed.
uint8_t* copyBytes(const uint8_t* data, uint32_t size) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(size > 0 ? size : 1));
    if (copy != nullptr && size > 0) memcpy(copy, data, size);
    return copy;
}

}  // namespace

// The range test must precede the lookup, as the table covers only 0 to 19: 12 gives the
// keyword-not-found status, while -1 and 20 give the failure status.
tavrik_status_type convertErrorCode_FEx(int code) {
    if (code < 0 || code >= 20) return TAVRIK_STATUS_FAILURE;
    return kFexStatusMap[code];
}

bool isInvalidModelVersion(const _OZM_ModelType_FEx* model) {
    return model == nullptr || model->model_version != OZM_MODEL_VERSION_FEX;
}

TavrikSoundModel_FEx::TavrikSoundModel_FEx()
    : m_model(nullptr), m_convertedData(nullptr), m_convertedSize(0), m_originalData(nullptr), m_originalSize(0) {
    allocateModel();
}

TavrikSoundModel_FEx::~TavrikSoundModel_FEx() { dealloc(); }

bool TavrikSoundModel_FEx::allocateModel() {
    // Zeroed memory makes the keyword count 0 until a decode fills the record, so name lookups on
    // a newly built object find nothing.
    m_model = static_cast<_OZM_ModelType_FEx*>(calloc(1, sizeof(_OZM_ModelType_FEx)));
    if (m_model == nullptr) return false;
    m_model->model_version = OZM_MODEL_VERSION_FEX;
    return true;
}

// The record points into m_convertedData, so the two are released together. Nulling each pointer
// makes a repeated call harmless, as when the destructor follows an explicit dealloc.
void TavrikSoundModel_FEx::dealloc() {
    free(m_model);
    m_model = nullptr;
    free(m_convertedData);
    m_convertedData = nullptr;
    m_convertedSize = 0;
    free(m_originalData);
    m_originalData = nullptr;
    m_originalSize = 0;
}

tavrik_status_type TavrikSoundModel_FEx::readFrom(uint8_t* data, uint32_t size) {
    // The old model is dropped before the input is checked, so a file rejected before decoding
    // leaves an empty record, not the previous model. data must therefore not point into this
    // object's own buffers.
    dealloc();
    if (!allocateModel()) return TAVRIK_STATUS_BAD_PARAM;
    if (data == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (size < OZM_GLOBAL_HEADER_SIZE) return TAVRIK_STATUS_FAILURE;

    const uint32_t magic = ozm_rd_u32(data);
    const uint32_t payload = ozm_rd_u32(data + 4);
    const uint32_t version = ozm_rd_u32(data + 8);
    if (magic != OZM_MAGIC_NUMBER || payload > OZM_MAX_PAYLOAD_BYTES) return TAVRIK_STATUS_FAILURE;

    if (version == OZM_MODEL_VERSION_FEX) {
        // A converted file declares its total size.
        if (payload > size) return TAVRIK_STATUS_FAILURE;
        m_convertedData = copyBytes(data, size);
        if (m_convertedData == nullptr) return TAVRIK_STATUS_FAILURE;
        m_convertedSize = size;
    } else if (version == OZM_MODEL_VERSION_5) {
        // In a version-5 file the payload length leaves out the global header, so the header size
        // is added before comparing, in 64 bits so that the sum cannot wrap.
        if (static_cast<uint64_t>(payload) + OZM_GLOBAL_HEADER_SIZE > size) return TAVRIK_STATUS_FAILURE;
        uint8_t* converted = nullptr;
        uint32_t convertedSize = 0;
        const int32_t rc = ozm_model_convert_v5_to_fex_direct(data, size, &converted, &convertedSize);
        // No member holds the converter's output yet, so it is freed here. Codes 2 to 19 go
        // through the status map and any other nonzero code gives the failure status.
        if (rc != OZM_OK) {
            free(converted);
            return rc >= 2 && rc <= 19 ? convertErrorCode_FEx(rc) : TAVRIK_STATUS_FAILURE;
        }
        m_convertedData = converted;
        m_convertedSize = convertedSize;
        m_originalData = copyBytes(data, size);
        // On this failure the converted bytes stay held but undecoded and the record is still
        // empty; the next load or dealloc frees them.
        if (m_originalData == nullptr) return TAVRIK_STATUS_FAILURE;
        m_originalSize = size;
    } else {
        return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    }

    // Decoding reads the member buffer, not data, because the record keeps pointers into it and
    // the caller may free data after the call.
    const int32_t rc = ozm_model_decoder_FEx_len(m_convertedData, m_convertedSize, m_model);
    if (isInvalidModelVersion(m_model)) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    return rc > 19 ? TAVRIK_STATUS_FAILURE : convertErrorCode_FEx(rc);
}

tavrik_status_type TavrikSoundModel_FEx::readFromAndConvertIfNeed(uint8_t* data, uint32_t size) {
    return readFrom(data, size);
}

uint16_t TavrikSoundModel_FEx::getNumKeywords() {
    return m_model != nullptr ? m_model->body.configuration.number_keywords : 0;
}

tavrik_status_type TavrikSoundModel_FEx::getKeywordSpell(int16_t k, char* out) {
    // The sign test comes before the cast, which would turn -1 into 65535. Without a record the
    // count is 0, so every k is refused and m_model is not dereferenced below.
    if (k < 0 || static_cast<uint16_t>(k) >= getNumKeywords() || out == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    const _OZM_KeywordModelType_FEx& km = m_model->body.keyword_model;
    ozm_names_copy(km.keyword_spells, km.keyword_spells_bytes, km.keyword_spell_lengths, getNumKeywords(),
                   static_cast<uint32_t>(k), out);
    return TAVRIK_STATUS_SUCCESS;
}

int TavrikSoundModel_FEx::findKeywordIdByName(const char* name) {
    if (name == nullptr) return -1;
    char spell[OZM_NAME_BUFFER_SIZE];
    const uint16_t K = getNumKeywords();
    for (uint16_t k = 0; k < K; ++k) {
        if (getKeywordSpell(static_cast<int16_t>(k), spell) == TAVRIK_STATUS_SUCCESS && strcmp(spell, name) == 0) {
            return k;
        }
    }
    return -1;
}
