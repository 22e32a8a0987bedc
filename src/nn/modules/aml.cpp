// Network keyword module over an AML0 file used in place.
#include "nn/modules/aml.h"

#include "nn/modules/model_file.h"

#include <string.h>

#include "nn/layer.h"
#include "nn/nn_assert.h"
#include "platform/android_log.h"

namespace {

// Turns 16-bit audio into a keyword verdict using state that lives inside the caller's model
// buffer, so that buffer must stay in place and writable while the handle is used. aml_init binds
// the network and decoders to the file's bytes and ends in aml_init_internal, which also serves
// later resets. aml_process cuts samples into hops, writes one feature row per hop into network
// input 0, and run_pass feeds the network's rows to the user decoder. Once a pass ends the
// utterance, final_decision may rescore the candidate from the score buffer before settling the
// status. Audio needs a user section, from the file or from aml_set 14.
const char kTag[] = "Kelvo";
// The least a file can hold: everything before the network, a bare network header and the footer.
// Shorter buffers are refused before the record is touched.
constexpr int32_t kMinFileSize = AML_NETWORK_OFFSET + NETWORK_HEADER_SIZE + AML_FOOTER_SIZE;
constexpr int32_t kUserHeaderWords = 6;
// Warm-up chunks are 20 ms of zeros each; more than 20 s of them is not a
// warm-up but a file that would keep the reset busy.
constexpr int32_t kMaxWarmupChunks = 1000;
// 640 bytes are 320 16-bit samples, which is 20 ms at 16 kHz.
constexpr int32_t kWarmupBytes = 640;
// Low enough that a column holding it loses to a column holding 0 wherever the two are compared.
constexpr float kSilence = -1e10f;
// The extent assumed for a user section handed over outside the model file.
constexpr uintptr_t kUnboundedSection = static_cast<uintptr_t>(1) << 40;

// Copies the bytes instead of casting the pointer, so p needs no alignment; it must have 4
// readable bytes.
int32_t rd_i32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Both end states count: a decoder that confirmed a keyword takes no more rows, just like one that
// gave up.
bool finished(const Fst* f) { return f->state == FST_STATE_FINISHED || f->state == FST_STATE_DETECTED; }

// Rows of the score buffer for a maximum duration: duration x 50 / 1000 + 100.
int64_t score_rows_for(int32_t max_duration_ms) { return static_cast<int64_t>(max_duration_ms) * 50 / 1000 + 100; }

// A user section parsed but not yet taken into the record.
struct UserSection {
    // Kept in file order; take_user_section relies on these positions when it copies them into the
    // record.
    int32_t words[kUserHeaderWords];  // max duration, warm-up, mode, n, candidate, detection
    // This pointer, the decoders and the score buffer all point into the section's own bytes.
    // Nothing is copied out, so the section's memory must outlive its use by the handle.
    float* thresholds;
    Fst* user;
    Fst* second_a;
    Fst* second_b;
    float* scores;
    int32_t score_rows;
    int32_t score_width;
    uint8_t* end;
};

// aml_set 14 hands these numbers straight to its caller, so changing them changes what callers
// see.
enum SectionResult { kSectionOk = 0, kSectionBadDecoder = 1, kSectionBadValue = 4 };

// Parses the user section at p with len bytes available. Checks every value
// that processing trusts; `required_mode` (>= 0) is the decoder mode the
// user decoder must carry.
int parse_user_section(uint8_t* p, size_t len, int32_t required_mode, UserSection* s) {
    // The six header words take 24 bytes, and the length is tested before the first of them is
    // read.
    if (!nn_check(p != nullptr && len >= 4u * kUserHeaderWords, "user section <= buffer_end")) return kSectionBadValue;
    for (int i = 0; i < kUserHeaderWords; ++i) s->words[i] = rd_i32(p + 4 * i);
    const int32_t max_duration = s->words[0], warmup = s->words[1], mode = s->words[2], n = s->words[3];
    const int32_t cand = s->words[4], det = s->words[5];
    // With n = 5 both indices must lie in 0 to 4, because they are later used on the threshold
    // table without another test. A zero or negative warm-up count passes and means no warm-up.
    if (!nn_check(max_duration >= 0, "max_duration >= 0") ||
        !nn_check(warmup <= kMaxWarmupChunks, "warmup_chunks <= 1000") ||
        !nn_check(n >= 1, "num_thresholds >= 1") ||
        !nn_check(cand >= 0 && cand < n && det >= 0 && det < n,
                  "threshold indices >= 0 && threshold indices < num_thresholds"))
        return kSectionBadValue;
    // Computed in 64 bits: a count near INT32_MAX would wrap in 32 bits and slip past the length
    // test below.
    const uint64_t threshold_bytes = 4ull * static_cast<uint64_t>(n);
    if (!nn_check(4u * kUserHeaderWords + threshold_bytes <= len, "thresholds <= buffer_end")) return kSectionBadValue;
    s->thresholds = reinterpret_cast<float*>(p + 4 * kUserHeaderWords);
    uint8_t* cur = p + 4 * kUserHeaderWords + threshold_bytes;
    uint8_t* const end = p + len;
    // The mode is read from the raw header before the decoder is loaded, so the header must fit
    // first. aml_init passes -1 to skip this test, while aml_set 14 passes the handle's user_mode.
    if (required_mode >= 0) {
        if (static_cast<size_t>(end - cur) < FST_HEADER_SIZE) return kSectionBadDecoder;
        if (rd_i32(cur + offsetof(Fst, mode)) != required_mode) return kSectionBadDecoder;
    }
    // Each load moves cur past the decoder it read, so the order user, A, B is the layout of the
    // section, and the bytes left shrink with each call.
    s->user = fst_load_bounded(&cur, static_cast<size_t>(end - cur));
    if (!nn_check(s->user != nullptr, "user_fst != NULL")) return kSectionBadDecoder;
    s->second_a = s->second_b = nullptr;
    s->scores = nullptr;
    s->score_rows = 0;
    s->score_width = 0;
    // In other modes the second decoders and the score buffer stay null, and the section ends
    // right after the user decoder.
    if (mode == AML_MODE_TWO_PASS) {
        s->second_a = fst_load_bounded(&cur, static_cast<size_t>(end - cur));
        if (!nn_check(s->second_a != nullptr, "second_fst_a != NULL")) return kSectionBadDecoder;
        s->second_b = fst_load_bounded(&cur, static_cast<size_t>(end - cur));
        if (!nn_check(s->second_b != nullptr, "second_fst_b != NULL")) return kSectionBadDecoder;
        // Both second-pass decoders read rows of the score buffer.
        const int32_t width = s->user->output_dim;
        // A score row is as wide as the user decoder's output. A wider second decoder would read
        // into the following row, or past the buffer on the last one.
        if (!nn_check(s->second_a->output_dim <= width && s->second_b->output_dim <= width,
                      "second_fst->output_dim <= fst->output_dim"))
            return kSectionBadDecoder;
        // 3000 ms gives 3000 x 50 / 1000 + 100 = 250 rows; at a width of 40 the section must still
        // hold 250 x 40 x 4 = 40000 bytes.
        const int64_t rows = score_rows_for(max_duration);
        const uint64_t bytes = 4ull * static_cast<uint64_t>(rows) * static_cast<uint64_t>(width);
        if (!nn_check(rows <= INT32_MAX && bytes <= static_cast<uint64_t>(end - cur), "score_buffer <= buffer_end"))
            return kSectionBadValue;
        s->scores = reinterpret_cast<float*>(cur);
        s->score_rows = static_cast<int32_t>(rows);
        s->score_width = width;
        cur += bytes;
    }
    // Where parsing stopped: aml_init expects the footer here, and aml_set 14 gives it back as the
    // caller's new cursor.
    s->end = cur;
    return kSectionOk;
}

// Decoders hold copies of the threshold values, not the table or the indices, so a later change of
// index has to be written into each decoder again, as aml_set 4 does.
void set_decoder_thresholds(Aml* h, Fst* f) {
    if (!f || !h->thresholds) return;
    f->candidate_threshold = h->thresholds[h->candidate_index];
    f->detect_threshold = h->thresholds[h->detection_index];
}

// Runs only after a parse succeeded, so a refused section leaves the record's section fields as
// they were. The offset counts from the start of the model file, and 0 marks a section outside it.
void take_user_section(Aml* h, const UserSection& s, int32_t offset) {
    h->max_duration_ms = s.words[0];
    h->warmup_chunks = s.words[1];
    h->mode = s.words[2];
    h->threshold_count = s.words[3];
    h->candidate_index = s.words[4];
    h->detection_index = s.words[5];
    h->thresholds = s.thresholds;
    h->user_fst = s.user;
    h->second_a = s.second_a;
    h->second_b = s.second_b;
    h->score_buffer = s.scores;
    h->score_rows = s.score_rows;
    h->score_width = s.score_width;
    h->user_section_offset = offset;
    set_decoder_thresholds(h, h->user_fst);
    if (h->mode == AML_MODE_TWO_PASS) {
        set_decoder_thresholds(h, h->second_a);
        set_decoder_thresholds(h, h->second_b);
    }
}

// Puts the record in the state of having no section: with user_fst null, aml_process and the
// decoder settings return AML_ERROR, and mode 0 keeps the two-pass branches off.
void clear_user_section(Aml* h) {
    h->max_duration_ms = 0;
    h->warmup_chunks = 0;
    h->mode = 0;
    h->threshold_count = 0;
    h->candidate_index = 0;
    h->detection_index = 0;
    h->thresholds = nullptr;
    h->user_fst = h->second_a = h->second_b = nullptr;
    h->score_buffer = nullptr;
    h->score_rows = h->score_width = 0;
    h->user_section_offset = 0;
}

// Network input 0 takes the feature rows: R rows of `dim` floats at its row
// stride inside its own buffer.
bool input_fits(const Tensor* t, int32_t dim) {
    // Its buffer must stay where loading put it: planning would move it.
    if (!nn_check(t != nullptr && !IS_BINARY_TENSOR(t) && t->ndim >= 2 && t->elem_size == 4 &&
                      t->data_type == DATATYPE_FLOAT32 && t->data != nullptr &&
                      !(t->flags & (TENSOR_FLAG_PLANNED | TENSOR_FLAG_SHARE_INPUT)),
                  "input->ndim >= 2 && input->data_type == DATATYPE_FLOAT32 && input->data"))
        return false;
    // Rows may be wider than the features; the row stride, not dim, then separates one row from
    // the next.
    if (!nn_check(DIM_W(t) >= dim, "DIM_W(input) >= mfcc_get_feature_dim(mfcc)")) return false;
    const int64_t rows = t->dims[0], stride = STRIDE_H(t);
    // The last row needs only its dim floats, not a full stride. With 3 rows, a stride of 200
    // bytes and dim 40 the need is 2 x 200 + 160 = 560 bytes.
    return nn_check(rows >= 1 && stride >= 0 && (rows - 1) * stride + 4ll * dim <= tensor_size(t),
                    "tensor_size(input) >= rows * STRIDE_H(input)");
}

// Row r of a score tensor (output_dim floats), or nullptr when it lies
// outside the tensor.
const float* score_row(const Tensor* t, int32_t r, int32_t dim) {
    // A tensor of rank 1 has no row stride and counts as a single row, so row 0 is the only one it
    // can give.
    const int64_t stride = t->ndim >= 2 ? STRIDE_H(t) : 0;
    if (r > 0 && t->ndim < 2) return nullptr;
    const int64_t at = static_cast<int64_t>(r) * stride;
    if (stride < 0 || at + 4ll * dim > tensor_size(t)) return nullptr;
    return reinterpret_cast<const float*>(static_cast<const uint8_t*>(t->data) + at);
}

// Decodes the valid rows of `out` as fst_forward does, on rows of any rank.
void decode_rows(Fst* f, Tensor* out) {
    if (!nn_check(!IS_BINARY_TENSOR(out) && out->elem_size == 4 && out->data != nullptr && out->ndim >= 1 &&
                      DIM_W(out) >= f->output_dim,
                  "DIM_W(output) >= fst->output_dim"))
        return;
    for (int32_t r = 0; r < out->rows; ++r) {
        const float* row = score_row(out, r, f->output_dim);
        if (!row) break;
        // A negative frame index is a count of rows to drop: from -2, two rows pass undecoded and
        // the third is the first to reach the decoder.
        if (f->frame_index < 0) {
            f->frame_index += 1;
            continue;
        }
        fst_decode_row(f, const_cast<float*>(row));
    }
    // Marks the rows as consumed, including those after a row that fell outside the tensor.
    out->rows = 0;
}

// Mode 3: the first output row goes into the score buffer at the decoder's
// frame, at most D values and never past min(max duration, 12000) x D x 50 /
// 1000 values, and always inside the buffer sized at load.
void keep_scores(Aml* h, const Tensor* out) {
    if (!h->score_buffer || h->score_width < 1) return;
    if (IS_BINARY_TENSOR(out) || out->elem_size != 4 || !out->data || out->ndim < 1) return;
    // The first 100 rows are lead-in, so frame index 1 lands on row 100. second_pass adds the same
    // 100 when it turns frames into rows, and the two must agree.
    const int64_t row = static_cast<int64_t>(h->user_fst->frame_index) - 1 + 100;
    if (row < 0 || row >= h->score_rows) return;
    // The copy takes the smallest of the feature width, the score row and the output row. Columns
    // beyond it keep what the row held before.
    int64_t count = h->feature_dim < h->score_width ? h->feature_dim : h->score_width;
    if (DIM_W(out) < count) count = DIM_W(out);
    const int32_t limit_ms = h->max_duration_ms < 12000 ? h->max_duration_ms : 12000;
    const int64_t limit = static_cast<int64_t>(limit_ms) * h->feature_dim * 50 / 1000;
    const int64_t at = row * h->score_width;
    if (count < 1 || 4 * count > tensor_size(out) || at + count > limit) return;
    memcpy(h->score_buffer + at, out->data, static_cast<size_t>(count) * 4);
}

// One network pass over the collected frames; then the decoder decides.
int32_t run_pass(Aml* h) {
    Tensor* in = h->input0;
    const int32_t rows = DIM_H(in);
    // The network sees only the rows filled since the last pass, so a half-full input does not run
    // stale rows from an earlier one.
    DIM_H(in) = h->frames;
    Tensor* out = network_forward(h->net);
    // The input keeps its capacity for the next pass and the next load.
    DIM_H(in) = rows;
    // Without an output nothing is decoded, but the frames are still dropped and the duration
    // limit below still applies.
    if (out && !finished(h->user_fst)) {
        decode_rows(h->user_fst, out);
        if (h->mode == AML_MODE_TWO_PASS) keep_scores(h, out);
    }
    // Frees the input rows: aml_process writes its next feature row at row 0 again.
    h->frames = 0;
    if (h->user_fst->state == FST_STATE_FINISHED) return AML_NOT_DETECTED;
    if (h->user_fst->state == FST_STATE_DETECTED) return AML_DETECTED;
    // Reached only while the decoder is undecided; once the audio heard equals the maximum
    // duration, the utterance ends without a detection.
    if (h->max_duration_ms <= mfcc_get_duration(&h->mfcc)) return AML_NOT_DETECTED;
    return AML_OK;
}

// Overwrites rows from to to, both included, after clamping them to the buffer. Column 0 gets 0
// and the others kSilence, so column 0 outscores the rest. A range that is empty after clamping
// changes nothing.
void silence_rows(Aml* h, int64_t from, int64_t to) {
    if (from < 0) from = 0;
    if (to >= h->score_rows) to = h->score_rows - 1;
    for (int64_t r = from; r <= to; ++r) {
        float* row = h->score_buffer + r * h->score_width;
        row[0] = 0.0f;
        for (int32_t c = 1; c < h->score_width; ++c) row[c] = kSilence;
    }
}

// Does no range test; both loops in second_pass keep r between 0 and the last row.
float* buffer_row(Aml* h, int64_t r) { return h->score_buffer + r * h->score_width; }

// Mode 3: decodes the candidate's stretch again backwards with decoder A and
// forwards with B; returns true when the candidate is rejected.
bool second_pass(Aml* h) {
    Fst* u = h->user_fst;
    Fst* a = h->second_a;
    Fst* b = h->second_b;
    if (!a || !b || !h->score_buffer) return false;
    // Worked example: start 60, duration 30, warm-up 10, maximum 3000 ms and frame index 120 give
    // s = 60 (above 10 + 16), f_rows = 150, e = 60 + 30 + 10 = 100 and half = 17.
    const int64_t c = u->candidate_start;
    const int64_t s = c > static_cast<int64_t>(h->warmup_chunks) + 16 ? c : static_cast<int64_t>(h->warmup_chunks) + 16;
    const int64_t d = u->candidate_duration;
    const int64_t f_rows = static_cast<int64_t>(h->max_duration_ms) * 50 / 1000 < 600
                               ? static_cast<int64_t>(h->max_duration_ms) * 50 / 1000
                               : 600;
    int64_t e = f_rows < c + d + 10 ? f_rows : c + d + 10;
    // The end cannot pass the last frame decoded so far, since later rows hold no scores of this
    // utterance.
    if (static_cast<int64_t>(u->frame_index) - 1 < e) e = static_cast<int64_t>(u->frame_index) - 1;
    if (e < s - 10) e = s - 10;
    const int64_t half = (d + 4) / 2;
    // Wipes what surrounds the candidate, in the example rows 0 to 149 and 200 to 249. This must
    // come before the decoders run, and it destroys those scores, so the pass cannot be repeated
    // on the same utterance.
    silence_rows(h, 0, s + 89);
    silence_rows(h, e + 100, f_rows + 99);
    // One frame is 20 ms: the example gives (100 - 60 + 10) x 20 + 20 = 1020 ms.
    const int64_t confirm = (e - s + 10) * 20 + 20;
    const int32_t confirm_ms = confirm > INT32_MAX ? INT32_MAX : (confirm < INT32_MIN ? INT32_MIN : (int32_t)confirm);
    a->confirm_ms = confirm_ms;
    b->confirm_ms = confirm_ms;
    // Rows outside the buffer are skipped.
    const int64_t last = static_cast<int64_t>(h->score_rows) - 1;
    // A starts a little past the middle and walks back to the first row that was not silenced,
    // here 182 down to 150, or stops sooner when it finishes.
    for (int64_t r = s + half + 105 < last ? s + half + 105 : last; r >= s + 90 && r >= 0 && !finished(a); --r)
        fst_forward_score(a, buffer_row(h, r));
    // A counted its frames backwards from the middle, so subtracting its start turns it into a row
    // for B. If A reports 20, B begins at 60 + 17 + 103 - 20 = 160 and runs up to row 200. A must
    // therefore run first.
    const int64_t from = s + half + 103 - a->candidate_start;
    for (int64_t r = from > 0 ? from : 0; r <= e + 100 && r <= last && !finished(b); ++r)
        fst_forward_score(b, buffer_row(h, r));
    const float sa = a->best_candidate_score, sb = b->best_candidate_score;
    // A score above 0 from either decoder turns top into -1000, which forces the rejection below.
    const float top = (sa > 0.0f || sb > 0.0f) ? -1000.0f : (sa > sb ? sa : sb);
    const float low = sa < sb ? sa : sb;
    // Rejects when even the better score is below -3, or when the worse one is below -2 and more
    // than twice the better. -1.2 and -2.6 give a ratio of 2.17 and are rejected; -1.5 and -2.6
    // give 1.73 and pass.
    if (top < -3.0f || (low < -2.0f && low / top > 2.0f)) {
        // The rejection travels through this state: final_decision ignores the return value and
        // looks for FST_STATE_DETECTED.
        u->state = FST_STATE_SEARCHING;
        u->candidate_score = -1000.0f;
        return true;
    }
    return false;
}

// The text of the candidate's output symbols.
const char* result_text(Fst* u) {
    // The result must be built from the candidate node first, as the JSON step takes only the
    // decoder and has no node of its own to start from.
    build_recognition_result(u, u->candidate_node);
    return fst_build_result_in_json(u);
}

// Whether the first `cap` bytes of text (up to its NUL) contain `word`.
bool text_contains(const char* text, int32_t cap, const char* word) {
    if (!text || cap < 1) return false;
    // The text may fill its buffer without a NUL, so the search length is capped. A text shorter
    // than the word never enters the loop.
    const size_t len = strnlen(text, static_cast<size_t>(cap));
    const size_t wlen = strlen(word);
    for (size_t i = 0; i + wlen <= len; ++i)
        if (memcmp(text + i, word, wlen) == 0) return true;
    return false;
}

// Turns the end of an utterance into the reported result. Each refusal also leaves the decoder in
// a state other than detected, because aml_get 6 reads that state and not the returned code.
int32_t final_decision(Aml* h, int32_t result) {
    // Only weak candidates are rescored: -1.5 goes through the second pass, -1.0 does not.
    if (h->mode == AML_MODE_TWO_PASS && h->user_fst->candidate_score < -1.3f) second_pass(h);
    Fst* u = h->user_fst;
    if (u->state != FST_STATE_DETECTED) {
        // Nothing confirmed, or the second pass took the candidate back: a
        // rejected candidate is not reported as a detection.
        (void)result;
        return AML_NOT_DETECTED;
    }
    const char* text = result_text(u);
    // A keyword whose output contains this word is one to be ignored, so matching it ends the
    // utterance as not detected, whatever its score.
    if (text_contains(text, u->text_capacity, "Negative")) {
        u->state = FST_STATE_FINISHED;
        u->candidate_score = -1000.0f;
        u->done = 0;
        return AML_NOT_DETECTED;
    }
    // The comparison is strict: a score equal to the threshold is not a detection.
    if (u->candidate_score > u->detect_threshold) return AML_DETECTED;
    u->state = FST_STATE_FINISHED;
    u->done = 0;
    return AML_NOT_DETECTED;
}

void put_written(int32_t* written, int32_t n) {
    if (written) *written = n;
}

// True only when the NUL sits exactly at len: "yes" passes with 3 and fails with 2 or 4. It may
// read len + 1 bytes.
bool string_ends_at(const char* s, int32_t len) {
    return s != nullptr && len >= 0 && strnlen(s, static_cast<size_t>(len) + 1) == static_cast<size_t>(len);
}

}  // namespace

extern "C" {

int32_t aml_init(Aml** handle, const void* ignored1, const void* ignored2, const void* ignored3, void* buffer,
                 int32_t length) {
    (void)ignored1;
    (void)ignored2;
    (void)ignored3;
    // Must pass before the record is read, since the record's place is a fixed offset into the
    // buffer.
    const int32_t checked = model_file_check(buffer, length, AML_START_CODE, kMinFileSize);
    if (checked != 0) return checked;
    uint8_t* base = static_cast<uint8_t*>(buffer);
    Aml* h = reinterpret_cast<Aml*>(base + AML_RECORD_OFFSET);
    if (h->size != AML_RECORD_SIZE) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Aml size mismatch, real size=%d, but %d given\n",
                            AML_RECORD_SIZE, static_cast<int>(h->size));
        return AML_SIZE_MISMATCH;
    }
    // The record's bytes come from the file, so its pointers mean nothing yet. They are cleared
    // before loading so that an early return leaves none of the file's values in them.
    clear_user_section(h);
    h->input0 = h->input1 = nullptr;
    h->net = nullptr;
    h->main_fst = nullptr;
    h->feature_state = &h->mfcc;
    const int32_t dim = mfcc_get_feature_dim(&h->mfcc);
    if (!nn_check(dim > 0, "mfcc_get_feature_dim(mfcc) > 0")) return AML_LOAD_ERROR;
    h->feature_dim = dim;

    uint8_t* const end = base + length;
    uint8_t* cur = base + AML_NETWORK_OFFSET;
    h->net = network_load(&cur, static_cast<size_t>(end - cur));
    if (h->net == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Error in network_load\n");
        return AML_LOAD_ERROR;
    }
    TensorPtrList* inputs = network_get_inputs(h->net);
    h->input0 = tensor_info_p_get(inputs, 0);
    h->input1 = tensor_info_p_get(inputs, 1);
    if (!input_fits(h->input0, dim)) return AML_LOAD_ERROR;
    // The capacity in rows: aml_process runs a pass when this many frames have been collected.
    h->input_rows = h->input0->dims[0];

    h->main_fst = fst_load_bounded(&cur, static_cast<size_t>(end - cur));
    if (!nn_check(h->main_fst != nullptr, "main_fst != NULL")) return AML_LOAD_ERROR;
    int64_t remaining = end - cur;
    // Exactly a footer left means the file has no user section. Loading then succeeds, but audio
    // is refused until aml_set 14 supplies one.
    if (remaining > AML_FOOTER_SIZE) {
        UserSection s;
        // The footer is held back from the section's length, so no count in the section can claim
        // its bytes.
        if (parse_user_section(cur, static_cast<size_t>(remaining - AML_FOOTER_SIZE), -1, &s) != kSectionOk)
            return AML_LOAD_ERROR;
        take_user_section(h, s, static_cast<int32_t>(cur - base));
        cur = s.end;
        remaining = end - cur;
    }
    // The loaded parts must end exactly where the footer begins; spare bytes are refused just like
    // missing ones.
    if (remaining != AML_FOOTER_SIZE) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Unexpected footer size in model file. Expected %d, received %d\n",
                            AML_FOOTER_SIZE, static_cast<int>(remaining));
        return AML_SIZE_MISMATCH;
    }
    if (memcmp(cur, AML_FOOTER, AML_FOOTER_SIZE) != 0) {
        model_file_log_footer(cur, AML_FOOTER);
        return AML_SIZE_MISMATCH;
    }
    // Set before the reset, so the caller receives the handle even when the network's init or the
    // warm-up returns something other than AML_OK.
    if (handle) *handle = h;
    return aml_init_internal(h);
}

// Starts a new utterance, after loading, after a new section and on aml_set 5. Settings such as
// the maximum duration and the detection index are kept.
int32_t aml_init_internal(Aml* h) {
    if (h == nullptr) return AML_ERROR;
    mfcc_init(&h->mfcc);
    h->mfcc.waiting = 0;
    h->hop_fill = 0;
    h->frames = 0;
    // Must be cleared before the warm-up, because aml_process returns a stored end status without
    // looking at the samples.
    h->status = AML_OK;
    const int r = network_init(h->net);
    if (r != 0) return r;
    if (h->user_fst) fst_init(h->user_fst);
    if (h->mode == AML_MODE_TWO_PASS && h->second_a && h->second_b) {
        fst_init(h->second_a);
        fst_init(h->second_b);
        // The second decoders read stored rows in a single sweep, so they start with no wait
        // window.
        h->second_a->wait_window = 0;
        h->second_b->wait_window = 0;
    }
    // Warm-up runs through aml_process and so needs the user decoder; without one the reset is
    // already complete.
    if (!h->user_fst || h->warmup_chunks <= 0) return AML_OK;
    static const int16_t zeros[kWarmupBytes / 2] = {0};
    int32_t last = AML_OK;
    // A finished utterance returns the same result for every later chunk.
    for (int32_t i = 0; i < h->warmup_chunks && (last == AML_OK || last == 2); ++i)
        last = aml_process(h, nullptr, zeros, nullptr, kWarmupBytes);
    return last;
}

int32_t aml_process(Aml* h, const void* ignored1, const int16_t* pcm, const void* ignored2, int32_t bytes) {
    (void)ignored1;
    (void)ignored2;
    if (h == nullptr || h->user_fst == nullptr) return AML_ERROR;
    // A stored end result is returned again until a reset; only AML_OK and 2 let more audio in.
    if (h->status != AML_OK && h->status != 2) return h->status;
    if (bytes > 1 && pcm == nullptr) return AML_BAD_VALUE;
    // An odd last byte is dropped, so 641 bytes give 320 samples. With no samples the loop is
    // skipped and the result is AML_OK.
    const int64_t n = bytes > 0 ? bytes / 2 : 0;
    Tensor* in = h->input0;
    const int64_t stride = STRIDE_H(in);
    int64_t pos = 0;
    int32_t result = AML_OK;
    while (pos < n) {
        // Fills the hop up to FRAME_SHIFT samples. A shorter rest stays in h->hop for the next
        // call, so chunks may have any length.
        int64_t take = FRAME_SHIFT - h->hop_fill;
        if (take > n - pos) take = n - pos;
        memcpy(h->hop + h->hop_fill, pcm + pos, static_cast<size_t>(take) * 2);
        pos += take;
        h->hop_fill += static_cast<int32_t>(take);
        if (h->hop_fill == FRAME_SHIFT) {
            h->hop_fill = 0;
            // frames is below input_rows here, because a full input triggers a pass that sets it
            // back to 0.
            float* row = reinterpret_cast<float*>(static_cast<uint8_t*>(in->data) + h->frames * stride);
            // A nonzero return adds no frame, so the next hop writes to the same row.
            if (mfcc_process(&h->mfcc, h->hop, row) == 0) h->frames += 1;
        }
        // Runs a pass when the input is full, and at the end of the chunk for whatever frames
        // exist, so finished frames do not wait for the next call.
        if (h->frames >= h->input_rows || (pos >= n && h->frames >= 1)) {
            result = run_pass(h);
            // The utterance is over, and the samples left in this chunk are not used.
            if (result != AML_OK) break;
        }
    }
    if (result != AML_OK) result = final_decision(h, result);
    h->status = result;
    return result;
}

int32_t aml_set(Aml* h, int32_t id, const void* value, int32_t length) {
    if (h == nullptr) return AML_ERROR;
    if (id < 3 || id > 14) return AML_ERROR;
    const uint8_t* v = static_cast<const uint8_t*>(value);
    // Lengths must match exactly; the ids that take no value (5, 11 and 13) skip this test.
    auto needs = [&](int32_t len) { return length == len && v != nullptr; };
    switch (id) {
        case 3: {
            if (!needs(static_cast<int32_t>(sizeof(AmlScratch)))) return AML_BAD_VALUE;
            AmlScratch s;
            memcpy(&s, v, sizeof(s));
            if (s.pointer == nullptr || s.size < h->net->scratch_size) return AML_BAD_VALUE;
            return network_set_scratch_buffer(h->net, s.pointer, s.size) == 0 ? AML_OK : AML_BAD_VALUE;
        }
        case 4: {
            if (!needs(8)) return AML_BAD_VALUE;
            if (!h->user_fst) return AML_ERROR;
            // The index is the second word of the value; the first is not read.
            const int32_t index = rd_i32(v + 4);
            if (index < 0 || index >= h->threshold_count) return AML_BAD_VALUE;
            h->detection_index = index;
            h->user_fst->detect_threshold = h->thresholds[index];
            if (h->mode == AML_MODE_TWO_PASS) {
                if (h->second_a) h->second_a->detect_threshold = h->thresholds[index];
                if (h->second_b) h->second_b->detect_threshold = h->thresholds[index];
            }
            return AML_OK;
        }
        case 5:
            return aml_init_internal(h);
        case 7:
            if (!needs(4)) return AML_BAD_VALUE;
            // The score buffer keeps the size it got at load. A section loaded for 3000 ms has 250
            // rows, so after a raise to 6000 ms keep_scores and silence_rows still stop at row
            // 249.
            h->max_duration_ms = rd_i32(v);
            return AML_OK;
        case 8:
            if (!needs(4)) return AML_BAD_VALUE;
            if (!h->user_fst) return AML_ERROR;
            h->user_fst->confirm_ms = rd_i32(v);
            return AML_OK;
        case 10:
            if (!needs(4)) return AML_BAD_VALUE;
            if (!h->user_fst) return AML_ERROR;
            return fst_set_starting_state(h->user_fst, rd_i32(v)) ? AML_OK : AML_ERROR;
        case 11:
            if (!h->user_fst) return AML_ERROR;
            fst_set_starting_state_to_root(h->user_fst);
            return AML_OK;
        case 12: {
            if (!needs(static_cast<int32_t>(sizeof(AmlDynamicWord)))) return AML_BAD_VALUE;
            AmlDynamicWord w;
            memcpy(&w, v, sizeof(w));
            if (!string_ends_at(w.word, w.word_length) || !string_ends_at(w.symbol, w.symbol_length))
                return AML_BAD_VALUE;
            if (!h->user_fst) return AML_ERROR;
            return fst_add_dynamic_slot(h->user_fst, w.slot_id, w.word, w.symbol) ? AML_OK : AML_ERROR;
        }
        case 13:
            if (!h->user_fst) return AML_ERROR;
            fst_reset_to_initial(h->user_fst);
            return AML_OK;
        case 14: {
            if (!needs(8)) return AML_BAD_VALUE;
            // The value is the address of the caller's cursor, not the section itself, so that the
            // cursor can be moved past the section. It moves only when the section is accepted.
            uint8_t** cursor;
            memcpy(&cursor, v, sizeof(cursor));
            if (cursor == nullptr || *cursor == nullptr) return AML_BAD_VALUE;
            uint8_t* p = *cursor;
            // A section inside the model file stops before its footer.
            uint8_t* const file = reinterpret_cast<uint8_t*>(h) - AML_RECORD_OFFSET;
            // The file's size is taken from its own header, since the handle does not store the
            // length given to aml_init.
            const int32_t file_size = rd_i32(file + 8);
            uint8_t* const file_end = file + file_size - AML_FOOTER_SIZE;
            const bool inside = p >= file + AML_NETWORK_OFFSET && p < file_end;
            // Outside the file only the section's own counts bound it.
            const uintptr_t room = UINTPTR_MAX - reinterpret_cast<uintptr_t>(p);
            const size_t len = inside ? static_cast<size_t>(file_end - p)
                                      : static_cast<size_t>(room < kUnboundedSection ? room : kUnboundedSection);
            UserSection s;
            const int r = parse_user_section(p, len, h->user_mode, &s);
            if (r != kSectionOk) return r;
            take_user_section(h, s, inside ? static_cast<int32_t>(p - file) : 0);
            *cursor = s.end;
            // The new decoders have to be initialised and warmed up before audio, so the caller
            // gets the result of that reset.
            return aml_init_internal(h);
        }
        default:
            return AML_ERROR;
    }
}

int32_t aml_get(Aml* h, int32_t id, void* out, int32_t length, int32_t* written) {
    if (h == nullptr) return AML_ERROR;
    uint8_t* o = static_cast<uint8_t*>(out);
    auto needs = [&](int32_t len) { return length == len && o != nullptr; };
    switch (id) {
        case 2: {
            if (!needs(8)) return AML_BAD_VALUE;
            const int32_t version[2] = {0, AML_VERSION};
            memcpy(o, version, 8);
            put_written(written, 8);
            return AML_OK;
        }
        case 3: {
            if (!needs(static_cast<int32_t>(sizeof(AmlScratch)))) return AML_BAD_VALUE;
            if (h->net->scratch == nullptr && !(h->net->flags & NETWORK_FLAG_CALLER_SCRATCH)) return AML_ERROR;
            AmlScratch s = {h->net->scratch_size, 0, h->net->scratch};
            memcpy(o, &s, sizeof(s));
            put_written(written, static_cast<int32_t>(sizeof(s)));
            return AML_OK;
        }
        case 4: {
            if (!needs(8)) return AML_BAD_VALUE;
            // Same layout as aml_set 4: the index goes into the second word and the first is left
            // as the caller had it.
            memcpy(o + 4, &h->detection_index, 4);
            put_written(written, 8);
            return AML_OK;
        }
        case 6: {
            if (!needs(static_cast<int32_t>(sizeof(AmlResult)))) return AML_BAD_VALUE;
            Fst* u = h->user_fst;
            if (!u) return AML_ERROR;
            AmlResult r;
            // Zeroes padding as well, since the whole struct is copied out, and leaves the NUL
            // after a text cut to AML_RESULT_TEXT_SIZE - 1 bytes.
            memset(&r, 0, sizeof(r));
            r.detected = u->state == FST_STATE_DETECTED ? 1 : 0;
            r.confidence_index = map_score_to_index(h->thresholds, h->threshold_count, u->candidate_score);
            r.last_confidence_index = map_score_to_index(h->thresholds, h->threshold_count, u->best_final_score);
            if (r.detected) {
                // Takes the warm-up and a fixed 16 frames off the start, so positions count from
                // the caller's audio. Start 60 with warm-up 10 gives 34 and a keyword_start of 68;
                // a duration of 30 gives an end of (30 + 34) x 2 + 20 = 148.
                int64_t start = static_cast<int64_t>(u->candidate_start) - h->warmup_chunks - 16;
                if (start < 0) start = 0;
                const int64_t s2 = start * 2, e2 = (static_cast<int64_t>(u->candidate_duration) + start) * 2 + 20;
                r.keyword_start = s2 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(s2);
                r.keyword_end = e2 > INT32_MAX ? INT32_MAX : (e2 < INT32_MIN ? INT32_MIN : static_cast<int32_t>(e2));
                const char* text = result_text(u);
                const size_t n = u->text_capacity > 0 ? strnlen(text, static_cast<size_t>(u->text_capacity)) : 0;
                memcpy(r.text, text, n < AML_RESULT_TEXT_SIZE - 1 ? n : AML_RESULT_TEXT_SIZE - 1);
            } else {
                memcpy(r.text, "NULL", 5);
            }
            memcpy(o, &r, sizeof(r));
            put_written(written, static_cast<int32_t>(sizeof(r)));
            return AML_OK;
        }
        case 7:
            if (!needs(4)) return AML_BAD_VALUE;
            memcpy(o, &h->max_duration_ms, 4);
            put_written(written, 4);
            return AML_OK;
        case 8:
            if (!needs(4)) return AML_BAD_VALUE;
            if (!h->user_fst) return AML_ERROR;
            memcpy(o, &h->user_fst->confirm_ms, 4);
            put_written(written, 4);
            return AML_OK;
        case 9: {
            if (!needs(static_cast<int32_t>(sizeof(AmlThresholds)))) return AML_BAD_VALUE;
            AmlThresholds t;
            // Read first because the struct works both ways: the caller supplies the pointer and
            // its capacity, and gets back the detection index and the real count.
            memcpy(&t, o, sizeof(t));
            if (t.pointer == nullptr || t.capacity < h->threshold_count) return AML_BAD_VALUE;
            t.index = h->detection_index;
            t.capacity = h->threshold_count;
            if (h->threshold_count > 0) memcpy(t.pointer, h->thresholds, 4u * static_cast<size_t>(h->threshold_count));
            memcpy(o, &t, sizeof(t));
            put_written(written, static_cast<int32_t>(sizeof(t)));
            return AML_OK;
        }
        default:
            return AML_ERROR;
    }
}

int32_t aml_get_req(int32_t id, void* out, int32_t out_length, int32_t zero, const void* request,
                    int32_t request_length) {
    // The sizes are fixed: 12 bytes of request and 16 of output, of which only bytes 4 to 11 are
    // written. The request's first word is not checked.
    if (id != 1 || out == nullptr || out_length != 16 || zero != 0 || request == nullptr || request_length != 12)
        return AML_BAD_VALUE;
    const uint8_t* r = static_cast<const uint8_t*>(request);
    if (rd_i32(r + 4) != 16000 || rd_i32(r + 8) != FRAME_SHIFT) return AML_BAD_VALUE;
    memset(static_cast<uint8_t*>(out) + 4, 0, 8);
    return AML_OK;
}

// Counts the entries that are at most score, so the result runs from 0 to n. For -3, -2, -1 a
// score of -4 gives 0, -1.5 gives 2 and -1 gives 3.
int32_t map_score_to_index(const float* table, int32_t n, float score) {
    if (table == nullptr || n < 1) return 0;
    if (score < table[0]) return 0;
    if (score >= table[n - 1]) return n;
    // table[lo] <= score < table[hi] in an ascending table.
    int32_t lo = 0, hi = n - 1;
    // For -1.5 in that table lo = 0 and hi = 2; mid = 1 holds -2, so lo becomes 1 and the search
    // ends with 1 + 1 = 2.
    while (hi - lo > 1) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (table[mid] <= score)
            lo = mid;
        else
            hi = mid;
    }
    nn_check(table[lo] <= score && score < table[lo + 1], "table[k] <= score && score<table[k+1]");
    return lo + 1;
}

// The caller must keep i between 0 and the table's count less one. A result of map_score_to_index
// is a count that can equal n, which is no entry of the table.
float map_confidence_index_to_float(const float* table, int32_t i) { return table[i]; }

}  // extern "C"
