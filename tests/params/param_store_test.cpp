// The process-wide store, the typed readers of tunables and file loading.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "params/param_keys.h"
#include "support/param_blob_writer.h"

using test_support::ParamBlobWriter;
namespace pk = param_keys;

namespace {

// The store hangs off one static pointer for the whole process, so it is destroyed on both sides
// of a test: SetUp removes what earlier code left behind, TearDown keeps this test's values out of
// later ones.
class ParamStore : public ::testing::Test {
protected:
    void SetUp() override { ParamParserSingleton::destroyInstance(); }
    void TearDown() override { ParamParserSingleton::destroyInstance(); }

    // The blob is a local that dies on return, while the tests go on reading arrays through the
    // store. They therefore rely on the instance holding its own copy of the bytes.
    int load(const ParamBlobWriter& w) {
        std::vector<uint8_t> blob = w.blob();
        return ParamParserSingleton::createInstance(blob.data(), static_cast<unsigned>(blob.size()));
    }
};

TEST_F(ParamStore, EmptyStoreGivesDefaultsAndIsCreatedByTheFirstRead) {
    // This check has to come before any read, because the read on the next line creates the
    // instance.
    EXPECT_EQ(ParamParserSingleton::pParamParser, nullptr);
    EXPECT_EQ(pk::read(pk::recording_min_speech_samples), 4800u);
    ASSERT_NE(ParamParserSingleton::pParamParser, nullptr);
    EXPECT_EQ(ParamParserSingleton::getInstance(), ParamParserSingleton::pParamParser);
    EXPECT_EQ(pk::read(pk::voice_wakeup_confidence_threshold), 20);
    EXPECT_EQ(pk::read(pk::recording_consistency_pair_threshold), 1.23f);
    EXPECT_EQ(pk::read(pk::udk_creator_ubm_dimension), 39);
    EXPECT_EQ(pk::read(pk::end_point_detection_batch_snr_floor), -30.0f);
    EXPECT_EQ(ParamParserSingleton::pParamParser->entries.count, 0u);  // readers never insert
}

// A stored value is used when both its tag and its shape match what the reader expects; otherwise
// the reader falls back to the default without an error. So 100 stored as 'i' reads back as 4800,
// while 99 stored as 'I' reads as 99. A one-element array does not pass for a scalar even though
// its tag 'f' is right.
TEST_F(ParamStore, StoredValueCountsOnlyWithTheExpectedTag) {
    ParamBlobWriter w;
    w.scalar<int32_t>(pk::recording_min_speech_samples.key, 'i', 100)        // wrong tag: 'I' expected
        .scalar<uint32_t>(pk::recording_max_speech_samples.key, 'I', 99)
        .array<float>(pk::recording_consistency_threshold.key, 'f', {0.1f})  // wrong shape
        .scalar<float>(pk::end_point_detection_preemphasis.key, 'f', 0.5f);
    ASSERT_EQ(load(w), 0);
    EXPECT_EQ(pk::read(pk::recording_min_speech_samples), 4800u);
    EXPECT_EQ(pk::read(pk::recording_max_speech_samples), 99u);
    EXPECT_EQ(pk::read(pk::recording_consistency_threshold), 0.73f);
    EXPECT_EQ(pk::read(pk::end_point_detection_preemphasis), 0.5f);
}

TEST_F(ParamStore, TrimToKeywordIsOnUnlessStoredZero) {
    struct Case {
        char tag;
        uint32_t value;
        bool on;
    } cases[] = {{'I', 5, true}, {'I', 0, false}, {'i', 0, true}};
    for (const Case& c : cases) {
        ParamBlobWriter w;
        w.scalar<uint32_t>(pk::user_keyword_trim_to_keyword.key, c.tag, c.value);
        // Loading replaces the previous instance, so no reset is needed between cases.
        ASSERT_EQ(load(w), 0);
        EXPECT_EQ(pk::read(pk::user_keyword_trim_to_keyword) != 0, c.on) << c.tag << " " << c.value;
    }
}

TEST_F(ParamStore, StoredFilterArrayReplacesTheBuiltInTable) {
    const float builtIn[3] = {1, 2, 3};
    ParamArray<float> a = pk::readArray(pk::end_point_detection_fir, builtIn, 3);
    // With nothing stored, the result is the caller's own pointer and not a copy, so the fallback
    // table must outlive the returned array.
    EXPECT_EQ(a.data, builtIn);
    EXPECT_EQ(a.count, 3u);
    // The record is keyed by the hash of the literal name and read through the key constant, which
    // also checks that the two agree.
    ASSERT_EQ(load(ParamBlobWriter().array<float>(ParamBlobWriter::nameKey("end_point_detection_fir"), 'f',
                                                  {0.5f, 0.25f, 0.125f, 0.0625f, 1.0f})),
              0);
    a = pk::readArray(pk::end_point_detection_fir, builtIn, 3);
    // The stored length wins over the length of the fallback: five taps come back although 3 was
    // passed. Callers must loop to the returned count.
    ASSERT_EQ(a.count, 5u);
    EXPECT_EQ(a.data[4], 1.0f);
}

// Noise data is found by indirection. The set's record lists noise names, each name is hashed into
// the key of its samples, and the SNR lists are found through names formatted from the set name
// and the noise index. Here "hum" leads to {1, -1, 2}, and list 0 holds 2 values, matching the 2
// stored in the per-noise count record.
TEST_F(ParamStore, NoiseSetNamesAndSamplesByRunTimeName) {
    std::string names = ParamBlobWriter::fixedString("hum");
    ParamBlobWriter w;
    w.record(pk::NOISE_FOR_PDK.key, 's', true, 1, names.data())
        .array<int32_t>(ParamBlobWriter::nameKey("NOISE_FOR_PDK_num_snr_per_noise"), 'i', {2})
        .array<int16_t>(ParamBlobWriter::nameKey("hum"), 'h', {1, -1, 2})
        .array<float>(ParamBlobWriter::nameKey("NOISE_FOR_PDK_snr_per_noise_0"), 'f', {5.0f, 10.0f});
    ASSERT_EQ(load(w), 0);
    ParamArray<yrk::string_t> set = pk::readArray<yrk::string_t>(pk::NOISE_FOR_PDK, nullptr, 0);
    ASSERT_EQ(set.count, 1u);
    ParamArray<int16_t> pcm = pk::readArrayByKey<int16_t>(pk::keyOfString(set.data[0]), nullptr, 0);
    ASSERT_EQ(pcm.count, 3u);
    EXPECT_EQ(pcm.data[1], -1);
    char name[64];
    // The format has to produce exactly the literal name stored above, ending in 0 for the first
    // noise; another spelling would hash to another key and give an empty array.
    snprintf(name, sizeof(name), pk::kNoiseSnrPerNoiseFormat, "NOISE_FOR_PDK", 0);
    EXPECT_EQ(pk::readArrayByName<float>(name, nullptr, 0).count, 2u);
    snprintf(name, sizeof(name), pk::kNoiseNumSnrPerNoiseFormat, "NOISE_FOR_PDK");
    EXPECT_EQ(pk::readArrayByName<int32_t>(name, nullptr, 0).data[0], 2);
    EXPECT_EQ(pk::readArray<yrk::string_t>(pk::NOISE_FOR_UDK, nullptr, 0).count, 0u);
}

// The string fills its array with no terminator. The expected hash is that of 128 characters, so
// keyOfString must stop at the end of the array instead of searching for a zero byte beyond it.
TEST_F(ParamStore, KeyOfAnUnterminatedStringStaysWithinIt) {
    yrk::string_t s;
    memset(s.data, 'a', sizeof(s.data));
    std::string terminated(128, 'a');
    EXPECT_EQ(pk::keyOfString(s), ParamParser::computeHash(terminated.c_str()));
}

// Creating an instance discards the old one first and then decodes record by record. When the
// second record fails, the 55 from the first stays readable, so a caller that wants defaults after
// a failure must destroy the instance; the read then gives 60.
TEST_F(ParamStore, FailedDecodeLeavesThePartlyFilledInstance) {
    ParamParserSingleton::getInstance()->setInt32("user_score_floor_index_by_name", 1);
    ParamBlobWriter w;
    w.scalar<int32_t>(pk::user_score_peak_index.key, 'i', 55).rawRecord(7, 'q', 0, 1, 0, nullptr, 0);
    EXPECT_EQ(load(w), -1);
    EXPECT_NE(ParamParserSingleton::pParamParser, nullptr);
    EXPECT_EQ(ParamParserSingleton::pParamParser->getInt32("user_score_floor_index_by_name", 0), 0);  // replaced
    EXPECT_EQ(pk::read(pk::user_score_peak_index), 55);
    ParamParserSingleton::destroyInstance();
    EXPECT_EQ(ParamParserSingleton::pParamParser, nullptr);
    EXPECT_EQ(pk::read(pk::user_score_peak_index), 60);
}

class LoadFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/tsm_param_XXXXXX";
        char* dir = mkdtemp(tmpl);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        // Files go first, since rmdir removes nothing but an empty directory.
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    // The path is recorded so that TearDown can delete the file. An empty vector still leaves a
    // file of zero length, because opening with "wb" creates it.
    std::string write(const char* name, const std::vector<uint8_t>& bytes) {
        std::string path = dir_ + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(LoadFile, ReadsAWholeFile) {
    std::vector<uint8_t> bytes = ParamBlobWriter().scalar<double>(3, 'd', 0.5).blob();
    std::string path = write("params.bin", bytes);
    uint8_t* out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(ParamParserSingleton::loadBinaryFileWithSize(&out, path.c_str(), &size), 0);
    // The sizes must agree before the comparison below, which reads size bytes from both buffers.
    ASSERT_EQ(size, bytes.size());
    EXPECT_EQ(memcmp(out, bytes.data(), size), 0);
    // The loaded buffer belongs to the caller and is released with free(), not delete.
    free(out);
}

// Code 4 means a missing output pointer and wins over the state of the file: the same empty file
// gives 3 once both pointers are present. Code 1 covers a path that is null or does not exist.
// After these failures out is null and size 0, so there is nothing to free.
TEST_F(LoadFile, Failures) {
    std::string empty = write("empty.bin", {});
    std::string missing = dir_ + "/missing.bin";
    uint8_t* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(ParamParserSingleton::loadBinaryFileWithSize(&out, empty.c_str(), nullptr), 4);
    EXPECT_EQ(ParamParserSingleton::loadBinaryFileWithSize(nullptr, empty.c_str(), &size), 4);
    EXPECT_EQ(ParamParserSingleton::loadBinaryFileWithSize(&out, missing.c_str(), &size), 1);
    EXPECT_EQ(ParamParserSingleton::loadBinaryFileWithSize(&out, nullptr, &size), 1);
    EXPECT_EQ(ParamParserSingleton::loadBinaryFileWithSize(&out, empty.c_str(), &size), 3);
    EXPECT_EQ(ParamParserSingleton::loadBinaryFileWithSize(&out, dir_.c_str(), &size), 3);  // not readable whole
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
}

}  // namespace
