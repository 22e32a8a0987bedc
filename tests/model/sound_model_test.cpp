// TavrikSoundModel: loading and writing, thresholds in their fixed-point
// formats, trained user data, pair lookups, merges, edits and flags. Models
// come from the setter-based builder and the byte-level writers.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "model/tavrik_sound_model.h"
#include "model_format/ozm_query_v5.h"
#include "support/model_builder.h"
#include "support/v4_writer.h"
#include "support/v5_writer.h"

namespace {

using tsm_test::SimpleModelOptions;

// Builds the model from a spec and serializes it in one step. The emptiness check is non-fatal, so
// a failed build still returns an empty vector and the caller's own load assertion is what stops
// the test.
std::vector<uint8_t> modelBytes(const SimpleModelOptions& o) {
    std::vector<uint8_t> bytes = tsm_test::build_model_bytes(tsm_test::simple_model_spec(o));
    EXPECT_FALSE(bytes.empty());
    return bytes;
}

// One user enrolled for the first keyword. Entries of pairs are {user, keyword}, the reverse of
// the argument order of findActiveUserId, which takes the keyword first.
SimpleModelOptions withPair() {
    SimpleModelOptions o;
    o.users = 1;
    o.pairs = {{0, 0}};
    return o;
}

// The vector is taken by value, so readFrom gets a private mutable buffer that is destroyed on
// return. Whatever the tests do with m afterwards must therefore not depend on this buffer or on
// the caller's bytes.
tavrik_status_type load(TavrikSoundModel& m, std::vector<uint8_t> bytes) {
    return m.readFrom(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Serializes through the unbounded writeTo, so the buffer must have exactly the size
// getBinaryModelSize reports. The 0xAA fill makes a byte that writeTo skips likely to show up when
// two results are compared or reloaded.
std::vector<uint8_t> written(const TavrikSoundModel& m) {
    std::vector<uint8_t> out(m.getBinaryModelSize(), 0xAA);
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.writeTo(out.data()));
    return out;
}

// Stores v least significant byte first, independent of the host's byte order: put32(b, 8, 3) sets
// bytes 8 to 11 to 3, 0, 0, 0. There is no bounds check, so at + 4 must not exceed the size.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Inverse of put32. The top byte is widened to unsigned before the shift because uint8_t promotes
// to int, and a value of 0x80 or more shifted by 24 does not fit a signed 32-bit int.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Replaces the object's container by one built in memory (for models the
// decoder would refuse).
void adopt(TavrikSoundModel& m, _OZM_ModelType* built) {
    // Checked before dealloc, so a failed build leaves m with the container it had. The assertion
    // returns from this helper alone; the calling test carries on.
    ASSERT_NE(built, nullptr);
    // The old container has to be released before the pointer is overwritten, since nothing else
    // here refers to it. Callers do not free the new one themselves; it stays with the object.
    m.dealloc();
    m.model = built;
}

yrk::vector<float> filled(unsigned long n, float v) { return yrk::vector<float>(n, v); }

// ---------------------------------------------------------------------------
// Loading and writing.

TEST(SoundModel, ReadThenWriteGivesTheBytesBack) {
    // Runs once without users and once with an enrolled pair, so the user-related arrays take part
    // in the byte comparison as well.
    for (const SimpleModelOptions& o : {SimpleModelOptions(), withPair()}) {
        const std::vector<uint8_t> bytes = modelBytes(o);
        TavrikSoundModel m;
        ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, bytes));
        ASSERT_NE(m.fileCopy, nullptr);
        EXPECT_EQ(bytes.size(), m.getBinaryModelSize());
        const std::vector<uint8_t> out = written(m);
        EXPECT_EQ(bytes, out);
        // The file starts with three little-endian words: an identifying value, the payload
        // length, which leaves out these 12 header bytes, and the format version.
        EXPECT_EQ(0x54783601u, get32(out, 0));
        EXPECT_EQ(out.size() - 12, get32(out, 4));
        EXPECT_EQ(5u, get32(out, 8));
    }
}

TEST(SoundModel, WriterModelWithGapsIsWrittenCanonically) {
    v5w::Model w = v5w::make_model(2, 1);
    // Extra gaps make the input larger than it needs to be while it still loads. The writer lays
    // the model out afresh without them, hence the strict size comparison below.
    w.gap_config = 4;
    w.gap[2] = 8;
    const v5w::File f = v5w::write(w);
    TavrikSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, f.bytes));
    const std::vector<uint8_t> out = written(m);
    EXPECT_LT(out.size(), f.bytes.size());
    TavrikSoundModel again;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(again, out));
    // The gap-free layout is a fixed point: reading it and writing it again must reproduce the
    // same bytes, although the first write did not reproduce the original file.
    EXPECT_EQ(out, written(again));
    EXPECT_EQ(2, again.getNumKeywords());
}

TEST(SoundModel, BoundedWriteRefusesASmallBuffer) {
    TavrikSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, modelBytes(SimpleModelOptions())));
    // One byte less than needed, prefilled with 0x5C. Comparing the fill afterwards shows that a
    // refused write leaves the buffer alone instead of stopping part-way.
    std::vector<uint8_t> out(m.getBinaryModelSize() - 1, 0x5C);
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, m.writeTo(out.data(), static_cast<uint32_t>(out.size())));
    EXPECT_EQ(std::vector<uint8_t>(out.size(), 0x5C), out);
    // Growing by one byte gives exactly the required size, which must be accepted, so the bound is
    // inclusive.
    out.resize(out.size() + 1);
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.writeTo(out.data(), static_cast<uint32_t>(out.size())));
}

// Table of inputs and the status readFrom must give for them. Each case is loaded into a fresh
// object, so no result depends on the one before it.
TEST(SoundModel, ReadFromResults) {
    const std::vector<uint8_t> good = modelBytes(SimpleModelOptions());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint32_t size;  // 0: the bytes' own size
        tavrik_status_type expected;
    };
    std::vector<Case> cases;
    // The bytes come in by value and are moved into the table, so b can be altered further after a
    // call without changing cases already added.
    auto add = [&](const char* name, std::vector<uint8_t> b, tavrik_status_type e, uint32_t size = 0) {
        cases.push_back({name, std::move(b), size, e});
    };
    add("valid", good, TAVRIK_STATUS_SUCCESS);
    std::vector<uint8_t> b = good;
    put32(b, 0, 0x12345678u);
    add("bad magic, version word 5", b, TAVRIK_STATUS_INVALID_MODEL);
    // b still carries the bad first word from the case above. With both words wrong the version
    // decides the status, so INVALID_MODEL turns into UNSUPPORTED_VERSION.
    put32(b, 8, 3);
    add("bad magic, version word 3", b, TAVRIK_STATUS_UNSUPPORTED_VERSION);
    b = good;
    put32(b, 8, 7);
    add("version 7", b, TAVRIK_STATUS_UNSUPPORTED_VERSION);
    b = good;
    put32(b, 4, 1000001u);
    add("payload 1,000,001", b, TAVRIK_STATUS_INVALID_MODEL);
    b = good;
    put32(b, 4, 1000000u);
    add("payload 1,000,000 beyond the blob", b, TAVRIK_STATUS_INVALID_MODEL);
    b = good;
    // Zero padding after the payload is tolerated up to a file size of 1,000,000 bytes. The next
    // case adds one more byte and gets BAD_PARAM, a status about the argument and not about the
    // contents.
    b.resize(1000000, 0);
    add("file of 1,000,000 bytes", b, TAVRIK_STATUS_SUCCESS);
    b.resize(1000001, 0);
    add("file of 1,000,001 bytes", b, TAVRIK_STATUS_BAD_PARAM);
    b = good;
    // The payload length in the header is left as it was, so it now promises one byte more than
    // the buffer holds.
    b.pop_back();
    add("one byte short of its payload", b, TAVRIK_STATUS_INVALID_MODEL);
    // Eleven bytes, one short of the 12-byte header, so the version word at offset 8 is cut off.
    add("shorter than the header", std::vector<uint8_t>(good.begin(), good.begin() + 11),
        TAVRIK_STATUS_INVALID_MODEL);
    // A size of 0 in the table already means the vector's own size, so 0xFFFFFFFF stands in for a
    // real size of 0 and is translated in the loop. The vector holds one byte to give readFrom a
    // valid pointer, because a null pointer has a different result, BAD_PARAM.
    add("empty", std::vector<uint8_t>(1, 0), TAVRIK_STATUS_INVALID_MODEL, 0xFFFFFFFFu);
    b = good;
    // Byte 44 of the file, which is 32 bytes into the payload after the 12-byte header. The sizes
    // stay right, so the refusal comes from the value itself.
    b[12 + 28 + 4] = 99;  // L, must be 100
    add("consistency check", b, TAVRIK_STATUS_INVALID_MODEL);
    add("version 4", tsm_test::write_v4_model(tsm_test::make_v4_spec(3), 4), TAVRIK_STATUS_UNSUPPORTED_VERSION);

    for (Case& c : cases) {
        TavrikSoundModel m;
        uint32_t size = c.size == 0 ? static_cast<uint32_t>(c.bytes.size()) : c.size;
        if (c.size == 0xFFFFFFFFu) size = 0;
        EXPECT_EQ(c.expected, m.readFrom(c.bytes.data(), size)) << c.name;
        // A refused load must still leave a container behind, because other calls on the object
        // may follow.
        ASSERT_NE(m.model, nullptr) << c.name;
    }
}

// A load that fails does not fall back to the earlier model: its keywords and user are gone, and
// the object answers as an empty one.
TEST(SoundModel, FailedLoadDropsThePreviousModel) {
    TavrikSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, modelBytes(withPair())));
    ASSERT_EQ(1, m.getNumUsers());
    std::vector<uint8_t> v4 = tsm_test::write_v4_model(tsm_test::make_v4_spec(1), 4);
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, load(m, v4));
    // Just the header, with no payload behind it.
    EXPECT_EQ(12u, m.getBinaryModelSize());
    EXPECT_EQ(0, m.getNumKeywords());
    // Lookups on the emptied object simply report not found, while the edits below fail, with a
    // status that differs from one method to the other.
    EXPECT_EQ(-1, m.findKeywordIdByName("kw0"));
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, m.removeKeyword("kw0"));
    // registerNewUser takes a plain char*, hence the cast. A string literal may not be modified,
    // so this relies on the call not writing through the pointer.
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, m.registerNewUser(const_cast<char*>("x")));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.readFrom(nullptr, 10));
    EXPECT_EQ(0, m.getNumKeywords());
}

TEST(SoundModel, AllocationFreeObjectWithoutContainer) {
    TavrikSoundModel m;
    // After dealloc the object has no container at all, unlike after a failed load. Methods
    // returning a status must answer BAD_PARAM here, while the queries return their neutral
    // values: 12 bytes, false and -1.
    m.dealloc();
    char name[200];
    // One hundred values is the row length the setters accept elsewhere in these tests, so a
    // refusal here cannot be put down to the count.
    yrk::vector<float> t = filled(100, 0.0f);
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.strip());
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.writeTo(reinterpret_cast<uint8_t*>(name)));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.getKeywordSpell(0, name));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.setKeywordThresholds(0, t));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.setUserDefinedKeywords(0));
    EXPECT_EQ(12u, m.getBinaryModelSize());
    EXPECT_FALSE(m.isStripped());
    EXPECT_EQ(-1, m.findActiveUserId(0, 0));
}

TEST(SoundModel, ConvertErrorCodeAndVersion) {
    EXPECT_EQ(TAVRIK_STATUS_INVALID_MODEL, convertErrorCode(9));
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, convertErrorCode(2));
    EXPECT_EQ(TAVRIK_STATUS_MERGE_CONFLICT, convertErrorCode(19));
    // 20 and -1 have no status of their own and fall back to the general failure, so an unknown
    // codec code is not taken for success.
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, convertErrorCode(20));
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, convertErrorCode(-1));
    TavrikSoundModel m;
    // A newly constructed object already holds a container that passes the version check. A null
    // container counts as an invalid version, so callers need no separate null test before it.
    EXPECT_FALSE(isInvalidModelVersion(m.model));
    m.model->model_version = 4;
    EXPECT_TRUE(isInvalidModelVersion(m.model));
    EXPECT_TRUE(isInvalidModelVersion(nullptr));
}

// ---------------------------------------------------------------------------
// Thresholds.

int16_t storedKeywordThreshold(const TavrikSoundModel& m, int k, int i) {
    const _OZM_ModelTypeV5& b = m.model->body.v5;
    // Thresholds are stored row by row, one row per keyword. With 100 levels, keyword 1 and index
    // 99 give element 1 * 100 + 99 = 199.
    return ozm_get_i16(b.keyword_model.keyword_thresholds, k * b.configuration.number_keyword_sensitivity_levels + i);
}

// A value is multiplied by 32768, rounded to the nearest integer with halves away from zero, and
// clamped to the int16_t range. So 1.5 / 32768 is stored as 2 and -1.5 / 32768 as -2; 1.0 would be
// 32768 and is clamped to 32767; NaN becomes 0.
TEST(SoundModel, KeywordThresholdRounding) {
    SimpleModelOptions o;
    o.keywords = 2;
    TavrikSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, modelBytes(o)));
    ASSERT_EQ(100, m.getNumKeywordThresholds());
    yrk::vector<float> before;
    // Row 0 is read before row 1 is set, so that a write into the wrong row can be detected at the
    // end.
    m.getKeywordThresholds(0, before);

    const struct {
        float value;
        int16_t stored;
    } table[] = {{1.0f, 32767},          {-1.0f, -32768},       {0.5f / 32768, 1}, {-0.5f / 32768, -1},
                 {0.25f / 32768, 0},     {-0.25f / 32768, 0},   {0.5f, 16384},     {2.0f, 32767},
                 {-7.0f, -32768},        {NAN, 0},              {INFINITY, 32767}, {-INFINITY, -32768},
                 {1.5f / 32768, 2},      {-1.5f / 32768, -2}};
    const size_t n = sizeof(table) / sizeof(table[0]);
    // Entries past the table keep 0.125, which is stored as 0.125 * 32768 = 4096. Index 99 checks
    // that the row is written to its last element.
    yrk::vector<float> t = filled(100, 0.125f);
    for (size_t i = 0; i < n; ++i) t[i] = table[i].value;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.setKeywordThresholds(1, t));
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(table[i].stored, storedKeywordThreshold(m, 1, static_cast<int>(i))) << i;
    EXPECT_EQ(4096, storedKeywordThreshold(m, 1, 99));

    // Row 0 is untouched; the new values survive a write and a read.
    TavrikSoundModel again;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(again, written(m)));
    yrk::vector<float> row0, row1;
    again.getKeywordThresholds(0, row0);
    again.getKeywordThresholds(1, row1);
    ASSERT_EQ(100u, row0.size());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(before[i], row0[i]);
    // 1.0 does not survive the format: clamped to 32767, it reads back as 32767 / 32768. 0.125 is
    // a multiple of the step and comes back exactly.
    EXPECT_EQ(32767.0f / 32768.0f, row1[0]);
    EXPECT_EQ(0.125f, row1[99]);
}

TEST(SoundModel, ThresholdsRoundTripWithinHalfAQuantum) {
    TavrikSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, modelBytes(withPair())));
    ASSERT_EQ(1, m.getNumActiveUserModels());
    yrk::vector<float> kw(100, 0.0f), user(100, 0.0f);
    for (int i = 0; i < 100; ++i) {
        // Runs from -0.99 to about 0.97, inside the range of the keyword format, so clamping
        // cannot add to the error measured below. The user values run from -300 to about 330.6.
        kw[i] = -0.99f + 0.0197f * i + 1e-6f * static_cast<float>(i * i);
        user[i] = -300.0f + 6.37f * i;
    }
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.setKeywordThresholds(0, kw));
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.setUserThresholds(0, user));
    yrk::vector<float> kwOut, userOut;
    m.getKeywordThresholds(0, kwOut);
    m.getUserThresholds(0, userOut);
    ASSERT_EQ(100u, kwOut.size());
    ASSERT_EQ(100u, userOut.size());
    for (int i = 0; i < 100; ++i) {
        // Keyword thresholds have a step of 2^-15, so rounding to nearest errs by at most 2^-16.
        // For user thresholds the bound is 2^-7, half of a 2^-6 step: -293.63 * 64 = -18792.32 is
        // stored as -18792 and read as -293.625, an error of 0.005.
        EXPECT_LE(fabs(kwOut[i] - kw[i]), ldexp(1.0, -16)) << i;
        EXPECT_LE(fabs(userOut[i] - user[i]), ldexp(1.0, -7)) << i;
    }
    // The getters append.
    m.getKeywordThresholds(0, kwOut);
    m.getUserThresholds(0, userOut);
    EXPECT_EQ(200u, kwOut.size());
    EXPECT_EQ(200u, userOut.size());
    // The second call puts a complete second row after the first, so element 5 reappears at 105. A
    // caller that reuses a vector must clear it first.
    EXPECT_EQ(kwOut[5], kwOut[105]);
}

TEST(SoundModel, ThresholdSettersCheckIndexAndCount) {
    TavrikSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, modelBytes(withPair())));
    // Snapshot for the comparison after the five refused calls: a setter must reject a bad index
    // or count before it changes anything.
    const std::vector<uint8_t> before = written(m);
    yrk::vector<float> full = filled(100, 0.5f), shortRow = filled(99, 0.5f);
    // The model has one keyword, so 1 is the first index out of range. The 99-element row is one
    // value short.
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.setKeywordThresholds(1, full));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.setKeywordThresholds(-1, full));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.setKeywordThresholds(0, shortRow));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.setUserThresholds(1, full));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.setUserThresholds(0, shortRow));
    EXPECT_EQ(before, written(m));
    yrk::vector<float> out;
    // For a bad index the getters return 0 and append nothing, so the vector stays empty.
    EXPECT_EQ(0, m.getKeywordThresholds(5, out));
    EXPECT_EQ(0, m.getUserThresholds(-1, out));
    EXPECT_TRUE(out.empty());
    // A model whose threshold levels count is 0 refuses through the setter.
    m.model->body.v5.configuration.number_keyword_sensitivity_levels = 0;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.setKeywordThresholds(0, full));
    m.model->model_version = 4;
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, m.setUserThresholds(0, full));
}

// ---------------------------------------------------------------------------
// Pairs, names and keyword attributes.

TEST(SoundModel, FindActiveUserId) {
    SimpleModelOptions o;
    o.keywords = 2;
    o.users = 2;
    o.pairs = {{0, 0}, {1, 0}, {1, 1}};  // rows {1, 0} and {1, 1}
    TavrikSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, modelBytes(o)));
    EXPECT_EQ(0, m.findActiveUserId(0, 0));
    EXPECT_EQ(-1, m.findActiveUserId(1, 0));
    EXPECT_EQ(1, m.findActiveUserId(0, 1));
    EXPECT_EQ(2, m.findActiveUserId(1, 1));
    // One past the last keyword, one past the last user, and a negative index: out-of-range ids
    // look the same as an inactive pair.
    EXPECT_EQ(-1, m.findActiveUserId(2, 0));
    EXPECT_EQ(-1, m.findActiveUserId(0, 2));
    EXPECT_EQ(-1, m.findActiveUserId(-1, 0));
    EXPECT_TRUE(m.isKeywordUserAssociated(1, 1));
    EXPECT_FALSE(m.isKeywordUserAssociated(1, 0));
    EXPECT_FALSE(m.isKeywordUserAssociated(5, 0));
    m.model->model_version = 4;
    EXPECT_EQ(-1, m.findActiveUserId(0, 0));
}

TEST(SoundModel, NamesAndLookups) {
    SimpleModelOptions o;
    o.keywords = 2;
    o.users = 2;
    TavrikSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, modelBytes(o)));
    // The spell getters are given no buffer size, so the caller has to provide room for the
    // longest name the format allows.
    char name[200];
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.getKeywordSpell(1, name));
    EXPECT_STREQ("kw1", name);
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.getUserSpell(1, name));
    EXPECT_STREQ("user1", name);
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.getKeywordSpell(2, name));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.getKeywordSpell(-1, name));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.getUserSpell(0, nullptr));
    EXPECT_EQ(1, m.findKeywordIdByName("kw1"));
    EXPECT_EQ(0, m.findUserIdByName("user0"));
    // A prefix of both keyword names, which must not match: names are compared in full.
    EXPECT_EQ(-1, m.findKeywordIdByName("kw"));
    EXPECT_EQ(-1, m.findUserIdByName(nullptr));
    m.model->model_version = 4;
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, m.getKeywordSpell(0, name));
    EXPECT_EQ(-1, m.findKeywordIdByName("kw1"));
}

TEST(SoundModel, UserDefinedKeywordFlagsAndAttributes) {
    v5w::Model w = v5w::make_model(2, 0);
    w.keywords[1].locale = 0x0409;
    w.keywords[1].seeds = {1, 2, 1048576, 524288, -5, 6, 7, 8};
    const v5w::File f = v5w::write(w);
    TavrikSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, f.bytes));
    EXPECT_EQ(0x0409, m.getLanguageID(1));
    // For an index out of range the language getter returns 0, which a caller cannot tell from a
    // stored locale of 0.
    EXPECT_EQ(0, m.getLanguageID(7));
    _UserThresholdSeedTypeV5 seeds;
    EXPECT_EQ(0, m.getUserThresholdSeeds(1, &seeds));
    EXPECT_EQ(1048576, seeds.seed[2]);
    EXPECT_EQ(-5, seeds.seed[4]);
    EXPECT_FALSE(m.isEnsemble());

    EXPECT_FALSE(m.isUserDefinedKeyword(1));
    // The flags are one 64-bit word and the index wraps at 64, so 65 sets bit 65 - 64 = 1 and the
    // word becomes 2. Keywords 1 and 65 therefore share a flag.
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.setUserDefinedKeywords(65));
    EXPECT_EQ(2u, m.model->body.v5.keyword_model.user_defined_keyword_bit_flags);
    EXPECT_TRUE(m.isUserDefinedKeyword(1));
    EXPECT_TRUE(m.isUserDefinedKeyword(65));
    EXPECT_FALSE(m.isUserDefinedKeyword(0));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.setUserDefinedKeywords(-1));
    // Masked to six bits, -63 would also be 1 and hit the bit just set, so negative indexes have
    // to be rejected before the wrap.
    EXPECT_FALSE(m.isUserDefinedKeyword(-63));
    EXPECT_EQ(2u, m.model->body.v5.keyword_model.user_defined_keyword_bit_flags);

    v5w::Model e = v5w::make_model(2, 0);
    v5w::make_ensemble(e);
    TavrikSoundModel ens;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(ens, v5w::write(e).bytes));
    EXPECT_TRUE(ens.isEnsemble());
}

// ---------------------------------------------------------------------------
// Trained user data.

void expectMixtureNear(const TavrikTrainedUserModel& a, const TavrikTrainedUserModel& b) {
    // The sizes of a are used to index b below, so a mismatch has to end the comparison here. The
    // bounds are absolute because the values passed through fixed-point formats: 1/32 for the
    // constants, 1/4096 for means and 1/256 for inverse variances.
    ASSERT_EQ(a.gconst.size(), b.gconst.size());
    ASSERT_EQ(a.means.size(), b.means.size());
    for (unsigned long g = 0; g < a.gconst.size(); ++g) {
        EXPECT_LE(fabs(a.gconst[g] - b.gconst[g]), ldexp(1.0, -5)) << g;
        ASSERT_EQ(a.means[g].size(), b.means[g].size());
        for (unsigned long d = 0; d < a.means[g].size(); ++d) {
            EXPECT_LE(fabs(a.means[g][d] - b.means[g][d]), ldexp(1.0, -12)) << g << " " << d;
            EXPECT_LE(fabs(a.invvars[g][d] - b.invvars[g][d]), ldexp(1.0, -8)) << g << " " << d;
        }
    }
}

// Overwrites a mixture with values unrelated to the loaded ones and keeps its shape. The shift
// moves the means and the constants from the second Gaussian on; the first constant and the
// inverse variances ignore it.
void perturb(TavrikTrainedUserModel& t, float shift) {
    for (unsigned long g = 0; g < t.gconst.size(); ++g) {
        t.gconst[g] = -1234.567f + shift * static_cast<float>(g);
        for (unsigned long d = 0; d < t.means[g].size(); ++d) {
            t.means[g][d] = 0.0371f * static_cast<float>(d) - 3.3f + shift;
            t.invvars[g][d] = 1.01f + 0.093f * static_cast<float>(d);
        }
    }
}

TEST(SoundModel, TrainedUserDataRoundTrip) {
    TavrikSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, modelBytes(withPair())));
    char kw[] = "kw0", user[] = "user0";
    TavrikTrainedUserModel u, imp;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.getTrainedUserData(kw, user, u, imp));
    ASSERT_EQ(2u, u.gconst.size());
    ASSERT_EQ(2u, u.means.size());
    ASSERT_EQ(39u, u.means[0].size());
    ASSERT_EQ(39u, imp.invvars[1].size());

    // Different shifts keep the two mixtures apart. Their means differ by 0.75, far beyond the
    // tolerance, so swapping user and impostor data would be noticed.
    perturb(u, 0.25f);
    perturb(imp, -0.5f);
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.setTrainedUserData(kw, user, u, imp));
    TavrikTrainedUserModel u2, imp2;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.getTrainedUserData(kw, user, u2, imp2));
    expectMixtureNear(u, u2);
    expectMixtureNear(imp, imp2);

    // Through the file: the same values come back exactly.
    TavrikSoundModel again;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(again, written(m)));
    TavrikTrainedUserModel u3, imp3;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, again.getTrainedUserData(kw, user, u3, imp3));
    // Exact equality is right here, unlike against the original floats: both sides are decoded
    // from the same stored integers.
    for (unsigned long d = 0; d < 39; ++d) EXPECT_EQ(u2.means[1][d], u3.means[1][d]);
    EXPECT_EQ(imp2.gconst[0], imp3.gconst[0]);

    // Saturation of the 32-bit constant.
    u.gconst[0] = 1e30f;
    u.gconst[1] = NAN;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.setTrainedUserData(kw, user, u, imp));
    const _OZM_UserPhysicalStateTypeV5& p = m.model->body.v5.user_physical_state;
    // Follows the path the setter takes for pair 0: the pair's entry gives its state, and the
    // state gives the index of its first Gaussian. Out of range, 1e30 must be stored as INT32_MAX,
    // and NaN as 0.
    const uint16_t s = ozm_get_u16(m.model->body.v5.user_model.user_physical_state_index_per_user, 0);
    const uint32_t first = ozm_model_user_physical_state_get_gauss_offset(m.model, s);
    EXPECT_EQ(INT32_MAX, ozm_get_i32(p.weight_gconst, first));
    EXPECT_EQ(0, ozm_get_i32(p.weight_gconst, first + 1));
}

TEST(SoundModel, TrainedUserDataLookupResults) {
    SimpleModelOptions o;
    o.keywords = 2;
    o.users = 2;
    o.pairs = {{0, 0}};
    TavrikSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, modelBytes(o)));
    const std::vector<uint8_t> before = written(m);
    TavrikTrainedUserModel u, imp;
    char kw0[] = "kw0", kw1[] = "kw1", nokw[] = "nokw", user0[] = "user0", user1[] = "user1", nouser[] = "x";
    // The keyword is resolved first, then the user, then the pair, and the first failure sets the
    // status. A null name counts as one that is not found.
    EXPECT_EQ(TAVRIK_STATUS_KEYWORD_NOT_FOUND, m.getTrainedUserData(nokw, user0, u, imp));
    EXPECT_EQ(TAVRIK_STATUS_KEYWORD_NOT_FOUND, m.setTrainedUserData(nullptr, user0, u, imp));
    EXPECT_EQ(TAVRIK_STATUS_USER_NOT_FOUND, m.getTrainedUserData(kw0, nouser, u, imp));
    EXPECT_EQ(TAVRIK_STATUS_USER_NOT_FOUND, m.setTrainedUserData(kw0, nullptr, u, imp));
    EXPECT_EQ(TAVRIK_STATUS_PAIR_NOT_ACTIVE, m.getTrainedUserData(kw1, user0, u, imp));
    EXPECT_EQ(TAVRIK_STATUS_PAIR_NOT_ACTIVE, m.setTrainedUserData(kw0, user1, u, imp));
    EXPECT_TRUE(u.gconst.empty());

    // Mixtures shorter than the states' Gaussians are refused whole.
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.getTrainedUserData(kw0, user0, u, imp));
    TavrikTrainedUserModel shortRows = imp;
    // Only the last row of the impostor means is short, 38 values instead of 39, while u is well
    // formed and changed. The byte comparison at the end would reveal a setter that stored u
    // before checking the impostor mixture.
    shortRows.means[1].resize(38);
    perturb(u, 1.0f);
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, m.setTrainedUserData(kw0, user0, u, shortRows));
    TavrikTrainedUserModel fewer;
    // Has the constants but no means or inverse variances, so checking the number of constants
    // alone would not be enough.
    fewer.gconst = imp.gconst;
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, m.setTrainedUserData(kw0, user0, u, fewer));
    EXPECT_EQ(before, written(m));
}

// Copies the raw user state arrays straight from the container, without going through writeTo: 4
// bytes per constant and 2 per mean or inverse variance value.
std::vector<uint8_t> userStateBytes(const TavrikSoundModel& m) {
    const _OZM_UserPhysicalStateTypeV5& p = m.model->body.v5.user_physical_state;
    const size_t G = p.num_user_physical_states_total_gaussian;
    // Rows are padded to a multiple of four values: for 39 dimensions, (39 + 3) & ~3 = 40. The
    // padding is part of the comparison too.
    const size_t row = (p.num_user_physical_states_dimension + 3u) & ~3u;
    std::vector<uint8_t> out;
    const uint8_t* g = reinterpret_cast<const uint8_t*>(p.weight_gconst);
    const uint8_t* mu = reinterpret_cast<const uint8_t*>(p.means);
    const uint8_t* iv = reinterpret_cast<const uint8_t*>(p.invvar);
    out.insert(out.end(), g, g + 4 * G);
    out.insert(out.end(), mu, mu + 2 * G * row);
    out.insert(out.end(), iv, iv + 2 * G * row);
    return out;
}

TEST(SoundModel, PairStateIndexBeyondTheUserStatesIsRefused) {
    TavrikSoundModel source;
    // An intact model supplies mixtures of the right shape, so the refusals below are due to the
    // state index and not to the data passed in.
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(source, modelBytes(withPair())));
    char kw[] = "kw0", user[] = "user0";
    TavrikTrainedUserModel u, imp;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, source.getTrainedUserData(kw, user, u, imp));
    perturb(u, 2.0f);

    for (int which = 0; which < 2; ++which) {
        tsm_test::ModelSpec spec = tsm_test::simple_model_spec(withPair());
        const uint16_t Nu = static_cast<uint16_t>(spec.ups_gauss_counts.size());
        if (which == 0) {
            // Valid states are 0 to Nu - 1, so Nu is the first index outside. The impostor case
            // leaves the pair's user state valid, which means both indexes must be checked before
            // the first write.
            spec.user_state_per_pair[0] = Nu;  // field 704
        } else {
            spec.impostor_states[0] = static_cast<uint16_t>(Nu + 5);  // field 706
        }
        TavrikSoundModel m;
        adopt(m, tsm_test::build_model(spec));
        const std::vector<uint8_t> before = userStateBytes(m);
        EXPECT_EQ(TAVRIK_STATUS_FAILURE, m.setTrainedUserData(kw, user, u, imp)) << which;
        EXPECT_EQ(before, userStateBytes(m)) << which;
        TavrikTrainedUserModel gu, gi;
        EXPECT_EQ(TAVRIK_STATUS_FAILURE, m.getTrainedUserData(kw, user, gu, gi)) << which;
        EXPECT_TRUE(gu.gconst.empty());
        // The direct loader of a state outside the model gives nothing.
        m.loadTrainedData(Nu, gu.gconst, gu.means, gu.invvars);
        EXPECT_TRUE(gu.gconst.empty());
        // These two calls return no status, so the test is by effect: loading leaves the vectors
        // empty and writing changes no byte.
        m.writeTrainedData(Nu, u.gconst, u.means, u.invvars);
        EXPECT_EQ(before, userStateBytes(m)) << which;

        // The same model as a file: refused at load, or refused by the setter.
        std::vector<uint8_t> bytes = tsm_test::serialize_model(m.model);
        ASSERT_FALSE(bytes.empty());
        TavrikSoundModel loaded;
        const tavrik_status_type rc = load(loaded, bytes);
        // Either outcome is accepted, but the bad index has to be caught somewhere: by the loader
        // with INVALID_MODEL or, if the file loads, by the setter.
        if (rc == TAVRIK_STATUS_SUCCESS) {
            EXPECT_EQ(TAVRIK_STATUS_FAILURE, loaded.setTrainedUserData(kw, user, u, imp));
        } else {
            EXPECT_EQ(TAVRIK_STATUS_INVALID_MODEL, rc);
        }
    }
}

TEST(SoundModel, GaussianCountsBeyondTheTotalAreRefused) {
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(withPair());
    TavrikSoundModel m;
    adopt(m, tsm_test::build_model(spec));
    char kw[] = "kw0", user[] = "user0";
    TavrikTrainedUserModel u, imp;
    // Succeeds before the total is lowered, so the failures that follow are caused by that change
    // alone.
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.getTrainedUserData(kw, user, u, imp));
    // Claim fewer Gaussians in total than the states' counts sum to.
    m.model->body.v5.user_physical_state.num_user_physical_states_total_gaussian = 1;
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, m.setTrainedUserData(kw, user, u, imp));
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, m.getTrainedUserData(kw, user, u, imp));
}

TEST(SoundModel, StateWithoutGaussiansLeavesTheReceivingFields) {
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(withPair());
    TavrikSoundModel m;
    adopt(m, tsm_test::build_model(spec));
    _OZM_ModelTypeV5& b = m.model->body.v5;
    const uint16_t impostorState = ozm_get_u16(b.user_model.user_physical_state_index_per_impostor, 0);
    // Give the pair's impostor state (the last one) no Gaussians.
    ASSERT_EQ(b.user_physical_state.num_user_physical_states - 1, impostorState);
    const uint32_t g = ozm_get_u32(b.user_physical_state.gauss_offset, impostorState);
    memset(reinterpret_cast<uint8_t*>(b.user_physical_state.gauss_offset) + 4 * impostorState, 0, 4);
    // The total is lowered by the same count, so it still equals the sum over the states and the
    // consistency check passes.
    b.user_physical_state.num_user_physical_states_total_gaussian =
        static_cast<uint16_t>(b.user_physical_state.num_user_physical_states_total_gaussian - g);

    char kw[] = "kw0", user[] = "user0";
    TavrikTrainedUserModel u, imp;
    // Three marker values, a length the state itself would not produce. They must survive the
    // read, so a caller reusing a model object may still see old data for a state without
    // Gaussians.
    imp.gconst = filled(3, 7.0f);
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.getTrainedUserData(kw, user, u, imp));
    EXPECT_EQ(2u, u.gconst.size());
    ASSERT_EQ(3u, imp.gconst.size());
    EXPECT_EQ(7.0f, imp.gconst[2]);
    // Writing such a state writes nothing for it.
    perturb(u, 0.5f);
    // imp has three constants and no means, which would be refused for a state with Gaussians.
    // With none to store there is nothing to check it against, and u is still written.
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.setTrainedUserData(kw, user, u, imp));
    yrk::vector<float> gc;
    yrk::vector<yrk::vector<float>> means, invvars;
    m.loadTrainedData(impostorState, gc, means, invvars);
    EXPECT_TRUE(gc.empty());
    EXPECT_TRUE(means.empty());
}

// ---------------------------------------------------------------------------
// Copies, merges and edits.

TEST(SoundModel, AssignFromCopiesAndRefusesItself) {
    TavrikSoundModel a;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(a, modelBytes(withPair())));
    const std::vector<uint8_t> bytes = written(a);
    TavrikSoundModel b;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, b.assignFrom(a));
    EXPECT_EQ(nullptr, b.fileCopy);
    // Released before b is written, so any array still shared with the source would already be
    // gone.
    a.dealloc();  // the copy owns its arrays
    EXPECT_EQ(bytes, written(b));
    // Assigning an object to itself is refused before its content is released, as the comparison
    // after it shows.
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, b.assignFrom(b));
    EXPECT_EQ(bytes, written(b));
}

TEST(SoundModel, MergeResults) {
    // Identical models: nothing to add without users, a pair conflict with one.
    const struct {
        SimpleModelOptions options;
        tavrik_status_type expected;
    } identical[] = {{SimpleModelOptions(), TAVRIK_STATUS_MERGE_CONFLICT},
                     {withPair(), TAVRIK_STATUS_PAIR_ALREADY_ACTIVE}};
    for (const auto& c : identical) {
        TavrikSoundModel a, b, out;
        ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(a, modelBytes(c.options)));
        ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(b, modelBytes(c.options)));
        EXPECT_EQ(c.expected, out.mergeFrom(a, b));
        // Passing the same object as both inputs is allowed and gives the same result as two equal
        // copies.
        EXPECT_EQ(c.expected, out.mergeFrom(a, a));
    }

    // Two different keywords merge into one model of two.
    tsm_test::ModelSpec other = tsm_test::simple_model_spec(withPair());
    // Both names have to differ from those of the first model. Otherwise keyword and user would
    // coincide and the merge would end in the pair conflict seen above.
    other.keyword_names[0] = "other";
    other.user_names[0] = "someone";
    TavrikSoundModel a, b, out;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(a, modelBytes(withPair())));
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(b, tsm_test::build_model_bytes(other)));
    const std::vector<uint8_t> aBytes = written(a), bBytes = written(b);
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, out.mergeFrom(a, b));
    EXPECT_EQ(nullptr, out.fileCopy);
    EXPECT_EQ(2, out.getNumKeywords());
    EXPECT_EQ(2, out.getNumUsers());
    // Keywords of the first argument keep their ids and those of the second follow, so "other"
    // moves from 0 to 1.
    EXPECT_EQ(0, out.findKeywordIdByName("kw0"));
    EXPECT_EQ(1, out.findKeywordIdByName("other"));
    EXPECT_EQ(aBytes, written(a));
    EXPECT_EQ(bBytes, written(b));
    TavrikSoundModel reread;
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, load(reread, written(out)));

    // The object itself as an argument, and a version other than 5.
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, out.mergeFrom(out, a));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, out.mergeFrom(a, out));
    b.model->model_version = 4;
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, out.mergeFrom(a, b));
    b.model->model_version = 5;
}

TEST(SoundModel, StripAndIsStripped) {
    TavrikSoundModel empty;
    // A new object without keywords can be stripped and counts as stripped.
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, empty.strip());
    EXPECT_TRUE(empty.isStripped());

    SimpleModelOptions o;
    o.keywords = 2;
    TavrikSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, modelBytes(o)));
    EXPECT_FALSE(m.isStripped());
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.strip());
    EXPECT_TRUE(m.isStripped());
    TavrikSoundModel again;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(again, written(m)));
    EXPECT_TRUE(again.isStripped());
    // Stripping twice is not an error, and the stripped state survives a write and a read.
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, again.strip());
    m.model->model_version = 4;
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, m.strip());
    // This model was stripped a moment ago, but for an unsupported version the query answers false
    // without looking at the content.
    EXPECT_FALSE(m.isStripped());
}

TEST(SoundModel, RegisterEnrollAndRemove) {
    SimpleModelOptions o;
    o.keywords = 2;
    TavrikSoundModel m;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(m, modelBytes(o)));
    char kw1[] = "kw1", alice[] = "alice", bob[] = "bob";
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.registerNewUser(alice));
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, m.registerNewUser(alice));  // already registered (codec 14)
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, m.registerNewUser(nullptr));
    // The user must be registered before being enrolled for a keyword, as the refusal for bob
    // shows. alice is user 0 and this is the first active pair, so the lookup for keyword 1 and
    // user 0 gives id 0.
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.registerNewActiveUserModel(kw1, alice));
    EXPECT_EQ(TAVRIK_STATUS_PAIR_ALREADY_ACTIVE, m.registerNewActiveUserModel(kw1, alice));
    EXPECT_EQ(TAVRIK_STATUS_USER_NOT_FOUND, m.registerNewActiveUserModel(kw1, bob));
    EXPECT_EQ(0, m.findActiveUserId(1, 0));

    // The new pair's Gaussians are copies of the background state; adapt them.
    TavrikTrainedUserModel u, imp;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.getTrainedUserData(kw1, alice, u, imp));
    perturb(u, 0.75f);
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, m.setTrainedUserData(kw1, alice, u, imp));
    TavrikSoundModel again;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(again, written(m)));
    TavrikTrainedUserModel u2, imp2;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, again.getTrainedUserData(kw1, alice, u2, imp2));
    expectMixtureNear(u, u2);

    // alice was enrolled for kw1 alone. Both names exist, so the status is about the pair and not
    // about the keyword or the user.
    EXPECT_EQ(TAVRIK_STATUS_PAIR_NOT_ACTIVE, again.removeKeywordUserPair("kw0", "alice"));
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, again.removeKeywordUserPair("kw1", "alice"));
    EXPECT_EQ(-1, again.findActiveUserId(1, 0));
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, again.removeUser("alice"));
    EXPECT_EQ(0, again.getNumUsers());
    EXPECT_EQ(TAVRIK_STATUS_KEYWORD_NOT_FOUND, again.removeKeyword("nokw"));
    // Removing kw0 leaves kw1 as the sole keyword, and a model must keep at least one, so the next
    // call is refused. A null name gives FAILURE, while an unknown name gives KEYWORD_NOT_FOUND.
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, again.removeKeyword("kw0"));
    EXPECT_EQ(TAVRIK_STATUS_LAST_KEYWORD, again.removeKeyword("kw1"));
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, again.removeKeyword(nullptr));
    TavrikSoundModel last;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, load(last, written(again)));
    EXPECT_EQ(1, last.getNumKeywords());
    // Ids close up after a removal: kw1 was 1 and is now 0. Ids looked up before an edit must not
    // be used after it.
    EXPECT_EQ(0, last.findKeywordIdByName("kw1"));
}

}  // namespace
