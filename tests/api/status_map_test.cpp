/*
 * Pins the numbers that callers of the public interface depend on: the translation of internal
 * codec codes into public status values, the byte sizes of the exchanged records, and the values
 * of the status and model-kind names. The tests share no state and run in any order, so a failure
 * points straight at the number that moved.
 */
#include <gtest/gtest.h>

#include <climits>

#include "api/status_map.h"
#include "tavriksoundmodel2.h"

TEST(ApiStatusMap, EveryCodecCode) {
    // The index is the codec code and the value is the public status, so several codes can share
    // one: 7 and 8 both give 2, 18 and 19 both give 8.
    const tavrik_status_type expected[20] = {0, 1, 6, 1, 1, 1, 1, 2, 2, 23,
                                             1, 13, 3, 4, 1, 7, 5, 19, 8, 8};
    for (int32_t c = 0; c < 20; ++c) EXPECT_EQ(expected[c], tavrik_api_status_map(c)) << c;
    EXPECT_EQ(TAVRIK_STATUS_INVALID_MODEL, tavrik_api_status_map(9));
}

TEST(ApiStatusMap, CodesOutsideTheTableAreFailure) {
    // -1 and 20 sit just outside the table's two ends; the extremes catch a range check that tests
    // only one side.
    for (int32_t c : {-1, 20, 255, INT32_MIN, INT32_MAX})
        EXPECT_EQ(TAVRIK_STATUS_FAILURE, tavrik_api_status_map(c)) << c;
}

// The records are exchanged with hosts compiled elsewhere; their layout is
// pinned in the header, this checks it holds when compiled as C++ here.
TEST(PublicRecords, Sizes) {
    // A pointer and a 32-bit size come to 16 bytes only with 8-byte pointers: 8 + 4 + 4 of
    // padding.
    EXPECT_EQ(16u, sizeof(tavrik_model_type));
    EXPECT_EQ(16u, sizeof(tavrik_acoustic_model_type));
    EXPECT_EQ(16u, sizeof(tavrik_threshold_model_type));
    EXPECT_EQ(16u, sizeof(tavrik_language_model_type));
    EXPECT_EQ(16u, sizeof(tavrik_user_recording));
    EXPECT_EQ(12u, sizeof(tavrik_sound_model_info));
    EXPECT_EQ(48u, sizeof(tavrik_sound_model_header));
    EXPECT_EQ(16u, sizeof(tavrik_event_payload));
    EXPECT_EQ(432u, sizeof(tavrik_detection_event));
    EXPECT_EQ(56u, sizeof(tavrik_epd_params));
    EXPECT_EQ(4u, sizeof(tavrik_status_type));
}

TEST(PublicRecords, StatusAndKindValues) {
    const tavrik_status_type named[] = {
        TAVRIK_STATUS_SUCCESS, TAVRIK_STATUS_FAILURE, TAVRIK_STATUS_BAD_PARAM,
        TAVRIK_STATUS_KEYWORD_NOT_FOUND, TAVRIK_STATUS_USER_NOT_FOUND, TAVRIK_STATUS_PAIR_NOT_ACTIVE,
        TAVRIK_STATUS_UNSUPPORTED_VERSION, TAVRIK_STATUS_PAIR_ALREADY_ACTIVE,
        TAVRIK_STATUS_MERGE_CONFLICT, TAVRIK_STATUS_PAYLOAD_SIZE_MISMATCH,
        TAVRIK_STATUS_LAST_KEYWORD, TAVRIK_STATUS_NO_SPEECH, TAVRIK_STATUS_LOW_SNR,
        TAVRIK_STATUS_SPEECH_TOO_SHORT, TAVRIK_STATUS_SPEECH_TOO_LONG,
        TAVRIK_STATUS_INCONSISTENT_RECORDINGS, TAVRIK_STATUS_USER_DEFINED_KEYWORD_PAIR,
        TAVRIK_STATUS_NOT_ENROLLABLE, TAVRIK_STATUS_BUFFER_TOO_SMALL,
        TAVRIK_STATUS_ENROLLMENT_REJECTED, TAVRIK_STATUS_INVALID_MODEL,
        TAVRIK_STATUS_DUPLICATE_MODEL_ID, TAVRIK_STATUS_KEYWORD_AT_EDGE};
    // Paired with the names by position. The numbering has gaps at 9 to 11 and at 24, so it can't
    // be derived from the index.
    const tavrik_status_type values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  12, 13, 14,
                                         15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 26};
    // Must stop the test on a mismatch, since the loop takes its bound from one array and indexes
    // both.
    ASSERT_EQ(sizeof(named), sizeof(values));
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i) EXPECT_EQ(values[i], named[i]);
    EXPECT_EQ(2, TAVRIK_MODEL_KIND_SOUND_MODEL);
    EXPECT_EQ(3, TAVRIK_MODEL_KIND_BIG_MODEL_V3);
    EXPECT_EQ(4, TAVRIK_MODEL_KIND_BIG_MODEL_V4);
}
