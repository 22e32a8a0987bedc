// Reader of sound-model versions 1-4: decodes the input as a whole file and,
// when its first byte says so, as a bare body. A model that decodes has
// every array it points to read over the extent the layout gives it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "model_format/ozm_decoder_v4.h"
#include "model_format/ozm_model.h"

namespace {

volatile uint8_t gSink;

void touch(const void* p, uint64_t n) {
    if (n == 0) return;
    if (p == nullptr) abort();
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint8_t x = 0;
    for (uint64_t i = 0; i < n; ++i) x ^= b[i];
    gSink = x;
}

uint64_t r8(uint64_t x) { return (x + 7) / 8 * 8; }

void touchFiller(const _OZM_FillerModelTypeV4& f) {
    const uint64_t y = static_cast<uint64_t>(f.f1), z = static_cast<uint64_t>(f.f3);
    touch(f.b1, 80);
    touch(f.b2, 2 * z);
    touch(f.b3, 2 * z);
    touch(f.b4, y * r8(z + 8) + 8ull * f.f0);
    touch(f.b5, 0);
}

void touchModel(const _OZM_ModelTypeV4& m) {
    const _OZM_KeywordConfigurationTypeV4& c = m.keyword_configuration;
    touch(c.table1, 2ull * c.c0 * c.c3);
    touch(m.user_configuration.table3, 2ull * m.user_configuration.d0 * m.user_configuration.d2);
    const _OZM_KeywordModelTypeV4& k = m.keyword_model;
    touch(k.a1, 2ull * c.c0);
    touch(k.a2, k.k8);
    touch(k.a3, 8ull * k.k1);
    touch(k.a4, 4ull * k.k3);
    touch(k.a5, 2ull * k.k4);
    touch(k.a6, 8ull * k.k1);
    touch(k.a7, 2ull * k.k1);
    touch(k.a8, 2ull * k.k5);
    touch(k.a9, 2ull * k.k5);
    touchFiller(k.filler);
    touchFiller(m.filler_model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::vector<uint8_t> blob(data, data + size);
    _OZM_ModelType* model = ozm_model_create(5);
    if (model == nullptr) return 0;
    if (ozm_model_decoder_len(blob.data(), static_cast<uint32_t>(size), model) == OZM_OK &&
        model->model_version >= 1 && model->model_version <= 4) {
        touchModel(model->body.v4);
    }
    ozm_model_destroy(model);

    if (size > 12) {
        _OZM_ModelTypeV4 body;
        if (ozm_model_decoder_v4_len(blob.data() + 12, static_cast<uint32_t>(size - 12), &body) == OZM_OK) {
            touchModel(body);
        }
    }
    return 0;
}
