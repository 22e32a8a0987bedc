// Keyword-state sort: the order matches an independent matrix-based Kahn's
// algorithm (first in, first out, index order) on random acyclic graphs;
// cycles and bad references leave the model byte for byte as it was; a model
// decoded in place never has its blob written.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "model_format/ozm_model.h"
#include "model_format/ozm_delete_v5.h"
#include "model_format/ozm_sort_v5.h"
#include "support/model_builder.h"

namespace {

using tsm_test::ModelSpec;
using tsm_test::SimpleModelOptions;
using tsm_test::SpecState;

ModelSpec chainSpec(int K, int n) {
    SimpleModelOptions o;
    o.keywords = K;
    o.states_per_keyword = n;
    o.kps_dimension = 8;
    o.ups_dimension = 4;
    o.gaussians_per_state = 1;
    return tsm_test::simple_model_spec(o);
}

// Model arrays as plain values.
struct Arrays {
    std::vector<SpecState> states;
    // A predecessor of 0 or more names a state, while a negative one, -p, points at position p
    // here, where a count is followed by that many state indexes. Position 0 cannot start a list,
    // since -0 would mean state 0.
    std::vector<int16_t> lists;
    std::vector<uint16_t> ends;
};

Arrays read(const _OZM_ModelTypeV5& b) {
    const _OZM_KeywordModelTypeV5& km = b.keyword_model;
    const uint16_t K = b.configuration.number_keywords;
    // The arrays of all keywords are stored one after another, so the per-keyword counts are
    // summed to get each array's length. Only these counts limit the reading; predecessors and
    // lists are not followed, so a model with broken references can be read as well.
    size_t S = 0, P = 0, E = 0;
    for (uint16_t k = 0; k < K; ++k) {
        S += ozm_get_u16(km.number_states_per_keywords, k);
        P += ozm_get_u16(km.number_prev_states_per_keywords, k);
        E += ozm_get_u16(km.number_end_states_per_keywords, k);
    }
    Arrays a;
    // Each record takes 8 bytes: predecessor at 0, the two durations at 2 and 3, the duration
    // offset at 4 and the physical state at 6. The minimum duration is signed and the maximum is
    // not.
    const uint8_t* st = reinterpret_cast<const uint8_t*>(km.states_per_keywords);
    for (size_t s = 0; s < S; ++s) {
        SpecState r;
        r.predecessor = ozm_rd_i16(st + 8 * s);
        r.min_duration = static_cast<int8_t>(st[8 * s + 2]);
        r.max_duration = st[8 * s + 3];
        r.duration_offset = ozm_rd_u16(st + 8 * s + 4);
        r.physical_state = ozm_rd_u16(st + 8 * s + 6);
        a.states.push_back(r);
    }
    for (size_t i = 0; i < P; ++i) a.lists.push_back(ozm_get_i16(km.prev_states_per_keywords, i));
    for (size_t i = 0; i < E; ++i) a.ends.push_back(ozm_get_u16(km.end_states, i));
    return a;
}

bool sameState(const SpecState& x, const SpecState& y) {
    return x.predecessor == y.predecessor && x.min_duration == y.min_duration &&
           x.max_duration == y.max_duration && x.duration_offset == y.duration_offset &&
           x.physical_state == y.physical_state;
}

void expectArrays(const Arrays& got, const ModelSpec& want) {
    // This ASSERT returns only from the helper, so a caller that must stop has to check for a
    // failure itself.
    ASSERT_EQ(got.states.size(), want.states.size());
    for (size_t s = 0; s < got.states.size(); ++s)
        EXPECT_TRUE(sameState(got.states[s], want.states[s])) << "state " << s;
    EXPECT_EQ(got.lists, want.prev_states);
    EXPECT_EQ(got.ends, want.end_states);
}

// The reference: an S x S flag matrix, a FIFO queue per keyword filled in
// index order, columns cleared as their rows' states leave the queue.
// Returns new(old), or an empty vector for a cycle.
std::vector<int> referenceOrder(const ModelSpec& m) {
    const size_t S = m.states.size();
    std::vector<std::vector<int>> edge(S, std::vector<int>(S, 0));
    for (size_t s = 0; s < S; ++s) {
        const int p = m.states[s].predecessor;
        if (p >= 0) {
            edge[p][s] = 1;
        } else {
            // A repeated list entry just sets the same flag again, so each predecessor counts
            // once.
            for (int j = 1; j <= m.prev_states[-p]; ++j) edge[m.prev_states[-p + j]][s] = 1;
        }
    }
    // All S rows are searched, but the loop below clears only edges inside one keyword's block. An
    // edge from another keyword is thus never cleared, and the function reports it like a cycle.
    auto columnEmpty = [&](size_t t) {
        for (size_t q = 0; q < S; ++q)
            if (edge[q][t]) return false;
        return true;
    };
    std::vector<int> order;
    size_t f = 0;
    for (uint16_t n : m.num_states) {
        std::deque<size_t> queue;
        for (size_t s = f; s < f + n; ++s)
            if (columnEmpty(s)) queue.push_back(s);
        while (!queue.empty()) {
            const size_t s = queue.front();
            queue.pop_front();
            order.push_back(static_cast<int>(s));
            // A state joins the queue when its last flag is cleared. With state 1 after {0, 2} and
            // state 2 after 0, state 0 leaves first and frees 2, while state 1 waits for 2, giving
            // 0, 2, 1.
            for (size_t t = f; t < f + n; ++t) {
                if (!edge[s][t]) continue;
                edge[s][t] = 0;
                if (columnEmpty(t)) queue.push_back(t);
            }
        }
        f += n;
    }
    // Flags still set belong to states that never entered the queue, as on a cycle or a self-loop.
    for (size_t t = 0; t < S; ++t)
        if (!columnEmpty(t)) return {};
    if (order.size() != S) return {};
    std::vector<int> newIndex(S);
    // This inverts the order: the order 2, 0, 1 puts old state 2 at 0, so new(old) is {1, 2, 0}.
    for (size_t i = 0; i < S; ++i) newIndex[order[i]] = static_cast<int>(i);
    return newIndex;
}

// The arrays the sort must leave: records moved, predecessors and list
// entries renumbered (each list entry once, lists in place), end states
// renumbered.
ModelSpec expectedAfterSort(const ModelSpec& m, const std::vector<int>& newIndex) {
    ModelSpec out = m;
    std::vector<bool> renumbered(m.prev_states.size(), false);
    for (size_t s = 0; s < m.states.size(); ++s) {
        SpecState r = m.states[s];
        // Only state indexes are translated. A negative predecessor keeps its value, because lists
        // do not move; just their entries are renumbered.
        if (r.predecessor >= 0) {
            r.predecessor = static_cast<int16_t>(newIndex[r.predecessor]);
        } else {
            const int at = -r.predecessor;
            for (int j = 1; j <= m.prev_states[at]; ++j) {
                if (renumbered[at + j]) continue;
                renumbered[at + j] = true;
                // The old index is read from m and the new one written to out, so a list shared by
                // two states is not translated twice.
                out.prev_states[at + j] = static_cast<int16_t>(newIndex[m.prev_states[at + j]]);
            }
        }
        out.states[newIndex[s]] = r;
    }
    for (size_t e = 0; e < m.end_states.size(); ++e) out.end_states[e] = static_cast<uint16_t>(newIndex[m.end_states[e]]);
    return out;
}

// Random acyclic predecessor graphs inside each keyword's block: a random
// rank per state, predecessors only of lower rank, direct predecessors or
// lists (empty, repeated entries, or shared with an earlier state).
ModelSpec randomAcyclicSpec(std::mt19937& rng, int K, int n) {
    ModelSpec m = chainSpec(K, n);
    m.prev_states.clear();
    m.end_states.clear();
    for (int k = 0; k < K; ++k) {
        const int f = k * n;
        std::vector<int> rank(n);
        // Every edge will lead from a lower rank to a higher one, so no cycle can arise, while the
        // shuffle lets ranks run against state indexes.
        for (int i = 0; i < n; ++i) rank[i] = i;
        std::shuffle(rank.begin(), rank.end(), rng);
        // Taken before the filler entry is pushed, so that keyword 0's count includes it.
        const size_t listsBefore = m.prev_states.size();
        if (k == 0) m.prev_states.push_back(0);  // entry 0 is not reachable as a list
        std::vector<int> ownLists;                // positions of this keyword's lists
        for (int i = 0; i < n; ++i) {
            std::vector<int> lower;
            for (int j = 0; j < n; ++j)
                if (rank[j] < rank[i]) lower.push_back(f + j);
            std::shuffle(lower.begin(), lower.end(), rng);
            const int choice = static_cast<int>(rng() % 4);
            SpecState& st = m.states[f + i];
            // Lists hold states ranked below their owner, so none of them contains the state of
            // rank n - 1 and sharing cannot make a cycle. Lists of other keywords are not offered,
            // since edges must stay inside the block.
            if (!ownLists.empty() && choice == 0 && rank[i] == n - 1) {
                // The highest-ranked state may share any list of its keyword.
                st.predecessor = static_cast<int16_t>(-ownLists[rng() % ownLists.size()]);
                continue;
            }
            // take runs from 0 to all lower-ranked states. A single one becomes a direct
            // predecessor for choices 0 and 1; for 2 and 3 it is doubled, so {4} is stored as 2,
            // 4, 4. With none, the list is just a zero count.
            size_t take = lower.empty() ? 0 : rng() % (lower.size() + 1);
            if (take == 1 && choice < 2) {
                st.predecessor = static_cast<int16_t>(lower[0]);
                continue;
            }
            std::vector<int16_t> entries(lower.begin(), lower.begin() + static_cast<long>(take));
            if (!entries.empty() && choice == 3) entries.push_back(entries[0]);  // a repeated entry
            if (entries.size() == 1) entries.push_back(entries[0]);              // lists of one are not stored
            // The filler at position 0 makes this at least 1, so -at is negative and cannot be
            // taken for a state.
            const int at = static_cast<int>(m.prev_states.size());
            ownLists.push_back(at);
            m.prev_states.push_back(static_cast<int16_t>(entries.size()));
            m.prev_states.insert(m.prev_states.end(), entries.begin(), entries.end());
            st.predecessor = static_cast<int16_t>(-at);
        }
        m.num_prev_states[k] = static_cast<uint16_t>(m.prev_states.size() - listsBefore);
        const int ends = 1 + static_cast<int>(rng() % 2);
        m.num_end_states[k] = static_cast<uint16_t>(ends);
        for (int e = 0; e < ends; ++e) m.end_states.push_back(static_cast<uint16_t>(f + rng() % n));
    }
    return m;
}

// Decodes `blob` in place (it must outlive the model); null when it fails.
_OZM_ModelType* decodeBlob(const std::vector<uint8_t>& blob) {
    _OZM_ModelType* m = ozm_model_create(5);
    if (m != nullptr && ozm_model_decoder_len(blob.data(), static_cast<uint32_t>(blob.size()), m) != 0) {
        ozm_model_destroy(m);
        return nullptr;
    }
    return m;
}

TEST(SortKeywordStates, ThreeStateChainIsReversed) {
    // State 0 follows state 1, state 1 follows state 2, state 2 has an empty list.
    ModelSpec m = chainSpec(1, 3);
    // Position 0 is filler and position 1 holds a count of 0, the empty list that -1 points to.
    m.prev_states = {0, 0};
    m.states[0].predecessor = 1;
    m.states[1].predecessor = 2;
    m.states[2].predecessor = -1;
    m.end_states = {0};
    _OZM_ModelType* model = tsm_test::build_model(m);
    ASSERT_NE(model, nullptr);
    _OZM_ModelTypeV5& b = model->body.v5;
    EXPECT_EQ(is_keyword_model_states_sorted(&b), 0);
    const std::vector<uint8_t> checkpointBefore(reinterpret_cast<uint8_t*>(b.keyword_model.checkpoints),
                                                reinterpret_cast<uint8_t*>(b.keyword_model.checkpoints) + 16);
    ASSERT_EQ(sort_keyword_model_states(&b), 1);
    EXPECT_EQ(is_keyword_model_states_sorted(&b), 1);

    ModelSpec want = m;
    // States leave the queue as 2, 1, 0, so old state 2 lands at 0 and old state 0 at 2, and the
    // end state goes with it from 0 to 2.
    want.states = {m.states[2], m.states[1], m.states[0]};
    want.states[0].predecessor = -1;  // the empty list
    want.states[1].predecessor = 0;
    want.states[2].predecessor = 1;
    want.end_states = {2};
    expectArrays(read(b), want);
    // Duration offsets and physical states travel with their records;
    // checkpoints are left as they were.
    EXPECT_EQ(read(b).states[0].duration_offset, m.states[2].duration_offset);
    EXPECT_EQ(0, memcmp(checkpointBefore.data(), b.keyword_model.checkpoints, 16));

    // The sorted model still writes and decodes.
    const std::vector<uint8_t> bytes = tsm_test::serialize_model(model);
    ASSERT_FALSE(bytes.empty());
    _OZM_ModelType* again = decodeBlob(bytes);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(is_keyword_model_states_sorted(&again->body.v5), 1);
    ozm_model_destroy(again);
    ozm_model_destroy(model);
}

TEST(SortKeywordStates, MatchesMatrixReferenceOnRandomAcyclicGraphs) {
    // The fixed seed repeats the same graphs on a given standard library; std::shuffle may use the
    // generator differently on another.
    std::mt19937 rng(20261227u);
    int unsortedSeen = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const int K = 1 + trial % 3;
        const int n = 1 + static_cast<int>(rng() % 12);
        const ModelSpec m = randomAcyclicSpec(rng, K, n);
        const std::vector<int> newIndex = referenceOrder(m);
        ASSERT_EQ(newIndex.size(), m.states.size()) << "trial " << trial;
        _OZM_ModelType* model = tsm_test::build_model(m);
        ASSERT_NE(model, nullptr);
        _OZM_ModelTypeV5& b = model->body.v5;
        unsortedSeen += is_keyword_model_states_sorted(&b) == 0;
        ASSERT_EQ(sort_keyword_model_states(&b), 1) << "trial " << trial;
        EXPECT_EQ(is_keyword_model_states_sorted(&b), 1) << "trial " << trial;
        expectArrays(read(b), expectedAfterSort(m, newIndex));
        // States stay inside their keyword's block.
        for (size_t s = 0; s < m.states.size(); ++s) EXPECT_EQ(newIndex[s] / n, static_cast<int>(s) / n);
        const std::vector<uint8_t> bytes = tsm_test::serialize_model(model);
        _OZM_ModelType* again = decodeBlob(bytes);
        EXPECT_NE(again, nullptr) << "trial " << trial;
        if (again != nullptr) ozm_model_destroy(again);
        ozm_model_destroy(model);
        // Stops at the first bad trial, after both models are freed, because a failure inside
        // expectArrays does not end this function.
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
    // Guards the test itself: if the generator gave mostly sorted graphs, the sort would have
    // little to do and a match would prove little.
    EXPECT_GT(unsortedSeen, 100);
}

// Cases where the sort must refuse and leave every byte as it was.
struct RefusedCase {
    const char* name;
    void (*change)(ModelSpec&);
    // A 1 here does not promise that sorting works. A self-loop has no predecessor that comes
    // after its state, and a bad end state does not change the answer.
    int sortedBefore;  // what the test reports for the model
};

const RefusedCase kRefused[] = {
    {"two-cycle",
     [](ModelSpec& m) {
         m.states[0].predecessor = 1;
         m.states[1].predecessor = 0;
     },
     0},
    {"self-loop", [](ModelSpec& m) { m.states[0].predecessor = 0; }, 1},
    {"self-loop inside a list",
     [](ModelSpec& m) {
         // The list at position 1 has count 2 and holds states 1 and 0, so state 1, pointing at
         // -1, waits for itself.
         m.prev_states = {0, 2, 1, 0};
         m.num_prev_states = {4};
         m.states[1].predecessor = -1;
     },
     0},
    {"cycle through a list",
     [](ModelSpec& m) {
         m.prev_states = {0, 2, 2, 1};
         m.num_prev_states = {4};
         m.states[0].predecessor = -1;
         m.states[1].predecessor = 0;
         m.states[2].predecessor = 1;
     },
     0},
    {"predecessor past the last state", [](ModelSpec& m) { m.states[2].predecessor = 3; }, 0},
    {"list past the predecessor entries", [](ModelSpec& m) { m.states[0].predecessor = -2; }, 0},
    {"list whose entries run past the end", [](ModelSpec& m) { m.prev_states = {0, 5}; }, 0},
    {"end state past the last state", [](ModelSpec& m) { m.end_states = {3}; }, 1},
};

TEST(SortKeywordStates, RefusalsLeaveTheModelUnchanged) {
    for (const RefusedCase& c : kRefused) {
        ModelSpec m = chainSpec(1, 3);
        c.change(m);
        _OZM_ModelType* model = tsm_test::build_model(m);
        ASSERT_NE(model, nullptr) << c.name;
        _OZM_ModelTypeV5& b = model->body.v5;
        EXPECT_EQ(is_keyword_model_states_sorted(&b), c.sortedBefore) << c.name;
        // This copy holds the struct's array pointers, so the later memcmp also shows whether
        // arrays were swapped for new ones. It does not look at what they point to, hence the
        // separate reads.
        const _OZM_KeywordModelTypeV5 before = b.keyword_model;
        const Arrays arraysBefore = read(b);
        EXPECT_EQ(sort_keyword_model_states(&b), 0) << c.name;
        EXPECT_EQ(0, memcmp(&before, &b.keyword_model, sizeof before)) << c.name;
        const Arrays arraysAfter = read(b);
        EXPECT_EQ(arraysAfter.lists, arraysBefore.lists) << c.name;
        EXPECT_EQ(arraysAfter.ends, arraysBefore.ends) << c.name;
        ozm_model_destroy(model);
    }
}

TEST(SortKeywordStates, PredecessorInAnotherKeywordIsRefused) {
    // Keyword 1's first state (state 3) follows keyword 0's last state.
    ModelSpec m = chainSpec(2, 3);
    m.states[3].predecessor = 2;
    _OZM_ModelType* model = tsm_test::build_model(m);
    ASSERT_NE(model, nullptr);
    // State 2 comes before state 3, so the check finds nothing out of order, yet the sort works on
    // one keyword at a time and refuses an edge that crosses blocks.
    EXPECT_EQ(is_keyword_model_states_sorted(&model->body.v5), 1);
    EXPECT_EQ(sort_keyword_model_states(&model->body.v5), 0);
    ozm_model_destroy(model);
}

TEST(SortKeywordStates, DecodedCycleLeavesItsBytesAndBlobUntouched) {
    ModelSpec m = chainSpec(2, 3);
    m.states[4].predecessor = 5;
    m.states[5].predecessor = 4;
    const std::vector<uint8_t> blob = tsm_test::build_model_bytes(m);
    // The model is decoded in place from blob, so a separate copy is needed to notice a write to
    // it.
    const std::vector<uint8_t> original = blob;
    _OZM_ModelType* model = decodeBlob(blob);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(sort_keyword_model_states(&model->body.v5), 0);
    EXPECT_EQ(tsm_test::serialize_model(model), original);
    EXPECT_EQ(blob, original);
    ozm_model_destroy(model);
}

TEST(SortKeywordStates, DecodedModelIsSortedWithoutWritingItsBlob) {
    ModelSpec m = chainSpec(2, 3);
    // Keyword 1 runs backwards: state 3 follows 4, 4 follows 5.
    m.states[3].predecessor = 4;
    m.states[4].predecessor = 5;
    m.states[5].predecessor = -3;  // keyword 1's empty list
    // Keyword 1's order becomes 5, 4, 3, so its end state 3 turns into 5, while keyword 0 keeps
    // end state 2.
    m.end_states = {2, 3};
    const std::vector<uint8_t> blob = tsm_test::build_model_bytes(m);
    const std::vector<uint8_t> original = blob;
    _OZM_ModelType* model = decodeBlob(blob);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(is_keyword_model_states_sorted(&model->body.v5), 0);
    ASSERT_EQ(sort_keyword_model_states(&model->body.v5), 1);
    EXPECT_EQ(blob, original);
    const Arrays a = read(model->body.v5);
    // Old state 5 is now first in its block and still points to position 3; old state 4 stays at 4
    // and now follows 3.
    EXPECT_EQ(a.states[3].predecessor, -3);
    EXPECT_EQ(a.states[4].predecessor, 3);
    EXPECT_EQ(a.states[5].predecessor, 4);
    EXPECT_EQ(a.ends, (std::vector<uint16_t>{2, 5}));
    ozm_model_destroy(model);
}

TEST(SortKeywordStates, NothingToSort) {
    _OZM_ModelType* empty = ozm_model_create(5);
    EXPECT_EQ(is_keyword_model_states_sorted(&empty->body.v5), 1);
    // With no states the check answers 1 and the sort 0, so a 0 from the sort does not mean that
    // the model was out of order. Null gets the same answers.
    EXPECT_EQ(sort_keyword_model_states(&empty->body.v5), 0);
    ozm_model_destroy(empty);
    EXPECT_EQ(is_keyword_model_states_sorted(nullptr), 1);
    EXPECT_EQ(sort_keyword_model_states(nullptr), 0);
}

TEST(SortKeywordStates, TestLooksAtListEntries) {
    ModelSpec m = chainSpec(1, 3);
    m.prev_states = {0, 0, 2, 0, 2};  // an empty list at 1, the list {0, 2} at 2
    m.num_prev_states = {5};
    m.states[1].predecessor = -2;  // state 1 follows states 0 and 2 through its list
    m.states[2].predecessor = 0;
    _OZM_ModelType* model = tsm_test::build_model(m);
    ASSERT_NE(model, nullptr);
    // State 1 comes before state 2, which it follows only through its list, so the check must read
    // list entries too.
    EXPECT_EQ(is_keyword_model_states_sorted(&model->body.v5), 0);
    ASSERT_EQ(sort_keyword_model_states(&model->body.v5), 1);
    // Order 0, 2, 1: the list's entries become {0, 1}.
    const Arrays a = read(model->body.v5);
    EXPECT_EQ(a.lists, (std::vector<int16_t>{0, 0, 2, 0, 1}));
    EXPECT_EQ(a.states[2].predecessor, -2);
    EXPECT_EQ(a.states[1].predecessor, 0);
    EXPECT_EQ(is_keyword_model_states_sorted(&model->body.v5), 1);
    ozm_model_destroy(model);
}

}  // namespace

// Deleting an earlier keyword from a sorted model keeps every later state on
// its own duration scores: after the sort a keyword's offsets no longer
// follow state order, so they are shifted rather than recomputed.
TEST(SortKeywordStates, DeletingAnEarlierKeywordKeepsDurationScores) {
    ModelSpec m = chainSpec(2, 3);
    // Each score reveals its own position, so a state reading from a wrong offset gives different
    // values.
    for (size_t i = 0; i < m.duration_scores.size(); ++i) m.duration_scores[i] = static_cast<int16_t>(100 + i);
    // Keyword 1's entries start right after keyword 0's, so this count is also the position of its
    // first list.
    const size_t list1 = m.num_prev_states[0];
    ASSERT_GT(m.num_prev_states[1], 0);
    for (size_t i = list1; i < list1 + m.num_prev_states[1]; ++i) m.prev_states[i] = 0;
    // Keyword 1 (states 3..5) as a reversed chain.
    m.states[3].predecessor = 4;
    m.states[4].predecessor = 5;
    m.states[5].predecessor = static_cast<int16_t>(-static_cast<int>(list1));
    m.end_states[1] = 3;
    _OZM_ModelType* model = tsm_test::build_model(m);
    ASSERT_NE(model, nullptr);
    _OZM_ModelTypeV5& b = model->body.v5;
    ASSERT_EQ(sort_keyword_model_states(&b), 1);

    auto scoresOf = [](const _OZM_ModelTypeV5& v, size_t s) {
        const Arrays a = read(v);
        const SpecState& st = a.states[s];
        // A state has one score per duration from its absolute minimum to its maximum, so a
        // minimum of -2 and a maximum of 5 give 4 scores starting at its offset.
        const int span = st.max_duration - (st.min_duration < 0 ? -st.min_duration : st.min_duration) + 1;
        std::vector<int16_t> out;
        for (int i = 0; i < span; ++i) out.push_back(ozm_get_i16(v.keyword_model.duration_scores, st.duration_offset + i));
        return out;
    };
    std::vector<std::vector<int16_t>> before;
    for (size_t s = 3; s < 6; ++s) before.push_back(scoresOf(b, s));

    ASSERT_EQ(ozm_model_keyword_deleter_v5(model, 0), 0);
    // Keyword 0's three states are gone, so state s here was state s + 3 before, which is what
    // before[s] holds.
    for (size_t s = 0; s < 3; ++s) EXPECT_EQ(scoresOf(model->body.v5, s), before[s]) << "state " << s;
    const std::vector<uint8_t> bytes = tsm_test::serialize_model(model);
    _OZM_ModelType* again = decodeBlob(bytes);
    EXPECT_NE(again, nullptr);
    if (again != nullptr) ozm_model_destroy(again);
    ozm_model_destroy(model);
}
