// User-defined keywords through the public interface: sizes, creation of a
// keyword container from renderings of a new word, tuning, and the user
// thresholds of a user-defined keyword.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "api/keyword_detection_runner.h"
#include "api/udk_user_enrollment.h"
#include "model/tavrik_big_sound_model.h"
#include "model/tavrik_sound_model.h"
#include "model_format/sml_model.h"
#include "params/param_parser.h"
#include "platform/android_log.h"
#include "nn/modules/aml.h"
#include "support/aligned_buffer.h"
#include "support/caller_recordings.h"
#include "support/aml_writer.h"
#include "support/audio_synth.h"
#include "support/fuzz_seeds.h"
#include "support/lm_blob_builder.h"
#include "support/speech_fixture.h"
#include "support/v5_writer.h"
#include "tavriksoundmodel2.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The words the test language model is fitted to; the new keyword is none
// of them.
const std::vector<std::string> kLanguageWords = {"computer_us", "computer_f", "banana_us", "window_f"};
// Different renderings of the same word. The fourth is kept out of this list so that detection is
// tried on audio the keyword was not made from.
const char* const kTraining[3] = {"marmalade_us", "marmalade_f", "marmalade_gb"};
const char* const kHeldOut = "marmalade_sc";
constexpr int kPhonesPerWord = 8;
constexpr const char* kKeyword = "marmalade";
constexpr const char* kUser = "carol";
// Bytes of the container's entry with id 4. The tests also use it as a floor: an output buffer
// below this size can never hold a container.
constexpr uint32_t kSpeakerModelSize = 909108;

using Recordings = tsm_test::CallerRecordings;

// Outcome of one creation call. The starting values are ones the tests never expect from a
// successful call, so a field the call left alone can be recognised: 0xFFFF, for instance, is
// above the highest accepted score of 99. The bytes keep the full buffer capacity, and only the
// first "written" of them are the container.
struct Created {
  int status = -100;
  uint16_t matchingScore = 0xFFFF;
  uint32_t written = 0;
  std::string printed;
  Bytes bytes;
};

// Returns the ids in the order they are stored, so comparing the result with a list checks the
// order of the entries too. The file is taken by value because readFrom is given a writable
// pointer. A container that does not load gives an empty list.
std::vector<uint16_t> idsOf(Bytes file) {
  TavrikBigSoundModel c;
  std::vector<uint16_t> ids;
  if (c.readFrom(file.data(), static_cast<uint32_t>(file.size())) != 0) return ids;
  for (uint32_t i = 0; i < c.model->body.number_of_models; ++i) {
    _SML_ModelEntryType e;
    sml_model_get_entry(&c.model->body, i, &e);
    ids.push_back(static_cast<uint16_t>(e.id));
  }
  return ids;
}

// Asks for the size of the entry first and then copies it into a buffer of exactly that size. The
// result is empty if the container does not load or the size lookup fails for the id.
Bytes entryOf(Bytes file, uint16_t id) {
  TavrikBigSoundModel c;
  uint32_t size = 0;
  if (c.readFrom(file.data(), static_cast<uint32_t>(file.size())) != 0 || c.getIndividualModelSize(id, &size) != 0) {
    return Bytes();
  }
  Bytes out(size);
  c.parseTo(id, size, out.data());
  return out;
}

// 0xAB is the fill the tests put into output buffers before a call, so one differing byte among
// the first n shows that the call wrote there. An empty buffer counts as untouched.
bool untouched(const Bytes& b, size_t n) {
  for (size_t i = 0; i < n && i < b.size(); ++i) {
    if (b[i] != 0xAB) return false;
  }
  return true;
}

class UserDefinedKeyword : public testing::Test {
protected:
  // Runs once before the tests of the suite, because fitting the language model and loading the
  // audio need not be repeated. Missing fixtures do not fail here: the model or a training
  // recording stays empty, and SetUp then skips each test.
  static void SetUpTestSuite() {
    const tsm_test::LmBlobBuilder b = tsm_test::make_speech_phone_loop(kLanguageWords, kPhonesPerWord);
    if (!b.gmm1.states.empty()) lm() = b.build();
    for (const char* n : kTraining) training().push_back(tsm_test::load_speech_fixture(n));
  }
  // Built on first use and shared by the whole suite. Tests that alter the model or need a
  // writable pointer work on a copy, so one test can't disturb the next.
  static Bytes& lm() {
    static Bytes v;
    return v;
  }
  static std::vector<std::vector<int16_t>>& training() {
    static std::vector<std::vector<int16_t>> v;
    return v;
  }
  // The creation of the three training renderings, made once.
  static const Created& trained() {
    // The first test to ask pays for the creation and later ones reuse the result, including a
    // failed one, which is why callers assert on the status first. The capacity of 2097152 bytes
    // is more than twice the speaker model's 909108.
    static Created c = create(lm(), training(), 1u << 21);
    return c;
  }
  void SetUp() override {
    // Drops parameters stored by an earlier test in the same program, so that creation runs on the
    // defaults.
    ParamParserSingleton::destroyInstance();
    if (lm().empty()) GTEST_SKIP() << "speech fixtures missing";
    for (const auto& t : training()) {
      if (t.empty()) GTEST_SKIP() << "speech fixtures missing";
    }
  }

  // Runs one creation into a buffer filled with 0xAB and gathers what the tests look at: status,
  // score, printed text and output bytes. The language model comes in by value because the record
  // needs a writable pointer.
  static Created create(Bytes languageModel, const std::vector<std::vector<int16_t>>& pcm, uint32_t capacity) {
    Created c;
    Recordings r(pcm);
    tavrik_language_model_type l = {languageModel.data(), static_cast<uint32_t>(languageModel.size())};
    c.bytes.assign(capacity, 0xAB);
    tavrik_model_type out = {c.bytes.data(), capacity};
    tsm_log_set_echo(0);
    testing::internal::CaptureStdout();
    c.status = createUserDefinedKeywordModel(nullptr, kKeyword, kUser, nullptr, r.count(), r.data(), &l, &out,
                                             &c.matchingScore);
    c.printed = testing::internal::GetCapturedStdout();
    tsm_log_set_echo(1);
    // The call leaves the size field at the capacity even on success, so the length of the
    // container has to be read back from its own bytes below.
    EXPECT_EQ(capacity, out.size);
    if (c.status == 0) {
      TavrikBigSoundModel m;
      // Reads from a copy so that parsing can't alter the bytes under test. The whole capacity is
      // passed, fill included, and the container reports its real length. If it can't be read,
      // "written" stays 0.
      Bytes copy = c.bytes;
      if (m.readFrom(copy.data(), capacity) == 0) c.written = m.getBinaryModelSize();
    }
    return c;
  }
};

TEST_F(UserDefinedKeyword, ThreeRenderingsGiveAKeywordAndSpeakerContainer) {
  const Created& c = trained();
  ASSERT_EQ(0, c.status);
  // Also fails if the score was never written, as it would still be 0xFFFF.
  EXPECT_LE(c.matchingScore, 99);
  // One line per kept segment.
  size_t lines = 0;
  // Each search starts one past the last match; starting at the match itself would find it again
  // and never end.
  for (size_t at = c.printed.find("UDK keyword snr: "); at != std::string::npos;
       at = c.printed.find("UDK keyword snr: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(3u, lines);

  const Bytes file(c.bytes.begin(), c.bytes.begin() + c.written);
  // Only the keyword model and the speaker model, in this order; a merged language model adds a
  // third entry between them.
  EXPECT_EQ((std::vector<uint16_t>{1, 4}), idsOf(file));
  uint32_t version = 0;
  // The version is a 32-bit field at byte 8. Copying it out avoids reading through a pointer that
  // may be misaligned.
  memcpy(&version, file.data() + 8, 4);
  EXPECT_EQ(0x300u, version);
  EXPECT_EQ(kSpeakerModelSize, entryOf(file, 4).size());
  TavrikBigSoundModel container;
  Bytes copy = file;
  ASSERT_EQ(0, container.readFrom(copy.data(), static_cast<uint32_t>(copy.size())));
  EXPECT_EQ(0, container.findKeywordIdBySpell(kKeyword));
  EXPECT_EQ(0, container.findUserIdByName(kUser));

  // Both size functions bound what was written.
  Bytes l = lm();
  tavrik_language_model_type record = {l.data(), static_cast<uint32_t>(l.size())};
  uint32_t approx = 0, exact = 0;
  // The approximate size needs no recordings, only a phone limit, where 0 selects the default. The
  // exact size is worked out from the recordings, so the expected order is approximate >= exact >=
  // written.
  ASSERT_EQ(0, getUserDefinedKeywordApproxSize(kKeyword, kUser, &record, &approx, 0));
  Recordings r(training());
  ASSERT_EQ(0, getUserDefinedKeywordSize(nullptr, kKeyword, kUser, nullptr, r.count(), r.data(), &record, &exact));
  EXPECT_GE(approx, c.written);
  EXPECT_GE(exact, c.written);
  EXPECT_GE(approx, exact);

  // The keyword model: user-defined, stripped, the speaker enrolled.
  Bytes keywordFile = entryOf(file, 1);
  TavrikSoundModel m;
  ASSERT_EQ(0, m.readFrom(keywordFile.data(), static_cast<uint32_t>(keywordFile.size())));
  ASSERT_EQ(1, m.getNumKeywords());
  EXPECT_TRUE(m.isUserDefinedKeyword(0));
  EXPECT_TRUE(m.isStripped());
  const int u = m.findUserIdByName(kUser);
  ASSERT_GE(u, 0);
  // A user listed in the model is not necessarily paired with the keyword. This second lookup, by
  // keyword index and user index, shows that the pair is active.
  EXPECT_GE(m.findActiveUserId(0, u), 0);

  // The fourth rendering is detected and its speaker verified by the
  // floating-point engine.
  std::vector<int16_t> pcm = tsm_test::load_speech_fixture(kHeldOut);
  ASSERT_FALSE(pcm.empty());
  TavrikUserRecording probe(pcm.data(), static_cast<unsigned>(pcm.size()));
  char* kw = const_cast<char*>(kKeyword);
  char* usr = const_cast<char*>(kUser);
  short confidence = -1;
  float score = 0.0f;
  int end = 0;
  // Detection alone needs no user, so the name is null here; the verification call below passes
  // it.
  ASSERT_EQ(0, sml::runsUserKeywordDetection(sml::TAVRIK_KEYWORD_DETECTION_MODE, m, probe, kw, nullptr, &confidence,
                                             &score, &end));
  EXPECT_GT(score, -1.0f);
  // The keyword is trained on copies with the built-in party babble mixed in
  // at 3 to 12 dB; the clean held-out rendering scores 81 against it.
  EXPECT_GE(confidence, 75);
  short userConfidence = -1;
  float userScore = 0.0f;
  ASSERT_EQ(0, sml::runsUserKeywordDetection(sml::TAVRIK_USER_VERIFICATION_MODE, m, probe, kw, usr, &userConfidence,
                                             &userScore, &end));
  EXPECT_GT(userScore, -512.0f);
  EXPECT_GE(userConfidence, 50);

  // Tuning into a buffer one byte short writes nothing; into one of the
  // model's size it writes a model that loads.
  tavrik_model_type in = {keywordFile.data(), static_cast<uint32_t>(keywordFile.size())};
  tavrik_user_recording rec = {pcm.data(), static_cast<uint32_t>(pcm.size())};
  const uint32_t tunedSize = static_cast<uint32_t>(keywordFile.size());
  Bytes tuned(tunedSize, 0xAB);
  // Points at the same full-sized buffer and only claims one byte less, so a write past the
  // claimed size would land in memory the test owns and show up as a changed byte.
  tavrik_model_type shortOut = {tuned.data(), tunedSize - 1};
  testing::internal::CaptureStdout();
  EXPECT_EQ(21, tuneUserDefinedKeywordModelThreshold(&in, kKeyword, &rec, &shortOut));
  EXPECT_TRUE(untouched(tuned, tuned.size()));
  tavrik_model_type exactOut = {tuned.data(), tunedSize};
  EXPECT_EQ(0, tuneUserDefinedKeywordModelThreshold(&in, kKeyword, &rec, &exactOut));
  testing::internal::GetCapturedStdout();
  TavrikSoundModel reread;
  ASSERT_EQ(0, reread.readFrom(tuned.data(), tunedSize));
  // Tuning keeps the length of the model, which is why a buffer of the input's size is enough.
  EXPECT_EQ(tunedSize, reread.getBinaryModelSize());
  // 3 is the keyword-not-found status: the model loads, but holds no keyword of this name.
  EXPECT_EQ(3, tuneUserDefinedKeywordModelThreshold(&in, "banana", &rec, &exactOut));
}

TEST_F(UserDefinedKeyword, AMergedContainerAddsTheNetworkUserModel) {
  Bytes l = lm();
  Bytes network = nnt::write_aml_file(nnt::tone_model_spec());
  Bytes threshold = nnt::write_thc_file(nnt::linear_threshold_network({0.0f, 0.0f, 0.0f, 0.0f}, -0.2f));
  tavrik_language_model_type lr = {l.data(), static_cast<uint32_t>(l.size())};
  tavrik_acoustic_model_type ar = {network.data(), static_cast<uint32_t>(network.size())};
  tavrik_threshold_model_type tr = {threshold.data(), static_cast<uint32_t>(threshold.size())};
  uint32_t mergedSize = 0;
  // The merge has to be told the size this call returns, so the two calls belong together and in
  // this order.
  ASSERT_EQ(0, getMergedLanguageAcousticThresholdModelSize(&lr, &ar, &tr, &mergedSize));
  uint8_t callerByte = 0;  // the caller's pointer, replaced by the merge's buffer
  tavrik_language_model_type merged = {&callerByte, mergedSize};
  ASSERT_EQ(0, mergeLanguageAcousticThresholdModels(&lr, &ar, &tr, &merged));
  // The merge hands over a buffer that the caller releases with free, so the content is copied out
  // first.
  const Bytes container(merged.data, merged.data + mergedSize);
  free(merged.data);

  testing::internal::CaptureStderr();
  const Created c = create(container, training(), 1u << 21);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(0, c.status);
  const Bytes file(c.bytes.begin(), c.bytes.begin() + c.written);
  // The network user model, id 8, goes between the keyword and the speaker model, and the version
  // below rises from 0x300 to 0x400 with it.
  EXPECT_EQ((std::vector<uint16_t>{1, 8, 4}), idsOf(file));
  uint32_t version = 0;
  memcpy(&version, file.data() + 8, 4);
  EXPECT_EQ(0x400u, version);
  // The approximate size counts the acoustic model and its entry.
  Bytes copy = container;
  tavrik_language_model_type record = {copy.data(), static_cast<uint32_t>(copy.size())};
  uint32_t approx = 0;
  ASSERT_EQ(0, getUserDefinedKeywordApproxSize(kKeyword, kUser, &record, &approx, 0));
  EXPECT_GE(approx, c.written);
  // An exact account: against the plain creation, the file grows by the acoustic model and 16
  // bytes for its entry. It holds only while the keyword and speaker entries take the same space
  // in both runs.
  EXPECT_EQ(trained().written + network.size() + 16u, c.written);

  // The network entry: the acoustic model with the keyword enrolled.
  const Bytes entry = entryOf(file, 8);
  ASSERT_EQ(network.size(), entry.size());
  // Same length but different content: enrolling changes the acoustic model without making it
  // larger.
  EXPECT_NE(network, entry);
  AlignedBuffer opened(entry, 0);
  Aml* h = nullptr;
  ASSERT_EQ(0, aml_init(&h, nullptr, nullptr, nullptr, opened.data(), static_cast<int32_t>(entry.size())));
  ASSERT_NE(nullptr, h);
  // A found symbol gives an index of 0 or more, so this shows that the keyword became an output
  // word of the user network.
  EXPECT_GE(symboltable_lookup(h->user_fst->osyms, kKeyword), 0);
}

TEST_F(UserDefinedKeyword, ABufferSmallerThanTheContainerIsLeftAsItIs) {
  const Created& c = trained();
  // Needed before the subtraction below: after a failed creation "written" is 0, and 0 - 1 would
  // wrap to 4294967295 as the requested capacity.
  ASSERT_EQ(0, c.status);
  // One byte short is the tightest case. Status 21, buffer too small, must come with no partial
  // container and no score.
  const Created small = create(lm(), training(), c.written - 1);
  EXPECT_EQ(21, small.status);
  EXPECT_TRUE(untouched(small.bytes, small.bytes.size()));
  EXPECT_EQ(0xFFFF, small.matchingScore);
  // Smaller than the speaker model: refused before it is made.
  const Created tiny = create(lm(), training(), kSpeakerModelSize - 1);
  EXPECT_EQ(21, tiny.status);
  EXPECT_TRUE(untouched(tiny.bytes, tiny.bytes.size()));
}

TEST_F(UserDefinedKeyword, ShortSegmentsAreNotUsed) {
  // A 3000-sample burst in a noise floor: speech, but no segment of 5441
  // samples.
  std::vector<int16_t> burst = test_support::noiseFloor(16000, 30.0f, 11);
  test_support::addNoiseBurst(burst, 6000, 3000, 3000.0f, 5);
  const Created allShort = create(lm(), {burst, burst, burst}, 1u << 21);
  // Status 2 and not 14: speech was found, but no segment was long enough to keep, so no SNR line
  // is printed either.
  EXPECT_EQ(2, allShort.status);
  EXPECT_EQ(std::string::npos, allShort.printed.find("UDK keyword snr"));
  // One short among three: the keyword is made from two, the speaker step
  // is refused.
  const Created oneShort = create(lm(), {training()[0], training()[1], burst}, 1u << 21);
  EXPECT_EQ(2, oneShort.status);
  // The refusal comes after the keyword was made, yet the buffer keeps its fill, so the output is
  // written only once all steps have succeeded.
  EXPECT_TRUE(untouched(oneShort.bytes, oneShort.bytes.size()));
  // Noise alone has no speech at all.
  const std::vector<int16_t> quiet = test_support::noiseFloor(16000, 30.0f, 12);
  EXPECT_EQ(14, create(lm(), {quiet}, 1u << 21).status);
}

TEST_F(UserDefinedKeyword, PhoneLimitsOfTheApproximateSize) {
  Bytes l = lm();
  tavrik_language_model_type record = {l.data(), static_cast<uint32_t>(l.size())};
  uint32_t size = 7;
  // Limits just outside the accepted range. 2 is below the minimum of 3 phones, and 21846 phones
  // at 3 states each make 65538 states, more than 16 bits hold; 21845 would give 65535. The size
  // keeps its 7 on both refusals.
  EXPECT_EQ(2, getUserDefinedKeywordApproxSize(kKeyword, kUser, &record, &size, 2));
  EXPECT_EQ(2, getUserDefinedKeywordApproxSize(kKeyword, kUser, &record, &size, 21846));
  EXPECT_EQ(7u, size);
  uint32_t byDefault = 0, fortyFive = 0, three = 0;
  ASSERT_EQ(0, getUserDefinedKeywordApproxSize(kKeyword, kUser, &record, &byDefault, 0));
  ASSERT_EQ(0, getUserDefinedKeywordApproxSize(kKeyword, kUser, &record, &fortyFive, 45));
  ASSERT_EQ(0, getUserDefinedKeywordApproxSize(kKeyword, kUser, &record, &three, 3));
  // Passing 0 means 45 phones, so the two sizes agree.
  EXPECT_EQ(byDefault, fortyFive);
  EXPECT_LT(three, fortyFive);
  // Even at the smallest limit the size has to exceed the speaker model and the fixed parts:
  // 909108 + 12 + 424 + 32 = 909576 bytes.
  EXPECT_GT(three, kSpeakerModelSize + 12u + 424u + 32u);
}

TEST_F(UserDefinedKeyword, ArgumentChecks) {
  Bytes l = lm();
  tavrik_language_model_type record = {l.data(), static_cast<uint32_t>(l.size())};
  Bytes wrong = l;
  // Breaks the magic in the first byte while the size stays right, so the refusal comes from the
  // content and not from the length.
  wrong[0] = 'X';
  tavrik_language_model_type unknown = {wrong.data(), static_cast<uint32_t>(wrong.size())};
  tavrik_language_model_type empty = {l.data(), 0};
  uint32_t size = 0;
  EXPECT_EQ(2, getUserDefinedKeywordApproxSize(nullptr, kUser, &record, &size, 0));
  EXPECT_EQ(2, getUserDefinedKeywordApproxSize(kKeyword, nullptr, &record, &size, 0));
  EXPECT_EQ(2, getUserDefinedKeywordApproxSize(kKeyword, kUser, &empty, &size, 0));
  EXPECT_EQ(2, getUserDefinedKeywordApproxSize(kKeyword, kUser, &unknown, &size, 0));
  EXPECT_EQ(2, getUserDefinedKeywordApproxSize(kKeyword, kUser, &record, nullptr, 0));

  Recordings r(training());
  EXPECT_EQ(2, getUserDefinedKeywordSize(nullptr, kKeyword, kUser, nullptr, 0, r.data(), &record, &size));
  EXPECT_EQ(2, getUserDefinedKeywordSize(nullptr, kKeyword, kUser, nullptr, r.count(), r.data(), &unknown, &size));
  // The null comes second, so checking only the first recording of the list would miss it.
  tavrik_user_recording* withNull[2] = {r.data()[0], nullptr};
  EXPECT_EQ(2, getUserDefinedKeywordSize(nullptr, kKeyword, kUser, nullptr, 2, withNull, &record, &size));

  Bytes out(64, 0xAB);
  // 64 bytes could never hold a container, yet the creation calls below expect 2 and not 21:
  // arguments are checked before the size of the buffer.
  tavrik_model_type o = {out.data(), 64};
  tavrik_model_type zero = {out.data(), 0};
  uint16_t score = 0xFFFF;
  EXPECT_EQ(2, createUserDefinedKeywordModel(nullptr, kKeyword, kUser, nullptr, r.count(), r.data(), &record, &zero,
                                             &score));
  EXPECT_EQ(2, createUserDefinedKeywordModel(nullptr, kKeyword, kUser, nullptr, r.count(), r.data(), &record, &o,
                                             nullptr));
  EXPECT_EQ(2, createUserDefinedKeywordModel(nullptr, kKeyword, kUser, nullptr, 2, withNull, &record, &o, &score));
  EXPECT_EQ(0xFFFF, score);

  std::vector<int16_t> pcm(16000, 1);
  tavrik_user_recording rec = {pcm.data(), 16000};
  tavrik_user_recording noSamples = {pcm.data(), 0};
  // A model that can be read, with real samples beside it, so that each tuning call below has just
  // one bad argument.
  Bytes model = v5w::write(v5w::make_model(1, 0)).bytes;
  tavrik_model_type m = {model.data(), static_cast<uint32_t>(model.size())};
  EXPECT_EQ(2, tuneUserDefinedKeywordModelThreshold(nullptr, kKeyword, &rec, &o));
  EXPECT_EQ(2, tuneUserDefinedKeywordModelThreshold(&m, nullptr, &rec, &o));
  EXPECT_EQ(2, tuneUserDefinedKeywordModelThreshold(&m, kKeyword, &noSamples, &o));
  EXPECT_EQ(2, tuneUserDefinedKeywordModelThreshold(&m, kKeyword, &rec, &zero));
  EXPECT_TRUE(untouched(out, out.size()));
}

// The user thresholds of a user-defined keyword, on a synthetic model with
// one active pair.
class UdkUserThresholds : public testing::Test {
protected:
  // The names are read back from the generated model instead of being written out here. The last
  // check fixes the active pair at slot 0, which is the slot fill reads its thresholds from.
  void SetUp() override {
    ParamParserSingleton::destroyInstance();
    file = v5w::write(v5w::make_model(1, 1)).bytes;
    ASSERT_EQ(0, model.readFrom(file.data(), static_cast<uint32_t>(file.size())));
    ASSERT_EQ(0, model.getKeywordSpell(0, keyword));
    ASSERT_EQ(0, model.getUserSpell(0, user));
    ASSERT_EQ(0, model.findActiveUserId(0, 0));
  }
  // Sets the thresholds from the scores, reads them back and returns them in steps of 1/64. The
  // cast cuts off fractions, so the expected values also show that rounding took place when they
  // were stored: -5.1214285 * 64 is -327.77, and the test wants -328.
  std::vector<int16_t> fill(std::vector<float> scores) {
    yrk::vector<float> s;
    for (float x : scores) s.push_back(x);
    EXPECT_EQ(0, sml::fillLinearUserScoreV5ForUserDefinedKeyword(model, keyword, user, s));
    yrk::vector<float> t;
    model.getUserThresholds(0, t);
    std::vector<int16_t> q;
    for (unsigned long i = 0; i < t.size(); ++i) q.push_back(static_cast<int16_t>(t[i] * 64.0f));
    return q;
  }
  // Declared before the model and so destroyed after it: the bytes the model was read from outlive
  // it.
  Bytes file;
  TavrikSoundModel model;
  char keyword[200] = {0};
  char user[200] = {0};
};

TEST_F(UdkUserThresholds, ThreeAnchorsJoinedByLines) {
  yrk::vector<float> s;
  for (float x : {3.0f, 3.0f, 9.0f}) s.push_back(x);
  const sml::UdkUserScoreAnchors a = sml::udkUserScoreAnchors(s);
  // The lowest anchor follows from the score 3: 0.74285716 * 3 - 7.35 = -5.1214285. The 9 does not
  // pull the top anchor up; a mean of the three scores would give 5, not 3.
  EXPECT_FLOAT_EQ(-5.1214285f, a.t0);
  EXPECT_FLOAT_EQ(0.7226087f, a.t1);
  EXPECT_FLOAT_EQ(3.0f, a.t2);
  const std::vector<int16_t> q = fill({3.0f, 3.0f, 9.0f});
  ASSERT_EQ(100u, q.size());
  // The anchors sit at positions 0, 69 and 99 of the 100 thresholds: 0.7226087 * 64 = 46.2 is
  // stored as 46, and 3 * 64 as 192.
  EXPECT_EQ(-328, q[0]);
  EXPECT_EQ(46, q[69]);
  EXPECT_EQ(192, q[99]);
  // Straight lines between the anchors.
  const float step = (0.7226087f - -5.1214285f) / 69.0f;
  // 69 steps lead from the first anchor to the second. At position 30 the line is at -2.5805,
  // which times 64 is -165.2 and rounds to -165.
  EXPECT_EQ(static_cast<int16_t>(lroundf((-5.1214285f + 30 * step) * 64.0f)), q[30]);
  const float step2 = (3.0f - 0.7226087f) / 30.0f;
  // 30 steps lead from the second anchor to the third. Position 84 is halfway, at 1.8613, which
  // gives 119.
  EXPECT_EQ(static_cast<int16_t>(lroundf((0.7226087f + 15 * step2) * 64.0f)), q[84]);
}

TEST_F(UdkUserThresholds, NoPositiveScoreAndMissingNames) {
  yrk::vector<float> s;
  for (float x : {0.0f, -2.0f}) s.push_back(x);
  const sml::UdkUserScoreAnchors a = sml::udkUserScoreAnchors(s);
  // Without a positive score the factor 0.5 * 5 = 2.5 takes the place of the 3 seen in the test
  // above, giving about -5.4929.
  EXPECT_FLOAT_EQ(0.5f * 0.74285716f * 5.0f - 7.35f, a.t0);
  EXPECT_FLOAT_EQ(0.0f, a.t2);
  const std::vector<int16_t> q = fill({0.0f, -2.0f});
  // The largest 16-bit value, 511.984375 as a threshold. The line then falls to 0 at position 99,
  // so thresholds do not have to rise with the position.
  EXPECT_EQ(32767, q[69]);  // 0.5 k2 1e10 saturates
  EXPECT_EQ(0, q[99]);
  // A score that is not a number counts as no score.
  const std::vector<int16_t> withNan = fill({3.0f, NAN, 3.0f, 9.0f});
  // The same value as for 3, 3, 9 without the NaN.
  EXPECT_EQ(-328, withNan[0]);

  yrk::vector<float> none;
  char other[] = "nobody";
  EXPECT_EQ(2, sml::fillLinearUserScoreV5ForUserDefinedKeyword(model, keyword, other, none));
  EXPECT_EQ(2, sml::fillLinearUserScoreV5ForUserDefinedKeyword(model, other, user, none));
  EXPECT_EQ(2, sml::fillLinearUserScoreV5ForUserDefinedKeyword(model, nullptr, user, none));
}

// Seeds of the tune_user_defined_keyword_threshold fuzz target (with
// TSM_WRITE_FUZZ_CORPUS naming the corpus root).
TEST_F(UserDefinedKeyword, WriteFuzzSeeds) {
  // Writes files, so it runs only when a corpus root is set.
  if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "TSM_WRITE_FUZZ_CORPUS not set";
  const Created& c = trained();
  ASSERT_EQ(0, c.status);
  const char* target = "tune_user_defined_keyword_threshold";
  // Cut to the written length first, then reduced to entry 1, because tuning takes a bare keyword
  // model and not the container.
  EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "marmalade", entryOf(Bytes(c.bytes.begin(), c.bytes.begin() + c.written), 1)));
  v5w::Model synthetic = v5w::make_model(1, 0);
  // Marks the generated keyword as user-defined, so the corpus also gets a seed that does not come
  // from the speech fixtures.
  synthetic.udk_flags = 1;
  EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "synthetic_user_defined", v5w::write(synthetic).bytes));
}

}  // namespace
