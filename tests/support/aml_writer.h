// Byte-level writers of network keyword model files (AML0) and threshold
// network files (THC_) for tests: the header, the module record with its
// front-end state, the network blob at its offset, the decoders, the user
// section (thresholds, decoders, score buffer) and the footer. `layout`
// tells where each part went, so tests can spoil single fields.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "support/fst_writer.h"

namespace nnt {

struct AmlUserSpec {
    int32_t max_duration_ms = 10000;
    int32_t warmup_chunks = 0;
    int32_t mode = 0;  // 3: two-pass (second_a, second_b and a score buffer follow)
    std::vector<float> thresholds = {-0.3f, -0.25f, -0.1f, -0.05f};
    int32_t candidate_index = 0;
    int32_t detection_index = 0;
    std::vector<uint8_t> user_fst;
    std::vector<uint8_t> second_a, second_b;
    int32_t score_width = 0;  // 0: the user decoder's output dimension
};

struct AmlFileSpec {
    int32_t mfcc_mode = 1;
    int32_t mfcc_threshold = 0;
    int32_t user_mode = 0;  // decoder mode a later user section must carry
    std::vector<uint8_t> network;
    std::vector<uint8_t> main_fst;
    bool has_user = true;
    AmlUserSpec user;
    std::string footer = "AML0MODE";
};

struct AmlLayout {
    size_t network, main_fst, user_section, thresholds, user_fst, second_a, second_b, score_buffer, footer, size;
};

// The user section alone (six words, thresholds, decoders, score buffer).
std::vector<uint8_t> write_aml_user_section(const AmlUserSpec& spec, size_t* user_fst_offset = nullptr);
std::vector<uint8_t> write_aml_file(const AmlFileSpec& spec, AmlLayout* layout = nullptr);

std::vector<uint8_t> write_thc_file(const std::vector<uint8_t>& network, const std::string& footer = "THC_MODE");

// A threshold network: output "Mean" = input . w + c by a Gemm, the input
// ({1, w.size()}, named `input_name`) holding `input` (zeros when empty).
std::vector<uint8_t> linear_threshold_network(const std::vector<float>& w, float c,
                                              const std::string& input_name = "__info__",
                                              const std::vector<float>& input = {});

// Reads or overwrites a 32-bit field of a file at a byte offset.
inline int32_t file_get32(const std::vector<uint8_t>& b, size_t at) { return tsm_test::blob_get32(b, at); }
inline void file_put32(std::vector<uint8_t>& b, size_t at, int32_t v) { tsm_test::blob_put32(b, at, v); }

// ---- the tone keyword model ----
//
// The front end gives 40 log-mel energies per 10 ms; the network picks the
// bands of three tones A, B and C (InnerProduct) into a LogSoftmax over four
// classes: blank, A, B, C (decoder labels 1-4). The main decoder is a free
// loop over the tone labels that emits each tone it enters; the user decoder
// emits "kw" for A then B and "Negative" for B then A (finals 2 and 4), and
// has room for enrolled commands.
enum Tone { TONE_A = 0, TONE_B = 1, TONE_C = 2 };
double tone_frequency(Tone t);
int32_t tone_label(Tone t);  // decoder label: class + 1

std::vector<uint8_t> tone_network();
// The same with a tone beating the blank only above `tone_level` (20 above):
// 25.5 keeps speech at its fixture level out of the tone classes while the
// tones of tone_sequence (about 26.6) still win.
std::vector<uint8_t> tone_network(float tone_level);
// The same classifier with its own front end and decoder: int16 input "pcm"
// (one hop), a Feature layer, the classifier and an FstOP layer over the
// decoder blob `fst`, whose outputs are the best final score and the text.
std::vector<uint8_t> tone_pipeline_network(const std::vector<uint8_t>& fst);
tsm_test::FstSpec tone_main_fst_spec();
tsm_test::FstSpec tone_user_fst_spec();
// A second-pass decoder over the tone labels; with `accept` false its arcs
// weigh so much that no hypothesis reaches a candidate threshold.
tsm_test::FstSpec tone_second_pass_spec(bool accept);
AmlFileSpec tone_model_spec();
AmlFileSpec tone_model_spec(float tone_level);

// Noise floor with tone bursts: lead, then each tone for tone_ms with gap_ms
// between them, then the tail, at least min_samples in all.
std::vector<int16_t> tone_sequence(const std::vector<Tone>& tones, uint64_t seed, int tone_ms = 300, int gap_ms = 100,
                                   int lead_ms = 300, size_t min_samples = 0);

}  // namespace nnt
