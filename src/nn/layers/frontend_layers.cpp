// Front-end and decoder layers: Feature, PCEN, CLP, FstOP and FeatureNorm.
#include "nn/layers/frontend_layers.h"

#include <math.h>
#include <string.h>

#include "nn/layers/layer_access.h"
#include "nn/nn_assert.h"

namespace {

// Rows of a tensor read as a matrix: the second-to-last dimension (one row
// for a 1-D tensor), DIM_W columns, rows STRIDE_H bytes apart.
struct Rows {
    // Borrowed from the tensor, and null while the tensor has no buffer yet; the holders of a Rows
    // check the size separately.
    uint8_t* data;
    int64_t rows, cols, stride;
};

// A missing tensor or a bad number of dimensions gives zero rows, which callers can test instead
// of the pointer. The stride of a 1-D tensor is 0 because there is no second row to step to.
Rows rows_of(const Tensor* t) {
    Rows r{nullptr, 0, 0, 0};
    if (t == nullptr || t->ndim < 1 || t->ndim > MAX_NDIM) return r;
    r.data = static_cast<uint8_t*>(t->data);
    r.cols = DIM_W(t);
    r.rows = t->ndim >= 2 ? DIM_H(t) : 1;
    r.stride = t->ndim >= 2 ? STRIDE_H(t) : 0;
    return r;
}

// Bytes the rows reach with `elem`-byte elements; -1 when the shape is bad.
int64_t rows_reach(const Rows& r, int64_t elem) {
    if (r.rows < 0 || r.cols < 0 || r.stride < 0) return -1;
    if (r.rows == 0 || r.cols == 0) return 0;
    // The last row counts with its elements alone, so padding after it is not demanded. Three rows
    // of 10 floats, 64 bytes apart, reach 2 * 64 + 40 = 168 bytes, not 192.
    return nn_mul(r.rows - 1, r.stride) + nn_mul(r.cols, elem);
}

// An ordinary float tensor with a buffer of at least `bytes`.
bool float_holds(const Tensor* t, int64_t bytes) { return nn_holds(t, bytes) && t->elem_size == 4; }

// Floats mfcc_process writes per feature frame: an unknown mode runs as mode 0.
int32_t feature_width(const MfccState* s) {
    // feature_forward demands this width of the output before mfcc_process writes to it. A new
    // mode needs its width here, and the spill buffer there must hold the widest one.
    switch (s->mode) {
        case 1:
        case 2:
        case 3: return 40;
        case 4: return 514;
        default: return 38;
    }
}

const char kFeatureInput[] = "input->data_type == DATATYPE_INT16 && DIM_W(input) == FRAME_SHIFT";
const char kFeatureOutput[] = "output->elem_size == sizeof(feat_type)";

// ---- FeatureNorm ----

// Floats of the dim-long arrays after the ring, by kind; 0 for other kinds.
int64_t normalizer_rows(int32_t kind) {
    // These counts must match the lengths of order0 and order1 in normalizer_load, which lays the
    // arrays out by them.
    return kind == NORMALIZER_KIND_RANGE ? 9 : (kind == NORMALIZER_KIND_MEAN_STD ? 6 : 0);
}

// Bytes of header, ring and arrays together, or 0 for an unknown kind or a negative extent. For
// the range kind with dim 40 and window 100 the floats take (100 + 9) * 40 * 4 = 17440 bytes. The
// sum is formed in 64 bits so that large extents do not wrap.
uint64_t normalizer_required(int32_t kind, int32_t dim, int32_t window) {
    const int64_t rows = normalizer_rows(kind);
    if (rows == 0 || dim < 0 || window < 0) return 0;
    return (uint64_t)NORMALIZER_HEADER_SIZE + (uint64_t)(window + rows) * (uint64_t)dim * 4u;
}

// The parameters the forward relies on: the arrays laid out, and the ring
// indices inside the window.
bool normalizer_sane(const NormalizerLayer* n, bool log) {
    // Testing the first and the last array is enough, because normalizer_load clears all the
    // pointers and then sets those of the kind together.
    if (!nn_verify(n->ring != nullptr && n->work != nullptr, log, "norm->ring && norm->work")) return false;
    if (!nn_verify(n->dim > 0, log, "norm->dim > 0")) return false;
    if (!nn_verify(n->window > 0, log, "norm->window > 0")) return false;
    if (!nn_verify(n->moving_avg_size > 0, log, "norm->moving_avg_size > 0")) return false;
    if (!nn_verify(n->moving_avg_size <= n->window, log, "norm->moving_avg_size <= norm->window")) return false;
    // ring_frame does no bounds check, so both indices are tested before any forward uses them.
    return n->read_index >= 0 && n->read_index < n->window && n->write_index >= 0 && n->write_index < n->window;
}

// The 64-bit index makes the product with dim 64-bit as well, so a large ring does not overflow
// it.
float* ring_frame(NormalizerLayer* n, int64_t i) { return n->ring + i * n->dim; }

// Runs after the scales are computed and before anything is divided by them. A constant feature
// has a scale of 0, which a positive floor replaces.
void raise_to_floor(NormalizerLayer* n) {
    for (int32_t i = 0; i < n->dim; ++i)
        if (n->scale[i] < n->floor) n->scale[i] = n->floor;
}

// Standard deviation from the mean square and the mean; rounding may leave
// the variance of a constant feature slightly below 0, which counts as 0.
float deviation(float mean_square, float mean) {
    const float v = mean_square - mean * mean;
    return v > 0.0f ? sqrtf(v) : 0.0f;
}

// Outputs the ring frame at the read index (or the moving average) and
// decides by the pacing whether more output follows (3) or not (0).
int normalizer_output(NormalizerLayer* n, float* out) {
    const float* frame = ring_frame(n, n->read_index);
    // The sum covers the last moving_avg_size frames read: each call adds the new one, and once
    // enough were output it drops the one that leaves. With a size of 3, the fourth output adds
    // frame 3 and subtracts frame 0.
    for (int32_t i = 0; i < n->dim; ++i) n->moving_sum[i] += frame[i];
    if (n->frames_output >= n->moving_avg_size) {
        int64_t back = (int64_t)n->read_index - n->moving_avg_size;
        // Steps back across the start of the ring: read index 1 with a size of 3 gives -2, which
        // in a window of 10 is slot 8.
        if (back < 0) back += n->window;
        const float* old = ring_frame(n, back);
        for (int32_t i = 0; i < n->dim; ++i) n->moving_sum[i] -= old[i];
    }
    // Until enough frames are summed the ring frame goes out unsmoothed. With a size of 3 the
    // first two outputs are copies and the third is the first average; a size of 1 averages from
    // the start.
    if (n->frames_output < n->moving_avg_size - 1) {
        memcpy(out, frame, (size_t)n->dim * 4);
    } else {
        const float m = (float)n->moving_avg_size;
        for (int32_t i = 0; i < n->dim; ++i) out[i] = n->moving_sum[i] / m;
    }
    const int32_t before = n->frames_output;
    n->frames_output = (int32_t)((uint32_t)n->frames_output + 1u);
    n->burst_frames = (int32_t)((uint32_t)n->burst_frames + 1u);
    n->read_index = n->read_index + 1 >= n->window ? 0 : n->read_index + 1;
    // Output stops when it has caught up with the input, when the first burst is complete, or
    // after `burst` frames later on. With window 10, first_burst 4 and burst 2, the tenth row
    // starts a run of 4 outputs; row 11 then gives outputs 5 and 6.
    if (n->frames_output != n->frames_received && n->frames_output != n->first_burst &&
        (before < n->first_burst || n->burst_frames != n->burst)) {
        // The flag makes the next forward come straight back here, without consuming an input row.
        n->pending = 1;
        return LAYER_RESULT_MORE_OUTPUT;
    }
    n->pending = 0;
    n->burst_frames = 0;
    return LAYER_RESULT_OK;
}

// The initial window is complete: statistics, then the whole ring normalised.
void normalizer_start(NormalizerLayer* n) {
    const float w = (float)n->window;
    // The plain mean of the window; from here on normalizer_track moves it as a running average.
    for (int32_t i = 0; i < n->dim; ++i) n->offset[i] = n->sum[i] / w;
    if (n->kind == NORMALIZER_KIND_RANGE) {
        for (int32_t i = 0; i < n->dim; ++i) {
            // The tracked extremes start equal to the ones in use and decay separately afterwards.
            n->tracked_maximum[i] = n->maximum[i];
            n->tracked_minimum[i] = n->minimum[i];
            n->scale[i] = n->maximum[i] - n->minimum[i];
        }
    } else if (n->kind == NORMALIZER_KIND_MEAN_STD) {
        for (int32_t i = 0; i < n->dim; ++i) {
            // The sum turns into a mean square here, which is what deviation expects and what
            // normalizer_track keeps updating.
            n->sum_squares[i] /= w;
            n->scale[i] = deviation(n->sum_squares[i], n->offset[i]);
        }
    }
    raise_to_floor(n);
    n->started = 1;
    // The ring held raw rows until now. It is normalised in place, so that normalizer_output finds
    // normalised frames from the first read on, the same as those normalizer_track stores later.
    for (int32_t f = 0; f < n->window; ++f) {
        float* frame = ring_frame(n, f);
        for (int32_t i = 0; i < n->dim; ++i) frame[i] = (frame[i] - n->offset[i]) / n->scale[i];
    }
}

// One row of the initial window; true when the window became full.
bool normalizer_collect(NormalizerLayer* n, float* x) {
    float* slot = ring_frame(n, n->write_index);
    // The raw row has to be copied before the mean and deviation branch below squares it in place.
    memcpy(slot, x, (size_t)n->dim * 4);
    for (int32_t i = 0; i < n->dim; ++i) n->sum[i] += x[i];
    if (n->kind == NORMALIZER_KIND_RANGE) {
        for (int32_t i = 0; i < n->dim; ++i) {
            // The first row seeds both extremes, since normalizer_init does not clear these arrays
            // and old values would otherwise survive a restart.
            if (n->write_index == 0 || x[i] < n->minimum[i]) n->minimum[i] = x[i];
            if (n->write_index == 0 || x[i] > n->maximum[i]) n->maximum[i] = x[i];
        }
    } else if (n->kind == NORMALIZER_KIND_MEAN_STD) {
        for (int32_t i = 0; i < n->dim; ++i) {
            x[i] = x[i] * x[i];  // the input row itself is squared
            n->sum_squares[i] += x[i];
        }
    }
    n->write_index += 1;
    // The index is left equal to the window here; normalizer_forward wraps it after the start has
    // run.
    return n->write_index >= n->window;
}

// One row once started: tracked statistics, then the normalised row.
void normalizer_track(NormalizerLayer* n, const float* x) {
    // Weights of the running averages. With a forgetting factor of 0.9, an offset of 1 and a value
    // of 2, the new offset is 0.9 + 0.2 = 1.1.
    const float keep = n->forgetting, take = 1.0f - n->forgetting;
    for (int32_t i = 0; i < n->dim; ++i) n->offset[i] = n->offset[i] * keep + take * x[i];
    if (n->kind == NORMALIZER_KIND_RANGE) {
        for (int32_t i = 0; i < n->dim; ++i) {
            // A value is compared with the decaying extreme, not with the one in use, so the range
            // can narrow again. With a decay of 0.99 a maximum of 10 is tracked as 9.9 after one
            // row without a new peak; a value of 9.95 then replaces the 10.
            if (x[i] < n->tracked_minimum[i]) {
                n->tracked_minimum[i] = x[i];
                n->minimum[i] = x[i];
            } else {
                n->tracked_minimum[i] *= n->decay;
            }
            if (x[i] > n->tracked_maximum[i]) {
                n->tracked_maximum[i] = x[i];
                n->maximum[i] = x[i];
            } else {
                n->tracked_maximum[i] *= n->decay;
            }
            n->scale[i] = n->maximum[i] - n->minimum[i];
        }
    } else if (n->kind == NORMALIZER_KIND_MEAN_STD) {
        for (int32_t i = 0; i < n->dim; ++i) {
            n->sum_squares[i] = n->sum_squares[i] * keep + take * (x[i] * x[i]);
            n->scale[i] = deviation(n->sum_squares[i], n->offset[i]);
        }
    }
    raise_to_floor(n);
    float* slot = ring_frame(n, n->write_index);
    // The row is normalised with statistics that already include it, and takes the slot of the
    // oldest frame.
    for (int32_t i = 0; i < n->dim; ++i) slot[i] = (x[i] - n->offset[i]) / n->scale[i];
    n->write_index += 1;
}

// ---- CLP ----

struct ClpPlan {
    // Input 0, flattened to n floats; the remaining pointers lead into inputs 1 to 4 and the
    // output, and none is owned.
    const float* x;
    Rows a, b;
    const float* floor;
    float* work;
    float* out;
    int64_t n;
};

// Checks all five inputs and the output before a pointer is handed out. clp_init uses it without
// data to report bad shapes, clp_forward with data and without logging. On false the plan may be
// partly filled and must not be used.
bool clp_plan(const Layer* layer, ClpPlan* p, bool need_data, bool log) {
    if (nn_list_count(layer->inputs) < 5) return false;
    const Tensor* x = nn_input(layer, 0);
    const Tensor* a = nn_input(layer, 1);
    const Tensor* b = nn_input(layer, 2);
    const Tensor* f = nn_input(layer, 3);
    const Tensor* w = nn_input(layer, 4);
    const Tensor* y = layer->output;
    if (!x || !a || !b || !f || !w || !y) return false;
    if (!nn_verify(w->elem_size * (int64_t)w->num_elems >= (int64_t)sizeof(float) * (CLP_WORK_LOG_MEL + 128 - 0),
                   log, "buffer->elem_size*buffer->num_elems >= (sizeof(accu_type)*(log1+128-p))"))
        return false;
    if (!nn_verify(x->elem_size == 4 && a->elem_size == 4 && b->elem_size == 4 && f->elem_size == 4 &&
                       w->elem_size == 4 && y->elem_size == 4,
                   log, "elem_size == sizeof(accu_type)"))
        return false;
    // The limits that follow keep each intermediate result inside its own stretch of the work
    // buffer; a longer input would run from the squares into the powers.
    p->n = x->num_elems;
    p->a = rows_of(a);
    p->b = rows_of(b);
    // The limit is the distance from the start of the buffer to the powers.
    if (!nn_verify(p->n >= 0 && p->n <= CLP_WORK_POWERS, log, "input->num_elems <= 514")) return false;
    // Rows of the first matrix bound the mel and log stretches, its columns the powers.
    if (!nn_verify(p->a.rows <= CLP_WORK_LOG_MEL - CLP_WORK_MEL && p->a.cols <= CLP_WORK_MEL - CLP_WORK_POWERS, log,
                   "DIM_H(mel) <= 128 && DIM_W(mel) <= 257"))
        return false;
    if (!nn_verify(p->b.cols <= CLP_WORK_FLOATS - CLP_WORK_LOG_MEL, log, "DIM_W(proj) <= 128")) return false;
    if (!nn_fits(x, nn_mul(p->n, 4), need_data, log, "tensor_size(input) >= input->num_elems * 4") ||
        !nn_fits(a, rows_reach(p->a, 4), need_data, log, "tensor_size(mel) >= DIM_H(mel) * STRIDE_H(mel)") ||
        !nn_fits(b, rows_reach(p->b, 4), need_data, log, "tensor_size(proj) >= DIM_H(proj) * STRIDE_H(proj)") ||
        !nn_fits(f, 4, need_data, log, "tensor_size(floor) >= 4") ||
        !nn_fits(w, CLP_WORK_FLOATS * 4, need_data, log, "tensor_size(buffer) >= 1027 * 4") ||
        !nn_fits(y, nn_mul(p->b.rows, 4), need_data, log, "tensor_size(output) >= DIM_H(proj) * 4"))
        return false;
    p->x = static_cast<const float*>(x->data);
    p->floor = static_cast<const float*>(f->data);
    p->work = static_cast<float*>(w->data);
    p->out = static_cast<float*>(y->data);
    return true;
}

// ---- FstOP ----

// The decoder's result text goes to output 1, at most its bytes long. The
// stored text capacity stays as it is, so that loading the blob again in
// place lays the decoder out the same way.
void fst_op_bind_text(FstOpLayer* op) {
    // Called on load, on initialisation and in every forward, because the text buffer may have
    // been placed elsewhere since. Without a usable second output the decoder gets a null text
    // pointer.
    if (op->fst == nullptr) return;
    const Tensor* text = nn_list_count(op->header.outputs) >= 2 ? nn_output(&op->header, 1) : nullptr;
    op->fst->result_text = text && !IS_BINARY_TENSOR(text) ? static_cast<char*>(text->data) : nullptr;
}

// The smaller of the output's bytes and the decoder's own capacity: 100 bytes against a capacity
// of 256 give 100. Without a buffer it is 0. The decoder must be loaded, as this is not tested
// here.
int32_t fst_op_text_capacity(const FstOpLayer* op) {
    const Tensor* text = nn_list_count(op->header.outputs) >= 2 ? nn_output(&op->header, 1) : nullptr;
    if (text == nullptr || IS_BINARY_TENSOR(text) || text->data == nullptr) return 0;
    const int64_t bytes = tensor_size(text);
    return bytes < op->fst->text_capacity ? (int32_t)(bytes > 0 ? bytes : 0) : op->fst->text_capacity;
}

// The score rows the decoder reads: 2-D floats, output_dim wide.
bool fst_op_input_ok(const Fst* fst, const Tensor* in, bool need_data, bool log) {
    if (!nn_verify(in != nullptr && in->ndim == 2, log, "input->ndim == 2")) return false;
    const Rows r = rows_of(in);
    // Rows may be wider than the decoder needs, so only the used part has to fit. With output_dim
    // 100 and 50 rows 512 bytes apart, 49 * 512 + 400 = 25488 bytes suffice.
    const Rows used{r.data, r.rows, fst->output_dim, r.stride};
    return nn_verify(in->elem_size == 4 && r.cols >= fst->output_dim && r.stride >= 4LL * fst->output_dim, log,
                     "DIM_W(input) >= fst->output_dim") &&
           nn_fits(in, rows_reach(used, 4), need_data, log, "tensor_size(input) >= DIM_H(input) * STRIDE_H(input)");
}

}  // namespace

extern "C" {

// ---- Feature ----

Layer* feature_new(void* buffer, uint32_t* size, uint32_t flags, int32_t mode, int32_t frames, int32_t threshold) {
    Layer* layer = layer_new_record(buffer, size, FEATURE_LAYER_SIZE, flags, LAYER_TYPE_FEATURE);
    if (layer == nullptr) return nullptr;
    FeatureLayer* f = reinterpret_cast<FeatureLayer*>(layer);
    int32_t n = MFCC_STATE_SIZE;
    mfcc_new(&f->state, &n, mode, threshold);
    // This becomes the number of output rows when feature_init shapes a planned output.
    f->frames_per_forward = frames;
    return layer;
}

Layer* feature_pcen_new(void* buffer, uint32_t* size, uint32_t flags, const Tensor* params, int32_t frames,
                        int32_t threshold) {
    // The parameters are validated before the record is built, so a refusal leaves the caller's
    // buffer untouched.
    const bool shaped = params && params->ndim == 2 && params->dims[0] == 4 && params->dims[1] == N_CHANS_MEL;
    if (!nn_check(shaped, "pcen_params->ndim==2 && pcen_params->dims[0]==4 && pcen_params->dims[1]==N_CHANS_MEL"))
        return nullptr;
    const Rows r = rows_of(params);
    if (!nn_check(float_holds(params, rows_reach(r, 4)), "tensor_size(pcen_params) >= 4 * N_CHANS_MEL * 4"))
        return nullptr;
    Layer* layer = feature_new(buffer, size, flags, 2, frames, threshold);
    if (layer == nullptr) return nullptr;
    FeatureLayer* f = reinterpret_cast<FeatureLayer*>(layer);
    // The rows are copied one by one because the source may be padded, while the state keeps them
    // in an array of its own; the params tensor is not needed afterwards.
    for (int k = 0; k < 4; ++k) memcpy(f->state.u.pcen.params[k], r.data + k * r.stride, N_CHANS_MEL * 4);
    return layer;
}

Layer* feature_load(uint8_t** cursor, LayerInfo* info) {
    Layer* layer = layer_load_sized(cursor, info, FEATURE_LAYER_SIZE, feature_init, feature_forward);
    if (layer == nullptr) return nullptr;
    const Tensor* in = layer->input;
    const Tensor* out = layer->output;
    // Both checks report without failing the load; feature_forward repeats them and returns an
    // error.
    nn_check(in && in->ndim >= 1 && in->data_type == DATATYPE_INT16 && DIM_W(in) == FRAME_SHIFT, kFeatureInput);
    nn_check(out && out->elem_size == 4, kFeatureOutput);
    return layer;
}

int feature_init(Layer* layer) {
    FeatureLayer* f = reinterpret_cast<FeatureLayer*>(layer);
    if (layer->output && (layer->output->flags & TENSOR_FLAG_PLANNED)) {
        // The width comes from the MFCC state, so the mode chosen when the layer was built decides
        // it.
        const int64_t dims[2] = {f->frames_per_forward, mfcc_get_feature_dim(&f->state)};
        nn_shape_planned(layer->output, 2, dims, nullptr);
    }
    layer_init(layer);
    mfcc_init(&f->state);
    return 0;
}

int feature_forward(Layer* layer) {
    FeatureLayer* f = reinterpret_cast<FeatureLayer*>(layer);
    const Tensor* in = layer->input;
    const Tensor* out = layer->output;
    const Rows x = rows_of(in);
    // A missing input also shows up as zero rows, so this test protects the reads of `in` below.
    if (x.rows < 1) return LAYER_RESULT_ERROR;
    if (!nn_check(in->data_type == DATATYPE_INT16 && x.cols == FRAME_SHIFT && x.stride >= 0 &&
                      nn_holds(in, rows_reach(x, 2)),
                  kFeatureInput))
        return LAYER_RESULT_ERROR;
    const Rows y = rows_of(out);
    const int32_t width = feature_width(&f->state);
    if (!nn_check(out != nullptr && out->elem_size == 4 && y.cols >= width && y.stride >= 0 &&
                      nn_holds(out, rows_reach(y, 4)),
                  kFeatureOutput))
        return LAYER_RESULT_ERROR;
    // mfcc_process needs a destination before it is known whether the row completes a frame, so
    // trailing rows can run with the output full as long as they complete none.
    float spill[MFCC_FFT_LEN + 2];  // a frame that finds no output row left
    int64_t outframe = 0;
    int r = LAYER_RESULT_NEED_MORE;
    for (int64_t i = 0; i < x.rows; ++i) {
        float* dst = outframe < y.rows ? reinterpret_cast<float*>(y.data + outframe * y.stride) : spill;
        r = mfcc_process(&f->state, reinterpret_cast<const int16_t*>(x.data + i * x.stride), dst);
        // The output row is kept and offered again for the next input row.
        if (r == LAYER_RESULT_NEED_MORE) continue;
        if (r != LAYER_RESULT_OK) return r;
        // The frame had no row to go to, so the call fails instead of dropping it silently; rows
        // written earlier stay in the output.
        if (!nn_check(dst != spill, "outframe <= DIM_H(output)")) return LAYER_RESULT_ERROR;
        ++outframe;
    }
    // The result of the last input row decides, and one forward counts as one frame however many
    // rows it produced.
    if (r == LAYER_RESULT_OK) nn_count_frame(layer);
    return r;
}

// ---- PCEN ----

Layer* pcen_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, PCEN_LAYER_SIZE, flags, LAYER_TYPE_PCEN);
}

Layer* pcen_load(uint8_t** cursor, LayerInfo* info) {
    return layer_load_sized(cursor, info, PCEN_LAYER_SIZE, pcen_init, pcen_forward);
}

int pcen_init(Layer* layer) { return layer_init_with_same_output_type(layer); }

int pcen_forward(Layer* layer) {
    if (nn_list_count(layer->inputs) < 7) return LAYER_RESULT_ERROR;
    const int64_t bytes = N_CHANS_MEL * 4;
    float* v[7];
    // Input 0 holds the channel energies, 1 to 4 the per-channel parameters, 5 the smoothed
    // energies kept between calls and 6 scratch space. The last two are written although they are
    // inputs.
    for (int32_t i = 0; i < 7; ++i) {
        const Tensor* t = nn_input(layer, i);
        if (!float_holds(t, bytes)) return LAYER_RESULT_ERROR;
        v[i] = static_cast<float*>(t->data);
    }
    if (!float_holds(layer->output, bytes)) return LAYER_RESULT_ERROR;
    float* out = static_cast<float*>(layer->output->data);
    float* m = v[5];
    float* work = v[6];
    float e[N_CHANS_MEL];
    // The energies are taken aside first, so the writes to the output, the smoother and the
    // scratch cannot disturb them if they share a buffer.
    memcpy(e, v[0], sizeof e);
    memcpy(out, e, sizeof e);
    for (int32_t c = 0; c < N_CHANS_MEL; ++c) {
        // The first frame seeds the smoother, so it does not have to climb from 0; setting frames
        // back to 0 restarts it.
        m[c] = layer->frames == 0 ? e[c] : 0.975f * m[c] + 0.025f * e[c];
        // The power is computed as exp(a * log(x)), and the small constant keeps the logarithm
        // finite in a silent channel. With m = 4 and an exponent of 0.5, norm is about 2; an
        // energy of 4 with offset 2 and root 0.5 then gives sqrt(4) = 2 before input 4 is
        // subtracted.
        const float norm = expf(v[1][c] * logf(m[c] + 1e-6f));
        work[c] = e[c] / norm + v[2][c];
        out[c] = expf(v[3][c] * logf(work[c])) - v[4][c];
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- CLP ----

Layer* clp_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, CLP_LAYER_SIZE, flags, LAYER_TYPE_CLP);
}

Layer* clp_load(uint8_t** cursor, LayerInfo* info) {
    return layer_load_sized(cursor, info, CLP_LAYER_SIZE, clp_init, clp_forward);
}

int clp_init(Layer* layer) {
    Tensor* y = layer->output;
    if (y && (y->flags & TENSOR_FLAG_PLANNED)) {
        // The output width is the row count of the second matrix, so a planned output cannot be
        // shaped without input 2.
        const Tensor* b = nn_list_count(layer->inputs) >= 3 ? nn_input(layer, 2) : nullptr;
        if (b == nullptr) return 1;
        const int64_t dims[3] = {1, 1, rows_of(b).rows};
        nn_shape_planned(y, 3, dims, nullptr);
    }
    layer_init(layer);
    ClpPlan p;
    // The plan is discarded: the pointers in it may be null at this stage, and clp_forward builds
    // its own.
    return clp_plan(layer, &p, false, true) ? 0 : 1;
}

int clp_forward(Layer* layer) {
    ClpPlan p;
    if (!clp_plan(layer, &p, true, false)) return LAYER_RESULT_ERROR;
    float* squares = p.work + CLP_WORK_SQUARES;
    float* power = p.work + CLP_WORK_POWERS;
    float* mel = p.work + CLP_WORK_MEL;
    float* logmel = p.work + CLP_WORK_LOG_MEL;
    for (int64_t i = 0; i < p.n; ++i) squares[i] = p.x[i] * p.x[i];
    if (p.n >= 2)
        for (int64_t i = 0; i < p.n / 2; ++i) power[i] = squares[i] + squares[i + p.n / 2];
    for (int64_t r = 0; r < p.a.rows; ++r) {
        const float* row = reinterpret_cast<const float*>(p.a.data + r * p.a.stride);
        float acc = 0.0f;
        for (int64_t c = 0; c < p.a.cols; ++c) acc += power[c] * row[c];
        // The floor is added, not used as a lower limit, so with a positive floor and non-negative
        // weights the logarithm below gets a positive argument.
        mel[r] = acc + p.floor[0];
    }
    for (int64_t r = 0; r < p.a.rows; ++r) logmel[r] = logf(mel[r]);
    for (int64_t r = 0; r < p.b.rows; ++r) {
        const float* row = reinterpret_cast<const float*>(p.b.data + r * p.b.stride);
        float acc = 0.0f;
        for (int64_t c = 0; c < p.b.cols; ++c) acc += logmel[c] * row[c];
        p.out[r] = acc;
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- FstOP ----

Layer* fst_op_new(void* buffer, uint32_t* size, uint32_t flags) {
    return layer_new_record(buffer, size, FST_OP_LAYER_SIZE, flags, LAYER_TYPE_FST_OP);
}

Layer* fst_op_load(uint8_t** cursor, LayerInfo* info) {
    Layer* layer = layer_load_sized(cursor, info, FST_OP_LAYER_SIZE, fst_op_init, fst_op_forward);
    if (layer == nullptr) return nullptr;
    FstOpLayer* op = reinterpret_cast<FstOpLayer*>(layer);
    // The record carries whatever pointer value was stored in it, so it is cleared before any step
    // that can fail.
    op->fst = nullptr;
    Tensor* model = nn_list_count(layer->inputs) >= 2 ? nn_input(layer, 1) : nullptr;
    if (!nn_check(model && !IS_BINARY_TENSOR(model) && model->data && IS_ALIGNED(model->data, 8),
                  "fst_op->layer.inputs->count >= 2"))
        return nullptr;
    uint8_t* c = static_cast<uint8_t*>(model->data);
    const int64_t bytes = tensor_size(model);
    // The decoder is loaded from the bytes of input 1 and limited to them, so that tensor has to
    // outlive the layer.
    op->fst = fst_load_bounded(&c, bytes > 0 ? (size_t)bytes : 0);
    if (!nn_check(op->fst != nullptr, "fst_op->fst")) return nullptr;
    fst_op_bind_text(op);
    fst_init(op->fst);
    return layer;
}

int fst_op_init(Layer* layer) {
    FstOpLayer* op = reinterpret_cast<FstOpLayer*>(layer);
    layer_init(layer);
    // fst_op_load fills this pointer, so an initialisation before a successful load fails here.
    if (!nn_check(op->fst != nullptr, "fst_op->fst")) return 1;
    fst_op_bind_text(op);
    fst_init(op->fst);
    // The input shape is checked without its data, which need not be placed yet; fst_op_forward
    // checks it again with the data.
    return fst_op_input_ok(op->fst, layer->input, false, true) ? 0 : 1;
}

int fst_op_forward(Layer* layer) {
    FstOpLayer* op = reinterpret_cast<FstOpLayer*>(layer);
    Fst* fst = op->fst;
    if (fst == nullptr || !fst_op_input_ok(fst, layer->input, true, false)) return LAYER_RESULT_ERROR;
    if (!float_holds(layer->output, 4)) return LAYER_RESULT_ERROR;
    Tensor* in = layer->input;
    // Marks all rows as filled before the decoder gets the tensor, whatever an earlier step left
    // in the field.
    in->rows = in->dims[0];
    // A decoder that has finished or detected takes no more scores, but the text and the score
    // below are still written, so later calls keep reporting the outcome.
    if (fst->state != FST_STATE_FINISHED && fst->state != FST_STATE_DETECTED) fst_forward(fst, in);
    // Planned buffers are placed after initialisation: point at output 1 now.
    fst_op_bind_text(op);
    const int32_t stored = fst->text_capacity;
    // The limit is lowered just while the text is built, then put back.
    fst->text_capacity = fst_op_text_capacity(op);
    fst_build_result_in_json(fst);
    fst->text_capacity = stored;
    static_cast<float*>(layer->output->data)[0] = fst->best_final_score;
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- FeatureNorm ----

uint32_t normalizer_record_size(int32_t kind, int32_t dim, int32_t window) {
    const uint64_t required = normalizer_required(kind, dim, window);
    // Rounds up to a multiple of 8, so 20 bytes become 24. This is done in 64 bits and compared
    // before narrowing, so an oversized record gives 0 instead of a small wrapped size.
    const uint64_t rounded = (required + 7u) & ~(uint64_t)7u;
    return required == 0 || rounded > UINT32_MAX ? 0u : (uint32_t)rounded;
}

Layer* normalizer_new(void* buffer, uint32_t* size, uint32_t flags, int32_t kind, int32_t dim, int32_t window,
                      int32_t moving_avg_size, int32_t first_burst, int32_t burst, float floor, float forgetting,
                      float decay) {
    // An unaligned size is reported but not refused; the record size below is rounded up in any
    // case.
    nn_check(IS_ALIGNED(normalizer_required(kind, dim, window), 8), "IS_ALIGNED(required, 8)");
    Layer* layer = layer_new_record(buffer, size, normalizer_record_size(kind, dim, window), flags,
                                    LAYER_TYPE_FEATURE_NORM);
    if (layer == nullptr) return nullptr;
    NormalizerLayer* n = reinterpret_cast<NormalizerLayer*>(layer);
    n->kind = kind;
    n->dim = dim;
    n->window = window;
    n->moving_avg_size = moving_avg_size;
    n->first_burst = first_burst;
    n->burst = burst;
    n->floor = floor;
    n->forgetting = forgetting;
    n->decay = decay;
    return layer;
}

Layer* normalizer_load(uint8_t** cursor, LayerInfo* info) {
    Layer* layer = layer_load_sized(cursor, info, NORMALIZER_HEADER_SIZE, normalizer_init, normalizer_forward);
    if (layer == nullptr) return nullptr;
    NormalizerLayer* n = reinterpret_cast<NormalizerLayer*>(layer);
    float** arrays[11] = {&n->ring,          &n->sum,     &n->offset,          &n->scale,
                          &n->sum_squares,   &n->minimum, &n->maximum,         &n->tracked_maximum,
                          &n->tracked_minimum, &n->moving_sum, &n->work};
    // Arrays that the kind does not use stay null. normalizer_init relies on this to tell whether
    // there are squares to clear.
    for (float** a : arrays) *a = nullptr;
    // The kind is tested before the size, because an unknown kind requires 0 bytes and would pass
    // the size check.
    if (!nn_check(normalizer_rows(n->kind) != 0, "norm->kind == 0 || norm->kind == 1")) return nullptr;
    if (!nn_check(n->dim > 0 && n->window > 0, "norm->dim > 0 && norm->window > 0")) return nullptr;
    if (!nn_check(normalizer_required(n->kind, n->dim, n->window) <= layer->size, "layer->size >= required"))
        return nullptr;
    float* p = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(layer) + NORMALIZER_HEADER_SIZE);
    n->ring = p;
    // The ring comes first, right after the header, and the dim-long arrays follow it without
    // gaps.
    p += (int64_t)n->window * n->dim;
    // The dim-long arrays in their order for the kind.
    float** order0[9] = {&n->sum,     &n->offset,         &n->scale,           &n->minimum, &n->maximum,
                         &n->tracked_maximum, &n->tracked_minimum, &n->moving_sum, &n->work};
    float** order1[6] = {&n->sum, &n->offset, &n->scale, &n->sum_squares, &n->moving_sum, &n->work};
    float*** order = n->kind == NORMALIZER_KIND_RANGE ? order0 : order1;
    const int64_t count = normalizer_rows(n->kind);
    // Each pointer takes the next dim floats; the order is part of the record layout and must not
    // change.
    for (int64_t i = 0; i < count; ++i, p += n->dim) *order[i] = p;
    normalizer_init(layer);  // logs a moving average size below 1
    return layer;
}

int normalizer_init(Layer* layer) {
    NormalizerLayer* n = reinterpret_cast<NormalizerLayer*>(layer);
    for (int32_t i = 0; i < nn_list_count(layer->outputs); ++i) {
        Tensor* t = nn_output(layer, i);
        if (t) t->rows = 0;
    }
    // The counters and indices are reset before normalizer_sane runs, since it also tests the
    // indices and a loaded record may hold any values there.
    n->started = n->frames_received = n->frames_output = 0;
    n->read_index = n->pending = n->burst_frames = n->write_index = 0;
    layer_init_with_same_output_type(layer);
    if (!normalizer_sane(n, true)) return 1;
    // The extremes are not cleared, as the first collected row seeds them.
    memset(n->sum, 0, (size_t)n->dim * 4);
    memset(n->moving_sum, 0, (size_t)n->dim * 4);
    if (n->sum_squares) memset(n->sum_squares, 0, (size_t)n->dim * 4);
    return 0;
}

int normalizer_forward(Layer* layer) {
    NormalizerLayer* n = reinterpret_cast<NormalizerLayer*>(layer);
    if (!normalizer_sane(n, false)) return LAYER_RESULT_ERROR;
    if (!float_holds(layer->output, (int64_t)n->dim * 4)) return LAYER_RESULT_ERROR;
    float* out = static_cast<float*>(layer->output->data);
    // Remaining output is delivered before the input is looked at, so the caller may repeat the
    // call with the same input, or none, while the result is 3.
    if (n->pending) return normalizer_output(n, out);
    const Tensor* in = layer->input;
    const Rows x = rows_of(in);
    // No input rows is not an error: the layer asks for more and keeps its state.
    if (in == nullptr || x.rows < 1) return LAYER_RESULT_NEED_MORE;
    if (!(in->elem_size == 4 && x.cols >= n->dim && x.stride >= 0) || !nn_holds(in, rows_reach(x, 4)))
        return LAYER_RESULT_ERROR;
    int r = LAYER_RESULT_NEED_MORE;
    for (int64_t i = 0; i < x.rows; ++i) {
        float* row = reinterpret_cast<float*>(x.data + i * x.stride);
        n->frames_received = (int32_t)((uint32_t)n->frames_received + 1u);
        if (!n->started) {
            r = LAYER_RESULT_NEED_MORE;
            if (normalizer_collect(n, row)) {
                // The row that completes the window also yields the first output. The rows before
                // it return 2, so with a window of 10 nothing comes out for nine rows.
                normalizer_start(n);
                r = normalizer_output(n, out);
            }
        } else {
            normalizer_track(n, row);
            r = normalizer_output(n, out);
        }
        // Wraps the index for both branches, after the start has seen the full window.
        if (n->write_index >= n->window) n->write_index = 0;
        // Counts input rows, not outputs; calls that serve pending output do not change the count.
        nn_count_frame(layer);
        if (r == LAYER_RESULT_MORE_OUTPUT) return r;
    }
    return r;
}

}  // extern "C"
