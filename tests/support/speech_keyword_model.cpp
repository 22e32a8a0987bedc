#include "support/speech_keyword_model.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "engine/float/fvoice_wakeup_feature_extraction.h"
#include "model/tavrik_user_recording.h"
#include "support/gaussian_fit.h"
#include "support/v5_writer.h"

namespace tsm_test {

const char* const kSpeechKeywordTraining[2] = {"computer_us", "computer_f"};
const char* const kSpeechKeywordHeldOut = "computer_gb";
const char* const kSpeechOtherWords[2] = {"banana_us", "window_f"};
const char* const kSpeechEnrollmentVoice[3] = {"computer_us_slow", "computer_us_fast", "computer_us_low"};
const char* const kSpeechEnrollmentHeldOut = "computer_us_high";

namespace {

constexpr int kDim = 39;
constexpr int kStates = 12;               // keyword states
constexpr double kPi = 3.14159265358979323846;
constexpr double kVarianceFloor = 0.02;   // squared normalised units
constexpr double kFillerVarianceScale = 1.5;  // breadth of the filler's speech Gaussian
constexpr uint32_t kDecay = 0x00800000u;  // forgetting factor, 2^-8 in Q31
constexpr uint16_t kMinLength = 30;
constexpr uint16_t kMaxLength = 150;

// Frame statistics with this model's variance floor.
struct Stats : FrameStats {
  Stats() : FrameStats(kVarianceFloor) {}
};

struct Training {
  Stats states[kStates];
  Stats noise;   // frames outside the word
  Stats speech;  // frames of the word
  Stats voice[2];  // every word frame of each training voice
};

// Normalised features of a recording and the indices of its word frames:
// vector m describes samples [160 m, 160 m + 480), centred on 160 m + 240.
struct Utterance {
  yrk::vector<yrk::vector<short>> frames;
  std::vector<size_t> word;
};

Utterance features_of(const std::vector<int16_t>& pcm, int mode = 0) {
  Utterance u;
  fVoiceWakeupFeatureExtraction fe;
  if (fe.Init() != 0) return u;
  TavrikUserRecording rec(pcm.data(), static_cast<unsigned>(pcm.size()));
  u.frames = fe.ExtractionFeatures(rec, mode);
  for (size_t m = 0; m < u.frames.count; ++m) {
    const size_t centre = 160 * m + 240;
    if (centre >= kSpeechPadSamples && centre + kSpeechPadSamples < pcm.size()) u.word.push_back(m);
  }
  return u;
}

// Log-likelihood of x under the diagonal Gaussian of s.
double log_likelihood(const Stats& s, const short* x) {
  double ll = 0.0;
  for (int i = 0; i < kDim; ++i) {
    const double m = s.mean(i), v = s.var(i), d = x[i] / 2048.0 - m;
    ll += -0.5 * d * d / v - 0.5 * std::log(2.0 * kPi * v);
  }
  return ll;
}

// State of every word frame: a linear split, or the best left-to-right
// alignment (every state at least one frame) under the given states.
std::vector<int> align(const Utterance& u, const Stats* states) {
  const size_t T = u.word.size();
  std::vector<int> path(T);
  if (states == nullptr || T < static_cast<size_t>(kStates)) {
    for (size_t j = 0; j < T; ++j) path[j] = static_cast<int>(j * kStates / std::max<size_t>(T, 1));
    return path;
  }
  const double kDead = -1e300;
  std::vector<double> score(T * kStates, kDead);
  std::vector<int> from(T * kStates, 0);
  for (size_t j = 0; j < T; ++j) {
    const short* x = u.frames[u.word[j]].data;
    for (int s = 0; s < kStates; ++s) {
      const double e = log_likelihood(states[s], x);
      double best = kDead;
      int arg = s;
      if (j == 0) {
        best = s == 0 ? 0.0 : kDead;
      } else {
        best = score[(j - 1) * kStates + s];
        if (s > 0 && score[(j - 1) * kStates + s - 1] > best) {
          best = score[(j - 1) * kStates + s - 1];
          arg = s - 1;
        }
      }
      if (best <= kDead) continue;
      score[j * kStates + s] = best + e;
      from[j * kStates + s] = arg;
    }
  }
  int s = kStates - 1;
  for (size_t j = T; j-- > 0;) {
    path[j] = s;
    s = from[j * kStates + s];
  }
  return path;
}

// Keyword states by alignment (a linear split refined by a few rounds of
// realignment), the filler from the frames outside and inside the words,
// and the word frames of each voice.
Training train() {
  Training t;
  Utterance u[2];
  for (int v = 0; v < 2; ++v) u[v] = features_of(load_speech_fixture(kSpeechKeywordTraining[v]));
  Stats states[kStates];
  for (int round = 0; round < 4; ++round) {
    Stats next[kStates];
    for (int v = 0; v < 2; ++v) {
      const std::vector<int> path = align(u[v], round == 0 ? nullptr : states);
      for (size_t j = 0; j < path.size(); ++j) next[path[j]].add(u[v].frames[u[v].word[j]].data);
    }
    for (int s = 0; s < kStates; ++s) states[s] = next[s];
  }
  for (int s = 0; s < kStates; ++s) t.states[s] = states[s];
  for (int v = 0; v < 2; ++v) {
    size_t w = 0;
    for (size_t m = 0; m < u[v].frames.count; ++m) {
      const short* x = u[v].frames[m].data;
      if (w < u[v].word.size() && u[v].word[w] == m) {
        t.speech.add(x);
        t.voice[v].add(x);
        ++w;
      } else {
        t.noise.add(x);
      }
    }
  }
  return t;
}

// Background user state: one Gaussian of the frames around the words and
// kSpeechUbmGaussians of the word frames, split by a few rounds of k-means
// (seeded with frames spread evenly over the word frames), all on
// mean-and-variance features of the five original fixtures.
void train_background(v5w::Model& m) {
  std::vector<std::array<int16_t, kDim>> words;
  Stats noise;
  std::vector<const char*> names(std::begin(kSpeechKeywordTraining), std::end(kSpeechKeywordTraining));
  names.push_back(kSpeechKeywordHeldOut);
  for (const char* n : kSpeechOtherWords) names.push_back(n);
  for (const char* n : names) {
    const Utterance u = features_of(load_speech_fixture(n), 1);
    size_t w = 0;
    for (size_t f = 0; f < u.frames.count; ++f) {
      const short* x = u.frames[f].data;
      if (w < u.word.size() && u.word[w] == f) {
        std::array<int16_t, kDim> a;
        std::copy(x, x + kDim, a.begin());
        words.push_back(a);
        ++w;
      } else {
        noise.add(x);
      }
    }
  }
  constexpr int G = kSpeechUbmGaussians;
  std::vector<std::array<double, kDim>> centres(G);
  for (int g = 0; g < G; ++g) {
    const auto& x = words.empty() ? std::array<int16_t, kDim>{} : words[(2 * g + 1) * words.size() / (2 * G)];
    for (int i = 0; i < kDim; ++i) centres[g][i] = x[i] / 2048.0;
  }
  std::vector<Stats> parts(G);
  for (int round = 0; round < 8; ++round) {
    parts.assign(G, Stats());
    for (const auto& x : words) {
      int best = 0;
      double bestDistance = 1e300;
      for (int g = 0; g < G; ++g) {
        double d = 0.0;
        for (int i = 0; i < kDim; ++i) d += (x[i] / 2048.0 - centres[g][i]) * (x[i] / 2048.0 - centres[g][i]);
        if (d < bestDistance) {
          bestDistance = d;
          best = g;
        }
      }
      parts[best].add(x);
    }
    for (int g = 0; g < G; ++g) {
      for (int i = 0; i < kDim; ++i) centres[g][i] = parts[g].mean(i);
    }
  }
  m.user_counts = {static_cast<uint32_t>(G + 1)};
  distance_gaussian(noise, m);
  for (int g = 0; g < G; ++g) distance_gaussian(parts[g], m);
}

}  // namespace

std::vector<uint8_t> make_speech_keyword_model(const SpeechModelOptions& options) {
  const Training t = train();

  v5w::Model m;
  // Mean-and-range features for the keyword; for users too, except over a
  // background state (mean-and-variance features).
  m.feature_kind = options.with_background && !options.with_user ? 0x00000001u : 0x00010001u;
  m.kw_gmap_scale = options.scale;
  m.kw_gmap_ratio = 1 << 28;
  m.frame_skip = 0;
  m.max_frames = 2;
  m.smm_buffer = 10;
  m.forgetting = kDecay;
  // Keyword states one Gaussian each; the filler two: the noise and a broad
  // Gaussian of the word's frames.
  m.kw_counts.assign(kStates, 1);
  m.kw_counts.push_back(2);
  for (int s = 0; s < kStates; ++s) inner_product_row(t.states[s], m.kw_params);
  inner_product_row(t.noise, m.kw_params);
  inner_product_row(t.speech, m.kw_params, kFillerVarianceScale);

  v5w::Keyword kw;
  kw.name = kSpeechKeywordName;
  kw.min_len = kMinLength;
  kw.max_len = kMaxLength;
  kw.thresholds.assign(100, options.keyword_threshold);
  kw.rejection_confidence = -32768;  // no rejection
  // Left-to-right chain: state 0 is its own predecessor and may start from
  // the filler; state s lists s - 1 and itself (lists at 3 s - 2).
  kw.prev_lists.push_back(0);
  for (int s = 0; s < kStates; ++s) {
    v5w::State st;
    st.prev = static_cast<int16_t>(s == 0 ? 0 : -(3 * s - 2));
    st.min_dur = s == 0 ? -1 : 1;
    st.max_dur = 1;
    st.dur_offset = static_cast<uint16_t>(s);
    st.phys = static_cast<uint16_t>(s);
    kw.states.push_back(st);
    kw.duration_scores.push_back(0);
    if (s > 0) {
      kw.prev_lists.push_back(2);
      kw.prev_lists.push_back(static_cast<int16_t>(s - 1));
      kw.prev_lists.push_back(static_cast<int16_t>(s));
    }
  }
  kw.end_states = {static_cast<uint16_t>(kStates - 1)};
  kw.rejection_filler = 32767;
  kw.filler_phys = {static_cast<uint16_t>(kStates)};
  kw.end = {10, 20, 1, 0, 20};
  kw.rejection_window = 50;
  std::copy(options.user_threshold_seeds.begin(), options.user_threshold_seeds.end(), kw.seeds.begin());
  m.keywords.push_back(kw);

  if (options.with_user) {
    m.users = {kSpeechUserName};
    m.association = {1};
    m.pair_states = {0};
    m.impostor_flags = {1, 0};
    m.impostor_states = {1};
    m.update_counters = {0};
    m.user_thresholds.assign(100, options.user_threshold);
    m.user_counts = {1, 1};
    distance_gaussian(t.voice[0], m);
    distance_gaussian(t.voice[1], m);
  } else if (options.with_background) {
    m.impostor_flags = {1};
    m.impostor_states = {0};
    train_background(m);
  } else {
    m.impostor_flags = {0};
    m.user_counts = {1};
    distance_gaussian(t.noise, m);
  }
  return v5w::write(m).bytes;
}

}  // namespace tsm_test
