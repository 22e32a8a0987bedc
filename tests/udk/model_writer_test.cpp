// Writing user-defined keyword models: field values, the keyword graph, the
// physical states, the background model and its keys, refusals, and the
// round trip through the decoder and the serializer.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "model/tavrik_sound_model.h"
#include "model_format/ozm_model.h"
#include "params/param_keys.h"
#include "params/param_parser.h"
#include "support/param_blob_writer.h"
#include "udk/udk_model_writer.h"
#include "udk/udk_ubm.h"
#include "udk/udk_fixtures.h"

namespace {

using test_support::ParamBlobWriter;
using Bytes = std::vector<uint8_t>;

using namespace udk_test;

class ModelWriterTest : public ::testing::Test {
protected:
    // The parameters live in a singleton. Without this, a background model stored by one test
    // would still be in force in the next, which may expect the built-in one.
    void TearDown() override { ParamParserSingleton::destroyInstance(); }

    // Writes, serializes and decodes again; the second serialization must
    // equal the first byte for byte.
    void writeAndReload(const std::vector<int>& states, TavrikSoundModel& reloaded, uint16_t locale = 0x0409) {
        const yrk::vector<int> labels = labelsOf(states);
        TavrikSoundModel written;
        // A failed ASSERT leaves only this helper, not the calling test, which would then go on
        // with a model that was never filled.
        ASSERT_EQ(udk::writeKeywordModel(labels, "hello", locale, kDim, physicalFor(labels), written), 0);
        // The bytes go into a fixture member so that they outlive this call.
        file = serialize(written);
        ASSERT_EQ(reloaded.readFrom(file.data(), static_cast<uint32_t>(file.size())), 0);
        // Comparing whole files also catches differences in fields that no test reads by name.
        EXPECT_EQ(serialize(reloaded), file);
    }

    void store(const ParamBlobWriter& w) {
        Bytes blob = w.blob();
        ASSERT_EQ(ParamParserSingleton::createInstance(blob.data(), static_cast<unsigned>(blob.size())), 0);
    }

    Bytes file;
};

TEST_F(ModelWriterTest, KeywordGraphAndPhysicalStatesOfARepeatedLabelSequence) {
    TavrikSoundModel m;
    writeAndReload({12, 5, 5, 12, 30}, m);
    const _OZM_ModelTypeV5& v = m.model->body.v5;
    EXPECT_EQ(v.header.feature_kind, 1u);
    EXPECT_EQ(v.configuration.number_keywords, 1);
    EXPECT_EQ(v.configuration.number_users, 0);
    EXPECT_EQ(v.configuration.number_keyword_sensitivity_levels, 100);
    EXPECT_EQ(v.configuration.number_user_sensitivity_levels, 100);
    EXPECT_EQ(v.configuration.keyword_gmap_scale, 21474836);
    EXPECT_EQ(v.configuration.keyword_gmap_ratio, 268435456);
    EXPECT_EQ(v.configuration.user_gmap_ratio, 241591910);
    EXPECT_EQ(v.configuration.duration_score_scale, 1024);
    EXPECT_EQ(v.configuration.forgetting_factor, 8388608u);
    EXPECT_EQ(v.configuration.max_number_of_processing_frame, 2);

    // Distinct states 5, 12, 30 -> physical 0, 1, 2; the filler is 3.
    const _OZM_KeywordPhysicalStateTypeV5& ps = v.keyword_physical_state;
    EXPECT_EQ(ps.num_keyword_physical_states, 4);
    EXPECT_EQ(ps.num_keyword_physical_states_dimension, kRow);
    // The fixture gives state s 1 + s % 3 Gaussians and the filler 2, so the counts are 3, 1, 1
    // and 2, 7 in all. Despite its name, gauss_offset holds these counts per state and not running
    // offsets.
    const uint32_t counts[4] = {1 + 5 % 3, 1 + 12 % 3, 1 + 30 % 3, 2};
    EXPECT_EQ(ps.num_keyword_physical_states_total_gaussian, counts[0] + counts[1] + counts[2] + counts[3]);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(ozm_get_u32(ps.gauss_offset, s), counts[s]) << s;
    // Rows are padded to 80 values; Gaussian 0 of state 5 starts with 5 -> 80
    // in Q4, the filler's first row with -1 -> -16.
    EXPECT_EQ(ozm_get_i16(ps.inner_product_params, 0), 80);
    EXPECT_EQ(ozm_get_i16(ps.inner_product_params, 79), 0);
    // Rows of all states lie one after another, so the filler starts at row 3 + 1 + 1 = 5, which
    // is value 5 * 80 = 400.
    const uint32_t fillerRow = counts[0] + counts[1] + counts[2];
    EXPECT_EQ(ozm_get_i16(ps.inner_product_params, fillerRow * 80), -16);

    const _OZM_KeywordModelTypeV5& km = v.keyword_model;
    // Physical states are numbered by ascending label, not by first appearance: 12 is spoken first
    // but gets 1, because 5 is smaller. Repeated labels share one physical state.
    const uint16_t expectedPhysical[5] = {1, 0, 0, 1, 2};
    // n = 5 and K = 9: L = floor(5 / 2) = 2.
    for (int i = 0; i < 5; ++i) {
        const _OZM_KeywordStateTypeV5& s = km.states_per_keywords[i];
        EXPECT_EQ(s.physical_state, expectedPhysical[i]) << i;
        // prev_state is the negated start of the state's entries in prev_states_per_keywords.
        // State 0 owns one entry and each later state three, so state i starts at 3 * i - 2: state
        // 4 has -10, and entries 10 to 12 are 2, 3, 4.
        EXPECT_EQ(s.prev_state, i == 0 ? 0 : 2 - 3 * i) << i;
        // The first L states carry -1, which marks them as open to entry from the filler. The
        // others have 1.
        EXPECT_EQ(s.min_duration, i < 2 ? -1 : 1) << i;
        EXPECT_EQ(s.max_duration, 1) << i;
        // Each state has one duration score, so the offset is simply its index. The five scores
        // are all 0, as checked below.
        EXPECT_EQ(s.duration_offset, i) << i;
    }
    // After the single entry of state 0, each state i has a 2 followed by i - 1 and i, the state
    // before it and itself. That makes 1 + 4 * 3 = 13 entries.
    const int16_t lists[13] = {0, 2, 0, 1, 2, 1, 2, 2, 2, 3, 2, 3, 4};
    EXPECT_EQ(km.number_prev_states_per_keywords[0], 13);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(ozm_get_i16(km.prev_states_per_keywords, i), lists[i]) << i;
    EXPECT_EQ(km.number_states_per_keywords[0], 5);
    EXPECT_EQ(km.number_duration_scores_per_keywords[0], 5);
    EXPECT_EQ(km.number_end_states_per_keywords[0], 1);
    EXPECT_EQ(km.number_checkpoint_per_keywords[0], 0);
    // The only end state is the last of the five.
    EXPECT_EQ(km.end_states[0], 4);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(km.duration_scores[i], 0);
    // There is one threshold for each of the 100 sensitivity levels, all at the lowest value an
    // int16 can hold.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ozm_get_i16(km.keyword_thresholds, i), -32768) << i;
    EXPECT_EQ(km.check_point_unit_frame_length, 20);
    EXPECT_EQ(km.minimum_decision_lengths[0], 30);
    EXPECT_EQ(km.maximum_decision_lengths[0], 150);
    EXPECT_EQ(km.rejection_confidence_thresholds[0], 328);
    EXPECT_EQ(km.rejection_filler_thresholds[0], 32748);
    EXPECT_EQ(km.number_filler_state_per_keyword[0], 1);
    // The filler comes after the distinct label states, so its index equals their number.
    EXPECT_EQ(km.number_physical_states_index_for_filler[0], 3);
    EXPECT_EQ(km.rejection_window_size[0], 50);
    EXPECT_EQ(km.locale_id_per_keywords[0], 0x0409);
    EXPECT_EQ(km.user_defined_keyword_bit_flags, 0u);
    const _OZM_KeywordEndTypeV5& e = km.keyword_ends_per_keywords[0];
    EXPECT_EQ(e.window, 10);
    EXPECT_EQ(e.level, 20);
    EXPECT_EQ(e.peak, 1);
    EXPECT_EQ(e.end_adjustment, 0);
    EXPECT_EQ(e.max_wait, 20);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ozm_get_i32(km.user_threshold_seeds_per_keywords, i), 0);
    char name[OZM_NAME_BUFFER_SIZE];
    ASSERT_EQ(m.getKeywordSpell(0, name), 0);
    EXPECT_STREQ(name, "hello");

    // The built-in background model, one state.
    const _OZM_UserPhysicalStateTypeV5& us = v.user_physical_state;
    EXPECT_EQ(us.num_user_physical_states, 1);
    EXPECT_EQ(us.num_user_physical_states_total_gaussian, UDK_UBM_GAUSSIANS);
    EXPECT_EQ(us.num_user_physical_states_dimension, UDK_UBM_DIMENSION);
    // With a single state all 64 Gaussians belong to it.
    EXPECT_EQ(ozm_get_u32(us.gauss_offset, 0), 64u);
    EXPECT_EQ(ozm_get_i32(us.weight_gconst, 63), ubm_weight_gconst[63]);
    EXPECT_EQ(ozm_get_i16(us.means, 40), ubm_means[39]);  // row 1 starts at 40
    // The source rows are packed 39 values apart but the model pads them to 40. The last value of
    // row 63 therefore moves from 63 * 39 + 38 to 63 * 40 + 38. A copy without the padding would
    // shift every row after the first.
    EXPECT_EQ(ozm_get_i16(us.invvar, 63 * 40 + 38), ubm_inverse_variances[63 * 39 + 38]);
    const _OZM_UserModelTypeV5& um = v.user_model;
    EXPECT_EQ(um.num_impostor_state_per_keyword[0], 1);
    EXPECT_EQ(um.user_physical_state_index_per_impostor[0], 0);
}

TEST_F(ModelWriterTest, LeadingStatesThatTheFillerMayEnter) {
    struct Case {
        unsigned long n, K, L;
    };
    // L is the smaller of K and n / 2 rounded down: 17 states give 8, 18 give 9, and 19 stay at 9
    // because K caps them. A single state or K = 0 gives none.
    const Case cases[] = {{10, 9, 5}, {18, 9, 9}, {19, 9, 9}, {17, 9, 8}, {1, 9, 0}, {4, 0, 0}};
    for (const Case& c : cases) EXPECT_EQ(udk::leadingStates(c.n, c.K), c.L) << c.n << " " << c.K;

    for (unsigned long n : {10ul, 18ul}) {
        std::vector<int> states;
        for (unsigned long i = 0; i < n; ++i) states.push_back(static_cast<int>(i + 1));
        TavrikSoundModel m;
        writeAndReload(states, m);
        // Neither length exceeds the default limit of 9 once halved (5 and 9), so n / 2 alone is
        // the expected count.
        const unsigned long L = n / 2;
        for (unsigned long i = 0; i < n; ++i) {
            EXPECT_EQ(m.model->body.v5.keyword_model.states_per_keywords[i].min_duration, i < L ? -1 : 1) << n << " " << i;
        }
    }
}

TEST_F(ModelWriterTest, OneStateKeyword) {
    TavrikSoundModel m;
    writeAndReload({7}, m);
    const _OZM_KeywordModelTypeV5& km = m.model->body.v5.keyword_model;
    EXPECT_EQ(km.number_prev_states_per_keywords[0], 1);
    EXPECT_EQ(ozm_get_i16(km.prev_states_per_keywords, 0), 0);
    EXPECT_EQ(km.end_states[0], 0);
    // 1 / 2 rounds down to 0, so even the only state is not marked as a leading one.
    EXPECT_EQ(km.states_per_keywords[0].min_duration, 1);
}

TEST_F(ModelWriterTest, InnerProductValuesInQ4) {
    struct Case {
        float v;
        int16_t q;
    };
    // A value is multiplied by 16, rounded and limited to the int16 range. 0.03 becomes 0.48 and
    // rounds to 0, while 0.03125 becomes exactly 0.5 and rounds up to 1. 2047.96875 becomes
    // 32767.5, which must end at 32767 instead of wrapping. NaN has no order, so a plain range
    // check would not catch it; it maps to 0.
    const Case cases[] = {{0.03f, 0},   {-0.03f, 0},          {1.5f, 24},         {-1.5f, -24},
                          {0.0f, 0},    {2047.96875f, 32767}, {3000.0f, 32767},   {-3000.0f, -32768},
                          {NAN, 0},     {INFINITY, 32767},    {-INFINITY, -32768}, {0.03125f, 1}};
    for (const Case& c : cases) EXPECT_EQ(udk::innerProductQ4(c.v), c.q) << c.v;
}

TEST_F(ModelWriterTest, DistinctStatesAndTheirIndices) {
    yrk::vector<int> d;
    // The result is sorted and free of duplicates: 1, 5, 12, 30. A label's position in it is its
    // physical state, so 12 gives 2, and a label that does not occur gives -1.
    udk::distinctStates(labelsOf({30, 12, 5, 5, 12, 30, 1}), d);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[3], 30);
    EXPECT_EQ(udk::physicalStateOf(d, 12), 2);
    EXPECT_EQ(udk::physicalStateOf(d, 13), -1);
}

TEST_F(ModelWriterTest, EmptySequenceSetsNothing) {
    TavrikSoundModel m;
    const Bytes before = serialize(m);
    yrk::vector<udk::PhysicalStateWeights> filler;
    // The filler is supplied so that the empty label sequence is the only thing wrong with the
    // call.
    filler.push_back(weightsOf(1, 1));
    // 3 sets this case apart from the refusals below, which return 1. The model must stay byte for
    // byte as it was.
    EXPECT_EQ(udk::writeKeywordModel(yrk::vector<int>(), "hello", 0, kDim, filler, m), 3);
    EXPECT_EQ(serialize(m), before);
}

TEST_F(ModelWriterTest, RefusesInputsThatWouldNotDecode) {
    const yrk::vector<int> labels = labelsOf({3, 4});
    {
        // One row too short.
        yrk::vector<udk::PhysicalStateWeights> p = physicalFor(labels);
        // Labels 3 and 4 give entries 0 and 1, and the filler is entry 2. Dropping one value from
        // entry 1 leaves its last row incomplete.
        p[1].weights.resize(p[1].weights.size() - 1);
        TavrikSoundModel m;
        EXPECT_EQ(udk::writeKeywordModel(labels, "kw", 0, kDim, p, m), 1);
    }
    {
        // No filler.
        yrk::vector<udk::PhysicalStateWeights> p = physicalFor(labels);
        // Two distinct labels need three entries. Cutting to two removes the filler, which is
        // last.
        p.resize(2);
        TavrikSoundModel m;
        EXPECT_EQ(udk::writeKeywordModel(labels, "kw", 0, kDim, p, m), 1);
    }
    {
        // Rows above the keyword dimension limit (2 * 40 + 1 > 80).
        TavrikSoundModel m;
        // A row holds two values per dimension and a constant, so 39 is the largest dimension that
        // fits, with 79 values.
        EXPECT_EQ(udk::writeKeywordModel(labels, "kw", 0, 40, physicalFor(labels), m), 1);
        EXPECT_EQ(udk::writeKeywordModel(labels, nullptr, 0, kDim, physicalFor(labels), m), 1);
    }
    {
        // More states than the predecessor field can point at.
        yrk::vector<int> many(udk::kMaxKeywordStates + 1, 1);
        TavrikSoundModel m;
        EXPECT_EQ(udk::writeKeywordModel(many, "kw", 0, kDim, physicalFor(many), m), 1);
    }
    {
        // A model that is not version 5.
        TavrikSoundModel m;
        m.model->model_version = 4;
        EXPECT_EQ(udk::writeKeywordModel(labels, "kw", 0, kDim, physicalFor(labels), m), 1);
        // The version is put back before m leaves the scope, so its destructor sees the model as
        // it was constructed.
        m.model->model_version = 5;
    }
}

TEST_F(ModelWriterTest, LongestKeywordDecodes) {
    yrk::vector<int> many;
    // This is the exact limit, where one more state is refused above. Seven labels repeat, which
    // keeps the physical states few while the predecessor list grows to its full length.
    for (unsigned long i = 0; i < udk::kMaxKeywordStates; ++i) many.push_back(static_cast<int>(i % 7));
    TavrikSoundModel m;
    ASSERT_EQ(udk::writeKeywordModel(many, "kw", 0, kDim, physicalFor(many), m), 0);
    Bytes f = serialize(m);
    TavrikSoundModel r;
    EXPECT_EQ(r.readFrom(f.data(), static_cast<uint32_t>(f.size())), 0);
}

TEST_F(ModelWriterTest, StoredBackgroundModelAndKeys) {
    // Two states over 5 Gaussians of dimension 3; the impostor is state 1.
    const std::vector<int32_t> gconst = {10, 20, 30, 40, 50};
    std::vector<int16_t> means, invvars;
    for (int i = 0; i < 16; ++i) {  // one more value than needed: the first 15 are used
        means.push_back(static_cast<int16_t>(100 + i));
        invvars.push_back(static_cast<int16_t>(200 + i));
    }
    ParamBlobWriter w;
    w.array(param_keys::udk_creator_udk_ubm_weight_gconst.key, 'i', gconst)
        .array(param_keys::udk_creator_udk_ubm_means.key, 'h', means)
        .array(param_keys::udk_creator_udk_ubm_inverse_variances.key, 'h', invvars)
        .scalar<uint16_t>(param_keys::udk_creator_ubm_state_count.key, 'H', 2)
        .scalar<uint16_t>(param_keys::udk_creator_ubm_dimension.key, 'H', 3)
        .scalar<uint16_t>(param_keys::udk_creator_impostor_state_index.key, 'H', 1)
        .scalar<uint16_t>(param_keys::udk_creator_leading_state_count.key, 'H', 1);
    // The writer takes the background model from the stored parameters, so they must be in place
    // before the keyword is written.
    store(w);
    TavrikSoundModel m;
    writeAndReload({1, 2, 3, 4}, m);
    const _OZM_UserPhysicalStateTypeV5& us = m.model->body.v5.user_physical_state;
    EXPECT_EQ(us.num_user_physical_states, 2);
    EXPECT_EQ(us.num_user_physical_states_total_gaussian, 5);
    EXPECT_EQ(us.num_user_physical_states_dimension, 3);
    // Each state but the last gets the total divided by the state count, rounded down. The last
    // takes what remains, so no Gaussian is lost.
    EXPECT_EQ(ozm_get_u32(us.gauss_offset, 0), 2u);  // 5 / 2
    EXPECT_EQ(ozm_get_u32(us.gauss_offset, 1), 3u);  // the rest
    EXPECT_EQ(ozm_get_i32(us.weight_gconst, 4), 50);
    // Rows of 3 values are stored 4 apart, so row 4 starts at 16. The matching input is 4 * 3 + 2
    // = 14, which holds 100 + 14. Likewise, invvar 4 below is the start of row 1, input 3.
    EXPECT_EQ(ozm_get_i16(us.means, 4 * 4 + 2), 114);  // row 4 value 2 = input 14
    EXPECT_EQ(ozm_get_i16(us.invvar, 4), 203);
    EXPECT_EQ(m.model->body.v5.user_model.user_physical_state_index_per_impostor[0], 1);
    // K = 1: only state 0 may be entered from the filler.
    EXPECT_EQ(m.model->body.v5.keyword_model.states_per_keywords[0].min_duration, -1);
    // Half of the four states would allow two, but the stored limit of 1 is smaller.
    EXPECT_EQ(m.model->body.v5.keyword_model.states_per_keywords[1].min_duration, 1);
}

TEST_F(ModelWriterTest, StoredBackgroundModelsThatDoNotFitAreRefused) {
    const std::vector<int32_t> gconst = {10, 20, 30, 40};
    const std::vector<int16_t> short39(4 * 39 - 1, 5);
    struct Case {
        const char* what;
        uint16_t states, dimension, impostors, impostorIndex;
        bool shortArrays;
    };
    // One state, dimension 39, one impostor and index 0 fit the four Gaussians. Each case departs
    // from that shape to break one rule. In the index case there are two states, so 2 is the first
    // index outside. The short array lacks a single value, 155 instead of 156.
    const Case cases[] = {{"no states", 0, 39, 1, 0, false},
                          {"more states than Gaussians", 5, 39, 1, 0, false},
                          {"dimension above 40", 1, 41, 1, 0, false},
                          {"dimension 0", 1, 0, 1, 0, false},
                          {"impostor flag above 1", 1, 39, 2, 0, false},
                          {"impostor state outside", 2, 39, 1, 2, false},
                          {"means shorter than the shape", 1, 39, 1, 0, true}};
    for (const Case& c : cases) {
        const std::vector<int16_t> full(4 * 39, 5);
        ParamBlobWriter w;
        w.array(param_keys::udk_creator_udk_ubm_weight_gconst.key, 'i', gconst)
            .array(param_keys::udk_creator_udk_ubm_means.key, 'h', c.shortArrays ? short39 : full)
            .array(param_keys::udk_creator_udk_ubm_inverse_variances.key, 'h', full)
            .scalar<uint16_t>(param_keys::udk_creator_ubm_state_count.key, 'H', c.states)
            .scalar<uint16_t>(param_keys::udk_creator_ubm_dimension.key, 'H', c.dimension)
            .scalar<uint16_t>(param_keys::udk_creator_impostor_states_per_keyword.key, 'H', c.impostors)
            .scalar<uint16_t>(param_keys::udk_creator_impostor_state_index.key, 'H', c.impostorIndex);
        // Each call replaces the parameters of the case before.
        store(w);
        const yrk::vector<int> labels = labelsOf({1, 2});
        TavrikSoundModel m;
        EXPECT_EQ(udk::writeKeywordModel(labels, "kw", 0, kDim, physicalFor(labels), m), 1) << c.what;
    }
    // No impostor state at all is a model too.
    ParamBlobWriter w;
    // Only this key is stored now, so the short arrays of the last case must be gone for the write
    // to succeed.
    w.scalar<uint16_t>(param_keys::udk_creator_impostor_states_per_keyword.key, 'H', 0);
    store(w);
    TavrikSoundModel m;
    writeAndReload({1, 2}, m);
    EXPECT_EQ(m.model->body.v5.user_model.num_impostor_state_per_keyword[0], 0);
}

}  // namespace
