/*
 * Packs an FstSpec into one little-endian blob. write_fst_blob first runs a cursor over all arrays
 * to fix their offsets, allocates the buffer once, then fills the header and arrays at those
 * offsets. symbol_bytes reserves the room that write_symbols fills, so the two must keep the same
 * layout. The offsets handed back can be used with blob_get32 and blob_put32 to read or change
 * single fields.
 */
#include "support/fst_writer.h"

#include <string.h>

#include "nn/frontend/fst.h"

namespace tsm_test {

namespace {

// Stores the low byte first whatever the host's byte order. The buffer is not grown, so off + 4
// must lie within it.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void putf(std::vector<uint8_t>& b, size_t off, float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    put32(b, off, v);
}
// Rounds up to a multiple of 8: 41 becomes 48, and 48 stays 48.
size_t up8(size_t v) { return (v + 7) & ~static_cast<size_t>(7); }

// A table is a 40-byte header, one 4-byte offset per symbol or spare entry, the null-terminated
// strings and the spare bytes. For "a" and "bc" without spares that is 40 + 8 + 5 = 53, rounded up
// to 56.
size_t symbol_bytes(const std::vector<std::string>& syms, int32_t spare_e, int32_t spare_b) {
    size_t used = 0;
    for (const auto& s : syms) used += s.size() + 1;
    return up8(40 + 4 * (syms.size() + spare_e) + used + spare_b);
}

// Expects zeroed memory at off: the header words after the first six, the spare offsets and the
// spare bytes are left as they are.
void write_symbols(std::vector<uint8_t>& b, size_t off, const std::vector<std::string>& syms, int32_t spare_e,
                   int32_t spare_b, bool scramble) {
    size_t used = 0;
    for (const auto& s : syms) used += s.size() + 1;
    put32(b, off, static_cast<uint32_t>(syms.size()));
    put32(b, off + 4, static_cast<uint32_t>(used));
    put32(b, off + 8, static_cast<uint32_t>(spare_e));
    put32(b, off + 12, static_cast<uint32_t>(spare_b));
    put32(b, off + 16, static_cast<uint32_t>(spare_e));
    put32(b, off + 20, static_cast<uint32_t>(spare_b));
    // Strings start behind the spare offset entries, so those must be counted here just as in
    // symbol_bytes.
    const size_t offs = off + 40, strs = offs + 4 * (syms.size() + spare_e);
    size_t pos = 0;
    for (size_t i = 0; i < syms.size(); ++i) {
        // Offsets count from the start of the string area: "a" and "bc" get 0 and 2.
        put32(b, offs + 4 * i, static_cast<uint32_t>(pos));
        for (unsigned char c : syms[i]) b[strs + pos++] = scramble ? static_cast<uint8_t>(c ^ fst_symbol_key()) : c;
        // The terminator is written as a plain zero even when the characters are scrambled.
        b[strs + pos++] = 0;
    }
}

}  // namespace

uint8_t fst_symbol_key() { return FST_SYMBOL_KEY; }

// Assembled in unsigned arithmetic, so that a high top byte is not shifted into a sign bit. The
// caller must keep offset + 4 within the blob.
int32_t blob_get32(const std::vector<uint8_t>& blob, size_t offset) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(blob[offset + i]) << (8 * i);
    return static_cast<int32_t>(v);
}

void blob_put32(std::vector<uint8_t>& blob, size_t offset, int32_t value) {
    put32(blob, offset, static_cast<uint32_t>(value));
}

std::vector<uint8_t> write_fst_blob(const FstSpec& sp, FstBlobOffsets* out) {
    // A capacity of 0 means just enough for the items given. A nonzero one must not be below the
    // item count, since the fill loops run over the items and would write into the next array.
    const int32_t scap = sp.state_capacity ? sp.state_capacity : sp.num_states;
    const int32_t acap = sp.arc_capacity ? sp.arc_capacity : static_cast<int32_t>(sp.arcs.size());
    const int32_t fcap = sp.final_capacity ? sp.final_capacity : static_cast<int32_t>(sp.finals.size());
    FstBlobOffsets o;
    // The arrays begin right after a 416-byte header.
    size_t p = 416;
    o.arcs = p; p += 20 * static_cast<size_t>(acap);
    o.states = p; p += 4 * static_cast<size_t>(scap);
    o.start_list = p; p += 4 * sp.start_list.size();
    o.finals = p; p += 4 * static_cast<size_t>(fcap);
    o.slots = p; p += 16 * sp.slots.size();
    o.nodes = p; p += 16 * static_cast<size_t>(sp.node_capacity);
    o.tokens0 = p; p += 32 * static_cast<size_t>(sp.token_capacity);
    o.tokens1 = p; p += 32 * static_cast<size_t>(sp.token_capacity);
    // The mask is the highest bucket index, so a mask of 15 gives 16 heads in each table.
    const size_t heads = static_cast<size_t>(sp.hash_mask) + 1;
    o.heads0 = p; p += 4 * heads;
    o.heads1 = p; p += 4 * heads;
    o.result_labels = p; p += 4 * static_cast<size_t>(sp.result_capacity);
    o.result_frames = p; p += 4 * static_cast<size_t>(sp.result_capacity);
    o.result_text = p;
    // The end is rounded, not the length: at p = 420 a capacity of 10 ends at 430, which rounds to
    // 432 and gives 12. This puts the symbol tables on an 8-byte boundary, and the header records
    // the raised value.
    const size_t text_cap = up8(p + sp.text_capacity) - p;
    p += text_cap;
    o.isyms = p; p += symbol_bytes(sp.isyms, sp.isym_spare_entries, sp.isym_spare_bytes);
    o.osyms = p; p += symbol_bytes(sp.osyms, sp.osym_spare_entries, sp.osym_spare_bytes);
    o.ring = p;
    // p is already a multiple of 8 here, so a capacity of 13 simply becomes 16.
    const size_t ring_cap = up8(p + sp.ring_capacity) - p;
    p += ring_cap;
    o.priors = p; p += up8(4 * static_cast<size_t>(sp.output_dim));
    o.reserved_list = p; p += up8(4 * static_cast<size_t>(sp.reserved_list_len));
    o.frame_nodes = p; p += up8(4 * static_cast<size_t>(sp.frame_capacity));
    o.end = p;

    // Whatever is not written below stays zero, including the nodes, tokens, hash heads and result
    // arrays.
    std::vector<uint8_t> b(p, 0);
    const int32_t nfinal = static_cast<int32_t>(sp.finals.size());
    const int32_t narcs = static_cast<int32_t>(sp.arcs.size());
    // These 18 words fill header bytes 0 to 71 in order, so inserting one would shift all that
    // follow.
    const int32_t words[] = {acap, scap, nfinal, fcap, 0, sp.num_states, narcs, sp.num_states, narcs,
                             sp.start_state, sp.root_state, static_cast<int32_t>(sp.start_list.size()),
                             sp.node_capacity, 0, sp.token_capacity, 0, 0, sp.hash_mask};
    for (size_t i = 0; i < sizeof(words) / sizeof(words[0]); ++i) put32(b, 4 * i, static_cast<uint32_t>(words[i]));
    putf(b, 80, sp.beam);
    putf(b, 84, sp.beam);
    put32(b, 96, static_cast<uint32_t>(sp.result_capacity));
    put32(b, 104, static_cast<uint32_t>(text_cap));
    putf(b, 108, sp.detect_threshold);
    put32(b, 128, static_cast<uint32_t>(ring_cap));
    // This word and the strings depend on the same flag; write_symbols must be given the same
    // value below.
    put32(b, 140, sp.scrambled ? 0xC001A5u : 0xC00134u);
    put32(b, 152, static_cast<uint32_t>(sp.confirm_ms));
    put32(b, 156, 1);
    put32(b, 160, static_cast<uint32_t>(sp.restart));
    put32(b, 176, static_cast<uint32_t>(sp.wait_window));
    put32(b, 196, static_cast<uint32_t>(sp.restart_factor));
    put32(b, 200, static_cast<uint32_t>(sp.mode));
    put32(b, 216, static_cast<uint32_t>(sp.output_dim));
    put32(b, 220, static_cast<uint32_t>(sp.slots.size()));
    put32(b, 224, static_cast<uint32_t>(sp.reserved_list_len));
    put32(b, 232, static_cast<uint32_t>(sp.frame_capacity));
    putf(b, 236, sp.candidate_threshold);

    // Arc lists: each state's arcs in the order given.
    std::vector<int32_t> first(scap, -1), last(scap, -1);
    // Arcs leaving one state form a linked list through their fifth word, with first holding the
    // heads and last the tails. If arcs 0 and 2 leave state 1, then first[1] is 0, arc 0 links to
    // 2 and arc 2 ends the list. Each from must lie in 0 to scap - 1, as it indexes both vectors.
    for (int32_t a = 0; a < narcs; ++a) {
        const FstArcSpec& arc = sp.arcs[a];
        const size_t at = o.arcs + 20 * static_cast<size_t>(a);
        put32(b, at, static_cast<uint32_t>(arc.ilabel));
        put32(b, at + 4, static_cast<uint32_t>(arc.olabel));
        putf(b, at + 8, arc.weight);
        put32(b, at + 12, static_cast<uint32_t>(arc.to));
        // Every arc starts as the end of its list (-1); a later arc from the same state overwrites
        // this link.
        put32(b, at + 16, 0xFFFFFFFFu);
        if (last[arc.from] >= 0)
            put32(b, o.arcs + 20 * static_cast<size_t>(last[arc.from]) + 16, static_cast<uint32_t>(a));
        else
            first[arc.from] = a;
        last[arc.from] = a;
    }
    // States without arcs, spare ones included, get -1.
    for (int32_t s = 0; s < scap; ++s) put32(b, o.states + 4 * static_cast<size_t>(s), static_cast<uint32_t>(first[s]));
    for (size_t i = 0; i < sp.start_list.size(); ++i) put32(b, o.start_list + 4 * i, static_cast<uint32_t>(sp.start_list[i]));
    for (int32_t i = 0; i < nfinal; ++i) put32(b, o.finals + 4 * static_cast<size_t>(i), static_cast<uint32_t>(sp.finals[i]));
    // Slots are 16 bytes apart, and the fourth word stays zero.
    for (size_t i = 0; i < sp.slots.size(); ++i) {
        put32(b, o.slots + 16 * i, static_cast<uint32_t>(sp.slots[i].id));
        put32(b, o.slots + 16 * i + 4, static_cast<uint32_t>(sp.slots[i].start));
        put32(b, o.slots + 16 * i + 8, static_cast<uint32_t>(sp.slots[i].end));
    }
    write_symbols(b, o.isyms, sp.isyms, sp.isym_spare_entries, sp.isym_spare_bytes, sp.scrambled);
    write_symbols(b, o.osyms, sp.osyms, sp.osym_spare_entries, sp.osym_spare_bytes, sp.scrambled);
    // Priors beyond output_dim are dropped, and missing ones stay zero.
    for (size_t i = 0; i < sp.priors.size() && i < static_cast<size_t>(sp.output_dim); ++i)
        putf(b, o.priors + 4 * i, sp.priors[i]);
    if (out) *out = o;
    return b;
}

}  // namespace tsm_test
