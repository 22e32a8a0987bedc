// TavrikSoundModel_FEx: the load results for every kind of input, the
// keyword name getters and the holder's own status map.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "model/tavrik_sound_model_fex.h"
#include "support/model_builder.h"
#include "support/v5_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The converter allocates the output with malloc and the caller must free it. The bytes are copied
// into a vector first, so the tests need not track the buffer.
Bytes convertedFile(const Bytes& v5) {
    uint8_t* out = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(ozm_model_convert_v5_to_fex_direct(v5.data(), static_cast<uint32_t>(v5.size()), &out, &size), 0);
    Bytes file(out, out + size);
    free(out);
    return file;
}

// Writes the value low byte first, whatever the host's order: 1000001 is 0x000F4241 and becomes 41
// 42 0F 00. The checked access throws if the field does not lie inside the file.
void put32(Bytes& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}

TEST(SoundModelFEx, StatusMapDiffersFromThePublicOneAtNine) {
    // The position is the internal code and the entry is the status it becomes: 2 gives 6, 8 gives
    // 2 and 11 gives 13. Codes outside 0 to 19 fall back to 1.
    const tavrik_status_type expected[20] = {0, 1, 6, 1, 1, 1, 1, 2, 2, 1, 1, 13, 3, 4, 1, 7, 5, 19, 8, 8};
    for (int c = 0; c < 20; ++c) EXPECT_EQ(convertErrorCode_FEx(c), expected[c]) << c;
    EXPECT_EQ(convertErrorCode_FEx(20), 1);
    EXPECT_EQ(convertErrorCode_FEx(-1), 1);
}

TEST(SoundModelFEx, ReadFromResults) {
    const Bytes v5 = v5w::write(v5w::make_model(2, 1)).bytes;
    const Bytes v501 = convertedFile(v5);

    struct Case {
        const char* what;
        Bytes bytes;
        tavrik_status_type expect;
    };
    std::vector<Case> cases;
    cases.push_back({"version 5", v5, 0});
    cases.push_back({"version 501", v501, 0});
    Bytes v4 = v5;
    // The version sits at offset 8 and the payload length at offset 4, after the four magic bytes.
    // Each damaged copy changes one thing, so its status has a single cause.
    put32(v4, 8, 4);
    cases.push_back({"version 4", v4, 6});
    Bytes v7 = v5;
    put32(v7, 8, 7);
    cases.push_back({"version 7", v7, 6});
    Bytes magic = v5;
    magic[3] ^= 0x80;
    cases.push_back({"bad magic", magic, 1});
    Bytes payload = v5;
    put32(payload, 4, 1000001);
    cases.push_back({"payload over the limit", payload, 1});
    // The header still announces the full payload, so the missing bytes must be noticed from the
    // size passed in.
    cases.push_back({"version 5 cut short", Bytes(v5.begin(), v5.end() - 4), 1});
    cases.push_back({"version 501 cut short", Bytes(v501.begin(), v501.end() - 8), 1});
    // Eight bytes end just before the version field, so the version cannot be judged and the
    // result is 1, not 6.
    cases.push_back({"header cut short", Bytes(v5.begin(), v5.begin() + 8), 1});
    // Invalid data (9) reads as 1 here, not 23.
    v5w::File corrupt = v5w::write(v5w::make_model(2, 1));
    // The damage lies in the model data while header and length stay correct, so the load gets as
    // far as the content checks.
    corrupt.put16(corrupt.pos("615"), 1000);
    cases.push_back({"version 5 failing its checks", corrupt.bytes, 1});
    Bytes badConverted = v501;
    badConverted[12 + 28 + 4] = 99;  // L
    cases.push_back({"version 501 failing its checks", badConverted, 1});

    // Both entry points must agree on each input. Each gets a fresh holder, so no result depends
    // on an earlier load.
    for (Case& c : cases) {
        TavrikSoundModel_FEx model;
        EXPECT_EQ(model.readFrom(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.expect) << c.what;
        TavrikSoundModel_FEx again;
        EXPECT_EQ(again.readFromAndConvertIfNeed(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.expect)
            << c.what;
    }
    TavrikSoundModel_FEx model;
    EXPECT_EQ(model.readFrom(nullptr, 100), 2);
    // A conversion whose layout misses its size estimate returns 8, read as 2.
    EXPECT_EQ(convertErrorCode_FEx(8), 2);
}

TEST(SoundModelFEx, HoldsTheConvertedBytesAndTheVersion5Copy) {
    const Bytes v5 = v5w::write(v5w::make_model(3, 2)).bytes;
    const Bytes v501 = convertedFile(v5);
    TavrikSoundModel_FEx model;
    ASSERT_EQ(model.readFrom(const_cast<uint8_t*>(v5.data()), static_cast<uint32_t>(v5.size())), 0);
    EXPECT_FALSE(isInvalidModelVersion(model.getModel()));
    // Compared with a separate conversion of the same file, so the holder must store exactly what
    // the converter produces.
    ASSERT_EQ(model.getConvertedSize(), v501.size());
    EXPECT_EQ(memcmp(model.getConvertedData(), v501.data(), v501.size()), 0);
    ASSERT_EQ(model.getOriginalSize(), v5.size());
    EXPECT_EQ(memcmp(model.getOriginalData(), v5.data(), v5.size()), 0);
    EXPECT_EQ(model.getNumKeywords(), 3);
    // The record points into the holder's own converted copy.
    const uint8_t* names = reinterpret_cast<const uint8_t*>(model.getModel()->body.keyword_model.keyword_spells);
    EXPECT_GE(names, model.getConvertedData());
    EXPECT_LT(names, model.getConvertedData() + model.getConvertedSize());

    // A converted file loads directly; the version-5 copy is then empty.
    Bytes direct = v501;
    // The same holder is loaded again. The new model has to replace the old one fully, including
    // the version-5 copy that this kind of file does not supply.
    ASSERT_EQ(model.readFrom(direct.data(), static_cast<uint32_t>(direct.size())), 0);
    EXPECT_EQ(model.getOriginalSize(), 0u);
    EXPECT_EQ(model.getOriginalData(), nullptr);
    EXPECT_EQ(model.getNumKeywords(), 3);

    // A failed load leaves nothing usable behind; dealloc clears everything.
    Bytes v4 = v5;
    put32(v4, 8, 4);
    // The holder had a working model before this call, so the zeros below show that a failed load
    // also discards the earlier one.
    EXPECT_EQ(model.readFrom(v4.data(), static_cast<uint32_t>(v4.size())), 6);
    EXPECT_EQ(model.getNumKeywords(), 0);
    EXPECT_EQ(model.getConvertedSize(), 0u);
    model.dealloc();
    EXPECT_EQ(model.getModel(), nullptr);
    EXPECT_EQ(model.getNumKeywords(), 0);
    char name[200];
    // With no model loaded, even id 0 is refused, and the lookup answers -1 rather than following
    // a null record.
    EXPECT_EQ(model.getKeywordSpell(0, name), 2);
    EXPECT_EQ(model.findKeywordIdByName("hey tavrik"), -1);
}

TEST(SoundModelFEx, EnsembleModelLoadsWithoutItsFlag) {
    v5w::Model m = v5w::make_model(2, 0);
    v5w::make_ensemble(m);
    Bytes v5 = v5w::write(m).bytes;
    TavrikSoundModel_FEx model;
    ASSERT_EQ(model.readFrom(v5.data(), static_cast<uint32_t>(v5.size())), 0);
    EXPECT_EQ(model.getConvertedData()[12 + 28 + 42], 0);  // where version 5 keeps the flag at 38
    EXPECT_EQ(model.getModel()->body.configuration.reserved, 0);
    EXPECT_EQ(model.findKeywordIdByName(m.keywords[1].name.c_str()), 1);
}

TEST(SoundModelFEx, KeywordSpellAndFindByName) {
    tsm_test::SimpleModelOptions o;
    o.keywords = 3;
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(o);
    // The duplicate name tests which id a lookup returns, and the 250 characters exceed the
    // 200-byte buffer that the getter fills.
    spec.keyword_names = {"alpha", std::string(250, 'z'), "alpha"};
    Bytes v5 = tsm_test::build_model_bytes(spec);
    ASSERT_FALSE(v5.empty());
    TavrikSoundModel_FEx model;
    ASSERT_EQ(model.readFrom(v5.data(), static_cast<uint32_t>(v5.size())), 0);

    char name[200];
    memset(name, 'x', sizeof(name));
    EXPECT_EQ(model.getKeywordSpell(0, name), 0);
    EXPECT_STREQ(name, "alpha");
    // The name takes bytes 0 to 4 and the NUL byte 5, so byte 6 is the first one left untouched.
    EXPECT_EQ(name[6], 'x');  // bytes after the NUL are left as they were
    EXPECT_EQ(model.getKeywordSpell(1, name), 0);
    EXPECT_EQ(std::string(name), std::string(199, 'z'));  // cut at 199 characters
    // The valid ids are 0 to 2, so these two calls lie just outside either end.
    EXPECT_EQ(model.getKeywordSpell(-1, name), 2);
    EXPECT_EQ(model.getKeywordSpell(3, name), 2);
    EXPECT_EQ(model.getKeywordSpell(0, nullptr), 2);

    EXPECT_EQ(model.findKeywordIdByName("alpha"), 0);  // the first of two
    EXPECT_EQ(model.findKeywordIdByName(std::string(199, 'z').c_str()), 1);  // as the getter returns it
    EXPECT_EQ(model.findKeywordIdByName("beta"), -1);
    EXPECT_EQ(model.findKeywordIdByName(nullptr), -1);
}

}  // namespace

namespace {

// The converted form doubles the physical-state parameters: a version-5 model
// inside its payload limit can convert into a file beyond it, which neither
// the decoder nor the holder accepts.
TEST(SoundModelFEx, ConvertedFormBeyondThePayloadLimitIsRefused) {
    tsm_test::SimpleModelOptions o;
    o.gaussians_per_state = 1000;  // G = 4000 rows of 80 values
    const Bytes v5 = tsm_test::build_model_bytes(tsm_test::simple_model_spec(o));
    ASSERT_FALSE(v5.empty());
    // Shows that the version-5 file itself is acceptable, so the refusal below must come from the
    // size after conversion.
    ASSERT_LE(ozm_rd_u32(v5.data() + 4), OZM_MAX_PAYLOAD_BYTES);
    uint8_t* out = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(ozm_model_convert_v5_to_fex_direct(v5.data(), static_cast<uint32_t>(v5.size()), &out, &size), 0);
    EXPECT_GT(size, OZM_MAX_PAYLOAD_BYTES);
    _OZM_ModelType_FEx record{};
    // Conversion itself succeeds and the decoder then rejects the result with 9. The holder takes
    // the same path and maps 9 to 1, which is the status expected at the end.
    EXPECT_EQ(ozm_model_decoder_FEx_len(out, size, &record), 9);
    free(out);
    TavrikSoundModel_FEx model;
    Bytes copy = v5;
    EXPECT_EQ(model.readFrom(copy.data(), static_cast<uint32_t>(copy.size())), 1);
}

}  // namespace
