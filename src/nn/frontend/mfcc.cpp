/*
 * Turns hops of 160 PCM samples into feature vectors, keeping everything that outlives a hop in
 * the caller's record. mfcc_init must set the counters before mfcc_process takes the hops in
 * order. Hops are dropped until one is loud enough; from then on each one slides into a 480-sample
 * window that goes through an FFT, and the mode picks raw bins, mel energies, their logs, PCEN or
 * cepstra. PCEN and cepstra share one union and build on earlier hops, so the mode must not change
 * midway.
 */
#include "nn/frontend/mfcc.h"

#include <math.h>
#include <string.h>

#include "nn/frontend/nn_vector.h"
#include "nn/nn_assert.h"

namespace {

constexpr int kBins = 256;
constexpr int kCepstra = 12;
constexpr int kBands22 = 22;
constexpr int kRingSlots = 9;
constexpr int kDeltaBase = 13;       // deltas start after 12 cepstra and the energy term
constexpr int kDeltaDeltaBase = 26;

bool mode_known(int32_t mode) { return mode >= 0 && mode <= 4; }

// The 2048-byte aligned work area inside the record.
float* work_area(MfccState* s) {
    // Rounding up skips at most 2047 bytes, which leaves at least 2053 of the 4100 for the 512
    // floats. The result depends on where the record lies, so it is worked out anew on each call.
    uintptr_t p = reinterpret_cast<uintptr_t>(s->work_space);
    p = (p + (MFCC_WORK_BYTES - 1)) & ~static_cast<uintptr_t>(MFCC_WORK_BYTES - 1);
    return reinterpret_cast<float*>(p);
}

int32_t saturate_i32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Ring slot of the frame `back` frames before the current one, clamped to
// the first frame.
float* ring_frame(MfccState* s, int32_t back) {
    if (back > s->frame_counter) back = s->frame_counter;
    int32_t slot = (s->ring_slot - back) % kRingSlots;
    // A C++ remainder keeps the sign: from slot 1, 4 back gives -3, which becomes slot 6.
    if (slot < 0) slot += kRingSlots;
    return s->u.cep.ring[slot];
}

// 0.1 (2 (x[t+2] - x[t-2]) + (x[t+1] - x[t-1])) over 13 values at `base`
// of the frames 0..4 hops back, written at `dst` of the frame 2 hops back.
void delta13(MfccState* s, int32_t newest_back, int base, int dst) {
    // At frame 2 the hops 3 and 4 back both clamp to frame 0, which then stands in for its own
    // missing past. Source and target columns do not overlap, so reading and writing the same
    // frame is fine.
    const float* p2 = ring_frame(s, newest_back);
    const float* p1 = ring_frame(s, newest_back + 1);
    float* c = ring_frame(s, newest_back + 2);
    const float* m1 = ring_frame(s, newest_back + 3);
    const float* m2 = ring_frame(s, newest_back + 4);
    for (int i = 0; i < 13; ++i)
        c[dst + i] = 0.1f * (2.0f * (p2[base + i] - m2[base + i]) + (p1[base + i] - m1[base + i]));
}

// The mode-0 cepstra, deltas and delta-deltas; 0 with 38 values written to
// `out` once four frames of history exist, else 2.
int32_t cepstrum_frame(MfccState* s, const float* energies, float* out) {
    float* L = s->u.cep.log_mel;
    for (int j = 0; j < kBands22; ++j) L[j] = logf(energies[j]);
    float* cur = s->u.cep.ring[s->ring_slot];
    for (int k = 0; k < kCepstra; ++k) {
        float acc = 0.0f;
        for (int j = 0; j < kBands22; ++j) acc += L[j] * dct_table[k][j];
        cur[k] = acc * cepstrum_weights[k];
    }
    float sum = 0.0f;
    for (int j = 0; j < kBands22; ++j) sum += L[j];
    // The factor is sqrt(2/22), the same scaling get_c0_f applies for n = 22.
    cur[kCepstra] = static_cast<float>(0.30151134457776363 * static_cast<double>(sum));

    const int32_t fc = s->frame_counter;
    if (fc >= 2) delta13(s, 0, 0, kDeltaBase);
    // Must follow the line above: the delta-deltas of frame fc - 4 read the deltas of frame fc -
    // 2, just written there. They reach back to frame fc - 6, so 7 of the 9 slots are in use.
    if (fc >= 4) delta13(s, 2, kDeltaBase, kDeltaDeltaBase);
    int32_t result = 2;
    if (fc >= 4) {
        const float* f = ring_frame(s, 4);
        memcpy(out, f, kCepstra * sizeof(float));
        // Column 12, the energy term, is skipped but its deltas are kept: 12 + 26 = 38 values.
        memcpy(out + kCepstra, f + kDeltaBase, 26 * sizeof(float));
        result = 0;
    }
    // Advances last, because ring_frame counts back from the slot of the current frame.
    s->ring_slot = (s->ring_slot + 1) % kRingSlots;
    return result;
}

}  // namespace

extern "C" {

// The mode is stored unchecked, and the cleared counters are not a valid start until mfcc_init has
// run.
MfccState* mfcc_new(void* buffer, int32_t* size, int32_t mode, int32_t threshold) {
    if (!size) return nullptr;
    const int32_t have = *size;
    *size = MFCC_STATE_SIZE;
    if (!buffer || have < MFCC_STATE_SIZE) return nullptr;
    MfccState* s = static_cast<MfccState*>(buffer);
    memset(s, 0, sizeof(*s));
    s->mode = mode;
    s->threshold = threshold;
    return s;
}

MfccState* mfcc_load(uint8_t** cursor) {
    MfccState* s = reinterpret_cast<MfccState*>(*cursor);
    *cursor += MFCC_STATE_SIZE;
    if (!mode_known(s->mode)) {
        nn_assert_failed("0");
        return nullptr;
    }
    return s;
}

int32_t mfcc_init(MfccState* s) {
    static const int32_t kChannels[5] = {22, 40, 40, 40, 514};
    s->waiting = 1;
    s->channels = mode_known(s->mode) ? kChannels[s->mode] : 22;
    s->ring_slot = 0;
    // Three hops fill the window, so the counter reaches 0 on the first full one. Old samples are
    // pushed out by then, which is why the window needs no clearing here.
    s->frame_counter = -3;
    s->discarded = 0;
    s->work_area = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(work_area(s)));
    return 0;
}

int32_t mfcc_get_feature_dim(const MfccState* s) {
    switch (s->mode) {
        case 0: return 38;
        case 1:
        case 2:
        case 3: return 40;
        case 4: return 514;
        default: nn_assert_failed("0"); return 0;
    }
}

// Hops without a vector once the gate has opened: 2 to fill the window, plus 4 in mode 0 for the
// frames its delta-deltas look ahead.
int32_t mfcc_get_initial_delay(const MfccState* s) { return s->mode == 0 ? 6 : 2; }

int32_t mfcc_get_discarded_frames(const MfccState* s) { return s->discarded; }

int32_t mfcc_get_duration(const MfccState* s) {
    // With a delay of 2, a fresh record gives (-3 + 0 + 2) * 10 + 10 = 0 ms, and each hop, dropped
    // or not, adds 10.
    int64_t frames = static_cast<int64_t>(s->frame_counter) + s->discarded + mfcc_get_initial_delay(s);
    int64_t ms = frames * 10 + 10;
    if (ms > INT32_MAX) return INT32_MAX;
    if (ms < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(ms);
}

int32_t mfcc_process(MfccState* s, const int16_t* pcm, float* out) {
    if (s->waiting) {
        int64_t energy = 0;
        for (int i = 0; i < FRAME_SHIFT; ++i) energy += static_cast<int32_t>(pcm[i]) * static_cast<int32_t>(pcm[i]);
        // This is the RMS level, as 0.00625 is 1/160. The sum can reach 160 * 2^30 and needs 64
        // bits. Truncation matters at the limit: an RMS of 100.9 still fails a threshold of 100.
        int32_t level = saturate_i32(sqrt(static_cast<double>(energy) * 0.00625));
        if (level <= s->threshold) {
            if (s->discarded < INT32_MAX) s->discarded += 1;
            return 2;
        }
        // The gate stays open until mfcc_init closes it, and the hop that opened it is processed
        // too.
        s->waiting = 0;
    }
    memmove(s->window, s->window + FRAME_SHIFT, (MFCC_WINDOW_LEN - FRAME_SHIFT) * sizeof(float));
    for (int i = 0; i < FRAME_SHIFT; ++i) s->window[MFCC_WINDOW_LEN - FRAME_SHIFT + i] = static_cast<float>(pcm[i]);
    if (s->frame_counter < INT32_MAX) s->frame_counter += 1;
    if (s->frame_counter < 0) return 2;

    const int32_t mode = mode_known(s->mode) ? s->mode : 0;
    float* x = work_area(s);
    // Works on a copy, since the next two hops need the older samples unscaled.
    memcpy(x, s->window, MFCC_WINDOW_LEN * sizeof(float));
    if (mode == 0) {
        float sum = 0.0f;
        for (int i = 0; i < MFCC_WINDOW_LEN; ++i) sum += x[i];
        const float mean = sum * (1.0f / 480.0f);
        for (int i = 0; i < MFCC_WINDOW_LEN; ++i) x[i] -= mean;
        preemphasis_f(x, MFCC_WINDOW_LEN);
    } else if (mode != 1) {
        for (int i = 0; i < MFCC_WINDOW_LEN; ++i) x[i] *= 1.0f / 32768.0f;
    }
    for (int i = 0; i < MFCC_WINDOW_LEN; ++i) x[i] *= hamming_window[i];
    memset(x + MFCC_WINDOW_LEN, 0, (MFCC_FFT_LEN - MFCC_WINDOW_LEN) * sizeof(float));

    float data[2 * MFCC_FFT_LEN];
    float scratch[2 * MFCC_FFT_LEN];
    for (int i = 0; i < MFCC_FFT_LEN; ++i) {
        data[2 * i] = x[i];
        data[2 * i + 1] = 0.0f;
    }
    fft(data, MFCC_FFT_LEN, scratch);
    // Keeps bins 0 to 255 and drops bin 256, which mode 4 reports as a zero pair to fill its 514
    // values.
    memcpy(s->bins, data, 2 * kBins * sizeof(float));

    if (mode == 4) {
        memcpy(out, s->bins, 2 * kBins * sizeof(float));
        out[2 * kBins] = 0.0f;
        out[2 * kBins + 1] = 0.0f;
        return 0;
    }
    if (mode == 0)
        complex_vector_mag_f(s->spectrum, s->bins, kBins);
    else
        complex_vector_power_f(s->spectrum, s->bins, kBins);

    float energies[N_CHANS_MEL];
    const int nbands = mode == 0 ? kBands22 : N_CHANS_MEL;
    const float* w = mode == 0 ? mel_filter : mel_filter_40;
    const int32_t* start = mode == 0 ? mel_filter_start : mel_filter_start_40;
    const int32_t* off = mode == 0 ? mel_filter_offset : mel_filter_offset_40;
    const int32_t* len = mode == 0 ? mel_filter_len : mel_filter_len_40;
    for (int m = 0; m < nbands; ++m) {
        float acc = 0.0f;
        // The last 40-band filter lists bin 256 with weight 0: stop at 255.
        int32_t n = len[m];
        if (start[m] + n > kBins) n = kBins - start[m];
        for (int32_t i = 0; i < n; ++i) acc += s->spectrum[start[m] + i] * w[off[m] + i];
        energies[m] = acc;
    }

    if (mode == 3) {
        memcpy(out, energies, N_CHANS_MEL * sizeof(float));
        return 0;
    }
    if (mode == 1) {
        for (int m = 0; m < N_CHANS_MEL; ++m) out[m] = logf(energies[m]);
        return 0;
    }
    if (mode == 2) {
        MfccPcenArea& p = s->u.pcen;
        for (int m = 0; m < N_CHANS_MEL; ++m) {
            const float e = energies[m];
            // The first full window seeds the average, so values left from an earlier run have no
            // effect.
            if (s->frame_counter == 0)
                p.smoothed[m] = e;
            else
                p.smoothed[m] = 0.975f * p.smoothed[m] + 0.025f * e;
            const float alpha = p.params[0][m], delta = p.params[1][m], r = p.params[2][m], sub = p.params[3][m];
            // Computes (e / (M + 1e-6)^alpha + delta)^r - s with the M just updated; the 1e-6
            // keeps the logarithm finite at M = 0. For e = M = 4, alpha = 0.5, delta = 2 and r =
            // 0.5 this is about 2 - s.
            const float norm = expf(alpha * logf(p.smoothed[m] + 1e-6f));
            p.work[m] = e / norm + delta;
            out[m] = expf(r * logf(p.work[m])) - sub;
        }
        return 0;
    }
    return cepstrum_frame(s, energies, out);
}

}  // extern "C"
