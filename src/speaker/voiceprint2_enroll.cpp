// Speaker enrollment (see voiceprint2_enroll.h).
#include "speaker/voiceprint2_enroll.h"

#include <string.h>

#include <algorithm>

#include "speaker/voiceprint2_audio.h"
#include "speaker/voiceprint2_builtin.h"
#include "speaker/voiceprint2_util.h"

// Builds a user's voice model from several recordings, working inside one buffer that the caller
// supplies. Init decodes the background model and carves the buffer; samples then go to the main
// extractor, and finalizing a recording adds statistic sets for it and its two altered copies.
// Adaptation merges the sets into set 0 and overwrites them there with the model's weights and
// means, which serialization writes out. After that step set 0 no longer holds sums, so a new
// enrollment has to begin with a reinit.
static_assert(sizeof(Vop2EnrollParamType) == 24, "enrollment parameters");

namespace {

using vop2::pad8;

constexpr float kNoiseSnr = 6.0f;

// These terms must match the regions in carve(), or its last pointers would run past the reported
// size. For G = 64 and D = 60 one first-order set takes 4 * 64 * 60 = 15360 bytes, and the 64 sets
// take 983040. The sum is 64-bit so that init can detect a size beyond 32 bits.
uint64_t work_size(uint32_t G, uint32_t D) {
    return 2ull * VOP2_FEX_BUFFER_SIZE + pad8(4ull * G + 8ull * G * D) + 256ull * G + 8ull * VOP2_ENROLL_MAX_SETS +
           VOP2_ENROLL_MAX_SETS * pad8(4ull * G * D) + 4ull * VOP2_MAX_FRAMES * G + VOP2_USER_RESERVED_SMALL +
           VOP2_USER_RESERVED_AREA;
}

// Hands out consecutive regions and stores absolute addresses, including the table of set pointers
// that lies in the buffer itself. The buffer therefore must not be moved or copied to another
// place after init.
void carve(Vop2EnrollDataType* d, uint8_t* b) {
    const uint32_t G = d->ubm.gmm.numGaussians, D = d->ubm.gmm.dim;
    Voiceprint2_feature_extraction_init(&d->main, b, nullptr);
    b += VOP2_FEX_BUFFER_SIZE;
    Voiceprint2_feature_extraction_init(&d->augmented, b, nullptr);
    b += VOP2_FEX_BUFFER_SIZE;
    Voiceprint2_gmm_compute_init(&d->gmm, &d->ubm.gmm, b, nullptr);
    b += pad8(4ull * G + 8ull * G * D);
    d->occupancy = reinterpret_cast<float*>(b);
    b += 256ull * G;
    d->firstOrder = reinterpret_cast<float**>(b);
    b += 8ull * VOP2_ENROLL_MAX_SETS;
    d->firstOrderData = reinterpret_cast<float*>(b);
    for (int s = 0; s < VOP2_ENROLL_MAX_SETS; ++s) d->firstOrder[s] = reinterpret_cast<float*>(b + s * pad8(4ull * G * D));
    b += VOP2_ENROLL_MAX_SETS * pad8(4ull * G * D);
    d->posteriors = reinterpret_cast<float*>(b);
    b += 4ull * VOP2_MAX_FRAMES * G;
    d->reservedSmall = b;
    d->reservedArea = b + VOP2_USER_RESERVED_SMALL;
}

// Resets an extractor, runs it over a recording and finalizes it.
int32_t extract(Vop2FeatureExtractionDataType* e, const Voiceprint2UserRecording& r) {
    Voiceprint2_feature_extraction_reinit(e, 0);
    // The cap keeps the length within what the int32_t parameter can carry.
    Voiceprint2_feature_extraction_process(e, r.samples, int32_t(std::min<uint32_t>(r.numSamples, VOP2_MAX_SAMPLES)));
    return Voiceprint2_feature_extraction_finalize(e);
}

// Adds a statistic set: the extractor's when it finalized, else an empty one.
void add_set(Vop2EnrollDataType* d, const Vop2FeatureExtractionDataType* e, int32_t extracted) {
    // With 11 recordings of three sets each, finalizing uses at most 33 of the 64 slots.
    if (d->numSets >= VOP2_ENROLL_MAX_SETS) return;
    if (extracted == VOP2_OK) {
        Voiceprint2_enroll_accumulate_stat(d, e);
    } else {
        // A zeroed set adds nothing when the sets are merged, so a failed augmentation weakens the
        // statistics without spoiling them.
        const uint64_t G = d->ubm.gmm.numGaussians, D = d->ubm.gmm.dim;
        memset(d->occupancy + d->numSets * G, 0, 4 * G);
        memset(d->firstOrder[d->numSets], 0, 4 * G * D);
    }
    // The slot is counted here and not in Voiceprint2_enroll_accumulate_stat, which only fills the
    // slot at numSets. Calling that function directly twice would overwrite the same set.
    d->numSets += 1;
}

// Init zeroes the state before carving, so a null occupancy marks a state that has had no buffer
// yet.
bool carved(const Vop2EnrollDataType* d) { return d != nullptr && d->occupancy != nullptr; }

}  // namespace

extern "C" {

int32_t Voiceprint2_enroll_load_default_param(Vop2EnrollParamType* param) {
    if (param == nullptr) return VOP2_ERR_NULL;
    param->flag = 1;
    param->ubm = Voiceprint2_builtin_ubm();
    param->imposter = Voiceprint2_builtin_imposter();
    return VOP2_OK;
}

int32_t Voiceprint2_enroll_init_n(Vop2EnrollDataType* d, const Vop2EnrollParamType* param, uint64_t ubmSize,
                                  void* buffer, uint32_t* size) {
    if (d == nullptr || param == nullptr || param->ubm == nullptr || param->imposter == nullptr) return VOP2_ERR_NULL;
    // Clearing first means that a later failure, or a call that only asks for the size, leaves an
    // uncarved state. Running such a query on a live enrollment drops its progress.
    memset(d, 0, sizeof *d);
    const uint64_t limit = ubmSize == 0 ? UINT64_MAX : ubmSize;
    if (Voiceprint2_model_decode_ubm_n(param->ubm, limit, &d->ubm) != VOP2_OK) {
        // The first attempt may have filled some fields before failing, so they are wiped before
        // the blob is tried as a bare GMM container.
        memset(&d->ubm, 0, sizeof d->ubm);
        if (Voiceprint2_model_decode_gmm_container_n(param->ubm, limit, &d->ubm.gmm) != VOP2_OK)
            return VOP2_ERR_CONTAINER;
    }
    // Features have 60 values: a model of another dimension cannot score them.
    if (d->ubm.gmm.dim != VOP2_FEATURE_DIM) return VOP2_ERR_CONTAINER;
    // A bad impostor set does not fail init, since the statistics and adaptation here use only the
    // background model. The null vectors mark its features as unusable.
    if (Voiceprint2_model_decode_header(param->imposter, &d->imposter.header) == VOP2_OK &&
        Voiceprint2_model_decode_imposter_feature(param->imposter, &d->imposter) != VOP2_OK)
        d->imposter.vectors = nullptr;
    const uint64_t bytes = work_size(d->ubm.gmm.numGaussians, d->ubm.gmm.dim);
    if (bytes > UINT32_MAX) return VOP2_ERR_CONTAINER;
    // Callers usually come here twice: with a null buffer to learn the size, then with memory of
    // at least that size. The buffer's length is not passed in, so it cannot be checked.
    if (buffer != nullptr) {
        if (reinterpret_cast<uintptr_t>(buffer) % 8 != 0) return VOP2_ERR_NULL;
        carve(d, static_cast<uint8_t*>(buffer));
        Voiceprint2_enroll_reinit(d);
    }
    if (size != nullptr) *size = uint32_t(bytes);
    return VOP2_OK;
}

int32_t Voiceprint2_enroll_init(Vop2EnrollDataType* d, const Vop2EnrollParamType* param, void* buffer,
                                uint32_t* size) {
    return Voiceprint2_enroll_init_n(d, param, 0, buffer, size);
}

int32_t Voiceprint2_enroll_reinit(Vop2EnrollDataType* d) {
    if (!carved(d)) return VOP2_ERR_NULL;
    Voiceprint2_feature_extraction_reinit(&d->main, 0);
    Voiceprint2_feature_extraction_reinit(&d->augmented, 0);
    Voiceprint2_gmm_compute_reinit(&d->gmm, nullptr);
    // The old sums may stay in the buffer, because a slot is zeroed before it is filled and
    // adaptation clears set 0 when there are no sets.
    d->numRecordings = d->numSets = d->adapted = 0;
    return VOP2_OK;
}

int32_t Voiceprint2_enroll_process(Vop2EnrollDataType* d, const int16_t* samples, int32_t n) {
    if (carved(d)) Voiceprint2_feature_extraction_process(&d->main, samples, n);
    return VOP2_OK;
}

// Closes the current recording and adds three sets: the recording itself, its noisy copy and its
// reverberant copy. The clean set has to be added before the main extractor is reset, because
// accumulation reads its features.
int32_t Voiceprint2_enroll_finalize_one_recording(Vop2EnrollDataType* d) {
    if (!carved(d)) return VOP2_ERR_RECORDING;
    // A refused recording is dropped, so the next one starts afresh.
    auto refuse = [d]() {
        Voiceprint2_feature_extraction_reinit(&d->main, 0);
        return VOP2_ERR_RECORDING;
    };
    if (d->main.framesAvailable == 0) return refuse();
    if (d->numRecordings >= VOP2_ENROLL_MAX_RECORDINGS) return VOP2_ERR_TOO_MANY;
    if (Voiceprint2_feature_extraction_finalize(&d->main) != VOP2_OK || d->main.numSamples == 0) return refuse();
    d->numRecordings += 1;
    add_set(d, &d->main, VOP2_OK);

    const Voiceprint2UserRecording clean(d->main.samples, unsigned(d->main.numSamples));
    // The mixer needs noise at least as long as the speech. A recording beyond these 106976
    // samples would give an empty noisy copy.
    const Voiceprint2UserRecording noise(Voiceprint2_builtin_noise, VOP2_BUILTIN_NOISE_SAMPLES);
    const Voiceprint2UserRecording noisy = Voiceprint2NoiseMixer::MixNoise(clean, noise, kNoiseSnr);
    // One extractor serves both copies, so the noisy features must be accumulated before the
    // reverberant copy resets it.
    add_set(d, &d->augmented, extract(&d->augmented, noisy));
    const Voiceprint2UserRecording reverb =
        Voiceprint2NoiseMixer::voiceprint2_conv(clean, Voiceprint2_builtin_impulse_response, VOP2_BUILTIN_IR_TAPS, 0);
    add_set(d, &d->augmented, extract(&d->augmented, reverb));

    Voiceprint2_feature_extraction_reinit(&d->main, 0);
    return VOP2_OK;
}

int32_t Voiceprint2_enroll_finilize_one_recording(Vop2EnrollDataType* d) {
    return Voiceprint2_enroll_finalize_one_recording(d);
}

int32_t Voiceprint2_enroll_accumulate_stat(Vop2EnrollDataType* d, const Vop2FeatureExtractionDataType* e) {
    if (!carved(d) || e == nullptr || e->features == nullptr || d->numSets >= VOP2_ENROLL_MAX_SETS) return VOP2_OK;
    const uint64_t G = d->ubm.gmm.numGaussians, D = d->ubm.gmm.dim;
    float* N = d->occupancy + d->numSets * G;
    float* F = d->firstOrder[d->numSets];
    memset(N, 0, 4 * G);
    memset(F, 0, 4 * G * D);
    // The posterior table has one row per frame up to VOP2_MAX_FRAMES, so the frame count is
    // clamped to stay inside it.
    const int32_t T = std::min(std::max(e->framesAvailable, 0), int32_t(VOP2_MAX_FRAMES));
    for (int32_t t = 0; t < T; ++t) {
        float* gamma = d->posteriors + t * G;
        Voiceprint2_gmm_compute_log_posterior_probabilities_one_frame(&d->gmm, e->features[t], 0, gamma);
        // The row is rewritten in place, and the values it holds afterwards weight the sums below.
        // A value of 0.25 for a feature of 2.0 adds 0.25 to N and 0.5 to F.
        Voiceprint2_gmm_sum_log_prob_one_frame(&d->ubm.gmm, gamma, gamma, nullptr);  // in place
        const float* x = e->features[t];
        for (uint64_t g = 0; g < G; ++g) {
            N[g] += gamma[g];
            for (uint64_t k = 0; k < D; ++k) F[g * D + k] += gamma[g] * x[k];
        }
    }
    return VOP2_OK;
}

int32_t Voiceprint2_enroll_map_adaptation(Vop2EnrollDataType* d) {
    // A second pass would take the finished weights for occupancies and the means for sums, so an
    // adapted state is left as it is.
    if (!carved(d) || d->adapted) return VOP2_OK;
    const uint64_t G = d->ubm.gmm.numGaussians, D = d->ubm.gmm.dim;
    float* N0 = d->occupancy;
    float* F0 = d->firstOrder[0];
    if (d->numSets == 0) {  // no statistics: set 0 holds nothing yet
        memset(N0, 0, 4 * G);
        memset(F0, 0, 4 * G * D);
    }
    for (int32_t s = 1; s < d->numSets; ++s) {
        const float* Ns = d->occupancy + s * G;
        const float* Fs = d->firstOrder[s];
        for (uint64_t g = 0; g < G; ++g) N0[g] += Ns[g];
        for (uint64_t i = 0; i < G * D; ++i) F0[i] += Fs[i];
    }
    float total = 0.0f;
    for (uint64_t g = 0; g < G; ++g) {
        // The floor of 1e-8 only protects the division, while alpha uses the unfloored n. With n =
        // 3 and a sum of 6, alpha is 0.75 and the data mean 2.0, so a model mean of 1.0 moves to
        // 1.75. With n = 0 the model mean is kept.
        const float n = N0[g], kept = std::max(n, 1e-8f);
        N0[g] = kept;
        const float alpha = n / (n + 1.0f);
        for (uint64_t k = 0; k < D; ++k)
            F0[g * D + k] = alpha * F0[g * D + k] / kept + (1.0f - alpha) * vop2::rd_f32(d->ubm.gmm.means, g * D + k);
        total += n;
    }
    float sum = 0.0f;
    // The share of the occupancy counts twice as much as the old weight. Two Gaussians with
    // weights of 0.5 and occupancies of 3 and 1 get 2.0 and 1.0, which normalize to about 0.67 and
    // 0.33.
    for (uint64_t g = 0; g < G; ++g) {
        // Without any occupancy the weights stay the UBM's.
        N0[g] = vop2::rd_f32(d->ubm.gmm.weights, g) + (total > 0.0f ? 2.0f * N0[g] / total : 0.0f);
        sum += N0[g];
    }
    if (sum > 0.0f)
        for (uint64_t g = 0; g < G; ++g) N0[g] /= sum;
    // Sets added after this point are not merged until a reinit clears the flag.
    d->adapted = 1;
    return VOP2_OK;
}

int32_t Voiceprint2_enroll_model_get_buffersize(const Vop2EnrollDataType* d, uint32_t* size) {
    if (d == nullptr || size == nullptr) return VOP2_ERR_NULL;
    *size = uint32_t(Voiceprint2_user_model_size(d->ubm.gmm.numGaussians, d->ubm.gmm.dim));
    return VOP2_OK;
}

int32_t Voiceprint2_model_serialize_n(const Vop2EnrollDataType* d, uint8_t* buffer, uint64_t capacity,
                                      uint32_t* size) {
    if (d == nullptr) return VOP2_ERR_NULL;
    const uint64_t S = Voiceprint2_user_model_size(d->ubm.gmm.numGaussians, d->ubm.gmm.dim);
    // The size is reported before the readiness check, so it can be asked for while recordings are
    // still being added.
    if (size != nullptr) *size = uint32_t(S);
    if (buffer == nullptr) return VOP2_OK;
    if (!carved(d) || !d->adapted) return VOP2_ERR_NOT_READY;
    return vop2::write_user_model(d->ubm.gmm, d->occupancy, d->firstOrder[0], uint32_t(d->numRecordings), buffer,
                                  capacity);
}

int32_t Voiceprint2_model_serialize(const Vop2EnrollDataType* d, uint8_t* buffer, uint32_t* size) {
    // The unlimited capacity turns off the bound, so the buffer must already hold the reported
    // size.
    return Voiceprint2_model_serialize_n(d, buffer, UINT64_MAX, size);
}

int32_t Voiceprint2_enroll_model_serialize_n(Vop2EnrollDataType* d, uint8_t* buffer, uint64_t capacity) {
    // Adaptation does nothing on an uncarved state and still returns OK. The readiness check in
    // the next call is what reports that case when a buffer is given.
    Voiceprint2_enroll_map_adaptation(d);
    return Voiceprint2_model_serialize_n(d, buffer, capacity, nullptr);
}

int32_t Voiceprint2_enroll_model_serialize(Vop2EnrollDataType* d, uint8_t* buffer) {
    return Voiceprint2_enroll_model_serialize_n(d, buffer, UINT64_MAX);
}

}  // extern "C"
