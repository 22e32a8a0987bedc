// Energy end-point detector and activity gate.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <vector>

#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

#include "dsp/basic_op.h"
#include "dsp/tavrik_math.h"
#include "engine/energy_epd.h"
#include "engine/front_end.h"
#include "engine/swbix.h"
#include "support/signal_synth.h"

namespace {

constexpr int16_t kRise = 1250;   // the engine's levels
constexpr int16_t kFall = -2761;

int32_t floor_div(int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Edge of a history given oldest first, straight from the filter's definition.
int16_t edge_by_hand(const int16_t* oldestFirst) {
    int32_t e = 0;
    for (int i = 0; i < 25; ++i) {
        int32_t term = floor_div(oldestFirst[i] * Epd_edge_taps[i], 65536);
        term = term > 32767 ? 32767 : (term < -32768 ? -32768 : term);
        e += term;
        e = e > 32767 ? 32767 : (e < -32768 ? -32768 : e);
    }
    return static_cast<int16_t>(e);
}

TEST(Epd, TapsAreAntisymmetricAndSumToZero) {
    int32_t sum = 0;
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(Epd_edge_taps[24 - i], -Epd_edge_taps[i]) << i;
        sum += Epd_edge_taps[i];
    }
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(Epd_edge_taps[12], 0);
    EXPECT_EQ(Epd_edge_taps[0], -774);
    EXPECT_EQ(Epd_edge_taps[11], -5794);
}

TEST(Epd, PrimingThenConstantInputStaysSilent) {
    Epd epd;
    ASSERT_EQ(Epd_init(&epd, kRise, kFall), 0);
    int16_t st = -1;
    for (int i = 1; i <= 24; ++i) {
        ASSERT_EQ(Epd_process(&epd, 5000, &st), 2) << i;
        EXPECT_EQ(st, -1);  // nothing written while priming
    }
    ASSERT_EQ(Epd_process(&epd, 5000, &st), 0);
    EXPECT_EQ(st, 1);
    // The taps sum to 0, but each product is floored: a constant history
    // gives an edge of at most -12 (one unit per tap pair), far from both levels.
    int16_t e = 1;
    ASSERT_EQ(Epd_compute_edge(&epd, &e), 0);
    EXPECT_LE(e, 0);
    EXPECT_GE(e, -12);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(Epd_process(&epd, 5000, &st), 0);
        ASSERT_EQ(st, 1);
    }
    EXPECT_EQ(epd.writeIndex, (25 + 100) % 25);
    Epd_reinit(&epd);  // a zero history gives exactly 0
    for (int i = 0; i < 25; ++i) Epd_process(&epd, 0, &st);
    Epd_compute_edge(&epd, &e);
    EXPECT_EQ(e, 0);
}

TEST(Epd, EdgeReadsTheRingOldestFirst) {
    Epd epd;
    Epd_init(&epd, kRise, kFall);
    int16_t st;
    // 30 values of a ramp: the ring then holds 5..29 with the oldest (5) at
    // writeIndex 5.
    for (int i = 0; i < 30; ++i) Epd_process(&epd, static_cast<int16_t>(100 * i), &st);
    ASSERT_EQ(epd.writeIndex, 5);
    int16_t ordered[25];
    for (int i = 0; i < 25; ++i) ordered[i] = static_cast<int16_t>(100 * (5 + i));
    int16_t e = 0;
    Epd_compute_edge(&epd, &e);
    EXPECT_EQ(e, edge_by_hand(ordered));
    EXPECT_GT(e, 0);  // rising energy
}

// Feeds c0 values after priming on `base`; returns the states.
std::vector<int16_t> drive(Epd* epd, const std::vector<int16_t>& c0) {
    std::vector<int16_t> states;
    for (int16_t v : c0) {
        int16_t st = 0;
        if (Epd_process(epd, v, &st) == 0) states.push_back(st);
    }
    return states;
}

std::vector<int16_t> repeat(int16_t v, int n) { return std::vector<int16_t>(static_cast<size_t>(n), v); }
std::vector<int16_t> operator+(std::vector<int16_t> a, const std::vector<int16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Epd, StateMachineRiseSpeechFallingHangoverAndEnd) {
    Epd epd;
    Epd_init(&epd, kRise, kFall);
    // Quiet, a step up by 4000 (rising edge), a step down by 4000 (falling
    // edge), then quiet long enough for the hangover.
    std::vector<int16_t> c0 = repeat(8000, 40) + repeat(12000, 40) + repeat(8000, 120);
    std::vector<int16_t> st = drive(&epd, c0);
    ASSERT_EQ(st.size(), c0.size() - 24);
    // The index (into st) where each state first appears.
    auto first = [&](int16_t s) {
        for (size_t i = 0; i < st.size(); ++i)
            if (st[i] == s) return static_cast<int>(i);
        return -1;
    };
    int rising = first(2), speech = first(4), falling = first(5), end = first(3);
    ASSERT_GT(rising, 0);
    EXPECT_EQ(st[0], 1);
    EXPECT_GT(speech, rising);
    EXPECT_GT(falling, speech);
    ASSERT_GT(end, falling);
    // Falling is entered with hangover 0; the 50th frame after it ends.
    EXPECT_EQ(end - falling, 50);
    for (int i = falling; i < end; ++i) EXPECT_EQ(st[static_cast<size_t>(i)], 5) << i;
    // The end lasts until reinit, whatever follows.
    std::vector<int16_t> more = drive(&epd, repeat(20000, 30) + repeat(0, 30));
    for (int16_t s : more) EXPECT_EQ(s, 3);
    Epd_reinit(&epd);
    EXPECT_EQ(epd.state, 1);
    EXPECT_EQ(epd.primed, 0);
    EXPECT_EQ(epd.writeIndex, 0);
    EXPECT_EQ(epd.rise, kRise);
    EXPECT_EQ(epd.fall, kFall);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(epd.history[i], 0);
}

TEST(Epd, FallingStateReturnsToRisingOrSpeech) {
    // Put the detector in state 5 by hand, with a history whose edge is
    // chosen: a ramp of slope s gives an edge proportional to s.
    struct Case {
        int slope;
        int16_t expected;
    } cases[] = {{0, 5}, {400, 2}, {-1200, 4}};
    for (const Case& c : cases) {
        Epd epd;
        Epd_init(&epd, kRise, kFall);
        epd.primed = 1;
        epd.state = 5;
        epd.hangover = 10;
        for (int i = 0; i < 24; ++i) epd.history[i] = static_cast<int16_t>(10000 + c.slope * i);
        epd.writeIndex = 24;
        int16_t st = 0;
        ASSERT_EQ(Epd_process(&epd, static_cast<int16_t>(10000 + c.slope * 24), &st), 0);
        EXPECT_EQ(st, c.expected) << c.slope;
        if (c.expected == 5) {
            EXPECT_EQ(epd.hangover, 11);
        }
    }
    Epd epd;
    Epd_init(&epd, kRise, kFall);
    epd.primed = 1;
    epd.state = 5;
    epd.hangover = 49;
    for (int i = 0; i < 25; ++i) epd.history[i] = 7;
    int16_t st = 0;
    Epd_process(&epd, 7, &st);
    EXPECT_EQ(st, 3);
    EXPECT_EQ(Epd_process(nullptr, 7, &st), 4);
    EXPECT_EQ(Epd_init(nullptr, 0, 0), 4);
}

TEST(Epd, WordInNoiseThroughTheFrontEnd) {
    // 1 s of noise floor, a 0.5 s word 40 dB above it, 1.5 s of floor.
    tsm_test::WordInNoise sig = tsm_test::synth_word_in_noise(16000, 8000, 24000, 6000, 30, 77);
    _FeatureExtractionParamType p = {160, 480, 39, aHammingTableL16Q13, 1, 8192};
    std::vector<uint64_t> buf(10840 / 8);
    _FeatureExtractionDataType fe;
    ASSERT_EQ(FeatureExtraction_init(&fe, &p, buf.data()), 0);
    Epd epd;
    Epd_init(&epd, kRise, kFall);
    std::vector<int16_t> states;  // per frame (frame n covers samples 160 n .. 160 n + 479)
    int priming = 0;
    for (size_t k = 0; k + 160 <= sig.samples.size(); k += 160) {
        int16_t* f = nullptr;
        if (FeatureExtraction_extract_feature(&fe, &sig.samples[k], &f) != 0) continue;
        int16_t st = 0;
        int r = Epd_process(&epd, f[12], &st);
        if (r == 2) {
            ++priming;
            states.push_back(0);
        } else {
            ASSERT_EQ(r, 0);
            states.push_back(st);
        }
    }
    EXPECT_EQ(priming, 24);
    auto first = [&](int16_t s) {
        for (size_t i = 0; i < states.size(); ++i)
            if (states[i] == s) return static_cast<int>(i);
        return -1;
    };
    const int wordBegin = static_cast<int>(sig.wordBegin / 160), wordEnd = static_cast<int>(sig.wordEnd / 160);
    for (int i = 24; i < wordBegin; ++i) ASSERT_EQ(states[static_cast<size_t>(i)], 1) << i;
    const int rising = first(2), speech = first(4), falling = first(5), end = first(3);
    // The edge filter looks 12 frames back: the onset shows within about 12
    // frames of the word's first frame, its end likewise.
    EXPECT_GE(rising, wordBegin);
    EXPECT_LE(rising, wordBegin + 14);
    EXPECT_GE(speech, wordEnd - 2);
    EXPECT_LE(speech, wordEnd + 14);
    EXPECT_GT(falling, speech);
    EXPECT_LE(falling, wordEnd + 26);
    EXPECT_EQ(end - falling, 50);
    EXPECT_EQ(states.back(), 3);
}

// ---- Activity gate -------------------------------------------------------

void put16(std::vector<uint8_t>& m, size_t off, int16_t v) {
    m[off] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xff);
    m[off + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}
void put32(std::vector<uint8_t>& m, size_t off, int32_t v) {
    for (int i = 0; i < 4; ++i) m[off + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// A map of `count` vectors with one gamma, scales and offsets; vectors zero.
std::vector<uint8_t> make_map(int32_t count, int16_t gamma, int16_t scale, int16_t offset) {
    std::vector<uint8_t> m(80 + 40 * static_cast<size_t>(count > 0 ? count : 0), 0);
    put32(m, 0, count);
    put16(m, 8, -2419);
    put16(m, 10, gamma);
    for (size_t i = 0; i < 16; ++i) {
        put16(m, 16 + 2 * i, scale);
        put16(m, 48 + 2 * i, offset);
    }
    return m;
}

TEST(SwBix, OneVectorScoreByHand) {
    // One vector at the origin, scale 1.0 (4096), offset 0; the feature sits
    // 400 units away in dimension 3 only: t = 400 * 4096, q = t^2 >> 16 =
    // 40960000, arg = (-gamma * q) >> 20, kernel e^(arg/65536) in Q23.
    const int16_t gamma = 13956;
    int16_t x[39] = {0};
    x[3] = 400;
    const int64_t t = 400 * 4096;
    const int32_t q = static_cast<int32_t>((t * t) >> 16);
    ASSERT_EQ(q, 40960000);
    const int64_t prod = -static_cast<int64_t>(gamma) * q;
    const int32_t arg = static_cast<int32_t>(-((-prod + (1 << 20) - 1) >> 20));  // floor of a negative
    const int32_t k = exp_compute(arg, 15, 8, 11819);
    ASSERT_GT(k, 600);  // about e^-8.3 in Q23: a small kernel,
    ASSERT_LT(k, 4096);  // so that alpha can place the score on any integer
    // Alphas whose score is exactly -4500 and -4501.
    auto score_for = [&](int16_t alpha) {
        std::vector<uint8_t> m = make_map(1, gamma, 4096, 0);
        put16(m, 80, alpha);
        int32_t s = 0;
        EXPECT_EQ(BinaryClassifier_compute_score(m.data(), x, &s), 0);
        int64_t expected = static_cast<int64_t>(k) * alpha;
        expected = expected >= 0 ? expected >> 12 : -((-expected + 4095) >> 12);
        EXPECT_EQ(s, expected) << alpha;
        return s;
    };
    int16_t a4500 = 0, a4501 = 0;
    for (int a = -1; a >= -32768 && (a4500 == 0 || a4501 == 0); --a) {
        int64_t v = static_cast<int64_t>(k) * a;
        int64_t s = -((-v + 4095) >> 12);
        if (s == -4500 && a4500 == 0) a4500 = static_cast<int16_t>(a);
        if (s == -4501 && a4501 == 0) a4501 = static_cast<int16_t>(a);
    }
    ASSERT_NE(a4500, 0);
    ASSERT_NE(a4501, 0);
    EXPECT_EQ(score_for(a4500), -4500);
    EXPECT_EQ(score_for(a4501), -4501);

    for (auto [alpha, below] : {std::pair<int16_t, int>{a4500, 0}, {a4501, 1}}) {
        std::vector<uint8_t> m = make_map(1, gamma, 4096, 0);
        put16(m, 80, alpha);
        SwBix gate;
        ASSERT_EQ(SwBix_init(&gate, SWBIX_DEFAULT_THRESHOLD, m.data()), 0);
        EXPECT_EQ(SwBix_process(&gate, x), below) << alpha;
        int32_t s = 0;
        SwBix_get_confidence(&gate, &s);
        EXPECT_EQ(s, below ? -4501 : -4500);
    }
}

TEST(SwBix, KernelLimitsEmptyMapAndOffsetWrap) {
    int16_t x[39] = {0};
    int32_t s = 1;
    // S = 0 (and negative) scores 0.
    std::vector<uint8_t> empty = make_map(0, 683, 4096, 0);
    EXPECT_EQ(BinaryClassifier_compute_score(empty.data(), x, &s), 0);
    EXPECT_EQ(s, 0);
    std::vector<uint8_t> negative = make_map(0, 683, 4096, 0);
    put32(negative, 0, -5);
    EXPECT_EQ(BinaryClassifier_compute_score(negative.data(), x, &s), 0);
    EXPECT_EQ(s, 0);
    // Distance 0: kernel 1.0 (2^23), alpha +1 gives 2^23.
    std::vector<uint8_t> one = make_map(1, 683, 4096, 0);
    put16(one, 80, 4096);
    BinaryClassifier_compute_score(one.data(), x, &s);
    EXPECT_EQ(s, 1 << 23);
    // A negative gamma drives the argument above ln 256: kernel 0x7fffffff,
    // and the sum saturates.
    std::vector<uint8_t> big = make_map(2, -32768, 4096, 0);
    put16(big, 80, 4096);
    put16(big, 120, 4096);
    x[0] = 300;
    clearOverflow();
    BinaryClassifier_compute_score(big.data(), x, &s);
    EXPECT_EQ(s, 0x7fffffff);
    EXPECT_EQ(isOverflow(), 1);
    clearOverflow();
    // Far away: the kernel is 0.
    x[0] = 3000;  // t^2 reaches 2^47: the distance term saturates
    std::vector<uint8_t> far = make_map(1, 32767, 4096, 0);
    put16(far, 80, 4096);
    BinaryClassifier_compute_score(far.data(), x, &s);
    EXPECT_EQ(s, 0);
    // x - offset wraps in 16 bits: 32767 - (-1) is -32768, not 32768, so
    // with scale 1 and the vector's component 0 the distance is the same as
    // for x = -32768, offset 0.
    int16_t a[39] = {0}, b[39] = {0};
    a[5] = 32767;
    b[5] = -32768;
    std::vector<uint8_t> m1 = make_map(1, 2, 1, -1), m0 = make_map(1, 2, 1, 0);
    put16(m1, 80, 4096);
    put16(m0, 80, 4096);
    int32_t sa = 0, sb = 0;
    BinaryClassifier_compute_score(m1.data(), a, &sa);
    BinaryClassifier_compute_score(m0.data(), b, &sb);
    EXPECT_EQ(sa, sb);
}

TEST(SwBix, SizedInitChecksTheVectorsFit) {
    SwBix gate;
    std::vector<uint8_t> m = make_map(3, 683, 4096, 0);  // 200 bytes
    EXPECT_EQ(SwBix_init_sized(&gate, -4500, m.data(), 200), 0);
    EXPECT_EQ(SwBix_init_sized(&gate, -4500, m.data(), 199), 5);
    EXPECT_EQ(SwBix_init_sized(&gate, -4500, m.data(), 79), 5);
    put32(m, 0, 0x7fffffff);  // 80 + 40 S must not wrap
    EXPECT_EQ(SwBix_init_sized(&gate, -4500, m.data(), 200), 5);
    put32(m, 0, -1);
    EXPECT_EQ(SwBix_init_sized(&gate, -4500, m.data(), 80), 0);
    EXPECT_EQ(SwBix_init_sized(&gate, -4500, nullptr, 80), 4);
    EXPECT_EQ(SwBix_init_sized(nullptr, -4500, m.data(), 80), 4);
    EXPECT_EQ(BinaryClassifier_map_size(20), 880u);
    EXPECT_EQ(BinaryClassifier_check_map(binary_classifier_map, sizeof(binary_classifier_map)), 0);
}

TEST(SwBix, BuiltInMap) {
    SwBix gate;
    ASSERT_EQ(SwBix_init_default(&gate), 0);
    EXPECT_EQ(gate.threshold, -4500);
    EXPECT_EQ(gate.map, binary_classifier_map);
    EXPECT_EQ(SwBix_reinit(&gate), 0);
    EXPECT_EQ(BinaryClassifier_init(), 0);
    EXPECT_EQ(BinaryClassifier_reinit(), 0);
    const uint8_t* m = binary_classifier_map;
    int32_t s;
    int16_t unused, gamma;
    memcpy(&s, m, 4);
    memcpy(&unused, m + 8, 2);
    memcpy(&gamma, m + 10, 2);
    EXPECT_EQ(s, 20);
    EXPECT_EQ(unused, -2419);
    EXPECT_EQ(gamma, 683);
    for (int j = 0; j < 20; ++j) {
        int16_t alpha, zeros[3];
        memcpy(&alpha, m + 80 + 40 * j, 2);
        memcpy(zeros, m + 82 + 40 * j, 6);
        EXPECT_TRUE(alpha == 4096 || alpha == -4096) << j;
        EXPECT_EQ(zeros[0] | zeros[1] | zeros[2], 0) << j;
    }
}

// The gate's decision on the first frame after the onset gate opens, as the
// engine takes it (front-end stage 1, the row handed back at stage 0).
int gate_on_first_frame(const std::vector<int16_t>& x) {
    _FeatureExtractionParamType p = {160, 480, 39, aHammingTableL16Q13, 1, 8192};
    std::vector<uint64_t> buf(10840 / 8);
    _FeatureExtractionDataType fe;
    FeatureExtraction_init(&fe, &p, buf.data());
    SwBix gate;
    SwBix_init_default(&gate);
    for (size_t k = 0; k + 160 <= x.size(); k += 160) {
        int16_t* f = nullptr;
        FeatureExtraction_extract_feature(&fe, &x[k], &f);
        if (FeatureExtraction_first_cepstrum_ready(&fe) == 0) return SwBix_process(&gate, f);
    }
    return -1;
}

TEST(SwBix, BuiltInMapPassesSpeechAndRejectsBackground) {
    for (double rmsLevel : {8.0, 30.0, 100.0, 300.0})
        for (uint64_t seed : {1u, 2u})
            EXPECT_EQ(gate_on_first_frame(tsm_test::synth_noise(rmsLevel, 4800, seed)), 1) << rmsLevel << " " << seed;
    for (double amp : {1500.0, 4000.0, 10000.0})
        for (double f0 : {120.0, 180.0}) {
            std::vector<int16_t> w = tsm_test::synth_word(f0, amp, 6400);
            std::vector<int16_t> body(w.begin() + 1600, w.end());
            EXPECT_EQ(gate_on_first_frame(tsm_test::with_noise_floor(body, 20, 9)), 0) << amp << " " << f0;
        }
}

}  // namespace

// ---- Seed corpus of the front_end_epd fuzz target --------------------------
// Writes the seeds when TSM_WRITE_FUZZ_CORPUS names the corpus root:
//   TSM_WRITE_FUZZ_CORPUS=fuzz/corpus build/<dir>/test_engine --gtest_filter='FrontEndEpdCorpus.*'

namespace {

struct Seed {
    std::vector<uint8_t> bytes;
    void u8(unsigned v) { bytes.push_back(static_cast<uint8_t>(v)); }
    void u16(unsigned v) {
        u8(v & 0xffu);
        u8((v >> 8) & 0xffu);
    }
    void u32(uint32_t v) {
        u16(v & 0xffffu);
        u16(v >> 16);
    }
    void pcm(const std::vector<int16_t>& x) {
        for (int16_t v : x) u16(static_cast<uint16_t>(v));
    }
    void header(unsigned flags, unsigned shift, unsigned window, unsigned features, uint32_t onset, int rise,
                int fall, int gateThreshold) {
        u8(flags);
        u16(shift);
        u16(window);
        u8(features);
        u32(onset);
        u16(static_cast<uint16_t>(rise));
        u16(static_cast<uint16_t>(fall));
        u16(static_cast<uint16_t>(gateThreshold));
    }
};

}  // namespace

TEST(FrontEndEpdCorpus, WriteSeeds) {
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "set TSM_WRITE_FUZZ_CORPUS to write the seeds";
    std::vector<std::pair<const char*, Seed>> seeds;
    {
        Seed s;  // the engine's configuration on a short word in noise
        s.header(1, 160, 480, 39, 8192, kRise, kFall, -4500);
        s.pcm(tsm_test::synth_word_in_noise(1600, 3200, 1600, 6000, 30, 5).samples);
        seeds.push_back({"engine_word", s});
    }
    {
        Seed s;  // also the single steps, on a chirp
        s.header(1 | 8, 160, 480, 39, 8192, kRise, kFall, -4500);
        s.pcm(tsm_test::synth_chirp(100, 7000, 12000, 2400));
        seeds.push_back({"steps_chirp", s});
    }
    {
        Seed s;  // statics only, a 320 window from the input, shift 100
        s.header(2, 100, 320, 13, 0, kRise, kFall, 0);
        for (int i = 0; i < 320; ++i) s.u16(static_cast<uint16_t>(4096 + 16 * (i % 200)));
        s.pcm(tsm_test::synth_noise(3000, 3000, 8));
        seeds.push_back({"window320", s});
    }
    {
        Seed s;  // a one-vector map from the input, on a tone
        s.header(1 | 4, 160, 480, 39, 0, kRise, kFall, -4500);
        s.u16(120);
        s.u32(1);
        s.u32(0);
        s.u16(static_cast<uint16_t>(-2419));
        s.u16(683);
        s.u32(0);
        for (int i = 0; i < 16; ++i) s.u16(2048);
        for (int i = 0; i < 16; ++i) s.u16(0);
        s.u16(static_cast<uint16_t>(-4096));
        for (int i = 0; i < 19; ++i) s.u16(static_cast<uint16_t>(100 * i));
        s.pcm(tsm_test::synth_tone(440, 8000, 1600));
        seeds.push_back({"map_tone", s});
    }
    {
        Seed s;  // refused: zero shift
        s.header(1, 0, 480, 39, 0, kRise, kFall, 0);
        s.pcm(std::vector<int16_t>(64, 100));
        seeds.push_back({"zero_shift", s});
    }
    {
        Seed s;  // silence through an open gate
        s.header(1, 160, 480, 39, 0, kRise, kFall, -4500);
        s.pcm(std::vector<int16_t>(160 * 12, 0));
        seeds.push_back({"silence", s});
    }
    for (auto& [name, seed] : seeds) {
        EXPECT_TRUE(tsm_test::write_fuzz_seed("front_end_epd", name, seed.bytes)) << name;
    }
}
