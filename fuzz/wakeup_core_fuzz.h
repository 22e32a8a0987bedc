// Shared by the two wrapper fuzz targets: frames of deterministic noise
// through a wrapper, reading the getters after each.
#pragma once

#include <stdint.h>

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
