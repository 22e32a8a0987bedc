// Merging version-5 models: the result codes on purpose-built pairs of models,
// the appended keyword's renumbering, pairs added from b, the comparators'
// first-Gaussian rule, and merge-then-delete giving a's bytes back.
#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "model_format/edit_support.h"
#include "model_format/ozm_delete_v5.h"
#include "model_format/ozm_merge_v5.h"
#include "model_format/ozm_model.h"
#include "model_format/ozm_query_v5.h"
#include "model_format/ozm_setters_v5.h"
#include "model_format/ozm_sort_v5.h"
#include "support/model_builder.h"
#include "support/v5_writer.h"

namespace {

using tsm_test::ModelSpec;
using tsm_test::SimpleModelOptions;

struct Shape {
    int keywords = 1;
    int users = 0;
    std::vector<std::pair<int, int>> pairs;
    uint32_t seed = 1;
    std::string keywordPrefix = "kw";
    std::string userPrefix = "user";
};

ModelSpec specOf(const Shape& s) {
    SimpleModelOptions o;
    o.keywords = s.keywords;
    o.users = s.users;
    o.pairs = s.pairs;
    o.seed = s.seed;
    o.kps_dimension = 12;
    o.ups_dimension = 8;
    ModelSpec m = tsm_test::simple_model_spec(o);
    for (int k = 0; k < s.keywords; ++k) m.keyword_names[k] = s.keywordPrefix + std::to_string(k);
    for (int u = 0; u < s.users; ++u) m.user_names[u] = s.userPrefix + std::to_string(u);
    return m;
}

_OZM_ModelType* build(const ModelSpec& m) {
    int err = 0;
    uint32_t id = 0;
    _OZM_ModelType* model = tsm_test::build_model(m, &err, &id);
    EXPECT_NE(model, nullptr) << "setter " << id << " gave " << err;
    return model;
}

// A named change to a model spec, for tables of cases.
struct SpecChange {
    const char* name;
    void (*apply)(ModelSpec&);
};

// Owns the three containers of one merge.
struct Merge {
    _OZM_ModelType* a;
    _OZM_ModelType* b;
    _OZM_ModelType* out;
    int32_t rc;

    Merge(const ModelSpec& sa, const ModelSpec& sb) : a(build(sa)), b(build(sb)), out(ozm_model_create(5)) {
        rc = a && b ? ozm_model_merger(a, b, out) : -100;
    }
    // Self-merge: b is a itself.
    explicit Merge(const ModelSpec& sa) : a(build(sa)), b(a), out(ozm_model_create(5)) {
        rc = a ? ozm_model_merger(a, a, out) : -100;
    }
    ~Merge() {
        ozm_model_destroy(out);
        if (b != a) ozm_model_destroy(b);
        ozm_model_destroy(a);
    }
    const _OZM_ModelTypeV5& o() const { return out->body.v5; }
};

// Serializes and decodes again; the model must survive both.
void expectDecodes(_OZM_ModelType* m) {
    const std::vector<uint8_t> bytes = tsm_test::serialize_model(m);
    ASSERT_FALSE(bytes.empty());
    _OZM_ModelType* again = ozm_model_create(5);
    EXPECT_EQ(ozm_model_decoder_len(bytes.data(), static_cast<uint32_t>(bytes.size()), again), 0);
    ozm_model_destroy(again);
}

std::string keywordSpell(const _OZM_ModelType* m, int16_t k) {
    char name[OZM_NAME_BUFFER_SIZE];
    if (ozm_model_get_keyword_spell(m, k, name) != 0) return "?";
    return name;
}

int16_t predecessorOf(const _OZM_ModelTypeV5& b, uint64_t s) {
    return ozm_rd_i16(reinterpret_cast<const uint8_t*>(b.keyword_model.states_per_keywords) + 8 * s);
}
uint16_t fieldOfState(const _OZM_ModelTypeV5& b, uint64_t s, int at) {
    return ozm_rd_u16(reinterpret_cast<const uint8_t*>(b.keyword_model.states_per_keywords) + 8 * s + at);
}

TEST(MergeV5, SelfMerge) {
    struct Case {
        const char* name;
        Shape shape;
        int32_t rc;
    };
    const Case cases[] = {
        {"two keywords, no users", {2, 0, {}, 1, "kw", "user"}, OZM_ERR_MERGE_NOTHING_ADDED},
        {"users without pairs", {2, 2, {}, 1, "kw", "user"}, OZM_ERR_MERGE_NOTHING_ADDED},
        {"an active pair", {2, 1, {{0, 1}}, 1, "kw", "user"}, OZM_ERR_PAIR_ACTIVE},
    };
    for (const Case& c : cases) {
        const ModelSpec spec = specOf(c.shape);
        Merge m(spec);
        EXPECT_EQ(m.rc, c.rc) << c.name;
        // Nothing added: out is a copy of a.
        if (c.rc == OZM_ERR_MERGE_NOTHING_ADDED) {
            EXPECT_EQ(tsm_test::serialize_model(m.out), tsm_test::build_model_bytes(spec)) << c.name;
        }
    }
}

// Two models that each fit the payload limit but together would not: the
// merge is refused with 1 and out is left as it was given.
TEST(MergeV5, AMergeOverThePayloadLimitIsRefused) {
    Merge fits(edit_test::bigBackgroundSpec(1400), edit_test::bigBackgroundSpec(3000, "other"));
    ASSERT_EQ(fits.rc, 0);
    expectDecodes(fits.out);
    Merge over(edit_test::bigBackgroundSpec(1400), edit_test::bigBackgroundSpec(5000, "other"));
    EXPECT_EQ(over.rc, OZM_ERR_FAILURE);
    EXPECT_EQ(over.o().configuration.number_keywords, 0);
    EXPECT_EQ(over.o().user_physical_state.num_user_physical_states, 0);
}

TEST(MergeV5, SameNameDifferentContentGives18) {
    const ModelSpec a = specOf({2, 0, {}, 1, "kw", "user"});
    const SpecChange changes[] = {
        {"threshold row", [](ModelSpec& m) { m.keyword_thresholds[100 + 7] += 1; }},
        {"duration score", [](ModelSpec& m) { m.duration_scores.back() += 1; }},
        {"first Gaussian of a state's physical state", [](ModelSpec& m) { m.kps_params[4 * 2 * 12] += 1; }},
        {"rejection window", [](ModelSpec& m) { m.rejection_window_sizes[1] += 1; }},
        {"threshold seed", [](ModelSpec& m) { m.threshold_seeds[1][7] += 1; }},
    };
    for (const SpecChange& c : changes) {
        ModelSpec b = a;
        c.apply(b);
        Merge m(a, b);
        EXPECT_EQ(m.rc, OZM_ERR_MERGE_DIFFERENT_MODEL) << c.name;
    }
    // Only the first Gaussian of a physical state takes part: a change in the
    // second one leaves the keywords identical.
    ModelSpec b = a;
    b.kps_params[(4 * 2 + 1) * 12] += 1;
    Merge m(a, b);
    EXPECT_EQ(m.rc, OZM_ERR_MERGE_NOTHING_ADDED);
}

TEST(MergeV5, DisjointKeywordsAreAppendedAndRenumbered) {
    ModelSpec sa = specOf({1, 0, {}, 1, "x", "user"});
    sa.user_defined_keyword_bit_flags = 1;
    ModelSpec sb = specOf({2, 0, {}, 2, "y", "user"});
    sb.max_smm_buffer_size = 200;
    Merge m(sa, sb);
    ASSERT_EQ(m.rc, 0);
    const _OZM_ModelTypeV5& o = m.o();
    ASSERT_EQ(o.configuration.number_keywords, 3);
    EXPECT_EQ(keywordSpell(m.out, 0), "x0");
    EXPECT_EQ(keywordSpell(m.out, 1), "y0");
    EXPECT_EQ(keywordSpell(m.out, 2), "y1");
    EXPECT_EQ(o.keyword_model.user_defined_keyword_bit_flags, 1u);
    EXPECT_EQ(o.configuration.max_smm_buffer_size, 200);
    // a's keyword is untouched, b's keywords are identical by content.
    EXPECT_EQ(ozm_model_keyword_comparator_v5(m.out, 0, m.a, 0), 0);
    EXPECT_EQ(ozm_model_keyword_comparator_v5(m.out, 1, m.b, 0), 0);
    EXPECT_EQ(ozm_model_keyword_comparator_v5(m.out, 2, m.b, 1), 0);
    EXPECT_EQ(ozm_get_i16(o.keyword_model.rejection_confidence_thresholds, 2), sb.rejection_confidence_thresholds[1]);

    // Keyword y1 (b's states 3-5, list entries 2-3, duration scores 9-17)
    // now starts at state 6, list entry 4 and duration score 18.
    EXPECT_EQ(predecessorOf(o, 6), -5);  // its empty list, entry 3 of b, entry 5 of out
    EXPECT_EQ(predecessorOf(o, 7), 6);
    EXPECT_EQ(predecessorOf(o, 8), 7);
    EXPECT_EQ(fieldOfState(o, 6, 4), 18);
    EXPECT_EQ(ozm_get_u16(o.keyword_model.end_states, 2), 8);
    EXPECT_EQ(ozm_get_u16(o.keyword_model.checkpoints, 8 * 2), 8);
    EXPECT_EQ(ozm_get_u16(o.keyword_model.checkpoints, 8 * 2 + 1), 1);
    // Physical states: 4 from a, then 4 per appended keyword (3 states + filler).
    EXPECT_EQ(o.keyword_physical_state.num_keyword_physical_states, 12);
    EXPECT_EQ(fieldOfState(o, 6, 6), 8);
    EXPECT_EQ(ozm_get_u16(o.keyword_model.number_physical_states_index_for_filler, 2), 11);
    // Background states appended after a's, the impostor flags widened.
    EXPECT_EQ(o.user_physical_state.num_user_physical_states, 3);
    EXPECT_EQ(ozm_model_get_user_model_total_num_impostor_physical_states(m.out), 3u);
    EXPECT_EQ(ozm_get_u16(o.user_model.user_physical_state_index_per_impostor, 2), 2);
    EXPECT_EQ(ozm_model_physical_state_comparator_v5(m.out, 2, m.b, 1), 0);
    expectDecodes(m.out);
}

TEST(MergeV5, KeywordAlreadyHeldAtAnotherPositionIsRecognised) {
    // b = {x0, y0}, made by a merge; a = {y0}: only x0 is new.
    const ModelSpec sx = specOf({1, 0, {}, 1, "x", "user"});
    const ModelSpec sy = specOf({1, 0, {}, 2, "y", "user"});
    Merge xy(sx, sy);
    ASSERT_EQ(xy.rc, 0);
    _OZM_ModelType* y = build(sy);
    _OZM_ModelType* out = ozm_model_create(5);
    EXPECT_EQ(ozm_model_merger(y, xy.out, out), 0);
    EXPECT_EQ(out->body.v5.configuration.number_keywords, 2);
    EXPECT_EQ(keywordSpell(out, 0), "y0");
    EXPECT_EQ(keywordSpell(out, 1), "x0");
    _OZM_ModelType* again = ozm_model_create(5);
    EXPECT_EQ(ozm_model_merger(out, xy.out, again), OZM_ERR_MERGE_NOTHING_ADDED);
    ozm_model_destroy(again);
    ozm_model_destroy(out);
    ozm_model_destroy(y);
}

TEST(MergeV5, MergeThenDeleteGivesTheBytesOfABack) {
    struct Case {
        const char* name;
        Shape a, b;
    };
    const Case cases[] = {
        {"no users", {1, 0, {}, 1, "x", "u"}, {1, 0, {}, 2, "y", "v"}},
        {"users of their own", {2, 2, {{0, 0}, {1, 1}, {1, 0}}, 1, "x", "u"}, {1, 1, {{0, 0}}, 2, "y", "v"}},
        {"b's user has a's name", {1, 1, {{0, 0}}, 1, "x", "u"}, {2, 1, {{0, 1}}, 2, "y", "u"}},
    };
    for (const Case& c : cases) {
        const ModelSpec sa = specOf(c.a);
        const ModelSpec sb = specOf(c.b);
        Merge m(sa, sb);
        ASSERT_EQ(m.rc, 0) << c.name;
        expectDecodes(m.out);
        for (int k = c.b.keywords - 1; k >= 0; --k) {
            const std::string name = c.b.keywordPrefix + std::to_string(k);
            ASSERT_EQ(ozm_model_deleter_v5(m.out, name.c_str(), nullptr), 0) << c.name << " " << name;
        }
        EXPECT_EQ(tsm_test::serialize_model(m.out), tsm_test::build_model_bytes(sa)) << c.name;
    }
}

TEST(MergeV5, PairsOfBAreAdded) {
    // a holds user u0 on keyword x0 and user u1 without pairs; b holds the
    // same keyword with a pair for u1 and a new keyword with a pair for v0.
    const ModelSpec sa = specOf({1, 2, {{0, 0}}, 1, "x", "u"});
    ModelSpec sb = specOf({2, 2, {{1, 0}, {0, 1}}, 1, "x", "u"});
    sb.user_names[0] = "v0";
    sb.keyword_names[1] = "z";
    // The same seed gives both models the same keyword physical states for x0;
    // its duration scores come later in the generator's sequence.
    for (size_t i = 0; i < 9; ++i) sb.duration_scores[i] = sa.duration_scores[i];
    Merge m(sa, sb);
    // x0 is recognised, z appended, and both pairs of b added.
    ASSERT_EQ(m.rc, 0);
    const _OZM_ModelTypeV5& o = m.o();
    ASSERT_EQ(o.configuration.number_keywords, 2);
    ASSERT_EQ(o.configuration.number_users, 3);
    EXPECT_EQ(o.configuration.number_active_users, 3);
    uint16_t u1 = 0, v0 = 0;
    ASSERT_EQ(ozm_model_get_user_index(m.out, "u1", &u1), 0);
    ASSERT_EQ(ozm_model_get_user_index(m.out, "v0", &v0), 0);
    EXPECT_EQ(u1, 1);
    EXPECT_EQ(v0, 2);
    EXPECT_EQ(ozm_model_get_keyword_user_association(m.out, 0, 1), 1);
    EXPECT_EQ(ozm_model_get_keyword_user_association(m.out, 1, 2), 1);
    EXPECT_EQ(ozm_model_get_keyword_user_association(m.out, 0, 0), 1);
    // Pair (u1, x0) of out is b's pair 1 (row-major: (v0, z) is 0, (u1, x0) is 1).
    uint16_t pair = 0;
    ASSERT_EQ(ozm_model_get_active_user_index(m.out, 0, 1, &pair), 0);
    EXPECT_EQ(pair, 1);
    EXPECT_EQ(ozm_model_active_user_comparator_v5(m.out, pair, m.b, 1), 0);
    EXPECT_EQ(ozm_get_u16(o.user_model.update_counters, pair), sb.update_counters[1]);
    EXPECT_EQ(ozm_get_i16(o.user_model.thresholds, 100 * pair + 5), sb.user_thresholds[100 + 5]);
    expectDecodes(m.out);
}

TEST(MergeV5, IncompatibleModelsGive1) {
    const ModelSpec a = specOf({1, 0, {}, 1, "x", "u"});
    const SpecChange changes[] = {
        {"forgetting factor", [](ModelSpec& m) { m.forgetting_factor += 1; }},
        {"feature kind", [](ModelSpec& m) { m.feature_kind = 0x10000; }},
        {"checkpoint unit", [](ModelSpec& m) { m.check_point_unit_frame_length += 1; }},
        {"keyword dimension", [](ModelSpec& m) {
             m.kps_dimension = 8;
             m.kps_params.resize(m.kps_params.size() / 12 * 8);
         }},
    };
    for (const SpecChange& c : changes) {
        ModelSpec b = specOf({1, 0, {}, 2, "y", "u"});
        c.apply(b);
        Merge m(a, b);
        EXPECT_EQ(m.rc, OZM_ERR_FAILURE) << c.name;
    }
}

TEST(MergeV5, RefusalsBeforeAnyWork) {
    const ModelSpec a = specOf({1, 0, {}, 1, "x", "u"});
    const ModelSpec b = specOf({1, 0, {}, 2, "y", "u"});
    _OZM_ModelType* ma = build(a);
    _OZM_ModelType* mb = build(b);
    _OZM_ModelType* out = ozm_model_create(5);
    EXPECT_EQ(ozm_model_merger(nullptr, mb, out), OZM_ERR_NULL);
    EXPECT_EQ(ozm_model_merger_v5(ma, mb, ma), OZM_ERR_FAILURE);
    mb->body.v5.configuration.ensemble = 1;
    EXPECT_EQ(ozm_model_merger(ma, mb, out), OZM_ERR_INVALID);
    mb->body.v5.configuration.ensemble = 0;
    mb->model_version = 4;
    EXPECT_EQ(ozm_model_merger(ma, mb, out), OZM_ERR_FAILURE);
    EXPECT_EQ(ozm_model_global_header_merger(ma, mb, out), OZM_ERR_FAILURE);
    mb->model_version = 5;
    out->model_version = 4;
    EXPECT_EQ(ozm_model_global_header_merger(ma, mb, out), 0);
    EXPECT_EQ(out->model_version, 5u);
    ozm_model_destroy(out);
    ozm_model_destroy(mb);
    ozm_model_destroy(ma);
}

TEST(MergeV5, KeywordStatesSharingOnePhysicalStateAddOne) {
    const ModelSpec a = specOf({1, 0, {}, 1, "x", "u"});
    ModelSpec b = specOf({1, 0, {}, 2, "y", "u"});
    for (auto& s : b.states) s.physical_state = 1;
    Merge m(a, b);
    ASSERT_EQ(m.rc, 0);
    const _OZM_ModelTypeV5& o = m.o();
    // One physical state for the three states, one for the filler.
    EXPECT_EQ(o.keyword_physical_state.num_keyword_physical_states, 4 + 2);
    for (uint64_t s = 3; s < 6; ++s) EXPECT_EQ(fieldOfState(o, s, 6), 4);
    EXPECT_EQ(ozm_get_u16(o.keyword_model.number_physical_states_index_for_filler, 1), 5);
    EXPECT_EQ(ozm_model_inner_physical_state_comparator_v5(m.out, 4, m.b, 1), 0);
    expectDecodes(m.out);
}

TEST(MergeV5, UserDefinedKeywordFlags) {
    // b's keyword 0 is user-defined: bit K of out is set.
    const ModelSpec a = specOf({2, 0, {}, 1, "x", "u"});
    ModelSpec b = specOf({1, 0, {}, 2, "y", "u"});
    b.user_defined_keyword_bit_flags = 1;
    Merge m(a, b);
    ASSERT_EQ(m.rc, 0);
    EXPECT_EQ(m.o().keyword_model.user_defined_keyword_bit_flags, 1u << 2);

    // A model of 64 keywords has no flag bit for a 65th user-defined keyword.
    SimpleModelOptions big;
    big.keywords = 64;
    big.states_per_keyword = 1;
    big.kps_dimension = 12;
    big.ups_dimension = 8;
    big.gaussians_per_state = 1;
    big.background_states = false;
    ModelSpec wide = tsm_test::simple_model_spec(big);
    ModelSpec udk = specOf({1, 0, {}, 2, "y", "u"});
    udk.kps_params.resize(udk.kps_params.size() / 2);
    udk.kps_gauss_counts.assign(udk.kps_gauss_counts.size(), 1);
    udk.user_defined_keyword_bit_flags = 1;
    Merge refused(wide, udk);
    EXPECT_EQ(refused.rc, OZM_ERR_FAILURE);
    udk.user_defined_keyword_bit_flags = 0;
    Merge plain(wide, udk);
    EXPECT_EQ(plain.rc, 0);
    EXPECT_EQ(plain.o().configuration.number_keywords, 65);
}

TEST(MergeV5, ReferencesOutsideTheKeywordAreRefused) {
    const ModelSpec a = specOf({1, 0, {}, 1, "x", "u"});
    // Each breaks keyword y1 of b (states 3-5) in a way the decoder accepts.
    const SpecChange changes[] = {
        {"predecessor in another keyword", [](ModelSpec& m) { m.states[4].predecessor = 1; }},
        {"list of another keyword", [](ModelSpec& m) { m.states[3].predecessor = -1; }},
        {"duration scores of another keyword", [](ModelSpec& m) { m.states[3].duration_offset = 0; }},
        {"end state in another keyword", [](ModelSpec& m) { m.end_states[1] = 2; }},
        {"checkpoint in another keyword", [](ModelSpec& m) { m.checkpoints[1][0] = 1; }},
    };
    for (const SpecChange& c : changes) {
        ModelSpec b = specOf({2, 0, {}, 2, "y", "u"});
        c.apply(b);
        ASSERT_FALSE(tsm_test::build_model_bytes(b).empty()) << c.name;
        Merge m(a, b);
        EXPECT_EQ(m.rc, OZM_ERR_INVALID) << c.name;
    }
}

TEST(MergeV5, PhysicalStateComparatorsLookAtTheFirstGaussianOnly) {
    const ModelSpec a = specOf({1, 1, {{0, 0}}, 1, "x", "u"});
    ModelSpec b = a;
    // User state 1 (the pair's user state) with changed inverse variances and
    // a changed second Gaussian: still identical.
    const size_t row = 8;
    for (size_t i = 0; i < row; ++i) b.ups_invvar[2 * row + i] += 1;
    b.ups_means[3 * row] += 1;
    b.ups_weight_gconst[3] += 1;
    // Keyword state 0's first Gaussian changed: different.
    b.kps_params[0] += 1;
    _OZM_ModelType* ma = build(a);
    _OZM_ModelType* mb = build(b);
    EXPECT_EQ(ozm_model_physical_state_comparator_v5(ma, 1, mb, 1), 0);
    EXPECT_EQ(ozm_model_active_user_comparator_v5(ma, 0, mb, 0), 0);
    EXPECT_EQ(ozm_model_inner_physical_state_comparator_v5(ma, 0, mb, 0), 1);
    EXPECT_EQ(ozm_model_inner_physical_state_comparator_v5(ma, 1, mb, 1), 0);
    EXPECT_EQ(ozm_model_physical_state_comparator_v5(ma, 0, mb, 1), 1);
    EXPECT_EQ(ozm_model_physical_state_comparator_v5(ma, 3, mb, 0), OZM_COMPARE_BAD_INDEX);
    EXPECT_EQ(ozm_model_inner_physical_state_comparator_v5(ma, 4, mb, 0), OZM_COMPARE_BAD_INDEX);
    EXPECT_EQ(ozm_model_keyword_comparator_v5(ma, 1, mb, 0), OZM_COMPARE_BAD_INDEX);
    EXPECT_EQ(ozm_model_active_user_comparator_v5(ma, 1, mb, 0), OZM_COMPARE_BAD_INDEX);
    b.ups_means[2 * row] += 1;
    _OZM_ModelType* mc = build(b);
    EXPECT_EQ(ozm_model_active_user_comparator_v5(ma, 0, mc, 0), 1);
    ozm_model_destroy(mc);
    ozm_model_destroy(mb);
    ozm_model_destroy(ma);
}

TEST(MergeV5, UpdateUserPhysicalStates) {
    const ModelSpec a = specOf({1, 1, {{0, 0}}, 1, "x", "u"});
    const ModelSpec b = specOf({1, 1, {{0, 0}}, 2, "x", "u"});
    _OZM_ModelType* ma = build(a);
    _OZM_ModelType* mb = build(b);
    EXPECT_EQ(ozm_model_physical_state_comparator_v5(ma, 1, mb, 2), 1);
    ASSERT_EQ(ozm_model_update_user_physical_states_v5(ma, 1, mb, 2), 0);
    EXPECT_EQ(ozm_model_physical_state_comparator_v5(ma, 1, mb, 2), 0);
    const _OZM_UserPhysicalStateTypeV5& pa = ma->body.v5.user_physical_state;
    const _OZM_UserPhysicalStateTypeV5& pb = mb->body.v5.user_physical_state;
    // Both Gaussians, inverse variances included; the other states keep theirs.
    EXPECT_EQ(0, memcmp(pa.invvar + 2 * 8, pb.invvar + 4 * 8, 2 * 2 * 8));
    EXPECT_EQ(0, memcmp(pa.weight_gconst + 2, pb.weight_gconst + 4, 2 * 4));
    EXPECT_EQ(pa.weight_gconst[0], a.ups_weight_gconst[0]);
    EXPECT_EQ(ozm_model_update_user_physical_states_v5(ma, 3, mb, 0), OZM_ERR_RANGE);
    EXPECT_EQ(ozm_model_update_user_physical_states_v5(ma, 0, mb, 3), OZM_ERR_RANGE);
    expectDecodes(ma);
    ozm_model_destroy(mb);
    ozm_model_destroy(ma);
}

TEST(MergeV5, MergedForwardReferencesAreSortedWithinTheAppendedKeyword) {
    const ModelSpec a = specOf({1, 1, {{0, 0}}, 1, "x", "u"});
    ModelSpec b = specOf({1, 0, {}, 2, "y", "v"});
    b.states[0].predecessor = 1;  // y runs backwards: 0 follows 1, 1 follows 2
    b.states[1].predecessor = 2;
    b.states[2].predecessor = -1;
    b.end_states = {0};
    Merge m(a, b);
    ASSERT_EQ(m.rc, 0);
    _OZM_ModelTypeV5& o = m.out->body.v5;
    EXPECT_EQ(is_keyword_model_states_sorted(&o), 0);
    ASSERT_EQ(sort_keyword_model_states(&o), 1);
    EXPECT_EQ(is_keyword_model_states_sorted(&o), 1);
    // a's states stay where they were; y's come out reversed at 3-5.
    EXPECT_EQ(predecessorOf(o, 1), 0);
    EXPECT_EQ(predecessorOf(o, 3), -3);
    EXPECT_EQ(predecessorOf(o, 4), 3);
    EXPECT_EQ(predecessorOf(o, 5), 4);
    EXPECT_EQ(ozm_get_u16(o.keyword_model.end_states, 1), 5);
    expectDecodes(m.out);
}

// Writes the seed corpus of the ozm_model_merge_sort fuzz target. Runs only
// when asked:
//   TSM_WRITE_FUZZ_CORPUS=fuzz/corpus test_model_format --gtest_filter='MergeSortFuzzCorpus.*'
// A seed is a 2-byte little-endian length of model a, model a, then model b.
TEST(MergeSortFuzzCorpus, WriteSeeds) {
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "set TSM_WRITE_FUZZ_CORPUS to write the seeds";
    ModelSpec reversed = specOf({2, 1, {{0, 1}}, 3, "r", "u"});
    reversed.states[3].predecessor = 4;  // keyword 1 runs backwards
    reversed.states[4].predecessor = 5;
    reversed.states[5].predecessor = -3;
    ModelSpec sharedX = specOf({2, 2, {{1, 0}, {0, 1}}, 1, "x", "u"});
    sharedX.user_names[0] = "v0";
    sharedX.keyword_names[1] = "z";
    const ModelSpec x = specOf({1, 2, {{0, 0}}, 1, "x", "u"});
    for (size_t i = 0; i < 9; ++i) sharedX.duration_scores[i] = x.duration_scores[i];
    const struct {
        const char* name;
        ModelSpec a, b;
    } seeds[] = {
        {"self_pair", specOf({2, 1, {{0, 1}}, 1, "kw", "user"}), specOf({2, 1, {{0, 1}}, 1, "kw", "user"})},
        {"disjoint", specOf({1, 0, {}, 1, "x", "u"}), specOf({2, 0, {}, 2, "y", "v"})},
        {"users_same_name", specOf({2, 2, {{0, 0}, {1, 1}}, 1, "x", "u"}), specOf({2, 1, {{0, 1}}, 2, "y", "u"})},
        {"pairs_on_held_keyword", x, sharedX},
        {"unsorted_states", specOf({1, 1, {{0, 0}}, 1, "x", "u"}), reversed},
        {"same_name_other_content", specOf({1, 0, {}, 1, "kw", "u"}), specOf({1, 0, {}, 2, "kw", "u"})},
    };
    std::vector<std::pair<std::string, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>> pairs;
    for (const auto& seed : seeds) {
        pairs.push_back({seed.name, {tsm_test::build_model_bytes(seed.a), tsm_test::build_model_bytes(seed.b)}});
    }
    // Byte-writer models: other shapes, and sections at gapped offsets.
    v5w::Model gapped = v5w::make_model(2, 1);
    gapped.gap_config = 4;
    gapped.gap[2] = 6;
    pairs.push_back({"writer_gapped", {v5w::write(gapped).bytes, v5w::write(v5w::make_model(3, 2)).bytes}});
    for (const auto& p : pairs) {
        const std::vector<uint8_t>& a = p.second.first;
        const std::vector<uint8_t>& b = p.second.second;
        ASSERT_FALSE(a.empty() || b.empty()) << p.first;
        ASSERT_LE(a.size(), 0xFFFFu) << p.first;
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(a.size()), static_cast<uint8_t>(a.size() >> 8)};
        bytes.insert(bytes.end(), a.begin(), a.end());
        bytes.insert(bytes.end(), b.begin(), b.end());
        EXPECT_TRUE(tsm_test::write_fuzz_seed("ozm_model_merge_sort", p.first, bytes)) << p.first;
    }
}

}  // namespace
