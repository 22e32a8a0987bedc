// Enrollment of personal commands and their detection threshold.
#include "nn/modules/kwd_enroll.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nn/nn_assert.h"

namespace {

// Prefilled score for commands whose final state holds no token. It lies far below the -100 cut in
// mean_and_variance, so such entries drop out of the statistics.
constexpr float kNoScore = -1e10f;
// Used as detect_threshold while recordings are decoded for measurement, so that a detection does
// not end feed partway through the audio.
constexpr float kNeverAccept = 100.0f;
constexpr float kUnsetFeature = -1e9f;
// Head and tail must add up to KWD_MIN_SAMPLES (4800 + 11200 = 16000), because shuffle takes
// everything beyond that sum as the middle. At 16 kHz they last 0.3 s and 0.7 s.
constexpr int32_t kHead = 4800;
constexpr int32_t kTail = 11200;
// Three thirds have six orders; leaving out the unchanged one gives five.
constexpr int kShuffles = 5;
// Orders of the three middle thirds in the shuffled versions.
constexpr int kOrders[kShuffles][3] = {{0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
// Each of up to 20 recordings contributes a score for every other command, 20 * 19 = 380 values
// per pass.
constexpr int32_t kCrossCapacity = KWD_MAX_RECORDINGS * (KWD_MAX_RECORDINGS - 1);
// Samples per aml_process call, well inside its byte count.
constexpr int64_t kFeedSamples = 1 << 20;

// The whole recording through aml_process; stops at a decision.
void feed(Aml* h, const int16_t* pcm, int64_t samples) {
    for (int64_t pos = 0; pos < samples;) {
        const int64_t take = samples - pos < kFeedSamples ? samples - pos : kFeedSamples;
        const int32_t r = aml_process(h, nullptr, pcm + pos, nullptr, static_cast<int32_t>(take * 2));
        // Any result other than AML_OK ends the feed, errors included, and the caller is not told
        // which it was.
        if (r != AML_OK) return;
        pos += take;
    }
}

// A count of 0 passes even with a null array. A negative num_samples also passes here; the callers
// refuse it through their minimum-length check.
bool recordings_valid(const KwdRecording* const* recordings, int32_t count) {
    if (count < 0 || (count > 0 && recordings == nullptr)) return false;
    for (int32_t i = 0; i < count; ++i)
        if (recordings[i] == nullptr || (recordings[i]->num_samples > 0 && recordings[i]->data == nullptr))
            return false;
    return true;
}

// Mean and variance (over the values used) of the values of at least -100;
// 0 / 0 when there are none.
void mean_and_variance(const float* v, int32_t n, float* mean, float* variance) {
    // Sums in double and divides by the number of values kept, not by that number less one. For
    // {-1, -3, -1e10} the last value is skipped, giving mean -2 and variance 1.
    double sum = 0.0;
    int32_t used = 0;
    for (int32_t i = 0; i < n; ++i)
        if (v[i] >= -100.0f) {
            sum += v[i];
            ++used;
        }
    const double m = sum / used;
    double sq = 0.0;
    for (int32_t i = 0; i < n; ++i)
        if (v[i] >= -100.0f) sq += (v[i] - m) * (v[i] - m);
    *mean = static_cast<float>(m);
    *variance = static_cast<float>(sq / used);
}

// Decodes one recording with the user decoder and appends the scores of the
// other recordings' commands (k != i) to `out`.
void cross_scores(Aml* h, const int16_t* pcm, int64_t samples, int32_t i, int32_t n, float* scores, float* out,
                  int32_t* used) {
    // Restarts the module so that decoding does not continue from the recording fed before.
    aml_init_internal(h);
    feed(h, pcm, samples);
    // get_final_scores_bounded writes only commands that a current token has reached, so the rest
    // must be preset or they would keep scores from the previous pass.
    for (int32_t k = 0; k < n; ++k) scores[k] = kNoScore;
    get_final_scores_bounded(h->user_fst, scores, n);
    for (int32_t k = 0; k < n; ++k)
        if (k != i) out[(*used)++] = scores[k];
}

// The recording with its middle thirds in the given order; head and tail
// stay in place.
void shuffle(const int16_t* x, int64_t count, const int order[3], int16_t* out) {
    // Needs count of at least 16000, otherwise the middle is negative and the copy sizes wrap.
    // With 26000 samples the middle is 10000, cut into 3333, 3333 and 3334 starting at 4800, 8133
    // and 11466; the last piece takes the remainder, so the output has exactly count samples.
    const int64_t middle = count - KWD_MIN_SAMPLES, third = middle / 3;
    const int64_t start[3] = {kHead, kHead + third, kHead + 2 * third};
    const int64_t len[3] = {third, third, middle - 2 * third};
    memcpy(out, x, kHead * sizeof(int16_t));
    int64_t at = kHead;
    for (int k = 0; k < 3; ++k) {
        memcpy(out + at, x + start[order[k]], static_cast<size_t>(len[order[k]]) * sizeof(int16_t));
        at += len[order[k]];
    }
    memcpy(out + at, x + kHead + middle, kTail * sizeof(int16_t));
}

void write_error(const char* text) { fputs(text, stderr); }

}  // namespace

extern "C" {

void set_arc(FstArc* arc, int32_t ilabel, int32_t olabel, int32_t next_state, int32_t next_arc, float weight) {
    if (!arc) return;
    arc->ilabel = ilabel;
    arc->olabel = olabel;
    arc->weight = weight;
    arc->next_state = next_state;
    arc->next_arc = next_arc;
}

// Arcs leaving a state form a linked list: states[] holds the index of the first arc, next_arc the
// following one, and -1 ends it. If state 0 starts at arc 7, adding arc 12 sets its next_arc to 7
// and states[0] to 12. Both indices are checked against the counts in use, not the capacities.
void state_add_arc_to_head(Fst* fst, int32_t state, int32_t arc) {
    if (!fst || state < 0 || state >= fst->state_count || arc < 0 || arc >= fst->arc_count) return;
    fst->arcs[arc].next_arc = fst->states[state];
    fst->states[state] = arc;
}

int32_t add_new_command(Fst* fst, const int32_t* labels, int32_t n, const char* name, float weight) {
    if (!fst || !name) return 0;
    // An existing symbol is reused, so several recordings enrolled under one name share one output
    // symbol while each gets its own chain.
    int32_t olabel = symboltable_lookup(fst->osyms, name);
    if (olabel < 0) olabel = symboltable_add_new_symbol(fst->osyms, name);
    // Without a symbol the command could not be told apart (and would not load).
    if (olabel < 0) return 0;
    if (n < 1 || !labels) {
        write_error("ERROR: tried adding zero-length command!");
        return 0;
    }
    // Every label must name a class of this decoder.
    for (int32_t i = 0; i < n; ++i)
        if (labels[i] < 1 || labels[i] > fst->output_dim) return 0;
    // With 20 arcs and 10 states in use, labels {7, 9} become arc 20 from state 0 to state 10 and
    // arc 21 from state 10 to state 11. Only arc 21 carries the name's symbol and the weight, and
    // state 11 is appended to the finals.
    int32_t cur = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (fst->arc_count >= fst->arc_capacity) {
            write_error("ERROR: Not enough empty arcs");
            return 0;
        }
        const int32_t a = fst->arc_count;
        // Both capacities are tested before either count is raised, so an arc is never taken
        // without its target state.
        if (fst->state_count >= fst->state_capacity) {
            write_error("ERROR: Not enough empty states");
            return 0;
        }
        // The count must be raised before state_add_arc_to_head runs, since that function ignores
        // an arc index not yet below arc_count.
        fst->arc_count += 1;
        const int32_t s = fst->state_count++;
        fst->states[s] = -1;
        const bool last = i == n - 1;
        set_arc(&fst->arcs[a], labels[i], last ? olabel : 0, s, -1, last ? weight : 0.0f);
        state_add_arc_to_head(fst, cur, a);
        cur = s;
    }
    if (fst->final_count >= fst->final_capacity) {
        write_error("ERROR: Not enough empty final states");
        return 0;
    }
    // Appending keeps the finals in order of enrollment, which is what lets
    // get_final_scores_bounded map list positions to commands.
    fst->finals[fst->final_count++] = cur;
    return 1;
}

void remove_duplications_and_blanks(int32_t* labels, int32_t* n) {
    if (!n) return;
    if (*n < 1 || !labels) {
        *n = 0;
        return;
    }
    // Compacts in place; w never passes i, so no unread label is overwritten.
    int32_t w = 0;
    int32_t prev = 0;
    for (int32_t i = 0; i < *n; ++i) {
        const int32_t l = labels[i];
        // The comparison uses the previous input label, blanks included, so a blank separates true
        // repeats: {5, 5, 1, 5, 7} becomes {5, 5, 7}. The i == 0 test keeps a first label that
        // happens to equal the initial prev.
        if (l != 1 && (i == 0 || l != prev)) labels[w++] = l;
        prev = l;
    }
    *n = w;
}

void get_final_scores_bounded(const Fst* fst, float* scores, int32_t capacity) {
    if (!fst || !scores) return;
    // The first two finals are skipped. With fewer than three finals this is zero or negative and
    // nothing is written.
    const int32_t positions = fst->final_count - 2 < capacity ? fst->final_count - 2 : capacity;
    for (int32_t t = 0; t < fst->cur_count && t < fst->token_capacity; ++t) {
        const FstToken& tok = fst->cur_tokens[t];
        // Entries without a matching token keep the caller's value. If several tokens share a
        // final state, the last one in the list wins.
        for (int32_t j = 0; j < positions; ++j)
            if (fst->finals[j + 2] == tok.state)
                scores[j] = tok.length != 0 ? tok.score / static_cast<float>(tok.length) : tok.score;
    }
}

void get_final_scores(const Fst* fst, float* scores) {
    if (fst) get_final_scores_bounded(fst, scores, fst->final_count);
}

int32_t kwd_enroll(KwdEnrollParams* params, const KwdRecording* const* recordings, int32_t count, const char* name) {
    if (!params || count > KWD_MAX_RECORDINGS || !params->model || params->model_size == 0 ||
        params->model_size > INT32_MAX || !name || !recordings_valid(recordings, count))
        return KWD_ERROR;
    Aml* h = nullptr;
    if (aml_init(&h, nullptr, nullptr, nullptr, params->model, static_cast<int32_t>(params->model_size)) != AML_OK ||
        !h || !h->user_fst || !h->thresholds)
        return KWD_ERROR;
    Fst* const user = h->user_fst;
    Fst* const main = h->main_fst;
    // Only the presence of the threshold model matters here; its content is not read. The reset
    // comes before the loop so that it cannot drop the commands about to be added.
    if (params->threshold_model && params->threshold_model_size) fst_reset_to_initial(user);

    main->candidate_threshold = h->thresholds[h->candidate_index];
    main->detect_threshold = h->thresholds[h->detection_index];
    // aml_process decodes with h->user_fst, so the main decoder is put there for the duration of
    // the loop, while `user` keeps the decoder that receives the commands.
    h->user_fst = main;
    aml_init_internal(h);
    fst_reset_to_initial(main);
    main->detect_threshold = kNeverAccept;

    int32_t result = KWD_OK;
    for (int32_t i = 0; i < count; ++i) {
        aml_init_internal(h);
        const KwdRecording* rec = recordings[i];
        if (rec->num_samples < KWD_MIN_SAMPLES) {
            result = KWD_SHORT_RECORDING;
            // Leaves the loop rather than returning, so that the user decoder is still put back
            // below.
            break;
        }
        feed(h, rec->data, rec->num_samples);
        // Without a candidate the label sequence is empty; add_new_command then refuses it and the
        // loop goes on with the next recording.
        if (main->candidate_node >= 0)
            build_recognition_result(main, main->candidate_node);
        else
            main->result_len = 0;
        const float score = main->best_final_score;
        int32_t n = main->result_len;
        remove_duplications_and_blanks(main->result_labels, &n);
        // The score is scaled by the collapsed label count: -2.0 with three labels gives a weight
        // of -6.0 on the last arc.
        add_new_command(user, main->result_labels, n, name, score * static_cast<float>(n));
    }
    // The record lives in the caller's buffer, so the swapped pointer would outlast this call if
    // it were not restored.
    h->user_fst = user;
    params->threshold = user->detect_threshold;
    params->threshold_index = h->detection_index;
    return result;
}

int32_t compute_threshold_input(Aml* aml, const KwdRecording* const* recordings, int32_t n, float* features) {
    if (!aml || !aml->user_fst || !features || n < 0 || n > KWD_MAX_RECORDINGS || !recordings_valid(recordings, n))
        return 1;
    // All lengths are checked before any decoding, which also guarantees the minimum that shuffle
    // relies on.
    for (int32_t i = 0; i < n; ++i)
        if (recordings[i]->num_samples < KWD_MIN_SAMPLES) return 1;
    // The extra element keeps the request above zero bytes when n is 0.
    float* scores = static_cast<float*>(malloc(sizeof(float) * (static_cast<size_t>(n) + 1)));
    float* cross = static_cast<float*>(malloc(sizeof(float) * kCrossCapacity * (1 + kShuffles)));
    if (!scores || !cross) {
        free(scores);
        free(cross);
        return 1;
    }
    // One block holds both kinds: 380 genuine scores, then five times 380 shuffled ones. Three
    // recordings fill 3 * 2 = 6 and 30 of them.
    float* shuffled = cross + kCrossCapacity;
    aml->user_fst->detect_threshold = kNeverAccept;
    int32_t ncross = 0, nshuffled = 0;
    int32_t result = 0;
    for (int32_t i = 0; i < n && result == 0; ++i) {
        const KwdRecording* rec = recordings[i];
        // Score k is taken to belong to recording k, so the user decoder's commands must be in the
        // same order as the recordings.
        cross_scores(aml, rec->data, rec->num_samples, i, n, scores, cross, &ncross);
        int16_t* copy = static_cast<int16_t*>(malloc(sizeof(int16_t) * static_cast<size_t>(rec->num_samples)));
        if (!copy) {
            result = 1;
            break;
        }
        for (int k = 0; k < kShuffles; ++k) {
            shuffle(rec->data, rec->num_samples, kOrders[k], copy);
            cross_scores(aml, copy, rec->num_samples, i, n, scores, shuffled, &nshuffled);
        }
        free(copy);
    }
    if (result == 0) {
        mean_and_variance(cross, ncross, &features[0], &features[1]);
        mean_and_variance(shuffled, nshuffled, &features[2], &features[3]);
    }
    free(scores);
    free(cross);
    return result;
}

int32_t udk_compute_threshold(Aml* aml, Thc* thc, const KwdRecording* const* recordings, int32_t count) {
    // On failure the user decoder keeps the threshold it had (the feature
    // computation raises it to 100 while it decodes).
    Fst* const user = aml ? aml->user_fst : nullptr;
    // Must be read before compute_threshold_input, which overwrites it with 100.
    const float old = user ? user->detect_threshold : 0.0f;
    auto fail = [&]() {
        if (user) user->detect_threshold = old;
        return 1;
    };
    float features[4] = {kUnsetFeature, kUnsetFeature, kUnsetFeature, kUnsetFeature};
    compute_threshold_input(aml, recordings, count, features);
    if (!thc) return fail();
    if (network_init(thc->net) != 0) return fail();
    Tensor* in = tensor_info_p_get(network_get_inputs(thc->net), 0);
    // The network reads its input as the tensor describes it: exactly the
    // four features.
    if (!nn_check(in && !IS_BINARY_TENSOR(in) && in->elem_size == 4 && in->num_elems == 4 && tensor_size(in) == 16,
                  "input->num_elems == 4"))
        return fail();
    // The input tensor borrows the local array for one forward pass. The old pointer has to go
    // back before returning, or the tensor would refer to a dead stack frame.
    void* const kept = in->data;
    in->data = features;
    const Tensor* out = network_forward(thc->net);
    in->data = kept;
    if (out && !IS_BINARY_TENSOR(out) && out->elem_size == 4 && out->data && out->num_elems >= 1)
        memcpy(&thc->result, out->data, 4);
    if (network_init(thc->net) != 0) return fail();
    // NaN features, as when no score reaches -100, can carry through to the result; a value that
    // is not finite never becomes the threshold.
    if (!user || !isfinite(thc->result)) return fail();
    user->detect_threshold = thc->result;
    return 0;
}

}  // extern "C"
