// The fixed-point engine end to end: set-up, frame processing, state machine
// and report, on the detecting test model and on writer-built models.
#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/voice_wakeup_multikw.h"
#include "support/detecting_model.h"
#include "support/v5_writer.h"

#if defined(__SANITIZE_ADDRESS__)
#define TSM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TSM_TEST_ASAN 1
#endif
#endif

// Allocation guard: counts every allocation while armed.
namespace {
volatile bool g_guard_armed = false;
volatile long g_guard_count = 0;
}  // namespace

#ifdef TSM_TEST_ASAN
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                        void (*)(const volatile void*));
namespace {
void on_malloc(const volatile void*, size_t) {
  if (g_guard_armed) g_guard_count = g_guard_count + 1;
}
void on_free(const volatile void*) {}
void install_guard() {
  static bool installed = false;
  if (!installed) __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  installed = true;
}
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  if (g_guard_armed) g_guard_count = g_guard_count + 1;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t s) {
  if (g_guard_armed) g_guard_count = g_guard_count + 1;
  return __libc_calloc(n, s);
}
void* realloc(void* p, size_t n) {
  if (g_guard_armed) g_guard_count = g_guard_count + 1;
  return __libc_realloc(p, n);
}
}
namespace {
void install_guard() {}
}  // namespace
#endif

namespace {

using tsm_test::DetectingModel;
using tsm_test::Timbre;
using tsm_test::ToneOrder;

constexpr size_t kCanary = 64;
constexpr uint8_t kCanaryByte = 0xA5;

const DetectingModel& keyword_model() {
  static const DetectingModel m = tsm_test::make_detecting_model(false);
  return m;
}
const DetectingModel& user_model() {
  static const DetectingModel m = tsm_test::make_detecting_model(true);
  return m;
}

// One engine over one model file: parameters, data, a work buffer with
// canary bytes after it, and a report.
struct Engine {
  std::vector<uint8_t> file;
  tsm_test::EngineParams setup;
  std::vector<uint8_t>& active = setup.active;
  std::vector<uint8_t>& thresholds = setup.thresholds;
  std::vector<uint8_t>& levels = setup.levels;
  _VoiceWakeupMultiKWParamType& param = setup.param;
  std::unique_ptr<_VoiceWakeupMultiKWDataType> data{new _VoiceWakeupMultiKWDataType()};
  std::vector<uint64_t> work;
  uint32_t size = 0;
  _VoiceWakeupMultiKWReportType report{};

  explicit Engine(const std::vector<uint8_t>& model, uint8_t mode = 1, uint8_t percentage = 50) : file(model) {
    tsm_test::make_engine_params(file, mode, percentage, setup);
    report.levels = levels.data();
  }
  int32_t init() {
    const int32_t r = VoiceWakeupMultiKW_get_size(&param, &size);
    if (r != 0) return r;
    work.assign((size + kCanary) / 8 + 1, 0);
    std::memset(reinterpret_cast<uint8_t*>(work.data()) + size, kCanaryByte, kCanary);
    return VoiceWakeupMultiKW_init(data.get(), &param, work.data());
  }
  bool canaries_intact() const {
    const uint8_t* c = reinterpret_cast<const uint8_t*>(work.data()) + size;
    for (size_t i = 0; i < kCanary; ++i)
      if (c[i] != kCanaryByte) return false;
    return true;
  }
};

struct Decision {
  int hop = -1;          // process call that decided
  uint16_t engine = 0;   // engine status then (2 or 4)
  uint16_t handed = 0;   // status handed out by get_result
  std::vector<uint8_t> levels;
  int32_t end_offset = 0;
};

// Runs a signal hop by hop; returns the first decision (status 2 or 4).
Decision run_until_decision(Engine& e, const std::vector<int16_t>& pcm, std::vector<int>* waiting_hops = nullptr) {
  Decision d;
  for (size_t h = 0; (h + 1) * 160 <= pcm.size(); ++h) {
    const int32_t r = VoiceWakeupMultiKW_process(e.data.get(), pcm.data() + h * 160, 160);
    EXPECT_TRUE(r == 0 || r == 2) << "hop " << h << " result " << r;
    if (r != 0) continue;
    const uint16_t st = e.data->status;
    if (st == VOICE_WAKEUP_STATUS_WAITING_FOR_END && waiting_hops != nullptr) waiting_hops->push_back(static_cast<int>(h));
    if (st != VOICE_WAKEUP_STATUS_DETECTED && st != VOICE_WAKEUP_STATUS_REJECTED) continue;
    d.hop = static_cast<int>(h);
    d.engine = st;
    VoiceWakeupMultiKW_get_result(e.data.get(), &e.report, &d.handed);
    d.levels.assign(e.levels.begin(), e.levels.begin() + e.report.size);
    d.end_offset = e.report.keyword_end_offset;
    return d;
  }
  return d;
}

// Writer-built models for the set-up rules.
std::vector<uint8_t> writer_model(int K, int U, void (*edit)(v5w::Model&) = nullptr) {
  v5w::Model m = v5w::make_model(K, U);
  if (edit != nullptr) edit(m);
  return v5w::write(m).bytes;
}

TEST(EngineDetecting, ModelSeparatesPositiveFromNegatives) {
  const DetectingModel& m = keyword_model();
  EXPECT_GT(m.positive_confidence, m.negative_confidence + 2000);
  const DetectingModel& u = user_model();
  EXPECT_GT(u.user_score, u.impostor_score);
}

TEST(EngineDetecting, DetectsTheWordAtItsEndAndNothingElse) {
  for (Timbre timbre : {Timbre::Sine, Timbre::Square}) {
    Engine e(keyword_model().file);
    ASSERT_EQ(e.init(), 0);
    EXPECT_EQ(e.data->status, VOICE_WAKEUP_STATUS_SEARCHING);
    const Decision d = run_until_decision(e, tsm_test::detecting_signal(ToneOrder::Forward, timbre, 21));
    EXPECT_EQ(d.engine, VOICE_WAKEUP_STATUS_DETECTED);
    EXPECT_EQ(d.handed, VOICE_WAKEUP_STATUS_DETECTED);
    // The keyword needs 30 frames, and the features lag the audio by a few hops.
    EXPECT_GE(d.hop, tsm_test::kDetectLeadHops + 30);
    EXPECT_LE(d.hop, tsm_test::kDetectWordEndHop + 15);
    ASSERT_EQ(d.levels.size(), 1u);
    EXPECT_GE(d.levels[0], 50);  // at least the target level
    // get_result rearmed the engine.
    EXPECT_EQ(e.data->status, VOICE_WAKEUP_STATUS_SEARCHING);
    EXPECT_EQ(e.data->best_keyword, -1);
  }
  for (ToneOrder order : {ToneOrder::Reversed, ToneOrder::None}) {
    Engine e(keyword_model().file);
    ASSERT_EQ(e.init(), 0);
    const Decision d = run_until_decision(e, tsm_test::detecting_signal(order, Timbre::Sine, 22));
    EXPECT_EQ(d.hop, -1) << "order " << static_cast<int>(order);
  }
}

TEST(EngineDetecting, UserVerificationAcceptsTheUserAndRejectsTheImpostor) {
  {
    Engine e(user_model().file, 3);
    ASSERT_EQ(e.init(), 0);
    const Decision d = run_until_decision(e, tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Square, 23));
    EXPECT_EQ(d.engine, VOICE_WAKEUP_STATUS_DETECTED);
    ASSERT_EQ(d.levels.size(), 2u);
    EXPECT_GT(d.levels[0], 0);
    EXPECT_GT(d.levels[1], 0);  // the winning pair keeps its level
  }
  {
    // An unverified pair: status 4, handed out as 1 with report rejections
    // off, and the engine still resets.
    Engine e(user_model().file, 3);
    ASSERT_EQ(e.init(), 0);
    const Decision d = run_until_decision(e, tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, 24));
    EXPECT_EQ(d.engine, VOICE_WAKEUP_STATUS_REJECTED);
    EXPECT_EQ(d.handed, VOICE_WAKEUP_STATUS_SEARCHING);
    EXPECT_EQ(e.data->best_keyword, -1);
    EXPECT_EQ(e.data->normalizer.frames_put, 0);
  }
  {
    // With report rejections on, the 4 reaches the caller.
    Engine e(user_model().file, 3);
    e.param.report_rejections = 1;
    ASSERT_EQ(e.init(), 0);
    const Decision d = run_until_decision(e, tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, 24));
    EXPECT_EQ(d.handed, VOICE_WAKEUP_STATUS_REJECTED);
  }
  {
    // No active pair: verification on, but the keyword alone decides.
    Engine e(user_model().file, 3);
    e.active[1] = 0;
    ASSERT_EQ(e.init(), 0);
    const Decision d = run_until_decision(e, tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, 24));
    EXPECT_EQ(d.engine, VOICE_WAKEUP_STATUS_DETECTED);
    EXPECT_EQ(e.levels[1], 0);
  }
}

TEST(EngineDetecting, MaskedKeywordWaitsForItsEnd) {
  Engine e(user_model().file, 3);
  e.param.keyword_end_mask = 1;
  ASSERT_EQ(e.init(), 0);
  std::vector<int> waiting;
  const Decision d =
      run_until_decision(e, tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Square, 25), &waiting);
  ASSERT_FALSE(waiting.empty());
  EXPECT_EQ(d.engine, VOICE_WAKEUP_STATUS_DETECTED);
  EXPECT_GT(d.hop, waiting.front());
  // The end comes at most the maximum wait (20 frames) after the detection.
  EXPECT_LE(d.hop - waiting.front(), 21);
  EXPECT_GE(d.end_offset, 0);
  EXPECT_LE(d.end_offset, 20);
}

TEST(EngineDetecting, NoAllocationAndIntactCanariesOverThousandsOfFrames) {
  install_guard();
  Engine e(user_model().file, 3);
  e.param.keyword_end_mask = 1;
  e.param.report_rejections = 1;
  e.param.activity_gate = 0;
  ASSERT_EQ(e.init(), 0);
  std::vector<int16_t> pcm;
  for (int i = 0; i < 12; ++i) {
    const auto part = tsm_test::detecting_signal(i % 3 == 2 ? ToneOrder::Reversed : ToneOrder::Forward,
                                                 i % 2 ? Timbre::Square : Timbre::Sine, 30 + i);
    pcm.insert(pcm.end(), part.begin(), part.end());
  }
  int decisions = 0;
  uint16_t status = 0;
  // The guard sees allocations.
  static void* volatile sink = nullptr;
  g_guard_count = 0;
  g_guard_armed = true;
  sink = std::malloc(24);
  g_guard_armed = false;
  std::free(sink);
  ASSERT_EQ(g_guard_count, 1);
  g_guard_count = 0;
  g_guard_armed = true;
  for (size_t h = 0; (h + 1) * 160 <= pcm.size(); ++h) {
    if (VoiceWakeupMultiKW_process(e.data.get(), pcm.data() + h * 160, 160) == 0) {
      const uint16_t st = e.data->status;
      VoiceWakeupMultiKW_get_result(e.data.get(), &e.report, &status);
      decisions += st == VOICE_WAKEUP_STATUS_DETECTED || st == VOICE_WAKEUP_STATUS_REJECTED;
    }
  }
  g_guard_armed = false;
  EXPECT_EQ(g_guard_count, 0);
  EXPECT_GT(pcm.size() / 160, 3000u);
  EXPECT_GT(decisions, 4);
  EXPECT_TRUE(e.canaries_intact());
}

// A listener that has run for 2^31 frames without a decision keeps going:
// with the normaliser's counters fast-forwarded to just before their largest
// value, the engine decides exactly as one that has just started.
TEST(EngineStateMachine, KeepsListeningPastTwoToThe31Frames) {
  Engine ref(keyword_model().file), fast(keyword_model().file);
  ASSERT_EQ(ref.init(), 0);
  ASSERT_EQ(fast.init(), 0);
  std::vector<int16_t> pcm;
  for (int i = 0; i < 3; ++i) {
    const auto part = tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, 30 + i);
    pcm.insert(pcm.end(), part.begin(), part.end());
  }
  int decisions = 0;
  for (size_t h = 0; (h + 1) * 160 <= pcm.size(); ++h) {
    if (h == 40) {
      MultipleFeatureNormalizerType& n = fast.data->normalizer;
      const int32_t lag = n.frames_put - n.frames_taken;
      n.frames_put = INT32_MAX - 20;
      n.frames_taken = n.frames_put - lag;
    }
    const int32_t r = VoiceWakeupMultiKW_process(ref.data.get(), pcm.data() + h * 160, 160);
    ASSERT_EQ(VoiceWakeupMultiKW_process(fast.data.get(), pcm.data() + h * 160, 160), r) << h;
    ASSERT_EQ(fast.data->status, ref.data->status) << h;
    decisions += r == 0 && ref.data->status == VOICE_WAKEUP_STATUS_DETECTED;
  }
  EXPECT_GT(decisions, 0);
}

TEST(EngineStateMachine, PartialFramesAreBufferedAndTheSurplusDropped) {
  Engine e(keyword_model().file);
  ASSERT_EQ(e.init(), 0);
  std::vector<int16_t> a(100), b(100);
  for (int i = 0; i < 100; ++i) {
    a[i] = static_cast<int16_t>(i);
    b[i] = static_cast<int16_t>(1000 + i);
  }
  EXPECT_EQ(VoiceWakeupMultiKW_process(e.data.get(), a.data(), 100), 2);
  EXPECT_EQ(e.data->buffered, 100);
  // The second call completes the frame with 60 samples (quiet, so the
  // onset gate stays closed and the result is 2); the other 40 are not kept.
  EXPECT_EQ(VoiceWakeupMultiKW_process(e.data.get(), b.data(), 100), 2);
  EXPECT_EQ(e.data->buffered, 0);
  EXPECT_EQ(e.data->frame[99], 99);
  EXPECT_EQ(e.data->frame[100], 1000);
  EXPECT_EQ(e.data->frame[159], 1059);
  // Bad input, and a flush with nothing in the normaliser.
  EXPECT_EQ(VoiceWakeupMultiKW_process(e.data.get(), nullptr, 160), 5);
  EXPECT_EQ(VoiceWakeupMultiKW_process(e.data.get(), a.data(), 0), 5);
  EXPECT_EQ(VoiceWakeupMultiKW_process(e.data.get(), a.data(), -3), 5);
  EXPECT_EQ(VoiceWakeupMultiKW_process(e.data.get(), nullptr, 0), 1);
  // Huge counts only complete the frame.
  std::vector<int16_t> big(160, 0);
  EXPECT_EQ(VoiceWakeupMultiKW_process(e.data.get(), big.data(), 159), 2);
  EXPECT_EQ(VoiceWakeupMultiKW_process(e.data.get(), big.data(), 2147483647 / 4096), 2);
  EXPECT_EQ(e.data->buffered, 0);
  e.data->keyword_detection = 0;
  e.data->user_verification = 0;
  EXPECT_EQ(VoiceWakeupMultiKW_process(e.data.get(), a.data(), 160), 8);
}

TEST(EngineStateMachine, FirstFramesNeedMoreInputUntilTheNormaliserFills) {
  Engine e(keyword_model().file);
  ASSERT_EQ(e.init(), 0);
  const auto pcm = tsm_test::detecting_signal(ToneOrder::None, Timbre::Sine, 3);
  int first_done = -1;
  for (int h = 0; h < 60 && first_done < 0; ++h)
    if (VoiceWakeupMultiKW_process(e.data.get(), pcm.data() + h * 160, 160) == 0) first_done = h;
  // Six priming hops, then 30 frames into the normaliser.
  EXPECT_EQ(first_done, 6 + 29);
  // The flush now processes frames from the normaliser's backlog.
  EXPECT_EQ(VoiceWakeupMultiKW_process(e.data.get(), nullptr, 0), 0);
}

TEST(EngineStateMachine, UnitsOfTheStatusUpdate) {
  Engine e(user_model().file, 3);
  ASSERT_EQ(e.init(), 0);
  _VoiceWakeupMultiKWDataType* d = e.data.get();
  // A detected keyword whose pair is not verified: 4; verified: 2 with the pair.
  d->keyword_result.anyDetected = 1;
  d->keyword_result.entries[0].detected = 1;
  d->best_keyword = 0;
  d->pair_result.entries[0].verified = 0;
  EXPECT_EQ(VoiceWakeupMultiKW_status_update(d, 0, 1), 0);
  EXPECT_EQ(d->status, VOICE_WAKEUP_STATUS_REJECTED);
  d->status = VOICE_WAKEUP_STATUS_SEARCHING;
  d->pair_result.entries[0].verified = 1;
  d->pair_result.entries[0].score = 32767;
  EXPECT_EQ(VoiceWakeupMultiKW_status_update(d, 0, 1), 0);
  EXPECT_EQ(d->status, VOICE_WAKEUP_STATUS_DETECTED);
  EXPECT_EQ(d->best_pair, 0);
  EXPECT_EQ(VoiceWakeupMultiKW_isDetected(d), 0);  // anyVerified was not set
  d->pair_result.anyVerified = 1;
  EXPECT_EQ(VoiceWakeupMultiKW_isDetected(d), 1);
  // Masked keyword: 5, then the end decides.
  d->status = VOICE_WAKEUP_STATUS_SEARCHING;
  d->keyword_end.mask = 1;
  EXPECT_EQ(VoiceWakeupMultiKW_status_update(d, 0, 1), 0);
  EXPECT_EQ(d->status, VOICE_WAKEUP_STATUS_WAITING_FOR_END);
  EXPECT_EQ(VoiceWakeupMultiKW_status_update(d, 0, 1), 0);
  EXPECT_EQ(d->status, VOICE_WAKEUP_STATUS_WAITING_FOR_END);
  d->keyword_end_result.found = 1;
  EXPECT_EQ(VoiceWakeupMultiKW_status_update(d, 0, 1), 0);
  EXPECT_EQ(d->status, VOICE_WAKEUP_STATUS_DETECTED);
  // No keyword: a rejection flag, or the end of speech, rejects.
  d->keyword_result.anyDetected = 0;
  d->status = VOICE_WAKEUP_STATUS_SEARCHING;
  EXPECT_EQ(VoiceWakeupMultiKW_status_update(d, 0, 1), 0);
  EXPECT_EQ(d->status, VOICE_WAKEUP_STATUS_SEARCHING);
  EXPECT_EQ(VoiceWakeupMultiKW_status_update(d, 1, 1), 0);
  EXPECT_EQ(d->status, VOICE_WAKEUP_STATUS_REJECTED);
  d->status = VOICE_WAKEUP_STATUS_SEARCHING;
  EXPECT_EQ(VoiceWakeupMultiKW_status_update(d, 0, EPD_STATE_END), 0);
  EXPECT_EQ(d->status, VOICE_WAKEUP_STATUS_REJECTED);
  // Any other status is an inconsistent state.
  d->status = VOICE_WAKEUP_STATUS_DETECTED;
  EXPECT_EQ(VoiceWakeupMultiKW_status_update(d, 0, 1), 1);
}

TEST(EngineStateMachine, ActivityGateDecidesOnceAfterTheOnset) {
  // A map without support vectors scores 0: below a threshold of 1 the gate
  // rejects, above -1 it lets the engine go on.
  std::vector<uint8_t> map(SWBIX_MAP_HEADER_BYTES, 0);
  const auto pcm = tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, 8);
  for (int keep = 0; keep < 2; ++keep) {
    Engine e(keyword_model().file, keep ? 1 | VOICE_WAKEUP_MODE_KEEP_STATE : 1);
    e.param.activity_gate = 1;
    e.param.classifier_map = map.data();
    e.param.classifier_threshold = 1;
    ASSERT_EQ(e.init(), 0);
    EXPECT_EQ(e.data->epd_tracking, 1);
    int decided = -1;
    for (int h = 0; h < 10 && decided < 0; ++h)
      if (VoiceWakeupMultiKW_process(e.data.get(), pcm.data() + 160 * h, 160) == 0) decided = h;
    // The onset opens at once; the first static row comes with the third hop.
    EXPECT_EQ(decided, 2);
    EXPECT_EQ(e.data->status, VOICE_WAKEUP_STATUS_REJECTED);
    EXPECT_EQ(e.data->report_size, 1u);
    // Reset (gate closed again, priming restarts) unless keep state is set.
    EXPECT_EQ(e.data->front_end.onsetWait, keep ? 0u : 1u);
    uint16_t status = 0;
    VoiceWakeupMultiKW_get_result(e.data.get(), &e.report, &status);
    EXPECT_EQ(status, VOICE_WAKEUP_STATUS_SEARCHING);  // report rejections off
  }
  Engine e(keyword_model().file);
  e.param.activity_gate = 1;
  e.param.classifier_map = map.data();
  e.param.classifier_threshold = -1;
  ASSERT_EQ(e.init(), 0);
  const Decision d = run_until_decision(e, pcm);
  EXPECT_EQ(d.engine, VOICE_WAKEUP_STATUS_DETECTED);
}

TEST(EngineStateMachine, KeepStateContinuesAfterADecision) {
  Engine e(keyword_model().file, 1 | VOICE_WAKEUP_MODE_KEEP_STATE);
  ASSERT_EQ(e.init(), 0);
  const Decision d = run_until_decision(e, tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, 9));
  EXPECT_EQ(d.engine, VOICE_WAKEUP_STATUS_DETECTED);
  EXPECT_EQ(e.data->status, VOICE_WAKEUP_STATUS_SEARCHING);
  EXPECT_GT(e.data->normalizer.frames_put, 30);  // not reset
}

TEST(EngineStateMachine, VerificationWithoutKeywordDetectionFindsNoKeyword) {
  Engine e(user_model().file, VOICE_WAKEUP_MODE_USER_VERIFICATION);
  ASSERT_EQ(e.init(), 0);
  const Decision d = run_until_decision(e, tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Square, 10));
  EXPECT_EQ(d.hop, -1);
  EXPECT_EQ(e.data->keyword_result.anyDetected, 0);
  EXPECT_GT(e.data->user_verifier.frames_filled, 0);
}

TEST(EngineStateMachine, EnsembleReportAndFrameSkippingToggle) {
  Engine e(writer_model(2, 0, v5w::make_ensemble), 1);
  ASSERT_EQ(e.init(), 0);
  _VoiceWakeupMultiKWDataType* d = e.data.get();
  // Writer thresholds of keyword k at level l: 1000 + 10 l + k.
  d->detection_snapshot.entries[0].score = 1000 + 10 * 40;
  d->detection_snapshot.entries[1].score = 1000 + 10 * 30 + 1;
  ASSERT_EQ(VoiceWakeupMultiKW_generate_report(d), 0);
  EXPECT_EQ(d->report_levels[0], 30);  // the smaller member level
  EXPECT_EQ(d->report_levels[1], 0);
  // Status 2 keeps only the winner's level.
  d->status = VOICE_WAKEUP_STATUS_DETECTED;
  d->best_keyword = 1;
  VoiceWakeupMultiKW_generate_report(d);
  EXPECT_EQ(d->report_levels[0], 0);
  // Frame skipping (the writer sets a skip rate): fresh, reuse, fresh.
  ASSERT_EQ(d->frame_skipping, 1);
  int32_t toggle = 1;
  EXPECT_EQ(VoiceWakeupMultiKW_frame_skipping_available(d, &toggle), 0);
  EXPECT_EQ(VoiceWakeupMultiKW_frame_skipping_available(d, &toggle), 1);
  EXPECT_EQ(VoiceWakeupMultiKW_frame_skipping_available(d, &toggle), 0);
  d->frame_skipping = 0;
  EXPECT_EQ(VoiceWakeupMultiKW_frame_skipping_available(d, &toggle), 0);
  EXPECT_EQ(toggle, 0);
}

TEST(EngineStateMachine, ConfidenceLevels) {
  const int16_t t[5] = {-100, 0, 50, 50, 400};
  int32_t level = -1;
  const struct {
    int16_t score;
    int32_t count;
    int32_t level;
  } cases[] = {{-200, 5, 0}, {-100, 5, 0}, {0, 5, 1}, {50, 5, 3}, {399, 5, 3}, {400, 5, 4}, {400, 3, 2}, {9, 0, 0}};
  for (const auto& c : cases) {
    VoiceWakeupMultiKW_convert_confidence_level(c.score, t, c.count, &level);
    EXPECT_EQ(level, c.level) << c.score << " " << c.count;
  }
}

TEST(EngineSetUp, RefusesWhatCannotRun) {
  {
    Engine e(writer_model(2, 2), 0);
    EXPECT_EQ(e.init(), 1);  // mode 0
    EXPECT_EQ(VoiceWakeupMultiKW_init(nullptr, &e.param, e.work.data()), 1);
    e.param.mode = 1;
    e.param.thresholds = nullptr;
    EXPECT_EQ(VoiceWakeupMultiKW_init(e.data.get(), &e.param, e.work.data()), 1);
  }
  {
    Engine e(writer_model(2, 2), 3);
    e.active = {0, 0, 1, 1};
    EXPECT_EQ(e.init(), 1);  // no keyword active
  }
  {
    // Pairs: (alice, kw0) = 0, (bob, kw1) = 1; keyword 1 inactive, its pair active.
    Engine e(writer_model(2, 2), 3);
    e.active = {1, 0, 1, 1};
    EXPECT_EQ(e.init(), 1);
    e.active = {1, 0, 1, 0};
    EXPECT_EQ(e.init(), 0);
  }
  {
    Engine e(writer_model(2, 2), 3);
    e.param.num_entries = 3;  // not K + A
    uint32_t size = 5;
    EXPECT_EQ(VoiceWakeupMultiKW_get_size(&e.param, &size), 1);
    EXPECT_EQ(size, 0u);
  }
  {
    std::vector<uint8_t> bad = writer_model(1, 0);
    bad[0] ^= 0xFF;
    Engine e(bad, 1);
    uint32_t size = 5;
    EXPECT_EQ(VoiceWakeupMultiKW_get_size(&e.param, &size), 6);
    EXPECT_EQ(size, 0u);
    uint32_t cycles = 0;
    EXPECT_EQ(VoiceWakeupMultiKW_compute_peak_cycles_per_frame(&e.param, &cycles), 1);
    EXPECT_EQ(cycles, 0xFFFFFFFFu);
    std::vector<uint64_t> buf(16);
    e.active = {1};
    e.thresholds = {50};
    e.param.active_flags = e.active.data();
    e.param.thresholds = e.thresholds.data();
    e.param.num_entries = 1;
    EXPECT_EQ(VoiceWakeupMultiKW_init(e.data.get(), &e.param, buf.data()), 6);
    bad[0] ^= 0xFF;
    e.file = bad;
    e.param.model_data = e.file.data();
    e.param.model_size = 11;  // shorter than the header
    EXPECT_EQ(VoiceWakeupMultiKW_init(e.data.get(), &e.param, buf.data()), 6);
    e.param.model_size = static_cast<uint32_t>(bad.size() - 1);  // cut
    EXPECT_EQ(VoiceWakeupMultiKW_init(e.data.get(), &e.param, buf.data()), 6);
  }
}

TEST(EngineSetUp, SizesThresholdsAndEnsemble) {
  // get_size: verification adds exactly the user verification module.
  Engine kw(writer_model(1, 2), 1), both(writer_model(1, 2), 3);
  uint32_t s1 = 0, s3 = 0;
  ASSERT_EQ(VoiceWakeupMultiKW_get_size(&kw.param, &s1), 0);
  ASSERT_EQ(VoiceWakeupMultiKW_get_size(&both.param, &s3), 0);
  _OZM_ModelType model{};
  ASSERT_EQ(ozm_model_decoder_len(both.file.data(), static_cast<uint32_t>(both.file.size()), &model), 0);
  uint32_t uv = 0;
  MultipleUserVerification_get_size(&model.body.v5.configuration, &model.body.v5.keyword_model,
                                    &model.body.v5.user_physical_state, &uv);
  EXPECT_EQ(s3 - s1, (uv + 7u) & ~7u);
  // One keyword and two pairs (users 0 and 2 of keyword 0... here A = 1).
  Engine e(writer_model(1, 2, [](v5w::Model& m) {
             m.association = {1, 1};
             v5w::refresh_pairs(m);
           }),
           3);
  e.thresholds = {99, 150, 0};
  ASSERT_EQ(e.init(), 0);
  EXPECT_EQ(e.thresholds[0], 99);
  EXPECT_EQ(e.thresholds[1], 99);
  EXPECT_EQ(e.thresholds[2], 0);
  // An ensemble model switches verification off.
  Engine ens(writer_model(2, 2, v5w::make_ensemble), 3);
  ASSERT_EQ(ens.init(), 0);
  EXPECT_EQ(ens.data->user_verification, 0);
  EXPECT_EQ(ens.data->mode, 1);
  // A model without users initialises with verification on.
  Engine nousers(writer_model(1, 0), 3);
  EXPECT_EQ(nousers.init(), 0);
}

TEST(EngineSetUp, ModelQueries) {
  Engine e(writer_model(2, 1, [](v5w::Model& m) {
             m.keywords[0].end = {20, 1, 5, 3, 30};
             m.keywords[1].end = {40, 1, 1, 10, 30};
             m.max_frames = 0;
             m.frame_skip = 0;
           }),
           1);
  int32_t delay = 0;
  e.param.keyword_end_mask = 1;
  ASSERT_EQ(VoiceWakeupMultiKW_get_max_num_frame_delays_in_keyword_end_discovery(&e.param, &delay), 0);
  EXPECT_EQ(delay, 22);  // W + 4 - P + A
  e.param.keyword_end_mask = 3;
  VoiceWakeupMultiKW_get_max_num_frame_delays_in_keyword_end_discovery(&e.param, &delay);
  EXPECT_EQ(delay, 53);
  uint16_t K = 0, A = 0;
  EXPECT_EQ(VoiceWakeupMultiKW_get_num_models(&e.param, &K, &A), 0);
  EXPECT_EQ(K, 2);
  EXPECT_EQ(A, 1);
  uint32_t cycles = 0;
  EXPECT_EQ(VoiceWakeupMultiKW_compute_peak_cycles_per_frame(&e.param, &cycles), 0);
  // M = 0: only the fixed part (A = 1), plus a tenth.
  EXPECT_EQ(cycles, 35377u + 35377u / 10u);
  // Every term of the estimate, on the writer's two-keyword model with M = 2:
  // S 6, F 2, N 7, G 10, A 1, h 1, sum of maximum durations 24, and 5
  // predecessors counted (lists of 0 and 2 entries, a state whose field 0
  // counts list entry 0, one direct predecessor per keyword but the first).
  Engine full(writer_model(2, 1), 1);
  ASSERT_EQ(VoiceWakeupMultiKW_compute_peak_cycles_per_frame(&full.param, &cycles), 0);
  const uint32_t raw = 35377u + 66u * 1u * 8u + 2u * (19721u + 63u * 6u + 84u * 24u + 60u * 5u + 2860u) +
                       1u * (66u * 1u + 243u * 10u);
  EXPECT_EQ(cycles, raw + raw / 10u);
  // A fast-follow count of 0 is treated as 1.
  ASSERT_EQ(e.init(), 0);
  EXPECT_EQ(e.data->fast_follow, 1);
  _FeatureExtractionParamType p;
  EXPECT_EQ(VoiceWakeupMultiKW_get_feature_extraction_param(&p), 0);
  EXPECT_EQ(p.window, 480);
  EXPECT_EQ(p.onsetThreshold, 8192u);
  EXPECT_EQ(VoiceWakeupMultiKW_get_feature_extraction_param(nullptr), 1);
}

}  // namespace

namespace {

// Seeds of the engine fuzz target: switch bytes, a percentage, then a model.
TEST(EngineFixedCorpus, WriteSeeds) {
  if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "set TSM_WRITE_FUZZ_CORPUS to write the seeds";
  const struct {
    const char* name;
    uint8_t mode, flags, percent;
    int which;  // 0 detecting, 1 detecting with a user, 2 writer K=2 U=2, 3 writer ensemble
  } seeds[] = {{"detecting", 1, 0, 50, 0},          {"detecting_user", 3, 0x05, 50, 1},
               {"detecting_gate", 0x0B, 0x13, 20, 1}, {"writer_k2_u2", 3, 0x0C, 99, 2},
               {"writer_ensemble", 3, 0x01, 150, 3}};
  for (const auto& s : seeds) {
    std::vector<uint8_t> model;
    if (s.which == 0) model = keyword_model().file;
    if (s.which == 1) model = user_model().file;
    if (s.which == 2) model = writer_model(2, 2);
    if (s.which == 3) model = writer_model(2, 2, v5w::make_ensemble);
    std::vector<uint8_t> bytes(3 + model.size());
    bytes[0] = s.mode;
    bytes[1] = s.flags;
    bytes[2] = s.percent;
    std::copy(model.begin(), model.end(), bytes.begin() + 3);
    EXPECT_TRUE(tsm_test::write_fuzz_seed("engine_fixed", s.name, bytes)) << s.name;
  }
}

}  // namespace
