/*
 * Checks a buffer that holds one row of 16-bit features per frame and hands them out as raw
 * integers or as floats divided by 2048. A getter returns 0 on success and -1 when the frame or
 * the index within its row is out of range. The tests fill buffers from a generated matrix whose
 * values encode their own position, so a wrong row or column shows in the number read. The last
 * test covers ownership: copies must outlive the buffer they came from.
 */
#include "model/tavrik_audio_feature_buffer.h"

#include <gtest/gtest.h>

namespace {

// frames x dim values, value = frame * 100 + d.
yrk::vector<yrk::vector<short>> matrix(unsigned frames, unsigned dim) {
    yrk::vector<yrk::vector<short>> m;
    for (unsigned f = 0; f < frames; ++f) {
        yrk::vector<short> row;
        for (unsigned d = 0; d < dim; ++d) row.push_back(static_cast<short>(f * 100 + d));
        m.push_back(row);
    }
    return m;
}

}  // namespace

TEST(TavrikAudioFeatureBuffer, EmptyBufferRefusesEveryGetter) {
    TavrikAudioFeatureBuffer b;
    EXPECT_EQ(0u, b.getNumFrames());
    EXPECT_EQ(0u, b.getDimension());
    yrk::vector<short> v;
    yrk::vector<float> w;
    // The 7 is a marker: a refused call must leave the caller's variable as it was, which the last
    // check confirms.
    short s = 7;
    float f = 7.0f;
    EXPECT_EQ(-1, b.getFeature(0, v));
    EXPECT_EQ(-1, b.getFeature(0, 0, s));
    EXPECT_EQ(-1, b.getFloatFeature(0, w));
    EXPECT_EQ(-1, b.getFloatFeature(0, 0, f));
    EXPECT_EQ(0u, v.count);
    EXPECT_EQ(7, s);
}

TEST(TavrikAudioFeatureBuffer, IntegerGetterAppendsFloatGetterReplaces) {
    TavrikAudioFeatureBuffer b(matrix(3, 39));
    EXPECT_EQ(3u, b.getNumFrames());
    EXPECT_EQ(39u, b.getDimension());
    yrk::vector<short> v;
    EXPECT_EQ(0, b.getFeature(0, v));
    EXPECT_EQ(0, b.getFeature(2, v));
    // Two appended rows of 39 give 78 values. The assertion stops the test before v[77] could be
    // read out of range; that entry is frame 2, index 38, so 238.
    ASSERT_EQ(78u, v.count);
    EXPECT_EQ(238, v[77]);
    yrk::vector<float> w;
    EXPECT_EQ(0, b.getFloatFeature(0, w));
    EXPECT_EQ(0, b.getFloatFeature(1, w));
    ASSERT_EQ(39u, w.count);
    EXPECT_FLOAT_EQ(138.0f / 2048.0f, w[38]);
    short s = 0;
    EXPECT_EQ(0, b.getFeature(2, 5, s));
    EXPECT_EQ(205, s);
    EXPECT_EQ(-1, b.getFeature(2, 39, s));
    EXPECT_EQ(-1, b.getFeature(3, 0, s));
    EXPECT_EQ(-1, b.getFeature(3, v));
    float f = 0;
    EXPECT_EQ(-1, b.getFloatFeature(0, 39, f));
    EXPECT_EQ(-1, b.getFloatFeature(3, w));
}

// Dividing by 2048 is exact in float, so plain equality works: -32768 / 2048 is -16, the lowest
// value a short can give.
TEST(TavrikAudioFeatureBuffer, Q11Scaling) {
    yrk::vector<yrk::vector<short>> m;
    yrk::vector<short> row;
    row.push_back(2048);
    row.push_back(-32768);
    row.push_back(1);
    m.push_back(row);
    TavrikAudioFeatureBuffer b(m);
    float f = 0;
    EXPECT_EQ(0, b.getFloatFeature(0, 0, f));
    EXPECT_EQ(1.0f, f);
    EXPECT_EQ(0, b.getFloatFeature(0, 1, f));
    EXPECT_EQ(-16.0f, f);
    EXPECT_EQ(0, b.getFloatFeature(0, 2, f));
    EXPECT_EQ(0.00048828125f, f);
}

TEST(TavrikAudioFeatureBuffer, RowsOfDifferentLengthsAreCheckedEach) {
    yrk::vector<yrk::vector<short>> m = matrix(2, 4);
    // The reported dimension stays 4 although frame 1 now holds 2 values, so index checks must use
    // the row's own length.
    m[1].resize(2);
    TavrikAudioFeatureBuffer b(m);
    EXPECT_EQ(4u, b.getDimension());
    short s = 0;
    EXPECT_EQ(0, b.getFeature(0, 3, s));
    EXPECT_EQ(-1, b.getFeature(1, 2, s));
    yrk::vector<float> w;
    EXPECT_EQ(0, b.getFloatFeature(0, w));
    EXPECT_EQ(0, b.getFloatFeature(1, w));
    EXPECT_EQ(2u, w.count);
}

TEST(TavrikAudioFeatureBuffer, CopiesAreIndependent) {
    TavrikAudioFeatureBuffer* source = new TavrikAudioFeatureBuffer(matrix(4, 3));
    TavrikAudioFeatureBuffer copy(*source);
    TavrikAudioFeatureBuffer assigned;
    assigned = *source;
    // Different data pointers show that the rows were duplicated, not shared.
    EXPECT_NE(source->frames[0].data, copy.frames[0].data);
    *source = TavrikAudioFeatureBuffer(matrix(1, 2));
    EXPECT_EQ(1u, source->getNumFrames());
    delete source;
    short s = 0;
    EXPECT_EQ(4u, copy.getNumFrames());
    EXPECT_EQ(0, copy.getFeature(3, 2, s));
    EXPECT_EQ(302, s);
    EXPECT_EQ(0, assigned.getFeature(3, 2, s));
    EXPECT_EQ(302, s);

    // Self-assignment keeps the frames; assigning an empty buffer empties.
    TavrikAudioFeatureBuffer& alias = assigned;
    assigned = alias;
    EXPECT_EQ(4u, assigned.getNumFrames());
    assigned = TavrikAudioFeatureBuffer();
    EXPECT_EQ(0u, assigned.getNumFrames());

    yrk::vector<TavrikAudioFeatureBuffer> list;
    list.push_back(copy);
    list.push_back(copy);
    yrk::vector<TavrikAudioFeatureBuffer> list2(list);
    // Copying the list must copy the nested rows too; frame 3, index 2 still reads 302.
    EXPECT_EQ(0, list2[1].getFeature(3, 2, s));
    EXPECT_EQ(302, s);
}
