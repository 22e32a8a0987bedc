// Recordings as a caller hands them to the public interface: the samples,
// one record per recording and the array of pointers to the records; and
// the library's own recording objects made from the same samples.
#pragma once

#include <stdint.h>

#include <vector>

#include "containers/yrk_vector.h"
#include "model/tavrik_user_recording.h"
#include "tavriksoundmodel2.h"

namespace tsm_test {

struct CallerRecordings {
  explicit CallerRecordings(const std::vector<std::vector<int16_t>>& pcm) : samples(pcm) {
    for (auto& s : samples) records.push_back({s.data(), static_cast<uint32_t>(s.size())});
    for (auto& r : records) pointers.push_back(&r);
  }
  CallerRecordings(const CallerRecordings&) = delete;
  CallerRecordings& operator=(const CallerRecordings&) = delete;
  std::vector<std::vector<int16_t>> samples;
  std::vector<tavrik_user_recording> records;
  std::vector<tavrik_user_recording*> pointers;
  uint32_t count() const { return static_cast<uint32_t>(pointers.size()); }
  tavrik_user_recording** data() { return pointers.data(); }
  yrk::vector<TavrikUserRecording> copies() const {
    yrk::vector<TavrikUserRecording> out;
    for (const auto& s : samples) out.push_back(TavrikUserRecording(s.data(), static_cast<unsigned>(s.size())));
    return out;
  }
};

}  // namespace tsm_test
