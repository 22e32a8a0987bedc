// Network keyword module: the tone keyword network end to end, the result
// codes and messages of opening crafted files, the numbered settings and
// queries, warm-up, maximum duration and the two-pass mode.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "nn/layers/frontend_layers.h"
#include "nn/modules/aml.h"
#include "support/aligned_buffer.h"
#include "support/aml_writer.h"
#include "support/nn_log_capture.h"

namespace {

using nnt::AmlFileSpec;
using nnt::AmlLayout;
using nnt::Tone;

// Holds one module and the memory it is opened from. Callers pass temporaries, so buf has to keep
// its own bytes. A nonzero offset shifts the start of the data, which the alignment test uses.
struct Model {
    explicit Model(const std::vector<uint8_t>& bytes, size_t offset = 0) : buf(bytes, offset), size(bytes.size()) {}
    int32_t open() { return aml_init(&h, nullptr, nullptr, nullptr, buf.data(), static_cast<int32_t>(size)); }
    // Feeds the samples in uneven chunks; returns the last result.
    int32_t feed(const std::vector<int16_t>& x, size_t chunk = 1000) {
        int32_t r = 0;
        for (size_t at = 0; at < x.size(); at += chunk) {
            const size_t n = x.size() - at < chunk ? x.size() - at : chunk;
            // Feeding goes on after a decision, so the caller gets the result of the last chunk.
            // Lengths are in bytes, hence 2 * n; 2500 samples in chunks of 1000 go in as 2000,
            // 2000 and 1000 bytes.
            r = aml_process(h, nullptr, x.data() + at, nullptr, static_cast<int32_t>(2 * n));
        }
        return r;
    }
    AmlResult result() {
        AmlResult r;
        int32_t written = 0;
        // EXPECT rather than ASSERT, because a fatal ASSERT macro needs a function that returns
        // void.
        EXPECT_EQ(aml_get(h, 6, &r, sizeof(r), &written), 0);
        EXPECT_EQ(written, 532);
        return r;
    }
    AlignedBuffer buf;
    size_t size;
    Aml* h = nullptr;
};

TEST(AmlModule, ToneKeywordDetectsAThenBOnly) {
    KelvoLog log;
    Model m(nnt::write_aml_file(nnt::tone_model_spec()));
    ASSERT_EQ(m.open(), 0);
    ASSERT_NE(m.h, nullptr);
    EXPECT_EQ(m.h->input_rows, 1);

    const std::vector<int16_t> ab = nnt::tone_sequence({nnt::TONE_A, nnt::TONE_B}, 1);
    EXPECT_EQ(m.feed(ab), AML_DETECTED);
    AmlResult r = m.result();
    EXPECT_EQ(r.detected, 1);
    EXPECT_STREQ(r.text, "kw");
    // A starts after 300 ms of noise: about frame 30 of the decoder.
    EXPECT_GT(r.keyword_start, 0);
    EXPECT_GT(r.keyword_end, r.keyword_start);
    EXPECT_GE(r.confidence_index, 1);  // the candidate score is above the detection threshold
    // A finished utterance stays finished: nothing more is consumed.
    const int32_t frame = m.h->user_fst->frame_index;
    EXPECT_EQ(m.feed(ab), AML_DETECTED);
    EXPECT_EQ(m.h->user_fst->frame_index, frame);

    // B then A ends in the "Negative" final: no detection.
    ASSERT_EQ(aml_set(m.h, 5, nullptr, 0), 0);
    EXPECT_EQ(m.feed(nnt::tone_sequence({nnt::TONE_B, nnt::TONE_A}, 2)), AML_NOT_DETECTED);
    r = m.result();
    // The decoder does reach a final here, but the module does not pass it on: the flag and both
    // times are 0 and the text is the literal "NULL" rather than "Negative".
    EXPECT_EQ(r.detected, 0);
    EXPECT_EQ(r.keyword_start, 0);
    EXPECT_EQ(r.keyword_end, 0);
    EXPECT_STREQ(r.text, "NULL");

    // Noise alone or A alone: all audio consumed without a decision.
    ASSERT_EQ(aml_set(m.h, 5, nullptr, 0), 0);
    EXPECT_EQ(m.feed(nnt::tone_sequence({nnt::TONE_A}, 3), 160), AML_OK);
    EXPECT_EQ(m.result().detected, 0);
    EXPECT_EQ(log.count(), 0u) << log.text();
}

TEST(AmlModule, OddChunksGiveTheSameDecisionAsWholeHops) {
    const std::vector<int16_t> ab = nnt::tone_sequence({nnt::TONE_A, nnt::TONE_B}, 4);
    Model a(nnt::write_aml_file(nnt::tone_model_spec()));
    Model b(nnt::write_aml_file(nnt::tone_model_spec()));
    ASSERT_EQ(a.open(), 0);
    ASSERT_EQ(b.open(), 0);
    EXPECT_EQ(a.feed(ab, 160), AML_DETECTED);
    // 77 samples do not divide a hop of 160: three chunks hold 231, which completes one hop and
    // leaves 71 for the next. Leftover samples therefore have to survive between calls, or the two
    // runs would drift apart.
    EXPECT_EQ(b.feed(ab, 77), AML_DETECTED);
    EXPECT_EQ(a.h->user_fst->frame_index, b.h->user_fst->frame_index);
    EXPECT_EQ(a.h->user_fst->candidate_score, b.h->user_fst->candidate_score);
}

// The module's front end, network pass and decoding against the same
// classifier and decoder run as one network (Feature, InnerProduct,
// LogSoftmax, FstOP layers) hop by hop: the same scores every frame and the
// same detection.
TEST(AmlModule, AgreesWithTheDecoderInsideTheNetwork) {
    for (const std::vector<Tone>& tones : {std::vector<Tone>{nnt::TONE_A, nnt::TONE_B},
                                           std::vector<Tone>{nnt::TONE_B, nnt::TONE_A}}) {
        Model m(nnt::write_aml_file(nnt::tone_model_spec()));
        ASSERT_EQ(m.open(), 0);
        // The module sets the decoder's thresholds from its table.
        tsm_test::FstSpec user = nnt::tone_user_fst_spec();
        // The network's decoder gets the module's values, since a different threshold could end
        // the utterance on another frame.
        user.candidate_threshold = m.h->user_fst->candidate_threshold;
        user.detect_threshold = m.h->user_fst->detect_threshold;
        const std::vector<uint8_t> net_bytes = nnt::tone_pipeline_network(tsm_test::write_fst_blob(user));
        AlignedBuffer nb(net_bytes, 0);
        uint8_t* cur = nb.data();
        Network* net = network_load(&cur, net_bytes.size());
        ASSERT_NE(net, nullptr);
        ASSERT_EQ(network_init(net), 0);
        Tensor* pcm = tensor_info_p_get(network_get_inputs(net), 0);
        const Fst* inner = nullptr;
        // The decoder is looked up by layer type, which also justifies the cast to FstOpLayer; the
        // pointer then lets the test read its state after each hop.
        for (int32_t i = 0; i < net->layers->count; ++i)
            if (net->layers->entries[i].layer->type == LAYER_TYPE_FST_OP)
                inner = reinterpret_cast<const FstOpLayer*>(net->layers->entries[i].layer)->fst;
        ASSERT_NE(inner, nullptr);

        const std::vector<int16_t> x = nnt::tone_sequence(tones, 9);
        int32_t r = AML_OK;
        // Both sides get the same whole hop at each step. The loop ends at the first result other
        // than AML_OK, because the module then stops consuming while the network would still be
        // handed new audio.
        for (size_t at = 0; at + FRAME_SHIFT <= x.size() && r == AML_OK; at += FRAME_SHIFT) {
            r = aml_process(m.h, nullptr, x.data() + at, nullptr, 2 * FRAME_SHIFT);
            memcpy(pcm->data, x.data() + at, 2 * FRAME_SHIFT);
            network_forward(net);
            // A fatal check, since once the frame counts differ, later scores would belong to
            // different frames.
            ASSERT_EQ(inner->frame_index, m.h->user_fst->frame_index) << at;
            EXPECT_EQ(inner->best_final_score, m.h->user_fst->best_final_score) << at;
        }
        // This state means that the decoder reached a final, so it is expected for "Negative" as
        // well as for "kw".
        EXPECT_EQ(inner->state, FST_STATE_DETECTED);
        const std::string text(inner->result_text);
        if (tones[0] == nnt::TONE_A) {
            EXPECT_EQ(r, AML_DETECTED);
            EXPECT_EQ(text, "kw");
        } else {
            // The layer reports what the decoder found; the module turns it down.
            EXPECT_EQ(r, AML_NOT_DETECTED);
            EXPECT_EQ(text, "Negative");
        }
    }
}

struct OpenCase {
    const char* name;
    void (*spoil)(std::vector<uint8_t>& b, const AmlLayout& L, AmlFileSpec& spec);
    // 7 for wrong sizes or a wrong footer; 8 for a bad start code and for contents that fail to
    // load.
    int32_t result;
    const char* message;  // exact Kelvo message, or an assertion expression after "assert:"
};

// Numbers are stored little-endian: b[3] = 'X' changes the top byte of the start code from 0x30 to
// 0x58, so 0x304c4d41 reads as 0x584c4d41. Offset 8 holds the file size, and the record at offset
// 16 begins with its own size, 11184.
const OpenCase kOpenCases[] = {
    {"start code", [](std::vector<uint8_t>& b, const AmlLayout&, AmlFileSpec&) { b[3] = 'X'; }, 8,
     "mismatched start code 0x584c4d41, but 0x304c4d41 expected\n"},
    {"size field one off",
     [](std::vector<uint8_t>& b, const AmlLayout&, AmlFileSpec&) { nnt::file_put32(b, 8, (int32_t)b.size() + 1); }, 7,
     nullptr},
    {"record size",
     [](std::vector<uint8_t>& b, const AmlLayout&, AmlFileSpec&) { nnt::file_put32(b, 16, 11180); }, 7,
     "Aml size mismatch, real size=11184, but 11180 given\n"},
    {"network start", [](std::vector<uint8_t>& b, const AmlLayout& L, AmlFileSpec&) { nnt::file_put32(b, L.network + 4, 8); },
     8, "Error in network_load\n"},
    {"front-end mode", [](std::vector<uint8_t>& b, const AmlLayout&, AmlFileSpec&) { nnt::file_put32(b, 16 + 464, 9); }, 8,
     "assert:mfcc_get_feature_dim(mfcc) > 0"},
    {"mode 4 is wider than the input",
     [](std::vector<uint8_t>& b, const AmlLayout&, AmlFileSpec&) { nnt::file_put32(b, 16 + 464, 4); }, 8,
     "assert:DIM_W(input) >= mfcc_get_feature_dim(mfcc)"},
    {"main decoder",
     [](std::vector<uint8_t>& b, const AmlLayout& L, AmlFileSpec&) { nnt::file_put32(b, L.main_fst + 28, 99); }, 8,
     "assert:main_fst != NULL"},
    {"no thresholds",
     [](std::vector<uint8_t>& b, const AmlLayout& L, AmlFileSpec&) { nnt::file_put32(b, L.user_section + 12, 0); }, 8,
     "assert:num_thresholds >= 1"},
    {"detection index",
     [](std::vector<uint8_t>& b, const AmlLayout& L, AmlFileSpec&) { nnt::file_put32(b, L.user_section + 20, 4); }, 8,
     "assert:threshold indices >= 0 && threshold indices < num_thresholds"},
    {"negative maximum duration",
     [](std::vector<uint8_t>& b, const AmlLayout& L, AmlFileSpec&) { nnt::file_put32(b, L.user_section, -1); }, 8,
     "assert:max_duration >= 0"},
    {"endless warm-up",
     [](std::vector<uint8_t>& b, const AmlLayout& L, AmlFileSpec&) { nnt::file_put32(b, L.user_section + 4, 1 << 30); },
     8, "assert:warmup_chunks <= 1000"},
    {"user decoder", [](std::vector<uint8_t>& b, const AmlLayout& L, AmlFileSpec&) { nnt::file_put32(b, L.user_fst, -1); },
     8, "assert:user_fst != NULL"},
    {"footer text", [](std::vector<uint8_t>& b, const AmlLayout& L, AmlFileSpec&) { b[L.footer + 7] = 'X'; }, 7,
     "Unexpected footer AML0MODX, 'AML0MODE' expected\n"},
    {"eight bytes too many",
     [](std::vector<uint8_t>& b, const AmlLayout& L, AmlFileSpec&) {
         // The padding goes in front of the footer, so what remains after the other sections is 8
         // + 8 = 16 bytes.
         b.insert(b.begin() + static_cast<long>(L.footer), 8, 0);
         // The size field is brought up to date, otherwise the total size check would refuse the
         // file before the footer is looked at.
         nnt::file_put32(b, 8, static_cast<int32_t>(b.size()));
     },
     7, "Unexpected footer size in model file. Expected 8, received 16\n"},
};

TEST(AmlModule, OpenRefusesCraftedFiles) {
    for (const OpenCase& c : kOpenCases) {
        SCOPED_TRACE(c.name);
        AmlFileSpec spec = nnt::tone_model_spec();
        AmlLayout L;
        std::vector<uint8_t> b = nnt::write_aml_file(spec, &L);
        c.spoil(b, L, spec);
        KelvoLog log;
        Model m(b);
        EXPECT_EQ(m.open(), c.result);
        EXPECT_EQ(m.h, nullptr);
        // "assert:" is 7 characters long, and the text after it is the condition to look for. A
        // null message skips both branches and leaves just the result code and the null handle
        // checked.
        if (c.message && strncmp(c.message, "assert:", 7) == 0) {
            EXPECT_TRUE(log.hasAssert(c.message + 7)) << log.text();
        } else if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << log.text();
        }
    }
}

TEST(AmlModule, OpenChecksBufferSizeAndAlignment) {
    const std::vector<uint8_t> good = nnt::write_aml_file(nnt::tone_model_spec());
    KelvoLog log;
    Aml* h = nullptr;
    EXPECT_EQ(aml_init(&h, nullptr, nullptr, nullptr, nullptr, 100), 7);
    EXPECT_TRUE(log.has("buffer size(100) is too small\n"));
    Model m(good);
    EXPECT_EQ(aml_init(&h, nullptr, nullptr, nullptr, m.buf.data(), 12), 7);
    EXPECT_TRUE(log.has("buffer size(12) is too small\n"));
    EXPECT_EQ(aml_init(&h, nullptr, nullptr, nullptr, m.buf.data(), static_cast<int32_t>(good.size()) - 1), 7);
    EXPECT_TRUE(log.has("buffer size(" + std::to_string(good.size() - 1) + ") is mismatched to model size(" +
                        std::to_string(good.size()) + ")\n"));
    // A file too short to hold a network header and the footer.
    std::vector<uint8_t> tiny(good.begin(), good.begin() + 11200);
    // With the size field corrected the file agrees with its buffer, so the refusal comes from the
    // length itself.
    nnt::file_put32(tiny, 8, static_cast<int32_t>(tiny.size()));
    Model t(tiny);
    EXPECT_EQ(t.open(), 7);
    EXPECT_TRUE(log.has("buffer size(11200) is too small\n"));
    Model odd(good, 4);
    EXPECT_EQ(odd.open(), 8);
    EXPECT_TRUE(log.hasAssert("IS_ALIGNED(buffer, 8)"));
    EXPECT_EQ(h, nullptr);
}

TEST(AmlModule, WithoutUserSectionNothingDecodes) {
    AmlFileSpec spec = nnt::tone_model_spec();
    spec.has_user = false;
    Model m(nnt::write_aml_file(spec));
    ASSERT_EQ(m.open(), 0);
    const std::vector<int16_t> x(1600, 100);
    EXPECT_EQ(aml_process(m.h, nullptr, x.data(), nullptr, 3200), AML_ERROR);
    const int32_t index[2] = {0, 0};
    EXPECT_EQ(aml_set(m.h, 4, index, 8), AML_ERROR);
    AmlResult r;
    EXPECT_EQ(aml_get(m.h, 6, &r, sizeof(r), nullptr), AML_ERROR);
    EXPECT_EQ(aml_process(nullptr, nullptr, x.data(), nullptr, 3200), AML_ERROR);
    EXPECT_EQ(aml_init_internal(nullptr), AML_ERROR);
}

TEST(AmlModule, SettingsAndQueries) {
    KelvoLog log;
    Model m(nnt::write_aml_file(nnt::tone_model_spec()));
    ASSERT_EQ(m.open(), 0);
    Aml* h = m.h;
    int32_t written = -1;
    // Filled with 7 so that the 0 expected in version[0] must have been written by the call.
    int32_t version[2] = {7, 7};
    EXPECT_EQ(aml_get(h, 2, version, 8, &written), 0);
    EXPECT_EQ(version[0], 0);
    EXPECT_EQ(version[1], 0x02000200);
    EXPECT_EQ(written, 8);
    EXPECT_EQ(aml_get(h, 2, version, 4, &written), AML_BAD_VALUE);

    AmlScratch s = {};
    EXPECT_EQ(aml_get(h, 3, &s, sizeof(s), &written), 0);
    EXPECT_EQ(s.size, 128);
    EXPECT_NE(s.pointer, nullptr);
    // 64 values of 8 bytes make the 512 bytes that big declares, aligned for uint64_t. The module
    // plans its work in this memory once it is set, so it has to outlive the later calls.
    std::vector<uint64_t> own(64);
    AmlScratch small = {64, 0, reinterpret_cast<uint8_t*>(own.data())};
    EXPECT_EQ(aml_set(h, 3, &small, sizeof(small)), AML_BAD_VALUE);
    AmlScratch big = {512, 0, reinterpret_cast<uint8_t*>(own.data())};
    EXPECT_EQ(aml_set(h, 3, &big, sizeof(big)), 0);
    EXPECT_EQ(aml_set(h, 5, nullptr, 0), 0);  // planned again in the caller's area
    EXPECT_EQ(aml_get(h, 3, &s, sizeof(s), &written), 0);
    EXPECT_EQ(s.pointer, reinterpret_cast<uint8_t*>(own.data()));

    // The second entry selects the detection threshold, and 2 picks -0.1 from the table. The table
    // has four entries, so 4 and -1 are both outside it, and the refused values leave 2 in place.
    int32_t index[2] = {0, 2};
    EXPECT_EQ(aml_set(h, 4, index, 8), 0);
    EXPECT_EQ(h->user_fst->detect_threshold, -0.1f);
    index[1] = 4;
    EXPECT_EQ(aml_set(h, 4, index, 8), AML_BAD_VALUE);
    index[1] = -1;
    EXPECT_EQ(aml_set(h, 4, index, 8), AML_BAD_VALUE);
    int32_t got[2] = {0, 0};
    EXPECT_EQ(aml_get(h, 4, got, 8, &written), 0);
    EXPECT_EQ(got[1], 2);

    const int32_t duration = 5000, confirm = 60;
    int32_t value = 0;
    EXPECT_EQ(aml_set(h, 7, &duration, 4), 0);
    EXPECT_EQ(aml_get(h, 7, &value, 4, &written), 0);
    EXPECT_EQ(value, 5000);
    EXPECT_EQ(aml_set(h, 8, &confirm, 4), 0);
    EXPECT_EQ(aml_get(h, 8, &value, 4, &written), 0);
    EXPECT_EQ(value, 60);
    EXPECT_EQ(aml_set(h, 7, &duration, 8), AML_BAD_VALUE);

    float copy[4] = {};
    AmlThresholds t = {0, 3, copy};
    EXPECT_EQ(aml_get(h, 9, &t, sizeof(t), &written), AML_BAD_VALUE);
    t.capacity = 4;
    EXPECT_EQ(aml_get(h, 9, &t, sizeof(t), &written), 0);
    EXPECT_EQ(t.index, 2);
    EXPECT_EQ(t.capacity, 4);
    EXPECT_EQ(copy[3], -0.05f);
    EXPECT_EQ(written, 16);

    const int32_t state = 1;
    EXPECT_EQ(aml_set(h, 10, &state, 4), AML_ERROR);  // not in the (empty) start-state list
    EXPECT_EQ(aml_set(h, 11, nullptr, 0), 0);

    const char word[] = "ab";
    const char symbol[] = "AB";
    AmlDynamicWord w = {5, 0, word, symbol, 3, 2};  // the word does not end at its stated length
    EXPECT_EQ(aml_set(h, 12, &w, sizeof(w)), AML_BAD_VALUE);
    // The length now matches the word, so the call gets as far as the slot lookup and fails there,
    // naming slot 5 in the log.
    w.word_length = 2;
    EXPECT_EQ(aml_set(h, 12, &w, sizeof(w)), AML_ERROR);  // no slot 5
    EXPECT_TRUE(log.has("ERROR: Could not identify dynamic slot id 5\n"));
    EXPECT_EQ(aml_set(h, 13, nullptr, 0), 0);

    // Some numbers work in one direction only: 6 and 9 can be read but not set, and 5 and 11 set
    // but not read. These give AML_ERROR, whereas a usable number with a wrong size gave
    // AML_BAD_VALUE above.
    for (int32_t id : {0, 1, 2, 6, 9, 15, -3}) EXPECT_EQ(aml_set(h, id, &value, 4), AML_ERROR) << id;
    for (int32_t id : {0, 1, 5, 10, 11}) EXPECT_EQ(aml_get(h, id, &value, 4, &written), AML_ERROR) << id;
    EXPECT_EQ(aml_set(nullptr, 5, nullptr, 0), AML_ERROR);
    EXPECT_EQ(aml_get(nullptr, 2, version, 8, &written), AML_ERROR);
}

TEST(AmlModule, UserSectionLoadedAtRunTime) {
    AmlFileSpec spec = nnt::tone_model_spec();
    Model m(nnt::write_aml_file(spec));
    ASSERT_EQ(m.open(), 0);
    // A section in the caller's memory with other thresholds.
    nnt::AmlUserSpec u = spec.user;
    u.thresholds = {-0.35f, -0.3f};
    u.detection_index = 1;
    std::vector<uint8_t> section = nnt::write_aml_user_section(u);
    AlignedBuffer sec(section, 0);
    uint8_t* cursor = sec.data();
    // The setting needs the cursor's address so that it can move the cursor, and the value passed
    // is itself the address of that pointer, hence three levels. The size 8 is one 64-bit pointer.
    uint8_t** pc = &cursor;
    EXPECT_EQ(aml_set(m.h, 14, &pc, 8), 0);
    // On success the cursor ends just past the section; the failing call below must leave it at
    // the start.
    EXPECT_EQ(cursor, sec.data() + section.size());
    EXPECT_EQ(m.h->threshold_count, 2);
    EXPECT_EQ(m.h->user_fst->detect_threshold, -0.3f);
    EXPECT_EQ(m.h->user_section_offset, 0);
    EXPECT_EQ(m.feed(nnt::tone_sequence({nnt::TONE_A, nnt::TONE_B}, 5)), AML_DETECTED);

    // The decoder must carry the mode the record asks for.
    m.h->user_mode = 1033;
    std::vector<uint8_t> again = nnt::write_aml_user_section(u);
    AlignedBuffer sec2(again, 0);
    cursor = sec2.data();
    EXPECT_EQ(aml_set(m.h, 14, &pc, 8), AML_ERROR);
    EXPECT_EQ(cursor, sec2.data());
    EXPECT_EQ(aml_set(m.h, 14, &pc, 4), AML_BAD_VALUE);
}

TEST(AmlModule, WarmUpFeedsZeroChunks) {
    AmlFileSpec spec = nnt::tone_model_spec();
    spec.user.warmup_chunks = 3;
    Model m(nnt::write_aml_file(spec));
    ASSERT_EQ(m.open(), 0);
    // Six hops of zeros: two fill the window, four give frames.
    EXPECT_EQ(m.h->user_fst->frame_index, 4);
    // The expression comes to 60 ms, which is six hops of 10 ms.
    EXPECT_EQ(mfcc_get_duration(&m.h->mfcc), (3 + 0 + 2) * 10 + 10);
}

TEST(AmlModule, MaximumDurationEndsWithoutDetection) {
    Model m(nnt::write_aml_file(nnt::tone_model_spec()));
    ASSERT_EQ(m.open(), 0);
    const int32_t duration = 500;
    ASSERT_EQ(aml_set(m.h, 7, &duration, 4), 0);
    const std::vector<int16_t> noise = nnt::tone_sequence({}, 6, 300, 100, 1000);
    EXPECT_EQ(m.feed(noise), AML_NOT_DETECTED);
    EXPECT_GE(mfcc_get_duration(&m.h->mfcc), 500);
    // The end comes within two hops of the limit; running through another chunk of 1000 samples
    // would add 62.5 ms.
    EXPECT_LT(mfcc_get_duration(&m.h->mfcc), 520);
    // One more hop restarts nothing: the decision still stands without a reset.
    EXPECT_EQ(aml_process(m.h, nullptr, noise.data(), nullptr, 320), AML_NOT_DETECTED);
}

// Two-pass mode: the "kw" arc carries a weight that puts the candidate's
// average below -1.3, so every decision goes through decoders A and B.
AmlFileSpec two_pass_spec(bool accept) {
    AmlFileSpec spec = nnt::tone_model_spec();
    tsm_test::FstSpec user = nnt::tone_user_fst_spec();
    // Averaged over 100 frames, for example, -150 alone adds -1.5 per frame, which is enough to
    // fall below -1.3.
    user.arcs[1].weight = -150.0f;
    user.arcs[3].weight = -150.0f;
    spec.user.user_fst = tsm_test::write_fst_blob(user);
    spec.user.mode = 3;
    // Both thresholds lie well below -1.3, otherwise the weighted candidate would fail in the
    // first pass and not reach the second decoders.
    spec.user.thresholds = {-3.0f, -2.9f};
    spec.user.second_a = tsm_test::write_fst_blob(nnt::tone_second_pass_spec(accept));
    // A and B are built to give the same answer, so the outcome does not depend on how the two are
    // combined.
    spec.user.second_b = tsm_test::write_fst_blob(nnt::tone_second_pass_spec(accept));
    return spec;
}

TEST(AmlModule, SecondPassKeepsOrRejectsTheCandidate) {
    const std::vector<int16_t> ab = nnt::tone_sequence({nnt::TONE_A, nnt::TONE_B}, 7);
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accept" : "reject");
        AmlLayout L;
        Model m(nnt::write_aml_file(two_pass_spec(accept), &L));
        ASSERT_EQ(m.open(), 0);
        EXPECT_EQ(m.h->score_rows, 600);
        EXPECT_EQ(m.h->score_width, 4);
        EXPECT_EQ(m.h->second_a->candidate_threshold, -3.0f);
        EXPECT_EQ(m.feed(ab), accept ? AML_DETECTED : AML_NOT_DETECTED);
        // A kept candidate shows the low score that sent it to the second pass; after a rejection
        // the score must lie below -999.
        EXPECT_LT(m.h->user_fst->candidate_score, accept ? -1.3f : -999.0f);
        EXPECT_EQ(m.result().detected, accept ? 1 : 0);
        // The frames of the utterance were kept: row 100 + frame of the first tone frames.
        const float* rows = m.h->score_buffer;
        // Row 140, column 1 is element 561. The values are log probabilities, so above -1 means a
        // probability over about 0.37.
        EXPECT_GT(rows[(100 + 40) * 4 + 1], -1.0f);  // tone A wins around frame 40
    }
}

TEST(AmlModule, LaterDurationCannotWidenTheScoreBuffer) {
    Model m(nnt::write_aml_file(two_pass_spec(true)));
    ASSERT_EQ(m.open(), 0);
    // At 10 ms a frame, 600000 ms would need 60000 rows. The buffer keeps the rows it got at
    // opening, so the new limit must not raise the number of rows written.
    const int32_t longer = 600000;
    ASSERT_EQ(aml_set(m.h, 7, &longer, 4), 0);
    // 20 s of noise: 2000 frames, far more than the 600 rows of the buffer.
    const std::vector<int16_t> noise = nnt::tone_sequence({}, 8, 300, 100, 10000);
    EXPECT_EQ(m.feed(noise, 4000), AML_OK);
    EXPECT_EQ(m.h->score_rows, 600);
}

TEST(AmlModule, RequestCheckAndScoreIndex) {
    // The 9s show which entries are written: the call sets out[1] and out[2] and leaves out[0] and
    // out[3].
    int32_t out[4] = {9, 9, 9, 9};
    int32_t req[3] = {0, 16000, 160};
    EXPECT_EQ(aml_get_req(1, out, 16, 0, req, 12), 0);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 9);
    // From here each call has one wrong argument, and req[1] is put back before the next, so each
    // refusal has a single cause.
    req[1] = 8000;
    EXPECT_EQ(aml_get_req(1, out, 16, 0, req, 12), 4);
    req[1] = 16000;
    EXPECT_EQ(aml_get_req(2, out, 16, 0, req, 12), 4);
    EXPECT_EQ(aml_get_req(1, out, 8, 0, req, 12), 4);
    EXPECT_EQ(aml_get_req(1, out, 16, 1, req, 12), 4);
    EXPECT_EQ(aml_get_req(1, out, 16, 0, req, 8), 4);

    // The index is the number of entries at or below the score, so it runs from 0 to 3: -5 equals
    // the first entry and gives 1, and -4 gives 1 too.
    const float table[3] = {-5.0f, -3.0f, -1.0f};
    const struct {
        float score;
        int32_t index;
    } cases[] = {{-6.0f, 0}, {-5.0f, 1}, {-4.0f, 1}, {-3.0f, 2}, {-2.0f, 2}, {-1.0f, 3}, {0.0f, 3}};
    for (const auto& c : cases) EXPECT_EQ(map_score_to_index(table, 3, c.score), c.index) << c.score;
    // The way back reads table[index], so a score of -4 maps to 1 and then to -3, the upper edge
    // of its interval.
    EXPECT_EQ(map_confidence_index_to_float(table, 1), -3.0f);
    KelvoLog log;
    // NaN fails both comparisons of the printed condition, so no interval fits and the check
    // fires.
    map_score_to_index(table, 3, NAN);
    EXPECT_TRUE(log.hasAssert("table[k] <= score && score<table[k+1]"));
}

}  // namespace
