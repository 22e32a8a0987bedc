// Fixed-point complex FFT (radix 4 with a final radix-2 pass for odd powers)
// and the real FFT built on it by the even/odd split step.
#include "dsp/fft.h"

#include <stdint.h>

#include "dsp/basic_op.h"
#include "dsp/basic_op_internal.h"

using namespace tsm_fx;

namespace {

const uint32_t kMaxComplexPoints = 4 * TAVRIKLIB_WT1_GROUPS;
const int32_t kMaxRealPoints = 4 * TAVRIKLIB_WT2_SIZE;

// The complex helpers are the basic operations' own bodies, inlined here.
inline int64_t cadd(int64_t a, int64_t b) { return complex_add(a, b); }
inline int64_t csub(int64_t a, int64_t b) { return complex_sub(a, b); }

// i * z; the negated imaginary part saturates at 0x80000000.
inline int64_t cmul_i(int64_t z) { return pack32(sat32(-int64_t(im32(z))), re32(z)); }

inline int64_t ctw(int64_t z, int32_t w) { return complex_mult_rnd_sat(z, w); }

// The passes work on unpacked values and collect the overflow flag in a
// local, raised once at the end (nothing reads the flag in between). Every
// step gives the values and the flag of the packed operations above.
struct C {
    int32_t r, i;
};
inline C unpack(int64_t z) { return C{re32(z), im32(z)}; }
inline int64_t pack(C z) { return pack32(z.r, z.i); }
inline C add(C a, C b) {
    return C{wrap32(uint32_t(a.r) + uint32_t(b.r)), wrap32(uint32_t(a.i) + uint32_t(b.i))};
}
inline C sub(C a, C b) {
    return C{wrap32(uint32_t(a.r) - uint32_t(b.r)), wrap32(uint32_t(a.i) - uint32_t(b.i))};
}
// -x saturated: 0x80000000 gives 0x7fffffff and the flag.
inline int32_t neg_sat(int32_t x, bool& ov) {
    ov |= x == INT32_MIN;
    return x == INT32_MIN ? INT32_MAX : -x;
}
inline C mul_i(C z, bool& ov) { return C{neg_sat(z.i, ov), z.r}; }

// A twiddle and whether neither half is -32768: then no rounded product can
// reach the saturating case, and the product is one multiply and a shift.
struct Tw {
    int32_t packed;
    int16_t r, i;
    bool plain;
};
inline Tw twiddle(int32_t w) {
    Tw t;
    t.packed = w;
    t.r = bits16(uint32_t(w));
    t.i = hi16(w);
    t.plain = t.r != INT16_MIN && t.i != INT16_MIN;
    return t;
}
inline int32_t mul_plain(int32_t a, int16_t b) {
    return static_cast<int32_t>(asr64(static_cast<int64_t>(a) * b + 0x4000, 15));
}
inline C twiddle_mult(C x, const Tw& w, bool& ov) {
    if (!w.plain) return unpack(complex_mult_rnd_sat(pack(x), w.packed));
    const int32_t nxi = neg_sat(x.i, ov);
    return C{wrap32(uint32_t(mul_plain(x.r, w.r)) + uint32_t(mul_plain(nxi, w.i))),
             wrap32(uint32_t(mul_plain(x.i, w.r)) + uint32_t(mul_plain(x.r, w.i)))};
}

inline void radix4_group(C a, C b, C c, C d, int64_t* out, uint32_t i0, uint32_t step, const Tw* t, bool& ov) {
    const C apb = add(a, b), iamb = mul_i(sub(a, b), ov);
    const C cpd = add(c, d), cmd = sub(c, d);
    out[i0] = pack(add(apb, cpd));
    out[i0 + step] = pack(twiddle_mult(add(cmd, iamb), t[1], ov));
    out[i0 + 2 * step] = pack(twiddle_mult(sub(apb, cpd), t[0], ov));
    out[i0 + 3 * step] = pack(twiddle_mult(sub(iamb, cmd), t[2], ov));
}

struct Quad {
    int64_t y0, y1, y2, y3;
};

inline Quad radix4(int64_t a, int64_t b, int64_t c, int64_t d) {
    int64_t apb = cadd(a, b), iamb = cmul_i(csub(a, b));
    int64_t cpd = cadd(c, d), cmd = csub(c, d);
    return Quad{cadd(apb, cpd), cadd(cmd, iamb), csub(apb, cpd), csub(iamb, cmd)};
}

bool is_pow2(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

uint32_t log2u(uint32_t n) { return 31u - static_cast<uint32_t>(__builtin_clz(n)); }

// x with its low `bits` bits reversed (1 <= bits <= 32).
uint32_t bitrev(uint32_t x, uint32_t bits) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
    x = (x >> 16) | (x << 16);
    return x >> (32u - bits);
}

bool overlaps(const void* a, uint64_t a_bytes, const void* b, uint64_t b_bytes) {
    uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + b_bytes && pb < pa + a_bytes;
}

// n-point complex FFT; load(k) yields input value k. n is a checked power of two.
template <typename Load>
void cfft(Load load, uint32_t n, const int32_t* tw, int64_t* out) {
    const uint32_t bits = log2u(n);
    bool ov = false;
    for (uint32_t g = 0; g < n / 4; ++g) {
        const Tw t[3] = {twiddle(tw[3 * g]), twiddle(tw[3 * g + 1]), twiddle(tw[3 * g + 2])};
        radix4_group(unpack(load(bitrev(4 * g, bits))), unpack(load(bitrev(4 * g + 1, bits))),
                     unpack(load(bitrev(4 * g + 2, bits))), unpack(load(bitrev(4 * g + 3, bits))), out, 4 * g, 1,
                     t, ov);
    }
    uint32_t s = 4;
    for (uint32_t pass = 1; pass < bits / 2; ++pass, s *= 4) {
        for (uint32_t j = 0; j < n / (4 * s); ++j) {
            const Tw t[3] = {twiddle(tw[3 * j]), twiddle(tw[3 * j + 1]), twiddle(tw[3 * j + 2])};
            for (uint32_t m = 0; m < s; ++m) {
                uint32_t i0 = 4 * j * s + m;
                radix4_group(unpack(out[i0]), unpack(out[i0 + s]), unpack(out[i0 + 2 * s]), unpack(out[i0 + 3 * s]),
                             out, i0, s, t, ov);
            }
        }
    }
    if (ov) giOverflow = 1;
    if (bits & 1u) {
        for (uint32_t i = 0; i < n / 2; ++i) butterfly_radix2_32x16(&out[i], &out[i + n / 2]);
    }
}

}  // namespace

extern "C" {

void butterfly_radix4_32x16(int64_t* a, int64_t* b, int64_t* c, int64_t* d) {
    Quad y = radix4(*a, *b, *c, *d);
    *a = y.y0;
    *b = y.y1;
    *c = y.y2;
    *d = y.y3;
}

void butterfly_radix4_scaled_32x16(int64_t* a, int64_t* b, int64_t* c, int64_t* d) {
    int64_t ar = re32(*a), ai = im32(*a), br = re32(*b), bi = im32(*b);
    int64_t cr = re32(*c), ci = im32(*c), dr = re32(*d), di = im32(*d);
    // First level, halved.
    int64_t pr = halve_even_sat(ar + br), pi = halve_even_sat(ai + bi);  // a + b
    int64_t mr = halve_even_sat(ar - br), mi = halve_even_sat(ai - bi);  // a - b
    int64_t qr = halve_even_sat(cr + dr), qi = halve_even_sat(ci + di);  // c + d
    int64_t nr = halve_even_sat(cr - dr), ni = halve_even_sat(ci - di);  // c - d
    // Second level on exact sums (i*(a-b) = -mi + i*mr), halved again.
    *a = pack32(halve_even_sat(pr + qr), halve_even_sat(pi + qi));
    *b = pack32(halve_even_sat(nr - mi), halve_even_sat(ni + mr));
    *c = pack32(halve_even_sat(pr - qr), halve_even_sat(pi - qi));
    *d = pack32(halve_even_sat(-mi - nr), halve_even_sat(mr - ni));
}

void butterfly_radix2_32x16(int64_t* a, int64_t* b) {
    int64_t s = cadd(*a, *b), d = csub(*a, *b);
    *a = s;
    *b = d;
}

void butterfly_radix2_scaled_32x16(int64_t* a, int64_t* b) {
    int64_t ar = re32(*a), ai = im32(*a), br = re32(*b), bi = im32(*b);
    *a = pack32(halve_even_sat(ar + br), halve_even_sat(ai + bi));
    *b = pack32(halve_even_sat(ar - br), halve_even_sat(ai - bi));
}

int64_t* cmplxfft32x16(const int64_t* input, uint16_t n, const int32_t* twiddles,
                       int64_t* output) {
    if (!input || !twiddles || !output) return nullptr;
    if (!is_pow2(n) || n < 4 || n > kMaxComplexPoints) return nullptr;
    if (overlaps(input, uint64_t(n) * 8, output, uint64_t(n) * 8)) return nullptr;
    cfft([input](uint32_t k) { return input[k]; }, n, twiddles, output);
    return output;
}

int64_t* tavrikLib_rfft_32x16(const int32_t* input, int16_t N, const int32_t* Wt1,
                              const int32_t* Wt2, int64_t* output) {
    if (!input || !Wt1 || !Wt2 || !output) return nullptr;
    if (N < 8 || N > kMaxRealPoints || !is_pow2(static_cast<uint32_t>(N))) return nullptr;
    const uint32_t half = static_cast<uint32_t>(N) / 2;
    if (overlaps(input, uint64_t(N) * 4, output, uint64_t(half + 1) * 8)) return nullptr;

    // z[k] = x[2k] + i x[2k+1]
    cfft([input](uint32_t k) { return pack32(input[2 * k], input[2 * k + 1]); }, half, Wt1,
         output);

    int32_t r0 = re32(output[0]), i0 = im32(output[0]);
    output[half] = pack32(wrap32(uint32_t(r0) - uint32_t(i0)), 0);
    output[0] = pack32(wrap32(uint32_t(r0) + uint32_t(i0)), 0);

    for (uint32_t k = 1; k <= half / 2; ++k) {
        int64_t a = output[k], b = output[half - k];
        int32_t sr = wrap32(uint32_t(re32(a)) + uint32_t(re32(b)));
        int32_t si = wrap32(uint32_t(im32(a)) - uint32_t(im32(b)));
        int64_t d = pack32(wrap32(uint32_t(re32(a)) - uint32_t(re32(b))), wrap32(uint32_t(im32(a)) + uint32_t(im32(b))));
        int64_t p = ctw(d, Wt2[k - 1]);
        int64_t pr = re32(p), pi = im32(p);
        output[k] = pack32(halve_even_sat(sr - pr), halve_even_sat(si - pi));
        if (k != half / 2) {
            output[half - k] =
                pack32(halve_even_sat(sr + pr), sat32(-int64_t(halve_even_sat(si + pi))));
        }
    }
    return output;
}

int64_t* tavrikLib_realft(const int32_t* input, int64_t* output) {
    return tavrikLib_rfft_32x16(input, 512, TavrikLib_Wt1, TavrikLib_Wt2, output);
}

}  // extern "C"
