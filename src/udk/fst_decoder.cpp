/*
 * Runs a token-passing beam search over a weighted arc graph, one frame at a time, and reads back
 * the best path's labels with their frames. The graph comes from init, which validates a blob
 * before copying it, or from buildFstFromLabel, which lays out a linear chain; both end in
 * prepareRun. After that reinit must place the start token, process must be called for frames 0,
 * 1, 2 and so on in order, and computeResult then picks the best final token. Two token arrays
 * swap roles by frame parity. Labels live in an append-only list of records that point back to
 * their predecessors, so tokens carry just an index.
 */
#include "udk/fst_decoder.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "params/param_keys.h"
#include "udk/lm_block_reader.h"

static_assert(sizeof(FstDecoder::Arc) == 12, "arc record");
static_assert(sizeof(FstDecoder::SymbolName) == 128, "symbol record");

namespace {

// The beam is added to the best score, so it is negative, and a larger magnitude keeps more
// tokens. One narrowing step takes -200 to -180, one widening step to -220.
constexpr float kBeam = -200.0f;
constexpr int32_t kTargetTokens = 1000;
constexpr int32_t kInitialPaths = 1000;
constexpr float kBeamNarrow = 0.9f;
constexpr float kBeamWiden = 1.1f;
// A token count within one of the target leaves the beam alone, so it doesn't change on each small
// wobble.
constexpr int32_t kTokenHysteresis = 2;
// Arc visits of one frame with a token in every state (each token's arcs
// and the epsilon walks they start) may exceed the graph's own arcs only by
// this factor plus this slack; beyond it, nested epsilon fans would make
// every frame take time far out of proportion to the graph's size.
constexpr uint64_t kWalkArcFactor = 16;
constexpr uint64_t kWalkSlack = 1u << 20;

}  // namespace

FstDecoder::FstDecoder()
    : pruning(true), currentFrame(0), gmm(nullptr), weightScale(1.0f), finalCount(0), finals(nullptr),
      stateCount(0), tableLength(0), stateTable(nullptr), arcCount(0), arcs(nullptr), beam(kBeam),
      currentBeam(kBeam), stateCountCopy(0), targetTokens(kTargetTokens), tokensA(nullptr), tokensB(nullptr),
      current(nullptr), next(nullptr), pathCapacity(kInitialPaths), pathCount(0), paths(nullptr),
      frameStartPaths(), activeTokens(0), threshold(0.0f), best(0.0f), maxLabel(0), walkDepth_(0),
      walkStack_(nullptr) {}

FstDecoder::~FstDecoder() { release(); }

// Nulls what it frees, so it can run repeatedly, on a decoder that was never loaded or on one
// whose load stopped halfway.
void FstDecoder::release() {
    free(paths);
    free(tokensA);
    free(tokensB);
    free(stateTable);
    free(finals);
    free(arcs);
    free(walkStack_);
    paths = nullptr;
    tokensA = tokensB = current = next = nullptr;
    stateTable = nullptr;
    finals = nullptr;
    arcs = nullptr;
    walkStack_ = nullptr;
    pathCount = 0;
}

int FstDecoder::init(unsigned char* fst, float scale, float offset) {
    // No length is known here, so the bound is just a very large number and the caller must pass a
    // complete blob.
    return init(fst, static_cast<unsigned long>(INT64_MAX), scale, offset);
}

// Returns 0 on success and 1 on failure. The previous graph is dropped first, so a failed load
// leaves the decoder without a graph rather than with the old one.
int FstDecoder::init(unsigned char* fst, unsigned long avail, float scale, float offset) {
    release();
    states.resize(0);
    symbolNames.resize(0);
    stateCount = tableLength = arcCount = finalCount = 0;
    maxLabel = 0;
    walkDepth_ = 0;
    weightScale = scale;
    if (fst == nullptr) return 1;

    udk_blob::Reader r(fst, avail);
    // Each count sits directly before its array, so the reads must keep this order: state count,
    // table, finals, arcs, name offsets, name area.
    const int32_t sc = r.i32();
    const int32_t n = r.i32();
    if (r.failed || sc < 1 || n < 0) return 1;
    const unsigned char* table = r.takeArray(static_cast<uint64_t>(n), 4);
    const int32_t fc = r.i32();
    if (r.failed || fc < 0) return 1;
    const unsigned char* finalBytes = r.takeArray(static_cast<uint64_t>(fc), 4);
    const int32_t ac = r.i32();
    if (r.failed || ac < 0) return 1;
    const unsigned char* arcBytes = r.takeArray(static_cast<uint64_t>(ac), 12);
    const int32_t symbols = r.i32();
    if (r.failed || symbols < 0) return 1;
    const unsigned char* offsets = r.takeArray(static_cast<uint64_t>(symbols), 4);
    const int32_t areaBytes = r.i32();
    if (r.failed || areaBytes < 0) return 1;
    const unsigned char* area = r.take(static_cast<uint64_t>(areaBytes));
    if (r.failed) return 1;

    // Table walk: every position of a state's entry belongs to that state.
    int32_t* owner = static_cast<int32_t*>(malloc((n == 0 ? 1 : static_cast<size_t>(n)) * sizeof(int32_t)));
    if (owner == nullptr) return 1;
    bool ok = true;
    int32_t walked = 0;
    // An entry is a count c followed by c arc indexes. The table {1,0, 2,1,2, 0} holds three
    // states, and owner becomes {0,0, 1,1,1, 2}.
    for (int32_t pos = 0; ok && pos < n;) {
        const int32_t c = udk_blob::i32At(table, static_cast<uint64_t>(pos));
        // n - pos - 1 is the number of words left after the count, a form that can't overflow. The
        // test on walked stops tables with more entries than states.
        if (c < 0 || c > n - pos - 1 || walked >= sc) {
            ok = false;
            break;
        }
        for (int32_t k = 0; k < c; ++k) {
            const int32_t a = udk_blob::i32At(table, static_cast<uint64_t>(pos) + 1 + k);
            if (a < 0 || a >= ac) ok = false;
        }
        for (int32_t k = 0; k <= c; ++k) owner[pos + k] = walked;
        pos += c + 1;
        ++walked;
    }
    // Together with the test in the loop this makes the entries match the state count exactly, so
    // each owner value is a valid state index.
    if (walked != sc) ok = false;
    for (int32_t i = 0; ok && i < fc; ++i) {
        const int32_t f = udk_blob::i32At(finalBytes, static_cast<uint64_t>(i));
        // Finals are positions in the table, not state numbers, hence the comparison with n. owner
        // translates them later.
        if (f < 0 || f >= n) ok = false;
    }
    for (int32_t i = 0; ok && i < ac; ++i) {
        const unsigned char* p = arcBytes + 12 * static_cast<uint64_t>(i);
        const int16_t in = udk_blob::i16At(p), out = udk_blob::i16At(p + 2);
        const int32_t dest = udk_blob::i32At(p + 8, 0);
        // Destinations are table positions as well. Negative labels are refused, while 0 is
        // allowed and stands for no input or no output.
        if (in < 0 || out < 0 || dest < 0 || dest >= n) ok = false;
    }
    for (int32_t i = 0; ok && i < symbols; ++i) {
        const int32_t off = udk_blob::i32At(offsets, static_cast<uint64_t>(i));
        // The range test comes first so that memchr gets a positive length. Finding a zero byte
        // inside the area is what lets strlen below stay within it.
        if (off < 0 || off >= areaBytes ||
            memchr(area + off, 0, static_cast<size_t>(areaBytes - off)) == nullptr) {
            ok = false;
        }
    }
    if (!ok) {
        free(owner);
        return 1;
    }

    // At least one element is requested, because malloc(0) may return null and an empty array
    // would then look like a failed allocation.
    stateTable = static_cast<int32_t*>(malloc((n == 0 ? 1 : static_cast<size_t>(n)) * sizeof(int32_t)));
    finals = static_cast<int32_t*>(malloc((fc == 0 ? 1 : static_cast<size_t>(fc)) * sizeof(int32_t)));
    arcs = static_cast<Arc*>(malloc((ac == 0 ? 1 : static_cast<size_t>(ac)) * sizeof(Arc)));
    if (stateTable == nullptr || finals == nullptr || arcs == nullptr) {
        free(owner);
        release();
        return 1;
    }
    stateCount = sc;
    tableLength = n;
    finalCount = fc;
    arcCount = ac;
    if (n > 0) memcpy(stateTable, table, static_cast<size_t>(n) * 4);
    if (fc > 0) memcpy(finals, finalBytes, static_cast<size_t>(fc) * 4);
    for (int32_t i = 0; i < ac; ++i) {
        const unsigned char* p = arcBytes + 12 * static_cast<uint64_t>(i);
        Arc& a = arcs[i];
        a.input = udk_blob::i16At(p);
        a.output = udk_blob::i16At(p + 2);
        // The offset is added before scaling: a weight of -2 with offset 0.5 and scale 2 becomes
        // -3.
        a.weight = (udk_blob::f32At(p + 4, 0) + offset) * scale;
        a.destination = udk_blob::i32At(p + 8, 0);
        if (a.input > maxLabel) maxLabel = a.input;
        if (a.output > maxLabel) maxLabel = a.output;
    }

    states.resize(static_cast<unsigned long>(sc));
    // Repeats the earlier walk without checks. This is sound because that walk proved the entries
    // fill the table and number exactly sc.
    for (int32_t pos = 0, s = 0; pos < n; ++s) {
        const int32_t c = stateTable[pos];
        State& st = states[static_cast<unsigned long>(s)];
        st.final = 0;
        st.arcs.adjustBlock(static_cast<unsigned long>(c));
        for (int32_t k = 0; k < c; ++k) {
            // A copy, so that arcs keeps table positions while the state's own arc gets a state
            // number. In the table example, destination 2 becomes state 1.
            Arc a = arcs[stateTable[pos + 1 + k]];
            a.destination = owner[a.destination];
            st.arcs.push_back(a);
        }
        pos += c + 1;
    }
    // Any position inside an entry marks its state, and a repeated final changes nothing.
    for (int32_t i = 0; i < fc; ++i) states[static_cast<unsigned long>(owner[finals[i]])].final = 1;
    free(owner);

    symbolNames.resize(static_cast<unsigned long>(symbols));
    for (int32_t i = 0; i < symbols; ++i) {
        const char* name = reinterpret_cast<const char*>(area + udk_blob::i32At(offsets, static_cast<uint64_t>(i)));
        // Longer names keep their first 127 characters, so records stay
        // aligned with the symbols.
        size_t len = strlen(name);
        if (len > sizeof(SymbolName::name) - 1) len = sizeof(SymbolName::name) - 1;
        memcpy(symbolNames[static_cast<unsigned long>(i)].name, name, len);
        symbolNames[static_cast<unsigned long>(i)].name[len] = '\0';
    }

    // The order matters: checkEpsilonWalks sets walkDepth_, from which prepareRun sizes the walk
    // stack.
    if (!checkEpsilonWalks() || !prepareRun()) {
        release();
        states.resize(0);
        symbolNames.resize(0);
        stateCount = tableLength = arcCount = finalCount = 0;
        return 1;
    }
    return 0;
}

// Measures for each state how long and how costly the epsilon walks from it are, and refuses
// cycles and excessive cost. A state with two arcs, one of them an epsilon arc to an inner state
// with three plain arcs, has depth 1 and cost 2 + 3 = 5.
bool FstDecoder::checkEpsilonWalks() {
    const size_t n = static_cast<size_t>(stateCount);
    struct Visit {
        int32_t state;
        uint32_t nextArc;
    };
    uint8_t* color = static_cast<uint8_t*>(calloc(n, 1));  // 0 new, 1 on the path, 2 done
    int32_t* depth = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
    uint64_t* cost = static_cast<uint64_t*>(calloc(n, sizeof(uint64_t)));
    // Room for n visits is enough: a state is coloured when pushed and never pushed again.
    Visit* stack = static_cast<Visit*>(malloc(n * sizeof(Visit)));
    const uint64_t limit = kWalkSlack + kWalkArcFactor * static_cast<uint64_t>(arcCount);
    uint64_t frameVisits = 0;
    bool ok = color != nullptr && depth != nullptr && cost != nullptr && stack != nullptr;
    int32_t deepest = 0;
    // Edges: epsilon arcs into inner (non-final) states, which the decoder
    // follows within the frame. Depth-first, post order.
    for (size_t root = 0; ok && root < n; ++root) {
        if (color[root] != 0) continue;
        size_t sp = 0;
        stack[sp++] = Visit{static_cast<int32_t>(root), 0};
        color[root] = 1;
        while (ok && sp > 0) {
            Visit& top = stack[sp - 1];
            const State& st = states[static_cast<unsigned long>(top.state)];
            if (top.nextArc < st.arcs.count) {
                // The arc index moves on before any push, so the visit resumes at the following
                // arc when the pushed state is done.
                const Arc& a = st.arcs[top.nextArc++];
                const int32_t u = a.destination;
                if (a.input != 0 || states[static_cast<unsigned long>(u)].final) continue;
                if (color[u] == 1) {
                    ok = false;  // a cycle of epsilon arcs through inner states
                } else if (color[u] == 0) {
                    color[u] = 1;
                    stack[sp++] = Visit{u, 0};
                }
                continue;
            }
            // All inner states reached by epsilon arcs are finished by now, so their depth and
            // cost are final. A shared state is added once per arc leading to it, because the
            // decoder walks it again each time.
            int32_t d = 0;
            uint64_t c = 0;
            for (unsigned long k = 0; k < st.arcs.count; ++k) {
                const Arc& a = st.arcs[k];
                c += 1;
                if (a.input == 0 && !states[static_cast<unsigned long>(a.destination)].final) {
                    if (depth[a.destination] + 1 > d) d = depth[a.destination] + 1;
                    c += cost[a.destination];
                }
                // Stopping early keeps the sum from growing without bound. Each added cost is
                // itself within the limit, or the search would have ended.
                if (c > limit) break;
            }
            depth[top.state] = d;
            cost[top.state] = c;
            color[top.state] = 2;
            if (d > deepest) deepest = d;
            // Sums over all states, which models a frame where each one holds a token.
            frameVisits += c;
            if (c > limit || frameVisits > limit) ok = false;
            --sp;
        }
    }
    free(color);
    free(depth);
    free(cost);
    free(stack);
    walkDepth_ = deepest;
    return ok;
}

// Allocates the working memory for the loaded graph, and both ways of building one end here. It
// places no start token; that is left to reinit.
bool FstDecoder::prepareRun() {
    const size_t n = static_cast<size_t>(stateCount);
    free(paths);
    free(tokensA);
    free(tokensB);
    free(walkStack_);
    paths = static_cast<PathRecord*>(malloc(static_cast<size_t>(pathCapacity) * sizeof(PathRecord)));
    // Zeroed memory gives each token a null state pointer, which marks an empty slot throughout
    // the decoder.
    tokensA = static_cast<Token*>(calloc(n, sizeof(Token)));
    tokensB = static_cast<Token*>(calloc(n, sizeof(Token)));
    // The extra element keeps the size above zero for graphs without epsilon walks and makes index
    // walkDepth_ valid, the highest that arcProcess can write.
    walkStack_ = static_cast<WalkFrame*>(malloc((static_cast<size_t>(walkDepth_) + 1) * sizeof(WalkFrame)));
    current = tokensA;
    next = tokensB;
    pathCount = 0;
    stateCountCopy = stateCount;
    // Each state holds at most one token, so a target above the state count could not be reached
    // and the beam could widen frame after frame.
    if (stateCount < targetTokens) targetTokens = stateCount;
    pruning = param_keys::read(param_keys::fst_decoder_beam_pruning) != 0;
    return paths != nullptr && tokensA != nullptr && tokensB != nullptr && walkStack_ != nullptr;
}

// Builds a chain that must pass through the labels in order, each lasting one or more frames.
// Labels {7, 9} give three states, four arcs and the table {1,0, 2,1,2, 1,3}. The caller owns the
// result; null means bad labels or no memory.
FstDecoder* FstDecoder::buildFstFromLabel(FstDecoder* source, const yrk::vector<int>& labels) {
    const unsigned long count = labels.count;
    // Keeps 3 * N + 1, the table length, within int32_t.
    if (count == 0 || count > static_cast<unsigned long>((INT32_MAX - 1) / 3)) return nullptr;
    Gmms* g = source != nullptr ? source->gmm : nullptr;
    for (unsigned long i = 0; i < count; ++i) {
        const int l = labels[i];
        // Label 0 would be an epsilon self-loop; the others must be states.
        if (l < 1 || l > INT16_MAX || (g != nullptr && l >= g->S)) return nullptr;
    }
    const int32_t N = static_cast<int32_t>(count);
    FstDecoder* d = new FstDecoder();
    d->weightScale = 0.0f;
    d->stateCount = N + 1;
    d->tableLength = 3 * N + 1;
    d->arcCount = 2 * N;
    d->finalCount = 1;
    d->stateTable = static_cast<int32_t*>(malloc(static_cast<size_t>(d->tableLength) * sizeof(int32_t)));
    d->arcs = static_cast<Arc*>(malloc(static_cast<size_t>(d->arcCount) * sizeof(Arc)));
    d->finals = static_cast<int32_t*>(malloc(sizeof(int32_t)));
    if (d->stateTable == nullptr || d->arcs == nullptr || d->finals == nullptr) {
        delete d;
        return nullptr;
    }
    // State 0 has a two-word entry and the states between it and the last have three words, so
    // state s starts at 2 + 3 * (s - 1) = 3 * s - 1.
    auto position = [](int32_t state) { return state == 0 ? 0 : 3 * state - 1; };
    d->stateTable[0] = 1;
    d->stateTable[1] = 0;
    for (int32_t i = 1; i < N; ++i) {
        d->stateTable[3 * i - 1] = 2;
        d->stateTable[3 * i] = 2 * i - 1;
        d->stateTable[3 * i + 1] = 2 * i;
    }
    d->stateTable[3 * N - 1] = 1;
    d->stateTable[3 * N] = 2 * N - 1;
    d->finals[0] = position(N);
    for (int32_t i = 0; i < N; ++i) {
        const int16_t l = static_cast<int16_t>(labels[static_cast<unsigned long>(i)]);
        // The entering arc outputs the label and the self-loop outputs 0, so a label is recorded
        // once however many frames it lasts. Weights of 0 leave the score to the acoustic model.
        d->arcs[2 * i] = Arc{l, l, 0.0f, position(i + 1)};
        d->arcs[2 * i + 1] = Arc{l, 0, 0.0f, position(i + 1)};
        if (l > d->maxLabel) d->maxLabel = l;
    }
    d->states.resize(static_cast<unsigned long>(N) + 1);
    for (int32_t s = 0; s <= N; ++s) {
        State& st = d->states[static_cast<unsigned long>(s)];
        st.final = s == N ? 1 : 0;
        if (s == 0) {
            st.arcs.adjustBlock(1);
            Arc a = d->arcs[0];
            a.destination = 1;
            st.arcs.push_back(a);
        } else {
            st.arcs.adjustBlock(s < N ? 2 : 1);
            // State s owns its loop at arc 2 * s - 1 and the arc to s + 1 at 2 * s, the same
            // indexes as in the table. Here destinations are state numbers.
            Arc loop = d->arcs[2 * s - 1];
            loop.destination = s;
            st.arcs.push_back(loop);
            if (s < N) {
                Arc forward = d->arcs[2 * s];
                forward.destination = s + 1;
                st.arcs.push_back(forward);
            }
        }
    }
    if (source != nullptr) {
        // The model is shared, not copied, and release does not free it. It must outlive both
        // decoders.
        d->gmm = source->gmm;
        d->symbolNames = source->symbolNames;
    }
    // No label is 0, so the chain has no epsilon arcs and needs no walk check.
    d->walkDepth_ = 0;
    if (!d->prepareRun()) {
        delete d;
        return nullptr;
    }
    return d;
}

// Starts a new utterance on the same graph. Without a graph and its buffers it does nothing.
void FstDecoder::reinit() {
    if (paths == nullptr || tokensA == nullptr || stateCount < 1) return;
    pathCount = 0;
    // Record 0 is the root of each path and carries no label. The backtrace in computeResult stops
    // on reaching it.
    paths[0] = PathRecord{-1, 0};
    pathCount = 1;
    // process changes currentBeam as it goes, so the configured beam is restored here.
    currentBeam = beam;
    memset(static_cast<void*>(tokensA), 0, static_cast<size_t>(stateCount) * sizeof(Token));
    memset(static_cast<void*>(tokensB), 0, static_cast<size_t>(stateCount) * sizeof(Token));
    // The start token goes into tokensA because frame 0 reads that array. This is why frames must
    // be numbered from 0 after reinit.
    tokensA[0] = Token{&states[0], 0.0f, 0};
    best = 0.0f;
}

// Moves the tokens across one frame. Frames must come consecutively, since the parity picks the
// arrays and the threshold rests on the previous frame's best score. Returns -1 for a refused
// frame and 0 otherwise.
int FstDecoder::process(int frame, float* x) {
    if (frame < 0 || frame >= kMaxFrames) return -1;
    if (tokensA == nullptr || paths == nullptr || (x == nullptr && gmm != nullptr)) return -1;
    currentFrame = frame;
    // Frame 0 is skipped because activeTokens may still hold the count of an earlier utterance.
    // With a target of 1000, a count of 1001 leaves the beam as it is and 1002 narrows it.
    if (frame >= 1) {
        const int32_t gap = activeTokens - targetTokens;
        if (gap >= kTokenHysteresis || gap <= -kTokenHysteresis) {
            currentBeam = currentBeam * (activeTokens > targetTokens ? kBeamNarrow : kBeamWiden);
        }
    }
    // Must be taken before best is reset below. A best of -50 with beam -200 gives -250 as this
    // frame's cut.
    threshold = best + currentBeam;
    current = frame % 2 == 0 ? tokensA : tokensB;
    next = frame % 2 == 0 ? tokensB : tokensA;
    memset(static_cast<void*>(next), 0, static_cast<size_t>(stateCount) * sizeof(Token));
    if (gmm != nullptr) gmm->clearCache();
    activeTokens = 0;
    // Records made in frame f have indexes from this value up to the next frame's start, which is
    // how get_frame_index_of_a_path dates them.
    frameStartPaths[frame] = static_cast<uint32_t>(pathCount);
    best = kNoScore;
    for (int32_t i = 0; i < stateCount; ++i) {
        const Token t = current[i];
        if (t.state == nullptr) continue;
        stateProcess(*t.state, t.score, t.path, x);
    }
    return 0;
}

int FstDecoder::stateProcess(State& state, float score, int path, float* x) {
    for (unsigned long k = 0; k < state.arcs.count; ++k) {
        const int r = arcProcess(state.arcs[k], score, path, x);
        if (r != 0) return r;
    }
    return 0;
}

// Scores one arc and returns 0 when it is finished, 1 when no record could be stored, and 2 when
// it is an epsilon arc into an inner state, which the caller must walk further with s and newPath.
int FstDecoder::enterArc(Arc& arc, float score, int path, float* x, float& s, int& newPath) {
    if (arc.destination < 0 || arc.destination >= stateCount) return 0;
    s = score;
    if (arc.input != 0 && gmm != nullptr) s += gmm->getScore(arc.input, x);
    s += arc.weight;
    // A score equal to the threshold is dropped as well.
    if (pruning && s <= threshold) return 0;
    newPath = path;
    // The exact score decides, not its integer part: with a positive score
    // the integer part could skip the record of an arc that still takes the
    // token, and the token would lose this label.
    if (recordIfWinning(arc, s, path, newPath) != 0) return 1;
    // An epsilon arc into a final state is not followed further; its token is stored like that of
    // an ordinary arc.
    if (arc.input == 0 && !states[static_cast<unsigned long>(arc.destination)].final) return 2;
    addToNextTokens(arc.destination, s, newPath);
    return 0;
}

// Follows one arc and all epsilon arcs reachable behind it within the same frame. Tokens land just
// at states entered through an input label or at final states; inner states in between exist only
// on the stack.
int FstDecoder::arcProcess(Arc& arc, float score, int path, float* x) {
    if (next == nullptr || walkStack_ == nullptr) return 0;
    float s = 0.0f;
    int newPath = path;
    int r = enterArc(arc, score, path, x, s, newPath);
    if (r != 2) return r;
    // The epsilon walk, depth first in arc order, on an explicit stack whose
    // depth the load bounded.
    int32_t depth = 0;
    walkStack_[depth++] = WalkFrame{arc.destination, 0, s, newPath};
    while (depth > 0) {
        WalkFrame& f = walkStack_[depth - 1];
        State& st = states[static_cast<unsigned long>(f.state)];
        if (f.nextArc >= st.arcs.count) {
            --depth;
            continue;
        }
        Arc& a = st.arcs[f.nextArc++];
        // The frame's own score and path are passed, not s and newPath, since those hold the
        // results of whichever arc was entered last.
        r = enterArc(a, f.score, f.path, x, s, newPath);
        if (r == 1) return 1;
        if (r == 2) {
            if (depth > walkDepth_) return 1;  // not reached: the load measured the deepest walk
            walkStack_[depth++] = WalkFrame{a.destination, 0, s, newPath};
        }
    }
    return 0;
}

// Keeps the best token per state. On a tie the earlier one stays, and activeTokens grows just when
// a slot was empty.
int FstDecoder::addToNextTokens(int state, float score, int path) {
    Token& t = next[state];
    if (t.state == nullptr) {
        t = Token{&states[static_cast<unsigned long>(state)], score, path};
        ++activeTokens;
    } else if (t.score < score) {
        t.score = score;
        t.path = path;
    }
    if (score > best) best = score;
    return 0;
}

int FstDecoder::createNewPathIfNeed(Arc& arc, int score, int path, int& newPath) {
    return recordIfWinning(arc, static_cast<float>(score), path, newPath);
}

// Stores the arc's label if its token will be kept. The test mirrors addToNextTokens, including
// the tie, so losing tokens leave no record. An epsilon arc into an inner state has no slot to
// compare with and is recorded at once. With output 0, newPath stays the caller's path.
int FstDecoder::recordIfWinning(Arc& arc, float s, int path, int& newPath) {
    if (arc.output == 0) return 0;
    const int32_t dest = arc.destination;
    if (dest < 0 || dest >= stateCount || next == nullptr) return 0;
    if (arc.input != 0 || states[static_cast<unsigned long>(dest)].final) {
        const Token& t = next[dest];
        if (t.state != nullptr && t.score >= s) return 0;
    }
    return createNewPath(arc.output, path, newPath);
}

int FstDecoder::createNewPath(short label, int previous, int& newPath) {
    if (paths == nullptr) return 1;
    if (pathCount >= pathCapacity && doublePaths() != 0) return 1;
    paths[pathCount] = PathRecord{previous, label};
    newPath = pathCount;
    ++pathCount;
    // Grows as soon as the list is full, so a free slot remains after success: the 1000th record,
    // counting the root, raises the capacity to 2000.
    if (pathCount == pathCapacity) return doublePaths();
    return 0;
}

// Links between records are indexes, so realloc may move the block. On failure the old block and
// capacity stay valid.
int FstDecoder::doublePaths() {
    if (pathCapacity > INT32_MAX / 2) return 1;
    const int32_t grown = 2 * pathCapacity;
    PathRecord* p = static_cast<PathRecord*>(realloc(paths, static_cast<size_t>(grown) * sizeof(PathRecord)));
    if (p == nullptr) return 1;
    paths = p;
    pathCapacity = grown;
    return 0;
}

// Appends the best final path's labels and frame indexes to the two vectors, keeping what they
// already hold, and returns its score. Returns kNoScore and appends nothing when no final state
// holds a token.
float FstDecoder::computeResult(int frame, yrk::vector<int>& labels, yrk::vector<int>& frames) {
    if (frame < 0) return kNoScore;
    // Frames past the last one accepted read the tokens it left.
    const int filled = frame < kMaxFrames ? frame : kMaxFrames - 1;
    // Picks the array that process filled as next: tokensB after an even frame, tokensA after an
    // odd one.
    const Token* tokens = (filled + 1) % 2 == 0 ? tokensA : tokensB;
    float bestScore = kNoScore;
    int32_t bestPath = -1;
    for (int32_t i = 0; tokens != nullptr && i < stateCount; ++i) {
        const Token& t = tokens[i];
        if (t.state != nullptr && t.state->final && t.score > bestScore) {
            bestScore = t.score;
            bestPath = t.path;
        }
    }
    if (bestScore == kNoScore) {
        fputs("No path survived.\n", stdout);
        return kNoScore;
    }
    const unsigned long labelsFrom = labels.count, framesFrom = frames.count;
    // Walks from the newest label back towards the root, so both lists come out reversed and are
    // turned round below.
    for (int32_t p = bestPath; p > 0 && p < pathCount;) {
        labels.push_back(paths[p].label);
        frames.push_back(get_frame_index_of_a_path(frame, p));
        const int32_t previous = paths[p].previous;
        if (previous >= p) break;  // records only point back
        p = previous;
    }
    // Swaps just the part appended by this call; earlier entries of the vector keep their places.
    for (unsigned long i = labelsFrom, j = labels.count; i + 1 < j; ++i, --j) {
        const int t = labels[i];
        labels[i] = labels[j - 1];
        labels[j - 1] = t;
    }
    for (unsigned long i = framesFrom, j = frames.count; i + 1 < j; ++i, --j) {
        const int t = frames[i];
        frames[i] = frames[j - 1];
        frames[j - 1] = t;
    }
    return bestScore;
}

float FstDecoder::getResultScore(int frame) {
    yrk::vector<int> labels, frames;
    // Does the full backtrace and discards the labels, so it costs as much as computeResult.
    return computeResult(frame, labels, frames);
}

// Finds the frame in which a record was made. With frame starts {1, 1, 3, 4}, record 2 is first
// exceeded at j = 2, so it belongs to frame 1; record 4 is exceeded nowhere and gets the last
// frame.
int FstDecoder::get_frame_index_of_a_path(int frame, int path) {
    if (frame < 1) return frame;
    const int last = frame < kMaxFrames ? frame : kMaxFrames;
    // Frame `frame` itself is searched too (when it has an entry), so a
    // record of the frame before it gets that frame and not the last one.
    const int searched = frame < kMaxFrames ? frame + 1 : kMaxFrames;
    for (int j = 0; j < searched; ++j) {
        if (static_cast<int64_t>(frameStartPaths[j]) > path) return j - 1;
    }
    return last;
}

// Returns null for an index outside the symbols. The pointer refers to this decoder's own storage,
// so it must not be kept past the next init or the decoder's end.
char* FstDecoder::getSpell(int i) {
    if (i < 0 || static_cast<unsigned long>(i) >= symbolNames.count) return nullptr;
    return symbolNames[static_cast<unsigned long>(i)].name;
}
