// The built-in layer registry: loader and name of every layer type, in id
// order. A layer family registers its loader by replacing nullptr on its
// line (and including its header below); a type whose loader is nullptr is
// not supported yet and fails the network load.
#include "nn/layer.h"

// Layer family headers: replace a family's placeholder line with its include.
#include "nn/layers/dense.h"

#include "nn/layers/conv.h"

#include "nn/layers/elementwise.h"

#include "nn/layers/activations.h"

#include "nn/layers/shape.h"

#include "nn/layers/pooling.h"

#include "nn/layers/quantize.h"

#include "nn/layers/binary.h"

#include "nn/layers/framer.h"

#include "nn/layers/selection.h"

#include "nn/layers/frontend_layers.h"

#include "nn/layers/recurrent.h"

#include "nn/layers/duration_layers.h"

namespace {

const LayerLoaderEntry kLoaders[LAYER_TYPE_COUNT] = {
    {100, conv_load},  // Conv: conv_load
    {101, ip_load},  // InnerProduct: ip_load
    {102, relu_load},  // Relu: relu_load
    {103, logsoftmax_load},  // LogSoftmax: logsoftmax_load
    {104, maxout_load},  // MaxOut: maxout_load
    {105, maxpool_load},  // MaxPool: maxpool_load
    {106, inputnormalize_load},  // InputNorm: inputnormalize_load
    {107, reshape_load},  // Reshape: reshape_load
    {108, lstm_load},  // LSTM: lstm_load
    {109, normalizer_load},  // FeatureNorm: normalizer_load
    {110, gru_load},  // GRU: gru_load
    {111, rnn_load},  // RNN: rnn_load
    {112, transpose_load},  // Transpose: transpose_load
    {113, hardtanh_load},  // HardTanh: hardtanh_load
    {114, batchnormalize_load},  // BatchNormalization: batchnormalize_load
    {115, quantize_load},  // Quantize: quantize_load
    {116, add_load},  // Add: add_load
    {117, matmul_load},  // MatMul: matmul_load
    {118, div_load},  // Div: div_load
    {119, no_op_load},  // Constant: no_op_load
    {120, no_op_load},  // NoOp: no_op_load
    {121, reducemean_load},  // ReduceMean: reducemean_load
    {122, feature_load},  // Feature: feature_load
    {123, framer_load},  // Framer: framer_load
    {124, slice_load},  // Slice: slice_load
    {125, shape_load},  // Shape: shape_load
    {126, squeeze_load},  // Squeeze: squeeze_load
    {127, unsqueeze_load},  // Unsqueeze: unsqueeze_load
    {128, mul_load},  // Mul: mul_load
    {129, max_load},  // Max: max_load
    {130, concat_load},  // Concat: concat_load
    {131, accumulate_load},  // Accumulate: accumulate_load
    {132, softmax_load},  // Softmax: softmax_load
    {133, tanh_load},  // Tanh: tanh_load
    {134, reduce_load},  // Reduce: reduce_load
    {135, conv1d_load},  // Conv1d: conv1d_load
    {136, sub_load},  // Sub: sub_load
    {137, pow_load},  // Pow: pow_load
    {138, clip_load},  // Clip: clip_load
    {139, sigmoid_load},  // Sigmoid: sigmoid_load
    {140, svdrnn_load},  // SVDRNN: svdrnn_load
    {141, gather_load},  // Gather: gather_load
    {142, log_load},  // Log: log_load
    {143, sqrt_load},  // Sqrt: sqrt_load
    {144, constantfill_load},  // ConstantFill: constantfill_load
    {145, smm_op_load},  // SmmOP: smm_op_load
    {146, fst_op_load},  // FstOP: fst_op_load
    {147, binaryquantize_load},  // BinaryQuantize: binaryquantize_load
    {148, binaryconv2d_load},  // BinaryConv2d: binaryconv2d_load
    {149, binaryip_load},  // BinaryIp: binaryip_load
    {150, exp_load},  // Exp: exp_load
    {151, hmm_op_load},  // HmmOP: hmm_op_load
    {152, clp_load},  // CLP: clp_load
    {153, gemm_load},  // Gemm: gemm_load
    {154, pcen_load},  // PCEN: pcen_load
    {155, binaryconcat_load},  // BinaryConcat: binaryconcat_load
};

const char* const kNames[LAYER_TYPE_COUNT] = {
    "Conv",
    "InnerProduct",
    "Relu",
    "LogSoftmax",
    "MaxOut",
    "MaxPool",
    "InputNorm",
    "Reshape",
    "LSTM",
    "FeatureNorm",
    "GRU",
    "RNN",
    "Transpose",
    "HardTanh",
    "BatchNormalization",
    "Quantize",
    "Add",
    "MatMul",
    "Div",
    "Constant",
    "NoOp",
    "ReduceMean",
    "Feature",
    "Framer",
    "Slice",
    "Shape",
    "Squeeze",
    "Unsqueeze",
    "Mul",
    "Max",
    "Concat",
    "Accumulate",
    "Softmax",
    "Tanh",
    "Reduce",
    "Conv1d",
    "Sub",
    "Pow",
    "Clip",
    "Sigmoid",
    "SVDRNN",
    "Gather",
    "Log",
    "Sqrt",
    "ConstantFill",
    "SmmOP",
    "FstOP",
    "BinaryQuantize",
    "BinaryConv2d",
    "BinaryIp",
    "Exp",
    "HmmOP",
    "CLP",
    "Gemm",
    "PCEN",
    "BinaryConcat",
};

}  // namespace

extern "C" {

const char* layer_name(uint32_t type) {
    const uint32_t i = type - LAYER_TYPE_FIRST;
    return i < LAYER_TYPE_COUNT ? kNames[i] : "Unknown";
}

int layer_get_all_loaders(const LayerLoaderEntry** table) {
    if (table) *table = kLoaders;
    return LAYER_TYPE_COUNT;
}

}  // extern "C"
