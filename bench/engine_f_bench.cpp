// Cost of the floating-point front end and engine per 10 ms frame, beside
// the fixed-point figures of engine_bench: the float front end alone, and
// the whole float engine on the converted detecting test model and on a
// converted larger synthetic model. A decided engine is reinitialised so
// that the search runs all the time, as the fixed engine rearms itself. The
// counter "RTF" is the real-time factor (processing time over audio time,
// printed like a time: "3.3ms" is 0.0033).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/float/voice_wakeup_multikw_f.h"
#include "model_format/ozm_model_fex.h"
#include "support/detecting_model.h"

namespace {

constexpr double kFrameSeconds = 0.010;

// iterations() times 0.01 is the audio time in seconds. kIsRate divides it by the measured time
// and kInvert takes the reciprocal, so 1000 iterations in 0.033 s give 10 / 0.033, inverted to
// 0.0033. Call it after the timed loop, when the iteration count is complete.
void set_rtf(benchmark::State& state) {
    state.counters["RTF"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

std::vector<int16_t> bench_audio() {
    std::vector<int16_t> pcm;
    // Even parts use the Forward order and odd ones Reversed. The last argument runs from 40 to
    // 43, so no two calls get the same arguments.
    for (int i = 0; i < 4; ++i) {
        const auto part = tsm_test::detecting_signal(i % 2 ? tsm_test::ToneOrder::Reversed : tsm_test::ToneOrder::Forward,
                                                     tsm_test::Timbre::Sine, 40 + i);
        pcm.insert(pcm.end(), part.begin(), part.end());
    }
    return pcm;
}

// A failed conversion gives an empty vector, which BenchEngineF takes as a failed set-up.
std::vector<uint8_t> convert(const std::vector<uint8_t>& v5) {
    uint8_t* out = nullptr;
    uint32_t size = 0;
    if (ozm_model_convert_v5_to_fex_direct(v5.data(), static_cast<uint32_t>(v5.size()), &out, &size) != 0) return {};
    // The converter hands over a buffer that the caller has to release with free, so the bytes are
    // copied into a vector first.
    std::vector<uint8_t> bytes(out, out + size);
    free(out);
    return bytes;
}

void BM_FloatFrontEndFrame(benchmark::State& state) {
    _FeatureExtractionParamType_f p;
    VoiceWakeupMultiKW_get_feature_extraction_param_f(&p);
    // Elements of 64 bits keep the buffer aligned to 8 bytes. The division drops a remainder, so
    // the byte constant has to stay a multiple of 8.
    std::vector<uint64_t> buffer(VOICE_WAKEUP_FRONT_END_BYTES_F / 8);
    _FeatureExtractionDataType_f fe;
    FeatureExtraction_init_f(&fe, &p, buffer.data());
    const std::vector<int16_t> pcm = bench_audio();
    std::vector<float> hop(160);
    size_t at = 0;
    for (auto _ : state) {
        // The scaling to float runs inside the timed loop, so its cost is part of the reported
        // figure.
        for (int i = 0; i < 160; ++i) hop[i] = static_cast<float>(pcm[at + i]) * 8.0f;
        float* f = nullptr;
        benchmark::DoNotOptimize(FeatureExtraction_extract_feature_f(&fe, hop.data(), &f));
        // Steps on only if the following hop still fits, otherwise starts again at 0. With 480
        // samples the offsets are 0, 160, 320 and then 0. The front end is not reset at the wrap,
        // so its state carries over from the end of the signal to the start.
        at = at + 320 <= pcm.size() ? at + 160 : 0;
    }
    set_rtf(state);
}
BENCHMARK(BM_FloatFrontEndFrame);

// Owns the memory that param and report point into. The vectors must not be resized once the
// constructor has stored their data() pointers, and the object has to live as long as the engine
// is used.
struct BenchEngineF {
    std::vector<uint8_t> file;
    std::vector<uint8_t> flags, thresholds, levels;
    _VoiceWakeupMultiKWParamType_f param{};
    std::unique_ptr<_VoiceWakeupMultiKWDataType_f> data{new _VoiceWakeupMultiKWDataType_f()};
    std::vector<uint64_t> work;
    _VoiceWakeupMultiKWReportType_f report{};
    // Stays false on each early return of the constructor, so run_engine can tell a half-built
    // engine from a usable one.
    bool ok = false;

    BenchEngineF(const std::vector<uint8_t>& v5, uint8_t mode) : file(convert(v5)) {
        param.mode = mode;
        param.gain = 256;
        param.epd_rise_level = VOICE_WAKEUP_EPD_RISE_F;
        param.epd_fall_level = VOICE_WAKEUP_EPD_FALL_F;
        param.model_data = file.data();
        param.model_size = static_cast<uint32_t>(file.size());
        uint16_t K = 0, A = 0;
        // The model pointer and size have to be in param before this call, because the two counts
        // it returns set the length of all the arrays below.
        if (file.empty() || VoiceWakeupMultiKW_get_num_models_f(&param, &K, &A) != 0) return;
        flags.assign(K + A, 1);
        thresholds.assign(K + A, 50);
        // One entry longer than the flags and thresholds: K = 4 and A = 1 give 5 flags, 5
        // thresholds and 6 levels.
        levels.assign(K + A + 1, 0);
        param.active_flags = flags.data();
        param.thresholds = thresholds.data();
        // The count is narrowed to 8 bits, so K + A must not exceed 255.
        param.num_entries = static_cast<uint8_t>(K + A);
        report.levels = levels.data();
        uint32_t size = 0;
        if (VoiceWakeupMultiKW_get_size_f(&param, &size) != 0) return;
        // Adding one word covers a size that is no multiple of 8: 17 bytes need 3 words, and 17 /
        // 8 + 1 is 3. A size of 16 also gets 3 words, one of them spare.
        work.assign(size / 8 + 1, 0);
        ok = VoiceWakeupMultiKW_init_f(data.get(), &param, work.data()) == 0;
    }
};

void run_engine(benchmark::State& state, BenchEngineF& e) {
    if (!e.ok) {
        state.SkipWithError("engine set-up failed");
        return;
    }
    const std::vector<int16_t> pcm = bench_audio();
    size_t at = 0;
    uint16_t status = 0;
    int64_t failed = 0;
    for (auto _ : state) {
        const int32_t r = VoiceWakeupMultiKW_process_f(e.data.get(), pcm.data() + at, 160);
        if (r == 0) {
            // status is written here and read just below, so it is looked at only after a frame
            // that returned 0. A reinit that follows is timed along with the frame.
            VoiceWakeupMultiKW_get_result_f(e.data.get(), &e.report, &status);
            if (status == VOICE_WAKEUP_STATUS_DETECTED || status == VOICE_WAKEUP_STATUS_REJECTED)
                VoiceWakeupMultiKW_reinit_f(e.data.get(), &e.param);
        }
        // Adds 1 for a return value other than 0 and 2. A 2 is not counted as a failure, though no
        // result is fetched for it either.
        failed += r != 0 && r != 2;
        at = at + 320 <= pcm.size() ? at + 160 : 0;
    }
    set_rtf(state);
    state.counters["failed_frames"] = static_cast<double>(failed);
}

void BM_FloatEngineDetectingModel(benchmark::State& state) {
    // The temporary model lives until the end of this statement, which is enough because the
    // constructor keeps its own converted copy.
    BenchEngineF e(tsm_test::make_detecting_model(true).file, 3);
    run_engine(state, e);
}
BENCHMARK(BM_FloatEngineDetectingModel);

void BM_FloatEngineLargeModel(benchmark::State& state) {
    // 4 keywords of 20 states, 8 Gaussians per physical state: 648 Gaussians.
    BenchEngineF e(tsm_test::make_large_model(4, 20, 8, 99), 1);
    run_engine(state, e);
    // Written by hand and not read from the model, so it has to follow any change to the arguments
    // of make_large_model.
    state.counters["gaussians"] = 648;
}
BENCHMARK(BM_FloatEngineLargeModel);

}  // namespace

BENCHMARK_MAIN();
