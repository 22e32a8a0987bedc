/*
 * Builds, checks and reshapes tensor records, each a header followed by optional padding and data
 * in one block. The two "new" functions size a record when given a null buffer and write it when
 * given a large enough one. The loaders then validate that record in place, fill its data pointer
 * and step the cursor to the next one. Planned records hold no data: their pointer stays null
 * until a set_buffer call carves space from a caller's memory through a second cursor. Strides
 * count bytes in ordinary tensors and bits in binary ones, so the two sets of size helpers are not
 * interchangeable.
 */
#include "nn/tensor.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include "platform/android_log.h"

extern "C" void nn_assert_failed(const char* expr) {
    __android_log_print(ANDROID_LOG_ERROR, "Kelvo", "assert(%s) FAILED\n", expr);
}

namespace {

// Element sizes by DataType code 0..13; 0 marks an invalid code.
const int32_t kDataTypeSize[14] = {0, 4, 1, 1, 2, 2, 4, 8, 0, 0, 2, 8, 4, 8};

// Needs v >= 0 and a >= 1; a need not be a power of two. For v = 13 and a = 8 it computes 20 / 8 *
// 8 = 16.
inline int64_t round_up(int64_t v, int64_t a) { return (v + a - 1) / a * a; }

// The outer modulo makes an aligned pointer advance by 0 instead of a. With v % 8 == 3 the step is
// 5.
inline uint8_t* align_ptr_up(uint8_t* p, uintptr_t a) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return p + ((a - v % a) % a);
}

inline bool is_aligned(const void* p, uintptr_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

inline int32_t clamp_i32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Keeps loops inside the MAX_NDIM arrays for tensors whose ndim was not checked by the calling
// function.
inline int clamp_ndim(int32_t ndim) { return ndim < 0 ? 0 : (ndim > MAX_NDIM ? MAX_NDIM : ndim); }

// Dense byte strides of dims; false when a stride does not fit 32 bits.
bool dense_strides(int ndim, const int32_t* dims, int64_t elem_size, int32_t* strides) {
    // Walks from the innermost dimension outwards: dims {2,3,4} with 4-byte elements give strides
    // {48,16,4}. A zero dimension makes the strides to its left 0.
    int64_t s = elem_size;
    for (int d = ndim - 1; d >= 0; --d) {
        // Tested before the store, so the full extent including dims[0] is not limited here;
        // callers bound that separately. It also keeps the multiplication below within 64 bits.
        if (s > INT32_MAX || s < INT32_MIN) return false;
        strides[d] = static_cast<int32_t>(s);
        s *= dims[d];
    }
    return true;
}

// Product of dims in 64 bits, saturating at INT64_MAX.
int64_t product(int ndim, const int32_t* dims) {
    int64_t p = 1;
    for (int d = 0; d < ndim; ++d) {
        int64_t r;
        // The saturated value exceeds INT32_MAX, so it fails the callers' range checks and can't
        // equal a stored 32-bit num_elems.
        if (__builtin_mul_overflow(p, static_cast<int64_t>(dims[d]), &r)) return INT64_MAX;
        p = r;
    }
    return p;
}

// Bit-stride walk: 0 done, 1 stopped at an alignment below 1, 2 overflow.
int bit_strides(const int32_t* dims, const int32_t* align, int ndim, int32_t* strides) {
    // Each dimension's extent in bits is padded to its own alignment before it becomes the next
    // stride. For dims {4,100} and align {1,128}, the inner 100 bits round up to 128, giving
    // strides {128,1}.
    int64_t s = 1;
    for (int d = ndim - 1; d >= 0; --d) {
        if (s > INT32_MAX) return 2;
        strides[d] = static_cast<int32_t>(s);
        // The stride of this dimension is already stored, but those to its left keep what the
        // caller put there. An alignment below 1 at dimension 0 therefore still leaves a full set
        // of strides.
        if (align[d] < 1) return 1;
        int64_t e = static_cast<int64_t>(dims[d]) * s;
        if (e < 0) e = 0;
        // Limits the unpadded extent; the rounding that follows can still pass INT32_MAX, which
        // the test at the top of the next round catches.
        if (e > INT32_MAX) return 2;
        s = round_up(e, align[d]);
    }
    return 0;
}

// The outer stride is rounded up to whole bytes and multiplied by the outer count: stride 128 with
// 4 rows gives 64 bytes. A one-dimensional tensor has stride 1, which rounds to 8, so each element
// takes a full byte.
int64_t binary_bytes(int32_t stride0, int32_t dim0) {
    return round_up(stride0 < 0 ? 0 : stride0, 8) * static_cast<int64_t>(dim0 < 0 ? 0 : dim0) / 8;
}

// Element-by-element gather into dense dst with dst's dims and strides.
void copy_elements(const Tensor* t, uint8_t* dst, const uint8_t* src, const int32_t* src_strides) {
    // The source is read with t's dims and elem_size; its strides alone may differ, and they count
    // bytes.
    const int ndim = clamp_ndim(t->ndim);
    const int32_t es = t->elem_size;
    // With no dimensions or an empty one there is nothing to walk, and the row loop below would
    // otherwise run at least once.
    if (ndim < 1 || t->dims[0] < 1) return;
    if (es != 1 && es != 2 && es != 4 && es != 8) return;
    for (int d = 0; d < ndim; ++d)
        if (t->dims[d] < 1) return;
    int32_t idx[MAX_NDIM] = {0, 0, 0, 0, 0};
    const int inner = ndim - 1;
    const int32_t w = t->dims[inner];
    // One pass copies one innermost row. idx counts the outer dimensions, and both offsets are
    // rebuilt from it, so source and destination may have unrelated strides. Dims {2,3,4} take 6
    // passes of 4 elements.
    for (;;) {
        int64_t doff = 0, soff = 0;
        for (int d = 0; d < inner; ++d) {
            doff += static_cast<int64_t>(idx[d]) * t->strides[d];
            soff += static_cast<int64_t>(idx[d]) * src_strides[d];
        }
        uint8_t* dp = dst + doff;
        const uint8_t* sp = src + soff;
        for (int32_t x = 0; x < w; ++x) {
            // A bytewise copy puts no alignment demand on the source pointer.
            memcpy(dp, sp, static_cast<size_t>(es));
            dp += t->strides[inner];
            sp += src_strides[inner];
        }
        // Advances idx like an odometer: a dimension that reaches its end returns to 0 and carries
        // to its left neighbour. A carry past dimension 0 ends the copy, which for one dimension
        // happens after the first row.
        int d = inner - 1;
        while (d >= 0) {
            if (++idx[d] < t->dims[d]) break;
            idx[d] = 0;
            --d;
        }
        if (d < 0) return;
    }
}

// Checks of the shape words shared by both record kinds; logs what fails.
bool check_shape(const Tensor* t) {
    if (!nn_check(t->ndim > 0, "tensor->ndim > 0")) return false;
    if (!nn_check(t->ndim <= MAX_NDIM, "tensor->ndim <= MAX_NDIM")) return false;
    // The result is ignored, so this check just logs. A negative dims[0] is refused by the loop
    // below, and a zero one with a nonzero num_elems by the product check.
    nn_check((t->dims[0] > 0) || (t->num_elems == 0 && t->dims[0] == 0),
             "(tensor->dims[0] > 0) || (tensor->num_elems==0 && tensor->dims[0] == 0)");
    for (int d = 0; d < t->ndim; ++d)
        if (!nn_check(t->dims[d] >= 0, "tensor->dims[d] >= 0")) return false;
    if (!nn_check(t->num_elems == product(t->ndim, t->dims), "tensor->num_elems == dims_size(tensor->ndim, tensor->dims)"))
        return false;
    return true;
}

// The record at p must be 8-aligned with a header, a size of whole 8-byte
// words and no more than len bytes.
bool check_record(const uint8_t* p, size_t len, size_t header) {
    // The record is used in place as a structure holding a pointer, hence the 8-byte alignment.
    if (!nn_check(p != nullptr && is_aligned(p, 8), "IS_ALIGNED(buffer, 8)")) return false;
    // Must come before the size word is read, or a short buffer would be overrun.
    if (!nn_check(len >= header, "buffer_len >= sizeof(Tensor)")) return false;
    uint32_t size;
    memcpy(&size, p, 4);
    // A size in whole 8-byte words keeps the next record aligned once the cursor moves past this
    // one.
    if (!nn_check(size >= header && size % 8 == 0, "tensor->size >= sizeof(Tensor) && IS_ALIGNED(tensor->size, 8)"))
        return false;
    return nn_check(size <= len, "tensor->size <= buffer_len");
}

}  // namespace

extern "C" {

// The negative packed codes count as invalid here too: they log and give 0.
int32_t datatype_size(int32_t data_type) {
    if (data_type >= 0 && data_type < 14 && kDataTypeSize[data_type] != 0) return kDataTypeSize[data_type];
    nn_assert_failed("0");
    return 0;
}

// Returns the record size, or 0 when the arguments are refused. Call it with a null buffer to
// learn the size, then again to write. A buffer that is too short also returns the size with
// nothing written, so compare the result with buffer_len. Float32 dims {2,3} need 112 + 24 = 136
// bytes, or 264 with TENSOR_FLAG_ALIGN_128.
uint32_t tensor_new(void* buffer, int32_t buffer_len, uint32_t flags, int32_t ndim, const int32_t* dims,
                    const int32_t* src_strides, int32_t data_type, const void* data) {
    const bool planned = (flags & TENSOR_FLAG_PLANNED) != 0;
    // This early answer comes before the argument checks, so a header size returned here says
    // nothing about whether the shape is acceptable.
    if (planned && static_cast<uint32_t>(buffer_len) < TENSOR_HEADER_SIZE) return TENSOR_HEADER_SIZE;
    if (!nn_check(ndim >= 0 && ndim <= MAX_NDIM, "ndim <= MAX_NDIM")) return 0;
    if (ndim > 0 && !nn_check(dims != nullptr, "dims")) return 0;
    for (int d = 0; d < ndim; ++d)
        if (!nn_check(dims[d] >= 0, "dims[d] >= 0")) return 0;
    const int32_t elem = datatype_size(data_type);
    const int64_t num = product(ndim, dims);
    int32_t strides[MAX_NDIM] = {0, 0, 0, 0, 0};
    if (!nn_check(num <= INT32_MAX && dense_strides(ndim, dims, elem, strides), "num_elems <= INT32_MAX"))
        return 0;
    const int64_t bytes = planned ? 0 : num * elem;
    // The spare 128 bytes give tensor_load_bounded room to slide the data down to a 128-byte
    // boundary, wherever the record ends up in memory.
    const int32_t padding = (!planned && (flags & TENSOR_FLAG_ALIGN_128)) ? 128 : 0;
    const int64_t total = round_up(TENSOR_HEADER_SIZE + padding + bytes, 8);
    if (!nn_check(total <= INT32_MAX, "total <= INT32_MAX")) return 0;
    if (buffer == nullptr) return static_cast<uint32_t>(total);
    if (!nn_check(total <= buffer_len, "buffer_len>=total")) return static_cast<uint32_t>(total);

    // Clears realign_offset, rows and the padding as well, and leaves the elements zero when no
    // data is passed.
    memset(buffer, 0, static_cast<size_t>(total));
    Tensor* t = static_cast<Tensor*>(buffer);
    t->size = static_cast<uint32_t>(total);
    t->flags = flags;
    t->ndim = ndim;
    t->num_elems = static_cast<int32_t>(num);
    t->elem_size = elem;
    t->padding_size = padding;
    t->step_size_q = 0;
    t->scale = 1;
    t->data_type = data_type;
    t->zero = 0;
    t->multiplier = 1;
    t->min_value = 0;
    t->max_value = 0;
    for (int d = 0; d < ndim; ++d) {
        t->dims[d] = dims[d];
        t->strides[d] = strides[d];
    }
    if (data != nullptr && bytes > 0) {
        uint8_t* dst = static_cast<uint8_t*>(buffer) + TENSOR_HEADER_SIZE + padding;
        // Null source strides mean the source is already dense. Equal strides also allow the
        // single block copy; any difference falls back to the element walk.
        bool dense = src_strides == nullptr;
        if (!dense) {
            dense = true;
            for (int d = 0; d < ndim; ++d)
                if (src_strides[d] != strides[d]) dense = false;
        }
        if (dense)
            memcpy(dst, data, static_cast<size_t>(bytes));
        else
            copy_elements(t, dst, static_cast<const uint8_t*>(data), src_strides);
    }
    // An address would be meaningless once the record is stored, so the pointer is left for the
    // loader to set.
    t->data = nullptr;
    return static_cast<uint32_t>(total);
}

// Works on the record itself: besides setting data, it may move the elements and update
// realign_offset, so the memory must be writable. Checks run from the size word outwards, so that
// later fields are read after the header is known to fit.
Tensor* tensor_load_bounded(uint8_t** cursor, size_t len) {
    if (cursor == nullptr) return nullptr;
    uint8_t* rec = *cursor;
    if (!check_record(rec, len, TENSOR_HEADER_SIZE)) return nullptr;
    Tensor* t = reinterpret_cast<Tensor*>(rec);
    if (!nn_check(!IS_BINARY_TENSOR(t), "!IS_BINARY_TENSOR(tensor)")) return nullptr;
    if (!check_shape(t)) return nullptr;
    // The test above zero matters because datatype_size gives 0 for an invalid code, which a
    // stored 0 would otherwise match.
    if (!nn_check(t->elem_size > 0 && t->elem_size == datatype_size(t->data_type),
                  "tensor->elem_size == datatype_size(tensor->data_type)"))
        return nullptr;
    int32_t dense[MAX_NDIM] = {0, 0, 0, 0, 0};
    // Stored strides must equal the recomputed dense ones; the extent check below relies on this
    // by using elem_size * num_elems as the data size.
    bool ok = dense_strides(t->ndim, t->dims, t->elem_size, dense);
    for (int d = 0; ok && d < t->ndim; ++d) ok = t->strides[d] == dense[d];
    if (!nn_check(ok, "tensor->strides are dense")) return nullptr;

    // Planned and input-sharing tensors carry no data of their own, so their padding and extent go
    // unchecked and their pointer stays null.
    if ((t->flags & (TENSOR_FLAG_PLANNED | TENSOR_FLAG_SHARE_INPUT)) == 0) {
        const int64_t bytes = static_cast<int64_t>(t->elem_size) * t->num_elems;
        // The offset moves the data start back into the padding; keeping it no larger than the
        // padding stops the start from reaching into the header.
        if (!nn_check(t->padding_size >= 0 && t->realign_offset >= 0 && t->realign_offset <= t->padding_size,
                      "tensor->realign_offset <= tensor->padding_size"))
            return nullptr;
        if (!nn_check(TENSOR_HEADER_SIZE + static_cast<int64_t>(t->padding_size) + bytes <= t->size,
                      "sizeof(Tensor) + tensor->padding_size + data_bytes <= tensor->size"))
            return nullptr;
        // Written start of the data, and where an earlier load left it.
        uint8_t* written = rec + TENSOR_HEADER_SIZE + t->padding_size;
        // realign_offset persists in the record, so a second load finds the data where the first
        // one left it.
        uint8_t* current = written - t->realign_offset;
        if ((t->flags & TENSOR_FLAG_ALIGN_128) && !is_aligned(current, 128)) {
            if (!nn_check(t->padding_size >= 128, "tensor->padding_size >= 128")) return nullptr;
            // Measured from the written start rather than the current one, so repeated loads don't
            // creep downwards. If the written start is 48 bytes past a boundary, the target lies
            // 48 lower and realign_offset becomes 48. The shift is at most 127, which the 128
            // bytes of padding cover.
            uint8_t* target = written - reinterpret_cast<uintptr_t>(written) % 128;
            // The two ranges can overlap, so memmove is required. Without
            // TENSOR_FLAG_MOVE_ON_REALIGN the pointer and offset change but the bytes stay put.
            if ((t->flags & TENSOR_FLAG_MOVE_ON_REALIGN) && bytes > 0)
                memmove(target, current, static_cast<size_t>(bytes));
            t->realign_offset = static_cast<int32_t>(written - target);
            current = target;
        }
        // Elements are read in place: the data must start on an element boundary.
        if (!nn_check(reinterpret_cast<uintptr_t>(current) % static_cast<uintptr_t>(t->elem_size < 8 ? t->elem_size : 8) == 0,
                      "IS_ALIGNED(tensor->data, tensor->elem_size)"))
            return nullptr;
        t->data = current;
    } else {
        t->data = nullptr;
    }
    t->rows = 0;
    *cursor = rec + t->size;
    return t;
}

Tensor* tensor_load(uint8_t** cursor) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    // Without a length, the record's own size bounds every read.
    uint32_t size;
    // The cursor may be unaligned at this point, so the word is copied out. As the size is then
    // compared with itself, the caller must know that the whole record is present.
    memcpy(&size, *cursor, 4);
    return tensor_load_bounded(cursor, size);
}

int tensor_init(Tensor* t) {
    if (t) t->rows = 0;
    return 0;
}

// Spans the outer stride times the outer count, so gaps left by non-dense strides are included.
// Float32 dims {2,3} give 12 * 2 = 24. A tensor without dimensions gives 0.
int64_t tensor_size(const Tensor* t) {
    if (t == nullptr || t->ndim < 1) return 0;
    return static_cast<int64_t>(t->strides[0]) * t->dims[0];
}

// Without a buffer the clearing is deferred: the flag makes tensor_set_buffer zero the memory. The
// flag is not reset, so later assignments zero theirs too.
void tensor_set_zero(Tensor* t) {
    if (t == nullptr) return;
    if (t->data != nullptr) {
        int64_t n = tensor_size(t);
        if (n > 0) memset(t->data, 0, static_cast<size_t>(n));
    } else {
        t->flags |= TENSOR_FLAG_ZERO_ON_ASSIGN;
    }
}

// Returns 0 on success and 1 on refusal, with tensor and cursor then unchanged. len counts from
// *cursor and must also cover the alignment gap. It is not reduced here, so a caller placing
// several tensors has to subtract the distance the cursor moved.
int tensor_set_buffer(Tensor* t, uint8_t** cursor, int64_t len) {
    if (t == nullptr || cursor == nullptr || *cursor == nullptr) return 1;
    const int64_t bytes = tensor_size(t);
    uint8_t* start = align_ptr_up(*cursor, (t->flags & TENSOR_FLAG_ALIGN_128) ? 128 : 8);
    const int64_t gap = start - *cursor;
    if (bytes < 0 || gap + bytes > len) return 1;
    t->data = start;
    if ((t->flags & TENSOR_FLAG_ZERO_ON_ASSIGN) && bytes > 0) memset(start, 0, static_cast<size_t>(bytes));
    *cursor = start + bytes;
    return 0;
}

// Rewrites the shape fields alone; data, size and the buffer's extent are not adjusted. Given
// strides are stored without a check.
void tensor_set_dimension(Tensor* t, int32_t ndim, const int32_t* dims, const int32_t* strides) {
    if (t == nullptr) return;
    if (!nn_check(ndim <= MAX_NDIM, "ndim <= MAX_NDIM")) return;
    if (!nn_check(ndim >= 0, "ndim >= 0")) return;
    if (ndim > 0 && dims == nullptr) return;
    t->ndim = ndim;
    for (int d = 0; d < ndim; ++d) t->dims[d] = dims[d];
    if (strides != nullptr) {
        for (int d = 0; d < ndim; ++d) t->strides[d] = strides[d];
    } else {
        int64_t s = t->elem_size;
        for (int d = ndim - 1; d >= 0; --d) {
            // Saturates instead of refusing as dense_strides does. The next stride is built from
            // the stored value, so the product of two 32-bit numbers can't overflow 64 bits.
            t->strides[d] = clamp_i32(s);
            s = static_cast<int64_t>(t->strides[d]) * dims[d];
        }
    }
    t->num_elems = ndim < 1 ? 1 : clamp_i32(product(ndim, t->dims));
}

// Works on a BinaryTensor because both structures share the same layout up to and including
// strides. With null strides the result ignores align, and data_bytes stays as it was until
// binarytensor_set_buffer recomputes it.
void binarytensor_set_dimension(Tensor* t, int32_t ndim, const int32_t* dims, const int32_t* strides) {
    tensor_set_dimension(t, ndim, dims, strides);
}

void tensor_copy_dimension(Tensor* dst, const Tensor* src) {
    if (dst == nullptr || src == nullptr) return;
    // Strides are in bytes, so they carry over just between equal element sizes; otherwise null
    // makes the callee compute dense ones.
    tensor_set_dimension(dst, src->ndim, src->dims, dst->elem_size == src->elem_size ? src->strides : nullptr);
}

void tensor_copy_data(Tensor* t, const void* src, const int32_t* src_strides) {
    if (t == nullptr || t->data == nullptr || src == nullptr || src_strides == nullptr) return;
    copy_elements(t, static_cast<uint8_t*>(t->data), static_cast<const uint8_t*>(src), src_strides);
}

int64_t dims_size(int32_t ndim, const int32_t* dims) {
    if (ndim < 1 || dims == nullptr) return 1;
    return product(ndim, dims);
}

// Compares shapes alone; strides and data types may differ.
int is_same_dimension(const Tensor* a, const Tensor* b) {
    if (a == nullptr || b == nullptr) return 0;
    if (a->ndim != b->ndim || a->num_elems != b->num_elems) return 0;
    const int n = clamp_ndim(a->ndim);
    for (int d = 0; d < n; ++d)
        if (a->dims[d] != b->dims[d]) return 0;
    return 1;
}

// Aligns the dimensions to the right and gives missing or size-1 dimensions stride 0, so a walk
// over a larger shape repeats the same element. Dims {3,1} with strides {4,4} expand for n = 4 to
// {0,0,4,0}.
void expand_tensor_strides(const Tensor* t, int32_t n, int32_t* out) {
    if (t == nullptr || out == nullptr) return;
    const int nd = clamp_ndim(t->ndim);
    for (int32_t k = 1; k <= n; ++k)
        out[n - k] = (k <= nd && t->dims[nd - k] != 1) ? t->strides[nd - k] : 0;
}

void expand_binarytensor_strides(const Tensor* t, int32_t n, int32_t* out) { expand_tensor_strides(t, n, out); }

// The list is used in place and the cursor moves past it, padded to 8 bytes: 3 items take 8 + 12 =
// 20, rounded to 24. No length is passed, so the caller must know the list is complete. A negative
// count skips just the 8-byte head.
Int32List* load_int32_list(uint8_t** cursor) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    Int32List* l = reinterpret_cast<Int32List*>(*cursor);
    const int64_t count = l->count < 0 ? 0 : l->count;
    *cursor += round_up(8 + 4 * count, 8);
    return l;
}

Tensor* tensor_info_p_find(const TensorPtrList* list, const char* name) {
    if (list != nullptr && name != nullptr) {
        const size_t n = strlen(name);
        for (int32_t i = 0; i < list->count; ++i) {
            const TensorInfo* info = list->plist[i];
            if (info == nullptr || info->name == nullptr) continue;
            const size_t l = strlen(info->name);
            // Matches the end of the stored name, which must be strictly longer: "weight" finds
            // "conv.weight" but not "weight" itself. The first match in list order wins.
            if (l > n && memcmp(info->name + (l - n), name, n) == 0) return info->tensor;
        }
    }
    nn_assert_failed("0");
    return nullptr;
}

Tensor* tensor_info_p_get(const TensorPtrList* list, int32_t i) {
    if (list == nullptr || i < 0 || i >= list->count) return nullptr;
    const TensorInfo* info = list->plist[i];
    return info ? info->tensor : nullptr;
}

int binarytensor_calculate_strides(const int32_t* dims, const int32_t* align, int32_t ndim, int32_t* strides) {
    if (dims == nullptr || align == nullptr || strides == nullptr) return 1;
    return bit_strides(dims, align, clamp_ndim(ndim), strides) != 0 ? 1 : 0;
}

// Follows the two-call pattern of tensor_new. The byte count comes from dims and align alone;
// data_type selects the thresholds and levels. Dims {4,100} with align {1,128} need 176 + 64 = 240
// bytes.
uint32_t binarytensor_new(void* buffer, int32_t buffer_len, uint32_t flags, int32_t ndim, const int32_t* dims,
                          const int32_t* align, int32_t data_type, const void* data) {
    nn_check((flags & TENSOR_FLAG_BINARY_TENSOR) != 0, "flags & TENSOR_FLAG_BINARY_TENSOR");
    const bool planned = (flags & TENSOR_FLAG_PLANNED) != 0;
    if (planned && buffer_len < BINARYTENSOR_HEADER_SIZE) return BINARYTENSOR_HEADER_SIZE;
    int bits = 0;
    if (data_type == DATATYPE_1BIT)
        bits = 1;
    else if (data_type == DATATYPE_2BIT)
        bits = 2;
    else
        nn_assert_failed("0");
    if (!nn_check(ndim > 0 && ndim <= MAX_NDIM, "ndim <= MAX_NDIM")) return 0;
    if (!nn_check(dims != nullptr && align != nullptr, "dims && align")) return 0;
    for (int d = 0; d < ndim; ++d)
        if (!nn_check(dims[d] >= 0, "dims[d] >= 0")) return 0;
    int32_t strides[MAX_NDIM] = {0, 0, 0, 0, 0};
    const int64_t num = product(ndim, dims);
    // A walk stopped by an alignment below 1 is accepted; the strides it did not reach stay 0 from
    // the initialiser above.
    if (!nn_check(bit_strides(dims, align, ndim, strides) != 2 && num <= INT32_MAX, "strides fit INT32"))
        return 0;
    const int64_t bytes = binary_bytes(strides[0], dims[0]);
    const int64_t total = planned ? BINARYTENSOR_HEADER_SIZE : round_up(BINARYTENSOR_HEADER_SIZE + bytes, 8);
    if (!nn_check(total <= INT32_MAX, "total <= INT32_MAX")) return 0;
    if (buffer == nullptr) return static_cast<uint32_t>(total);
    if (!nn_check(total <= buffer_len, "buffer_len >= total")) return static_cast<uint32_t>(total);

    memset(buffer, 0, static_cast<size_t>(total));
    BinaryTensor* t = static_cast<BinaryTensor*>(buffer);
    t->size = static_cast<uint32_t>(total);
    t->flags = flags;
    t->ndim = ndim;
    t->num_elems = static_cast<int32_t>(num);
    t->data_type = data_type;
    t->elem_size = 1;
    t->padding_size = 0;
    for (int d = 0; d < ndim; ++d) {
        t->dims[d] = dims[d];
        t->strides[d] = strides[d];
        t->align[d] = align[d];
    }
    if (bits > 0) {
        const int levels = 1 << bits;
        const int mid = levels / 2;
        // One bit gives a single threshold at 0; two bits give -0.5, 0 and 0.5.
        t->thresholds[mid - 1] = 0.0f;
        if (bits == 2) {
            t->thresholds[0] = 0.0f - 2.0f / levels;
            t->thresholds[2] = 0.0f + 2.0f / levels;
        }
        // Fills the levels symmetrically outwards from the middle: -0.5 and 0.5 for one bit,
        // -0.75, -0.25, 0.25 and 0.75 for two.
        for (int i = 0; i < mid; ++i) {
            const float v = 1.0f / levels + 2.0f * i / levels;
            t->levels[mid + i] = v;
            t->levels[mid - 1 - i] = -v;
        }
        const double q = static_cast<double>((1 << (2 * bits)) - 1);
        // Scales the levels to a mean square of 1. One bit gives sqrt(3 * 4/3) = 2, turning 0.5
        // into 1; two bits give sqrt(3.2), about 1.789.
        t->level_scale = static_cast<float>(sqrt(3.0 * (1.0 + 1.0 / q)));
    }
    if (data != nullptr && !planned && bytes > 0)
        memcpy(static_cast<uint8_t*>(buffer) + BINARYTENSOR_HEADER_SIZE, data, static_cast<size_t>(bytes));
    // Planned records also store the full byte count, although their total covers just the header.
    t->data_bytes = static_cast<int32_t>(bytes);
    t->data = nullptr;
    return static_cast<uint32_t>(total);
}

BinaryTensor* binarytensor_load_bounded(uint8_t** cursor, size_t len) {
    if (cursor == nullptr) return nullptr;
    uint8_t* rec = *cursor;
    if (!check_record(rec, len, BINARYTENSOR_HEADER_SIZE)) return nullptr;
    BinaryTensor* t = reinterpret_cast<BinaryTensor*>(rec);
    if (!nn_check(IS_BINARY_TENSOR(t), "tensor->flags & TENSOR_FLAG_BINARY_TENSOR")) return nullptr;
    // The cast works because the fields check_shape reads sit at the same offsets in both
    // structures.
    if (!check_shape(reinterpret_cast<const Tensor*>(t))) return nullptr;
    if (!nn_check(t->data_type == DATATYPE_1BIT || t->data_type == DATATYPE_2BIT,
                  "tensor->data_type == DATATYPE_1BIT || tensor->data_type == DATATYPE_2BIT"))
        return nullptr;
    int32_t strides[MAX_NDIM] = {0, 0, 0, 0, 0};
    // The stored strides must be reproducible from dims and align, since the byte count below is
    // derived from them.
    bool ok = bit_strides(t->dims, t->align, t->ndim, strides) != 2;
    for (int d = 0; ok && d < t->ndim; ++d) ok = strides[d] == t->strides[d];
    if (!nn_check(ok, "tensor->strides match tensor->align")) return nullptr;
    const int64_t bytes = binary_bytes(t->strides[0], t->dims[0]);
    if (!nn_check(t->data_bytes == bytes, "tensor->data_bytes == binarytensor_size(tensor)")) return nullptr;
    // Unlike the ordinary loader, this one ignores TENSOR_FLAG_SHARE_INPUT and never realigns: the
    // data stays right after the padding.
    if ((t->flags & TENSOR_FLAG_PLANNED) == 0) {
        if (!nn_check(t->padding_size >= 0 &&
                          BINARYTENSOR_HEADER_SIZE + static_cast<int64_t>(t->padding_size) + bytes <= t->size,
                      "sizeof(BinaryTensor) + tensor->padding_size + tensor->data_bytes <= tensor->size"))
            return nullptr;
        t->data = rec + BINARYTENSOR_HEADER_SIZE + t->padding_size;
    } else {
        t->data = nullptr;
    }
    t->rows = 0;
    *cursor = rec + t->size;
    return t;
}

BinaryTensor* binarytensor_load(uint8_t** cursor) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    uint32_t size;
    memcpy(&size, *cursor, 4);
    return binarytensor_load_bounded(cursor, size);
}

int binarytensor_init(BinaryTensor* t) {
    if (t) t->rows = 0;
    return 0;
}

int64_t binarytensor_size(const BinaryTensor* t) {
    if (t == nullptr || t->ndim < 1) return 0;
    return binary_bytes(t->strides[0], t->dims[0]);
}

// Nothing is deferred here: without a buffer the call has no effect, unlike tensor_set_zero.
void binarytensor_set_zero(BinaryTensor* t) {
    if (t == nullptr || t->data == nullptr || t->data_bytes <= 0) return;
    memset(t->data, 0, static_cast<size_t>(t->data_bytes));
}

int binarytensor_set_buffer(BinaryTensor* t, uint8_t** cursor, int64_t len) {
    if (t == nullptr || cursor == nullptr || *cursor == nullptr) return 1;
    const int64_t bytes = binarytensor_size(t);
    // Updated before the space check, so a refused call still changes data_bytes while data and
    // the cursor stay as they were.
    t->data_bytes = clamp_i32(bytes);
    uint8_t* start = align_ptr_up(*cursor, 8);
    if ((start - *cursor) + bytes > len) return 1;
    t->data = start;
    *cursor = start + bytes;
    return 0;
}

void binarytensor_copy_data(BinaryTensor* t, const void* src, const int32_t* src_strides) {
    if (t == nullptr) return;
    const int nd = clamp_ndim(t->ndim);
    // Differing strides are logged but don't stop the copy, which takes data_bytes in one block
    // and so expects the source in the same packed layout.
    for (int d = 0; src_strides != nullptr && d < nd; ++d)
        nn_check(t->strides[d] == src_strides[d], "tensor->strides[d] == src_strides[d]");
    if (t->data != nullptr && src != nullptr && t->data_bytes > 0)
        memcpy(t->data, src, static_cast<size_t>(t->data_bytes));
}

// Describes the packed bits as a byte array. Dims {4,100,2} with align {8,128,1} have bit strides
// {256,2,1} and yield {4,32,1}.
int binarytensor_calculate_byte_dims(const int32_t* dims, const int32_t* align, int32_t ndim, int32_t* byte_dims) {
    if (dims == nullptr || align == nullptr || byte_dims == nullptr) return 1;
    const int nd = clamp_ndim(ndim);
    int aligned_ndim = nd;
    for (int d = 0; d < nd; ++d) {
        if (align[d] < 1) break;
        // The first alignment that isn't a whole number of bytes ends the run of byte-addressable
        // dimensions.
        if (align[d] % 8 != 0) {
            aligned_ndim = d;
            break;
        }
    }
    // The final step reads the stride at aligned_ndim - 2, so at least two such dimensions are
    // needed.
    if (!nn_check(aligned_ndim >= 2, "aligned_ndim >= 2")) return 1;
    int32_t strides[MAX_NDIM] = {0, 0, 0, 0, 0};
    bit_strides(dims, align, nd, strides);
    for (int d = 0; d < nd; ++d) {
        if (d < aligned_ndim - 1 && strides[d] > 0) {
            int64_t bits = static_cast<int64_t>(dims[d]) * strides[d];
            if (align[d] >= 1) bits = round_up(bits, align[d]);
            // Dividing the padded extent by the stride gives the count including padding.
            byte_dims[d] = clamp_i32(bits / strides[d]);
        } else {
            byte_dims[d] = d < aligned_ndim - 1 ? 0 : 1;
        }
    }
    // The last byte-aligned dimension absorbs all dimensions to its right, so its size is the
    // bytes in one step of its left neighbour: 256 / 8 = 32 in the example.
    byte_dims[aligned_ndim - 1] = strides[aligned_ndim - 2] / 8;
    return 0;
}

}  // extern "C"
