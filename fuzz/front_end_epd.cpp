// Drives the fixed-point front end, the end-point detector and the activity
// gate with random PCM under random configurations (refused ones included).
//
// Input: a 16-byte header, optional window table and classifier map, then
// little-endian 16-bit PCM.
//   0      flags: bit 0 deltas, bit 1 window table from the input,
//          bit 2 classifier map from the input, bit 3 also run the single steps
//   1-2    shift      3-4 window      5 feature count
//   6-9    onset threshold            10-11 rise      12-13 fall
//   14-15  gate threshold (low 16 bits, sign-extended)
//   [window x i16 window table]  [u16 map size, map bytes]  PCM...
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "engine/energy_epd.h"
#include "engine/front_end.h"
#include "engine/swbix.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    bool take(void* out, size_t k) {
        if (k > n) return false;
        if (k == 0) return true;
        memcpy(out, p, k);
        p += k;
        n -= k;
        return true;
    }
    uint16_t u16(uint16_t fallback = 0) {
        uint8_t b[2];
        return take(b, 2) ? static_cast<uint16_t>(b[0] | (b[1] << 8)) : fallback;
    }
};

constexpr size_t kMaxHops = 300;

void run_steps(Reader& r, const int16_t* window, uint32_t windowLen) {
    // The exported steps on raw 32-bit data: preprocess with extreme values,
    // power of arbitrary spectra, the bank, logs, DCT and c0 of the result.
    std::vector<int32_t> x(512, 0);
    r.take(x.data(), x.size() * sizeof(int32_t) < r.n ? x.size() * sizeof(int32_t) : r.n);
    tavrikLib_preprocess(x.data(), static_cast<int32_t>(windowLen), window);
    std::vector<int64_t> spectrum(257, 0);
    memcpy(spectrum.data(), x.data(), 256 * sizeof(int64_t));
    int32_t power[256], bands[22];
    tavrikLib_get_power_spectrum(spectrum.data(), power);
    tavrikLib_get_filter_bank(power, bands);
    tavrikLib_log_filter_bank(bands);
    int16_t cep[13];
    tavrikLib_DCT(bands, cep);
    tavrikLib_weight_cepstrum(cep);
    cep[12] = tavrikLib_get_c0(bands);
    // The raw values as log bands too (any i32).
    tavrikLib_DCT(x.data(), cep);
    (void)tavrikLib_get_c0(x.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r{data, size};
    uint8_t h[16] = {0};
    if (!r.take(h, sizeof(h))) return 0;
    _FeatureExtractionParamType p;
    p.deltaFlag = h[0] & 1u;
    p.shift = static_cast<uint16_t>(h[1] | (h[2] << 8));
    p.window = static_cast<uint16_t>(h[3] | (h[4] << 8));
    p.numFeatures = h[5];
    p.onsetThreshold = static_cast<uint32_t>(h[6]) | (static_cast<uint32_t>(h[7]) << 8) |
                       (static_cast<uint32_t>(h[8]) << 16) | (static_cast<uint32_t>(h[9]) << 24);
    const int16_t rise = static_cast<int16_t>(h[10] | (h[11] << 8));
    const int16_t fall = static_cast<int16_t>(h[12] | (h[13] << 8));
    const int32_t gateThreshold = static_cast<int16_t>(h[14] | (h[15] << 8));

    // The window table has exactly `window` values.
    std::vector<int16_t> table(p.window > 0 ? p.window : 1);
    if ((h[0] & 2u) != 0) {
        if (!r.take(table.data(), static_cast<size_t>(p.window) * 2)) return 0;
    } else {
        for (size_t i = 0; i < table.size(); ++i) table[i] = aHammingTableL16Q13[i % 480];
    }
    p.windowTable = table.data();

    SwBix gate;
    std::vector<uint8_t> map;
    SwBix_init_default(&gate);
    if ((h[0] & 4u) != 0) {
        uint16_t mapSize = r.u16();
        map.resize(mapSize);
        if (!r.take(map.data(), mapSize)) return 0;
        if (SwBix_init_sized(&gate, gateThreshold, map.empty() ? nullptr : map.data(), map.size()) != 0)
            SwBix_init(&gate, gateThreshold, binary_classifier_map);
    }

    if ((h[0] & 8u) != 0 && p.window >= 1 && p.window <= 512) {
        Reader steps = r;
        run_steps(steps, table.data(), p.window);
    }

    uint32_t total = 0;
    if (FeatureExtraction_getTotalBufferSize(&p, &total) != 0) return 0;
    std::vector<uint64_t> buffer(total / 8 + 1);
    _FeatureExtractionDataType fe;
    if (FeatureExtraction_init(&fe, &p, buffer.data()) != 0) return 0;

    Epd epd;
    Epd_init(&epd, rise, fall);
    const size_t hop = p.shift;
    std::vector<int16_t> samples(hop);
    for (size_t k = 0; k < kMaxHops && r.take(samples.data(), hop * 2); ++k) {
        int16_t* f = nullptr;
        int res = FeatureExtraction_extract_feature(&fe, samples.data(), &f);
        if (FeatureExtraction_first_cepstrum_ready(&fe) == 0 && f != nullptr) SwBix_process(&gate, f);
        if (res == 0) {
            int16_t st = 0;
            Epd_process(&epd, f[12], &st);
            if (st == EPD_STATE_END) Epd_reinit(&epd);
        }
        if ((k & 63u) == 63u) FeatureExtraction_reinit(&fe);
    }
    return 0;
}
