// A zeroed byte buffer whose start sits `offset` bytes after a 128-byte
// boundary, for records that are used in place.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

class AlignedBuffer {
public:
    explicit AlignedBuffer(size_t size, size_t offset = 0) : store_(size + offset + 128, 0), size_(size) {
        uintptr_t base = reinterpret_cast<uintptr_t>(store_.data());
        start_ = store_.data() + ((128 - base % 128) % 128) + offset;
    }
    AlignedBuffer(const std::vector<uint8_t>& bytes, size_t offset) : AlignedBuffer(bytes.size(), offset) {
        if (!bytes.empty()) memcpy(start_, bytes.data(), bytes.size());
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    uint8_t* data() { return start_; }
    size_t size() const { return size_; }

private:
    std::vector<uint8_t> store_;
    uint8_t* start_;
    size_t size_;
};
