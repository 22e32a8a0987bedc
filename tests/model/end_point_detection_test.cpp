/*
 * Exercises a speech end-point detector on synthetic 16 kHz audio cut into 160-sample frames.
 * Initialize takes a parameter record, ProcessBatch or repeated ProcessFrame calls feed audio,
 * Finalize closes a run that is still open, and the pop calls hand out segments, returning 3 for a
 * segment and 2 for none. Online use also needs PrepareOnline before the first frame. Defaults and
 * filter coefficients can come from a process-wide parameter store, so tests that depend on the
 * built-in values destroy it first. Positions are frame counts, one above the zero-based index of
 * the frame that caused them.
 */
#include "model/end_point_detection.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

#include "params/param_keys.h"
#include "params/param_parser.h"
#include "support/audio_synth.h"

using test_support::addNoiseBurst;
using test_support::addToneBurst;
using test_support::framesToSamples;
using test_support::noiseFloor;

namespace {

struct Segment {
    int begin;
    int end;
    float snr;
};

// Parameter-blob records (24-byte header, payload padded to 8 bytes).
class BlobRecords {
public:
    // The tag states the stored type and T gives the payload size, and nothing here checks that
    // they agree. One test uses this freedom to store a field with a tag the reader does not
    // expect.
    template <typename T>
    void scalar(unsigned long key, char tag, T value) {
        record(key, tag, 0, 1, &value, sizeof(T));
    }
    void floats(unsigned long key, const std::vector<float>& values) {
        record(key, 'f', 1, static_cast<uint32_t>(values.size()), values.data(), values.size() * sizeof(float));
    }
    std::vector<uint8_t> bytes;

private:
    // Writes the n low bytes of v, lowest first, so the header fields do not depend on the byte
    // order of the host.
    void put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void record(unsigned long key, char tag, uint8_t isArray, uint32_t count, const void* data, size_t n) {
        // Rounds up to a multiple of 8: a 4-byte scalar takes 8 and five floats take 24 instead of
        // 20. The header carries the padded size, while count holds the number of values, so the
        // reader can tell values from padding.
        size_t padded = (n + 7) / 8 * 8;
        put(key, 8);
        put(static_cast<uint8_t>(tag), 1);
        put(isArray, 1);
        put(0, 2);
        put(count, 4);
        put(padded, 4);
        put(0, 4);
        const uint8_t* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
        // The zeros keep the next record on an 8-byte boundary.
        bytes.resize(bytes.size() + padded - n, 0);
    }
};

// Installs a parameter store made from the records for one test; leaves an
// empty store afterwards.
class ScopedParamStore {
public:
    explicit ScopedParamStore(BlobRecords& r) {
        EXPECT_EQ(0, ParamParserSingleton::createInstance(r.bytes.data(), static_cast<unsigned>(r.bytes.size())));
    }
    ~ScopedParamStore() { ParamParserSingleton::destroyInstance(); }
};

tavrik_epd_params batchDefaults() {
    tavrik_epd_params p = TAVRIK_EPD_PARAMS_BATCH_DEFAULTS;
    return p;
}

// Runs one complete batch with a shift of 160 samples and returns the segments in the order
// popped. Finalize has to come before the pops, because speech that reaches the end of the input
// is queued only then. The extra pop at the end checks that an empty queue keeps answering 2.
std::vector<Segment> runBatch(std::vector<short>& pcm, tavrik_epd_params params, int* frameCount = nullptr) {
    EndPointDetection d;
    d.Initialize(&params);
    EXPECT_EQ(1, d.ProcessBatch(pcm.data(), static_cast<int>(pcm.size()), 160));
    d.Finalize();
    std::vector<Segment> out;
    Segment s;
    while (d.PopSegmentPositionsBatch(&s.begin, &s.end, &s.snr) == 3) out.push_back(s);
    EXPECT_EQ(2, d.PopSegmentPositionsBatch(&s.begin, &s.end, &s.snr));
    if (frameCount) *frameCount = d.frameCount;
    return out;
}

// A recording of seconds of noise floor (RMS 40) with tone bursts at the
// given frame ranges [first, last) at 1 kHz, 40 dB above the floor.
std::vector<short> tonesOverNoise(double seconds, std::initializer_list<std::pair<int, int>> bursts,
                                  uint64_t seed = 7) {
    // At 16000 samples per second and 160 per frame, one second is 100 frames.
    std::vector<short> pcm = noiseFloor(static_cast<size_t>(seconds * 16000), 40.0f, seed);
    for (const auto& b : bursts) {
        addToneBurst(pcm, framesToSamples(b.first), framesToSamples(b.second - b.first), 1000.0f, 4000.0f);
    }
    return pcm;
}

}  // namespace

TEST(EndPointDetectionParams, DefaultRecordsHoldTheBuiltInValues) {
    // A store left behind by another test could override single fields, so it is removed before
    // the comparison with the built-in records.
    ParamParserSingleton::destroyInstance();
    endpoint_detector_param_type* batch = EndPointDetection::createDefaultEpdParamsForBatch();
    endpoint_detector_param_type* online = EndPointDetection::createDefaultEpdParamsForOnline();
    tavrik_epd_params wantBatch = TAVRIK_EPD_PARAMS_BATCH_DEFAULTS;
    tavrik_epd_params wantOnline = TAVRIK_EPD_PARAMS_ONLINE_DEFAULTS;
    EXPECT_EQ(0, memcmp(batch, &wantBatch, sizeof(wantBatch)));
    EXPECT_EQ(0, memcmp(online, &wantOnline, sizeof(wantOnline)));
    EXPECT_EQ(3.0f, batch->speechStartSnr);
    EXPECT_EQ(6.0f, online->speechStartSnr);
    EXPECT_EQ(10000, batch->maxSegmentFrames);
    EXPECT_EQ(10000, online->maxSegmentFrames);
    EXPECT_EQ(6.0f, batch->minSegmentSnr);
    EXPECT_EQ(16.0f, online->minSegmentSnr);
    EndPointDetection::destroyEpdParams(batch);
    EndPointDetection::destroyEpdParams(online);
}

// A record given by the caller is copied byte for byte without range checks; the pattern is not
// meant to form sensible values. The comparison uses memcmp because some of these bytes could read
// as NaN, which is not equal to itself.
TEST(EndPointDetectionParams, CopiesCallerRecordOrFallsBackToDefaults) {
    ParamParserSingleton::destroyInstance();
    unsigned char raw[56];
    for (int i = 0; i < 56; ++i) raw[i] = static_cast<unsigned char>(i * 7 + 1);
    endpoint_detector_param_type* b = EndPointDetection::createEpdParamsForBatch(raw);
    endpoint_detector_param_type* o = EndPointDetection::createEpdParamsForOnline(raw);
    EXPECT_EQ(0, memcmp(b, raw, 56));
    EXPECT_EQ(0, memcmp(o, raw, 56));
    EndPointDetection::destroyEpdParams(b);
    EndPointDetection::destroyEpdParams(o);

    b = EndPointDetection::createEpdParamsForBatch(nullptr);
    o = EndPointDetection::createEpdParamsForOnline(nullptr);
    // Null selects the defaults, and the two modes must not share them by mistake.
    EXPECT_EQ(15, b->minSpeechFrames);
    EXPECT_EQ(30, o->beginPaddingFrames);
    EndPointDetection::destroyEpdParams(b);
    EndPointDetection::destroyEpdParams(o);
}

TEST(EndPointDetectionParams, StoreOverridesOnlyWithTheFieldsType) {
    BlobRecords w;
    w.scalar<float>(param_keys::end_point_detection_batch_speech_start_snr.key, 'f', 4.5f);
    // Stored with the wrong type: the built-in value stays.
    w.scalar<uint32_t>(param_keys::end_point_detection_batch_min_speech_frames.key, 'I', 99u);
    w.scalar<int32_t>(param_keys::end_point_detection_online_merge_gap_frames.key, 'i', 77);
    w.scalar<float>(param_keys::end_point_detection_preemphasis.key, 'f', 0.5f);
    w.scalar<float>(param_keys::end_point_detection_initial_energy_floor.key, 'f', 2.0f);
    ScopedParamStore store(w);
    // The detector reads the pre-emphasis and the first energy floor when it is constructed, so
    // the store has to exist before this line.
    EndPointDetection d;
    EXPECT_EQ(0.5f, d.preEmphasis);
    EXPECT_EQ(2.0f, d.runtimeEnergyFloor);
    endpoint_detector_param_type* b = EndPointDetection::createDefaultEpdParamsForBatch();
    endpoint_detector_param_type* o = EndPointDetection::createDefaultEpdParamsForOnline();
    EXPECT_EQ(4.5f, b->speechStartSnr);
    EXPECT_EQ(15, b->minSpeechFrames);
    EXPECT_EQ(77, o->mergeGapFrames);
    // Batch and online values have separate keys: storing 77 for online leaves the batch gap at
    // 30.
    EXPECT_EQ(30, b->mergeGapFrames);
    EndPointDetection::destroyEpdParams(b);
    EndPointDetection::destroyEpdParams(o);
}

TEST(EndPointDetectionFilter, BuiltInTableIsSymmetric) {
    // Comparing tap i with tap 19 - i for the 20 taps protects the linear phase of the filter,
    // which a change to one coefficient would break.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(end_point_detection_fir_default[i], end_point_detection_fir_default[19 - i]);
    EXPECT_FLOAT_EQ(0.1183953f, end_point_detection_fir_default[0]);
    EXPECT_FLOAT_EQ(0.2264417f, end_point_detection_fir_default[9]);
}

TEST(EndPointDetectionFilter, TapsAndCoefficientsFromTheStore) {
    struct Case {
        int32_t taps;        // stored tap count (0: none stored)
        int storedValues;    // stored coefficient count (0: none stored)
        int32_t wantTaps;
        bool wantBuiltIn;
    };
    const Case cases[] = {
        {0, 0, 20, true},       // nothing stored
        {8, 5, 8, false},       // fewer coefficients than taps: the rest are 0
        {4, 6, 4, false},       // no more than taps values are taken
        {-3, 5, 20, true},      // unusable tap counts fall back to the built-in filter
        {100000, 5, 20, true},
    };
    for (const Case& c : cases) {
        BlobRecords w;
        // Zero means that no record is written at all, which is different from storing a tap count
        // of 0.
        if (c.taps != 0) w.scalar<int32_t>(param_keys::end_point_detection_fir_taps.key, 'i', c.taps);
        std::vector<float> coeffs;
        for (int i = 0; i < c.storedValues; ++i) coeffs.push_back(0.5f + i);
        if (c.storedValues) w.floats(param_keys::end_point_detection_fir.key, coeffs);
        ScopedParamStore store(w);
        EpdFirFilter* f = EndPointDetection::createDefaultLPFFIRCoeff();
        ASSERT_EQ(c.wantTaps, f->taps) << c.taps;
        for (int i = 0; i < f->taps; ++i) {
            // The stored values 0.5, 1.5, 2.5 and so on are exact in binary, so they can be
            // compared without tolerance. With 8 taps and 5 values, taps 5 to 7 have to be 0; with
            // an unusable tap count the stored values are ignored too.
            float want = c.wantBuiltIn ? end_point_detection_fir_default[i] : (i < c.storedValues ? 0.5f + i : 0.0f);
            EXPECT_EQ(want, f->coefficients[i]) << c.taps << " tap " << i;
        }
        EndPointDetection::destroyLPFFIRCoeff(f);
    }
}

// Segments leave the queue in the order they entered, but the end of the newest one can still be
// rewritten while it waits. That is how two close words become one segment. On an empty queue both
// Pop and the rewrite return 0.
TEST(EndPointQueue, FifoWithTailRewriteAndReadiness) {
    EndPointQueue q;
    int b, e;
    float s;
    EXPECT_EQ(0, q.Pop(&b, &e, &s));
    EXPECT_EQ(0, q.ModifyTailEndPosition(5, 1.0f));
    EXPECT_FALSE(q.IsReady(100, 0));
    q.Push(1, 10, 2.0f);
    q.Push(20, 30, 3.0f);
    EXPECT_EQ(1, q.ModifyTailEndPosition(35, 4.0f));
    // Readiness looks at the tail, not at the segment that would be popped: 35 + 50 = 85, so 84 is
    // too early. Judged by the head, which ends at 10, it would already be ready.
    EXPECT_FALSE(q.IsReady(84, 50));
    EXPECT_TRUE(q.IsReady(85, 50));
    ASSERT_EQ(1, q.Pop(&b, &e, &s));
    EXPECT_EQ(1, b);
    EXPECT_EQ(10, e);
    ASSERT_EQ(1, q.Pop(&b, &e, &s));
    EXPECT_EQ(20, b);
    EXPECT_EQ(35, e);
    // The rewrite replaced the end and the ratio but left the begin at 20.
    EXPECT_EQ(4.0f, s);
    EXPECT_TRUE(q.IsEmpty());
    q.Push(1, 2, 0.0f);
    EXPECT_EQ(1, q.Clear());
    EXPECT_TRUE(q.IsEmpty());
}

TEST(EndPointDetectionBatch, NoFrameMeansNoSegment) {
    EndPointDetection d;
    int b, e;
    float s;
    EXPECT_EQ(2, d.PopSegmentPositionsBatch(&b, &e, &s));  // before any batch run
    tavrik_epd_params p = batchDefaults();
    d.Initialize(&p);
    std::vector<short> pcm = noiseFloor(160, 1000.0f, 1);
    // Batch mode leaves out the last frame of the input, so exactly one frame of audio means that
    // no frame is processed.
    EXPECT_EQ(1, d.ProcessBatch(pcm.data(), 160, 160));
    EXPECT_EQ(0, d.frameCount);
    d.Finalize();
    EXPECT_EQ(2, d.PopSegmentPositionsBatch(&b, &e, &s));
    EXPECT_EQ(2, d.PopSegmentPositionsBatch(&b, &e, &s));
    // Degenerate calls run no frame and never loop.
    d.Initialize(&p);
    // A shift of zero would not advance through the input and a negative one would go backwards.
    // These calls, a null buffer and a negative length still return 1, and the frame count stays
    // at 0.
    EXPECT_EQ(1, d.ProcessBatch(pcm.data(), 160, 0));
    EXPECT_EQ(1, d.ProcessBatch(pcm.data(), 160, -4));
    EXPECT_EQ(1, d.ProcessBatch(nullptr, 1600, 160));
    EXPECT_EQ(1, d.ProcessBatch(pcm.data(), -5, 160));
    EXPECT_EQ(0, d.frameCount);
}

// Noise alone must not start a segment, however its level varies from frame to frame.
TEST(EndPointDetectionBatch, NoiseOnlyGivesNoSegment) {
    std::vector<short> pcm = noiseFloor(3 * 16000, 40.0f, 3);
    EXPECT_TRUE(runBatch(pcm, batchDefaults()).empty());
}

TEST(EndPointDetectionBatch, ToneBurstFoundAtItsFrames) {
    // Tone on frames 100..149: begin is the count after the first speech
    // frame. The filter carries the tone's last samples into frame 150, so
    // the first silence frame is 151 and the end is its count, 152.
    std::vector<short> pcm = tonesOverNoise(3.0, {{100, 150}});
    int frames = 0;
    std::vector<Segment> segs = runBatch(pcm, batchDefaults(), &frames);
    ASSERT_EQ(1u, segs.size());
    EXPECT_EQ(101, segs[0].begin);
    EXPECT_EQ(152, segs[0].end);
    // The tone lies far above the noise, so a ratio below 20 would point to a noise estimate that
    // took in speech frames.
    EXPECT_GT(segs[0].snr, 20.0f);
    EXPECT_EQ(299, frames);  // 300 frames; the last one is never processed
}

TEST(EndPointDetectionBatch, SpeechLikeBurstsFoundNearTheirFrames) {
    std::vector<short> pcm = noiseFloor(6 * 16000, 40.0f, 11);
    addNoiseBurst(pcm, framesToSamples(80), framesToSamples(60), 3000.0f, 21);
    addNoiseBurst(pcm, framesToSamples(300), framesToSamples(90), 3000.0f, 22);
    std::vector<Segment> segs = runBatch(pcm, batchDefaults());
    ASSERT_EQ(2u, segs.size());
    // Noise bursts have no sharp edge in energy as the tone has, so the positions may be off by
    // two frames.
    EXPECT_NEAR(81, segs[0].begin, 2);
    EXPECT_NEAR(141, segs[0].end, 2);
    EXPECT_NEAR(301, segs[1].begin, 2);
    EXPECT_NEAR(391, segs[1].end, 2);
}

TEST(EndPointDetectionBatch, CloseSegmentsAreMerged) {
    // 10 silent frames between the words (< 30): one segment over both.
    std::vector<short> merged = tonesOverNoise(4.0, {{100, 140}, {150, 190}});
    std::vector<Segment> one = runBatch(merged, batchDefaults());
    ASSERT_EQ(1u, one.size());
    EXPECT_EQ(101, one[0].begin);
    // The second word covers frames 150 to 189 and the filter reaches into 190, so silence starts
    // at 191 and the end is 192.
    EXPECT_EQ(192, one[0].end);

    // 40 silent frames: two segments.
    std::vector<short> apart = tonesOverNoise(4.0, {{100, 140}, {180, 220}});
    // Detected positions leave about 39 frames between the words, from 142 to 181, which is over
    // the merge gap of 30.
    std::vector<Segment> two = runBatch(apart, batchDefaults());
    ASSERT_EQ(2u, two.size());
    EXPECT_LE(two[0].end, two[1].begin);
    // The merged ratio is the mean over both words' frames.
    EXPECT_GT(one[0].snr, fminf(two[0].snr, two[1].snr) - 1.0f);
    EXPECT_LT(one[0].snr, fmaxf(two[0].snr, two[1].snr) + 1.0f);
}

TEST(EndPointDetectionOnline, MergedRatioIsTheCombinedMean) {
    // Frame by frame, reading each speech frame's ratio from the running
    // sum, so the merged segment's ratio can be checked exactly.
    std::vector<short> pcm = tonesOverNoise(4.0, {{100, 140}, {150, 190}});
    tavrik_epd_params p = TAVRIK_EPD_PARAMS_ONLINE_DEFAULTS;
    // Without padding the positions are the raw detections and can be compared directly with the
    // frames of the tones.
    p.beginPaddingFrames = 0;
    p.endPaddingFrames = 0;
    EndPointDetection d;
    d.Initialize(&p);
    d.PrepareOnline();
    double ratioSum = 0.0;
    int speechFrames = 0;
    for (size_t k = 0; k + 160 <= pcm.size(); k += 160) {
        float before = d.snrSum;
        int countBefore = d.snrCount;
        ASSERT_EQ(1, d.ProcessFrame(pcm.data() + k, 160));
        // Only a frame counted as speech raises snrCount by one, so the change of the sum is the
        // ratio of that frame. Silent frames and resets are left out.
        if (d.snrCount == countBefore + 1) {
            ratioSum += d.snrSum - before;
            ++speechFrames;
        }
    }
    d.Finalize();
    Segment s;
    ASSERT_EQ(3, d.PopSegmentPositionsOnline(&s.begin, &s.end, &s.snr));
    EXPECT_EQ(2, d.PopSegmentPositionsOnline(&s.begin, &s.end, &s.snr));
    // Each word has 40 tone frames and one more for the filter tail: 2 * 41 = 82.
    EXPECT_EQ(82, speechFrames);  // each word and the frame its filter tail reaches
    EXPECT_EQ(101, s.begin);
    EXPECT_EQ(192, s.end);
    // The first segment of a run starts its sum at -30.
    EXPECT_NEAR((ratioSum - 30.0) / speechFrames, s.snr, 1e-3);
}

// The minimum length applies to a run closed by silence, not to one cut off by the end of the
// input, since the rest of that word may simply not have been recorded.
TEST(EndPointDetectionBatch, ShortClosedRunDroppedOpenRunAtFinalizeKept) {
    // 8 speech frames (< 15) closed by silence: dropped. 8 speech frames
    // still open at the end of input: kept.
    std::vector<short> pcm = tonesOverNoise(3.0, {{100, 108}, {290, 300}});
    int frames = 0;
    std::vector<Segment> segs = runBatch(pcm, batchDefaults(), &frames);
    ASSERT_EQ(1u, segs.size());
    EXPECT_EQ(291, segs[0].begin);
    EXPECT_EQ(frames - 1, segs[0].end);  // clamped to the last frame
}

TEST(EndPointDetectionBatch, ShortWordInLongDigitalSilenceIsFound) {
    // 0.3 s at 5 s in 10 s of zeros: few frames reach the lowest-energy
    // list, whose unfilled entries must not enter the noise estimate.
    std::vector<short> pcm(10 * 16000, 0);
    addNoiseBurst(pcm, framesToSamples(500), framesToSamples(30), 3000.0f, 5);
    std::vector<Segment> segs = runBatch(pcm, batchDefaults());
    ASSERT_EQ(1u, segs.size());
    EXPECT_NEAR(501, segs[0].begin, 2);
    EXPECT_NEAR(531, segs[0].end, 2);
}

TEST(EndPointDetectionBatch, PaddingIsClampedToTheProcessedFrames) {
    std::vector<short> pcm = tonesOverNoise(2.0, {{2, 40}, {170, 200}});
    tavrik_epd_params p = batchDefaults();
    p.beginPaddingFrames = 10;
    p.endPaddingFrames = 10;
    int frames = 0;
    std::vector<Segment> segs = runBatch(pcm, p, &frames);
    ASSERT_EQ(2u, segs.size());
    EXPECT_EQ(0, segs[0].begin);  // max(3 - 10, 0)
    EXPECT_EQ(42 + 10, segs[0].end);
    // 171 - 10 = 161. The end would be past the input, since 2 seconds give 199 processed frames,
    // so it is clamped to 198.
    EXPECT_EQ(161, segs[1].begin);
    EXPECT_EQ(frames - 1, segs[1].end);

    // Extreme paddings from a caller's record stay inside [0, frames - 1].
    p.beginPaddingFrames = INT32_MIN;
    p.endPaddingFrames = INT32_MAX;
    segs = runBatch(pcm, p, &frames);
    for (const Segment& s : segs) {
        EXPECT_EQ(frames - 1, s.begin);
        EXPECT_EQ(frames - 1, s.end);
    }
}

// Bursts last 5 to 64 frames and the pauses 5 to 54, so the input mixes runs under the minimum
// length, gaps that are merged and gaps that are not. The fixed seeds make a failure repeatable.
TEST(EndPointDetectionBatch, SegmentsOrderedDisjointAndInside) {
    test_support::SynthRandom rng(99);
    for (int trial = 0; trial < 6; ++trial) {
        std::vector<short> pcm = noiseFloor(8 * 16000, 30.0f + trial * 10.0f, 100 + trial);
        int frame = 20;
        while (frame < 760) {
            int len = 5 + static_cast<int>(rng.next() % 60);
            addNoiseBurst(pcm, framesToSamples(frame), framesToSamples(len), 2500.0f, rng.next());
            frame += len + 5 + static_cast<int>(rng.next() % 50);
        }
        int frames = 0;
        std::vector<Segment> segs = runBatch(pcm, batchDefaults(), &frames);
        EXPECT_FALSE(segs.empty());
        for (size_t i = 0; i < segs.size(); ++i) {
            EXPECT_LE(0, segs[i].begin);
            EXPECT_LT(segs[i].begin, segs[i].end);
            EXPECT_LE(segs[i].end, frames - 1);
            if (i > 0) {
                // Equality is allowed: one segment may begin where the one before it ended.
                EXPECT_LE(segs[i - 1].end, segs[i].begin) << trial;
            }
        }
    }
}

TEST(EndPointDetectionOnline, SegmentReleasedAfterTheSettleDelay) {
    std::vector<short> pcm = tonesOverNoise(5.0, {{100, 140}, {300, 350}});
    tavrik_epd_params p = TAVRIK_EPD_PARAMS_ONLINE_DEFAULTS;
    EndPointDetection d;
    d.Initialize(&p);
    d.PrepareOnline();
    std::vector<std::pair<int, Segment>> popped;  // frame count at the pop
    Segment s;
    for (size_t k = 0; k + 160 <= pcm.size(); k += 160) {
        // Popping after each frame shows the exact frame at which a segment becomes available,
        // which popping at the end would hide.
        ASSERT_EQ(1, d.ProcessFrame(pcm.data() + k, 160));
        while (d.PopSegmentPositionsOnline(&s.begin, &s.end, &s.snr) == 3) popped.push_back({d.frameCount, s});
    }
    // Speech up to the end of input stays open until Finalize.
    std::vector<short> tail = tonesOverNoise(0.2, {{0, 20}});
    for (size_t k = 0; k + 160 <= tail.size(); k += 160) d.ProcessFrame(tail.data() + k, 160);
    // The tail has been fed but is still an open run, so only the two words of the first recording
    // are out so far.
    EXPECT_EQ(2u, popped.size());
    EXPECT_EQ(0, d.Finalize());
    // After Finalize the detector takes no more audio: both entry points return 0 until
    // PrepareOnline, while queued segments can still be popped.
    EXPECT_EQ(0, d.ProcessFrame(pcm.data(), 160));
    EXPECT_EQ(0, d.ProcessBatch(pcm.data(), 1600, 160));
    while (d.PopSegmentPositionsOnline(&s.begin, &s.end, &s.snr) == 3) popped.push_back({d.frameCount, s});
    ASSERT_EQ(3u, popped.size());
    // Released once the newest segment ended 50 frames before; padded by 30.
    EXPECT_EQ(142 + 50, popped[0].first);
    EXPECT_EQ(101 - 30, popped[0].second.begin);
    EXPECT_EQ(142 + 30, popped[0].second.end);
    EXPECT_EQ(352 + 50, popped[1].first);
    // Padding of 30 would reach past the input, so the end stops at the last frame.
    EXPECT_EQ(d.frameCount - 1, popped[2].second.end);
    // A reset opens the detector again.
    d.PrepareOnline();
    EXPECT_EQ(1, d.ProcessFrame(pcm.data(), 160));
}

TEST(EndPointDetectionFrame, FrameStepEnergyWithAndWithoutFilter) {
    tavrik_epd_params p = batchDefaults();
    // With the floor at 0 the expected energy is the plain mean of squares.
    p.energyFloor = 0.0f;
    EndPointDetection d;
    d.Initialize(&p);
    d.DeactivateFilter();
    // Without a filter: pre-emphasised values, y[0] = x[0].
    short x[4] = {100, 100, -200, 50};
    d.UpdateFrame(x, 4);
    // The results are 100, 3, -297 and 244. They are cut to whole numbers before squaring, so the
    // sum is 157754 and the energy 39438.5.
    float y1 = 100 - 0.97f * 100, y2 = -200 - 0.97f * 100, y3 = 50 - 0.97f * -200;
    float want = (100.0f * 100 + truncf(y1) * truncf(y1) + truncf(y2) * truncf(y2) + truncf(y3) * truncf(y3)) / 4;
    EXPECT_FLOAT_EQ(want, d.frameEnergy);
    EXPECT_EQ(1, d.frameCount);

    // Pre-emphasis wraps to 16 bits: 32767 + 0.97 * 32768 = 64551 -> -985.
    short big[2] = {-32768, 32767};
    d.UpdateFrame(big, 2);
    // 64551 - 65536 = -985. Saturating to 32767 would give a much larger energy, so this fixes the
    // wrapping as expected behaviour.
    EXPECT_FLOAT_EQ((32768.0f * 32768.0f + 985.0f * 985.0f) / 2, d.frameEnergy);

    // With the filter, frames shorter than the filter still work.
    d.Initialize(&p);
    short tiny[3] = {1000, -1000, 1000};
    // Frames of 3 samples are shorter than the 20 taps, so the filter has to keep samples from
    // several earlier frames.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(1, d.ProcessFrame(tiny, 3));
    EXPECT_EQ(50, d.frameCount);
    EXPECT_GT(d.frameEnergy, 0.0f);
}

namespace {

// Online run over unfiltered frames: each entry is a count of frames and
// whether they are loud (a 1 kHz tone) or quiet (the noise floor).
std::vector<Segment> onlineUnfiltered(tavrik_epd_params p, std::initializer_list<std::pair<int, bool>> runs) {
    std::vector<short> loud = tonesOverNoise(0.01, {{0, 1}});
    std::vector<short> quiet = noiseFloor(160, 40.0f, 3);
    EndPointDetection d;
    d.Initialize(&p);
    d.DeactivateFilter();
    d.PrepareOnline();
    for (const auto& r : runs) {
        for (int i = 0; i < r.first; ++i) d.ProcessFrame(r.second ? loud.data() : quiet.data(), 160);
    }
    d.Finalize();
    std::vector<Segment> out;
    Segment s;
    while (d.PopSegmentPositionsOnline(&s.begin, &s.end, &s.snr) == 3) out.push_back(s);
    return out;
}

tavrik_epd_params onlineUnpadded() {
    tavrik_epd_params p = TAVRIK_EPD_PARAMS_ONLINE_DEFAULTS;
    p.beginPaddingFrames = 0;
    p.endPaddingFrames = 0;
    return p;
}

}  // namespace

TEST(EndPointDetectionOnline, SpeechRightAfterADroppedRunIsKept) {
    // 5 loud frames (< 10) dropped, one quiet frame, then a 40-frame word.
    std::vector<Segment> segs = onlineUnfiltered(onlineUnpadded(), {{30, false}, {5, true}, {1, false}, {40, true}, {80, false}});
    ASSERT_EQ(1u, segs.size());
    // The word covers frames 36 to 75, after 30 + 5 + 1 others. It begins at 37 and ends at 77,
    // the count of the first quiet frame. Dropping the short run must not swallow the start of the
    // word behind it.
    EXPECT_EQ(37, segs[0].begin);
    EXPECT_EQ(77, segs[0].end);
}

TEST(EndPointDetectionOnline, OpenRunLongerThanTheLimitIsNotQueuedAtFinalize) {
    tavrik_epd_params p = onlineUnpadded();
    p.mergeGapFrames = 5;
    p.maxSegmentFrames = 20;
    // Open for 24 frames at the end: queued. Open for 25 or more: a pending
    // end keeps it out (segments are not cut by length).
    EXPECT_EQ(1u, onlineUnfiltered(p, {{30, false}, {25, true}}).size());
    EXPECT_EQ(0u, onlineUnfiltered(p, {{30, false}, {26, true}}).size());
    // A closed long run is kept.
    EXPECT_EQ(1u, onlineUnfiltered(p, {{30, false}, {60, true}, {10, false}}).size());
}

// A filter with more taps than the batch shift has samples cannot be kept. 100 taps fit into 160
// samples, but not into 80, so the second run switches to the built-in 20 taps.
TEST(EndPointDetectionFilter, FilterLongerThanTheBatchFramesIsReplaced) {
    BlobRecords w;
    w.scalar<int32_t>(param_keys::end_point_detection_fir_taps.key, 'i', 100);
    w.floats(param_keys::end_point_detection_fir.key, std::vector<float>(100, 0.01f));
    ScopedParamStore store(w);
    tavrik_epd_params p = batchDefaults();
    EndPointDetection d;
    d.Initialize(&p);
    ASSERT_EQ(100, d.filter->taps);
    std::vector<short> pcm = tonesOverNoise(2.0, {{50, 100}});
    EXPECT_EQ(1, d.ProcessBatch(pcm.data(), static_cast<int>(pcm.size()), 160));
    EXPECT_EQ(100, d.filter->taps);  // fits the frames: kept
    d.Initialize(&p);
    EXPECT_EQ(1, d.ProcessBatch(pcm.data(), static_cast<int>(pcm.size()), 80));
    ASSERT_EQ(20, d.filter->taps);
    // The stored coefficients are 0.01 throughout, so this shows that the values were replaced and
    // not just the tap count cut.
    EXPECT_EQ(end_point_detection_fir_default[3], d.filter->coefficients[3]);
}

// Seeds of the end_point_detection fuzz target: mode byte, argument byte,
// the 56-byte record, then little-endian PCM. Written when
// TSM_WRITE_FUZZ_CORPUS names the corpus root (fuzz/README.md).
namespace {

struct Seed {
    const char* name;
    uint8_t mode;
    uint8_t arg;
    tavrik_epd_params params;
    std::vector<short> pcm;
};

// The record is copied as it lies in memory, while the samples are written low byte first: -2
// becomes FE FF. One second of audio gives 2 + 56 + 32000 = 32058 bytes.
std::vector<uint8_t> seedBytes(const Seed& s) {
    std::vector<uint8_t> out;
    out.push_back(s.mode);
    out.push_back(s.arg);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&s.params);
    out.insert(out.end(), p, p + sizeof(s.params));
    for (short v : s.pcm) {
        uint16_t u = static_cast<uint16_t>(v);
        out.push_back(static_cast<uint8_t>(u & 0xff));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

std::vector<Seed> corpusSeeds() {
    tavrik_epd_params batch = TAVRIK_EPD_PARAMS_BATCH_DEFAULTS;
    tavrik_epd_params online = TAVRIK_EPD_PARAMS_ONLINE_DEFAULTS;
    // Starts from the batch defaults and moves several fields to unusual values: a negative
    // minimum length, zero limits, negative padding and padding longer than the audio.
    tavrik_epd_params odd = batch;
    odd.energyFloor = 0.0f;
    odd.lowEnergyFraction = 1.0f;
    odd.minSpeechFrames = -1;
    odd.mergeGapFrames = 0;
    odd.maxSegmentFrames = 0;
    odd.beginPaddingFrames = -3;
    odd.endPaddingFrames = 1000;

    std::vector<short> word = tonesOverNoise(1.0, {{30, 70}});
    std::vector<short> words = noiseFloor(16000, 40.0f, 8);
    addNoiseBurst(words, framesToSamples(10), framesToSamples(35), 3000.0f, 1);
    addNoiseBurst(words, framesToSamples(60), framesToSamples(40), 3000.0f, 2);
    // A word surrounded by zeros gives the target a case without a noise floor.
    std::vector<short> silentWord(16000, 0);
    addNoiseBurst(silentWord, framesToSamples(50), framesToSamples(30), 3000.0f, 3);
    std::vector<short> shortWord = tonesOverNoise(0.25, {{5, 20}});

    return {
        {"split_margin80", 0, 80, batch, word},
        {"batch_two_words", 1, 159, batch, words},
        {"online_two_words", 2, 159, online, words},
        {"batch_odd_record_shift20", 1, 19, odd, shortWord},
        {"split_digital_silence", 0, 0, batch, silentWord},
    };
}

}  // namespace

TEST(EndPointDetectionCorpus, SeedsHoldSpeech) {
    ParamParserSingleton::destroyInstance();
    const bool write = tsm_test::fuzz_corpus_root() != nullptr;
    for (Seed& s : corpusSeeds()) {
        // Only the batch seed with argument 159 matches what runBatch does, a shift of 160, so
        // only that one is checked for speech. The others are written as they are.
        if (s.mode == 1 && s.arg == 159) {
            EXPECT_FALSE(runBatch(s.pcm, s.params).empty()) << s.name;
        }
        if (!write) continue;
        EXPECT_TRUE(tsm_test::write_fuzz_seed("end_point_detection", s.name, seedBytes(s))) << s.name;
    }
}

// A listener that runs for months passes 2^31 frames: the frame counter and
// the positions move down together, so words keep being found.
TEST(EndPointDetectionOnline, WordsFoundAcrossTwoToThe31Frames) {
    std::vector<short> pcm = tonesOverNoise(5.0, {{100, 140}, {300, 350}});
    tavrik_epd_params p = TAVRIK_EPD_PARAMS_ONLINE_DEFAULTS;
    EndPointDetection ref, fast;
    for (EndPointDetection* d : {&ref, &fast}) {
        d->Initialize(&p);
        d->PrepareOnline();
    }
    std::vector<std::pair<size_t, Segment>> got[2];  // frame index at the pop
    Segment s;
    for (size_t f = 0; (f + 1) * 160 <= pcm.size(); ++f) {
        // The jump comes before the first word, so no stored position belongs to the old count.
        // fast then reaches INT32_MAX at frame 119, inside the word on frames 100 to 139, where a
        // plain increment would overflow.
        if (f == 60) fast.frameCount = INT32_MAX - 60;  // crosses the limit inside the first word
        for (int i = 0; i < 2; ++i) {
            EndPointDetection& d = i == 0 ? ref : fast;
            ASSERT_EQ(1, d.ProcessFrame(pcm.data() + f * 160, 160));
            while (d.PopSegmentPositionsOnline(&s.begin, &s.end, &s.snr) == 3) got[i].push_back({f, s});
        }
    }
    ASSERT_EQ(2u, got[0].size());
    ASSERT_EQ(got[0].size(), got[1].size());
    // The two detectors number their frames differently, so only the distance can be compared. It
    // is taken from the first segment and has to hold for the second as well: begin, end and
    // counter must be lowered by the same amount.
    const int shift = got[1][0].second.begin - got[0][0].second.begin;
    for (size_t k = 0; k < got[0].size(); ++k) {
        // Both must release a segment at the same input frame, so the settle delay has to survive
        // the lowering of the counter.
        EXPECT_EQ(got[0][k].first, got[1][k].first) << k;
        EXPECT_EQ(got[0][k].second.begin + shift, got[1][k].second.begin) << k;
        EXPECT_EQ(got[0][k].second.end + shift, got[1][k].second.end) << k;
        EXPECT_FLOAT_EQ(got[0][k].second.snr, got[1][k].second.snr) << k;
    }
    EXPECT_GT(fast.frameCount, 0);
}
