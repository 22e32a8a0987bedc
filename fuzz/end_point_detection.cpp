// Fuzz target of the end-point detector and the splitter: a caller's
// parameter record and PCM, run in batch, through the splitter, or online.
//
// Input: byte 0 mode (mod 3: 0 splitter, 1 batch, 2 online); byte 1 the
// splitter's margin as a signed byte, or the frame length - 1 (batch shift,
// online frame); bytes 2..57 the 56-byte record; then 16-bit little-endian
// PCM (an odd last byte is ignored).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "model/end_point_detection.h"
#include "model/tavrik_user_recording.h"

namespace {

constexpr size_t kHeader = 2 + sizeof(tavrik_epd_params);

void checkSegment(const EndPointDetection& d, int begin, int end) {
    // Popped positions lie within the processed frames.
    if (d.frameCount > 0 && (begin < 0 || end < 0 || begin > d.frameCount - 1 || end > d.frameCount - 1)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const int mode = data[0] % 3;
    const uint8_t arg = data[1];
    tavrik_epd_params params;
    memcpy(&params, data + 2, sizeof(params));
    const size_t n = (size - kHeader) / 2;
    std::vector<short> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        uint16_t u = static_cast<uint16_t>(data[kHeader + 2 * i] | (data[kHeader + 2 * i + 1] << 8));
        memcpy(&pcm[i], &u, sizeof(u));
    }

    if (mode == 0) {
        int margin = static_cast<int8_t>(arg);
        TavrikUserRecording recording(pcm.data(), static_cast<unsigned>(n));
        yrk::vector<TavrikUserRecordingSegment> segments = TavrikUserRecordingSpliter::split(recording, &params, margin);
        for (unsigned long i = 0; i < segments.count; ++i) {
            const TavrikUserRecordingSegment& s = segments[i];
            if (s.numSamples % 160 != 0 || s.numSamples > n) __builtin_trap();
            if (s.numSamples > 0 && s.getRefCount() != 1) __builtin_trap();
        }
        return 0;
    }

    const int frame = static_cast<int>(arg) + 1;
    EndPointDetection d;
    d.Initialize(&params);
    int b = 0, e = 0;
    float snr = 0.0f;
    if (mode == 1) {
        d.ProcessBatch(pcm.data(), static_cast<int>(n), frame);
        d.Finalize();
        while (d.PopSegmentPositionsBatch(&b, &e, &snr) == 3) checkSegment(d, b, e);
    } else {
        d.PrepareOnline();
        for (size_t k = 0; k + static_cast<size_t>(frame) <= n; k += static_cast<size_t>(frame)) {
            d.ProcessFrame(pcm.data() + k, frame);
            while (d.PopSegmentPositionsOnline(&b, &e, &snr) == 3) checkSegment(d, b, e);
        }
        d.Finalize();
        while (d.PopSegmentPositionsOnline(&b, &e, &snr) == 3) checkSegment(d, b, e);
    }
    return 0;
}
