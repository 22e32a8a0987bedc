// Language-model blobs for the user-defined-keyword tests, written byte by
// byte in the blob's layout without the library's parser: header
// ("LMFORUDK", locale, two words), GMM block 1, GMM block 2, FST block.
// States, arcs and finals are given by state index; build() turns them into
// state-table positions.
//
// Phone loops: a final hub state 0 enters every phone on the label of the
// phone's first state; each phone is three self-looping states, each entry
// emitting its state's label, and the last one returns to the hub on an
// epsilon arc. GMM 1 state 0 is a placeholder (label 0 is reserved);
// phone p owns states 1 + 3p .. 3 + 3p named "ST_<phone>_<2..4>_1". The
// short pause is the phone "sp" ("ST_sp_2_1", "ST_sp_3_1", "ST_sp_4_1").
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace tsm_test {

struct LmGaussian {
  float gconst = 0.0f;
  std::vector<float> mean;
  std::vector<float> invvar;
};

// A Gaussian given as stored.
inline LmGaussian lm_gaussian_raw(float gconst, std::vector<float> mean, std::vector<float> invvar) {
  LmGaussian g;
  g.gconst = gconst;
  g.mean = std::move(mean);
  g.invvar = std::move(invvar);
  return g;
}

// A diagonal Gaussian with a proper normaliser: gconst = sum log(2 pi var).
LmGaussian lm_gaussian(const std::vector<float>& mean, const std::vector<float>& var);

struct LmGmm {
  int dim = 39;
  std::vector<std::vector<LmGaussian>> states;  // each state's Gaussians, in order
};

struct LmArc {
  int16_t input = 0;
  int16_t output = 0;
  float weight = 0.0f;  // raw; the decoder loads (w + 1) * -5 on the creation road
  int32_t dest = 0;     // state index
};

struct LmFst {
  int states = 0;
  std::vector<std::vector<LmArc>> arcs;  // each state's arcs
  std::vector<int> finals;               // state indices
  std::vector<std::string> symbols;
};

// Where the pieces of the last built blob start (byte offsets).
struct LmLayout {
  size_t gmm1 = 0, gmm2 = 0, fst = 0;
  size_t table = 0;    // the table length field
  size_t finals = 0;   // the final count field
  size_t arcs = 0;     // the arc count field
  size_t symbols = 0;  // the symbol count field
  size_t area = 0;     // the string area size field
  std::vector<size_t> statePositions;  // table position of each state
};

struct LmBlobBuilder {
  uint16_t locale = 0x409;
  uint16_t word_a = 0;
  uint16_t word_b = 0;
  LmGmm gmm1;
  LmGmm gmm2;
  LmFst fst;

  std::vector<uint8_t> build(LmLayout* layout = nullptr) const;
};

// Raw weight that loads as `cost` (a negative score) with scale -5, offset 1.
inline float lm_raw_weight(float cost) { return -cost / 5.0f - 1.0f; }

// A phone loop over the phones' three state Gaussians each and a short
// pause; GMM 2 holds a placeholder state 0 and `background` as state 1.
// phone_cost is added (as a loaded weight, <= 0) on every return to the hub.
LmBlobBuilder make_phone_loop(const std::vector<std::string>& names,
                              const std::vector<std::array<LmGaussian, 3>>& phones,
                              const std::array<LmGaussian, 3>& pause, const LmGaussian& background,
                              float phone_cost);

// A phone loop of `phones` phones with seeded random 39-value Gaussians.
LmBlobBuilder make_random_phone_loop(int phones, uint64_t seed);

// The library's mode-0 features (fixed-point front end and range normaliser,
// value / 2048) of a recording, one 39-value row per frame.
std::vector<std::vector<float>> udk_features(const std::vector<int16_t>& pcm);

// A phone loop fitted to spoken words of tests/data/speech: each word's
// frames are split in time into phones_per_word phones of three states
// (means of each piece, one pooled variance), the short pause and the
// background are fitted to the noise around the words. names receives the
// word and phone index of each phone ("computer_us:3"). Empty when a fixture
// is missing.
LmBlobBuilder make_speech_phone_loop(const std::vector<std::string>& fixtures, int phones_per_word,
                                     std::vector<std::string>* names = nullptr);

}  // namespace tsm_test
