// Detection events, parameter loading, the information query and file
// loading.
#include "api/events_params.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "model/tavrik_sound_model.h"
#include "params/param_parser.h"

namespace {

// Record kind written into every detection event.
const uint32_t kDetectionEventKind = 2;
const char kNoName[] = "#NONE#";

// The one information query smlGet answers: id 1, an 8-byte value.
const uint32_t kSmlInfoId = 1;
const uint8_t kSmlInfoValue[8] = {0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x04};

// First index below n whose confidence byte is not 0, or -1.
int firstDetected(const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return static_cast<int>(i);
    }
    return -1;
}

// The user of pair index a: the first user, over the keywords in order and
// their users in order, whose active pair has that index; -1 when none.
int findPairUser(const TavrikSoundModel& m, int K, int U, int a) {
    for (int k = 0; k < K; ++k) {
        for (int u = 0; u < U; ++u) {
            if (m.findActiveUserId(k, u) == a) return u;
        }
    }
    return -1;
}

void writeNoName(char* field) { memcpy(field, kNoName, sizeof(kNoName)); }

}  // namespace

namespace sml {

tavrik_status_type loadModelFromFile(const char* path, uint8_t** data, uint32_t* size) {
    if (path == nullptr || data == nullptr || size == nullptr) return TAVRIK_STATUS_FAILURE;
    // Only a regular file is opened (opening a FIFO would wait for a writer),
    // and a length that the 32-bit size cannot state is refused before
    // anything is allocated.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull) {
        return TAVRIK_STATUS_FAILURE;
    }
    uint8_t* buffer = nullptr;
    unsigned long length = 0;
    // Opens read-only, sizes a regular file in 64 bits and reads it in one
    // block; an empty file cannot be read whole.
    if (ParamParserSingleton::loadBinaryFileWithSize(&buffer, path, &length) != 0) return TAVRIK_STATUS_FAILURE;
    if (length > 0xFFFFFFFFul) {  // the file grew after stat
        free(buffer);
        return TAVRIK_STATUS_FAILURE;
    }
    *data = buffer;
    *size = static_cast<uint32_t>(length);
    return TAVRIK_STATUS_SUCCESS;
}

bool isUserDefinedKeyword(_OZM_ModelType* model, short k) {
    if (model == nullptr || model->model_version != OZM_MODEL_VERSION_5) return false;
    // k mod 64 taken on the two's-complement value, so a negative k names
    // a bit too and no shift reaches 64.
    const unsigned bit = static_cast<unsigned>(static_cast<uint16_t>(k)) & 63u;
    return ((model->body.v5.keyword_model.user_defined_keyword_bit_flags >> bit) & 1u) != 0;
}

}  // namespace sml

extern "C" {

tavrik_status_type parseDetectionEventData(tavrik_model_type* model, tavrik_event_payload* payload,
                                           tavrik_detection_event* event) {
    if (model == nullptr || model->data == nullptr || event == nullptr || payload == nullptr || model->size == 0 ||
        payload->data == nullptr) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    // The payload bytes are copied out: a missing buffer for them is refused
    // before anything is written.
    if (payload->size != 0 && event->confidenceLevels == nullptr) return TAVRIK_STATUS_BAD_PARAM;
    TavrikSoundModel m;
    const tavrik_status_type rc = m.readFrom(model->data, model->size);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    const int K = m.getNumKeywords();
    const int U = m.getNumUsers();
    const int A = m.getNumActiveUserModels();
    if (static_cast<uint64_t>(payload->size) != static_cast<uint64_t>(K) + static_cast<uint64_t>(A)) {
        return TAVRIK_STATUS_PAYLOAD_SIZE_MISMATCH;
    }

    int keyword = -1, pair = -1;
    if (payload->status == 0) {
        keyword = firstDetected(payload->data, static_cast<uint32_t>(K));
        pair = firstDetected(payload->data + K, static_cast<uint32_t>(A));
    }
    event->recordKind = kDetectionEventKind;
    event->keywordConfidence = keyword < 0 ? 0 : payload->data[keyword];
    event->userConfidence = pair < 0 ? 0 : payload->data[K + pair];

    if (keyword < 0 || m.getKeywordSpell(static_cast<short>(keyword), event->keywordName) != TAVRIK_STATUS_SUCCESS) {
        writeNoName(event->keywordName);
    }
    const int user = (pair < 0 || K == 0) ? -1 : findPairUser(m, K, U, pair);
    if (user < 0 || m.getUserSpell(static_cast<short>(user), event->userName) != TAVRIK_STATUS_SUCCESS) {
        writeNoName(event->userName);
    }

    event->numConfidenceLevels = static_cast<uint8_t>(payload->size & 0xFFu);
    if (payload->size != 0) memcpy(event->confidenceLevels, payload->data, payload->size);
    return TAVRIK_STATUS_SUCCESS;
}

tavrik_status_type loadConfParams(uint8_t* blob, uint32_t size) {
    if (blob == nullptr || size == 0) return TAVRIK_STATUS_BAD_PARAM;
    // The new store stays installed after a bad record, holding the records
    // decoded before it.
    return ParamParserSingleton::createInstance(blob, size) == 0 ? TAVRIK_STATUS_SUCCESS : TAVRIK_STATUS_FAILURE;
}

tavrik_status_type smlGet(void* handle, uint32_t id, void* out, uint32_t outSize, uint32_t* written) {
    (void)handle;
    if (outSize != sizeof(kSmlInfoValue) || id != kSmlInfoId || out == nullptr || written == nullptr) {
        return TAVRIK_STATUS_BAD_PARAM;
    }
    memcpy(out, kSmlInfoValue, sizeof(kSmlInfoValue));
    *written = sizeof(kSmlInfoValue);
    return TAVRIK_STATUS_SUCCESS;
}

}  // extern "C"
