// UserDefinedKeywordCreator: turns a few recordings of a new word into a
// one-keyword version-5 model. It loads a language model (header, phone-state
// Gaussians GMM 1, background Gaussians GMM 2, phone-loop FST) from a private
// copy of the caller's blob, decodes each recording into GMM 1 state labels,
// keeps the longest sequence framed by the short-pause states, adapts GMM 1
// to the recordings and noise-mixed copies of them by aligning them to a
// keyword FST built from that sequence, writes the model and fits its
// keyword thresholds from the new model's scores of the same recordings.
// The recording checks also use it to measure decoded lengths, and the size
// estimates to write mock keywords of a given phone count.
//
// Statuses: 0 success; 1 alignment failure or a model that cannot be
// written; 3 no keyword states; 18 no usable scores.
#pragma once

#include <stdint.h>

#include "containers/yrk_vector.h"
#include "model/tavrik_audio_feature_buffer.h"
#include "model/tavrik_sound_model.h"
#include "model/tavrik_user_recording.h"
#include "tavriksoundmodel2.h"
#include "udk/udk_model_writer.h"

namespace udk {

// Appends seq framed by the short-pause triple: the triple is put before seq
// unless seq (of at least 3 labels) starts with it, and after it unless seq
// ends with it.
void frameWithShortPause(const yrk::vector<int>& seq, const int32_t* pause, yrk::vector<int>& out);

}  // namespace udk

class FstDecoder;
class Gmms;
class LanguageModelParser;

class UserDefinedKeywordCreator {
public:
    UserDefinedKeywordCreator();
    ~UserDefinedKeywordCreator();

    // Deletes the decoder, both Gaussian sets and the blob copy (a second
    // call does nothing).
    void release();
    // 1 loaded, 0 refused (no blob, wrong magic, a block that runs past the
    // blob or breaks its rules). The public interface passes -5, 1 and 12.
    int init(tavrik_language_model_type* lm, float scale, float offset, float relevance);

    // Decodes the feature frames (at most the decoder's 1000) and appends
    // the best path's labels and their start frames.
    void getStateSequence(FstDecoder* decoder, const TavrikAudioFeatureBuffer& features, yrk::vector<int>& labels,
                          yrk::vector<int>& frames);
    void getStateSequence(const TavrikAudioFeatureBuffer& features, yrk::vector<int>& labels);
    // Aligns the frames to the keyword decoder's states and adds them to
    // GMM 1's statistics: 0, or 1 when the alignment found no state.
    int accumulate(const TavrikAudioFeatureBuffer& features, FstDecoder* keywordDecoder);
    // The first longest decoded sequence of the recordings (out is left as
    // it is when every sequence is empty).
    void getLongestStateSequence(const yrk::vector<TavrikUserRecording>& recordings, yrk::vector<int>& out);
    // The same framed by exactly one short-pause triple at each end; out is
    // left as it is when the language model lacks a short-pause name.
    void getLongestStateSequenceWithSlience(const yrk::vector<TavrikUserRecording>& recordings,
                                            yrk::vector<int>& out);

    // The whole creation; user is not used.
    int createUserDefinedKeyword(const yrk::vector<TavrikUserRecording>& recordings, TavrikSoundModel& model,
                                 char* keyword, char* user, yrk::vector<float> snrs);
    // A stand-in keyword of 3 x phones states 0 .. 3 phones - 1, for sizes:
    // states outside GMM 1 take the weights of its largest state, so the
    // model is at least as large as a real keyword of that many phones. 1
    // when 3 x phones is above 16384 or the model cannot be written.
    int createMockUserDefinedKeyword(unsigned int phones, TavrikSoundModel& model, char* keyword, char* user);
    // The decoded keyword of the recordings written without adaptation or
    // thresholds; 3 when they decode to silence only.
    int createMockUserDefinedKeyword(const yrk::vector<TavrikUserRecording>& recordings, TavrikSoundModel& model,
                                     char* keyword, char* user);
    // 1 when the sample counts of two recordings differ too much (a ratio
    // outside 0.6 .. 1.6), else 0.
    int verifyMultipleUserRecordings(const yrk::vector<TavrikUserRecording>& recordings);

    // The keyword model of GMM 1 states `states` (udk/udk_model_writer.h):
    // 0, 3 no states, 1 a label outside GMM 1 or a failed write.
    int writeOZMModel(yrk::vector<int> states, char* keyword, TavrikSoundModel& model);
    // Keyword thresholds (udk/udk_thresholds.h) with this creator's constants.
    int writeThresholds(TavrikSoundModel& model, const yrk::vector<float>& scores);
    int writeThresholds(TavrikSoundModel& model, float t0, float t1, float t2, unsigned int i0, unsigned int i1,
                        unsigned int i2);
    int tuneThresholds(TavrikSoundModel& model, char* keyword, const TavrikUserRecording& recording);

    FstDecoder* decoder;
    Gmms* gmm1;
    Gmms* gmm2;
    LanguageModelParser* parser;
    uint8_t* modelCopy;
    uint32_t modelSize;
    float a, b, c;
    int32_t shortPauseIds[3];
    float forgettingFactor;
    float weightScale, weightOffset, relevance;

private:
    // Features (mode 0) of one recording with a freshly set-up extractor.
    static TavrikAudioFeatureBuffer featuresOf(const TavrikUserRecording& recording);
    // Weights of the keyword's physical states; standIn lets labels outside
    // GMM 1 take its largest state's weights. false when a label is outside
    // and standIn is off, or the sets are not loaded.
    bool physicalStates(const yrk::vector<int>& distinct, bool standIn, yrk::vector<udk::PhysicalStateWeights>& out);
    int writeModel(const yrk::vector<int>& states, char* keyword, TavrikSoundModel& model, bool standIn);

    UserDefinedKeywordCreator(const UserDefinedKeywordCreator&) = delete;
    UserDefinedKeywordCreator& operator=(const UserDefinedKeywordCreator&) = delete;
};
