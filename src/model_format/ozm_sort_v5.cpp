// Topological sort of the keyword states of a version-5 model.
//
// Every reference is validated before anything is built, so a bad model is
// left as it was. The predecessor graph is held as successor lists (one entry
// per distinct edge) instead of an S x S matrix: the work and the memory grow
// with the states and list entries, not with their square. Popping states
// first in, first out and visiting each state's successors in index order
// gives the same order as the matrix walk would.
#include "model_format/ozm_sort_v5.h"

#include <string.h>

#include "containers/yrk_vector.h"
#include "model_format/ozm_query_v5.h"

namespace {

constexpr uint64_t kMax16 = 0xFFFFu;

// Roles of the entries of field 613 met while validating (0: neither).
constexpr uint8_t kCount = 1;  // the count that opens a list
constexpr uint8_t kIndex = 2;  // a predecessor index inside a list

inline void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline int32_t predecessorOf(const _OZM_KeywordModelTypeV5& km, uint64_t s) {
    return ozm_rd_i16(reinterpret_cast<const uint8_t*>(km.states_per_keywords) + 8 * s);
}

// Calls visit(t, q) for every predecessor q of every state t, list entries in
// list order. The references were checked before any walk.
template <typename Visit>
void forEachPredecessor(const _OZM_KeywordModelTypeV5& km, uint64_t S, Visit visit) {
    for (uint64_t t = 0; t < S; ++t) {
        const int32_t p = predecessorOf(km, t);
        if (p >= 0) {
            visit(t, static_cast<uint64_t>(p));
            continue;
        }
        const uint64_t at = static_cast<uint64_t>(-p);
        const uint64_t c = static_cast<uint64_t>(ozm_get_i16(km.prev_states_per_keywords, at));
        for (uint64_t j = 1; j <= c; ++j) {
            visit(t, static_cast<uint64_t>(ozm_get_i16(km.prev_states_per_keywords, at + j)));
        }
    }
}

struct Totals {
    uint64_t K, S, P, E;
};

// Every predecessor inside its own keyword's block, every list inside field
// 613, not of one entry, with no entry serving as both a count and an index,
// every end state below S. Fills role[] for field 613.
bool validate(const _OZM_KeywordModelTypeV5& km, const Totals& t, yrk::vector<uint8_t>& role) {
    const void* lists = km.prev_states_per_keywords;
    uint64_t f = 0;
    for (uint64_t k = 0; k < t.K; ++k) {
        const uint64_t n = ozm_get_u16(km.number_states_per_keywords, k);
        for (uint64_t s = f; s < f + n; ++s) {
            const int32_t p = predecessorOf(km, s);
            if (p >= 0) {
                if (static_cast<uint64_t>(p) < f || static_cast<uint64_t>(p) >= f + n) return false;
                continue;
            }
            const uint64_t at = static_cast<uint64_t>(-p);
            if (at >= t.P) return false;
            const int32_t c = ozm_get_i16(lists, at);
            // A list of one is not a stored form (a single predecessor is
            // direct); moving a state that uses one could hand it to the
            // decoder's check of the first states.
            if (c < 0 || c == 1 || at + static_cast<uint64_t>(c) >= t.P) return false;
            if (role[at] == kIndex) return false;
            role[at] = kCount;
            for (uint64_t j = 1; j <= static_cast<uint64_t>(c); ++j) {
                if (role[at + j] == kCount) return false;
                role[at + j] = kIndex;
                const int32_t q = ozm_get_i16(lists, at + j);
                if (q < 0 || static_cast<uint64_t>(q) < f || static_cast<uint64_t>(q) >= f + n) return false;
            }
        }
        f += n;
    }
    for (uint64_t e = 0; e < t.E; ++e) {
        if (ozm_get_u16(km.end_states, e) >= t.S) return false;
    }
    return true;
}

// Kahn's algorithm per keyword over the distinct edges. Fills newIndex; false
// when some keyword's states do not all come out (a cycle).
bool topologicalOrder(const _OZM_KeywordModelTypeV5& km, const Totals& t, yrk::vector<uint16_t>& newIndex) {
    const uint64_t S = t.S;
    yrk::vector<uint32_t> indegree;
    indegree.resize(S);
    yrk::vector<uint32_t> start;  // successors of q: succ[start[q] .. start[q + 1])
    start.resize(S + 1);
    yrk::vector<uint32_t> lastSeen;  // t + 1 of the last state that counted q, to skip repeats
    lastSeen.resize(S);

    forEachPredecessor(km, S, [&](uint64_t st, uint64_t q) {
        if (lastSeen[q] == st + 1) return;
        lastSeen[q] = static_cast<uint32_t>(st + 1);
        ++indegree[st];
        ++start[q + 1];
    });
    for (uint64_t q = 0; q < S; ++q) start[q + 1] += start[q];
    yrk::vector<uint16_t> succ;
    succ.resize(start[S]);
    yrk::vector<uint32_t> fill;
    fill.resize(S);
    for (uint64_t q = 0; q < S; ++q) {
        fill[q] = start[q];
        lastSeen[q] = 0;
    }
    // States are visited in index order, so every successor list comes out
    // ascending.
    forEachPredecessor(km, S, [&](uint64_t st, uint64_t q) {
        if (lastSeen[q] == st + 1) return;
        lastSeen[q] = static_cast<uint32_t>(st + 1);
        succ[fill[q]++] = static_cast<uint16_t>(st);
    });

    // The order vector is the queue itself: states leave it in the order they
    // entered.
    yrk::vector<uint16_t> order;
    order.adjustBlock(S);
    uint64_t f = 0;
    for (uint64_t k = 0; k < t.K; ++k) {
        const uint64_t n = ozm_get_u16(km.number_states_per_keywords, k);
        const uint64_t first = order.size();
        for (uint64_t s = f; s < f + n; ++s) {
            if (indegree[s] == 0) order.push_back(static_cast<uint16_t>(s));
        }
        for (uint64_t head = first; head < order.size(); ++head) {
            const uint16_t s = order[head];
            for (uint32_t e = start[s]; e < start[s + 1u]; ++e) {
                const uint16_t next = succ[e];
                if (--indegree[next] == 0) order.push_back(next);
            }
        }
        if (order.size() - first != n) return false;
        f += n;
    }
    newIndex.resize(S);
    for (uint64_t i = 0; i < S; ++i) newIndex[order[i]] = static_cast<uint16_t>(i);
    return true;
}

}  // namespace

extern "C" {

int is_keyword_model_states_sorted(const _OZM_ModelTypeV5* body) {
    if (body == nullptr) return 1;
    const _OZM_KeywordModelTypeV5& km = body->keyword_model;
    const uint64_t K = body->configuration.number_keywords;
    // The total is taken as the format's 16-bit value.
    const uint64_t S = static_cast<uint16_t>(ozm_v5_sum_u16(km.number_states_per_keywords, K));
    if (S < 1) return 1;
    if (km.states_per_keywords == nullptr) return 0;
    const uint64_t P = ozm_v5_sum_u16(km.number_prev_states_per_keywords, K);
    const void* lists = km.prev_states_per_keywords;
    for (uint64_t s = 0; s < S; ++s) {
        const int32_t p = predecessorOf(km, s);
        if (p >= 0) {
            if (static_cast<uint64_t>(p) > s) return 0;
            continue;
        }
        const uint64_t at = static_cast<uint64_t>(-p);
        if (lists == nullptr || at >= P) return 0;
        const int32_t c = ozm_get_i16(lists, at);
        if (c < 0 || at + static_cast<uint64_t>(c) >= P) return 0;
        for (uint64_t j = 1; j <= static_cast<uint64_t>(c); ++j) {
            if (ozm_get_i16(lists, at + j) > static_cast<int64_t>(s)) return 0;
        }
    }
    return 1;
}

int sort_keyword_model_states(_OZM_ModelTypeV5* body) {
    if (body == nullptr) return 0;
    _OZM_KeywordModelTypeV5& km = body->keyword_model;
    Totals t;
    t.K = body->configuration.number_keywords;
    if (t.K < 1 || km.number_states_per_keywords == nullptr) return 0;
    t.S = ozm_v5_sum_u16(km.number_states_per_keywords, t.K);
    t.P = ozm_v5_sum_u16(km.number_prev_states_per_keywords, t.K);
    t.E = ozm_v5_sum_u16(km.number_end_states_per_keywords, t.K);
    if (t.S == 0) return 0;
    // State indices are 16-bit; totals beyond that are not a model we wrote.
    if (t.S > kMax16 || t.P > kMax16 || t.E > kMax16) return 0;
    if (km.states_per_keywords == nullptr || (t.P > 0 && km.prev_states_per_keywords == nullptr) ||
        (t.E > 0 && km.end_states == nullptr)) {
        return 0;
    }

    yrk::vector<uint8_t> role;
    role.resize(t.P);
    if (!validate(km, t, role)) return 0;
    yrk::vector<uint16_t> newIndex;
    if (!topologicalOrder(km, t, newIndex)) return 0;

    // New blocks for the three rewritten arrays; the model changes only once
    // all of them exist.
    uint8_t* states = static_cast<uint8_t*>(ozm_malloc(body, static_cast<int32_t>(8 * t.S)));
    uint8_t* lists = t.P > 0 ? static_cast<uint8_t*>(ozm_malloc(body, static_cast<int32_t>(2 * t.P))) : nullptr;
    uint8_t* ends = t.E > 0 ? static_cast<uint8_t*>(ozm_malloc(body, static_cast<int32_t>(2 * t.E))) : nullptr;
    if (states == nullptr || (t.P > 0 && lists == nullptr) || (t.E > 0 && ends == nullptr)) return 0;

    const uint8_t* oldStates = reinterpret_cast<const uint8_t*>(km.states_per_keywords);
    for (uint64_t s = 0; s < t.S; ++s) {
        uint8_t* rec = states + 8 * static_cast<uint64_t>(newIndex[s]);
        memcpy(rec, oldStates + 8 * s, 8);
        const int32_t p = predecessorOf(km, s);
        if (p >= 0) put16(rec, newIndex[static_cast<uint64_t>(p)]);
    }
    if (t.P > 0) {
        memcpy(lists, km.prev_states_per_keywords, static_cast<size_t>(2 * t.P));
        // Each list entry is renumbered once, however many states share its list.
        for (uint64_t i = 0; i < t.P; ++i) {
            if (role[i] != kIndex) continue;
            const uint64_t q = static_cast<uint64_t>(ozm_get_i16(km.prev_states_per_keywords, i));
            put16(lists + 2 * i, newIndex[q]);
        }
    }
    for (uint64_t e = 0; e < t.E; ++e) put16(ends + 2 * e, newIndex[ozm_get_u16(km.end_states, e)]);

    km.states_per_keywords = reinterpret_cast<_OZM_KeywordStateTypeV5*>(states);
    if (t.P > 0) km.prev_states_per_keywords = reinterpret_cast<int16_t*>(lists);
    if (t.E > 0) km.end_states = reinterpret_cast<uint16_t*>(ends);
    return 1;
}

}  // extern "C"
