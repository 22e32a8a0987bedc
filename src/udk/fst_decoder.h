// FstDecoder: a token-passing Viterbi decoder over a weighted transducer
// whose input labels are Gmms states. One token per state in each of two
// arrays (this frame, next frame); arcs with an input label consume a frame
// and add the state's score, epsilon arcs into inner states are followed at
// once, output labels are recorded in a growing path store, and the best
// final token is traced back into output labels with their start frames.
// At most 1000 frames per utterance; the pruning beam adapts towards a
// target number of live tokens.
//
// FST block of a language-model blob (little-endian):
//   i32 states, i32 n, i32 table[n], i32 finals, i32 final[finals],
//   i32 arcs, arc[arcs] {i16 in, i16 out, f32 weight, i32 dest},
//   i32 symbols, i32 offset[symbols], i32 bytes, char names[bytes]
// The table holds, state by state, an arc count and that many arc indices;
// a state is named by the table position of its count, and any position of
// its entry stands for it (finals and destinations are table positions).
#pragma once

#include <stdint.h>

#include "containers/yrk_vector.h"
#include "udk/gmms.h"

class FstDecoder {
public:
    struct Arc {
        int16_t input;    // Gmms state scoring the frame; 0 = epsilon
        int16_t output;   // output label; 0 = none
        float weight;
        int32_t destination;  // table position in the blob, state index in a state's list
    };
    struct State {
        yrk::vector<Arc> arcs;
        uint8_t final;
    };
    struct Token {
        State* state;  // null = no token
        float score;
        int32_t path;  // newest path record of the token's history
    };
    struct PathRecord {
        int32_t previous;  // -1 for the root
        int32_t label;
    };
    struct SymbolName {
        char name[128];
    };

    static constexpr int kMaxFrames = 1000;
    static constexpr float kNoScore = -1e10f;

    FstDecoder();
    virtual ~FstDecoder();

    // Loads the FST block at fst (avail bytes) and rewrites every weight as
    // (w + offset) * scale. 0, or 1 (the decoder is left empty) when the block
    // is malformed: a negative count, data past avail, a table walk that
    // disagrees with the state count, an arc index, final or destination
    // outside the table, a negative label, a symbol offset outside the string
    // area or a name without its NUL; also a graph whose epsilon arcs cycle
    // through inner states or whose epsilon walks would make one frame visit
    // far more arcs than the graph holds.
    int init(unsigned char* fst, unsigned long avail, float scale, float offset);
    // The same, trusting the block to be whole.
    int init(unsigned char* fst, float scale, float offset);

    // A left-to-right keyword FST over labels (each 1..32767, and a state of
    // source's Gmms when it has one): state 0 enters the keyword, state i
    // loops on label i-1 and moves on to i+1 on label i, emitting it; the
    // last state is final. Takes source's Gmms and symbol names. Null for an
    // empty or refused label sequence. The caller owns the result.
    static FstDecoder* buildFstFromLabel(FstDecoder* source, const yrk::vector<int>& labels);

    // True when every label of the graph is a state of a Gmms of
    // stateCount states.
    bool labelsFit(int stateCount) const { return maxLabel < stateCount; }

    void release();
    void reinit();
    // 0, or -1 for a frame outside 0..999 or a decoder without a graph.
    int process(int frame, float* x);
    int stateProcess(State& state, float score, int path, float* x);
    int arcProcess(Arc& arc, float score, int path, float* x);
    int createNewPathIfNeed(Arc& arc, int score, int path, int& newPath);
    int createNewPath(short label, int previous, int& newPath);
    int doublePaths();
    int addToNextTokens(int state, float score, int path);

    // Appends the best final token's output labels and their start frames
    // (first to last) and returns its score; -1e10 (vectors unchanged) when
    // no final token survived or the frame is negative.
    float computeResult(int frame, yrk::vector<int>& labels, yrk::vector<int>& frames);
    float getResult(int frame, yrk::vector<int>& labels, yrk::vector<int>& frames) {
        return computeResult(frame, labels, frames);
    }
    float getResultScore(int frame);
    int get_frame_index_of_a_path(int frame, int path);

    int numSpellOffsetSize() { return static_cast<int>(symbolNames.count); }
    // Null for an index outside the symbols.
    char* getSpell(int i);

    bool pruning;
    int32_t currentFrame;
    Gmms* gmm;  // scores input labels; not owned
    float weightScale;
    int32_t finalCount;
    int32_t* finals;  // table positions
    int32_t stateCount;
    int32_t tableLength;
    int32_t* stateTable;
    int32_t arcCount;
    Arc* arcs;  // blob arcs, weights rewritten, destinations as table positions
    yrk::vector<SymbolName> symbolNames;
    float beam;
    float currentBeam;
    int32_t stateCountCopy;
    int32_t targetTokens;
    Token* tokensA;
    Token* tokensB;
    Token* current;
    Token* next;
    int32_t pathCapacity;
    int32_t pathCount;
    PathRecord* paths;
    yrk::vector<State> states;
    uint32_t frameStartPaths[kMaxFrames];
    int32_t activeTokens;
    float threshold;
    float best;

private:
    struct WalkFrame {
        int32_t state;
        uint32_t nextArc;
        float score;
        int32_t path;
    };
    // Steps of one arc before any epsilon follow-up: 0 done (dropped or a
    // token updated), 1 the path store is full, 2 follow the destination's
    // arcs with score s and path newPath.
    int enterArc(Arc& arc, float score, int path, float* x, float& s, int& newPath);
    // Records the arc's output label when the arc can still win its
    // destination's token with score s.
    int recordIfWinning(Arc& arc, float s, int path, int& newPath);
    // Allocations and parameter read shared by init and buildFstFromLabel.
    bool prepareRun();
    // Epsilon structure checks; sets walkDepth_. False on a cycle or walks
    // out of proportion to the graph.
    bool checkEpsilonWalks();

    int32_t maxLabel;          // largest input or output label
    int32_t walkDepth_;        // deepest epsilon chain into inner states
    WalkFrame* walkStack_;     // walkDepth_ entries

    FstDecoder(const FstDecoder&) = delete;
    FstDecoder& operator=(const FstDecoder&) = delete;
};
