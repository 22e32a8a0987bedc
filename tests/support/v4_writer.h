// Byte-level writer of sound-model files of versions 1-4 for tests. It lays
// the sections out by hand from plain values and shares no code with the
// library's reader, so tests can check every decoded field and pointer
// against what was written here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "support/fuzz_seeds.h"

namespace tsm_test {

struct V4FillerSpec {
    uint16_t f0 = 0;   // x: records of 8 bytes at the end of b4
    int16_t f1 = 0;    // y: rows of b4
    uint16_t f2 = 0;
    int16_t f3 = 0;    // z: entries of b2 and b3
    uint16_t f4 = 0;
    uint32_t f5 = 0;
    uint16_t f6 = 0;
    std::vector<uint8_t> b1;   // 80 bytes
    std::vector<int16_t> b2;   // z values
    std::vector<int16_t> b3;   // z values
    std::vector<uint8_t> b4;   // y * r8(z + 8) + 8 * x bytes
    std::vector<uint8_t> b5;   // the rest
};

struct V4Spec {
    uint32_t model_type = 3;  // body header word 0

    // Keyword configuration.
    uint16_t c[6] = {0, 0, 0, 0, 0, 0};  // c0 .. c5
    uint32_t c6 = 0;
    std::vector<uint16_t> table1;  // c0 * c3 values
    uint16_t c7 = 0, c8 = 0;
    uint32_t c9 = 0, c10 = 0, c11 = 0, c12 = 0, c13 = 0;
    std::vector<uint8_t> table2;   // the rest

    // User configuration.
    uint16_t d[4] = {0, 0, 0, 0};  // d0 .. d3
    std::vector<uint16_t> table3;  // d0 * d2 values
    uint32_t d4 = 0, d5 = 0;

    // Keyword model.
    uint32_t keyword_magic = 0x05399673u;
    uint32_t k0 = 0;
    uint16_t k1 = 0, k2 = 0, k3 = 0, k4 = 0, k5 = 0;  // n1, -, n3, n4, n5
    uint32_t k6 = 0;
    uint16_t k7 = 0, k8 = 0;  // -, n8
    uint32_t k9 = 0;
    uint16_t k10 = 0;
    std::vector<uint16_t> a1;  // c0
    std::vector<uint8_t> a2;   // n8
    std::vector<uint8_t> a3;   // 8 * n1
    std::vector<uint32_t> a4;  // n3
    std::vector<uint16_t> a5;  // n4
    std::vector<uint8_t> a6;   // 8 * n1
    std::vector<uint16_t> a7;  // n1
    std::vector<uint16_t> a8;  // n5
    std::vector<uint16_t> a9;  // n5
    V4FillerSpec embedded;

    V4FillerSpec filler;

    // User and impostor models.
    uint32_t user_magic = 0x8737u;
    uint32_t user_values[3] = {0, 0, 0};
    std::vector<uint8_t> user_array;
    uint32_t impostor_magic = 0x8738u;
    uint32_t impostor_values[3] = {0, 0, 0};
    std::vector<uint8_t> impostor_array;
};

// Body offsets (from the body start, 12 bytes into the file) of every
// section and array the writer placed.
struct V4Layout {
    size_t section[6];  // keyword config, user config, keyword model, filler, user, impostor
    size_t table1, table2, table3;
    size_t a[10];       // a[1] .. a[9]
    size_t embedded_b[6], filler_b[6];  // b[1] .. b[5]
    size_t user_array, impostor_array;
};

// A consistent spec with small counts and seeded contents.
V4Spec make_v4_spec(uint32_t seed);

// The whole file: global header {0x54783601, body length, version} and the
// body with its sections back to back. `offsets`, when given, replaces the
// six section offsets of the body header (counted from body + 28); sections
// are still written in order, so a test can point two offsets at one place.
std::vector<uint8_t> write_v4_model(const V4Spec& spec, uint32_t version, V4Layout* layout = nullptr,
                                    const uint32_t* offsets = nullptr);

}  // namespace tsm_test
