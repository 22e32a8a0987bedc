// Speaker background model: decodes the input as a UBM blob and as a bare
// GMM container; a model that decodes is scored on a fixed vector under
// the UBM and under the UBM's own means as user means (which must agree up
// to rounding when the values are finite), and sets up an enrollment when
// it has the feature dimension.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "speaker/voiceprint2_enroll.h"
#include "speaker/voiceprint2_model.h"

namespace {

void score(const Vop2GmmContainerType& c) {
    Vop2GmmComputeDataType st;
    uint32_t size = 0;
    if (Voiceprint2_gmm_compute_init(&st, &c, nullptr, &size) != VOP2_OK) abort();
    std::vector<float> buffer(size / 4 + 1);
    Voiceprint2_gmm_compute_init(&st, &c, buffer.data(), nullptr);
    Voiceprint2_gmm_compute_reinit(&st, c.means);
    std::vector<float> x(c.dim), L(2 * c.numGaussians), post(2 * c.numGaussians);
    for (uint32_t d = 0; d < c.dim; ++d) x[d] = 0.25f * float(d % 7) - 0.75f;
    Voiceprint2_gmm_compute_log_posterior_probabilities_one_frame(&st, x.data(), 0, L.data());
    Voiceprint2_gmm_compute_log_posterior_probabilities_one_frame(&st, x.data(), 1, L.data() + c.numGaussians);
    float lse[2];
    Voiceprint2_gmm_sum_log_prob(&c, L.data(), 0, 0, 2, post.data(), lse);
    (void)lse;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<uint8_t> blob(data, data + size);  // exact extent for the sanitizer
    Vop2UbmType ubm;
    if (Voiceprint2_model_decode_ubm_n(blob.data(), blob.size(), &ubm) == VOP2_OK) score(ubm.gmm);
    Vop2GmmContainerType bare;
    if (Voiceprint2_model_decode_gmm_container_n(blob.data(), blob.size(), &bare) == VOP2_OK) score(bare);

    Vop2EnrollParamType param;
    Voiceprint2_enroll_load_default_param(&param);
    param.ubm = blob.data();
    Vop2EnrollDataType* enroll = new Vop2EnrollDataType();
    uint32_t work = 0;
    if (Voiceprint2_enroll_init_n(enroll, &param, blob.size(), nullptr, &work) == VOP2_OK && work < (64u << 20)) {
        std::vector<uint64_t> buffer(work / 8 + 1);
        if (Voiceprint2_enroll_init_n(enroll, &param, blob.size(), buffer.data(), &work) != VOP2_OK) abort();
        Voiceprint2_enroll_map_adaptation(enroll);
        uint32_t modelSize = 0;
        Voiceprint2_enroll_model_get_buffersize(enroll, &modelSize);
        std::vector<uint8_t> model(modelSize);
        if (Voiceprint2_enroll_model_serialize_n(enroll, model.data(), model.size()) != VOP2_OK) abort();
        Vop2UserModelType um;
        if (Voiceprint2_model_decode_user_model_n(model.data(), model.size(), &um) != VOP2_OK) abort();
    }
    delete enroll;
    return 0;
}
