// Writes the seed corpus of the ozm_model_decoder fuzz target from the
// byte-level version-5 writer. Runs only when asked:
//   TSM_WRITE_FUZZ_CORPUS=fuzz/corpus test_model_format --gtest_filter='FuzzCorpus.*'
// Every seed must decode, so the corpus starts from valid models.
#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "model_format/ozm_model.h"
#include "support/v5_writer.h"

namespace {

void writeSeed(const std::string& name, const std::vector<uint8_t>& bytes) {
    EXPECT_TRUE(tsm_test::write_fuzz_seed("ozm_model_decoder", name, bytes)) << name;
}

TEST(FuzzCorpus, WriteOzmModelDecoderSeeds) {
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "set TSM_WRITE_FUZZ_CORPUS to write the seeds";
    std::vector<std::pair<std::string, v5w::Model>> models;
    for (int K = 1; K <= 3; ++K) {
        for (int U = 0; U <= 2; ++U) {
            models.push_back({"v5_k" + std::to_string(K) + "_u" + std::to_string(U), v5w::make_model(K, U)});
        }
    }
    v5w::Model ensemble = v5w::make_model(2, 0);
    v5w::make_ensemble(ensemble);
    models.push_back({"v5_ensemble", ensemble});
    v5w::Model gaps = v5w::make_model(2, 1);
    gaps.gap_config = 4;
    gaps.gap[1] = 6;
    gaps.gap[3] = 8;
    models.push_back({"v5_gaps", gaps});
    for (const auto& m : models) {
        v5w::File f = v5w::write(m.second);
        _OZM_ModelType* model = ozm_model_create(5);
        EXPECT_EQ(ozm_model_decoder_len(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), model), 0) << m.first;
        ozm_model_destroy(model);
        writeSeed(m.first, f.bytes);
    }
    // A big-model container header with an empty body.
    std::vector<uint8_t> big = {0xC8, 0x0C, 0x18, 0x00, 0, 0, 0, 0, 0x00, 0x03, 0, 0};
    writeSeed("sml_header", big);
}

}  // namespace
