// Version-5 decoding of writer-made files: valid models of several shapes,
// every consistency rule on both sides of its boundary (one mutation each),
// the extra range checks that keep later readers inside the blob, and
// truncated or lying blobs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model_format/ozm_model.h"
#include "support/model_builder.h"
#include "support/v5_writer.h"

namespace {

// Gives only the return code: the model is destroyed before returning, so tests that look at
// decoded fields create their own. The preset 5 makes the decoder read the global header first.
int32_t decode(const std::vector<uint8_t>& bytes) {
    _OZM_ModelType* m = ozm_model_create(5);
    int32_t rc = ozm_model_decoder_len(bytes.data(), static_cast<uint32_t>(bytes.size()), m);
    ozm_model_destroy(m);
    return rc;
}

// Gives a position in the whole file, global header included, to match File::pos. The pointer must
// lead into f.bytes itself, not into a copy of it.
size_t offsetIn(const v5w::File& f, const void* p) {
    return static_cast<size_t>(static_cast<const uint8_t*>(p) - f.bytes.data());
}

TEST(DecoderV5, ValidModelsOfEveryShapeDecodeInPlace) {
    // K is the number of keywords and U the number of users, so nine shapes are tried, three of
    // them without any user.
    for (int K = 1; K <= 3; ++K) {
        for (int U = 0; U <= 2; ++U) {
            SCOPED_TRACE("K=" + std::to_string(K) + " U=" + std::to_string(U));
            v5w::Model spec = v5w::make_model(K, U);
            v5w::File f = v5w::write(spec);
            _OZM_ModelType* m = ozm_model_create(5);
            ASSERT_EQ(ozm_model_decoder_len(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), m), 0);
            const _OZM_ModelTypeV5& v = m->body.v5;
            EXPECT_EQ(m->magic_number, OZM_MAGIC_NUMBER);
            EXPECT_EQ(m->payload_bytes, f.bytes.size() - 12);
            // These offsets count from the start of the body, unlike those of version 4. The
            // configuration follows the 28 header bytes and takes 40, which puts the next section
            // at 68.
            EXPECT_EQ(v.header.configuration_offset, 28u);
            EXPECT_EQ(v.header.keyword_physical_state_offset, 68u);
            // The 12 bytes of the global header are added because File::pos counts from the start
            // of the file.
            EXPECT_EQ(12 + v.header.keyword_model_offset, f.pos("km"));
            EXPECT_EQ(12 + v.header.user_model_offset, f.pos("um"));
            EXPECT_EQ(v.configuration.number_keywords, K);
            EXPECT_EQ(v.configuration.number_users, U);
            // Despite the field's name this counts active pairs of keyword and user, one for each
            // entry of pair_states. With K = 2 and U = 2 the association {1,0,0,1} gives 2.
            EXPECT_EQ(v.configuration.number_active_users, spec.pair_states.size());
            EXPECT_EQ(v.configuration.forgetting_factor, spec.forgetting);
            EXPECT_EQ(v.keyword_physical_state.num_keyword_physical_states, spec.kw_counts.size());
            EXPECT_EQ(v.keyword_physical_state.num_keyword_physical_states_dimension, 79);
            EXPECT_EQ(v.user_physical_state.num_user_physical_states, spec.user_counts.size());

            // Every array points at its place in the blob.
            const struct {
                // The id is the label under which the writer recorded the array's position. Empty
                // arrays are checked as well: with U = 0 the user names take no bytes, yet their
                // pointer must stand where they would begin.
                const char* id;
                const void* p;
            } arrays[] = {
                {"403", v.keyword_physical_state.gauss_offset},
                {"404", v.keyword_physical_state.inner_product_params},
                {"503", v.user_physical_state.gauss_offset},
                {"504", v.user_physical_state.weight_gconst},
                {"505", v.user_physical_state.means},
                {"506", v.user_physical_state.invvar},
                {"601", v.keyword_model.minimum_decision_lengths},
                {"602", v.keyword_model.maximum_decision_lengths},
                {"kw_lengths", v.keyword_model.keyword_spell_lengths},
                {"kw_names", v.keyword_model.keyword_spells},
                {"604", v.keyword_model.locale_id_per_keywords},
                {"605", v.keyword_model.keyword_thresholds},
                {"606", v.keyword_model.rejection_confidence_thresholds},
                {"607", v.keyword_model.number_states_per_keywords},
                {"608", v.keyword_model.number_prev_states_per_keywords},
                {"609", v.keyword_model.number_duration_scores_per_keywords},
                {"610", v.keyword_model.number_end_states_per_keywords},
                {"611", v.keyword_model.number_checkpoint_per_keywords},
                {"612", v.keyword_model.states_per_keywords},
                {"613", v.keyword_model.prev_states_per_keywords},
                {"614", v.keyword_model.duration_scores},
                {"615", v.keyword_model.end_states},
                {"616", v.keyword_model.checkpoints},
                {"617", v.keyword_model.rejection_filler_thresholds},
                {"618", v.keyword_model.number_filler_state_per_keyword},
                {"619", v.keyword_model.number_physical_states_index_for_filler},
                {"620", v.keyword_model.keyword_ends_per_keywords},
                {"621", v.keyword_model.user_threshold_seeds_per_keywords},
                {"622", v.keyword_model.rejection_window_size},
                {"user_lengths", v.user_model.user_spell_lengths},
                {"user_names", v.user_model.user_spells},
                {"700", v.user_model.update_counters},
                {"701", v.user_model.thresholds},
                {"703", v.user_model.num_user_state_per_keyword},
                {"704", v.user_model.user_physical_state_index_per_user},
                {"705", v.user_model.num_impostor_state_per_keyword},
                {"706", v.user_model.user_physical_state_index_per_impostor},
            };
            for (const auto& a : arrays) EXPECT_EQ(offsetIn(f, a.p), f.pos(a.id)) << a.id;

            // 622 stands before 621 in the file; both read back their values.
            EXPECT_LT(f.pos("622"), f.pos("621"));
            for (int k = 0; k < K; ++k) {
                EXPECT_EQ(ozm_get_u16(v.keyword_model.rejection_window_size, k), spec.keywords[k].rejection_window);
                // Each keyword has 8 seeds in a row, so seed 3 of keyword 2 is entry 19. The
                // ozm_get helpers read by index from arrays that may be unaligned.
                for (int i = 0; i < 8; ++i) {
                    EXPECT_EQ(ozm_get_i32(v.keyword_model.user_threshold_seeds_per_keywords, 8 * k + i),
                              spec.keywords[k].seeds[i]);
                }
            }
            // The names lie one after another, each closed by a NUL, so the start of the area
            // reads as the first keyword's name.
            EXPECT_STREQ(v.keyword_model.keyword_spells, spec.keywords[0].name.c_str());
            ozm_model_destroy(m);

            // The form without a length bounds reads by the declared payload.
            m = ozm_model_create(5);
            EXPECT_EQ(ozm_model_decoder(f.bytes.data(), m), 0);
            ozm_model_destroy(m);
        }
    }
}

TEST(DecoderV5, UserModelOfOneKeywordWithoutUsers) {
    v5w::File f = v5w::write(v5w::make_model(1, 0));
    // magic, Us, no lengths or names, no association, one background flag and
    // its state: 6 + 0 + 2 + 2 rounded up to 8.
    EXPECT_EQ(f.bytes.size() - f.pos("um"), 16u);
    EXPECT_EQ(decode(f.bytes), 0);
}

TEST(DecoderV5, BlobAtAnOddAddress) {
    // Fields are read wherever they fall; UBSan checks that no decoder read
    // depends on alignment.
    v5w::File f = v5w::write(v5w::make_model(3, 2));
    // The extra byte in front moves every field by one, so values that stood at even addresses now
    // stand at odd ones. The length passed below stays that of the file itself.
    std::vector<uint8_t> shifted(f.bytes.size() + 1);
    memcpy(shifted.data() + 1, f.bytes.data(), f.bytes.size());
    _OZM_ModelType* m = ozm_model_create(5);
    EXPECT_EQ(ozm_model_decoder_len(shifted.data() + 1, static_cast<uint32_t>(f.bytes.size()), m), 0);
    EXPECT_EQ(ozm_get_u16(m->body.v5.keyword_model.end_states, 0), 2);
    ozm_model_destroy(m);
}

// ---------------------------------------------------------------------------
// One mutation per case, on the written bytes or on the model before writing.
struct Case {
    const char* name;
    int K, U;
    std::function<void(v5w::Model&)> edit;   // before writing (may be empty)
    std::function<void(v5w::File&)> poke;    // after writing (may be empty)
    int32_t expected;
};

// State records take 8 bytes and are numbered across all keywords, so with three states per
// keyword state 4 is the second one of keyword 1. Within a record the predecessor is at +0, the
// minimum and maximum duration at +2 and +3, the duration offset at +4 and the physical state at
// +6.
size_t statePos(const v5w::File& f, int s) { return f.pos("612") + 8 * s; }

// Builds the table that EveryRuleOnBothSidesOfItsBoundary runs. Most numbers in it depend on the K
// and U of the case: K = 1 gives 4 keyword physical states, K = 2 gives 7 and also 6 states and 10
// list positions.
std::vector<Case> cases() {
    using v5w::File;
    using v5w::Model;
    std::vector<Case> c;
    auto bytes = [](const char* n, int K, int U, std::function<void(File&)> p, int32_t rc) {
        return Case{n, K, U, nullptr, std::move(p), rc};
    };
    auto model = [](const char* n, int K, int U, std::function<void(Model&)> e, int32_t rc) {
        return Case{n, K, U, std::move(e), nullptr, rc};
    };

    // Header: feature kind.
    c.push_back(model("feature kind 0x10001", 1, 0, [](Model& m) { m.feature_kind = 0x10001; }, 0));
    c.push_back(model("feature kind 0x10000", 1, 0, [](Model& m) { m.feature_kind = 0x10000; }, 0));
    c.push_back(model("feature kind 0x20001", 1, 0, [](Model& m) { m.feature_kind = 0x20001; }, 9));
    c.push_back(model("feature kind low 0x11", 1, 0, [](Model& m) { m.feature_kind = 0x11; }, 0));
    c.push_back(model("feature kind low 0x12", 1, 0, [](Model& m) { m.feature_kind = 0x12; }, 9));
    // Header: unusual but ordered offsets decode.
    c.push_back(model("gaps between sections", 2, 2, [](Model& m) {
        m.gap_config = 4;
        m.gap[0] = 2;
        m.gap[1] = 6;
        m.gap[2] = 10;
        m.gap[3] = 8;
    }, 0));

    // Configuration.
    c.push_back(bytes("K 0", 1, 0, [](File& f) { f.put16(f.pos("config"), 0); }, 9));
    // Level counts with arrays of the matching size.
    c.push_back(model("L 99", 2, 0, [](Model& m) {
        m.levels = 99;
        for (auto& k : m.keywords) k.thresholds.resize(99);
    }, 9));
    c.push_back(model("Lu 101", 1, 1, [](Model& m) {
        m.user_levels = 101;
        v5w::refresh_pairs(m);
    }, 9));
    // Case keeps a bare const char*, so the names must be literals; a string put together in the
    // loop would be gone by the time the test prints it.
    const char* const gmapNames[4][2] = {{"kw scale 0", "kw scale -1"},
                                         {"kw ratio 0", "kw ratio -1"},
                                         {"user scale 0", "user scale -1"},
                                         {"user ratio 0", "user ratio -1"}};
    for (int i = 0; i < 4; ++i) {
        // The four values are 32-bit words at bytes 8, 12, 16 and 20 of the configuration. They
        // are signed: 0 is accepted, while 0xFFFFFFFF reads as -1 and is refused.
        size_t off = 8 + 4 * i;
        c.push_back(bytes(gmapNames[i][0], 1, 1, [off](File& f) { f.put32(f.pos("config") + off, 0); }, 0));
        c.push_back(bytes(gmapNames[i][1], 1, 1, [off](File& f) { f.put32(f.pos("config") + off, 0xFFFFFFFFu); }, 9));
    }
    c.push_back(model("duration scale 0", 1, 0, [](Model& m) { m.duration_scale = 0; }, 0));
    c.push_back(model("duration scale -1", 1, 0, [](Model& m) { m.duration_scale = -1; }, 9));
    // Each row holds the skip, the maximum and the expected code. A skip up to the maximum passes
    // (2 of 3, 3 of 3) and a larger one fails (3 of 2). A skip of 0 passes only in the row whose
    // maximum is 0 too; with a maximum of 4 it is refused.
    const int frames[][3] = {{2, 3, 0}, {3, 3, 0}, {0, 0, 0}, {0, 4, 9}, {3, 2, 9}};
    for (const auto& fr : frames) {
        // Copied to locals that the lambda captures by value, because it runs after this function
        // has returned and the frames array no longer exists.
        int skip = fr[0], maxf = fr[1];
        c.push_back(model(fr[2] ? "frame skip refused" : "frame skip accepted", 1, 0, [skip, maxf](Model& m) {
            m.frame_skip = static_cast<uint16_t>(skip);
            m.max_frames = static_cast<uint16_t>(maxf);
        }, fr[2]));
    }

    // Keyword physical states.
    c.push_back(bytes("kps magic", 1, 0, [](File& f) { f.put32(f.pos("kps"), 0x64159387u); }, 9));
    // One Gaussian for each state makes G equal to N, the smallest total allowed. The parameters
    // are cut to 80 per Gaussian so that the section still fits its counts.
    c.push_back(model("kps G == N", 2, 0, [](Model& m) {
        for (auto& n : m.kw_counts) n = 1;
        m.kw_params.resize(m.kw_counts.size() * 80);
    }, 0));
    // A state without Gaussians leaves G one below N. Counts and parameters agree otherwise, so
    // the total itself is what gets refused.
    c.push_back(model("kps G < N", 2, 0, [](Model& m) {
        for (auto& n : m.kw_counts) n = 1;
        m.kw_counts[0] = 0;
        m.kw_params.resize((m.kw_counts.size() - 1) * 80);
    }, 9));
    c.push_back(bytes("kps count sum above G", 1, 0, [](File& f) { f.put32(f.pos("403"), 2); }, 9));
    // 0x10001 is 65537, which is 1 when cut to 16 bits, so a sum kept in 16 bits would still match
    // G. The counts must be added in a wider type.
    c.push_back(bytes("kps count sum only matches mod 65536", 1, 0,
                      [](File& f) { f.put32(f.pos("403"), 0x10001u); }, 9));
    // The written dimension is 79; 80 is the highest value accepted and 81 the first refused.
    c.push_back(bytes("kps dimension 80", 1, 0, [](File& f) { f.put16(f.pos("kps") + 8, 80); }, 0));
    c.push_back(bytes("kps dimension 81", 1, 0, [](File& f) { f.put16(f.pos("kps") + 8, 81); }, 9));

    // User physical states.
    c.push_back(bytes("ups magic", 1, 1, [](File& f) { f.put32(f.pos("ups"), 0); }, 9));
    c.push_back(bytes("ups G < N", 1, 1, [](File& f) {
        f.put16(f.pos("ups") + 6, 2);  // Nu = 3, Gu claimed 2
    }, 9));
    c.push_back(bytes("ups count sum only matches mod 65536", 1, 1,
                      [](File& f) { f.put32(f.pos("503"), 0x10002u); }, 9));
    c.push_back(bytes("ups dimension 40", 1, 1, [](File& f) { f.put16(f.pos("ups") + 8, 40); }, 0));
    c.push_back(bytes("ups dimension 41", 1, 1, [](File& f) { f.put16(f.pos("ups") + 8, 41); }, 9));

    // Keyword model.
    c.push_back(bytes("km magic", 1, 0, [](File& f) { f.put32(f.pos("km"), 0x64159389u); }, 9));
    // An empty name still takes one byte for its NUL, so two names need at least 2 bytes. The
    // override stores this size in place of the one the writer would work out.
    c.push_back(model("names bytes == K", 2, 0, [](Model& m) {
        m.keywords[0].name = "";
        m.keywords[1].name = "";
        m.ks_override = true;
        m.ks = 2;
    }, 0));
    // The same two empty names with a declared size of 1 leave no room for the second NUL.
    c.push_back(model("names bytes < K", 2, 0, [](Model& m) {
        m.keywords[0].name = "";
        m.keywords[1].name = "";
        m.ks_override = true;
        m.ks = 1;
    }, 9));
    c.push_back(model("max decision == min", 2, 0, [](Model& m) { m.keywords[1].max_len = m.keywords[1].min_len; }, 0));
    c.push_back(model("max decision < min", 2, 0, [](Model& m) { m.keywords[1].max_len = static_cast<uint16_t>(m.keywords[1].min_len - 1); }, 9));
    // Each keyword needs an end state of its own, so emptying one list is enough for a refusal.
    // Checkpoints, in the next case, may be absent.
    c.push_back(model("no end states", 2, 0, [](Model& m) { m.keywords[1].end_states.clear(); }, 9));
    c.push_back(model("no checkpoints", 1, 0, [](Model& m) { m.keywords[0].checkpoints.clear(); }, 0));
    // With K = 2 there are N = 7 physical states, so 6 is the last index and 7 the first one
    // outside.
    c.push_back(bytes("state physical N-1", 2, 0, [](File& f) { f.put16(statePos(f, 4) + 6, 6); }, 0));
    c.push_back(bytes("state physical N", 2, 0, [](File& f) { f.put16(statePos(f, 4) + 6, 7); }, 9));
    // A long duration table so that offset 16383 is inside it.
    auto longDurations = [](Model& m, uint16_t offset) {
        auto& kw = m.keywords.back();
        // With 16400 scores the offset 16384 still lies inside the table, so its refusal comes
        // from the limit on the offset and not from the table's end.
        kw.duration_scores.resize(16400, -5);
        // Equal durations need max - min + 1 = 1 score, so the span read at the offset is a single
        // entry.
        kw.states[1].min_dur = 1;
        kw.states[1].max_dur = 1;
        kw.states[1].dur_offset = offset;
    };
    c.push_back(model("duration offset 16383", 1, 0, [longDurations](Model& m) { longDurations(m, 16383); }, 0));
    c.push_back(model("duration offset 16384", 1, 0, [longDurations](Model& m) { longDurations(m, 16384); }, 9));
    // Keyword 1's second state (global state 4) may use a list of one entry:
    // only states 0..2 of the whole model are examined.
    auto listOfOne = [](Model& m, int state) {
        auto& kw1 = m.keywords[1];
        kw1.prev_lists.push_back(1);  // global position 10: count 1
        kw1.prev_lists.push_back(3);  // its entry: state 3
        if (state == 4) {
            // A negative predecessor stands for a position in the list array: -10 leads to
            // position 10, where the count comes first and its entries follow. A value of 0 or
            // more is a state number.
            kw1.states[1].prev = -10;
        } else {
            m.keywords[0].states[1].prev = -10;
        }
    };
    c.push_back(model("list of one at state 4", 2, 0, [listOfOne](Model& m) { listOfOne(m, 4); }, 0));
    c.push_back(model("list of one at state 1", 2, 0, [listOfOne](Model& m) { listOfOne(m, 1); }, 9));
    c.push_back(bytes("end state S-1", 2, 0, [](File& f) { f.put16(f.pos("615"), 5); }, 0));
    c.push_back(bytes("end state S", 2, 0, [](File& f) { f.put16(f.pos("615"), 6); }, 9));
    // A checkpoint may equal S, here 6, which is one more than an end state may be.
    c.push_back(bytes("checkpoint S", 2, 0, [](File& f) { f.put16(f.pos("616"), 6); }, 0));
    c.push_back(bytes("checkpoint S+1", 2, 0, [](File& f) { f.put16(f.pos("616"), 7); }, 9));
    // Count and list agree in this case and in the next, so both show that a keyword must have
    // exactly one filler. The poked case after them raises the count without adding an entry.
    c.push_back(model("two fillers", 1, 0, [](Model& m) {
        m.keywords[0].filler_count = 2;
        m.keywords[0].filler_phys.push_back(0);
    }, 9));
    c.push_back(model("no filler", 1, 0, [](Model& m) {
        m.keywords[0].filler_count = 0;
        m.keywords[0].filler_phys.clear();
    }, 9));
    c.push_back(bytes("filler count 2 in place", 1, 0, [](File& f) { f.put16(f.pos("618"), 2); }, 9));
    c.push_back(bytes("filler physical N", 1, 0, [](File& f) { f.put16(f.pos("619"), 4); }, 9));
    c.push_back(bytes("keyword end peak 9 window 10", 1, 0, [](File& f) {
        // The window is a 16-bit value at the start of the record and the peak a byte at +3. The
        // peak must stay below the window, so 9 passes with 10 and 10 fails.
        f.put16(f.pos("620"), 10);
        f.put8(f.pos("620") + 3, 9);
    }, 0));
    c.push_back(bytes("keyword end peak 10 window 10", 1, 0, [](File& f) {
        f.put16(f.pos("620"), 10);
        f.put8(f.pos("620") + 3, 10);
    }, 9));

    // User model.
    c.push_back(bytes("um magic", 1, 1, [](File& f) { f.put32(f.pos("um"), 0x64159388u); }, 9));
    c.push_back(model("user names bytes == U", 1, 2, [](Model& m) {
        m.users = {"", ""};
        m.us_override = true;
        m.us = 2;
    }, 0));
    c.push_back(model("user names bytes < U", 1, 2, [](Model& m) {
        m.users = {"", ""};
        m.us_override = true;
        m.us = 1;
    }, 9));
    // K = 2, U = 2: association {1,0,0,1}; a 2 in place of a 0 keeps the count of ones.
    c.push_back(bytes("association entry 2", 2, 2, [](File& f) {
        // Starting from {1,0,0,1}, the two writes leave {2,0,0,0}. Its sum is still 2, equal to
        // the number of active pairs, so a comparison of sums would pass and the entry has to be
        // checked by its own value.
        f.put16(f.pos("703"), 2);
        f.put16(f.pos("703") + 6, 0);
    }, 9));
    // The active pairs are stored at byte 36 of the configuration and must equal the number of
    // ones, here 2. Being one too high or one too low is refused alike.
    c.push_back(bytes("active pairs above the ones", 2, 2, [](File& f) { f.put16(f.pos("config") + 36, 3); }, 9));
    c.push_back(bytes("active pairs below the ones", 2, 2, [](File& f) { f.put16(f.pos("config") + 36, 1); }, 9));
    c.push_back(bytes("impostor flag 2", 2, 2, [](File& f) { f.put16(f.pos("705") + 2, 2); }, 9));

    // Ensemble names.
    c.push_back(model("ensemble K=2", 2, 0, [](Model& m) { v5w::make_ensemble(m); }, 0));
    c.push_back(model("ensemble K=3", 3, 0, [](Model& m) { v5w::make_ensemble(m); }, 0));
    // The names after the first consist of the base name, the marker and exactly two characters;
    // one or three are refused.
    c.push_back(model("ensemble one char after marker", 2, 0, [](Model& m) {
        v5w::make_ensemble(m);
        m.keywords[1].name.pop_back();
    }, 9));
    c.push_back(model("ensemble three chars after marker", 2, 0, [](Model& m) {
        v5w::make_ensemble(m);
        m.keywords[1].name += "x";
    }, 9));
    c.push_back(model("ensemble wrong marker", 2, 0, [](Model& m) {
        v5w::make_ensemble(m);
        // The index lies one past the first character after the base name, so the change hits the
        // marker and leaves the base intact.
        m.keywords[1].name[m.keywords[0].name.size() + 1] = 'X';
    }, 9));
    c.push_back(model("ensemble other base name", 2, 0, [](Model& m) {
        v5w::make_ensemble(m);
        m.keywords[1].name[0] = 'X';
    }, 9));
    // With a single keyword there is no second name to compare, so the flag alone changes nothing.
    c.push_back(model("ensemble K=1 skips the names rule", 1, 0, [](Model& m) { m.ensemble = 1; }, 0));
    c.push_back(model("names rule only for ensembles", 2, 0, [](Model&) {}, 0));

    // Ranges that later readers index without checking.
    c.push_back(bytes("keyword physical section past the payload", 1, 0, [](File& f) {
        uint32_t end = static_cast<uint32_t>(f.bytes.size() - 12);
        // Offsets 2 to 5 all get the same value, so the order rule is still met and only the
        // position past the payload is left to refuse.
        for (int i = 2; i < 6; ++i) f.put32(f.pos("body") + 4 * i, end + 1);
    }, 9));
    c.push_back(bytes("user model at the end of the payload", 1, 0, [](File& f) {
        // An offset equal to the payload size is in order but leaves no bytes, not even for the
        // section's magic.
        f.put32(f.pos("body") + 20, static_cast<uint32_t>(f.bytes.size() - 12));
    }, 9));
    c.push_back(bytes("configuration past the payload", 1, 0, [](File& f) {
        // This leaves 39 bytes for a configuration of 40. The later offsets move to the end of the
        // payload so that the order rule does not refuse the blob first.
        f.put32(f.pos("body") + 4, static_cast<uint32_t>(f.bytes.size() - 12 - 39));
        for (int i = 2; i < 6; ++i) f.put32(f.pos("body") + 4 * i, static_cast<uint32_t>(f.bytes.size() - 12));
    }, 9));
    c.push_back(bytes("predecessor S-1", 2, 0, [](File& f) { f.put16(statePos(f, 1), 5); }, 0));
    c.push_back(bytes("predecessor S", 2, 0, [](File& f) { f.put16(statePos(f, 1), 6); }, 9));
    // The array has P = 10 positions, 0 to 9, so -10 leads just past it. The next case does the
    // same at state 5: unlike the rule on lists of one entry, this check is not confined to the
    // first three states.
    c.push_back(bytes("list position P", 2, 0, [](File& f) { f.put16(statePos(f, 2), static_cast<uint16_t>(-10)); }, 9));
    c.push_back(bytes("list position P at state 5", 2, 0, [](File& f) { f.put16(statePos(f, 5), static_cast<uint16_t>(-10)); }, 9));
    // Position 7 holds the count of a list whose entries start at 8. A count of 3 would need
    // positions 8, 9 and 10, and the last is outside.
    c.push_back(bytes("list count past P", 2, 0, [](File& f) { f.put16(f.pos("613") + 2 * 7, 3); }, 9));
    c.push_back(bytes("list count negative", 2, 0, [](File& f) { f.put16(f.pos("613") + 2 * 7, 0xFFFF); }, 9));
    c.push_back(bytes("list entry S", 2, 0, [](File& f) { f.put16(f.pos("613") + 2 * 9, 6); }, 9));
    c.push_back(bytes("list entry negative", 2, 0, [](File& f) { f.put16(f.pos("613") + 2 * 9, 0xFFFF); }, 9));
    c.push_back(bytes("minimum duration 0", 1, 0, [](File& f) { f.put8(statePos(f, 1) + 2, 0); }, 9));
    // A state uses max - min + 1 duration scores. Minimum 2 and maximum 1 give 0, which is
    // accepted as an empty span; minimum 3 in the next case gives -1 and is refused.
    c.push_back(bytes("no duration scores (min 2 max 1)", 1, 0, [](File& f) {
        f.put8(statePos(f, 1) + 2, 2);
        f.put8(statePos(f, 1) + 3, 1);
    }, 0));
    c.push_back(bytes("minimum beyond maximum + 1", 1, 0, [](File& f) {
        f.put8(statePos(f, 1) + 2, 3);
        f.put8(statePos(f, 1) + 3, 1);
    }, 9));
    c.push_back(bytes("duration span past the table", 1, 0, [](File& f) {
        // Moving the offset up by one pushes the end of the state's span past the last score,
        // although its start is still inside the table.
        f.put16(statePos(f, 2) + 4, static_cast<uint16_t>(f.get16(statePos(f, 2) + 4) + 1));
    }, 9));
    // There are Nu = 3 user physical states, so 2 is the last valid index and 3 is refused.
    c.push_back(bytes("pair state Nu-1", 1, 1, [](File& f) { f.put16(f.pos("704"), 2); }, 0));
    c.push_back(bytes("pair state Nu", 1, 1, [](File& f) { f.put16(f.pos("704"), 3); }, 9));
    c.push_back(bytes("impostor state Nu", 1, 1, [](File& f) { f.put16(f.pos("706") + 2, 3); }, 9));
    c.push_back(bytes("keyword name length overruns the area", 1, 0, [](File& f) { f.put16(f.pos("kw_lengths"), 13); }, 9));
    // A name's length includes its NUL, so even an empty name has length 1 and 0 cannot occur in a
    // valid file.
    c.push_back(bytes("keyword name length 0", 1, 0, [](File& f) { f.put16(f.pos("kw_lengths"), 0); }, 9));
    c.push_back(bytes("keyword name without its NUL", 1, 0, [](File& f) { f.put8(f.pos("kw_names") + 10, 'x'); }, 9));
    c.push_back(bytes("user name length overruns the area", 1, 2, [](File& f) { f.put16(f.pos("user_lengths") + 2, 7); }, 9));
    c.push_back(bytes("user name without its NUL", 1, 2, [](File& f) { f.put8(f.pos("user_names") + 5, 'x'); }, 9));
    return c;
}

// Starts each case from a fresh model. The edit has to come before the writing and the poke after
// it, and an empty function means that the step is left out.
TEST(DecoderV5, EveryRuleOnBothSidesOfItsBoundary) {
    for (const Case& t : cases()) {
        SCOPED_TRACE(t.name);
        v5w::Model m = v5w::make_model(t.K, t.U);
        if (t.edit) t.edit(m);
        v5w::File f = v5w::write(m);
        if (t.poke) t.poke(f);
        EXPECT_EQ(decode(f.bytes), t.expected);
    }
}

TEST(DecoderV5, HeaderStepOffsetOrder) {
    v5w::File f = v5w::write(v5w::make_model(1, 0));
    const uint8_t* body = f.bytes.data() + 12;
    _OZM_HeaderTypeV5 h;
    ASSERT_EQ(ozm_model_header_decoder_v5(body, &h), 0);
    // Equal offsets pass the header step; each offset below its predecessor fails.
    for (int i = 2; i < 6; ++i) {
        SCOPED_TRACE(i);
        // Holds only the 28 header bytes, body bytes 0 to 27, so a header step that read further
        // would leave the buffer and be seen by ASan.
        std::vector<uint8_t> b(f.bytes.begin() + 12, f.bytes.begin() + 40);
        // Offset i - 1 still has its written value in this copy, because each round changes only
        // offset i. Lowering that one does not upset the order with the offset after it.
        uint32_t prev = ozm_rd_u32(&b[4 * (i - 1)]);
        memcpy(&b[4 * i], &prev, 4);
        EXPECT_EQ(ozm_model_header_decoder_v5(b.data(), &h), 0);
        uint32_t below = prev - 1;
        memcpy(&b[4 * i], &below, 4);
        EXPECT_EQ(ozm_model_header_decoder_v5(b.data(), &h), 9);
    }
    // The keyword model listed before the user physical states is refused.
    v5w::File g = v5w::write(v5w::make_model(1, 0));
    // Word 4 is the offset of the keyword model. It is set 8 bytes before the user physical
    // states, whose position is first turned from a file position into a body position by taking
    // off 12.
    g.put32(g.pos("body") + 16, static_cast<uint32_t>(g.pos("ups") - 12 - 8));
    EXPECT_EQ(decode(g.bytes), 9);
}

TEST(DecoderV5, SectionDecodersStandAlone) {
    v5w::File f = v5w::write(v5w::make_model(2, 1));
    // All calls share m, and the configuration has to come first: the user model section does not
    // state K or U, so its decoder can only take them from m.
    _OZM_ModelTypeV5 m;
    memset(&m, 0, sizeof m);
    EXPECT_EQ(ozm_model_configuration_decoder_v5(&f.bytes[f.pos("config")], &m), 0);
    EXPECT_EQ(ozm_model_keyword_physical_state_decoder_v5(&f.bytes[f.pos("kps")], &m), 0);
    EXPECT_EQ(ozm_model_user_physical_state_decoder_v5(&f.bytes[f.pos("ups")], &m), 0);
    EXPECT_EQ(ozm_model_keyword_model_decoder_v5(&f.bytes[f.pos("km")], &m), 0);
    EXPECT_EQ(ozm_model_user_model_decoder_v5(&f.bytes[f.pos("um")], &m), 0);
    // Counts the bytes of both keyword names together with their NULs.
    EXPECT_EQ(m.keyword_model.keyword_spells_bytes, 20);
    // A section bounded by fewer bytes than it needs is refused.
    size_t umLen = f.bytes.size() - f.pos("um");
    // The section runs to the end of the file, so a limit 8 bytes lower cuts into it.
    EXPECT_EQ(ozm_model_user_model_decoder_v5_len(&f.bytes[f.pos("um")], static_cast<uint32_t>(umLen - 8), &m), 9);
    // A null section gives 7, a code of its own, not the 9 of malformed data.
    EXPECT_EQ(ozm_model_keyword_model_decoder_v5(nullptr, &m), 7);
}

// ---------------------------------------------------------------------------
// Global header and dispatch.

TEST(ModelDecoder, PayloadLimitAndVersions) {
    v5w::File f = v5w::write(v5w::make_model(1, 1));
    // A payload of exactly 1,000,000 passes the header step (the blob is that long).
    std::vector<uint8_t> big(f.bytes);
    // Zeros fill the blob up to the declared payload. The user model is then followed by unused
    // bytes, and the decoder accepts them.
    big.resize(12 + 1000000, 0);
    // This File has no recorded positions, so the header is addressed by number: the magic at 0,
    // the payload size at 4 and the version at 8.
    v5w::File g{big, {}};
    g.put32(4, 1000000);
    EXPECT_EQ(decode(g.bytes), 0);
    g.put32(4, 1000001);
    // One byte is added so that the blob is as long as the payload claims, which leaves the limit
    // of 1,000,000 as the reason for the refusal.
    g.bytes.push_back(0);
    EXPECT_EQ(decode(g.bytes), 9);

    const struct {
        uint32_t version;
        int32_t rc;
    } versions[] = {{0, 1}, {6, 1}, {501, 1}, {5, 0}};
    for (const auto& v : versions) {
        v5w::File h = f;
        h.put32(8, v.version);
        _OZM_ModelType* m = ozm_model_create(5);
        EXPECT_EQ(ozm_model_decoder_len(h.bytes.data(), static_cast<uint32_t>(h.bytes.size()), m), v.rc) << v.version;
        // Holds for refused versions too: the version is stored in the model before the decoder
        // gives up with 1.
        EXPECT_EQ(m->model_version, v.version);  // the blob's version replaces the preset
        ozm_model_destroy(m);
    }

    v5w::File bad = f;
    bad.put32(0, 0x54783602u);
    EXPECT_EQ(decode(bad.bytes), 9);

    // A preset of 6 or more takes the blob as the body: no version to dispatch on.
    _OZM_ModelType* m = ozm_model_create(6);
    EXPECT_EQ(ozm_model_decoder_len(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), m), 1);
    // The magic stays 0 because the global header is not read in this case.
    EXPECT_EQ(m->magic_number, 0u);
    ozm_model_destroy(m);
}

TEST(ModelDecoder, TruncatedAndLyingBlobsAreRefused) {
    v5w::File f = v5w::write(v5w::make_model(3, 2));
    // A file cut at or before the start of this array has none of its bytes, so it can be refused
    // whatever the header claims.
    const size_t lastArray = f.pos("701");
    for (size_t n = 1; n < f.bytes.size(); ++n) {
        // Exactly n bytes in a blob of its own, so ASan sees any read past it.
        std::vector<uint8_t> cut(f.bytes.begin(), f.bytes.begin() + static_cast<long>(n));
        int32_t rc = decode(cut);  // the payload field lies: it claims more than there is
        EXPECT_EQ(rc, 9) << n;
        // The payload field can be rewritten only once the cut holds the whole 12-byte header.
        if (n >= 12) {
            v5w::File t{cut, {}};
            t.put32(4, static_cast<uint32_t>(n - 12));  // consistent payload, missing data
            rc = decode(t.bytes);
            // For longer cuts no particular code is asked for, but they are still decoded so that
            // ASan watches their reads.
            if (n <= lastArray) {
                EXPECT_EQ(rc, 9) << n;
            }
        }
    }
}

TEST(ModelDecoder, RandomCorruptionNeverReadsOutside) {
    // Deterministic byte flips over a valid model; results must be codes, and
    // ASan checks that every read stays inside the blob.
    v5w::File f = v5w::write(v5w::make_model(2, 2));
    uint32_t seed = 12345;
    auto next = [&seed]() {
        // The multiplication wraps modulo 2^32, which is well defined for unsigned values. The
        // lowest bits of such a generator repeat after a few steps, so the result drops eight of
        // them.
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> b = f.bytes;
        int flips = 1 + next() % 4;
        // Only bytes after the global header are hit, so the magic, size and version stay valid
        // and each blob gets as far as its body. A new byte may equal the old one, so some rounds
        // may change nothing.
        for (int j = 0; j < flips; ++j) b[12 + next() % (b.size() - 12)] = static_cast<uint8_t>(next());
        int32_t rc = decode(b);
        EXPECT_TRUE(rc == 0 || rc == 9 || rc == 1) << rc;
        refused += rc != 0;
    }
    // Guards against a run in which no corruption had any effect and the loop proved nothing.
    EXPECT_GT(refused, 0);
}

}  // namespace

// What the decoder takes the rest of the library can write and copy: more
// than 65535 impostor entries, or a names area whose terminators do not
// number the names (a name with a NUL inside), are refused with 9.
TEST(DecoderV5, ImpostorTotalAndNameTerminatorsAreChecked) {
    {
        // 32768 users and two keywords: 65538 impostor flags, every one set.
        v5w::Model m = v5w::make_model(2, 0);
        m.users.assign(32768, "");
        m.association.assign(m.users.size() * 2, 0);
        // With no association set there are no active pairs, so the three vectors kept per pair
        // have to be empty as well.
        m.pair_states.clear();
        m.update_counters.clear();
        m.user_thresholds.clear();
        // There is one row of flags for each user and one more for the background, with K = 2
        // flags in each row: 32769 * 2 = 65538.
        m.impostor_flags.assign((m.users.size() + 1) * 2, 1);
        // Each flag that is set has one impostor state, so this vector must be resized whenever
        // flags are cleared below.
        m.impostor_states.assign(m.impostor_flags.size(), 0);
        EXPECT_EQ(decode(v5w::write(m).bytes), 9);
        // Two flags fewer: 65536 entries, still too many; three fewer: 65535,
        // the most the writer takes, pass.
        m.impostor_flags[0] = m.impostor_flags[1] = 0;
        // 65536 would become 0 in a 16-bit counter, so the total must be judged before it is
        // narrowed.
        m.impostor_states.resize(65536);
        EXPECT_EQ(decode(v5w::write(m).bytes), 9);
        m.impostor_flags[2] = 0;
        m.impostor_states.resize(65535);
        const std::vector<uint8_t> most = v5w::write(m).bytes;
        _OZM_ModelType* taken = ozm_model_create(5);
        ASSERT_EQ(ozm_model_decoder_len(most.data(), static_cast<uint32_t>(most.size()), taken), 0);
        // The decoded model points into most, which therefore has to live until the model has been
        // serialized and destroyed.
        EXPECT_EQ(tsm_test::serialize_model(taken), most);  // and written back as it was
        ozm_model_destroy(taken);
    }
    struct Case {
        const char* what;
        bool user;
        // The length 5 is given explicitly because a string built from the literal alone would end
        // at the inner NUL.
        std::string name;
        int32_t rc;
    } cases[] = {
        {"keyword name", false, std::string("ab\0cd", 5), 9},
        {"user name", true, std::string("al\0ce", 5), 9},
        {"keyword name without inner NUL", false, "abcd", 0},
    };
    for (const Case& c : cases) {
        v5w::Model m = v5w::make_model(2, 1);
        if (c.user) {
            m.users[0] = c.name;
        } else {
            // The second keyword is changed, so the names area holds a good name first. The case
            // without an inner NUL shows that replacing the name is accepted in itself.
            m.keywords[1].name = c.name;
        }
        EXPECT_EQ(decode(v5w::write(m).bytes), c.rc) << c.what;
    }
}
