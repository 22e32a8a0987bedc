// Field setters by id: result codes, count rules, row repacking, the names
// setters, the association setter, the dispatch tables, and the deep copy.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "model_format/ozm_model.h"
#include "model_format/ozm_serializer_v5.h"
#include "model_format/ozm_setters_v5.h"
#include "support/model_builder.h"
#include "support/v5_writer.h"

namespace {

const std::vector<uint8_t>& zeros() {
    // One block of 1,048,576 zero bytes serves as input for whatever element type a case needs,
    // since it reads as 0 in each width. It is static, so the pointer stays valid across calls.
    static const std::vector<uint8_t> z(1 << 20, 0);
    return z;
}

void setU16(_OZM_ModelType* m, uint32_t id, uint16_t v) { ASSERT_EQ(ozm_model_set_value(m, id, &v), 0) << id; }

// A version-5 container with K = 2, U = 1, L = Lu = 100, N = 3 states of
// G = 4 Gaussians of D = 39, Nu = 2 states of Gu = 2 Gaussians of Du = 3.
_OZM_ModelType* prepared(uint32_t version = 5, uint16_t L = 100) {
    // Sets counts and no arrays, so a case that depends on an earlier array sees it as never set.
    _OZM_ModelType* m = ozm_model_create(5);
    setU16(m, 300, 2);
    setU16(m, 301, 1);
    setU16(m, 302, L);
    setU16(m, 303, 100);
    setU16(m, 400, 3);
    setU16(m, 401, 4);
    setU16(m, 402, 39);
    setU16(m, 500, 2);
    setU16(m, 501, 2);
    setU16(m, 502, 3);
    // The version changes last: with another version in place, the version-5 setters above would
    // answer 2.
    m->model_version = version;
    return m;
}

// One row of the table in ResultCodes. Each row gets a model of its own, so no row depends on
// another. `count` is not used when `value` is true.
struct Case {
    const char* what;
    uint32_t version;
    uint16_t levels;
    bool value;  // ozm_model_set_value instead of ozm_model_set_array
    uint32_t id;
    bool null_data;
    uint32_t count;
    int32_t expected;
};

// The codes: 0 is taken, 2 a version-5 field on another version, 3 an id that this call does not
// know, 5 a count that does not match, 7 null data or thresholds whose level count is 0. Where two
// apply, the rows fix the order: for arrays the version comes before the id (999 on version 4
// gives 2) and the count before the null test (601 with null data and count 0 gives 5, not 7).
TEST(SettersV5, ResultCodes) {
    // With the counts of prepared(), 605 wants K * L = 2 * 100 = 200. Row arrays take G * D = 4 *
    // 39 = 156 values packed or 4 * 40 = 160 padded, so 157 fails. Gauss counts take N = 3 or a
    // larger even number, so 4 passes and 5 fails; 504 takes Gu = 2 or a multiple of 4, so 3
    // fails. The flags of 705 need (1 + 1) * 2 = 4. Two zero bytes are two empty names, one for
    // each keyword.
    const Case cases[] = {
        {"global value on version 4", 4, 100, true, 101, false, 0, 0},
        {"version-5 value on version 4", 4, 100, true, 300, false, 0, 2},
        {"unknown value id", 5, 100, true, 999, false, 0, 3},
        {"null value", 5, 100, true, 300, true, 0, 7},
        {"global id as array", 5, 100, false, 101, false, 0, 3},
        {"array on version 4", 4, 100, false, 403, false, 3, 2},
        {"unknown array id on version 4", 4, 100, false, 999, false, 0, 2},
        {"unknown array id", 5, 100, false, 999, false, 0, 3},
        {"value id as array", 5, 100, false, 300, false, 1, 3},
        {"per keyword, K", 5, 100, false, 601, false, 2, 0},
        {"per keyword, K + 1", 5, 100, false, 601, false, 3, 5},
        {"per keyword, null data", 5, 100, false, 601, true, 2, 7},
        {"per keyword, null data and count 0", 5, 100, false, 601, true, 0, 5},
        {"thresholds K * L", 5, 100, false, 605, false, 200, 0},
        {"thresholds K * L - 1", 5, 100, false, 605, false, 199, 5},
        {"thresholds with L = 0", 5, 0, false, 605, false, 0, 7},
        {"gauss counts N", 5, 100, false, 403, false, 3, 0},
        {"gauss counts even above N", 5, 100, false, 403, false, 4, 0},
        {"gauss counts below N", 5, 100, false, 403, false, 2, 5},
        {"gauss counts odd above N", 5, 100, false, 403, false, 5, 5},
        {"weight_gconst Gu", 5, 100, false, 504, false, 2, 0},
        {"weight_gconst multiple of 4", 5, 100, false, 504, false, 4, 0},
        {"weight_gconst other", 5, 100, false, 504, false, 3, 5},
        {"rows G * D", 5, 100, false, 404, false, 4 * 39, 0},
        {"rows G * r4(D)", 5, 100, false, 404, false, 4 * 40, 0},
        {"rows other", 5, 100, false, 404, false, 4 * 39 + 1, 5},
        {"user rows Gu * Du", 5, 100, false, 506, false, 6, 0},
        {"states while 607 was never set", 5, 100, false, 612, false, 0, 0},
        {"states while 607 was never set, count 1", 5, 100, false, 612, false, 1, 5},
        {"pair states while 703 was never set", 5, 100, false, 704, false, 0, 0},
        {"update counters with A = 0", 5, 100, false, 700, false, 0, 0},
        {"update counters with A = 0, count 1", 5, 100, false, 700, false, 1, 5},
        {"association U * K", 5, 100, false, 703, false, 2, 0},
        {"impostor flags (U + 1) * K", 5, 100, false, 705, false, 4, 0},
        {"impostor flags U * K", 5, 100, false, 705, false, 2, 5},
        {"names blob without its names", 5, 100, false, 603, false, 0, 5},
        {"names blob of zero bytes, two NULs expected", 5, 100, false, 603, false, 2, 0},
        {"names blob with too many NULs", 5, 100, false, 603, false, 3, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _OZM_ModelType* m = prepared(c.version, c.levels);
        const void* data = c.null_data ? nullptr : zeros().data();
        const int32_t rc = c.value ? ozm_model_set_value(m, c.id, data) : ozm_model_set_array(m, c.id, data, c.count);
        EXPECT_EQ(rc, c.expected);
        ozm_model_destroy(m);
    }
    EXPECT_EQ(ozm_model_set_value(nullptr, 300, zeros().data()), 7);
    EXPECT_EQ(ozm_model_set_array(nullptr, 601, zeros().data(), 0), 7);
}

TEST(SettersV5, TotalsThatDoNotFitSixteenBitsAreRefused) {
    _OZM_ModelType* m = prepared();
    // 40000 + 40000 = 80000, above 65535. The count array itself is accepted, as each entry fits;
    // the refusal comes with the array whose length is that sum.
    const uint16_t counts[2] = {40000, 40000};
    ASSERT_EQ(ozm_model_set_array(m, 607, counts, 2), 0);
    std::vector<uint8_t> states(8 * 80000);
    EXPECT_EQ(ozm_model_set_array(m, 612, states.data(), 80000), 5);
    // 80000 - 65536 = 14464 is what the sum would be in 16 bits. Had the setter added in that
    // width, this count would match and the array would be taken while far too short for the
    // counts.
    EXPECT_EQ(ozm_model_set_array(m, 612, states.data(), 80000 - 65536), 5);  // no 16-bit wrap
    EXPECT_EQ(m->body.v5.keyword_model.states_per_keywords, nullptr);
    ozm_model_destroy(m);

    // 65536 active pairs do not fit the 16-bit pair count.
    _OZM_ModelType* big = ozm_model_create(5);
    setU16(big, 300, 256);
    setU16(big, 301, 256);
    std::vector<uint16_t> ones(65536, 1);
    EXPECT_EQ(ozm_model_set_array(big, 703, ones.data(), 65536), 5);
    EXPECT_EQ(big->body.v5.configuration.number_active_users, 0);
    // Clearing one flag leaves 65535 active pairs, the largest number the field holds. The array
    // is still 65536 entries long, so the limit is on the number of active pairs and not on the
    // number of flags.
    ones[0] = 0;
    EXPECT_EQ(ozm_model_set_array(big, 703, ones.data(), 65536), 0);
    EXPECT_EQ(big->body.v5.configuration.number_active_users, 65535);
    ozm_model_destroy(big);
}

TEST(SettersV5, NamesAreasThatDoNotFitSixteenBitsAreRefused) {
    _OZM_ModelType* m = ozm_model_create(5);
    setU16(m, 301, 1);
    // One user wants one name, so the blob holds a single NUL, at its end. 65533 rounds up to
    // 65536, one more than 16 bits hold; 65532 is already a multiple of 4 and fits.
    std::vector<uint8_t> blob(65533, 'a');
    blob.back() = 0;
    EXPECT_EQ(ozm_model_set_array(m, 702, blob.data(), 65533), 5);  // r4 gives 65536
    // The cut drops the terminator, so it is written again at the new end; without it the blob
    // would hold no name for the one user.
    blob.resize(65532);
    blob.back() = 0;
    ASSERT_EQ(ozm_model_set_array(m, 702, blob.data(), 65532), 0);
    EXPECT_EQ(m->body.v5.user_model.user_spells_bytes, 65532);
    EXPECT_EQ(ozm_get_u16(m->body.v5.user_model.user_spell_lengths, 0), 65532);
    ozm_model_destroy(m);
}

TEST(SettersV5, RowsOfDimension39ArePaddedTo40) {
    _OZM_ModelType* m = ozm_model_create(5);
    setU16(m, 401, 2);
    setU16(m, 402, 39);
    std::vector<int16_t> packed(2 * 39);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<int16_t>(i + 1);
    // The count is in values, not bytes: 78 = 2 * 39 marks the rows as packed. Row 1 starts at
    // packed[39] and lands at rows[40], so rows[40] = 40, while rows[39] and rows[79] are the zero
    // padding.
    ASSERT_EQ(ozm_model_set_array(m, 404, packed.data(), 78), 0);
    const int16_t* rows = m->body.v5.keyword_physical_state.inner_product_params;
    for (int r = 0; r < 2; ++r) {
        for (int i = 0; i < 39; ++i) EXPECT_EQ(rows[r * 40 + i], packed[r * 39 + i]);
        EXPECT_EQ(rows[r * 40 + 39], 0);
    }
    // Rows already padded are copied as they are, padding values included.
    std::vector<int16_t> padded(2 * 40, 7);
    // The count alone selects this path: the dimension is still 39, and 80 = 2 * 40 means that the
    // caller supplies the padding.
    ASSERT_EQ(ozm_model_set_array(m, 404, padded.data(), 80), 0);
    const int16_t* copy = m->body.v5.keyword_physical_state.inner_product_params;
    EXPECT_NE(copy, rows);
    EXPECT_EQ(memcmp(copy, padded.data(), 160), 0);
    EXPECT_EQ(rows[1], 2);  // the replaced block lives on until destroy
    ozm_model_destroy(m);
}

TEST(SettersV5, KeywordNamesBlob) {
    _OZM_ModelType* m = ozm_model_create(5);
    setU16(m, 300, 2);
    const char blob[6] = {'a', 'b', 0, 'c', 'd', 0};
    // The setter derives the lengths from the blob: "ab" and its NUL give 3, likewise "cd", and
    // the 3 + 3 = 6 bytes are padded with zeros to 8.
    ASSERT_EQ(ozm_model_set_array(m, 603, blob, 6), 0);
    const _OZM_KeywordModelTypeV5& km = m->body.v5.keyword_model;
    EXPECT_EQ(km.keyword_spell_lengths[0], 3);
    EXPECT_EQ(km.keyword_spell_lengths[1], 3);
    EXPECT_EQ(km.keyword_spells_bytes, 8);
    const char expected[8] = {'a', 'b', 0, 'c', 'd', 0, 0, 0};
    EXPECT_EQ(memcmp(km.keyword_spells, expected, 8), 0);

    // Kept to show that the refused call below leaves the old names and their size in place: the
    // blob has two NULs against three keywords.
    const char* names = km.keyword_spells;
    // The name lengths hold two keywords: 300 refuses a third, an edit's
    // unchecked store takes it, and the names setter then wants three names.
    const uint16_t three = 3;
    EXPECT_EQ(ozm_model_set_value(m, 300, &three), 5);
    ASSERT_EQ(ozm_v5_store_count(m, 300, 3), 0);
    EXPECT_EQ(ozm_model_set_array(m, 603, blob, 6), 5);
    EXPECT_EQ(km.keyword_spells, names);
    EXPECT_EQ(km.keyword_spells_bytes, 8);
    ozm_model_destroy(m);
}

TEST(SettersV5, GaussCountsKeepTheirPadding) {
    _OZM_ModelType* m = ozm_model_create(5);
    setU16(m, 400, 3);
    // With N = 3 the fourth entry is padding to an even number, and 0x77 marks it so that copying
    // and zeroing can be told apart.
    const uint32_t counts[4] = {1, 2, 3, 0x77};
    ASSERT_EQ(ozm_model_set_array(m, 403, counts, 4), 0);
    EXPECT_EQ(memcmp(m->body.v5.keyword_physical_state.gauss_offset, counts, 16), 0);
    ASSERT_EQ(ozm_model_set_array(m, 403, counts, 3), 0);
    EXPECT_EQ(m->body.v5.keyword_physical_state.gauss_offset[3], 0u);  // r2(3) values, zeroed
    ozm_model_destroy(m);
}

TEST(SettersV5, AssociationSetsTheActivePairCount) {
    _OZM_ModelType* m = ozm_model_create(5);
    setU16(m, 300, 2);
    setU16(m, 301, 2);
    setU16(m, 303, 100);
    // Two users by two keywords with three flags set, so A = 3. This has to be set before the
    // arrays it sizes: 700 then wants 3 values, 701 wants A * 100 = 300, and 704 wants the sum of
    // the flags, 3.
    const uint16_t assoc[4] = {1, 0, 1, 1};
    ASSERT_EQ(ozm_model_set_array(m, 703, assoc, 4), 0);
    EXPECT_EQ(m->body.v5.configuration.number_active_users, 3);
    EXPECT_EQ(ozm_model_set_array(m, 700, zeros().data(), 2), 5);
    EXPECT_EQ(ozm_model_set_array(m, 700, zeros().data(), 3), 0);
    EXPECT_EQ(ozm_model_set_array(m, 701, zeros().data(), 300), 0);
    EXPECT_EQ(ozm_model_set_array(m, 704, zeros().data(), 3), 0);
    // (U + 1) * K = 3 * 2 = 6 flags, whose sum 4 is the length that 706 wants; 3 is one too few.
    const uint16_t flags[6] = {1, 0, 0, 1, 1, 1};
    ASSERT_EQ(ozm_model_set_array(m, 705, flags, 6), 0);
    EXPECT_EQ(ozm_model_set_array(m, 706, zeros().data(), 3), 5);
    EXPECT_EQ(ozm_model_set_array(m, 706, zeros().data(), 4), 0);
    ozm_model_destroy(m);
}

TEST(SettersV5, ValueSettersStoreTheirWidths) {
    _OZM_ModelType* m = ozm_model_create(5);
    // The setter reads as many bytes as its field has, so each variable must have the width of its
    // field. These values would change if a store were too narrow or lost the sign: the flags have
    // bits 63 and 0 set, and 0x10001 needs 17 bits.
    const int32_t scale = -5;
    const int16_t durationScale = -3;
    const uint64_t flags = 0x8000000000000001ull;
    const uint32_t kind = 0x10001;
    ASSERT_EQ(ozm_model_set_value(m, 304, &scale), 0);
    ASSERT_EQ(ozm_model_set_value(m, 308, &durationScale), 0);
    ASSERT_EQ(ozm_model_set_value(m, 623, &flags), 0);
    ASSERT_EQ(ozm_model_set_value(m, 200, &kind), 0);
    EXPECT_EQ(m->body.v5.configuration.keyword_gmap_scale, -5);
    EXPECT_EQ(m->body.v5.configuration.duration_score_scale, -3);
    EXPECT_EQ(m->body.v5.keyword_model.user_defined_keyword_bit_flags, flags);
    EXPECT_EQ(m->body.v5.header.feature_kind, kind);
    // The version itself is a global field: after setting 4 the body is off limits.
    const uint32_t four = 4;
    ASSERT_EQ(ozm_model_set_value(m, 102, &four), 0);
    EXPECT_EQ(m->model_version, 4u);
    EXPECT_EQ(ozm_model_set_value(m, 300, &four), 2);
    m->model_version = 5;
    ozm_model_destroy(m);
}

TEST(SettersV5, UnlistedSettersReportOneOnAMatchingCount) {
    _OZM_ModelType* m = prepared();
    // Called directly instead of by id. The setter checks the count first, 2 for K = 2, and
    // answers 1 when it is right, so 1 is the expected result of a matching call here and 0 does
    // not occur.
    EXPECT_EQ(set_keyword_model_number_inital_score_per_keywords_v5(&m->body.v5, zeros().data(), 2), 1);
    EXPECT_EQ(set_keyword_model_number_inital_score_per_keywords_v5(&m->body.v5, zeros().data(), 3), 5);
    const uint16_t states[2] = {2, 3};
    ASSERT_EQ(ozm_model_set_array(m, 607, states, 2), 0);
    // The states of the two keywords add up to 2 + 3 = 5, so 5 matches and 4 does not.
    EXPECT_EQ(set_keyword_model_duration_ranges_v5(&m->body.v5, zeros().data(), 5), 1);
    EXPECT_EQ(set_keyword_model_duration_ranges_v5(&m->body.v5, zeros().data(), 4), 5);
    ozm_model_destroy(m);
}

TEST(SettersV5, TablesHoldTheirIdsInOrder) {
    const uint32_t global[] = {100, 101, 102};
    const uint32_t values[] = {200, 300, 301, 302, 303, 304, 305, 306, 307, 308, 309,
                               310, 311, 312, 400, 401, 402, 500, 501, 502, 600, 623};
    std::vector<uint32_t> arrays = {403, 404, 503, 504, 505, 506};
    for (uint32_t id = 601; id <= 622; ++id) arrays.push_back(id);
    // 702 stands after 706, so this part is not in ascending order; a table sorted by id would
    // fail here.
    for (uint32_t id : {700, 701, 703, 704, 705, 706, 702}) arrays.push_back(id);
    ASSERT_EQ(arrays.size(), static_cast<size_t>(OZM_SET_ARRAY_V5_TABLE_SIZE));
    for (int i = 0; i < OZM_SET_VALUE_GLOBAL_TABLE_SIZE; ++i)
        EXPECT_EQ(encode_set_value_func_table_global[i].id, global[i]);
    for (int i = 0; i < OZM_SET_VALUE_V5_TABLE_SIZE; ++i) EXPECT_EQ(encode_set_value_func_table_v5[i].id, values[i]);
    for (int i = 0; i < OZM_SET_ARRAY_V5_TABLE_SIZE; ++i) EXPECT_EQ(encode_set_array_func_table_v5[i].id, arrays[i]);
}

// ---------------------------------------------------------------------------
// Deep copy.

TEST(AssignerV5, CopyIsIndependentOfItsSource) {
    for (int U = 0; U <= 2; ++U) {
        SCOPED_TRACE("U=" + std::to_string(U));
        std::vector<uint8_t> blob = v5w::write(v5w::make_model(3, U)).bytes;
        const std::vector<uint8_t> original = blob;
        _OZM_ModelType* src = ozm_model_create(5);
        ASSERT_EQ(ozm_model_decoder_len(blob.data(), static_cast<uint32_t>(blob.size()), src), 0);
        _OZM_ModelType* dst = ozm_model_create(5);
        ASSERT_EQ(ozm_model_assigner(src, dst), 0);
        // dst is serialized after its source is gone and the source's file bytes are overwritten.
        // An array in dst that still pointed at either would change the output or touch freed
        // memory; `original` is the untouched copy to compare with.
        ozm_model_destroy(src);
        memset(blob.data(), 0xEE, blob.size());
        EXPECT_EQ(tsm_test::serialize_model(dst), original);
        ozm_model_destroy(dst);
    }
}

TEST(AssignerV5, SetterBuiltModelCopiesToTheSameBytes) {
    tsm_test::SimpleModelOptions o;
    o.keywords = 2;
    o.users = 2;
    o.pairs = {{0, 1}, {1, 0}, {1, 1}};
    o.kps_dimension = 10;
    o.ups_dimension = 6;
    _OZM_ModelType* src = tsm_test::build_model(tsm_test::simple_model_spec(o));
    ASSERT_NE(src, nullptr);
    _OZM_ModelType* dst = ozm_model_create(5);
    ASSERT_EQ(ozm_model_assigner_v5(src, dst), 0);
    EXPECT_EQ(tsm_test::serialize_model(dst), tsm_test::serialize_model(src));
    ozm_model_destroy(src);
    ozm_model_destroy(dst);
}

TEST(AssignerV5, CopyPadsRowsWithZeros) {
    v5w::Model spec = v5w::make_model(1, 0);
    // Rows of dimension 79 are laid out 80 values apart, so index 79 is the padding slot of row 0
    // and 159 that of row 1. The decoder accepts the 5 put there.
    for (size_t i = 79; i < spec.kw_params.size(); i += 80) spec.kw_params[i] = 5;
    std::vector<uint8_t> blob = v5w::write(spec).bytes;
    _OZM_ModelType* src = ozm_model_create(5);
    ASSERT_EQ(ozm_model_decoder_len(blob.data(), static_cast<uint32_t>(blob.size()), src), 0);
    _OZM_ModelType* dst = ozm_model_create(5);
    ASSERT_EQ(ozm_model_assigner(src, dst), 0);
    const _OZM_KeywordPhysicalStateTypeV5& s = src->body.v5.keyword_physical_state;
    const _OZM_KeywordPhysicalStateTypeV5& d = dst->body.v5.keyword_physical_state;
    for (size_t g = 0; g < s.num_keyword_physical_states_total_gaussian; ++g) {
        // The padding comes out as 0 although the source held 5, while a real value, index 3, is
        // carried over. Unlike setting rows with the padded count, which keeps their padding, a
        // copy clears it.
        EXPECT_EQ(d.inner_product_params[g * 80 + 79], 0);
        EXPECT_EQ(d.inner_product_params[g * 80 + 3], ozm_get_i16(s.inner_product_params, g * 80 + 3));
    }
    ozm_model_destroy(src);
    ozm_model_destroy(dst);
}

TEST(AssignerV5, FailedCopyReportsTheFirstSetterFailure) {
    _OZM_ModelType* src = tsm_test::build_model(tsm_test::simple_model_spec());
    ASSERT_NE(src, nullptr);
    src->body.v5.keyword_model.checkpoints = nullptr;  // C = 1: a missing non-empty array
    _OZM_ModelType* dst = ozm_model_create(5);
    // 7 is the code of the setter that got the null array, passed on by the copy. A wrong version
    // on either side gives 1 instead, and a null source 7.
    EXPECT_EQ(ozm_model_assigner(src, dst), 7);
    _OZM_ModelType* v4 = ozm_model_create(4);
    EXPECT_EQ(ozm_model_assigner(src, v4), 1);
    EXPECT_EQ(ozm_model_assigner(v4, dst), 1);
    EXPECT_EQ(ozm_model_assigner(nullptr, dst), 7);
    ozm_model_destroy(v4);
    ozm_model_destroy(src);
    ozm_model_destroy(dst);
}

}  // namespace

namespace {

// Reads the count that `id` sets, so a test can see whether a refused call left it alone. 502 has
// no case of its own and falls to default, as would an id that is not a count, so pass one of the
// ten count ids.
uint16_t countField(const _OZM_ModelType* m, uint32_t id) {
    const _OZM_ModelTypeV5& b = m->body.v5;
    switch (id) {
        case 300: return b.configuration.number_keywords;
        case 301: return b.configuration.number_users;
        case 302: return b.configuration.number_keyword_sensitivity_levels;
        case 303: return b.configuration.number_user_sensitivity_levels;
        case 400: return b.keyword_physical_state.num_keyword_physical_states;
        case 401: return b.keyword_physical_state.num_keyword_physical_states_total_gaussian;
        case 402: return b.keyword_physical_state.num_keyword_physical_states_dimension;
        case 500: return b.user_physical_state.num_user_physical_states;
        case 501: return b.user_physical_state.num_user_physical_states_total_gaussian;
        default: return b.user_physical_state.num_user_physical_states_dimension;
    }
}

// Two keywords, one user with a pair on the second keyword.
std::vector<uint8_t> pairedFile() {
    tsm_test::SimpleModelOptions o;
    o.keywords = 2;
    o.users = 1;
    o.pairs = {{0, 1}};
    return tsm_test::build_model_bytes(tsm_test::simple_model_spec(o));
}

}  // namespace

// A count set after the arrays it sizes cannot make the writer read past
// them: a count those arrays do not hold is refused (5) and the model writes
// as before; a count they hold is taken.
TEST(SettersV5, CountsAfterTheirArraysCannotOutgrowThem) {
    const std::vector<uint8_t> file = pairedFile();
    ASSERT_FALSE(file.empty());
    for (uint32_t id : {300u, 301u, 302u, 303u, 400u, 401u, 402u, 500u, 501u, 502u}) {
        const std::vector<uint8_t> blob = file;  // exact size: a read past it is caught by the sanitizer
        _OZM_ModelType* m = ozm_model_create(5);
        ASSERT_EQ(ozm_model_decoder(blob.data(), m), 0);
        const uint16_t was = countField(m, id);
        // 200 more is beyond what rounding up to 2, 4 or 8 could absorb, so the arrays cannot hold
        // it.
        const uint16_t more = static_cast<uint16_t>(was + 200);
        EXPECT_EQ(ozm_model_set_value(m, id, &more), 5) << id;
        EXPECT_EQ(countField(m, id), was) << id;
        EXPECT_EQ(tsm_test::serialize_model(m), file) << id;
        // The same count, or a smaller one, fits the arrays.
        EXPECT_EQ(ozm_model_set_value(m, id, &was), 0) << id;
        // A count of 0 has nothing below it: 0 - 1 would turn into 65535 after the cast.
        if (was > 0) {
            const uint16_t less = static_cast<uint16_t>(was - 1);
            EXPECT_EQ(ozm_model_set_value(m, id, &less), 0) << id;
            EXPECT_EQ(countField(m, id), less) << id;
        }
        ozm_model_destroy(m);
    }
}

// The same for the count arrays: a total (states, list entries, duration
// scores, end states, checkpoints, fillers, pairs, impostor entries) that the
// arrays already set do not hold is refused with 5; one they hold is taken.
TEST(SettersV5, CountArraysAfterTheirArraysCannotOutgrowThem) {
    const std::vector<uint8_t> file = pairedFile();
    ASSERT_FALSE(file.empty());
    for (uint32_t id : {607u, 608u, 609u, 610u, 611u, 618u, 703u, 705u}) {
        const std::vector<uint8_t> blob = file;
        _OZM_ModelType* m = ozm_model_create(5);
        ASSERT_EQ(ozm_model_decoder(blob.data(), m), 0);
        const _OZM_ModelTypeV5& b = m->body.v5;
        const void* array = nullptr;
        uint32_t n = 2;  // K
        // `n` has to match the array that the id names: K = 2 for the keyword counts, U * K = 1 *
        // 2 for 703, and 4 for 705, which is the default case.
        switch (id) {
            case 607: array = b.keyword_model.number_states_per_keywords; break;
            case 608: array = b.keyword_model.number_prev_states_per_keywords; break;
            case 609: array = b.keyword_model.number_duration_scores_per_keywords; break;
            case 610: array = b.keyword_model.number_end_states_per_keywords; break;
            case 611: array = b.keyword_model.number_checkpoint_per_keywords; break;
            case 618: array = b.keyword_model.number_filler_state_per_keyword; break;
            case 703: array = b.user_model.num_user_state_per_keyword; break;
            default: array = b.user_model.num_impostor_state_per_keyword; n = 4; break;  // (U + 1) * K
        }
        std::vector<uint16_t> values(n);
        for (uint32_t i = 0; i < n; ++i) values[i] = ozm_get_u16(array, i);
        std::vector<uint16_t> more = values;
        // One more somewhere: a flag matrix takes a 1 where it holds a 0.
        for (uint16_t& v : more) {
            // For ids below 700 the first entry goes up by one, and the total with it. For 703 the
            // pair (0, 1) reads {0, 1}; the first 0 becomes 1, giving {1, 1} and a total of 2
            // where the arrays hold 1.
            if (id < 700 || v == 0) {
                ++v;
                break;
            }
        }
        EXPECT_EQ(ozm_model_set_array(m, id, more.data(), n), 5) << id;
        EXPECT_EQ(tsm_test::serialize_model(m), file) << id;
        // The old values are taken again because their totals are those the other arrays were
        // built for, and the output stays the same.
        EXPECT_EQ(ozm_model_set_array(m, id, values.data(), n), 0) << id;
        EXPECT_EQ(tsm_test::serialize_model(m), file) << id;
        ozm_model_destroy(m);
    }
}
