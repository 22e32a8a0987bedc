// Shared pieces of the user-defined-keyword tests: loading a built blob
// into the parser, both Gaussian sets and the decoder, decoding feature
// rows, and the pruning switch of the parameter store.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "params/param_keys.h"
#include "params/param_parser.h"
#include "support/param_blob_writer.h"
#include "udk/fst_decoder.h"
#include "udk/gmms.h"
#include "udk/language_model_loader.h"
#include "udk/language_model_parser.h"

namespace udk_test {

struct LoadedLm {
  std::vector<uint8_t> blob;  // the loaded copy (heap, 16-byte aligned)
  LanguageModelParser parser;
  Gmms gmm1;
  Gmms gmm2;
  FstDecoder decoder;

  int load(const std::vector<uint8_t>& bytes, float scale = -5.0f, float offset = 1.0f) {
    blob = bytes;
    return udkLoadLanguageModel(blob.empty() ? nullptr : blob.data(), blob.size(), scale, offset, parser, gmm1,
                                gmm2, decoder);
  }
};

// Decodes rows (each D floats) from frame 0 and reads the result after the
// last accepted frame. Returns the score.
inline float decode(FstDecoder& d, std::vector<std::vector<float>>& rows, yrk::vector<int>& labels,
                    yrk::vector<int>& frames) {
  d.reinit();
  int last = -1;
  for (size_t t = 0; t < rows.size(); ++t) {
    if (d.process(static_cast<int>(t), rows[t].data()) == 0) last = static_cast<int>(t);
  }
  return d.computeResult(last, labels, frames);
}

inline std::vector<int> to_std(const yrk::vector<int>& v) { return std::vector<int>(v.begin(), v.end()); }

inline void put_i32(std::vector<uint8_t>& b, size_t at, int32_t v) { memcpy(b.data() + at, &v, 4); }
inline void put_i16(std::vector<uint8_t>& b, size_t at, int16_t v) { memcpy(b.data() + at, &v, 2); }

// Sets the decoder's pruning switch for one scope.
class PruningSwitch {
public:
  explicit PruningSwitch(bool on) {
    test_support::ParamBlobWriter w;
    w.scalar<uint8_t>(param_keys::fst_decoder_beam_pruning.key, 'b', on ? 1 : 0);
    blob_ = w.blob();
    ParamParserSingleton::createInstance(blob_.data(), static_cast<unsigned>(blob_.size()));
  }
  ~PruningSwitch() { ParamParserSingleton::destroyInstance(); }

private:
  std::vector<uint8_t> blob_;
};

}  // namespace udk_test
