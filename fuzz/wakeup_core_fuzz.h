// Shared by the two wrapper fuzz targets: the classic initialise record
// over the fuzz input, and frames of deterministic noise through a wrapper,
// reading the getters after each.
#pragma once

#include <stdint.h>

#include <vector>

// The classic initialise record of either wrapper: mode, keyword-end mask
// and user threshold from the first three input bytes, unity gain, the
// model bytes, three keyword threshold entries and the active flags.
template <typename Core>
typename Core::_tag_InitializeParameters classic_params(const uint8_t* data, const std::vector<uint8_t>& model,
                                                        const typename Core::_tag_KeywordThresholdEntry* entries,
                                                        const uint8_t* flags) {
    typename Core::_tag_InitializeParameters p{};
    p.gain = 256;
    p.modelData = model.data();
    p.modelSize = static_cast<uint32_t>(model.size());
    p.mode = data[0];
    p.keywordThresholdCount = 3;
    p.keywordThresholds = entries;
    p.userThreshold = data[2];
    p.keywordEndMask = data[1];
    p.activeFlags = flags;
    return p;
}

template <typename Core>
void run_frames(Core& core, int frames) {
    short pcm[160];
    uint32_t x = 12345;
    for (int f = 0; f < frames; ++f) {
        for (short& s : pcm) {
            x = x * 1103515245u + 12345u;
            s = static_cast<short>(static_cast<int32_t>((x >> 16) & 0x7fffu) - 16384);
        }
        core.processOneFrame(pcm, 160);
        core.getLatestKeywordScore();
        core.getLatestUserScore();
        core.getKeywordLength(f % 3);
        core.getEngineStatus();
    }
}
