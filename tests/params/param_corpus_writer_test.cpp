// Writes the seed corpus of the param_parser_decode fuzz target when
// TSM_WRITE_FUZZ_CORPUS names the corpus root (tools/gen_param_parser_decode_corpus.sh);
// otherwise only checks that every seed decodes as intended.
#include <gtest/gtest.h>

#include "support/fuzz_seeds.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "params/param_parser.h"
#include "support/param_blob_writer.h"

using test_support::ParamBlobWriter;

namespace {

// One corpus entry: name also becomes the file name, and expect is the return value of decode, 0
// for accepted and -1 for refused.
struct Seed {
    const char* name;
    std::vector<uint8_t> blob;
    int expect;
};

std::vector<Seed> seeds() {
    // Two fixed-size strings back to back. The "arrays" seed uses both with count 2, the "string"
    // seed only the first.
    std::string names = ParamBlobWriter::fixedString("hum") + ParamBlobWriter::fixedString("fan");
    std::vector<Seed> s;
    // One record for each of the ten numeric tags. The two long keys are those of
    // voice_wakeup_confidence_threshold and recording_min_speech_samples in the key table test,
    // with their default values 20 and 4800.
    s.push_back({"scalars", ParamBlobWriter()
                                .scalar<int8_t>(1, 'c', -1)
                                .scalar<uint8_t>(0xaae73b7d7ee35886ull, 'b', 20)
                                .scalar<int16_t>(3, 'h', -2)
                                .scalar<uint16_t>(4, 'H', 9)
                                .scalar<int32_t>(5, 'i', 30)
                                .scalar<uint32_t>(0x96b032f8652aed20ull, 'I', 4800)
                                .scalar<int64_t>(7, 'l', -3)
                                .scalar<uint64_t>(8, 'L', 3)
                                .scalar<float>(9, 'f', 0.97f)
                                .scalar<double>(10, 'd', 2.5)
                                .blob(),
                 0});
    // Odd element counts need padding up to 8 bytes, and the last array shows that zero elements
    // are valid.
    s.push_back({"arrays", ParamBlobWriter()
                               .array<float>(ParamBlobWriter::nameKey("end_point_detection_fir"), 'f', {0.1f, 0.2f, 0.3f})
                               .array<int16_t>(ParamBlobWriter::nameKey("hum"), 'h', {1, -1, 2, -2, 3})
                               .array<int32_t>(ParamBlobWriter::nameKey("NOISE_FOR_PDK_num_snr_per_noise"), 'i', {1, 2})
                               .record(ParamBlobWriter::nameKey("NOISE_FOR_PDK"), 's', true, 2, names.data())
                               .array<uint8_t>(20, 'b', {1, 2, 3})
                               .array<double>(21, 'd', {})
                               .blob(),
                 0});
    s.push_back({"string", ParamBlobWriter().record(30, 's', false, 1, names.data()).blob(), 0});
    // A repeated key is accepted even when its type changes from 'i' to 'f'.
    s.push_back({"duplicate_keys",
                 ParamBlobWriter().scalar<int32_t>(40, 'i', 1).scalar<float>(40, 'f', 2.0f).blob(), 0});
    const uint8_t eight[8] = {0};
    // A good record comes first, so the decoder has stored something by the time it refuses the
    // tag.
    s.push_back({"bad_tag", ParamBlobWriter().scalar<int32_t>(50, 'i', 1).rawRecord(51, 'x', 0, 1, 8, eight, 8).blob(),
                 -1});
    // The header claims 100 floats, 400 bytes, but the payload has only 8.
    s.push_back({"lying_count",
                 ParamBlobWriter().scalar<int32_t>(52, 'i', 1).rawRecord(53, 'f', 1, 100, 8, eight, 8).blob(), -1});
    std::vector<uint8_t> cut = ParamBlobWriter().array<int32_t>(54, 'i', {1, 2, 3, 4}).blob();
    // Four int32 values make a 24-byte header and 16 bytes of payload. Dropping 4 leaves 12 bytes
    // where the header promises 16.
    cut.resize(cut.size() - 4);
    s.push_back({"truncated", cut, -1});
    return s;
}

TEST(ParamParserCorpus, SeedsDecodeAsIntendedAndAreWritten) {
    const bool write = tsm_test::fuzz_corpus_root() != nullptr;
    for (Seed& seed : seeds()) {
        ParamParser p;
        // Runs whether or not the corpus is written, so an ordinary test run also notices a seed
        // that no longer behaves as intended.
        EXPECT_EQ(p.decode(seed.blob.data(), static_cast<unsigned>(seed.blob.size())), seed.expect) << seed.name;
        if (!write) continue;
        EXPECT_TRUE(tsm_test::write_fuzz_seed("param_parser_decode", std::string(seed.name) + ".bin", seed.blob)) << seed.name;
    }
}

}  // namespace
