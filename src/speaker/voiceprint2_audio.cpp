// Speaker-verification recording and noise mixer (see voiceprint2_audio.h).
#include "speaker/voiceprint2_audio.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "speaker/voiceprint2_util.h"

using vop2::sat_i16;
using vop2::sat_i32;

// Holds 16-bit recordings behind a shared reference count and derives altered copies of them for
// the speaker verifier. Copying or assigning a recording shares its buffer, while assignCopy makes
// the private buffers that the other constructors, clone and select rely on. The mixer operations
// keep no state: they check the input, fill a zeroed Builder buffer and let take() copy the used
// part into a new recording. The count is a plain integer, so recordings that share a buffer need
// outside locking when several threads copy or destroy them.
Voiceprint2UserRecording::Voiceprint2UserRecording() : samples(nullptr), refCount(nullptr), numSamples(0) {}

Voiceprint2UserRecording::Voiceprint2UserRecording(voiceprint2_user_recording* recording)
    : samples(nullptr), refCount(nullptr), numSamples(0) {
    if (recording != nullptr) assignCopy(recording->data, recording->numSamples);
}

Voiceprint2UserRecording::Voiceprint2UserRecording(const short* source, unsigned count)
    : samples(nullptr), refCount(nullptr), numSamples(0) {
    assignCopy(source, count);
}

Voiceprint2UserRecording::Voiceprint2UserRecording(const Voiceprint2UserRecording& other)
    : samples(other.samples), refCount(other.refCount), numSamples(other.numSamples) {
    if (refCount != nullptr) ++*refCount;
}

Voiceprint2UserRecording& Voiceprint2UserRecording::operator=(const Voiceprint2UserRecording& other) {
    if (this == &other) return *this;
    if (other.refCount != nullptr) ++*other.refCount;  // before release: other may share our buffer
    release();
    samples = other.samples;
    refCount = other.refCount;
    numSamples = other.numSamples;
    return *this;
}

Voiceprint2UserRecording::~Voiceprint2UserRecording() { release(); }

// The last owner frees both the buffer and the counter. The fields are cleared either way, so
// releasing an empty recording, or releasing twice, does nothing more.
void Voiceprint2UserRecording::release() {
    if (refCount != nullptr && --*refCount == 0) {
        delete[] samples;
        delete refCount;
    }
    samples = nullptr;
    refCount = nullptr;
    numSamples = 0;
}

// Replaces this recording's reference with a private copy; an allocation
// failure leaves it empty.
void Voiceprint2UserRecording::assignCopy(const short* source, unsigned count) {
    short* copy = nullptr;
    unsigned long* counter = nullptr;
    if (source != nullptr && count > 0) {
        // The copy is finished before release() runs, because source may point into the buffer
        // this recording is about to give up, as it does when select() passes samples + start.
        copy = new (std::nothrow) short[count];
        counter = copy != nullptr ? new (std::nothrow) unsigned long(1) : nullptr;
        // A null counter covers both failures: no sample buffer, or a buffer without a counter.
        // Deleting a null copy is harmless.
        if (counter == nullptr) {
            delete[] copy;
            copy = nullptr;
        } else {
            memcpy(copy, source, sizeof(short) * size_t(count));
        }
    }
    release();
    samples = copy;
    refCount = counter;
    numSamples = copy != nullptr ? count : 0;
}

Voiceprint2UserRecording Voiceprint2UserRecording::clone() const { return Voiceprint2UserRecording(samples, numSamples); }

int Voiceprint2UserRecording::select(unsigned start, unsigned end) {
    // The bounds are inclusive and start must be below end, so a single sample cannot be selected.
    // With 800 samples, select(100, 259) keeps 160, and an end of 800 is refused.
    if (!(start < end && end < numSamples)) return -1;
    assignCopy(samples + start, end - start + 1);
    return 0;
}

namespace {

// A recording of count samples built in a temporary buffer.
class Builder {
public:
    // The trailing () zeroes the buffer, which the pitch change needs for the gaps between its
    // spread samples. A count of 0 allocates nothing and makes ok() false, just like a failed
    // allocation.
    explicit Builder(uint64_t count) : data_(count > 0 ? new (std::nothrow) short[count]() : nullptr), n_(count) {}
    ~Builder() { delete[] data_; }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    bool ok() const { return data_ != nullptr; }
    short* data() { return data_; }
    // Copies at most n_ samples, so a caller may ask for fewer than it reserved. The temporary
    // buffer stays with the Builder and is freed by its destructor.
    Voiceprint2UserRecording take(uint64_t count) const {
        return ok() ? Voiceprint2UserRecording(data_, unsigned(std::min(count, n_))) : Voiceprint2UserRecording();
    }

private:
    short* data_;
    uint64_t n_;
};

// Mean square in decibels: samples that are all 100 give 10 * log10(10000) = 40 dB. Silence gives
// minus infinity, and n must not be 0.
double power_db(const short* x, unsigned n) {
    double s = 0.0;
    for (unsigned i = 0; i < n; ++i) s += double(x[i]) * double(x[i]);
    return 10.0 * log10(s / double(n));
}

// Low 16 bits of a 32-bit value, as the target's narrowing store.
short low16(int64_t v) { return short(int16_t(uint16_t(uint64_t(v)))); }

}  // namespace

Voiceprint2UserRecording Voiceprint2NoiseMixer::MixNoise(const Voiceprint2UserRecording& speech,
                                                         const Voiceprint2UserRecording& noise, float snr) {
    const unsigned n = speech.numSamples;
    if (n == 0 || noise.numSamples < n) return Voiceprint2UserRecording();
    // Dividing by 20 turns a power difference into an amplitude gain: speech at 60 dB, noise at 40
    // dB and an snr of 6 give 10^(14/20), about 5.01. The noise power is measured over the whole
    // noise recording, though only its first n samples are mixed.
    const double g = pow(10.0, (power_db(speech.samples, n) - double(snr) - power_db(noise.samples, noise.numSamples)) / 20.0);
    // Silent noise makes the gain infinite, or NaN when the speech is silent too. Silent speech
    // alone gives a gain of 0 and passes on.
    if (!isfinite(g)) return speech.clone();
    Builder out(n);
    if (!out.ok()) return Voiceprint2UserRecording();
    for (unsigned i = 0; i < n; ++i) out.data()[i] = sat_i16(double(speech.samples[i]) + g * noise.samples[i]);
    return out.take(n);
}

int Voiceprint2NoiseMixer::GetBestIdx(const short* a, short* b, int n) {
    if (a == nullptr || b == nullptr || n < 1) return 0;
    int best = 0;
    // The search starts from 2^31, so a shift is taken only when its squared error is below that.
    // If no shift gets there, the result stays 0.
    float bestSum = 2147483648.0f;
    for (int s = 0; s < 160; ++s) {
        float sum = 0.0f;
        for (int i = 0; i < n; ++i) {
            const double d = double(a[s + i] - b[i]);
            sum = float(d * d + double(sum));
        }
        if (sum < bestSum) {
            bestSum = sum;
            best = s;
        }
    }
    return best;
}

Voiceprint2UserRecording Voiceprint2NoiseMixer::voiceprint2_conv(const Voiceprint2UserRecording& x, const float* h,
                                                                 unsigned taps, unsigned levelStep) {
    const unsigned n = x.numSamples;
    if (n == 0) return Voiceprint2UserRecording();
    if (h == nullptr) taps = 0;
    Builder out(n);
    if (!out.ok()) return Voiceprint2UserRecording();
    short* y = out.data();
    int peak = 0;
    for (unsigned i = 0; i < n; ++i) {
        float acc = 0.0f;
        // Only every sixteenth tap is used, so 8000 taps cost at most 500 products per sample. The
        // k <= i test treats the input before sample 0 as silence.
        for (unsigned k = 0; k < taps && k <= i; k += 16) acc += h[k] * float(x.samples[i - k]);
        y[i] = sat_i16(acc);
        // Widening to int first lets a sample of -32768 give 32768 instead of overflowing.
        peak = std::max(peak, std::abs(int(y[i])));
    }
    if (levelStep != 0 && peak > 0) {
        const double level = 20.0 * log10(double(peak) / 32767.0);
        if (level < -25.0) {
            // The peak cancels out and leaves a plain 10 dB gain: a peak of 1000 is about -30.3
            // dB, and the scale becomes about 3.16, for a new peak near 3162. As only levels below
            // -25 dB get here, the result stays below -15 dB.
            const double scale = pow(10.0, (level + 10.0) / 20.0) / double(peak) * 32767.0;
            for (unsigned i = 0; i < n; ++i) y[i] = sat_i16(scale * y[i]);
        }
    }
    return out.take(n);
}

Voiceprint2UserRecording Voiceprint2NoiseMixer::getLevelShiftedSample(const Voiceprint2UserRecording& x) {
    const unsigned n = x.numSamples;
    if (n == 0) return Voiceprint2UserRecording();
    int peak = 0;
    for (unsigned i = 0; i < n; ++i) peak = std::max(peak, std::abs(int(x.samples[i])));
    if (peak == 0) return x.clone();  // silent: every gain leaves it silent
    const float db = float(20.0 * log10(double(peak) / 32767.0));
    // Quiet input is raised and loud input lowered: a peak of 1000 (-30.3 dB) gets +10 dB, one of
    // 16384 (-6 dB) gets -10 dB. Each band ends at about -10 dB or lower, which keeps the
    // narrowing at the end from wrapping.
    const float step = db <= -20.0f ? 10.0f : db <= -15.0f ? 5.0f : db <= -10.0f ? -5.0f : -10.0f;
    const float g = float(pow(10.0, (double(step) + double(db)) / 20.0)) / float(peak);  // sum in double, as the noise mixer
    Builder out(n);
    if (!out.ok()) return Voiceprint2UserRecording();
    for (unsigned i = 0; i < n; ++i) out.data()[i] = low16(sat_i32(double(g) * 32767.0 * x.samples[i]));
    return out.take(n);
}

// Changes duration by overlap-add: output advances 720 samples per block while the input position
// advances 720 * rate. Each block is shifted by up to 159 samples to match the tail of the
// previous one, then cross-faded over 80 samples. If input runs out before the target length, the
// blocks completed so far are returned: 16000 samples at rate 1 give 15840.
Voiceprint2UserRecording Voiceprint2NoiseMixer::getTempoShiftedSample(const Voiceprint2UserRecording& x, float rate) {
    constexpr unsigned kBlock = 720, kFade = 80, kHold = 800;
    const unsigned n = x.numSamples;
    // Writing the test as !(rate > 0) also rejects NaN, which a plain rate <= 0 would let through.
    if (n < kHold || !(rate > 0.0f) || !isfinite(rate)) return Voiceprint2UserRecording();
    const float target = float(n) / rate;
    if (!(target <= float(VOP2_MIXER_MAX_OUTPUT))) return Voiceprint2UserRecording();
    const uint64_t T = uint64_t(target);
    // Room for block 0 and for a cross-fade that starts at T.
    const uint64_t cap = std::max<uint64_t>(T, kBlock) + kFade;
    Builder out(cap);
    if (!out.ok()) return Voiceprint2UserRecording();
    short* o = out.data();
    const short* in = x.samples;
    // Input sample i, 0 beyond the recording.
    auto at = [&](uint64_t i) { return i < n ? in[i] : short(0); };

    short carry[kFade];
    memcpy(o, in, kBlock * sizeof(short));
    for (unsigned j = 0; j < kFade; ++j) carry[j] = in[kBlock + j];
    uint64_t outPos = kBlock;
    for (uint64_t b = 1;; ++b) {
        const float pos = float(kBlock * b) * rate;
        if (!(pos < 4294967296.0f)) break;
        const uint64_t start0 = uint64_t(pos);
        if (start0 + kHold > n) break;
        // The search reads start0 .. start0 + 238, inside the 800 held samples.
        const uint64_t p = start0 + uint64_t(GetBestIdx(in + start0, carry, kFade));
        // 0.0125 is 1/80, so the two weights add up to 1: at j = 20 the old tail counts 0.75 and
        // the new block 0.25.
        for (unsigned j = 0; j < kFade; ++j)
            o[outPos + j] = sat_i16(float(kFade - j) * 0.0125f * float(carry[j]) + float(j) * 0.0125f * float(at(p + j)));
        const uint64_t start = outPos + kFade;
        outPos += kBlock;
        // The last block is cut at the target. For 2800 samples at rate 2 the target is 1400: the
        // first pass fades up to 800, copies 600 more and ends at 1400. When the target falls
        // inside the fade, rest is not positive and nothing more is copied.
        if (target <= float(outPos)) {
            const float rest = floorf(target - float(start));
            const uint64_t count = rest > 0.0f ? std::min<uint64_t>(uint64_t(rest), cap - std::min(cap, start)) : 0;
            for (uint64_t j = 0; j < count; ++j) o[start + j] = at(p + kFade + j);
            outPos = T;
            break;  // the output is complete
        }
        for (uint64_t j = 0; j < kBlock - kFade; ++j) o[start + j] = at(p + kFade + j);
        // The 80 input samples that would naturally follow this block become the tail that the
        // next search matches and fades out. A shifted block can run past the input, hence at().
        for (unsigned j = 0; j < kFade; ++j) carry[j] = at(p + kBlock + j);
    }
    return out.take(outPos);
}

Voiceprint2UserRecording Voiceprint2NoiseMixer::getPitchShiftedSample(const Voiceprint2UserRecording& x, double* h,
                                                                      unsigned short taps, unsigned short L,
                                                                      unsigned short M) {
    const uint64_t n = x.numSamples;
    if (L == 0 || M == 0 || n == 0) return Voiceprint2UserRecording();
    // The 64-bit product cannot overflow. With n = 1000, L = 3 and M = 2, N is 3000 and K is 1500;
    // K is 0 when fewer than M samples exist after spreading.
    const uint64_t N = n * L, K = N / M;
    if (K == 0 || N > VOP2_MIXER_MAX_OUTPUT) return Voiceprint2UserRecording();
    if (h == nullptr) taps = 0;
    Builder up(N), f(N), out(K);
    if (!up.ok() || !f.ok() || !out.ok()) return Voiceprint2UserRecording();
    // Input samples land L apart and the zeros between them come from the Builder. The filter then
    // runs at this higher rate, before every M-th value is kept.
    for (uint64_t j = 0; j < n; ++j) up.data()[j * L] = x.samples[j];
    for (uint64_t t = 0; t < N - L; ++t) {  // the last L positions stay 0
        double acc = 0.0;
        for (uint64_t k = 0; k < taps && k <= t; ++k) acc += h[k] * up.data()[t - k];
        f.data()[t] = low16(sat_i32(floor(acc)));
    }
    // The product with M keeps its low 16 bits instead of saturating, so the filter output needs
    // headroom: 20000 with M = 2 is 40000 and is stored as -25536.
    for (uint64_t i = 0; i < K; ++i) out.data()[i] = low16(int64_t(f.data()[i * M]) * M);
    return out.take(K);
}
