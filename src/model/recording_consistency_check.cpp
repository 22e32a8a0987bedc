/*
 * check first reduces every buffer to four vectors with compute_statistics, then scores later
 * recordings against the first one or two, which serve as references and are not counted
 * themselves. A pair's distance joins difference_2norm of the ratios with the correlations of
 * means, variances and medians. Both comparisons skip dimensions the mask switches off; the mask,
 * set by the constructor, is the only state of the object. NaN marks a pair that cannot be
 * compared and fails the threshold test.
 */
#include "model/recording_consistency_check.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include "platform/android_log.h"

namespace {

// (int)(pct * 0.01 * frames) in float, clamped to 0..frames.
unsigned long percentileIndex(int pct, unsigned long frames) {
    // For 200 frames, 25 and 75 percent give 50 and 150. The upper index is used as an exclusive
    // bound, so frames itself is a valid result.
    const float v = static_cast<float>(pct) * 0.01f * static_cast<float>(frames);
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(frames)) return frames;
    return static_cast<unsigned long>(v);
}

struct RecordingStatistics {
    yrk::vector<float> mean;
    yrk::vector<float> variance;
    yrk::vector<float> median;
    yrk::vector<float> ratio;
    // Needed because all-zero statistics are also a valid result for a recording that has frames.
    bool hasFrames = false;
};

}  // namespace

RecordingConsistencyCheck::RecordingConsistencyCheck() {
    // Switches on 25 dimensions, 0-11 and 13-25, and leaves out 12 and 26-38.
    for (int d = 0; d < RECORDING_CONSISTENCY_MASK_DIMS; ++d) mask[d] = (d < 12 || (d >= 13 && d <= 25)) ? 1u : 0u;
}

int RecordingConsistencyCheck::compute_statistics(const TavrikAudioFeatureBuffer& buffer, yrk::vector<float>& mean,
                                                  yrk::vector<float>& variance, yrk::vector<float>& median,
                                                  yrk::vector<float>& ratio, int lowPct, int highPct) {
    const unsigned long frames = buffer.getNumFrames();
    unsigned long dims = buffer.getDimension();
    // The shortest of the five lengths bounds every index below, so the vectors may differ in
    // size.
    dims = std::min(dims, std::min(std::min(mean.count, variance.count), std::min(median.count, ratio.count)));
    if (frames == 0 || dims == 0) return 0;

    // One scratch column is reused for all dimensions and freed at the single exit after the loop;
    // a return added in between would leak it.
    short* column = static_cast<short*>(malloc(sizeof(short) * frames));
    if (column == nullptr) return 2;

    for (unsigned long d = 0; d < dims; ++d) {
        short first = 0;
        buffer.getFeature(0, static_cast<unsigned>(d), first);
        mean[d] = 0.0f;
        variance[d] = 0.0f;
        ratio[d] = 0.0f;
        median[d] = static_cast<float>(first);
    }
    // The bounds depend only on the frame count, so all dimensions share the same lo, hi and n.
    unsigned long lo = percentileIndex(lowPct, frames);
    unsigned long hi = percentileIndex(highPct, frames);
    // A trimmed range too short to hold a value (one frame, or percentiles
    // that meet) keeps the one value at its start rather than dividing by 0.
    if (hi <= lo) {
        // A low percentile of 100 or more gives lo = frames; it is pulled back to the largest
        // value of the column.
        if (lo >= frames) lo = frames - 1;
        hi = lo + 1;
    }
    const float n = static_cast<float>(static_cast<double>(hi) - static_cast<double>(lo));

    for (unsigned long d = 0; d < dims; ++d) {
        for (unsigned long f = 0; f < frames; ++f) {
            // Reset for each frame, because getFeature leaves v untouched when the frame is too
            // short for d.
            short v = 0;
            buffer.getFeature(static_cast<unsigned>(f), static_cast<unsigned>(d), v);
            column[f] = v;
        }
        // Sorting by value makes lo..hi drop the extremes on both sides, not the first and last
        // frames in time.
        std::sort(column, column + frames);
        // Taken from the whole column, not the trimmed range. With an even count it is the upper
        // middle value: index 2 of 4.
        median[d] = static_cast<float>(column[frames / 2]);
        float sum = 0.0f;
        float sumSq = 0.0f;
        for (unsigned long f = lo; f < hi; ++f) {
            float v = static_cast<float>(column[f]);
            sum += v;
            sumSq += v * v;
        }
        const float m = sum / n;
        // Mean of squares minus squared mean: for 2 and 4 this is 20/2 - 9 = 1.
        float var = sumSq / n - m * m;
        if (!(var > 0.0f)) var = 0.0f;  // rounding can leave a constant column slightly negative
        mean[d] = m;
        variance[d] = var;
        // A dimension that never changes has no mean-to-deviation ratio; 0
        // keeps its distances finite.
        ratio[d] = var > 0.0f ? m / sqrtf(var) : 0.0f;
    }
    free(column);
    return 0;
}

float RecordingConsistencyCheck::difference_2norm(const yrk::vector<float>& a, const yrk::vector<float>& b) {
    const unsigned long len = std::min(a.count, b.count);
    float total = 0.0f;
    for (unsigned long i = 0; i < len; ++i) {
        if (!counts(i)) continue;
        // No root is taken at the end, so differences of 3 and 4 give 25, not 5.
        float diff = a[i] - b[i];
        total += diff * diff;
    }
    return total;
}

float RecordingConsistencyCheck::correlation(const yrk::vector<float>& a, const yrk::vector<float>& b) {
    const unsigned long len = std::min(a.count, b.count);
    float ab = 0.0f;
    float aa = 0.0f;
    float bb = 0.0f;
    // Tells zero vectors from an empty comparison. Without a counted dimension the final division
    // is 0/0, and the NaN keeps the recording from being counted.
    bool any = false;
    for (unsigned long i = 0; i < len; ++i) {
        if (!counts(i)) continue;
        any = true;
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    // Zero vectors (such as the variances of a single frame) have no
    // direction: two of them are alike, one against another vector is not.
    if (any && (aa == 0.0f || bb == 0.0f)) return aa == bb ? 1.0f : 0.0f;
    return ab / sqrtf(aa * bb);
}

int RecordingConsistencyCheck::check(const yrk::vector<TavrikAudioFeatureBuffer>& buffers, int lowPct, int highPct,
                                     float threshold, int mode) {
    const unsigned long count = buffers.count;
    if (count == 0) return 0;
    // The first recording sets the vector length for all; dimensions beyond it in later recordings
    // are ignored.
    const unsigned long dims = buffers[0].getDimension();

    yrk::vector<RecordingStatistics> stats;
    stats.resize(count);
    for (unsigned long i = 0; i < count; ++i) {
        RecordingStatistics& s = stats[i];
        s.mean.resize(dims);
        s.variance.resize(dims);
        s.median.resize(dims);
        s.ratio.resize(dims);
        // A failed allocation ends the whole check with 0, the same value as when no recording is
        // consistent.
        if (compute_statistics(buffers[i], s.mean, s.variance, s.median, s.ratio, lowPct, highPct) != 0) return 0;
        s.hasFrames = buffers[i].getNumFrames() > 0;
    }

    // Only the distances to the first two recordings are ever scored.
    auto distance = [&](unsigned long i, unsigned long j) {
        const RecordingStatistics& a = stats[i];
        const RecordingStatistics& b = stats[j];
        // A recording without frames has no statistics: it never counts as
        // consistent, nor does a recording compared with it.
        if (!a.hasFrames || !b.hasFrames) return NAN;
        // Each term is 0 for identical statistics. A correlation term reaches 2 for opposite
        // vectors, while the ratio term has no upper limit.
        float sum = difference_2norm(a.ratio, b.ratio) + (1.0f - correlation(a.mean, b.mean)) +
                    (1.0f - correlation(a.variance, b.variance)) + (1.0f - correlation(a.median, b.median));
        return 0.25f * sum;
    };

    int consistent = 0;
    if (mode == 1) {
        for (unsigned long i = 1; i < count; ++i) {
            const float a = distance(i, 0);
            // The threshold applies to the squared distance: a distance of 0.3 scores 0.09.
            const float v = a * a;
            __android_log_print(ANDROID_LOG_ERROR, "JNILOG", "var_score for index %d: %f\n", static_cast<int>(i),
                                static_cast<double>(v));
            // A NaN score compares false, so it is not counted.
            if (v < threshold) ++consistent;
        }
        return consistent;
    }
    if (mode == 2) {
        // Recordings 0 and 1 are the references, so fewer than three recordings give 0.
        for (unsigned long i = 2; i < count; ++i) {
            const float a = distance(i, 0);
            const float b = distance(i, 1);
            const float half = (a + b) / 2.0f;
            // Equal distances reduce to the mode 1 score: 0.4 and 0.4 give 0.16. Unequal ones
            // score higher than their squared mean: 0.2 and 0.6 give 0.04 + 0.36 - 0.16 = 0.24.
            const float v = a * a + b * b - half * half;
            __android_log_print(ANDROID_LOG_ERROR, "JNILOG", "var_score for index %d: %f\n", static_cast<int>(i),
                                static_cast<double>(v));
            if (v < threshold) ++consistent;
        }
        return consistent;
    }
    return -1;
}
