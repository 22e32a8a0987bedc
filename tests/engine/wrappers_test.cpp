// The two engine wrappers: every initialise result with its standard-error
// text, threshold entries by name, the revised record, detection through the
// wrappers, the held decision of the float wrapper, getters before set-up,
// and the record factories. Also writes the fuzz seeds of both wrappers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/float/fvoice_wakeup2_core.h"
#include "engine/voice_wakeup2_core.h"
#include "model_format/ozm_model_fex.h"
#include "support/detecting_model.h"
#include "support/v4_writer.h"
#include "support/v5_writer.h"

namespace {

using tsm_test::Timbre;
using tsm_test::ToneOrder;
using Entry = VoiceWakeup2Core::_tag_KeywordThresholdEntry;

// Samples handed to the wrapper per call. A shorter call is answered with 1 until enough samples
// are there.
constexpr int kHop = 160;
// Threshold entries are matched to keywords by this spelling, so it has to equal the keyword text
// in the detecting model.
const char* const kKeyword = "tone word";

// The converter hands over a heap block that the caller must free, so the bytes are copied out
// first. EXPECT is used because a fatal assertion cannot sit in a function that returns a value.
std::vector<uint8_t> convert(const std::vector<uint8_t>& v5) {
    uint8_t* out = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(ozm_model_convert_v5_to_fex_direct(v5.data(), static_cast<uint32_t>(v5.size()), &out, &size), 0);
    std::vector<uint8_t> bytes(out, out + size);
    free(out);
    return bytes;
}

// Built on first use and kept until the program ends. The tests rely on that lifetime, since an
// initialise record stores a pointer to these bytes, not a copy.
const std::vector<uint8_t>& v5_plain() {
    static const std::vector<uint8_t> b = tsm_test::make_detecting_model(false).file;
    return b;
}
const std::vector<uint8_t>& v5_user() {
    static const std::vector<uint8_t> b = tsm_test::make_detecting_model(true).file;
    return b;
}
// Converted from the cached version-5 bytes, so the float and fixed-point tests run on the same
// underlying model.
const std::vector<uint8_t>& fex_plain() {
    static const std::vector<uint8_t> b = convert(v5_plain());
    return b;
}
const std::vector<uint8_t>& fex_user() {
    static const std::vector<uint8_t> b = convert(v5_user());
    return b;
}
const std::vector<uint8_t>& v4_model() {
    static const std::vector<uint8_t> b = tsm_test::write_v4_model(tsm_test::make_v4_spec(3), 4);
    return b;
}

// An initialise record over `model` with keyword detection on.
struct Init {
    // The record p points into entries and flags. Code that replaces either vector or changes its
    // size must call refresh() before using p, and a copied Init would still point into the
    // original.
    std::vector<Entry> entries;
    std::vector<uint8_t> flags = std::vector<uint8_t>(8, 1);
    VoiceWakeup2Core::_tag_InitializeParameters p{};
    // The model bytes must outlive this object, because only their address and size are recorded.
    // refresh() comes last, when the entries are in their final place.
    explicit Init(const std::vector<uint8_t>& model, std::vector<Entry> e = {}) : entries(std::move(e)) {
        p.gain = 256;
        p.modelData = model.data();
        p.modelSize = static_cast<uint32_t>(model.size());
        p.mode = VOICE_WAKEUP_MODE_KEYWORD_DETECTION;
        p.userThreshold = 50;
        refresh();
    }
    void refresh() {
        p.keywordThresholdCount = entries.size();
        // An empty list is passed as a null pointer with count 0, so the default percentage
        // applies.
        p.keywordThresholds = entries.empty() ? nullptr : entries.data();
        p.activeFlags = flags.data();
    }
};

template <typename Core>
int initialize_captured(Core& core, const VoiceWakeup2Core::_tag_InitializeParameters& p, std::string* err) {
    // Capture covers just the initialise call, so the text compared later holds nothing printed by
    // set-up. It must be ended on each path, hence no assertion between start and end.
    testing::internal::CaptureStderr();
    const int r = core.initialize(p);
    *err = testing::internal::GetCapturedStderr();
    return r;
}

// Statuses the wrapper hands out per frame (-1 when processOneFrame gave 1).
template <typename Core>
std::vector<int> run(Core& core, std::vector<int16_t> pcm, float* bestScore = nullptr) {
    std::vector<int> out;
    // A tail shorter than one hop is not fed.
    for (size_t pos = 0; pos + kHop <= pcm.size(); pos += kHop) {
        const int r = core.processOneFrame(pcm.data() + pos, kHop);
        out.push_back(r == 0 ? core.getEngineStatus() : -1);
        // The caller starts bestScore at -1. The first hop with status 2 replaces it with a score,
        // after which the value is no longer below -0.5 and later hops leave it alone. That keeps
        // the first detection even when status 2 is held.
        if (bestScore != nullptr && r == 0 && core.getEngineStatus() == 2 && *bestScore < -0.5f)
            *bestScore = core.getLatestKeywordScore();
    }
    return out;
}

// Statuses of a wrapper with keyword detection and user verification on the
// model with the user's pair, over the word in the given timbre.
template <typename Core>
std::vector<int> run_with_user(const std::vector<uint8_t>& model, Timbre timbre, uint64_t seed) {
    Core core;
    Init in(model, {{kKeyword, 50}});
    // Both bits are needed: without the verification bit the timbre of the word would not affect
    // the outcome.
    in.p.mode = VOICE_WAKEUP_MODE_KEYWORD_DETECTION | VOICE_WAKEUP_MODE_USER_VERIFICATION;
    std::string err;
    EXPECT_EQ(initialize_captured(core, in.p, &err), 0);
    return run(core, tsm_test::detecting_signal(ToneOrder::Forward, timbre, seed));
}

// Returns a hop index, so 0 is a valid hit and -1 means not found. Callers therefore compare with
// >= 0, or with the lead length when the position matters.
int first_of(const std::vector<int>& st, int v) {
    for (size_t i = 0; i < st.size(); ++i)
        if (st[i] == v) return static_cast<int>(i);
    return -1;
}

// A model with one keyword and one pair whose decision length (40000
// frames) is longer than user verification's history can be: the engine
// cannot size its buffer with verification on.
const std::vector<uint8_t>& v5_long_history() {
    static const std::vector<uint8_t> b = [] {
        v5w::Model m = v5w::make_model(1, 1);
        // The model still encodes and decodes; the failure appears when the engine computes its
        // buffer size with verification on. That makes it reach an error the malformed models
        // cannot.
        m.keywords[0].max_len = 40000;
        return v5w::write(m).bytes;
    }();
    return b;
}
const std::vector<uint8_t>& fex_long_history() {
    static const std::vector<uint8_t> b = convert(v5_long_history());
    return b;
}

struct InitCase {
    const char* what;
    // A function rather than a reference, so a model is built when its case runs, and a lambda
    // without captures can supply a damaged copy.
    const std::vector<uint8_t>* (*model)();
    std::vector<Entry> entries;
    // Padded with zeros to 8 entries before use, so entries not listed in a case are inactive.
    std::vector<uint8_t> flags;
    uint8_t mode;
    int result;
    // Compared in full, so an empty string demands that nothing is printed.
    const char* err;
    int keywordPercent;  // -1: not checked
};

// These give the cached models the pointer-returning signature that InitCase::model expects.
const std::vector<uint8_t>* plain_ptr() { return &v5_plain(); }
const std::vector<uint8_t>* v4_ptr() { return &v4_model(); }
const std::vector<uint8_t>* fex_plain_ptr() { return &fex_plain(); }
const std::vector<uint8_t>* long_history_ptr() { return &v5_long_history(); }
const std::vector<uint8_t>* fex_long_history_ptr() { return &fex_long_history(); }

// Runs a table of initialise cases: result, standard-error text, and on
// success the keyword percentage and end-point levels handed to the engine.
template <typename Core, size_t N>
void check_init_cases(const InitCase (&cases)[N], float rise, float fall) {
    for (const InitCase& c : cases) {
        // A new wrapper per case, so that no result or engine state from an earlier case can make
        // a later one pass.
        Core core;
        Init in(*c.model(), c.entries);
        in.flags = c.flags;
        in.flags.resize(8, 0);
        in.p.mode = c.mode;
        // Assigning and resizing the flags may have moved their storage, so the pointers in the
        // record are taken again.
        in.refresh();
        std::string err;
        EXPECT_EQ(initialize_captured(core, in.p, &err), c.result) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        // A non-negative percentage marks the cases that must succeed; the end-point levels and
        // the searching status 1 are checked for these alone.
        if (c.keywordPercent >= 0) {
            ASSERT_NE(core.getEngineParam(), nullptr) << c.what;
            EXPECT_EQ(core.getEngineParam()->thresholds[0], c.keywordPercent) << c.what;
            EXPECT_EQ(static_cast<float>(core.getEngineParam()->epd_rise_level), rise);
            EXPECT_EQ(static_cast<float>(core.getEngineParam()->epd_fall_level), fall);
            EXPECT_EQ(core.getEngineStatus(), 1);
        }
        // After a failure there must be no result record, which shows that partly made state has
        // been given up.
        if (c.result != 0) {
            EXPECT_EQ(core.getResult(), nullptr) << c.what;
        }
    }
}

TEST(VoiceWakeup2Core, InitializeResultsAndMessages) {
    // Static, because the lambdas in the table must be free of captures to convert to function
    // pointers, and a static local can be used without capturing it.
    static std::vector<uint8_t> bad_magic = v5_plain();
    bad_magic[0] ^= 0x55u;
    // The first 40 bytes keep the intact start of the model, so this case fails on its length,
    // unlike the one before.
    static std::vector<uint8_t> truncated(v5_plain().begin(), v5_plain().begin() + 40);
    // An entry with an unknown or null name prints a line but does not fail initialisation. With
    // no matching entry the keyword keeps 20 percent; with one, the matching percentage is used,
    // cut to 99 at most.
    const InitCase cases[] = {
        {"120 becomes 99", plain_ptr, {{kKeyword, 120}}, {1}, 1, 0, "", 99},
        {"unknown name reported, others apply", plain_ptr, {{"no such word", 30}, {kKeyword, 40}}, {1}, 1, 0,
         "Invalid keyword spell no such word\n", 40},
        {"null name", plain_ptr, {{nullptr, 30}}, {1}, 1, 0, "Invalid keyword spell (null)\n", 20},
        {"default percentage", plain_ptr, {}, {1}, 1, 0, "", 20},
        {"all flags zero", plain_ptr, {}, {0}, 1, 3, "Cannot initialize VoiceWakeup\n", -1},
        {"mode 0", plain_ptr, {}, {1}, 0, 3, "Cannot initialize VoiceWakeup\n", -1},
        {"version 4", v4_ptr, {}, {1}, 1, 6, "", -1},
        {"converted model", fex_plain_ptr, {}, {1}, 1, 6, "", -1},
        {"buffer cannot be sized", long_history_ptr, {}, {1, 1}, 3, 2, "Cannot calculate VoiceWakeup buffer size\n", -1},
        {"bad magic", []() { return static_cast<const std::vector<uint8_t>*>(&bad_magic); }, {}, {1}, 1, 23, "", -1},
        {"truncated", []() { return static_cast<const std::vector<uint8_t>*>(&truncated); }, {}, {1}, 1, 23, "", -1},
    };
    // These are the float wrapper's levels times 2^20: 39.0625 becomes 40960000 and -86.28125
    // becomes -90472448, the signed reading of the hexadecimal value.
    check_init_cases<VoiceWakeup2Core>(cases, 40960000.0f, static_cast<float>(static_cast<int32_t>(0xFA9B8000u)));
}

TEST(VoiceWakeup2Core, RevisedRecord) {
    // Keywords come first and pairs follow, so with one keyword and one pair 35 goes to the
    // keyword and 60 to the pair.
    const uint8_t thresholds[5] = {35, 60, 70, 80, 90};
    VoiceWakeup2Core::_tag_RevisiedInitializeParameters r{};
    r.modelData = v5_user().data();
    r.modelSize = static_cast<uint32_t>(v5_user().size());
    r.mode = VOICE_WAKEUP_MODE_KEYWORD_DETECTION | VOICE_WAKEUP_MODE_USER_VERIFICATION;
    r.thresholdCount = 5;  // more than K + A = 2: the rest is ignored
    r.thresholds = thresholds;
    VoiceWakeup2Core core;
    testing::internal::CaptureStderr();
    ASSERT_EQ(core.initialize(r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const _VoiceWakeupMultiKWParamType* p = core.getEngineParam();
    EXPECT_EQ(p->num_entries, 2);
    EXPECT_EQ(p->thresholds[0], 35);
    EXPECT_EQ(p->thresholds[1], 60);
    // The test supplies neither flags nor gain in this record, yet both entries come out active
    // and the gain is 256.
    EXPECT_EQ(p->active_flags[0], 1);
    EXPECT_EQ(p->active_flags[1], 1);
    EXPECT_EQ(p->gain, 256);
    EXPECT_EQ(p->keyword_end_mask, 0u);
    EXPECT_EQ(p->report_rejections, 0);

    struct Case {
        const std::vector<uint8_t>* model;
        int result;
        const char* err;
    };
    std::vector<uint8_t> bad = v5_plain();
    bad[1] ^= 0x11u;
    // This form reports differently from the other record: a damaged magic gives 1 with a message
    // instead of a silent 23, and version 4 gives 2 instead of 6.
    const Case cases[] = {
        {&bad, 1, "model decoding error: 1\n"},
        {&v4_model(), 2, "dynamic memory allocation failed: 1\n"},  // the factories refuse version 4
    };
    // The same wrapper is used again after its successful start, so the failures are also tried
    // while an engine exists.
    for (const Case& c : cases) {
        r.modelData = c.model->data();
        r.modelSize = static_cast<uint32_t>(c.model->size());
        testing::internal::CaptureStderr();
        EXPECT_EQ(core.initialize(r), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    r.modelData = v5_plain().data();
    r.modelSize = static_cast<uint32_t>(v5_plain().size());
    // The model is valid again here, so the empty mode is what makes the engine refuse to start.
    r.mode = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(core.initialize(r), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot initialize VoiceWakeup\n");
}

TEST(VoiceWakeup2Core, DetectsThroughTheWrapperAndRearms) {
    VoiceWakeup2Core core;
    Init in(v5_plain(), {{kKeyword, 50}});
    std::string err;
    ASSERT_EQ(initialize_captured(core, in.p, &err), 0);
    float score = -1.0f;
    const auto st = run(core, tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, 61), &score);
    const int hop = first_of(st, 2);
    // A detection before the word can have been heard would be false, so the hop must lie after
    // the lead-in. A missing detection gives -1 and fails here too.
    ASSERT_GT(hop, tsm_test::kDetectLeadHops);
    // The wrapper rearms after a decision: the engine primes again and then
    // searches.
    EXPECT_EQ(st[hop + 1], -1);
    // Skips the -1 hops of priming and stops at the first real status. If the engine never
    // resumed, next would stay -1 and the check would fail.
    int next = -1;
    for (size_t i = static_cast<size_t>(hop) + 1; i < st.size() && next < 0; ++i) next = st[i];
    EXPECT_EQ(next, 1);
    EXPECT_GT(score, 0.0f);
    EXPECT_LE(score, 1.0f);
    EXPECT_EQ(core.getResult()->size, 1u);
    // Less than a frame: more input needed, the copies stay.
    const float before = core.getLatestKeywordScore();
    std::vector<int16_t> few(100, 0);
    // 100 samples are less than the 160 of a hop, so no frame is processed and the score of the
    // last decision must survive.
    EXPECT_EQ(core.processOneFrame(few.data(), few.size()), 1);
    EXPECT_EQ(core.getLatestKeywordScore(), before);
    // -512 is the value for no user score; the plain model has no user to score.
    EXPECT_EQ(core.getLatestUserScore(), -512.0f);  // no pairs
    EXPECT_EQ(core.getKeywordLength(1), 0);
    EXPECT_EQ(core.getKeywordLength(-1), 0);
    EXPECT_NE(core.getFeatNormData(), nullptr);
    EXPECT_EQ(core.reinitialize(), 0);
    // Begin and end are equal after reinitialising, so a caller looping over the results sees
    // none.
    EXPECT_EQ(core.getResultEnd(), core.getResult());

    // With the user's pair: the square-wave word verifies, the sine word
    // does not (its rejection reaches the caller as 1: no report rejections).
    EXPECT_GE(first_of(run_with_user<VoiceWakeup2Core>(v5_user(), Timbre::Square, 62), 2), 0);
    // The same tones in another timbre: the keyword part can match, and the user part has to turn
    // it down. Status 2 must therefore not occur at any hop.
    EXPECT_EQ(first_of(run_with_user<VoiceWakeup2Core>(v5_user(), Timbre::Sine, 63), 2), -1);
}

TEST(VoiceWakeup2Core, GettersBeforeInitializeAndRepeatedInitialize) {
    VoiceWakeup2Core core;
    int16_t pcm[kHop] = {0};
    // Without an engine, processing answers 1, the same value as for too little input, so callers
    // cannot tell the two apart by this result.
    EXPECT_EQ(core.processOneFrame(pcm, kHop), 1);
    EXPECT_EQ(core.reinitialize(), 1);
    EXPECT_EQ(core.getResult(), nullptr);
    EXPECT_EQ(core.getResultEnd(), nullptr);
    EXPECT_EQ(core.getKeywordLength(0), 0);
    EXPECT_EQ(core.getDetectedKeywordLength(), 0);
    // -1 lies outside the 0 to 1 range of real keyword scores, so it marks that there has been no
    // decision.
    EXPECT_EQ(core.getLatestKeywordScore(), -1.0f);
    EXPECT_EQ(core.getLatestUserScore(), -512.0f);
    EXPECT_EQ(core.getFeatNormData(), nullptr);
    EXPECT_EQ(core.getEngineStatus(), 0);
    // The setter has no engine to act on yet; the call just has to return.
    core.setMaxFastFollowSpeed(2);
    // A second initialise frees the first (the sanitizer build checks the
    // leaks); a failed one leaves nothing behind.
    std::string err;
    Init in(v5_plain());
    ASSERT_EQ(initialize_captured(core, in.p, &err), 0);
    ASSERT_EQ(initialize_captured(core, in.p, &err), 0);
    // The vector keeps its size of 8, so its storage stays where it is and the record's flag
    // pointer remains valid without refresh().
    in.flags.assign(8, 0);
    EXPECT_EQ(initialize_captured(core, in.p, &err), 3);
    // The failed start must also drop the engine of the earlier success; the wrapper then answers
    // as if it had never been initialised.
    EXPECT_EQ(core.getResult(), nullptr);
    EXPECT_EQ(core.processOneFrame(pcm, kHop), 1);
}

TEST(VoiceWakeup2Core, RecordFactories) {
    _OZM_ModelType m{};
    ASSERT_EQ(ozm_model_decoder_len(v5_user().data(), static_cast<uint32_t>(v5_user().size()), &m), 0);
    // The size 77 is not the real one. It is there to show that the factory stores the number it
    // is given.
    _VoiceWakeupMultiKWParamType* p = sml::createVoiceWakeupParam(&m, v5_user().data(), 77);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->num_entries, 2);
    // OR-ing the fields gives 0 just when all of them are 0, so one check covers the cleared flags
    // and percentages.
    EXPECT_EQ(p->active_flags[0] | p->active_flags[1] | p->thresholds[0] | p->thresholds[1], 0);
    EXPECT_EQ(p->model_size, 77u);
    EXPECT_EQ(p->classifier_map, nullptr);
    _VoiceWakeupMultiKWReportType* r = sml::createVoiceWakeupReport(&m);
    ASSERT_NE(r, nullptr);
    // One entry for the keyword and one for the user's pair.
    EXPECT_EQ(r->size, 2u);
    _MultipleKeywordDetectionResultEntryType* k = sml::createKeywordDetectionResults(&m);
    _MultipleUserVerificationResultEntryType* u = sml::createUserVerificationResults(&m);
    ASSERT_NE(k, nullptr);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(k[0].score | k[0].length | k[0].detected, 0);
    EXPECT_EQ(u[0].score | u[0].verified, 0);
    // The two entry arrays are released with plain free, while the parameter, report and data
    // records have release functions of their own. Keep each with its own kind.
    free(k);
    free(u);
    sml::releaseVoiceWakeupParam(p);
    sml::releaseVoiceWakeupReport(r);
    sml::releaseVoiceWakeupData(sml::createVoiceWakeupData());
    // Releasing null has to be accepted, so clean-up code can run after a factory that made
    // nothing.
    sml::releaseVoiceWakeupParam(nullptr);
    sml::releaseVoiceWakeupReport(nullptr);
    // Not version 5: nothing is made.
    m.model_version = 4;
    EXPECT_EQ(sml::createVoiceWakeupParam(&m, nullptr, 0), nullptr);
    EXPECT_EQ(sml::createVoiceWakeupReport(&m), nullptr);
    EXPECT_EQ(sml::createKeywordDetectionResults(nullptr), nullptr);

    _OZM_ModelType_FEx f{};
    ASSERT_EQ(ozm_model_decoder_FEx_len(fex_user().data(), static_cast<uint32_t>(fex_user().size()), &f), 0);
    _VoiceWakeupMultiKWParamType_f* pf = sml::createVoiceWakeupParam_f(&f, fex_user().data(), 5);
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(pf->num_entries, 2);
    EXPECT_EQ(pf->keyword_end_mask, 0u);
    _VoiceWakeupMultiKWReportType_f* rf = sml::createVoiceWakeupReport_f(&f);
    ASSERT_NE(rf, nullptr);
    EXPECT_EQ(rf->size, 2u);
    sml::releaseVoiceWakeupParam_f(pf);
    sml::releaseVoiceWakeupReport_f(rf);
    sml::releaseVoiceWakeupData_f(sml::createVoiceWakeupData_f());
    // The float factories turn away version 5, just as the fixed-point ones turn away version 4,
    // so neither set builds records from the other's models.
    f.model_version = 5;
    EXPECT_EQ(sml::createVoiceWakeupParam_f(&f, nullptr, 0), nullptr);
    EXPECT_EQ(sml::createVoiceWakeupReport_f(&f), nullptr);
}

TEST(FVoiceWakeup2Core, InitializeResultsAndMessages) {
    static std::vector<uint8_t> bad_magic = fex_plain();
    bad_magic[0] ^= 0x55u;
    // The codes are not the same as for the fixed-point wrapper: a model of the other format gives
    // 3 with a message instead of a silent 6, and a damaged magic gives 1 instead of 23.
    const InitCase cases[] = {
        {"150 becomes 99", fex_plain_ptr, {{kKeyword, 150}}, {1}, 1, 0, "", 99},
        {"unknown name reported, others apply", fex_plain_ptr, {{"no such word", 30}, {kKeyword, 40}}, {1}, 1, 0,
         "Invalid keyword spell no such word\n", 40},
        {"null name", fex_plain_ptr, {{nullptr, 30}}, {1}, 1, 0, "Invalid keyword spell (null)\n", 20},
        {"all flags zero", fex_plain_ptr, {}, {0}, 1, 3, "Cannot initialize VoiceWakeup\n", -1},
        {"version-5 input", plain_ptr, {}, {1}, 1, 3, "Cannot initialize VoiceWakeup\n", -1},
        {"buffer cannot be sized", fex_long_history_ptr, {}, {1, 1}, 3, 2, "Cannot calculate VoiceWakeup buffer size\n",
         -1},
        {"version 4", v4_ptr, {}, {1}, 1, 6, "", -1},
        {"bad magic", []() { return static_cast<const std::vector<uint8_t>*>(&bad_magic); }, {}, {1}, 1, 1, "", -1},
    };
    // The levels are plain real values here; both are exact in binary, so comparing them for
    // equality is sound.
    check_init_cases<fVoiceWakeup2Core>(cases, 39.0625f, -86.28125f);
}

TEST(FVoiceWakeup2Core, DecisionStaysUntilReinitialize) {
    fVoiceWakeup2Core core;
    Init in(fex_plain(), {{kKeyword, 50}});
    std::string err;
    ASSERT_EQ(initialize_captured(core, in.p, &err), 0);
    float score = -1.0f;
    const auto st = run(core, tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, 71), &score);
    const int hop = first_of(st, 2);
    ASSERT_GT(hop, tsm_test::kDetectLeadHops);
    // Unlike the fixed-point wrapper, this one does not rearm by itself: from the decision on,
    // each later hop must report 2 until reinitialize() is called.
    for (size_t i = static_cast<size_t>(hop); i < st.size(); ++i) ASSERT_EQ(st[i], 2) << i;
    // The engine's float confidence, unscaled.
    EXPECT_GT(score, 0.0f);
    // Strictly below 1 here, while the fixed-point score may reach 1.
    EXPECT_LT(score, 1.0f);
    EXPECT_EQ(core.getResult()->size, 1u);
    EXPECT_EQ(core.getLatestUserScore(), -512.0f);
    EXPECT_NE(core.getFeatNormData(), nullptr);
    ASSERT_EQ(core.reinitialize(), 0);
    int16_t quiet[kHop] = {0};
    EXPECT_EQ(core.processOneFrame(quiet, kHop), 1);  // priming again: more input needed
    // A signal without the word must not bring back status 2, which shows that reinitialize()
    // cleared the held decision and not just the sample buffer.
    const auto again = run(core, tsm_test::detecting_signal(ToneOrder::None, Timbre::Sine, 72));
    EXPECT_EQ(first_of(again, 2), -1);
    EXPECT_EQ(core.getResultEnd(), core.getResult());

    // With the user's pair the square-wave word is accepted and the sine
    // word rejected (handed out as 4).
    const auto accepted = run_with_user<fVoiceWakeup2Core>(fex_user(), Timbre::Square, 73);
    // A rejection reaches the caller as status 4 here, whereas the fixed-point wrapper answers 1
    // and shows no status for it. Both runs check that the opposite status never appears.
    const auto rejected = run_with_user<fVoiceWakeup2Core>(fex_user(), Timbre::Sine, 74);
    EXPECT_GE(first_of(accepted, 2), 0);
    EXPECT_EQ(first_of(accepted, 4), -1);
    EXPECT_GE(first_of(rejected, 4), 0);
    EXPECT_EQ(first_of(rejected, 2), -1);
}

TEST(FVoiceWakeup2Core, GettersBeforeInitializeAndRepeatedInitialize) {
    fVoiceWakeup2Core core;
    int16_t pcm[kHop] = {0};
    EXPECT_EQ(core.processOneFrame(pcm, kHop), 1);
    EXPECT_EQ(core.reinitialize(), 1);
    EXPECT_EQ(core.getResult(), nullptr);
    EXPECT_EQ(core.getResultEnd(), nullptr);
    EXPECT_EQ(core.getKeywordLength(0), 0);
    EXPECT_EQ(core.getLatestKeywordScore(), -1.0f);
    EXPECT_EQ(core.getLatestUserScore(), -512.0f);
    EXPECT_EQ(core.getFeatNormData(), nullptr);
    std::string err;
    Init in(fex_plain());
    ASSERT_EQ(initialize_captured(core, in.p, &err), 0);
    // The model has one keyword, so index 3 is out of range and yields length 0.
    EXPECT_EQ(core.getKeywordLength(3), 0);
    ASSERT_EQ(initialize_captured(core, in.p, &err), 0);
    // Again the size stays 8, so the record sees the zeros without refresh(), and the failed start
    // must leave no result.
    in.flags.assign(8, 0);
    EXPECT_EQ(initialize_captured(core, in.p, &err), 3);
    EXPECT_EQ(core.getResult(), nullptr);
}

// A fast-follow count below 1 set through the wrapper still processes one
// frame per call: the engine detects instead of asking for input forever.
template <typename Core>
void check_fast_follow_below_one(const std::vector<uint8_t>& model, uint64_t seed) {
    // Zero and a negative count are both tried, each with a new wrapper so that the second run
    // does not start from the state of the first.
    for (short n : {0, -5}) {
        Core core;
        Init in(model, {{kKeyword, 50}});
        std::string err;
        ASSERT_EQ(initialize_captured(core, in.p, &err), 0);
        // Set after initialisation, so that the count reaches a running engine.
        core.setMaxFastFollowSpeed(n);
        const auto st = run(core, tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, seed));
        EXPECT_GT(first_of(st, 2), tsm_test::kDetectLeadHops) << n;
        // Status 1 must occur as well, which shows that frames were being processed and the engine
        // left priming.
        EXPECT_GE(first_of(st, 1), 0) << n;
    }
}

TEST(VoiceWakeup2Core, FastFollowBelowOneStillProcesses) { check_fast_follow_below_one<VoiceWakeup2Core>(v5_plain(), 64); }

TEST(FVoiceWakeup2Core, FastFollowBelowOneStillProcesses) {
    check_fast_follow_below_one<fVoiceWakeup2Core>(fex_plain(), 75);
}

// ---- Seeds of the wrapper fuzz targets -------------------------------------
// Each seed: mode, keyword-end mask, user threshold, form byte, then the
// model. Written when TSM_WRITE_FUZZ_CORPUS names the corpus root:
//   TSM_WRITE_FUZZ_CORPUS=fuzz/corpus build/<dir>/test_engine --gtest_filter='WrapperCorpus.*'
std::vector<uint8_t> seed(uint8_t mode, uint8_t form, const std::vector<uint8_t>& model) {
    // Four header bytes come before the model, so a seed is 4 bytes longer than its model. The
    // fuzz targets must read the bytes in this same order.
    std::vector<uint8_t> s(4 + model.size());
    s[0] = mode;
    s[1] = 0;
    s[2] = 50;
    // 0 goes with the ordinary initialise record and 1 with the revised one.
    s[3] = form;
    memcpy(s.data() + 4, model.data(), model.size());
    return s;
}

TEST(WrapperCorpus, WriteSeeds) {
    // An ordinary test run has no corpus root set and is skipped here, so it writes no files.
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "set TSM_WRITE_FUZZ_CORPUS to write the seeds";
    // The first argument names the fuzz target the seed belongs to and the second the seed itself.
    // Mode 1 is keyword detection alone; mode 3 adds user verification.
    EXPECT_TRUE(tsm_test::write_fuzz_seed("voice_wakeup2_core_init", "plain", seed(1, 0, v5_plain())));
    EXPECT_TRUE(tsm_test::write_fuzz_seed("voice_wakeup2_core_init", "user", seed(3, 0, v5_user())));
    EXPECT_TRUE(tsm_test::write_fuzz_seed("voice_wakeup2_core_init", "revised", seed(3, 1, v5_user())));
    EXPECT_TRUE(tsm_test::write_fuzz_seed("voice_wakeup2_core_init", "v4", seed(1, 1, v4_model())));
    EXPECT_TRUE(tsm_test::write_fuzz_seed("fvoice_wakeup2_core_init", "plain", seed(1, 0, fex_plain())));
    EXPECT_TRUE(tsm_test::write_fuzz_seed("fvoice_wakeup2_core_init", "user", seed(3, 0, fex_user())));
    // A model in the other format gives the fuzzer a start on the refusal path as well as on the
    // accepted ones.
    EXPECT_TRUE(tsm_test::write_fuzz_seed("fvoice_wakeup2_core_init", "v5", seed(1, 0, v5_plain())));
}

}  // namespace
