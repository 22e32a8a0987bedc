/*
 * Checks the reference-counted sample buffer of TavrikUserRecording and the types built on it.
 * Construction, clone and select give a recording its own samples, while copying and assignment
 * share them, and the tests follow the difference through sample pointers and reference counts.
 * The segment type adds a ratio to the same sharing. For the splitter, the tests first run
 * EndPointDetection themselves on the same audio and then require that split cuts exactly those
 * frames, widened by the margin.
 */
#include "model/tavrik_user_recording.h"

#include <vector>

#include <gtest/gtest.h>

#include "model/end_point_detection.h"
#include "params/param_parser.h"
#include "support/audio_synth.h"

using test_support::addNoiseBurst;
using test_support::addToneBurst;
using test_support::framesToSamples;
using test_support::noiseFloor;

namespace {

// Neighbouring samples differ by 3, so a copy that starts at the wrong place is noticed at once.
// The unsigned arithmetic wraps for small i, and the cast brings it back: i = 0 gives -500.
std::vector<short> ramp(unsigned n) {
    std::vector<short> v(n);
    for (unsigned i = 0; i < n; ++i) v[i] = static_cast<short>(i * 3 - 500);
    return v;
}

// The count is compared first, and a mismatch returns before the loop can read past either buffer.
// That return leaves just this helper; the calling test goes on.
void expectSamples(const TavrikUserRecording& r, const short* want, unsigned n) {
    ASSERT_EQ(n, r.numSamples);
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(want[i], r.samples[i]) << i;
}

}  // namespace

TEST(TavrikUserRecording, ConstructorsCopyOrGiveEmpty) {
    std::vector<short> pcm = ramp(100);
    TavrikUserRecording a(pcm.data(), 100);
    EXPECT_NE(pcm.data(), a.samples);
    EXPECT_EQ(1u, a.getRefCount());
    expectSamples(a, pcm.data(), 100);

    tavrik_user_recording pub = {pcm.data(), 100};
    TavrikUserRecording b(&pub);
    expectSamples(b, pcm.data(), 100);
    EXPECT_EQ(1u, b.getRefCount());

    struct Empty {
        const short* data;
        unsigned count;
    };
    // A null pointer with a count of 50 must end with a count of 0, or later loops would read
    // through null. Empty recordings have no counter either, which is why refCount is null and
    // getRefCount gives 0.
    const Empty empties[] = {{pcm.data(), 0}, {nullptr, 0}, {nullptr, 50}};
    for (const Empty& e : empties) {
        TavrikUserRecording r(e.data, e.count);
        EXPECT_EQ(nullptr, r.samples);
        EXPECT_EQ(nullptr, r.refCount);
        EXPECT_EQ(0u, r.numSamples);
        tavrik_user_recording p = {const_cast<short*>(e.data), e.count};
        TavrikUserRecording q(&p);
        EXPECT_EQ(nullptr, q.samples);
        EXPECT_EQ(0u, q.numSamples);
    }
    TavrikUserRecording none(static_cast<tavrik_user_recording*>(nullptr));
    EXPECT_EQ(0u, none.numSamples);
    TavrikUserRecording def;
    EXPECT_EQ(0u, def.getRefCount());
}

TEST(TavrikUserRecording, CopiesShareAndCountsReturnToStart) {
    std::vector<short> pcm = ramp(64);
    TavrikUserRecording a(pcm.data(), 64);
    {
        TavrikUserRecording b(a);
        EXPECT_EQ(a.samples, b.samples);
        EXPECT_EQ(2u, a.getRefCount());
        TavrikUserRecording c;
        c = b;
        EXPECT_EQ(3u, a.getRefCount());
        TavrikUserRecording& alias = c;
        c = alias;  // self-assignment changes nothing
        EXPECT_EQ(3u, a.getRefCount());
        c = a;  // already sharing
        EXPECT_EQ(3u, a.getRefCount());
        yrk::vector<TavrikUserRecording> list;
        for (int i = 0; i < 20; ++i) list.push_back(a);  // grows past 16 slots
        // a, b and c make 3 and the list adds 20. Moving to larger storage copies elements and
        // destroys the old ones, which must cancel out.
        EXPECT_EQ(23u, a.getRefCount());
        {
            yrk::vector<TavrikUserRecording> copy(list);
            EXPECT_EQ(43u, a.getRefCount());
        }
        EXPECT_EQ(23u, a.getRefCount());
        list.resize(5);
        // Shrinking destroys the 15 removed elements at once: 3 + 5 references remain.
        EXPECT_EQ(8u, a.getRefCount());
    }
    EXPECT_EQ(1u, a.getRefCount());

    // Reassigning drops the old buffer's reference.
    std::vector<short> other = ramp(8);
    TavrikUserRecording x(other.data(), 8);
    TavrikUserRecording y(x);
    // y leaves the buffer it shared with x and joins that of a, so one count falls and the other
    // rises.
    y = a;
    EXPECT_EQ(1u, x.getRefCount());
    EXPECT_EQ(2u, a.getRefCount());
    y = TavrikUserRecording();
    EXPECT_EQ(1u, a.getRefCount());
    EXPECT_EQ(0u, y.numSamples);
}

TEST(TavrikUserRecording, CloneIsPrivate) {
    std::vector<short> pcm = ramp(30);
    TavrikUserRecording a(pcm.data(), 30);
    TavrikUserRecording b = a.clone();
    EXPECT_NE(a.samples, b.samples);
    EXPECT_EQ(1u, a.getRefCount());
    EXPECT_EQ(1u, b.getRefCount());
    expectSamples(b, pcm.data(), 30);
    EXPECT_EQ(0u, TavrikUserRecording().clone().numSamples);
}

TEST(TavrikUserRecording, SelectRangeRules) {
    std::vector<short> pcm = ramp(40);
    TavrikUserRecording a(pcm.data(), 40);
    const short* before = a.samples;
    struct Refused {
        unsigned start, end;
    };
    // Both ends are inclusive, so 40 is already past the last index of 40 samples. Start must be
    // below end, which also refuses a single sample such as 5 to 5. A refused call returns 1 and
    // leaves pointer and count as they were.
    for (Refused r : {Refused{5, 5}, Refused{0, 40}, Refused{9, 3}, Refused{39, 40}, Refused{0xFFFFFFFFu, 0xFFFFFFFFu}}) {
        EXPECT_EQ(1, a.select(r.start, r.end)) << r.start << " " << r.end;
        EXPECT_EQ(before, a.samples);
        EXPECT_EQ(40u, a.numSamples);
    }
    TavrikUserRecording empty;
    EXPECT_EQ(1, empty.select(0, 1));

    // The whole recording as a private copy.
    EXPECT_EQ(0, a.select(0, 39));
    // Even a range that covers everything moves to a new buffer, so sample pointers taken before a
    // successful select must not be used afterwards.
    EXPECT_NE(before, a.samples);
    expectSamples(a, pcm.data(), 40);
    // Two samples are the shortest range accepted: 39 - 38 + 1.
    EXPECT_EQ(0, a.select(38, 39));
    expectSamples(a, pcm.data() + 38, 2);
}

TEST(TavrikUserRecording, SelectLeavesOtherSharersTheirSamples) {
    std::vector<short> pcm = ramp(100);
    // The first recording lives on the heap so that it can be destroyed while b still uses the
    // original buffer.
    TavrikUserRecording* a = new TavrikUserRecording(pcm.data(), 100);
    TavrikUserRecording b;
    b = *a;
    // The counter belongs to the buffer, not to one recording. Once a has its own buffer, this
    // pointer is the way to see what is left on the old one; it stays valid as long as b holds it.
    unsigned long* shared = b.refCount;
    EXPECT_EQ(2u, *shared);
    EXPECT_EQ(0, a->select(10, 19));
    expectSamples(*a, pcm.data() + 10, 10);
    EXPECT_EQ(1u, a->getRefCount());
    EXPECT_EQ(1u, *shared);
    expectSamples(b, pcm.data(), 100);
    delete a;
    expectSamples(b, pcm.data(), 100);  // freed only when b goes too (ASan checks)
}

TEST(TavrikUserRecordingSegment, SharesAndForwardsSelect) {
    std::vector<short> pcm = ramp(50);
    TavrikUserRecording r(pcm.data(), 50);
    {
        TavrikUserRecordingSegment s(r, 12.5f);
        EXPECT_EQ(r.samples, s.samples);
        EXPECT_EQ(12.5f, s.snr);
        EXPECT_EQ(2u, r.getRefCount());
        yrk::vector<TavrikUserRecordingSegment> list;
        list.push_back(s);
        EXPECT_EQ(3u, r.getRefCount());
        EXPECT_EQ(12.5f, list[0].snr);
        EXPECT_EQ(1, s.select(3, 3));
        EXPECT_EQ(0, s.select(3, 4));
        expectSamples(s, pcm.data() + 3, 2);
        // The selecting segment has left for its own copy, so r and the list element are the two
        // remaining holders.
        EXPECT_EQ(2u, r.getRefCount());
    }
    EXPECT_EQ(1u, r.getRefCount());
    TavrikUserRecordingSegment empty;
    EXPECT_EQ(0u, empty.numSamples);
}

namespace {

struct DetectorSegment {
    int begin, end;
    float snr;
};

// Gives the reference result for the splitter tests. The parameters come by value, so the caller's
// struct stays as it was for the later split call. Finalize must come before the pops, since a
// word may still be open when the samples end. A pop that does not return 3 ends the loop, and its
// values are not stored.
std::vector<DetectorSegment> detectorSegments(std::vector<short>& pcm, tavrik_epd_params p) {
    EndPointDetection d;
    d.Initialize(&p);
    d.ProcessBatch(pcm.data(), static_cast<int>(pcm.size()), 160);
    d.Finalize();
    std::vector<DetectorSegment> out;
    DetectorSegment s;
    while (d.PopSegmentPositionsBatch(&s.begin, &s.end, &s.snr) == 3) out.push_back(s);
    return out;
}

// 96000 samples make 600 frames of 160. The three words are far enough apart to be separate
// segments, one of them is a tone instead of noise, and the last tests how the end of the input is
// handled.
std::vector<short> threeWords() {
    std::vector<short> pcm = noiseFloor(6 * 16000, 40.0f, 17);
    addNoiseBurst(pcm, framesToSamples(40), framesToSamples(50), 3000.0f, 1);
    addToneBurst(pcm, framesToSamples(200), framesToSamples(70), 800.0f, 3000.0f, 160);
    addNoiseBurst(pcm, framesToSamples(500), framesToSamples(99), 3000.0f, 2);  // runs to the end
    return pcm;
}

}  // namespace

TEST(TavrikUserRecordingSpliter, SegmentsAreTheDetectorFramesInWholeFrames) {
    // Drops the shared parser instance, so parameters held by one from an earlier test cannot
    // change the detection here.
    ParamParserSingleton::destroyInstance();
    std::vector<short> pcm = threeWords();
    tavrik_epd_params p = TAVRIK_EPD_PARAMS_BATCH_DEFAULTS;
    std::vector<DetectorSegment> frames = detectorSegments(pcm, p);
    ASSERT_EQ(3u, frames.size());

    TavrikUserRecording rec(pcm.data(), static_cast<unsigned>(pcm.size()));
    yrk::vector<TavrikUserRecordingSegment> segs = TavrikUserRecordingSpliter::split(rec, &p, 0);
    ASSERT_EQ(3u, segs.count);
    // The splitter must not keep references to its input, and each segment below has its own
    // buffer with a count of 1.
    EXPECT_EQ(1u, rec.getRefCount());
    for (unsigned long i = 0; i < segs.count; ++i) {
        const TavrikUserRecordingSegment& s = segs[i];
        EXPECT_EQ(1u, s.getRefCount());
        EXPECT_EQ(frames[i].snr, s.snr);
        // Samples b*160 .. e*160 (end exclusive), copied.
        ASSERT_EQ(static_cast<unsigned>((frames[i].end - frames[i].begin) * 160), s.numSamples);
        EXPECT_EQ(0u, s.numSamples % 160);
        // For example, a segment from frame 40 to frame 90 would hold 50 x 160 = 8000 samples,
        // from 6400 to 14399.
        for (unsigned k = 0; k < s.numSamples; ++k) {
            ASSERT_EQ(pcm[frames[i].begin * 160 + k], s.samples[k]);
        }
        // With no margin, segments come in time order; one may begin where the last ended but may
        // not overlap it.
        if (i > 0) {
            EXPECT_LE(frames[i - 1].end, frames[i].begin);
        }
    }
    // The last whole frame never belongs to a segment.
    EXPECT_LE(static_cast<size_t>(frames.back().end) * 160, pcm.size() - 160);
}

TEST(TavrikUserRecordingSpliter, MarginWidensWithinTheRecording) {
    std::vector<short> pcm = threeWords();
    tavrik_epd_params p = TAVRIK_EPD_PARAMS_BATCH_DEFAULTS;
    std::vector<DetectorSegment> frames = detectorSegments(pcm, p);
    ASSERT_EQ(3u, frames.size());
    const long wholeFrames = static_cast<long>(pcm.size() / 160);
    TavrikUserRecording rec(pcm.data(), static_cast<unsigned>(pcm.size()));
    for (int margin : {-5, 0, 30, 80}) {
        yrk::vector<TavrikUserRecordingSegment> segs = TavrikUserRecordingSpliter::split(rec, &p, margin);
        ASSERT_EQ(3u, segs.count);
        // A negative margin acts as 0 and does not shorten the segments.
        long m = margin > 0 ? margin : 0;
        for (unsigned long i = 0; i < segs.count; ++i) {
            // A margin of 80 on a segment that begins at frame 40 would start at -40, so it is cut
            // to 0.
            long s = frames[i].begin - m < 0 ? 0 : frames[i].begin - m;
            // Of 600 whole frames, 599 is the largest end allowed. Each segment is widened on its
            // own, so with a wide margin neighbours may share samples.
            long t = frames[i].end + m >= wholeFrames ? wholeFrames - 1 : frames[i].end + m;
            ASSERT_EQ(static_cast<unsigned>((t - s) * 160), segs[i].numSamples) << margin << " " << i;
            EXPECT_EQ(pcm[s * 160], segs[i].samples[0]);
            EXPECT_EQ(pcm[t * 160 - 1], segs[i].samples[segs[i].numSamples - 1]);
        }
    }
}

TEST(TavrikUserRecordingSpliter, NothingToSplit) {
    tavrik_epd_params p = TAVRIK_EPD_PARAMS_BATCH_DEFAULTS;
    // 160 samples are a single frame, and the last whole frame is never part of a segment, so loud
    // input cannot give one either.
    std::vector<short> shortPcm = noiseFloor(160, 3000.0f, 4);
    TavrikUserRecording tiny(shortPcm.data(), 160);
    EXPECT_EQ(0u, TavrikUserRecordingSpliter::split(tiny, &p, 0).count);
    EXPECT_EQ(0u, TavrikUserRecordingSpliter::split(TavrikUserRecording(), &p, 80).count);
    std::vector<short> quiet = noiseFloor(2 * 16000, 40.0f, 5);
    TavrikUserRecording noise(quiet.data(), static_cast<unsigned>(quiet.size()));
    EXPECT_EQ(0u, TavrikUserRecordingSpliter::split(noise, &p, 0).count);
    EXPECT_EQ(0u, TavrikUserRecordingSpliter::split(noise, nullptr, 0).count);
}
