// TavrikBigSoundModel: building containers from embedded models, writing and
// reading them back, names, lookups and deletion. Also writes the seed corpus
// of the sound_model_objects fuzz target when asked:
//   TSM_WRITE_FUZZ_CORPUS=fuzz/corpus test_model --gtest_filter='BigSoundModel.WriteFuzzSeeds'
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "model/tavrik_big_sound_model.h"
#include "model/tavrik_sound_model.h"
#include "support/model_builder.h"
#include "support/v4_writer.h"

namespace {

// With users above zero, keyword 0 is paired with user 0 and further users stay unpaired; with
// zero the pair list is left as the options default it.
std::vector<uint8_t> keywordModel(int users) {
    tsm_test::SimpleModelOptions o;
    o.users = users;
    if (users > 0) o.pairs = {{0, 0}};
    return tsm_test::build_model_bytes(tsm_test::simple_model_spec(o));
}

// Sets byte i to seed + 7 * i modulo 256, so the content is repeatable and neighbouring bytes
// differ: seed 3 gives 3, 10, 17. Blobs with different seeds and lengths reveal bytes that come
// back under the wrong id.
std::vector<uint8_t> opaque(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// Casts the const away because mergeFrom takes mutable char pointers. A null keyword or user is
// passed on as null, which the container accepts as no name given.
tavrik_status_type merge(TavrikBigSoundModel& m, std::vector<uint8_t>& blob, uint16_t id, const char* kw,
                         const char* user) {
    return m.mergeFrom(blob.data(), static_cast<uint32_t>(blob.size()), id, const_cast<char*>(kw),
                       const_cast<char*>(user));
}

// Sizes the buffer from getBinaryModelSize, so that size has to cover whatever writeTo stores. The
// 0xAA fill keeps a skipped byte from passing as a written zero. The check is an EXPECT because
// ASSERT macros need a function returning void.
std::vector<uint8_t> written(TavrikBigSoundModel& m) {
    std::vector<uint8_t> out(m.getBinaryModelSize(), 0xAA);
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.writeTo(out.data()));
    return out;
}

// Takes the bytes by value: readFrom gets a mutable buffer, the caller's vector stays as it was,
// and the buffer is gone on return. Whatever a test asks of m afterwards must therefore work
// without it.
tavrik_status_type load(TavrikBigSoundModel& m, std::vector<uint8_t> bytes) {
    return m.readFrom(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Overwrites four bytes at offset at, low byte first, so 0x500 becomes 00 05 00 00. The caller
// must make sure that at + 4 lies within the vector.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(BigSoundModel, ConstructionAndEmptySize) {
    TavrikBigSoundModel plain, v3(0x300), other(0x200);
    EXPECT_EQ(0x400u, plain.getBigSoundModelVersion());
    EXPECT_EQ(0x300u, v3.getBigSoundModelVersion());
    // 0x200 is not a version the constructor keeps; it falls back to 0x400, the same value the
    // default constructor uses.
    EXPECT_EQ(0x400u, other.getBigSoundModelVersion());
    // An empty container is a 12-byte header plus a 412-byte body. The later size checks build on
    // this 424.
    EXPECT_EQ(424u, plain.getBinaryModelSize());
    EXPECT_EQ(0u, plain.getIndicator());
    EXPECT_EQ(0u, plain.getNumKeywords());
    EXPECT_EQ(0u, plain.getNumUsers());
    EXPECT_FALSE(TavrikBigSoundModel::isInvalidBigSoundModelVersion(v3.model));
    EXPECT_TRUE(TavrikBigSoundModel::isInvalidBigSoundModelVersion(nullptr));
    EXPECT_EQ(TAVRIK_STATUS_INVALID_MODEL, TavrikBigSoundModel::convertErrorCode(9));
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, TavrikBigSoundModel::convertErrorCode(255));
    // Setting an unknown version by hand makes the size shrink to the 12 header bytes, and writeTo
    // refuses. This comes last because it spoils the container for the other checks.
    plain.model->model_version = 0x500;
    EXPECT_EQ(12u, plain.getBinaryModelSize());
    uint8_t header[12];
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, plain.writeTo(header));
}

// Round trip of three models: the rewritten file must equal the first one byte for byte, and each
// blob must come back under its own id. One blob is a real keyword model and two are arbitrary
// bytes, so the container has to store content without interpreting it.
TEST(BigSoundModel, MergeWriteReadParseGivesEachBlobBack) {
    std::vector<uint8_t> kw = keywordModel(1), speaker = opaque(333, 3), net = opaque(20, 9);
    TavrikBigSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(m, kw, 1, "kw0", "user0"));
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(m, speaker, 4, "kw0", "user0"));
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(m, net, 8, nullptr, nullptr));
    // The indicator is the OR of the merged ids: 1 | 4 | 8 = 13.
    EXPECT_EQ(13u, m.getIndicator());
    // Besides its bytes, each model costs a 16-byte entry, so three models add 48.
    EXPECT_EQ(424u + kw.size() + speaker.size() + net.size() + 48u, m.getBinaryModelSize());

    const std::vector<uint8_t> file = written(m);
    ASSERT_EQ(m.getBinaryModelSize(), file.size());
    TavrikBigSoundModel r;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(r, file));
    EXPECT_EQ(0x400u, r.getBigSoundModelVersion());
    EXPECT_EQ(13u, r.getIndicator());
    // Writing the loaded container again catches a field that readFrom drops although the getters
    // above do not show it.
    EXPECT_EQ(file, written(r));

    const struct {
        uint16_t id;
        const std::vector<uint8_t>* blob;
    } parts[] = {{1, &kw}, {4, &speaker}, {8, &net}};
    for (const auto& p : parts) {
        uint32_t size = 0;
        ASSERT_EQ(TAVRIK_STATUS_SUCCESS, r.getIndividualModelSize(p.id, &size)) << p.id;
        ASSERT_EQ(p.blob->size(), size);
        std::vector<uint8_t> out(size);
        ASSERT_EQ(TAVRIK_STATUS_SUCCESS, r.parseTo(p.id, size, out.data())) << p.id;
        EXPECT_EQ(*p.blob, out) << p.id;
        // The size passed to parseTo has to match the stored size exactly; one byte more is
        // refused even though the id exists.
        EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, r.parseTo(p.id, size + 1, out.data()));
    }
    // The embedded keyword model loads as a sound model.
    std::vector<uint8_t> embedded(kw.size());
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, r.parseTo(1, static_cast<uint32_t>(kw.size()), embedded.data()));
    TavrikSoundModel sm;
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, sm.readFrom(embedded.data(), static_cast<uint32_t>(embedded.size())));

    std::vector<uint8_t> out(4);
    uint32_t size = 0;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, r.parseTo(1, 4, nullptr));
    // Id 2 was not merged. parseTo reports that as FAILURE while getIndividualModelSize reports
    // BAD_PARAM, and callers that tell the codes apart depend on the difference.
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, r.parseTo(2, 4, out.data()));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, r.getIndividualModelSize(2, &size));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, r.getIndividualModelSize(1, nullptr));
    // A container without entries gives the same pair of codes as a missing id.
    TavrikBigSoundModel empty;
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, empty.parseTo(1, 4, out.data()));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, empty.getIndividualModelSize(1, &size));
}

// A merge status other than success does not always mean that nothing was stored. A name mismatch
// is reported after the entry has been added, while a duplicate id, a fifth model or a bad
// argument leaves the container as it was. The indicator is read after the steps to tell the two
// apart.
TEST(BigSoundModel, MergeResults) {
    std::vector<uint8_t> kw = keywordModel(0), blob = opaque(40, 1);
    TavrikBigSoundModel m;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.mergeFrom(nullptr, 10, 1, nullptr, nullptr));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.mergeFrom(kw.data(), 0, 1, nullptr, nullptr));
    // The first keyword given becomes the container's keyword; later merges are compared with "b".
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(m, kw, 1, "b", nullptr));
    EXPECT_EQ(TAVRIK_STATUS_DUPLICATE_MODEL_ID, merge(m, kw, 1, "b", nullptr));
    EXPECT_EQ(1u, m.getIndicator());
    // A different keyword: 3, with the entry kept.
    EXPECT_EQ(TAVRIK_STATUS_KEYWORD_NOT_FOUND, merge(m, blob, 2, "a", nullptr));
    // 1 | 2 = 3 shows that the blob is in the container in spite of KEYWORD_NOT_FOUND.
    EXPECT_EQ(3u, m.getIndicator());
    // No user has been stored yet, so "u" is taken as the container's user and the merge succeeds.
    // The "v" below then differs from it.
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(m, blob, 4, "b", "u"));
    EXPECT_EQ(TAVRIK_STATUS_USER_NOT_FOUND, merge(m, blob, 8, nullptr, "v"));
    // Ids 1, 2, 4 and 8 are now present, 15 in all, which fills the four entries.
    EXPECT_EQ(15u, m.getIndicator());
    // A fifth model is refused and changes nothing.
    const std::vector<uint8_t> before = written(m);
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, merge(m, blob, 16, nullptr, nullptr));
    EXPECT_EQ(before, written(m));
    TavrikBigSoundModel r;
    // A container that went through mismatched names still has to load.
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, load(r, before));

    // A version other than 0x300/0x400.
    TavrikBigSoundModel bad;
    bad.model->model_version = 0x500;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, merge(bad, blob, 1, nullptr, nullptr));
    // Id 0 is refused by the container.
    TavrikBigSoundModel zero;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, merge(zero, blob, 0, nullptr, nullptr));
    EXPECT_EQ(0u, zero.getIndicator());
    // After dealloc a container is created again.
    zero.dealloc();
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, merge(zero, blob, 2, nullptr, nullptr));
    EXPECT_EQ(0x400u, zero.getBigSoundModelVersion());
}

TEST(BigSoundModel, ModelsBeyondTheContainerLimitAreRefused) {
    // The size is checked before the blob is read, so a small buffer stands
    // in for the oversized ones.
    const uint32_t largest = 100000000u - 412u - 16u;
    std::vector<uint8_t> blob = opaque(1000, 8);
    TavrikBigSoundModel m;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.mergeFrom(blob.data(), largest + 1, 1, nullptr, nullptr));
    // Adding 412 and 16 to this size in 32 bits would wrap round to 427 and look small, so the
    // check must not rely on such a sum.
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.mergeFrom(blob.data(), 0xFFFFFFFFu, 1, nullptr, nullptr));
    EXPECT_EQ(0u, m.getIndicator());
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.mergeFrom(blob.data(), 1000, 1, nullptr, nullptr));
    // The first model already takes 1000 + 16 bytes and the second needs an entry of its own. With
    // this size the sum is 412 + 1016 + 16 + 99998557 = 100000001, one byte over the limit.
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.mergeFrom(blob.data(), largest - 1000 - 16 + 1, 2, nullptr, nullptr));
    EXPECT_EQ(1u, m.getIndicator());
    EXPECT_EQ(424u + 1016u, m.getBinaryModelSize());
}

TEST(BigSoundModel, Names) {
    std::vector<uint8_t> kw = keywordModel(0);
    TavrikBigSoundModel m;
    char out[200];
    char user[] = "alice";
    EXPECT_EQ(TAVRIK_STATUS_INVALID_MODEL, m.registerNewUser(user));  // no entries yet
    // Names are cut to 199 characters, which with the terminator fill the 200-byte buffer out. The
    // stored length does not count the terminator.
    const std::string longName(250, 'k');
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(m, kw, 1, longName.c_str(), nullptr));
    EXPECT_EQ(1u, m.getNumKeywords());
    EXPECT_EQ(0u, m.getNumUsers());
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.getKeywordSpell(out));
    EXPECT_EQ(std::string(199, 'k'), std::string(out));
    EXPECT_EQ(199u, m.model->body.keyword_spell_length);
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.findKeywordIdBySpell(std::string(199, 'k').c_str()));
    // The lookup does not shorten its argument: the 250-character name that was registered is not
    // found, while its first 199 characters are.
    EXPECT_EQ(TAVRIK_STATUS_KEYWORD_NOT_FOUND, m.findKeywordIdBySpell(longName.c_str()));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.findKeywordIdBySpell(nullptr));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.getKeywordSpell(nullptr));

    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.registerNewUser(nullptr));
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.registerNewUser(user));
    EXPECT_EQ(1u, m.getNumUsers());
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.getUserSpell(out));
    EXPECT_STREQ("alice", out);
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.findUserIdByName("alice"));
    // A prefix is not a match; the lengths have to agree as well.
    EXPECT_EQ(TAVRIK_STATUS_USER_NOT_FOUND, m.findUserIdByName("alic"));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.findUserIdByName(nullptr));

    // Stored lengths above 199 mark a corrupt container.
    m.model->body.keyword_spell_length = 200;
    m.model->body.user_name_length = 300;
    EXPECT_EQ(TAVRIK_STATUS_INVALID_MODEL, m.getKeywordSpell(out));
    EXPECT_EQ(TAVRIK_STATUS_INVALID_MODEL, m.getUserSpell(out));
    EXPECT_EQ(TAVRIK_STATUS_KEYWORD_NOT_FOUND, m.findKeywordIdBySpell(std::string(199, 'k').c_str()));
    EXPECT_EQ(TAVRIK_STATUS_USER_NOT_FOUND, m.findUserIdByName("alice"));

    m.model->model_version = 0x200;
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, m.registerNewUser(user));
}

// Each case damages one thing in a valid 0x300 container, so a rejection can be traced to that
// change. The patched offsets are the payload size at 4, the version at 8 and the model count at
// 12.
TEST(BigSoundModel, ReadFromResults) {
    std::vector<uint8_t> kw = keywordModel(1), blob = opaque(64, 5);
    TavrikBigSoundModel src(0x300);
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(src, kw, 1, "kw0", "user0"));
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(src, blob, 4, nullptr, nullptr));
    const std::vector<uint8_t> good = written(src);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        tavrik_status_type expected;
    };
    std::vector<Case> cases;
    cases.push_back({"valid", good, TAVRIK_STATUS_SUCCESS});
    cases.push_back({"a version-5 sound model", kw, TAVRIK_STATUS_INVALID_MODEL});
    std::vector<uint8_t> b = good;
    put32(b, 8, 0x500);
    cases.push_back({"version 0x500", b, TAVRIK_STATUS_INVALID_MODEL});
    b = good;
    b.pop_back();
    cases.push_back({"one byte short", b, TAVRIK_STATUS_INVALID_MODEL});
    cases.push_back({"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12),
                     TAVRIK_STATUS_INVALID_MODEL});
    cases.push_back({"shorter than the header", std::vector<uint8_t>(good.begin(), good.begin() + 7),
                     TAVRIK_STATUS_INVALID_MODEL});
    b = good;
    put32(b, 12, 5);  // five models
    cases.push_back({"model count 5", b, TAVRIK_STATUS_INVALID_MODEL});
    b = good;
    put32(b, 4, 100000001u);
    cases.push_back({"payload over the limit", b, TAVRIK_STATUS_INVALID_MODEL});
    b = good;
    // The length comes from the header, so 100 extra bytes after the container are ignored.
    b.resize(b.size() + 100, 0);
    cases.push_back({"trailing bytes", b, TAVRIK_STATUS_SUCCESS});
    for (Case& c : cases) {
        TavrikBigSoundModel m;
        EXPECT_EQ(c.expected, load(m, c.bytes)) << c.name;
        // The container object must still exist after a rejected load, because the getters are
        // used on it afterwards.
        ASSERT_NE(m.model, nullptr);
        if (c.expected == TAVRIK_STATUS_SUCCESS) {
            EXPECT_EQ(0x300u, m.getBigSoundModelVersion());
            // Ids 1 and 4 were merged: 1 | 4 = 5.
            EXPECT_EQ(5u, m.getIndicator());
            char name[200];
            ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.getKeywordSpell(name));
            EXPECT_STREQ("kw0", name);
        }
    }

    // Oversized blobs are refused before anything is read; a failed load
    // leaves an empty container.
    TavrikBigSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, good));
    // Only 16 bytes stand behind the claimed size, so reading before the size check would run past
    // the array.
    uint8_t small[16] = {0};
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.readFrom(small, 100000001u));
    EXPECT_EQ(0u, m.getIndicator());
    EXPECT_EQ(0u, m.getNumKeywords());
    // 424 is the size without entries: the models loaded from good are gone after the failed call.
    EXPECT_EQ(424u, m.getBinaryModelSize());
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.readFrom(nullptr, 10));
}

TEST(BigSoundModel, DeleteModel) {
    std::vector<uint8_t> kw = keywordModel(1), blob = opaque(50, 2);
    {
        TavrikBigSoundModel m;
        ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(m, kw, 1, "kw0", "user0"));
        EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.deleteModel(4));
        // Deletion first tests id & indicator, and 3 & 1 is not zero, so id 3 passes that test.
        // The search for an entry with exactly this id then fails, hence FAILURE and not
        // BAD_PARAM.
        EXPECT_EQ(TAVRIK_STATUS_FAILURE, m.deleteModel(3));  // bit 0 present, no entry with id 3
        EXPECT_EQ(1u, m.getIndicator());
    }
    {
        TavrikBigSoundModel m;
        ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(m, kw, 1, "kw0", "user0"));
        ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(m, blob, 4, nullptr, nullptr));
        EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.deleteModel(1));
        EXPECT_EQ(4u, m.getIndicator());
        // Deleting the keyword model also clears the keyword name, while the user name stays
        // because the model with id 4 is left.
        EXPECT_EQ(0u, m.getNumKeywords());
        EXPECT_EQ(1u, m.getNumUsers());
        TavrikBigSoundModel r;
        ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(r, written(m)));
        std::vector<uint8_t> out(blob.size());
        ASSERT_EQ(TAVRIK_STATUS_SUCCESS, r.parseTo(4, static_cast<uint32_t>(out.size()), out.data()));
        EXPECT_EQ(blob, out);
        EXPECT_EQ(TAVRIK_STATUS_SUCCESS, r.deleteModel(4));
        EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, r.deleteModel(4));
        r.model->model_version = 0x200;
        // The indicator is 0 by now, so the missing id is reported before the version is looked
        // at. The next block has the bit set and gets FAILURE for the version.
        EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, r.deleteModel(1));
    }
    {
        TavrikBigSoundModel m;
        ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(m, kw, 1, nullptr, nullptr));
        m.model->model_version = 0x200;
        EXPECT_EQ(TAVRIK_STATUS_FAILURE, m.deleteModel(1));
    }
    TavrikBigSoundModel empty;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, empty.deleteModel(1));
}

TEST(BigSoundModel, BoundedWrite) {
    std::vector<uint8_t> blob = opaque(10, 4);
    TavrikBigSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(m, blob, 2, nullptr, nullptr));
    // The container takes 424 + 16 + 10 = 450 bytes and the buffer has 449. The refusal has to
    // come before the first byte is stored, which the untouched 0x33 pattern proves.
    std::vector<uint8_t> out(m.getBinaryModelSize() - 1, 0x33);
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, m.writeTo(out.data(), static_cast<uint32_t>(out.size())));
    EXPECT_EQ(std::vector<uint8_t>(out.size(), 0x33), out);
    out.push_back(0);
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.writeTo(out.data(), static_cast<uint32_t>(out.size())));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.writeTo(nullptr));
}

// Seeds of the fuzz target that reads both objects: sound models and
// containers that load, plus a version-4 file.
TEST(BigSoundModel, WriteFuzzSeeds) {
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "set TSM_WRITE_FUZZ_CORPUS to write the seeds";
    const char* target = "sound_model_objects";
    std::vector<uint8_t> plain = keywordModel(0), withUser = keywordModel(1), blob = opaque(24, 6);
    tsm_test::SimpleModelOptions o;
    o.keywords = 2;
    o.users = 2;
    o.pairs = {{0, 0}, {1, 0}, {1, 1}};
    o.gaussians_per_state = 1;
    std::vector<uint8_t> two = tsm_test::build_model_bytes(tsm_test::simple_model_spec(o));
    TavrikBigSoundModel big;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(big, withUser, 1, "kw0", "user0"));
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(big, blob, 4, nullptr, nullptr));
    TavrikBigSoundModel small(0x300);
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, merge(small, blob, 8, "x", nullptr));
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } seeds[] = {{"v5_plain", plain},
                 {"v5_pair", withUser},
                 {"v5_two_keywords", two},
                 {"v4", tsm_test::write_v4_model(tsm_test::make_v4_spec(2), 4)},
                 {"big_400", written(big)},
                 {"big_300", written(small)}};
    for (const auto& s : seeds) EXPECT_TRUE(tsm_test::write_fuzz_seed(target, s.name, s.bytes)) << s.name;
}

}  // namespace
