/*
 * Builds small network blobs, loads them in place, plans their scratch memory and runs them with
 * test layers whose results are known. The order is load, then init, then forward: loading turns
 * stored indices into pointers, init gives planned tensors their buffers, and forward refuses to
 * run while the status is not good. Much of the checking reads the network's own fields, since
 * tensors, layers and scratch lie inside the loaded buffer. Failure tests also look at where the
 * load cursor ended and at what was logged.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "nn/network.h"
#include "support/aligned_buffer.h"
#include "support/network_blob_writer.h"
#include "support/nn_log_capture.h"
#include "support/nn_test_layers.h"

namespace {

using nnt::NetworkBlobWriter;

// A blob copied into an aligned buffer and loaded with the test loaders.
struct Loaded {
    // net points into this buffer, so it is valid only while the buffer lives. Holding the buffer
    // by pointer lets a Loaded be returned without moving the bytes.
    std::unique_ptr<AlignedBuffer> buf;
    Network* net = nullptr;
    uint8_t* end = nullptr;
};

// A len other than the default tells the loader that fewer bytes are available than the blob has.
// end records how far the cursor moved; it equals the start when the load was refused.
Loaded load(const std::vector<uint8_t>& blob, size_t offset = 0, size_t len = SIZE_MAX) {
    Loaded l;
    l.buf.reset(new AlignedBuffer(blob, offset));
    int32_t n = 0;
    const LayerLoaderEntry* table = nnt::test_loaders(&n);
    uint8_t* cur = l.buf->data();
    l.net = network_load_by_loaders(&cur, len == SIZE_MAX ? blob.size() : len, table, n);
    l.end = cur;
    return l;
}

// Offset from a 128-byte boundary at which the blob's scratch area starts on one.
size_t offset_for_aligned_scratch(const std::vector<uint8_t>& blob) {
    Loaded l = load(blob);
    EXPECT_NE(l.net, nullptr);
    // With the scratch area at byte 200, 200 % 128 is 72 and the offset is 56, which puts it at
    // 256. The outer remainder turns 128 into 0 for an area that is aligned already.
    const size_t at = static_cast<size_t>(l.net->scratch - l.buf->data());
    return (128 - at % 128) % 128;
}

std::vector<float> values(const Tensor* t) {
    const float* p = static_cast<const float*>(t->data);
    return std::vector<float>(p, p + t->num_elems);
}

// input -> scale2 -> a -> scale2 -> out
NetworkBlobWriter two_scalers(int32_t plan_mode) {
    // Each layer doubles its input, so 1 2 3 4 must come out as 4 8 12 16. Only the tensor between
    // them needs scratch memory: 4 floats, 16 of the 64 bytes.
    NetworkBlobWriter w;
    int in = w.addFloat("in", {1, 4}, {1, 2, 3, 4});
    int a = w.addPlanned("a", {1, 4});
    int out = w.addFloat("out", {1, 4}, {0, 0, 0, 0});
    w.setInputs({in});
    w.setOutputs({out});
    w.addLayer("s1", {in}, {a}, nnt::scale2_record());
    w.addLayer("s2", {a}, {out}, nnt::scale2_record());
    w.plan_mode = plan_mode;
    w.scratch_size = 64;
    return w;
}

TEST(NetworkLoad, LaysOutNamesListsAndLayers) {
    NetworkBlobWriter w;
    // The names are chosen for their padding. With the terminator they take 2, 8 and 9 bytes, so
    // the second just fills 8 bytes and the third spills over into 16.
    int t0 = w.addFloat("a", {2}, {1, 2});
    int t1 = w.addFloat("abcdefg", {2}, {3, 4});
    int t2 = w.addPlanned("abcdefgh", {2});
    w.setInputs({t0, -1});
    w.setOutputs({t2});
    w.addLayer("L", {t0, t1}, {t2}, nnt::scale2_record());
    w.scratch_size = 16;
    w.extra_size = 24;
    std::vector<uint8_t> blob = w.build();
    Loaded l = load(blob);
    ASSERT_NE(l.net, nullptr);
    Network* net = l.net;
    uint8_t* base = l.buf->data();
    EXPECT_EQ(l.end, base + blob.size());
    ASSERT_EQ(net->tensors->count, 3);
    // The list (8 + 3 x 16), then each name padded to 8, 8 and 16 bytes before its record.
    const uint8_t* name0 = base + 112 + 56;
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(net->tensors->entries[0].name), name0);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(net->tensors->entries[0].tensor), name0 + 8);
    // A stored tensor of two floats takes 120 bytes: 112 of header and 8 of data.
    const uint8_t* name1 = name0 + 8 + 120;
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(net->tensors->entries[1].tensor), name1 + 8);
    const uint8_t* name2 = name1 + 8 + 120;
    EXPECT_STREQ(net->tensors->entries[2].name, "abcdefgh");
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(net->tensors->entries[2].tensor), name2 + 16);

    ASSERT_EQ(net->inputs->count, 2);
    EXPECT_EQ(net->inputs->plist[0], &net->tensors->entries[0]);
    EXPECT_EQ(net->inputs->plist[1], nullptr);  // index -1
    EXPECT_EQ(network_get_inputs(net), net->inputs);
    EXPECT_EQ(network_get_outputs(net)->plist[0], &net->tensors->entries[2]);
    EXPECT_EQ(network_get_tensor_info(net, 1), &net->tensors->entries[1]);
    EXPECT_EQ(network_get_tensor_info(net, 3), nullptr);

    ASSERT_EQ(net->layers->count, 1);
    const LayerInfo& li = net->layers->entries[0];
    EXPECT_STREQ(li.name, "L");
    Layer* layer = li.layer;
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->index, 0);
    EXPECT_EQ(layer->prev, nullptr);
    EXPECT_EQ(layer->next, nullptr);
    // The layer has two inputs; its input field is the first of them, and the full set is reached
    // through inputs.
    EXPECT_EQ(layer->input, net->tensors->entries[0].tensor);
    EXPECT_EQ(layer->output, net->tensors->entries[2].tensor);
    EXPECT_EQ(layer->inputs, li.inputs);
    EXPECT_EQ(li.input_indices->items[1], t1);

    // The blob ends with 16 bytes of scratch and 24 of extra area, so scratch starts 40 bytes and
    // extra 24 bytes before the end.
    EXPECT_EQ(net->scratch, base + blob.size() - 40);
    EXPECT_EQ(net->extra, base + blob.size() - 24);
    EXPECT_EQ(net->plan_fn, nullptr);
    uint8_t* sbuf = nullptr;
    int32_t slen = 0;
    EXPECT_EQ(network_get_scratch_buffer(net, &sbuf, &slen), 0);
    EXPECT_EQ(sbuf, net->scratch);
    EXPECT_EQ(slen, 16);

    // Loading again in place gives the same network.
    uint8_t* cur = base;
    int32_t n = 0;
    const LayerLoaderEntry* table = nnt::test_loaders(&n);
    // The load writes pointers into the blob itself, so a second one meets the results of the
    // first. It has to build them anew from the indices, and both calls must agree.
    EXPECT_EQ(network_load_by_loaders(&cur, blob.size(), table, n), net);
    EXPECT_EQ(net->layers->entries[0].layer, layer);
    EXPECT_EQ(layer->input, net->tensors->entries[0].tensor);
}

TEST(NetworkLoad, BlobLongerThanItsBuffer) {
    NetworkBlobWriter w = two_scalers(0);
    std::vector<uint8_t> blob = w.build();
    // Lengthens the blob with zeros and stores the new length in the size field at byte 4, so that
    // the size claimed and the bytes present can be set against each other.
    blob.resize(4096, 0);
    uint32_t size = 4096;
    memcpy(blob.data() + 4, &size, 4);
    // One byte fewer than the header claims is enough to refuse, and the cursor stays at the
    // start.
    Loaded l = load(blob, 0, 4095);
    EXPECT_EQ(l.net, nullptr);
    EXPECT_EQ(l.end, l.buf->data());
    // With the whole buffer it loads; the unused tail is reported.
    KelvoLog log;
    Loaded ok = load(blob);
    EXPECT_NE(ok.net, nullptr);
    EXPECT_TRUE(log.hasAssert("buffer == buffer_end"));
}

TEST(NetworkLoad, CallerScratchHasNoBytesInTheBlob) {
    NetworkBlobWriter w = two_scalers(0);
    // With this flag scratch_size is only a demand on the caller; the blob has no bytes for it and
    // scratch stays null after loading.
    w.flags = NETWORK_FLAG_PLAN_BUFFERS | NETWORK_FLAG_CALLER_SCRATCH;
    w.extra_size = 8;
    std::vector<uint8_t> blob = w.build();
    Loaded l = load(blob);
    ASSERT_NE(l.net, nullptr);
    Network* net = l.net;
    EXPECT_EQ(net->scratch, nullptr);
    EXPECT_EQ(net->extra, l.buf->data() + blob.size() - 8);
    // The extra area follows the last layer record directly.
    const Layer* last = net->layers->entries[1].layer;
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(last) + last->size, net->extra);

    // Without an area the network cannot be planned or run.
    KelvoLog log;
    // Planning fails at the first tensor that needs a buffer, and the run that follows is refused.
    EXPECT_EQ(network_init(net), 1);
    EXPECT_TRUE(log.has("error tensor_set_buffer, tensor:a\n"));
    EXPECT_EQ(network_forward(net), nullptr);

    AlignedBuffer area(64);
    // The area must hold at least the 64 bytes the network asks for, and it must exist.
    EXPECT_EQ(network_set_scratch_buffer(net, area.data(), 63), 1);
    EXPECT_EQ(network_set_scratch_buffer(net, nullptr, 64), 1);
    ASSERT_EQ(network_set_scratch_buffer(net, area.data(), 64), 0);
    ASSERT_EQ(network_init(net), 0);
    EXPECT_EQ(net->tensors->entries[1].tensor->data, area.data());
    Tensor* out = network_forward(net);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(values(out), (std::vector<float>{4, 8, 12, 16}));
}

TEST(NetworkLoad, UnknownLayerType) {
    NetworkBlobWriter w = two_scalers(0);
    std::vector<uint8_t> rec = nnt::scale2_record();
    uint32_t type = 99;
    // The type is the first field of a layer record; the rest stays valid, so only the lookup can
    // fail.
    memcpy(rec.data(), &type, 4);
    w.addLayer("odd", {2}, {2}, rec);
    std::vector<uint8_t> blob = w.build();
    KelvoLog log;
    Loaded l = load(blob);
    EXPECT_EQ(l.net, nullptr);
    EXPECT_EQ(l.end, l.buf->data());
    EXPECT_TRUE(log.has("Failed to load layer type:99(Unknown)\n")) << log.text();

    // The built-in table knows neither the test types nor, by name, type 99.
    log.clear();
    AlignedBuffer buf(blob, 0);
    uint8_t* cur = buf.data();
    // Layers are loaded in order, so the built-in table already stops at the first one, type 1000,
    // and does not get as far as type 99.
    EXPECT_EQ(network_load(&cur, blob.size()), nullptr);
    EXPECT_TRUE(log.has("Failed to load layer type:1000(Unknown)\n")) << log.text();
}

TEST(NetworkLoad, StoredPointersAreNeverUsed) {
    NetworkBlobWriter w = two_scalers(0);
    std::vector<uint8_t> blob = w.build();
    // Fill every pointer slot of both layer headers and the plan function with junk.
    Loaded first = load(blob);
    ASSERT_NE(first.net, nullptr);
    for (int i = 0; i < 2; ++i) {
        // The offset is the same in every copy of the blob, so an address found in the loaded copy
        // can be used to spoil the bytes of the original.
        const size_t at = static_cast<size_t>(reinterpret_cast<uint8_t*>(first.net->layers->entries[i].layer) -
                                              first.buf->data());
        memset(blob.data() + at + 24, 0xA5, 72);
    }
    // Covers the network header from byte 40 to its end at 112. The run below would crash or fail
    // if one of these values were used.
    memset(blob.data() + 40, 0xA5, 72);
    Loaded l = load(blob);
    ASSERT_NE(l.net, nullptr);
    ASSERT_EQ(network_init(l.net), 0);
    Tensor* out = network_forward(l.net);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(values(out), (std::vector<float>{4, 8, 12, 16}));
}

// Each case spoils the blob of two_scalers() at a field found after a clean load.
TEST(NetworkLoad, CorruptBlobsAreRefused) {
    const std::vector<uint8_t> good = two_scalers(0).build();
    Loaded ref = load(good);
    ASSERT_NE(ref.net, nullptr);
    uint8_t* base = ref.buf->data();
    // Turns an address in the clean load into an offset that holds for the other copies as well.
    auto at = [&](const void* p) { return static_cast<size_t>(static_cast<const uint8_t*>(p) - base); };
    const Network* net = ref.net;
    const LayerInfo& l0 = net->layers->entries[0];
    const LayerInfo& l1 = net->layers->entries[1];
    struct Case {
        const char* what;
        size_t offset;
        int32_t value;
    };
    // Each value breaks one rule. Lists hold a count and then, at byte 8, their items; with 3
    // tensors the valid indices are 0 to 2, and -1 marks an empty entry, so 3 and -2 are refused.
    // A layer's size is at byte 4 and must be a multiple of 8 and at least 96, hence 88 and 100.
    const Case cases[] = {
        {"size below the header", 4, 100},
        {"tensor count negative", at(net->tensors), -1},
        {"tensor count past the blob", at(net->tensors), 1 << 20},
        {"tensor record size", at(net->tensors->entries[0].tensor), 1 << 20},
        {"tensor ndim", at(net->tensors->entries[0].tensor) + 12, 9},
        {"input index past the list", at(net->input_indices) + 8, 3},
        {"input index -2", at(net->input_indices) + 8, -2},
        {"input list counts differ", at(net->inputs), 2},
        {"output count huge", at(net->output_indices), 0x7fffffff},
        {"layer count past the blob", at(net->layers), 1000},
        {"layer input index", at(l0.input_indices) + 8, 7},
        {"layer output list counts", at(l1.outputs), 0},
        {"layer size below the header", at(l0.layer) + 4, 88},
        {"layer size not whole words", at(l0.layer) + 4, 100},
        {"layer size past the blob", at(l1.layer) + 4, 1 << 16},
        {"scratch past the blob", 24, 1 << 20},
        {"extra past the blob", 16, 1 << 20},
        {"extra negative", 16, -8},
        {"scratch negative", 24, -8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> blob = good;
        memcpy(blob.data() + c.offset, &c.value, 4);
        // Catches the messages of this case; the test asks only for the refusal and not for a
        // certain text.
        KelvoLog log;
        Loaded l = load(blob);
        EXPECT_EQ(l.net, nullptr);
        EXPECT_EQ(l.end, l.buf->data());
    }
    // A name without its terminator inside the blob.
    std::vector<uint8_t> blob = good;
    const size_t name = at(l1.name);
    // The blob is cut 8 bytes into the last layer's name and those bytes are filled with x. The
    // size field is changed to match, as otherwise the length check would refuse the blob before
    // the name is read.
    blob.resize(name + 8);
    memset(blob.data() + name, 'x', 8);
    int32_t size = static_cast<int32_t>(blob.size());
    memcpy(blob.data() + 4, &size, 4);
    KelvoLog log;
    EXPECT_EQ(load(blob).net, nullptr);
    // A blob that does not start on an 8-byte boundary.
    EXPECT_EQ(load(good, 4).net, nullptr);
    EXPECT_TRUE(log.hasAssert("IS_ALIGNED(buffer, 8)"));
    // Start code and version are only reported.
    log.clear();
    blob = good;
    // Changes one bit of the start code and the first byte of the version. The load still
    // succeeds, and both mismatches show in the log.
    blob[0] ^= 1;
    blob[8] = 1;
    EXPECT_NE(load(blob).net, nullptr);
    EXPECT_TRUE(log.hasAssert("net->startcode == NETWORK_START_CODE"));
    EXPECT_TRUE(log.hasAssert("net->version == NETWORK_VERSION"));
}

TEST(NetworkLoad, TensorInfoListAlone) {
    NetworkBlobWriter w = two_scalers(0);
    std::vector<uint8_t> blob = w.build();
    AlignedBuffer buf(blob, 0);
    // The tensor list starts right behind the network header. This call takes no length, so the
    // cursor has to be placed exactly there.
    uint8_t* cur = buf.data() + NETWORK_HEADER_SIZE;
    TensorInfoList* list = network_load_tensor_info_list(&cur);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3);
    EXPECT_STREQ(list->entries[2].name, "out");
    // A stored tensor's data follows its 112-byte header; a planned one has none until init.
    EXPECT_EQ(list->entries[0].tensor->data, reinterpret_cast<uint8_t*>(list->entries[0].tensor) + 112);
    EXPECT_EQ(list->entries[1].tensor->data, nullptr);  // planned
    // The cursor stops at the network's input list: one index, 0.
    EXPECT_EQ(reinterpret_cast<Int32List*>(cur)->count, 1);
    EXPECT_EQ(reinterpret_cast<Int32List*>(cur)->items[0], 0);
}

// The counterpart of a loader that stops short: it leaves the cursor 8 bytes behind the record's
// end.
Layer* overreaching_loader(uint8_t** cursor, LayerInfo* info) {
    Layer* l = layer_load_base(cursor, nullptr, info, nullptr, nullptr, nullptr);
    *cursor += 8;
    return l;
}

TEST(NetworkLoad, LoaderThatMissesTheRecordEnd) {
    const std::vector<uint8_t> blob = two_scalers(0).build();
    AlignedBuffer buf(blob, 0);
    const LayerLoaderEntry table[1] = {{nnt::TEST_LAYER_SCALE2, overreaching_loader}};
    KelvoLog log;
    uint8_t* cur = buf.data();
    // The network load fails here, although a blob with an unused tail only gets the same message
    // logged. A wrong cursor after a layer would make the next record start at the wrong byte.
    EXPECT_EQ(network_load_by_loaders(&cur, blob.size(), table, 1), nullptr);
    EXPECT_EQ(cur, buf.data());
    EXPECT_TRUE(log.hasAssert("buffer == buffer_end"));
}

// Without the planning flag the first init succeeds but only sets the flag, so the middle tensor
// has no data and a run is refused with status 1. The second init finds the flag, places the
// tensor and clears the status.
TEST(NetworkInit, FirstInitOfAnUnflaggedBlobPlacesNothing) {
    NetworkBlobWriter w = two_scalers(0);
    w.flags = 0;
    Loaded l = load(w.build());
    ASSERT_NE(l.net, nullptr);
    Tensor* a = l.net->tensors->entries[1].tensor;
    KelvoLog log;
    EXPECT_EQ(network_init(l.net), 0);
    EXPECT_EQ(l.net->status, 0);
    EXPECT_TRUE(l.net->flags & NETWORK_FLAG_PLAN_BUFFERS);
    EXPECT_EQ(a->data, nullptr);
    EXPECT_EQ(network_forward(l.net), nullptr);
    EXPECT_EQ(l.net->status, 1);
    EXPECT_EQ(network_init(l.net), 0);
    EXPECT_EQ(a->data, l.net->scratch);
    EXPECT_NE(network_forward(l.net), nullptr);
}

TEST(NetworkInit, SequentialCountsTheAlignmentGap) {
    NetworkBlobWriter w;
    int in = w.addFloat("in", {5}, {1, 2, 3, 4, 5});
    int a = w.addPlanned("a", {5});  // 20 bytes
    int b = w.addPlanned("b", {8}, TENSOR_FLAG_ALIGN_128);
    w.setInputs({in});
    w.setOutputs({b});
    w.addLayer("s1", {in}, {a}, nnt::scale2_record());
    w.addLayer("s2", {a}, {b}, nnt::scripted_record({}));  // keeps b's shape
    w.scratch_size = 160;
    std::vector<uint8_t> blob = w.build();
    // Loaded at an offset that puts the scratch area on a 128-byte boundary, as the numbers below
    // hold only then.
    Loaded l = load(blob, offset_for_aligned_scratch(blob));
    ASSERT_NE(l.net, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(l.net->scratch) % 128, 0u);
    ASSERT_EQ(network_init(l.net), 0);
    EXPECT_EQ(l.net->tensors->entries[a].tensor->data, l.net->scratch);
    // The first tensor ends at byte 20, and the second has to start on a multiple of 128. Its 8
    // floats take 32 bytes, so the area is used up to 128 + 32 = 160, the gap included.
    EXPECT_EQ(l.net->tensors->entries[b].tensor->data, l.net->scratch + 128);
    EXPECT_EQ(l.net->scratch_used, 160);

    // One byte less and the second tensor no longer fits.
    l.net->scratch_size = 159;
    KelvoLog log;
    EXPECT_EQ(network_init(l.net), 1);
    EXPECT_EQ(l.net->status, 1);
    EXPECT_TRUE(log.has("error tensor_set_buffer, tensor:b\n"));
    EXPECT_EQ(network_forward(l.net), nullptr);
}

TEST(NetworkInit, ZeroOnAssignAndUnknownPlanMode) {
    NetworkBlobWriter w = two_scalers(0);
    Loaded l = load(w.build());
    ASSERT_NE(l.net, nullptr);
    Tensor* a = l.net->tensors->entries[1].tensor;
    tensor_set_zero(a);
    // Fills the area with a nonzero pattern, so zeros in the tensor can only come from its
    // placement.
    memset(l.net->scratch, 0x7F, 64);
    ASSERT_EQ(network_init(l.net), 0);
    EXPECT_EQ(values(a), (std::vector<float>{0, 0, 0, 0}));

    KelvoLog log;
    // There is no such plan mode. Init reports it and sets status 1, which also stops a network
    // that ran before.
    l.net->plan_mode = 2;
    EXPECT_EQ(network_init(l.net), 1);
    EXPECT_EQ(l.net->status, 1);
    EXPECT_TRUE(log.hasAssert("0"));
    EXPECT_EQ(network_forward(l.net), nullptr);
}

int g_custom_calls = 0;
int custom_plan(Network* net) {
    ++g_custom_calls;
    // Places the tensor 32 bytes into the area, where the built-in plan would use the start, so
    // the position shows which plan was used.
    net->tensors->entries[1].tensor->data = net->scratch + 32;
    return 0;
}

TEST(NetworkInit, CustomPlanAndFailingLayerInit) {
    Loaded l = load(two_scalers(0).build());
    ASSERT_NE(l.net, nullptr);
    EXPECT_EQ(network_set_scratch_buffer_init(l.net, custom_plan), 0);
    // The counter is global, so it is cleared to count only the call made by the init below.
    g_custom_calls = 0;
    EXPECT_EQ(network_init(l.net), 0);
    EXPECT_EQ(g_custom_calls, 1);
    EXPECT_EQ(l.net->tensors->entries[1].tensor->data, l.net->scratch + 32);
    EXPECT_NE(network_forward(l.net), nullptr);
    EXPECT_EQ(network_reformat_tensors(l.net), 0);

    NetworkBlobWriter w;
    int in = w.addFloat("in", {2}, {1, 2});
    int out = w.addFloat("out", {2}, {0, 0});
    w.setInputs({in});
    w.setOutputs({out});
    // The second argument is the result of the layer's own init; a nonzero one makes
    // network_init() fail as a whole.
    w.addLayer("bad", {in}, {out}, nnt::scripted_record({}, 1));
    Loaded f = load(w.build());
    ASSERT_NE(f.net, nullptr);
    KelvoLog log;
    EXPECT_EQ(network_init(f.net), 1);
    EXPECT_EQ(f.net->status, 1);
    EXPECT_EQ(network_forward(f.net), nullptr);
}

// in -> L0 -> t0 -> L1 -> t1 -> L2 -> out, each planned tensor 32 bytes.
NetworkBlobWriter three_layers(uint32_t middle_out_flags, int32_t scratch) {
    // The input and the last output are stored in the blob, so only t0 and t1 compete for the
    // scratch area.
    NetworkBlobWriter w;
    int in = w.addFloat("in", {8}, {1, 2, 3, 4, 5, 6, 7, 8});
    int t0 = w.addPlanned("t0", {8});
    int t1 = w.addPlanned("t1", {8}, middle_out_flags);
    int out = w.addFloat("out", {8}, std::vector<float>(8, 0.0f));
    w.setInputs({in});
    w.setOutputs({out});
    w.addLayer("L0", {in}, {t0}, nnt::scale2_record());
    w.addLayer("L1", {t0}, {t1}, nnt::scale2_record());
    w.addLayer("L2", {t1}, {out}, nnt::scale2_record());
    w.plan_mode = NETWORK_PLAN_PING_PONG;
    w.scratch_size = scratch;
    return w;
}

TEST(NetworkInit, PingPongAlternatesSides) {
    Loaded l = load(three_layers(0, 64).build());
    ASSERT_NE(l.net, nullptr);
    ASSERT_EQ(network_init(l.net), 0);
    const TensorInfo* e = l.net->tensors->entries;
    // Outputs go in turn to the front and to the back of the area: t0 to bytes 0 to 31, t1 to 64 -
    // 32 = 32. A layer's input and output then never overlap.
    EXPECT_EQ(e[1].tensor->data, l.net->scratch);
    EXPECT_EQ(e[2].tensor->data, l.net->scratch + 32);
    Tensor* out = network_forward(l.net);
    ASSERT_EQ(out, e[3].tensor);
    // Three layers double the input, so every value is 8 times what went in.
    EXPECT_EQ(values(out), (std::vector<float>{8, 16, 24, 32, 40, 48, 56, 64}));

    // The two sides would meet: refused rather than overlapping.
    Loaded small = load(three_layers(0, 48).build());
    ASSERT_NE(small.net, nullptr);
    KelvoLog log;
    EXPECT_EQ(network_init(small.net), 1);
    EXPECT_EQ(network_forward(small.net), nullptr);
}

TEST(NetworkInit, PingPongInPlaceLayer) {
    // L1's output shares its input: L2's output goes to the side opposite that buffer.
    NetworkBlobWriter w;
    int in = w.addFloat("in", {8}, std::vector<float>(8, 1.0f));
    int t0 = w.addPlanned("t0", {8});
    int t1 = w.addPlanned("t1", {8}, TENSOR_FLAG_SHARE_INPUT);
    int t2 = w.addPlanned("t2", {8});
    int out = w.addFloat("out", {8}, std::vector<float>(8, 0.0f));
    w.setInputs({in});
    w.setOutputs({out});
    w.addLayer("L0", {in}, {t0}, nnt::scale2_record());
    w.addLayer("L1", {t0}, {t1}, nnt::scale2_record());
    w.addLayer("L2", {t1}, {t2}, nnt::scale2_record());
    w.addLayer("L3", {t2}, {out}, nnt::scale2_record());
    w.plan_mode = NETWORK_PLAN_PING_PONG;
    w.scratch_size = 96;
    Loaded l = load(w.build());
    ASSERT_NE(l.net, nullptr);
    ASSERT_EQ(network_init(l.net), 0);
    const TensorInfo* e = l.net->tensors->entries;
    EXPECT_EQ(e[t0].tensor->data, l.net->scratch);
    EXPECT_EQ(e[t1].tensor->data, l.net->scratch);
    // The shared buffer of t0 and t1 lies at the front, so t2 ends at the back: 96 - 32 = 64. A
    // plain turn count would have put it at the front, over L2's input.
    EXPECT_EQ(e[t2].tensor->data, l.net->scratch + 96 - 32);
    Tensor* o = network_forward(l.net);
    ASSERT_NE(o, nullptr);
    // The input 1 is doubled four times, once of those in place.
    EXPECT_EQ(values(o), std::vector<float>(8, 16.0f));
}

TEST(NetworkInit, PingPongRefusesAnUnplacedPlannedTensor) {
    // The last layer is not visited, so its planned output never gets a buffer.
    NetworkBlobWriter w = two_scalers(NETWORK_PLAN_PING_PONG);
    w.addPlanned("late", {1, 4});
    // Takes tensor 2, the former output, and writes the new tensor 3.
    w.addLayer("s3", {2}, {3}, nnt::scale2_record());
    Loaded l = load(w.build());
    ASSERT_NE(l.net, nullptr);
    KelvoLog log;
    EXPECT_EQ(network_init(l.net), 1);
    EXPECT_TRUE(log.has("error tensor_set_buffer, tensor:late\n"));
}

TEST(NetworkInit, ReplanningForgetsTheOldArea) {
    NetworkBlobWriter w = three_layers(0, 64);
    // The caller supplies the area, so it can be exchanged between two inits.
    w.flags |= NETWORK_FLAG_CALLER_SCRATCH;
    Loaded l = load(w.build());
    ASSERT_NE(l.net, nullptr);
    AlignedBuffer a1(64), a2(64);
    ASSERT_EQ(network_set_scratch_buffer(l.net, a1.data(), 64), 0);
    ASSERT_EQ(network_init(l.net), 0);
    EXPECT_EQ(l.net->tensors->entries[1].tensor->data, a1.data());
    // The tensors still point into a1 here; a new init is needed to move them to a2.
    ASSERT_EQ(network_set_scratch_buffer(l.net, a2.data(), 64), 0);
    KelvoLog log;
    EXPECT_EQ(network_forward(l.net), nullptr);  // planned buffers are stale
    ASSERT_EQ(network_init(l.net), 0);
    EXPECT_EQ(l.net->tensors->entries[1].tensor->data, a2.data());
    EXPECT_EQ(l.net->tensors->entries[2].tensor->data, a2.data() + 32);
    EXPECT_NE(network_forward(l.net), nullptr);
}

TEST(NetworkInit, AssignHelpers) {
    // The helpers are called directly on one tensor of 5 floats, 20 bytes, and data is cleared by
    // hand whenever it has to be placed anew.
    AlignedBuffer rec(112), area(256);
    const int32_t dims[1] = {5};
    ASSERT_EQ(tensor_new(rec.data(), 112, TENSOR_FLAG_PLANNED, 1, dims, nullptr, DATATYPE_FLOAT32, nullptr), 112u);
    Tensor* t = reinterpret_cast<Tensor*>(rec.data());
    uint8_t* back = area.data() + 256;
    // 20 bytes below 8 already stacked: the start rounds down to 224.
    EXPECT_EQ(network_assign_tensor_buffer_reverse_order(t, &back, 8, 248), 32);
    EXPECT_EQ(static_cast<uint8_t*>(t->data), area.data() + 224);
    EXPECT_EQ(back, area.data() + 256);
    EXPECT_EQ(network_assign_tensor_buffer_reverse_order(t, &back, 8, 248), 8);  // already placed
    t->data = nullptr;
    // With 19 bytes of room the call returns 8 + 20 = 28 but places nothing, so success has to be
    // read from data and not from the result.
    EXPECT_EQ(network_assign_tensor_buffer_reverse_order(t, &back, 8, 19), 28);  // no room
    EXPECT_EQ(t->data, nullptr);

    uint8_t* cur = area.data() + 4;
    // The cursor at byte 4 is first moved up to 8, so the tensor needs 4 + 20 = 24 bytes. The
    // result is 20 whether or not it was placed.
    EXPECT_EQ(network_assign_tensor_buffer_in_order(t, &cur, 23), 20);  // gap of 4: no room
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(network_assign_tensor_buffer_in_order(t, &cur, 24), 20);
    EXPECT_EQ(static_cast<uint8_t*>(t->data), area.data() + 8);
    EXPECT_EQ(cur, area.data() + 28);
    // A tensor that has a buffer already adds nothing, and the cursor stays.
    EXPECT_EQ(network_assign_tensor_buffer_in_order(t, &cur, 24), 0);
}

// in -> first -> t0 -> S1 -> t1 -> S2 -> out
NetworkBlobWriter scripted_chain(const std::vector<int32_t>& first, const std::vector<int32_t>& second = {}) {
    // Each list gives the results that a layer returns on its successive calls: 0 for done, 2 for
    // more input needed, 3 for more output waiting. An empty list means 0 from the first call on.
    NetworkBlobWriter w;
    int in = w.addFloat("in", {2}, {1, 2});
    int t0 = w.addPlanned("t0", {2});
    int t1 = w.addPlanned("t1", {2});
    int out = w.addFloat("out", {2}, {0, 0});
    w.setInputs({in});
    w.setOutputs({out});
    w.addLayer("first", {in}, {t0}, nnt::scripted_record(first));
    w.addLayer("S1", {t0}, {t1}, nnt::scripted_record(second));
    w.addLayer("S2", {t1}, {out}, nnt::scripted_record({}));
    w.scratch_size = 64;
    return w;
}

// The test layers count their calls in frames.
int32_t calls(const Network* net, int i) { return net->layers->entries[i].layer->frames; }

TEST(NetworkForward, FramerLikeLayerWaitsTwice) {
    // The first layer asks for more input twice. Each time the run ends with null and status 2 and
    // the later layers are not called; on the third call it is done and the rest runs once.
    Loaded l = load(scripted_chain({2, 2, 0}).build());
    ASSERT_NE(l.net, nullptr);
    ASSERT_EQ(network_init(l.net), 0);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(network_forward(l.net), nullptr);
        EXPECT_EQ(l.net->status, 2);
    }
    EXPECT_EQ(calls(l.net, 1), 0);
    Tensor* out = network_forward(l.net);
    EXPECT_EQ(out, l.net->tensors->entries[3].tensor);
    EXPECT_EQ(l.net->status, 0);
    EXPECT_EQ(calls(l.net, 0), 3);
    EXPECT_EQ(calls(l.net, 2), 1);
    // Scripted layers pass their values on unchanged.
    EXPECT_EQ(values(out), (std::vector<float>{1, 2}));
}

// The first layer returns 3, so the layers after it run and it is then called again; its 0 lets
// them run a second time. One forward call therefore makes two calls to each of the three layers.
TEST(NetworkForward, MoreOutputRunsTheRestAgain) {
    Loaded l = load(scripted_chain({3, 0}).build());
    ASSERT_NE(l.net, nullptr);
    ASSERT_EQ(network_init(l.net), 0);
    EXPECT_EQ(network_forward(l.net), l.net->tensors->entries[3].tensor);
    EXPECT_EQ(l.net->status, 0);
    EXPECT_EQ(calls(l.net, 0), 2);
    EXPECT_EQ(calls(l.net, 1), 2);
    EXPECT_EQ(calls(l.net, 2), 2);

    // A later layer that needs more input ends the inner run only.
    Loaded m = load(scripted_chain({3, 0}, {2, 0}).build());
    ASSERT_NE(m.net, nullptr);
    ASSERT_EQ(network_init(m.net), 0);
    EXPECT_NE(network_forward(m.net), nullptr);
    EXPECT_EQ(calls(m.net, 0), 2);
    EXPECT_EQ(calls(m.net, 1), 2);
    EXPECT_EQ(calls(m.net, 2), 1);

    // A re-init restarts the scripts.
    ASSERT_EQ(network_init(l.net), 0);
    EXPECT_EQ(calls(l.net, 0), 0);
}

TEST(NetworkForward, UnexpectedResult) {
    // 5 is none of the results the run knows; it stops at S1, and S2 is not called.
    Loaded l = load(scripted_chain({}, {5}).build());
    ASSERT_NE(l.net, nullptr);
    ASSERT_EQ(network_init(l.net), 0);
    KelvoLog log;
    EXPECT_EQ(network_forward(l.net), nullptr);
    EXPECT_EQ(log.last(), "Unexpected result:5 from layer[1]");
    EXPECT_EQ(l.net->status, 0);  // kept from init
    EXPECT_EQ(calls(l.net, 2), 0);

    log.clear();
    // The layers are numbered 0 to 2, so 3 is past the last one. The call logs this but still
    // returns a tensor.
    EXPECT_NE(network_forward_from(l.net, 3), nullptr);
    EXPECT_TRUE(log.hasAssert("from<net->layers->count"));
}

TEST(NetworkForward, NestingDeeperThanTheStack) {
    // Every layer returns 3 on its first call and so leaves a return to itself on the stack while
    // the next one runs. Nine layers still fit, and the tenth is refused.
    for (int layers : {9, 10}) {
        SCOPED_TRACE(layers);
        NetworkBlobWriter w;
        int prev = w.addFloat("in", {2}, {1, 2});
        w.setInputs({prev});
        for (int i = 0; i < layers; ++i) {
            // These tensors are stored in the blob, so planning plays no part in the result.
            int t = w.addFloat("t" + std::to_string(i), {2}, {0, 0});
            w.addLayer("L" + std::to_string(i), {prev}, {t}, nnt::scripted_record({3}));
            prev = t;
        }
        w.setOutputs({prev});
        Loaded l = load(w.build());
        ASSERT_NE(l.net, nullptr);
        ASSERT_EQ(network_init(l.net), 0);
        KelvoLog log;
        Tensor* out = network_forward(l.net);
        if (layers == 9) {
            EXPECT_NE(out, nullptr);
            EXPECT_EQ(log.count(), 0u);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(l.net->status, 1);
            EXPECT_TRUE(log.hasAssert("top + 1 < NETWORK_STACK_SIZE"));
        }
    }
}

// Having nothing to initialize is no error, but a run has no layer to produce an output, so it
// gives null and sets status 1.
TEST(NetworkForward, NoLayers) {
    NetworkBlobWriter w;
    w.addFloat("x", {1}, {1});
    Loaded l = load(w.build());
    ASSERT_NE(l.net, nullptr);
    EXPECT_EQ(network_init(l.net), 0);
    EXPECT_EQ(network_forward(l.net), nullptr);
    EXPECT_EQ(l.net->status, 1);
}

}  // namespace
