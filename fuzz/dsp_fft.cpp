// Drives the fixed-point FFT, math functions and a few basic operations with
// arbitrary sizes, formats and operands: nothing may crash or hit undefined
// behaviour, and refused sizes must leave the output untouched.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "dsp/basic_op.h"
#include "dsp/fft.h"
#include "dsp/tavrik_math.h"

namespace {

// Feeds raw input bytes to the library as sizes, formats and operands, with the low two bits of
// the first byte choosing one of four groups of calls. Reader hands out the remaining bytes and
// supplies zeros once they run out, so a case can read a value without checking the length first.
// Only the two FFT cases test what comes back; the others discard results and rely on a crash or a
// sanitizer report. The sample arrays are static and keep their contents between inputs, so each
// FFT case clears its input first.
struct Reader {
    const uint8_t* p;
    size_t n;
    uint32_t u32() {
        uint32_t v = 0;
        // A short tail fills only the first bytes of v: on a little-endian machine a final 01 02
        // reads as 0x0201, and later reads give 0.
        size_t k = std::min<size_t>(4, n);
        memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
    int32_t s32() { return static_cast<int32_t>(u32()); }
    int8_t s8() {
        if (n == 0) return 0;
        int8_t v = static_cast<int8_t>(*p);
        ++p;
        --n;
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    Reader r{data + 1, size - 1};
    static int32_t samples[8192];
    static int64_t spectrum[8192];
    switch (data[0] % 4) {
        case 0: {  // real FFT with an arbitrary size
            // Consumes four bytes but keeps 16 bits; values from 0x8000 up turn negative, so
            // 0xffff asks for size -1.
            int16_t n = static_cast<int16_t>(r.u32() & 0xffff);
            memset(samples, 0, sizeof samples);
            memcpy(samples, r.p, std::min(r.n, sizeof samples));
            // Keep the data small enough for the passes, as callers do, half the time.
            if (data[0] & 4)
                for (int32_t& v : samples) v = v / 4096;
            for (int64_t& v : spectrum) v = 0x5a5a5a5a5a5a5a5aLL;
            int64_t* out = tavrikLib_rfft_32x16(samples, n, TavrikLib_Wt1, TavrikLib_Wt2, spectrum);
            if (!out && spectrum[0] != 0x5a5a5a5a5a5a5a5aLL) __builtin_trap();
            break;
        }
        case 1: {  // complex FFT with an arbitrary size
            uint16_t n = static_cast<uint16_t>(r.u32());
            static int64_t in[4096];
            memset(in, 0, sizeof in);
            memcpy(in, r.p, std::min(r.n, sizeof in));
            int64_t* out = cmplxfft32x16(in, n, TavrikLib_Wt1, spectrum);
            // A size that is accepted must be a power of two within the 4096 elements of in: 6 & 5
            // is 4 and traps, 1024 & 1023 is 0 and passes.
            if (out && (n > 4096 || (n & (n - 1)) != 0)) __builtin_trap();
            break;
        }
        case 2: {  // math functions with arbitrary formats
            // Six bytes are enough for a round: x takes four, y takes two plus zero padding, and
            // both formats read as 0.
            while (r.n >= 6) {
                int32_t x = r.s32(), y = r.s32();
                int qi = r.s8(), qo = r.s8();
                int16_t e = 0;
                (void)sqrt_compute(x, qi, qo);
                (void)sqrt_compute_Nth(x, qi, qo);
                (void)log_compute(x, qi, qo, static_cast<int16_t>(y));
                (void)exp_compute(x, qi, qo, static_cast<int16_t>(y));
                (void)exp_compute_variable_q(x, qi, &e, static_cast<int16_t>(y));
                (void)inv_sqrt_65(x);
                (void)s16_div_s16_s16_sat(static_cast<int16_t>(x), static_cast<int16_t>(y));
                (void)s32_div_s32_s32_normalized(x, y, &e);
                (void)s32_div_s32_s32_sat(x, y, qo);
                (void)divide_int32(x, y);
                (void)divide_int32_qx(x, y, qo);
                (void)divide_qx(x, y, qo);
                (void)divide_dp(static_cast<int64_t>(x) * y, y, qo);
                (void)audio_divide_sp(x, y, qo);
                (void)dsplib_approx_invert(x);
                (void)dsplib_approx_divide(x, y);
                (void)dsplib_newtons_invert(x);
            }
            break;
        }
        default: {  // shifts and packed products with arbitrary counts
            while (r.n >= 9) {
                int32_t x = r.s32(), y = r.s32();
                // Scaling by 300 goes far beyond the operand widths; a byte of 127 gives 38100,
                // which wraps to -27436 in 16 bits.
                int16_t n = static_cast<int16_t>(r.s8() * 300);
                (void)s32_shl_s32_sat(x, n);
                (void)s32_shl_s32_rnd_sat(x, n);
                (void)s16_shl_s16_sat_rnd(static_cast<int16_t>(x), n);
                (void)s32_shl_s32(x, n);
                (void)s16_shr_s16(static_cast<int16_t>(x), n);
                (void)s64_shl_s64(s64_complex_s32_s32(x, y), n);
                (void)s64_mult_lp_s32_s32_shift(x, y, n);
                (void)s64_mac_s64_s16_s16_shift_sat(x, static_cast<int16_t>(y), static_cast<int16_t>(x), n);
                (void)s32_bitrev_s32(x, n);
                (void)s64_complex_mult_rnd_sat_s64_s32(s64_complex_s32_s32(x, y), y);
            }
            break;
        }
    }
    return 0;
}
