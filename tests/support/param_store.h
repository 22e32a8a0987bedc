// Entries of the process-wide parameter store set directly by tests.
#pragma once

#include <stdint.h>
#include <string.h>

#include "params/param_parser.h"

namespace tsm_test {

// Stores a scalar under a fixed key (scalar keys are not name hashes) with
// the given type tag, which need not match the key's own type.
template <typename T>
void storeScalar(unsigned long key, uint32_t tag, T value) {
    yrk::variant& v = ParamParserSingleton::getInstance()->entries[key];
    memset(&v, 0, sizeof(v));
    memcpy(v.value, &value, sizeof(T));
    v.tag = tag;
    v.elemSize = sizeof(T);
}

}  // namespace tsm_test
