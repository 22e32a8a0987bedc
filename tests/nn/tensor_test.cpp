/*
 * Checks the binary layout of tensor records and the functions that write, load and reshape them.
 * A record is built in an aligned buffer by tensor_new or binarytensor_new, which writes a header
 * and, unless the record is planned, the payload after it. Loading then validates the header,
 * points data at the payload and moves the cursor past the record. Planned records hold no payload
 * and receive their memory from the set_buffer functions. Several tests alter header bytes between
 * writing and loading, so the offsets and sizes used here are tied to the record layout.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "nn/tensor.h"
#include "support/aligned_buffer.h"
#include "support/nn_log_capture.h"

namespace {

// The returned pointer aims into buf, so buf must outlive it. The buffer must also be big enough
// for the whole record, because tensor_new returns the needed length even when it declines to
// write.
Tensor* make_float(AlignedBuffer& buf, uint32_t flags, std::vector<int32_t> dims, const float* data = nullptr) {
    uint32_t n = tensor_new(buf.data(), static_cast<int32_t>(buf.size()), flags, static_cast<int32_t>(dims.size()),
                            dims.data(), nullptr, DATATYPE_FLOAT32, data);
    EXPECT_GT(n, 0u);
    return reinterpret_cast<Tensor*>(buf.data());
}

TEST(Tensor, DenseRecordOf3x5Floats) {
    const int32_t dims[2] = {3, 5};
    // A call without a buffer only measures: 112 bytes of header plus 15 * 4 = 60 of data make
    // 172, rounded up to a multiple of 8 gives 176.
    EXPECT_EQ(tensor_new(nullptr, 0, 0, 2, dims, nullptr, DATATYPE_FLOAT32, nullptr), 176u);
    float v[15];
    for (int i = 0; i < 15; ++i) v[i] = static_cast<float>(i);
    AlignedBuffer buf(176);
    Tensor* t = make_float(buf, 0, {3, 5}, v);
    EXPECT_EQ(t->size, 176u);
    EXPECT_EQ(t->num_elems, 15);
    EXPECT_EQ(t->elem_size, 4);
    EXPECT_EQ(t->padding_size, 0);
    // Strides are in bytes: one row is 5 * 4 = 20.
    EXPECT_EQ(t->strides[0], 20);
    EXPECT_EQ(t->strides[1], 4);
    EXPECT_EQ(t->scale, 1);
    EXPECT_EQ(t->multiplier, 1);
    // Writing leaves data null although the payload is already in place at 112; tensor_load sets
    // the pointer.
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(memcmp(buf.data() + 112, v, sizeof v), 0);
    // Counts the payload only, without the header or the 4 bytes of rounding.
    EXPECT_EQ(tensor_size(t), 60);

    uint8_t* cur = buf.data();
    EXPECT_EQ(tensor_load(&cur), t);
    EXPECT_EQ(cur, buf.data() + 176);
    EXPECT_EQ(t->data, buf.data() + 112);
}

TEST(Tensor, PlannedRecordLengths) {
    KelvoLog log;
    const int32_t dims[2] = {4, 4};
    AlignedBuffer buf(256);
    memset(buf.data(), 0xAB, 256);
    // A planned record is just the header: the 64 bytes that 4x4 floats would take are not
    // counted. With 50 bytes the length is still returned, but the 0xAB fill must stay untouched.
    EXPECT_EQ(tensor_new(buf.data(), 50, TENSOR_FLAG_PLANNED, 2, dims, nullptr, DATATYPE_FLOAT32, nullptr), 112u);
    EXPECT_EQ(buf.data()[0], 0xAB);
    // A negative length must be compared as a signed number; read as unsigned, -1 would look like
    // a huge buffer and pass.
    EXPECT_EQ(tensor_new(buf.data(), -1, TENSOR_FLAG_PLANNED, 2, dims, nullptr, DATATYPE_FLOAT32, nullptr), 112u);
    EXPECT_EQ(buf.data()[0], 0xAB);
    EXPECT_TRUE(log.hasAssert("buffer_len>=total"));
    // ALIGN_128 normally reserves 128 bytes of padding, but without a payload there is nothing to
    // align, so the length stays 112.
    EXPECT_EQ(tensor_new(buf.data(), 256, TENSOR_FLAG_PLANNED | TENSOR_FLAG_ALIGN_128, 2, dims, nullptr,
                         DATATYPE_FLOAT32, nullptr),
              112u);
    Tensor* t = reinterpret_cast<Tensor*>(buf.data());
    EXPECT_EQ(t->size, 112u);
    EXPECT_EQ(t->padding_size, 0);
    EXPECT_EQ(t->strides[0], 16);
    EXPECT_EQ(buf.data()[112], 0xAB);  // nothing past the header
    uint8_t* cur = buf.data();
    ASSERT_EQ(tensor_load(&cur), t);
    EXPECT_EQ(t->data, nullptr);
}

TEST(Tensor, SourceStridesAreGatheredDensely) {
    // A 2x3 int16 view with a row pitch of 4 elements.
    const int16_t src[8] = {1, 2, 3, -1, 4, 5, 6, -1};
    const int32_t dims[2] = {2, 3};
    // Source strides are in bytes, so a pitch of 4 int16 elements is 8. The -1 entries lie in the
    // gaps and must not reach the record.
    const int32_t src_strides[2] = {8, 2};
    AlignedBuffer buf(128);
    // 112 + 6 * 2 = 124, rounded up to 128.
    ASSERT_EQ(tensor_new(buf.data(), 128, 0, 2, dims, src_strides, DATATYPE_INT16, src), 128u);
    const int16_t want[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(memcmp(buf.data() + 112, want, sizeof want), 0);

    // tensor_copy_data into a loaded tensor, int64 and int8 elements.
    const int32_t d3[3] = {2, 2, 2};
    AlignedBuffer b8(256);
    ASSERT_GT(tensor_new(b8.data(), 256, 0, 3, d3, nullptr, DATATYPE_INT8, nullptr), 0u);
    uint8_t* cur = b8.data();
    Tensor* t = tensor_load(&cur);
    ASSERT_NE(t, nullptr);
    const int8_t s8[16] = {0, 1, 9, 9, 2, 3, 9, 9, 4, 5, 9, 9, 6, 7, 9, 9};
    // Element [1][0][1] is read at 8 + 0 + 1 = 9, where s8 holds 5, and lands at dense index 4 + 0
    // + 1 = 5. The nines are gaps.
    const int32_t ss[3] = {8, 4, 1};
    tensor_copy_data(t, s8, ss);
    const int8_t w8[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(memcmp(t->data, w8, 8), 0);
}

TEST(Tensor, RealignMoves48BytesDown) {
    float v[4] = {1.5f, 2.5f, 3.5f, 4.5f};
    const int32_t dims[1] = {4};
    // Loading puts data on the boundary with or without the move flag. The contents are compared
    // only with the flag, which asks for the bytes to be moved along with the pointer.
    for (uint32_t move : {0u, TENSOR_FLAG_MOVE_ON_REALIGN}) {
        SCOPED_TRACE(move);
        // Record at 64 past a 128 boundary: the data is written at 64 + 240 = 48 mod 128.
        AlignedBuffer buf(512, 64);
        uint32_t flags = TENSOR_FLAG_ALIGN_128 | move;
        uint32_t n = tensor_new(buf.data(), 512, flags, 1, dims, nullptr, DATATYPE_FLOAT32, v);
        // 112 of header, 128 of padding and 16 of data. The payload is written after the padding,
        // at 240, which leaves room to slide down to a boundary.
        ASSERT_EQ(n, 256u);
        uint8_t* cur = buf.data();
        Tensor* t = tensor_load(&cur);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->realign_offset, 48);
        EXPECT_EQ(static_cast<uint8_t*>(t->data), buf.data() + 240 - 48);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t->data) % 128, 0u);
        if (move) {
            EXPECT_EQ(memcmp(t->data, v, sizeof v), 0);
        }
        // Loading again in place keeps everything where it is.
        cur = buf.data();
        // realign_offset is kept in the record, so a second load can tell that the data already
        // sits 48 bytes lower. Applying the shift again would put it at 144 instead of 192.
        ASSERT_EQ(tensor_load(&cur), t);
        EXPECT_EQ(t->realign_offset, 48);
        EXPECT_EQ(static_cast<uint8_t*>(t->data), buf.data() + 192);
        if (move) {
            EXPECT_EQ(memcmp(t->data, v, sizeof v), 0);
        }
    }
}

TEST(Tensor, ReloadOfAMovedBlobFindsItsData) {
    float v[4] = {1.5f, 2.5f, 3.5f, 4.5f};
    const int32_t dims[1] = {4};
    AlignedBuffer buf(512, 64);
    ASSERT_EQ(tensor_new(buf.data(), 512, TENSOR_FLAG_ALIGN_128 | TENSOR_FLAG_MOVE_ON_REALIGN, 1, dims, nullptr,
                         DATATYPE_FLOAT32, v),
              256u);
    uint8_t* cur = buf.data();
    ASSERT_NE(tensor_load(&cur), nullptr);
    // Copy the loaded record 32 bytes further on: its data now sits at 16 mod 128.
    AlignedBuffer moved(512, 96);
    // The copy takes the header with its old realign_offset, which was right for the old address
    // only. Loading must find the payload through that offset and then work out a new one.
    memcpy(moved.data(), buf.data(), 256);
    cur = moved.data();
    Tensor* t = tensor_load(&cur);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t->data) % 128, 0u);
    EXPECT_EQ(memcmp(t->data, v, sizeof v), 0);
    // The offset is counted from the unshifted position 240, not from the previous place. An
    // offset of 80, for example, gives 160, and 96 + 160 = 256 is on a boundary.
    EXPECT_EQ(static_cast<uint8_t*>(t->data), moved.data() + 240 - t->realign_offset);
    // Sliding down must stop short of the 112-byte header, or the move would overwrite it.
    EXPECT_GE(static_cast<uint8_t*>(t->data), moved.data() + 112);
}

// Each case spoils one word of a valid 2x3 float record.
struct BadRecord {
    const char* what;
    // Byte offset from the start of the record; the 4 bytes of value are copied over the header
    // there.
    size_t offset;
    int32_t value;
    // Exact log text to find, or nullptr where it is enough that something was logged.
    const char* message;
};

TEST(Tensor, LoadRefusesInconsistentRecords) {
    // The valid record has 6 elements of 4 bytes, dense strides 12 and 4, no padding and a size of
    // 112 + 24 = 136. Each value contradicts that: a padding of 64, for example, would put the end
    // of the data at 112 + 64 + 24 = 200.
    const BadRecord cases[] = {
        {"ndim 0", 12, 0, "assert(tensor->ndim > 0) FAILED\n"},
        {"ndim 6", 12, 6, nullptr},
        {"negative dim", 68, -3, nullptr},
        {"num_elems", 16, 7, nullptr},
        {"elem_size", 20, 8, nullptr},
        {"data type", 36, 9, "assert(0) FAILED\n"},
        {"strides", 84, 16, nullptr},
        {"padding past size", 24, 64, nullptr},
        {"negative padding", 24, -8, nullptr},
        {"realign past padding", 56, 8, nullptr},
        {"size below header", 0, 104, nullptr},
        {"size not whole words", 0, 140, nullptr},
        {"size past buffer", 0, 1000, nullptr},
    };
    const int32_t dims[2] = {2, 3};
    for (const BadRecord& c : cases) {
        SCOPED_TRACE(c.what);
        // Log and buffer are made anew for each case, so neither an earlier message nor an earlier
        // spoiled word can affect the result.
        KelvoLog log;
        AlignedBuffer buf(136);
        ASSERT_EQ(tensor_new(buf.data(), 136, 0, 2, dims, nullptr, DATATYPE_FLOAT32, nullptr), 136u);
        memcpy(buf.data() + c.offset, &c.value, 4);
        uint8_t* cur = buf.data();
        EXPECT_EQ(tensor_load_bounded(&cur, 136), nullptr);
        // A refused load leaves the cursor at the start of the record.
        EXPECT_EQ(cur, buf.data());
        EXPECT_GT(log.count(), 0u);
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << log.text();
        }
    }
}

TEST(Tensor, LoadRefusesDataOffItsElementBoundary) {
    const int32_t dims[2] = {2, 3};
    KelvoLog log;
    AlignedBuffer buf(144);
    ASSERT_EQ(tensor_new(buf.data(), 144, 0, 2, dims, nullptr, DATATYPE_FLOAT32, nullptr), 136u);
    // The size is raised along with the padding so that the data still fits: 112 + 2 + 24 = 138 is
    // within 144, and 144 is a multiple of 8. That leaves the element boundary as the rule being
    // broken.
    const uint32_t size = 144;
    const int32_t padding = 2;  // floats at 114: inside the record, but not on a 4-byte boundary
    memcpy(buf.data(), &size, 4);
    memcpy(buf.data() + 24, &padding, 4);
    uint8_t* cur = buf.data();
    EXPECT_EQ(tensor_load_bounded(&cur, 144), nullptr);
    EXPECT_TRUE(log.hasAssert("IS_ALIGNED(tensor->data, tensor->elem_size)")) << log.text();
}

TEST(Tensor, LoadRefusesAlign128WithoutPadding) {
    KelvoLog log;
    const int32_t dims[1] = {4};
    AlignedBuffer buf(256, 8);
    ASSERT_EQ(tensor_new(buf.data(), 256, TENSOR_FLAG_ALIGN_128, 1, dims, nullptr, DATATYPE_FLOAT32, nullptr), 256u);
    Tensor* t = reinterpret_cast<Tensor*>(buf.data());
    t->padding_size = 64;  // data at 8 + 176: not on a boundary, and no room to move down
    uint8_t* cur = buf.data();
    EXPECT_EQ(tensor_load(&cur), nullptr);
    // A fixed 128 covers the longest slide down to a boundary, 127 bytes, wherever the record is
    // placed.
    EXPECT_TRUE(log.hasAssert("tensor->padding_size >= 128"));
    EXPECT_EQ(cur, buf.data());
}

TEST(Tensor, EmptyFirstDimensionIsAccepted) {
    KelvoLog log;
    const int32_t dims[2] = {0, 3};
    AlignedBuffer buf(112);
    // Zero elements need no payload, so the record is the bare header. Unlike a negative
    // dimension, a zero one loads without a log entry.
    ASSERT_EQ(tensor_new(buf.data(), 112, 0, 2, dims, nullptr, DATATYPE_FLOAT32, nullptr), 112u);
    uint8_t* cur = buf.data();
    EXPECT_NE(tensor_load(&cur), nullptr);
    EXPECT_EQ(log.count(), 0u);
}

TEST(Tensor, DataTypeTable) {
    KelvoLog log;
    // Indexed by type code. A 0 marks a code without a size, and asking for one of those logs an
    // assert.
    const int32_t sizes[14] = {0, 4, 1, 1, 2, 2, 4, 8, 0, 0, 2, 8, 4, 8};
    for (int32_t code = 0; code < 14; ++code) EXPECT_EQ(datatype_size(code), sizes[code]) << code;
    EXPECT_EQ(datatype_size(-1), 0);
    EXPECT_EQ(log.count(), 4u);  // 0, 8, 9 and -1
    EXPECT_TRUE(log.hasAssert("0"));
}

TEST(Tensor, SetBufferCountsTheAlignmentGap) {
    AlignedBuffer rec(112);
    const int32_t dims[1] = {8};
    ASSERT_EQ(tensor_new(rec.data(), 112, TENSOR_FLAG_PLANNED | TENSOR_FLAG_ALIGN_128, 1, dims, nullptr,
                         DATATYPE_FLOAT32, nullptr),
              112u);
    Tensor* t = reinterpret_cast<Tensor*>(rec.data());
    AlignedBuffer area(512);
    // From offset 20 the next 128-byte boundary is 108 bytes away, and 108 + 32 = 140. The limit
    // has to cover the gap as well as the data.
    uint8_t* cur = area.data() + 20;
    // 32 bytes of data, but the start moves to 128: 140 bytes are needed.
    EXPECT_EQ(tensor_set_buffer(t, &cur, 139), 1);
    // A failed assignment changes neither the cursor nor the tensor, so the same call can be
    // repeated with a larger limit.
    EXPECT_EQ(cur, area.data() + 20);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(tensor_set_buffer(t, &cur, 140), 0);
    EXPECT_EQ(static_cast<uint8_t*>(t->data), area.data() + 128);
    EXPECT_EQ(cur, area.data() + 160);

    // Zero on assign: a tensor without a buffer remembers the request.
    t->data = nullptr;
    // There is no memory to clear yet, so the request is stored as a flag and carried out by the
    // next tensor_set_buffer.
    tensor_set_zero(t);
    EXPECT_TRUE(t->flags & TENSOR_FLAG_ZERO_ON_ASSIGN);
    memset(area.data(), 0x5A, 512);
    cur = area.data();
    ASSERT_EQ(tensor_set_buffer(t, &cur, 512), 0);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(area.data()[i], 0);
    // Clearing stops at the tensor's own 32 bytes; the next byte keeps its fill.
    EXPECT_EQ(area.data()[32], 0x5A);
}

TEST(Tensor, DimensionsAndStrides) {
    KelvoLog log;
    AlignedBuffer buf(112);
    Tensor* t = make_float(buf, TENSOR_FLAG_PLANNED, {1, 40});
    int32_t out[3] = {9, 9, 9};
    expand_tensor_strides(t, 3, out);
    // The missing leading dimension and the one of size 1 both get stride 0, so stepping along
    // them rereads the same data, as broadcasting needs. The dense stride of the second would have
    // been 160.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 4);

    const int32_t d3[3] = {2, 3, 4};
    // Null strides ask for dense ones, counted from the last dimension: 4, then 4 * 4 = 16, then 3
    // * 16 = 48. Growing to 24 elements is fine in a 112-byte buffer because the record is
    // planned.
    tensor_set_dimension(t, 3, d3, nullptr);
    EXPECT_EQ(t->num_elems, 24);
    EXPECT_EQ(t->strides[0], 48);
    EXPECT_EQ(t->strides[1], 16);
    EXPECT_EQ(t->strides[2], 4);
    // Width, height and channels are counted from the last dimension backwards.
    EXPECT_EQ(DIM_W(t), 4);
    EXPECT_EQ(DIM_H(t), 3);
    EXPECT_EQ(DIM_C(t), 2);
    EXPECT_EQ(STRIDE_H(t), 16);

    const int32_t d6[6] = {1, 1, 1, 1, 1, 1};
    tensor_set_dimension(t, 6, d6, nullptr);
    EXPECT_TRUE(log.hasAssert("ndim <= MAX_NDIM"));
    EXPECT_EQ(t->ndim, 3);  // refused without a change

    tensor_set_dimension(t, 0, nullptr, nullptr);
    // No dimensions means a scalar: the empty product is 1, not 0.
    EXPECT_EQ(t->num_elems, 1);
    EXPECT_EQ(dims_size(0, nullptr), 1);
    EXPECT_EQ(dims_size(3, d3), 24);

    AlignedBuffer b2(112), b3(112);
    // Both have 6 elements, so the comparison has to look at the dimensions themselves and not at
    // the total.
    Tensor* a = make_float(b2, TENSOR_FLAG_PLANNED, {2, 3});
    Tensor* b = make_float(b3, TENSOR_FLAG_PLANNED, {3, 2});
    EXPECT_EQ(is_same_dimension(a, b), 0);
    tensor_copy_dimension(b, a);
    EXPECT_EQ(is_same_dimension(a, b), 1);
}

TEST(Tensor, PtrListLookup) {
    KelvoLog log;
    AlignedBuffer b1(112), b2(112);
    Tensor* t1 = make_float(b1, TENSOR_FLAG_PLANNED, {1});
    Tensor* t2 = make_float(b2, TENSOR_FLAG_PLANNED, {1});
    TensorInfo exact = {"pcm", t1};
    TensorInfo prefixed = {"input/pcm", t2};
    // Room for an 8-byte head holding the count and three 8-byte pointers.
    alignas(8) uint8_t store[8 + 3 * 8];
    TensorPtrList* list = reinterpret_cast<TensorPtrList*>(store);
    list->count = 3;
    list->plist[0] = &exact;
    list->plist[1] = nullptr;
    list->plist[2] = &prefixed;
    // The lookup adds the "input/" prefix itself: "pcm" skips the entry of exactly that name,
    // steps over the null entry and finds "input/pcm". Passing the full name therefore finds
    // nothing and logs.
    EXPECT_EQ(tensor_info_p_find(list, "pcm"), t2);
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(tensor_info_p_find(list, "input/pcm"), nullptr);
    EXPECT_TRUE(log.hasAssert("0"));
    EXPECT_EQ(tensor_info_p_get(list, 0), t1);
    EXPECT_EQ(tensor_info_p_get(list, 1), nullptr);
    // Access by index returns null for an index outside 0 to count - 1, as it does for an empty
    // slot.
    EXPECT_EQ(tensor_info_p_get(list, 3), nullptr);
    EXPECT_EQ(tensor_info_p_get(list, -1), nullptr);

    alignas(8) uint8_t l32[24] = {};
    int32_t count = 3;
    memcpy(l32, &count, 4);
    uint8_t* cur = l32;
    EXPECT_EQ(load_int32_list(&cur), reinterpret_cast<Int32List*>(l32));
    EXPECT_EQ(cur, l32 + 24);  // 8 + 12 rounded up to 8
}

TEST(BinaryTensor, OneBitRecord) {
    const int32_t dims[2] = {3, 10};
    const int32_t align[2] = {8, 8};
    const uint8_t bits[6] = {1, 2, 3, 4, 5, 6};
    const uint32_t flags = 0x20;
    uint32_t n = binarytensor_new(nullptr, 0, flags, 2, dims, align, DATATYPE_1BIT, nullptr);
    // Each row of 10 bits is padded to 16, so 3 rows take 6 bytes. With a 176-byte header that
    // makes 182, rounded up to 184.
    ASSERT_EQ(n, 184u);
    AlignedBuffer buf(n);
    ASSERT_EQ(binarytensor_new(buf.data(), static_cast<int32_t>(n), flags, 2, dims, align, DATATYPE_1BIT, bits), n);
    BinaryTensor* t = reinterpret_cast<BinaryTensor*>(buf.data());
    // Strides of packed tensors count values, not bytes: 16 is a padded row of one-bit values, or
    // 2 bytes.
    EXPECT_EQ(t->strides[0], 16);
    EXPECT_EQ(t->strides[1], 1);
    EXPECT_EQ(t->data_bytes, 6);
    // Padding bits are not elements: 3 * 10 = 30, although 48 bits are stored.
    EXPECT_EQ(t->num_elems, 30);
    EXPECT_EQ(t->elem_size, 1);
    EXPECT_EQ(t->thresholds[0], 0.0f);
    EXPECT_EQ(t->levels[0], -0.5f);
    EXPECT_EQ(t->levels[1], 0.5f);
    // The scale is 1 over the root mean square of the levels; both are 0.5 in size, so it is 2.
    EXPECT_EQ(t->level_scale, 2.0f);
    EXPECT_EQ(binarytensor_size(t), 6);
    uint8_t* cur = buf.data();
    ASSERT_EQ(binarytensor_load(&cur), t);
    EXPECT_EQ(cur, buf.data() + n);
    EXPECT_EQ(static_cast<uint8_t*>(t->data), buf.data() + 176);
    EXPECT_EQ(memcmp(t->data, bits, 6), 0);

    // A stride that disagrees with the alignment is refused.
    KelvoLog log;
    // Rows of 10 values aligned to 8 need a stride of 16. Loading recomputes this instead of
    // relying on the stored number.
    t->strides[0] = 24;
    cur = buf.data();
    EXPECT_EQ(binarytensor_load(&cur), nullptr);
    EXPECT_EQ(cur, buf.data());
}

TEST(BinaryTensor, TwoBitQuantiser) {
    const int32_t dims[1] = {16};
    const int32_t align[1] = {8};
    // A 1-D packed tensor keeps its one stride rounded up to a byte per value.
    AlignedBuffer buf(192);
    // With a byte per value the 16 values take 16 bytes, and 176 + 16 = 192. Packed at two bits
    // they would need only 4.
    ASSERT_EQ(binarytensor_new(buf.data(), 192, 0x40, 1, dims, align, DATATYPE_2BIT, nullptr), 192u);
    BinaryTensor* t = reinterpret_cast<BinaryTensor*>(buf.data());
    // Each threshold lies midway between two neighbouring levels: (-0.75 - 0.25) / 2 = -0.5.
    EXPECT_EQ(t->thresholds[0], -0.5f);
    EXPECT_EQ(t->thresholds[1], 0.0f);
    EXPECT_EQ(t->thresholds[2], 0.5f);
    const float levels[4] = {-0.75f, -0.25f, 0.25f, 0.75f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t->levels[i], levels[i]);
    // The mean square of the levels is (0.5625 + 0.0625) / 2 = 0.3125, its root is about 0.559,
    // and 1 / 0.559 is about 1.789.
    EXPECT_FLOAT_EQ(t->level_scale, 1.7888544f);
}

TEST(BinaryTensor, BufferAndByteDims) {
    KelvoLog log;
    const int32_t dims[3] = {4, 5, 12};
    const int32_t align[3] = {8, 8, 32};
    int32_t strides[3] = {0, 0, 0};
    EXPECT_EQ(binarytensor_calculate_strides(dims, align, 3, strides), 0);
    // The last dimension of 12 is padded to 32 values, and 5 such rows make 160.
    EXPECT_EQ(strides[0], 160);
    EXPECT_EQ(strides[1], 32);
    EXPECT_EQ(strides[2], 1);
    int32_t byte_dims[3] = {0, 0, 0};
    EXPECT_EQ(binarytensor_calculate_byte_dims(dims, align, 3, byte_dims), 0);
    EXPECT_EQ(byte_dims[0], 4);
    EXPECT_EQ(byte_dims[1], 5);
    // 12 one-bit values padded to 32 fill 4 bytes. The outer dimensions keep their counts.
    EXPECT_EQ(byte_dims[2], 4);
    const int32_t odd[3] = {3, 8, 8};
    EXPECT_NE(binarytensor_calculate_byte_dims(dims, odd, 3, byte_dims), 0);
    EXPECT_TRUE(log.hasAssert("aligned_ndim >= 2"));
    const int32_t zero_align[3] = {0, 8, 8};
    // An alignment of 0 has no multiple to round up to, so it is reported as an error.
    EXPECT_EQ(binarytensor_calculate_strides(dims, zero_align, 3, strides), 1);

    AlignedBuffer rec(176);
    ASSERT_EQ(binarytensor_new(rec.data(), 176, 0x20 | TENSOR_FLAG_PLANNED, 3, dims, align, DATATYPE_1BIT, nullptr),
              176u);
    BinaryTensor* t = reinterpret_cast<BinaryTensor*>(rec.data());
    // 4 * 5 rows of 4 bytes. The record itself stays at the 176-byte header because it is planned.
    EXPECT_EQ(t->data_bytes, 80);
    AlignedBuffer area(128);
    uint8_t* cur = area.data() + 4;
    EXPECT_EQ(binarytensor_set_buffer(t, &cur, 83), 1);  // 4 bytes of gap
    EXPECT_EQ(binarytensor_set_buffer(t, &cur, 84), 0);
    // Packed data starts on an 8-byte boundary, so the cursor ends at 8 + 80 = 88.
    EXPECT_EQ(static_cast<uint8_t*>(t->data), area.data() + 8);
    EXPECT_EQ(cur, area.data() + 88);
}

}  // namespace
