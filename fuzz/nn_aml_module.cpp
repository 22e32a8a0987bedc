// Opens a mutated network keyword model file and runs it: audio through
// aml_process, the result query, resets, and (when byte 0 asks) enrollment
// of one recording. Nothing may crash, read or write outside the file, or
// hang. Input: byte 0 chooses the audio (bit 0-1: tone pattern, bit 2:
// enrol), the rest is the AML0 file.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "nn/modules/kwd_enroll.h"
#include "platform/android_log.h"

namespace {

// 1 s of a noise-like floor with two tone bursts, the order chosen by `pattern`.
std::vector<int16_t> audio(int pattern) {
    std::vector<int16_t> x(16000);
    uint32_t s = 12345u + static_cast<uint32_t>(pattern);
    const double f[3] = {1062.5, 2187.5, 4031.25};
    const int first = pattern % 3, second = (pattern + 1) % 3;
    for (size_t i = 0; i < x.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        double v = static_cast<double>(static_cast<int32_t>(s >> 16) - 32768) / 1000.0;
        if (i >= 3200 && i < 8000) v += 4000.0 * sin(2.0 * M_PI * f[first] * static_cast<double>(i) / 16000.0);
        if (i >= 9600 && i < 14400) v += 4000.0 * sin(2.0 * M_PI * f[second] * static_cast<double>(i) / 16000.0);
        x[i] = static_cast<int16_t>(v);
    }
    return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 22)) return 0;
    tsm_log_set_echo(0);
    const uint8_t mode = data[0];
    const size_t len = size - 1;
    // An exact-size heap copy, so that any access past the file is caught.
    uint8_t* buf = static_cast<uint8_t*>(malloc(len ? len : 1));
    if (len) memcpy(buf, data + 1, len);
    const std::vector<int16_t> x = audio(mode & 3);
    Aml* h = nullptr;
    aml_init(&h, nullptr, nullptr, nullptr, buf, static_cast<int32_t>(len));
    if (h != nullptr) {
        for (int round = 0; round < 2; ++round) {
            for (size_t at = 0; at < x.size(); at += 1000)
                aml_process(h, nullptr, x.data() + at, nullptr, static_cast<int32_t>(2 * (x.size() - at < 1000 ? x.size() - at : 1000)));
            AmlResult r;
            aml_get(h, 6, &r, sizeof(r), nullptr);
            float thresholds[64];
            AmlThresholds t = {0, 64, thresholds};
            aml_get(h, 9, &t, sizeof(t), nullptr);
            aml_set(h, round == 0 ? 13 : 11, nullptr, 0);
            aml_set(h, 5, nullptr, 0);
        }
        if (mode & 4) {
            KwdRecording rec = {x.data(), static_cast<int32_t>(x.size()), 0};
            const KwdRecording* list[1] = {&rec};
            KwdEnrollParams p = {buf, static_cast<uint32_t>(len), 0, nullptr, 0, 0.0f, 0};
            kwd_enroll(&p, list, 1, "fuzz");
            h = nullptr;
            if (aml_init(&h, nullptr, nullptr, nullptr, buf, static_cast<int32_t>(len)) == 0 && h)
                aml_process(h, nullptr, x.data(), nullptr, static_cast<int32_t>(2 * x.size()));
        }
    }
    free(buf);
    return 0;
}
