// Recording checks for user-defined keywords.
#include "api/udk_recording_checks.h"

#include <stdint.h>

#include "api/user_defined_keyword.h"
#include "engine/voice_wakeup_feature_extraction.h"
#include "model/end_point_detection.h"
#include "model/recording_consistency_check.h"
#include "model/tavrik_audio_feature_buffer.h"
#include "model/tavrik_user_recording.h"
#include "params/param_keys.h"
#include "udk/user_defined_keyword_creator.h"

namespace {

// Held in 64 bits so that the products with the 32-bit phone counts below cannot wrap before they
// are compared with the state count.
constexpr uint64_t kStatesPerPhone = 3;
// Fewest decoded states of the last recording in a set.
constexpr unsigned long kMinSetStates = 10;
// Feature mode of the consistency check: unnormalised features.
constexpr int kConsistencyFeatureMode = 2;

bool hasSamples(const tavrik_user_recording* r) { return r != nullptr && r->data != nullptr && r->numSamples != 0; }

// The end-point parameters (a copy of the caller's or the batch defaults),
// owned for one call.
class EpdParams {
public:
    // Creation can leave p null, so both checks test it before the first split and report a
    // failure.
    explicit EpdParams(tavrik_epd_params* caller) : p(EndPointDetection::createEpdParamsForBatch(caller)) {}
    ~EpdParams() { EndPointDetection::destroyEpdParams(p); }
    endpoint_detector_param_type* p;

private:
    // Not copyable: p has a single owner, and the destructor of a copy would destroy the same
    // parameters a second time.
    EpdParams(const EpdParams&) = delete;
    EpdParams& operator=(const EpdParams&) = delete;
};

// The segments of one recording and the longest and shortest of them (the
// first of equally long ones).
struct Segments {
    yrk::vector<TavrikUserRecordingSegment> all;
    // Indexes into all, not sample counts. They start at 0, so they name a real segment only once
    // all is known to be non-empty.
    unsigned long longest = 0;
    unsigned long shortest = 0;
    // Set by a segment strictly between the two limits; one of exactly the minimum or maximum
    // length does not count.
    bool anyInside = false;
};

// Splits with no margin and finds the extremes in one pass. False means there was no segment, and
// the indexes must then not be used. The limits only decide anyInside: no segment is dropped for
// its length, so the callers judge the lengths themselves.
bool splitRecording(tavrik_user_recording* recording, endpoint_detector_param_type* params, uint32_t minSamples,
                    uint32_t maxSamples, Segments* s) {
    TavrikUserRecording copy(recording);
    s->all = TavrikUserRecordingSpliter::split(copy, params, 0);
    if (s->all.empty()) return false;
    for (unsigned long i = 0; i < s->all.size(); ++i) {
        const unsigned n = s->all[i].getNumSamples();
        if (n > s->all[s->longest].getNumSamples()) s->longest = i;
        if (n < s->all[s->shortest].getNumSamples()) s->shortest = i;
        if (minSamples < n && n < maxSamples) s->anyInside = true;
    }
    return true;
}

// The language-model part of the caller's record, loaded into the creator:
// 0, or 2 for an unknown magic or a model the creator refuses.
tavrik_status_type loadCreator(tavrik_language_model_type* lm, UserDefinedKeywordCreator& creator) {
    return sml::loadUdkCreator(lm, creator, nullptr, nullptr);
}

// Decoded state count of one segment.
unsigned long decodedStates(UserDefinedKeywordCreator& creator, const TavrikUserRecording& segment) {
    // getLongestStateSequence takes a list of recordings, so the segment goes in as a list of one;
    // the length of the sequence it fills in is the count.
    yrk::vector<TavrikUserRecording> one;
    one.push_back(segment);
    yrk::vector<int> states;
    creator.getLongestStateSequence(one, states);
    return states.size();
}

}  // namespace

// The language model is loaded only after the length and SNR tests have passed, and snr is written
// only after the state count has passed too, so a refused recording leaves the caller's value
// untouched.
extern "C" tavrik_status_type checkUserRecording(tavrik_language_model_type* lm, tavrik_epd_params* epd,
                                                 tavrik_user_recording* recording, float* snr, uint32_t maxPhones) {
    if (!hasSamples(recording) || lm == nullptr || lm->data == nullptr || snr == nullptr || lm->size == 0) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    const uint32_t minPhones = param_keys::read(param_keys::udk_min_phone_count);
    uint32_t phoneLimit = param_keys::read(param_keys::udk_max_phone_count);
    // The caller's maximum is held against the stored minimum before it replaces the stored
    // maximum: with a minimum of 4, maxPhones 3 is refused and 4 is accepted.
    if (maxPhones != 0) {
        if (minPhones > maxPhones) return TAVRIK_STATUS_BAD_PARAM;
        phoneLimit = maxPhones;
    }
    if (phoneLimit > sml::kUdkMaxPhones) return TAVRIK_STATUS_BAD_PARAM;

    EpdParams params(epd);
    if (params.p == nullptr) return TAVRIK_STATUS_FAILURE;
    const uint32_t minSamples = param_keys::read(param_keys::recording_min_speech_samples);
    const uint32_t maxSamples = param_keys::read(param_keys::recording_max_speech_samples);
    Segments s;
    if (!splitRecording(recording, params.p, minSamples, maxSamples, &s)) return TAVRIK_STATUS_NO_SPEECH;
    // Refers into s.all, so s must stay alive and its list unchanged for the rest of the function.
    const TavrikUserRecordingSegment& longest = s.all[s.longest];
    // One segment inside the range is enough, whatever the others measure. With none inside, too
    // long is tested before too short: for limits of 8000 and 32000, segments of 5000 and 40000
    // samples give too long, 5000 alone gives too short, and exactly 8000 passes both tests.
    if (!s.anyInside) {
        if (longest.getNumSamples() > maxSamples) return TAVRIK_STATUS_SPEECH_TOO_LONG;
        if (s.all[s.shortest].getNumSamples() < minSamples) return TAVRIK_STATUS_SPEECH_TOO_SHORT;
    }
    if (longest.snr < params.p->minSegmentSnr) return TAVRIK_STATUS_LOW_SNR;

    UserDefinedKeywordCreator creator;
    const tavrik_status_type rc = loadCreator(lm, creator);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    const uint64_t states = decodedStates(creator, longest);
    // The lower bound is exclusive and the upper one inclusive: with a minimum of 4 phones 12
    // states are too few and 13 are enough; with a limit of 10 phones 30 states pass and 31 are
    // too many.
    if (states <= kStatesPerPhone * minPhones) return TAVRIK_STATUS_SPEECH_TOO_SHORT;
    if (states > kStatesPerPhone * phoneLimit) return TAVRIK_STATUS_SPEECH_TOO_LONG;
    *snr = longest.snr;
    return TAVRIK_STATUS_SUCCESS;
}

// snr is stored as soon as the last recording has passed its own tests, so it is already set when
// a later step fails, such as an earlier recording without speech or an inconsistent set.
extern "C" tavrik_status_type checkRecordingsQuality(tavrik_language_model_type* lm, tavrik_epd_params* epd,
                                                     uint32_t n, tavrik_user_recording** recordings, float* snr) {
    if (lm == nullptr || lm->data == nullptr || n == 0 || snr == nullptr || lm->size == 0 || recordings == nullptr) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    // Every entry is checked before any audio is processed, so the code below can index recordings
    // freely and a bad entry is reported before snr is touched.
    for (uint32_t i = 0; i < n; ++i) {
        if (!hasSamples(recordings[i])) return TAVRIK_STATUS_BAD_PARAM;
    }
    EpdParams params(epd);
    if (params.p == nullptr) return TAVRIK_STATUS_FAILURE;
    const uint32_t minSamples = param_keys::read(param_keys::recording_min_speech_samples);
    const uint32_t maxSamples = param_keys::read(param_keys::recording_max_speech_samples);

    // The last recording is checked in full and opens the list.
    Segments last;
    if (!splitRecording(recordings[n - 1], params.p, minSamples, maxSamples, &last)) return TAVRIK_STATUS_NO_SPEECH;
    const TavrikUserRecordingSegment& longest = last.all[last.longest];
    // Testing both extremes holds every segment of this recording to the limits, which are
    // themselves allowed; anyInside is not used. With limits of 8000 and 32000, segments of 5000
    // and 20000 samples pass the length tests of checkUserRecording but are too short here.
    if (longest.getNumSamples() > maxSamples) return TAVRIK_STATUS_SPEECH_TOO_LONG;
    if (last.all[last.shortest].getNumSamples() < minSamples) return TAVRIK_STATUS_SPEECH_TOO_SHORT;
    if (longest.snr < params.p->minSegmentSnr) return TAVRIK_STATUS_LOW_SNR;
    yrk::vector<TavrikUserRecording> list;
    // Takes index 0; the other recordings follow in their own order, so for n = 3 the list holds
    // recordings 2, 0, 1.
    list.push_back(longest);

    UserDefinedKeywordCreator creator;
    const tavrik_status_type rc = loadCreator(lm, creator);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    if (decodedStates(creator, longest) < kMinSetStates) return TAVRIK_STATUS_SPEECH_TOO_SHORT;
    *snr = longest.snr;
    if (n == 1) return TAVRIK_STATUS_SUCCESS;

    // The others only add their longest segment; one without any speech
    // has nothing to compare.
    for (uint32_t i = 0; i + 1 < n; ++i) {
        // Length and SNR are not tested for these recordings; only the absence of speech ends the
        // check.
        Segments s;
        if (!splitRecording(recordings[i], params.p, minSamples, maxSamples, &s)) return TAVRIK_STATUS_NO_SPEECH;
        list.push_back(s.all[s.longest]);
    }
    yrk::vector<TavrikAudioFeatureBuffer> buffers;
    for (unsigned long i = 0; i < list.size(); ++i) {
        // A new extractor for each segment, so no state is carried from one segment's features
        // into the next.
        VoiceWakeupFeatureExtraction extractor;
        if (extractor.Init() != 0) return TAVRIK_STATUS_FAILURE;
        buffers.push_back(extractor.ExtractionFeatures(list[i], kConsistencyFeatureMode));
    }
    RecordingConsistencyCheck check;
    const int low = param_keys::read(param_keys::recording_consistency_low_percentile);
    const int high = param_keys::read(param_keys::recording_consistency_high_percentile);
    bool consistent;
    // Both branches expect n minus the mode from check. A pair uses a fixed mode of 1, hence the 1
    // it is compared with, and has a threshold of its own.
    if (n == 2) {
        consistent = check.check(buffers, low, high, param_keys::read(param_keys::recording_consistency_pair_threshold),
                                 1) == 1;
    } else {
        const int mode = param_keys::read(param_keys::recording_consistency_mode);
        const int found = check.check(buffers, low, high, param_keys::read(param_keys::recording_consistency_threshold),
                                      mode);
        // Widened to signed 64 bits first, because n is unsigned and n - mode would be computed
        // unsigned. Four recordings need 3 in mode 1 and 4 in mode 0; any other result counts as
        // inconsistent.
        consistent = static_cast<int64_t>(found) == static_cast<int64_t>(n) - mode;
    }
    return consistent ? TAVRIK_STATUS_SUCCESS : TAVRIK_STATUS_INCONSISTENT_RECORDINGS;
}
