/*
 * Searches frame-by-frame class scores for phrases held in a weighted graph, passing tokens along
 * its arcs within a beam, and decides when a phrase is detected. fst_load_bounded checks a blob
 * and makes it the working Fst in place, so graph, tokens, paths and results share the caller's
 * buffer; fst_init must follow before decoding. fst_decode_row tracks pauses, then moves tokens
 * from the current list to the next, the two lists alternating by frame parity. Final tokens drive
 * the state from searching through candidate to detected. Slot words fill spare graph capacity
 * until fst_reset_to_initial removes them.
 */
#include "nn/frontend/fst.h"

#include <stdlib.h>
#include <string.h>

#include "nn/nn_assert.h"
#include "nn/tensor.h"
#include "platform/android_log.h"

extern "C" {
// Pause length in frames, copied from pause_count by fst_forward_once after a row. It is one
// variable for the process, so with several decoders it shows the one that ran last.
int32_t len_pause = 0;
}

namespace {

// Stands for "no hypothesis" and for a class ruled out. It is finite, so sums and comparisons with
// it stay ordinary numbers, unlike with an infinity.
constexpr float kNoScore = -1e10f;
// Epsilon arcs are followed within a frame by recursion. Each token of a
// frame may follow at most as many epsilon arcs as there are states (many
// epsilon paths into one state would otherwise multiply), and a fixed depth
// keeps the stack small.
constexpr int32_t kMaxEpsilonDepth = 256;
// Rounds of beam narrowing on a full token store before the best tokens are
// kept by rank instead.
constexpr int kMaxPruneRounds = 64;

// A message without an argument goes through "%s", so a percent sign in it is not taken as a
// format.
void log_error(const char* fmt, const char* arg) {
    if (arg)
        __android_log_print(ANDROID_LOG_ERROR, "Kelvo", fmt, arg);
    else
        __android_log_print(ANDROID_LOG_ERROR, "Kelvo", "%s", fmt);
}

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
uint64_t pad8(uint64_t v) { return (v + 7u) & ~static_cast<uint64_t>(7u); }

// The cast to unsigned makes a negative frame give 0 or 1 too: -1 gives 1.
int32_t frame_parity(int32_t frame) { return static_cast<int32_t>(static_cast<uint32_t>(frame) & 1u); }

// ---------------------------------------------------------------- layout

struct SymbolExtent {
    uint64_t entries;  // count + spare entries
    uint64_t bytes;    // whole table, padded to 8
};

// Byte offsets from the start of the blob. `end` is the first byte behind it, where
// fst_load_bounded leaves the cursor.
struct Layout {
    uint64_t arcs, states, start_list, finals, slots, nodes, tokens0, tokens1, heads0, heads1;
    uint64_t result_labels, result_frames, result_text, isyms, osyms, ring, priors, reserved_list, frame_nodes;
    uint64_t end;
};

// Reads the symbol-table header at `p` (no alignment assumed) and checks
// its counters; the extent is returned through `ext`.
bool symbol_extent(const uint8_t* p, uint64_t avail, SymbolExtent* ext) {
    if (avail < SYMBOLTABLE_HEADER_SIZE) return false;
    int32_t h[6];
    memcpy(h, p, sizeof(h));
    const int32_t count = h[0], used = h[1], init_e = h[2], init_b = h[3], spare_e = h[4], spare_b = h[5];
    if (count < 0 || used < 0 || init_e < 0 || init_b < 0 || spare_e < 0 || spare_b < 0) return false;
    if (spare_e > init_e || spare_b > init_b) return false;
    // init - spare is what was added since the table was built, so it cannot exceed what is there.
    // With count 30, init_e 10 and spare_e 8, two symbols were added and a reset goes back to 28.
    // Without this check the reset could make the count negative.
    if (count < init_e - spare_e || used < init_b - spare_b) return false;
    // Adding a symbol moves one entry from spare to used, so this sum, and with it the place of
    // the strings, stays the same over the table's life.
    ext->entries = static_cast<uint64_t>(count) + static_cast<uint64_t>(spare_e);
    const uint64_t bytes = SYMBOLTABLE_HEADER_SIZE + 4 * ext->entries + static_cast<uint64_t>(used) +
                           static_cast<uint64_t>(spare_b);
    ext->bytes = pad8(bytes);
    return ext->bytes <= avail;
}

// The offsets of every array after the header, or false when the header's
// counts are invalid or the blob does not fit in `len` bytes.
bool compute_layout(const uint8_t* base, uint64_t len, const Fst& h, Layout* L) {
    // The order of the take calls is the storage order of the blob. Changing it, or an element
    // size, moves the arrays behind it. The counters are tested for negative values first, since
    // the casts to unsigned would turn -1 into a huge size.
    const int32_t counts[] = {h.arc_capacity,    h.state_capacity,  h.start_list_len,  h.final_capacity,
                              h.slot_count,      h.node_capacity,   h.token_capacity,  h.result_capacity,
                              h.text_capacity,   h.ring_capacity,   h.output_dim,      h.reserved_list_len,
                              h.frame_capacity,  h.hash_mask};
    for (int32_t c : counts)
        if (c < 0) return false;
    // Taken in 64 bits, because adding 1 to the largest 32-bit mask would overflow.
    const uint64_t heads = static_cast<uint64_t>(h.hash_mask) + 1;
    uint64_t off = FST_HEADER_SIZE;
    auto take = [&](uint64_t* field, uint64_t bytes) {
        *field = off;
        off += bytes;
    };
    take(&L->arcs, 20ull * static_cast<uint64_t>(h.arc_capacity));
    take(&L->states, 4ull * static_cast<uint64_t>(h.state_capacity));
    take(&L->start_list, 4ull * static_cast<uint64_t>(h.start_list_len));
    take(&L->finals, 4ull * static_cast<uint64_t>(h.final_capacity));
    take(&L->slots, 16ull * static_cast<uint64_t>(h.slot_count));
    take(&L->nodes, 16ull * static_cast<uint64_t>(h.node_capacity));
    take(&L->tokens0, 32ull * static_cast<uint64_t>(h.token_capacity));
    take(&L->tokens1, 32ull * static_cast<uint64_t>(h.token_capacity));
    take(&L->heads0, 4ull * heads);
    take(&L->heads1, 4ull * heads);
    take(&L->result_labels, 4ull * static_cast<uint64_t>(h.result_capacity));
    take(&L->result_frames, 4ull * static_cast<uint64_t>(h.result_capacity));
    take(&L->result_text, static_cast<uint64_t>(h.text_capacity));
    // The arrays before this point are packed without padding, so the capacities in the header
    // must themselves add up to a multiple of 8. Three arcs take 60 bytes, for example, and need
    // another 4 from the arrays that follow.
    if (off % 8 != 0) {
        nn_assert_failed("IS_ALIGNED(buffer, 8)");
        return false;
    }
    SymbolExtent ext;
    // A symbol table's size stands in its own header, so the offset must be proved inside the blob
    // before that header can be read. The other extents follow from the Fst header alone and are
    // checked once at the end.
    if (off > len || !symbol_extent(base + off, len - off, &ext)) return false;
    take(&L->isyms, ext.bytes);
    if (off > len || !symbol_extent(base + off, len - off, &ext)) return false;
    take(&L->osyms, ext.bytes);
    take(&L->ring, static_cast<uint64_t>(h.ring_capacity));
    if (off % 8 != 0) {
        nn_assert_failed("IS_ALIGNED(buffer, 8)");
        return false;
    }
    take(&L->priors, pad8(4ull * static_cast<uint64_t>(h.output_dim)));
    take(&L->reserved_list, pad8(4ull * static_cast<uint64_t>(h.reserved_list_len)));
    take(&L->frame_nodes, pad8(4ull * static_cast<uint64_t>(h.frame_capacity)));
    L->end = off;
    return off <= len;
}

int32_t rd32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Offsets and terminators of a symbol table (strings may still be scrambled:
// NUL bytes sit where they will after restoring).
bool symbols_valid(const uint8_t* t) {
    // Works on a table that symbol_extent has accepted, as it reads the offsets and strings
    // without checking their extent again.
    const int32_t count = rd32(t), used = rd32(t + 4), spare_e = rd32(t + 16);
    const uint8_t* offsets = t + SYMBOLTABLE_HEADER_SIZE;
    const uint8_t* strings = offsets + 4 * (static_cast<uint64_t>(count) + static_cast<uint64_t>(spare_e));
    if (count == 0) return true;
    // With a NUL in the last used byte, a string that starts at an accepted offset must end within
    // the used area, which strlen and strcmp rely on later.
    if (used < 1 || strings[used - 1] != 0) return false;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t o = rd32(offsets + 4 * static_cast<uint64_t>(i));
        if (o < 0 || o >= used) return false;
    }
    return true;
}

// Graph checks that need working memory: no arc list runs in a cycle and
// no cycle is made of epsilon arcs alone. The memory is released before
// returning.
bool graph_acyclic(const Fst& h, const FstArc* arcs, const int32_t* states) {
    // Runs after blob_valid has checked the indices, so arcs and states can be followed here
    // without range tests. A failed allocation counts as a failed check.
    const int32_t ns = h.state_count, na = h.arc_count;
    // Holds the number of the state whose walk first met the arc, plus one, so that 0 means not
    // met: state 3 marks its arcs with 4. The extra element keeps the request above zero bytes for
    // a graph without arcs.
    int32_t* stamp = static_cast<int32_t*>(calloc(static_cast<size_t>(na) + 1, sizeof(int32_t)));
    uint8_t* colour = static_cast<uint8_t*>(calloc(static_cast<size_t>(ns) + 1, 1));
    // A stack of pairs: a state and the next of its arcs to try. A state is pushed once, when it
    // turns from white to grey, so ns pairs are enough.
    int32_t* stack = static_cast<int32_t*>(malloc((static_cast<size_t>(ns) + 1) * 2 * sizeof(int32_t)));
    bool ok = stamp && colour && stack;
    for (int32_t s = 0; ok && s < ns; ++s) {
        for (int32_t a = states[s]; a != -1; a = arcs[a].next_arc) {
            if (stamp[a] == s + 1) {
                ok = false;  // this state's list comes back to itself
                break;
            }
            // The rest of this list was followed to its end under an earlier state, so it need not
            // be walked again. The whole pass stays linear in states and arcs.
            if (stamp[a] != 0) break;  // joins a list already walked
            stamp[a] = s + 1;
        }
    }
    // Depth-first search over epsilon arcs; grey states are on the stack.
    for (int32_t root = 0; ok && root < ns; ++root) {
        if (colour[root]) continue;
        int32_t depth = 0;
        stack[0] = root;
        stack[1] = states[root];
        colour[root] = 1;
        while (ok && depth >= 0) {
            int32_t* top = stack + 2 * static_cast<int64_t>(depth);
            const int32_t a = top[1];
            if (a == -1) {
                colour[top[0]] = 2;
                --depth;
                continue;
            }
            // Moved on before going deeper, so that the search resumes with the following arc when
            // it comes back to this state.
            top[1] = arcs[a].next_arc;
            // An arc with an input label uses up a frame, so a cycle through it does no harm. A
            // cycle of pure epsilon arcs would bring a token back to the same state within one
            // frame.
            if (arcs[a].ilabel != 0) continue;
            const int32_t t = arcs[a].next_state;
            // A grey target is on the current path, so this arc closes a cycle. A black one has
            // been searched in full and is passed over.
            if (colour[t] == 1) {
                ok = false;
            } else if (colour[t] == 0) {
                colour[t] = 1;
                ++depth;
                stack[2 * static_cast<int64_t>(depth)] = t;
                stack[2 * static_cast<int64_t>(depth) + 1] = states[t];
            }
        }
    }
    free(stamp);
    free(colour);
    free(stack);
    return ok;
}

// Every count, index and extent that decoding trusts, checked on the bytes
// as they are before anything is written.
bool blob_valid(const uint8_t* base, uint64_t len, Layout* L) {
    // The order matters: length and alignment come before the header is read as a struct, the
    // layout before an array is touched, and the counts before the loops that they bound. The
    // graph search comes last because it follows the links without range tests.
    if (len < FST_HEADER_SIZE) return false;
    if (reinterpret_cast<uintptr_t>(base) % 8 != 0) {
        nn_assert_failed("IS_ALIGNED(buffer, 8)");
        return false;
    }
    const Fst& h = *reinterpret_cast<const Fst*>(base);
    if (!compute_layout(base, len, h, L)) return false;
    if (h.arc_count < 0 || h.arc_count > h.arc_capacity || h.state_count < 1 || h.state_count > h.state_capacity)
        return false;
    // fst_reset_to_initial drops the counts to these values, so they must not lie above the
    // current ones. At least one state has to remain.
    if (h.initial_arc_count < 0 || h.initial_arc_count > h.arc_count || h.initial_state_count < 1 ||
        h.initial_state_count > h.state_count)
        return false;
    if (h.final_count < 0 || h.final_count > h.final_capacity) return false;
    if (h.node_capacity < 1 || h.node_count < 0 || h.node_count > h.node_capacity) return false;
    // Pruning keeps capacity - 1 tokens, so a capacity of 1 would leave none.
    if (h.token_capacity < 2 || h.cur_count < 0 || h.cur_count > h.token_capacity || h.next_count < 0 ||
        h.next_count > h.token_capacity)
        return false;
    const uint64_t heads = static_cast<uint64_t>(h.hash_mask) + 1;
    // A chain is picked by state & hash_mask, which spreads over the full table if its size is a
    // power of two: mask 1023 gives 1024 heads.
    if ((heads & (heads - 1)) != 0) return false;
    if (h.ring_capacity < 1 || h.output_dim < 1) return false;
    if (h.result_len < 0 || h.result_len > h.result_capacity) return false;
    if (h.ring_read < 0 || h.ring_read >= h.ring_capacity || h.ring_write < 0 || h.ring_write >= h.ring_capacity)
        return false;
    if (h.start_state < 0 || h.start_state >= h.state_count || h.root_state < 0 || h.root_state >= h.state_count)
        return false;
    if (h.symbol_state != FST_SYMBOLS_SCRAMBLED && h.symbol_state != FST_SYMBOLS_PLAIN) return false;

    const FstArc* arcs = reinterpret_cast<const FstArc*>(base + L->arcs);
    const int32_t* states = reinterpret_cast<const int32_t*>(base + L->states);
    for (int32_t a = 0; a < h.arc_count; ++a) {
        const FstArc& arc = arcs[a];
        // Label 0 is epsilon and label l reads scores[l - 1], so labels run up to and including
        // output_dim.
        if (arc.ilabel < 0 || arc.ilabel > h.output_dim || arc.olabel < 0) return false;
        if (arc.next_state < 0 || arc.next_state >= h.state_count) return false;
        // -1 ends a list. Since the arc count and not the capacity is the limit, no list leads
        // into the spare arcs.
        if (arc.next_arc < -1 || arc.next_arc >= h.arc_count) return false;
    }
    for (int32_t s = 0; s < h.state_count; ++s)
        if (states[s] < -1 || states[s] >= h.arc_count) return false;
    const int32_t* start_list = reinterpret_cast<const int32_t*>(base + L->start_list);
    for (int32_t i = 0; i < h.start_list_len; ++i)
        if (start_list[i] < 0 || start_list[i] >= h.state_count) return false;
    const FstDynamicSlot* slots = reinterpret_cast<const FstDynamicSlot*>(base + L->slots);
    for (int32_t i = 0; i < h.slot_count; ++i) {
        // -1 marks a slot without that state; fst_add_dynamic_slot refuses such a slot.
        if (slots[i].start_state < -1 || slots[i].start_state >= h.state_count) return false;
        if (slots[i].end_state < -1 || slots[i].end_state >= h.state_count) return false;
    }
    if (!symbols_valid(base + L->isyms) || !symbols_valid(base + L->osyms)) return false;
    // fst_check_pause spells class best as label best + 1, so labels 0 to output_dim need a
    // symbol.
    if (rd32(base + L->isyms) < h.output_dim + 1) return false;
    return graph_acyclic(h, arcs, states);
}

// ---------------------------------------------------------------- decoding

bool node_valid(const Fst* f, int32_t n) { return n >= 0 && n < f->node_count; }

// The child of `parent` with output label `o`, created when absent; -1 when
// the path-node store is full.
int32_t child_node(Fst* f, int32_t parent, int32_t o) {
    // The nodes form a tree of output labels, with siblings linked in a list. Two tokens with the
    // same output history therefore share a node, and update_result_state can compare hypotheses
    // by node index alone.
    if (!node_valid(f, parent)) return -1;
    // Bounds the walk by the node count, so a damaged sibling link cannot make it endless.
    int32_t steps = 0;
    for (int32_t c = f->nodes[parent].first_child; node_valid(f, c) && steps <= f->node_count;
         c = f->nodes[c].next_sibling, ++steps)
        if (f->nodes[c].olabel == o) return c;
    if (f->node_count >= f->node_capacity) return -1;
    // Nodes are handed out in rising order and not given back before fst_init. find_frame_index
    // depends on this to tell from an index when the node was made.
    const int32_t n = f->node_count++;
    f->nodes[n].parent = parent;
    f->nodes[n].olabel = o;
    f->nodes[n].next_sibling = f->nodes[parent].first_child;
    f->nodes[n].first_child = -1;
    f->nodes[parent].first_child = n;
    // Reported when the last node is taken. This node is still good and is returned; the next new
    // label gets -1.
    if (f->node_count == f->node_capacity) nn_assert_failed("0");
    return n;
}

// Compacting the store moves tokens to other indices, which makes the old chain links useless, so
// the chains are built anew from the states.
void rebuild_chains(Fst* f) {
    clear_hashes(f, f->cur_heads);
    for (int32_t i = 0; i < f->next_count; ++i) {
        FstToken& t = f->next_tokens[i];
        const uint32_t h = static_cast<uint32_t>(t.state) & static_cast<uint32_t>(f->hash_mask);
        t.next = f->cur_heads[h];
        f->cur_heads[h] = i;
    }
}

// Order-preserving key of a float score: a larger score, a larger key.
uint32_t score_key(float v) {
    // Setting the top bit puts the positive floats above the negative ones, and inverting a
    // negative one reverses its order by magnitude. -2.0 (C0000000) gives 3FFFFFFF, -1.0
    // (BF800000) gives 407FFFFF and 1.0 (3F800000) gives BF800000.
    uint32_t u;
    memcpy(&u, &v, sizeof u);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Keeps, in their order, the `keep` tokens of highest score (earlier tokens
// first among equals). The threshold key is found by a radix selection, one
// pass per key byte, so the cost stays linear in the token count.
void keep_best_tokens(Fst* f, int32_t keep) {
    const int32_t n = f->next_count;
    if (keep >= n) return;
    FstToken* t = f->next_tokens;
    uint32_t prefix = 0, mask = 0;
    int32_t rank = keep;  // the threshold is the rank-th largest key among those matching the prefix
    int32_t above = 0;    // tokens with a key above the threshold
    // A pass fixes one byte of the threshold, highest first, by counting the keys that match the
    // bytes fixed so far. With keep 5 and bucket counts 2, 2 and 4 from the top, rank falls from 5
    // to 3 to 1 and `above` reaches 4, so the threshold lies in the third bucket.
    for (int shift = 24; shift >= 0; shift -= 8) {
        int32_t hist[256] = {0};
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t k = score_key(t[i].score);
            if ((k & mask) == prefix) ++hist[(k >> shift) & 0xFFu];
        }
        int32_t b = 255;
        while (b > 0 && hist[b] < rank) {
            rank -= hist[b];
            above += hist[b];
            --b;
        }
        prefix |= static_cast<uint32_t>(b) << shift;
        mask |= 0xFFu << shift;
    }
    // Places left for tokens that tie with the threshold: with keep 5 and 4 tokens above it, the
    // first tying token stays and the rest go. Exactly `keep` tokens remain.
    int32_t equal_left = keep - above, w = 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t k = score_key(t[i].score);
        const bool take = k > prefix || (k == prefix && equal_left > 0);
        if (!take) continue;
        if (k == prefix) --equal_left;
        if (w != i) token_copy(&t[w], &t[i]);
        ++w;
    }
    f->next_count = w;
}

// Narrows the beam until the store has room. When a round cannot move the
// floor (a beam of 0, or a step lost in the floor's precision) or after
// kMaxPruneRounds rounds, the best capacity - 1 tokens are kept instead.
void prune_tokens(Fst* f) {
    // Must end with at least one free place, because add_to_tokens stores a token before it looks
    // at the count.
    for (int round = 0; f->next_count >= f->token_capacity; ++round) {
        const float step = 0.2f * f->beam;
        // The floor rises by as much as the beam shrinks, so their sum, the top of the beam, stays
        // put. Beam 10 with floor -10 becomes beam 8 with floor -8, then 6.4 with -6.4.
        const float floor = f->prune_floor + step;
        // Written as a negated comparison so that a NaN floor also ends the rounds.
        if (round == kMaxPruneRounds || !(floor > f->prune_floor)) {
            keep_best_tokens(f, f->token_capacity - 1);
            break;
        }
        f->prune_floor = floor;
        f->beam -= step;
        int32_t w = 0;
        for (int32_t i = 0; i < f->next_count; ++i)
            if (f->next_tokens[i].score >= f->prune_floor) {
                if (w != i) token_copy(&f->next_tokens[w], &f->next_tokens[i]);
                ++w;
            }
        f->next_count = w;
    }
    rebuild_chains(f);
}

// Stores a token in the list of the next frame, with at most one token per state: a second arrival
// in the same state replaces the first or is dropped.
void add_to_tokens(Fst* f, const FstToken& tok) {
    if (tok.path_node < 0) {
        nn_assert_failed("path_index >= 0");
        return;
    }
    const uint32_t h = static_cast<uint32_t>(tok.state) & static_cast<uint32_t>(f->hash_mask);
    int32_t steps = 0;
    for (int32_t i = f->cur_heads[h]; i >= 0 && i < f->next_count && steps < f->next_count;
         i = f->next_tokens[i].next, ++steps) {
        FstToken& old = f->next_tokens[i];
        if (old.state != tok.state) continue;
        // Compares score per unit of length without dividing, so a length of 0 is no trouble. A
        // score of -6 over length 4 beats -4 over length 2, since -6 * 2 = -12 is above -4 * 4 =
        // -16.
        if (tok.score * static_cast<float>(old.length) > old.score * static_cast<float>(tok.length)) {
            // The assignment overwrites the link as well. The token keeps its place in the store,
            // so its chain link has to be put back.
            const int32_t chain = old.next;
            old = tok;
            old.next = chain;
            if (tok.score * static_cast<float>(f->best_length) > f->best_score * static_cast<float>(tok.length)) {
                f->best_score = tok.score;
                f->best_length = tok.length;
            }
        }
        return;
    }
    const int32_t n = f->next_count;
    // There is room for this write: the count starts a frame at 0, and pruning brings it below the
    // capacity whenever it gets there.
    f->next_tokens[n] = tok;
    f->next_tokens[n].next = f->cur_heads[h];
    f->cur_heads[h] = n;
    f->next_count = n + 1;
    if (tok.score > f->best_score) {
        f->best_score = tok.score;
        f->best_length = tok.length;
    }
    // Pruning narrows the beam; while the store has room, each newly stored token widens it again
    // by a fifth until it reaches 80% of its initial value. From 6.4 with an initial 10 it goes to
    // 7.68 and then 9.216, and stops there.
    if (f->next_count >= f->token_capacity)
        prune_tokens(f);
    else if (0.8f * f->initial_beam > f->beam)
        f->beam = f->beam * 1.2f;
}

// Calls itself by way of follow_arc for epsilon arcs. `budget` is shared by the whole expansion of
// one token, while `depth` counts the current chain.
void expand_token(Fst* f, const FstToken& tok, const float* scores, int32_t depth, int32_t* budget);

// Moves a token over one step: input label l, output label o, target state t and weight w. Also
// used for staying in a state, with the state itself as target.
void follow_arc(Fst* f, const FstToken& tok, int32_t l, int32_t o, int32_t t, float w, const float* scores,
                int32_t depth, int32_t* budget) {
    float score = tok.score, secondary = tok.secondary;
    int32_t length = tok.length;
    if (l != 0) {
        score += scores[l - 1];
        // Label 1 is the blank. It adds its score but no length, so a token's length counts its
        // non-blank frames and the average taken later is spread over those alone. `secondary`
        // adds the prior back to the score, the reverse of what normilze_by_priors does.
        if (l != 1) {
            length += 1;
            secondary += scores[l - 1] + f->priors[l - 1];
        }
    }
    const float total = score + w;
    // The negated form drops a NaN total as well.
    if (!(total > f->prune_floor)) return;
    int32_t node = tok.path_node;
    if (o != 0) {
        node = child_node(f, node, o);
        if (node < 0) return;  // the path-node store is full: the token is dropped
    }
    FstToken next = {t, total, secondary, tok.start_frame, length, node, -1, l};
    // An epsilon step into a state that is not final is followed at once and leaves no token
    // there. One into a final state is stored, so that update_result_state can find it.
    if (l == 0 && !fst_is_final_state(f, t)) {
        next.last_label = 0;
        // At either limit this path is dropped, since nothing was stored for it.
        if (depth < kMaxEpsilonDepth && *budget > 0) {
            *budget -= 1;
            expand_token(f, next, scores, depth + 1, budget);
        }
        return;
    }
    add_to_tokens(f, next);
}

// A token can go on in three ways: over an arc of its state, by repeating its last label in place,
// or by taking a blank in place. The tests on the state and the step count bound the walk.
void expand_token(Fst* f, const FstToken& tok, const float* scores, int32_t depth, int32_t* budget) {
    const int32_t s = tok.state;
    if (s < 0 || s >= f->state_count) return;
    int32_t steps = 0;
    for (int32_t a = f->states[s]; a >= 0 && a < f->arc_count && steps <= f->arc_count;
         a = f->arcs[a].next_arc, ++steps) {
        const FstArc arc = f->arcs[a];
        if (arc.ilabel < 0 || arc.ilabel > f->output_dim) continue;
        follow_arc(f, tok, arc.ilabel, arc.olabel, arc.next_state, arc.weight, scores, depth, budget);
    }
    // Staying on the same label costs its score for this frame but emits nothing. A last label of
    // 0, left by an epsilon step, permits neither this nor the blank below.
    if (tok.last_label > 0 && tok.last_label <= f->output_dim)
        follow_arc(f, tok, tok.last_label, 0, s, 0.0f, scores, depth, budget);
    // A token that already ends in a blank was carried on by the repeat above, so it is left out
    // here; otherwise the blank would be tried twice.
    if (tok.last_label != 0 && tok.last_label != 1) {
        const float score = tok.score + scores[0];
        if (score > f->prune_floor) {
            FstToken blank = tok;
            blank.score = score;
            // With the blank as last label, the token can later take the same label again as a new
            // symbol instead of a repetition.
            blank.last_label = 1;
            add_to_tokens(f, blank);
        }
    }
}

// The final hypothesis `node` becomes the candidate.
void take_candidate(Fst* f, float best, int32_t start, int32_t duration, int32_t frame, int32_t node) {
    f->candidate_score = best;
    // The peak restarts with the new candidate, so the score of a replaced one is not carried
    // over.
    f->best_candidate_score = best;
    f->candidate_start = start;
    f->candidate_duration = duration;
    f->candidate_frame = frame;
    f->candidate_node = node;
}

// Runs after the tokens were expanded and before the lists are swapped, so the new frame's tokens
// are still in next_tokens. It picks the final token with the best average score and moves the
// detection state on with it.
void update_result_state(Fst* f) {
    if (f->done != 0 || f->state == FST_STATE_FINISHED || f->state == FST_STATE_DETECTED) return;
    const int32_t frame = f->frame_index;
    float best = kNoScore;
    int32_t start = -1, node = -1, duration = -1;
    bool found = false;
    for (int32_t i = 0; i < f->next_count; ++i) {
        const FstToken& t = f->next_tokens[i];
        if (!fst_is_final_state(f, t.state)) continue;
        const float avg = t.score / static_cast<float>(t.length);
        // The first final token is taken whatever its score; later ones must be strictly better,
        // so the earlier one wins a tie.
        if (!found || avg > best) {
            found = true;
            best = avg;
            start = t.start_frame;
            node = t.path_node;
            duration = static_cast<int32_t>(static_cast<int64_t>(frame) - t.start_frame);
        }
    }
    if (!found) best = kNoScore;
    f->best_final_score = best;

    if (f->state == FST_STATE_SEARCHING) {
        // Passing the threshold opens a candidate but detects nothing yet. The earliest detection
        // is in a later frame.
        if (best > f->candidate_threshold) {
            take_candidate(f, best, start, duration, frame, node);
            f->state = FST_STATE_CANDIDATE;
        }
        return;
    }
    if (f->state != FST_STATE_CANDIDATE) return;
    const int64_t since = static_cast<int64_t>(frame) - f->candidate_frame;
    // Without a window the candidate's score and times follow the best final token frame by frame.
    if (f->wait_window == 0) {
        f->candidate_score = best;
        if (best > f->best_candidate_score) f->best_candidate_score = best;
        f->candidate_frame = frame;
        f->candidate_duration = duration;
        f->candidate_start = start;
        // A frame lasts 20 ms. With confirm_ms 1000, frame 50 gives exactly 1000 and is too early;
        // frame 51 is the first that can detect.
        if (static_cast<int64_t>(frame) * 20 > f->confirm_ms && best > f->candidate_threshold) {
            f->state = FST_STATE_DETECTED;
            f->done = 1;
        }
        return;
    }
    const int64_t window = f->wait_window;
    // The same node means the same output labels. Its score may still be updated within the
    // window, but candidate_frame stays, so a phrase that goes on being heard does not postpone
    // its own detection.
    if (node == f->candidate_node) {
        if (since <= window) {
            f->candidate_score = best;
            f->candidate_start = start;
            if (best > f->best_candidate_score) {
                f->best_candidate_score = best;
                f->candidate_duration = duration;
            }
        }
    } else if (best > f->candidate_threshold && (since <= window || best > f->candidate_score)) {
        // Within the window a different phrase needs to pass the threshold; after it, it must also
        // beat the candidate. Taking it sets candidate_frame to this frame, so the wait starts
        // over.
        take_candidate(f, best, start, duration, frame, node);
    }
    // Both limits are in milliseconds. A window of 15 frames gives 300, which is first exceeded 16
    // frames after the candidate (320). A candidate averaging -1.3 or less waits for confirm_ms
    // instead.
    const int64_t limit = f->candidate_score <= -1.3f ? static_cast<int64_t>(f->confirm_ms) : window * 20;
    if ((static_cast<int64_t>(frame) - f->candidate_frame) * 20 > limit && f->candidate_score > f->candidate_threshold) {
        f->state = FST_STATE_DETECTED;
        // The reported score is the candidate's peak and not its latest value.
        f->candidate_score = f->best_candidate_score;
        f->done = 1;
        build_recognition_result(f, f->candidate_node);
    }
}

// Ids are not required to be unique; the first slot with the id is used.
const FstDynamicSlot* find_slot(const Fst* f, int32_t id) {
    for (int32_t i = 0; i < f->slot_count; ++i)
        if (f->slots[i].id == id) return &f->slots[i];
    return nullptr;
}

// The last arc of state s's list, or -1 when it has none.
int32_t last_arc(const Fst* f, int32_t s) {
    int32_t a = f->states[s], steps = 0;
    if (a < 0 || a >= f->arc_count) return -1;
    while (f->arcs[a].next_arc >= 0 && f->arcs[a].next_arc < f->arc_count && steps++ <= f->arc_count)
        a = f->arcs[a].next_arc;
    return a;
}

// Appends an arc to state s's list; -1 when the arc store is full.
int32_t append_arc(Fst* f, int32_t s, int32_t ilabel, int32_t olabel, int32_t next_state) {
    if (f->arc_count >= f->arc_capacity) {
        log_error("ERROR: Not enough empty arcs", nullptr);
        return -1;
    }
    // fst_set_arc ends the new arc with -1, and it is not linked yet, so last_arc still finds the
    // old tail. Appending at the tail leaves the order of the existing arcs as it was.
    const int32_t a = f->arc_count++;
    fst_set_arc(f, a, ilabel, olabel, next_state);
    const int32_t tail = last_arc(f, s);
    if (tail >= 0) {
        f->arcs[tail].next_arc = a;
    } else {
        // A state without arcs in use starts its list with this one.
        nn_check(f->states[s] == -1, "fst->states[start_state] == -1");
        f->states[s] = a;
    }
    return a;
}

}  // namespace

extern "C" {

int32_t fst_struct_size(void) { return FST_HEADER_SIZE; }

// Nothing is written unless the whole blob passes blob_valid; on failure the cursor stays where it
// was. After success the header holds addresses into the buffer, so the buffer must not be moved
// or released while the Fst is in use.
Fst* fst_load_bounded(uint8_t** cursor, size_t len) {
    if (!cursor || !*cursor) return nullptr;
    uint8_t* base = *cursor;
    Layout L;
    if (!blob_valid(base, static_cast<uint64_t>(len), &L)) return nullptr;
    Fst* f = reinterpret_cast<Fst*>(base);
    f->arcs = reinterpret_cast<FstArc*>(base + L.arcs);
    f->states = reinterpret_cast<int32_t*>(base + L.states);
    f->start_list = reinterpret_cast<int32_t*>(base + L.start_list);
    f->finals = reinterpret_cast<int32_t*>(base + L.finals);
    f->slots = reinterpret_cast<FstDynamicSlot*>(base + L.slots);
    f->nodes = reinterpret_cast<FstPathNode*>(base + L.nodes);
    f->tokens0 = reinterpret_cast<FstToken*>(base + L.tokens0);
    f->tokens1 = reinterpret_cast<FstToken*>(base + L.tokens1);
    f->cur_tokens = f->tokens0;
    f->next_tokens = f->tokens1;
    f->heads0 = reinterpret_cast<int32_t*>(base + L.heads0);
    f->heads1 = reinterpret_cast<int32_t*>(base + L.heads1);
    f->cur_heads = f->heads1;
    f->result_labels = reinterpret_cast<int32_t*>(base + L.result_labels);
    f->result_frames = reinterpret_cast<int32_t*>(base + L.result_frames);
    f->result_text = reinterpret_cast<char*>(base + L.result_text);
    uint8_t* c = base + L.isyms;
    // The strings are restored in place, so the state is then set to plain; loading the same
    // buffer again would otherwise scramble them anew.
    const int32_t restore = f->symbol_state == FST_SYMBOLS_SCRAMBLED ? 1 : 0;
    // The call moves `c` behind the first table, which is where the second one starts. The two
    // calls cannot be swapped.
    f->isyms = symboltable_new(&c, restore);
    f->osyms = symboltable_new(&c, restore);
    f->symbol_state = FST_SYMBOLS_PLAIN;
    f->ring = reinterpret_cast<char*>(base + L.ring);
    f->priors = reinterpret_cast<float*>(base + L.priors);
    f->reserved_list = reinterpret_cast<int32_t*>(base + L.reserved_list);
    f->frame_nodes = reinterpret_cast<int32_t*>(base + L.frame_nodes);
    *cursor = base + L.end;
    return f;
}

// With this length the extent tests cannot fail, so the caller must know that the blob is
// complete.
Fst* fst_load(uint8_t** cursor) { return fst_load_bounded(cursor, SIZE_MAX); }

// An empty chain is -1, because 0 is the index of a token.
void clear_hashes(Fst* fst, int32_t* heads) {
    const uint64_t n = static_cast<uint64_t>(fst->hash_mask) + 1;
    for (uint64_t i = 0; i < n; ++i) heads[i] = -1;
}

void token_copy(FstToken* dst, const FstToken* src) { memcpy(dst, src, sizeof(FstToken)); }

// Starts a new search on the loaded graph and forgets paths, tokens and an earlier detection. The
// graph and the words added to it stay. A changed start_state takes effect here.
void fst_init(Fst* f) {
    // Node 0 is the root of the path tree and stands for "nothing output yet". Paths are read back
    // up to it, and it is left out of the result.
    f->nodes[0].parent = -1;
    f->nodes[0].olabel = 0;
    f->nodes[0].next_sibling = -1;
    f->nodes[0].first_child = -1;
    f->node_count = 1;
    f->frame_index = 0;
    f->candidate_node = -1;
    f->beam = f->initial_beam;
    // Frame 0 has even parity, for which fst_forward_once reads tokens0. The first token has to be
    // put there.
    f->cur_tokens = f->tokens0;
    f->next_tokens = f->tokens1;
    // The last label 1 makes the token look as if a blank came before, so it can wait in the start
    // state while blanks go by.
    FstToken first = {f->start_state, 0.0f, 0.0f, 0, 0, 0, -1, 1};
    f->cur_tokens[0] = first;
    f->cur_count = 1;
    f->next_count = 0;
    f->cur_heads = f->heads0;
    clear_hashes(f, f->heads0);
    f->best_final_score = kNoScore;
    f->candidate_score = kNoScore;
    f->best_candidate_score = kNoScore;
    f->reserved4 = kNoScore;
    f->candidate_start = -1;
    f->ring_read = 0;
    f->ring_write = 0;
    f->best_score = 0.0f;
    f->best_length = -1;
    f->candidate_duration = -1;
    f->state = FST_STATE_SEARCHING;
    f->done = 0;  // cleared too: a detection would otherwise block every later one
    // The first token has score 0 and must lie above the floor to be expanded in frame 0.
    f->prune_floor = -f->beam;
    f->smoothed_blank = 0.0f;
    f->candidate_frame = -1;
    // The frame-to-node list holds frame_capacity entries.
    for (int32_t i = 0; i < f->frame_capacity; ++i) f->frame_nodes[i] = -1;
}

// Class 0 is set after the loop, so its own prior has no effect and the blank costs nothing.
void normilze_by_priors(Fst* f, float* scores) {
    for (int32_t i = 0; i < f->output_dim; ++i) scores[i] -= f->priors[i];
    scores[0] = 0.0f;
}

// Finds the best class of the row, counts pause frames and records what was heard as text in a
// ring.
void fst_check_pause(Fst* f, const float* scores, int32_t n) {
    // Stays -1 when no score is above kNoScore. The frame then counts as no pause, and label 0 is
    // spelled below.
    int32_t best = -1;
    float best_value = kNoScore;
    for (int32_t i = 0; i < n; ++i)
        if (scores[i] > best_value) {
            best_value = scores[i];
            best = i;
        }
    f->best_class = best;
    const bool pause = f->mode == FST_MODE_TWO_BLANKS ? (best == 0 || best == 1) : best == 0;
    if (pause) {
        if (f->pause_count < INT32_MAX) f->pause_count += 1;
    } else {
        f->pause_count = 0;
    }
    // The first two frames of a pause still write their symbol; from the third on the ring is left
    // alone, so a long silence does not push the text out.
    if (f->pause_count > 2) return;
    for (const char* c = symboltable_spell(f->isyms, best + 1); *c; ++c) {
        f->ring[f->ring_write] = *c;
        f->ring_write = f->ring_write + 1 >= f->ring_capacity ? 0 : f->ring_write + 1;
        // When the write position catches up with the read position, the oldest character is given
        // up. Equal positions thus mean empty, and a ring of 8 holds 7 characters.
        if (f->ring_write == f->ring_read) f->ring_read = f->ring_read + 1 >= f->ring_capacity ? 0 : f->ring_read + 1;
    }
}

// 50 pause frames give 1000 ms. The product is formed in 64 bits and capped, because the frame
// count itself may reach the largest int32_t.
int32_t fst_get_pause_duration(const Fst* f) {
    const int64_t ms = static_cast<int64_t>(f->pause_count) * 20;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

// `out` needs n + 1 bytes, as the NUL comes on top. Copying starts at the oldest character, so a
// small n loses the newest ones. The ring is left as it was.
void fst_get_in_chars(const Fst* f, char* out, int32_t n) {
    int32_t w = 0;
    for (int32_t r = f->ring_read; r != f->ring_write && w < n; r = r + 1 >= f->ring_capacity ? 0 : r + 1)
        out[w++] = f->ring[r];
    out[w] = '\0';
}

// Decodes one row. The tokens of the current list are expanded into the next one, the result state
// is updated, and only then do the lists change roles and the frame number advance.
void fst_forward_once(Fst* f, float* scores, int32_t restart) {
    const int32_t frame = f->frame_index;
    // The number of nodes before this frame. Nodes made during it get indices from here on, from
    // which find_frame_index works out their frame.
    if (frame >= 0 && frame < f->frame_capacity) f->frame_nodes[frame] = f->node_count;
    const int32_t cur = frame_parity(frame);
    // Chosen by parity, so token store and chain heads belong together whatever the pointers held
    // before: an even frame reads tokens0 and writes tokens1 with heads1.
    f->cur_tokens = cur ? f->tokens1 : f->tokens0;
    f->next_tokens = cur ? f->tokens0 : f->tokens1;
    f->cur_heads = cur ? f->heads0 : f->heads1;
    clear_hashes(f, f->cur_heads);
    f->next_count = 0;
    f->best_score = kNoScore;

    // Adds a fresh token in state 0 so that a phrase can begin at any frame. It goes into the next
    // list and is first expanded in the following frame. Its score comes from the smoothed blank
    // of the frames before this one, which is why this block stands above the update.
    if ((restart & 1) && f->restart) {
        FstToken t = {0, static_cast<float>(static_cast<double>(f->smoothed_blank) * f->restart_factor),
                      0.0f, frame, 0, 0, -1, 1};
        add_to_tokens(f, t);
    }
    float blank = scores[0];
    if (f->mode == FST_MODE_TWO_BLANKS && f->output_dim > 1 && scores[1] > blank) blank = scores[1];
    // The first frame sets the average; later ones move it by a fifth. An average of -1.0 and a
    // blank of -0.5 give -0.8 - 0.1 = -0.9.
    if (frame == 0)
        f->smoothed_blank = blank;
    else
        f->smoothed_blank = static_cast<float>(0.8 * static_cast<double>(f->smoothed_blank) + 0.2 * static_cast<double>(blank));

    const int32_t count = f->cur_count;
    for (int32_t i = 0; i < count && i < f->token_capacity; ++i) {
        const FstToken tok = f->cur_tokens[i];
        int32_t budget = f->state_count;
        // The floor may have risen during this frame, when a full store was pruned, so tokens that
        // passed in the last frame are tested again.
        if (tok.score > f->prune_floor) expand_token(f, tok, scores, 0, &budget);
    }
    update_result_state(f);
    len_pause = f->pause_count;

    // Scores add up over the frames, so the floor has to move with the best one: best -12 and beam
    // 10 give -22 for the next frame.
    f->prune_floor = f->best_score - f->beam;
    FstToken* t = f->cur_tokens;
    f->cur_tokens = f->next_tokens;
    f->next_tokens = t;
    f->cur_count = f->next_count;
    // Stops at the largest value instead of overflowing into a negative frame number.
    if (f->frame_index < INT32_MAX) f->frame_index += 1;
}

// A NaN is the one value that differs from itself. A single one turns the row into a sure blank:
// class 0 gets 0 and the others kNoScore. Returns 1 when the row was rewritten.
int32_t fst_silence_unscored_row(const Fst* f, float* scores) {
    bool unscored = false;
    for (int32_t i = 0; i < f->output_dim && !unscored; ++i) unscored = scores[i] != scores[i];
    if (!unscored) return 0;
    scores[0] = 0.0f;
    for (int32_t i = 1; i < f->output_dim; ++i) scores[i] = kNoScore;
    return 1;
}

// The row is repaired first, since both later steps read it. The pause count must be updated
// before fst_forward_once publishes it in len_pause.
void fst_decode_row(Fst* f, float* scores) {
    fst_silence_unscored_row(f, scores);
    fst_check_pause(f, scores, f->output_dim);
    fst_forward_once(f, scores, 1);
}

// Returns 1 without reading the row once a detection stands, and 0 when the row was decoded.
int32_t fst_forward_score(Fst* f, float* scores) {
    if (f->state == FST_STATE_FINISHED || f->state == FST_STATE_DETECTED) return 1;
    fst_decode_row(f, scores);
    return 0;
}

// Decodes the rows of a two-dimensional tensor and marks them as used by setting its row count to
// 0. On a return of 1 the rows are left in place. The scores are modified when a row holds a NaN.
int32_t fst_forward(Fst* f, Tensor* input) {
    if (!nn_check(input && input->ndim == 2, "input->ndim == 2")) return 1;
    if (f->state == FST_STATE_FINISHED || f->state == FST_STATE_DETECTED) return 1;
    // Rows are read as output_dim floats each.
    if (!nn_check(input->data && input->elem_size == 4 && input->dims[1] >= f->output_dim &&
                      input->strides[0] >= 4 * f->output_dim && input->rows <= input->dims[0],
                  "DIM_W(input) >= fst->output_dim"))
        return 1;
    const int32_t rows = input->rows;
    for (int32_t r = 0; r < rows; ++r) {
        float* scores = reinterpret_cast<float*>(static_cast<uint8_t*>(input->data) +
                                                 static_cast<int64_t>(r) * input->strides[0]);
        // A negative start value makes the decoder skip that many rows: from -3, three rows pass
        // undecoded and the fourth is frame 0.
        if (f->frame_index < 0) {
            f->frame_index += 1;
            continue;
        }
        // A detection inside the batch does not stop the loop. The remaining rows are still
        // decoded, while update_result_state leaves the detected state alone.
        fst_decode_row(f, scores);
    }
    input->rows = 0;
    return 0;
}

// Returns the first frame that began with the node already present, one after the frame that made
// it. With frame_nodes 1, 1, 3, nodes 1 and 2 were made in frame 1 and give 2. A node from the
// current frame is not found and gives last + 1, by the same count.
int32_t find_frame_index(const Fst* f, int32_t node) {
    const int32_t last = f->frame_index;
    for (int32_t i = 0; i <= last && i < f->frame_capacity; ++i)
        if (f->frame_nodes[i] > node) return i;
    return last < INT32_MAX ? last + 1 : last;
}

void build_recognition_result(Fst* f, int32_t node) {
    int32_t n = 0;
    // Walks from the last label up to the root. If the path is longer than result_capacity, the
    // earliest labels are the ones left out.
    for (int32_t c = node; node_valid(f, c) && c != 0 && n < f->result_capacity; c = f->nodes[c].parent) {
        f->result_labels[n] = f->nodes[c].olabel;
        f->result_frames[n] = find_frame_index(f, c);
        ++n;
    }
    // The walk collected the labels from last to first; labels and frames are reversed together so
    // that they stay paired.
    for (int32_t i = 0, j = n - 1; i < j; ++i, --j) {
        int32_t t = f->result_labels[i];
        f->result_labels[i] = f->result_labels[j];
        f->result_labels[j] = t;
        t = f->result_frames[i];
        f->result_frames[i] = f->result_frames[j];
        f->result_frames[j] = t;
    }
    f->result_len = n;
}

// Joins the symbols of the result labels into result_text, with no separator or other markup
// between them. Needs build_recognition_result to have run; without a candidate or labels the text
// is empty.
char* fst_build_result_in_json(Fst* f) {
    if (f->text_capacity < 1 || !f->result_text) return f->result_text;
    char* text = f->result_text;
    text[0] = '\0';
    if (f->candidate_node < 0 || f->result_len < 1) return text;
    int64_t used = 0;
    const int32_t n = f->result_len < f->result_capacity ? f->result_len : f->result_capacity;
    for (int32_t i = 0; i < n; ++i) {
        const char* s = symboltable_spell(f->osyms, f->result_labels[i]);
        const int64_t len = static_cast<int64_t>(strlen(s));
        // The 1 is for the NUL. The first symbol that does not fit ends the text, so no symbol is
        // cut in half.
        if (used + len + 1 > f->text_capacity) break;
        memcpy(text + used, s, static_cast<size_t>(len) + 1);
        used += len;
    }
    return text;
}

int32_t fst_is_final_state(const Fst* f, int32_t s) {
    for (int32_t i = 0; i < f->final_count; ++i)
        if (f->finals[i] == s) return 1;
    return 0;
}

// Accepts a state from the start list alone and returns 0 for others, leaving the old one. The
// running search is not affected; fst_init reads the value.
int32_t fst_set_starting_state(Fst* f, int32_t s) {
    for (int32_t i = 0; i < f->start_list_len; ++i)
        if (f->start_list[i] == s) {
            f->start_state = s;
            return 1;
        }
    return 0;
}

int32_t fst_set_starting_state_to_root(Fst* f) {
    f->start_state = f->root_state;
    return 1;
}

// -1 is returned both for an unknown id and for a slot that has no start state.
int32_t fst_get_dynamic_start_state(const Fst* f, int32_t id) {
    const FstDynamicSlot* s = find_slot(f, id);
    return s ? s->start_state : -1;
}

int32_t fst_get_dynamic_end_state(const Fst* f, int32_t id) {
    const FstDynamicSlot* s = find_slot(f, id);
    return s ? s->end_state : -1;
}

// Leaves the arc unlinked with its next_arc at -1. Used on an arc already in a list, it would cut
// off the arcs behind it.
void fst_set_arc(Fst* f, int32_t a, int32_t ilabel, int32_t olabel, int32_t next_state) {
    if (a < 0 || a >= f->arc_capacity) return;
    FstArc& arc = f->arcs[a];
    arc.ilabel = ilabel;
    arc.olabel = olabel;
    arc.weight = 0.0f;
    arc.next_state = next_state;
    arc.next_arc = -1;
}

// Enters the word letter by letter as a path from start to end, sharing what is already there.
// With "ON" present, "OFF" reuses the O and adds two states and three arcs: F, F and an epsilon
// arc to the end that carries the output label.
int32_t fst_add_dynamic_arc(Fst* f, int32_t id, int32_t start, int32_t end, const char* word, int32_t olabel) {
    (void)id;
    if (!word || !word[0]) return 0;  // an empty word would make the slot match nothing
    if (start < 0 || start >= f->state_count || end < 0 || end >= f->state_count) return 0;
    int32_t cur = start;
    const char* p = word;
    int32_t label = 0;
    // Shared prefix: follow the arcs that already spell the word.
    while (*p) {
        label = symboltable_lookup_single_char(f->isyms, *p);
        // The symbol's index serves as the input label, so one above output_dim would have no
        // score to read.
        if (label < 0 || label > f->output_dim) {
            log_error("ERROR: Could not find matching symbol for %s", p);
            return 0;
        }
        int32_t next = -1, steps = 0;
        for (int32_t a = f->states[cur]; a >= 0 && a < f->arc_count && steps <= f->arc_count;
             a = f->arcs[a].next_arc, ++steps)
            if (f->arcs[a].ilabel == label) {
                next = f->arcs[a].next_state;
                break;
            }
        // Leaves p at the first letter that is not in the graph yet and cur at the state to branch
        // from.
        if (next < 0 || next >= f->state_count) break;
        cur = next;
        ++p;
    }
    if (!*p) {
        int32_t steps = 0;
        // The word is already spelled out. If it also has its closing arc, that arc gets the new
        // output label, so adding a word again changes its meaning instead of making a second
        // path.
        for (int32_t a = f->states[cur]; a >= 0 && a < f->arc_count && steps <= f->arc_count;
             a = f->arcs[a].next_arc, ++steps)
            if (f->arcs[a].ilabel == 0 && f->arcs[a].olabel != 0) {
                f->arcs[a].olabel = olabel;
                return 1;
            }
        // No epsilon arc with an output here: the word ends with a new one.
        return append_arc(f, cur, 0, olabel, end) >= 0 ? 1 : 0;
    }
    // Check every remaining character before the graph changes.
    for (const char* q = p; *q; ++q) {
        const int32_t l = symboltable_lookup_single_char(f->isyms, *q);
        if (l < 0 || l > f->output_dim) {
            log_error("ERROR: Could not find matching symbol for %s", q);
            return 0;
        }
    }
    while (*p) {
        label = symboltable_lookup_single_char(f->isyms, *p);
        if (f->state_count >= f->state_capacity) {
            log_error("ERROR: Not enough empty states", nullptr);
            return 0;
        }
        const int32_t s = f->state_count;
        // Tested before the state is taken, so a full arc store does not use up a state that
        // nothing leads to.
        if (f->arc_count >= f->arc_capacity) {
            log_error("ERROR: Not enough empty arcs", nullptr);
            return 0;
        }
        f->state_count += 1;
        // The new state must start with an empty list, because append_arc reads it in the next
        // round or for the closing arc.
        f->states[s] = -1;
        if (append_arc(f, cur, label, 0, s) < 0) return 0;
        cur = s;
        ++p;
    }
    // The letters before this carry no output, so the word's label comes out once, when the word
    // is complete.
    return append_arc(f, cur, 0, olabel, end) >= 0 ? 1 : 0;
}

int32_t fst_add_dynamic_slot(Fst* f, int32_t id, const char* word, const char* symbol) {
    const FstDynamicSlot* slot = find_slot(f, id);
    if (!slot || slot->start_state == -1 || slot->end_state == -1) {
        __android_log_print(ANDROID_LOG_ERROR, "Kelvo", "ERROR: Could not identify dynamic slot id %d\n", id);
        return 0;
    }
    if (!symbol || !word) return 0;
    // An output symbol already in the table is used again, so several words can share one and
    // spare entries last longer.
    int32_t olabel = symboltable_lookup(f->osyms, symbol);
    if (olabel < 0) olabel = symboltable_add_new_symbol(f->osyms, symbol);
    if (olabel < 0) return 0;
    return fst_add_dynamic_arc(f, id, slot->start_state, slot->end_state, word, olabel);
}

// Takes out the words and symbols added after the blob was built. Lowering the counts comes first,
// because the loops below use the lowered arc_count to tell removed arcs from kept ones.
void fst_reset_to_initial(Fst* f) {
    symboltable_reset_to_initial(f->osyms);
    f->state_count = f->initial_state_count;
    f->arc_count = f->initial_arc_count;
    // A removed arc may sit at the head of a list (commands are linked at
    // the head) or at its end (slot words): each link to a removed arc
    // skips to the first stored arc behind it, or ends the list.
    const int32_t capacity = f->arc_capacity;
    auto first_kept = [f, capacity](int32_t a) {
        // The removed arcs still hold their links, since only the count has changed. With 10 arcs
        // kept and a list running 12, 11, 4, the search steps over 12 and 11 and returns 4.
        for (int32_t steps = 0; a >= f->arc_count && a < capacity && steps < capacity; ++steps) a = f->arcs[a].next_arc;
        return a >= 0 && a < f->arc_count ? a : -1;
    };
    for (int32_t a = 0; a < f->arc_count; ++a)
        if (f->arcs[a].next_arc >= f->arc_count) f->arcs[a].next_arc = first_kept(f->arcs[a].next_arc);
    for (int32_t s = 0; s < f->state_count; ++s)
        if (f->states[s] >= f->arc_count) f->states[s] = first_kept(f->states[s]);
    // Final states added with the graph go with it.
    int32_t w = 0;
    for (int32_t i = 0; i < f->final_count; ++i)
        if (f->finals[i] < f->state_count) f->finals[w++] = f->finals[i];
    f->final_count = w;
}

// ---------------------------------------------------------------- symbols

SymbolTable* symboltable_new(uint8_t** cursor, int32_t flags) {
    // Expects a table whose header symbol_extent has accepted. Bit 0 of `flags` asks for the
    // strings to be restored.
    SymbolTable* t = reinterpret_cast<SymbolTable*>(*cursor);
    const uint64_t entries = static_cast<uint64_t>(t->count) + static_cast<uint64_t>(t->spare_entries);
    uint8_t* offsets = *cursor + SYMBOLTABLE_HEADER_SIZE;
    t->offsets = reinterpret_cast<int32_t*>(offsets);
    t->strings = reinterpret_cast<char*>(offsets + 4 * entries);
    if (flags & 1) {
        // NUL bytes are skipped because they were not scrambled; that is what lets symbols_valid
        // check the terminators beforehand.
        for (int32_t i = 0; i < t->used; ++i)
            if (t->strings[i] != 0)
                t->strings[i] = static_cast<char>(static_cast<uint8_t>(t->strings[i]) ^ FST_SYMBOL_KEY);
    }
    *cursor += pad8(SYMBOLTABLE_HEADER_SIZE + 4 * entries + static_cast<uint64_t>(t->used) +
                    static_cast<uint64_t>(t->spare_bytes));
    return t;
}

// An index outside the table gives an empty string and not null, so callers can loop over or
// measure the result without a test.
const char* symboltable_spell(const SymbolTable* t, int32_t i) {
    if (!t || i < 0 || i >= t->count) return "";
    return t->strings + t->offsets[i];
}

int32_t symboltable_lookup(const SymbolTable* t, const char* s) {
    for (int32_t i = 0; i < t->count; ++i)
        if (strcmp(t->strings + t->offsets[i], s) == 0) return i;
    return -1;
}

// Compares just the first byte of a symbol, and the first match in table order wins. A lower-case
// letter also accepts its capital: 'k' (107) matches 'K' (75). A capital matches itself alone.
int32_t symboltable_lookup_single_char(const SymbolTable* t, char c) {
    const uint8_t want = static_cast<uint8_t>(c);
    const int upper = want >= 'a' ? want - 32 : -1;
    for (int32_t i = 0; i < t->count; ++i) {
        const uint8_t first = static_cast<uint8_t>(t->strings[t->offsets[i]]);
        if (first == want || static_cast<int>(first) == upper) return i;
    }
    return -1;
}

int32_t symboltable_add_new_symbol(SymbolTable* t, const char* s) {
    const size_t len = strlen(s);
    // The comparison includes the NUL: a symbol of 5 letters needs 6 spare bytes.
    if (t->spare_entries < 1 || static_cast<uint64_t>(t->spare_bytes) <= len) {
        log_error("ERROR: not enough space in symbol table for add_new_symbol\n", nullptr);
        return -1;
    }
    const int32_t i = t->count;
    // The strings begin behind the spare offsets, so the new offset and the new text both fit
    // without moving anything.
    t->offsets[i] = t->used;
    memcpy(t->strings + t->used, s, len + 1);
    t->used += static_cast<int32_t>(len) + 1;
    t->spare_bytes -= static_cast<int32_t>(len) + 1;
    t->spare_entries -= 1;
    t->count += 1;
    return i;
}

// Subtracts what was added since the table was built: count 30 with 10 initial and 8 current spare
// entries becomes 28. The old text stays in memory and is overwritten by later symbols. A second
// call changes nothing.
void symboltable_reset_to_initial(SymbolTable* t) {
    t->count -= t->initial_spare_entries - t->spare_entries;
    t->used -= t->initial_spare_bytes - t->spare_bytes;
    t->spare_entries = t->initial_spare_entries;
    t->spare_bytes = t->initial_spare_bytes;
}

}  // extern "C"
