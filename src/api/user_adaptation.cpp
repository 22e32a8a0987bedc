/*
 * Enrolls a user on a copy of a keyword model. The copy first gets the user and the keyword-user
 * pair, then noisy copies of the speech segments feed a user adapter and an impostor adapter,
 * whose results are written back into the copy. Only then are the recordings rescored, because the
 * scores must measure the adapted model; their failure count decides acceptance. The size query
 * shares the registration step and stops there, so it changes the model it is given.
 */
#include "api/user_adaptation.h"

#include <string.h>

#include "api/keyword_detection_runner.h"
#include "engine/voice_wakeup_feature_extraction.h"
#include "model_format/ozm_register_v5.h"
#include "params/param_keys.h"

namespace {

// Adapter weights: a relevance-MAP update for the user, a small gradient
// step away from the user's speech for the impostor.
constexpr float kUserAdaptationWeight = 1.0f;
constexpr float kImpostorAdaptationWeight = -0.001f;
// Mean-and-variance normalised features.
constexpr int kAdaptationFeatureMode = 1;

// (int)x truncated toward zero, saturated, NaN giving 0.
int truncateToInt(float x) {
    // NaN is the one value that differs from itself; it has to leave here because converting it to
    // int is undefined.
    if (!(x == x)) return 0;
    // As a float this bound is 2147483648, so the test catches exactly the values that do not fit;
    // the next float below, 2147483520, still converts.
    if (x >= 2147483647.0f) return 2147483647;
    if (x <= -2147483648.0f) return -2147483647 - 1;
    return static_cast<int>(x);
}

// Registers the user when the model holds no user of that name, then the
// keyword-user pair; a pair that is already active is kept as it is.
// Codec results go through the status map.
int registerUserAndPair(TavrikSoundModel& model, char* keyword, char* user) {
    if (model.model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    if (isInvalidModelVersion(model.model)) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    if (model.findUserIdByName(user) < 0) {
        const int32_t c = ozm_model_register_user_v5(model.model, user);
        if (c != OZM_OK) return convertErrorCode(c);
    }
    const int32_t c = ozm_model_register_active_user_v5(model.model, keyword, user);
    if (c != OZM_OK && c != OZM_ERR_PAIR_ACTIVE) return convertErrorCode(c);
    return TAVRIK_STATUS_SUCCESS;
}

// Appends the user-mode confidence and score of one recording.
int rescore(TavrikSoundModel& model, TavrikUserRecording& recording, char* keyword, char* user,
            yrk::vector<short>& confidences, yrk::vector<float>& scores) {
    short confidence = 0;
    float score = 0.0f;
    int endFrame = 0;
    const int rc = sml::runsUserKeywordDetection(sml::TAVRIK_USER_VERIFICATION_MODE, model, recording, keyword, user,
                                                 &confidence, &score, &endFrame);
    // A failed run appends nothing, so confidences and scores stay in step with each other.
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    confidences.push_back(confidence);
    scores.push_back(score);
    return TAVRIK_STATUS_SUCCESS;
}

}  // namespace

namespace sml {

void runAdaptation(GmmAdapt& user, GmmAdapt& impostor, TavrikUserRecording& recording, bool flush) {
    VoiceWakeupFeatureExtraction frontEnd;
    // When the front end cannot start, neither adapter receives a vector from this recording and
    // the caller is not told.
    if (frontEnd.Init() != 0) return;
    const short* samples = recording.getSamples();
    // Integer division drops the incomplete last hop: 1000 samples at 160 per hop give 6 hops, or
    // 960 samples. A null buffer gives 0 hops, so the copy below never reads from it.
    const long hops = samples == nullptr ? 0 : static_cast<long>(recording.getNumSamples() / VWFE_HOP);
    // The front end gets a copy of each hop: the recording's buffer may be
    // shared with other recordings.
    short hop[VWFE_HOP];
    vwfe::extractAll<short>(
        hops,
        [&](long k, short** v) {
            // A negative index asks for what is still buffered: with flush the front end is called
            // with no new samples, otherwise VWFE_DONE is returned at once.
            if (k < 0) return flush ? frontEnd.ExtractFeature(nullptr, kAdaptationFeatureMode, v) : int(VWFE_DONE);
            memcpy(hop, samples + k * VWFE_HOP, sizeof(hop));
            return frontEnd.ExtractFeature(hop, kAdaptationFeatureMode, v);
        },
        [&](short* v) {
            user.accumulate(v, VWFE_DIM);
            impostor.accumulate(v, VWFE_DIM);
            return true;
        });
}

// From the first assignment on, output holds a working copy, so a non-zero status can leave it
// registered or adapted but not accepted, with the score vectors partly filled.
// enrollUserOnKeywordModel returns at once on such a status.
int createUserKeywordModel(TavrikSoundModel& input, char* keyword, char* user,
                           yrk::vector<TavrikUserRecording>& segments, TavrikSoundModel& output,
                           yrk::vector<short>& confidences, yrk::vector<float>& scores,
                           tavrik_noise_mix_purpose purpose, yrk::vector<float> segmentSnrs) {
    if (keyword == nullptr || user == nullptr || segments.size() == 0) return TAVRIK_STATUS_BAD_PARAM;
    int rc = output.assignFrom(input);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    const int k = output.findKeywordIdByName(keyword);
    if (k < 0) return TAVRIK_STATUS_KEYWORD_NOT_FOUND;
    if (output.isUserDefinedKeyword(k)) return TAVRIK_STATUS_NOT_ENROLLABLE;
    rc = registerUserAndPair(output, keyword, user);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;

    const float keywordRelevance = param_keys::read(param_keys::user_keyword_adaptation_relevance);
    // Only the user adapter switches to the relevance for user-defined keywords; the impostor
    // adapter takes keywordRelevance for both purposes.
    const float userRelevance = purpose == TAVRIK_NOISE_MIX_UDK_ENROLLMENT
                                    ? param_keys::read(param_keys::udk_user_adaptation_relevance)
                                    : keywordRelevance;
    yrk::vector<TavrikUserRecording> noisy;
    mixNoise(purpose, segments, noisy, segmentSnrs);

    // The pair's states and Gaussians are checked here, before anything is
    // adapted or written back.
    TavrikTrainedUserModel userModel, impostorModel;
    if (output.getTrainedUserData(keyword, user, userModel, impostorModel) != TAVRIK_STATUS_SUCCESS) {
        return TAVRIK_STATUS_INVALID_MODEL;
    }
    if (purpose != TAVRIK_NOISE_MIX_PDK_ENROLLMENT && purpose != TAVRIK_NOISE_MIX_UDK_ENROLLMENT) {
        return TAVRIK_STATUS_FAILURE;
    }
    // The front end delivers 39 features; wider Gaussians cannot be adapted.
    if (output.model->body.v5.user_physical_state.num_user_physical_states_dimension > GMM_ADAPT_FEATURE_DIM) {
        return TAVRIK_STATUS_INVALID_MODEL;
    }

    GmmAdapt userAdapter, impostorAdapter;
    userAdapter.init(userModel);
    userAdapter.setR(userRelevance);
    impostorAdapter.init(impostorModel);
    impostorAdapter.setR(keywordRelevance);
    // The statistics of all noisy recordings are pooled before the single update below, so the
    // order of the recordings does not make one adapt on the result of another.
    for (unsigned long i = 0; i < noisy.size(); ++i) runAdaptation(userAdapter, impostorAdapter, noisy[i], true);
    userAdapter.updateModel(kUserAdaptationWeight);
    impostorAdapter.updateModel(kImpostorAdaptationWeight);
    userAdapter.getTrainedUserModel(userModel);
    impostorAdapter.getTrainedUserModel(impostorModel);
    rc = output.setTrainedUserData(keyword, user, userModel, impostorModel);
    if (rc != TAVRIK_STATUS_SUCCESS) return TAVRIK_STATUS_INVALID_MODEL;

    // A rescoring that fails is reported rather than counted as a score.
    for (unsigned long i = 0; i < segments.size(); ++i) {
        rc = rescore(output, segments[i], keyword, user, confidences, scores);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    }
    // For this purpose the noisy copies count as well: 3 segments with 6 noisy copies give 9 new
    // scores, and the failure limit below grows with them.
    if (purpose == TAVRIK_NOISE_MIX_UDK_ENROLLMENT) {
        for (unsigned long i = 0; i < noisy.size(); ++i) {
            rc = rescore(output, noisy[i], keyword, user, confidences, scores);
            if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        }
    }

    const float ratio = purpose == TAVRIK_NOISE_MIX_UDK_ENROLLMENT ? param_keys::read(param_keys::udk_user_max_failed_ratio)
                                                                   : param_keys::read(param_keys::user_keyword_max_failed_ratio);
    // The whole vector is judged, including scores the caller had in it before the call.
    const unsigned long n = scores.size();
    const float product = ratio * static_cast<float>(n);
    const int64_t limit = truncateToInt(product);
    int64_t bad = 0;
    for (unsigned long i = 0; i < n; ++i) {
        if (scores[i] < kFailedUserScore) ++bad;
    }
    // The limit is truncated and the comparison is strict. With a ratio of 0.5 and 5 scores the
    // product 2.5 becomes 2, so one failed score is accepted and two are rejected; a limit of 0
    // accepts nothing.
    return bad < limit ? TAVRIK_STATUS_SUCCESS : TAVRIK_STATUS_ENROLLMENT_REJECTED;
}

int getUserKeywordModelSize(TavrikSoundModel& model, char* keyword, char* user, unsigned int& size) {
    const int k = model.findKeywordIdByName(keyword);
    if (k < 0) return TAVRIK_STATUS_KEYWORD_NOT_FOUND;
    if (model.isUserDefinedKeyword(k)) return TAVRIK_STATUS_BAD_PARAM;
    const int rc = registerUserAndPair(model, keyword, user);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // Read after the registration, so that the user and the pair are included in the byte count.
    size = model.getBinaryModelSize();
    return TAVRIK_STATUS_SUCCESS;
}

}  // namespace sml
