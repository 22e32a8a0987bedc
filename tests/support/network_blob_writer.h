// Writes network blobs for tests: tensors through tensor_new and
// binarytensor_new, layers through their X_new functions, laid out as the
// network loader expects (names padded to 8, lists, records, scratch, extra).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "nn/layer.h"
#include "nn/network.h"
#include "nn/tensor.h"

namespace nnt {

// A tensor record made by tensor_new (dense source data, or none).
std::vector<uint8_t> tensor_record(uint32_t flags, const std::vector<int32_t>& dims, int32_t data_type,
                                   const void* data = nullptr);
// A binary tensor record made by binarytensor_new.
std::vector<uint8_t> binary_tensor_record(uint32_t flags, const std::vector<int32_t>& dims,
                                          const std::vector<int32_t>& align, int32_t data_type,
                                          const void* data = nullptr);

// A layer record made by an X_new function: fn(buffer, size) is called once
// to learn the size and once to write the record.
template <class NewFn>
std::vector<uint8_t> layer_record(NewFn fn) {
    uint32_t size = 0;
    fn(nullptr, &size);
    std::vector<uint8_t> rec(size, 0);
    fn(rec.data(), &size);
    return rec;
}

class NetworkBlobWriter {
public:
    // Returns the tensor's index.
    int addTensor(const std::string& name, std::vector<uint8_t> record);
    int addFloat(const std::string& name, const std::vector<int32_t>& dims, const std::vector<float>& values,
                 uint32_t flags = 0);
    int addPlanned(const std::string& name, const std::vector<int32_t>& dims, uint32_t flags = 0,
                   int32_t data_type = DATATYPE_FLOAT32);
    void setInputs(std::vector<int32_t> indices) { inputs_ = std::move(indices); }
    void setOutputs(std::vector<int32_t> indices) { outputs_ = std::move(indices); }
    void addLayer(const std::string& name, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
                  std::vector<uint8_t> record);

    uint32_t flags = NETWORK_FLAG_PLAN_BUFFERS;
    int32_t plan_mode = NETWORK_PLAN_SEQUENTIAL;
    int32_t scratch_size = 0;
    int32_t extra_size = 0;

    std::vector<uint8_t> build() const;

private:
    struct Item {
        std::string name;
        std::vector<uint8_t> record;
        std::vector<int32_t> inputs, outputs;
    };
    std::vector<Item> tensors_;
    std::vector<Item> layers_;
    std::vector<int32_t> inputs_, outputs_;
};

}  // namespace nnt
