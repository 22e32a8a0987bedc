// The float confidence level against the plain top-down scan with the
// tolerant comparison, over unordered tables of 1 to 13 levels (whole and
// partial groups of four), scores on and next to the thresholds, NaN,
// thresholds at an odd address.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/float/float_compare.h"
#include "engine/float/voice_wakeup_multikw_f.h"

namespace {

int32_t reference_level(const std::vector<float>& t, float score) {
  for (int32_t l = static_cast<int32_t>(t.size()) - 1; l >= 0; --l)
    if (!tolerant_greater(t[static_cast<size_t>(l)], score)) return l;
  return 0;
}

TEST(ConfidenceLevelF, MatchesTheScalarScan) {
  uint64_t seed = 7;
  auto rnd = [&seed]() {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(static_cast<int32_t>(seed >> 33) % 2001 - 1000) / 100.0f;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<unsigned char> bytes(4 * 13 + 1);
  for (int32_t n = 1; n <= 13; ++n) {
    for (int round = 0; round < 40; ++round) {
      std::vector<float> t(static_cast<size_t>(n));
      for (float& v : t) v = rnd();
      if (round % 7 == 3) t[static_cast<size_t>(round) % t.size()] = nan;
      std::memcpy(bytes.data() + 1, t.data(), 4 * t.size());
      const float* table = reinterpret_cast<const float*>(bytes.data() + 1);
      const float pick = t[static_cast<size_t>(round) % t.size()];
      const float scores[] = {rnd(), pick, std::nextafter(pick, -INFINITY), pick * (1.0f - 2e-7f), -1e9f, 1e9f, nan};
      for (float score : scores) {
        int32_t level = -1;
        ASSERT_EQ(VoiceWakeupMultiKW_convert_confidence_level_f(table, n, &level, score), VOICE_WAKEUP_DONE);
        ASSERT_EQ(level, reference_level(t, score)) << "levels " << n << " round " << round << " score " << score;
      }
    }
  }
}

}  // namespace
