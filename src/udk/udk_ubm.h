// Built-in background model (UBM) of the user physical states of a
// user-defined keyword model: 64 diagonal Gaussians of dimension 39 in the
// stored fixed-point forms (per-Gaussian constant Q4, means Q11, inverse
// variances Q7), trained on synthetic espeak-ng speech by
// tools/gen_udk_ubm.py; the parameter store may replace each table by name.
#pragma once

#include <stdint.h>

#define UDK_UBM_GAUSSIANS 64
#define UDK_UBM_DIMENSION 39

extern const int32_t ubm_weight_gconst[UDK_UBM_GAUSSIANS];
extern const int16_t ubm_means[UDK_UBM_GAUSSIANS * UDK_UBM_DIMENSION];
extern const int16_t ubm_inverse_variances[UDK_UBM_GAUSSIANS * UDK_UBM_DIMENSION];

extern const int32_t* const udk_creator_udk_ubm_weight_gconst_default;
extern const int16_t* const udk_creator_udk_ubm_means_default;
extern const int16_t* const udk_creator_udk_ubm_inverse_variances_default;

constexpr uint32_t udk_creator_udk_ubm_weight_gconst_size_default = UDK_UBM_GAUSSIANS;
constexpr uint32_t udk_creator_udk_ubm_means_size_default = UDK_UBM_GAUSSIANS * UDK_UBM_DIMENSION;
constexpr uint32_t udk_creator_udk_ubm_inverse_variances_size_default = UDK_UBM_GAUSSIANS * UDK_UBM_DIMENSION;
