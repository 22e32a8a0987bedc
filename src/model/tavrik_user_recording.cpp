/*
 * Holds PCM samples in buffers shared through a reference count and cuts speech segments out of
 * them. Copying a recording adds a sharer, and the last release frees the samples and the counter
 * together. Construction from sample data, cloning and selecting all go through one copying step,
 * which gives the object its own buffer with a count of 1. The splitter runs the end-point
 * detector over a recording, widens each range it reports and copies that range into a new segment
 * with its ratio.
 */
#include "model/tavrik_user_recording.h"

#include <string.h>

namespace {
// 10 ms at 16 kHz; the detector's segment positions are counted in frames of this length.
constexpr int kSplitFrameSamples = 160;
}

TavrikUserRecording::TavrikUserRecording() : samples(nullptr), refCount(nullptr), numSamples(0) {}

TavrikUserRecording::TavrikUserRecording(tavrik_user_recording* recording)
    : samples(nullptr), refCount(nullptr), numSamples(0) {
    if (recording != nullptr) assignCopy(recording->data, recording->numSamples);
}

TavrikUserRecording::TavrikUserRecording(const short* source, unsigned count)
    : samples(nullptr), refCount(nullptr), numSamples(0) {
    assignCopy(source, count);
}

TavrikUserRecording::TavrikUserRecording(const TavrikUserRecording& other)
    : samples(other.samples), refCount(other.refCount), numSamples(other.numSamples) {
    if (refCount != nullptr) ++*refCount;
}

TavrikUserRecording& TavrikUserRecording::operator=(const TavrikUserRecording& other) {
    if (this == &other) return *this;
    // Take the new reference first: other may share our buffer.
    if (other.refCount != nullptr) ++*other.refCount;
    release();
    samples = other.samples;
    refCount = other.refCount;
    numSamples = other.numSamples;
    return *this;
}

TavrikUserRecording::~TavrikUserRecording() { release(); }

void TavrikUserRecording::release() {
    if (refCount != nullptr && --*refCount == 0) {
        delete[] samples;
        delete refCount;
    }
    samples = nullptr;
    refCount = nullptr;
    numSamples = 0;
}

// Replaces this recording's reference with a private copy of count samples.
void TavrikUserRecording::assignCopy(const short* source, unsigned count) {
    // The copy is built before release because source may lie inside the current buffer, as it
    // does when select calls this.
    short* copy = nullptr;
    unsigned long* counter = nullptr;
    if (source != nullptr && count > 0) {
        copy = new short[count];
        memcpy(copy, source, sizeof(short) * static_cast<size_t>(count));
        counter = new unsigned long(1);
    }
    release();
    samples = copy;
    refCount = counter;
    numSamples = copy != nullptr ? count : 0;
}

TavrikUserRecording TavrikUserRecording::clone() const { return TavrikUserRecording(samples, numSamples); }

int TavrikUserRecording::select(unsigned start, unsigned end) {
    // Since end is inclusive, 2 to 5 keeps 5 - 2 + 1 = 4 samples. Other sharers keep the old
    // buffer unchanged.
    if (!(start < end && end < numSamples)) return 1;
    assignCopy(samples + start, end - start + 1);
    return 0;
}

TavrikUserRecordingSegment::TavrikUserRecordingSegment() : TavrikUserRecording(), snr(0.0f) {}

TavrikUserRecordingSegment::TavrikUserRecordingSegment(TavrikUserRecording recording, float segmentSnr)
    : TavrikUserRecording(recording), snr(segmentSnr) {}

TavrikUserRecordingSegment::~TavrikUserRecordingSegment() {}

// snr is not recomputed, so it still describes the segment as it was before the cut.
int TavrikUserRecordingSegment::select(unsigned start, unsigned end) { return TavrikUserRecording::select(start, end); }

yrk::vector<TavrikUserRecordingSegment> TavrikUserRecordingSpliter::split(const TavrikUserRecording& recording,
                                                                          endpoint_detector_param_type* params,
                                                                          int margin) {
    yrk::vector<TavrikUserRecordingSegment> result;
    if (params == nullptr) return result;
    const int64_t widen = margin > 0 ? margin : 0;

    EndPointDetection detector;
    detector.Initialize(params);
    // The detector reads its frames; the buffer itself is never written.
    detector.ProcessBatch(recording.samples, static_cast<int>(recording.numSamples > INT32_MAX ? INT32_MAX : recording.numSamples),
                          kSplitFrameSamples);
    detector.Finalize();

    const int64_t wholeFrames = recording.numSamples / kSplitFrameSamples;
    int b = 0, e = 0;
    float snr = 0.0f;
    while (detector.PopSegmentPositionsBatch(&b, &e, &snr) == 3) {
        // Frame t itself is left out of the copy. With 16000 samples (100 whole frames), b = 10, e
        // = 30 and a margin of 5, s is 5 and t is 35, so 30 * 160 = 4800 samples are copied from
        // sample 800 on.
        int64_t s = static_cast<int64_t>(b) - widen;
        if (s < 0) s = 0;
        int64_t t = static_cast<int64_t>(e) + widen;
        if (t >= wholeFrames) t = wholeFrames - 1;
        int64_t count = (t - s) * kSplitFrameSamples;
        // An empty range, such as b equal to e with no margin, still yields a segment, so the
        // result keeps one entry for each one the detector reports.
        if (count <= 0) {
            result.push_back(TavrikUserRecordingSegment(TavrikUserRecording(), snr));
        } else {
            result.push_back(TavrikUserRecordingSegment(
                TavrikUserRecording(recording.samples + s * kSplitFrameSamples, static_cast<unsigned>(count)), snr));
        }
    }
    return result;
}
