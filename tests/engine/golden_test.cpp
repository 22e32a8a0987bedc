// Golden per-frame results of both front ends and both engines: features,
// the overflow flag, normalised features, state scores, keyword and pair
// results, keyword-end results and reports, over the speech fixtures and two
// synthetic signals (a quiet one and a loud, clipping one). Each frame's
// results are hashed (FNV-1a, folded to 32 bits) and compared with
// tests/data/golden/engines.txt, so any change to any bit of any result in
// any frame shows up with the stream, the signal and the frame. The loud
// signal must stay last.
//
// The data was written by tools/make_engine_golden.sh, which runs this test
// with TSM_GOLDEN_WRITE=<file>; the models are built by the test support
// code, and their hashes are checked first.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/basic_op.h"
#include "engine/float/voice_wakeup_multikw_f.h"
#include "engine/voice_wakeup_multikw.h"
#include "model_format/ozm_model_fex.h"
#include "support/detecting_model.h"
#include "support/speech_keyword_model.h"

namespace {

// Signals and models are built once and passed through four runners, fixed-point and float front
// end and engine, each turning a signal into one folded hash per 160-sample hop. compute_all
// gathers these streams in a map keyed by two words, and the test either writes that map out or
// compares it with the recorded one. The hashes depend on the order and width of what is fed in,
// so reordering, adding or dropping a field in a runner invalidates the recorded data even when
// the engines are unchanged. A runner whose setup fails returns an empty stream, which shows up as
// a frame count mismatch.
constexpr int kHop = 160;

// FNV-1a over explicitly little-endian fields.
struct Hash {
  uint64_t h = 1469598103934665603ull;
  void byte(uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  }
  // Takes the bytes by shifting, low byte first, so the host's byte order has no effect:
  // 0x01020304 feeds 04, 03, 02, 01.
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  // Hashes the bit pattern, not the value, so 0.0 and -0.0 give different hashes although they
  // compare equal.
  void f32(float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    u32(bits);
  }
  // Each sample is sign-extended to 32 bits and feeds four bytes: -1 goes in as ff ff ff ff.
  // Hashing the raw int16_t memory instead would give other results.
  void i16s(const int16_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) i32(p[i]);
  }
  void f32s(const float* p, size_t n) {
    for (size_t i = 0; i < n; ++i) f32(p[i]);
  }
  // Mixes the high half into the low one, so both halves of the state affect the 32 bits kept. The
  // state itself is left unchanged.
  uint32_t folded() const { return static_cast<uint32_t>(h ^ (h >> 32)); }
};

uint32_t hash_bytes(const std::vector<uint8_t>& v) {
  Hash h;
  for (uint8_t b : v) h.byte(b);
  return h.folded();
}

// --- signals ---------------------------------------------------------------

struct Lcg {
  uint32_t s;
  explicit Lcg(uint32_t seed) : s(seed) {}
  // The low 8 bits of the state are dropped because the low bits of a generator modulo 2^32 repeat
  // after short periods. With amplitude 40 the remainder is taken modulo 81, giving 0..80, and the
  // subtraction moves it to -40..40. The amplitude must not be negative.
  int32_t next(int32_t amplitude) {  // uniform in -amplitude..amplitude
    s = s * 1664525u + 1013904223u;
    return static_cast<int32_t>((s >> 8) % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude;
  }
};

// Saturates before narrowing: 40000 becomes 32767, where a plain cast would wrap to a negative
// sample.
int16_t clip(int32_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

// Integer-only synthesis, so every platform sees the same samples: a noise
// floor with triangle-wave "words" whose period glides and whose envelope
// rises and falls.
std::vector<int16_t> synthetic_signal(int32_t word_peak, int32_t noise, uint32_t seed) {
  const int hops = 320;
  std::vector<int16_t> x(static_cast<size_t>(hops) * kHop);
  Lcg rnd(seed);
  for (size_t n = 0; n < x.size(); ++n) x[n] = clip(rnd.next(noise));
  const int starts[3] = {60, 150, 230};
  const int lengths[3] = {50, 40, 60};
  for (int w = 0; w < 3; ++w) {
    const int64_t begin = static_cast<int64_t>(starts[w]) * kHop;
    const int64_t len = static_cast<int64_t>(lengths[w]) * kHop;
    int64_t phase = 0;
    for (int64_t i = 0; i < len; ++i) {
      // Period from 90 to 30 samples over the word, in 1/256 sample units.
      const int64_t period = (90 * 256) - (60 * 256) * i / len + 16 * w;
      // The phase has 256 times the resolution of the period, so one sample advances it by 65536
      // and a full cycle is period * 256. For the first word at i = 0 the period is 23040 (90
      // samples) and a cycle is 5898240. The modulo uses the current period, which keeps the phase
      // below one cycle while the period shrinks.
      phase = (phase + 256 * 256) % (period * 256);
      const int64_t t = phase * 4 * 32767 / (period * 256);  // 0 .. 4*32767
      // Folds the ramp into a triangle: t = 0 gives -32767, t = 32767 gives 0, t = 2*32767 gives
      // the peak 32767, and from there it falls back towards -32767.
      const int64_t tri = t < 2 * 32767 ? t - 32767 : 3 * 32767 - t;
      const int64_t env = i < len / 2 ? i : len - i;  // 0 .. len/2
      // Evaluated left to right, with truncation at each division, so regrouping the factors would
      // change samples. For a word of 8000 samples and a peak of 60000, a triangle peak at env =
      // 4000 gives 60000, which the clip below cuts to 32767; with a peak of 6000 nothing clips.
      const int64_t v = tri * word_peak / 32767 * env / (len / 2);
      const size_t at = static_cast<size_t>(begin + i);
      x[at] = clip(x[at] + static_cast<int32_t>(v));
    }
  }
  return x;
}

// The name becomes the second word of a map key and of a block header in the data file, so it must
// be unique and contain no whitespace.
struct Signal {
  std::string name;
  std::vector<int16_t> pcm;
};

// Built on first use and kept for the whole run, so references to its elements stay valid.
// compute_all takes the last element for its high-gain streams.
const std::vector<Signal>& signals() {
  static const std::vector<Signal> s = [] {
    std::vector<Signal> out;
    for (const char* name : {"computer_us", "computer_f", "computer_gb", "banana_us", "window_f"})
      out.push_back({name, tsm_test::load_speech_fixture(name)});
    out.push_back({"synthetic", synthetic_signal(6000, 40, 7)});
    out.push_back({"tones", tsm_test::detecting_signal(tsm_test::ToneOrder::Forward, tsm_test::Timbre::Square, 5)});
    out.push_back({"loud", synthetic_signal(60000, 3000, 11)});
    return out;
  }();
  return s;
}

// --- models ----------------------------------------------------------------

std::vector<uint8_t> convert(const std::vector<uint8_t>& v5) {
  uint8_t* out = nullptr;
  uint32_t size = 0;
  if (ozm_model_convert_v5_to_fex_direct(v5.data(), static_cast<uint32_t>(v5.size()), &out, &size) != 0) return {};
  std::vector<uint8_t> bytes(out, out + size);
  free(out);
  return bytes;
}

struct Model {
  std::string name;
  std::vector<uint8_t> v5;
  std::vector<uint8_t> fex;
  uint8_t mode;
};

// The order matters: compute_all picks the "large" model by index 2. The fex images start empty
// and are filled by converting each v5 image once the list is complete.
const std::vector<Model>& models() {
  static const std::vector<Model> m = [] {
    std::vector<Model> out;
    tsm_test::SpeechModelOptions speech;
    speech.with_user = true;
    out.push_back({"speech", tsm_test::make_speech_keyword_model(speech), {}, 3});
    out.push_back({"detecting", tsm_test::make_detecting_model(true).file, {}, 3});
    out.push_back({"large", tsm_test::make_large_model(4, 20, 8, 99), {}, 1});
    for (Model& model : out) model.fex = convert(model.v5);
    return out;
  }();
  return m;
}

// --- streams: one hash per hop ----------------------------------------------

std::vector<uint32_t> run_front_end(const std::vector<int16_t>& pcm) {
  _FeatureExtractionParamType p;
  VoiceWakeupMultiKW_get_feature_extraction_param(&p);
  std::vector<uint64_t> buffer(VOICE_WAKEUP_FRONT_END_BYTES / 8);
  _FeatureExtractionDataType fe;
  std::vector<uint32_t> out;
  if (FeatureExtraction_init(&fe, &p, buffer.data()) != 0) return out;
  for (size_t at = 0; at + kHop <= pcm.size(); at += kHop) {
    // The flag is a global, so it is cleared before each hop; otherwise an overflow could carry
    // over into the hashes of later frames.
    giOverflow = 0;
    int16_t* f = nullptr;
    const int32_t r = FeatureExtraction_extract_feature(&fe, pcm.data() + at, &f);
    Hash h;
    h.i32(r);
    h.i32(giOverflow);
    // The features are hashed only on success, but the return code is hashed either way, so a
    // failing hop still yields an entry and the frame numbers stay aligned.
    if (r == 0 && f != nullptr) h.i16s(f, 39);
    out.push_back(h.folded());
  }
  return out;
}

std::vector<uint32_t> run_front_end_f(const std::vector<int16_t>& pcm) {
  _FeatureExtractionParamType_f p;
  VoiceWakeupMultiKW_get_feature_extraction_param_f(&p);
  std::vector<uint64_t> buffer(VOICE_WAKEUP_FRONT_END_BYTES_F / 8);
  _FeatureExtractionDataType_f fe;
  std::vector<uint32_t> out;
  if (FeatureExtraction_init_f(&fe, &p, buffer.data()) != 0) return out;
  float hop[kHop];
  for (size_t at = 0; at + kHop <= pcm.size(); at += kHop) {
    // Multiplying a 16-bit sample by 8 is exact in single precision, so this scaling adds no
    // rounding of its own.
    for (int i = 0; i < kHop; ++i) hop[i] = static_cast<float>(pcm[at + i]) * 8.0f;
    float* f = nullptr;
    const int32_t r = FeatureExtraction_extract_feature_f(&fe, hop, &f);
    Hash h;
    h.i32(r);
    if (r == 0 && f != nullptr) h.f32s(f, 39);
    out.push_back(h.folded());
  }
  return out;
}

// The calls depend on each other: the parameters determine the work size, the work memory must
// exist before init, and the results are fetched only after a hop that processed successfully. The
// engine's internal state is hashed even when a hop fails.
std::vector<uint32_t> run_engine(const Model& model, const std::vector<int16_t>& pcm, uint16_t gain) {
  tsm_test::EngineParams setup;
  tsm_test::make_engine_params(model.v5, model.mode, 50, setup);
  setup.param.gain = gain;
  setup.param.keyword_end_mask = 0xffffffffu;
  std::unique_ptr<_VoiceWakeupMultiKWDataType> data(new _VoiceWakeupMultiKWDataType());
  std::vector<uint32_t> out;
  uint32_t size = 0;
  if (VoiceWakeupMultiKW_get_size(&setup.param, &size) != 0) return out;
  // Rounds up to whole 8-byte words, with a spare one when the size is already a multiple of 8: 20
  // bytes give 3 words, 24 give 4.
  std::vector<uint64_t> work(size / 8 + 1, 0);
  if (VoiceWakeupMultiKW_init(data.get(), &setup.param, work.data()) != 0) return out;
  _VoiceWakeupMultiKWReportType report{};
  std::vector<uint8_t> levels(setup.levels.size() + 1, 0);
  report.levels = levels.data();
  for (size_t at = 0; at + kHop <= pcm.size(); at += kHop) {
    giOverflow = 0;
    const int32_t r = VoiceWakeupMultiKW_process(data.get(), pcm.data() + at, kHop);
    Hash h;
    h.i32(r);
    h.i32(giOverflow);
    if (r == 0) {
      uint16_t status = 0;
      h.i32(VoiceWakeupMultiKW_get_result(data.get(), &report, &status));
      h.i32(status);
      h.u32(report.size);
      // report.size comes from the engine, so the loop is also bounded by the buffer; the size is
      // hashed above in full.
      for (uint32_t i = 0; i < report.size && i < levels.size(); ++i) h.byte(levels[i]);
      h.i32(report.keyword_end_offset);
    }
    const _VoiceWakeupMultiKWDataType& d = *data;
    h.i32(d.status);
    h.i32(d.best_keyword);
    h.i32(d.best_pair);
    h.i16s(d.normalizer.mva_output, MFN_DIM);
    h.i16s(d.normalizer.mra_output, MFN_DIM);
    if (d.keyword_detection) {
      h.i16s(d.keyword_search.scorer.cache, d.keyword_search.scorer.num_states);
      for (uint16_t k = 0; k < d.num_keywords; ++k) {
        const _MultipleKeywordDetectionResultEntryType& e = d.keyword_result.entries[k];
        h.i32(e.score);
        h.i32(e.length);
        h.i32(e.clamped_length);
        h.i32(e.filler_score);
        h.i32(e.detected);
      }
      h.i32(d.keyword_result.anyDetected);
    }
    if (d.user_verification) {
      for (uint16_t a = 0; a < d.num_pairs; ++a) {
        h.i32(d.pair_result.entries[a].score);
        h.i32(d.pair_result.entries[a].verified);
      }
      h.i16s(d.user_verifier.history, static_cast<size_t>(d.user_verifier.H) * d.num_pairs);
    }
    // Reads found and the three 16-bit values directly after it, so the hash depends on the layout
    // of that struct.
    h.i16s(&d.keyword_end_result.found, 4);
    out.push_back(h.folded());
  }
  return out;
}

// Unlike the fixed-point runner, this one fills the parameters by hand from the fex image. The
// model data must be set before the model counts can be asked for, and those counts size the flag,
// threshold and level arrays. The arrays and param stay alive through the loop because a rearm
// passes param again.
std::vector<uint32_t> run_engine_f(const Model& model, const std::vector<int16_t>& pcm, uint16_t gain) {
  std::vector<uint32_t> out;
  _VoiceWakeupMultiKWParamType_f param{};
  param.mode = model.mode;
  param.gain = gain;
  param.epd_rise_level = VOICE_WAKEUP_EPD_RISE_F;
  param.epd_fall_level = VOICE_WAKEUP_EPD_FALL_F;
  param.model_data = model.fex.data();
  param.model_size = static_cast<uint32_t>(model.fex.size());
  param.keyword_end_mask = 0xffffffffu;
  uint16_t K = 0, A = 0;
  if (model.fex.empty() || VoiceWakeupMultiKW_get_num_models_f(&param, &K, &A) != 0) return out;
  std::vector<uint8_t> flags(K + A, 1), thresholds(K + A, 50), levels(K + A + 1, 0);
  param.active_flags = flags.data();
  param.thresholds = thresholds.data();
  // The count is narrowed to 8 bits, so K + A must not exceed 255.
  param.num_entries = static_cast<uint8_t>(K + A);
  uint32_t size = 0;
  if (VoiceWakeupMultiKW_get_size_f(&param, &size) != 0) return out;
  std::vector<uint64_t> work(size / 8 + 1, 0);
  std::unique_ptr<_VoiceWakeupMultiKWDataType_f> data(new _VoiceWakeupMultiKWDataType_f());
  if (VoiceWakeupMultiKW_init_f(data.get(), &param, work.data()) != 0) return out;
  _VoiceWakeupMultiKWReportType_f report{};
  report.levels = levels.data();
  for (size_t at = 0; at + kHop <= pcm.size(); at += kHop) {
    const int32_t r = VoiceWakeupMultiKW_process_f(data.get(), pcm.data() + at, kHop);
    Hash h;
    h.i32(r);
    const _VoiceWakeupMultiKWDataType_f& d = *data;
    h.i32(d.status);
    h.i32(d.best_keyword);
    h.i32(d.best_pair);
    h.f32s(d.normalizer.mva_output, MFN_DIM);
    h.f32s(d.normalizer.mra_output, MFN_DIM);
    if (d.keyword_detection) {
      h.f32s(d.keyword_search.scorer.cache, d.keyword_search.scorer.num_states);
      for (uint16_t k = 0; k < d.num_keywords; ++k) {
        const _MultipleKeywordDetectionResultEntryType_f& e = d.keyword_result.entries[k];
        h.f32(e.score);
        h.i32(e.length);
        h.i32(e.clamped_length);
        h.f32(e.filler_score);
        h.i32(e.detected);
      }
      h.i32(d.keyword_result.anyDetected);
    }
    if (d.user_verification) {
      for (uint16_t a = 0; a < d.num_pairs; ++a) {
        h.f32(d.pair_result.entries[a].score);
        h.i32(d.pair_result.entries[a].verified);
      }
      h.f32s(d.user_verifier.history, static_cast<size_t>(d.user_verifier.H) * d.num_pairs);
    }
    h.u32(d.keyword_end_result.found);
    h.f32(d.keyword_end_result.score);
    h.i32(d.keyword_end_result.length);
    h.i32(d.keyword_end_result.end_offset);
    // The report is fetched after the internal state has been hashed, because the rearm below may
    // change that state and the hash should show the frame as it was decided.
    if (r == 0) {
      uint16_t status = 0;
      h.i32(VoiceWakeupMultiKW_get_result_f(data.get(), &report, &status));
      h.i32(status);
      h.u32(report.size);
      for (uint32_t i = 0; i < report.size && i < levels.size(); ++i) h.byte(levels[i]);
      h.i32(report.keyword_end_offset);
      // A decided float engine stays decided: rearm it, as a caller would.
      if (status == VOICE_WAKEUP_STATUS_DETECTED || status == VOICE_WAKEUP_STATUS_REJECTED)
        h.i32(VoiceWakeupMultiKW_reinit_f(data.get(), &param));
    }
    out.push_back(h.folded());
  }
  return out;
}

// Every stream of every signal, keyed "stream signal".
std::map<std::string, std::vector<uint32_t>> compute_all() {
  std::map<std::string, std::vector<uint32_t>> all;
  for (const Model& m : models()) all["model_v5 " + m.name] = {hash_bytes(m.v5)};
  for (const Model& m : models()) all["model_fex " + m.name] = {hash_bytes(m.fex)};
  for (const Signal& s : signals()) {
    all["front_end " + s.name] = run_front_end(s.pcm);
    all["front_end_f " + s.name] = run_front_end_f(s.pcm);
    for (const Model& m : models()) {
      all["engine_" + m.name + " " + s.name] = run_engine(m, s.pcm, 256);
      all["engine_f_" + m.name + " " + s.name] = run_engine_f(m, s.pcm, 256);
    }
  }
  // Eight times the gain drives the front end into saturation.
  const Signal& loud = signals().back();
  all["engine_large_gain8 " + loud.name] = run_engine(models()[2], loud.pcm, 2048);
  all["engine_f_large_gain8 " + loud.name] = run_engine_f(models()[2], loud.pcm, 2048);
  return all;
}

// A non-empty TSM_TEST_DATA wins. Otherwise the tests directory is cut out of this source file's
// path at the last "/engine/", so an earlier directory of that name does no harm; without a match
// the path is relative to the working directory.
std::string golden_path() {
  std::string here = __FILE__;
  const size_t cut = here.rfind("/engine/");
  const char* env = getenv("TSM_TEST_DATA");
  const std::string tests = env != nullptr && env[0] != '\0' ? std::string(env)
                            : cut == std::string::npos   ? std::string("tests")
                                                         : here.substr(0, cut);
  return tests + "/data/golden/engines.txt";
}

// File format: a block per stream, "<stream> <signal> <count>" then the
// hashes in hex, 16 to a line.
std::map<std::string, std::vector<uint32_t>> read_golden(const std::string& path) {
  std::map<std::string, std::vector<uint32_t>> all;
  std::ifstream in(path);
  std::string stream, signal;
  size_t count = 0;
  while (in >> stream >> signal >> count) {
    std::vector<uint32_t>& v = all[stream + " " + signal];
    for (size_t i = 0; i < count; ++i) {
      std::string word;
      // A block with fewer hashes than its header announces discards everything read so far, so a
      // truncated file is reported as unreadable and not compared in part.
      if (!(in >> word)) return {};
      v.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 16)));
    }
  }
  return all;
}

void write_golden(const std::string& path, const std::map<std::string, std::vector<uint32_t>>& all) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  for (const auto& [key, hashes] : all) {
    // The key already contains the one space between stream and signal, so this prints the three
    // fields read_golden expects.
    fprintf(f, "%s %zu\n", key.c_str(), hashes.size());
    for (size_t i = 0; i < hashes.size(); ++i)
      fprintf(f, "%08x%s", static_cast<unsigned>(hashes[i]), (i % 16 == 15 || i + 1 == hashes.size()) ? "\n" : " ");
  }
  fclose(f);
}

TEST(EngineGolden, EveryFrameMatchesTheRecordedResults) {
  // Checked before the costly runs: a fixture of 16000 samples or fewer, such as an empty one,
  // stops the test here.
  for (const Signal& s : signals()) ASSERT_GT(s.pcm.size(), 100u * kHop) << s.name << " missing";
  const auto all = compute_all();
  const char* write = getenv("TSM_GOLDEN_WRITE");
  if (write != nullptr && write[0] != '\0') {
    write_golden(write, all);
    GTEST_SKIP() << "golden data written to " << write;
  }
  const auto golden = read_golden(golden_path());
  ASSERT_FALSE(golden.empty()) << "cannot read " << golden_path();
  // The loop below visits only recorded keys, so this comparison is what reveals a newly computed
  // stream that has no recorded data.
  EXPECT_EQ(golden.size(), all.size());
  for (const auto& [key, expected] : golden) {
    const auto it = all.find(key);
    ASSERT_NE(it, all.end()) << key << " not computed";
    const std::vector<uint32_t>& got = it->second;
    ASSERT_EQ(got.size(), expected.size()) << key << ": frame count";
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != expected[i]) {
        ADD_FAILURE() << key << ": first difference at frame " << i;
        // Leaves only the inner loop. The engines carry state from frame to frame, so later
        // differences in the same stream say little, while the other streams are still compared.
        break;
      }
    }
  }
}

}  // namespace
