// Version-5 serializer and sizes.
//
// Each section is described once as a fixed head followed by a list of array
// blocks (pointer and byte length, in file order); the same description gives
// the section's size, the null-array check and the bytes written, so a model
// always fits the size reported for it.
#include "model_format/ozm_serializer_v5.h"

#include <string.h>

#include "model_format/ozm_query_v5.h"

// Turns a version-5 model in memory into its binary image and reports how large that image will
// be. Section builders collect borrowed array pointers with byte lengths, and layoutOf gathers the
// four array sections into a Layout that the whole-model size and write paths start from. A write
// first checks the Layout, then records magics, offsets and the payload length in the model as it
// emits them, so serializing modifies the model. The array section writers can also run alone,
// rebuilding their own section. Arrays are copied byte for byte, hence the little-endian
// requirement; scalar fields go through the put helpers.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "model arrays are kept in file (little-endian) byte order");

namespace {

// Largest body whose size plus the global header still fits 32 bits, so the addition in
// ozm_model_get_size cannot wrap.
constexpr uint64_t kMaxBody = 0xFFFFFFFFull - OZM_GLOBAL_HEADER_SIZE;
constexpr uint64_t kMaxTotal = 0xFFFFu;

// Rounds up to a multiple of 4: 13 gives 16, and 16 stays 16. Used for row lengths, while r8 pads
// offset tables and whole sections.
uint64_t r4(uint64_t x) { return (x + 3) & ~3ull; }
uint64_t r8(uint64_t x) { return (x + 7) & ~7ull; }

// Clamps instead of truncating, so an oversized section reports 0xFFFFFFFF rather than a small,
// plausible size.
uint32_t saturate32(uint64_t x) { return x > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(x); }

// Writes byte by byte, low byte first, so the destination may sit at any alignment. put32 and
// put64 build on it: 0x11223344 comes out as 44 33 22 11.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}
void put64(uint8_t* p, uint64_t v) {
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// A borrowed view of one model array. It stays usable only while the model keeps that array, so a
// Section must not outlive a change to the model's arrays.
struct Block {
    const void* data;
    uint64_t bytes;
};

// keywordModelSection fills all 23 slots, so adding a block there means raising this value too.
constexpr int kMaxBlocks = 23;

// The order of the add calls is the file order. Blocks follow the head back to back with no gap
// between them; where a single array needs padding, its builder includes it in the byte length.
struct Section {
    uint64_t head;  // bytes of the fixed part
    int count;
    Block blocks[kMaxBlocks];

    void add(const void* data, uint64_t bytes) { blocks[count++] = Block{data, bytes}; }
    uint64_t size() const {
        uint64_t n = head;
        for (int i = 0; i < count; ++i) n += blocks[i].bytes;
        // Only the section as a whole is padded: head and blocks adding up to 42 bytes give 48.
        // The 6 extra bytes belong to no block, so writeBlocks does not touch them.
        return r8(n);
    }
    // A null pointer is accepted for an empty block, for example the per-user arrays of a model
    // without users.
    bool complete() const {
        for (int i = 0; i < count; ++i)
            if (blocks[i].bytes != 0 && blocks[i].data == nullptr) return false;
        return true;
    }
    // Copies the blocks after the head.
    void writeBlocks(uint8_t* out) const {
        uint8_t* p = out + head;
        for (int i = 0; i < count; ++i) {
            // The test also keeps a null pointer of an empty block away from memcpy, which does
            // not allow one even for zero bytes.
            if (blocks[i].bytes != 0) memcpy(p, blocks[i].data, static_cast<size_t>(blocks[i].bytes));
            p += blocks[i].bytes;
        }
    }
};

// The offset table is padded to 8 bytes: 3 states take 12 bytes, stored as 16. Rows are padded to
// a multiple of 4 values: 10 Gaussians of dimension 13 take 2 * 10 * 16 = 320 bytes. The model's
// arrays must really hold this padding, because writeBlocks copies the full length.
Section keywordPhysicalSection(const _OZM_ModelTypeV5* b) {
    const _OZM_KeywordPhysicalStateTypeV5& s = b->keyword_physical_state;
    Section sec{OZM_V5_PHYSICAL_STATE_HEADER_SIZE, 0, {}};
    const uint64_t G = s.num_keyword_physical_states_total_gaussian;
    sec.add(s.gauss_offset, r8(4ull * s.num_keyword_physical_states));
    sec.add(s.inner_product_params, 2 * G * r4(s.num_keyword_physical_states_dimension));
    return sec;
}

// Here the weight_gconst length is padded by Gaussian count and the two matrices by dimension.
// With 5 Gaussians of dimension 13, weight_gconst takes 4 * 8 = 32 bytes, and means and invvar
// take 2 * 5 * 16 = 160 bytes each.
Section userPhysicalSection(const _OZM_ModelTypeV5* b) {
    const _OZM_UserPhysicalStateTypeV5& s = b->user_physical_state;
    Section sec{OZM_V5_PHYSICAL_STATE_HEADER_SIZE, 0, {}};
    const uint64_t Gu = s.num_user_physical_states_total_gaussian;
    const uint64_t rows = 2 * Gu * r4(s.num_user_physical_states_dimension);
    sec.add(s.gauss_offset, r8(4ull * s.num_user_physical_states));
    sec.add(s.weight_gconst, 4 * r4(Gu));
    sec.add(s.means, rows);
    sec.add(s.invvar, rows);
    return sec;
}

// Arrays with a fixed share per keyword are sized from K; those whose length varies by keyword
// take their sum from t, which must therefore come from this same body. The spells area has its
// own stored byte count. Moving an add call changes the file format.
Section keywordModelSection(const _OZM_ModelTypeV5* b, const ozm_v5_totals& t) {
    const _OZM_KeywordModelTypeV5& m = b->keyword_model;
    const uint64_t K = b->configuration.number_keywords;
    const uint64_t L = b->configuration.number_keyword_sensitivity_levels;
    Section sec{OZM_V5_KEYWORD_MODEL_HEADER_SIZE, 0, {}};
    sec.add(m.minimum_decision_lengths, 2 * K);
    sec.add(m.maximum_decision_lengths, 2 * K);
    sec.add(m.keyword_spell_lengths, 2 * K);
    sec.add(m.keyword_spells, m.keyword_spells_bytes);
    sec.add(m.locale_id_per_keywords, 2 * K);
    sec.add(m.keyword_thresholds, 2 * K * L);
    sec.add(m.rejection_confidence_thresholds, 2 * K);
    sec.add(m.number_states_per_keywords, 2 * K);
    sec.add(m.number_prev_states_per_keywords, 2 * K);
    sec.add(m.number_duration_scores_per_keywords, 2 * K);
    sec.add(m.number_end_states_per_keywords, 2 * K);
    sec.add(m.number_checkpoint_per_keywords, 2 * K);
    sec.add(m.states_per_keywords, 8 * t.states);
    sec.add(m.prev_states_per_keywords, 2 * t.prev_states);
    sec.add(m.duration_scores, 2 * t.duration_scores);
    sec.add(m.end_states, 2 * t.end_states);
    sec.add(m.checkpoints, 16 * t.checkpoints);
    sec.add(m.rejection_filler_thresholds, 2 * K);
    sec.add(m.number_filler_state_per_keyword, 2 * K);
    sec.add(m.number_physical_states_index_for_filler, 2 * t.fillers);
    sec.add(m.keyword_ends_per_keywords, 8 * K);
    // The rejection window sizes precede the threshold seeds in the file.
    sec.add(m.rejection_window_size, 2 * K);
    sec.add(m.user_threshold_seeds_per_keywords, OZM_V5_SEED_RECORD_SIZE * K);
    return sec;
}

// The association has U rows but the impostor flags have U + 1, the extra one for the background.
// With 2 users and 3 keywords that is 12 and 18 bytes. State indices, counters and thresholds are
// stored per active pair, not per possible pair: 4 pairs with 3 levels need 24 bytes of
// thresholds.
Section userModelSection(const _OZM_ModelTypeV5* b, const ozm_v5_totals& t) {
    const _OZM_UserModelTypeV5& m = b->user_model;
    const uint64_t K = b->configuration.number_keywords;
    const uint64_t U = b->configuration.number_users;
    const uint64_t Lu = b->configuration.number_user_sensitivity_levels;
    Section sec{OZM_V5_USER_MODEL_HEADER_SIZE, 0, {}};
    sec.add(m.user_spell_lengths, 2 * U);
    sec.add(m.user_spells, m.user_spells_bytes);
    sec.add(m.num_user_state_per_keyword, 2 * U * K);
    sec.add(m.user_physical_state_index_per_user, 2 * t.active_pairs);
    sec.add(m.num_impostor_state_per_keyword, 2 * (U + 1) * K);
    sec.add(m.user_physical_state_index_per_impostor, 2 * t.impostors);
    sec.add(m.update_counters, 2 * t.active_pairs);
    sec.add(m.thresholds, 2 * t.active_pairs * Lu);
    return sec;
}

// Totals and sections taken from one body at one moment. body() leaves out the global header,
// which serializeModel adds separately.
struct Layout {
    ozm_v5_totals totals;
    Section kps, ups, km, um;
    uint64_t body() const {
        return OZM_V5_HEADER_SIZE + OZM_V5_CONFIGURATION_SIZE + kps.size() + ups.size() + km.size() + um.size();
    }
};

// The totals must be computed first, since the keyword-model and user-model sections are sized
// from them.
void layoutOf(const _OZM_ModelTypeV5* b, Layout* l) {
    ozm_v5_get_totals(b, &l->totals);
    l->kps = keywordPhysicalSection(b);
    l->ups = userPhysicalSection(b);
    l->km = keywordModelSection(b, l->totals);
    l->um = userModelSection(b, l->totals);
}

// A body the writer can produce: it fits the payload field, every total fits
// the 16-bit indices that address it, and no non-empty array is missing.
bool writable(const Layout& l) {
    const ozm_v5_totals& t = l.totals;
    const uint64_t totals[] = {t.states,      t.prev_states, t.duration_scores, t.end_states,
                               t.checkpoints, t.fillers,     t.active_pairs,    t.impostors};
    // A total of 65535 passes and 65536 is refused, even when the body itself would be small
    // enough.
    for (uint64_t v : totals)
        if (v > kMaxTotal) return false;
    return l.body() <= OZM_MAX_PAYLOAD_BYTES && l.kps.complete() && l.ups.complete() && l.km.complete() && l.um.complete();
}

// Writes a physical-state section: magic (stored into the model too), the
// three counts, three zero reserved values (zeroed in the model), the arrays.
int32_t writePhysicalSection(const Section& sec, uint8_t* out, uint32_t* magic, uint32_t magicValue, uint16_t n,
                             uint16_t g, uint16_t d, uint16_t reserved[3]) {
    // Needed here because the public section writers reach this point without going through
    // writable. Refusing before the first store leaves both the output and the model untouched.
    if (!sec.complete()) return OZM_ERR_FAILURE;
    *magic = magicValue;
    put32(out, magicValue);
    put16(out + 4, n);
    put16(out + 6, g);
    put16(out + 8, d);
    // The three reserved values occupy bytes 10 to 15, directly after the counts.
    for (int i = 0; i < 3; ++i) {
        reserved[i] = 0;
        put16(out + 10 + 2 * i, 0);
    }
    sec.writeBlocks(out);
    return OZM_OK;
}

// Seven 32-bit words, 28 bytes. The reserved word is written as the model holds it, unlike the
// reserved values of the physical-state sections, which are forced to zero.
void writeHeader(const _OZM_HeaderTypeV5& h, uint8_t* out) {
    const uint32_t words[7] = {h.feature_kind,          h.configuration_offset,
                               h.keyword_physical_state_offset, h.user_physical_state_offset,
                               h.keyword_model_offset,  h.user_model_offset,
                               h.reserved};
    for (int i = 0; i < 7; ++i) put32(out + 4 * i, words[i]);
}

// Expects a Layout of this same body that has passed writable. That bounds the section sizes, so
// the 32-bit casts lose nothing, and it has already ruled out missing arrays, which is why the
// section writers' return codes are not examined.
int32_t serializeBody(_OZM_ModelTypeV5* b, const Layout& l, uint8_t* out) {
    _OZM_HeaderTypeV5& h = b->header;
    // Offsets count from the start of the body, not from the global header. Each one is the
    // previous offset plus the previous section's padded size, so they have to be set in this
    // order and before writeHeader copies them.
    h.configuration_offset = OZM_V5_HEADER_SIZE;
    h.keyword_physical_state_offset = OZM_V5_HEADER_SIZE + OZM_V5_CONFIGURATION_SIZE;
    h.user_physical_state_offset = h.keyword_physical_state_offset + static_cast<uint32_t>(l.kps.size());
    h.keyword_model_offset = h.user_physical_state_offset + static_cast<uint32_t>(l.ups.size());
    h.user_model_offset = h.keyword_model_offset + static_cast<uint32_t>(l.km.size());
    writeHeader(h, out);
    ozm_model_configuration_serializer_v5(b, out + h.configuration_offset);
    ozm_model_keyword_physical_state_serializer_v5(b, out + h.keyword_physical_state_offset);
    ozm_model_user_physical_state_serializer_v5(b, out + h.user_physical_state_offset);
    ozm_model_keyword_model_serializer_v5(b, out + h.keyword_model_offset);
    ozm_model_user_model_serializer_v5(b, out + h.user_model_offset);
    return OZM_OK;
}

// Shared by the bounded and unbounded entry points. The checks come before any store, so on an
// error neither the output nor the model has changed.
int32_t serializeModel(_OZM_ModelType* model, uint8_t* out, bool bounded, uint32_t capacity) {
    if (model == nullptr || out == nullptr) return OZM_ERR_NULL;
    if (model->model_version != OZM_MODEL_VERSION_5) return OZM_ERR_VERSION;
    _OZM_ModelTypeV5* b = &model->body.v5;
    Layout l;
    layoutOf(b, &l);
    if (!writable(l)) return OZM_ERR_FAILURE;
    const uint64_t body = l.body();
    // The sum is made in 64 bits, so it cannot wrap and slip under the capacity. When bounded is
    // false, the caller must supply a buffer of at least ozm_model_get_size bytes.
    if (bounded && body + OZM_GLOBAL_HEADER_SIZE > capacity) return OZM_ERR_FAILURE;
    // Section padding is never written explicitly; it gets its zeros from this clear, which
    // therefore has to precede the writes.
    memset(out, 0, static_cast<size_t>(body + OZM_GLOBAL_HEADER_SIZE));
    model->magic_number = OZM_MAGIC_NUMBER;
    model->payload_bytes = static_cast<uint32_t>(body);
    put32(out, model->magic_number);
    put32(out + 4, model->payload_bytes);
    put32(out + 8, model->model_version);
    return serializeBody(b, l, out + OZM_GLOBAL_HEADER_SIZE);
}

}  // namespace

extern "C" {

// Works in 64 bits and does not test whether the model can be written: a size is returned even
// when a total is too large or an array is missing. The body must not be null.
uint64_t ozm_model_get_size_v5_u64(const _OZM_ModelTypeV5* body) {
    Layout l;
    layoutOf(body, &l);
    return l.body();
}

// 0 means the size does not fit. It cannot be confused with a real size, since a body contains at
// least its header and configuration.
uint32_t ozm_model_get_size_v5(_OZM_ModelTypeV5* body) {
    const uint64_t n = ozm_model_get_size_v5_u64(body);
    return n > kMaxBody ? 0 : static_cast<uint32_t>(n);
}

// Returns 0 for a null model and the bare global header size for other versions. A body too large
// to report stays 0 instead of turning into the header size alone.
uint32_t ozm_model_get_size(_OZM_ModelType* model) {
    if (model == nullptr) return 0;
    if (model->model_version != OZM_MODEL_VERSION_5) return OZM_GLOBAL_HEADER_SIZE;
    const uint32_t body = ozm_model_get_size_v5(&model->body.v5);
    return body == 0 ? 0 : body + OZM_GLOBAL_HEADER_SIZE;
}

// This size and the configuration's are constants, so the argument is ignored and may be null.
uint32_t ozm_model_header_get_size_v5(_OZM_ModelTypeV5*) { return OZM_V5_HEADER_SIZE; }
uint32_t ozm_model_configuration_get_size_v5(_OZM_ModelTypeV5*) { return OZM_V5_CONFIGURATION_SIZE; }

// An oversized section saturates here, whereas the whole-model size functions signal the same
// condition with 0.
uint32_t ozm_model_keyword_physical_state_get_size_v5(_OZM_ModelTypeV5* body) {
    return saturate32(keywordPhysicalSection(body).size());
}

uint32_t ozm_model_user_physical_state_get_size_v5(_OZM_ModelTypeV5* body) {
    return saturate32(userPhysicalSection(body).size());
}

// Totals are computed afresh on each call, so the result follows the model's current arrays.
uint32_t ozm_model_keyword_model_get_size_v5(_OZM_ModelTypeV5* body) {
    ozm_v5_totals t;
    ozm_v5_get_totals(body, &t);
    return saturate32(keywordModelSection(body, t).size());
}

uint32_t ozm_model_user_model_get_size_v5(_OZM_ModelTypeV5* body) {
    ozm_v5_totals t;
    ozm_v5_get_totals(body, &t);
    return saturate32(userModelSection(body, t).size());
}

// The capacity of 0 is ignored because bounded is false.
int32_t ozm_model_serializer(_OZM_ModelType* model, uint8_t* out) { return serializeModel(model, out, false, 0); }

int32_t ozm_model_serializer_len(_OZM_ModelType* model, uint8_t* out, uint32_t size) {
    return serializeModel(model, out, true, size);
}

// Writes the body alone: no global header, and the model's magic number and payload length are not
// updated. Offset 0 of out is the first word of the version-5 header.
int32_t ozm_model_serializer_v5(_OZM_ModelTypeV5* body, uint8_t* out) {
    if (body == nullptr || out == nullptr) return OZM_ERR_NULL;
    Layout l;
    layoutOf(body, &l);
    if (!writable(l)) return OZM_ERR_FAILURE;
    return serializeBody(body, l, out);
}

// A fixed record of 40 bytes, written at explicit offsets so that struct padding in memory has no
// influence. Signed values keep their bit pattern: a gmap scale of -1 is stored as FF FF FF FF.
int32_t ozm_model_configuration_serializer_v5(_OZM_ModelTypeV5* body, uint8_t* out) {
    if (body == nullptr || out == nullptr) return OZM_ERR_NULL;
    const _OZM_ConfigurationTypeV5& c = body->configuration;
    put16(out + 0, c.number_keywords);
    put16(out + 2, c.number_users);
    put16(out + 4, c.number_keyword_sensitivity_levels);
    put16(out + 6, c.number_user_sensitivity_levels);
    put32(out + 8, static_cast<uint32_t>(c.keyword_gmap_scale));
    put32(out + 12, static_cast<uint32_t>(c.keyword_gmap_ratio));
    put32(out + 16, static_cast<uint32_t>(c.user_gmap_scale));
    put32(out + 20, static_cast<uint32_t>(c.user_gmap_ratio));
    put16(out + 24, static_cast<uint16_t>(c.duration_score_scale));
    put16(out + 26, c.frame_skip_rate);
    put16(out + 28, c.max_number_of_processing_frame);
    put16(out + 30, c.max_smm_buffer_size);
    put32(out + 32, c.forgetting_factor);
    put16(out + 36, c.number_active_users);
    out[38] = c.ensemble;
    out[39] = c.reserved;
    return OZM_OK;
}

// Also sets the magic and clears the reserved values in the model, so the body cannot be const.
int32_t ozm_model_keyword_physical_state_serializer_v5(_OZM_ModelTypeV5* body, uint8_t* out) {
    if (body == nullptr || out == nullptr) return OZM_ERR_NULL;
    _OZM_KeywordPhysicalStateTypeV5& s = body->keyword_physical_state;
    return writePhysicalSection(keywordPhysicalSection(body), out, &s.magic, OZM_V5_KEYWORD_PHYSICAL_STATE_MAGIC,
                                s.num_keyword_physical_states, s.num_keyword_physical_states_total_gaussian,
                                s.num_keyword_physical_states_dimension, s.reserved);
}

int32_t ozm_model_user_physical_state_serializer_v5(_OZM_ModelTypeV5* body, uint8_t* out) {
    if (body == nullptr || out == nullptr) return OZM_ERR_NULL;
    _OZM_UserPhysicalStateTypeV5& s = body->user_physical_state;
    return writePhysicalSection(userPhysicalSection(body), out, &s.magic, OZM_V5_USER_PHYSICAL_STATE_MAGIC,
                                s.num_user_physical_states, s.num_user_physical_states_total_gaussian,
                                s.num_user_physical_states_dimension, s.reserved);
}

// Computes its own totals so that it can be called without a Layout. It does not apply the 16-bit
// limit on totals or the payload limit; those belong to writable.
int32_t ozm_model_keyword_model_serializer_v5(_OZM_ModelTypeV5* body, uint8_t* out) {
    if (body == nullptr || out == nullptr) return OZM_ERR_NULL;
    ozm_v5_totals t;
    ozm_v5_get_totals(body, &t);
    const Section sec = keywordModelSection(body, t);
    // Tested before the magic is set, so a missing array leaves the model and the output as they
    // were.
    if (!sec.complete()) return OZM_ERR_FAILURE;
    _OZM_KeywordModelTypeV5& m = body->keyword_model;
    m.magic = OZM_V5_KEYWORD_MODEL_MAGIC;
    put32(out, m.magic);
    put16(out + 4, m.keyword_spells_bytes);
    put16(out + 6, m.check_point_unit_frame_length);
    put64(out + 8, m.user_defined_keyword_bit_flags);
    sec.writeBlocks(out);
    return OZM_OK;
}

// Follows the same steps as the keyword-model writer: totals, missing-array check, head fields,
// then the arrays.
int32_t ozm_model_user_model_serializer_v5(_OZM_ModelTypeV5* body, uint8_t* out) {
    if (body == nullptr || out == nullptr) return OZM_ERR_NULL;
    ozm_v5_totals t;
    ozm_v5_get_totals(body, &t);
    const Section sec = userModelSection(body, t);
    if (!sec.complete()) return OZM_ERR_FAILURE;
    _OZM_UserModelTypeV5& m = body->user_model;
    m.magic = OZM_V5_USER_MODEL_MAGIC;
    put32(out, m.magic);
    put16(out + 4, m.user_spells_bytes);
    sec.writeBlocks(out);
    return OZM_OK;
}

}  // extern "C"
