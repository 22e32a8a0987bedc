#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "api/keyword_detection_runner.h"
#include "support/signal_synth.h"
#include "support/speech_keyword_model.h"
#include "support/v5_writer.h"

namespace {

using sml::runsUserKeywordDetection;
using sml::tavrik_running_mode_type;
constexpr tavrik_running_mode_type kKeywordMode = sml::TAVRIK_KEYWORD_DETECTION_MODE;
constexpr tavrik_running_mode_type kUserMode = sml::TAVRIK_USER_VERIFICATION_MODE;

char* kw() { return const_cast<char*>(tsm_test::kSpeechKeywordName); }
char* usr() { return const_cast<char*>(tsm_test::kSpeechUserName); }

struct Result {
  int status = -100;
  short confidence = -100;
  float score = -100.0f;
  int endFrame = -100;
  short length = -100;
};

Result run(tavrik_running_mode_type mode, const TavrikSoundModel& model, const std::vector<int16_t>& pcm,
           char* user = nullptr) {
  TavrikUserRecording rec(pcm.data(), static_cast<unsigned>(pcm.size()));
  Result r;
  r.status = runsUserKeywordDetection(mode, model, rec, kw(), user, &r.confidence, &r.score, &r.endFrame, &r.length, 0);
  return r;
}

// Frame (160 samples) at which the word of a fixture ends.
int wordEndFrame(const std::vector<int16_t>& pcm) {
  return static_cast<int>((pcm.size() - tsm_test::kSpeechPadSamples) / 160);
}

constexpr int kFirstReportedFrame = 35;

// Noise at the fixtures' floor, as long as a fixture.
std::vector<int16_t> noiseRecording() { return tsm_test::synth_noise(75.0, 20000, 99); }

class KeywordScoring : public testing::Test {
protected:
  static void SetUpTestSuite() {
    for (const char* n : tsm_test::kSpeechKeywordTraining) keywordFixtures().push_back(tsm_test::load_speech_fixture(n));
    keywordFixtures().push_back(tsm_test::load_speech_fixture(tsm_test::kSpeechKeywordHeldOut));
    for (const char* n : tsm_test::kSpeechOtherWords) otherFixtures().push_back(tsm_test::load_speech_fixture(n));
  }
  static std::vector<std::vector<int16_t>>& keywordFixtures() {
    static std::vector<std::vector<int16_t>> v;
    return v;
  }
  static std::vector<std::vector<int16_t>>& otherFixtures() {
    static std::vector<std::vector<int16_t>> v;
    return v;
  }

  static void load(TavrikSoundModel& model, const tsm_test::SpeechModelOptions& o) {
    std::vector<uint8_t> file = tsm_test::make_speech_keyword_model(o);
    ASSERT_EQ(0, model.readFrom(file.data(), static_cast<uint32_t>(file.size())));
  }

  void SetUp() override {
    for (const auto& f : keywordFixtures()) ASSERT_GT(f.size(), 16000u) << "speech fixtures not found";
    for (const auto& f : otherFixtures()) ASSERT_GT(f.size(), 16000u) << "speech fixtures not found";
  }
};

TEST_F(KeywordScoring, TheKeywordScoresItsWordAboveOtherWordsAndNoise) {
  // Thresholds at -1.0: every path long enough counts, so the score is the
  // raw confidence of the best path.
  TavrikSoundModel model;
  load(model, tsm_test::SpeechModelOptions());
  float worstKeyword = 1e9f, bestOther = -1e9f;
  for (size_t i = 0; i < keywordFixtures().size(); ++i) {
    const Result r = run(kKeywordMode, model, keywordFixtures()[i]);
    ASSERT_EQ(0, r.status);
    worstKeyword = std::min(worstKeyword, r.score);
    EXPECT_GE(r.length, 30);  // at least the keyword's minimum decision length
    const int trueEnd = wordEndFrame(keywordFixtures()[i]);
    // The training voices end where their word ends; the held-out voice,
    // whose last syllable the model fits worse, somewhat earlier.
    EXPECT_NEAR(trueEnd, r.endFrame, i < 2 ? 4 : 15) << i;
  }
  std::vector<std::vector<int16_t>> negatives = otherFixtures();
  negatives.push_back(noiseRecording());
  for (const auto& pcm : negatives) {
    const Result r = run(kKeywordMode, model, pcm);
    ASSERT_EQ(0, r.status);
    bestOther = std::max(bestOther, r.score);
  }
  EXPECT_GT(worstKeyword, 0.1f);
  EXPECT_GT(worstKeyword - bestOther, 0.15f) << worstKeyword << " " << bestOther;
}

TEST_F(KeywordScoring, CalibratedThresholdDetectsOnlyTheKeyword) {
  tsm_test::SpeechModelOptions o;
  o.keyword_threshold = 1311;  // 0.04
  TavrikSoundModel model;
  load(model, o);
  for (const auto& pcm : keywordFixtures()) {
    const Result r = run(kKeywordMode, model, pcm);
    ASSERT_EQ(0, r.status);
    EXPECT_GT(r.score, 0.04f);
    EXPECT_GT(r.confidence, 0);
    EXPECT_LE(r.confidence, 99);
    EXPECT_GT(r.endFrame, 60);
    // With keyword end detection selected for the keyword, the same score;
    // the end frame comes from the detector's offset when it reports one.
    TavrikUserRecording rec(pcm.data(), static_cast<unsigned>(pcm.size()));
    Result masked;
    masked.status = runsUserKeywordDetection(kKeywordMode, model, rec, kw(), nullptr, &masked.confidence, &masked.score,
                                             &masked.endFrame, &masked.length, 1);
    ASSERT_EQ(0, masked.status);
    EXPECT_EQ(r.score, masked.score);
    EXPECT_NEAR(wordEndFrame(pcm), masked.endFrame, 15);
  }
  // Nothing detected anywhere: score -1.0, and end frame, length and
  // confidence of the first frame the engine reports on (no keyword yet).
  // That is frame 35: six hops prime the front end and the normaliser
  // needs 30 vectors before it hands out the first.
  std::vector<std::vector<int16_t>> negatives = otherFixtures();
  negatives.push_back(noiseRecording());
  for (const auto& pcm : negatives) {
    const Result r = run(kKeywordMode, model, pcm);
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(-1.0f, r.score);
    EXPECT_EQ(kFirstReportedFrame, r.endFrame);
    EXPECT_EQ(0, r.length);
    EXPECT_EQ(0, r.confidence);
  }
}

TEST_F(KeywordScoring, FrameArithmetic) {
  TavrikSoundModel model;
  load(model, tsm_test::SpeechModelOptions());
  // Fewer than 160 samples: no frame; end frame and length 0, no score.
  for (size_t n : {0ul, 1ul, 159ul}) {
    const Result r = run(kKeywordMode, model, std::vector<int16_t>(keywordFixtures()[0].begin(),
                                                                   keywordFixtures()[0].begin() + n));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0, r.endFrame);
    EXPECT_EQ(0, r.length);
    EXPECT_EQ(-1.0e10f, r.score);
    EXPECT_EQ(0, r.confidence);
  }
  // 159 + 160 m samples run m frames: the last 159 samples are never seen,
  // so the result is that of the first 160 m samples, and the keyword ends
  // at one of those frames.
  const std::vector<int16_t>& word = keywordFixtures()[0];
  const size_t m = word.size() / 160 - 1;
  const Result whole = run(kKeywordMode, model, std::vector<int16_t>(word.begin(), word.begin() + 160 * m + 159));
  const Result cut = run(kKeywordMode, model, std::vector<int16_t>(word.begin(), word.begin() + 160 * m));
  EXPECT_EQ(0, whole.status);
  EXPECT_EQ(cut.score, whole.score);
  EXPECT_EQ(cut.endFrame, whole.endFrame);
  EXPECT_EQ(cut.length, whole.length);
  EXPECT_EQ(cut.confidence, whole.confidence);
  EXPECT_LT(whole.endFrame, static_cast<int>(m));
  EXPECT_GT(whole.score, 0.1f);
}

TEST_F(KeywordScoring, UserModeScoresThePair) {
  // The user's state was trained on the first training voice, the
  // impostor's on the second.
  tsm_test::SpeechModelOptions o;
  o.with_user = true;
  o.user_threshold = -32768;  // every pair result verifies
  TavrikSoundModel model;
  load(model, o);
  const Result own = run(kUserMode, model, keywordFixtures()[0], usr());
  const Result other = run(kUserMode, model, keywordFixtures()[1], usr());
  ASSERT_EQ(0, own.status);
  ASSERT_EQ(0, other.status);
  EXPECT_GT(own.score, -512.0f);
  EXPECT_GT(own.score, other.score);
  EXPECT_GT(own.confidence, 0);

  // A pair that never verifies: the engine's -512.0, not the start value.
  o.user_threshold = 32767;
  TavrikSoundModel strict;
  load(strict, o);
  for (const auto& pcm : {keywordFixtures()[0], noiseRecording()}) {
    const Result r = run(kUserMode, strict, pcm, usr());
    ASSERT_EQ(0, r.status);
    EXPECT_EQ(-512.0f, r.score);
    EXPECT_EQ(0, r.confidence);
  }
  // Keyword mode on the same model ignores the user.
  const Result k = run(kKeywordMode, strict, keywordFixtures()[0]);
  EXPECT_EQ(0, k.status);
  EXPECT_GT(k.score, 0.1f);
}

TEST_F(KeywordScoring, ArgumentAndNameStatuses) {
  tsm_test::SpeechModelOptions o;
  o.with_user = true;
  TavrikSoundModel model;
  load(model, o);
  char bob[] = "bob";
  ASSERT_EQ(0, model.registerNewUser(bob));  // a user without a pair
  const std::vector<int16_t>& pcm = keywordFixtures()[0];
  TavrikUserRecording rec(pcm.data(), static_cast<unsigned>(pcm.size()));
  short c = 77;
  float s = 7.0f;
  int e = 7;
  short l = 7;
  char unknown[] = "calculator";
  char nobody[] = "carol";
  const struct {
    int mode;
    char* keyword;
    char* user;
    short* confidence;
    float* score;
    int expected;
  } cases[] = {
      {0, nullptr, nullptr, &c, &s, 2},  {0, kw(), nullptr, nullptr, &s, 2}, {0, kw(), nullptr, &c, nullptr, 2},
      {0, unknown, nullptr, &c, &s, 3},  {5, unknown, nullptr, &c, &s, 3},  {1, unknown, usr(), &c, &s, 3},
      {5, kw(), nullptr, &c, &s, 2},     {-1, kw(), usr(), &c, &s, 2},      {1, kw(), nullptr, &c, &s, 4},
      {1, kw(), nobody, &c, &s, 4},      {1, kw(), bob, &c, &s, 7},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(t.expected, runsUserKeywordDetection(static_cast<tavrik_running_mode_type>(t.mode), model, rec, t.keyword,
                                                   t.user, t.confidence, t.score, &e, &l, 0))
        << t.mode << " " << (t.keyword ? t.keyword : "-") << " " << (t.user ? t.user : "-");
  }
  // Nothing is written on a refused call.
  EXPECT_EQ(77, c);
  EXPECT_EQ(7.0f, s);
  EXPECT_EQ(7, e);
  EXPECT_EQ(7, l);
  // A name longer than the 199 characters a name can be read with matches
  // nothing.
  std::string longName = std::string(tsm_test::kSpeechKeywordName) + std::string(300, 'x');
  EXPECT_EQ(3, runsUserKeywordDetection(kKeywordMode, model, rec, &longName[0], nullptr, &c));
}

TEST_F(KeywordScoring, FormsAgreeAndInputsStayUnchanged) {
  tsm_test::SpeechModelOptions o;
  o.with_user = true;
  o.user_threshold = -32768;
  std::vector<uint8_t> file = tsm_test::make_speech_keyword_model(o);
  const std::vector<uint8_t> fileBefore = file;
  TavrikSoundModel model;
  ASSERT_EQ(0, model.readFrom(file.data(), static_cast<uint32_t>(file.size())));
  std::vector<int16_t> pcm = keywordFixtures()[0];
  const std::vector<int16_t> pcmBefore = pcm;
  TavrikUserRecording rec(pcm.data(), static_cast<unsigned>(pcm.size()));
  TavrikUserRecording sharer(rec);

  for (tavrik_running_mode_type mode : {kKeywordMode, kUserMode}) {
    short c1 = -1, c2 = -1, c3 = -1, c4 = -1;
    float s1 = 0, s2 = 0;
    int e1 = 0, e2 = 0;
    short l1 = 0;
    ASSERT_EQ(0, runsUserKeywordDetection(mode, model, rec, kw(), usr(), &c1, &s1, &e1, &l1, 0));
    ASSERT_EQ(0, runsUserKeywordDetection(mode, model, rec, kw(), usr(), &c2, &s2, &e2));
    ASSERT_EQ(0, runsUserKeywordDetection(mode, model, rec, kw(), usr(), &c3));
    tavrik_model_type blob = {file.data(), static_cast<uint32_t>(file.size())};
    tavrik_user_recording samples = {pcm.data(), static_cast<uint32_t>(pcm.size())};
    ASSERT_EQ(0, runsUserKeywordDetection(mode, &blob, &samples, kw(), usr(), &c4));
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(c1, c2);
    EXPECT_EQ(c1, c3);
    EXPECT_EQ(c1, c4);
  }
  EXPECT_EQ(pcmBefore, std::vector<int16_t>(rec.getSamples(), rec.getSamples() + rec.getNumSamples()));
  EXPECT_EQ(2u, rec.getRefCount());
  EXPECT_EQ(fileBefore, file);
  std::vector<uint8_t> again(model.getBinaryModelSize());
  ASSERT_EQ(0, model.writeTo(again.data()));
  EXPECT_EQ(fileBefore, again);

  // The blob form: a refused load is returned as it is; null records are 2.
  short c = 0;
  tavrik_user_recording samples = {pcm.data(), static_cast<uint32_t>(pcm.size())};
  std::vector<uint8_t> bad = file;
  bad[0] ^= 0xFF;  // magic
  tavrik_model_type badBlob = {bad.data(), static_cast<uint32_t>(bad.size())};
  TavrikSoundModel probe;
  EXPECT_EQ(probe.readFrom(bad.data(), static_cast<uint32_t>(bad.size())),
            runsUserKeywordDetection(kKeywordMode, &badBlob, &samples, kw(), nullptr, &c));
  EXPECT_NE(0, runsUserKeywordDetection(kKeywordMode, &badBlob, &samples, kw(), nullptr, &c));
  tavrik_model_type empty = {file.data(), 0};
  EXPECT_EQ(2, runsUserKeywordDetection(kKeywordMode, &empty, &samples, kw(), nullptr, &c));
  tavrik_model_type blob = {file.data(), static_cast<uint32_t>(file.size())};
  EXPECT_EQ(2, runsUserKeywordDetection(kKeywordMode, nullptr, &samples, kw(), nullptr, &c));
  EXPECT_EQ(2, runsUserKeywordDetection(kKeywordMode, &blob, nullptr, kw(), nullptr, &c));
}

TEST_F(KeywordScoring, EngineSetUpFailureIsAStatus) {
  // 256 keywords: more entries than the engine's one-byte entry count holds,
  // so the engine cannot be set up. The call fails with 1 and writes no
  // score or confidence.
  v5w::Model m = v5w::make_model(1, 0);
  v5w::Keyword base = m.keywords[0];
  m.keywords.clear();
  for (int k = 0; k < 256; ++k) {
    v5w::Keyword kwk = base;
    kwk.name = k == 0 ? tsm_test::kSpeechKeywordName : "word " + std::to_string(k);
    kwk.states.resize(1);
    kwk.states[0].prev = static_cast<int16_t>(k);
    kwk.states[0].min_dur = -1;
    kwk.states[0].max_dur = 1;
    kwk.states[0].dur_offset = static_cast<uint16_t>(k);
    kwk.states[0].phys = 0;
    kwk.prev_lists = k == 0 ? std::vector<int16_t>{0} : std::vector<int16_t>{};
    kwk.duration_scores = {0};
    kwk.end_states = {static_cast<uint16_t>(k)};
    kwk.checkpoints.clear();
    m.keywords.push_back(kwk);
  }
  // One background user state shared by no keyword.
  m.impostor_flags.assign(256, 0);
  m.impostor_states.clear();
  m.user_counts = {1};
  m.weight_gconst = {-1000};
  m.means.assign(40, 0);
  m.invvar.assign(40, 64);
  std::vector<uint8_t> file = v5w::write(m).bytes;
  TavrikSoundModel model;
  ASSERT_EQ(0, model.readFrom(file.data(), static_cast<uint32_t>(file.size())));
  ASSERT_EQ(256, model.getNumKeywords());
  Result r = run(kKeywordMode, model, keywordFixtures()[0]);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(-100, r.confidence);
  EXPECT_EQ(-100.0f, r.score);
}

}  // namespace
