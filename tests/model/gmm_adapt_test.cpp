/*
 * Exercises adaptation of a Gaussian mixture to feature frames, and the per-Gaussian accumulators
 * behind it. The usual order is init with a model, accumulate for each frame, updateModel, then
 * getTrainedUserModel to copy the result out. Accumulating spreads a frame over the Gaussians by
 * posterior; updateModel then moves the means, with a positive weight choosing the MAP update and
 * a negative one a gradient step. The remaining tests cover mismatched dimensions, empty models,
 * released memory and the accumulator's own arithmetic.
 */
#include "model/gmm_adapt.h"

#include <math.h>

#include <vector>

#include <gtest/gtest.h>

namespace {

yrk::vector<float> row(std::initializer_list<float> values) {
    yrk::vector<float> v;
    for (float f : values) v.push_back(f);
    return v;
}

// Gaussians of dimension D with the given means, one inverse variance for all
// dimensions and gconst 0.
TavrikTrainedUserModel mixture(const std::vector<std::vector<float>>& means, float invvar) {
    TavrikTrainedUserModel m;
    for (const std::vector<float>& mean : means) {
        m.gconst.push_back(0.0f);
        yrk::vector<float> mr, ir;
        for (float v : mean) {
            mr.push_back(v);
            ir.push_back(invvar);
        }
        m.means.push_back(mr);
        m.invvars.push_back(ir);
    }
    return m;
}

// Inverse of the division by 2048, rounding to nearest: 0.5 becomes 1024. Inputs must lie from -16
// to just below 16 to fit a short.
short q11(float v) { return static_cast<short>(lrintf(v * 2048.0f)); }

}  // namespace

TEST(GmmAdapt, FarFramesStillGivePosteriorsSummingToOne) {
    TavrikTrainedUserModel m = mixture({{0.0f, 0.0f}, {1.0f, 1.0f}, {2.0f, 2.0f}}, 1.0f);
    GmmAdapt adapt;
    adapt.init(m);
    ASSERT_EQ(3, adapt.getNumGaussians());
    ASSERT_EQ(2, adapt.getDimension());
    float far[2] = {300.0f, -280.0f};  // every log-likelihood near -4e4
    float post[3];
    // The exponential of such a log-likelihood underflows to zero in float, so normalising plain
    // likelihoods would divide zero by zero.
    adapt.calcScoreAll(far, post);
    EXPECT_NEAR(1.0f, post[0] + post[1] + post[2], 1e-6f);
    float middle[2] = {1.0f, 1.0f};
    adapt.calcScoreAll(middle, post);
    EXPECT_NEAR(1.0f, post[0] + post[1] + post[2], 1e-6f);
    // The frame sits on the second mean, and the other two are equally far from it (squared
    // distance 2), so their posteriors match.
    EXPECT_FLOAT_EQ(post[0], post[2]);
    EXPECT_GT(post[1], post[0]);
}

TEST(GmmAdapt, MapWithoutRelevanceIsTheWeightedMean) {
    // Two well-separated Gaussians and one that no frame reaches.
    TavrikTrainedUserModel m = mixture({{0.0f, 0.0f}, {10.0f, 10.0f}, {-50.0f, 50.0f}}, 1.0f);
    // A value other than the helper's 0 lets the later check show that adaptation leaves gconst
    // alone.
    m.gconst[1] = 2.0f;
    GmmAdapt adapt;
    adapt.init(m);
    const float nearFirst[3][2] = {{0.5f, -0.25f}, {1.0f, 0.75f}, {-0.5f, 0.5f}};
    const float nearSecond[2][2] = {{9.0f, 11.5f}, {10.5f, 9.5f}};
    for (const auto& f : nearFirst) {
        short frame[2] = {q11(f[0]), q11(f[1])};
        adapt.accumulate(frame);
    }
    for (const auto& f : nearSecond) {
        short frame[2] = {q11(f[0]), q11(f[1])};
        adapt.accumulate(frame);
    }
    EXPECT_NEAR(3.0f, adapt.getAccu(0)->getGamma(), 1e-5f);
    EXPECT_NEAR(2.0f, adapt.getAccu(1)->getGamma(), 1e-5f);
    // Exactly zero, not just small: the third mean is so distant that its posterior underflows for
    // each of the five frames.
    EXPECT_EQ(0.0f, adapt.getAccu(2)->getGamma());

    adapt.updateModel(1.0f);
    TavrikTrainedUserModel out;
    adapt.getTrainedUserModel(out);
    EXPECT_NEAR((0.5f + 1.0f - 0.5f) / 3.0f, out.means[0][0], 1e-5f);
    EXPECT_NEAR((-0.25f + 0.75f + 0.5f) / 3.0f, out.means[0][1], 1e-5f);
    // Mean of the two frames near this Gaussian: (9 + 10.5) / 2 = 9.75, and (11.5 + 9.5) / 2 =
    // 10.5 in the other dimension.
    EXPECT_NEAR(9.75f, out.means[1][0], 1e-5f);
    EXPECT_NEAR(10.5f, out.means[1][1], 1e-5f);
    EXPECT_EQ(-50.0f, out.means[2][0]);  // n = 0 keeps the mean
    EXPECT_EQ(50.0f, out.means[2][1]);
    // Only the means move.
    EXPECT_EQ(2.0f, out.gconst[1]);
    EXPECT_EQ(1.0f, out.invvars[2][1]);

    // The gradient branch also leaves the unreached Gaussian alone.
    adapt.updateModel(-0.001f);
    adapt.getTrainedUserModel(out);
    EXPECT_EQ(-50.0f, out.means[2][0]);
}

TEST(GmmAdapt, RelevancePullsTowardsThePriorMean) {
    TavrikTrainedUserModel m = mixture({{1.0f}}, 0.5f);
    GmmAdapt adapt;
    adapt.init(m);
    adapt.setR(2.0f);
    short a[1] = {q11(3.0f)}, b[1] = {q11(5.0f)};
    adapt.accumulate(a);
    adapt.accumulate(b);
    adapt.updateModel(7.0f);  // any positive weight is the same MAP update
    TavrikTrainedUserModel out;
    adapt.getTrainedUserModel(out);
    // The prior mean counts as r = 2 extra frames: (1 * 2 + 3 + 5) / (2 + 2) = 2.5, between the
    // old mean 1 and the data mean 4.
    EXPECT_FLOAT_EQ((1.0f * 2.0f + 8.0f) / 4.0f, out.means[0][0]);
}

TEST(GmmAdapt, ImpostorStepOfOneFrame) {
    TavrikTrainedUserModel m = mixture({{0.25f, -1.0f}}, 2.5f);
    // Unequal inverse variances show that the step is scaled per dimension.
    m.invvars[0][1] = 0.75f;
    GmmAdapt adapt;
    adapt.init(m);
    short frame[2] = {q11(1.5f), q11(0.5f)};
    adapt.accumulate(frame);
    EXPECT_EQ(1.0f, adapt.getAccu(0)->getGamma());
    adapt.updateModel(-0.001f);
    TavrikTrainedUserModel out;
    adapt.getTrainedUserModel(out);
    // The step is weight * (frame - mean) * inverse variance. With a negative weight the mean
    // moves away from the frame: 0.25 - 0.001 * 1.25 * 2.5 = 0.246875.
    EXPECT_NEAR(0.25f - 0.001f * (1.5f - 0.25f) * 2.5f, out.means[0][0], 1e-7f);
    EXPECT_NEAR(-1.0f - 0.001f * (0.5f + 1.0f) * 0.75f, out.means[0][1], 1e-7f);
}

TEST(GmmAdapt, DimensionsTheAdapterRefusesOrPassesThrough) {
    // More dimensions than a front-end frame: frames are refused.
    std::vector<float> wide(GMM_ADAPT_FEATURE_DIM + 1, 0.0f);
    TavrikTrainedUserModel big = mixture({wide}, 1.0f);
    GmmAdapt wideAdapt;
    wideAdapt.init(big);
    std::vector<short> frame(GMM_ADAPT_FEATURE_DIM + 1, 100);
    wideAdapt.accumulate(frame.data());
    // The form with a length returns 1 and adds nothing when the length differs from the model's
    // dimension, and 0 once it matches.
    EXPECT_EQ(1, wideAdapt.accumulate(frame.data(), GMM_ADAPT_FEATURE_DIM));
    EXPECT_EQ(0.0f, wideAdapt.getAccu(0)->getGamma());
    EXPECT_EQ(0, wideAdapt.accumulate(frame.data(), GMM_ADAPT_FEATURE_DIM + 1));
    EXPECT_EQ(1.0f, wideAdapt.getAccu(0)->getGamma());

    // No Gaussians: dimension 0, nothing adapts, the receiver keeps its
    // contents (empty vectors copy nothing).
    TavrikTrainedUserModel none;
    GmmAdapt empty;
    empty.init(none);
    EXPECT_EQ(0, empty.getDimension());
    EXPECT_EQ(0, empty.getNumGaussians());
    short one[1] = {5};
    empty.accumulate(one);
    empty.updateModel(1.0f);
    TavrikTrainedUserModel keep = mixture({{4.0f}}, 1.0f);
    empty.getTrainedUserModel(keep);
    EXPECT_EQ(4.0f, keep.means[0][0]);

    // A row shorter than the first: kept as it is, nothing adapts.
    TavrikTrainedUserModel ragged = mixture({{1.0f, 2.0f}, {3.0f, 4.0f}}, 1.0f);
    // Only the second inverse variance row is cut, so checking the first Gaussian alone would miss
    // the mismatch.
    ragged.invvars[1].resize(1);
    GmmAdapt raggedAdapt;
    raggedAdapt.init(ragged);
    EXPECT_EQ(0, raggedAdapt.getNumGaussians());
    short two[2] = {q11(3.0f), q11(4.0f)};
    raggedAdapt.accumulate(two);
    raggedAdapt.updateModel(1.0f);
    TavrikTrainedUserModel out;
    raggedAdapt.getTrainedUserModel(out);
    ASSERT_EQ(2u, out.means.count);
    EXPECT_EQ(1.0f, out.means[0][0]);
    EXPECT_EQ(1u, out.invvars[1].count);

    // After deinit the adapter takes no frames.
    GmmAdapt gone;
    TavrikTrainedUserModel small = mixture({{0.0f, 0.0f}}, 1.0f);
    gone.init(small);
    gone.deinit();
    EXPECT_EQ(nullptr, gone.getAccu(0));
    gone.accumulate(two);
    gone.updateModel(1.0f);
    gone.getTrainedUserModel(out);
    // The receiver held 1 here from the previous model, so reading 0 proves that the model can
    // still be copied out after deinit.
    EXPECT_EQ(0.0f, out.means[0][0]);
}

TEST(GmmAdapt, AccumulatorWithoutBlockKeepsItsMean) {
    // An accumulator left without its block (allocation failure) holds no
    // sums: its Gaussian keeps the mean, the others adapt.
    TavrikTrainedUserModel m = mixture({{1.0f, 2.0f}, {1.0f, 2.0f}}, 1.0f);
    GmmAdapt adapt;
    adapt.init(m);
    short frame[2] = {q11(3.0f), q11(4.0f)};
    adapt.accumulate(frame);
    // Both Gaussians are identical, so each took half of the frame. The first still reaches the
    // frame itself, as 1.5 / 0.5 = 3 and 2 / 0.5 = 4, whatever happens to the second.
    adapt.getAccu(1)->deinitDynamicMem();
    adapt.updateModel(1.0f);
    TavrikTrainedUserModel out;
    adapt.getTrainedUserModel(out);
    EXPECT_FLOAT_EQ(3.0f, out.means[0][0]);
    EXPECT_FLOAT_EQ(4.0f, out.means[0][1]);
    EXPECT_EQ(1.0f, out.means[1][0]);
    EXPECT_EQ(2.0f, out.means[1][1]);
    adapt.updateModel(-0.001f);
    adapt.getTrainedUserModel(out);
    EXPECT_EQ(1.0f, out.means[1][0]);
}

TEST(GaussAccu, StatisticsBlockAndWhitenedSums) {
    GaussAccu accu;
    accu.init(3);
    ASSERT_EQ(1, accu.allocated);
    // One block holds three float arrays, the sums, squared sums and whitened sums: 3 arrays * 3
    // dimensions * 4 bytes = 36. Dimension 5 gives 60 further down.
    EXPECT_EQ(36, accu.blockBytes);
    float x[3] = {1.0f, 2.0f, -1.0f};
    float mean[3] = {0.0f, 1.0f, 1.0f};
    float invvar[3] = {2.0f, 1.0f, 0.5f};
    accu.accumulate(x, 0.5f, mean, invvar);
    // The vector overload adds the same half-weighted frame as the pointer one, so together they
    // count as one full frame. The whitened sum takes (x - mean) * inverse variance, for the last
    // dimension (-1 - 1) * 0.5 = -1.
    accu.accumulate(x, 0.5f, row({0.0f, 1.0f, 1.0f}), row({2.0f, 1.0f, 0.5f}));
    EXPECT_EQ(1.0f, accu.getGamma());
    EXPECT_EQ(2.0f, accu.getSums()[1]);
    EXPECT_EQ(4.0f, accu.sumSq[1]);
    EXPECT_EQ(-1.0f, accu.whitenedSum[2]);

    float out[3] = {9.0f, 9.0f, 9.0f};
    accu.getSumsWhitenDivideBy(out, 3, 5e-11f);
    EXPECT_EQ(9.0f, out[0]);  // negligible divisor: untouched
    // The call returns the array it was given. The whitened sums 2 and 1 divided by 2 give 1 and
    // 0.5.
    EXPECT_EQ(out, accu.getSumsWhitenDivideBy(out, 2, 2.0f));
    EXPECT_EQ(1.0f, out[0]);
    EXPECT_EQ(0.5f, out[1]);
    EXPECT_EQ(9.0f, out[2]);  // n limits the entries

    // Shorter vectors than the dimension are not read.
    accu.accumulate(x, 1.0f, row({0.0f}), row({1.0f, 1.0f, 1.0f}));
    // The whole frame is refused, so gamma does not grow either.
    EXPECT_EQ(1.0f, accu.getGamma());

    unsigned char* block = accu.block;
    accu.reinit(3);  // same dimension: the block is only zeroed
    EXPECT_EQ(block, accu.block);
    EXPECT_EQ(0.0f, accu.sum[1]);
    accu.clearAccus();
    EXPECT_EQ(0.0f, accu.getGamma());
    accu.reinit(5);
    EXPECT_EQ(60, accu.blockBytes);
    accu.deinitDynamicMem();
    EXPECT_EQ(0, accu.blockBytes);
    EXPECT_EQ(0, accu.allocated);
    accu.clearAccus();  // nothing left to clear
    accu.init(-4);
    // A negative dimension is stored as 0.
    EXPECT_EQ(0, accu.dim);
}
