// The normalised division against the 15 restoring steps it is defined by,
// over random and extreme operands.
#include <gtest/gtest.h>

#include <cstdint>

#include "dsp/tavrik_math.h"

namespace {

// Counts the left shifts that bring x to full scale, so 1 gives 30 and 3 gives 29. Zero needs its
// own case because __builtin_clz is undefined for it.
int32_t norm(int32_t x) { return x == 0 ? 0 : __builtin_clz(static_cast<uint32_t>(x < 0 ? ~x : x)) - 1; }

// The mantissa by restoring division, for |num|, |den| below 2^31.
int32_t restoring(int32_t an, int32_t ad) {
  const int32_t nn = norm(an), nd = norm(ad);
  // The numerator is placed one bit lower than the divisor, so ah stays below bh and the quotient
  // below one. With nn = 0 that means a right shift, since a shift by -1 is undefined.
  const uint32_t a = nn >= 1 ? static_cast<uint32_t>(an) << (nn - 1) : static_cast<uint32_t>(an) >> 1;
  const int32_t ah = static_cast<int32_t>(a >> 16);
  const int32_t bh = static_cast<int32_t>((static_cast<uint32_t>(ad) << nd) >> 16);
  if (ah == bh) return 32767;
  int32_t q = 0, r = ah;
  // The remainder enters each step below bh, so after doubling one subtraction suffices. For 1 /
  // 3, ah = 8192 and bh = 24576 give 8192 * 32768 / 24576 = 10922.
  for (int i = 0; i < 15; ++i) {
    r <<= 1;
    q <<= 1;
    if (r >= bh) {
      r -= bh;
      q |= 1;
    }
  }
  return q;
}

TEST(NormalisedDivision, EqualsTheRestoringSteps) {
  uint64_t s = 7;
  auto next = [&s]() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int32_t>(s >> 32);
  };
  const int32_t extremes[] = {1, 2, 3, 0x3fffffff, 0x40000000, 0x7fffffff, 0x7fff0000, 0x10000, 0xffff, 6553};
  for (int i = 0; i < 200000; ++i) {
    int32_t num = next(), den = next();
    if (i % 4 == 1) num = extremes[(i / 4) % 10];
    if (i % 4 == 2) den = extremes[(i / 4) % 10];
    if (i % 8 == 3) num >>= (i / 8) % 31;
    if (i % 8 == 5) den >>= (i / 8) % 31;
    // INT32_MIN has no positive counterpart in 32 bits, so the negation below would overflow.
    if (num == 0 || den == 0 || num == INT32_MIN || den == INT32_MIN) continue;
    const int32_t an = num < 0 ? -num : num, ad = den < 0 ? -den : den;
    int16_t e = 0;
    const int32_t q = s32_div_s32_s32_normalized(num, den, &e);
    const int32_t want = restoring(an, ad);
    ASSERT_EQ(q, ((num < 0) != (den < 0)) ? -want : want) << num << " / " << den;
    ASSERT_EQ(e, 1 - norm(an) + norm(ad));
  }
}

}  // namespace
