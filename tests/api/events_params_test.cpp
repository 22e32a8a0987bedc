// Detection-event decoding, parameter loading, the information query, whole
// file loading and the user-defined keyword flag.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/events_params.h"
#include "model_format/ozm_model.h"
#include "params/param_parser.h"
#include "support/model_builder.h"
#include "support/param_blob_writer.h"
#include "tavriksoundmodel2.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tsm_test::SimpleModelOptions;
using test_support::ParamBlobWriter;

// Each pair is {user, keyword}, and its place in the list is the pair number that the payloads
// below index by. The builder settings other than keywords, users and pairs are fixed and small,
// since the tests here depend only on names and counts.
Bytes model(int keywords, int users, std::vector<std::pair<int, int>> pairs) {
    SimpleModelOptions o;
    o.keywords = keywords;
    o.users = users;
    o.pairs = pairs;
    o.gaussians_per_state = 1;
    o.ups_dimension = 4;
    o.kps_dimension = 8;
    return tsm_test::build_model_bytes(tsm_test::simple_model_spec(o));
}

// Users 0 and 1 with pairs (0, kw0) = 0, (1, kw0) = 1, (1, kw1) = 2.
Bytes twoByTwo() { return model(2, 2, {{0, 0}, {1, 0}, {1, 1}}); }

// levels owns the buffer that record.confidenceLevels points into. Moving an Event keeps that
// pointer good because the vector's heap block moves with it, but a copy's pointer would still
// lead to the original's buffer.
struct Event {
    tavrik_status_type status;
    tavrik_detection_event record;
    Bytes levels;
};

// Decodes one payload into an event record pre-filled with 0xA5 and a
// confidence buffer of the payload's size plus 4 guard bytes.
Event decode(Bytes blob, uint32_t status, Bytes bytes) {
    // m and p only borrow from the by-value parameters, so they are good until this function
    // returns. The checks read the copied bytes from levels.
    tavrik_model_type m = {blob.data(), static_cast<uint32_t>(blob.size())};
    tavrik_event_payload p = {status, static_cast<uint32_t>(bytes.size()), bytes.data()};
    Event e;
    // A field the parser leaves alone still reads 0xA5 afterwards, which tells it apart from one
    // set to zero. The fill has to come before confidenceLevels is set, or it would wipe the
    // pointer.
    memset(&e.record, 0xA5, sizeof(e.record));
    e.levels.assign(bytes.size() + 4, 0xA5);
    e.record.confidenceLevels = e.levels.data();
    e.status = parseDetectionEventData(&m, &p, &e.record);
    return e;
}

// A payload holds one byte per keyword followed by one byte per pair. With twoByTwo that is 2 + 3
// = 5 bytes, so in {0, 9, 0, 0, 33} byte 1 gives kw1 at 9 and byte 4 is pair 2, user1 at 33. The
// first non-zero byte of each part wins, not the largest: {0, 40, 70} yields kw1 at 40. The two
// parts are searched independently, so kw1 can be reported with user0, whose only pair is with
// kw0.
TEST(DetectionEvents, KeywordAndUserFromFirstNonZeroBytes) {
    const Bytes two = twoByTwo(), three = model(3, 0, {});
    const struct {
        const char* name;
        const Bytes* blob;
        uint32_t status;
        Bytes payload;
        const char* keyword;
        const char* user;
        uint8_t keywordConfidence, userConfidence;
    } cases[] = {
        {"first non-zero keyword", &three, 0, {0, 40, 70}, "kw1", "#NONE#", 40, 0},
        {"no keyword", &three, 0, {0, 0, 0}, "#NONE#", "#NONE#", 0, 0},
        {"pair 2 is user 1", &two, 0, {0, 9, 0, 0, 33}, "kw1", "user1", 9, 33},
        {"pair 0 is user 0", &two, 0, {0, 9, 50, 0, 33}, "kw1", "user0", 9, 50},
        {"pair without keyword", &two, 0, {0, 0, 0, 61, 0}, "#NONE#", "user1", 0, 61},
        {"not a detection", &two, 1, {5, 6, 7, 8, 9}, "#NONE#", "#NONE#", 0, 0},
    };
    // The row with status 1 goes through the same checks: the call succeeds and the levels are
    // copied, but both names stay "#NONE#" and both confidences are 0 although its bytes are
    // non-zero.
    for (const auto& c : cases) {
        const Event e = decode(*c.blob, c.status, c.payload);
        ASSERT_EQ(TAVRIK_STATUS_SUCCESS, e.status) << c.name;
        EXPECT_EQ(2u, e.record.recordKind) << c.name;
        EXPECT_STREQ(c.keyword, e.record.keywordName) << c.name;
        EXPECT_STREQ(c.user, e.record.userName) << c.name;
        EXPECT_EQ(c.keywordConfidence, e.record.keywordConfidence) << c.name;
        EXPECT_EQ(c.userConfidence, e.record.userConfidence) << c.name;
        EXPECT_EQ(c.payload.size(), e.record.numConfidenceLevels) << c.name;
        // Every payload byte is copied, nothing beyond; reserved fields stay.
        EXPECT_EQ(c.payload, Bytes(e.levels.begin(), e.levels.begin() + c.payload.size())) << c.name;
        EXPECT_EQ(Bytes(4, 0xA5), Bytes(e.levels.end() - 4, e.levels.end())) << c.name;
        EXPECT_EQ(0xA5A5A5A5u, e.record.reserved0) << c.name;
        EXPECT_EQ(0xA5, e.record.reserved1[0]) << c.name;
        EXPECT_EQ(0xA5, e.record.reserved1[5]) << c.name;
    }
}

// 300 confidence bytes: the count is stored in 8 bits, all bytes are copied.
TEST(DetectionEvents, LongPayloadCountWraps) {
    std::vector<std::pair<int, int>> pairs;
    // Every user is paired with keyword 0 in order, so pair number and user number are equal. One
    // keyword byte plus 299 pair bytes make the 300-byte payload.
    for (int u = 0; u < 299; ++u) pairs.push_back({u, 0});
    const Bytes blob = model(1, 299, pairs);
    ASSERT_FALSE(blob.empty());
    Bytes payload(300, 0);
    payload[0] = 12;
    payload[1 + 250] = 77;  // pair 250 is user 250
    // This is pair 298, also non-zero but later than pair 250, so it must not change the reported
    // user.
    payload[299] = 5;
    const Event e = decode(blob, 0, payload);
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, e.status);
    // 300 - 256 = 44. The length to compare below therefore has to come from the payload and not
    // from this field.
    EXPECT_EQ(44, e.record.numConfidenceLevels);
    EXPECT_EQ(payload, Bytes(e.levels.begin(), e.levels.begin() + 300));
    EXPECT_STREQ("kw0", e.record.keywordName);
    EXPECT_STREQ("user250", e.record.userName);
    EXPECT_EQ(77, e.record.userConfidence);
}

TEST(DetectionEvents, Refusals) {
    const Bytes two = twoByTwo();
    // Payloads of the wrong size: nothing is written.
    for (size_t n : {size_t(4), size_t(6), size_t(1)}) {
        // The model needs exactly 5 bytes, so 4 and 6 miss by one on either side. The bytes are
        // non-zero, so a decode that went ahead would leave visible results.
        const Event e = decode(two, 0, Bytes(n, 3));
        EXPECT_EQ(TAVRIK_STATUS_PAYLOAD_SIZE_MISMATCH, e.status) << n;
        EXPECT_EQ(0xA5A5A5A5u, e.record.recordKind) << n;
        EXPECT_EQ(Bytes(n + 4, 0xA5), e.levels) << n;
    }
    // Forty bytes of 0x01 are not a model. The payload has the size that suits twoByTwo, but the
    // model is what gets reported.
    const Event bad = decode(Bytes(40, 1), 0, Bytes(5, 3));
    EXPECT_EQ(TAVRIK_STATUS_UNSUPPORTED_VERSION, bad.status);

    Bytes blob = two, bytes(5, 1);
    // A good pointer with size 0 and a null pointer with a non-zero size are separate cases, and
    // both must be refused.
    tavrik_model_type m = {blob.data(), static_cast<uint32_t>(blob.size())}, empty = {blob.data(), 0},
                      noData = {nullptr, 10};
    tavrik_event_payload p = {0, 5, bytes.data()}, noBytes = {0, 5, nullptr};
    tavrik_detection_event e;
    // Zeroing makes confidenceLevels null, which is the only thing wrong with the first call
    // below.
    memset(&e, 0, sizeof(e));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, parseDetectionEventData(&m, &p, &e));  // no confidence buffer
    uint8_t levels[5];
    // From here on the record is complete, so each refused call has exactly one bad argument.
    e.confidenceLevels = levels;
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, parseDetectionEventData(nullptr, &p, &e));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, parseDetectionEventData(&empty, &p, &e));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, parseDetectionEventData(&noData, &p, &e));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, parseDetectionEventData(&m, nullptr, &e));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, parseDetectionEventData(&m, &noBytes, &e));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, parseDetectionEventData(&m, &p, nullptr));
    // The same m, p and e now succeed together, which shows that each refusal above came from the
    // argument that was swapped out.
    EXPECT_EQ(TAVRIK_STATUS_SUCCESS, parseDetectionEventData(&m, &p, &e));
}

// ---------------------------------------------------------------------------
// Parameters.

class ConfParams : public ::testing::Test {
protected:
    // The store is a process-wide singleton, so without this the entries of one test would be
    // visible to the next.
    void TearDown() override { ParamParserSingleton::destroyInstance(); }
    // A missing name reads as -1, so the tests must not store -1 as a real value.
    static int32_t value(const char* name) { return ParamParserSingleton::getInstance()->getInt32(name, -1); }
};

TEST_F(ConfParams, LoadReplacesTheStore) {
    Bytes first = ParamBlobWriter().scalar<int32_t>(ParamBlobWriter::nameKey("a"), 'i', 5).blob();
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, loadConfParams(first.data(), static_cast<uint32_t>(first.size())));
    EXPECT_EQ(5, value("a"));
    Bytes second = ParamBlobWriter().scalar<int32_t>(ParamBlobWriter::nameKey("b"), 'i', 9).blob();
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, loadConfParams(second.data(), static_cast<uint32_t>(second.size())));
    EXPECT_EQ(-1, value("a"));  // the old store went with its entries
    EXPECT_EQ(9, value("b"));

    // An empty blob leaves the store as it is.
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, loadConfParams(nullptr, 8));
    EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, loadConfParams(second.data(), 0));
    EXPECT_EQ(9, value("b"));
}

TEST_F(ConfParams, BadRecordKeepsTheRecordsBeforeIt) {
    const int32_t x = 3;
    Bytes blob = ParamBlobWriter()
                     .scalar<int32_t>(ParamBlobWriter::nameKey("a"), 'i', 7)
                     .rawRecord(ParamBlobWriter::nameKey("b"), 'x', 0, 1, 8, &x, sizeof(x))
                     .blob();
    // The loader gets a non-const pointer, so this copy is kept to show that even a failed load
    // leaves the caller's bytes unchanged.
    const Bytes before = blob;
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, loadConfParams(blob.data(), static_cast<uint32_t>(blob.size())));
    EXPECT_EQ(7, value("a"));
    EXPECT_EQ(-1, value("b"));
    EXPECT_EQ(before, blob);
    // A truncated second record fails the same way.
    Bytes cut(blob.begin(), blob.begin() + 32 + 10);
    // The cut keeps 42 bytes: the first record's 32 and 10 of the second.
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, loadConfParams(cut.data(), static_cast<uint32_t>(cut.size())));
    EXPECT_EQ(7, value("a"));
}

// ---------------------------------------------------------------------------
// The information query.

TEST(SmlGet, AnswersOnlyIdOneIntoEightBytes) {
    uint8_t out[16];
    uint32_t written = 0;
    memset(out, 0xCC, sizeof(out));
    // A null first argument is accepted. The refused calls further down pass a non-null one, so
    // null there is not what decides.
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, smlGet(nullptr, 1, out, 8, &written));
    const uint8_t want[8] = {0, 0, 0, 0, 2, 2, 0, 4};
    EXPECT_EQ(0, memcmp(want, out, 8));
    EXPECT_EQ(0xCC, out[8]);
    EXPECT_EQ(8u, written);
    uint64_t word = 0;
    memcpy(&word, out, 8);
    EXPECT_EQ(0x0400020200000000ull, word);  // the test host is little-endian

    // The size must be exactly 8, so 7 and 16 both fail, as do the neighbouring ids 0 and 2. The
    // two flags choose which output pointer is passed as null.
    const struct {
        uint32_t id, size;
        bool out, written;
    } refused[] = {{1, 16, true, true}, {2, 8, true, true}, {1, 7, true, true},
                   {1, 8, false, true}, {1, 8, true, false}, {0, 8, true, true}};
    for (const auto& r : refused) {
        // The sentinels are set again for each row, so a write by one refused call cannot be
        // hidden by another.
        memset(out, 0xCC, sizeof(out));
        written = 99;
        EXPECT_EQ(TAVRIK_STATUS_BAD_PARAM, smlGet(out, r.id, r.out ? out : nullptr, r.size, r.written ? &written : nullptr));
        EXPECT_EQ(0xCC, out[0]);
        EXPECT_EQ(99u, written);
    }
}

// ---------------------------------------------------------------------------
// File loading.

class LoadModelFromFile : public ::testing::Test {
protected:
    // The process id keeps parallel runs apart. Tests in the same process reuse the name, and
    // mkdir fails if the directory still exists, so TearDown has to remove it each time.
    void SetUp() override {
        dir = ::testing::TempDir() + "tsm_load_" + std::to_string(getpid());
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    }
    // rmdir removes only an empty directory, so the files go first and anything a test creates in
    // dir must be listed in files.
    void TearDown() override {
        for (const std::string& f : files) remove(f.c_str());
        rmdir(dir.c_str());
    }
    std::string file(const char* name, const Bytes& content, mode_t mode = 0600) {
        const std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(nullptr, f);
        if (f != nullptr) {
            // fwrite returns 0 for a zero-sized item, so the check for 1 would fail on an empty
            // file.
            if (!content.empty()) {
                EXPECT_EQ(1u, fwrite(content.data(), content.size(), 1, f));
            }
            fclose(f);
        }
        // The mode is set after writing, so a read-only file can still be filled, and chmod is not
        // subject to the umask.
        chmod(path.c_str(), mode);
        files.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(LoadModelFromFile, ReadsTheWholeFileReadOnly) {
    const Bytes content = twoByTwo();
    const std::string path = file("model.bin", content, 0400);  // read-only
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, sml::loadModelFromFile(path.c_str(), &data, &size));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(content, Bytes(data, data + size));
    // The loader hands over ownership of the buffer. It is released with free before data is
    // reused for the next load, or the first buffer would leak.
    free(data);
    const std::string one = file("one.bin", Bytes{42});
    ASSERT_EQ(TAVRIK_STATUS_SUCCESS, sml::loadModelFromFile(one.c_str(), &data, &size));
    EXPECT_EQ(1u, size);
    EXPECT_EQ(42, data[0]);
    free(data);
}

TEST_F(LoadModelFromFile, EveryFailureGivesOne) {
    const std::string empty = file("empty.bin", Bytes());
    const std::string missing = dir + "/missing.bin";
    const std::string present = file("present.bin", Bytes(10, 1));
    // A FIFO without a writer is refused rather than waited on.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The FIFO was not made by file(), so it is listed by hand for TearDown to remove.
    files.push_back(fifo);
    const char* paths[] = {empty.c_str(), missing.c_str(), dir.c_str(), fifo.c_str(), nullptr};
    for (const char* p : paths) {
        // Its own address serves as a recognisable non-null value, so the check also catches a
        // loader that sets the pointer to null on failure. It is never freed.
        uint8_t* data = reinterpret_cast<uint8_t*>(&data);
        uint32_t size = 77;
        EXPECT_EQ(TAVRIK_STATUS_FAILURE, sml::loadModelFromFile(p, &data, &size)) << (p ? p : "null");
        EXPECT_EQ(reinterpret_cast<uint8_t*>(&data), data);
        EXPECT_EQ(77u, size);
    }
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // The file exists and is not empty, so the null output pointer is the only reason to fail.
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, sml::loadModelFromFile(present.c_str(), nullptr, &size));
    EXPECT_EQ(TAVRIK_STATUS_FAILURE, sml::loadModelFromFile(present.c_str(), &data, nullptr));
}

// ---------------------------------------------------------------------------
// User-defined keyword flag.

TEST(IsUserDefinedKeyword, BitKModulo64) {
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec();
    spec.user_defined_keyword_bit_flags = (1ull << 0) | (1ull << 5) | (1ull << 63);
    _OZM_ModelType* m = tsm_test::build_model(spec);
    ASSERT_NE(nullptr, m);
    // The low six bits of k choose the flag: 69 gives bit 5 and 65 gives bit 1. Negative values
    // wrap the same way, so -1 gives bit 63, -2 gives bit 62 and -64 gives bit 0.
    const struct {
        short k;
        bool flag;
    } cases[] = {{0, true}, {1, false}, {5, true}, {62, false}, {63, true},
                 {64, true}, {65, false}, {69, true}, {-1, true}, {-2, false}, {-64, true}};
    for (const auto& c : cases) EXPECT_EQ(c.flag, sml::isUserDefinedKeyword(m, c.k)) << c.k;
    // Bit 0 is still set, so the false answer comes from the version alone.
    m->model_version = 4;
    EXPECT_FALSE(sml::isUserDefinedKeyword(m, 0));
    // The version is put back so that the destroy call does not see the temporary 4.
    m->model_version = 5;
    ozm_model_destroy(m);
    EXPECT_FALSE(sml::isUserDefinedKeyword(nullptr, 0));
}

}  // namespace
