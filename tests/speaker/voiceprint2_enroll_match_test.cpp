// Speaker enrollment and matching: set-up codes and sizes, recording limits,
// MAP adaptation, the written user model, score fusion and decisions, and a
// synthetic voice that scores above another voice against its model.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "speaker/voiceprint2_builtin.h"
#include "speaker/voiceprint2_enroll.h"
#include "speaker/voiceprint2_match.h"
#include "speaker/voiceprint2_util.h"
#include "support/signal_synth.h"
#include "support/speech_fixture.h"

namespace {

// A voice: a harmonic word at f0 (moved a little by the seed) between
// quarter-second pauses, over a noise floor.
std::vector<int16_t> voice(double f0, size_t word, uint64_t seed) {
    // The seed moves the pitch by 0 to 4 percent: 120 Hz becomes 121.2, 122.4 and 123.6 for seeds
    // 1 to 3, and 124.8 for seed 9. It also seeds the noise floor, so equal arguments give an
    // equal recording.
    const std::vector<int16_t> w = tsm_test::synth_word(f0 * (1.0 + 0.01 * double(seed % 5)), 9000.0, word);
    std::vector<int16_t> x(4000, 0);
    x.insert(x.end(), w.begin(), w.end());
    x.resize(x.size() + 4000, 0);
    return tsm_test::with_noise_floor(x, 40.0, seed);
}

// Runs the two-step set-up: a first init without a buffer reports the size needed, a second one
// gets the buffer. Parameters and buffer are members because data is initialised with their
// addresses and must not outlive them.
struct Enroller {
    explicit Enroller(const Vop2EnrollParamType* p = nullptr, uint64_t ubmSize = 0) {
        Vop2EnrollParamType defaults;
        Voiceprint2_enroll_load_default_param(&defaults);
        // This copies the structure but not what its pointers refer to, so a caller's UBM bytes
        // have to stay alive as long as this object.
        param = p != nullptr ? *p : defaults;
        data.reset(new Vop2EnrollDataType());
        uint32_t size = 0;
        result = Voiceprint2_enroll_init_n(data.get(), &param, ubmSize, nullptr, &size);
        if (result != VOP2_OK) return;
        // Words of 8 bytes give the working memory 8-byte alignment. The + 1 covers a size that is
        // not a multiple of 8: 6980496 bytes become 872563 words, 6980504 bytes.
        buffer.assign(size / 8 + 1, 0);
        result = Voiceprint2_enroll_init_n(data.get(), &param, ubmSize, buffer.data(), &size);
        workSize = size;
    }
    // Feeds one whole recording and closes it. The returned code is that of the finalize call,
    // which is where recordings are accepted or refused.
    int32_t add(const std::vector<int16_t>& x) {
        Voiceprint2_enroll_process(data.get(), x.data(), int32_t(x.size()));
        return Voiceprint2_enroll_finalize_one_recording(data.get());
    }
    std::vector<uint8_t> model() {
        uint32_t size = 0;
        Voiceprint2_enroll_model_get_buffersize(data.get(), &size);
        std::vector<uint8_t> m(size);
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns something.
        EXPECT_EQ(Voiceprint2_enroll_model_serialize(data.get(), m.data()), VOP2_OK);
        return m;
    }
    Vop2EnrollParamType param;
    std::unique_ptr<Vop2EnrollDataType> data;
    std::vector<uint64_t> buffer;
    // A value that stands out from the result codes, so an init that never ran cannot pass for
    // VOP2_OK.
    int32_t result = -100;
    uint32_t workSize = 0;
};

// Same two-step set-up as for enrollment. The parameter block is local to the constructor, and one
// test passes a temporary model, so later scoring relies on what init has put into the buffer.
struct Matcher {
    explicit Matcher(const std::vector<uint8_t>& model) {
        Vop2MatchParamType p = {16000, uint32_t(model.size()), model.data()};
        data.reset(new Vop2MatchDataType());
        uint32_t size = 0;
        result = Voiceprint2_match_init(data.get(), &p, nullptr, &size);
        if (result != VOP2_OK) return;
        workSize = size;
        buffer.assign(size / 8 + 1, 0);
        // The size pointer may be null once a buffer is given.
        result = Voiceprint2_match_init(data.get(), &p, buffer.data(), nullptr);
    }
    // Starts with reinit so that one Matcher can score several utterances independently. It
    // returns the raw speaker score, before threshold and fusion.
    float score(const std::vector<int16_t>& x) {
        EXPECT_EQ(Voiceprint2_match_reinit(data.get()), VOP2_OK);
        EXPECT_EQ(Voiceprint2_match_process(data.get(), x.data(), int32_t(x.size())), VOP2_OK);
        EXPECT_EQ(Voiceprint2_match_finalize(data.get()), VOP2_OK);
        return data->svScore;
    }
    std::unique_ptr<Vop2MatchDataType> data;
    std::vector<uint64_t> buffer;
    int32_t result = -100;
    uint32_t workSize = 0;
};

// A bare container of two Gaussians in 60 dimensions; the second lies so far
// away that no feature ever reaches it.
std::vector<uint8_t> two_gaussians() {
    const uint32_t G = 2, D = 60;
    std::vector<uint8_t> b(Voiceprint2_gmm_container_size(G, D), 0);
    const uint32_t head[4] = {VOP2_TAG_GMM, G, D, 0};
    for (int i = 0; i < 4; ++i) vop2::wr_u32(b.data() + 4 * i, head[i]);
    // After the 16-byte head come the means and the iota values, G * D floats each, then three
    // runs of G floats. With G = 2 and D = 60 that puts the means at byte 16, iota at 496 and the
    // three runs at 976, 984 and 992.
    uint8_t* mu = b.data() + 16;
    uint8_t* iota = mu + 4 * G * D;
    uint8_t* c = iota + 4 * G * D;
    for (uint32_t i = 0; i < G * D; ++i) {
        vop2::wr_f32(mu + 4 * i, i < D ? 0.0f : 1000.0f);
        vop2::wr_f32(iota + 4 * i, 1.0f);
    }
    // Log of the normalising factor of a unit Gaussian, -(60 / 2) * ln(2 pi), about -55.1. Its
    // exponential, near 1e-24, still fits a float.
    const float logC = -30.0f * logf(2.0f * float(M_PI));
    for (uint32_t g = 0; g < G; ++g) {
        vop2::wr_f32(c + 4 * g, expf(logC));
        vop2::wr_f32(c + 8 + 4 * g, 0.5f);  // W
        // -e / 2 is the log of weight times density at the zero vector, so the sum of mean squared
        // times iota is folded in beforehand. For the far Gaussian that sum is 60 * 1000^2 = 6e7;
        // for the near one it is 0.
        const float e = (g == 0 ? 0.0f : 60.0f * 1e6f) - 2.0f * logf(0.5f) - 2.0f * logC;
        vop2::wr_f32(c + 16 + 4 * g, e);
    }
    return b;
}

Vop2EnrollParamType params_with_ubm(const std::vector<uint8_t>& ubm) {
    Vop2EnrollParamType p;
    Voiceprint2_enroll_load_default_param(&p);
    // Only the address is stored, so the container must outlive the returned parameters.
    p.ubm = ubm.data();
    return p;
}

// Enrollment over the two-Gaussian container.
struct TwoGaussianEnrollment {
    // Order matters: members are initialised as declared, and param points into bare while e is
    // set up from param. Moving a member up would hand out bytes that do not exist yet.
    std::vector<uint8_t> bare = two_gaussians();
    Vop2EnrollParamType param = params_with_ubm(bare);
    Enroller e{&param, bare.size()};
};

TEST(Voiceprint2Enroll, SetUpCodesAndSizes) {
    Enroller e;
    ASSERT_EQ(e.result, VOP2_OK);
    // The sizes with the built-in background model. Callers allocate by them, so a change in
    // layout shows up here.
    EXPECT_EQ(e.workSize, 6980496u);
    uint32_t size = 0;
    EXPECT_EQ(Voiceprint2_enroll_model_get_buffersize(e.data.get(), &size), VOP2_OK);
    EXPECT_EQ(size, 909108u);

    Vop2EnrollParamType p;
    Voiceprint2_enroll_load_default_param(&p);
    EXPECT_EQ(p.flag, 1u);
    Vop2EnrollDataType d;
    p.ubm = nullptr;
    EXPECT_EQ(Voiceprint2_enroll_init(&d, &p, nullptr, &size), VOP2_ERR_NULL);
    // Defaults are loaded again so that the missing impostor data is the sole cause of the next
    // refusal.
    Voiceprint2_enroll_load_default_param(&p);
    p.imposter = nullptr;
    EXPECT_EQ(Voiceprint2_enroll_init(&d, &p, nullptr, &size), VOP2_ERR_NULL);

    // A bare container serves as the UBM; one with a bad dimension does not.
    std::vector<uint8_t> bare = two_gaussians();
    p = params_with_ubm(bare);
    EXPECT_EQ(Voiceprint2_enroll_init_n(&d, &p, bare.size(), nullptr, &size), VOP2_OK);
    EXPECT_EQ(d.ubm.gmm.numGaussians, 2u);
    EXPECT_EQ(Voiceprint2_enroll_init_n(&d, &p, bare.size() - 1, nullptr, &size), VOP2_ERR_CONTAINER);
    // Byte 8 of the container is the dimension. p.ubm points into bare, so overwriting it here
    // changes what the next init sees without rebuilding the parameters.
    vop2::wr_u32(bare.data() + 8, 59);
    EXPECT_EQ(Voiceprint2_enroll_init_n(&d, &p, bare.size(), nullptr, &size), VOP2_ERR_CONTAINER);
    vop2::wr_u32(bare.data() + 8, 0);
    EXPECT_EQ(Voiceprint2_enroll_init_n(&d, &p, bare.size(), nullptr, &size), VOP2_ERR_CONTAINER);
}

TEST(Voiceprint2Enroll, UnusableRecordingsGive101) {
    Enroller e;
    ASSERT_EQ(e.result, VOP2_OK);
    EXPECT_EQ(e.add(std::vector<int16_t>(16000, 0)), VOP2_ERR_RECORDING);  // dropped by the onset check
    EXPECT_EQ(e.add(tsm_test::synth_noise(100.0, 511, 1)), VOP2_ERR_RECORDING);  // no frame
    EXPECT_EQ(e.add(tsm_test::synth_noise(100.0, 6 * 256, 1)), VOP2_ERR_RECORDING);  // no speech frame
    // Refusals must not use up any of the limited recording slots, nor add statistics.
    EXPECT_EQ(e.data->numRecordings, 0);
    EXPECT_EQ(e.data->numSets, 0);
}

// A refused recording leaves nothing behind: the next one is taken alone,
// not appended to it.
TEST(Voiceprint2Enroll, ARecordingAfterA101StandsAlone) {
    // The control run: this recording enrolled with nothing before it. The later runs must match
    // it exactly, since leftover samples would add frames and so change occupancy and model.
    const std::vector<int16_t> x = voice(140.0, 8000, 3);
    TwoGaussianEnrollment alone;
    ASSERT_EQ(alone.e.result, VOP2_OK);
    ASSERT_EQ(alone.e.add(x), VOP2_OK);
    // Three sets of two Gaussians make 6 values. They are copied before the model is written,
    // because adaptation overwrites occupancy in place.
    const std::vector<float> occupancy(alone.e.data->occupancy, alone.e.data->occupancy + 6);
    const std::vector<uint8_t> model = alone.e.model();
    const std::vector<std::vector<int16_t>> refused = {
        std::vector<int16_t>(16000, 0), tsm_test::synth_noise(100.0, 511, 1), tsm_test::synth_noise(100.0, 6 * 256, 1)};
    for (size_t k = 0; k < refused.size(); ++k) {
        TwoGaussianEnrollment t;
        ASSERT_EQ(t.e.result, VOP2_OK);
        ASSERT_EQ(t.e.add(refused[k]), VOP2_ERR_RECORDING) << k;
        ASSERT_EQ(t.e.add(x), VOP2_OK) << k;
        EXPECT_EQ(t.e.data->numSets, 3) << k;
        EXPECT_EQ(std::vector<float>(t.e.data->occupancy, t.e.data->occupancy + 6), occupancy) << k;
        EXPECT_EQ(t.e.model(), model) << k;
    }
}

TEST(Voiceprint2Enroll, AtMostElevenRecordings) {
    TwoGaussianEnrollment t;
    Enroller& e = t.e;
    ASSERT_EQ(e.result, VOP2_OK);
    const std::vector<int16_t> x = voice(140.0, 8000, 3);
    for (int i = 0; i < 11; ++i) ASSERT_EQ(e.add(x), VOP2_OK) << i;
    // A recording contributes three sets, so 11 recordings give 33.
    EXPECT_EQ(e.data->numSets, 33);
    EXPECT_EQ(e.add(x), VOP2_ERR_TOO_MANY);
    // The second spelling of the finalize call has to enforce the same limit.
    EXPECT_EQ(Voiceprint2_enroll_finilize_one_recording(e.data.get()), VOP2_ERR_TOO_MANY);
    EXPECT_EQ(Voiceprint2_enroll_reinit(e.data.get()), VOP2_OK);
    EXPECT_EQ(e.data->numRecordings, 0);
}

TEST(Voiceprint2Enroll, AdaptationFromOneRecording) {
    TwoGaussianEnrollment t;
    Enroller& e = t.e;
    ASSERT_EQ(e.result, VOP2_OK);
    ASSERT_EQ(e.add(voice(140.0, 12000, 4)), VOP2_OK);
    EXPECT_EQ(e.data->numRecordings, 1);
    EXPECT_EQ(e.data->numSets, 3);
    // Every frame of all three sets falls to Gaussian 0.
    float frames = 0.0f;
    // Occupancy is indexed by set * 2 + Gaussian, and firstOrder by set and then Gaussian * 60 +
    // dimension.
    for (int s = 0; s < 3; ++s) {
        EXPECT_GT(e.data->occupancy[s * 2], 0.0f) << s;
        EXPECT_EQ(e.data->occupancy[s * 2 + 1], 0.0f) << s;
        frames += e.data->occupancy[s * 2];
    }
    // The sums over the sets are taken before adaptation, which puts its result into set 0 and so
    // destroys that set's statistics.
    std::vector<float> mean0(60, 0.0f);
    for (int s = 0; s < 3; ++s)
        for (int d = 0; d < 60; ++d) mean0[d] += e.data->firstOrder[s][d];
    ASSERT_EQ(Voiceprint2_enroll_map_adaptation(e.data.get()), VOP2_OK);
    // Weight of the data against the prior mean, with a relevance factor of 1: 99 frames would
    // give 0.99. The prior mean of Gaussian 0 is zero, so alpha times the data mean is the entire
    // expected value.
    const float alpha = frames / (frames + 1.0f);
    for (int d = 0; d < 60; ++d) EXPECT_NEAR(e.data->firstOrder[0][d], alpha * mean0[d] / frames, 1e-4f) << d;
    // The unreached Gaussian keeps its mean exactly and its UBM weight.
    for (int d = 0; d < 60; ++d) EXPECT_EQ(e.data->firstOrder[0][60 + d], 1000.0f);
    // The UBM weight plus twice the share of frames, with 1e-8 standing in for an occupancy of
    // zero. That gives about 2.5 and 0.5, which normalise to 0.833 and 0.167.
    const float w0 = 0.5f + 2.0f * frames / frames, w1 = 0.5f + 2.0f * 1e-8f / frames;
    EXPECT_NEAR(e.data->occupancy[0], w0 / (w0 + w1), 1e-6f);
    EXPECT_NEAR(e.data->occupancy[1], w1 / (w0 + w1), 1e-6f);
    // Adaptation runs once.
    const float kept = e.data->occupancy[0];
    // A second run would take the adapted means and weights for sums and counts, so it must leave
    // them alone.
    ASSERT_EQ(Voiceprint2_enroll_map_adaptation(e.data.get()), VOP2_OK);
    EXPECT_EQ(e.data->occupancy[0], kept);
}

TEST(Voiceprint2Enroll, WrittenModelDecodesAndRefusesShortBuffers) {
    Enroller e;
    ASSERT_EQ(e.result, VOP2_OK);
    ASSERT_EQ(e.add(voice(140.0, 12000, 5)), VOP2_OK);
    // One byte less than the model needs. The fill value shows that the refusal comes before the
    // first byte is written.
    std::vector<uint8_t> small(909107, 0xCD);
    EXPECT_EQ(Voiceprint2_enroll_model_serialize_n(e.data.get(), small.data(), small.size()), VOP2_ERR_NOT_READY);
    EXPECT_EQ(small[0], 0xCD);
    uint32_t size = 0;
    // Without a buffer this call reports the size and writes no model.
    EXPECT_EQ(Voiceprint2_model_serialize(e.data.get(), nullptr, &size), VOP2_OK);
    EXPECT_EQ(size, 909108u);
    const std::vector<uint8_t> m = e.model();
    Vop2UserModelType um;
    ASSERT_EQ(Voiceprint2_model_decode_user_model_n(m.data(), m.size(), &um), VOP2_OK);
    EXPECT_EQ(um.numRecordings, 1u);
    EXPECT_EQ(um.header.version, 220u);
    double w = 0;
    // The adapted weights must still form a distribution over the 256 Gaussians; the tolerance
    // covers the accumulated float rounding.
    for (uint32_t g = 0; g < 256; ++g) w += vop2::rd_f32(um.gmm.weights, g);
    EXPECT_NEAR(w, 1.0, 1e-4);
}

// Enrollment is costly, so the model is made once and shared by the tests of this suite. A test
// that wants to alter its bytes must work on a copy.
class Voiceprint2Match : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Enroller e;
        ASSERT_EQ(e.result, VOP2_OK);
        for (uint64_t seed = 1; seed <= 3; ++seed) ASSERT_EQ(e.add(voice(120.0, 16000, seed)), VOP2_OK);
        model_ = new std::vector<uint8_t>(e.model());
    }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    static std::vector<uint8_t>* model_;
};
std::vector<uint8_t>* Voiceprint2Match::model_ = nullptr;

TEST_F(Voiceprint2Match, SetUpCodesAndSize) {
    Matcher m(*model_);
    ASSERT_EQ(m.result, VOP2_OK);
    EXPECT_EQ(m.workSize, 2306180u);
    EXPECT_EQ(m.data->threshold, 50.0f);
    EXPECT_EQ(m.data->weight, 1.0f);  // version 220
    EXPECT_EQ(m.data->offset, -2.5f);
    EXPECT_EQ(m.data->scale, 20.0f);

    Vop2MatchDataType d;
    EXPECT_EQ(Voiceprint2_match_init(&d, nullptr, nullptr, nullptr), VOP2_ERR_NULL);
    std::vector<uint8_t> bad = *model_;
    // One flipped bit in the first byte is enough to spoil the tag at the start of the model.
    bad[0] ^= 1;
    Vop2MatchParamType p = {16000, uint32_t(bad.size()), bad.data()};
    EXPECT_EQ(Voiceprint2_match_init(&d, &p, nullptr, nullptr), VOP2_ERR_MAGIC);
    p = {16000, uint32_t(model_->size() - 1), model_->data()};
    EXPECT_EQ(Voiceprint2_match_init(&d, &p, nullptr, nullptr), VOP2_ERR_CONTAINER);

    // Before an init with a buffer everything but set_param refuses with 2.
    Vop2MatchDataType idle;
    // The zeroed structure is what stands for "not initialised"; without it the calls below would
    // read indeterminate fields.
    memset(&idle, 0, sizeof idle);
    Vop2MatchResultType r;
    const float th = 1.0f;
    const int16_t x[4] = {1, 2, 3, 4};
    EXPECT_EQ(Voiceprint2_match_reinit(&idle), VOP2_ERR_NOT_READY);
    EXPECT_EQ(Voiceprint2_match_process(&idle, x, 4), VOP2_ERR_NOT_READY);
    EXPECT_EQ(Voiceprint2_match_finalize(&idle), VOP2_ERR_NOT_READY);
    EXPECT_EQ(Voiceprint2_match_getresult(&idle, &r), VOP2_ERR_NOT_READY);
    EXPECT_EQ(Voiceprint2_match_set_ozm_uv_score(&idle, 1.0f), VOP2_ERR_NOT_READY);
    EXPECT_EQ(Voiceprint2_match_set_threshold_config(&idle, &th), VOP2_ERR_NOT_READY);
    EXPECT_EQ(Voiceprint2_match_set_param(&idle, 0, 2.0f), VOP2_OK);
}

TEST_F(Voiceprint2Match, Version200ModelsTakeTheirOwnConstantsAndHalfTheSnr) {
    std::vector<uint8_t> old = *model_;
    // The version is the second 32-bit word of the model. Changing it alone keeps the Gaussians
    // identical, so differences in score come from the version's constants.
    vop2::wr_u32(old.data() + 4, 200);
    Matcher m(old), n(*model_);
    ASSERT_EQ(m.result, VOP2_OK);
    EXPECT_EQ(m.data->weight, 0.5f);
    EXPECT_EQ(m.data->offset, -3.0f);
    EXPECT_EQ(m.data->scale, 30.0f);
    const std::vector<int16_t> x = voice(120.0, 16000, 8);
    const float s200 = m.score(x), s220 = n.score(x);
    // The score subtracts weight * snr. With weights 0.5 and 1.0 the older version loses half as
    // much and ends up higher by 0.5 * snr.
    EXPECT_NEAR(s200 - s220, 0.5f * n.data->snr, 1e-3f);
}

TEST_F(Voiceprint2Match, FusionAndDecision) {
    Matcher m(*model_);
    ASSERT_EQ(m.result, VOP2_OK);
    Vop2MatchResultType r;
    m.data->lastFrames = 1;  // stands for a finalize that scored the utterance
    m.data->svScore = 10.0f;
    ASSERT_EQ(Voiceprint2_match_getresult(m.data.get(), &r), VOP2_OK);
    // -1024 marks that no second score has been set. The decision then compares the speaker score
    // itself with the threshold of 50, and equality accepts, as the next step shows.
    EXPECT_EQ(r.fusedScore, -1024.0f);
    EXPECT_EQ(r.decision, 0u);  // 10 < 50
    m.data->svScore = 50.0f;
    ASSERT_EQ(Voiceprint2_match_getresult(m.data.get(), &r), VOP2_OK);
    EXPECT_EQ(r.decision, 1u);
    EXPECT_EQ(r.decision2, 1u);

    m.data->svScore = 10.0f;
    // Setting a score, even 0, switches to fusion: the decision now follows the fused score. The
    // utterance just rejected with 10 is accepted, because 50 reaches the threshold.
    EXPECT_EQ(Voiceprint2_match_set_ozm_uv_score(m.data.get(), 0.0f), VOP2_OK);
    ASSERT_EQ(Voiceprint2_match_getresult(m.data.get(), &r), VOP2_OK);
    EXPECT_FLOAT_EQ(r.fusedScore, 50.0f);  // 20 * (-2.5 + 0.5 * 10)
    EXPECT_EQ(r.svScore, 10.0f);
    EXPECT_EQ(r.decision, 1u);

    // Index 3 changes nothing; index 1 moves the offset.
    EXPECT_EQ(Voiceprint2_match_set_param(m.data.get(), 3, 99.0f), VOP2_OK);
    ASSERT_EQ(Voiceprint2_match_getresult(m.data.get(), &r), VOP2_OK);
    EXPECT_FLOAT_EQ(r.fusedScore, 50.0f);
    EXPECT_EQ(Voiceprint2_match_set_param(m.data.get(), 1, -3.0f), VOP2_OK);
    ASSERT_EQ(Voiceprint2_match_getresult(m.data.get(), &r), VOP2_OK);
    // 20 * (-3 + 0.5 * 10) = 40, now below the threshold of 50.
    EXPECT_FLOAT_EQ(r.fusedScore, 40.0f);
    EXPECT_EQ(r.decision, 0u);

    // The range is inclusive at both ends, and NAN is refused as well. A refused value leaves the
    // threshold in force, and the last case sets it to 40.
    struct Case {
        float threshold;
        int32_t result;
    } cases[] = {{-32768.0f, VOP2_OK}, {32767.0f, VOP2_OK}, {-32769.0f, VOP2_ERR_NOT_READY},
                 {32768.0f, VOP2_ERR_NOT_READY}, {NAN, VOP2_ERR_NOT_READY}, {40.0f, VOP2_OK}};
    for (const Case& c : cases) EXPECT_EQ(Voiceprint2_match_set_threshold_config(m.data.get(), &c.threshold), c.result);
    EXPECT_EQ(m.data->threshold, 40.0f);
    // A new threshold takes effect on the stored decision once it is updated; the fused score is
    // still 40 and just reaches it.
    Voiceprint2_match_update_decision(m.data.get());
    EXPECT_EQ(m.data->decision, 1u);
    // A score that is not a number is rejected.
    m.data->uvSet = 0;
    m.data->svScore = NAN;
    Voiceprint2_match_update_decision(m.data.get());
    EXPECT_EQ(m.data->decision, 0u);
}

TEST_F(Voiceprint2Match, TheEnrolledVoiceScoresAboveAnother) {
    Matcher m(*model_);
    ASSERT_EQ(m.result, VOP2_OK);
    const float same = m.score(voice(120.0, 16000, 9));
    EXPECT_TRUE(isfinite(same));
    EXPECT_NE(m.data->impostorScore, 0.0f);
    // The seed is the same as for the first voice, so the two recordings differ in pitch alone:
    // 239.2 Hz against 124.8 Hz, with the enrolled ones between 121.2 and 123.6.
    const float other = m.score(voice(230.0, 16000, 9));
    EXPECT_GT(same, other);

    // A second finalize without new audio keeps the scores.
    const float kept = m.data->svScore;
    EXPECT_EQ(Voiceprint2_match_finalize(m.data.get()), VOP2_OK);
    EXPECT_EQ(m.data->svScore, kept);
    // No frame and no speech come from the extractor.
    EXPECT_EQ(Voiceprint2_match_reinit(m.data.get()), VOP2_OK);
    EXPECT_EQ(Voiceprint2_match_finalize(m.data.get()), VOP2_ERR_NO_FRAME);
}

// An utterance that fails to score never inherits the previous accept: after
// reinit the result rejects until a finalize succeeds.
TEST_F(Voiceprint2Match, AFailedUtteranceIsRejectedNotTheLastResult) {
    Matcher m(*model_);
    ASSERT_EQ(m.result, VOP2_OK);
    // A threshold of 0 makes the check strict: if a failed utterance left a score of 0 it would be
    // accepted, so the score has to be NAN to be rejected.
    const float zero = 0.0f;
    ASSERT_EQ(Voiceprint2_match_set_threshold_config(m.data.get(), &zero), VOP2_OK);
    m.score(voice(120.0, 16000, 9));
    Vop2MatchResultType r;
    ASSERT_EQ(Voiceprint2_match_getresult(m.data.get(), &r), VOP2_OK);
    ASSERT_EQ(r.decision, 1u);

    // The second round adds a very high second score, which must not lift an utterance that was
    // never scored.
    for (bool withUv : {false, true}) {
        ASSERT_EQ(Voiceprint2_match_reinit(m.data.get()), VOP2_OK);
        EXPECT_TRUE(isnan(m.data->svScore));
        EXPECT_EQ(m.data->decision, 0u);
        const std::vector<int16_t> silence(32000, 0);
        ASSERT_EQ(Voiceprint2_match_process(m.data.get(), silence.data(), int32_t(silence.size())), VOP2_OK);
        EXPECT_EQ(Voiceprint2_match_finalize(m.data.get()), VOP2_ERR_NO_FRAME);
        if (withUv) Voiceprint2_match_set_ozm_uv_score(m.data.get(), 1000.0f);
        ASSERT_EQ(Voiceprint2_match_getresult(m.data.get(), &r), VOP2_OK);
        EXPECT_EQ(r.decision, 0u) << withUv;
        EXPECT_EQ(r.decision2, 0u) << withUv;
        EXPECT_TRUE(isnan(r.svScore)) << withUv;
        // Working the decision out again from the stored state must not turn the rejection into an
        // accept.
        Voiceprint2_match_update_decision(m.data.get());
        EXPECT_EQ(m.data->decision, 0u) << withUv;
    }
}

// The built-in background model is trained on synthetic speech: a voice
// enrolled from three espeak-ng renderings of a word scores its fourth
// rendering above two other voices saying the same word.
TEST(Voiceprint2BuiltIn, AnEnrolledSpeechVoiceScoresAboveOtherVoices) {
    Enroller e;
    ASSERT_EQ(e.result, VOP2_OK);
    // The fourth rendering, used for scoring below, is kept out of the enrollment.
    for (const char* name : {"computer_us_slow", "computer_us_fast", "computer_us_low"}) {
        const std::vector<int16_t> x = tsm_test::load_speech_fixture(name);
        ASSERT_FALSE(x.empty()) << name;
        ASSERT_EQ(e.add(x), VOP2_OK) << name;
    }
    Matcher m(e.model());
    ASSERT_EQ(m.result, VOP2_OK);
    const float own = m.score(tsm_test::load_speech_fixture("computer_us_high"));
    for (const char* other : {"computer_f", "computer_gb"}) {
        const float s = m.score(tsm_test::load_speech_fixture(other));
        // A margin of 5 points is required, not just the right order, so a model that barely
        // separates the voices fails.
        EXPECT_GT(own, s + 5.0f) << other << ": " << own << " against " << s;
    }
}

TEST(Voiceprint2Kth, SortsNPlusOneValues) {
    float a[5] = {5.0f, 1.0f, 4.0f, 2.0f, 3.0f};
    // The third argument is the last index, not a count, and k counts from 1. Sorting 5, 1, 4, 2
    // in place gives 1, 2, 4, 5, whose second value is 2; a[4] is outside the range and keeps its
    // 3. Callers lose the original order.
    EXPECT_EQ(kthSmallest(a, 0, 3, 2), 2.0f);  // sorts a[0..3]
    EXPECT_EQ(a[4], 3.0f);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(a[3], 5.0f);
    EXPECT_EQ(kthSmallest(a, 0, 4, 100), 5.0f);  // k clamped to the values
    // A last index of -1 means no values at all, and the result is 0.
    EXPECT_EQ(kthSmallest(a, 0, -1, 1), 0.0f);
    float x = 1.0f, y = 2.0f;
    swap(&x, &y);
    EXPECT_EQ(x, 2.0f);
}

}  // namespace
