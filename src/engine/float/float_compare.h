// Tolerant comparison shared by the floating-point engine code.
//
// A value a counts as greater than b only when a - b, computed in single
// precision, exceeds FLT_EPSILON times the larger of |a| and |b|, computed in
// double precision. Everything that does not count as greater is "at or
// below". NaN never counts as greater than anything.
#ifndef TSM_ENGINE_FLOAT_FLOAT_COMPARE_H
#define TSM_ENGINE_FLOAT_FLOAT_COMPARE_H

#include <cfloat>
#include <cmath>

// True when a is greater than b by more than the tolerance.
static inline bool tolerant_greater(float a, float b) {
  const float diff = a - b;
  const float ma = std::fabs(a);
  const float mb = std::fabs(b);
  const double bound = static_cast<double>(FLT_EPSILON) * static_cast<double>(ma > mb ? ma : mb);
  return static_cast<double>(diff) > bound;
}

// True when a is smaller than b by more than the tolerance.
static inline bool tolerant_less(float a, float b) { return tolerant_greater(b, a); }

#endif  // TSM_ENGINE_FLOAT_FLOAT_COMPARE_H
