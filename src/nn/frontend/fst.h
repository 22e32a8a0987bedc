// Token-passing FST keyword decoder of the network engine. The decoder is
// one in-place blob: a 416-byte header whose counts size the graph, the
// working stores and two symbol tables that follow it. Loading fixes the
// pointers (and restores scrambled symbol strings); nothing is allocated
// while frames are decoded.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct Tensor;

#define FST_HEADER_SIZE 416
#define SYMBOLTABLE_HEADER_SIZE 40

// Symbol-string states of the header: strings stored XOR-scrambled with
// FST_SYMBOL_KEY, or plain.
#define FST_SYMBOLS_SCRAMBLED 0xC001A5u
#define FST_SYMBOLS_PLAIN 0xC00134u
#define FST_SYMBOL_KEY 0x1Fu  // a control byte, never part of a symbol

// The decoder mode in which classes 0 and 1 are both blanks.
#define FST_MODE_TWO_BLANKS 1033

// Decoder states.
#define FST_STATE_SEARCHING 1
#define FST_STATE_CANDIDATE 2
#define FST_STATE_FINISHED 3
#define FST_STATE_DETECTED 4

struct FstArc {
    int32_t ilabel;  // 0: epsilon; label l consumes the score of class l - 1
    int32_t olabel;  // 0: no output
    float weight;
    int32_t next_state;
    int32_t next_arc;  // -1 ends the state's list
};

struct FstDynamicSlot {
    int32_t id;
    int32_t start_state;
    int32_t end_state;
    int32_t reserved;
};

struct FstPathNode {
    int32_t parent;
    int32_t olabel;
    int32_t next_sibling;
    int32_t first_child;
};

struct FstToken {
    int32_t state;
    float score;
    float secondary;
    int32_t start_frame;
    int32_t length;
    int32_t path_node;
    int32_t next;  // next token in the hash chain
    int32_t last_label;
};

struct SymbolTable {
    int32_t count;
    int32_t used;  // string bytes in use
    int32_t initial_spare_entries;
    int32_t initial_spare_bytes;
    int32_t spare_entries;
    int32_t spare_bytes;
    int32_t* offsets;
    char* strings;
};

struct Fst {
    int32_t arc_capacity;
    int32_t state_capacity;
    int32_t final_count;
    int32_t final_capacity;
    int32_t reserved0;
    int32_t initial_state_count;
    int32_t initial_arc_count;
    int32_t state_count;
    int32_t arc_count;
    int32_t start_state;
    int32_t root_state;
    int32_t start_list_len;
    int32_t node_capacity;
    int32_t node_count;
    int32_t token_capacity;
    int32_t cur_count;
    int32_t next_count;
    int32_t hash_mask;
    float prune_floor;
    float best_score;
    float beam;
    float initial_beam;
    uint32_t reserved1;
    int32_t frame_index;
    int32_t result_capacity;
    int32_t result_len;
    int32_t text_capacity;
    float detect_threshold;
    float best_final_score;
    int32_t done;
    float candidate_score;
    int32_t pause_count;
    int32_t ring_capacity;
    int32_t ring_read;
    int32_t ring_write;
    uint32_t symbol_state;
    int32_t best_class;
    uint32_t reserved2;
    int32_t confirm_ms;
    int32_t state;
    int32_t restart;
    float smoothed_blank;
    int32_t candidate_frame;
    int32_t candidate_node;
    int32_t wait_window;
    uint32_t reserved3;
    float reserved4;
    int32_t candidate_start;
    float best_candidate_score;
    int32_t restart_factor;
    int32_t mode;
    uint32_t reserved5;
    int32_t candidate_duration;
    uint32_t reserved6;
    int32_t output_dim;
    int32_t slot_count;
    int32_t reserved_list_len;
    int32_t best_length;
    int32_t frame_capacity;
    float candidate_threshold;
    // Set by loading.
    FstArc* arcs;
    int32_t* states;
    int32_t* start_list;
    int32_t* finals;
    FstDynamicSlot* slots;
    FstPathNode* nodes;
    FstToken* tokens0;
    FstToken* tokens1;
    FstToken* cur_tokens;
    FstToken* next_tokens;
    int32_t* heads0;
    int32_t* heads1;
    int32_t* cur_heads;
    int32_t* result_labels;
    int32_t* result_frames;
    char* result_text;
    SymbolTable* isyms;
    SymbolTable* osyms;
    char* ring;
    float* priors;
    int32_t* reserved_list;
    int32_t* frame_nodes;
};

static_assert(sizeof(void*) == 8, "the decoder blob holds 64-bit pointers");
static_assert(sizeof(Fst) == FST_HEADER_SIZE, "Fst header");
static_assert(sizeof(FstArc) == 20 && sizeof(FstToken) == 32, "decoder records");
static_assert(sizeof(FstDynamicSlot) == 16 && sizeof(FstPathNode) == 16, "decoder records");
static_assert(sizeof(SymbolTable) == SYMBOLTABLE_HEADER_SIZE, "symbol table header");
static_assert(offsetof(Fst, prune_floor) == 72 && offsetof(Fst, frame_index) == 92, "Fst layout");
static_assert(offsetof(Fst, symbol_state) == 140 && offsetof(Fst, state) == 156, "Fst layout");
static_assert(offsetof(Fst, reserved4) == 184 && offsetof(Fst, mode) == 200, "Fst layout");
static_assert(offsetof(Fst, output_dim) == 216 && offsetof(Fst, candidate_threshold) == 236, "Fst layout");
static_assert(offsetof(Fst, arcs) == 240 && offsetof(Fst, frame_nodes) == 408, "Fst layout");

#ifdef __cplusplus
extern "C" {
#endif

// Pause count after the last decoded frame, written by every decoder.
extern int32_t len_pause;

int32_t fst_struct_size(void);
// Takes the blob at *cursor in place and advances the cursor past it. The
// header's counts and the graph are checked first; a blob that fails a check
// is refused (NULL, cursor unchanged, nothing written).
Fst* fst_load(uint8_t** cursor);
// The same, bounded by the `len` bytes available at *cursor.
Fst* fst_load_bounded(uint8_t** cursor, size_t len);

void fst_init(Fst* fst);
// A score row holding a NaN is no score at all: a network fed digital
// silence through an unfloored log front end gives such rows, and decoding
// one would prune every hypothesis and leave the smoothed blank (and with it
// the restart token) not a number for good. Such a row is rewritten in place
// as a silence row (blank 0, every other class -1e10), so hypotheses pass it
// on their blank steps and time still advances; returns 1 when it did so.
// Rows without a NaN, -infinity scores included, are left as they are.
int32_t fst_silence_unscored_row(const Fst* fst, float* scores);
// One frame of decoding as every owner runs it: the row mended as above,
// the pause check, then token passing with the restart token allowed.
void fst_decode_row(Fst* fst, float* scores);
int32_t fst_forward_score(Fst* fst, float* scores);
int32_t fst_forward(Fst* fst, Tensor* input);
void fst_forward_once(Fst* fst, float* scores, int32_t restart);
void fst_check_pause(Fst* fst, const float* scores, int32_t n);
int32_t fst_get_pause_duration(const Fst* fst);
void fst_get_in_chars(const Fst* fst, char* out, int32_t n);
char* fst_build_result_in_json(Fst* fst);
void build_recognition_result(Fst* fst, int32_t node);
int32_t find_frame_index(const Fst* fst, int32_t node);
int32_t fst_is_final_state(const Fst* fst, int32_t s);
int32_t fst_set_starting_state(Fst* fst, int32_t s);
int32_t fst_set_starting_state_to_root(Fst* fst);
int32_t fst_get_dynamic_start_state(const Fst* fst, int32_t id);
int32_t fst_get_dynamic_end_state(const Fst* fst, int32_t id);
int32_t fst_add_dynamic_slot(Fst* fst, int32_t id, const char* word, const char* symbol);
int32_t fst_add_dynamic_arc(Fst* fst, int32_t id, int32_t start, int32_t end, const char* word, int32_t olabel);
void fst_set_arc(Fst* fst, int32_t a, int32_t ilabel, int32_t olabel, int32_t next_state);
void fst_reset_to_initial(Fst* fst);
void clear_hashes(Fst* fst, int32_t* heads);
void token_copy(FstToken* dst, const FstToken* src);
void normilze_by_priors(Fst* fst, float* scores);

// Symbol tables. symboltable_new takes a table in place (flag bit 0:
// restore scrambled strings) and advances the cursor past it, padded to 8.
SymbolTable* symboltable_new(uint8_t** cursor, int32_t flags);
const char* symboltable_spell(const SymbolTable* table, int32_t i);
int32_t symboltable_lookup(const SymbolTable* table, const char* s);
int32_t symboltable_lookup_single_char(const SymbolTable* table, char c);
int32_t symboltable_add_new_symbol(SymbolTable* table, const char* s);
void symboltable_reset_to_initial(SymbolTable* table);

#ifdef __cplusplus
}
#endif
