// Diagonal-covariance Gaussian mixture training by EM for the tool programs
// that train built-in background models: the model grows by binary
// splitting from one Gaussian, with a few EM passes after each split. The
// frames are split into fixed chunks whose sums are added in chunk order, so
// the result is the same for any number of threads.
#pragma once

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tsm_tools {

// Trains a diagonal Gaussian mixture on rows of floats stored end to end. train_gmm starts from
// one Gaussian, lets em_step fit it to the data, then alternates split with further passes until
// the requested size is reached. em_step updates the model in place: worker threads gather sums
// per chunk while the model is only read, and after the join one thread merges them and rewrites
// means, variances and weights. The data must hold at least one frame, since the averages divide
// by n.
struct Frames {
    int dim = 0;
    std::vector<float> x;  // [n][dim]
    size_t n = 0;
    explicit Frames(int d) : dim(d) {}
    void add(const float* v) {
        x.insert(x.end(), v, v + dim);
        ++n;
    }
};

// Row g of mu and var starts at g * dim. Weights and variances must stay above zero, because
// em_step takes their logarithms and divides by the variances.
struct Gmm {
    int g = 0, dim = 0;
    std::vector<double> mu, var, w;  // [g][dim], [g][dim], [g]
};

// Bounds put on each re-estimated variance. The floor must be positive, or a Gaussian sitting on
// identical frames would reach variance 0 and break the next pass.
struct EmLimits {
    double varFloor, varCeiling;
};

namespace em_detail {

// Independent of the thread count on purpose: changing it moves the chunk borders and so the
// rounding of the sums. More than 64 threads would find no extra work.
constexpr int kChunks = 64;

// Sums weighted by posterior: n of the weights, f of x and s of x squared. They are enough to get
// the mean f / n and the variance s / n - mean^2.
struct Stats {
    std::vector<double> n, f, s;  // [G], [G][dim], [G][dim]
    double ll = 0.0;
    void reset(int g, int dim) {
        n.assign(g, 0.0);
        f.assign(size_t(g) * dim, 0.0);
        s.assign(size_t(g) * dim, 0.0);
        ll = 0.0;
    }
};

}  // namespace em_detail

// One EM pass; returns the average log-likelihood before it. A Gaussian that
// lost its frames takes half of the heaviest one.
inline double em_step(Gmm& m, const Frames& data, int threads, const EmLimits& lim) {
    using em_detail::kChunks;
    const int G = m.g, D = m.dim;
    std::vector<double> cst(G), iv(size_t(G) * D);
    for (int g = 0; g < G; ++g) {
        // The part of the log density that does not depend on the frame, computed once per pass
        // together with the inverse variances.
        double c = log(m.w[g]) - 0.5 * D * log(2.0 * M_PI);
        for (int d = 0; d < D; ++d) {
            c -= 0.5 * log(m.var[size_t(g) * D + d]);
            iv[size_t(g) * D + d] = 1.0 / m.var[size_t(g) * D + d];
        }
        cst[g] = c;
    }
    std::vector<em_detail::Stats> chunk(kChunks);
    std::atomic<int> next(0);
    auto work = [&]() {
        std::vector<double> l(G);
        // The atomic counter hands each chunk to exactly one worker, which writes only to that
        // chunk's Stats, so no lock is needed.
        for (int c; (c = next++) < kChunks;) {
            em_detail::Stats& st = chunk[c];
            // Done even when the chunk gets no frames, as happens with fewer than 64, because the
            // merge reads full-sized vectors from each chunk.
            st.reset(G, D);
            const size_t from = data.n * size_t(c) / kChunks, to = data.n * size_t(c + 1) / kChunks;
            for (size_t t = from; t < to; ++t) {
                const float* x = &data.x[t * D];
                double best = -1e300;
                for (int g = 0; g < G; ++g) {
                    const double* mu = &m.mu[size_t(g) * D];
                    const double* ivg = &iv[size_t(g) * D];
                    double q = 0.0;
                    for (int d = 0; d < D; ++d) {
                        const double e = x[d] - mu[d];
                        q += e * e * ivg[d];
                    }
                    l[g] = cst[g] - 0.5 * q;
                    best = std::max(best, l[g]);
                }
                double sum = 0.0;
                // Subtracting the best log first keeps exp from underflowing to 0 for all
                // Gaussians, which would give 0 / 0 below. Logs of -1000 and -1001 become 1 and
                // 0.368, so the posteriors are 0.731 and 0.269, and adding best back gives about
                // -999.69.
                for (int g = 0; g < G; ++g) sum += (l[g] = exp(l[g] - best));
                st.ll += best + log(sum);
                for (int g = 0; g < G; ++g) {
                    const double p = l[g] / sum;
                    if (p < 1e-10) continue;
                    st.n[g] += p;
                    double* f = &st.f[size_t(g) * D];
                    double* s = &st.s[size_t(g) * D];
                    for (int d = 0; d < D; ++d) {
                        f[d] += p * x[d];
                        s[d] += p * double(x[d]) * x[d];
                    }
                }
            }
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(work);
    for (auto& th : pool) th.join();
    em_detail::Stats total;
    total.reset(G, D);
    for (const em_detail::Stats& st : chunk) {
        total.ll += st.ll;
        for (int g = 0; g < G; ++g) total.n[g] += st.n[g];
        for (size_t i = 0; i < total.f.size(); ++i) {
            total.f[i] += st.f[i];
            total.s[i] += st.s[i];
        }
    }
    std::vector<int> empty;
    for (int g = 0; g < G; ++g) {
        const double n = total.n[g];
        // Fewer than 4 frames' worth of posterior is too little for a mean and variance, so the
        // Gaussian is set aside to be refilled.
        if (n < 4.0) {
            empty.push_back(g);
            continue;
        }
        m.w[g] = n / double(data.n);
        for (int d = 0; d < D; ++d) {
            const size_t i = size_t(g) * D + d;
            const double mu = total.f[i] / n;
            m.mu[i] = mu;
            m.var[i] = std::min(lim.varCeiling, std::max(lim.varFloor, total.s[i] / n - mu * mu));
        }
    }
    // Runs after the loop above so that the weights compared here include this pass's updates.
    // Halving the donor's weight lets a second empty Gaussian pick a different donor.
    for (int g : empty) {
        const int h = int(std::max_element(m.w.begin(), m.w.end()) - m.w.begin());
        m.w[h] *= 0.5;
        m.w[g] = m.w[h];
        for (int d = 0; d < D; ++d) {
            const size_t i = size_t(g) * D + d, j = size_t(h) * D + d;
            const double step = 0.2 * sqrt(m.var[j]);
            m.var[i] = m.var[j];
            // Must come before the donor's own mean moves. With mean 1 and variance 4 the step is
            // 0.4, giving 1.4 here and 0.6 for the donor.
            m.mu[i] = m.mu[j] + step;
            m.mu[j] -= step;
        }
    }
    // The frames of set-aside Gaussians and the skipped tiny posteriors are missing from the new
    // weights, so they are scaled back to a sum of 1.
    double wsum = 0.0;
    for (int g = 0; g < G; ++g) wsum += m.w[g];
    for (int g = 0; g < G; ++g) m.w[g] /= wsum;
    return total.ll / double(data.n);
}

// Every Gaussian becomes two, moved apart by 0.2 standard deviations.
inline void split(Gmm& m) {
    Gmm out;
    out.g = 2 * m.g;
    out.dim = m.dim;
    for (int g = 0; g < m.g; ++g) {
        for (int k = 0; k < 2; ++k) {
            for (int d = 0; d < m.dim; ++d) {
                const size_t i = size_t(g) * m.dim + d;
                // The sign alternates over the dimensions and is opposite for the two halves,
                // which keeps their midpoint at the old mean. Identical halves would receive equal
                // posteriors and never separate.
                const double step = 0.2 * sqrt(m.var[i]) * (((d + g) & 1) == k ? 1.0 : -1.0);
                out.mu.push_back(m.mu[i] + step);
                out.var.push_back(m.var[i]);
            }
            out.w.push_back(0.5 * m.w[g]);
        }
    }
    m = out;
}

// G Gaussians (a power of two): 6 passes after each split, then 12.
inline Gmm train_gmm(const Frames& data, int G, const EmLimits& lim) {
    const unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; at least one worker is needed
    // to process the chunks.
    const int threads = int(std::min(16u, std::max(1u, hw)));
    Gmm m;
    m.g = 1;
    m.dim = data.dim;
    m.w = {1.0};
    m.mu.assign(data.dim, 0.0);
    m.var.assign(data.dim, 1.0);
    // With a single Gaussian each posterior is 1, so one pass already replaces the 0 and 1
    // starting values with the data's mean and limited variance.
    em_step(m, data, threads, lim);
    // Doubling stops at the first size that is not below G, so a request for 5 would yield 8.
    while (m.g < G) {
        split(m);
        double ll = 0.0;
        for (int it = 0; it < 6; ++it) ll = em_step(m, data, threads, lim);
        fprintf(stderr, "  %3d Gaussians: average log-likelihood %.4f\n", m.g, ll);
    }
    double ll = 0.0;
    // The value kept is from the twelfth call, which measures the model before its own update, so
    // the returned model is one update ahead of the printed figure.
    for (int it = 0; it < 12; ++it) ll = em_step(m, data, threads, lim);
    fprintf(stderr, "  final: average log-likelihood %.4f\n", ll);
    return m;
}

}  // namespace tsm_tools
