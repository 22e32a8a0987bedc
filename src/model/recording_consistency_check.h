// RecordingConsistencyCheck: whether a user's enrollment recordings sound
// alike. Each recording's feature buffer is reduced to per-dimension
// statistics (trimmed mean, variance, median, mean-to-deviation ratio); a
// distance between recordings is formed from them, and the later recordings
// whose score against the first one (mode 1) or the first two (mode 2) lies
// below a threshold are counted. Each score is logged under "JNILOG".
#pragma once

#include "containers/yrk_vector.h"
#include "model/tavrik_audio_feature_buffer.h"

#define RECORDING_CONSISTENCY_MASK_DIMS 39

class RecordingConsistencyCheck {
public:
    // Counts c1-c12 and their deltas; c0 and the delta-deltas do not count.
    RecordingConsistencyCheck();

    // Fills mean, variance, median and ratio (sized by the caller) over the
    // buffer's frames, for the dimensions that both the buffer and the
    // vectors have (a frame shorter than that reads 0). The trimmed range is
    // frames lowPct..highPct percent of the sorted column, clamped to the
    // frames. 0, or 2 when the scratch column cannot be allocated; nothing
    // changes for a buffer without frames.
    int compute_statistics(const TavrikAudioFeatureBuffer& buffer, yrk::vector<float>& mean,
                           yrk::vector<float>& variance, yrk::vector<float>& median, yrk::vector<float>& ratio,
                           int lowPct, int highPct);
    // Sum of squared differences over the counted dimensions below the
    // shorter length (dimensions past the mask count).
    float difference_2norm(const yrk::vector<float>& a, const yrk::vector<float>& b);
    // Normalised inner product over the same dimensions (NaN when empty; 1
    // for two zero vectors, 0 for a zero vector against another).
    float correlation(const yrk::vector<float>& a, const yrk::vector<float>& b);
    // The number of consistent recordings in modes 1 and 2 (0 without
    // buffers), -1 for any other mode.
    int check(const yrk::vector<TavrikAudioFeatureBuffer>& buffers, int lowPct, int highPct, float threshold,
              int mode);

    unsigned int mask[RECORDING_CONSISTENCY_MASK_DIMS];

private:
    bool counts(unsigned long dim) const { return dim >= RECORDING_CONSISTENCY_MASK_DIMS || mask[dim] != 0; }
};
