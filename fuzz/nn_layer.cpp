// One network layer of a fuzz-chosen type with fuzzed parameters, tensors
// and tensor lists, built in the layer rig: load, init and three forwards.
// Layer families add their types to kTypes.
//
// Input: a type selector, the header flags, one byte per 4-byte parameter
// field (small values, or 0xF0 and above for the next four raw bytes), then
// the tensors (count, and per tensor its rank, dims, type and planned bit),
// the input and output lists, and a seed for the tensor data. A tensor kind
// with bits 0x38 set is a binary tensor (1 or 2 bits, alignments of 1, 8 or
// 64 bits per dimension).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "nn/layer.h"
#include "nn/layers/conv.h"
#include "nn/layers/dense.h"
#include "nn/layers/duration_layers.h"
#include "nn/layers/activations.h"
#include "nn/layers/binary.h"
#include "nn/layers/elementwise.h"
#include "nn/layers/framer.h"
#include "nn/layers/frontend_layers.h"
#include "nn/layers/pooling.h"
#include "nn/layers/quantize.h"
#include "nn/layers/recurrent.h"
#include "nn/layers/selection.h"
#include "nn/layers/shape.h"
#include "support/duration_model_writer.h"
#include "support/fst_writer.h"
#include "support/layer_rig.h"

namespace {

struct FuzzLayerType {
    uint32_t type;
    uint32_t record_size;
    uint32_t fuzzed_fields = 0;  // 4-byte fields after the header that are fuzzed; 0: all
    uint32_t max_inputs = 0;     // 0: up to 6
};

const FuzzLayerType kTypes[] = {
    {LAYER_TYPE_CONV, sizeof(ConvLayer)},
    {LAYER_TYPE_CONV1D, sizeof(Conv1dLayer)},
    {LAYER_TYPE_INNER_PRODUCT, sizeof(InnerProductLayer)},
    {LAYER_TYPE_MAT_MUL, sizeof(MatMulLayer)},
    {LAYER_TYPE_GEMM, sizeof(GemmLayer)},
    {LAYER_TYPE_QUANTIZE, sizeof(QuantizeLayer)},
    {LAYER_TYPE_ADD, sizeof(BinaryLayer)},
    {LAYER_TYPE_SUB, sizeof(BinaryLayer)},
    {LAYER_TYPE_MUL, sizeof(BinaryLayer)},
    {LAYER_TYPE_DIV, sizeof(BinaryLayer)},
    {LAYER_TYPE_POW, sizeof(BinaryLayer)},
    {LAYER_TYPE_MAX, 248},  // room for two inputs' lists
    {LAYER_TYPE_MAX, 312},  // three inputs
    {LAYER_TYPE_RELU, sizeof(Layer)},
    {LAYER_TYPE_TANH, sizeof(Layer)},
    {LAYER_TYPE_SIGMOID, sizeof(Layer)},
    {LAYER_TYPE_LOG, sizeof(Layer)},
    {LAYER_TYPE_SQRT, sizeof(Layer)},
    {LAYER_TYPE_EXP, sizeof(Layer)},
    {LAYER_TYPE_MAX_OUT, sizeof(Layer)},
    {LAYER_TYPE_HARD_TANH, sizeof(HardTanhLayer)},
    {LAYER_TYPE_CLIP, sizeof(ClipLayer)},
    {LAYER_TYPE_SOFTMAX, sizeof(SoftmaxLayer)},
    {LAYER_TYPE_LOG_SOFTMAX, sizeof(SoftmaxLayer)},
    {LAYER_TYPE_RESHAPE, sizeof(ReshapeLayer)},
    {LAYER_TYPE_SQUEEZE, sizeof(SqueezeLayer)},
    {LAYER_TYPE_UNSQUEEZE, sizeof(SqueezeLayer)},
    {LAYER_TYPE_SHAPE, sizeof(Layer)},
    {LAYER_TYPE_NO_OP, sizeof(Layer)},
    {LAYER_TYPE_CONSTANT, sizeof(Layer)},
    {LAYER_TYPE_CONSTANT_FILL, sizeof(ConstantFillLayer) + 8 + 24},
    {LAYER_TYPE_MAX_POOL, sizeof(MaxPoolLayer)},
    {LAYER_TYPE_REDUCE_MEAN, sizeof(ReduceMeanLayer)},
    {LAYER_TYPE_REDUCE, sizeof(ReduceLayer)},
    {LAYER_TYPE_BATCH_NORMALIZATION, sizeof(BatchNormLayer)},
    {LAYER_TYPE_INPUT_NORM, sizeof(InputNormLayer)},
    {LAYER_TYPE_FRAMER, sizeof(FramerLayer)},
    {LAYER_TYPE_ACCUMULATE, sizeof(AccumulateLayer)},
    {LAYER_TYPE_TRANSPOSE, 120},  // a permutation of up to two entries
    {LAYER_TYPE_TRANSPOSE, 136},  // up to six
    {LAYER_TYPE_SLICE, sizeof(SliceLayer) + 24 + 24},  // three lists, six items
    {LAYER_TYPE_GATHER, sizeof(GatherLayer)},
    {LAYER_TYPE_CONCAT, 256},  // two inputs' lists
    {LAYER_TYPE_CONCAT, 320},  // three
    {LAYER_TYPE_BINARY_QUANTIZE, sizeof(BinaryQuantizeLayer)},
    {LAYER_TYPE_BINARY_IP, sizeof(BinaryIpLayer)},
    {LAYER_TYPE_BINARY_CONV2D, sizeof(BinaryConv2dLayer)},
    {LAYER_TYPE_BINARY_CONCAT, sizeof(BinaryConcatLayer)},
    {LAYER_TYPE_RNN, sizeof(RnnLayer), 0, 10},
    {LAYER_TYPE_SVDRNN, sizeof(SvdRnnLayer), 0, 17},
    {LAYER_TYPE_GRU, sizeof(GruLayer), 0, 8},
    {LAYER_TYPE_LSTM, sizeof(LstmLayer), 0, 13},
    {LAYER_TYPE_FEATURE, FEATURE_LAYER_SIZE, 2},  // mode and threshold; one frame per forward
    {LAYER_TYPE_PCEN, PCEN_LAYER_SIZE},
    {LAYER_TYPE_CLP, CLP_LAYER_SIZE},
    {LAYER_TYPE_FST_OP, FST_OP_LAYER_SIZE},
    {LAYER_TYPE_FEATURE_NORM, NORMALIZER_HEADER_SIZE + 8 * 4 * 3},  // kind 1, dim 3, window 2 fits
    {LAYER_TYPE_HMM_OP, DURATION_OP_LAYER_SIZE},
    {LAYER_TYPE_SMM_OP, DURATION_OP_LAYER_SIZE},
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= (uint32_t)byte() << (8 * i);
        return v;
    }
    // Mostly small values, sometimes any 32-bit value.
    int32_t field() {
        const uint8_t b = byte();
        return b >= 0xF0 ? (int32_t)word() : (int32_t)(b % 20) - 4;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// A decoder blob from the test writer with fuzzed sizes; the writer or the
// loader may still find it unusable.
std::vector<uint8_t> fuzzed_decoder(Reader& in) {
    tsm_test::FstSpec sp;
    sp.num_states = 3;
    sp.output_dim = 1 + in.byte() % 4;
    sp.isyms = {"<eps>", "_", "a", "b", "c"};
    sp.isyms.resize(1 + (size_t)sp.output_dim);
    sp.osyms = {"<eps>", "A", "B"};
    sp.arcs = {{0, 1 + in.byte() % sp.output_dim, 1, 0.0f, 1}, {1, 1 + in.byte() % sp.output_dim, 2, 0.0f, 2}};
    sp.finals = {2};
    sp.candidate_threshold = -5.0f;
    sp.wait_window = in.byte() % 3;
    sp.text_capacity = 1 + in.byte() % 16;
    sp.token_capacity = 1 + in.byte() % 8;
    sp.node_capacity = 1 + in.byte() % 8;
    sp.frame_capacity = 1 + in.byte() % 8;
    sp.result_capacity = 1 + in.byte() % 4;
    sp.mode = (in.byte() & 1) ? 1033 : 0;
    return tsm_test::write_fst_blob(sp);
}

// A three-state duration model with a few fuzzed fields.
std::vector<uint8_t> fuzzed_duration_model(Reader& in, bool hmm) {
    tsm_test::DurationModelSpec m = tsm_test::left_to_right_model(hmm);
    for (int k = in.byte() % 4; k > 0; --k) {
        const uint8_t which = in.byte() % 6;
        const int32_t v = in.field();
        if (which == 0) reinterpret_cast<int32_t*>(m.states.data())[in.byte() % 15] = v;
        if (which == 1) m.preds[in.byte() % m.preds.size()] = v;
        if (which == 2) m.finals[0] = v;
        if (which == 3) m.min_length = v;
        if (which == 4) m.countdown = v;
        if (which == 5) m.threshold = (float)v;
    }
    return tsm_test::write_duration_model(m);
}

const int32_t kDataTypes[] = {DATATYPE_FLOAT32, DATATYPE_FLOAT32, DATATYPE_FLOAT32, DATATYPE_INT8,
                              DATATYPE_UINT8,   DATATYPE_INT16,   DATATYPE_INT32,   DATATYPE_INT64};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const FuzzLayerType& lt = kTypes[in.byte() % (sizeof kTypes / sizeof kTypes[0])];
    const uint32_t flags = in.byte() & 0xF;

    std::vector<uint8_t> record(lt.record_size, 0);
    uint32_t rsize = lt.record_size;
    layer_new_record(record.data(), &rsize, lt.record_size, flags, lt.type);
    const uint32_t fuzzed_end = lt.fuzzed_fields ? LAYER_HEADER_SIZE + 4 * lt.fuzzed_fields : lt.record_size;
    for (uint32_t off = LAYER_HEADER_SIZE; off + 4 <= fuzzed_end; off += 4) {
        const int32_t v = in.field();
        memcpy(record.data() + off, &v, 4);
    }
    if (lt.type == LAYER_TYPE_FEATURE) reinterpret_cast<FeatureLayer*>(record.data())->frames_per_forward = 1;

    LayerRig rig;
    // Outputs stay small so that every run is quick; the layers refuse
    // tensors left without a buffer.
    rig.set_max_planned_bytes(64 * 1024);
    const int ntensors = 1 + in.byte() % 7;
    for (int t = 0; t < ntensors; ++t) {
        const int ndim = 1 + in.byte() % 4;
        std::vector<int32_t> dims(ndim);
        for (auto& d : dims) d = 1 + in.byte() % 8;
        if ((in.byte() & 0x7) == 0) dims[0] = 0;
        const uint8_t kind = in.byte();
        if ((kind & 0x38) == 0x38) {
            const int32_t type = (kind & 1) ? DATATYPE_2BIT : DATATYPE_1BIT;
            std::vector<int32_t> align(ndim);
            const int32_t kAligns[3] = {1, 8, 64};
            for (auto& a : align) a = kAligns[in.byte() % 3];
            const uint32_t seed = in.byte();
            std::vector<uint8_t> bits(4096);
            uint32_t s = seed;
            for (auto& v : bits) {
                s = s * 1103515245u + 12345u;
                v = (uint8_t)(s >> 16);
            }
            rig.add(rig_binary(dims, align, type, bits, (kind & 0x80) != 0));
            continue;
        }
        const int32_t type = kDataTypes[kind % 8];
        if (kind & 0x80) {
            rig.add(rig_planned(dims, type));
            continue;
        }
        size_t bytes = (size_t)datatype_size(type);
        for (int32_t d : dims) bytes *= (size_t)d;
        std::vector<uint8_t> values(bytes);
        uint32_t s = in.byte();
        for (auto& v : values) {
            s = s * 1103515245u + 12345u;
            v = (uint8_t)(s >> 16);
        }
        // Floats mostly in a plain range, with the raw bit patterns now and then.
        if (type == DATATYPE_FLOAT32 && !(kind & 0x40))
            for (size_t i = 0; i + 4 <= bytes; i += 4) {
                const float f = (float)(int8_t)values[i] / 16.0f;
                memcpy(&values[i], &f, 4);
            }
        rig.add(rig_raw(dims, type, values));
    }
    std::vector<int> inputs(in.byte() % ((lt.max_inputs ? lt.max_inputs : 6) + 1)), outputs(in.byte() % 4);
    // Index ntensors gives an empty entry.
    for (auto& i : inputs) i = (int)(in.byte() % (ntensors + 1));
    for (auto& o : outputs) o = (int)(in.byte() % (ntensors + 1));
    for (auto& i : inputs) i = i == ntensors ? -1 : i;
    for (auto& o : outputs) o = o == ntensors ? -1 : o;
    // Model-carrying types get a well-formed model as input 1 now and then.
    const bool duration = lt.type == LAYER_TYPE_HMM_OP || lt.type == LAYER_TYPE_SMM_OP;
    if ((lt.type == LAYER_TYPE_FST_OP || duration) && (in.byte() & 1)) {
        const std::vector<uint8_t> blob =
            duration ? fuzzed_duration_model(in, lt.type == LAYER_TYPE_HMM_OP) : fuzzed_decoder(in);
        if (inputs.size() < 2) inputs.resize(2, 0);
        inputs[1] = rig.add(rig_raw({(int32_t)blob.size()}, DATATYPE_UINT8, blob));
    }
    rig.layer(record, inputs, outputs);
    if (rig.load() == nullptr) return 0;
    rig.init();
    for (int f = 0; f < 3; ++f) rig.forward();
    return 0;
}
