// Model edits of the public interface: strip, delete (sound models and
// big-model containers), merge, sort and container splitting. Every result
// is read back through the model objects; caller blobs must come back
// unchanged and output buffers must not be written past the model or on a
// refusal.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "api/model_edits.h"
#include "model/tavrik_big_sound_model.h"
#include "model/tavrik_sound_model.h"
#include "model_format/ozm_sort_v5.h"
#include "support/model_builder.h"
#include "support/v4_writer.h"
#include "tavriksoundmodel2.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tsm_test::ModelSpec;
using tsm_test::SimpleModelOptions;

// Output buffers start out filled with this byte, so a write where none is allowed shows up as a
// changed byte.
const uint8_t kFill = 0xEE;

// Each pair is {user, keyword}, in that order, and makes that user's model for that keyword
// active. One gaussian per state keeps the blobs small; a different seed gives different contents
// under the same shape.
SimpleModelOptions options(int keywords, int users, std::vector<std::pair<int, int>> pairs, uint32_t seed = 1) {
    SimpleModelOptions o;
    o.keywords = keywords;
    o.users = users;
    o.pairs = pairs;
    o.gaussians_per_state = 1;
    o.seed = seed;
    return o;
}

ModelSpec spec(const SimpleModelOptions& o) { return tsm_test::simple_model_spec(o); }
Bytes bytes(const ModelSpec& s) { return tsm_test::build_model_bytes(s); }
// Three active pairs: user0 with kw0, and user1 with both kw0 and kw1. The pair (user0, kw1) is
// the one missing, which the delete tests rely on.
Bytes twoByTwo() { return bytes(spec(options(2, 2, {{0, 0}, {1, 0}, {1, 1}}))); }

// One keyword of the given name; seeds make the contents differ.
Bytes named(const char* name, uint32_t seed) {
    // The model has one keyword and no users, so the name list must hold exactly one entry.
    ModelSpec s = spec(options(1, 0, {}, seed));
    s.keyword_names = {name};
    return bytes(s);
}

// Keyword 1 of a two-keyword model as a reversed chain: every state refers
// to the state after it.
Bytes unsorted() {
    ModelSpec m = spec(options(2, 0, {}));
    // Keyword 0's entries come first in prev_states, so their number is the index at which keyword
    // 1's entries begin.
    const size_t list1 = m.num_prev_states[0];
    for (size_t i = list1; i < list1 + m.num_prev_states[1]; ++i) m.prev_states[i] = 0;
    // States 3, 4 and 5 belong to keyword 1. State 3 now follows 4 and state 4 follows 5, so both
    // refer to a higher index, which is what the sort has to undo.
    m.states[3].predecessor = 4;
    m.states[4].predecessor = 5;
    // State 5 begins the chain. In place of a state number it holds the negated index of keyword
    // 1's first entry in prev_states.
    m.states[5].predecessor = static_cast<int16_t>(-static_cast<int>(list1));
    // The chain runs 5, 4, 3, so the end state has to move to 3 to match the reversed order.
    m.end_states[1] = 3;
    return bytes(m);
}

// Filler that is no sound model: seed, seed + 3, seed + 6 and so on, wrapping at 256. It serves as
// container entries whose contents only have to come back unchanged, and as garbage input.
Bytes opaque(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 3 * i);
    return b;
}

// Builds a container by merging the entries one at a time under their ids. The ids are single bits
// (1, 2, 4, 8), and their sum is the mask the tests name: ids 1 and 4 make "mask 5". The same
// keyword and user names go with each entry.
Bytes container(std::vector<std::pair<uint16_t, Bytes>> entries, const char* keyword, const char* user) {
    TavrikBigSoundModel m;
    for (auto& e : entries) {
        EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.mergeFrom(e.second.data(), static_cast<uint32_t>(e.second.size()), e.first,
                                                     const_cast<char*>(keyword), const_cast<char*>(user)));
    }
    // The size is asked for after the last merge, because it depends on the entries the container
    // holds by then.
    Bytes out(m.getBinaryModelSize());
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.writeTo(out.data()));
    return out;
}

// The record borrows b's storage, so b must outlive it and must not be resized. The non-const
// reference keeps temporaries and const blobs out; callers make a named copy first.
tavrik_model_type rec(Bytes& b) { return {b.data(), static_cast<uint32_t>(b.size())}; }

// What a test reads back from an output model.
struct Counts {
    // Filled by counts() from getNumKeywords, getNumUsers and getNumActiveUserModels, in this
    // order; the expected values in the delete table follow the same order.
    int K, U, A;
};

// Takes the blob by value because readFrom is given a non-const pointer; the caller's bytes stay
// out of reach. The other read-back helpers do the same.
Counts counts(Bytes b) {
    TavrikSoundModel m;
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.readFrom(b.data(), static_cast<uint32_t>(b.size())));
    return {m.getNumKeywords(), m.getNumUsers(), m.getNumActiveUserModels()};
}

// Returns the names in index order, so comparing the whole vector checks the order of the keywords
// as well as their presence.
std::vector<std::string> keywordNames(Bytes b) {
    TavrikSoundModel m;
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.readFrom(b.data(), static_cast<uint32_t>(b.size())));
    std::vector<std::string> names;
    char name[200];
    for (int k = 0; k < m.getNumKeywords(); ++k) {
        EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.getKeywordSpell(static_cast<short>(k), name));
        names.push_back(name);
    }
    return names;
}

bool statesSorted(Bytes b) {
    TavrikSoundModel m;
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.readFrom(b.data(), static_cast<uint32_t>(b.size())));
    // Looks straight into the decoded version-5 body, so the blob passed in must be a version-5
    // sound model.
    return is_keyword_model_states_sorted(&m.model->body.v5) == 1;
}

// An output buffer with `slack` bytes beyond `size`, all set to kFill.
struct Output {
    // The slack is signed and 64 bits wide so that -1 makes a buffer one byte short. The record
    // announces the whole buffer: size 100 with slack 16 is announced as 116. It points into
    // `buffer`, so an Output is used where it was built and not copied.
    Output(uint32_t size, int64_t slack) : buffer(static_cast<size_t>(size + slack), kFill) {
        record = {buffer.data(), static_cast<uint32_t>(buffer.size())};
    }
    // True only if no byte at all differs from the fill, slack included. Tests call it after a
    // refusal to prove that nothing was partly written.
    bool untouched() const { return buffer == Bytes(buffer.size(), kFill); }
    Bytes model(uint32_t size) const { return Bytes(buffer.begin(), buffer.begin() + size); }
    Bytes buffer;
    tavrik_model_type record;
};

// ---------------------------------------------------------------------------
// Strip.

TEST(ModelEdits, StripWritesTheModelWithoutBackgroundStates) {
    Bytes in = twoByTwo();
    const Bytes before = in;
    tavrik_model_type m = rec(in);
    uint32_t size = 0;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, getStrippedUserKeywordModelSize(&m, &size));
    // Strictly smaller, since the background states are left out.
    EXPECT_LT(size, in.size());

    Output out(size, 16);
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, stripUserKeywordModel(&m, &out.record));
    EXPECT_EQ(size + 16, out.record.size);  // left as the caller set it
    // The 16 bytes behind the model still hold the fill: a larger buffer is accepted, but only
    // `size` bytes of it are written.
    EXPECT_EQ(Bytes(16, kFill), Bytes(out.buffer.begin() + size, out.buffer.end()));
    Bytes stripped = out.model(size);
    TavrikSoundModel reread;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, reread.readFrom(stripped.data(), size));
    EXPECT_TRUE(reread.isStripped());
    // Stripping removes background states but no user models: the three active pairs of the input
    // are still there.
    EXPECT_EQ(3, reread.getNumActiveUserModels());
    EXPECT_EQ(before, in);

    // A buffer one byte short is refused and left alone.
    Output small(size, -1);
    EXPECT_EQ(TAVRIK_STATUS_BUFFER_TOO_SMALL, stripUserKeywordModel(&m, &small.record));
    EXPECT_TRUE(small.untouched());
}

TEST(ModelEdits, StripRefusals) {
    // box has mask 5 and is a well-formed container; together with the version-4 model below it
    // gives two readable blobs of the wrong kind for stripping.
    Bytes v5 = twoByTwo(), box = container({{1, twoByTwo()}, {4, opaque(20, 1)}}, "kw0", "user0");
    Bytes v4 = tsm_test::write_v4_model(tsm_test::make_v4_spec(2), 4);
    tavrik_model_type m = rec(v5), empty = {v5.data(), 0}, noData = {nullptr, 10};
    uint32_t size = 0;
    Output out(static_cast<uint32_t>(v5.size()), 0);
    // An output with a null pointer or a size of 0 is a bad parameter. BUFFER_TOO_SMALL is kept
    // for an output that has room, but not enough of it.
    tavrik_model_type noOut = {nullptr, 100}, zeroOut = {out.buffer.data(), 0};
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getStrippedUserKeywordModelSize(nullptr, &size));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getStrippedUserKeywordModelSize(&m, nullptr));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getStrippedUserKeywordModelSize(&empty, &size));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getStrippedUserKeywordModelSize(&noData, &size));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, stripUserKeywordModel(&m, nullptr));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, stripUserKeywordModel(&m, &noOut));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, stripUserKeywordModel(&m, &zeroOut));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, stripUserKeywordModel(&empty, &out.record));
    // The size query and the strip must give the same answer, so a caller that asks for the size
    // first learns of the refusal there.
    for (Bytes* other : {&box, &v4}) {
        tavrik_model_type o = rec(*other);
        EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, getStrippedUserKeywordModelSize(&o, &size));
        EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, stripUserKeywordModel(&o, &out.record));
    }
    // The same output was offered to several of the refused calls, so this one check covers them
    // together.
    EXPECT_TRUE(out.untouched());
}

// ---------------------------------------------------------------------------
// Delete.

struct DeleteResult {
    // `model` is empty unless the status is success.
    tavrik_status_type status;
    Bytes model;
};

// Runs the size function and the producer and checks that they agree, that
// the producer refuses an output one byte larger or smaller than the size
// after deleting, and that the input blob is not changed.
DeleteResult runDelete(Bytes in, const char* keyword, const char* user, const std::string& name) {
    // `in` is already a private copy; a second one is kept to prove that neither the size query
    // nor the delete edits the blob in place.
    const Bytes before = in;
    tavrik_model_type m = rec(in);
    char* kw = const_cast<char*>(keyword);
    char* us = const_cast<char*>(user);
    uint32_t size = 0;
    const tavrik_status_type rc = getSizeAfterDeleting(&m, kw, us, &size);
    // After a failed size query there is no size to use. 64 bytes are offered instead of none, so
    // that the delete fails for the reason under test and not for a missing output.
    Output out(rc == TAVRIK_STATUS_SUCCESS ? size : 64, 0);
    // Compares against the size query's status, whatever it was: the two calls must agree on
    // failures as well as on success.
    EXPECT_EQ(rc, deleteFromModel(&m, kw, us, &out.record)) << name;
    EXPECT_EQ(before, in) << name;
    if (rc != TAVRIK_STATUS_SUCCESS) {
        EXPECT_TRUE(out.untouched()) << name;
        return {rc, {}};
    }
    EXPECT_EQ(size, out.record.size) << name;
    // Deleting wants an output of exactly the size after deleting. Strip, merge and sort accept a
    // larger buffer, whereas here one byte too many gives the same FAILURE as one too few.
    for (int64_t off : {1, -1}) {
        Output wrong(size, off);
        EXPECT_EQ(TAVRIK_STATUS_FAILURE, deleteFromModel(&m, kw, us, &wrong.record)) << name << off;
        EXPECT_TRUE(wrong.untouched()) << name << off;
        // The refusal must not correct the caller's record to the right size either.
        EXPECT_EQ(size + off, wrong.record.size) << name << off;
    }
    return {rc, out.buffer};
}

TEST(ModelEdits, DeleteFromSoundModels) {
    const Bytes two = twoByTwo();
    const Bytes single = bytes(spec(options(1, 1, {{0, 0}})));
    ModelSpec udkSpec = spec(options(2, 1, {{0, 0}, {0, 1}}));
    // Bit 0 marks keyword 0 as user-defined. Its user pairs cannot be deleted on their own, while
    // those of kw1 in the same model can.
    udkSpec.user_defined_keyword_bit_flags = 1;
    const Bytes udk = bytes(udkSpec);
    // Expected counts for `two`, which starts at {2, 2, 3}: deleting kw1 takes the pair (user1,
    // kw1) with it and gives {1, 2, 2}; deleting user0 takes (user0, kw0) and gives {2, 1, 2};
    // deleting the pair (user1, kw0) leaves both names in place, since each is still there without
    // it, and gives {2, 2, 2}. Failing rows leave the counts empty because they are not looked at.
    const struct {
        const char* name;
        const Bytes* blob;
        const char* keyword;
        const char* user;
        tavrik_status_type status;
        Counts after;
    } cases[] = {
        {"keyword", &two, "kw1", nullptr, 0, {1, 2, 2}},
        {"user", &two, nullptr, "user0", 0, {2, 1, 2}},
        {"pair", &two, "kw0", "user1", 0, {2, 2, 2}},
        {"pair not active", &two, "kw1", "user0", TAVRIK_STATUS_PAIR_NOT_ACTIVE, {}},
        {"unknown keyword", &two, "nope", nullptr, TAVRIK_STATUS_KEYWORD_NOT_FOUND, {}},
        {"unknown user", &two, nullptr, "nobody", TAVRIK_STATUS_USER_NOT_FOUND, {}},
        {"neither", &two, nullptr, nullptr, TAVRIK_STATUS_BAD_PARAM, {}},
        {"only keyword", &single, "kw0", nullptr, TAVRIK_STATUS_LAST_KEYWORD, {}},
        {"pair of a user-defined keyword", &udk, "kw0", "user0", TAVRIK_STATUS_USER_DEFINED_KEYWORD_PAIR, {}},
        {"pair of another keyword", &udk, "kw1", "user0", 0, {2, 1, 1}},
    };
    for (const auto& c : cases) {
        const DeleteResult r = runDelete(*c.blob, c.keyword, c.user, c.name);
        EXPECT_EQ(c.status, r.status) << c.name;
        // A refused delete returns an empty model, which counts() could not read.
        if (r.status != TAVRIK_STATUS_SUCCESS) continue;
        const Counts got = counts(r.model);
        EXPECT_EQ(c.after.K, got.K) << c.name;
        EXPECT_EQ(c.after.U, got.U) << c.name;
        EXPECT_EQ(c.after.A, got.A) << c.name;
    }
}

// Splits a container through the routine and reads the keyword model's users.
struct Split {
    // mask has one bit per id present. parts always has four elements, in the order of the ids 1,
    // 2, 4, 8, so id 4 is parts[2]; an absent id gives an empty element.
    uint16_t mask;
    std::vector<Bytes> parts;
};

Split split(Bytes b) {
    tavrik_model_type m = rec(b);
    // Not initialised on purpose: the routine has to fill all four records, including those of
    // absent ids.
    tavrik_model_type records[4];
    tavrik_model_type* outs[4] = {&records[0], &records[1], &records[2], &records[3]};
    Split s{0, {}};
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, sml::parseBigSoundModelwithMemoryAllocation(&m, outs, &s.mask));
    for (auto& r : records) {
        s.parts.emplace_back(r.data, r.data + r.size);
        // The routine hands over one new[] buffer per present entry, so each is released with
        // delete[] and not with free. For an absent entry the pointer is null and delete[] does
        // nothing.
        delete[] r.data;
    }
    return s;
}

// Reads a name held by the container itself, not one inside the embedded keyword model.
std::string storedName(Bytes b, bool user) {
    TavrikBigSoundModel m;
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, m.readFrom(b.data(), static_cast<uint32_t>(b.size())));
    char name[200];
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, user ? m.getUserSpell(name) : m.getKeywordSpell(name));
    return name;
}

TEST(ModelEdits, DeleteUserFromContainers) {
    // One keyword with two users, both paired with it. Once user0 is deleted, one user and one
    // pair must remain.
    const Bytes keywordModel = bytes(spec(options(1, 2, {{0, 0}, {1, 0}})));
    const Bytes speaker = opaque(40, 2), carried = opaque(12, 5), network = opaque(24, 7);
    const Bytes mask1 = container({{1, keywordModel}}, "kw0", "user0");
    const Bytes mask3 = container({{1, keywordModel}, {2, carried}}, "kw0", "user0");
    const Bytes mask5 = container({{1, keywordModel}, {4, speaker}}, "kw0", "user0");
    const Bytes mask7 = container({{1, keywordModel}, {2, carried}, {4, speaker}}, "kw0", "user0");
    const Bytes mask13 = container({{1, keywordModel}, {4, speaker}, {8, network}}, "kw0", "user0");
    // A user can be deleted only where the container holds an entry with id 4, which masks 1 and 3
    // lack; mask 13 has one but is refused for its kind. Deleting drops that entry, so mask 5
    // becomes 5 - 4 = 1 and mask 7 becomes 7 - 4 = 3. A foreign keyword becomes the new name with
    // mask 5, but is refused with mask 7, where the stored name is still kw0.
    const struct {
        const char* name;
        const Bytes* blob;
        const char* keyword;
        const char* user;
        tavrik_status_type status;
        uint16_t maskAfter;
        const char* keywordAfter;
    } cases[] = {
        {"mask 1", &mask1, nullptr, "user0", TAVRIK_STATUS_INVALID_MODEL, 0, nullptr},
        {"mask 3", &mask3, nullptr, "user0", TAVRIK_STATUS_INVALID_MODEL, 0, nullptr},
        {"mask 13", &mask13, nullptr, "user0", TAVRIK_STATUS_UNSUPPORTED_VERSION, 0, nullptr},
        {"no user", &mask5, "kw0", nullptr, TAVRIK_STATUS_BAD_PARAM, 0, nullptr},
        {"other user", &mask5, "kw0", "user1", TAVRIK_STATUS_USER_NOT_FOUND, 0, nullptr},
        {"mask 5", &mask5, "kw0", "user0", 0, 1, "kw0"},
        {"mask 5 renamed", &mask5, "kw9", "user0", 0, 1, "kw9"},  // the deletions cleared the name
        {"mask 7", &mask7, nullptr, "user0", 0, 3, "kw0"},
        {"mask 7 other keyword", &mask7, "kw9", "user0", TAVRIK_STATUS_KEYWORD_NOT_FOUND, 0, nullptr},
    };
    for (const auto& c : cases) {
        const DeleteResult r = runDelete(*c.blob, c.keyword, c.user, c.name);
        EXPECT_EQ(c.status, r.status) << c.name;
        if (r.status != TAVRIK_STATUS_SUCCESS) continue;
        const Split s = split(r.model);
        EXPECT_EQ(c.maskAfter, s.mask) << c.name;
        EXPECT_EQ(c.keywordAfter, storedName(r.model, false)) << c.name;
        // The container's own user name is cleared too, in addition to the user inside the
        // embedded model.
        EXPECT_EQ("", storedName(r.model, true)) << c.name;
        // The user is gone from the embedded keyword model; the other stays.
        const Counts left = counts(s.parts[0]);
        EXPECT_EQ(1, left.U) << c.name;
        EXPECT_EQ(1, left.A) << c.name;
        // Only the mask 7 case gets here. Its entry with id 2 has nothing to do with the user and
        // must come through byte for byte.
        if (c.maskAfter & 2) {
            EXPECT_EQ(carried, s.parts[1]) << c.name;
        }
    }
}

TEST(ModelEdits, DeleteArguments) {
    Bytes b = twoByTwo();
    tavrik_model_type m = rec(b), empty = {b.data(), 0};
    char kw[] = "kw0";
    uint32_t size = 0;
    // An empty record is a bad output for deleteFromModel, which writes into the caller's buffer.
    // For the allocating routines it is the normal start, since they fill in the pointer
    // themselves.
    tavrik_model_type out = {nullptr, 0};
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getSizeAfterDeleting(nullptr, kw, nullptr, &size));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getSizeAfterDeleting(&m, kw, nullptr, nullptr));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getSizeAfterDeleting(&empty, kw, nullptr, &size));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, deleteFromModel(&m, kw, nullptr, nullptr));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, deleteFromModel(&m, kw, nullptr, &out));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::deleteFromModelWithAllocation(&m, kw, nullptr, nullptr));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::deleteFromModelWithAllocation(nullptr, kw, nullptr, &out));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::deleteFromBigSoundModelWithAllocation(&m, kw, nullptr, nullptr));
    // The container routine refuses a sound model as the container reader does.
    EXPECT_EQ(TAVRIK_STATUS_INVALID_MODEL, sml::deleteFromBigSoundModelWithAllocation(&m, kw, nullptr, &out));
    // None of the refused calls may leave an allocation behind in the caller's record.
    EXPECT_EQ(nullptr, out.data);
}

// ---------------------------------------------------------------------------
// Merge.

struct MergeRun {
    tavrik_status_type status;
    Bytes model;
};

MergeRun runMerge(std::vector<Bytes> blobs) {
    std::vector<tavrik_model_type> records;
    // The records are finished before their addresses are taken in the next loop: push_back may
    // move the elements of a growing vector, which would leave earlier pointers dangling.
    for (Bytes& b : blobs) records.push_back(rec(b));
    std::vector<tavrik_model_type*> pointers;
    for (auto& r : records) pointers.push_back(&r);
    const std::vector<Bytes> before = blobs;
    const uint16_t n = static_cast<uint16_t>(pointers.size());
    uint32_t size = 0;
    const tavrik_status_type rc = getMergedModelSize(n, pointers.data(), &size);
    // 32 bytes of slack show two things on success: the merge accepts a larger buffer, and it
    // lowers the announced size to the merged size, which strip and sort do not do.
    Output out(rc == TAVRIK_STATUS_SUCCESS ? size : 64, 32);
    EXPECT_EQ(rc, mergeModels(n, pointers.data(), &out.record));
    EXPECT_EQ(before, blobs);
    if (rc != TAVRIK_STATUS_SUCCESS) {
        EXPECT_TRUE(out.untouched());
        return {rc, {}};
    }
    EXPECT_EQ(size, out.record.size);  // set to the merged size
    EXPECT_EQ(Bytes(32, kFill), Bytes(out.buffer.begin() + size, out.buffer.end()));
    // One byte short of the merged size must be refused before anything is written.
    Output small(size, -1);
    EXPECT_EQ(TAVRIK_STATUS_BUFFER_TOO_SMALL, mergeModels(n, pointers.data(), &small.record));
    EXPECT_TRUE(small.untouched());
    return {rc, out.model(size)};
}

TEST(ModelEdits, MergeKeepsInputOrder) {
    // Different names and different seeds, so that the models have nothing in common that could
    // make a merge of them conflict.
    const Bytes a = named("alpha", 1), b = named("beta", 2), c = named("gamma", 3);
    MergeRun r = runMerge({a, b, c});
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, r.status);
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta", "gamma"}), keywordNames(r.model));
    // The reverse order, with one model left out, shows that the names follow the argument order
    // and are not sorted: gamma comes before alpha.
    r = runMerge({c, a});
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, r.status);
    EXPECT_EQ((std::vector<std::string>{"gamma", "alpha"}), keywordNames(r.model));
    // The third model brings nothing new.
    EXPECT_EQ(TAVRIK_STATUS_MERGE_CONFLICT, runMerge({a, b, a}).status);
}

TEST(ModelEdits, MergedStatesAreSorted) {
    const Bytes forward = unsorted();
    // Guards the test itself: if the input were already sorted, the check on the merged model
    // would prove nothing.
    ASSERT_FALSE(statesSorted(forward));
    ModelSpec other = spec(options(1, 0, {}, 7));
    // A name of its own, so that it does not clash with the default names in the other model.
    other.keyword_names = {"other"};
    const MergeRun r = runMerge({bytes(other), forward});
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, r.status);
    EXPECT_TRUE(statesSorted(r.model));
    // One keyword from the first model and two from the second.
    EXPECT_EQ(3, counts(r.model).K);
}

TEST(ModelEdits, MergeRefusals) {
    const Bytes a = named("alpha", 1), b = named("beta", 2);
    const Bytes v4 = tsm_test::write_v4_model(tsm_test::make_v4_spec(2), 4);
    const Bytes box = container({{1, a}}, "alpha", nullptr);
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, runMerge({a}).status);
    // The version-4 model stands in the middle: one input of another kind is enough, wherever it
    // is in the list.
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, runMerge({a, v4, b}).status);
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, runMerge({a, box}).status);
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, runMerge({a, opaque(80, 1)}).status);
    // An empty blob has size 0, which is a bad parameter rather than an unknown kind.
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, runMerge({a, Bytes()}).status);

    Bytes x = a, y = box;
    tavrik_model_type rx = rec(x), ry = rec(y);
    // The second pointer is null at first; it is set to the container further down, once the null
    // element has been tried.
    tavrik_model_type* pair[2] = {&rx, nullptr};
    uint32_t size = 0;
    // Several of these outputs point at x, which is also an input. The comparison of x with a at
    // the end shows that no refused call wrote there.
    tavrik_model_type out = {x.data(), 1};
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getMergedModelSize(2, pair, &size));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getMergedModelSize(0, pair, &size));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getMergedModelSize(2, nullptr, &size));
    pair[1] = &ry;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getMergedModelSize(2, pair, nullptr));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, mergeModels(2, pair, nullptr));
    tavrik_model_type noData = {nullptr, 100}, zero = {x.data(), 0};
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, mergeModels(2, pair, &noData));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, mergeModels(2, pair, &zero));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, mergeModels(0, pair, &out));
    // The routine gives 2 for another kind and for fewer than two models.
    tavrik_model_type result = {nullptr, 0};
    // The public functions above report the same mixture of kinds as UNSUPPORTED_VERSION.
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::mergeModelsWithMemoryAllocation(2, pair, &result));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::mergeModelsWithMemoryAllocation(1, pair, &result));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::mergeModelsWithMemoryAllocation(2, pair, nullptr));
    EXPECT_EQ(nullptr, result.data);
    EXPECT_EQ(a, x);
}

// ---------------------------------------------------------------------------
// Sort.

TEST(ModelEdits, SortKeywordStates) {
    const Bytes forward = unsorted(), ordered = twoByTwo(), garbage = opaque(90, 4);
    const struct {
        const char* name;
        Bytes blob;
        tavrik_status_type status;
    } cases[] = {{"refers forward", forward, 0},
                 {"in order", ordered, 0},
                 {"no model", garbage, TAVRIK_STATUS_UNSUPPORTED_VERSION}};
    // A copy per case, because the record needs a non-const blob.
    for (auto c : cases) {
        const Bytes before = c.blob;
        tavrik_model_type m = rec(c.blob);
        uint32_t size = 0;
        // The size function does not examine the blob.
        ASSERT_EQ(TAVRIK_STATUS_SUCCESS, getSortedKeywordStatesUserKeywordModelSize(&m, &size)) << c.name;
        // Sorting renumbers states but adds and removes none, so the output is as long as the
        // input.
        EXPECT_EQ(c.blob.size(), size) << c.name;
        Output out(size, 8);
        EXPECT_EQ(c.status, sortKeywordStatesOfUserKeywordModel(&m, &out.record)) << c.name;
        EXPECT_EQ(before, c.blob) << c.name;
        // Unlike a merge, sorting leaves the announced size as the caller set it.
        EXPECT_EQ(size + 8, out.record.size) << c.name;
        if (c.status != TAVRIK_STATUS_SUCCESS) {
            EXPECT_TRUE(out.untouched()) << c.name;
            continue;
        }
        const Bytes sorted = out.model(size);
        EXPECT_TRUE(statesSorted(sorted)) << c.name;
        // A model already in order must come back byte for byte, so sorting a sorted model changes
        // nothing.
        if (c.blob == ordered) {
            EXPECT_EQ(ordered, sorted) << c.name;
        }
        Output small(size, -1);
        EXPECT_EQ(TAVRIK_STATUS_BUFFER_TOO_SMALL, sortKeywordStatesOfUserKeywordModel(&m, &small.record)) << c.name;
        EXPECT_TRUE(small.untouched()) << c.name;
    }
    Bytes b = twoByTwo();
    tavrik_model_type m = rec(b), empty = {b.data(), 0};
    uint32_t size = 0;
    tavrik_model_type noOut = {nullptr, 10};
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getSortedKeywordStatesUserKeywordModelSize(&empty, &size));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, getSortedKeywordStatesUserKeywordModelSize(&m, nullptr));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sortKeywordStatesOfUserKeywordModel(&m, &noOut));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sortKeywordStatesOfUserKeywordModel(nullptr, &noOut));
}

// ---------------------------------------------------------------------------
// Container splitting.

TEST(ModelEdits, ParseBigSoundModelFillsOneRecordPerId) {
    const Bytes keywordModel = twoByTwo(), speaker = opaque(40, 2);
    const Split s = split(container({{1, keywordModel}, {4, speaker}}, "kw0", "user0"));
    // 1 | 4. The ids are bits, so the mask tells which of the four records were filled.
    EXPECT_EQ(5, s.mask);
    EXPECT_EQ(keywordModel, s.parts[0]);
    EXPECT_TRUE(s.parts[1].empty());
    EXPECT_EQ(speaker, s.parts[2]);
    EXPECT_TRUE(s.parts[3].empty());
}

TEST(ModelEdits, ParseBigSoundModelRefusals) {
    Bytes box = container({{4, opaque(40, 2)}}, nullptr, "u"), v5 = twoByTwo();
    tavrik_model_type m = rec(box), sound = rec(v5), empty = {box.data(), 0};
    tavrik_model_type records[4];
    // Non-null pointers and a size of 7 are preset so that the clearing checked at the end is
    // visible. The pointers are never followed.
    for (auto& r : records) r = {reinterpret_cast<uint8_t*>(&records), 7};
    tavrik_model_type* outs[4] = {&records[0], &records[1], &records[2], &records[3]};
    uint16_t mask = 0;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::parseBigSoundModelwithMemoryAllocation(&empty, outs, &mask));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::parseBigSoundModelwithMemoryAllocation(nullptr, outs, &mask));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::parseBigSoundModelwithMemoryAllocation(&m, nullptr, &mask));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::parseBigSoundModelwithMemoryAllocation(&m, outs, nullptr));
    // One missing record is enough for a refusal, even though this container has no entry with id
    // 8 to put there.
    outs[3] = nullptr;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, sml::parseBigSoundModelwithMemoryAllocation(&m, outs, &mask));
    outs[3] = &records[3];
    // A sound model is no container; every record is left empty.
    EXPECT_EQ(TAVRIK_STATUS_INVALID_MODEL, sml::parseBigSoundModelwithMemoryAllocation(&sound, outs, &mask));
    // The records are cleared although the call fails, so a caller that releases all four
    // afterwards does not free stale pointers.
    for (auto& r : records) {
        EXPECT_EQ(nullptr, r.data);
        EXPECT_EQ(0u, r.size);
    }
    EXPECT_EQ(0, mask);
}

}  // namespace
