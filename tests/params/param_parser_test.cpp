// ParamParser: typed entries, the blob codec and its refusal of bad records.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "params/param_parser.h"
#include "support/param_blob_writer.h"

using test_support::ParamBlobWriter;

namespace {

// Decodes a heap copy of exactly the blob's bytes, so a read past the end is
// caught by AddressSanitizer.
int decodeExact(ParamParser& p, const std::vector<uint8_t>& blob) {
    // The copy is freed on return, so tests that read arrays afterwards also prove that the parser
    // does not point into the caller's buffer. An empty blob still gets one byte of memory.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[blob.size() + (blob.empty() ? 1 : 0)]);
    // An empty vector may return a null data pointer, which must not be passed to memcpy.
    if (!blob.empty()) memcpy(copy.get(), blob.data(), blob.size());
    return p.decode(copy.get(), static_cast<unsigned>(blob.size()));
}

// Meant for a parser that has entries: for an empty one out.data() may be null, and serialize
// answers null with 1. The check is an EXPECT because a fatal assertion cannot be used in a
// function that returns a value.
std::vector<uint8_t> serialized(ParamParser& p) {
    std::vector<uint8_t> out(p.getSerializedModelSize());
    EXPECT_EQ(p.serialize(out.data(), out.size()), 0);
    return out;
}

yrk::string_t str(const char* text) {
    yrk::string_t s;
    memset(s.data, 0, sizeof(s.data));
    // A text of 128 bytes or more fills the array and leaves no terminator; a shorter one is
    // followed by zeros.
    strncpy(s.data, text, sizeof(s.data));
    return s;
}

TEST(ParamParserHash, KnownValues) {
    EXPECT_EQ(ParamParser::computeHash(""), 0u);
    EXPECT_EQ(ParamParser::computeHash("a"), 97u);
    // Each step multiplies by 65599 and adds the next byte: 97 * 65599 + 98 = 6363201.
    EXPECT_EQ(ParamParser::computeHash("ab"), 6363201u);
    // Bytes are taken unsigned, and the product wraps modulo 2^64.
    EXPECT_EQ(ParamParser::computeHash("\xff"), 255u);
    EXPECT_EQ(ParamParser::computeHash("NOISE_FOR_UDK_KEYWORD"), 0xa3ebe29c47e5148bul);
    EXPECT_EQ(ParamParser::computeHash("end_point_detection_fir"), 0xb622ed48306f4a82ul);
    EXPECT_EQ(ParamParser::alignedSize(0), 0u);
    EXPECT_EQ(ParamParser::alignedSize(1), 8u);
    EXPECT_EQ(ParamParser::alignedSize(8), 8u);
    // Sizes are rounded up to a multiple of 8: 130 becomes 17 * 8 = 136.
    EXPECT_EQ(ParamParser::alignedSize(130), 136u);
}

TEST(ParamParserEntries, CreateAndDestroy) {
    ParamParser* p = ParamParser::createParamParser();
    EXPECT_EQ(p->blobCopy, nullptr);
    EXPECT_EQ(p->reserved, 0u);
    EXPECT_EQ(p->entries.count, 0u);
    // Gives the parser an entry, so that destroying it also covers a store that is not empty.
    p->setInt64("x", -1);
    ParamParser::destroyParamParser(p);
    ParamParser::destroyParamParser(nullptr);
}

TEST(ParamParserEntries, FirstValueStaysAndTypesMustMatch) {
    ParamParser p;
    EXPECT_EQ(p.setFloat("gain", 1.0f), 0);
    // The setters refuse an existing key with 1 and leave its value alone, unlike decode, which
    // overwrites.
    EXPECT_EQ(p.setFloat("gain", 2.0f), 1);
    EXPECT_EQ(p.setInt32("gain", 5), 1);  // any type: the key exists
    EXPECT_EQ(p.getFloat("gain", 9.0f), 1.0f);
    // Nothing is converted: a float entry read as double yields the caller's default.
    EXPECT_EQ(p.getDouble("gain", 9.0), 9.0);

    EXPECT_EQ(p.setInt32U("count", 3), 0);
    EXPECT_EQ(p.getInt32("count", 7), 7);  // 'I' is not 'i'
    EXPECT_EQ(p.getInt32U("count", 7), 3u);

    float def[2] = {1, 2};
    ParamArray<float> a = p.getFloatArray("gain", def, 2);  // scalar, not an array
    EXPECT_EQ(a.count, 2u);
    // On a mismatch the getter hands back the caller's own array, so that array must live as long
    // as the result is used.
    EXPECT_EQ(a.data, def);
    EXPECT_EQ(p.getInt8("missing", -3), -3);
}

TEST(ParamParserEntries, ArraysAreCopiedAtSet) {
    ParamParser p;
    int16_t src[3] = {1, -2, 3};
    EXPECT_EQ(p.setInt16Array("pcm", src, 3), 0);
    // Changing the source after the call shows whether the parser kept a copy or the pointer.
    src[0] = 100;
    ParamArray<int16_t> a = p.getInt16Array("pcm", nullptr, 0);
    ASSERT_EQ(a.count, 3u);
    EXPECT_NE(a.data, src);
    EXPECT_EQ(a.data[0], 1);
    EXPECT_EQ(a.data[1], -2);
    EXPECT_EQ(p.setInt16Array("pcm", src, 3), 1);
    EXPECT_EQ(p.getInt16("pcm", 4), 4);  // array, not a scalar
    // Null is an error only when elements are promised; with count 0 it creates a valid empty
    // array.
    EXPECT_EQ(p.setInt32Array("bad", nullptr, 2), -1);
    EXPECT_EQ(p.setInt32Array("none", nullptr, 0), 0);
    // The default count of 5 would come back if the entry did not exist, so the 0 proves that it
    // was stored.
    EXPECT_EQ(p.getInt32Array("none", nullptr, 5).count, 0u);
    // More arrays than one growth step of the buffer list.
    for (int i = 0; i < 40; ++i) {
        char name[16];
        snprintf(name, sizeof(name), "arr%d", i);
        double d[2] = {static_cast<double>(i), 0.5};
        EXPECT_EQ(p.setDoubleArray(name, d, 2), 0);
    }
    // Reads an entry from late in the series to show that growing the buffer list did not lose or
    // mix up arrays.
    EXPECT_EQ(p.getDoubleArray("arr33", nullptr, 0).data[0], 33.0);
}

TEST(ParamParserEntries, StringsAreWhole128Bytes) {
    ParamParser p;
    yrk::string_t s;
    memset(s.data, 'x', sizeof(s.data));  // no terminator at all
    EXPECT_EQ(p.setString("name", s), 0);
    yrk::string_t def = str("default");
    yrk::string_t got = p.getString("name", def);
    // Compared with memcmp over all 128 bytes, because string functions would run past an array
    // without a terminator.
    EXPECT_EQ(memcmp(got.data, s.data, 128), 0);
    EXPECT_EQ(got.length(), 128u);
    yrk::string_t other = p.getString("other", def);
    EXPECT_STREQ(other.data, "default");
}

TEST(ParamParserBlob, OneInt16SerializesToThirtyTwoBytes) {
    ParamParser p;
    p.setInt16("v", -2);
    // A 24-byte header plus the 2-byte value padded to 8 bytes.
    ASSERT_EQ(p.getSerializedModelSize(), 32u);
    std::vector<uint8_t> out = serialized(p);
    std::vector<uint8_t> expect = ParamBlobWriter().scalar<int16_t>(ParamBlobWriter::nameKey("v"), 'h', -2).blob();
    EXPECT_EQ(out, expect);
    EXPECT_EQ(out[12], 1);   // count
    EXPECT_EQ(out[16], 8);   // payload size
    // -2 is 0xfffe and the low byte comes first; the six padding bytes after it must be zero so
    // that equal entries give equal blobs.
    EXPECT_EQ(out[24], 0xfe);
    EXPECT_EQ(out[25], 0xff);
    for (int i = 26; i < 32; ++i) EXPECT_EQ(out[i], 0);
}

// Records of every tag, in ascending key order, as the writer lays them out.
ParamBlobWriter everyTagBlob() {
    std::string names = ParamBlobWriter::fixedString("first") + ParamBlobWriter::fixedString("second");
    std::string one = ParamBlobWriter::fixedString("solo");
    // Other tests depend on these keys: scalars are 10 to 20, non-empty numeric arrays 30 to 39,
    // the string array 40 and the empty array 41. Several lengths, such as three int8 values, need
    // padding. A new record must keep the keys ascending, or the byte-for-byte comparison fails,
    // since serialize sorts.
    ParamBlobWriter w;
    w.scalar<int8_t>(10, 'c', -5)
        .scalar<uint8_t>(11, 'b', 200)
        .scalar<int16_t>(12, 'h', -300)
        .scalar<uint16_t>(13, 'H', 60000)
        .scalar<int32_t>(14, 'i', -70000)
        .scalar<uint32_t>(15, 'I', 4000000000u)
        .scalar<int64_t>(16, 'l', -5000000000ll)
        .scalar<uint64_t>(17, 'L', 0xfedcba9876543210ull)
        .scalar<float>(18, 'f', 0.25f)
        .scalar<double>(19, 'd', -1.5)
        .record(20, 's', false, 1, one.data())
        .array<int8_t>(30, 'c', {-1, 2, -3})
        .array<uint8_t>(31, 'b', {255, 0, 7, 1, 2, 3, 4, 5, 6})
        .array<int16_t>(32, 'h', {-7, 8, -9})
        .array<uint16_t>(33, 'H', {65535})
        .array<int32_t>(34, 'i', {-1, 1, 2})
        .array<uint32_t>(35, 'I', {0xffffffffu, 5})
        .array<int64_t>(36, 'l', {-1, 2})
        .array<uint64_t>(37, 'L', {1, 0xffffffffffffffffull})
        .array<float>(38, 'f', {1.5f, -2.5f, 3.5f})
        .array<double>(39, 'd', {0.125})
        .record(40, 's', true, 2, names.data())
        .array<float>(41, 'f', {});
    return w;
}

TEST(ParamParserBlob, WriterBlobDecodesAndSerializesBackByteForByte) {
    std::vector<uint8_t> blob = everyTagBlob().blob();
    ParamParser p;
    ASSERT_EQ(decodeExact(p, blob), 0);
    // Eleven scalar records and twelve arrays.
    EXPECT_EQ(p.entries.count, 23u);

    const yrk::variant* v = p.findEntry(15);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->tag, static_cast<uint32_t>('I'));
    EXPECT_EQ(v->elemSize, 4u);
    EXPECT_EQ(v->isArray, 0);
    uint32_t u;
    memcpy(&u, v->value, 4);
    EXPECT_EQ(u, 4000000000u);
    v = p.findEntry(17);
    uint64_t L;
    memcpy(&L, v->value, 8);
    EXPECT_EQ(L, 0xfedcba9876543210ull);
    v = p.findEntry(20);
    EXPECT_EQ(v->elemSize, 128u);
    EXPECT_STREQ(reinterpret_cast<const char*>(v->value), "solo");

    v = p.findEntry(38);
    ASSERT_EQ(v->isArray, 1);
    ASSERT_EQ(v->count, 3u);
    const float* f = static_cast<const float*>(v->arrayData());
    EXPECT_EQ(f[0], 1.5f);
    EXPECT_EQ(f[2], 3.5f);
    // Arrays point into the parser's own copy, aligned for their elements.
    EXPECT_GE(static_cast<const uint8_t*>(v->arrayData()), p.blobCopy);
    EXPECT_LT(static_cast<const uint8_t*>(v->arrayData()), p.blobCopy + blob.size());
    // Headers are 24 bytes and payloads multiples of 8, so each payload starts at a multiple of 8
    // within the copy.
    for (unsigned long k = 30; k <= 39; ++k) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p.findEntry(k)->arrayData()) % 8, 0u);
    }
    v = p.findEntry(40);
    ASSERT_EQ(v->count, 2u);
    EXPECT_STREQ(static_cast<const yrk::string_t*>(v->arrayData())[1].data, "second");
    EXPECT_EQ(p.findEntry(41)->count, 0u);

    ASSERT_EQ(p.getSerializedModelSize(), blob.size());
    EXPECT_EQ(serialized(p), blob);
}

// Keys are hashes of the names, so the sorted order is numeric and need not follow the alphabet or
// the order of the calls. Decoding the result and serializing again must give the same bytes.
TEST(ParamParserBlob, SerializeSortsKeysAndRoundTripsSetEntries) {
    ParamParser p;
    p.setDouble("zeta", 2.5);
    p.setInt8U("alpha", 9);
    uint64_t big[2] = {1, 2};
    p.setInt64UArray("mid", big, 2);
    yrk::string_t s = str("hello");
    p.setString("text", s);
    std::vector<uint8_t> out = serialized(p);

    // Keys ascend record by record.
    uint64_t last = 0;
    size_t off = 0;
    int records = 0;
    // Walks the records by hand: the key is at byte 0, the payload size at byte 16, and the next
    // record starts 24 + payload bytes further on.
    while (off < out.size()) {
        uint64_t key;
        uint32_t payload;
        memcpy(&key, &out[off], 8);
        memcpy(&payload, &out[off + 16], 4);
        // The first record has no predecessor to compare with. The strict comparison afterwards
        // also rules out repeated keys.
        if (records++) {
            EXPECT_GT(key, last);
        }
        last = key;
        off += 24 + payload;
    }
    EXPECT_EQ(records, 4);
    EXPECT_EQ(off, out.size());

    ParamParser q;
    ASSERT_EQ(decodeExact(q, out), 0);
    EXPECT_EQ(q.getDouble("zeta", 0), 2.5);
    EXPECT_EQ(q.getInt8U("alpha", 0), 9);
    ParamArray<uint64_t> a = q.getInt64UArray("mid", nullptr, 0);
    ASSERT_EQ(a.count, 2u);
    EXPECT_EQ(a.data[1], 2u);
    yrk::string_t def = str("");
    EXPECT_STREQ(q.getString("text", def).data, "hello");
    EXPECT_EQ(serialized(q), out);
}

TEST(ParamParserBlob, SerializeRefusesNullAndShortBuffers) {
    ParamParser p;
    EXPECT_EQ(p.serialize(nullptr), 1);
    uint8_t sentinel = 0xab;
    EXPECT_EQ(p.serialize(&sentinel), 0);  // empty: nothing written
    EXPECT_EQ(sentinel, 0xab);
    p.setInt32("x", 1);
    // One byte less than the 32 that a single int32 entry needs. The size must be checked before
    // anything is written, so the fill pattern has to survive.
    std::vector<uint8_t> out(31, 0xab);
    EXPECT_EQ(p.serialize(out.data(), out.size()), 1);
    for (uint8_t b : out) EXPECT_EQ(b, 0xab);
}

TEST(ParamParserBlob, LaterRecordsAndDecodeOverwriteEarlierValues) {
    ParamParser p;
    p.setInt32("k", 1);
    ParamBlobWriter w;
    // Two records with the same key in one blob, on top of a value set earlier: the last record
    // wins and there is still one entry.
    w.scalar<int32_t>(ParamBlobWriter::nameKey("k"), 'i', 2).scalar<int32_t>(ParamBlobWriter::nameKey("k"), 'i', 3);
    ASSERT_EQ(decodeExact(p, w.blob()), 0);
    EXPECT_EQ(p.getInt32("k", 0), 3);
    EXPECT_EQ(p.entries.count, 1u);
}

TEST(ParamParserBlob, EmptyBlobDecodesToNothing) {
    ParamParser p;
    EXPECT_EQ(decodeExact(p, {}), 0);
    EXPECT_EQ(p.entries.count, 0u);
    EXPECT_EQ(p.getSerializedModelSize(), 0u);
    EXPECT_EQ(p.decode(nullptr, 0), 0);
    // Null is accepted for length 0 only.
    EXPECT_EQ(p.decode(nullptr, 24), -1);
}

TEST(ParamParserBlob, SecondDecodeKeepsEarlierArraysAlive) {
    ParamParser p;
    ASSERT_EQ(decodeExact(p, ParamBlobWriter().array<int32_t>(1, 'i', {11, 22, 33}).blob()), 0);
    // The hash of a one-byte string is the value of that byte, so this name reaches the entry that
    // was stored under the raw key 1.
    ParamArray<int32_t> first = p.getInt32Array("\x01", nullptr, 0);  // key 1
    ASSERT_EQ(first.count, 3u);
    ASSERT_EQ(decodeExact(p, ParamBlobWriter().array<int32_t>(2, 'i', {44}).blob()), 0);
    // The array of the first blob still reads (AddressSanitizer checks it).
    EXPECT_EQ(first.data[2], 33);
    // The pointer is the same as before the second decode, so the earlier blob copy was neither
    // freed nor moved.
    EXPECT_EQ(p.getInt32Array("\x01", nullptr, 0).data, first.data);
    EXPECT_EQ(p.entries.count, 2u);
}

// A malformed record to be placed behind a valid one, with the text that names it in a failure.
struct BadRecord {
    const char* what;
    ParamBlobWriter second;  // follows a good first record
};

TEST(ParamParserBlob, BadRecordsEndDecodingAndKeepEarlierOnes) {
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> bigPayload(136, 0);
    // Two cases aim at 32-bit overflow. 0xfffffff8 + 24 wraps to 16, which would look as if the
    // record fitted. 0x2000000 strings of 128 bytes are exactly 2^32 bytes, which wraps to 0 and
    // would pass a check against the 136-byte payload. Such sums need 64 bits.
    BadRecord cases[] = {
        {"unknown tag", ParamBlobWriter().rawRecord(2, 'x', 0, 1, 8, eight, 8)},
        {"NUL tag", ParamBlobWriter().rawRecord(2, 0, 0, 1, 8, eight, 8)},
        {"header cut short", ParamBlobWriter().bytes(eight, 8).bytes(eight, 8)},
        {"payload past the end", ParamBlobWriter().rawRecord(2, 'i', 0, 1, 16, eight, 8)},
        {"payload size near 4 GiB", ParamBlobWriter().rawRecord(2, 'i', 0, 1, 0xfffffff8u, eight, 8)},
        {"scalar larger than its payload", ParamBlobWriter().rawRecord(2, 'd', 0, 1, 0, nullptr, 0)},
        {"string larger than its payload", ParamBlobWriter().rawRecord(2, 's', 0, 1, 8, eight, 8)},
        {"elements past the payload", ParamBlobWriter().rawRecord(2, 'i', 1, 3, 8, eight, 8)},
        {"count whose byte size wraps 32 bits",
         ParamBlobWriter().rawRecord(2, 's', 1, 0x2000000u, 136, bigPayload.data(), 136)},
        {"payload size not a multiple of 8", ParamBlobWriter().rawRecord(2, 'b', 1, 3, 4, eight, 4)},
    };
    for (BadRecord& c : cases) {
        SCOPED_TRACE(c.what);
        ParamBlobWriter w;
        w.scalar<int32_t>(1, 'i', 77).bytes(c.second.blob().data(), c.second.size());
        ParamParser p;
        // A refusal does not undo earlier records: decode returns -1, yet key 1 stays readable
        // with its value. Callers must not take -1 to mean an unchanged parser.
        EXPECT_EQ(decodeExact(p, w.blob()), -1);
        const yrk::variant* first = p.findEntry(1);
        ASSERT_NE(first, nullptr);
        int32_t v;
        memcpy(&v, first->value, 4);
        EXPECT_EQ(v, 77);
        EXPECT_EQ(p.findEntry(2), nullptr);
        EXPECT_EQ(p.entries.count, 1u);
    }
}

TEST(ParamParserBlob, EveryTruncationIsRefusedWithinBounds) {
    std::vector<uint8_t> blob = everyTagBlob().blob();
    // Record boundaries of the well-formed blob.
    std::vector<size_t> ends;
    // Collects the end offset of each record. The first holds a padded int8, so it ends at 24 + 8
    // = 32.
    for (size_t off = 0; off < blob.size();) {
        uint32_t payload;
        memcpy(&payload, &blob[off + 16], 4);
        off += 24 + payload;
        ends.push_back(off);
    }
    for (size_t len = 0; len < blob.size(); ++len) {
        std::vector<uint8_t> cut(blob.begin(), blob.begin() + len);
        // Counts the records that lie completely within the first len bytes; exactly that many
        // entries must be stored.
        size_t whole = 0;
        while (whole < ends.size() && ends[whole] <= len) ++whole;
        // A cut between two records looks like a shorter valid blob and is accepted. Length 32
        // gives 0 with one entry, while length 33 gives -1, also with one entry.
        bool atBoundary = len == 0 || (whole > 0 && ends[whole - 1] == len);
        ParamParser p;
        ASSERT_EQ(decodeExact(p, cut), atBoundary ? 0 : -1) << "length " << len;
        ASSERT_EQ(p.entries.count, whole) << "length " << len;
    }
}

}  // namespace
