// User-defined keyword creator.
#include "udk/user_defined_keyword_creator.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "api/keyword_detection_runner.h"
#include "api/noise_profiles.h"
#include "engine/voice_wakeup_feature_extraction.h"
#include "params/param_keys.h"
#include "udk/fst_decoder.h"
#include "udk/gmms.h"
#include "udk/language_model_loader.h"
#include "udk/language_model_parser.h"
#include "udk/udk_thresholds.h"

namespace {

// Creates a keyword model from a speaker's recordings with the help of a language model. init
// copies the language-model blob and loads the decoder and both Gaussian sets from that copy;
// release drops them all together. createUserDefinedKeyword decodes the recordings into labels,
// adapts gmm1 to the recordings and their noisy copies, writes the model, and then scores the same
// audio with it to fit the thresholds. The mock variants write a model without adapting or
// fitting. The threshold methods pass the constants held here on to the udk functions.
constexpr float kForgettingFactor = 0.0625f;
// The position in this list is also the index into shortPauseIds, and the ids are matched and
// appended in this order.
constexpr const char* kShortPauseNames[3] = {"ST_sp_2_1", "ST_sp_3_1", "ST_sp_4_1"};
// Labels of the short-pause triple framing a keyword at each end.
constexpr unsigned long kFrameLabels = 3;
// Most labels a mock keyword may have.
constexpr unsigned long kMaxMockLabels = 16384;

// The feature frame as GMM input: at least the 39 values the Gaussians read.
void frameOf(const TavrikAudioFeatureBuffer& features, unsigned f, yrk::vector<float>& x) {
    features.getFloatFeature(f, x);
    if (x.size() < VWFE_DIM) x.resize(VWFE_DIM);
}

bool startsWith(const yrk::vector<int>& seq, const int32_t* triple) {
    // The length test must stay first, as it guards the three reads that follow.
    return seq.size() >= kFrameLabels && seq[0] == triple[0] && seq[1] == triple[1] && seq[2] == triple[2];
}

bool endsWith(const yrk::vector<int>& seq, const int32_t* triple) {
    const unsigned long n = seq.size();
    return n >= kFrameLabels && seq[n - 3] == triple[0] && seq[n - 2] == triple[1] && seq[n - 1] == triple[2];
}

// The framed sequence without its short-pause triples; empty when nothing
// lies between them.
void innerOf(const yrk::vector<int>& framed, yrk::vector<int>& inner) {
    // Seven labels are the least that leave something inside: three, one and three.
    if (framed.size() < 2 * kFrameLabels + 1) return;
    // Written as a sum because subtracting from an unsigned size could wrap around. Appends, so
    // inner should arrive empty; of eight labels, those at 3 and 4 are copied.
    for (unsigned long i = kFrameLabels; i + kFrameLabels < framed.size(); ++i) inner.push_back(framed[i]);
}

}  // namespace

namespace udk {

// A triple already present at an end is not doubled. An empty sequence becomes two triples, six
// labels with nothing between them, while a sequence that is just one triple satisfies both tests
// and stays at three labels.
void frameWithShortPause(const yrk::vector<int>& seq, const int32_t* pause, yrk::vector<int>& out) {
    if (!startsWith(seq, pause)) {
        for (unsigned long k = 0; k < kFrameLabels; ++k) out.push_back(pause[k]);
    }
    for (unsigned long i = 0; i < seq.size(); ++i) out.push_back(seq[i]);
    if (!endsWith(seq, pause)) {
        for (unsigned long k = 0; k < kFrameLabels; ++k) out.push_back(pause[k]);
    }
}

}  // namespace udk

// The parser may be null when its allocation fails; init checks for that. The decoder and the
// Gaussians stay null until init succeeds.
UserDefinedKeywordCreator::UserDefinedKeywordCreator()
    : decoder(nullptr),
      gmm1(nullptr),
      gmm2(nullptr),
      parser(new (std::nothrow) LanguageModelParser()),
      modelCopy(nullptr),
      modelSize(0),
      a(param_keys::read(param_keys::udk_creator_mid_threshold_weight)),
      b(param_keys::read(param_keys::udk_creator_mid_threshold_std_factor)),
      c(param_keys::read(param_keys::udk_creator_mid_threshold_divisor)),
      shortPauseIds{-1, -1, -1},
      forgettingFactor(kForgettingFactor),
      weightScale(0.0f),
      weightOffset(0.0f),
      relevance(0.0f) {}

// The parser is deleted here and not in release, because it is kept across repeated init calls.
UserDefinedKeywordCreator::~UserDefinedKeywordCreator() {
    release();
    delete parser;
}

// The decoder and the Gaussians point into modelCopy, so they go before it is freed. Clearing
// every pointer lets init and the destructor call this again.
void UserDefinedKeywordCreator::release() {
    delete decoder;
    decoder = nullptr;
    delete gmm1;
    gmm1 = nullptr;
    delete gmm2;
    gmm2 = nullptr;
    free(modelCopy);
    modelCopy = nullptr;
    modelSize = 0;
}

// Returns 1 for success and 0 for failure, the reverse of the create methods. The previous
// language model is dropped first, so it is gone even when the new one is refused.
int UserDefinedKeywordCreator::init(tavrik_language_model_type* lm, float scale, float offset, float rel) {
    release();
    weightScale = scale;
    weightOffset = offset;
    relevance = rel;
    if (parser == nullptr || lm == nullptr || lm->data == nullptr || lm->size == 0) return 0;
    decoder = new (std::nothrow) FstDecoder();
    gmm1 = new (std::nothrow) Gmms();
    gmm2 = new (std::nothrow) Gmms();
    // The copy is the blob the Gaussians and the FST point into; the mean
    // update rewrites it, never the caller's blob.
    modelCopy = static_cast<uint8_t*>(malloc(lm->size));
    if (decoder == nullptr || gmm1 == nullptr || gmm2 == nullptr || modelCopy == nullptr) {
        release();
        return 0;
    }
    // After this copy the caller's blob is no longer needed by this object.
    memcpy(modelCopy, lm->data, lm->size);
    modelSize = lm->size;
    if (udkLoadLanguageModel(modelCopy, modelSize, scale, offset, *parser, *gmm1, *gmm2, *decoder) != 1) {
        release();
        return 0;
    }
    gmm1->relevance = rel;
    gmm2->relevance = rel;
    // Read again, so that the values in the store at this moment replace those taken by the
    // constructor.
    a = param_keys::read(param_keys::udk_creator_mid_threshold_weight);
    b = param_keys::read(param_keys::udk_creator_mid_threshold_std_factor);
    c = param_keys::read(param_keys::udk_creator_mid_threshold_divisor);
    return 1;
}

TavrikAudioFeatureBuffer UserDefinedKeywordCreator::featuresOf(const TavrikUserRecording& recording) {
    VoiceWakeupFeatureExtraction extractor;
    // A failure is not reported as a status: the caller gets a default buffer.
    if (extractor.Init() != 0) return TavrikAudioFeatureBuffer();
    return extractor.ExtractionFeatures(recording, 0);
}

void UserDefinedKeywordCreator::getStateSequence(FstDecoder* d, const TavrikAudioFeatureBuffer& features,
                                                 yrk::vector<int>& labels, yrk::vector<int>& frames) {
    const unsigned N = features.getNumFrames();
    // Returns without touching labels, and callers treat the empty sequence as nothing decoded.
    if (d == nullptr || N == 0) return;
    // Frames past kMaxFrames are not decoded; accumulate gives them to the last label instead.
    const unsigned used = N < static_cast<unsigned>(FstDecoder::kMaxFrames) ? N : FstDecoder::kMaxFrames;
    // One decoder serves many recordings, so the state of the previous one has to be cleared
    // before frame 0.
    d->reinit();
    yrk::vector<float> x;
    for (unsigned i = 0; i < used; ++i) {
        frameOf(features, i, x);
        d->process(static_cast<int>(i), x.data);
    }
    d->computeResult(static_cast<int>(used) - 1, labels, frames);
}

void UserDefinedKeywordCreator::getStateSequence(const TavrikAudioFeatureBuffer& features, yrk::vector<int>& labels) {
    yrk::vector<int> frames;
    getStateSequence(decoder, features, labels, frames);
}

// Aligns one recording to the keyword's labels and feeds each frame to gmm1 under the label that
// covers it. Gives 1 when nothing was decoded, which ends the adaptation loop of the caller.
int UserDefinedKeywordCreator::accumulate(const TavrikAudioFeatureBuffer& features, FstDecoder* keywordDecoder) {
    yrk::vector<int> labels, starts;
    getStateSequence(keywordDecoder, features, labels, starts);
    const unsigned long n = labels.size();
    if (n == 0 || gmm1 == nullptr || starts.size() != n) return 1;
    const long N = features.getNumFrames();
    // Label i covers its start frame up to the next label's start; the last
    // one runs to the end of the buffer (also past the decoder's frames).
    yrk::vector<int> map(static_cast<unsigned long>(N), -1);
    // Keeps every start within 0 to N, so the writes to map stay in range whatever the decoder
    // reports.
    auto clampFrame = [N](long f) { return f < 0 ? 0 : (f > N ? N : f); };
    for (unsigned long i = 0; i < n; ++i) {
        const long from = clampFrame(starts[i]);
        // With starts 0, 4, 9 and 12 frames, the labels cover frames 0 to 3, 4 to 8 and 9 to 11.
        const long to = i + 1 < n ? clampFrame(starts[i + 1]) : N;
        for (long f = from; f < to; ++f) map[static_cast<unsigned long>(f)] = labels[i];
    }
    yrk::vector<float> x;
    for (long f = 0; f < N; ++f) {
        frameOf(features, static_cast<unsigned>(f), x);
        gmm1->accumulateFeature(map[static_cast<unsigned long>(f)], x);
    }
    return 0;
}

void UserDefinedKeywordCreator::getLongestStateSequence(const yrk::vector<TavrikUserRecording>& recordings,
                                                        yrk::vector<int>& out) {
    unsigned long longest = 0;
    for (unsigned long r = 0; r < recordings.size(); ++r) {
        yrk::vector<int> labels;
        getStateSequence(featuresOf(recordings[r]), labels);
        // Longest means most labels, not most samples. The strict test keeps the first of several
        // equally long ones, and out is left alone when nothing was decoded.
        if (labels.size() > longest) {
            longest = labels.size();
            out.resize(0);
            for (unsigned long i = 0; i < labels.size(); ++i) out.push_back(labels[i]);
        }
    }
}

void UserDefinedKeywordCreator::getLongestStateSequenceWithSlience(const yrk::vector<TavrikUserRecording>& recordings,
                                                                   yrk::vector<int>& out) {
    yrk::vector<int> seq;
    getLongestStateSequence(recordings, seq);
    // Cleared on each call, so that ids from an earlier language model cannot survive in one that
    // lacks these names.
    for (int k = 0; k < 3; ++k) shortPauseIds[k] = -1;
    const int symbols = decoder == nullptr ? 0 : decoder->numSpellOffsetSize();
    for (int i = 0; i < symbols; ++i) {
        const char* name = decoder->getSpell(i);
        if (name == nullptr) continue;
        for (int k = 0; k < 3; ++k) {
            // The symbol's index serves as its label. The search goes on after a match, so the
            // last symbol with a given name wins.
            if (strcmp(name, kShortPauseNames[k]) == 0) shortPauseIds[k] = i;
        }
    }
    // Leaves out empty, which createUserDefinedKeyword reports as 3.
    if (shortPauseIds[0] < 0 || shortPauseIds[1] < 0 || shortPauseIds[2] < 0) return;
    udk::frameWithShortPause(seq, shortPauseIds, out);
}

int UserDefinedKeywordCreator::createUserDefinedKeyword(const yrk::vector<TavrikUserRecording>& recordings,
                                                        TavrikSoundModel& model, char* keyword, char* /*user*/,
                                                        yrk::vector<float> snrs) {
    if (gmm1 == nullptr) return 1;
    yrk::vector<int> framed;
    getLongestStateSequenceWithSlience(recordings, framed);
    // No short pause in the language model, or nothing decoded: no keyword
    // FST can be built from an empty sequence.
    if (framed.empty()) return 3;
    // The returned decoder belongs to this method; every path after the null check passes the
    // delete below.
    FstDecoder* keywordDecoder = FstDecoder::buildFstFromLabel(decoder, framed);
    if (keywordDecoder == nullptr) return 1;

    // Noisy copies of a recording longer than the noise come back empty;
    // they carry nothing to adapt to or score, so they are left out.
    yrk::vector<TavrikUserRecording> mixed, noisy;
    sml::mixNoise(sml::TAVRIK_NOISE_MIX_UDK_KEYWORD, recordings, mixed, snrs);
    for (unsigned long i = 0; i < mixed.size(); ++i) {
        if (mixed[i].getNumSamples() != 0) noisy.push_back(mixed[i]);
    }

    // Opens the adaptation: accumulate adds to gmm1 between this call and updateModel.
    gmm1->initAdaptation();
    int rc = 0;
    for (unsigned long i = 0; i < recordings.size() + noisy.size() && rc == 0; ++i) {
        // Runs through the recordings and then the noisy copies as one list: with three
        // recordings, i = 4 is noisy[1]. The scoring loop below uses the same indexing.
        const TavrikUserRecording& r = i < recordings.size() ? recordings[i] : noisy[i - recordings.size()];
        rc = accumulate(featuresOf(r), keywordDecoder);
    }
    // Runs before rc is examined, so the update and the delete also happen after a failed
    // recording.
    gmm1->updateModel();
    delete keywordDecoder;

    yrk::vector<int> inner;
    innerOf(framed, inner);
    if (rc != 0) return rc;
    // Must follow updateModel, because the weights written are taken from gmm1 as it is now.
    rc = writeOZMModel(inner, keyword, model);
    if (rc != 0) return rc;

    yrk::vector<float> scores;
    // Scoring needs the model just written, whose thresholds are still placeholders. The status of
    // a run is not looked at: a failed one leaves kFailedScore, which the fit skips because it is
    // not positive.
    for (unsigned long i = 0; i < recordings.size() + noisy.size(); ++i) {
        const TavrikUserRecording& r = i < recordings.size() ? recordings[i] : noisy[i - recordings.size()];
        short confidence = 0;
        float score = udk::kFailedScore;  // kept when the run fails
        int endFrame = 0;
        short length = 0;
        sml::runsUserKeywordDetection(sml::TAVRIK_KEYWORD_DETECTION_MODE, model, r, keyword, nullptr, &confidence,
                                      &score, &endFrame, &length, 0);
        scores.push_back(score);
    }
    // When this gives 18 the model is already written and keeps its placeholder thresholds.
    return writeThresholds(model, scores);
}

int UserDefinedKeywordCreator::createMockUserDefinedKeyword(unsigned int phones, TavrikSoundModel& model,
                                                            char* keyword, char* /*user*/) {
    // Makes labels 0 to 3 * phones - 1, all distinct. The writer has a lower limit of 10924
    // states, so 3641 phones (10923 labels) pass it and 3642 are refused there with 1. Zero phones
    // give 3.
    const unsigned long labels = 3ul * phones;
    if (labels > kMaxMockLabels) return 1;
    yrk::vector<int> states;
    for (unsigned long i = 0; i < labels; ++i) states.push_back(static_cast<int>(i));
    return writeModel(states, keyword, model, true);
}

int UserDefinedKeywordCreator::createMockUserDefinedKeyword(const yrk::vector<TavrikUserRecording>& recordings,
                                                            TavrikSoundModel& model, char* keyword, char* /*user*/) {
    yrk::vector<int> framed;
    getLongestStateSequenceWithSlience(recordings, framed);
    // Six labels are two pause triples with nothing between. Shorter or empty results leave inner
    // empty and get the same 3 from writeModel.
    if (framed.size() == 2 * kFrameLabels) return 3;
    yrk::vector<int> inner;
    innerOf(framed, inner);
    return writeOZMModel(inner, keyword, model);
}

// Compares the sample counts of every pair, earlier over later, and gives 0 when all are close
// enough. 16000 against 12000 is 1.33 and passes; 16000 against 10000 is 1.6 and fails. Fewer than
// two recordings have no pair and give 0.
int UserDefinedKeywordCreator::verifyMultipleUserRecordings(const yrk::vector<TavrikUserRecording>& recordings) {
    for (unsigned long i = 0; i < recordings.size(); ++i) {
        for (unsigned long j = i + 1; j < recordings.size(); ++j) {
            // An empty recording has no ratio to any other.
            if (recordings[j].getNumSamples() == 0) return 1;
            const float ratio = static_cast<float>(recordings[i].getNumSamples()) /
                                static_cast<float>(recordings[j].getNumSamples());
            if (!(ratio > 0.6f && ratio < 1.6f)) return 1;
        }
    }
    return 0;
}

// Fills out in the order writeKeywordModel expects: one entry per distinct label, ascending, then
// the filler. Without standIn, a label outside the states of gmm1 makes it return false.
bool UserDefinedKeywordCreator::physicalStates(const yrk::vector<int>& distinct, bool standIn,
                                               yrk::vector<udk::PhysicalStateWeights>& out) {
    if (gmm1 == nullptr || gmm2 == nullptr || parser == nullptr) return false;
    // Floats per Gaussian, 79 for dimension 39; dividing a state's weight size by it gives its
    // number of Gaussians.
    const int row = 2 * gmm1->dim() + 1;
    int largest = -1;
    int largestSize = -1;
    for (int s = 0; standIn && s < gmm1->S; ++s) {
        if (gmm1->getWeightSize(s) > largestSize) {
            largestSize = gmm1->getWeightSize(s);
            largest = s;
        }
    }
    auto add = [&](Gmms* g, int s) {
        udk::PhysicalStateWeights w;
        const int size = g->getWeightSize(s);
        w.gaussians = static_cast<uint32_t>(size / row);
        w.weights.resize(static_cast<unsigned long>(size));
        if (size > 0) g->getWeight(s, w.weights.data);
        out.push_back(w);
    };
    for (unsigned long i = 0; i < distinct.size(); ++i) {
        int s = distinct[i];
        if (s < 0 || s >= gmm1->S) {
            if (!standIn || largest < 0) return false;
            s = largest;
        }
        add(gmm1, s);
    }
    // The filler: background state 1 (the loader guarantees it exists).
    add(gmm2, 1);
    return true;
}

int UserDefinedKeywordCreator::writeModel(const yrk::vector<int>& states, char* keyword, TavrikSoundModel& model,
                                          bool standIn) {
    if (states.empty()) return 3;
    yrk::vector<int> distinct;
    udk::distinctStates(states, distinct);
    yrk::vector<udk::PhysicalStateWeights> physical;
    // Also guards the next statement: it fails when parser or gmm1 is null, and both are
    // dereferenced there.
    if (!physicalStates(distinct, standIn, physical)) return 1;
    return udk::writeKeywordModel(states, keyword, parser->localeId, static_cast<uint32_t>(gmm1->dim()), physical,
                                  model);
}

int UserDefinedKeywordCreator::writeOZMModel(yrk::vector<int> states, char* keyword, TavrikSoundModel& model) {
    return writeModel(states, keyword, model, false);
}

int UserDefinedKeywordCreator::writeThresholds(TavrikSoundModel& model, const yrk::vector<float>& scores) {
    // The constants are a, b and c as last read from the parameter store, with the fixed
    // forgetting factor.
    return udk::writeThresholds(model, scores, udk::ThresholdConstants{a, b, c, forgettingFactor});
}

int UserDefinedKeywordCreator::writeThresholds(TavrikSoundModel& model, float t0, float t1, float t2,
                                               unsigned int i0, unsigned int i1, unsigned int i2) {
    return udk::writeThresholds(model, 0, t0, t1, t2, i0, i1, i2);
}

// Finds the keyword by name in the given model and needs just the constants from this object, so
// it does not depend on a loaded language model.
int UserDefinedKeywordCreator::tuneThresholds(TavrikSoundModel& model, char* keyword,
                                              const TavrikUserRecording& recording) {
    return udk::tuneThresholds(model, keyword, recording, udk::ThresholdConstants{a, b, c, forgettingFactor});
}
