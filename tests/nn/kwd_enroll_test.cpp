// Enrollment of personal commands for the network keyword module: commands
// from tone recordings, label collapsing, refused arguments, full decoder
// stores, the threshold features and the threshold network.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "nn/modules/kwd_enroll.h"
#include "support/aligned_buffer.h"
#include "support/aml_writer.h"
#include "support/nn_log_capture.h"

namespace {

using nnt::Tone;

// Each level points into the one before: records hold pointers into samples, and pointers hold
// addresses of records. Records is therefore filled completely before the first address is taken,
// since a later push_back could move it. A copy of this struct would still point into the vectors
// of its source.
struct Recordings {
    explicit Recordings(std::vector<std::vector<int16_t>> pcm) : samples(std::move(pcm)) {
        for (const auto& s : samples) records.push_back({s.data(), static_cast<int32_t>(s.size()), 0});
        for (const auto& r : records) pointers.push_back(&r);
    }
    const KwdRecording* const* list() const { return pointers.data(); }
    int32_t count() const { return static_cast<int32_t>(pointers.size()); }
    std::vector<std::vector<int16_t>> samples;
    std::vector<KwdRecording> records;
    std::vector<const KwdRecording*> pointers;
};

// Recordings of C then A (a pattern the stored graph does not know).
Recordings command_recordings(int n, uint64_t seed, int tone_ms = 300, int gap_ms = 100, int lead_ms = 300) {
    // Recording i is made with seed + i, so command_recordings(3, 10) uses seeds 10, 11 and 12,
    // and a test can pick a seed outside that range to get a recording that was not enrolled.
    std::vector<std::vector<int16_t>> pcm;
    for (int i = 0; i < n; ++i)
        pcm.push_back(nnt::tone_sequence({nnt::TONE_C, nnt::TONE_A}, seed + static_cast<uint64_t>(i), tone_ms, gap_ms,
                                         lead_ms, 16000));
    return Recordings(std::move(pcm));
}

// One model file in memory. Enrollment writes into buf in place, so open() after kwd_enroll() sees
// the new commands, and a test that needs an untouched model must build another Model. bytes is
// declared before buf because buf is initialized from it.
struct Model {
    Model() : bytes(nnt::write_aml_file(nnt::tone_model_spec())), buf(bytes, 0) {}
    // The threshold starts at 0.0f and its index at -1, values that differ from the expected
    // results, so a matching result shows that the call wrote them.
    KwdEnrollParams params() { return {buf.data(), static_cast<uint32_t>(bytes.size()), 0, nullptr, 0, 0.0f, -1}; }
    Aml* open() {
        Aml* h = nullptr;
        // An ASSERT cannot be used in a function that returns a value, so a failed init is
        // recorded here and the callers test the handle.
        EXPECT_EQ(aml_init(&h, nullptr, nullptr, nullptr, buf.data(), static_cast<int32_t>(bytes.size())), 0);
        return h;
    }
    std::vector<uint8_t> bytes;
    AlignedBuffer buf;
};

int32_t detect(Aml* h, const std::vector<int16_t>& x, std::string* text) {
    aml_set(h, 5, nullptr, 0);
    // The length is given in bytes, two for each sample: 16000 samples are passed as 32000.
    const int32_t r = aml_process(h, nullptr, x.data(), nullptr, static_cast<int32_t>(2 * x.size()));
    AmlResult res;
    aml_get(h, 6, &res, sizeof(res), nullptr);
    *text = res.text;
    return r;
}

// The stored decoder has two finals, states 2 and 4. Each recording adds a path and a final of its
// own, so three recordings give 2 + 3 = 5 finals, while the name takes only one new symbol that
// all three paths share.
TEST(KwdEnroll, ThreeRecordingsAddCommandsThatDetect) {
    Model m;
    const Recordings recs = command_recordings(3, 10);
    KwdEnrollParams p = m.params();
    ASSERT_EQ(kwd_enroll(&p, recs.list(), recs.count(), "cmd"), 0);
    // Without a threshold model the call reports the fixed threshold -0.3f.
    EXPECT_EQ(p.threshold, -0.3f);
    EXPECT_EQ(p.threshold_index, 0);

    Aml* h = m.open();
    ASSERT_NE(h, nullptr);
    const Fst* u = h->user_fst;
    ASSERT_EQ(u->final_count, 5);
    EXPECT_EQ(u->finals[0], 2);
    EXPECT_EQ(u->finals[1], 4);
    const int32_t cmd = symboltable_lookup(u->osyms, "cmd");
    EXPECT_EQ(cmd, 3);
    // Each command is C then A from state 0, its last arc naming "cmd".
    for (int k = 2; k < 5; ++k) {
        SCOPED_TRACE(k);
        int32_t mid = -1;
        // All three commands leave state 0 on C, so the label alone does not tell them apart. The
        // walk looks at where the following arc ends and keeps the middle state that leads to
        // finals[k].
        for (int32_t a = u->states[0]; a >= 0; a = u->arcs[a].next_arc)
            if (u->arcs[a].ilabel == nnt::tone_label(nnt::TONE_C)) {
                const int32_t s = u->arcs[a].next_state;
                const FstArc& last = u->arcs[u->states[s]];
                if (last.next_state == u->finals[k]) mid = s;
            }
        ASSERT_GE(mid, 0);
        const FstArc& last = u->arcs[u->states[mid]];
        EXPECT_EQ(last.ilabel, nnt::tone_label(nnt::TONE_A));
        EXPECT_EQ(last.olabel, cmd);
        EXPECT_LT(last.weight, 0.0f);
        EXPECT_GT(last.weight, -1.0f);  // score per frame x 2 labels
    }
    std::string text;
    // Seed 20 was not among the enrolled seeds 10 to 12, so this checks a new rendering of the
    // pattern and not a replay.
    EXPECT_EQ(detect(h, command_recordings(1, 20).samples[0], &text), AML_DETECTED);
    EXPECT_EQ(text, "cmd");
    EXPECT_EQ(detect(h, nnt::tone_sequence({nnt::TONE_A, nnt::TONE_B}, 21), &text), AML_DETECTED);
    EXPECT_EQ(text, "kw");
    // C then B shares its first label with the command and its last with the stored keyword, so
    // neither may fire on half a match.
    EXPECT_EQ(detect(h, nnt::tone_sequence({nnt::TONE_C, nnt::TONE_B}, 22), &text), AML_OK);
}

// Digital silence in front of a recording (as the public enrollment pads
// it) gives minus infinity log-mel energies and score rows that are not
// numbers; the command learnt behind it is the one learnt without it, and
// it is detected behind the same silence.
TEST(KwdEnroll, LeadingDigitalSilenceLeavesTheCommandAsItIs) {
    const std::vector<int16_t> plain = command_recordings(1, 40).samples[0];
    // Puts the given number of zero samples before the same recording, so the passes differ in
    // nothing but the silence.
    auto behind = [&](size_t zeros) {
        std::vector<int16_t> x(zeros, 0);
        x.insert(x.end(), plain.begin(), plain.end());
        return x;
    };
    // The arcs of the command: {ilabel, olabel, weight} from state 0 on.
    auto command = [](Aml* h) {
        std::vector<FstArc> arcs;
        const Fst* u = h->user_fst;
        EXPECT_EQ(u->final_count, 3);
        // Follows the first arc of each state until the enrolled final, finals[2], is reached. The
        // limit of 8 arcs ends the walk if the graph loops or never gets there.
        for (int32_t s = 0, a = u->states[0]; a >= 0 && arcs.size() < 8; a = u->states[s]) {
            // Enrolled arcs are linked at the head of their state's list.
            arcs.push_back(u->arcs[a]);
            s = u->arcs[a].next_state;
            if (s == u->finals[2]) break;
        }
        return arcs;
    };
    std::vector<FstArc> reference;
    // The first pass has no silence and supplies the reference; the others must match it. Each
    // pass builds a new Model, since a second enrollment into the same buffer would add to the
    // first.
    for (size_t zeros : {size_t{0}, size_t{480}, size_t{4800}}) {
        SCOPED_TRACE(zeros);
        Model m;
        const Recordings recs({behind(zeros)});
        KwdEnrollParams p = m.params();
        ASSERT_EQ(kwd_enroll(&p, recs.list(), 1, "cmd"), 0);
        Aml* h = m.open();
        ASSERT_NE(h, nullptr);
        const std::vector<FstArc> arcs = command(h);
        ASSERT_EQ(arcs.size(), 2u);
        EXPECT_EQ(arcs[0].ilabel, nnt::tone_label(nnt::TONE_C));
        EXPECT_EQ(arcs[1].ilabel, nnt::tone_label(nnt::TONE_A));
        EXPECT_EQ(arcs[1].olabel, symboltable_lookup(h->user_fst->osyms, "cmd"));
        if (reference.empty()) reference = arcs;
        // The weight comes from the scores, so one score row that is not a number in the sum would
        // make this comparison fail.
        EXPECT_FLOAT_EQ(arcs[1].weight, reference[1].weight);
        std::string text;
        // Detection uses 4800 zeros in every pass, so the command learnt without silence is tested
        // behind silence too.
        EXPECT_EQ(detect(h, behind(4800), &text), AML_DETECTED);
        EXPECT_EQ(text, "cmd");
    }
}

TEST(KwdEnroll, ThresholdModelStartsFromTheStoredGraph) {
    Model m;
    const Recordings recs = command_recordings(2, 30);
    KwdEnrollParams p = m.params();
    // Enrolled without a threshold model, so that there is a command for the next call to remove.
    ASSERT_EQ(kwd_enroll(&p, recs.list(), 2, "one"), 0);
    const std::vector<uint8_t> thc = nnt::write_thc_file({});
    p.threshold_model = const_cast<uint8_t*>(thc.data());
    p.threshold_model_size = static_cast<uint32_t>(thc.size());
    // With a threshold model the call drops earlier enrolled commands before it adds its own. The
    // finals are 2 stored + 1 new = 3, and "two" gets symbol 3, the one that "one" would have
    // held.
    ASSERT_EQ(kwd_enroll(&p, recs.list(), 1, "two"), 0);
    Aml* h = m.open();
    EXPECT_EQ(h->user_fst->final_count, 3);
    EXPECT_EQ(symboltable_lookup(h->user_fst->osyms, "one"), -1);
    EXPECT_EQ(symboltable_lookup(h->user_fst->osyms, "two"), 3);
    // The stored commands from state 0 survive the reset.
    std::string text;
    EXPECT_EQ(detect(h, nnt::tone_sequence({nnt::TONE_A, nnt::TONE_B}, 31), &text), AML_DETECTED);
    EXPECT_EQ(text, "kw");
    // Only recording 0 was enrolled as "two" (the count was 1), so recording 1 is new to the
    // decoder.
    EXPECT_EQ(detect(h, recs.samples[1], &text), AML_DETECTED);
    EXPECT_EQ(text, "two");
    // This setting takes the enrolled command out again: the same recording no longer detects,
    // while the stored keyword still does.
    aml_set(h, 13, nullptr, 0);
    EXPECT_EQ(detect(h, recs.samples[1], &text), AML_OK);
    EXPECT_EQ(detect(h, nnt::tone_sequence({nnt::TONE_A, nnt::TONE_B}, 32), &text), AML_DETECTED);
}

// Arguments are refused one at a time with the others left valid, so each KWD_ERROR has a single
// possible cause. All calls share one buffer, and the final count at the end shows that none of
// the refused ones added a command.
TEST(KwdEnroll, RefusesBadArgumentsAndShortRecordings) {
    Model m;
    const std::vector<uint8_t> before(m.buf.data(), m.buf.data() + m.bytes.size());
    // The list repeats one good recording 21 times, so that only the count can be the reason for
    // the refusal.
    Recordings many = command_recordings(1, 40);
    while (many.pointers.size() < 21) many.pointers.push_back(many.pointers[0]);
    KwdEnrollParams p = m.params();
    EXPECT_EQ(kwd_enroll(&p, many.list(), 21, "x"), KWD_ERROR);
    EXPECT_EQ(memcmp(before.data(), m.buf.data(), before.size()), 0);  // nothing was opened
    EXPECT_EQ(kwd_enroll(nullptr, many.list(), 1, "x"), KWD_ERROR);
    EXPECT_EQ(kwd_enroll(&p, many.list(), 1, nullptr), KWD_ERROR);
    EXPECT_EQ(kwd_enroll(&p, nullptr, 1, "x"), KWD_ERROR);
    KwdEnrollParams empty = p;
    empty.model_size = 0;
    EXPECT_EQ(kwd_enroll(&empty, many.list(), 1, "x"), KWD_ERROR);
    const KwdRecording* none[1] = {nullptr};
    EXPECT_EQ(kwd_enroll(&p, none, 1, "x"), KWD_ERROR);
    KwdEnrollParams broken = p;
    // One byte less than the model needs, so the model itself fails to load although every
    // argument is present.
    broken.model_size -= 1;
    {
        KelvoLog log;
        EXPECT_EQ(kwd_enroll(&broken, many.list(), 1, "x"), KWD_ERROR);
    }

    // A short second recording stops enrollment; the first command stays.
    Recordings two = command_recordings(2, 41);
    // One sample below the 16000 that a recording must have.
    two.records[1].num_samples = 15999;
    EXPECT_EQ(kwd_enroll(&p, two.list(), 2, "x"), KWD_SHORT_RECORDING);
    EXPECT_EQ(p.threshold, -0.3f);
    // The user decoder is back in its place.
    const Aml* rec = reinterpret_cast<const Aml*>(m.buf.data() + AML_RECORD_OFFSET);
    EXPECT_NE(rec->user_fst, rec->main_fst);
    EXPECT_EQ(rec->user_fst->final_count, 3);
}

// Label 1 is the blank. Repeats are judged against the neighbour in the raw sequence, so a blank
// between two equal labels keeps both: 5 1 5 gives 5 5, while 7 7 7 gives one 7.
TEST(KwdEnroll, CollapseDropsBlanksAndRepeats) {
    const struct {
        std::vector<int32_t> in, out;
    } cases[] = {
        {{1, 5, 5, 1, 7, 7, 7, 1}, {5, 7}},
        {{5, 1, 5}, {5, 5}},
        {{1, 1, 1}, {}},
        {{3}, {3}},
        {{2, 2, 3, 3, 2}, {2, 3, 2}},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> v = c.in;
        int32_t n = static_cast<int32_t>(v.size());
        remove_duplications_and_blanks(v.data(), &n);
        v.resize(static_cast<size_t>(n));
        EXPECT_EQ(v, c.out);
    }
    // A count that is not positive is set to 0 before the pointer is used, so a null array is
    // accepted.
    int32_t n = -3;
    remove_duplications_and_blanks(nullptr, &n);
    EXPECT_EQ(n, 0);
}

// Keeps a decoder together with the buffer it was loaded from. fst stays null if the blob is
// refused, so tests check it before use.
struct LoadedFst {
    explicit LoadedFst(const tsm_test::FstSpec& spec) : bytes(tsm_test::write_fst_blob(spec)), buf(bytes, 0) {
        uint8_t* c = buf.data();
        fst = fst_load_bounded(&c, bytes.size());
    }
    std::vector<uint8_t> bytes;
    AlignedBuffer buf;
    Fst* fst = nullptr;
};

// The stored graph uses 5 states and 2 finals, and each case leaves one store too small. States
// taken before the refusal stay counted: with room for 6, the first label takes state 5 and the
// second finds none, so state_count is 6 while final_count stays 2.
TEST(KwdEnroll, AddNewCommandReportsFullStores) {
    tsm_test::FstSpec spec = nnt::tone_user_fst_spec();
    const int32_t labels[2] = {4, 2};
    const struct {
        const char* name;
        int32_t states, arcs, finals, n;
        const char* message;
        int32_t states_taken;
    } cases[] = {
        {"arcs", 32, 5, 8, 2, "ERROR: Not enough empty arcs", 1},
        {"states", 6, 32, 8, 2, "ERROR: Not enough empty states", 1},
        {"finals", 32, 32, 2, 2, "ERROR: Not enough empty final states", 2},
        {"zero length", 32, 32, 8, 0, "ERROR: tried adding zero-length command!", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spec.state_capacity = c.states;
        spec.arc_capacity = c.arcs;
        spec.final_capacity = c.finals;
        LoadedFst f(spec);
        ASSERT_NE(f.fst, nullptr);
        testing::internal::CaptureStderr();
        // The result is 0 for refused and 1 for added, the opposite sense of kwd_enroll(), where 0
        // means success.
        EXPECT_EQ(add_new_command(f.fst, labels, c.n, "x", -1.0f), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(f.fst->state_count, 5 + c.states_taken);
        EXPECT_EQ(f.fst->final_count, 2);
    }
    LoadedFst f(nnt::tone_user_fst_spec());
    const int32_t wrong[2] = {4, 9};  // no class 8 in a 4-class decoder
    // The labels are checked before anything is taken: 4 is valid, yet state_count is still 5
    // after the 9 is refused.
    EXPECT_EQ(add_new_command(f.fst, wrong, 2, "x", 0.0f), 0);
    EXPECT_EQ(f.fst->state_count, 5);
    EXPECT_EQ(add_new_command(f.fst, labels, 2, "y", -2.0f), 1);
    EXPECT_EQ(f.fst->final_count, 3);
    EXPECT_EQ(f.fst->finals[2], 6);
    // The new arc is put at the head of state 0's list. The path runs 0 to 5 to 6, and its whole
    // score sits on the last arc, so the first one weighs 0.
    const FstArc& head = f.fst->arcs[f.fst->states[0]];
    EXPECT_EQ(head.ilabel, 4);
    EXPECT_EQ(head.next_state, 5);
    EXPECT_EQ(head.weight, 0.0f);
    EXPECT_EQ(f.fst->arcs[f.fst->states[5]].weight, -2.0f);
    // Reset: the stored arcs of state 0 are its list again.
    fst_reset_to_initial(f.fst);
    EXPECT_EQ(f.fst->states[0], 0);
    EXPECT_EQ(f.fst->arcs[0].next_arc, 2);
    EXPECT_EQ(f.fst->final_count, 2);

    FstArc arc;
    // Five different values, so two swapped arguments would show.
    set_arc(&arc, 3, 1, 7, -1, 0.5f);
    EXPECT_EQ(arc.ilabel, 3);
    EXPECT_EQ(arc.olabel, 1);
    EXPECT_EQ(arc.next_state, 7);
    EXPECT_EQ(arc.next_arc, -1);
    EXPECT_EQ(arc.weight, 0.5f);
}

TEST(KwdEnroll, FinalScoresAreWrittenWithinTheirCapacity) {
    LoadedFst f(nnt::tone_user_fst_spec());
    const int32_t labels[1] = {3};
    // Three more finals after the two stored ones, at list positions 2, 3 and 4. Scores are
    // indexed from the first enrolled command, so position 2 goes to scores[0] and position 4 to
    // scores[2].
    for (int i = 0; i < 3; ++i) ASSERT_EQ(add_new_command(f.fst, labels, 1, "z", 0.0f), 1);
    fst_init(f.fst);
    // Tokens in the finals at list positions 2 and 4.
    f.fst->cur_tokens[0] = {f.fst->finals[2], -6.0f, 0.0f, 0, 3, 0, -1, 3};
    f.fst->cur_tokens[1] = {f.fst->finals[4], -5.0f, 0.0f, 0, 0, 0, -1, 3};
    f.fst->cur_count = 2;
    float scores[4] = {1, 1, 1, 1};
    get_final_scores_bounded(f.fst, scores, 2);
    // The score is divided by the token's length: -6 / 3 = -2. The command at position 3 has no
    // token, so scores[1] keeps its 1.
    EXPECT_EQ(scores[0], -2.0f);
    EXPECT_EQ(scores[1], 1.0f);
    EXPECT_EQ(scores[2], 1.0f);  // past the capacity
    // This variant takes no capacity, so the array needs room for every enrolled command, here 3.
    get_final_scores(f.fst, scores);
    EXPECT_EQ(scores[2], -5.0f);  // length 0: the score itself
    EXPECT_EQ(scores[3], 1.0f);
}

TEST(KwdEnroll, ThresholdFeatures) {
    // 16000-sample recordings have no middle part: every shuffle is the
    // recording, so the shuffled statistics equal the genuine ones.
    Model m;
    const Recordings exact = command_recordings(2, 50, 250, 50, 200);
    ASSERT_EQ(exact.samples[0].size(), 16000u);
    KwdEnrollParams p = m.params();
    ASSERT_EQ(kwd_enroll(&p, exact.list(), 2, "cmd"), 0);
    Aml* h = m.open();
    float f[4] = {-1e9f, -1e9f, -1e9f, -1e9f};
    ASSERT_EQ(compute_threshold_input(h, exact.list(), 2, f), 0);
    EXPECT_TRUE(isfinite(f[0]));
    EXPECT_LT(f[0], 0.0f);
    EXPECT_GE(f[1], 0.0f);
    // The first two values describe the genuine recordings and the last two the shuffled ones, so
    // with identical audio the pairs must be exactly equal.
    EXPECT_EQ(f[2], f[0]);
    EXPECT_EQ(f[3], f[1]);
    // The computation leaves the decoder's threshold at 100, so a caller must set a real threshold
    // before detecting again.
    EXPECT_EQ(h->user_fst->detect_threshold, 100.0f);

    // One recording: no cross scores, the statistics are not numbers.
    ASSERT_EQ(compute_threshold_input(h, exact.list(), 1, f), 0);
    EXPECT_TRUE(isnan(f[0]) && isnan(f[1]) && isnan(f[2]) && isnan(f[3]));

    // The sevens show that a refused call leaves the output array as it was.
    float g[4] = {7, 7, 7, 7};
    Recordings many = command_recordings(1, 51);
    while (many.pointers.size() < 21) many.pointers.push_back(many.pointers[0]);
    EXPECT_EQ(compute_threshold_input(h, many.list(), 21, g), 1);
    Recordings short_one = command_recordings(2, 52);
    short_one.records[1].num_samples = 15999;
    EXPECT_EQ(compute_threshold_input(h, short_one.list(), 2, g), 1);
    const KwdRecording* none[2] = {exact.pointers[0], nullptr};
    EXPECT_EQ(compute_threshold_input(h, none, 2, g), 1);
    EXPECT_EQ(g[0], 7.0f);
    EXPECT_EQ(g[3], 7.0f);
}

// The number of weights sets the number of inputs the network expects.
std::vector<uint8_t> linear_thc(const std::vector<float>& w, float c) {
    return nnt::write_thc_file(nnt::linear_threshold_network(w, c));
}

TEST(KwdEnroll, ThresholdNetworkOutputBecomesTheThreshold) {
    Model m;
    const Recordings recs = command_recordings(2, 60);
    KwdEnrollParams p = m.params();
    ASSERT_EQ(kwd_enroll(&p, recs.list(), 2, "cmd"), 0);
    Aml* h = m.open();
    float f[4];
    ASSERT_EQ(compute_threshold_input(h, recs.list(), 2, f), 0);

    // Four different weights, so features passed in the wrong order would change the result.
    const std::vector<float> w = {0.5f, 0.25f, -0.125f, 0.0625f};
    const std::vector<uint8_t> thc_bytes = linear_thc(w, -1.0f);
    AlignedBuffer tb(thc_bytes, 0);
    Thc* thc = nullptr;
    ASSERT_EQ(thc_init(&thc, nullptr, nullptr, tb.data(), static_cast<int32_t>(thc_bytes.size())), 0);
    // The network's own input pointer is noted before the run and must be back afterwards, since
    // one left on the caller's feature values would outlive them.
    const void* own = thc->info->data;
    ASSERT_EQ(udk_compute_threshold(h, thc, recs.list(), 2), 0);
    const float expected = f[0] * w[0] + f[1] * w[1] + f[2] * w[2] + f[3] * w[3] - 1.0f;
    EXPECT_NEAR(h->user_fst->detect_threshold, expected, 1e-5f);
    EXPECT_EQ(thc->result, h->user_fst->detect_threshold);
    EXPECT_EQ(thc->info->data, own);

    // A result that is not a number (one recording) keeps the threshold.
    h->user_fst->detect_threshold = -0.3f;
    EXPECT_EQ(udk_compute_threshold(h, thc, recs.list(), 1), 1);
    EXPECT_EQ(h->user_fst->detect_threshold, -0.3f);
    EXPECT_EQ(udk_compute_threshold(h, nullptr, recs.list(), 2), 1);
    EXPECT_EQ(h->user_fst->detect_threshold, -0.3f);

    // A network whose input is not four values is not run.
    const std::vector<uint8_t> three = linear_thc({1, 1, 1}, 0.0f);
    AlignedBuffer tb3(three, 0);
    Thc* thc3 = nullptr;
    ASSERT_EQ(thc_init(&thc3, nullptr, nullptr, tb3.data(), static_cast<int32_t>(three.size())), 0);
    KelvoLog log;
    EXPECT_EQ(udk_compute_threshold(h, thc3, recs.list(), 2), 1);
    EXPECT_TRUE(log.hasAssert("input->num_elems == 4"));
    EXPECT_EQ(h->user_fst->detect_threshold, -0.3f);
}

}  // namespace
