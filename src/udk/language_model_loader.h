// Loading a language-model blob in its reading order: the header
// (LanguageModelParser), GMM 1 at the payload, GMM 2 just after it, then the
// FST block just after GMM 2, every read bounded by the blob's size. The
// phone-state models (GMM 1) score 39-value feature frames; the background
// models (GMM 2) share that dimension and hold at least the two states the
// keyword writer reads. The decoder is left scoring with GMM 1.
#pragma once

#include "udk/fst_decoder.h"
#include "udk/gmms.h"
#include "udk/language_model_parser.h"

// blob: size bytes, 4-byte aligned and writable (the mean update rewrites
// GMM 1 inside it); it must outlive the objects. 1 loaded, 0 refused (a
// wrong magic, a block that runs past the end or breaks its own rules, a
// dimension other than 39, a GMM 2 of fewer than 2 states, or an FST label
// that is not a GMM 1 state).
int udkLoadLanguageModel(unsigned char* blob, unsigned long size, float scale, float offset,
                         LanguageModelParser& parser, Gmms& gmm1, Gmms& gmm2, FstDecoder& decoder);
