// Allocation policy shared by the yrk containers. Blocks come from the system
// allocator; a failed allocation stops the process with a message instead of
// handing a null block to code that assumes success.
#pragma once

#include <stdio.h>
#include <stdlib.h>

namespace yrk {

[[noreturn]] inline void allocationFailed(const char* what, unsigned long bytes) {
    fprintf(stderr, "yrk: out of memory allocating %lu bytes for %s\n", bytes, what);
    abort();
}

// Bytes for n elements of elemSize, stopping on 64-bit overflow.
inline unsigned long blockBytes(unsigned long n, unsigned long elemSize) {
    if (elemSize != 0 && n > static_cast<unsigned long>(-1) / elemSize) {
        allocationFailed("an oversized block", static_cast<unsigned long>(-1));
    }
    return n * elemSize;
}

// The block allocator of yrk::vector: malloc/free.
struct VectorAllocDefault {
    static void* allocate(unsigned long bytes) {
        void* p = malloc(bytes == 0 ? 1 : bytes);
        if (p == nullptr) allocationFailed("a vector block", bytes);
        return p;
    }
    static void release(void* p) { free(p); }
};

// Growth policy of yrk::vector: a full block grows by a constant N slots.
template <unsigned long N>
struct VectorGrowConstant {
    static constexpr unsigned long grow(unsigned long capacity) { return capacity + N; }
};

}  // namespace yrk
