// HmmOP and SmmOP: explicit-duration keyword scoring. The two share one
// algorithm; the HMM also keeps the average score of the current state, so
// that a self-loop extends a segment instead of adding one.
#include "nn/layers/duration_layers.h"

#include <string.h>

#include "nn/layers/layer_access.h"
#include "nn/nn_assert.h"

namespace {

// Array offsets of a model from its header's counts.
struct ModelLayout {
    // Byte offsets from the start of the model, in storage order; end is the offset just past the
    // last array and so the model's size.
    uint64_t leading, states, preds, scores, finals, table, filler, rings, extra, end;
};

// Gives the shared templates the cell type, the header size and the switch for the self-loop
// branch, all fixed at compile time.
template <class Model>
struct Traits;

template <>
struct Traits<HmmModel> {
    typedef HmmCell Cell;
    static const bool kHmm = true;
    static const uint64_t kHeader = HMM_MODEL_HEADER_SIZE;
};

template <>
struct Traits<SmmModel> {
    typedef SmmCell Cell;
    static const bool kHmm = false;
    static const uint64_t kHeader = SMM_MODEL_HEADER_SIZE;
};

// The overloads for SmmModel return constants or do nothing, so the shared templates compile for
// both models without naming a field that only HmmModel is asked for.
bool has_extra(const HmmModel* m) { return m->has_extra != 0; }
bool has_extra(const SmmModel*) { return false; }
bool self_loop_penalty(const HmmModel* m) { return m->self_loop_penalty != 0; }
bool self_loop_penalty(const SmmModel*) { return false; }
void set_extra(HmmModel* m, int32_t* p) { m->extra = p; }
void set_extra(SmmModel*, int32_t*) {}

// Lays the arrays out after the header; false when a count is negative or
// the model passes `len` bytes. The header must lie in the len bytes.
template <class Model>
bool model_layout(const Model* m, const uint8_t* base, uint64_t len, ModelLayout* L) {
    typedef typename Traits<Model>::Cell Cell;
    // ring_len is used as a divisor and must be at least 1, and there must be a state to score.
    // The other counts may be 0, which gives an empty array.
    if (m->ring_len < 1 || m->max_length < 0 || m->num_states < 1 || m->pred_len < 0 || m->score_len < 0 ||
        m->final_count < 0 || m->leading_len < 0)
        return false;
    const uint64_t S = (uint64_t)m->num_states, R = (uint64_t)m->ring_len;
    uint64_t at = Traits<Model>::kHeader;
    // Records where an array starts, then moves past it, so the order of the calls is the storage
    // order.
    auto take = [&at](uint64_t* field, uint64_t bytes) {
        *field = at;
        at += bytes;
    };
    // Every count is below 2^31, so no sum below passes 2^64.
    take(&L->leading, 4u * (uint64_t)m->leading_len);
    take(&L->states, DURATION_STATE_SIZE * S);
    take(&L->preds, 4u * (uint64_t)m->pred_len);
    take(&L->scores, 4u * (uint64_t)m->score_len);
    take(&L->finals, 4u * (uint64_t)m->final_count);
    // Each state has R + 1 cells, one more than the longest segment. Frame t and the R frames
    // before it then have separate cells, so writing the cell of t never destroys the one that a
    // segment of R frames looks back to.
    take(&L->table, sizeof(Cell) * (R + 1) * S);
    take(&L->filler, 4u * ((uint64_t)m->max_length + 1));
    take(&L->rings, 4u * R * S);
    L->extra = at;
    // The optional last block starts with its own size in bytes, which counts those 4 bytes too.
    // They must lie within len before they are read, and a size below 4 is refused.
    if (has_extra(m)) {
        if (at + 4 > len) return false;
        int32_t extra;
        memcpy(&extra, base + at, 4);
        if (extra < 4) return false;
        at += (uint64_t)extra;
    }
    L->end = at;
    return at <= len;
}

// Copies the bytes, because the check works on offsets: the array pointers in the header are set
// only after it has passed.
int32_t rd32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Widened before the sign change, so INT32_MIN gives 2147483648 instead of overflowing.
int64_t abs64(int32_t v) { return v < 0 ? -(int64_t)v : (int64_t)v; }

// Every index the scoring follows lies inside the model.
template <class Model>
bool model_indices_valid(const Model* m, const uint8_t* base, const ModelLayout& L) {
    const int32_t S = m->num_states;
    for (int32_t s = 0; s < S; ++s) {
        DurationState st;
        memcpy(&st, base + L.states + (uint64_t)s * DURATION_STATE_SIZE, sizeof st);
        // The sign of min_duration is a flag, and its magnitude is the shortest segment.
        const int64_t lo = abs64(st.min_duration);
        if (!nn_check(st.pred_count >= 0 && st.pred_first >= 0 &&
                          (int64_t)st.pred_first + st.pred_count <= m->pred_len,
                      "state->pred_first + state->pred_count <= model->pred_len"))
            return false;
        // A segment longer than ring_len would need frames that the state's ring has already
        // overwritten.
        if (!nn_check(lo <= st.max_duration && st.max_duration <= m->ring_len,
                      "abs(state->min_duration) <= state->max_duration && state->max_duration <= model->L"))
            return false;
        // Durations from lo to max_duration use consecutive scores starting at score_index. With
        // lo 3, maximum 7 and index 10 they use entries 10 to 14, so score_len must be at least
        // 15.
        if (!nn_check(st.score_index >= 0 && (int64_t)st.score_index + st.max_duration - lo < m->score_len,
                      "state->score_index + state->max_duration - abs(state->min_duration) < model->score_len"))
            return false;
    }
    // Predecessors and final states are used directly as row numbers of the table.
    for (int32_t i = 0; i < m->pred_len; ++i) {
        const int32_t p = rd32(base + L.preds + 4u * (uint64_t)i);
        if (!nn_check(p >= 0 && p < S, "model->preds[i] < model->S")) return false;
    }
    for (int32_t i = 0; i < m->final_count; ++i) {
        const int32_t f = rd32(base + L.finals + 4u * (uint64_t)i);
        if (!nn_check(f >= 0 && f < S, "model->finals[i] < model->S")) return false;
    }
    return true;
}

// Checks the model at p (len bytes) and lays it out; 0 when refused, else
// its size.
template <class Model>
uint64_t model_check(const uint8_t* p, uint64_t len, ModelLayout* L) {
    // Done before the cast: the header is read in place, so it must be aligned and wholly inside
    // the buffer.
    if (p == nullptr || !IS_ALIGNED(p, 8) || len < Traits<Model>::kHeader) return 0;
    const Model* m = reinterpret_cast<const Model*>(p);
    if (!nn_check(model_layout(m, p, len, L), "model_size <= tensor_size(input1)")) return 0;
    return model_indices_valid(m, p, *L) ? L->end : 0;
}

// Puts the model back to the start of a stream. Rings and filler averages keep their old contents,
// since scoring reads only frames from 0 onward that the new stream has written.
template <class Model>
void model_init(Model* m) {
    typedef typename Traits<Model>::Cell Cell;
    const int64_t cells = (int64_t)(m->ring_len + 1) * m->num_states;
    for (int64_t i = 0; i < cells; ++i) {
        Cell* c = &m->table[i];
        // A cell with this score is skipped as a predecessor and as a final state until a path
        // reaches it.
        c->score = DURATION_NO_SCORE;
        c->segments = -2000;
        c->length = -1000;
    }
    m->best = DURATION_NO_SCORE;
    m->done = 0;
    m->best_start = 0;
    m->best_frame = 0;
    m->mode = 0;
    m->t = 0;
    m->last_best = DURATION_NO_SCORE;
}

// The model is used in place: its pointers lead into the caller's buffer, which must stay alive
// and writable as long as the model. The cursor moves only on success.
template <class Model>
Model* model_load(uint8_t** cursor, uint64_t len) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    uint8_t* base = *cursor;
    ModelLayout L;
    if (model_check<Model>(base, len, &L) == 0) return nullptr;
    Model* m = reinterpret_cast<Model*>(base);
    m->leading = reinterpret_cast<int32_t*>(base + L.leading);
    m->states = reinterpret_cast<DurationState*>(base + L.states);
    m->preds = reinterpret_cast<int32_t*>(base + L.preds);
    m->scores = reinterpret_cast<float*>(base + L.scores);
    m->finals = reinterpret_cast<int32_t*>(base + L.finals);
    m->table = reinterpret_cast<typename Traits<Model>::Cell*>(base + L.table);
    m->filler = reinterpret_cast<float*>(base + L.filler);
    m->rings = reinterpret_cast<float*>(base + L.rings);
    set_extra(m, has_extra(m) ? reinterpret_cast<int32_t*>(base + L.extra) : nullptr);
    *cursor = base + L.end;
    model_init(m);
    return m;
}

// The % operator keeps the sign of the left side, so -1 % 5 is -1; this turns it into 4.
int64_t wrap(int64_t v, int64_t n) {
    const int64_t r = v % n;
    return r < 0 ? r + n : r;
}

// The counters are saturated because segments and lengths keep growing along a path.
void enter(HmmCell* c, float score, float average, int64_t count, int64_t segments, int64_t length) {
    c->score = score;
    c->average = average;
    c->count = nn_sat_i32(count);
    c->segments = nn_sat_i32(segments);
    c->length = nn_sat_i32(length);
}

// Takes the same arguments as the HmmCell overload so that score_state can call either, and drops
// the average and count.
void enter(SmmCell* c, float score, float, int64_t, int64_t segments, int64_t length) {
    c->score = score;
    c->segments = nn_sat_i32(segments);
    c->length = nn_sat_i32(length);
}

// The zero versions for SmmCell let the self-loop branch compile; for that model the branch is
// never entered.
float cell_average(const HmmCell& c) { return c.average; }
float cell_average(const SmmCell&) { return 0.0f; }
int32_t cell_count(const HmmCell& c) { return c.count; }
int32_t cell_count(const SmmCell&) { return 0; }

// The best path ending in state s at frame t.
template <class Model>
void score_state(Model* m, int32_t s, int64_t t) {
    typedef typename Traits<Model>::Cell Cell;
    const int64_t L = m->ring_len, M1 = (int64_t)m->max_length + 1;
    const DurationState& st = m->states[s];
    const float* ring = m->rings + (int64_t)s * L;
    Cell* c = &m->table[(int64_t)s * (L + 1) + t % (L + 1)];
    // The cell still holds the result of L + 1 frames ago, so it must be cleared before candidates
    // are compared.
    c->score = DURATION_NO_SCORE;
    const int64_t lo = abs64(st.min_duration);
    // A negative min_duration marks a state in which a path may begin.
    const bool entry = st.min_duration < 0;
    float sum = 0.0f;
    // Starts with the newest lo frames; the loop below adds one older frame per step. With lo 2
    // and maximum 4, the sum covers t and t-1, then t-2 for d = 3, then t-3 for d = 4.
    for (int64_t i = 0; i < lo && i <= t; ++i) sum += ring[wrap(t - i, L)];
    for (int64_t d = lo; d <= st.max_duration; ++d) {
        const int64_t tp = t - d;
        // tp is the last frame before the segment. At -1 the segment starts exactly on frame 0,
        // and longer ones would start before it, so the search ends.
        if (tp + 1 < 0) break;
        if (d > lo) sum += ring[wrap(t - (d - 1), L)];
        // Mean frame score plus the score of this duration; a segment of 0 frames has no mean and
        // skips the division.
        const float a = (d == 0 ? 0.0f : sum / (float)d) + m->scores[st.score_index - lo + d];
        if (entry) {
            // A path that starts after frame 0 counts the frames before it as one filler segment.
            // With a = 0.8 and a filler average of 0.4 the candidate is 0.6 over 2 segments; a
            // start on frame 0 keeps 0.8 over 1.
            const bool filler = tp + 1 != 0;
            const float cand = filler ? (a + m->filler[wrap(tp, M1)]) * 0.5f : a;
            if (cand > c->score) enter(c, cand, cand, d, filler ? 2 : 1, d);
        }
        if (tp < 0) continue;
        for (int32_t k = 0; k < st.pred_count; ++k) {
            const int32_t p = m->preds[st.pred_first + k];
            // Taken by value: for d = 0 and p == s this is the very cell that c points to, and
            // enter would change it during the calculation.
            const Cell q = m->table[(int64_t)p * (L + 1) + tp % (L + 1)];
            if (q.score == DURATION_NO_SCORE) continue;
            if (Traits<Model>::kHmm && p == s) {
                // A self-loop merges a into the running average of the current segment and swaps
                // that average inside the path score. With score 0.6 over 2 segments, average 0.5,
                // count 1 and a = 0.7, avg is 0.6 and cand is (0.6 + 1.2 - 0.5) / 2 = 0.65. The
                // segment count stays the same.
                const float avg = (a + cell_average(q) * (float)cell_count(q)) / (float)((int64_t)cell_count(q) + 1);
                float cand = (avg + q.score * (float)q.segments - cell_average(q)) / (float)q.segments;
                if (self_loop_penalty(m)) cand *= HMM_SELF_LOOP_PENALTY;
                if (cand > c->score)
                    enter(c, cand, avg, (int64_t)cell_count(q) + 1, q.segments, (int64_t)q.length + d);
            } else {
                // The path score is a mean over segments, so a new one is weighed in: 0.6 over 2
                // segments and a = 0.9 give 2.1 / 3 = 0.7. On a tie the candidate found first
                // stays.
                const float cand = (a + q.score * (float)q.segments) / (float)((int64_t)q.segments + 1);
                if (cand > c->score) enter(c, cand, a, 1, (int64_t)q.segments + 1, (int64_t)q.length + d);
            }
        }
    }
}

// The order matters: the frame's scores and filler average are stored first, then the states are
// scored from them, then the final states are compared, and t moves on last.
template <class Model>
void score_frame(Model* m, const float* x, int32_t D) {
    const int32_t S = m->num_states;
    const int64_t L = m->ring_len, M1 = (int64_t)m->max_length + 1;
    const int64_t t = m->t;
    // The first S columns are the state scores, and the remaining ones up to D compete for the
    // filler score.
    for (int32_t s = 0; s < S; ++s) m->rings[(int64_t)s * L + t % L] = x[s];
    float f = DURATION_NO_SCORE;
    for (int32_t j = S; j < D; ++j)
        if (x[j] > f) f = x[j];
    // A running mean of the best filler score over all frames so far; at t = 3 it is (f + 3 *
    // previous) / 4. Frame 0 has no previous entry to read.
    if (t == 0)
        m->filler[0] = f;
    else
        m->filler[t % M1] = (f + m->filler[(t - 1) % M1] * (float)t) / (float)(t + 1);
    for (int32_t s = 0; s < S; ++s) score_state(m, s, t);

    float best = DURATION_NO_SCORE;
    int64_t start = -1;
    for (int32_t i = 0; i < m->final_count; ++i) {
        const auto& c = m->table[(int64_t)m->finals[i] * (L + 1) + t % (L + 1)];
        // The accepted length runs from min_length up to but not including max_length, so the
        // filler entry just before the path is still in its ring.
        if (c.score == DURATION_NO_SCORE || c.length < m->min_length || c.length >= m->max_length) continue;
        float v = c.score;
        // Takes the filler segment out of the mean again, so that only the path itself is judged.
        // With score 0.6 over 3 segments and filler 0.3 the result is (1.8 - 0.3) / 2 = 0.75. Such
        // a path has at least 2 segments, which keeps the divisor above 0.
        if (t - c.length + 1 != 0)
            v = (c.score * (float)c.segments - m->filler[wrap(t - c.length, M1)]) / (float)((int64_t)c.segments - 1);
        if (v > best) {
            best = v;
            start = t - c.length + 1;
        }
    }
    m->last_best = best;
    const int32_t start32 = nn_sat_i32(start), t32 = (int32_t)t;
    // Mode 0 waits for the threshold, mode 1 follows the peak, and mode 2 has reported it. Only
    // model_init leads back to 0.
    if (m->mode == 0) {
        if (best > m->threshold) {
            m->best_start = start32;
            m->best_frame = t32;
            m->countdown = m->countdown_len;
            m->mode = 1;
        }
        if (best > m->best) m->best = best;
    } else if (m->mode == 1) {
        // With countdown_len 3, three frames in a row below the best end the search; a frame that
        // equals or beats it restarts the count and moves the reported position.
        if (best < m->best) {
            if (m->countdown > INT32_MIN) m->countdown -= 1;
        } else {
            m->best = best;
            m->countdown = m->countdown_len;
            m->best_start = start32;
            m->best_frame = t32;
        }
        if (m->countdown < 1) {
            m->done = 1;
            m->mode = 2;
        }
    } else if (m->mode == 2) {
        // After the detection is done, a better path still replaces the result, but done and mode
        // stay as they are.
        if (best > m->best) {
            m->best = best;
            m->countdown = m->countdown_len;
            m->best_start = start32;
            m->best_frame = t32;
        }
    }
    // The frame counter stops at its largest value instead of wrapping.
    if (m->t < INT32_MAX) m->t += 1;
}

// The rows of a score tensor: 2-D floats at least S wide, inside the buffer.
bool scores_ok(const Tensor* x, int32_t S, bool need_data, bool log) {
    if (!nn_verify(x != nullptr && x->ndim == 2, log, "batch_inputs->ndim == 2")) return false;
    if (!nn_verify(x->elem_size == 4 && x->dims[1] >= S && x->strides[0] >= 4LL * x->dims[1] && x->dims[0] >= 0,
                   log, "DIM_W(batch_inputs) >= model->S"))
        return false;
    // The last row needs only its own floats, not a full stride: 10 rows of 40 floats at stride
    // 192 reach 9 * 192 + 160 = 1888 bytes.
    const int64_t reach = x->dims[0] == 0 ? 0 : nn_mul(x->dims[0] - 1, x->strides[0]) + 4LL * x->dims[1];
    return nn_fits(x, reach, need_data, log, "tensor_size(batch_inputs) >= DIM_H * STRIDE_H");
}

template <class Model>
int model_forward(Model* m, Tensor* x) {
    if (m == nullptr || !scores_ok(x, m->num_states, true, true)) return 1;
    // t lies in the model buffer and feeds the ring indices, so a negative value is refused before
    // any row is scored.
    if (m->t < 0) return 1;
    const int32_t rows = x->rows < 0 ? 0 : (x->rows > x->dims[0] ? x->dims[0] : x->rows);
    for (int32_t r = 0; r < rows; ++r)
        score_frame(m, reinterpret_cast<const float*>(static_cast<uint8_t*>(x->data) + (int64_t)r * x->strides[0]),
                    x->dims[1]);
    // Marks the rows as consumed, so a second call does not score them again. The model keeps its
    // state between calls, which lets a stream arrive in pieces.
    x->rows = 0;
    return 0;
}

// ---- the layers ----

template <class Model>
Layer* op_load(uint8_t** cursor, LayerInfo* info, LayerInitFn init, LayerForwardFn forward) {
    Layer* layer = layer_load_sized(cursor, info, DURATION_OP_LAYER_SIZE, init, forward);
    if (layer == nullptr) return nullptr;
    DurationOpLayer* op = reinterpret_cast<DurationOpLayer*>(layer);
    op->model = nullptr;
    Tensor* t = nn_list_count(layer->inputs) >= 2 ? nn_input(layer, 1) : nullptr;
    if (!nn_check(t && !IS_BINARY_TENSOR(t) && t->data, "layer->inputs->count >= 2")) return nullptr;
    // A local copy serves as the cursor, so the tensor's own data pointer does not move.
    uint8_t* c = static_cast<uint8_t*>(t->data);
    const int64_t bytes = tensor_size(t);
    op->model = model_load<Model>(&c, bytes > 0 ? (uint64_t)bytes : 0);
    return op->model ? layer : nullptr;
}

// The model checked again against input 1 (it may have been spoilt since
// loading), the score input and the two output floats.
template <class Model>
int op_init(Layer* layer) {
    DurationOpLayer* op = reinterpret_cast<DurationOpLayer*>(layer);
    layer_init(layer);
    const Tensor* t = nn_list_count(layer->inputs) >= 2 ? nn_input(layer, 1) : nullptr;
    ModelLayout L;
    const int64_t bytes = t && !IS_BINARY_TENSOR(t) ? tensor_size(t) : 0;
    // The model must still be the data of input 1; if that buffer was replaced, the pointers set
    // at load time would lead elsewhere.
    if (!nn_check(t && t->data == op->model && op->model &&
                      model_check<Model>(static_cast<const uint8_t*>(op->model), bytes > 0 ? (uint64_t)bytes : 0,
                                         &L) != 0,
                  "model_size <= tensor_size(input1)")) {
        // Without a model, op_forward returns an error instead of scoring.
        op->model = nullptr;
        return 1;
    }
    Model* m = static_cast<Model*>(op->model);
    model_init(m);
    if (!scores_ok(layer->input, m->num_states, false, true)) return 1;
    if (!nn_fits(layer->output, 8, false, true, "tensor_size(output) >= 2 * sizeof(float)")) return 1;
    return 0;
}

template <class Model>
int op_forward(Layer* layer) {
    DurationOpLayer* op = reinterpret_cast<DurationOpLayer*>(layer);
    Model* m = static_cast<Model*>(op->model);
    Tensor* x = layer->input;
    if (m == nullptr || !scores_ok(x, m->num_states, true, false)) return LAYER_RESULT_ERROR;
    if (!nn_holds(layer->output, 8) || layer->output->elem_size != 4) return LAYER_RESULT_ERROR;
    // The layer takes its whole input as new frames on each run, so the row count that
    // model_forward cleared is set again.
    x->rows = x->dims[0];
    if (model_forward(m, x) != 0) return LAYER_RESULT_ERROR;
    float* out = static_cast<float*>(layer->output->data);
    // The first value is the best score since the last reset, the second the best of the newest
    // frame.
    out[0] = m->best;
    out[1] = m->last_best;
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

}  // namespace

extern "C" {

// Tests the layout only and returns 0 if it does not fit in len; alignment and state indices are
// left to model_check at load time.
uint64_t hmm_model_size(const uint8_t* p, size_t len) {
    ModelLayout L;
    if (p == nullptr || len < HMM_MODEL_HEADER_SIZE) return 0;
    return model_layout(reinterpret_cast<const HmmModel*>(p), p, len, &L) ? L.end : 0;
}

uint64_t smm_model_size(const uint8_t* p, size_t len) {
    ModelLayout L;
    if (p == nullptr || len < SMM_MODEL_HEADER_SIZE) return 0;
    return model_layout(reinterpret_cast<const SmmModel*>(p), p, len, &L) ? L.end : 0;
}

HmmModel* hmm_load_bounded(uint8_t** cursor, size_t len) { return model_load<HmmModel>(cursor, len); }
// Passes no real limit, so the counts in the header alone decide how far the model extends; the
// caller must know that it is complete in memory. The bounded variant tests this.
HmmModel* hmm_load(uint8_t** cursor) { return model_load<HmmModel>(cursor, SIZE_MAX); }
SmmModel* smm_load_bounded(uint8_t** cursor, size_t len) { return model_load<SmmModel>(cursor, len); }
SmmModel* smm_load(uint8_t** cursor) { return model_load<SmmModel>(cursor, SIZE_MAX); }
void hmm_init(HmmModel* model) { model_init(model); }
void smm_init(SmmModel* model) { model_init(model); }
// Scores as many rows as scores->rows states, so a direct caller sets that field before each call;
// the layer version does it itself.
int hmm_forward(HmmModel* model, Tensor* scores) { return model_forward(model, scores); }
int smm_forward(SmmModel* model, Tensor* scores) { return model_forward(model, scores); }

Layer* hmm_op_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, DURATION_OP_LAYER_SIZE, flags, LAYER_TYPE_HMM_OP);
}

Layer* hmm_op_load(uint8_t** cursor, LayerInfo* info) {
    return op_load<HmmModel>(cursor, info, hmm_op_init, hmm_op_forward);
}

// Plain functions around the templates, so that the loader has addresses to store in the layer.
int hmm_op_init(Layer* layer) { return op_init<HmmModel>(layer); }
int hmm_op_forward(Layer* layer) { return op_forward<HmmModel>(layer); }

Layer* smm_op_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, DURATION_OP_LAYER_SIZE, flags, LAYER_TYPE_SMM_OP);
}

Layer* smm_op_load(uint8_t** cursor, LayerInfo* info) {
    return op_load<SmmModel>(cursor, info, smm_op_init, smm_op_forward);
}

// Initialising again also restarts the stream, because op_init resets the model after checking it.
int smm_op_init(Layer* layer) { return op_init<SmmModel>(layer); }
int smm_op_forward(Layer* layer) { return op_forward<SmmModel>(layer); }

}  // extern "C"
