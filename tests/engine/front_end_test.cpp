// Fixed-point front end: sizes, set-up checks, onset gate, priming timing,
// deltas, and agreement with a double-precision model of the same pipeline.
#include <math.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "dsp/basic_op.h"
#include "dsp/tavrik_math.h"
#include "engine/front_end.h"
#include "support/signal_synth.h"

namespace {

using tsm_test::synth_chirp;
using tsm_test::synth_noise;
using tsm_test::synth_tone;
using tsm_test::synth_word;

constexpr double kPi = 3.14159265358979323846;

// Baseline set-up that the tests change field by field. The window of 480 is exactly three shifts
// of 160, which is why a full frame first exists after three hops.
_FeatureExtractionParamType engine_params() {
    _FeatureExtractionParamType p;
    p.shift = 160;
    p.window = 480;
    p.numFeatures = 39;
    p.windowTable = aHammingTableL16Q13;
    p.deltaFlag = 1;
    p.onsetThreshold = 8192;
    return p;
}

// A front end with its own 8-byte aligned buffer.
struct FrontEnd {
    // The word-sized vector supplies the alignment and 11352 bytes, more than the 10840 this
    // configuration needs. The set-up code is stored rather than asserted, so tests can build a
    // refused front end and inspect it. Pass this struct by reference: a copied state would still
    // refer to the first object's buffer.
    explicit FrontEnd(const _FeatureExtractionParamType& p) : buffer(10840 / 8 + 64) {
        result = FeatureExtraction_init(&state, &p, buffer.data());
    }
    // `x` must hold one full shift of samples. A return of 0 means `*out` points at a finished
    // vector, 2 that there is none yet.
    int hop(const int16_t* x, int16_t** out) { return FeatureExtraction_extract_feature(&state, x, out); }
    _FeatureExtractionDataType state;
    std::vector<uint64_t> buffer;
    int result;
};

// Runs every whole hop of `x`; collects the vectors of the calls that return 0.
std::vector<std::vector<int16_t>> run(FrontEnd& fe, const std::vector<int16_t>& x, std::vector<int>* codes = nullptr) {
    std::vector<std::vector<int16_t>> out;
    // A trailing partial hop is dropped: 500 samples run hops at 0, 160 and 320, because 480 + 160
    // is past the end.
    for (size_t k = 0; k + 160 <= x.size(); k += 160) {
        int16_t* f = nullptr;
        int r = fe.hop(&x[k], &f);
        if (codes) codes->push_back(r);
        // The values are copied out because `f` points into a ring of seven rows that later hops
        // overwrite.
        if (r == 0) out.emplace_back(f, f + 40);  // 39 values and the unused slot
    }
    return out;
}

TEST(FrontEndSizes, SubBuffersTotalAndPointers) {
    _FeatureExtractionParamType p = engine_params();
    // 960 is 480 16-bit samples, 88 is 22 32-bit bands, and 560 is seven rows of 40 16-bit slots.
    // The six sizes add up to 10840.
    const uint32_t expected[6] = {960, 4096, 4112, 1024, 88, 560};
    uint32_t size = 0, offset = 0;
    // Only addresses into this storage are compared and it is never handed to init, so byte
    // alignment is enough.
    std::vector<uint8_t> storage(10840);
    uint8_t* base = storage.data();
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(FeatureExtraction_getBufferSize(&p, i, &size), 0);
        EXPECT_EQ(size, expected[i]) << i;
        EXPECT_EQ(FeatureExtraction_getBufferPtr(&p, base, i), base + offset) << i;
        offset += size;
    }
    // Index 6 is one past the last sub-buffer and gives the end of the block. Negative indices
    // clamp to the base, while anything further up gives null.
    EXPECT_EQ(FeatureExtraction_getBufferPtr(&p, base, 6), base + 10840);
    EXPECT_EQ(FeatureExtraction_getBufferPtr(&p, base, -3), static_cast<void*>(base));
    EXPECT_EQ(FeatureExtraction_getBufferPtr(&p, base, 7), nullptr);
    EXPECT_EQ(FeatureExtraction_getBufferPtr(nullptr, base, 1), nullptr);
    // A null base gives the offsets themselves.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(FeatureExtraction_getBufferPtr(&p, nullptr, 2)), 960u + 4096u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(FeatureExtraction_getBufferPtr(&p, nullptr, 6)), 10840u);
    ASSERT_EQ(FeatureExtraction_getTotalBufferSize(&p, &size), 0);
    EXPECT_EQ(size, 10840u);
    // The size query tells its errors apart: 6 for an index outside 0..5, 4 for a null argument.
    // Code 5, further down, is an unusable configuration.
    EXPECT_EQ(FeatureExtraction_getBufferSize(&p, 6, &size), 6);
    EXPECT_EQ(FeatureExtraction_getBufferSize(&p, -1, &size), 6);
    EXPECT_EQ(FeatureExtraction_getBufferSize(nullptr, 0, &size), 4);
    EXPECT_EQ(FeatureExtraction_getTotalBufferSize(nullptr, &size), 4);

    p.window = 320;
    p.numFeatures = 13;
    ASSERT_EQ(FeatureExtraction_getTotalBufferSize(&p, &size), 0);
    // The four sizes that do not depend on the window sum to 9320, and the other 7 round up to a
    // multiple of 8: 640 + 9327 = 9967, cut to 9960. A row for 13 features takes 16 slots, and
    // seven 16-bit rows cost 14 bytes per slot, so the total is 10184.
    EXPECT_EQ(size, ((320u * 2 + 9327) & ~7u) + 16 * 14);
    // A feature count whose ring does not fit 32 bits is refused, not wrapped.
    p.numFeatures = 0xfffffff0u;
    EXPECT_EQ(FeatureExtraction_getTotalBufferSize(&p, &size), 5);
}

TEST(FrontEndInit, RefusesConfigurationsThatReachPastTheBuffers) {
    // The onset gate reads windowTable[3i + 1] for each sample i of a hop, so the last index is 3
    // * shift - 2. A shift of 100 stops at 298, inside a 320 window, but 160 reaches 478. The 150
    // shift stays inside its 480 window and is refused for the deltas alone.
    struct Case {
        const char* what;
        uint16_t shift, window;
        uint32_t features, delta;
        int expected;
    } cases[] = {
        {"engine configuration", 160, 480, 39, 1, 0},
        {"320 window without deltas", 100, 320, 13, 0, 0},
        {"shift equal to the window", 160, 160, 13, 0, 5},  // gate reads windowTable[478]
        {"shift above the window", 200, 160, 13, 0, 5},
        {"gate reads past a 320 window", 160, 320, 39, 0, 5},
        {"zero shift", 0, 480, 39, 0, 5},
        {"window above the FFT", 160, 600, 39, 0, 5},
        {"deltas with 38 features", 160, 480, 38, 1, 5},
        {"deltas with a 320 window", 100, 320, 39, 1, 5},
        {"deltas with another shift", 150, 480, 39, 1, 5},
        {"fewer features than statics", 160, 480, 12, 0, 5},
    };
    // Long enough for the widest window in the list, so the table memory is valid in every case
    // and the result depends on the parameters alone.
    std::vector<int16_t> table(600, 8192);
    for (const Case& c : cases) {
        _FeatureExtractionParamType p = engine_params();
        p.shift = c.shift;
        p.window = c.window;
        p.numFeatures = c.features;
        p.deltaFlag = c.delta;
        p.windowTable = table.data();
        FrontEnd fe(p);
        EXPECT_EQ(fe.result, c.expected) << c.what;
    }
    _FeatureExtractionParamType p = engine_params();
    std::vector<uint64_t> buf(10840 / 8 + 2);
    _FeatureExtractionDataType st;
    // An address 4 past an 8-byte boundary is refused as a bad configuration (5), unlike the null
    // arguments below, which give 4.
    EXPECT_EQ(FeatureExtraction_init(&st, &p, reinterpret_cast<uint8_t*>(buf.data()) + 4), 5);
    EXPECT_EQ(FeatureExtraction_init(nullptr, &p, buf.data()), 4);
    EXPECT_EQ(FeatureExtraction_init(&st, nullptr, buf.data()), 4);
    EXPECT_EQ(FeatureExtraction_init(&st, &p, nullptr), 4);
    p.windowTable = nullptr;
    EXPECT_EQ(FeatureExtraction_init(&st, &p, buf.data()), 4);

    // Restores the window table that the previous check set to null.
    p = engine_params();
    ASSERT_EQ(FeatureExtraction_init(&st, &p, buf.data()), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(st.fftInput) % 2048, 0u);
    // The FFT input must start at a 2048-byte boundary strictly after the start of its area, so an
    // area that is itself aligned does not use its first byte. The 512 entries still have to end
    // within the 4096 bytes.
    EXPECT_GT(reinterpret_cast<uint8_t*>(st.fftInput), st.fftArea);
    EXPECT_LE(reinterpret_cast<uint8_t*>(st.fftInput + 512), st.fftArea + 4096);
    EXPECT_EQ(st.ringStride, 40u);
    // A fresh state has two priming steps ahead of it and a closed gate; reinit has to bring both
    // back.
    EXPECT_EQ(st.stage, -2);
    EXPECT_EQ(st.onsetWait, 1u);
}

TEST(FrontEndGate, SilenceNeverOpensAndReinitClosesAgain) {
    FrontEnd fe(engine_params());
    ASSERT_EQ(fe.result, 0);
    std::vector<int16_t> zeros(160, 0);
    int16_t* f = nullptr;
    for (int k = 0; k < 100; ++k) {
        ASSERT_EQ(fe.hop(zeros.data(), &f), 2);
        // The sense is inverted: 1 means not ready, and 0 is returned only when the first cepstrum
        // has just appeared.
        EXPECT_EQ(FeatureExtraction_first_cepstrum_ready(&fe.state), 1);
    }
    EXPECT_EQ(fe.state.stage, -2);  // dropped hops do not prime
    std::vector<int16_t> loud = synth_tone(700, 3000, 160);
    // The loud hop opens the gate but still returns 2, since one hop cannot fill the window or
    // supply the later rows the deltas need.
    EXPECT_EQ(fe.hop(loud.data(), &f), 2);
    EXPECT_EQ(fe.state.onsetWait, 0u);
    EXPECT_EQ(FeatureExtraction_reinit(&fe.state), 0);
    EXPECT_EQ(fe.state.onsetWait, 1u);
    EXPECT_EQ(fe.hop(zeros.data(), &f), 2);
    EXPECT_EQ(fe.state.stage, -2);
    EXPECT_EQ(FeatureExtraction_reinit(nullptr), 4);
    EXPECT_EQ(FeatureExtraction_first_cepstrum_ready(nullptr), 4);
    EXPECT_EQ(FeatureExtraction_extract_feature(nullptr, zeros.data(), &f), 4);
}

TEST(FrontEndGate, LevelJustBelowAndAboveTheThreshold) {
    // A hop of constant value v has level 8192 * v * rms(w[3i+1]) / 8192.
    FrontEnd fe(engine_params());
    int16_t* f = nullptr;
    // The RMS of a Hamming window is about 0.63, so a constant 1 has a level near 5160 and a
    // constant 2 near 10320, on either side of the 8192 threshold.
    std::vector<int16_t> one(160, 1), two(160, 2);
    EXPECT_EQ(fe.hop(one.data(), &f), 2);
    EXPECT_EQ(fe.state.onsetWait, 1u);  // rms(window) < 1, so level < 8192
    EXPECT_EQ(fe.hop(two.data(), &f), 2);
    EXPECT_EQ(fe.state.onsetWait, 0u);
}

// A delta reads two rows ahead and a delta-delta reads two deltas ahead, so row u is finished once
// the statics of row u + 4 exist. The first full frame comes with call 3, hence its complete
// vector with call 7.
TEST(FrontEndTiming, SeventhCallReturnsTheFrameOfTheThird) {
    FrontEnd fe(engine_params());
    // Statics-only reference front end over the same three hops.
    _FeatureExtractionParamType q = engine_params();
    q.deltaFlag = 0;
    FrontEnd ref(q);
    ASSERT_EQ(ref.result, 0);
    std::vector<int16_t> x = tsm_test::mix(synth_chirp(200, 3000, 4000, 160 * 20), synth_noise(50, 160 * 20, 7));
    int16_t* f = nullptr;
    int16_t* r = nullptr;
    int16_t expected[13];
    for (int call = 1; call <= 7; ++call) {
        const int16_t* hop = &x[160 * (call - 1)];
        int res = fe.hop(hop, &f);
        // The reference stops at three hops because without deltas it keeps writing the same row,
        // and a fourth hop would replace the frame being compared.
        if (call <= 3) ref.hop(hop, &r);
        if (call == 3) {
            memcpy(expected, r, sizeof(expected));
            EXPECT_EQ(FeatureExtraction_first_cepstrum_ready(&fe.state), 0);
        } else {
            EXPECT_EQ(FeatureExtraction_first_cepstrum_ready(&fe.state), 1) << call;
        }
        EXPECT_EQ(res, call < 7 ? 2 : 0) << "call " << call;
    }
    for (int i = 0; i < 13; ++i) EXPECT_EQ(f[i], expected[i]) << i;
    // Later outputs come from consecutive ring rows modulo 7.
    int16_t* prev = f;
    for (int call = 8; call <= 20; ++call) {
        ASSERT_EQ(fe.hop(&x[160 * (call - 1)], &f), 0);
        // Adding the ring length before the modulo handles the wrap: from row 6 to row 0 the
        // difference is -240, and -240 + 280 = 40.
        ptrdiff_t step = (f - prev + 7 * 40) % (7 * 40);
        EXPECT_EQ(step, 40) << call;
        prev = f;
    }
}

// Completed delta of row u from the statics, with the edge copies
// s(-1) = s(-2) = s(0), all in 16-bit wrapping arithmetic.
int16_t delta_of(const std::vector<std::vector<int16_t>>& rows, int u, int pos) {
    // Only the low end is clamped, so the caller must make sure that row u + 2 exists.
    auto s = [&](int i) { return static_cast<int32_t>(rows[static_cast<size_t>(i < 0 ? 0 : i)][static_cast<size_t>(pos)]); };
    // Least-squares slope over five rows, whose divisor is 2 * (1 + 4) = 10. Statics rising by 10
    // per row give 2 * 40 + 20 = 100, and so a delta of 10.
    int32_t sum = 2 * (s(u + 2) - s(u - 2)) + (s(u + 1) - s(u - 1));
    // The sum wraps to 16 bits before the division, and the division truncates toward zero. A sum
    // of 40000 becomes -25536 and then -2553; dividing first would give 4000.
    return static_cast<int16_t>(static_cast<int16_t>(static_cast<uint16_t>(sum)) / 10);
}

TEST(FrontEndDeltas, DeltasAndDeltaDeltasFollowTheFormulaExactly) {
    FrontEnd fe(engine_params());
    std::vector<int16_t> x = tsm_test::mix(synth_chirp(150, 6000, 6000, 160 * 60), synth_noise(200, 160 * 60, 3));
    auto rows = run(fe, x);
    ASSERT_GE(rows.size(), 50u);
    for (const auto& r : rows) ASSERT_EQ(r[39], 0);  // never written
    // The formula reads up to row u + 2, so leaving out the last four rows keeps every access in
    // range.
    const int n = static_cast<int>(rows.size()) - 4;
    for (int u = 0; u < n; ++u) {
        for (int d = 0; d < 13; ++d) {
            ASSERT_EQ(rows[static_cast<size_t>(u)][static_cast<size_t>(13 + d)], delta_of(rows, u, d)) << u << " " << d;
            // Delta-deltas apply the same formula to the delta columns 13..25, including the edge
            // copies, which here repeat the delta of row 0.
            ASSERT_EQ(rows[static_cast<size_t>(u)][static_cast<size_t>(26 + d)], delta_of(rows, u, 13 + d)) << u << " " << d;
        }
    }
}

TEST(FrontEndStatics, AllZeroFramesGiveZeroVectors) {
    _FeatureExtractionParamType p = engine_params();
    p.onsetThreshold = 0;  // opens on the first hop, even on silence
    FrontEnd fe(p);
    std::vector<int16_t> zeros(160 * 20, 0);
    std::vector<int> codes;
    auto rows = run(fe, zeros, &codes);
    EXPECT_EQ(codes[6], 0);
    // Twenty hops less the six that only prime leave fourteen vectors.
    ASSERT_EQ(rows.size(), 14u);
    for (const auto& r : rows)
        for (int i = 0; i < 39; ++i) ASSERT_EQ(r[static_cast<size_t>(i)], 0) << i;
}

TEST(FrontEndSteps, LogPowerAndSaturation) {
    int32_t bands[22];
    // Bands are floored at 128, which maps to a log of 0, so 127 and 128 both give 0 and no log is
    // negative.
    for (int b = 0; b < 22; ++b) bands[b] = 127;
    bands[1] = 128;
    bands[2] = 1 << 20;
    tavrikLib_log_filter_bank(bands);
    EXPECT_EQ(bands[0], 0);
    EXPECT_EQ(bands[1], 0);
    // The exact value is 13 * ln 2 * 2048 = 18454.3; the fixed-point logarithm lands one unit
    // lower, and the test pins that result.
    EXPECT_EQ(bands[2], 18453);  // ln(2^13) in Q11

    // Each entry packs the real part in the low 32 bits and the imaginary part in the high 32. The
    // last of the 257 bins has no power entry.
    std::vector<int64_t> spectrum(257, 0);
    int32_t power[256];
    // re = im = 2^30: (2^22)^2 * 2 = 2^45, saturates.
    spectrum[3] = static_cast<int64_t>((uint64_t(1) << 62) | (uint64_t(1) << 30));
    spectrum[4] = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(-512)));  // re -512 -> -2
    // The overflow flag is global and sticky. It is cleared first so that the check sees only this
    // call, and again at the end so that later tests start without it.
    clearOverflow();
    tavrikLib_get_power_spectrum(spectrum.data(), power);
    EXPECT_EQ(power[3], 0x7fffffff);
    EXPECT_EQ(isOverflow(), 1);
    // Both parts are shifted right by 8 before squaring: -512 becomes -2, whose square is 4.
    EXPECT_EQ(power[4], 4);
    EXPECT_EQ(power[0], 0);
    clearOverflow();
}

TEST(FrontEndTables, SpotValues) {
    EXPECT_EQ(aHammingTableL16Q13[0], 655);
    EXPECT_EQ(aHammingTableL16Q13[479], 655);
    EXPECT_EQ(aHammingTableL16Q13[239], 8191);
    // Bin 0 belongs to no band. An index of -1 marks a bin below the first band centre, which
    // feeds band 0 only.
    EXPECT_EQ(aMelIndex[0], -2);
    EXPECT_EQ(aMelWeightL16Q15[0], 0);
    EXPECT_EQ(aMelIndex[1], -1);
    EXPECT_EQ(aMelIndex[255], 21);
    // The lifter 1 + 11 sin(pi n / 22) in Q11, for n = 1..12. It peaks at n = 11 with 12 * 2048 =
    // 24576, so the entries on both sides of the peak are equal.
    const int16_t lifter[12] = {5254, 8394, 11406, 14227, 16800, 19073, 20999, 22540, 23663, 24346, 24576, 24346};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(aCepsWindowL16Q11[i], lifter[i]);
    EXPECT_EQ(aDctTableL16Q15[0][0], static_cast<int16_t>(32768.0 * sqrt(2.0 / 22) * cos(kPi * 0.5 / 22)));
}

// ---- Double-precision model of the same pipeline --------------------------

double mel(double f) { return 1127.0 * log(1.0 + f / 700.0); }

// The fixed pipeline quantises each bin's magnitude (|X|/256) to an integer
// (floors of re and im, a rounded square root with a cubic approximation), so
// each bin is good to about 1.2 + 0.2% of itself; tolLog carries that bound
// through a band and its logarithm (plus 0.002 for the log approximation).
struct Reference {
    double logBand[22];
    double cep[12];  // liftered
    double c0;
    double tolLog[22];
};

// Follows the fixed pipeline in its own scale: samples times 8, mean removed, pre-emphasis,
// window, a direct 512-point transform of the zero-padded frame, mel bands, logs and cosine
// transform. Working in the same scale lets the floor of 128 and the per-bin error bound apply
// unchanged.
Reference reference_statics(const int16_t* frame) {
    const int n = 480;
    std::vector<double> x(512, 0.0);
    double mean = 0;
    for (int i = 0; i < n; ++i) mean += 8.0 * frame[i];
    mean /= n;
    std::vector<double> y(n);
    for (int i = 0; i < n; ++i) y[static_cast<size_t>(i)] = 8.0 * frame[i] - mean;
    for (int i = n - 1; i >= 1; --i) x[static_cast<size_t>(i)] = y[static_cast<size_t>(i)] - 0.97 * y[static_cast<size_t>(i - 1)];
    // The first sample has no predecessor and is treated as its own: y - 0.97 y = 0.03 y.
    x[0] = 0.03 * y[0];
    for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] *= 0.54 - 0.46 * cos(2 * kPi * i / 479.0);
    double pts[24];
    // 22 overlapping triangles need 24 points equally spaced in mel, since each band spans three
    // neighbouring points.
    for (int j = 0; j < 24; ++j) pts[j] = mel(8000.0) * j / 23.0;
    double band[22] = {0}, err[22] = {0};
    for (int k = 1; k < 256; ++k) {
        double re = 0, im = 0;
        for (int i = 0; i < 512; ++i) {
            re += x[static_cast<size_t>(i)] * cos(2 * kPi * k * i / 512.0);
            im -= x[static_cast<size_t>(i)] * sin(2 * kPi * k * i / 512.0);
        }
        double mag = sqrt(re * re + im * im) / 256.0;
        double binErr = 1.2 + 0.002 * mag;
        // Bins are 31.25 Hz apart, which is 16000 / 512.
        double m = mel(31.25 * k);
        int j = 0;
        while (j + 1 < 23 && pts[j + 1] <= m) ++j;
        // The bin lies between points j and j + 1. Its share w goes to the band centred on point
        // j, which is band j - 1, and the rest to band j. At point j itself w is 1. The lowest
        // interval has no band below it and the highest none above, hence the two guards.
        double w = (pts[j + 1] - m) / (pts[j + 1] - pts[j]);
        if (j - 1 >= 0) {
            band[j - 1] += 4096.0 * w * mag;
            err[j - 1] += 4096.0 * w * binErr;
        }
        if (j - 1 < 21) {
            band[j] += 4096.0 * (1 - w) * mag;
            err[j] += 4096.0 * (1 - w) * binErr;
        }
    }
    Reference r;
    r.c0 = 0;
    for (int b = 0; b < 22; ++b) {
        r.logBand[b] = band[b] < 128 ? 0.0 : log(band[b] / 128.0);
        // The downward error is the larger one in a logarithm, so it sets the bound. If the error
        // reaches the band itself, the log could fall without limit, and 1e9 in effect switches
        // the check off.
        r.tolLog[b] = 0.002 + (band[b] > err[b] ? log(band[b] / (band[b] - err[b])) : 1e9);
        r.c0 += sqrt(2.0 / 22) * r.logBand[b];
    }
    for (int c = 0; c < 12; ++c) {
        double s = 0;
        for (int b = 0; b < 22; ++b) s += r.logBand[b] * sqrt(2.0 / 22) * cos(kPi * (c + 1) * (b + 0.5) / 22);
        r.cep[c] = s * (1 + 11 * sin(kPi * (c + 1) / 22));
    }
    return r;
}

// Statics of one 480-sample frame through the fixed-point front end
// (statics only, window = 480, three hops).
struct FixedStatics {
    int16_t row[13];
    int32_t logBand[22];
};
// A threshold of 0 opens the gate even for quiet frames, and without deltas each hop returns 0.
// The first two vectors come from a partly filled window, so only the one left by the third hop is
// used.
FixedStatics fixed_statics(const int16_t* frame) {
    _FeatureExtractionParamType p = engine_params();
    p.deltaFlag = 0;
    p.onsetThreshold = 0;
    FrontEnd fe(p);
    int16_t* f = nullptr;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(fe.hop(frame + 160 * k, &f), 0);
    FixedStatics s;
    memcpy(s.row, f, sizeof(s.row));
    // The logs are written over the band sums in place, so after a hop this array holds the log
    // bands of the latest frame. Both copies must be made before `fe` and its buffer go away.
    memcpy(s.logBand, fe.state.bands, sizeof(s.logBand));
    return s;
}

TEST(FrontEndReference, StaticsAgreeWithDoublePrecision) {
    // Stated tolerances, in feature units (1.0 = 256 in Q8): each cepstrum
    // before the lifter (the lifter scales the bound with its gain) and c0.
    // 22 truncated DCT terms of 1/256 and c0's terms truncated to 1/64 add a
    // bias of up to 0.09 and 0.1; the rest is the magnitude quantisation,
    // which dominates for the quiet noise floor (bin magnitudes of a few units).
    struct Signal {
        const char* name;
        std::vector<int16_t> x;
        double cepTol, c0Tol;
    } signals[] = {
        {"tone 1 kHz", tsm_test::with_noise_floor(synth_tone(1000, 3000, 480), 20, 1), 0.2, 0.25},
        {"chirp", synth_chirp(100, 7000, 2500, 480), 0.2, 0.25},
        {"noise", synth_noise(1000, 480, 11), 0.2, 0.25},
        {"word", tsm_test::with_noise_floor(synth_word(140, 5000, 480), 30, 5), 0.2, 0.25},
        {"quiet noise", synth_noise(20, 480, 12), 0.5, 0.5},
    };
    for (const Signal& s : signals) {
        Reference ref = reference_statics(s.x.data());
        FixedStatics fx = fixed_statics(s.x.data());
        for (int b = 0; b < 22; ++b)
            EXPECT_NEAR(fx.logBand[b] / 2048.0, ref.logBand[b], ref.tolLog[b]) << s.name << " band " << b;
        for (int c = 0; c < 12; ++c) {
            // The tolerance is stated before the lifter, so it grows with the gain: 0.2 becomes
            // about 0.51 for the first cepstrum and 2.4 for the eleventh.
            double gain = 1 + 11 * sin(kPi * (c + 1) / 22);
            EXPECT_NEAR(fx.row[c] / 256.0, ref.cep[c], s.cepTol * gain) << s.name << " c" << c + 1;
        }
        EXPECT_NEAR(fx.row[12] / 256.0, ref.c0, s.c0Tol) << s.name << " c0";
    }
}

TEST(FrontEndReference, PureToneFillsItsMelBand) {
    double pts[24];
    for (int j = 0; j < 24; ++j) pts[j] = mel(8000.0) * j / 23.0;
    for (double f : {300.0, 625.0, 1000.0, 1500.0, 2500.0, 4000.0, 6000.0}) {
        // Band b is centred on point b + 1.
        int expected = 0;
        for (int b = 1; b < 22; ++b)
            if (fabs(mel(f) - pts[b + 1]) < fabs(mel(f) - pts[expected + 1])) expected = b;
        std::vector<int16_t> x = tsm_test::with_noise_floor(synth_tone(f, 4000, 480), 10, 2);
        FixedStatics fx = fixed_statics(x.data());
        int best = 0;
        for (int b = 1; b < 22; ++b)
            if (fx.logBand[b] > fx.logBand[best]) best = b;
        EXPECT_EQ(best, expected) << f << " Hz";
    }
}

TEST(FrontEndOtherWindows, StaticsOnlyWindow320AndUnsupportedWindow) {
    _FeatureExtractionParamType p = engine_params();
    p.deltaFlag = 0;
    p.window = 320;
    p.shift = 100;
    p.numFeatures = 13;
    p.onsetThreshold = 0;
    std::vector<int16_t> table(320, 8192);
    p.windowTable = table.data();
    FrontEnd fe(p);
    ASSERT_EQ(fe.result, 0);
    std::vector<int16_t> x = synth_tone(500, 2000, 100);
    int16_t* f = nullptr;
    EXPECT_EQ(fe.hop(x.data(), &f), 0);
    EXPECT_EQ(f, fe.state.ring);  // without deltas the row never moves

    p.window = 400;
    std::vector<int16_t> t400(400, 8192);
    p.windowTable = t400.data();
    FrontEnd other(p);
    ASSERT_EQ(other.result, 0);
    // Init accepts a window of 400, since the gate's last index of 298 fits; the unsupported
    // length is reported only when a hop is processed.
    EXPECT_EQ(other.hop(x.data(), &f), 5);
}

}  // namespace

// The filter bank against its plain transcription: one saturating root and
// two saturating band sums per bin, in bin order, through the exported
// operations; random powers of every magnitude, and powers at the top of the
// range where the roots and the band sums saturate. The tables hold what the
// fast form relies on: weights within 0..32768 and bands -1..21 past bin 0.
TEST(FrontEndFilterBank, MatchesThePlainSaturatingSums) {
    for (int k = 1; k < FEATURE_EXTRACTION_NUM_BINS; ++k) {
        ASSERT_GE(aMelWeightL16Q15[k], 0);
        ASSERT_GE(aMelIndex[k], -1);
        ASSERT_LE(aMelIndex[k], FEATURE_EXTRACTION_NUM_BANDS - 1);
    }
    uint64_t s = 5;
    // A 64-bit linear congruential generator with a fixed seed, so each run sees the same powers.
    // The high half is returned because the low bits of such a generator repeat with short
    // periods.
    auto next = [&s]() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 32);
    };
    int saturated = 0;
    for (int trial = 0; trial < 300; ++trial) {
        int32_t power[FEATURE_EXTRACTION_NUM_BINS];
        for (int k = 0; k < FEATURE_EXTRACTION_NUM_BINS; ++k) {
            const uint32_t r = next();
            // Three kinds of trial in turn: powers within 1000 of the maximum to force saturation,
            // a random right shift of 0..31 to cover every magnitude, and raw 32-bit values that
            // include negative ones.
            power[k] = trial % 3 == 0   ? INT32_MAX - static_cast<int32_t>(r % 1000)
                       : trial % 3 == 1 ? static_cast<int32_t>(r >> (r % 32))
                                        : static_cast<int32_t>(r);
        }
        giOverflow = 0;
        int32_t want[FEATURE_EXTRACTION_NUM_BANDS] = {};
        for (int k = 1; k < FEATURE_EXTRACTION_NUM_BINS; ++k) {
            const int16_t mag = s16_saturate_s32(sqrt_compute(power[k], 41, 36));
            const int32_t b = aMelIndex[k];
            // A weight of 32768 would stand for 1.0, and the shift by 3 brings the product to the
            // 4096 scale of `full`. With magnitude 100 and weight 16384, a is 204800 and the other
            // band gets 409600 - 204800, so nothing is lost in the split.
            const int32_t a = (aMelWeightL16Q15[k] * mag) >> 3;
            const int32_t full = s32_saturate_s64(int64_t(mag) * 4096);
            // A bin adds at most 32767 * 4096, so sixteen full bins just fit in 32 bits and a
            // seventeenth saturates.
            if (b >= 0) want[b] = s32_add_s32_s32_sat(want[b], a);
            if (b < FEATURE_EXTRACTION_NUM_BANDS - 1) want[b + 1] = s32_add_s32_s32_sat(want[b + 1], full - a);
        }
        const int32_t want_flag = giOverflow;
        giOverflow = 0;
        int32_t got[FEATURE_EXTRACTION_NUM_BANDS];
        tavrikLib_get_filter_bank(power, got);
        // The flag must match as well as the sums, so a faster form may not hide or invent a
        // saturation.
        EXPECT_EQ(giOverflow, want_flag) << trial;
        for (int b = 0; b < FEATURE_EXTRACTION_NUM_BANDS; ++b) {
            ASSERT_EQ(got[b], want[b]) << trial << " band " << b;
            saturated += got[b] == INT32_MAX;
        }
    }
    // Makes sure the saturating path was really exercised; without it the comparison could pass on
    // small sums alone.
    EXPECT_GT(saturated, 0);
}
