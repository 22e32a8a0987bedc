// Floating-point engine: set-up and its refusals, detection of the detecting
// test model (converted) against the fixed engine, the held decision,
// rejections, reinit with changed parameters, input handling and queries.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "engine/float/voice_wakeup_multikw_f.h"
#include "engine/voice_wakeup_multikw.h"
#include "model_format/ozm_model_fex.h"
#include "support/detecting_model.h"
#include "support/v5_writer.h"

namespace {

using tsm_test::DetectingModel;
using tsm_test::Timbre;
using tsm_test::ToneOrder;

constexpr int kHop = 160;

std::vector<uint8_t> convert(const std::vector<uint8_t>& v5) {
    uint8_t* out = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(ozm_model_convert_v5_to_fex_direct(v5.data(), static_cast<uint32_t>(v5.size()), &out, &size), 0);
    std::vector<uint8_t> bytes(out, out + size);
    free(out);
    return bytes;
}

const DetectingModel& plain_model() {
    static const DetectingModel m = tsm_test::make_detecting_model(false);
    return m;
}
const DetectingModel& user_model() {
    static const DetectingModel m = tsm_test::make_detecting_model(true);
    return m;
}
const std::vector<uint8_t>& plain_fex() {
    static const std::vector<uint8_t> b = convert(plain_model().file);
    return b;
}
const std::vector<uint8_t>& user_fex() {
    static const std::vector<uint8_t> b = convert(user_model().file);
    return b;
}

// The float engine over one converted model with every keyword and pair active.
struct FloatEngine {
    std::unique_ptr<_VoiceWakeupMultiKWDataType_f> data{new _VoiceWakeupMultiKWDataType_f()};
    _VoiceWakeupMultiKWParamType_f param{};
    std::vector<uint8_t> flags, thresholds, levels;
    std::vector<uint64_t> buffer;
    _VoiceWakeupMultiKWReportType_f report{};

    FloatEngine(const std::vector<uint8_t>& model, uint8_t mode, uint8_t percent = 50) {
        param.mode = mode;
        param.gain = 256;
        param.epd_rise_level = VOICE_WAKEUP_EPD_RISE_F;
        param.epd_fall_level = VOICE_WAKEUP_EPD_FALL_F;
        param.model_data = model.data();
        param.model_size = static_cast<uint32_t>(model.size());
        uint16_t K = 0, A = 0;
        EXPECT_EQ(VoiceWakeupMultiKW_get_num_models_f(&param, &K, &A), 0);
        flags.assign(K + A, 1);
        thresholds.assign(K + A, percent);
        levels.assign(K + A + 1, 0);
        param.active_flags = flags.data();
        param.thresholds = thresholds.data();
        param.num_entries = static_cast<uint8_t>(K + A);
        report.levels = levels.data();
    }
    int32_t init() {
        uint32_t size = 0;
        const int32_t r = VoiceWakeupMultiKW_get_size_f(&param, &size);
        if (r != 0) return r;
        buffer.assign(size / 8 + 1, 0);
        return VoiceWakeupMultiKW_init_f(data.get(), &param, buffer.data());
    }
    // Status after every hop (-1 when process did not report).
    std::vector<int> run(const std::vector<int16_t>& pcm) {
        std::vector<int> out;
        for (size_t pos = 0; pos + kHop <= pcm.size(); pos += kHop) {
            const int32_t r = VoiceWakeupMultiKW_process_f(data.get(), pcm.data() + pos, kHop);
            uint16_t st = 0;
            if (r == 0) {
                EXPECT_EQ(VoiceWakeupMultiKW_get_result_f(data.get(), &report, &st), 0);
            }
            out.push_back(r == 0 ? st : -1);
        }
        return out;
    }
};

// The fixed engine with the same configuration (the wrapper's end-point levels).
std::vector<int> run_fixed(const std::vector<uint8_t>& model, const std::vector<int16_t>& pcm) {
    _VoiceWakeupMultiKWParamType p{};
    p.mode = VOICE_WAKEUP_MODE_KEYWORD_DETECTION;
    p.gain = 256;
    p.epd_rise_level = 40960000;
    p.epd_fall_level = -90472448;
    p.model_data = model.data();
    p.model_size = static_cast<uint32_t>(model.size());
    uint16_t K = 0, A = 0;
    EXPECT_EQ(VoiceWakeupMultiKW_get_num_models(&p, &K, &A), 0);
    std::vector<uint8_t> flags(K + A, 1), thr(K + A, 50), levels(K + A + 1);
    p.active_flags = flags.data();
    p.thresholds = thr.data();
    p.num_entries = static_cast<uint8_t>(K + A);
    uint32_t size = 0;
    EXPECT_EQ(VoiceWakeupMultiKW_get_size(&p, &size), 0);
    std::vector<uint64_t> buf(size / 8 + 1);
    std::unique_ptr<_VoiceWakeupMultiKWDataType> d(new _VoiceWakeupMultiKWDataType());
    EXPECT_EQ(VoiceWakeupMultiKW_init(d.get(), &p, buf.data()), 0);
    _VoiceWakeupMultiKWReportType rep{};
    rep.levels = levels.data();
    std::vector<int> out;
    for (size_t pos = 0; pos + kHop <= pcm.size(); pos += kHop) {
        const int32_t r = VoiceWakeupMultiKW_process(d.get(), pcm.data() + pos, kHop);
        uint16_t st = 0;
        if (r == 0) VoiceWakeupMultiKW_get_result(d.get(), &rep, &st);
        out.push_back(r == 0 ? st : -1);
    }
    return out;
}

int first_hop_with(const std::vector<int>& statuses, int status) {
    for (size_t i = 0; i < statuses.size(); ++i)
        if (statuses[i] == status) return static_cast<int>(i);
    return -1;
}

TEST(EngineF, DetectsTheConvertedModelWhereTheFixedEngineDoes) {
    const auto positive = tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, 21);
    FloatEngine fe(plain_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION);
    ASSERT_EQ(fe.init(), 0);
    const auto st = fe.run(positive);
    const int hop_f = first_hop_with(st, VOICE_WAKEUP_STATUS_DETECTED);
    const int hop_x = first_hop_with(run_fixed(plain_model().file, positive), VOICE_WAKEUP_STATUS_DETECTED);
    ASSERT_GE(hop_f, 0);
    ASSERT_GE(hop_x, 0);
    EXPECT_NEAR(hop_f, hop_x, 2);
    // The detection lies in the word (or the frames right after it).
    EXPECT_GT(hop_f, tsm_test::kDetectLeadHops);
    EXPECT_LT(hop_f, tsm_test::kDetectWordEndHop + 20);
    // The report holds the keyword's level; the decision is held.
    EXPECT_EQ(fe.report.size, 1u);
    for (size_t i = static_cast<size_t>(hop_f); i < st.size(); ++i) ASSERT_EQ(st[i], 2) << i;
    EXPECT_EQ(fe.data->best_keyword, 0);
    RecordProperty("detection_hops", std::to_string(hop_f) + " " + std::to_string(hop_x));

    for (ToneOrder order : {ToneOrder::Reversed, ToneOrder::None})
        for (uint64_t seed : {22u, 23u}) {
            FloatEngine neg(plain_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION);
            ASSERT_EQ(neg.init(), 0);
            EXPECT_EQ(first_hop_with(neg.run(tsm_test::detecting_signal(order, Timbre::Sine, seed)), 2), -1)
                << static_cast<int>(order) << " " << seed;
        }
}

// A float listener past 2^31 frames without a decision keeps going: with the
// normaliser's counters fast-forwarded to just before their largest value it
// decides hop for hop as one that has just started.
TEST(EngineF, KeepsListeningPastTwoToThe31Frames) {
    FloatEngine ref(plain_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION);
    FloatEngine fast(plain_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION);
    ASSERT_EQ(ref.init(), 0);
    ASSERT_EQ(fast.init(), 0);
    std::vector<int16_t> pcm;
    for (uint64_t seed : {31u, 32u, 33u}) {
        const auto part = tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, seed);
        pcm.insert(pcm.end(), part.begin(), part.end());
    }
    int decisions = 0;
    for (size_t pos = 0; pos + kHop <= pcm.size(); pos += kHop) {
        if (pos == 40 * kHop) {
            MultipleFeatureNormalizerType_f& n = fast.data->normalizer;
            const int32_t lag = n.frames_put - n.frames_taken;
            n.frames_put = INT32_MAX - 20;
            n.frames_taken = n.frames_put - lag;
        }
        const int32_t r = VoiceWakeupMultiKW_process_f(ref.data.get(), pcm.data() + pos, kHop);
        ASSERT_EQ(VoiceWakeupMultiKW_process_f(fast.data.get(), pcm.data() + pos, kHop), r) << pos / kHop;
        ASSERT_EQ(fast.data->status, ref.data->status) << pos / kHop;
        decisions += r == 0 && ref.data->status == VOICE_WAKEUP_STATUS_DETECTED;
    }
    EXPECT_GT(decisions, 0);
}

TEST(EngineF, FastFollowWithFrameSkippingStartsEveryCallFresh) {
    // The same model with frame skipping on and up to three frames per call
    // (configuration fields at file offsets 68 and 70).
    std::vector<uint8_t> model = plain_fex();
    model[68] = 1;
    model[69] = 0;
    model[70] = 3;
    model[71] = 0;
    FloatEngine fe(model, VOICE_WAKEUP_MODE_KEYWORD_DETECTION);
    ASSERT_EQ(fe.init(), 0);
    ASSERT_EQ(fe.data->frame_skipping, 1);
    ASSERT_EQ(fe.data->fast_follow, 3);
    const auto pcm = tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, 24);
    int decided = -1;
    for (size_t hop = 0; hop * kHop + kHop <= pcm.size() && decided < 0; ++hop) {
        if (VoiceWakeupMultiKW_process_f(fe.data.get(), pcm.data() + hop * kHop, kHop) != 0) continue;
        // Once the normaliser has caught up, each call takes one fresh frame.
        if (hop > 80) {
            EXPECT_EQ(fe.data->skip_toggle, 0) << hop;
        }
        if (fe.data->status == VOICE_WAKEUP_STATUS_DETECTED) decided = static_cast<int>(hop);
    }
    EXPECT_GT(decided, tsm_test::kDetectLeadHops);
}

TEST(EngineF, DecisionHeldUntilReinitWhichRereadsTheParameters) {
    FloatEngine fe(plain_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION);
    ASSERT_EQ(fe.init(), 0);
    const auto st = fe.run(tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, 31));
    ASSERT_EQ(st.back(), VOICE_WAKEUP_STATUS_DETECTED);
    EXPECT_EQ(fe.data->keyword_search.target_levels[0], 50);

    // A changed percentage reaches the search through reinit alone; one of
    // 100 or more is clamped to 99 as init does.
    fe.thresholds[0] = 30;
    ASSERT_EQ(VoiceWakeupMultiKW_reinit_f(fe.data.get(), &fe.param), 0);
    EXPECT_EQ(fe.data->status, VOICE_WAKEUP_STATUS_SEARCHING);
    EXPECT_EQ(fe.data->keyword_search.target_levels[0], 30);
    fe.thresholds[0] = 150;
    ASSERT_EQ(VoiceWakeupMultiKW_reinit_f(fe.data.get(), &fe.param), 0);
    EXPECT_EQ(fe.data->keyword_search.target_levels[0], 99);
    EXPECT_EQ(fe.thresholds[0], 99);
    // The search runs again after reinit.
    fe.thresholds[0] = 50;
    ASSERT_EQ(VoiceWakeupMultiKW_reinit_f(fe.data.get(), &fe.param), 0);
    EXPECT_GE(first_hop_with(fe.run(tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, 32)), 2), 0);

    // Reinit cannot switch on a module that init did not lay out.
    fe.param.mode = VOICE_WAKEUP_MODE_KEYWORD_DETECTION | VOICE_WAKEUP_MODE_USER_VERIFICATION;
    EXPECT_EQ(VoiceWakeupMultiKW_reinit_f(fe.data.get(), &fe.param), 1);
    EXPECT_EQ(VoiceWakeupMultiKW_reinit_f(fe.data.get(), nullptr), 1);
}

TEST(EngineF, MaskedKeywordWaitsForItsEnd) {
    FloatEngine fe(plain_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION);
    fe.param.keyword_end_mask = 1;
    ASSERT_EQ(fe.init(), 0);
    const auto pcm = tsm_test::detecting_signal(ToneOrder::Forward, Timbre::Sine, 25);
    int waiting = -1, detected = -1;
    int32_t offset = -100;
    for (size_t hop = 0; hop * kHop + kHop <= pcm.size() && detected < 0; ++hop) {
        if (VoiceWakeupMultiKW_process_f(fe.data.get(), pcm.data() + hop * kHop, kHop) != 0) continue;
        uint16_t status = 0;
        VoiceWakeupMultiKW_get_result_f(fe.data.get(), &fe.report, &status);
        if (status == VOICE_WAKEUP_STATUS_WAITING_FOR_END && waiting < 0) waiting = static_cast<int>(hop);
        if (status == VOICE_WAKEUP_STATUS_DETECTED) {
            detected = static_cast<int>(hop);
            offset = fe.report.keyword_end_offset;
        }
    }
    ASSERT_GE(waiting, 0);
    ASSERT_GT(detected, waiting);
    // The record (W 10, P 1, A 0, X 20) waits at most 20 frames; an end found
    // at the peak lies W - 1 - P = 8 frames back, a wait that ran out reports -1.
    EXPECT_LE(detected - waiting, 21);
    EXPECT_TRUE(offset == 8 || offset == -1) << offset;
    RecordProperty("keyword_end", std::to_string(detected - waiting) + " " + std::to_string(offset));
}

TEST(EngineF, RejectionIsHandedOutAsFourAndHeld) {
    // Noise with a burst and no keyword: the end of speech rejects.
    FloatEngine fe(plain_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION);
    ASSERT_EQ(fe.init(), 0);
    const auto st = fe.run(tsm_test::detecting_signal(ToneOrder::Reversed, Timbre::Square, 41));
    const int hop = first_hop_with(st, VOICE_WAKEUP_STATUS_REJECTED);
    ASSERT_GE(hop, 0);
    for (size_t i = static_cast<size_t>(hop); i < st.size(); ++i) ASSERT_EQ(st[i], 4) << i;
}

TEST(EngineF, UserVerificationDecidesOnThePair) {
    struct Case {
        Timbre timbre;
        int want;
    };
    for (const Case c : {Case{Timbre::Square, VOICE_WAKEUP_STATUS_DETECTED}, Case{Timbre::Sine, VOICE_WAKEUP_STATUS_REJECTED}}) {
        FloatEngine fe(user_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION | VOICE_WAKEUP_MODE_USER_VERIFICATION, 50);
        ASSERT_EQ(fe.init(), 0);
        ASSERT_EQ(fe.param.num_entries, 2);
        const auto st = fe.run(tsm_test::detecting_signal(ToneOrder::Forward, c.timbre, 51));
        int decided = -1;
        for (int s : st)
            if (s == 2 || s == 4) {
                decided = s;
                break;
            }
        EXPECT_EQ(decided, c.want) << static_cast<int>(c.timbre);
    }
}

TEST(EngineF, InitRefusals) {
    {
        FloatEngine fe(plain_fex(), 0);
        EXPECT_EQ(fe.init(), 1);  // mode 0
    }
    {
        // All keywords inactive, the one pair active.
        FloatEngine fe(user_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION | VOICE_WAKEUP_MODE_USER_VERIFICATION);
        fe.flags = {0, 1};
        EXPECT_EQ(fe.init(), 1);
        fe.flags = {1, 0};
        EXPECT_EQ(fe.init(), 0);
    }
    {
        // A version-5 model, a wrong entry count, null records.
        FloatEngine fe(plain_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION);
        _VoiceWakeupMultiKWParamType_f v5 = fe.param;
        v5.model_data = plain_model().file.data();
        v5.model_size = static_cast<uint32_t>(plain_model().file.size());
        uint32_t size = 123;
        EXPECT_EQ(VoiceWakeupMultiKW_get_size_f(&v5, &size), 6);
        EXPECT_EQ(size, 0u);
        std::vector<uint64_t> buf(4096);
        EXPECT_EQ(VoiceWakeupMultiKW_init_f(fe.data.get(), &v5, buf.data()), 6);
        fe.param.num_entries = 2;
        EXPECT_EQ(fe.init(), 1);
        fe.param.num_entries = 1;
        EXPECT_EQ(VoiceWakeupMultiKW_init_f(nullptr, &fe.param, buf.data()), 1);
        EXPECT_EQ(VoiceWakeupMultiKW_init_f(fe.data.get(), &fe.param, nullptr), 1);
        // A model at an address that is not 4-byte aligned is refused.
        std::vector<uint8_t> shifted(plain_fex().size() + 1);
        memcpy(shifted.data() + 1, plain_fex().data(), plain_fex().size());
        _VoiceWakeupMultiKWParamType_f odd = fe.param;
        odd.model_data = shifted.data() + 1;
        EXPECT_EQ(VoiceWakeupMultiKW_get_size_f(&odd, &size), 6);
    }
    {
        // An engine whose init failed refuses every later call.
        FloatEngine fe(plain_fex(), 0);
        ASSERT_EQ(fe.init(), 1);
        int16_t pcm[kHop] = {0};
        EXPECT_EQ(VoiceWakeupMultiKW_process_f(fe.data.get(), pcm, kHop), 1);
        EXPECT_EQ(VoiceWakeupMultiKW_reinit_f(fe.data.get(), &fe.param), 1);
    }
}

TEST(EngineF, InputBufferingAndFlush) {
    FloatEngine fe(plain_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION);
    ASSERT_EQ(fe.init(), 0);
    std::vector<int16_t> pcm(kHop, 100);
    _VoiceWakeupMultiKWDataType_f* d = fe.data.get();
    EXPECT_EQ(VoiceWakeupMultiKW_process_f(d, nullptr, 5), 1);
    EXPECT_EQ(VoiceWakeupMultiKW_process_f(d, pcm.data(), 0), 5);
    EXPECT_EQ(VoiceWakeupMultiKW_process_f(d, pcm.data(), -3), 5);
    EXPECT_EQ(VoiceWakeupMultiKW_process_f(d, pcm.data(), 100), 2);
    EXPECT_EQ(d->buffered, 100);
    EXPECT_EQ(VoiceWakeupMultiKW_process_f(d, pcm.data(), 100), 2);  // 60 used, 40 dropped
    EXPECT_EQ(d->buffered, 0);
    // Nothing in the normaliser yet: a flush has no frame.
    EXPECT_EQ(VoiceWakeupMultiKW_process_f(d, nullptr, 0), 1);
    // Keyword detection switched off by a reinit: neither module runs.
    fe.param.mode = VOICE_WAKEUP_MODE_KEEP_STATE;
    ASSERT_EQ(VoiceWakeupMultiKW_reinit_f(d, &fe.param), 0);
    EXPECT_EQ(VoiceWakeupMultiKW_process_f(d, pcm.data(), kHop), 8);
}

TEST(EngineF, QueriesAndLevels) {
    FloatEngine fe(plain_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION);
    uint32_t cycles = 0;
    EXPECT_EQ(VoiceWakeupMultiKW_compute_peak_cycles_per_frame_f(&fe.param, &cycles), 0);
    EXPECT_GT(cycles, 10000u);
    EXPECT_NE(cycles, 0xFFFFFFFFu);
    // Every term of the estimate, on the writer's two-keyword model converted
    // (M = 2): S 6, F 2, N 7, G 10, A 1, h 1, sum of (maximum - |minimum|)
    // durations 14, and 5 predecessors counted.
    const std::vector<uint8_t> writer = convert(v5w::write(v5w::make_model(2, 1)).bytes);
    FloatEngine full(writer, VOICE_WAKEUP_MODE_KEYWORD_DETECTION);
    ASSERT_EQ(VoiceWakeupMultiKW_compute_peak_cycles_per_frame_f(&full.param, &cycles), 0);
    const uint32_t raw = 12000u + 12u * 1u * 8u + 2u * (19u * 6u + 19734u * 1u + 24u * 14u + 6u * 5u + 23170u) +
                         1u * (186u * 10u + 12u * 1u);
    EXPECT_EQ(cycles, raw + raw / 10u);
    _VoiceWakeupMultiKWParamType_f bad = fe.param;
    bad.model_size = 8;
    EXPECT_EQ(VoiceWakeupMultiKW_compute_peak_cycles_per_frame_f(&bad, &cycles), 1);
    EXPECT_EQ(cycles, 0xFFFFFFFFu);
    uint16_t K = 9, A = 9;
    EXPECT_EQ(VoiceWakeupMultiKW_get_num_models_f(&bad, &K, &A), 6);
    EXPECT_EQ(K + A, 0);
    // The model's keyword-end record is (W 10, level 20, P 1, A 0, X 20).
    int32_t delay = -1;
    fe.param.keyword_end_mask = 1;
    EXPECT_EQ(VoiceWakeupMultiKW_get_max_num_frame_delays_in_keyword_end_discovery_f(&fe.param, &delay), 0);
    EXPECT_EQ(delay, 13);
    fe.param.keyword_end_mask = 0;
    EXPECT_EQ(VoiceWakeupMultiKW_get_max_num_frame_delays_in_keyword_end_discovery_f(&fe.param, &delay), 0);
    EXPECT_EQ(delay, 0);
    // Sizes: user verification adds its module, and 8 bytes per pair.
    FloatEngine kw(user_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION);
    FloatEngine both(user_fex(), VOICE_WAKEUP_MODE_KEYWORD_DETECTION | VOICE_WAKEUP_MODE_USER_VERIFICATION);
    uint32_t s1 = 0, s2 = 0;
    ASSERT_EQ(VoiceWakeupMultiKW_get_size_f(&kw.param, &s1), 0);
    ASSERT_EQ(VoiceWakeupMultiKW_get_size_f(&both.param, &s2), 0);
    EXPECT_GT(s2, s1);
    EXPECT_GT(s1, VOICE_WAKEUP_FRONT_END_BYTES_F);

    // Levels: the largest index whose threshold is not greater than the
    // score, with the tolerance; 0 when none.
    const float table[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    int32_t level = -1;
    VoiceWakeupMultiKW_convert_confidence_level_f(table, 4, &level, 0.3f);
    EXPECT_EQ(level, 2);
    VoiceWakeupMultiKW_convert_confidence_level_f(table, 4, &level, 0.3f - 1e-8f);
    EXPECT_EQ(level, 2);  // within the tolerance of 0.3
    VoiceWakeupMultiKW_convert_confidence_level_f(table, 4, &level, 0.05f);
    EXPECT_EQ(level, 0);
    VoiceWakeupMultiKW_convert_confidence_level_f(table, 4, &level, 9.0f);
    EXPECT_EQ(level, 3);
}

}  // namespace
