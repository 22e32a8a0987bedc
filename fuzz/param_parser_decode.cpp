// Fuzzes ParamParser::decode with arbitrary bytes: every accepted entry must
// be readable within the parser's memory, and what is decoded must serialize
// into a blob that decodes and serializes again to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "params/param_parser.h"

namespace {

// Reads every byte of every entry, so an array pointing outside the blob
// copy shows up under AddressSanitizer.
unsigned touchEntries(const ParamParser& p) {
    unsigned sum = 0;
    for (const yrk::MapNode<unsigned long, yrk::variant>* n = p.entries.first(); n != p.entries.end; n = n->next) {
        const yrk::variant& v = n->value;
        if (paramTagElementSize(v.tag) != v.elemSize) abort();
        if (v.isArray) {
            const uint8_t* d = static_cast<const uint8_t*>(v.arrayData());
            uint64_t bytes = static_cast<uint64_t>(v.elemSize) * v.count;
            for (uint64_t i = 0; i < bytes; ++i) sum += d[i];
        }
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) return 0;
    uint8_t* blob = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (size) memcpy(blob, data, size);

    ParamParser* p = ParamParser::createParamParser();
    int rc = p->decode(blob, static_cast<unsigned>(size));
    if (rc != 0 && rc != -1) abort();
    volatile unsigned sink = touchEntries(*p);
    (void)sink;

    uint32_t n = p->getSerializedModelSize();
    uint8_t* out = static_cast<uint8_t*>(malloc(n ? n : 1));
    if (p->serialize(out, n) != 0) abort();
    ParamParser* q = ParamParser::createParamParser();
    if (q->decode(out, n) != 0) abort();
    if (q->entries.count != p->entries.count || q->getSerializedModelSize() != n) abort();
    uint8_t* again = static_cast<uint8_t*>(malloc(n ? n : 1));
    if (q->serialize(again, n) != 0 || memcmp(out, again, n) != 0) abort();

    // A second decode into the same parser keeps the first blob's arrays.
    if (p->decode(out, n) != 0) abort();
    sink = touchEntries(*p);

    ParamParser::destroyParamParser(q);
    ParamParser::destroyParamParser(p);
    free(again);
    free(out);
    free(blob);
    return 0;
}
