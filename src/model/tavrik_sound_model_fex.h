// Holder of a converted floating-point sound model (version 501): loads a
// converted file as it is, or converts a version-5 file on the fly, and
// keeps the decoded record over its own copy of the converted bytes.
#pragma once

#include <stdint.h>

#include "model_format/ozm_model_fex.h"
#include "tavriksoundmodel2.h"

// Public status of a codec result code for the converted-model holder: the
// public map, except that code 9 gives 1; codes outside 0..19 give 1.
tavrik_status_type convertErrorCode_FEx(int code);

// True when the record is missing or its version is not 501.
bool isInvalidModelVersion(const _OZM_ModelType_FEx* model);

class TavrikSoundModel_FEx {
public:
    TavrikSoundModel_FEx();
    virtual ~TavrikSoundModel_FEx();

    // Releases the record and both buffers; sizes become 0.
    void dealloc();

    // Loads a version-501 file (copied) or a version-5 file (converted, and
    // a copy of it kept); then decodes the converted bytes. `size` is the
    // length of `data`.
    tavrik_status_type readFrom(uint8_t* data, uint32_t size);
    tavrik_status_type readFromAndConvertIfNeed(uint8_t* data, uint32_t size);

    // K of the loaded record (0 without one).
    uint16_t getNumKeywords();
    // k < 0, k >= K or out null: 2; else name k into the 200-byte `out`, 0.
    tavrik_status_type getKeywordSpell(int16_t k, char* out);
    // First keyword whose name equals `name`; -1 for a null name or none.
    int findKeywordIdByName(const char* name);

    // The decoded record and the converted file it points into.
    const _OZM_ModelType_FEx* getModel() const { return m_model; }
    const uint8_t* getConvertedData() const { return m_convertedData; }
    uint32_t getConvertedSize() const { return m_convertedSize; }
    // The version-5 file a conversion was made from (empty otherwise).
    const uint8_t* getOriginalData() const { return m_originalData; }
    uint32_t getOriginalSize() const { return m_originalSize; }

private:
    TavrikSoundModel_FEx(const TavrikSoundModel_FEx&) = delete;
    TavrikSoundModel_FEx& operator=(const TavrikSoundModel_FEx&) = delete;

    bool allocateModel();

    _OZM_ModelType_FEx* m_model;
    uint8_t* m_convertedData;
    uint32_t m_convertedSize;
    uint8_t* m_originalData;
    uint32_t m_originalSize;
};
