// Sound-model and big-model containers, the 12-byte global header and the
// top-level decoders that check it and hand the body to its version's reader.
#include "model_format/ozm_model.h"
#include "model_format/ozm_decoder_v4.h"
#include "model_format/sml_model.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Reads 12 bytes unconditionally, so the caller must already know that the blob holds them. Going
// through ozm_rd_u32 keeps the result independent of blob alignment and host byte order.
void readGlobalHeader(const uint8_t* blob, _OZM_GlobalHeaderType* header) {
    header->magic_number = ozm_rd_u32(blob);
    header->payload_bytes = ozm_rd_u32(blob + 4);
    header->model_version = ozm_rd_u32(blob + 8);
}

// Fills the header before judging it, so on OZM_ERR_INVALID the caller still sees the values read.
// A payload equal to maxPayload passes. The version is not judged here; the switches in ozmDecode
// and smlDecode do that.
int32_t decodeGlobalHeader(const uint8_t* blob, _OZM_GlobalHeaderType* header, uint32_t magic,
                           uint32_t maxPayload) {
    if (blob == nullptr || header == nullptr) return OZM_ERR_NULL;
    readGlobalHeader(blob, header);
    if (header->magic_number != magic || header->payload_bytes > maxPayload) return OZM_ERR_INVALID;
    return OZM_OK;
}

// Changes the caller's header as well as the output: its magic is overwritten, while payload and
// version are written out as they stand.
void writeGlobalHeader(_OZM_GlobalHeaderType* header, uint32_t magic, uint8_t* out) {
    header->magic_number = magic;
    const uint32_t words[3] = {header->magic_number, header->payload_bytes, header->model_version};
    for (int i = 0; i < 3; ++i) {
        // Shifting puts the low byte first on any host, matching ozm_rd_u32: 0x54783601 becomes 01
        // 36 78 54.
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    }
}

// Header step shared by both containers. A blob of known length must hold
// 12 + payload bytes; without a length the payload is taken as declared.
// On success *bodySize is the payload.
int32_t checkGlobalHeader(const uint8_t* blob, bool haveSize, uint32_t size, uint32_t magic,
                          uint32_t maxPayload, _OZM_GlobalHeaderType* header, uint32_t* bodySize) {
    // Must come before the header is decoded, because decodeGlobalHeader takes no length and would
    // read past the end of a shorter blob.
    if (haveSize && size < OZM_GLOBAL_HEADER_SIZE) return OZM_ERR_INVALID;
    int32_t rc = decodeGlobalHeader(blob, header, magic, maxPayload);
    if (rc != OZM_OK) return rc;
    // The sum is taken in 64 bits so that it cannot wrap. With a payload of 100, a size of 111
    // fails and 112 passes; trailing bytes are accepted but not counted in *bodySize.
    if (haveSize && static_cast<uint64_t>(header->payload_bytes) + OZM_GLOBAL_HEADER_SIZE > size) {
        return OZM_ERR_INVALID;
    }
    *bodySize = header->payload_bytes;
    return OZM_OK;
}

int32_t ozmDecode(const uint8_t* blob, bool haveSize, uint32_t size, _OZM_ModelType* model) {
    if (blob == nullptr || model == nullptr) return OZM_ERR_NULL;
    const uint8_t* body = blob;
    uint32_t bodySize = haveSize ? size : OZM_MAX_PAYLOAD_BYTES;
    // The version held by the container before the call decides whether a global header is
    // expected. With 6 or more, such as 501, none is read and the switch below returns
    // OZM_ERR_FAILURE.
    if (model->model_version < 6) {
        // Seeded from the model so that the copy back below changes nothing when a short blob is
        // rejected before its header is read. After a bad magic or payload, the model does take on
        // the values read.
        _OZM_GlobalHeaderType h = {model->magic_number, model->payload_bytes, model->model_version};
        int32_t rc = checkGlobalHeader(blob, haveSize, size, OZM_MAGIC_NUMBER, OZM_MAX_PAYLOAD_BYTES, &h,
                                       &bodySize);
        model->magic_number = h.magic_number;
        model->payload_bytes = h.payload_bytes;
        model->model_version = h.model_version;
        if (rc != OZM_OK) return rc;
        body = blob + OZM_GLOBAL_HEADER_SIZE;
    }
    // This is now the version from the blob, not the one given at creation: a container created
    // with 5 accepts a version 3 file. Since v4 and v5 share a union, it also tells which member
    // is valid.
    switch (model->model_version) {
        case 1:
        case 2:
        case 3:
        case 4:
            return ozm_model_decoder_v4_len(body, bodySize, &model->body.v4);
        case 5:
            return ozm_model_decoder_v5_len(body, bodySize, &model->body.v5);
        default:
            return OZM_ERR_FAILURE;
    }
}

int32_t smlDecode(const uint8_t* blob, bool haveSize, uint32_t size, _SML_ModelType* model) {
    if (blob == nullptr || model == nullptr) return OZM_ERR_NULL;
    const uint8_t* body = blob;
    uint32_t bodySize = haveSize ? size : SML_MAX_PAYLOAD_BYTES;
    // A container created with version 0 takes this path too, and the header then supplies the
    // version for the switch.
    if (model->model_version <= SML_MODEL_VERSION_400) {
        _OZM_GlobalHeaderType h = {model->magic_number, model->payload_bytes, model->model_version};
        int32_t rc = checkGlobalHeader(blob, haveSize, size, SML_MAGIC_NUMBER, SML_MAX_PAYLOAD_BYTES, &h,
                                       &bodySize);
        model->magic_number = h.magic_number;
        model->payload_bytes = h.payload_bytes;
        model->model_version = h.model_version;
        if (rc != OZM_OK) return rc;
        body = blob + OZM_GLOBAL_HEADER_SIZE;
    }
    switch (model->model_version) {
        case SML_MODEL_VERSION_300:
        case SML_MODEL_VERSION_400:
            return sml_model_decoder_v3_len(body, bodySize, &model->body);
        default:
            return OZM_ERR_FAILURE;
    }
}

}  // namespace

extern "C" {

// The version is stored as given and steers the first decode; calloc leaves the other fields zero.
// Returns null when allocation fails.
_OZM_ModelType* ozm_model_create(uint32_t version) {
    _OZM_ModelType* model = static_cast<_OZM_ModelType*>(calloc(1, sizeof(_OZM_ModelType)));
    if (model != nullptr) model->model_version = version;
    return model;
}

_SML_ModelType* sml_model_create(uint32_t version) {
    _SML_ModelType* model = static_cast<_SML_ModelType*>(calloc(1, sizeof(_SML_ModelType)));
    if (model != nullptr) model->model_version = version;
    return model;
}

// The tracked blocks are released whatever the version field holds: a setter
// can change that field, and the blocks must not outlive the container.
void ozm_model_destroy(_OZM_ModelType* model) {
    if (model == nullptr) return;
    // Must precede free, because the tracked blocks are found by the address of body inside this
    // container.
    ozm_release_owner(&model->body);
    free(model);
}

void sml_model_destroy(_SML_ModelType* model) {
    if (model == nullptr) return;
    ozm_release_owner(&model->body);
    free(model);
}

int32_t ozm_model_global_header_decoder(const uint8_t* blob, _OZM_GlobalHeaderType* header) {
    return decodeGlobalHeader(blob, header, OZM_MAGIC_NUMBER, OZM_MAX_PAYLOAD_BYTES);
}

int32_t ozm_model_global_header_decoder_FEx(const uint8_t* blob, _OZM_GlobalHeaderType* header) {
    return ozm_model_global_header_decoder(blob, header);
}

int32_t sml_model_global_header_decoder(const uint8_t* blob, _OZM_GlobalHeaderType* header) {
    return decodeGlobalHeader(blob, header, SML_MAGIC_NUMBER, SML_MAX_PAYLOAD_BYTES);
}

int32_t ozm_model_global_header_serializer(_OZM_GlobalHeaderType* header, uint8_t* out) {
    if (header == nullptr || out == nullptr) return OZM_ERR_NULL;
    writeGlobalHeader(header, OZM_MAGIC_NUMBER, out);
    return OZM_OK;
}

int32_t sml_model_global_header_serializer(_OZM_GlobalHeaderType* header, uint8_t* out) {
    if (header == nullptr || out == nullptr) return OZM_ERR_NULL;
    writeGlobalHeader(header, SML_MAGIC_NUMBER, out);
    return OZM_OK;
}

uint32_t sml_model_global_header_get_size(void) { return OZM_GLOBAL_HEADER_SIZE; }

int32_t ozm_model_decoder(const uint8_t* blob, _OZM_ModelType* model) {
    return ozmDecode(blob, false, 0, model);
}

// A size of 0 means an empty blob here, not an unknown length; haveSize keeps the two apart.
int32_t ozm_model_decoder_len(const uint8_t* blob, uint32_t size, _OZM_ModelType* model) {
    return ozmDecode(blob, true, size, model);
}

int32_t sml_model_decoder(const uint8_t* blob, _SML_ModelType* model) {
    return smlDecode(blob, false, 0, model);
}

int32_t sml_model_decoder_len(const uint8_t* blob, uint32_t size, _SML_ModelType* model) {
    return smlDecode(blob, true, size, model);
}

}  // extern "C"
