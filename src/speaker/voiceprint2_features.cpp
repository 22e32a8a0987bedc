// Speaker-verification front end (see voiceprint2_features.h).
#include "speaker/voiceprint2_features.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "dsp/fft.h"
#include "speaker/voiceprint2_util.h"

namespace {

// Layout of the caller's buffer.
constexpr uint32_t kOffSamples = 0;
// Byte offsets from the buffer start. Each region begins where the one before it ends, and those
// holding pointers or 64-bit values fall on multiples of 8, so an 8-byte aligned buffer keeps them
// aligned. Changing one size moves the later offsets.
constexpr uint32_t kOffFrame = 204800;
constexpr uint32_t kOffFftIn = 206848;
constexpr uint32_t kOffFftOut = 208896;
constexpr uint32_t kOffSpectra = 213008;
constexpr uint32_t kOffBands = 625808;
constexpr uint32_t kOffStatics = 625968;
constexpr uint32_t kOffEnergy = 661168;
constexpr uint32_t kOffSorted = 662768;
constexpr uint32_t kOffSpeech = 664368;
constexpr uint32_t kOffDeltas = 665168;
constexpr uint32_t kOffFeatures = 764368;
// Reserves 8 bytes per row pointer, so the row data starts at the same distance from its table
// even where pointers are narrower.
constexpr uint32_t kPtrTable = VOP2_MAX_FRAMES * 8;

// Ties each offset to the size of the region before it: 102400 samples of 2 bytes end at 204800,
// where the frame begins. Altering a dimension without its offsets stops the build instead of
// letting regions overlap.
static_assert(kOffFrame == kOffSamples + VOP2_MAX_SAMPLES * 2, "samples");
static_assert(kOffFftIn == kOffFrame + VOP2_FRAME_LEN * 4, "frame");
static_assert(kOffFftOut == kOffFftIn + VOP2_FRAME_LEN * 4, "fft input");
// The region holds 4112 bytes; the 257 packed bins use the first 2056.
static_assert(kOffSpectra == kOffFftOut + 4112, "fft output");
static_assert(kOffBands == kOffSpectra + kPtrTable + VOP2_MAX_FRAMES * VOP2_SPEC_BINS * 4, "spectra");
static_assert(kOffStatics == kOffBands + VOP2_MEL_BANDS * 4, "bands");
static_assert(kOffEnergy == kOffStatics + kPtrTable + VOP2_MAX_FRAMES * VOP2_STATIC_DIM * 4, "statics");
static_assert(kOffSorted == kOffEnergy + VOP2_MAX_FRAMES * 4, "energy");
static_assert(kOffSpeech == kOffSorted + VOP2_MAX_FRAMES * 4, "sorted");
static_assert(kOffDeltas == kOffSpeech + VOP2_MAX_FRAMES * 2, "speech");
static_assert(kOffFeatures == kOffDeltas + kPtrTable + VOP2_MAX_FRAMES * VOP2_FEATURE_DIM * 4, "deltas");
static_assert(VOP2_FEX_BUFFER_SIZE == kOffFeatures + kPtrTable + VOP2_MAX_FRAMES * VOP2_FEATURE_DIM * 4, "size");

// A pointer table of 400 rows followed by the rows themselves.
float** carve_rows(uint8_t* base, uint32_t offset, uint32_t rowFloats) {
    // The table stores absolute addresses, so the buffer must stay in place after init; a copy of
    // it would still lead to the old rows.
    float** rows = reinterpret_cast<float**>(base + offset);
    float* data = reinterpret_cast<float*>(base + offset + kPtrTable);
    for (uint32_t j = 0; j < VOP2_MAX_FRAMES; ++j) rows[j] = data + j * rowFloats;
    return rows;
}

// Counts whole 512-sample frames: 511 samples give 511 / 256 - 1 = 0, 512 give 1 and a full buffer
// of 102400 gives 399. Below one hop the formula would yield -1, hence the test.
int32_t frames_for(int32_t numSamples) { return numSamples < VOP2_HOP ? 0 : numSamples / VOP2_HOP - 1; }

// samples doubles as the mark that init has carved a buffer, so a state must be zeroed if it can
// reach these functions before init.
bool ready(const Vop2FeatureExtractionDataType* st) { return st != nullptr && st->samples != nullptr; }

}  // namespace

extern "C" {

Vop2FeatureExtractionDataType* Voiceprint2_feature_extraction_init(Vop2FeatureExtractionDataType* st, void* buffer,
                                                                   uint32_t* size) {
    // With a null buffer the state stays untouched and the size is still reported, so a caller can
    // ask for the size first. Counters and limits are not set here; reinit must follow before
    // samples are fed.
    if (st != nullptr && buffer != nullptr) {
        uint8_t* b = static_cast<uint8_t*>(buffer);
        st->samples = reinterpret_cast<int16_t*>(b + kOffSamples);
        st->frame = reinterpret_cast<float*>(b + kOffFrame);
        st->fftIn = reinterpret_cast<int32_t*>(b + kOffFftIn);
        st->fftOut = reinterpret_cast<int64_t*>(b + kOffFftOut);
        st->spectra = carve_rows(b, kOffSpectra, VOP2_SPEC_BINS);
        st->logBands = reinterpret_cast<float*>(b + kOffBands);
        st->statics = carve_rows(b, kOffStatics, VOP2_STATIC_DIM);
        st->energy = reinterpret_cast<float*>(b + kOffEnergy);
        st->energySorted = reinterpret_cast<float*>(b + kOffSorted);
        st->speech = reinterpret_cast<uint16_t*>(b + kOffSpeech);
        st->deltas = carve_rows(b, kOffDeltas, VOP2_FEATURE_DIM);
        st->features = carve_rows(b, kOffFeatures, VOP2_FEATURE_DIM);
    }
    if (size != nullptr) *size = VOP2_FEX_BUFFER_SIZE;
    return st;
}

void Voiceprint2_feature_extraction_reinit(Vop2FeatureExtractionDataType* st, int32_t mode) {
    if (!ready(st)) return;
    st->numSamples = st->framesAvailable = st->framesProcessed = st->framesFinalized = 0;
    // samples lies at offset 0, so it gives back the base of the whole buffer.
    uint8_t* b = reinterpret_cast<uint8_t*>(st->samples);
    memset(b, 0, kOffSpectra);  // samples, frame, FFT input and output
    // From here on the clears step over the pointer tables; zeroing those would wipe the row
    // addresses that init stored.
    memset(b + kOffSpectra + kPtrTable, 0, VOP2_MAX_FRAMES * VOP2_SPEC_BINS * 4);
    memset(b + kOffBands, 0, VOP2_MEL_BANDS * 4);
    memset(b + kOffStatics + kPtrTable, 0, kOffEnergy - kOffStatics - kPtrTable);
    memset(b + kOffEnergy, 0, kOffDeltas - kOffEnergy);
    memset(b + kOffDeltas + kPtrTable, 0, kOffFeatures - kOffDeltas - kPtrTable);
    memset(b + kOffFeatures + kPtrTable, 0, VOP2_FEX_BUFFER_SIZE - kOffFeatures - kPtrTable);
    memset(st->rasta, 0, sizeof st->rasta);
    st->mode = mode;
    // Limits for the speech labelling: mode 0 wants at least 10 non-speech frames and its fallback
    // drops 60 % of the frames, other modes use 5 and 40 %. started keeps its value here;
    // Voiceprint2_match_reinit clears it separately.
    st->maxSpeechFrames = 200;
    st->minNonSpeechFrames = mode == 0 ? 10 : 5;
    st->fallbackFraction = mode == 0 ? 0.6f : 0.4f;
}

int32_t Voiceprint2_check_rms(const int16_t* x, int32_t n) {
    if (x == nullptr || n <= 0) return 0;
    float sum = 0.0f;
    // Summed in float because int32 would overflow at once: two samples of -32768 already add up
    // to 2^31.
    for (int32_t i = 0; i < n; ++i) sum += float(x[i]) * float(x[i]);
    return vop2::sat_i32(sqrtf(sum / float(n)));
}

int32_t Voiceprint2_copyBuffer(Vop2FeatureExtractionDataType* st, const int16_t* x, int32_t n) {
    if (!ready(st) || x == nullptr || n <= 0) return 0;
    // Samples beyond the buffer are cut off without an error: with 102000 stored, a chunk of 1000
    // adds 400 and later chunks add none. The result is still 0.
    const int32_t k = std::min(n, VOP2_MAX_SAMPLES - st->numSamples);
    if (k <= 0) return 0;
    if (!st->started) {
        // Until a chunk with signal arrives, quiet chunks are dropped whole and reported as 1, so
        // leading silence takes no room and forms no frames. Once started is set, silent chunks
        // are stored like others.
        if (Voiceprint2_check_rms(x, k) < 1) return 1;
        st->started = 1;
    }
    memcpy(st->samples + st->numSamples, x, size_t(k) * 2);
    st->numSamples += k;
    st->framesAvailable = frames_for(st->numSamples);
    return 0;
}

void Voiceprint2_feature_extraction_process(Vop2FeatureExtractionDataType* st, const int16_t* x, int32_t n) {
    if (Voiceprint2_copyBuffer(st, x, n) != 0 || !ready(st)) return;
    // Handles just the frames completed by this chunk: 1000 samples give frames 0 and 1, and 500
    // more (1500 in all) add frames 2 and 3. The four steps share fftIn, frame and fftOut, so each
    // frame must pass through them in this order before the next begins.
    for (int32_t j = st->framesProcessed; j < st->framesAvailable; ++j) {
        Voiceprint2_prepareOneFrame(st, j);
        Voiceprint2_preemphasis(st, j);
        Voiceprint2_fft(st);
        Voiceprint2_powerSpectrum(st, j);
    }
    if (st->framesProcessed < st->framesAvailable) st->framesProcessed = st->framesAvailable;
}

void Voiceprint2_prepareOneFrame(Vop2FeatureExtractionDataType* st, int32_t j) {
    if (!ready(st) || j < 0 || j >= VOP2_MAX_FRAMES - 1) return;
    // Frame j covers samples 256 j to 256 j + 511. The bound on j keeps the last frame inside the
    // buffer: 398 * 256 + 512 = 102400.
    const int16_t* x = st->samples + j * VOP2_HOP;
    for (int i = 0; i < VOP2_FRAME_LEN; ++i) st->fftIn[i] = x[i];
}

void Voiceprint2_preemphasis(Vop2FeatureExtractionDataType* st, int32_t j) {
    if (!ready(st) || j < 0 || j >= VOP2_MAX_FRAMES) return;
    // Expects the raw samples that Voiceprint2_prepareOneFrame left in fftIn and replaces them at
    // the end, so a second call for the same frame would treat windowed data as samples.
    const int32_t* x = st->fftIn;
    float* y = st->frame;
    for (int i = VOP2_FRAME_LEN - 1; i >= 1; --i) y[i] = 8.0f * float(x[i]) - 0.97f * 8.0f * float(x[i - 1]);
    y[0] = 0.03f * float(x[0] * 8192);

    float m = 0.0f, v = 0.0f, e = 0.0f;
    for (int i = 0; i < VOP2_FRAME_LEN; ++i) {
        // The level used for speech labelling comes from the raw samples, while e sums the
        // pre-emphasised ones for c0. Both must be taken before fftIn is overwritten below.
        const float s = float(x[i]) / 4.0f;
        m += s;
        v += s * s;
        e += y[i] * y[i];
    }
    m /= float(VOP2_FRAME_LEN);
    // Mean of squares minus squared mean is the variance, so a constant offset in the signal does
    // not count as energy.
    v = v / float(VOP2_FRAME_LEN) - m * m;
    // The floor keeps the logarithm finite: a frame of zeros gets 10 * log10(1e-5) = -50 dB.
    st->energy[j] = 10.0f * log10f(std::max(v, 1e-5f));
    // c0 is this log energy, not a DCT output; Voiceprint2_orthogonal_dct fills c1 to c19 and
    // leaves it alone.
    st->statics[j][0] = logf(std::max(e, 1e-5f));

    for (int i = 0; i < VOP2_FRAME_LEN; ++i) st->fftIn[i] = vop2::sat_i32(y[i] * Voiceprint2_window[i] * 4.0f);
}

void Voiceprint2_fft(Vop2FeatureExtractionDataType* st) {
    if (!ready(st)) return;
    tavrikLib_rfft_32x16(st->fftIn, VOP2_FRAME_LEN, TavrikLib_Wt1, TavrikLib_Wt2, st->fftOut);
}

void Voiceprint2_powerSpectrum(Vop2FeatureExtractionDataType* st, int32_t j) {
    if (!ready(st) || j < 0 || j >= VOP2_MAX_FRAMES) return;
    float* p = st->spectra[j];
    for (int k = 0; k < VOP2_SPEC_BINS; ++k) {
        // Each packed bin carries the real part in its low 32 bits and the imaginary part in its
        // high 32 bits. The last of the 257 bins is not used.
        const uint64_t c = uint64_t(st->fftOut[k]);
        const float re = float(vop2::asr32(int32_t(uint32_t(c)), 2));
        const float im = float(vop2::asr32(int32_t(uint32_t(c >> 32)), 2));
        p[k] = re * re + im * im;
    }
}

void Voiceprint2_log_filterbank(Vop2FeatureExtractionDataType* st, int32_t j) {
    if (!ready(st) || j < 0 || j >= VOP2_MAX_FRAMES) return;
    const float* p = st->spectra[j];
    for (int b = 0; b < VOP2_MEL_BANDS; ++b) {
        const float* w = Voiceprint2_mel_weight + b * VOP2_MEL_WEIGHTS;
        float s = 0.0f;
        // The range is half-open, and the weights are indexed from its start, so a band may span
        // at most VOP2_MEL_WEIGHTS bins before it runs into the next band's row.
        for (int k = Voiceprint2_mel_range[b][0]; k < Voiceprint2_mel_range[b][1]; ++k)
            s += p[k] * w[k - Voiceprint2_mel_range[b][0]];
        // logBands holds one frame only, so whoever needs the bands of frame j must read them
        // before the next call. The added 1e-5 gives an empty band about -11.5 instead of minus
        // infinity.
        st->logBands[b] = logf(s + 1e-5f);
    }
}

void Voiceprint2_orthogonal_dct(Vop2FeatureExtractionDataType* st, int32_t j) {
    if (!ready(st) || j < 0 || j >= VOP2_MAX_FRAMES) return;
    for (int i = 1; i < VOP2_STATIC_DIM; ++i) {
        const float* c = Voiceprint2_dct_cos + (i - 1) * VOP2_MEL_BANDS;
        float s = 0.0f;
        for (int b = 0; b < VOP2_MEL_BANDS; ++b) s += st->logBands[b] * c[b];
        // 2 * 0.1118034 is sqrt(2 / 40), the orthonormal DCT scale for 40 bands.
        st->statics[j][i] = 2.0f * 0.1118034f * s;
    }
}

void Voiceprint2_feature_extraction_calculateVadBatch(Vop2FeatureExtractionDataType* st) {
    if (!ready(st)) return;
    const int32_t n = st->framesAvailable;
    if (n <= 0) return;
    // Starting at 0 means a frame below -25 dB is not labelled speech in this pass, however quiet
    // the whole utterance is.
    float emax = 0.0f;
    for (int32_t j = 0; j < n; ++j) emax = std::max(emax, st->energy[j]);
    int32_t speech = 0;
    for (int32_t j = 0; j < n; ++j) {
        const bool s = st->energy[j] > -75.0f && st->energy[j] >= emax - 25.0f;
        st->speech[j] = s ? 1 : 0;
        speech += s ? 1 : 0;
    }
    if (n - speech >= st->minNonSpeechFrames && speech <= st->maxSpeechFrames) return;

    // Fallback: the quietest k frames (or all but the loudest maxSpeechFrames)
    // become non-speech.
    const int32_t k = std::max(vop2::sat_i32(st->fallbackFraction * float(n)), st->minNonSpeechFrames);
    // Sorting works on a copy because energy must stay in frame order for the labelling below.
    memcpy(st->energySorted, st->energy, size_t(n) * 4);
    std::sort(st->energySorted, st->energySorted + n);
    int32_t i = n - k > st->maxSpeechFrames ? n - st->maxSpeechFrames : k;
    // A k beyond the frames takes the loudest frame as the threshold, so no
    // frame lies above it.
    i = std::min(std::max(i, 1), n);
    const float t = st->energySorted[i - 1];
    // The comparison is strict, so frames that tie with the threshold become non-speech and fewer
    // than n - i may be left.
    for (int32_t j = 0; j < n; ++j) st->speech[j] = (st->energy[j] > -75.0f && st->energy[j] > t) ? 1 : 0;
}

void Voiceprint2_feature_extraction_applyRastaFilterBatch(Vop2FeatureExtractionDataType* st) {
    if (!ready(st)) return;
    const int32_t n = st->framesAvailable;
    // Transposed form of y[j] = 0.2 x[j] + 0.1 x[j-1] - 0.1 x[j-3] - 0.2 x[j-4]
    // + 0.94 y[j-1], outputs 0 for frames 0..3. It runs over every frame on
    // each call, so the outputs never depend on earlier calls.
    for (int d = 0; d < VOP2_STATIC_DIM; ++d) {
        float* z = st->rasta[d];
        z[0] = z[1] = z[2] = z[3] = 0.0f;
        for (int32_t j = 0; j < n; ++j) {
            const float x = st->statics[j][d];
            const float y = j < 4 ? 0.0f : 0.2f * x + z[0];
            // Each z takes the old value of its successor, so the updates must run from z[0] to
            // z[3]. Frames 0 to 3 output 0 but still load their inputs here, which frame 4 needs.
            // The input taps sum to 0, so a constant coefficient is filtered to 0.
            z[0] = 0.1f * x + z[1] + 0.94f * y;
            z[1] = 0.0f * x + z[2];
            z[2] = -0.1f * x + z[3];
            z[3] = -0.2f * x;
            st->deltas[j][d] = y;
        }
    }
}

void Voiceprint2_calculateDeltaCore(float** in, float** out, int32_t frames, int32_t which) {
    if (in == nullptr || out == nullptr || frames <= 0 || (which != 0 && which != 1)) return;
    const int src = which * VOP2_STATIC_DIM, dst = src + VOP2_STATIC_DIM;
    const float kernel[7] = {-0.25f, -0.5f, -0.25f, 0.0f, 0.25f, 0.5f, 0.25f};
    for (int32_t j = 0; j < frames; ++j) {
        for (int d = 0; d < VOP2_STATIC_DIM; ++d) {
            float s = 0.0f;
            for (int o = 3; o >= -3; --o) {
                // Frames past either end repeat the first or last one. On a ramp rising by 1 per
                // frame the inner result is 2 * (0.25 * 3 + 0.5 * 2 + 0.25 * 1) = 4, and a single
                // frame gives 0.
                const int32_t t = std::min(std::max(j + o, 0), frames - 1);
                s += kernel[o + 3] * in[t][src + d];
            }
            out[j][dst + d] = s;
        }
    }
}

void Voiceprint2_feature_extraction_calculateDeltaDelta2(Vop2FeatureExtractionDataType* st) {
    if (!ready(st)) return;
    // The second pass reads dims 20-39 that the first one writes, so the order is fixed. Working
    // in place is possible because each pass reads and writes separate dims.
    Voiceprint2_calculateDeltaCore(st->deltas, st->deltas, st->framesAvailable, 0);
    Voiceprint2_calculateDeltaCore(st->deltas, st->deltas, st->framesAvailable, 1);
}

int32_t Voiceprint2_feature_extraction_calculateCMVN(Vop2FeatureExtractionDataType* st) {
    if (!ready(st) || st->framesAvailable <= 0) return VOP2_ERR_NO_FRAME;
    const int32_t n = st->framesAvailable;
    int32_t count = 0;
    for (int32_t j = 0; j < n; ++j) count += st->speech[j] != 0;
    if (count == 0) return VOP2_ERR_NO_SPEECH;
    for (int d = 0; d < VOP2_FEATURE_DIM; ++d) {
        double sum = 0.0, sq = 0.0;
        for (int32_t j = 0; j < n; ++j) {
            // Mean and deviation come from speech frames, yet the loop at the end normalises all
            // frames with them. Speech values 1 and 3 give mu 2 and sigma 1, so a non-speech value
            // 5 becomes 3.
            if (!st->speech[j]) continue;
            sum += st->deltas[j][d];
            sq += double(st->deltas[j][d]) * st->deltas[j][d];
        }
        const float mu = float(sum / count);
        const float var = float(sq / count) - mu * mu;
        float sigma = var > 0.0f ? sqrtf(var) : 0.0f;  // rounding can make var slightly negative
        // A dimension that is constant over the speech frames would divide by zero; with sigma 1
        // it becomes 0 there.
        if (sigma == 0.0f) sigma = 1.0f;
        for (int32_t j = 0; j < n; ++j) st->features[j][d] = (st->deltas[j][d] - mu) / sigma;
    }
    return VOP2_OK;
}

int32_t Voiceprint2_feature_extraction_finalize(Vop2FeatureExtractionDataType* st) {
    if (!ready(st)) return VOP2_ERR_NO_FRAME;
    Voiceprint2_feature_extraction_calculateVadBatch(st);
    // Spectra do not change once formed, so only frames new since the last success need bands and
    // cepstra. Labels, filter, deltas and normalisation depend on the whole utterance and run over
    // all frames again.
    for (int32_t j = st->framesFinalized; j < st->framesAvailable; ++j) {
        Voiceprint2_log_filterbank(st, j);
        Voiceprint2_orthogonal_dct(st, j);
    }
    Voiceprint2_feature_extraction_applyRastaFilterBatch(st);
    Voiceprint2_feature_extraction_calculateDeltaDelta2(st);
    if (st->framesAvailable == 0) {
        st->framesFinalized = 0;
        return VOP2_ERR_NO_FRAME;
    }
    const int32_t r = Voiceprint2_feature_extraction_calculateCMVN(st);
    // framesFinalized stays put on failure, so the next call computes the same frames again along
    // with any new ones.
    if (r != VOP2_OK) return r;
    st->framesFinalized = st->framesAvailable;
    return VOP2_OK;
}

// Nothing to release: init allocates no memory, and the buffer belongs to the caller.
void Voiceprint2_feature_extraction_destroy(Vop2FeatureExtractionDataType*) {}

}  // extern "C"
