// Fuzz target of the keyword search set-up and frame loop, fixed and float.
// Input: byte 0 active-keyword mask, byte 1 sensitivity percentage, byte 2
// frame count, then a version-5 model file. A model that decodes is walked
// by the live-state walks of both forms (which must agree), sized,
// laid out in a buffer with guard bytes behind it and run over frames of
// pseudo-random features (alternating fresh and reused state scores); the
// model file and the guard bytes must come out unchanged. The float module
// runs on the same graph with the model's values converted to floats.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "engine/float/keyword_detection_f.h"
#include "engine/keyword_detection.h"
#include "model_format/ozm_model.h"

namespace {

// Decodes one input into a keyword graph and takes it through run_walks, run_fixed and run_float
// in that order, then compares the blob with a copy made before decoding. Both engine runs receive
// the same flags, percentages, frame count and seed, and each works in a Guarded buffer sized by
// its own get_size call. A model that sizing refuses, or that needs more than kMaxBuffer, is
// skipped quietly. Once sizing has accepted it, a failing init traps.
constexpr size_t kGuard = 32;
constexpr uint32_t kMaxBuffer = 8u << 20;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// Zeroed working memory made of 64-bit words for alignment, with the guard starting exactly at
// byte size rather than at the next word, so an overrun of one byte shows. For 100 bytes it
// allocates 17 words, 136 bytes, and the guard fills bytes 100 to 131.
struct Guarded {
  std::vector<uint64_t> words;
  uint32_t size;
  explicit Guarded(uint32_t bytes) : words((bytes + kGuard) / 8 + 1, 0), size(bytes) {
    memset(reinterpret_cast<uint8_t*>(words.data()) + bytes, 0x5A, kGuard);
  }
  void* data() { return words.data(); }
  bool intact() const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(words.data()) + size;
    for (size_t i = 0; i < kGuard; ++i) {
      if (p[i] != 0x5A) return false;
    }
    return true;
  }
};

// Advances the caller's state modulo 2^32 and drops the low eight bits, which repeat with short
// periods in such a generator.
uint32_t next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

std::vector<float> floats_i16(const void* a, size_t n, double scale) {
  std::vector<float> out(n + 1);  // never empty, so data() is a real array
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(ozm_get_i16(a, i) * scale);
  return out;
}

uint32_t sum16(const void* a, uint32_t n) {
  uint32_t s = 0;
  for (uint32_t i = 0; i < n; ++i) s += ozm_get_u16(a, i);
  return s;
}

// The live-state walks of both forms on the model's graph: they refuse the
// same graphs, never write into the model and stay inside the caller's
// stack and marks.
void run_walks(const _OZM_ModelTypeV5& v5, const std::vector<uint8_t>& active) {
  const _OZM_ConfigurationTypeV5& c = v5.configuration;
  const _OZM_KeywordModelTypeV5& km = v5.keyword_model;
  const uint32_t S = sum16(km.number_states_per_keywords, c.number_keywords);
  // The walks take the state count as a signed 16-bit value, so larger graphs skip this check but
  // still go on to the engine runs.
  if (S > 32767) return;
  const int16_t s16 = static_cast<int16_t>(S);
  // One element more than S, so a graph with no states still gets real arrays.
  std::vector<uint32_t> stack(S + 1);
  std::vector<uint8_t> marks(S + 1);
  const int32_t live = MultipleKeywordDetection_travel_nodes(s16, &c, &km, active.data(), stack.data(), marks.data());
  const int32_t slots = MultipleKeywordDetection_travel_nodes_no_stack(s16, &c, &km, active.data());
  // The two walks may return different counts, so only refusal is compared: 12 and 20 pass, -1 and
  // 20 trap.
  require((live < 0) == (slots < 0));
  KeywordDetectionConfiguration_f fc = {c.number_keywords, c.number_keyword_sensitivity_levels, 0.0f, 0.0f,
                                        c.max_smm_buffer_size};
  // Only the graph tables are filled in; the remaining members stay zero or null.
  KeywordDetectionModel_f fm{};
  fm.number_states_per_keywords = km.number_states_per_keywords;
  fm.number_prev_states_per_keywords = km.number_prev_states_per_keywords;
  fm.number_end_states_per_keywords = km.number_end_states_per_keywords;
  fm.states_per_keywords = km.states_per_keywords;
  fm.prev_states_per_keywords = km.prev_states_per_keywords;
  fm.end_states = km.end_states;
  // Here the results must be equal, refusal codes included. The stack and marks still hold what
  // the fixed walk left in them.
  require(MultipleKeywordDetection_travel_nodes_f(s16, &fc, &fm, active.data(), stack.data(), marks.data()) == live);
  require(MultipleKeywordDetection_travel_nodes_no_stack_f(s16, &fc, &fm, active.data()) == slots);
}

// The vectors and the seed are taken by value, so nothing the engine writes to them reaches the
// float run, which starts from the same state.
void run_fixed(const _OZM_ModelTypeV5& v5, std::vector<uint8_t> active, std::vector<uint8_t> pct, int frames,
               uint32_t seed) {
  uint32_t size = 0;
  if (MultipleKeywordDetection_get_size(&v5.configuration, &v5.keyword_model, &v5.keyword_physical_state,
                                        active.data(), &size) != 0 ||
      size > kMaxBuffer) {
    return;
  }
  Guarded buffer(size);
  _MultipleKeywordDetectionType m;
  require(MultipleKeywordDetection_init(&m, &v5.configuration, &v5.keyword_model, &v5.keyword_physical_state,
                                        active.data(), pct.data(), buffer.data()) == 0);
  for (int f = 0; f < frames; ++f) {
    int16_t feature[39];
    for (auto& x : feature) x = static_cast<int16_t>(next(seed));
    MultipleKeywordDetection_process(&m, feature, f % 2);
  }
  int32_t flag = 0;
  // The flag's value is not tested; the call comes before the guard check so that its writes are
  // covered too.
  MultipleKeywordDetection_check_rejection(&m, &flag);
  require(buffer.intact());
}

void run_float(const _OZM_ModelTypeV5& v5, std::vector<uint8_t> active, std::vector<uint8_t> pct, int frames,
               uint32_t seed) {
  const _OZM_ConfigurationTypeV5& c = v5.configuration;
  const _OZM_KeywordModelTypeV5& km = v5.keyword_model;
  const _OZM_KeywordPhysicalStateTypeV5& kps = v5.keyword_physical_state;
  const uint32_t K = c.number_keywords, L = c.number_keyword_sensitivity_levels;
  const uint32_t Dd = sum16(km.number_duration_scores_per_keywords, K);
  // Each row is padded to a multiple of four values: dimension 39 gives (39 + 3) & ~3 = 40, so 10
  // Gaussians need 400 values.
  const size_t params = static_cast<size_t>(kps.num_keyword_physical_states_total_gaussian) *
                        ((kps.num_keyword_physical_states_dimension + 3u) & ~3u);
  // These vectors must stay alive until the last frame, because the model structs below hold bare
  // pointers into them. Each scale undoes a fixed-point format, so a threshold of 16384 becomes
  // 0.5.
  const std::vector<float> thresholds = floats_i16(km.keyword_thresholds, static_cast<size_t>(K) * L, 1.0 / 32768);
  const std::vector<float> rej_conf = floats_i16(km.rejection_confidence_thresholds, K, 1.0 / 32768);
  const std::vector<float> rej_filler = floats_i16(km.rejection_filler_thresholds, K, 1.0 / 2048);
  const std::vector<float> dur = floats_i16(km.duration_scores, Dd, 1.0 / 8);
  const std::vector<float> rows = floats_i16(kps.inner_product_params, params, 1.0 / 16);
  KeywordDetectionConfiguration_f fc = {c.number_keywords, c.number_keyword_sensitivity_levels,
                                        static_cast<float>(c.keyword_gmap_scale / 2147483648.0),
                                        static_cast<float>(c.keyword_gmap_ratio / 268435456.0), c.max_smm_buffer_size};
  KeywordDetectionModel_f fm = {km.minimum_decision_lengths, km.maximum_decision_lengths, thresholds.data(),
                                rej_conf.data(), km.number_states_per_keywords, km.number_prev_states_per_keywords,
                                km.number_duration_scores_per_keywords, km.number_end_states_per_keywords,
                                km.states_per_keywords, km.prev_states_per_keywords, dur.data(), km.end_states,
                                rej_filler.data(), km.number_filler_state_per_keyword,
                                km.number_physical_states_index_for_filler, km.rejection_window_size};
  KeywordPhysicalStateSection_f fk = {kps.num_keyword_physical_states, kps.num_keyword_physical_states_total_gaussian,
                                      kps.num_keyword_physical_states_dimension, kps.gauss_offset, rows.data()};
  uint32_t size = 0;
  if (MultipleKeywordDetection_get_size_f(&fc, &fm, &fk, active.data(), &size) != 0 || size > kMaxBuffer) return;
  Guarded buffer(size);
  _MultipleKeywordDetectionType_f m;
  require(MultipleKeywordDetection_init_f(&m, &fc, &fm, &fk, active.data(), pct.data(), buffer.data()) == 0);
  for (int f = 0; f < frames; ++f) {
    float feature[39];
    // Draws the same 16-bit values as the fixed run, since the seed is the same, and scales them
    // so that 2048 becomes 1.0.
    for (auto& x : feature) x = static_cast<float>(static_cast<int16_t>(next(seed))) / 2048.0f;
    MultipleKeywordDetection_process_f(&m, feature, f % 2);
  }
  require(buffer.intact());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 + 12 || size > 200000) return 0;
  const uint8_t mask = data[0];
  const uint8_t percent = data[1];
  const int frames = data[2] % 64;
  // The decoder and engines work on this private copy, leaving the fuzzer's own input alone.
  std::vector<uint8_t> blob(data + 3, data + size);
  const std::vector<uint8_t> original = blob;
  // Destroys the model on every return path, including a failed decode.
  std::unique_ptr<_OZM_ModelType, void (*)(_OZM_ModelType*)> model(ozm_model_create(5), ozm_model_destroy);
  if (!model || ozm_model_decoder_len(blob.data(), static_cast<uint32_t>(blob.size()), model.get()) != 0 ||
      model->model_version != 5) {
    return 0;
  }
  const _OZM_ModelTypeV5& v5 = model->body.v5;
  const uint32_t K = v5.configuration.number_keywords;
  std::vector<uint8_t> active(K), pct(K, percent);
  // The mask repeats every eight keywords: 0x05 activates keywords 0, 2, 8 and 10.
  for (uint32_t k = 0; k < K; ++k) active[k] = static_cast<uint8_t>((mask >> (k % 8)) & 1u);
  // Depends on the input length alone, so a given input replays the same features.
  uint32_t seed = static_cast<uint32_t>(size) * 2654435761u;
  run_walks(v5, active);
  run_fixed(v5, active, pct, frames, seed);
  pct.assign(K, percent);
  run_float(v5, active, pct, frames, seed);
  require(blob == original);
  return 0;
}
