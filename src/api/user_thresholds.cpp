/*
 * Turns enrollment scores into a pair's threshold table, and detection confidences into its
 * matching score. fillLinearUserScoreV5 resolves the pair, reduces the scores to their minimum and
 * lets two fillUserScores calls lay adjoining ramps in a local table, which reaches the model only
 * as the last step. getUserMatchingScore takes a separate path: it mixes noise into the
 * recordings, collects one confidence per copy and has matchingScoreOf average them. The two paths
 * are linked only by the model they are given.
 */
#include "api/user_thresholds.h"

#include <stdint.h>

#include "api/keyword_detection_runner.h"
#include "api/noise_profiles.h"
#include "params/param_keys.h"
#include "platform/android_log.h"

namespace {

// Q20 seed values to float.
constexpr float kSeedStep = 9.5367431640625e-07f;  // 2^-20

int clampIndex(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

namespace sml {

void fillUserScores(yrk::vector<float>& table, int from, int to, float a, float b) {
    if (to <= from) return;
    const int64_t n = static_cast<int64_t>(to) - from;
    const float span = b - a;
    const float steps = static_cast<float>(n);
    for (int64_t j = 0; j < n; ++j) {
        const int64_t at = from + j;
        // Skipping instead of moving the start keeps j tied to the ramp, so clipping does not
        // change the slope. With from 0, to 4, a 1 and b 3 the entries are 1, 1.5, 2 and 2.5.
        if (at < 0) continue;
        if (static_cast<uint64_t>(at) >= table.size()) break;
        const float fraction = static_cast<float>(j) / steps;
        const float step = span * fraction;
        table[static_cast<unsigned long>(at)] = step + a;
    }
}

int fillLinearUserScoreV5(TavrikSoundModel& model, char* keyword, char* user, yrk::vector<float>& enrollmentScores) {
    const int k = model.findKeywordIdByName(keyword);
    const int u = model.findUserIdByName(user);
    if (k < 0 || u < 0) return TAVRIK_STATUS_BAD_PARAM;
    const int p = model.findActiveUserId(k, u);
    if (p < 0) return TAVRIK_STATUS_BAD_PARAM;

    float floor = kNoUserScoreFloor;
    bool found = false;
    for (unsigned long i = 0; i < enrollmentScores.size(); ++i) {
        const float s = enrollmentScores[i];
        // The negated comparison also drops NaN, which would otherwise become the floor if it came
        // first.
        if (!(s > kNoUserScore)) continue;
        if (!found || s < floor) floor = s;
        found = true;
    }

    _UserThresholdSeedTypeV5 seeds;
    model.getUserThresholdSeeds(k, &seeds);
    // Seeds 2 and 3 are Q20 integers: 2097152 becomes 2.0.
    const float mean = static_cast<float>(seeds.seed[2]) * kSeedStep;
    const float spread = static_cast<float>(seeds.seed[3]) * kSeedStep;
    const float factor = param_keys::read(param_keys::user_score_spread_factor);
    const float widened = spread * factor;
    const float peak = mean + widened;

    // The keys are not trusted to stay inside the table.
    const int n1 = clampIndex(param_keys::read(param_keys::user_score_peak_index), 0, kUserThresholdLevels);
    // Using n1 as the lower bound keeps the ramps from overlapping; n2 equal to n1 makes the
    // second one empty.
    const int n2 = clampIndex(param_keys::read(param_keys::user_score_floor_index), n1, kUserThresholdLevels);

    yrk::vector<float> table(kUserThresholdLevels, 0.0f);
    fillUserScores(table, 0, n1, mean, peak);
    fillUserScores(table, n1, n2, peak, floor);
    // The second ramp stops one step short of floor, so the last entry is set explicitly.
    table[kUserThresholdLevels - 1] = floor;
    model.setUserThresholds(p, table);
    return TAVRIK_STATUS_SUCCESS;
}

short matchingScoreOf(const yrk::vector<short>& confidences) {
    // 32 bits: a 16-bit sum would wrap past 330 copies at full confidence.
    int64_t sum = 0;
    for (unsigned long i = 0; i < confidences.size(); ++i) sum += confidences[i];
    const int64_t n = static_cast<int64_t>(confidences.size());
    return static_cast<short>(n == 0 ? 0 : sum / n);
}

int getUserMatchingScore(TavrikSoundModel& model, char* keyword, char* user, yrk::vector<TavrikUserRecording>& recordings,
                         short& matchingScore) {
    yrk::vector<TavrikUserRecording> copies;
    mixNoise(TAVRIK_NOISE_MIX_MATCHING_SCORE, recordings, copies, yrk::vector<float>());
    yrk::vector<short> confidences;
    for (unsigned long i = 0; i < copies.size(); ++i) {
        short confidence = 0;
        if (runsUserKeywordDetection(TAVRIK_USER_VERIFICATION_MODE, model, copies[i], keyword, user, &confidence) !=
            TAVRIK_STATUS_SUCCESS) {
            // Resetting discards whatever the failed run may have stored; the copy still counts in
            // the divisor.
            confidence = 0;
        }
        confidences.push_back(confidence);
    }
    matchingScore = matchingScoreOf(confidences);
    __android_log_print(ANDROID_LOG_ERROR, "JNILOG", "MATCHING_SCORE: %d\n", static_cast<int>(matchingScore));
    return TAVRIK_STATUS_SUCCESS;
}

}  // namespace sml
