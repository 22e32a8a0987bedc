/*
 * Checks verifyUserRecording and findKeywordEndPosition by comparing their status, outputs and
 * printed text with values worked out separately. The helpers cut a recording into segments and
 * score them directly through the detection runner, so a test can predict the best segment's
 * confidence and the exact lines the call prints. The fixture builds one keyword model and loads
 * two recordings once per suite, and tests copy these before passing them on. Parameter overrides
 * go into a process-wide store, so a test sets them before the call they should affect, and
 * teardown destroys the store. The last test writes seed inputs for a fuzz target instead of
 * checking results.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "api/keyword_detection_runner.h"
#include "model/end_point_detection.h"
#include "model/tavrik_big_sound_model.h"
#include "model/tavrik_sound_model.h"
#include "model/tavrik_user_recording.h"
#include "params/param_keys.h"
#include "params/param_parser.h"
#include "support/fuzz_seeds.h"
#include "support/param_blob_writer.h"
#include "support/signal_synth.h"
#include "support/speech_keyword_model.h"
#include "tavriksoundmodel2.h"

namespace {

// Part of the expected text: the tests compare captured output as whole strings, so the leading
// blanks and the space after the bracket matter.
const char* const kLinePrefix = "    [From VerifyUserRecording API] ";

// Rounds to one decimal as the expected output does: segment 0 with an SNR of 12.34 ends in
// "sample[0] = 12.3". Two SNR values that round alike therefore give the same line.
std::string snrLine(size_t j, float snr) {
  char buf[160];
  snprintf(buf, sizeof buf, "%sSNR of EPD Filtered sample[%d] = %.1f\n", kLinePrefix, static_cast<int>(j),
           static_cast<double>(snr));
  return buf;
}

// The values are narrowed to int because %d reads an int from the variable arguments and start is
// a long. The blank before the newline belongs to the expected text. With end 80 and length 60 the
// caller passes start 20, and the line reads as that subtraction.
std::string leadingLine(long start, int end, int length) {
  char buf[200];
  snprintf(buf, sizeof buf, "%sStart position [%d] = End position [%d] - Keyword Length [%d] \n", kLinePrefix,
           static_cast<int>(start), end, length);
  return buf;
}

// Takes the length in frames, not samples, although the text says "Sample Length"; callers pass
// the frame count of the best segment.
std::string trailingLine(long frames, int end) {
  char buf[160];
  snprintf(buf, sizeof buf, "%sSample Length [%d], End position [%d] \n", kLinePrefix, static_cast<int>(frames), end);
  return buf;
}

// Outcome of one verifyUserRecording call with what it printed.
struct Verified {
  // The -100 values are markers: one still present after a call shows that the call did not write
  // that output. The no-detection test relies on this for the confidence.
  tavrik_status_type status = -100;
  short confidence = -100;
  std::string out;
};

// Runs the call with stdout captured, so a test must not hold a capture of its own around it. The
// model size is in bytes and the recording size in samples. Both descriptors only point into the
// caller's vectors, which lets tests check afterwards that the input was left unchanged.
Verified verify(std::vector<uint8_t>& model, const char* keyword, tavrik_epd_params* params,
                std::vector<int16_t>& pcm) {
  tavrik_model_type m = {model.data(), static_cast<uint32_t>(model.size())};
  tavrik_user_recording r = {pcm.data(), static_cast<uint32_t>(pcm.size())};
  Verified v;
  testing::internal::CaptureStdout();
  v.status = verifyUserRecording(&m, keyword, params, &r, &v.confidence);
  v.out = testing::internal::GetCapturedStdout();
  return v;
}

// Hands the caller's position pointer straight through, so a value preset by the test shows
// whether a refused call wrote to it.
tavrik_status_type endPosition(std::vector<uint8_t>& model, const char* keyword, std::vector<int16_t>& pcm,
                               uint32_t* position) {
  tavrik_model_type m = {model.data(), static_cast<uint32_t>(model.size())};
  tavrik_user_recording r = {pcm.data(), static_cast<uint32_t>(pcm.size())};
  return findKeywordEndPosition(&m, keyword, &r, position);
}

// The segments of a recording under the batch defaults (or `params`).
yrk::vector<TavrikUserRecordingSegment> segmentsOf(const std::vector<int16_t>& pcm, tavrik_epd_params* params) {
  // The parameter record is created for this one split and destroyed before returning; the
  // segments are returned by value and used after it is gone.
  tavrik_epd_params* p = EndPointDetection::createEpdParamsForBatch(params);
  TavrikUserRecording rec(pcm.data(), static_cast<unsigned>(pcm.size()));
  yrk::vector<TavrikUserRecordingSegment> s = TavrikUserRecordingSpliter::split(rec, p, 80);
  EndPointDetection::destroyEpdParams(p);
  return s;
}

// Keyword-mode result of the best-scoring segment, scored independently.
struct BestSegment {
  // The score starts at -1 so that a real detection beats it. If no segment scores higher, the
  // other fields keep their zeros, including frames, and tests recognise "no detection" by a score
  // of exactly -1.
  float score = -1.0f;
  short confidence = 0;
  short length = 0;
  int end = 0;
  long frames = 0;
};

// Scores the segments one by one in keyword mode, giving the tests an expected result that does
// not come from verifyUserRecording. The copy provides a writable buffer for readFrom and is
// declared before the model, so it outlives it.
BestSegment bestSegmentOf(const std::vector<uint8_t>& file, const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> copy = file;
  TavrikSoundModel model;
  EXPECT_EQ(0, model.readFrom(copy.data(), static_cast<uint32_t>(copy.size())));
  BestSegment best;
  yrk::vector<TavrikUserRecordingSegment> segs = segmentsOf(pcm, nullptr);
  for (size_t j = 0; j < segs.size(); ++j) {
    short c = 0, l = 0;
    float s = 0;
    int e = 0;
    EXPECT_EQ(0, sml::runsUserKeywordDetection(sml::TAVRIK_KEYWORD_DETECTION_MODE, model, segs[j],
                                               const_cast<char*>(tsm_test::kSpeechKeywordName), nullptr, &c, &s, &e,
                                               &l, 0));
    // The strict comparison keeps the earlier segment on a tie. The initialiser follows the field
    // order, with length before end. Frames are whole blocks of 160 samples within this segment,
    // not the full recording: 17,700 samples give 110 frames and the remaining 100 samples are
    // dropped.
    if (s > best.score) best = {s, c, l, e, static_cast<long>(segs[j].getNumSamples() / 160)};
  }
  return best;
}

// The tag decides the stored width: 'b' writes one byte and keeps only the low 8 bits of the
// value, other tags write four bytes. A failed assertion here returns from this helper only, so
// the calling test carries on.
void setScalar(uint64_t key, char tag, uint32_t value) {
  test_support::ParamBlobWriter w;
  if (tag == 'b') {
    w.scalar<uint8_t>(key, tag, static_cast<uint8_t>(value));
  } else {
    w.scalar<uint32_t>(key, tag, value);
  }
  std::vector<uint8_t> blob = w.blob();
  ASSERT_EQ(0, loadConfParams(blob.data(), static_cast<uint32_t>(blob.size())));
}

void setMargin(uint32_t frames) {
  setScalar(param_keys::verify_user_recording_edge_margin_frames.key, 'I', frames);
}

// A big-model container holding `file` under `id`.
std::vector<uint8_t> containerOf(std::vector<uint8_t> file, uint16_t id) {
  // Merges the single entry first, then asks for the size, since the output buffer has to fit the
  // container with that entry in it. The bytes in `file` need not be a valid model; one test
  // stores junk this way.
  TavrikBigSoundModel big(0x300);
  char name[] = "computer";
  EXPECT_EQ(0, big.mergeFrom(file.data(), static_cast<uint32_t>(file.size()), id, name, nullptr));
  std::vector<uint8_t> out(big.getBinaryModelSize());
  EXPECT_EQ(0, big.writeTo(out.data()));
  return out;
}

class RecordingVerification : public testing::Test {
protected:
  // Runs once for the suite because the model and recordings are shared by its tests. The
  // accessors below return references to function-local statics, so what is stored here is what
  // the tests later read.
  static void SetUpTestSuite() {
    tsm_test::SpeechModelOptions calibrated;
    calibrated.keyword_threshold = 1311;  // 0.04: detects only the keyword
    modelFile() = tsm_test::make_speech_keyword_model(calibrated);
    keyword() = tsm_test::load_speech_fixture(tsm_test::kSpeechKeywordTraining[0]);
    otherWord() = tsm_test::load_speech_fixture(tsm_test::kSpeechOtherWords[0]);
  }
  static std::vector<uint8_t>& modelFile() {
    static std::vector<uint8_t> v;
    return v;
  }
  static std::vector<int16_t>& keyword() {
    static std::vector<int16_t> v;
    return v;
  }
  static std::vector<int16_t>& otherWord() {
    static std::vector<int16_t> v;
    return v;
  }
  // A fatal failure here skips the test body, so a missing fixture is reported once instead of as
  // odd detection results. The length check also covers the seed writer, which takes the first
  // 12,000 samples of the keyword.
  void SetUp() override {
    ASSERT_GT(keyword().size(), 16000u) << "speech fixtures not found";
    ASSERT_GT(otherWord().size(), 16000u) << "speech fixtures not found";
  }
  // Drops overrides made with setScalar or setMargin, so the next test starts from the default
  // parameters.
  void TearDown() override { ParamParserSingleton::destroyInstance(); }

  // The SNR lines every call prints for `pcm` under the batch defaults.
  static std::string snrLines(const std::vector<int16_t>& pcm) {
    std::string s;
    yrk::vector<TavrikUserRecordingSegment> segs = segmentsOf(pcm, nullptr);
    for (size_t j = 0; j < segs.size(); ++j) s += snrLine(j, segs[j].snr);
    return s;
  }
};

// Each row spoils one argument of an otherwise valid call, and both functions must answer 2
// without printing. The outputs are preset to 77 and checked once after the loop, which is enough
// because a write in an earlier round would still show.
TEST_F(RecordingVerification, NullAndEmptyArgumentsAreRefused) {
  std::vector<uint8_t> file = modelFile();
  std::vector<int16_t> pcm = keyword();
  tavrik_model_type model = {file.data(), static_cast<uint32_t>(file.size())};
  tavrik_model_type noData = {nullptr, static_cast<uint32_t>(file.size())};
  tavrik_model_type noSize = {file.data(), 0};
  tavrik_user_recording rec = {pcm.data(), static_cast<uint32_t>(pcm.size())};
  tavrik_user_recording noSamples = {nullptr, static_cast<uint32_t>(pcm.size())};
  tavrik_user_recording noCount = {pcm.data(), 0};
  short c = 77;
  uint32_t pos = 77;
  const struct {
    tavrik_model_type* model;
    const char* keyword;
    tavrik_user_recording* rec;
    bool withOutput;
  } cases[] = {
      {nullptr, "computer", &rec, true}, {&noData, "computer", &rec, true}, {&noSize, "computer", &rec, true},
      {&model, nullptr, &rec, true},     {&model, "computer", nullptr, true}, {&model, "computer", &noSamples, true},
      {&model, "computer", &noCount, true}, {&model, "computer", &rec, false},
  };
  for (const auto& t : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(2, verifyUserRecording(t.model, t.keyword, nullptr, t.rec, t.withOutput ? &c : nullptr));
    EXPECT_EQ(2, findKeywordEndPosition(t.model, t.keyword, t.rec, t.withOutput ? &pos : nullptr));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
  }
  EXPECT_EQ(77, c);
  EXPECT_EQ(77u, pos);
}

// Covers the passing path with default margins: the reported confidence is that of the best
// segment, and the output holds the SNR lines and nothing else. The buffers are compared with
// earlier copies to show that the call leaves its inputs alone.
TEST_F(RecordingVerification, KeywordRecordingPassesWithItsBestSegmentsConfidence) {
  std::vector<uint8_t> file = modelFile();
  const std::vector<uint8_t> fileBefore = file;
  std::vector<int16_t> pcm = keyword();
  const std::vector<int16_t> pcmBefore = pcm;
  const BestSegment best = bestSegmentOf(file, pcm);
  ASSERT_GT(best.score, 0.04f);
  ASSERT_GT(best.confidence, 0);

  const Verified v = verify(file, tsm_test::kSpeechKeywordName, nullptr, pcm);
  EXPECT_EQ(0, v.status) << v.out;
  EXPECT_EQ(best.confidence, v.confidence);
  EXPECT_EQ(snrLines(pcm), v.out);
  EXPECT_NE(std::string::npos, v.out.find("SNR of EPD Filtered sample[0] = "));
  // The caller's record is copied, so an explicit copy of the defaults
  // gives the same result and stays as it was.
  tavrik_epd_params params = TAVRIK_EPD_PARAMS_BATCH_DEFAULTS;
  const tavrik_epd_params paramsBefore = params;
  const Verified withParams = verify(file, tsm_test::kSpeechKeywordName, &params, pcm);
  EXPECT_EQ(0, withParams.status);
  EXPECT_EQ(v.confidence, withParams.confidence);
  EXPECT_EQ(v.out, withParams.out);
  EXPECT_EQ(0, memcmp(&params, &paramsBefore, sizeof params));
  EXPECT_EQ(fileBefore, file);
  EXPECT_EQ(pcmBefore, pcm);
}

TEST_F(RecordingVerification, TheBestSegmentOfSeveralIsChecked) {
  // Another word, then the keyword: two segments, both reported and scored;
  // the keyword's segment is the best and its length is the one checked.
  std::vector<uint8_t> file = modelFile();
  std::vector<int16_t> pcm = otherWord();
  pcm.insert(pcm.end(), keyword().begin(), keyword().end());
  yrk::vector<TavrikUserRecordingSegment> segs = segmentsOf(pcm, nullptr);
  ASSERT_GE(segs.size(), 2u);
  const BestSegment best = bestSegmentOf(file, pcm);
  ASSERT_GT(best.score, 0.04f);
  Verified v = verify(file, tsm_test::kSpeechKeywordName, nullptr, pcm);
  EXPECT_EQ(0, v.status);
  EXPECT_EQ(best.confidence, v.confidence);
  EXPECT_EQ(snrLines(pcm), v.out);
  EXPECT_NE(std::string::npos, v.out.find("sample[1] = "));
  // One frame more than the room after the keyword, so the edge check must fail. With 110 frames,
  // end 80 and length 60 the margin is 31; the start, 20, is below it, so the leading line is
  // expected. A start of 31 or later would give the trailing line.
  setMargin(static_cast<uint32_t>(best.frames - best.end + 1));
  v = verify(file, tsm_test::kSpeechKeywordName, nullptr, pcm);
  EXPECT_EQ(26, v.status);
  const long start = best.end - best.length;
  const std::string failed = start < best.frames - best.end + 1 ? leadingLine(start, best.end, best.length)
                                                                 : trailingLine(best.frames, best.end);
  EXPECT_EQ(snrLines(pcm) + failed, v.out);
}

// The keyword passes when at least `margin` frames lie on both sides of it, and the leading side
// is tested first. With start 20 and room 30, margin 20 passes, and 21 and 31 both fail with the
// leading line. With start 40 and room 10, margin 11 passes the leading check and fails the
// trailing one.
TEST_F(RecordingVerification, EdgeMarginChecksAroundTheKeyword) {
  std::vector<uint8_t> file = modelFile();
  std::vector<int16_t> pcm = keyword();
  const BestSegment best = bestSegmentOf(file, pcm);
  const long start = best.end - best.length;
  const long room = best.frames - best.end;
  ASSERT_GT(start, 0);
  // With no room on one side, `edge` would be 0 and the second case would merely repeat the first.
  ASSERT_GT(room, 0);
  const std::string snr = snrLines(pcm);
  const std::string leading = leadingLine(start, best.end, best.length);
  const std::string trailing = trailingLine(best.frames, best.end);
  const uint32_t edge = static_cast<uint32_t>(std::min(start, room));
  const struct {
    uint32_t margin;
    tavrik_status_type status;
    std::string line;
  } cases[] = {
      {0, 0, ""},
      {edge, 0, ""},  // exactly the room on the tighter side passes
      {static_cast<uint32_t>(start + 1), 26, leading},
      // One frame more than the trailing room: the leading check fails first
      // when the keyword starts no later than that.
      {static_cast<uint32_t>(room + 1), 26, start < room + 1 ? leading : trailing},
      {0xFFFFFFFFu, 26, leading},  // no 32-bit wrap of the margin
  };
  // The largest margin is there for its arithmetic: held in a signed 32-bit integer it would
  // become -1, and the start would wrongly count as far enough from the edge.
  for (const auto& t : cases) {
    setMargin(t.margin);
    const Verified v = verify(file, tsm_test::kSpeechKeywordName, nullptr, pcm);
    EXPECT_EQ(t.status, v.status) << t.margin;
    EXPECT_EQ(snr + t.line, v.out) << t.margin;
    if (t.status == 0) {
      EXPECT_EQ(best.confidence, v.confidence);
    }
  }
}

// Without a detection, end and length stay 0, so the start is 0 too. That is below a positive
// margin and gives status 26 with zeros in the line and no confidence written. With margin 0 the
// test 0 < 0 is false, so the call succeeds and reports confidence 0; a status of 0 alone does not
// mean the keyword was heard.
TEST_F(RecordingVerification, NoDetectionFailsTheLeadingCheckUnlessTheMarginIsZero) {
  std::vector<uint8_t> file = modelFile();
  std::vector<int16_t> pcm = otherWord();
  ASSERT_EQ(-1.0f, bestSegmentOf(file, pcm).score);
  Verified v = verify(file, tsm_test::kSpeechKeywordName, nullptr, pcm);
  EXPECT_EQ(26, v.status);
  EXPECT_EQ(snrLines(pcm) + leadingLine(0, 0, 0), v.out);
  EXPECT_EQ(-100, v.confidence);

  setMargin(0);
  v = verify(file, tsm_test::kSpeechKeywordName, nullptr, pcm);
  EXPECT_EQ(0, v.status);
  EXPECT_EQ(0, v.confidence);
  EXPECT_EQ(snrLines(pcm), v.out);
}

TEST_F(RecordingVerification, SegmentsBelowTheMinimumSnrAreNotScored) {
  std::vector<uint8_t> file = modelFile();
  std::vector<int16_t> pcm = keyword();
  yrk::vector<TavrikUserRecordingSegment> segs = segmentsOf(pcm, nullptr);
  ASSERT_GT(segs.size(), 0u);
  float loudest = segs[0].snr;
  for (size_t j = 0; j < segs.size(); ++j) loudest = std::max(loudest, segs[j].snr);
  // The step to the next larger float below needs a finite value, since nothing lies above
  // infinity.
  ASSERT_TRUE(isfinite(loudest));

  tavrik_epd_params params = TAVRIK_EPD_PARAMS_BATCH_DEFAULTS;
  // The minimum is inclusive: a segment at exactly the minimum is scored.
  params.minSegmentSnr = loudest;
  // The minimum must not change how the recording is cut, or the SNR values gathered above would
  // no longer describe the segments of this call.
  ASSERT_EQ(segs.size(), segmentsOf(pcm, &params).size());
  Verified v = verify(file, tsm_test::kSpeechKeywordName, &params, pcm);
  // Only status 15 is ruled out, because a segment that gets scored can still fail a later check.
  EXPECT_NE(15, v.status);
  EXPECT_NE(std::string::npos, v.out.find(snrLine(0, segs[0].snr)));

  // The smallest float above the loudest segment puts all segments just under the minimum, pinning
  // the boundary to a single representable step.
  params.minSegmentSnr = nextafterf(loudest, INFINITY);
  v = verify(file, tsm_test::kSpeechKeywordName, &params, pcm);
  EXPECT_EQ(15, v.status);
  EXPECT_EQ(snrLines(pcm), v.out);  // every segment is still reported
  // A not-a-number minimum lets no segment through.
  params.minSegmentSnr = NAN;
  // Comparisons with NaN are false, so a segment's SNR cannot satisfy the inclusive minimum.
  EXPECT_EQ(15, verify(file, tsm_test::kSpeechKeywordName, &params, pcm).status);
}

// Status 14 means that no segment was found, while 15 means that segments exist but none reached
// the minimum SNR. The junk model gets 14 here and 6 when the recording holds speech, which fixes
// the order of the two steps.
TEST_F(RecordingVerification, RecordingWithoutSpeechHasNoSegment) {
  std::vector<uint8_t> file = modelFile();
  std::vector<int16_t> noise = tsm_test::synth_noise(75.0, 20000, 99);
  ASSERT_EQ(0u, segmentsOf(noise, nullptr).size());
  const Verified v = verify(file, tsm_test::kSpeechKeywordName, nullptr, noise);
  EXPECT_EQ(14, v.status);
  EXPECT_EQ("", v.out);
  // The segments are cut before the model is looked at.
  std::vector<uint8_t> junk(64, 0xAB);
  EXPECT_EQ(14, verify(junk, tsm_test::kSpeechKeywordName, nullptr, noise).status);
}

TEST_F(RecordingVerification, ModelKindsAndKeywords) {
  std::vector<int16_t> pcm = keyword();
  std::vector<uint8_t> file = modelFile();
  const Verified plain = verify(file, tsm_test::kSpeechKeywordName, nullptr, pcm);
  ASSERT_EQ(0, plain.status);

  // A version-5 model is scored with the caller's keyword.
  Verified v = verify(file, "calculator", nullptr, pcm);
  // An SNR line is printed before its segment is scored, so a scoring error leaves the lines up to
  // that segment and none after it.
  EXPECT_EQ(3, v.status);
  EXPECT_EQ(snrLine(0, segmentsOf(pcm, nullptr)[0].snr), v.out);  // returned at the first scored segment

  // A container is scored with its keyword model's first keyword, whatever
  // the caller names.
  std::vector<uint8_t> container = containerOf(modelFile(), 1);
  for (const char* name : {tsm_test::kSpeechKeywordName, "calculator", ""}) {
    v = verify(container, name, nullptr, pcm);
    EXPECT_EQ(0, v.status) << name;
    EXPECT_EQ(plain.confidence, v.confidence) << name;
    EXPECT_EQ(plain.out, v.out);
  }
  // A container without a keyword model.
  std::vector<uint8_t> other = containerOf(modelFile(), 2);
  EXPECT_EQ(2, verify(other, tsm_test::kSpeechKeywordName, nullptr, pcm).status);
  // A container whose keyword entry is not a model: the model's load status.
  std::vector<uint8_t> notAModel(200, 0x5A);
  std::vector<uint8_t> badEntry = containerOf(notAModel, 1);
  TavrikSoundModel probe;
  // The expected status is taken from loading the same bytes directly, so this test follows the
  // loader if its codes change. The assertion after it keeps the comparison from passing on
  // success.
  const tavrik_status_type loadStatus = probe.readFrom(notAModel.data(), static_cast<uint32_t>(notAModel.size()));
  ASSERT_NE(0, loadStatus);
  EXPECT_EQ(loadStatus, verify(badEntry, tsm_test::kSpeechKeywordName, nullptr, pcm).status);

  // Blobs of no known kind, or cut short, give the kind status.
  std::vector<uint8_t> cut(file.begin(), file.end() - 1);
  std::vector<uint8_t> junk(64, 0xAB);
  for (std::vector<uint8_t>* blob : {&cut, &junk}) {
    v = verify(*blob, tsm_test::kSpeechKeywordName, nullptr, pcm);
    // The empty output shows that the kind of model is settled before the first SNR line is
    // printed.
    EXPECT_EQ(6, v.status);
    EXPECT_EQ("", v.out);
  }
}

// Here the whole recording is scored at once, without cutting segments, and the end frame is
// turned into a sample offset: frame 95 gives 95 * 160 = 15200. The tolerance around the true word
// end is four frames, or 640 samples.
TEST_F(RecordingVerification, KeywordEndPosition) {
  std::vector<uint8_t> file = modelFile();
  std::vector<int16_t> pcm = keyword();
  TavrikSoundModel model;
  std::vector<uint8_t> copy = file;
  ASSERT_EQ(0, model.readFrom(copy.data(), static_cast<uint32_t>(copy.size())));
  TavrikUserRecording rec(pcm.data(), static_cast<unsigned>(pcm.size()));
  short conf = 0;
  float score = 0;
  int end = 0;
  ASSERT_EQ(0, sml::runsUserKeywordDetection(sml::TAVRIK_KEYWORD_DETECTION_MODE, model, rec,
                                             const_cast<char*>(tsm_test::kSpeechKeywordName), nullptr, &conf, &score,
                                             &end));
  // The calls before the threshold loop use the default threshold of 20, so the keyword has to
  // score above it.
  ASSERT_GT(conf, 20);

  uint32_t pos = 0;
  ASSERT_EQ(0, endPosition(file, tsm_test::kSpeechKeywordName, pcm, &pos));
  EXPECT_EQ(0u, pos % 160);
  EXPECT_EQ(static_cast<uint32_t>(end) * 160u, pos);
  // Near where the spoken word ends.
  const double wordEnd = static_cast<double>(pcm.size() - tsm_test::kSpeechPadSamples);
  EXPECT_NEAR(wordEnd, static_cast<double>(pos), 4 * 160.0);

  // The confidence threshold is inclusive.
  const struct {
    uint32_t threshold;
    tavrik_status_type status;
  } thresholds[] = {{static_cast<uint32_t>(conf), 0}, {static_cast<uint32_t>(conf) + 1, 3}, {0, 0}};
  for (const auto& t : thresholds) {
    setScalar(param_keys::voice_wakeup_confidence_threshold.key, 'b', t.threshold);
    // Preset afresh for each threshold, so a refused call must leave 12345 in place while an
    // accepted one must store the same position as before.
    uint32_t p = 12345;
    EXPECT_EQ(t.status, endPosition(file, tsm_test::kSpeechKeywordName, pcm, &p)) << t.threshold;
    EXPECT_EQ(t.status == 0 ? pos : 12345u, p);
  }
  // The last loop case left a threshold of 0, which a confidence of 0 would meet. Restoring the
  // default is what lets the other word be refused below.
  ParamParserSingleton::destroyInstance();

  // Refusals: no detection (confidence 0 < 20), an unknown keyword, and a
  // container, which only the version-5 loader is asked to read.
  std::vector<int16_t> other = otherWord();
  std::vector<uint8_t> container = containerOf(modelFile(), 1);
  TavrikSoundModel probe;
  const tavrik_status_type containerStatus =
      probe.readFrom(container.data(), static_cast<uint32_t>(container.size()));
  ASSERT_NE(0, containerStatus);
  uint32_t p = 12345;
  EXPECT_EQ(3, endPosition(file, tsm_test::kSpeechKeywordName, other, &p));
  EXPECT_EQ(3, endPosition(file, "calculator", pcm, &p));
  EXPECT_EQ(containerStatus, endPosition(container, tsm_test::kSpeechKeywordName, pcm, &p));
  EXPECT_EQ(12345u, p);
  // A recording shorter than one frame is scored on no frame: nothing is
  // detected.
  std::vector<int16_t> tiny(pcm.begin(), pcm.begin() + 100);
  EXPECT_EQ(3, endPosition(file, tsm_test::kSpeechKeywordName, tiny, &p));
}

}  // namespace

namespace {

// One input of the recording-checks fuzz target (see fuzz/recording_checks.cpp).
std::vector<uint8_t> recordingChecksInput(uint8_t flags, const std::vector<uint8_t>& params,
                                          const std::vector<uint8_t>& model, const tavrik_epd_params* epd,
                                          const std::vector<int16_t>& pcm) {
  // Lengths are stored low byte first, in two bytes for the parameters and four for the model: 300
  // parameter bytes give 44, 1. A parameter blob above 65,535 bytes would have its length cut. The
  // caller must keep `flags` in step with the contents; the seeds below set bit 0 when they pass
  // parameters and bit 1 when they pass an epd record.
  std::vector<uint8_t> in = {flags, 1, static_cast<uint8_t>(params.size()), static_cast<uint8_t>(params.size() >> 8)};
  in.insert(in.end(), params.begin(), params.end());
  const uint32_t m = static_cast<uint32_t>(model.size());
  for (int i = 0; i < 4; ++i) in.push_back(static_cast<uint8_t>(m >> (8 * i)));
  in.insert(in.end(), model.begin(), model.end());
  if (epd != nullptr) {
    // The record is copied as raw memory with no length before it, so the input depends on this
    // build's struct layout and byte order.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(epd);
    in.insert(in.end(), p, p + sizeof(*epd));
  }
  const uint8_t* s = reinterpret_cast<const uint8_t*>(pcm.data());
  // The samples come last and carry no count, at two bytes each; their number follows from what
  // remains of the input.
  in.insert(in.end(), s, s + 2 * pcm.size());
  return in;
}

}  // namespace

// Skipped in ordinary runs, and writes files only when a corpus root is set. The three seeds
// differ in model kind, parameters and recording length so that they start the fuzzer on different
// paths.
TEST_F(RecordingVerification, WriteFuzzSeeds) {
  if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "TSM_WRITE_FUZZ_CORPUS not set";
  const char* target = "recording_checks";
  test_support::ParamBlobWriter w;
  // Both overrides go into one blob, with a zero margin so that the edge checks do not stop a
  // recording early.
  w.scalar<uint32_t>(param_keys::verify_user_recording_edge_margin_frames.key, 'I', 0);
  w.scalar<uint8_t>(param_keys::voice_wakeup_confidence_threshold.key, 'b', 10);
  const std::vector<uint8_t> params = w.blob();
  const tavrik_epd_params batch = TAVRIK_EPD_PARAMS_BATCH_DEFAULTS;
  EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "keyword", recordingChecksInput(0, {}, modelFile(), nullptr, keyword())));
  EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "other_word_with_parameters",
                                        recordingChecksInput(3, params, modelFile(), &batch, otherWord())));
  const std::vector<int16_t> shortKeyword(keyword().begin(), keyword().begin() + 12000);
  EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "container_short_recording",
                                        recordingChecksInput(1, params, containerOf(modelFile(), 1), nullptr,
                                                             shortKeyword)));
}
