// Helpers of the tool programs that train and check the built-in data:
// reading the corpus lists and raw 16 kHz recordings that the Python
// drivers render with espeak-ng, a fixed-seed generator, and C array output.
#pragma once

#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace tsm_tools {

struct Utterance {
    std::string group;    // e.g. background, impostor, enrol, test
    std::string speaker;
    std::vector<int16_t> samples;
};

// splitmix64 with uniform and Box-Muller Gaussian draws.
struct SplitMix64 {
    uint64_t s;
    explicit SplitMix64(uint64_t seed) : s(seed) {}
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return double(next() >> 11) / double(1ull << 53); }
    double gauss() {
        double u1 = uniform();
        if (u1 < 1e-300) u1 = 1e-300;
        const double u2 = uniform();
        return sqrt(-2.0 * log(u1)) * cos(2.0 * M_PI * u2);
    }
};

// Raw little-endian 16-bit samples of a file; empty when it cannot be read.
inline std::vector<int16_t> read_raw(const std::string& path) {
    std::vector<int16_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t b[2];
    while (fread(b, 1, 2, f) == 2) out.push_back(int16_t(uint16_t(b[0] | (b[1] << 8))));
    fclose(f);
    return out;
}

// Lines "group speaker path" of a list file; the samples get a floor of
// Gaussian noise of the given RMS (seeded per line), as any microphone has,
// so that no frame is digital silence.
inline std::vector<Utterance> read_list(const std::string& path, double floorRms, uint64_t seed) {
    std::vector<Utterance> out;
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    char group[256], speaker[256], file[4096];
    uint64_t line = 0;
    while (fscanf(f, "%255s %255s %4095s", group, speaker, file) == 3) {
        Utterance u{group, speaker, read_raw(file)};
        SplitMix64 rng(seed + 0x1000 * ++line);
        for (int16_t& v : u.samples) {
            const double x = double(v) + floorRms * rng.gauss();
            v = int16_t(x > 32767.0 ? 32767 : (x < -32768.0 ? -32768 : lrint(x)));
        }
        if (!u.samples.empty()) out.push_back(u);
    }
    fclose(f);
    return out;
}

}  // namespace tsm_tools
