/*
 * Builds a user's model for a user-defined keyword and derives its score thresholds from the
 * enrollment scores. Each recording is split into speech segments, and the segment the keyword
 * model is most confident about stands for it. The chosen segments go to createUserKeywordModel,
 * whose scores are reduced to three anchors and spread over the threshold table by straight lines.
 * The order matters: the thresholds need the keyword and user already present in the new model,
 * and the matching score is taken last, from the model with its thresholds set.
 */
#include "api/udk_user_enrollment.h"

#include <math.h>

#include "api/epd_params_copy.h"
#include "api/keyword_detection_runner.h"
#include "api/noise_profiles.h"
#include "api/user_adaptation.h"
#include "api/user_thresholds.h"
#include "params/param_keys.h"

namespace {

// Constants of the anchor formula.
constexpr float kLowScale = 0.74285716f;
// Limits the minimum in t0 only; t1 uses it uncapped.
constexpr float kLowMinimumCap = 5.0f;
constexpr float kLowSpreadFloor = 1.5f;
// Negative, so a wider spread lowers t0; with the floor of 1.5 the spread term is never above
// -7.35.
constexpr float kLowSpreadWeight = -4.9f;
constexpr float kHalf = 0.5f;
constexpr float kNoMinimum = 1.0e10f;

// any is false when no score qualified; mean and sd are then 0 and do not describe any data.
struct Moments {
    float mean = 0.0f;
    float sd = 0.0f;
    bool any = false;
};

// Mean and standard deviation of the scores s with 0 < s < cutoff; a
// variance below 0 from rounding counts as 0.
Moments momentsBelow(const yrk::vector<float>& scores, float cutoff, float* minimum) {
    float sum = 0.0f, squares = 0.0f;
    unsigned long count = 0;
    for (unsigned long i = 0; i < scores.size(); ++i) {
        const float s = scores[i];
        // The negated comparisons also drop a score that is not a number, which would otherwise
        // spoil both sums.
        if (!(s > 0.0f) || !(s < cutoff)) continue;
        sum += s;
        squares += s * s;
        ++count;
        // Only accepted scores count, so the caller's start value survives when there are none.
        if (minimum != nullptr && s < *minimum) *minimum = s;
    }
    Moments m;
    if (count == 0) return m;
    const float n = static_cast<float>(count);
    m.mean = sum / n;
    float variance = squares / n - m.mean * m.mean;
    if (!(variance > 0.0f)) variance = 0.0f;
    m.sd = sqrtf(variance);
    m.any = true;
    return m;
}

int clampLevel(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

namespace sml {

// Takes the moments twice to shed high outliers. The cutoff lies as far above the mean as the
// minimum lies below it: scores 4, 5, 6, 13 have mean 7 and minimum 4, so the cutoff is 10, 13 is
// dropped and the mean becomes 5.
UdkUserScoreAnchors udkUserScoreAnchors(const yrk::vector<float>& scores) {
    const float p1 = param_keys::read(param_keys::udk_user_score_mid_weight);
    const float p2 = param_keys::read(param_keys::udk_user_score_mid_std_factor);
    const float p3 = param_keys::read(param_keys::udk_user_score_mid_divisor);
    float minimum = kNoMinimum;
    Moments m = momentsBelow(scores, INFINITY, &minimum);
    const float cutoff = 2.0f * m.mean - minimum;
    // No minimum is asked for, since trimming removes only high scores and the lowest one stays
    // the same.
    const Moments trimmed = momentsBelow(scores, cutoff, nullptr);
    // Equal scores put the cutoff on the mean itself, and the strict comparison then drops them
    // all; the first moments are kept in that case.
    if (trimmed.any) m = trimmed;
    const float k2 = p1 + (1.0f - p1) / p3;
    // fminf and fmaxf take the number when one operand is not a number.
    UdkUserScoreAnchors a;
    // For minimum 4, mean 5 and a deviation of 0.82, raised to 1.5, this is about 3.34 - 7.35 =
    // -4.01.
    a.t0 = kHalf * (kLowScale * (fminf(minimum, kLowMinimumCap) + m.mean)) + kLowSpreadWeight * fmaxf(m.sd, kLowSpreadFloor);
    a.t1 = kHalf * (k2 * (minimum + m.mean)) - (p1 * p2) * m.sd;
    a.t2 = m.mean;
    return a;
}

// Thresholds belong to a keyword and user pair, so both names must exist in the model and the pair
// must be active before anything is written.
int fillLinearUserScoreV5ForUserDefinedKeyword(TavrikSoundModel& model, char* keyword, char* user,
                                               yrk::vector<float>& scores) {
    if (keyword == nullptr || user == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    const int k = model.findKeywordIdByName(keyword);
    const int u = model.findUserIdByName(user);
    if (k < 0 || u < 0) return TAVRIK_STATUS_BAD_PARAM;
    const int a = model.findActiveUserId(k, u);
    if (a < 0) return TAVRIK_STATUS_BAD_PARAM;

    const UdkUserScoreAnchors anchors = udkUserScoreAnchors(scores);
    const int levels = model.getNumUserThresholds();
    yrk::vector<float> t(static_cast<unsigned long>(levels), 0.0f);
    if (levels > 0) {
        // The keys are not trusted to stay inside the table or in order.
        const int top = clampLevel(param_keys::read(param_keys::udk_user_score_top_index), 0, levels - 1);
        // Clamped against the already clamped top, which keeps mid <= top: with 10 levels, keys of
        // 20 and 12 both become 9.
        const int mid = clampLevel(param_keys::read(param_keys::udk_user_score_mid_index), 0, top);
        // The order of these writes settles shared indexes: t1 replaces t0 when mid is 0, and t2
        // replaces t1 when mid equals top.
        t[0] = anchors.t0;
        t[static_cast<unsigned long>(mid)] = anchors.t1;
        t[static_cast<unsigned long>(top)] = anchors.t2;
        if (mid >= 1) {
            const float step = (anchors.t1 - anchors.t0) / static_cast<float>(mid);
            for (int j = 0; j < mid; ++j) t[static_cast<unsigned long>(j)] = anchors.t0 + step * static_cast<float>(j);
        }
        // Fills mid up to top - 1. With anchors -4, 2, 5, mid 2 and top 5 the table reads -4, -1,
        // 2, 3, 4, 5; levels above top keep 0.
        if (top - mid >= 1) {
            const float step = (anchors.t2 - anchors.t1) / static_cast<float>(top - mid);
            for (int j = 0; j < top - mid; ++j) {
                t[static_cast<unsigned long>(mid + j)] = anchors.t1 + step * static_cast<float>(j);
            }
        }
    }
    return model.setUserThresholds(a, t);
}

// Every recording must supply a segment: the first one without speech or without enough SNR ends
// the call before a model is built. Apart from the reset for an empty list, matchingScore is
// written only on success.
int createUserKeywordModelForUserDefinedKeyword(TavrikSoundModel& keywordModel, char* keyword, char* user,
                                                tavrik_epd_params* epd, yrk::vector<TavrikUserRecording>& recordings,
                                                TavrikSoundModel& userModel, short& matchingScore) {
    if (recordings.size() == 0) matchingScore = 0;
    tavrik_epd_params params;
    if (!copyEpdParamsForBatch(epd, &params)) return TAVRIK_STATUS_FAILURE;
    const int margin = param_keys::read(param_keys::udk_user_model_split_margin_frames);

    yrk::vector<TavrikUserRecording> chosen;
    for (unsigned long r = 0; r < recordings.size(); ++r) {
        yrk::vector<TavrikUserRecordingSegment> segments =
            TavrikUserRecordingSpliter::split(recordings[r], &params, margin);
        if (segments.size() == 0) return TAVRIK_STATUS_NO_SPEECH;
        // Starts below 0 so that a segment with confidence 0 can still be chosen; on a tie the
        // earlier segment stays.
        int best = -1;
        long choice = -1;
        for (unsigned long j = 0; j < segments.size(); ++j) {
            // The ratio must exceed the minimum; an equal one, or one that is not a number, is
            // skipped.
            if (!(segments[j].snr > params.minSegmentSnr)) continue;
            short confidence = 0;
            float score = 0.0f;
            int endFrame = 0;
            short length = 0;
            runsUserKeywordDetection(TAVRIK_KEYWORD_DETECTION_MODE, keywordModel, segments[j], keyword, nullptr,
                                     &confidence, &score, &endFrame, &length, 0);
            if (confidence > best) {
                best = confidence;
                choice = static_cast<long>(j);
            }
        }
        if (choice < 0) return TAVRIK_STATUS_LOW_SNR;
        chosen.push_back(segments[static_cast<unsigned long>(choice)]);
    }

    yrk::vector<short> confidences;
    yrk::vector<float> scores;
    int rc = createUserKeywordModel(keywordModel, keyword, user, chosen, userModel, confidences, scores,
                                    TAVRIK_NOISE_MIX_UDK_ENROLLMENT, yrk::vector<float>());
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    rc = fillLinearUserScoreV5ForUserDefinedKeyword(userModel, keyword, user, scores);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    short score = 0;
    // Scores the full recordings, not the chosen segments.
    getUserMatchingScore(userModel, keyword, user, recordings, score);
    matchingScore = score;
    return TAVRIK_STATUS_SUCCESS;
}

}  // namespace sml
