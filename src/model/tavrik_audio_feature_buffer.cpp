/*
 * Holds the rows in a nested vector and hands out whole frames or single values, as raw 16-bit
 * numbers or scaled to reals. Lookups check the frame index, and single-value ones the row's own
 * length, before touching the output, so a -1 result leaves the caller's variable as it was.
 */
#include "model/tavrik_audio_feature_buffer.h"

namespace {
// A power of two, so the scaling is exact in float: 1024 becomes 0.5.
constexpr float kQ11Scale = 1.0f / 2048.0f;
}

TavrikAudioFeatureBuffer::TavrikAudioFeatureBuffer() {}

TavrikAudioFeatureBuffer::TavrikAudioFeatureBuffer(const yrk::vector<yrk::vector<short>>& source)
    : frames(source) {}

TavrikAudioFeatureBuffer::TavrikAudioFeatureBuffer(const TavrikAudioFeatureBuffer& other)
    : frames(other.frames) {}

TavrikAudioFeatureBuffer& TavrikAudioFeatureBuffer::operator=(const TavrikAudioFeatureBuffer& other) {
    if (this == &other) return *this;
    // The full copy is taken before the old frames are dropped.
    yrk::vector<yrk::vector<short>> copy(other.frames);
    // Replace, also when the source is empty (a plain vector assignment of an
    // empty vector would leave our frames in place).
    frames.resize(0);
    frames = copy;
    return *this;
}

TavrikAudioFeatureBuffer::~TavrikAudioFeatureBuffer() {}

unsigned TavrikAudioFeatureBuffer::getNumFrames() const {
    return static_cast<unsigned>(frames.count);
}

unsigned TavrikAudioFeatureBuffer::getDimension() const {
    if (frames.count == 0) return 0;
    return static_cast<unsigned>(frames.data[0].count);
}

int TavrikAudioFeatureBuffer::getFeature(unsigned frame, yrk::vector<short>& out) const {
    if (frame >= frames.count) return -1;
    const yrk::vector<short>& row = frames.data[frame];
    // Calls for successive frames into the same out build one flat sequence.
    for (unsigned long i = 0; i < row.count; ++i) out.push_back(row.data[i]);
    return 0;
}

int TavrikAudioFeatureBuffer::getFeature(unsigned frame, unsigned dim, short& value) const {
    if (frame >= frames.count) return -1;
    const yrk::vector<short>& row = frames.data[frame];
    if (dim >= row.count) return -1;
    value = row.data[dim];
    return 0;
}

int TavrikAudioFeatureBuffer::getFloatFeature(unsigned frame, yrk::vector<float>& out) const {
    if (frame >= frames.count) return -1;
    const yrk::vector<short>& row = frames.data[frame];
    out.resize(row.count);
    for (unsigned long i = 0; i < row.count; ++i) out.data[i] = static_cast<float>(row.data[i]) * kQ11Scale;
    return 0;
}

int TavrikAudioFeatureBuffer::getFloatFeature(unsigned frame, unsigned dim, float& value) const {
    short v = 0;
    // The range checks are left to the 16-bit lookup; on failure value is not written.
    if (getFeature(frame, dim, v) != 0) return -1;
    value = static_cast<float>(v) * kQ11Scale;
    return 0;
}
