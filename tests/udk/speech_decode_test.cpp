// Decoding real speech against a phone loop fitted to spoken words.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/lm_blob_builder.h"
#include "support/speech_keyword_model.h"
#include "udk_test_util.h"

namespace {

// Fits a phone loop to three recorded words, decodes recordings through it and checks which word's
// phones the labels belong to. SetUp loads the loop, decode turns a recording into labels, and
// word_of maps a label back to its word by number alone. The order of fixtures therefore matters:
// both tests rely on computer_us being word 0.
constexpr int kPhonesPerWord = 4;

struct SpeechLoop : ::testing::Test {
  void SetUp() override {
    fixtures = {"computer_us", "banana_us", "window_f"};
    const tsm_test::LmBlobBuilder b = tsm_test::make_speech_phone_loop(fixtures, kPhonesPerWord);
    // A skip or a failed assertion in SetUp keeps the test body from running on a decoder that was
    // not loaded.
    if (b.gmm1.states.empty()) GTEST_SKIP() << "speech fixtures missing";
    ASSERT_EQ(1, lm.load(b.build()));
  }
  // Labels of a fixture's recording.
  std::vector<int> decode(const std::string& name) {
    std::vector<std::vector<float>> rows = tsm_test::udk_features(tsm_test::load_speech_fixture(name));
    yrk::vector<int> labels, frames;
    udk_test::decode(lm.decoder, rows, labels, frames);
    for (unsigned long i = 1; i < frames.count; ++i) EXPECT_LE(frames[i - 1], frames[i]);
    return udk_test::to_std(labels);
  }
  // Word (index into fixtures) a label's phone was fitted to; -1 for the
  // short pause.
  int word_of(int label) const {
    // Labels count from 1, three to a phone. Label 13 gives phone 4 and so word 1; label 37 gives
    // phone 12, past the 3 * 4 word phones, and so -1.
    const int phone = (label - 1) / 3;
    const int words = static_cast<int>(fixtures.size());
    return phone < words * kPhonesPerWord ? phone / kPhonesPerWord : -1;
  }
  std::vector<std::string> fixtures;
  udk_test::LoadedLm lm;
};

TEST_F(SpeechLoop, WordDecodesIntoItsOwnPhones) {
  const std::vector<int> own = decode("computer_us");
  ASSERT_FALSE(own.empty());
  int fromWord = 0, speech = 0;
  for (int l : own) {
    EXPECT_GE(l, 1);
    EXPECT_LT(l, lm.gmm1.S);
    if (word_of(l) < 0) continue;
    ++speech;
    fromWord += word_of(l) == 0;
  }
  EXPECT_GT(speech, 0);
  // An 80 percent share in integers: 20 speech labels need 16 from word 0. With no speech labels 0
  // >= 0 would pass, hence the check before it.
  EXPECT_GE(fromWord * 10, speech * 8);
  // The recording opens and closes with noise: short-pause states at both
  // ends.
  EXPECT_EQ(-1, word_of(own.front()));
  EXPECT_EQ(-1, word_of(own.back()));
}

TEST_F(SpeechLoop, AnotherVoiceGivesASimilarSequence) {
  const std::vector<int> own = decode("computer_us");
  const std::set<int> ownSet(own.begin(), own.end());
  for (const char* other : {"computer_gb", "computer_f"}) {
    const std::vector<int> seq = decode(other);
    ASSERT_FALSE(seq.empty()) << other;
    int speech = 0, shared = 0, fromWord = 0;
    for (int l : seq) {
      if (word_of(l) < 0) continue;
      ++speech;
      // A repeated label counts each time, so this is a share of the sequence, not of its distinct
      // labels.
      shared += ownSet.count(l) != 0;
      fromWord += word_of(l) == 0;
    }
    ASSERT_GT(speech, 0) << other;
    EXPECT_GE(shared * 2, speech) << other;
    EXPECT_GE(fromWord * 10, speech * 7) << other;
  }
}

}  // namespace
