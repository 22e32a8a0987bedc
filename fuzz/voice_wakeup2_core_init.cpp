// Fuzz target: VoiceWakeup2Core::initialize on raw bytes (both record forms),
// then frames, getters and a second initialise on the same object.
// Input: mode, keyword-end mask, user threshold, form byte (bit 0 revised
// record, bit 1 all active flags zero), then the model bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "engine/voice_wakeup2_core.h"
#include "wakeup_core_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t form = data[3];
    // The object keeps pointers into the model bytes: give them a home.
    std::vector<uint8_t> model(data + 4, data + size);
    std::vector<uint8_t> flags(256, (form & 2) != 0 ? 0 : 1);
    std::vector<uint8_t> thresholds(300, data[2]);
    VoiceWakeup2Core::_tag_KeywordThresholdEntry entries[3] = {{"tone word", 120}, {"no such word", 30}, {nullptr, 5}};
    VoiceWakeup2Core core;
    for (int round = 0; round < 2; ++round) {
        int r;
        if ((form & 1) != 0) {
            VoiceWakeup2Core::_tag_RevisiedInitializeParameters p{};
            p.modelData = model.data();
            p.modelSize = static_cast<uint32_t>(model.size());
            p.mode = data[0];
            p.thresholdCount = thresholds.size();
            p.thresholds = thresholds.data();
            r = core.initialize(p);
        } else {
            r = core.initialize(classic_params<VoiceWakeup2Core>(data, model, entries, flags.data()));
        }
        if (r != 0) return 0;
        run_frames(core, round == 0 ? 60 : 5);
        core.getDetectedKeywordLength();
        core.getResultEnd();
        core.reinitialize();
        run_frames(core, 2);
    }
    return 0;
}
