#include "platform/android_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// Writes "tag: text" to standard error, adding a line end when the text has
// none; one formatted line is at most 1023 bytes, as on the device.
extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    (void)prio;
    char buf[1024];
    int n = 0;
    buf[0] = '\0';
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        n = vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        if (n < 0) return n;
    }
    const size_t len = strlen(buf);
    fprintf(stderr, "%s: %s%s", tag ? tag : "", buf, (len == 0 || buf[len - 1] != '\n') ? "\n" : "");
    return n;
}
