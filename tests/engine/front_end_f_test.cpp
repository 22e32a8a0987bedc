// Floating-point front end and end-point detector: sizes, priming, the whole
// pipeline against a double-precision reference, the band floor, the FFT.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <cfloat>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/energy_epd.h"
#include "engine/float/fft_f.h"
#include "engine/float/front_end_f.h"
#include "engine/float/front_end_f_vec.h"
#include "support/signal_synth.h"

namespace {

constexpr int kHop = 160;
constexpr int kWindow = 480;
constexpr double kPi = 3.14159265358979323846;

_FeatureExtractionParamType_f standard_params() {
    _FeatureExtractionParamType_f p{};
    p.shift = kHop;
    p.window = kWindow;
    p.numFeatures = 39;
    p.windowTable = F32_Hamming480;
    p.deltaFlag = 1;
    return p;
}

struct FrontEnd {
    _FeatureExtractionDataType_f state{};
    std::vector<uint64_t> buffer;
    explicit FrontEnd(const _FeatureExtractionParamType_f& p) {
        uint32_t size = 0;
        EXPECT_EQ(FeatureExtraction_getTotalBufferSize_f(&p, &size), 0);
        buffer.assign(size / 8 + 1, 0);
        EXPECT_EQ(FeatureExtraction_init_f(&state, &p, buffer.data()), 0);
    }
    // Feeds 16-bit samples hop by hop (scaled by 8); collects every vector.
    std::vector<std::vector<float>> run(const std::vector<int16_t>& pcm, std::vector<int>* results = nullptr) {
        std::vector<std::vector<float>> out;
        const uint32_t shift = state.params.shift;
        for (size_t pos = 0; pos + shift <= pcm.size(); pos += shift) {
            std::vector<float> hop(shift);
            for (uint32_t i = 0; i < shift; ++i) hop[i] = static_cast<float>(pcm[pos + i]) * 8.0f;
            float* f = nullptr;
            int r = FeatureExtraction_extract_feature_f(&state, hop.data(), &f);
            if (results) results->push_back(r);
            if (r == 0) out.emplace_back(f, f + 39);
        }
        return out;
    }
};

// Double-precision reference of the whole pipeline: the same steps with
// every table computed from its formula and a direct DFT.
class Reference {
public:
    Reference() {
        for (int n = 0; n < kWindow; ++n) window_[n] = 0.54 - 0.46 * cos(2.0 * kPi * n / (kWindow - 1));
        auto mel = [](double f) { return 1127.0 * log(1.0 + f / 700.0); };
        double pts[24];
        for (int j = 0; j < 24; ++j) pts[j] = mel(0.0) + (mel(8000.0) - mel(0.0)) * j / 23.0;
        for (int b = 0; b < 22; ++b)
            for (int k = 0; k < 256; ++k) bank_[b][k] = 0.0;
        for (int k = 1; k < 256; ++k) {
            const double m = mel(31.25 * k);
            int j = 0;
            while (j + 1 < 23 && pts[j + 1] <= m) ++j;
            const double w = (pts[j + 1] - m) / (pts[j + 1] - pts[j]);
            if (j - 1 >= 0) bank_[j - 1][k] = w;
            if (j - 1 < 21) bank_[j][k] = 1.0 - w;
        }
    }

    // Statics (adjusted) of consecutive frames of a stream.
    std::vector<std::vector<double>> statics(const std::vector<int16_t>& pcm) const {
        std::vector<std::vector<double>> rows;
        double prev = 0.0;
        for (size_t start = 0; start + kWindow <= pcm.size(); start += kHop) {
            double y[kWindow], mean = 0.0;
            for (int i = 0; i < kWindow; ++i) mean += pcm[start + i] * 8.0;
            mean /= kWindow;
            for (int i = 0; i < kWindow; ++i) y[i] = pcm[start + i] * 8.0 - mean;
            double x[512] = {0};
            for (int i = 0; i < kWindow; ++i) x[i] = window_[i] * (y[i] - 0.97 * (i == 0 ? prev : y[i - 1]));
            prev = y[kWindow - 1];
            double bands[22] = {0};
            for (int k = 0; k < 256; ++k) {
                double re = 0.0, im = 0.0;
                for (int n = 0; n < 512; ++n) {
                    re += x[n] * cos(2.0 * kPi * k * n / 512.0);
                    im -= x[n] * sin(2.0 * kPi * k * n / 512.0);
                }
                const double mag = sqrt(re * re + im * im) / 256.0;
                for (int b = 0; b < 22; ++b) bands[b] += bank_[b][k] * mag;
            }
            std::vector<double> s(13);
            double lg[22], sum = 0.0;
            for (int b = 0; b < 22; ++b) {
                lg[b] = log10(bands[b] < 1.0 ? 1.0 : bands[b]);
                sum += lg[b];
            }
            for (int c = 0; c < 12; ++c) {
                double acc = 0.0;
                for (int b = 0; b < 22; ++b) acc += lg[b] * sqrt(2.0 / 22.0) * cos(kPi * (c + 1) * (b + 0.5) / 22.0);
                s[c] = 2.0 * acc * (1.0 + 11.0 * sin(kPi * (c + 1) / 22.0));
            }
            s[12] = 4.0 * sqrt(2.0 / 22.0) * sum;
            rows.push_back(s);
        }
        return rows;
    }

    // Full 39-value vectors: deltas with the edge copies v(-1) = v(-2) = v(0).
    static std::vector<std::vector<double>> with_deltas(const std::vector<std::vector<double>>& st) {
        auto delta = [](const std::vector<std::vector<double>>& v, size_t u, int d) {
            auto at = [&](long i) { return v[i < 0 ? 0 : static_cast<size_t>(i)][d]; };
            const long w = static_cast<long>(u);
            return (2.0 * (at(w + 2) - at(w - 2)) + (at(w + 1) - at(w - 1))) / 10.0;
        };
        std::vector<std::vector<double>> d1(st.size() - 2, std::vector<double>(13));
        for (size_t u = 0; u < d1.size(); ++u)
            for (int d = 0; d < 13; ++d) d1[u][d] = delta(st, u, d);
        std::vector<std::vector<double>> out;
        for (size_t u = 0; u + 2 < d1.size(); ++u) {
            std::vector<double> row(st[u]);
            row.insert(row.end(), d1[u].begin(), d1[u].end());
            for (int d = 0; d < 13; ++d) row.push_back(delta(d1, u, d));
            out.push_back(row);
        }
        return out;
    }

private:
    double window_[kWindow];
    double bank_[22][256];
};

TEST(FrontEndF, SizesPointersAndErrors) {
    _FeatureExtractionParamType_f p = standard_params();
    uint32_t size = 0;
    ASSERT_EQ(FeatureExtraction_getTotalBufferSize_f(&p, &size), 0);
    EXPECT_EQ(size, 8120u);
    const uint32_t expected[6] = {1920, 1920, 2048, 1024, 88, 1120};
    std::vector<uint8_t> area(8120);
    uint8_t* base = area.data();
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(FeatureExtraction_getBufferSize_f(&p, i, &size), 0);
        EXPECT_EQ(size, expected[i]) << i;
    }
    EXPECT_EQ(FeatureExtraction_getBufferSize_f(&p, 6, &size), 6);
    EXPECT_EQ(FeatureExtraction_getBufferSize_f(&p, -1, &size), 6);
    EXPECT_EQ(FeatureExtraction_getBufferSize_f(nullptr, 0, &size), 4);
    EXPECT_EQ(FeatureExtraction_getBufferPtr_f(&p, base, 0), base);
    EXPECT_EQ(FeatureExtraction_getBufferPtr_f(&p, base, 3), base + 1920 + 1920 + 2048);
    EXPECT_EQ(FeatureExtraction_getBufferPtr_f(&p, base, 7), nullptr);
    EXPECT_EQ(FeatureExtraction_getBufferPtr_f(nullptr, base, 1), nullptr);
    p.deltaFlag = 0;
    ASSERT_EQ(FeatureExtraction_getBufferSize_f(&p, 5, &size), 0);
    EXPECT_EQ(size, 160u);

    _FeatureExtractionDataType_f s{};
    std::vector<uint64_t> buf(2048);
    EXPECT_EQ(FeatureExtraction_init_f(nullptr, &p, buf.data()), 4);
    EXPECT_EQ(FeatureExtraction_init_f(&s, &p, nullptr), 4);
    EXPECT_EQ(FeatureExtraction_reinit_f(nullptr), 4);
    EXPECT_EQ(FeatureExtraction_stop_f(nullptr), 4);
    EXPECT_EQ(FeatureExtraction_stop(nullptr), 4);
    // Configurations that would reach past the buffers are refused.
    struct Bad { uint16_t shift, window; uint32_t features, delta; };
    const Bad bad[] = {{0, 480, 39, 1}, {481, 480, 39, 0}, {160, 600, 39, 0}, {160, 480, 12, 0},
                       {160, 480, 26, 1}, {160, 320, 39, 1}};
    for (const Bad& b : bad) {
        _FeatureExtractionParamType_f q = standard_params();
        q.shift = b.shift;
        q.window = b.window;
        q.numFeatures = b.features;
        q.deltaFlag = b.delta;
        EXPECT_EQ(FeatureExtraction_init_f(&s, &q, buf.data()), 5) << b.shift << " " << b.window;
    }
    // A window other than 480 or 320 is refused per call (here 400, no deltas).
    p = standard_params();
    p.deltaFlag = 0;
    p.window = 400;
    ASSERT_EQ(FeatureExtraction_init_f(&s, &p, buf.data()), 0);
    std::vector<float> hop(kHop, 0.0f);
    float* f = nullptr;
    EXPECT_EQ(FeatureExtraction_extract_feature_f(&s, hop.data(), &f), 5);
    EXPECT_EQ(FeatureExtraction_stop_f(&s), 0);
}

TEST(FrontEndF, PrimingStartsWithTheFirstHopAndRowsFollowTheRing) {
    FrontEnd fe(standard_params());
    // Even digital silence is not skipped: there is no onset gate.
    std::vector<int> results;
    const auto out = fe.run(std::vector<int16_t>(kHop * 10, 0), &results);
    ASSERT_EQ(results.size(), 10u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i], 2) << i;
    for (int i = 6; i < 10; ++i) EXPECT_EQ(results[i], 0) << i;
    // An all-zero frame: bands floor to 1.0, every log, cepstrum and delta is 0.
    for (const auto& v : out)
        for (float x : v) EXPECT_EQ(x, 0.0f);

    // Consecutive outputs come from consecutive rows modulo 7; prologue
    // refuses stages beyond the priming.
    FrontEnd fe2(standard_params());
    std::vector<float> hop(kHop, 1.0f);
    float* prev = nullptr;
    for (int call = 1; call <= 20; ++call) {
        float* f = nullptr;
        int r = FeatureExtraction_extract_feature_f(&fe2.state, hop.data(), &f);
        if (call >= 8) {
            const ptrdiff_t step = (f - prev) / 40;
            EXPECT_TRUE(step == 1 || step == -6) << call;
        }
        if (r == 0) prev = f;
    }
    EXPECT_EQ(FeatureExtraction_prologue_f(&fe2.state, hop.data(), &prev), 1);
    // reinit restarts the priming.
    ASSERT_EQ(FeatureExtraction_reinit_f(&fe2.state), 0);
    EXPECT_EQ(fe2.state.stage, -2);
    EXPECT_EQ(fe2.state.prevSample, 0.0f);
}

// The whole pipeline against the double reference. Tolerance: 2e-4 absolute
// plus 2e-4 relative per value (single-precision FFT, log10 and sums).
TEST(FrontEndF, MatchesDoubleReference) {
    const Reference ref;
    const std::vector<std::vector<int16_t>> signals = {
        tsm_test::with_noise_floor(tsm_test::synth_chirp(200.0, 6000.0, 9000.0, kHop * 40), 30.0, 7),
        tsm_test::synth_word_in_noise(kHop * 10, kHop * 20, kHop * 10, 12000.0, 50.0, 11).samples,
        tsm_test::synth_noise(3000.0, kHop * 30, 5),
    };
    for (size_t sig = 0; sig < signals.size(); ++sig) {
        FrontEnd fe(standard_params());
        const auto got = fe.run(signals[sig]);
        const auto want = Reference::with_deltas(ref.statics(signals[sig]));
        ASSERT_GE(got.size(), 20u);
        const size_t n = std::min(got.size(), want.size());
        double worst = 0.0;
        for (size_t u = 0; u < n; ++u)
            for (int d = 0; d < 39; ++d) {
                const double err = fabs(got[u][d] - want[u][d]);
                worst = std::max(worst, err / (1.0 + fabs(want[u][d])));
                ASSERT_LE(err, 2e-4 + 2e-4 * fabs(want[u][d])) << "signal " << sig << " frame " << u << " value " << d;
            }
        // A real signal moves the cepstra well away from zero.
        EXPECT_GT(fabs(got[5][12]), 1.0f);
        RecordProperty("worst_relative_error_" + std::to_string(sig), std::to_string(worst));
    }
}

TEST(FrontEndF, BandFloorIsTolerant) {
    float bands[22];
    for (float& b : bands) b = 10.0f;
    bands[0] = 0.9999999f;  // within FLT_EPSILON of 1.0: kept
    bands[1] = 0.99f;       // floored
    bands[2] = 0.0f;
    bands[3] = 1.0f;
    fSP_GetLogFilterBank(bands);
    EXPECT_FLOAT_EQ(bands[0], log10f(0.9999999f));
    EXPECT_LT(bands[0], 0.0f);
    EXPECT_EQ(bands[1], 0.0f);
    EXPECT_EQ(bands[2], 0.0f);
    EXPECT_EQ(bands[3], 0.0f);
    EXPECT_FLOAT_EQ(bands[4], 1.0f);
}

TEST(FrontEndF, RealFftMatchesDirectTransform) {
    tsm_test::SynthRandom rng(3);
    std::vector<float> buf(512);
    std::vector<double> x(512);
    for (int i = 0; i < 512; ++i) buf[i] = static_cast<float>(x[i] = rng.gaussian() * 1000.0);
    F32_r_fft(buf.data());
    EXPECT_EQ(buf[1], 0.0f);
    for (int k = 0; k < 256; ++k) {
        double re = 0.0, im = 0.0;
        for (int n = 0; n < 512; ++n) {
            re += x[n] * cos(2.0 * kPi * k * n / 512.0);
            im -= x[n] * sin(2.0 * kPi * k * n / 512.0);
        }
        EXPECT_NEAR(buf[2 * k], re / 256.0, 1e-3) << k;
        if (k > 0) {
            EXPECT_NEAR(buf[2 * k + 1], im / 256.0, 1e-3) << k;
        }
    }
}

// Frames for comparing the forms of a step bit for bit: seeded noise at
// several scales (down to subnormal halvings, up to overflow into inf and
// NaN), random bit patterns (every class of float), signed zeros, and
// noise with NaN, infinities, subnormals and the largest floats put in.
std::vector<std::vector<float>> edge_frames(size_t n) {
    std::vector<std::vector<float>> frames;
    tsm_test::SynthRandom rng(17);
    for (double scale : {1.0, 1000.0, 1e-38, 1e-30, 1e18, 1e36}) {
        std::vector<float> f(n);
        for (float& v : f) v = static_cast<float>(rng.gaussian() * scale);
        frames.push_back(f);
    }
    for (int round = 0; round < 4; ++round) {
        std::vector<float> f(n);
        for (float& v : f) {
            const uint32_t bits = static_cast<uint32_t>(rng.next() >> 32);
            memcpy(&v, &bits, sizeof v);
        }
        frames.push_back(f);
    }
    std::vector<float> zeros(n);
    for (size_t i = 0; i < n; ++i) zeros[i] = i % 3 == 0 ? -0.0f : 0.0f;
    frames.push_back(zeros);
    frames.push_back(std::vector<float>(n, -0.0f));
    const float specials[] = {NAN, -NAN, INFINITY, -INFINITY, FLT_MAX, -FLT_MAX, FLT_TRUE_MIN, -FLT_MIN, -0.0f};
    std::vector<float> mixed(n);
    for (size_t i = 0; i < n; ++i)
        mixed[i] = i % 7 == 3 ? specials[(i / 7) % 9] : static_cast<float>(rng.gaussian() * 100.0);
    frames.push_back(mixed);
    return frames;
}

// Every value's bits equal; a NaN matches any NaN (which of two NaN
// operands an operation passes on is the compiler's and the processor's
// choice, so NaN payloads are not part of a result).
void expect_same_bits(const float* want, const float* got, size_t n, const std::string& what) {
    size_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t a, b;
        memcpy(&a, &want[i], 4);
        memcpy(&b, &got[i], 4);
        if (a != b && !(isnan(want[i]) && isnan(got[i])) && ++bad <= 3)
            ADD_FAILURE() << what << " value " << i << ": " << want[i] << " vs " << got[i];
    }
    EXPECT_EQ(bad, 0u) << what;
}

// The twiddle tables of the last two spans are U32_phase_S's entries.
TEST(FrontEndF, FftTwiddleTablesAreThePhaseTableEntries) {
    for (int j = 0; j < 64; ++j) {
        EXPECT_EQ(memcmp(&F32_FftTwiddles128[j], &U32_phase_S[8 * j], 4), 0) << j;
        EXPECT_EQ(memcmp(&F32_FftTwiddles128[64 + j], &U32_phase_S[8 * j + 1], 4), 0) << j;
    }
    for (int j = 0; j < 128; ++j) {
        EXPECT_EQ(memcmp(&F32_FftTwiddles256[j], &U32_phase_S[4 * j], 4), 0) << j;
        EXPECT_EQ(memcmp(&F32_FftTwiddles256[128 + j], &U32_phase_S[4 * j + 1], 4), 0) << j;
    }
}

// The vector forms of the FFT and its real split give the scalar
// reference's bits; the public functions take the chosen form.
TEST(FrontEndF, FftFormsMatchTheScalarReferenceBitForBit) {
    const auto frames = edge_frames(512);
    for (size_t f = 0; f < frames.size(); ++f) {
        std::vector<float> ref(frames[f]);
        fft_f::c_fft_scalar(ref.data());
        std::vector<float> pub(frames[f]);
        F32_c_fft(pub.data());
        expect_same_bits(ref.data(), pub.data(), 512, "F32_c_fft frame " + std::to_string(f));
        std::vector<std::pair<std::string, std::function<void(float*)>>> forms;
#if defined(TSM_FFT_F_VEC4)
        forms.emplace_back("vec4", fft_f::c_fft_vec4);
#endif
#if defined(TSM_FFT_F_AVX)
        if (fft_f::has_avx()) forms.emplace_back("avx", fft_f::c_fft_avx);
#endif
        for (const auto& form : forms) {
            std::vector<float> got(frames[f]);
            form.second(got.data());
            expect_same_bits(ref.data(), got.data(), 512, form.first + " frame " + std::to_string(f));
        }
        // The split on the complex transform (and on the raw frame, so that
        // it too meets every class of value).
        for (const std::vector<float>* in : {static_cast<const std::vector<float>*>(&ref), &frames[f]}) {
            std::vector<float> want(*in);
            fft_f::r_split_scalar(want.data());
#if defined(TSM_FFT_F_VEC4)
            std::vector<float> got(*in);
            fft_f::r_split_vec4(got.data());
            expect_same_bits(want.data(), got.data(), 512, "split vec4 frame " + std::to_string(f));
#endif
#if defined(TSM_FFT_F_AVX)
            if (fft_f::has_avx()) {
                std::vector<float> got8(*in);
                fft_f::r_split_avx(got8.data());
                expect_same_bits(want.data(), got8.data(), 512, "split avx frame " + std::to_string(f));
            }
#endif
        }
        std::vector<float> real(frames[f]), want(frames[f]);
        F32_r_fft(real.data());
        fft_f::c_fft_scalar(want.data());
        fft_f::r_split_scalar(want.data());
        expect_same_bits(want.data(), real.data(), 512, "F32_r_fft frame " + std::to_string(f));
    }
}

// The magnitudes of every form are the plain loop's.
TEST(FrontEndF, PowerSpectrumFormsAreThePlainLoop) {
    const auto frames = edge_frames(512);
    for (size_t f = 0; f < frames.size(); ++f) {
        const std::vector<float>& x = frames[f];
        float want[256];
        for (int k = 0; k < 256; ++k) want[k] = sqrtf(x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]);
        using Form = void (*)(const float*, float*);
        std::vector<std::pair<std::string, Form>> forms = {{"public", fSP_GetPowerSpectrum},
                                                           {"base", front_end_f::power_spectrum_base}};
#if defined(TSM_PRE_AVX)
        if (__builtin_cpu_supports("avx")) forms.emplace_back("avx", front_end_f::power_spectrum_avx);
#endif
        for (const auto& form : forms) {
            float got[256];
            form.second(x.data(), got);
            expect_same_bits(want, got, 256, form.first + " frame " + std::to_string(f));
        }
    }
}

// The band sums, two bands per loop, are each band's plain sum in bin
// order, over magnitudes of every kind.
TEST(FrontEndF, FilterBankIsThePlainSumPerBand) {
    const auto frames = edge_frames(256);
    for (size_t f = 0; f < frames.size(); ++f) {
        float want[22], got[22];
        const float* w = F32_MelFBCoef;
        for (int b = 0; b < 22; ++b) {
            float sum = 0.0f;
            for (int k = MelFBIndex_f[2 * b]; k <= MelFBIndex_f[2 * b + 1]; ++k) sum += frames[f][k] * *w++;
            want[b] = sum;
        }
        fSP_GetFilterBank(frames[f].data(), got);
        expect_same_bits(want, got, 22, "frame " + std::to_string(f));
    }
}

// The cepstra of the vector form are the scalar form's, over log bands of
// every kind (the public step takes any floats); the column table is the
// DCT's transpose.
TEST(FrontEndF, CepstrumFormMatchesTheScalarReferenceBitForBit) {
    for (int b = 0; b < 22; ++b)
        for (int c = 0; c < 12; ++c) EXPECT_EQ(memcmp(&F32_DCTCoefT[b * 12 + c], &F32_DCTCoef[c * 22 + b], 4), 0);
    const auto frames = edge_frames(22);
    for (size_t f = 0; f < frames.size(); ++f) {
        float want[13], got[13];
        front_end_f::cepstrum_scalar(frames[f].data(), want);
        fSP_GetCepstrum(frames[f].data(), got);
        expect_same_bits(want, got, 13, "fSP_GetCepstrum frame " + std::to_string(f));
#if defined(TSM_F4)
        float vec[13];
        front_end_f::cepstrum_vec4(frames[f].data(), vec);
        expect_same_bits(want, vec, 13, "vec4 frame " + std::to_string(f));
#endif
    }
}

// Pre-processing against its plain form (the mean summed in order): the
// integer frames summed in any order where that is exact, and every frame
// that does not qualify. Values of magnitude up to about 2^(24 + z) / n
// (2^z dividing all) sit on both sides of the bound of the fast sum.
TEST(FrontEndF, PreProcessingMeanIsTheSequentialSum) {
    std::vector<float> window(512);
    tsm_test::SynthRandom rng(29);
    for (float& w : window) w = static_cast<float>(0.5 + rng.uniform());
    std::vector<std::vector<float>> frames;
    auto frame_of = [&](int32_t n, auto value) {
        std::vector<float> f(n);
        for (int32_t i = 0; i < n; ++i) f[i] = value(i);
        frames.push_back(f);
    };
    // The engine's frames: 16-bit samples times 8, full scale included.
    frame_of(480, [&](int32_t) { return static_cast<float>(static_cast<int32_t>(rng.uniform() * 65536.0) - 32768) * 8.0f; });
    frame_of(480, [&](int32_t i) { return i % 2 ? -262144.0f : 262136.0f; });
    frame_of(480, [&](int32_t) { return -262144.0f; });
    // Zeros, one value, short frames (no whole vector), a non-integer, NaN,
    // infinity, values at and beyond the 32-bit range.
    frame_of(480, [&](int32_t i) { return i % 5 ? 0.0f : -0.0f; });
    frame_of(1, [&](int32_t) { return -123456.0f; });
    frame_of(1, [&](int32_t) { return 0.25f; });
    frame_of(7, [&](int32_t i) { return static_cast<float>(i * 1000 - 3000); });
    frame_of(480, [&](int32_t i) { return i == 300 ? 0.5f : static_cast<float>(i * 8); });
    frame_of(480, [&](int32_t i) { return i == 479 ? 8.5f : static_cast<float>(i * 8); });
    frame_of(480, [&](int32_t i) { return i == 17 ? NAN : static_cast<float>(i * 8); });
    frame_of(480, [&](int32_t i) { return i == 2 ? -INFINITY : static_cast<float>(i * 8); });
    frame_of(320, [&](int32_t i) { return i == 9 ? -2147483648.0f : 8.0f; });
    frame_of(320, [&](int32_t i) { return i == 9 ? 2147483648.0f : 8.0f; });
    frame_of(512, [&](int32_t i) { return i % 3 ? 3e9f : -3e9f; });
    // Random integer frames around the bound, odd values and multiples of
    // powers of two up to 2^9, every length class.
    for (int trial = 0; trial < 600; ++trial) {
        const int32_t n = 1 + static_cast<int32_t>(rng.uniform() * 512.0);
        const int32_t z = static_cast<int32_t>(rng.uniform() * 10.0);
        const double limit = ldexp(1.0, 24 + z) / n * (0.25 + 1.5 * rng.uniform());
        const double step = ldexp(1.0, z);
        // Mostly one sign, so that the partial sums grow to near n times
        // the magnitude; the low bit of each multiple is random.
        frame_of(n, [&](int32_t) {
            const double sign = rng.uniform() < 0.15 ? -1.0 : 1.0;
            const double v = sign * (2.0 * floor((0.5 + 0.5 * rng.uniform()) * limit / step / 2.0) + 1.0) * step;
            return static_cast<float>(fabs(v) >= 2147483648.0 ? 0.0 : v);
        });
    }
    // Non-integers whose sum in another order would round differently.
    frame_of(480, [&](int32_t) { return static_cast<float>(rng.gaussian() * 1000.0); });
    frame_of(480, [&](int32_t i) { return static_cast<float>(i * 1001) + 0.375f; });
    for (size_t f = 0; f < frames.size(); ++f) {
        const std::vector<float>& x = frames[f];
        const int32_t n = static_cast<int32_t>(x.size());
        float sum = 0.0f;
        for (float v : x) sum += v;
        const float mean = sum / static_cast<float>(n);
        std::vector<float> wantCentered(n), wantFft(512, 0.0f);
        for (int32_t i = 0; i < n; ++i) wantCentered[i] = x[i] - mean;
        const float prev0 = 12.5f;
        wantFft[0] = window[0] * (wantCentered[0] - 0.97f * prev0);
        for (int32_t i = 1; i < n; ++i) wantFft[i] = window[i] * (wantCentered[i] - 0.97f * wantCentered[i - 1]);
        using Form = void (*)(const float*, float*, int32_t, const float*, float*, float*);
        std::vector<std::pair<std::string, Form>> forms = {{"public", fSP_PreProcessing},
                                                           {"base", front_end_f::pre_processing_base}};
#if defined(TSM_PRE_AVX)
        if (__builtin_cpu_supports("avx")) forms.emplace_back("avx", front_end_f::pre_processing_avx);
#endif
        // In place (the mean-removed frame over the frame) gives the same.
        {
            std::vector<float> inPlace(x), fft(512, 1.0f);
            float prev = prev0;
            fSP_PreProcessing(inPlace.data(), inPlace.data(), n, window.data(), &prev, fft.data());
            expect_same_bits(wantCentered.data(), inPlace.data(), n, "in place frame " + std::to_string(f));
            expect_same_bits(wantFft.data(), fft.data(), 512, "in place frame " + std::to_string(f));
        }
        for (const auto& form : forms) {
            std::vector<float> centered(n), fft(512, 1.0f);
            float prev = prev0;
            form.second(x.data(), centered.data(), n, window.data(), &prev, fft.data());
            const std::string what = form.first + " frame " + std::to_string(f) + " n " + std::to_string(n);
            expect_same_bits(wantCentered.data(), centered.data(), n, what);
            expect_same_bits(wantFft.data(), fft.data(), 512, what);
            expect_same_bits(&wantCentered[n - 1], &prev, 1, what);
        }
    }
}

TEST(FrontEndF, PreEmphasisEdgeIsTheTruePredecessorWhenWindowEqualsHop) {
    _FeatureExtractionParamType_f p = standard_params();
    p.deltaFlag = 0;
    p.window = 320;
    p.shift = 320;
    FrontEnd fe(p);
    std::vector<float> a(320), b(320);
    for (int i = 0; i < 320; ++i) {
        a[i] = static_cast<float>(i % 37) * 40.0f;
        b[i] = static_cast<float>((i * 7) % 53) * 30.0f;
    }
    float* f = nullptr;
    ASSERT_EQ(FeatureExtraction_extract_feature_f(&fe.state, a.data(), &f), 0);
    float meanA = 0.0f;
    for (float v : a) meanA += v;
    meanA /= 320.0f;
    EXPECT_EQ(fe.state.prevSample, a[319] - meanA);
    // The second frame's first sample is pre-emphasised against a's last one.
    float prev = fe.state.prevSample, centered[320], fft[512];
    fSP_PreProcessing(b.data(), centered, 320, F32_Hamming480, &prev, fft);
    EXPECT_EQ(fft[0], F32_Hamming480[0] * (centered[0] - 0.97f * (a[319] - meanA)));
    EXPECT_EQ(fft[1], F32_Hamming480[1] * (centered[1] - 0.97f * centered[0]));
    EXPECT_EQ(fft[320], 0.0f);
    ASSERT_EQ(FeatureExtraction_extract_feature_f(&fe.state, b.data(), &f), 0);
    EXPECT_EQ(fe.state.prevSample, prev);
    EXPECT_EQ(FeatureExtraction_build_one_block_f(&fe.state, nullptr), 4);
}

TEST(FrontEndF, EndPointDetectorFollowsTheFixedMachineWithTolerance) {
    Epd_f epd{};
    ASSERT_EQ(Epd_init_f(&epd, 39.0625f, -86.28125f), 0);
    int16_t st = 0;
    for (int i = 0; i < 24; ++i) EXPECT_EQ(Epd_process_f(&epd, &st, 5.0f), 2) << i;
    ASSERT_EQ(Epd_process_f(&epd, &st, 5.0f), 0);
    EXPECT_EQ(st, EPD_STATE_SILENCE);  // constant c0: edge 0
    float e = 1.0f;
    ASSERT_EQ(Epd_compute_edge_f(&epd, &e), 0);
    EXPECT_EQ(e, 0.0f);
    // A step up raises the edge past rise; a step down brings speech, then a
    // flat stretch counts 50 hangover frames to the end state.
    int16_t seen[6] = {0};
    for (int i = 0; i < 12; ++i) {
        Epd_process_f(&epd, &st, 200.0f);
        seen[st] = 1;
    }
    EXPECT_TRUE(seen[EPD_STATE_RISING]);
    for (int i = 0; i < 25 && st != EPD_STATE_SPEECH; ++i) Epd_process_f(&epd, &st, -200.0f);
    EXPECT_EQ(st, EPD_STATE_SPEECH);
    int frames = 0;
    while (st != EPD_STATE_END && frames < 200) {
        Epd_process_f(&epd, &st, -200.0f);
        ++frames;
    }
    EXPECT_EQ(st, EPD_STATE_END);
    Epd_process_f(&epd, &st, 500.0f);
    EXPECT_EQ(st, EPD_STATE_END);  // lasts until reinit
    ASSERT_EQ(Epd_reinit_f(&epd), 0);
    EXPECT_EQ(epd.state, EPD_STATE_SILENCE);
    EXPECT_EQ(epd.rise, 39.0625f);

    // An edge equal to rise counts as reaching it (rise is not greater).
    Epd_f eq{};
    Epd_init_f(&eq, 0.0f, -1.0f);
    for (int i = 0; i < 25; ++i) Epd_process_f(&eq, &st, 3.0f);
    EXPECT_EQ(st, EPD_STATE_RISING);
    EXPECT_EQ(Epd_process_f(nullptr, &st, 0.0f), 4);
}

}  // namespace
