/*
 * Adapts the means of a diagonal Gaussian mixture to feature frames. GmmAdapt::init copies a model
 * and creates one accumulator per Gaussian; setR supplies the weight of the old means. Each frame
 * is scored against the Gaussians, the scores become posteriors, and these weight what the frame
 * adds to each accumulator. updateModel then turns the sums into new means, and
 * getTrainedUserModel copies the model out. Sums persist through updateModel and are dropped by
 * the next init or deinit.
 */
#include "model/gmm_adapt.h"

#include <limits.h>
#include <math.h>
#include <new>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr float kQ11 = 0.00048828125f;  // 1 / 2048
// Starting value of the maximum search in calcScoreAll.
constexpr float kLowestScore = -1.0e10f;

// dst becomes a copy of src, an empty src included (vector assignment would
// keep dst when src is empty).
template <typename T>
void assignExact(yrk::vector<T>& dst, const yrk::vector<T>& src) {
    if (src.count == 0) {
        dst.resize(0);
    } else {
        dst = src;
    }
}

}  // namespace

GaussAccu::GaussAccu()
    : sum(nullptr),
      sumSq(nullptr),
      whitenedSum(nullptr),
      gamma(0.0f),
      dim(0),
      block(nullptr),
      blockBytes(0),
      allocated(0) {}

GaussAccu::~GaussAccu() { deinitDynamicMem(); }

// One zeroed block holds three float arrays, hence 12 bytes per dimension: with newDim 10 it is
// 120 bytes, sumSq starts at float 10 and whitenedSum at float 20. A non-positive or oversized
// newDim yields a one-byte block with dim 0, so the loops do nothing.
void GaussAccu::init(int newDim) {
    deinitDynamicMem();
    uint64_t bytes = newDim > 0 ? 12u * static_cast<uint64_t>(newDim) : 0;
    if (bytes > static_cast<uint64_t>(INT_MAX)) bytes = 0;
    void* p = calloc(bytes == 0 ? 1 : bytes, 1);
    if (p == nullptr) return;
    block = static_cast<unsigned char*>(p);
    blockBytes = static_cast<int>(bytes);
    dim = static_cast<int>(bytes / 12);
    sum = reinterpret_cast<float*>(block);
    sumSq = sum + dim;
    whitenedSum = sumSq + dim;
    allocated = 1;
}

void GaussAccu::reinit(int newDim) {
    if (allocated && newDim == dim) {
        zeroDynamicMem();
        return;
    }
    init(newDim);
}

void GaussAccu::zeroDynamicMem() {
    // gamma lies outside the block and keeps its value here; clearAccus resets it.
    if (allocated) memset(block, 0, static_cast<size_t>(blockBytes));
}

void GaussAccu::deinitDynamicMem() {
    free(block);
    block = nullptr;
    blockBytes = 0;
    allocated = 0;
    sum = sumSq = whitenedSum = nullptr;
    dim = 0;  // no arrays left to index
}

void GaussAccu::clearAccus() {
    for (int i = 0; i < dim; ++i) {
        sum[i] = 0.0f;
        sumSq[i] = 0.0f;
        whitenedSum[i] = 0.0f;
    }
    gamma = 0.0f;
}

// whitenedSum is relative to the mean passed in: x 3, mean 1, invvar 0.5 and g 0.5 add 0.5.
void GaussAccu::accumulate(float* x, float g, float* mean, float* invvar) {
    for (int i = 0; i < dim; ++i) {
        sum[i] += x[i] * g;
        sumSq[i] += x[i] * x[i] * g;
        whitenedSum[i] += (x[i] - mean[i]) * invvar[i] * g;
    }
    gamma += g;
}

void GaussAccu::accumulate(float* x, float g, const yrk::vector<float>& mean, const yrk::vector<float>& invvar) {
    const unsigned long need = static_cast<unsigned long>(dim);
    // A vector that is too short drops the whole frame, gamma included.
    if (mean.count < need || invvar.count < need) return;
    accumulate(x, g, mean.data, invvar.data);
}

float GaussAccu::getGamma() { return gamma; }

float* GaussAccu::getSums() { return sum; }

float* GaussAccu::getSumsWhitenDivideBy(float* out, int n, float d) {
    // A divisor near zero leaves out untouched.
    if (fabs(static_cast<double>(d)) <= 1e-10) return out;
    const int count = n < dim ? n : dim;
    for (int i = 0; i < count; ++i) out[i] = whitenedSum[i] / d;
    return out;
}

GmmAdapt::GmmAdapt() : D(0), G(0), accus(nullptr), r(0.0f) {}

GmmAdapt::~GmmAdapt() { deinit(); }

void GmmAdapt::init(TavrikTrainedUserModel& m) {
    deinit();
    assignExact(gconst, m.gconst);
    assignExact(means, m.means);
    assignExact(invvars, m.invvars);

    const unsigned long gaussians = gconst.count;
    const unsigned long dim = gaussians > 0 && means.count > 0 ? means[0].count : 0;
    bool usable = gaussians <= static_cast<unsigned long>(INT_MAX) && dim <= static_cast<unsigned long>(INT_MAX) &&
                  means.count >= gaussians && invvars.count >= gaussians;
    // Checked once here so that the scoring and update loops can index D values in every Gaussian
    // without bounds tests.
    for (unsigned long g = 0; usable && g < gaussians; ++g) {
        usable = means[g].count >= dim && invvars[g].count >= dim;
    }
    if (!usable || gaussians == 0) {
        // Passed through unchanged by getTrainedUserModel; nothing adapts.
        G = 0;
        D = 0;
        return;
    }
    G = static_cast<int>(gaussians);
    D = static_cast<int>(dim);
    accus = new (std::nothrow) GaussAccu[gaussians];
    if (accus == nullptr) return;
    for (int g = 0; g < G; ++g) {
        accus[g].init(D);
        accus[g].clearAccus();
    }
}

void GmmAdapt::setR(float relevance) { r = relevance; }

void GmmAdapt::accumulate(short* frame) { accumulate(frame, GMM_ADAPT_FEATURE_DIM); }

int GmmAdapt::accumulate(const short* frame, unsigned frameDim) {
    // Tested before adapting(), so a short frame returns 1 even when nothing adapts; values beyond
    // D are ignored.
    if (static_cast<unsigned>(D) > frameDim) return 1;
    if (!adapting()) return 0;
    yrk::vector<float> x(static_cast<unsigned long>(D), 0.0f);
    yrk::vector<float> post(static_cast<unsigned long>(G), 0.0f);
    for (int i = 0; i < D; ++i) x[i] = static_cast<float>(frame[i]) * kQ11;
    calcScoreAll(x.data, post.data);
    accumulateAll(post.data, x.data);
    return 0;
}

void GmmAdapt::calcScoreAll(float* x, float* post) {
    float largest = kLowestScore;
    for (int g = 0; g < G; ++g) {
        const float* mean = means[g].data;
        const float* invvar = invvars[g].data;
        // gconst is added before the halving below, so it must be on the same -2 log scale as the
        // distance.
        float s = gconst[g];
        for (int i = 0; i < D; ++i) {
            float diff = x[i] - mean[i];
            s += (diff * diff) * invvar[i];
        }
        s = s * -0.5f;
        post[g] = s;
        if (s > largest) largest = s;
    }
    float total = 0.0f;
    for (int g = 0; g < G; ++g) {
        // Subtracting the largest score keeps the best term at 1 where plain exponentials would
        // all underflow: -1000 and -1002 become 1 and 0.135, then posteriors 0.88 and 0.12.
        post[g] = expf(post[g] - largest);
        total += post[g];
    }
    if (total > 0.0f) {
        for (int g = 0; g < G; ++g) post[g] = post[g] / total;
    }
}

void GmmAdapt::accumulateAll(float* post, float* x) {
    if (!adapting()) return;
    for (int g = 0; g < G; ++g) accus[g].accumulate(x, post[g], means[g], invvars[g]);
}

void GmmAdapt::updateModel(float w) {
    if (!adapting()) return;
    for (int g = 0; g < G; ++g) {
        GaussAccu& accu = accus[g];
        // An accumulator whose block could not be allocated holds no sums.
        if (accu.dim < D) continue;
        const float n = accu.getGamma();
        float* mean = means[g].data;
        // A positive w only selects interpolation; its size is unused. With r 16, n 4, mean 1 and
        // sum 8 the new mean is 24 / 20 = 1.2. Otherwise w scales the average whitened deviation
        // added to the mean.
        if (w > 0.0f) {
            const float d = r + n;
            // With r zero and no frames gathered the mean stays; the negated test also catches
            // NaN.
            if (!(d > 0.0f)) continue;
            const float inverse = 1.0f / d;
            for (int i = 0; i < D; ++i) mean[i] = (mean[i] * r + accu.sum[i]) * inverse;
        } else {
            if (!(static_cast<double>(n) > 1e-10)) continue;
            for (int i = 0; i < D; ++i) mean[i] = (accu.whitenedSum[i] / n) * w + mean[i];
        }
    }
}

void GmmAdapt::getTrainedUserModel(TavrikTrainedUserModel& m) {
    m.gconst = gconst;
    m.means = means;
    m.invvars = invvars;
}

// The model copies, G, D and r stay, so the adapted model can still be fetched afterwards.
void GmmAdapt::deinit() {
    delete[] accus;
    accus = nullptr;
}
