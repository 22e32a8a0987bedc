// ParamParser: a typed key-value store of tunables keyed by 64-bit name
// hashes, filled by typed set calls or by decoding a parameter blob, and able
// to serialize itself back into that blob format. ParamParserSingleton owns
// the process-wide instance that every reader of a tunable consults.
//
// Parameter blob: a plain sequence of records, each a 24-byte little-endian
// header {u64 key; u8 tag; u8 isArray; u16 0; u32 count; u32 payloadSize;
// u32 0} followed by payloadSize bytes (element size x count rounded up to a
// multiple of 8, zero padded).
#pragma once

#include <stdint.h>

#include "containers/yrk_map.h"
#include "containers/yrk_variant.h"
#include "containers/yrk_vector.h"

// h = h * 65599 + byte over the bytes of name before its NUL, or before
// maxLen bytes, whichever comes first; wraps modulo 2^64.
constexpr unsigned long paramNameHash(const char* name, unsigned long maxLen = static_cast<unsigned long>(-1)) {
    unsigned long h = 0;
    if (name == nullptr) return 0;
    for (unsigned long i = 0; i < maxLen && name[i] != '\0'; ++i) {
        h = h * 65599ul + static_cast<unsigned char>(name[i]);
    }
    return h;
}

// Element size of a parameter type tag; 0 for a tag that is not one of the
// eleven ('c' 'b' 'h' 'H' 'i' 'I' 'l' 'L' 'f' 'd' 's').
constexpr uint32_t paramTagElementSize(uint32_t tag) {
    return tag == 'c' || tag == 'b' ? 1
         : tag == 'h' || tag == 'H' ? 2
         : tag == 'i' || tag == 'I' || tag == 'f' ? 4
         : tag == 'l' || tag == 'L' || tag == 'd' ? 8
         : tag == 's' ? 128
         : 0;
}

// Result of an array getter: the stored (or default) elements, not copied.
template <typename T>
struct ParamArray {
    uint32_t count;
    const T* data;
};

class ParamParser {
public:
    ParamParser();
    ~ParamParser();
    ParamParser(const ParamParser&) = delete;
    ParamParser& operator=(const ParamParser&) = delete;

    static ParamParser* createParamParser();
    static void destroyParamParser(ParamParser* p);

    static unsigned long computeHash(const char* name);
    static uint32_t alignedSize(unsigned n);

    // The entry stored under key, or null. Never inserts.
    const yrk::variant* findEntry(unsigned long key) const;

    int setInt8(const char* name, int8_t value);
    int setInt8Array(const char* name, const int8_t* data, unsigned count);
    int8_t getInt8(const char* name, int8_t defaultValue);
    ParamArray<int8_t> getInt8Array(const char* name, const int8_t* defaultData, unsigned defaultCount);
    int setInt8U(const char* name, uint8_t value);
    int setInt8UArray(const char* name, const uint8_t* data, unsigned count);
    uint8_t getInt8U(const char* name, uint8_t defaultValue);
    ParamArray<uint8_t> getInt8UArray(const char* name, const uint8_t* defaultData, unsigned defaultCount);
    int setInt16(const char* name, int16_t value);
    int setInt16Array(const char* name, const int16_t* data, unsigned count);
    int16_t getInt16(const char* name, int16_t defaultValue);
    ParamArray<int16_t> getInt16Array(const char* name, const int16_t* defaultData, unsigned defaultCount);
    int setInt16U(const char* name, uint16_t value);
    int setInt16UArray(const char* name, const uint16_t* data, unsigned count);
    uint16_t getInt16U(const char* name, uint16_t defaultValue);
    ParamArray<uint16_t> getInt16UArray(const char* name, const uint16_t* defaultData, unsigned defaultCount);
    int setInt32(const char* name, int32_t value);
    int setInt32Array(const char* name, const int32_t* data, unsigned count);
    int32_t getInt32(const char* name, int32_t defaultValue);
    ParamArray<int32_t> getInt32Array(const char* name, const int32_t* defaultData, unsigned defaultCount);
    int setInt32U(const char* name, uint32_t value);
    int setInt32UArray(const char* name, const uint32_t* data, unsigned count);
    uint32_t getInt32U(const char* name, uint32_t defaultValue);
    ParamArray<uint32_t> getInt32UArray(const char* name, const uint32_t* defaultData, unsigned defaultCount);
    int setInt64(const char* name, int64_t value);
    int setInt64Array(const char* name, const int64_t* data, unsigned count);
    int64_t getInt64(const char* name, int64_t defaultValue);
    ParamArray<int64_t> getInt64Array(const char* name, const int64_t* defaultData, unsigned defaultCount);
    int setInt64U(const char* name, uint64_t value);
    int setInt64UArray(const char* name, const uint64_t* data, unsigned count);
    uint64_t getInt64U(const char* name, uint64_t defaultValue);
    ParamArray<uint64_t> getInt64UArray(const char* name, const uint64_t* defaultData, unsigned defaultCount);
    int setFloat(const char* name, float value);
    int setFloatArray(const char* name, const float* data, unsigned count);
    float getFloat(const char* name, float defaultValue);
    ParamArray<float> getFloatArray(const char* name, const float* defaultData, unsigned defaultCount);
    int setDouble(const char* name, double value);
    int setDoubleArray(const char* name, const double* data, unsigned count);
    double getDouble(const char* name, double defaultValue);
    ParamArray<double> getDoubleArray(const char* name, const double* defaultData, unsigned defaultCount);
    int setString(const char* name, yrk::string_t& value);
    int setStringArray(const char* name, const yrk::string_t* data, unsigned count);
    yrk::string_t getString(const char* name, yrk::string_t& defaultValue);
    ParamArray<yrk::string_t> getStringArray(const char* name, const yrk::string_t* defaultData,
                                             unsigned defaultCount);

    // 24 bytes per entry plus every entry's aligned payload (saturates at
    // 0xffffffff, which no blob can hold).
    uint32_t getSerializedModelSize();
    // Writes every entry in ascending key order; out must hold
    // getSerializedModelSize() bytes. 1 for a null buffer, -1 for an entry
    // with an unknown tag, else 0.
    int serialize(uint8_t* out);
    // The same, refusing with 1 (nothing written) when capacity is too small.
    int serialize(uint8_t* out, unsigned long capacity);
    // Reads the records of blob (size bytes) into the map: 0, or -1 at the
    // first record with an unknown tag or that does not fit (earlier records
    // stay). The parser keeps its own copy of the blob; arrays point into it.
    int decode(uint8_t* blob, unsigned size);

    uint8_t* blobCopy;  // copy of the last decoded blob, null before any decode
    uint64_t reserved;  // always 0
    yrk::map<unsigned long, yrk::variant> entries;
    // Buffers of arrays stored by set calls, and blob copies replaced by a
    // later decode (their arrays stay valid); released with the parser.
    yrk::vector<uint8_t*> ownedBuffers;

private:
    template <typename T>
    int setScalar(const char* name, const T& value, uint32_t tag);
    template <typename T>
    int setArray(const char* name, const T* data, unsigned count, uint32_t tag);
    template <typename T>
    T getScalar(const char* name, const T& defaultValue, uint32_t tag);
    template <typename T>
    ParamArray<T> getArray(const char* name, const T* defaultData, unsigned defaultCount, uint32_t tag);
};

// Owner of the process-wide parameter store.
class ParamParserSingleton {
public:
    ~ParamParserSingleton();

    // The instance, created empty on first use.
    static ParamParser* getInstance();
    // Replaces the instance with a new one decoded from blob; returns the
    // decode result (the new instance stays installed on failure).
    static int createInstance(uint8_t* blob, unsigned size);
    static void destroyInstance();
    // Reads a whole file: 0 (*out from malloc, *size its length), 4 null
    // out or size, 1 cannot open, 2 allocation failure, 3 cannot size or read
    // the file whole (also an empty file).
    static int loadBinaryFileWithSize(uint8_t** out, const char* path, unsigned long* size);

    static ParamParser* pParamParser;
};
