/*
 * Collects tensor and layer records and lays them out as one little-endian network blob. Adding a
 * tensor returns its position, and the network's input and output lists and each layer's lists
 * refer to tensors by that number. build() then appends tensors, network inputs and outputs,
 * layers, scratch and extra space in that order, and fills in the header last. It changes nothing
 * in the writer, so a test can alter a public field and build again.
 */
#include "support/network_blob_writer.h"

#include <string.h>

namespace nnt {

namespace {

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Padding counts from the start of the blob, not of the item just written, so it aligns the next
// offset whatever came before.
void pad_to_8(std::vector<uint8_t>& b) {
    while (b.size() % 8) b.push_back(0);
}

// From an aligned offset, a 3-letter name takes 8 bytes and an 8-letter name takes 16, because the
// NUL no longer fits in the first 8.
void put_name(std::vector<uint8_t>& b, const std::string& name) {
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    pad_to_8(b);
}

// An Int32List of indices, then a TensorPtrList of the same count (zeros).
void put_refs(std::vector<uint8_t>& b, const std::vector<int32_t>& idx) {
    // Starting aligned, three indices take 8 bytes of count and zero word, 12 of indices, 4 of
    // padding, 8 for the second count and 24 zero bytes: 56 in all. An empty list still takes 16.
    put_u32(b, static_cast<uint32_t>(idx.size()));
    put_u32(b, 0);
    for (int32_t i : idx) put_u32(b, static_cast<uint32_t>(i));
    pad_to_8(b);
    put_u32(b, static_cast<uint32_t>(idx.size()));
    put_u32(b, 0);
    b.resize(b.size() + 8 * idx.size(), 0);
}

}  // namespace

std::vector<uint8_t> tensor_record(uint32_t flags, const std::vector<int32_t>& dims, int32_t data_type,
                                   const void* data) {
    const int32_t nd = static_cast<int32_t>(dims.size());
    // The call with a null buffer gives the size for rec. Both calls need the same arguments, or
    // the record may not fit the buffer.
    uint32_t n = tensor_new(nullptr, 0, flags, nd, dims.data(), nullptr, data_type, data);
    std::vector<uint8_t> rec(n, 0);
    tensor_new(rec.data(), static_cast<int32_t>(n), flags, nd, dims.data(), nullptr, data_type, data);
    return rec;
}

std::vector<uint8_t> binary_tensor_record(uint32_t flags, const std::vector<int32_t>& dims,
                                          const std::vector<int32_t>& align, int32_t data_type, const void* data) {
    const int32_t nd = static_cast<int32_t>(dims.size());
    uint32_t n = binarytensor_new(nullptr, 0, flags, nd, dims.data(), align.data(), data_type, data);
    std::vector<uint8_t> rec(n, 0);
    binarytensor_new(rec.data(), static_cast<int32_t>(n), flags, nd, dims.data(), align.data(), data_type, data);
    return rec;
}

int NetworkBlobWriter::addTensor(const std::string& name, std::vector<uint8_t> record) {
    tensors_.push_back({name, std::move(record), {}, {}});
    return static_cast<int>(tensors_.size()) - 1;
}

int NetworkBlobWriter::addFloat(const std::string& name, const std::vector<int32_t>& dims,
                                const std::vector<float>& values, uint32_t flags) {
    // Empty values become a null data pointer, which makes a tensor record without source data.
    return addTensor(name, tensor_record(flags, dims, DATATYPE_FLOAT32, values.empty() ? nullptr : values.data()));
}

int NetworkBlobWriter::addPlanned(const std::string& name, const std::vector<int32_t>& dims, uint32_t flags,
                                  int32_t data_type) {
    return addTensor(name, tensor_record(flags | TENSOR_FLAG_PLANNED, dims, data_type));
}

void NetworkBlobWriter::addLayer(const std::string& name, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
                                 std::vector<uint8_t> record) {
    layers_.push_back({name, std::move(record), std::move(inputs), std::move(outputs)});
}

std::vector<uint8_t> NetworkBlobWriter::build() const {
    std::vector<uint8_t> b(NETWORK_HEADER_SIZE, 0);
    put_u32(b, static_cast<uint32_t>(tensors_.size()));
    put_u32(b, 0);
    // These 16 bytes per tensor stay zero here; names and records follow after the whole block.
    b.resize(b.size() + 16 * tensors_.size(), 0);
    for (const Item& t : tensors_) {
        put_name(b, t.name);
        b.insert(b.end(), t.record.begin(), t.record.end());
    }
    put_refs(b, inputs_);
    put_refs(b, outputs_);
    put_u32(b, static_cast<uint32_t>(layers_.size()));
    put_u32(b, 0);
    b.resize(b.size() + 48 * layers_.size(), 0);
    for (const Item& l : layers_) {
        put_name(b, l.name);
        put_refs(b, l.inputs);
        put_refs(b, l.outputs);
        b.insert(b.end(), l.record.begin(), l.record.end());
    }
    // With the caller-scratch flag the blob carries no scratch bytes, yet the header still states
    // scratch_size. Both sizes must be non-negative, since the cast would turn -1 into a huge
    // length.
    if (!(flags & NETWORK_FLAG_CALLER_SCRATCH)) b.resize(b.size() + static_cast<size_t>(scratch_size), 0);
    b.resize(b.size() + static_cast<size_t>(extra_size), 0);

    // Built after the last append because the second word is the final blob size.
    const uint32_t head[9] = {NETWORK_START_CODE,
                              static_cast<uint32_t>(b.size()),
                              NETWORK_VERSION,
                              flags,
                              static_cast<uint32_t>(extra_size),
                              static_cast<uint32_t>(plan_mode),
                              static_cast<uint32_t>(scratch_size),
                              0,
                              0};
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(head[i] >> (8 * k));
    return b;
}

}  // namespace nnt
