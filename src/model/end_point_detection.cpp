/*
 * Finds stretches of speech in 16-bit PCM by comparing each frame's filtered energy with a running
 * noise estimate. ProcessFrame has UpdateFrame measure the frame and move the silence/speech
 * state, then turns state changes into begin and end positions counted in frames, drops short
 * runs, merges close ones and queues the rest. Online use is Initialize, then ProcessFrame and
 * PopSegmentPositionsOnline per frame, with Finalize at the end. ProcessBatch runs the same path
 * twice over a whole recording, first to measure noise and speech levels, then to find segments
 * from a seeded noise level. Finalize closes a run still open at the end, so in batch use it
 * belongs between ProcessBatch and the pops.
 */
#include "model/end_point_detection.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "params/param_keys.h"

// Symmetric about its middle, so its direction does not matter. It is the fallback for an unusable
// stored length and the replacement when batch frames are shorter than the stored filter.
const float end_point_detection_fir_default[20] = {
    0.1183953f,  -0.06258029f, -0.07470164f, -0.08332089f, -0.07206047f,
    -0.03167797f, 0.03468874f,  0.1138533f,   0.1840204f,   0.2264417f,
    0.2264417f,  0.1840204f,   0.1138533f,   0.03468874f,  -0.03167797f,
    -0.07206047f, -0.08332089f, -0.07470164f, -0.06258029f, 0.1183953f,
};

namespace {

constexpr int32_t kSilence = 1;
constexpr int32_t kSpeech = 2;
// Marks an absent position. Real positions are never negative, so -1 cannot collide with one, and
// rebasePositions has to leave it untouched.
constexpr int32_t kNone = -1;
// The running ratio sum of a fresh run starts here, not at 0.
constexpr float kSnrSumStart = -30.0f;

// Toward zero, saturating at the int32 range; NaN gives 0.
int32_t saturatingToInt32(double v) {
    // NaN fails every ordered comparison, so it must be caught before the range checks. Casting
    // NaN or an out-of-range value to int32_t is undefined behaviour in C++.
    if (v != v) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int32_t clampToInt32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The low 16 bits of v as a signed value (wrapping).
short low16(int32_t v) {
    // The wrap goes through unsigned arithmetic, which is well defined: 40000 stays 40000 as
    // uint16_t and comes out as 40000 - 65536 = -25536.
    uint16_t u = static_cast<uint16_t>(static_cast<uint32_t>(v));
    return u >= 0x8000u ? static_cast<short>(static_cast<int32_t>(u) - 0x10000) : static_cast<short>(u);
}

void incrementSaturating(int32_t& v) {
    if (v < INT32_MAX) ++v;
}

// Builds a heap record from the stored online or batch parameter set. The caller owns it and
// releases it with destroyEpdParams. The memset gives fields that are not read below a defined
// value of zero.
endpoint_detector_param_type* newDefaults(bool online) {
    using namespace param_keys;
    endpoint_detector_param_type* p = new endpoint_detector_param_type;
    memset(p, 0, sizeof(*p));
    if (online) {
        p->speechStartSnr = read(end_point_detection_online_speech_start_snr);
        p->speechHoldSnr = read(end_point_detection_online_speech_hold_snr);
        p->snrFloor = read(end_point_detection_online_snr_floor);
        p->minSegmentSnr = read(end_point_detection_online_min_segment_snr);
        p->noiseUpdateRate = read(end_point_detection_online_noise_update_rate);
        p->noiseInitFrames = read(end_point_detection_online_noise_init_frames);
        p->lowEnergyFraction = read(end_point_detection_online_low_energy_fraction);
        p->energyFloor = read(end_point_detection_online_energy_floor);
        p->minSpeechFrames = read(end_point_detection_online_min_speech_frames);
        p->mergeGapFrames = read(end_point_detection_online_merge_gap_frames);
        p->beginPaddingFrames = read(end_point_detection_online_begin_padding_frames);
        p->endPaddingFrames = read(end_point_detection_online_end_padding_frames);
        p->maxSegmentFrames = read(end_point_detection_online_max_segment_frames);
    } else {
        p->speechStartSnr = read(end_point_detection_batch_speech_start_snr);
        p->speechHoldSnr = read(end_point_detection_batch_speech_hold_snr);
        p->snrFloor = read(end_point_detection_batch_snr_floor);
        p->minSegmentSnr = read(end_point_detection_batch_min_segment_snr);
        p->noiseUpdateRate = read(end_point_detection_batch_noise_update_rate);
        p->noiseInitFrames = read(end_point_detection_batch_noise_init_frames);
        p->lowEnergyFraction = read(end_point_detection_batch_low_energy_fraction);
        p->energyFloor = read(end_point_detection_batch_energy_floor);
        p->minSpeechFrames = read(end_point_detection_batch_min_speech_frames);
        p->mergeGapFrames = read(end_point_detection_batch_merge_gap_frames);
        p->beginPaddingFrames = read(end_point_detection_batch_begin_padding_frames);
        p->endPaddingFrames = read(end_point_detection_batch_end_padding_frames);
        p->maxSegmentFrames = read(end_point_detection_batch_max_segment_frames);
    }
    return p;
}

// The source is untyped, so a non-null pointer must refer to a complete
// endpoint_detector_param_type. The copy is a separate allocation owned by the caller; null
// selects the stored defaults.
endpoint_detector_param_type* copyOrDefaults(const void* source, bool online) {
    if (source == nullptr) return newDefaults(online);
    endpoint_detector_param_type* p = new endpoint_detector_param_type;
    memcpy(p, source, sizeof(*p));
    return p;
}

}  // namespace

// ---------------------------------------------------------------- queue

EndPointQueue::EndPointQueue() : head(nullptr), tail(nullptr) {}

EndPointQueue::~EndPointQueue() { Clear(); }

// Appends at the tail, so segments leave in the order they were closed. head and tail are either
// both null or both set, which is why testing tail alone tells whether the list is empty.
int EndPointQueue::Push(int begin, int end, float snr) {
    EndPointSegment* node = new EndPointSegment{begin, end, snr, nullptr};
    if (tail == nullptr) {
        head = node;
    } else {
        tail->next = node;
    }
    tail = node;
    return 1;
}

int EndPointQueue::Pop(int* begin, int* end, float* snr) {
    if (head == nullptr) return 0;
    EndPointSegment* node = head;
    if (begin != nullptr) *begin = node->begin;
    if (end != nullptr) *end = node->end;
    if (snr != nullptr) *snr = node->snr;
    head = node->next;
    // Without this, tail would still point at the node deleted below and the next Push would write
    // into freed memory.
    if (head == nullptr) tail = nullptr;
    delete node;
    return 1;
}

// Extends the newest segment in place when a later run merges into it. Its begin stays as it was;
// an empty queue returns 0.
int EndPointQueue::ModifyTailEndPosition(int end, float snr) {
    if (tail == nullptr) return 0;
    tail->end = end;
    tail->snr = snr;
    return 1;
}

// Tests the newest segment, not the one Pop would return, because only the newest can still be
// extended by a merge. With an end at 100 and a gap of 30 it becomes true at frame 130. The 64-bit
// subtraction cannot overflow.
bool EndPointQueue::IsReady(int now, int gap) const {
    return tail != nullptr && static_cast<int64_t>(now) - tail->end >= gap;
}

int EndPointQueue::Clear() {
    while (head != nullptr) {
        EndPointSegment* next = head->next;
        delete head;
        head = next;
    }
    tail = nullptr;
    return 1;
}

// ---------------------------------------------------------------- detector

EndPointDetection::EndPointDetection()
    : speechEnergySum(0.0f),
      speechEnergyFrames(0),
      previousState(kSilence),
      state(kSilence),
      filter(nullptr),
      history(nullptr),
      preEmphasis(param_keys::read(param_keys::end_point_detection_preemphasis)),
      frameCount(0),
      frameEnergy(0.0f),
      noiseEnergy(0.0f),
      globalNoiseEnergy(0.0f),
      runtimeEnergyFloor(param_keys::read(param_keys::end_point_detection_initial_energy_floor)),
      snrCount(0),
      snrSum(0.0f),
      closedCount(0),
      closedSum(0.0f),
      lowEnergyList(nullptr),
      lowEnergyListSize(0),
      segmentBegin(0),
      segmentEnd(0),
      lastEnd(0),
      lastBegin(0),
      secondPass(0),
      segmentsReady(0),
      finalized(0),
      scratch(nullptr),
      scratchSize(0) {
    // Parameters stay zero until Initialize fills them. The segment positions also start at 0 and
    // take the kNone marker through resetRun, so initialisation has to come before the first
    // ProcessFrame.
    memset(&params, 0, sizeof(params));
}

EndPointDetection::~EndPointDetection() {
    cleanup();
    freeLowEnergyList();
    // scratch comes from realloc, so it needs free, unlike the arrays made with new[].
    free(scratch);
}

void EndPointDetection::cleanup() {
    delete[] history;
    history = nullptr;
    destroyLPFFIRCoeff(filter);
    filter = nullptr;
}

endpoint_detector_param_type* EndPointDetection::createDefaultEpdParamsForBatch() { return newDefaults(false); }
endpoint_detector_param_type* EndPointDetection::createDefaultEpdParamsForOnline() { return newDefaults(true); }
endpoint_detector_param_type* EndPointDetection::createEpdParamsForBatch(void* p) { return copyOrDefaults(p, false); }
endpoint_detector_param_type* EndPointDetection::createEpdParamsForOnline(void* p) { return copyOrDefaults(p, true); }
void EndPointDetection::destroyEpdParams(endpoint_detector_param_type* p) { delete p; }

// The caller owns the returned filter and must release it with destroyLPFFIRCoeff, since the
// coefficients are a second allocation.
EpdFirFilter* EndPointDetection::createDefaultLPFFIRCoeff() {
    int32_t taps = param_keys::read(param_keys::end_point_detection_fir_taps);
    ParamArray<float> stored = param_keys::readArray(param_keys::end_point_detection_fir,
                                                     end_point_detection_fir_default,
                                                     kEndPointDetectionFirDefaultTaps);
    if (taps < 1 || taps > kEndPointDetectionMaxFirTaps) {
        // Not a usable length: the built-in filter.
        taps = kEndPointDetectionFirDefaultTaps;
        // Length and table are replaced together, so the built-in length is never paired with a
        // stored table.
        stored.data = end_point_detection_fir_default;
        stored.count = kEndPointDetectionFirDefaultTaps;
    }
    EpdFirFilter* f = new EpdFirFilter;
    f->taps = taps;
    f->coefficients = new float[taps];
    // Never more than taps values; a shorter stored table leaves zeros.
    for (int32_t i = 0; i < taps; ++i) {
        f->coefficients[i] = (stored.data != nullptr && static_cast<uint32_t>(i) < stored.count) ? stored.data[i] : 0.0f;
    }
    return f;
}

void EndPointDetection::destroyLPFFIRCoeff(EpdFirFilter* f) {
    if (f == nullptr) return;
    delete[] f->coefficients;
    delete f;
}

// Filter and history are replaced as a pair because UpdateFrame indexes history by the filter's
// own taps; a history of another length would be read out of bounds. The trailing parentheses zero
// the new history.
void EndPointDetection::useBuiltInFilter() {
    cleanup();
    filter = new EpdFirFilter;
    filter->taps = kEndPointDetectionFirDefaultTaps;
    filter->coefficients = new float[kEndPointDetectionFirDefaultTaps];
    memcpy(filter->coefficients, end_point_detection_fir_default, sizeof(end_point_detection_fir_default));
    history = new float[kEndPointDetectionFirDefaultTaps]();
}

// With no filter, UpdateFrame takes the energy of the pre-emphasised samples directly. The history
// stays allocated until cleanup, and Initialize builds a filter again.
int EndPointDetection::DeactivateFilter() {
    destroyLPFFIRCoeff(filter);
    filter = nullptr;
    return 1;
}

// Copies the parameters, so the caller keeps ownership of p; null selects the batch defaults. It
// can be called again, because cleanup first releases the previous filter and history.
int EndPointDetection::Initialize(endpoint_detector_param_type* p) {
    cleanup();
    if (p != nullptr) {
        params = *p;
    } else {
        endpoint_detector_param_type* defaults = newDefaults(false);
        params = *defaults;
        delete defaults;
    }
    // The detector neither reads nor keeps these two.
    params.minSegmentSnr = 0.0f;
    params.reserved = 0;
    filter = createDefaultLPFFIRCoeff();
    // Sized from the filter just created, so this must follow its creation.
    history = new float[filter->taps];
    for (int32_t i = 0; i < filter->taps; ++i) history[i] = 0.0f;
    runtimeEnergyFloor = params.energyFloor;
    ReInitialize();
    return 1;
}

// Clears what belongs to one pass over the audio, including queued segments and the finalized
// flag. It leaves globalNoiseEnergy, the speech energy totals and secondPass alone, because
// ProcessBatch carries results from its first pass into the second across this call.
void EndPointDetection::resetRun() {
    frameCount = 0;
    frameEnergy = 0.0f;
    noiseEnergy = 0.0f;
    snrCount = 0;
    snrSum = kSnrSumStart;
    closedCount = 0;
    closedSum = 0.0f;
    state = kSilence;
    previousState = kSilence;
    queue.Clear();
    segmentBegin = kNone;
    segmentEnd = kNone;
    lastEnd = kNone;
    lastBegin = kNone;
    segmentsReady = 0;
    finalized = 0;
}

int EndPointDetection::ReInitialize() {
    resetRun();
    globalNoiseEnergy = 0.0f;
    secondPass = 0;
    speechEnergySum = 0.0f;
    speechEnergyFrames = 0;
    return 1;
}

int EndPointDetection::PrepareOnline() {
    resetRun();
    return 1;
}

// Averages the quietest frame energies collected in lowEnergyList and falls back to the energy
// floor when none were collected. It reads frameCount, so ProcessBatch must call it before
// resetRun sets that to 0.
int EndPointDetection::UpdateEstimateNoiseEnergyGlobal() {
    int32_t k = frameCount < lowEnergyListSize ? frameCount : lowEnergyListSize;
    // Only filled entries: an unfilled one still holds FLT_MAX and would
    // swamp the mean (a short word in long digital silence fills few).
    float sum = 0.0f;
    int32_t filled = 0;
    for (int32_t i = 0; i < k && lowEnergyList != nullptr; ++i) {
        if (!(lowEnergyList[i] < FLT_MAX)) break;  // ascending: the rest are unfilled
        sum += lowEnergyList[i];
        ++filled;
    }
    globalNoiseEnergy = filled < 1 ? runtimeEnergyFloor : sum / static_cast<float>(filled);
    return 1;
}

// Exponential smoothing: with a rate of 0.1, a noise level of 100 and a frame energy of 200, the
// result is 0.1 * 200 + 0.9 * 100 = 110. The floor matters because UpdateFrame divides by this
// value.
int EndPointDetection::UpdateNoiseEnergy(float e) {
    float a = params.noiseUpdateRate;
    noiseEnergy = a * e + (1.0f - a) * noiseEnergy;
    if (noiseEnergy < runtimeEnergyFloor) noiseEnergy = runtimeEnergyFloor;
    return 1;
}

bool EndPointDetection::reserveScratch(int n) {
    if (n <= scratchSize) return true;
    // The result goes to a temporary because a failed realloc leaves the old block allocated;
    // assigning straight to scratch would lose it.
    short* grown = static_cast<short*>(realloc(scratch, sizeof(short) * static_cast<size_t>(n)));
    if (grown == nullptr) return false;
    scratch = grown;
    scratchSize = n;
    return true;
}

// Measures one frame and updates the noise level and the state, but not the segment positions,
// which ProcessFrame derives by comparing previousState with state. The input samples are not
// modified, since pre-emphasis writes to scratch.
int EndPointDetection::UpdateFrame(short* x, int n) {
    // An empty or absent frame holds nothing to measure.
    if (x == nullptr || n < 1 || !reserveScratch(n)) return 1;
    short* y = scratch;

    // 1. Pre-emphasis within the frame, wrapped to 16 bits.
    for (int i = n - 1; i >= 1; --i) {
        float v = static_cast<float>(x[i]) - preEmphasis * static_cast<float>(x[i - 1]);
        y[i] = low16(saturatingToInt32(v));
    }
    // The first sample has no predecessor within the frame, so it is copied unchanged.
    y[0] = x[0];

    // 2. Energy of the filtered frame. The filter reads y[1..n-1] after the
    // previous frame's last taps values, which stand in for y[0].
    float sum = 0.0f;
    if (filter != nullptr && history != nullptr) {
        const int32_t taps = filter->taps;
        const float* c = filter->coefficients;
        for (int j = 0; j < n; ++j) {
            float z = 0.0f;
            for (int32_t i = 0; i < taps; ++i) {
                int64_t m = static_cast<int64_t>(j) - i;
                // m runs down to 1 - taps, so the history index stays within 0 to taps - 1. With
                // 20 taps, m = 0 reads history[19], the newest kept value, and m = -19 reads
                // history[0], the oldest.
                float u = m >= 1 ? static_cast<float>(y[m]) : history[taps - 1 + m];
                z += c[i] * u;
            }
            sum += z * z;
        }
        // Keep the last taps values of (history, y); for frames of at least
        // taps samples that is y[n-taps..n-1].
        if (n >= taps) {
            for (int32_t i = 0; i < taps; ++i) history[i] = static_cast<float>(y[n - taps + i]);
        } else {
            int32_t keep = taps - n;
            // A frame shorter than the filter replaces only part of the history. With 20 taps and
            // 8 samples, the newest 12 old values move to the front and the 8 new ones follow. The
            // ranges can overlap, hence memmove.
            memmove(history, history + n, sizeof(float) * static_cast<size_t>(keep));
            for (int i = 0; i < n; ++i) history[keep + i] = static_cast<float>(y[i]);
        }
    } else {
        for (int j = 0; j < n; ++j) {
            float v = static_cast<float>(y[j]);
            sum += v * v;
        }
    }

    // 3. Mean energy, floored.
    frameEnergy = sum / static_cast<float>(n);
    if (frameEnergy < runtimeEnergyFloor) frameEnergy = runtimeEnergyFloor;

    // 4. Lowest-energy list, ascending.
    if (lowEnergyListSize >= 1 && lowEnergyList != nullptr && frameEnergy > params.energyFloor) {
        for (int32_t i = 0; i < lowEnergyListSize; ++i) {
            // Unfilled entries hold FLT_MAX, so a real energy sorts in front of them. An energy
            // not below any entry is left out.
            if (lowEnergyList[i] > frameEnergy) {
                // Shifts the larger entries up by one and lets the last fall off, so the list
                // keeps its size and order. Inserting 3 into 1, 2, 5, 9 gives 1, 2, 3, 5.
                memmove(lowEnergyList + i + 1, lowEnergyList + i,
                        sizeof(float) * static_cast<size_t>(lowEnergyListSize - 1 - i));
                lowEnergyList[i] = frameEnergy;
                break;
            }
        }
    }

    // 5.
    if (frameCount == INT32_MAX) rebasePositions();
    // Counted before the state is evaluated, so the first frame is number 1 and a segment position
    // is the number of the frame that caused it.
    ++frameCount;
    previousState = state;

    // 6. Leading frames of the first pass only feed the noise.
    if (frameCount < params.noiseInitFrames && secondPass == 0) {
        // With noiseInitFrames at 10, frames 1 to 9 end here and cannot start speech. The second
        // batch pass skips this warm-up because its noise level is already seeded.
        UpdateNoiseEnergy(frameEnergy);
        return 1;
    }

    // 7. Ratio against the noise.
    float n0 = noiseEnergy;
    // The ratio is in decibels and uses the energy above the noise: 11 times the noise gives 10
    // dB, twice the noise gives 0 dB. At or below the noise the logarithm would have no finite
    // value, so snrFloor stands in.
    float snr = frameEnergy > n0 ? 10.0f * log10f((frameEnergy - n0) / n0) : params.snrFloor;

    // 8. State machine.
    bool speechFrame = false;
    if (state == kSilence) {
        // Starting and holding speech use separate thresholds. With a start of 10 dB and a hold of
        // 5 dB, a 7 dB frame continues speech but cannot begin it.
        if (snr > params.speechStartSnr) {
            state = kSpeech;
            speechFrame = true;
        }
    } else {
        if (snr >= params.speechHoldSnr) {
            speechFrame = true;
        } else {
            state = kSilence;
        }
    }
    if (speechFrame) {
        incrementSaturating(snrCount);
        snrSum += snr;
        speechEnergySum += frameEnergy;
        incrementSaturating(speechEnergyFrames);
        // Speech frames return before the noise update, so loud speech does not raise the noise
        // level it is measured against.
        return 1;
    }

    // 9.
    UpdateNoiseEnergy(frameEnergy);
    return 1;
}

void EndPointDetection::rebasePositions() {
    // Only differences of positions matter (and batch runs never get here),
    // so a listener that has run for 2^31 frames moves every position down by
    // 2^30; positions older than that become 0.
    constexpr int32_t kShift = 1 << 30;
    auto down = [](int32_t& v) {
        if (v != kNone) v = v > kShift ? v - kShift : 0;
    };
    // At INT32_MAX the count drops to 1073741823 and the caller's increment is valid again. All
    // stored positions must move by the same amount, including those in the queue, or lengths and
    // gaps would change. The count stays large, so the noise warm-up does not restart.
    frameCount -= kShift;
    down(segmentBegin);
    down(segmentEnd);
    down(lastEnd);
    down(lastBegin);
    for (EndPointSegment* s = queue.head; s != nullptr; s = s->next) {
        down(s->begin);
        down(s->end);
    }
}

// After resetRun the sum starts at kSnrSumStart, which lowers the mean of the first segment, and
// short ones most: ten frames of 12 dB give (-30 + 120) / 10 = 9. With no counted frames the sum
// itself is returned, avoiding a division by zero.
float EndPointDetection::meanSnr() const {
    return snrCount > 0 ? snrSum / static_cast<float>(snrCount) : snrSum;
}

// The gap runs from the end of the last kept segment to the start of the current one. With an end
// at 100 and mergeGapFrames at 30, a run starting at 129 merges and one starting at 130 does not.
bool EndPointDetection::mergesWithLast() const {
    return lastEnd != kNone && static_cast<int64_t>(segmentBegin) - lastEnd < params.mergeGapFrames;
}

void EndPointDetection::mergeIntoLast(int end) {
    // Adding the sums and counts of the closed segment makes the new mean cover the speech frames
    // of both runs, weighted by their number, instead of averaging two means.
    snrSum += closedSum;
    snrCount = clampToInt32(static_cast<int64_t>(snrCount) + closedCount);
    // Online, the segment to extend may have been popped already.
    if (queue.IsEmpty()) return;
    queue.ModifyTailEndPosition(end, meanSnr());
    lastEnd = end;
    closedSum = snrSum;
    closedCount = snrCount;
}

void EndPointDetection::queueSegment(int end) {
    queue.Push(segmentBegin, end, meanSnr());
    lastEnd = end;
    // The sums are saved because ProcessFrame clears the running ones after closing a segment,
    // while a later merge still needs them.
    lastBegin = segmentBegin;
    closedSum = snrSum;
    closedCount = snrCount;
}

// Returns 1 while frames are accepted and 0 once Finalize has run, until a reset clears that flag.
// A null or empty frame is accepted without being counted.
int EndPointDetection::ProcessFrame(short* x, int n) {
    if (finalized) return 0;
    if (x == nullptr || n < 1) return 1;
    UpdateFrame(x, n);

    const bool changed = previousState != state;
    if (previousState == kSilence && state == kSpeech) {
        segmentBegin = frameCount;
        // A dropped run leaves its end behind; kept, it would close (and
        // drop) the run that starts right after it.
        segmentEnd = kNone;
    } else if (previousState == kSpeech && state == kSilence) {
        // This is the first silent frame, so end minus begin is the number of speech frames:
        // speech in frames 10 to 24 gives begin 10, end 25 and length 15.
        segmentEnd = frameCount;
    } else {
        segmentEnd = kNone;
        // A long open segment gets a pending end; it keeps Finalize from
        // queuing the segment (segments are not cut by length).
        if (state == kSpeech && segmentBegin != kNone &&
            static_cast<int64_t>(frameCount) - segmentBegin >=
                static_cast<int64_t>(params.mergeGapFrames) + params.maxSegmentFrames) {
            // With a begin of 100, a gap of 30 and a maximum of 1000, frame 1130 sets a pending
            // end of 1100. The state did not change, so the check below returns without closing
            // anything.
            segmentEnd = clampToInt32(static_cast<int64_t>(frameCount) - params.mergeGapFrames);
        }
    }

    // Only the frame that goes from speech to silence gets past this: an opening frame has no end
    // yet, and an unchanged state does not close a run.
    if (segmentBegin == kNone || !changed || segmentEnd == kNone) return 1;

    if (static_cast<int64_t>(segmentEnd) - segmentBegin < params.minSpeechFrames) {
        // Too short: dropped (its ratios stay in the running sums).
        segmentBegin = kNone;
        return 1;
    }
    if (mergesWithLast()) {
        mergeIntoLast(segmentEnd);
    } else {
        queueSegment(segmentEnd);
    }
    // The next segment's sum starts from 0, not from kSnrSumStart, which applies only after
    // resetRun.
    snrSum = 0.0f;
    snrCount = 0;
    segmentBegin = kNone;
    segmentEnd = kNone;
    return 1;
}

void EndPointDetection::freeLowEnergyList() {
    delete[] lowEnergyList;
    lowEnergyList = nullptr;
    lowEnergyListSize = 0;
}

// Each call starts from a full reset and discards earlier segments, but after Finalize it returns
// 0 until the detector is reinitialised. A run still open at the last sample stays open and is
// queued only by Finalize.
int EndPointDetection::ProcessBatch(short* x, int n, int shift) {
    if (finalized) return 0;
    ReInitialize();
    freeLowEnergyList();
    // The filter may not be longer than a frame here. The replacement stays in place for later
    // calls until Initialize builds the filter again.
    if (filter != nullptr && shift >= 1 && filter->taps > shift) useBuiltInFilter();

    // Frames start at k = 0, shift, ... while k < n - shift.
    int64_t frames = 0;
    if (x != nullptr && shift >= 1 && n > shift) {
        // Ceiling division written for integers: 1000 samples with a shift of 160 give 839 / 160 +
        // 1 = 6 frames, starting at 0 to 800.
        frames = (static_cast<int64_t>(n) - shift - 1) / shift + 1;
    }

    int32_t listSize = saturatingToInt32(static_cast<double>(params.lowEnergyFraction * static_cast<float>(n) /
                                                             static_cast<float>(shift >= 1 ? shift : 1)));
    if (listSize < 0) listSize = 0;
    // A list longer than the number of frames could never fill. As an example, a fraction of 0.25
    // over 16000 samples with a shift of 160 asks for 25 entries.
    if (listSize > frames) listSize = static_cast<int32_t>(frames);
    if (listSize > 0) {
        lowEnergyList = new float[listSize];
        for (int32_t i = 0; i < listSize; ++i) lowEnergyList[i] = FLT_MAX;
        lowEnergyListSize = listSize;
    }

    int result = 1;
    for (int64_t f = 0; f < frames && result == 1; ++f) {
        result = ProcessFrame(x + f * shift, shift);
    }
    if (result == 1) {
        UpdateEstimateNoiseEnergyGlobal();
        const bool anySpeech = speechEnergyFrames > 0;
        float meanSpeechEnergy = anySpeech ? speechEnergySum / static_cast<float>(speechEnergyFrames) : 0.0f;
        // Drops the segments and counters of the first pass, which served only to measure levels;
        // the mean speech energy is computed before this and kept.
        resetRun();
        speechEnergySum = meanSpeechEnergy;
        // Without a speech frame in the first pass there is nothing to find.
        if (anySpeech) {
            // Turns snrFloor from decibels into an energy factor: at -20 dB this is a hundredth of
            // the mean speech energy. Taking the larger of this and the measured noise keeps the
            // second pass from starting with a noise level far below the speech.
            double fromSpeech = static_cast<double>(meanSpeechEnergy) * pow(10.0, static_cast<double>(params.snrFloor) / 10.0);
            double start = static_cast<double>(globalNoiseEnergy) > fromSpeech ? static_cast<double>(globalNoiseEnergy) : fromSpeech;
            noiseEnergy = static_cast<float>(start);
            secondPass = 1;
            for (int64_t f = 0; f < frames && result == 1; ++f) {
                result = ProcessFrame(x + f * shift, shift);
            }
        }
    }
    segmentsReady = 1;
    freeLowEnergyList();
    return result;
}

// Widens a segment by the padding and limits it to 0 through frameCount - 1. With 100 frames
// counted and paddings of 10, begin 5 becomes 0 and end 95 becomes 99. Either pointer may be null.
int EndPointDetection::AdjustBeginEndPosition(int* begin, int* end) {
    const int64_t last = static_cast<int64_t>(frameCount) - 1;
    if (begin != nullptr) {
        int64_t b = static_cast<int64_t>(*begin) - params.beginPaddingFrames;
        if (b < 0) b = 0;
        if (b > last) b = last;
        *begin = clampToInt32(b);
    }
    if (end != nullptr) {
        int64_t e = static_cast<int64_t>(*end) + params.endPaddingFrames;
        if (e < 0) e = 0;
        if (e > last) e = last;
        *end = clampToInt32(e);
    }
    return 1;
}

// Ends the run; later ProcessFrame calls return 0 until a reset. An open run joins the last
// segment if close enough, or is queued when it has no pending end. It does not set segmentsReady.
int EndPointDetection::Finalize() {
    finalized = 1;
    if (segmentBegin != kNone) {
        // No minimum length here: an open run is kept whatever its length.
        if (mergesWithLast()) {
            mergeIntoLast(frameCount);
        } else if (segmentEnd == kNone) {
            queueSegment(frameCount);
        }
    }
    state = kSilence;
    segmentBegin = kNone;
    return 0;
}

// Returns 3 with a segment and 2 when there is none. The call that finds the queue empty also
// clears segmentsReady, so a segment queued by a later Finalize would not come out here.
int EndPointDetection::PopSegmentPositionsBatch(int* begin, int* end, float* snr) {
    if (!segmentsReady) return 2;
    if (popAdjusted(begin, end, snr)) return 3;
    segmentsReady = 0;
    return 2;
}

// Pops into locals first so that padding is applied even when the caller passes null for some
// outputs; on an empty queue the outputs are left untouched.
bool EndPointDetection::popAdjusted(int* begin, int* end, float* snr) {
    int b = 0, e = 0;
    float s = 0.0f;
    if (queue.Pop(&b, &e, &s) == 0) return false;
    AdjustBeginEndPosition(&b, &e);
    if (begin != nullptr) *begin = b;
    if (end != nullptr) *end = e;
    if (snr != nullptr) *snr = s;
    return true;
}

int EndPointDetection::PopSegmentPositionsOnline(int* begin, int* end, float* snr) {
    // Until Finalize, segments wait until the newest end is mergeGapFrames old, since a following
    // run may still extend it. After Finalize nothing can be extended, so the wait is skipped.
    if (!finalized && !queue.IsReady(frameCount, params.mergeGapFrames)) return 2;
    return popAdjusted(begin, end, snr) ? 3 : 2;
}
