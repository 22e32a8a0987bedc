// The merged language-model container readers over caller input: the parts
// they return lie inside the blob, the two readers agree, and a container
// rebuilt from the parts of a real container reads back the same parts.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tavriksoundmodel2.h"

namespace {

// Aborts rather than using assert, so the checks stay active in builds with NDEBUG and a failure
// ends the run as a crash.
void check(bool ok) {
    if (!ok) abort();
}

// Compares n with the room left after p instead of forming p + n, which could overflow. With size
// 30 and p at offset 20, n = 10 passes and n = 11 fails. An empty part passes whatever its pointer
// is.
bool inside(const uint8_t* p, uint32_t n, const uint8_t* base, size_t size) {
    if (n == 0) return true;
    return p >= base && static_cast<size_t>(p - base) <= size && n <= size - static_cast<size_t>(p - base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The container's size field is 32 bits wide, so a longer input would be truncated by the cast
    // below.
    if (size > 0xFFFFFFFFu) return 0;
    std::vector<uint8_t> blob(data, data + size);
    const std::vector<uint8_t> original = blob;
    tavrik_language_model_type merged = {blob.empty() ? nullptr : blob.data(), static_cast<uint32_t>(blob.size())};

    uint32_t ls = 0, as = 0, ts = 0;
    const tavrik_status_type sizes = getIndividualLanguageModelsizes(&merged, &ls, &as, &ts);
    tavrik_language_model_type lm;
    tavrik_acoustic_model_type am;
    tavrik_threshold_model_type th;
    const tavrik_status_type parsed = parseMergedLanguageModel(&merged, &lm, &am, &th);
    check(sizes == parsed);
    check(blob == original);
    if (parsed != TAVRIK_STATUS_SUCCESS) {
        check(ls == 0 && as == 0 && ts == 0);
        return 0;
    }
    check(lm.size == ls && am.size == as && th.size == ts);
    check(inside(lm.data, lm.size, blob.data(), blob.size()));
    check(inside(am.data, am.size, blob.data(), blob.size()));
    check(inside(th.data, th.size, blob.data(), blob.size()));
    if (lm.size == 0 || am.size == 0 || th.size == 0) return 0;

    uint32_t total = 0;
    check(getMergedLanguageAcousticThresholdModelSize(&lm, &am, &th, &total) == TAVRIK_STATUS_SUCCESS);
    // The 20ull constant makes the sum 64-bit, so a total that wrapped at 32 bits would not match.
    check(total == 20ull + lm.size + am.size + th.size);
    // out starts on the blob, but the merge has to replace out.data with a malloc buffer of its
    // own: the blob must stay unchanged, and free below could not take the vector's memory.
    tavrik_language_model_type out = {blob.data(), total};
    check(mergeLanguageAcousticThresholdModels(&lm, &am, &th, &out) == TAVRIK_STATUS_SUCCESS);
    check(blob == original);
    uint32_t l2 = 0, a2 = 0, t2 = 0;
    check(getIndividualLanguageModelsizes(&out, &l2, &a2, &t2) == TAVRIK_STATUS_SUCCESS);
    check(l2 == lm.size && a2 == am.size && t2 == th.size);
    check(memcmp(out.data + 20, lm.data, lm.size) == 0);
    free(out.data);
    return 0;
}
