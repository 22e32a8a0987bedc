// Front-end and decoder layers: a whole PCM-to-keyword network against the
// front end and decoder called directly, then each layer's recursion, work
// layout and refusals through the layer rig.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "nn/frontend/fst.h"
#include "nn/frontend/mfcc.h"
#include "nn/layers/dense.h"
#include "nn/layers/frontend_layers.h"
#include "nn/network.h"
#include "support/aligned_buffer.h"
#include "support/fst_writer.h"
#include "support/layer_case.h"
#include "support/layer_rig.h"
#include "support/network_blob_writer.h"
#include "support/signal_synth.h"
#include "support/speech_fixture.h"

namespace {

using tsm_test::FstSpec;

// 0 -a:A-> 1 -b:B-> 2 (final) over three classes (blank, a, b).
FstSpec ab_graph() {
    FstSpec sp;
    sp.num_states = 3;
    sp.output_dim = 3;
    sp.isyms = {"<eps>", "_", "a", "b"};
    sp.osyms = {"<eps>", "A", "B"};
    // Arc fields are source state, input symbol, output symbol, weight and target state. Symbol 0
    // is the epsilon and has no score column, so column k stands for input symbol k + 1: a frame
    // won by class 1 matches symbol 2, "a".
    sp.arcs = {{0, 2, 1, 0.0f, 1}, {1, 3, 2, 0.0f, 2}};
    sp.finals = {2};
    sp.candidate_threshold = -5.0f;
    sp.wait_window = 2;
    return sp;
}

// The blob travels as a flat uint8 tensor whose single dimension is its byte count, the form in
// which the FstOP layer takes its decoder.
RigTensor rig_bytes(const std::vector<uint8_t>& blob) {
    return rig_raw({static_cast<int32_t>(blob.size())}, DATATYPE_UINT8, blob);
}

// Packs samples into rows of 16-bit PCM. The buffer starts at zero, so a short signal leaves
// silence at the end, and the copy stops at the tensor's size when the signal is longer.
RigTensor rig_pcm(int rows, const std::vector<int16_t>& samples, int width = FRAME_SHIFT) {
    std::vector<uint8_t> bytes(static_cast<size_t>(rows) * width * 2, 0);
    memcpy(bytes.data(), samples.data(), std::min(bytes.size(), samples.size() * 2));
    return rig_raw({rows, width}, DATATYPE_INT16, bytes);
}

// Expected values are computed from a second call with the same length, so equal arguments must
// give equal samples.
std::vector<int16_t> tone(size_t n) { return tsm_test::with_noise_floor(tsm_test::synth_tone(700, 6000, n), 30, 3); }

// ---- the whole network against the direct front end and decoder ----

constexpr int kDim = 38;
// These constants feed both RefNorm and the record built in pipeline_blob, so the two sides cannot
// drift apart. The average must lie between 1 and the window, or the layer refuses to initialise.
constexpr int kWindow = 4;
constexpr int kAverage = 2;
constexpr float kFloor = 0.05f;
constexpr float kForget = 0.95f;

// The mean/deviation normaliser's recursion, written out as the layer
// computes it, frames out in order (first burst 0, burst 0: every frame
// received is output before the next input).
struct RefNorm {
    // The ring holds kWindow frames, raw until the first window is complete and normalised from
    // then on. sum serves the first window alone; sq starts as a sum of squares and becomes their
    // running mean; moving is the sum of the last kAverage frames emitted.
    std::vector<float> ring = std::vector<float>(kWindow * kDim), sum = std::vector<float>(kDim),
                       off = std::vector<float>(kDim), scale = std::vector<float>(kDim),
                       sq = std::vector<float>(kDim), moving = std::vector<float>(kDim);
    // write and read are ring rows that wrap at kWindow, while out_count keeps growing, because
    // emit needs it to tell when the moving average is full.
    int write = 0, read = 0, out_count = 0;
    bool started = false;

    // Deviation from the mean square and the mean: 5 and 2 give sqrt(5 - 4) = 1. Rounding can push
    // the difference slightly below zero for a constant feature, so anything not positive becomes
    // 0 and never reaches sqrtf.
    float dev(float ms, float m) const {
        const float v = ms - m * m;
        return v > 0 ? sqrtf(v) : 0.0f;
    }
    // Releases the frame at read, smoothed over the last kAverage frames. With an average of 2 the
    // outputs are f0, (f0 + f1) / 2, (f1 + f2) / 2: the third call adds f2 and takes f0 out of the
    // sum again.
    std::vector<float> emit() {
        std::vector<float> o(kDim);
        float* f = &ring[read * kDim];
        for (int i = 0; i < kDim; ++i) moving[i] += f[i];
        if (out_count >= kAverage) {
            // Adding kWindow before the modulo keeps the row non-negative: read 1 with an average
            // of 2 gives (1 - 2 + 4) % 4 = 3.
            const int back = (read - kAverage + kWindow) % kWindow;
            for (int i = 0; i < kDim; ++i) moving[i] -= ring[back * kDim + i];
        }
        // Until kAverage frames have been summed the frame goes out unsmoothed. With an average of
        // 2 that is just the first one.
        for (int i = 0; i < kDim; ++i) o[i] = out_count < kAverage - 1 ? f[i] : moving[i] / (float)kAverage;
        ++out_count;
        read = (read + 1) % kWindow;
        return o;
    }
    // The frames one input row releases.
    std::vector<std::vector<float>> push(const float* x) {
        // With a window of 4 the first three rows release nothing, the fourth releases four frames
        // at once, and each later row releases one.
        std::vector<std::vector<float>> out;
        if (!started) {
            for (int i = 0; i < kDim; ++i) {
                ring[write * kDim + i] = x[i];
                sum[i] += x[i];
                sq[i] += x[i] * x[i];
            }
            // The row is already stored and summed here; the statistics below need the full
            // window, so an incomplete one stops at this point.
            if (++write < kWindow) return out;
            // Turns the sums into the mean and mean square of the first window. From here sq is a
            // mean, which the running update further down relies on. The floor keeps a constant
            // feature from dividing by zero.
            for (int i = 0; i < kDim; ++i) {
                off[i] = sum[i] / (float)kWindow;
                sq[i] /= (float)kWindow;
                scale[i] = std::max(dev(sq[i], off[i]), kFloor);
            }
            started = true;
            // All buffered rows are normalised with the same statistics before any is emitted,
            // since emit reads the ring as finished values and also looks back into it.
            for (int f = 0; f < kWindow; ++f)
                for (int i = 0; i < kDim; ++i) ring[f * kDim + i] = (ring[f * kDim + i] - off[i]) / scale[i];
            // Four emits bring read round to row 0 as well, so both indices are level again and
            // each later row is written and then read at the same place.
            write = 0;
            for (int f = 0; f < kWindow; ++f) out.push_back(emit());
            return out;
        }
        // The statistics take in the new row before it is normalised, so a row influences its own
        // offset and scale. The order and grouping of the float operations matter, because
        // run_pipeline compares the resulting scores for exact equality.
        for (int i = 0; i < kDim; ++i) {
            off[i] = off[i] * kForget + (1.0f - kForget) * x[i];
            sq[i] = sq[i] * kForget + (1.0f - kForget) * (x[i] * x[i]);
            scale[i] = dev(sq[i], off[i]);
            if (scale[i] < kFloor) scale[i] = kFloor;
            ring[write * kDim + i] = (x[i] - off[i]) / scale[i];
        }
        // emit still finds the frame it has to subtract: the row just overwritten is kWindow
        // frames old, while the average reaches back kAverage, which is 2.
        write = (write + 1) % kWindow;
        out.push_back(emit());
        return out;
    }
};

// Three class scores from a feature frame: each a sum of at most two
// features, so that any summation order gives the same float.
const float kWeights[3][kDim] = {{0}, {1.0f, 0, 0, -1.0f}, {0, 0, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.0f}};
// Row 0 of the weights is all zero, so the blank class scores a constant 0.5 and the other two
// have to rise above that to win a frame.
const float kBias[3] = {0.5f, -0.25f, 0.0f};

// Sums just the non-zero products. Features x[0] = 1 and x[3] = 0.5 give class 1 a score of 1 -
// 0.5 - 0.25 = 0.25. A change to kWeights that adds a non-zero entry must be repeated here by
// hand.
std::vector<float> class_scores(const std::vector<float>& x) {
    std::vector<float> s(3);
    s[0] = kBias[0];
    s[1] = (x[0] * kWeights[1][0] + x[3] * kWeights[1][3]) + kBias[1];
    s[2] = (x[2] * kWeights[2][2] + x[12] * kWeights[2][12]) + kBias[2];
    return s;
}

// Feature (MFCC) -> FeatureNorm -> InnerProduct -> FstOP, the decoder in
// the FstOP's second input and its text in a 16-byte second output.
std::vector<uint8_t> pipeline_blob(const std::vector<uint8_t>& fst_blob, int32_t threshold) {
    nnt::NetworkBlobWriter w;
    const int pcm = w.addTensor("pcm", nnt::tensor_record(0, {1, FRAME_SHIFT}, DATATYPE_INT16));
    const int feat = w.addPlanned("feat", {1, kDim});
    const int norm = w.addPlanned("norm", {1, kDim});
    // The weights are flattened row by row, one row per class, to match the {3, kDim} tensor.
    std::vector<float> wv(3 * kDim);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < kDim; ++c) wv[r * kDim + c] = kWeights[r][c];
    const int weight = w.addFloat("w", {3, kDim}, wv);
    const int bias = w.addFloat("b", {3}, {kBias[0], kBias[1], kBias[2]});
    const int scores = w.addPlanned("scores", {1, 3});
    // The decoder is a constant tensor stored in the network blob, so it is loaded together with
    // the network and needs no input from the caller.
    const int graph = w.addTensor("graph", nnt::tensor_record(0, {static_cast<int32_t>(fst_blob.size())},
                                                                DATATYPE_UINT8, fst_blob.data()));
    const int best = w.addPlanned("best", {1});
    // Sixteen bytes hold 15 characters and the terminator, which is why run_pipeline compares a
    // 15-character prefix of the expected text.
    const int text = w.addPlanned("text", {16}, 0, DATATYPE_UINT8);
    w.setInputs({pcm});
    w.setOutputs({best, text});
    // The order of the addLayer calls fixes the layer indices: run_pipeline reaches the decoder as
    // entry 3, so a layer inserted before it moves that index.
    w.addLayer("feature", {pcm}, {feat}, nnt::layer_record([&](void* p, uint32_t* n) {
                   return feature_new(p, n, 0, 0, 1, threshold);
               }));
    w.addLayer("norm", {feat}, {norm}, nnt::layer_record([](void* p, uint32_t* n) {
                   // Both burst arguments are 0, the pacing that RefNorm models: all frames a row
                   // releases leave before the next row is taken.
                   return normalizer_new(p, n, 0, NORMALIZER_KIND_MEAN_STD, kDim, kWindow, kAverage, 0, 0, kFloor,
                                         kForget, 1.0f);
               }));
    w.addLayer("ip", {norm, weight, bias}, {scores},
               nnt::layer_record([](void* p, uint32_t* n) { return ip_new(p, n, 0); }));
    w.addLayer("fst", {scores, graph}, {best, text},
               nnt::layer_record([](void* p, uint32_t* n) { return fst_op_new(p, n, 0); }));
    w.scratch_size = 4096;
    return w.build();
}

// Direct decoder over its own copy of the blob.
struct Direct {
    // 64-bit words give the blob 8-byte alignment, and the size is rounded up to whole words: 13
    // bytes take (13 + 7) / 8 = 2 words. A private copy also leaves the caller's const blob
    // untouched.
    std::vector<uint64_t> store;
    Fst* fst = nullptr;
    explicit Direct(const std::vector<uint8_t>& blob) : store((blob.size() + 7) / 8) {
        memcpy(store.data(), blob.data(), blob.size());
        uint8_t* c = reinterpret_cast<uint8_t*>(store.data());
        // A refused blob leaves fst null and skips fst_init, so the caller has to check the
        // pointer before decoding.
        fst = fst_load_bounded(&c, blob.size());
        if (fst) fst_init(fst);
    }
};

// Feeds the same hops to the network and to the separately built front end, normaliser and
// decoder, comparing after each hop. The result comes back through a pointer because the ASSERT
// macros need a function that returns void.
void run_pipeline(const std::vector<int16_t>& audio, int32_t threshold, bool* detected) {
    FstSpec sp = ab_graph();
    sp.candidate_threshold = -2.0f;
    const std::vector<uint8_t> fst_blob = tsm_test::write_fst_blob(sp);
    const std::vector<uint8_t> blob = pipeline_blob(fst_blob, threshold);
    AlignedBuffer buf(blob, 0);
    uint8_t* cur = buf.data();
    Network* net = network_load(&cur, blob.size());
    ASSERT_NE(net, nullptr);
    ASSERT_EQ(network_init(net), 0);
    Tensor* pcm = network_get_inputs(net)->plist[0]->tensor;
    const Tensor* best = network_get_outputs(net)->plist[0]->tensor;
    const Tensor* text = network_get_outputs(net)->plist[1]->tensor;

    // The direct front end gets the same mode and threshold as the Feature layer in the blob, so
    // both gates open on the same hop.
    std::vector<uint8_t> state(MFCC_STATE_SIZE + 8);
    int32_t size = MFCC_STATE_SIZE;
    MfccState* mfcc = mfcc_new(state.data(), &size, 0, threshold);
    ASSERT_NE(mfcc, nullptr);
    mfcc_init(mfcc);
    RefNorm norm;
    Direct dec(fst_blob);
    ASSERT_NE(dec.fst, nullptr);

    int frames = 0;
    // Runs whole hops only; samples left over at the end that do not fill a hop are not fed to
    // either side.
    for (size_t hop = 0; hop + FRAME_SHIFT <= audio.size(); hop += FRAME_SHIFT) {
        SCOPED_TRACE(hop / FRAME_SHIFT);
        memcpy(pcm->data, &audio[hop], FRAME_SHIFT * 2);
        network_forward(net);
        float feat[kDim];
        // A non-zero result means this hop gave no feature, so neither the normaliser nor the
        // decoder advances.
        if (mfcc_process(mfcc, &audio[hop], feat) == 0) {
            // One hop can release several frames: the one that fills the window releases four. The
            // frame index check below therefore also shows that a single network_forward decodes
            // all of them before it returns.
            for (const auto& f : norm.push(feat)) {
                std::vector<float> s = class_scores(f);
                fst_forward_score(dec.fst, s.data());
                ++frames;
            }
        }
        // Before the first decoded frame the direct decoder has no result to hold the network's
        // output tensors against.
        if (frames == 0) continue;
        // Equal frame counts are checked first, because a network that skipped or repeated a frame
        // could still show the same score.
        EXPECT_EQ(dec.fst->frame_index, reinterpret_cast<const FstOpLayer*>(net->layers->entries[3].layer)
                                            ->fst->frame_index);
        float got;
        // The tensor data is untyped, so the float is copied out bytewise and then compared
        // exactly, without a tolerance.
        memcpy(&got, best->data, 4);
        EXPECT_EQ(got, dec.fst->best_final_score);
        const std::string want = fst_build_result_in_json(dec.fst);
        EXPECT_EQ(std::string(static_cast<const char*>(text->data)), want.substr(0, 15));
    }
    // Guards against an empty pass: if the gate stayed shut, the loop would skip its comparisons
    // on every hop and still succeed.
    EXPECT_GT(frames, 20);
    *detected = dec.fst->state == FST_STATE_DETECTED;
}

// The speech run uses a threshold of 40 and the tone run 200. Both must end in a detection, or the
// comparison of the result text would cover no finished result.
TEST(FrontendNetwork, SpeechAndTonesRunHopByHopAsTheDirectFrontEndAndDecoder) {
    const std::vector<int16_t> speech = tsm_test::load_speech_fixture("computer_us");
    ASSERT_FALSE(speech.empty());
    bool detected = false;
    run_pipeline(speech, 40, &detected);
    EXPECT_TRUE(detected);  // so that the result text was compared too
    // Tones with a gap of quiet, so that the gate opens late.
    std::vector<int16_t> tones = tsm_test::with_noise_floor(std::vector<int16_t>(16000, 0), 20, 5);
    // The first tone replaces samples 3000 to 8999 and the second is added at 10000 to 13999,
    // leaving 1000 quiet samples between them. With hops of 160 samples the first tone starts
    // during hop 18, counted from 0.
    const std::vector<int16_t> a = tone(6000);
    std::copy(a.begin(), a.end(), tones.begin() + 3000);
    const std::vector<int16_t> b = tsm_test::synth_tone(2500, 9000, 4000);
    // The sum of tone and noise floor can pass the 16-bit range, so it is clipped where plain
    // addition would wrap on conversion.
    for (size_t i = 0; i < b.size(); ++i) tones[10000 + i] = tsm_test::clip16(tones[10000 + i] + b[i]);
    bool tone_detected = false;
    run_pipeline(tones, 200, &tone_detected);
    EXPECT_TRUE(tone_detected);
}

// ---- Feature ----

LayerExpect feature_case(LayerRig& r, int rows, const std::vector<int16_t>& pcm, int out_rows, int mode,
                         int result) {
    // Builds a one-layer case with a fixed output of out_rows rows, 38 wide in mode 0 and 40
    // otherwise. The caller fills in expected values and log text where the case needs them.
    const int x = r.add(rig_pcm(rows, pcm));
    const int y = r.add(rig_floats({out_rows, mode == 0 ? 38 : 40}, {}));
    r.layer(rig_record([mode](void* p, uint32_t* n) { return feature_new(p, n, 0, mode, 1, 0); }), {x}, {y});
    return LayerExpect(y, {}, {}, result);
}

// Mode-1 rows straight from the front end, as the layer must write them.
std::vector<float> direct_log_mel(const std::vector<int16_t>& pcm, int rows, int out_rows) {
    // Runs a fresh front end over the rows and packs the features it returns. k advances only on a
    // returned feature, so hops that just fill the window leave no gap. out_rows must cover all
    // the features produced.
    std::vector<uint8_t> st(MFCC_STATE_SIZE);
    int32_t size = MFCC_STATE_SIZE;
    MfccState* s = mfcc_new(st.data(), &size, 1, 0);
    mfcc_init(s);
    std::vector<float> out(static_cast<size_t>(out_rows) * 40, 0.0f);
    int k = 0;
    for (int i = 0; i < rows; ++i)
        if (mfcc_process(s, &pcm[i * FRAME_SHIFT], &out[k * 40]) == 0) ++k;
    return out;
}

// A forward result of 0 means features were written, 2 that there is no output yet, and 1 a
// refusal. The first two hops only fill the analysis window, so four rows give two features.
const LayerCase kFeatureCases[] = {
    {"rows still filling the window give 2",
     [](LayerRig& r) { return feature_case(r, 2, tone(320), 2, 1, 2); }},
    {"two of four rows give features, written row after row",
     [](LayerRig& r) {
         LayerExpect e = feature_case(r, 4, tone(640), 2, 1, 0);
         e.want = direct_log_mel(tone(640), 4, 2);
         e.log = {""};
         return e;
     }},
    {"a feature with no output row left is refused",
     [](LayerRig& r) {
         // The third row fills the single output row, and the fourth then has nowhere to go, so
         // the whole forward is refused.
         LayerExpect e = feature_case(r, 4, tone(640), 1, 1, 1);
         e.log = {"assert(outframe <= DIM_H(output)) FAILED\n"};
         return e;
     }},
    {"float input is refused",
     [](LayerRig& r) {
         const int x = r.add(rig_floats({1, FRAME_SHIFT}, {}));
         const int y = r.add(rig_floats({1, 40}, {}));
         r.layer(rig_record([](void* p, uint32_t* n) { return feature_new(p, n, 0, 1, 1, 0); }), {x}, {y});
         return LayerExpect(y, {}, {}, 1,
                            {"assert(input->data_type == DATATYPE_INT16 && DIM_W(input) == FRAME_SHIFT) FAILED\n"});
     }},
    {"rows of 100 samples are refused",
     [](LayerRig& r) {
         const int x = r.add(rig_pcm(1, tone(100), 100));
         const int y = r.add(rig_floats({1, 40}, {}));
         r.layer(rig_record([](void* p, uint32_t* n) { return feature_new(p, n, 0, 1, 1, 0); }), {x}, {y});
         return LayerExpect(y, {}, {}, 1);
     }},
    {"spectrum rows narrower than 514 are refused",
     [](LayerRig& r) {
         const int x = r.add(rig_pcm(1, tone(160)));
         const int y = r.add(rig_floats({1, 40}, {}));
         // Mode 4 needs 514 values per row, so the 40-wide output is refused although the PCM
         // input itself is valid.
         r.layer(rig_record([](void* p, uint32_t* n) { return feature_new(p, n, 0, 4, 1, 0); }), {x}, {y});
         return LayerExpect(y, {}, {}, 1, {"assert(output->elem_size == sizeof(feat_type)) FAILED\n"});
     }},
    {"a planned output is frames x the mode's dimension",
     [](LayerRig& r) {
         const int x = r.add(rig_pcm(1, tone(160)));
         const int y = r.add(rig_planned({1, 1}));
         // Three frames per forward in mode 4 shape the output as {3, 514}. The shape is settled
         // even though one hop yields no feature and the forward returns 2.
         r.layer(rig_record([](void* p, uint32_t* n) { return feature_new(p, n, 0, 4, 3, 0); }), {x}, {y});
         return LayerExpect(y, {}, {3, 514}, 2);
     }},
};

class FeatureLayers : public ::testing::TestWithParam<LayerCase> {};
// One body runs all table rows; a new case is a new entry in kFeatureCases, and its text also
// supplies the test name.
TEST_P(FeatureLayers, Forward) { run_layer_case(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Table, FeatureLayers, ::testing::ValuesIn(kFeatureCases), layer_case_name);

TEST(FeatureLayer, PcenRecordTakesItsParametersAndRefusesAWrongShape) {
    // Every parameter has a different value, so a transposed or shifted copy would show up in the
    // memcmp below.
    std::vector<float> params(4 * N_CHANS_MEL);
    for (size_t i = 0; i < params.size(); ++i) params[i] = 0.01f * (float)i;
    LayerRig rig;
    const int p = rig.add(rig_floats({4, N_CHANS_MEL}, params));
    // Same element count as the good tensor with the dimensions swapped, so a check of the size
    // alone would accept it.
    const int bad = rig.add(rig_floats({N_CHANS_MEL, 4}, params));
    const int x = rig.add(rig_pcm(1, tone(160)));
    const int y = rig.add(rig_floats({1, 40}, {}));
    const Tensor* pt = rig.tensor(p);
    const Tensor* bt = rig.tensor(bad);
    std::vector<uint8_t> rec = rig_record([pt](void* b, uint32_t* n) { return feature_pcen_new(b, n, 0, pt, 1, 0); });
    ASSERT_EQ(rec.size(), static_cast<size_t>(FEATURE_LAYER_SIZE));
    const FeatureLayer* f = reinterpret_cast<const FeatureLayer*>(rec.data());
    EXPECT_EQ(f->state.mode, 2);
    EXPECT_EQ(f->frames_per_forward, 1);
    EXPECT_EQ(memcmp(f->state.u.pcen.params, params.data(), params.size() * 4), 0);
    // Cleared so that the assert found below can only come from the refused record.
    rig.clear_log();
    uint32_t size = FEATURE_LAYER_SIZE;
    std::vector<uint8_t> other(FEATURE_LAYER_SIZE);
    EXPECT_EQ(feature_pcen_new(other.data(), &size, 0, bt, 1, 0), nullptr);
    EXPECT_TRUE(rig.log().hasAssert(
        "pcen_params->ndim==2 && pcen_params->dims[0]==4 && pcen_params->dims[1]==N_CHANS_MEL"));
    rig.layer(rec, {x}, {y});
    ASSERT_NE(rig.load(), nullptr);
    EXPECT_EQ(rig.init(), 0);
    // A single hop is still filling the window, hence 2. The point is that a record built from
    // PCEN parameters loads and runs.
    EXPECT_EQ(rig.forward(), 2);
}

// ---- PCEN ----

struct PcenInputs {
    std::vector<float> e, alpha, delta, r, s;
};

// s is the square root of 2, which equals delta to the power r, so a channel with zero energy
// would come out at about 0.
PcenInputs pcen_inputs() {
    PcenInputs p;
    for (int c = 0; c < N_CHANS_MEL; ++c) {
        p.e.push_back(0.5f + 0.37f * (float)c);
        p.alpha.push_back(0.9f + 0.002f * (float)c);
        p.delta.push_back(2.0f);
        p.r.push_back(0.5f);
        p.s.push_back(1.41421356f);
    }
    return p;
}

TEST(PcenLayer, FollowsItsRecursionOverFrames) {
    const PcenInputs in = pcen_inputs();
    LayerRig rig;
    const int e = rig.add(rig_floats({1, N_CHANS_MEL}, in.e));
    const int a = rig.add(rig_floats({N_CHANS_MEL}, in.alpha));
    const int d = rig.add(rig_floats({N_CHANS_MEL}, in.delta));
    const int r = rig.add(rig_floats({N_CHANS_MEL}, in.r));
    const int s = rig.add(rig_floats({N_CHANS_MEL}, in.s));
    // The smoother state starts at 123 on purpose: the first frame must overwrite it with the
    // energies. Blending it in would throw off every later value.
    const int m = rig.add(rig_floats({N_CHANS_MEL}, std::vector<float>(N_CHANS_MEL, 123.0f)));
    const int w = rig.add(rig_floats({N_CHANS_MEL}, {}));
    const int y = rig.add(rig_planned({1}));
    rig.layer(rig_record([](void* p, uint32_t* n) { return pcen_new(p, n, 0); }), {e, a, d, r, s, m, w}, {y});
    ASSERT_NE(rig.load(), nullptr);
    ASSERT_EQ(rig.init(), 0);
    EXPECT_EQ(std::vector<int32_t>(rig.tensor(y)->dims, rig.tensor(y)->dims + 2), (std::vector<int32_t>{1, 40}));
    std::vector<float> ref_m(N_CHANS_MEL);
    for (int frame = 0; frame < 4; ++frame) {
        std::vector<float> energies(N_CHANS_MEL);
        // Energies grow by half their base per frame (factors 1, 1.5, 2, 2.5), so the smoothed
        // value lags behind and an update left out would be visible.
        for (int c = 0; c < N_CHANS_MEL; ++c) energies[c] = in.e[c] * (1.0f + 0.5f * (float)frame);
        rig.set_floats(e, energies);
        ASSERT_EQ(rig.forward(), 0);
        const std::vector<float> got = rig.floats(y);
        for (int c = 0; c < N_CHANS_MEL; ++c) {
            // For channel 0 the first frame sets the state to 0.5, and the second gives 0.975 *
            // 0.5 + 0.025 * 0.75 = 0.50625.
            ref_m[c] = frame == 0 ? energies[c] : 0.975f * ref_m[c] + 0.025f * energies[c];
            const float v = expf(in.r[c] * logf(energies[c] / expf(in.alpha[c] * logf(ref_m[c] + 1e-6f)) +
                                                in.delta[c])) -
                            in.s[c];
            // The output passes through several expf and logf calls, so it gets a relative
            // tolerance. The smoother state uses plain arithmetic and is compared exactly below.
            EXPECT_NEAR(got[c], v, 1e-6f * (1.0f + fabsf(v))) << frame << " " << c;
        }
        EXPECT_EQ(rig.floats(m), ref_m);
    }
    EXPECT_EQ(rig.get()->frames, 4);
}

TEST(PcenLayer, MissingInputsGiveOne) {
    const PcenInputs in = pcen_inputs();
    // Values 1 to 6 leave a gap in the input list, while 7 drops the last entry, so the list
    // itself is one short. Both must end in a refusal and not in a null tensor being read.
    for (int missing = 1; missing <= 7; ++missing) {
        SCOPED_TRACE(missing);
        LayerRig rig;
        std::vector<int> ins;
        for (int i = 0; i < 7; ++i) ins.push_back(rig.add(rig_floats({N_CHANS_MEL}, in.e)));
        const int y = rig.add(rig_floats({N_CHANS_MEL}, {}));
        if (missing < 7)
            ins[missing] = -1;
        else
            ins.pop_back();
        rig.layer(rig_record([](void* p, uint32_t* n) { return pcen_new(p, n, 0); }), ins, {y});
        ASSERT_NE(rig.load(), nullptr);
        // The result of init is left unchecked, because the test is about forward refusing
        // whatever init said.
        rig.init();
        EXPECT_EQ(rig.forward(), 1);
    }
}

// ---- CLP ----

struct ClpSetup {
    // Holds the rig's tensor indices, not pointers; the tests use them to read the tensors back
    // after a forward.
    int x, a, b, f, w, y;
};

ClpSetup clp_setup(LayerRig& r, int n, int mel_rows, int mel_cols, int work, bool planned_out = false) {
    ClpSetup s;
    // The projection b has 2 rows and one column per mel row, so its size follows mel_rows and
    // each mel row ends up in two outputs.
    std::vector<float> x(n), a(mel_rows * mel_cols), b(2 * mel_rows);
    for (int i = 0; i < n; ++i) x[i] = 0.01f * (float)((i * 7) % 23) - 0.1f;
    // Mel weights run from 0 to 1 in steps of 0.25. Being non-negative, they keep each mel sum at
    // or above zero, so with the 0.5 added from f the logarithm stays finite.
    for (size_t i = 0; i < a.size(); ++i) a[i] = 0.25f * (float)(i % 5);
    for (size_t i = 0; i < b.size(); ++i) b[i] = (float)i - 2.0f;
    s.x = r.add(rig_floats({1, n}, x));
    s.a = r.add(rig_floats({mel_rows, mel_cols}, a));
    s.b = r.add(rig_floats({2, mel_rows}, b));
    s.f = r.add(rig_floats({1}, {0.5f}));
    s.w = r.add(rig_floats({work}, {}));
    s.y = r.add(planned_out ? rig_planned({1}) : rig_floats({2}, {}));
    r.layer(rig_record([](void* p, uint32_t* sz) { return clp_new(p, sz, 0); }), {s.x, s.a, s.b, s.f, s.w}, {s.y});
    return s;
}

TEST(ClpLayer, WorkTensorHoldsSquaresPowersMelAndLogMelAtTheirOffsets) {
    EXPECT_EQ(CLP_WORK_SQUARES, 0);
    // The offsets are running totals: 514 squares, then 257 powers end at 771, and two blocks of
    // 128 mel slots end at 899 and 1027. That is why 1027 floats is the smallest work tensor
    // accepted.
    EXPECT_EQ(CLP_WORK_POWERS, 514);
    EXPECT_EQ(CLP_WORK_MEL, 771);
    EXPECT_EQ(CLP_WORK_LOG_MEL, 899);
    LayerRig rig;
    const ClpSetup s = clp_setup(rig, 514, 3, 257, 1027, true);
    ASSERT_NE(rig.load(), nullptr);
    ASSERT_EQ(rig.init(), 0);
    // Init replaces the planned {1} with {1, 1, 2}, taking the 2 from the rows of the projection.
    EXPECT_EQ(std::vector<int32_t>(rig.tensor(s.y)->dims, rig.tensor(s.y)->dims + 3), (std::vector<int32_t>{1, 1, 2}));
    ASSERT_EQ(rig.forward(), 0);
    const std::vector<float> x = rig.floats(s.x), a = rig.floats(s.a), b = rig.floats(s.b), w = rig.floats(s.w);
    for (int i = 0; i < 514; ++i) EXPECT_EQ(w[i], x[i] * x[i]);
    // The spectrum holds two halves of 257 values, and bin i pairs entry i with entry i + 257.
    for (int i = 0; i < 257; ++i) EXPECT_EQ(w[514 + i], x[i] * x[i] + x[i + 257] * x[i + 257]);
    float logmel[3];
    for (int r = 0; r < 3; ++r) {
        // Compared exactly, so this loop has to add in the same order as the layer, with the 0.5
        // joining after the sum and not at its start.
        float acc = 0.0f;
        for (int c = 0; c < 257; ++c) acc += w[514 + c] * a[r * 257 + c];
        EXPECT_EQ(w[771 + r], acc + 0.5f);
        logmel[r] = logf(acc + 0.5f);
        EXPECT_EQ(w[899 + r], logmel[r]);
    }
    const std::vector<float> out = rig.floats(s.y);
    // The leading 0.0f and the brackets reproduce a left-to-right accumulation, which the exact
    // float comparison depends on.
    for (int r = 0; r < 2; ++r) EXPECT_EQ(out[r], (0.0f + logmel[0] * b[r * 3]) + logmel[1] * b[r * 3 + 1] + logmel[2] * b[r * 3 + 2]);
}

TEST(ClpLayer, InitRefusesWhatTheWorkTensorCannotHold) {
    struct Case {
        const char* name;
        int n, rows, cols, work;
        const char* log;
    } cases[] = {
        {"work of 1026 floats", 514, 3, 257, 1026,
         "buffer->elem_size*buffer->num_elems >= (sizeof(accu_type)*(log1+128-p))"},
        {"515 spectrum values", 515, 3, 257, 1027, "input->num_elems <= 514"},
        {"129 mel rows", 514, 129, 4, 1027, "DIM_H(mel) <= 128 && DIM_W(mel) <= 257"},
        {"258 mel columns", 514, 3, 258, 1027, "DIM_H(mel) <= 128 && DIM_W(mel) <= 257"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayerRig rig;
        clp_setup(rig, c.n, c.rows, c.cols, c.work);
        ASSERT_NE(rig.load(), nullptr);
        EXPECT_EQ(rig.init(), 1);
        EXPECT_TRUE(rig.log().hasAssert(c.log)) << rig.log().text();
        // A layer whose init failed must also refuse to run, since a caller could ignore the
        // result of init.
        EXPECT_EQ(rig.forward(), 1);
    }
    // A planned output needs the projection to take its shape from.
    LayerRig rig;
    const int x = rig.add(rig_floats({4}, {}));
    const int y = rig.add(rig_planned({1}));
    // x is given twice to supply two inputs, which leaves the projection in the third place
    // absent.
    rig.layer(rig_record([](void* p, uint32_t* sz) { return clp_new(p, sz, 0); }), {x, x}, {y});
    ASSERT_NE(rig.load(), nullptr);
    EXPECT_EQ(rig.init(), 1);
    // A missing input gives 1.
    LayerRig gap;
    ClpSetup s = clp_setup(gap, 8, 2, 4, 1027);
    (void)s;
    ASSERT_NE(gap.load(), nullptr);
    ASSERT_EQ(gap.init(), 0);
    // The input is removed after a successful init, so it is forward's own check that gives the 1.
    gap.get()->inputs->plist[3] = nullptr;
    EXPECT_EQ(gap.forward(), 1);
}

// ---- FstOP ----

// Score rows in which one class wins each frame.
std::vector<float> winners(const std::vector<int>& classes) {
    // The winner scores 0 and the others -10, which is below the graph's candidate threshold of
    // -5. Class 1 gives the row -10, 0, -10.
    std::vector<float> v;
    for (int c : classes)
        for (int k = 0; k < 3; ++k) v.push_back(k == c ? 0.0f : -10.0f);
    return v;
}

TEST(FstOpLayer, DecodesAllRowsAndWritesTheTextIntoItsSecondOutput) {
    const std::vector<uint8_t> blob = tsm_test::write_fst_blob(ab_graph());
    // Eight bytes take the whole text, while two leave room for one character and the terminator,
    // so "AB" is cut to "A".
    for (int text_bytes : {8, 2}) {
        SCOPED_TRACE(text_bytes);
        LayerRig rig;
        // One a frame, two b frames and three blanks. The repeated b yields a single B, and all
        // six rows go through in one forward.
        const int x = rig.add(rig_floats({6, 3}, winners({1, 2, 2, 0, 0, 0})));
        const int g = rig.add(rig_bytes(blob));
        const int best = rig.add(rig_planned({1}));
        const int text = rig.add(rig_planned({text_bytes}, DATATYPE_UINT8));
        rig.layer(rig_record([](void* p, uint32_t* n) { return fst_op_new(p, n, 0); }), {x, g}, {best, text});
        Layer* layer = rig.load();
        ASSERT_NE(layer, nullptr);
        ASSERT_EQ(rig.init(), 0);
        // Read before the forward so that the later comparison shows whether a short output tensor
        // has changed the decoder's own capacity.
        const int32_t capacity = reinterpret_cast<FstOpLayer*>(layer)->fst->text_capacity;
        ASSERT_EQ(rig.forward(), 0);
        const Fst* fst = reinterpret_cast<FstOpLayer*>(layer)->fst;
        EXPECT_EQ(fst->state, FST_STATE_DETECTED);
        EXPECT_EQ(fst->frame_index, 6);
        const std::vector<uint8_t> t = rig.bytes(text);
        EXPECT_STREQ(reinterpret_cast<const char*>(t.data()), text_bytes == 8 ? "AB" : "A");
        EXPECT_EQ(fst->text_capacity, capacity);  // the stored capacity is kept
        EXPECT_EQ(rig.floats(best)[0], fst->best_final_score);
        // A finished decoder still answers, and init starts it over.
        EXPECT_EQ(rig.forward(), 0);
        ASSERT_EQ(rig.init(), 0);
        EXPECT_EQ(fst->state, FST_STATE_SEARCHING);
    }
}

TEST(FstOpLayer, RefusesDecodersAndScoreRowsItCannotUse) {
    const std::vector<uint8_t> blob = tsm_test::write_fst_blob(ab_graph());
    {
        // No decoder input, and a decoder blob cut short: no layer.
        LayerRig rig;
        const int x = rig.add(rig_floats({1, 3}, {}));
        const int y = rig.add(rig_floats({1}, {}));
        rig.layer(rig_record([](void* p, uint32_t* n) { return fst_op_new(p, n, 0); }), {x}, {y});
        EXPECT_EQ(rig.load(), nullptr);
        LayerRig cut;
        const int cx = cut.add(rig_floats({1, 3}, {}));
        // Half a blob must be caught from the tensor's length while loading, before any part of
        // the decoder is used.
        const int cg = cut.add(rig_bytes(std::vector<uint8_t>(blob.begin(), blob.begin() + blob.size() / 2)));
        const int cy = cut.add(rig_floats({1}, {}));
        cut.layer(rig_record([](void* p, uint32_t* n) { return fst_op_new(p, n, 0); }), {cx, cg}, {cy});
        EXPECT_EQ(cut.load(), nullptr);
    }
    struct Case {
        std::vector<int32_t> dims;
        // Here the decoder itself is fine, so the layer loads and init refuses: a third dimension
        // has no meaning as rows and columns, and two columns cannot feed three classes.
        const char* log;
    } cases[] = {{{1, 1, 3}, "input->ndim == 2"}, {{4, 2}, "DIM_W(input) >= fst->output_dim"}};
    for (const Case& c : cases) {
        LayerRig rig;
        const int x = rig.add(rig_floats(c.dims, {}));
        const int g = rig.add(rig_bytes(blob));
        const int y = rig.add(rig_floats({1}, {}));
        rig.layer(rig_record([](void* p, uint32_t* n) { return fst_op_new(p, n, 0); }), {x, g}, {y});
        ASSERT_NE(rig.load(), nullptr);
        EXPECT_EQ(rig.init(), 1);
        EXPECT_TRUE(rig.log().hasAssert(c.log)) << rig.log().text();
        EXPECT_EQ(rig.forward(), 1);
    }
}

// ---- FeatureNorm ----

std::vector<uint8_t> norm_record(int kind, int dim, int window, int avg, int first_burst = 0, int burst = 0) {
    // The fixed arguments are a scale floor of 0.5, a forget factor of 0.9 and a factor of 0.99
    // that range tracking applies to its minimum. The expected values in the tests below repeat
    // these numbers.
    return rig_record([=](void* p, uint32_t* n) {
        return normalizer_new(p, n, 0, kind, dim, window, avg, first_burst, burst, 0.5f, 0.9f, 0.99f);
    });
}

TEST(FeatureNormLayer, RecordSizesFollowTheKind) {
    // A 264-byte header is followed by floats: dim of them for each window row, plus 9 more arrays
    // for kind 0 or 6 for kind 1. With dim 2 and window 3 that makes 360 and 336 bytes. An unknown
    // kind gives 0.
    EXPECT_EQ(normalizer_record_size(0, 2, 3), 264u + (3 + 9) * 2 * 4);
    EXPECT_EQ(normalizer_record_size(1, 2, 3), 264u + (3 + 6) * 2 * 4);
    EXPECT_EQ(normalizer_record_size(2, 2, 3), 0u);
    // The log has to exist before the record is built, because the assert is raised during the
    // build.
    KelvoLog log;
    EXPECT_EQ(norm_record(0, 1, 2, 1).size(), 312u);  // 308 rounded up to 8
    EXPECT_TRUE(log.hasAssert("IS_ALIGNED(required, 8)"));
}

TEST(FeatureNormLayer, WindowOfThreeNormalisesTheRingAtOnceAndPacesItsFrames) {
    LayerRig rig;
    const int x = rig.add(rig_floats({1, 2}, {}));
    const int y = rig.add(rig_planned({1}));
    rig.layer(norm_record(NORMALIZER_KIND_RANGE, 2, 3, 1), {x}, {y});
    ASSERT_NE(rig.load(), nullptr);
    ASSERT_EQ(rig.init(), 0);
    // The second feature is constant: its scale is the floor, its value 0.
    const float rows[3][2] = {{1, 7}, {3, 7}, {2, 7}};  // offset 2, range 2
    // Two rows leave the window of three incomplete, so both forwards return 2.
    rig.set_floats(x, {rows[0][0], rows[0][1]});
    EXPECT_EQ(rig.forward(), 2);
    rig.set_floats(x, {rows[1][0], rows[1][1]});
    EXPECT_EQ(rig.forward(), 2);
    rig.set_floats(x, {rows[2][0], rows[2][1]});
    // With offset 2 and range 2 the rows 1, 3 and 2 become -0.5, 0.5 and 0. An average of 1 leaves
    // them unsmoothed.
    const float want[3] = {-0.5f, 0.5f, 0.0f};
    const float off = 2.0f;
    // A 3 says that a frame was written and more are waiting, so the caller has to run forward
    // again before supplying the next row. The last waiting frame returns 0.
    EXPECT_EQ(rig.forward(), 3);
    EXPECT_EQ(rig.floats(y), (std::vector<float>{want[0], 0.0f}));
    EXPECT_EQ(rig.forward(), 3);  // pending: no input taken
    EXPECT_EQ(rig.floats(y), (std::vector<float>{want[1], 0.0f}));
    EXPECT_EQ(rig.forward(), 0);
    EXPECT_EQ(rig.floats(y), (std::vector<float>{want[2], 0.0f}));
    // Running: the offset moves towards the row, the range widens to 10.
    rig.set_floats(x, {11, 7});
    EXPECT_EQ(rig.forward(), 0);
    const float off2 = off * 0.9f + (1.0f - 0.9f) * 11.0f;
    // Mathematically this is 7, but it is computed in floats as the layer does it, because the
    // division by the 0.5 floor would double any rounding error.
    const float off7 = 7.0f * 0.9f + (1.0f - 0.9f) * 7.0f;
    // The offset becomes 2.9, so the first value is (11 - 2.9) / 10 = 0.81. The range of 10 is 11
    // - 1, taken with the minimum as it stood before its decay to 0.99.
    EXPECT_EQ(rig.floats(y), (std::vector<float>{(11 - off2) / 10.0f, (7 - off7) / 0.5f}));
    const NormalizerLayer* n = reinterpret_cast<const NormalizerLayer*>(rig.get());
    // Six forwards ran, but the two that emptied the ring took no input, so four rows were
    // received and four frames output.
    EXPECT_EQ(n->frames_received, 4);
    EXPECT_EQ(n->frames_output, 4);
    EXPECT_EQ(n->tracked_minimum[0], 1.0f * 0.99f);
    EXPECT_EQ(rig.get()->frames, 4);
}

TEST(FeatureNormLayer, MeanAndDeviationOfAConstantFeatureGiveZero) {
    LayerRig rig;
    const int x = rig.add(rig_floats({1, 1}, {}));
    const int y = rig.add(rig_planned({1}));
    // Window 3, average 2, a first burst of three frames and then bursts of one.
    rig.layer(norm_record(NORMALIZER_KIND_MEAN_STD, 1, 3, 2, 3, 1), {x}, {y});
    ASSERT_NE(rig.load(), nullptr);
    ASSERT_EQ(rig.init(), 0);
    // 0.1 squared and averaged does not come back to 0.1 squared exactly.
    for (int i = 0; i < 2; ++i) {
        // The row is written again before each forward that takes input, because the layer leaves
        // the squares behind in it.
        rig.set_floats(x, {0.1f});
        EXPECT_EQ(rig.forward(), 2);
        EXPECT_EQ(rig.floats(x)[0], 0.1f * 0.1f);  // the input row is squared in place
    }
    rig.set_floats(x, {0.1f});
    // The third row completes the window and starts the first burst: results 3, 3, 0 for its three
    // frames. After that each input row gives one frame and 0.
    EXPECT_EQ(rig.forward(), 3);
    EXPECT_EQ(rig.floats(y)[0], 0.0f);
    EXPECT_EQ(rig.forward(), 3);
    EXPECT_EQ(rig.floats(y)[0], 0.0f);  // moving average of two zeros
    // The first burst of three ends here.
    EXPECT_EQ(rig.forward(), 0);
    for (int i = 0; i < 3; ++i) {
        rig.set_floats(x, {0.1f});
        EXPECT_EQ(rig.forward(), 0);
        EXPECT_EQ(rig.floats(y)[0], 0.0f);
    }
}

TEST(FeatureNormLayer, RefusesWhatItsArraysCannotHold) {
    struct Case {
        const char* name;
        int kind, dim, window, avg, width;
        // The init and forward columns count only when load is 1; the loop leaves a case that must
        // not load before reaching them.
        int load, init, forward;  // load: 1 when the layer loads
        const char* log;
    } cases[] = {
        {"moving average of 0", 0, 2, 3, 0, 2, 1, 1, 1, "norm->moving_avg_size > 0"},
        {"moving average past the window", 1, 2, 3, 4, 2, 1, 1, 1, "norm->moving_avg_size <= norm->window"},
        {"input narrower than dim", 0, 3, 2, 1, 2, 1, 0, 1, nullptr},
        {"window of 0", 0, 2, 0, 1, 2, 0, 0, 0, "norm->dim > 0 && norm->window > 0"},
        {"unknown kind", 2, 2, 3, 1, 2, 0, 0, 0, "norm->kind == 0 || norm->kind == 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayerRig rig;
        const int x = rig.add(rig_floats({1, c.width}, {1, 2}));
        const int y = rig.add(rig_floats({1, 3}, {}));
        std::vector<uint8_t> rec =
            c.kind == 2 ? norm_record(0, c.dim, c.window, c.avg) : norm_record(c.kind, c.dim, c.window, c.avg);
        // The record size of an unknown kind is 0, so a valid kind 0 record is built and its kind
        // changed afterwards.
        if (c.kind == 2) reinterpret_cast<NormalizerLayer*>(rec.data())->kind = 2;
        rig.layer(rec, {x}, {y});
        Layer* layer = rig.load();
        // Checked before init, so even the bad averages, whose layers do load, must have been
        // logged by this point.
        if (c.log) {
            EXPECT_TRUE(rig.log().hasAssert(c.log)) << rig.log().text();
        }
        if (!c.load) {
            EXPECT_EQ(layer, nullptr);
            continue;
        }
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(rig.init(), c.init);
        EXPECT_EQ(rig.forward(), c.forward);
    }
    // A record cut shorter than its arrays does not load.
    LayerRig rig;
    const int x = rig.add(rig_floats({1, 2}, {}));
    std::vector<uint8_t> rec = norm_record(0, 2, 3, 1);
    // One more window row of two floats raises the required size from 360 to 368 bytes while the
    // stored size stays as built, so the arrays would run past the end of the record.
    reinterpret_cast<NormalizerLayer*>(rec.data())->window = 4;
    rig.layer(rec, {x}, {x});
    EXPECT_EQ(rig.load(), nullptr);
    EXPECT_TRUE(rig.log().hasAssert("layer->size >= required"));
}

}  // namespace
