// Pieces of the keyword engines (fixed and float) that are the same logic
// over different records and number types: frame buffering, pair/keyword
// consistency, best-entry choice, the detection state machine and the
// report's level bytes. Internal C++ templates; each engine instantiates
// them with its own records and module calls.
#ifndef TSM_ENGINE_ENGINE_STATE_MACHINE_H
#define TSM_ENGINE_ENGINE_STATE_MACHINE_H

#include <stdint.h>
#include <string.h>

#include "engine/energy_epd.h"
#include "engine/voice_wakeup_multikw.h"
#include "model_format/ozm_model.h"

namespace eng_sm {

// A confidence level as a report byte.
inline uint8_t level_byte(int32_t level) { return static_cast<uint8_t>(level < 0 ? 0 : (level > 255 ? 255 : level)); }

// Keyword of pair a (the column of its association entry), -1 if none.
template <typename Model>
int32_t keyword_of_pair(const Model& m, uint32_t a) {
  const uint32_t U = m.configuration.number_users;
  const uint32_t K = m.configuration.number_keywords;
  uint32_t pair = 0;
  for (uint64_t i = 0; i < static_cast<uint64_t>(U) * K; ++i) {
    if (ozm_get_u16(m.user_model.num_user_state_per_keyword, i) == 0) continue;
    if (pair == a) return static_cast<int32_t>(i % K);
    ++pair;
  }
  return -1;
}

// Active flags (K keywords, then A pairs) name an active keyword, and no
// active pair of an inactive keyword.
template <typename Model>
bool active_flags_consistent(const Model& m, const uint8_t* flags, uint32_t K, uint32_t A) {
  bool any_keyword = false;
  for (uint32_t k = 0; k < K; ++k) any_keyword = any_keyword || flags[k] != 0;
  if (!any_keyword) return false;
  for (uint32_t a = 0; a < A; ++a) {
    if (flags[K + a] == 0) continue;
    const int32_t k = keyword_of_pair(m, a);
    if (k < 0 || flags[k] == 0) return false;
  }
  return true;
}

// The mode byte and the switches it sets.
template <typename Data>
void set_mode(Data* data, uint8_t mode) {
  data->mode = mode;
  data->keyword_detection = (mode & VOICE_WAKEUP_MODE_KEYWORD_DETECTION) != 0;
  data->user_verification = (mode & VOICE_WAKEUP_MODE_USER_VERIFICATION) != 0;
  data->keep_state = (mode & VOICE_WAKEUP_MODE_KEEP_STATE) != 0;
}

// Frames per call from the model's limit: at least one, so the engine
// cannot stall.
inline int16_t fast_follow_of(uint16_t ff) { return static_cast<int16_t>(ff < 1 ? 1 : (ff > 32767 ? 32767 : ff)); }

// Frames a call may process: the fast-follow count, at least one (a caller
// may have set the count below 1 through the wrappers or the record).
template <typename Data>
int32_t frames_per_call(const Data* data) {
  return data->fast_follow < 1 ? 1 : data->fast_follow;
}

// The report's K + A level bytes at `levels`, cleared; and what the engine
// takes from the model header and configuration for running: the feature
// kinds of keyword search (low half) and user verification (high half),
// frame skipping and the frames per call.
template <typename Data, typename Model>
void set_up_run(Data* data, const Model& m, uint8_t* levels, uint32_t K, uint32_t A) {
  data->report_levels = levels;
  memset(data->report_levels, 0, K + A);
  data->report_size = K + A;
  data->report_keyword_end_offset = 0;
  data->keyword_feature_kind = static_cast<uint16_t>(m.header.feature_kind & 0xFFFFu);
  data->user_feature_kind = static_cast<uint16_t>(m.header.feature_kind >> 16);
  data->frame_skipping = m.configuration.frame_skip_rate != 0;
  data->fast_follow = fast_follow_of(m.configuration.max_number_of_processing_frame);
}

// Among the entries that pass `eligible`, the one whose score reaches the
// highest level (`level_of(score, row)`) of its threshold row; ties keep the
// lower index. 1 when there is none.
template <typename Entry, typename Eligible, typename LevelOf>
int32_t best_by_level(const Entry* entries, uint32_t count, Eligible eligible, LevelOf level_of, int16_t* index) {
  int32_t best = -1;
  int32_t best_level = -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (!eligible(entries[i])) continue;
    const int32_t level = level_of(entries[i].score, i);
    if (level > best_level) {
      best_level = level;
      best = static_cast<int32_t>(i);
    }
  }
  if (best < 0) return VOICE_WAKEUP_INVALID;
  *index = static_cast<int16_t>(best);
  return VOICE_WAKEUP_DONE;
}

// Adds samples to the engine's 160-sample frame; true when the frame is
// complete (a surplus is not used), false when more input is needed.
template <typename Data>
bool buffer_frame(Data* data, const int16_t* samples, int32_t count) {
  const int32_t room = VOICE_WAKEUP_FRAME_SAMPLES - data->buffered;
  if (count < room) {
    memcpy(data->frame + data->buffered, samples, sizeof(int16_t) * static_cast<size_t>(count));
    data->buffered = static_cast<int16_t>(data->buffered + count);
    return false;
  }
  memcpy(data->frame + data->buffered, samples, sizeof(int16_t) * static_cast<size_t>(room));
  data->buffered = 0;
  return true;
}

// A frame that gives the state machine something to decide ends the call,
// so a later frame of the same call cannot clear it first.
template <typename Data>
bool decision_pending(const Data* data) {
  const bool detection = data->status == VOICE_WAKEUP_STATUS_SEARCHING && data->keyword_result.anyDetected != 0;
  const bool end_found = data->status == VOICE_WAKEUP_STATUS_WAITING_FOR_END && data->keyword_end_result.found != 0;
  return detection || end_found;
}

// The detection state machine. `Ops` supplies the engine's module calls:
//   pairs_of_best(data, best)  user verification decides for keyword best
//   is_verified(data, best)    a pair of keyword best is verified
//   find_best_pair(data, &i)   the best verified pair
//   keyword_end_enabled(data, best), keyword_end_reinit(data), epd_reinit(data)
template <typename Ops, typename Data>
int32_t status_update(Data* data, int32_t rejection, int32_t epd_state) {
  data->best_pair = -1;
  const int32_t best = data->best_keyword;
  const bool pairs_of_best = Ops::pairs_of_best(data, best);
  auto decide = [&]() {
    if (!pairs_of_best) {
      data->status = VOICE_WAKEUP_STATUS_DETECTED;
      return;
    }
    if (!Ops::is_verified(data, best)) {
      data->status = VOICE_WAKEUP_STATUS_REJECTED;
      return;
    }
    int16_t pair = 0;
    Ops::find_best_pair(data, &pair);
    data->best_pair = pair;
    data->status = VOICE_WAKEUP_STATUS_DETECTED;
  };

  switch (data->status) {
    case VOICE_WAKEUP_STATUS_WAITING_FOR_END:
      if (data->keyword_end_result.found == 0) return VOICE_WAKEUP_DONE;
      Ops::keyword_end_reinit(data);
      decide();
      return VOICE_WAKEUP_DONE;
    case VOICE_WAKEUP_STATUS_SEARCHING:
      if (data->keyword_detection == 0 || data->keyword_result.anyDetected == 0) {
        if (rejection != 0) {
          data->status = VOICE_WAKEUP_STATUS_REJECTED;
        } else if (epd_state == EPD_STATE_END) {
          Ops::epd_reinit(data);
          data->epd_state = EPD_STATE_SILENCE;
          data->status = VOICE_WAKEUP_STATUS_REJECTED;
        }
        return VOICE_WAKEUP_DONE;
      }
      if (best < 0) return VOICE_WAKEUP_INVALID;
      if (Ops::keyword_end_enabled(data, best)) {
        data->status = VOICE_WAKEUP_STATUS_WAITING_FOR_END;
        return VOICE_WAKEUP_DONE;
      }
      if (data->keyword_result.entries[best].detected == 0) return VOICE_WAKEUP_INVALID;
      decide();
      return VOICE_WAKEUP_DONE;
    default:
      return VOICE_WAKEUP_INVALID;
  }
}

// After a detection the report keeps only the best keyword's and the best
// pair's levels (of the modules that are on); the rest read 0.
template <typename Data>
void keep_best_levels(const Data* data, uint8_t* levels, uint32_t K, uint32_t A) {
  if (data->status != VOICE_WAKEUP_STATUS_DETECTED) return;
  const bool keep_keyword =
      data->keyword_detection != 0 && data->best_keyword >= 0 && static_cast<uint32_t>(data->best_keyword) < K;
  const bool keep_pair = data->user_verification != 0 && data->best_pair >= 0 && static_cast<uint32_t>(data->best_pair) < A;
  const uint8_t kw = keep_keyword ? levels[data->best_keyword] : 0;
  const uint8_t pl = keep_pair ? levels[K + data->best_pair] : 0;
  memset(levels, 0, K + A);
  if (keep_keyword) levels[data->best_keyword] = kw;
  if (keep_pair) levels[K + data->best_pair] = pl;
}

// The keyword-end module's result as the engine keeps it (length limited
// to 16 bits).
template <typename Kept, typename Result>
void keep_keyword_end(Kept* kept, const Result& res) {
  kept->found = static_cast<decltype(kept->found)>(res.found);
  kept->score = res.score;
  kept->length = static_cast<int16_t>(res.length > 32767 ? 32767 : res.length);
  kept->end_offset = res.end_offset;
}

// Copies the engine's report into the caller's.
template <typename Data, typename Report>
void copy_report(const Data* data, Report* report) {
  report->size = data->report_size;
  if (report->levels != nullptr && data->report_levels != nullptr)
    memcpy(report->levels, data->report_levels, data->report_size);
  report->keyword_end_offset = data->report_keyword_end_offset;
}

}  // namespace eng_sm

#endif  // TSM_ENGINE_ENGINE_STATE_MACHINE_H
