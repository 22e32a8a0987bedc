// Seeds of the nn_fst_decoder and nn_mfcc fuzz targets (written only when
// TSM_WRITE_FUZZ_CORPUS names the corpus root): decoder blobs followed by a
// few frames of scores, and short PCM inputs in every front-end mode.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/fst_writer.h"
#include "support/fuzz_seeds.h"
#include "support/signal_synth.h"

namespace {

using tsm_test::FstSpec;

template <typename T>
void append(std::vector<uint8_t>& out, const T& v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof(T));
}

// u32 blob length, the blob, then one frame of scores per winning class.
std::vector<uint8_t> with_frames(const std::vector<uint8_t>& blob, int dim, const std::vector<int>& winners) {
    std::vector<uint8_t> out;
    append(out, static_cast<uint32_t>(blob.size()));
    out.insert(out.end(), blob.begin(), blob.end());
    for (int w : winners)
        for (int c = 0; c < dim; ++c) append(out, c == w ? 0.0f : -10.0f);
    return out;
}

TEST(NnFrontendFuzzSeeds, WriteCorpus) {
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "set TSM_WRITE_FUZZ_CORPUS to write the seeds";
    FstSpec ab;
    ab.num_states = 3;
    ab.output_dim = 3;
    ab.isyms = {"<eps>", "_", "a", "b"};
    ab.osyms = {"<eps>", "A", "B"};
    ab.arcs = {{0, 2, 1, 0.0f, 1}, {1, 3, 2, 0.0f, 2}, {2, 0, 0, -0.5f, 0}};
    ab.finals = {2};
    ab.candidate_threshold = -5.0f;
    ab.wait_window = 2;
    ab.token_capacity = 8;
    ab.hash_mask = 3;
    ab.node_capacity = 16;
    ab.frame_capacity = 32;
    ab.text_capacity = 8;
    ab.ring_capacity = 8;
    ab.result_capacity = 4;
    const std::vector<int> frames = {1, 2, 2, 0, 0, 0, 1, 2};
    EXPECT_TRUE(tsm_test::write_fuzz_seed("nn_fst_decoder", "ab_plain", with_frames(write_fst_blob(ab), 3, frames)));
    ab.scrambled = true;
    ab.mode = 1033;
    ab.restart = 1;
    ab.restart_factor = 2;
    EXPECT_TRUE(tsm_test::write_fuzz_seed("nn_fst_decoder", "ab_scrambled_restart",
                                          with_frames(write_fst_blob(ab), 3, frames)));
    FstSpec slot = ab;
    slot.num_states = 2;
    slot.state_capacity = 8;
    slot.arc_capacity = 8;
    slot.arcs = {{0, 2, 1, 0.0f, 1}};
    slot.finals = {1};
    slot.final_capacity = 2;
    slot.slots = {{5, 0, 1}};
    slot.osym_spare_entries = 2;
    slot.osym_spare_bytes = 8;
    slot.wait_window = 0;
    EXPECT_TRUE(tsm_test::write_fuzz_seed("nn_fst_decoder", "slot", with_frames(write_fst_blob(slot), 3, {1, 2, 2, 0})));

    // Mode byte, threshold, PCEN parameters, then nine hops of a tone.
    const std::vector<int16_t> tone = tsm_test::synth_tone(440.0, 3000.0, 160 * 9);
    for (uint8_t mode = 0; mode < 6; ++mode) {
        std::vector<uint8_t> in(1, mode);
        append(in, static_cast<int32_t>(20));
        for (int i = 0; i < 160; ++i) append(in, i < 40 ? 0.98f : i < 80 ? 2.0f : i < 120 ? 0.5f : 1.4f);
        for (int16_t s : tone) append(in, s);
        EXPECT_TRUE(tsm_test::write_fuzz_seed("nn_mfcc", "tone_mode" + std::to_string(mode), in));
    }
}

}  // namespace
