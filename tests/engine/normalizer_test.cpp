// Feature normaliser, fixed point and floating point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dsp/basic_op.h"
#include "dsp/tavrik_math.h"
#include "engine/feature_normalizer.h"
#include "engine/float/feature_normalizer_f.h"

namespace {

using Frame = std::vector<int16_t>;

// Puts one frame and takes at most one frame (as the engine does without
// catching up), recording what get gave.
struct FixedRun {
  MultipleFeatureNormalizerType st;
  int32_t decay = 2147484;  // about 0.001 in Q31
  FixedRun() { MultipleFeatureNormalizer_init(&st, &decay); }
  // Returns the outputs of the frames taken after this put (kind MVA or MRA).
  std::vector<Frame> put(Frame f, int kind) {
    EXPECT_EQ(MultipleFeatureNormalizer_put(&st, f.data()), 0);
    std::vector<Frame> outs;
    if (MultipleFeatureNormalizer_available(&st) == 0) {
      int16_t* out = nullptr;
      EXPECT_EQ(MultipleFeatureNormalizer_get(&st, kind, &out), 0);
      outs.emplace_back(out, out + MFN_DIM);
      EXPECT_EQ(MultpleFeatureNormalizer_pop(&st), 0);
    }
    return outs;
  }
};

struct FloatRun {
  MultipleFeatureNormalizerType_f st;
  float decay = 0.001f;
  FloatRun() { MultipleFeatureNormalizer_init_f(&st, &decay); }
  std::vector<std::vector<float>> put(std::vector<float>& f, int kind) {
    EXPECT_EQ(MultipleFeatureNormalizer_put_f(&st, f.data()), 0);
    std::vector<std::vector<float>> outs;
    if (MultipleFeatureNormalizer_available_f(&st) == 0) {
      float* out = nullptr;
      EXPECT_EQ(MultipleFeatureNormalizer_get_f(&st, kind, &out), 0);
      outs.emplace_back(out, out + MFN_DIM);
      EXPECT_EQ(MultpleFeatureNormalizer_pop_f(&st), 0);
    }
    return outs;
  }
};

Frame ramp_frame(int f) {
  Frame x(MFN_DIM, 0);
  for (int i = 0; i < MFN_DIM; ++i) x[i] = static_cast<int16_t>(f * 10 + i);
  x[5] = 700;  // a constant dimension
  return x;
}

TEST(FeatureNormalizer, WarmUpAndFirstFrameUsesStatisticsOfThirty) {
  FixedRun r;
  for (int f = 0; f < 29; ++f) {
    EXPECT_TRUE(r.put(ramp_frame(f), MFN_KIND_MVA).empty()) << f;
    EXPECT_EQ(MultipleFeatureNormalizer_available(&r.st), 2);
  }
  auto outs = r.put(ramp_frame(29), MFN_KIND_MVA);
  ASSERT_EQ(outs.size(), 1u);
  // Dimension 0: values 0, 10, ..., 290; mean 145, mean square 28516.
  EXPECT_EQ(r.st.mva_mean[0], 145 * 65536);
  const double dev = std::sqrt(28516.0 - 145.0 * 145.0);
  EXPECT_NEAR(r.st.mva_deviation[0], 256.0 * dev, 256.0 * dev * 0.003);
  EXPECT_NEAR(outs[0][0], -145.0 / dev * 2048.0, 2048.0 * 145.0 / dev * 0.005);
  // A constant dimension: deviation floor 6553 and output 0.
  EXPECT_EQ(r.st.mva_deviation[5], 6553);
  EXPECT_EQ(outs[0][5], 0);
}

TEST(FeatureNormalizer, PutQuartersC0AndChecksCounters) {
  MultipleFeatureNormalizerType st;
  MultipleFeatureNormalizer_init(&st, nullptr);
  Frame x(MFN_DIM, 0);
  x[MFN_C0] = -403;
  EXPECT_EQ(MultipleFeatureNormalizer_put(&st, x.data()), 0);
  EXPECT_EQ(x[MFN_C0], -101);  // arithmetic shift rounds toward minus infinity
  EXPECT_EQ(st.ring[0][MFN_C0], -101);
  int16_t* out = nullptr;
  EXPECT_EQ(MultipleFeatureNormalizer_get(&st, MFN_KIND_MVA, &out), 2);
  EXPECT_EQ(MultpleFeatureNormalizer_pop(&st), 2);
  EXPECT_EQ(MultipleFeatureNormalizer_get(&st, 2, &out), 1);

  st.frames_put = INT32_MAX;
  const int16_t pos = st.write_position;
  EXPECT_EQ(MultipleFeatureNormalizer_put(&st, x.data()), 7);
  EXPECT_EQ(st.frames_put, INT32_MAX);
  EXPECT_EQ(st.write_position, pos + 1);  // the frame is still stored

  st.frames_taken = INT32_MAX;
  st.frames_put = 40;
  EXPECT_EQ(MultipleFeatureNormalizer_put(&st, x.data()), 2);
}

TEST(FeatureNormalizer, AdaptationStartsWithThirtyFirstFrameTaken) {
  for (int kind : {MFN_KIND_MVA, MFN_KIND_MRA}) {
    FixedRun r;
    int taken = 0;
    int32_t mean_before = 0;
    for (int f = 0; f < 70; ++f) {
      Frame x = ramp_frame(f);
      x[0] = static_cast<int16_t>(f < 30 ? 100 : 1000);  // later frames move the mean
      const int32_t* mean = kind == MFN_KIND_MVA ? r.st.mva_mean : r.st.mra_mean;
      mean_before = mean[0];
      const size_t n = r.put(x, kind).size();
      if (n == 0) continue;
      ASSERT_EQ(n, 1u);
      ++taken;
      if (taken <= 30) {
        EXPECT_EQ(mean[0], 100 * 65536) << "frame " << taken;
      } else if (taken == 31) {
        EXPECT_NE(mean[0], mean_before);
        // 0.95 * mean + 0.05 * x with the step of the kind.
        const int32_t step = kind == MFN_KIND_MVA ? 3276 : 3278;
        EXPECT_EQ(mean[0], static_cast<int32_t>((static_cast<int64_t>(100 * 65536) * 31129) >> 15) + step * 1000);
        if (kind == MFN_KIND_MVA) {
          // 0.95 * mean square + ((x^2 * 1638) >> 15); the deviation of the
          // new mean square less the square of the new mean's integer part.
          const int32_t ms = static_cast<int32_t>((int64_t(10000) * 31129) >> 15) + ((1000000 * 1638) >> 15);
          EXPECT_EQ(r.st.mva_mean_square[0], ms);
          const int32_t m = mean[0] >> 16;
          EXPECT_EQ(r.st.mva_deviation[0], std::max(sqrt_compute(ms - m * m, 15, 15), 6553));
        }
      }
    }
    EXPECT_EQ(taken, 41);
    EXPECT_EQ(r.st.adapting, 1);
  }
}

TEST(FeatureNormalizer, SmoothingStartsWithFifthFrame) {
  FixedRun r;
  std::vector<Frame> raw;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> dist(-3000, 3000);
  std::vector<Frame> outs;
  std::vector<Frame> unsmoothed;
  for (int f = 0; f < 36; ++f) {
    Frame x(MFN_DIM);
    for (auto& v : x) v = static_cast<int16_t>(dist(rng));
    for (auto& o : r.put(x, MFN_KIND_MVA)) outs.push_back(o);
    unsmoothed.emplace_back(r.st.mva_smoothing[(r.st.mva_smoothing_position + 4) % 5],
                            r.st.mva_smoothing[(r.st.mva_smoothing_position + 4) % 5] + MFN_DIM);
  }
  ASSERT_EQ(outs.size(), 7u);
  // The first four frames come out as normalised, from the fifth on the
  // average of the last five normalised frames.
  const size_t first = unsmoothed.size() - outs.size();
  for (size_t k = 0; k < outs.size(); ++k) {
    for (int i = 0; i < MFN_DIM; ++i) {
      if (k < 4) {
        EXPECT_EQ(outs[k][i], unsmoothed[first + k][i]);
      } else {
        int32_t sum = 0;
        for (size_t j = k - 4; j <= k; ++j) sum += unsmoothed[first + j][i];
        EXPECT_EQ(outs[k][i], sum / 5) << k << " " << i;
      }
    }
  }
}

TEST(FeatureNormalizer, MraZeroRangeGivesExtremesFixedAndZeroFloat) {
  FixedRun r;
  FloatRun fr;
  std::vector<Frame> outs;
  std::vector<std::vector<float>> fouts;
  for (int f = 0; f < 31; ++f) {
    Frame x = ramp_frame(f);
    x[3] = static_cast<int16_t>(f < 30 ? 50 : 60);  // min = max = 50 over the first 30
    x[4] = 50;
    std::vector<float> fx(x.begin(), x.end());
    for (auto& o : r.put(x, MFN_KIND_MRA)) outs.push_back(o);
    for (auto& o : fr.put(fx, MFN_KIND_MRA)) fouts.push_back(o);
  }
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0][4], 0);  // d = 0
  EXPECT_EQ(fouts[0][4], 0.0f);
  // The second frame taken is frame 2 of the ring (value 50, mean 50): 0; the
  // range is still 0 so a positive difference saturates.
  FixedRun r2;
  for (int f = 0; f < 30; ++f) {
    Frame x = ramp_frame(f);
    x[3] = 50;
    r2.put(x, MFN_KIND_MRA);
  }
  r2.st.mra_mean[3] = 40 * 65536;  // mean below the value
  int16_t* out = nullptr;
  ASSERT_EQ(MultipleFeatureNormalizer_get(&r2.st, MFN_KIND_MRA, &out), 0);
  EXPECT_EQ(out[3], 32767);
  r2.st.mra_mean[3] = 60 * 65536;
  ASSERT_EQ(MultipleFeatureNormalizer_get(&r2.st, MFN_KIND_MRA, &out), 0);
  // Smoothing is not active yet, so the slot value itself comes out.
  EXPECT_EQ(out[3], -32768);
}

// One adapting MRA step on dimension 0 from chosen trackers: a value below
// the minimum tracker (above the maximum tracker) becomes the new extreme;
// otherwise the trackers move toward each other by |tracker| * decay.
TEST(FeatureNormalizer, MraTrackersFollowExtremesAndDecay) {
  struct Case {
    int16_t x;
    int16_t lo, hi;  // trackers in feature units (times 2^16 in fixed point)
    bool new_min, new_max;
  } cases[] = {
      {10, -5, 20, false, false},   // inside: lo rises from below 0, hi falls from above 0
      {10, 3, 20, false, false},    // lo positive rises
      {-10, -2, -1, true, false},   // below lo; hi negative falls
      {-10, -5, -20, true, true},   // below lo and above hi: both extremes
      {30, -5, 20, false, true},    // above hi
  };
  constexpr int32_t decay = 214748365;  // about 0.1 in Q31
  for (const Case& c : cases) {
    FixedRun r;
    r.decay = decay;
    MultipleFeatureNormalizer_init(&r.st, &r.decay);
    FloatRun fr;
    fr.decay = 0.1f;
    MultipleFeatureNormalizer_init_f(&fr.st, &fr.decay);
    for (int f = 0; f < 30; ++f) {
      Frame x = ramp_frame(f);
      std::vector<float> fx(x.begin(), x.end());
      r.put(x, MFN_KIND_MRA);
      fr.put(fx, MFN_KIND_MRA);
    }
    r.st.adapting = 1;
    fr.st.adapting = 1;
    const int rp = r.st.read_position;
    r.st.ring[rp][0] = c.x;
    fr.st.ring[rp * MFN_DIM] = c.x;
    r.st.minimum_tracker[0] = c.lo * 65536;
    r.st.maximum_tracker[0] = c.hi * 65536;
    fr.st.minimum_tracker[0] = c.lo;
    fr.st.maximum_tracker[0] = c.hi;
    const int16_t min_before = r.st.minimum[0], max_before = r.st.maximum[0];
    const float fmin_before = fr.st.minimum[0], fmax_before = fr.st.maximum[0];
    int16_t* out = nullptr;
    float* fout = nullptr;
    ASSERT_EQ(MultipleFeatureNormalizer_get(&r.st, MFN_KIND_MRA, &out), 0);
    ASSERT_EQ(MultipleFeatureNormalizer_get_f(&fr.st, MFN_KIND_MRA, &fout), 0);
    // floor(decay * tracker / 2^31), the arithmetic shift of the product.
    auto step = [](int64_t t) {
      const int64_t p = decay * t;
      return p >= 0 ? p >> 31 : -((-p + (int64_t(1) << 31) - 1) >> 31);
    };
    const int64_t lo = int64_t(c.lo) * 65536, hi = int64_t(c.hi) * 65536;
    const int64_t lo_fixed = c.new_min ? int64_t(c.x) * 65536 : (lo < 0 ? lo - step(lo) : lo + step(lo));
    const int64_t hi_fixed = c.new_max ? int64_t(c.x) * 65536 : (hi < 0 ? hi + step(hi) : hi - step(hi));
    EXPECT_EQ(r.st.minimum_tracker[0], lo_fixed) << c.x << " " << c.lo;
    EXPECT_EQ(r.st.maximum_tracker[0], hi_fixed) << c.x << " " << c.hi;
    EXPECT_EQ(r.st.minimum[0], c.new_min ? c.x : min_before);
    EXPECT_EQ(r.st.maximum[0], c.new_max ? c.x : max_before);
    const float flo = c.lo, fhi = c.hi;
    const float lo_float = c.new_min ? c.x : (flo >= 0 ? flo + flo * 0.1f : flo - flo * 0.1f);
    const float hi_float = c.new_max ? c.x : (fhi >= 0 ? fhi - fhi * 0.1f : fhi + fhi * 0.1f);
    EXPECT_EQ(fr.st.minimum_tracker[0], lo_float) << c.x << " " << c.lo;
    EXPECT_EQ(fr.st.maximum_tracker[0], hi_float) << c.x << " " << c.hi;
    EXPECT_EQ(fr.st.minimum[0], c.new_min ? static_cast<float>(c.x) : fmin_before);
    EXPECT_EQ(fr.st.maximum[0], c.new_max ? static_cast<float>(c.x) : fmax_before);
  }
}

TEST(FeatureNormalizerFloat, ConstantDimensionAndKnownAnswers) {
  FloatRun r;
  std::vector<std::vector<float>> outs;
  for (int f = 0; f < 30; ++f) {
    std::vector<float> x(MFN_DIM);
    for (int i = 0; i < MFN_DIM; ++i) x[i] = static_cast<float>(f * 10 + i);
    x[5] = 700.0f;
    x[MFN_C0] = 400.0f;
    for (auto& o : r.put(x, MFN_KIND_MVA)) outs.push_back(o);
    EXPECT_EQ(x[MFN_C0], 100.0f);
  }
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(r.st.mva_deviation[5], 0.0999908447265625f);
  EXPECT_EQ(outs[0][5], 0.0f);
  EXPECT_FLOAT_EQ(r.st.mva_mean[0], 145.0f);
  EXPECT_NEAR(outs[0][0], -145.0 / std::sqrt(28516.6667 - 145.0 * 145.0), 1e-4);
  float* out = nullptr;
  EXPECT_EQ(MultipleFeatureNormalizer_get_f(&r.st, 2, &out), 1);
  for (int k = 0; k < 29; ++k) EXPECT_EQ(MultpleFeatureNormalizer_pop_f(&r.st), 0);
  EXPECT_EQ(MultpleFeatureNormalizer_pop_f(&r.st), 2);  // everything taken
  EXPECT_EQ(MultipleFeatureNormalizer_get_f(&r.st, MFN_KIND_MVA, &out), 2);
}

// The float twin adapts from the 31st frame taken on and smooths from the
// fifth, like the fixed form.
TEST(FeatureNormalizerFloat, AdaptationAndSmoothingStart) {
  for (int kind : {MFN_KIND_MVA, MFN_KIND_MRA}) {
    FloatRun r;
    const float* mean = kind == MFN_KIND_MVA ? r.st.mva_mean : r.st.mra_mean;
    const float* slots = kind == MFN_KIND_MVA ? r.st.mva_smoothing : r.st.mra_smoothing;
    const int16_t* position = kind == MFN_KIND_MVA ? &r.st.mva_smoothing_position : &r.st.mra_smoothing_position;
    std::mt19937 rng(5 + kind);
    std::uniform_real_distribution<float> dist(-30.0f, 30.0f);
    std::vector<std::vector<float>> outs, unsmoothed;
    int taken = 0;
    for (int f = 0; f < 70; ++f) {
      std::vector<float> x(MFN_DIM);
      for (auto& v : x) v = dist(rng);
      x[0] = f < 30 ? (f % 2 ? 90.0f : 110.0f) : 1000.0f;  // mean 100; later frames move it
      const float mean_before = mean[0];
      const auto o = r.put(x, kind);
      if (o.empty()) continue;
      ++taken;
      outs.push_back(o[0]);
      const float* slot = slots + ((*position + 4) % 5) * MFN_DIM;
      unsmoothed.emplace_back(slot, slot + MFN_DIM);
      if (taken <= 30) {
        EXPECT_EQ(mean[0], 100.0f) << "frame " << taken;
      } else if (taken == 31) {
        EXPECT_EQ(mean[0], 0.95f * mean_before + 0.05f * 1000.0f);
        EXPECT_NE(mean[0], mean_before);
      }
    }
    ASSERT_EQ(taken, 41);
    EXPECT_EQ(r.st.adapting, 1);
    for (size_t k = 0; k < outs.size(); ++k) {
      for (int i = 0; i < MFN_DIM; ++i) {
        if (k < 4) {
          EXPECT_EQ(outs[k][i], unsmoothed[k][i]) << k;
        } else {
          float sum = 0.0f;
          for (size_t j = k - 4; j <= k; ++j) sum += unsmoothed[j][i];
          EXPECT_NEAR(outs[k][i], sum / 5.0f, 1e-5f * (1.0f + std::fabs(sum))) << k << " " << i;
        }
      }
    }
  }
}

// The two forms agree on random input up to fixed-point resolution.
TEST(FeatureNormalizer, FixedAndFloatAgree) {
  for (int kind : {MFN_KIND_MVA, MFN_KIND_MRA}) {
    FixedRun r;
    FloatRun fr;
    std::mt19937 rng(11 + kind);
    std::normal_distribution<double> dist(0.0, 600.0);
    double worst = 0.0;
    int compared = 0;
    for (int f = 0; f < 200; ++f) {
      Frame x(MFN_DIM);
      for (int i = 0; i < MFN_DIM; ++i) x[i] = static_cast<int16_t>(std::lround(dist(rng)) + 40 * i);
      x[MFN_C0] = static_cast<int16_t>(x[MFN_C0] & ~3);  // exact quartering in both forms
      std::vector<float> fx(x.begin(), x.end());
      auto o = r.put(x, kind);
      auto fo = fr.put(fx, kind);
      ASSERT_EQ(o.size(), fo.size());
      for (size_t k = 0; k < o.size(); ++k) {
        for (int i = 0; i < MFN_DIM; ++i) {
          worst = std::max(worst, std::fabs(o[k][i] / 2048.0 - fo[k][i]));
          ++compared;
        }
      }
    }
    EXPECT_GT(compared, 0);
    EXPECT_LT(worst, 0.02) << "kind " << kind;
  }
}

}  // namespace

// A listener that runs for months passes 2^31 frames: the counters are moved
// down together, so frames keep coming out exactly as before.
TEST(FeatureNormalizer, CountersRebaseAfterTwoToThe31Frames) {
  FixedRun ref, fast;
  FloatRun ref_f, fast_f;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(-3000, 3000);
  for (int f = 0; f < 120; ++f) {
    if (f == 60) {
      // Fast-forward to just before the largest count, the same frames in flight.
      const int32_t lag = fast.st.frames_put - fast.st.frames_taken;
      fast.st.frames_put = INT32_MAX - 3;
      fast.st.frames_taken = INT32_MAX - 3 - lag;
      const int32_t lag_f = fast_f.st.frames_put - fast_f.st.frames_taken;
      fast_f.st.frames_put = INT32_MAX - 3;
      fast_f.st.frames_taken = INT32_MAX - 3 - lag_f;
    }
    Frame x(MFN_DIM);
    for (auto& v : x) v = static_cast<int16_t>(value(rng));
    std::vector<float> xf(x.begin(), x.end()), xf2 = xf;
    const int kind = f % 2;
    EXPECT_EQ(fast.put(x, kind), ref.put(x, kind)) << f;
    EXPECT_EQ(fast_f.put(xf, kind), ref_f.put(xf2, kind)) << f;
  }
  EXPECT_GE(fast.st.frames_taken, MFN_RING_FRAMES);
  EXPECT_EQ(fast.st.frames_put - fast.st.frames_taken, ref.st.frames_put - ref.st.frames_taken);
}
