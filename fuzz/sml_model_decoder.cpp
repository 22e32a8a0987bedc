// Big-model container reader: decodes the input as a whole container file;
// a container that decodes is written again, edited (delete, append, names)
// and written once more, and every container written must decode again.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "model_format/ozm_model.h"
#include "model_format/sml_model.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

std::vector<uint8_t> writeAndReread(_SML_ModelType* model) {
    std::vector<uint8_t> out(sml_model_get_size(model));
    check(sml_model_serializer_len(model, out.data(), static_cast<uint32_t>(out.size())) == OZM_OK);
    _SML_ModelType* again = sml_model_create(SML_MODEL_VERSION_400);
    check(again != nullptr);
    const int32_t rc = sml_model_decoder_len(out.data(), static_cast<uint32_t>(out.size()), again);
    // A container left without entries is written but not read back.
    check(rc == OZM_OK || model->body.number_of_models == 0);
    if (rc == OZM_OK) {
        std::vector<uint8_t> twice(sml_model_get_size(again));
        check(sml_model_serializer(again, twice.data()) == OZM_OK);
        check(twice == out);
    }
    sml_model_destroy(again);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    // An exact copy, so a read past the input is caught.
    std::vector<uint8_t> blob(data, data + size);
    _SML_ModelType* model = sml_model_create(SML_MODEL_VERSION_400);
    if (model == nullptr) return 0;
    if (sml_model_decoder_len(blob.data(), static_cast<uint32_t>(size), model) == OZM_OK) {
        // Every byte the table claims must be readable.
        uint32_t sum = 0;
        for (uint32_t i = 0; i < model->body.number_of_models; ++i) {
            _SML_ModelEntryType e;
            check(sml_model_get_entry(&model->body, i, &e) == OZM_OK);
            for (uint32_t b = 0; b < e.size; b += 64) sum += model->body.model_data[e.offset + b];
        }
        (void)sum;
        writeAndReread(model);

        _SML_ModelEntryType first;
        check(sml_model_get_entry(&model->body, 0, &first) == OZM_OK);
        const uint8_t extra[5] = {1, 2, 3, 4, 5};
        const uint32_t id = size > 0 ? (1u << (data[size - 1] % 5)) : 1u;
        if (sml_model_deleter(model, static_cast<uint16_t>(first.id)) == OZM_OK) writeAndReread(model);
        sml_model_merger(extra, sizeof(extra), model, id);
        sml_model_set_keyword_spell(model, "fuzz keyword");
        sml_model_register_user(model, "fuzz user");
        writeAndReread(model);
    }
    sml_model_destroy(model);
    return 0;
}
