// Validation pieces shared by the version-5 decoder and the decoder of the
// converted (version 501) form: a bounded section cursor and the checks of
// names, keyword states and physical-state headers, which both formats lay
// out the same way. Internal to the codec.
#pragma once

#include <stdint.h>
#include <string.h>

#include "model_format/ozm_model.h"

namespace ozm_check {

inline uint64_t roundUp(uint64_t x, uint64_t m) { return (x + m - 1) / m * m; }

// Bounded walk over one section. take(n) hands out the next n bytes or null
// once they would pass the end; takeF32 also wants a 4-aligned position;
// pad4 skips to the next multiple of 4.
struct Cursor {
    const uint8_t* base;
    uint64_t avail;
    uint64_t pos = 0;

    Cursor(const uint8_t* b, uint64_t a) : base(b), avail(a) {}

    uint8_t* take(uint64_t n) {
        if (n > avail || pos > avail - n) return nullptr;
        const uint8_t* p = base + pos;
        pos += n;
        return const_cast<uint8_t*>(p);
    }
    float* takeF32(uint64_t count) {
        if (pos % 4 != 0) return nullptr;
        return reinterpret_cast<float*>(take(4 * count));
    }
    bool pad4() { return take(roundUp(pos, 4) - pos) != nullptr; }
};

inline uint64_t sumU16(const void* a, uint64_t n) {
    uint64_t s = 0;
    for (uint64_t i = 0; i < n; ++i) s += ozm_get_u16(a, i);
    return s;
}

inline bool anyAbove(const void* a, uint64_t n, uint16_t limit) {
    for (uint64_t i = 0; i < n; ++i) {
        if (ozm_get_u16(a, i) > limit) return true;
    }
    return false;
}

inline bool allBelow(const void* a, uint64_t n, uint64_t limit) {
    for (uint64_t i = 0; i < n; ++i) {
        if (ozm_get_u16(a, i) >= limit) return false;
    }
    return true;
}

// n names back to back in `bytes` bytes: every length at least 1, the lengths
// inside the area, and each name ending in its NUL with no NUL before it, so
// the names hold exactly n terminators (what the copies and edits rely on).
inline bool namesValid(const void* lengths, uint64_t n, const uint8_t* names, uint64_t bytes) {
    uint64_t off = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t len = ozm_get_u16(lengths, i);
        if (len == 0 || off + len > bytes || names[off + len - 1] != 0) return false;
        if (memchr(names + off, 0, static_cast<size_t>(len - 1)) != nullptr) return false;
        off += len;
    }
    return true;
}

// Keyword states: the count-1 list rule, then the ranges that the search and
// the live-state walk index without checking (predecessors, list entries,
// duration spans). KeywordModel is the version-5 or the converted record;
// both hold the same state, list and count arrays.
template <typename KeywordModel>
int32_t checkStates(const KeywordModel& km, uint64_t K, uint64_t S, uint64_t P, uint64_t Dd) {
    const uint8_t* states = reinterpret_cast<const uint8_t*>(km.states_per_keywords);
    const void* lists = km.prev_states_per_keywords;

    // For each keyword k, its first n states counted from the start of the
    // whole model (not from k's own first state) may not use a list of one.
    for (uint64_t k = 0; k < K; ++k) {
        const uint64_t n = ozm_get_u16(km.number_states_per_keywords, k);
        for (uint64_t s = 0; s < n; ++s) {
            const int32_t p = ozm_rd_i16(states + 8 * s);
            if (p >= 0) continue;
            const uint64_t at = static_cast<uint64_t>(-p);
            if (at >= P || ozm_get_i16(lists, at) == 1) return OZM_ERR_INVALID;
        }
    }

    for (uint64_t s = 0; s < S; ++s) {
        const uint8_t* st = states + 8 * s;
        const int32_t p = ozm_rd_i16(st);
        if (p >= 0) {
            if (static_cast<uint64_t>(p) >= S) return OZM_ERR_INVALID;
        } else {
            const uint64_t at = static_cast<uint64_t>(-p);
            if (at >= P) return OZM_ERR_INVALID;
            const int32_t c = ozm_get_i16(lists, at);
            if (c < 0 || at + static_cast<uint64_t>(c) >= P) return OZM_ERR_INVALID;
            for (uint64_t j = 1; j <= static_cast<uint64_t>(c); ++j) {
                const int32_t q = ozm_get_i16(lists, at + j);
                if (q < 0 || static_cast<uint64_t>(q) >= S) return OZM_ERR_INVALID;
            }
        }
        // Durations: a state is entered after at least |min| frames and owns
        // max - |min| + 1 scores from its offset on.
        const int32_t minDur = static_cast<int8_t>(st[2]);
        const int32_t maxDur = st[3];
        const int32_t u = minDur < 0 ? -minDur : minDur;
        if (u == 0 || u > maxDur + 1) return OZM_ERR_INVALID;
        const uint64_t span = static_cast<uint64_t>(maxDur - u + 1);
        if (ozm_rd_u16(st + 4) + span > Dd) return OZM_ERR_INVALID;
    }
    return OZM_OK;
}

// The part both physical-state sections share: 16-byte header, the Gaussian
// counts (summed exactly against G) and the dimension limit.
struct PhysicalStates {
    uint32_t magic = 0;
    uint16_t n = 0, g = 0, d = 0;
    uint32_t* counts = nullptr;
    uint64_t rowValues = 0;  // G rows of r4(D) values
};

inline int32_t decodePhysicalStates(Cursor& cur, uint32_t magic, uint32_t maxDim, PhysicalStates* ps) {
    const uint8_t* h = cur.take(OZM_V5_PHYSICAL_STATE_HEADER_SIZE);
    if (h == nullptr) return OZM_ERR_INVALID;
    ps->magic = ozm_rd_u32(h);
    ps->n = ozm_rd_u16(h + 4);
    ps->g = ozm_rd_u16(h + 6);
    ps->d = ozm_rd_u16(h + 8);
    if (ps->magic != magic || ps->g < ps->n) return OZM_ERR_INVALID;
    uint8_t* counts = cur.take(roundUp(4 * static_cast<uint64_t>(ps->n), 8));
    if (counts == nullptr) return OZM_ERR_INVALID;
    ps->counts = reinterpret_cast<uint32_t*>(counts);
    uint64_t total = 0;
    for (uint64_t s = 0; s < ps->n; ++s) total += ozm_get_u32(ps->counts, s);
    if (total != ps->g || ps->d > maxDim) return OZM_ERR_INVALID;
    ps->rowValues = static_cast<uint64_t>(ps->g) * roundUp(ps->d, 4);
    return OZM_OK;
}

}  // namespace ozm_check
