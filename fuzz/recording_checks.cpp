// The recording checks before enrollment and the parameter entry points over
// caller input: a parameter blob through loadConfParams, smlGet, then
// verifyUserRecording and findKeywordEndPosition on a fuzzed model and a
// fuzzed recording (with the parameters loaded, when the input says so).
//
// Input: byte 0 flags (bit 0: load the parameter blob; bit 1: end-point
// parameters follow the model), byte 1 the smlGet id; u16 parameter-blob
// length and the blob; u32 model length and the model; 56 bytes of end-point
// parameters when bit 1 is set; the rest 16-bit samples (at most 3 s).
// The caller's buffers must come back unchanged.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "params/param_parser.h"
#include "tavriksoundmodel2.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

using Bytes = std::vector<uint8_t>;

// A bounded reader over the input.
struct Reader {
    const uint8_t* p;
    size_t left;
    bool take(void* out, size_t n) {
        if (n > left) return false;
        memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
    Bytes bytes(size_t n) {
        if (n > left) n = left;
        Bytes b(p, p + n);
        p += n;
        left -= n;
        return b;
    }
};

constexpr size_t kMaxSamples = 48000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r{data, size};
    uint8_t flags = 0, smlId = 0;
    uint16_t paramBytes = 0;
    if (!r.take(&flags, 1) || !r.take(&smlId, 1) || !r.take(&paramBytes, 2)) return 0;
    Bytes params = r.bytes(paramBytes);
    uint32_t modelBytes = 0;
    if (!r.take(&modelBytes, 4)) return 0;
    Bytes model = r.bytes(modelBytes);
    tavrik_epd_params epd;
    const bool haveEpd = (flags & 2) != 0 && r.take(&epd, sizeof(epd));
    std::vector<short> pcm(r.left / 2 < kMaxSamples ? r.left / 2 : kMaxSamples);
    if (!pcm.empty()) memcpy(pcm.data(), r.p, pcm.size() * 2);

    if ((flags & 1) != 0 && !params.empty()) loadConfParams(params.data(), static_cast<uint32_t>(params.size()));

    uint8_t info[16];
    uint32_t written = 0;
    for (uint32_t outSize : {8u, static_cast<uint32_t>(smlId % 17)}) {
        if (smlGet(nullptr, smlId % 3, info, outSize, &written) == TAVRIK_STATUS_SUCCESS) check(written == outSize);
    }

    const Bytes model0 = model;
    const std::vector<short> pcm0 = pcm;
    tavrik_model_type m = {model.data(), static_cast<uint32_t>(model.size())};
    tavrik_user_recording rec = {pcm.data(), static_cast<uint32_t>(pcm.size())};

    // The model's first keyword, else a name it does not hold.
    std::vector<char> slot(200, 0);
    char* names[1] = {slot.data()};
    uint16_t count = 1;
    const char* keyword = "kw0";
    if (getKeywordPhrases(&m, &count, names) == TAVRIK_STATUS_SUCCESS && count > 0) {
        check(memchr(slot.data(), 0, slot.size()) != nullptr);
        keyword = slot.data();
    }

    short confidence = -1;
    if (verifyUserRecording(&m, keyword, haveEpd ? &epd : nullptr, &rec, &confidence) == TAVRIK_STATUS_SUCCESS) {
        check(confidence >= 0 && confidence <= 99);
    }
    uint32_t end = 0;
    if (findKeywordEndPosition(&m, keyword, &rec, &end) == TAVRIK_STATUS_SUCCESS) check(end <= pcm.size());
    check(model == model0 && pcm == pcm0);

    ParamParserSingleton::destroyInstance();
    return 0;
}
