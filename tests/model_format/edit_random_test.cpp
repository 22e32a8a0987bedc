// Random sequences of registrations, deletions and strips on writer-made and
// setter-made models, checked after every step against a shadow of what the
// model should hold (names, pairs, background states, user-defined flags, the
// content of every pair's and keyword's states) and against the invariants
// every edited model keeps. Also writes the seed corpus of the model-edit fuzz
// target when asked:
//   TSM_WRITE_FUZZ_CORPUS=fuzz/corpus test_model_format --gtest_filter='EditFuzzCorpus.*'
#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "model_format/ozm_delete_v5.h"
#include "model_format/ozm_register_v5.h"
#include "model_format/ozm_setters_v5.h"
#include "model_format/edit_support.h"

namespace {

using edit_test::Held;
using std::string;
using std::vector;

// Everything about keyword k that an edit elsewhere must not change, with
// state references taken relative to the keyword's first state and physical
// states by content.
vector<int32_t> keywordFingerprint(_OZM_ModelType* m, uint16_t k) {
    const _OZM_ModelTypeV5& b = m->body.v5;
    const _OZM_KeywordModelTypeV5& km = b.keyword_model;
    const int64_t L = b.configuration.number_keyword_sensitivity_levels;
    vector<int32_t> v;
    auto add = [&v](const vector<int16_t>& rows) { v.insert(v.end(), rows.begin(), rows.end()); };
    // Thresholds lie in one row of L per keyword, so with L = 100 keyword 2 owns entries 200 to
    // 299.
    for (int64_t l = 0; l < L; ++l) v.push_back(ozm_get_i16(km.keyword_thresholds, k * L + l));
    v.push_back(ozm_get_u16(km.minimum_decision_lengths, k));
    v.push_back(ozm_get_u16(km.maximum_decision_lengths, k));
    v.push_back(ozm_get_u16(km.rejection_window_size, k));
    // State references in the model count over all keywords together, so they shift when an
    // earlier keyword goes. Subtracting first, the index of this keyword's first state, cancels
    // the shift and lets fingerprints be compared across deletions.
    const int64_t first = ozm_model_get_keyword_model_states_offset(m, k);
    const int64_t n = ozm_get_u16(km.number_states_per_keywords, k);
    for (int64_t s = first; s < first + n; ++s) {
        // Each state is an 8-byte record. Copying it out puts no alignment demand on the array,
        // which may point straight into the decoded blob.
        _OZM_KeywordStateTypeV5 st;
        memcpy(&st, reinterpret_cast<const uint8_t*>(km.states_per_keywords) + 8 * s, sizeof st);
        // A value of zero or more is the index of a single predecessor state. A negative value is
        // minus the position of a list in prev_states_per_keywords.
        if (st.prev_state >= 0) {
            v.push_back(st.prev_state - first);
        } else {
            // The list starts with its length, followed by that many state indices. Its position
            // is left out of the fingerprint because removing another keyword's lists may move it.
            // The marker -1000 - count keeps a list apart from a single predecessor: a list of two
            // gives -1002.
            const int64_t at = -st.prev_state;
            const int64_t count = ozm_get_i16(km.prev_states_per_keywords, at);
            v.push_back(-1000 - count);
            for (int64_t e = 1; e <= count; ++e) v.push_back(ozm_get_i16(km.prev_states_per_keywords, at + e) - first);
        }
        v.push_back(st.min_duration);
        v.push_back(st.max_duration);
        // The sign of min_duration is recorded above but does not count towards the length: min -3
        // and max 7 give 7 - 3 + 1 = 5 scores. A span of zero or less reads none.
        const int64_t span = st.max_duration - (st.min_duration < 0 ? -st.min_duration : st.min_duration) + 1;
        // duration_offset is an index into the scores of all keywords, so the scores themselves
        // are recorded and not the offset, which an edit elsewhere may change.
        for (int64_t d = 0; d < span; ++d) v.push_back(ozm_get_i16(km.duration_scores, st.duration_offset + d));
        add(edit_test::keywordStateContent(b, st.physical_state));
    }
    add(edit_test::keywordStateContent(b, ozm_get_u16(km.number_physical_states_index_for_filler, k)));
    const int64_t e0 = ozm_model_get_keyword_model_end_states_offset(m, k);
    for (int64_t e = e0; e < e0 + ozm_get_u16(km.number_end_states_per_keywords, k); ++e) {
        v.push_back(ozm_get_u16(km.end_states, e) - first);
    }
    const int64_t c0 = ozm_model_get_keyword_model_checkpoints_offset(m, k);
    for (int64_t c = c0; c < c0 + ozm_get_u16(km.number_checkpoint_per_keywords, k); ++c) {
        // Only values[0] refers to a state and is made relative; the other seven must survive an
        // edit as they are.
        v.push_back(km.checkpoints[c].values[0] - first);
        for (int i = 1; i < 8; ++i) v.push_back(km.checkpoints[c].values[i]);
    }
    return v;
}

// The expected content of the model in plain values. Pairs are keyed by names, so removing a
// keyword or user shifts no key; this relies on keyword names and user names each being unique
// within a model.
struct Shadow {
    struct Keyword {
        string name;
        bool ubm = false;
        bool udk = false;
        // Empty whenever ubm is false; every step that clears the flag clears this too, because
        // matches() compares both.
        vector<int32_t> ubmContent;
        vector<int32_t> fingerprint;
    };
    struct Pair {
        // The impostor vector stays empty when the pair has no impostor flag.
        vector<int32_t> user, impostor;
    };
    // Both vectors follow the model's own order, so a position here is also the model's index, and
    // matches() checks the order along with the names.
    vector<Keyword> keywords;
    vector<string> users;
    std::map<std::pair<string, string>, Pair> pairs;  // (keyword, user)

    int keywordIndex(const string& name) const {
        for (size_t k = 0; k < keywords.size(); ++k)
            if (keywords[k].name == name) return static_cast<int>(k);
        return -1;
    }
    int userIndex(const string& name) const {
        for (size_t u = 0; u < users.size(); ++u)
            if (users[u] == name) return static_cast<int>(u);
        return -1;
    }
    bool hasPair(const string& k, const string& u) const { return pairs.count({k, u}) != 0; }
    void dropPairsOfKeyword(const string& k) {
        // erase returns the following iterator, so the loop goes on without touching the one that
        // was just invalidated.
        for (auto it = pairs.begin(); it != pairs.end();) it = it->first.first == k ? pairs.erase(it) : std::next(it);
    }
    // The user must be present: userIndex would otherwise return -1 and the erase would start
    // before the first element. The pairs go too, so no key names a user that is gone.
    void dropUser(const string& u) {
        for (auto it = pairs.begin(); it != pairs.end();) it = it->first.second == u ? pairs.erase(it) : std::next(it);
        users.erase(users.begin() + userIndex(u));
    }
    // The keyword must be present. k may refer to the name inside the very element being removed,
    // as in the user deletion below, so it must not be read after the erase.
    void dropKeyword(const string& k) {
        dropPairsOfKeyword(k);
        keywords.erase(keywords.begin() + keywordIndex(k));
    }
};

string keywordName(_OZM_ModelType* m, int k) {
    char name[OZM_NAME_BUFFER_SIZE];
    // A failed lookup becomes "?", which shows up as a name mismatch against the shadow instead of
    // stopping the read.
    return ozm_model_get_keyword_spell(m, static_cast<int16_t>(k), name) == 0 ? string(name) : string("?");
}
string userName(_OZM_ModelType* m, int u) {
    char name[OZM_NAME_BUFFER_SIZE];
    return ozm_model_get_user_spell(m, static_cast<int16_t>(u), name) == 0 ? string(name) : string("?");
}

// Impostor entry state of flag position q, or -1 without a flag.
int impostorStateAt(const _OZM_ModelTypeV5& b, uint64_t q) {
    // The state list holds one entry per non-zero flag, so the entry of flag q sits at the number
    // of non-zero flags before it. With flags 1, 0, 1, position 2 reads entry 1 and position 1
    // gives -1.
    if (ozm_get_u16(b.user_model.num_impostor_state_per_keyword, q) == 0) return -1;
    return ozm_get_u16(b.user_model.user_physical_state_index_per_impostor,
                       ozm_count_nonzero_before(b.user_model.num_impostor_state_per_keyword, q));
}

Shadow readShadow(_OZM_ModelType* m) {
    const _OZM_ModelTypeV5& b = m->body.v5;
    const int K = b.configuration.number_keywords, U = b.configuration.number_users;
    Shadow sh;
    for (int k = 0; k < K; ++k) {
        Shadow::Keyword kw;
        kw.name = keywordName(m, k);
        // The flags are 64 bits wide and shifting by 64 or more is undefined, so keywords from 64
        // on read as not user-defined.
        kw.udk = k < 64 && ((b.keyword_model.user_defined_keyword_bit_flags >> k) & 1u) != 0;
        // The impostor flags have U + 1 rows of K entries: one row per user, then the background
        // row. With K = 3 and U = 2 the background of keyword 1 is at position 7.
        const int ubm = impostorStateAt(b, static_cast<uint64_t>(U) * K + k);
        kw.ubm = ubm >= 0;
        if (kw.ubm) kw.ubmContent = edit_test::userStateContent(b, ubm);
        kw.fingerprint = keywordFingerprint(m, static_cast<uint16_t>(k));
        sh.keywords.push_back(kw);
    }
    for (int u = 0; u < U; ++u) sh.users.push_back(userName(m, u));
    // The association table runs user by user, and pairStates has one entry for each set cell in
    // that same order. The two loops below must therefore stay user first, keyword second.
    const vector<uint16_t> assoc = edit_test::association(b), pairStates = edit_test::pairStates(b);
    size_t a = 0;
    for (int u = 0; u < U; ++u) {
        for (int k = 0; k < K; ++k) {
            if (assoc[u * K + k] == 0) continue;
            Shadow::Pair p;
            // The counter moves only on set cells. With K = 2 and cells 1, 0, 1, 1, user 1 with
            // keyword 0 takes entry 1, not 2.
            p.user = edit_test::userStateContent(b, pairStates[a++]);
            const int imp = impostorStateAt(b, static_cast<uint64_t>(u) * K + k);
            if (imp >= 0) p.impostor = edit_test::userStateContent(b, imp);
            sh.pairs[{sh.keywords[k].name, sh.users[u]}] = p;
        }
    }
    return sh;
}

::testing::AssertionResult matches(_OZM_ModelType* m, const Shadow& want) {
    // The model is read afresh each time, so a change to something the step should have left alone
    // is caught as well as a missing effect.
    const Shadow got = readShadow(m);
    if (got.users != want.users) return ::testing::AssertionFailure() << "users differ";
    // The sizes must agree before the loop, which indexes got by positions of want.
    if (got.keywords.size() != want.keywords.size()) return ::testing::AssertionFailure() << "keyword count";
    for (size_t k = 0; k < want.keywords.size(); ++k) {
        const Shadow::Keyword &g = got.keywords[k], &w = want.keywords[k];
        if (g.name != w.name || g.ubm != w.ubm || g.udk != w.udk || g.ubmContent != w.ubmContent ||
            g.fingerprint != w.fingerprint) {
            return ::testing::AssertionFailure() << "keyword " << k << " (" << w.name << ") differs";
        }
    }
    // Equal counts together with every wanted pair being found mean that the model has no extra
    // pair either.
    if (got.pairs.size() != want.pairs.size()) return ::testing::AssertionFailure() << "pair count";
    for (const auto& p : want.pairs) {
        auto it = got.pairs.find(p.first);
        if (it == got.pairs.end()) return ::testing::AssertionFailure() << "pair missing";
        if (it->second.user != p.second.user || it->second.impostor != p.second.impostor) {
            return ::testing::AssertionFailure() << "pair " << p.first.first << "/" << p.first.second << " states differ";
        }
    }
    return ::testing::AssertionSuccess();
}

// One random step: performs it on the model, applies its expected effect to
// the shadow and returns the code the model must have given.
struct Step {
    string what;
    int32_t got, want;
};

// Each case works out the wanted code and updates the shadow first, then calls the model in the
// return statement. Choices come from the raw mt19937 output, whose sequence the standard fixes,
// so a seed replays the same steps on any platform.
Step randomStep(_OZM_ModelType* m, Shadow& sh, std::mt19937& rng) {
    static const char* const userPool[] = {"alice", "bob", "carol", "dave", "user0", "user1", "user2", "zed"};
    // n must not be zero, as it is a divisor.
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    auto pickKeyword = [&]() {
        // One draw in eight names a keyword that no model has, which exercises the not-found
        // results.
        if (sh.keywords.empty() || pick(8) == 0) return string("missing keyword");
        return sh.keywords[pick(sh.keywords.size())].name;
    };
    // Mostly a registered user, sometimes any name of the pool.
    auto pickUser = [&]() {
        if (!sh.users.empty() && pick(10) < 7) return sh.users[pick(sh.users.size())];
        return string(userPool[pick(8)]);
    };
    // Taken before the step changes the shadow, so it is the keyword count the model has when it
    // is called.
    const int K = static_cast<int>(sh.keywords.size());
    // Weights: registrations and pair deletions often, keyword deletions,
    // background deletions, strips and flag changes rarely.
    static const int kOp[20] = {0, 0, 0, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 4, 5, 5, 6, 7, 8, 9};
    // Out of 20 slots, pair registration has 6, pair deletion 4, user registration 3 and user
    // deletion 2; each other value has one. There is no operation 2.
    switch (kOp[pick(20)]) {
        case 0: {
            const string u = pickUser();
            int32_t want = OZM_ERR_USER_EXISTS;
            if (sh.userIndex(u) < 0) {
                want = 0;
                sh.users.push_back(u);
            }
            return {"register user " + u, ozm_model_register_user(m, u.c_str()), want};
        }
        case 1: {
            const string k = pickKeyword(), u = pickUser();
            const int ki = sh.keywordIndex(k);
            // The order of these tests is part of what is checked: a call with several faults must
            // report the first. An unknown keyword with an unknown user gives
            // OZM_ERR_KEYWORD_NOT_FOUND. On success both states of the pair start with the content
            // of the keyword's background.
            int32_t want = 0;
            if (ki < 0) want = OZM_ERR_KEYWORD_NOT_FOUND;
            else if (sh.userIndex(u) < 0) want = OZM_ERR_USER_NOT_FOUND;
            else if (sh.hasPair(k, u)) want = OZM_ERR_PAIR_ACTIVE;
            else if (!sh.keywords[ki].ubm) want = OZM_ERR_FAILURE;
            else sh.pairs[{k, u}] = {sh.keywords[ki].ubmContent, sh.keywords[ki].ubmContent};
            return {"register pair " + k + "/" + u, ozm_model_register_active_user(m, k.c_str(), u.c_str()), want};
        }
        case 3: {
            const string k = pickKeyword(), u = pickUser();
            const int ki = sh.keywordIndex(k);
            // The user-defined test comes before the pair test, so a user-defined keyword gives
            // OZM_ERR_PAIR_USER_DEFINED even where no such pair exists. A successful deletion
            // leaves the user registered, even without pairs.
            int32_t want = 0;
            if (ki < 0) want = OZM_ERR_KEYWORD_NOT_FOUND;
            else if (sh.userIndex(u) < 0) want = OZM_ERR_USER_NOT_FOUND;
            else if (sh.keywords[ki].udk) want = OZM_ERR_PAIR_USER_DEFINED;
            else if (!sh.hasPair(k, u)) want = OZM_ERR_PAIR_NOT_ACTIVE;
            else sh.pairs.erase({k, u});
            return {"delete pair " + k + "/" + u, ozm_model_deleter(m, k.c_str(), u.c_str()), want};
        }
        case 4: {
            const string k = pickKeyword();
            int32_t want = 0;
            if (sh.keywordIndex(k) < 0) {
                want = OZM_ERR_KEYWORD_NOT_FOUND;
            } else if (K == 1) {
                want = OZM_ERR_ONLY_KEYWORD;
            } else {
                // A user goes along with the keyword unless another keyword still has a pair with
                // them, so users without any pair go too. With pairs A/alice and B/bob and an
                // unpaired carol, deleting A removes alice and carol. Names are gathered first
                // because dropUser erases from the vector being walked.
                vector<string> gone;
                for (const string& u : sh.users) {
                    bool other = false;
                    for (const auto& p : sh.pairs) other = other || (p.first.second == u && p.first.first != k);
                    if (!other) gone.push_back(u);
                }
                sh.dropKeyword(k);
                for (const string& u : gone) sh.dropUser(u);
            }
            return {"delete keyword " + k, ozm_model_deleter(m, k.c_str(), nullptr), want};
        }
        case 5: {
            const string u = pickUser();
            int32_t want = 0;
            if (sh.userIndex(u) < 0) {
                want = OZM_ERR_USER_NOT_FOUND;
            } else {
                // User-defined keywords paired with the user go first, lowest index first, and the
                // search restarts after each because the indices shift. If the last keyword would
                // have to go, the error is returned but earlier drops stand: with keywords 0 and 1
                // both qualifying, 0 is gone while 1 and the user remain. Other users are not
                // removed here.
                for (;;) {
                    size_t k = 0;
                    while (k < sh.keywords.size() && !(sh.keywords[k].udk && sh.hasPair(sh.keywords[k].name, u))) ++k;
                    if (k == sh.keywords.size()) break;
                    if (sh.keywords.size() == 1) {
                        want = OZM_ERR_ONLY_KEYWORD;
                        break;
                    }
                    sh.dropKeyword(sh.keywords[k].name);
                }
                if (want == 0) sh.dropUser(u);
            }
            return {"delete user " + u, ozm_model_deleter(m, nullptr, u.c_str()), want};
        }
        case 6: {
            // Drawing from K + 1 values makes k == K possible, the first index out of range. A
            // keyword that has no background still gives 0, and existing pairs keep their states.
            const int k = static_cast<int>(pick(K + 1));
            int32_t want = OZM_ERR_RANGE;
            if (k < K) {
                want = 0;
                sh.keywords[k].ubm = false;
                sh.keywords[k].ubmContent.clear();
            }
            return {"delete background " + std::to_string(k), ozm_model_delete_ubm_v5(m, static_cast<int16_t>(k)),
                    want};
        }
        case 7: {
            // One slot in 20 times one chance in three is one strip per 60 draws, about one in
            // each sequence. Afterwards a pair registration that passes the earlier tests expects
            // OZM_ERR_FAILURE.
            if (pick(3) != 0) return {"nothing", 0, 0};  // a strip ends the pair registrations: keep it rare
            for (Shadow::Keyword& kw : sh.keywords) {
                kw.ubm = false;
                kw.ubmContent.clear();
            }
            return {"strip", ozm_model_stripper(m), 0};
        }
        case 8: {
            // Needs K of at least 1, which holds because the deletion of the only keyword is
            // refused.
            const int k = static_cast<int>(pick(K));
            // The setter is given the whole field, so the new bit is joined to the current flags;
            // passing the single bit would drop the marks of other keywords.
            uint64_t flags = m->body.v5.keyword_model.user_defined_keyword_bit_flags | (1ull << k);
            sh.keywords[k].udk = true;
            return {"mark user-defined " + std::to_string(k),
                    ozm_model_set_value(m, OZM_FIELD_USER_DEFINED_KEYWORD_BIT_FLAGS, &flags), 0};
        }
        default:
            return {"nothing", 0, 0};
    }
}

vector<vector<uint8_t>> startModels() {
    vector<vector<uint8_t>> models;
    for (int K = 1; K <= 3; ++K)
        for (int U = 0; U <= 2; ++U) models.push_back(edit_test::writerBytes(K, U));
    tsm_test::SimpleModelOptions o;
    o.keywords = 4;
    o.users = 3;
    o.pairs = {{0, 0}, {0, 3}, {1, 1}, {2, 0}, {2, 2}, {2, 3}};
    // Neither dimension is a multiple of 4, so rows are padded, from 9 to 12 and from 6 to 8
    // values, and the edits have to move padded rows correctly.
    o.kps_dimension = 9;
    o.ups_dimension = 6;
    o.gaussians_per_state = 3;
    models.push_back(edit_test::specBytes(o));
    // The options object is reused: the dimensions carry over, while counts, pairs and Gaussians
    // are replaced.
    o.keywords = 2;
    o.users = 1;
    o.pairs = {{0, 1}};
    o.gaussians_per_state = 1;
    models.push_back(edit_test::specBytes(o));
    return models;
}

TEST(EditRandom, SequencesKeepTheModelAndItsShadowInStep) {
    const vector<vector<uint8_t>> models = startModels();
    // Compared again after the last Held is destroyed, so an edit that leaves an allocated owner
    // behind fails the test.
    const uint32_t owners = ozm_allocated_owner_count();
    for (uint32_t seed = 0; seed < 120; ++seed) {
        const vector<uint8_t>& bytes = models[seed % models.size()];
        Held h(bytes);
        ASSERT_EQ(h.rc, 0) << seed;
        // Taken from the decoded model itself, so what follows tests the edits and not the
        // decoding.
        Shadow shadow = readShadow(h.m);
        std::mt19937 rng(seed);
        string history;
        for (int step = 0; step < 60; ++step) {
            const Step s = randomStep(h.m, shadow, rng);
            history += s.what + " -> " + std::to_string(s.got) + "\n";
            ASSERT_EQ(s.got, s.want) << "seed " << seed << "\n" << history;
            // This runs before the comparison because it checks that pair and impostor entries
            // name existing user states, which readShadow then uses as indices.
            ASSERT_TRUE(edit_test::invariantsHold(h.m)) << "seed " << seed << "\n" << history;
            ASSERT_TRUE(matches(h.m, shadow)) << "seed " << seed << "\n" << history;
            // 2 is neither valid answer, so a call that returns 0 without writing the result is
            // noticed.
            uint8_t stripped = 2;
            ASSERT_EQ(ozm_model_is_stripped(h.m, &stripped), 0);
            // Stripped means that no keyword has a background, so deleting the backgrounds one by
            // one must give the same answer as a strip.
            bool none = true;
            for (const Shadow::Keyword& kw : shadow.keywords) none = none && !kw.ubm;
            ASSERT_EQ(stripped, none ? 1 : 0) << "seed " << seed << "\n" << history;
        }
        ASSERT_EQ(h.blob, h.pristine) << "the caller's blob was written, seed " << seed;
    }
    EXPECT_EQ(ozm_allocated_owner_count(), owners);
}

// Fuzz seeds: one byte n (the number of edit bytes), n edit bytes, then a model
// file, as the model-edit fuzz target reads them.
TEST(EditFuzzCorpus, WriteOzmModelEditSeeds) {
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "set TSM_WRITE_FUZZ_CORPUS to write the seeds";
    const vector<vector<uint8_t>> models = startModels();
    const vector<vector<uint8_t>> edits = {
        {0x10, 0x21, 0x40}, {0x03, 0x15, 0x22, 0x31}, {0x50, 0x61, 0x72}, {0x00, 0x01, 0x12, 0x23, 0x44, 0x55},
    };
    for (size_t i = 0; i < models.size(); ++i) {
        const vector<uint8_t>& e = edits[i % edits.size()];
        vector<uint8_t> seed;
        // The length has to fit one byte, so an edit list may hold at most 255 bytes. The first
        // seed begins 03 10 21 40, then the model.
        seed.push_back(static_cast<uint8_t>(e.size()));
        seed.insert(seed.end(), e.begin(), e.end());
        seed.insert(seed.end(), models[i].begin(), models[i].end());
        EXPECT_TRUE(tsm_test::write_fuzz_seed("ozm_model_edit", "seed_" + std::to_string(i), seed)) << i;
    }
}

}  // namespace
