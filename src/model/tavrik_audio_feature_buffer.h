// TavrikAudioFeatureBuffer: the feature vectors of one recording, one row of
// 16-bit Q11 values per 10 ms frame.
#pragma once

#include "containers/yrk_vector.h"

class TavrikAudioFeatureBuffer {
public:
    TavrikAudioFeatureBuffer();
    explicit TavrikAudioFeatureBuffer(const yrk::vector<yrk::vector<short>>& frames);
    TavrikAudioFeatureBuffer(const TavrikAudioFeatureBuffer& other);
    TavrikAudioFeatureBuffer& operator=(const TavrikAudioFeatureBuffer& other);
    ~TavrikAudioFeatureBuffer();

    unsigned getNumFrames() const;
    // Length of frame 0; 0 without frames.
    unsigned getDimension() const;

    // Appends frame's values to out (out is not cleared). 0, or -1 when frame
    // is out of range.
    int getFeature(unsigned frame, yrk::vector<short>& out) const;
    int getFeature(unsigned frame, unsigned dim, short& value) const;
    // Replaces out with frame's values as reals (value / 2048). 0, or -1 when
    // frame is out of range.
    int getFloatFeature(unsigned frame, yrk::vector<float>& out) const;
    int getFloatFeature(unsigned frame, unsigned dim, float& value) const;

    // Each frame owns its values; frames may differ in length, so every
    // access checks the index against the frame's own length.
    yrk::vector<yrk::vector<short>> frames;
};
