// Recurrent layers, one time step per forward: RNN (111), SVDRNN (140, an
// RNN whose two weight matrices are products of low-rank factors), GRU (110)
// and LSTM (108). Input 0 is the frame x; the output is the hidden state h,
// read as the previous state at the start of a step and overwritten with the
// new one; the LSTM cell and every working vector are further inputs. All
// products are float products through dw_sgemm (N = 1) with the transposition
// flags of the layer's flags 0x2, 0x4, 0x8.
//
// Inputs (after x):
//   RNN concat (layout 0, at least 5 inputs): 1 weight H x (H + I),
//     2 concat [h; x], 3 bias (optional).
//   RNN vanilla (layout 1, 9 inputs): 1 W (H x I), 2 R (H x H), 3 bias_x,
//     4 bias_h, 5 initial h (optional), 6 input product, 8 state product.
//   SVDRNN (17 inputs): 1 hidden, 2 output32, 3 weight_h_p (R x H),
//     4 buf_h_p_32, 5 buf_h_p, 6 bias_h_p, 7 weight_h_z (H x R), 8 buf_h_z,
//     9 bias_h_z, 10 weight_i_p (R x I), 11 buf_i_p_32, 12 buf_i_p,
//     13 bias_i_p, 14 weight_i_z (H x R), 15 buf_i_z, 16 bias_i_z.
//   GRU (8 inputs): 1 gate weights 2H x (H + I), 2 gate bias, 3 candidate
//     weights H x (H + I), 4 candidate bias, 5 candidate, 6 gates, 7 concat.
//   LSTM concat (layout 0, 6 or 10 inputs): 1 weights 4H x (H + I), 2 bias
//     (optional), 3 cell c, 4 gates (4H, or 12H keeping the raw gates),
//     5 concat. Gate blocks g, i, o, f.
//   LSTM vanilla (layout 1, 13 inputs): 1 W [1, 4H, I], 2 R [1, 4H, H],
//     3 bias_x, 4 bias_h, 5 initial h, 6 initial c, 8 cell c, 9 input gates,
//     10 state gates, 12 sum vector (12H, optional). Gate blocks i, o, f, g.
//
// Biases are optional everywhere (absent or empty: none). The initialisers
// log shape mismatches and refuse them (1), as they do a missing required
// tensor; the forwards check every extent they touch and return 1 instead of
// reading or writing outside a buffer.
#pragma once

#include <stdint.h>

#include "nn/layer.h"

#define RNN_LAYOUT_CONCAT 0
#define RNN_LAYOUT_VANILLA 1

#define RNN_ACTIVATION_RELU 1

struct RnnLayer {
    Layer header;
    int32_t num_nodes;   // H
    int32_t num_inputs;  // I
    int32_t activation;  // 1 ReLU, otherwise tanh
    int32_t layout_type;
    Tensor* tensors[16];  // input entries 1-16, set by the loader
};

struct SvdRnnLayer {
    Layer header;
    int32_t num_nodes;
    int32_t num_inputs;
    int32_t activation;
    int32_t svd_rank;  // R
    Tensor* tensors[16];
};

struct GruLayer {
    Layer header;
    int32_t num_nodes;
    int32_t num_inputs;
    Tensor* tensors[7];
};

struct LstmLayer {
    Layer header;
    int32_t num_nodes;
    int32_t num_inputs;
    int32_t layout_type;
    int32_t reserved;
    Tensor* tensors[4];  // input entries 1-4
};

static_assert(sizeof(RnnLayer) == 240 && offsetof(RnnLayer, tensors) == 112, "RNN record");
static_assert(sizeof(SvdRnnLayer) == 240 && offsetof(SvdRnnLayer, svd_rank) == 108, "SVDRNN record");
static_assert(sizeof(GruLayer) == 160 && offsetof(GruLayer, tensors) == 104, "GRU record");
static_assert(sizeof(LstmLayer) == 144 && offsetof(LstmLayer, layout_type) == 104 && offsetof(LstmLayer, tensors) == 112,
              "LSTM record");

#ifdef __cplusplus
extern "C" {
#endif

Layer* rnn_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
               int32_t activation, int32_t layout);
Layer* rnn_load(uint8_t** cursor, LayerInfo* info);
Layer* rnn_load_concat(uint8_t** cursor, LayerInfo* info);
Layer* rnn_load_vanilla(uint8_t** cursor, LayerInfo* info);
int rnn_init_concat(Layer* layer);
int rnn_init_vanilla(Layer* layer);
int rnn_concat_forward(Layer* layer);
int rnn_vanilla_forward(Layer* layer);

Layer* svdrnn_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs,
                  int32_t activation, int32_t rank);
Layer* svdrnn_load(uint8_t** cursor, LayerInfo* info);
int svdrnn_init(Layer* layer);
int svdrnn_forward(Layer* layer);

Layer* gru_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs);
Layer* gru_load(uint8_t** cursor, LayerInfo* info);
int gru_init(Layer* layer);
int gru_forward(Layer* layer);

Layer* lstm_new(void* buffer, uint32_t* size, uint32_t flags, int32_t num_nodes, int32_t num_inputs, int32_t layout);
Layer* lstm_load(uint8_t** cursor, LayerInfo* info);
Layer* lstm_load_concat(uint8_t** cursor, LayerInfo* info);
Layer* lstm_load_vanilla(uint8_t** cursor, LayerInfo* info);
int lstm_init_concat(Layer* layer);
int lstm_init_vanilla(Layer* layer);
int lstm_concat_forward(Layer* layer);
int lstm_vanilla_forward(Layer* layer);

// C = W x with M = DIM_H(W) (1 for a 1-D W), K = DIM_W(W), N = 1, then the
// first M bias values added when the bias has elements. A non-float C is
// logged. Returns 0, or 1 (nothing written) when a tensor is missing or does
// not hold what the product reads or writes.
int rnn_do_gemm(int transA, int transB, int transC, const Tensor* W, const Tensor* x, const Tensor* bias, Tensor* C);

// The state a recurrent layer carries from one frame to the next (h, and
// the LSTM cell) must keep its buffer between forwards, which ping-pong
// planning does not give a planned tensor. Returns 0 for a layer of another
// type or whose state is stored in the blob; logs and returns 1 otherwise.
int recurrent_check_stored_state(const Layer* layer);

#ifdef __cplusplus
}
#endif
