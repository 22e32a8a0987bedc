/*
 * Turns 16-bit or float audio into feature vectors, one hop at a time. Each hop passes through the
 * float front end, then a copy of its feature goes into the normaliser, from which a finished
 * vector is taken when one is due. The streaming calls and the whole-recording call all go through
 * extractHop and so share the same front-end and normaliser state. Init must have succeeded first;
 * until then extraction yields nothing.
 */
#include "engine/float/fvoice_wakeup_feature_extraction.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr size_t kNormalizerBufferBytes = VWFE_DIM * sizeof(float);
constexpr float kRangeDecay = 0.00390625f;  // 1/256
constexpr float kSampleScale = 8.0f;

void toQ11(const float* values, short* out) {
    for (int i = 0; i < VWFE_DIM; ++i) out[i] = fVoiceWakeupFeatureExtraction::ConvertToQ11(values[i]);
}

}  // namespace

short fVoiceWakeupFeatureExtraction::ConvertToQ11(float value) {
    // NaN would fail both range tests below and reach the cast, which is undefined for it.
    if (isnan(value)) return 0;
    // For example, 1.5 gives 3072, while 16.0 gives 32768 and is clamped to 32767. Infinities end
    // at the limits too.
    const double v = round(static_cast<double>(value) * 2048.0);
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<short>(v);
}

fVoiceWakeupFeatureExtraction::fVoiceWakeupFeatureExtraction()
    : frontEnd(), normalizer(), frontEndBuffer(nullptr), normalizerBuffer(nullptr), rawVector(), outVector() {}

fVoiceWakeupFeatureExtraction::~fVoiceWakeupFeatureExtraction() { Release(); }

// Can be called repeatedly, since free accepts null. The null pointers also mark the object as not
// set up, which extractHop tests.
void fVoiceWakeupFeatureExtraction::Release() {
    free(frontEndBuffer);
    free(normalizerBuffer);
    frontEndBuffer = nullptr;
    normalizerBuffer = nullptr;
}

int fVoiceWakeupFeatureExtraction::Init() {
    Release();
    _FeatureExtractionParamType_f params;
    params.shift = VWFE_HOP;
    params.window = VWFE_WINDOW;
    params.numFeatures = VWFE_DIM;
    params.windowTable = U32_RAW_Hamming480;
    params.deltaFlag = 1;
    uint32_t size = 0;
    if (FeatureExtraction_getTotalBufferSize_f(&params, &size) != FEATURE_EXTRACTION_OK) return -1;
    frontEndBuffer = malloc(size);
    normalizerBuffer = static_cast<float*>(calloc(1, kNormalizerBufferBytes));
    // The short-circuit order keeps the front end from being initialised with a null buffer.
    if (frontEndBuffer == nullptr || normalizerBuffer == nullptr ||
        FeatureExtraction_init_f(&frontEnd, &params, frontEndBuffer) != FEATURE_EXTRACTION_OK) {
        // Frees whichever allocation succeeded, so the two buffers are either both present or both
        // null.
        Release();
        return -1;
    }
    const float decay = kRangeDecay;
    MultipleFeatureNormalizer_init_f(&normalizer, &decay);
    return 0;
}

int fVoiceWakeupFeatureExtraction::extractHop(const float* samples, int mode, float** out) {
    if (frontEndBuffer == nullptr || normalizerBuffer == nullptr || out == nullptr ||
        vwfe::normalizerKind(mode) < 0) {
        return VWFE_DONE;
    }
    // A null hop feeds nothing; the flag passed to takeVector below tells it that this is a flush.
    if (samples != nullptr) {
        float* feature = nullptr;
        if (FeatureExtraction_extract_feature_f(&frontEnd, samples, &feature) == FEATURE_EXTRACTION_OK) {
            // The normaliser quarters c0 in place: hand it a copy.
            memcpy(normalizerBuffer, feature, VWFE_DIM * sizeof(float));
            MultipleFeatureNormalizer_put_f(&normalizer, normalizerBuffer);
        }
    }
    return vwfe::takeVector(&normalizer, samples != nullptr, mode, rawVector, out, MultipleFeatureNormalizer_get_f,
                            MultpleFeatureNormalizer_pop_f);
}

int fVoiceWakeupFeatureExtraction::ExtractFeature(float* samples, int mode, float** out) {
    return extractHop(samples, mode, out);
}

int fVoiceWakeupFeatureExtraction::ExtractFeature(short* samples, int mode, short** out) {
    // Checked here because extractHop only sees the address of the local pointer, which is never
    // null.
    if (out == nullptr) return VWFE_DONE;
    float hop[VWFE_HOP];
    const float* input = nullptr;
    if (samples != nullptr) {
        for (int i = 0; i < VWFE_HOP; ++i) hop[i] = static_cast<float>(samples[i]) * kSampleScale;
        input = hop;
    }
    float* vector = nullptr;
    const int r = extractHop(input, mode, &vector);
    if (r != VWFE_READY) return r;
    // The result lives in a member that the next ready vector overwrites, so a caller must copy
    // what it wants to keep.
    toQ11(vector, outVector);
    *out = outVector;
    return VWFE_READY;
}

yrk::vector<yrk::vector<short>> fVoiceWakeupFeatureExtraction::ExtractionFeatures(
    const TavrikUserRecording& recording, int mode) {
    yrk::vector<yrk::vector<short>> frames;
    if (frontEndBuffer == nullptr || vwfe::normalizerKind(mode) < 0) return frames;
    const short* pcm = recording.getSamples();
    const unsigned long n = pcm != nullptr ? recording.getNumSamples() : 0;
    // A trailing partial hop is dropped: 400 samples make two hops of 160 and leave 80 unused.
    const long hops = static_cast<long>(n / VWFE_HOP);
    float* samples = nullptr;
    if (hops > 0) {
        samples = static_cast<float*>(malloc(static_cast<size_t>(hops) * VWFE_HOP * sizeof(float)));
        if (samples == nullptr) return frames;
        for (unsigned long i = 0; i < static_cast<unsigned long>(hops) * VWFE_HOP; ++i) {
            samples[i] = static_cast<float>(pcm[i]) * kSampleScale;
        }
    }
    // Sized for the upper bound first, then cut to the m vectors delivered.
    const unsigned long room = static_cast<unsigned long>(vwfe::maxVectors(hops));
    frames.resize(room);
    unsigned long m = 0;
    // A negative k is passed on as a null hop, the flush. With no whole hop, samples stays null.
    vwfe::extractAll<float>(
        hops,
        [&](long k, float** v) { return extractHop(k < 0 ? nullptr : samples + k * VWFE_HOP, mode, v); },
        [&](const float* v) {
            // Keeps the write within the rows reserved above.
            if (m >= room) return false;
            frames[m].resize(VWFE_DIM);
            toQ11(v, frames[m].data);
            ++m;
            return true;
        });
    frames.resize(m);
    free(samples);
    return frames;
}
