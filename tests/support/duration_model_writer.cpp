/*
 * Turns a DurationModelSpec into one model blob. The writer adds up the size of all parts first,
 * fills the buffer with junk, zeroes the header, then sets header fields by offset and appends the
 * arrays in a fixed order. left_to_right_model supplies a small spec ready to pass on or to alter.
 */
#include "support/duration_model_writer.h"

#include <string.h>

#include <algorithm>

namespace tsm_test {

namespace {
void put(std::vector<uint8_t>& b, size_t off, int32_t v) { memcpy(&b[off], &v, 4); }
void putf(std::vector<uint8_t>& b, size_t off, float v) { memcpy(&b[off], &v, 4); }
}  // namespace

DurationModelSpec left_to_right_model(bool hmm) {
    DurationModelSpec m;
    m.hmm = hmm;
    m.states = {{1, 0, -1, 3, 0}, {2, 1, 1, 3, 3}, {2, 3, 1, 3, 6}};
    // The rows above cut these arrays into runs: 1 + 2 + 2 preds make five, and three scores for
    // each state make nine.
    m.preds = {0, 0, 1, 1, 2};
    m.scores = {-0.1f, -0.05f, -0.2f, -0.3f, 0.0f, -0.1f, -0.15f, -0.02f, -0.4f};
    m.finals = {2};
    return m;
}

std::vector<uint8_t> write_duration_model(const DurationModelSpec& m) {
    const size_t header = m.hmm ? HMM_MODEL_HEADER_SIZE : SMM_MODEL_HEADER_SIZE;
    const size_t S = m.states.size();
    const size_t cell = m.hmm ? HMM_CELL_SIZE : SMM_CELL_SIZE;
    // Negative values are clamped for sizing only; the header still gets the raw L and M.
    const size_t L = m.L > 0 ? (size_t)m.L : 0, M = m.M >= 0 ? (size_t)m.M : 0;
    size_t size = header + 4 * (size_t)std::max(m.leading, 0) + DURATION_STATE_SIZE * S + 4 * m.preds.size() +
                  4 * m.scores.size() + 4 * m.finals.size() + cell * (L + 1) * S + 4 * (M + 1) + 4 * L * S;
    const size_t extra_at = size;
    // An extra of 1 still adds 4 bytes, so that the size word written at extra_at fits.
    if (m.hmm && m.extra) size += (size_t)std::max(m.extra, 4);
    std::vector<uint8_t> b(size, 0xAB);
    memset(b.data(), 0, header);
    const int base = m.hmm ? 12 : 0;  // the SMM header lacks the first three fields
    if (m.hmm) {
        put(b, 4, m.extra ? 1 : 0);
        put(b, 8, m.penalty);
    }
    put(b, base + 0, m.L);
    put(b, base + 4, m.min_length);
    put(b, base + 8, m.M);
    put(b, base + 12, (int32_t)S);
    put(b, base + 16, (int32_t)m.preds.size());
    put(b, base + 20, (int32_t)m.scores.size());
    put(b, base + 24, (int32_t)m.finals.size());
    putf(b, base + 28, m.threshold);
    put(b, base + 52, m.countdown);
    put(b, base + 68, m.leading);
    size_t at = header + 4 * (size_t)std::max(m.leading, 0);
    for (const DurationState& s : m.states) {
        memcpy(&b[at], &s, DURATION_STATE_SIZE);
        at += DURATION_STATE_SIZE;
    }
    // The expression steps the cursor and yields the offset from before the step.
    for (int32_t p : m.preds) put(b, (at += 4) - 4, p);
    for (float f : m.scores) putf(b, (at += 4) - 4, f);
    for (int32_t f : m.finals) put(b, (at += 4) - 4, f);
    if (m.hmm && m.extra) put(b, extra_at, m.extra);
    return b;
}

}  // namespace tsm_test
