/*
 * Prints through the Android log call and reads the captured text back: a message becomes one line
 * led by its priority number, whether or not its format ends in a newline.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

TEST(AndroidLog, RecordsPriorityTagAndText) {
    tsm_log_set_echo(0);
    tsm_log_clear();
    __android_log_print(ANDROID_LOG_ERROR, "JNILOG", "score %d\n", 42);
    __android_log_print(ANDROID_LOG_ERROR, "Kelvo", "assert(%s) FAILED", "x > 0");
    EXPECT_EQ(std::string(tsm_log_captured()), "6 JNILOG: score 42\n6 Kelvo: assert(x > 0) FAILED\n");
    EXPECT_EQ(tsm_log_count(), 2u);
    tsm_log_clear();
    EXPECT_EQ(std::string(tsm_log_captured()), "");
    EXPECT_EQ(tsm_log_count(), 0u);
    tsm_log_set_echo(1);
}
