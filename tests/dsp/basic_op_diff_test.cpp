// Differential test of every basic operation against a model written with
// 128-bit integer arithmetic, over boundary operands and many random ones,
// checking the result and the overflow flag after each call.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "dsp/basic_op.h"

namespace {

using i128 = __int128;

const i128 kMin16 = -32768, kMax16 = 32767;
// The shift is done in 128 bits because 1 << 31 does not fit a 32-bit int.
const i128 kMin32 = -(i128(1) << 31), kMax32 = (i128(1) << 31) - 1;

// Expected result of one call: the exact value in 128 bits, and whether the operation must raise
// the overflow flag.
struct Exp {
    i128 v;
    bool flag;
};

Exp ok(i128 v) { return {v, false}; }
// Saturates to [lo, hi], bounds included, and reports a flag only when the value really changed:
// 32767 passes clip16 unflagged, 32768 becomes 32767 with the flag.
Exp clip(i128 v, i128 lo, i128 hi) {
    if (v < lo) return {lo, true};
    if (v > hi) return {hi, true};
    return {v, false};
}
Exp clip16(i128 v) { return clip(v, kMin16, kMax16); }
Exp clip32(i128 v) { return clip(v, kMin32, kMax32); }

// n must lie in 0 to 126, or the result leaves the signed 128-bit range.
i128 pow2(int n) { return i128(1) << n; }
// floor(v / 2^n) without shifting a negative value.
i128 fdiv2(i128 v, int n) {
    // Shift counts taken from 16-bit extremes reach far beyond what pow2 can represent. For the
    // operands used here the quotient is then just the sign, -1 or 0.
    if (n > 120) return v < 0 ? -1 : 0;
    i128 d = pow2(n);
    i128 q = v / d;
    // Division truncates toward zero, so an inexact negative quotient must step down: -3 / 2 gives
    // -1 and is corrected to -2.
    if (v % d != 0 && v < 0) q -= 1;
    return q;
}
// The remainder is never negative, so it equals the low n bits read as unsigned: -1 with n = 16
// gives 65535.
i128 fmod2(i128 v, int n) { return v - fdiv2(v, n) * pow2(n); }
i128 to_bits(i128 v, int bits) {  // two's-complement wrap to a signed width
    // For example 40000 at 16 bits is at least 32768, so it wraps to 40000 - 65536 = -25536.
    i128 m = fmod2(v, bits);
    return m >= pow2(bits - 1) ? m - pow2(bits) : m;
}
i128 to16(i128 v) { return to_bits(v, 16); }
i128 to32(i128 v) { return to_bits(v, 32); }
i128 to64(i128 v) { return to_bits(v, 64); }
// v * 2^n wrapped to 64 bits (0 from 64 on) or floor(v / 2^-n).
i128 shift64_model(i128 v, int n) {
    if (n >= 64) return 0;
    // Reducing v to 64 bits first keeps the product below 2^127 even for n = 63, so the model
    // itself cannot overflow.
    if (n >= 0) return to64(fmod2(v, 64) * pow2(n));
    return fdiv2(v, -n);
}
// The upper half keeps the sign while lo_half lies in 0 to 65535, so x = 65536 * hi + lo holds for
// negatives too: -1 splits into -1 and 65535.
i128 hi_half(i128 x) { return fdiv2(x, 16); }
i128 lo_half(i128 x) { return fmod2(x, 16); }
// Reads signed 16-bit lane k of a 64-bit vector, with lane 0 in the lowest bits; word does the
// same for the two 32-bit halves.
i128 lane(i128 v, int k) { return to16(fdiv2(v, 16 * k)); }
i128 word(i128 v, int k) { return to32(fdiv2(v, 32 * k)); }
// Inverse of lane. Each input is cut to 16 unsigned bits first, since a negative lane would
// otherwise borrow from the lane above it.
i128 pack_lanes(i128 l0, i128 l1, i128 l2, i128 l3) {
    return to64(fmod2(l0, 16) + fmod2(l1, 16) * pow2(16) + fmod2(l2, 16) * pow2(32) +
                fmod2(l3, 16) * pow2(48));
}
// The real part goes into the low half and the imaginary part into the high half, as in
// pack_halves.
i128 pack_words(i128 re, i128 im) { return to64(fmod2(re, 32) + fmod2(im, 32) * pow2(32)); }
i128 pack_halves(i128 re, i128 im) { return to32(fmod2(re, 16) + fmod2(im, 16) * pow2(16)); }

// Operand generators: boundary values plus a random draw.
struct Gen {
    std::vector<i128> edges;
    // Both bounds are inclusive. They limit only the random values; edges may lie outside them, as
    // the shift count -32768 does in GN.
    i128 lo, hi;  // random range
};

std::vector<i128> edges16() { return {0, 1, -1, 2, -2, 255, 256, 16383, 16384, -16384, -16385, 32766, 32767, -32767, -32768}; }
std::vector<i128> edges32() {
    std::vector<i128> e = {0, 1, -1, 2, -2, 0x7fff, 0x8000, -0x8000, -0x8001, 0xffff, 0x10000,
                           -0x10000, 0x3fffffff, 0x40000000, -0x40000000, -0x40000001};
    e.push_back(kMax32);
    e.push_back(kMax32 - 1);
    e.push_back(kMin32);
    e.push_back(kMin32 + 1);
    return e;
}
std::vector<i128> edges64() {
    std::vector<i128> e = edges32();
    // These straddle the 32-bit limits: 2^31 and -2^31 - 1 are the first values that no longer
    // fit, which the narrowing operations must clip.
    for (i128 v : {pow2(31), -pow2(31) - 1, pow2(32), pow2(32) - 1, -pow2(32), pow2(47), pow2(62),
                   pow2(63) - 1, -pow2(63), -pow2(63) + 1})
        e.push_back(v);
    return e;
}

const Gen G16{edges16(), kMin16, kMax16};
const Gen GU16{{0, 1, 2, 0x7fff, 0x8000, 0xfffe, 0xffff}, 0, 0xffff};
const Gen G32{edges32(), kMin32, kMax32};
const Gen GU32{{0, 1, 2, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff, 0xffff, 0x10000}, 0, 0xffffffff};
const Gen G64{edges64(), -pow2(63), pow2(63) - 1};
// Shift counts on both sides of 16, 32 and 64, plus the 16-bit extremes. -32768 matters because
// its negation does not fit 16 bits.
const Gen GN{{0, 1, -1, 2, -2, 14, 15, 16, 17, -14, -15, -16, -17, 30, 31, 32, 33, -30, -31, -32, -33, 47, 48, 63, 64, -63, -64, -65, 32767, -32768}, -70, 70};
const Gen GIMM{{0, 1, 15, 16, 30, 31, 32, 33, 63, 0xffffffff}, 0, 40};
// Bit counts for the bit reversal, including values below 1 and above 32.
const Gen GBITS{{-1, 0, 1, 2, 3, 16, 31, 32, 33}, -3, 40};

// The fixed seed makes runs repeatable. The generator is shared by the tests, so the operands a
// test draws depend on which tests ran before it.
std::mt19937_64 g_rng(12345);

i128 draw(const Gen& g) {
    uint64_t r = g_rng();
    // About one draw in three is a boundary value, which mixes edges of one operand with random
    // values of the others.
    if (r % 3 == 0) return g.edges[(r >> 8) % g.edges.size()];
    // Random value of random magnitude within [lo, hi].
    uint64_t span = static_cast<uint64_t>(g.hi - g.lo);
    uint64_t v = g_rng();
    // A random bit width from 1 to 64 makes small magnitudes as common as large ones; uniform
    // draws over 64 bits would hardly ever be small.
    int bits = static_cast<int>((r >> 16) % 64) + 1;
    // A width of 64 is left out because shifting a 64-bit value by 64 is undefined.
    if (bits < 64) v &= (uint64_t(1) << bits) - 1;
    // For the full 64-bit range span + 1 wraps to 0, and the modulo would divide by zero.
    if (span != ~uint64_t(0)) v %= (span + 1);
    i128 x = g.lo + i128(v);
    // Centre small magnitudes around zero for signed ranges.
    if (g.lo < 0 && bits < 60 && (r & 0x100)) x = i128(v) * ((r & 0x200) ? 1 : -1);
    // The recentred value can leave the range: for 16-bit operands v may be 65535, which is
    // clamped to 32767 or -32768 here.
    if (x < g.lo) x = g.lo;
    if (x > g.hi) x = g.hi;
    return x;
}

template <typename T>
T cast(i128 v) {
    // Narrowing keeps the low bits, so a generator should stay within the parameter's type, or a
    // failure message would show operands that were not the ones used.
    return static_cast<T>(v);
}

// Counts mismatches across the whole process; only the first 40 are printed.
int g_failures = 0;

// Runs one operand set through the model and twice through the operation, once with the overflow
// flag clear and once with it already set. The index sequence unpacks the array into the argument
// list, converting each value to its parameter type.
template <typename Ret, typename... A, typename Ref, size_t... I>
void run_one(const char* name, Ret (*fn)(A...), Ref& ref, const std::array<i128, sizeof...(A)>& vals,
             std::index_sequence<I...>) {
    Exp e = ref(cast<A>(vals[I])...);
    // The flag outlives a call, so it is cleared to make the value read below belong to this call
    // alone.
    clearOverflow();
    Ret got = fn(cast<A>(vals[I])...);
    int32_t flag = isOverflow();
    // The second run checks that the flag is sticky: an operation may set it but not reset it, and
    // a set flag must not alter the result.
    setOverflow();
    Ret got_sticky = fn(cast<A>(vals[I])...);
    int32_t flag_sticky = isOverflow();
    clearOverflow();
    // Widening keeps the signedness of the return type, so unsigned products above the signed
    // 64-bit maximum still compare correctly, although the message prints them as negative.
    if (i128(got) != e.v || flag != (e.flag ? 1 : 0) || got_sticky != got || flag_sticky != 1) {
        if (++g_failures <= 40) {
            std::string args;
            for (i128 v : vals) args += std::to_string(static_cast<long long>(v)) + " ";
            ADD_FAILURE() << name << "(" << args << ") = " << static_cast<long long>(got)
                          << " flag " << flag << "; expected " << static_cast<long long>(e.v)
                          << " flag " << e.flag;
        }
    }
}

// Deduces the parameter list from the function pointer, so there must be one generator per
// parameter, in the same order. The model is called with the same narrowed types as the operation.
template <typename Ret, typename... A, typename Ref>
void diff(const char* name, Ret (*fn)(A...), Ref ref, std::array<const Gen*, sizeof...(A)> gens,
          int randoms = 20000) {
    constexpr size_t N = sizeof...(A);
    auto seq = std::make_index_sequence<N>();
    // Every combination of boundary values.
    std::array<size_t, N> idx{};
    // idx counts like an odometer: digit 0 advances, and a digit that reaches its edge count
    // returns to 0 and carries into the next. When the carry leaves the last digit, every
    // combination has run; two 16-bit operands give 15 * 15 = 225.
    for (;;) {
        std::array<i128, N> vals;
        for (size_t k = 0; k < N; ++k) vals[k] = gens[k]->edges[idx[k]];
        run_one(name, fn, ref, vals, seq);
        size_t k = 0;
        while (k < N && ++idx[k] == gens[k]->edges.size()) idx[k++] = 0;
        if (k == N) break;
    }
    for (int r = 0; r < randoms; ++r) {
        std::array<i128, N> vals;
        for (size_t k = 0; k < N; ++k) vals[k] = draw(*gens[k]);
        run_one(name, fn, ref, vals, seq);
    }
}

// The generators come before the model so that commas in a lambda fall into the variadic part. For
// the same reason a generator array with several entries must be wrapped in parentheses.
#define DIFF(fn, gens, ...) diff(#fn, fn, __VA_ARGS__, gens)

// Reference of the rounded Q15 32x16 product with its special case.
Exp ref_mult32x16(i128 a, i128 b) {
    // With a = 65536 * h + l, the product a * b / 2^15 splits into 2 * h * b plus l * b / 2^15;
    // adding 0x4000 rounds the second part.
    i128 h = hi_half(a), l = lo_half(a);
    bool special = (h == kMin16 && b == kMin16);
    i128 hi = special ? kMax32 : 2 * h * b;
    Exp e = clip32(hi + fdiv2(l * b + 0x4000, 15));
    // The special case must flag by itself: with l = 65535 the low part is -65535, which brings
    // the sum back into range so that clip32 reports nothing.
    e.flag = e.flag || special;
    return e;
}

// Saturating shift of a value of the given width (counts of width-1 or more clip).
Exp ref_shl_sat(i128 x, i128 n, int bits) {
    const i128 lo = -pow2(bits - 1), hi = pow2(bits - 1) - 1;
    // Zero stays zero for any count, so it must leave before the large-count rule below would clip
    // it.
    if (x == 0 || n == 0) return ok(x);
    if (n > 0) {
        // Counts this large clip by sign alone. For x = -1 and n = 31 the exact result -2^31 would
        // fit, yet the flag is still expected.
        if (n >= bits - 1) return {x > 0 ? hi : lo, true};
        return clip(x * pow2(int(n)), lo, hi);
    }
    // Right shifts stop at bits - 1, where only the sign is left (0 or -1), and raise no flag.
    return ok(fdiv2(x, int(-n > bits - 1 ? bits - 1 : -n)));
}
Exp ref_shl32_sat(i128 x, i128 n) { return ref_shl_sat(x, n, 32); }
Exp ref_shl16_sat(i128 x, i128 n) { return ref_shl_sat(x, n, 16); }
i128 ref_shr16(i128 x, i128 n) {
    if (n >= 0) return fdiv2(x, int(n > 15 ? 15 : n));
    // A negative count shifts left by the low five bits of -n, without saturation. So n = -33
    // shifts by 1, and n = -16 pushes out all 16 bits and gives 0.
    return to16(x * pow2(int(fmod2(-n, 5))));
}
i128 ref_shr32(i128 x, i128 n) {
    if (n >= 0) return fdiv2(x, int(n > 31 ? 31 : n));
    return to32(x * pow2(int(fmod2(-n, 5))));
}
i128 ref_half_even(i128 s) {
    i128 q = fdiv2(s, 1);
    // An odd sum lies halfway between two integers, and an odd q then moves up to the even
    // neighbour: 3 gives 2, 5 gives 2, and -1 gives 0.
    if (s - 2 * q == 1 && fmod2(q, 1) == 1) q += 1;
    return q;
}
// Largest n (limit lim) with x * 2^n in [lo, hi].
i128 ref_norm(i128 x, i128 lo, i128 hi, int top, int bottom) {
    // Zero fits at every shift, so the search would return top; the operations define it as 0.
    if (x == 0) return 0;
    // The search runs downward, so the first fit is the largest. For 16 bits, 1 gives 14 but -1
    // gives 15, because -32768 is still in range.
    for (int n = top; n >= bottom; --n) {
        i128 v = n >= 0 ? x * pow2(n) : fdiv2(x, -n);
        if (v >= lo && v <= hi) return n;
    }
    return bottom;
}
int ref_clz(i128 v, int bits) {
    // The unsigned bit pattern is scanned from the top, so a negative value counts 0 and zero
    // counts the full width.
    i128 m = fmod2(v, bits);
    int n = 0;
    for (int b = bits - 1; b >= 0 && fmod2(fdiv2(m, b), 1) == 0; --b) ++n;
    return n;
}
Exp ref_round16(Exp s) {
    // Adding half of 65536 can overflow by itself: 0x7fff8000 becomes 2^31, clips, and gives 32767
    // with the flag. A flag from an earlier step is carried along.
    Exp r = clip32(s.v + 0x8000);
    return {fdiv2(r.v, 16), s.flag || r.flag};
}
// Saturates twice, first the accumulation and then the rounding, and either step may raise the
// flag.
Exp ref_mac_rnd(i128 acc, i128 p) { return ref_round16(clip32(acc + p)); }
Exp ref_lp(i128 ah, i128 al, i128 bh, i128 bl, i128 n) {
    // The product of the two low halves is left out, so this differs from a full 32x32 product.
    // The cross terms are shifted and wrapped before their division by 2^16.
    return ok(to64(shift64_model(ah * bh, int(n)) + fdiv2(shift64_model(al * bh + ah * bl, int(n)), 16)));
}

TEST(BasicOpDiff, SaturationExtractionPacking) {
    DIFF(s16_saturate_s32, {&G32}, [](int32_t x) { return clip16(x); });
    DIFF(s32_saturate_s64, {&G64}, [](int64_t x) { return clip32(x); });
    DIFF(s16_round_s32_sat, {&G32}, [](int32_t x) { return ref_round16(ok(x)); });
    DIFF(s16_extract_s32_h, {&G32}, [](int32_t x) { return ok(fdiv2(x, 16)); });
    DIFF(s16_imag_s32, {&G32}, [](int32_t x) { return ok(fdiv2(x, 16)); });
    DIFF(s32_imag_s64, {&G64}, [](int64_t x) { return ok(fdiv2(x, 32)); });
    // Takes bits 16 to 31 and ignores everything above them, unlike the saturating variant below.
    DIFF(s16_extract_s64_h, {&G64}, [](int64_t x) { return ok(to16(fdiv2(x, 16))); });
    // The rounding addition wraps at 64 bits, which matters for inputs within 0x8000 of the
    // maximum.
    DIFF(s16_extract_s64_h_rnd, {&G64}, [](int64_t x) { return ok(to16(fdiv2(to64(i128(x) + 0x8000), 16))); });
    DIFF(s16_extract_s64_h_sat, {&G64}, [](int64_t x) {
        if (x > kMax32) return Exp{kMax16, true};
        if (x < kMin32) return Exp{kMin16, true};
        return ok(to16(fdiv2(x, 16)));
    });
    DIFF(s32_deposit_s16_l, {&G16}, [](int16_t x) { return ok(x); });
    DIFF(s32_deposit_s16_h, {&G16}, [](int16_t x) { return ok(i128(x) * 65536); });
    // The low half is taken as unsigned so that a negative real part does not borrow from the
    // imaginary one: re = -1, im = 0 gives 65535.
    DIFF(s32_complex_s16_s16, (std::array<const Gen*, 2>{&G16, &G16}),
         [](int16_t re, int16_t im) { return ok(i128(im) * 65536 + lo_half(re)); });
    DIFF(s64_complex_s32_s32, (std::array<const Gen*, 2>{&G32, &G32}),
         [](int32_t re, int32_t im) { return ok(i128(im) * pow2(32) + fmod2(re, 32)); });
    DIFF(s16_and_s16_s16, (std::array<const Gen*, 2>{&G16, &G16}),
         [](int16_t a, int16_t b) { return ok(to16(fmod2(a, 16) & fmod2(b, 16))); });
    DIFF(s32_and_s32_s32, (std::array<const Gen*, 2>{&G32, &G32}),
         [](int32_t a, int32_t b) { return ok(to32(fmod2(a, 32) & fmod2(b, 32))); });
    // In two's complement, inverting all bits equals -x - 1.
    DIFF(s16_complement_s16, {&G16}, [](int16_t x) { return ok(-i128(x) - 1); });
    DIFF(changed, (std::array<const Gen*, 2>{&G32, &G32}), [](int32_t a, int32_t b) { return ok(a != b); });
    // A new value of -1 means no change, so the old one is returned.
    DIFF(change_if_valid, (std::array<const Gen*, 2>{&G32, &G32}),
         [](int32_t o, int32_t n) { return ok(n == -1 ? o : n); });
    // Applies at most one correction: with m = 10, -1 becomes 9 and 10 becomes 0, but 25 becomes
    // only 15. Inputs are expected within one modulus of the range.
    DIFF(s32_modwrap_s32_u32, (std::array<const Gen*, 2>{&G32, &GU32}), [](int32_t x, uint32_t m) {
        if (x < 0) return ok(to32(i128(x) + m));
        if (i128(x) >= i128(m)) return ok(to32(i128(x) - m));
        return ok(x);
    });
    DIFF(s32_bitrev_s32, (std::array<const Gen*, 2>{&G32, &GBITS}), [](int32_t x, int32_t n) {
        if (n < 1) return ok(0);
        i128 r = 0;
        for (int j = 0; j < 32; ++j) {
            // Output bit j comes from input bit n - 1 - j, so x = 1 with n = 3 gives 4. Sources
            // outside 0 to 31 read as 0, which also covers n above 32.
            int src = n - 1 - j;
            if (src >= 0 && src < 32 && fmod2(fdiv2(x, src), 1)) r += pow2(j);
        }
        return ok(to32(r));
    });
}

TEST(BasicOpDiff, AdditionsNegationsMinMax) {
    const std::array<const Gen*, 2> g16{&G16, &G16}, g32{&G32, &G32}, g64{&G64, &G64};
    // The plain forms wrap silently and must leave the flag clear; the _sat forms clip and raise
    // it. Operands are widened first so that the model does not overflow.
    DIFF(s16_add_s16_s16, g16, [](int16_t a, int16_t b) { return ok(to16(i128(a) + b)); });
    DIFF(s32_add_s32_s32, g32, [](int32_t a, int32_t b) { return ok(to32(i128(a) + b)); });
    DIFF(s16_sub_s16_s16, g16, [](int16_t a, int16_t b) { return ok(to16(i128(a) - b)); });
    DIFF(s32_sub_s32_s32, g32, [](int32_t a, int32_t b) { return ok(to32(i128(a) - b)); });
    DIFF(s16_add_s16_s16_sat, g16, [](int16_t a, int16_t b) { return clip16(i128(a) + b); });
    DIFF(s16_sub_s16_s16_sat, g16, [](int16_t a, int16_t b) { return clip16(i128(a) - b); });
    DIFF(s32_add_s32_s32_sat, g32, [](int32_t a, int32_t b) { return clip32(i128(a) + b); });
    DIFF(s32_sub_s32_s32_sat, g32, [](int32_t a, int32_t b) { return clip32(i128(a) - b); });
    DIFF(s64_add_s32_s32, g32, [](int32_t a, int32_t b) { return ok(i128(a) + b); });
    DIFF(s64_add_s32_u32, (std::array<const Gen*, 2>{&G32, &GU32}), [](int32_t a, uint32_t b) { return ok(i128(a) + b); });
    DIFF(s64_add_s64_s64, g64, [](int64_t a, int64_t b) { return ok(to64(i128(a) + b)); });
    DIFF(s64_add_s64_s32, (std::array<const Gen*, 2>{&G64, &G32}), [](int64_t a, int32_t b) { return ok(to64(i128(a) + b)); });
    DIFF(s64_sub_s64_s64, g64, [](int64_t a, int64_t b) { return ok(to64(i128(a) - b)); });
    // The only clipping input is the minimum: -(-32768) is 32768, which becomes 32767 with the
    // flag.
    DIFF(s16_neg_s16_sat, {&G16}, [](int16_t x) { return clip16(-i128(x)); });
    DIFF(s32_neg_s32_sat, {&G32}, [](int32_t x) { return clip32(-i128(x)); });
    // The result type is unsigned, but the magnitude of -32768 is still limited to 32767.
    DIFF(u16_abs_s16_sat, {&G16}, [](int16_t x) { return clip16(x < 0 ? -i128(x) : i128(x)); });
    DIFF(u32_abs_s32_sat, {&G32}, [](int32_t x) { return clip32(x < 0 ? -i128(x) : i128(x)); });
    DIFF(s16_min_s16_s16, g16, [](int16_t a, int16_t b) { return ok(a < b ? a : b); });
    DIFF(s16_max_s16_s16, g16, [](int16_t a, int16_t b) { return ok(a > b ? a : b); });
    DIFF(s32_min_s32_s32, g32, [](int32_t a, int32_t b) { return ok(a < b ? a : b); });
    DIFF(s32_max_s32_s32, g32, [](int32_t a, int32_t b) { return ok(a > b ? a : b); });
}

TEST(BasicOpDiff, Products) {
    // The full-width products below fit their result types for every operand pair, so neither
    // wrapping nor a flag is expected.
    DIFF(s32_mult_s16_s16, (std::array<const Gen*, 2>{&G16, &G16}), [](int16_t a, int16_t b) { return ok(i128(a) * b); });
    DIFF(s32_mult_s16_u16, (std::array<const Gen*, 2>{&G16, &GU16}), [](int16_t a, uint16_t b) { return ok(i128(a) * b); });
    DIFF(u32_mult_u16_u16, (std::array<const Gen*, 2>{&GU16, &GU16}), [](uint16_t a, uint16_t b) { return ok(i128(a) * b); });
    DIFF(s64_mult_s32_s32, (std::array<const Gen*, 2>{&G32, &G32}), [](int32_t a, int32_t b) { return ok(i128(a) * b); });
    DIFF(s64_mult_s32_u32, (std::array<const Gen*, 2>{&G32, &GU32}), [](int32_t a, uint32_t b) { return ok(i128(a) * b); });
    DIFF(u64_mult_u32_u32, (std::array<const Gen*, 2>{&GU32, &GU32}), [](uint32_t a, uint32_t b) { return ok(i128(a) * b); });
    DIFF(s64_mult_s32_s16, (std::array<const Gen*, 2>{&G32, &G16}), [](int32_t a, int16_t b) { return ok(i128(a) * b); });
    DIFF(s64_mult_u32_s16, (std::array<const Gen*, 2>{&GU32, &G16}), [](uint32_t a, int16_t b) { return ok(i128(a) * b); });
    DIFF(s64_mult_s32_u16, (std::array<const Gen*, 2>{&G32, &GU16}), [](int32_t a, uint16_t b) { return ok(i128(a) * b); });
    // Doubling overflows only for -32768 * -32768, where 2^31 clips to 2^31 - 1.
    DIFF(s32_mult_s16_s16_shift_sat, (std::array<const Gen*, 2>{&G16, &G16}),
         [](int16_t a, int16_t b) { return clip32(2 * i128(a) * b); });
    DIFF(s16_mult_s16_s16_shift_sat, (std::array<const Gen*, 2>{&G16, &G16}),
         [](int16_t a, int16_t b) { return clip16(fdiv2(i128(a) * b, 15)); });
    // 2^31 is half of the divisor and rounds to nearest. The quotient is at most 2^30, so the clip
    // cannot trigger here.
    DIFF(s32_mult_s32_s32_rnd_sat, (std::array<const Gen*, 2>{&G32, &G32}),
         [](int32_t a, int32_t b) { return clip32(fdiv2(i128(a) * b + pow2(31), 32)); });
    DIFF(s32_mult_s32_s16_rnd_sat, (std::array<const Gen*, 2>{&G32, &G16}),
         [](int32_t a, int16_t b) { return ref_mult32x16(a, b); });
    // No rounding here: the quotient is floored. Only the two minima together reach 2^31 and clip.
    DIFF(s32_mls_s32_s16_sat, (std::array<const Gen*, 2>{&G32, &G16}),
         [](int32_t a, int16_t b) { return clip32(fdiv2(i128(a) * b, 15)); });

    const std::array<const Gen*, 3> s32s16{&G32, &G16, &GN};
    // The count is biased by 16: n = 16 returns the product unchanged and n = 0 returns it divided
    // by 65536. The 32x32 forms below use a bias of 32, the 16x16 forms none.
    DIFF(s64_mult_s32_s16_shift, s32s16, [](int32_t a, int16_t b, int16_t n) { return ok(shift64_model(i128(a) * b, n - 16)); });
    DIFF(s64_mult_s32_u16_shift, (std::array<const Gen*, 3>{&G32, &GU16, &GN}),
         [](int32_t a, uint16_t b, int16_t n) { return ok(shift64_model(i128(a) * b, n - 16)); });
    DIFF(s64_mult_u32_s16_shift, (std::array<const Gen*, 3>{&GU32, &G16, &GN}),
         [](uint32_t a, int16_t b, int16_t n) { return ok(shift64_model(i128(a) * b, n - 16)); });
    DIFF(s64_mult_s32_s32_shift, (std::array<const Gen*, 3>{&G32, &G32, &GN}),
         [](int32_t a, int32_t b, int16_t n) { return ok(shift64_model(i128(a) * b, n - 32)); });
    DIFF(s64_mult_s32_u32_shift, (std::array<const Gen*, 3>{&G32, &GU32, &GN}),
         [](int32_t a, uint32_t b, int16_t n) { return ok(shift64_model(i128(a) * b, n - 32)); });
    DIFF(s64_mult_s16_s16_shift, (std::array<const Gen*, 3>{&G16, &G16, &GN}),
         [](int16_t a, int16_t b, int16_t n) { return ok(shift64_model(i128(a) * b, n)); });
    DIFF(s64_mult_s16_u16_shift, (std::array<const Gen*, 3>{&G16, &GU16, &GN}),
         [](int16_t a, uint16_t b, int16_t n) { return ok(shift64_model(i128(a) * b, n)); });
    DIFF(s64_mult_u16_u16_shift, (std::array<const Gen*, 3>{&GU16, &GU16, &GN}),
         [](uint16_t a, uint16_t b, int16_t n) { return ok(shift64_model(i128(a) * b, n)); });
    DIFF(s64_mult_lp_s32_s32_shift, (std::array<const Gen*, 3>{&G32, &G32, &GN}), [](int32_t a, int32_t b, int16_t n) {
        return ref_lp(hi_half(a), lo_half(a), hi_half(b), lo_half(b), n);
    });
    // Both halves of the unsigned operand are non-negative, so its upper half can reach 65535
    // instead of acting as a sign.
    DIFF(s64_mult_lp_s32_u32_shift, (std::array<const Gen*, 3>{&G32, &GU32, &GN}), [](int32_t a, uint32_t b, int16_t n) {
        return ref_lp(hi_half(a), lo_half(a), i128(b >> 16), i128(b & 0xffff), n);
    });
}

TEST(BasicOpDiff, Accumulations) {
    const std::array<const Gen*, 3> g{&G32, &G16, &G16};
    const std::array<const Gen*, 3> g3{&G32, &G32, &G32};
    DIFF(s32_mac_s32_s16_s16_sat, g, [](int32_t c, int16_t a, int16_t b) { return clip32(c + i128(a) * b); });
    // Unlike the mac form, the product is doubled, and it wraps before the subtraction. Two minima
    // give 2^31, wrapped to -2^31, so subtracting it adds 2^31: c = -1 ends at 2^31 - 1 without a
    // flag.
    DIFF(s32_msu_s32_s16_s16_sat, g, [](int32_t c, int16_t a, int16_t b) { return clip32(c - to32(2 * i128(a) * b)); });
    DIFF(s16_mac_s32_s16_s16_sat_rnd, g, [](int32_t c, int16_t a, int16_t b) { return ref_mac_rnd(c, i128(a) * b); });
    DIFF(s16_msu_s32_s16_s16_sat_rnd, g, [](int32_t c, int16_t a, int16_t b) { return ref_mac_rnd(c, -to32(2 * i128(a) * b)); });
    // The product is floored to its scaled value before the addition; the rounding form below adds
    // 2^30, half of 2^31, first.
    DIFF(s32_mac_s32_s32_s1_sat, g3, [](int32_t c, int32_t a, int32_t b) { return clip32(c + fdiv2(i128(a) * b, 31)); });
    DIFF(s32_mac_s32_s32_s1_rnd_sat, g3, [](int32_t c, int32_t a, int32_t b) { return clip32(c + fdiv2(i128(a) * b + pow2(30), 31)); });
    DIFF(s64_mac_s32_s32, (std::array<const Gen*, 3>{&G64, &G32, &G32}),
         [](int64_t c, int32_t a, int32_t b) { return ok(to64(c + i128(a) * b)); });
    DIFF(s64_mac_s64_s16_s16_s1, (std::array<const Gen*, 3>{&G64, &G16, &G16}),
         [](int64_t c, int16_t a, int16_t b) { return ok(to64(c + 2 * i128(a) * b)); });
    // Four operands make 30 * 15 * 15 * 30 = 202500 boundary combinations, far more than the
    // random draws.
    const std::array<const Gen*, 4> g4{&G64, &G16, &G16, &GN};
    DIFF(s64_mac_s64_s16_s16_shift, g4,
         [](int64_t c, int16_t a, int16_t b, int16_t n) { return ok(to64(c + shift64_model(i128(a) * b, n))); });
    // The accumulation still wraps at 64 bits; only the final narrowing to 32 bits clips.
    DIFF(s64_mac_s64_s16_s16_shift_sat, g4,
         [](int64_t c, int16_t a, int16_t b, int16_t n) { return clip32(to64(c + shift64_model(i128(a) * b, n))); });
    DIFF(s32_accu_asr_s32_imm5, (std::array<const Gen*, 3>{&G32, &G32, &GIMM}), [](int32_t c, int32_t x, uint32_t n) {
        // From a count of 32 on the addend vanishes altogether, even for negative x: x = -1 adds
        // -1 at n = 31 but 0 at n = 32.
        return ok(n >= 32 ? i128(c) : to32(c + fdiv2(x, int(n))));
    });
    DIFF(s32_accu_asl_s32_imm5, (std::array<const Gen*, 3>{&G32, &G32, &GIMM}), [](int32_t c, int32_t x, uint32_t n) {
        // Up to 31 the shifted addend and the sum both wrap without a flag. Beyond that the addend
        // saturates by the sign of x and the sum clips, so x > 0 gives 2^31 - 1 unflagged for c =
        // 0 but flagged for c = 1.
        if (n <= 31) return ok(to32(c + to32(i128(x) * pow2(int(n)))));
        if (x > 0) return clip32(c + kMax32);
        if (x < 0) return clip32(c + kMin32);
        return ok(c);
    });
}

TEST(BasicOpDiff, Shifts) {
    const std::array<const Gen*, 2> g32{&G32, &GN}, g16{&G16, &GN};
    DIFF(s32_shl_s32_sat, g32, [](int32_t x, int16_t n) { return ref_shl32_sat(x, n); });
    // The count is negated in 128 bits, because -32768 must turn into a left shift of 32768.
    DIFF(s32_shr_s32_sat, g32, [](int32_t x, int16_t n) { return ref_shl32_sat(x, -i128(n)); });
    DIFF(s16_shl_s16_sat, g16, [](int16_t x, int16_t n) { return ref_shl16_sat(x, n); });
    DIFF(s16_shr_s16_sat, g16, [](int16_t x, int16_t n) { return ref_shl16_sat(x, -i128(n)); });
    auto rnd32 = [](int32_t x, int16_t n) {
        if (x == 0 || n == 0) return ok(x);
        if (n > 0) return ref_shl32_sat(x, n);
        // Beyond 31 places the rounded result is 0 for negative x too, where a plain arithmetic
        // shift would give -1.
        if (n < -31) return ok(0);
        // Adds half of the divisor before flooring, so ties go upward: with n = -1, 3 gives 2 and
        // -3 gives -1.
        return ok(fdiv2(x + pow2(-n - 1), -n));
    };
    DIFF(s32_shl_s32_rnd_sat, g32, rnd32);
    // Shares the model above, so both functions must agree on result and flag.
    DIFF(L_shift_r, g32, rnd32);
    DIFF(s16_shl_s16_sat_rnd, g16, [](int16_t x, int16_t n) {
        if (x == 0 || n == 0) return ok(x);
        if (n > 0) return ref_shl16_sat(x, n);
        if (n < -15) return ok(0);
        return clip16(fdiv2(x + pow2(-n - 1), -n));
    });
    // A plain left shift is a right shift by the negated count, so it inherits the wrapping of
    // large left counts: n = 33 shifts by 1.
    DIFF(s32_shl_s32, g32, [](int32_t x, int16_t n) { return ok(ref_shr32(x, -i128(n))); });
    DIFF(s16_shl_s16, g16, [](int16_t x, int16_t n) { return ok(ref_shr16(x, -i128(n))); });
    DIFF(s32_shr_s32, g32, [](int32_t x, int16_t n) { return ok(ref_shr32(x, n)); });
    DIFF(s16_shr_s16, g16, [](int16_t x, int16_t n) { return ok(ref_shr16(x, n)); });
    DIFF(s64_shl_s64, (std::array<const Gen*, 2>{&G64, &GN}), [](int64_t x, int16_t n) {
        // Unlike the 32-bit form, left counts from 64 on give 0 instead of wrapping; right counts
        // stop at 63.
        return ok(n > 0 ? shift64_model(x, n) : fdiv2(x, -n > 63 ? 63 : -n));
    });
}

TEST(BasicOpDiff, BitCountsAndNormalisation) {
    DIFF(s32_cl0_s32, {&G32}, [](int32_t x) { return ok(ref_clz(x, 32)); });
    DIFF(s32_cl0_s64, {&G64}, [](int64_t x) { return ok(ref_clz(x, 64)); });
    // Leading ones of x are the leading zeros of its complement.
    DIFF(s32_cl1_s32, {&G32}, [](int32_t x) { return ok(ref_clz(-i128(x) - 1, 32)); });
    DIFF(s32_cl1_s64, {&G64}, [](int64_t x) { return ok(ref_clz(-i128(x) - 1, 64)); });
    DIFF(s16_norm_s16, {&G16}, [](int16_t x) { return ok(ref_norm(x, kMin16, kMax16, 15, 0)); });
    DIFF(s16_norm_s32, {&G32}, [](int32_t x) { return ok(ref_norm(x, kMin32, kMax32, 31, 0)); });
    // Normalises a 64-bit value into 32 bits, so the shift may be negative: 2^31 needs -1. Even
    // -2^63 fits at -32, before the search reaches its lower limit.
    DIFF(s16_norm_s64, {&G64}, [](int64_t x) { return ok(ref_norm(x, kMin32, kMax32, 31, -40)); });
}

TEST(BasicOpDiff, VectorOps) {
    const std::array<const Gen*, 2> g64{&G64, &G64};
    DIFF(v64_vaddh_v64_v64_sat, g64, [](int64_t a, int64_t b) {
        Exp l[4];
        // Each lane saturates on its own without a carry into its neighbour, but a single clipped
        // lane is enough to raise the shared flag.
        for (int k = 0; k < 4; ++k) l[k] = clip16(lane(a, k) + lane(b, k));
        return Exp{pack_lanes(l[0].v, l[1].v, l[2].v, l[3].v), l[0].flag || l[1].flag || l[2].flag || l[3].flag};
    });
    DIFF(v64_vsubh_v64_v64_sat, g64, [](int64_t a, int64_t b) {
        Exp l[4];
        for (int k = 0; k < 4; ++k) l[k] = clip16(lane(a, k) - lane(b, k));
        return Exp{pack_lanes(l[0].v, l[1].v, l[2].v, l[3].v), l[0].flag || l[1].flag || l[2].flag || l[3].flag};
    });
    DIFF(v64_vasrh_v64, (std::array<const Gen*, 2>{&G64, &GN}), [](int64_t x, int16_t n) {
        // One count serves all four lanes, and a negative one shifts left as in ref_shr16.
        return ok(pack_lanes(ref_shr16(lane(x, 0), n), ref_shr16(lane(x, 1), n), ref_shr16(lane(x, 2), n),
                             ref_shr16(lane(x, 3), n)));
    });
    DIFF(v64_vsplath_s32, {&G32}, [](int32_t x) {
        i128 l = to16(x);
        return ok(pack_lanes(l, l, l, l));
    });
    DIFF(v64_vmpyh_v32_v32_sat, (std::array<const Gen*, 2>{&G32, &G32}), [](int32_t a, int32_t b) {
        // Each 16x16 product fits its 32-bit word, so no flag is expected.
        return ok(pack_words(to16(a) * to16(b), hi_half(a) * hi_half(b)));
    });
    const std::array<const Gen*, 3> g3{&G64, &G64, &G64};
    // The accumulator comes first. This form pairs words 0 and 1 with the even lanes 0 and 2, the
    // next one with the odd lanes 1 and 3.
    DIFF(s64_vrmpywehacc_v64_v64, g3, [](int64_t c, int64_t w, int64_t h) {
        return ok(to64(c + word(w, 0) * lane(h, 0) + word(w, 1) * lane(h, 2)));
    });
    DIFF(s64_vrmpywohacc_v64_v64, g3, [](int64_t c, int64_t w, int64_t h) {
        return ok(to64(c + word(w, 0) * lane(h, 1) + word(w, 1) * lane(h, 3)));
    });
    DIFF(s64_vrmpyhacc_v64_v64, g3, [](int64_t c, int64_t a, int64_t b) {
        i128 s = c;
        for (int k = 0; k < 4; ++k) s += lane(a, k) * lane(b, k);
        // Wrapping once at the end equals wrapping after each addition, since both are arithmetic
        // modulo 2^64.
        return ok(to64(s));
    });
}

TEST(BasicOpDiff, PackedComplex) {
    const std::array<const Gen*, 2> g64{&G64, &G64};
    DIFF(s64_complex_add_s64_s64, g64, [](int64_t a, int64_t b) {
        // Each part wraps separately, so an overflow of the real part must not carry into the
        // imaginary one.
        return ok(pack_words(to32(word(a, 0) + word(b, 0)), to32(word(a, 1) + word(b, 1))));
    });
    DIFF(s64_complex_sub_s64_s64, g64, [](int64_t a, int64_t b) {
        return ok(pack_words(to32(word(a, 0) - word(b, 0)), to32(word(a, 1) - word(b, 1))));
    });
    DIFF(s64_complex_average_s64_s64, g64, [](int64_t a, int64_t b) {
        // The sum keeps its 33rd bit until it is halved; wrapping it first would give a wrong
        // average for large inputs.
        return ok(pack_words(ref_half_even(word(a, 0) + word(b, 0)), ref_half_even(word(a, 1) + word(b, 1))));
    });
    DIFF(s64_complex_neg_average_s64_s64_sat, g64, [](int64_t a, int64_t b) {
        // The only overflow is the largest minus the smallest value: 2^32 - 1 halves to a tie that
        // rounds up to 2^31 and clips.
        Exp re = clip32(ref_half_even(word(a, 0) - word(b, 0)));
        Exp im = clip32(ref_half_even(word(a, 1) - word(b, 1)));
        return Exp{pack_words(re.v, im.v), re.flag || im.flag};
    });
    DIFF(s32_complex_conjugate_sat_s32, {&G32}, [](int32_t x) {
        // Only the imaginary part is negated, so only an imaginary part of -32768 clips and raises
        // the flag.
        Exp im = clip16(-hi_half(x));
        return Exp{pack_halves(to16(x), im.v), im.flag};
    });
    DIFF(s64_complex_conjugate_sat_s64, {&G64}, [](int64_t x) {
        Exp im = clip32(-word(x, 1));
        return Exp{pack_words(word(x, 0), im.v), im.flag};
    });
    DIFF(s32_complex_mult_rnd_sat_s32_s32, (std::array<const Gen*, 2>{&G32, &G32}), [](int32_t a, int32_t b) {
        i128 ar = to16(a), ai = hi_half(a), br = to16(b), bi = hi_half(b);
        // The two products are combined and doubled exactly, then rounded and clipped once, so no
        // intermediate overflow is expected to show.
        Exp re = clip32(2 * (ar * br - ai * bi) + 0x8000);
        Exp im = clip32(2 * (ar * bi + ai * br) + 0x8000);
        return Exp{pack_halves(fdiv2(re.v, 16), fdiv2(im.v, 16)), re.flag || im.flag};
    });
    DIFF(s64_complex_mult_rnd_sat_s64_s32, (std::array<const Gen*, 2>{&G64, &G32}), [](int64_t x, int32_t w) {
        i128 xr = word(x, 0), xi = word(x, 1), wr = to16(w), wi = hi_half(w);
        // The negation saturates before the multiplication, so xi = -2^31 enters p2 as 2^31 - 1
        // and already raises the flag.
        Exp nxi = clip32(-xi);
        Exp p1 = ref_mult32x16(xr, wr), p2 = ref_mult32x16(nxi.v, wi), p3 = ref_mult32x16(xi, wr);
        bool flag = nxi.flag || p1.flag || p2.flag || p3.flag;
        i128 im;
        // Here xr * wi is exactly 2^31. It is added unclipped and only the sum saturates, so p3 =
        // -1 gives 2^31 - 1 with no flag from this step, while p3 = 0 clips and flags.
        if (xr == kMin32 && wi == kMin16) {
            Exp s = clip32(pow2(31) + p3.v);
            im = s.v;
            flag = flag || s.flag;
        } else {
            Exp p4 = ref_mult32x16(xr, wi);
            im = to32(p3.v + p4.v);
            flag = flag || p4.flag;
        }
        // The final real sum, like the ordinary imaginary one, wraps without a flag; only the
        // steps before it can raise one.
        return Exp{pack_words(to32(p1.v + p2.v), im), flag};
    });
}

}  // namespace
