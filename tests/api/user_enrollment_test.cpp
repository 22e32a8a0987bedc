// User enrollment on a predefined keyword: the exported size and create
// functions over the real-speech keyword model, the adaptation core, the
// user-threshold ramps and the matching score.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "api/keyword_detection_runner.h"
#include "api/noise_profiles.h"
#include "api/user_adaptation.h"
#include "api/user_enrollment.h"
#include "api/user_thresholds.h"
#include "model/end_point_detection.h"
#include "model/gmm_adapt.h"
#include "engine/voice_wakeup_feature_extraction.h"
#include "params/param_keys.h"
#include "params/param_parser.h"
#include "platform/android_log.h"
#include "support/caller_recordings.h"
#include "support/fuzz_seeds.h"
#include "support/param_store.h"
#include "support/signal_synth.h"
#include "support/speech_keyword_model.h"
#include "support/v5_writer.h"
#include "tavriksoundmodel2.h"

namespace {

constexpr const char* kUser = "bob";
// The core functions take plain char pointers, so the const names are cast once here and in usr().
// They point at constant strings, so a callee that wrote through them would be undefined
// behaviour.
char* kw() { return const_cast<char*>(tsm_test::kSpeechKeywordName); }
char* usr() { return const_cast<char*>(kUser); }

// Seeds of the keyword's user thresholds: mean 0.5, spread 0.25 (Q20).
constexpr int32_t kSeedMean = 524288;
constexpr int32_t kSeedSpread = 262144;


using tsm_test::storeScalar;

// Slots 2 and 3 of the seeds hold the start and the spread of the threshold ramps. The peak that
// enrollment derives from them is mean + 2 x spread, so these values give 0.5 + 2 x 0.25 = 1.0.
std::vector<uint8_t> enrollableModel() {
  tsm_test::SpeechModelOptions o;
  o.with_background = true;
  o.user_threshold_seeds[2] = kSeedMean;
  o.user_threshold_seeds[3] = kSeedSpread;
  return tsm_test::make_speech_keyword_model(o);
}

// A Q6 user threshold as the model stores it: value x 64 rounded half away
// from zero and saturated, read back as a float.
float q6(float v) {
  double d = static_cast<double>(v) * 64.0;
  // The cast below truncates towards zero, so adding half with the sign of the value rounds half
  // away from zero: 1.5 becomes 2.0 and then 2, and -1.5 becomes -2.0 and then -2.
  d += d >= 0 ? 0.5 : -0.5;
  // The clamp has to come before the cast, because converting a double outside the int16_t range
  // is undefined. The largest result is therefore 32767 / 64 = 511.984375.
  if (d > 32767.0) d = 32767.0;
  if (d < -32768.0) d = -32768.0;
  return static_cast<float>(static_cast<int16_t>(d)) / 64.0f;
}

using Recordings = tsm_test::CallerRecordings;

// Result of one size query and creation. The -100 defaults lie outside the 0 to 99 range of a
// score, so a test can tell a score that was not written from a real 0.
struct Enrolled {
  int status = -100;
  short matchingScore = -100;
  uint32_t size = 0;
  std::vector<uint8_t> bytes;
};

// Loads the recordings and builds the keyword model once for the suite, then hands them to the
// tests by reference through function-local statics. Tests that need altered audio or model bytes
// work on copies, since a change made through these references would reach the tests that run
// later. The parameter singleton is destroyed around each test so that stored parameters do not
// carry over.
class UserEnrollment : public testing::Test {
protected:
  static void SetUpTestSuite() {
    for (const char* n : tsm_test::kSpeechEnrollmentVoice) voice().push_back(tsm_test::load_speech_fixture(n));
    heldOut() = tsm_test::load_speech_fixture(tsm_test::kSpeechEnrollmentHeldOut);
    other().push_back(tsm_test::load_speech_fixture(tsm_test::kSpeechKeywordTraining[1]));  // en-us+f3
    other().push_back(tsm_test::load_speech_fixture(tsm_test::kSpeechKeywordHeldOut));      // en-gb
    model() = enrollableModel();
  }
  static std::vector<std::vector<int16_t>>& voice() {
    static std::vector<std::vector<int16_t>> v;
    return v;
  }
  static std::vector<int16_t>& heldOut() {
    static std::vector<int16_t> v;
    return v;
  }
  static std::vector<std::vector<int16_t>>& other() {
    static std::vector<std::vector<int16_t>> v;
    return v;
  }
  static std::vector<uint8_t>& model() {
    static std::vector<uint8_t> v;
    return v;
  }

  void SetUp() override {
    ParamParserSingleton::destroyInstance();
    // The size check runs per test rather than at load time, so a missing recording fails the test
    // here with a message, before any test body indexes into the samples.
    for (const auto& f : voice()) ASSERT_GT(f.size(), 16000u) << "speech fixtures not found";
    ASSERT_GT(heldOut().size(), 16000u);
    for (const auto& f : other()) ASSERT_GT(f.size(), 16000u);
  }
  void TearDown() override { ParamParserSingleton::destroyInstance(); }

  // Size query, then creation into a buffer of that size plus `extra` bytes
  // (negative: smaller), filled with 0xAB beforehand.
  static Enrolled enrol(std::vector<uint8_t> file, Recordings recordings, const char* keyword = nullptr,
                        tavrik_epd_params* epd = nullptr, long extra = 0) {
    // The file comes in by value because the model struct needs a mutable data pointer. The test's
    // own bytes stay as they are whatever happens to this copy.
    Enrolled e;
    if (keyword == nullptr) keyword = tsm_test::kSpeechKeywordName;
    tavrik_model_type in = {file.data(), static_cast<uint32_t>(file.size())};
    const int sized = getUserKeywordModelSize(&in, keyword, kUser, &e.size);
    // The sum is done in long so that a negative extra shrinks the buffer: a size of 5000 with
    // extra -1 gives 4999. When the size query fails, 8192 bytes stand in, so that creation still
    // runs and reports its own status. The unknown-keyword cases depend on that.
    uint32_t capacity = sized == 0 ? static_cast<uint32_t>(static_cast<long>(e.size) + extra) : 8192;
    e.bytes.assign(capacity, 0xAB);
    tavrik_model_type out = {e.bytes.data(), capacity};
    // The status is stored and not checked here, because many callers expect a failure. A test
    // that goes on to parse the bytes has to assert a status of 0 first.
    e.status = createUserKeywordModel(&in, keyword, kUser, epd, recordings.count(), recordings.data(), &out,
                                      &e.matchingScore);
    EXPECT_EQ(capacity, out.size) << "the size field is left as it is";
    return e;
  }

  static short userConfidence(const TavrikSoundModel& m, const std::vector<int16_t>& pcm) {
    TavrikUserRecording r(pcm.data(), static_cast<unsigned>(pcm.size()));
    // Starts at -1 so that a confidence that was not written differs from a genuine 0. The status
    // is expected to be 0 for other voices too: a poor match shows in the confidence and not as an
    // error.
    short c = -1;
    EXPECT_EQ(0, sml::runsUserKeywordDetection(sml::TAVRIK_USER_VERIFICATION_MODE, m, r, kw(), usr(), &c));
    return c;
  }
};

// True while each byte still has the fill value that enrol() put there. An empty buffer also
// counts as untouched. A written model would show at once, as its first four bytes are the magic
// number.
bool untouched(const std::vector<uint8_t>& b) {
  for (uint8_t x : b) {
    if (x != 0xAB) return false;
  }
  return true;
}

TEST_F(UserEnrollment, ThreeRecordingsGiveAnActivePairWithRampThresholds) {
  // Clearing the captured log first makes the search below match a line from this enrollment and
  // not one left by an earlier test.
  tsm_log_clear();
  tsm_log_set_echo(0);
  const Enrolled e = enrol(model(), Recordings(voice()));
  tsm_log_set_echo(1);
  ASSERT_EQ(0, e.status);
  ASSERT_EQ(e.size, e.bytes.size());
  EXPECT_GE(e.matchingScore, 0);
  EXPECT_LE(e.matchingScore, 99);
  // The trailing newline in the searched text ends the number, so a score of 5 is not found inside
  // a line that reports 55.
  EXPECT_NE(nullptr, strstr(tsm_log_captured(),
                            ("6 JNILOG: MATCHING_SCORE: " + std::to_string(e.matchingScore) + "\n").c_str()));

  // Global header: the size function's count is exactly what was written.
  uint32_t magic = 0, payload = 0, version = 0;
  memcpy(&magic, e.bytes.data(), 4);
  memcpy(&payload, e.bytes.data() + 4, 4);
  memcpy(&version, e.bytes.data() + 8, 4);
  EXPECT_EQ(0x54783601u, magic);
  EXPECT_EQ(5u, version);
  // The payload field leaves out the three 4-byte words read above, so a file of 5000 bytes stores
  // 4988.
  EXPECT_EQ(e.size, payload + 12u);

  std::vector<uint8_t> bytes = e.bytes;
  tavrik_model_type out = {bytes.data(), e.size};
  tavrik_sound_model_info info;
  ASSERT_EQ(0, querySoundModel(&out, &info));
  EXPECT_EQ(5u, info.version);
  EXPECT_EQ(e.size, info.size);
  TavrikSoundModel m;
  ASSERT_EQ(0, m.readFrom(bytes.data(), e.size));
  const int u = m.findUserIdByName(kUser);
  ASSERT_GE(u, 0);
  // The thresholds belong to a pair of keyword and user, not to the user alone. This looks up the
  // pair of keyword 0 with the user, and its index is what getUserThresholds takes below.
  const int a = m.findActiveUserId(0, u);
  ASSERT_EQ(0, a);
  EXPECT_EQ(1, m.getNumActiveUserModels());

  // The floor is the weakest rescored segment: rescore the same segments
  // with the enrolled model (thresholds do not change scores).
  TavrikSoundModel base;
  std::vector<uint8_t> file = model();
  ASSERT_EQ(0, base.readFrom(file.data(), static_cast<uint32_t>(file.size())));
  tavrik_epd_params params;
  endpoint_detector_param_type* p = EndPointDetection::createDefaultEpdParamsForBatch();
  // The defaults are copied into the caller-side struct before the original is destroyed. The raw
  // copy relies on both struct types having the same layout.
  memcpy(&params, p, sizeof(params));
  EndPointDetection::destroyEpdParams(p);
  yrk::vector<TavrikUserRecording> chosen;
  // Enrollment does not hand back the segments it cut, so they are chosen again from fresh copies
  // of the recordings with default parameters. The false leaves them untrimmed; other segments
  // would give other scores and a different floor.
  ASSERT_EQ(0, sml::chooseEnrollmentSegments(base, kw(), &params, Recordings(voice()).copies(), false, chosen));
  ASSERT_EQ(3u, chosen.size());
  // Starts far above the scores in use so that the first segment replaces it.
  float floor = 1.0e20f;
  for (unsigned long i = 0; i < chosen.size(); ++i) {
    short c = 0;
    float s = 0.0f;
    int end = 0;
    ASSERT_EQ(0, sml::runsUserKeywordDetection(sml::TAVRIK_USER_VERIFICATION_MODE, m, chosen[i], kw(), usr(), &c,
                                               &s, &end));
    // With three segments the rejection limit is (int)(0.5 x 3) = 1, so a single score below -500
    // would already have rejected the enrollment.
    ASSERT_GT(s, -500.0f) << "an accepted enrollment of three has no failed score";
    if (s < floor) floor = s;
  }
  // The factor is 2 to the power -20 and turns the Q20 seeds into floats: 524288 becomes 0.5 and
  // 262144 becomes 0.25. The peak is then 1.0, the rise 0.5 and the fall floor - 1.0.
  const float mean = static_cast<float>(kSeedMean) * 9.5367431640625e-07f;
  const float spread = static_cast<float>(kSeedSpread) * 9.5367431640625e-07f;
  const float twice = spread * 2.0f;
  const float peak = mean + twice;
  const float rise = peak - mean, fall = floor - peak;
  yrk::vector<float> t;
  m.getUserThresholds(a, t);
  ASSERT_EQ(100u, t.size());
  EXPECT_FLOAT_EQ(q6(mean), t[0]);
  // The rising ramp spreads 60 steps over entries 0 to 59 and stops one step short of the peak,
  // which entry 60 holds. Entry 59 is 0.5 x 59/60 + 0.5 = 0.99167, stored as 63/64 = 0.984375.
  EXPECT_FLOAT_EQ(q6(rise * (59.0f / 60.0f) + mean), t[59]);
  EXPECT_FLOAT_EQ(q6(peak), t[60]);
  // The falling ramp has 39 steps from entry 60, so entry 98 is one step short of the floor and
  // entry 99 holds the floor itself.
  EXPECT_FLOAT_EQ(q6(fall * (38.0f / 39.0f) + peak), t[98]);
  EXPECT_FLOAT_EQ(q6(floor), t[99]);
}

// The enrolled speaker is tested with a recording that was not used for enrollment, so a model
// that merely memorised its input would gain nothing. The comparison is relative, which keeps it
// independent of the absolute level of the confidences.
TEST_F(UserEnrollment, EnrolledPairPrefersTheEnrolledVoice) {
  const Enrolled e = enrol(model(), Recordings(voice()));
  ASSERT_EQ(0, e.status);
  std::vector<uint8_t> bytes = e.bytes;
  TavrikSoundModel m;
  ASSERT_EQ(0, m.readFrom(bytes.data(), e.size));
  const short same = userConfidence(m, heldOut());
  for (const auto& o : other()) EXPECT_GT(same, userConfidence(m, o));
}

TEST_F(UserEnrollment, DeletingTheEnrolledUserRestoresTheHeader) {
  const Enrolled e = enrol(model(), Recordings(voice()));
  ASSERT_EQ(0, e.status);
  std::vector<uint8_t> enrolledBytes = e.bytes;
  tavrik_model_type enrolled = {enrolledBytes.data(), e.size};
  uint32_t size = 0;
  // A null keyword with a user name removes the user as a whole, not one pair. The size has to be
  // asked for first, since the output buffer is allocated from it.
  ASSERT_EQ(0, getSizeAfterDeleting(&enrolled, nullptr, usr(), &size));
  std::vector<uint8_t> after(size);
  tavrik_model_type out = {after.data(), size};
  ASSERT_EQ(0, deleteFromModel(&enrolled, nullptr, usr(), &out));

  std::vector<uint8_t> file = model();
  tavrik_model_type before = {file.data(), static_cast<uint32_t>(file.size())};
  tavrik_sound_model_header h0, h1;
  ASSERT_EQ(0, getSoundModelHeader(&before, &h0));
  ASSERT_EQ(0, getSoundModelHeader(&out, &h1));
  EXPECT_EQ(h0.numKeywords, h1.numKeywords);
  EXPECT_EQ(h0.numUsers, h1.numUsers);
  EXPECT_EQ(h0.numActiveUserKeywordModels, h1.numActiveUserKeywordModels);
  EXPECT_EQ(h0.isStripped, h1.isStripped);
  EXPECT_EQ(h0.modelTypeMask, h1.modelTypeMask);
  // The header keeps one array entry per keyword, so a keyword that was reordered or relabelled by
  // the deletion shows up here even when the totals agree.
  for (int k = 0; k < h0.numKeywords; ++k) {
    EXPECT_EQ(h0.langPerKw[k], h1.langPerKw[k]);
    EXPECT_EQ(h0.numUsersSetPerKw[k], h1.numUsersSetPerKw[k]);
    EXPECT_EQ(h0.isUserDefinedKeyword[k], h1.isUserDefinedKeyword[k]);
  }
  EXPECT_EQ(0, h1.numUsers);
  // The per-keyword arrays belong to the header until it is released, so this comes after the last
  // comparison.
  releaseSoundModelHeader(&h0);
  releaseSoundModelHeader(&h1);
}

TEST_F(UserEnrollment, CallerDataIsOnlyRead) {
  std::vector<uint8_t> file = model();
  // The copy is taken before the first call so that both the size query and the creation are
  // covered by the comparison afterwards.
  const std::vector<uint8_t> fileCopy = file;
  Recordings r(voice());
  tavrik_model_type in = {file.data(), static_cast<uint32_t>(file.size())};
  uint32_t size = 0;
  ASSERT_EQ(0, getUserKeywordModelSize(&in, kw(), kUser, &size));
  std::vector<uint8_t> out(size);
  tavrik_model_type o = {out.data(), size};
  short ms = 0;
  ASSERT_EQ(0, createUserKeywordModel(&in, kw(), kUser, nullptr, r.count(), r.data(), &o, &ms));
  EXPECT_EQ(fileCopy, file);
  for (size_t i = 0; i < r.samples.size(); ++i) EXPECT_EQ(voice()[i], r.samples[i]);
  // A larger buffer is accepted; the bytes after the model stay as they were.
  Enrolled larger = enrol(model(), Recordings(voice()), nullptr, nullptr, 16);
  EXPECT_EQ(0, larger.status);
  // Comparing with the exact-fit output also shows that two enrollments from the same input give
  // identical bytes, which the other tests rely on when they enrol again instead of sharing a
  // result.
  EXPECT_EQ(std::vector<uint8_t>(larger.bytes.begin(), larger.bytes.begin() + size), out);
  for (uint32_t i = size; i < larger.bytes.size(); ++i) EXPECT_EQ(0xAB, larger.bytes[i]);
}

TEST_F(UserEnrollment, FailuresLeaveTheBufferAndScoreUntouched) {
  // One byte short.
  Enrolled shortBuffer = enrol(model(), Recordings(voice()), nullptr, nullptr, -1);
  EXPECT_EQ(TAVRIK_STATUS_BUFFER_TOO_SMALL, shortBuffer.status);
  EXPECT_TRUE(untouched(shortBuffer.bytes));
  EXPECT_EQ(-100, shortBuffer.matchingScore);

  // One recording: with ratio 0.5 the limit is 0, so it is always rejected.
  Enrolled one = enrol(model(), Recordings({voice()[0]}));
  // Zero failed scores already reach a limit of zero, so even a well-matching recording is turned
  // down. At least two segments are needed for a limit above 0.
  EXPECT_EQ(TAVRIK_STATUS_ENROLLMENT_REJECTED, one.status);
  EXPECT_TRUE(untouched(one.bytes));
  EXPECT_EQ(-100, one.matchingScore);

  // A recording of noise only has no speech segment.
  std::vector<std::vector<int16_t>> withNoise = voice();
  // Just the middle recording is replaced. The two good ones around it do not make up for it: one
  // recording without speech fails the whole enrollment.
  withNoise[1] = tsm_test::synth_noise(75.0, 20000, 5);
  Enrolled noise = enrol(model(), Recordings(withNoise));
  EXPECT_EQ(TAVRIK_STATUS_NO_SPEECH, noise.status);
  EXPECT_TRUE(untouched(noise.bytes));

  // An unknown keyword surfaces from the core once every recording has
  // been cut and scored: a later recording without speech still gives 14.
  Enrolled unknown = enrol(model(), Recordings(voice()), "calculator");
  EXPECT_EQ(TAVRIK_STATUS_KEYWORD_NOT_FOUND, unknown.status);
  EXPECT_TRUE(untouched(unknown.bytes));
  Enrolled unknownThenNoise = enrol(model(), Recordings(withNoise), "calculator");
  EXPECT_EQ(TAVRIK_STATUS_NO_SPEECH, unknownThenNoise.status);
}

TEST_F(UserEnrollment, SegmentSnrMustExceedTheMinimum) {
  tavrik_epd_params params;
  endpoint_detector_param_type* p = EndPointDetection::createDefaultEpdParamsForBatch();
  memcpy(&params, p, sizeof(params));
  EndPointDetection::destroyEpdParams(p);
  TavrikUserRecording r(voice()[0].data(), static_cast<unsigned>(voice()[0].size()));
  // The recording is split with the same parameters that enrollment receives below, so the SNR
  // measured here is exactly the value that enrollment compares.
  yrk::vector<TavrikUserRecordingSegment> segments = TavrikUserRecordingSpliter::split(r, &params, 80);
  ASSERT_EQ(1u, segments.size());
  // A minimum equal to the segment's own SNR must fail, which pins the comparison as strict.
  params.minSegmentSnr = segments[0].snr;
  EXPECT_EQ(TAVRIK_STATUS_LOW_SNR, enrol(model(), Recordings({voice()[0]}), nullptr, &params).status);
  // Just below it the segment is scored (and a single one is rejected).
  params.minSegmentSnr = nextafterf(segments[0].snr, -1000.0f);
  EXPECT_EQ(TAVRIK_STATUS_ENROLLMENT_REJECTED, enrol(model(), Recordings({voice()[0]}), nullptr, &params).status);
}

TEST_F(UserEnrollment, ArgumentAndModelChecks) {
  std::vector<uint8_t> file = model();
  Recordings r(voice());
  tavrik_model_type in = {file.data(), static_cast<uint32_t>(file.size())};
  // The two broken inputs differ on purpose: one has data but a size of zero, the other a size but
  // no data. Each must be refused on its own.
  tavrik_model_type empty = {file.data(), 0};
  tavrik_model_type noData = {nullptr, 10};
  std::vector<uint8_t> buf(8192);
  tavrik_model_type out = {buf.data(), 8192};
  tavrik_model_type outNoData = {nullptr, 8192};
  short ms = 0;
  uint32_t size = 0;
  std::vector<tavrik_user_recording*> withNull = r.pointers;
  // The null is in the last entry, so checking only the first recording pointer would not be
  // enough to return 2.
  withNull[2] = nullptr;

  // Each of these calls has one bad argument and is otherwise valid, so the returned 2 can be
  // traced to that argument.
  EXPECT_EQ(2, createUserKeywordModel(nullptr, kw(), kUser, nullptr, 3, r.data(), &out, &ms));
  EXPECT_EQ(2, createUserKeywordModel(&noData, kw(), kUser, nullptr, 3, r.data(), &out, &ms));
  EXPECT_EQ(2, createUserKeywordModel(&empty, kw(), kUser, nullptr, 3, r.data(), &out, &ms));
  EXPECT_EQ(2, createUserKeywordModel(&in, nullptr, kUser, nullptr, 3, r.data(), &out, &ms));
  EXPECT_EQ(2, createUserKeywordModel(&in, kw(), nullptr, nullptr, 3, r.data(), &out, &ms));
  EXPECT_EQ(2, createUserKeywordModel(&in, kw(), kUser, nullptr, 0, r.data(), &out, &ms));
  EXPECT_EQ(2, createUserKeywordModel(&in, kw(), kUser, nullptr, 3, nullptr, &out, &ms));
  EXPECT_EQ(2, createUserKeywordModel(&in, kw(), kUser, nullptr, 3, withNull.data(), &out, &ms));
  EXPECT_EQ(2, createUserKeywordModel(&in, kw(), kUser, nullptr, 3, r.data(), nullptr, &ms));
  EXPECT_EQ(2, createUserKeywordModel(&in, kw(), kUser, nullptr, 3, r.data(), &outNoData, &ms));
  EXPECT_EQ(2, createUserKeywordModel(&in, kw(), kUser, nullptr, 3, r.data(), &out, nullptr));
  EXPECT_EQ(2, getUserKeywordModelSize(nullptr, kw(), kUser, &size));
  EXPECT_EQ(2, getUserKeywordModelSize(&empty, kw(), kUser, &size));
  EXPECT_EQ(2, getUserKeywordModelSize(&in, nullptr, kUser, &size));
  EXPECT_EQ(2, getUserKeywordModelSize(&in, kw(), nullptr, &size));
  EXPECT_EQ(2, getUserKeywordModelSize(&in, kw(), kUser, nullptr));
  EXPECT_EQ(3, getUserKeywordModelSize(&in, "calculator", kUser, &size));

  // A blob of no known kind.
  std::vector<uint8_t> junk(64, 0x5A);
  tavrik_model_type junkModel = {junk.data(), 64};
  EXPECT_EQ(6, createUserKeywordModel(&junkModel, kw(), kUser, nullptr, 3, r.data(), &out, &ms));

  // An ensemble model is refused before any recording is cut.
  v5w::Model em = v5w::make_model(2, 0);
  // The ensemble is built in memory and written out, so it parses as a known kind, unlike the junk
  // above. Its own first keyword name is used so that the refusal cannot come from a keyword that
  // was not found.
  v5w::make_ensemble(em);
  std::vector<uint8_t> ensemble = v5w::write(em).bytes;
  tavrik_model_type ensembleModel = {ensemble.data(), static_cast<uint32_t>(ensemble.size())};
  EXPECT_EQ(TAVRIK_STATUS_INVALID_MODEL,
            createUserKeywordModel(&ensembleModel, em.keywords[0].name.c_str(), kUser, nullptr, 3, r.data(), &out, &ms));

  // A user-defined keyword: 2 from the size query, 20 from enrollment.
  TavrikSoundModel m;
  ASSERT_EQ(0, m.readFrom(file.data(), static_cast<uint32_t>(file.size())));
  ASSERT_EQ(0, m.setUserDefinedKeywords(0));
  // The buffer is sized after the keyword has been switched, so it fits the changed model and not
  // the file that was read.
  std::vector<uint8_t> udk(m.getBinaryModelSize());
  ASSERT_EQ(0, m.writeTo(udk.data()));
  tavrik_model_type udkModel = {udk.data(), static_cast<uint32_t>(udk.size())};
  EXPECT_EQ(2, getUserKeywordModelSize(&udkModel, kw(), kUser, &size));
  EXPECT_EQ(TAVRIK_STATUS_NOT_ENROLLABLE, createUserKeywordModel(&udkModel, kw(), kUser, nullptr, 3, r.data(), &out, &ms));
}

// ---------------------------------------------------------------------------
// The adaptation core.

TEST_F(UserEnrollment, CoreEnrolsTheSamePairAgainAndSizesWithoutGrowth) {
  const Enrolled e = enrol(model(), Recordings(voice()));
  ASSERT_EQ(0, e.status);
  // The size query on a model that already holds the pair adds nothing.
  std::vector<uint8_t> first = e.bytes;
  tavrik_model_type in = {first.data(), e.size};
  uint32_t size = 0;
  ASSERT_EQ(0, getUserKeywordModelSize(&in, kw(), kUser, &size));
  EXPECT_EQ(e.size, size);
  // Enrolling again starts from the first run's adapted mixtures.
  const Enrolled again = enrol(first, Recordings(voice()));
  ASSERT_EQ(0, again.status);
  EXPECT_EQ(e.size, again.size);
  // Equal sizes with different bytes show that the existing pair was adapted further in place, and
  // that it was neither added a second time nor simply copied.
  EXPECT_NE(e.bytes, again.bytes);
  TavrikSoundModel m;
  std::vector<uint8_t> b = again.bytes;
  ASSERT_EQ(0, m.readFrom(b.data(), again.size));
  EXPECT_EQ(1, m.getNumActiveUserModels());
}

TEST_F(UserEnrollment, CorePurposeAndDimensionChecks) {
  std::vector<uint8_t> file = model();
  TavrikSoundModel input;
  ASSERT_EQ(0, input.readFrom(file.data(), static_cast<uint32_t>(file.size())));
  // These are whole recordings, not cut segments. The core adapts on whatever it is given; cutting
  // and the SNR check happen in the caller.
  yrk::vector<TavrikUserRecording> segments = Recordings(voice()).copies();
  yrk::vector<short> confidences;
  yrk::vector<float> scores;

  // Purpose 2: user and pair are registered in output, then 1.
  testing::internal::CaptureStdout();
  TavrikSoundModel output;
  EXPECT_EQ(1, sml::createUserKeywordModel(input, kw(), usr(), segments, output, confidences, scores,
                                           sml::TAVRIK_NOISE_MIX_UDK_KEYWORD, yrk::vector<float>()));
  testing::internal::GetCapturedStdout();
  // The status of 1 does not mean that output is unchanged: the pair is already registered when
  // the call gives up, so a caller must not take output for the input model after a failure.
  EXPECT_GE(output.findActiveUserId(0, output.findUserIdByName(kUser)), 0);
  EXPECT_EQ(0, input.getNumUsers()) << "the input model is not changed";
  EXPECT_EQ(0u, scores.size());

  yrk::vector<TavrikUserRecording> none;
  EXPECT_EQ(2, sml::createUserKeywordModel(input, kw(), usr(), none, output, confidences, scores,
                                           sml::TAVRIK_NOISE_MIX_PDK_ENROLLMENT, yrk::vector<float>()));
  EXPECT_EQ(3, sml::createUserKeywordModel(input, const_cast<char*>("calculator"), usr(), segments, output,
                                           confidences, scores, sml::TAVRIK_NOISE_MIX_PDK_ENROLLMENT,
                                           yrk::vector<float>()));

  // User Gaussians of 40 dimensions are wider than the front end's 39.
  v5w::Model wide = v5w::make_model(1, 0);
  wide.user_dim = 40;
  // The pairs are refreshed after the dimension changes and before writing, so that the file is
  // consistent and readFrom accepts it. Otherwise the failure would come from parsing and not from
  // the dimension check.
  v5w::refresh_pairs(wide);
  std::vector<uint8_t> wideFile = v5w::write(wide).bytes;
  TavrikSoundModel wideModel;
  ASSERT_EQ(0, wideModel.readFrom(wideFile.data(), static_cast<uint32_t>(wideFile.size())));
  testing::internal::CaptureStdout();
  EXPECT_EQ(TAVRIK_STATUS_INVALID_MODEL,
            sml::createUserKeywordModel(wideModel, const_cast<char*>(wide.keywords[0].name.c_str()), usr(), segments,
                                        output, confidences, scores, sml::TAVRIK_NOISE_MIX_PDK_ENROLLMENT,
                                        yrk::vector<float>()));
  // The same model with 39 dimensions gets past that check.
  v5w::Model narrow = v5w::make_model(1, 0);
  std::vector<uint8_t> narrowFile = v5w::write(narrow).bytes;
  TavrikSoundModel narrowModel;
  ASSERT_EQ(0, narrowModel.readFrom(narrowFile.data(), static_cast<uint32_t>(narrowFile.size())));
  // Only this one status is ruled out. The synthetic model may still fail later for other reasons,
  // and the test takes no position on that.
  EXPECT_NE(TAVRIK_STATUS_INVALID_MODEL,
            sml::createUserKeywordModel(narrowModel, const_cast<char*>(narrow.keywords[0].name.c_str()), usr(),
                                        segments, output, confidences, scores, sml::TAVRIK_NOISE_MIX_PDK_ENROLLMENT,
                                        yrk::vector<float>()));
  testing::internal::GetCapturedStdout();
}

// Relevance adaptation gives (sum of frames + R x prior mean) / (count + R), so with R = 0 the
// prior drops out and the plain mean of the frames is left. A single Gaussian takes the full
// weight of each frame, so its gamma is simply the number of frames fed.
TEST(UserAdaptation, RelevanceZeroMovesASingleGaussianToTheFrameMean) {
  std::vector<int16_t> pcm = tsm_test::load_speech_fixture(tsm_test::kSpeechEnrollmentVoice[0]);
  ASSERT_GT(pcm.size(), 16000u);
  // The added 77 samples are zeros and fewer than the 160-sample step between frames, so they do
  // not complete another one.
  pcm.resize(pcm.size() + 77);  // a trailing part of a frame is not fed
  TavrikUserRecording r(pcm.data(), static_cast<unsigned>(pcm.size()));

  TavrikTrainedUserModel g;
  g.gconst.push_back(0.0f);
  g.means.push_back(yrk::vector<float>(GMM_ADAPT_FEATURE_DIM, 0.0f));
  g.invvars.push_back(yrk::vector<float>(GMM_ADAPT_FEATURE_DIM, 1.0f));
  GmmAdapt user, impostor;
  user.init(g);
  user.setR(0.0f);
  impostor.init(g);
  sml::runAdaptation(user, impostor, r, true);
  // runAdaptation only fills the accumulators; the means stay at zero until this call applies
  // them.
  user.updateModel(1.0f);

  // Every vector the front end gives, the flushed ones included.
  VoiceWakeupFeatureExtraction fe;
  ASSERT_EQ(0, fe.Init());
  // Extracting the whole recording in one call gives an independent reference for the piecewise
  // feeding inside runAdaptation.
  TavrikAudioFeatureBuffer all = fe.ExtractionFeatures(r, 1);
  ASSERT_GT(all.getNumFrames(), 30u);
  for (int d = 0; d < GMM_ADAPT_FEATURE_DIM; d += 7) {
    double sum = 0.0;
    // The front end gives fixed-point values with 11 fractional bits, so 2048 stands for 1.0.
    // Summing in double keeps rounding well below the 1e-4 tolerance.
    for (unsigned f = 0; f < all.getNumFrames(); ++f) sum += all.frames[f][d] / 2048.0;
    EXPECT_NEAR(sum / all.getNumFrames(), user.means[0][d], 1e-4) << d;
  }
  EXPECT_NEAR(static_cast<double>(all.getNumFrames()), user.getAccu(0)->getGamma(), 1e-3);
  EXPECT_NEAR(static_cast<double>(all.getNumFrames()), impostor.getAccu(0)->getGamma(), 1e-3);

  // Without the flush the last buffered vectors are not fed.
  GmmAdapt partial, partialImpostor;
  partial.init(g);
  partialImpostor.init(g);
  sml::runAdaptation(partial, partialImpostor, r, false);
  // The extra 1.0 asks for a gap of more than one whole frame, so rounding in the float
  // accumulators cannot satisfy it by accident.
  EXPECT_LT(partial.getAccu(0)->getGamma() + 1.0f, user.getAccu(0)->getGamma());
}

TEST_F(UserEnrollment, AcceptanceCountsRescoredSegmentsBelowTheFloor) {
  // Another voice among three: its rescored segment stays below -500 and
  // the limit (int)(0.5 x 3) = 1 is reached.
  std::vector<std::vector<int16_t>> three = {voice()[0], voice()[1], other()[0]};
  Enrolled rejected = enrol(model(), Recordings(three));
  EXPECT_EQ(TAVRIK_STATUS_ENROLLMENT_REJECTED, rejected.status);
  EXPECT_TRUE(untouched(rejected.bytes));
  // Among five, one such segment stays under the limit of 2.
  std::vector<std::vector<int16_t>> five = {voice()[0], voice()[1], voice()[2], heldOut(), other()[0]};
  // One failed score is below (int)(0.5 x 5) = 2, so the enrollment goes through even though it
  // contains another voice.
  EXPECT_EQ(0, enrol(model(), Recordings(five)).status);
}

TEST_F(UserEnrollment, KeywordNeverDetectedLeavesNoSegment) {
  tsm_test::SpeechModelOptions o;
  o.with_background = true;
  // This is the largest 16-bit value, put out of reach of the scores. The keyword exists in the
  // model here, yet the status is the same as for an unknown name.
  o.keyword_threshold = 32767;
  Enrolled e = enrol(tsm_test::make_speech_keyword_model(o), Recordings(voice()));
  EXPECT_EQ(TAVRIK_STATUS_KEYWORD_NOT_FOUND, e.status);
  EXPECT_TRUE(untouched(e.bytes));
}

TEST_F(UserEnrollment, CoreRescoresNoisyCopiesForUserDefinedKeywordPurpose) {
  std::vector<uint8_t> file = model();
  TavrikSoundModel input, output;
  ASSERT_EQ(0, input.readFrom(file.data(), static_cast<uint32_t>(file.size())));
  yrk::vector<TavrikUserRecording> segments = Recordings(voice()).copies();
  yrk::vector<short> confidences;
  yrk::vector<float> scores;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, sml::createUserKeywordModel(input, kw(), usr(), segments, output, confidences, scores,
                                           sml::TAVRIK_NOISE_MIX_UDK_ENROLLMENT, yrk::vector<float>()));
  testing::internal::GetCapturedStdout();
  // Three segments, then per segment one clean and two noisy copies.
  ASSERT_EQ(12u, scores.size());
  ASSERT_EQ(12u, confidences.size());
  // The first three scores are the segments themselves and groups of three follow, so the copies
  // without added noise sit at 3, 6 and 9. The same samples go through the same scoring, so the
  // values must be exactly equal.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scores[i], scores[3 + 3 * i]) << "the clean copy of segment " << i;
}

// ---------------------------------------------------------------------------
// Thresholds and matching score.

TEST(UserThresholds, RampStartsAtAAndStopsOneStepShortOfB) {
  yrk::vector<float> t(10, -7.0f);
  // The step is (3 - 1) / (6 - 2) = 0.5, so entries 2 to 5 get 1.0 to 2.5. Entry 6 and the value
  // 3.0 are left to the next ramp, which is how two ramps join without writing the peak twice.
  sml::fillUserScores(t, 2, 6, 1.0f, 3.0f);
  const float expected[10] = {-7, -7, 1.0f, 1.5f, 2.0f, 2.5f, -7, -7, -7, -7};
  for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(expected[i], t[i]) << i;
  sml::fillUserScores(t, 6, 6, 0.0f, 1.0f);  // empty
  // The slope still comes from the full range of 32 steps and not from the two entries that fit,
  // so entry 9 is 1/32 and not 1/2.
  sml::fillUserScores(t, 8, 40, 0.0f, 1.0f);  // past the table: nothing beyond it is written
  EXPECT_FLOAT_EQ(-7.0f, t[6]);
  EXPECT_FLOAT_EQ(0.0f, t[8]);
  EXPECT_FLOAT_EQ(1.0f / 32.0f, t[9]);
}

// Starts from a model that already holds a user, so the threshold fill can be tested without
// running an enrollment. With these seeds the ramps start at 1.0 and peak at 1.0 + 2 x 0.5 = 2.0.
class UserThresholdsFill : public testing::Test {
protected:
  void SetUp() override {
    ParamParserSingleton::destroyInstance();
    tsm_test::SpeechModelOptions o;
    o.with_user = true;
    o.user_threshold_seeds[2] = 1048576;  // 1.0
    o.user_threshold_seeds[3] = 524288;   // 0.5
    file = tsm_test::make_speech_keyword_model(o);
    ASSERT_EQ(0, m.readFrom(file.data(), static_cast<uint32_t>(file.size())));
  }
  void TearDown() override { ParamParserSingleton::destroyInstance(); }
  // Fills the thresholds of pair 0 and reads them back as stored, so the values returned have been
  // through the Q6 rounding. Repeated calls in one test overwrite the same table.
  yrk::vector<float> fill(const std::vector<float>& scores, int expectedStatus = 0) {
    yrk::vector<float> s, t;
    for (float x : scores) s.push_back(x);
    EXPECT_EQ(expectedStatus, sml::fillLinearUserScoreV5(m, kw(), const_cast<char*>(tsm_test::kSpeechUserName), s));
    m.getUserThresholds(0, t);
    return t;
  }
  std::vector<uint8_t> file;
  TavrikSoundModel m;
};

TEST_F(UserThresholdsFill, SeedsAndWeakestScoreShapeTheRamps) {
  yrk::vector<float> t = fill({-600.0f, -300.0f, -100.0f});
  ASSERT_EQ(100u, t.size());
  EXPECT_FLOAT_EQ(1.0f, t[0]);
  EXPECT_FLOAT_EQ(1.5f, t[30]);
  EXPECT_FLOAT_EQ(2.0f, t[60]);
  // The fall is -302 over 39 steps, so entry 98 is -292.256, which is stored as -18704/64 =
  // -292.25.
  EXPECT_FLOAT_EQ(q6((-300.0f - 2.0f) * (38.0f / 39.0f) + 2.0f), t[98]);
  EXPECT_FLOAT_EQ(-300.0f, t[99]);  // -600 is no score and is ignored

  // No score above -512: the floor is 1.0e20, stored saturated.
  t = fill({-512.0f, -9000.0f});
  EXPECT_FLOAT_EQ(32767.0f / 64.0f, t[99]);
  EXPECT_FLOAT_EQ(32767.0f / 64.0f, t[98]);

  // Peak index 0: no rising ramp, the table falls from the peak.
  storeScalar<int32_t>(param_keys::user_score_peak_index.key, 'i', 0);
  t = fill({-10.0f});
  EXPECT_FLOAT_EQ(2.0f, t[0]);
  // All 99 steps now belong to the fall from 2 to -10. Entry 50 is -12 x 50/99 + 2 = -4.0606,
  // stored as -260/64 = -4.0625.
  EXPECT_FLOAT_EQ(q6(-12.0f * (50.0f / 99.0f) + 2.0f), t[50]);
  EXPECT_FLOAT_EQ(-10.0f, t[99]);

  // Indices beyond the table are clamped to it.
  storeScalar<int32_t>(param_keys::user_score_peak_index.key, 'i', 150);
  storeScalar<int32_t>(param_keys::user_score_floor_index.key, 'i', -4);
  t = fill({-10.0f});
  // The peak index of 150 is cut to 100, so the rise takes 100 steps and entry 98 is 1.98, stored
  // as 127/64. The last entry still receives the floor, whatever the indices are.
  EXPECT_FLOAT_EQ(q6(1.0f * (98.0f / 100.0f) + 1.0f), t[98]);
  EXPECT_FLOAT_EQ(-10.0f, t[99]);
}

TEST_F(UserThresholdsFill, MissingKeywordUserOrPairWritesNothing) {
  yrk::vector<float> before;
  m.getUserThresholds(0, before);
  yrk::vector<float> s;
  s.push_back(1.0f);
  EXPECT_EQ(2, sml::fillLinearUserScoreV5(m, const_cast<char*>("calculator"), const_cast<char*>("alice"), s));
  EXPECT_EQ(2, sml::fillLinearUserScoreV5(m, kw(), const_cast<char*>("carol"), s));
  EXPECT_EQ(2, sml::fillLinearUserScoreV5(m, kw(), nullptr, s));
  // Registering a user does not create a pair with the keyword, so the call still finds no table
  // to fill.
  ASSERT_EQ(0, m.registerNewUser(const_cast<char*>("carol")));
  EXPECT_EQ(2, sml::fillLinearUserScoreV5(m, kw(), const_cast<char*>("carol"), s));
  yrk::vector<float> after;
  m.getUserThresholds(0, after);
  for (unsigned long i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], after[i]);
}

TEST(UserMatchingScore, MeanOfTheNoisyCopiesConfidences) {
  struct Case {
    std::vector<short> confidences;
    short expected;
  } cases[] = {
      {{80, 60, 70, 50, 40, 30}, 55},
      {{80, 60, 70, 50, 40, 31}, 55},  // 331 / 6
      {{}, 0},
      {std::vector<short>(400, 99), 99},  // would wrap a 16-bit sum
  };
  // The mean is an integer division that drops the fraction, and an empty list gives 0 without
  // dividing. The 400 entries of 99 add up to 39600, above the 32767 that a short can hold.
  for (const Case& c : cases) {
    yrk::vector<short> v;
    for (short x : c.confidences) v.push_back(x);
    EXPECT_EQ(c.expected, sml::matchingScoreOf(v)) << c.confidences.size();
  }
}

TEST_F(UserEnrollment, MatchingScoreScoresTwoNoisyCopiesPerRecording) {
  const Enrolled e = enrol(model(), Recordings(voice()));
  ASSERT_EQ(0, e.status);
  std::vector<uint8_t> b = e.bytes;
  TavrikSoundModel m;
  ASSERT_EQ(0, m.readFrom(b.data(), e.size));
  // The matching score uses the whole recordings and not the cut segments, so the same must be
  // passed here to arrive at the reported score.
  yrk::vector<TavrikUserRecording> whole = Recordings(voice()).copies();
  yrk::vector<TavrikUserRecording> copies;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, sml::mixNoise(sml::TAVRIK_NOISE_MIX_MATCHING_SCORE, whole, copies, yrk::vector<float>()));
  ASSERT_EQ(6u, copies.size());
  int sum = 0;
  // The model read back from the exported bytes scores each copy on its own. This matches the
  // reported score only because mixing the same recordings gives the same noisy copies each time.
  for (unsigned long i = 0; i < copies.size(); ++i) sum += userConfidence(m, std::vector<int16_t>(copies[i].getSamples(), copies[i].getSamples() + copies[i].getNumSamples()));
  short score = -1;
  EXPECT_EQ(0, sml::getUserMatchingScore(m, kw(), usr(), whole, score));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sum / 6, score);
  EXPECT_EQ(e.matchingScore, score) << "the enrollment reports the same score";
  // A pair that is not there counts every copy as 0.
  EXPECT_EQ(0, sml::getUserMatchingScore(m, kw(), const_cast<char*>("nobody"), whole, score));
  EXPECT_EQ(0, score);
}

// ---------------------------------------------------------------------------
// Trimming (for keyword models taken out of a big-model container).

TEST(UserKeywordTrim, RangeAroundTheKeyword) {
  unsigned start = 0, stop = 0;
  // In frames the range runs from 100 - 40 - 30 = 30 to 100 + 30 = 130, and at 160 samples a frame
  // that is 4800 to 20800.
  ASSERT_TRUE(sml::keywordTrimRange(100, 40, 30, 200 * 160, &start, &stop));
  EXPECT_EQ(4800u, start);
  EXPECT_EQ(20800u, stop);
  // The start does not go below the segment, the stop not past its end.
  ASSERT_TRUE(sml::keywordTrimRange(50, 40, 30, 60 * 160, &start, &stop));
  EXPECT_EQ(0u, start);
  EXPECT_EQ(60u * 160 - 1, stop);
  // Nothing left: the segment is kept whole.
  EXPECT_FALSE(sml::keywordTrimRange(300, 10, 0, 200 * 160, &start, &stop));
  EXPECT_FALSE(sml::keywordTrimRange(0, 0, 30, 0, &start, &stop));
}

TEST(UserKeywordTrim, OnlyAStoredUint32ZeroTurnsTrimmingOff) {
  // This test has no fixture, so it resets the singleton itself, both here and at the end. Without
  // the final reset the last stored values would reach later tests.
  ParamParserSingleton::destroyInstance();
  EXPECT_TRUE(sml::userKeywordTrimEnabled());
  // A zero stored as a signed integer has the wrong type for this switch and is ignored, so
  // trimming stays at its default of on.
  storeScalar<int32_t>(param_keys::user_keyword_trim_to_keyword.key, 'i', 0);
  EXPECT_TRUE(sml::userKeywordTrimEnabled());
  storeScalar<uint32_t>(param_keys::user_keyword_trim_to_keyword.key, 'I', 0);
  EXPECT_FALSE(sml::userKeywordTrimEnabled());
  storeScalar<uint32_t>(param_keys::user_keyword_trim_to_keyword.key, 'I', 7);
  EXPECT_TRUE(sml::userKeywordTrimEnabled());

  EXPECT_EQ(30, sml::userKeywordTrimMarginFrames());
  storeScalar<int32_t>(param_keys::user_keyword_trim_margin_frames.key, 'i', -5);
  // A negative margin counts as 0, since it would otherwise cut into the keyword itself.
  EXPECT_EQ(0, sml::userKeywordTrimMarginFrames());
  storeScalar<int32_t>(param_keys::user_keyword_trim_margin_frames.key, 'i', 12);
  EXPECT_EQ(12, sml::userKeywordTrimMarginFrames());
  ParamParserSingleton::destroyInstance();
}

TEST_F(UserEnrollment, TrimmedSegmentsKeepTheKeyword) {
  std::vector<uint8_t> file = model();
  TavrikSoundModel base;
  ASSERT_EQ(0, base.readFrom(file.data(), static_cast<uint32_t>(file.size())));
  tavrik_epd_params params;
  endpoint_detector_param_type* p = EndPointDetection::createDefaultEpdParamsForBatch();
  memcpy(&params, p, sizeof(params));
  EndPointDetection::destroyEpdParams(p);
  yrk::vector<TavrikUserRecording> whole, trimmed;
  ASSERT_EQ(0, sml::chooseEnrollmentSegments(base, kw(), &params, Recordings(voice()).copies(), false, whole));
  ASSERT_EQ(0, sml::chooseEnrollmentSegments(base, kw(), &params, Recordings(voice()).copies(), true, trimmed));
  ASSERT_EQ(3u, trimmed.size());
  for (unsigned long i = 0; i < trimmed.size(); ++i) {
    // Both lists come from the same recordings in the same order, so entries with the same index
    // are the same segment with and without trimming.
    EXPECT_LT(trimmed[i].getNumSamples(), whole[i].getNumSamples());
    short c = 0;
    float s = 0.0f;
    int end = 0;
    // Keyword detection needs no user, so the name is null and the model is the one before
    // enrollment. It is given the trimmed audio alone, so a trim that cut into the keyword would
    // lower the score below the limit checked next.
    EXPECT_EQ(0, sml::runsUserKeywordDetection(sml::TAVRIK_KEYWORD_DETECTION_MODE, base, trimmed[i], kw(), nullptr,
                                               &c, &s, &end));
    EXPECT_GT(s, -1.0f);
  }
}

// Seeds of the create_user_keyword_model fuzz target (with
// TSM_WRITE_FUZZ_CORPUS naming the corpus root).
TEST_F(UserEnrollment, WriteFuzzSeeds) {
  if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "TSM_WRITE_FUZZ_CORPUS not set";
  // The enrolled seed is produced by a real run and checked first, so that a failed enrollment
  // does not put a buffer of fill bytes into the corpus.
  const Enrolled e = enrol(model(), Recordings(voice()));
  ASSERT_EQ(0, e.status);
  const char* target = "create_user_keyword_model";
  EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "speech_model", model()));
  EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "speech_model_enrolled", e.bytes));
  EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "synthetic_one_keyword", v5w::write(v5w::make_model(1, 0)).bytes));
}

}  // namespace
