// Keyword thresholds of a user-defined keyword.
#include "udk/udk_thresholds.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "api/keyword_detection_runner.h"
#include "model_format/ozm_model.h"

namespace udk {

// Derives a keyword's thresholds for all sensitivity levels from three anchor scores and stores
// them in the model. After enrollment, fitThresholdAnchors computes the anchors from the
// recordings' scores and they are set on keyword 0. tuneThresholds instead reads the anchors back
// from the stored table, scores one more recording and rewrites the table only when that score is
// below the estimate the anchors give. Both ways end in the writeThresholds overload that takes
// explicit levels, where fillThresholdTable interpolates between them.
bool fillThresholdTable(unsigned L, float t0, float t1, float t2, unsigned i0, unsigned i1, unsigned i2,
                        yrk::vector<float>& out) {
    if (!(i0 <= i1 && i1 <= i2 && i2 < L)) return false;
    yrk::vector<float> t(L, 0.0f);
    t[i0] = t0;
    t[i1] = t1;
    t[i2] = t2;
    // Level i1 keeps the t1 assigned above, since the loop stops before it. Equal levels skip the
    // loop and with it the division by zero. With levels 0 and 69 each step adds (t1 - t0) / 69.
    for (unsigned j = 0; j < i1 - i0; ++j) {
        t[i0 + j] = t0 + static_cast<float>(j) * (t1 - t0) / static_cast<float>(i1 - i0);
    }
    for (unsigned j = 0; j < i2 - i1; ++j) {
        t[i1 + j] = t1 + static_cast<float>(j) * (t2 - t1) / static_cast<float>(i2 - i1);
    }
    out = t;
    return true;
}

int fitThresholdAnchors(const yrk::vector<float>& scores, const ThresholdConstants& c, float* low, float* mid,
                        float* high) {
    if (scores.empty()) return 18;
    float sum = 0.0f;
    float mn = 1e10f;
    unsigned long A = 0;
    for (unsigned long i = 0; i < scores.size(); ++i) {
        const float s = scores[i];
        // Written as a negated test so that NaN is skipped along with zero, negative scores and
        // kFailedScore.
        if (!(s > 0.0f)) continue;
        sum += s;
        ++A;
        if (s < mn) mn = s;
    }
    // Mirrors the smallest score about the mean to drop high outliers: 1, 2 and 6 have mean 3 and
    // cutoff 5, so 6 is left out. The test below is strict, so a single positive score equals its
    // own cutoff and the fit returns 18.
    const float cutoff = A == 0 ? 0.0f - mn : 2.0f * (sum / static_cast<float>(A)) - mn;
    float sum2 = 0.0f, squares = 0.0f;
    unsigned long B = 0;
    for (unsigned long i = 0; i < scores.size(); ++i) {
        const float s = scores[i];
        if (!(s > 0.0f && s < cutoff)) continue;
        sum2 += s;
        squares += s * s;
        ++B;
    }
    if (A == 0 || B == 0) return 18;
    const float m = sum2 / static_cast<float>(B);
    float variance = squares / static_cast<float>(B) - m * m;
    // Rounding can leave a tiny negative variance; its root would be NaN.
    if (variance < 0.0f) variance = 0.0f;
    const float sd = sqrtf(variance);
    // The floor widens the low anchor only; mid uses the plain deviation. For 1, 2 and 6 the kept
    // scores give m = 1.5 and sd = 0.5, so low is 2.5 * 0.38 - 1.75 = -0.8 and high is 1.5.
    const float sdFloor = isnan(sd) || sd < 0.03f ? 0.03f : sd;
    *low = (mn + m) * 0.76f * 0.5f + -3.5f * sdFloor;
    *mid = (mn + m) * c.k() * 0.5f - sd * c.ab();
    *high = m;
    return 0;
}

int writeThresholds(TavrikSoundModel& model, int k, float t0, float t1, float t2, unsigned i0, unsigned i1,
                    unsigned i2) {
    yrk::vector<float> t;
    if (!fillThresholdTable(model.getNumKeywordThresholds(), t0, t1, t2, i0, i1, i2, t)) return 2;
    model.setKeywordThresholds(k, t);
    return 0;
}

int writeThresholds(TavrikSoundModel& model, const yrk::vector<float>& scores, const ThresholdConstants& c) {
    float low = 0.0f, mid = 0.0f, high = 0.0f;
    const int rc = fitThresholdAnchors(scores, c, &low, &mid, &high);
    if (rc != 0) return rc;
    return writeThresholds(model, 0, low, mid, high, kThresholdLowLevel, kThresholdMidLevel, kThresholdHighLevel);
}

int tuneThresholds(TavrikSoundModel& model, const char* keyword, const TavrikUserRecording& recording,
                   const ThresholdConstants& c) {
    if (keyword == nullptr) return 3;
    int kw = -1;
    for (int i = 0; i < model.getNumKeywords() && kw < 0; ++i) {
        char name[OZM_NAME_BUFFER_SIZE] = {0};
        if (model.getKeywordSpell(static_cast<short>(i), name) != 0) continue;
        if (strcmp(name, keyword) == 0) kw = i;
    }
    if (kw < 0) return 3;
    if (!model.isUserDefinedKeyword(kw)) return 2;
    yrk::vector<float> t;
    model.getKeywordThresholds(kw, t);
    // The anchors are read at fixed levels up to 99, so a shorter table cannot be used.
    if (t.size() <= kThresholdHighLevel) return 2;

    const float k = c.k(), ab = c.ab();
    // Recovers the centre E behind the stored anchors by solving low = E - 7d and mid = k (E +
    // high) / 2 - ab d for E. These are the formulas that write low and mid below, so changing one
    // side means changing the other.
    const float E = (14.0f * t[kThresholdMidLevel] - 2.0f * ab * t[kThresholdLowLevel] -
                     7.0f * k * t[kThresholdHighLevel]) /
                    (7.0f * k - 2.0f * ab);
    short confidence = 0;
    float s = kFailedScore;
    int endFrame = 0;
    short length = 0;
    const int rc = sml::runsUserKeywordDetection(sml::TAVRIK_KEYWORD_DETECTION_MODE, model, recording,
                                                 const_cast<char*>(keyword), nullptr, &confidence, &s, &endFrame,
                                                 &length, 0);
    if (rc != 0) return rc;
    // A NaN on either side also ends here and leaves the table as it was.
    if (!(s < E)) return 0;
    const float d = (E - t[kThresholdLowLevel]) / 7.0f;
    // With f = 0.0625 the new score counts for 1/16: a high of 1.6 and a score of 0 give 1.5.
    const float high = c.f * s + (1.0f - c.f) * t[kThresholdHighLevel];
    const float m = (E + s) / 2.0f;
    // Blends the old squared spread d with the new score's squared distance from the updated high,
    // so high must be computed first.
    const float sd = sqrtf((1.0f - c.f) * d * d + c.f * (s - high) * (s - high));
    const float low = m - 7.0f * sd;
    const float mid = k * (m + high) / 2.0f - ab * sd;
    printf("%f %f %f\n", static_cast<double>(low), static_cast<double>(mid), static_cast<double>(high));
    return writeThresholds(model, kw, low, mid, high, kThresholdLowLevel, kThresholdMidLevel, kThresholdHighLevel);
}

}  // namespace udk
