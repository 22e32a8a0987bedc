// Speaker impostor set: decodes the input as an impostor-set blob and reads
// every vector it reports, which must lie inside the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "speaker/voiceprint2_model.h"
#include "speaker/voiceprint2_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<uint8_t> blob(data, data + size);
    Vop2ImposterType im;
    if (Voiceprint2_model_decode_imposter_feature_n(blob.data(), blob.size(), &im) != VOP2_OK) return 0;
    const uint64_t values = uint64_t(im.sub.count) * im.sub.dim;
    if (im.vectors == nullptr || im.vectors < blob.data() ||
        uint64_t(im.vectors - blob.data()) + 4 * values > blob.size())
        abort();
    volatile float sum = 0.0f;
    for (uint64_t i = 0; i < values; ++i) sum = sum + vop2::rd_f32(im.vectors, i);
    return 0;
}
