// Minimal stand-in for the Android log interface. On Android the system log
// library provides __android_log_print; on Linux this layer writes
// "tag: message" to standard error and keeps nothing.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum android_LogPriority_tsm {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT = 1,
    ANDROID_LOG_VERBOSE = 2,
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_INFO = 4,
    ANDROID_LOG_WARN = 5,
    ANDROID_LOG_ERROR = 6,
    ANDROID_LOG_FATAL = 7,
    ANDROID_LOG_SILENT = 8
};

int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Test hooks, defined by the test support (tests/support/log_capture.cpp),
// not by the library: the test support's __android_log_print appends every
// logged line to an in-memory record as "<prio> <tag>: <text>" followed by a
// newline when the text has none.
void tsm_log_clear(void);
// Returns the recorded text (NUL-terminated, valid until the next log or clear).
const char* tsm_log_captured(void);
// Number of lines logged since the last clear.
size_t tsm_log_count(void);
// The text of the last message as formatted, without the tag and without an
// added line end (empty after a clear).
const char* tsm_log_last_message(void);
// 0 silences the copy to standard error (the record is still kept); 1 restores it.
void tsm_log_set_echo(int on);

#ifdef __cplusplus
}
#endif
