// Recordings of 16-bit PCM at 16 kHz whose copies share one sample buffer
// through a reference count, speech segments cut from them, and the splitter
// that cuts a recording into its speech segments.
//
// A shared buffer is read-only for all sharers; only the constructors from
// sample data, clone and select give a recording a buffer of its own. The
// count is a plain counter: sharers must stay on one thread.
#pragma once

#include "containers/yrk_vector.h"
#include "model/end_point_detection.h"
#include "tavriksoundmodel2.h"

class TavrikUserRecording {
public:
    TavrikUserRecording();
    // Deep copies; a count of 0, or no sample data, gives an empty recording.
    explicit TavrikUserRecording(tavrik_user_recording* recording);
    TavrikUserRecording(const short* samples, unsigned count);
    TavrikUserRecording(const TavrikUserRecording& other);  // shares the buffer
    TavrikUserRecording& operator=(const TavrikUserRecording& other);
    ~TavrikUserRecording();

    // A recording with a private copy of the samples.
    TavrikUserRecording clone() const;
    // Keeps samples start..end inclusive in a private buffer: 0, or 1 (and
    // nothing changes) unless start < end < numSamples.
    int select(unsigned start, unsigned end);

    const short* getSamples() const { return samples; }
    unsigned getNumSamples() const { return numSamples; }
    // Sharers of the buffer; 0 when empty.
    unsigned long getRefCount() const { return refCount == nullptr ? 0 : *refCount; }

    // All null/0 when empty (also the all-zero state of a vector element).
    short* samples;
    unsigned long* refCount;
    unsigned numSamples;

private:
    void assignCopy(const short* source, unsigned count);
    void release();
};

class TavrikUserRecordingSegment : public TavrikUserRecording {
public:
    TavrikUserRecordingSegment();
    TavrikUserRecordingSegment(TavrikUserRecording recording, float snr);
    ~TavrikUserRecordingSegment();

    int select(unsigned start, unsigned end);

    float snr;  // mean per-frame ratio of the speech segment, dB
};

class TavrikUserRecordingSpliter {
public:
    // Speech segments of recording in the order the batch end-point
    // detector finds them over 160-sample frames, each widened by margin
    // frames on both sides (a negative margin counts as 0). params must not
    // be null.
    static yrk::vector<TavrikUserRecordingSegment> split(const TavrikUserRecording& recording,
                                                         endpoint_detector_param_type* params, int margin);
};
