// Growth, copy and assignment rules of yrk::vector.
#include <gtest/gtest.h>

#include "containers/yrk_vector.h"

namespace {

// Shares a counted buffer like a recording: a copy increments the count, a
// destruction decrements it. All-zero bytes is the empty state.
struct Shared {
    int* refs;
    Shared() : refs(nullptr) {}
    // The new object counts itself as one holder of the caller's counter.
    explicit Shared(int* r) : refs(r) { ++*refs; }
    Shared(const Shared& o) : refs(o.refs) { if (refs) ++*refs; }
    Shared& operator=(const Shared& o) {
        // The new target is counted before the old one is released, so self-assignment does not
        // dip the count.
        if (o.refs) ++*o.refs;
        if (refs) --*refs;
        refs = o.refs;
        return *this;
    }
    ~Shared() { if (refs) --*refs; }
};

// The first append allocates 16 slots and the 17th moves to 32.
TEST(YrkVector, AppendGrowsBySixteenSlots) {
    yrk::vector<int> v;
    EXPECT_EQ(v.capacity, 0u);
    EXPECT_EQ(v.data, nullptr);
    for (int i = 0; i < 17; ++i) {
        v.push_back(i);
        EXPECT_EQ(v.capacity, i < 16 ? 16u : 32u);
    }
    ASSERT_EQ(v.count, 17u);
    for (int i = 0; i < 17; ++i) EXPECT_EQ(v[i], i);
}

// The element type owns memory, so reading the source after the old block was released would show
// up as a damaged row.
TEST(YrkVector, AppendOfOwnElementAcrossGrowth) {
    yrk::vector<yrk::vector<int>> rows;
    yrk::vector<int> row(3, 7);
    for (int i = 0; i < 16; ++i) rows.push_back(row);
    rows.push_back(rows[0]);  // the block moves while the source lives in it
    ASSERT_EQ(rows.count, 17u);
    ASSERT_EQ(rows[16].count, 3u);
    EXPECT_EQ(rows[16][2], 7);
}

TEST(YrkVector, ResizeZeroFillsAndShrinksInPlace) {
    int refs = 0;
    yrk::vector<Shared> v;
    v.resize(5);
    EXPECT_EQ(v.count, 5u);
    // Resizing allocates exactly the requested 5 slots, not the 16 that an append would.
    EXPECT_EQ(v.capacity, 5u);
    for (unsigned long i = 0; i < 5; ++i) EXPECT_EQ(v[i].refs, nullptr);
    // Each temporary raises the count to two holders and drops it again when it dies, leaving one
    // per slot.
    for (unsigned long i = 0; i < 5; ++i) v[i] = Shared(&refs);
    EXPECT_EQ(refs, 5);
    Shared* block = v.data;
    v.resize(2);
    EXPECT_EQ(v.count, 2u);
    EXPECT_EQ(v.capacity, 5u);
    EXPECT_EQ(v.data, block);
    EXPECT_EQ(refs, 2);  // elements 2-4 destroyed
    v.resize(4);         // fits: no new block, new elements empty
    EXPECT_EQ(v.data, block);
    // Slot 3 held a live pointer before the shrink, so it must be cleared again rather than show
    // its old bytes.
    EXPECT_EQ(v[3].refs, nullptr);
}

TEST(YrkVector, AdjustBlockGrowsToExactlyNAndKeepsCount) {
    int refs = 0;
    yrk::vector<Shared> v;
    Shared s(&refs);
    v.push_back(s);
    v.push_back(s);
    // The three holders are s and its two copies in the vector.
    EXPECT_EQ(refs, 3);
    v.adjustBlock(40);
    EXPECT_EQ(v.capacity, 40u);
    EXPECT_EQ(v.count, 2u);
    EXPECT_EQ(refs, 3);  // moved: old copies destroyed
    EXPECT_EQ(v[1].refs, &refs);
}

// Unlike std::vector, assigning an empty vector is a no-op here: the three old elements stay.
// Callers cannot use it to clear a vector.
TEST(YrkVector, AssigningEmptyLeavesTheDestination) {
    yrk::vector<float> dst;
    dst.push_back(1.0f);
    dst.push_back(2.0f);
    dst.push_back(3.0f);
    yrk::vector<float> empty;
    dst = empty;
    ASSERT_EQ(dst.count, 3u);
    EXPECT_EQ(dst[2], 3.0f);
    yrk::vector<float>& self = dst;  // self-assignment keeps the contents
    dst = self;
    EXPECT_EQ(dst.count, 3u);
}

TEST(YrkVector, AssignmentReplacesAndSizesTheBlock) {
    yrk::vector<float> small(2, 1.5f);
    yrk::vector<float> big(20, 4.0f);
    yrk::vector<float> dst(5, 9.0f);
    dst = small;  // capacity 5 suffices: block kept
    EXPECT_EQ(dst.count, 2u);
    EXPECT_EQ(dst.capacity, 5u);
    EXPECT_EQ(dst[1], 1.5f);
    // 20 elements exceed the capacity of 5, and the new block is not rounded up to 32.
    dst = big;  // a block of exactly 20
    EXPECT_EQ(dst.count, 20u);
    EXPECT_EQ(dst.capacity, 20u);
    EXPECT_EQ(dst[19], 4.0f);
}

TEST(YrkVector, AssignmentFromOwnElementIsSafe) {
    yrk::vector<yrk::vector<int>> outer;
    yrk::vector<int> a(2, 1), b(3, 2);
    outer.push_back(a);
    outer.push_back(b);
    yrk::vector<yrk::vector<int>> inner;
    inner.push_back(outer[1]);
    // Two rows shrink to one, and slot 0 changes from a row of length 2 to one of length 3, so its
    // contents must be replaced and not just its count.
    outer = inner;
    ASSERT_EQ(outer.count, 1u);
    EXPECT_EQ(outer[0].count, 3u);
    EXPECT_EQ(outer[0][2], 2);
}

TEST(YrkVector, CopiesShareAndReleaseCountedBuffers) {
    int refs = 0;
    {
        yrk::vector<Shared> v;
        for (int i = 0; i < 3; ++i) v.push_back(Shared(&refs));
        EXPECT_EQ(refs, 3);
        {
            yrk::vector<Shared> copy(v);
            // The copy is sized by the 3 elements in use, although v itself has grown to 16 slots.
            EXPECT_EQ(copy.capacity, 3u);
            EXPECT_EQ(refs, 6);
        }
        EXPECT_EQ(refs, 3);
        yrk::vector<Shared> assigned;
        // Assignment into an empty vector must copy-construct the three elements, so each counts
        // once more.
        assigned = v;
        EXPECT_EQ(refs, 6);
    }
    // Both vectors are gone, so any leaked or doubly destroyed element would leave a nonzero
    // count.
    EXPECT_EQ(refs, 0);
}

TEST(YrkVector, NestedRowsAreDeepCopies) {
    yrk::vector<yrk::vector<short>> rows;
    yrk::vector<short> row;
    for (short i = 0; i < 5; ++i) row.push_back(i);
    rows.push_back(row);
    EXPECT_EQ(rows[0].capacity, 5u);  // copy construction allocates the length
    yrk::vector<yrk::vector<short>> copy(rows);
    copy[0][0] = 42;
    // Writing through the copy must not reach the original row.
    EXPECT_EQ(rows[0][0], 0);
    EXPECT_NE(copy[0].data, rows[0].data);
}

TEST(YrkVector, FillConstructor) {
    yrk::vector<unsigned short> v(4, 9);
    EXPECT_EQ(v.count, 4u);
    EXPECT_EQ(v.capacity, 4u);
    for (unsigned short x : v) EXPECT_EQ(x, 9);
    yrk::vector<unsigned short> none(0, 9);
    // A length of zero allocates no block at all.
    EXPECT_EQ(none.data, nullptr);
}

}  // namespace
