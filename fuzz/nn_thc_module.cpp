// Opens a mutated threshold-network file and runs it on a vector laid out as
// its input 0, then queries and resets it. Nothing may crash, read or write
// outside the file, or hang. Input: the THC_ file.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "nn/modules/thc.h"
#include "platform/android_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) return 0;
    tsm_log_set_echo(0);
    // An exact-size heap copy, so that any access past the file is caught.
    uint8_t* buf = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (size) memcpy(buf, data, size);
    Thc* h = nullptr;
    thc_init(&h, nullptr, nullptr, buf, static_cast<int32_t>(size));
    if (h != nullptr) {
        const Tensor* in = tensor_info_p_get(network_get_inputs(h->net), 0);
        const int64_t bytes = in ? tensor_size(in) : 0;
        if (bytes >= 0 && bytes <= (1 << 20)) {
            // The caller's input is laid out as the tensor describes it.
            std::vector<float> x(static_cast<size_t>(bytes) / 4 + 1, 0.5f);
            for (int round = 0; round < 2; ++round) {
                thc_process(h, nullptr, x.data());
                thc_set(h, 5, nullptr, 0);
            }
        }
        uint8_t out[24] = {};
        int32_t written = 0;
        thc_get(h, 7, out, 8, &written);
        std::vector<uint8_t> info(256);
        ThcInfoCopy c = {0, info.data(), static_cast<int32_t>(info.size()), 0};
        thc_get(h, 10, &c, sizeof(c), &written);
    }
    free(buf);
    return 0;
}
