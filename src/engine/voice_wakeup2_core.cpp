// VoiceWakeup2Core and the engine record factories; see voice_wakeup2_core.h.
#include "engine/voice_wakeup2_core.h"

#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/float/voice_wakeup_multikw_f.h"
#include "model/tavrik_sound_model.h"

namespace {

// Runs the fixed-point wakeup engine for one model: it decodes the model, allocates the engine's
// records, feeds in samples and hands out the report and scores. Both initialize overloads release
// the previous run, decode and allocate, and fill in the parameter record before startEngine sizes
// the work buffer from it and starts the engine. processOneFrame copies the keyword and pair
// results into the core's own arrays before it fetches the report, since fetching can rearm the
// engine. The score and length getters read those copies. Flags and thresholds are held as K
// keyword entries followed by A pair entries.
constexpr uint32_t kMaxEntries = 255;          // the parameter's entry count is one byte
constexpr int32_t kEpdRiseQ15 = 40960000;      // 1250 in Q15
constexpr int32_t kEpdFallQ15 = -90472448;     // -2761 in Q15 (0xFA9B8000)
constexpr uint8_t kDefaultKeywordPercent = 20;
constexpr uint8_t kMaxPercent = 99;

// This and pair_count read the version-5 body, so the model version must be known first;
// entry_count checks it before calling them.
uint32_t keyword_count(const _OZM_ModelType* m) { return m->body.v5.configuration.number_keywords; }
uint32_t pair_count(const _OZM_ModelType* m) { return m->body.v5.configuration.number_active_users; }

// K + A of a decoded version-5 model, or -1 when it is not one or the
// entries would not fit the one-byte count.
int32_t entry_count(const _OZM_ModelType* m) {
    if (m == nullptr || m->model_version != OZM_MODEL_VERSION_5) return -1;
    const uint32_t n = keyword_count(m) + pair_count(m);
    // 200 keywords and 55 pairs still fit; one more pair makes 256 and gives -1.
    return n > kMaxEntries ? -1 : static_cast<int32_t>(n);
}

using sml_records::zalloc;
using sml_records::clamp_count;

// Percentages run from 0 to 99, so 100 and 255 both become 99.
uint8_t clamp_percent(uint8_t t) { return t >= 100 ? kMaxPercent : t; }

}  // namespace

namespace sml {

// The record is released with free, so it must not be created with new.
_VoiceWakeupMultiKWDataType* createVoiceWakeupData() {
    return static_cast<_VoiceWakeupMultiKWDataType*>(zalloc(sizeof(_VoiceWakeupMultiKWDataType)));
}

_VoiceWakeupMultiKWParamType* createVoiceWakeupParam(const _OZM_ModelType* model, const uint8_t* modelData,
                                                     uint32_t modelSize) {
    const int32_t n = entry_count(model);
    // Null for a model of another version or with too many entries, which callers cannot tell from
    // a failed allocation.
    if (n < 0) return nullptr;
    // Rejections, gate, map, its threshold and the mask stay 0.
    return sml_records::new_param<_VoiceWakeupMultiKWParamType>(static_cast<uint32_t>(n), modelData, modelSize);
}

_VoiceWakeupMultiKWReportType* createVoiceWakeupReport(const _OZM_ModelType* model) {
    const int32_t n = entry_count(model);
    if (n < 0) return nullptr;
    return sml_records::new_report<_VoiceWakeupMultiKWReportType>(static_cast<uint32_t>(n));
}

_MultipleKeywordDetectionResultEntryType* createKeywordDetectionResults(const _OZM_ModelType* model) {
    // Tested for its version check: keyword_count may only be read once the model is known to be
    // version 5.
    if (entry_count(model) < 0) return nullptr;
    return static_cast<_MultipleKeywordDetectionResultEntryType*>(
        zalloc(sizeof(_MultipleKeywordDetectionResultEntryType) * keyword_count(model)));
}

_MultipleUserVerificationResultEntryType* createUserVerificationResults(const _OZM_ModelType* model) {
    if (entry_count(model) < 0) return nullptr;
    return static_cast<_MultipleUserVerificationResultEntryType*>(
        zalloc(sizeof(_MultipleUserVerificationResultEntryType) * pair_count(model)));
}

// free accepts null, so cleanup can call this when no record was made.
void releaseVoiceWakeupData(_VoiceWakeupMultiKWDataType* data) { free(data); }
void releaseVoiceWakeupParam(_VoiceWakeupMultiKWParamType* param) { sml_records::release_param(param); }
void releaseVoiceWakeupReport(_VoiceWakeupMultiKWReportType* report) { sml_records::release_report(report); }
void releaseVoiceWakeupData_f(_VoiceWakeupMultiKWDataType_f* data) { free(data); }
void releaseVoiceWakeupParam_f(_VoiceWakeupMultiKWParamType_f* param) { sml_records::release_param(param); }
void releaseVoiceWakeupReport_f(_VoiceWakeupMultiKWReportType_f* report) { sml_records::release_report(report); }

}  // namespace sml

VoiceWakeup2Core::VoiceWakeup2Core()
    : m_data(nullptr),
      m_param(nullptr),
      m_report(nullptr),
      m_keywordResults(nullptr),
      m_userResults(nullptr),
      m_workBuffer(nullptr),
      m_status(0) {
    // With a zeroed model both counts are 0 before anything has been loaded.
    memset(&m_model, 0, sizeof(m_model));
}

VoiceWakeup2Core::~VoiceWakeup2Core() { cleanup(); }

// Each pointer is set to null after its release, so repeated calls do no harm; the initialize
// overloads, a failed startEngine and the destructor all rely on this. The work buffer comes from
// new[] and needs delete[], while the result arrays need free. The decoded model and m_status are
// left alone.
void VoiceWakeup2Core::cleanup() {
    sml::releaseVoiceWakeupData(m_data);
    m_data = nullptr;
    sml::releaseVoiceWakeupParam(m_param);
    m_param = nullptr;
    sml::releaseVoiceWakeupReport(m_report);
    m_report = nullptr;
    delete[] m_workBuffer;
    m_workBuffer = nullptr;
    free(m_keywordResults);
    m_keywordResults = nullptr;
    free(m_userResults);
    m_userResults = nullptr;
}

// Returns 1 when the model cannot be used and 2 when a record is missing. form only marks in the
// messages which initialize overload was running.
int VoiceWakeup2Core::decodeAndAllocate(const uint8_t* modelData, uint32_t modelSize, int form) {
    memset(&m_model, 0, sizeof(m_model));
    int32_t rc = 1;
    // The length test comes first, because the two reads after it need the header's bytes to be
    // there. Any failed test leaves rc at 1, so the decoder is not called.
    if (modelData != nullptr && modelSize >= OZM_GLOBAL_HEADER_SIZE &&
        ozm_rd_u32(modelData) == OZM_MAGIC_NUMBER && ozm_rd_u32(modelData + 4) <= OZM_MAX_PAYLOAD_BYTES)
        rc = ozm_model_decoder_len(modelData, modelSize, &m_model);
    // A model whose keywords and pairs do not fit the engine's one-byte entry
    // count cannot be run either.
    if (rc != OZM_OK || (m_model.model_version == OZM_MODEL_VERSION_5 && entry_count(&m_model) < 0)) {
        fprintf(stderr, "model decoding error: %d\n", form);
        // Wipes what the decoder may have filled in before it failed, so the counts read 0 again.
        memset(&m_model, 0, sizeof(m_model));
        return 1;
    }
    m_data = sml::createVoiceWakeupData();
    m_param = sml::createVoiceWakeupParam(&m_model, modelData, modelSize);
    if (m_model.model_version == OZM_MODEL_VERSION_5) m_report = sml::createVoiceWakeupReport(&m_model);
    m_keywordResults = sml::createKeywordDetectionResults(&m_model);
    m_userResults = sml::createUserVerificationResults(&m_model);
    // A decoded model of another version ends here too, since the factories return null for it. A
    // result of 0 therefore means a version-5 model, which lets the callers read the counts.
    // Records already made stay in the members until the next cleanup.
    if (m_data == nullptr || m_param == nullptr || m_report == nullptr || m_userResults == nullptr ||
        m_keywordResults == nullptr) {
        fprintf(stderr, "dynamic memory allocation failed: %d\n", form);
        return 2;
    }
    return 0;
}

// Needs a complete parameter record, as the buffer size is computed from it. The order is size,
// buffer, init, reinit. Each failure runs cleanup, so no half-started engine is left behind, and
// the code tells the stage: 2 for size or memory, 3 for init, 4 for reinit.
int VoiceWakeup2Core::startEngine(int form) {
    uint32_t size = 0;
    if (VoiceWakeupMultiKW_get_size(m_param, &size) != 0) {
        fprintf(stderr, "Cannot calculate VoiceWakeup buffer size\n");
        cleanup();
        return 2;
    }
    // The nothrow form gives null instead of throwing, so running out of memory becomes a return
    // code like the other failures.
    m_workBuffer = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
    if (m_workBuffer == nullptr) {
        fprintf(stderr, "dynamic memory allocation failed: %d\n", form);
        cleanup();
        return 2;
    }
    if (VoiceWakeupMultiKW_init(m_data, m_param, m_workBuffer) != 0) {
        fprintf(stderr, "Cannot initialize VoiceWakeup\n");
        cleanup();
        return 3;
    }
    if (VoiceWakeupMultiKW_reinit(m_data) != 0) {
        fprintf(stderr, "Cannot reinitialize VoiceWakeup\n");
        cleanup();
        return 4;
    }
    m_status = m_data->status;
    return 0;
}

int VoiceWakeup2Core::initialize(const _tag_InitializeParameters& params) {
    // The old engine goes before the new model is looked at, so a failed call leaves no engine
    // running, not the previous one.
    cleanup();
    m_status = 0;
    // The model object validates the model and supplies the keyword names.
    TavrikSoundModel check;
    const tavrik_status_type st = check.readFrom(const_cast<uint8_t*>(params.modelData), params.modelSize);
    if (st != 0) return static_cast<int>(st);

    int rc = decodeAndAllocate(params.modelData, params.modelSize, 0);
    if (rc != 0) return rc;
    const uint32_t K = keyword_count(&m_model);
    const uint32_t A = pair_count(&m_model);
    m_param->keyword_end_mask = params.keywordEndMask;
    m_param->mode = params.mode;
    m_param->gain = params.gain;
    m_param->epd_rise_level = kEpdRiseQ15;
    m_param->epd_fall_level = kEpdFallQ15;
    // activeFlags must hold K + A bytes, keywords first. When it is null, the flags stay as
    // createVoiceWakeupParam left them.
    if (params.activeFlags != nullptr) memcpy(m_param->active_flags, params.activeFlags, K + A);
    for (uint32_t k = 0; k < K; ++k) m_param->thresholds[k] = kDefaultKeywordPercent;
    // Pair thresholds start after the keywords: with K = 2 and A = 3 they fill entries 2 to 4.
    for (uint32_t a = 0; a < A; ++a) m_param->thresholds[K + a] = params.userThreshold;

    char spell[OZM_NAME_BUFFER_SIZE];
    // Entries are applied in order, so when a keyword is listed twice the later one wins. Keywords
    // not listed keep the default of 20.
    for (uint64_t i = 0; params.keywordThresholds != nullptr && i < params.keywordThresholdCount; ++i) {
        const _tag_KeywordThresholdEntry& e = params.keywordThresholds[i];
        int32_t found = -1;
        // Stops at the first keyword whose spelling matches exactly. An entry with a null name
        // skips the search and counts as not found.
        for (uint32_t k = 0; e.keyword != nullptr && k < K && found < 0; ++k) {
            if (check.getKeywordSpell(static_cast<short>(k), spell) == 0 && strcmp(spell, e.keyword) == 0)
                found = static_cast<int32_t>(k);
        }
        // An unknown name is reported and skipped; it does not make initialize fail.
        if (found < 0) {
            fprintf(stderr, "Invalid keyword spell %s\n", e.keyword != nullptr ? e.keyword : "(null)");
            continue;
        }
        m_param->thresholds[found] = clamp_percent(e.threshold);
    }
    return startEngine(0);
}

// Unlike the other overload, this one does not go through TavrikSoundModel, since its thresholds
// are matched by position and no keyword names are needed.
int VoiceWakeup2Core::initialize(const _tag_RevisiedInitializeParameters& params) {
    cleanup();
    m_status = 0;
    int rc = decodeAndAllocate(params.modelData, params.modelSize, 1);
    if (rc != 0) return rc;
    const uint32_t n = keyword_count(&m_model) + pair_count(&m_model);
    m_param->mode = params.mode;
    m_param->gain = 256;
    m_param->epd_rise_level = kEpdRiseQ15;
    m_param->epd_fall_level = kEpdFallQ15;
    // This record carries no active flags: every keyword and pair runs.
    memset(m_param->active_flags, 1, n);
    // Copies the smaller of the two counts: for five entries, a list of three sets the first three
    // and a list of nine sets five. Entries beyond the list keep their value from
    // createVoiceWakeupParam. The values are copied without clamp_percent.
    const uint64_t copy = params.thresholds == nullptr ? 0 : (params.thresholdCount < n ? params.thresholdCount : n);
    if (copy > 0) memcpy(m_param->thresholds, params.thresholds, static_cast<size_t>(copy));
    return startEngine(1);
}

void VoiceWakeup2Core::takeReport() {
    // The engine's get_result copies the report, maps the status and rearms
    // the engine after a decision.
    uint16_t st = 0;
    VoiceWakeupMultiKW_get_result(m_data, m_report, &st);
    m_status = st;
}

int VoiceWakeup2Core::processOneFrame(short* samples, unsigned long count) {
    if (!ready()) return 1;
    // A failed frame returns before anything is copied, so the getters go on showing the last good
    // frame.
    if (VoiceWakeupMultiKW_process(m_data, samples, clamp_count(count)) != 0) return 1;
    const uint32_t K = keyword_count(&m_model);
    const uint32_t A = pair_count(&m_model);
    // Copied ahead of takeReport, whose call can rearm the engine after a decision.
    if (K > 0 && m_data->keyword_result.entries != nullptr)
        memcpy(m_keywordResults, m_data->keyword_result.entries, sizeof(*m_keywordResults) * K);
    if (A > 0 && m_data->pair_result.entries != nullptr)
        memcpy(m_userResults, m_data->pair_result.entries, sizeof(*m_userResults) * A);
    takeReport();
    return 0;
}

// Resets the engine only. The copied results, the report and m_status keep their last values until
// the next frame.
int VoiceWakeup2Core::reinitialize() {
    if (!ready()) return 1;
    return VoiceWakeupMultiKW_reinit(m_data) == 0 ? 0 : 1;
}

// The core owns the report: the next frame overwrites it, and cleanup frees it, so callers must
// not release or hold on to it.
_VoiceWakeupMultiKWReportType* VoiceWakeup2Core::getResult() { return ready() ? m_report : nullptr; }

int VoiceWakeup2Core::getKeywordLength(int i) {
    if (!ready() || i < 0 || static_cast<uint32_t>(i) >= keyword_count(&m_model)) return 0;
    return m_keywordResults[i].length;
}

// Returns the length of the lowest-numbered keyword with detected equal to 1, as of the last
// processed frame, or 0 when there is none.
int VoiceWakeup2Core::getDetectedKeywordLength() {
    if (!ready()) return 0;
    for (uint32_t k = 0; k < keyword_count(&m_model); ++k)
        if (m_keywordResults[k].detected == 1) return m_keywordResults[k].length;
    return 0;
}

// Settles a detected keyword at once instead of waiting for its end to be found. Without such a
// keyword, or with user verification off, it returns the last report unchanged.
_VoiceWakeupMultiKWReportType* VoiceWakeup2Core::getResultEnd() {
    if (!ready()) return nullptr;
    const int32_t best = m_data->best_keyword;
    // best_keyword may be negative or out of range, so both bounds are tested before it is used as
    // an index.
    if (best >= 0 && static_cast<uint32_t>(best) < keyword_count(&m_model) &&
        m_data->keyword_result.entries[best].detected != 0 && m_data->user_verification != 0) {
        m_data->keyword_end_result.found = 1;
        // An offset of 0 makes the verified span end at the newest frame. The pair results must be
        // in place before the status update and the report that follow.
        MultipleUserVerification_get_result(&m_data->user_verifier, best, m_data->keyword_result.entries[best].length,
                                            0, &m_data->pair_result);
        VoiceWakeupMultiKW_status_update(m_data, 0, 2);
        VoiceWakeupMultiKW_generate_report(m_data);
        takeReport();
    }
    return m_report;
}

// Scores are Q15, so 16384 gives 0.5. -1 means that no keyword was detected in the last processed
// frame.
float VoiceWakeup2Core::getLatestKeywordScore() {
    if (!ready()) return -1.0f;
    for (uint32_t k = 0; k < keyword_count(&m_model); ++k)
        if (m_keywordResults[k].detected != 0) return static_cast<float>(m_keywordResults[k].score) * (1.0f / 32768.0f);
    return -1.0f;
}

// Scores are Q6, so 648 gives 10.125. The fallback of -512 equals MUV_NO_SCORE / 64, the lowest
// value a pair score can take.
float VoiceWakeup2Core::getLatestUserScore() {
    if (!ready()) return -512.0f;
    for (uint32_t a = 0; a < pair_count(&m_model); ++a)
        if (m_userResults[a].verified != 0) return static_cast<float>(m_userResults[a].score) * (1.0f / 64.0f);
    return -512.0f;
}

// The value lives in the engine record: a call before initialize has no effect, and a later
// initialize makes a new record, so it must be set again.
void VoiceWakeup2Core::setMaxFastFollowSpeed(short n) {
    if (m_data != nullptr) m_data->fast_follow = n;
}

// Holds the status from startEngine or the last takeReport, and 0 after a failed initialize.
uint16_t VoiceWakeup2Core::getEngineStatus() { return m_status; }

MultipleFeatureNormalizerType* VoiceWakeup2Core::getFeatNormData() {
    // Points into the engine record, so it is valid only until the next initialize or the
    // destructor.
    return ready() ? &m_data->normalizer : nullptr;
}
