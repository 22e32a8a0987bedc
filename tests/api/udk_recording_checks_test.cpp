// Recording checks before a user-defined keyword is created: argument and
// language-model refusals, speech length, SNR and decoded-length limits, and
// the consistency of a set of recordings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "model/end_point_detection.h"
#include "params/param_keys.h"
#include "params/param_parser.h"
#include "support/audio_synth.h"
#include "support/lm_blob_builder.h"
#include "support/param_blob_writer.h"
#include "support/speech_keyword_model.h"
#include "tavriksoundmodel2.h"
#include "model/tavrik_user_recording.h"
#include "udk/user_defined_keyword_creator.h"

namespace {

using test_support::ParamBlobWriter;
using Bytes = std::vector<uint8_t>;

const std::vector<std::string> kLanguageWords = {"computer_us", "computer_f", "banana_us", "window_f"};

struct Recording {
    std::vector<int16_t> pcm;
    tavrik_user_recording record;
    explicit Recording(std::vector<int16_t> p) : pcm(std::move(p)) {
        record = {pcm.data(), static_cast<uint32_t>(pcm.size())};
    }
};

class UdkRecordingChecks : public ::testing::Test {
protected:
    void SetUp() override {
        const tsm_test::LmBlobBuilder b = tsm_test::make_speech_phone_loop(kLanguageWords, 8);
        if (b.gmm1.states.empty() || tsm_test::load_speech_fixture("marmalade_us").empty()) {
            GTEST_SKIP() << "speech fixtures missing";
        }
        lm = b.build();
        record = {lm.data(), static_cast<uint32_t>(lm.size())};
    }
    void TearDown() override { ParamParserSingleton::destroyInstance(); }

    static Recording fixture(const char* name) { return Recording(tsm_test::load_speech_fixture(name)); }
    void store(const ParamBlobWriter& w) {
        Bytes blob = w.blob();
        ASSERT_EQ(ParamParserSingleton::createInstance(blob.data(), static_cast<unsigned>(blob.size())), 0);
    }
    tavrik_status_type checkOne(Recording& r, float* snr, uint32_t maxPhones = 0, tavrik_epd_params* epd = nullptr) {
        return checkUserRecording(&record, epd, &r.record, snr, maxPhones);
    }
    tavrik_status_type checkSet(std::vector<Recording*> rs, float* snr) {
        std::vector<tavrik_user_recording*> ptrs;
        for (Recording* r : rs) ptrs.push_back(&r->record);
        return checkRecordingsQuality(&record, nullptr, static_cast<uint32_t>(ptrs.size()), ptrs.data(), snr);
    }

    // States the creator decodes from the recording's longest speech segment.
    unsigned long decodedLength(Recording& r) {
        TavrikUserRecording copy(&r.record);
        tavrik_epd_params* p = EndPointDetection::createDefaultEpdParamsForBatch();
        yrk::vector<TavrikUserRecordingSegment> segments = TavrikUserRecordingSpliter::split(copy, p, 0);
        EndPointDetection::destroyEpdParams(p);
        if (segments.empty()) return 0;
        unsigned long longest = 0;
        for (unsigned long i = 1; i < segments.size(); ++i) {
            if (segments[i].getNumSamples() > segments[longest].getNumSamples()) longest = i;
        }
        UserDefinedKeywordCreator creator;
        if (creator.init(&record, -5.0f, 1.0f, 12.0f) != 1) return 0;
        yrk::vector<TavrikUserRecording> one;
        one.push_back(segments[longest]);
        yrk::vector<int> states;
        creator.getLongestStateSequence(one, states);
        return states.size();
    }

    Bytes lm;
    tavrik_language_model_type record;
};

TEST_F(UdkRecordingChecks, RefusesMissingArgumentsAndUnknownLanguageModels) {
    Recording word = fixture("marmalade_us");
    float snr = -7.0f;
    tavrik_user_recording noSamples = {word.pcm.data(), 0};
    tavrik_user_recording noData = {nullptr, 100};
    tavrik_language_model_type emptyLm = {lm.data(), 0};
    tavrik_language_model_type nullLm = {nullptr, 10};
    EXPECT_EQ(checkUserRecording(&record, nullptr, nullptr, &snr, 0), 2);
    EXPECT_EQ(checkUserRecording(&record, nullptr, &noSamples, &snr, 0), 2);
    EXPECT_EQ(checkUserRecording(&record, nullptr, &noData, &snr, 0), 2);
    EXPECT_EQ(checkUserRecording(&record, nullptr, &word.record, nullptr, 0), 2);
    EXPECT_EQ(checkUserRecording(&emptyLm, nullptr, &word.record, &snr, 0), 2);
    EXPECT_EQ(checkUserRecording(&nullLm, nullptr, &word.record, &snr, 0), 2);
    EXPECT_EQ(checkUserRecording(nullptr, nullptr, &word.record, &snr, 0), 2);
    // A phone maximum below the minimum (3), or one whose states overflow.
    EXPECT_EQ(checkOne(word, &snr, 2), 2);
    EXPECT_EQ(checkOne(word, &snr, 21846), 2);
    // Another magic, and a language model that does not load.
    Bytes other = lm;
    other[0] = 'X';
    tavrik_language_model_type otherLm = {other.data(), static_cast<uint32_t>(other.size())};
    EXPECT_EQ(checkUserRecording(&otherLm, nullptr, &word.record, &snr, 0), 2);
    Bytes truncated(lm.begin(), lm.begin() + 100);
    tavrik_language_model_type truncatedLm = {truncated.data(), 100};
    EXPECT_EQ(checkUserRecording(&truncatedLm, nullptr, &word.record, &snr, 0), 2);
    EXPECT_EQ(snr, -7.0f);

    tavrik_user_recording* list[2] = {&word.record, &noSamples};
    EXPECT_EQ(checkRecordingsQuality(&record, nullptr, 2, list, &snr), 2);
    EXPECT_EQ(checkRecordingsQuality(&record, nullptr, 0, list, &snr), 2);
    EXPECT_EQ(checkRecordingsQuality(&record, nullptr, 1, list, nullptr), 2);
    EXPECT_EQ(checkRecordingsQuality(&record, nullptr, 1, nullptr, &snr), 2);
    EXPECT_EQ(checkRecordingsQuality(&otherLm, nullptr, 1, list, &snr), 2);
    EXPECT_EQ(snr, -7.0f);
}

TEST_F(UdkRecordingChecks, AWordPassesInAPlainOrAMergedLanguageModel) {
    Recording word = fixture("marmalade_us");
    float snr = -7.0f;
    ASSERT_EQ(checkOne(word, &snr), 0);
    EXPECT_GT(snr, 6.0f);  // above the batch minimum segment SNR

    // The same language model inside a merged container.
    uint8_t am[4] = {1, 2, 3, 4}, th[2] = {5, 6};
    tavrik_acoustic_model_type a = {am, 4};
    tavrik_threshold_model_type t = {th, 2};
    uint32_t size = 0;
    ASSERT_EQ(getMergedLanguageAcousticThresholdModelSize(&record, &a, &t, &size), 0);
    tavrik_language_model_type merged = {lm.data(), size};
    ASSERT_EQ(mergeLanguageAcousticThresholdModels(&record, &a, &t, &merged), 0);
    float mergedSnr = 0.0f;
    EXPECT_EQ(checkUserRecording(&merged, nullptr, &word.record, &mergedSnr, 0), 0);
    EXPECT_EQ(mergedSnr, snr);
    free(merged.data);

    float setSnr = 0.0f;
    EXPECT_EQ(checkSet({&word}, &setSnr), 0);
    EXPECT_EQ(setSnr, snr);
}

TEST_F(UdkRecordingChecks, NoSpeechAndLowSnr) {
    Recording quiet(test_support::noiseFloor(32000, 40.0f, 11));
    float snr = -7.0f;
    EXPECT_EQ(checkOne(quiet, &snr), 14);
    EXPECT_EQ(checkSet({&quiet}, &snr), 14);
    Recording word = fixture("marmalade_us");
    // A recording before the last without speech leaves nothing to compare.
    EXPECT_EQ(checkSet({&quiet, &word}, &snr), 14);

    // A minimum segment SNR above the word's.
    float base = 0.0f;
    ASSERT_EQ(checkOne(word, &base), 0);
    ParamBlobWriter w;
    w.scalar<float>(param_keys::end_point_detection_batch_min_segment_snr.key, 'f', base + 1.0f);
    store(w);
    snr = -7.0f;
    EXPECT_EQ(checkOne(word, &snr), 15);
    EXPECT_EQ(checkSet({&word}, &snr), 15);
    EXPECT_EQ(snr, -7.0f);
    // The caller's parameters hold as well.
    ParamParserSingleton::destroyInstance();
    tavrik_epd_params epd;
    tavrik_epd_params* defaults = EndPointDetection::createDefaultEpdParamsForBatch();
    memcpy(&epd, defaults, sizeof(epd));
    EndPointDetection::destroyEpdParams(defaults);
    epd.minSegmentSnr = base + 1.0f;
    EXPECT_EQ(checkOne(word, &snr, 0, &epd), 15);
    epd.minSegmentSnr = base - 1.0f;
    EXPECT_EQ(checkOne(word, &snr, 0, &epd), 0);
}

TEST_F(UdkRecordingChecks, SpeechLengthWindow) {
    Recording word = fixture("marmalade_us");  // one segment of about 10000 samples
    float snr;
    struct Case {
        uint32_t minSamples, maxSamples;
        tavrik_status_type one, set;
    };
    const Case cases[] = {
        {15000, 144000, 16, 16},  // the only segment is below the minimum
        {1000, 5000, 17, 17},     // above the maximum
        {4800, 144000, 0, 0},
    };
    for (const Case& c : cases) {
        ParamBlobWriter w;
        w.scalar<uint32_t>(param_keys::recording_min_speech_samples.key, 'I', c.minSamples)
            .scalar<uint32_t>(param_keys::recording_max_speech_samples.key, 'I', c.maxSamples);
        store(w);
        EXPECT_EQ(checkOne(word, &snr), c.one) << c.minSamples << " " << c.maxSamples;
        EXPECT_EQ(checkSet({&word}, &snr), c.set) << c.minSamples << " " << c.maxSamples;
    }

    // Two words: one segment inside the window is enough for one recording,
    // but the set check refuses the shorter one of its last recording.
    std::vector<int16_t> two = tsm_test::load_speech_fixture("marmalade_us");
    const std::vector<int16_t> second = tsm_test::load_speech_fixture("banana_us");
    two.insert(two.end(), second.begin(), second.end());
    Recording both(two);
    ParamBlobWriter w;
    w.scalar<uint32_t>(param_keys::recording_min_speech_samples.key, 'I', 9000);
    store(w);
    EXPECT_EQ(checkOne(both, &snr), 0);
    EXPECT_EQ(checkSet({&both}, &snr), 16);
}

TEST_F(UdkRecordingChecks, DecodedLengthLimits) {
    Recording word = fixture("marmalade_us");
    float snr = -7.0f;
    // A minimum of many phones: too short; a maximum of one phone: too long.
    ParamBlobWriter many;
    many.scalar<uint32_t>(param_keys::udk_min_phone_count.key, 'I', 1000);
    store(many);
    EXPECT_EQ(checkOne(word, &snr), 16);
    ParamBlobWriter few;
    few.scalar<uint32_t>(param_keys::udk_min_phone_count.key, 'I', 0);
    store(few);
    EXPECT_EQ(checkOne(word, &snr, 1), 17);
    ParamBlobWriter fewKey;
    fewKey.scalar<uint32_t>(param_keys::udk_min_phone_count.key, 'I', 0)
        .scalar<uint32_t>(param_keys::udk_max_phone_count.key, 'I', 1);
    store(fewKey);
    EXPECT_EQ(checkOne(word, &snr), 17);
    EXPECT_EQ(snr, -7.0f);
    // The limits are tight: with L decoded states, a minimum of ceil(L / 3)
    // phones refuses (L <= 3 min) and one phone fewer passes; a maximum of
    // ceil(L / 3) passes and one fewer refuses (L > 3 max).
    ParamParserSingleton::destroyInstance();
    const unsigned long L = decodedLength(word);
    ASSERT_GT(L, 6u);
    const uint32_t phones = static_cast<uint32_t>((L + 2) / 3);
    struct Case {
        uint32_t minPhones, maxPhones;
        tavrik_status_type result;
    };
    const Case cases[] = {{phones, phones + 1, 16}, {phones - 1, phones, 0}, {phones - 1, phones - 1, 17},
                          {phones - 2, phones - 1, 17}};
    for (const Case& c : cases) {
        ParamBlobWriter w;
        w.scalar<uint32_t>(param_keys::udk_min_phone_count.key, 'I', c.minPhones);
        store(w);
        EXPECT_EQ(checkOne(word, &snr, c.maxPhones), c.result) << L << " " << c.minPhones << " " << c.maxPhones;
    }
    // A key stored with another type is not used.
    ParamBlobWriter wrongType;
    wrongType.scalar<int32_t>(param_keys::udk_min_phone_count.key, 'i', 1000);
    store(wrongType);
    EXPECT_EQ(checkOne(word, &snr), 0);
}

TEST_F(UdkRecordingChecks, ConsistencyOfASet) {
    Recording us = fixture("marmalade_us"), f = fixture("marmalade_f"), gb = fixture("marmalade_gb");
    float snr = -7.0f;
    const tavrik_status_type three = checkSet({&us, &f, &gb}, &snr);
    EXPECT_TRUE(three == 0 || three == 18) << three;
    EXPECT_NE(snr, -7.0f);

    // Two recordings whose pair score cannot pass: 18, with the SNR written.
    ParamBlobWriter strict;
    strict.scalar<float>(param_keys::recording_consistency_pair_threshold.key, 'f', -1.0f);
    store(strict);
    snr = -7.0f;
    EXPECT_EQ(checkSet({&us, &f}, &snr), 18);
    EXPECT_NE(snr, -7.0f);
    // A mode the check does not know never matches.
    ParamBlobWriter mode;
    mode.scalar<int32_t>(param_keys::recording_consistency_mode.key, 'i', 3);
    store(mode);
    EXPECT_EQ(checkSet({&us, &f, &gb}, &snr), 18);

    // Only the last recording is held to the length limits: a first one of
    // short speech is judged by the consistency check alone.
    ParamParserSingleton::destroyInstance();
    std::vector<int16_t> shortWord = test_support::noiseFloor(16000, 30.0f, 4);
    test_support::addToneBurst(shortWord, 6000, 3200, 440.0f, 6000.0f);
    Recording burst(shortWord);
    float one = 0.0f;
    EXPECT_EQ(checkOne(burst, &one), 16);  // alone it is too short
    const tavrik_status_type mixed = checkSet({&burst, &us}, &snr);
    EXPECT_TRUE(mixed == 0 || mixed == 18) << mixed;
}

}  // namespace
