// The key table and the typed readers of the process-wide store.
#include <gtest/gtest.h>

#include "params/param_keys.h"

namespace {

// One row of the expected table. The label is what joins it to the library's row; the other fields
// are then compared one by one, so the order of the rows does not matter.
struct ExpectedKey {
    const char* label;
    // The keys use all 64 bits, for example 0xfda36cf704bfb2e1, so unsigned long must be 64 bits
    // wide here.
    unsigned long key;
    // The type letter of the blob format: 'b', 'H', 'h', 'I', 'i', 'f' and 's' occur in this
    // table. Letter case matters, since 'I' is unsigned and 'i' signed.
    char tag;
    bool isArray;
    // A double for every tag, so one column serves integers and floats. Array rows carry 0.
    double defaultValue;
};

// Transcribed independently of the library's table.
const ExpectedKey kExpected[] = {
    {"voice_wakeup_confidence_threshold", 0xaae73b7d7ee35886ul, 'b', false, 20},
    {"verify_user_recording_edge_margin_frames", 0xb1fa9c6a507976daul, 'I', false, 8},
    {"udk_min_phone_count", 0xcaccd036179886f9ul, 'I', false, 3},
    {"udk_max_phone_count", 0x02cf813b26492c67ul, 'I', false, 45},
    {"recording_max_speech_samples", 0x50125a7de1a3038eul, 'I', false, 144000},
    {"recording_min_speech_samples", 0x96b032f8652aed20ul, 'I', false, 4800},
    {"recording_consistency_low_percentile", 0xefc5df404e227269ul, 'i', false, 0},
    {"recording_consistency_high_percentile", 0x01d2077f08f75adbul, 'i', false, 90},
    {"recording_consistency_pair_threshold", 0x264cbac9baca7ff9ul, 'f', false, 1.23},
    {"recording_consistency_threshold", 0x80e2b7a2f174f6b3ul, 'f', false, 0.73},
    {"recording_consistency_mode", 0x375539ed919eda23ul, 'i', false, 2},
    {"user_keyword_trim_to_keyword", 0x4acb3f92636a678eul, 'I', false, 1},
    {"user_keyword_trim_margin_frames", 0xebb212343185aeb5ul, 'i', false, 30},
    {"noise_mix_clean_copies_pdk", 0xb926104fafc0cf42ul, 'i', false, 0},
    {"noise_mix_clean_copies_udk", 0xb9261054b2371cc7ul, 'i', false, 1},
    {"noise_mix_clean_copies_udk_keyword", 0xf413832927859811ul, 'i', false, 0},
    {"udk_user_model_split_margin_frames", 0x64d3e886fe2082a8ul, 'i', false, 30},
    {"user_keyword_adaptation_relevance", 0x815a22818b888e3dul, 'f', false, 0.0},
    {"udk_user_adaptation_relevance", 0x815a22868dfedbc2ul, 'f', false, 0.0},
    {"user_keyword_max_failed_ratio", 0x4c290b62f98e8978ul, 'f', false, 0.5},
    {"udk_user_max_failed_ratio", 0x479f47fbb71c09fdul, 'f', false, 0.2},
    {"user_score_peak_index", 0xd12b5ad24c3254cbul, 'i', false, 60},
    {"user_score_floor_index", 0x441038de90cf0eadul, 'i', false, 99},
    {"user_score_spread_factor", 0xaf91d598d1bc693bul, 'f', false, 2.0},
    {"udk_user_score_mid_weight", 0x105f54c22bc9bbf0ul, 'f', false, 0.03},
    {"udk_user_score_mid_std_factor", 0x07eb05c854721c26ul, 'f', false, 3.7},
    {"udk_user_score_mid_divisor", 0xd81a8284558a33e2ul, 'f', false, 4.6},
    {"udk_user_score_mid_index", 0x826e6e3473bdbbeeul, 'i', false, 69},
    {"udk_user_score_top_index", 0x371b68b1df82938cul, 'i', false, 99},
    {"fst_decoder_beam_pruning", 0x2d855bd465fb8cb3ul, 'b', false, 1},
    {"udk_creator_mid_threshold_weight", 0x544e002a971e17b2ul, 'f', false, 0.02},
    {"udk_creator_mid_threshold_std_factor", 0x6b0f9fcf19f6b0e4ul, 'f', false, 2.0},
    {"udk_creator_mid_threshold_divisor", 0x876c517fd79449a0ul, 'f', false, 9.0},
    {"udk_creator_leading_state_count", 0xfa6ef325aa797287ul, 'H', false, 9},
    {"udk_creator_ubm_state_count", 0x15f2cf156435a86cul, 'H', false, 1},
    {"udk_creator_ubm_dimension", 0x6eff6c7eb5d5ef6eul, 'H', false, 39},
    {"udk_creator_impostor_states_per_keyword", 0xa931d386b972781ful, 'H', false, 1},
    {"udk_creator_impostor_state_index", 0xd062115d038900aeul, 'H', false, 0},
    {"udk_creator_udk_ubm_weight_gconst", 0x8a9399b69f026a8bul, 'i', true, 0},
    {"udk_creator_udk_ubm_means", 0x91ab4cedb843cf16ul, 'h', true, 0},
    {"udk_creator_udk_ubm_inverse_variances", 0x18e0d89125101ffbul, 'h', true, 0},
    {"end_point_detection_preemphasis", 0xe8d4f9614af16f05ul, 'f', false, 0.97},
    {"end_point_detection_initial_energy_floor", 0x9cc050cbfc5ac3c0ul, 'f', false, 1.1920929e-07},
    {"end_point_detection_fir_taps", 0x04c218c521080074ul, 'i', false, 20},
    {"end_point_detection_fir", 0xb622ed48306f4a82ul, 'f', true, 0},
    {"end_point_detection_batch_speech_start_snr", 0xec8f1ea2a9e21364ul, 'f', false, 3.0},
    {"end_point_detection_batch_speech_hold_snr", 0xe99100aa32938cb8ul, 'f', false, 3.0},
    {"end_point_detection_batch_snr_floor", 0x70b03605c6c8a02ful, 'f', false, -30.0},
    {"end_point_detection_batch_min_segment_snr", 0x232b723c843ec625ul, 'f', false, 6.0},
    {"end_point_detection_batch_noise_update_rate", 0xd79c8540a5731176ul, 'f', false, 0.03},
    {"end_point_detection_batch_noise_init_frames", 0x53003af5bc19f884ul, 'i', false, 10},
    {"end_point_detection_batch_low_energy_fraction", 0x41682e1a6e16db9eul, 'f', false, 0.05},
    {"end_point_detection_batch_energy_floor", 0x722d2cf71f2d086aul, 'f', false, 10.0},
    {"end_point_detection_batch_min_speech_frames", 0xc978a324777c6e2aul, 'i', false, 15},
    {"end_point_detection_batch_merge_gap_frames", 0x23359874bd998a3aul, 'i', false, 30},
    {"end_point_detection_batch_begin_padding_frames", 0x45ea80e5ebc75557ul, 'i', false, 0},
    {"end_point_detection_batch_end_padding_frames", 0x45f689c01828e247ul, 'i', false, 0},
    {"end_point_detection_batch_max_segment_frames", 0xab5a0322ddff309eul, 'i', false, 10000},
    {"end_point_detection_online_speech_start_snr", 0xb2fb74b9a5253947ul, 'f', false, 6.0},
    {"end_point_detection_online_speech_hold_snr", 0xaffd56c12dd6b29bul, 'f', false, 3.0},
    {"end_point_detection_online_snr_floor", 0x14feceb477d2f00cul, 'f', false, -30.0},
    {"end_point_detection_online_min_segment_snr", 0xd360fd79b6072a88ul, 'f', false, 16.0},
    {"end_point_detection_online_noise_update_rate", 0x077a6848f867efd9ul, 'f', false, 0.1},
    {"end_point_detection_online_noise_init_frames", 0xfda36cf704bfb2e1ul, 'i', false, 10},
    {"end_point_detection_online_low_energy_fraction", 0x52fdce7f0ba37b81ul, 'f', false, 0.05},
    {"end_point_detection_online_energy_floor", 0x5a97a2cec3e0bcc7ul, 'f', false, 10.0},
    {"end_point_detection_online_min_speech_frames", 0xbdafb973dcfac707ul, 'i', false, 10},
    {"end_point_detection_online_merge_gap_frames", 0xcdd8ca76063f4497ul, 'i', false, 50},
    {"end_point_detection_online_begin_padding_frames", 0xedf525ab285db83aul, 'i', false, 30},
    {"end_point_detection_online_end_padding_frames", 0xee012e8554bf452aul, 'i', false, 30},
    {"end_point_detection_online_max_segment_frames", 0xd61a2e0dd968837bul, 'i', false, 10000},
    {"NOISE_FOR_PDK", 0x03f7f2ff1c05e7dcul, 's', true, 0},
    {"NOISE_FOR_UDK", 0x03f7f3041e7c3561ul, 's', true, 0},
    {"NOISE_FOR_UDK_KEYWORD", 0xa3ebe29c47e5148bul, 's', true, 0},
};

// Checks the library's table in both directions. Each expected label must be found, and the equal
// row counts then leave no room for an extra or repeated row in the library. A key added to the
// library needs a row in kExpected as well, or the size check fails.
TEST(ParamKeyTable, HoldsEveryKeyWithItsTagAndDefault) {
    const unsigned long n = sizeof(kExpected) / sizeof(kExpected[0]);
    // Fatal on purpose: with different sizes the search below could find each expected label and
    // still miss a surplus row.
    ASSERT_EQ(param_keys::kKeyTableSize, n);
    for (const ExpectedKey& e : kExpected) {
        // Adds the label to any failure in this round, since the comparisons below print only
        // numbers.
        SCOPED_TRACE(e.label);
        const ParamKeyInfo* row = nullptr;
        for (const ParamKeyInfo& r : param_keys::kKeyTable) {
            // Labels are compared as text because the two tables hold separate string literals
            // whose addresses may differ. The search does not stop at the first hit, so a repeated
            // label would yield its last row.
            if (strcmp(r.label, e.label) == 0) row = &r;
        }
        // Must end the test when the label is missing, because the lines below read through row.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->key, e.key);
        // The library keeps the tag as a 32-bit number, so the character is widened before the
        // comparison.
        EXPECT_EQ(row->tag, static_cast<uint32_t>(e.tag));
        // The library's flag is an integer; any non-zero value counts as an array.
        EXPECT_EQ(row->isArray != 0, e.isArray);
        if (e.tag == 'f') {
            // Both sides are narrowed to float first. A value such as 0.97 has no exact binary
            // form, so 0.97f widened to double differs from the double 0.97, although both stand
            // for the same float default. Without the casts the test would depend on how the
            // library spells its literals.
            EXPECT_EQ(static_cast<float>(row->defaultValue), static_cast<float>(e.defaultValue));
        } else {
            // Integer defaults such as 144000 are exact in a double, so they can be compared
            // directly. Rows with the tags 'h' and 's' also come here with their 0.
            EXPECT_EQ(row->defaultValue, e.defaultValue);
        }
        // Only the keys read under a name are hashes of it.
        if (e.isArray) {
            // For array rows the label is the name that gets hashed, so changing one letter of it
            // changes the key. NOISE_FOR_UDK_KEYWORD, for example, must hash to
            // 0xa3ebe29c47e5148b.
            EXPECT_EQ(ParamParser::computeHash(e.label), e.key);
        } else {
            // For scalar rows the label is only descriptive. Hashing it gives some other number,
            // so a lookup by the hashed label would not reach the entry; the key itself has to be
            // used. A new scalar row whose key is the hash of its label fails here.
            EXPECT_NE(ParamParser::computeHash(e.label), e.key);
        }
    }
}

}  // namespace
