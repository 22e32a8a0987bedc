/*
 * Writes fuzz seeds as files under a corpus folder named by an environment variable, and does
 * nothing without it.
 */
#include "support/fuzz_seeds.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace tsm_test {

const char* fuzz_corpus_root() {
    const char* root = getenv("TSM_WRITE_FUZZ_CORPUS");
    return (root == nullptr || *root == '\0') ? nullptr : root;
}

bool write_fuzz_seed(const char* target, const std::string& name, const void* data, size_t size) {
    const char* root = fuzz_corpus_root();
    if (root == nullptr) return false;
    const std::string folder = std::string(root) + "/" + target;
    // mkdir makes one level at a time, hence root first. Its result is ignored because the folder
    // may exist already; a real failure shows up in fopen.
    mkdir(root, 0755);
    mkdir(folder.c_str(), 0755);
    FILE* f = fopen((folder + "/" + name).c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    // Closing flushes buffered data, so its failure counts too.
    return fclose(f) == 0 && ok;
}

bool write_fuzz_seed(const char* target, const std::string& name, const std::vector<uint8_t>& bytes) {
    return write_fuzz_seed(target, name, bytes.data(), bytes.size());
}

}  // namespace tsm_test
