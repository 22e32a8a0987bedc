// yrk::map: an ordered map built as a red-black tree whose leaves are real,
// allocated nil nodes, plus an in-order doubly linked list of the real nodes
// between two sentinels (head before the first, end after the last).
// The map has no erase: nodes are freed together when the map is destroyed.
#pragma once

#include <new>
#include <stdint.h>
#include <string.h>

#include "containers/yrk_alloc.h"
#include "containers/yrk_variant.h"

namespace yrk {

template <typename K, typename V>
struct MapNode {
    K key;
    V value;
    uint8_t color;  // 1 black, 0 red
    uint8_t isNil;  // 1 for a nil leaf or a sentinel
    MapNode* prev;
    MapNode* next;
    MapNode* parent;
    MapNode* left;
    MapNode* right;
};

// A fresh node: all zero except black and nil.
template <typename K, typename V>
MapNode<K, V>* allocMapNode() {
    MapNode<K, V>* n = new (std::nothrow) MapNode<K, V>;
    if (n == nullptr) allocationFailed("a map node", sizeof(MapNode<K, V>));
    memset(static_cast<void*>(n), 0, sizeof(*n));
    n->color = 1;
    n->isNil = 1;
    return n;
}

// Frees a node after its left and then its right subtree; null is ignored.
template <typename K, typename V>
void deallocMapNode(MapNode<K, V>* n) {
    if (n == nullptr) return;
    deallocMapNode<K, V>(n->left);
    deallocMapNode<K, V>(n->right);
    delete n;
}

template <typename K, typename V>
class map {
public:
    typedef MapNode<K, V> node;

    node* root;  // a nil node when the map is empty
    node* head;  // sentinel before the first node of the in-order list
    node* end;   // sentinel after the last node; a failed lookup's result
    unsigned long count;

    map() : root(allocMapNode<K, V>()), head(allocMapNode<K, V>()), end(allocMapNode<K, V>()), count(0) {
        head->next = root;
        root->prev = head;
        root->next = end;
        end->prev = root;
    }

    ~map() {
        deallocMapNode<K, V>(root);
        delete head;
        delete end;
    }

    map(const map&) = delete;
    map& operator=(const map&) = delete;

    // The node of key, or end when absent. Never inserts.
    node* find(const K& key) const {
        node* x = root;
        while (!x->isNil) {
            if (key == x->key) return x;
            x = key < x->key ? x->left : x->right;
        }
        return end;
    }

    // First node of the in-order walk (end when empty); follow next to end.
    node* first() const { return root->isNil ? end : head->next; }

    // The value of key, inserting an all-zero value when it is absent.
    V& operator[](const K& key) {
        node* x = root;
        while (!x->isNil) {
            if (key == x->key) return x->value;
            x = key < x->key ? x->left : x->right;
        }
        return insertAt(x, key)->value;
    }

private:
    node* insertAt(node* x, const K& key) {
        ++count;
        memset(static_cast<void*>(&x->value), 0, sizeof(x->value));
        x->key = key;
        x->isNil = 0;
        x->left = allocMapNode<K, V>();
        x->left->parent = x;
        x->right = allocMapNode<K, V>();
        x->right->parent = x;
        node* p = x->parent;
        if (p == nullptr) {  // the root nil node, already linked head <-> root <-> end
            x->color = 1;
            return x;
        }
        x->color = 0;
        if (p->key < x->key) {  // right child: the parent's in-order successor
            x->prev = p;
            x->next = p->next;
            p->next->prev = x;
            p->next = x;
        } else {
            x->next = p;
            x->prev = p->prev;
            p->prev->next = x;
            p->prev = x;
        }
        fixUp(x);
        return x;
    }

    void fixUp(node* x) {
        while (x->parent != nullptr && x->color == 0 && x->parent->color == 0) {
            node* p = x->parent;
            node* g = p->parent;  // exists: a red node is never the root
            node* s = g->left == p ? g->right : g->left;
            if (s->color == 0) {
                p->color = 1;
                s->color = 1;
                if (g->parent != nullptr) g->color = 0;
                x = g;
                continue;
            }
            restructure(x, p, g);
            return;
        }
    }

    // Trinode restructuring: the middle key of x, p, g becomes the black root
    // of the subtree with the other two as red children.
    void restructure(node* x, node* p, node* g) {
        node *a, *b, *c, *t0, *t1, *t2, *t3;
        if (g->left == p) {
            if (p->left == x) {
                a = x; b = p; c = g;
                t0 = x->left; t1 = x->right; t2 = p->right; t3 = g->right;
            } else {
                a = p; b = x; c = g;
                t0 = p->left; t1 = x->left; t2 = x->right; t3 = g->right;
            }
        } else {
            if (p->left == x) {
                a = g; b = x; c = p;
                t0 = g->left; t1 = x->left; t2 = x->right; t3 = p->right;
            } else {
                a = g; b = p; c = x;
                t0 = g->left; t1 = p->left; t2 = x->left; t3 = x->right;
            }
        }
        node* up = g->parent;
        if (up == nullptr) {
            root = b;
        } else if (up->left == g) {
            up->left = b;
        } else {
            up->right = b;
        }
        b->parent = up;
        link(a, t0, t1);
        link(c, t2, t3);
        link(b, a, c);
        b->color = 1;
        a->color = 0;
        c->color = 0;
    }

    static void link(node* n, node* l, node* r) {
        n->left = l;
        l->parent = n;
        n->right = r;
        r->parent = n;
    }
};

}  // namespace yrk
