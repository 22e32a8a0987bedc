// The user-defined keyword creator: loading, state sequences and their
// framing, mock keywords, the recording-length check, and creation from real
// speech end to end.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "api/keyword_detection_runner.h"
#include "model/tavrik_sound_model.h"
#include "model/tavrik_user_recording.h"
#include "support/audio_synth.h"
#include "support/lm_blob_builder.h"
#include "support/speech_keyword_model.h"
#include "udk/fst_decoder.h"
#include "udk/gmms.h"
#include "udk/language_model_parser.h"
#include "udk/udk_fixtures.h"
#include "udk/user_defined_keyword_creator.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The words the test language model is fitted to; the keyword created from
// it ("marmalade") is none of them.
const std::vector<std::string> kLanguageWords = {"computer_us", "computer_f", "banana_us", "window_f"};
// SetUp skips the test when any of these three recordings cannot be loaded. The held-out recording
// below is not checked there. It is used to score the finished keyword and to tune its thresholds,
// never to create it.
const char* const kKeywordTraining[3] = {"marmalade_us", "marmalade_f", "marmalade_gb"};
const char* const kKeywordHeldOut = "marmalade_sc";
constexpr int kPhonesPerWord = 8;

// The pcm vector is gone once this returns, so the result is usable only if the recording holds
// its own samples.
TavrikUserRecording fixture(const std::string& name) {
    const std::vector<int16_t> pcm = tsm_test::load_speech_fixture(name);
    return TavrikUserRecording(pcm.data(), static_cast<unsigned>(pcm.size()));
}

// Keeps the order of the names. That matters to the tests of the longest sequence, where the first
// of several equally long ones is expected to win.
yrk::vector<TavrikUserRecording> recordingsOf(const std::vector<std::string>& names) {
    yrk::vector<TavrikUserRecording> out;
    for (const std::string& n : names) out.push_back(fixture(n));
    return out;
}

// Gives each test a creator loaded with a language model fitted to other words than the keyword. A
// skip or a fatal failure in SetUp keeps the test body from running, so bodies can use
// creator.gmm1 and creator.decoder without checking them.
class CreatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        const tsm_test::LmBlobBuilder b = tsm_test::make_speech_phone_loop(kLanguageWords, kPhonesPerWord);
        // An empty state list is how the builder shows that the speech files were not found. The
        // test must stop here, before a blob is built from nothing.
        if (b.gmm1.states.empty()) GTEST_SKIP() << "speech fixtures missing";
        lm = b.build();
        for (const char* n : kKeywordTraining) {
            if (tsm_test::load_speech_fixture(n).empty()) GTEST_SKIP() << "speech fixtures missing";
        }
        // The record points into lm and does not own it, so lm must not be resized or freed while
        // the record is still used.
        record = {lm.data(), static_cast<uint32_t>(lm.size())};
        // init() answers 1 for success and 0 for failure, the reverse of the create calls below,
        // where 0 is success.
        ASSERT_EQ(creator.init(&record, -5.0f, 1.0f, 12.0f), 1);
    }

    Bytes lm;
    tavrik_language_model_type record;
    UserDefinedKeywordCreator creator;
};

TEST_F(CreatorTest, InitRefusesBlobsItCannotLoad) {
    EXPECT_EQ(creator.parser->localeId, 0x409);
    // The last argument of init() arrives as the relevance of the Gaussians.
    EXPECT_EQ(creator.gmm1->relevance, 12.0f);
    // The copy is the creator's own.
    EXPECT_NE(creator.modelCopy, lm.data());
    EXPECT_EQ(creator.modelSize, lm.size());

    // Changes one byte and keeps the rest, so the refusal can come from nothing but the magic.
    Bytes wrongMagic = lm;
    wrongMagic[0] = 'l';
    Bytes truncated(lm.begin(), lm.begin() + static_cast<long>(lm.size() / 2));
    Bytes headerOnly(lm.begin(), lm.begin() + 16);
    struct Case {
        const char* what;
        Bytes* blob;
    };
    for (const Case& c : {Case{"wrong magic", &wrongMagic}, Case{"truncated", &truncated},
                          Case{"header only", &headerOnly}}) {
        tavrik_language_model_type r = {c.blob->data(), static_cast<uint32_t>(c.blob->size())};
        // The creator still holds the model from SetUp on the first pass. The null pointers
        // checked next therefore show that a failed init() also lets go of what was loaded before.
        EXPECT_EQ(creator.init(&r, -5.0f, 1.0f, 12.0f), 0) << c.what;
        EXPECT_EQ(creator.decoder, nullptr) << c.what;
        EXPECT_EQ(creator.modelCopy, nullptr) << c.what;
    }
    // A valid pointer with size 0 has to be refused on the size alone.
    tavrik_language_model_type empty = {lm.data(), 0};
    EXPECT_EQ(creator.init(&empty, -5.0f, 1.0f, 12.0f), 0);
    EXPECT_EQ(creator.init(nullptr, -5.0f, 1.0f, 12.0f), 0);
    // Loading again after a failure, and releasing twice.
    EXPECT_EQ(creator.init(&record, -5.0f, 1.0f, 12.0f), 1);
    creator.release();
    // The second call finds the pointers already cleared and must do nothing.
    creator.release();
    EXPECT_EQ(creator.gmm1, nullptr);
}

// The triple P is added at an end unless the sequence already has it there. {7, 8} gets it twice,
// and {40, 41, 42, 7} only at the back. A lone {40, 41, 42} serves as both ends and stays three
// labels long. The partial {41, 42} does not count as a triple, and an empty sequence becomes two
// triples, six labels.
TEST(CreatorFraming, ShortPauseTripleFramesEachEndOnce) {
    const int32_t P[3] = {40, 41, 42};
    struct Case {
        std::vector<int> seq, framed;
    };
    const Case cases[] = {
        {{7, 8}, {40, 41, 42, 7, 8, 40, 41, 42}},
        {{40, 41, 42, 7}, {40, 41, 42, 7, 40, 41, 42}},
        {{7, 40, 41, 42}, {40, 41, 42, 7, 40, 41, 42}},
        {{40, 41, 42, 7, 40, 41, 42}, {40, 41, 42, 7, 40, 41, 42}},
        {{40, 41, 42}, {40, 41, 42}},
        {{41, 42}, {40, 41, 42, 41, 42, 40, 41, 42}},
        {{}, {40, 41, 42, 40, 41, 42}},
    };
    for (const Case& c : cases) {
        yrk::vector<int> out;
        udk::frameWithShortPause(udk_test::labelsOf(c.seq), P, out);
        std::vector<int> got(out.begin(), out.end());
        EXPECT_EQ(got, c.framed) << c.seq.size();
    }
}

// Each length is compared with the one before it, so order matters. 500 after 800 is a ratio of
// 0.625 and gives 1, while 501 after 800 (0.626) gives 0. Upwards, 800 after 500 (1.6) gives 0 and
// 834 after 500 (1.668) gives 1. A zero length on either side gives 1; one recording or none has
// nothing to compare and gives 0.
TEST(CreatorRecordings, LengthRatiosBetweenRecordings) {
    struct Case {
        std::vector<unsigned> lengths;
        int result;
    };
    const Case cases[] = {{{800, 500}, 1}, {{800, 501}, 0}, {{500, 800}, 0}, {{500, 834}, 1},
                          {{1000}, 0},     {{}, 0},         {{600, 600, 1000}, 1}, {{600, 0}, 1}, {{0, 600}, 1}};
    // No init() here: the length check works without a language model.
    UserDefinedKeywordCreator creator;
    for (const Case& c : cases) {
        yrk::vector<TavrikUserRecording> recordings;
        for (unsigned n : c.lengths) {
            const std::vector<short> pcm = test_support::noiseFloor(n, 100.0f, n);
            recordings.push_back(TavrikUserRecording(pcm.data(), n));
        }
        EXPECT_EQ(creator.verifyMultipleUserRecordings(recordings), c.result) << c.lengths.size();
    }
}

TEST_F(CreatorTest, LongestSequenceIsTheFirstOfTheLongest) {
    yrk::vector<int> own, twice, withNoise;
    creator.getLongestStateSequence(recordingsOf({"marmalade_us"}), own);
    // More than three labels means that the word decoded to more than a single short-pause triple,
    // so the comparisons below are not between trivial sequences.
    ASSERT_GT(own.size(), 3u);
    // The same recording twice must give its sequence once: the longest is picked, not joined with
    // the others.
    creator.getLongestStateSequence(recordingsOf({"marmalade_us", "marmalade_us"}), twice);
    EXPECT_EQ(std::vector<int>(twice.begin(), twice.end()), std::vector<int>(own.begin(), own.end()));
    // A short noise decodes to fewer labels; the word's sequence wins wherever it stands.
    const std::vector<short> noise = test_support::noiseFloor(8000, 30.0f, 3);
    yrk::vector<TavrikUserRecording> mixed;
    mixed.push_back(TavrikUserRecording(noise.data(), 8000));
    mixed.push_back(fixture("marmalade_us"));
    creator.getLongestStateSequence(mixed, withNoise);
    EXPECT_EQ(std::vector<int>(withNoise.begin(), withNoise.end()), std::vector<int>(own.begin(), own.end()));
    yrk::vector<int> untouched;
    untouched.push_back(99);
    // With no recordings the output is neither cleared nor filled, so the 99 stays. A caller that
    // reuses a vector has to clear it first.
    creator.getLongestStateSequence(yrk::vector<TavrikUserRecording>(), untouched);
    EXPECT_EQ(untouched.size(), 1u);

    // Framed: one short-pause triple at each end.
    yrk::vector<int> framed;
    creator.getLongestStateSequenceWithSlience(recordingsOf({"marmalade_us"}), framed);
    // Seven is two triples of three plus at least one label of the word between them.
    ASSERT_GE(framed.size(), 7u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(framed[k], creator.shortPauseIds[k]);
        EXPECT_EQ(framed[framed.size() - 3 + k], creator.shortPauseIds[k]);
        // The names run with k: ST_sp_2_1, ST_sp_3_1 and ST_sp_4_1. A language model without one
        // of them cannot frame a keyword, as a later test shows by renaming the middle one.
        EXPECT_STREQ(creator.decoder->getSpell(creator.shortPauseIds[k]),
                     (std::string("ST_sp_") + std::to_string(k + 2) + "_1").c_str());
    }
}

TEST_F(CreatorTest, MockKeywordsOfAPhoneCount) {
    TavrikSoundModel five;
    char kw[] = "mock";
    ASSERT_EQ(creator.createMockUserDefinedKeyword(5u, five, kw, nullptr), 0);
    const Bytes file = udk_test::serialize(five);
    TavrikSoundModel reread;
    ASSERT_EQ(reread.readFrom(const_cast<uint8_t*>(file.data()), static_cast<uint32_t>(file.size())), 0);
    // Three states per phone: 5 phones make 15. The physical states number one more than that, 16.
    EXPECT_EQ(reread.model->body.v5.keyword_model.number_states_per_keywords[0], 15);
    EXPECT_EQ(reread.model->body.v5.keyword_physical_state.num_keyword_physical_states, 16);

    // More states than the language model has: the extra ones stand in with
    // the largest state, so the model only grows.
    const int phonesBeyond = creator.gmm1->S;
    TavrikSoundModel big;
    ASSERT_EQ(creator.createMockUserDefinedKeyword(static_cast<unsigned>(phonesBeyond), big, kw, nullptr), 0);
    EXPECT_GT(big.getBinaryModelSize(), five.getBinaryModelSize());
    const Bytes bigFile = udk_test::serialize(big);
    EXPECT_EQ(reread.readFrom(const_cast<uint8_t*>(bigFile.data()), static_cast<uint32_t>(bigFile.size())), 0);

    TavrikSoundModel none;
    // The codes differ by cause: 3 when there is no state sequence to build from, here zero
    // phones, and 1 when a sequence exists but cannot be written.
    EXPECT_EQ(creator.createMockUserDefinedKeyword(0u, none, kw, nullptr), 3);
    EXPECT_EQ(creator.createMockUserDefinedKeyword(5462u, none, kw, nullptr), 1);  // 16386 labels
    // A real keyword's own states must lie in the language model.
    yrk::vector<int> outside;
    // Valid states run from 0 to S - 1, so S is the first one outside. The mock path above accepts
    // such states, while writeOZMModel() refuses them.
    outside.push_back(creator.gmm1->S);
    EXPECT_EQ(creator.writeOZMModel(outside, kw, none), 1);
}

TEST_F(CreatorTest, MockKeywordOfRecordingsIsTheDecodedKeyword) {
    TavrikSoundModel m;
    char kw[] = "marmalade";
    ASSERT_EQ(creator.createMockUserDefinedKeyword(recordingsOf({"marmalade_us", "marmalade_f"}), m, kw, nullptr), 0);
    yrk::vector<int> framed;
    creator.getLongestStateSequenceWithSlience(recordingsOf({"marmalade_us", "marmalade_f"}), framed);
    // The six labels of the two short-pause triples frame the keyword but are not counted among
    // its states.
    EXPECT_EQ(m.model->body.v5.keyword_model.number_states_per_keywords[0], framed.size() - 6);
    // Placeholder thresholds: no fit was made.
    EXPECT_EQ(ozm_get_i16(m.model->body.v5.keyword_model.keyword_thresholds, 50), -32768);
    // Noise alone decodes to silence only.
    const std::vector<short> noise = test_support::noiseFloor(16000, 30.0f, 5);
    yrk::vector<TavrikUserRecording> quiet;
    quiet.push_back(TavrikUserRecording(noise.data(), 16000));
    TavrikSoundModel q;
    const int rc = creator.createMockUserDefinedKeyword(quiet, q, kw, nullptr);
    yrk::vector<int> quietFramed;
    creator.getLongestStateSequenceWithSlience(quiet, quietFramed);
    // Noise may happen to decode to some labels, so the code is checked only when nothing lies
    // between the pauses. A framed length of 3 is a lone triple and 6 is an empty sequence with
    // both ends added.
    if (quietFramed.size() <= 6) {
        EXPECT_EQ(rc, 3);
    }
}

TEST_F(CreatorTest, LanguageModelWithoutAShortPauseMakesNoKeyword) {
    tsm_test::LmBlobBuilder b = tsm_test::make_speech_phone_loop(kLanguageWords, kPhonesPerWord);
    // Renames the middle symbol of the short-pause triple to one of equal length. The blob stays
    // loadable, so init() succeeds and the gap shows only when a sequence is framed.
    for (std::string& s : b.fst.symbols) {
        if (s == "ST_sp_3_1") s = "ST_sq_3_1";
    }
    Bytes blob = b.build();
    tavrik_language_model_type r = {blob.data(), static_cast<uint32_t>(blob.size())};
    ASSERT_EQ(creator.init(&r, -5.0f, 1.0f, 12.0f), 1);
    yrk::vector<int> framed;
    creator.getLongestStateSequenceWithSlience(recordingsOf({"marmalade_us"}), framed);
    // Without the full triple the framed sequence comes back empty, and both create calls below
    // turn that into code 3.
    EXPECT_TRUE(framed.empty());
    TavrikSoundModel m;
    char kw[] = "marmalade";
    EXPECT_EQ(creator.createUserDefinedKeyword(recordingsOf({"marmalade_us"}), m, kw, nullptr, yrk::vector<float>()),
              3);
    EXPECT_EQ(creator.createMockUserDefinedKeyword(recordingsOf({"marmalade_us"}), m, kw, nullptr), 3);
}

TEST_F(CreatorTest, FailedAlignmentStillUpdatesTheMeansButWritesNoModel) {
    // The second recording is too short for a single feature frame, so its
    // alignment finds no state.
    yrk::vector<TavrikUserRecording> recordings = recordingsOf({"marmalade_us"});
    const std::vector<short> tiny = test_support::noiseFloor(1000, 100.0f, 9);
    recordings.push_back(TavrikUserRecording(tiny.data(), 1000));
    const unsigned long values = static_cast<unsigned long>(creator.gmm1->G) * creator.gmm1->D;
    // A copy, because the creator changes its means in place; a pointer would compare the array
    // with itself.
    const std::vector<float> before(creator.gmm1->means, creator.gmm1->means + values);
    TavrikSoundModel model;
    char kw[] = "marmalade";
    // Code 1 and not 3: the first recording did give a state sequence, and the failure comes
    // later.
    EXPECT_EQ(creator.createUserDefinedKeyword(recordings, model, kw, nullptr, yrk::vector<float>()), 1);
    const std::vector<float> after(creator.gmm1->means, creator.gmm1->means + values);
    // The call failed, yet the means have moved: a failure does not roll the creator's Gaussians
    // back.
    EXPECT_NE(after, before);
    EXPECT_EQ(model.getNumKeywords(), 0);
}

TEST_F(CreatorTest, CreatesADetectingKeywordFromThreeRecordings) {
    TavrikSoundModel model;
    char kw[] = "marmalade";
    const yrk::vector<TavrikUserRecording> training =
        recordingsOf({kKeywordTraining[0], kKeywordTraining[1], kKeywordTraining[2]});
    // Creation changes the Gaussian means, as the previous test shows. This snapshot proves that
    // the change stays in the creator's copy.
    const Bytes lmBefore = lm;
    ASSERT_EQ(creator.createUserDefinedKeyword(training, model, kw, nullptr, yrk::vector<float>()), 0);
    EXPECT_EQ(lm, lmBefore);  // the caller's blob is never written

    // It decodes and round-trips byte for byte.
    const Bytes file = udk_test::serialize(model);
    // Guards the comparison below, which two empty files would also pass.
    ASSERT_FALSE(file.empty());
    TavrikSoundModel reread;
    ASSERT_EQ(reread.readFrom(const_cast<uint8_t*>(file.data()), static_cast<uint32_t>(file.size())), 0);
    EXPECT_EQ(udk_test::serialize(reread), file);

    // The fitted thresholds replaced the placeholders and fall from level 0 on.
    yrk::vector<float> t;
    reread.getKeywordThresholds(0, t);
    // One threshold for each of the 100 sensitivity levels.
    ASSERT_EQ(t.size(), 100u);
    EXPECT_NE(t[0], -1.0f);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(isfinite(t[i])) << i;

    struct Scored {
        // The zeros matter: the lambda below checks with EXPECT and goes on, so a failed run still
        // returns these values unless the call has set them.
        short confidence = 0;
        float score = 0.0f;
    };
    auto score = [&](const char* name) {
        Scored s;
        int endFrame = 0;
        // Detection runs on the model read back from bytes, not on the one in memory, so a value
        // lost in writing would show here too.
        EXPECT_EQ(sml::runsUserKeywordDetection(sml::TAVRIK_KEYWORD_DETECTION_MODE, reread, fixture(name), kw, nullptr,
                                                &s.confidence, &s.score, &endFrame),
                  0)
            << name;
        return s;
    };
    // Detection at sensitivity level 90: the held-out voice reaches it, no
    // other word does, and the keyword outscores every other word.
    constexpr short kLevel = 90;
    const Scored heldOut = score(kKeywordHeldOut);
    EXPECT_GE(heldOut.confidence, kLevel);
    // The first three words also trained the language model; computer_gb is a voice it was not
    // fitted to.
    for (const char* name : {"banana_us", "window_f", "computer_us", "computer_gb"}) {
        const Scored other = score(name);
        EXPECT_LT(other.confidence, kLevel) << name;
        EXPECT_LT(other.score, heldOut.score) << name;
    }

    // Tuning for another recording of the keyword succeeds once the keyword
    // is flagged user-defined.
    ASSERT_EQ(reread.setUserDefinedKeywords(0), 0);
    // Keeps whatever the tuning prints out of the test log. The capture must be ended by
    // GetCapturedStdout() before another one can start.
    testing::internal::CaptureStdout();
    EXPECT_EQ(creator.tuneThresholds(reread, kw, fixture(kKeywordHeldOut)), 0);
    testing::internal::GetCapturedStdout();
}

}  // namespace

namespace {

// Seeds of the creator's fuzz target:
//   TSM_WRITE_FUZZ_CORPUS=fuzz/corpus test_udk --gtest_filter='CreatorFuzz.WriteFuzzSeeds'
TEST(CreatorFuzz, WriteFuzzSeeds) {
    // Ordinary test runs leave the variable unset and skip, so nothing is written to disk by
    // accident.
    const char* dir = getenv("TSM_WRITE_FUZZ_CORPUS");
    if (dir == nullptr) GTEST_SKIP() << "TSM_WRITE_FUZZ_CORPUS not set";
    const struct {
        const char* name;
        int phones;
        uint64_t seed;
    } seeds[] = {{"loop2", 2, 1}, {"loop4", 4, 2}};
    for (const auto& s : seeds) {
        const Bytes blob = tsm_test::make_random_phone_loop(s.phones, s.seed).build();
        // fopen() creates no directories, so udk_creator_init must already exist below the given
        // directory, or the check after it fails with the path.
        const std::string path = std::string(dir) + "/udk_creator_init/" + s.name;
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(blob.data(), 1, blob.size(), f);
        fclose(f);
    }
}

}  // namespace
