// F32_c_fft and F32_r_fft: the scalar reference and the vector forms; see
// fft_f.h.
#include "engine/float/fft_f.h"

#include <stdint.h>

#include "engine/float/front_end_f.h"

#if defined(TSM_FFT_F_VEC4)
#include "engine/float/f4.h"
#endif
#if defined(TSM_FFT_F_AVX)
#include <immintrin.h>
#endif

namespace fft_f {
namespace {

constexpr int32_t kComplex = 256;
constexpr int32_t kBitRevSwaps = 120;
// The twiddle of bin 1 in the real split.
constexpr float kSplitCos1 = 0.9999247f;
constexpr float kSplitSin1 = -0.012271538f;

// One bin pair k, 256 - k of the real split (1 <= k < 128).
inline void split_pair(float* buffer, int32_t k, float c, float s) {
    float* zk = buffer + 2 * k;
    float* zn = buffer + 2 * (kComplex - k);
    // E = (Z[k] + conj Z[256-k]) / 2, O = (Z[k] - conj Z[256-k]) / 2.
    const float er = (zk[0] + zn[0]) * 0.5f, ei = (zk[1] - zn[1]) * 0.5f;
    const float orr = (zk[0] - zn[0]) * 0.5f, oi = (zk[1] + zn[1]) * 0.5f;
    // WO = W^k O; X[k] = E - i WO, X[256-k] = conj(E + i WO).
    const float wr = c * orr - s * oi, wi = c * oi + s * orr;
    zk[0] = er + wi;
    zk[1] = ei - wr;
    zn[0] = er - wi;
    zn[1] = -(ei + wr);
}

// Bin 0 is re0 + im0; the Nyquist value re0 - im0 is not kept. Bin 128
// pairs with itself: its imaginary part changes sign.
inline void split_ends(float* buffer) {
    const float re0 = buffer[0], im0 = buffer[1];
    buffer[0] = re0 + im0;
    buffer[1] = 0.0f;
    buffer[2 * 128 + 1] = -buffer[2 * 128 + 1];
}

}  // namespace

void c_fft_scalar(float* buffer) {
    for (int32_t i = 0; i < kBitRevSwaps; ++i) {
        const int32_t a = TblBitRev[2 * i], b = TblBitRev[2 * i + 1];
        float re = buffer[a], im = buffer[a + 1];
        buffer[a] = buffer[b];
        buffer[a + 1] = buffer[b + 1];
        buffer[b] = re;
        buffer[b + 1] = im;
    }
    // Radix-2 passes; the twiddle of butterfly j in a span is
    // e^(-2 pi i j / span), entry j * 512 / span of the 512-point table.
    for (int32_t span = 2; span <= kComplex; span *= 2) {
        const int32_t half = span / 2;
        const int32_t stride = 512 / span;
        for (int32_t start = 0; start < kComplex; start += span) {
            for (int32_t j = 0; j < half; ++j) {
                const float c = U32_phase_S[2 * j * stride];
                const float s = U32_phase_S[2 * j * stride + 1];
                float* a = buffer + 2 * (start + j);
                float* b = a + 2 * half;
                const float tr = c * b[0] - s * b[1];
                const float ti = c * b[1] + s * b[0];
                b[0] = (a[0] - tr) * 0.5f;
                b[1] = (a[1] - ti) * 0.5f;
                a[0] = (a[0] + tr) * 0.5f;
                a[1] = (a[1] + ti) * 0.5f;
            }
        }
    }
}

void r_split_scalar(float* buffer) {
    split_ends(buffer);
    split_pair(buffer, 1, kSplitCos1, kSplitSin1);
    for (int32_t k = 2; k < kComplex / 2; ++k) split_pair(buffer, k, U32_phase_S[2 * k], U32_phase_S[2 * k + 1]);
}

#if defined(TSM_FFT_F_VEC4)
namespace {

using namespace f4;

// Four complex values in split form.
struct C4 {
    F4 re, im;
};

// The scalar butterfly on four lanes: t = w b, b = (a - t) / 2, a = (a + t) / 2.
inline void butterfly(C4& a, C4& b, F4 c, F4 s) {
    const F4 tr = sub(mul(c, b.re), mul(s, b.im));
    const F4 ti = add(mul(c, b.im), mul(s, b.re));
    const F4 h = dup(0.5f);
    b.re = mul(sub(a.re, tr), h);
    b.im = mul(sub(a.im, ti), h);
    a.re = mul(add(a.re, tr), h);
    a.im = mul(add(a.im, ti), h);
}

// The twiddle j of a span of 512 / stride points, in every lane.
struct W4 {
    F4 c, s;
};
inline W4 twiddle_dup(int32_t j, int32_t stride) {
    return {dup(U32_phase_S[2 * j * stride]), dup(U32_phase_S[2 * j * stride + 1])};
}
// The twiddles j .. j + 3 of the span 128 or 256.
inline W4 twiddles128(int32_t j) { return {ld(F32_FftTwiddles128 + j), ld(F32_FftTwiddles128 + 64 + j)}; }
inline W4 twiddles256(int32_t j) { return {ld(F32_FftTwiddles256 + j), ld(F32_FftTwiddles256 + 128 + j)}; }

// Bit reversal of six bits, made at compile time.
struct Rev6 {
    uint8_t v[64];
};
constexpr Rev6 make_rev6() {
    Rev6 r{};
    for (int32_t i = 0; i < 64; ++i) {
        int32_t x = 0;
        for (int32_t b = 0; b < 6; ++b) x |= ((i >> b) & 1) << (5 - b);
        r.v[i] = static_cast<uint8_t>(x);
    }
    return r;
}
constexpr Rev6 kRev6 = make_rev6();

// The scratch frame: vector q (q < 64) holds positions q, q + 128, q + 64,
// q + 192 of the bit-reversed order in its lanes, real parts in re, imaginary
// in im.
struct Scratch {
    alignas(16) float re[4 * 64];
    alignas(16) float im[4 * 64];
    C4 get(int32_t q) const { return {ld(re + 4 * q), ld(im + 4 * q)}; }
    void put(int32_t q, const C4& v) {
        st(re + 4 * q, v.re);
        st(im + 4 * q, v.im);
    }
};

// The spans 2h and 4h on the vectors q, q + h, q + 2h, q + 3h; their
// twiddles are those of position q mod 4h, the same in every lane.
inline void two_spans(C4& a0, C4& a1, C4& a2, C4& a3, const W4& w1, const W4& w2a, const W4& w2b) {
    butterfly(a0, a1, w1.c, w1.s);
    butterfly(a2, a3, w1.c, w1.s);
    butterfly(a0, a2, w2a.c, w2a.s);
    butterfly(a1, a3, w2b.c, w2b.s);
}

void sweep(Scratch& x, int32_t h) {
    const int32_t stride1 = 512 / (2 * h), stride2 = 512 / (4 * h);
    for (int32_t r = 0; r < h; ++r) {
        const W4 w1 = twiddle_dup(r, stride1), w2a = twiddle_dup(r, stride2), w2b = twiddle_dup(r + h, stride2);
        for (int32_t q = r; q < 64; q += 4 * h) {
            C4 a0 = x.get(q), a1 = x.get(q + h), a2 = x.get(q + 2 * h), a3 = x.get(q + 3 * h);
            two_spans(a0, a1, a2, a3, w1, w2a, w2b);
            x.put(q, a0);
            x.put(q + h, a1);
            x.put(q + 2 * h, a2);
            x.put(q + 3 * h, a3);
        }
    }
}

}  // namespace

void c_fft_vec4(float* buffer) {
    Scratch x;
    // Complex values 4m .. 4m + 3 go to positions rev6(m) + {0, 128, 64,
    // 192}: vector rev6(m). The vectors q .. q + 3 (q a multiple of 4) come
    // from m, m + 32, m + 16, m + 48 with m = rev6(q); spans 2 and 4 follow.
    {
        const W4 w0 = twiddle_dup(0, 256), w1 = twiddle_dup(1, 128);
        for (int32_t q = 0; q < 64; q += 4) {
            const int32_t m = kRev6.v[q];
            C4 a0, a1, a2, a3;
            ld_split(buffer + 8 * m, a0.re, a0.im);
            ld_split(buffer + 8 * (m + 32), a1.re, a1.im);
            ld_split(buffer + 8 * (m + 16), a2.re, a2.im);
            ld_split(buffer + 8 * (m + 48), a3.re, a3.im);
            two_spans(a0, a1, a2, a3, w0, w0, w1);
            x.put(q, a0);
            x.put(q + 1, a1);
            x.put(q + 2, a2);
            x.put(q + 3, a3);
        }
    }
    sweep(x, 4);   // spans 8, 16
    sweep(x, 16);  // spans 32, 64
    // Spans 128 and 256: after the transpose, t0 .. t3 hold positions
    // q .. q + 3 plus 0, 128, 64, 192.
    for (int32_t q = 0; q < 64; q += 4) {
        C4 t0 = x.get(q), t1 = x.get(q + 1), t2 = x.get(q + 2), t3 = x.get(q + 3);
        transpose(t0.re, t1.re, t2.re, t3.re);
        transpose(t0.im, t1.im, t2.im, t3.im);
        const W4 w128 = twiddles128(q), w256a = twiddles256(q), w256b = twiddles256(q + 64);
        butterfly(t0, t2, w128.c, w128.s);
        butterfly(t1, t3, w128.c, w128.s);
        butterfly(t0, t1, w256a.c, w256a.s);
        butterfly(t2, t3, w256b.c, w256b.s);
        st_split(buffer + 2 * q, t0.re, t0.im);
        st_split(buffer + 2 * (q + 128), t1.re, t1.im);
        st_split(buffer + 2 * (q + 64), t2.re, t2.im);
        st_split(buffer + 2 * (q + 192), t3.re, t3.im);
    }
}

namespace {

// Bins k .. k + 3 with their mirrors 256 - k .. 253 - k (lanes reversed).
inline void split_block4(float* buffer, int32_t k) {
    const F4 h = dup(0.5f);
    float* pk = buffer + 2 * k;
    float* pn = buffer + 2 * (kComplex - 3 - k);
    F4 kr, ki, nr, ni, c, s;
    ld_split(pk, kr, ki);
    ld_split(pn, nr, ni);
    nr = reverse(nr);
    ni = reverse(ni);
    ld_split(U32_phase_S + 2 * k, c, s);
    const F4 er = mul(add(kr, nr), h), ei = mul(sub(ki, ni), h);
    const F4 orr = mul(sub(kr, nr), h), oi = mul(add(ki, ni), h);
    const F4 wr = sub(mul(c, orr), mul(s, oi)), wi = add(mul(c, oi), mul(s, orr));
    st_split(pk, add(er, wi), sub(ei, wr));
    st_split(pn, reverse(sub(er, wi)), reverse(neg(add(ei, wr))));
}

}  // namespace

void r_split_vec4(float* buffer) {
    split_ends(buffer);
    split_pair(buffer, 1, kSplitCos1, kSplitSin1);
    split_pair(buffer, 2, U32_phase_S[4], U32_phase_S[5]);
    split_pair(buffer, 3, U32_phase_S[6], U32_phase_S[7]);
    for (int32_t k = 4; k < kComplex / 2; k += 4) split_block4(buffer, k);
}
#endif

#if defined(TSM_FFT_F_AVX)
namespace {

#define TSM_AVX __attribute__((target("avx")))

struct C8 {
    __m256 re, im;
};

TSM_AVX inline void butterfly8(C8& a, C8& b, __m256 c, __m256 s) {
    const __m256 tr = _mm256_sub_ps(_mm256_mul_ps(c, b.re), _mm256_mul_ps(s, b.im));
    const __m256 ti = _mm256_add_ps(_mm256_mul_ps(c, b.im), _mm256_mul_ps(s, b.re));
    const __m256 h = _mm256_set1_ps(0.5f);
    b.re = _mm256_mul_ps(_mm256_sub_ps(a.re, tr), h);
    b.im = _mm256_mul_ps(_mm256_sub_ps(a.im, ti), h);
    a.re = _mm256_mul_ps(_mm256_add_ps(a.re, tr), h);
    a.im = _mm256_mul_ps(_mm256_add_ps(a.im, ti), h);
}

struct W8 {
    __m256 c, s;
};
TSM_AVX inline W8 twiddle_dup8(int32_t j, int32_t stride) {
    return {_mm256_set1_ps(U32_phase_S[2 * j * stride]), _mm256_set1_ps(U32_phase_S[2 * j * stride + 1])};
}

TSM_AVX inline void two_spans8(C8& a0, C8& a1, C8& a2, C8& a3, const W8& w1, const W8& w2a, const W8& w2b) {
    butterfly8(a0, a1, w1.c, w1.s);
    butterfly8(a2, a3, w1.c, w1.s);
    butterfly8(a0, a2, w2a.c, w2a.s);
    butterfly8(a1, a3, w2b.c, w2b.s);
}

// Eight complex values from 16 interleaved floats: real parts, imaginary
// parts, in the order of the values.
TSM_AVX inline void ld_split8(const float* p, __m256& re, __m256& im) {
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    const __m256 lo = _mm256_permute2f128_ps(a, b, 0x20), hi = _mm256_permute2f128_ps(a, b, 0x31);
    re = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// The same in the order of the shuffles, without the cross-half moves:
// lanes 0 .. 7 hold values 0, 1, 4, 5, 2, 3, 6, 7 (for lane-wise work).
TSM_AVX inline void ld_split8_shuffled(const float* p, __m256& re, __m256& im) {
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    re = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    im = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}
TSM_AVX inline void st_split8_shuffled(float* p, __m256 re, __m256 im) {
    _mm256_storeu_ps(p, _mm256_unpacklo_ps(re, im));
    _mm256_storeu_ps(p + 8, _mm256_unpackhi_ps(re, im));
}
// In that order, lane i takes the value 7 - (value of lane i).
TSM_AVX inline __m256 mirror8_shuffled(__m256 v) {
    const __m256 r = _mm256_permute_ps(v, _MM_SHUFFLE(0, 1, 2, 3));
    return _mm256_permute2f128_ps(r, r, 0x01);
}

// 4x4 transposes of both 128-bit halves.
TSM_AVX inline void transpose_halves(__m256& a, __m256& b, __m256& c, __m256& d) {
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpacklo_ps(c, d);
    const __m256 t2 = _mm256_unpackhi_ps(a, b), t3 = _mm256_unpackhi_ps(c, d);
    a = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    b = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    c = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    d = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// The scratch frame of the eight-lane form: vector q (q < 32) holds the
// four-lane vectors q and q + 32 of the four-lane form in its halves.
struct Scratch8 {
    alignas(32) float re[8 * 32];
    alignas(32) float im[8 * 32];
    TSM_AVX C8 get(int32_t q) const { return {_mm256_load_ps(re + 8 * q), _mm256_load_ps(im + 8 * q)}; }
    TSM_AVX void put(int32_t q, const C8& v) {
        _mm256_store_ps(re + 8 * q, v.re);
        _mm256_store_ps(im + 8 * q, v.im);
    }
};

// Entries j .. j + 3 and j + 32 .. j + 35 of a twiddle table.
TSM_AVX inline __m256 twiddle_halves(const float* table, int32_t j) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(table + j)), _mm_loadu_ps(table + j + 32), 1);
}
// Complex values 0 .. 3 (low halves) to p and 32 .. 35 (high halves) to
// p + 64, interleaved.
TSM_AVX inline void st_split_halves(float* p, __m256 re, __m256 im) {
    const __m256 lo = _mm256_unpacklo_ps(re, im), hi = _mm256_unpackhi_ps(re, im);
    _mm_storeu_ps(p, _mm256_castps256_ps128(lo));
    _mm_storeu_ps(p + 4, _mm256_castps256_ps128(hi));
    _mm_storeu_ps(p + 64, _mm256_extractf128_ps(lo, 1));
    _mm_storeu_ps(p + 68, _mm256_extractf128_ps(hi, 1));
}

// The half of each value: [x(lo) | y(hi)].
TSM_AVX inline __m256 halves(__m128 lo, __m128 hi) { return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1); }

}  // namespace

bool has_avx() { return __builtin_cpu_supports("avx"); }

TSM_AVX void c_fft_avx(float* buffer) {
    Scratch8 x;
    // Vector q (q < 32) takes the four-lane vectors q and q + 32, that is
    // the complex values 4m .. 4m + 7 with m = rev6(q) (even): 16 floats.
    {
        const W8 w0 = twiddle_dup8(0, 256), w1 = twiddle_dup8(1, 128);
        for (int32_t q = 0; q < 32; q += 4) {
            const int32_t m = kRev6.v[q];
            C8 a0, a1, a2, a3;
            ld_split8(buffer + 8 * m, a0.re, a0.im);
            ld_split8(buffer + 8 * (m + 32), a1.re, a1.im);
            ld_split8(buffer + 8 * (m + 16), a2.re, a2.im);
            ld_split8(buffer + 8 * (m + 48), a3.re, a3.im);
            two_spans8(a0, a1, a2, a3, w0, w0, w1);
            x.put(q, a0);
            x.put(q + 1, a1);
            x.put(q + 2, a2);
            x.put(q + 3, a3);
        }
    }
    // Spans 8 and 16.
    for (int32_t r = 0; r < 4; ++r) {
        const W8 w1 = twiddle_dup8(r, 64), w2a = twiddle_dup8(r, 32), w2b = twiddle_dup8(r + 4, 32);
        for (int32_t q = r; q < 32; q += 16) {
            C8 a0 = x.get(q), a1 = x.get(q + 4), a2 = x.get(q + 8), a3 = x.get(q + 12);
            two_spans8(a0, a1, a2, a3, w1, w2a, w2b);
            x.put(q, a0);
            x.put(q + 4, a1);
            x.put(q + 8, a2);
            x.put(q + 12, a3);
        }
    }
    // Span 32 pairs vectors q and q + 16; span 64 pairs the halves of each,
    // which x and y gather: x = [lo(a) | lo(b)], y = [hi(a) | hi(b)] with the
    // twiddles of positions q and q + 16.
    for (int32_t q = 0; q < 16; ++q) {
        C8 a = x.get(q), b = x.get(q + 16);
        const W8 w32 = twiddle_dup8(q, 16);
        butterfly8(a, b, w32.c, w32.s);
        C8 lo = {_mm256_permute2f128_ps(a.re, b.re, 0x20), _mm256_permute2f128_ps(a.im, b.im, 0x20)};
        C8 hi = {_mm256_permute2f128_ps(a.re, b.re, 0x31), _mm256_permute2f128_ps(a.im, b.im, 0x31)};
        const float* wa = U32_phase_S + 2 * q * 8;
        const float* wb = U32_phase_S + 2 * (q + 16) * 8;
        butterfly8(lo, hi, halves(_mm_set1_ps(wa[0]), _mm_set1_ps(wb[0])), halves(_mm_set1_ps(wa[1]), _mm_set1_ps(wb[1])));
        x.put(q, {_mm256_permute2f128_ps(lo.re, hi.re, 0x20), _mm256_permute2f128_ps(lo.im, hi.im, 0x20)});
        x.put(q + 16, {_mm256_permute2f128_ps(lo.re, hi.re, 0x31), _mm256_permute2f128_ps(lo.im, hi.im, 0x31)});
    }
    // Spans 128 and 256: after the transposes of both halves, t0 .. t3 hold
    // positions q .. q + 3 and q + 32 .. q + 35, plus 0, 128, 64, 192.
    for (int32_t q = 0; q < 32; q += 4) {
        C8 t0 = x.get(q), t1 = x.get(q + 1), t2 = x.get(q + 2), t3 = x.get(q + 3);
        transpose_halves(t0.re, t1.re, t2.re, t3.re);
        transpose_halves(t0.im, t1.im, t2.im, t3.im);
        const __m256 c128 = twiddle_halves(F32_FftTwiddles128, q), s128 = twiddle_halves(F32_FftTwiddles128 + 64, q);
        butterfly8(t0, t2, c128, s128);
        butterfly8(t1, t3, c128, s128);
        butterfly8(t0, t1, twiddle_halves(F32_FftTwiddles256, q), twiddle_halves(F32_FftTwiddles256 + 128, q));
        butterfly8(t2, t3, twiddle_halves(F32_FftTwiddles256, q + 64), twiddle_halves(F32_FftTwiddles256 + 192, q));
        st_split_halves(buffer + 2 * q, t0.re, t0.im);
        st_split_halves(buffer + 2 * (q + 128), t1.re, t1.im);
        st_split_halves(buffer + 2 * (q + 64), t2.re, t2.im);
        st_split_halves(buffer + 2 * (q + 192), t3.re, t3.im);
    }
}

TSM_AVX void r_split_avx(float* buffer) {
    split_ends(buffer);
    split_pair(buffer, 1, kSplitCos1, kSplitSin1);
    split_pair(buffer, 2, U32_phase_S[4], U32_phase_S[5]);
    split_pair(buffer, 3, U32_phase_S[6], U32_phase_S[7]);
    split_block4(buffer, 4);
    // Bins k .. k + 7 with their mirrors 256 - k .. 249 - k, lane for lane
    // (in the shuffled order of ld_split8_shuffled).
    const __m256 h = _mm256_set1_ps(0.5f), sign = _mm256_set1_ps(-0.0f);
    for (int32_t k = 8; k < kComplex / 2; k += 8) {
        float* pk = buffer + 2 * k;
        float* pn = buffer + 2 * (kComplex - 7 - k);
        __m256 kr, ki, nr, ni, c, s;
        ld_split8_shuffled(pk, kr, ki);
        ld_split8_shuffled(pn, nr, ni);
        nr = mirror8_shuffled(nr);
        ni = mirror8_shuffled(ni);
        ld_split8_shuffled(U32_phase_S + 2 * k, c, s);
        const __m256 er = _mm256_mul_ps(_mm256_add_ps(kr, nr), h), ei = _mm256_mul_ps(_mm256_sub_ps(ki, ni), h);
        const __m256 orr = _mm256_mul_ps(_mm256_sub_ps(kr, nr), h), oi = _mm256_mul_ps(_mm256_add_ps(ki, ni), h);
        const __m256 wr = _mm256_sub_ps(_mm256_mul_ps(c, orr), _mm256_mul_ps(s, oi));
        const __m256 wi = _mm256_add_ps(_mm256_mul_ps(c, oi), _mm256_mul_ps(s, orr));
        st_split8_shuffled(pk, _mm256_add_ps(er, wi), _mm256_sub_ps(ei, wr));
        st_split8_shuffled(pn, mirror8_shuffled(_mm256_sub_ps(er, wi)),
                           mirror8_shuffled(_mm256_xor_ps(_mm256_add_ps(ei, wr), sign)));
    }
}
#endif

}  // namespace fft_f

extern "C" {

void F32_c_fft(float* buffer) {
    if (buffer == nullptr) return;
#if defined(TSM_FFT_F_AVX)
    if (fft_f::has_avx()) return fft_f::c_fft_avx(buffer);
#endif
#if defined(TSM_FFT_F_VEC4)
    fft_f::c_fft_vec4(buffer);
#else
    fft_f::c_fft_scalar(buffer);
#endif
}

void F32_r_fft(float* buffer) {
    if (buffer == nullptr) return;
    F32_c_fft(buffer);
#if defined(TSM_FFT_F_AVX)
    if (fft_f::has_avx()) return fft_f::r_split_avx(buffer);
#endif
#if defined(TSM_FFT_F_VEC4)
    fft_f::r_split_vec4(buffer);
#else
    fft_f::r_split_scalar(buffer);
#endif
}

}  // extern "C"
