/*
 * Decides whether a model buffer may be used in place before the caller reads further into it, and
 * logs a footer that does not match.
 */
#include "nn/modules/model_file.h"

#include <string.h>

#include "nn/layer.h"
#include "nn/nn_assert.h"
#include "platform/android_log.h"

int32_t model_file_check(const void* buffer, int32_t length, uint32_t start_code, int32_t min_size) {
    if (buffer == nullptr || length < 16) {
        __android_log_print(ANDROID_LOG_ERROR, "Kelvo", "buffer size(%d) is too small\n", static_cast<int>(length));
        return 7;
    }
    const uint8_t* base = static_cast<const uint8_t*>(buffer);
    uint32_t code;
    int32_t file_size;
    // Copied out because the buffer's alignment is tested further down; the length test above
    // guarantees bytes 0 to 11.
    memcpy(&code, base, 4);
    memcpy(&file_size, base + 8, 4);
    if (code != start_code) {
        __android_log_print(ANDROID_LOG_ERROR, "Kelvo", "mismatched start code 0x%x, but 0x%x expected\n", code,
                            start_code);
        return 8;
    }
    if (file_size != length) {
        __android_log_print(ANDROID_LOG_ERROR, "Kelvo", "buffer size(%d) is mismatched to model size(%d)\n",
                            static_cast<int>(length), static_cast<int>(file_size));
        return 7;
    }
    // The size field may agree with a file that is still too short; thc_init asks for 64 + 112 + 8
    // = 184 bytes.
    if (length < min_size) {
        __android_log_print(ANDROID_LOG_ERROR, "Kelvo", "buffer size(%d) is too small\n", static_cast<int>(length));
        return 7;
    }
    if (!nn_check(IS_ALIGNED(base, 8), "IS_ALIGNED(buffer, 8)")) return 8;
    return 0;
}

void model_file_log_footer(const uint8_t* found, const char* expected) {
    // The 8 bytes found need not hold a terminator, which %s relies on.
    char text[9];
    memcpy(text, found, 8);
    text[8] = '\0';
    __android_log_print(ANDROID_LOG_ERROR, "Kelvo", "Unexpected footer %s, '%s' expected\n", text, expected);
}
