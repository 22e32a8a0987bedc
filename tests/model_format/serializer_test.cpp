// Version-5 serializer: setter-built and writer-made models round-trip through
// the decoder byte for byte, gapped layouts come out canonical, and models the
// writer cannot produce are refused before anything is written.
#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "model_format/edit_support.h"
#include "model_format/ozm_model.h"
#include "model_format/ozm_serializer_v5.h"
#include "model_format/ozm_setters_v5.h"
#include "support/model_builder.h"
#include "support/v5_writer.h"

namespace {

using tsm_test::ModelSpec;
using tsm_test::SimpleModelOptions;

// Decodes `bytes` (which must outlive the model) into a fresh container.
_OZM_ModelType* decode(const std::vector<uint8_t>& bytes, int32_t* rc) {
    _OZM_ModelType* m = ozm_model_create(5);
    *rc = ozm_model_decoder_len(bytes.data(), static_cast<uint32_t>(bytes.size()), m);
    return m;
}

// Decodes and serializes again; the second output must equal the input.
void expectDecodeReserializeIdentity(const std::vector<uint8_t>& bytes) {
    int32_t rc = -1;
    _OZM_ModelType* m = decode(bytes, &rc);
    ASSERT_EQ(rc, 0);
    const std::vector<uint8_t> again = tsm_test::serialize_model(m);
    EXPECT_EQ(again, bytes);
    ozm_model_destroy(m);
}

SimpleModelOptions shape(int K, int U, std::vector<std::pair<int, int>> pairs, uint16_t D, uint16_t Du,
                         bool background) {
    // Pairs are (user, keyword): {1, 2} ties user 1 to keyword 2, so the first number stays below
    // U and the second below K. Options not named here keep the defaults of SimpleModelOptions.
    SimpleModelOptions o;
    o.keywords = K;
    o.users = U;
    o.pairs = pairs;
    o.kps_dimension = D;
    o.ups_dimension = Du;
    o.background_states = background;
    return o;
}

// Row lengths 79, 39, 13 and 7 are not multiples of 4, so their rows carry zero padding (79 to 80,
// 39 to 40, 13 to 16, 7 to 8), while 8 and 4 need none.
TEST(SerializerV5, SetterBuiltModelsDecodeAndReserializeToTheSameBytes) {
    const SimpleModelOptions shapes[] = {
        shape(1, 0, {}, 79, 39, true),
        shape(1, 0, {}, 8, 4, false),
        shape(2, 1, {{0, 1}}, 79, 39, true),
        shape(3, 2, {{0, 0}, {1, 0}, {1, 2}}, 13, 7, true),
    };
    for (const SimpleModelOptions& o : shapes) {
        SCOPED_TRACE("K=" + std::to_string(o.keywords) + " U=" + std::to_string(o.users));
        const std::vector<uint8_t> bytes = tsm_test::build_model_bytes(tsm_test::simple_model_spec(o));
        ASSERT_FALSE(bytes.empty());
        // The 12 bytes ahead of the payload, the 28-byte header and the 40-byte configuration come
        // off first: 28 is not a multiple of 8, so the check applies to what follows them.
        EXPECT_EQ((bytes.size() - 12 - 68) % 8, 0u);  // sections of whole multiples of 8
        expectDecodeReserializeIdentity(bytes);
    }
}

TEST(SerializerV5, WriterModelsOfEveryShapeComeBackByteForByte) {
    for (int K = 1; K <= 3; ++K) {
        for (int U = 0; U <= 2; ++U) {
            SCOPED_TRACE("K=" + std::to_string(K) + " U=" + std::to_string(U));
            // Decoded arrays point into the input, so the bytes have to last through the whole
            // helper; the result of write lives until this full expression ends.
            expectDecodeReserializeIdentity(v5w::write(v5w::make_model(K, U)).bytes);
        }
    }
}

TEST(SerializerV5, GappedSectionOffsetsAreWrittenCanonically) {
    v5w::Model spec = v5w::make_model(2, 2);
    spec.feature_kind = 0x10001;
    spec.reserved_word = 0xCAFEF00Du;
    spec.config_reserved = 0x5A;
    // The canonical file is written before the gaps are set but after the three words above, so
    // the two files differ by layout alone, and those words must survive decoding and serializing
    // for the final comparison to hold.
    const std::vector<uint8_t> canonical = v5w::write(spec).bytes;
    spec.gap_config = 4;
    spec.gap[0] = 8;
    spec.gap[1] = 16;
    spec.gap[2] = 24;
    spec.gap[3] = 8;
    const std::vector<uint8_t> gapped = v5w::write(spec).bytes;
    // Shows that the gaps reached the file; with two equal files the checks below would hold
    // without testing anything.
    ASSERT_GT(gapped.size(), canonical.size());

    int32_t rc = -1;
    _OZM_ModelType* m = decode(gapped, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ozm_model_get_size(m), canonical.size());
    const std::vector<uint8_t> out = tsm_test::serialize_model(m);
    EXPECT_EQ(out, canonical);
    // The model record now holds the canonical offsets and payload.
    const _OZM_HeaderTypeV5& h = m->body.v5.header;
    // Offsets count from the start of the payload, 12 bytes into the file. The configuration
    // follows the 28-byte header, and the keyword states follow its 40 bytes: 28 + 40 = 68.
    EXPECT_EQ(h.configuration_offset, 28u);
    EXPECT_EQ(h.keyword_physical_state_offset, 68u);
    EXPECT_EQ(m->payload_bytes, canonical.size() - 12);
    ozm_model_destroy(m);
}

TEST(SerializerV5, RewritesMagicsAndReservedWordsAndIsRepeatable) {
    const std::vector<uint8_t> bytes = v5w::write(v5w::make_model(1, 1)).bytes;
    int32_t rc = -1;
    _OZM_ModelType* m = decode(bytes, &rc);
    ASSERT_EQ(rc, 0);
    _OZM_ModelTypeV5& b = m->body.v5;
    // `b` refers to the record inside the model, so these writes spoil what the serializer starts
    // from. Counts are left alone, as the array lengths follow from them.
    b.keyword_physical_state.magic = 0;
    b.user_physical_state.magic = 0;
    b.keyword_model.magic = 0;
    b.user_model.magic = 0;
    b.keyword_physical_state.reserved[1] = 7;
    b.user_physical_state.reserved[2] = 9;
    m->magic_number = 0;
    m->payload_bytes = 3;
    const std::vector<uint8_t> first = tsm_test::serialize_model(m);
    // Equality with the untouched input means that the serializer replaced the magics, reserved
    // words and payload length instead of copying them. The checks after it show the same repairs
    // in the model record, so serializing changes the model it is given.
    EXPECT_EQ(first, bytes);
    EXPECT_EQ(m->magic_number, OZM_MAGIC_NUMBER);
    EXPECT_EQ(m->payload_bytes, bytes.size() - 12);
    EXPECT_EQ(b.keyword_physical_state.magic, OZM_V5_KEYWORD_PHYSICAL_STATE_MAGIC);
    EXPECT_EQ(b.user_physical_state.magic, OZM_V5_USER_PHYSICAL_STATE_MAGIC);
    EXPECT_EQ(b.keyword_model.magic, OZM_V5_KEYWORD_MODEL_MAGIC);
    EXPECT_EQ(b.user_model.magic, OZM_V5_USER_MODEL_MAGIC);
    EXPECT_EQ(b.keyword_physical_state.reserved[1], 0);
    EXPECT_EQ(b.user_physical_state.reserved[2], 0);
    EXPECT_EQ(tsm_test::serialize_model(m), first);
    ozm_model_destroy(m);
}

TEST(SerializerV5, SectionSizesFollowTheFormat) {
    // K = 1, U = 0, no background state: the user model holds only its head,
    // the padded names area (empty) and K impostor flags.
    SimpleModelOptions o = shape(1, 0, {}, 79, 39, false);
    _OZM_ModelType* m = tsm_test::build_model(tsm_test::simple_model_spec(o));
    ASSERT_NE(m, nullptr);
    _OZM_ModelTypeV5* b = &m->body.v5;
    EXPECT_EQ(ozm_model_user_model_get_size_v5(b), 8u);  // r8(6 + 0 + 2)
    EXPECT_EQ(ozm_model_header_get_size_v5(b), 28u);
    EXPECT_EQ(ozm_model_configuration_get_size_v5(b), 40u);
    const uint32_t N = b->keyword_physical_state.num_keyword_physical_states;
    const uint32_t G = b->keyword_physical_state.num_keyword_physical_states_total_gaussian;
    // A 16-byte head, then 4 bytes per state rounded up to 8, then the rows. For 3 states, (12 +
    // 7) / 8 * 8 = 16. A row of dimension 79 is padded to 80 values of 2 bytes, 160 bytes per
    // Gaussian.
    EXPECT_EQ(ozm_model_keyword_physical_state_get_size_v5(b), 16 + (4 * N + 7) / 8 * 8 + 2 * G * 80);
    const uint32_t Nu = b->user_physical_state.num_user_physical_states;
    EXPECT_EQ(Nu, 0u);
    EXPECT_EQ(ozm_model_user_physical_state_get_size_v5(b), 16u);
    const uint32_t total = 28 + 40 + ozm_model_keyword_physical_state_get_size_v5(b) +
                           ozm_model_user_physical_state_get_size_v5(b) + ozm_model_keyword_model_get_size_v5(b) +
                           ozm_model_user_model_get_size_v5(b);
    EXPECT_EQ(ozm_model_get_size_v5(b), total);
    EXPECT_EQ(ozm_model_get_size(m), total + 12);
    ozm_model_destroy(m);
}

TEST(SerializerV5, PaddingAfterAnOddCountOfValuesIsZero) {
    // One more predecessor-list entry leaves the keyword model 6 bytes short of
    // a multiple of 8.
    ModelSpec spec = tsm_test::simple_model_spec();
    // The count and the list have to grow together, because the length of the list is the sum of
    // these counts.
    spec.num_prev_states[0] = 3;
    spec.prev_states.push_back(0);
    const std::vector<uint8_t> bytes = tsm_test::build_model_bytes(spec);
    ASSERT_FALSE(bytes.empty());
    int32_t rc = -1;
    _OZM_ModelType* m = decode(bytes, &rc);
    ASSERT_EQ(rc, 0);
    const _OZM_ModelTypeV5& b = m->body.v5;
    const uint8_t* seeds = reinterpret_cast<const uint8_t*>(b.keyword_model.user_threshold_seeds_per_keywords);
    // The seeds are the last array of the keyword model and take 32 bytes here, so the bytes from
    // `end` to the user model are padding. The subtraction works because the decoded pointer lies
    // inside `bytes`.
    const size_t end = static_cast<size_t>(seeds - bytes.data()) + 32;
    const size_t um = 12 + b.header.user_model_offset;
    // Without this the loop could run zero times and pass without looking at a single padding
    // byte.
    ASSERT_GT(um, end);
    for (size_t i = end; i < um; ++i) EXPECT_EQ(bytes[i], 0) << i;
    ozm_model_destroy(m);
}

TEST(SerializerV5, OtherVersionsAreRefused) {
    _OZM_ModelType* m = ozm_model_create(4);
    // Sixteen bytes have room for the 12-byte head, so a head written before the refusal would
    // show up in out[0] without overrunning the buffer.
    uint8_t out[16];
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(ozm_model_get_size(m), 12u);
    EXPECT_EQ(ozm_model_serializer(m, out), 2);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(ozm_model_serializer(nullptr, out), 7);
    ozm_model_destroy(m);
}

TEST(SerializerV5, NullArrayOfNonZeroLengthIsRefusedBeforeWriting) {
    _OZM_ModelType* m = tsm_test::build_model(tsm_test::simple_model_spec());
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> out(ozm_model_get_size(m), 0xEE);
    m->body.v5.keyword_model.end_states = nullptr;
    EXPECT_EQ(ozm_model_serializer(m, out.data()), 1);
    // The section writer makes the same check itself and does not rely on the whole-model call
    // having made it.
    EXPECT_EQ(ozm_model_keyword_model_serializer_v5(&m->body.v5, out.data()), 1);
    for (uint8_t byte : out) ASSERT_EQ(byte, 0xEE);
    ozm_model_destroy(m);

    // An array that was never set is fine when its length is 0 (no users).
    _OZM_ModelType* fresh = tsm_test::build_model(tsm_test::simple_model_spec());
    ASSERT_NE(fresh, nullptr);
    fresh->body.v5.user_model.update_counters = nullptr;
    fresh->body.v5.user_model.thresholds = nullptr;
    fresh->body.v5.user_model.user_spells = nullptr;
    std::vector<uint8_t> ok(ozm_model_get_size(fresh));
    EXPECT_EQ(ozm_model_serializer(fresh, ok.data()), 0);
    ozm_model_destroy(fresh);
}

TEST(SerializerV5, SizesThatDoNotFitAreRefused) {
    // 65535 Gaussians of dimension 65535: the parameter rows alone need 8 GiB.
    _OZM_ModelType* m = ozm_model_create(5);
    const uint16_t big = 0xFFFF;
    // Both counts are taken because no array has been set that they could outgrow; the refusal
    // comes when the size is worked out. Padded to 65536 values, the rows need 65535 * 65536 * 2 =
    // 8,589,803,520 bytes.
    ASSERT_EQ(ozm_model_set_value(m, 401, &big), 0);
    ASSERT_EQ(ozm_model_set_value(m, 402, &big), 0);
    EXPECT_GT(ozm_model_get_size_v5_u64(&m->body.v5), 0xFFFFFFFFull);
    // There are two failure values: the body and whole-model sizes report 0, while the section
    // size reports 0xFFFFFFFF. A caller has to test for the one that belongs to the function it
    // calls.
    EXPECT_EQ(ozm_model_get_size(m), 0u);
    EXPECT_EQ(ozm_model_get_size_v5(&m->body.v5), 0u);
    EXPECT_EQ(ozm_model_keyword_physical_state_get_size_v5(&m->body.v5), 0xFFFFFFFFu);
    uint8_t out[16];
    EXPECT_EQ(ozm_model_serializer(m, out), 1);
    ozm_model_destroy(m);
}

// The writer takes a body up to the 1,000,000-byte payload the decoder
// accepts and refuses one byte-step past it, so nothing it writes is refused
// when read back.
TEST(SerializerV5, ABodyOverThePayloadLimitIsRefused) {
    const size_t gaussians = edit_test::largestFittingBackground();
    ASSERT_GT(gaussians, 0u);
    for (size_t n : {gaussians, gaussians + 1}) {
        _OZM_ModelType* m = tsm_test::build_model(edit_test::bigBackgroundSpec(n));
        ASSERT_NE(m, nullptr) << n;
        // The limit applies to the body without the 12 bytes in front, hence the v5 size and not
        // ozm_model_get_size.
        const bool fits = ozm_model_get_size_v5_u64(&m->body.v5) <= OZM_MAX_PAYLOAD_BYTES;
        EXPECT_EQ(fits, n == gaussians) << n;
        const uint32_t size = ozm_model_get_size(m);
        std::vector<uint8_t> out(size, 0xEE);
        EXPECT_EQ(ozm_model_serializer(m, out.data()), fits ? 0 : 1) << n;
        EXPECT_EQ(ozm_model_serializer_len(m, out.data(), size), fits ? 0 : 1) << n;
        if (fits) {
            _OZM_ModelType* back = ozm_model_create(5);
            EXPECT_EQ(ozm_model_decoder(out.data(), back), 0) << n;
            ozm_model_destroy(back);
        }
        ozm_model_destroy(m);
    }
}

TEST(SerializerV5, BoundedFormChecksTheCapacityFirst) {
    _OZM_ModelType* m = tsm_test::build_model(tsm_test::simple_model_spec());
    ASSERT_NE(m, nullptr);
    const uint32_t size = ozm_model_get_size(m);
    std::vector<uint8_t> out(size, 0xEE);
    // The short call comes first, while the buffer still holds 0xEE throughout; one byte too few
    // has to leave it that way.
    EXPECT_EQ(ozm_model_serializer_len(m, out.data(), size - 1), 1);
    for (uint8_t byte : out) ASSERT_EQ(byte, 0xEE);
    EXPECT_EQ(ozm_model_serializer_len(m, out.data(), size), 0);
    EXPECT_EQ(out, tsm_test::serialize_model(m));
    ozm_model_destroy(m);
}

// Writes the seed corpus of the ozm_model_roundtrip fuzz target when
// TSM_WRITE_FUZZ_CORPUS names the corpus root (run by hand; otherwise skipped).
TEST(SerializerV5, WriteFuzzCorpus) {
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "set TSM_WRITE_FUZZ_CORPUS to write the corpus";
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (int K = 1; K <= 3; ++K)
        for (int U = 0; U <= 2; ++U)
            files.push_back({"writer_k" + std::to_string(K) + "_u" + std::to_string(U),
                             v5w::write(v5w::make_model(K, U)).bytes});
    // Gaps at two places give the corpus an input that decodes but does not come back byte for
    // byte.
    v5w::Model gapped = v5w::make_model(2, 1);
    gapped.gap[1] = 8;
    gapped.gap[3] = 16;
    files.push_back({"writer_gapped", v5w::write(gapped).bytes});
    // Dimensions 5 and 3 with one Gaussian per state keep the seed short, yet its rows still need
    // padding (5 to 8, 3 to 4).
    SimpleModelOptions small = shape(2, 1, {{0, 0}}, 5, 3, true);
    small.gaussians_per_state = 1;
    files.push_back({"setters_small", tsm_test::build_model_bytes(tsm_test::simple_model_spec(small))});
    for (const auto& f : files) {
        EXPECT_TRUE(tsm_test::write_fuzz_seed("ozm_model_roundtrip", f.first, f.second)) << f.first;
    }
}

}  // namespace
