// Diagonal Gaussians fitted to normalised (Q11) 39-value feature frames, for
// the synthetic test models: per-dimension statistics and the two version-5
// parameter forms (inner-product rows of keyword states, distance form of
// user states).
#pragma once

#include <stdint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "support/v5_writer.h"

namespace tsm_test {

// Value v as a 16-bit Q4 parameter: 16 v rounded half away from zero,
// clamped, truncated toward zero, NaN giving 0.
inline int16_t q4(double v) {
  if (std::isnan(v)) return 0;
  double d = 16.0 * v + (v >= 0 ? 0.5 : -0.5);
  d = std::min(32767.0, std::max(-32768.0, d));
  return static_cast<int16_t>(d);
}

// v rounded to nearest and clamped to 16 bits, NaN giving 0.
inline int16_t clamp16(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int16_t>(std::lround(std::min(32767.0, std::max(-32768.0, v))));
}

// Sums of normalised frames (Q11 values taken as value / 2048); variances
// never fall below the floor.
struct FrameStats {
  static constexpr int kDim = 39;
  explicit FrameStats(double variance_floor) : floor(variance_floor) {}
  double floor;
  double sum[kDim] = {};
  double sq[kDim] = {};
  int n = 0;
  void add(const int16_t* x) {
    for (int i = 0; i < kDim; ++i) {
      const double v = x[i] / 2048.0;
      sum[i] += v;
      sq[i] += v * v;
    }
    ++n;
  }
  void add(const std::array<int16_t, kDim>& x) { add(x.data()); }
  double mean(int i) const { return n ? sum[i] / n : 0.0; }
  // Variance times scale (1 without frames), at least the floor.
  double var(int i, double scale = 1.0) const {
    const double m = mean(i);
    return std::max(floor, scale * (n ? sq[i] / n - m * m : 1.0));
  }
};

// Inner-product row (79 values, padded to 80) of a diagonal Gaussian whose
// variances are scaled by var_scale, appended to params.
inline void inner_product_row(const FrameStats& s, std::vector<int16_t>& params, double var_scale = 1.0) {
  constexpr int kDim = FrameStats::kDim;
  constexpr double kPi = 3.14159265358979323846;
  double c = 0.0;
  std::vector<int16_t> row(80, 0);
  for (int i = 0; i < kDim; ++i) {
    const double m = s.mean(i), v = s.var(i, var_scale);
    row[i] = q4(-0.5 / v);
    row[kDim + i] = q4(m / v);
    c += -0.5 * m * m / v - 0.5 * std::log(2.0 * kPi * v);
  }
  row[2 * kDim] = q4(c);
  params.insert(params.end(), row.begin(), row.end());
}

// Distance-form Gaussian of a user physical state, appended to the model.
inline void distance_gaussian(const FrameStats& s, v5w::Model& m) {
  constexpr int kDim = FrameStats::kDim;
  constexpr double kPi = 3.14159265358979323846;
  double c = 0.0;
  for (int i = 0; i < 40; ++i) {
    if (i < kDim) {
      const double v = s.var(i);
      m.means.push_back(clamp16(s.mean(i) * 2048.0));
      m.invvar.push_back(clamp16(128.0 / v));
      c += std::log(2.0 * kPi * v);
    } else {
      m.means.push_back(0);
      m.invvar.push_back(0);
    }
  }
  m.weight_gconst.push_back(static_cast<int32_t>(std::lround(16.0 * c)));
}

}  // namespace tsm_test
