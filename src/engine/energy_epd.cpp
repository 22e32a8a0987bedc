// Energy end-point detector; see energy_epd.h.
#include "engine/energy_epd.h"

#include "dsp/basic_op.h"
#include "engine/epd_state_machine.h"

namespace {

// Exact comparisons of 16-bit edge values.
struct ExactCompare {
    // Passed to epd_sm::step as a template argument, which lets the state machine take its
    // comparison rule from the caller.
    static bool at_least(int16_t a, int16_t b) { return a >= b; }
    static bool above(int16_t a, int16_t b) { return a > b; }
};

}  // namespace

extern "C" {

// The taps sum to zero, so a constant level cancels apart from the truncation of each term.
const int16_t Epd_edge_taps[EPD_HISTORY] = {
    -774,   -2889,  -5702,  -8749,  -11649, -14088, -15786, -16491, -15973,
    -14048, -10624, -5794,  0,      5794,   10624,  14048,  15973,  16491,
    15786,  14088,  11649,  8749,   5702,   2889,   774,
};

int32_t Epd_init(Epd* state, int16_t rise, int16_t fall) {
    if (state == nullptr) return EPD_NULL;
    state->rise = rise;
    state->fall = fall;
    return Epd_reinit(state);
}

int32_t Epd_reinit(Epd* state) {
    if (state == nullptr) return EPD_NULL;
    epd_sm::reset(state);
    return EPD_OK;
}

int32_t Epd_compute_edge(const Epd* state, int16_t* edge) {
    if (state == nullptr || edge == nullptr) return EPD_NULL;
    // In a full ring the next slot to write holds the oldest value; an index outside the array
    // falls back to 0.
    int32_t pos = state->writeIndex;
    if (pos < 0 || pos >= EPD_HISTORY) pos = 0;
    int16_t e = 0;
    for (int32_t i = 0; i < EPD_HISTORY; ++i) {
        int32_t prod = static_cast<int32_t>(state->history[pos]) * Epd_edge_taps[i];
        int16_t term = s16_saturate_s32(s32_shr_s32(prod, 16));
        // Saturates after each term, so the order matters: a clipped partial sum is not recovered
        // by later terms of opposite sign. If the newest 12 values are 256 and the rest 0, the
        // edge is 474.
        e = s16_saturate_s32(static_cast<int32_t>(e) + term);
        if (++pos == EPD_HISTORY) pos = 0;
    }
    *edge = e;
    return EPD_OK;
}

int32_t Epd_process(Epd* state, int16_t c0, int16_t* stateOut) {
    if (state == nullptr || stateOut == nullptr) return EPD_NULL;
    // The push must precede the filter so that the edge includes this frame.
    if (!epd_sm::push(state, c0)) return EPD_PRIMING;
    int16_t e;
    Epd_compute_edge(state, &e);
    epd_sm::step<ExactCompare>(state, e);
    *stateOut = state->state;
    return EPD_OK;
}

}  // extern "C"
