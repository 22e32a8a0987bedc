// Speaker user model: decodes the input as a user-model blob; a model that
// decodes is written again from its decoded arrays (which must decode to the
// same arrays) and, with the feature dimension, matched against a short
// synthetic utterance.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "speaker/voiceprint2_match.h"
#include "speaker/voiceprint2_model.h"
#include "speaker/voiceprint2_util.h"

namespace {

// Expects a model that has already decoded, since G and D size every read and copy here. Any
// failed write, failed decode or differing array aborts, which the fuzzer reports as a crash.
void rewrite(const Vop2UserModelType& um) {
    // Widened to 64 bits so that G * D and 4 * G * D are not computed in 32-bit arithmetic.
    const uint64_t G = um.gmm.numGaussians, D = um.gmm.dim;
    std::vector<float> w(G), m(G * D);
    for (uint64_t i = 0; i < G; ++i) w[i] = vop2::rd_f32(um.gmm.weights, i);
    for (uint64_t i = 0; i < G * D; ++i) m[i] = vop2::rd_f32(um.adaptedMeans, i);
    std::vector<uint8_t> out(Voiceprint2_user_model_size(uint32_t(G), uint32_t(D)));
    if (vop2::write_user_model(um.gmm, w.data(), m.data(), um.numRecordings, out.data(), out.size()) != VOP2_OK)
        abort();
    Vop2UserModelType again;
    if (Voiceprint2_model_decode_user_model_n(out.data(), out.size(), &again) != VOP2_OK) abort();
    // Comparing bytes rather than floats lets a NaN match itself and tells -0 from +0.
    if (memcmp(again.gmm.means, um.gmm.means, 4 * G * D) != 0 ||
        memcmp(again.adaptedMeans, um.adaptedMeans, 4 * G * D) != 0 ||
        memcmp(again.gmm.weights, um.gmm.weights, 4 * G) != 0)
        abort();
}

void match(const std::vector<uint8_t>& blob) {
    Vop2MatchParamType p = {16000, uint32_t(blob.size()), blob.data()};
    Vop2MatchDataType* d = new Vop2MatchDataType();
    uint32_t work = 0;
    // This first call passes no buffer and only asks for the work size; models needing 64 MiB or
    // more are skipped.
    if (Voiceprint2_match_init(d, &p, nullptr, &work) == VOP2_OK && work < (64u << 20)) {
        // Rounds up to whole 8-byte elements: work = 20 gives 3 elements, or 24 bytes, and work =
        // 0 still gives one.
        std::vector<uint64_t> buffer(work / 8 + 1);
        if (Voiceprint2_match_init(d, &p, buffer.data(), nullptr) != VOP2_OK) abort();
        std::vector<int16_t> x(6000);
        // Samples 2001 to 3999 are loud and the rest quiet; the peak stays near 6006, within
        // int16_t.
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = int16_t((i > 2000 && i < 4000 ? 6000.0 : 50.0) * sin(0.07 * double(i)) + double(i % 7));
        Voiceprint2_match_process(d, x.data(), int32_t(x.size()));
        Voiceprint2_match_finalize(d);
        Voiceprint2_match_set_ozm_uv_score(d, 1.0f);
        Vop2MatchResultType r;
        if (Voiceprint2_match_getresult(d, &r) != VOP2_OK) abort();
    }
    delete d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<uint8_t> blob(data, data + size);
    Vop2UserModelType um;
    // A refused blob is an ordinary outcome, not a failure.
    if (Voiceprint2_model_decode_user_model_n(blob.data(), blob.size(), &um) != VOP2_OK) return 0;
    rewrite(um);
    match(blob);
    return 0;
}
