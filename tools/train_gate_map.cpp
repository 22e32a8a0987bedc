// Fits the activity gate's built-in classifier map to the gate's own
// features of speech and of background noise, writes
// src/engine/swbix_default_map.cpp and reports the gate's pass and block
// rates on held-out audio. tools/gen_swbix_default_map.py renders the audio.
//
//   train_gate_map LIST OUT_CPP
//   train_gate_map LIST -        (rates of the map built into the library)
//
// LIST holds lines "set kind path" (raw 16 kHz 16-bit recordings): set is
// train or test, kind is speech or the name of a noise. White, pink and
// brown noise are added here, drawn with fixed seeds. Every recording gives
// several excerpts (speech excerpts start in a loud part) at several levels;
// each excerpt goes through the fixed-point front end as the engine runs it
// and the first vector after the onset gate opens is what the gate scores.
//
// The map keeps the format's 20 vectors and gamma 683: ten speech vectors
// (alpha +1) and ten background vectors (alpha -1), started from k-means
// centroids of each class in standardised units and moved by gradient steps
// on a logistic loss of the score against the default threshold, missed
// speech weighted above passed noise.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "corpus_io.h"
#include "engine/front_end.h"
#include "engine/swbix.h"

namespace {

constexpr int kDim = SWBIX_DIMENSIONS;
constexpr int kPerClass = 10;
constexpr int kGamma = 683;
constexpr int kUnused = -2419;
constexpr size_t kExcerpt = 4800;
constexpr uint64_t kSeed = 0x5EB1C0DEull;
// exp(-gamma 16 / 65536 |dz|^2) is the kernel in standardised units.
constexpr double kKernel = kGamma * 16.0 / 65536.0;
constexpr double kThreshold = SWBIX_DEFAULT_THRESHOLD / 8388608.0;  // the score is Q23
// A blocked onset loses the utterance: missing speech costs more than
// letting noise through to the keyword search.
constexpr double kSpeechWeight = 4.0;

struct Sample {
    int16_t x[kDim];
    bool speech;
    std::string kind;
};

// The vector the gate scores for an excerpt; false when the gate never
// gets one.
bool gate_vector(const int16_t* s, size_t n, int16_t out[kDim]) {
    _FeatureExtractionParamType p = {160, 480, 39, aHammingTableL16Q13, 1, 8192};
    std::vector<uint64_t> buf(10840 / 8 + 1);
    _FeatureExtractionDataType fe;
    FeatureExtraction_init(&fe, &p, buf.data());
    for (size_t k = 0; k + 160 <= n; k += 160) {
        int16_t* f = nullptr;
        FeatureExtraction_extract_feature(&fe, s + k, &f);
        if (FeatureExtraction_first_cepstrum_ready(&fe) == 0 && f != nullptr) {
            memcpy(out, f, sizeof(int16_t) * kDim);
            return true;
        }
    }
    return false;
}

std::vector<int16_t> scaled(const std::vector<int16_t>& x, size_t from, size_t n, double g) {
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double v = g * x[from + i];
        out[i] = int16_t(std::max(-32768.0, std::min(32767.0, double(lrint(v)))));
    }
    return out;
}

void add_excerpts(std::vector<Sample>& out, const std::vector<int16_t>& x, bool speech, const std::string& kind,
                  tsm_tools::SplitMix64& rng) {
    if (x.size() < kExcerpt + 480) return;
    std::vector<size_t> starts;
    if (speech) {
        // Starts whose first 30 ms lie within 15 dB of the loudest.
        std::vector<double> e;
        for (size_t i = 0; i + 480 <= x.size() - kExcerpt; i += 160) {
            double s = 0.0;
            for (size_t k = 0; k < 480; ++k) s += double(x[i + k]) * x[i + k];
            e.push_back(s);
        }
        const double top = *std::max_element(e.begin(), e.end());
        std::vector<size_t> loud;
        for (size_t j = 0; j < e.size(); ++j)
            if (e[j] > top * 0.0316) loud.push_back(j * 160);
        for (int k = 0; k < 4 && !loud.empty(); ++k) starts.push_back(loud[rng.next() % loud.size()]);
    } else {
        for (int k = 0; k < 4; ++k) starts.push_back(rng.next() % (x.size() - kExcerpt));
    }
    static const double kSpeechGains[4] = {0.06, 0.25, 0.7, 1.5};
    static const double kNoiseGains[4] = {0.05, 0.2, 0.6, 1.5};
    const double* gains = speech ? kSpeechGains : kNoiseGains;
    for (size_t k = 0; k < starts.size(); ++k) {
        const double g = gains[k & 3];
        Sample s{};
        s.speech = speech;
        s.kind = kind;
        const std::vector<int16_t> e = scaled(x, starts[k], kExcerpt, g);
        if (gate_vector(e.data(), e.size(), s.x)) out.push_back(s);
    }
}

// White, pink (Voss-style sum of held white values) and brown noise.
std::vector<int16_t> coloured_noise(int colour, double rms, size_t n, uint64_t seed) {
    tsm_tools::SplitMix64 rng(seed);
    std::vector<double> v(n);
    double b = 0.0, rows[8] = {0};
    for (size_t i = 0; i < n; ++i) {
        const double w = rng.gauss();
        if (colour == 0) {
            v[i] = w;
        } else if (colour == 1) {
            for (int r = 0; r < 8; ++r)
                if ((i & ((size_t(1) << r) - 1)) == 0) rows[r] = rng.gauss();
            double s = w;
            for (double r : rows) s += r;
            v[i] = s;
        } else {
            b = 0.995 * b + w;
            v[i] = b;
        }
    }
    double s = 0.0;
    for (double x : v) s += x * x;
    const double g = rms / sqrt(s / double(n));
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = int16_t(std::max(-32768.0, std::min(32767.0, double(lrint(g * v[i])))));
    return out;
}

struct Map {
    double offset[kDim], stdev[kDim];
    std::vector<double> v;  // [2 kPerClass][kDim] in standardised units; speech first
};

void standardise(const Map& m, const int16_t* x, double* z) {
    for (int d = 0; d < kDim; ++d) z[d] = (double(x[d]) - m.offset[d]) / m.stdev[d];
}

double score_of(const Map& m, const double* z) {
    double f = 0.0;
    for (int j = 0; j < 2 * kPerClass; ++j) {
        double q = 0.0;
        for (int d = 0; d < kDim; ++d) {
            const double e = z[d] - m.v[size_t(j) * kDim + d];
            q += e * e;
        }
        f += (j < kPerClass ? 1.0 : -1.0) * exp(-kKernel * q);
    }
    return f;
}

std::vector<double> kmeans(const std::vector<std::vector<double>>& z, int k, uint64_t seed) {
    tsm_tools::SplitMix64 rng(seed);
    std::vector<double> c;
    // Farthest-point start from a random sample.
    const std::vector<double>& first = z[rng.next() % z.size()];
    c.insert(c.end(), first.begin(), first.end());
    while (int(c.size() / kDim) < k) {
        size_t far = 0;
        double farD = -1.0;
        for (size_t i = 0; i < z.size(); ++i) {
            double best = 1e300;
            for (size_t j = 0; j < c.size() / kDim; ++j) {
                double q = 0.0;
                for (int d = 0; d < kDim; ++d) q += (z[i][d] - c[j * kDim + d]) * (z[i][d] - c[j * kDim + d]);
                best = std::min(best, q);
            }
            if (best > farD) {
                farD = best;
                far = i;
            }
        }
        c.insert(c.end(), z[far].begin(), z[far].end());
    }
    for (int it = 0; it < 30; ++it) {
        std::vector<double> sum(size_t(k) * kDim, 0.0);
        std::vector<double> n(k, 0.0);
        for (const auto& x : z) {
            int best = 0;
            double bestD = 1e300;
            for (int j = 0; j < k; ++j) {
                double q = 0.0;
                for (int d = 0; d < kDim; ++d) q += (x[d] - c[size_t(j) * kDim + d]) * (x[d] - c[size_t(j) * kDim + d]);
                if (q < bestD) {
                    bestD = q;
                    best = j;
                }
            }
            n[best] += 1.0;
            for (int d = 0; d < kDim; ++d) sum[size_t(best) * kDim + d] += x[d];
        }
        for (int j = 0; j < k; ++j)
            if (n[j] > 0.0)
                for (int d = 0; d < kDim; ++d) c[size_t(j) * kDim + d] = sum[size_t(j) * kDim + d] / n[j];
    }
    return c;
}

Map fit(const std::vector<Sample>& train) {
    Map m;
    double mean[2][kDim] = {{0}}, sq[2][kDim] = {{0}}, n[2] = {0, 0};
    for (const Sample& s : train) {
        const int c = s.speech ? 0 : 1;
        n[c] += 1.0;
        for (int d = 0; d < kDim; ++d) {
            mean[c][d] += s.x[d];
            sq[c][d] += double(s.x[d]) * s.x[d];
        }
    }
    for (int d = 0; d < kDim; ++d) {
        double sd[2];
        for (int c = 0; c < 2; ++c) {
            mean[c][d] /= n[c];
            sd[c] = sqrt(std::max(0.0, sq[c][d] / n[c] - mean[c][d] * mean[c][d]));
        }
        m.offset[d] = double(lrint(0.5 * (mean[0][d] + mean[1][d])));
        // The scale 2^20 / stdev must fit 16 bits.
        m.stdev[d] = std::max(33.0, 0.5 * (sd[0] + sd[1]));
    }
    std::vector<std::vector<double>> z[2];
    std::vector<double> zi(kDim);
    for (const Sample& s : train) {
        standardise(m, s.x, zi.data());
        z[s.speech ? 0 : 1].push_back(zi);
    }
    m.v = kmeans(z[0], kPerClass, kSeed);
    const std::vector<double> bg = kmeans(z[1], kPerClass, kSeed + 1);
    m.v.insert(m.v.end(), bg.begin(), bg.end());

    // Gradient steps on sum log(1 + exp(-y c (f - t))), each class's mean,
    // speech weighted kSpeechWeight.
    const double c = 8.0, rate = 0.05;
    for (int it = 0; it < 300; ++it) {
        std::vector<double> grad(m.v.size(), 0.0);
        for (int cls = 0; cls < 2; ++cls) {
            const double y = cls == 0 ? 1.0 : -1.0, w = (cls == 0 ? kSpeechWeight : 1.0) / double(z[cls].size());
            for (const auto& x : z[cls]) {
                const double f = score_of(m, x.data());
                const double g = -y * c / (1.0 + exp(y * c * (f - kThreshold))) * w;
                for (int j = 0; j < 2 * kPerClass; ++j) {
                    double q = 0.0;
                    for (int d = 0; d < kDim; ++d) {
                        const double e = x[d] - m.v[size_t(j) * kDim + d];
                        q += e * e;
                    }
                    const double a = (j < kPerClass ? 1.0 : -1.0) * exp(-kKernel * q);
                    for (int d = 0; d < kDim; ++d)
                        grad[size_t(j) * kDim + d] += g * a * 2.0 * kKernel * (x[d] - m.v[size_t(j) * kDim + d]);
                }
            }
        }
        for (size_t i = 0; i < m.v.size(); ++i) m.v[i] -= rate * grad[i] * 100.0;
    }
    return m;
}

int16_t clamp16(double v) { return int16_t(std::max(-32768.0, std::min(32767.0, double(lrint(v))))); }

std::vector<uint8_t> map_bytes(const Map& m) {
    std::vector<uint8_t> b;
    auto i16 = [&b](int v) {
        b.push_back(uint8_t(v & 0xff));
        b.push_back(uint8_t((v >> 8) & 0xff));
    };
    const int32_t count = 2 * kPerClass;
    i16(count & 0xffff);
    i16(count >> 16);
    i16(0);
    i16(0);
    i16(kUnused);
    i16(kGamma);
    i16(0);
    i16(0);
    for (int d = 0; d < kDim; ++d) i16(clamp16(1048576.0 / m.stdev[d]));
    for (int d = 0; d < kDim; ++d) i16(clamp16(m.offset[d]));
    for (int j = 0; j < count; ++j) {
        i16(j < kPerClass ? 4096 : -4096);
        i16(0);
        i16(0);
        i16(0);
        for (int d = 0; d < kDim; ++d) i16(clamp16(m.v[size_t(j) * kDim + d] * 256.0));
    }
    return b;
}

// Pass (speech) or block (noise) rates per kind, with the library's gate.
void report(const char* title, const std::vector<Sample>& set, const uint8_t* map) {
    std::map<std::string, std::pair<int, int>> rates;  // right, total
    for (const Sample& s : set) {
        SwBix gate;
        SwBix_init(&gate, SWBIX_DEFAULT_THRESHOLD, map);
        const bool blocked = SwBix_process(&gate, s.x) == SWBIX_BELOW;
        rates[s.kind].first += s.speech ? !blocked : blocked;
        rates[s.kind].second += 1;
    }
    printf("%s:\n", title);
    for (auto& kv : rates)
        printf("  %-8s %s %5.1f%% of %d\n", kv.first.c_str(), kv.first == "speech" ? "passed " : "blocked",
               100.0 * kv.second.first / kv.second.second, kv.second.second);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIST OUT_CPP\n", argv[0]);
        return 2;
    }
    const std::vector<tsm_tools::Utterance> list = tsm_tools::read_list(argv[1], 20.0, kSeed);
    std::vector<Sample> sets[2];
    // One generator per set, so that the held-out audio leaves training alone.
    tsm_tools::SplitMix64 rng[2] = {tsm_tools::SplitMix64(kSeed), tsm_tools::SplitMix64(kSeed + 1)};
    for (const tsm_tools::Utterance& u : list) {
        const int set = u.group == "train" ? 0 : 1;
        add_excerpts(sets[set], u.samples, u.speaker == "speech", u.speaker, rng[set]);
    }
    static const char* kColours[] = {"white", "pink", "brown"};
    for (int set = 0; set < 2; ++set)
        for (int colour = 0; colour < 3; ++colour)
            for (double rms : {8.0, 30.0, 100.0, 300.0, 1000.0, 3000.0})
                for (uint64_t k = 0; k < 3; ++k) {
                    const std::vector<int16_t> x =
                        coloured_noise(colour, rms, kExcerpt + 1000, kSeed + 1000 * set + 100 * colour + k + uint64_t(rms));
                    Sample s{};
                    s.speech = false;
                    s.kind = kColours[colour];
                    if (gate_vector(x.data(), x.size(), s.x)) sets[set].push_back(s);
                }
    if (sets[0].empty() || sets[1].empty()) {
        fprintf(stderr, "no data\n");
        return 1;
    }
    if (strcmp(argv[2], "-") == 0) {
        report("training excerpts, built-in map", sets[0], binary_classifier_map);
        report("held-out excerpts, built-in map", sets[1], binary_classifier_map);
        return 0;
    }
    const Map m = fit(sets[0]);
    const std::vector<uint8_t> bytes = map_bytes(m);
    if (bytes.size() != SWBIX_DEFAULT_MAP_BYTES || BinaryClassifier_check_map(bytes.data(), bytes.size()) != 0) {
        fprintf(stderr, "bad map\n");
        return 1;
    }
    report("training excerpts", sets[0], bytes.data());
    report("held-out excerpts", sets[1], bytes.data());
    FILE* f = fopen(argv[2], "w");
    if (f == nullptr) return 1;
    fprintf(f,
            "// Generated by tools/gen_swbix_default_map.py (tools/train_gate_map.cpp); do not edit.\n"
            "// Built-in classifier map of the activity gate: fitted to the gate's features of\n"
            "// synthetic speech (espeak-ng voices) against synthetic noises.\n"
            "#include \"engine/swbix.h\"\n\nextern \"C\" {\n\n"
            "const uint8_t binary_classifier_map[SWBIX_DEFAULT_MAP_BYTES] = {\n");
    for (size_t i = 0; i < bytes.size(); i += 16) {
        fprintf(f, "   ");
        for (size_t k = i; k < std::min(bytes.size(), i + 16); ++k) fprintf(f, " 0x%02x,", bytes[k]);
        fprintf(f, "\n");
    }
    fprintf(f, "};\n\n}  // extern \"C\"\n");
    return fclose(f) == 0 ? 0 : 1;
}
