// Loads an arbitrary decoder blob with the length-aware loader and, when it
// is accepted, decodes frames of arbitrary scores, adds dynamic words and
// builds results: nothing may crash, read outside the blob or hang.
// Input: u32 blob length, the blob, then the frames as f32 scores.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "nn/frontend/fst.h"
#include "nn/tensor.h"

// Drives one decoder through its whole life: bounded load, init, a frame loop that alternates the
// two scoring entry points, result building, dynamic slots, and a final reset with one more frame.
// The decoder is used in place inside store, so store must outlive f. Broken expectations about
// the load cursor trap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t len;
    memcpy(&len, data, 4);
    // An overlong length is cut to what is there: with 10 input bytes and a claimed 100, the blob
    // gets 6 bytes and no frames follow.
    if (len > size - 4) len = static_cast<uint32_t>(size - 4);
    // Words of 64 bits give the blob 8-byte alignment, and the extra one keeps the buffer
    // non-empty when len is 0.
    std::vector<uint64_t> store(len / 8 + 1);
    memcpy(store.data(), data + 4, len);
    uint8_t* base = reinterpret_cast<uint8_t*>(store.data());
    uint8_t* cur = base;
    Fst* f = fst_load_bounded(&cur, len);
    if (!f) {
        if (cur != base) __builtin_trap();
        return 0;
    }
    if (cur > base + len) __builtin_trap();
    fst_init(f);

    const uint8_t* rest = data + 4 + len;
    size_t left = size - 4 - len;
    const int32_t dim = f->output_dim;
    std::vector<float> frame(static_cast<size_t>(dim));
    const size_t frame_bytes = 4 * static_cast<size_t>(dim);
    int frames = 0;
    // The frame cap bounds the run time and also ends the loop if frame_bytes is 0, when left
    // would never shrink.
    while (left > 0 && frames < 200) {
        const size_t k = left < frame_bytes ? left : frame_bytes;
        // Clearing first zero-pads a short last frame: with dim 4 and 10 bytes left, the other 6
        // bytes are zero.
        memset(frame.data(), 0, frame_bytes);
        memcpy(frame.data(), rest, k);
        rest += k;
        left -= k;
        // Periods of 3 and 2 pair each scoring path with both normalised and raw scores within six
        // frames.
        if (frames % 3 == 0) normilze_by_priors(f, frame.data());
        if (frames % 2 == 0) {
            fst_forward_score(f, frame.data());
        } else {
            Tensor t;
            memset(&t, 0, sizeof(t));
            t.ndim = 2;
            t.dims[0] = 1;
            t.dims[1] = dim;
            // Strides are in bytes: dim 4 gives 16 per row and 4 per score.
            t.strides[0] = 4 * dim;
            t.strides[1] = 4;
            t.elem_size = 4;
            t.rows = 1;
            t.data = frame.data();
            fst_forward(f, &t);
        }
        if (f->state == FST_STATE_DETECTED) {
            fst_build_result_in_json(f);
            fst_init(f);
        }
        ++frames;
    }
    char chars[9];
    fst_get_in_chars(f, chars, 8);
    build_recognition_result(f, f->node_count - 1);
    fst_build_result_in_json(f);
    for (int32_t i = 0; i < f->slot_count && i < 4; ++i) {
        fst_add_dynamic_slot(f, f->slots[i].id, "ab", "W1");
        fst_add_dynamic_slot(f, f->slots[i].id, "abc", "W2");
    }
    fst_set_starting_state_to_root(f);
    fst_reset_to_initial(f);
    fst_init(f);
    frame.assign(static_cast<size_t>(dim), -1.0f);
    fst_forward_score(f, frame.data());
    return 0;
}
