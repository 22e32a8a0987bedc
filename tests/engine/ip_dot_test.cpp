// The vector form of the fixed inner-product row product against its scalar
// reference: random and extreme words and parameters, every row length the
// scorer allows, rows at odd addresses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/ip_dot.h"

namespace {

struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 32);
  }
};

TEST(IpDot, MatchesTheScalarReferenceExactly) {
  Rng rng{12345};
  const uint32_t extremes_w[] = {0x80000000u, 0x7fffffffu, 0xffffffffu, 0x40000000u, 0x80000800u, 0x7ffff800u, 0};
  const int16_t extremes_p[] = {-32768, 32767, -1, 1, 0, -2048, 2047};
  std::vector<uint8_t> storage(2 * 80 + 1);
  for (int trial = 0; trial < 4000; ++trial) {
    const uint32_t length = 4u * (rng.next() % 21u);  // 0 .. 80
    uint32_t words[80];
    for (uint32_t i = 0; i < 80; ++i) {
      const uint32_t kind = rng.next() % 4u;
      words[i] = kind == 0 ? extremes_w[rng.next() % 7u] : kind == 1 ? (rng.next() & 0x3fffffffu) : rng.next();
    }
    uint8_t* row = storage.data() + (trial & 1);  // odd and even addresses
    for (uint32_t i = 0; i < 80; ++i) {
      const int16_t p = (rng.next() % 3u) == 0 ? extremes_p[rng.next() % 7u] : static_cast<int16_t>(rng.next());
      memcpy(row + 2 * i, &p, 2);
    }
    if (trial % 50 == 0) {  // the worst case: every product at its largest
      for (uint32_t i = 0; i < 80; ++i) {
        words[i] = trial % 100 == 0 ? 0x80000000u : 0x7fffffffu;
        const int16_t p = -32768;
        memcpy(row + 2 * i, &p, 2);
      }
    }
    gss::IpVector v;
    gss::ip_prepare(words, length, &v);
    ASSERT_EQ(gss::ip_dot(v, row), gss::ip_dot_scalar(words, row, length)) << "trial " << trial;
  }
}

// The best of several rows (sixteen words at a time where the processor has
// AVX2) against the scalar reference, with the worst-case rows among them.
TEST(IpDot, BestRowMatchesTheScalarReference) {
  Rng rng{777};
  std::vector<uint8_t> storage(3 * 2 * 80 + 1);
  for (int trial = 0; trial < 2000; ++trial) {
    const uint32_t length = 4u * (rng.next() % 21u);
    uint32_t words[80];
    for (uint32_t i = 0; i < 80; ++i) words[i] = (trial % 7 == 0) ? 0x80000000u : rng.next();
    uint8_t* rows = storage.data() + (trial & 1);
    for (uint32_t i = 0; i < 3 * 80; ++i) {
      const int16_t p = (trial % 7 == 0 || rng.next() % 5u == 0) ? int16_t(-32768) : static_cast<int16_t>(rng.next());
      memcpy(rows + 2 * i, &p, 2);
    }
    gss::IpVector v;
    gss::ip_prepare(words, length, &v);
    const uint32_t count = 1 + rng.next() % 3u;
    int64_t want = INT64_MIN;
    for (uint32_t k = 0; k < count; ++k) {
      const int64_t d = gss::ip_dot_scalar(words, rows + 2 * length * k, length);
      if (d > want) want = d;
    }
    ASSERT_EQ(gss::ip_best(v, rows, 2 * length, count), want) << "trial " << trial;
  }
}

}  // namespace
