// yrk::vector: a growable array {count, capacity, data} with exact-size
// allocation for known sizes and constant growth (16 slots) on append.
//
// Rules callers rely on:
//  - copy construction allocates exactly the source's count;
//  - assigning an empty vector leaves the destination unchanged;
//  - adjustBlock(n) sets the block for n elements but leaves count to the
//    caller; resize(n) zero-fills new elements (all-zero bytes is the empty
//    state of every element type stored in these vectors).
#pragma once

#include <new>
#include <string.h>

#include "containers/yrk_alloc.h"

namespace yrk {

template <typename T, typename Grow = VectorGrowConstant<16ul>, typename Alloc = VectorAllocDefault>
class vector {
public:
    unsigned long count;     // live elements
    unsigned long capacity;  // element slots in the block
    T* data;                 // the block; null until a block was set

    vector() : count(0), capacity(0), data(nullptr) {}

    vector(unsigned long n, const T& value) : count(0), capacity(0), data(nullptr) {
        if (n == 0) return;
        data = allocBlock(n);
        capacity = n;
        for (unsigned long i = 0; i < n; ++i) new (static_cast<void*>(data + i)) T(value);
        count = n;
    }

    vector(const vector& other) : count(0), capacity(0), data(nullptr) {
        if (other.count == 0) return;
        data = allocBlock(other.count);
        capacity = other.count;
        for (unsigned long i = 0; i < other.count; ++i) new (static_cast<void*>(data + i)) T(other.data[i]);
        count = other.count;
    }

    vector& operator=(const vector& other) {
        if (this == &other || other.count == 0) return *this;
        vector tmp(other);  // other may live inside this vector's elements
        destroyRange(0, count);
        count = 0;
        if (capacity < tmp.count) {
            Alloc::release(data);
            data = allocBlock(tmp.count);
            capacity = tmp.count;
        }
        for (unsigned long i = 0; i < tmp.count; ++i) new (static_cast<void*>(data + i)) T(tmp.data[i]);
        count = tmp.count;
        return *this;
    }

    ~vector() {
        adjustBlock(0);
        Alloc::release(data);
    }

    // Sets the block for n elements without changing count; the caller sets
    // count afterwards. Shrinking destroys elements n..count-1 and keeps the
    // block; growing beyond the capacity moves to a block of exactly n slots.
    void adjustBlock(unsigned long n) {
        if (count == n) return;
        if (capacity >= n) {
            if (count > n) destroyRange(n, count);
            return;
        }
        T* block = allocBlock(n);
        unsigned long keep = count < n ? count : n;
        for (unsigned long i = 0; i < keep; ++i) new (static_cast<void*>(block + i)) T(data[i]);
        destroyRange(0, count);
        Alloc::release(data);
        data = block;
        capacity = n;
    }

    // n elements; new ones are all-zero bytes.
    void resize(unsigned long n) {
        adjustBlock(n);
        for (unsigned long i = count; i < n; ++i) memset(static_cast<void*>(data + i), 0, sizeof(T));
        count = n;
    }

    // Appends a copy of value, growing a full block by the growth policy.
    void push_back(const T& value) {
        if (count == capacity) {
            unsigned long newCapacity = Grow::grow(capacity);
            T* block = allocBlock(newCapacity);
            // Construct the new element first: value may be one of ours.
            new (static_cast<void*>(block + count)) T(value);
            for (unsigned long i = 0; i < count; ++i) new (static_cast<void*>(block + i)) T(data[i]);
            destroyRange(0, count);
            Alloc::release(data);
            data = block;
            capacity = newCapacity;
        } else {
            new (static_cast<void*>(data + count)) T(value);
        }
        ++count;
    }

    unsigned long size() const { return count; }
    bool empty() const { return count == 0; }
    T& operator[](unsigned long i) { return data[i]; }
    const T& operator[](unsigned long i) const { return data[i]; }
    T* begin() { return data; }
    T* end() { return data + count; }
    const T* begin() const { return data; }
    const T* end() const { return data + count; }
    T& back() { return data[count - 1]; }
    const T& back() const { return data[count - 1]; }

private:
    static T* allocBlock(unsigned long n) {
        return static_cast<T*>(Alloc::allocate(blockBytes(n, sizeof(T))));
    }
    void destroyRange(unsigned long from, unsigned long to) {
        for (unsigned long i = from; i < to; ++i) data[i].~T();
    }
};

}  // namespace yrk
