// The FFTs against a plain transcription of their passes in the exported
// basic operations and butterflies: every output bit and the overflow flag,
// for full-range inputs (so sums wrap and negations saturate), for the
// built-in twiddles and for random twiddle tables that hold -32768 halves.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dsp/basic_op.h"
#include "dsp/fft.h"

namespace {

// A seeded generator makes each failure repeatable. It returns the high half of the state because
// the low bits of such a power-of-two sequence repeat with short periods.
struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 32);
  }
  int32_t value(int kind) {
    const uint32_t r = next();
    switch (kind) {
      case 0: return static_cast<int32_t>(r);                       // full range
      case 1: return static_cast<int32_t>(r) >> 8;                  // moderate
      // One draw in eight is the minimum, whose negation saturates; the others are quartered so
      // that they rarely hide that case behind wrapped sums.
      case 2: return (r & 7u) == 0 ? INT32_MIN : static_cast<int32_t>(r) >> 2;  // with minima
      default: {  // only extremes and zeros
        const int32_t v[4] = {INT32_MIN, INT32_MAX, 0, INT32_MIN + 1};
        return v[r & 3u];
      }
    }
  }
};

int64_t cx(int32_t re, int32_t im) { return s64_complex_s32_s32(re, im); }
int32_t re_of(int64_t z) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(z))); }
int32_t im_of(int64_t z) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(z) >> 32)); }

// Mirrors the low bits of x: 1 over 3 bits becomes 4. Being written out here, it does not lean on
// the bit reversal in the operations under test.
uint32_t reverse(uint32_t x, uint32_t bits) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < bits; ++i) r |= ((x >> i) & 1u) << (bits - 1 - i);
  return r;
}

// One radix-4 step over four values spaced s apart, with the products taken after the sums. The
// inputs arrive by value, so the outputs may overwrite the slots they came from, as the later
// passes do.
void group(int64_t* o, uint32_t i0, uint32_t s, int64_t a, int64_t b, int64_t c, int64_t d, const int32_t* t) {
  const int64_t apb = s64_complex_add_s64_s64(a, b), amb = s64_complex_sub_s64_s64(a, b);
  // Multiplying by i turns (re, im) into (-im, re). The negation saturates when im is -2^31, and
  // that is one of the places where the overflow flag can rise.
  const int64_t iamb = cx(s32_neg_s32_sat(im_of(amb)), re_of(amb));
  const int64_t cpd = s64_complex_add_s64_s64(c, d), cmd = s64_complex_sub_s64_s64(c, d);
  o[i0] = s64_complex_add_s64_s64(apb, cpd);
  // The triple is not in output order: t[1] belongs to the first quarter offset, t[0] to the
  // second and t[2] to the third.
  o[i0 + s] = s64_complex_mult_rnd_sat_s64_s32(s64_complex_add_s64_s64(cmd, iamb), t[1]);
  o[i0 + 2 * s] = s64_complex_mult_rnd_sat_s64_s32(s64_complex_sub_s64_s64(apb, cpd), t[0]);
  o[i0 + 3 * s] = s64_complex_mult_rnd_sat_s64_s32(s64_complex_sub_s64_s64(iamb, cmd), t[2]);
}

std::vector<int64_t> reference_cfft(const std::vector<int64_t>& in, const int32_t* tw) {
  const uint32_t n = static_cast<uint32_t>(in.size());
  uint32_t bits = 0;
  while ((1u << bits) < n) ++bits;
  std::vector<int64_t> o(n);
  // The first pass does the bit-reversed reordering too, so input and output must be separate
  // buffers. Each group of four takes its own twiddle triple.
  for (uint32_t g = 0; g < n / 4; ++g)
    group(o.data(), 4 * g, 1, in[reverse(4 * g, bits)], in[reverse(4 * g + 1, bits)], in[reverse(4 * g + 2, bits)],
          in[reverse(4 * g + 3, bits)], tw + 3 * g);
  // From here the spacing grows fourfold and a whole block j shares one triple. For n = 32 there
  // is one such pass, s = 4 with blocks j = 0 and 1, before the closing radix-2 step.
  for (uint32_t s = 4, pass = 1; pass < bits / 2; ++pass, s *= 4)
    for (uint32_t j = 0; j < n / (4 * s); ++j)
      for (uint32_t m = 0; m < s; ++m) {
        const uint32_t i0 = 4 * j * s + m;
        group(o.data(), i0, s, o[i0], o[i0 + s], o[i0 + 2 * s], o[i0 + 3 * s], tw + 3 * j);
      }
  // An odd power of two leaves a factor of two after the radix-4 passes. For n = 8, bits / 2 is 1,
  // so the pass loop is skipped and this joins the two halves.
  if (bits & 1u)
    for (uint32_t i = 0; i < n / 2; ++i) butterfly_radix2_32x16(&o[i], &o[i + n / 2]);
  return o;
}

// Rounds half to even by adding the bit that will become the lowest one: 3 gives (3 + 1) >> 1 = 2,
// 5 gives 5 >> 1 = 2. The 64-bit argument keeps the sum from wrapping before the final clip.
int32_t halve(int64_t v) {
  const int64_t r = (v + ((v >> 1) & 1)) >> 1;
  return s32_saturate_s64(r);
}

// Treats even samples as real parts and odd ones as imaginary parts, runs a transform of half the
// length and then separates the two spectra. The result has half + 1 bins, so N = 512 gives 257.
std::vector<int64_t> reference_rfft(const std::vector<int32_t>& x, const int32_t* wt1, const int32_t* wt2) {
  const uint32_t half = static_cast<uint32_t>(x.size()) / 2;
  std::vector<int64_t> z(half);
  for (uint32_t k = 0; k < half; ++k) z[k] = cx(x[2 * k], x[2 * k + 1]);
  std::vector<int64_t> o = reference_cfft(z, wt1);
  o.resize(half + 1);
  // Bin 0 supplies both end bins, so its parts are saved before either slot is written.
  const int32_t r0 = re_of(o[0]), i0 = im_of(o[0]);
  o[half] = cx(s32_sub_s32_s32(r0, i0), 0);
  o[0] = cx(s32_add_s32_s32(r0, i0), 0);
  // Bins k and half - k are built from the same pair, so both are read before either is stored.
  // The loop uses half / 2 split-step entries, starting with wt2[0] for bin 1.
  for (uint32_t k = 1; k <= half / 2; ++k) {
    const int64_t a = o[k], b = o[half - k];
    const int32_t sr = s32_add_s32_s32(re_of(a), re_of(b)), si = s32_sub_s32_s32(im_of(a), im_of(b));
    const int64_t d = cx(s32_sub_s32_s32(re_of(a), re_of(b)), s32_add_s32_s32(im_of(a), im_of(b)));
    const int64_t p = s64_complex_mult_rnd_sat_s64_s32(d, wt2[k - 1]);
    const int64_t pr = re_of(p), pi = im_of(p);
    o[k] = cx(halve(int64_t(sr) - pr), halve(int64_t(si) - pi));
    // In the middle bin k and half - k are the same slot, and this second write would replace the
    // value just stored there.
    if (k != half / 2) o[half - k] = cx(halve(int64_t(sr) + pr), s32_neg_s32_sat(halve(int64_t(si) + pi)));
  }
  return o;
}

std::vector<int32_t> random_twiddles(Rng& rng, size_t n) {
  std::vector<int32_t> t(n);
  for (int32_t& w : t) {
    const uint32_t r = rng.next();
    // A quarter of the halves are -32768, exactly -1.0 in Q15, which the built-in tables do not
    // contain. Times a sample of -2^31 it gives the term 2^31 that 32 bits cannot hold.
    const int16_t re = (r & 3u) == 0 ? int16_t(-32768) : (r & 0x300u) == 0 ? int16_t(0) : static_cast<int16_t>(r);
    const int16_t im = (r & 12u) == 0 ? int16_t(-32768) : (r & 48u) == 0 ? int16_t(0) : static_cast<int16_t>(r >> 16);
    w = s32_complex_s16_s16(re, im);
  }
  return t;
}

TEST(FftReference, ComplexFftMatchesItsPassesBitForBit) {
  Rng rng{3};
  const std::vector<int32_t> odd = random_twiddles(rng, 3 * TAVRIKLIB_WT1_GROUPS);
  for (uint32_t n = 4; n <= 4096; n *= 2) {
    for (int trial = 0; trial < 8; ++trial) {
      std::vector<int64_t> in(n);
      for (int64_t& z : in) z = cx(rng.value(trial % 4), rng.value((trial + 1) % 4));
      // Both table choices run through all four kinds of real part, and the imaginary part uses
      // the next kind, so extremes meet ordinary values.
      const int32_t* tw = trial < 4 ? TavrikLib_Wt1 : odd.data();
      giOverflow = 0;
      const std::vector<int64_t> want = reference_cfft(in, tw);
      const int32_t want_flag = giOverflow;
      std::vector<int64_t> got(n);
      // The reference run also raises the global flag, so it must be cleared again before the
      // measured call.
      giOverflow = 0;
      ASSERT_EQ(cmplxfft32x16(in.data(), static_cast<uint16_t>(n), tw, got.data()), got.data());
      EXPECT_EQ(giOverflow, want_flag) << "n " << n << " trial " << trial;
      ASSERT_EQ(got, want) << "n " << n << " trial " << trial;
    }
  }
}

TEST(FftReference, RealFftMatchesItsPassesBitForBit) {
  Rng rng{5};
  const std::vector<int32_t> odd1 = random_twiddles(rng, 3 * TAVRIKLIB_WT1_GROUPS);
  const std::vector<int32_t> odd2 = random_twiddles(rng, TAVRIKLIB_WT2_SIZE);
  int flags = 0;
  for (int16_t N = 8; N <= 512; N = static_cast<int16_t>(N * 2)) {
    for (int trial = 0; trial < 13; ++trial) {
      std::vector<int32_t> x(static_cast<size_t>(N));
      for (int32_t& v : x) v = rng.value(trial % 4);
      if (trial == 12) {  // i * (a - b) of an imaginary -2^31 saturates
        for (int32_t& v : x) v = 0;
        // x[1] is the imaginary part of the first complex point. It passes through a - b
        // unchanged, since b is zero, and its negation must clip.
        x[1] = INT32_MIN;
      }
      const bool builtin = trial < 8 || trial == 12;
      const int32_t* wt1 = builtin ? TavrikLib_Wt1 : odd1.data();
      // For N below 512 this table belongs to another length, so the output is no true spectrum.
      // That does not matter here, since both sides use the same table and are compared for
      // equality.
      const int32_t* wt2 = builtin ? TavrikLib_Wt2 : odd2.data();
      giOverflow = 0;
      const std::vector<int64_t> want = reference_rfft(x, wt1, wt2);
      const int32_t want_flag = giOverflow;
      flags += want_flag;
      std::vector<int64_t> got(static_cast<size_t>(N) / 2 + 1);
      giOverflow = 0;
      ASSERT_EQ(tavrikLib_rfft_32x16(x.data(), N, wt1, wt2, got.data()), got.data());
      EXPECT_EQ(giOverflow, want_flag) << "N " << N << " trial " << trial;
      ASSERT_EQ(got, want) << "N " << N << " trial " << trial;
    }
  }
  EXPECT_GT(flags, 0);  // the inputs do reach the saturating cases
}

}  // namespace
