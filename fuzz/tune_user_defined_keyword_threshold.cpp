// Fuzz target of the threshold tuner of user-defined keywords: the input is
// the keyword model blob, tuned for one fixed recording on its first keyword
// (or "marmalade") into a buffer of the input's size. The caller's blob and
// recording must come back unchanged and nothing may be written past the
// stated capacity; a refused call writes nothing, and a tuned model must
// load again at the size it was written.
#include <fcntl.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "model/tavrik_sound_model.h"
#include "tavriksoundmodel2.h"
#include "quiet_stdout.h"

namespace {

constexpr size_t kSamples = 24000;  // 1.5 s
constexpr uint8_t kFill = 0xA5;

void check(bool ok) {
    if (!ok) abort();
}

// A noise floor with a gliding voiced tone in the middle second.
const std::vector<int16_t>& recording() {
    static const std::vector<int16_t> pcm = [] {
        std::vector<int16_t> p(kSamples);
        uint32_t state = 2024u;
        double phase = 0.0;
        for (size_t i = 0; i < kSamples; ++i) {
            state = state * 1103515245u + 12345u;
            double x = static_cast<double>(static_cast<int32_t>(state >> 16) - 32768) / 256.0;
            if (i >= 4000 && i < 20000) {
                const double f = 120.0 + 80.0 * static_cast<double>(i - 4000) / 16000.0;
                phase += 2.0 * 3.14159265358979 * f / 16000.0;
                x += 4000.0 * sin(phase) + 1500.0 * sin(3.0 * phase);
            }
            p[i] = static_cast<int16_t>(x);
        }
        return p;
    }();
    return pcm;
}

}  // namespace

// Tuning prints the lowered anchors to standard output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    drop_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    std::vector<uint8_t> blob(data, data + size);
    const std::vector<uint8_t> original = blob;

    char keyword[200] = "marmalade";
    {
        TavrikSoundModel m;
        if (m.readFrom(blob.data(), static_cast<uint32_t>(size)) == TAVRIK_STATUS_SUCCESS &&
            m.getKeywordSpell(0, keyword) != TAVRIK_STATUS_SUCCESS) {
            strcpy(keyword, "marmalade");
        }
        keyword[199] = '\0';
    }

    std::vector<int16_t> pcm = recording();
    tavrik_user_recording rec = {pcm.data(), static_cast<uint32_t>(pcm.size())};
    tavrik_model_type in = {blob.data(), static_cast<uint32_t>(size)};
    // The input's own size, and a few bytes less when the first input byte
    // is odd: both sides of the capacity check.
    const uint32_t capacity = static_cast<uint32_t>(size) - ((data[0] & 1) != 0 && size > 8 ? 3u : 0u);
    std::vector<uint8_t> out(static_cast<size_t>(capacity) + 16, kFill);
    tavrik_model_type o = {out.data(), capacity};

    const tavrik_status_type rc = tuneUserDefinedKeywordModelThreshold(&in, keyword, &rec, &o);
    check(blob == original);
    check(pcm == recording());
    check(o.size == capacity);
    for (size_t i = capacity; i < out.size(); ++i) check(out[i] == kFill);
    if (rc != TAVRIK_STATUS_SUCCESS) {
        for (size_t i = 0; i < capacity; ++i) check(out[i] == kFill);
        return 0;
    }
    uint32_t payload = 0;
    memcpy(&payload, out.data() + 4, 4);
    check(static_cast<uint64_t>(payload) + 12 <= capacity);
    std::vector<uint8_t> written(out.begin(), out.begin() + payload + 12);
    TavrikSoundModel tuned;
    check(tuned.readFrom(written.data(), payload + 12) == TAVRIK_STATUS_SUCCESS);
    check(tuned.getBinaryModelSize() == payload + 12);
    return 0;
}
