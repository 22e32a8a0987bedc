// yrk::variant, the typed value of a parameter-store entry, and
// yrk::string_t, the store's fixed 128-byte string.
#pragma once

#include <stdint.h>
#include <string.h>

namespace yrk {

// A 128-byte character buffer, copied whole by value. It need not hold a
// terminating NUL: read it within its 128 bytes (see length()).
struct string_t {
    char data[128];

    // Characters before the first NUL, at most 128.
    unsigned long length() const {
        unsigned long n = 0;
        while (n < sizeof(data) && data[n] != '\0') ++n;
        return n;
    }
};
static_assert(sizeof(string_t) == 128, "string_t is 128 bytes");

// A scalar stored in place at the start of value, or for an array a pointer
// to its first element stored at the start of value.
struct variant {
    alignas(8) unsigned char value[128];
    uint32_t tag;       // parameter type tag character ('c', 'b', ... 's')
    uint32_t elemSize;  // 1, 2, 4, 8 or 128
    uint8_t isArray;    // 1 for an array
    uint32_t count;     // elements of an array

    const void* arrayData() const {
        const void* p;
        memcpy(&p, value, sizeof(p));
        return p;
    }
    void setArrayData(const void* p) { memcpy(value, &p, sizeof(p)); }
};
static_assert(sizeof(variant) == 144, "variant layout");

}  // namespace yrk
