/*
 * Checks how noise sets become noise profiles and how those profiles are mixed into recordings. A
 * set is written to the parameter store under keys derived from its name, createNoiseProfiles
 * turns it into profiles, and mixNoise picks a set by purpose, prints the SNR compensation and
 * appends the results. Expected mixes are computed by calling NoiseMixer::MixNoise directly, so
 * the tests cover selection, order and ratios rather than the mixing arithmetic. The store is a
 * process-wide singleton, so each test starts and ends by destroying it, and the tests that loop
 * over differing stored sets also destroy it between cases.
 */
#include "api/noise_profiles.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <limits>
#include <string>
#include <vector>

#include "model/noise_mixer.h"
#include "params/param_keys.h"
#include "params/param_parser.h"
#include "support/param_store.h"
#include "support/signal_synth.h"

namespace {

using sml::tavrik_noise_mix_purpose;

// Fetches the instance on each call instead of caching it, because tests destroy the singleton
// midway and then need the new one.
ParamParser* store() { return ParamParserSingleton::getInstance(); }

// Cuts the text at the size of the fixed buffer. A shorter text is followed by zeros from the
// memset, while one that fills the buffer exactly is left without a terminator, which the
// unterminated-name test relies on.
yrk::string_t str(const std::string& s) {
    yrk::string_t out;
    memset(out.data, 0, sizeof(out.data));
    memcpy(out.data, s.data(), s.size() < sizeof(out.data) ? s.size() : sizeof(out.data));
    return out;
}

yrk::vector<float> floats(const std::vector<float>& v) {
    yrk::vector<float> out;
    for (float x : v) out.push_back(x);
    return out;
}

std::vector<int16_t> noiseOf(size_t n, uint64_t seed) { return tsm_test::synth_noise(800.0, n, seed); }

TavrikUserRecording speech(size_t n, uint64_t seed) {
    std::vector<int16_t> pcm = tsm_test::with_noise_floor(tsm_test::synth_tone(440.0, 6000.0, n), 30.0, seed);
    return TavrikUserRecording(pcm.data(), static_cast<unsigned>(pcm.size()));
}

// Compares contents, not buffers, so a copy and its source count as equal. The lengths are
// compared first, which keeps memcmp within both buffers.
bool sameSamples(const TavrikUserRecording& a, const TavrikUserRecording& b) {
    if (a.getNumSamples() != b.getNumSamples()) return false;
    // Two empty recordings are equal without looking at their sample pointers, which memcmp must
    // not be given if they are null.
    return a.getNumSamples() == 0 || memcmp(a.getSamples(), b.getSamples(), a.getNumSamples() * sizeof(short)) == 0;
}

bool sameSamples(const TavrikUserRecording& a, const short* b, unsigned n) {
    return a.getNumSamples() == n && memcmp(a.getSamples(), b, n * sizeof(short)) == 0;
}

// Wraps raw samples as a recording, the form MixNoise takes. It also serves for noises read back
// from the store.
TavrikUserRecording builtin(const short* samples, unsigned n) { return TavrikUserRecording(samples, n); }

// A stored noise set: names, their ratio counts, samples and ratio lists.
struct StoredNoise {
    std::string name;
    std::vector<int16_t> samples;
    // The length of this list becomes the noise's entry in the count list, so a set written by
    // storeSet agrees with itself.
    std::vector<float> snrs;
};

// Writes a whole set under four kinds of key: the set name holds the noise names, each noise name
// holds its samples, and two suffixed names hold the counts and the ratios. For MY_SET with hall
// {6, 9.5} and fan {-3}, the counts are {2, 1} and MY_SET_snr_per_noise_0 holds {6, 9.5}. The
// helper returns void because ASSERT_EQ needs that, and a failed assertion leaves only this
// helper, not the calling test.
void storeSet(const std::string& set, const std::vector<StoredNoise>& noises) {
    std::vector<yrk::string_t> names;
    std::vector<int32_t> counts;
    for (size_t i = 0; i < noises.size(); ++i) {
        names.push_back(str(noises[i].name));
        counts.push_back(static_cast<int32_t>(noises[i].snrs.size()));
        ASSERT_EQ(0, store()->setInt16Array(noises[i].name.c_str(), noises[i].samples.data(),
                                            static_cast<unsigned>(noises[i].samples.size())));
        // The ratio key uses the noise's position in the set, not its name, so the order of the
        // names list decides which ratios belong to which noise.
        std::string ratios = set + "_snr_per_noise_" + std::to_string(i);
        ASSERT_EQ(0, store()->setFloatArray(ratios.c_str(), noises[i].snrs.data(),
                                            static_cast<unsigned>(noises[i].snrs.size())));
    }
    // With no noises this stores an array of zero entries, which the reader treats differently
    // from a key that was never stored.
    ASSERT_EQ(0, store()->setStringArray(set.c_str(), names.data(), static_cast<unsigned>(names.size())));
    std::string countsName = set + "_num_snr_per_noise";
    ASSERT_EQ(0, store()->setInt32Array(countsName.c_str(), counts.data(), static_cast<unsigned>(counts.size())));
}

using tsm_test::storeScalar;

class NoiseProfilesTest : public ::testing::Test {
protected:
    // Destroying the store on both sides of a test keeps its sets from reaching the next test,
    // where a leftover NOISE_FOR_ set would replace the built-in one.
    void SetUp() override { ParamParserSingleton::destroyInstance(); }
    void TearDown() override { ParamParserSingleton::destroyInstance(); }

    // Runs mixNoise and returns what it printed.
    std::string mix(int purpose, const yrk::vector<TavrikUserRecording>& inputs,
                    yrk::vector<TavrikUserRecording>& outputs, const std::vector<float>& snrs, int* rc) {
        ::testing::internal::CaptureStdout();
        *rc = sml::mixNoise(static_cast<tavrik_noise_mix_purpose>(purpose), inputs, outputs, floats(snrs));
        // Ends the capture begun above. Google Test allows one stdout capture at a time, so each
        // call has to close its own before the next begins.
        return ::testing::internal::GetCapturedStdout();
    }
};

// ---- built-in sets ----

TEST_F(NoiseProfilesTest, BuiltinSetsHoldTheirNoisesAndRatiosInOrder) {
    struct Expected {
        const short* samples;
        unsigned n;
        std::vector<float> snrs;
    };
    const Expected car = {sml::car_noise, TAVRIK_CAR_NOISE_SAMPLES, {}};
    const Expected music = {sml::music_noise, TAVRIK_MUSIC_NOISE_SAMPLES, {}};
    const Expected party = {sml::party_noise, TAVRIK_PARTY_NOISE_SAMPLES, {}};
    const Expected radio = {sml::radio_noise, TAVRIK_RADIO_NOISE_SAMPLES, {}};
    // Takes the entry by value, so the shared car, music, party and radio entries keep their empty
    // ratio lists and each case gets its own.
    auto with = [](Expected e, std::vector<float> s) { e.snrs = s; return e; };
    struct Case {
        const char* label;
        void (*load)(yrk::vector<TavrikNoiseProfile>&);
        std::vector<Expected> profiles;
    };
    const Case cases[] = {
        {"pdk", sml::loadDefaultPDKNoiseProfile,
         {with(car, {12, 24}), with(music, {12, 24}), with(party, {12, 24}), with(radio, {12, 24})}},
        {"udk", sml::loadDefaultUDKNoiseProfile, {with(party, {3, 12})}},
        {"udk keyword", sml::loadDefaultUDKKeywordNoiseProfile, {with(party, {5, 12})}},
        {"matching score", sml::loadDefaultMachingScoreNoiseProfile, {with(car, {0}), with(party, {3})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        yrk::vector<TavrikNoiseProfile> profiles;
        profiles.push_back(TavrikNoiseProfile());  // loaders append
        c.load(profiles);
        // Stops the test on a wrong size, since the loop below indexes profiles by the expected
        // count. The extra one is the placeholder, which is also why the loop reads at i + 1.
        ASSERT_EQ(c.profiles.size() + 1, profiles.size());
        for (size_t i = 0; i < c.profiles.size(); ++i) {
            const TavrikNoiseProfile& p = profiles[i + 1];
            EXPECT_TRUE(sameSamples(p.getNoise(), c.profiles[i].samples, c.profiles[i].n)) << i;
            EXPECT_NE(c.profiles[i].samples, p.getNoise().getSamples()) << "own copy " << i;
            // A count of one means no other recording shares this buffer, so changing or releasing
            // the profile cannot affect another.
            EXPECT_EQ(1u, p.getNoise().getRefCount()) << i;
            ASSERT_EQ(static_cast<int>(c.profiles[i].snrs.size()), p.getNumSnrs()) << i;
            for (int s = 0; s < p.getNumSnrs(); ++s) EXPECT_EQ(c.profiles[i].snrs[s], p.getSnr(s)) << i;
        }
    }
}

TEST_F(NoiseProfilesTest, BuiltinNoisesAreAudibleAndNotClipped) {
    struct Noise {
        const short* samples;
        unsigned n;
    };
    const Noise noises[] = {{sml::car_noise, TAVRIK_CAR_NOISE_SAMPLES},
                            {sml::music_noise, TAVRIK_MUSIC_NOISE_SAMPLES},
                            {sml::party_noise, TAVRIK_PARTY_NOISE_SAMPLES},
                            {sml::radio_noise, TAVRIK_RADIO_NOISE_SAMPLES}};
    for (const Noise& z : noises) {
        double rms = tsm_test::rms(z.samples, z.n);
        // The bounds are wide: they catch a silent or wildly loud table without tying the test to
        // exact sample data.
        EXPECT_GT(rms, 100.0);
        EXPECT_LT(rms, 8000.0);
        unsigned clipped = 0;
        // Each comparison adds 0 or 1, so this counts samples sitting at either end of the 16-bit
        // range. One such sample is enough to fail the noise.
        for (unsigned i = 0; i < z.n; ++i) clipped += z.samples[i] == 32767 || z.samples[i] == -32768;
        EXPECT_EQ(0u, clipped);
    }
}

// ---- reading a stored set ----

TEST_F(NoiseProfilesTest, StoredSetIsReadInOrderWithOwnCopies) {
    std::vector<StoredNoise> noises = {{"hall", noiseOf(3000, 1), {6.0f, 9.5f}}, {"fan", noiseOf(2000, 2), {-3.0f}}};
    storeSet("MY_SET", noises);
    yrk::vector<TavrikNoiseProfile> profiles;
    profiles.push_back(TavrikNoiseProfile());
    ASSERT_EQ(0, sml::createNoiseProfiles("MY_SET", profiles));
    ASSERT_EQ(3u, profiles.size());
    for (size_t i = 0; i < noises.size(); ++i) {
        const TavrikNoiseProfile& p = profiles[i + 1];
        // Reads the stored array itself, so its address can be compared as well as its contents:
        // the profile must hold equal samples in a different buffer.
        ParamArray<int16_t> stored = store()->getInt16Array(noises[i].name.c_str(), nullptr, 0);
        EXPECT_TRUE(sameSamples(p.getNoise(), stored.data, stored.count));
        EXPECT_NE(stored.data, p.getNoise().getSamples());
        ASSERT_EQ(static_cast<int>(noises[i].snrs.size()), p.getNumSnrs());
        for (int s = 0; s < p.getNumSnrs(); ++s) EXPECT_EQ(noises[i].snrs[s], p.getSnr(s));
    }
}

TEST_F(NoiseProfilesTest, EmptyStoredSetIsValidAndGivesNoProfiles) {
    storeSet("EMPTY_SET", {});
    yrk::vector<TavrikNoiseProfile> profiles;
    // Success with nothing appended is a distinct outcome from failure. In mixNoise an empty set
    // suppresses the noisy copies, whereas a failed read brings in the built-in set.
    EXPECT_EQ(0, sml::createNoiseProfiles("EMPTY_SET", profiles));
    EXPECT_EQ(0u, profiles.size());
}

TEST_F(NoiseProfilesTest, NoiseWithNoRatiosIsKept) {
    // The count is 0 and the ratio list is stored with zero entries, so the two agree. The noise
    // still becomes a profile, with its samples and no ratios.
    storeSet("S", {{"quiet", noiseOf(500, 3), {}}});
    yrk::vector<TavrikNoiseProfile> profiles;
    ASSERT_EQ(0, sml::createNoiseProfiles("S", profiles));
    ASSERT_EQ(1u, profiles.size());
    EXPECT_EQ(0, profiles[0].getNumSnrs());
}

// A noise name filling all 128 bytes of the store string has no terminator:
// its key is the hash of those 128 bytes.
TEST_F(NoiseProfilesTest, UnterminatedNoiseNameIsReadWithinItsBytes) {
    std::string longName(128, 'n');
    std::vector<int16_t> samples = noiseOf(700, 4);
    ASSERT_EQ(0, store()->setInt16Array(longName.c_str(), samples.data(), 700));
    // The 128 characters fill the buffer, leaving no room for a zero byte. The samples were stored
    // under the ordinary terminated string, so the lookup succeeds only if the reader stops after
    // 128 bytes and arrives at the same key.
    yrk::string_t name = str(longName);
    ASSERT_EQ(0, store()->setStringArray("S", &name, 1));
    const int32_t count = 1;
    const float snr = 7.0f;
    ASSERT_EQ(0, store()->setInt32Array("S_num_snr_per_noise", &count, 1));
    ASSERT_EQ(0, store()->setFloatArray("S_snr_per_noise_0", &snr, 1));
    yrk::vector<TavrikNoiseProfile> profiles;
    ASSERT_EQ(0, sml::createNoiseProfiles("S", profiles));
    ASSERT_EQ(1u, profiles.size());
    EXPECT_EQ(700u, profiles[0].getNoise().getNumSamples());
}

// Names formatted from the set name are cut at 254 characters before they
// are hashed.
TEST_F(NoiseProfilesTest, FormattedNamesAreCutAt254Characters) {
    const std::string set(240, 's');
    // The full name has 240 + 18 = 258 characters, so the last four, "oise", are dropped. The
    // literal check below confirms this.
    const std::string countsName = (set + "_num_snr_per_noise").substr(0, 254);
    // Here 240 + 16 = 256 characters lose two, which removes the "_0". With a set name this long
    // the noise index no longer takes part in the key.
    const std::string ratiosName = (set + "_snr_per_noise_0").substr(0, 254);
    ASSERT_EQ(set + "_num_snr_per_n", countsName);
    yrk::string_t name = str("hall");
    const int32_t count = 1;
    const float snr = 2.0f;
    std::vector<int16_t> x = noiseOf(300, 5);
    ASSERT_EQ(0, store()->setStringArray(set.c_str(), &name, 1));
    ASSERT_EQ(0, store()->setInt32Array(countsName.c_str(), &count, 1));
    ASSERT_EQ(0, store()->setFloatArray(ratiosName.c_str(), &snr, 1));
    ASSERT_EQ(0, store()->setInt16Array("hall", x.data(), 300));
    yrk::vector<TavrikNoiseProfile> profiles;
    EXPECT_EQ(0, sml::createNoiseProfiles(set.c_str(), profiles));
    EXPECT_EQ(1u, profiles.size());
}

// Pieces of a one-noise set "S": noise "hall" with the ratio list {4}.
void storeNames(ParamParser* p) {
    yrk::string_t n = str("hall");
    p->setStringArray("S", &n, 1);
}
// The count is a parameter so that a case can make it disagree with the single ratio that
// storeRatios writes.
void storeCounts(ParamParser* p, int32_t c) { p->setInt32Array("S_num_snr_per_noise", &c, 1); }
void storeRatios(ParamParser* p) {
    const float s = 4.0f;
    p->setFloatArray("S_snr_per_noise_0", &s, 1);
}
void storeNoise(ParamParser* p) {
    std::vector<int16_t> x = noiseOf(400, 6);
    // The key must match the name written by storeNames, since that is how the reader finds the
    // samples.
    p->setInt16Array("hall", x.data(), static_cast<unsigned>(x.size()));
}

TEST_F(NoiseProfilesTest, BadStoredSetsAppendNothing) {
    struct Case {
        const char* label;
        // A plain function pointer is enough because the lambdas below capture nothing; each
        // receives the store as its argument.
        void (*store)(ParamParser*);
    };
    const Case cases[] = {
        {"nothing stored", [](ParamParser*) {}},
        {"names missing", [](ParamParser* p) { storeCounts(p, 1), storeRatios(p), storeNoise(p); }},
        {"names of another type",
         [](ParamParser* p) {
             // The key S exists but holds integers, so the lookup must check the type as well as
             // the presence of the key.
             const int32_t n = 5;
             p->setInt32Array("S", &n, 1), storeCounts(p, 1), storeRatios(p), storeNoise(p);
         }},
        {"names stored as a scalar",
         [](ParamParser* p) {
             // The type is right but the value is a single string rather than an array, and a
             // scalar is not accepted as a list of one.
             yrk::string_t n = str("hall");
             p->setString("S", n), storeCounts(p, 1), storeRatios(p), storeNoise(p);
         }},
        {"count list missing", [](ParamParser* p) { storeNames(p), storeRatios(p), storeNoise(p); }},
        {"count list one short",
         [](ParamParser* p) {
             storeNames(p), storeRatios(p), storeNoise(p);
             // One name is stored against zero counts. The two lists must have the same length.
             p->setInt32Array("S_num_snr_per_noise", nullptr, 0);
         }},
        {"count list of another type",
         [](ParamParser* p) {
             const float c = 1.0f;
             storeNames(p), storeRatios(p), storeNoise(p), p->setFloatArray("S_num_snr_per_noise", &c, 1);
         }},
        {"noise missing", [](ParamParser* p) { storeNames(p), storeCounts(p, 1), storeRatios(p); }},
        {"noise empty",
         [](ParamParser* p) { storeNames(p), storeCounts(p, 1), storeRatios(p), p->setInt16Array("hall", nullptr, 0); }},
        {"noise of another type",
         [](ParamParser* p) {
             // The samples are present and not empty, but 32-bit values are not converted to
             // 16-bit ones.
             const int32_t z[4] = {1, 2, 3, 4};
             storeNames(p), storeCounts(p, 1), storeRatios(p), p->setInt32Array("hall", z, 4);
         }},
        {"ratio list missing", [](ParamParser* p) { storeNames(p), storeCounts(p, 1), storeNoise(p); }},
        {"ratio list longer than its count",
         [](ParamParser* p) { storeNames(p), storeCounts(p, 0), storeRatios(p), storeNoise(p); }},
        {"ratio list shorter than its count",
         [](ParamParser* p) { storeNames(p), storeCounts(p, 2), storeRatios(p), storeNoise(p); }},
        {"negative count", [](ParamParser* p) { storeNames(p), storeCounts(p, -1), storeRatios(p), storeNoise(p); }},
        {"ratio list of another type",
         [](ParamParser* p) {
             // The value equals the valid ratio and only the type differs, so a double list is
             // refused rather than narrowed to float.
             const double d = 4.0;
             storeNames(p), storeCounts(p, 1), storeNoise(p), p->setDoubleArray("S_snr_per_noise_0", &d, 1);
         }},
    };
    {
        // The pieces together are a valid set.
        storeNames(store()), storeCounts(store(), 1), storeRatios(store()), storeNoise(store());
        // Proves the helpers agree with each other. Otherwise every case below could fail because
        // of a mistake in the pieces instead of the one departure it describes.
        yrk::vector<TavrikNoiseProfile> profiles;
        ASSERT_EQ(0, sml::createNoiseProfiles("S", profiles));
        ASSERT_EQ(1u, profiles.size());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without a fresh store, the valid set above or the previous case would supply the very
        // piece this case leaves out.
        ParamParserSingleton::destroyInstance();
        c.store(store());
        yrk::vector<TavrikNoiseProfile> profiles;
        // The placeholder shows that a refused set leaves earlier profiles in place: the size must
        // stay at one, neither growing nor being cleared.
        profiles.push_back(TavrikNoiseProfile());
        EXPECT_EQ(1, sml::createNoiseProfiles("S", profiles));
        EXPECT_EQ(1u, profiles.size());
    }
    yrk::vector<TavrikNoiseProfile> profiles;
    // A null set name is reported as a failure like the others.
    EXPECT_EQ(1, sml::createNoiseProfiles(nullptr, profiles));
}

// A later noise's fault is found before any profile is built.
TEST_F(NoiseProfilesTest, FaultInLastNoiseAppendsNothing) {
    // Noise b's count says 3 ratios, its list holds 2.
    const yrk::string_t names[] = {str("a"), str("b")};
    // Noise a is consistent, with a count of 1 and one ratio. Only b is wrong, so a reader that
    // built profiles while checking would already have appended a.
    const int32_t counts[] = {1, 3};
    const float ratios[] = {1.0f, 2.0f};
    std::vector<int16_t> x = noiseOf(300, 7);
    ASSERT_EQ(0, store()->setStringArray("T", names, 2));
    ASSERT_EQ(0, store()->setInt32Array("T_num_snr_per_noise", counts, 2));
    ASSERT_EQ(0, store()->setInt16Array("a", x.data(), 300));
    ASSERT_EQ(0, store()->setInt16Array("b", x.data(), 300));
    ASSERT_EQ(0, store()->setFloatArray("T_snr_per_noise_0", ratios, 1));
    ASSERT_EQ(0, store()->setFloatArray("T_snr_per_noise_1", ratios, 2));
    yrk::vector<TavrikNoiseProfile> profiles;
    EXPECT_EQ(1, sml::createNoiseProfiles("T", profiles));
    EXPECT_EQ(0u, profiles.size());
}

// ---- SNR compensation ----

TEST_F(NoiseProfilesTest, SnrCompensation) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> snrs;
        float c;
    };
    // The expected values follow 20 minus the mean ratio, held between 0 and 10. {15, 17} has mean
    // 16 and gives 4, {5} would give 15 and is held to 10, and {25} would give -5 and is held to
    // 0. An empty list gives 0, and so does a mean that is not a number, as from {inf, -inf}.
    const Case cases[] = {
        {{8, 12}, 10.0f},   {{15, 17}, 4.0f},    {{25}, 0.0f},   {{}, 0.0f},   {{20}, 0.0f},
        {{5}, 10.0f},       {{19.5f}, 0.5f},     {{-inf}, 10.0f}, {{inf}, 0.0f}, {{inf, -inf}, 0.0f},
        {{std::numeric_limits<float>::quiet_NaN()}, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.c, sml::noiseSnrCompensation(floats(c.snrs))) << c.snrs.size();
    }
}

TEST_F(NoiseProfilesTest, CompensationIsPrintedAndAddedToEveryRatio) {
    // This is the name purpose 1 looks up. The 20000 samples outlast the 8000-sample input, which
    // matters because a noise shorter than its input yields an empty copy.
    storeSet("NOISE_FOR_UDK", {{"hall", noiseOf(20000, 9), {6.0f}}});
    yrk::vector<TavrikUserRecording> inputs;
    inputs.push_back(speech(8000, 10));
    struct Case {
        std::vector<float> snrs;
        float c;
        const char* printed;
    };
    const Case cases[] = {{{15, 17}, 4.0f, "SNR compensation: 4.000000\n"},
                          {{}, 0.0f, "SNR compensation: 0.000000\n"},
                          {{8, 12}, 10.0f, "SNR compensation: 10.000000\n"}};
    TavrikUserRecording noise = builtin(store()->getInt16Array("hall", nullptr, 0).data, 20000);
    for (const Case& c : cases) {
        // Fresh for each case because mixNoise appends; otherwise outputs[1] would still be the
        // first case's mix.
        yrk::vector<TavrikUserRecording> outputs;
        int rc = -1;
        EXPECT_EQ(c.printed, mix(1, inputs, outputs, c.snrs, &rc));
        ASSERT_EQ(0, rc);
        ASSERT_EQ(2u, outputs.size());
        // outputs[0] is the clean copy that purpose 1 makes by default, so the mix comes second.
        // The stored ratio 6 becomes 10 for {15, 17}, 6 for no ratios and 16 for {8, 12}.
        EXPECT_TRUE(sameSamples(outputs[1], NoiseMixer::MixNoise(inputs[0], noise, 6.0f + c.c)));
    }
}

// ---- mixing ----

TEST_F(NoiseProfilesTest, PurposeOutOfRangeIsRefused) {
    yrk::vector<TavrikUserRecording> inputs;
    inputs.push_back(speech(4000, 11));
    // Valid purposes run from 0 to 3, so 4 is the first value past the end and -1 lies just below
    // the start.
    for (int purpose : {4, 5, 1000, -1}) {
        yrk::vector<TavrikUserRecording> outputs;
        // Starts at a value that is neither success (0) nor refusal (1), so an rc left unwritten
        // cannot pass for a result.
        int rc = -1;
        // The empty text shows that the purpose is checked before the compensation line is
        // printed.
        EXPECT_EQ("", mix(purpose, inputs, outputs, {}, &rc));
        EXPECT_EQ(1, rc) << purpose;
        EXPECT_EQ(0u, outputs.size());
    }
}

TEST_F(NoiseProfilesTest, BuiltinEnrollmentSetGivesEightCopiesPerInputInOrder) {
    yrk::vector<TavrikUserRecording> inputs;
    inputs.push_back(speech(16000, 12));
    inputs.push_back(speech(24000, 13));
    yrk::vector<TavrikUserRecording> outputs;
    outputs.push_back(TavrikUserRecording());  // results are appended
    int rc = -1;
    EXPECT_EQ("SNR compensation: 0.000000\n", mix(0, inputs, outputs, {}, &rc));
    ASSERT_EQ(0, rc);
    // Two inputs, four noises and two ratios give 16 mixes, plus the placeholder. No clean copies
    // appear because this purpose makes none by default.
    ASSERT_EQ(17u, outputs.size());
    const TavrikUserRecording noises[] = {builtin(sml::car_noise, TAVRIK_CAR_NOISE_SAMPLES),
                                          builtin(sml::music_noise, TAVRIK_MUSIC_NOISE_SAMPLES),
                                          builtin(sml::party_noise, TAVRIK_PARTY_NOISE_SAMPLES),
                                          builtin(sml::radio_noise, TAVRIK_RADIO_NOISE_SAMPLES)};
    // Walks the outputs in the order they must be appended: input outermost, then noise, then
    // ratio. The first mix of the second input, car at 12, is therefore outputs[9].
    unsigned long at = 1;
    for (unsigned long j = 0; j < 2; ++j) {
        for (const TavrikUserRecording& noise : noises) {
            for (float snr : {12.0f, 24.0f}) {
                EXPECT_TRUE(sameSamples(outputs[at], NoiseMixer::MixNoise(inputs[j], noise, snr))) << at;
                // Guards against a mixer that returns its input unchanged, which would satisfy the
                // comparison above on both sides.
                EXPECT_FALSE(sameSamples(outputs[at], inputs[j])) << at;
                ++at;
            }
        }
    }
}

TEST_F(NoiseProfilesTest, StoredUdkSetGivesCleanCopyThenMix) {
    storeSet("NOISE_FOR_UDK", {{"hall", noiseOf(20000, 14), {6.0f}}});
    TavrikUserRecording noise = builtin(store()->getInt16Array("hall", nullptr, 0).data, 20000);
    yrk::vector<TavrikUserRecording> inputs;
    inputs.push_back(speech(8000, 15));
    inputs.push_back(speech(12000, 16));
    yrk::vector<TavrikUserRecording> outputs;
    int rc = -1;
    mix(1, inputs, outputs, {}, &rc);
    ASSERT_EQ(0, rc);
    // Each input gives one clean copy followed by one mix, so input j owns outputs 2j and 2j + 1.
    ASSERT_EQ(4u, outputs.size());
    for (unsigned long j = 0; j < 2; ++j) {
        const TavrikUserRecording& clean = outputs[2 * j];
        EXPECT_TRUE(sameSamples(clean, inputs[j]));
        // The clean copy has equal samples in its own buffer with a single reference, so later
        // changes to it cannot reach the input.
        EXPECT_NE(inputs[j].getSamples(), clean.getSamples());
        EXPECT_EQ(1u, clean.getRefCount());
        EXPECT_TRUE(sameSamples(outputs[2 * j + 1], NoiseMixer::MixNoise(inputs[j], noise, 6.0f)));
    }
}

// Which set each purpose uses: a broken stored set (count list one short)
// falls back to the built-in set; a valid empty set gives no noisy copies.
TEST_F(NoiseProfilesTest, PurposesChooseTheirSets) {
    struct Case {
        const char* label;
        int purpose;
        const char* storedSet;  // null: store nothing
        bool broken;
        // The built-in figures are noises times ratios plus clean copies: 4 × 2 for purpose 0, one
        // clean plus party at two ratios for purpose 1, party at two ratios for purpose 2, and car
        // and party at one ratio each for purpose 3.
        unsigned long perInput;  // outputs per input
    };
    const Case cases[] = {
        {"pdk built-in", 0, nullptr, false, 8},
        {"pdk broken store", 0, "NOISE_FOR_PDK", true, 8},
        {"pdk empty store", 0, "NOISE_FOR_PDK", false, 0},
        {"udk built-in", 1, nullptr, false, 1 + 2},
        {"udk broken store", 1, "NOISE_FOR_UDK", true, 1 + 2},
        {"udk empty store", 1, "NOISE_FOR_UDK", false, 1},
        {"udk keyword built-in", 2, nullptr, false, 2},
        {"udk keyword broken store", 2, "NOISE_FOR_UDK_KEYWORD", true, 2},
        {"udk keyword empty store", 2, "NOISE_FOR_UDK_KEYWORD", false, 0},
        {"matching score ignores the store", 3, "NOISE_FOR_PDK", false, 2},
    };
    yrk::vector<TavrikUserRecording> inputs;
    inputs.push_back(speech(8000, 17));
    inputs.push_back(speech(9000, 18));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ParamParserSingleton::destroyInstance();
        if (c.storedSet != nullptr && c.broken) {
            yrk::string_t name = str("hall");
            std::vector<int16_t> x = noiseOf(20000, 19);
            store()->setStringArray(c.storedSet, &name, 1);
            // One name against zero counts makes createNoiseProfiles refuse the set.
            store()->setInt32Array((std::string(c.storedSet) + "_num_snr_per_noise").c_str(), nullptr, 0);
            store()->setInt16Array("hall", x.data(), 20000);
        } else if (c.storedSet != nullptr) {
            storeSet(c.storedSet, {});
        }
        yrk::vector<TavrikUserRecording> outputs;
        int rc = -1;
        mix(c.purpose, inputs, outputs, {}, &rc);
        // Falling back to the built-in set is not an error to the caller: mixNoise still returns 0
        // when the stored set was unusable.
        ASSERT_EQ(0, rc);
        EXPECT_EQ(2 * c.perInput, outputs.size());
    }
    // The matching score mixes car at 0 dB and party at 3 dB.
    ParamParserSingleton::destroyInstance();
    // The last case left an empty NOISE_FOR_PDK behind, so the store was dropped again to check
    // the contents with nothing stored.
    yrk::vector<TavrikUserRecording> outputs;
    int rc = -1;
    mix(3, inputs, outputs, {}, &rc);
    ASSERT_EQ(4u, outputs.size());
    TavrikUserRecording car = builtin(sml::car_noise, TAVRIK_CAR_NOISE_SAMPLES);
    TavrikUserRecording party = builtin(sml::party_noise, TAVRIK_PARTY_NOISE_SAMPLES);
    // With two outputs per input, the second input's mixes begin at index 2, car first and party
    // after it.
    EXPECT_TRUE(sameSamples(outputs[2], NoiseMixer::MixNoise(inputs[1], car, 0.0f)));
    EXPECT_TRUE(sameSamples(outputs[3], NoiseMixer::MixNoise(inputs[1], party, 3.0f)));
}

TEST_F(NoiseProfilesTest, StoredCleanCopyCounts) {
    struct Case {
        const char* label;
        int purpose;
        const unsigned long* key;  // null: nothing stored
        // When false, the count is stored as a float. Such a value is ignored and the purpose's
        // default applies: 0 for purpose 0 and 1 for purpose 1.
        bool asInt32;
        int32_t value;
        // A stored integer replaces the default even when it is zero. A negative one counts as 0,
        // not as the default, and a huge one is held to TAVRIK_NOISE_MIX_MAX_CLEAN_COPIES.
        unsigned long clean;
    };
    const Case cases[] = {
        {"pdk default", 0, nullptr, true, 0, 0},
        {"pdk stored", 0, &param_keys::noise_mix_clean_copies_pdk.key, true, 3, 3},
        {"pdk stored as float", 0, &param_keys::noise_mix_clean_copies_pdk.key, false, 3, 0},
        {"udk default", 1, nullptr, true, 0, 1},
        {"udk stored zero", 1, &param_keys::noise_mix_clean_copies_udk.key, true, 0, 0},
        {"udk negative", 1, &param_keys::noise_mix_clean_copies_udk.key, true, -5, 0},
        {"udk stored as float", 1, &param_keys::noise_mix_clean_copies_udk.key, false, 4, 1},
        {"udk keyword stored", 2, &param_keys::noise_mix_clean_copies_udk_keyword.key, true, 2, 2},
        {"huge count is capped", 2, &param_keys::noise_mix_clean_copies_udk_keyword.key, true, 0x7fffffff,
         TAVRIK_NOISE_MIX_MAX_CLEAN_COPIES},
        {"matching score has none", 3, &param_keys::noise_mix_clean_copies_pdk.key, true, 3, 0},
    };
    yrk::vector<TavrikUserRecording> inputs;
    inputs.push_back(speech(4000, 20));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ParamParserSingleton::destroyInstance();
        // An empty stored set removes the noisy copies, so for purposes 0 to 2 the output size is
        // exactly the number of clean copies. Purpose 3 falls to the last name here, which has no
        // effect on its built-in mixes.
        storeSet(c.purpose == 0 ? "NOISE_FOR_PDK" : c.purpose == 1 ? "NOISE_FOR_UDK" : "NOISE_FOR_UDK_KEYWORD", {});
        if (c.key != nullptr && c.asInt32) storeScalar<int32_t>(*c.key, 'i', c.value);
        if (c.key != nullptr && !c.asInt32) storeScalar<float>(*c.key, 'f', static_cast<float>(c.value));
        yrk::vector<TavrikUserRecording> outputs;
        int rc = -1;
        mix(c.purpose, inputs, outputs, {}, &rc);
        ASSERT_EQ(0, rc);
        // Purpose 3 still mixes its two built-in noises, and the clean count stored for purpose 0
        // must not add to them.
        unsigned long noisy = c.purpose == 3 ? 2 : 0;
        ASSERT_EQ(c.clean + noisy, outputs.size());
        // Clean copies come before the mixes, so the first c.clean outputs must match the input.
        for (unsigned long i = 0; i < c.clean; ++i) EXPECT_TRUE(sameSamples(outputs[i], inputs[0])) << i;
    }
}

// A noise shorter than the input gives an empty copy, appended all the same.
TEST_F(NoiseProfilesTest, InputsLongerThanANoiseGetEmptyCopies) {
    struct Case {
        unsigned n;
        bool partyMixed;
    };
    // Each pair straddles a limit. An input as long as the noise is still mixed, and one sample
    // more is not: 80000 is the limit for car, music and radio, and 106976 for party. At 80001
    // only the party copies have samples, and at 106977 all eight are empty.
    const Case cases[] = {{80000, true}, {80001, true}, {106976, true}, {106977, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        yrk::vector<TavrikUserRecording> inputs;
        inputs.push_back(speech(c.n, 21));
        yrk::vector<TavrikUserRecording> outputs;
        int rc = -1;
        mix(0, inputs, outputs, {}, &rc);
        ASSERT_EQ(8u, outputs.size());
        bool fitsAll = c.n <= 80000;
        for (unsigned long i = 0; i < 8; ++i) {
            // With two ratios per noise in the order car, music, party, radio, party takes
            // positions 4 and 5. Empty copies keep their places, so these positions hold for every
            // length.
            bool party = i == 4 || i == 5;
            bool mixed = party ? c.partyMixed : fitsAll;
            EXPECT_EQ(mixed ? c.n : 0u, outputs[i].getNumSamples()) << i;
        }
    }
}

TEST_F(NoiseProfilesTest, NoInputsGiveNoOutputs) {
    yrk::vector<TavrikUserRecording> inputs;
    yrk::vector<TavrikUserRecording> outputs;
    int rc = -1;
    // The compensation is worked out and printed even when there is nothing to mix. A ratio of 1
    // gives 20 - 1 = 19, which is held to 10.
    EXPECT_EQ("SNR compensation: 10.000000\n", mix(0, inputs, outputs, {1.0f}, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0u, outputs.size());
}

}  // namespace
