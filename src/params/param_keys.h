// Every key of the parameter store that the library reads, with its type
// tag and built-in default, and the typed readers that apply them: a reader
// takes the stored value only when the entry has the key's tag and shape
// (scalar or array), otherwise the default.
//
// Scalar keys are fixed constants (their label only names the constant).
// Array keys read under a name are hashes of that name (paramNameHash).
#pragma once

#include <stdint.h>
#include <string.h>

#include "containers/yrk_variant.h"
#include "params/param_parser.h"

// Tag of the element type a reader expects.
template <typename T> struct ParamTypeTag;
template <> struct ParamTypeTag<int8_t> { static constexpr uint32_t value = 'c'; };
template <> struct ParamTypeTag<uint8_t> { static constexpr uint32_t value = 'b'; };
template <> struct ParamTypeTag<int16_t> { static constexpr uint32_t value = 'h'; };
template <> struct ParamTypeTag<uint16_t> { static constexpr uint32_t value = 'H'; };
template <> struct ParamTypeTag<int32_t> { static constexpr uint32_t value = 'i'; };
template <> struct ParamTypeTag<uint32_t> { static constexpr uint32_t value = 'I'; };
template <> struct ParamTypeTag<int64_t> { static constexpr uint32_t value = 'l'; };
template <> struct ParamTypeTag<uint64_t> { static constexpr uint32_t value = 'L'; };
template <> struct ParamTypeTag<float> { static constexpr uint32_t value = 'f'; };
template <> struct ParamTypeTag<double> { static constexpr uint32_t value = 'd'; };
template <> struct ParamTypeTag<yrk::string_t> { static constexpr uint32_t value = 's'; };

template <typename T>
struct ScalarParamKey {
    unsigned long key;
    uint32_t tag;
    T defaultValue;
    const char* label;
};

// Array keys carry no default: their built-in tables live with their readers.
template <typename T>
struct ArrayParamKey {
    unsigned long key;
    uint32_t tag;
    const char* name;
};

// One row of the key table, for listing and checking every key.
struct ParamKeyInfo {
    const char* label;
    unsigned long key;
    uint32_t tag;
    uint8_t isArray;
    double defaultValue;  // 0 for array keys
};

// X(label, key, C type, tag, default)
#define TSM_SCALAR_PARAM_KEYS(X)                                                          \
    /* engine, recording checks and enrollment */                                         \
    X(voice_wakeup_confidence_threshold, 0xaae73b7d7ee35886ul, uint8_t, 'b', 20)          \
    X(verify_user_recording_edge_margin_frames, 0xb1fa9c6a507976daul, uint32_t, 'I', 8)   \
    X(udk_min_phone_count, 0xcaccd036179886f9ul, uint32_t, 'I', 3)                        \
    X(udk_max_phone_count, 0x02cf813b26492c67ul, uint32_t, 'I', 45)                       \
    X(recording_max_speech_samples, 0x50125a7de1a3038eul, uint32_t, 'I', 144000)          \
    X(recording_min_speech_samples, 0x96b032f8652aed20ul, uint32_t, 'I', 4800)            \
    X(recording_consistency_low_percentile, 0xefc5df404e227269ul, int32_t, 'i', 0)        \
    X(recording_consistency_high_percentile, 0x01d2077f08f75adbul, int32_t, 'i', 90)      \
    X(recording_consistency_pair_threshold, 0x264cbac9baca7ff9ul, float, 'f', 1.23f)      \
    X(recording_consistency_threshold, 0x80e2b7a2f174f6b3ul, float, 'f', 0.73f)           \
    X(recording_consistency_mode, 0x375539ed919eda23ul, int32_t, 'i', 2)                  \
    /* on unless a stored value is 0 */                                                   \
    X(user_keyword_trim_to_keyword, 0x4acb3f92636a678eul, uint32_t, 'I', 1)               \
    X(user_keyword_trim_margin_frames, 0xebb212343185aeb5ul, int32_t, 'i', 30)            \
    X(noise_mix_clean_copies_pdk, 0xb926104fafc0cf42ul, int32_t, 'i', 0)                  \
    X(noise_mix_clean_copies_udk, 0xb9261054b2371cc7ul, int32_t, 'i', 1)                  \
    X(noise_mix_clean_copies_udk_keyword, 0xf413832927859811ul, int32_t, 'i', 0)          \
    X(udk_user_model_split_margin_frames, 0x64d3e886fe2082a8ul, int32_t, 'i', 30)         \
    X(user_keyword_adaptation_relevance, 0x815a22818b888e3dul, float, 'f', 0.0f)          \
    X(udk_user_adaptation_relevance, 0x815a22868dfedbc2ul, float, 'f', 0.0f)              \
    X(user_keyword_max_failed_ratio, 0x4c290b62f98e8978ul, float, 'f', 0.5f)              \
    X(udk_user_max_failed_ratio, 0x479f47fbb71c09fdul, float, 'f', 0.2f)                  \
    X(user_score_peak_index, 0xd12b5ad24c3254cbul, int32_t, 'i', 60)                      \
    X(user_score_floor_index, 0x441038de90cf0eadul, int32_t, 'i', 99)                     \
    X(user_score_spread_factor, 0xaf91d598d1bc693bul, float, 'f', 2.0f)                   \
    X(udk_user_score_mid_weight, 0x105f54c22bc9bbf0ul, float, 'f', 0.03f)                 \
    X(udk_user_score_mid_std_factor, 0x07eb05c854721c26ul, float, 'f', 3.7f)              \
    X(udk_user_score_mid_divisor, 0xd81a8284558a33e2ul, float, 'f', 4.6f)                 \
    X(udk_user_score_mid_index, 0x826e6e3473bdbbeeul, int32_t, 'i', 69)                   \
    X(udk_user_score_top_index, 0x371b68b1df82938cul, int32_t, 'i', 99)                   \
    /* user-defined keyword creation */                                                   \
    X(fst_decoder_beam_pruning, 0x2d855bd465fb8cb3ul, uint8_t, 'b', 1)                    \
    X(udk_creator_mid_threshold_weight, 0x544e002a971e17b2ul, float, 'f', 0.02f)          \
    X(udk_creator_mid_threshold_std_factor, 0x6b0f9fcf19f6b0e4ul, float, 'f', 2.0f)       \
    X(udk_creator_mid_threshold_divisor, 0x876c517fd79449a0ul, float, 'f', 9.0f)          \
    X(udk_creator_leading_state_count, 0xfa6ef325aa797287ul, uint16_t, 'H', 9)            \
    X(udk_creator_ubm_state_count, 0x15f2cf156435a86cul, uint16_t, 'H', 1)                \
    X(udk_creator_ubm_dimension, 0x6eff6c7eb5d5ef6eul, uint16_t, 'H', 39)                 \
    X(udk_creator_impostor_states_per_keyword, 0xa931d386b972781ful, uint16_t, 'H', 1)    \
    X(udk_creator_impostor_state_index, 0xd062115d038900aeul, uint16_t, 'H', 0)           \
    /* end-point detection */                                                             \
    X(end_point_detection_preemphasis, 0xe8d4f9614af16f05ul, float, 'f', 0.97f)           \
    X(end_point_detection_initial_energy_floor, 0x9cc050cbfc5ac3c0ul, float, 'f', 1.1920929e-07f) \
    X(end_point_detection_fir_taps, 0x04c218c521080074ul, int32_t, 'i', 20)                         \
    X(end_point_detection_batch_speech_start_snr, 0xec8f1ea2a9e21364ul, float, 'f', 3.0f)           \
    X(end_point_detection_batch_speech_hold_snr, 0xe99100aa32938cb8ul, float, 'f', 3.0f)            \
    X(end_point_detection_batch_snr_floor, 0x70b03605c6c8a02ful, float, 'f', -30.0f)                \
    X(end_point_detection_batch_min_segment_snr, 0x232b723c843ec625ul, float, 'f', 6.0f)            \
    X(end_point_detection_batch_noise_update_rate, 0xd79c8540a5731176ul, float, 'f', 0.03f)         \
    X(end_point_detection_batch_noise_init_frames, 0x53003af5bc19f884ul, int32_t, 'i', 10)          \
    X(end_point_detection_batch_low_energy_fraction, 0x41682e1a6e16db9eul, float, 'f', 0.05f)       \
    X(end_point_detection_batch_energy_floor, 0x722d2cf71f2d086aul, float, 'f', 10.0f)              \
    X(end_point_detection_batch_min_speech_frames, 0xc978a324777c6e2aul, int32_t, 'i', 15)          \
    X(end_point_detection_batch_merge_gap_frames, 0x23359874bd998a3aul, int32_t, 'i', 30)           \
    X(end_point_detection_batch_begin_padding_frames, 0x45ea80e5ebc75557ul, int32_t, 'i', 0)        \
    X(end_point_detection_batch_end_padding_frames, 0x45f689c01828e247ul, int32_t, 'i', 0)          \
    X(end_point_detection_batch_max_segment_frames, 0xab5a0322ddff309eul, int32_t, 'i', 10000)      \
    X(end_point_detection_online_speech_start_snr, 0xb2fb74b9a5253947ul, float, 'f', 6.0f)          \
    X(end_point_detection_online_speech_hold_snr, 0xaffd56c12dd6b29bul, float, 'f', 3.0f)           \
    X(end_point_detection_online_snr_floor, 0x14feceb477d2f00cul, float, 'f', -30.0f)               \
    X(end_point_detection_online_min_segment_snr, 0xd360fd79b6072a88ul, float, 'f', 16.0f)          \
    X(end_point_detection_online_noise_update_rate, 0x077a6848f867efd9ul, float, 'f', 0.1f)         \
    X(end_point_detection_online_noise_init_frames, 0xfda36cf704bfb2e1ul, int32_t, 'i', 10)         \
    X(end_point_detection_online_low_energy_fraction, 0x52fdce7f0ba37b81ul, float, 'f', 0.05f)      \
    X(end_point_detection_online_energy_floor, 0x5a97a2cec3e0bcc7ul, float, 'f', 10.0f)             \
    X(end_point_detection_online_min_speech_frames, 0xbdafb973dcfac707ul, int32_t, 'i', 10)         \
    X(end_point_detection_online_merge_gap_frames, 0xcdd8ca76063f4497ul, int32_t, 'i', 50)          \
    X(end_point_detection_online_begin_padding_frames, 0xedf525ab285db83aul, int32_t, 'i', 30)      \
    X(end_point_detection_online_end_padding_frames, 0xee012e8554bf452aul, int32_t, 'i', 30)        \
    X(end_point_detection_online_max_segment_frames, 0xd61a2e0dd968837bul, int32_t, 'i', 10000)

// X(name, key, C type, tag): arrays read under the quoted name.
#define TSM_ARRAY_PARAM_KEYS(X)                                                  \
    X(udk_creator_udk_ubm_weight_gconst, 0x8a9399b69f026a8bul, int32_t, 'i')     \
    X(udk_creator_udk_ubm_means, 0x91ab4cedb843cf16ul, int16_t, 'h')             \
    X(udk_creator_udk_ubm_inverse_variances, 0x18e0d89125101ffbul, int16_t, 'h') \
    X(end_point_detection_fir, 0xb622ed48306f4a82ul, float, 'f')                 \
    /* noise sets: the names of a set's noises */                                \
    X(NOISE_FOR_PDK, 0x03f7f2ff1c05e7dcul, yrk::string_t, 's')                   \
    X(NOISE_FOR_UDK, 0x03f7f3041e7c3561ul, yrk::string_t, 's')                   \
    X(NOISE_FOR_UDK_KEYWORD, 0xa3ebe29c47e5148bul, yrk::string_t, 's')

namespace param_keys {

#define TSM_PARAM_SCALAR_CONSTANT(label, keyValue, Type, tagChar, def)                     \
    constexpr ScalarParamKey<Type> label = {keyValue, tagChar, def, #label};               \
    static_assert(ParamTypeTag<Type>::value == tagChar, #label " tag matches its type");
TSM_SCALAR_PARAM_KEYS(TSM_PARAM_SCALAR_CONSTANT)
#undef TSM_PARAM_SCALAR_CONSTANT

#define TSM_PARAM_ARRAY_CONSTANT(label, keyValue, Type, tagChar)                           \
    constexpr ArrayParamKey<Type> label = {paramNameHash(#label), tagChar, #label};        \
    static_assert(label.key == keyValue, #label " key is the hash of its name");          \
    static_assert(ParamTypeTag<Type>::value == tagChar, #label " tag matches its type");
TSM_ARRAY_PARAM_KEYS(TSM_PARAM_ARRAY_CONSTANT)
#undef TSM_PARAM_ARRAY_CONSTANT

// Names of the per-noise entries of a noise set S (formatted with S, and
// for the ratios also the noise index): an 'i' array of ratio counts per
// noise, and an 'f' array of each noise's ratios in dB. Each noise's 16-bit
// samples are an 'h' array under the noise's own name.
constexpr const char* kNoiseNumSnrPerNoiseFormat = "%s_num_snr_per_noise";
constexpr const char* kNoiseSnrPerNoiseFormat = "%s_snr_per_noise_%d";

#define TSM_PARAM_SCALAR_ROW(label, keyValue, Type, tagChar, def) {#label, keyValue, tagChar, 0, static_cast<double>(def)},
#define TSM_PARAM_ARRAY_ROW(label, keyValue, Type, tagChar) {#label, keyValue, tagChar, 1, 0.0},
// Every key, scalars first.
inline constexpr ParamKeyInfo kKeyTable[] = {
    TSM_SCALAR_PARAM_KEYS(TSM_PARAM_SCALAR_ROW) TSM_ARRAY_PARAM_KEYS(TSM_PARAM_ARRAY_ROW)};
#undef TSM_PARAM_SCALAR_ROW
#undef TSM_PARAM_ARRAY_ROW
constexpr unsigned long kKeyTableSize = sizeof(kKeyTable) / sizeof(kKeyTable[0]);

// The store's entry under key when it has tag and shape, else null.
inline const yrk::variant* findTyped(unsigned long key, uint32_t tag, uint8_t isArray) {
    const yrk::variant* v = ParamParserSingleton::getInstance()->findEntry(key);
    if (v == nullptr || v->tag != tag || v->isArray != isArray) return nullptr;
    return v;
}

// A scalar tunable: the stored value, or the key's default.
template <typename T>
inline T read(const ScalarParamKey<T>& k) {
    const yrk::variant* v = findTyped(k.key, ParamTypeTag<T>::value, 0);
    if (v == nullptr) return k.defaultValue;
    T out;
    memcpy(static_cast<void*>(&out), v->value, sizeof(T));
    return out;
}

// An array tunable under a known key: {stored count, stored elements} (not
// copied; valid until the store is replaced), else {defaultCount, defaultData}.
template <typename T>
inline ParamArray<T> readArrayByKey(unsigned long key, const T* defaultData, uint32_t defaultCount) {
    const yrk::variant* v = findTyped(key, ParamTypeTag<T>::value, 1);
    if (v == nullptr) return ParamArray<T>{defaultCount, defaultData};
    return ParamArray<T>{v->count, static_cast<const T*>(v->arrayData())};
}

template <typename T>
inline ParamArray<T> readArray(const ArrayParamKey<T>& k, const T* defaultData, uint32_t defaultCount) {
    return readArrayByKey<T>(k.key, defaultData, defaultCount);
}

// An array read under a run-time name (noise sets and their noises).
template <typename T>
inline ParamArray<T> readArrayByName(const char* name, const T* defaultData, uint32_t defaultCount) {
    return readArrayByKey<T>(ParamParser::computeHash(name), defaultData, defaultCount);
}

// The key of a name held in a yrk::string_t, read within its 128 bytes.
inline unsigned long keyOfString(const yrk::string_t& s) {
    return paramNameHash(s.data, sizeof(s.data));
}

}  // namespace param_keys
