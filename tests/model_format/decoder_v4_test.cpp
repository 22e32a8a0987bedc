/*
 * Checks the decoding of version 1 to 4 model files by writing a model from a seeded spec,
 * decoding it and comparing the result with that spec. The writer also reports a layout of
 * body-relative positions, so pointers are checked for where they stand in the blob as well as for
 * what they read. Decoded structures point into the blob instead of owning copies, so the blob has
 * to outlive the comparison. The refusal tests break a value, an offset or the length of a good
 * file and expect OZM_ERR_INVALID.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "model_format/ozm_decoder_v4.h"
#include "model_format/ozm_model.h"
#include "support/v4_writer.h"

using tsm_test::V4FillerSpec;
using tsm_test::V4Layout;
using tsm_test::V4Spec;

namespace {

// The blob in a heap block of exactly its size, so a read past it is caught
// by the address sanitizer.
struct ExactBlob {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
    // Copies the first n bytes of v, so n may be smaller than v.size() to cut the blob short but
    // must not exceed it. For n = 0 one byte is allocated while size stays 0, which still gives
    // the decoder a non-null address.
    explicit ExactBlob(const std::vector<uint8_t>& v, size_t n) : bytes(new uint8_t[n ? n : 1]), size(n) {
        memcpy(bytes.get(), v.data(), n);
    }
    // Skips the 12-byte global header, so it is right only for a blob that starts with one.
    // EveryTruncationIsRefused stores the bare body and passes bytes.get() instead.
    const uint8_t* body() const { return bytes.get() + 12; }
};

// Uses memcpy because an array in the blob may stand at an address that is not aligned for T. With
// n = 0 the pointer is not read, so an empty array equals an empty vector.
template <typename T>
std::vector<T> read_array(const void* p, size_t n) {
    std::vector<T> v(n);
    if (n) memcpy(v.data(), p, n * sizeof(T));
    return v;
}

// Compares one filler block with its spec. Entries b[1] to b[5] are body-relative positions; b[0]
// is not used, which keeps each index equal to the number in the field's name.
void expect_filler(const V4FillerSpec& s, const _OZM_FillerModelTypeV4& f, const uint8_t* body,
                   const size_t* b) {
    EXPECT_EQ(s.f0, f.f0);
    EXPECT_EQ(s.f1, f.f1);
    EXPECT_EQ(s.f2, f.f2);
    EXPECT_EQ(s.f3, f.f3);
    EXPECT_EQ(s.f4, f.f4);
    EXPECT_EQ(s.f5, f.f5);
    EXPECT_EQ(s.f6, f.f6);
    EXPECT_EQ(body + b[1], f.b1);
    EXPECT_EQ(body + b[2], reinterpret_cast<const uint8_t*>(f.b2));
    EXPECT_EQ(body + b[3], reinterpret_cast<const uint8_t*>(f.b3));
    EXPECT_EQ(body + b[4], f.b4);
    EXPECT_EQ(body + b[5], f.b5);
    // b1 is read with a fixed 80 elements, so the spec's vector must hold 80 as well. The other
    // arrays take their length from the spec.
    EXPECT_EQ(s.b1, read_array<uint8_t>(f.b1, 80));
    EXPECT_EQ(s.b2, read_array<int16_t>(f.b2, s.b2.size()));
    EXPECT_EQ(s.b3, read_array<int16_t>(f.b3, s.b3.size()));
    EXPECT_EQ(s.b4, read_array<uint8_t>(f.b4, s.b4.size()));
    EXPECT_EQ(s.b5, read_array<uint8_t>(f.b5, s.b5.size()));
}

// Here body must be the address the decoder was given, since pointers are compared as body plus a
// layout position. EXPECT instead of ASSERT lets one run report every field that differs.
void expect_model(const V4Spec& s, const V4Layout& l, const _OZM_ModelTypeV4& m, const uint8_t* body) {
    EXPECT_EQ(s.model_type, m.header.model_type);
    const uint32_t offsets[6] = {m.header.keyword_configuration_offset, m.header.user_configuration_offset,
                                 m.header.keyword_model_offset,         m.header.filler_model_offset,
                                 m.header.user_model_offset,            m.header.impostor_model_offset};
    // The layout counts from the start of the body, the stored offsets from the end of the 28-byte
    // header (model type and six offsets, 7 words of 4 bytes). A section at body position 28
    // therefore has the stored offset 0.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(l.section[i] - 28, offsets[i]) << i;

    const _OZM_KeywordConfigurationTypeV4& c = m.keyword_configuration;
    const uint16_t cs[6] = {c.c0, c.c1, c.c2, c.c3, c.c4, c.c5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(s.c[i], cs[i]) << i;
    EXPECT_EQ(s.c6, c.c6);
    EXPECT_EQ(s.c7, c.c7);
    EXPECT_EQ(s.c8, c.c8);
    EXPECT_EQ(s.c9, c.c9);
    EXPECT_EQ(s.c10, c.c10);
    EXPECT_EQ(s.c11, c.c11);
    EXPECT_EQ(s.c12, c.c12);
    EXPECT_EQ(s.c13, c.c13);
    EXPECT_EQ(body + l.table1, reinterpret_cast<const uint8_t*>(c.table1));
    EXPECT_EQ(body + l.table2, c.table2);
    EXPECT_EQ(s.table1, read_array<uint16_t>(c.table1, s.table1.size()));
    EXPECT_EQ(s.table2, read_array<uint8_t>(c.table2, s.table2.size()));

    const _OZM_UserConfigurationTypeV4& d = m.user_configuration;
    const uint16_t ds[4] = {d.d0, d.d1, d.d2, d.d3};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.d[i], ds[i]) << i;
    EXPECT_EQ(s.d4, d.d4);
    EXPECT_EQ(s.d5, d.d5);
    EXPECT_EQ(body + l.table3, reinterpret_cast<const uint8_t*>(d.table3));
    EXPECT_EQ(s.table3, read_array<uint16_t>(d.table3, s.table3.size()));

    const _OZM_KeywordModelTypeV4& k = m.keyword_model;
    EXPECT_EQ(s.keyword_magic, k.magic);
    EXPECT_EQ(s.k0, k.k0);
    EXPECT_EQ(s.k1, k.k1);
    EXPECT_EQ(s.k2, k.k2);
    EXPECT_EQ(s.k3, k.k3);
    EXPECT_EQ(s.k4, k.k4);
    EXPECT_EQ(s.k5, k.k5);
    EXPECT_EQ(s.k6, k.k6);
    EXPECT_EQ(s.k7, k.k7);
    EXPECT_EQ(s.k8, k.k8);
    EXPECT_EQ(s.k9, k.k9);
    EXPECT_EQ(s.k10, k.k10);
    // Slot 0 stays null so that the index equals the number in the array's name, as it does in
    // l.a.
    const void* arrays[10] = {nullptr, k.a1, k.a2, k.a3, k.a4, k.a5, k.a6, k.a7, k.a8, k.a9};
    for (int i = 1; i <= 9; ++i) EXPECT_EQ(body + l.a[i], arrays[i]) << "a" << i;
    EXPECT_EQ(s.a1, read_array<uint16_t>(k.a1, s.a1.size()));
    EXPECT_EQ(s.a2, read_array<uint8_t>(k.a2, s.a2.size()));
    EXPECT_EQ(s.a3, read_array<uint8_t>(k.a3, s.a3.size()));
    EXPECT_EQ(s.a4, read_array<uint32_t>(k.a4, s.a4.size()));
    EXPECT_EQ(s.a5, read_array<uint16_t>(k.a5, s.a5.size()));
    EXPECT_EQ(s.a6, read_array<uint8_t>(k.a6, s.a6.size()));
    EXPECT_EQ(s.a7, read_array<uint16_t>(k.a7, s.a7.size()));
    EXPECT_EQ(s.a8, read_array<uint16_t>(k.a8, s.a8.size()));
    EXPECT_EQ(s.a9, read_array<uint16_t>(k.a9, s.a9.size()));
    // The keyword model carries a filler block of its own besides the separate filler section.
    // Reading one in place of the other would show up in the pointers.
    expect_filler(s.embedded, k.filler, body, l.embedded_b);
    expect_filler(s.filler, m.filler_model, body, l.filler_b);

    EXPECT_EQ(s.user_magic, m.user_model.magic);
    EXPECT_EQ(s.user_values[0], m.user_model.count);
    EXPECT_EQ(s.user_values[1], m.user_model.value1);
    EXPECT_EQ(s.user_values[2], m.user_model.value2);
    // For this array and the impostor array below only the address is compared, not the contents.
    EXPECT_EQ(body + l.user_array, m.user_model.data);
    EXPECT_EQ(s.impostor_magic, m.impostor_model.magic);
    EXPECT_EQ(s.impostor_values[0], m.impostor_model.count);
    EXPECT_EQ(s.impostor_values[1], m.impostor_model.value1);
    EXPECT_EQ(s.impostor_values[2], m.impostor_model.value2);
    EXPECT_EQ(body + l.impostor_array, m.impostor_model.data);
}

// Ties the model to ozm_model_destroy, so it is released even when an ASSERT leaves the test
// early. The preset 5 does not fix the format: the decoder replaces it with the version in the
// file's global header.
struct Decoded {
    std::unique_ptr<_OZM_ModelType, void (*)(_OZM_ModelType*)> model{ozm_model_create(5), ozm_model_destroy};
};

}  // namespace

TEST(DecoderV4, EveryFieldReadsBackForVersions3And4) {
    for (uint32_t version : {3u, 4u}) {
        const V4Spec spec = tsm_test::make_v4_spec(100 + version);
        V4Layout layout;
        const std::vector<uint8_t> file = tsm_test::write_v4_model(spec, version, &layout);
        ExactBlob blob(file, file.size());

        // Through the top-level decoder, which reads the global header.
        Decoded d;
        ASSERT_EQ(OZM_OK, ozm_model_decoder_len(blob.bytes.get(), blob.size, d.model.get())) << version;
        EXPECT_EQ(version, d.model->model_version);
        EXPECT_EQ(file.size() - 12, d.model->payload_bytes);
        expect_model(spec, layout, d.model->body.v4, blob.body());

        // And the body reader on its own, with and without a length.
        _OZM_ModelTypeV4 m;
        // Zeroed first, so that a field the reader fails to set shows as zero and not as leftover
        // stack bytes.
        memset(&m, 0, sizeof(m));
        ASSERT_EQ(OZM_OK, ozm_model_decoder_v4_len(blob.body(), blob.size - 12, &m));
        expect_model(spec, layout, m, blob.body());
        // This form takes no length, so it is given a complete body. Only its return code is
        // looked at, as m already holds the result of the call before.
        ASSERT_EQ(OZM_OK, ozm_model_decoder_v4(blob.body(), &m));
    }
}

// Only acceptance by the top-level decoder is checked for these two versions; no field is
// compared.
TEST(DecoderV4, VersionsOneAndTwoReachTheSameReader) {
    for (uint32_t version : {1u, 2u}) {
        const std::vector<uint8_t> file = tsm_test::write_v4_model(tsm_test::make_v4_spec(7), version);
        Decoded d;
        EXPECT_EQ(OZM_OK, ozm_model_decoder_len(file.data(), static_cast<uint32_t>(file.size()), d.model.get()));
    }
}

TEST(DecoderV4, BadMagicsGive9) {
    struct Case {
        const char* what;
        // A pointer to member selects the magic to change, so each case breaks one section and
        // leaves the other magics valid.
        uint32_t V4Spec::*field;
        uint32_t value;
    } cases[] = {
        {"keyword", &V4Spec::keyword_magic, 0x05399674u},
        {"user", &V4Spec::user_magic, 0x8738u},
        {"impostor starting like a user model", &V4Spec::impostor_magic, 0x8737u},
    };
    for (const Case& c : cases) {
        V4Spec spec = tsm_test::make_v4_spec(3);
        spec.*c.field = c.value;
        const std::vector<uint8_t> file = tsm_test::write_v4_model(spec, 3);
        Decoded d;
        EXPECT_EQ(OZM_ERR_INVALID, ozm_model_decoder_len(file.data(), static_cast<uint32_t>(file.size()),
                                                         d.model.get()))
            << c.what;
    }
}

// Sections are found by their offsets alone, so two of them may share bytes. The file is written
// twice, first for the layout and then with changed offsets. The positions still hold the second
// time because s2 differs in array contents, not in sizes.
TEST(DecoderV4, OverlappingSectionsDecode) {
    const V4Spec spec = tsm_test::make_v4_spec(5);
    V4Layout layout;
    tsm_test::write_v4_model(spec, 4, &layout);
    // The filler model offset points at the filler block inside the keyword
    // model; the impostor offset at the user model's array, which the test
    // makes look like an impostor section.
    V4Spec s2 = spec;
    // In little-endian order the bytes 38 87 00 00 read as 0x8738, the impostor magic expected
    // further down.
    s2.user_array[0] = 0x38;
    s2.user_array[1] = 0x87;
    s2.user_array[2] = 0;
    s2.user_array[3] = 0;
    uint32_t offsets[6];
    for (int i = 0; i < 6; ++i) offsets[i] = static_cast<uint32_t>(layout.section[i] - 28);
    // The filler's fixed fields take the 16 bytes before b1, so going back 16 gives the start of
    // the embedded block. Taking off 28 more turns the body position into a stored offset.
    offsets[3] = static_cast<uint32_t>(layout.embedded_b[1] - 16 - 28);
    offsets[5] = static_cast<uint32_t>(layout.user_array - 28);
    const std::vector<uint8_t> file = tsm_test::write_v4_model(s2, 4, nullptr, offsets);
    ExactBlob blob(file, file.size());
    Decoded d;
    ASSERT_EQ(OZM_OK, ozm_model_decoder_len(blob.bytes.get(), blob.size, d.model.get()));
    const _OZM_ModelTypeV4& m = d.model->body.v4;
    expect_filler(spec.embedded, m.filler_model, blob.body(), layout.embedded_b);
    EXPECT_EQ(0x8738u, m.impostor_model.magic);
    // The magic and three 4-byte values take 16 bytes, so the impostor's data starts 16 bytes into
    // the user array.
    EXPECT_EQ(blob.body() + layout.user_array + 16, m.impostor_model.data);
}

TEST(DecoderV4, EveryTruncationIsRefused) {
    V4Layout layout;
    const std::vector<uint8_t> file = tsm_test::write_v4_model(tsm_test::make_v4_spec(11), 4, &layout);
    // The last section's array runs to the end, so every body that holds the
    // impostor section's 16 fixed bytes decodes; every shorter one fails
    // without reading past its end.
    const size_t needed = layout.section[5] + 16;
    // The range includes the full body, so both sides of the limit are tried: needed - 1 is
    // refused and needed is accepted.
    for (size_t n = 0; n <= file.size() - 12; ++n) {
        // The temporary vector leaves out the global header, so the body starts at bytes.get() and
        // the block ends right after its nth byte.
        ExactBlob blob(std::vector<uint8_t>(file.begin() + 12, file.end()), n);
        _OZM_ModelTypeV4 m;
        memset(&m, 0, sizeof(m));
        const int32_t rc = ozm_model_decoder_v4_len(blob.bytes.get(), static_cast<uint32_t>(n), &m);
        EXPECT_EQ(n < needed ? OZM_ERR_INVALID : OZM_OK, rc) << n;
    }
    // The top-level decoder refuses a payload larger than the blob.
    Decoded d;
    // The header still declares file.size() - 12 payload bytes, but only file.size() - 13 follow
    // it.
    EXPECT_EQ(OZM_ERR_INVALID, ozm_model_decoder_len(file.data(), static_cast<uint32_t>(file.size() - 1),
                                                     d.model.get()));
}

TEST(DecoderV4, NegativeSignedCountsAndFarOffsetsGive9) {
    {
        V4Spec spec = tsm_test::make_v4_spec(13);
        // Only the number changes; the spec's arrays keep their lengths, so the negative count is
        // the one thing wrong with the file.
        spec.filler.f1 = -1;  // y
        const std::vector<uint8_t> file = tsm_test::write_v4_model(spec, 4);
        Decoded d;
        EXPECT_EQ(OZM_ERR_INVALID, ozm_model_decoder_len(file.data(), static_cast<uint32_t>(file.size()),
                                                         d.model.get()));
    }
    {
        V4Spec spec = tsm_test::make_v4_spec(13);
        // This is the lowest 16-bit value, whose negation does not fit in 16 bits. It sits in the
        // filler inside the keyword model, so it must be caught there too.
        spec.embedded.f3 = -32768;  // z
        const std::vector<uint8_t> file = tsm_test::write_v4_model(spec, 4);
        Decoded d;
        EXPECT_EQ(OZM_ERR_INVALID, ozm_model_decoder_len(file.data(), static_cast<uint32_t>(file.size()),
                                                         d.model.get()));
    }
    {
        // Counts read from the blob that reach far past its end.
        V4Spec spec = tsm_test::make_v4_spec(13);
        V4Layout layout;
        std::vector<uint8_t> file = tsm_test::write_v4_model(spec, 4, &layout);
        // c0 is the first field of the keyword configuration, and the 12 turns its body position
        // into a file position. Two 0xFF bytes make it 65535.
        const size_t c0_at = 12 + layout.section[0];
        file[c0_at] = 0xFF;
        file[c0_at + 1] = 0xFF;
        Decoded d;
        EXPECT_EQ(OZM_ERR_INVALID, ozm_model_decoder_len(file.data(), static_cast<uint32_t>(file.size()),
                                                         d.model.get()));
    }
    // Word 0 of the body is the model type, so words 1 to 6 are the section offsets, each broken
    // alone.
    for (int word = 1; word <= 6; ++word) {
        // Added to the 28 header bytes in 32 bits, 0xFFFFFFFF wraps to 27 and 0xFFFFFFE4 to 0,
        // both inside the body, so a range check on the wrapped sum would let them through.
        // 2000000 does not wrap and lies past the end.
        for (uint32_t offset : {0xFFFFFFFFu, 0xFFFFFFE4u, 2000000u}) {
            std::vector<uint8_t> file = tsm_test::write_v4_model(tsm_test::make_v4_spec(13), 4);
            memcpy(&file[12 + 4 * word], &offset, 4);
            Decoded d;
            EXPECT_EQ(OZM_ERR_INVALID, ozm_model_decoder_len(file.data(), static_cast<uint32_t>(file.size()),
                                                             d.model.get()))
                << word << " " << offset;
        }
    }
}

// Each section decoder gets the start of its own section and fills its part of the shared m.
// Together the calls must give the same model as the whole-body reader.
TEST(DecoderV4, SectionDecodersOnTheirOwn) {
    const V4Spec spec = tsm_test::make_v4_spec(17);
    V4Layout layout;
    const std::vector<uint8_t> file = tsm_test::write_v4_model(spec, 4, &layout);
    const uint8_t* body = file.data() + 12;
    _OZM_ModelTypeV4 m;
    memset(&m, 0, sizeof(m));
    EXPECT_EQ(OZM_OK, ozm_model_header_decoder_v4(body, &m));
    EXPECT_EQ(OZM_OK, ozm_model_keyword_configuration_decoder_v4(body + layout.section[0], &m));
    EXPECT_EQ(OZM_OK, ozm_model_user_configuration_decoder_v4(body + layout.section[1], &m));
    EXPECT_EQ(OZM_OK, ozm_model_keyword_model_decoder_v4(body + layout.section[2], &m));
    EXPECT_EQ(OZM_OK, ozm_model_filler_model_decoder_v4(body + layout.section[3], &m));
    EXPECT_EQ(OZM_OK, ozm_model_user_model_decoder_v4(body + layout.section[4], &m));
    EXPECT_EQ(OZM_OK, ozm_model_impostor_model_decoder_v4(body + layout.section[5], &m));
    expect_model(spec, layout, m, body);
    // Each section decoder reads its own magic only.
    EXPECT_EQ(OZM_ERR_INVALID, ozm_model_user_model_decoder_v4(body + layout.section[5], &m));
    EXPECT_EQ(OZM_ERR_INVALID, ozm_model_impostor_model_decoder_v4(body + layout.section[4], &m));
    EXPECT_EQ(OZM_ERR_INVALID, ozm_model_keyword_model_decoder_v4(body + layout.section[3], &m));
    EXPECT_EQ(OZM_ERR_NULL, ozm_model_decoder_v4(nullptr, &m));
    EXPECT_EQ(OZM_ERR_NULL, ozm_model_decoder_v4(body, nullptr));
}

// Seeds of the fuzz target: run with TSM_WRITE_FUZZ_CORPUS=fuzz/corpus.
TEST(DecoderV4, WritesFuzzSeeds) {
    // The skip returns from the test, so an ordinary run writes no seeds.
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "TSM_WRITE_FUZZ_CORPUS not set";
    const char* target = "ozm_model_decoder_v4";
    EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "v4", tsm_test::write_v4_model(tsm_test::make_v4_spec(1), 4)));
    EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "v3", tsm_test::write_v4_model(tsm_test::make_v4_spec(2), 3)));
    // A refused file serves as a seed too, here with the impostor magic that BadMagicsGive9
    // rejects.
    V4Spec bad = tsm_test::make_v4_spec(3);
    bad.impostor_magic = 0x8737u;
    EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "v3_bad_impostor", tsm_test::write_v4_model(bad, 3)));
    V4Layout layout;
    const V4Spec spec = tsm_test::make_v4_spec(4);
    tsm_test::write_v4_model(spec, 4, &layout);
    uint32_t offsets[6];
    for (int i = 0; i < 6; ++i) offsets[i] = static_cast<uint32_t>(layout.section[i] - 28);
    // Shares the embedded filler block as OverlappingSectionsDecode does, but leaves the impostor
    // offset in place.
    offsets[3] = static_cast<uint32_t>(layout.embedded_b[1] - 16 - 28);
    EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "v4_overlap", tsm_test::write_v4_model(spec, 4, nullptr, offsets)));
}
