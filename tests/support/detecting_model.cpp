// The detecting test model: training and calibration from the library's
// own front end, normaliser and keyword search.
#include "support/detecting_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/feature_normalizer.h"
#include "engine/front_end.h"
#include "engine/gaussian_scoring.h"
#include "engine/keyword_detection.h"
#include "engine/voice_wakeup_multikw.h"
#include "model_format/ozm_model.h"
#include "support/gaussian_fit.h"
#include "support/signal_synth.h"
#include "support/v5_writer.h"

namespace tsm_test {

namespace {

constexpr int kDim = 39;
constexpr double kPi = 3.14159265358979323846;
constexpr double kTones[3] = {600.0, 1500.0, 3200.0};
constexpr double kToneAmplitude = 6000.0;
constexpr double kNoiseRms = 300.0;
constexpr double kVarianceFloor = 0.08;  // in squared normalised units
constexpr uint32_t kDecay = 0x00800000u;  // forgetting factor, 2^-8 in Q31
constexpr int kLabels = 4;               // tones 0-2, then the filler
constexpr uint16_t kMinLength = 30;
constexpr uint16_t kMaxLength = 150;

std::vector<int16_t> tone(double f, Timbre timbre, size_t n) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double s = std::sin(2.0 * kPi * f * static_cast<double>(i) / kSampleRate);
    // The square wave takes the sign of the same sine, so both timbres share pitch and phase and
    // differ only in harmonics and level.
    const double v = timbre == Timbre::Sine ? s : (s >= 0 ? 0.6 : -0.6);
    // Smooth 5 ms edges so that each tone starts and ends cleanly.
    const double edge = std::min(1.0, std::min(static_cast<double>(i), static_cast<double>(n - 1 - i)) / 80.0);
    out[i] = clip16(kToneAmplitude * v * edge);
  }
  return out;
}

// Frame statistics with this model's variance floor.
struct Stats : FrameStats {
  // Passes the floor by default, so the arrays in Training need no initialisers.
  Stats() : FrameStats(kVarianceFloor) {}
};

// Label of frame j: the tone whose span holds the frame's centre (with a
// margin of one hop on each side), the filler for the noise, -1 between.
int label_of(ToneOrder order, int gate_hop, size_t j) {
  // Frame j spans three hops from gate_hop + j, so its middle lies 1.5 hops in. With the gate at
  // hop 0, frame 120 covers hops 120 to 122 and has its centre at 121.5, the first centre accepted
  // for the first tone.
  const double centre = gate_hop + static_cast<double>(j) + 1.5;  // in hops
  if (centre < kDetectLeadHops - 2 || centre > kDetectWordEndHop + 2) return order == ToneOrder::None ? 3 : 3;
  if (order == ToneOrder::None) return 3;
  for (int t = 0; t < 3; ++t) {
    const double b = kDetectLeadHops + t * kDetectToneHops;
    if (centre >= b + 1.5 && centre <= b + kDetectToneHops - 1.5)
      return order == ToneOrder::Forward ? t : 2 - t;
  }
  // The frame straddles two tones or an edge of the word. Its features mix two sounds, so collect
  // leaves it out of training.
  return -1;
}

// One set of statistics per label. The keyword's tone states learn from both timbres so that
// either one is detected, while the user and impostor states each see one timbre and so tell them
// apart.
struct Training {
  Stats keyword[kLabels];
  Stats user[3];      // square-wave tones
  Stats impostor[3];  // sine tones
};

void collect(ToneOrder order, Timbre timbre, uint64_t seed, Training& t) {
  int gate = -1;
  const auto frames = engine_features(detecting_signal(order, timbre, seed), MFN_KIND_MRA, kDecay, &gate);
  for (size_t j = 0; j < frames.size(); ++j) {
    const int l = label_of(order, gate, j);
    // Besides unlabelled frames, the first 30 are dropped so that the start of the normaliser's
    // output does not shape the Gaussians. With an early gate these are all filler frames from the
    // noise before the word.
    if (l < 0 || j < 30) continue;
    t.keyword[l].add(frames[j]);
    if (l < 3) (timbre == Timbre::Square ? t.user[l] : t.impostor[l]).add(frames[j]);
  }
}

// Describes the model without calibration: all thresholds are at the maximum 32767 until
// make_detecting_model replaces them. `scale` sets the size of the confidences and is what the
// calibration loop tunes.
v5w::Model base_model(const Training& t, int32_t scale, bool with_user) {
  v5w::Model m;
  m.feature_kind = 0x00010001u;  // MRA for keyword and user features
  m.kw_gmap_scale = scale;
  m.kw_gmap_ratio = 1 << 28;
  m.frame_skip = 0;
  m.max_frames = 2;
  m.smm_buffer = 10;
  m.forgetting = kDecay;
  m.kw_counts.assign(kLabels, 1);
  // Rows follow the label order, so physical states 0 to 2 are the tones and 3 is the filler, as
  // the states' phys and filler_phys below expect.
  for (int l = 0; l < kLabels; ++l) inner_product_row(t.keyword[l], m.kw_params);

  v5w::Keyword kw;
  kw.name = "tone word";
  kw.min_len = kMinLength;
  kw.max_len = kMaxLength;
  kw.thresholds.assign(100, 32767);
  kw.rejection_confidence = -32768;  // no rejection
  // Left-to-right chain: state 0 is its own predecessor and may start from
  // the filler; states 1 and 2 list the state before and themselves.
  kw.prev_lists = {0, 2, 0, 1, 2, 1, 2};
  // A negative value is minus the position of a list in prev_lists, where a count comes before the
  // state numbers: -1 finds {2, 0, 1}, states 0 and 1, and -4 finds {2, 1, 2}, states 1 and 2.
  // Entry 0 of prev_lists is padding, since position 0 could not be told from state 0.
  const int16_t prevs[3] = {0, -1, -4};
  for (int s = 0; s < 3; ++s) {
    v5w::State st;
    st.prev = prevs[s];
    st.min_dur = s == 0 ? -1 : 1;
    st.max_dur = 1;
    st.dur_offset = static_cast<uint16_t>(s);
    st.phys = static_cast<uint16_t>(s);
    kw.states.push_back(st);
    kw.duration_scores.push_back(0);
  }
  kw.end_states = {2};
  kw.rejection_filler = 32767;
  kw.filler_phys = {3};
  kw.end = {10, 20, 1, 0, 20};
  kw.rejection_window = 50;
  m.keywords.push_back(kw);

  if (with_user) {
    m.users = {"square"};
    m.association = {1};
    m.pair_states = {0};
    m.impostor_flags = {1, 0};  // the pair's impostor state; no background state
    m.impostor_states = {1};
    m.update_counters = {0};
    m.user_thresholds.assign(100, 32767);
    // Two physical states of three Gaussians each, one per tone. The calls below must add the
    // user's three first, then the impostor's, to match pair_states 0 and impostor_states 1.
    m.user_counts = {3, 3};
    for (int l = 0; l < 3; ++l) distance_gaussian(t.user[l], m);
    for (int l = 0; l < 3; ++l) distance_gaussian(t.impostor[l], m);
  } else {
    // No users: one background state so that the section is not empty.
    m.impostor_flags = {0};
    m.user_counts = {1};
    distance_gaussian(t.keyword[3], m);
  }
  return m;
}

// Best confidence of the keyword over a signal (entries with a length of at
// least the minimum decision length), from the keyword search itself.
int16_t best_confidence(const std::vector<uint8_t>& file, const std::vector<int16_t>& pcm) {
  _OZM_ModelType model{};
  // Every failure here returns the lowest score, so a broken file looks like a keyword that was
  // never found.
  if (ozm_model_decoder_len(file.data(), static_cast<uint32_t>(file.size()), &model) != 0) return -32768;
  const _OZM_ModelTypeV5& v = model.body.v5;
  const uint8_t active[1] = {1};
  uint8_t thr[1] = {50};
  uint32_t size = 0;
  if (MultipleKeywordDetection_get_size(&v.configuration, &v.keyword_model, &v.keyword_physical_state, active,
                                        &size) != 0)
    return -32768;
  // 64-bit elements give the search an aligned work area; the extra element covers a size that is
  // not a multiple of 8.
  std::vector<uint64_t> buf(size / 8 + 1);
  _MultipleKeywordDetectionType kws;
  if (MultipleKeywordDetection_init(&kws, &v.configuration, &v.keyword_model, &v.keyword_physical_state, active,
                                    thr, buf.data()) != 0)
    return -32768;
  int gate = -1;
  int16_t best = -32768;
  for (const auto& f : engine_features(pcm, MFN_KIND_MRA, kDecay, &gate)) {
    if (MultipleKeywordDetection_process(&kws, f.data(), 0) != 0) continue;
    _MultipleKeywordDetectionResultType r;
    MultipleKeywordDetection_get_result(&kws, &r);
    // Reads the raw score and not a detection, so it works while the thresholds are still at their
    // maximum. Shorter matches are ignored, since a few lucky frames could otherwise set the best
    // score.
    if (r.entries[0].length >= kMinLength) best = std::max(best, r.entries[0].score);
  }
  return best;
}

// Pair score (Q6) over the word's frames: 4 times the average of user minus
// impostor state scores, as user verification computes it.
int16_t pair_score(const std::vector<uint8_t>& file, Timbre timbre) {
  _OZM_ModelType model{};
  if (ozm_model_decoder_len(file.data(), static_cast<uint32_t>(file.size()), &model) != 0) return -32768;
  const _OZM_UserPhysicalStateTypeV5& ups = model.body.v5.user_physical_state;
  std::vector<uint64_t> buf(PhysicalState_get_size(&ups) / 8 + 1);
  PhysicalStateType ps;
  if (PhysicalState_init(&ps, &ups, buf.data()) != 0) return -32768;
  int gate = -1;
  const auto frames = engine_features(detecting_signal(ToneOrder::Forward, timbre, 77), MFN_KIND_MRA, kDecay, &gate);
  int64_t sum = 0;
  int64_t n = 0;
  for (size_t j = 0; j < frames.size(); ++j) {
    // Only frames inside a tone count; noise and transitions would dilute the difference between
    // user and impostor.
    if (label_of(ToneOrder::Forward, gate, j) > 2 || label_of(ToneOrder::Forward, gate, j) < 0) continue;
    PhysicalState_reinit(&ps);
    int16_t u = 0, b = 0;
    PhysicalState_process(&ps, 0, frames[j].data(), &u);
    PhysicalState_process(&ps, 1, frames[j].data(), &b);
    // The difference of two 16-bit scores can reach 65535, so it is limited to 16 bits before it
    // is summed.
    sum += std::max(-32768, std::min(32767, u - b));
    ++n;
  }
  return n ? clamp16(4.0 * static_cast<double>(sum) / static_cast<double>(n)) : -32768;
}

// Thresholds from the weakest negative to the strongest positive.
std::vector<int16_t> spread(int16_t low, int16_t high) {
  std::vector<int16_t> t(100);
  // The 100 values rise evenly and stay strictly between the limits: low 1000 and high 11100 give
  // 1100, 1200, up to 11000. The signals used for calibration thus fall on the expected side of
  // each threshold.
  for (int l = 0; l < 100; ++l) t[l] = clamp16(low + (static_cast<double>(high) - low) * (l + 1) / 101.0);
  return t;
}

}  // namespace

std::vector<int16_t> detecting_signal(ToneOrder order, Timbre timbre, uint64_t seed) {
  const size_t hop = 160;
  // 280 hops, or 44800 samples (2.8 s). The tones start at hops 120, 140 and 160.
  std::vector<int16_t> pcm(static_cast<size_t>(kDetectTotalHops) * hop, 0);
  if (order != ToneOrder::None) {
    for (int t = 0; t < 3; ++t) {
      const int which = order == ToneOrder::Forward ? t : 2 - t;
      const auto x = tone(kTones[which], timbre, kDetectToneHops * hop);
      std::copy(x.begin(), x.end(), pcm.begin() + static_cast<long>((kDetectLeadHops + t * kDetectToneHops) * hop));
    }
  }
  return with_noise_floor(pcm, kNoiseRms, seed);
}

// Feeds whole hops to the front end and drains the normaliser after each accepted frame. A partial
// hop at the end is ignored, and frames the normaliser still holds back after the last hop are not
// returned.
std::vector<std::array<int16_t, 39>> engine_features(const std::vector<int16_t>& pcm, int kind, uint32_t decay,
                                                     int* gate_hop) {
  std::vector<std::array<int16_t, 39>> out;
  _FeatureExtractionParamType p;
  VoiceWakeupMultiKW_get_feature_extraction_param(&p);
  uint32_t size = 0;
  FeatureExtraction_getTotalBufferSize(&p, &size);
  std::vector<uint64_t> buf(size / 8 + 1);
  _FeatureExtractionDataType fe;
  FeatureExtraction_init(&fe, &p, buf.data());
  MultipleFeatureNormalizerType norm;
  const int32_t d = static_cast<int32_t>(decay);
  MultipleFeatureNormalizer_init(&norm, &d);
  *gate_hop = -1;
  for (size_t h = 0; (h + 1) * 160 <= pcm.size(); ++h) {
    int16_t* f = nullptr;
    const uint32_t waiting = fe.onsetWait;
    const int32_t r = FeatureExtraction_extract_feature(&fe, pcm.data() + h * 160, &f);
    // The gate opened during this call if the wait count has just reached zero. This is checked
    // before the return code, so the hop is recorded even when the call gives no feature.
    if (waiting != 0 && fe.onsetWait == 0) *gate_hop = static_cast<int>(h);
    if (r != 0) continue;
    int16_t frame[40];
    std::memcpy(frame, f, sizeof(int16_t) * 39);
    MultipleFeatureNormalizer_put(&norm, frame);
    // Zero means a frame is ready. One put may release none or several, so the loop empties the
    // queue and copies each frame out before popping it.
    while (MultipleFeatureNormalizer_available(&norm) == 0) {
      int16_t* y = nullptr;
      MultipleFeatureNormalizer_get(&norm, kind, &y);
      std::array<int16_t, 39> a;
      std::memcpy(a.data(), y, sizeof(int16_t) * 39);
      out.push_back(a);
      MultpleFeatureNormalizer_pop(&norm);
    }
  }
  return out;
}

// Works in a fixed order: train the Gaussians, tune the score scale, measure the positive and
// negative signals, then write the thresholds between them. The seeds for calibration differ from
// those for training, so the scores come from noise the model has not seen.
DetectingModel make_detecting_model(bool with_user) {
  Training t;
  const uint64_t seeds[2] = {11, 12};
  for (uint64_t s : seeds) {
    collect(ToneOrder::Forward, Timbre::Sine, s, t);
    collect(ToneOrder::Forward, Timbre::Square, s, t);
    collect(ToneOrder::None, Timbre::Sine, s + 100, t);
  }
  const auto positive = detecting_signal(ToneOrder::Forward, Timbre::Sine, 5);
  const auto positive_square = detecting_signal(ToneOrder::Forward, Timbre::Square, 5);
  const auto reversed = detecting_signal(ToneOrder::Reversed, Timbre::Sine, 6);
  const auto noise = detecting_signal(ToneOrder::None, Timbre::Sine, 7);

  // Scale: an average log-likelihood ratio per frame of r gives the
  // confidence scale * r; bring the positive's best confidence near 0.4.
  int32_t scale = 21474836;  // 0.01 in Q31
  DetectingModel out;
  for (int pass = 0; pass < 8; ++pass) {
    out.file = v5w::write(base_model(t, scale, with_user)).bytes;
    const int16_t pos = best_confidence(out.file, positive);
    // A saturated confidence does not tell how far over it is, so the scale is only cut to a
    // quarter and measured again.
    if (pos >= 32767) {
      scale /= 4;
      continue;
    }
    // Confidence grows in proportion to the scale, so one ratio aims at 13000 (about 0.4 in Q15):
    // a reading of 3250 multiplies the scale by 4. A reading of zero or less gives no usable ratio
    // and ends the loop.
    if (pos > 0 && (pos < 9000 || pos > 18000)) {
      scale = static_cast<int32_t>(std::min(2147483647.0, static_cast<double>(scale) * 13000.0 / pos));
      continue;
    }
    break;
  }
  // The weaker positive and the stronger negative are kept, so the thresholds spread between them
  // suit both timbres and both kinds of negative signal.
  out.positive_confidence = std::min(best_confidence(out.file, positive), best_confidence(out.file, positive_square));
  out.negative_confidence = std::max(best_confidence(out.file, reversed), best_confidence(out.file, noise));
  out.min_length = kMinLength;
  v5w::Model m = base_model(t, scale, with_user);
  m.keywords[0].thresholds = spread(out.negative_confidence, out.positive_confidence);
  if (with_user) {
    // pair_score needs a file that holds the user and impostor states, so the model is written
    // once to measure them and again below with the user thresholds.
    out.file = v5w::write(m).bytes;
    out.user_score = pair_score(out.file, Timbre::Square);
    out.impostor_score = pair_score(out.file, Timbre::Sine);
    m.user_thresholds = spread(out.impostor_score, out.user_score);
  }
  out.file = v5w::write(m).bytes;
  return out;
}

void make_engine_params(const std::vector<uint8_t>& file, uint8_t mode, uint8_t percentage, EngineParams& out) {
  _VoiceWakeupMultiKWParamType& p = out.param;
  p = _VoiceWakeupMultiKWParamType{};
  p.mode = mode;
  p.gain = 256;
  p.epd_rise_level = 1250 << 15;
  // As a signed number this is -2761 << 15, in the same scale as the rise level.
  p.epd_fall_level = static_cast<int32_t>(0xFA9B8000u);
  p.model_data = file.data();
  p.model_size = static_cast<uint32_t>(file.size());
  uint16_t K = 0, A = 0;
  // Reads the model through p, so model_data and model_size must be set first. The counts then
  // size the arrays.
  VoiceWakeupMultiKW_get_num_models(&p, &K, &A);
  out.active.assign(static_cast<size_t>(K) + A, 1);
  out.thresholds.assign(static_cast<size_t>(K) + A, percentage);
  out.levels.assign(static_cast<size_t>(K) + A + 1, 0);
  // param keeps raw pointers into the vectors of `out`. Resizing them, or copying the struct and
  // dropping the original, leaves these pointers dangling.
  p.active_flags = out.active.data();
  p.thresholds = out.thresholds.data();
  p.num_entries = static_cast<uint8_t>(K + A);
}

std::vector<uint8_t> make_large_model(int keywords, int states, int gaussians, uint64_t seed) {
  SynthRandom rnd(seed);
  v5w::Model m;
  m.feature_kind = 0x00010001u;
  m.kw_gmap_scale = 21474836;
  m.frame_skip = 1;
  m.max_frames = 2;
  m.smm_buffer = 10;
  m.forgetting = kDecay;
  // Every keyword state has its own physical state, and the last one is a filler shared by all
  // keywords: 10 keywords of 5 states give 51, with the filler at 50.
  const int N = keywords * states + 1;
  m.kw_counts.assign(static_cast<size_t>(N), static_cast<uint32_t>(gaussians));
  for (int g = 0; g < N * gaussians; ++g) {
    Stats s;
    std::array<int16_t, kDim> x{};
    // Four random frames give each Gaussian a mean and a spread of its own; the seed fixes them
    // all.
    for (int r = 0; r < 4; ++r) {
      for (int i = 0; i < kDim; ++i) x[i] = static_cast<int16_t>(rnd.gaussian() * 600.0);
      s.add(x);
    }
    inner_product_row(s, m.kw_params);
  }
  for (int k = 0; k < keywords; ++k) {
    v5w::Keyword kw;
    kw.name = "large keyword " + std::to_string(k);
    kw.min_len = kMinLength;
    kw.max_len = kMaxLength;
    kw.thresholds.assign(100, 20000);
    kw.rejection_confidence = -32768;
    // State numbers, list positions and duration offsets count across the whole model, not within
    // one keyword, so each is shifted by what earlier keywords added.
    const int base = k * states;
    const int list_base = static_cast<int>(m.keywords.size() == 0 ? 0 : 0);
    (void)list_base;
    kw.prev_lists.push_back(0);
    for (int s = 0; s < states; ++s) {
      v5w::State st;
      st.min_dur = s == 0 ? -1 : 1;
      st.max_dur = 3;
      st.phys = static_cast<uint16_t>(base + s);
      if (s == 0) {
        st.prev = static_cast<int16_t>(base);
      } else {
        // Position of this state's list in the whole predecessor array.
        const int pos = k * (3 * states - 2) + 3 * s - 2;
        st.prev = static_cast<int16_t>(-pos);
        kw.prev_lists.push_back(2);
        kw.prev_lists.push_back(static_cast<int16_t>(base + s - 1));
        kw.prev_lists.push_back(static_cast<int16_t>(base + s));
      }
      st.dur_offset = static_cast<uint16_t>(3 * (base + s));
      // One score for each duration up to max_dur: 0, -4 and -8, so longer stays cost more.
      // dur_offset relies on exactly three per state.
      for (int d = 0; d < 3; ++d) kw.duration_scores.push_back(static_cast<int16_t>(-4 * d));
      kw.states.push_back(st);
    }
    kw.end_states = {static_cast<uint16_t>(base + states - 1)};
    kw.rejection_filler = 32767;
    kw.filler_phys = {static_cast<uint16_t>(N - 1)};
    kw.end = {10, 20, 1, 0, 20};
    m.keywords.push_back(kw);
  }
  // No users, so as in base_model a single background state with one Gaussian keeps the section
  // from being empty.
  m.impostor_flags.assign(static_cast<size_t>(keywords), 0);
  m.user_counts = {1};
  Stats s;
  s.add(std::array<int16_t, kDim>{});
  distance_gaussian(s, m);
  return v5w::write(m).bytes;
}

}  // namespace tsm_test
