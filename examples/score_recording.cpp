// Scores a 16 kHz mono 16-bit PCM recording (a WAV file or raw samples)
// against one keyword of a version-5 sound model with the library's
// floating-point keyword engine, and prints the confidence level (0-99).
//
//   score_recording MODEL_FILE KEYWORD RECORDING
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" {
#include "read_file.h"
}
#include "api/keyword_detection_runner.h"

// The samples of a canonical 44-byte-header WAV file, or of a raw file.
static std::vector<int16_t> samples_of(const uint8_t* data, uint32_t size) {
    uint32_t start = 0;
    if (size >= 44 && memcmp(data, "RIFF", 4) == 0 && memcmp(data + 8, "WAVE", 4) == 0) start = 44;
    std::vector<int16_t> out((size - start) / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t* p = data + start + 2 * i;
        out[i] = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    }
    return out;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s MODEL_FILE KEYWORD RECORDING\n", argv[0]);
        return 2;
    }
    uint32_t model_size = 0, audio_size = 0;
    uint8_t* model_data = read_file(argv[1], &model_size);
    uint8_t* audio = read_file(argv[3], &audio_size);
    if (model_data == nullptr || audio == nullptr) {
        fprintf(stderr, "cannot read the model or the recording\n");
        return 1;
    }
    std::vector<int16_t> samples = samples_of(audio, audio_size);
    tavrik_model_type model = {model_data, model_size};
    tavrik_user_recording recording = {samples.data(), static_cast<uint32_t>(samples.size())};
    short confidence = 0;
    int rc = sml::runsUserKeywordDetection(sml::TAVRIK_KEYWORD_DETECTION_MODE, &model, &recording, argv[2], nullptr,
                                           &confidence);
    free(model_data);
    free(audio);
    if (rc != 0) {
        fprintf(stderr, "runsUserKeywordDetection: status %d\n", rc);
        return 1;
    }
    printf("keyword \"%s\": confidence %d\n", argv[2], confidence);
    return 0;
}
