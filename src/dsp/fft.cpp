// Fixed-point complex FFT (radix 4 with a final radix-2 pass for odd powers)
// and the real FFT built on it by the even/odd split step.
#include "dsp/fft.h"

#include <stdint.h>
#include <string.h>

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

// The passes work on unpacked values and collect the overflow flag in a
// local, raised once at the end (nothing reads the flag in between). Every
// step gives the values and the flag of the packed operations above.
struct C {
    int32_t r, i;
};
inline C unpack(int64_t z) { return C{re32(z), im32(z)}; }
inline int64_t pack(C z) { return pack32(z.r, z.i); }

// A packed value in memory is its real part followed by its imaginary part
// on a little-endian machine: there the passes move the halves directly.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline C load(const int64_t* p) {
    C z;
    memcpy(&z, p, sizeof(z));
    return z;
}
inline void store(int64_t* p, C z) { memcpy(p, &z, sizeof(z)); }
inline C load_pair(const int32_t* p) {
    C z;
    memcpy(&z, p, sizeof(z));
    return z;
}
#else
inline C load(const int64_t* p) { return unpack(*p); }
inline void store(int64_t* p, C z) { *p = pack(z); }
inline C load_pair(const int32_t* p) { return C{p[0], p[1]}; }
#endif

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

// A twiddle and how its product is formed. Without a -32768 half no rounded
// product can reach the saturating case, and each product is one multiply
// and a shift; a zero half contributes exact zeros ((0 + 2^14) >> 15), so
// only the other half's products are formed.
enum TwKind : uint8_t { kTwGeneral, kTwPlain, kTwReal, kTwImag };
struct Tw {
    int32_t packed;
    int16_t r, i;
    TwKind kind;
};
inline Tw twiddle(int32_t w) {
    Tw t;
    t.packed = w;
    t.r = bits16(uint32_t(w));
    t.i = hi16(w);
    if (t.r == INT16_MIN || t.i == INT16_MIN)
        t.kind = kTwGeneral;
    else if (t.i == 0)
        t.kind = kTwReal;
    else if (t.r == 0)
        t.kind = kTwImag;
    else
        t.kind = kTwPlain;
    return t;
}
inline int32_t mul_plain(int32_t a, int16_t b) {
    return static_cast<int32_t>((static_cast<int64_t>(a) * b + 0x4000) >> 15);
}
inline C twiddle_mult(C x, const Tw& w, bool& ov) {
    const int32_t nxi = neg_sat(x.i, ov);
    switch (w.kind) {
        case kTwReal: return C{mul_plain(x.r, w.r), mul_plain(x.i, w.r)};
        case kTwImag: return C{mul_plain(nxi, w.i), mul_plain(x.r, w.i)};
        case kTwPlain:
            return C{wrap32(uint32_t(mul_plain(x.r, w.r)) + uint32_t(mul_plain(nxi, w.i))),
                     wrap32(uint32_t(mul_plain(x.i, w.r)) + uint32_t(mul_plain(x.r, w.i)))};
        default: return unpack(complex_mult_rnd_sat(pack(x), w.packed));
    }
}

// One radix-4 group: the four outputs at out[i0 + k * step].
inline void radix4_group(C a, C b, C c, C d, int64_t* out, uint32_t step, const Tw* t, bool& ov) {
    const C apb = add(a, b), iamb = mul_i(sub(a, b), ov);
    const C cpd = add(c, d), cmd = sub(c, d);
    store(out, add(apb, cpd));
    store(out + step, twiddle_mult(add(cmd, iamb), t[1], ov));
    store(out + 2 * step, twiddle_mult(sub(apb, cpd), t[0], ov));
    store(out + 3 * step, twiddle_mult(sub(iamb, cmd), t[2], ov));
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

// Bytes with their bits reversed, built at compile time.
struct Reversed8 {
    uint8_t v[256];
};
constexpr Reversed8 make_reversed8() {
    Reversed8 t{};
    for (uint32_t x = 0; x < 256; ++x) {
        uint32_t r = 0;
        for (uint32_t b = 0; b < 8; ++b) r |= ((x >> b) & 1u) << (7 - b);
        t.v[x] = static_cast<uint8_t>(r);
    }
    return t;
}
constexpr Reversed8 kReversed8 = make_reversed8();

// x with its low `bits` bits reversed (x < 2^bits, 1 <= bits <= 16).
inline uint32_t bitrev(uint32_t x, uint32_t bits) {
    const uint32_t r = (uint32_t(kReversed8.v[x & 0xffu]) << 8) | kReversed8.v[(x >> 8) & 0xffu];
    return r >> (16u - bits);
}

bool overlaps(const void* a, uint64_t a_bytes, const void* b, uint64_t b_bytes) {
    uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + b_bytes && pb < pa + a_bytes;
}

inline void twiddles_of(const int32_t* tw, uint32_t group, Tw t[3]) {
    t[0] = twiddle(tw[3 * group]);
    t[1] = twiddle(tw[3 * group + 1]);
    t[2] = twiddle(tw[3 * group + 2]);
}

// n-point complex FFT; load_at(k) yields input value k. n is a checked power
// of two (4 <= n <= 4096).
template <typename Load>
void cfft(Load load_at, uint32_t n, const int32_t* tw, int64_t* out) {
    const uint32_t bits = log2u(n);
    const uint32_t q = n / 4;
    bool ov = false;
    // First pass: group g reads the inputs at reverse(4g + k), that is
    // reverse(g) (over bits - 2 bits) plus reverse(k) * n / 4.
    for (uint32_t g = 0; g < q; ++g) {
        Tw t[3];
        twiddles_of(tw, g, t);
        const uint32_t base = bits > 2 ? bitrev(g, bits - 2) : 0;
        radix4_group(load_at(base), load_at(base + 2 * q), load_at(base + q), load_at(base + 3 * q), out + 4 * g, 1, t,
                     ov);
    }
    uint32_t s = 4;
    for (uint32_t pass = 1; pass < bits / 2; ++pass, s *= 4) {
        for (uint32_t j = 0; j < n / (4 * s); ++j) {
            Tw t[3];
            twiddles_of(tw, j, t);
            int64_t* o = out + 4 * j * s;
            for (uint32_t m = 0; m < s; ++m, ++o)
                radix4_group(load(o), load(o + s), load(o + 2 * s), load(o + 3 * s), o, s, t, ov);
        }
    }
    if (ov) giOverflow = 1;
    if (bits & 1u) {
        for (uint32_t i = 0; i < n / 2; ++i) butterfly_radix2_32x16(&out[i], &out[i + n / 2]);
    }
}

// Halving of a 33-bit sum as halve_even_sat, the flag collected in ov.
inline int32_t halve(int64_t s, bool& ov) {
    const int64_t r = (s + static_cast<int64_t>((static_cast<uint64_t>(s) >> 1) & 1u)) >> 1;
    if (r > INT32_MAX) {
        ov = true;
        return INT32_MAX;
    }
    if (r < INT32_MIN) {
        ov = true;
        return INT32_MIN;
    }
    return static_cast<int32_t>(r);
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
    cfft([input](uint32_t k) { return load(input + k); }, n, twiddles, output);
    return output;
}

int64_t* tavrikLib_rfft_32x16(const int32_t* input, int16_t N, const int32_t* Wt1,
                              const int32_t* Wt2, int64_t* output) {
    if (!input || !Wt1 || !Wt2 || !output) return nullptr;
    if (N < 8 || N > kMaxRealPoints || !is_pow2(static_cast<uint32_t>(N))) return nullptr;
    const uint32_t half = static_cast<uint32_t>(N) / 2;
    if (overlaps(input, uint64_t(N) * 4, output, uint64_t(half + 1) * 8)) return nullptr;

    // z[k] = x[2k] + i x[2k+1]
    cfft([input](uint32_t k) { return load_pair(input + 2 * k); }, half, Wt1, output);

    int32_t r0 = re32(output[0]), i0 = im32(output[0]);
    output[half] = pack32(wrap32(uint32_t(r0) - uint32_t(i0)), 0);
    output[0] = pack32(wrap32(uint32_t(r0) + uint32_t(i0)), 0);

    bool ov = false;
    for (uint32_t k = 1; k <= half / 2; ++k) {
        const C a = load(output + k), b = load(output + half - k);
        const int32_t sr = wrap32(uint32_t(a.r) + uint32_t(b.r));
        const int32_t si = wrap32(uint32_t(a.i) - uint32_t(b.i));
        const C d{wrap32(uint32_t(a.r) - uint32_t(b.r)), wrap32(uint32_t(a.i) + uint32_t(b.i))};
        const C p = twiddle_mult(d, twiddle(Wt2[k - 1]), ov);
        store(output + k, C{halve(int64_t(sr) - p.r, ov), halve(int64_t(si) - p.i, ov)});
        if (k != half / 2) store(output + half - k, C{halve(int64_t(sr) + p.r, ov), neg_sat(halve(int64_t(si) + p.i, ov), ov)});
    }
    if (ov) giOverflow = 1;
    return output;
}

int64_t* tavrikLib_realft(const int32_t* input, int64_t* output) {
    return tavrikLib_rfft_32x16(input, 512, TavrikLib_Wt1, TavrikLib_Wt2, output);
}

}  // extern "C"
