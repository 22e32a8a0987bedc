// fVoiceWakeup2Core: the floating-point engine run on one converted (version
// 501) model, the counterpart of VoiceWakeup2Core. It keeps no copies of the
// result entries (its getters read the engine) and never rearms the engine:
// once a decision is reached (status 2 or 4) every further frame reports it
// until reinitialize or a new initialize.
//
// The caller's model data must be converted bytes (a version-5 model passes
// the model object's checks but the engine refuses it: 3), 4-byte aligned,
// and must outlive the object, because the engine decodes and reads it.
#ifndef TSM_ENGINE_FLOAT_FVOICE_WAKEUP2_CORE_H
#define TSM_ENGINE_FLOAT_FVOICE_WAKEUP2_CORE_H

#include <stdint.h>

#include "engine/float/voice_wakeup_multikw_f.h"
#include "engine/voice_wakeup2_core.h"
#include "model_format/ozm_model_fex.h"

namespace sml {

// Each returns null when memory runs out or the model is not version 501 (or
// has more than 255 keywords plus pairs). Release with the _f functions of
// engine/voice_wakeup2_core.h.
_VoiceWakeupMultiKWDataType_f* createVoiceWakeupData_f();
// Entry count K + A, zeroed active flags and thresholds of that many bytes,
// the model data and size, keyword-end mask 0.
_VoiceWakeupMultiKWParamType_f* createVoiceWakeupParam_f(const _OZM_ModelType_FEx* model, const uint8_t* modelData,
                                                         uint32_t modelSize);
_VoiceWakeupMultiKWReportType_f* createVoiceWakeupReport_f(const _OZM_ModelType_FEx* model);

}  // namespace sml

class fVoiceWakeup2Core {
public:
    typedef VoiceWakeup2Core::_tag_KeywordThresholdEntry _tag_KeywordThresholdEntry;
    // The fields of VoiceWakeup2Core::_tag_InitializeParameters; modelData
    // must be a converted model.
    typedef VoiceWakeup2Core::_tag_InitializeParameters _tag_InitializeParameters;

    fVoiceWakeup2Core();
    virtual ~fVoiceWakeup2Core();

    // 0 on success; the model object's status when it refuses the model; 1
    // decoding failure; 2 allocation or sizing failure; 3 engine init
    // refused; 4 engine reset refused. Messages go to standard error.
    int initialize(const _tag_InitializeParameters& params);

    // 0 when the engine processed a frame and produced a report; 1 otherwise
    // (also before a successful initialize).
    int processOneFrame(short* samples, unsigned long count);
    // Rereads the parameter record and restarts the search; 1 without an
    // engine or when the engine refuses.
    int reinitialize();
    // The report; null before a successful initialize.
    _VoiceWakeupMultiKWReportType_f* getResult();
    // Length in the engine's current entry of keyword i; 0 out of range.
    int getKeywordLength(int i);
    _VoiceWakeupMultiKWReportType_f* getResultEnd();
    // The engine's confidence of the first detected keyword; -1.0 when none.
    float getLatestKeywordScore();
    // The score of the first verified pair; -512.0 when none.
    float getLatestUserScore();
    void setMaxFastFollowSpeed(short n);
    uint16_t getEngineStatus();
    MultipleFeatureNormalizerType_f* getFeatNormData();
    // The parameter record handed to the engine (null before initialize).
    const _VoiceWakeupMultiKWParamType_f* getEngineParam() const { return m_param; }
    void cleanup();

private:
    fVoiceWakeup2Core(const fVoiceWakeup2Core&) = delete;
    fVoiceWakeup2Core& operator=(const fVoiceWakeup2Core&) = delete;

    void takeReport();
    bool ready() const { return m_workBuffer != nullptr; }

    _VoiceWakeupMultiKWDataType_f* m_data;
    _VoiceWakeupMultiKWParamType_f* m_param;
    _VoiceWakeupMultiKWReportType_f* m_report;
    _OZM_ModelType_FEx m_model;
    uint8_t* m_workBuffer;
    uint16_t m_status;
    // The converted bytes m_model points into, kept as long as it is used.
    uint8_t* m_modelBytes;
};

#endif  // TSM_ENGINE_FLOAT_FVOICE_WAKEUP2_CORE_H
