// Threshold-network module: opening crafted files, processing, settings and
// queries.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "nn/layers/framer.h"
#include "nn/modules/thc.h"
#include "support/aligned_buffer.h"
#include "support/aml_writer.h"
#include "support/network_blob_writer.h"
#include "support/nn_log_capture.h"

namespace {

// Mean = info . {0.5, 0.25, -1, 2} + 0.5 with a Gemm; the input is named
// "__info__" and holds {1, 2, 3, 4}.
std::vector<uint8_t> gemm_network(bool with_info = true) {
    // The input tensor holds {1, 2, 3, 4} either way and only its name changes. With "stats" the
    // module finds no info tensor to copy out, which the id 10 query test relies on.
    return nnt::linear_threshold_network({0.5f, 0.25f, -1.0f, 2.0f}, 0.5f, with_info ? "__info__" : "stats",
                                         {1, 2, 3, 4});
}

// Keeps the file bytes, their count and the handle together for one test. A non-zero offset shifts
// the data away from its alignment; the refusal test passes 4 to break the 8-byte rule while the
// bytes stay valid.
struct ThcFile {
    explicit ThcFile(const std::vector<uint8_t>& bytes, size_t offset = 0) : buf(bytes, offset), size(bytes.size()) {}
    // Returns the status of thc_init. The handle starts as null and must still be null after a
    // refused open.
    int32_t open() { return thc_init(&h, nullptr, nullptr, buf.data(), static_cast<int32_t>(size)); }
    AlignedBuffer buf;
    size_t size;
    Thc* h = nullptr;
};

TEST(ThcModule, GemmOutputBecomesTheResult) {
    KelvoLog log;
    ThcFile f(nnt::write_thc_file(gemm_network()));
    ASSERT_EQ(f.open(), 0);
    ASSERT_NE(f.h, nullptr);
    EXPECT_NE(f.h->info, nullptr);
    EXPECT_EQ(f.h->pcm, nullptr);
    EXPECT_NE(f.h->mean, nullptr);
    const float features[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    // Traced through the network: 1*0.5 + 2*0.25 - 3*1 + 4*2 + 0.5 = 6.5.
    EXPECT_EQ(thc_process(f.h, nullptr, features), 0);
    EXPECT_FLOAT_EQ(f.h->result, 6.5f);
    const float other[4] = {2.0f, 0.0f, 0.0f, 0.0f};
    // The second call replaces the result: 2*0.5 + 0.5 = 1.5. The features come from the argument,
    // not from the values stored in the file.
    EXPECT_EQ(thc_process(f.h, nullptr, other), 0);
    EXPECT_FLOAT_EQ(f.h->result, 1.5f);
    // The network's own input buffer is left as it was.
    EXPECT_EQ(static_cast<const float*>(f.h->info->data)[0], 1.0f);

    int32_t written = -1;
    // The nines make sure that the zero expected in the first word was written by the call.
    int32_t version[2] = {9, 9};
    EXPECT_EQ(thc_get(f.h, 1, version, 8, &written), 0);
    EXPECT_EQ(version[0], 0);
    EXPECT_EQ(version[1], 0x01000100);
    float result[2] = {0, 0};
    EXPECT_EQ(thc_get(f.h, 7, result, 8, &written), 0);
    // The result sits in the second 4-byte word of the 8-byte answer and is the one from the
    // latest thc_process call.
    EXPECT_FLOAT_EQ(result[1], 1.5f);
    uint8_t scratch[16] = {};
    EXPECT_EQ(thc_get(f.h, 3, scratch, 16, &written), 0);
    int32_t scratch_size;
    // The size is at byte 4 of a plain byte array, which need not be aligned for int32_t, hence
    // memcpy instead of a cast.
    memcpy(&scratch_size, scratch + 4, 4);
    EXPECT_EQ(scratch_size, 64);

    float copy[4] = {};
    ThcInfoCopy c = {0, copy, 4, 0};
    EXPECT_EQ(thc_get(f.h, 10, &c, sizeof(c), &written), 7);  // 4 bytes cannot take the 16-byte info tensor
    // The capacity is in bytes: four floats need 16.
    c.capacity = 16;
    EXPECT_EQ(thc_get(f.h, 10, &c, sizeof(c), &written), 0);
    // The count written is 24, not the 16 bytes of the tensor.
    EXPECT_EQ(written, 24);
    EXPECT_EQ(copy[3], 4.0f);
    c.pointer = nullptr;
    EXPECT_EQ(thc_get(f.h, 10, &c, sizeof(c), &written), 4);

    EXPECT_EQ(thc_get(f.h, 7, result, 4, &written), 4);
    // Ids without a query give 1, unlike the 4 for a known id with a wrong buffer size. The 8-byte
    // buffer would suit id 7, so the id alone is at fault.
    for (int32_t id : {0, 2, 5, 11}) EXPECT_EQ(thc_get(f.h, id, result, 8, &written), 1) << id;

    // 32 words of 8 bytes are the 256 bytes offered below. The vector must outlive the later
    // thc_process call, because the module is handed its address as scratch memory.
    std::vector<uint64_t> own(32);
    // With 64-bit pointers the pad word puts the pointer at byte 8 and makes the record 16 bytes,
    // the size passed to thc_set.
    struct {
        int32_t size;
        int32_t pad;
        void* pointer;
    } area = {32, 0, own.data()};
    EXPECT_EQ(thc_set(f.h, 3, &area, 16), 1);  // smaller than the network's scratch
    area.size = 256;
    EXPECT_EQ(thc_set(f.h, 3, &area, 16), 0);
    EXPECT_EQ(thc_set(f.h, 3, &area, 8), 4);
    EXPECT_EQ(thc_set(f.h, 5, nullptr, 0), 0);
    EXPECT_EQ(thc_set(f.h, 6, nullptr, 0), 0);
    EXPECT_EQ(thc_set(f.h, 6, nullptr, 4), 4);
    EXPECT_EQ(thc_set(f.h, 7, nullptr, 0), 1);
    // Processing must still give 6.5 after the scratch area was replaced and after the refused
    // settings.
    EXPECT_EQ(thc_process(f.h, nullptr, features), 0);
    EXPECT_FLOAT_EQ(f.h->result, 6.5f);
    EXPECT_EQ(thc_process(f.h, nullptr, nullptr), 4);
    EXPECT_EQ(thc_process(nullptr, nullptr, features), 1);
    EXPECT_EQ(thc_set(nullptr, 5, nullptr, 0), 1);
    // Bad arguments are reported through the return code alone, so the log stays empty.
    EXPECT_EQ(log.count(), 0u) << log.text();
}

TEST(ThcModule, WithoutInfoTensorNothingIsCopied) {
    ThcFile f(nnt::write_thc_file(gemm_network(false)));
    ASSERT_EQ(f.open(), 0);
    float copy[4] = {};
    // A capacity of 16 would be enough for four floats, so the zero count below comes from the
    // missing tensor and not from a short buffer.
    ThcInfoCopy c = {0, copy, 16, 0};
    int32_t written = -1;
    EXPECT_EQ(thc_get(f.h, 10, &c, sizeof(c), &written), 0);
    EXPECT_EQ(written, 0);
}

TEST(ThcModule, NoOutputKeepsTheResult) {
    nnt::NetworkBlobWriter w;
    const int in = w.addFloat("in", {1, 4}, {1, 2, 3, 4});
    // The planned output holds two frames of four values, while each thc_process call delivers one
    // frame.
    const int out = w.addPlanned("Mean", {2, 4});
    w.setInputs({in});
    w.setOutputs({out});
    w.addLayer("framer", {in}, {out},
               nnt::layer_record([](void* p, uint32_t* s) { framer_new(p, s, 0, 2, 1, 0); }));
    w.scratch_size = 64;
    ThcFile f(nnt::write_thc_file(w.build()));
    ASSERT_EQ(f.open(), 0);
    // A marker value that the network would not leave by chance; it shows that a call without
    // output does not touch the result.
    f.h->result = 42.0f;
    const float x[4] = {5, 6, 7, 8};
    EXPECT_EQ(thc_process(f.h, nullptr, x), 2);  // the framer waits for a second frame
    EXPECT_EQ(f.h->result, 42.0f);
}

TEST(ThcModule, OpenRefusesCraftedFiles) {
    const std::vector<uint8_t> good = nnt::write_thc_file(gemm_network());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t result;
        std::string message;
    };
    std::vector<Case> cases;
    // Each case spoils a fresh copy of the good file in one respect, so its code and message point
    // to a single check. The spoiler is a plain function pointer, so its lambda cannot capture;
    // messages that need good.size() are built outside it.
    auto with = [&](const char* name, void (*spoil)(std::vector<uint8_t>&), int32_t result, std::string message) {
        std::vector<uint8_t> b = good;
        spoil(b);
        cases.push_back({name, b, result, message});
    };
    // 'X' is 0x58 and replaces 'T', 0x54, in the lowest byte of the little-endian start code.
    with("start code", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, 8,
         "mismatched start code 0x5f434858, but 0x5f434854 expected\n");
    with("size field", [](std::vector<uint8_t>& b) { nnt::file_put32(b, 8, 7); }, 7,
         "buffer size(" + std::to_string(good.size()) + ") is mismatched to model size(7)\n");
    with("record size", [](std::vector<uint8_t>& b) { nnt::file_put32(b, 16, 40); }, 7,
         "Thc structure size mismatch, sizeof(Thc)=48, but 40 given\n");
    with("network", [](std::vector<uint8_t>& b) { nnt::file_put32(b, 64 + 4, 16); }, 8, "Error in network_load\n");
    with("footer text", [](std::vector<uint8_t>& b) { b[b.size() - 1] = 'X'; }, 8,
         "Unexpected footer THC_MODX, 'THC_MODE' expected\n");
    with("nine footer bytes",
         [](std::vector<uint8_t>& b) {
             // The extra byte goes in front of the last eight, so the footer text stays intact but
             // nine bytes remain. The size field must be updated too, or the file size check would
             // refuse the file first with the same code 7.
             b.insert(b.end() - 8, 1, 'T');
             nnt::file_put32(b, 8, static_cast<int32_t>(b.size()));
         },
         7, "Unexpected footer size in model file\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps an earlier message from satisfying a later check.
        KelvoLog log;
        ThcFile f(c.bytes);
        EXPECT_EQ(f.open(), c.result);
        EXPECT_EQ(f.h, nullptr);
        EXPECT_TRUE(log.has(c.message)) << log.text();
    }
    KelvoLog log;
    Thc* h = nullptr;
    EXPECT_EQ(thc_init(&h, nullptr, nullptr, nullptr, 64), 7);
    EXPECT_TRUE(log.has("buffer size(64) is too small\n"));
    std::vector<uint8_t> tiny(good.begin(), good.begin() + 100);
    // The size field is set to match the 100 bytes, so the refusal is about the minimum size and
    // not about a mismatch.
    nnt::file_put32(tiny, 8, 100);
    ThcFile t(tiny);
    EXPECT_EQ(t.open(), 7);
    EXPECT_TRUE(log.has("buffer size(100) is too small\n"));
    ThcFile odd(good, 4);
    EXPECT_EQ(odd.open(), 8);
    EXPECT_TRUE(log.hasAssert("IS_ALIGNED(buffer, 8)"));
}

}  // namespace
