// Fixed-point complex FFT (radix 4 with a final radix-2 pass for odd powers)
// and the real FFT built on it by the even/odd split step.
#include "dsp/fft.h"

#include <stdint.h>
#include <string.h>

#include "dsp/basic_op.h"
#include "dsp/basic_op_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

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

// Two complex values per vector, (re0, im0, re1, im1), on SSE2 and on NEON
// (little-endian, where that is the memory order of two packed values).
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && \
    (defined(__SSE2__) || (defined(__aarch64__) && defined(__ARM_NEON)))
#define TSM_FFT_VECTOR 1
#if defined(__SSE2__)
typedef __m128i V;
typedef __m128i VMask;
inline V vload(const int64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void vstore(int64_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Values k0 and k1 of 8 bytes each; each half of v to its own place.
inline V vload2(const unsigned char* p0, const unsigned char* p1) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1)));
}
inline void vstore2(int64_t* p0, int64_t* p1, V v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p0), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p1), _mm_unpackhi_epi64(v, v));
}
inline V vadd(V a, V b) { return _mm_add_epi32(a, b); }
inline V vsub(V a, V b) { return _mm_sub_epi32(a, b); }
inline VMask vnone() { return _mm_setzero_si128(); }
inline bool vany(VMask m) { return _mm_movemask_epi8(m) != 0; }
// mul_i on both values: (neg_sat(im), re); the saturated lanes join ov.
inline V vmul_i(V z, VMask& ov) {
    const V y = _mm_shuffle_epi32(z, _MM_SHUFFLE(2, 3, 0, 1));
    const V even = _mm_set_epi32(0, -1, 0, -1);
    const V neg = _mm_sub_epi32(_mm_xor_si128(y, even), even);  // -y on the even lanes, wrapping
    const V sat = _mm_and_si128(_mm_cmpeq_epi32(y, _mm_set1_epi32(INT32_MIN)), even);
    ov = _mm_or_si128(ov, sat);
    return _mm_xor_si128(neg, sat);  // the wrapped -2^31 becomes 2^31 - 1
}
// A plain twiddle half b (|b| <= 32767) for the values of lanes 0, 1 (b0)
// and 2, 3 (b1), as the constants of vmul_half.
struct VHalf {
    V lo, hi, k;
};
inline VHalf vhalf(int16_t b0, int16_t b1) {
    const int32_t l0 = static_cast<uint16_t>(b0), l1 = static_cast<uint16_t>(b1);
    const int32_t h0 = static_cast<int32_t>(static_cast<uint32_t>(l0) << 16);
    const int32_t h1 = static_cast<int32_t>(static_cast<uint32_t>(l1) << 16);
    return VHalf{_mm_set_epi32(l1, l1, l0, l0), _mm_set_epi32(h1, h1, h0, h0),
                 _mm_set_epi32(0x4000 + b1 * 32768, 0x4000 + b1 * 32768, 0x4000 + b0 * 32768, 0x4000 + b0 * 32768)};
}
// mul_plain on every lane. With x = 65536 hi + lo (lo unsigned),
// (x b + 2^14) >> 15 = 2 hi b + ((lo b + 2^14) >> 15), and lo b =
// (lo - 32768) b + 32768 b: both 16x16 products come exactly out of
// multiply-adds whose second product is zero, lo b + 2^14 fits 32 bits, and
// the final sum fits as the scalar result does.
inline V vmul_half(V x, const VHalf& h) {
    const V l = _mm_madd_epi16(_mm_xor_si128(x, _mm_set1_epi32(0x8000)), h.lo);
    const V hb = _mm_madd_epi16(x, h.hi);
    return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(l, h.k), 15), _mm_add_epi32(hb, hb));
}
#else
typedef int32x4_t V;
typedef uint32x4_t VMask;
inline V vload(const int64_t* p) { return vreinterpretq_s32_s64(vld1q_s64(p)); }
inline void vstore(int64_t* p, V v) { vst1q_s64(p, vreinterpretq_s64_s32(v)); }
inline V vload2(const unsigned char* p0, const unsigned char* p1) {
    return vcombine_s32(vreinterpret_s32_u8(vld1_u8(p0)), vreinterpret_s32_u8(vld1_u8(p1)));
}
inline void vstore2(int64_t* p0, int64_t* p1, V v) {
    vst1_s64(p0, vreinterpret_s64_s32(vget_low_s32(v)));
    vst1_s64(p1, vreinterpret_s64_s32(vget_high_s32(v)));
}
inline V vadd(V a, V b) { return vaddq_s32(a, b); }
inline V vsub(V a, V b) { return vsubq_s32(a, b); }
inline VMask vnone() { return vdupq_n_u32(0); }
inline bool vany(VMask m) { return vmaxvq_u32(m) != 0; }
inline V vmul_i(V z, VMask& ov) {
    const V y = vrev64q_s32(z);
    const uint32_t e[4] = {~0u, 0u, ~0u, 0u};
    const VMask even = vld1q_u32(e);
    ov = vorrq_u32(ov, vandq_u32(vceqq_s32(y, vdupq_n_s32(INT32_MIN)), even));
    return vbslq_s32(even, vqnegq_s32(y), y);
}
struct VHalf {
    int32x4_t b;
};
inline VHalf vhalf(int16_t b0, int16_t b1) {
    return VHalf{vcombine_s32(vdup_n_s32(b0), vdup_n_s32(b1))};
}
// mul_plain on every lane: exact 64-bit products, rounded and narrowed.
inline V vmul_half(V x, const VHalf& h) {
    const int64x2_t lo = vmull_s32(vget_low_s32(x), vget_low_s32(h.b));
    const int64x2_t hi = vmull_high_s32(x, h.b);
    return vrshrn_high_n_s64(vrshrn_n_s64(lo, 15), hi, 15);
}
#endif

// The twiddles of one group for both values of a vector (the same group, or
// two groups of the first pass), with the kind they share (kTwPlain when
// the two differ; a zero half then gives exact zeros as in the scalar form).
struct VTw {
    VHalf r, i;
    TwKind kind;
};
inline VTw vtwiddle(const Tw& t0, const Tw& t1) {
    return VTw{vhalf(t0.r, t1.r), vhalf(t0.i, t1.i), t0.kind == t1.kind ? t0.kind : kTwPlain};
}
// Whether a packed twiddle has a -32768 half.
inline bool has_min_half(int32_t w) {
    const uint32_t u = static_cast<uint32_t>(w);
    return (u & 0xffffu) == 0x8000u || (u >> 16) == 0x8000u;
}
// The plain twiddles w0 (lanes 0, 1) and w1 (lanes 2, 3), taken as kTwPlain.
#if defined(__SSE2__)
inline VTw vtwiddle_packed(int32_t w0, int32_t w1) {
    const V w = _mm_set_epi32(w1, w1, w0, w0);
    const V k = _mm_set1_epi32(0x4000);
    const V rhi = _mm_slli_epi32(w, 16), ihi = _mm_and_si128(w, _mm_set1_epi32(static_cast<int32_t>(0xffff0000u)));
    return VTw{VHalf{_mm_and_si128(w, _mm_set1_epi32(0xffff)), rhi, _mm_add_epi32(_mm_srai_epi32(rhi, 1), k)},
               VHalf{_mm_srli_epi32(w, 16), ihi, _mm_add_epi32(_mm_srai_epi32(ihi, 1), k)}, kTwPlain};
}
#else
inline VTw vtwiddle_packed(int32_t w0, int32_t w1) {
    const Tw t0 = twiddle(w0), t1 = twiddle(w1);
    return VTw{vhalf(t0.r, t1.r), vhalf(t0.i, t1.i), kTwPlain};
}
#endif
// The product by a twiddle of kind K; kTwGeneral stands for "the kind held
// in w" (a vector twiddle never has a -32768 half).
template <TwKind K>
inline V vtwiddle_mult_k(V x, const VTw& w, VMask& ov) {
    const V y = vmul_i(x, ov);  // (-im, re), raising the flag of the negation as the scalar form does
    const TwKind kind = K == kTwGeneral ? w.kind : K;
    switch (kind) {
        case kTwReal: return vmul_half(x, w.r);
        case kTwImag: return vmul_half(y, w.i);
        default: return vadd(vmul_half(x, w.r), vmul_half(y, w.i));
    }
}
inline V vtwiddle_mult(V x, const VTw& w, VMask& ov) { return vtwiddle_mult_k<kTwGeneral>(x, w, ov); }
template <TwKind K0, TwKind K1, TwKind K2>
inline void vradix4(V a, V b, V c, V d, V out[4], const VTw* t, VMask& ov) {
    const V apb = vadd(a, b), iamb = vmul_i(vsub(a, b), ov);
    const V cpd = vadd(c, d), cmd = vsub(c, d);
    out[0] = vadd(apb, cpd);
    out[1] = vtwiddle_mult_k<K1>(vadd(cmd, iamb), t[1], ov);
    out[2] = vtwiddle_mult_k<K0>(vsub(apb, cpd), t[0], ov);
    out[3] = vtwiddle_mult_k<K2>(vsub(iamb, cmd), t[2], ov);
}
// The vector loops of a pass group and of a pair of first-pass groups, with
// the kinds of the three twiddles as constants for the two common sets (all
// plain; the first group of the built-in table: real, imaginary, imaginary)
// and otherwise read from the twiddles.
struct PassGroup {
    int64_t* o;
    uint32_t s;
    const VTw* t;
    VMask* ov;
    template <TwKind K0, TwKind K1, TwKind K2>
    void run() const {
        int64_t* p = o;
        for (uint32_t m = 0; m < s; m += 2, p += 2) {  // s is even: values m, m + 1
            V y[4];
            vradix4<K0, K1, K2>(vload(p), vload(p + s), vload(p + 2 * s), vload(p + 3 * s), y, t, *ov);
            vstore(p, y[0]);
            vstore(p + s, y[1]);
            vstore(p + 2 * s, y[2]);
            vstore(p + 3 * s, y[3]);
        }
    }
};
struct FirstPassPair {
    const unsigned char* in;
    uint32_t base0, base1, q;
    int64_t* out;  // out + 4 g
    const VTw* t;
    VMask* ov;
    template <TwKind K0, TwKind K1, TwKind K2>
    void run() const {
        V y[4];
        vradix4<K0, K1, K2>(vload2(in + 8 * base0, in + 8 * base1), vload2(in + 8 * (base0 + 2 * q), in + 8 * (base1 + 2 * q)),
                            vload2(in + 8 * (base0 + q), in + 8 * (base1 + q)),
                            vload2(in + 8 * (base0 + 3 * q), in + 8 * (base1 + 3 * q)), y, t, *ov);
        for (uint32_t k = 0; k < 4; ++k) vstore2(out + k, out + 4 + k, y[k]);
    }
};
template <typename Run>
inline void with_kinds(const VTw* t, const Run& r) {
    if (t[0].kind == kTwPlain && t[1].kind == kTwPlain && t[2].kind == kTwPlain)
        r.template run<kTwPlain, kTwPlain, kTwPlain>();
    else if (t[0].kind == kTwReal && t[1].kind == kTwImag && t[2].kind == kTwImag)
        r.template run<kTwReal, kTwImag, kTwImag>();
    else
        r.template run<kTwGeneral, kTwGeneral, kTwGeneral>();
}

// Lane selections and the split step's halvings. even/odd pick the real
// and the imaginary parts.
#if defined(__SSE2__)
inline V vblend_re_im(V re_from, V im_from) {  // (re_from.r, im_from.i) of both values
    const V even = _mm_set_epi32(0, -1, 0, -1);
    return _mm_or_si128(_mm_and_si128(even, re_from), _mm_andnot_si128(even, im_from));
}
inline V vswap_values(V v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)); }
inline V vsrai1(V v) { return _mm_srai_epi32(v, 1); }
inline V vand(V a, V b) { return _mm_and_si128(a, b); }
inline V vandnot(V a, V b) { return _mm_andnot_si128(a, b); }  // ~a & b
inline V vxor(V a, V b) { return _mm_xor_si128(a, b); }
inline V vones() { return _mm_set1_epi32(1); }
inline V veq(V a, V b) { return _mm_cmpeq_epi32(a, b); }
inline V vsplat(int32_t x) { return _mm_set1_epi32(x); }
inline VMask vmask_or(VMask a, V b) { return _mm_or_si128(a, b); }
inline V vneg_sat_im(V y, VMask& ov) {  // neg_sat of the imaginary parts
    const V odd = _mm_set_epi32(-1, 0, -1, 0);
    const V neg = _mm_sub_epi32(_mm_xor_si128(y, odd), odd);
    const V sat = _mm_and_si128(_mm_cmpeq_epi32(y, _mm_set1_epi32(INT32_MIN)), odd);
    ov = _mm_or_si128(ov, sat);
    return _mm_xor_si128(neg, sat);
}
#else
inline V vblend_re_im(V re_from, V im_from) {
    const uint32_t e[4] = {~0u, 0u, ~0u, 0u};
    return vbslq_s32(vld1q_u32(e), re_from, im_from);
}
inline V vswap_values(V v) { return vcombine_s32(vget_high_s32(v), vget_low_s32(v)); }
inline V vsrai1(V v) { return vshrq_n_s32(v, 1); }
inline V vand(V a, V b) { return vandq_s32(a, b); }
inline V vandnot(V a, V b) { return vbicq_s32(b, a); }
inline V vxor(V a, V b) { return veorq_s32(a, b); }
inline V vones() { return vdupq_n_s32(1); }
inline V veq(V a, V b) { return vreinterpretq_s32_u32(vceqq_s32(a, b)); }
inline V vsplat(int32_t x) { return vdupq_n_s32(x); }
inline VMask vmask_or(VMask a, V b) { return vorrq_u32(a, vreinterpretq_u32_s32(b)); }
inline V vneg_sat_im(V y, VMask& ov) {
    const uint32_t o[4] = {0u, ~0u, 0u, ~0u};
    const VMask odd = vld1q_u32(o);
    ov = vorrq_u32(ov, vandq_u32(vceqq_s32(y, vdupq_n_s32(INT32_MIN)), odd));
    return vbslq_s32(odd, vqnegq_s32(y), y);
}
#endif
// halve(a + b) and halve(a - b) of 32-bit lanes without 64-bit sums: with
// a = 2 a1 + a0 and b = 2 b1 + b0 (a0, b0 bits), the sum halved down is
// q = a1 + b1 + (a0 & b0) (the difference: a1 - b1 - (~a0 & b0)), its low
// bit t = a0 ^ b0, and rounding half to even adds t & q & 1. Only
// q = 2^31 - 1 plus one leaves the range: it saturates to 2^31 - 1.
inline V vhalve_finish(V q, V t, VMask& ov) {
    const V inc = vand(vand(t, q), vones());
    const V sat = vand(veq(q, vsplat(INT32_MAX)), veq(inc, vones()));
    ov = vmask_or(ov, sat);
    return vxor(vadd(q, inc), sat);  // the wrapped 2^31 becomes 2^31 - 1
}
inline V vhalve_sum(V a, V b, VMask& ov) {
    const V a0 = vand(a, vones()), b0 = vand(b, vones());
    return vhalve_finish(vadd(vadd(vsrai1(a), vsrai1(b)), vand(a0, b0)), vxor(a0, b0), ov);
}
inline V vhalve_diff(V a, V b, VMask& ov) {
    const V a0 = vand(a, vones()), b0 = vand(b, vones());
    return vhalve_finish(vsub(vsub(vsrai1(a), vsrai1(b)), vandnot(a0, b0)), vxor(a0, b0), ov);
}
#endif

inline bool vector_twiddles(const Tw t[3]) {
    return t[0].kind != kTwGeneral && t[1].kind != kTwGeneral && t[2].kind != kTwGeneral;
}

// n-point complex FFT of the 8-byte values at in + 8k (packed int64_t, or
// pairs of int32_t: the same bytes on a little-endian machine); load_at(k)
// yields value k. n is a checked power of two (4 <= n <= 4096).
template <typename Load>
void cfft(const unsigned char* in, Load load_at, uint32_t n, const int32_t* tw, int64_t* out) {
    const uint32_t bits = log2u(n);
    const uint32_t q = n / 4;
    bool ov = false;
#if defined(TSM_FFT_VECTOR)
    VMask vov = vnone();
#else
    (void)in;
#endif
    // First pass: group g reads the inputs at reverse(4g + k), that is
    // reverse(g) (over bits - 2 bits) plus reverse(k) * n / 4.
    for (uint32_t g = 0; g < q;) {
        const uint32_t base = bits > 2 ? bitrev(g, bits - 2) : 0;
#if defined(TSM_FFT_VECTOR)
        if (g + 1 < q) {  // groups g and g + 1 side by side, their twiddles taken as plain
            const int32_t* w = tw + 3 * g;
            if (!has_min_half(w[0]) && !has_min_half(w[1]) && !has_min_half(w[2]) && !has_min_half(w[3]) &&
                !has_min_half(w[4]) && !has_min_half(w[5])) {
                const uint32_t base1 = bitrev(g + 1, bits - 2);
                const VTw vt[3] = {vtwiddle_packed(w[0], w[3]), vtwiddle_packed(w[1], w[4]), vtwiddle_packed(w[2], w[5])};
                FirstPassPair{in, base, base1, q, out + 4 * g, vt, &vov}.run<kTwPlain, kTwPlain, kTwPlain>();
                g += 2;
                continue;
            }
        }
#endif
        Tw t[3];
        twiddles_of(tw, g, t);
        radix4_group(load_at(base), load_at(base + 2 * q), load_at(base + q), load_at(base + 3 * q), out + 4 * g, 1, t,
                     ov);
        ++g;
    }
    uint32_t s = 4;
    for (uint32_t pass = 1; pass < bits / 2; ++pass, s *= 4) {
        for (uint32_t j = 0; j < n / (4 * s); ++j) {
            Tw t[3];
            twiddles_of(tw, j, t);
            int64_t* o = out + 4 * j * s;
#if defined(TSM_FFT_VECTOR)
            if (vector_twiddles(t)) {
                const VTw vt[3] = {vtwiddle(t[0], t[0]), vtwiddle(t[1], t[1]), vtwiddle(t[2], t[2])};
                with_kinds(vt, PassGroup{o, s, vt, &vov});
                continue;
            }
#endif
            for (uint32_t m = 0; m < s; ++m, ++o)
                radix4_group(load(o), load(o + s), load(o + 2 * s), load(o + 3 * s), o, s, t, ov);
        }
    }
#if defined(TSM_FFT_VECTOR)
    ov |= vany(vov);
#endif
    if (ov) giOverflow = 1;
    if (bits & 1u) {
        for (uint32_t i = 0; i < n / 2; ++i) butterfly_radix2_32x16(&out[i], &out[i + n / 2]);
    }
}

// Halving of a 33-bit sum as halve_even_sat, the flag collected in ov.
inline int32_t halve(int64_t s, bool& ov) {
    const int64_t r = asr64(s + static_cast<int64_t>((static_cast<uint64_t>(s) >> 1) & 1u), 1);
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
    cfft(reinterpret_cast<const unsigned char*>(input), [input](uint32_t k) { return load(input + k); }, n, twiddles, output);
    return output;
}

int64_t* tavrikLib_rfft_32x16(const int32_t* input, int16_t N, const int32_t* Wt1,
                              const int32_t* Wt2, int64_t* output) {
    if (!input || !Wt1 || !Wt2 || !output) return nullptr;
    if (N < 8 || N > kMaxRealPoints || !is_pow2(static_cast<uint32_t>(N))) return nullptr;
    const uint32_t half = static_cast<uint32_t>(N) / 2;
    if (overlaps(input, uint64_t(N) * 4, output, uint64_t(half + 1) * 8)) return nullptr;

    // z[k] = x[2k] + i x[2k+1]
    cfft(reinterpret_cast<const unsigned char*>(input), [input](uint32_t k) { return load_pair(input + 2 * k); }, half, Wt1,
         output);

    int32_t r0 = re32(output[0]), i0 = im32(output[0]);
    output[half] = pack32(wrap32(uint32_t(r0) - uint32_t(i0)), 0);
    output[0] = pack32(wrap32(uint32_t(r0) + uint32_t(i0)), 0);

    bool ov = false;
    uint32_t k = 1;
#if defined(TSM_FFT_VECTOR)
    // Bins k and k + 1 with their partners half - k and half - k - 1 (read
    // and written as one vector, values swapped); the middle bin half / 2
    // stays for the loop below.
    VMask vov = vnone();
    for (; k + 1 < half / 2; k += 2) {
        if (has_min_half(Wt2[k - 1]) || has_min_half(Wt2[k])) break;
        const V a = vload(output + k), b = vswap_values(vload(output + half - k - 1));
        const V sum = vadd(a, b), diff = vsub(a, b);
        const V sv = vblend_re_im(sum, diff);  // (sr, si)
        const V d = vblend_re_im(diff, sum);
        const VTw w = vtwiddle_packed(Wt2[k - 1], Wt2[k]);
        const V p = vtwiddle_mult(d, w, vov);
        vstore(output + k, vhalve_diff(sv, p, vov));
        vstore(output + half - k - 1, vswap_values(vneg_sat_im(vhalve_sum(sv, p, vov), vov)));
    }
    ov |= vany(vov);
#endif
    for (; k <= half / 2; ++k) {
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
