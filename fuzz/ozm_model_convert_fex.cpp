// Fuzz target of the version-5 to version-501 converter. A fuzzed input
// that decodes as a version-5 model must convert (unless its keyword names
// area breaks the float alignment), into exactly the estimated size, and the
// output must decode again with every converted value equal to the version-5
// value times its scale.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "model_format/ozm_model.h"
#include "model_format/ozm_model_fex.h"
#include "model_format/ozm_query_v5.h"

namespace {

// Gives the same bytes to the version-5 decoder and to the direct converter, then holds one result
// against the other. The decoder's verdict picks the outcome the converter must show: a failure
// with no output, code 9, or a complete conversion. In the last case the output is decoded in turn
// and both models go to the comparison, which uses the version-5 counts as the extents for both
// sides. A broken expectation traps, so the fuzzer records the input.
void require(bool ok) {
    if (!ok) __builtin_trap();
}

// Divides a fixed-point value by 2 to the power q: v = 24 with q = 3 gives 24 / 8 = 3.0. The shift
// is unsigned, so q = 31 still gives a positive divisor.
float scaled(int32_t v, int q) { return static_cast<float>(v) / static_cast<float>(1u << q); }

// Exact equality needs no tolerance here: a float holds every 16-bit integer exactly, and dividing
// by a power of two changes only the exponent. n counts elements, not bytes.
void requireI16(const void* v5, const float* fex, uint64_t n, int q) {
    for (uint64_t i = 0; i < n; ++i) require(ozm_get_f32(fex, i) == scaled(ozm_get_i16(v5, i), q));
}

// A 32-bit value may need more than the 24 significant bits of a float, so the converter must
// round just as the cast in scaled does; 16777217, for example, becomes 16777216.
void requireI32(const void* v5, const float* fex, uint64_t n, int q) {
    for (uint64_t i = 0; i < n; ++i) require(ozm_get_f32(fex, i) == scaled(ozm_get_i32(v5, i), q));
}

// Both models must have decoded, and the buffers they point into must still be alive.
void compare(const _OZM_ModelTypeV5& v, const _OZM_ModelBodyType_FEx& f) {
    const uint64_t K = v.configuration.number_keywords;
    const uint64_t L = v.configuration.number_keyword_sensitivity_levels;
    const uint64_t Lu = v.configuration.number_user_sensitivity_levels;
    ozm_v5_totals t;
    ozm_v5_get_totals(&v, &t);
    require(f.configuration.number_keywords == K);
    require(f.configuration.number_users == v.configuration.number_users);
    // With q = 31 a stored 1073741824 becomes 0.5; with q = 10, on the next line, 1024 becomes
    // 1.0.
    require(f.configuration.keyword_gmap_scale == scaled(v.configuration.keyword_gmap_scale, 31));
    require(f.configuration.duration_score_scale == scaled(v.configuration.duration_score_scale, 10));
    require(f.configuration.forgetting_factor == scaled(static_cast<int32_t>(v.configuration.forgetting_factor), 31));
    const auto& vk = v.keyword_physical_state;
    // Rows are padded to a multiple of four values: dimension 13 gives 16 / 4 * 4 = 16. The
    // padding is compared too.
    const uint64_t kRow = (vk.num_keyword_physical_states_dimension + 3u) / 4u * 4u;
    requireI16(vk.inner_product_params, f.keyword_physical_state.inner_product_params,
               vk.num_keyword_physical_states_total_gaussian * kRow, 4);
    const auto& vu = v.user_physical_state;
    const uint64_t Gu = vu.num_user_physical_states_total_gaussian;
    const uint64_t uRow = (vu.num_user_physical_states_dimension + 3u) / 4u * 4u;
    // One value per Gaussian, with the count itself rounded up to four: 5 Gaussians compare 8
    // entries.
    requireI32(vu.weight_gconst, f.user_physical_state.weight_gconst, (Gu + 3) / 4 * 4, 4);
    requireI16(vu.means, f.user_physical_state.means, Gu * uRow, 11);
    requireI16(vu.invvar, f.user_physical_state.invvar, Gu * uRow, 7);
    const auto& vm = v.keyword_model;
    const auto& fm = f.keyword_model;
    requireI16(vm.keyword_thresholds, fm.keyword_thresholds, K * L, 15);
    requireI16(vm.rejection_confidence_thresholds, fm.rejection_confidence_thresholds, K, 15);
    requireI16(vm.duration_scores, fm.duration_scores, t.duration_scores, 3);
    requireI16(vm.rejection_filler_thresholds, fm.rejection_filler_thresholds, K, 11);
    requireI32(vm.user_threshold_seeds_per_keywords, fm.user_threshold_seeds_per_keywords, 8 * K, 20);
    // State records are 8 bytes each and hold no scaled values, so they must be carried over byte
    // for byte.
    require(memcmp(vm.states_per_keywords, fm.states_per_keywords, 8 * t.states) == 0);
    require(memcmp(vm.keyword_spells, fm.keyword_spells, vm.keyword_spells_bytes) == 0);
    require(memcmp(vm.rejection_window_size, fm.rejection_window_size, 2 * K) == 0);
    requireI16(v.user_model.thresholds, f.user_model.thresholds, t.active_pairs * Lu, 6);
    require(memcmp(v.user_model.num_user_state_per_keyword, f.user_model.num_user_state_per_keyword,
                   2 * K * v.configuration.number_users) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Twice the payload limit leaves room for inputs that must be refused for their size, and
    // keeps the size within 32 bits for the cast below.
    if (size > 2u * OZM_MAX_PAYLOAD_BYTES) return 0;
    const uint32_t n = static_cast<uint32_t>(size);

    _OZM_ModelType* v5 = ozm_model_create(5);
    if (v5 == nullptr) return 0;
    // The decoder accepts older versions too, and for those body.v5 would be the wrong member to
    // read.
    const bool decodable = ozm_model_decoder_len(data, n, v5) == 0 && v5->model_version == 5;

    uint8_t* out = nullptr;
    uint32_t outSize = 0;
    const int32_t rc = ozm_model_convert_v5_to_fex_direct(data, n, &out, &outSize);
    if (!decodable) {
        require(rc != 0 && out == nullptr);
    } else if (v5->body.v5.keyword_model.keyword_spells_bytes % 4 != 0) {
        // The names area must end on a multiple of four, or the floats behind it would be
        // misaligned: 6 bytes leave remainder 2 and are refused, 8 bytes pass.
        require(rc == 9 && out == nullptr);
    } else {
        require(rc == 0 && out != nullptr);
        require(outSize == EstimateConvertedModelMemorySize_len(data, n) && outSize % 8 == 0);
        // The output header repeats its total size at byte 4 and holds the version number at byte
        // 8.
        require(ozm_rd_u32(out + 4) == outSize && ozm_rd_u32(out + 8) == 501);
        _OZM_ModelType_FEx fex;
        memset(&fex, 0, sizeof(fex));
        const int32_t drc = ozm_model_decoder_FEx_len(out, outSize, &fex);
        // Only a converted form beyond the 501 payload limit is refused.
        require(drc == 0 || (drc == 9 && outSize > OZM_MAX_PAYLOAD_BYTES));
        if (drc == 0) compare(v5->body.v5, fex.body);
    }
    // Released only after the comparison, which reads the converted arrays through fex. A refused
    // conversion leaves null here, which free accepts.
    free(out);
    ozm_model_destroy(v5);
    return 0;
}
