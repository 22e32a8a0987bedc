// Captures what the network engine logs under "Kelvo" during a test.
#pragma once

#include <string>

#include "platform/android_log.h"

class KelvoLog {
public:
    KelvoLog() {
        tsm_log_set_echo(0);
        tsm_log_clear();
    }
    ~KelvoLog() { tsm_log_set_echo(1); }
    KelvoLog(const KelvoLog&) = delete;
    KelvoLog& operator=(const KelvoLog&) = delete;

    void clear() { tsm_log_clear(); }
    std::string text() const { return tsm_log_captured(); }
    size_t count() const { return tsm_log_count(); }
    // The last message exactly as formatted, line end included only when the
    // message had one.
    std::string last() const { return tsm_log_last_message(); }
    // True when a message with exactly this text (its own line end included)
    // was logged under "Kelvo" at the error priority.
    bool has(const std::string& message) const {
        std::string line = "6 Kelvo: " + message;
        if (line.empty() || line.back() != '\n') line += '\n';
        return text().find(line) != std::string::npos;
    }
    bool hasAssert(const std::string& expr) const { return has("assert(" + expr + ") FAILED\n"); }
};
