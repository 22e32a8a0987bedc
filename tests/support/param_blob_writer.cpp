/*
 * Builds a parameter blob by appending records to one growing buffer, with integers written low
 * byte first. record() computes sizes and padding and hands over to rawRecord(), which writes what
 * it is given unchecked, so tests can go there directly for malformed records. The appending calls
 * return the writer and can be chained.
 */
#include "support/param_blob_writer.h"

namespace test_support {

uint32_t ParamBlobWriter::elementSize(char tag) {
    switch (tag) {
    case 'c': case 'b': return 1;
    case 'h': case 'H': return 2;
    case 'i': case 'I': case 'f': return 4;
    case 'l': case 'L': case 'd': return 8;
    case 's': return 128;
    default: return 0;
    }
}

uint64_t ParamBlobWriter::nameKey(const char* name) {
    uint64_t h = 0;
    // Bytes are read as unsigned, so characters above 127 add 128 to 255. "ab" gives 97 * 65599 +
    // 98 = 6363201; long names wrap modulo 2^64.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = h * 65599u + *p;
    return h;
}

void ParamBlobWriter::put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

ParamBlobWriter& ParamBlobWriter::record(uint64_t key, char tag, bool isArray, uint32_t count, const void* values) {
    size_t n = static_cast<size_t>(elementSize(tag)) * count;
    // Three 'h' values are 6 bytes, padded to 8, and the header's payload size states the 8. An
    // unknown tag gives an empty payload but keeps count.
    size_t padded = (n + 7) / 8 * 8;
    std::vector<uint8_t> payload(padded, 0);
    if (n) memcpy(payload.data(), values, n);
    return rawRecord(key, static_cast<uint8_t>(tag), isArray ? 1 : 0, count, static_cast<uint32_t>(padded),
                     payload.data(), padded);
}

ParamBlobWriter& ParamBlobWriter::rawRecord(uint64_t key, uint8_t tag, uint8_t isArray, uint32_t count,
                                            uint32_t payloadSize, const void* payload, size_t payloadBytes) {
    put(key, 8);
    put(tag, 1);
    put(isArray, 1);
    put(0, 2);
    put(count, 4);
    put(payloadSize, 4);
    put(0, 4);
    return bytes(payload, payloadBytes);
}

ParamBlobWriter& ParamBlobWriter::bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
    return *this;
}

std::string ParamBlobWriter::fixedString(const char* text) {
    std::string s(128, '\0');
    size_t n = strlen(text);
    // Text of 128 bytes or more is cut and leaves no terminating NUL.
    memcpy(&s[0], text, n < 128 ? n : 128);
    return s;
}

}  // namespace test_support
