// The user-defined keyword creator over a caller's language model: init on
// the mutated blob, then (when it loads) a decode of a short fixed recording,
// a mock keyword of two phones and the decoded keyword, each of which must
// decode again. The caller's blob must come back unchanged.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "model/tavrik_sound_model.h"
#include "model/tavrik_user_recording.h"
#include "udk/user_defined_keyword_creator.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// 0.4 s of a rising tone in a noise floor, the same on every run.
TavrikUserRecording fixedRecording() {
    std::vector<short> pcm(6400);
    uint32_t s = 12345;
    for (size_t i = 0; i < pcm.size(); ++i) {
        s = s * 1103515245u + 12345u;
        const int noise = static_cast<int>((s >> 16) & 0xFF) - 128;
        const int tone = (i / 20) % 2 == 0 ? 3000 : -3000;
        pcm[i] = static_cast<short>(noise + (i > 1600 && i < 4800 ? tone : 0));
    }
    return TavrikUserRecording(pcm.data(), static_cast<unsigned>(pcm.size()));
}

void checkDecodes(const TavrikSoundModel& m) {
    std::vector<uint8_t> file(m.getBinaryModelSize());
    check(m.writeTo(file.data(), static_cast<uint32_t>(file.size())) == 0);
    TavrikSoundModel again;
    check(again.readFrom(file.data(), static_cast<uint32_t>(file.size())) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    std::vector<uint8_t> blob(data, data + size);
    const std::vector<uint8_t> original = blob;
    tavrik_language_model_type lm = {blob.data(), static_cast<uint32_t>(blob.size())};
    UserDefinedKeywordCreator creator;
    const int loaded = creator.init(&lm, -5.0f, 1.0f, 12.0f);
    check(blob == original);
    if (loaded != 1) return 0;

    yrk::vector<TavrikUserRecording> recordings;
    recordings.push_back(fixedRecording());
    yrk::vector<int> labels;
    creator.getLongestStateSequenceWithSlience(recordings, labels);
    char keyword[] = "fuzz";
    TavrikSoundModel mock;
    if (creator.createMockUserDefinedKeyword(2u, mock, keyword, nullptr) == 0) checkDecodes(mock);
    TavrikSoundModel decoded;
    if (creator.createMockUserDefinedKeyword(recordings, decoded, keyword, nullptr) == 0) checkDecodes(decoded);
    check(blob == original);
    return 0;
}
