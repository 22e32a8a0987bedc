// User-defined keyword functions of the public interface.
#include "api/user_defined_keyword.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "api/big_model_enrollment.h"
#include "api/epd_params_copy.h"
#include "api/merged_language_model.h"
#include "api/udk_user_enrollment.h"
#include "api/user_adaptation.h"
#include "model/tavrik_big_sound_model.h"
#include "model/tavrik_user_recording.h"
#include "model_format/ozm_serializer_v5.h"
#include "model_format/ozm_sort_v5.h"
#include "params/param_keys.h"
#include "udk/udk_thresholds.h"

namespace {

// The ids are separate bits added into one value: 1 + 4 = 5, and 1 + 4 + 8 = 13.
constexpr unsigned int kIdsWithoutNetwork = 5;  // ids 1 and 4
constexpr unsigned int kIdsWithNetwork = 13;    // ids 1, 4 and 8

bool missingModel(const tavrik_language_model_type* lm) { return lm == nullptr || lm->data == nullptr || lm->size == 0; }

// Copies of the caller's n recordings, and per recording its longest speech
// segment (most samples, the first of equals): 0, or 14 for a recording
// without a segment of at least one sample.
tavrik_status_type longestSegments(uint32_t n, tavrik_user_recording** recordings, tavrik_epd_params* params,
                                   yrk::vector<TavrikUserRecording>& copies,
                                   yrk::vector<TavrikUserRecordingSegment>& longest) {
    // The copies are left with the caller as well, since createUserDefinedKeywordModel needs the
    // whole recordings again for the speaker enrollment and the network model.
    for (uint32_t i = 0; i < n; ++i) copies.push_back(TavrikUserRecording(recordings[i]));
    for (unsigned long i = 0; i < copies.size(); ++i) {
        yrk::vector<TavrikUserRecordingSegment> segments = TavrikUserRecordingSpliter::split(copies[i], params, 0);
        unsigned long best = 0;
        bool found = false;
        for (unsigned long j = 0; j < segments.size(); ++j) {
            // Empty segments are passed over before they can set found; otherwise the initial best
            // of 0 could name a segment without samples.
            if (segments[j].getNumSamples() == 0) continue;
            // The first non-empty segment is taken unconditionally and later ones must be strictly
            // longer. Lengths of 0, 800, 1200 and 1200 samples pick index 1 first, then index 2,
            // and stay there.
            if (!found || segments[j].getNumSamples() > segments[best].getNumSamples()) best = j;
            found = true;
        }
        // One recording without speech fails the whole set, and longest then holds fewer entries
        // than copies. After success both have n entries and longest[i] comes from copies[i].
        if (!found) return TAVRIK_STATUS_NO_SPEECH;
        longest.push_back(segments[best]);
    }
    return TAVRIK_STATUS_SUCCESS;
}

// Strips the model and sizes its container.
tavrik_status_type strippedContainerSize(TavrikSoundModel& model, uint32_t acousticSize, uint32_t* size) {
    // The version is checked before anything else because the container size is computed from the
    // version 5 body. The model passed in is itself stripped, so callers hand over one they no
    // longer need in full.
    if (isInvalidModelVersion(model.model)) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    const tavrik_status_type rc = model.strip();
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    return sml::userDefinedKeywordContainerSize(model, acousticSize, size);
}

// Frees a malloc'ed block on every return path.
struct Owned {
    // A size of 0, a size above 32 bits and a failed allocation all end as a null pointer, so one
    // null test covers the three. Taking 64 bits lets a caller pass its sum unnarrowed, and once
    // data is non-null a cast of that size to uint32_t loses nothing.
    explicit Owned(uint64_t n) : data(n == 0 || n > UINT32_MAX ? nullptr : static_cast<uint8_t*>(calloc(n, 1))) {}
    ~Owned() { free(data); }
    uint8_t* data;

private:
    // Copying is ruled out because two owners would free the same block.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

}  // namespace

namespace sml {

tavrik_status_type loadUdkCreator(tavrik_language_model_type* lm, UserDefinedKeywordCreator& creator,
                                  tavrik_acoustic_model_type* acoustic, tavrik_threshold_model_type* threshold) {
    tavrik_language_model_type languageModel;
    tavrik_acoustic_model_type am;
    tavrik_threshold_model_type th;
    if (resolveLanguageModel(lm, &languageModel, &am, &th) != TAVRIK_STATUS_SUCCESS) return TAVRIK_STATUS_BAD_PARAM;
    // The two parts are handed out before the creator is initialised, so they can be set although
    // the function then fails; the status decides whether they may be used.
    if (acoustic != nullptr) *acoustic = am;
    if (threshold != nullptr) *threshold = th;
    // The creator reports success as 1, unlike the status codes here, where success is 0.
    if (creator.init(&languageModel, kUdkCreatorScale, kUdkCreatorOffset, kUdkCreatorRelevance) != 1) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type userDefinedKeywordContainerSize(const TavrikSoundModel& stripped, uint32_t acousticSize,
                                                   uint32_t* size) {
    // The body.v5 member is read below, which is only meaningful for a version 5 model.
    if (isInvalidModelVersion(stripped.model)) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    unsigned int speaker = 0;
    const int rc = getVoP2UserModelSize(nullptr, speaker);
    if (rc != 0) return rc;
    unsigned int header = 0;
    // The header depends on which ids the container will hold, and a non-zero acoustic size is
    // what adds id 8.
    getBigSMUserKeywordModelHeaderSize(acousticSize != 0 ? kIdsWithNetwork : kIdsWithoutNetwork, nullptr, nullptr,
                                       header);
    // The 64-bit body size enters the sum at the first addition, so the later ones cannot wrap at
    // 32 bits: a body of 3000000000 bytes with an acoustic model of 2000000000 bytes gives
    // 5000000000 or more and is refused below.
    const uint64_t total = OZM_GLOBAL_HEADER_SIZE + ozm_model_get_size_v5_u64(&stripped.model->body.v5) +
                           static_cast<uint64_t>(speaker) + acousticSize + header;
    if (total > UINT32_MAX) return TAVRIK_STATUS_BAD_PARAM;
    *size = static_cast<uint32_t>(total);
    return TAVRIK_STATUS_SUCCESS;
}

}  // namespace sml

// Reads the model into a private object, tunes the keyword's thresholds there on one recording and
// serialises the result into out. The caller's capacity is compared with the tuned model's size,
// not with that of the input.
extern "C" tavrik_status_type tuneUserDefinedKeywordModelThreshold(tavrik_model_type* model, const char* keyword,
                                                                   tavrik_user_recording* recording,
                                                                   tavrik_model_type* out) {
    if (model == nullptr || model->data == nullptr || recording == nullptr || keyword == nullptr ||
        model->size == 0 || recording->data == nullptr || out == nullptr || recording->numSamples == 0 ||
        out->data == nullptr || out->size == 0) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    // The creator is used here without a language model being loaded into it; the keyword model
    // and the recording are its inputs.
    UserDefinedKeywordCreator creator;
    TavrikSoundModel m;
    tavrik_status_type rc = m.readFrom(model->data, model->size);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    const TavrikUserRecording copy(recording);
    rc = creator.tuneThresholds(m, const_cast<char*>(keyword), copy);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    if (isInvalidModelVersion(m.model)) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    // The whole model must fit before anything is written.
    const uint64_t bytes = OZM_GLOBAL_HEADER_SIZE + ozm_model_get_size_v5_u64(&m.model->body.v5);
    if (bytes > out->size) return TAVRIK_STATUS_BUFFER_TOO_SMALL;
    return m.writeTo(out->data, out->size);
}

// Answers without recordings by building a mock keyword with the largest phone count allowed,
// registering the user on it, stripping it and sizing the container around it. The figure
// therefore belongs to a word of that many phones, not to the phones of the given keyword.
extern "C" tavrik_status_type getUserDefinedKeywordApproxSize(const char* keyword, const char* user,
                                                              tavrik_language_model_type* lm, uint32_t* size,
                                                              uint32_t maxPhones) {
    if (keyword == nullptr || user == nullptr || missingModel(lm) || size == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    UserDefinedKeywordCreator creator;
    tavrik_acoustic_model_type acoustic;
    tavrik_status_type rc = sml::loadUdkCreator(lm, creator, &acoustic, nullptr);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    const uint32_t minimum = param_keys::read(param_keys::udk_min_phone_count);
    uint32_t maximum = param_keys::read(param_keys::udk_max_phone_count);
    // Zero selects the configured maximum. Another value replaces it, even by a larger one, but
    // may not lie below the configured minimum: with a minimum of 6, a value of 5 is refused and 6
    // is taken.
    if (maxPhones != 0) {
        if (minimum > maxPhones) return TAVRIK_STATUS_BAD_PARAM;
        maximum = maxPhones;
    }
    // Three states a phone must fit the model's 16-bit state counts.
    if (maximum > sml::kUdkMaxPhones) return TAVRIK_STATUS_BAD_PARAM;

    TavrikSoundModel mock;
    char* kw = const_cast<char*>(keyword);
    char* usr = const_cast<char*>(user);
    rc = creator.createMockUserDefinedKeyword(maximum, mock, kw, usr);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    unsigned int enrolled = 0;
    // Called for its side effect: it registers the user and the pair in the mock, so that the
    // container size below includes them. The byte count it returns is not used further.
    rc = sml::getUserKeywordModelSize(mock, kw, usr, enrolled);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    return strippedContainerSize(mock, acoustic.size, size);
}

// Follows the same path as the approximate size, but derives the mock keyword from the longest
// speech segment of each recording instead of from a phone count. The model argument is not used.
extern "C" tavrik_status_type getUserDefinedKeywordSize(tavrik_model_type*, const char* keyword, const char* user,
                                                        tavrik_epd_params* epd, uint32_t n,
                                                        tavrik_user_recording** recordings,
                                                        tavrik_language_model_type* lm, uint32_t* size) {
    if (keyword == nullptr || user == nullptr || n == 0 || recordings == nullptr || lm == nullptr ||
        lm->data == nullptr || size == nullptr || lm->size == 0) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    // Every entry is checked before the first one is copied, so a null in the middle of the array
    // stops the call before any work is done.
    for (uint32_t i = 0; i < n; ++i) {
        if (recordings[i] == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    }
    tavrik_epd_params params;
    if (!sml::copyEpdParamsForBatch(epd, &params)) return TAVRIK_STATUS_FAILURE;
    yrk::vector<TavrikUserRecording> copies;
    yrk::vector<TavrikUserRecordingSegment> longest;
    tavrik_status_type rc = longestSegments(n, recordings, &params, copies, longest);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;

    UserDefinedKeywordCreator creator;
    tavrik_acoustic_model_type acoustic;
    rc = sml::loadUdkCreator(lm, creator, &acoustic, nullptr);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    TavrikSoundModel mock;
    if (mock.model == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    yrk::vector<TavrikUserRecording> kept;
    for (unsigned long i = 0; i < longest.size(); ++i) kept.push_back(longest[i]);
    char* kw = const_cast<char*>(keyword);
    char* usr = const_cast<char*>(user);
    rc = creator.createMockUserDefinedKeyword(kept, mock, kw, usr);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    unsigned int enrolled = 0;
    sml::getUserKeywordModelSize(mock, kw, usr, enrolled);
    return strippedContainerSize(mock, acoustic.size, size);
}

// Builds the container in stages: a keyword model from the longest segments, the speaker enrolled
// on it from the whole recordings, then the network and speaker-verification user models. Each
// stage works in private buffers, so out and matchingScore are untouched until the finished
// container is known to fit.
extern "C" tavrik_status_type createUserDefinedKeywordModel(tavrik_model_type*, const char* keyword, const char* user,
                                                            tavrik_epd_params* epd, uint32_t n,
                                                            tavrik_user_recording** recordings,
                                                            tavrik_language_model_type* lm, tavrik_model_type* out,
                                                            uint16_t* matchingScore) {
    if (keyword == nullptr || user == nullptr || n == 0 || recordings == nullptr || lm == nullptr ||
        lm->data == nullptr || out == nullptr || lm->size == 0 || out->data == nullptr || matchingScore == nullptr ||
        out->size == 0) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (recordings[i] == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    }
    tavrik_epd_params params;
    if (!sml::copyEpdParamsForBatch(epd, &params)) return TAVRIK_STATUS_FAILURE;
    yrk::vector<TavrikUserRecording> copies;
    yrk::vector<TavrikUserRecordingSegment> longest;
    tavrik_status_type rc = longestSegments(n, recordings, &params, copies, longest);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    yrk::vector<TavrikUserRecording> kept;
    yrk::vector<float> snrs;
    for (unsigned long i = 0; i < longest.size(); ++i) {
        // A segment of 5440 samples is left out and one of 5441 is used. Its recording still
        // remains in copies and so takes part in the enrollment further down.
        if (longest[i].getNumSamples() < sml::kUdkMinKeywordSegmentSamples) continue;
        kept.push_back(longest[i]);
        // kept and snrs grow together, so snrs[i] belongs to kept[i] when both go to the creator.
        snrs.push_back(longest[i].snr);
        printf("UDK keyword snr: %f\n", static_cast<double>(longest[i].snr));
    }
    // No segment long enough to make a keyword from: the speaker step would
    // refuse the set anyway.
    if (kept.size() == 0) return TAVRIK_STATUS_BAD_PARAM;

    UserDefinedKeywordCreator creator;
    tavrik_acoustic_model_type acoustic;
    tavrik_threshold_model_type threshold;
    rc = sml::loadUdkCreator(lm, creator, &acoustic, &threshold);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;

    char* kw = const_cast<char*>(keyword);
    char* usr = const_cast<char*>(user);
    TavrikSoundModel keywordModel;
    rc = creator.createUserDefinedKeyword(kept, keywordModel, kw, usr, snrs);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    unsigned int enrolledSize = 0;
    // Besides the size, this leaves the user and the pair registered in keywordModel, which is the
    // model enrolled next. registerUserAndPair accepts a pair that is already active, so
    // registering again is not an error.
    rc = sml::getUserKeywordModelSize(keywordModel, kw, usr, enrolledSize);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // An early test that saves the enrollment work when not even the keyword model would fit; the
    // complete container is measured again before it is written.
    if (out->size < enrolledSize) return TAVRIK_STATUS_BUFFER_TOO_SMALL;

    TavrikSoundModel userModel;
    short score = 0;
    // The whole recordings are passed, not the longest segments, because the enrollment selects
    // its own segments by keyword confidence.
    rc = sml::createUserKeywordModelForUserDefinedKeyword(keywordModel, kw, usr, &params, copies, userModel, score);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    rc = userModel.setUserDefinedKeywords(0);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    rc = userModel.strip();
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    _OZM_ModelTypeV5* body = &userModel.model->body.v5;
    // The sort runs only when the states are not yet in order, and it works on the model in place,
    // so it has to come before the serialisation.
    if (!is_keyword_model_states_sorted(body) && !sort_keyword_model_states(body)) return TAVRIK_STATUS_FAILURE;

    // Measured after stripping, since the buffer must match the model in the form in which it is
    // written.
    const uint64_t modelBytes = OZM_GLOBAL_HEADER_SIZE + ozm_model_get_size_v5_u64(body);
    Owned serialised(modelBytes);
    if (serialised.data == nullptr) return TAVRIK_STATUS_FAILURE;
    rc = userModel.writeTo(serialised.data, static_cast<uint32_t>(modelBytes));
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;

    // The container's version follows from the acoustic model alone and is fixed here, before the
    // first part is merged.
    TavrikBigSoundModel container(acoustic.size != 0 ? SML_MODEL_VERSION_400 : SML_MODEL_VERSION_300);
    rc = container.mergeFrom(serialised.data, static_cast<uint32_t>(modelBytes), 1, kw, usr);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;

    // The network user model needs both the acoustic model and the threshold network; a plain
    // language model leaves both empty and skips this block.
    if (acoustic.data != nullptr && acoustic.size != 0 && threshold.data != nullptr && threshold.size != 0) {
        Owned acousticCopy(acoustic.size);
        Owned thresholdCopy(threshold.size);
        if (acousticCopy.data == nullptr || thresholdCopy.data == nullptr) return TAVRIK_STATUS_FAILURE;
        // acoustic and threshold point into the caller's language-model blob, so the network step
        // is given copies to work on.
        memcpy(acousticCopy.data, acoustic.data, acoustic.size);
        memcpy(thresholdCopy.data, threshold.data, threshold.size);
        tavrik_acoustic_model_type am = {acousticCopy.data, acoustic.size};
        tavrik_threshold_model_type th = {thresholdCopy.data, threshold.size};
        const int nrc = sml::createRnnUserModel(&am, &th, n, copies, kw);
        if (nrc != 0) return nrc;
        // The acoustic copy, as the network step left it, is merged as id 8 with the size of the
        // original acoustic model.
        rc = container.mergeFrom(acousticCopy.data, acoustic.size, 8, kw, usr);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    }

    unsigned int speakerSize = 0;
    int vrc = sml::getVoP2UserModelSize(nullptr, speakerSize);
    if (vrc != 0) return vrc;
    // A lower bound tested before the speaker model is computed: a container that includes it
    // cannot be smaller than it.
    if (out->size < speakerSize) return TAVRIK_STATUS_BUFFER_TOO_SMALL;
    Owned speaker(speakerSize);
    if (speaker.data == nullptr) return TAVRIK_STATUS_FAILURE;
    // This record only borrows the block held by speaker, which stays allocated until the function
    // returns and therefore through the merge below.
    tavrik_model_type speakerModel = {speaker.data, speakerSize};
    vrc = sml::createVoP2UserModel(nullptr, n, kept, &speakerModel);
    if (vrc != 0) return vrc;
    rc = container.mergeFrom(speaker.data, speakerSize, 4, kw, usr);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;

    // The headers and all merged parts are counted here, which the earlier capacity tests did not
    // do.
    if (container.getBinaryModelSize() > out->size) return TAVRIK_STATUS_BUFFER_TOO_SMALL;
    rc = container.writeTo(out->data, out->size);
    // The score is stored only once the container has been written, so a failed call leaves the
    // caller's value as it was.
    if (rc == TAVRIK_STATUS_SUCCESS) *matchingScore = static_cast<uint16_t>(score);
    return rc;
}
