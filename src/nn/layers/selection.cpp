// Transpose, Slice, Gather and Concat layers.
#include "nn/layers/selection.h"

#include <stddef.h>
#include <string.h>

#include "nn/layers/layer_access.h"
#include "nn/layers/tensor_walk.h"
#include "nn/nn_assert.h"

namespace {

// Builds, loads, shapes and runs four layers that move elements as raw bytes. Creation writes a
// record whose lists, where the layer has them, follow the fixed struct, with the total rounded up
// to 8 bytes. Loading points the struct at those lists once they are known to end inside the
// record, so it must come before init and forward, which read the pointers. Init derives the
// output shape from the input; forward checks the extents again and copies by byte offsets built
// from the tensor strides. A successful forward ends by counting a frame, and the streamed
// Transpose picks its rows from that count.
inline int64_t pad8(int64_t v) { return (v + 7) / 8 * 8; }

// Bytes of an Int32List of `count` items, without the padding to 8.
inline int64_t list_bytes(int32_t count) { return 8 + 4 * (int64_t)(count < 0 ? 0 : count); }

// The list at record offset *off, if its header and items lie inside the
// record; *off moves past it (unpadded).
Int32List* take_list(uint8_t* rec, uint32_t size, int64_t* off) {
    // The 8-byte header must lie inside the record before the count in it may be read.
    if (*off + 8 > (int64_t)size) return nullptr;
    // The list is used in place, so the returned pointer is valid only while the record's buffer
    // is.
    Int32List* l = reinterpret_cast<Int32List*>(rec + *off);
    // A negative count has to be refused separately, because list_bytes treats it as 0 and would
    // let it through. At offset 112 a count of 3 needs 20 bytes, so the record must have at least
    // 132.
    if (l->count < 0 || *off + list_bytes(l->count) > (int64_t)size) return nullptr;
    *off += list_bytes(l->count);
    return l;
}

// A null source and a negative count both become an empty list of 8 zero bytes. The caller must
// have reserved list_bytes of the count at the target.
void write_list(uint8_t* at, const Int32List* src) {
    const int32_t n = src && src->count > 0 ? src->count : 0;
    memcpy(at, &n, 4);
    memset(at + 4, 0, 4);
    if (n > 0) memcpy(at + 8, src->items, 4 * (size_t)n);
}

// Common entry test of the forwards. They index strides[ndim - 1] and address data by element
// strides, so a tensor without dimensions, without data or in binary form is refused here.
inline bool plain(const Tensor* t) { return t && !IS_BINARY_TENSOR(t) && t->data && t->ndim >= 1; }

// ---- Transpose ----

// Output dimension of every input dimension: reversed without a
// permutation, else the inverse of a true permutation of the input's
// dimensions. False when there is no such map.
bool transpose_map(const TransposeLayer* tr, const Tensor* in, const Tensor* out, int32_t* map, bool log) {
    const int32_t n_in = in->ndim, n_out = out->ndim;
    // The map and stride arrays have MAX_NDIM slots, so a larger rank would write past them.
    if (n_in < 1 || n_in > MAX_NDIM || n_out < 1 || n_out > MAX_NDIM) return false;
    if (tr->perm == nullptr || tr->perm->count == 0) {
        if (!nn_verify(n_in <= n_out, log, "input->ndim <= output->ndim")) return false;
        // The input's dimensions land on the last output dimensions in reverse order. With 2 input
        // and 3 output dimensions, 0 goes to 2 and 1 goes to 1, and output dimension 0 stays at
        // index 0.
        for (int32_t d = 0; d < n_in; ++d) map[d] = n_out - 1 - d;
        return true;
    }
    const Int32List* perm = tr->perm;
    // The list names, for each output dimension, the input dimension it comes from, while the
    // walks need the opposite direction. For {2, 0, 1} the map becomes map[2] = 0, map[0] = 1,
    // map[1] = 2.
    bool ok = perm->count == n_in && n_out == n_in;
    bool seen[MAX_NDIM] = {false, false, false, false, false};
    for (int32_t i = 0; ok && i < perm->count; ++i) {
        const int32_t p = perm->items[i];
        // The range test must stand before seen[p], which it keeps in bounds. As the count equals
        // the rank, a list without repeats fills every map entry.
        ok = p >= 0 && p < n_in && !seen[p];
        if (ok) {
            seen[p] = true;
            map[p] = i;
        }
    }
    return nn_verify(ok, log, "transpose->perm is a permutation of the input's dimensions");
}

// The walk over `dims` of the input, from byte src_off of the input to byte
// dst_off of the output, stays inside both buffers.
bool transpose_fits(const Tensor* in, const Tensor* out, const int32_t* map, const int32_t* dims, int64_t src_off,
                    int64_t dst_off) {
    int32_t dst_strides[MAX_NDIM];
    // Reorders the output strides into the input's dimension order, so that one counter over the
    // input's dimensions moves both offsets.
    for (int32_t d = 0; d < in->ndim; ++d) dst_strides[d] = out->strides[map[d]];
    const int64_t es = in->elem_size;
    const int64_t rs = nn_walk_reach(in->ndim, dims, in->strides, es);
    const int64_t rd = nn_walk_reach(in->ndim, dims, dst_strides, es);
    // A negative reach refuses the walk, as does a negative offset. Otherwise offset plus reach
    // must not pass the end of the buffer on either side.
    return rs >= 0 && rd >= 0 && src_off >= 0 && dst_off >= 0 && src_off + rs <= tensor_size(in) &&
           dst_off + rd <= tensor_size(out);
}

// Does no checks of its own: transpose_fits must have accepted the same map, dims and offsets just
// before.
void transpose_impl(const Tensor* in, Tensor* out, const int32_t* map, const int32_t* dims, int64_t src_off,
                    int64_t dst_off) {
    int32_t dst_strides[MAX_NDIM];
    for (int32_t d = 0; d < in->ndim; ++d) dst_strides[d] = out->strides[map[d]];
    const uint8_t* s = static_cast<const uint8_t*>(in->data) + src_off;
    uint8_t* o = static_cast<uint8_t*>(out->data) + dst_off;
    const size_t es = (size_t)in->elem_size;
    // One element moves per step, with a as the input offset and b as the output offset, both in
    // bytes.
    nn_walk2(in->ndim, dims, in->strides, dst_strides, [&](int64_t a, int64_t b) { memmove(o + b, s + a, es); });
}

// ---- Slice ----

// Resolves one start or end against the extent: from the end when negative,
// then clamped to [0, extent].
int32_t slice_resolve(int32_t v, int32_t extent, bool* clamped) {
    // With an extent of 10, -3 becomes 7, while -12 becomes -2 and is then raised to 0.
    int64_t r = v >= 0 ? v : (int64_t)extent + v;
    if (r < 0) {
        r = 0;
        *clamped = true;
    }
    // A bound past the extent is cut without setting clamped, so a very large end simply means up
    // to the last element and is not reported.
    if (r > extent) r = extent;
    return (int32_t)r;
}

// ---- Concat ----

struct ConcatInput {
    const Tensor* t;
    int32_t bstrides[MAX_NDIM];  // right-aligned broadcast strides against the output
    int64_t block;               // bytes copied per outer position
};

// The slot may be off an 8-byte boundary: with one input the slots start at 120 + 28 + 8 = 156.
// Copying bytes avoids a misaligned 64-bit store.
inline void store_u64(uint8_t* at, uint64_t v) { memcpy(at, &v, 8); }

}  // namespace

// ---- Transpose ----

extern "C" Layer* transpose_new(void* buffer, uint32_t* size, uint32_t flags, int32_t frames_per_step,
                                const Int32List* perm) {
    const int32_t k = perm && perm->count > 0 ? perm->count : 0;
    // Three entries give 112 + 20 = 132, rounded to 136. Without a permutation the empty list
    // header still takes 8 bytes, giving 120.
    const int64_t required = pad8(sizeof(TransposeLayer) + list_bytes(k));
    nn_check(IS_ALIGNED(required, 8), "IS_ALIGNED(required, 8)");
    Layer* layer = layer_new_record(buffer, size, (uint32_t)required, flags, LAYER_TYPE_TRANSPOSE);
    if (layer == nullptr) return nullptr;
    reinterpret_cast<TransposeLayer*>(layer)->frames_per_step = frames_per_step;
    write_list(static_cast<uint8_t*>(buffer) + sizeof(TransposeLayer), perm);
    return layer;
}

extern "C" Layer* transpose_load(uint8_t** cursor, LayerInfo* info) {
    // Kept because the list offsets count from the record's start and a rejected list puts the
    // cursor back there.
    uint8_t* rec = cursor ? *cursor : nullptr;
    // The extra 8 bytes are the list header, which is present even when the permutation is empty.
    Layer* layer = layer_load_sized(cursor, info, sizeof(TransposeLayer) + 8, transpose_init, transpose_forward);
    if (layer == nullptr) return nullptr;
    TransposeLayer* tr = reinterpret_cast<TransposeLayer*>(layer);
    int64_t off = sizeof(TransposeLayer);
    Int32List* perm = take_list(rec, layer->size, &off);
    if (!nn_check(perm != nullptr, "transpose->perm lies inside the record")) {
        *cursor = rec;
        return nullptr;
    }
    // The pointer field is overwritten in every case, so an address that was stored in the record
    // is never followed.
    tr->perm = nullptr;
    // An input with fewer dimensions than the output drops the permutation, which makes
    // transpose_map use the reversed mapping onto the trailing dimensions instead of failing on
    // the count.
    if (layer->input && layer->output) tr->perm = layer->input->ndim < layer->output->ndim ? nullptr : perm;
    return layer;
}

extern "C" int transpose_init(Layer* layer) {
    const TransposeLayer* tr = reinterpret_cast<const TransposeLayer*>(layer);
    const Tensor* in = layer->input;
    Tensor* out = layer->output;
    layer_init(layer);
    // Without a usable input there is no shape to derive; init still returns 0 and leaves the
    // output's shape as it is.
    if (!in || !out || in->ndim < 1 || in->ndim > MAX_NDIM) return 0;
    int64_t dims[MAX_NDIM];
    const int32_t n = in->ndim;
    if (tr->perm == nullptr || tr->perm->count == 0) {
        for (int32_t i = 0; i < n; ++i) dims[i] = in->dims[n - 1 - i];
        nn_shape_planned(out, n, dims, nullptr);
    } else {
        // Only keeps the lookup into in->dims in range. A repeated entry passes here and is
        // reported by transpose_map below. Input {2, 3, 4} with {2, 0, 1} gives {4, 2, 3}.
        bool ok = tr->perm->count == n;
        for (int32_t i = 0; ok && i < n; ++i) {
            ok = tr->perm->items[i] >= 0 && tr->perm->items[i] < n;
            if (ok) dims[i] = in->dims[tr->perm->items[i]];
        }
        if (ok) nn_shape_planned(out, n, dims, nullptr);
    }
    int32_t map[MAX_NDIM];
    // Must follow the shape planning, because the map depends on the output's rank and the fit on
    // its strides. A failure does not change the return value; forward repeats both tests and
    // returns the error.
    if (transpose_map(tr, in, out, map, true))
        nn_verify(transpose_fits(in, out, map, in->dims, 0, 0), true,
                  "the transposed input fits in tensor_size(output)");
    return 0;
}

extern "C" int transpose_forward(Layer* layer) {
    const TransposeLayer* tr = reinterpret_cast<const TransposeLayer*>(layer);
    const Tensor* in = layer->input;
    Tensor* out = layer->output;
    // The input's element size is used for both sides of the copy, so the two must agree.
    if (!plain(in) || !plain(out) || in->elem_size != out->elem_size) return LAYER_RESULT_ERROR;
    int32_t map[MAX_NDIM];
    if (!transpose_map(tr, in, out, map, false)) return LAYER_RESULT_ERROR;
    const int32_t es = in->elem_size;
    // With another element size neither branch below copies, yet the frame is still counted.
    const bool copies = es == 1 || es == 2 || es == 4 || es == 8;
    // Frame 0 of a streamed layer takes the full copy below, so the whole output is filled once
    // before later frames replace only some rows.
    if (IS_INCREMENTAL(layer) && layer->frames != 0) {
        const int64_t f = tr->frames_per_step;
        if (f >= 1 && copies) {
            if (in->ndim < 2) return LAYER_RESULT_ERROR;
            const int64_t t = DIM_H(in);
            // More new rows than the input holds would make the start row below negative and visit
            // rows twice.
            if (f > t) return LAYER_RESULT_ERROR;
            int32_t dims[MAX_NDIM];
            for (int32_t d = 0; d < in->ndim; ++d) dims[d] = in->dims[d];
            // Each walk below covers a single row, so that the block can wrap from the last row to
            // row 0.
            dims[in->ndim - 2] = 1;
            // The rows form a ring. With t = 5 and f = 2, frame 1 starts at row 0, frame 2 at row
            // 2, and frame 3 at row 4 and wraps to row 0. Adding t before taking f away keeps the
            // value non-negative, and it stays below 2t, so one subtraction is enough. The frame
            // counter is read as unsigned.
            int64_t first = (int64_t)((uint64_t)f * (uint32_t)layer->frames % (uint64_t)t) + t - f;
            if (first >= t) first -= t;
            for (int64_t k = 0; k < f; ++k) {
                int64_t r = first + k;
                if (r >= t) r -= t;
                // Row r is read at r row strides and written r steps along the output's last
                // dimension, where the rows of a two-dimensional input land when its dimensions
                // are reversed.
                const int64_t src = r * STRIDE_H(in), dst = r * out->strides[out->ndim - 1];
                // Tested row by row, as the offsets change. A refusal at a later row leaves the
                // earlier rows written and the frame uncounted.
                if (!transpose_fits(in, out, map, dims, src, dst)) return LAYER_RESULT_ERROR;
                transpose_impl(in, out, map, dims, src, dst);
            }
        }
    } else if (copies) {
        if (!transpose_fits(in, out, map, in->dims, 0, 0)) return LAYER_RESULT_ERROR;
        transpose_impl(in, out, map, in->dims, 0, 0);
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- Slice ----

extern "C" Layer* slice_new(void* buffer, uint32_t* size, uint32_t flags, const Int32List* axes,
                            const Int32List* starts, const Int32List* ends) {
    // This order is the record's layout, and slice_load takes the lists back in the same order.
    const Int32List* lists[3] = {axes, starts, ends};
    int64_t total = sizeof(SliceLayer);
    // Only the total is padded, not the single lists. Three lists of one item each take 12 bytes
    // apiece, so 160 + 36 = 196 becomes 200.
    for (const Int32List* l : lists) total += list_bytes(l ? l->count : 0);
    Layer* layer = layer_new_record(buffer, size, (uint32_t)pad8(total), flags, LAYER_TYPE_SLICE);
    if (layer == nullptr) return nullptr;
    uint8_t* p = static_cast<uint8_t*>(buffer) + sizeof(SliceLayer);
    for (const Int32List* l : lists) {
        write_list(p, l);
        // Has to advance by the same unpadded length that was summed above, or the loader would
        // find the next header in the wrong place.
        p += list_bytes(l ? l->count : 0);
    }
    return layer;
}

extern "C" Layer* slice_load(uint8_t** cursor, LayerInfo* info) {
    uint8_t* rec = cursor ? *cursor : nullptr;
    // Reads the flags from the raw record before it is loaded; the result of the test is not used
    // to stop the load.
    if (rec) nn_check(!(reinterpret_cast<const Layer*>(rec)->flags & LAYER_FLAG_INCREMENTAL), "!IS_INCREMENTAL(slice)");
    Layer* layer = layer_load_sized(cursor, info, sizeof(SliceLayer), slice_init, slice_forward);
    if (layer == nullptr) return nullptr;
    SliceLayer* sl = reinterpret_cast<SliceLayer*>(layer);
    int64_t off = sizeof(SliceLayer);
    sl->axes = take_list(rec, layer->size, &off);
    // Each list starts where the one before ended, so after a failure the remaining pointers
    // become null. That lets the one test of ends_list below cover all three.
    sl->starts_list = sl->axes ? take_list(rec, layer->size, &off) : nullptr;
    sl->ends_list = sl->starts_list ? take_list(rec, layer->size, &off) : nullptr;
    if (!nn_check(sl->ends_list != nullptr, "p <= ((int8_t*)layer) + layer->size")) {
        *cursor = rec;
        return nullptr;
    }
    // The sizes are compared here, but the cursor then moves by the length of the lists actually
    // found.
    nn_check(pad8(off) == (int64_t)layer->size, "p == ((int8_t*)layer) + layer->size");
    *cursor = rec + pad8(off);
    return layer;
}

extern "C" int slice_init(Layer* layer) {
    SliceLayer* sl = reinterpret_cast<SliceLayer*>(layer);
    layer_init(layer);
    const Tensor* in = layer->input;
    // Clears the box first, so an early return leaves extents of 0 and forward copies nothing
    // instead of using old bounds.
    for (int32_t d = 0; d < MAX_NDIM; ++d) sl->starts[d] = sl->ends[d] = 0;
    if (!in || in->ndim < 1 || in->ndim > MAX_NDIM || !sl->axes || !sl->starts_list || !sl->ends_list) return 0;
    const Int32List* axes = sl->axes;
    const Int32List* starts = sl->starts_list;
    const Int32List* ends = sl->ends_list;
    int64_t dims[MAX_NDIM];
    bool clamped = false;
    for (int32_t d = 0; d < in->ndim; ++d) {
        // A dimension that no list entry touches keeps its whole extent.
        int32_t start = 0, end = in->dims[d];
        // Without axes, entry d belongs to dimension d, and lists shorter than the rank leave the
        // rest whole.
        if (axes->count == 0) {
            if (d < starts->count) start = starts->items[d];
            if (d < ends->count) end = ends->items[d];
        } else {
            for (int32_t k = 0; k < axes->count; ++k) {
                // Entry k of starts and ends belongs to entry k of axes. When an axis is listed
                // twice, the later entry wins.
                if (axes->items[k] != d) continue;
                if (k < starts->count) start = starts->items[k];
                if (k < ends->count) end = ends->items[k];
            }
        }
        start = slice_resolve(start, in->dims[d], &clamped);
        end = slice_resolve(end, in->dims[d], &clamped);
        // A box that ends before it starts becomes empty at its start: 7 to 3 turns into 7 to 7,
        // extent 0.
        if (end < start) {
            end = start;
            clamped = true;
        }
        sl->starts[d] = start;
        sl->ends[d] = end;
        dims[d] = end - start;
    }
    // Reported once after all dimensions; the output is still planned from the adjusted bounds.
    nn_verify(!clamped, true, "0 <= starts[d] && starts[d] <= ends[d] && ends[d] <= input->dims[d]");
    nn_shape_planned(layer->output, in->ndim, dims, nullptr);
    return 0;
}

extern "C" int slice_forward(Layer* layer) {
    const SliceLayer* sl = reinterpret_cast<const SliceLayer*>(layer);
    const Tensor* in = layer->input;
    Tensor* out = layer->output;
    if (!plain(in) || !plain(out) || in->ndim != out->ndim || in->elem_size != out->elem_size)
        return LAYER_RESULT_ERROR;
    const int32_t nd = in->ndim;
    int32_t box[MAX_NDIM];
    int64_t base = 0;
    for (int32_t d = 0; d < nd; ++d) {
        // The bounds were resolved at init, so they are compared with the input's dimensions as
        // they are now.
        if (sl->starts[d] < 0 || sl->starts[d] > sl->ends[d] || sl->ends[d] > in->dims[d]) return LAYER_RESULT_ERROR;
        box[d] = sl->ends[d] - sl->starts[d];
        // The box may be smaller than the output, in which case the rest of the output is left
        // unwritten.
        if (box[d] > out->dims[d]) return LAYER_RESULT_ERROR;
        base += (int64_t)sl->starts[d] * in->strides[d];
    }
    // The last dimension is copied as one run. For a 4x6 float input with strides 24 and 4, starts
    // {1, 2} and ends {3, 5} give base 32 and run 12, so the copies start at bytes 32 and 56.
    const int64_t run = (int64_t)box[nd - 1] * in->strides[nd - 1];
    bool empty = run <= 0;
    // An extent of 0 in any dimension means there is nothing to copy; the layer still succeeds.
    for (int32_t d = 0; d + 1 < nd; ++d) empty = empty || box[d] < 1;
    if (!empty) {
        // Both walks over the leading dimensions of the box, then one run.
        const int64_t rs = nn_walk_reach(nd - 1, box, in->strides, run);
        const int64_t rd = nn_walk_reach(nd - 1, box, out->strides, run);
        // Only the input side starts at base; the box is written from the first byte of the
        // output.
        if (rs < 0 || rd < 0 || base + rs > tensor_size(in) || rd > tensor_size(out)) return LAYER_RESULT_ERROR;
        const uint8_t* s = static_cast<const uint8_t*>(in->data) + base;
        uint8_t* o = static_cast<uint8_t*>(out->data);
        if (nd == 1)
            memmove(o, s, (size_t)run);
        else
            nn_walk2(nd - 1, box, in->strides, out->strides,
                     [&](int64_t a, int64_t b) { memmove(o + b, s + a, (size_t)run); });
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- Gather ----

extern "C" Layer* gather_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis) {
    Layer* layer = layer_new_record(buffer, size, sizeof(GatherLayer), flags, LAYER_TYPE_GATHER);
    if (layer == nullptr) return nullptr;
    reinterpret_cast<GatherLayer*>(layer)->axis = axis;
    return layer;
}

extern "C" Layer* gather_load(uint8_t** cursor, LayerInfo* info) {
    // There are no lists to locate, so the common loader is enough. The axis is not examined until
    // init, when the input's rank is at hand.
    return layer_load_sized(cursor, info, sizeof(GatherLayer), gather_init, gather_forward);
}

namespace {

// The axis counted from the front, or -1 when it is not a dimension.
int32_t gather_axis(const GatherLayer* g, const Tensor* in) {
    // With 3 dimensions, -1 becomes 2, while -4 becomes -1 and is refused.
    const int64_t a = g->axis < 0 ? (int64_t)g->axis + in->ndim : g->axis;
    return a >= 0 && a < in->ndim ? (int32_t)a : -1;
}

}  // namespace

extern "C" int gather_init(Layer* layer) {
    nn_check(!IS_INCREMENTAL(layer), "!IS_INCREMENTAL(layer)");
    layer_init(layer);
    const Tensor* in = layer->input;
    const Tensor* index = nn_input(layer, 1);
    if (!in || !index || in->ndim < 1 || in->ndim > MAX_NDIM) return 0;
    const int32_t a = gather_axis(reinterpret_cast<const GatherLayer*>(layer), in);
    if (!nn_check(a >= 0, "gather->axis >= -input->ndim && gather->axis < input->ndim")) return 0;
    int64_t dims[MAX_NDIM];
    for (int32_t d = 0; d < in->ndim; ++d) dims[d] = in->dims[d];
    // The index tensor counts as a flat list whatever its shape, so the output keeps the input's
    // rank. A 5x4 input gathered on axis 0 by a 2x3 index gives 6x4.
    dims[a] = index->num_elems;
    nn_shape_planned(layer->output, in->ndim, dims, nullptr);
    return 0;
}

extern "C" int gather_forward(Layer* layer) {
    const Tensor* in = layer->input;
    const Tensor* index = nn_input(layer, 1);
    Tensor* out = layer->output;
    if (!plain(in) || !plain(index) || !plain(out) || in->elem_size != out->elem_size || index->elem_size != 4 ||
        out->ndim != in->ndim)
        return LAYER_RESULT_ERROR;
    const int32_t a = gather_axis(reinterpret_cast<const GatherLayer*>(layer), in);
    if (a < 0) return LAYER_RESULT_ERROR;
    // The indices, one 32-bit value per element of the index tensor.
    const int64_t count = index->num_elems;
    const int64_t istep = index->strides[index->ndim - 1];
    // The last index must end inside the index tensor: 10 values at a step of 4 need 36 + 4 = 40
    // bytes. The one step is used for all of them, so they must be evenly spaced.
    if (count > 0 && (istep < 0 || nn_mul(count - 1, istep) + 4 > tensor_size(index))) return LAYER_RESULT_ERROR;
    const int64_t outer = nn_leading_count(in, in->ndim - a);
    // The stride of the axis is taken as the byte length of one picked slice.
    const int64_t slice = in->strides[a];
    // Successive outer positions lie one stride of the preceding dimension apart. Axis 0 has no
    // such dimension, so the step is 0.
    const int64_t in_outer = a > 0 ? in->strides[a - 1] : 0, out_outer = a > 0 ? out->strides[a - 1] : 0;
    const int64_t in_size = tensor_size(in), out_size = tensor_size(out);
    const uint8_t* idx_data = static_cast<const uint8_t*>(index->data);
    const uint8_t* src = static_cast<const uint8_t*>(in->data);
    uint8_t* dst = static_cast<uint8_t*>(out->data);
    for (int64_t k = 0; k < count; ++k) {
        int32_t idx;
        memcpy(&idx, idx_data + k * istep, 4);
        // A bad index does not fail the layer: its slices are filled with zeros below.
        const bool valid = nn_check(idx >= 0 && idx < in->dims[a], "idx >= 0 && idx < input->dims[axis]");
        for (int64_t o = 0; o < outer; ++o) {
            const int64_t d = k * out->strides[a] + o * out_outer;
            if (d < 0 || d >= out_size) continue;
            // A slice that would run over the end of the output is shortened. With 40 bytes of
            // output, d = 32 and a slice of 16, 8 bytes remain.
            const int64_t len = slice < out_size - d ? slice : out_size - d;
            if (len <= 0) continue;
            // For a 2x3 float input on axis 1, index 2 reads at 8 for the first row and at 8 + 12
            // = 20 for the second.
            const int64_t s = (int64_t)idx * slice + o * in_outer;
            if (valid && s >= 0 && s + len <= in_size)
                memmove(dst + d, src + s, (size_t)len);
            else
                memset(dst + d, 0, (size_t)len);
        }
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}

// ---- Concat ----

extern "C" Layer* concat_new(void* buffer, uint32_t* size, uint32_t flags, int32_t axis, int32_t n) {
    const int64_t count = n > 0 ? (int64_t)n * MAX_NDIM : 0;
    // Each input takes MAX_NDIM entries in both lists. One input needs 120 + 8 + 20 + 8 + 40 = 196
    // bytes, padded to 200.
    const int64_t total = pad8(sizeof(ConcatLayer) + 8 + 4 * count + 8 + 8 * count);
    Layer* layer = layer_new_record(buffer, size, (uint32_t)total, flags, LAYER_TYPE_CONCAT);
    if (layer == nullptr) return nullptr;
    reinterpret_cast<ConcatLayer*>(layer)->axis = axis;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    const int32_t c32 = (int32_t)count;
    memcpy(p + sizeof(ConcatLayer), &c32, 4);
    // Only the two counts are written here; the strides and the slots are filled by each forward.
    memcpy(p + sizeof(ConcatLayer) + 8 + 4 * count, &c32, 4);
    return layer;
}

extern "C" Layer* concat_load(uint8_t** cursor, LayerInfo* info) {
    uint8_t* rec = cursor ? *cursor : nullptr;
    Layer* layer = layer_load_sized(cursor, info, sizeof(ConcatLayer) + 16, concat_init, concat_forward);
    if (layer == nullptr) return nullptr;
    ConcatLayer* cc = reinterpret_cast<ConcatLayer*>(layer);
    int64_t off = sizeof(ConcatLayer);
    cc->strides = take_list(rec, layer->size, &off);
    // Stays -1 when the second header does not lie inside the record, so the one test of fits also
    // covers that case.
    int32_t data_count = -1;
    if (cc->strides && off + 8 <= (int64_t)layer->size) memcpy(&data_count, rec + off, 4);
    const bool fits = data_count >= 0 && off + 8 + 8 * (int64_t)data_count <= (int64_t)layer->size;
    if (!nn_check(cc->strides != nullptr && fits, "p <= ((int8_t*)layer) + layer->size")) {
        *cursor = rec;
        return nullptr;
    }
    // Points at the list's header, so the first slot is 8 bytes further on.
    cc->data = rec + off;
    off += 8 + 8 * (int64_t)data_count;
    nn_check(pad8(off) == (int64_t)layer->size, "p == ((int8_t*)layer) + layer->size");
    const int64_t want = (int64_t)nn_list_count(layer->inputs) * MAX_NDIM;
    // A wrong count is reported but does not stop the load; forward refuses lists that are too
    // short for its inputs.
    nn_check(want == data_count, "layer->inputs->count * MAX_NDIM == concat->data->count");
    nn_check(want == cc->strides->count, "layer->inputs->count * MAX_NDIM == concat->strides->count");
    *cursor = rec + pad8(off);
    return layer;
}

extern "C" int concat_init(Layer* layer) {
    const ConcatLayer* cc = reinterpret_cast<const ConcatLayer*>(layer);
    layer_init(layer);
    const int32_t n = nn_list_count(layer->inputs);
    const Tensor* first = layer->input;
    if (n < 1 || !first || first->ndim < 1 || first->ndim > MAX_NDIM) return 0;
    const int32_t nd = first->ndim;
    if (!nn_check(cc->axis >= 0 && cc->axis < nd, "concat->axis >= 0 && concat->axis < input->ndim")) return 0;
    int64_t dims[MAX_NDIM];
    // The axis starts at 0 because the loop adds every input, the first one included. Inputs 2x3
    // and 2x5 on axis 1 give 2x8.
    for (int32_t d = 0; d < nd; ++d) dims[d] = d == cc->axis ? 0 : first->dims[d];
    for (int32_t i = 0; i < n; ++i) {
        const Tensor* t = nn_input(layer, i);
        if (!t || t->ndim < 1 || t->ndim > nd) continue;
        const int32_t off = nd - t->ndim;
        for (int32_t d = off; d < nd; ++d) {
            if (d == cc->axis)
                dims[d] += t->dims[d - off];
            else
                dims[d] = t->dims[d - off];
        }
    }
    nn_shape_planned(layer->output, nd, dims, nullptr);
    return 0;
}

extern "C" int concat_forward(Layer* layer) {
    ConcatLayer* cc = reinterpret_cast<ConcatLayer*>(layer);
    Tensor* out = layer->output;
    const int32_t n = nn_list_count(layer->inputs);
    // The limit of 64 is the length of the ins array on the stack, and it also keeps n * MAX_NDIM
    // small.
    if (!plain(out) || n < 1 || n > 64 || !cc->strides || !cc->data) return LAYER_RESULT_ERROR;
    int32_t data_count;
    memcpy(&data_count, cc->data, 4);
    // Both lists are written below for every input, so they must have room before the loop starts.
    if (cc->strides->count < n * MAX_NDIM || data_count < n * MAX_NDIM) return LAYER_RESULT_ERROR;
    const int32_t nd = out->ndim, axis = cc->axis;
    if (axis < 0 || axis >= nd) return LAYER_RESULT_ERROR;
    const int64_t out_block = (int64_t)out->dims[axis] * out->strides[axis];
    const int64_t outer = nn_leading_count(out, nd - axis);
    // The copy loop writes one output block per outer position, back to back, so their product
    // bounds every write.
    if (out_block < 0 || nn_mul(outer, out_block) > tensor_size(out)) return LAYER_RESULT_ERROR;
    // Every input: one shape with the output behind the axis, equal or
    // extent 1 before it, and the blocks filling the output's block.
    ConcatInput ins[64];
    int64_t axis_sum = 0, block_sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        const Tensor* t = nn_input(layer, i);
        if (!plain(t) || t->elem_size != out->elem_size || t->ndim > nd) return LAYER_RESULT_ERROR;
        const int32_t off = nd - t->ndim;
        // The input's dimensions are right-aligned, so one of too low a rank may not reach the
        // axis at all and has no extent to join.
        if (axis < off) return LAYER_RESULT_ERROR;
        for (int32_t d = off; d < nd; ++d) {
            const int32_t e = t->dims[d - off];
            if (d > axis && e != out->dims[d]) return LAYER_RESULT_ERROR;
            if (d < axis && e != out->dims[d] && e != 1) return LAYER_RESULT_ERROR;
        }
        ins[i].t = t;
        expand_tensor_strides(t, nd, ins[i].bstrides);
        ins[i].block = (int64_t)t->dims[axis - off] * t->strides[axis - off];
        axis_sum += t->dims[axis - off];
        block_sum += ins[i].block;
        int32_t dims_before[MAX_NDIM];
        for (int32_t d = 0; d < axis; ++d) dims_before[d] = out->dims[d];
        // Walked over the output's extents, not the input's own, because the copy loop counts that
        // way and reads an input of extent 1 again at each position.
        const int64_t reach = nn_walk_reach(axis, dims_before, ins[i].bstrides, ins[i].block);
        if (ins[i].block < 0 || reach < 0 || reach > tensor_size(t)) return LAYER_RESULT_ERROR;
        // Working storage of the record: the broadcast strides and the
        // input's data address.
        for (int32_t d = 0; d < MAX_NDIM; ++d) {
            cc->strides->items[i * MAX_NDIM + d] = d < nd ? ins[i].bstrides[d] : 0;
            store_u64(cc->data + 8 + 8 * (i * MAX_NDIM + d), (uint64_t)(uintptr_t)t->data);
        }
    }
    // The byte sum is what keeps o in step: each outer position must advance it by exactly one
    // output block, or later blocks would land in the wrong place and pass the bound checked
    // above.
    if (axis_sum != out->dims[axis] || block_sum != out_block) return LAYER_RESULT_ERROR;
    uint8_t* o = static_cast<uint8_t*>(out->data);
    int32_t idx[MAX_NDIM] = {0, 0, 0, 0, 0};
    for (int64_t pos = 0; pos < outer; ++pos) {
        // The blocks alternate between inputs. Float inputs 2x3 and 2x5 on axis 1 have blocks of
        // 12 and 20 bytes, written as 12, 20, 12, 20.
        for (int32_t i = 0; i < n; ++i) {
            int64_t src = 0;
            for (int32_t d = 0; d < axis; ++d) src += (int64_t)idx[d] * ins[i].bstrides[d];
            if (ins[i].block > 0)
                memmove(o, static_cast<const uint8_t*>(ins[i].t->data) + src, (size_t)ins[i].block);
            o += ins[i].block;
        }
        // Counts with the dimension nearest the axis moving fastest, which matches the order in
        // which o runs through the output. With axis 0 there is nothing to count.
        for (int32_t d = axis - 1; d >= 0; --d) {
            if (++idx[d] < out->dims[d]) break;
            idx[d] = 0;
        }
    }
    nn_count_frame(layer);
    return LAYER_RESULT_OK;
}
