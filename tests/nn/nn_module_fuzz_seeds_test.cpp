// Seeds of the nn_aml_module and nn_thc_module fuzz targets (written only
// when TSM_WRITE_FUZZ_CORPUS names the corpus root): the tone keyword model
// in its plain (with enrollment), two-pass (with warm-up) and no-user forms, and
// threshold networks.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/aml_writer.h"
#include "support/fuzz_seeds.h"

namespace {

std::vector<uint8_t> with_mode(uint8_t mode, const std::vector<uint8_t>& file) {
    std::vector<uint8_t> out(file.size() + 1);
    out[0] = mode;
    std::copy(file.begin(), file.end(), out.begin() + 1);
    return out;
}

TEST(NnModuleFuzzSeeds, WriteCorpus) {
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "set TSM_WRITE_FUZZ_CORPUS to write the seeds";
    nnt::AmlFileSpec plain = nnt::tone_model_spec();
    nnt::AmlFileSpec two_pass = plain;
    two_pass.user.mode = 3;
    two_pass.user.warmup_chunks = 2;
    two_pass.user.max_duration_ms = 2000;
    two_pass.user.second_a = tsm_test::write_fst_blob(nnt::tone_second_pass_spec(true));
    two_pass.user.second_b = tsm_test::write_fst_blob(nnt::tone_second_pass_spec(true));
    nnt::AmlFileSpec bare = plain;
    bare.has_user = false;
    EXPECT_TRUE(tsm_test::write_fuzz_seed("nn_aml_module", "tone_ab_enrol", with_mode(4, nnt::write_aml_file(plain))));
    EXPECT_TRUE(tsm_test::write_fuzz_seed("nn_aml_module", "two_pass", with_mode(1, nnt::write_aml_file(two_pass))));
    EXPECT_TRUE(tsm_test::write_fuzz_seed("nn_aml_module", "no_user", with_mode(0, nnt::write_aml_file(bare))));
    EXPECT_TRUE(tsm_test::write_fuzz_seed(
        "nn_thc_module", "linear",
        nnt::write_thc_file(nnt::linear_threshold_network({0.5f, 0.25f, -1.0f, 2.0f}, 0.5f, "__info__", {1, 2, 3, 4}))));
    EXPECT_TRUE(tsm_test::write_fuzz_seed("nn_thc_module", "linear_pcm",
                                          nnt::write_thc_file(nnt::linear_threshold_network({1.0f, -1.0f}, 0.0f, "pcm"))));
}

}  // namespace
