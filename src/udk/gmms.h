// Gmms: diagonal Gaussian mixture states laid over one GMM block of a
// language-model blob:
//   i32 S, i32 G, i32 D, i32 first[S], i32 count[S], f32 gconst[G],
//   f32 means[G][D], f32 invvar[G][D]
// Gaussian g scores frame x as l(g) = -0.5 (gconst[g] + sum_d invvar (x - mean)^2);
// a state scores its best Gaussian. The object scores frames for the FST
// decoder (with a per-frame cache), adapts its means by MAP from aligned
// frames, and exports each state in the inner-product form of keyword
// physical states.
//
// The block arrays are not copied: the blob must outlive the object, and the
// mean update rewrites the means inside it. -1e10 marks "no score".
#pragma once

#include <stdint.h>

#include "containers/yrk_vector.h"

class Gmms {
public:
    static constexpr float kNoScore = -1e10f;

    Gmms();
    virtual ~Gmms();

    // Lays the object over the block at `block`, which must be 4-byte
    // aligned and hold avail bytes. Returns the address just after the block,
    // or null (and the object is left empty) when a count is negative, the
    // block runs past avail, a state's Gaussians lie outside 0..G-1, the block
    // is misaligned or the cache cannot be allocated.
    unsigned char* init(unsigned char* block, unsigned long avail);
    // The same, trusting the block to be as long as its own counts say.
    unsigned char* init(unsigned char* block);

    void clearCache();
    // Score of state s (cached within a frame); -1e10 for a state outside
    // the model or without Gaussians.
    float getScore(int s, float* x);
    float computeScore(int s, float* x);

    // Adaptation statistics: G rows of D for the sums and the squared sums,
    // G occupancies. initAdaptation allocates and zeroes them.
    void initAdaptation();
    void clearAccus();
    // Normalised posteriors of state s's Gaussians for frame x into out (out
    // is grown to the state's Gaussian count when it is shorter).
    void computeGaussianPosteriors(int s, const yrk::vector<float>& x, yrk::vector<float>& out);
    // Adds frame x to state s's Gaussians weighted by their posteriors; a
    // negative s (a frame without a state) adds nothing.
    void accumulateFeature(int s, const yrk::vector<float>& x);
    // Adds frame x with weight w to state s's first Gaussian.
    void accumulateToGaussian(int s, const yrk::vector<float>& x, float w);
    // MAP update of the means with relevance factor `relevance`.
    void updateModel();

    // (2D + 1) floats per Gaussian of s: -0.5 invvar, mean * invvar, then the
    // constant; 0 for a state outside the model.
    int getWeightSize(int s);
    void getWeight(int s, float* out);
    int dim() { return D; }

    int32_t S;  // states
    int32_t G;  // Gaussians
    int32_t D;  // feature dimension
    const int32_t* firstGaussian;  // S, into the block
    const int32_t* numGaussians;   // S, into the block
    const float* gconst;           // G, into the block
    float* means;                  // G x D, into the block
    const float* invVars;          // G x D, into the block
    float* scoreCache;             // S, owned
    float relevance;               // MAP relevance factor, 12 after construction
    float* accumulator;            // G x D, owned
    float* squareAccumulator;      // G x D, owned
    float* occupancy;              // G, owned

private:
    bool hasState(int s) const { return s >= 0 && s < S; }
    float logLikelihood(int32_t g, const float* x) const;
    void releaseAll();

    yrk::vector<float> posteriorScratch_;  // one state's posteriors, for accumulateFeature

    Gmms(const Gmms&) = delete;
    Gmms& operator=(const Gmms&) = delete;
};
