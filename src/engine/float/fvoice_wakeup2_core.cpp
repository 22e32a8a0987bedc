// fVoiceWakeup2Core and the floating-point record factories; see
// fvoice_wakeup2_core.h.
#include "engine/float/fvoice_wakeup2_core.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "model/tavrik_sound_model_fex.h"

namespace {

// Builds and drives one floating-point wake-up engine from a caller's model. Setup decodes a
// private copy of the converted bytes to learn the keyword and pair counts, sizes the records from
// them, fills in the parameters, and then runs the engine's sizing, init and reset calls in that
// order. The work buffer doubles as the ready flag: it is allocated last and dropped on failure,
// so the frame and result calls turn away callers until setup has succeeded. Each processed frame
// refreshes the report and the cached status together.
constexpr uint32_t kMaxEntries = 255;  // the parameter's entry count is one byte
constexpr uint8_t kDefaultKeywordPercent = 20;
constexpr uint8_t kMaxPercent = 99;

// K + A of a decoded converted model, or -1 when it is not one or the
// entries would not fit the one-byte count.
int32_t entry_count(const _OZM_ModelType_FEx* m) {
    if (m == nullptr || m->model_version != OZM_MODEL_VERSION_FEX) return -1;
    // Summed in 32 bits so the total is tested before it is narrowed to a byte: 200 keywords and
    // 55 pairs give 255 and pass, while 200 and 56 give 256 and return -1.
    const uint32_t n = static_cast<uint32_t>(m->body.configuration.number_keywords) +
                       m->body.configuration.number_active_users;
    return n > kMaxEntries ? -1 : static_cast<int32_t>(n);
}

using sml_records::zalloc;
using sml_records::clamp_count;

}  // namespace

namespace sml {

_VoiceWakeupMultiKWDataType_f* createVoiceWakeupData_f() {
    return static_cast<_VoiceWakeupMultiKWDataType_f*>(zalloc(sizeof(_VoiceWakeupMultiKWDataType_f)));
}

_VoiceWakeupMultiKWParamType_f* createVoiceWakeupParam_f(const _OZM_ModelType_FEx* model, const uint8_t* modelData,
                                                         uint32_t modelSize) {
    const int32_t n = entry_count(model);
    if (n < 0) return nullptr;
    return sml_records::new_param<_VoiceWakeupMultiKWParamType_f>(static_cast<uint32_t>(n), modelData, modelSize);
}

_VoiceWakeupMultiKWReportType_f* createVoiceWakeupReport_f(const _OZM_ModelType_FEx* model) {
    const int32_t n = entry_count(model);
    if (n < 0) return nullptr;
    return sml_records::new_report<_VoiceWakeupMultiKWReportType_f>(static_cast<uint32_t>(n));
}

}  // namespace sml

fVoiceWakeup2Core::fVoiceWakeup2Core()
    : m_data(nullptr), m_param(nullptr), m_report(nullptr), m_workBuffer(nullptr), m_status(0), m_modelBytes(nullptr) {
    memset(&m_model, 0, sizeof(m_model));
}

fVoiceWakeup2Core::~fVoiceWakeup2Core() { cleanup(); }

// Leaves every pointer null, so it can run repeatedly and ready() turns false. m_status is not
// touched; initialize resets it separately.
void fVoiceWakeup2Core::cleanup() {
    sml::releaseVoiceWakeupData_f(m_data);
    m_data = nullptr;
    sml::releaseVoiceWakeupParam_f(m_param);
    m_param = nullptr;
    sml::releaseVoiceWakeupReport_f(m_report);
    m_report = nullptr;
    free(m_workBuffer);
    m_workBuffer = nullptr;
    // Cleared before the bytes are freed, since the decoded record points into them.
    memset(&m_model, 0, sizeof(m_model));
    free(m_modelBytes);
    m_modelBytes = nullptr;
}

int fVoiceWakeup2Core::initialize(const _tag_InitializeParameters& params) {
    TavrikSoundModel_FEx check;
    cleanup();
    m_status = 0;
    const tavrik_status_type st = check.readFrom(const_cast<uint8_t*>(params.modelData), params.modelSize);
    if (st != 0) return static_cast<int>(st);

    // Decode a copy of the converted bytes that this object keeps: the
    // decoded record points into them.
    const uint32_t size = check.getConvertedSize();
    if (check.getConvertedData() == nullptr || size < OZM_GLOBAL_HEADER_SIZE) {
        fprintf(stderr, "model_FEx decoding error: %d\n", 0);
        return 1;
    }
    m_modelBytes = static_cast<uint8_t*>(malloc(size));
    if (m_modelBytes == nullptr) {
        fprintf(stderr, "dynamic memory allocation failed: %d\n", 0);
        return 2;
    }
    memcpy(m_modelBytes, check.getConvertedData(), size);
    // Preset to failure, so a header mismatch, which skips the decoder, ends in the same error
    // path as a failed decode.
    int32_t rc = 1;
    if (ozm_rd_u32(m_modelBytes) == OZM_MAGIC_NUMBER && ozm_rd_u32(m_modelBytes + 4) <= OZM_MAX_PAYLOAD_BYTES &&
        ozm_rd_u32(m_modelBytes + 8) == OZM_MODEL_VERSION_FEX)
        rc = ozm_model_decoder_FEx_len(m_modelBytes, size, &m_model);
    if (rc != OZM_OK || entry_count(&m_model) < 0) {
        fprintf(stderr, "model_FEx decoding error: %d\n", 0);
        memset(&m_model, 0, sizeof(m_model));
        return 1;
    }

    m_data = sml::createVoiceWakeupData_f();
    m_param = sml::createVoiceWakeupParam_f(&m_model, params.modelData, params.modelSize);
    m_report = sml::createVoiceWakeupReport_f(&m_model);
    // Returning here without cleanup keeps whatever was allocated, but m_workBuffer is still null,
    // so ready() stays false. The next initialize or the destructor releases the records.
    if (m_data == nullptr || m_report == nullptr || m_param == nullptr) {
        fprintf(stderr, "dynamic memory allocation failed: %d\n", 0);
        return 2;
    }
    const uint32_t K = m_model.body.configuration.number_keywords;
    const uint32_t A = m_model.body.configuration.number_active_users;
    m_param->keyword_end_mask = params.keywordEndMask;
    m_param->mode = params.mode;
    m_param->gain = params.gain;
    m_param->epd_rise_level = VOICE_WAKEUP_EPD_RISE_F;
    m_param->epd_fall_level = VOICE_WAKEUP_EPD_FALL_F;
    // The caller's array must hold at least K + A bytes, keywords first and then pairs. A null
    // pointer leaves the flags zeroed.
    if (params.activeFlags != nullptr) memcpy(m_param->active_flags, params.activeFlags, K + A);
    // Thresholds share the flags' layout. With K = 2 and A = 3, slots 0 and 1 get 20 and slots 2
    // to 4 get the user threshold.
    for (uint32_t k = 0; k < K; ++k) m_param->thresholds[k] = kDefaultKeywordPercent;
    for (uint32_t a = 0; a < A; ++a) m_param->thresholds[K + a] = params.userThreshold;
    // Runs after the defaults so that named keywords override them. If a keyword is listed twice
    // the later entry wins, and an unknown name is reported and skipped without failing setup.
    for (uint64_t i = 0; params.keywordThresholds != nullptr && i < params.keywordThresholdCount; ++i) {
        const _tag_KeywordThresholdEntry& e = params.keywordThresholds[i];
        const int k = check.findKeywordIdByName(e.keyword);
        if (k < 0 || static_cast<uint32_t>(k) >= K) {
            fprintf(stderr, "Invalid keyword spell %s\n", e.keyword != nullptr ? e.keyword : "(null)");
            continue;
        }
        // Caps the percentage at 99: 100 or 250 becomes 99, while 99 is kept.
        m_param->thresholds[k] = e.threshold >= 100 ? kMaxPercent : e.threshold;
    }

    // The engine decodes the caller's bytes itself; a model it refuses (not
    // version 501, e.g. the version-5 file the check above converted) is an
    // engine refusal, whichever of its calls reports it first.
    uint32_t workSize = 0;
    const int32_t sized = VoiceWakeupMultiKW_get_size_f(m_param, &workSize);
    if (sized == VOICE_WAKEUP_BAD_MODEL) {
        fprintf(stderr, "Cannot initialize VoiceWakeup\n");
        cleanup();
        return 3;
    }
    if (sized != 0) {
        fprintf(stderr, "Cannot calculate VoiceWakeup buffer size\n");
        cleanup();
        return 2;
    }
    // malloc(0) may return null, which would look like exhausted memory and leave ready() false,
    // so at least one byte is requested.
    m_workBuffer = static_cast<uint8_t*>(malloc(workSize == 0 ? 1 : workSize));
    if (m_workBuffer == nullptr) {
        fprintf(stderr, "dynamic memory allocation failed: %d\n", 0);
        cleanup();
        return 2;
    }
    if (VoiceWakeupMultiKW_init_f(m_data, m_param, m_workBuffer) != 0) {
        fprintf(stderr, "Cannot initialize VoiceWakeup\n");
        // The work buffer exists by now, so without this cleanup ready() would report a refused
        // engine as usable.
        cleanup();
        return 3;
    }
    if (VoiceWakeupMultiKW_reinit_f(m_data, m_param) != 0) {
        fprintf(stderr, "Cannot reinitialize VoiceWakeup\n");
        cleanup();
        return 4;
    }
    m_status = m_data->status;
    return 0;
}

// Copies the engine's result into m_report and its status into m_status. It does not check
// ready(), so callers must do that first.
void fVoiceWakeup2Core::takeReport() {
    uint16_t st = 0;
    VoiceWakeupMultiKW_get_result_f(m_data, m_report, &st);
    m_status = st;
}

// When the engine refuses a frame, the report and status of the last accepted one stay in place.
int fVoiceWakeup2Core::processOneFrame(short* samples, unsigned long count) {
    if (!ready()) return 1;
    if (VoiceWakeupMultiKW_process_f(m_data, samples, clamp_count(count)) != 0) return 1;
    takeReport();
    return 0;
}

int fVoiceWakeup2Core::reinitialize() {
    if (!ready()) return 1;
    return VoiceWakeupMultiKW_reinit_f(m_data, m_param) == 0 ? 0 : 1;
}

// The object owns the report and later frames overwrite it; cleanup or another initialize
// invalidates the pointer.
_VoiceWakeupMultiKWReportType_f* fVoiceWakeup2Core::getResult() { return ready() ? m_report : nullptr; }

int fVoiceWakeup2Core::getKeywordLength(int i) {
    if (!ready() || i < 0 || i >= m_data->num_keywords) return 0;
    return m_data->keyword_result.entries[i].length;
}

// Not a plain getter: with a detected best keyword and user verification on, it marks the keyword
// end as found and changes the engine's state. Otherwise it returns the report as last taken.
_VoiceWakeupMultiKWReportType_f* fVoiceWakeup2Core::getResultEnd() {
    if (!ready()) return nullptr;
    // Kept signed so that a negative index, meaning no usable keyword, is rejected before it
    // reaches the entries.
    const int32_t best = m_data->best_keyword;
    if (best >= 0 && best < m_data->num_keywords && m_data->keyword_result.entries[best].detected != 0 &&
        m_data->user_verification != 0) {
        m_data->keyword_end_result.found = 1;
        // Order matters: the pair results must be filled before the status update, and the report
        // generated before takeReport copies it out.
        MultipleUserVerification_get_result_f(&m_data->user_verifier, best,
                                              m_data->keyword_result.entries[best].length, 0, &m_data->pair_result);
        VoiceWakeupMultiKW_status_update_f(m_data, 0, 2);
        VoiceWakeupMultiKW_generate_report_f(m_data);
        takeReport();
    }
    return m_report;
}

float fVoiceWakeup2Core::getLatestKeywordScore() {
    if (!ready()) return -1.0f;
    // Index order decides, not score: if keywords 1 and 3 are both detected, keyword 1's score is
    // returned even when 3's is higher.
    for (uint32_t k = 0; k < m_data->num_keywords; ++k)
        if (m_data->keyword_result.entries[k].detected != 0) return m_data->keyword_result.entries[k].score;
    return -1.0f;
}

float fVoiceWakeup2Core::getLatestUserScore() {
    if (!ready()) return -512.0f;
    for (uint32_t a = 0; a < m_data->num_pairs; ++a)
        if (m_data->pair_result.entries[a].verified != 0) return m_data->pair_result.entries[a].score;
    return -512.0f;
}

// Has no effect before initialize, because the value is stored only in the engine's data record,
// which cleanup discards.
void fVoiceWakeup2Core::setMaxFastFollowSpeed(short n) {
    if (m_data != nullptr) m_data->fast_follow = n;
}

uint16_t fVoiceWakeup2Core::getEngineStatus() { return m_status; }

// Points inside m_data, so it must not be kept across cleanup or another initialize.
MultipleFeatureNormalizerType_f* fVoiceWakeup2Core::getFeatNormData() {
    return ready() ? &m_data->normalizer : nullptr;
}
