// User-defined-keyword language model: loads the input as a language-model
// blob (header, both GMM blocks, FST block); a blob that loads is decoded
// over 50 frames of fixed features, its best labels become a keyword graph
// that aligns the same frames, and the labels' states are exported.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "udk/fst_decoder.h"
#include "udk/gmms.h"
#include "udk/language_model_loader.h"
#include "udk/language_model_parser.h"

namespace {

constexpr int kFrames = 50;
constexpr int kDim = 39;

float frames[kFrames][kDim];

void decode(FstDecoder& d, yrk::vector<int>& labels, yrk::vector<int>& starts) {
    d.reinit();
    for (int t = 0; t < kFrames; ++t) d.process(t, frames[t]);
    d.computeResult(kFrames - 1, labels, starts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    // A heap block of exactly the input's size: aligned like the creator's
    // copy, and a read past it trips the sanitizer.
    std::vector<uint8_t> blob(data, data + size);
    for (int t = 0; t < kFrames; ++t)
        for (int d = 0; d < kDim; ++d) frames[t][d] = 0.05f * static_cast<float>((t * 7 + d * 3) % 41) - 1.0f;

    LanguageModelParser parser;
    Gmms gmm1, gmm2;
    FstDecoder decoder;
    if (udkLoadLanguageModel(blob.empty() ? nullptr : blob.data(), blob.size(), -5.0f, 1.0f, parser, gmm1, gmm2,
                             decoder) != 1) {
        return 0;
    }
    yrk::vector<int> labels, starts;
    decode(decoder, labels, starts);
    if (labels.count != starts.count) abort();
    for (unsigned long i = 0; i < labels.count; ++i) {
        if (labels[i] < 1 || labels[i] >= gmm1.S) abort();
        if (starts[i] < 0 || starts[i] >= kFrames) abort();
        std::vector<float> weight(static_cast<size_t>(gmm1.getWeightSize(labels[i])));
        gmm1.getWeight(labels[i], weight.data());
    }
    gmm2.getScore(1, frames[0]);

    FstDecoder* keyword = FstDecoder::buildFstFromLabel(&decoder, labels);
    if (keyword == nullptr) return 0;
    gmm1.initAdaptation();
    yrk::vector<int> kwLabels, kwStarts;
    decode(*keyword, kwLabels, kwStarts);
    yrk::vector<float> x;
    x.resize(kDim);
    for (unsigned long i = 0; i < kwLabels.count; ++i) {
        for (int d = 0; d < kDim; ++d) x[d] = frames[kwStarts[i]][d];
        gmm1.accumulateFeature(kwLabels[i], x);
    }
    gmm1.updateModel();
    delete keyword;
    return 0;
}
