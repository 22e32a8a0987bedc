// Checks the speaker verifier with its built-in data on held-out voices:
// every speaker of group "enrol" is enrolled from its recordings (through
// the library's enrollment with the default parameters), then every
// recording of group "test" is scored against every enrolled model.
// Prints the equal error rate over all genuine/impostor pairs, how often the
// genuine speaker's model ranks first, and the accept rates at the default
// threshold, on the speaker score alone and fused with a keyword
// user-verification score of 0. tools/eval_speaker_builtin.py renders the recordings.
//
//   eval_speaker_builtin LIST
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corpus_io.h"
#include "speaker/voiceprint2_enroll.h"
#include "speaker/voiceprint2_match.h"

namespace {

// Turns a recording list into trial scores and prints error and accept rates. main groups pointers
// into the loaded list, enrol builds one Model per speaker from them, and Model::score then runs
// each test recording against each model. The raw scores feed equal_error_rate and the means,
// while the decisions feed the accept rates. The list must outlive the grouped pointers, and a
// Model can score only after enrol has succeeded on it.
struct Scored {
    float sv = 0.0f, snr = 0.0f, impostor = 0.0f;
    uint32_t decision = 0;
    uint32_t fusedDecision = 0;  // fused with a keyword user-verification score of 0
    // Set last, once both results have been read. While it is false, the other fields may be zero
    // or only partly filled.
    bool ok = false;
};

// Owns the memory handed to the matcher. Moving a Model keeps the heap addresses of blob, match
// and buffer, so it can go into a vector after initialisation. The unique_ptr rules out copying.
struct Model {
    std::string speaker;
    std::vector<uint8_t> blob;
    std::unique_ptr<Vop2MatchDataType> match;
    // 64-bit elements give the matcher's working memory 8-byte alignment.
    std::vector<uint64_t> buffer;

    Scored score(const std::vector<int16_t>& x) {
        Scored s;
        Vop2MatchDataType* m = match.get();
        // The same match state serves one recording after another, so each run starts with a
        // reinit.
        if (Voiceprint2_match_reinit(m) != VOP2_OK) return s;
        Voiceprint2_match_process(m, x.data(), int32_t(x.size()));
        if (Voiceprint2_match_finalize(m) != VOP2_OK) return s;
        Vop2MatchResultType r;
        if (Voiceprint2_match_getresult(m, &r) != VOP2_OK) return s;
        s.sv = r.svScore;
        s.snr = m->snr;
        s.impostor = m->impostorScore;
        s.decision = r.decision;
        // The second result comes from the same finalized match, without processing the audio
        // again. It overwrites r, so the plain score and decision are copied out first.
        Voiceprint2_match_set_ozm_uv_score(m, 0.0f);
        if (Voiceprint2_match_getresult(m, &r) != VOP2_OK) return s;
        s.fusedDecision = r.decision;
        s.ok = true;
        return s;
    }
};

// Returns false at the first failing step, possibly leaving the model half filled; main then drops
// it and stops.
bool enrol(Model& model, const std::vector<const tsm_tools::Utterance*>& recordings) {
    Vop2EnrollParamType p;
    Voiceprint2_enroll_load_default_param(&p);
    std::unique_ptr<Vop2EnrollDataType> e(new Vop2EnrollDataType());
    uint32_t size = 0;
    // Called with no buffer, init only reports the bytes it needs. The second call gets the real
    // memory.
    if (Voiceprint2_enroll_init(e.get(), &p, nullptr, &size) != VOP2_OK) return false;
    // Rounds up to whole 8-byte words: 20 bytes give 20 / 8 + 1 = 3 words, or 24 bytes.
    std::vector<uint64_t> work(size / 8 + 1);
    if (Voiceprint2_enroll_init(e.get(), &p, work.data(), &size) != VOP2_OK) return false;
    for (const tsm_tools::Utterance* u : recordings) {
        Voiceprint2_enroll_process(e.get(), u->samples.data(), int32_t(u->samples.size()));
        if (Voiceprint2_enroll_finalize_one_recording(e.get()) != VOP2_OK) return false;
    }
    if (Voiceprint2_enroll_model_get_buffersize(e.get(), &size) != VOP2_OK) return false;
    model.blob.assign(size, 0);
    if (Voiceprint2_enroll_model_serialize(e.get(), model.blob.data()) != VOP2_OK) return false;
    model.match.reset(new Vop2MatchDataType());
    // The parameters point into the blob, so it must have its final size and content by now.
    Vop2MatchParamType mp = {16000, uint32_t(model.blob.size()), model.blob.data()};
    if (Voiceprint2_match_init(model.match.get(), &mp, nullptr, &size) != VOP2_OK) return false;
    model.buffer.assign(size / 8 + 1, 0);
    return Voiceprint2_match_init(model.match.get(), &mp, model.buffer.data(), nullptr) == VOP2_OK;
}

// The rate at which false rejections equal false acceptances, with the
// threshold swept over every score (linear between the two closest points).
double equal_error_rate(std::vector<float> genuine, std::vector<float> impostor) {
    // lower_bound needs sorted input. The vectors are taken by value, so the caller's order is
    // kept. Neither may be empty, because both sizes are divisors.
    std::sort(genuine.begin(), genuine.end());
    std::sort(impostor.begin(), impostor.end());
    std::vector<float> cuts = genuine;
    cuts.insert(cuts.end(), impostor.begin(), impostor.end());
    std::sort(cuts.begin(), cuts.end());
    // Starting point of a threshold below every score: nothing is rejected and every impostor is
    // accepted.
    double prevFr = 0.0, prevFa = 1.0;
    for (float t : cuts) {
        // Accept at or above t.
        const double fr = double(std::lower_bound(genuine.begin(), genuine.end(), t) - genuine.begin()) /
                          double(genuine.size());
        const double fa = double(impostor.end() - std::lower_bound(impostor.begin(), impostor.end(), t)) /
                          double(impostor.size());
        // Genuine {1, 3} against impostor {0, 0, 2}: at t = 1 the rates are 0 and 1/3, at t = 2
        // they are 1/2 and 1/3. So d0 = 1/3, d1 = 1/6, a = 2/3, and the result is 1/3.
        if (fr >= fa) {
            const double d0 = prevFa - prevFr, d1 = fr - fa;
            const double a = d0 + d1 > 0.0 ? d0 / (d0 + d1) : 0.0;
            return prevFr + a * (fr - prevFr);
        }
        prevFr = fr;
        prevFa = fa;
    }
    return 1.0;
}

double mean(const std::vector<float>& v) {
    double s = 0.0;
    for (float x : v) s += x;
    return v.empty() ? 0.0 : s / double(v.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIST\n", argv[0]);
        return 2;
    }
    const std::vector<tsm_tools::Utterance> list = tsm_tools::read_list(argv[1], 30.0, 0x7E57ull);
    // Keyed by name, so models are built in the same order whatever the order of the list.
    std::map<std::string, std::vector<const tsm_tools::Utterance*>> enrolments;
    std::vector<const tsm_tools::Utterance*> tests;
    for (const tsm_tools::Utterance& u : list) {
        if (u.group == "enrol") enrolments[u.speaker].push_back(&u);
        if (u.group == "test") tests.push_back(&u);
    }
    std::vector<Model> models;
    for (auto& kv : enrolments) {
        Model m;
        m.speaker = kv.first;
        if (!enrol(m, kv.second)) {
            fprintf(stderr, "enrollment of %s failed\n", kv.first.c_str());
            return 1;
        }
        models.push_back(std::move(m));
    }
    std::vector<float> genuine, impostor, snr, impScore;
    // failed counts recording and model pairs, not recordings.
    size_t genuineAccepted = 0, impostorAccepted = 0, genuineFused = 0, impostorFused = 0, rank1 = 0, failed = 0;
    std::map<std::string, std::pair<int, int>> perVoice;  // ranked first, tests
    for (const tsm_tools::Utterance* t : tests) {
        float best = -INFINITY, own = -INFINITY;
        bool have = false;
        for (Model& m : models) {
            const Scored s = m.score(t->samples);
            // NaN would break the sorting in equal_error_rate, so such a pair is left out of every
            // statistic.
            if (!s.ok || !std::isfinite(s.sv)) {
                ++failed;
                continue;
            }
            snr.push_back(s.snr);
            impScore.push_back(s.impostor);
            best = std::max(best, s.sv);
            if (m.speaker == t->speaker) {
                genuine.push_back(s.sv);
                // Summing decisions counts acceptances, which relies on each being 0 or 1.
                genuineAccepted += s.decision;
                genuineFused += s.fusedDecision;
                own = s.sv;
                have = true;
            } else {
                impostor.push_back(s.sv);
                impostorAccepted += s.decision;
                impostorFused += s.fusedDecision;
            }
        }
        // Without a score from the speaker's own model there is no rank, though the impostor
        // scores gathered above still count.
        if (!have) continue;
        // best already includes own, so this holds on equality, and a tie counts as first.
        const bool first = own >= best;
        rank1 += first;
        perVoice[t->speaker].first += first;
        perVoice[t->speaker].second += 1;
    }
    if (genuine.empty() || impostor.empty()) {
        fprintf(stderr, "no trials\n");
        return 1;
    }
    int votersFirst = 0;
    // Strict majority in integers: 2 of 4 fails (4 > 4), 3 of 5 passes (6 > 5).
    for (auto& kv : perVoice) votersFirst += 2 * kv.second.first > kv.second.second;
    printf("enrolled voices: %zu, test recordings: %zu, failed scorings: %zu\n", models.size(), tests.size(),
           failed);
    printf("genuine trials: %zu (mean score %.2f), impostor trials: %zu (mean score %.2f)\n", genuine.size(),
           mean(genuine), impostor.size(), mean(impostor));
    printf("mean snr term %.2f, mean impostor score %.2f\n", mean(snr), mean(impScore));
    printf("equal error rate: %.2f%%\n", 100.0 * equal_error_rate(genuine, impostor));
    // Speakers are unique among the models, so a test adds at most one genuine score, and
    // genuine.size() equals the number of ranked tests.
    printf("genuine model ranks first: %zu of %zu test recordings (%.1f%%); for %d of %zu voices on most of "
           "their tests\n",
           rank1, genuine.size(), 100.0 * double(rank1) / double(genuine.size()), votersFirst, perVoice.size());
    // The threshold is only printed here; the accept counts come from the library's decisions.
    printf("default threshold %.1f: genuine accept rate %.1f%%, impostor accept rate %.1f%%\n",
           double(VOP2_MATCH_DEFAULT_THRESHOLD), 100.0 * double(genuineAccepted) / double(genuine.size()),
           100.0 * double(impostorAccepted) / double(impostor.size()));
    printf("fused with a keyword user-verification score of 0: genuine accept rate %.1f%%, impostor accept rate "
           "%.1f%%\n",
           100.0 * double(genuineFused) / double(genuine.size()), 100.0 * double(impostorFused) / double(impostor.size()));
    return 0;
}
