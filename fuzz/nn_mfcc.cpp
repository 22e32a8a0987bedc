// Runs the network feature front end over arbitrary PCM with an arbitrary
// mode, energy threshold and PCEN parameters: nothing may crash, and no
// hop writes more values than the mode's dimension (38 for a mode that is
// processed as mode 0).
// Input: mode byte, i32 threshold, 640 bytes of PCEN parameters, then PCM.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "nn/frontend/mfcc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    std::vector<uint64_t> store(MFCC_STATE_SIZE / 8);
    int32_t cap = MFCC_STATE_SIZE;
    int32_t threshold;
    memcpy(&threshold, data + 1, 4);
    const int32_t mode = static_cast<int32_t>(data[0] % 7);
    MfccState* s = mfcc_new(store.data(), &cap, mode, threshold);
    if (!s || cap != MFCC_STATE_SIZE) __builtin_trap();
    size_t pos = 5;
    const size_t pcen = size - pos < sizeof(s->u.pcen.params) ? size - pos : sizeof(s->u.pcen.params);
    memcpy(s->u.pcen.params, data + pos, pcen);
    pos += pcen;
    uint8_t* cur = reinterpret_cast<uint8_t*>(store.data());
    MfccState* loaded = mfcc_load(&cur);
    if ((loaded != nullptr) != (mode <= 4)) __builtin_trap();
    mfcc_init(s);
    const int32_t dim = mode <= 4 ? mfcc_get_feature_dim(s) : 38;
    std::vector<float> out(515, 0.0f);
    const float guard = 12345.0f;
    int16_t hop[FRAME_SHIFT];
    while (pos < size) {
        memset(hop, 0, sizeof(hop));
        const size_t k = size - pos < sizeof(hop) ? size - pos : sizeof(hop);
        memcpy(hop, data + pos, k);
        pos += k;
        out[dim] = guard;
        const int32_t r = mfcc_process(s, hop, out.data());
        if (r != 0 && r != 2) __builtin_trap();
        if (out[dim] != guard) __builtin_trap();
    }
    (void)mfcc_get_duration(s);
    (void)mfcc_get_discarded_frames(s);
    return 0;
}
