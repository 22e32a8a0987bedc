#include "engine/voice_wakeup_feature_extraction.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Bytes of the normaliser buffer: 39 four-byte values.
constexpr size_t kNormalizerBufferBytes = VWFE_DIM * 4;
// Range decay of the normaliser, 1/256 in Q31.
constexpr int32_t kRangeDecayQ31 = 0x800000;

}  // namespace

VoiceWakeupFeatureExtraction::VoiceWakeupFeatureExtraction()
    : frontEnd(), normalizer(), frontEndBuffer(nullptr), normalizerBuffer(nullptr) {}

VoiceWakeupFeatureExtraction::~VoiceWakeupFeatureExtraction() { Release(); }

void VoiceWakeupFeatureExtraction::Release() {
    free(frontEndBuffer);
    free(normalizerBuffer);
    frontEndBuffer = nullptr;
    normalizerBuffer = nullptr;
}

int VoiceWakeupFeatureExtraction::Init() {
    Release();
    _FeatureExtractionParamType params;
    params.shift = VWFE_HOP;
    params.window = VWFE_WINDOW;
    params.numFeatures = VWFE_DIM;
    params.windowTable = aHammingTableL16Q13;
    params.deltaFlag = 1;
    params.onsetThreshold = 0;  // the first hop opens the gate
    uint32_t size = 0;
    if (FeatureExtraction_getTotalBufferSize(&params, &size) != FEATURE_EXTRACTION_OK) return -1;
    frontEndBuffer = malloc(size);
    normalizerBuffer = static_cast<short*>(calloc(1, kNormalizerBufferBytes));
    if (frontEndBuffer == nullptr || normalizerBuffer == nullptr ||
        FeatureExtraction_init(&frontEnd, &params, frontEndBuffer) != FEATURE_EXTRACTION_OK) {
        Release();
        return -1;
    }
    const int32_t decay = kRangeDecayQ31;
    MultipleFeatureNormalizer_init(&normalizer, &decay);
    MultipleFeatureNormalizer_reinit(&normalizer);
    return 0;
}

int VoiceWakeupFeatureExtraction::extractHop(const short* samples, int mode, short** out) {
    if (frontEndBuffer == nullptr || normalizerBuffer == nullptr || out == nullptr ||
        vwfe::normalizerKind(mode) < 0) {
        return VWFE_DONE;
    }
    // First half of the normaliser buffer: the frame handed to the normaliser
    // (it quarters c0 in place, so the front end's row stays untouched);
    // second half: the mode-2 row.
    short* frame = normalizerBuffer;
    short* raw = normalizerBuffer + VWFE_DIM;
    if (samples != nullptr) {
        int16_t* feature = nullptr;
        if (FeatureExtraction_extract_feature(&frontEnd, samples, &feature) == FEATURE_EXTRACTION_OK) {
            memcpy(frame, feature, VWFE_DIM * sizeof(short));
            MultipleFeatureNormalizer_put(&normalizer, frame);
        }
    }
    return vwfe::takeVector(&normalizer, samples != nullptr, mode, raw, out, MultipleFeatureNormalizer_get,
                            MultpleFeatureNormalizer_pop);
}

int VoiceWakeupFeatureExtraction::ExtractFeature(short* samples, int mode, short** out) {
    return extractHop(samples, mode, out);
}

int VoiceWakeupFeatureExtraction::ExtractionFeatures(short* samples, int count, int mode, short* out,
                                                     int maxVectors) {
    if (frontEndBuffer == nullptr || vwfe::normalizerKind(mode) < 0) return -1;
    if (maxVectors < 0) maxVectors = 0;
    if (out == nullptr && maxVectors > 0) return -1;
    const long hops = (samples != nullptr && count > 0) ? count / VWFE_HOP : 0;
    long written = 0;
    const long taken = vwfe::extractAll<short>(
        hops,
        [&](long k, short** v) {
            return extractHop(k < 0 ? nullptr : samples + k * VWFE_HOP, mode, v);
        },
        [&](const short* v) {
            if (written >= maxVectors) return false;
            memcpy(out + written * VWFE_DIM, v, VWFE_DIM * sizeof(short));
            ++written;
            return true;
        });
    return static_cast<int>(taken);
}

int VoiceWakeupFeatureExtraction::ExtractionFeatures(short* samples, int count, int mode, short* out) {
    const long hops = count > 0 ? count / VWFE_HOP : 0;
    const int room = static_cast<int>(vwfe::maxVectors(hops));
    return ExtractionFeatures(samples, count, mode, out, room) < 0 ? -1 : 0;
}

TavrikAudioFeatureBuffer VoiceWakeupFeatureExtraction::ExtractionFeatures(const TavrikUserRecording& recording,
                                                                          int mode) {
    TavrikAudioFeatureBuffer result;
    if (frontEndBuffer == nullptr || vwfe::normalizerKind(mode) < 0) return result;
    const short* samples = recording.getSamples();
    const long hops = samples != nullptr ? static_cast<long>(recording.getNumSamples() / VWFE_HOP) : 0;
    yrk::vector<yrk::vector<short>>& frames = result.frames;
    const unsigned long room = static_cast<unsigned long>(vwfe::maxVectors(hops));
    frames.resize(room);
    unsigned long m = 0;
    vwfe::extractAll<short>(
        hops,
        [&](long k, short** v) { return extractHop(k < 0 ? nullptr : samples + k * VWFE_HOP, mode, v); },
        [&](const short* v) {
            if (m >= room) return false;
            frames[m].resize(VWFE_DIM);
            memcpy(frames[m].data, v, VWFE_DIM * sizeof(short));
            ++m;
            return true;
        });
    frames.resize(m);
    return result;
}
