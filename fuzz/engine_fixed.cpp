// Fuzz target of the fixed-point engine: sizing, set-up and 200 frames of
// synthetic audio on a mutated model.
//
// Input: byte 0 the mode bits (bits 0, 1, 3), byte 1 the other switches
// (bit 0 report rejections, bit 1 activity gate, bits 2-3 keyword-end mask
// bits 0-1, bit 4 a flush every 50 frames), byte 2 a sensitivity
// percentage, then the version-5 model file.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "engine/voice_wakeup_multikw.h"

namespace {

constexpr int kFrames = 200;
constexpr uint32_t kMaxBuffer = 64u << 20;

// Deterministic audio: a noise floor with tone bursts, so that the onset
// gate opens and the keyword machinery runs.
const std::vector<int16_t>& audio() {
  static std::vector<int16_t> pcm;
  if (pcm.empty()) {
    pcm.resize(kFrames * 160);
    uint32_t s = 12345u;
    for (size_t i = 0; i < pcm.size(); ++i) {
      s = s * 1664525u + 1013904223u;
      const int32_t noise = static_cast<int32_t>(s >> 22) - 512;
      const size_t hop = i / 160;
      const int32_t phase = static_cast<int32_t>((i * (3 + hop / 40)) % 64);
      const int32_t tone = (hop / 20) % 2 ? (phase < 32 ? 6000 : -6000) : 0;
      pcm[i] = static_cast<int16_t>(noise + tone);
    }
  }
  return pcm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (2u << 20)) return 0;
  const uint8_t mode = data[0] & 0x0B;
  const uint8_t flags = data[1];
  std::vector<uint8_t> model(data + 3, data + size);

  _VoiceWakeupMultiKWParamType param{};
  param.mode = mode;
  param.gain = 256;
  param.epd_rise_level = 1250 << 15;
  param.epd_fall_level = static_cast<int32_t>(0xFA9B8000u);
  param.model_data = model.data();
  param.model_size = static_cast<uint32_t>(model.size());
  param.report_rejections = flags & 1;
  param.activity_gate = (flags >> 1) & 1;
  param.keyword_end_mask = (flags >> 2) & 3;
  uint16_t K = 0, A = 0;
  if (VoiceWakeupMultiKW_get_num_models(&param, &K, &A) != 0) return 0;
  std::vector<uint8_t> active(static_cast<size_t>(K) + A + 1, 1);
  std::vector<uint8_t> thresholds(static_cast<size_t>(K) + A + 1, data[2]);
  param.active_flags = active.data();
  param.thresholds = thresholds.data();
  param.num_entries = static_cast<uint8_t>(K + A);
  uint32_t cycles = 0;
  int32_t delay = 0;
  VoiceWakeupMultiKW_compute_peak_cycles_per_frame(&param, &cycles);
  VoiceWakeupMultiKW_get_max_num_frame_delays_in_keyword_end_discovery(&param, &delay);

  uint32_t bytes = 0;
  if (VoiceWakeupMultiKW_get_size(&param, &bytes) != 0 || bytes > kMaxBuffer) return 0;
  std::vector<uint64_t> work(bytes / 8 + 1);
  static _VoiceWakeupMultiKWDataType engine;
  if (VoiceWakeupMultiKW_init(&engine, &param, work.data()) != 0) return 0;
  std::vector<uint8_t> levels(static_cast<size_t>(K) + A + 1);
  _VoiceWakeupMultiKWReportType report{};
  report.levels = levels.data();
  const std::vector<int16_t>& pcm = audio();
  for (int f = 0; f < kFrames; ++f) {
    if (VoiceWakeupMultiKW_process(&engine, pcm.data() + 160 * f, 160) == 0) {
      uint16_t status = 0;
      VoiceWakeupMultiKW_get_result(&engine, &report, &status);
    }
    if ((flags & 0x10) != 0 && f % 50 == 49) VoiceWakeupMultiKW_process(&engine, nullptr, 0);
  }
  VoiceWakeupMultiKW_reinit(&engine);
  return 0;
}
