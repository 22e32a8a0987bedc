// Model queries of the public interface: kind detection, query records,
// header records, names and serialized sizes, over sound models of
// versions 3-5 and big-model containers built by the tests. Also writes the
// seed corpus of the public_queries fuzz target when asked:
//   TSM_WRITE_FUZZ_CORPUS=fuzz/corpus test_api --gtest_filter='ModelQueries.WriteFuzzSeeds'
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "api/model_queries.h"
#include "model/tavrik_big_sound_model.h"
#include "support/model_builder.h"
#include "support/v4_writer.h"
#include "tavriksoundmodel2.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tsm_test::SimpleModelOptions;

// Without options this is a model with one keyword, no users and background states.
Bytes v5(SimpleModelOptions o = SimpleModelOptions()) {
    return tsm_test::build_model_bytes(tsm_test::simple_model_spec(o));
}

// Two keywords, two users, pairs (user 0, kw0), (user 1, kw0), (user 1, kw1).
SimpleModelOptions twoByTwo() {
    // Returns options rather than bytes, so that a test can still change the resulting spec, such
    // as its languages, before the model is built.
    SimpleModelOptions o;
    o.keywords = 2;
    o.users = 2;
    o.pairs = {{0, 0}, {1, 0}, {1, 1}};
    o.gaussians_per_state = 1;
    return o;
}

// Filler that is no model: the values go up by 7 from the seed and wrap at 256.
Bytes opaque(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// One container entry. The id is a single bit (1, 2, 4 or 8); the ids of a container add up to the
// mask named in the tests.
struct Entry {
    uint16_t id;
    Bytes bytes;
};

// The two names go with each entry, and either may be null for a container without that name. The
// version defaults to 0x400; 0x300 is the other one these tests use.
Bytes container(std::vector<Entry> entries, const char* keyword, const char* user, unsigned version = 0x400) {
    TavrikBigSoundModel m(version);
    for (Entry& e : entries) {
        EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.mergeFrom(e.bytes.data(), static_cast<uint32_t>(e.bytes.size()), e.id,
                                                     const_cast<char*>(keyword), const_cast<char*>(user)));
    }
    Bytes out(m.getBinaryModelSize());
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.writeTo(out.data(), static_cast<uint32_t>(out.size())));
    return out;
}

// Borrows b's storage: b must outlive the record, and the tests that resize a blob do so before
// calling this.
tavrik_model_type rec(Bytes& b) { return {b.data(), static_cast<uint32_t>(b.size())}; }

// The little-endian word at offset 4, where sound models and containers alike declare their
// payload length. The blob needs at least 8 bytes. The top byte is cast so that the shift does not
// reach the sign bit of an int.
uint32_t payloadOf(const Bytes& b) { return b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24; }

// Writes little-endian, the counterpart of payloadOf: put32(b, 4, v) replaces the declared payload
// length without touching the blob's real length.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Sets the first user value, the first impostor value and the type word, the three things the
// query looks at to tell version-4 models apart. The version is a parameter because the same
// writer also makes the version-3 blob.
Bytes v4(uint32_t version, uint32_t users, uint32_t impostors, uint32_t type = 3) {
    tsm_test::V4Spec s = tsm_test::make_v4_spec(3);
    s.user_values[0] = users;
    s.impostor_values[0] = impostors;
    s.model_type = type;
    return tsm_test::write_v4_model(s, version);
}

// Kind detection and its blob checks.
TEST(ModelQueries, GetSoundModelVersionKinds) {
    const Bytes plain = v5();
    // Kind 2 is a version-5 sound model, 3 a container of version 0x300 and 4 one of version
    // 0x400. On failure the 99 set beforehand must still be there, so the expected kind of a
    // failing row is 99.
    const struct {
        const char* name;
        Bytes blob;
        tavrik_status_type status;
        uint8_t kind;
    } cases[] = {
        {"v5", plain, TAVRIK_STATUS_SUCCESS, 2},
        {"big 0x300", container({{1, v5()}}, "kw0", nullptr, 0x300), TAVRIK_STATUS_SUCCESS, 3},
        {"big 0x400", container({{4, opaque(30, 1)}}, nullptr, "u"), TAVRIK_STATUS_SUCCESS, 4},
        {"v4", v4(4, 2, 1), TAVRIK_STATUS_UNSUPPORTED_VERSION, 99},
        {"garbage", opaque(64, 5), TAVRIK_STATUS_UNSUPPORTED_VERSION, 99},
        {"header only", Bytes(plain.begin(), plain.begin() + 12), TAVRIK_STATUS_UNSUPPORTED_VERSION, 99},
        {"shorter than 12", Bytes(5, 0), TAVRIK_STATUS_UNSUPPORTED_VERSION, 99},
    };
    for (auto c : cases) {
        const Bytes before = c.blob;
        tavrik_model_type m = rec(c.blob);
        uint8_t kind = 99;
        EXPECT_EQ(c.status, sml::getSoundModelVersion(&m, &kind)) << c.name;
        EXPECT_EQ(c.kind, kind) << c.name;
        EXPECT_EQ(before, c.blob) << c.name;
    }
}

TEST(ModelQueries, GetSoundModelVersionArguments) {
    Bytes b = v5();
    uint8_t kind = 99;
    tavrik_model_type m = rec(b);
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::getSoundModelVersion(nullptr, &kind));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::getSoundModelVersion(&m, nullptr));
    tavrik_model_type noData = {nullptr, m.size}, empty = {m.data, 0};
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::getSoundModelVersion(&noData, &kind));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::getSoundModelVersion(&empty, &kind));
    // None of the refused calls may have written the kind.
    EXPECT_EQ(99, kind);
}

// The size limit is inclusive; a container padded to exactly the limit is
// still recognised, one byte more is refused before anything is read.
TEST(ModelQueries, GetSoundModelVersionSizeLimit) {
    Bytes big = container({{4, opaque(30, 1)}}, nullptr, "u");
    // Zeros are added behind the container; trailing bytes that its header does not account for do
    // not stop it from being recognised.
    big.resize(100000000u, 0);
    tavrik_model_type m = rec(big);
    uint8_t kind = 0;
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, sml::getSoundModelVersion(&m, &kind));
    EXPECT_EQ(4, kind);
    // Only the announced size grows. The buffer still has 100000000 bytes, so an attempt to read
    // the last announced byte would leave it.
    m.size = 100000001u;  // never read: the size check comes first
    kind = 0;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::getSoundModelVersion(&m, &kind));
    EXPECT_EQ(0, kind);
}

// A version-5 blob whose payload word passes the sound-model limit is tried
// as a container and is no known kind.
TEST(ModelQueries, OversizedVersion5PayloadIsNoKnownKind) {
    Bytes b = v5();
    // 12 header bytes + 1000001 payload bytes = 1000013, so the blob really is as long as it
    // claims. The refusal can only come from the payload limit and not from a truncated blob.
    b.resize(1000013u, 0);
    put32(b, 4, 1000001u);
    tavrik_model_type m = rec(b);
    uint8_t kind = 99;
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, sml::getSoundModelVersion(&m, &kind));
    tavrik_sound_model_info info = {};
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, querySoundModel(&m, &info));
}

TEST(ModelQueries, QuerySoundModelRecords) {
    const Bytes kw = v5();
    // `extra` is what the reported size adds to the declared payload: 12 for version 5 and
    // containers, 40 for version 4. Version 4 is type 2 with user values and 1 with neither value
    // set; impostors without users are refused. In a container an entry with id 8 counts like one
    // with id 2: masks 3 and 9 both give type 6, and masks 7 and 13 both give 7. Containers
    // without the entry with id 1 are refused.
    const struct {
        const char* name;
        Bytes blob;
        tavrik_status_type status;
        uint32_t type, version, extra;
    } cases[] = {
        {"v5", kw, 0, 4, 5, 12},
        {"v4 users", v4(4, 2, 1), 0, 2, 4, 40},
        {"v4 plain", v4(4, 0, 0), 0, 1, 4, 40},
        {"v4 impostors only", v4(4, 0, 1), TAVRIK_STATUS_FAILURE, 0, 0, 0},
        {"v4 type word 2", v4(4, 2, 1, 2), TAVRIK_STATUS_FAILURE, 0, 0, 0},
        {"v3", v4(3, 2, 1), TAVRIK_STATUS_UNSUPPORTED_VERSION, 0, 0, 0},
        {"mask 1 v3", container({{1, kw}}, "kw0", nullptr, 0x300), 0, 1, 0x300, 12},
        {"mask 3", container({{1, kw}, {2, opaque(9, 2)}}, "kw0", nullptr), 0, 6, 0x400, 12},
        {"mask 5", container({{1, kw}, {4, opaque(9, 2)}}, "kw0", "u"), 0, 5, 0x400, 12},
        {"mask 7", container({{1, kw}, {2, opaque(9, 2)}, {4, opaque(5, 3)}}, "kw0", "u"), 0, 7, 0x400, 12},
        {"mask 9", container({{1, kw}, {8, opaque(9, 2)}}, "kw0", nullptr), 0, 6, 0x400, 12},
        {"mask 13", container({{1, kw}, {4, opaque(9, 2)}, {8, opaque(5, 3)}}, "kw0", "u"), 0, 7, 0x400, 12},
        {"mask 4", container({{4, opaque(9, 2)}}, nullptr, "u"), TAVRIK_STATUS_FAILURE, 0, 0, 0},
        {"mask 2", container({{2, opaque(9, 2)}}, "kw0", nullptr), TAVRIK_STATUS_FAILURE, 0, 0, 0},
        {"garbage", opaque(100, 4), TAVRIK_STATUS_UNSUPPORTED_VERSION, 0, 0, 0},
    };
    for (auto c : cases) {
        const Bytes before = c.blob;
        tavrik_model_type m = rec(c.blob);
        tavrik_sound_model_info info = {0, 0, 0};
        EXPECT_EQ(c.status, querySoundModel(&m, &info)) << c.name;
        // The record is compared on success only; the zeros in the failing rows are placeholders.
        if (c.status == TAVRIK_STATUS_SUCCESS) {
            EXPECT_EQ(c.type, info.type) << c.name;
            EXPECT_EQ(c.version, info.version) << c.name;
            EXPECT_EQ(payloadOf(c.blob) + c.extra, info.size) << c.name;
        }
        EXPECT_EQ(before, c.blob) << c.name;
    }
}

// Blobs shorter than the payload they declare are never read past their end.
TEST(ModelQueries, QuerySoundModelTruncatedAndMissing) {
    const Bytes blobs[] = {v5(), v4(4, 2, 1), container({{1, v5()}, {4, opaque(9, 2)}}, "kw0", "u")};
    for (const Bytes& whole : blobs) {
        // Cuts off a single byte, 8 bytes, half of the blob, and everything but the first 12
        // bytes.
        for (size_t cut : {size_t(1), size_t(8), whole.size() / 2, whole.size() - 12}) {
            // The shortened blob is a vector of its own and not a smaller size over the full one,
            // so that a read past the end leaves the allocation and a sanitizer can see it.
            Bytes part(whole.begin(), whole.begin() + static_cast<long>(whole.size() - cut));
            tavrik_model_type m = rec(part);
            tavrik_sound_model_info info = {};
            EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, querySoundModel(&m, &info)) << cut;
        }
    }
    Bytes b = v5();
    tavrik_model_type m = rec(b), noData = {nullptr, m.size}, empty = {m.data, 0};
    tavrik_sound_model_info info;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, querySoundModel(nullptr, &info));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, querySoundModel(&m, nullptr));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, querySoundModel(&noData, &info));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, querySoundModel(&empty, &info));
}

// The decoded-container forms refuse other versions.
TEST(ModelQueries, QueryFormsCheckVersions) {
    // Built directly instead of being read from a blob, because the readers would not produce a
    // model whose version does not match the form it is passed to.
    _OZM_ModelType* m = ozm_model_create(5);
    _SML_ModelType* s = sml_model_create(0x400);
    tavrik_sound_model_info info;
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, sml::querySoundModelV4(m, &info));
    // Changing the version field alone is enough to make the version-5 form refuse the model it
    // would otherwise take.
    m->model_version = 4;
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, sml::querySoundModelV5(m, &info));
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, sml::queryBigSoundModel(s, &info));  // no entries
    // With a known version the container failed for having no entries. An unknown version gets its
    // own status, although there are still no entries.
    s->model_version = 0x500;
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, sml::queryBigSoundModel(s, &info));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::queryBigSoundModel(nullptr, &info));
    // Both models belong to this test, and the query forms do not take them over.
    ozm_model_destroy(m);
    sml_model_destroy(s);
}

// A copy of a header that stays usable after the header's arrays are released, and that vectors
// make easy to compare. langNull is kept apart from lang, since an empty list alone would not tell
// a null array from one for zero keywords.
struct HeaderView {
    uint16_t K, U, A;
    uint8_t stripped;
    std::vector<uint16_t> lang, usersPerKw;
    std::vector<uint8_t> udk;
    std::vector<std::vector<uint16_t>> active;
    bool langNull;
    uint16_t mask;
};

HeaderView view(const tavrik_sound_model_header& h) {
    HeaderView v{h.numKeywords, h.numUsers, h.numActiveUserKeywordModels, h.isStripped, {}, {}, {}, {},
                 h.langPerKw == nullptr, h.modelTypeMask};
    // These three arrays must exist even when their count is 0, as in the container with a user
    // but no keyword. Only langPerKw may be null.
    EXPECT_NE(nullptr, h.numUsersSetPerKw);
    EXPECT_NE(nullptr, h.isUserDefinedKeyword);
    EXPECT_NE(nullptr, h.userKeywordActive);
    for (uint16_t k = 0; k < h.numKeywords; ++k) {
        if (h.langPerKw != nullptr) v.lang.push_back(h.langPerKw[k]);
        v.usersPerKw.push_back(h.numUsersSetPerKw[k]);
        v.udk.push_back(h.isUserDefinedKeyword[k]);
    }
    for (uint16_t u = 0; u < h.numUsers; ++u) {
        EXPECT_NE(nullptr, h.userKeywordActive[u]);
        // One row per user with one value per keyword, so the value for user u and keyword k is
        // userKeywordActive[u][k].
        v.active.emplace_back(h.userKeywordActive[u], h.userKeywordActive[u] + h.numKeywords);
    }
    return v;
}

void expectHeader(const HeaderView& want, Bytes blob, const char* name) {
    tavrik_model_type m = rec(blob);
    tavrik_sound_model_header h;
    // A field the call forgets keeps the 0xA5 pattern and fails the comparison, instead of passing
    // by chance as a zero.
    memset(&h, 0xA5, sizeof(h));
    // ASSERT, because after a failure view() would follow the pointers made of the fill pattern.
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, getSoundModelHeader(&m, &h)) << name;
    const HeaderView got = view(h);
    EXPECT_EQ(want.K, got.K) << name;
    EXPECT_EQ(want.U, got.U) << name;
    EXPECT_EQ(want.A, got.A) << name;
    EXPECT_EQ(want.stripped, got.stripped) << name;
    EXPECT_EQ(want.langNull, got.langNull) << name;
    EXPECT_EQ(want.lang, got.lang) << name;
    EXPECT_EQ(want.usersPerKw, got.usersPerKw) << name;
    EXPECT_EQ(want.udk, got.udk) << name;
    EXPECT_EQ(want.active, got.active) << name;
    EXPECT_EQ(want.mask, got.mask) << name;
    // Released after the comparisons, which work on the copy made by view().
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, releaseSoundModelHeader(&h)) << name;
}

TEST(ModelQueries, HeaderOfSoundModelsAndContainers) {
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(twoByTwo());
    spec.locale_ids = {1033, 2052};
    // Bit k stands for keyword k, so 2 marks kw1 and leaves kw0 an ordinary keyword: {0, 1} in the
    // expected header.
    spec.user_defined_keyword_bit_flags = 2;  // kw1
    const Bytes two = tsm_test::build_model_bytes(spec);
    // kw0 has both users and kw1 only user 1, hence {2, 1}. The same pairs seen by user are {1, 0}
    // for user 0 and {1, 1} for user 1, three active models in all. A bare sound model reports
    // mask 1.
    const HeaderView full{2, 2, 3, 0, {1033, 2052}, {2, 1}, {0, 1}, {{1, 0}, {1, 1}}, false, 1};
    expectHeader(full, two, "v5");
    // A container that holds nothing but the keyword model gives the same header as that model
    // alone, languages included. With further entries the language array is null, as the cases
    // below expect.
    HeaderView inContainer = full;
    expectHeader(inContainer, container({{1, two}}, "kw0", nullptr), "mask 1");

    SimpleModelOptions noUbm;
    // A model built without background states is reported as stripped; the line after next checks
    // the same shape with them.
    noUbm.background_states = false;
    expectHeader({1, 0, 0, 1, {1033}, {0}, {0}, {}, false, 1}, v5(noUbm), "stripped");
    expectHeader({1, 0, 0, 0, {1033}, {0}, {0}, {}, false, 1}, v5(), "not stripped");

    SimpleModelOptions withUser;
    withUser.users = 1;
    withUser.pairs = {{0, 0}};
    tsm_test::ModelSpec udk = tsm_test::simple_model_spec(withUser);
    udk.user_defined_keyword_bit_flags = 1;
    const Bytes udkBytes = tsm_test::build_model_bytes(udk);
    // The counts, users and flag come from the embedded keyword model, not from the other entry.
    expectHeader({1, 1, 1, 0, {}, {1}, {1}, {{1}}, true, 5},
                 container({{1, udkBytes}, {4, opaque(40, 1)}}, "kw0", "user0"), "mask 5");
    // A second carried model hides the keyword model's flag.
    expectHeader({1, 1, 1, 0, {}, {1}, {0}, {{1}}, true, 7},
                 container({{1, udkBytes}, {2, opaque(9, 4)}, {4, opaque(40, 1)}}, "kw0", "user0"), "mask 7");
    // There is no embedded keyword model here, so the one keyword comes from the container's
    // stored name, with no users and no language array.
    expectHeader({1, 0, 0, 0, {}, {0}, {0}, {}, true, 8}, container({{8, opaque(40, 1)}}, "x", nullptr), "mask 8");
    // The reverse: a user but no keyword. The active table still has one row for that user, and
    // the row is empty.
    expectHeader({0, 1, 0, 0, {}, {}, {}, {{}}, true, 4}, container({{4, opaque(40, 1)}}, nullptr, "u"), "mask 4");
}

// A released record holds no pointer to what was freed: a second release
// frees nothing again.
TEST(ModelQueries, ReleasingAHeaderTwiceIsHarmless) {
    Bytes blob = tsm_test::build_model_bytes(tsm_test::simple_model_spec(twoByTwo()));
    tavrik_model_type m = rec(blob);
    tavrik_sound_model_header h;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, getSoundModelHeader(&m, &h));
    // Makes sure there was something to release; otherwise the null checks below would hold
    // trivially.
    ASSERT_NE(nullptr, h.userKeywordActive);
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, releaseSoundModelHeader(&h));
    // The release clears all four array pointers, and the second release depends on it: freeing a
    // null pointer does nothing.
    EXPECT_EQ(nullptr, h.isUserDefinedKeyword);
    EXPECT_EQ(nullptr, h.langPerKw);
    EXPECT_EQ(nullptr, h.numUsersSetPerKw);
    EXPECT_EQ(nullptr, h.userKeywordActive);
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, releaseSoundModelHeader(&h));
}

// Failures leave nothing allocated (the sanitizer build checks for leaks)
// and leave the caller's record as it was.
TEST(ModelQueries, HeaderFailures) {
    // The container itself is well formed and is recognised. The failure comes later, when its
    // entry with id 1 turns out to be no sound model, after the outer blob has already been read.
    Bytes badKeywordModel = container({{1, opaque(64, 3)}, {4, opaque(40, 1)}}, "kw0", "user0");
    Bytes v4Model = v4(4, 2, 1);
    Bytes garbage = opaque(50, 1);
    const struct {
        const char* name;
        Bytes* blob;
        tavrik_status_type status;
    } cases[] = {{"embedded keyword model unreadable", &badKeywordModel, TAVRIK_STATUS_UNSUPPORTED_VERSION},
                 {"v4", &v4Model, TAVRIK_STATUS_UNSUPPORTED_VERSION},
                 {"garbage", &garbage, TAVRIK_STATUS_UNSUPPORTED_VERSION}};
    for (const auto& c : cases) {
        tavrik_model_type m = rec(*c.blob);
        tavrik_sound_model_header h, before;
        // A pattern instead of zeros, so that a record cleared on failure would also count as
        // changed.
        memset(&h, 0x5A, sizeof(h));
        before = h;
        EXPECT_EQ(c.status, getSoundModelHeader(&m, &h)) << c.name;
        EXPECT_EQ(0, memcmp(&h, &before, sizeof(h))) << c.name;
    }
    Bytes b = v5();
    tavrik_model_type m = rec(b), empty = {b.data(), 0};
    tavrik_sound_model_header h;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getSoundModelHeader(nullptr, &h));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getSoundModelHeader(&m, nullptr));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getSoundModelHeader(&empty, &h));
    // Releasing an already released record succeeds, but a null record is refused.
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, releaseSoundModelHeader(nullptr));
}

// Names into slots of 200 bytes, each filled with '#' beforehand: a slot
// that is null or not written reads back as "#".
struct NamesCase {
    const char* name;
    Bytes blob;
    // Chooses the function: getUserNames when true, getKeywordPhrases when false.
    bool users;
    // The slot count passed in. `count` below is the value the same variable must hold after the
    // call, which on a refusal is the number passed in.
    uint16_t slots;
    int nullSlot;  // -1: none
    tavrik_status_type status;
    uint16_t count;
    std::vector<std::string> want;  // per slot
};

TEST(ModelQueries, KeywordAndUserNames) {
    const Bytes two = v5(twoByTwo());
    const Bytes keywordOnly = container({{1, v5()}, {2, opaque(9, 1)}}, "x", nullptr);
    const Bytes userOnly = container({{4, opaque(9, 1)}}, nullptr, "u");
    // With a null slot 1, the first row still counts two keywords: the slot is skipped, not the
    // name. With fewer slots than names nothing is written at all, not even the names that would
    // fit. A container without a keyword writes empty strings and counts 0, while one without a
    // user leaves the slots alone.
    const NamesCase cases[] = {
        {"v5 keywords", two, false, 3, 1, 0, 2, {"kw0", "#", "#"}},
        {"v5 users", two, true, 2, -1, 0, 2, {"user0", "user1"}},
        {"v5 too few slots", two, false, 1, -1, TAVRIK_STATUS_BAD_PARAM, 1, {"#"}},
        {"v5 too few user slots", two, true, 1, -1, TAVRIK_STATUS_BAD_PARAM, 1, {"#"}},
        // A container's keyword goes into every slot, its user into slot 0.
        {"container keyword", keywordOnly, false, 3, 1, 0, 1, {"x", "#", "x"}},
        {"container without user", keywordOnly, true, 3, -1, 0, 0, {"#", "#", "#"}},
        {"container user", userOnly, true, 3, -1, 0, 1, {"u", "#", "#"}},
        {"container without keyword", userOnly, false, 2, -1, 0, 0, {"", ""}},
    };
    for (auto c : cases) {
        // Each buffer is 200 characters plus the string's own terminator, so a slot that was never
        // written still reads as a terminated string of 200 '#'.
        std::vector<std::string> buffers(c.slots, std::string(200, '#'));
        std::vector<char*> slots;
        // The pointers stay valid because `buffers` is not resized after this.
        for (auto& b : buffers) slots.push_back(&b[0]);
        if (c.nullSlot >= 0) slots[c.nullSlot] = nullptr;
        tavrik_model_type m = rec(c.blob);
        uint16_t count = c.slots;
        // Both functions have the same signature, so one call serves both kinds of row. `count`
        // goes in as the number of slots and comes out as the number of names.
        EXPECT_EQ(c.status, (c.users ? getUserNames : getKeywordPhrases)(&m, &count, slots.data())) << c.name;
        EXPECT_EQ(c.count, count) << c.name;
        for (size_t i = 0; i < buffers.size(); ++i) {
            // Built from the C string, so it ends at the first terminator: a written name is read
            // without the '#' that remain behind it.
            const std::string got(buffers[i].c_str());
            const bool untouched = got == std::string(200, '#');
            EXPECT_EQ(c.want[i], untouched ? std::string("#") : got) << c.name << " slot " << i;
        }
    }
}

TEST(ModelQueries, NamesAreCappedAt199Characters) {
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec();
    // Longer than a slot, so the name has to be cut: 199 characters and the terminator fill the
    // 200 bytes exactly.
    spec.keyword_names = {std::string(250, 'k')};
    Bytes b = tsm_test::build_model_bytes(spec);
    ASSERT_FALSE(b.empty());
    tavrik_model_type m = rec(b);
    // No terminator is present beforehand. The comparison below works only if the call writes one
    // at index 199.
    std::vector<char> slot(200, '#');
    char* names[1] = {slot.data()};
    uint16_t count = 1;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, getKeywordPhrases(&m, &count, names));
    EXPECT_EQ(std::string(199, 'k'), std::string(slot.data()));
}

TEST(ModelQueries, NameArguments) {
    Bytes b = v5();
    tavrik_model_type m = rec(b), empty = {b.data(), 0};
    std::vector<char> slot(200);
    char* names[1] = {slot.data()};
    uint16_t count = 1, zero = 0;
    // The two functions must agree on their argument checks. A count of 0 is refused even though
    // the array itself is valid.
    for (auto f : {getKeywordPhrases, getUserNames}) {
        EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, f(nullptr, &count, names));
        EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, f(&m, nullptr, names));
        EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, f(&m, &count, nullptr));
        EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, f(&m, &zero, names));
        EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, f(&empty, &count, names));
    }
    Bytes v4Model = v4(4, 2, 1);
    m = rec(v4Model);
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, getKeywordPhrases(&m, &count, names));
}

TEST(ModelQueries, BinaryModelSize) {
    Bytes plain = v5(), two = v5(twoByTwo());
    // A container takes 424 bytes, and each entry adds 16 bytes to its own length: 424 + (16 +
    // 100) + (16 + 200) = 756.
    Bytes box = container({{2, opaque(100, 1)}, {4, opaque(200, 2)}}, "kw", "u");
    Bytes v4Model = v4(4, 2, 1);
    const struct {
        const char* name;
        Bytes* blob;
        tavrik_status_type status;
        uint32_t size;
    } cases[] = {{"v5", &plain, 0, static_cast<uint32_t>(plain.size())},
                 {"v5 two", &two, 0, static_cast<uint32_t>(two.size())},
                 {"container", &box, 0, 424u + 116u + 216u},
                 {"v4", &v4Model, TAVRIK_STATUS_UNSUPPORTED_VERSION, 7}};
    for (const auto& c : cases) {
        tavrik_model_type m = rec(*c.blob);
        // The version-4 row expects this 7 back, since a refused query must not write the size.
        uint32_t size = 7;
        EXPECT_EQ(c.status, getBinaryModelSize(&m, &size)) << c.name;
        EXPECT_EQ(c.size, size) << c.name;
    }
    tavrik_model_type m = rec(plain);
    uint32_t size = 0;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getBinaryModelSize(nullptr, &size));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getBinaryModelSize(&m, nullptr));
}

TEST(ModelQueries, WriteFuzzSeeds) {
    // In an ordinary run the test is skipped, so that running the suite does not write into the
    // corpus directory.
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "TSM_WRITE_FUZZ_CORPUS not set";
    const char* target = "public_queries";
    const Bytes two = v5(twoByTwo());
    const struct {
        const char* name;
        Bytes bytes;
    } seeds[] = {{"v5_plain", v5()},
                 {"v5_two_by_two", two},
                 {"v4_users", v4(4, 2, 1)},
                 {"big_mask_1", container({{1, two}}, "kw0", nullptr, 0x300)},
                 {"big_mask_5", container({{1, two}, {4, opaque(40, 1)}}, "kw0", "user1")},
                 {"big_mask_13", container({{1, two}, {4, opaque(40, 1)}, {8, opaque(20, 2)}}, "kw0", "user1")}};
    // EXPECT lets the remaining seeds be written when one of them fails.
    for (const auto& s : seeds) EXPECT_TRUE(tsm_test::write_fuzz_seed(target, s.name, s.bytes)) << s.name;

    // Two models back to back: the target merges the first with the second.
    SimpleModelOptions one;
    one.users = 1;
    one.pairs = {{0, 0}};
    tsm_test::ModelSpec other = tsm_test::simple_model_spec(one);
    // Names that the first model does not have, so that the second one brings something new to the
    // merge.
    other.keyword_names = {"hey"};
    other.user_names = {"carol"};
    const Bytes otherBytes = tsm_test::build_model_bytes(other);
    // The second blob follows the first directly, with no separator or length between them. `a` is
    // taken by value, so the caller's model is not extended.
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "merge_two_models", join(two, otherBytes)));
    // Here the first model has no users and the second has one, whereas in the seed above both
    // have them.
    EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "merge_plain_and_paired", join(v5(), otherBytes)));
}

}  // namespace
