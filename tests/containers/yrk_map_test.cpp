// Red-black insertion, the in-order list and lookups of yrk::map.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "containers/yrk_map.h"

namespace {

typedef yrk::map<unsigned long, yrk::variant> Map;
typedef Map::node Node;

// Indexing creates a missing key, so one call both inserts and tags.
void setTag(Map& m, unsigned long key, uint32_t tag) { m[key].tag = tag; }

// Returns the black height of the subtree, checking the red-black rules and
// the parent links on the way; -1 on a violation.
int blackHeight(const Node* n, const Node* parent, unsigned long* nodes) {
    // The root is checked against a null parent. Nil leaves are checked too, so a leaf shared by
    // two parents fails here.
    if (n->parent != parent) return -1;
    // A nil leaf must be black (1, red is 0) and childless. It counts as height 1, so even an
    // empty tree gives a positive result.
    if (n->isNil) return n->color == 1 && n->left == nullptr && n->right == nullptr ? 1 : -1;
    ++*nodes;
    if (n->color == 0 && (n->left->color == 0 || n->right->color == 0)) return -1;
    // Only direct children are compared; the random test covers the order across whole subtrees by
    // walking the sorted list.
    if (!n->left->isNil && !(n->left->key < n->key)) return -1;
    if (!n->right->isNil && !(n->key < n->right->key)) return -1;
    int l = blackHeight(n->left, n, nodes);
    int r = blackHeight(n->right, n, nodes);
    if (l < 0 || r < 0 || l != r) return -1;
    // Red nodes add nothing: a black root over two red nodes with nil leaves sees 1 on both sides
    // and returns 2.
    return l + (n->color == 1 ? 1 : 0);
}

TEST(YrkMap, EmptyMapHasThreeNilNodesLinked) {
    Map m;
    EXPECT_EQ(m.count, 0u);
    EXPECT_TRUE(m.root->isNil && m.head->isNil && m.end->isNil);
    EXPECT_EQ(m.root->color, 1);
    EXPECT_EQ(m.head->next, m.root);
    EXPECT_EQ(m.root->prev, m.head);
    EXPECT_EQ(m.root->next, m.end);
    EXPECT_EQ(m.end->prev, m.root);
    // With nothing stored, first() is already the end node, so a walk stops at once; a failed find
    // returns that same node.
    EXPECT_EQ(m.first(), m.end);
    EXPECT_EQ(m.find(5), m.end);
}

TEST(YrkMap, AllocMapNodeIsZeroBlackNil) {
    Node* n = yrk::allocMapNode<unsigned long, yrk::variant>();
    EXPECT_EQ(n->key, 0u);
    EXPECT_EQ(n->color, 1);
    EXPECT_EQ(n->isNil, 1);
    EXPECT_EQ(n->value.tag, 0u);
    EXPECT_EQ(n->left, nullptr);
    EXPECT_EQ(n->next, nullptr);
    yrk::deallocMapNode<unsigned long, yrk::variant>(n);
    // Freeing a null node must be accepted.
    yrk::deallocMapNode<unsigned long, yrk::variant>(nullptr);
}

// Key 3 arrives as a red child of red 2, which forces a left rotation: 2 becomes the black root
// and 1 turns red beneath it.
TEST(YrkMap, AscendingInsertRotatesToMiddleRoot) {
    Map m;
    setTag(m, 1, 'a');
    setTag(m, 2, 'b');
    setTag(m, 3, 'c');
    EXPECT_EQ(m.count, 3u);
    ASSERT_FALSE(m.root->isNil);
    EXPECT_EQ(m.root->key, 2u);
    EXPECT_EQ(m.root->color, 1);
    EXPECT_EQ(m.root->parent, nullptr);
    EXPECT_EQ(m.root->left->key, 1u);
    EXPECT_EQ(m.root->left->color, 0);
    EXPECT_EQ(m.root->right->key, 3u);
    EXPECT_EQ(m.root->right->color, 0);
    unsigned long expect = 1;
    for (Node* n = m.first(); n != m.end; n = n->next) EXPECT_EQ(n->key, expect++);
    // Ending at 4 proves that the walk visited exactly three nodes.
    EXPECT_EQ(expect, 4u);
}

TEST(YrkMap, ExistingKeyReturnsTheSameValue) {
    Map m;
    m[7].tag = 'i';
    yrk::variant& again = m[7];
    EXPECT_EQ(again.tag, static_cast<uint32_t>('i'));
    EXPECT_EQ(m.count, 1u);
    EXPECT_EQ(m.find(8), m.end);
    EXPECT_EQ(m.count, 1u);  // lookup never inserts
}

TEST(YrkMap, RandomInsertionsMatchStdMapAndKeepInvariants) {
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 20; ++round) {
        Map m;
        std::map<unsigned long, uint32_t> ref;
        // Up to 600 insertions into 64 possible keys make repeats certain in the longer odd
        // rounds.
        int n = 1 + static_cast<int>(rng() % 600);
        unsigned long range = round % 2 ? 64 : ~0ul;  // with and without repeats
        for (int i = 0; i < n; ++i) {
            unsigned long k = rng() % range;
            uint32_t val = static_cast<uint32_t>(rng());
            if (ref.find(k) == ref.end()) {
                ref[k] = val;
                m[k].count = val;
            } else {
                EXPECT_EQ(m[k].count, ref[k]);
            }
        }
        ASSERT_EQ(m.count, ref.size());
        EXPECT_EQ(m.root->color, 1);
        unsigned long nodes = 0;
        EXPECT_GT(blackHeight(m.root, nullptr, &nodes), 0);
        EXPECT_EQ(nodes, ref.size());
        // The in-order list is sorted, doubly linked and complete.
        auto it = ref.begin();
        // Starting from head makes the first node's back link part of the check; afterwards prev
        // is the last node, which end must point back to.
        const Node* prev = m.head;
        for (const Node* x = m.first(); x != m.end; x = x->next) {
            // This has to be an assertion that stops the test, because the next lines dereference
            // the iterator.
            ASSERT_NE(it, ref.end());
            EXPECT_EQ(x->key, it->first);
            EXPECT_EQ(x->value.count, it->second);
            EXPECT_EQ(x->prev, prev);
            EXPECT_EQ(m.find(x->key), x);
            prev = x;
            ++it;
        }
        EXPECT_EQ(it, ref.end());
        EXPECT_EQ(m.end->prev, prev);
        for (int i = 0; i < 50; ++i) {
            unsigned long k = rng() % range;
            EXPECT_EQ(m.find(k) != m.end, ref.count(k) == 1);
        }
        EXPECT_EQ(m.count, ref.size());
    }
}

}  // namespace
