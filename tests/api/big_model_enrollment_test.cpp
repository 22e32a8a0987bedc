// Enrollment into big-model containers: the container roads of the exported
// enrollment pair over the real-speech keyword model, and the speaker and
// network routines behind them.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "api/big_model_enrollment.h"
#include "api/epd_params_copy.h"
#include "api/user_enrollment.h"
#include "model/tavrik_big_sound_model.h"
#include "model/tavrik_sound_model.h"
#include "model_format/sml_model.h"
#include "params/param_parser.h"
#include "platform/android_log.h"
#include "speaker/voiceprint2_model.h"
#include "nn/modules/aml.h"
#include "support/aligned_buffer.h"
#include "support/caller_recordings.h"
#include "support/aml_writer.h"
#include "support/fuzz_seeds.h"
#include "support/nn_log_capture.h"
#include "support/speech_keyword_model.h"
#include "tavriksoundmodel2.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The user name given to each enrollment; the finished container must find it again through
// findUserIdByName.
constexpr const char* kUser = "bob";
// Bytes of a speaker model built when no UBM is passed. The expected container sizes add it once,
// and createVoP2UserModel takes a buffer of exactly this size.
constexpr uint32_t kBuiltinSpeakerModelSize = 909108;

// The enrollment routines take char*, so the const is cast away here once; the texts themselves
// must not be written to.
char* kw() { return const_cast<char*>(tsm_test::kSpeechKeywordName); }
char* usr() { return const_cast<char*>(kUser); }

Bytes enrollableModel() {
  tsm_test::SpeechModelOptions o;
  o.with_background = true;
  o.user_threshold_seeds[2] = 524288;
  o.user_threshold_seeds[3] = 262144;
  return tsm_test::make_speech_keyword_model(o);
}

// A container of the given entries, in the order given.
Bytes containerOf(const std::vector<std::pair<uint16_t, Bytes>>& entries, unsigned version = 0x400,
                  const char* keyword = tsm_test::kSpeechKeywordName) {
  // Entries are merged one after another, so their order in the list is the merge order. Each is
  // copied first because mergeFrom wants a mutable pointer. The checks are EXPECT, as ASSERT
  // cannot be used in a function that returns a value.
  TavrikBigSoundModel c(version);
  for (const auto& e : entries) {
    Bytes b = e.second;
    EXPECT_EQ(0, c.mergeFrom(b.data(), static_cast<uint32_t>(b.size()), e.first, const_cast<char*>(keyword),
                             nullptr));
  }
  // The size is asked only after the last merge, since each entry adds its bytes to the container.
  Bytes out(c.getBinaryModelSize());
  EXPECT_EQ(0, c.writeTo(out.data(), static_cast<uint32_t>(out.size())));
  return out;
}

// One table entry of a container with its own copy of the payload, so it outlives the container it
// was read from.
struct Entry {
  uint16_t id;
  Bytes bytes;
};

// Lists the entries in the order of the container's table, which is what the order checks rely on.
// A file that readFrom refuses gives an empty list, so callers compare the ids with ASSERT before
// they index the result.
std::vector<Entry> entriesOf(Bytes file) {
  TavrikBigSoundModel c;
  std::vector<Entry> out;
  if (c.readFrom(file.data(), static_cast<uint32_t>(file.size())) != 0) return out;
  for (uint32_t i = 0; i < c.model->body.number_of_models; ++i) {
    _SML_ModelEntryType e;
    // The table gives only id and size; the payload is then copied out by id into a buffer of
    // exactly that size.
    sml_model_get_entry(&c.model->body, i, &e);
    Entry x{static_cast<uint16_t>(e.id), Bytes(e.size)};
    EXPECT_EQ(0, c.parseTo(x.id, e.size, x.bytes.data()));
    out.push_back(x);
  }
  return out;
}

std::vector<uint16_t> idsOf(const std::vector<Entry>& entries) {
  std::vector<uint16_t> ids;
  for (const Entry& e : entries) ids.push_back(e.id);
  return ids;
}

using Recordings = tsm_test::CallerRecordings;

// Outcome of one size query and one creation. The -100 defaults are values no expected result
// uses, so a score still at -100 shows that the creation did not write it.
struct Enrolled {
  int sized = -100;
  int status = -100;
  short matchingScore = -100;
  uint32_t size = 0;
  Bytes bytes;
};

// Runs the exported size query and creation over real recordings. The recordings and the keyword
// model are loaded once for the suite and shared, so tests work on copies: the helpers take files
// by value and the model calls get mutable pointers.
class BigModelEnrollment : public testing::Test {
protected:
  static void SetUpTestSuite() {
    for (const char* n : tsm_test::kSpeechEnrollmentVoice) voice().push_back(tsm_test::load_speech_fixture(n));
    heldOut() = tsm_test::load_speech_fixture(tsm_test::kSpeechEnrollmentHeldOut);
    keywordModel() = enrollableModel();
  }
  static std::vector<std::vector<int16_t>>& voice() {
    static std::vector<std::vector<int16_t>> v;
    return v;
  }
  static std::vector<int16_t>& heldOut() {
    static std::vector<int16_t> v;
    return v;
  }
  static Bytes& keywordModel() {
    static Bytes v;
    return v;
  }
  void SetUp() override {
    // Drops the parameter singleton so that parameters set up in one test do not carry over into
    // the next.
    ParamParserSingleton::destroyInstance();
    // A failed ASSERT in SetUp keeps the test body from running, so no test enrolls with absent or
    // very short recordings.
    for (const auto& f : voice()) ASSERT_GT(f.size(), 16000u) << "speech fixtures not found";
    ASSERT_GT(heldOut().size(), 16000u);
  }

  // Size query, then creation into a buffer of the queried size plus
  // `extra` bytes, filled with 0xAB beforehand (8192 bytes when the query
  // fails).
  static Enrolled enrol(Bytes file, long extra = 0, const char* keyword = tsm_test::kSpeechKeywordName) {
    return enrolWith(voice(), std::move(file), extra, keyword);
  }
  static Enrolled enrolWith(const std::vector<std::vector<int16_t>>& pcm, Bytes file, long extra = 0,
                            const char* keyword = tsm_test::kSpeechKeywordName) {
    Enrolled e;
    tavrik_model_type in = {file.data(), static_cast<uint32_t>(file.size())};
    e.sized = getUserKeywordModelSize(&in, keyword, kUser, &e.size);
    // The sum is made in signed long because extra may be negative: -1 gives a buffer one byte
    // short of the queried size. After a failed query the creation still gets a real 8192-byte
    // buffer, whose fill can then show whether anything was written.
    const uint32_t capacity = e.sized == 0 ? static_cast<uint32_t>(static_cast<long>(e.size) + extra) : 8192;
    e.bytes.assign(capacity, 0xAB);
    tavrik_model_type out = {e.bytes.data(), capacity};
    Recordings r(pcm);
    // Echo is off only around the creation and must be switched on again, as the setting outlives
    // this call.
    tsm_log_set_echo(0);
    e.status = createUserKeywordModel(&in, keyword, kUser, nullptr, r.count(), r.data(), &out, &e.matchingScore);
    tsm_log_set_echo(1);
    // The creation leaves out.size at the capacity and does not report the bytes used. Callers
    // therefore take the length of the result from e.size.
    EXPECT_EQ(capacity, out.size);
    return e;
  }
  // The plain road's size of the keyword model.
  static uint32_t plainSize() {
    // The bare keyword model is passed here, not a container, so the same exported query answers
    // with the size that the container sums start from.
    Bytes file = keywordModel();
    tavrik_model_type in = {file.data(), static_cast<uint32_t>(file.size())};
    uint32_t size = 0;
    EXPECT_EQ(0, getUserKeywordModelSize(&in, kw(), kUser, &size));
    return size;
  }
};

// True while every byte still holds the 0xAB fill from before the call; a single changed byte is
// enough to make it false.
bool untouched(const Bytes& b) {
  for (uint8_t x : b) {
    if (x != 0xAB) return false;
  }
  return true;
}

// Enrolls into a container that holds just a keyword model, then rebuilds both resulting entries
// by calling the inner routines directly and compares the bytes. This works only as long as
// enrollment gives the same bytes for the same input. At the end the speaker model is scored
// against a recording that took no part in the enrollment.
TEST_F(BigModelEnrollment, KeywordModelAloneGivesKeywordAndSpeakerModels) {
  tsm_log_clear();
  tsm_log_set_echo(0);
  testing::internal::CaptureStdout();
  const Enrolled e = enrol(containerOf({{1, keywordModel()}}, 0x300));
  testing::internal::GetCapturedStdout();
  tsm_log_set_echo(1);
  ASSERT_EQ(0, e.sized);
  ASSERT_EQ(0, e.status);
  // 424 bytes are the container without entries and each table entry takes 16, so two entries add
  // 32: the same 456 that the header size test expects for ids 5 (1 and 4).
  EXPECT_EQ(plainSize() + kBuiltinSpeakerModelSize + 424u + 32u, e.size);
  EXPECT_GE(e.matchingScore, 0);
  EXPECT_LE(e.matchingScore, 99);

  // Exactly the queried size was written; the container keeps version 0x300.
  TavrikBigSoundModel result;
  Bytes written = e.bytes;
  // Reading with e.size as the length, then getting the same number back from getBinaryModelSize,
  // ties the queried size to what was really written.
  ASSERT_EQ(0, result.readFrom(written.data(), e.size));
  EXPECT_EQ(e.size, result.getBinaryModelSize());
  EXPECT_EQ(0x300u, result.getBigSoundModelVersion());
  EXPECT_EQ(0, result.findKeywordIdBySpell(kw()));
  EXPECT_EQ(0, result.findUserIdByName(kUser));
  const std::vector<Entry> entries = entriesOf(written);
  ASSERT_EQ((std::vector<uint16_t>{1, 4}), idsOf(entries));

  // Entry 1 is the keyword model enrolled as the plain road enrols, on the
  // chosen segments trimmed to the keyword.
  TavrikSoundModel working;
  Bytes file = keywordModel();
  ASSERT_EQ(0, working.readFrom(file.data(), static_cast<uint32_t>(file.size())));
  tavrik_epd_params params;
  ASSERT_TRUE(sml::copyEpdParamsForBatch(nullptr, &params));
  TavrikSoundModel expected;
  yrk::vector<TavrikUserRecording> chosen;
  short score = 0;
  yrk::vector<TavrikUserRecording> copies = Recordings(voice()).copies();
  testing::internal::CaptureStdout();
  tsm_log_set_echo(0);
  // Fills three results used below: expected becomes entry 1, score must equal the exported call's
  // score, and chosen holds the segments from which the speaker model is rebuilt. It has to run
  // before createVoP2UserModel for that reason.
  ASSERT_EQ(0, sml::enrollUserOnKeywordModel(working, kw(), usr(), &params, copies, true, expected, chosen, score));
  tsm_log_set_echo(1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(score, e.matchingScore);
  Bytes expectedBytes(expected.getBinaryModelSize());
  ASSERT_EQ(0, expected.writeTo(expectedBytes.data(), static_cast<uint32_t>(expectedBytes.size())));
  EXPECT_EQ(expectedBytes, entries[0].bytes);

  // Entry 4: the speaker model of the chosen segments over the built-in UBM.
  ASSERT_EQ(kBuiltinSpeakerModelSize, entries[1].bytes.size());
  Bytes speaker(kBuiltinSpeakerModelSize);
  tavrik_model_type sm = {speaker.data(), kBuiltinSpeakerModelSize};
  // The count must equal chosen.size() and the buffer must have the exact model size; otherwise
  // the call returns an error, as the argument test below shows.
  ASSERT_EQ(0, sml::createVoP2UserModel(nullptr, static_cast<unsigned>(chosen.size()), chosen, &sm));
  EXPECT_EQ(speaker, entries[1].bytes);
  Vop2UserModelType decoded;
  EXPECT_EQ(0, Voiceprint2_model_decode_user_model_n(speaker.data(), speaker.size(), &decoded));

  // The enrolled speaker matches the held-out recording of the same voice.
  std::vector<int16_t> probe = heldOut();
  tavrik_user_recording r = {probe.data(), static_cast<uint32_t>(probe.size())};
  tavrik_user_recording* rp = &r;
  short speakerScore = -1000;
  // Clearing the log first means that the MATCHING_SCORE text found below can come only from this
  // call.
  tsm_log_clear();
  tsm_log_set_echo(0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, sml::getVoP2UserMatchingScore(&sm, 1, &rp, &speakerScore));
  const std::string printed = testing::internal::GetCapturedStdout();
  tsm_log_set_echo(1);
  // Position 0 means the sample line is the first thing printed, with nothing before it.
  EXPECT_EQ(0u, printed.find("Sample 0: "));
  EXPECT_NE(nullptr, strstr(tsm_log_captured(), ("MATCHING_SCORE: " + std::to_string(speakerScore)).c_str()));
  // Two recordings: one line each, and the mean of two equal scores.
  tavrik_user_recording* twice[2] = {&r, &r};
  short twiceScore = -1000;
  tsm_log_set_echo(0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, sml::getVoP2UserMatchingScore(&sm, 2, twice, &twiceScore));
  const std::string twoLines = testing::internal::GetCapturedStdout();
  tsm_log_set_echo(1);
  EXPECT_EQ(speakerScore, twiceScore);
  EXPECT_NE(std::string::npos, twoLines.find("Sample 1: "));
  EXPECT_EQ(twoLines.substr(0, twoLines.find('\n')), printed.substr(0, printed.find('\n')));
}

TEST_F(BigModelEnrollment, EveryEntryKindComesOutInTheTableOrder) {
  // A carried entry and the keyword model given in the opposite order.
  const Bytes carried = {'c', 'a', 'r', 'r', 'i', 'e', 'd', 0, 1, 2, 3};
  testing::internal::CaptureStdout();
  const Enrolled e = enrol(containerOf({{2, carried}, {1, keywordModel()}}));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, e.status);
  // Three entries now: 424 + 3 x 16 gives the 424 + 48, and the carried entry adds its own length
  // unchanged.
  EXPECT_EQ(plainSize() + carried.size() + kBuiltinSpeakerModelSize + 424u + 48u, e.size);
  const std::vector<Entry> entries = entriesOf(Bytes(e.bytes.begin(), e.bytes.begin() + e.size));
  // The input order was 2, 1. The keyword model still comes first, the carried entry follows, and
  // the new speaker model is last.
  ASSERT_EQ((std::vector<uint16_t>{1, 2, 4}), idsOf(entries));
  EXPECT_EQ(carried, entries[1].bytes);
  TavrikBigSoundModel result;
  Bytes written = e.bytes;
  ASSERT_EQ(0, result.readFrom(written.data(), e.size));
  EXPECT_EQ(0x400u, result.getBigSoundModelVersion());
}

TEST_F(BigModelEnrollment, NetworkModelIsEnrolledWithTheWholeRecordings) {
  const Bytes carried(40, 3);
  const Bytes network = nnt::write_aml_file(nnt::tone_model_spec());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Enrolled e = enrol(containerOf({{8, network}, {2, carried}, {1, keywordModel()}}));
  // The network enrollment run on its own over a copy of the entry.
  AlignedBuffer copy(network, 0);
  tavrik_acoustic_model_type am = {copy.data(), static_cast<uint32_t>(network.size())};
  const int direct = sml::createRnnUserModel(&am, nullptr, 3, Recordings(voice()).copies(), kw());
  // Both captures are closed before the assertions, because a failing ASSERT leaves the test at
  // once and would keep later output captured.
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, e.status);
  ASSERT_EQ(0, direct);
  // The network model keeps its size: the size query is exact.
  EXPECT_EQ(plainSize() + carried.size() + network.size() + kBuiltinSpeakerModelSize + 424u + 64u, e.size);
  const std::vector<Entry> entries = entriesOf(Bytes(e.bytes.begin(), e.bytes.begin() + e.size));
  // The table order is not numeric: the network entry 8 stands before the speaker entry 4.
  ASSERT_EQ((std::vector<uint16_t>{1, 2, 8, 4}), idsOf(entries));
  EXPECT_EQ(carried, entries[1].bytes);
  EXPECT_EQ(kBuiltinSpeakerModelSize, entries[3].bytes.size());

  // Entry 8 went through the network enrollment under the caller's keyword,
  // as the direct run did (the module keeps its state inside the file, so
  // the bytes are compared through the opened module).
  EXPECT_NE(network, entries[2].bytes);
  AlignedBuffer fromContainer(entries[2].bytes, 0);
  Aml* a = nullptr;
  Aml* b = nullptr;
  const int32_t length = static_cast<int32_t>(network.size());
  ASSERT_EQ(0, aml_init(&a, nullptr, nullptr, nullptr, fromContainer.data(), length));
  ASSERT_EQ(0, aml_init(&b, nullptr, nullptr, nullptr, copy.data(), length));
  ASSERT_TRUE(a != nullptr && b != nullptr);
  // A lookup of 0 or more means the keyword is in the output symbols. Equal symbol numbers and
  // equal counts of final states then show that both runs learnt the same number of commands under
  // the same name.
  EXPECT_GE(symboltable_lookup(a->user_fst->osyms, kw()), 0);
  EXPECT_EQ(symboltable_lookup(b->user_fst->osyms, kw()), symboltable_lookup(a->user_fst->osyms, kw()));
  EXPECT_EQ(b->user_fst->final_count, a->user_fst->final_count);
}

// A recording that says the keyword and then plays the tones C and A.
std::vector<int16_t> speechThenTones(const std::vector<int16_t>& speech, uint64_t seed) {
  std::vector<int16_t> x = speech;
  const std::vector<int16_t> tones = nnt::tone_sequence({nnt::TONE_C, nnt::TONE_A}, seed);
  x.insert(x.end(), tones.begin(), tones.end());
  return x;
}

// The network enrollment pads every recording with 0.3 s of digital silence
// in front. Its log-mel energies are minus infinity, so the tone network
// scores those frames as not numbers; the commands must still be learnt
// from what follows, and the enrolled model must detect them in a recording
// that starts with the same silence.
TEST_F(BigModelEnrollment, NetworkCommandsAreLearntBehindThePaddingSilence) {
  // Tones beat the blank only above the level the speech reaches, so each
  // recording's command is C then A.
  const Bytes network = nnt::write_aml_file(nnt::tone_model_spec(25.5f));
  std::vector<std::vector<int16_t>> pcm;
  // Each recording gets its own seed (40, 41, 42), and the later probe uses 50, so detection is
  // tested with a tone seed that enrollment did not use.
  for (size_t i = 0; i < voice().size(); ++i) pcm.push_back(speechThenTones(voice()[i], 40 + i));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Enrolled e = enrolWith(pcm, containerOf({{1, keywordModel()}, {8, network}}));
  const std::string errors = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, e.status);
  // This message would mean that a recording gave no command at all, which is the failure that the
  // padded silence could cause.
  EXPECT_EQ(std::string::npos, errors.find("zero-length command")) << errors;
  const std::vector<Entry> entries = entriesOf(Bytes(e.bytes.begin(), e.bytes.begin() + e.size));
  ASSERT_EQ((std::vector<uint16_t>{1, 8, 4}), idsOf(entries));

  AlignedBuffer model(entries[1].bytes, 0);
  Aml* h = nullptr;
  ASSERT_EQ(0, aml_init(&h, nullptr, nullptr, nullptr, model.data(), static_cast<int32_t>(network.size())));
  const Fst* u = h->user_fst;
  const int32_t symbol = symboltable_lookup(u->osyms, kw());
  ASSERT_GE(symbol, 0);
  // One command per recording after the two stored ones: C then A from
  // state 0, the arc of A naming the keyword and ending in its final state.
  ASSERT_EQ(5, u->final_count);
  int commands = 0;
  // Arcs form linked lists: states[s] is the index of the first arc of state s, next_arc leads to
  // the next one, and a negative index ends the list.
  for (int32_t a = u->states[0]; a >= 0; a = u->arcs[a].next_arc) {
    if (u->arcs[a].ilabel != nnt::tone_label(nnt::TONE_C)) continue;
    // Follows the C arc to its target state and takes that state's first arc. The check for
    // next_arc == -1 below makes sure it is the only one, so the command has no other
    // continuation.
    const FstArc& last = u->arcs[u->states[u->arcs[a].next_state]];
    EXPECT_EQ(nnt::tone_label(nnt::TONE_A), last.ilabel);
    EXPECT_EQ(symbol, last.olabel);
    EXPECT_EQ(-1, last.next_arc);
    // finals[0] and finals[1] belong to the stored commands, so only slots 2 to 4 are searched.
    // The comparison adds 1 for a match; three recordings with one final state each give the total
    // of 3.
    for (int k = 2; k < 5; ++k) commands += u->finals[k] == last.next_state;
  }
  EXPECT_EQ(3, commands);

  // A new recording, padded as enrollment pads: the command is detected.
  const std::vector<int16_t> probe = speechThenTones(heldOut(), 50);
  uint64_t length = 0;
  // The returned buffer belongs to the caller and is released with free once the samples have been
  // processed.
  int16_t* padded = sml::padNetworkEnrollmentRecording(TavrikUserRecording(probe.data(), probe.size()), &length);
  ASSERT_NE(nullptr, padded);
  ASSERT_EQ(0, aml_set(h, 5, nullptr, 0));
  // aml_process takes a length in bytes, and each sample has two, hence 2 * length.
  EXPECT_EQ(AML_DETECTED, aml_process(h, nullptr, padded, nullptr, static_cast<int32_t>(2 * length)));
  free(padded);
  AmlResult result;
  ASSERT_EQ(0, aml_get(h, 6, &result, sizeof(result), nullptr));
  EXPECT_STREQ(kw(), result.text);
}

TEST_F(BigModelEnrollment, RefusalsWriteNothing) {
  // One refusal with the results expected from the query (sized) and the creation (status). They
  // differ only for the short buffer: the size can be computed (0), but the creation then finds
  // the buffer one byte too small (21).
  struct Case {
    const char* what;
    Bytes container;
    const char* keyword;
    long extra;
    int sized, status;
  } cases[] = {
      {"no keyword model", containerOf({{2, Bytes(64, 7)}}), tsm_test::kSpeechKeywordName, 0, 2, 2},
      {"another keyword", containerOf({{1, keywordModel()}}), "banana", 0, 3, 3},
      {"speaker model already there", containerOf({{1, keywordModel()}, {4, Bytes(64, 7)}}),
       tsm_test::kSpeechKeywordName, 0, 20, 20},
      {"one byte short", containerOf({{1, keywordModel()}}), tsm_test::kSpeechKeywordName, -1, 0, 21},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const Enrolled e = enrol(c.container, c.extra, c.keyword);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.sized, e.sized) << c.what;
    EXPECT_EQ(c.status, e.status) << c.what;
    // A refusal must leave both outputs alone: the buffer keeps its fill and the score keeps its
    // -100.
    EXPECT_TRUE(untouched(e.bytes)) << c.what;
    EXPECT_EQ(-100, e.matchingScore) << c.what;
  }
}

TEST(BigModelSizes, HeaderAndSpeakerModelSizes) {
  struct {
    // ids is a set of bits and each of the four low bits adds 16 bytes to 424. For 13 = 8 + 4 + 1
    // that is 424 + 48 = 472. The bit 0x10 adds nothing, so 0x10 | 4 gives 440 like a single
    // entry.
    unsigned ids, size;
  } headers[] = {{0, 424}, {1, 440}, {5, 456}, {13, 472}, {15, 488}, {0x10 | 4, 440}};
  for (const auto& h : headers) {
    unsigned int size = 0;
    EXPECT_EQ(0, sml::getBigSMUserKeywordModelHeaderSize(h.ids, nullptr, nullptr, size));
    EXPECT_EQ(h.size, size) << h.ids;
  }
  unsigned int size = 0;
  ASSERT_EQ(0, sml::getVoP2UserModelSize(nullptr, size));
  EXPECT_EQ(kBuiltinSpeakerModelSize, size);
  tavrik_model_type empty = {nullptr, 0};
  EXPECT_EQ(0, sml::getVoP2UserModelSize(&empty, size));  // no data: the built-in UBM
  EXPECT_EQ(kBuiltinSpeakerModelSize, size);
  // Data that is present but no valid UBM is refused with 2; the built-in one is used only when
  // there is no data.
  Bytes garbage(256, 0x5A);
  tavrik_model_type bad = {garbage.data(), static_cast<uint32_t>(garbage.size())};
  EXPECT_EQ(2, sml::getVoP2UserModelSize(&bad, size));
}

TEST(BigModelSpeaker, CreateChecksItsArgumentsAndTheBufferSize) {
  std::vector<int16_t> pcm = tsm_test::load_speech_fixture(tsm_test::kSpeechEnrollmentVoice[0]);
  ASSERT_GT(pcm.size(), 16000u);
  yrk::vector<TavrikUserRecording> one;
  one.push_back(TavrikUserRecording(pcm.data(), static_cast<unsigned>(pcm.size())));
  // One byte more than the model needs, so the same memory serves the oversized and the exact
  // case. The size has to match exactly: even a larger buffer is refused.
  Bytes buffer(kBuiltinSpeakerModelSize + 1, 0xAB);
  tavrik_model_type larger = {buffer.data(), kBuiltinSpeakerModelSize + 1};
  EXPECT_EQ(1, sml::createVoP2UserModel(nullptr, 1, one, &larger));
  EXPECT_TRUE(untouched(buffer));
  tavrik_model_type exact = {buffer.data(), kBuiltinSpeakerModelSize};
  EXPECT_EQ(2, sml::createVoP2UserModel(nullptr, 2, one, &exact));  // count differs
  EXPECT_EQ(2, sml::createVoP2UserModel(nullptr, 1, one, nullptr));
  yrk::vector<TavrikUserRecording> withEmpty = one;
  // The count passed below is 2 and matches the list, so the refusal can only come from the empty
  // second recording.
  withEmpty.push_back(TavrikUserRecording());
  EXPECT_EQ(2, sml::createVoP2UserModel(nullptr, 2, withEmpty, &exact));
  EXPECT_TRUE(untouched(buffer));

  // Matching: bad arguments and a model the verifier refuses.
  tavrik_user_recording r = {pcm.data(), static_cast<uint32_t>(pcm.size())};
  tavrik_user_recording* rp = &r;
  short score = -7;
  // The buffer still holds 0xAB throughout, which serves as a model that cannot be decoded. That
  // gives 23, while wrong arguments give 2 even with the same bad model.
  tavrik_model_type garbage = {buffer.data(), 1024};
  EXPECT_EQ(23, sml::getVoP2UserMatchingScore(&garbage, 1, &rp, &score));
  EXPECT_EQ(2, sml::getVoP2UserMatchingScore(&garbage, 0, &rp, &score));
  EXPECT_EQ(2, sml::getVoP2UserMatchingScore(&garbage, 1, &rp, nullptr));
  tavrik_user_recording* none = nullptr;
  EXPECT_EQ(2, sml::getVoP2UserMatchingScore(&garbage, 1, &none, &score));
  // None of the failed calls may touch the score, so it still has its starting value.
  EXPECT_EQ(-7, score);
}

TEST(BigModelNetwork, RecordingsArePaddedWithLeadingSilence) {
  struct {
    unsigned n;
    uint64_t padded;
  } cases[] = {{3000, 24000}, {8000, 24000}, {8001, 24001}, {10000, 26000}, {0, 24000}};
  for (const auto& c : cases) EXPECT_EQ(c.padded, sml::networkEnrollmentPaddedLength(c.n)) << c.n;
  // The largest 32-bit sample count checks that the sum is made in 64 bits; in 32 bits it would
  // wrap to 15999.
  EXPECT_EQ(0xFFFFFFFFull + 16000u, sml::networkEnrollmentPaddedLength(0xFFFFFFFFull));

  for (unsigned n : {3000u, 10000u}) {
    std::vector<int16_t> pcm(n);
    // Values run from 1 to 1000 and are never 0, so a sample cannot be mistaken for padding.
    for (unsigned i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(1 + i % 1000);
    const TavrikUserRecording r(pcm.data(), n);
    uint64_t length = 0;
    int16_t* padded = sml::padNetworkEnrollmentRecording(r, &length);
    ASSERT_NE(nullptr, padded);
    EXPECT_EQ(sml::networkEnrollmentPaddedLength(n), length);
    for (uint64_t i = 0; i < length; ++i) {
      // The recording starts at sample 4800 and zeros fill the rest. With n = 3000 it covers 4800
      // to 7799 of 24000; with n = 10000 it covers 4800 to 14799 of 26000.
      const int16_t want = i >= 4800 && i < 4800 + n ? pcm[i - 4800] : 0;
      if (padded[i] != want) {
        ADD_FAILURE() << n << " at " << i;
        // Stops at the first wrong sample, since one shift would otherwise report thousands of
        // failures.
        break;
      }
    }
    free(padded);
  }
}

TEST(BigModelNetwork, BadArgumentsAreRefused) {
  std::vector<int16_t> pcm(20000, 100);
  yrk::vector<TavrikUserRecording> one;
  one.push_back(TavrikUserRecording(pcm.data(), 20000));
  // 64 zero bytes pass the argument checks, which look for a model that is present and not empty.
  // The failure then comes from opening it: status 1 and a start code read as 0x0.
  Bytes model(64, 0);
  tavrik_acoustic_model_type am = {model.data(), 64};
  tavrik_acoustic_model_type empty = {model.data(), 0};
  EXPECT_EQ(2, sml::createRnnUserModel(nullptr, nullptr, 1, one, kw()));
  EXPECT_EQ(2, sml::createRnnUserModel(&empty, nullptr, 1, one, kw()));
  EXPECT_EQ(2, sml::createRnnUserModel(&am, nullptr, 2, one, kw()));
  yrk::vector<TavrikUserRecording> withEmpty = one;
  withEmpty.push_back(TavrikUserRecording());
  EXPECT_EQ(2, sml::createRnnUserModel(&am, nullptr, 2, withEmpty, kw()));
  // A blob that is no network model, or more recordings than the network
  // enrollment takes: the enrollment fails.
  KelvoLog log;
  EXPECT_EQ(1, sml::createRnnUserModel(&am, nullptr, 1, one, kw()));
  EXPECT_TRUE(log.has("mismatched start code 0x0, but 0x304c4d41 expected"));
  Bytes network = nnt::write_aml_file(nnt::tone_model_spec());
  AlignedBuffer copy(network, 0);
  tavrik_acoustic_model_type tone = {copy.data(), static_cast<uint32_t>(network.size())};
  yrk::vector<TavrikUserRecording> many;
  // The same valid recording 21 times: every single argument is good, so it is the number of
  // recordings that makes the enrollment fail.
  for (int i = 0; i < 21; ++i) many.push_back(one[0]);
  EXPECT_EQ(1, sml::createRnnUserModel(&tone, nullptr, 21, many, kw()));
  // The model is enrolled in place, so a refused run must also leave the caller's bytes as they
  // were.
  EXPECT_EQ(Bytes(copy.data(), copy.data() + network.size()), network);
}

// Seeds of the big_model_user_keyword_size fuzz target (with
// TSM_WRITE_FUZZ_CORPUS naming the corpus root).
TEST_F(BigModelEnrollment, WriteFuzzSeeds) {
  // Without the corpus directory there is nowhere to write, so an ordinary run skips this test.
  if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "TSM_WRITE_FUZZ_CORPUS not set";
  const char* target = "big_model_user_keyword_size";
  // The seeds cover both container versions used here, a container without a keyword model, which
  // the size query refuses, and one with a network model.
  EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "keyword_model_v300", containerOf({{1, keywordModel()}}, 0x300)));
  EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "carried_and_keyword_model",
                                        containerOf({{2, Bytes(32, 9)}, {1, keywordModel()}})));
  EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "carried_only", containerOf({{2, Bytes(32, 9)}})));
  EXPECT_TRUE(tsm_test::write_fuzz_seed(
      target, "network_and_keyword_model",
      containerOf({{1, keywordModel()}, {8, nnt::write_aml_file(nnt::tone_model_spec())}})));
}

}  // namespace
