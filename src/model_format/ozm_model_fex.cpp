// Converted floating-point model (version 501): converter, size estimate,
// decoder and user lookups.
//
// The converter first decodes its input with the version-5 decoder, bounded
// by the input size, so it reads only validated extents of the blob. One
// emitter lays the converted file out: run without a buffer it measures the
// layout (that is the size estimate), run with one it writes the same layout.
// The writer compares the layout with the estimate before it writes a byte.
#include "model_format/ozm_model_fex.h"

#include <stdlib.h>
#include <string.h>

#include "model_format/ozm_decode_checks.h"
#include "model_format/ozm_query_v5.h"

namespace {

using namespace ozm_check;

// 2^-q as a float (exact for 0 <= q <= 31).
inline float unitQ(int q) { return 1.0f / static_cast<float>(1u << q); }

// ---------------------------------------------------------------------------
// Emitter of the converted layout. Without a buffer it only advances its
// position; with one it writes, and refuses to pass `cap`.
class Sink {
public:
    // A null `out` turns the sink into a counter. Then `cap` is not consulted and no overflow is
    // recorded, which is why the measuring pass can hand in 0.
    Sink(uint8_t* out, uint64_t cap) : out_(out), cap_(cap) {}

    uint64_t pos() const { return pos_; }
    bool overflowed() const { return overflow_; }

    void u16(uint16_t v) {
        uint8_t* p = take(2);
        if (p != nullptr) putU16(p, v);
    }
    void u32(uint32_t v) {
        uint8_t* p = take(4);
        if (p != nullptr) putU32(p, v);
    }
    // Written as two halves, low word first, so the eight bytes come out in little-endian order.
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    void f32(float v) {
        uint8_t* p = take(4);
        if (p != nullptr) putF32(p, v);
    }
    void copy(const void* src, uint64_t n) {
        uint8_t* p = take(n);
        // This test follows take(), so the position has already moved by n even when nothing is
        // stored. That keeps the measured and the written layout identical.
        if (p == nullptr || n == 0) return;
        if (src != nullptr) {
            memcpy(p, src, static_cast<size_t>(n));
        } else {
            // A null source reserves its space as zeros, so an absent array still occupies its
            // full extent and the sections behind it do not move.
            memset(p, 0, static_cast<size_t>(n));
        }
    }
    void zeros(uint64_t n) { copy(nullptr, n); }
    // Zero bytes up to the next multiple of m (counted from the file start).
    void pad(uint64_t m) { zeros(roundUp(pos_, m) - pos_); }

    // n fixed-point values, each written as value x 2^-q.
    void f32FromI16(const void* a, uint64_t n, int q) {
        // The position moves by the full 4 * n bytes before the null test, so an absent array
        // still takes its place. Nothing is stored in that case and the bytes keep what the buffer
        // held, which is zero in the calloc'ed buffer of convertDecoded.
        uint8_t* p = take(4 * n);
        if (p == nullptr || a == nullptr) return;
        const float unit = unitQ(q);
        // With q = 4 a raw 24 becomes 24 x 0.0625 = 1.5. A 16-bit integer fits a float's
        // significand and the unit is a power of two, so this conversion loses nothing.
        for (uint64_t i = 0; i < n; ++i) putF32(p + 4 * i, static_cast<float>(ozm_get_i16(a, i)) * unit);
    }
    void f32FromI32(const void* a, uint64_t n, int q) {
        uint8_t* p = take(4 * n);
        if (p == nullptr || a == nullptr) return;
        const float unit = unitQ(q);
        // Unlike the 16-bit case, a raw value beyond 2^24 in magnitude may be rounded, because a
        // float carries 24 significant bits.
        for (uint64_t i = 0; i < n; ++i) putF32(p + 4 * i, static_cast<float>(ozm_get_i32(a, i)) * unit);
    }

private:
    // Reserves n bytes and returns where to write them, or null when counting or out of room. The
    // position advances in every case, so pos() reports the full layout size even after an
    // overflow.
    uint8_t* take(uint64_t n) {
        uint8_t* p = nullptr;
        if (out_ != nullptr) {
            // n is compared with the capacity first, so `cap_ - n` cannot wrap below zero. Written
            // this way the test also avoids the sum pos_ + n.
            if (n > cap_ || pos_ > cap_ - n) {
                overflow_ = true;
            } else if (!overflow_) {
                p = out_ + pos_;
            }
        }
        pos_ += n;
        return p;
    }
    // Bytes are stored one at a time, low byte first, so the file is little-endian on any host and
    // p needs no alignment.
    static void putU16(uint8_t* p, uint16_t v) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }
    static void putU32(uint8_t* p, uint32_t v) {
        for (int b = 0; b < 4; ++b) p[b] = static_cast<uint8_t>(v >> (8 * b));
    }
    static void putF32(uint8_t* p, float v) {
        uint32_t bits;
        // Copying the bits through memcpy keeps the exact float pattern without reading the object
        // through a pointer of another type.
        memcpy(&bits, &v, 4);
        putU32(p, bits);
    }

    uint8_t* out_;
    uint64_t cap_;
    uint64_t pos_ = 0;
    bool overflow_ = false;
};

// File offsets of the sections and the total size.
struct FexLayout {
    // All five values count from the start of the file, global header included. bodyOffset()
    // converts them to the form that the body header stores.
    uint64_t kps = 0, ups = 0, km = 0, um = 0, total = 0;
    // convertDecoded uses this to confirm that the writing pass put each section exactly where the
    // measuring pass said it would be.
    bool operator==(const FexLayout& o) const {
        return kps == o.kps && ups == o.ups && km == o.km && um == o.um && total == o.total;
    }
};

// The body header counts its offsets from the end of the global header. A smaller file offset
// gives 0 instead of wrapping around; this happens in the measuring pass, where the offsets are
// still all zero.
inline uint32_t bodyOffset(uint64_t fileOffset) {
    return fileOffset >= OZM_GLOBAL_HEADER_SIZE ? static_cast<uint32_t>(fileOffset - OZM_GLOBAL_HEADER_SIZE) : 0;
}

// Lays out (and, with a buffer, writes) the converted file of a decoded
// version-5 model. `offsets` supplies the header's section offsets and
// payload; `seen` receives where the sections actually went.
void emitFex(const _OZM_ModelType& in, const FexLayout& offsets, Sink& o, FexLayout* seen) {
    // The order, widths and padding below must stay in step with the _FEx section decoders, which
    // walk the same arrays in the same order. Changing one side alone shifts everything that
    // follows.
    const _OZM_ModelTypeV5& b = in.body.v5;
    const _OZM_ConfigurationTypeV5& c = b.configuration;
    const uint64_t K = c.number_keywords, U = c.number_users;
    const uint64_t L = c.number_keyword_sensitivity_levels, Lu = c.number_user_sensitivity_levels;
    // The lengths of the variable arrays are not stored in the model as such. They are totals
    // taken from it once here, and the section code below sizes its copies with them.
    ozm_v5_totals t;
    ozm_v5_get_totals(&b, &t);
    const uint64_t A = t.active_pairs, I = t.impostors;

    // Global header: the payload is the total size.
    o.u32(in.magic_number);
    // The cast cannot cut the total when writing, since convertDecoded has already matched it
    // against a 32-bit estimate. In the measuring pass it is 0 and is not stored.
    o.u32(static_cast<uint32_t>(offsets.total));
    o.u32(OZM_MODEL_VERSION_FEX);

    // Body header.
    o.u32(b.header.feature_kind);
    // These first two offsets are constants, while the next three come from the measured layout.
    // The configuration block written below must therefore keep its size, or the keyword physical
    // states would no longer sit where the header says.
    o.u32(OZM_FEX_CONFIGURATION_OFFSET);
    o.u32(OZM_FEX_KEYWORD_PHYSICAL_STATE_OFFSET);
    o.u32(bodyOffset(offsets.ups));
    o.u32(bodyOffset(offsets.km));
    o.u32(bodyOffset(offsets.um));
    o.u32(0);

    // Configuration; the ensemble flag and the reserved byte are not carried.
    o.u16(c.number_keywords);
    o.u16(c.number_users);
    o.u16(c.number_keyword_sensitivity_levels);
    o.u16(c.number_user_sensitivity_levels);
    // The scales have 31 fraction bits and the ratios 28, so a raw 1073741824 becomes 0.5 as a
    // scale and 4.0 as a ratio.
    o.f32(static_cast<float>(c.keyword_gmap_scale) * unitQ(31));
    o.f32(static_cast<float>(c.keyword_gmap_ratio) * unitQ(28));
    o.f32(static_cast<float>(c.user_gmap_scale) * unitQ(31));
    o.f32(static_cast<float>(c.user_gmap_ratio) * unitQ(28));
    // Ten fraction bits: a raw 1536 becomes 1.5.
    o.f32(static_cast<float>(c.duration_score_scale) * unitQ(10));
    o.u16(c.frame_skip_rate);
    o.u16(c.max_number_of_processing_frame);
    o.u16(c.max_smm_buffer_size);
    // Fills the two bytes at offset 34, so that the float after it starts at offset 36, a multiple
    // of 4. The decoder reads them back as `zero`.
    o.u16(0);
    // The cast to signed comes before the scaling, so a raw value with its top bit set turns
    // negative: 0xC0000000 becomes -0.5.
    o.f32(static_cast<float>(static_cast<int32_t>(c.forgetting_factor)) * unitQ(31));
    o.u16(c.number_active_users);
    // Brings the block to 48 bytes: 42 bytes of fields and these 6. The decoder reads the first
    // two of them as `reserved`.
    o.zeros(6);

    // Keyword physical states.
    const _OZM_KeywordPhysicalStateTypeV5& kp = b.keyword_physical_state;
    // Padding comes before the position is recorded, so the recorded offset is that of the
    // section's magic number and not of the filler bytes.
    o.pad(8);
    seen->kps = o.pos();
    o.u32(OZM_V5_KEYWORD_PHYSICAL_STATE_MAGIC);
    o.u16(kp.num_keyword_physical_states);
    o.u16(kp.num_keyword_physical_states_total_gaussian);
    o.u16(kp.num_keyword_physical_states_dimension);
    // Rounds the section header up to 16 bytes: 4 for the magic number, 6 for the three counts and
    // 6 of filler.
    o.zeros(6);
    // Each state has a 4-byte entry and the table is padded to a multiple of 8, so 3 states take
    // 16 bytes. The padding is copied from the source as well, which therefore has to extend that
    // far.
    o.copy(kp.gauss_offset, roundUp(4 * static_cast<uint64_t>(kp.num_keyword_physical_states), 8));
    // A row is stored at its padded width, the dimension rounded up to a multiple of 4: dimension
    // 39 gives 40 floats per Gaussian. The padding values are converted like the rest.
    o.f32FromI16(kp.inner_product_params,
                 static_cast<uint64_t>(kp.num_keyword_physical_states_total_gaussian) *
                     roundUp(kp.num_keyword_physical_states_dimension, 4),
                 4);

    // User physical states.
    const _OZM_UserPhysicalStateTypeV5& up = b.user_physical_state;
    const uint64_t Gu = up.num_user_physical_states_total_gaussian;
    const uint64_t userRows = Gu * roundUp(up.num_user_physical_states_dimension, 4);
    o.pad(8);
    seen->ups = o.pos();
    o.u32(OZM_V5_USER_PHYSICAL_STATE_MAGIC);
    o.u16(up.num_user_physical_states);
    o.u16(up.num_user_physical_states_total_gaussian);
    o.u16(up.num_user_physical_states_dimension);
    o.zeros(6);
    o.copy(up.gauss_offset, roundUp(4 * static_cast<uint64_t>(up.num_user_physical_states), 8));
    // One weight per Gaussian, with the count rounded up to a multiple of 4, so 5 Gaussians give 8
    // floats. The decoder rounds the same way before it looks for the means.
    o.f32FromI32(up.weight_gconst, roundUp(Gu, 4), 4);
    // Means and inverse variances have the same shape but different scales: 2048 stands for 1.0 in
    // the means and 128 stands for 1.0 in `invvar`.
    o.f32FromI16(up.means, userRows, 11);
    o.f32FromI16(up.invvar, userRows, 7);

    // Keyword model.
    const _OZM_KeywordModelTypeV5& km = b.keyword_model;
    o.pad(8);
    seen->km = o.pos();
    o.u32(OZM_V5_KEYWORD_MODEL_MAGIC);
    o.u16(km.keyword_spells_bytes);
    o.u16(km.check_point_unit_frame_length);
    o.u64(km.user_defined_keyword_bit_flags);
    o.copy(km.minimum_decision_lengths, 2 * K);
    o.copy(km.maximum_decision_lengths, 2 * K);
    o.copy(km.keyword_spell_lengths, 2 * K);
    o.copy(km.keyword_spells, km.keyword_spells_bytes);
    o.copy(km.locale_id_per_keywords, 2 * K);
    // No padding is written before these floats. The bytes since the section start are 16 + 8K +
    // keyword_spells_bytes, a multiple of 4 exactly when the names area is one: 3 keywords with 20
    // name bytes give 60.
    o.f32FromI16(km.keyword_thresholds, K * L, 15);
    o.f32FromI16(km.rejection_confidence_thresholds, K, 15);
    o.copy(km.number_states_per_keywords, 2 * K);
    o.copy(km.number_prev_states_per_keywords, 2 * K);
    o.copy(km.number_duration_scores_per_keywords, 2 * K);
    o.copy(km.number_end_states_per_keywords, 2 * K);
    o.copy(km.number_checkpoint_per_keywords, 2 * K);
    // The five count tables take 10 bytes per keyword, so an odd number of keywords leaves the
    // position 2 bytes short of a multiple of 4.
    o.pad(4);
    o.copy(km.states_per_keywords, 8 * t.states);
    o.copy(km.prev_states_per_keywords, 2 * t.prev_states);
    o.pad(4);
    // Three fraction bits: a raw 12 becomes 1.5. The padding before it is needed because the
    // 2-byte predecessor entries may be odd in number.
    o.f32FromI16(km.duration_scores, t.duration_scores, 3);
    o.copy(km.end_states, 2 * t.end_states);
    o.pad(4);
    o.copy(km.checkpoints, 16 * t.checkpoints);
    o.f32FromI16(km.rejection_filler_thresholds, K, 11);
    o.copy(km.number_filler_state_per_keyword, 2 * K);
    o.pad(4);
    o.copy(km.number_physical_states_index_for_filler, 2 * t.fillers);
    o.pad(4);
    o.copy(km.keyword_ends_per_keywords, 8 * K);
    o.copy(km.rejection_window_size, 2 * K);
    o.pad(4);
    // Twenty fraction bits: a raw 1048576 becomes 1.0. These come from 32-bit integers, so large
    // values may be rounded.
    o.f32FromI32(km.user_threshold_seeds_per_keywords, OZM_V5_SEEDS_PER_KEYWORD * K, 20);

    // User model, at the next multiple of 8.
    const _OZM_UserModelTypeV5& um = b.user_model;
    o.pad(8);
    seen->um = o.pos();
    o.u32(OZM_V5_USER_MODEL_MAGIC);
    o.u16(um.user_spells_bytes);
    o.u16(0);
    o.copy(um.user_spell_lengths, 2 * U);
    o.pad(4);
    o.copy(um.user_spells, um.user_spells_bytes);
    // One 16-bit entry per user and keyword, user by user. The active pairs counted in A take
    // their slots in the arrays below in this table's order.
    o.copy(um.num_user_state_per_keyword, 2 * U * K);
    o.pad(4);
    o.copy(um.user_physical_state_index_per_user, 2 * A);
    o.pad(4);
    // The impostor table has one row more than the table of users, hence U + 1.
    o.copy(um.num_impostor_state_per_keyword, 2 * (U + 1) * K);
    o.pad(4);
    o.copy(um.user_physical_state_index_per_impostor, 2 * I);
    o.pad(4);
    o.copy(um.update_counters, 2 * A);
    o.pad(4);
    // Each active pair has Lu consecutive thresholds, with six fraction bits: a raw 96 becomes
    // 1.5.
    o.f32FromI16(um.thresholds, A * Lu, 6);
    // The padding at the end is part of the file, so the total is a multiple of 8, and
    // convertDecoded holds the finished writer to that size.
    o.pad(8);
    seen->total = o.pos();
}

// Size of the converted file, from the one layout the writer uses.
FexLayout measureFex(const _OZM_ModelType& in) {
    // Measuring with all-zero offsets gives the right sizes because the offsets are only values in
    // the headers. They do not influence how many bytes are emitted.
    FexLayout none, layout;
    Sink counter(nullptr, 0);
    emitFex(in, none, counter, &layout);
    return layout;
}

// Decodes a version-5 input into `model` (a zeroed container on the stack;
// decoding allocates nothing). `size` bounds every read when given. Refuses
// what cannot become a valid converted model: anything but a decodable
// version-5 model, and a keyword names area that is not a multiple of 4
// bytes (the keyword thresholds after it would lose their float alignment).
int32_t decodeInput(const uint8_t* file, bool haveSize, uint32_t size, _OZM_ModelType* model) {
    memset(model, 0, sizeof(*model));
    model->model_version = OZM_MODEL_VERSION_5;
    // Must come before the version is read, because that read touches bytes 8 to 11 of the file.
    if (haveSize && size < OZM_GLOBAL_HEADER_SIZE) return OZM_ERR_INVALID;
    // The version is tested on the raw bytes, so a file of another version is refused before the
    // decoder runs.
    if (ozm_rd_u32(file + 8) != OZM_MODEL_VERSION_5) return OZM_ERR_INVALID;
    const int32_t rc = haveSize ? ozm_model_decoder_len(file, size, model) : ozm_model_decoder(file, model);
    if (rc != OZM_OK) return rc;
    // The next line and the callers read `body.v5`, so the decoded container itself must also
    // report version 5.
    if (model->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_INVALID;
    if (model->body.v5.keyword_model.keyword_spells_bytes % 4 != 0) return OZM_ERR_INVALID;
    return OZM_OK;
}

// Zero is the failure value: it is returned for a null file, for an input that decodeInput refuses
// and for a total that does not fit in 32 bits. A real layout is never empty, so the two cannot be
// confused.
uint32_t estimate(const uint8_t* file, bool haveSize, uint32_t size) {
    if (file == nullptr) return 0;
    _OZM_ModelType model;
    if (decodeInput(file, haveSize, size, &model) != OZM_OK) return 0;
    const uint64_t total = measureFex(model).total;
    return total > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(total);
}

// Writes the converted form of a decoded model into a new buffer of
// `estimateBytes` bytes, after checking that the layout has exactly that size.
int32_t convertDecoded(const _OZM_ModelType& model, uint32_t estimateBytes, uint8_t** out, uint32_t* outSize) {
    if (estimateBytes == 0) return OZM_ERR_FAILURE;
    const FexLayout layout = measureFex(model);
    // An estimate that belongs to another input is caught here, before any memory is allocated.
    if (layout.total != estimateBytes) return OZM_ERR_RANGE;
    // Zero-filled memory matters, because the float writers leave their range untouched when the
    // source array is null. On success the buffer passes to the caller, who releases it with
    // free().
    uint8_t* buffer = static_cast<uint8_t*>(calloc(estimateBytes, 1));
    if (buffer == nullptr) return OZM_ERR_FAILURE;
    Sink writer(buffer, estimateBytes);
    FexLayout written;
    emitFex(model, layout, writer, &written);
    // Three independent checks on the finished file: no write was refused, the end position
    // matches the size, and each section landed at the offset already written into the headers.
    if (writer.overflowed() || roundUp(writer.pos(), 8) != estimateBytes || !(written == layout)) {
        // The callers have set their output pointer to null beforehand, so after this free they do
        // not hold a dangling buffer.
        free(buffer);
        return OZM_ERR_RANGE;
    }
    *out = buffer;
    // The size is stored on success alone; after an error the caller's variable keeps its earlier
    // value.
    if (outSize != nullptr) *outSize = estimateBytes;
    return OZM_OK;
}

// ---------------------------------------------------------------------------
// Decoder of the converted form.

#define REFUSE_IF(cond)                   \
    do {                                  \
        if (cond) return OZM_ERR_INVALID; \
    } while (0)

// Returns from the enclosing decoder when the cursor cannot supply the bytes, leaving `dst`
// unchanged. The pointer is stored as it is and no copy is made here, so the blob must outlive the
// model.
#define TAKE(dst, type, cursor, bytes)                   \
    do {                                                 \
        uint8_t* p_ = (cursor).take(bytes);              \
        if (p_ == nullptr) return OZM_ERR_INVALID;       \
        (dst) = reinterpret_cast<type*>(p_);             \
    } while (0)

// `count` is a number of floats, not of bytes as in TAKE. On failure `dst` has already been
// overwritten with null by the time the decoder returns.
#define TAKE_F32(dst, cursor, count)                     \
    do {                                                 \
        (dst) = (cursor).takeF32(count);                 \
        if ((dst) == nullptr) return OZM_ERR_INVALID;    \
    } while (0)

// The reading counterpart of the emitter's pad(4). Each use must match one in emitFex, or later
// arrays are read from the wrong place.
#define PAD4(cursor) REFUSE_IF(!(cursor).pad4())

int32_t decodeFex(const uint8_t* blob, bool haveSize, uint32_t size, _OZM_ModelType_FEx* model) {
    if (blob == nullptr || model == nullptr) return OZM_ERR_NULL;
    if (haveSize && size < OZM_GLOBAL_HEADER_SIZE) return OZM_ERR_INVALID;
    _OZM_GlobalHeaderType h;
    const int32_t rc = ozm_model_global_header_decoder_FEx(blob, &h);
    // The header fields are stored before the result is tested, so a caller can still look at them
    // when the file is refused, for example for its version.
    model->magic_number = h.magic_number;
    model->payload_bytes = h.payload_bytes;
    model->model_version = h.model_version;
    if (rc != OZM_OK) return rc;
    // A different version gives OZM_ERR_FAILURE, whereas damaged contents give OZM_ERR_INVALID, so
    // the two cases can be told apart.
    if (h.model_version != OZM_MODEL_VERSION_FEX) return OZM_ERR_FAILURE;
    // The payload field holds the total size of the file.
    REFUSE_IF(h.payload_bytes < OZM_GLOBAL_HEADER_SIZE);
    // A buffer longer than the payload field is accepted. Bytes past that total are left out,
    // since the body is bounded by the field and not by `size`.
    REFUSE_IF(haveSize && h.payload_bytes > size);
    return ozm_model_decoder_top_FEx_len(blob + OZM_GLOBAL_HEADER_SIZE, h.payload_bytes - OZM_GLOBAL_HEADER_SIZE,
                                         &model->body);
}

const _OZM_UserModelType_FEx& users(const _OZM_ModelType_FEx* model) { return model->body.user_model; }

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Conversion.

uint32_t EstimateConvertedModelMemorySize(const uint8_t* v5file) { return estimate(v5file, false, 0); }

uint32_t EstimateConvertedModelMemorySize_len(const uint8_t* v5file, uint32_t size) {
    return estimate(v5file, true, size);
}

// `estimateBytes` has to be the estimate for this same input: zero gives OZM_ERR_FAILURE and any
// other mismatch OZM_ERR_RANGE. Once `out` is known to be non-null it is cleared, so a later error
// leaves it null.
int32_t ozm_model_convert_v5_to_fex_estimated(const uint8_t* v5file, uint32_t size, uint32_t estimateBytes,
                                              uint8_t** out, uint32_t* outSize) {
    if (out == nullptr) return OZM_ERR_FAILURE;
    *out = nullptr;
    if (v5file == nullptr) return OZM_ERR_FAILURE;
    _OZM_ModelType model;
    const int32_t rc = decodeInput(v5file, true, size, &model);
    if (rc != OZM_OK) return rc;
    return convertDecoded(model, estimateBytes, out, outSize);
}

int32_t ozm_model_convert_v5_to_fex_direct(const uint8_t* v5file, uint32_t size, uint8_t** out, uint32_t* outSize) {
    if (out == nullptr) return OZM_ERR_FAILURE;
    *out = nullptr;
    if (v5file == nullptr) return OZM_ERR_FAILURE;
    _OZM_ModelType model;
    const int32_t rc = decodeInput(v5file, true, size, &model);
    if (rc != OZM_OK) return rc;
    // The estimate of this input (EstimateConvertedModelMemorySize_len),
    // taken from the model already decoded.
    const uint64_t total = measureFex(model).total;
    // A total too large for 32 bits is passed on as 0, which convertDecoded turns into
    // OZM_ERR_FAILURE.
    return convertDecoded(model, total > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(total), out, outSize);
}

// ---------------------------------------------------------------------------
// Decoder.

int32_t ozm_model_decoder_FEx(const uint8_t* blob, _OZM_ModelType_FEx* model) {
    // With no size given, the extent comes from the file's own payload field, so the caller must
    // know that the buffer really holds that many bytes.
    return decodeFex(blob, false, 0, model);
}

int32_t ozm_model_decoder_FEx_len(const uint8_t* blob, uint32_t size, _OZM_ModelType_FEx* model) {
    return decodeFex(blob, true, size, model);
}

int32_t ozm_model_header_decoder_FEx(const uint8_t* body, _OZM_HeaderTypeV5* header) {
    return ozm_model_header_decoder_v5(body, header);
}

// Takes no length, so the caller must have checked the extent first, as the top decoder does. The
// fields are stored before they are checked and remain in the model after a refusal.
int32_t ozm_model_configuration_decoder_FEx(const uint8_t* config, _OZM_ModelBodyType_FEx* model) {
    if (config == nullptr || model == nullptr) return OZM_ERR_NULL;
    _OZM_ConfigurationType_FEx& c = model->configuration;
    c.number_keywords = ozm_rd_u16(config + 0);
    c.number_users = ozm_rd_u16(config + 2);
    c.number_keyword_sensitivity_levels = ozm_rd_u16(config + 4);
    c.number_user_sensitivity_levels = ozm_rd_u16(config + 6);
    c.keyword_gmap_scale = ozm_rd_f32(config + 8);
    c.keyword_gmap_ratio = ozm_rd_f32(config + 12);
    c.user_gmap_scale = ozm_rd_f32(config + 16);
    c.user_gmap_ratio = ozm_rd_f32(config + 20);
    c.duration_score_scale = ozm_rd_f32(config + 24);
    c.frame_skip_rate = ozm_rd_u16(config + 28);
    c.max_number_of_processing_frame = ozm_rd_u16(config + 30);
    c.max_smm_buffer_size = ozm_rd_u16(config + 32);
    c.zero = ozm_rd_u16(config + 34);
    c.forgetting_factor = ozm_rd_f32(config + 36);
    // Not range-checked here. The user model decoder later requires it to equal the sum of the
    // user table.
    c.number_active_users = ozm_rd_u16(config + 40);
    c.reserved = ozm_rd_u16(config + 42);

    // At least one keyword is required, while zero users pass this check.
    REFUSE_IF(c.number_keywords == 0);
    REFUSE_IF(c.number_keyword_sensitivity_levels != OZM_V5_SENSITIVITY_LEVELS);
    REFUSE_IF(c.number_user_sensitivity_levels != OZM_V5_SENSITIVITY_LEVELS);
    REFUSE_IF(c.keyword_gmap_ratio < 0.0f);
    REFUSE_IF(c.keyword_gmap_scale < 0.0f);
    REFUSE_IF(c.user_gmap_ratio < 0.0f);
    REFUSE_IF(c.user_gmap_scale < 0.0f);
    REFUSE_IF(c.duration_score_scale < 0.0f);
    // Equal values pass, so the accepted order is skip rate <= maximum frames <= limit.
    REFUSE_IF(c.frame_skip_rate > c.max_number_of_processing_frame ||
              c.max_number_of_processing_frame > OZM_V5_MAX_PROCESSING_FRAMES);
    return OZM_OK;
}

int32_t ozm_model_keyword_physical_state_decoder_FEx_len(const uint8_t* section, uint32_t avail,
                                                         _OZM_ModelBodyType_FEx* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    _OZM_KeywordPhysicalStateType_FEx& ps = model->keyword_physical_state;
    Cursor cur(section, avail);
    PhysicalStates h;
    const int32_t rc = decodePhysicalStates(cur, OZM_V5_KEYWORD_PHYSICAL_STATE_MAGIC, OZM_V5_MAX_KEYWORD_DIMENSION, &h);
    ps.magic = h.magic;
    ps.num_keyword_physical_states = h.n;
    ps.num_keyword_physical_states_total_gaussian = h.g;
    ps.num_keyword_physical_states_dimension = h.d;
    // When the helper supplies no table, the pointer already in the model is kept.
    if (h.counts != nullptr) ps.gauss_offset = h.counts;
    if (rc != OZM_OK) return rc;
    TAKE_F32(ps.inner_product_params, cur, h.rowValues);
    return OZM_OK;
}

int32_t ozm_model_user_physical_state_decoder_FEx_len(const uint8_t* section, uint32_t avail,
                                                      _OZM_ModelBodyType_FEx* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    _OZM_UserPhysicalStateType_FEx& ps = model->user_physical_state;
    Cursor cur(section, avail);
    PhysicalStates h;
    const int32_t rc = decodePhysicalStates(cur, OZM_V5_USER_PHYSICAL_STATE_MAGIC, OZM_V5_MAX_USER_DIMENSION, &h);
    ps.magic = h.magic;
    ps.num_user_physical_states = h.n;
    ps.num_user_physical_states_total_gaussian = h.g;
    ps.num_user_physical_states_dimension = h.d;
    if (h.counts != nullptr) ps.gauss_offset = h.counts;
    if (rc != OZM_OK) return rc;
    // Same order as in emitFex: weights, means, inverse variances. The weight count is the padded
    // one, so 5 Gaussians mean 8 floats here too.
    TAKE_F32(ps.weight_gconst, cur, roundUp(h.g, 4));
    TAKE_F32(ps.means, cur, h.rowValues);
    TAKE_F32(ps.invvar, cur, h.rowValues);
    return OZM_OK;
}

int32_t ozm_model_keyword_model_decoder_FEx_len(const uint8_t* section, uint32_t avail,
                                                _OZM_ModelBodyType_FEx* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    // Needs the configuration and the keyword physical states to be decoded already: K and L size
    // the arrays and N bounds the state indexes.
    const uint64_t K = model->configuration.number_keywords;
    const uint64_t L = model->configuration.number_keyword_sensitivity_levels;
    const uint64_t N = model->keyword_physical_state.num_keyword_physical_states;
    _OZM_KeywordModelType_FEx& km = model->keyword_model;
    Cursor cur(section, avail);
    const uint8_t* h = cur.take(OZM_V5_KEYWORD_MODEL_HEADER_SIZE);
    REFUSE_IF(h == nullptr);
    km.magic = ozm_rd_u32(h);
    km.keyword_spells_bytes = ozm_rd_u16(h + 4);
    km.check_point_unit_frame_length = ozm_rd_u16(h + 6);
    km.user_defined_keyword_bit_flags = ozm_rd_u64(h + 8);

    REFUSE_IF(km.magic != OZM_V5_KEYWORD_MODEL_MAGIC);
    REFUSE_IF(km.keyword_spells_bytes < K);

    TAKE(km.minimum_decision_lengths, uint16_t, cur, 2 * K);
    TAKE(km.maximum_decision_lengths, uint16_t, cur, 2 * K);
    TAKE(km.keyword_spell_lengths, uint16_t, cur, 2 * K);
    TAKE(km.keyword_spells, char, cur, km.keyword_spells_bytes);
    TAKE(km.locale_id_per_keywords, uint16_t, cur, 2 * K);
    // Read with no PAD4 before it, since the writer puts no padding here; the names area has to be
    // a multiple of 4 bytes for the floats to be aligned.
    TAKE_F32(km.keyword_thresholds, cur, K * L);
    TAKE_F32(km.rejection_confidence_thresholds, cur, K);
    TAKE(km.number_states_per_keywords, uint16_t, cur, 2 * K);
    TAKE(km.number_prev_states_per_keywords, uint16_t, cur, 2 * K);
    TAKE(km.number_duration_scores_per_keywords, uint16_t, cur, 2 * K);
    TAKE(km.number_end_states_per_keywords, uint16_t, cur, 2 * K);
    TAKE(km.number_checkpoint_per_keywords, uint16_t, cur, 2 * K);
    PAD4(cur);

    // Equal minimum and maximum lengths are allowed.
    for (uint64_t k = 0; k < K; ++k) {
        REFUSE_IF(ozm_get_u16(km.maximum_decision_lengths, k) < ozm_get_u16(km.minimum_decision_lengths, k));
    }
    for (uint64_t k = 0; k < K; ++k) {
        REFUSE_IF(ozm_get_u16(km.number_end_states_per_keywords, k) == 0);
    }
    REFUSE_IF(!namesValid(km.keyword_spell_lengths, K, reinterpret_cast<const uint8_t*>(km.keyword_spells),
                          km.keyword_spells_bytes));

    // Totals are 16-bit in the format: summed exactly, refused when they do not fit.
    const uint64_t S = ozm_v5_sum_u16(km.number_states_per_keywords, K);
    const uint64_t P = ozm_v5_sum_u16(km.number_prev_states_per_keywords, K);
    const uint64_t Dd = ozm_v5_sum_u16(km.number_duration_scores_per_keywords, K);
    const uint64_t E = ozm_v5_sum_u16(km.number_end_states_per_keywords, K);
    const uint64_t C = ozm_v5_sum_u16(km.number_checkpoint_per_keywords, K);
    // The sums are 64-bit and cannot wrap: two keywords with 40000 states each give 80000 and are
    // refused, where a 16-bit sum would have shown 14464.
    REFUSE_IF(S > 0xFFFF || P > 0xFFFF || Dd > 0xFFFF || E > 0xFFFF || C > 0xFFFF);

    TAKE(km.states_per_keywords, _OZM_KeywordStateTypeV5, cur, 8 * S);
    const uint8_t* states = reinterpret_cast<const uint8_t*>(km.states_per_keywords);
    // Each state record has 8 bytes. The 16-bit value at byte 6 is an index into the keyword
    // physical states and must be below N; the one at byte 4 must not exceed the duration offset
    // limit.
    for (uint64_t s = 0; s < S; ++s) {
        REFUSE_IF(ozm_rd_u16(states + 8 * s + 6) >= N);
        REFUSE_IF(ozm_rd_u16(states + 8 * s + 4) > OZM_V5_MAX_DURATION_OFFSET);
    }
    TAKE(km.prev_states_per_keywords, int16_t, cur, 2 * P);
    PAD4(cur);
    TAKE_F32(km.duration_scores, cur, Dd);
    // Runs once the states, predecessors and duration scores have all been taken, since it checks
    // the records against the sizes of the other two arrays.
    const int32_t rc = checkStates(km, K, S, P, Dd);
    if (rc != OZM_OK) return rc;

    TAKE(km.end_states, uint16_t, cur, 2 * E);
    PAD4(cur);
    REFUSE_IF(!allBelow(km.end_states, E, S));
    TAKE(km.checkpoints, _OZM_CheckpointTypeV5, cur, 16 * C);
    for (uint64_t i = 0; i < C; ++i) {
        // The index counts 16-bit units, so 8 * i is the first field of the 16-byte checkpoint i;
        // checkpoint 2 is read at byte 32. The value S itself is accepted, unlike for the end
        // states above.
        REFUSE_IF(ozm_get_u16(km.checkpoints, 8 * i) > S);
    }
    TAKE_F32(km.rejection_filler_thresholds, cur, K);
    TAKE(km.number_filler_state_per_keyword, uint16_t, cur, 2 * K);
    PAD4(cur);
    // Exactly one filler state per keyword is accepted, which is why the index array that follows
    // has K entries.
    for (uint64_t k = 0; k < K; ++k) {
        REFUSE_IF(ozm_get_u16(km.number_filler_state_per_keyword, k) != 1);
    }
    const uint64_t F = K;
    TAKE(km.number_physical_states_index_for_filler, uint16_t, cur, 2 * F);
    PAD4(cur);
    REFUSE_IF(!allBelow(km.number_physical_states_index_for_filler, F, N));
    TAKE(km.keyword_ends_per_keywords, _OZM_KeywordEndTypeV5, cur, 8 * K);
    const uint8_t* ends = reinterpret_cast<const uint8_t*>(km.keyword_ends_per_keywords);
    for (uint64_t k = 0; k < K; ++k) {
        // In each 8-byte record, byte 3 must be below the 16-bit value at bytes 0 and 1. A record
        // where that value is 0 is therefore refused.
        REFUSE_IF(ends[8 * k + 3] >= ozm_rd_u16(ends + 8 * k));
    }
    TAKE(km.rejection_window_size, uint16_t, cur, 2 * K);
    PAD4(cur);
    TAKE_F32(km.user_threshold_seeds_per_keywords, cur, OZM_V5_SEEDS_PER_KEYWORD * K);
    return OZM_OK;
}

int32_t ozm_model_user_model_decoder_FEx_len(const uint8_t* section, uint32_t avail,
                                             _OZM_ModelBodyType_FEx* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    // Relies on the configuration and the user physical states being decoded before: Nu bounds
    // both index arrays below.
    const uint64_t K = model->configuration.number_keywords;
    const uint64_t U = model->configuration.number_users;
    const uint64_t A = model->configuration.number_active_users;
    const uint64_t Lu = model->configuration.number_user_sensitivity_levels;
    const uint64_t Nu = model->user_physical_state.num_user_physical_states;
    _OZM_UserModelType_FEx& um = model->user_model;
    Cursor cur(section, avail);
    const uint8_t* h = cur.take(OZM_FEX_USER_MODEL_HEADER_SIZE);
    REFUSE_IF(h == nullptr);
    um.magic = ozm_rd_u32(h);
    um.user_spells_bytes = ozm_rd_u16(h + 4);
    um.zero = ozm_rd_u16(h + 6);

    REFUSE_IF(um.magic != OZM_V5_USER_MODEL_MAGIC);
    REFUSE_IF(um.user_spells_bytes < U);
    TAKE(um.user_spell_lengths, uint16_t, cur, 2 * U);
    PAD4(cur);
    TAKE(um.user_spells, char, cur, um.user_spells_bytes);
    TAKE(um.num_user_state_per_keyword, uint16_t, cur, 2 * U * K);
    PAD4(cur);
    // Entries are 0 or 1, so their sum is the number of active pairs. With 2 users and 3 keywords,
    // the rows 1 0 1 and 0 1 0 give 3, and the configuration must say 3 as well.
    REFUSE_IF(anyAbove(um.num_user_state_per_keyword, U * K, 1));
    REFUSE_IF(ozm_v5_sum_u16(um.num_user_state_per_keyword, U * K) != A);
    TAKE(um.user_physical_state_index_per_user, uint16_t, cur, 2 * A);
    PAD4(cur);
    TAKE(um.num_impostor_state_per_keyword, uint16_t, cur, 2 * (U + 1) * K);
    PAD4(cur);
    REFUSE_IF(anyAbove(um.num_impostor_state_per_keyword, (U + 1) * K, 1));
    // The impostor count has no field in the configuration; it comes from this table alone and
    // sizes the next array.
    const uint64_t I = ozm_v5_sum_u16(um.num_impostor_state_per_keyword, (U + 1) * K);
    TAKE(um.user_physical_state_index_per_impostor, uint16_t, cur, 2 * I);
    PAD4(cur);
    TAKE(um.update_counters, uint16_t, cur, 2 * A);
    PAD4(cur);
    TAKE_F32(um.thresholds, cur, A * Lu);

    REFUSE_IF(!namesValid(um.user_spell_lengths, U, reinterpret_cast<const uint8_t*>(um.user_spells),
                          um.user_spells_bytes));
    // With no user physical states Nu is 0, and then a single index of either kind is enough for a
    // refusal.
    REFUSE_IF(!allBelow(um.user_physical_state_index_per_user, A, Nu));
    REFUSE_IF(!allBelow(um.user_physical_state_index_per_impostor, I, Nu));
    return OZM_OK;
}

// The variants without a length use the format's maximum payload as the bound. The caller must
// know that the section is complete, and must have decoded the sections whose counts it uses.
int32_t ozm_model_keyword_physical_state_decoder_FEx(const uint8_t* section, _OZM_ModelBodyType_FEx* model) {
    return ozm_model_keyword_physical_state_decoder_FEx_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

int32_t ozm_model_user_physical_state_decoder_FEx(const uint8_t* section, _OZM_ModelBodyType_FEx* model) {
    return ozm_model_user_physical_state_decoder_FEx_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

int32_t ozm_model_keyword_model_decoder_FEx(const uint8_t* section, _OZM_ModelBodyType_FEx* model) {
    return ozm_model_keyword_model_decoder_FEx_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

int32_t ozm_model_user_model_decoder_FEx(const uint8_t* section, _OZM_ModelBodyType_FEx* model) {
    return ozm_model_user_model_decoder_FEx_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

int32_t ozm_model_decoder_top_FEx_len(const uint8_t* body, uint32_t size, _OZM_ModelBodyType_FEx* model) {
    if (body == nullptr || model == nullptr) return OZM_ERR_NULL;
    REFUSE_IF(size < OZM_V5_HEADER_SIZE);
    int32_t rc = ozm_model_header_decoder_FEx(body, &model->header);
    if (rc != OZM_OK) return rc;
    const _OZM_HeaderTypeV5& h = model->header;
    const uint32_t offsets[5] = {h.configuration_offset, h.keyword_physical_state_offset,
                                 h.user_physical_state_offset, h.keyword_model_offset, h.user_model_offset};
    // Sections start at multiples of 4 from the file start (the format puts
    // them at multiples of 8), which keeps every float array aligned.
    for (uint32_t off : offsets) REFUSE_IF((static_cast<uint64_t>(off) + OZM_GLOBAL_HEADER_SIZE) % 4 != 0);

    // The sum is made in 64 bits, so an offset near 4 GiB cannot wrap around and pass as small.
    REFUSE_IF(static_cast<uint64_t>(h.configuration_offset) + OZM_FEX_CONFIGURATION_SIZE > size);
    rc = ozm_model_configuration_decoder_FEx(body + h.configuration_offset, model);
    if (rc != OZM_OK) return rc;

    // Offsets never decrease (header check), so each one not past the end
    // leaves the rest of the body to its section.
    int32_t (*const decoders[4])(const uint8_t*, uint32_t, _OZM_ModelBodyType_FEx*) = {
        ozm_model_keyword_physical_state_decoder_FEx_len, ozm_model_user_physical_state_decoder_FEx_len,
        ozm_model_keyword_model_decoder_FEx_len, ozm_model_user_model_decoder_FEx_len};
    // The order is fixed, because later decoders use counts stored by earlier ones. Entry 0 of
    // `offsets` is the configuration, handled above, hence i + 1.
    for (int i = 0; i < 4; ++i) {
        const uint32_t off = offsets[i + 1];
        // An offset equal to the size passes, but leaves 0 bytes, so the section then fails on its
        // own header.
        REFUSE_IF(off > size);
        rc = decoders[i](body + off, size - off, model);
        if (rc != OZM_OK) return rc;
    }
    return OZM_OK;
}

int32_t ozm_model_decoder_top_FEx(const uint8_t* body, _OZM_ModelBodyType_FEx* model) {
    return ozm_model_decoder_top_FEx_len(body, OZM_MAX_PAYLOAD_BYTES - OZM_GLOBAL_HEADER_SIZE, model);
}

// ---------------------------------------------------------------------------
// User lookups.

int32_t ozm_model_get_user_spell_v5_FEx(const _OZM_ModelType_FEx* model, int16_t u, char* out) {
    const _OZM_UserModelType_FEx& um = users(model);
    const uint16_t U = model->body.configuration.number_users;
    // The sign is tested first, so that the cast to unsigned cannot turn a negative index into a
    // large one.
    if (u < 0 || static_cast<uint16_t>(u) >= U) return OZM_ERR_RANGE;
    if (out == nullptr) return OZM_ERR_NULL;
    // No length goes with `out`, so the caller must provide enough room for the name.
    ozm_names_copy(um.user_spells, um.user_spells_bytes, um.user_spell_lengths, U, static_cast<uint32_t>(u), out);
    return OZM_OK;
}

int32_t ozm_model_get_user_index_v5_FEx(const _OZM_ModelType_FEx* model, const char* name, uint16_t* index) {
    if (index == nullptr) return OZM_ERR_NULL;
    if (name == nullptr) {
        *index = OZM_NO_INDEX;
        return OZM_ERR_NULL;
    }
    const _OZM_UserModelType_FEx& um = users(model);
    // A negative result means that no user has this name. The caller then gets OZM_NO_INDEX along
    // with the error, never a stale index.
    const int32_t found = ozm_names_find(um.user_spells, um.user_spells_bytes, um.user_spell_lengths,
                                         model->body.configuration.number_users, name);
    if (found < 0) {
        *index = OZM_NO_INDEX;
        return OZM_ERR_USER_NOT_FOUND;
    }
    *index = static_cast<uint16_t>(found);
    return OZM_OK;
}

// Translates a keyword and user pair into its slot among the active pairs, the numbering used by
// the per-user physical state indexes and the update counters. The thresholds hold one group of
// levels per slot.
int32_t ozm_model_get_active_user_index_v5_FEx(const _OZM_ModelType_FEx* model, int16_t k, int16_t u,
                                               uint16_t* index) {
    if (index == nullptr) return OZM_ERR_NULL;
    const uint16_t K = model->body.configuration.number_keywords;
    const uint16_t U = model->body.configuration.number_users;
    if (k < 0 || static_cast<uint16_t>(k) >= K || u < 0 || static_cast<uint16_t>(u) >= U) {
        *index = OZM_NO_INDEX;
        return OZM_ERR_RANGE;
    }
    const uint16_t* assoc = users(model).num_user_state_per_keyword;
    // The table runs user by user. With 3 keywords and the rows 1 0 1 and 0 1 0, user 1 and
    // keyword 1 give position 4; two entries before it are set, so the active index is 2.
    const uint64_t position = static_cast<uint64_t>(u) * K + static_cast<uint64_t>(k);
    // A model without the table is treated like a pair that is not active, instead of reading
    // through a null pointer.
    if (assoc == nullptr || ozm_get_u16(assoc, static_cast<size_t>(position)) == 0) {
        *index = OZM_NO_INDEX;
        return OZM_ERR_PAIR_NOT_ACTIVE;
    }
    *index = static_cast<uint16_t>(ozm_count_nonzero_before(assoc, position));
    return OZM_OK;
}

}  // extern "C"
