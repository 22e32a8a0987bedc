// A rig that runs one network layer on its own: tensors and one layer record
// are built from a table, the layer is loaded through the built-in registry,
// initialised (planned tensors then get buffers of exactly their size, so the
// sanitizers see any access past them; one past the rig's limit, 64 MiB
// unless set, gets none), and run. What the engine logs under
// "Kelvo" is captured.
//
//   LayerRig rig;
//   int x = rig.add(rig_floats({1, 4}, {1, 2, 3, 4}));
//   int w = rig.add(rig_floats({3, 4}, {...}));
//   int b = rig.add(rig_floats({3}, {...}));
//   int y = rig.add(rig_planned({1, 3}));
//   rig.layer(rig_record([](void* p, uint32_t* n) { return ip_new(p, n, 0); }), {x, w, b}, {y});
//   rig.load(); rig.init(); rig.forward(); rig.floats(y);
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "nn/layer.h"
#include "nn/tensor.h"
#include "support/nn_log_capture.h"

struct RigTensor {
    std::vector<int32_t> dims;
    int32_t data_type = DATATYPE_FLOAT32;
    uint32_t flags = 0;          // TENSOR_FLAG_PLANNED: no data, a buffer after init
    std::vector<uint8_t> bytes;  // the data, elem_size x num_elems bytes (or none)
    std::vector<int32_t> align;  // binary tensors: the bit alignment of each dimension
};

// A float tensor with its values (missing values are 0).
RigTensor rig_floats(std::vector<int32_t> dims, const std::vector<float>& values);
// A tensor of any type with its raw bytes.
RigTensor rig_raw(std::vector<int32_t> dims, int32_t data_type, std::vector<uint8_t> bytes);
// A planned tensor: its buffer is placed after the layer's initialisation.
RigTensor rig_planned(std::vector<int32_t> dims, int32_t data_type = DATATYPE_FLOAT32);

// A binary tensor (DATATYPE_1BIT or DATATYPE_2BIT) with its packed bytes;
// planned when `planned` is set.
RigTensor rig_binary(std::vector<int32_t> dims, std::vector<int32_t> align, int32_t data_type,
                     std::vector<uint8_t> bytes, bool planned = false);

// The record an X_new function writes: make(buffer, &size) is called once
// without a buffer to learn the size, then with one.
template <class F>
std::vector<uint8_t> rig_record(F make) {
    uint32_t size = 0;
    make(nullptr, &size);
    std::vector<uint8_t> record(size);
    make(static_cast<void*>(record.data()), &size);
    return record;
}

class LayerRig {
public:
    LayerRig();
    ~LayerRig();
    LayerRig(const LayerRig&) = delete;
    LayerRig& operator=(const LayerRig&) = delete;

    // Adds a tensor; returns its index for the layer's lists.
    int add(const RigTensor& t);
    // The layer: its record and the tensor indices of its inputs and
    // outputs (-1 gives an empty entry).
    void layer(const std::vector<uint8_t>& record, const std::vector<int>& inputs, const std::vector<int>& outputs);

    // Loads the layer with the registry's loader for its type; nullptr when
    // the type has no loader or the loader refused the record.
    Layer* load();
    // The layer's init (layer_init when it has none), then buffers for the
    // planned tensors that have none yet. Returns init's result.
    int init();
    // One forward; -1 when the layer has no forward.
    int forward();
    // Largest planned buffer the rig places (a larger tensor keeps no buffer).
    void set_max_planned_bytes(int64_t bytes) { max_planned_ = bytes; }

    Layer* get() const { return layer_; }
    Tensor* tensor(int i) const;
    BinaryTensor* binary(int i) const { return reinterpret_cast<BinaryTensor*>(tensor(i)); }
    // The tensor's data as num_elems floats, or its raw data bytes (a binary
    // tensor's packed bytes).
    std::vector<float> floats(int i) const;
    std::vector<uint8_t> bytes(int i) const;
    void set_floats(int i, const std::vector<float>& values);

    const KelvoLog& log() const { return log_; }
    void clear_log() { log_.clear(); }
    // The messages logged under "Kelvo" since the last clear, one per line,
    // without their line ends.
    std::vector<std::string> kelvo() const;

private:
    struct Block;
    int add_binary(const RigTensor& t);
    TensorPtrList* make_list(const std::vector<int>& indices);
    KelvoLog log_;
    std::vector<std::unique_ptr<Block>> records_;  // tensor records, then the lists and the layer
    std::vector<std::unique_ptr<Block>> buffers_;  // buffers of planned tensors
    std::vector<Tensor*> tensors_;
    std::vector<std::string> names_;
    std::unique_ptr<TensorInfo[]> infos_;
    std::vector<uint8_t> layer_record_;
    std::vector<int> inputs_, outputs_;
    LayerInfo info_{};
    Layer* layer_ = nullptr;
    int64_t max_planned_ = int64_t(1) << 26;
};
