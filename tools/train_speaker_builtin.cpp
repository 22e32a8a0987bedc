// Trains the speaker verifier's built-in background model and picks its
// impostor set, from recordings listed by tools/gen_speaker_builtin.py, and
// writes src/speaker/voiceprint2_builtin_data.cpp.
//
//   train_speaker_builtin LIST OUT_CPP
//
// LIST holds lines "group speaker path" (raw 16 kHz 16-bit recordings).
// Every recording of group "background" goes through the library's own
// speaker front end (enrollment mode) and its speech frames train a
// 256-Gaussian diagonal model by EM, grown by binary splitting from one
// Gaussian (speech frames only: a model that also spends Gaussians on the
// pauses separates speakers less well). The
// impostor set is 500 speech frames drawn with a fixed seed from the
// recordings of group "impostor", whose voices the background data does not
// hold.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corpus_io.h"
#include "diag_gmm_em.h"
#include "speaker/voiceprint2_features.h"

namespace {

constexpr int kG = 256;
constexpr int kD = VOP2_FEATURE_DIM;
constexpr int kImposters = 500;
constexpr uint32_t kMagic = 0x54783601u;
constexpr uint64_t kSeed = 0x5EED5BEA4E12ull;
constexpr double kFloorRms = 30.0;
// Variance floor and ceiling; the ceiling keeps every Gaussian constant a
// normal float.
constexpr tsm_tools::EmLimits kLimits = {0.01, 2.0};

// Features of one recording through the library's speaker front end:
// appends its speech frames.
bool extract(std::vector<uint64_t>& buffer, const std::vector<int16_t>& s, tsm_tools::Frames* speech) {
    Vop2FeatureExtractionDataType st;
    memset(&st, 0, sizeof st);
    Voiceprint2_feature_extraction_init(&st, buffer.data(), nullptr);
    Voiceprint2_feature_extraction_reinit(&st, 0);
    Voiceprint2_feature_extraction_process(&st, s.data(), int32_t(s.size()));
    if (Voiceprint2_feature_extraction_finalize(&st) != VOP2_OK) return false;
    for (int32_t j = 0; j < st.framesAvailable; ++j) {
        if (st.speech[j]) speech->add(st.features[j]);
    }
    return true;
}

struct Blob {
    std::vector<uint32_t> words;
    void u32(uint32_t v) { words.push_back(v); }
    void f32(float v) {
        uint32_t u;
        memcpy(&u, &v, 4);
        words.push_back(u);
    }
    void pad8() {
        if (words.size() % 2) words.push_back(0);
    }
};

std::vector<uint32_t> ubm_blob(const tsm_tools::Gmm& m) {
    std::vector<float> mu(size_t(kG) * kD), iv(size_t(kG) * kD), c(kG), w(kG), e(kG);
    for (size_t i = 0; i < mu.size(); ++i) {
        mu[i] = float(m.mu[i]);
        iv[i] = float(1.0 / m.var[i]);
    }
    for (int g = 0; g < kG; ++g) {
        w[g] = float(m.w[g]);
        double logc = -0.5 * kD * log(2.0 * M_PI), q = 0.0;
        for (int d = 0; d < kD; ++d) {
            const size_t i = size_t(g) * kD + d;
            logc += 0.5 * log(double(iv[i]));
            q += double(mu[i]) * mu[i] * iv[i];
        }
        c[g] = float(exp(logc));
        if (!(c[g] > 1e-37f)) {
            fprintf(stderr, "Gaussian %d: constant %g is not a normal float\n", g, double(c[g]));
            exit(1);
        }
        e[g] = float(q - 2.0 * log(double(w[g])) - 2.0 * log(double(c[g])));
    }
    Blob b;
    for (uint32_t v : {kMagic, 200u, 0u, 0u, 0x55424D43u, 32u, 0u, 0u, 0x474D4D43u, uint32_t(kG), uint32_t(kD), 0u})
        b.u32(v);
    for (float v : mu) b.f32(v);
    b.pad8();
    for (float v : iv) b.f32(v);
    b.pad8();
    for (const std::vector<float>* a : {&c, &w, &e}) {
        for (float v : *a) b.f32(v);
        b.pad8();
    }
    b.words[2] = uint32_t(b.words.size() * 4);
    return b.words;
}

std::vector<uint32_t> imposter_blob(const tsm_tools::Frames& speech) {
    std::vector<size_t> idx(speech.n);
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    tsm_tools::SplitMix64 rng(kSeed ^ 0x494D5046ull);
    for (int i = 0; i < kImposters; ++i) std::swap(idx[i], idx[i + rng.next() % (idx.size() - i)]);
    Blob b;
    for (uint32_t v : {kMagic, 200u, 0u, 0u, 0x494D5046u, 40u, uint32_t(kImposters), uint32_t(kD), 0u, 0u})
        b.u32(v);
    for (int i = 0; i < kImposters; ++i)
        for (int d = 0; d < kD; ++d) b.f32(speech.x[idx[i] * kD + d]);
    b.words[2] = uint32_t(b.words.size() * 4);
    return b.words;
}

void table(FILE* f, const char* decl, const std::vector<uint32_t>& w) {
    fprintf(f, "%s = {\n", decl);
    for (size_t i = 0; i < w.size(); i += 8) {
        fprintf(f, "   ");
        for (size_t k = i; k < std::min(w.size(), i + 8); ++k) fprintf(f, " 0x%08x,", w[k]);
        fprintf(f, "\n");
    }
    fprintf(f, "};\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIST OUT_CPP\n", argv[0]);
        return 2;
    }
    const std::vector<tsm_tools::Utterance> list = tsm_tools::read_list(argv[1], kFloorRms, kSeed);
    std::vector<uint64_t> buffer(VOP2_FEX_BUFFER_SIZE / 8 + 1);
    tsm_tools::Frames background(kD), impostor(kD);
    size_t used[2] = {0, 0};
    for (const tsm_tools::Utterance& u : list) {
        if (u.group == "background") used[0] += extract(buffer, u.samples, &background);
        if (u.group == "impostor") used[1] += extract(buffer, u.samples, &impostor);
    }
    fprintf(stderr, "background: %zu recordings, %zu speech frames; impostor: %zu recordings, %zu speech frames\n",
            used[0], background.n, used[1], impostor.n);
    if (background.n < size_t(kG) * 50 || impostor.n < size_t(kImposters)) {
        fprintf(stderr, "too little data\n");
        return 1;
    }
    const tsm_tools::Gmm m = tsm_tools::train_gmm(background, kG, kLimits);
    const std::vector<uint32_t> ubm = ubm_blob(m), imp = imposter_blob(impostor);
    if (ubm.size() * 4 != 126000 || imp.size() * 4 != 120040) {
        fprintf(stderr, "unexpected blob sizes\n");
        return 1;
    }
    FILE* f = fopen(argv[2], "w");
    if (f == nullptr) {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    fprintf(f,
            "// Generated by tools/gen_speaker_builtin.py (tools/train_speaker_builtin.cpp); do not\n"
            "// edit. The background model is trained by EM on the speaker front end's features of\n"
            "// synthetic speech (espeak-ng voices); the impostor set holds speech frames of\n"
            "// other synthetic voices.\n"
            "#include \"speaker/voiceprint2_builtin.h\"\n\n"
            "static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, \"blobs are stored as little-endian "
            "words\");\n\n"
            "extern \"C\" {\n\n");
    table(f, "alignas(8) const uint32_t Voiceprint2_builtin_ubm_words[VOP2_BUILTIN_UBM_SIZE / 4]", ubm);
    fprintf(f, "\n");
    table(f, "alignas(8) const uint32_t Voiceprint2_builtin_imposter_words[VOP2_BUILTIN_IMPOSTER_SIZE / 4]", imp);
    fprintf(f, "\n}  // extern \"C\"\n");
    if (fclose(f) != 0) return 1;
    return 0;
}
