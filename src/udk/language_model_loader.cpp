/*
 * Chains the readers over one blob: each Gmms init returns the address where the next block
 * starts, and the distance to end bounds that read. A refusal can leave earlier objects loaded, so
 * only a return of 1 makes the set usable together.
 */
#include "udk/language_model_loader.h"

namespace {
constexpr int kFeatureDimension = 39;
constexpr int kMinBackgroundStates = 2;
}  // namespace

int udkLoadLanguageModel(unsigned char* blob, unsigned long size, float scale, float offset,
                         LanguageModelParser& parser, Gmms& gmm1, Gmms& gmm2, FstDecoder& decoder) {
    if (parser.parsing(blob, size) != 1 || parser.parsed == 0) return 0;
    unsigned char* const end = blob + size;
    unsigned char* payload = blob + LanguageModelParser::kHeaderBytes;
    unsigned char* afterGmm1 = gmm1.init(payload, static_cast<unsigned long>(end - payload));
    if (afterGmm1 == nullptr || gmm1.D != kFeatureDimension) return 0;
    unsigned char* afterGmm2 = gmm2.init(afterGmm1, static_cast<unsigned long>(end - afterGmm1));
    if (afterGmm2 == nullptr || gmm2.D != gmm1.D || gmm2.S < kMinBackgroundStates) return 0;
    if (decoder.init(afterGmm2, static_cast<unsigned long>(end - afterGmm2), scale, offset) != 0) return 0;
    // Input labels index GMM 1's states, so this check needs both loaded.
    if (!decoder.labelsFit(gmm1.S)) {
        decoder.release();
        return 0;
    }
    decoder.gmm = &gmm1;
    return 1;
}
