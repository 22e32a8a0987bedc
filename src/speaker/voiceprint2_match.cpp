// Speaker matching (see voiceprint2_match.h).
#include "speaker/voiceprint2_match.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "speaker/voiceprint2_builtin.h"
#include "speaker/voiceprint2_util.h"

// 4 + 4 bytes plus an 8-byte pointer; the build stops on a target with narrower pointers.
static_assert(sizeof(Vop2MatchParamType) == 16, "matching parameters");
static_assert(sizeof(Vop2MatchResultType) == 16, "matching result");

namespace {

// Work space for G Gaussians of D values, computed in 64 bits so that large counts cannot wrap
// before the size check in init: G 256 and D 60 need 1024 + 122880 = 123904 bytes.
uint64_t gmm_bytes(uint64_t G, uint64_t D) { return 4 * G + 8 * G * D; }

bool ready(const Vop2MatchDataType* d) { return d != nullptr && d->initialised == 1; }

// Log-sum over the Gaussians of one vector under the user (which 1) or UBM.
float log_sum(Vop2MatchDataType* d, const float* x, int32_t which) {
    // Used as scratch: each call writes its scores from the start of frameScores again, so nothing
    // there outlasts the next call.
    float* L = d->frameScores;
    float lse = 0.0f;
    Voiceprint2_gmm_compute_log_posterior_probabilities_one_frame(&d->gmm, x, which, L);
    Voiceprint2_gmm_sum_log_prob_one_frame(&d->model.gmm, L, nullptr, &lse);
    return lse;
}

// Accepts a score that is a number at or above the threshold, and only once a
// finalize has scored the utterance since the last reinit (lastFrames is set
// then): a failed utterance never keeps the previous accept.
void decide(Vop2MatchDataType* d, float score) {
    d->decision = (d->lastFrames > 0 && score == score && score >= d->threshold) ? 1u : 0u;  // NaN rejects
}

}  // namespace

extern "C" {

int32_t Voiceprint2_match_init(Vop2MatchDataType* d, const Vop2MatchParamType* param, void* buffer, uint32_t* size) {
    if (d == nullptr || param == nullptr || param->model == nullptr) return VOP2_ERR_NULL;
    // Clearing first leaves initialised at 0 on each early return below, so the calls that test it
    // answer VOP2_ERR_NOT_READY.
    memset(d, 0, sizeof *d);
    const int32_t r = Voiceprint2_model_decode_user_model_n(param->model, param->modelSize, &d->model);
    if (r != VOP2_OK) return r;
    // Features have 60 values: a model of another dimension cannot score them.
    if (d->model.gmm.dim != VOP2_FEATURE_DIM) return VOP2_ERR_CONTAINER;
    const uint64_t G = d->model.gmm.numGaussians, D = d->model.gmm.dim;
    const uint64_t bytes = uint64_t(param->modelSize) + 4ull * VOP2_MAX_FRAMES * G + gmm_bytes(G, D) + VOP2_FEX_BUFFER_SIZE;
    if (bytes > UINT32_MAX) return VOP2_ERR_CONTAINER;
    d->param = *param;
    d->modelSize = param->modelSize;
    if (buffer != nullptr) {
        // The pointer tables and 64-bit FFT output at the front of the buffer need this alignment.
        // A misaligned buffer is reported with the same code as a null argument.
        if (reinterpret_cast<uintptr_t>(buffer) % 8 != 0) return VOP2_ERR_NULL;
        uint8_t* b = static_cast<uint8_t*>(buffer);
        Voiceprint2_feature_extraction_init(&d->fex, b, nullptr);
        b += VOP2_FEX_BUFFER_SIZE;
        Voiceprint2_gmm_compute_init(&d->gmm, &d->model.gmm, b, nullptr);
        b += gmm_bytes(G, D);
        d->frameScores = reinterpret_cast<float*>(b);
        b += 4ull * VOP2_MAX_FRAMES * G;
        // The model copy goes last because its length is arbitrary and would spoil the alignment
        // of anything placed after it.
        d->modelCopy = b;
        memcpy(d->modelCopy, param->model, param->modelSize);
        // Must precede the reinit call, which refuses to run on a state that is not initialised.
        d->initialised = 1;
        Voiceprint2_match_reinit(d);
        // Set here and not in reinit, so a threshold configured by the caller survives from one
        // utterance to the next.
        d->threshold = VOP2_MATCH_DEFAULT_THRESHOLD;
    }
    if (size != nullptr) *size = uint32_t(bytes);
    return VOP2_OK;
}

int32_t Voiceprint2_match_reinit(Vop2MatchDataType* d) {
    if (!ready(d)) return VOP2_ERR_NOT_READY;
    Voiceprint2_feature_extraction_reinit(&d->fex, 1);
    // Makes the next utterance skip its leading silence again; the feature reinit does not touch
    // this flag.
    d->fex.started = 0;
    // The copy decoded at init decodes again; its pointers move into the copy.
    if (Voiceprint2_model_decode_user_model_n(d->modelCopy, d->modelSize, &d->model) != VOP2_OK) {
        // A copy that no longer decodes locks the state: later calls are refused until init runs
        // again.
        d->initialised = 0;
        return VOP2_ERR_NOT_READY;
    }
    // Reuses the region handed over at init, and relies on userK pointing to its start.
    Voiceprint2_gmm_compute_init(&d->gmm, &d->model.gmm, d->gmm.userK, nullptr);
    Voiceprint2_gmm_compute_reinit(&d->gmm, d->model.adaptedMeans);
    if (Voiceprint2_model_decode_imposter_feature_n(Voiceprint2_builtin_imposter(), VOP2_BUILTIN_IMPOSTER_SIZE,
                                                   &d->imposter) != VOP2_OK)
        d->imposter.vectors = nullptr;
    // An impostorScore of 0 also means not yet computed, which makes the next scoring run the
    // cohort.
    d->snr = d->impostorScore = d->uvScore = 0.0f;
    d->lastFrames = 0;
    d->uvSet = 0;
    d->svScore = NAN;  // no score until a finalize succeeds
    d->decision = 0;
    d->fusedScore = VOP2_NO_FUSED_SCORE;
    const bool v200 = d->model.header.version == 200;
    // Each reinit restores these three, so values from Voiceprint2_match_set_param must be set
    // again for every utterance.
    d->weight = v200 ? 0.5f : 1.0f;
    d->offset = v200 ? -3.0f : -2.5f;
    d->scale = v200 ? 30.0f : 20.0f;
    return VOP2_OK;
}

int32_t Voiceprint2_match_set_param(Vop2MatchDataType* d, int32_t index, float value) {
    if (d == nullptr) return VOP2_ERR_NULL;
    if (index == 0) d->weight = value;
    if (index == 1) d->offset = value;
    if (index == 2) d->scale = value;
    return VOP2_OK;
}

int32_t Voiceprint2_match_process(Vop2MatchDataType* d, const int16_t* samples, int32_t n) {
    if (!ready(d)) return VOP2_ERR_NOT_READY;
    Voiceprint2_feature_extraction_process(&d->fex, samples, n);
    d->framesAvailable = d->fex.framesAvailable;
    return VOP2_OK;
}

int32_t Voiceprint2_match_finalize(Vop2MatchDataType* d) {
    if (!ready(d)) return VOP2_ERR_NOT_READY;
    // Without new frames since the last success the stored scores still hold, and the costly
    // scoring is skipped.
    if (d->lastFrames > 0 && d->fex.framesAvailable == d->lastFrames) return VOP2_OK;
    const int32_t r = Voiceprint2_feature_extraction_finalize(&d->fex);
    if (r != VOP2_OK) return r;
    const int32_t T = d->fex.framesAvailable;
    float sum[2] = {0.0f, 0.0f};
    int32_t count[2] = {0, 0};
    for (int32_t t = 0; t < T; ++t) {
        // The bands are computed a second time because the feature stage keeps those of its last
        // frame only.
        Voiceprint2_log_filterbank(&d->fex, t);
        float m = 0.0f;
        for (int b = 0; b < VOP2_MEL_BANDS; ++b) m += d->fex.logBands[b];
        const int s = d->fex.speech[t] ? 1 : 0;
        sum[s] += m / float(VOP2_MEL_BANDS);
        count[s] += 1;
    }
    // Without non-speech frames this is not a number, and the score with it.
    d->snr = count[0] > 0 && count[1] > 0 ? sum[1] / float(count[1]) - sum[0] / float(count[0]) : NAN;
    // Needs the snr set just above. lastFrames follows the scoring, since a positive value is what
    // lets decide accept.
    Voiceprint2_match_calculate_sv_score(d);
    d->lastFrames = T;
    return VOP2_OK;
}

void Voiceprint2_match_calculate_sv_score(Vop2MatchDataType* d) {
    if (!ready(d)) return;
    float llr = 0.0f;
    int32_t speech = 0;
    for (int32_t t = 0; t < d->fex.framesAvailable; ++t) {
        if (!d->fex.speech[t]) continue;
        const float* x = d->fex.features[t];
        llr += log_sum(d, x, 1) - log_sum(d, x, 0);
        ++speech;
    }
    // The extra 1 avoids a division by zero and pulls short utterances towards 0: a sum of 200
    // over 99 speech frames gives 2.
    llr /= float(speech + 1);
    // The cohort score depends on the models and not on the audio, so it is kept until the next
    // reinit.
    if (d->impostorScore == 0.0f) d->impostorScore = Voiceprint2_match_calculate_imposter_score(d);
    const float snrTerm = d->model.header.version == 200 ? 0.5f * d->snr : d->snr;
    // With llr 10, snr 4 and impostorScore 2 this gives 10 - 4 - 2 + 3 = 7, or 9 for version 200,
    // where the snr counts half.
    d->svScore = llr - snrTerm - d->impostorScore + 3.0f;
}

float Voiceprint2_match_calculate_imposter_score(Vop2MatchDataType* d) {
    // Without usable impostor vectors the correction is simply 0. Equal dimensions matter because
    // the rows are read with a stride of 60.
    if (!ready(d) || d->imposter.vectors == nullptr || d->imposter.sub.dim != d->model.gmm.dim) return 0.0f;
    const uint32_t n = std::min<uint32_t>(d->imposter.sub.count, VOP2_MAX_IMPOSTERS);
    if (n == 0) return 0.0f;
    float s[VOP2_MAX_IMPOSTERS];
    float y[VOP2_FEATURE_DIM];
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t k = 0; k < VOP2_FEATURE_DIM; ++k) y[k] = vop2::rd_f32(d->imposter.vectors, uint64_t(i) * VOP2_FEATURE_DIM + k);
        // UBM minus user, the reverse of the speech score, so the vectors most like the user come
        // first after sorting.
        s[i] = log_sum(d, y, 0) - log_sum(d, y, 1);
    }
    // Sorts s in place and yields the 100th smallest, or the largest when there are fewer vectors.
    // Values equal to tau are left out of the sum, but the divisor stays 100: s of -3, -1 and 2
    // give (3 + 1) / 100 = 0.04.
    const float tau = kthSmallest(s, 0, int32_t(n) - 1, VOP2_IMPOSTER_COHORT);
    float score = 0.0f;
    for (uint32_t i = 0; i < n; ++i)
        if (s[i] < tau) score += -s[i];
    return score / float(VOP2_IMPOSTER_COHORT);
}

int32_t Voiceprint2_match_set_ozm_uv_score(Vop2MatchDataType* d, float score) {
    if (!ready(d)) return VOP2_ERR_NOT_READY;
    d->uvScore = score;
    // A flag is needed because 0 is a valid score; once set, the decision uses the fused score
    // until reinit.
    d->uvSet = 1;
    return VOP2_OK;
}

int32_t Voiceprint2_match_set_threshold_config(Vop2MatchDataType* d, const float* threshold) {
    if (!ready(d)) return VOP2_ERR_NOT_READY;
    // The negated range test also catches NaN. A rejected value leaves the old threshold in force.
    if (threshold == nullptr || !(*threshold >= -32768.0f && *threshold <= 32767.0f)) return VOP2_ERR_NOT_READY;
    d->threshold = *threshold;
    return VOP2_OK;
}

int32_t Voiceprint2_match_getresult(Vop2MatchDataType* d, Vop2MatchResultType* result) {
    if (!ready(d)) return VOP2_ERR_NOT_READY;
    // With weight 1, offset -2.5 and scale 20, svScore 8 and uvScore 20 give t = 10 and a fused
    // score of 20 * (-2.5 + 5) = 50, which just meets the default threshold.
    const float t = d->weight * d->svScore + 0.1f * d->uvScore;
    const float fused = d->scale * (d->offset + 0.5f * t);
    d->fusedScore = d->uvSet ? fused : VOP2_NO_FUSED_SCORE;
    decide(d, d->uvSet ? fused : d->svScore);
    if (result != nullptr) *result = Vop2MatchResultType{d->decision, d->svScore, d->fusedScore, d->decision};
    return VOP2_OK;
}

void Voiceprint2_match_update_decision(Vop2MatchDataType* d) {
    if (!ready(d)) return;
    // Applies a changed threshold to the scores at hand. fusedScore is the one from the last
    // Voiceprint2_match_getresult, so that must run first after a new user-verification score or
    // weight.
    decide(d, d->uvSet ? d->fusedScore : d->svScore);
}

void swap(float* a, float* b) {
    if (a == nullptr || b == nullptr) return;
    const float t = *a;
    *a = *b;
    *b = t;
}

float kthSmallest(float* array, int32_t, int32_t n, int32_t k) {
    if (array == nullptr || n < 0) return 0.0f;
    // Insertion sort by neighbour swaps; n is the last index, not the count. At 500 values the
    // worst case is 124750 swaps.
    for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = i; j > 0 && array[j - 1] > array[j]; --j) swap(&array[j - 1], &array[j]);
    k = std::min(std::max(k, 1), n + 1);
    return array[k - 1];
}

}  // extern "C"
