// The merged language-model container: size query, merge, and the two readers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "api/merged_language_model.h"
#include "tavriksoundmodel2.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes count up from `first` and wrap at 256: filled(60, 100) holds 100 to 159. The parts
// start at different values, so a swapped or shifted copy fails the comparisons.
Bytes filled(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// A plain language model: the magic, then arbitrary bytes.
Bytes plainLanguageModel(size_t n) {
    Bytes b = filled(n, 7);
    // The magic overwrites the first 8 bytes, so n must be at least 8; the smallest value used
    // here is 9.
    memcpy(b.data(), "LMFORUDK", 8);
    return b;
}

// Little-endian. p[3] is cast before the shift because it would otherwise be promoted to int,
// where a value from 0x80 up shifted by 24 reaches the sign bit.
uint32_t u32At(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The three records borrow the vectors' storage. A copy of this object would still point into the
// original's vectors, so the tests build one and use it in place.
struct Packed {
    Bytes lm, am, th;
    tavrik_language_model_type l;
    tavrik_acoustic_model_type a;
    tavrik_threshold_model_type t;
    Packed(size_t nl, size_t na, size_t nt) : lm(plainLanguageModel(nl)), am(filled(na, 100)), th(filled(nt, 200)) {
        l = {lm.data(), static_cast<uint32_t>(lm.size())};
        a = {am.data(), static_cast<uint32_t>(am.size())};
        t = {th.data(), static_cast<uint32_t>(th.size())};
    }
    // Size query then merge; the container copied out and the library's buffer freed.
    Bytes merge() {
        uint32_t size = 0;
        // EXPECT, not ASSERT: a failing gtest ASSERT returns without a value, which a function
        // returning Bytes cannot do.
        EXPECT_EQ(getMergedLanguageAcousticThresholdModelSize(&l, &a, &t, &size), 0);
        // One byte stands where an output of `size` bytes is announced. The merge must replace the
        // pointer with a buffer of its own; writing through it would run past this byte.
        uint8_t placeholder = 0xAB;
        tavrik_language_model_type out = {&placeholder, size};
        EXPECT_EQ(mergeLanguageAcousticThresholdModels(&l, &a, &t, &out), 0);
        EXPECT_NE(out.data, &placeholder);
        EXPECT_EQ(placeholder, 0xAB);
        EXPECT_EQ(out.size, size);
        // The container is copied out first because the buffer belongs to the caller after the
        // merge and is released with free just below.
        Bytes result(out.data, out.data + out.size);
        free(out.data);
        return result;
    }
};

TEST(MergedLanguageModel, MergesThePartsAfterTheHeaderAndSplitsThemAgain) {
    Packed p(100, 60, 40);
    Bytes c = p.merge();
    // 20 header bytes + 100 + 60 + 40. The parts therefore start at 20, at 20 + 100 = 120 and at
    // 120 + 60 = 180.
    ASSERT_EQ(c.size(), 220u);
    const uint8_t magic[8] = {0x54, 0x5B, 0x62, 0x65, 0x56, 0x5F, 0x5C, 0x5D};
    EXPECT_EQ(memcmp(c.data(), magic, 8), 0);
    EXPECT_EQ(u32At(&c[8]), 100u);
    EXPECT_EQ(u32At(&c[12]), 60u);
    EXPECT_EQ(u32At(&c[16]), 40u);
    EXPECT_EQ(memcmp(&c[20], p.lm.data(), 100), 0);
    EXPECT_EQ(memcmp(&c[120], p.am.data(), 60), 0);
    EXPECT_EQ(memcmp(&c[180], p.th.data(), 40), 0);

    tavrik_language_model_type merged = {c.data(), static_cast<uint32_t>(c.size())};
    uint32_t ls = 9, as = 9, ts = 9;
    EXPECT_EQ(getIndividualLanguageModelsizes(&merged, &ls, &as, &ts), 0);
    EXPECT_EQ(ls, 100u);
    EXPECT_EQ(as, 60u);
    EXPECT_EQ(ts, 40u);
    tavrik_language_model_type lm;
    tavrik_acoustic_model_type am;
    tavrik_threshold_model_type th;
    ASSERT_EQ(parseMergedLanguageModel(&merged, &lm, &am, &th), 0);
    // The parsed records are views into the container: they own no memory, and the container must
    // outlive them.
    EXPECT_EQ(lm.data, c.data() + 20);
    EXPECT_EQ(lm.size, 100u);
    EXPECT_EQ(am.data, c.data() + 120);
    EXPECT_EQ(am.size, 60u);
    EXPECT_EQ(th.data, c.data() + 180);
    EXPECT_EQ(th.size, 40u);
}

TEST(MergedLanguageModel, SmallPartsGetFullSizeFields) {
    Packed p(9, 2, 1);
    Bytes c = p.merge();
    ASSERT_EQ(c.size(), 32u);
    // A size that fits in one byte still takes four, so the first part stays at offset 20 and the
    // total is 20 + 9 + 2 + 1 = 32.
    const uint8_t sizes[12] = {9, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(memcmp(&c[8], sizes, 12), 0);
}

TEST(MergedLanguageModel, APlainLanguageModelIsTheWholeBlob) {
    Bytes plain = plainLanguageModel(5000);
    tavrik_language_model_type merged = {plain.data(), 5000};
    uint32_t ls = 9, as = 9, ts = 9;
    EXPECT_EQ(getIndividualLanguageModelsizes(&merged, &ls, &as, &ts), 0);
    EXPECT_EQ(ls, 5000u);
    EXPECT_EQ(as, 0u);
    EXPECT_EQ(ts, 0u);
    uint8_t dummy = 0;
    // The records start with a pointer and a size, so the test can see that parsing clears the two
    // parts a plain model does not have.
    tavrik_language_model_type lm = {&dummy, 3};
    tavrik_acoustic_model_type am = {&dummy, 3};
    tavrik_threshold_model_type th = {&dummy, 3};
    ASSERT_EQ(parseMergedLanguageModel(&merged, &lm, &am, &th), 0);
    EXPECT_EQ(lm.data, plain.data());
    EXPECT_EQ(lm.size, 5000u);
    EXPECT_EQ(am.data, nullptr);
    EXPECT_EQ(am.size, 0u);
    EXPECT_EQ(th.data, nullptr);
    EXPECT_EQ(th.size, 0u);
}

TEST(MergedLanguageModel, SizeQueryAndMergeRefuseMissingPartsAndShortOutputs) {
    Packed p(10, 10, 10);
    // 77 must survive the refused calls below: a failing size query leaves the caller's variable
    // alone.
    uint32_t size = 77;
    tavrik_threshold_model_type empty = {p.th.data(), 0};
    EXPECT_EQ(getMergedLanguageAcousticThresholdModelSize(&p.l, &p.a, &empty, &size), 2);
    tavrik_acoustic_model_type noData = {nullptr, 10};
    EXPECT_EQ(getMergedLanguageAcousticThresholdModelSize(&p.l, &noData, &p.t, &size), 2);
    EXPECT_EQ(getMergedLanguageAcousticThresholdModelSize(nullptr, &p.a, &p.t, &size), 2);
    EXPECT_EQ(getMergedLanguageAcousticThresholdModelSize(&p.l, &p.a, &p.t, nullptr), 2);
    EXPECT_EQ(size, 77u);
    // A sum above 32 bits is refused, not wrapped (the sizes are only summed).
    tavrik_language_model_type huge = {p.lm.data(), 0xFFFFFFF0u};
    // 0xFFFFFFF0 + 10 + 10 + 20 is 0x100000018. Cut to 32 bits that is 24, which would pass for a
    // small total.
    EXPECT_EQ(getMergedLanguageAcousticThresholdModelSize(&huge, &p.a, &p.t, &size), 2);
    EXPECT_EQ(size, 77u);

    uint8_t buffer = 0x11;
    // The container needs 20 + 10 + 10 + 10 = 50 bytes.
    tavrik_language_model_type out = {&buffer, 49};  // one byte short of 50
    EXPECT_EQ(mergeLanguageAcousticThresholdModels(&p.l, &p.a, &p.t, &out), 2);
    EXPECT_EQ(out.data, &buffer);
    EXPECT_EQ(buffer, 0x11);
    out = {nullptr, 50};
    EXPECT_EQ(mergeLanguageAcousticThresholdModels(&p.l, &p.a, &p.t, &out), 2);
    out = {&buffer, 50};
    EXPECT_EQ(mergeLanguageAcousticThresholdModels(&p.l, &p.a, &empty, &out), 2);
    EXPECT_EQ(mergeLanguageAcousticThresholdModels(&p.l, &p.a, &p.t, nullptr), 2);
    EXPECT_EQ(out.data, &buffer);

    // A larger output keeps its size; the bytes after the container are 0.
    out = {&buffer, 64};
    // The new buffer has the 64 bytes the caller announced, not the 50 needed, so bytes 50 to 63
    // exist and must be zero.
    ASSERT_EQ(mergeLanguageAcousticThresholdModels(&p.l, &p.a, &p.t, &out), 0);
    EXPECT_EQ(out.size, 64u);
    for (int i = 50; i < 64; ++i) EXPECT_EQ(out.data[i], 0) << i;
    free(out.data);
}

TEST(MergedLanguageModel, ReadersRefuseUnknownShortAndOverlongBlobs) {
    Packed p(10, 10, 10);
    Bytes c = p.merge();
    struct Case {
        const char* what;
        Bytes blob;
    };
    Bytes otherMagic = c;
    otherMagic[0] = 'X';
    Bytes lowerCase = plainLanguageModel(40);
    lowerCase[0] = 'l';
    Bytes past = c;
    // Offset 16 is the low byte of the threshold size. With 11 there, the parts need 20 + 10 + 10
    // + 11 = 51 bytes of a 50-byte blob.
    past[16] = 11;  // threshold part one byte past the end
    Bytes wrapping = c;
    // Three sizes of 0xFFFFFFFF plus the 20 header bytes give 17 modulo 2^32, which would seem to
    // fit in 50 bytes.
    for (int i = 8; i < 20; ++i) wrapping[i] = 0xFF;  // 32-bit sum would wrap
    // 19 bytes hold the magic and two sizes, but the third size field lacks its last byte.
    Bytes headerOnly(c.begin(), c.begin() + 19);
    Bytes shortPlain(c.begin(), c.begin() + 7);
    memcpy(shortPlain.data(), "LMFORUD", 7);
    const Case cases[] = {{"other magic", otherMagic}, {"magic is case-sensitive", lowerCase},
                          {"part past the end", past}, {"sizes that wrap", wrapping},
                          {"container under 20 bytes", headerOnly}, {"under 8 bytes", shortPlain}};
    for (const Case& k : cases) {
        Bytes blob = k.blob;
        tavrik_language_model_type merged = {blob.data(), static_cast<uint32_t>(blob.size())};
        // Preset to 9 so that the zero sum below shows the reader clearing the sizes even though
        // it refuses the blob.
        uint32_t ls = 9, as = 9, ts = 9;
        EXPECT_EQ(getIndividualLanguageModelsizes(&merged, &ls, &as, &ts), 2) << k.what;
        EXPECT_EQ(ls + as + ts, 0u) << k.what;
        // Left uninitialised: the zero sizes checked below must come from the parse, which writes
        // the records on refusal too.
        tavrik_language_model_type lm;
        tavrik_acoustic_model_type am;
        tavrik_threshold_model_type th;
        EXPECT_EQ(parseMergedLanguageModel(&merged, &lm, &am, &th), 2) << k.what;
        EXPECT_EQ(lm.size + am.size + th.size, 0u) << k.what;
    }
    tavrik_language_model_type emptyRecord = {c.data(), 0};
    uint32_t ls, as, ts;
    EXPECT_EQ(getIndividualLanguageModelsizes(&emptyRecord, &ls, &as, &ts), 2);
    EXPECT_EQ(getIndividualLanguageModelsizes(nullptr, &ls, &as, &ts), 2);
    tavrik_language_model_type lm;
    tavrik_acoustic_model_type am;
    EXPECT_EQ(parseMergedLanguageModel(&emptyRecord, &lm, &am, nullptr), 2);
    // Exactly fitting parts are accepted.
    Bytes exact = c;
    tavrik_language_model_type merged = {exact.data(), static_cast<uint32_t>(exact.size())};
    EXPECT_EQ(getIndividualLanguageModelsizes(&merged, &ls, &as, &ts), 0);
}

}  // namespace
