// The network feature front end against a double-precision reference that
// is computed from the formulas (direct DFT, filters from the mel scale).
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "nn/frontend/mfcc.h"
#include "platform/android_log.h"
#include "support/signal_synth.h"
#include "support/speech_fixture.h"

namespace {

// Mel scale with a natural logarithm: 0 Hz maps to 0 and 8000 Hz to about 2840. Both filter banks
// divide that span into equal steps.
double mel(double f) { return 1127.0 * log(1.0 + f / 700.0); }

// w[i] is the weight of spectrum bin start + i. filters22 keeps just the bins inside the triangle,
// filters40 keeps all 256 bins with start 0, and Reference::process reads both through the same
// loop.
struct Filter {
    int start;
    std::vector<double> w;
};

// Triangles whose slopes are straight lines on the mel axis, so the weight comes from
// mel(frequency) and not from the frequency itself. Bins are 31.25 Hz apart, which is 16000 / 512.
// For m = 0 the upper edge is about 247 mel or 171 Hz, so the filter holds bins 1 to 5.
std::vector<Filter> filters22() {
    std::vector<Filter> out;
    const double top = mel(8000.0);
    for (int m = 0; m < 22; ++m) {
        const double lo = top * m / 23.0, c = top * (m + 1) / 23.0, hi = top * (m + 2) / 23.0;
        Filter f{-1, {}};
        for (int k = 0; k < 256; ++k) {
            const double x = mel(31.25 * k);
            // Strict comparisons leave out bins of weight zero on an edge. Bin 0 has mel 0, which
            // equals the lower edge of filter 0, so that filter starts at bin 1.
            if (x > lo && x < hi) {
                // The -1 marks a filter that has no bin yet, so the first bin found fixes start
                // and later ones leave it alone.
                if (f.start < 0) f.start = k;
                f.w.push_back(x <= c ? (x - lo) / (c - lo) : (hi - x) / (hi - c));
            }
        }
        out.push_back(f);
    }
    return out;
}

// Here the edges are equally spaced in mel but converted back to Hz first, so the slopes are
// straight lines in Hz. The same bin therefore gets other weights than under the rule of
// filters22, and the two functions can't share their weight formula.
std::vector<Filter> filters40() {
    std::vector<Filter> out;
    const double top = mel(8000.0);
    auto edge = [&](int j) { return 700.0 * (exp(top * j / 41.0 / 1127.0) - 1.0); };
    for (int m = 0; m < 40; ++m) {
        const double lo = edge(m), c = edge(m + 1), hi = edge(m + 2);
        Filter f{0, {}};
        for (int k = 0; k < 256; ++k) {
            const double x = 31.25 * k;
            // The smaller of the rising and the falling line is positive just inside the triangle;
            // the clamp to 0 covers the bins outside it.
            f.w.push_back(std::max(0.0, std::min((x - lo) / (c - lo), (hi - x) / (hi - c))));
        }
        out.push_back(f);
    }
    return out;
}

// Reference front end: the same hop bookkeeping, every frame computed anew
// in double precision.
class Reference {
public:
    // pcen holds four blocks of 40 values and is copied, so the caller's array isn't needed
    // afterwards. Mode 2 reads all 160 values and must be given them; the other modes ignore them.
    Reference(int mode, int threshold, const float* pcen = nullptr) : mode_(mode), threshold_(threshold) {
        if (pcen) pcen_.assign(pcen, pcen + 160);
        bank_ = mode == 0 ? filters22() : filters40();
    }

    // Returns true with `out` filled when this hop gives a feature vector.
    bool process(const int16_t* pcm, std::vector<double>& out) {
        // While waiting, a hop must have a root mean square above the threshold after truncation
        // to int. With threshold 10 a value of 10.9 becomes 10 and is still refused. A refused hop
        // touches neither the window nor the frame counter.
        if (waiting_) {
            double e = 0;
            for (int i = 0; i < 160; ++i) e += static_cast<double>(pcm[i]) * pcm[i];
            if (static_cast<int>(sqrt(e / 160.0)) <= threshold_) return false;
            waiting_ = false;
        }
        // The window holds the last three accepted hops of 160 samples, oldest first, so
        // consecutive frames overlap by 320 samples.
        window_.erase(window_.begin(), window_.begin() + 160);
        window_.insert(window_.end(), pcm, pcm + 160);
        // The counter starts at -3, so the first two accepted hops give -2 and -1 and return
        // early. The third gives 0, when the window holds no more of its initial zeros.
        if (++fc_ < 0) return false;

        std::vector<double> x(window_.begin(), window_.end());
        if (mode_ == 0) {
            double mean = 0;
            for (double v : x) mean += v;
            mean /= 480.0;
            for (double& v : x) v -= mean;
            // Runs from the end downwards so that x[i - 1] still holds its unfiltered value. Going
            // upwards would feed each result into the next sample. Sample 0 has no predecessor and
            // is treated as its own: 1 - 0.97 = 0.03.
            for (int i = 479; i >= 1; --i) x[i] -= 0.97 * x[i - 1];
            x[0] *= 0.03;
        } else if (mode_ != 1) {
            for (double& v : x) v /= 32768.0;
        }
        for (int n = 0; n < 480; ++n) x[n] *= 0.54 - 0.46 * cos(2.0 * M_PI * n / 479.0);
        std::vector<double> re(256), im(256);
        for (int k = 0; k < 256; ++k) {
            for (int n = 0; n < 480; ++n) {
                // The 480 samples count as padded with zeros to 512 points. The phase repeats
                // every 512 steps, so the remainder gives the same angle while keeping the
                // argument of cos and sin small and precise.
                const double a = -2.0 * M_PI * ((k * n) % 512) / 512.0;
                re[k] += x[n] * cos(a);
                im[k] += x[n] * sin(a);
            }
        }
        out.clear();
        // Mode 4 returns the spectrum itself: 256 pairs of real and imaginary parts, then a zero
        // pair in the place of bin 256, which makes 514 values.
        if (mode_ == 4) {
            for (int k = 0; k < 256; ++k) {
                out.push_back(re[k]);
                out.push_back(im[k]);
            }
            out.push_back(0);
            out.push_back(0);
            return true;
        }
        std::vector<double> spec(256), e;
        // Power spectrum. Mode 0 goes on to take the root and so sums magnitudes in its filters,
        // while modes 1, 2 and 3 sum powers.
        for (int k = 0; k < 256; ++k) spec[k] = re[k] * re[k] + im[k] * im[k];
        if (mode_ == 0)
            for (double& v : spec) v = sqrt(v);
        for (const Filter& f : bank_) {
            double acc = 0;
            for (size_t i = 0; i < f.w.size(); ++i) acc += spec[f.start + i] * f.w[i];
            e.push_back(acc);
        }
        if (mode_ == 3) { out = e; return true; }
        if (mode_ == 1) {
            for (double v : e) out.push_back(log(v));
            return true;
        }
        if (mode_ == 2) {
            // The smoothed energy starts as the first full frame, not as zero, and then follows
            // the input with weight 0.025. Hops that returned earlier don't reach this step and
            // leave M_ unchanged.
            if (M_.empty()) M_ = e;
            else for (int m = 0; m < 40; ++m) M_[m] = 0.975 * M_[m] + 0.025 * e[m];
            for (int m = 0; m < 40; ++m) {
                const double a = pcen_[m], d = pcen_[40 + m], r = pcen_[80 + m], s = pcen_[120 + m];
                // Written out, this is (e / (M + 1e-6)^a + d)^r - s. With d = 2, r = 0.5 and s =
                // sqrt(2), a filter energy of 0 gives sqrt(2) - sqrt(2), about 0.
                out.push_back(exp(r * log(e[m] / exp(a * log(M_[m] + 1e-6)) + d)) - s);
            }
            return true;
        }
        std::vector<double> c(13, 0.0);
        double sum = 0;
        for (int j = 0; j < 22; ++j) sum += log(e[j]);
        for (int k = 0; k < 12; ++k) {
            // Cosine transform of the log energies for k + 1 = 1 to 12. The zeroth term is kept
            // apart in c[12] and gets no sine weighting.
            for (int j = 0; j < 22; ++j) c[k] += log(e[j]) * sqrt(2.0 / 22.0) * cos(M_PI * (k + 1) * (j + 0.5) / 22.0);
            c[k] *= 1.0 + 11.0 * sin(M_PI * (k + 1) / 22.0);
        }
        c[12] = sqrt(2.0 / 22.0) * sum;
        // One entry is added for each frame with fc_ >= 0, so statics_[i] belongs to frame i and
        // the newest index equals fc_. The delta lookups below rely on this.
        statics_.push_back(c);
        if (fc_ < 4) return false;
        // The output lags four frames behind the input: the second delta of frame t needs delta(t
        // + 2), which needs statics_[t + 4]. With fc_ = 4, t is 0 and the highest index read is 4,
        // the newest entry.
        const int t = fc_ - 4;
        auto st = [&](int i) { return statics_[std::max(i, 0)]; };
        // Slope over five frames. For statics that rise by 1 per frame it gives 0.1 * (2 * 4 + 2)
        // = 1. Indices below 0 are clamped to frame 0 both here and in st, so delta(-2) equals
        // delta(0).
        auto delta = [&](int i) {
            std::vector<double> d(13);
            i = std::max(i, 0);
            for (int k = 0; k < 13; ++k)
                d[k] = 0.1 * (2 * (st(i + 2)[k] - st(i - 2)[k]) + (st(i + 1)[k] - st(i - 1)[k]));
            return d;
        };
        const std::vector<double> d0 = delta(t);
        std::vector<double> dd(13);
        for (int k = 0; k < 13; ++k)
            dd[k] = 0.1 * (2 * (delta(t + 2)[k] - delta(t - 2)[k]) + (delta(t + 1)[k] - delta(t - 1)[k]));
        // The vector has 12 + 13 + 13 = 38 values. The static c[12] is left out, but its first and
        // second deltas are included.
        for (int k = 0; k < 12; ++k) out.push_back(st(t)[k]);
        for (double v : d0) out.push_back(v);
        for (double v : dd) out.push_back(v);
        return true;
    }

private:
    int mode_, threshold_;
    bool waiting_ = true;
    // Number of the newest frame, counted from 0 at the first full window; it is always the number
    // of accepted hops minus 3.
    int fc_ = -3;
    std::vector<double> window_ = std::vector<double>(480, 0.0);
    std::vector<double> pcen_, M_;
    std::vector<Filter> bank_;
    std::vector<std::vector<double>> statics_;
};

// Carries a state through the sequence mfcc_new, mfcc_load, mfcc_init before a test uses it.
// Loading from the start of the record must give back the pointer that mfcc_new returned. holder
// owns the memory, so s must not be used after the box is gone.
struct StateBox {
    std::unique_ptr<MfccState> holder{new MfccState()};
    MfccState* s = nullptr;
    StateBox(int mode, int threshold) {
        int32_t size = MFCC_STATE_SIZE;
        s = mfcc_new(holder.get(), &size, mode, threshold);
        uint8_t* cur = reinterpret_cast<uint8_t*>(holder.get());
        EXPECT_EQ(mfcc_load(&cur), s);
        mfcc_init(s);
    }
};

// Blocks of 40 in the order in which Reference reads them: a, d, r, s. The array is static, so the
// pointer stays valid after the return, and each call writes the same values again.
const float* pcen_params() {
    static float p[160];
    for (int m = 0; m < 40; ++m) {
        p[m] = 0.98f;
        p[40 + m] = 2.0f;
        p[80 + m] = 0.5f;
        p[120 + m] = sqrtf(2.0f);
    }
    return p;
}

// Runs both front ends over the signal; returns the number of compared
// vectors. Tolerance: |a - b| <= abs_tol + rel_tol * scale, the scale being
// the vector's largest reference magnitude.
int compare_modes(const std::vector<int16_t>& pcm, int mode, double rel_tol, double abs_tol) {
    StateBox box(mode, 10);
    // Must come after the StateBox constructor, which has already run mfcc_init, and before the
    // first hop is processed.
    if (mode == 2) memcpy(box.s->u.pcen.params, pcen_params(), sizeof(box.s->u.pcen.params));
    Reference ref(mode, 10, pcen_params());
    const int dim = mfcc_get_feature_dim(box.s);
    std::vector<float> got(dim);
    std::vector<double> want;
    int compared = 0;
    // Samples after the last full hop of 160 are dropped.
    for (size_t h = 0; h + 160 <= pcm.size(); h += 160) {
        const bool r = ref.process(&pcm[h], want);
        const int32_t res = mfcc_process(box.s, &pcm[h], got.data());
        // The return codes are checked on each hop: 0 for a vector, 2 for none. So the two gates
        // and the two start-up delays must agree too, not just the values.
        EXPECT_EQ(res, r ? 0 : 2) << "hop " << h / 160;
        if (!r || res != 0) continue;
        double scale = 0;
        for (double v : want) scale = std::max(scale, fabs(v));
        for (int i = 0; i < dim; ++i)
            EXPECT_NEAR(got[i], want[i], abs_tol + rel_tol * scale) << "mode " << mode << " hop " << h / 160 << " i " << i;
        ++compared;
        // Stops after the first hop with a failure instead of printing one for each later value.
        // HasFailure covers the whole test, so a failure in one mode also cuts the following modes
        // short, and their low counts are then a consequence.
        if (::testing::Test::HasFailure()) return compared;
    }
    return compared;
}

// rel is multiplied by the largest reference magnitude of the vector. Modes 3 and 4 have abs 0:
// with a peak of 5, mode 4 accepts an error of 1e-4 on each value, even on those near zero.
struct ModeTolerance {
    int mode;
    double rel, abs;
};
const ModeTolerance kTolerances[] = {{0, 2e-4, 1e-3}, {1, 2e-5, 1e-4}, {2, 1e-4, 1e-5}, {3, 1e-4, 0}, {4, 2e-5, 0}};

TEST(NnMfcc, ModesMatchReferenceOnTones) {
    std::vector<int16_t> pcm = tsm_test::synth_tone(440.0, 3000.0, 160 * 30);
    const std::vector<int16_t> hi = tsm_test::synth_tone(2500.0, 1500.0, pcm.size(), 0.3);
    const std::vector<int16_t> noise = tsm_test::synth_noise(30.0, pcm.size(), 5);
    // The three signals are added as int and cut back to 16 bits, so the sum must stay inside the
    // int16 range.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(pcm[i] + hi[i] + noise[i]);
    // If the gate opens on the first hop, 30 hops give 28 vectors, or 24 in mode 0. The lower
    // bound of 10 guards against a run that passes because nothing was compared.
    for (const ModeTolerance& t : kTolerances) EXPECT_GT(compare_modes(pcm, t.mode, t.rel, t.abs), 10) << t.mode;
}

TEST(NnMfcc, ModesMatchReferenceOnSpeech) {
    const std::vector<int16_t> speech = tsm_test::load_speech_fixture("computer_us");
    ASSERT_GT(speech.size(), 16000u);
    // Half a second from the middle of the word keeps the reference quick.
    const size_t from = (speech.size() / 2 / 160 - 25) * 160;
    std::vector<int16_t> part(speech.begin() + from, speech.begin() + from + 160 * 50);
    // Fifty hops give at most 48 vectors, or 44 in mode 0, so mode 0 may lose up to 13 hops to the
    // gate and still pass.
    for (const ModeTolerance& t : kTolerances) EXPECT_GT(compare_modes(part, t.mode, t.rel, t.abs), 30) << t.mode;
}

TEST(NnMfcc, GateWaitsAboveThreshold) {
    StateBox box(1, 100);
    // A constant signal has a root mean square equal to its value, so 100 sits exactly on the
    // threshold and must be refused, while 101 opens the gate.
    std::vector<int16_t> flat(160, 100), loud(160, 101);
    float out[40];
    EXPECT_EQ(mfcc_process(box.s, flat.data(), out), 2);
    EXPECT_EQ(mfcc_get_discarded_frames(box.s), 1);
    EXPECT_EQ(box.s->waiting, 1);
    // The opening hop and the next fill the window; the third gives output.
    EXPECT_EQ(mfcc_process(box.s, loud.data(), out), 2);
    EXPECT_EQ(box.s->waiting, 0);
    EXPECT_EQ(mfcc_process(box.s, flat.data(), out), 2);
    EXPECT_EQ(mfcc_process(box.s, flat.data(), out), 0);
    // Once open the gate stays open, even for digital silence; with no
    // floor a zero filter energy gives minus infinity.
    std::vector<int16_t> zero(160, 0);
    // Three silent hops replace all 480 samples of the window, so the last result is computed from
    // zeros alone.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mfcc_process(box.s, zero.data(), out), 0);
    EXPECT_TRUE(std::isinf(out[0]) && out[0] < 0);
    EXPECT_EQ(mfcc_get_discarded_frames(box.s), 1);
}

TEST(NnMfcc, FirstOutputHopAndDuration) {
    const std::vector<int16_t> tone = tsm_test::synth_tone(700.0, 2000.0, 160 * 40);
    const std::vector<int16_t> quiet(160 * 3, 0);
    for (int mode : {0, 1, 2, 3, 4}) {
        StateBox box(mode, 50);
        std::vector<float> out(514);
        for (int h = 0; h < 3; ++h) EXPECT_EQ(mfcc_process(box.s, &quiet[160 * h], out.data()), 2);
        int first = -1;
        // Starts counting after three refused hops, so first is the number of accepted hops up to
        // the first vector: 3, or 7 in mode 0 with its four frames of look-ahead.
        for (int h = 0; h < 40 && first < 0; ++h)
            if (mfcc_process(box.s, &tone[160 * h], out.data()) == 0) first = h + 1;
        EXPECT_EQ(first, mode == 0 ? 7 : 3) << mode;
        EXPECT_EQ(mfcc_get_initial_delay(box.s), mode == 0 ? 6 : 2);
        const int fc = mode == 0 ? 4 : 0;
        // fc + 3 is the number of accepted hops. Mode 0 gives (4 + 3 + 6) * 10 + 10 = 140, the
        // other modes (0 + 3 + 2) * 10 + 10 = 60. The three refused hops don't count.
        EXPECT_EQ(mfcc_get_duration(box.s), (fc + 3 + mfcc_get_initial_delay(box.s)) * 10 + 10);
        if (mode == 4) {
            EXPECT_EQ(out[512], 0.0f);
            EXPECT_EQ(out[513], 0.0f);
        }
    }
}

TEST(NnMfcc, RecordAndUnknownModes) {
    alignas(8) static uint8_t buf[MFCC_STATE_SIZE + 8];
    // size is read and written: a value that is too small, or a null buffer, gives nullptr and
    // leaves the needed size in it. The later call with mode 9 relies on the size stored here.
    int32_t size = 100;
    EXPECT_EQ(mfcc_new(buf, &size, 1, 5), nullptr);
    EXPECT_EQ(size, MFCC_STATE_SIZE);
    size = 0;
    EXPECT_EQ(mfcc_new(nullptr, &size, 1, 5), nullptr);
    EXPECT_EQ(size, MFCC_STATE_SIZE);
    // Fills the buffer with a non-zero pattern, so the zero read from the window further down must
    // have been written by mfcc_new.
    memset(buf, 0xAB, sizeof(buf));
    MfccState* s = mfcc_new(buf, &size, 9, 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->mode, 9);
    EXPECT_EQ(s->threshold, 5);
    EXPECT_EQ(s->window[100], 0.0f);

    tsm_log_set_echo(0);
    tsm_log_clear();
    EXPECT_EQ(mfcc_get_feature_dim(s), 0);
    EXPECT_NE(strstr(tsm_log_captured(), "Kelvo: assert(0) FAILED\n"), nullptr);
    // An unknown mode is refused at load, the cursor still steps over it.
    uint8_t* cur = buf;
    EXPECT_EQ(mfcc_load(&cur), nullptr);
    EXPECT_EQ(cur, buf + MFCC_STATE_SIZE);
    tsm_log_set_echo(1);

    // Processed anyway, it runs as mode 0 (22 channels, 38 values).
    mfcc_init(s);
    EXPECT_EQ(s->channels, 22);
    EXPECT_EQ(s->frame_counter, -3);
    const uintptr_t work = static_cast<uintptr_t>(s->work_area);
    // The work area is a 2048-byte block on a 2048-byte boundary, somewhere between offsets 1968
    // and 6068 of the record. Alignment can skip up to 2047 bytes, and 2047 + 2048 = 4095 fits in
    // the 4100 bytes between them.
    EXPECT_EQ(work % 2048, 0u);
    EXPECT_GE(work, reinterpret_cast<uintptr_t>(buf) + 1968);
    EXPECT_LE(work + 2048, reinterpret_cast<uintptr_t>(buf) + 6068);
    const std::vector<int16_t> tone = tsm_test::synth_tone(300.0, 2000.0, 160 * 8);
    std::vector<float> out(40, 7.0f);
    int32_t r = 2;
    for (int h = 0; h < 7; ++h) r = mfcc_process(s, &tone[160 * h], out.data());
    EXPECT_EQ(r, 0);
    // The fill value behind the 38th entry must survive, which shows that no value was written
    // there.
    EXPECT_EQ(out[38], 7.0f);
}

TEST(NnMfcc, RingWrapKeepsDeltas) {
    // Thirty hops of a slowly rising chirp: past the ninth frame the ring
    // has wrapped several times; every output still matches the reference.
    const std::vector<int16_t> chirp = tsm_test::synth_chirp(200.0, 3000.0, 4000.0, 160 * 30);
    // At most 24 of the 30 hops can give a vector in mode 0, so the bound leaves room for three
    // hops lost at the gate.
    EXPECT_GT(compare_modes(chirp, 0, 2e-4, 1e-3), 20);
}

}  // namespace
