/*
 * Scores feature frames against Gaussian mixtures read in place from a block, and shifts their
 * means towards aligned frames. A successful init checks every state's Gaussian range once, so
 * later methods index the tables after testing only the state number. getScore caches by state
 * alone, so clearCache has to run before a new frame is scored. Adaptation runs initAdaptation,
 * then the accumulate methods over the frames, then updateModel, which writes into the block but
 * resets neither the statistics nor the cached scores; clearAccus and clearCache do that.
 */
#include "udk/gmms.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "udk/lm_block_reader.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block arrays are read in place");

Gmms::Gmms()
    : S(0), G(0), D(0), firstGaussian(nullptr), numGaussians(nullptr), gconst(nullptr), means(nullptr),
      invVars(nullptr), scoreCache(nullptr), relevance(12.0f), accumulator(nullptr),
      squareAccumulator(nullptr), occupancy(nullptr) {}

Gmms::~Gmms() { releaseAll(); }

void Gmms::releaseAll() {
    free(scoreCache);
    free(accumulator);
    free(squareAccumulator);
    free(occupancy);
    scoreCache = nullptr;
    accumulator = nullptr;
    squareAccumulator = nullptr;
    occupancy = nullptr;
    S = G = D = 0;
    firstGaussian = numGaussians = nullptr;
    gconst = invVars = nullptr;
    means = nullptr;
}

unsigned char* Gmms::init(unsigned char* block, unsigned long avail) {
    releaseAll();
    // The arrays are later read through int32_t and float pointers, which need 4-byte alignment.
    if (block == nullptr || reinterpret_cast<uintptr_t>(block) % 4 != 0) return nullptr;
    udk_blob::Reader r(block, avail);
    const int32_t s = r.i32(), g = r.i32(), d = r.i32();
    if (r.failed || s < 0 || g < 0 || d < 0) return nullptr;
    const unsigned char* first = r.takeArray(static_cast<uint64_t>(s), 4);
    const unsigned char* count = r.takeArray(static_cast<uint64_t>(s), 4);
    const unsigned char* gc = r.takeArray(static_cast<uint64_t>(g), 4);
    const uint64_t rows = static_cast<uint64_t>(g) * static_cast<uint64_t>(d);
    const unsigned char* mu = r.takeArray(rows, 4);
    const unsigned char* iv = r.takeArray(rows, 4);
    if (r.failed) return nullptr;
    for (int32_t i = 0; i < s; ++i) {
        const int64_t f = udk_blob::i32At(first, i), c = udk_blob::i32At(count, i);
        // The sum is taken in 64 bits so two large counts cannot wrap past the test. With g = 10,
        // first 8 and count 3 give 11 and are refused, while first 10 and count 0 pass as an empty
        // state.
        if (f < 0 || c < 0 || f + c > g) return nullptr;
    }
    float* cache = nullptr;
    // malloc(0) may return null, which would look like a failed allocation, so a model without
    // states keeps a null cache and still loads.
    if (s > 0) {
        cache = static_cast<float*>(malloc(static_cast<size_t>(s) * sizeof(float)));
        if (cache == nullptr) return nullptr;
    }
    // Members are set only once nothing can fail any more; an earlier return leaves the empty
    // object made by releaseAll.
    S = s;
    G = g;
    D = d;
    firstGaussian = reinterpret_cast<const int32_t*>(first);
    numGaussians = reinterpret_cast<const int32_t*>(count);
    gconst = reinterpret_cast<const float*>(gc);
    means = reinterpret_cast<float*>(const_cast<unsigned char*>(mu));
    invVars = reinterpret_cast<const float*>(iv);
    scoreCache = cache;
    clearCache();
    return block + r.pos;
}

unsigned char* Gmms::init(unsigned char* block) {
    if (block == nullptr) {
        releaseAll();
        return nullptr;
    }
    const int64_t s = udk_blob::i32At(block, 0), g = udk_blob::i32At(block, 1), d = udk_blob::i32At(block, 2);
    if (s < 0 || g < 0 || d < 0) {
        releaseAll();
        return nullptr;
    }
    // Three counts take 12 bytes, the two state tables 8 per state, gconst 4 per Gaussian, means
    // and inverse variances 8 per Gaussian and dimension. For s = 2, g = 3, d = 39 that is 12 + 16
    // + 12 + 936 = 976.
    const uint64_t extent = 12 + 8 * static_cast<uint64_t>(s) + 4 * static_cast<uint64_t>(g) +
                            8 * static_cast<uint64_t>(g) * static_cast<uint64_t>(d);
    return init(block, extent);
}

void Gmms::clearCache() {
    for (int32_t i = 0; i < S; ++i) scoreCache[i] = kNoScore;
}

float Gmms::logLikelihood(int32_t g, const float* x) const {
    const float* mu = means + static_cast<int64_t>(g) * D;
    const float* iv = invVars + static_cast<int64_t>(g) * D;
    // gconst joins the sum before the halving: gconst 2 with one dimension of difference 3 and
    // inverse variance 0.5 gives 2 + 4.5 = 6.5, so the result is -3.25.
    float acc = gconst[g];
    for (int32_t d = 0; d < D; ++d) {
        const float diff = x[d] - mu[d];
        acc += iv[d] * (diff * diff);
    }
    return -0.5f * acc;
}

float Gmms::computeScore(int s, float* x) {
    if (!hasState(s)) return kNoScore;
    float best = kNoScore;
    const int32_t first = firstGaussian[s], n = numGaussians[s];
    for (int32_t i = 0; i < n; ++i) {
        const float l = logLikelihood(first + i, x);
        // The comparison is false for NaN, so such a Gaussian is passed over, and no result falls
        // below kNoScore.
        if (l >= best) best = l;
    }
    return best;
}

float Gmms::getScore(int s, float* x) {
    if (!hasState(s)) return kNoScore;
    // A hit returns without looking at x. A state whose score really is kNoScore counts as
    // uncached and is computed again on each call, with the same result.
    if (scoreCache[s] != kNoScore) return scoreCache[s];
    const float v = computeScore(s, x);
    scoreCache[s] = v;
    return v;
}

void Gmms::initAdaptation() {
    free(accumulator);
    free(squareAccumulator);
    free(occupancy);
    const size_t rows = static_cast<size_t>(G) * static_cast<size_t>(D);
    // At least one element is requested, because calloc of zero may return null and be mistaken
    // for failure.
    accumulator = static_cast<float*>(calloc(rows == 0 ? 1 : rows, sizeof(float)));
    squareAccumulator = static_cast<float*>(calloc(rows == 0 ? 1 : rows, sizeof(float)));
    occupancy = static_cast<float*>(calloc(G == 0 ? 1 : static_cast<size_t>(G), sizeof(float)));
    // All three buffers exist or none does, which lets the other methods test accumulator alone.
    if (accumulator == nullptr || squareAccumulator == nullptr || occupancy == nullptr) {
        free(accumulator);
        free(squareAccumulator);
        free(occupancy);
        accumulator = squareAccumulator = occupancy = nullptr;
    }
}

void Gmms::clearAccus() {
    if (accumulator == nullptr) return;
    const size_t rows = static_cast<size_t>(G) * static_cast<size_t>(D);
    memset(accumulator, 0, rows * sizeof(float));
    memset(squareAccumulator, 0, rows * sizeof(float));
    memset(occupancy, 0, static_cast<size_t>(G) * sizeof(float));
}

void Gmms::computeGaussianPosteriors(int s, const yrk::vector<float>& x, yrk::vector<float>& out) {
    if (!hasState(s) || x.count < static_cast<unsigned long>(D)) return;
    const int32_t first = firstGaussian[s], n = numGaussians[s];
    if (n == 0) return;
    // out only grows here; when it is already longer than n, entries from n onwards keep their old
    // values.
    if (out.count < static_cast<unsigned long>(n)) out.resize(static_cast<unsigned long>(n));
    float m = kNoScore;
    for (int32_t i = 0; i < n; ++i) {
        out[i] = logLikelihood(first + i, x.data);
        if (out[i] >= m) m = out[i];
    }
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        // Subtracting the maximum makes the largest term exp(0) = 1. Scores -1000 and -1001 become
        // 1 and 0.368, then 0.731 and 0.269 after division; without the shift both would underflow
        // to zero.
        out[i] = expf(out[i] - m);
        sum += out[i];
    }
    if (sum > 0.0f) {
        for (int32_t i = 0; i < n; ++i) out[i] /= sum;
    }
}

void Gmms::accumulateFeature(int s, const yrk::vector<float>& x) {
    if (!hasState(s) || accumulator == nullptr || x.count < static_cast<unsigned long>(D)) return;
    const int32_t first = firstGaussian[s], n = numGaussians[s];
    if (n == 0) return;
    posteriorScratch_.resize(static_cast<unsigned long>(n));
    computeGaussianPosteriors(s, x, posteriorScratch_);
    for (int32_t i = 0; i < n; ++i) {
        const float w = posteriorScratch_[i];
        const int64_t row = static_cast<int64_t>(first + i) * D;
        for (int32_t d = 0; d < D; ++d) {
            accumulator[row + d] += w * x[d];
            squareAccumulator[row + d] += w * (x[d] * x[d]);
        }
        occupancy[first + i] += w;
    }
}

void Gmms::accumulateToGaussian(int s, const yrk::vector<float>& x, float w) {
    if (!hasState(s) || accumulator == nullptr || x.count < static_cast<unsigned long>(D)) return;
    if (numGaussians[s] == 0) return;
    const int32_t g = firstGaussian[s];
    const int64_t row = static_cast<int64_t>(g) * D;
    for (int32_t d = 0; d < D; ++d) {
        accumulator[row + d] += w * x[d];
        squareAccumulator[row + d] += w * (x[d] * x[d]);
    }
    occupancy[g] += w;
}

// Each mean becomes (r * mean + accumulator) / (r + occupancy). With r = 12, mean 1 and four
// frames of value 3 at full weight, that is (12 + 12) / 16 = 1.5. A second call without clearAccus
// applies the same statistics again.
void Gmms::updateModel() {
    if (accumulator == nullptr) return;
    const float r = relevance;
    for (int32_t s = 0; s < S; ++s) {
        const int32_t first = firstGaussian[s], n = numGaussians[s];
        if (n < 1) continue;
        float total = 0.0f;
        for (int32_t i = 0; i < n; ++i) total += occupancy[first + i];
        // A state that received no weight keeps its means exactly, with no rounding from
        // multiplying and dividing by r.
        if (total == 0.0f) continue;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t g = first + i;
            const float count = occupancy[g] + r;
            // Guards the division when r is 0 and the Gaussian has no occupancy; the negated test
            // skips a NaN count too.
            if (!(count > 0.0f)) continue;
            const float inv = 1.0f / count;
            float* mu = means + static_cast<int64_t>(g) * D;
            const float* acc = accumulator + static_cast<int64_t>(g) * D;
            for (int32_t d = 0; d < D; ++d) {
                float m = r * mu[d];
                m = m + acc[d];
                mu[d] = m * inv;
            }
        }
    }
}

int Gmms::getWeightSize(int s) {
    if (!hasState(s)) return 0;
    const int64_t size = (2 * static_cast<int64_t>(D) + 1) * numGaussians[s];
    return size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
}

// Expands the square in logLikelihood, so the inner product of a row with (x squared, x, 1) gives
// the same score up to rounding. out needs room for getWeightSize(s) floats.
void Gmms::getWeight(int s, float* out) {
    if (!hasState(s) || out == nullptr) return;
    const int32_t first = firstGaussian[s], n = numGaussians[s];
    for (int32_t i = 0; i < n; ++i) {
        const int32_t g = first + i;
        const float* mu = means + static_cast<int64_t>(g) * D;
        const float* iv = invVars + static_cast<int64_t>(g) * D;
        double sum = 0.0;
        for (int32_t d = 0; d < D; ++d) {
            out[d] = -0.5f * iv[d];
            out[D + d] = mu[d] * iv[d];
            sum += static_cast<double>(iv[d] * (mu[d] * mu[d]));
        }
        const float c = static_cast<float>(-0.5 * (sum + static_cast<double>(gconst[g])));
        // c == c fails only for NaN, which is exported as 0.
        out[2 * D] = (c == c) ? c : 0.0f;
        out += 2 * static_cast<int64_t>(D) + 1;
    }
}
