// Big-model enrollment: speaker-verification and network user models, and
// the container roads of the enrollment pair.
#include "api/big_model_enrollment.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "api/epd_params_copy.h"
#include "api/user_adaptation.h"
#include "api/user_enrollment.h"
#include "model/tavrik_big_sound_model.h"
#include "model/tavrik_sound_model.h"
#include "model_format/sml_model.h"
#include "nn/modules/kwd_enroll.h"
#include "platform/android_log.h"
#include "speaker/voiceprint2_builtin.h"
#include "speaker/voiceprint2_enroll.h"
#include "speaker/voiceprint2_match.h"

namespace {

// Takes a caller's container apart into privately owned blocks, enrolls a user into its keyword
// and network models, makes a speaker model, and merges the parts into a fresh container. The size
// road and the create road share the checks in readContainer and loadKeywordEntry; the first adds
// up part sizes, the second builds the parts. Keyword enrollment has to run before the speaker
// model is made, because it fills `chosen`, the segments that model is made from. The create road
// writes the caller's buffer as its last step, so an earlier failure leaves it as it was. The
// speaker and network functions can also be called on their own.
constexpr unsigned int kKeywordModelId = 1;
// The ids are distinct bits, tested with & against the container's indicator: an indicator of 11
// (1 + 2 + 8) means keyword, carried and network entries but no speaker entry.
constexpr unsigned int kCarriedModelId = 2;
constexpr unsigned int kSpeakerModelId = 4;
constexpr unsigned int kNetworkModelId = 8;
constexpr uint32_t kSampleRate = 16000;

// A malloc'ed block released with its owner.
class Block {
public:
    Block() = default;
    ~Block() { free(data); }
    // Drops the old block first, so after a failure the object is empty and not stale. The count
    // is taken in 64 bits so that a length above UINT32_MAX is refused here and not cut down to a
    // smaller one.
    bool allocate(uint64_t n, bool zeroed) {
        free(data);
        data = nullptr;
        size = 0;
        if (n == 0 || n > UINT32_MAX) return false;
        data = static_cast<uint8_t*>(zeroed ? calloc(n, 1) : malloc(n));
        if (data == nullptr) return false;
        size = static_cast<uint32_t>(n);
        return true;
    }
    uint8_t* data = nullptr;
    uint32_t size = 0;

private:
    // Two copies would free the same pointer twice, so a Block is handed on by reference.
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
};

// A speaker enrollment state with its work buffer.
struct SpeakerEnrollment {
    // The body frees the state, then the member's destructor frees the work buffer. A set-up that
    // stopped halfway is covered too, since free accepts null.
    ~SpeakerEnrollment() { free(state); }
    Vop2EnrollDataType* state = nullptr;
    // Must live as long as the state: the buffer is given to the verifier once at set-up, and
    // later calls pass the state alone.
    Block work;
};

// Sets the enrollment up over the caller's UBM (given with data and a size)
// or the built-in one: 0, 2 when it cannot be set up, else the verifier's
// result of the set-up in the work buffer.
int setUpSpeakerEnrollment(tavrik_model_type* ubm, SpeakerEnrollment& e) {
    Vop2EnrollParamType param;
    Voiceprint2_enroll_load_default_param(&param);
    // The size and param.ubm form a pair. The default parameters go with the built-in size, so
    // both change together when the caller's UBM is used.
    uint64_t ubmSize = VOP2_BUILTIN_UBM_SIZE;
    if (ubm != nullptr && ubm->data != nullptr && ubm->size != 0) {
        param.ubm = ubm->data;
        ubmSize = ubm->size;
    }
    e.state = static_cast<Vop2EnrollDataType*>(calloc(1, sizeof(Vop2EnrollDataType)));
    if (e.state == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    uint32_t work = 0;
    // The first pass has no buffer and only asks how many bytes are needed; the second pass, with
    // that many zeroed bytes, does the real set-up.
    if (Voiceprint2_enroll_init_n(e.state, &param, ubmSize, nullptr, &work) != 0) return TAVRIK_STATUS_BAD_PARAM;
    if (!e.work.allocate(work, true)) return TAVRIK_STATUS_BAD_PARAM;
    return Voiceprint2_enroll_init_n(e.state, &param, ubmSize, e.work.data, &work);
}

// Saturating conversion of a mean score; NaN gives 0.
short scoreToShort(float v) {
    // NaN has to be caught first: it fails both range tests below and would reach the integer
    // cast, which is undefined for it.
    if (isnan(v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    // In range by now, so the cast is defined. It cuts toward zero: 12.9 gives 12 and -12.9 gives
    // -12.
    return static_cast<short>(static_cast<int>(v));
}

bool hasEntry(const TavrikBigSoundModel& big, unsigned int id) { return (big.getIndicator() & id) != 0; }

// A private copy of the first entry with this id: 0, or 2 when it is
// missing (or cannot be copied).
tavrik_status_type copyEntry(TavrikBigSoundModel& big, unsigned int id, Block& out) {
    uint32_t size = 0;
    // The stored size is asked for first so that the block matches the entry exactly. A size of 0
    // is then refused by allocate.
    if (big.getIndividualModelSize(static_cast<uint16_t>(id), &size) != TAVRIK_STATUS_SUCCESS) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    if (!out.allocate(size, false)) return TAVRIK_STATUS_BAD_PARAM;
    if (big.parseTo(static_cast<uint16_t>(id), size, out.data) != TAVRIK_STATUS_SUCCESS) return TAVRIK_STATUS_BAD_PARAM;
    return TAVRIK_STATUS_SUCCESS;
}

// The caller's container read and checked: its keyword must be the caller's
// (else 3) and it must not hold a speaker model yet (else 20).
tavrik_status_type readContainer(tavrik_model_type* container, const char* keyword, TavrikBigSoundModel& big) {
    tavrik_status_type rc = big.readFrom(container->data, container->size);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    if (big.findKeywordIdBySpell(keyword) != TAVRIK_STATUS_SUCCESS) return TAVRIK_STATUS_KEYWORD_NOT_FOUND;
    // Tested after the keyword, so a container that has another keyword and also a speaker model
    // reports 3, not 20.
    if (hasEntry(big, kSpeakerModelId)) return TAVRIK_STATUS_NOT_ENROLLABLE;
    return TAVRIK_STATUS_SUCCESS;
}

// Entry 1 loaded into `working`: its status on failure.
tavrik_status_type loadKeywordEntry(TavrikBigSoundModel& big, TavrikSoundModel& working) {
    Block entry;
    tavrik_status_type rc = copyEntry(big, kKeywordModelId, entry);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    return working.readFrom(entry.data, entry.size);
}

// Serialises a keyword model into a new block.
tavrik_status_type serialiseKeywordModel(const TavrikSoundModel& m, Block& out) {
    if (isInvalidModelVersion(m.model)) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    // The block is zeroed, so any byte that writeTo does not set is 0 and not leftover heap
    // content.
    if (!out.allocate(m.getBinaryModelSize(), true)) return TAVRIK_STATUS_FAILURE;
    return m.writeTo(out.data, out.size);
}

}  // namespace

namespace sml {

// With n = 5000 the sum is 21000 and the minimum of 24000 wins; from n = 8000 on the sum decides,
// so n = 20000 gives 36000.
uint64_t networkEnrollmentPaddedLength(uint64_t n) {
    const uint64_t padded = n + kNetworkEnrollmentExtraSamples;
    return padded < kNetworkEnrollmentMinSamples ? kNetworkEnrollmentMinSamples : padded;
}

// The caller owns the result and releases it with free. *length is stored on success only. For n =
// 20000 the layout is 4800 zeros, the recording, then 11200 zeros; shorter recordings get a longer
// tail once the minimum length applies.
int16_t* padNetworkEnrollmentRecording(const TavrikUserRecording& recording, uint64_t* length) {
    const uint64_t n = recording.getNumSamples();
    const uint64_t total = networkEnrollmentPaddedLength(n);
    if (total > INT32_MAX) return nullptr;
    // calloc supplies the silence on both sides, so only the recording itself has to be copied.
    int16_t* out = static_cast<int16_t*>(calloc(total, sizeof(int16_t)));
    if (out == nullptr) return nullptr;
    // An empty recording may have no sample pointer, and memcpy must not be given null even for 0
    // bytes.
    if (n != 0) memcpy(out + kNetworkEnrollmentLeadSamples, recording.getSamples(), n * sizeof(int16_t));
    *length = total;
    return out;
}

// Bits outside the four known ids add nothing. For ids = 7 the result is 424 + 3 * 16 = 472.
int getBigSMUserKeywordModelHeaderSize(unsigned int ids, char*, char*, unsigned int& size) {
    unsigned int total = SML_EMPTY_CONTAINER_SIZE;
    for (unsigned int bit : {kKeywordModelId, kCarriedModelId, kSpeakerModelId, kNetworkModelId}) {
        if ((ids & bit) != 0) total += SML_ENTRY_SIZE;
    }
    size = total;
    return TAVRIK_STATUS_SUCCESS;
}

// The size is read from an initialised state, so this runs the whole set-up and throws it away
// afterwards. On failure `size` keeps its old value.
int getVoP2UserModelSize(tavrik_model_type* ubm, unsigned int& size) {
    SpeakerEnrollment e;
    const int rc = setUpSpeakerEnrollment(ubm, e);
    if (rc != 0) return rc;
    uint32_t s = 0;
    Voiceprint2_enroll_model_get_buffersize(e.state, &s);
    size = s;
    return TAVRIK_STATUS_SUCCESS;
}

// Feeds the recordings one by one into a single enrollment state, adapts the UBM to them, and
// serialises the result into a private block. The caller's buffer is touched only by the final
// copy.
int createVoP2UserModel(tavrik_model_type* ubm, unsigned int n, const yrk::vector<TavrikUserRecording>& recordings,
                        tavrik_model_type* userModel) {
    if (userModel == nullptr || recordings.size() != n || userModel->data == nullptr || userModel->size == 0) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    // All recordings are checked before the set-up is paid for. The upper limit is there because
    // the verifier takes a signed 32-bit sample count.
    for (unsigned long i = 0; i < recordings.size(); ++i) {
        if (recordings[i].getSamples() == nullptr || recordings[i].getNumSamples() == 0 ||
            recordings[i].getNumSamples() > INT32_MAX) {
            return TAVRIK_STATUS_BAD_PARAM;
        }
    }
    SpeakerEnrollment e;
    int rc = setUpSpeakerEnrollment(ubm, e);
    if (rc != 0) return rc;
    for (unsigned long i = 0; i < recordings.size(); ++i) {
        rc = Voiceprint2_enroll_process(e.state, recordings[i].getSamples(),
                                        static_cast<int32_t>(recordings[i].getNumSamples()));
        if (rc != 0) return rc;
        // Closes the current recording before the next one is fed, so that recordings are not run
        // together.
        rc = Voiceprint2_enroll_finalize_one_recording(e.state);
        if (rc != 0) return rc;
    }
    uint32_t size = 0;
    Voiceprint2_enroll_model_get_buffersize(e.state, &size);
    // Adaptation has to be done before the model is serialised; the flag keeps it from being run a
    // second time on a state that already has it.
    if (!e.state->adapted) Voiceprint2_enroll_map_adaptation(e.state);
    Block model;
    if (!model.allocate(size, true)) return TAVRIK_STATUS_BAD_PARAM;
    rc = Voiceprint2_model_serialize_n(e.state, model.data, model.size, nullptr);
    if (rc != 0) return rc;
    // The size has to match exactly: a larger buffer is refused as well as a smaller one. Callers
    // get the right number from getVoP2UserModelSize with the same UBM.
    if (userModel->size != size) return TAVRIK_STATUS_FAILURE;
    memcpy(userModel->data, model.data, size);
    return TAVRIK_STATUS_SUCCESS;
}

int getVoP2UserMatchingScore(tavrik_model_type* userModel, unsigned int n, tavrik_user_recording** recordings,
                             short* score) {
    if (userModel == nullptr || n == 0 || recordings == nullptr || score == nullptr || userModel->size == 0 ||
        userModel->data == nullptr) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    for (unsigned int i = 0; i < n; ++i) {
        if (recordings[i] == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    }
    // Points into the caller's model and copies nothing, so that memory has to stay valid while
    // the matcher is in use.
    const Vop2MatchParamType param = {kSampleRate, userModel->size, userModel->data};
    Vop2UserModelType decoded;
    // `decoded` is not read afterwards; the call is here to reject a malformed model before a
    // matcher is built on it.
    if (Voiceprint2_model_decode_user_model_n(userModel->data, userModel->size, &decoded) != 0) {
        return TAVRIK_STATUS_INVALID_MODEL;
    }
    Vop2MatchDataType* matcher = static_cast<Vop2MatchDataType*>(calloc(1, sizeof(Vop2MatchDataType)));
    if (matcher == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // Frees the matcher on each of the return paths below.
    struct Release {
        Vop2MatchDataType* p;
        ~Release() { free(p); }
    } release{matcher};
    uint32_t workSize = 0;
    // The same two passes as in the enrollment set-up: size first, then initialisation in the
    // zeroed work buffer.
    if (Voiceprint2_match_init(matcher, &param, nullptr, &workSize) != 0) return TAVRIK_STATUS_INVALID_MODEL;
    Block work;
    if (!work.allocate(workSize, true)) return TAVRIK_STATUS_BAD_PARAM;
    if (Voiceprint2_match_init(matcher, &param, work.data, &workSize) != 0) return TAVRIK_STATUS_INVALID_MODEL;

    float sum = 0.0f;
    float last = 0.0f;
    for (unsigned int i = 0; i < n; ++i) {
        int rc = Voiceprint2_match_reinit(matcher);
        if (rc != 0) return rc;
        const tavrik_user_recording* r = recordings[i];
        // A longer recording is cut to INT32_MAX samples and scored on that part, whereas
        // createVoP2UserModel refuses one of that length.
        const int32_t count = r->numSamples > INT32_MAX ? INT32_MAX : static_cast<int32_t>(r->numSamples);
        // A recording without samples skips processing but is still finalised, and it still counts
        // in the n that the sum is divided by.
        if (r->data != nullptr && count != 0 && Voiceprint2_match_process(matcher, r->data, count) != 0) {
            return TAVRIK_STATUS_BAD_PARAM;
        }
        Voiceprint2_match_finalize(matcher);
        if (matcher->initialised != 1) {
            // `last` still holds the score of the recording before this one, or 0 for the first.
            printf("Sample %d: %f\n", static_cast<int>(i), static_cast<double>(last));
            return TAVRIK_STATUS_BAD_PARAM;
        }
        last = matcher->svScore;
        printf("Sample %d: %f\n", static_cast<int>(i), static_cast<double>(last));
        // The mean is taken after the loop: scores 1.5 and 2.0 sum to 3.5, the mean is 1.75, and 1
        // is stored.
        sum += last;
    }
    *score = scoreToShort(sum / static_cast<float>(n));
    __android_log_print(ANDROID_LOG_ERROR, "JNILOG", "MATCHING_SCORE: %d\n", static_cast<int>(*score));
    return TAVRIK_STATUS_SUCCESS;
}

}  // namespace sml

namespace sml {

// The model is changed inside the caller's own buffer and keeps its size, so the create road can
// merge that same block afterwards.
int createRnnUserModel(tavrik_acoustic_model_type* acousticModel, tavrik_threshold_model_type* thresholdModel,
                       unsigned int n, const yrk::vector<TavrikUserRecording>& recordings, char* keyword) {
    if (acousticModel == nullptr || recordings.size() != n || acousticModel->data == nullptr ||
        acousticModel->size == 0) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    for (unsigned long i = 0; i < recordings.size(); ++i) {
        if (recordings[i].getSamples() == nullptr || recordings[i].getNumSamples() == 0) return TAVRIK_STATUS_BAD_PARAM;
    }
    // Pointer and size are set together or stay null and 0 together, so a half-filled threshold
    // model counts as none.
    uint8_t* threshold = nullptr;
    uint32_t thresholdSize = 0;
    if (thresholdModel != nullptr && thresholdModel->data != nullptr && thresholdModel->size != 0) {
        threshold = thresholdModel->data;
        thresholdSize = thresholdModel->size;
    }
    // The network enrollment takes at most KWD_MAX_RECORDINGS and refuses
    // more itself; the count must fit its signed field.
    if (n > INT32_MAX) return TAVRIK_STATUS_FAILURE;
    KwdEnrollParams params;
    memset(&params, 0, sizeof params);
    params.model = acousticModel->data;
    params.model_size = acousticModel->size;
    params.threshold_model = threshold;
    params.threshold_model_size = thresholdSize;

    // `padded` holds the buffers and `list` points at its elements. Both get their full size here,
    // because growing `padded` later would leave those pointers dangling.
    yrk::vector<KwdRecording> padded(n, KwdRecording{nullptr, 0, 0});
    yrk::vector<const KwdRecording*> list(n, nullptr);
    int rc = TAVRIK_STATUS_SUCCESS;
    for (unsigned int i = 0; i < n && rc == TAVRIK_STATUS_SUCCESS; ++i) {
        uint64_t length = 0;
        padded[i].data = padNetworkEnrollmentRecording(recordings[i], &length);
        // The cast cannot overflow: padding refuses lengths above INT32_MAX, and after a refusal
        // `length` is still 0.
        padded[i].num_samples = static_cast<int32_t>(length);
        list[i] = &padded[i];
        if (padded[i].data == nullptr) rc = TAVRIK_STATUS_FAILURE;
    }
    if (rc == TAVRIK_STATUS_SUCCESS) {
        rc = kwd_enroll(&params, list.data, static_cast<int32_t>(n), keyword) == KWD_OK ? TAVRIK_STATUS_SUCCESS
                                                                                       : TAVRIK_STATUS_FAILURE;
    }
    // Runs on success and failure alike. Entries that the loop never reached are still null, which
    // free accepts. The cast only removes the const of the record's pointer.
    for (unsigned int i = 0; i < n; ++i) free(const_cast<int16_t*>(padded[i].data));
    return rc;
}

tavrik_status_type getBigModelUserKeywordModelSize(tavrik_model_type* container, const char* keyword,
                                                   const char* user, uint32_t* size) {
    TavrikBigSoundModel big;
    tavrik_status_type rc = readContainer(container, keyword, big);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // Nothing can be enrolled without a keyword model (see the create road).
    if (!hasEntry(big, kKeywordModelId)) return TAVRIK_STATUS_BAD_PARAM;

    TavrikSoundModel working;
    rc = loadKeywordEntry(big, working);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // Enrollment works with the spelling stored for keyword 0 of the model, not with the caller's
    // text. The last byte is forced to 0 below so that the string always ends inside the array.
    char first[200] = {0};
    if (working.getNumKeywords() == 0 || working.getKeywordSpell(0, first) != TAVRIK_STATUS_SUCCESS) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    first[sizeof(first) - 1] = '\0';
    unsigned int keywordPart = 0;
    rc = sml::getUserKeywordModelSize(working, first, const_cast<char*>(user), keywordPart);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // Summed in 64 bits so that the total cannot wrap before it is compared with UINT32_MAX.
    uint64_t total = keywordPart;
    for (unsigned int id : {kCarriedModelId, kNetworkModelId}) {
        // Stored sizes are enough here: entry 2 is copied unchanged and entry 8 is enrolled in
        // place.
        uint32_t entry = 0;
        if (hasEntry(big, id) && big.getIndividualModelSize(static_cast<uint16_t>(id), &entry) == 0) total += entry;
    }
    unsigned int speaker = 0;
    // Null selects the built-in UBM, as in the create road; with different UBMs the two roads
    // could disagree on the size.
    const int vrc = getVoP2UserModelSize(nullptr, speaker);
    if (vrc != 0) return vrc;
    total += speaker;
    unsigned int header = 0;
    // The speaker bit is added by hand because readContainer has just refused containers that have
    // it. Indicator 11 becomes 15, and the header is 424 + 64 = 488 bytes.
    getBigSMUserKeywordModelHeaderSize(big.getIndicator() | kSpeakerModelId, nullptr, nullptr, header);
    total += header;
    if (total > UINT32_MAX) return TAVRIK_STATUS_BAD_PARAM;
    *size = static_cast<uint32_t>(total);
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type createBigModelUserKeywordModel(tavrik_model_type* container, const char* keyword,
                                                  const char* user, tavrik_epd_params* epdParams,
                                                  yrk::vector<TavrikUserRecording>& recordings,
                                                  tavrik_model_type* out, short* matchingScore) {
    TavrikBigSoundModel big;
    tavrik_status_type rc = readContainer(container, keyword, big);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // Without a keyword model there is nothing to enrol: refused rather than
    // reported as a success that wrote nothing.
    if (!hasEntry(big, kKeywordModelId)) return TAVRIK_STATUS_BAD_PARAM;

    TavrikSoundModel working;
    rc = loadKeywordEntry(big, working);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    // Stops before the enrollment work is done; serialiseKeywordModel makes the same test on the
    // enrolled model.
    if (isInvalidModelVersion(working.model)) return TAVRIK_STATUS_UNSUPPORTED_VERSION;
    char first[200] = {0};
    if (working.getNumKeywords() == 0 || working.getKeywordSpell(0, first) != TAVRIK_STATUS_SUCCESS) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    first[sizeof(first) - 1] = '\0';

    tavrik_epd_params params;
    if (!copyEpdParamsForBatch(epdParams, &params)) return TAVRIK_STATUS_FAILURE;
    TavrikSoundModel enrolled;
    yrk::vector<TavrikUserRecording> chosen;
    // Kept local until the container has been written, so a late failure does not leave a score
    // without a model.
    short score = 0;
    char* callerKeyword = const_cast<char*>(keyword);
    char* userName = const_cast<char*>(user);
    rc = enrollUserOnKeywordModel(working, first, userName, &params, recordings, userKeywordTrimEnabled(), enrolled,
                                  chosen, score);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;

    TavrikBigSoundModel result(big.getBigSoundModelVersion());
    {
        // The parts are built in scopes of their own, so one part's block is released before the
        // next part is made.
        Block keywordModel;
        rc = serialiseKeywordModel(enrolled, keywordModel);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        rc = result.mergeFrom(keywordModel.data, keywordModel.size, kKeywordModelId, callerKeyword, userName);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    }
    if (hasEntry(big, kCarriedModelId)) {
        Block carried;
        rc = copyEntry(big, kCarriedModelId, carried);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        rc = result.mergeFrom(carried.data, carried.size, kCarriedModelId, callerKeyword, userName);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    }
    if (hasEntry(big, kNetworkModelId)) {
        Block network;
        rc = copyEntry(big, kNetworkModelId, network);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
        // Refers to the bytes of `network` itself, so after enrollment that block holds the user's
        // model and is what gets merged.
        tavrik_acoustic_model_type acoustic = {network.data, network.size};
        // The network model learns from the full recordings, while the speaker model further down
        // gets the chosen segments.
        const int nrc = createRnnUserModel(&acoustic, nullptr, static_cast<unsigned int>(recordings.size()),
                                           recordings, callerKeyword);
        if (nrc != 0) return nrc;
        rc = result.mergeFrom(network.data, network.size, kNetworkModelId, callerKeyword, userName);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    }
    {
        // createVoP2UserModel insists on the exact size, so it is asked for first, with the same
        // null UBM in both calls.
        unsigned int speakerSize = 0;
        int vrc = getVoP2UserModelSize(nullptr, speakerSize);
        if (vrc != 0) return vrc;
        Block speaker;
        if (!speaker.allocate(speakerSize, true)) return TAVRIK_STATUS_FAILURE;
        tavrik_model_type speakerModel = {speaker.data, speaker.size};
        vrc = createVoP2UserModel(nullptr, static_cast<unsigned int>(chosen.size()), chosen, &speakerModel);
        if (vrc != 0) return vrc;
        rc = result.mergeFrom(speaker.data, speaker.size, kSpeakerModelId, callerKeyword, userName);
        if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    }
    // A larger buffer is fine here; the test comes before writeTo so that a short one is left
    // untouched.
    if (result.getBinaryModelSize() > out->size) return TAVRIK_STATUS_BUFFER_TOO_SMALL;
    rc = result.writeTo(out->data, out->size);
    if (rc == TAVRIK_STATUS_SUCCESS) *matchingScore = score;
    return rc;
}

}  // namespace sml
