// Stateful stream layers: Framer (123) collects single input frames into a
// window of `window` frames, as rows or as columns of its output, and asks
// the scheduler for more input (result 2) until the window is full; then it
// slides the window by `shift` frames. Its incremental form keeps a ring of
// slots instead. Accumulate (131) adds every input into its output and can
// keep the running mean in a second output.
//
// Every forward checks the extents it touches and returns 1 instead of
// reading or writing outside a buffer.
#pragma once

#include <stdint.h>

#include "nn/layer.h"

struct FramerLayer {
    Layer header;
    int32_t window;              // frames per window
    int32_t shift;               // frames the full window moves by
    uint32_t time_on_last_axis;  // non-zero: frames are columns
    int32_t position;            // next frame slot
    uint8_t reserved[8];
};

struct AccumulateLayer {
    Layer header;
    Tensor* mean_output;  // output entry 1, set by the loader
};

static_assert(sizeof(FramerLayer) == 120 && offsetof(FramerLayer, position) == 108, "Framer record");
static_assert(sizeof(AccumulateLayer) == 104, "Accumulate record");

#ifdef __cplusplus
extern "C" {
#endif

Layer* framer_new(void* buffer, uint32_t* size, uint32_t flags, int32_t window, int32_t shift,
                  uint32_t time_on_last_axis);
Layer* framer_load(uint8_t** cursor, LayerInfo* info);
int framer_init(Layer* layer);
int framer_forward(Layer* layer);
int framer_incremental_forward(Layer* layer);

Layer* accumulate_new(void* buffer, uint32_t* size, uint32_t flags);
Layer* accumulate_load(uint8_t** cursor, LayerInfo* info);
int accumulate_init(Layer* layer);
int accumulate_forward(Layer* layer);

// dst += src element by element over src's index tuples (float, or 8- and
// 32-bit integers with wrap-around; other types change nothing). The walk
// runs only when both tensors have the same shape and data type and their
// strides stay inside their buffers.
void accumulate(Tensor* dst, const Tensor* src);
// dst = src / n element by element under the same rules; integer division
// truncates and gives 0 when n is 0.
void divide_by_scalar(Tensor* dst, const Tensor* src, int32_t n);

#ifdef __cplusplus
}
#endif
