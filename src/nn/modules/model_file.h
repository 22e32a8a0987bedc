// The checks that open every model file of the network modules: a buffer of
// at least 16 bytes, the start code, the file size field equal to the
// buffer length, room for the parts that must follow, and an 8-byte aligned
// start (everything in the file is used in place). Each failure is logged
// under "Kelvo" as the modules quote it.
#pragma once

#include <stdint.h>

// 0 when the file may be opened; else 7 (size) or 8 (start code, alignment).
int32_t model_file_check(const void* buffer, int32_t length, uint32_t start_code, int32_t min_size);

// Logs "Unexpected footer %s, '%s' expected\n" with the 8 bytes found.
void model_file_log_footer(const uint8_t* found, const char* expected);
