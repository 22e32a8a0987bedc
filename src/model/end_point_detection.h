// EndPointDetection: finds the speech segments of 16 kHz PCM by frame
// energy. Each frame is pre-emphasised and low-pass filtered; its mean energy
// against a tracked noise energy gives a ratio in dB, and a two-state machine
// (silence, speech) turns the ratios into segments kept in a queue with their
// mean ratio. Batch use runs two passes over a buffer (the first only
// estimates the noise); online use takes one frame at a time.
//
// Batch: Initialize, ProcessBatch, Finalize, PopSegmentPositionsBatch until 2.
// Online: Initialize, PrepareOnline, ProcessFrame per frame with
// PopSegmentPositionsOnline after each, Finalize, PopSegmentPositionsOnline
// until 2.
#pragma once

#include <stdint.h>

#include "tavrik_epd_params.h"

typedef tavrik_epd_params endpoint_detector_param_type;

// Low-pass filter of the frame energy.
struct EpdFirFilter {
    int32_t taps;
    float* coefficients;  // taps values
};

// Built-in 20-tap low-pass table (symmetric).
extern const float end_point_detection_fir_default[20];
constexpr int32_t kEndPointDetectionFirDefaultTaps = 20;
// Largest filter accepted from the parameter store: one 10 ms frame.
constexpr int32_t kEndPointDetectionMaxFirTaps = 160;

struct EndPointSegment {
    int32_t begin;  // frame position
    int32_t end;    // frame position
    float snr;      // mean ratio, dB
    EndPointSegment* next;
};

// FIFO of closed segments.
class EndPointQueue {
public:
    EndPointQueue();
    ~EndPointQueue();
    EndPointQueue(const EndPointQueue&) = delete;
    EndPointQueue& operator=(const EndPointQueue&) = delete;

    int Push(int begin, int end, float snr);                // 1
    int Pop(int* begin, int* end, float* snr);              // 1, or 0 when empty
    int ModifyTailEndPosition(int end, float snr);          // 1, or 0 when empty
    bool IsReady(int now, int gap) const;                   // newest ended >= gap before now
    int Clear();                                            // 1
    bool IsEmpty() const { return head == nullptr; }

    EndPointSegment* head;
    EndPointSegment* tail;
};

class EndPointDetection {
public:
    EndPointDetection();
    virtual ~EndPointDetection();
    EndPointDetection(const EndPointDetection&) = delete;
    EndPointDetection& operator=(const EndPointDetection&) = delete;

    // Frees history, filter and coefficients.
    void cleanup();

    // New records (release with destroyEpdParams): the defaults, taken from
    // the parameter store where it holds a value of the field's type.
    static endpoint_detector_param_type* createDefaultEpdParamsForBatch();
    static endpoint_detector_param_type* createDefaultEpdParamsForOnline();
    // A byte copy of the 56 bytes at p, or the defaults when p is null.
    static endpoint_detector_param_type* createEpdParamsForBatch(void* p);
    static endpoint_detector_param_type* createEpdParamsForOnline(void* p);
    static void destroyEpdParams(endpoint_detector_param_type* p);
    // The low-pass filter from the parameter store (release with
    // destroyLPFFIRCoeff).
    static EpdFirFilter* createDefaultLPFFIRCoeff();
    static void destroyLPFFIRCoeff(EpdFirFilter* filter);

    int DeactivateFilter();
    int Initialize(endpoint_detector_param_type* p);
    int ReInitialize();
    int PrepareOnline();
    int UpdateEstimateNoiseEnergyGlobal();
    int UpdateNoiseEnergy(float e);
    int UpdateFrame(short* x, int n);
    int ProcessFrame(short* x, int n);
    int ProcessBatch(short* x, int n, int shift);
    int AdjustBeginEndPosition(int* begin, int* end);
    int Finalize();
    int PopSegmentPositionsBatch(int* begin, int* end, float* snr);
    int PopSegmentPositionsOnline(int* begin, int* end, float* snr);

    float speechEnergySum;
    int32_t speechEnergyFrames;
    int32_t previousState;  // 1 silence, 2 speech
    int32_t state;
    endpoint_detector_param_type params;
    EpdFirFilter* filter;
    float* history;  // the previous frame's last taps pre-emphasised samples, oldest first
    float preEmphasis;
    int32_t frameCount;
    float frameEnergy;
    float noiseEnergy;
    float globalNoiseEnergy;
    float runtimeEnergyFloor;
    int32_t snrCount;
    float snrSum;
    int32_t closedCount;
    float closedSum;
    float* lowEnergyList;  // ascending; unfilled entries hold FLT_MAX
    int32_t lowEnergyListSize;
    int32_t segmentBegin;
    int32_t segmentEnd;
    int32_t lastEnd;
    int32_t lastBegin;
    uint8_t secondPass;
    uint8_t segmentsReady;
    uint8_t finalized;
    EndPointQueue queue;

private:
    // Reset of one run: frames, energies, segment tracking and queue.
    void resetRun();
    void freeLowEnergyList();
    // Replaces the filter by the built-in one with a zeroed history (a
    // filter longer than the batch frames).
    void useBuiltInFilter();
    // Grows the pre-emphasis scratch to n values.
    bool reserveScratch(int n);
    // Moves the frame counter and every position down before the counter
    // would overflow.
    void rebasePositions();
    float meanSnr() const;
    // The open segment begins within mergeGapFrames of the last closed one.
    bool mergesWithLast() const;
    // Folds the open segment into the newest queued one, ending at end.
    void mergeIntoLast(int end);
    void queueSegment(int end);
    // Pops the oldest segment with its padding applied.
    bool popAdjusted(int* begin, int* end, float* snr);

    short* scratch;
    int32_t scratchSize;
};
