// Reader of sound-model bodies of versions 1 to 4. Every value and array is
// taken from the position the layout gives it; every read is bounded by the
// bytes the caller gave, the section offsets included (sections may overlap).
#include "model_format/ozm_decoder_v4.h"

namespace {

// Bounded walk over one section. Once a read would pass the end, `ok` turns
// false and every later read yields zero or null.
struct Reader {
    // Start of the section, not of the body, so pos and the padding up to multiples of 8 count
    // from here.
    const uint8_t* base;
    uint64_t avail;
    uint64_t pos = 0;
    // Stays false once a read has failed, so a run of reads needs only one test at its end.
    bool ok = true;

    Reader(const uint8_t* b, uint64_t a) : base(b), avail(a) {}

    // Testing n against avail first keeps avail - n from wrapping. With avail 10 and pos 6, n = 4
    // passes (6 > 6 is false) and n = 5 fails (6 > 5). A failed take leaves pos where it was, and
    // take(0) at the very end still succeeds.
    uint8_t* take(uint64_t n) {
        if (!ok || n > avail || pos > avail - n) {
            ok = false;
            return nullptr;
        }
        const uint8_t* p = base + pos;
        pos += n;
        // The record's array fields are non-const pointers, so the const is dropped here; the
        // bytes stay the caller's and must outlive the decoded model.
        return const_cast<uint8_t*>(p);
    }
    // A failed read yields 0, which looks like a stored 0; only ok tells them apart.
    uint16_t u16() {
        const uint8_t* p = take(2);
        return p ? ozm_rd_u16(p) : 0;
    }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    uint32_t u32() {
        const uint8_t* p = take(4);
        return p ? ozm_rd_u32(p) : 0;
    }
    // The zero bytes that follow an array up to a multiple of 8.
    void pad8() { take((8 - pos % 8) % 8); }
    // An array of n bytes followed by its padding.
    uint8_t* padded(uint64_t n) {
        // For n = 6 at position 0 the array ends at 6 and pad8 takes 2 more bytes. If the padding
        // is cut short, p is still returned non-null while ok turns false, so callers go by ok and
        // not by the pointer.
        uint8_t* p = take(n);
        pad8();
        return p;
    }
    // An array that runs to the end of the data.
    uint8_t* rest() { return ok ? const_cast<uint8_t*>(base + pos) : nullptr; }
};

// Next multiple of 8, for example 8 stays 8 and 9 gives 16.
inline uint64_t r8(uint64_t x) { return (x + 7) / 8 * 8; }

int32_t done(const Reader& r) { return r.ok ? OZM_OK : OZM_ERR_INVALID; }

// A filler block: the filler model section or the block inside the keyword
// model, starting at a multiple of 8 from its section's start.
int32_t decodeFiller(Reader& r, _OZM_FillerModelTypeV4* f) {
    // These seven values fill 16 bytes without gaps, which puts f5 at offset 10, off a 4-byte
    // boundary.
    f->f0 = r.u16();
    f->f1 = r.i16();
    f->f2 = r.u16();
    f->f3 = r.i16();
    f->f4 = r.u16();
    f->f5 = r.u32();
    f->f6 = r.u16();
    // Tested before the counts are used, because a short read would leave zeros that pass the sign
    // test below.
    if (!r.ok) return OZM_ERR_INVALID;
    // A count of -1 would turn into 2^64 - 1 in the casts below and spoil the size arithmetic.
    if (f->f1 < 0 || f->f3 < 0) return OZM_ERR_INVALID;
    const uint64_t x = f->f0;
    const uint64_t y = static_cast<uint64_t>(f->f1);
    const uint64_t z = static_cast<uint64_t>(f->f3);
    // 80 is a multiple of 8, so b2 starts aligned within the section without padding.
    f->b1 = r.take(80);
    f->b2 = reinterpret_cast<int16_t*>(r.padded(2 * z));
    f->b3 = reinterpret_cast<int16_t*>(r.padded(2 * z));
    // y rows of z + 8 bytes, each rounded up to 8, then 8 bytes for each of x. With x = 2, y = 3
    // and z = 5 a row is r8(13) = 16 bytes and the block is 3 * 16 + 8 * 2 = 64.
    f->b4 = r.take(y * r8(z + 8) + 8 * x);
    f->b5 = r.rest();
    return done(r);
}

// The user and impostor sections share this layout and differ only in the magic number the caller
// passes.
int32_t decodeCountedModel(const uint8_t* section, uint32_t avail, uint32_t magic, _OZM_UserModelTypeV4* m) {
    Reader r(section, avail);
    m->magic = r.u32();
    if (!r.ok) return OZM_ERR_INVALID;
    if (m->magic != magic) return OZM_ERR_INVALID;
    m->count = r.u32();
    m->value1 = r.u32();
    m->value2 = r.u32();
    // The extent of data is not derived from count: it runs to the end of the bytes given and may
    // be empty.
    m->data = r.rest();
    return done(r);
}

// Start and extent of the section at `offset` (from body + 28).
bool sectionAt(const uint8_t* body, uint32_t size, uint32_t offset, const uint8_t** start, uint32_t* avail) {
    // Summed in 64 bits: in 32 bits an offset of 0xFFFFFFFF plus 28 would wrap to 27 and look
    // valid.
    const uint64_t at = static_cast<uint64_t>(OZM_V4_HEADER_SIZE) + offset;
    // An offset exactly at the end passes with avail 0, and the section's decoder then refuses it
    // at its first read. Since at is no more than size, the remainder fits 32 bits.
    if (at > size) return false;
    *start = body + at;
    *avail = static_cast<uint32_t>(size - at);
    return true;
}

}  // namespace

extern "C" {

// Stores the offsets as read; they are compared with the body's size only in sectionAt. On a short
// header the fields that could not be read are set to 0.
int32_t ozm_model_header_decoder_v4_len(const uint8_t* body, uint32_t avail, _OZM_ModelTypeV4* model) {
    if (body == nullptr || model == nullptr) return OZM_ERR_NULL;
    Reader r(body, avail);
    _OZM_HeaderTypeV4* h = &model->header;
    h->model_type = r.u32();
    h->keyword_configuration_offset = r.u32();
    h->user_configuration_offset = r.u32();
    h->keyword_model_offset = r.u32();
    h->filler_model_offset = r.u32();
    h->user_model_offset = r.u32();
    h->impostor_model_offset = r.u32();
    return done(r);
}

int32_t ozm_model_keyword_configuration_decoder_v4_len(const uint8_t* section, uint32_t avail,
                                                       _OZM_ModelTypeV4* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    Reader r(section, avail);
    _OZM_KeywordConfigurationTypeV4* c = &model->keyword_configuration;
    c->c0 = r.u16();
    c->c1 = r.u16();
    c->c2 = r.u16();
    c->c3 = r.u16();
    c->c4 = r.u16();
    c->c5 = r.u16();
    c->c6 = r.u32();
    // The values before this come to 16 bytes, so table1 starts on a multiple of 8. With c0 = 3
    // and c3 = 5 it takes 30 bytes plus 2 of padding, and c7 follows at 48.
    c->table1 = reinterpret_cast<uint16_t*>(r.padded(2 * static_cast<uint64_t>(c->c0) * c->c3));
    c->c7 = r.u16();
    c->c8 = r.u16();
    c->c9 = r.u32();
    c->c10 = r.u32();
    c->c11 = r.u32();
    c->c12 = r.u32();
    c->c13 = r.u32();
    // The values from c7 on take 24 bytes, so table2 also starts on a multiple of 8; its length is
    // not stored here.
    c->table2 = r.rest();
    return done(r);
}

int32_t ozm_model_user_configuration_decoder_v4_len(const uint8_t* section, uint32_t avail,
                                                    _OZM_ModelTypeV4* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    Reader r(section, avail);
    _OZM_UserConfigurationTypeV4* d = &model->user_configuration;
    d->d0 = r.u16();
    d->d1 = r.u16();
    d->d2 = r.u16();
    d->d3 = r.u16();
    // Sized by d0 and d2; d1 and d3 take no part.
    d->table3 = reinterpret_cast<uint16_t*>(r.padded(2 * static_cast<uint64_t>(d->d0) * d->d2));
    d->d4 = r.u32();
    d->d5 = r.u32();
    return done(r);
}

// The count c0 must come from the same body: a stale one would shift a2 and everything behind it.
int32_t ozm_model_keyword_model_decoder_v4_len(const uint8_t* section, uint32_t avail, _OZM_ModelTypeV4* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    Reader r(section, avail);
    _OZM_KeywordModelTypeV4* k = &model->keyword_model;
    k->magic = r.u32();
    if (!r.ok) return OZM_ERR_INVALID;
    if (k->magic != OZM_V4_KEYWORD_MODEL_MAGIC) return OZM_ERR_INVALID;
    k->k0 = r.u32();
    k->k1 = r.u16();
    k->k2 = r.u16();
    k->k3 = r.u16();
    k->k4 = r.u16();
    k->k5 = r.u16();
    k->k6 = r.u32();
    k->k7 = r.u16();
    k->k8 = r.u16();
    k->k9 = r.u32();
    k->k10 = r.u16();
    // The values above end at 32 bytes, so a1 starts aligned.
    const uint64_t c0 = model->keyword_configuration.c0;
    const uint64_t n1 = k->k1, n3 = k->k3, n4 = k->k4, n5 = k->k5, n8 = k->k8;
    // None of these takes is tested alone: after the first failure the rest yield null, and the
    // test below catches it. Pointers set before the failure stay in the model.
    k->a1 = reinterpret_cast<uint16_t*>(r.padded(2 * c0));
    k->a2 = r.padded(n8);
    // Entries of 8 bytes keep the position on a multiple of 8, so a3 and a6 need no padding.
    k->a3 = r.take(8 * n1);
    k->a4 = reinterpret_cast<uint32_t*>(r.padded(4 * n3));
    k->a5 = reinterpret_cast<uint16_t*>(r.padded(2 * n4));
    k->a6 = r.take(8 * n1);
    k->a7 = reinterpret_cast<uint16_t*>(r.padded(2 * n1));
    k->a8 = reinterpret_cast<uint16_t*>(r.padded(2 * n5));
    k->a9 = reinterpret_cast<uint16_t*>(r.padded(2 * n5));
    if (!r.ok) return OZM_ERR_INVALID;
    // The same Reader goes on, so the block's padding still counts from the start of the keyword
    // model.
    return decodeFiller(r, &k->filler);
}

int32_t ozm_model_filler_model_decoder_v4_len(const uint8_t* section, uint32_t avail, _OZM_ModelTypeV4* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    Reader r(section, avail);
    return decodeFiller(r, &model->filler_model);
}

int32_t ozm_model_user_model_decoder_v4_len(const uint8_t* section, uint32_t avail, _OZM_ModelTypeV4* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    return decodeCountedModel(section, avail, OZM_V4_USER_MODEL_MAGIC, &model->user_model);
}

int32_t ozm_model_impostor_model_decoder_v4_len(const uint8_t* section, uint32_t avail,
                                                _OZM_ModelTypeV4* model) {
    if (section == nullptr || model == nullptr) return OZM_ERR_NULL;
    return decodeCountedModel(section, avail, OZM_V4_IMPOSTOR_MODEL_MAGIC, &model->impostor_model);
}

// Stops at the first section that fails and returns its code, leaving the model partly filled.
int32_t ozm_model_decoder_v4_len(const uint8_t* body, uint32_t size, _OZM_ModelTypeV4* model) {
    if (body == nullptr || model == nullptr) return OZM_ERR_NULL;
    int32_t rc = ozm_model_header_decoder_v4_len(body, size, model);
    if (rc != OZM_OK) return rc;
    typedef int32_t (*SectionDecoder)(const uint8_t*, uint32_t, _OZM_ModelTypeV4*);
    const _OZM_HeaderTypeV4& h = model->header;
    // The order is a dependency: the keyword configuration has to come before the keyword model,
    // which takes c0 from it.
    const struct {
        uint32_t offset;
        SectionDecoder decode;
    } sections[6] = {
        {h.keyword_configuration_offset, ozm_model_keyword_configuration_decoder_v4_len},
        {h.user_configuration_offset, ozm_model_user_configuration_decoder_v4_len},
        {h.keyword_model_offset, ozm_model_keyword_model_decoder_v4_len},
        {h.filler_model_offset, ozm_model_filler_model_decoder_v4_len},
        {h.user_model_offset, ozm_model_user_model_decoder_v4_len},
        {h.impostor_model_offset, ozm_model_impostor_model_decoder_v4_len},
    };
    // Each section may use the bytes up to the end of the body, not just up to the next offset.
    for (const auto& s : sections) {
        const uint8_t* start = nullptr;
        uint32_t avail = 0;
        if (!sectionAt(body, size, s.offset, &start, &avail)) return OZM_ERR_INVALID;
        rc = s.decode(start, avail, model);
        if (rc != OZM_OK) return rc;
    }
    return OZM_OK;
}

int32_t ozm_model_decoder_v4(const uint8_t* body, _OZM_ModelTypeV4* model) {
    return ozm_model_decoder_v4_len(body, OZM_MAX_PAYLOAD_BYTES, model);
}

// The bound equals the seven 4-byte reads, so only a null argument can fail here.
int32_t ozm_model_header_decoder_v4(const uint8_t* body, _OZM_ModelTypeV4* model) {
    return ozm_model_header_decoder_v4_len(body, OZM_V4_HEADER_SIZE, model);
}

// In this and the plain section forms below, the bound counts from the section's start, not from
// the body's.
int32_t ozm_model_keyword_configuration_decoder_v4(const uint8_t* section, _OZM_ModelTypeV4* model) {
    return ozm_model_keyword_configuration_decoder_v4_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

int32_t ozm_model_user_configuration_decoder_v4(const uint8_t* section, _OZM_ModelTypeV4* model) {
    return ozm_model_user_configuration_decoder_v4_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

int32_t ozm_model_keyword_model_decoder_v4(const uint8_t* section, _OZM_ModelTypeV4* model) {
    return ozm_model_keyword_model_decoder_v4_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

int32_t ozm_model_filler_model_decoder_v4(const uint8_t* section, _OZM_ModelTypeV4* model) {
    return ozm_model_filler_model_decoder_v4_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

int32_t ozm_model_user_model_decoder_v4(const uint8_t* section, _OZM_ModelTypeV4* model) {
    return ozm_model_user_model_decoder_v4_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

int32_t ozm_model_impostor_model_decoder_v4(const uint8_t* section, _OZM_ModelTypeV4* model) {
    return ozm_model_impostor_model_decoder_v4_len(section, OZM_MAX_PAYLOAD_BYTES, model);
}

}  // extern "C"
