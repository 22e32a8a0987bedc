// HmmOP and SmmOP over a three-state left-to-right keyword model, against a
// direct computation of the scoring recursion over the whole frame history,
// and the model checks that refuse a model before it is used.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "nn/layers/duration_layers.h"
#include "support/duration_model_writer.h"
#include "support/layer_rig.h"

namespace {

using ModelSpec = tsm_test::DurationModelSpec;

ModelSpec left_to_right(bool hmm) { return tsm_test::left_to_right_model(hmm); }
std::vector<uint8_t> write_model(const ModelSpec& m) { return tsm_test::write_duration_model(m); }

// ---- the recursion over the whole history ----

struct Cell {
    // A cell no path has reached keeps this score, and the recursion skips such predecessors. The
    // negative segment and length defaults are the values that a later test expects in a freshly
    // initialised HMM table.
    float score = DURATION_NO_SCORE, avg = 0;
    int count = 0, seg = -2000, len = -1000;
};

// Keeps every frame, filler mean and cell ever computed, so step can look back any distance by
// plain index. It needs no ring buffer, which makes it a check on the ring arithmetic of the
// layers.
struct Reference {
    ModelSpec m;
    std::vector<std::vector<float>> obs;
    std::vector<float> F;
    std::vector<std::vector<Cell>> cells;
    float best = DURATION_NO_SCORE, last = DURATION_NO_SCORE;
    int mode = 0, done = 0, start = 0, found = 0, countdown = 0;

    void step(const std::vector<float>& x) {
        const int S = (int)m.states.size();
        const int t = (int)obs.size();
        // t is taken before this push, so it is the index of the frame being added and obs[t] is
        // valid below.
        obs.push_back(x);
        float f = DURATION_NO_SCORE;
        // Columns from S on are filler scores and the best of them stands for the frame. With
        // exactly S columns the loop does not run and f stays at DURATION_NO_SCORE.
        for (size_t j = S; j < x.size(); ++j) f = std::max(f, x[j]);
        // Running mean of the filler maxima of frames 0 to t. With maxima 2 and then 4, F[1] is (4
        // + 2 * 1) / 2 = 3.
        F.push_back(t == 0 ? f : (f + F[t - 1] * (float)t) / (float)(t + 1));
        // The new row is added before the state loop takes a reference into it; growing cells
        // inside that loop could leave c dangling.
        cells.emplace_back(S);
        for (int s = 0; s < S; ++s) {
            const DurationState& st = m.states[s];
            Cell& c = cells[t][s];
            // The sign of min_duration is a flag: negative marks a state where a path may begin,
            // and the magnitude is the shortest stay.
            const int lo = std::abs(st.min_duration);
            // The second condition keeps the stay within the frames seen so far. At t = 1 the
            // longest stay is 2, which puts tp at -1, just before the first frame.
            for (int d = lo; d <= st.max_duration && t - d + 1 >= 0; ++d) {
                const int tp = t - d;
                float sum = 0;
                for (int i = 0; i < d; ++i) sum += obs[t - i][s];
                // Mean frame score of the stay plus its duration score. The duration scores of a
                // state start at its shortest stay: with lo = 2, d = 3 reads scores[score_index +
                // 1]. A stay of zero frames has no mean, and the check on d avoids dividing by
                // zero.
                const float a = (d == 0 ? 0.0f : sum / (float)d) + m.scores[st.score_index - lo + d];
                if (st.min_duration < 0) {
                    // A path that begins after frame 0 counts the filler before it as one segment,
                    // so the score is the mean of two segments. A path from frame 0 has nothing
                    // before it, counts one segment, and must not read F[-1].
                    const float cand = tp + 1 != 0 ? (a + F[tp]) * 0.5f : a;
                    if (cand > c.score) c = {cand, cand, d, tp + 1 != 0 ? 2 : 1, d};
                }
                // The stay began at frame 0, so no earlier cell exists to extend.
                if (tp < 0) continue;
                for (int k = 0; k < st.pred_count; ++k) {
                    const int p = m.preds[st.pred_first + k];
                    const Cell q = cells[tp][p];
                    if (q.score == DURATION_NO_SCORE) continue;
                    // In an HMM a state that follows itself prolongs its current segment instead
                    // of opening a new one. The new stay is folded into the segment's average, and
                    // the old average inside the path score is exchanged for the new one. With
                    // score -1 over 2 segments, average -1, count 1 and a = -3, avg is -2 and cand
                    // is (-2 - 2 + 1) / 2 = -1.5.
                    if (m.hmm && p == s) {
                        const float avg = (a + q.avg * (float)q.count) / (float)(q.count + 1);
                        float cand = (avg + q.score * (float)q.seg - q.avg) / (float)q.seg;
                        // Only the path score is scaled. The stored average stays unscaled,
                        // because the next self-loop subtracts it again.
                        if (m.penalty) cand *= 0.99f;
                        if (cand > c.score) c = {cand, avg, q.count + 1, q.seg, q.len + d};
                    } else {
                        // Moving to another state adds one segment to the mean: score -1 over 2
                        // segments and a = -4 give (-4 - 2) / 3 = -2.
                        const float cand = (a + q.score * (float)q.seg) / (float)(q.seg + 1);
                        // The strict comparison keeps the first of equal candidates, here and
                        // above, so ties go to the shorter stay and then to the earlier
                        // predecessor. The layers have to break ties the same way for the start
                        // frames to agree.
                        if (cand > c.score) c = {cand, a, 1, q.seg + 1, q.len + d};
                    }
                }
            }
        }
        float b = DURATION_NO_SCORE;
        int b_start = -1;
        for (int fs : m.finals) {
            const Cell& c = cells[t][fs];
            // The length range is half open: min_length is accepted, M itself is not.
            if (c.score == DURATION_NO_SCORE || c.len < m.min_length || c.len >= m.M) continue;
            // Takes the filler segment back out, so the result is the mean over keyword segments
            // alone. With score -1 over 4 segments and a filler mean of -2 it is (-4 + 2) / 3,
            // about -0.67. A path that starts after frame 0 has at least 2 segments, so the
            // divisor is not zero; one from frame 0 holds no filler and is used as it is.
            const float v = t - c.len + 1 != 0 ? (c.score * (float)c.seg - F[t - c.len]) / (float)(c.seg - 1) : c.score;
            if (v > b) {
                b = v;
                b_start = t - c.len + 1;
            }
        }
        last = b;
        if (mode == 0) {
            // Waiting for the first score above the threshold. Earlier scores were all at or below
            // it, so best becomes b on the frame that crosses.
            if (b > m.threshold) {
                start = b_start;
                found = t;
                countdown = m.countdown;
                mode = 1;
            }
            best = std::max(best, b);
        } else if (mode == 1) {
            // Each frame below the best uses up one count, while an equal or better one moves the
            // detection here and restarts the count. With a count-down of 3, three frames in a row
            // below the best end the detection.
            if (b < best) {
                --countdown;
            } else {
                best = b;
                countdown = m.countdown;
                start = b_start;
                found = t;
            }
            if (countdown < 1) {
                done = 1;
                mode = 2;
            }
        } else if (b > best) {
            best = b;
            countdown = m.countdown;
            start = b_start;
            found = t;
        }
    }
};

// A keyword in states 0, 1, 2 of 2-3 frames each, with filler before and after.
std::vector<std::vector<float>> keyword_frames() {
    std::vector<std::vector<float>> rows;
    // Noise runs through 0.00 to 0.06 in a cycle of seven frames. The winning column therefore
    // lies between -0.05 and -0.11 and the others between -2.00 and -1.94, which keeps the winner
    // clear while the scores vary from frame to frame.
    auto frame = [&](int winner, float noise) {
        std::vector<float> r(5);
        for (int c = 0; c < 5; ++c) r[c] = c == winner ? -0.05f - noise : -2.0f + noise;
        rows.push_back(r);
    };
    // Values 0 to 2 are keyword states, 3 and 4 filler columns. The first pass covers frames 3 to
    // 9; the second covers frames 15 to 20 and has a single frame of state 0.
    const int pattern[] = {3, 4, 3, 0, 0, 1, 1, 1, 2, 2, 4, 3, 4, 4, 3, 0, 1, 1, 2, 2, 2, 3, 3, 4, 3, 3};
    int k = 0;
    for (int w : pattern) frame(w, 0.01f * (float)(k++ % 7));
    return rows;
}

// x, model and y are tensor indices in the rig. layer stays null when loading refuses the model,
// which the refusal tests rely on.
struct Rigged {
    LayerRig rig;
    int x, model, y;
    Layer* layer = nullptr;
};

// Builds and loads a one-layer network but does not call init, so a test can alter the model or
// look at a failed load first. width is the number of scores per frame and out the number of
// output floats.
void rig_model(Rigged& r, const std::vector<uint8_t>& blob, bool hmm, int width = 5, int out = 2) {
    r.x = r.rig.add(rig_floats({1, width}, {}));
    r.model = r.rig.add(rig_raw({(int32_t)blob.size()}, DATATYPE_UINT8, blob));
    r.y = r.rig.add(rig_floats({out}, {}));
    r.rig.layer(hmm ? rig_record([](void* p, uint32_t* n) { return hmm_op_new(p, n, 0); })
                    : rig_record([](void* p, uint32_t* n) { return smm_op_new(p, n, 0); }),
                {r.x, r.model}, {r.y});
    r.layer = r.rig.load();
}

TEST(DurationLayers, HmmAndSmmFollowTheRecursionFrameByFrame) {
    for (bool hmm : {true, false}) {
        for (int penalty : {1, 0}) {
            // The penalty is applied only to HMM self-loops, so a second SMM run would repeat the
            // first.
            if (!hmm && penalty == 0) continue;
            SCOPED_TRACE(hmm ? (penalty ? "HMM" : "HMM without penalty") : "SMM");
            ModelSpec spec = left_to_right(hmm);
            spec.penalty = penalty;
            Rigged r;
            rig_model(r, write_model(spec), hmm);
            ASSERT_NE(r.layer, nullptr);
            ASSERT_EQ(r.rig.init(), 0);
            Reference ref;
            ref.m = spec;
            bool detected = false;
            for (const auto& row : keyword_frames()) {
                // Taken before ref.step adds the frame, so the size equals the index of the
                // current frame.
                SCOPED_TRACE(ref.obs.size());
                r.rig.set_floats(r.x, row);
                ASSERT_EQ(r.rig.forward(), 0);
                ref.step(row);
                const std::vector<float> out = r.rig.floats(r.y);
                EXPECT_FLOAT_EQ(out[0], ref.best);
                EXPECT_FLOAT_EQ(out[1], ref.last);
                const void* model = reinterpret_cast<DurationOpLayer*>(r.layer)->model;
                // The four fields are read by position, and in the HMM model they lie three 32-bit
                // words later than in the SMM one. A change to either struct layout has to be
                // matched here.
                const int32_t* h = static_cast<const int32_t*>(model) + (hmm ? 3 : 0);
                EXPECT_EQ(h[9], ref.done);
                EXPECT_EQ(h[10], ref.start);
                EXPECT_EQ(h[11], ref.found);
                EXPECT_EQ(h[12], ref.mode);
                detected = detected || ref.done;
            }
            EXPECT_TRUE(detected);
            EXPECT_GT(ref.best, spec.threshold);
            // After the count-down the best so far still follows new maxima.
            EXPECT_EQ(ref.mode, 2);
        }
    }
}

TEST(DurationLayers, InitialCellsAndTheSelfLoopPenalty) {
    EXPECT_EQ(HMM_SELF_LOOP_PENALTY, 0.99f);
    // A two-frame stay in state 0 costs 1, so that the self-loop wins.
    ModelSpec spec = left_to_right(true);
    // Only the first state's two-frame duration score changes. On the second frame a two-frame
    // stay then gives (1 - 2) / 2 - 1 = -1.5, below the self-loop's -0.594.
    spec.scores[1] = -1.0f;
    Rigged r;
    rig_model(r, write_model(spec), true, 3);
    ASSERT_NE(r.layer, nullptr);
    ASSERT_EQ(r.rig.init(), 0);
    HmmModel* m = static_cast<HmmModel*>(reinterpret_cast<DurationOpLayer*>(r.layer)->model);
    // The table has one more slot per state than ring_len, and the start values are expected in
    // all of them.
    for (int i = 0; i < (m->ring_len + 1) * m->num_states; ++i) {
        EXPECT_EQ(m->table[i].score, -1e10f);
        EXPECT_EQ(m->table[i].segments, -2000);
        EXPECT_EQ(m->table[i].length, -1000);
    }
    EXPECT_EQ(m->best, -1e10f);
    EXPECT_EQ(m->last_best, -1e10f);
    EXPECT_EQ(m->t, 0);
    ASSERT_NE(m->extra, nullptr);
    EXPECT_EQ(m->extra[0], 12);
    r.rig.set_floats(r.x, {-2.0f, -5, -5});
    ASSERT_EQ(r.rig.forward(), 0);
    EXPECT_EQ(m->filler[0], -1e10f);  // no filler columns in three
    const HmmCell first = m->table[0];
    EXPECT_EQ(first.score, -2.0f + -0.1f);  // one frame and its duration score, one segment
    EXPECT_EQ(first.segments, 1);
    EXPECT_EQ(first.count, 1);
    r.rig.set_floats(r.x, {1.0f, -5, -5});
    ASSERT_EQ(r.rig.forward(), 0);
    // Worked through: a = 0.9 and the first cell is -2.1, so avg = (0.9 - 2.1) / 2 = -0.6. With a
    // single segment the loop score equals avg, and the penalty makes it -0.594.
    const float a = 1.0f + -0.1f;
    const float avg = (a + first.average * (float)first.count) / (float)(first.count + 1);
    const float loop = (avg + first.score * 1.0f - first.average) / 1.0f;
    // table[1] is state 0 after the second frame, so successive frames of one state lie side by
    // side.
    EXPECT_EQ(m->table[1].score, loop * 0.99f);
    EXPECT_EQ(m->table[1].average, avg);
    EXPECT_EQ(m->table[1].count, 2);
    EXPECT_EQ(m->table[1].segments, 1);
    EXPECT_EQ(m->table[1].length, 2);
}

TEST(DurationLayers, AFinalPathAsLongAsTheMaximumIsNotCounted) {
    for (int32_t M : {3, 4}) {
        SCOPED_TRACE(M);
        // One entry state, final, of 1-3 frames; no filler columns, so the
        // path that starts at frame 0 wins on every frame.
        ModelSpec spec;
        spec.hmm = false;
        spec.min_length = 1;
        spec.M = M;
        spec.states = {{0, 0, -1, 3, 0}};
        spec.scores = {-0.5f, -0.25f, 0.0f};
        spec.finals = {0};
        Rigged r;
        rig_model(r, write_model(spec), false, 1);
        ASSERT_NE(r.layer, nullptr);
        ASSERT_EQ(r.rig.init(), 0);
        const float x[3] = {-1.0f, -2.0f, -3.0f};
        // Means of one, two and three frames plus their duration scores: -1.5, -1.75 and -2. For M
        // = 3 the three-frame path still wins the cell on the last frame and is then too long, and
        // as the cell keeps one path only, no shorter one can take its place.
        const float want[3] = {-1.0f + -0.5f, (-2.0f + -1.0f) / 2.0f + -0.25f,
                               M > 3 ? ((-3.0f + -2.0f) + -1.0f) / 3.0f + 0.0f : -1e10f};
        for (int t = 0; t < 3; ++t) {
            r.rig.set_floats(r.x, {x[t]});
            ASSERT_EQ(r.rig.forward(), 0);
            // Output 1 holds the score of the latest frame; output 0 would still show the best of
            // earlier frames and hide the rejected path.
            EXPECT_EQ(r.rig.floats(r.y)[1], want[t]) << t;
        }
    }
}

TEST(DurationLayers, ModelsThatPointOutsideThemselvesAreRefused) {
    // Each case breaks one field of an otherwise good model and names the assertion expected in
    // the log. A null log means that only the refusal itself is checked.
    struct Case {
        const char* name;
        std::function<void(ModelSpec&)> spoil;
        const char* log;
    } cases[] = {
        {"predecessor past the states", [](ModelSpec& m) { m.preds[2] = 3; }, "model->preds[i] < model->S"},
        {"predecessor list overrun", [](ModelSpec& m) { m.states[2].pred_first = 4; },
         "state->pred_first + state->pred_count <= model->pred_len"},
        {"duration scores overrun", [](ModelSpec& m) { m.states[2].score_index = 7; },
         "state->score_index + state->max_duration - abs(state->min_duration) < model->score_len"},
        {"minimum above maximum", [](ModelSpec& m) { m.states[1].min_duration = 4; },
         "abs(state->min_duration) <= state->max_duration && state->max_duration <= model->L"},
        {"maximum above L", [](ModelSpec& m) { m.states[1].max_duration = 4; },
         "abs(state->min_duration) <= state->max_duration && state->max_duration <= model->L"},
        {"final state past the states", [](ModelSpec& m) { m.finals[0] = 3; }, "model->finals[i] < model->S"},
        {"extra block smaller than its size field", [](ModelSpec& m) { m.extra = 2; }, nullptr},
    };
    for (bool hmm : {true, false}) {
        for (const Case& c : cases) {
            // The extra block is tested for the HMM only. Its case is recognised by the first
            // letter of its name, so another case whose name starts with a small e would be
            // skipped for the SMM too.
            if (!hmm && c.name[0] == 'e') continue;
            SCOPED_TRACE(std::string(hmm ? "HMM " : "SMM ") + c.name);
            ModelSpec spec = left_to_right(hmm);
            c.spoil(spec);
            Rigged r;
            rig_model(r, write_model(spec), hmm);
            EXPECT_EQ(r.layer, nullptr);
            if (c.log) {
                EXPECT_TRUE(r.rig.log().hasAssert(c.log)) << r.rig.log().text();
            }
        }
        // A model cut short of its tables.
        std::vector<uint8_t> blob = write_model(left_to_right(hmm));
        // The header still describes the full tables, so the size computed from it is larger than
        // the tensor.
        blob.resize(blob.size() - 8);
        Rigged cut;
        rig_model(cut, blob, hmm);
        EXPECT_EQ(cut.layer, nullptr);
        EXPECT_TRUE(cut.rig.log().hasAssert("model_size <= tensor_size(input1)"));
    }
}

TEST(DurationLayers, InitChecksTheModelAgainAndTheTensorsAroundIt) {
    for (bool hmm : {true, false}) {
        SCOPED_TRACE(hmm ? "HMM" : "SMM");
        // Spoilt after loading: init refuses, and so does every forward.
        Rigged r;
        rig_model(r, write_model(left_to_right(hmm)), hmm);
        ASSERT_NE(r.layer, nullptr);
        int32_t* finals =
            hmm ? static_cast<HmmModel*>(reinterpret_cast<DurationOpLayer*>(r.layer)->model)->finals
                : static_cast<SmmModel*>(reinterpret_cast<DurationOpLayer*>(r.layer)->model)->finals;
        // The model has states 0 to 2. Loading has already accepted it, so only a second check in
        // init can notice the change.
        finals[0] = 7;
        EXPECT_EQ(r.rig.init(), 1);
        EXPECT_TRUE(r.rig.log().hasAssert("model->finals[i] < model->S"));
        EXPECT_EQ(r.rig.forward(), 1);
        // Scores narrower than the states, and an output of one float.
        Rigged narrow;
        // Two scores per frame for three states. Loading succeeds, so the frame width is first
        // checked in init.
        rig_model(narrow, write_model(left_to_right(hmm)), hmm, 2);
        ASSERT_NE(narrow.layer, nullptr);
        EXPECT_EQ(narrow.rig.init(), 1);
        EXPECT_TRUE(narrow.rig.log().hasAssert("DIM_W(batch_inputs) >= model->S"));
        EXPECT_EQ(narrow.rig.forward(), 1);
        Rigged small;
        rig_model(small, write_model(left_to_right(hmm)), hmm, 5, 1);
        ASSERT_NE(small.layer, nullptr);
        EXPECT_EQ(small.rig.init(), 1);
        EXPECT_TRUE(small.rig.log().hasAssert("tensor_size(output) >= 2 * sizeof(float)"));
        EXPECT_EQ(small.rig.forward(), 1);
    }
}

TEST(DurationLayers, DirectForwardWantsTwoDimensions) {
    std::vector<uint8_t> blob = write_model(left_to_right(false));
    // Storage in 64-bit words gives the model 8-byte alignment, which a byte vector does not
    // promise. The size is rounded up: 13 bytes need (13 + 7) / 8 = 2 words.
    std::vector<uint64_t> store((blob.size() + 7) / 8);
    memcpy(store.data(), blob.data(), blob.size());
    uint8_t* c = reinterpret_cast<uint8_t*>(store.data());
    SmmModel* m = smm_load_bounded(&c, blob.size());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(c, reinterpret_cast<uint8_t*>(store.data()) + blob.size());
    // Measured from the start of the storage again, because loading has moved c to the end of the
    // blob.
    EXPECT_EQ(smm_model_size(reinterpret_cast<uint8_t*>(store.data()), blob.size()), blob.size());
    LayerRig rig;  // for its log capture and a tensor
    const int x = rig.add(rig_floats({5}, {}));
    EXPECT_EQ(smm_forward(m, rig.tensor(x)), 1);
    EXPECT_TRUE(rig.log().hasAssert("batch_inputs->ndim == 2"));
    const int y = rig.add(rig_floats({2, 5}, {}));
    // Marks both rows as waiting. The forward consumes them, leaving rows at 0 and t at 2, which
    // also shows that the refused call before did not advance t.
    rig.tensor(y)->rows = 2;
    EXPECT_EQ(smm_forward(m, rig.tensor(y)), 0);
    EXPECT_EQ(rig.tensor(y)->rows, 0);
    EXPECT_EQ(m->t, 2);
}

}  // namespace
