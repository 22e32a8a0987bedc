// Writes parameter blobs byte by byte from the record layout, independently
// of the library's serializer: each record is a 24-byte little-endian header
// {u64 key; u8 tag; u8 isArray; u16 0; u32 count; u32 payloadSize; u32 0}
// followed by the payload padded with zeros to a multiple of 8.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace test_support {

class ParamBlobWriter {
public:
    // Element size of a tag as the blob format defines it; 0 if unknown.
    static uint32_t elementSize(char tag);
    // h = h * 65599 + byte over the name's bytes.
    static uint64_t nameKey(const char* name);

    // A well-formed record: count elements of the tag's size from values.
    ParamBlobWriter& record(uint64_t key, char tag, bool isArray, uint32_t count, const void* values);
    // A record with every header field given as is, and payloadBytes bytes
    // of payload (for lying or truncated records).
    ParamBlobWriter& rawRecord(uint64_t key, uint8_t tag, uint8_t isArray, uint32_t count, uint32_t payloadSize,
                               const void* payload, size_t payloadBytes);
    // Appends raw bytes.
    ParamBlobWriter& bytes(const void* p, size_t n);

    template <typename T>
    ParamBlobWriter& scalar(uint64_t key, char tag, T value) {
        return record(key, tag, false, 1, &value);
    }
    template <typename T>
    ParamBlobWriter& array(uint64_t key, char tag, const std::vector<T>& values) {
        return record(key, tag, true, static_cast<uint32_t>(values.size()), values.data());
    }
    // A 128-byte string holding text, zero padded.
    static std::string fixedString(const char* text);

    const std::vector<uint8_t>& blob() const { return out_; }
    size_t size() const { return out_.size(); }

private:
    void put(uint64_t v, int bytes);
    std::vector<uint8_t> out_;
};

}  // namespace test_support
