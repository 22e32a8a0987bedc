// The public model queries and edits over caller input. Every function gets
// the input as a caller blob, which must come back unchanged; every model an
// edit writes must be recognised again, and the header and names must agree
// with each other. Bytes after the first model's declared size are a second
// model, merged with the first both ways.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "api/events_params.h"
#include "api/model_edits.h"
#include "api/model_queries.h"
#include "tavriksoundmodel2.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

using Bytes = std::vector<uint8_t>;

tavrik_model_type rec(Bytes& b) { return {b.data(), static_cast<uint32_t>(b.size())}; }

// A model written by an edit must be of a known kind again.
void checkWritten(const uint8_t* data, uint32_t size) {
    Bytes copy(data, data + size);
    tavrik_model_type m = rec(copy);
    uint8_t kind = 0;
    check(sml::getSoundModelVersion(&m, &kind) == TAVRIK_STATUS_SUCCESS);
}

// Runs a size function and its producer into a buffer of exactly that size.
template <typename SizeFn, typename ProduceFn>
void sizeAndProduce(SizeFn sizeFn, ProduceFn produce) {
    uint32_t size = 0;
    if (sizeFn(&size) != TAVRIK_STATUS_SUCCESS || size == 0 || size > (8u << 20)) return;
    Bytes out(size);
    tavrik_model_type o = {out.data(), size};
    if (produce(&o) == TAVRIK_STATUS_SUCCESS) checkWritten(out.data(), o.size);
}

void edits(Bytes& blob, char* keyword, char* user) {
    tavrik_model_type m = rec(blob);
    sizeAndProduce([&](uint32_t* s) { return getStrippedUserKeywordModelSize(&m, s); },
                   [&](tavrik_model_type* o) { return stripUserKeywordModel(&m, o); });
    sizeAndProduce([&](uint32_t* s) { return getSortedKeywordStatesUserKeywordModelSize(&m, s); },
                   [&](tavrik_model_type* o) { return sortKeywordStatesOfUserKeywordModel(&m, o); });
    const char* names[3][2] = {{keyword, nullptr}, {nullptr, user}, {keyword, user}};
    for (auto& n : names) {
        char* kw = const_cast<char*>(n[0]);
        char* us = const_cast<char*>(n[1]);
        sizeAndProduce([&](uint32_t* s) { return getSizeAfterDeleting(&m, kw, us, s); },
                       [&](tavrik_model_type* o) { return deleteFromModel(&m, kw, us, o); });
    }
    tavrik_model_type* two[2] = {&m, &m};
    sizeAndProduce([&](uint32_t* s) { return getMergedModelSize(2, two, s); },
                   [&](tavrik_model_type* o) { return mergeModels(2, two, o); });

    tavrik_model_type records[4];
    tavrik_model_type* outs[4] = {&records[0], &records[1], &records[2], &records[3]};
    uint16_t mask = 0;
    sml::parseBigSoundModelwithMemoryAllocation(&m, outs, &mask);
    for (auto& r : records) delete[] r.data;
}

// Two different models: the input's first model (12 bytes and its declared
// payload) and whatever follows it. Both must come back unchanged.
void mergeTwo(const Bytes& blob) {
    if (blob.size() < 12) return;
    uint32_t payload = 0;
    memcpy(&payload, blob.data() + 4, sizeof(payload));
    const uint64_t first = 12ull + payload;
    if (first >= blob.size()) return;
    Bytes a(blob.begin(), blob.begin() + static_cast<long>(first)), b(blob.begin() + static_cast<long>(first), blob.end());
    const Bytes a0 = a, b0 = b;
    tavrik_model_type ma = rec(a), mb = rec(b);
    tavrik_model_type* two[2] = {&ma, &mb};
    sizeAndProduce([&](uint32_t* s) { return getMergedModelSize(2, two, s); },
                   [&](tavrik_model_type* o) { return mergeModels(2, two, o); });
    tavrik_model_type* swapped[2] = {&mb, &ma};
    sizeAndProduce([&](uint32_t* s) { return getMergedModelSize(2, swapped, s); },
                   [&](tavrik_model_type* o) { return mergeModels(2, swapped, o); });
    check(a == a0 && b == b0);
}

void events(Bytes& blob, const tavrik_sound_model_header& h, bool haveHeader) {
    tavrik_model_type m = rec(blob);
    const uint32_t n = haveHeader ? static_cast<uint32_t>(h.numKeywords) + h.numActiveUserKeywordModels : 3;
    Bytes payload(n + 1, 0);
    for (uint32_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 37 + 1);
    Bytes levels(payload.size());
    for (uint32_t size : {n, n + 1}) {
        tavrik_event_payload p = {0, size, payload.data()};
        tavrik_detection_event e;
        memset(&e, 0, sizeof(e));
        e.confidenceLevels = levels.data();
        if (parseDetectionEventData(&m, &p, &e) == TAVRIK_STATUS_SUCCESS) {
            check(memchr(e.keywordName, 0, sizeof(e.keywordName)) != nullptr);
            check(memchr(e.userName, 0, sizeof(e.userName)) != nullptr);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    const Bytes original(data, data + size);
    Bytes blob = original;
    tavrik_model_type m = rec(blob);

    uint8_t kind = 0;
    sml::getSoundModelVersion(&m, &kind);
    tavrik_sound_model_info info;
    querySoundModel(&m, &info);
    uint32_t binarySize = 0;
    getBinaryModelSize(&m, &binarySize);

    tavrik_sound_model_header h;
    memset(&h, 0, sizeof(h));
    const bool haveHeader = getSoundModelHeader(&m, &h) == TAVRIK_STATUS_SUCCESS;
    // The names of a sound model are those its header counts (a container
    // with only a keyword model has the embedded model's header but its own
    // stored names).
    const bool sameCounts = haveHeader && kind == TAVRIK_MODEL_KIND_SOUND_MODEL;

    // Names: the first keyword and user feed the deletions below.
    char keyword[200] = "", user[200] = "";
    std::vector<Bytes> slots(4, Bytes(200));
    char* names[4] = {reinterpret_cast<char*>(slots[0].data()), reinterpret_cast<char*>(slots[1].data()),
                      reinterpret_cast<char*>(slots[2].data()), reinterpret_cast<char*>(slots[3].data())};
    uint16_t count = 4;
    if (getKeywordPhrases(&m, &count, names) == TAVRIK_STATUS_SUCCESS) {
        check(!sameCounts || count == h.numKeywords);
        if (count > 0) memcpy(keyword, names[0], sizeof(keyword));
        check(memchr(keyword, 0, sizeof(keyword)) != nullptr);
    }
    count = 4;
    if (getUserNames(&m, &count, names) == TAVRIK_STATUS_SUCCESS) {
        check(!sameCounts || count == h.numUsers);
        if (count > 0) memcpy(user, names[0], sizeof(user));
        check(memchr(user, 0, sizeof(user)) != nullptr);
    }

    edits(blob, keyword, user);
    mergeTwo(blob);
    events(blob, h, haveHeader);
    if (haveHeader) releaseSoundModelHeader(&h);
    check(blob == original);
    return 0;
}
