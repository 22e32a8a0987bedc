// VoiceWakeup2Core: the fixed-point engine run on one version-5 model for one
// caller. initialize validates and decodes the model, builds the engine's
// parameter record from a compact initialisation record (sensitivities by
// keyword name, one sensitivity for every keyword-user pair, a keyword-end
// mask, active flags), sizes and allocates all engine memory; then
// processOneFrame runs one 10 ms frame and the getters read the last report
// and copies of the result entries.
//
// The sml:: factories allocate and free the engine's records for callers that
// drive the engine directly; the release functions serve the floating-point
// records as well (the _f names).
//
// The caller's model data must outlive the object: the decoded model and the
// engine point into it.
#ifndef TSM_ENGINE_VOICE_WAKEUP2_CORE_H
#define TSM_ENGINE_VOICE_WAKEUP2_CORE_H

#include <stdint.h>
#include <stdlib.h>

#include "engine/voice_wakeup_multikw.h"
#include "model_format/ozm_model.h"

struct _VoiceWakeupMultiKWDataType_f;
struct _VoiceWakeupMultiKWParamType_f;
struct _VoiceWakeupMultiKWReportType_f;

namespace sml {

// Each returns null when memory runs out or the model is not version 5 (or
// has more than 255 keywords plus pairs, the capacity of the entry count).
_VoiceWakeupMultiKWDataType* createVoiceWakeupData();
// Entry count K + A, zeroed active flags and thresholds of that many bytes,
// the model data and size; rejections, gate, map and mask cleared. Mode,
// gain and end-point levels are left for the caller.
_VoiceWakeupMultiKWParamType* createVoiceWakeupParam(const _OZM_ModelType* model, const uint8_t* modelData,
                                                     uint32_t modelSize);
// Size K + A and a levels array of K + A bytes.
_VoiceWakeupMultiKWReportType* createVoiceWakeupReport(const _OZM_ModelType* model);
// K (A) zeroed result entries.
_MultipleKeywordDetectionResultEntryType* createKeywordDetectionResults(const _OZM_ModelType* model);
_MultipleUserVerificationResultEntryType* createUserVerificationResults(const _OZM_ModelType* model);

// Free a record (with its arrays); null is ignored.
void releaseVoiceWakeupData(_VoiceWakeupMultiKWDataType* data);
void releaseVoiceWakeupParam(_VoiceWakeupMultiKWParamType* param);
void releaseVoiceWakeupReport(_VoiceWakeupMultiKWReportType* report);
void releaseVoiceWakeupData_f(_VoiceWakeupMultiKWDataType_f* data);
void releaseVoiceWakeupParam_f(_VoiceWakeupMultiKWParamType_f* param);
void releaseVoiceWakeupReport_f(_VoiceWakeupMultiKWReportType_f* report);

}  // namespace sml

// Record helpers shared by the fixed and the floating-point factories.
namespace sml_records {

// calloc that never answers a zero-sized request with null.
inline void* zalloc(size_t n) { return calloc(n == 0 ? 1 : n, 1); }

// Parameter records: a zeroed record with n zeroed active flags and
// thresholds and the model data, and its release.
template <typename Param>
void release_param(Param* p) {
    if (p == nullptr) return;
    free(p->active_flags);
    free(p->thresholds);
    free(p);
}
template <typename Param>
Param* new_param(uint32_t n, const uint8_t* modelData, uint32_t modelSize) {
    Param* p = static_cast<Param*>(zalloc(sizeof(Param)));
    if (p == nullptr) return nullptr;
    p->num_entries = static_cast<uint8_t>(n);
    p->active_flags = static_cast<uint8_t*>(zalloc(n));
    p->thresholds = static_cast<uint8_t*>(zalloc(n));
    if (p->active_flags == nullptr || p->thresholds == nullptr) {
        release_param(p);
        return nullptr;
    }
    p->model_data = modelData;
    p->model_size = modelSize;
    p->keyword_end_mask = 0;
    return p;
}

// Reports: size n with a zeroed levels array of n bytes, and the release.
template <typename Report>
void release_report(Report* r) {
    if (r == nullptr) return;
    free(r->levels);
    free(r);
}
template <typename Report>
Report* new_report(uint32_t n) {
    Report* r = static_cast<Report*>(zalloc(sizeof(Report)));
    if (r == nullptr) return nullptr;
    r->size = n;
    r->levels = static_cast<uint8_t*>(zalloc(n));
    if (r->levels == nullptr) {
        release_report(r);
        return nullptr;
    }
    return r;
}

// A caller's sample count as the engines take it.
inline int32_t clamp_count(unsigned long count) {
    return count > static_cast<unsigned long>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(count);
}

}  // namespace sml_records

class VoiceWakeup2Core {
public:
    // One sensitivity by keyword name.
    struct _tag_KeywordThresholdEntry {
        const char* keyword;  // NUL-terminated; null is reported and skipped
        uint8_t threshold;    // percentage; 100 or more becomes 99
    };

    struct _tag_InitializeParameters {
        uint16_t gain;                 // Q8, 256 = unity
        const uint8_t* modelData;      // version-5 model file
        uint32_t modelSize;
        uint8_t mode;                  // bit 0 keyword detection, bit 1 user verification, bit 3 keep state
        uint64_t keywordThresholdCount;
        const _tag_KeywordThresholdEntry* keywordThresholds;
        uint8_t userThreshold;         // percentage of every keyword-user pair
        uint8_t keywordEndMask;        // bit k: keyword end detection for keyword k (0-7)
        const uint8_t* activeFlags;    // K + A bytes: keywords, then pairs
    };

    // Percentages in order, keywords then pairs; every keyword and pair is
    // active and the gain is unity.
    struct _tag_RevisiedInitializeParameters {
        const uint8_t* modelData;
        uint32_t modelSize;
        uint8_t mode;
        uint64_t thresholdCount;       // at most K + A entries are used
        const uint8_t* thresholds;
    };

    VoiceWakeup2Core();
    virtual ~VoiceWakeup2Core();

    // 0 on success; the model object's status when it refuses the model; 1
    // decoding failure; 2 allocation or sizing failure; 3 engine init
    // refused; 4 engine reset refused. Messages go to standard error.
    int initialize(const _tag_InitializeParameters& params);
    int initialize(const _tag_RevisiedInitializeParameters& params);

    // 0 when the engine processed a frame and produced a report; 1 otherwise
    // (also before a successful initialize).
    int processOneFrame(short* samples, unsigned long count);
    int reinitialize();
    // The report; null before a successful initialize.
    _VoiceWakeupMultiKWReportType* getResult();
    // Length of keyword i in the results copy; 0 for an index out of range.
    int getKeywordLength(int i);
    int getDetectedKeywordLength();
    _VoiceWakeupMultiKWReportType* getResultEnd();
    // Q15 confidence of the first detected keyword as a float; -1.0 when none.
    float getLatestKeywordScore();
    // Q6 score of the first verified pair as a float; -512.0 when none.
    float getLatestUserScore();
    void setMaxFastFollowSpeed(short n);
    uint16_t getEngineStatus();
    MultipleFeatureNormalizerType* getFeatNormData();
    // The parameter record handed to the engine (null before initialize).
    const _VoiceWakeupMultiKWParamType* getEngineParam() const { return m_param; }
    void cleanup();

private:
    VoiceWakeup2Core(const VoiceWakeup2Core&) = delete;
    VoiceWakeup2Core& operator=(const VoiceWakeup2Core&) = delete;

    // Steps shared by both initialize forms (`form` is printed with the
    // messages): decode, allocate, and the engine's size, init and reset.
    int decodeAndAllocate(const uint8_t* modelData, uint32_t modelSize, int form);
    int startEngine(int form);
    void takeReport();
    bool ready() const { return m_workBuffer != nullptr; }

    _VoiceWakeupMultiKWDataType* m_data;
    _VoiceWakeupMultiKWParamType* m_param;
    _VoiceWakeupMultiKWReportType* m_report;
    _MultipleKeywordDetectionResultEntryType* m_keywordResults;
    _MultipleUserVerificationResultEntryType* m_userResults;
    _OZM_ModelType m_model;
    uint8_t* m_workBuffer;
    uint16_t m_status;
};

#endif  // TSM_ENGINE_VOICE_WAKEUP2_CORE_H
