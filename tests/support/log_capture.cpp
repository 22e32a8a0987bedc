// The test build's __android_log_print: writes "tag: text" to standard error
// as the platform layer does (unless echo is off) and keeps a record of
// "<prio> <tag>: <text>\n" lines for the tests to read. Linked before the
// platform library, so its definition is the one the tests use.
#include "support/log_capture.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {
// Past this many bytes the record keeps its start and drops new lines; no
// test logs anywhere near it.
constexpr size_t kMaxRecord = 16u << 20;

char* g_log = nullptr;
size_t g_log_len = 0;
size_t g_log_cap = 0;
size_t g_log_lines = 0;
int g_log_echo = 1;
// The last message exactly as formatted (no line end added).
char g_last[1024];

void append(const char* s, size_t n) {
    if (g_log_len + n + 1 > kMaxRecord) return;
    if (g_log_len + n + 1 > g_log_cap) {
        size_t cap = g_log_cap ? g_log_cap : 256;
        while (g_log_len + n + 1 > cap) cap *= 2;
        char* p = static_cast<char*>(realloc(g_log, cap));
        if (!p) return;
        g_log = p;
        g_log_cap = cap;
    }
    memcpy(g_log + g_log_len, s, n);
    g_log_len += n;
    g_log[g_log_len] = '\0';
}
}  // namespace

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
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
    memcpy(g_last, buf, len + 1);
    const char* t = tag ? tag : "";
    const bool needs_end = len == 0 || buf[len - 1] != '\n';
    char head[160];
    const int h = snprintf(head, sizeof head, "%d %s: ", prio, t);
    if (h > 0) append(head, static_cast<size_t>(h) < sizeof head ? static_cast<size_t>(h) : sizeof head - 1);
    append(buf, len);
    if (needs_end) append("\n", 1);
    ++g_log_lines;
    if (g_log_echo) fprintf(stderr, "%s: %s%s", t, buf, needs_end ? "\n" : "");
    return n;
}

extern "C" void tsm_log_clear(void) {
    g_log_len = 0;
    g_log_lines = 0;
    if (g_log) g_log[0] = '\0';
    g_last[0] = '\0';
}

extern "C" const char* tsm_log_captured(void) { return g_log ? g_log : ""; }

extern "C" size_t tsm_log_count(void) { return g_log_lines; }

extern "C" void tsm_log_set_echo(int on) { g_log_echo = on; }

extern "C" const char* tsm_log_last_message(void) { return g_last; }
