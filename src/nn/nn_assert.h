// Failed-check reporting of the network engine: every failed check is logged
// as "assert(<expression>) FAILED\n" under the tag "Kelvo" at the error
// priority. Callers decide whether to go on or refuse.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Logs "assert(" expr ") FAILED\n" under "Kelvo".
void nn_assert_failed(const char* expr);

#ifdef __cplusplus
}

// Returns ok; logs the expression text when the check failed.
static inline bool nn_check(bool ok, const char* expr) {
    if (!ok) nn_assert_failed(expr);
    return ok;
}
#endif
