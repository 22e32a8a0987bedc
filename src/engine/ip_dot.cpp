#include "engine/ip_dot.h"

#include <string.h>

#include "model_format/ozm_model.h"

namespace gss {

int64_t ip_dot_scalar(const uint32_t* vector, const uint8_t* row, uint32_t length) {
  int64_t acc = 0;
  for (uint32_t i = 0; i < length; ++i)
    acc += static_cast<int64_t>(static_cast<int32_t>(vector[i])) * ozm_rd_i16(row + 2 * i);
  return acc;
}

#if defined(TSM_IP_DOT_SSE2)

namespace {
// Balanced digit of base 4096: d in [-2048, 2047] with v - d divisible by 4096.
inline int32_t low_digit(int64_t v) {
  return static_cast<int32_t>(static_cast<uint64_t>(v + 2048) & 4095u) - 2048;
}
inline int64_t drop_digit(int64_t v, int32_t d) { return (v - d) / 4096; }  // exact division
}  // namespace

void ip_prepare(const uint32_t* vector, uint32_t length, IpVector* out) {
  out->length = length;
  for (uint32_t i = 0; i < length; ++i) {
    int64_t v = static_cast<int32_t>(vector[i]);
    const int32_t d0 = low_digit(v);
    v = drop_digit(v, d0);
    const int32_t d1 = low_digit(v);
    v = drop_digit(v, d1);  // |v| <= 129
    out->digit[0][i] = static_cast<int16_t>(d0);
    out->digit[1][i] = static_cast<int16_t>(d1);
    out->digit[2][i] = static_cast<int16_t>(v);
  }
}

#else

void ip_prepare(const uint32_t* vector, uint32_t length, IpVector* out) {
  out->length = length;
  for (uint32_t i = 0; i < length; ++i) out->word[i] = static_cast<int32_t>(vector[i]);
}

#endif

}  // namespace gss
