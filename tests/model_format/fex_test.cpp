// Converted floating-point model: conversion read back field by field against
// the version-5 model, the padding rules, the size estimate, the decoder's
// refusals and the user lookups over the converted record.
#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model_format/ozm_model.h"
#include "model_format/ozm_model_fex.h"
#include "model_format/ozm_query_v5.h"
#include "support/model_builder.h"
#include "support/v5_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The converter's output is released with free(), so the default delete of unique_ptr would not
// match its allocation.
struct FreeDeleter {
    void operator()(uint8_t* p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// A converted file and its decoded record.
struct Converted {
    // Both codes start at -1. decodeRc keeps that value when the conversion fails, so a test that
    // only asks for decodeRc == 0 also catches a failed conversion.
    int32_t rc = -1;
    // The decoded record points into this buffer, so the two must live together. Moving the struct
    // moves the owner but not the memory, and the pointers stay valid.
    Buffer bytes;
    uint32_t size = 0;
    _OZM_ModelType_FEx model{};
    int32_t decodeRc = -1;
};

Converted convert(const Bytes& v5) {
    Converted c;
    uint8_t* out = nullptr;
    c.rc = ozm_model_convert_v5_to_fex_direct(v5.data(), static_cast<uint32_t>(v5.size()), &out, &c.size);
    // Ownership is taken before anything else can fail, and out stays usable below because the
    // buffer does not move.
    c.bytes.reset(out);
    if (c.rc == 0) c.decodeRc = ozm_model_decoder_FEx_len(out, c.size, &c.model);
    return c;
}

// Decoded version-5 reference (points into `bytes`).
struct V5 {
    _OZM_ModelType model{};
    // The byte vector must outlive this object, so a temporary must not be passed. A constructor
    // cannot use the ASSERT macros; a failed decode is recorded and the test carries on.
    explicit V5(const Bytes& bytes) {
        model.model_version = 5;
        EXPECT_EQ(ozm_model_decoder_len(bytes.data(), static_cast<uint32_t>(bytes.size()), &model), 0);
    }
    const _OZM_ModelTypeV5& b() const { return model.body.v5; }
};

// Turns a pointer of the decoded record into a position in the file, which lets the tests check
// layout as well as values. p must point into the buffer of the same c.
size_t at(const Converted& c, const void* p) {
    return static_cast<size_t>(static_cast<const uint8_t*>(p) - c.bytes.get());
}

// q is the number of fraction bits: with q = 3 the stored -8 must become -1.0. Exact comparison is
// right because every 16-bit integer fits a float and dividing by a power of two loses nothing. A
// failure leaves only this helper, so the caller goes on to its next field.
void expectScaledI16(const void* v5, const float* fex, uint64_t n, int q, const char* what) {
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(ozm_get_f32(fex, i), static_cast<float>(ozm_get_i16(v5, i)) / static_cast<float>(1u << q))
            << what << " [" << i << "]";
    }
}

// Unlike the 16-bit case, an integer beyond 2^24 in magnitude may round when it becomes a float;
// the division adds no further rounding.
void expectScaledI32(const void* v5, const float* fex, uint64_t n, int q, const char* what) {
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(ozm_get_f32(fex, i), static_cast<float>(ozm_get_i32(v5, i)) / static_cast<float>(1u << q))
            << what << " [" << i << "]";
    }
}

// For fields carried over unchanged. n counts bytes, while the two scaled helpers count elements.
void expectSameBytes(const void* v5, const void* fex, uint64_t n, const char* what) {
    ASSERT_EQ(memcmp(v5, fex, static_cast<size_t>(n)), 0) << what;
}

// Each pair is (user, keyword). The dimensions keep their defaults, which the tests below see as
// 79 for keyword states and 39 for user states.
tsm_test::ModelSpec spec(int K, int U, std::vector<std::pair<int, int>> pairs) {
    tsm_test::SimpleModelOptions o;
    o.keywords = K;
    o.users = U;
    o.pairs = std::move(pairs);
    return tsm_test::simple_model_spec(o);
}

TEST(FexConvert, FieldsEqualTheVersion5ValuesTimesTheirScales) {
    // Three keywords make each per-keyword 16-bit array 6 bytes long, which is not a multiple of
    // 4, so the padded layout is exercised together with the values.
    tsm_test::ModelSpec s = spec(3, 2, {{0, 0}, {1, 0}, {1, 2}});
    // These inputs have exact results: -8 / 2^3 = -1, 16384 / 2^15 = 0.5 and 64 / 2^6 = 1.
    s.duration_scores[0] = -8;
    s.keyword_thresholds[0] = 16384;
    s.user_thresholds[0] = 64;
    s.forgetting_factor = 0xC0000000u;  // read as signed: -0.5
    // The scale is divided by 2^31 and the ratio by 2^28, so 0x40000000 gives 0.5 and 0x10000000
    // gives 1.0. The 512 below also gives 0.5, a divisor of 1024.
    s.keyword_gmap_scale = 0x40000000;
    s.keyword_gmap_ratio = 0x10000000;
    s.duration_score_scale = 512;
    s.user_defined_keyword_bit_flags = 0x5;
    const Bytes v5bytes = tsm_test::build_model_bytes(s);
    ASSERT_FALSE(v5bytes.empty());
    V5 ref(v5bytes);
    Converted c = convert(v5bytes);
    ASSERT_EQ(c.rc, 0);
    ASSERT_EQ(c.decodeRc, 0);
    const _OZM_ModelTypeV5& v = ref.b();
    const _OZM_ModelBodyType_FEx& f = c.model.body;

    // The three known values.
    EXPECT_EQ(f.keyword_model.duration_scores[0], -1.0f);
    EXPECT_EQ(f.keyword_model.keyword_thresholds[0], 0.5f);
    EXPECT_EQ(f.user_model.thresholds[0], 1.0f);

    // Headers.
    EXPECT_EQ(c.model.magic_number, OZM_MAGIC_NUMBER);
    // The payload field of a converted file counts the whole file, including the 12 bytes in front
    // of the body.
    EXPECT_EQ(c.model.payload_bytes, c.size);
    EXPECT_EQ(c.model.model_version, 501u);
    EXPECT_EQ(f.header.feature_kind, v.header.feature_kind);
    // Offsets count from byte 12 of the file. The configuration thus starts at byte 40, and its 48
    // bytes put the next section at 28 + 48 = 76, file byte 88.
    EXPECT_EQ(f.header.configuration_offset, 28u);
    EXPECT_EQ(f.header.keyword_physical_state_offset, 76u);
    EXPECT_EQ(f.header.reserved, 0u);
    // Alignment to 8 applies to the position in the file, so the stored offset itself is 4 more
    // than a multiple of 8, as 28 and 76 are.
    for (uint32_t off : {f.header.user_physical_state_offset, f.header.keyword_model_offset,
                         f.header.user_model_offset}) {
        EXPECT_EQ((off + 12) % 8, 0u) << off;
    }
    // The lengths array follows 8 bytes of fixed fields, so stepping back 8 from it gives the
    // start of the section.
    EXPECT_EQ(f.header.user_model_offset + 12, at(c, f.user_model.user_spell_lengths) - 8);

    // Configuration.
    const _OZM_ConfigurationType_FEx& fc = f.configuration;
    const _OZM_ConfigurationTypeV5& vc = v.configuration;
    EXPECT_EQ(fc.number_keywords, 3);
    EXPECT_EQ(fc.number_users, 2);
    EXPECT_EQ(fc.number_keyword_sensitivity_levels, 100);
    EXPECT_EQ(fc.number_user_sensitivity_levels, 100);
    EXPECT_EQ(fc.keyword_gmap_scale, 0.5f);
    EXPECT_EQ(fc.keyword_gmap_ratio, 1.0f);
    EXPECT_EQ(fc.user_gmap_scale, static_cast<float>(vc.user_gmap_scale) / 2147483648.0f);
    EXPECT_EQ(fc.user_gmap_ratio, static_cast<float>(vc.user_gmap_ratio) / 268435456.0f);
    EXPECT_EQ(fc.duration_score_scale, 0.5f);
    EXPECT_EQ(fc.frame_skip_rate, vc.frame_skip_rate);
    EXPECT_EQ(fc.max_number_of_processing_frame, vc.max_number_of_processing_frame);
    EXPECT_EQ(fc.max_smm_buffer_size, vc.max_smm_buffer_size);
    EXPECT_EQ(fc.forgetting_factor, -0.5f);
    EXPECT_EQ(fc.number_active_users, 3);

    // Keyword physical states.
    const auto& vk = v.keyword_physical_state;
    const auto& fk = f.keyword_physical_state;
    EXPECT_EQ(fk.magic, OZM_V5_KEYWORD_PHYSICAL_STATE_MAGIC);
    EXPECT_EQ(fk.num_keyword_physical_states, vk.num_keyword_physical_states);
    EXPECT_EQ(fk.num_keyword_physical_states_total_gaussian, vk.num_keyword_physical_states_total_gaussian);
    EXPECT_EQ(fk.num_keyword_physical_states_dimension, 79);
    // The section begins at file byte 88 and has 16 bytes of fixed fields before its first array.
    EXPECT_EQ(at(c, fk.gauss_offset), 88u + 16u);
    expectSameBytes(vk.gauss_offset, fk.gauss_offset, 4 * vk.num_keyword_physical_states, "403");
    // Rows are 80 values wide because dimension 79 is rounded up to a multiple of 4; the padding
    // value of each row is compared too.
    expectScaledI16(vk.inner_product_params, fk.inner_product_params,
                    vk.num_keyword_physical_states_total_gaussian * 80u, 4, "404");

    // User physical states.
    const auto& vu = v.user_physical_state;
    const auto& fu = f.user_physical_state;
    const uint64_t Gu = vu.num_user_physical_states_total_gaussian;
    EXPECT_EQ(fu.magic, OZM_V5_USER_PHYSICAL_STATE_MAGIC);
    EXPECT_EQ(fu.num_user_physical_states, vu.num_user_physical_states);
    EXPECT_EQ(fu.num_user_physical_states_total_gaussian, Gu);
    EXPECT_EQ(fu.num_user_physical_states_dimension, 39);
    expectSameBytes(vu.gauss_offset, fu.gauss_offset, 4 * vu.num_user_physical_states, "503");
    // The array is padded to a multiple of four entries, so 5 Gaussians would occupy 8. The
    // padding entries must match as well.
    expectScaledI32(vu.weight_gconst, fu.weight_gconst, (Gu + 3) / 4 * 4, 4, "504");
    expectScaledI16(vu.means, fu.means, Gu * 40, 11, "505");
    expectScaledI16(vu.invvar, fu.invvar, Gu * 40, 7, "506");

    // Keyword model.
    const auto& vm = v.keyword_model;
    const auto& fm = f.keyword_model;
    // The lengths of the per-state, predecessor, duration, end-state, checkpoint and impostor
    // arrays are sums over the model, so they are computed from the version-5 side and not from
    // the record under test.
    ozm_v5_totals t;
    ozm_v5_get_totals(&v, &t);
    EXPECT_EQ(fm.magic, OZM_V5_KEYWORD_MODEL_MAGIC);
    EXPECT_EQ(fm.keyword_spells_bytes, vm.keyword_spells_bytes);
    EXPECT_EQ(fm.check_point_unit_frame_length, vm.check_point_unit_frame_length);
    EXPECT_EQ(fm.user_defined_keyword_bit_flags, 0x5u);
    // The 6 here and below is 3 keywords times 2 bytes.
    expectSameBytes(vm.minimum_decision_lengths, fm.minimum_decision_lengths, 6, "601");
    expectSameBytes(vm.maximum_decision_lengths, fm.maximum_decision_lengths, 6, "602");
    expectSameBytes(vm.keyword_spell_lengths, fm.keyword_spell_lengths, 6, "lengths");
    expectSameBytes(vm.keyword_spells, fm.keyword_spells, vm.keyword_spells_bytes, "names");
    expectSameBytes(vm.locale_id_per_keywords, fm.locale_id_per_keywords, 6, "604");
    // 3 keywords times 100 sensitivity levels.
    expectScaledI16(vm.keyword_thresholds, fm.keyword_thresholds, 300, 15, "605");
    expectScaledI16(vm.rejection_confidence_thresholds, fm.rejection_confidence_thresholds, 3, 15, "606");
    expectSameBytes(vm.number_states_per_keywords, fm.number_states_per_keywords, 6, "607");
    expectSameBytes(vm.number_prev_states_per_keywords, fm.number_prev_states_per_keywords, 6, "608");
    expectSameBytes(vm.number_duration_scores_per_keywords, fm.number_duration_scores_per_keywords, 6, "609");
    expectSameBytes(vm.number_end_states_per_keywords, fm.number_end_states_per_keywords, 6, "610");
    expectSameBytes(vm.number_checkpoint_per_keywords, fm.number_checkpoint_per_keywords, 6, "611");
    expectSameBytes(vm.states_per_keywords, fm.states_per_keywords, 8 * t.states, "612");
    expectSameBytes(vm.prev_states_per_keywords, fm.prev_states_per_keywords, 2 * t.prev_states, "613");
    expectScaledI16(vm.duration_scores, fm.duration_scores, t.duration_scores, 3, "614");
    expectSameBytes(vm.end_states, fm.end_states, 2 * t.end_states, "615");
    expectSameBytes(vm.checkpoints, fm.checkpoints, 16 * t.checkpoints, "616");
    expectScaledI16(vm.rejection_filler_thresholds, fm.rejection_filler_thresholds, 3, 11, "617");
    expectSameBytes(vm.number_filler_state_per_keyword, fm.number_filler_state_per_keyword, 6, "618");
    expectSameBytes(vm.number_physical_states_index_for_filler, fm.number_physical_states_index_for_filler, 6,
                    "619");
    expectSameBytes(vm.keyword_ends_per_keywords, fm.keyword_ends_per_keywords, 24, "620");
    expectSameBytes(vm.rejection_window_size, fm.rejection_window_size, 6, "622");
    // Here 24 counts values, 8 for each of the 3 keywords, whereas the 24 for field 620 counts
    // bytes.
    expectScaledI32(vm.user_threshold_seeds_per_keywords, fm.user_threshold_seeds_per_keywords, 24, 20, "621");
    EXPECT_EQ(fm.user_threshold_seeds_per_keywords[0], 1.0f);  // seed (1 << 20)
    // 622 before 621 in the file, 621 last.
    EXPECT_LT(at(c, fm.rejection_window_size), at(c, fm.user_threshold_seeds_per_keywords));

    // User model.
    const auto& vum = v.user_model;
    const auto& fum = f.user_model;
    EXPECT_EQ(fum.magic, OZM_V5_USER_MODEL_MAGIC);
    EXPECT_EQ(fum.user_spells_bytes, vum.user_spells_bytes);
    EXPECT_EQ(fum.zero, 0);
    expectSameBytes(vum.user_spell_lengths, fum.user_spell_lengths, 4, "702 lengths");
    expectSameBytes(vum.user_spells, fum.user_spells, vum.user_spells_bytes, "702 names");
    // 2 users by 3 keywords at 2 bytes each is 12. The impostor flags below have one more row for
    // the background, so they take 3 by 3 by 2 = 18 bytes.
    expectSameBytes(vum.num_user_state_per_keyword, fum.num_user_state_per_keyword, 12, "703");
    expectSameBytes(vum.user_physical_state_index_per_user, fum.user_physical_state_index_per_user, 6, "704");
    expectSameBytes(vum.num_impostor_state_per_keyword, fum.num_impostor_state_per_keyword, 18, "705");
    expectSameBytes(vum.user_physical_state_index_per_impostor, fum.user_physical_state_index_per_impostor,
                    2 * t.impostors, "706");
    // Counters and thresholds belong to active pairs, not to users: 3 pairs give 6 bytes of
    // counters and 3 times 100 thresholds.
    expectSameBytes(vum.update_counters, fum.update_counters, 6, "700");
    expectScaledI16(vum.thresholds, fum.thresholds, 300, 6, "701");
    EXPECT_EQ(at(c, fum.user_spell_lengths) % 8, 0u);  // position 8 of an 8-aligned section

    // Every float array is 4-aligned in the file.
    for (const void* p : {static_cast<const void*>(fk.inner_product_params), static_cast<const void*>(fu.weight_gconst),
                          static_cast<const void*>(fu.means), static_cast<const void*>(fu.invvar),
                          static_cast<const void*>(fm.keyword_thresholds), static_cast<const void*>(fm.duration_scores),
                          static_cast<const void*>(fm.rejection_filler_thresholds),
                          static_cast<const void*>(fm.user_threshold_seeds_per_keywords),
                          static_cast<const void*>(fum.thresholds)}) {
        EXPECT_EQ(at(c, p) % 4, 0u);
    }
    EXPECT_EQ(c.size % 8, 0u);
}

// Zero bytes after field 611 up to a multiple of 4: 6 bytes of 611 with K = 3
// give 2, K = 2 gives none; the same rule after 613, 615, 618, 619 and 622.
TEST(FexConvert, PaddingAfterTheSixteenBitArrays) {
    for (int K : {2, 3}) {
        const Bytes v5bytes = tsm_test::build_model_bytes(spec(K, 0, {}));
        Converted c = convert(v5bytes);
        ASSERT_EQ(c.rc, 0);
        ASSERT_EQ(c.decodeRc, 0);
        const auto& fm = c.model.body.keyword_model;
        // The array itself ends after 2 * K bytes; whatever lies between here and the states is
        // padding.
        const size_t end611 = at(c, fm.number_checkpoint_per_keywords) + 2 * K;
        const size_t gap = at(c, fm.states_per_keywords) - end611;
        EXPECT_EQ(gap, K == 3 ? 2u : 0u) << "K = " << K;
        // The fill must be zero, so that output bytes do not depend on what the memory held
        // before.
        for (size_t i = 0; i < gap; ++i) EXPECT_EQ(c.bytes.get()[end611 + i], 0);
        // From 607 to 611 there are five arrays with no padding between them: 5 * 6 + 2 = 32 bytes
        // for K = 3 and 5 * 4 = 20 for K = 2.
        EXPECT_EQ(at(c, fm.states_per_keywords) - at(c, fm.number_states_per_keywords), K == 3 ? 32u : 20u);
        // 618 (2K bytes) then 619 at the next multiple of 4.
        EXPECT_EQ(at(c, fm.number_physical_states_index_for_filler) - at(c, fm.number_filler_state_per_keyword),
                  (2u * K + 3) / 4 * 4);
        // Rounding up to a multiple of 4 gives 8 for K = 3 and 4 for K = 2.
        EXPECT_EQ(at(c, fm.user_threshold_seeds_per_keywords) - at(c, fm.rejection_window_size), (2u * K + 3) / 4 * 4);
    }
}

// Every model the byte writer makes: the estimate (both forms) equals the
// written size, the payload field holds it, and the output decodes.
TEST(FexConvert, EstimateEqualsWrittenSizeForEveryWriterModel) {
    std::vector<std::pair<std::string, v5w::Model>> models;
    for (int K = 1; K <= 3; ++K)
        for (int U = 0; U <= 2; ++U) models.push_back({"k" + std::to_string(K) + "u" + std::to_string(U), v5w::make_model(K, U)});
    v5w::Model ensemble = v5w::make_model(3, 1);
    v5w::make_ensemble(ensemble);
    models.push_back({"ensemble", ensemble});
    // Differing gap sizes, with 2 and 6 not multiples of 4, check that estimate and converter
    // agree when the input's sections are spaced unevenly.
    v5w::Model gaps = v5w::make_model(2, 2);
    gaps.gap_config = 4;
    gaps.gap[0] = 2;
    gaps.gap[2] = 6;
    gaps.gap[3] = 8;
    models.push_back({"gaps", gaps});
    for (const auto& m : models) {
        const Bytes bytes = v5w::write(m.second).bytes;
        Converted c = convert(bytes);
        ASSERT_EQ(c.rc, 0) << m.first;
        // This form gets no length, so it has to work from the sizes the blob states itself; both
        // forms must agree with the converter.
        EXPECT_EQ(EstimateConvertedModelMemorySize(bytes.data()), c.size) << m.first;
        EXPECT_EQ(EstimateConvertedModelMemorySize_len(bytes.data(), static_cast<uint32_t>(bytes.size())), c.size)
            << m.first;
        EXPECT_EQ(ozm_rd_u32(c.bytes.get() + 4), c.size) << m.first;
        EXPECT_EQ(c.size % 8, 0u) << m.first;
        EXPECT_EQ(c.decodeRc, 0) << m.first;
        // The form without a length decodes into the record already filled above, so a used record
        // must be accepted as well.
        EXPECT_EQ(ozm_model_decoder_FEx(c.bytes.get(), &c.model), 0) << m.first;
    }
}

TEST(FexConvert, EnsembleFlagAndReservedByteAreNotCarried) {
    v5w::Model m = v5w::make_model(2, 0);
    v5w::make_ensemble(m);
    // A non-zero value, so that zeros in the output show that the byte was dropped and not merely
    // empty in the source.
    m.config_reserved = 0x5A;
    const Bytes bytes = v5w::write(m).bytes;
    Converted c = convert(bytes);
    ASSERT_EQ(c.rc, 0);
    ASSERT_EQ(c.decodeRc, 0);
    // The configuration starts after 12 file header bytes and 28 body header bytes. Its last used
    // field, the active pair count, takes bytes 40 and 41, and bytes 42 to 47 must be zero.
    const uint8_t* config = c.bytes.get() + 12 + 28;
    for (int i = 42; i < 48; ++i) EXPECT_EQ(config[i], 0) << i;
    char name[200];
    // This lookup takes the version-5 container type but reads the converted record, hence the
    // cast. Passing a real version-5 model would be a mismatch.
    ASSERT_EQ(ozm_model_get_keyword_spell_v5_FEx(reinterpret_cast<const _OZM_ModelType*>(&c.model), 1, name), 0);
    EXPECT_EQ(std::string(name), m.keywords[1].name);
}

TEST(FexConvert, Refusals) {
    const Bytes good = v5w::write(v5w::make_model(2, 1)).bytes;
    // A non-null dummy, so the later check for nullptr proves that the converter cleared the
    // output on failure. It must not be freed or read.
    uint8_t* out = reinterpret_cast<uint8_t*>(1);
    uint32_t outSize = 0;
    const uint32_t n = static_cast<uint32_t>(good.size());

    EXPECT_EQ(ozm_model_convert_v5_to_fex_direct(nullptr, n, &out, &outSize), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ozm_model_convert_v5_to_fex_direct(good.data(), n, nullptr, &outSize), 1);
    EXPECT_EQ(EstimateConvertedModelMemorySize(nullptr), 0u);

    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::vector<Case> cases;
    Bytes v4 = good;
    v4[8] = 4;
    cases.push_back({"version 4", v4});
    Bytes v501 = good;
    // The version is stored low byte first at offset 8: F5 01 is 501. An already converted file is
    // therefore refused as input.
    v501[8] = 0xF5;
    v501[9] = 0x01;
    cases.push_back({"version 501", v501});
    Bytes badMagic = good;
    badMagic[0] ^= 1;
    cases.push_back({"magic", badMagic});
    // Changed through the writer's own record of field positions, so the file stays well formed
    // apart from this one value.
    v5w::File corrupt = v5w::write(v5w::make_model(2, 1));
    corrupt.put16(corrupt.pos("615"), 100);  // end state beyond S
    cases.push_back({"end state", corrupt.bytes});
    cases.push_back({"truncated", Bytes(good.begin(), good.end() - 8)});
    // 11 bytes is one short of the 12-byte file header.
    cases.push_back({"header only", Bytes(good.begin(), good.begin() + 11)});
    v5w::Model oddNames = v5w::make_model(1, 0);  // "hey tavrik" + NUL: 11 bytes
    oddNames.ks_override = true;
    oddNames.ks = 11;
    cases.push_back({"names area not a multiple of 4", v5w::write(oddNames).bytes});
    for (const Case& c : cases) {
        // Set again for each case because the previous call left it null, which would make the
        // check below pass by itself.
        out = reinterpret_cast<uint8_t*>(1);
        EXPECT_EQ(ozm_model_convert_v5_to_fex_direct(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &out,
                                                     &outSize),
                  9)
            << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(EstimateConvertedModelMemorySize_len(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), 0u)
            << c.what;
    }

    // A layout that does not match the estimate is refused before writing.
    const uint32_t e = EstimateConvertedModelMemorySize_len(good.data(), n);
    ASSERT_GT(e, 0u);
    // A size that is off by 8 either way gives 8, while zero is treated as a bad argument and
    // gives 1.
    for (uint32_t wrong : {e - 8, e + 8, 0u}) {
        out = reinterpret_cast<uint8_t*>(1);
        EXPECT_EQ(ozm_model_convert_v5_to_fex_estimated(good.data(), n, wrong, &out, &outSize), wrong == 0 ? 1 : 8);
        EXPECT_EQ(out, nullptr);
    }
    // Success hands the buffer to the caller, who has to free it.
    ASSERT_EQ(ozm_model_convert_v5_to_fex_estimated(good.data(), n, e, &out, &outSize), 0);
    EXPECT_EQ(outSize, e);
    free(out);
}

// Decoder refusals: one field of a valid converted file changed at a time.
TEST(FexDecoder, RefusesBrokenFiles) {
    // Two keywords, two users and three active pairs; the broken values below are chosen against
    // these counts.
    const Bytes v5bytes = tsm_test::build_model_bytes(spec(2, 2, {{0, 0}, {1, 0}, {1, 1}}));
    Converted c = convert(v5bytes);
    ASSERT_EQ(c.decodeRc, 0);
    // An intact copy; each case edits its own copy of it, so one refusal cannot hide another.
    const Bytes file(c.bytes.get(), c.bytes.get() + c.size);
    const _OZM_ModelBodyType_FEx& f = c.model.body;
    const size_t config = 12 + 28;
    // Values are written low byte first whatever the host's order. at() throws on a position
    // outside the file, so a wrong offset in a case shows up at once.
    auto put32 = [](Bytes& b, size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
    };
    auto putF = [&](Bytes& b, size_t off, float v) {
        // Copying the bits keeps the float's exact pattern; a cast would convert -1.0 to an
        // integer.
        uint32_t bits;
        memcpy(&bits, &v, 4);
        put32(b, off, bits);
    };
    struct Case {
        const char* what;
        int expect;
        std::function<void(Bytes&)> edit;
    };
    // Positions come from the decoded record and not from constants, so the cases still hit their
    // fields if the model's shape changes.
    const size_t states = at(c, f.keyword_model.states_per_keywords);
    const size_t assoc = at(c, f.user_model.num_user_state_per_keyword);
    const size_t ends = at(c, f.keyword_model.end_states);
    const size_t kmOff = 12 + f.header.keyword_model_offset;
    // Several cases sit right at a boundary. The model has 6 states, numbered 0 to 5, so end state
    // 6 is the first invalid one, and 2 active pairs contradict the 3 set cells of the association
    // table. A payload of 8 is less than the 12-byte header it must include. Only a wrong version
    // gives 1; the other faults give 9.
    const std::vector<Case> cases = {
        {"magic", 9, [&](Bytes& b) { b[0] ^= 1; }},
        {"payload over the limit", 9, [&](Bytes& b) { put32(b, 4, 1000001); }},
        {"payload over the blob", 9, [&](Bytes& b) { put32(b, 4, c.size + 8); }},
        {"payload below the header", 9, [&](Bytes& b) { put32(b, 4, 8); }},
        {"version 5", 1, [&](Bytes& b) { put32(b, 8, 5); }},
        {"offsets decrease", 9, [&](Bytes& b) { put32(b, 12 + 20, f.header.keyword_model_offset - 8); }},
        {"misaligned keyword model", 9, [&](Bytes& b) { put32(b, 12 + 16, f.header.keyword_model_offset + 2); }},
        {"keyword ratio negative", 9, [&](Bytes& b) { putF(b, config + 12, -1.0f); }},
        {"keyword scale negative", 9, [&](Bytes& b) { putF(b, config + 8, -0.5f); }},
        {"user ratio negative", 9, [&](Bytes& b) { putF(b, config + 20, -1.0f); }},
        {"user scale negative", 9, [&](Bytes& b) { putF(b, config + 16, -1.0f); }},
        {"duration scale negative", 9, [&](Bytes& b) { putF(b, config + 24, -1.0f); }},
        {"frame skip above max frames", 9, [&](Bytes& b) { b[config + 28] = 2; b[config + 30] = 1; }},
        {"max frames 4", 9, [&](Bytes& b) { b[config + 30] = 4; }},
        {"levels", 9, [&](Bytes& b) { b[config + 4] = 99; }},
        {"keyword section magic", 9, [&](Bytes& b) { b[kmOff] ^= 1; }},
        {"state physical index", 9, [&](Bytes& b) { b[states + 6] = 0xFF; b[states + 7] = 0x7F; }},
        {"end state = S", 9, [&](Bytes& b) { b[ends] = 6; b[ends + 1] = 0; }},
        {"association entry 2", 9, [&](Bytes& b) { b[assoc] = 2; }},
        {"active pairs differ", 9, [&](Bytes& b) { b[config + 40] = 2; }},
        {"truncated user model", 9, [&](Bytes& b) { put32(b, 4, static_cast<uint32_t>(b.size() - 16)); }},
    };
    // Each case decodes into a fresh record, so no earlier result can influence it.
    for (const Case& k : cases) {
        Bytes b = file;
        k.edit(b);
        _OZM_ModelType_FEx m{};
        EXPECT_EQ(ozm_model_decoder_FEx_len(b.data(), static_cast<uint32_t>(b.size()), &m), k.expect) << k.what;
    }
    _OZM_ModelType_FEx m{};
    // A blob shorter than the file header is a format error, while a null blob is an argument
    // error.
    EXPECT_EQ(ozm_model_decoder_FEx_len(file.data(), 11, &m), 9);
    EXPECT_EQ(ozm_model_decoder_FEx_len(nullptr, 100, &m), 7);
    // The version-5 rule (payload = bytes after the header) would be off by 12.
    EXPECT_EQ(ozm_model_decoder_FEx_len(file.data(), c.size - 12, &m), 9);
    // The untouched file still decodes, so the refusals above come from the changes and not from
    // the file.
    EXPECT_EQ(ozm_model_decoder_FEx_len(file.data(), c.size, &m), 0);
    // Read with the version-5 rule its payload runs 12 bytes past the file.
    _OZM_ModelType* v5 = ozm_model_create(5);
    EXPECT_EQ(ozm_model_decoder_len(file.data(), c.size, v5), 9);
    ozm_model_destroy(v5);
}

// Users 0 and 1, two keywords, association rows {1, 0} and {1, 1}.
TEST(FexLookups, UserSpellIndexAndPairIndex) {
    const Bytes v5bytes = tsm_test::build_model_bytes(spec(2, 2, {{0, 0}, {1, 0}, {1, 1}}));
    Converted c = convert(v5bytes);
    ASSERT_EQ(c.decodeRc, 0);
    const _OZM_ModelType_FEx* m = &c.model;
    char name[200];
    // Filled with a visible character so that a missing terminator would make the string
    // comparison fail.
    memset(name, 'x', sizeof(name));
    EXPECT_EQ(ozm_model_get_user_spell_v5_FEx(m, 1, name), 0);
    EXPECT_STREQ(name, "user1");
    // Two users make index 2 the first one out of range.
    EXPECT_EQ(ozm_model_get_user_spell_v5_FEx(m, 2, name), 8);
    // With both arguments bad the result is 8, so the range is checked before the buffer; a valid
    // index with a null buffer gives 7.
    EXPECT_EQ(ozm_model_get_user_spell_v5_FEx(m, -1, nullptr), 8);
    EXPECT_EQ(ozm_model_get_user_spell_v5_FEx(m, 0, nullptr), 7);

    uint16_t index = 0;
    EXPECT_EQ(ozm_model_get_user_index_v5_FEx(m, "user1", &index), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(ozm_model_get_user_index_v5_FEx(m, "nobody", &index), 13);
    // A failed lookup writes 0xFFFF, so an old index cannot be taken for a result.
    EXPECT_EQ(index, 0xFFFF);
    // Cleared so that the next check sees a new write and not the 0xFFFF left by the call before.
    index = 0;
    EXPECT_EQ(ozm_model_get_user_index_v5_FEx(m, nullptr, &index), 7);
    EXPECT_EQ(index, 0xFFFF);
    EXPECT_EQ(ozm_model_get_user_index_v5_FEx(m, "user0", nullptr), 7);

    // Arguments are keyword, then user. The result is the rank of the pair among the set cells,
    // counted user by user: the cells 1, 0, 1, 1 give keyword 1 with user 1 rank 2, and keyword 0
    // with user 1 rank 1.
    EXPECT_EQ(ozm_model_get_active_user_index_v5_FEx(m, 1, 1, &index), 0);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(ozm_model_get_active_user_index_v5_FEx(m, 0, 1, &index), 0);
    EXPECT_EQ(index, 1);
    // Both indices are valid but the cell is not set, so the result is 16 and not the range error
    // 8 that the next two calls give.
    EXPECT_EQ(ozm_model_get_active_user_index_v5_FEx(m, 1, 0, &index), 16);
    EXPECT_EQ(index, 0xFFFF);
    EXPECT_EQ(ozm_model_get_active_user_index_v5_FEx(m, 2, 0, &index), 8);
    EXPECT_EQ(ozm_model_get_active_user_index_v5_FEx(m, 0, -1, &index), 8);
    EXPECT_EQ(ozm_model_get_active_user_index_v5_FEx(m, 0, 0, nullptr), 7);

    // The keyword lookups of the version-5 container read the converted record.
    const _OZM_ModelType* asV5 = reinterpret_cast<const _OZM_ModelType*>(m);
    EXPECT_EQ(ozm_model_get_keyword_index_v5_FEx(asV5, "kw1", &index), 0);
    EXPECT_EQ(index, 1);
}

// Seeds of the two fuzz targets, written only when asked:
//   TSM_WRITE_FUZZ_CORPUS=fuzz/corpus test_model_format --gtest_filter='FexCorpus.*'
// writes ozm_model_decoder_fex/ (converted files) and ozm_model_convert_fex/
// (version-5 files).
TEST(FexCorpus, WriteSeeds) {
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "set TSM_WRITE_FUZZ_CORPUS to write the seeds";
    std::vector<std::pair<std::string, Bytes>> models;
    // Users go from 0 to 2 in steps of two, so this makes six models: each keyword count without
    // users and with two.
    for (int K = 1; K <= 3; ++K)
        for (int U = 0; U <= 2; U += 2)
            models.push_back({"k" + std::to_string(K) + "_u" + std::to_string(U), v5w::write(v5w::make_model(K, U)).bytes});
    v5w::Model ensemble = v5w::make_model(2, 1);
    v5w::make_ensemble(ensemble);
    models.push_back({"ensemble", v5w::write(ensemble).bytes});
    for (const auto& m : models) {
        Converted c = convert(m.second);
        // A fatal check, because the buffer and size written below are only meaningful after a
        // successful conversion.
        ASSERT_EQ(c.decodeRc, 0) << m.first;
        // Both corpora use the same seed name, so a converted file can be matched with the
        // version-5 file it came from.
        EXPECT_TRUE(tsm_test::write_fuzz_seed("ozm_model_convert_fex", m.first, m.second)) << m.first;
        EXPECT_TRUE(tsm_test::write_fuzz_seed("ozm_model_decoder_fex", m.first, c.bytes.get(), c.size)) << m.first;
    }
}

}  // namespace
