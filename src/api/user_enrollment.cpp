/*
 * Enrolls a user on an existing keyword model and reports the size the result will have. Both
 * public functions look at the model's kind first and hand containers to the big-model functions;
 * other models are read into a private TavrikSoundModel. Creation then picks one speech segment
 * per recording by keyword score, adapts on those segments, fills the user thresholds from the
 * resulting scores and computes the matching score on the whole recordings. Each step uses what
 * the one before it left, so the first failing status ends the chain.
 */
#include "api/user_enrollment.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "api/big_model_enrollment.h"
#include "api/epd_params_copy.h"
#include "api/keyword_detection_runner.h"
#include "api/model_queries.h"
#include "api/user_adaptation.h"
#include "api/user_thresholds.h"
#include "params/param_keys.h"

namespace {

constexpr int64_t kFrameSamples = 160;

bool isContainerKind(uint8_t kind) {
    return kind == TAVRIK_MODEL_KIND_BIG_MODEL_V3 || kind == TAVRIK_MODEL_KIND_BIG_MODEL_V4;
}

}  // namespace

namespace sml {

bool userKeywordTrimEnabled() { return param_keys::read(param_keys::user_keyword_trim_to_keyword) != 0; }

// A negative setting counts as no margin.
int userKeywordTrimMarginFrames() {
    const int32_t m = param_keys::read(param_keys::user_keyword_trim_margin_frames);
    return m < 0 ? 0 : m;
}

// Turns a detection into a sample range widened by the margin on both sides. With end frame 100,
// length 60, margin 10 and 20000 samples, frames 30 to 110 become samples 4800 to 17600. When it
// returns false, start and stop are left unset, so the caller must not use them.
bool keywordTrimRange(int endFrame, int keywordLength, int marginFrames, unsigned numSamples, unsigned* start,
                      unsigned* stop) {
    if (numSamples == 0) return false;
    // The arithmetic is done in 64 bits because a large frame number times 160 can exceed an int.
    const int64_t m = marginFrames < 0 ? 0 : marginFrames;
    int64_t first = static_cast<int64_t>(endFrame) - keywordLength - m;
    // A word close to the beginning, such as end frame 40 with length 35 and margin 10, would
    // start at frame -5 and is moved to 0.
    if (first < 0) first = 0;
    const int64_t last = static_cast<int64_t>(endFrame) + m;
    int64_t firstSample = first * kFrameSamples;
    int64_t lastSample = last * kFrameSamples;
    // The range may not pass the last sample index: with 16000 samples it stops at 15999.
    if (lastSample > static_cast<int64_t>(numSamples) - 1) lastSample = static_cast<int64_t>(numSamples) - 1;
    // Also reached when the detection gives end frame 0 and the margin is 0, since both ends are
    // then 0.
    if (firstSample >= lastSample) return false;
    *start = static_cast<unsigned>(firstSample);
    *stop = static_cast<unsigned>(lastSample);
    return true;
}

// Appends exactly one segment per recording, in the order of the recordings. A failure stops at
// that recording and leaves the earlier choices in chosen.
int chooseEnrollmentSegments(const TavrikSoundModel& working, char* keyword, tavrik_epd_params* params,
                             const yrk::vector<TavrikUserRecording>& recordings, bool trimToKeyword,
                             yrk::vector<TavrikUserRecording>& chosen) {
    const int margin = userKeywordTrimMarginFrames();
    for (unsigned long r = 0; r < recordings.size(); ++r) {
        yrk::vector<TavrikUserRecordingSegment> segments =
            TavrikUserRecordingSpliter::split(recordings[r], params, kEnrollmentSegmentMarginFrames);
        if (segments.size() == 0) return TAVRIK_STATUS_NO_SPEECH;

        // Starting below 0 lets a segment scored 0.0 win, which the unknown-keyword case below
        // depends on. Scores of -1.0 or less can never be chosen.
        float bestScore = -1.0f;
        int bestEnd = 0, bestLength = 0;
        long best = -1;
        bool scoredAny = false;
        for (unsigned long j = 0; j < segments.size(); ++j) {
            // Written as a negation so that an SNR of NaN is skipped too; an SNR equal to the
            // minimum does not pass either.
            if (!(segments[j].snr > params->minSegmentSnr)) continue;
            scoredAny = true;
            short confidence = 0;
            float score = 0.0f;
            int endFrame = 0;
            short length = 0;
            const int rc = runsUserKeywordDetection(TAVRIK_KEYWORD_DETECTION_MODE, working, segments[j], keyword,
                                                    nullptr, &confidence, &score, &endFrame, &length, 0);
            if (rc == TAVRIK_STATUS_KEYWORD_NOT_FOUND) {
                // Counted as a score of 0.0, so that every recording is
                // still cut and the core reports the unknown keyword.
                score = 0.0f;
                endFrame = 0;
                length = 0;
            } else if (rc != TAVRIK_STATUS_SUCCESS) {
                return rc;
            }
            // The strict comparison keeps the earliest of equally scored segments.
            if (score > bestScore) {
                bestScore = score;
                bestEnd = endFrame;
                bestLength = length;
                best = static_cast<long>(j);
            }
        }
        // These two cases differ: here no segment was loud enough against the noise to be scored,
        // while below some were scored but none rose above -1.0.
        if (!scoredAny) return TAVRIK_STATUS_LOW_SNR;
        if (best < 0) return TAVRIK_STATUS_KEYWORD_NOT_FOUND;

        TavrikUserRecording segment = segments[static_cast<unsigned long>(best)];
        unsigned start = 0, stop = 0;
        // With trimming off, or when no usable range comes out, the segment goes on at its full
        // length.
        if (trimToKeyword &&
            keywordTrimRange(bestEnd, bestLength, margin, segment.getNumSamples(), &start, &stop)) {
            segment.select(start, stop);
        }
        chosen.push_back(segment);
    }
    return TAVRIK_STATUS_SUCCESS;
}

int enrollUserOnKeywordModel(TavrikSoundModel& working, char* keyword, char* user, tavrik_epd_params* params,
                             yrk::vector<TavrikUserRecording>& recordings, bool trimToKeyword,
                             TavrikSoundModel& enrolled, yrk::vector<TavrikUserRecording>& chosen,
                             short& matchingScore) {
    int rc = chooseEnrollmentSegments(working, keyword, params, recordings, trimToKeyword, chosen);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    yrk::vector<short> confidences;
    yrk::vector<float> scores;
    // For this purpose only the chosen segments are rescored, so scores holds one value per
    // recording when the thresholds are filled from it. The SNR list is passed empty.
    rc = createUserKeywordModel(working, keyword, user, chosen, enrolled, confidences, scores,
                                TAVRIK_NOISE_MIX_PDK_ENROLLMENT, yrk::vector<float>());
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    rc = fillLinearUserScoreV5(enrolled, keyword, user, scores);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    return getUserMatchingScore(enrolled, keyword, user, recordings, matchingScore);
}

}  // namespace sml

extern "C" tavrik_status_type getUserKeywordModelSize(tavrik_model_type* keywordModel, const char* keyword,
                                                      const char* user, uint32_t* size) {
    if (keywordModel == nullptr || keywordModel->data == nullptr || size == nullptr || user == nullptr ||
        keyword == nullptr || keywordModel->size == 0) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    uint8_t kind = 0;
    // A failing version query is not returned here; the read below then decides the status.
    // createUserKeywordModel, in contrast, returns that failure directly.
    if (sml::getSoundModelVersion(keywordModel, &kind) == TAVRIK_STATUS_SUCCESS && isContainerKind(kind)) {
        return sml::getBigModelUserKeywordModelSize(keywordModel, keyword, user, size);
    }
    TavrikSoundModel model;
    tavrik_status_type rc = model.readFrom(keywordModel->data, keywordModel->size);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    unsigned int bytes = 0;
    // The user and the pair are registered in the local model only to measure it, and it is
    // dropped on return.
    rc = sml::getUserKeywordModelSize(model, const_cast<char*>(keyword), const_cast<char*>(user), bytes);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    *size = bytes;
    return TAVRIK_STATUS_SUCCESS;
}

extern "C" tavrik_status_type createUserKeywordModel(tavrik_model_type* keywordModel, const char* keyword,
                                                     const char* user, tavrik_epd_params* epdParams,
                                                     uint32_t numRecordings, tavrik_user_recording** recordings,
                                                     tavrik_model_type* userKeywordModel, short* matchingScore) {
    if (keywordModel == nullptr || keywordModel->data == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (matchingScore == nullptr || userKeywordModel == nullptr || userKeywordModel->data == nullptr ||
        recordings == nullptr || numRecordings == 0 || user == nullptr || keyword == nullptr ||
        keywordModel->size == 0) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    // All entries are checked before any is copied.
    for (uint32_t i = 0; i < numRecordings; ++i) {
        if (recordings[i] == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    }

    yrk::vector<TavrikUserRecording> copies;
    for (uint32_t i = 0; i < numRecordings; ++i) copies.push_back(TavrikUserRecording(recordings[i]));

    uint8_t kind = 0;
    tavrik_status_type rc = sml::getSoundModelVersion(keywordModel, &kind);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    if (isContainerKind(kind)) {
        // Containers get the caller's epdParams as they came, possibly null; the batch copy is
        // made below for the other models only.
        return sml::createBigModelUserKeywordModel(keywordModel, keyword, user, epdParams, copies, userKeywordModel,
                                                   matchingScore);
    }

    TavrikSoundModel working;
    rc = working.readFrom(keywordModel->data, keywordModel->size);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // Refused before any segment is cut or scored, since an ensemble model cannot be enrolled
    // along this path.
    if (working.isEnsemble()) return TAVRIK_STATUS_INVALID_MODEL;

    tavrik_epd_params params;
    if (!sml::copyEpdParamsForBatch(epdParams, &params)) return TAVRIK_STATUS_FAILURE;

    TavrikSoundModel enrolled;
    yrk::vector<TavrikUserRecording> chosen;
    short score = 0;
    char* enrollmentKeyword = const_cast<char*>(keyword);
    // Trimming is switched off here, so each chosen segment keeps its full length whatever
    // userKeywordTrimEnabled reports.
    rc = sml::enrollUserOnKeywordModel(working, enrollmentKeyword, const_cast<char*>(user), &params, copies, false,
                                       enrolled, chosen, score);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;

    // Written through a private buffer, so that the caller's buffer is only
    // touched once the whole model has been serialised.
    if (isInvalidModelVersion(enrolled.model)) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    const uint32_t bytes = enrolled.getBinaryModelSize();
    // Compared before the allocation, so a buffer that is too small costs no serialisation and
    // stays unchanged.
    if (userKeywordModel->size < bytes) return TAVRIK_STATUS_BUFFER_TOO_SMALL;
    uint8_t* out = static_cast<uint8_t*>(calloc(bytes, 1));
    if (out == nullptr) return TAVRIK_STATUS_FAILURE;
    rc = enrolled.writeTo(out, bytes);
    // The model and the matching score are handed over together or not at all; the private buffer
    // is freed in both cases.
    if (rc == TAVRIK_STATUS_SUCCESS) {
        memcpy(userKeywordModel->data, out, bytes);
        *matchingScore = score;
    }
    free(out);
    return rc;
}
