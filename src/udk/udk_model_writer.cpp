// Writing a user-defined keyword model through the version-5 field setters.
#include "udk/udk_model_writer.h"

#include <math.h>
#include <string.h>

#include "model_format/ozm_model.h"
#include "model_format/ozm_setters_v5.h"
#include "params/param_keys.h"
#include "udk/udk_ubm.h"

namespace udk {

namespace {

// Turns a keyword's state labels and their Gaussian weights into the fields of a one-keyword
// model. writeKeywordModel first checks its inputs and loads the background model with readUbm,
// then builds the chain states, predecessor lists and Q4 weights, and then hands them to a
// FieldWriter, which stops at the first setter that fails. A label's physical state number is its
// position in the sorted list made by distinctStates, so physicalStateOf works only on such a
// list, and the filler takes the number after the last label. Nothing is rolled back when a setter
// fails midway.
constexpr uint64_t kMax16 = 0xFFFFu;
// Must stay above kThresholdHighLevel (99): the threshold fit refuses a table in which its highest
// anchor level has no entry.
constexpr uint16_t kSensitivityLevels = 100;

// The background model as it will be written.
struct Ubm {
    uint16_t states;       // Nu
    uint16_t gaussians;    // Gu
    uint16_t dimension;    // Du
    // 0 or 1 once readUbm has accepted the model; it also sets the length of the impostor index
    // array.
    uint16_t impostorStates;
    // Compared with states only when impostorStates is 1, since with 0 the index is not written.
    uint16_t impostorIndex;
    // One constant per Gaussian; means and invvars hold gaussians * dimension values each.
    yrk::vector<int32_t> gconst;
    yrk::vector<int16_t> means;
    yrk::vector<int16_t> invvars;
};

// Has no bounds check of its own: a must hold at least count elements, which readUbm establishes
// before it calls this.
template <typename T>
void copyArray(const ParamArray<T>& a, uint64_t count, yrk::vector<T>& out) {
    out.resize(count);
    for (uint64_t i = 0; i < count; ++i) out[i] = a.data[i];
}

// Reads the background model and its keys; false when they do not make a
// section the decoder accepts.
bool readUbm(Ubm* u) {
    u->states = param_keys::read(param_keys::udk_creator_ubm_state_count);
    u->dimension = param_keys::read(param_keys::udk_creator_ubm_dimension);
    u->impostorStates = param_keys::read(param_keys::udk_creator_impostor_states_per_keyword);
    u->impostorIndex = param_keys::read(param_keys::udk_creator_impostor_state_index);
    const ParamArray<int32_t> g = param_keys::readArray(
        param_keys::udk_creator_udk_ubm_weight_gconst, udk_creator_udk_ubm_weight_gconst_default,
        udk_creator_udk_ubm_weight_gconst_size_default);
    const ParamArray<int16_t> m = param_keys::readArray(param_keys::udk_creator_udk_ubm_means,
                                                        udk_creator_udk_ubm_means_default,
                                                        udk_creator_udk_ubm_means_size_default);
    const ParamArray<int16_t> v = param_keys::readArray(param_keys::udk_creator_udk_ubm_inverse_variances,
                                                        udk_creator_udk_ubm_inverse_variances_default,
                                                        udk_creator_udk_ubm_inverse_variances_size_default);
    // Tested before the narrowing below, where a count of 65536 would become 0.
    if (g.count == 0 || g.count > kMax16) return false;
    u->gaussians = static_cast<uint16_t>(g.count);
    // Widened first, because two 16-bit factors multiply as int and 65535 * 65535 overflows it.
    const uint64_t values = static_cast<uint64_t>(u->gaussians) * u->dimension;
    // Zero states would make ubmCounts divide by zero, and more states than Gaussians would give
    // it a share of 0 per state.
    if (u->states == 0 || u->states > u->gaussians) return false;
    if (u->dimension == 0 || u->dimension > OZM_V5_MAX_USER_DIMENSION) return false;
    // Longer arrays are accepted and just their first values are used; 64 Gaussians of dimension
    // 39 need 2496 values in each.
    if (m.count < values || v.count < values) return false;
    // One keyword, no users: field 705 is one flag, and the impostor state
    // must be a user physical state.
    if (u->impostorStates > 1 || (u->impostorStates == 1 && u->impostorIndex >= u->states)) return false;
    copyArray(g, u->gaussians, u->gconst);
    copyArray(m, values, u->means);
    copyArray(v, values, u->invvars);
    return true;
}

// Field 503: Gu / Nu per state, the last one taking the remainder so the
// counts sum to Gu.
void ubmCounts(const Ubm& u, yrk::vector<uint32_t>& out) {
    out.resize(u.states);
    const uint32_t each = u.gaussians / u.states;
    for (uint32_t s = 0; s < u.states; ++s) out[s] = each;
    // With 64 Gaussians and 10 states, each is 6 and the last state gets 64 - 6 * 9 = 10.
    out[u.states - 1] = u.gaussians - each * (u.states - 1u);
}

// Runs the setters in order and remembers the first failure; later calls
// then do nothing.
class FieldWriter {
public:
    // Keeps a reference, so the model must outlive the writer.
    explicit FieldWriter(TavrikSoundModel& m) : model(m) {}

    // The setter receives only an address, so T has to match the width of the field. Callers spell
    // T out because a bare literal 1 would be deduced as int.
    template <typename T>
    void value(uint32_t id, T v) {
        if (!ready()) return;
        failed = ozm_model_set_value(model.model, id, &v) != 0;
    }
    template <typename T>
    void array(uint32_t id, const T* data, unsigned long count) {
        if (!ready()) return;
        // The size test comes first so that a count over 32 bits fails instead of being cut to a
        // smaller one.
        failed = count > 0xFFFFFFFFul || ozm_model_set_array(model.model, id, data, static_cast<uint32_t>(count)) != 0;
    }
    // The count passed on is in elements, not bytes.
    template <typename T>
    void array(uint32_t id, const yrk::vector<T>& v) {
        array(id, v.data, v.size());
    }
    bool ok() const { return !failed; }

private:
    // A missing model or one of another version is recorded as a failure too, so ok() reports it
    // even though no setter ran.
    bool ready() {
        if (failed) return false;
        if (model.model == nullptr || model.model->model_version != OZM_MODEL_VERSION_5) failed = true;
        return !failed;
    }
    TavrikSoundModel& model;
    bool failed = false;
};

}  // namespace

// Appends to out without clearing it. Each lookup is a binary search in out itself, so out must be
// empty or already sorted on entry and is sorted again after every insertion.
void distinctStates(const yrk::vector<int>& labels, yrk::vector<int>& out) {
    // Insertion into a sorted list, dropping repeats.
    for (unsigned long i = 0; i < labels.size(); ++i) {
        const int v = labels[i];
        if (physicalStateOf(out, v) >= 0) continue;
        out.push_back(v);
        unsigned long j = out.size() - 1;
        // Shifts larger values right to open the slot: inserting 5 into 3, 9 goes from 3, 9, 5 to
        // 3, 9, 9 and then 3, 5, 9.
        while (j > 0 && out[j - 1] > v) {
            out[j] = out[j - 1];
            --j;
        }
        out[j] = v;
    }
}

// The candidates are the half-open range from lo up to but not including hi. Each step drops mid
// or returns it, so the loop ends, and an empty list gives -1 at once.
long physicalStateOf(const yrk::vector<int>& distinct, int label) {
    unsigned long lo = 0, hi = distinct.size();
    while (lo < hi) {
        const unsigned long mid = lo + (hi - lo) / 2;
        if (distinct[mid] < label) {
            lo = mid + 1;
        } else if (distinct[mid] > label) {
            hi = mid;
        } else {
            return static_cast<long>(mid);
        }
    }
    return -1;
}

int16_t innerProductQ4(float v) {
    // Has to come before the clamps: comparisons with NaN are false, so it would pass both and
    // reach the integer cast.
    if (isnan(v)) return 0;
    double d = 16.0 * static_cast<double>(v);
    // The cast cuts toward zero, so half a unit is added away from zero first: 1.3 gives 20.8,
    // then 21.3, then 21, and -1.3 gives -21.
    d += v >= 0.0f ? 0.5 : -0.5;
    // Clamped while still a double, because converting an out-of-range value to int16_t is
    // undefined. 2048.0 becomes 32768.5 and ends as 32767.
    if (d < -32768.0) d = -32768.0;
    if (d > 32767.0) d = 32767.0;
    return static_cast<int16_t>(d);
}

// Caps the leading part at half the chain: with K = 5, 12 states give 5 and 7 states give 3.
unsigned long leadingStates(unsigned long n, unsigned long K) { return 2 * K <= n ? K : n / 2; }

int writeKeywordModel(const yrk::vector<int>& labels, const char* keyword, uint16_t localeId, uint32_t dim,
                      const yrk::vector<PhysicalStateWeights>& physical, TavrikSoundModel& model) {
    const unsigned long n = labels.size();
    // Tested before the model, so an empty label list gives 3 even when the model is unusable.
    if (n == 0) return 3;
    if (model.model == nullptr || model.model->model_version != OZM_MODEL_VERSION_5) return 1;

    // Everything the decoder will check is checked before the first setter.
    if (keyword == nullptr || n > kMaxKeywordStates) return 1;
    yrk::vector<int> distinct;
    distinctStates(labels, distinct);
    const uint64_t u = distinct.size();
    // The 2ull keeps the product in 64 bits for a large dim; dimension 39 gives rows of 79 values.
    const uint64_t rowLength = 2ull * dim + 1;
    // The u + 1 entries are the distinct labels plus the filler. The loops below index physical up
    // to u and rely on this test.
    if (physical.size() != u + 1 || u + 1 > kMax16 || rowLength > OZM_V5_MAX_KEYWORD_DIMENSION) return 1;
    uint64_t totalGaussians = 0;
    yrk::vector<uint32_t> counts;
    for (uint64_t p = 0; p <= u; ++p) {
        const PhysicalStateWeights& w = physical[p];
        // Two Gaussians of dimension 39, for example, must come with exactly 158 floats.
        if (w.weights.size() != static_cast<uint64_t>(w.gaussians) * rowLength) return 1;
        totalGaussians += w.gaussians;
        counts.push_back(w.gaussians);
    }
    // The total goes into a 16-bit field, and it may not be lower than the number of physical
    // states.
    if (totalGaussians > kMax16 || totalGaussians < u + 1) return 1;
    Ubm ubm;
    if (!readUbm(&ubm)) return 1;
    const unsigned long L = leadingStates(n, param_keys::read(param_keys::udk_creator_leading_state_count));

    // Flattened in the order of the physical states, the same order as counts, so the counts alone
    // tell where each state's rows begin.
    yrk::vector<int16_t> innerProducts;
    for (uint64_t p = 0; p <= u; ++p) {
        const yrk::vector<float>& w = physical[p].weights;
        for (unsigned long i = 0; i < w.size(); ++i) innerProducts.push_back(innerProductQ4(w[i]));
    }
    yrk::vector<_OZM_KeywordStateTypeV5> states;
    yrk::vector<int16_t> lists;
    // State 0 has an empty predecessor list, stored as the single count 0.
    lists.push_back(0);
    for (unsigned long i = 0; i < n; ++i) {
        _OZM_KeywordStateTypeV5 s;
        // The negated offset of the state's list in lists. The list of state 0 takes one entry and
        // each later one three, so state i starts at 3i - 2: for three states the lists are 0, 2,
        // 0, 1, 2, 1, 2 and the fields are 0, -1, -4. The longest chain allowed reaches -32767,
        // which still fits.
        s.prev_state = static_cast<int16_t>(i == 0 ? 0 : 2 - 3 * static_cast<long>(i));
        // The first L states are told apart by -1; with n = 7 and K = 5 these are states 0 to 2.
        s.min_duration = static_cast<int8_t>(i < L ? -1 : 1);
        s.max_duration = 1;
        // One duration score per state, matching max_duration 1 and the n zeros in durationScores.
        s.duration_offset = static_cast<uint16_t>(i);
        // The lookup cannot give -1 here, because distinct was built from these same labels.
        s.physical_state = static_cast<uint16_t>(physicalStateOf(distinct, labels[i]));
        states.push_back(s);
        // The count 2, then the previous state and the state itself, which is the self-loop.
        if (i > 0) {
            lists.push_back(2);
            lists.push_back(static_cast<int16_t>(i - 1));
            lists.push_back(static_cast<int16_t>(i));
        }
    }
    yrk::vector<uint32_t> ubmPerState;
    ubmCounts(ubm, ubmPerState);
    const yrk::vector<int16_t> placeholders(kSensitivityLevels, static_cast<int16_t>(-32768));
    const yrk::vector<int16_t> durationScores(n, static_cast<int16_t>(0));
    const _OZM_KeywordEndTypeV5 keywordEnd = {10, 20, 1, 0, 20};
    const int32_t seeds[OZM_V5_SEEDS_PER_KEYWORD] = {0, 0, 0, 0, 0, 0, 0, 0};
    const yrk::vector<uint16_t> impostorIndices(ubm.impostorStates, ubm.impostorIndex);
    const uint16_t one = 1;
    const uint16_t statesCount = static_cast<uint16_t>(n);
    // One entry for state 0 and three for each other state; at the limit of 10924 states this is
    // 32770, which fits 16 bits.
    const uint16_t listsCount = static_cast<uint16_t>(3 * n - 2);
    const uint16_t endState = static_cast<uint16_t>(n - 1);
    // The filler is the last physical state, right after the u labels, so it must also be the last
    // entry of physical.
    const uint16_t filler = static_cast<uint16_t>(u);
    const uint16_t zero16 = 0;
    const uint16_t decisionMin = 30, decisionMax = 150, rejectionWindow = 50;
    const int16_t rejectionConfidence = 328, rejectionFiller = 32748;

    // Counts are set ahead of the arrays they describe, for instance the number of states before
    // the state list; a new field should keep to that order.
    FieldWriter w(model);
    w.value<uint32_t>(OZM_FIELD_FEATURE_KIND, 1);
    w.value<uint16_t>(OZM_FIELD_NUMBER_KEYWORDS, 1);
    w.value<uint16_t>(OZM_FIELD_NUMBER_USERS, 0);
    w.value<uint16_t>(OZM_FIELD_NUMBER_KEYWORD_SENSITIVITY_LEVELS, kSensitivityLevels);
    w.value<uint16_t>(OZM_FIELD_NUMBER_USER_SENSITIVITY_LEVELS, kSensitivityLevels);
    w.array(OZM_FIELD_KEYWORD_THRESHOLDS, placeholders);
    // 0.01 * 2^31 is 21474836.48, and the fraction is dropped.
    w.value<int32_t>(OZM_FIELD_KEYWORD_GMAP_SCALE, 21474836);     // 0.01 in Q31
    w.value<int32_t>(OZM_FIELD_KEYWORD_GMAP_RATIO, 268435456);    // 1.0 in Q28
    w.value<int32_t>(OZM_FIELD_USER_GMAP_SCALE, 21474836);
    w.value<int32_t>(OZM_FIELD_USER_GMAP_RATIO, 241591910);       // 0.9 in Q28
    w.value<int16_t>(OZM_FIELD_DURATION_SCORE_SCALE, 1024);       // 1.0 in Q10
    w.value<uint16_t>(OZM_FIELD_FRAME_SKIP_RATE, 1);
    w.value<uint16_t>(OZM_FIELD_MAX_NUMBER_OF_PROCESSING_FRAME, 2);
    w.value<uint16_t>(OZM_FIELD_MAX_SMM_BUFFER_SIZE, 1);
    w.value<uint32_t>(OZM_FIELD_FORGETTING_FACTOR, 8388608u);     // 2^-8 in Q31
    w.value<uint16_t>(OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES, static_cast<uint16_t>(u + 1));
    w.value<uint16_t>(OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES_TOTAL_GAUSSIAN, static_cast<uint16_t>(totalGaussians));
    w.value<uint16_t>(OZM_FIELD_NUM_KEYWORD_PHYSICAL_STATES_DIMENSION, static_cast<uint16_t>(rowLength));
    // Holds the number of Gaussians of each state and not running offsets, whatever the field name
    // suggests.
    w.array(OZM_FIELD_KEYWORD_PHYSICAL_STATE_GAUSS_OFFSET, counts);
    w.array(OZM_FIELD_KEYWORD_PHYSICAL_STATE_INNER_PRODUCT_PARAMS, innerProducts);
    w.value<uint16_t>(OZM_FIELD_NUM_USER_PHYSICAL_STATES, ubm.states);
    w.value<uint16_t>(OZM_FIELD_NUM_USER_PHYSICAL_STATES_TOTAL_GAUSSIAN, ubm.gaussians);
    w.value<uint16_t>(OZM_FIELD_NUM_USER_PHYSICAL_STATES_DIMENSION, ubm.dimension);
    w.array(OZM_FIELD_USER_PHYSICAL_STATE_GAUSS_OFFSET, ubmPerState);
    w.array(OZM_FIELD_USER_PHYSICAL_STATE_WEIGHT_GCONST, ubm.gconst);
    w.array(OZM_FIELD_USER_PHYSICAL_STATE_MEANS, ubm.means);
    w.array(OZM_FIELD_USER_PHYSICAL_STATE_INVVAR, ubm.invvars);
    // The extra 1 stores the terminating zero with the name.
    w.array(OZM_FIELD_KEYWORD_SPELLS, keyword, strlen(keyword) + 1);
    w.array(OZM_FIELD_LOCALE_ID_PER_KEYWORDS, &localeId, 1);
    w.value<uint16_t>(OZM_FIELD_CHECK_POINT_UNIT_FRAME_LENGTH, 20);
    w.array(OZM_FIELD_MINIMUM_DECISION_LENGTHS, &decisionMin, 1);
    w.array(OZM_FIELD_MAXIMUM_DECISION_LENGTHS, &decisionMax, 1);
    w.array(OZM_FIELD_REJECTION_CONFIDENCE_THRESHOLDS, &rejectionConfidence, 1);
    w.array(OZM_FIELD_NUMBER_STATES_PER_KEYWORDS, &statesCount, 1);
    w.array(OZM_FIELD_NUMBER_PREV_STATES_PER_KEYWORDS, &listsCount, 1);
    w.array(OZM_FIELD_NUMBER_DURATION_SCORES_PER_KEYWORDS, &statesCount, 1);
    w.array(OZM_FIELD_NUMBER_END_STATES_PER_KEYWORDS, &one, 1);
    w.array(OZM_FIELD_NUMBER_CHECKPOINT_PER_KEYWORDS, &zero16, 1);
    w.array(OZM_FIELD_STATES_PER_KEYWORDS, states);
    w.array(OZM_FIELD_PREV_STATES_PER_KEYWORDS, lists);
    w.array(OZM_FIELD_DURATION_SCORES, durationScores);
    w.array(OZM_FIELD_END_STATES, &endState, 1);
    w.array(OZM_FIELD_REJECTION_FILLER_THRESHOLDS, &rejectionFiller, 1);
    w.array(OZM_FIELD_NUMBER_FILLER_STATE_PER_KEYWORD, &one, 1);
    w.array(OZM_FIELD_NUMBER_PHYSICAL_STATES_INDEX_FOR_FILLER, &filler, 1);
    w.array(OZM_FIELD_KEYWORD_ENDS_PER_KEYWORDS, &keywordEnd, 1);
    w.array(OZM_FIELD_USER_THRESHOLD_SEEDS_PER_KEYWORDS, seeds, 1);
    w.array(OZM_FIELD_REJECTION_WINDOW_SIZE, &rejectionWindow, 1);
    w.array(OZM_FIELD_NUM_IMPOSTOR_STATE_PER_KEYWORD, &ubm.impostorStates, 1);
    w.array(OZM_FIELD_USER_PHYSICAL_STATE_INDEX_PER_IMPOSTOR, impostorIndices);
    return w.ok() ? 0 : 1;
}

}  // namespace udk
