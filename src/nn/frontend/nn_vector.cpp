/*
 * Provides float kernels for the front end and the network: elementwise arithmetic and maps, sums,
 * quantizers, decaying range trackers and an FFT for real signals. They keep no state and allocate
 * nothing, so each result depends on the arguments alone and the caller owns every buffer. Two
 * macros stamp out paired forms, one writing to a separate output and one in place, and a third
 * does the same for scalar operands. A length of zero or less leaves the buffers untouched.
 */
#include "nn/frontend/nn_vector.h"

#include <math.h>
#include <string.h>

namespace {

// Saturating float-to-int32 truncation; NaN gives 0.
int32_t trunc_to_i32(float v) {
    if (!(v == v)) return 0;
    // The limit is 2^31 because a float cannot hold INT32_MAX exactly; converting a value outside
    // the int32 range would be undefined.
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The float of the 32-bit integer 1 << (k mod 32).
float shift_factor(int32_t k) {
    // The mask makes k = 33 act like 1 and k = -1 like 31. Bit 31 is read as a sign, so k = 31
    // gives -2147483648.
    uint32_t bits = 1u << (static_cast<uint32_t>(k) & 31u);
    return static_cast<float>(static_cast<int32_t>(bits));
}

}  // namespace

extern "C" {

// The expression is pasted into both loops and refers to their local v and to s, so these names
// are part of the macro's contract.
#define TSM_UNARY_SCALAR(name, expr)                                      \
    void name##_f(float* out, const float* in, int32_t n, float s) {     \
        for (int32_t i = 0; i < n; ++i) {                                 \
            float v = in[i];                                              \
            out[i] = (expr);                                              \
        }                                                                 \
    }                                                                     \
    void name##_inplace_f(float* x, int32_t n, float s) {                 \
        for (int32_t i = 0; i < n; ++i) {                                 \
            float v = x[i];                                               \
            x[i] = (expr);                                                \
        }                                                                 \
    }

TSM_UNARY_SCALAR(vector_add_scalar, v + s)
TSM_UNARY_SCALAR(vector_sub_scalar, v - s)
TSM_UNARY_SCALAR(vector_mul_scalar, v * s)
TSM_UNARY_SCALAR(vector_div_scalar, v / s)
#undef TSM_UNARY_SCALAR

#define TSM_BINARY(name, expr)                                                  \
    void name##_f(float* out, const float* a, const float* b, int32_t n) {     \
        for (int32_t i = 0; i < n; ++i) {                                       \
            float u = a[i], v = b[i];                                           \
            out[i] = (expr);                                                    \
        }                                                                       \
    }                                                                           \
    void name##_inplace_f(float* x, const float* b, int32_t n) {                \
        for (int32_t i = 0; i < n; ++i) {                                       \
            float u = x[i], v = b[i];                                           \
            x[i] = (expr);                                                      \
        }                                                                       \
    }

TSM_BINARY(vector_add_vector, u + v)
TSM_BINARY(vector_sub_vector, u - v)
TSM_BINARY(vector_mul_vector, u * v)
#undef TSM_BINARY

void vector_div_vector_inplace_f(float* x, const float* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) x[i] = x[i] / b[i];
}

void vector_pow_vector_f(float* out, const float* a, const float* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) out[i] = powf(a[i], b[i]);
}

void vector_min_vector_inplace_f(float* x, const float* b, int32_t n) {
    // The comparison is false when either side is NaN, so x[i] then stays as it is; the maximum
    // below behaves the same way.
    for (int32_t i = 0; i < n; ++i) x[i] = b[i] < x[i] ? b[i] : x[i];
}

void vector_max_vector_inplace_f(float* x, const float* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) x[i] = b[i] > x[i] ? b[i] : x[i];
}

void vector_flooring_inplace_f(float* x, int32_t n, float floor_value) {
    // Raises -infinity to the floor but leaves a NaN in place.
    for (int32_t i = 0; i < n; ++i)
        if (x[i] < floor_value) x[i] = floor_value;
}

void vector_max_scalar_inplace_f(float* x, int32_t n, float s) {
    for (int32_t i = 0; i < n; ++i)
        if (s > x[i]) x[i] = s;
}

float tanh_compute_f(float x) { return tanhf(x); }
// For very negative x the exponential overflows to infinity and the quotient becomes 0, so the
// result stays within 0 to 1.
float sigmoid_compute_f(float x) { return 1.0f / (expf(-x) + 1.0f); }
float sqrt_compute_f(float x) { return sqrtf(x); }
float divide_compute_f(float a, float b) { return a / b; }
float multiply_compute_f(float a, float b) { return a * b; }

#define TSM_MAP(name, expr)                                        \
    void name##_f(float* out, const float* in, int32_t n) {       \
        for (int32_t i = 0; i < n; ++i) {                          \
            float v = in[i];                                       \
            out[i] = (expr);                                       \
        }                                                          \
    }                                                              \
    void name##_inplace_f(float* x, int32_t n) {                   \
        for (int32_t i = 0; i < n; ++i) {                          \
            float v = x[i];                                        \
            x[i] = (expr);                                         \
        }                                                          \
    }

// The maps have no domain guard: the logarithm of 0 is -infinity, and a negative input to the
// logarithm or root gives NaN.
TSM_MAP(vector_square, v * v)
TSM_MAP(vector_sqrt, sqrtf(v))
TSM_MAP(vector_log, logf(v))
TSM_MAP(vector_exp, expf(v))
TSM_MAP(vector_tanh, tanhf(v))
TSM_MAP(vector_sigmoid, sigmoid_compute_f(v))
#undef TSM_MAP

void vector_shl_inplace_f(float* x, int32_t k, int32_t n) {
    float f = shift_factor(k);
    for (int32_t i = 0; i < n; ++i) x[i] = x[i] * f;
}

void vector_shr_inplace_f(float* x, int32_t k, int32_t n) {
    // Divides as floats, so fractions survive: 5 shifted by 3 gives 0.625, not 0.
    float f = shift_factor(k);
    for (int32_t i = 0; i < n; ++i) x[i] = x[i] / f;
}

void vector_copy_f(float* out, const float* in, int32_t n) {
    // A negative n would turn into a huge size_t in the byte count below.
    if (n < 1) return;
    memmove(out, in, static_cast<size_t>(n) * sizeof(float));
}

void complex_vector_mag_f(float* out, const float* in, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        // The input holds n interleaved pairs; the index is widened because 2 * i overflows 32
        // bits for i from 2^30 up. The pair (3, 4) gives 5 here and 25 in the power version.
        float re = in[2 * static_cast<int64_t>(i)], im = in[2 * static_cast<int64_t>(i) + 1];
        out[i] = sqrtf(re * re + im * im);
    }
}

void complex_vector_power_f(float* out, const float* in, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        float re = in[2 * static_cast<int64_t>(i)], im = in[2 * static_cast<int64_t>(i) + 1];
        out[i] = re * re + im * im;
    }
}

float vector_sum_f(const float* x, int32_t n) {
    float s = 0.0f;
    for (int32_t i = 0; i < n; ++i) s += x[i];
    return s;
}

float vector_dot_f(const float* a, const float* b, int32_t n) {
    float s = 0.0f;
    for (int32_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

float get_c0_f(const float* x, int32_t n) {
    if (n < 1) return 0.0f;
    // Scales the sum by sqrt(2/n) in double and rounds once at the end.
    return static_cast<float>(static_cast<double>(vector_sum_f(x, n)) * sqrt(2.0 / n));
}

// Runs from the end so that x[i - 1] is still the unfiltered sample when it is used. The first
// sample is treated as if preceded by its own value, x - 0.97x = 0.03x, so a constant 100 gives
// about 3 throughout.
void preemphasis_f(float* x, int32_t n) {
    if (n < 1) return;
    for (int32_t i = n - 1; i >= 1; --i) x[i] = x[i] - 0.97f * x[i - 1];
    x[0] = x[0] * 0.03f;
}

float scalar_quantize_f(float zero, float mult, float min_value, float max_value, float x) {
    // The zero point is subtracted after scaling: with mult 10 and zero 5, x = 2 gives 15. The
    // result is clamped but not rounded, and a NaN passes both tests unchanged.
    float v = x * mult - zero;
    if (v < min_value) return min_value;
    if (v > max_value) return max_value;
    return v;
}

// Overwrites the input too: after the call it holds the scaled and shifted values before
// truncation.
void vector_quantize_f(float* out, float* in, float zero, float mult, int32_t min_value, int32_t max_value,
                       int32_t n) {
    for (int32_t i = 0; i < n; ++i) in[i] = in[i] * mult;
    for (int32_t i = 0; i < n; ++i) in[i] = in[i] - zero;
    for (int32_t i = 0; i < n; ++i) {
        // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2; the saturated integer is then
        // clamped to the range.
        int32_t q = trunc_to_i32(in[i]);
        if (q < min_value) q = min_value;
        if (q > max_value) q = max_value;
        out[i] = static_cast<float>(q);
    }
}

void update_min_and_boundary_f(float* boundary, float* minimum, const float* x, int32_t n, float decay) {
    for (int32_t i = 0; i < n; ++i) {
        // The minimum is a fading threshold, while the boundary keeps the last value that beat it.
        // With minimum and boundary at -10 and decay 0.9, x = -5 moves only the minimum, to -9; a
        // following -9.5 then becomes both, so the boundary can also shrink.
        if (x[i] < minimum[i]) {
            minimum[i] = x[i];
            boundary[i] = x[i];
        } else {
            minimum[i] = minimum[i] * decay;
        }
    }
}

void update_max_and_boundary_f(float* boundary, float* maximum, const float* x, int32_t n, float decay) {
    for (int32_t i = 0; i < n; ++i) {
        // Mirror image of the minimum tracker: from 10 with decay 0.9, an input of 5 leaves 9, and
        // 9.5 then sets both.
        if (x[i] > maximum[i]) {
            maximum[i] = x[i];
            boundary[i] = x[i];
        } else {
            maximum[i] = maximum[i] * decay;
        }
    }
}

// Forward transform without scaling, for n a power of two and input whose imaginary parts are 0.
// Both buffers hold 2 * n floats and must not overlap; the contents of work are lost.
void fft(float* data, int32_t n, float* work) {
    if (n < 2) return;
    const double two_pi = static_cast<double>(6.2831855f);
    const size_t bytes = static_cast<size_t>(n) * 2 * sizeof(float);
    int32_t g = 1;
    // Each pass splits g blocks of length 2h into sums and differences, with g * h fixed at n / 2.
    // Storing all sums before all differences leaves the output in natural order, so no bit
    // reversal is needed. For n = 8 this runs h = 4 and 2.
    for (int32_t h = n / 2; h >= 2; h /= 2, g *= 2) {
        memcpy(work, data, bytes);
        for (int32_t j = 0; j < g; ++j) {
            for (int32_t t = 0; t < h; ++t) {
                const float* a = work + 2 * (static_cast<int64_t>(j) * 2 * h + t);
                const float* b = a + 2 * static_cast<int64_t>(h);
                float* lo = data + 2 * (static_cast<int64_t>(j) * h + t);
                float* hi = lo + 2 * static_cast<int64_t>(g) * h;
                // Equals 2 pi t / (2h), as 2h * g = n. For n = 512, g = 4 and t = 32 it is a
                // quarter turn, so c is about 0 and s about 1.
                double x = static_cast<double>(g) * two_pi * t / n;
                float c = static_cast<float>(cos(x)), s = static_cast<float>(sin(x));
                float dr = a[0] - b[0], di = a[1] - b[1];
                lo[0] = a[0] + b[0];
                lo[1] = a[1] + b[1];
                // (dr + i di) * (c - i s)
                hi[0] = dr * c + di * s;
                hi[1] = di * c - dr * s;
            }
        }
    }
    const int32_t half = n / 2;
    // Gathers even entries in the lower half of work and odd ones in the upper half for the final
    // pass, h = 1, whose twiddle factor is 1.
    for (int32_t k = 0; k < half; ++k) {
        work[2 * k] = data[4 * static_cast<int64_t>(k)];
        work[2 * k + 1] = data[4 * static_cast<int64_t>(k) + 1];
        work[2 * (static_cast<int64_t>(k) + half)] = data[4 * static_cast<int64_t>(k) + 2];
        work[2 * (static_cast<int64_t>(k) + half) + 1] = data[4 * static_cast<int64_t>(k) + 3];
    }
    for (int32_t k = 0; k < half; ++k) {
        const float* a = work + 2 * static_cast<int64_t>(k);
        const float* b = work + 2 * (static_cast<int64_t>(k) + half);
        float* lo = data + 2 * static_cast<int64_t>(k);
        float* hi = data + 2 * (static_cast<int64_t>(k) + half);
        float ar = a[0], ai = a[1], br = b[0], bi = b[1];
        lo[0] = ar + br;
        lo[1] = ai + bi;
        hi[0] = ar - br;
        hi[1] = ai - bi;
    }
    // Overwrites the upper half with conjugates of the lower, a symmetry that holds only for real
    // input. Bins 0 and n / 2 have no partner and stay as computed.
    for (int32_t k = 1; k < half; ++k) {
        data[2 * (static_cast<int64_t>(n) - k)] = data[2 * static_cast<int64_t>(k)];
        data[2 * (static_cast<int64_t>(n) - k) + 1] = -data[2 * static_cast<int64_t>(k) + 1];
    }
}

}  // extern "C"
