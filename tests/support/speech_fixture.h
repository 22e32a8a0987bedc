// Loader of the committed speech fixtures (tests/data/speech), kept apart
// from the models trained on them so that any test program can read them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace tsm_test {

// 16-bit samples of tests/data/speech/<name>.wav; empty when the file is
// missing or not 16 kHz mono 16-bit PCM. The directory may be overridden
// with the environment variable TSM_TEST_DATA (the folder holding speech/).
std::vector<int16_t> load_speech_fixture(const std::string& name);

}  // namespace tsm_test
