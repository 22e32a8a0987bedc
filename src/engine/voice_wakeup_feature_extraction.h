// VoiceWakeupFeatureExtraction: normalised feature vectors of whole
// recordings outside the detection engine, from the fixed-point front end
// and the fixed-point feature normaliser. 39 Q11 values per 10 ms hop, in one
// of three modes:
//   0  normalised by mean and range (normaliser kind 0)
//   1  normalised by mean and variance (normaliser kind 1)
//   2  the unnormalised input of the frame the range normaliser delivers
//      (the normaliser's stored row: front-end Q8 values, c0 quartered)
// Any other mode is refused.
//
// The front end needs six hops of priming and the normaliser 30 frames, so k
// hops give k - 6 vectors when k - 6 >= 30 and none otherwise (the last of
// them come out of the flush).
//
// Results of ExtractFeature: 0 a vector is ready (*out set, valid until the
// next call), 1 input taken but no vector yet, 2 the flush is finished, the
// normaliser reported an error, the mode is refused or the object is not set
// up.
#pragma once

#include "engine/feature_normalizer.h"
#include "engine/float/feature_normalizer_f.h"
#include "engine/front_end.h"
#include "model/tavrik_audio_feature_buffer.h"
#include "model/tavrik_user_recording.h"

// Shared by the fixed and the floating-point wrapper.
enum {
    VWFE_HOP = 160,
    VWFE_WINDOW = 480,
    VWFE_DIM = 39,
    // The front end's priming hops before its first vector.
    VWFE_PRIMING_HOPS = 6,
    VWFE_READY = 0,
    VWFE_NOT_YET = 1,
    VWFE_DONE = 2,
};

namespace vwfe {

// Normaliser kind of a mode (the table {0, 1, 0}); -1 for a refused mode.
inline int normalizerKind(int mode) {
    static const signed char kKinds[3] = {MFN_KIND_MRA, MFN_KIND_MVA, MFN_KIND_MRA};
    return (mode >= 0 && mode <= 2) ? kKinds[mode] : -1;
}

// Most vectors `hops` hops can give.
inline long maxVectors(long hops) {
    return hops > VWFE_PRIMING_HOPS ? hops - VWFE_PRIMING_HOPS : 0;
}

// Stored input row `row` of either normaliser.
inline const int16_t* ringRow(const MultipleFeatureNormalizerType* state, int row) {
    return state->ring[row];
}
inline const float* ringRow(const MultipleFeatureNormalizerType_f* state, int row) {
    return state->ring + static_cast<long>(row) * MFN_DIM;
}

// Steps after the front end: ask the normaliser for the next vector of the
// mode's kind, then advance the normaliser past that frame. Mode 2 hands back
// a copy of the frame's stored input row (taken before the advance, so every
// mode describes the same frame and the row cannot be overwritten by the next
// put). `raw` receives that copy.
template <typename State, typename T, typename Get, typename Pop>
int takeVector(State* state, bool withSamples, int mode, T* raw, T** out, Get get, Pop pop) {
    T* normalised = nullptr;
    const int r = get(state, normalizerKind(mode), &normalised);
    if (r == MFN_NOT_AVAILABLE) return withSamples ? VWFE_NOT_YET : VWFE_DONE;
    if (r != MFN_OK) return VWFE_DONE;
    if (mode == 2) {
        const T* row = ringRow(state, state->read_position);
        for (int i = 0; i < VWFE_DIM; ++i) raw[i] = row[i];
        normalised = raw;
    }
    pop(state);
    *out = normalised;
    return VWFE_READY;
}

// Runs hops 0..hops-1 through extract(k, &v), then flushes through
// extract(-1, &v), handing every ready vector to sink until sink returns
// false. The flush is bounded: after the hops at most the normaliser's ring
// of frames is still buffered. Returns how many vectors sink took.
template <typename T, typename Extract, typename Sink>
long extractAll(long hops, Extract extract, Sink sink) {
    long taken = 0;
    T* v = nullptr;
    for (long k = 0; k < hops; ++k) {
        if (extract(k, &v) != VWFE_READY) continue;
        if (!sink(v)) return taken;
        ++taken;
    }
    for (int i = 0; i <= MFN_RING_FRAMES; ++i) {
        if (extract(-1, &v) != VWFE_READY) break;
        if (!sink(v)) break;
        ++taken;
    }
    return taken;
}

}  // namespace vwfe

class VoiceWakeupFeatureExtraction {
public:
    VoiceWakeupFeatureExtraction();
    virtual ~VoiceWakeupFeatureExtraction();

    // Allocates the buffers (releasing those of an earlier Init) and sets up
    // the front end (shift 160, window 480, 39 features, Hamming window,
    // deltas on, onset threshold 0: the first hop opens the gate) and the
    // normaliser (range decay 1/256). 0, or -1 when a buffer cannot be
    // allocated or a set-up fails.
    int Init();
    void Release();

    // One 160-sample hop; samples null flushes one buffered vector.
    int ExtractFeature(short* samples, int mode, short** out);

    // Every hop of samples[0..count) and then the flush into out, 39 values
    // per vector. out must have room for every vector: count/160 - 6 of them
    // at most. 0, or -1 for a refused mode or a failed set-up.
    int ExtractionFeatures(short* samples, int count, int mode, short* out);
    // The same, writing at most maxVectors vectors; returns how many it
    // wrote, or -1 for a refused mode, a null output with room or an object
    // that is not set up.
    int ExtractionFeatures(short* samples, int count, int mode, short* out, int maxVectors);

    // Every vector of the recording as one 39-value frame of the buffer;
    // empty for a refused mode or an object that is not set up.
    TavrikAudioFeatureBuffer ExtractionFeatures(const TavrikUserRecording& recording, int mode);

    _FeatureExtractionDataType frontEnd;
    MultipleFeatureNormalizerType normalizer;
    void* frontEndBuffer;    // 10840 bytes
    short* normalizerBuffer;  // 156 bytes: the frame handed to the normaliser, the mode-2 row

private:
    int extractHop(const short* samples, int mode, short** out);

    VoiceWakeupFeatureExtraction(const VoiceWakeupFeatureExtraction&) = delete;
    VoiceWakeupFeatureExtraction& operator=(const VoiceWakeupFeatureExtraction&) = delete;
};
