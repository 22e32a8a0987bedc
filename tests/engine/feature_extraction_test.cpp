/*
 * Feeds synthetic 16-bit speech to the fixed-point and the float wake-up feature extractors and
 * checks the 39-value vectors that come back. Reference helpers run front end and normaliser by
 * hand, and the recording helpers run the wrapper classes, so that the two paths can be compared
 * exactly. Samples go in by hops of 160, and the normaliser holds back output until 30 frames are
 * stored and gives up the rest in a flush at the end. The later tests pin down the calling rules:
 * Init comes first, modes are 0 to 2, and a null hop means flush.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <limits>
#include <vector>

#include "engine/float/fvoice_wakeup_feature_extraction.h"
#include "engine/voice_wakeup_feature_extraction.h"
#include "support/signal_synth.h"

namespace {

using Vectors = std::vector<std::vector<short>>;

std::vector<int16_t> speechLike(size_t count, uint64_t seed) {
    std::vector<int16_t> x = tsm_test::synth_word(180.0, 6000.0, count);
    return tsm_test::with_noise_floor(x, 40.0, seed);
}

// Builds a new extractor for the call, so no state carries over from an earlier recording. The
// checks are EXPECT rather than ASSERT because a fatal googletest assertion needs a function that
// returns void. Rows are copied to standard vectors, which lets the tests compare whole results
// with one EXPECT_EQ.
Vectors fixedRecording(const std::vector<int16_t>& pcm, int mode) {
    VoiceWakeupFeatureExtraction fe;
    EXPECT_EQ(0, fe.Init());
    TavrikUserRecording rec(pcm.data(), static_cast<unsigned>(pcm.size()));
    TavrikAudioFeatureBuffer buf = fe.ExtractionFeatures(rec, mode);
    Vectors out;
    for (unsigned f = 0; f < buf.getNumFrames(); ++f) {
        yrk::vector<short> row;
        EXPECT_EQ(0, buf.getFeature(f, row));
        out.emplace_back(row.begin(), row.end());
    }
    return out;
}

Vectors floatRecording(const std::vector<int16_t>& pcm, int mode) {
    fVoiceWakeupFeatureExtraction fe;
    EXPECT_EQ(0, fe.Init());
    TavrikUserRecording rec(pcm.data(), static_cast<unsigned>(pcm.size()));
    yrk::vector<yrk::vector<short>> frames = fe.ExtractionFeatures(rec, mode);
    Vectors out;
    for (const yrk::vector<short>& row : frames) out.emplace_back(row.begin(), row.end());
    return out;
}

// The fixed front end and normaliser driven directly, one get and pop per
// hop after the front end's vector and the rest at the end: the wrapper must
// give these vectors (mode 2: the stored input of the same frame).
Vectors fixedReference(const std::vector<int16_t>& pcm, int mode) {
    _FeatureExtractionParamType p = {160, 480, 39, aHammingTableL16Q13, 1, 0};
    uint32_t size = 0;
    FeatureExtraction_getTotalBufferSize(&p, &size);
    // The size is in bytes, while 64-bit words give the area 8-byte alignment. The extra word
    // covers the remainder lost by the division.
    std::vector<uint64_t> buffer(size / 8 + 1);
    _FeatureExtractionDataType fe;
    EXPECT_EQ(0, FeatureExtraction_init(&fe, &p, buffer.data()));
    MultipleFeatureNormalizerType norm;
    const int32_t decay = 0x800000;
    MultipleFeatureNormalizer_init(&norm, &decay);
    Vectors out;
    // Moves at most one vector from the normaliser to the output and returns false when none is
    // ready. Mode 2 still goes through the get, so its vectors become available at the same
    // moments as those of the other modes; only the pointer is then switched to the stored input.
    // The copy and the use of read_position must both come before the pop, which gives up that
    // frame.
    auto take = [&]() {
        int16_t* v = nullptr;
        if (MultipleFeatureNormalizer_get(&norm, mode == 1 ? 1 : 0, &v) != 0) return false;
        if (mode == 2) v = norm.ring[norm.read_position];
        out.emplace_back(v, v + 39);
        MultpleFeatureNormalizer_pop(&norm);
        return true;
    };
    for (size_t k = 0; k + 160 <= pcm.size(); k += 160) {
        int16_t* f = nullptr;
        if (FeatureExtraction_extract_feature(&fe, pcm.data() + k, &f) == 0) {
            // The normaliser gets a copy, so nothing it does to its argument can reach the front
            // end's own rows.
            int16_t copy[39];
            memcpy(copy, f, sizeof(copy));
            MultipleFeatureNormalizer_put(&norm, copy);
        }
        // Runs after every hop, even one that gave no front-end vector. With 100 hops the front
        // end gives 94 frames; the first 35 hops yield nothing here, the other 65 yield one vector
        // apiece, and the loop below drains the remaining 29.
        take();
    }
    while (take()) {
    }
    return out;
}

Vectors floatReference(const std::vector<int16_t>& pcm, int mode) {
    _FeatureExtractionParamType_f p = {160, 480, 39, U32_RAW_Hamming480, 1};
    uint32_t size = 0;
    FeatureExtraction_getTotalBufferSize_f(&p, &size);
    // With these parameters the float front end asks for 8120 bytes, which gives 1016 words or
    // 8128 bytes.
    std::vector<uint64_t> buffer(size / 8 + 1);
    _FeatureExtractionDataType_f fe;
    EXPECT_EQ(0, FeatureExtraction_init_f(&fe, &p, buffer.data()));
    MultipleFeatureNormalizerType_f norm;
    const float decay = 1.0f / 256.0f;
    MultipleFeatureNormalizer_init_f(&norm, &decay);
    Vectors out;
    auto take = [&]() {
        float* v = nullptr;
        if (MultipleFeatureNormalizer_get_f(&norm, mode == 1 ? 1 : 0, &v) != 0) return false;
        // The float ring is one flat array, so the position is multiplied by the 39 values of a
        // row; the fixed ring above is indexed by row directly.
        if (mode == 2) v = norm.ring + norm.read_position * 39;
        std::vector<short> row(39);
        // The float wrapper's recording form returns shorts, so the reference applies the same Q11
        // conversion and the comparison can be exact.
        for (int i = 0; i < 39; ++i) row[i] = fVoiceWakeupFeatureExtraction::ConvertToQ11(v[i]);
        out.push_back(row);
        MultpleFeatureNormalizer_pop_f(&norm);
        return true;
    };
    for (size_t k = 0; k + 160 <= pcm.size(); k += 160) {
        float hop[160];
        // The float front end works on samples times 8, so the 16-bit range becomes -262144 to
        // 262136.
        for (int i = 0; i < 160; ++i) hop[i] = pcm[k + i] * 8.0f;
        float* f = nullptr;
        if (FeatureExtraction_extract_feature_f(&fe, hop, &f) == 0) {
            float copy[39];
            memcpy(copy, f, sizeof(copy));
            MultipleFeatureNormalizer_put_f(&norm, copy);
        }
        take();
    }
    while (take()) {
    }
    return out;
}

TEST(FeatureExtraction, HopCountGivesVectorCount) {
    // k hops give k - 6 vectors when k - 6 >= 30, none otherwise; a trailing
    // part of a hop is never fed.
    for (int hops : {0, 1, 7, 30, 35, 36, 37, 60, 123}) {
        // 159 is the longest tail that does not complete a hop. Among the hop counts, 35 and 36
        // lie on the two sides of the limit: 29 frames give nothing, 30 frames give all 30.
        for (int extra : {0, 159}) {
            const std::vector<int16_t> pcm = speechLike(static_cast<size_t>(hops) * 160 + extra, 7);
            // The subtraction is done in int and compared before the cast; in size_t, 0 - 6 would
            // wrap to a huge count.
            const size_t expected = hops - 6 >= 30 ? static_cast<size_t>(hops - 6) : 0;
            for (int mode = 0; mode <= 2; ++mode) {
                SCOPED_TRACE(testing::Message() << "hops " << hops << " extra " << extra << " mode " << mode);
                EXPECT_EQ(expected, fixedRecording(pcm, mode).size());
                EXPECT_EQ(expected, floatRecording(pcm, mode).size());
                VoiceWakeupFeatureExtraction fe;
                ASSERT_EQ(0, fe.Init());
                // One spare vector is filled with a marker and included in the capacity passed
                // below. The marker must survive, which shows that the call writes only the
                // vectors it reports, even with room left.
                std::vector<short> out(expected * 39 + 39, 0x5a5a);
                EXPECT_EQ(static_cast<int>(expected),
                          fe.ExtractionFeatures(const_cast<short*>(pcm.data()), static_cast<int>(pcm.size()),
                                                mode, out.data(), static_cast<int>(expected + 1)));
                for (int i = 0; i < 39; ++i) EXPECT_EQ(0x5a5a, out[expected * 39 + i]);
            }
        }
    }
}

TEST(FeatureExtraction, ModesMatchFrontEndAndNormalizerDrivenDirectly) {
    const std::vector<int16_t> pcm = speechLike(16000, 11);
    for (int mode = 0; mode <= 2; ++mode) {
        SCOPED_TRACE(mode);
        const Vectors ref = fixedReference(pcm, mode);
        // Stops here on a wrong count, so that the fixed comparison below cannot pass on two empty
        // results.
        ASSERT_EQ(100u - 6u, ref.size());
        EXPECT_EQ(ref, fixedRecording(pcm, mode));
        EXPECT_EQ(floatReference(pcm, mode), floatRecording(pcm, mode));
    }
    // Mode 2 is unnormalised (front-end Q8 with c0 quartered), modes 0 and 1
    // normalised: the same frames differ between the modes.
    const Vectors raw = fixedRecording(pcm, 2), mra = fixedRecording(pcm, 0), mva = fixedRecording(pcm, 1);
    EXPECT_NE(raw, mra);
    EXPECT_NE(raw, mva);
    EXPECT_NE(mra, mva);
}

// Result 0 means a vector was delivered, 1 that more hops are needed, 2 that nothing can be given.
// Of the 60 hops, the last 25 deliver a vector and the flush adds 29, making the 54 that the
// recording form returns at once.
TEST(FeatureExtraction, FrameByFrameResultsAndTheBufferFormAgree) {
    const std::vector<int16_t> pcm = speechLike(60 * 160, 3);
    VoiceWakeupFeatureExtraction fe;
    ASSERT_EQ(0, fe.Init());
    Vectors hopByHop;
    for (int k = 0; k < 60; ++k) {
        short* v = nullptr;
        const int r = fe.ExtractFeature(const_cast<short*>(pcm.data()) + 160 * k, 1, &v);
        // The first vector needs 6 priming hops and 30 frames in the normaliser.
        EXPECT_EQ(k < 35 ? 1 : 0, r) << k;
        if (r == 0) hopByHop.emplace_back(v, v + 39);
    }
    short* v = nullptr;
    int flushed = 0;
    while (fe.ExtractFeature(nullptr, 1, &v) == 0) {
        hopByHop.emplace_back(v, v + 39);
        ++flushed;
    }
    EXPECT_EQ(29, flushed);
    // A flush on the drained extractor keeps returning 2, so a caller may loop on 0 without
    // counting.
    EXPECT_EQ(2, fe.ExtractFeature(nullptr, 1, &v));
    EXPECT_EQ(fixedRecording(pcm, 1), hopByHop);

    // The buffer form without a capacity writes the same vectors and returns 0.
    VoiceWakeupFeatureExtraction fe2;
    ASSERT_EQ(0, fe2.Init());
    // This overload is told no capacity, so the caller must size the buffer beforehand: 60 hops
    // less 6 for priming.
    std::vector<short> flat(54 * 39);
    EXPECT_EQ(0, fe2.ExtractionFeatures(const_cast<short*>(pcm.data()), static_cast<int>(pcm.size()), 1,
                                        flat.data()));
    for (size_t m = 0; m < hopByHop.size(); ++m) {
        EXPECT_TRUE(std::equal(hopByHop[m].begin(), hopByHop[m].end(), flat.begin() + 39 * m)) << m;
    }
}

TEST(FeatureExtraction, CapacityBoundsTheWrittenVectors) {
    const std::vector<int16_t> pcm = speechLike(80 * 160, 5);
    const Vectors all = fixedRecording(pcm, 0);
    ASSERT_EQ(74u, all.size());
    // Every room is below the 74 vectors available, so the capacity is what ends the writing. 73
    // would expose an overrun by a single vector, and room 0 goes with a null output pointer.
    for (int room : {0, 1, 40, 73}) {
        VoiceWakeupFeatureExtraction fe;
        ASSERT_EQ(0, fe.Init());
        std::vector<short> out(static_cast<size_t>(room) * 39 + 39, 0x1234);
        EXPECT_EQ(room, fe.ExtractionFeatures(const_cast<short*>(pcm.data()), static_cast<int>(pcm.size()), 0,
                                              room == 0 ? nullptr : out.data(), room));
        for (int m = 0; m < room; ++m) {
            EXPECT_TRUE(std::equal(all[m].begin(), all[m].end(), out.begin() + 39 * m)) << m;
        }
        for (int i = 0; i < 39; ++i) EXPECT_EQ(0x1234, out[static_cast<size_t>(room) * 39 + i]);
    }
}

TEST(FeatureExtraction, UndefinedModesAndMissingSetUpAreRefused) {
    const std::vector<int16_t> pcm = speechLike(50 * 160, 9);
    TavrikUserRecording rec(pcm.data(), static_cast<unsigned>(pcm.size()));
    short* v = nullptr;
    float* fv = nullptr;
    std::vector<short> out(50 * 39);
    for (int mode : {3, -1, 7}) {
        VoiceWakeupFeatureExtraction fe;
        ASSERT_EQ(0, fe.Init());
        // A valid mode would return 1 on this first hop, so 2 tells a refusal from priming.
        EXPECT_EQ(2, fe.ExtractFeature(const_cast<short*>(pcm.data()), mode, &v));
        EXPECT_EQ(2, fe.ExtractFeature(nullptr, mode, &v));
        // 8000 samples are 50 hops, enough for 44 vectors in a defined mode, so the failure comes
        // from the mode and not from a short input.
        EXPECT_EQ(-1, fe.ExtractionFeatures(const_cast<short*>(pcm.data()), 8000, mode, out.data()));
        EXPECT_EQ(-1, fe.ExtractionFeatures(const_cast<short*>(pcm.data()), 8000, mode, out.data(), 50));
        EXPECT_EQ(0u, fe.ExtractionFeatures(rec, mode).getNumFrames());
        fVoiceWakeupFeatureExtraction ff;
        ASSERT_EQ(0, ff.Init());
        EXPECT_EQ(2, ff.ExtractFeature(const_cast<short*>(pcm.data()), mode, &v));
        // The cast picks the float overload; a bare nullptr would fit the short form equally well.
        EXPECT_EQ(2, ff.ExtractFeature(static_cast<float*>(nullptr), mode, &fv));
        EXPECT_EQ(0u, ff.ExtractionFeatures(rec, mode).size());
    }
    // Without Init (and after Release) nothing runs.
    VoiceWakeupFeatureExtraction fe;
    EXPECT_EQ(2, fe.ExtractFeature(const_cast<short*>(pcm.data()), 0, &v));
    EXPECT_EQ(0u, fe.ExtractionFeatures(rec, 0).getNumFrames());
    fVoiceWakeupFeatureExtraction ff;
    ASSERT_EQ(0, ff.Init());
    ff.Release();
    EXPECT_EQ(2, ff.ExtractFeature(const_cast<short*>(pcm.data()), 0, &v));
    EXPECT_EQ(0u, ff.ExtractionFeatures(rec, 0).size());
}

TEST(FeatureExtraction, ShortRecordingsDigitalSilenceAndRepeatedInit) {
    // Fewer than 160 samples: no hop, an empty result.
    const std::vector<int16_t> shortPcm = speechLike(159, 1);
    EXPECT_TRUE(fixedRecording(shortPcm, 0).empty());
    EXPECT_TRUE(floatRecording(shortPcm, 0).empty());
    TavrikUserRecording empty;
    VoiceWakeupFeatureExtraction fe;
    ASSERT_EQ(0, fe.Init());
    EXPECT_EQ(0u, fe.ExtractionFeatures(empty, 0).getNumFrames());

    // The onset threshold is 0, so digital silence still gives vectors.
    const std::vector<int16_t> silence(40 * 160, 0);
    EXPECT_EQ(34u, fixedRecording(silence, 0).size());
    EXPECT_EQ(34u, floatRecording(silence, 2).size());

    // A second Init releases the first set-up and starts afresh: an object
    // re-initialised between recordings gives what fresh objects give.
    const std::vector<int16_t> a = speechLike(50 * 160, 21), b = speechLike(45 * 160, 22);
    TavrikUserRecording ra(a.data(), static_cast<unsigned>(a.size())), rb(b.data(), static_cast<unsigned>(b.size()));
    VoiceWakeupFeatureExtraction reused;
    fVoiceWakeupFeatureExtraction reusedF;
    // The second round calls Init again without Release. State left from the first recording would
    // change the fixed vectors or the counts: 44 vectors for a, 39 for b. The float side is
    // compared by count only.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, reused.Init());
        ASSERT_EQ(0, reusedF.Init());
        const TavrikUserRecording& r = i == 0 ? ra : rb;
        const std::vector<int16_t>& pcm = i == 0 ? a : b;
        TavrikAudioFeatureBuffer buf = reused.ExtractionFeatures(r, 0);
        Vectors got;
        for (unsigned f = 0; f < buf.getNumFrames(); ++f) {
            yrk::vector<short> row;
            buf.getFeature(f, row);
            got.emplace_back(row.begin(), row.end());
        }
        EXPECT_EQ(fixedRecording(pcm, 0), got);
        yrk::vector<yrk::vector<short>> gotF = reusedF.ExtractionFeatures(r, 1);
        EXPECT_EQ(floatRecording(pcm, 1).size(), gotF.size());
    }
}

// The expected values are the input times 2048, rounded to nearest with halves away from zero,
// then clamped to 16 bits. 0.00024 gives 0.49 and so 0, 0.00025 gives 0.51 and so 1. 16.0 would be
// 32768 and clamps to 32767, while -16.0 fits exactly. NaN becomes 0.
TEST(FeatureExtraction, FloatQ11Conversion) {
    const struct {
        float in;
        short out;
    } cases[] = {
        {16.0f, 32767},       {100.0f, 32767},   {-16.0f, -32768},        {-1.0e30f, -32768},
        {0.00024f, 0},        {0.00025f, 1},     {-0.00025f, -1},         {0.5f / 2048.0f, 1},
        {-0.5f / 2048.0f, -1}, {1.0f, 2048},     {-15.99951171875f, -32767}, {0.0f, 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, fVoiceWakeupFeatureExtraction::ConvertToQ11(c.in)) << c.in;

    // The 16-bit hop form is the float form on samples times 8, in Q11.
    const std::vector<int16_t> pcm = speechLike(45 * 160, 31);
    fVoiceWakeupFeatureExtraction a, b;
    ASSERT_EQ(0, a.Init());
    ASSERT_EQ(0, b.Init());
    int ready = 0;
    // The extra pass, k equal to 45, sends a null hop to both objects, so flushing is compared as
    // well.
    for (int k = 0; k <= 45; ++k) {
        float hop[160];
        float* fv = nullptr;
        short* sv = nullptr;
        const bool flush = k == 45;
        for (int i = 0; !flush && i < 160; ++i) hop[i] = pcm[160 * k + i] * 8.0f;
        const int ra = a.ExtractFeature(flush ? nullptr : hop, 0, &fv);
        const int rb = b.ExtractFeature(flush ? nullptr : const_cast<short*>(pcm.data()) + 160 * k, 0, &sv);
        ASSERT_EQ(ra, rb);
        // The output pointers are read only after a result of 0; during priming they are still
        // null.
        if (ra != 0) continue;
        ++ready;
        for (int i = 0; i < 39; ++i) EXPECT_EQ(fVoiceWakeupFeatureExtraction::ConvertToQ11(fv[i]), sv[i]);
    }
    // 45 hops make 39 frames, of which 29 are still held after the last hop. That leaves 10
    // vectors from hops and 1 from the flush, 11 in all.
    EXPECT_EQ(45 - 6 - 29 + 1, ready);  // the hops' vectors and the first flushed one
}

}  // namespace
