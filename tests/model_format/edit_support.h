// Shared pieces of the registration, deletion and random-edit tests: a decoded
// model that owns its blob, field readers, and the invariants every edited
// model must keep.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "model_format/ozm_model.h"
#include "model_format/ozm_query_v5.h"
#include "model_format/ozm_serializer_v5.h"
#include "support/model_builder.h"
#include "support/v5_writer.h"

namespace edit_test {

// A model decoded in place from its own copy of the bytes (kept alive and
// compared afterwards: edits must never write into it).
struct Held {
    std::vector<uint8_t> blob;
    std::vector<uint8_t> pristine;
    _OZM_ModelType* m = nullptr;
    int32_t rc = -1;

    explicit Held(const std::vector<uint8_t>& bytes) : blob(bytes), pristine(bytes) {
        m = ozm_model_create(5);
        rc = ozm_model_decoder_len(blob.data(), static_cast<uint32_t>(blob.size()), m);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { ozm_model_destroy(m); }
    _OZM_ModelTypeV5& b() { return m->body.v5; }
};

// A setter-built model of K keywords and U users with the given (user,
// keyword) pairs; small dimensions (keyword 6, user 3) keep the tests quick.
inline tsm_test::SimpleModelOptions shape(int K, int U, std::vector<std::pair<int, int>> pairs,
                                          bool background = true) {
    tsm_test::SimpleModelOptions o;
    o.keywords = K;
    o.users = U;
    o.pairs = pairs;
    o.background_states = background;
    o.kps_dimension = 6;
    o.ups_dimension = 3;
    return o;
}

inline std::vector<uint8_t> writerBytes(int K, int U) { return v5w::write(v5w::make_model(K, U)).bytes; }

inline std::vector<uint8_t> specBytes(const tsm_test::SimpleModelOptions& o) {
    return tsm_test::build_model_bytes(tsm_test::simple_model_spec(o));
}

inline std::vector<uint8_t> serialize(_OZM_ModelType* m) { return tsm_test::serialize_model(m); }

// One keyword, no users, and a background state of `gaussians` Gaussians of
// dimension 39 (164 bytes each in the file): models near the payload limit.
inline tsm_test::ModelSpec bigBackgroundSpec(size_t gaussians, const char* keyword = "kw0") {
    tsm_test::SimpleModelOptions o = shape(1, 0, {});
    o.ups_dimension = 39;
    o.gaussians_per_state = 1;
    tsm_test::ModelSpec spec = tsm_test::simple_model_spec(o);
    spec.keyword_names = {keyword};
    spec.ups_gauss_counts = {static_cast<uint32_t>(gaussians)};
    spec.ups_weight_gconst.assign(gaussians, 1000);
    spec.ups_means.resize(gaussians * 39);
    spec.ups_invvar.resize(gaussians * 39);
    for (size_t i = 0; i < gaussians * 39; ++i) {
        spec.ups_means[i] = static_cast<int16_t>(i % 4001 - 2000);
        spec.ups_invvar[i] = static_cast<int16_t>(100 + i % 900);
    }
    return spec;
}

// The body size of the setter-built model of bigBackgroundSpec(gaussians); 0
// when it cannot be built.
inline uint64_t bigBackgroundBody(size_t gaussians) {
    _OZM_ModelType* m = tsm_test::build_model(bigBackgroundSpec(gaussians));
    const uint64_t body = m == nullptr ? 0 : ozm_model_get_size_v5_u64(&m->body.v5);
    ozm_model_destroy(m);
    return body;
}

// The most background Gaussians whose bigBackgroundSpec model fits the payload
// limit: one more crosses it.
inline size_t largestFittingBackground() {
    const uint64_t base = bigBackgroundBody(6000);
    if (base == 0 || base > OZM_MAX_PAYLOAD_BYTES) return 0;
    size_t gaussians = 6000 + (OZM_MAX_PAYLOAD_BYTES - base) / 164 - 2;
    while (bigBackgroundBody(gaussians + 1) <= OZM_MAX_PAYLOAD_BYTES) ++gaussians;
    return gaussians;
}

inline std::vector<uint16_t> u16s(const void* a, uint64_t n) {
    std::vector<uint16_t> v;
    for (uint64_t i = 0; i < n; ++i) v.push_back(ozm_get_u16(a, i));
    return v;
}

inline uint64_t impostorCount(const _OZM_ModelTypeV5& b) {
    const _OZM_ConfigurationTypeV5& c = b.configuration;
    return ozm_v5_sum_u16(b.user_model.num_impostor_state_per_keyword,
                          (static_cast<uint64_t>(c.number_users) + 1) * c.number_keywords);
}

inline std::vector<uint16_t> pairStates(const _OZM_ModelTypeV5& b) {
    return u16s(b.user_model.user_physical_state_index_per_user, b.configuration.number_active_users);
}
inline std::vector<uint16_t> impostorStates(const _OZM_ModelTypeV5& b) {
    return u16s(b.user_model.user_physical_state_index_per_impostor, impostorCount(b));
}
inline std::vector<uint16_t> association(const _OZM_ModelTypeV5& b) {
    return u16s(b.user_model.num_user_state_per_keyword,
                static_cast<uint64_t>(b.configuration.number_users) * b.configuration.number_keywords);
}
inline std::vector<uint16_t> impostorFlags(const _OZM_ModelTypeV5& b) {
    return u16s(b.user_model.num_impostor_state_per_keyword,
                (static_cast<uint64_t>(b.configuration.number_users) + 1) * b.configuration.number_keywords);
}

// Gaussians of user state s: weight_gconst, means and inverse variances of its
// rows, in one vector (for comparing states by content).
inline std::vector<int32_t> userStateContent(const _OZM_ModelTypeV5& b, uint64_t s) {
    const _OZM_UserPhysicalStateTypeV5& p = b.user_physical_state;
    uint64_t first = 0;
    for (uint64_t i = 0; i < s; ++i) first += ozm_get_u32(p.gauss_offset, i);
    const uint64_t c = ozm_get_u32(p.gauss_offset, s), w = (p.num_user_physical_states_dimension + 3u) & ~3u;
    std::vector<int32_t> v;
    for (uint64_t g = first; g < first + c; ++g) {
        v.push_back(ozm_get_i32(p.weight_gconst, g));
        for (uint64_t d = 0; d < w; ++d) v.push_back(ozm_get_i16(p.means, g * w + d));
        for (uint64_t d = 0; d < w; ++d) v.push_back(ozm_get_i16(p.invvar, g * w + d));
    }
    return v;
}

// Rows of keyword physical state s.
inline std::vector<int16_t> keywordStateContent(const _OZM_ModelTypeV5& b, uint64_t s) {
    const _OZM_KeywordPhysicalStateTypeV5& p = b.keyword_physical_state;
    uint64_t first = 0;
    for (uint64_t i = 0; i < s; ++i) first += ozm_get_u32(p.gauss_offset, i);
    const uint64_t c = ozm_get_u32(p.gauss_offset, s), w = (p.num_keyword_physical_states_dimension + 3u) & ~3u;
    std::vector<int16_t> v;
    for (uint64_t i = first * w; i < (first + c) * w; ++i) v.push_back(ozm_get_i16(p.inner_product_params, i));
    return v;
}

// What every model an edit leaves behind must satisfy: it serializes, the
// bytes decode with 0 and serialize again to the same bytes; A is the number
// of set association entries; every pair and impostor entry names an existing
// user state; the Gaussian counts sum to their totals; and every physical
// state is still used by something (an edit never leaves one orphaned).
inline ::testing::AssertionResult invariantsHold(_OZM_ModelType* m) {
    const _OZM_ModelTypeV5& b = m->body.v5;
    const std::vector<uint8_t> bytes = serialize(m);
    if (bytes.empty()) return ::testing::AssertionFailure() << "serializer refused the model";
    Held again(bytes);
    if (again.rc != 0) return ::testing::AssertionFailure() << "decoding the output gave " << again.rc;
    if (serialize(again.m) != bytes) return ::testing::AssertionFailure() << "second serialization differs";

    uint64_t ones = 0;
    for (uint16_t v : association(b)) ones += v;
    if (ones != b.configuration.number_active_users) return ::testing::AssertionFailure() << "A != set entries";
    const uint64_t Nu = b.user_physical_state.num_user_physical_states;
    std::set<uint64_t> usedUser;
    for (uint16_t s : pairStates(b)) usedUser.insert(s);
    for (uint16_t s : impostorStates(b)) usedUser.insert(s);
    for (uint64_t s : usedUser) {
        if (s >= Nu) return ::testing::AssertionFailure() << "user state " << s << " >= Nu " << Nu;
    }
    if (usedUser.size() != Nu) return ::testing::AssertionFailure() << "orphaned user states: Nu " << Nu;

    uint64_t gu = 0, g = 0;
    for (uint64_t s = 0; s < Nu; ++s) gu += ozm_get_u32(b.user_physical_state.gauss_offset, s);
    const uint64_t N = b.keyword_physical_state.num_keyword_physical_states;
    for (uint64_t s = 0; s < N; ++s) g += ozm_get_u32(b.keyword_physical_state.gauss_offset, s);
    if (gu != b.user_physical_state.num_user_physical_states_total_gaussian ||
        g != b.keyword_physical_state.num_keyword_physical_states_total_gaussian) {
        return ::testing::AssertionFailure() << "Gaussian counts do not sum to their totals";
    }
    std::set<uint64_t> usedKeyword;
    const uint64_t S = ozm_model_get_keyword_model_total_num_states(m);
    for (uint64_t s = 0; s < S; ++s) usedKeyword.insert(ozm_get_u16(b.keyword_model.states_per_keywords, 4 * s + 3));
    for (uint64_t k = 0; k < b.configuration.number_keywords; ++k) {
        usedKeyword.insert(ozm_get_u16(b.keyword_model.number_physical_states_index_for_filler, k));
    }
    if (usedKeyword.size() != N) return ::testing::AssertionFailure() << "orphaned keyword states: N " << N;
    return ::testing::AssertionSuccess();
}

}  // namespace edit_test
