// Fuzz target of user enrollment: the input is the keyword model blob,
// enrolled from three fixed short recordings (a voiced burst in a noise
// floor). The size query and the create call must not fail unsafely; the
// caller's blob and recordings must come back unchanged; an enrollment that
// succeeds must write exactly the queried size, and what it writes must load
// again with the pair active.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "model/tavrik_sound_model.h"
#include "tavriksoundmodel2.h"
#include "quiet_stdout.h"

namespace {

constexpr const char* kUser = "fuzzuser";
constexpr size_t kSamples = 16000;  // 1 s
constexpr size_t kBurstStart = 4000;
constexpr size_t kBurstSamples = 8000;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Recording r: low-level noise, with a burst of three harmonics of a pitch
// that differs per recording.
std::vector<int16_t> recording(int r) {
    std::vector<int16_t> pcm(kSamples);
    uint32_t state = 12345u + 977u * static_cast<uint32_t>(r);
    const double f0 = 140.0 + 15.0 * r;
    for (size_t i = 0; i < kSamples; ++i) {
        state = state * 1664525u + 1013904223u;
        double x = static_cast<double>(static_cast<int32_t>(state >> 16) - 32768) / 512.0;
        if (i >= kBurstStart && i < kBurstStart + kBurstSamples) {
            const double t = static_cast<double>(i) / 16000.0;
            for (int h = 1; h <= 3; ++h) x += 3000.0 / h * sin(2.0 * 3.14159265358979 * f0 * h * t);
        }
        pcm[i] = static_cast<int16_t>(x);
    }
    return pcm;
}

const std::vector<std::vector<int16_t>>& recordings() {
    static const std::vector<std::vector<int16_t>> all = {recording(0), recording(1), recording(2)};
    return all;
}

}  // namespace

// Enrollment prints its noise mixing to standard output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    drop_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    std::vector<uint8_t> blob(data, data + size);
    const std::vector<uint8_t> original = blob;
    tavrik_model_type in = {blob.data(), static_cast<uint32_t>(size)};

    // Enrol on the model's first keyword when it has one.
    char keyword[200] = "computer";
    {
        TavrikSoundModel m;
        if (m.readFrom(blob.data(), static_cast<uint32_t>(size)) == TAVRIK_STATUS_SUCCESS &&
            m.getKeywordSpell(0, keyword) != TAVRIK_STATUS_SUCCESS) {
            strcpy(keyword, "computer");
        }
        keyword[199] = '\0';
    }

    std::vector<std::vector<int16_t>> pcm = recordings();
    std::vector<tavrik_user_recording> records;
    for (auto& p : pcm) records.push_back({p.data(), static_cast<uint32_t>(p.size())});
    std::vector<tavrik_user_recording*> pointers;
    for (auto& r : records) pointers.push_back(&r);

    uint32_t queried = 0;
    const bool sized = getUserKeywordModelSize(&in, keyword, kUser, &queried) == TAVRIK_STATUS_SUCCESS;
    check(blob == original);
    const uint32_t capacity = sized && queried <= (4u << 20) ? queried : 4096u;
    std::vector<uint8_t> out(capacity + 16, 0xA5);
    tavrik_model_type o = {out.data(), capacity};
    short score = -1000;

    const tavrik_status_type rc = createUserKeywordModel(&in, keyword, kUser, nullptr, 3, pointers.data(), &o, &score);

    check(blob == original);
    check(pcm == recordings());
    check(o.size == capacity);
    for (uint32_t i = capacity; i < out.size(); ++i) check(out[i] == 0xA5);
    if (rc != TAVRIK_STATUS_SUCCESS) {
        check(score == -1000);
        for (uint32_t i = 0; i < capacity; ++i) check(out[i] == 0xA5);
        return 0;
    }
    check(sized);
    check(score >= 0 && score <= 99);
    TavrikSoundModel enrolled;
    std::vector<uint8_t> written(out.begin(), out.begin() + queried);
    check(enrolled.readFrom(written.data(), queried) == TAVRIK_STATUS_SUCCESS);
    check(enrolled.getBinaryModelSize() == queried);
    const int k = enrolled.findKeywordIdByName(keyword);
    const int u = enrolled.findUserIdByName(kUser);
    check(k >= 0 && u >= 0 && enrolled.findActiveUserId(k, u) >= 0);
    return 0;
}
