// Model queries: Gaussian offsets, per-keyword totals and offsets, the
// association and pair index, and the name lookups with their check order.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "model_format/ozm_model.h"
#include "model_format/ozm_query_v5.h"
#include "model_format/ozm_setters_v5.h"
#include "support/model_builder.h"

namespace {

using tsm_test::ModelSpec;

// Owns the model for one test: the destructor releases it even when an ASSERT leaves the test
// early. A failed build shows as a null m, so tests check m first.
struct Built {
    _OZM_ModelType* m;
    explicit Built(const ModelSpec& spec) : m(tsm_test::build_model(spec)) {}
    ~Built() { ozm_model_destroy(m); }
};

ModelSpec twoUsersTwoKeywords() {
    tsm_test::SimpleModelOptions o;
    o.keywords = 2;
    o.users = 2;
    // Each pair is {user, keyword}. User 0 has keyword 0 alone, and user 1 has both.
    o.pairs = {{0, 0}, {1, 0}, {1, 1}};  // rows {1, 0} and {1, 1}
    o.kps_dimension = 4;
    o.ups_dimension = 4;
    return tsm_test::simple_model_spec(o);
}

TEST(QueryV5, GaussOffsets) {
    ModelSpec spec = tsm_test::simple_model_spec();
    // The counts add up to 8, which is why the parameter array is resized to 8 vectors. The three
    // user arrays follow their single count of 3 in the same way.
    spec.kps_gauss_counts = {2, 1, 3, 2};
    spec.kps_params.resize(8 * spec.kps_dimension);
    spec.ups_gauss_counts = {3};
    spec.ups_weight_gconst.resize(3);
    spec.ups_means.resize(3 * spec.ups_dimension);
    spec.ups_invvar.resize(3 * spec.ups_dimension);
    Built b(spec);
    ASSERT_NE(b.m, nullptr);
    EXPECT_EQ(ozm_model_keyword_physical_state_get_gauss_offset(b.m, 0), 0u);
    // An offset is the sum of the counts before the state: 2 + 1 = 3 for state 2, and 2 + 1 + 3 =
    // 6 for state 3.
    EXPECT_EQ(ozm_model_keyword_physical_state_get_gauss_offset(b.m, 2), 3u);
    EXPECT_EQ(ozm_model_keyword_physical_state_get_gauss_offset(b.m, 3), 6u);
    // A state index equal to the number of states gives 0xFFFFFFFF, not the total of 8. The
    // per-keyword offsets in the next test behave differently and return the total.
    EXPECT_EQ(ozm_model_keyword_physical_state_get_gauss_offset(b.m, 4), 0xFFFFFFFFu);
    EXPECT_EQ(ozm_model_user_physical_state_get_gauss_offset(b.m, 0), 0u);
    EXPECT_EQ(ozm_model_user_physical_state_get_gauss_offset(b.m, 1), 0xFFFFFFFFu);
}

TEST(QueryV5, PerKeywordTotalsAndOffsets) {
    tsm_test::SimpleModelOptions o;
    o.keywords = 3;
    o.kps_dimension = 4;
    Built b(tsm_test::simple_model_spec(o));
    ASSERT_NE(b.m, nullptr);
    const uint16_t counts[3] = {2, 5, 9};
    // The counts alone (larger than the arrays they size, which the queries
    // do not read): stored without the extent check.
    for (uint32_t id = 607; id <= 611; ++id) ASSERT_EQ(ozm_v5_set_array_unchecked(b.m, id, counts, 3), 0);
    typedef uint32_t (*Total)(const _OZM_ModelType*);
    typedef uint32_t (*Offset)(const _OZM_ModelType*, uint16_t);
    // Each row ties a total to the offset query over the same counts. All five count arrays hold
    // the same values, so one set of expected numbers serves every row.
    const struct {
        Total total;
        Offset offset;
    } fields[] = {
        {ozm_model_get_keyword_model_total_num_states, ozm_model_get_keyword_model_states_offset},
        {ozm_model_get_keyword_model_total_num_prev_states, ozm_model_get_keyword_model_prev_states_offset},
        {ozm_model_get_keyword_model_total_num_duration_scores, ozm_model_get_keyword_model_duration_scores_offset},
        {ozm_model_get_keyword_model_total_num_end_states, ozm_model_get_keyword_model_end_states_offset},
        {ozm_model_get_keyword_model_total_num_checkpoints, ozm_model_get_keyword_model_checkpoints_offset},
    };
    for (const auto& f : fields) {
        // 2 + 5 + 9 = 16. The offsets are the running sums 0, 2 and 7, and asking for keyword 3,
        // one past the last, gives the full 16.
        EXPECT_EQ(f.total(b.m), 16u);
        EXPECT_EQ(f.offset(b.m, 0), 0u);
        EXPECT_EQ(f.offset(b.m, 1), 2u);
        EXPECT_EQ(f.offset(b.m, 2), 7u);
        EXPECT_EQ(f.offset(b.m, 3), 16u);
        EXPECT_EQ(f.offset(b.m, 40), 16u);  // only the keywords that exist
    }
}

TEST(QueryV5, AssociationAndPairIndex) {
    Built b(twoUsersTwoKeywords());
    ASSERT_NE(b.m, nullptr);
    // The arguments are keyword, then user. An index out of range gives -1, which callers can tell
    // from 0 for a valid but inactive pair.
    EXPECT_EQ(ozm_model_get_keyword_user_association(b.m, 0, 2), -1);  // u = U
    EXPECT_EQ(ozm_model_get_keyword_user_association(b.m, 2, 0), -1);  // k = K
    EXPECT_EQ(ozm_model_get_keyword_user_association(b.m, 1, 0), 0);
    EXPECT_EQ(ozm_model_get_keyword_user_association(b.m, 1, 1), 1);
    EXPECT_EQ(ozm_model_get_user_model_total_num_user_physical_states(b.m), 3u);
    EXPECT_EQ(ozm_model_get_user_model_total_num_impostor_physical_states(b.m), 5u);  // 3 pairs + 2 backgrounds

    uint16_t index = 0;
    // Active pairs are numbered user by user, and by keyword within a user: (user 0, keyword 0) is
    // 0, (user 1, keyword 0) is 1 and (user 1, keyword 1) is 2.
    EXPECT_EQ(ozm_model_get_active_user_index(b.m, 1, 1, &index), 0);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(ozm_model_get_active_user_index(b.m, 0, 1, &index), 0);
    EXPECT_EQ(index, 1);
    // Set back to 0 before a failing call, so that 0xFFFF afterwards proves that the call wrote
    // the marker.
    index = 0;
    // Both indices are in range but user 0 lacks keyword 1, which gives 16; an index out of range
    // gives 8.
    EXPECT_EQ(ozm_model_get_active_user_index(b.m, 1, 0, &index), 16);
    EXPECT_EQ(index, 0xFFFF);
    index = 0;
    EXPECT_EQ(ozm_model_get_active_user_index(b.m, -1, 0, &index), 8);
    EXPECT_EQ(index, 0xFFFF);
    EXPECT_EQ(ozm_model_get_active_user_index(b.m, 0, 2, &index), 8);
    EXPECT_EQ(ozm_model_get_active_user_index(b.m, 0, 0, nullptr), 7);
    EXPECT_EQ(ozm_model_get_active_user_index(nullptr, 0, 0, &index), 7);
    b.m->model_version = 4;
    // The null output pointer that gave 7 above now gives 2, so the version is checked before that
    // pointer.
    EXPECT_EQ(ozm_model_get_active_user_index(b.m, 0, 0, nullptr), 2);
    b.m->model_version = 5;
}

TEST(QueryV5, IndexLookupsFindTheFirstMatchAndMarkMisses) {
    tsm_test::SimpleModelOptions o;
    o.keywords = 6;
    o.users = 2;
    o.kps_dimension = 4;
    ModelSpec spec = tsm_test::simple_model_spec(o);
    // Two keywords share a name, at indices 2 and 5. The lookup has to return the lower one.
    spec.keyword_names[2] = "twin";
    spec.keyword_names[5] = "twin";
    Built b(spec);
    ASSERT_NE(b.m, nullptr);
    uint16_t index = 0;
    EXPECT_EQ(ozm_model_get_keyword_index(b.m, "twin", &index), 0);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(ozm_model_get_keyword_index(b.m, "kw4", &index), 0);
    EXPECT_EQ(index, 4);
    index = 0;
    EXPECT_EQ(ozm_model_get_keyword_index(b.m, "kw", &index), 12);  // a prefix is no match
    EXPECT_EQ(index, 0xFFFF);
    index = 0;
    // A null name is an error, yet the index is still marked with 0xFFFF, so a caller that ignores
    // the code does not keep an old value.
    EXPECT_EQ(ozm_model_get_keyword_index(b.m, nullptr, &index), 7);
    EXPECT_EQ(index, 0xFFFF);
    EXPECT_EQ(ozm_model_get_keyword_index(b.m, "twin", nullptr), 7);
    EXPECT_EQ(ozm_model_get_user_index(b.m, "user1", &index), 0);
    EXPECT_EQ(index, 1);
    index = 0;
    // The reverse of the prefix case above: here the stored "user1" is a prefix of the name asked
    // for. A missing user gives 13, a missing keyword 12.
    EXPECT_EQ(ozm_model_get_user_index(b.m, "user11", &index), 13);
    EXPECT_EQ(index, 0xFFFF);
    EXPECT_EQ(ozm_model_get_keyword_index_v5_FEx(b.m, "kw3", &index), 0);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(ozm_model_get_keyword_index(nullptr, "kw3", &index), 7);
    // The version must match exactly, so 501 is refused although it is above 5.
    b.m->model_version = 501;
    EXPECT_EQ(ozm_model_get_keyword_index(b.m, "kw3", &index), 2);
    EXPECT_EQ(ozm_model_get_user_index(b.m, "user1", &index), 2);
    b.m->model_version = 5;
}

TEST(QueryV5, SpellChecksRunInOrder) {
    Built b(twoUsersTwoKeywords());
    ASSERT_NE(b.m, nullptr);
    char out[200];
    EXPECT_EQ(ozm_model_get_keyword_spell(nullptr, 0, out), 7);
    b.m->model_version = 4;
    // Version, index and buffer are all wrong here, and the version is the one reported.
    EXPECT_EQ(ozm_model_get_keyword_spell(b.m, -1, nullptr), 2);
    b.m->model_version = 5;
    EXPECT_EQ(ozm_model_get_keyword_spell(b.m, -1, nullptr), 8);  // range before the buffer
    EXPECT_EQ(ozm_model_get_keyword_spell(b.m, 2, nullptr), 8);
    // The index is valid now, so the null buffer is the only thing left to refuse.
    EXPECT_EQ(ozm_model_get_keyword_spell(b.m, 1, nullptr), 7);
    EXPECT_EQ(ozm_model_get_user_spell(b.m, 2, out), 8);
    EXPECT_EQ(ozm_model_get_user_spell(b.m, 0, nullptr), 7);
    // The fill makes untouched bytes recognisable. "kw1" and its NUL take bytes 0 to 3, so byte 4
    // must still be 'x'.
    memset(out, 'x', sizeof out);
    ASSERT_EQ(ozm_model_get_keyword_spell(b.m, 1, out), 0);
    EXPECT_STREQ(out, "kw1");
    EXPECT_EQ(out[4], 'x');  // bytes after the NUL are left alone
    // Byte 199 is set to 0 even for a short name, so callers must always pass a buffer of at least
    // 200 bytes.
    EXPECT_EQ(out[199], 0);
    ASSERT_EQ(ozm_model_get_user_spell(b.m, 1, out), 0);
    EXPECT_STREQ(out, "user1");
    ASSERT_EQ(ozm_model_get_keyword_spell_v5_FEx(b.m, 0, out), 0);
    EXPECT_STREQ(out, "kw0");
}

TEST(QueryV5, SpellCopyIsBoundedAt200Bytes) {
    tsm_test::SimpleModelOptions o;
    o.keywords = 2;
    o.kps_dimension = 4;
    ModelSpec spec = tsm_test::simple_model_spec(o);
    // The two lengths sit on either side of the limit: 250 characters are cut to 199 plus a NUL,
    // and 199 characters just fit.
    spec.keyword_names[0] = std::string(250, 'a');
    spec.keyword_names[1] = std::string(199, 'b');
    Built b(spec);
    ASSERT_NE(b.m, nullptr);
    // The 20 bytes beyond the 200 act as a guard that shows any overrun.
    std::vector<char> out(220, 'x');
    ASSERT_EQ(ozm_model_get_keyword_spell(b.m, 0, out.data()), 0);
    EXPECT_EQ(std::string(out.data()), std::string(199, 'a'));
    EXPECT_EQ(out[199], 0);
    EXPECT_EQ(out[200], 'x');  // never more than 200 bytes
    ASSERT_EQ(ozm_model_get_keyword_spell(b.m, 1, out.data()), 0);
    EXPECT_EQ(std::string(out.data()), std::string(199, 'b'));
    uint16_t index = 0;
    // Lookup is not held to the 200-byte limit: the full 250-character name still finds keyword 0.
    EXPECT_EQ(ozm_model_get_keyword_index(b.m, spec.keyword_names[0].c_str(), &index), 0);
    EXPECT_EQ(index, 0);
}

TEST(QueryV5, NamesNeverReadPastTheirArea) {
    // A names area of exactly 4 bytes without a NUL (lengths claim more).
    _OZM_ModelType* m = ozm_model_create(5);
    const uint16_t K = 2;
    // Two keywords make indices 0 and 1 valid, so the calls below get past the range check and
    // reach the names area.
    ASSERT_EQ(ozm_model_set_value(m, 300, &K), 0);
    std::vector<char> area = {'a', 'b', 'c', 'd'};
    const uint16_t lengths[2] = {10, 10};
    _OZM_KeywordModelTypeV5& km = m->body.v5.keyword_model;
    // These fields borrow storage local to the test instead of blocks from ozm_malloc. The two
    // pointers are set back to null before the model is destroyed.
    km.keyword_spells = area.data();
    km.keyword_spells_bytes = 4;
    km.keyword_spell_lengths = const_cast<uint16_t*>(lengths);
    char out[200];
    memset(out, 'x', sizeof out);
    // The stated length is 10 but the area ends after 4 bytes, so the copy stops there and adds
    // its own NUL.
    ASSERT_EQ(ozm_model_get_keyword_spell(m, 0, out), 0);
    EXPECT_STREQ(out, "abcd");
    ASSERT_EQ(ozm_model_get_keyword_spell(m, 1, out), 0);  // starts beyond the area
    EXPECT_STREQ(out, "");
    uint16_t index = 0;
    // Copying and lookup differ here: the copy gave "abcd", but a stored name with no NUL inside
    // the area is not accepted as a match.
    EXPECT_EQ(ozm_model_get_keyword_index(m, "abcd", &index), 12);
    // Arrays that were never set count as empty.
    km.keyword_spells = nullptr;
    km.keyword_spell_lengths = nullptr;
    ASSERT_EQ(ozm_model_get_keyword_spell(m, 0, out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(ozm_model_get_keyword_index(m, "", &index), 12);
    // With no users and no association array the answer is -1, and the total comes out as 0
    // without the null counts being read.
    EXPECT_EQ(ozm_model_get_keyword_user_association(m, 0, 0), -1);
    EXPECT_EQ(ozm_model_get_keyword_model_total_num_states(m), 0u);
    ozm_model_destroy(m);
}

}  // namespace
