// Fuzz target: fVoiceWakeup2Core::initialize on raw bytes,
// then frames, getters and a second initialise on the same object.
// Input: mode, keyword-end mask, user threshold, form byte (bit 1 all active
// flags zero), then the model bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "engine/float/fvoice_wakeup2_core.h"
#include "wakeup_core_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t form = data[3];
    // The engine reads the model bytes while it runs: give them a home, 4-byte
    // aligned as the engine wants them.
    std::vector<uint8_t> model(data + 4, data + size);
    std::vector<uint8_t> flags(256, (form & 2) != 0 ? 0 : 1);
    fVoiceWakeup2Core::_tag_KeywordThresholdEntry entries[3] = {{"tone word", 120}, {"no such word", 30}, {nullptr, 5}};
    fVoiceWakeup2Core core;
    for (int round = 0; round < 2; ++round) {
        const int r = core.initialize(classic_params<fVoiceWakeup2Core>(data, model, entries, flags.data()));
        if (r != 0) return 0;
        run_frames(core, round == 0 ? 60 : 5);
        core.getResultEnd();
        core.reinitialize();
        run_frames(core, 2);
    }
    return 0;
}
