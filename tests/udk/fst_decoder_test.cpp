// The token-passing decoder: known answers, pruning, epsilon moves, the
// frame limit, path growth, and agreement with a brute-force Viterbi search.
#include <gtest/gtest.h>

#include <random>

#include "support/lm_blob_builder.h"
#include "udk_test_util.h"

using tsm_test::LmArc;
using tsm_test::LmBlobBuilder;
using tsm_test::LmGaussian;
using tsm_test::lm_gaussian_raw;
using tsm_test::LmGmm;
using tsm_test::LmLayout;
using udk_test::to_std;

namespace {

// A graph and its Gaussians in one blob, loaded with raw weights (scale 1,
// offset 0) straight into a decoder.
struct Graph {
  LmBlobBuilder b;
  // Both gmm and dec are set up from pointers into these bytes. Members are destroyed in reverse
  // order, so declaring blob ahead of them makes it outlive both.
  std::vector<uint8_t> blob;
  Gmms gmm;
  FstDecoder dec;
  // Builds the blob from b and loads both parts, each given the bytes from its own offset to the
  // end. Returns -1 when the Gaussians are refused, otherwise the result of the decoder's init,
  // where 0 is success. Changes to b after this have no effect until it is called again.
  int load(float scale = 1.0f, float offset = 0.0f) {
    LmLayout l;
    blob = b.build(&l);
    if (gmm.init(blob.data() + l.gmm1, blob.size() - l.gmm1) == nullptr) return -1;
    const int r = dec.init(blob.data() + l.fst, blob.size() - l.fst, scale, offset);
    dec.gmm = &gmm;
    return r;
  }
};

// One-dimensional states; state k has its mean at means[k] (tight), state 0
// scores exactly 0 everywhere.
LmGmm line_states(const std::vector<float>& means) {
  // The length of means sets the number of states, and means[0] is never read: ten entries give
  // states 0 to 9. The zero in the last list is what makes state 0 score 0 for every input.
  LmGmm g;
  g.dim = 1;
  g.states.push_back({lm_gaussian_raw(0.0f, {0.0f}, {0.0f})});
  for (size_t k = 1; k < means.size(); ++k) g.states.push_back({lm_gaussian_raw(0.0f, {means[k]}, {100.0f})});
  return g;
}

// States 7 and 9 at +1 and -1 (the others far away) under a one-state
// graph, the source of keyword graphs.
std::vector<float> seven_nine_means() {
  // The test frames are +1 or -1, so a mean of 50 keeps the other states far from any frame.
  std::vector<float> means(10, 50.0f);
  means[7] = 1.0f;
  means[9] = -1.0f;
  return means;
}
// ASSERT needs a function returning void, and a failure in it leaves only this helper, not the
// test that called it.
void load_source(Graph& source, const std::vector<float>& means) {
  source.b.gmm1 = line_states(means);
  source.b.fst.states = 1;
  // One state with an empty arc list: the source is not decoded itself, it lends its Gaussians and
  // symbols to the keyword graphs.
  source.b.fst.arcs.resize(1);
  source.b.fst.symbols = {"a", "b"};
  ASSERT_EQ(0, source.load());
}

TEST(FstDecoder, KeywordGraphFromLabelsGivesLabelsAndStartFrames) {
  Graph source;
  load_source(source, seven_nine_means());
  yrk::vector<int> seq;
  seq.push_back(7);
  seq.push_back(9);
  FstDecoder* kw = FstDecoder::buildFstFromLabel(&source.dec, seq);
  ASSERT_NE(nullptr, kw);
  // Two labels make a start state plus one state per label. Each label brings an entering arc and
  // a self-loop, hence 4 arcs, and the table holds states and arcs together: 3 + 4 = 7.
  EXPECT_EQ(3, kw->stateCount);
  EXPECT_EQ(4, kw->arcCount);
  EXPECT_EQ(7, kw->tableLength);
  EXPECT_EQ(0.0f, kw->weightScale);
  // The Gaussians are shared, not copied, so the source has to outlive the keyword graph.
  EXPECT_EQ(&source.gmm, kw->gmm);
  EXPECT_STREQ("b", kw->getSpell(1));
  EXPECT_EQ(1, kw->states[2].final);
  ASSERT_EQ(1, kw->finalCount);
  // The value is 5 and not the state number 2. That is its place in the table if each state stands
  // ahead of its own arcs: 2 entries for the start, 3 for the middle state.
  EXPECT_EQ(5, kw->finals[0]);

  std::vector<std::vector<float>> rows;
  // Frames 0 to 4 sit on the mean of state 7 and frames 5 to 9 on that of state 9, so the labels
  // must start at 0 and 5.
  for (int t = 0; t < 10; ++t) rows.push_back({t < 5 ? 1.0f : -1.0f});
  yrk::vector<int> labels, frames;
  const float score = udk_test::decode(*kw, rows, labels, frames);
  EXPECT_GT(score, FstDecoder::kNoScore);
  EXPECT_EQ((std::vector<int>{7, 9}), to_std(labels));
  EXPECT_EQ((std::vector<int>{0, 5}), to_std(frames));

  // A label entered in the frame before the last starts in that frame.
  for (int t = 0; t < 10; ++t) rows[t][0] = t < 8 ? 1.0f : -1.0f;
  yrk::vector<int> lateLabels, lateFrames;
  udk_test::decode(*kw, rows, lateLabels, lateFrames);
  EXPECT_EQ((std::vector<int>{7, 9}), to_std(lateLabels));
  EXPECT_EQ((std::vector<int>{0, 8}), to_std(lateFrames));

  // 1200 frames: the decoder takes the first 1000, and the result is that
  // of frame 999.
  std::vector<std::vector<float>> longRows;
  for (int t = 0; t < 1200; ++t) longRows.push_back({t < 600 ? 1.0f : -1.0f});
  yrk::vector<int> l2, f2;
  const float longScore = udk_test::decode(*kw, longRows, l2, f2);
  EXPECT_EQ((std::vector<int>{7, 9}), to_std(l2));
  EXPECT_EQ((std::vector<int>{0, 600}), to_std(f2));
  // Frame numbers run from 0 to 999. Numbers outside that range are refused with -1 and leave
  // currentFrame where it was.
  EXPECT_EQ(-1, kw->process(1000, longRows[0].data()));
  EXPECT_EQ(-1, kw->process(-1, longRows[0].data()));
  EXPECT_EQ(999, kw->currentFrame);
  longRows.resize(1000);
  yrk::vector<int> l3, f3;
  // Cutting the input to the first 1000 frames gives exactly the same score, so the 200 extra
  // frames had no influence.
  EXPECT_EQ(longScore, udk_test::decode(*kw, longRows, l3, f3));
  EXPECT_EQ(FstDecoder::kNoScore, kw->computeResult(-1, l3, f3));
  delete kw;
}

TEST(FstDecoder, BuildFromLabelsRefusesLabelsThatAreNotStates) {
  Graph source;
  load_source(source, std::vector<float>(5, 0.0f));
  // Five Gaussian states make 1 to 4 the usable labels. The list tries an empty sequence, a 0
  // after a valid label, the first number past the end, a negative one and one too large for 16
  // bits.
  for (const std::vector<int>& bad : {std::vector<int>{}, {1, 0}, {5}, {-2}, {70000}}) {
    yrk::vector<int> seq;
    for (int l : bad) seq.push_back(l);
    EXPECT_EQ(nullptr, FstDecoder::buildFstFromLabel(&source.dec, seq));
  }
  yrk::vector<int> one;
  // The highest valid label. One label gives 2 states and 2 arcs, so the table has 4 entries.
  one.push_back(4);
  FstDecoder* kw = FstDecoder::buildFstFromLabel(&source.dec, one);
  ASSERT_NE(nullptr, kw);
  EXPECT_EQ(2, kw->stateCount);
  EXPECT_EQ(4, kw->tableLength);
  delete kw;
}

// Start state 0, one scoring arc of weight w into a final state.
void single_arc(Graph& g, float w) {
  g.b.gmm1 = line_states({0.0f, 0.0f});
  g.b.gmm1.states[1] = {lm_gaussian_raw(0.0f, {0.0f}, {0.0f})};  // scores exactly 0
  g.b.fst.states = 2;
  g.b.fst.arcs = {{LmArc{1, 1, w, 1}}, {}};
  g.b.fst.finals = {1};
}

TEST(FstDecoder, ArcExactlyAtTheThresholdIsDropped) {
  float x = 0.0f;
  for (float w : {-200.0f, -199.99f}) {
    Graph g;
    single_arc(g, w);
    ASSERT_EQ(0, g.load());
    ASSERT_TRUE(g.dec.pruning);
    g.dec.reinit();
    ASSERT_EQ(0, g.dec.process(0, &x));
    // For the first frame the threshold equals the starting beam of -200. An arc must score above
    // it to live: -199.99 does, -200 does not.
    EXPECT_EQ(-200.0f, g.dec.threshold);
    yrk::vector<int> labels, frames;
    const float score = g.dec.computeResult(0, labels, frames);
    if (w == -200.0f) {
      EXPECT_EQ(FstDecoder::kNoScore, score);
      EXPECT_EQ(0u, labels.count);
    } else {
      EXPECT_EQ(w, score);
      EXPECT_EQ((std::vector<int>{1}), to_std(labels));
    }
  }
  // Without pruning the arc survives.
  udk_test::PruningSwitch off(false);
  Graph g;
  single_arc(g, -200.0f);
  ASSERT_EQ(0, g.load());
  // Pruning is already off right after loading, because the switch was set before this graph was
  // built and loaded.
  EXPECT_FALSE(g.dec.pruning);
  g.dec.reinit();
  g.dec.process(0, &x);
  EXPECT_EQ(-200.0f, g.dec.getResultScore(0));
}

TEST(FstDecoder, TokenTakenByAFractionallyBetterArcKeepsThatArcsLabel) {
  // Two arcs into one token with positive scores 10.2 and 10.7: the second
  // wins the token, so its label must be the one on the token's path (its
  // integer part, 10, is not above the first arc's score).
  Graph g;
  g.b.gmm1 = line_states({0.0f, 0.0f});
  g.b.gmm1.states[1] = {lm_gaussian_raw(0.0f, {0.0f}, {0.0f})};
  g.b.fst.states = 2;
  // Both arcs take the same input into state 1 and the Gaussian adds 0, so their scores are the
  // bare weights. Label 5 comes first with 10.2 and must lose to label 6 with 10.7.
  g.b.fst.arcs = {{LmArc{1, 5, 10.2f, 1}, LmArc{1, 6, 10.7f, 1}}, {}};
  g.b.fst.finals = {1};
  ASSERT_EQ(0, g.load());
  float x = 0.0f;
  g.dec.reinit();
  g.dec.process(0, &x);
  yrk::vector<int> labels, frames;
  EXPECT_EQ(10.7f, g.dec.computeResult(0, labels, frames));
  EXPECT_EQ((std::vector<int>{6}), to_std(labels));
}

TEST(FstDecoder, EpsilonArcsAreFollowedIntoInnerStatesOnly) {
  Graph g;
  g.b.gmm1 = line_states({0.0f, 0.0f});
  g.b.gmm1.states[1] = {lm_gaussian_raw(0.0f, {0.0f}, {0.0f})};
  g.b.fst.states = 4;
  // Input 0 marks an epsilon arc, which uses up no frame. State 0 reaches inner state 1 and final
  // state 3 that way, and the arc from state 1 to state 2 takes the one frame.
  g.b.fst.arcs = {
      {LmArc{0, 0, -1.0f, 1}, LmArc{0, 5, -2.0f, 3}},
      {LmArc{1, 6, -4.0f, 2}},
      {},
      {},
  };
  g.b.fst.finals = {2, 3};
  ASSERT_EQ(0, g.load());
  float x = 0.0f;
  g.dec.reinit();
  ASSERT_EQ(0, g.dec.process(0, &x));
  EXPECT_EQ(nullptr, g.dec.next[1].state);  // the inner epsilon target holds no token
  ASSERT_NE(nullptr, g.dec.next[2].state);
  EXPECT_EQ(-5.0f, g.dec.next[2].score);    // epsilon, then the arc that took frame 0
  ASSERT_NE(nullptr, g.dec.next[3].state);  // an epsilon into a final state makes a token
  EXPECT_EQ(-2.0f, g.dec.next[3].score);
  // States 2 and 3 hold the tokens. Both are final, and -2 beats -5, so the result carries label
  // 5.
  EXPECT_EQ(2, g.dec.activeTokens);
  yrk::vector<int> labels, frames;
  EXPECT_EQ(-2.0f, g.dec.computeResult(0, labels, frames));
  EXPECT_EQ((std::vector<int>{5}), to_std(labels));
  EXPECT_EQ((std::vector<int>{0}), to_std(frames));
}

TEST(FstDecoder, BeamWidensWhileFewerTokensThanStatesLive) {
  Graph source;
  load_source(source, std::vector<float>(10, 0.0f));
  yrk::vector<int> seq;
  for (int l = 1; l <= 9; ++l) seq.push_back(l);
  FstDecoder* kw = FstDecoder::buildFstFromLabel(&source.dec, seq);
  ASSERT_NE(nullptr, kw);
  // Nine labels make ten states, and that is the number of tokens the decoder aims for.
  EXPECT_EQ(10, kw->targetTokens);
  float x = 0.0f;
  kw->reinit();
  kw->process(0, &x);
  EXPECT_EQ(-200.0f, kw->currentBeam);
  EXPECT_EQ(1, kw->activeTokens);
  kw->process(1, &x);
  // One token was alive after frame 0, fewer than the ten wanted, so the beam is multiplied by
  // 1.1: -200, then about -220, then -242. The expected values multiply in the same order because
  // the floats are compared exactly.
  EXPECT_EQ(-200.0f * 1.1f, kw->currentBeam);
  EXPECT_EQ(2, kw->activeTokens);
  kw->process(2, &x);
  EXPECT_EQ(-200.0f * 1.1f * 1.1f, kw->currentBeam);
  // The widened beam must not carry over into the next utterance.
  kw->reinit();
  EXPECT_EQ(-200.0f, kw->currentBeam);
  delete kw;
}

TEST(FstDecoder, PathStoreGrowsAndRefusesToOverflow) {
  const std::vector<float> means = seven_nine_means();
  Graph source;
  load_source(source, means);
  yrk::vector<int> seq;
  for (int i = 0; i < 40; ++i) seq.push_back(i % 2 ? 9 : 7);
  std::vector<std::vector<float>> rows;
  // The input changes sides every 10 frames, so the 400 frames hold 40 stretches, one for each of
  // the 40 alternating labels.
  for (int t = 0; t < 400; ++t) rows.push_back({(t / 10) % 2 ? -1.0f : 1.0f});

  FstDecoder* wide = FstDecoder::buildFstFromLabel(&source.dec, seq);
  yrk::vector<int> l1, f1;
  const float s1 = udk_test::decode(*wide, rows, l1, f1);
  EXPECT_EQ(40u, l1.count);

  // The same run from a two-record store.
  FstDecoder small;
  // Set before init, which has to keep it, as the check after loading confirms. With room for two
  // records the store must grow many times to hold 40 labels.
  small.pathCapacity = 2;
  LmBlobBuilder copy;  // a graph of the keyword's shape, through init
  copy.gmm1 = line_states(means);
  copy.fst.states = 41;
  copy.fst.arcs.resize(41);
  for (int i = 0; i < 40; ++i) {
    const int16_t l = static_cast<int16_t>(seq[i]);
    // The entering arc writes the label and the self-loop below writes 0, so a label is recorded
    // once however many frames it lasts. The weights are 0 and add nothing to the score, as in the
    // graph built from labels.
    copy.fst.arcs[i].push_back(LmArc{l, l, 0.0f, i + 1});
    copy.fst.arcs[i + 1].push_back(LmArc{l, 0, 0.0f, i + 1});
  }
  copy.fst.finals = {40};
  LmLayout l;
  std::vector<uint8_t> blob = copy.build(&l);
  ASSERT_EQ(0, small.init(blob.data() + l.fst, blob.size() - l.fst, 1.0f, 0.0f));
  // Uses the same Gaussians as the first decoder, so any difference in the result would come from
  // the path store.
  small.gmm = &source.gmm;
  EXPECT_EQ(2, small.pathCapacity);
  yrk::vector<int> l2, f2;
  EXPECT_EQ(s1, udk_test::decode(small, rows, l2, f2));
  EXPECT_EQ(to_std(l1), to_std(l2));
  EXPECT_EQ(to_std(f1), to_std(f2));
  EXPECT_GT(small.pathCapacity, 2);

  // A store at the largest doubling refuses the next record and writes
  // nothing.
  FstDecoder::PathRecord* keep = small.paths;
  const int32_t keepCapacity = small.pathCapacity, keepCount = small.pathCount;
  // Doubling 1073741825 gives 2147483650, which is above the int32 maximum of 2147483647. Making
  // the count equal to the capacity marks the store as full, so the next record has to ask for
  // growth.
  small.pathCapacity = small.pathCount = (1 << 30) + 1;
  int newPath = -7;
  EXPECT_EQ(1, small.doublePaths());
  EXPECT_EQ(1, small.createNewPath(3, 0, newPath));
  // The output keeps its starting value and the store its old address: a refused record changes
  // neither.
  EXPECT_EQ(-7, newPath);
  EXPECT_EQ(keep, small.paths);
  // The true sizes are put back so that the decoder matches its real store again when it is
  // destroyed.
  small.pathCapacity = keepCapacity;
  small.pathCount = keepCount;
  delete wide;
}

// Brute-force Viterbi over (frame, state) in the decoder's order, with the
// same float sums and tie rules.
struct Cell {
  // A cell that is not alive has no valid score. The flag is needed because 0 is a possible score,
  // as some Gaussians here score above zero.
  bool alive = false;
  float score = 0.0f;
  std::vector<int> labels, frames;
};

TEST(FstDecoder, MatchesBruteForceViterbiOnRandomGraphs) {
  // The search below has no beam, so pruning has to be off or the decoder could drop paths that
  // the search keeps.
  udk_test::PruningSwitch off(false);
  // The fixed seed makes a failing trial repeatable. The float distribution is not fixed by the
  // standard, so another standard library may draw other graphs.
  std::mt19937 rng(20261227);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  int decodedSome = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const int G = 2 + static_cast<int>(rng() % 4), D = 2;
    Graph g;
    g.b.gmm1.dim = D;
    // State 0 stays without Gaussians; the arcs drawn below refer only to states 1 to G - 1.
    g.b.gmm1.states.push_back({});
    for (int s = 1; s < G; ++s) {
      std::vector<LmGaussian> gs;
      const int n = 1 + static_cast<int>(rng() % 2);
      for (int k = 0; k < n; ++k) {
        // Tight Gaussians as well, so scores are sometimes positive.
        gs.push_back(lm_gaussian_raw(-4.0f * unit(rng), {unit(rng), unit(rng)}, {0.5f + 9.5f * unit(rng), 1.0f}));
      }
      g.b.gmm1.states.push_back(gs);
    }
    const int N = 2 + static_cast<int>(rng() % 5);
    g.b.fst.states = N;
    g.b.fst.arcs.resize(N);
    for (int s = 0; s < N; ++s) {
      const int arcs = static_cast<int>(rng() % 4);
      for (int a = 0; a < arcs; ++a) {
        LmArc arc;
        // Never 0, so these graphs have no epsilon arcs and the search can move exactly one frame
        // per arc.
        arc.input = static_cast<int16_t>(1 + rng() % (G - 1));
        // About a third of the arcs write no label, which tests that such arcs add nothing to the
        // label and frame lists.
        arc.output = static_cast<int16_t>(rng() % 3 == 0 ? 0 : 1 + rng() % 9);
        arc.weight = -3.0f * unit(rng);
        arc.dest = static_cast<int>(rng() % N);
        g.b.fst.arcs[s].push_back(arc);
      }
    }
    for (int s = 0; s < N; ++s)
      if (rng() % 2) g.b.fst.finals.push_back(s);
    ASSERT_EQ(0, g.load()) << trial;

    const int T = 1 + static_cast<int>(rng() % 8);
    std::vector<std::vector<float>> rows(T, std::vector<float>(D));
    for (auto& r : rows)
      for (auto& v : r) v = unit(rng);

    std::vector<Cell> cur(N), nxt;
    // Every path starts in state 0; the other cells begin without a path.
    cur[0].alive = true;
    for (int t = 0; t < T; ++t) {
      nxt.assign(N, Cell());
      for (int s = 0; s < N; ++s) {
        if (!cur[s].alive) continue;
        for (const LmArc& a : g.b.fst.arcs[s]) {
          float sc = cur[s].score;
          // Gaussian score first, then the weight. Float sums depend on their order, and the final
          // scores are compared for equality, so this order must match the decoder's.
          sc += g.gmm.computeScore(a.input, rows[t].data());
          sc += a.weight;
          Cell& c = nxt[a.dest];
          // A later arc replaces the cell only when it is strictly better, so on a tie the earlier
          // state and arc keep it, and with it their labels.
          if (c.alive && !(c.score < sc)) continue;
          c.alive = true;
          c.score = sc;
          c.labels = cur[s].labels;
          c.frames = cur[s].frames;
          if (a.output != 0) {
            c.labels.push_back(a.output);
            c.frames.push_back(t);
          }
        }
      }
      cur.swap(nxt);
    }
    const Cell* best = nullptr;
    for (int s = 0; s < N; ++s) {
      bool final = false;
      for (int f : g.b.fst.finals) final = final || f == s;
      // The strict comparison makes the lowest-numbered final state win a tie, as the label
      // comparison below needs.
      if (final && cur[s].alive && (best == nullptr || cur[s].score > best->score)) best = &cur[s];
    }

    yrk::vector<int> labels, frames;
    const float score = udk_test::decode(g.dec, rows, labels, frames);
    // Happens when no state was drawn as final or no path reaches one in exactly T frames. The
    // decoder must then report no score and no labels.
    if (best == nullptr) {
      EXPECT_EQ(FstDecoder::kNoScore, score) << trial;
      EXPECT_EQ(0u, labels.count) << trial;
      continue;
    }
    ++decodedSome;
    EXPECT_EQ(best->score, score) << trial;
    EXPECT_EQ(best->labels, to_std(labels)) << trial;
    EXPECT_EQ(best->frames, to_std(frames)) << trial;
  }
  // Makes sure that the 300 trials are not mostly graphs without a result, which would leave the
  // comparison of labels and frames nearly untested.
  EXPECT_GT(decodedSome, 100);
}

}  // namespace
