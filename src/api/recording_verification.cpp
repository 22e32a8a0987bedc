// Recording verification and keyword end position of the public interface.
#include "api/recording_verification.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "api/epd_params_copy.h"
#include "api/keyword_detection_runner.h"
#include "api/model_queries.h"
#include "model/end_point_detection.h"
#include "model/tavrik_big_sound_model.h"
#include "model/tavrik_sound_model.h"
#include "model/tavrik_user_recording.h"
#include "model_format/ozm_model.h"
#include "params/param_keys.h"

namespace {

constexpr int64_t kFrameSamples = 160;
// Frames by which every speech segment is widened on both sides.
constexpr int kSegmentMarginFrames = 80;
// Id of the version-5 keyword model inside a big-model container.
constexpr uint16_t kKeywordModelId = 1;

// Arguments both checks need: a model blob and a non-empty recording.
bool hasModelAndRecording(const tavrik_model_type* model, const tavrik_user_recording* recording) {
    return model != nullptr && model->data != nullptr && model->size != 0 && recording != nullptr &&
           recording->data != nullptr && recording->numSamples != 0;
}

// Loads the keyword model of a big-model container: the entry under id 1 is
// copied out and read as a version-5 model.
tavrik_status_type loadContainerKeywordModel(tavrik_model_type* blob, TavrikSoundModel& model) {
    TavrikBigSoundModel container;
    tavrik_status_type rc = container.readFrom(blob->data, blob->size);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    uint32_t size = 0;
    if (container.getIndividualModelSize(kKeywordModelId, &size) != TAVRIK_STATUS_SUCCESS) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    uint8_t* copy = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
    if (copy == nullptr) return TAVRIK_STATUS_FAILURE;
    // 2 when the entry's stored size disagrees with the one found above.
    rc = container.parseTo(kKeywordModelId, size, copy);
    if (rc == TAVRIK_STATUS_SUCCESS) rc = model.readFrom(copy, size);
    delete[] copy;
    return rc;
}

// What the best-scoring segment left: all 0 until a segment scores above
// the start value.
struct BestSegment {
    float score = -1.0f;
    short confidence = 0;
    short keywordLength = 0;
    int endFrame = 0;
    unsigned numSamples = 0;
};

}  // namespace

extern "C" tavrik_status_type findKeywordEndPosition(tavrik_model_type* keywordModel, const char* keyword,
                                                     tavrik_user_recording* recording,
                                                     uint32_t* keywordEndPosition) {
    if (!hasModelAndRecording(keywordModel, recording) || keyword == nullptr || keywordEndPosition == nullptr) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    TavrikUserRecording samples(recording);
    TavrikSoundModel model;
    tavrik_status_type rc = model.readFrom(keywordModel->data, keywordModel->size);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;

    short confidence = 0;
    float score = 0.0f;
    int endFrame = 0;
    rc = sml::runsUserKeywordDetection(sml::TAVRIK_KEYWORD_DETECTION_MODE, model, samples, const_cast<char*>(keyword),
                                       nullptr, &confidence, &score, &endFrame);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    if (confidence < param_keys::read(param_keys::voice_wakeup_confidence_threshold)) {
        return TAVRIK_STATUS_KEYWORD_NOT_FOUND;
    }
    // The end frame is a frame of the recording, so its first sample fits
    // the 32-bit count; anything else is refused rather than wrapped.
    const int64_t position = static_cast<int64_t>(endFrame) * kFrameSamples;
    if (position < 0 || position > static_cast<int64_t>(recording->numSamples)) return TAVRIK_STATUS_FAILURE;
    *keywordEndPosition = static_cast<uint32_t>(position);
    return TAVRIK_STATUS_SUCCESS;
}

extern "C" tavrik_status_type verifyUserRecording(tavrik_model_type* keywordModel, const char* keyword,
                                                  tavrik_epd_params* epdParams, tavrik_user_recording* recording,
                                                  short* confidence) {
    if (!hasModelAndRecording(keywordModel, recording) || keyword == nullptr || confidence == nullptr) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    tavrik_epd_params params;
    if (!sml::copyEpdParamsForBatch(epdParams, &params)) return TAVRIK_STATUS_FAILURE;
    TavrikUserRecording samples(recording);
    yrk::vector<TavrikUserRecordingSegment> segments =
        TavrikUserRecordingSpliter::split(samples, &params, kSegmentMarginFrames);
    if (segments.size() == 0) return TAVRIK_STATUS_NO_SPEECH;

    uint8_t kind = 0;
    tavrik_status_type rc = sml::getSoundModelVersion(keywordModel, &kind);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    TavrikSoundModel model;
    // A container is scored with its keyword model's first keyword; a model
    // without keywords leaves the name empty, which no keyword matches.
    char containerKeyword[OZM_NAME_BUFFER_SIZE] = {0};
    char* scoredKeyword = const_cast<char*>(keyword);
    if (kind == TAVRIK_MODEL_KIND_BIG_MODEL_V3 || kind == TAVRIK_MODEL_KIND_BIG_MODEL_V4) {
        rc = loadContainerKeywordModel(keywordModel, model);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        if (model.getKeywordSpell(0, containerKeyword) != TAVRIK_STATUS_SUCCESS) containerKeyword[0] = '\0';
        scoredKeyword = containerKeyword;
    } else {
        rc = model.readFrom(keywordModel->data, keywordModel->size);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    }

    BestSegment best;
    bool scoredAny = false;
    for (size_t j = 0; j < segments.size(); ++j) {
        const TavrikUserRecordingSegment& segment = segments[j];
        printf("    [From VerifyUserRecording API] SNR of EPD Filtered sample[%d] = %.1f\n", static_cast<int>(j),
               static_cast<double>(segment.snr));
        if (!(segment.snr >= params.minSegmentSnr)) continue;
        scoredAny = true;
        short c = 0;
        float score = 0.0f;
        int endFrame = 0;
        short length = 0;
        rc = sml::runsUserKeywordDetection(sml::TAVRIK_KEYWORD_DETECTION_MODE, model, segment, scoredKeyword, nullptr,
                                           &c, &score, &endFrame, &length, 0);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        if (score > best.score) {
            best.score = score;
            best.confidence = c;
            best.keywordLength = length;
            best.endFrame = endFrame;
            best.numSamples = segment.getNumSamples();
        }
    }
    if (!scoredAny) return TAVRIK_STATUS_LOW_SNR;

    // Frame arithmetic in 64 bits: the margin is an unsigned 32-bit tunable
    // and the start may be negative.
    const int64_t margin = param_keys::read(param_keys::verify_user_recording_edge_margin_frames);
    const int64_t start = static_cast<int64_t>(best.endFrame) - best.keywordLength;
    if (start < margin) {
        printf("    [From VerifyUserRecording API] Start position [%d] = End position [%d] - Keyword Length [%d] \n",
               static_cast<int>(start), best.endFrame, static_cast<int>(best.keywordLength));
        return TAVRIK_STATUS_KEYWORD_AT_EDGE;
    }
    const int64_t segmentFrames = static_cast<int64_t>(best.numSamples) / kFrameSamples;
    if (segmentFrames - best.endFrame < margin) {
        printf("    [From VerifyUserRecording API] Sample Length [%d], End position [%d] \n",
               static_cast<int>(segmentFrames), best.endFrame);
        return TAVRIK_STATUS_KEYWORD_AT_EDGE;
    }
    *confidence = best.confidence;
    return TAVRIK_STATUS_SUCCESS;
}
