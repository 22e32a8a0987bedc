// Worked values of the basic operations and the overflow flag brackets.
#include <gtest/gtest.h>

#include <cstdint>

#include "dsp/basic_op.h"

namespace {

// The arithmetic under test reports saturation through process-wide globals, so a flag left by one
// test would reach the next. Zeroing both the flag and its saved copy lets each test assert exact
// flag values, whatever ran before it.
class BasicOp : public ::testing::Test {
protected:
    void SetUp() override {
        giOverflow = 0;
        giOldOverflow = 0;
    }
};

TEST_F(BasicOp, FlagIsStickyAndBracketsSaveAndRestore) {
    EXPECT_EQ(s16_add_s16_s16_sat(32767, 1), 32767);
    EXPECT_EQ(isOverflow(), 1);
    EXPECT_EQ(s16_add_s16_s16_sat(1, 1), 2);
    EXPECT_EQ(isOverflow(), 1);  // no arithmetic operation clears the flag

    // clearOverflow returns the flag it replaces, here 1, and keeps it in giOldOverflow.
    // popOverflow then returns the flag it finds, 0, before putting the saved 1 back, so its
    // return value is not the restored one.
    EXPECT_EQ(clearOverflow(), 1);
    EXPECT_EQ(isOverflow(), 0);
    EXPECT_EQ(giOldOverflow, 1);
    EXPECT_EQ(popOverflow(), 0);
    EXPECT_EQ(isOverflow(), 1);

    // setOverflow saves the old flag too; popOverflow brings it back.
    giOverflow = 0;
    // giOldOverflow last held 1, so the final 0 shows that setOverflow stored the current flag and
    // did not leave the earlier one in place.
    EXPECT_EQ(setOverflow(), 0);
    EXPECT_EQ(isOverflow(), 1);
    EXPECT_EQ(popOverflow(), 1);
    EXPECT_EQ(isOverflow(), 0);
}

TEST_F(BasicOp, WorkedValues) {
    // Takes the operation as a function, not as a value: the call has to happen after the flag is
    // cleared, and an argument would be evaluated before that. Comparing in 64 bits keeps signed
    // 32-bit and 16-bit results on one path.
    auto run = [](const char* what, int64_t (*f)(), int64_t want, int flag) {
        giOverflow = 0;
        int64_t got = f();
        EXPECT_EQ(got, want) << what;
        EXPECT_EQ(giOverflow, flag) << what;
    };
    const int64_t max32 = INT32_MAX, min32 = INT32_MIN;
    run("mac plain product", [] { return int64_t(s32_mac_s32_s16_s16_sat(0, 3, 4)); }, 12, 0);
    // 0 - 2 * 3 * 4 = -24, while the accumulate above adds 3 * 4 undoubled.
    run("msu doubled product", [] { return int64_t(s32_msu_s32_s16_s16_sat(0, 3, 4)); }, -24, 0);
    // The doubled product 2^31 acts here as -2^31, its 32-bit wrap: 0 + 2^31 clips and sets the
    // flag, while the next row's -1 + 2^31 is exactly the maximum and leaves the flag alone.
    run("msu min*min clips", [] { return int64_t(s32_msu_s32_s16_s16_sat(0, -32768, -32768)); }, max32, 1);
    run("msu min*min from -1 fits", [] { return int64_t(s32_msu_s32_s16_s16_sat(-1, -32768, -32768)); }, max32, 0);
    // 2^30 * 2^30 = 2^60, and the expected 2^28 is that product divided by 2^32.
    run("Q31 rounded product", [] { return int64_t(s32_mult_s32_s32_rnd_sat(1 << 30, 1 << 30)); }, 1 << 28, 0);
    // Half a unit is added before an arithmetic shift: (3 + 1) >> 1 = 2 and (-3 + 1) >> 1 = -1, so
    // ties go upward, not away from zero.
    run("rnd shift 3", [] { return int64_t(s32_shl_s32_rnd_sat(3, -1)); }, 2, 0);
    run("rnd shift -3", [] { return int64_t(s32_shl_s32_rnd_sat(-3, -1)); }, -1, 0);
    run("rnd shift by 32", [] { return int64_t(s32_shl_s32_rnd_sat(123456789, -32)); }, 0, 0);
    run("L_shift_r same", [] { return int64_t(L_shift_r(-3, -1)); }, -1, 0);
    run("shl 1 by 31", [] { return int64_t(s32_shl_s32_sat(1, 31)); }, max32, 1);
    run("shl -1 by -40", [] { return int64_t(s32_shl_s32_sat(-1, -40)); }, -1, 0);
    run("norm32 0", [] { return int64_t(s16_norm_s32(0)); }, 0, 0);
    run("norm32 -1", [] { return int64_t(s16_norm_s32(-1)); }, 31, 0);
    run("norm32 1", [] { return int64_t(s16_norm_s32(1)); }, 30, 0);
    // -2^30 can move left once and land on -2^31, which still fits, so negative powers of two
    // normalise one step further than positive ones.
    run("norm32 -2^30", [] { return int64_t(s16_norm_s32(-(1 << 30))); }, 1, 0);
    run("norm16 -16384", [] { return int64_t(s16_norm_s16(-16384)); }, 1, 0);
    run("norm16 -32768", [] { return int64_t(s16_norm_s16(-32768)); }, 0, 0);
    // The 64-bit count is relative to a 32-bit result: 2^31 needs one right shift to fit, hence
    // -1.
    run("norm64 2^31", [] { return int64_t(s16_norm_s64(int64_t(1) << 31)); }, -1, 0);
    run("cl0 0", [] { return int64_t(s32_cl0_s32(0)); }, 32, 0);
    run("cl1 -1", [] { return int64_t(s32_cl1_s32(-1)); }, 32, 0);
    // Averages round half to even: 1.5 becomes 2 and 0.5 becomes 0. The int32_t cast picks the low
    // half, which holds the real part.
    run("average 1,2", [] { return int64_t(int32_t(s64_complex_average_s64_s64(1, 2))); }, 2, 0);
    run("average 1,0", [] { return int64_t(int32_t(s64_complex_average_s64_s64(1, 0))); }, 0, 0);
    // The mask leaves the imaginary half of the second operand zero; plain sign extension would
    // fill it with ones. The real part is (2^31 - 1 + 2^31) / 2 = 2^31 - 0.5, which rounds to 2^31
    // and clips.
    run("neg average 2^31 clips",
        [] { return int64_t(int32_t(s64_complex_neg_average_s64_s64_sat(INT32_MAX, INT32_MIN & 0xffffffffLL))); },
        max32, 1);
    run("bitrev 1 over 3", [] { return int64_t(s32_bitrev_s32(1, 3)); }, 4, 0);
    run("bitrev count 0", [] { return int64_t(s32_bitrev_s32(7, 0)); }, 0, 0);
    run("neg16 min", [] { return int64_t(s16_neg_s16_sat(-32768)); }, 32767, 1);
    run("abs32 min", [] { return int64_t(u32_abs_s32_sat(INT32_MIN)); }, max32, 1);
    // Adding 0x8000 to the maximum and taking the top 16 bits gives 32768, one too many. At the
    // minimum the same addition stays inside -32768, so no flag.
    run("round16 positive clip", [] { return int64_t(s16_round_s32_sat(INT32_MAX)); }, 32767, 1);
    run("round16 negative end", [] { return int64_t(s16_round_s32_sat(INT32_MIN)); }, -32768, 0);
    run("2ab min*min", [] { return int64_t(s32_mult_s16_s16_shift_sat(-32768, -32768)); }, max32, 1);
    run("ab>>15 min*min", [] { return int64_t(s16_mult_s16_s16_shift_sat(-32768, -32768)); }, 32767, 1);
    run("Q15 32x16 min*min", [] { return int64_t(s32_mult_s32_s16_rnd_sat(INT32_MIN, -32768)); }, max32, 1);
    run("asl imm5 32 saturates", [] { return int64_t(s32_accu_asl_s32_imm5(5, 1, 32)); }, max32, 1);
    // The shifted value is limited to -2^31 without raising the flag, and adding 5 fits. In the
    // row above, the limit is the maximum, so it is the addition of 5 that overflows and sets the
    // flag.
    run("asl imm5 32 negative", [] { return int64_t(s32_accu_asl_s32_imm5(5, -1, 40)); }, min32 + 5, 0);
    // A right shift by 32 contributes nothing, even for -1, where an arithmetic shift would leave
    // -1 and give 4.
    run("asr imm5 32 adds 0", [] { return int64_t(s32_accu_asr_s32_imm5(5, -1, 32)); }, 5, 0);
    run("modwrap one wrap", [] { return int64_t(s32_modwrap_s32_u32(-3, 10)); }, 7, 0);
    // At most one modulus is subtracted: 25 - 10 = 15, not the remainder 5.
    run("modwrap upper", [] { return int64_t(s32_modwrap_s32_u32(25, 10)); }, 15, 0);
    run("change_if_valid -1", [] { return int64_t(change_if_valid(4, -1)); }, 4, 0);
    run("extract64 sat above", [] { return int64_t(s16_extract_s64_h_sat(int64_t(1) << 40)); }, 32767, 1);
    run("conjugate s32 min", [] { return int64_t(s32_complex_conjugate_sat_s32(int32_t(0x80000005u))); },
        int64_t(int32_t(0x7fff0005)), 1);
}

TEST_F(BasicOp, ComplexProductUnrepresentableTerm) {
    // x.re = -2^31 times w.im = -1.0: the 2^31 term is added exactly.
    int64_t x = s64_complex_s32_s32(INT32_MIN, -100000);
    int32_t w = s32_complex_s16_s16(0, -32768);
    int64_t y = s64_complex_mult_rnd_sat_s64_s32(x, w);
    EXPECT_EQ(int32_t(y >> 32), INT32_MAX);  // 2^31 + P(-100000, 0) = 2^31 clips
    EXPECT_EQ(giOverflow, 1);
    giOverflow = 0;
    int64_t x2 = s64_complex_s32_s32(INT32_MIN, 40000);
    int32_t w2 = s32_complex_s16_s16(-16384, -32768);
    int64_t y2 = s64_complex_mult_rnd_sat_s64_s32(x2, w2);
    // Clipping the 2^31 term to INT32_MAX before adding -20000 would give a result one lower, so
    // this value tells an exact sum from an early clip.
    EXPECT_EQ(int32_t(y2 >> 32), INT32_MAX - 20000 + 1);  // 2^31 + 40000 * -0.5 fits
    EXPECT_EQ(giOverflow, 0);
}

TEST_F(BasicOp, VectorLanes) {
    int64_t a = 0, b = 0;
    // lanes 32767, -32768, 1, -1 plus lanes 1, -1, 1, 1
    a = int64_t((uint64_t(0xffff) << 48) | (uint64_t(0x0001) << 32) | (uint64_t(0x8000) << 16) | 0x7fff);
    b = int64_t((uint64_t(0x0001) << 48) | (uint64_t(0x0001) << 32) | (uint64_t(0xffff) << 16) | 0x0001);
    int64_t s = v64_vaddh_v64_v64_sat(a, b);
    // From the low lane up: 32767 + 1 clips, -32768 - 1 clips, 1 + 1 = 2 and -1 + 1 = 0. The last
    // lane must not carry into a neighbour.
    EXPECT_EQ(uint64_t(s), (uint64_t(0x0000) << 48) | (uint64_t(0x0002) << 32) | (uint64_t(0x8000) << 16) | 0x7fff);
    EXPECT_EQ(giOverflow, 1);
    EXPECT_EQ(uint64_t(v64_vsplath_s32(0x12345678)), 0x5678567856785678ull);
    EXPECT_EQ(s64_vrmpyhacc_v64_v64(10, a, b), 10 + 32767 + 32768 + 1 - 1);
}

}  // namespace
