// GaussAccu and GmmAdapt: mean adaptation of one diagonal-covariance Gaussian
// mixture (a user or impostor model) to enrollment speech. Frames are fed one
// at a time; each frame's posteriors are accumulated per Gaussian, and
// updateModel moves the means towards the data (relevance MAP, w > 0) or
// along the whitened log-likelihood gradient scaled by w (w <= 0). Only the
// means change.
//
// The log-likelihood of frame x under Gaussian g is
//   -0.5 (gconst[g] + sum_i (x[i] - mean[g][i])^2 invvar[g][i]).
#pragma once

#include "containers/yrk_vector.h"
#include "model/tavrik_trained_user_model.h"

// Values per frame of the fixed-point front end's feature vectors.
#define GMM_ADAPT_FEATURE_DIM 39

// Statistics of one Gaussian: sums of posterior x feature, posterior x
// feature^2 and posterior x whitened deviation, and the occupancy.
class GaussAccu {
public:
    GaussAccu();
    virtual ~GaussAccu();

    // Releases any block and allocates a zeroed one for dim values per
    // statistic (a negative dim, or one whose block would not fit, gives an
    // accumulator of dimension 0).
    void init(int dim);
    // Only zeroes the block when it exists with the same dim; else init.
    void reinit(int dim);
    void zeroDynamicMem();
    void deinitDynamicMem();
    void clearAccus();

    void accumulate(float* x, float g, float* mean, float* invvar);
    // The vectors must hold at least dim values.
    void accumulate(float* x, float g, const yrk::vector<float>& mean, const yrk::vector<float>& invvar);

    float getGamma();
    float* getSums();
    // out[i] = whitened sum[i] / d for i < min(dim, n); out untouched when
    // |d| <= 1e-10. Returns out.
    float* getSumsWhitenDivideBy(float* out, int n, float d);

    float* sum;
    float* sumSq;
    float* whitenedSum;
    float gamma;
    int dim;
    unsigned char* block;  // 12 x dim bytes: sum, sumSq, whitenedSum
    int blockBytes;
    unsigned char allocated;

private:
    GaussAccu(const GaussAccu&) = delete;
    GaussAccu& operator=(const GaussAccu&) = delete;
};

class GmmAdapt {
public:
    GmmAdapt();
    virtual ~GmmAdapt();

    // Copies the mixture: G = number of constants, D = length of the first
    // mean row (0 without Gaussians). A mixture with fewer than G mean or
    // inverse-variance rows, or a row shorter than D, is kept as it is and
    // adapts nothing.
    void init(TavrikTrainedUserModel& m);
    void setR(float r);

    // One frame of D values in Q11 (value / 2048), read from a front-end
    // feature vector of GMM_ADAPT_FEATURE_DIM values: a mixture of more
    // dimensions than that is refused.
    void accumulate(short* frame);
    // The same with the frame's length given: 0, or 1 (nothing accumulated)
    // when D exceeds frameDim.
    int accumulate(const short* frame, unsigned frameDim);

    // The G posteriors of a float frame of D values.
    void calcScoreAll(float* x, float* post);
    void accumulateAll(float* post, float* x);

    // Adapts the means from the statistics, which are kept.
    void updateModel(float w);
    void getTrainedUserModel(TavrikTrainedUserModel& m);
    // Releases the accumulators; the adapter accumulates nothing afterwards.
    void deinit();

    int getDimension() const { return D; }
    int getNumGaussians() const { return G; }
    GaussAccu* getAccu(int g) { return accus != nullptr && g >= 0 && g < G ? &accus[g] : nullptr; }

    int D;
    int G;
    yrk::vector<float> gconst;
    yrk::vector<yrk::vector<float>> means;
    yrk::vector<yrk::vector<float>> invvars;
    GaussAccu* accus;
    float r;

private:
    GmmAdapt(const GmmAdapt&) = delete;
    GmmAdapt& operator=(const GmmAdapt&) = delete;
    bool adapting() const { return accus != nullptr && G > 0; }
};
