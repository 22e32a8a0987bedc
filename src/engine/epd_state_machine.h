// The energy end-point detector's history ring and five-state machine,
// shared by the fixed (Epd) and float (Epd_f) detectors. The edge filter
// itself stays with each detector: its arithmetic differs.
#pragma once

#include <stdint.h>

#include "engine/energy_epd.h"

namespace epd_sm {

// State silence, history empty and not yet primed.
template <typename State>
inline void reset(State* s) {
    s->state = EPD_STATE_SILENCE;
    s->primed = 0;
    s->writeIndex = 0;
    s->hangover = 0;
    for (auto& h : s->history) h = 0;
}

// Writes c0 into the ring; false while the history has not yet filled once.
template <typename State, typename Value>
inline bool push(State* s, Value c0) {
    if (s->writeIndex < 0 || s->writeIndex >= EPD_HISTORY) s->writeIndex = 0;
    s->history[s->writeIndex] = c0;
    s->writeIndex = static_cast<int16_t>(s->writeIndex + 1);
    if (s->writeIndex >= EPD_HISTORY) {
        s->writeIndex = 0;
        s->primed = 1;
    } else if (s->primed == 0) {
        return false;
    }
    return true;
}

// One step of the state machine on edge value e. Cmp::at_least(a, b) is
// "a >= b" and Cmp::above(a, b) is "a > b" in the detector's own sense
// (exact for fixed point, tolerant for float).
template <typename Cmp, typename State, typename Edge>
inline void step(State* s, Edge e) {
    switch (s->state) {
        case EPD_STATE_SILENCE:
            if (Cmp::at_least(e, s->rise)) s->state = EPD_STATE_RISING;
            break;
        case EPD_STATE_RISING:
            if (Cmp::at_least(s->fall, e)) s->state = EPD_STATE_SPEECH;
            break;
        case EPD_STATE_SPEECH:
            if (Cmp::above(e, s->fall)) {
                s->state = EPD_STATE_FALLING;
                s->hangover = 0;
            }
            break;
        case EPD_STATE_FALLING:
            if (Cmp::at_least(e, s->rise)) {
                s->state = EPD_STATE_RISING;
            } else if (Cmp::above(s->fall, e)) {
                s->state = EPD_STATE_SPEECH;
            } else {
                if (s->hangover < INT16_MAX) s->hangover = static_cast<int16_t>(s->hangover + 1);
                if (s->hangover >= EPD_HANGOVER_FRAMES) s->state = EPD_STATE_END;
            }
            break;
        default:  // 3 (end) and anything else: unchanged until reinit
            break;
    }
}

}  // namespace epd_sm
