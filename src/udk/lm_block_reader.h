// Bounded little-endian walk over one block of a language-model blob: every
// read checks the bytes left, so a count or extent that runs past the end
// fails the read instead of reading beyond it. Internal to src/udk.
#pragma once

#include <stdint.h>
#include <string.h>

namespace udk_blob {

struct Reader {
    const unsigned char* base;
    uint64_t avail;
    uint64_t pos = 0;
    bool failed = false;

    Reader(const unsigned char* b, uint64_t a) : base(b), avail(a) {}

    // The next n bytes, or null (and failed) once they would pass the end.
    const unsigned char* take(uint64_t n) {
        if (failed || n > avail || pos > avail - n) {
            failed = true;
            return nullptr;
        }
        const unsigned char* p = base + pos;
        pos += n;
        return p;
    }
    // n elements of elemBytes each, with the product checked.
    const unsigned char* takeArray(uint64_t n, uint64_t elemBytes) {
        if (elemBytes != 0 && n > UINT64_MAX / elemBytes) {
            failed = true;
            return nullptr;
        }
        return take(n * elemBytes);
    }
    int32_t i32() {
        const unsigned char* p = take(4);
        if (p == nullptr) return 0;
        uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        int32_t v;
        memcpy(&v, &u, 4);
        return v;
    }
};

inline int32_t i32At(const unsigned char* p, uint64_t i) {
    int32_t v;
    memcpy(&v, p + 4 * i, 4);  // little-endian targets only
    return v;
}
inline float f32At(const unsigned char* p, uint64_t i) {
    float v;
    memcpy(&v, p + 4 * i, 4);
    return v;
}
inline int16_t i16At(const unsigned char* p) {
    int16_t v;
    memcpy(&v, p, 2);
    return v;
}

}  // namespace udk_blob
