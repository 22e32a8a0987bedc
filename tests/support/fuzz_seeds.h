// Seed writers of the fuzz targets. Every writer in the tests puts its seeds
// through here: with TSM_WRITE_FUZZ_CORPUS naming the corpus root (for
// example fuzz/corpus), a seed of target T named N lands in <root>/T/N, the
// folders made as needed. Unset, nothing is written and the writers skip.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tsm_test {

// The corpus root, or null when TSM_WRITE_FUZZ_CORPUS is unset or empty.
const char* fuzz_corpus_root();

// Writes one seed; false (nothing written) without a root or on an I/O error.
bool write_fuzz_seed(const char* target, const std::string& name, const void* data, size_t size);
bool write_fuzz_seed(const char* target, const std::string& name, const std::vector<uint8_t>& bytes);

}  // namespace tsm_test
