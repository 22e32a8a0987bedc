// Seeds of the nn_tensor_load and nn_network fuzz targets (written only when
// TSM_WRITE_FUZZ_CORPUS names the corpus root).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/fuzz_seeds.h"
#include "support/network_blob_writer.h"

namespace {

// One leading byte, then the bytes.
std::vector<uint8_t> placed(uint8_t placement, const std::vector<uint8_t>& record) {
    // The whole vector is filled with the placement byte, then all but the first byte are
    // overwritten. The guard keeps memcpy away from the data pointer of an empty vector, which may
    // be null.
    std::vector<uint8_t> s(record.size() + 1, placement);
    if (!record.empty()) memcpy(s.data() + 1, record.data(), record.size());
    return s;
}

TEST(NnFuzzSeeds, WriteCorpus) {
    // Without the variable the test reports itself as skipped, so an ordinary run writes no seeds.
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "set TSM_WRITE_FUZZ_CORPUS to write the seeds";
    // Six values, enough for the shapes {2, 3}, {1, 2, 3} and {6} used below.
    const std::vector<float> v = {1, 2, 3, 4, 5, 6};
    const int16_t s16[6] = {1, -2, 3, -4, 5, -6};
    const uint8_t bits[6] = {1, 2, 3, 4, 5, 6};
    struct Seed {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    // The first argument of placed is the byte in front of the record and varies between the
    // seeds. The planned tensor is built without a data pointer.
    const Seed tensors[] = {
        {"float_2x3", placed(0, nnt::tensor_record(0, {2, 3}, DATATYPE_FLOAT32, v.data()))},
        {"int16_3d", placed(1, nnt::tensor_record(0, {1, 2, 3}, DATATYPE_INT16, s16))},
        {"align128_move", placed(8, nnt::tensor_record(TENSOR_FLAG_ALIGN_128 | TENSOR_FLAG_MOVE_ON_REALIGN, {6},
                                                       DATATYPE_FLOAT32, v.data()))},
        {"planned", placed(2, nnt::tensor_record(TENSOR_FLAG_PLANNED, {4, 4}, DATATYPE_FLOAT32))},
        {"binary_1bit", placed(0, nnt::binary_tensor_record(0x20, {3, 10}, {8, 8}, DATATYPE_1BIT, bits))},
    };
    // A failed write is reported, but the loop goes on to the remaining seeds.
    for (const Seed& s : tensors) EXPECT_TRUE(tsm_test::write_fuzz_seed("nn_tensor_load", s.name, s.bytes));

    // Base networks 0-2 unchanged, two mutated ones, and one raw blob.
    const Seed networks[] = {
        {"sequential", {0}},
        {"ping_pong_scripted", {1}},
        {"ping_pong_in_place", {2}},
        {"mutated_sizes", {0, 0x04, 0x00, 0x08, 0x18, 0x00, 0x01}},
        {"mutated_counts", {1, 0x70, 0x00, 0x01, 0xA0, 0x01, 0x02}},
    };
    for (const Seed& s : networks) EXPECT_TRUE(tsm_test::write_fuzz_seed("nn_network", s.name, s.bytes));
    nnt::NetworkBlobWriter w;
    // The add calls return the tensor indices that setInputs and setOutputs need, so the tensors
    // have to be added first.
    int in = w.addFloat("in", {2}, {1, 2});
    int out = w.addPlanned("out", {2});
    w.setInputs({in});
    w.setOutputs({out});
    w.scratch_size = 16;
    // The leading 0xFF stands where the seeds above carry the number of a base network; the
    // complete blob follows it.
    EXPECT_TRUE(tsm_test::write_fuzz_seed("nn_network", "raw_no_layers", placed(0xFF, w.build())));
}

}  // namespace
