/*
 * Checks the layer registry and the helpers that create, load and initialize layer records. A
 * record starts as raw bytes: it is created at a given size, then loaded through a cursor that
 * each loader must leave at the record's end, and then initialized, which may reshape its output
 * tensor. The tests work on stack buffers filled with marker bytes, so that writes outside a
 * record or pointers kept from a stored one show up. Refused calls are recognized by a null result
 * and by the assertion text in the captured log.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "nn/layer.h"
#include "support/aligned_buffer.h"
#include "support/nn_log_capture.h"

namespace {

// The ids run from 100 to 155 without a gap, which makes 56 entries, and table[i] holds id 100 +
// i. The ids 99 and 156 lie just outside.
TEST(LayerRegistry, NamesAndTable) {
    EXPECT_STREQ(layer_name(100), "Conv");
    EXPECT_STREQ(layer_name(119), "Constant");
    EXPECT_STREQ(layer_name(120), "NoOp");
    EXPECT_STREQ(layer_name(154), "PCEN");
    EXPECT_STREQ(layer_name(155), "BinaryConcat");
    EXPECT_STREQ(layer_name(99), "Unknown");
    EXPECT_STREQ(layer_name(156), "Unknown");
    EXPECT_STREQ(layer_name(0), "Unknown");

    const LayerLoaderEntry* table = nullptr;
    ASSERT_EQ(layer_get_all_loaders(&table), 56);
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < 56; ++i) EXPECT_EQ(table[i].id, static_cast<uint64_t>(100 + i));
    // Constant and NoOp share one loader.
    EXPECT_EQ(table[19].loader, table[20].loader);
}

TEST(Layer, NewRecordReportsItsSize) {
    KelvoLog log;
    alignas(8) uint8_t buf[128];
    memset(buf, 0x77, sizeof buf);
    uint32_t size = 64;
    // Too little room: the size needed is written back and the buffer is not touched.
    EXPECT_EQ(layer_new_record(buf, &size, 104, 0x3, 117), nullptr);
    EXPECT_EQ(size, 104u);
    EXPECT_EQ(buf[0], 0x77);
    size = 0;
    // A null buffer with size 0 asks only for the size, and nothing is logged as an error.
    EXPECT_EQ(layer_new_record(nullptr, &size, 104, 0, 117), nullptr);
    EXPECT_EQ(size, 104u);
    size = 128;
    Layer* l = layer_new_record(buf, &size, 104, 0x3, 117);
    ASSERT_EQ(l, reinterpret_cast<Layer*>(buf));
    EXPECT_EQ(size, 104u);
    EXPECT_EQ(l->type, 117u);
    EXPECT_EQ(l->size, 104u);
    EXPECT_EQ(l->flags, 0x3u);
    EXPECT_EQ(l->param, 0u);
    EXPECT_EQ(l->forward, nullptr);
    // The record is cleared up to its last byte, 103, and the byte after it keeps its marker.
    EXPECT_EQ(buf[103], 0);
    EXPECT_EQ(buf[104], 0x77);
    EXPECT_EQ(log.count(), 0u);

    EXPECT_EQ(layer_new_record(buf, nullptr, 104, 0, 117), nullptr);
    EXPECT_TRUE(log.hasAssert("size"));
    size = 128;
    // 100 is more than the 96-byte header but not a multiple of 8, so it is refused even though
    // the buffer has room.
    EXPECT_EQ(layer_new_record(buf, &size, 100, 0, 117), nullptr);
    EXPECT_TRUE(log.hasAssert("buffer && *size>=sizeof(Layer) && IS_ALIGNED(*size, 8)"));

    size = 96;
    Layer* bare = layer_new(buf, &size, 0x1, 120, 7);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->param, 7u);
    EXPECT_EQ(bare->size, 96u);
    EXPECT_TRUE(IS_INCREMENTAL(bare));
    log.clear();
    size = 90;
    EXPECT_EQ(layer_new(buf, &size, 0, 120, 0), nullptr);
    EXPECT_TRUE(log.hasAssert("buffer && *size>=sizeof(Layer) && IS_ALIGNED(*size, 8)"));
}

// A loader that forgets its last 8 bytes.
Layer* short_loader(uint8_t** cursor, LayerInfo* info) {
    // A null size limit is passed, so nothing inside the loader objects, and the wrong cursor has
    // to be noticed by its caller.
    Layer* l = layer_load_base(cursor, nullptr, info, layer_init, nullptr, nullptr);
    *cursor -= 8;
    return l;
}

Layer* exact_loader(uint8_t** cursor, LayerInfo* info) {
    return layer_load_sized(cursor, info, 104, layer_init, nullptr);
}

// One input and one output tensor with the lists that point to them. info and the lists hold
// addresses of members, so an object must stay where it was built.
struct TwoTensors {
    AlignedBuffer in{128}, out{128};
    Tensor* input;
    Tensor* output;
    TensorInfo infos[2];
    // Room for a list of one entry: the count padded to 8 bytes, then one 8-byte pointer.
    alignas(8) uint8_t inputs[16];
    alignas(8) uint8_t outputs[16];
    LayerInfo info;
    TwoTensors(uint32_t out_flags, int32_t out_type) {
        const int32_t di[3] = {2, 3, 4};
        const int32_t dout[1] = {1};
        tensor_new(in.data(), 128, TENSOR_FLAG_PLANNED, 3, di, nullptr, DATATYPE_FLOAT32, nullptr);
        tensor_new(out.data(), 128, out_flags, 1, dout, nullptr, out_type, nullptr);
        input = reinterpret_cast<Tensor*>(in.data());
        output = reinterpret_cast<Tensor*>(out.data());
        infos[0] = {"in", input};
        infos[1] = {"out", output};
        TensorPtrList* li = reinterpret_cast<TensorPtrList*>(inputs);
        TensorPtrList* lo = reinterpret_cast<TensorPtrList*>(outputs);
        li->count = 1;
        li->plist[0] = &infos[0];
        lo->count = 1;
        lo->plist[0] = &infos[1];
        info = {"layer", nullptr, li, nullptr, lo, nullptr};
    }
};

TEST(Layer, LoadFillsTheHeaderAndChecksTheCursor) {
    KelvoLog log;
    TwoTensors tt(TENSOR_FLAG_PLANNED, DATATYPE_FLOAT32);
    alignas(8) uint8_t rec[104];
    memset(rec, 0xEE, sizeof rec);  // stored pointers are never trusted
    uint32_t size = sizeof rec;
    ASSERT_NE(layer_new_record(rec, &size, 104, 0, 120), nullptr);
    // Creating the record cleared the first fill, so the junk is written again over bytes 24 to
    // 95, behind the type and size fields that loading needs.
    memset(rec + 24, 0xEE, 72);
    uint8_t* cur = rec;
    Layer* l = layer_load(&cur, &tt.info, exact_loader);
    ASSERT_EQ(l, reinterpret_cast<Layer*>(rec));
    EXPECT_EQ(cur, rec + 104);
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(l->prev, nullptr);
    EXPECT_EQ(l->next, nullptr);
    EXPECT_EQ(l->reserved, nullptr);
    EXPECT_EQ(l->init, &layer_init);
    EXPECT_EQ(l->input, tt.input);
    EXPECT_EQ(l->output, tt.output);
    EXPECT_EQ(l->inputs, tt.info.inputs);

    cur = rec;
    layer_load(&cur, &tt.info, short_loader);
    EXPECT_TRUE(log.hasAssert("buffer == buffer_end"));
    EXPECT_EQ(cur, rec + 96);  // where the loader left it

    // A record shorter than its type's record is refused.
    log.clear();
    // 96 is enough for a bare layer but not for the 104 bytes this loader expects.
    l->size = 96;
    cur = rec;
    EXPECT_EQ(exact_loader(&cur, &tt.info), nullptr);
    EXPECT_EQ(cur, rec);
    EXPECT_GT(log.count(), 0u);
}

TEST(Layer, InitWithSameOutputType) {
    // A planned output takes the input's shape 2 x 3 x 4 but keeps its own type; an output that is
    // not planned keeps its shape. The frame and row counters go back to 0 in both cases.
    for (bool planned : {false, true}) {
        SCOPED_TRACE(planned);
        TwoTensors tt(planned ? TENSOR_FLAG_PLANNED : 0, DATATYPE_INT16);
        alignas(8) uint8_t rec[96] = {};
        Layer* l = reinterpret_cast<Layer*>(rec);
        l->size = 96;
        l->input = tt.input;
        l->output = tt.output;
        l->frames = 5;
        tt.output->rows = 3;
        EXPECT_EQ(layer_init_with_same_output_type(l), 0);
        EXPECT_EQ(l->frames, 0);
        EXPECT_EQ(tt.output->rows, 0);
        if (planned) {
            EXPECT_EQ(tt.output->ndim, 3);
            EXPECT_EQ(tt.output->num_elems, 24);
            // 3 x 4 elements of 2 bytes; with the input's 4-byte floats it would be 48.
            EXPECT_EQ(tt.output->strides[0], 24);  // int16 strides, not the input's float ones
            EXPECT_EQ(tt.output->strides[2], 2);
        } else {
            EXPECT_EQ(tt.output->ndim, 1);
            EXPECT_EQ(tt.output->dims[0], 1);
        }
    }
}

}  // namespace
