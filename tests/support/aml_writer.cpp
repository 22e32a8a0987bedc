/*
 * Builds model files in memory for tests, along with the small networks, decoder graphs and audio
 * that fill them. A spec goes in, its parts are appended in file order behind a fixed-size head,
 * and the total size is patched in at the end. The tone model ties the pieces together: three mel
 * bands serve as three classes, the graphs read labels one above the class index, and the
 * synthesiser places sine waves in those same bands. The band table, class order and label offset
 * therefore have to change together.
 */
#include "support/aml_writer.h"

#include <math.h>
#include <string.h>

#include "nn/frontend/mfcc.h"
#include "nn/layers/activations.h"
#include "nn/layers/dense.h"
#include "nn/layers/frontend_layers.h"
#include "support/network_blob_writer.h"
#include "support/signal_synth.h"

namespace nnt {

namespace {

// The record starts at 16 and takes 11184 bytes, so the network begins at 11200. The MFCC offset
// counts from the record, which puts that state at byte 480 of the file.
constexpr size_t kRecordOffset = 16;
constexpr size_t kRecordSize = 11184;
constexpr size_t kNetworkOffset = 11200;
constexpr size_t kMfccOffset = 464;

// Stores the low byte first on any host. The four bytes must already exist; append32 grows the
// vector before it calls this.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void append32(std::vector<uint8_t>& b, uint32_t v) {
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, v);
}
void appendf(std::vector<uint8_t>& b, float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    append32(b, v);
}
void append(std::vector<uint8_t>& b, const std::vector<uint8_t>& part) { b.insert(b.end(), part.begin(), part.end()); }

// Class c of the tone network is the band of filter kBand[c - 1].
constexpr int32_t kBand[3] = {14, 22, 30};
// Raising the level makes the network less sensitive, because the band energy has to exceed it
// before a tone class wins.
constexpr float kToneLevel = 20.0f;  // log-mel level a tone band must pass to beat the blank
constexpr float kGain = 3.0f;        // logit per unit of log-mel energy

}  // namespace

// Writes six 32-bit words, the thresholds and then the user FST, which therefore starts at 24 + 4
// * n: 32 for two thresholds. The offset is relative to the section, and the caller adds the
// section's own position.
std::vector<uint8_t> write_aml_user_section(const AmlUserSpec& u, size_t* user_fst_offset) {
    std::vector<uint8_t> b;
    append32(b, static_cast<uint32_t>(u.max_duration_ms));
    append32(b, static_cast<uint32_t>(u.warmup_chunks));
    append32(b, static_cast<uint32_t>(u.mode));
    append32(b, static_cast<uint32_t>(u.thresholds.size()));
    append32(b, static_cast<uint32_t>(u.candidate_index));
    append32(b, static_cast<uint32_t>(u.detection_index));
    for (float t : u.thresholds) appendf(b, t);
    if (user_fst_offset) *user_fst_offset = b.size();
    append(b, u.user_fst);
    // Mode 3 alone appends the two second-pass parts and a zeroed score buffer; in other modes the
    // section ends with the user FST.
    if (u.mode == 3) {
        append(b, u.second_a);
        append(b, u.second_b);
        // A score_width of 0 means the width is read from byte 216 of the user FST, so in that
        // case the FST must be a real blob and not empty.
        const int32_t width = u.score_width ? u.score_width : tsm_test::blob_get32(u.user_fst, 216);
        // 50 rows per second of maximum duration plus 100 spare: 2000 ms gives 200 rows of width
        // floats.
        const size_t rows = static_cast<size_t>(u.max_duration_ms) * 50 / 1000 + 100;
        b.resize(b.size() + rows * static_cast<size_t>(width) * 4, 0);
    }
    return b;
}

std::vector<uint8_t> write_aml_file(const AmlFileSpec& spec, AmlLayout* layout) {
    AmlLayout L = {};
    std::vector<uint8_t> b(kNetworkOffset, 0);
    put32(b, 0, 0x304C4D41u);
    put32(b, kRecordOffset, static_cast<uint32_t>(kRecordSize));
    put32(b, kRecordOffset + 40, static_cast<uint32_t>(spec.user_mode));
    // Held in 64-bit words so that mfcc_new works on aligned memory. The finished state is then
    // copied into the file as raw bytes.
    std::vector<uint64_t> state(MFCC_STATE_SIZE / 8);
    int32_t size = MFCC_STATE_SIZE;
    mfcc_new(state.data(), &size, spec.mfcc_mode, spec.mfcc_threshold);
    memcpy(b.data() + kRecordOffset + kMfccOffset, state.data(), MFCC_STATE_SIZE);
    L.network = b.size();
    append(b, spec.network);
    L.main_fst = b.size();
    append(b, spec.main_fst);
    L.user_section = b.size();
    // Without a user section its start equals the footer's, and the offsets inside it stay 0.
    if (spec.has_user) {
        size_t user_at = 0;
        const std::vector<uint8_t> section = write_aml_user_section(spec.user, &user_at);
        L.thresholds = L.user_section + 24;
        L.user_fst = L.user_section + user_at;
        // These three offsets follow from the part sizes whatever the mode, so they refer to
        // written data in mode 3 alone.
        L.second_a = L.user_fst + spec.user.user_fst.size();
        L.second_b = L.second_a + spec.user.second_a.size();
        L.score_buffer = L.second_b + spec.user.second_b.size();
        append(b, section);
    }
    L.footer = b.size();
    b.insert(b.end(), spec.footer.begin(), spec.footer.end());
    L.size = b.size();
    // The size field covers the footer too, so it is set after the last append.
    put32(b, 8, static_cast<uint32_t>(b.size()));
    if (layout) *layout = L;
    return b;
}

// The head is 16 bytes plus a 48-byte record, so the network starts at 64. An empty network is
// skipped because its data pointer may be null.
std::vector<uint8_t> write_thc_file(const std::vector<uint8_t>& network, const std::string& footer) {
    std::vector<uint8_t> b(64 + network.size(), 0);
    put32(b, 0, 0x5F434854u);
    put32(b, 16, 48);
    if (!network.empty()) memcpy(b.data() + 64, network.data(), network.size());
    b.insert(b.end(), footer.begin(), footer.end());
    put32(b, 8, static_cast<uint32_t>(b.size()));
    return b;
}

// The output is the dot product of the input and w, plus c. With w = {2, -1}, c = -0.5 and input
// {1, 1} it is 0.5. An empty input stands for zeros, which leaves c alone.
std::vector<uint8_t> linear_threshold_network(const std::vector<float>& w, float c, const std::string& input_name,
                                              const std::vector<float>& input) {
    const int32_t n = static_cast<int32_t>(w.size());
    NetworkBlobWriter net;
    const int info = net.addFloat(input_name, {1, n}, input.empty() ? std::vector<float>(w.size(), 0.0f) : input);
    const int b = net.addFloat("w", {n, 1}, w);
    const int add = net.addFloat("c", {1, 1}, {c});
    const int mean = net.addPlanned("Mean", {1, 1});
    net.setInputs({info});
    net.setOutputs({mean});
    net.addLayer("gemm", {info, b, add}, {mean},
                 layer_record([](void* p, uint32_t* s) { gemm_new(p, s, 0, 0, 0, 1.0f, 1.0f); }));
    net.scratch_size = 64;
    return net.build();
}

// ---- the tone keyword model ----

double tone_frequency(Tone t) {
    const int32_t m = kBand[t];
    // The integer division picks a whole bin, so the tone sits exactly on a bin frequency. A
    // filter starting at bin 30 with length 5 gives bin 32, or 1000 Hz.
    return 31.25 * (mel_filter_start_40[m] + mel_filter_len_40[m] / 2);
}

// Labels 0 and 1 are epsilon and the blank, so the first tone is label 2.
int32_t tone_label(Tone t) { return static_cast<int32_t>(t) + 2; }

namespace {

// InnerProduct picking the three tone bands, then LogSoftmax: returns the
// index of the class scores {1, 4}. A tone class beats the blank where its
// band's log-mel energy passes `level`.
int add_tone_classifier(NetworkBlobWriter& w, int feat, float level = kToneLevel) {
    std::vector<float> weight(4 * N_CHANS_MEL, 0.0f);
    // Each tone row has a single non-zero weight, at its own band. Row 0 stays zero and gives the
    // blank a constant logit of 0.
    for (int c = 1; c < 4; ++c) weight[static_cast<size_t>(c) * N_CHANS_MEL + kBand[c - 1]] = kGain;
    const int wt = w.addFloat("weight", {4, N_CHANS_MEL}, weight);
    // Together with the weight this makes a tone logit 3 * (energy - level): at level 20 an energy
    // of 22 gives 6, and an energy of 20 ties with the blank.
    const int bias = w.addFloat("bias", {4}, {0.0f, -kGain * level, -kGain * level, -kGain * level});
    const int logits = w.addPlanned("logits", {1, 4});
    const int post = w.addPlanned("post", {1, 4});
    w.addLayer("ip", {feat, wt, bias}, {logits}, layer_record([](void* p, uint32_t* s) { ip_new(p, s, 0); }));
    w.addLayer("lsm", {logits}, {post},
               layer_record([](void* p, uint32_t* s) { logsoftmax_new(p, s, 0, 1, 1); }));
    return post;
}

}  // namespace

std::vector<uint8_t> tone_network() { return tone_network(kToneLevel); }

std::vector<uint8_t> tone_network(float tone_level) {
    NetworkBlobWriter w;
    const int feat = w.addFloat("feat", {1, N_CHANS_MEL}, std::vector<float>(N_CHANS_MEL, 0.0f));
    w.setInputs({feat});
    w.setOutputs({add_tone_classifier(w, feat, tone_level)});
    w.scratch_size = 128;
    return w.build();
}

// Runs from raw samples to text in one network: samples to mel features, then class scores, then
// the decoder. The FST blob travels as a byte tensor that the decode layer takes as its second
// input. Layers are added in the order in which they need each other's results.
std::vector<uint8_t> tone_pipeline_network(const std::vector<uint8_t>& fst) {
    NetworkBlobWriter w;
    const std::vector<int16_t> zeros(FRAME_SHIFT, 0);
    const int pcm = w.addTensor("pcm", tensor_record(0, {1, FRAME_SHIFT}, DATATYPE_INT16, zeros.data()));
    const int feat = w.addPlanned("feat", {1, N_CHANS_MEL});
    w.addLayer("feature", {pcm}, {feat},
               layer_record([](void* p, uint32_t* s) { feature_new(p, s, 0, 1, 1, 0); }));
    const int post = add_tone_classifier(w, feat);
    const int model = w.addTensor("decoder", tensor_record(0, {static_cast<int32_t>(fst.size())}, DATATYPE_UINT8,
                                                           fst.data()));
    const int best = w.addPlanned("best", {1});
    const int text = w.addPlanned("text", {64}, 0, DATATYPE_UINT8);
    w.addLayer("decode", {post, model}, {best, text},
               layer_record([](void* p, uint32_t* s) { fst_op_new(p, s, 0); }));
    w.setInputs({pcm});
    w.setOutputs({best, text});
    w.scratch_size = 512;
    return w.build();
}

namespace {

tsm_test::FstSpec tone_fst_base() {
    tsm_test::FstSpec f;
    // Must equal the number of class scores from add_tone_classifier. The input symbols have one
    // more entry, for epsilon.
    f.output_dim = 4;
    f.isyms = {"<eps>", "_", "a", "b", "c"};
    f.node_capacity = 512;
    f.token_capacity = 32;
    f.hash_mask = 15;
    f.result_capacity = 16;
    f.text_capacity = 64;
    f.frame_capacity = 1024;
    f.candidate_threshold = -3.0f;
    f.detect_threshold = -2.0f;
    return f;
}

}  // namespace

tsm_test::FstSpec tone_main_fst_spec() {
    tsm_test::FstSpec f = tone_fst_base();
    // State 1 + t: the last tone entered was t.
    f.num_states = 4;
    // Arcs list source, input label, output label, weight and target. A tone leads to its own
    // state from any other state, which makes 3 + 3 * 2 = 9 arcs. The state of the last tone has
    // no arc for that tone, so holding it cannot write its letter twice through the graph.
    for (int32_t s = 0; s < 4; ++s)
        for (int32_t t = 0; t < 3; ++t)
            if (s != t + 1) f.arcs.push_back({s, t + 2, t + 2, 0.0f, t + 1});
    f.finals = {1, 2, 3};
    f.osyms = {"<eps>", "_", "A", "B", "C"};
    // The candidate follows the best path until the recording ends.
    f.wait_window = 100000;
    // About 12 days in milliseconds, far longer than a test recording.
    f.confirm_ms = 1 << 30;
    return f;
}

tsm_test::FstSpec tone_user_fst_spec() {
    tsm_test::FstSpec f = tone_fst_base();
    f.num_states = 5;
    // The capacities exceed the 5 states, 4 arcs and 2 finals in use, and the spare symbol space
    // below does the same for names, so the graph has room to grow in place.
    f.state_capacity = 32;
    f.arc_capacity = 32;
    f.final_capacity = 8;
    // Tone a then b ends in state 2 and writes "kw"; b then a ends in state 4 and writes
    // "Negative". The first arc of each path outputs epsilon, so a word appears with its second
    // tone.
    f.arcs = {{0, 2, 0, 0.0f, 1}, {1, 3, 1, 0.0f, 2}, {0, 3, 0, 0.0f, 3}, {3, 2, 2, 0.0f, 4}};
    f.finals = {2, 4};
    f.osyms = {"<eps>", "kw", "Negative"};
    f.osym_spare_entries = 4;
    f.osym_spare_bytes = 64;
    // Hypotheses may start at any frame; a candidate is confirmed 3 frames on.
    f.wait_window = 3;
    f.restart = 1;
    f.restart_factor = 1;
    return f;
}

// One or more tones in any order reach the final state, so the arc weight alone decides. A
// rejecting graph adds -1000 per arc, far below the candidate threshold of -3.
tsm_test::FstSpec tone_second_pass_spec(bool accept) {
    tsm_test::FstSpec f = tone_fst_base();
    f.num_states = 2;
    for (int32_t s = 0; s < 2; ++s)
        for (int32_t t = 0; t < 3; ++t) f.arcs.push_back({s, t + 2, 0, accept ? 0.0f : -1000.0f, 1});
    f.finals = {1};
    f.osyms = {"<eps>"};
    return f;
}

AmlFileSpec tone_model_spec() { return tone_model_spec(kToneLevel); }

// Fills in the user FST but does not touch has_user; write_aml_file adds the user section when
// that flag is set.
AmlFileSpec tone_model_spec(float tone_level) {
    AmlFileSpec spec;
    spec.mfcc_mode = 1;
    spec.network = tone_network(tone_level);
    spec.main_fst = tsm_test::write_fst_blob(tone_main_fst_spec());
    spec.user.user_fst = tsm_test::write_fst_blob(tone_user_fst_spec());
    return spec;
}

// Puts tones on low noise, with lead_ms of noise before the first and a gap after each. Two 300 ms
// tones with 100 ms gaps and a 200 ms lead give 16 * (400 + 800) = 19200 samples. If min_samples
// is larger, the extra noise goes at the end.
std::vector<int16_t> tone_sequence(const std::vector<Tone>& tones, uint64_t seed, int tone_ms, int gap_ms,
                                   int lead_ms, size_t min_samples) {
    const size_t per_ms = 16;
    size_t total = per_ms * (2 * static_cast<size_t>(lead_ms) + tones.size() * static_cast<size_t>(tone_ms + gap_ms));
    if (total < min_samples) total = min_samples;
    std::vector<int16_t> x = tsm_test::synth_noise(30.0, total, seed);
    size_t at = per_ms * static_cast<size_t>(lead_ms);
    for (Tone t : tones) {
        // Phase step per sample at 16 kHz. The sample index restarts with each tone, so each one
        // begins at phase 0 and rises without a jump.
        const double w = 2.0 * M_PI * tone_frequency(t) / 16000.0;
        for (size_t i = 0; i < per_ms * static_cast<size_t>(tone_ms) && at + i < x.size(); ++i)
            x[at + i] = tsm_test::clip16(x[at + i] + 4000.0 * sin(w * static_cast<double>(i)));
        at += per_ms * static_cast<size_t>(tone_ms + gap_ms);
    }
    return x;
}

}  // namespace nnt
