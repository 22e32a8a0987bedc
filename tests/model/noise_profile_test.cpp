/*
 * Checks that a TavrikNoiseProfile shares the samples of its noise recording but keeps its own
 * list of ratios. The tests hold the recording outside the profiles and read its reference count:
 * one for the local variable plus one for each living profile. Copying, assigning, storing in
 * vectors and leaving a scope must each move that count by the exact number of profiles gained or
 * lost.
 */
#include "model/tavrik_noise_profile.h"

#include <vector>

#include <gtest/gtest.h>

#include "containers/yrk_vector.h"

namespace {

yrk::vector<float> ratios(std::initializer_list<float> values) {
    yrk::vector<float> v;
    for (float f : values) v.push_back(f);
    return v;
}

// The vector ends with this function; the recording keeps its own copy and reaches the caller with
// a count of 1.
TavrikUserRecording noiseOf(unsigned n, short value) {
    std::vector<short> v(n, value);
    return TavrikUserRecording(v.data(), n);
}

}  // namespace

TEST(TavrikNoiseProfile, SharesTheNoiseAndCopiesTheRatios) {
    TavrikUserRecording noise = noiseOf(100, 7);
    yrk::vector<float> snrs = ratios({12.0f, 24.0f});
    TavrikNoiseProfile profile(noise, snrs);
    EXPECT_EQ(2u, noise.getRefCount());
    EXPECT_EQ(noise.samples, profile.getNoise().samples);
    EXPECT_EQ(100u, profile.getNoise().numSamples);
    snrs[0] = 3.0f;  // the profile holds its own list, exactly sized
    ASSERT_EQ(2, profile.getNumSnrs());
    EXPECT_EQ(2u, profile.snrs.capacity);
    EXPECT_EQ(12.0f, profile.getSnr(0));
    EXPECT_EQ(24.0f, profile.getSnr(1));
    // Valid indexes are 0 and 1. Anything outside reads as 0 instead of touching memory beyond the
    // list.
    EXPECT_EQ(0.0f, profile.getSnr(2));
    EXPECT_EQ(0.0f, profile.getSnr(-1));

    {
        TavrikNoiseProfile copy(profile);
        EXPECT_EQ(3u, noise.getRefCount());
        EXPECT_EQ(2, copy.getNumSnrs());
        EXPECT_EQ(24.0f, copy.getSnr(1));
    }
    EXPECT_EQ(2u, noise.getRefCount());
    EXPECT_EQ(7, profile.getNoise().samples[99]);

    TavrikNoiseProfile empty;
    EXPECT_EQ(0u, empty.getNoise().numSamples);
    EXPECT_EQ(nullptr, empty.getNoise().samples);
    EXPECT_EQ(0, empty.getNumSnrs());
}

TEST(TavrikNoiseProfile, AssignmentSwapsNoiseAndRatios) {
    TavrikUserRecording first = noiseOf(10, 1);
    TavrikUserRecording second = noiseOf(20, 2);
    TavrikNoiseProfile a(first, ratios({5.0f}));
    TavrikNoiseProfile b(second, ratios({3.0f, 12.0f}));

    TavrikNoiseProfile& self = a;
    a = self;  // self-assignment changes nothing
    EXPECT_EQ(2u, first.getRefCount());
    EXPECT_EQ(1, a.getNumSnrs());

    a = b;
    // The assignment drops the reference a held on first and adds one to second, now held by the
    // local variable, b and a.
    EXPECT_EQ(1u, first.getRefCount());
    EXPECT_EQ(3u, second.getRefCount());
    EXPECT_EQ(20u, a.getNoise().numSamples);
    ASSERT_EQ(2, a.getNumSnrs());
    EXPECT_EQ(12.0f, a.getSnr(1));

    // A profile without ratios hands over its empty list too.
    TavrikNoiseProfile none(first, yrk::vector<float>());
    EXPECT_EQ(0, none.getNumSnrs());
    a = none;
    EXPECT_EQ(0, a.getNumSnrs());
    EXPECT_EQ(10u, a.getNoise().numSamples);
    EXPECT_EQ(2u, second.getRefCount());
}

TEST(TavrikNoiseProfile, VectorsOfProfilesShareAndRelease) {
    TavrikUserRecording noise = noiseOf(50, 3);
    {
        yrk::vector<TavrikNoiseProfile> set;
        for (int i = 0; i < 20; ++i) set.push_back(TavrikNoiseProfile(noise, ratios({static_cast<float>(i)})));
        // Growing the vector and destroying the temporaries must leave no stray references: 20
        // elements plus the local variable.
        EXPECT_EQ(21u, noise.getRefCount());
        EXPECT_EQ(19.0f, set[19].getSnr(0));
        yrk::vector<TavrikNoiseProfile> copy(set);
        // The copied vector holds 20 more references to the same samples, not 20 new buffers.
        EXPECT_EQ(41u, noise.getRefCount());
    }
    EXPECT_EQ(1u, noise.getRefCount());
}
