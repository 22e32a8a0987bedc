/*
 * Scores one recording against one keyword, or one keyword-user pair, in a single offline pass of
 * the floating-point engine. Names are first resolved to indices, then the model is serialised and
 * converted, and the engine is set up with activity flags set for just the requested entries.
 * Whole frames are fed in order, the engine is flushed with empty input, and the best scores and
 * levels seen along the way become the result. The shorter overloads supply defaults and end in
 * the full form, which holds the name lookup and the mode checks.
 */
#include "api/keyword_detection_runner.h"

#include <stdlib.h>
#include <string.h>

#include "engine/float/fvoice_wakeup2_core.h"
#include "model_format/ozm_model_fex.h"

namespace {

constexpr int kFrameSamples = 160;
constexpr uint32_t kModelMagic = 0x54783601u;
constexpr uint32_t kMaxPayload = 1000000u;
constexpr uint8_t kKeywordModeFlags = 13;  // keyword detection, bit 2, keep state
constexpr uint8_t kUserModeFlags = 15;     // adds user verification
constexpr uint16_t kUnityGain = 256;       // Q8
constexpr uint8_t kUserThreshold = 69;
constexpr int kNameBuffer = 200;
// Status of a user-mode call whose keyword-user pair is not active.
constexpr int kStatusPairNotActive = 7;
// The flush ends when the engine has no buffered frame left; the engine's
// normaliser holds at most 30, so this bound is never reached by a sound
// engine and only stops a runaway one.
constexpr int kMaxFlushCalls = 64;
constexpr float kNoScore = -1.0e10f;

// Assembles the bytes by shifting, so the result depends neither on host byte order nor on the
// alignment of p. Each byte is widened to unsigned first, because a promoted int could not hold a
// top byte of 0x80 or more shifted by 24.
uint32_t readLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Index of the first name equal to `name` among count names read by get
// (at most 199 characters each), or -1.
template <typename Get>
int findName(int count, const char* name, Get get) {
    char spell[kNameBuffer];
    for (int i = 0; i < count; ++i) {
        spell[0] = '\0';
        // A failed read skips this index and the search goes on. With duplicate names the lowest
        // index wins.
        if (get(static_cast<short>(i), spell) != TAVRIK_STATUS_SUCCESS) continue;
        spell[kNameBuffer - 1] = '\0';
        if (strcmp(spell, name) == 0) return i;
    }
    return -1;
}

// The low 16 bits of v as a signed 16-bit value.
short low16(long v) {
    // Subtracting 0x10000 maps 0x8000..0xFFFF onto -32768..-1 without an out-of-range narrowing
    // cast: 40000 gives -25536, and 65541 gives 5.
    const unsigned bits = static_cast<unsigned>(static_cast<unsigned long>(v) & 0xFFFFu);
    return static_cast<short>(bits >= 0x8000u ? static_cast<int>(bits) - 0x10000 : static_cast<int>(bits));
}

// Level `index` of a report, 0 when the report has no such entry.
unsigned char levelOf(const _VoiceWakeupMultiKWReportType_f* report, long index) {
    if (report == nullptr || report->levels == nullptr || index < 0 || static_cast<unsigned long>(index) >= report->size)
        return 0;
    return report->levels[index];
}

// Everything one call allocates, released on every return path.
struct RunBuffers {
    // The pointers start null because free accepts null, so a return at any stage releases just
    // what has been allocated by then.
    uint8_t* serialised = nullptr;
    uint8_t* converted = nullptr;
    uint8_t* activeFlags = nullptr;
    ~RunBuffers() {
        free(serialised);
        free(converted);
        free(activeFlags);
    }
};

// Serialises the model and converts it to the floating-point form; false on
// any failure.
bool convertModel(const TavrikSoundModel& model, RunBuffers& buffers, uint32_t* convertedSize) {
    const uint32_t size = model.getBinaryModelSize();
    // The checks below read three 32-bit words at offsets 0, 4 and 8, so at least 12 bytes must
    // exist.
    if (size < 12) return false;
    buffers.serialised = static_cast<uint8_t*>(malloc(size));
    if (buffers.serialised == nullptr) return false;
    if (model.writeTo(buffers.serialised, size) != TAVRIK_STATUS_SUCCESS) return false;
    const uint32_t payload = readLe32(buffers.serialised + 4);
    // The payload length excludes the 12-byte header: a 1012-byte buffer may state at most 1000.
    // The sum is taken in 64 bits so that it cannot wrap.
    if (readLe32(buffers.serialised) != kModelMagic || payload > kMaxPayload ||
        readLe32(buffers.serialised + 8) != 5 || static_cast<uint64_t>(payload) + 12 > size) {
        return false;
    }
    return ozm_model_convert_v5_to_fex_direct(buffers.serialised, size, &buffers.converted, convertedSize) == 0 &&
           buffers.converted != nullptr;
}

}  // namespace

namespace sml {

int runsUserKeywordDetection(tavrik_running_mode_type mode, const TavrikSoundModel& model,
                             const TavrikUserRecording& recording, char* keyword, char* user, short* confidence,
                             float* score, int* endFrame, short* keywordLength, unsigned char keywordEndMask) {
    // The user name is not tested here because keyword mode ignores it. The end frame and length
    // may be null and get local substitutes later.
    if (keyword == nullptr || confidence == nullptr || score == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    // The count getters change nothing; they are not declared const.
    TavrikSoundModel& counts = const_cast<TavrikSoundModel&>(model);
    const int K = counts.getNumKeywords();
    const int k = findName(K, keyword, [&](short i, char* out) { return model.getKeywordSpell(i, out); });
    if (k < 0) return TAVRIK_STATUS_KEYWORD_NOT_FOUND;

    int a = -1;
    uint8_t modeFlags = 0;
    if (mode == TAVRIK_KEYWORD_DETECTION_MODE) {
        modeFlags = kKeywordModeFlags;
    } else if (mode == TAVRIK_USER_VERIFICATION_MODE) {
        if (user == nullptr) return TAVRIK_STATUS_USER_NOT_FOUND;
        const int u = findName(counts.getNumUsers(), user, [&](short i, char* out) { return model.getUserSpell(i, out); });
        if (u < 0) return TAVRIK_STATUS_USER_NOT_FOUND;
        // The result counts active keyword-user pairs, so it differs from the user index u. A user
        // who exists but is not active for this keyword gets status 7 instead of 4.
        a = model.findActiveUserId(k, u);
        if (a < 0) return kStatusPairNotActive;
        modeFlags = kUserModeFlags;
    } else {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    const bool userMode = mode == TAVRIK_USER_VERIFICATION_MODE;

    RunBuffers buffers;
    uint32_t convertedSize = 0;
    if (!convertModel(model, buffers, &convertedSize)) return TAVRIK_STATUS_FAILURE;

    const int A = counts.getNumActiveUserModels();
    // One byte per keyword comes first, then one per active pair, all zero at the start. With K =
    // 3, k = 1 and a = 0 in user mode, bytes 1 and 3 are set.
    buffers.activeFlags = static_cast<uint8_t*>(calloc(static_cast<size_t>(K) + static_cast<size_t>(A) + 1, 1));
    if (buffers.activeFlags == nullptr) return TAVRIK_STATUS_FAILURE;
    buffers.activeFlags[k] = 1;
    if (userMode) buffers.activeFlags[K + a] = 1;

    // Declared after the buffers, so it is destroyed before them, while the converted model and
    // the flags handed over through init still exist.
    fVoiceWakeup2Core core;
    fVoiceWakeup2Core::_tag_InitializeParameters init;
    memset(&init, 0, sizeof(init));
    init.gain = kUnityGain;
    init.modelData = buffers.converted;
    init.modelSize = convertedSize;
    init.mode = modeFlags;
    init.keywordThresholdCount = 0;
    init.keywordThresholds = nullptr;
    init.userThreshold = kUserThreshold;
    init.keywordEndMask = keywordEndMask;
    init.activeFlags = buffers.activeFlags;
    if (core.initialize(init) != 0) return TAVRIK_STATUS_FAILURE;
    if (userMode) core.setMaxFastFollowSpeed(1);

    // Null outputs are redirected to locals so that the frame loop can write them without testing.
    int localEnd = 0;
    short localLength = 0;
    if (endFrame == nullptr) endFrame = &localEnd;
    if (keywordLength == nullptr) keywordLength = &localLength;
    // Integer division drops the tail: 1000 samples give 6 frames. Without samples the count is 0
    // and only the flush runs. The count is also the initial end frame and length, kept if no
    // frame sets a new best score or reports an offset.
    const long frames = static_cast<long>(recording.getSamples() != nullptr ? recording.getNumSamples() / kFrameSamples : 0);
    *endFrame = static_cast<int>(frames);
    *keywordLength = low16(frames);

    float bestKeyword = kNoScore, bestUser = kNoScore;
    unsigned char keywordConfidence = 0, userConfidence = 0;
    // In keyword mode a is still -1, which would make this K - 1, a keyword's entry, so it is read
    // only in user mode.
    const long pairEntry = static_cast<long>(K) + a;
    short hop[kFrameSamples];
    for (long i = 0; i < frames; ++i) {
        // The engine gets a copy: the recording's buffer may be shared.
        memcpy(hop, recording.getSamples() + i * kFrameSamples, sizeof(hop));
        // A non-zero return means there is no result to read for this frame, and feeding goes on.
        // In the flush below the same return ends the loop.
        if (core.processOneFrame(hop, kFrameSamples) != 0) continue;
        const _VoiceWakeupMultiKWReportType_f* report = core.getResult();
        if (report == nullptr) continue;
        const float s = core.getLatestKeywordScore();
        // The strict comparison keeps the earliest frame on a tie. Length, end frame and
        // confidence are all taken at that frame, so here the confidence is the level at the best
        // score, not the highest level seen.
        if (s > bestKeyword) {
            bestKeyword = s;
            *keywordLength = low16(core.getKeywordLength(k));
            *endFrame = static_cast<int>(i);
            keywordConfidence = levelOf(report, k);
        }
        if (userMode) {
            // User level and user score are maximised separately, so the two may come from
            // different frames.
            const unsigned char level = levelOf(report, pairEntry);
            if (level > userConfidence) userConfidence = level;
            const float us = core.getLatestUserScore();
            if (us >= bestUser) bestUser = us;
        }
        const int32_t offset = report->keyword_end_offset;
        // A reported offset overrides the end frame set above, even when this frame's score is not
        // a new best. At frame 90 an offset of 12 gives 78. An offset beyond i, or a negative one,
        // which becomes huge as unsigned, gives i itself.
        if (offset != 0) {
            const uint32_t ui = static_cast<uint32_t>(i);
            *endFrame = ui >= static_cast<uint32_t>(offset) ? static_cast<int>(ui - static_cast<uint32_t>(offset))
                                                            : static_cast<int>(i);
        }
    }

    // Null input with zero samples drains the frames still buffered. Only scores and levels are
    // raised here, so the end frame and length keep their values from the main loop.
    for (int call = 0; call < kMaxFlushCalls && core.processOneFrame(nullptr, 0) == 0; ++call) {
        const _VoiceWakeupMultiKWReportType_f* report = core.getResult();
        if (report == nullptr) continue;
        const unsigned char level = levelOf(report, k);
        if (level > keywordConfidence) keywordConfidence = level;
        const float s = core.getLatestKeywordScore();
        if (s > bestKeyword) bestKeyword = s;
        if (userMode) {
            const unsigned char ulevel = levelOf(report, pairEntry);
            if (ulevel > userConfidence) userConfidence = ulevel;
            const float us = core.getLatestUserScore();
            if (us > bestUser) bestUser = us;
        }
    }

    if (userMode) {
        // The closing report is read after the flush, once no buffered frame is left, and can only
        // raise the user level and score.
        const _VoiceWakeupMultiKWReportType_f* report = core.getResultEnd();
        if (report != nullptr) {
            const unsigned char level = levelOf(report, pairEntry);
            if (level > userConfidence) userConfidence = level;
            const float us = core.getLatestUserScore();
            if (us > bestUser) bestUser = us;
        }
        *confidence = userConfidence;
        *score = bestUser;
    } else {
        *confidence = keywordConfidence;
        *score = bestKeyword;
    }
    return TAVRIK_STATUS_SUCCESS;
}

int runsUserKeywordDetection(tavrik_running_mode_type mode, const TavrikSoundModel& model,
                             const TavrikUserRecording& recording, char* keyword, char* user, short* confidence,
                             float* score, int* endFrame) {
    short keywordLength = 0;
    // An end mask of 0 is passed, and the keyword length is received but dropped.
    return runsUserKeywordDetection(mode, model, recording, keyword, user, confidence, score, endFrame,
                                    &keywordLength, 0);
}

int runsUserKeywordDetection(tavrik_running_mode_type mode, const TavrikSoundModel& model,
                             const TavrikUserRecording& recording, char* keyword, char* user, short* confidence) {
    float score = 0.0f;
    int endFrame = 0;
    return runsUserKeywordDetection(mode, model, recording, keyword, user, confidence, &score, &endFrame);
}

int runsUserKeywordDetection(tavrik_running_mode_type mode, tavrik_model_type* model,
                             tavrik_user_recording* recording, char* keyword, char* user, short* confidence) {
    if (model == nullptr || model->data == nullptr || model->size == 0 || recording == nullptr)
        return TAVRIK_STATUS_BAD_PARAM;
    TavrikSoundModel soundModel;
    const tavrik_status_type loaded = soundModel.readFrom(model->data, model->size);
    if (loaded != TAVRIK_STATUS_SUCCESS) return loaded;
    TavrikUserRecording samples(recording);
    return runsUserKeywordDetection(mode, soundModel, samples, keyword, user, confidence);
}

}  // namespace sml
