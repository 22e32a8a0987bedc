/*
 * Builds tensors and a single layer in memory, runs the layer and reads the results back. The
 * order is add for the tensors, layer for the record and its tensor indices, then load, init and
 * forward. Memory for records and pointer lists is held in records_, and the data of planned
 * tensors in buffers_; tensors_, infos_ and layer_ refer to one another by raw pointers into such
 * memory, so it has to outlive them.
 */
#include "support/layer_rig.h"

#include <stdlib.h>
#include <string.h>

// One allocation of exactly `size` bytes at the given alignment.
struct LayerRig::Block {
    // The memory is zeroed, and a size of 0 still takes one byte so that data is not null. The
    // alignment must be a power of two and a multiple of the pointer size, as posix_memalign
    // demands.
    Block(size_t size, size_t align) {
        void* p = nullptr;
        if (posix_memalign(&p, align, size ? size : 1) != 0) p = nullptr;
        data = static_cast<uint8_t*>(p);
        if (data) memset(data, 0, size ? size : 1);
    }
    ~Block() { free(data); }
    // A copy would free the same memory twice.
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    uint8_t* data;
};

// Any dimension of 0 or less gives an empty tensor. Missing values stay zero and surplus ones are
// dropped: dims {2, 3} with four values give 24 bytes, the last 8 of them zero.
RigTensor rig_floats(std::vector<int32_t> dims, const std::vector<float>& values) {
    RigTensor t;
    t.dims = std::move(dims);
    size_t n = 1;
    for (int32_t d : t.dims) n *= d > 0 ? static_cast<size_t>(d) : 0;
    t.bytes.assign(n * 4, 0);
    if (!values.empty() && n > 0) memcpy(t.bytes.data(), values.data(), (values.size() < n ? values.size() : n) * 4);
    return t;
}

RigTensor rig_raw(std::vector<int32_t> dims, int32_t data_type, std::vector<uint8_t> bytes) {
    RigTensor t;
    t.dims = std::move(dims);
    t.data_type = data_type;
    t.bytes = std::move(bytes);
    return t;
}

// Carries no bytes; the rig's init gives such a tensor its buffer.
RigTensor rig_planned(std::vector<int32_t> dims, int32_t data_type) {
    RigTensor t;
    t.dims = std::move(dims);
    t.data_type = data_type;
    t.flags = TENSOR_FLAG_PLANNED;
    return t;
}

// The align list may be shorter than dims, since add_binary fills it up.
RigTensor rig_binary(std::vector<int32_t> dims, std::vector<int32_t> align, int32_t data_type,
                     std::vector<uint8_t> bytes, bool planned) {
    RigTensor t;
    t.dims = std::move(dims);
    t.align = std::move(align);
    t.data_type = data_type;
    t.flags = TENSOR_FLAG_BINARY_TENSOR | (planned ? TENSOR_FLAG_PLANNED : 0u);
    t.bytes = std::move(bytes);
    return t;
}

LayerRig::LayerRig() = default;
LayerRig::~LayerRig() = default;

// Returns the tensor's index, which layer and the accessors take. An index is used up even when no
// record can be made; its slot is then null, so later tensors keep their numbers.
int LayerRig::add(const RigTensor& t) {
    if (t.flags & TENSOR_FLAG_BINARY_TENSOR) return add_binary(t);
    const int32_t ndim = static_cast<int32_t>(t.dims.size());
    const bool planned = (t.flags & TENSOR_FLAG_PLANNED) != 0;
    const int32_t es = datatype_size(t.data_type);
    int64_t n = 1;
    for (int32_t d : t.dims) n *= d;
    // The data as written: the given bytes, padded or cut to the tensor's size.
    std::vector<uint8_t> data(planned || n < 0 ? 0 : static_cast<size_t>(n * es), 0);
    if (!data.empty() && !t.bytes.empty())
        memcpy(data.data(), t.bytes.data(), t.bytes.size() < data.size() ? t.bytes.size() : data.size());
    // With a null buffer the call only yields the size needed. The second call below must pass the
    // same shape, type and flags to match it.
    const uint32_t size = tensor_new(nullptr, 0, t.flags, ndim, t.dims.data(), nullptr, t.data_type, nullptr);
    tensors_.push_back(nullptr);
    names_.push_back("t" + std::to_string(tensors_.size() - 1));
    if (size == 0) return static_cast<int>(tensors_.size()) - 1;
    // Each record sits in its own heap block, so pointers into it stay valid while records_ grows.
    records_.emplace_back(new Block(size, 128));
    uint8_t* rec = records_.back()->data;
    tensor_new(rec, static_cast<int32_t>(size), t.flags, ndim, t.dims.data(), nullptr, t.data_type,
               data.empty() ? nullptr : data.data());
    // The loader takes the cursor by address, so it gets a copy and rec is kept.
    uint8_t* cursor = rec;
    tensors_.back() = tensor_load(&cursor);
    return static_cast<int>(tensors_.size()) - 1;
}

int LayerRig::add_binary(const RigTensor& t) {
    const int32_t ndim = static_cast<int32_t>(t.dims.size());
    std::vector<int32_t> align = t.align;
    // Missing alignments become 1 and surplus ones are cut, so the array matches ndim.
    align.resize(t.dims.size(), 1);
    const uint32_t size =
        binarytensor_new(nullptr, 0, t.flags, ndim, t.dims.data(), align.data(), t.data_type, nullptr);
    tensors_.push_back(nullptr);
    names_.push_back("t" + std::to_string(tensors_.size() - 1));
    if (size == 0) return static_cast<int>(tensors_.size()) - 1;
    records_.emplace_back(new Block(size, 128));
    uint8_t* rec = records_.back()->data;
    binarytensor_new(rec, static_cast<int32_t>(size), t.flags, ndim, t.dims.data(), align.data(), t.data_type,
                     nullptr);
    BinaryTensor* b = reinterpret_cast<BinaryTensor*>(rec);
    // The bytes are copied in behind the header as they stand, in the tensor's own packed layout,
    // and cut to its data size. A planned tensor gets none.
    if (!(t.flags & TENSOR_FLAG_PLANNED) && !t.bytes.empty() && b->data_bytes > 0)
        memcpy(rec + BINARYTENSOR_HEADER_SIZE, t.bytes.data(),
               t.bytes.size() < static_cast<size_t>(b->data_bytes) ? t.bytes.size() : b->data_bytes);
    uint8_t* cursor = rec;
    // Both kinds share tensors_, so IS_BINARY_TENSOR must be checked before fields of a plain
    // Tensor are used.
    tensors_.back() = reinterpret_cast<Tensor*>(binarytensor_load(&cursor));
    return static_cast<int>(tensors_.size()) - 1;
}

// Only stores the arguments; the record is parsed and the indices are resolved in load.
void LayerRig::layer(const std::vector<uint8_t>& record, const std::vector<int>& inputs,
                     const std::vector<int>& outputs) {
    layer_record_ = record;
    inputs_ = inputs;
    outputs_ = outputs;
}

// The list is an 8-byte head followed by 8-byte pointers, so three indices take 32 bytes. An index
// out of range becomes a null entry instead of an error. The entries point into infos_, which must
// therefore be built first.
TensorPtrList* LayerRig::make_list(const std::vector<int>& indices) {
    records_.emplace_back(new Block(8 + 8 * indices.size(), 8));
    TensorPtrList* list = reinterpret_cast<TensorPtrList*>(records_.back()->data);
    list->count = static_cast<int32_t>(indices.size());
    for (size_t i = 0; i < indices.size(); ++i) {
        const int k = indices[i];
        list->plist[i] = (k >= 0 && static_cast<size_t>(k) < tensors_.size()) ? &infos_[k] : nullptr;
    }
    return list;
}

Layer* LayerRig::load() {
    infos_.reset(new TensorInfo[tensors_.size() ? tensors_.size() : 1]);
    // This is a snapshot: tensors added after load are not in it.
    for (size_t i = 0; i < tensors_.size(); ++i) infos_[i] = TensorInfo{names_[i].c_str(), tensors_[i]};
    info_ = LayerInfo{};
    info_.name = "layer";
    info_.inputs = make_list(inputs_);
    info_.outputs = make_list(outputs_);
    // Anything shorter could not be read as a Layer header.
    if (layer_record_.size() < LAYER_HEADER_SIZE) return nullptr;
    records_.emplace_back(new Block(layer_record_.size(), 8));
    uint8_t* rec = records_.back()->data;
    memcpy(rec, layer_record_.data(), layer_record_.size());
    const Layer* header = reinterpret_cast<const Layer*>(rec);
    // What the network loader checks before it calls a layer's loader.
    if (header->size < LAYER_HEADER_SIZE || header->size % 8 != 0 || header->size > layer_record_.size()) return nullptr;
    const LayerLoaderEntry* table = nullptr;
    // The loader is found by the type in the record, and an unknown type makes load return null.
    const int count = layer_get_all_loaders(&table);
    LayerLoader loader = nullptr;
    for (int i = 0; i < count; ++i)
        if (table[i].id == header->type) loader = table[i].loader;
    if (loader == nullptr) return nullptr;
    uint8_t* cursor = rec;
    layer_ = layer_load(&cursor, &info_, loader);
    // Links the info back to its layer, only once loading has worked.
    if (layer_) info_.layer = layer_;
    return layer_;
}

// Prefers the layer's own init and falls back to layer_init. Planned tensors get their buffers
// even if that init fails, and its result is returned afterwards; -1 without a layer.
int LayerRig::init() {
    if (layer_ == nullptr) return -1;
    const int r = layer_->init ? layer_->init(layer_) : layer_init(layer_);
    // Buffers come after the layer's init, so they are sized by the tensors as that call leaves
    // them.
    for (Tensor* t : tensors_) {
        if (t == nullptr || !(t->flags & TENSOR_FLAG_PLANNED)) continue;
        if (IS_BINARY_TENSOR(t)) {
            BinaryTensor* b = reinterpret_cast<BinaryTensor*>(t);
            const int64_t bytes = binarytensor_size(b);
            // A tensor that already has data keeps it, so a repeated init does not replace
            // buffers. One with a negative size or one above max_planned_ is left without data.
            if (b->data != nullptr || bytes < 0 || bytes > max_planned_) continue;
            buffers_.emplace_back(new Block(static_cast<size_t>(bytes), 128));
            uint8_t* cursor = buffers_.back()->data;
            binarytensor_set_buffer(b, &cursor, bytes);
            continue;
        }
        if (t->data != nullptr) continue;
        const int64_t bytes = tensor_size(t);
        if (bytes < 0 || bytes > max_planned_) continue;
        buffers_.emplace_back(new Block(static_cast<size_t>(bytes), 128));
        uint8_t* cursor = buffers_.back()->data;
        tensor_set_buffer(t, &cursor, bytes);
    }
    return r;
}

// Gives -1 without calling anything if there is no layer or it has no forward.
int LayerRig::forward() {
    if (layer_ == nullptr || layer_->forward == nullptr) return -1;
    return layer_->forward(layer_);
}

Tensor* LayerRig::tensor(int i) const {
    return (i >= 0 && static_cast<size_t>(i) < tensors_.size()) ? tensors_[i] : nullptr;
}

// Copies raw bits without converting types. The count is held to the tensor's byte size: 10
// elements in 20 bytes give 5 floats, not a read past the end. Null, binary or dataless tensors
// give an empty vector.
std::vector<float> LayerRig::floats(int i) const {
    const Tensor* t = tensor(i);
    if (t == nullptr || IS_BINARY_TENSOR(t) || t->data == nullptr || t->num_elems < 0) return {};
    const int64_t n = t->num_elems * 4 <= tensor_size(t) ? t->num_elems : tensor_size(t) / 4;
    std::vector<float> v(static_cast<size_t>(n));
    if (!v.empty()) memcpy(v.data(), t->data, v.size() * 4);
    return v;
}

std::vector<uint8_t> LayerRig::bytes(int i) const {
    const Tensor* t = tensor(i);
    if (t != nullptr && IS_BINARY_TENSOR(t)) {
        const BinaryTensor* b = reinterpret_cast<const BinaryTensor*>(t);
        // Binary tensors use their own data_bytes here, not tensor_size.
        if (b->data == nullptr || b->data_bytes <= 0) return {};
        const uint8_t* p = static_cast<const uint8_t*>(b->data);
        return std::vector<uint8_t>(p, p + b->data_bytes);
    }
    if (t == nullptr || t->data == nullptr) return {};
    const uint8_t* p = static_cast<const uint8_t*>(t->data);
    return std::vector<uint8_t>(p, p + tensor_size(t));
}

// Surplus values are cut to the tensor's size, and with fewer values the rest of the data is left
// unchanged. Null, binary or dataless tensors are skipped silently, so planned ones need init
// first.
void LayerRig::set_floats(int i, const std::vector<float>& values) {
    Tensor* t = tensor(i);
    if (t == nullptr || IS_BINARY_TENSOR(t) || t->data == nullptr) return;
    const size_t n = values.size() * 4 <= static_cast<size_t>(tensor_size(t)) ? values.size() : tensor_size(t) / 4;
    if (n > 0) memcpy(t->data, values.data(), n * 4);
}

// Picks the log lines that start with the head and strips it: "6 Kelvo: abc" gives "abc".
std::vector<std::string> LayerRig::kelvo() const {
    std::vector<std::string> lines;
    const std::string text = log_.text();
    const std::string head = "6 Kelvo: ";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline still counts; pos then passes the end and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (line.compare(0, head.size(), head) == 0) lines.push_back(line.substr(head.size()));
        pos = end + 1;
    }
    return lines;
}
