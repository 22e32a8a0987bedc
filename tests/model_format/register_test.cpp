// Registering users and keyword-user pairs: the new rows and states, the
// renumbering of the states behind the copies, the refusals, and round trips
// with the deleters back to the original bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_format/ozm_delete_v5.h"
#include "model_format/ozm_register_v5.h"
#include "model_format/ozm_setters_v5.h"
#include "model_format/edit_support.h"

namespace {

using edit_test::Held;
using edit_test::shape;
using std::vector;

TEST(RegisterUser, FirstUserGetsEmptyRowsAndTheBackgroundRowStaysLast) {
    Held h(edit_test::specBytes(shape(2, 0, {})));
    ASSERT_EQ(h.rc, 0);
    // With no users the impostor flags are a single background row, one flag per keyword.
    const vector<uint16_t> background = edit_test::impostorFlags(h.b());
    ASSERT_EQ(background, (vector<uint16_t>{1, 1}));
    ASSERT_EQ(ozm_model_register_user(h.m, "carol"), 0);
    EXPECT_EQ(h.b().configuration.number_users, 1);
    EXPECT_EQ(edit_test::association(h.b()), (vector<uint16_t>{0, 0}));
    // The new user's row of zeros goes in front of the background row, which has to remain last
    // because it is found behind the rows of all users.
    EXPECT_EQ(edit_test::impostorFlags(h.b()), (vector<uint16_t>{0, 0, 1, 1}));
    // This field counts active keyword-user pairs, not users, so a user without keywords leaves it
    // at 0.
    EXPECT_EQ(h.b().configuration.number_active_users, 0);
    uint16_t u = 0;
    EXPECT_EQ(ozm_model_get_user_index(h.m, "carol", &u), 0);
    EXPECT_EQ(u, 0);
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
    // Edits must go to the model's own memory. The blob it was decoded from has to keep its bytes.
    EXPECT_EQ(h.blob, h.pristine);
}

TEST(RegisterUser, SecondUserIsAppendedBeforeTheBackgroundRow) {
    Held h(edit_test::writerBytes(2, 1));  // alice with keyword 0
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(ozm_model_register_user(h.m, "dave"), 0);
    // One row per user, two keywords wide: alice {1, 0}, then dave {0, 0}. The impostor flags
    // repeat both rows and end with the background row {1, 1}.
    EXPECT_EQ(edit_test::association(h.b()), (vector<uint16_t>{1, 0, 0, 0}));
    EXPECT_EQ(edit_test::impostorFlags(h.b()), (vector<uint16_t>{1, 0, 0, 0, 1, 1}));
    char name[OZM_NAME_BUFFER_SIZE];
    // The order of the names must match the order of the rows, so alice keeps index 0 and dave
    // gets index 1.
    ASSERT_EQ(ozm_model_get_user_spell(h.m, 0, name), 0);
    EXPECT_STREQ(name, "alice");
    ASSERT_EQ(ozm_model_get_user_spell(h.m, 1, name), 0);
    EXPECT_STREQ(name, "dave");
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

TEST(RegisterUser, RefusalsLeaveTheModelUnchanged) {
    Held h(edit_test::writerBytes(2, 2));
    ASSERT_EQ(h.rc, 0);
    // The serialized bytes serve as a snapshot, so one comparison covers every count, table and
    // name that gets written.
    const vector<uint8_t> before = edit_test::serialize(h.m);
    EXPECT_EQ(ozm_model_register_user(h.m, "bob"), OZM_ERR_USER_EXISTS);
    EXPECT_EQ(ozm_model_register_user(h.m, nullptr), OZM_ERR_NULL);
    EXPECT_EQ(ozm_model_register_user(nullptr, "x"), OZM_ERR_NULL);
    // A name that would not fit the 16-bit length field is refused, not wrapped.
    const std::string huge(70000, 'n');
    // 70000 is above 65535; stored in 16 bits, the 70000 characters would turn into 4464.
    EXPECT_EQ(ozm_model_register_user(h.m, huge.c_str()), OZM_ERR_COUNT);
    EXPECT_EQ(edit_test::serialize(h.m), before);

    h.m->model_version = 4;
    // "x" is an acceptable new name, so the version alone causes the refusal. The byte comparison
    // comes earlier, while the version is still 5.
    EXPECT_EQ(ozm_model_register_user(h.m, "x"), OZM_ERR_VERSION);
    EXPECT_EQ(ozm_model_register_active_user(h.m, "ok sound", "bob"), OZM_ERR_VERSION);
    h.m->model_version = 5;

    v5w::Model ens = v5w::make_model(2, 0);
    // An ensemble model decodes without error but takes no new users, whatever the name.
    v5w::make_ensemble(ens);
    Held e(v5w::write(ens).bytes);
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(ozm_model_register_user(e.m, "x"), OZM_ERR_INVALID);
}

TEST(RegisterActiveUser, CopyUbmExampleInsertsAfterTheKeywordsStatesAndMovesTheLaterBackground) {
    // Keywords 0 and 1 with background states 0 and 1, one user, no pairs.
    Held h(edit_test::specBytes(shape(2, 1, {})));
    ASSERT_EQ(h.rc, 0);
    ASSERT_EQ(edit_test::impostorStates(h.b()), (vector<uint16_t>{0, 1}));
    // Contents are saved before the edit because state numbers shift. Afterwards a state can be
    // recognised only by what it holds.
    const vector<int32_t> ubm0 = edit_test::userStateContent(h.b(), 0);
    const vector<int32_t> ubm1 = edit_test::userStateContent(h.b(), 1);
    // If the two backgrounds were equal, the checks below could not tell a copy of state 0 from
    // the moved state 1.
    ASSERT_NE(ubm0, ubm1);

    // Keyword 0 owns state 0, so its two copies go in at 1 and 2 and the old state 1 moves to 3.
    // That makes 2 + 2 = 4 states.
    ASSERT_EQ(ozm_model_register_active_user(h.m, "kw0", "user0"), 0);
    const _OZM_ModelTypeV5& b = h.b();
    EXPECT_EQ(b.user_physical_state.num_user_physical_states, 4);
    EXPECT_EQ(edit_test::pairStates(b), (vector<uint16_t>{1}));
    // Pair entries come first, then one background per keyword: the new pair's impostor state is
    // 2, keyword 0 keeps 0 and keyword 1 now points to 3. A stale 1 here would point at the copy.
    EXPECT_EQ(edit_test::impostorStates(b), (vector<uint16_t>{2, 0, 3}));
    EXPECT_EQ(edit_test::association(b), (vector<uint16_t>{1, 0}));
    EXPECT_EQ(edit_test::impostorFlags(b), (vector<uint16_t>{1, 0, 1, 1}));
    // One copy is the user state and the other the impostor state, so a new pair starts with both
    // equal to the keyword's background.
    EXPECT_EQ(edit_test::userStateContent(b, 1), ubm0);
    EXPECT_EQ(edit_test::userStateContent(b, 2), ubm0);
    EXPECT_EQ(edit_test::userStateContent(b, 3), ubm1);
    // A fresh pair: counter 0 and Lu zero thresholds.
    EXPECT_EQ(ozm_get_u16(b.user_model.update_counters, 0), 0);
    for (int l = 0; l < 100; ++l) EXPECT_EQ(ozm_get_i16(b.user_model.thresholds, l), 0) << l;
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
    EXPECT_EQ(h.blob, h.pristine);
}

TEST(RegisterActiveUser, CopyUbmDirectly) {
    Held h(edit_test::specBytes(shape(3, 1, {{0, 1}})));
    ASSERT_EQ(h.rc, 0);
    // States: ubm0 0; ubm1 1, pair (0,1) user 2 impostor 3; ubm2 4.
    ASSERT_EQ(edit_test::pairStates(h.b()), (vector<uint16_t>{2}));
    uint16_t us = 0, is = 0;
    // Keyword 1 owns states 1 to 3, so the copies go in at 4 and 5, behind its existing pair, and
    // keyword 2's background moves from 4 to 6.
    ASSERT_EQ(ozm_model_copy_ubm_v5(h.m, 1, &us, &is), 0);
    EXPECT_EQ(us, 4);
    EXPECT_EQ(is, 5);
    // The table still has four entries: the copy step renumbers states but enters no pair. Its
    // caller has to record the two returned numbers.
    EXPECT_EQ(edit_test::impostorStates(h.b()), (vector<uint16_t>{3, 0, 1, 6}));
    EXPECT_EQ(edit_test::userStateContent(h.b(), 4), edit_test::userStateContent(h.b(), 1));
    // Valid keywords are 0 to 2, so the keyword count itself and negative values are both refused.
    EXPECT_EQ(ozm_model_copy_ubm_v5(h.m, 3, &us, &is), OZM_ERR_RANGE);
    EXPECT_EQ(ozm_model_copy_ubm_v5(h.m, -1, &us, &is), OZM_ERR_RANGE);
    EXPECT_EQ(ozm_model_copy_ubm_v5(h.m, 0, nullptr, &is), OZM_ERR_NULL);
}

TEST(RegisterActiveUser, NewPairTakesItsIndexInRowMajorOrder) {
    Held h(edit_test::writerBytes(3, 2));  // pairs (alice,0) (alice,2) (bob,1)
    ASSERT_EQ(h.rc, 0);
    // Copied out before the edit, since registration changes the counter array.
    const vector<uint16_t> counters = edit_test::u16s(h.b().user_model.update_counters, 3);
    ASSERT_EQ(ozm_model_register_active_user(h.m, "ok sound", "alice"), 0);  // keyword 1, pair index 1
    const _OZM_ModelTypeV5& b = h.b();
    // Row by row, alice goes from {1, 0, 1} to {1, 1, 1} and bob stays {0, 1, 0}. One active flag
    // comes before the new one, which gives pair index 1.
    EXPECT_EQ(edit_test::association(b), (vector<uint16_t>{1, 1, 1, 0, 1, 0}));
    const vector<uint16_t> now = edit_test::u16s(b.user_model.update_counters, 4);
    // The new counter 0 goes in at index 1 and the later counters move up by one. If they stayed
    // put, they would belong to the wrong pairs.
    EXPECT_EQ(now, (vector<uint16_t>{counters[0], 0, counters[1], counters[2]}));
    // The new pair's states are copies of keyword 1's background state.
    const vector<uint16_t> pairs = edit_test::pairStates(b), imps = edit_test::impostorStates(b);
    // Four pair entries come first, so the background of keyword 1 is entry 4 + 1 = 5.
    const uint16_t ubm1 = imps[4 + 1];
    EXPECT_EQ(edit_test::userStateContent(b, pairs[1]), edit_test::userStateContent(b, ubm1));
    EXPECT_EQ(edit_test::userStateContent(b, imps[1]), edit_test::userStateContent(b, ubm1));
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
}

TEST(RegisterActiveUser, RefusalCodes) {
    Held h(edit_test::writerBytes(2, 2));  // pairs (alice,0) (bob,1)
    ASSERT_EQ(h.rc, 0);
    const vector<uint8_t> before = edit_test::serialize(h.m);
    EXPECT_EQ(ozm_model_register_active_user(h.m, nullptr, "bob"), OZM_ERR_NULL);
    EXPECT_EQ(ozm_model_register_active_user(h.m, "ok sound", nullptr), OZM_ERR_NULL);
    // One name is wrong at a time, so each code can be traced to a single cause. The last name
    // check uses bob's existing pair with keyword 1.
    EXPECT_EQ(ozm_model_register_active_user(h.m, "nope", "bob"), OZM_ERR_KEYWORD_NOT_FOUND);
    EXPECT_EQ(ozm_model_register_active_user(h.m, "ok sound", "nobody"), OZM_ERR_USER_NOT_FOUND);
    EXPECT_EQ(ozm_model_register_active_user(h.m, "ok sound", "bob"), OZM_ERR_PAIR_ACTIVE);
    EXPECT_EQ(ozm_model_register_active_user(nullptr, "ok sound", "bob"), OZM_ERR_NULL);
    // One snapshot covers all the refusals above, because none of them may change anything.
    EXPECT_EQ(edit_test::serialize(h.m), before);

    // A stripped keyword has no background state to copy.
    ASSERT_EQ(ozm_model_delete_ubm_v5(h.m, 1), 0);
    const vector<uint8_t> stripped = edit_test::serialize(h.m);
    // Keyword and user both exist and the pair is free, so the only obstacle is the background
    // state that was removed.
    EXPECT_EQ(ozm_model_register_active_user(h.m, "ok sound", "alice"), OZM_ERR_FAILURE);
    // Compared with the bytes taken after the deletion, because the deletion itself changed the
    // model.
    EXPECT_EQ(edit_test::serialize(h.m), stripped);

    Held noUsers(edit_test::writerBytes(1, 0));
    // The keyword is found here, so the refusal shows that pairing does not create a missing user.
    EXPECT_EQ(ozm_model_register_active_user(noUsers.m, "hey tavrik", "alice"), OZM_ERR_USER_NOT_FOUND);
}

TEST(RegisterRoundTrip, RegisterThenDeleteGivesTheOriginalBytes) {
    struct Case {
        const char* what;
        vector<uint8_t> bytes;
        const char* keyword;
        const char* user;
    };
    // The cases place the new pair at the start, in the middle and at the end of the pair order.
    // At the start every existing pair has to move, and at the end none does.
    const Case cases[] = {
        {"writer 2x1, pair on keyword 1", edit_test::writerBytes(2, 1), "ok sound", "alice"},
        {"writer 3x2, pair in the middle", edit_test::writerBytes(3, 2), "ok sound", "alice"},
        {"writer 3x2, last pair", edit_test::writerBytes(3, 2), "wake up", "bob"},
        {"builder 3x2, first pair", edit_test::specBytes(shape(3, 2, {{1, 1}, {1, 2}})), "kw0", "user0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Held h(c.bytes);
        ASSERT_EQ(h.rc, 0);
        const vector<uint8_t> original = edit_test::serialize(h.m);
        ASSERT_EQ(ozm_model_register_active_user(h.m, c.keyword, c.user), 0);
        EXPECT_TRUE(edit_test::invariantsHold(h.m));
        // Without this check a registration that did nothing would also pass the round trip.
        EXPECT_NE(edit_test::serialize(h.m), original);
        // With both names given, just the pair is deleted. Equal bytes mean that the states, their
        // numbers and the pair tables all went back to where they were.
        ASSERT_EQ(ozm_model_deleter(h.m, c.keyword, c.user), 0);
        EXPECT_EQ(edit_test::serialize(h.m), original);
        EXPECT_EQ(h.blob, h.pristine);
    }
    // U = 0 matters because the deletion then has to bring the model back to having no users at
    // all.
    for (int U = 0; U <= 2; ++U) {
        SCOPED_TRACE("user round trip, U=" + std::to_string(U));
        Held h(edit_test::writerBytes(3, U));
        ASSERT_EQ(h.rc, 0);
        const vector<uint8_t> original = edit_test::serialize(h.m);
        ASSERT_EQ(ozm_model_register_user(h.m, "erin"), 0);
        EXPECT_TRUE(edit_test::invariantsHold(h.m));
        // A null keyword asks for the user as a whole to be removed, not one of the user's pairs.
        ASSERT_EQ(ozm_model_deleter(h.m, nullptr, "erin"), 0);
        EXPECT_EQ(edit_test::serialize(h.m), original);
    }
}

TEST(RegisterRoundTrip, UserWithPairsRegisteredAndDeletedAgain) {
    Held h(edit_test::writerBytes(2, 1));
    ASSERT_EQ(h.rc, 0);
    const vector<uint8_t> original = edit_test::serialize(h.m);
    ASSERT_EQ(ozm_model_register_user(h.m, "frank"), 0);
    ASSERT_EQ(ozm_model_register_active_user(h.m, "hey tavrik", "frank"), 0);
    ASSERT_EQ(ozm_model_register_active_user(h.m, "ok sound", "frank"), 0);
    // alice has one pair and frank two, which makes 3 active pairs for 2 users.
    EXPECT_EQ(h.b().configuration.number_active_users, 3);
    EXPECT_TRUE(edit_test::invariantsHold(h.m));
    // Deleting the user must also remove both of the user's pairs and their copied states, or the
    // bytes would differ.
    ASSERT_EQ(ozm_model_deleter(h.m, nullptr, "frank"), 0);
    EXPECT_EQ(edit_test::serialize(h.m), original);
}

}  // namespace


// Nothing an edit leaves behind exceeds the payload the decoder accepts: the
// registration that would cross 1,000,000 bytes is refused with 1 and leaves
// the model as it was, and every model written on the way decodes.
TEST(RegisterActiveUser, RegistrationsStopAtThePayloadLimit) {
    Held h(tsm_test::build_model_bytes(edit_test::bigBackgroundSpec(700)));  // each pair copies it twice
    ASSERT_EQ(h.rc, 0);
    int registered = 0;
    for (int i = 0; i < 6; ++i) {
        const std::string user = "user" + std::to_string(i);
        // The user has to exist before a pair can be made. It is added before the snapshot because
        // it stays in the model even when the pair is refused.
        ASSERT_EQ(ozm_model_register_user(h.m, user.c_str()), 0) << i;
        const std::vector<uint8_t> before = edit_test::serialize(h.m);
        const int32_t rc = ozm_model_register_active_user(h.m, "kw0", user.c_str());
        if (rc != 0) {
            EXPECT_EQ(rc, OZM_ERR_FAILURE) << i;
            EXPECT_EQ(edit_test::serialize(h.m), before) << i;
            uint16_t copyUser = 0, copyImpostor = 0;
            // The copy step called on its own must refuse in the same way, so the limit also holds
            // for callers that bypass the registration.
            EXPECT_EQ(ozm_model_copy_ubm_v5(h.m, 0, &copyUser, &copyImpostor), OZM_ERR_FAILURE);
            EXPECT_EQ(edit_test::serialize(h.m), before) << i;
            break;
        }
        ++registered;
        EXPECT_TRUE(edit_test::invariantsHold(h.m)) << i;  // written and decoded again
        // The size includes the global header while the limit covers the payload alone, so the
        // header size is added to the bound.
        EXPECT_LE(ozm_model_get_size(h.m), OZM_MAX_PAYLOAD_BYTES + OZM_GLOBAL_HEADER_SIZE);
    }
    // After three pairs the background is held 1 + 2 * 3 = 7 times, and a fourth would make it 9.
    // An exact count catches a refusal that comes too early as well as one that comes too late.
    EXPECT_EQ(registered, 3);
}

// A new user on a model at the payload limit: registrations are taken while
// the body fits, the first that would cross the limit is refused with 1 and
// leaves the model as it was.
TEST(RegisterUser, RegistrationStopsAtThePayloadLimit) {
    // Starting from the largest background that fits leaves little room, so the small rows and
    // name of a new user are enough to reach the limit within a few rounds.
    const size_t gaussians = edit_test::largestFittingBackground();
    ASSERT_GT(gaussians, 0u);
    Held h(tsm_test::build_model_bytes(edit_test::bigBackgroundSpec(gaussians)));
    ASSERT_EQ(h.rc, 0);
    int32_t rc = 0;
    for (int i = 0; i < 16 && rc == 0; ++i) {
        const std::vector<uint8_t> before = edit_test::serialize(h.m);
        // Two empty results would compare equal, so the snapshot must hold bytes for the
        // comparison below to mean anything.
        ASSERT_FALSE(before.empty()) << i;
        rc = ozm_model_register_user(h.m, ("user" + std::to_string(i)).c_str());
        if (rc != 0) {
            EXPECT_EQ(rc, OZM_ERR_FAILURE) << i;
            EXPECT_EQ(edit_test::serialize(h.m), before) << i;
        }
    }
    // rc is still 0 if all 16 registrations were accepted, so this fails when the limit is never
    // enforced.
    EXPECT_EQ(rc, OZM_ERR_FAILURE);
}
