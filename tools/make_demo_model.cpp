// Writes a small version-5 keyword model for the word "computer" (trained
// from the committed espeak-ng fixtures of tests/data/speech by the test
// support's builder), for trying the examples and the C interface.
//
//   make_demo_model OUT_FILE
#include <stdio.h>

#include "support/speech_keyword_model.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUT_FILE\n", argv[0]);
        return 2;
    }
    tsm_test::SpeechModelOptions options;
    options.keyword_threshold = 0;
    // Background states and user-threshold seeds (mean 0.5, spread 0.25 in
    // Q20), so that users can be enrolled on the demo model.
    options.with_background = true;
    options.user_threshold_seeds[2] = 524288;
    options.user_threshold_seeds[3] = 262144;
    const std::vector<uint8_t> model = tsm_test::make_speech_keyword_model(options);
    if (model.empty()) {
        fprintf(stderr, "cannot build the model (are the fixtures of tests/data/speech there?)\n");
        return 1;
    }
    FILE* f = fopen(argv[1], "wb");
    if (f == nullptr || fwrite(model.data(), 1, model.size(), f) != model.size() || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    printf("wrote %s (%zu bytes, keyword \"%s\")\n", argv[1], model.size(), tsm_test::kSpeechKeywordName);
    return 0;
}
