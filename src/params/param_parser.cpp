// ParamParser: typed entries, blob serialization and decoding.
#include "params/param_parser.h"

#include <new>
#include <string.h>

namespace {

const unsigned kRecordHeaderSize = 24;

uint64_t readU64(const uint8_t* p) {
    uint64_t v = 0;
    // Takes the most significant byte first, so p[0] ends up in the low byte. The result depends
    // neither on the host's byte order nor on the alignment of p.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint32_t readU32(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift. A plain uint8_t promotes to int, and a
    // top byte of 0x80 or more shifted by 24 would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void writeU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void writeU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Payload bytes of an entry before padding.
uint64_t valueBytes(const yrk::variant& v) {
    // A scalar counts as one element whatever its count field says, because decode stores 0 there
    // and setScalar leaves it unset.
    return static_cast<uint64_t>(v.elemSize) * (v.isArray ? v.count : 1u);
}

// Rounds up to a multiple of 8: 0 stays 0, 6 becomes 8, 8 stays 8, 9 becomes 16.
uint64_t alignedSize64(uint64_t n) { return (n + 7u) & ~static_cast<uint64_t>(7u); }

// Bytes serialize() writes, in 64 bits.
uint64_t serializedBytes(const yrk::map<unsigned long, yrk::variant>& entries) {
    uint64_t total = 0;
    for (const yrk::MapNode<unsigned long, yrk::variant>* n = entries.first(); n != entries.end; n = n->next) {
        total += kRecordHeaderSize + alignedSize64(valueBytes(n->value));
    }
    return total;
}

}  // namespace

ParamParser::ParamParser() : blobCopy(nullptr), reserved(0) {}

// Array entries point into these buffers without owning them, so every ParamArray handed out from
// stored data dangles once the parser is gone.
ParamParser::~ParamParser() {
    delete[] blobCopy;
    for (unsigned long i = 0; i < ownedBuffers.count; ++i) delete[] ownedBuffers.data[i];
}

ParamParser* ParamParser::createParamParser() {
    ParamParser* p = new (std::nothrow) ParamParser();
    if (p == nullptr) yrk::allocationFailed("a ParamParser", sizeof(ParamParser));
    return p;
}

void ParamParser::destroyParamParser(ParamParser* p) { delete p; }

unsigned long ParamParser::computeHash(const char* name) { return paramNameHash(name); }

uint32_t ParamParser::alignedSize(unsigned n) { return (n + 7u) & ~7u; }

const yrk::variant* ParamParser::findEntry(unsigned long key) const {
    const yrk::MapNode<unsigned long, yrk::variant>* n = entries.find(key);
    return n == entries.end ? nullptr : &n->value;
}

// The first set call for a key wins: it returns 1 and changes nothing if the key is present,
// whatever its type and whether it came from a set call or from decode. The lookup has to precede
// entries[key], which creates the entry.
template <typename T>
int ParamParser::setScalar(const char* name, const T& value, uint32_t tag) {
    unsigned long key = computeHash(name);
    if (entries.find(key) != entries.end) return 1;
    yrk::variant& v = entries[key];
    memcpy(v.value, &value, sizeof(T));
    v.tag = tag;
    v.elemSize = sizeof(T);
    v.isArray = 0;
    return 0;
}

// Stores a private copy, so the caller may release data afterwards. A null data is accepted only
// with count 0, and a key already present gives 1 before data is looked at.
template <typename T>
int ParamParser::setArray(const char* name, const T* data, unsigned count, uint32_t tag) {
    unsigned long key = computeHash(name);
    if (entries.find(key) != entries.end) return 1;
    if (data == nullptr && count != 0) return -1;
    // The product is taken in 64 bits: 0x20000000 doubles need 2^32 bytes, which would wrap to 0
    // in 32 bits.
    uint64_t bytes = static_cast<uint64_t>(count) * sizeof(T);
    // An empty array still gets one byte, so its entry holds a real pointer.
    uint8_t* buffer = new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes];
    if (buffer == nullptr) yrk::allocationFailed("a parameter array", bytes);
    if (bytes != 0) memcpy(buffer, data, bytes);
    ownedBuffers.push_back(buffer);
    yrk::variant& v = entries[key];
    v.setArrayData(buffer);
    v.count = count;
    v.tag = tag;
    v.elemSize = sizeof(T);
    v.isArray = 1;
    return 0;
}

// Nothing is converted between types: a value stored with setInt32 and read with getFloat yields
// the default.
template <typename T>
T ParamParser::getScalar(const char* name, const T& defaultValue, uint32_t tag) {
    const yrk::variant* v = findEntry(computeHash(name));
    if (v == nullptr || v->tag != tag || v->isArray != 0) return defaultValue;
    T out;
    memcpy(static_cast<void*>(&out), v->value, sizeof(T));
    return out;
}

// A stored empty array comes back with count 0, not as the default. Stored elements stay readable
// until the parser is destroyed, since replaced blob copies are kept too.
template <typename T>
ParamArray<T> ParamParser::getArray(const char* name, const T* defaultData, unsigned defaultCount, uint32_t tag) {
    const yrk::variant* v = findEntry(computeHash(name));
    if (v == nullptr || v->tag != tag || v->isArray != 1) return ParamArray<T>{defaultCount, defaultData};
    return ParamArray<T>{v->count, static_cast<const T*>(v->arrayData())};
}

// Generates the four accessors of one type, tying T to its tag. sizeof(T) must equal
// paramTagElementSize(tagChar), because set calls record the former while decode derives the size
// from the tag.
#define TSM_PARAM_MEMBERS(X, T, tagChar)                                                              \
    int ParamParser::set##X(const char* name, T value) { return setScalar<T>(name, value, tagChar); } \
    int ParamParser::set##X##Array(const char* name, const T* data, unsigned count) {                 \
        return setArray<T>(name, data, count, tagChar);                                               \
    }                                                                                                 \
    T ParamParser::get##X(const char* name, T defaultValue) { return getScalar<T>(name, defaultValue, tagChar); } \
    ParamArray<T> ParamParser::get##X##Array(const char* name, const T* defaultData, unsigned defaultCount) { \
        return getArray<T>(name, defaultData, defaultCount, tagChar);                                 \
    }

TSM_PARAM_MEMBERS(Int8, int8_t, 'c')
TSM_PARAM_MEMBERS(Int8U, uint8_t, 'b')
TSM_PARAM_MEMBERS(Int16, int16_t, 'h')
TSM_PARAM_MEMBERS(Int16U, uint16_t, 'H')
TSM_PARAM_MEMBERS(Int32, int32_t, 'i')
TSM_PARAM_MEMBERS(Int32U, uint32_t, 'I')
TSM_PARAM_MEMBERS(Int64, int64_t, 'l')
TSM_PARAM_MEMBERS(Int64U, uint64_t, 'L')
TSM_PARAM_MEMBERS(Float, float, 'f')
TSM_PARAM_MEMBERS(Double, double, 'd')
#undef TSM_PARAM_MEMBERS

int ParamParser::setString(const char* name, yrk::string_t& value) {
    // The whole 128-byte string object is stored, so its serialized record takes 24 + 128 = 152
    // bytes.
    return setScalar<yrk::string_t>(name, value, 's');
}

int ParamParser::setStringArray(const char* name, const yrk::string_t* data, unsigned count) {
    return setArray<yrk::string_t>(name, data, count, 's');
}

yrk::string_t ParamParser::getString(const char* name, yrk::string_t& defaultValue) {
    return getScalar<yrk::string_t>(name, defaultValue, 's');
}

ParamArray<yrk::string_t> ParamParser::getStringArray(const char* name, const yrk::string_t* defaultData,
                                                      unsigned defaultCount) {
    return getArray<yrk::string_t>(name, defaultData, defaultCount, 's');
}

uint32_t ParamParser::getSerializedModelSize() {
    uint64_t total = serializedBytes(entries);
    // Clamps rather than truncates: a total of 2^32 + 16 would otherwise be reported as 16.
    return total > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(total);
}

int ParamParser::serialize(uint8_t* out) {
    if (out == nullptr) return 1;
    uint8_t* p = out;
    for (const yrk::MapNode<unsigned long, yrk::variant>* n = entries.first(); n != entries.end; n = n->next) {
        const yrk::variant& v = n->value;
        // Checked before this record is written, but the records before it are already in out when
        // -1 is returned.
        if (paramTagElementSize(v.tag) == 0) return -1;
        uint64_t bytes = valueBytes(v);
        uint64_t payload = alignedSize64(bytes);
        writeU64(p, n->key);
        p[8] = static_cast<uint8_t>(v.tag);
        p[9] = v.isArray ? 1 : 0;
        p[10] = 0;
        p[11] = 0;
        writeU32(p + 12, v.isArray ? v.count : 1u);
        writeU32(p + 16, static_cast<uint32_t>(payload));
        writeU32(p + 20, 0);
        // Clears the payload first so that the padding after the elements is zero and equal
        // entries give equal bytes.
        memset(p + kRecordHeaderSize, 0, payload);
        const void* src = v.isArray ? v.arrayData() : static_cast<const void*>(v.value);
        if (bytes != 0) memcpy(p + kRecordHeaderSize, src, bytes);
        p += kRecordHeaderSize + payload;
    }
    return 0;
}

int ParamParser::serialize(uint8_t* out, unsigned long capacity) {
    if (out == nullptr) return 1;
    // Compares the 64-bit total, not the clamped result of getSerializedModelSize.
    if (serializedBytes(entries) > capacity) return 1;
    return serialize(out);
}

int ParamParser::decode(uint8_t* blob, unsigned size) {
    if (blob == nullptr && size != 0) return -1;
    // Arrays of earlier entries point into the previous copy: keep it alive.
    if (blobCopy != nullptr) ownedBuffers.push_back(blobCopy);
    blobCopy = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
    // The entries are untouched here, and the previous copy already belongs to ownedBuffers, so
    // earlier arrays remain valid.
    if (blobCopy == nullptr) return -1;
    if (size != 0) memcpy(blobCopy, blob, size);

    uint64_t offset = 0;
    while (offset < size) {
        // Every record must lie wholly inside the blob, its elements inside
        // its payload; the payload keeps the next record 8-byte aligned so
        // the arrays handed to readers are aligned for every element type.
        if (size - offset < kRecordHeaderSize) return -1;
        const uint8_t* rec = blobCopy + offset;
        uint64_t key = readU64(rec);
        uint32_t tag = rec[8];
        uint32_t elemSize = paramTagElementSize(tag);
        if (elemSize == 0) return -1;
        uint8_t isArray = rec[9] != 0 ? 1 : 0;
        uint32_t count = readU32(rec + 12);
        uint64_t payload = readU32(rec + 16);
        // The header check above guarantees that this subtraction cannot wrap.
        if (payload % 8 != 0 || payload > size - offset - kRecordHeaderSize) return -1;
        // The count field of a scalar record is ignored. For arrays the 64-bit product keeps a
        // huge count from wrapping to a size that seems to fit.
        uint64_t bytes = static_cast<uint64_t>(elemSize) * (isArray ? count : 1u);
        if (bytes > payload) return -1;

        // Reached only after all checks, so a rejected record leaves no half-filled entry. Unlike
        // the set calls, a record replaces an entry already under its key, and of two records with
        // the same key the later one wins.
        yrk::variant& v = entries[key];
        if (isArray) {
            v.setArrayData(rec + kRecordHeaderSize);
            v.count = count;
        } else {
            memcpy(v.value, rec + kRecordHeaderSize, elemSize);
            v.count = 0;
        }
        v.tag = tag;
        v.elemSize = elemSize;
        v.isArray = isArray;
        // Three int16_t values take 6 bytes in a payload of 8, so the next record starts 32 bytes
        // further on.
        offset += kRecordHeaderSize + payload;
    }
    return 0;
}
