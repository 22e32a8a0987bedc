// Deleting keywords, users and pairs, and stripping background states: the
// renumbering of everything behind a removed keyword, which users go with a
// keyword, shared states, the refusal codes, and stripping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_format/ozm_delete_v5.h"
#include "model_format/ozm_register_v5.h"
#include "model_format/ozm_setters_v5.h"
#include "model_format/edit_support.h"

namespace {

using edit_test::Held;
using edit_test::shape;
using std::vector;

_OZM_KeywordStateTypeV5 state(const _OZM_ModelTypeV5& b, uint64_t s) {
    _OZM_KeywordStateTypeV5 st;
    memcpy(&st, reinterpret_cast<const uint8_t*>(b.keyword_model.states_per_keywords) + 8 * s, sizeof st);
    return st;
}

vector<std::string> keywordNames(_OZM_ModelType* m) {
    vector<std::string> v;
    char name[OZM_NAME_BUFFER_SIZE];
    for (int16_t k = 0; k < m->body.v5.configuration.number_keywords; ++k) {
        if (ozm_model_get_keyword_spell(m, k, name) == 0) v.push_back(name);
    }
    return v;
}

vector<std::string> userNames(_OZM_ModelType* m) {
    vector<std::string> v;
    char name[OZM_NAME_BUFFER_SIZE];
    for (int16_t u = 0; u < m->body.v5.configuration.number_users; ++u) {
        if (ozm_model_get_user_spell(m, u, name) == 0) v.push_back(name);
    }
    return v;
}

TEST(KeywordDeleter, OnlyKeywordCannotGo) {
    Held h(edit_test::writerBytes(1, 1));
    ASSERT_EQ(h.rc, 0);
    EXPECT_EQ(ozm_model_keyword_deleter_v5(h.m, 0), OZM_ERR_ONLY_KEYWORD);
    EXPECT_EQ(ozm_model_deleter(h.m, "hey tavrik", nullptr), OZM_ERR_ONLY_KEYWORD);
    EXPECT_EQ(ozm_model_keyword_deleter_v5(h.m, 1), OZM_ERR_RANGE);
}

TEST(KeywordDeleter, FirstOfThreeRenumbersEverythingBehindIt) {
    // Builder layout per keyword k (n = 3 states from first = 3k): lists
    // {0, 0} at 2k, state 0 takes the empty list -(2k+1), state i > 0 follows
    // state first+i-1; durations 3 per state; physical states k*4 + i, filler
    // k*4 + 3; end state and checkpoint first + 2.
    Held h(edit_test::specBytes(shape(3, 1, {{0, 1}, {0, 2}})));
    ASSERT_EQ(h.rc, 0);
    const uint16_t oldWindow1 = ozm_get_u16(h.b().keyword_model.rejection_window_size, 1);
    const uint16_t oldWindow2 = ozm_get_u16(h.b().keyword_model.rejection_window_size, 2);
    vector<vector<int16_t>> oldRows;
    for (int s = 4; s < 12; ++s) oldRows.push_back(edit_test::keywordStateContent(h.b(), s));
    vector<int16_t> oldDurations;
    for (int i = 9; i < 27; ++i) oldDurations.push_back(ozm_get_i16(h.b().keyword_model.duration_scores, i));

    ASSERT_EQ(ozm_model_keyword_deleter_v5(h.m, 0), 0);
    const _OZM_ModelTypeV5& b = h.b();
    ASSERT_EQ(b.configuration.number_keywords, 2);
    EXPECT_EQ(keywordNames(h.m), (vector<std::string>{"kw1", "kw2"}));
    EXPECT_EQ(ozm_get_u16(b.keyword_model.rejection_window_size, 0), oldWindow1);
    EXPECT_EQ(ozm_get_u16(b.keyword_model.rejection_window_size, 1), oldWindow2);
    EXPECT_EQ(b.keyword_physical_state.num_keyword_physical_states, 8);
    for (int j = 0; j < 2; ++j) {
        const int first = 3 * j;
        for (int i = 0; i < 3; ++i) {
            const _OZM_KeywordStateTypeV5 st = state(b, first + i);
            EXPECT_EQ(st.prev_state, i == 0 ? -(2 * j + 1) : first + i - 1) << j << " " << i;
            EXPECT_EQ(st.duration_offset, 3 * (first + i));
            EXPECT_EQ(st.physical_state, 4 * j + i);
        }
        EXPECT_EQ(ozm_get_u16(b.keyword_model.number_physical_states_index_for_filler, j), 4 * j + 3);
        EXPECT_EQ(ozm_get_u16(b.keyword_model.end_states, j), first + 2);
        EXPECT_EQ(b.keyword_model.checkpoints[j].values[0], first + 2);
    }
    for (int s = 0; s < 8; ++s) EXPECT_EQ(edit_test::keywordStateContent(b, s), oldRows[s]) << s;
    for (int i = 0; i < 18; ++i) EXPECT_EQ(ozm_get_i16(b.keyword_model.duration_scores, i), oldDurations[i]);
    // The user had pairs with keywords 1 and 2: they are now pairs 0 and 1.
    EXPECT_EQ(edit_test::association(b), (vector<uint16_t>{1, 1}));
    EXPECT_EQ(edit_test::impostorFlags(b), (vector<uint16_t>{1, 1, 1, 1}));
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
    EXPECT_EQ(h.blob, h.pristine);
}

TEST(KeywordDeleter, ListWalkStaysInsideEachKeywordsEntries) {
    // The unused first entry of keyword 2's lists reads as a count running far
    // past the end of the whole predecessor array; the walk that renumbers
    // list entries must stop at the keyword's own entries.
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(shape(3, 0, {}));
    ASSERT_EQ(spec.prev_states.size(), 6u);
    spec.prev_states[4] = 30000;
    Held h(tsm_test::build_model_bytes(spec));
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(ozm_model_keyword_deleter_v5(h.m, 0), 0);
    EXPECT_EQ(edit_test::u16s(h.b().keyword_model.prev_states_per_keywords, 4),
              (vector<uint16_t>{0, 0, 30000, 0}));
    EXPECT_EQ(state(h.b(), 3).prev_state, -3);
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

TEST(KeywordDeleter, LastKeywordOfWriterModelWithSharedFiller) {
    // The writer's keywords share one filler physical state (3K) and have two
    // end states on odd keywords and k checkpoints.
    Held h(edit_test::writerBytes(2, 2));
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(ozm_model_deleter(h.m, "ok sound", nullptr), 0);
    const _OZM_ModelTypeV5& b = h.b();
    EXPECT_EQ(b.configuration.number_keywords, 1);
    // bob's only pair was with keyword 1: bob goes.
    EXPECT_EQ(userNames(h.m), (vector<std::string>{"alice"}));
    EXPECT_EQ(b.keyword_physical_state.num_keyword_physical_states, 4);  // 3 states + the shared filler
    EXPECT_EQ(ozm_get_u16(b.keyword_model.number_physical_states_index_for_filler, 0), 3);
    EXPECT_EQ(ozm_model_get_keyword_model_total_num_checkpoints(h.m), 0u);
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

TEST(KeywordDeleter, UsersLeftWithoutPairsGoAndUsersWithOtherPairsStay) {
    // user0: kw0 only; user1: kw0 and kw1; user2: no pair; user3: kw1 only.
    Held h(edit_test::specBytes(shape(2, 4, {{0, 0}, {1, 0}, {1, 1}, {3, 1}})));
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(ozm_model_deleter(h.m, "kw0", nullptr), 0);
    EXPECT_EQ(userNames(h.m), (vector<std::string>{"user1", "user3"}));
    EXPECT_EQ(edit_test::association(h.b()), (vector<uint16_t>{1, 1}));
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

TEST(KeywordDeleter, MoreThan64UsersKeepThoseWithPairs) {
    vector<std::pair<int, int>> pairs;
    for (int u = 0; u < 70; ++u) pairs.push_back({u, 0});
    pairs.push_back({3, 1});
    pairs.push_back({65, 1});
    pairs.push_back({69, 1});
    Held h(edit_test::specBytes(shape(2, 70, pairs, false)));
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(ozm_model_deleter(h.m, "kw0", nullptr), 0);
    EXPECT_EQ(userNames(h.m), (vector<std::string>{"user3", "user65", "user69"}));
    EXPECT_EQ(h.b().configuration.number_active_users, 3);
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

TEST(KeywordDeleter, ReferencesIntoTheDeletedKeywordAreRefused) {
    // Builder layout of three keywords (see above): keyword k holds states
    // 3k..3k+2, list entries 2k, 2k+1 and duration scores 9k..9k+8. Each case
    // makes another keyword refer into the keyword being deleted, which the
    // decoder accepts but no renumbering can carry: 9 and nothing changed.
    const struct {
        const char* name;
        uint16_t keyword;
        void (*apply)(tsm_test::ModelSpec&);
    } cases[] = {
        {"predecessor", 2, [](tsm_test::ModelSpec& m) { m.states[1].predecessor = 7; }},
        {"predecessor of a later keyword", 1, [](tsm_test::ModelSpec& m) { m.states[7].predecessor = 4; }},
        {"list position", 2, [](tsm_test::ModelSpec& m) { m.states[0].predecessor = -5; }},
        {"list running into its lists", 1,
         [](tsm_test::ModelSpec& m) {
             m.prev_states = {0, 2, 0, 1, 0, 0};
             m.states[2].predecessor = -1;
             m.states[3].predecessor = -2;
         }},
        {"list entry", 1,
         [](tsm_test::ModelSpec& m) {
             m.num_prev_states[2] = 5;
             m.prev_states = {0, 0, 0, 0, 0, 0, 2, 6, 4};
             m.states[7].predecessor = -6;
         }},
        {"duration scores", 2, [](tsm_test::ModelSpec& m) { m.states[0].duration_offset = 24; }},
        {"end state", 2, [](tsm_test::ModelSpec& m) { m.end_states[0] = 7; }},
        {"checkpoint", 2, [](tsm_test::ModelSpec& m) { m.checkpoints[0][0] = 8; }},
        // Not references into keyword 0: entry 6 is an index of state 7's
        // list and the count of state 8's.
        {"entry read two ways", 0,
         [](tsm_test::ModelSpec& m) {
             m.num_prev_states[2] = 6;
             m.prev_states = {0, 0, 0, 0, 0, 2, 3, 4, 5, 6};
             m.states[6].predecessor = -4;
             m.states[7].predecessor = -5;
             m.states[8].predecessor = -6;
         }},
        // State 4 takes a list of one and
        // would move to state 1, among the first three, where the decoder
        // refuses one.
        {"list of one moving into the first states", 0,
         [](tsm_test::ModelSpec& m) {
             m.num_prev_states[1] = 4;
             m.prev_states = {0, 0, 0, 0, 1, 3, 0, 0};
             m.states[4].predecessor = -4;
             m.states[6].predecessor = -7;
         }},
    };
    for (const auto& c : cases) {
        tsm_test::ModelSpec spec = tsm_test::simple_model_spec(shape(3, 1, {{0, 0}}));
        c.apply(spec);
        Held h(tsm_test::build_model_bytes(spec));
        ASSERT_EQ(h.rc, 0) << c.name;
        const vector<uint8_t> before = edit_test::serialize(h.m);
        EXPECT_EQ(ozm_model_keyword_deleter_v5(h.m, c.keyword), OZM_ERR_INVALID) << c.name;
        EXPECT_EQ(edit_test::serialize(h.m), before) << c.name;
    }

    // References past the deleted keyword are renumbered wherever they sit:
    // keyword 0 refers forward into keyword 2 and keeps those states and scores.
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(shape(3, 0, {}));
    spec.states[1].predecessor = 7;
    spec.states[2].duration_offset = 24;
    spec.checkpoints[0][0] = 9;  // one past keyword 2, the last state
    Held h(tsm_test::build_model_bytes(spec));
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(ozm_model_keyword_deleter_v5(h.m, 1), 0);
    EXPECT_EQ(state(h.b(), 1).prev_state, 4);
    EXPECT_EQ(state(h.b(), 2).duration_offset, 15);
    EXPECT_EQ(h.b().keyword_model.checkpoints[0].values[0], 6);
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

TEST(KeywordDeleter, ListsAreRenumberedAsTheStatesReadThem) {
    // Keyword 1's lists (entries 2-6) {3, 0, 2, 3, 4}: walked as a count and
    // that many indices they read as one list of three, but state 3 takes
    // the empty list at entry 3 and state 5 the list {3, 4} at entry 4. Those
    // entries are renumbered as the states read them.
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(shape(3, 0, {}));
    spec.num_prev_states[1] = 5;
    spec.prev_states = {0, 0, 3, 0, 2, 3, 4, 0, 0};
    spec.states[3].predecessor = -3;
    spec.states[5].predecessor = -4;
    spec.states[6].predecessor = -8;
    Held h(tsm_test::build_model_bytes(spec));
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(ozm_model_keyword_deleter_v5(h.m, 0), 0);
    const _OZM_ModelTypeV5& b = h.b();
    EXPECT_EQ(edit_test::u16s(b.keyword_model.prev_states_per_keywords, 7), (vector<uint16_t>{3, 0, 2, 0, 1, 0, 0}));
    EXPECT_EQ(state(b, 0).prev_state, -1);
    EXPECT_EQ(state(b, 1).prev_state, 0);
    EXPECT_EQ(state(b, 2).prev_state, -2);
    EXPECT_EQ(state(b, 3).prev_state, -6);
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

TEST(KeywordDeleter, ListThatWouldMoveToEntryZeroKeepsAnEntryBeforeIt) {
    // Keyword 1's first state takes the first entry of keyword 1's lists
    // (entry 2, an empty list). Deleting keyword 0 would move it to entry 0,
    // and a predecessor -0 reads as state 0: one entry stays in front of it.
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(shape(3, 0, {}));
    spec.states[3].predecessor = -2;
    Held h(tsm_test::build_model_bytes(spec));
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(ozm_model_keyword_deleter_v5(h.m, 0), 0);
    const _OZM_ModelTypeV5& b = h.b();
    EXPECT_EQ(edit_test::u16s(b.keyword_model.number_prev_states_per_keywords, 2), (vector<uint16_t>{3, 2}));
    EXPECT_EQ(edit_test::u16s(b.keyword_model.prev_states_per_keywords, 5), (vector<uint16_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(state(b, 0).prev_state, -1);
    EXPECT_EQ(state(b, 1).prev_state, 0);
    EXPECT_EQ(state(b, 3).prev_state, -4);
    EXPECT_TRUE(edit_test::invariantsHold(h.m));

    // Without a state on that entry the lists lose all of keyword 0's entries.
    Held plain(edit_test::specBytes(shape(3, 0, {})));
    ASSERT_EQ(plain.rc, 0);
    ASSERT_EQ(ozm_model_keyword_deleter_v5(plain.m, 0), 0);
    EXPECT_EQ(edit_test::u16s(plain.b().keyword_model.number_prev_states_per_keywords, 2), (vector<uint16_t>{2, 2}));
    EXPECT_EQ(state(plain.b(), 0).prev_state, -1);
}

TEST(KeywordDeleter, UserDefinedFlagsMoveDown) {
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(shape(4, 0, {}));
    spec.user_defined_keyword_bit_flags = 0b1011;  // keywords 0, 1, 3
    Held h(tsm_test::build_model_bytes(spec));
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(ozm_model_keyword_deleter_v5(h.m, 1), 0);
    EXPECT_EQ(h.b().keyword_model.user_defined_keyword_bit_flags, 0b101u);
    ASSERT_EQ(ozm_model_keyword_deleter_v5(h.m, 0), 0);
    EXPECT_EQ(h.b().keyword_model.user_defined_keyword_bit_flags, 0b10u);
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

TEST(PairDeleter, Codes) {
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(shape(2, 2, {{0, 0}, {1, 1}}));
    spec.user_defined_keyword_bit_flags = 0b10;
    Held h(tsm_test::build_model_bytes(spec));
    ASSERT_EQ(h.rc, 0);
    const vector<uint8_t> before = edit_test::serialize(h.m);
    EXPECT_EQ(ozm_model_active_user_delete_v5(h.m, 1, 1), OZM_ERR_PAIR_USER_DEFINED);
    EXPECT_EQ(ozm_model_deleter(h.m, "kw1", "user1"), OZM_ERR_PAIR_USER_DEFINED);
    EXPECT_EQ(ozm_model_active_user_delete_v5(h.m, 2, 0), OZM_ERR_RANGE);
    EXPECT_EQ(ozm_model_active_user_delete_v5(h.m, -1, 0), OZM_ERR_RANGE);
    EXPECT_EQ(ozm_model_active_user_delete_v5(h.m, 0, 2), OZM_ERR_RANGE);
    EXPECT_EQ(ozm_model_active_user_delete_v5(h.m, 0, 1), OZM_ERR_PAIR_NOT_ACTIVE);
    EXPECT_EQ(edit_test::serialize(h.m), before);
    ASSERT_EQ(ozm_model_deleter(h.m, "kw0", "user0"), 0);
    EXPECT_EQ(h.b().configuration.number_active_users, 1);
    EXPECT_EQ(userNames(h.m), (vector<std::string>{"user0", "user1"}));  // the user stays
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

TEST(PairDeleter, SharedUserStateIsKept) {
    // Both pairs of keyword 0 point at one user state.
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(shape(1, 2, {{0, 0}, {1, 0}}));
    // States: ubm 0, pair 0: 1 / 2, pair 1: 3 / 4. Let pair 1 use state 1 too
    // and drop its own state 3.
    ASSERT_EQ(spec.user_state_per_pair, (vector<uint16_t>{1, 3}));
    spec.user_state_per_pair = {1, 1};
    spec.ups_gauss_counts.erase(spec.ups_gauss_counts.begin() + 3);
    const size_t g = 2, du = 3;
    spec.ups_weight_gconst.erase(spec.ups_weight_gconst.begin() + 3 * g, spec.ups_weight_gconst.begin() + 4 * g);
    spec.ups_means.erase(spec.ups_means.begin() + 3 * g * du, spec.ups_means.begin() + 4 * g * du);
    spec.ups_invvar.erase(spec.ups_invvar.begin() + 3 * g * du, spec.ups_invvar.begin() + 4 * g * du);
    spec.impostor_states = {2, 3, 0};
    Held h(tsm_test::build_model_bytes(spec));
    ASSERT_EQ(h.rc, 0);
    const vector<int32_t> shared = edit_test::userStateContent(h.b(), 1);
    ASSERT_EQ(ozm_model_active_user_delete_v5(h.m, 0, 0), 0);
    const _OZM_ModelTypeV5& b = h.b();
    EXPECT_EQ(b.user_physical_state.num_user_physical_states, 3);  // only pair 0's impostor state went
    EXPECT_EQ(edit_test::pairStates(b), (vector<uint16_t>{1}));
    EXPECT_EQ(edit_test::impostorStates(b), (vector<uint16_t>{2, 0}));
    EXPECT_EQ(edit_test::userStateContent(b, 1), shared);
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

TEST(PairDeleter, StateSharedBetweenAPairAndAnImpostorEntryIsKept) {
    // Pair 0's user state is also the background state of the keyword.
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(shape(1, 1, {{0, 0}}));
    ASSERT_EQ(spec.user_state_per_pair, (vector<uint16_t>{1}));
    ASSERT_EQ(spec.impostor_states, (vector<uint16_t>{2, 0}));
    spec.user_state_per_pair = {0};
    spec.impostor_states = {1, 0};
    spec.ups_gauss_counts.pop_back();
    spec.ups_weight_gconst.resize(4);
    spec.ups_means.resize(4 * 3);
    spec.ups_invvar.resize(4 * 3);
    Held h(tsm_test::build_model_bytes(spec));
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(ozm_model_active_user_delete_v5(h.m, 0, 0), 0);
    EXPECT_EQ(h.b().user_physical_state.num_user_physical_states, 1);
    EXPECT_EQ(edit_test::impostorStates(h.b()), (vector<uint16_t>{0}));
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

TEST(UserDeleter, UserDefinedKeywordGoesFirst) {
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(shape(2, 2, {{0, 0}, {0, 1}, {1, 0}}));
    spec.user_defined_keyword_bit_flags = 0b10;
    Held h(tsm_test::build_model_bytes(spec));
    ASSERT_EQ(h.rc, 0);
    // Alone, the user's deletion meets the user-defined pair.
    EXPECT_EQ(ozm_model_user_deleter_v5(h.m, 0), OZM_ERR_PAIR_USER_DEFINED);
    Held h2(tsm_test::build_model_bytes(spec));
    ASSERT_EQ(ozm_model_deleter(h2.m, nullptr, "user0"), 0);
    EXPECT_EQ(keywordNames(h2.m), (vector<std::string>{"kw0"}));
    EXPECT_EQ(userNames(h2.m), (vector<std::string>{"user1"}));
    EXPECT_EQ(h2.b().keyword_model.user_defined_keyword_bit_flags, 0u);
    EXPECT_EQ(edit_test::association(h2.b()), (vector<uint16_t>{1}));
    EXPECT_TRUE(edit_test::invariantsHold(h2.m));
}

TEST(UserDeleter, LastUserAndRangeCodes) {
    Held h(edit_test::writerBytes(2, 1));
    ASSERT_EQ(h.rc, 0);
    EXPECT_EQ(ozm_model_user_deleter_v5(h.m, 1), OZM_ERR_RANGE);
    ASSERT_EQ(ozm_model_user_deleter_v5(h.m, 0), 0);
    EXPECT_EQ(h.b().configuration.number_users, 0);
    EXPECT_EQ(h.b().configuration.number_active_users, 0);
    EXPECT_EQ(edit_test::impostorFlags(h.b()), (vector<uint16_t>{1, 1}));
    EXPECT_EQ(h.b().user_physical_state.num_user_physical_states, 2);
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

TEST(DeleterByNames, Codes) {
    Held h(edit_test::writerBytes(2, 2));
    ASSERT_EQ(h.rc, 0);
    EXPECT_EQ(ozm_model_deleter(nullptr, "x", nullptr), OZM_ERR_NULL);
    EXPECT_EQ(ozm_model_deleter(h.m, nullptr, nullptr), OZM_ERR_FAILURE);
    EXPECT_EQ(ozm_model_deleter(h.m, "nope", nullptr), OZM_ERR_KEYWORD_NOT_FOUND);
    EXPECT_EQ(ozm_model_deleter(h.m, "ok sound", "nobody"), OZM_ERR_USER_NOT_FOUND);
    EXPECT_EQ(ozm_model_deleter(h.m, nullptr, "nobody"), OZM_ERR_USER_NOT_FOUND);
    EXPECT_EQ(ozm_model_deleter(h.m, "ok sound", "alice"), OZM_ERR_PAIR_NOT_ACTIVE);
    h.m->model_version = 4;
    EXPECT_EQ(ozm_model_deleter(h.m, "ok sound", nullptr), OZM_ERR_FAILURE);
    EXPECT_EQ(ozm_model_deleter_v5(h.m, "ok sound", nullptr), OZM_ERR_VERSION);
    h.m->model_version = 5;

    v5w::Model ens = v5w::make_model(2, 0);
    v5w::make_ensemble(ens);
    Held e(v5w::write(ens).bytes);
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(ozm_model_deleter(e.m, "hey tavrik", nullptr), OZM_ERR_INVALID);
}

TEST(PhysicalStateDeleters, IndexBeyondTheCount) {
    Held h(edit_test::writerBytes(1, 0));
    ASSERT_EQ(h.rc, 0);
    EXPECT_EQ(ozm_model_keyword_physical_state_deleter_v5(h.m, 4), OZM_ERR_FAILURE);
    EXPECT_EQ(ozm_model_user_physical_state_deleter_v5(h.m, 1), OZM_ERR_FAILURE);
    EXPECT_EQ(ozm_model_user_physical_state_deleter_v5(h.m, -1), OZM_ERR_FAILURE);
}

TEST(PhysicalStateDeleters, KeywordStateRenumbersStatesAndFillers) {
    Held h(edit_test::writerBytes(2, 0));  // states 3k+j, shared filler 6
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(ozm_model_keyword_physical_state_deleter_v5(h.m, 2), 0);
    const _OZM_ModelTypeV5& b = h.b();
    EXPECT_EQ(b.keyword_physical_state.num_keyword_physical_states, 6);
    const uint16_t want[6] = {0, 1, 2, 2, 3, 4};  // state 2 now points at the old state 3
    for (int s = 0; s < 6; ++s) EXPECT_EQ(state(b, s).physical_state, want[s]) << s;
    EXPECT_EQ(ozm_get_u16(b.keyword_model.number_physical_states_index_for_filler, 1), 5);
}

TEST(Stripper, StripsOnceAndTheSecondTimeChangesNothing) {
    for (int U = 0; U <= 2; ++U) {
        SCOPED_TRACE(U);
        Held h(edit_test::writerBytes(3, U));
        ASSERT_EQ(h.rc, 0);
        uint8_t stripped = 9;
        ASSERT_EQ(ozm_model_is_stripped(h.m, &stripped), 0);
        EXPECT_EQ(stripped, 0);
        const uint16_t Nu = h.b().user_physical_state.num_user_physical_states;
        ASSERT_EQ(ozm_model_stripper(h.m), 0);
        EXPECT_EQ(h.b().user_physical_state.num_user_physical_states, Nu - 3);
        ASSERT_EQ(ozm_model_is_stripped(h.m, &stripped), 0);
        EXPECT_EQ(stripped, 1);
        EXPECT_TRUE(edit_test::invariantsHold(h.m));
        const vector<uint8_t> once = edit_test::serialize(h.m);
        ASSERT_EQ(ozm_model_stripper(h.m), 0);
        EXPECT_EQ(edit_test::serialize(h.m), once);
        EXPECT_EQ(h.blob, h.pristine);
    }
}

TEST(Stripper, ModelWithoutBackgroundStatesAndCheckedForms) {
    Held h(edit_test::specBytes(shape(2, 1, {{0, 1}}, false)));
    ASSERT_EQ(h.rc, 0);
    const vector<uint8_t> before = edit_test::serialize(h.m);
    uint8_t stripped = 0;
    ASSERT_EQ(ozm_model_is_stripped(h.m, &stripped), 0);
    EXPECT_EQ(stripped, 1);
    EXPECT_EQ(ozm_model_stripper(h.m), 0);
    EXPECT_EQ(edit_test::serialize(h.m), before);
    EXPECT_EQ(ozm_model_delete_ubm_v5(h.m, 1), 0);
    EXPECT_EQ(ozm_model_delete_ubm_v5(h.m, 2), OZM_ERR_RANGE);

    EXPECT_EQ(ozm_model_stripper(nullptr), OZM_ERR_NULL);
    EXPECT_EQ(ozm_model_is_stripped(nullptr, &stripped), OZM_ERR_NULL);
    h.m->model_version = 4;
    EXPECT_EQ(ozm_model_stripper(h.m), OZM_ERR_VERSION);
    EXPECT_EQ(ozm_model_is_stripped(h.m, &stripped), OZM_ERR_VERSION);
    h.m->model_version = 5;

    // A model without keywords counts as stripped.
    _OZM_ModelType* empty = ozm_model_create(5);
    ASSERT_EQ(ozm_model_is_stripped(empty, &stripped), 0);
    EXPECT_EQ(stripped, 1);
    EXPECT_EQ(ozm_model_stripper(empty), 0);
    ozm_model_destroy(empty);
}

TEST(Stripper, OneBackgroundStateLeavesTheOthers) {
    Held h(edit_test::writerBytes(3, 1));
    ASSERT_EQ(h.rc, 0);
    const vector<uint16_t> imps = edit_test::impostorStates(h.b());
    const vector<int32_t> ubm2 = edit_test::userStateContent(h.b(), imps.back());
    ASSERT_EQ(ozm_model_delete_ubm_v5(h.m, 1), 0);
    const vector<uint16_t> flags = edit_test::impostorFlags(h.b());
    EXPECT_EQ(vector<uint16_t>(flags.end() - 3, flags.end()), (vector<uint16_t>{1, 0, 1}));
    EXPECT_EQ(edit_test::userStateContent(h.b(), edit_test::impostorStates(h.b()).back()), ubm2);
    uint8_t stripped = 1;
    ASSERT_EQ(ozm_model_is_stripped_v5(h.m, &stripped), 0);
    EXPECT_EQ(stripped, 0);
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

}  // namespace
