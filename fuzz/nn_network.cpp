// Loads, initialises and runs a mutated network: nothing may crash, read or
// write outside the blob and its scratch area, or hang.
// Input: byte 0 picks a base network (0xFF: the rest of the input is the
// blob itself); then groups of three bytes (little-endian 16-bit offset, XOR
// value) mutate the base blob. The layers are the scheduler test layers.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "nn/network.h"
// The test layers and the blob writer have no test-framework dependency.
#include "support/network_blob_writer.cpp"
#include "support/nn_test_layers.cpp"

namespace {

std::vector<uint8_t> base_network(int which) {
    nnt::NetworkBlobWriter w;
    int in = w.addFloat("in", {1, 4}, {1, 2, 3, 4});
    int a = w.addPlanned("a", {1, 4});
    int b = w.addPlanned("b", {1, 4}, which == 2 ? TENSOR_FLAG_SHARE_INPUT : TENSOR_FLAG_ALIGN_128);
    int c = w.addPlanned("c", {1, 4});
    int out = w.addFloat("out", {1, 4}, {0, 0, 0, 0});
    w.addTensor("bits", nnt::binary_tensor_record(0x20, {3, 10}, {8, 8}, DATATYPE_1BIT));
    w.setInputs({in, -1});
    w.setOutputs({out});
    w.addLayer("s1", {in}, {a}, nnt::scale2_record());
    w.addLayer("s2", {a, 5}, {b}, which == 1 ? nnt::scripted_record({2, 3, 0, 3}) : nnt::scale2_record());
    w.addLayer("s3", {b}, {c}, nnt::scripted_record({3, 0, 2}));
    w.addLayer("s4", {c}, {out}, nnt::scale2_record());
    w.plan_mode = which == 0 ? NETWORK_PLAN_SEQUENTIAL : NETWORK_PLAN_PING_PONG;
    w.scratch_size = 512;
    w.extra_size = 8;
    return w.build();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<uint8_t> blob;
    if (data[0] == 0xFF) {
        blob.assign(data + 1, data + size);
    } else {
        blob = base_network(data[0] % 3);
        for (size_t i = 1; i + 3 <= size; i += 3) {
            const size_t at = (data[i] | (static_cast<size_t>(data[i + 1]) << 8)) % blob.size();
            blob[at] ^= data[i + 2];
        }
    }
    // An exact-size heap copy, so that any read past the blob is caught.
    uint8_t* buf = new uint8_t[blob.size() + 1];
    if (!blob.empty()) memcpy(buf, blob.data(), blob.size());
    int32_t n = 0;
    const LayerLoaderEntry* table = nnt::test_loaders(&n);
    uint8_t* cur = buf;
    Network* net = network_load_by_loaders(&cur, blob.size(), table, n);
    if (net != nullptr) {
        for (int round = 0; round < 2; ++round) {
            if (network_init(net) != 0) continue;
            for (int pass = 0; pass < 4; ++pass) network_forward(net);
        }
        uint8_t* again = buf;
        network_load_by_loaders(&again, blob.size(), table, n);
    }
    delete[] buf;
    return 0;
}
