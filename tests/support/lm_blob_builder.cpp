/*
 * Turns language-model parts held in memory into the byte blob the tests load, and builds
 * phone-loop models to fill it. The random and the speech-fitted builders both prepare Gaussians
 * and hand them to make_phone_loop, which numbers GMM states, FST states and symbols so that one
 * number serves for all three. build then writes the header, the two GMM blocks and the FST block
 * in one pass, noting each offset just before it appends that piece. The speech builder gets its
 * frames from udk_features, and a recording that fails to load ends it early with an empty
 * builder.
 */
#include "support/lm_blob_builder.h"

#include <string.h>

#include <algorithm>
#include <cmath>

#include "engine/voice_wakeup_feature_extraction.h"
#include "model/tavrik_user_recording.h"
#include "support/audio_synth.h"
#include "support/speech_keyword_model.h"

namespace tsm_test {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Out {
  std::vector<uint8_t> b;
  void u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  // Shifting the unsigned copy gives the same low-byte-first order on any host, negative values
  // included: -2 is written FE FF FF FF.
  void i32(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(u >> (8 * k)));
  }
  void f32(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    i32(static_cast<int32_t>(u));
  }
};

// Each property is a separate run over all the states, not a record per Gaussian. Two states with
// 1 and 2 Gaussians at dim 39 give the counts 2, 3, 39, then first indices 0, 1, sizes 1, 2, then
// 3 gconsts, 117 means and 117 inverse variances.
void write_gmm(Out& o, const LmGmm& g) {
  int32_t total = 0;
  for (const auto& s : g.states) total += static_cast<int32_t>(s.size());
  o.i32(static_cast<int32_t>(g.states.size()));
  o.i32(total);
  o.i32(g.dim);
  int32_t first = 0;
  for (const auto& s : g.states) {
    o.i32(first);
    first += static_cast<int32_t>(s.size());
  }
  for (const auto& s : g.states) o.i32(static_cast<int32_t>(s.size()));
  for (const auto& s : g.states)
    for (const auto& gs : s) o.f32(gs.gconst);
  // Every row must be exactly dim values long or the later rows would shift, so a short mean is
  // padded with 0 and a long one is cut. The inverse variances below are padded with 1, a unit
  // variance.
  for (const auto& s : g.states)
    for (const auto& gs : s)
      for (int d = 0; d < g.dim; ++d) o.f32(d < static_cast<int>(gs.mean.size()) ? gs.mean[d] : 0.0f);
  for (const auto& s : g.states)
    for (const auto& gs : s)
      for (int d = 0; d < g.dim; ++d) o.f32(d < static_cast<int>(gs.invvar.size()) ? gs.invvar[d] : 1.0f);
}

}  // namespace

// Each variance must be above zero, as it is both divided by and passed to log. The sum is kept in
// double and narrowed once at the end; two unit variances give about 3.676.
LmGaussian lm_gaussian(const std::vector<float>& mean, const std::vector<float>& var) {
  LmGaussian g;
  g.mean = mean;
  double c = 0.0;
  for (float v : var) {
    g.invvar.push_back(static_cast<float>(1.0 / v));
    c += std::log(2.0 * kPi * v);
  }
  g.gconst = static_cast<float>(c);
  return g;
}

std::vector<uint8_t> LmBlobBuilder::build(LmLayout* layout) const {
  Out o;
  LmLayout l;
  const char magic[8] = {'L', 'M', 'F', 'O', 'R', 'U', 'D', 'K'};
  o.b.insert(o.b.end(), magic, magic + 8);
  o.u16(locale);
  o.u16(word_a);
  o.u16(word_b);
  // Pads the header to 16 bytes (8 of magic and four 16-bit fields), so the first GMM block starts
  // at offset 16.
  o.u16(0);
  l.gmm1 = o.b.size();
  write_gmm(o, gmm1);
  l.gmm2 = o.b.size();
  write_gmm(o, gmm2);

  // Table: per state its arc count and arc indices; arcs numbered state by
  // state in order.
  std::vector<int32_t> table;
  std::vector<LmArc> arcs;
  for (int s = 0; s < fst.states; ++s) {
    // A state's position is the index of its arc count in the table, so it depends on the arcs of
    // the states before it. With 2 arcs in state 0 and 1 in state 1 the table is 2, 0, 1, 1, 2 and
    // the positions are 0 and 3.
    l.statePositions.push_back(table.size());
    const std::vector<LmArc> none;
    // A state past the end of fst.arcs counts as having no arcs and still gets its table entry.
    const auto& list = s < static_cast<int>(fst.arcs.size()) ? fst.arcs[s] : none;
    table.push_back(static_cast<int32_t>(list.size()));
    for (const auto& a : list) {
      table.push_back(static_cast<int32_t>(arcs.size()));
      arcs.push_back(a);
    }
  }
  l.fst = o.b.size();
  o.i32(fst.states);
  l.table = o.b.size();
  o.i32(static_cast<int32_t>(table.size()));
  for (int32_t v : table) o.i32(v);
  l.finals = o.b.size();
  o.i32(static_cast<int32_t>(fst.finals.size()));
  for (int f : fst.finals) o.i32(static_cast<int32_t>(l.statePositions.at(f)));
  l.arcs = o.b.size();
  o.i32(static_cast<int32_t>(arcs.size()));
  for (const auto& a : arcs) {
    o.u16(static_cast<uint16_t>(a.input));
    o.u16(static_cast<uint16_t>(a.output));
    o.f32(a.weight);
    // Destinations can be translated only now that the table is complete, since an arc may point
    // to a later state. at() throws for a state index outside the FST, here and for the finals.
    o.i32(static_cast<int32_t>(l.statePositions.at(a.dest)));
  }
  l.symbols = o.b.size();
  o.i32(static_cast<int32_t>(fst.symbols.size()));
  int32_t offset = 0;
  for (const auto& name : fst.symbols) {
    o.i32(offset);
    // The added 1 is the terminating zero: after "<eps>" the next name starts at 6. The last sum
    // is the size of the string area and is written as its length field.
    offset += static_cast<int32_t>(name.size() + 1);
  }
  l.area = o.b.size();
  o.i32(offset);
  for (const auto& name : fst.symbols) {
    o.b.insert(o.b.end(), name.begin(), name.end());
    o.b.push_back(0);
  }
  if (layout != nullptr) *layout = l;
  return o.b;
}

// names and phones must have equal lengths, because the pause is appended to both and they are
// then read with one index. All Gaussians are expected to have the background's dimension;
// write_gmm pads or cuts others.
LmBlobBuilder make_phone_loop(const std::vector<std::string>& names,
                              const std::vector<std::array<LmGaussian, 3>>& phones,
                              const std::array<LmGaussian, 3>& pause, const LmGaussian& background,
                              float phone_cost) {
  LmBlobBuilder b;
  const int dim = static_cast<int>(background.mean.size());
  b.gmm1.dim = dim;
  b.gmm2.dim = dim;
  const LmGaussian placeholder = lm_gaussian(std::vector<float>(dim, 0.0f), std::vector<float>(dim, 1.0f));
  b.gmm1.states.push_back({placeholder});
  b.gmm2.states.push_back({placeholder});
  b.gmm2.states.push_back({background});
  b.fst.symbols.push_back("<eps>");

  std::vector<std::array<LmGaussian, 3>> all = phones;
  std::vector<std::string> allNames = names;
  all.push_back(pause);
  allNames.push_back("sp");
  const int P = static_cast<int>(all.size());
  // The pause counts as one of the P phones, and the hub adds one state: two phones give P = 3 and
  // 10 states, with the pause in states 7 to 9.
  b.fst.states = 1 + 3 * P;
  b.fst.arcs.resize(b.fst.states);
  b.fst.finals = {0};
  const float zero = lm_raw_weight(0.0f);
  for (int p = 0; p < P; ++p) {
    for (int k = 0; k < 3; ++k) {
      b.gmm1.states.push_back({all[p][k]});
      // With "<eps>" at index 0, this name lands at index 1 + 3p + k, the same number as its GMM 1
      // state and its label. The pushes must stay in step for that to hold.
      b.fst.symbols.push_back("ST_" + allNames[p] + "_" + std::to_string(k + 2) + "_1");
    }
    const int16_t first = static_cast<int16_t>(1 + 3 * p);
    b.fst.arcs[0].push_back({first, first, zero, first});
    for (int k = 0; k < 3; ++k) {
      const int16_t s = static_cast<int16_t>(first + k);
      // The self-loop consumes the state's label but outputs 0, so a label is output once, on
      // entry, however long the state lasts. State numbers are stored as int16_t, which limits the
      // loop to 32767.
      b.fst.arcs[s].push_back({s, 0, zero, s});
      if (k < 2) b.fst.arcs[s].push_back({static_cast<int16_t>(s + 1), static_cast<int16_t>(s + 1), zero, s + 1});
    }
    // The cost sits on the return arc alone, so it is charged once per phone passed. A cost of -10
    // is stored as 1, which loads as (1 + 1) * -5 = -10.
    b.fst.arcs[first + 2].push_back({0, 0, lm_raw_weight(phone_cost), 0});
  }
  return b;
}

LmBlobBuilder make_random_phone_loop(int phones, uint64_t seed) {
  test_support::SynthRandom rnd(seed);
  const int dim = 39;
  // The values depend on the order of the draws, so adding or moving one changes the models that
  // existing seeds give.
  auto random_gaussian = [&]() {
    std::vector<float> mean(dim), var(dim);
    for (int d = 0; d < dim; ++d) {
      mean[d] = rnd.uniform();
      var[d] = 0.2f + 0.3f * (rnd.uniform() + 1.0f);
    }
    return lm_gaussian(mean, var);
  };
  std::vector<std::array<LmGaussian, 3>> ph(phones);
  std::vector<std::string> names;
  for (int p = 0; p < phones; ++p) {
    for (auto& g : ph[p]) g = random_gaussian();
    names.push_back("p" + std::to_string(p));
  }
  std::array<LmGaussian, 3> pause = {random_gaussian(), random_gaussian(), random_gaussian()};
  return make_phone_loop(names, ph, pause, random_gaussian(), -10.0f);
}

std::vector<std::vector<float>> udk_features(const std::vector<int16_t>& pcm) {
  std::vector<std::vector<float>> rows;
  VoiceWakeupFeatureExtraction fe;
  if (fe.Init() != 0 || pcm.empty()) return rows;
  TavrikUserRecording rec(pcm.data(), static_cast<unsigned>(pcm.size()));
  const TavrikAudioFeatureBuffer buf = fe.ExtractionFeatures(rec, 0);
  for (unsigned f = 0; f < buf.getNumFrames(); ++f) {
    yrk::vector<float> v;
    buf.getFloatFeature(f, v);
    rows.emplace_back(v.begin(), v.end());
  }
  return rows;
}

LmBlobBuilder make_speech_phone_loop(const std::vector<std::string>& fixtures, int phones_per_word,
                                     std::vector<std::string>* names) {
  const int dim = 39;
  // Keeps running sums from which mean and variance follow as E[x] and E[x²] - E[x]². The values 1
  // and 3 give sums 4 and 10, so mean 2 and variance 5 - 4 = 1.
  struct Acc {
    std::vector<double> sum = std::vector<double>(39, 0.0), sq = std::vector<double>(39, 0.0);
    int n = 0;
    void add(const std::vector<float>& x) {
      for (int d = 0; d < 39; ++d) {
        sum[d] += x[d];
        sq[d] += static_cast<double>(x[d]) * x[d];
      }
      ++n;
    }
    std::vector<float> mean() const {
      std::vector<float> m(39);
      for (int d = 0; d < 39; ++d) m[d] = n ? static_cast<float>(sum[d] / n) : 0.0f;
      return m;
    }
    std::vector<float> var(double scale, double floor) const {
      std::vector<float> v(39);
      for (int d = 0; d < 39; ++d) {
        const double m = n ? sum[d] / n : 0.0;
        // The floor keeps the variance above zero even for constant data or rounding below zero,
        // which lm_gaussian needs for its division. With no frames the variance before scaling is
        // taken as 1.
        v[d] = static_cast<float>(std::max(floor, scale * (n ? sq[d] / n - m * m : 1.0)));
      }
      return v;
    }
  };
  std::vector<std::vector<Acc>> pieces;  // per phone, per state
  std::vector<std::string> phoneNames;
  Acc speech, noise;
  for (const auto& name : fixtures) {
    const std::vector<int16_t> pcm = load_speech_fixture(name);
    if (pcm.empty()) return LmBlobBuilder();
    const auto rows = udk_features(pcm);
    std::vector<size_t> word;
    for (size_t m = 0; m < rows.size(); ++m) {
      const size_t centre = 160 * m + 240;
      // Frames centred in the padding at either end train the noise model, the rest the word. The
      // pad is added to centre instead of subtracted from the size, because an unsigned
      // subtraction would wrap on a short clip.
      if (centre >= kSpeechPadSamples && centre + kSpeechPadSamples < pcm.size()) {
        word.push_back(m);
      } else {
        noise.add(rows[m]);
      }
    }
    const int S = 3 * phones_per_word;
    std::vector<Acc> states(S);
    for (size_t j = 0; j < word.size(); ++j) {
      // Splits the frames evenly and stays below S: with 30 frames and S = 9, frames 0 to 3 go to
      // state 0 and frame 29 to state 8. With fewer frames than states, some states get none and
      // keep a zero mean.
      const size_t s = j * S / word.size();
      states[s].add(rows[word[j]]);
      speech.add(rows[word[j]]);
    }
    for (int p = 0; p < phones_per_word; ++p) {
      pieces.push_back({states[3 * p], states[3 * p + 1], states[3 * p + 2]});
      phoneNames.push_back(name + std::to_string(p));
    }
  }
  // All phone states share half the overall speech variance, so they differ only in their means
  // and in no case rest on the spread of a few frames.
  const std::vector<float> pooled = speech.var(0.5, 1e-3);
  std::vector<std::array<LmGaussian, 3>> phones;
  for (const auto& ph : pieces) {
    std::array<LmGaussian, 3> a;
    for (int k = 0; k < 3; ++k) a[k] = lm_gaussian(ph[k].mean(), pooled);
    phones.push_back(a);
  }
  const LmGaussian quiet = lm_gaussian(noise.mean(), noise.var(1.0, 1e-3));
  const std::array<LmGaussian, 3> pause = {quiet, quiet, quiet};
  std::vector<float> broadMean = speech.mean();
  // The background covers the word frames of all fixtures with their full variance, so it is
  // broader than a phone state and scores lower near that state's mean.
  const LmGaussian background = lm_gaussian(broadMean, speech.var(1.0, 1e-3));
  if (names != nullptr) *names = phoneNames;
  (void)dim;
  return make_phone_loop(phoneNames, phones, pause, background, -20.0f);
}

}  // namespace tsm_test
