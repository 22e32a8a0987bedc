// The FST keyword decoder: token passing against an exhaustive search,
// pauses, pruning, results, dynamic words and hostile blobs.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "nn/frontend/fst.h"
#include "nn/tensor.h"
#include "platform/android_log.h"
#include "support/fst_writer.h"
#include "support/signal_synth.h"

namespace {

using tsm_test::FstArcSpec;
using tsm_test::FstSpec;

// A loaded decoder over its own copy of the blob (8-byte aligned).
struct Decoder {
    std::vector<uint64_t> storage;
    Fst* fst = nullptr;
    tsm_test::FstBlobOffsets off;
    explicit Decoder(const FstSpec& spec) {
        std::vector<uint8_t> blob = tsm_test::write_fst_blob(spec, &off);
        storage.assign((blob.size() + 7) / 8, 0);
        memcpy(storage.data(), blob.data(), blob.size());
        uint8_t* cur = bytes();
        fst = fst_load_bounded(&cur, blob.size());
        EXPECT_NE(fst, nullptr);
        if (fst) {
            EXPECT_EQ(cur, bytes() + blob.size());
            fst_init(fst);
        }
    }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(storage.data()); }
};

// Per-frame scores with one winning class.
std::vector<float> frame_with(int dim, int winner, float win = 0.0f, float lose = -10.0f) {
    std::vector<float> s(dim, lose);
    s[winner] = win;
    return s;
}

std::vector<std::string> letters_isyms() { return {"<eps>", "_", "a", "b"}; }

TEST(NnFst, TenPauseFramesGive200Ms) {
    FstSpec sp;
    sp.output_dim = 3;
    sp.isyms = letters_isyms();
    sp.osyms = {"<eps>"};
    Decoder d(sp);
    ASSERT_NE(d.fst, nullptr);
    std::vector<float> s = frame_with(3, 2);
    EXPECT_EQ(fst_forward_score(d.fst, s.data()), 0);
    s = frame_with(3, 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(fst_forward_score(d.fst, s.data()), 0);
    EXPECT_EQ(d.fst->pause_count, 10);
    EXPECT_EQ(len_pause, 10);
    EXPECT_EQ(fst_get_pause_duration(d.fst), 200);
    EXPECT_EQ(d.fst->best_class, 0);
    // Characters are logged for the first two pause frames only.
    char chars[17];
    fst_get_in_chars(d.fst, chars, 16);
    EXPECT_STREQ(chars, "b__");
    fst_get_in_chars(d.fst, chars, 2);
    EXPECT_STREQ(chars, "b_");
    // A frame where another class wins ends the pause.
    s = frame_with(3, 1);
    fst_forward_score(d.fst, s.data());
    EXPECT_EQ(fst_get_pause_duration(d.fst), 0);
}

TEST(NnFst, ModeWithTwoBlanksAndRingWrap) {
    FstSpec sp;
    sp.output_dim = 3;
    sp.isyms = letters_isyms();
    sp.osyms = {"<eps>"};
    sp.ring_capacity = 1;  // raised to the 8-byte boundary by the writer
    for (int mode : {0, FST_MODE_TWO_BLANKS}) {
        sp.mode = mode;
        Decoder d(sp);
        ASSERT_NE(d.fst, nullptr);
        const int32_t cap = d.fst->ring_capacity;
        std::vector<float> s = frame_with(3, 1);
        fst_forward_score(d.fst, s.data());
        EXPECT_EQ(d.fst->pause_count, mode == FST_MODE_TWO_BLANKS ? 1 : 0) << mode;
        // Many characters: the ring keeps the newest cap - 1 of them.
        for (int i = 0; i < 3 * cap; ++i) {
            s = frame_with(3, 1 + (i & 1));
            fst_check_pause(d.fst, s.data(), 3);
        }
        std::vector<char> out(cap + 1);
        fst_get_in_chars(d.fst, out.data(), cap);
        EXPECT_EQ(strlen(out.data()), static_cast<size_t>(cap - 1));
        EXPECT_EQ(out[cap - 2], 'b');
    }
    // No class above -1e10: the best class is -1.
    Decoder d(sp);
    std::vector<float> low(3, -2e10f);
    fst_check_pause(d.fst, low.data(), 3);
    EXPECT_EQ(d.fst->best_class, -1);
    fst_check_pause(d.fst, low.data(), 0);
    EXPECT_EQ(d.fst->best_class, -1);
}

// States 0 (start) and 1, 2 with arcs from both into 3 on label 2.
FstSpec merge_graph() {
    FstSpec sp;
    sp.num_states = 4;
    sp.output_dim = 3;
    sp.isyms = letters_isyms();
    sp.osyms = {"<eps>"};
    sp.arcs = {{1, 2, 0, 0.0f, 3}, {2, 2, 0, 0.0f, 3}};
    return sp;
}

TEST(NnFst, RecombinationPrefersScorePerFrame) {
    Decoder d(merge_graph());
    ASSERT_NE(d.fst, nullptr);
    FstToken a = {1, -10.0f, 0.0f, 0, 4, 0, -1, 0};
    FstToken b = {2, -12.0f, 0.0f, 0, 7, 0, -1, 0};
    d.fst->cur_tokens[0] = a;
    d.fst->cur_tokens[1] = b;
    d.fst->cur_count = 2;
    std::vector<float> s = {0.0f, 0.0f, -100.0f};
    fst_forward_once(d.fst, s.data(), 0);
    int found = 0;
    for (int i = 0; i < d.fst->cur_count; ++i) {
        const FstToken& t = d.fst->cur_tokens[i];
        if (t.state != 3) continue;
        ++found;
        // -12 over 8 frames (-1.5 each) beats -10 over 5 (-2 each).
        EXPECT_EQ(t.score, -12.0f);
        EXPECT_EQ(t.length, 8);
    }
    EXPECT_EQ(found, 1);

    // The other way round the first token stays; a tie keeps the old one.
    for (float second : {-16.0f, -16.0f * 8 / 5}) {
        Decoder e(merge_graph());
        e.fst->cur_tokens[0] = a;
        FstToken c = b;
        c.score = second;
        e.fst->cur_tokens[1] = c;
        e.fst->cur_count = 2;
        fst_forward_once(e.fst, s.data(), 0);
        for (int i = 0; i < e.fst->cur_count; ++i)
            if (e.fst->cur_tokens[i].state == 3) {
                EXPECT_EQ(e.fst->cur_tokens[i].length, 5);
            }
    }
}

TEST(NnFst, FullTokenStoreRaisesTheFloor) {
    FstSpec sp;
    sp.num_states = 6;
    sp.output_dim = 6;
    sp.isyms = {"<eps>", "_", "a", "b", "c", "d", "e"};
    sp.osyms = {"<eps>"};
    sp.beam = 10.0f;
    sp.token_capacity = 4;
    sp.hash_mask = 1;
    for (int i = 1; i <= 5; ++i) sp.arcs.push_back({0, i + 1, 0, 0.0f, i});
    Decoder d(sp);
    ASSERT_NE(d.fst, nullptr);
    std::vector<float> s = {-0.5f, -1.0f, -2.0f, -3.0f, -4.0f, -5.0f};
    fst_forward_once(d.fst, s.data(), 0);
    // Tokens 1-4 fill the store: five narrowings (floor -10 + 10 (1 - 0.8^5))
    // drop token 4; token 5 falls under the floor; the repeat of the start
    // state fills the store again and one more narrowing drops token 3.
    ASSERT_EQ(d.fst->cur_count, 3);
    EXPECT_EQ(d.fst->cur_tokens[0].state, 1);
    EXPECT_EQ(d.fst->cur_tokens[1].state, 2);
    EXPECT_EQ(d.fst->cur_tokens[2].state, 0);
    EXPECT_NEAR(d.fst->beam, 10.0 * pow(0.8, 6), 1e-4);
    EXPECT_NEAR(d.fst->prune_floor, -0.5 - 10.0 * pow(0.8, 6), 1e-4);

    // With a beam of 0 the floor cannot move: the best capacity - 1 tokens
    // are kept, earlier ones first among equal scores, so the later tokens
    // and the repeat of the start state are dropped.
    sp.beam = 0.0f;
    std::vector<float> flat(6, 1.0f);
    Decoder e(sp);
    ASSERT_NE(e.fst, nullptr);
    e.fst->prune_floor = -1.0f;  // the start token (score 0) must pass a floor of -0
    fst_forward_once(e.fst, flat.data(), 0);
    ASSERT_EQ(e.fst->cur_count, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e.fst->cur_tokens[i].state, i + 1);
    EXPECT_EQ(e.fst->beam, 0.0f);

    // A higher score later in the frame takes the place of the lowest one.
    std::vector<float> rising = {1.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    Decoder g(sp);
    g.fst->prune_floor = -1.0f;
    fst_forward_once(g.fst, rising.data(), 0);
    ASSERT_EQ(g.fst->cur_count, 3);
    EXPECT_EQ(g.fst->cur_tokens[0].state, 3);
    EXPECT_EQ(g.fst->cur_tokens[1].state, 4);
    EXPECT_EQ(g.fst->cur_tokens[2].state, 5);
}

// 0 -a:A-> 1 -b:B-> 2 (final).
FstSpec ab_graph() {
    FstSpec sp;
    sp.num_states = 3;
    sp.output_dim = 3;
    sp.isyms = letters_isyms();
    sp.osyms = {"<eps>", "A", "B"};
    sp.arcs = {{0, 2, 1, 0.0f, 1}, {1, 3, 2, 0.0f, 2}};
    sp.finals = {2};
    sp.candidate_threshold = -5.0f;
    sp.wait_window = 2;
    return sp;
}

TEST(NnFst, DetectionBuildsTheJoinedResult) {
    Decoder d(ab_graph());
    ASSERT_NE(d.fst, nullptr);
    const int frames[] = {1, 2, 2, 0, 0, 0};
    int detected_at = -1;
    for (int f = 0; f < 6; ++f) {
        std::vector<float> s = frame_with(3, frames[f]);
        const int32_t r = fst_forward_score(d.fst, s.data());
        if (d.fst->state == FST_STATE_DETECTED && detected_at < 0) detected_at = f;
        if (f > detected_at && detected_at >= 0) {
            EXPECT_EQ(r, 1);
        }
    }
    // Candidate at frame 1; confirmed once (frame - 1) x 20 exceeds 2 x 20.
    EXPECT_EQ(detected_at, 4);
    EXPECT_EQ(d.fst->done, 1);
    EXPECT_EQ(d.fst->candidate_frame, 1);
    EXPECT_FLOAT_EQ(d.fst->candidate_score, 0.0f);
    ASSERT_EQ(d.fst->result_len, 2);
    EXPECT_EQ(d.fst->result_labels[0], 1);
    EXPECT_EQ(d.fst->result_labels[1], 2);
    EXPECT_EQ(d.fst->result_frames[0], 1);
    EXPECT_EQ(d.fst->result_frames[1], 2);
    EXPECT_STREQ(fst_build_result_in_json(d.fst), "AB");
    // A text buffer too small for the second symbol ends after the first.
    d.fst->text_capacity = 2;
    EXPECT_STREQ(fst_build_result_in_json(d.fst), "A");

    // fst_init starts over.
    fst_init(d.fst);
    EXPECT_EQ(d.fst->state, FST_STATE_SEARCHING);
    EXPECT_EQ(d.fst->node_count, 1);
    EXPECT_EQ(d.fst->candidate_node, -1);
    EXPECT_STREQ(fst_build_result_in_json(d.fst), "");
    // ... and detects again.
    for (int f : frames) {
        std::vector<float> s = frame_with(3, f);
        fst_forward_score(d.fst, s.data());
    }
    EXPECT_EQ(d.fst->state, FST_STATE_DETECTED);
    d.fst->text_capacity = 8;
    EXPECT_STREQ(fst_build_result_in_json(d.fst), "AB");
}

TEST(NnFst, ZeroWaitWindowConfirmsAfterTheConfirmationTime) {
    FstSpec sp = ab_graph();
    sp.wait_window = 0;
    sp.confirm_ms = 60;
    Decoder d(sp);
    const int frames[] = {1, 2, 2, 2, 2};
    int detected_at = -1;
    for (int f = 0; f < 5 && detected_at < 0; ++f) {
        std::vector<float> s = frame_with(3, frames[f]);
        fst_forward_score(d.fst, s.data());
        if (d.fst->state == FST_STATE_DETECTED) detected_at = f;
    }
    EXPECT_EQ(detected_at, 4);  // 4 x 20 > 60
}

TEST(NnFst, RestartTokenAndPriors) {
    FstSpec sp = ab_graph();
    sp.restart = 1;
    sp.restart_factor = 3;
    sp.priors = {0.5f, 1.0f, 2.0f};
    Decoder d(sp);
    std::vector<float> s = {-1.0f, -2.0f, -3.0f};
    normilze_by_priors(d.fst, s.data());
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[1], -3.0f);
    EXPECT_EQ(s[2], -5.0f);
    // Frame 0 sets the smoothed blank; the restart token of frame 1 starts
    // at state 0 with smoothed blank x restart factor.
    s = {-2.0f, -1.0f, -9.0f};
    fst_forward_once(d.fst, s.data(), 1);
    EXPECT_FLOAT_EQ(d.fst->smoothed_blank, -2.0f);
    s = {-1.0f, -50.0f, -50.0f};
    fst_forward_once(d.fst, s.data(), 1);
    EXPECT_FLOAT_EQ(d.fst->smoothed_blank, static_cast<float>(0.8 * -2.0 + 0.2 * -1.0));
    bool restart_seen = false;
    for (int i = 0; i < d.fst->cur_count; ++i) {
        const FstToken& t = d.fst->cur_tokens[i];
        if (t.start_frame == 1 && t.state == 0 && t.score == -6.0f) restart_seen = true;
    }
    EXPECT_TRUE(restart_seen);
    // The secondary score adds the priors back to non-blank labels only:
    // 'b' from state 1 (frame 0: 'a' at -1 plus prior 1) gives -1 + 1 - 50
    // + 2; the blank step keeps state 1's secondary score.
    int checked = 0;
    for (int i = 0; i < d.fst->cur_count; ++i) {
        const FstToken& t = d.fst->cur_tokens[i];
        if (t.state == 2) {
            EXPECT_FLOAT_EQ(t.secondary, -48.0f);
            ++checked;
        }
        if (t.state == 1) {
            EXPECT_FLOAT_EQ(t.score, -2.0f);
            EXPECT_FLOAT_EQ(t.secondary, 0.0f);
            EXPECT_EQ(t.last_label, 1);
            ++checked;
        }
    }
    EXPECT_EQ(checked, 2);
}

// Rows that hold a NaN (a network fed digital silence through an unfloored
// log) decode as silence rows: the hypotheses and the smoothed blank survive
// them, so a keyword after them is still found, at the same frames.
TEST(NnFst, RowsWithANanDecodeAsSilence) {
    FstSpec sp = ab_graph();
    sp.restart = 1;
    sp.restart_factor = 1;
    const float nan = NAN;
    const std::vector<float> silence = {0.0f, -1e10f, -1e10f};
    const std::vector<std::vector<float>> unscored = {{nan, nan, nan}, {-1.0f, nan, -2.0f}, {nan, 0.0f, 0.0f}};
    Decoder a(sp), b(sp);
    for (const std::vector<float>& row : unscored) {
        std::vector<float> s = row;
        EXPECT_EQ(fst_forward_score(a.fst, s.data()), 0);
        EXPECT_EQ(s, silence);
        s = silence;
        fst_forward_score(b.fst, s.data());
    }
    EXPECT_FLOAT_EQ(a.fst->smoothed_blank, 0.0f);
    for (int f : {1, 2, 2, 0, 0, 0}) {
        std::vector<float> s = frame_with(3, f);
        fst_forward_score(a.fst, s.data());
        s = frame_with(3, f);
        fst_forward_score(b.fst, s.data());
    }
    EXPECT_EQ(a.fst->state, FST_STATE_DETECTED);
    EXPECT_STREQ(fst_build_result_in_json(a.fst), "AB");
    EXPECT_EQ(a.fst->candidate_frame, b.fst->candidate_frame);
    EXPECT_EQ(a.fst->candidate_start, b.fst->candidate_start);
    EXPECT_EQ(a.fst->candidate_score, b.fst->candidate_score);
    EXPECT_EQ(a.fst->pause_count, b.fst->pause_count);

    // Minus infinity is a score (a class out of reach): such rows, and rows
    // of finite scores, are decoded as they are.
    for (std::vector<float> row : {std::vector<float>{-1.0f, -INFINITY, 0.0f}, std::vector<float>{-INFINITY, -2.0f, -3.0f},
                                   std::vector<float>{-1.0f, -2.0f, -3.0f}}) {
        const std::vector<float> kept = row;
        EXPECT_EQ(fst_silence_unscored_row(a.fst, row.data()), 0);
        EXPECT_EQ(row, kept);
    }
}

TEST(NnFst, ForwardOverATensor) {
    Decoder d(ab_graph());
    std::vector<float> rows;
    for (int f : {1, 2, 2, 0, 0, 0}) {
        std::vector<float> s = frame_with(3, f);
        rows.insert(rows.end(), s.begin(), s.end());
        rows.push_back(123.0f);  // a fourth column the decoder does not read
    }
    Tensor t;
    memset(&t, 0, sizeof(t));
    t.ndim = 2;
    t.dims[0] = 6;
    t.dims[1] = 4;
    t.strides[0] = 16;
    t.strides[1] = 4;
    t.elem_size = 4;
    t.data = rows.data();
    t.rows = 6;
    d.fst->frame_index = -1;  // the first row is skipped
    EXPECT_EQ(fst_forward(d.fst, &t), 0);
    EXPECT_EQ(t.rows, 0);
    EXPECT_EQ(d.fst->frame_index, 5);
    EXPECT_EQ(d.fst->state, FST_STATE_SEARCHING);  // 'a' was skipped

    tsm_log_set_echo(0);
    tsm_log_clear();
    t.ndim = 3;
    t.rows = 1;
    EXPECT_EQ(fst_forward(d.fst, &t), 1);
    EXPECT_NE(strstr(tsm_log_captured(), "assert(input->ndim == 2) FAILED\n"), nullptr);
    t.ndim = 2;
    t.dims[1] = 2;  // narrower than the output dimension
    EXPECT_EQ(fst_forward(d.fst, &t), 1);
    tsm_log_set_echo(1);
    d.fst->state = FST_STATE_FINISHED;
    t.dims[1] = 4;
    EXPECT_EQ(fst_forward(d.fst, &t), 1);
}

// Slot 7 from state 0 to final state 1, characters o, f, n.
FstSpec slot_graph() {
    FstSpec sp;
    sp.num_states = 2;
    sp.state_capacity = 8;
    sp.arc_capacity = 8;
    sp.final_capacity = 4;
    sp.output_dim = 4;
    sp.isyms = {"<eps>", "_", "o", "f", "N"};
    sp.osyms = {"<eps>"};
    sp.osym_spare_entries = 6;
    sp.osym_spare_bytes = 24;
    sp.finals = {1};
    sp.slots = {{7, 0, 1}, {8, -1, 1}};
    sp.candidate_threshold = -5.0f;
    sp.wait_window = 1;
    return sp;
}

TEST(NnFst, DynamicWordsShareTheirPrefix) {
    Decoder d(slot_graph());
    ASSERT_NE(d.fst, nullptr);
    EXPECT_EQ(fst_get_dynamic_start_state(d.fst, 7), 0);
    EXPECT_EQ(fst_get_dynamic_end_state(d.fst, 7), 1);
    EXPECT_EQ(fst_get_dynamic_end_state(d.fst, 9), -1);
    ASSERT_EQ(fst_add_dynamic_slot(d.fst, 7, "of", "OF"), 1);
    EXPECT_EQ(d.fst->state_count, 4);
    EXPECT_EQ(d.fst->arc_count, 3);
    // "on": the arc for 'o' is shared, 'n' (found as the upper-case symbol)
    // gets one new arc and state, then the epsilon arc with the output.
    ASSERT_EQ(fst_add_dynamic_slot(d.fst, 7, "on", "ON"), 1);
    EXPECT_EQ(d.fst->state_count, 5);
    EXPECT_EQ(d.fst->arc_count, 5);
    const FstArc* arcs = d.fst->arcs;
    EXPECT_EQ(d.fst->states[0], 0);
    EXPECT_EQ(arcs[0].next_arc, -1);  // state 0 still has the one 'o' arc
    EXPECT_EQ(arcs[1].next_arc, 3);   // 'f' then 'n' from the state after 'o'
    EXPECT_EQ(arcs[3].ilabel, 4);
    EXPECT_EQ(arcs[4].ilabel, 0);
    EXPECT_EQ(arcs[4].olabel, 2);
    EXPECT_EQ(arcs[4].next_state, 1);
    EXPECT_EQ(symboltable_lookup(d.fst->osyms, "ON"), 2);
    // The same word again only changes the output symbol.
    ASSERT_EQ(fst_add_dynamic_slot(d.fst, 7, "on", "OF"), 1);
    EXPECT_EQ(d.fst->arc_count, 5);
    EXPECT_EQ(arcs[4].olabel, 1);
    ASSERT_EQ(fst_add_dynamic_slot(d.fst, 7, "on", "ON"), 1);

    // Decoding "on" reaches the final state through the new arcs.
    for (int f : {1, 3, 0, 0, 0, 0}) {
        std::vector<float> s = frame_with(4, f);
        fst_forward_score(d.fst, s.data());
    }
    EXPECT_EQ(d.fst->state, FST_STATE_DETECTED);
    EXPECT_STREQ(fst_build_result_in_json(d.fst), "ON");

    tsm_log_set_echo(0);
    tsm_log_clear();
    EXPECT_EQ(fst_add_dynamic_slot(d.fst, 9, "of", "X"), 0);
    EXPECT_EQ(fst_add_dynamic_slot(d.fst, 8, "of", "X"), 0);
    EXPECT_NE(strstr(tsm_log_captured(), "ERROR: Could not identify dynamic slot id 9\n"), nullptr);
    EXPECT_EQ(fst_add_dynamic_slot(d.fst, 7, "oz", "OZ"), 0);
    EXPECT_NE(strstr(tsm_log_captured(), "ERROR: Could not find matching symbol for z"), nullptr);
    EXPECT_EQ(fst_add_dynamic_slot(d.fst, 7, "", "E"), 0);
    EXPECT_EQ(d.fst->arc_count, 5);
    // Stores run out: three arcs and three states are left, "fffo" needs
    // five and four.
    EXPECT_EQ(fst_add_dynamic_slot(d.fst, 7, "fffo", "F"), 0);
    EXPECT_NE(strstr(tsm_log_captured(), "ERROR: Not enough empty"), nullptr);
    EXPECT_EQ(symboltable_add_new_symbol(d.fst->osyms, "LONGER_THAN_SPARE"), -1);
    EXPECT_NE(strstr(tsm_log_captured(), "ERROR: not enough space in symbol table for add_new_symbol\n"), nullptr);
    tsm_log_set_echo(1);

    // Reset drops the words, their states, symbols and added final states.
    d.fst->finals[d.fst->final_count++] = 4;
    fst_reset_to_initial(d.fst);
    EXPECT_EQ(d.fst->state_count, 2);
    EXPECT_EQ(d.fst->arc_count, 0);
    EXPECT_EQ(d.fst->states[0], -1);
    EXPECT_EQ(d.fst->final_count, 1);
    EXPECT_EQ(d.fst->osyms->count, 1);
    EXPECT_EQ(d.fst->osyms->spare_entries, 6);
    EXPECT_EQ(d.fst->osyms->used, 6);
    EXPECT_EQ(symboltable_lookup(d.fst->osyms, "ON"), -1);
    ASSERT_EQ(fst_add_dynamic_slot(d.fst, 7, "no", "NO"), 1);
    EXPECT_EQ(symboltable_lookup(d.fst->osyms, "NO"), 1);
}

TEST(NnFst, SymbolTablesAndStartStates) {
    FstSpec sp = slot_graph();
    sp.start_list = {1};
    sp.root_state = 1;
    sp.scrambled = true;
    std::vector<uint8_t> blob = tsm_test::write_fst_blob(sp);
    std::vector<uint64_t> store((blob.size() + 7) / 8);
    memcpy(store.data(), blob.data(), blob.size());
    uint8_t* base = reinterpret_cast<uint8_t*>(store.data());
    uint8_t* cur = base;
    Fst* f = fst_load(&cur);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->symbol_state, FST_SYMBOLS_PLAIN);
    EXPECT_STREQ(symboltable_spell(f->isyms, 0), "<eps>");
    EXPECT_STREQ(symboltable_spell(f->isyms, 4), "N");
    EXPECT_STREQ(symboltable_spell(f->isyms, 5), "");
    EXPECT_STREQ(symboltable_spell(f->isyms, -1), "");
    EXPECT_EQ(symboltable_lookup(f->isyms, "f"), 3);
    EXPECT_EQ(symboltable_lookup_single_char(f->isyms, 'n'), 4);
    EXPECT_EQ(symboltable_lookup_single_char(f->isyms, 'q'), -1);
    // A second load leaves the restored strings alone.
    cur = base;
    ASSERT_NE(fst_load(&cur), nullptr);
    EXPECT_STREQ(symboltable_spell(f->isyms, 2), "o");
    EXPECT_EQ(fst_set_starting_state(f, 0), 0);
    EXPECT_EQ(fst_set_starting_state(f, 1), 1);
    EXPECT_EQ(f->start_state, 1);
    f->start_state = 0;
    EXPECT_EQ(fst_set_starting_state_to_root(f), 1);
    EXPECT_EQ(f->start_state, 1);
    EXPECT_EQ(fst_is_final_state(f, 1), 1);
    EXPECT_EQ(fst_is_final_state(f, 0), 0);
    EXPECT_EQ(fst_struct_size(), 416);
}

// ------------------------------------------------------- exhaustive search

struct Hyp {
    int state, last;
    double score;
    int length;
};

// Every hypothesis of the decoder's token rules without recombination or
// pruning; returns per frame the best score per frame over final states.
std::vector<double> exhaustive_best_finals(const FstSpec& sp, const std::vector<std::vector<float>>& frames) {
    auto is_final = [&](int s) { return std::find(sp.finals.begin(), sp.finals.end(), s) != sp.finals.end(); };
    std::vector<Hyp> hyps = {{sp.start_state, 1, 0.0, 0}};
    std::vector<double> best;
    for (const auto& x : frames) {
        std::vector<Hyp> next;
        std::function<void(const Hyp&)> expand;
        auto follow = [&](const Hyp& h, int l, int t, double w) {
            Hyp n = h;
            if (l != 0) {
                n.score += x[l - 1];
                if (l != 1) n.length += 1;
            }
            n.score += w;
            n.state = t;
            n.last = l;
            if (l == 0 && !is_final(t))
                expand(n);
            else
                next.push_back(n);
        };
        expand = [&](const Hyp& h) {
            for (const FstArcSpec& a : sp.arcs)
                if (a.from == h.state) follow(h, a.ilabel, a.to, a.weight);
            if (h.last != 0) follow(h, h.last, h.state, 0.0);
            if (h.last != 0 && h.last != 1) next.push_back({h.state, 1, h.score + x[0], h.length});
        };
        for (const Hyp& h : hyps) expand(h);
        double b = -1e10;
        for (const Hyp& h : next)
            if (is_final(h.state)) b = std::max(b, h.score / h.length);
        best.push_back(b);
        hyps.swap(next);
    }
    return best;
}

// A random graph in which every state but the start is entered on one
// label only (so a state determines the last label of its tokens), with
// epsilon arcs forward between states and into final states, which have
// no arcs of their own.
FstSpec random_graph(tsm_test::SynthRandom& rnd) {
    FstSpec sp;
    const int labelled = 3 + static_cast<int>(rnd.next() % 3);
    const int finals = 1 + static_cast<int>(rnd.next() % 2);
    sp.num_states = 1 + labelled + finals;
    sp.output_dim = 4;
    sp.isyms = {"<eps>", "_", "a", "b", "c"};
    sp.osyms = {"<eps>", "X", "Y"};
    sp.token_capacity = 512;
    sp.hash_mask = 3;
    sp.node_capacity = 4096;
    std::vector<int> label(sp.num_states, 0);
    for (int s = 1; s <= labelled; ++s) label[s] = 2 + static_cast<int>(rnd.next() % 3);
    auto weight = [&]() { return static_cast<float>(-rnd.uniform()); };
    for (int u = 0; u <= labelled; ++u) {
        for (int v = 1; v <= labelled; ++v)
            if (rnd.uniform() < 0.45) sp.arcs.push_back({u, label[v], static_cast<int>(rnd.next() % 3), weight(), v});
        for (int v = u + 1; v <= labelled; ++v)
            if (u > 0 && rnd.uniform() < 0.15) sp.arcs.push_back({u, 0, 0, weight(), v});
        for (int f = 0; f < finals; ++f)
            if (u > 0 && rnd.uniform() < 0.4) sp.arcs.push_back({u, 0, 0, weight(), labelled + 1 + f});
    }
    for (int f = 0; f < finals; ++f) sp.finals.push_back(labelled + 1 + f);
    return sp;
}

TEST(NnFst, AgreesWithExhaustiveSearch) {
    tsm_test::SynthRandom rnd(2024);
    int compared = 0;
    for (int g = 0; g < 40; ++g) {
        const FstSpec sp = random_graph(rnd);
        std::vector<std::vector<float>> frames;
        for (int t = 0; t < 6; ++t) {
            // The blank scores far below the labels, so that the best
            // hypotheses consume a label in every frame.
            std::vector<float> x = {-1000.0f};
            for (int c = 1; c < 4; ++c) x.push_back(static_cast<float>(-3.0 * rnd.uniform()));
            frames.push_back(x);
        }
        const std::vector<double> want = exhaustive_best_finals(sp, frames);
        Decoder d(sp);
        ASSERT_NE(d.fst, nullptr);
        for (size_t t = 0; t < frames.size(); ++t) {
            std::vector<float> x = frames[t];
            fst_forward_once(d.fst, x.data(), 0);
            if (want[t] > -100.0) {
                EXPECT_NEAR(d.fst->best_final_score, want[t], 1e-4) << "graph " << g << " frame " << t;
                ++compared;
            } else {
                EXPECT_LE(d.fst->best_final_score, -100.0f) << "graph " << g << " frame " << t;
            }
        }
    }
    EXPECT_GT(compared, 60);
}

// ------------------------------------------------------------ hostile blobs

struct Spoil {
    const char* what;
    std::function<void(std::vector<uint8_t>&, const tsm_test::FstBlobOffsets&)> apply;
};

TEST(NnFst, HostileBlobsAreRefusedUntouched) {
    using tsm_test::blob_get32;
    using tsm_test::blob_put32;
    FstSpec sp = ab_graph();
    sp.scrambled = true;
    sp.arcs.push_back({2, 0, 0, 0.0f, 1});  // arc 2: an epsilon arc from 2
    sp.num_states = 3;
    const Spoil spoils[] = {
        {"truncated", [](auto& b, auto&) { b.resize(b.size() - 8); }},
        {"token capacity 1", [](auto& b, auto&) { blob_put32(b, 56, 1); }},
        {"mask + 1 not a power of two", [](auto& b, auto&) { blob_put32(b, 68, 6); }},
        {"negative arc capacity", [](auto& b, auto&) { blob_put32(b, 0, -1); }},
        {"arcs in use above capacity", [](auto& b, auto&) { blob_put32(b, 32, 4); }},
        {"states in use above capacity", [](auto& b, auto&) { blob_put32(b, 28, 4); }},
        {"no state", [](auto& b, auto&) { blob_put32(b, 28, 0); blob_put32(b, 20, 0); }},
        {"finals above capacity", [](auto& b, auto&) { blob_put32(b, 8, 2); }},
        {"node count above capacity", [](auto& b, auto&) { blob_put32(b, 52, 257); }},
        {"start state out of range", [](auto& b, auto&) { blob_put32(b, 36, 3); }},
        {"ring capacity 0", [](auto& b, auto&) { blob_put32(b, 128, 0); }},
        {"ring index out of range", [](auto& b, auto&) { blob_put32(b, 136, 999); }},
        {"symbol state unknown", [](auto& b, auto&) { blob_put32(b, 140, 7); }},
        {"output dimension 0", [](auto& b, auto&) { blob_put32(b, 216, 0); }},
        {"too few input symbols", [](auto& b, auto&) { blob_put32(b, 216, 4); }},
        {"text end not aligned", [](auto& b, auto&) { blob_put32(b, 104, blob_get32(b, 104) + 1); }},
        {"ilabel above output dimension", [](auto& b, auto& o) { blob_put32(b, o.arcs, 4); }},
        {"ilabel negative", [](auto& b, auto& o) { blob_put32(b, o.arcs, -2); }},
        {"next state out of range", [](auto& b, auto& o) { blob_put32(b, o.arcs + 12, 3); }},
        {"next arc out of range", [](auto& b, auto& o) { blob_put32(b, o.arcs + 16, 3); }},
        {"first arc out of range", [](auto& b, auto& o) { blob_put32(b, o.states + 4, 5); }},
        {"arc list cycle", [](auto& b, auto& o) { blob_put32(b, o.arcs + 20 + 16, 1); }},
        {"epsilon cycle", [](auto& b, auto& o) {
             blob_put32(b, o.arcs + 20, 0);  // arc 1 (1 -> 2) becomes epsilon; arc 2 goes back
             blob_put32(b, o.arcs + 40 + 12, 1);
         }},
        {"symbol offset out of range", [](auto& b, auto& o) { blob_put32(b, o.osyms + 40 + 4, 100); }},
        {"symbol counter negative", [](auto& b, auto& o) { blob_put32(b, o.isyms, -1); }},
        {"spare above initial", [](auto& b, auto& o) { blob_put32(b, o.osyms + 16, 5); }},
        {"symbol bytes beyond the blob", [](auto& b, auto& o) { blob_put32(b, o.osyms + 4, 1 << 20); }},
        {"string without terminator", [](auto& b, auto& o) {
             const int32_t count = tsm_test::blob_get32(b, o.osyms), used = tsm_test::blob_get32(b, o.osyms + 4);
             b[o.osyms + 40 + 4 * count + used - 1] = 'x';
         }},
        {"slot state out of range", [](auto& b, auto&) { (void)b; }},
    };
    tsm_log_set_echo(0);
    for (const Spoil& s : spoils) {
        FstSpec spec = sp;
        if (std::string(s.what) == "slot state out of range") spec.slots = {{1, 0, 9}};
        tsm_test::FstBlobOffsets off;
        std::vector<uint8_t> blob = tsm_test::write_fst_blob(spec, &off);
        s.apply(blob, off);
        std::vector<uint64_t> store((blob.size() + 7) / 8 + 1);
        memcpy(store.data(), blob.data(), blob.size());
        const std::vector<uint64_t> before = store;
        uint8_t* base = reinterpret_cast<uint8_t*>(store.data());
        uint8_t* cur = base;
        EXPECT_EQ(fst_load_bounded(&cur, blob.size()), nullptr) << s.what;
        EXPECT_EQ(cur, base) << s.what;
        EXPECT_TRUE(before == store) << s.what;
    }
    // The unspoiled blob loads, also from an unaligned address it refuses.
    std::vector<uint8_t> blob = tsm_test::write_fst_blob(sp);
    std::vector<uint64_t> store(blob.size() / 8 + 2);
    memcpy(store.data(), blob.data(), blob.size());
    uint8_t* cur = reinterpret_cast<uint8_t*>(store.data());
    EXPECT_NE(fst_load_bounded(&cur, blob.size()), nullptr);
    memmove(reinterpret_cast<uint8_t*>(store.data()) + 4, blob.data(), blob.size());
    cur = reinterpret_cast<uint8_t*>(store.data()) + 4;
    EXPECT_EQ(fst_load_bounded(&cur, blob.size()), nullptr);
    tsm_log_set_echo(1);
}

TEST(NnFst, FullPathNodeStoreDropsTokens) {
    FstSpec sp = ab_graph();
    sp.node_capacity = 2;
    Decoder d(sp);
    tsm_log_set_echo(0);
    tsm_log_clear();
    for (int f : {1, 2, 0}) {
        std::vector<float> s = frame_with(3, f);
        fst_forward_score(d.fst, s.data());
    }
    tsm_log_set_echo(1);
    // Node 1 ('A') fills the store; the token that needs 'B' is dropped.
    EXPECT_EQ(d.fst->node_count, 2);
    EXPECT_NE(strstr(tsm_log_captured(), "assert(0) FAILED\n"), nullptr);
    EXPECT_EQ(d.fst->best_final_score, -1e10f);
}

}  // namespace

namespace {

TEST(NnFst, StoresBoundedAtRunTime) {
    // A frame-to-node list shorter than the result capacity and the run:
    // initialisation clears only its own entries, frames past it are not
    // recorded, and frame lookups stay inside it.
    FstSpec sp = ab_graph();
    sp.frame_capacity = 2;
    sp.result_capacity = 16;
    Decoder d(sp);
    ASSERT_NE(d.fst, nullptr);
    for (int f : {0, 0, 0, 1, 2, 0, 0, 0}) {
        std::vector<float> s = frame_with(3, f);
        fst_forward_score(d.fst, s.data());
    }
    EXPECT_EQ(d.fst->state, FST_STATE_DETECTED);
    EXPECT_STREQ(fst_build_result_in_json(d.fst), "AB");
    EXPECT_EQ(find_frame_index(d.fst, 1), 1);
    EXPECT_EQ(find_frame_index(d.fst, d.fst->node_count), d.fst->frame_index + 1);

    // An epsilon cycle made after loading is followed only so deep.
    Decoder e(ab_graph());
    fst_set_arc(e.fst, 1, 0, 0, 0);  // 1 -> 0, and 0 -> 1 becomes epsilon too
    fst_set_arc(e.fst, 0, 0, 0, 1);
    e.fst->arcs[1].next_arc = -1;
    std::vector<float> s = frame_with(3, 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fst_forward_score(e.fst, s.data()), 0);
    // An arc list made cyclic at run time is walked a bounded number of steps.
    e.fst->arcs[0].next_arc = 0;
    EXPECT_EQ(fst_forward_score(e.fst, s.data()), 0);
    fst_set_arc(e.fst, 99, 2, 0, 0);  // outside the arc store: ignored
}

}  // namespace

namespace {

TEST(NnFst, ManyEpsilonPathsStayBounded) {
    // Forty epsilon diamonds in a row: 2^40 epsilon paths from state 1.
    FstSpec sp;
    const int layers = 40;
    sp.num_states = layers + 2;
    sp.output_dim = 3;
    sp.isyms = letters_isyms();
    sp.osyms = {"<eps>"};
    sp.arcs.push_back({0, 2, 0, 0.0f, 1});
    for (int i = 1; i <= layers; ++i) {
        sp.arcs.push_back({i, 0, 0, 0.0f, i + 1});
        sp.arcs.push_back({i, 0, 0, -1.0f, i + 1});
    }
    sp.arcs.push_back({layers + 1, 3, 0, 0.0f, layers + 1});
    Decoder d(sp);
    ASSERT_NE(d.fst, nullptr);
    for (int f : {1, 2, 2, 2}) {
        std::vector<float> s = frame_with(3, f);
        EXPECT_EQ(fst_forward_score(d.fst, s.data()), 0);
    }
    // The first path down reaches the last state within the budget.
    bool reached = false;
    for (int i = 0; i < d.fst->cur_count; ++i) reached |= d.fst->cur_tokens[i].state == layers + 1;
    EXPECT_TRUE(reached);
}

}  // namespace
