/*
 * Finds a WAV file by name under the test data directory, reads it into memory and walks its RIFF
 * chunks until a data chunk follows an accepted fmt chunk. Every failure path returns the same
 * empty vector, so a caller cannot tell a missing file from a wrong format.
 */
#include "support/speech_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace tsm_test {

namespace {

std::string data_dir() {
  const char* env = getenv("TSM_TEST_DATA");
  if (env != nullptr && env[0] != '\0') return std::string(env);
  // This file sits in <tests>/support/.
  std::string here = __FILE__;
  const size_t cut = here.rfind("/support/");
  return cut == std::string::npos ? std::string("tests") : here.substr(0, cut);
}

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::vector<int16_t> load_speech_fixture(const std::string& name) {
  std::vector<int16_t> out;
  const std::string path = data_dir() + "/data/speech/" + name + ".wav";
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  size_t got = 0;
  while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0 && bytes.size() < (8u << 20)) bytes.insert(bytes.end(), chunk, chunk + got);
  fclose(f);
  if (bytes.size() < 12 || memcmp(bytes.data(), "RIFF", 4) != 0 || memcmp(bytes.data() + 8, "WAVE", 4) != 0) return out;
  bool formatOk = false;
  for (size_t pos = 12; pos + 8 <= bytes.size();) {
    const uint32_t len = le32(bytes.data() + pos + 4);
    const size_t body = pos + 8;
    // Compared by subtraction, which cannot wrap because the loop keeps body within the buffer; a
    // chunk running past the end stops the walk with no samples.
    if (len > bytes.size() - body) break;
    if (memcmp(bytes.data() + pos, "fmt ", 4) == 0 && len >= 16) {
      const uint8_t* p = bytes.data() + body;
      formatOk = le16(p) == 1 && le16(p + 2) == 1 && le32(p + 4) == 16000 && le16(p + 14) == 16;
    } else if (memcmp(bytes.data() + pos, "data", 4) == 0 && formatOk) {
      out.resize(len / 2);
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(le16(bytes.data() + body + 2 * i));
      return out;
    }
    // RIFF chunks are padded to an even size: a 5-byte chunk moves the position by 8 + 6 bytes.
    pos = body + len + (len & 1);
  }
  return out;
}

}  // namespace tsm_test
