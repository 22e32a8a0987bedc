// Language-model header, the loading order of its blocks, and refusal of
// malformed blobs.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/lm_blob_builder.h"
#include "udk_test_util.h"

using tsm_test::LmBlobBuilder;
using tsm_test::LmLayout;
using udk_test::LoadedLm;
using udk_test::put_i16;
using udk_test::put_i32;

namespace {

TEST(LanguageModelParser, HeaderIsCopiedAfterTheMagic) {
  // The header takes 16 bytes: the 8-byte magic, then 16-bit words starting with the locale. The
  // payload follows directly, so with this blob it points at the end.
  std::vector<uint8_t> blob(16, 0);
  memcpy(blob.data(), "LMFORUDK", 8);
  LanguageModelParser p;
  EXPECT_EQ(0, p.parsed);
  EXPECT_EQ(nullptr, p.payload);
  ASSERT_EQ(1, p.parsing(blob.data()));
  EXPECT_EQ(1, p.parsed);
  EXPECT_EQ(1, p.parsedToo);
  EXPECT_EQ(0, p.localeId);
  EXPECT_EQ(blob.data() + 16, p.payload);

  // The words are stored low byte first: 0x09, 0x04 reads as 0x0409 and 0xff, 0xee as 0xeeff.
  const uint8_t words[6] = {0x09, 0x04, 0x34, 0x12, 0xff, 0xee};
  memcpy(blob.data() + 8, words, 6);
  ASSERT_EQ(1, p.parsing(blob.data(), blob.size()));
  EXPECT_EQ(0x0409, p.localeId);
  EXPECT_EQ(0x1234, p.headerWordA);
  EXPECT_EQ(0xeeff, p.headerWordB);
}

TEST(LanguageModelParser, OtherMagicsLeaveTheParserUnchanged) {
  const uint8_t merged[8] = {0x54, 0x5B, 0x62, 0x65, 0x56, 0x5F, 0x5C, 0x5D};
  std::vector<uint8_t> lower(16, 0), container(16, 0), good(16, 0);
  memcpy(lower.data(), "lmforudk", 8);
  memcpy(container.data(), merged, 8);
  memcpy(good.data(), "LMFORUDK", 8);
  // A nonzero locale makes the later checks meaningful: a refused call that reset or overwrote
  // localeId or payload would no longer leave 7 and the good blob's address.
  good[8] = 7;
  LanguageModelParser p;
  ASSERT_EQ(1, p.parsing(good.data()));
  EXPECT_EQ(0, p.parsing(lower.data()));
  EXPECT_EQ(0, p.parsing(container.data()));
  EXPECT_EQ(0, p.parsing(nullptr));
  EXPECT_EQ(0, p.parsing(good.data(), 15));  // shorter than the header
  EXPECT_EQ(7, p.localeId);
  EXPECT_EQ(good.data() + 16, p.payload);
}

// A small valid language model: two phones and the short pause.
LmBlobBuilder small_loop() { return tsm_test::make_random_phone_loop(2, 11); }

TEST(LanguageModelLoad, BlocksAreReadInOrderAndWeightsRewritten) {
  LmBlobBuilder b = small_loop();
  b.locale = 0x0816;
  // Raw weights -1 and 0 on the hub's first two arcs.
  b.fst.arcs[0][0].weight = -1.0f;
  b.fst.arcs[0][1].weight = 0.0f;
  LmLayout layout;
  const std::vector<uint8_t> bytes = b.build(&layout);
  LoadedLm lm;
  ASSERT_EQ(1, lm.load(bytes));
  EXPECT_EQ(0x0816, lm.parser.localeId);
  EXPECT_EQ(10, lm.gmm1.S);  // placeholder + 3 phones x 3
  EXPECT_EQ(39, lm.gmm1.dim());
  EXPECT_EQ(2, lm.gmm2.S);
  // Each GMM block opens with three 32-bit values, the state count, the Gaussian total and the
  // dimension, so the first-Gaussian indices begin at byte 12. The pointer goes into lm.blob
  // itself, which therefore has to outlive the models.
  EXPECT_EQ(lm.blob.data() + layout.gmm1 + 12, reinterpret_cast<const uint8_t*>(lm.gmm1.firstGaussian));
  EXPECT_EQ(lm.blob.data() + layout.gmm2 + 12, reinterpret_cast<const uint8_t*>(lm.gmm2.firstGaussian));
  // The decoder refers to GMM 1 by address, so that object must stay in place while the decoder is
  // used.
  EXPECT_EQ(&lm.gmm1, lm.decoder.gmm);
  EXPECT_EQ(10, lm.decoder.stateCount);
  EXPECT_EQ(10, lm.decoder.targetTokens);
  EXPECT_FLOAT_EQ(-5.0f, lm.decoder.weightScale);
  // The load rewrites each of these weights in line with scale * (1 + raw): with the scale -5, raw
  // -1 becomes 0 and raw 0 becomes -5.
  EXPECT_EQ(0.0f, lm.decoder.states[0].arcs[0].weight);
  EXPECT_EQ(-5.0f, lm.decoder.states[0].arcs[1].weight);
  EXPECT_EQ(1, lm.decoder.states[0].final);
  EXPECT_EQ(0, lm.decoder.states[1].final);
  // Destinations in the states' lists are state indices.
  EXPECT_EQ(1, lm.decoder.states[0].arcs[0].destination);
  // The second arc enters the second phone. Each phone has three states, so the first one fills 1
  // to 3 and the second starts at 4.
  EXPECT_EQ(4, lm.decoder.states[0].arcs[1].destination);
  ASSERT_EQ(10, lm.decoder.numSpellOffsetSize());
  EXPECT_STREQ("ST_p0_2_1", lm.decoder.getSpell(1));
  EXPECT_STREQ("ST_sp_4_1", lm.decoder.getSpell(9));
  EXPECT_EQ(nullptr, lm.decoder.getSpell(10));
  EXPECT_EQ(nullptr, lm.decoder.getSpell(-1));
}

TEST(LanguageModelLoad, EveryTruncationIsRefused) {
  const std::vector<uint8_t> bytes = small_loop().build();
  // The loop starts with an empty blob and stops one byte short of the full one, which is the only
  // length that must load.
  for (size_t n = 0; n < bytes.size(); ++n) {
    LoadedLm lm;
    // Each prefix in a heap block of exactly its size, so a read past it
    // trips the address sanitizer.
    ASSERT_EQ(0, lm.load(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n))) << n;
  }
}

TEST(LanguageModelLoad, LongNamesAreCutToTheirRecord) {
  LmBlobBuilder b = small_loop();
  b.fst.symbols[2] = std::string(300, 'x');
  LoadedLm lm;
  ASSERT_EQ(1, lm.load(b.build()));
  // A name keeps at most 127 characters plus its NUL. The cut must not disturb the next symbol,
  // checked below.
  EXPECT_EQ(std::string(127, 'x'), lm.decoder.getSpell(2));
  EXPECT_STREQ("ST_p0_4_1", lm.decoder.getSpell(3));
}

// An edit changes the builder's input, so the blob is laid out consistently around a bad model. A
// patch overwrites bytes of a finished blob, so the damaged field disagrees with everything around
// it.
struct Hostile {
  const char* what;
  std::function<void(LmBlobBuilder&)> edit;                           // before building
  std::function<void(std::vector<uint8_t>&, const LmLayout&)> patch;  // after
};

// The loop calls both members for each case, and calling an empty std::function throws, so a case
// that needs only one of them passes a function that does nothing for the other.
void no_edit(LmBlobBuilder&) {}
void no_patch(std::vector<uint8_t>&, const LmLayout&) {}

// Byte offset of arc i's record.
size_t arc_at(const LmLayout& l, int i) { return l.arcs + 4 + 12 * static_cast<size_t>(i); }

// Each case starts from the same valid model of 10 states and spoils one thing, so the refusal can
// be traced to that field. State counts of 11 and 9 therefore sit just above and just below what
// the table walk finds, and input label 10 is the first one past GMM 1's states 0 to 9.
TEST(LanguageModelLoad, MalformedBlobsAreRefused) {
  // In a GMM block the ten first-Gaussian indices start at byte 12 and the ten counts follow, so
  // 12 + 4 * 9 is the last index and 12 + 4 * 10 the first count. In the table, statePositions
  // gives the entry holding a state's arc count, with its arc indices behind it. An arc record is
  // 12 bytes: input label at 0, output label at 2, destination at 8.
  const Hostile cases[] = {
      {"negative GMM 1 state count", no_edit, [](auto& b, auto& l) { put_i32(b, l.gmm1, -1); }},
      {"negative Gaussian total", no_edit, [](auto& b, auto& l) { put_i32(b, l.gmm1 + 4, -3); }},
      {"negative dimension", no_edit, [](auto& b, auto& l) { put_i32(b, l.gmm1 + 8, -39); }},
      {"huge dimension", no_edit, [](auto& b, auto& l) { put_i32(b, l.gmm1 + 8, 0x7fffffff); }},
      {"first Gaussian negative", no_edit, [](auto& b, auto& l) { put_i32(b, l.gmm1 + 12 + 4, -1); }},
      {"first + count beyond the total", no_edit,
       [](auto& b, auto& l) { put_i32(b, l.gmm1 + 12 + 4 * 9, 10); }},
      {"negative Gaussian count", no_edit, [](auto& b, auto& l) { put_i32(b, l.gmm1 + 12 + 4 * 10, -1); }},
      {"GMM 1 dimension 38", [](LmBlobBuilder& b) { b.gmm1.dim = 38; }, no_patch},
      {"GMM 2 dimension differs", [](LmBlobBuilder& b) { b.gmm2.dim = 13; }, no_patch},
      {"GMM 2 with one state", [](LmBlobBuilder& b) { b.gmm2.states.resize(1); }, no_patch},
      {"FST state count zero", no_edit, [](auto& b, auto& l) { put_i32(b, l.fst, 0); }},
      {"table walk finds fewer states", no_edit, [](auto& b, auto& l) { put_i32(b, l.fst, 11); }},
      {"table walk finds more states", no_edit, [](auto& b, auto& l) { put_i32(b, l.fst, 9); }},
      {"arc count in the table runs past it", no_edit,
       [](auto& b, auto& l) { put_i32(b, l.table + 4 + 4 * l.statePositions[9], 5); }},
      {"negative arc count in the table", no_edit,
       [](auto& b, auto& l) { put_i32(b, l.table + 4 + 4 * l.statePositions[9], -1); }},
      {"arc index out of range", no_edit, [](auto& b, auto& l) { put_i32(b, l.table + 4 + 4, 9999); }},
      {"negative final count", no_edit, [](auto& b, auto& l) { put_i32(b, l.finals, -1); }},
      {"final outside the table", no_edit, [](auto& b, auto& l) { put_i32(b, l.finals + 4, 1000); }},
      {"negative final", no_edit, [](auto& b, auto& l) { put_i32(b, l.finals + 4, -1); }},
      {"negative arc count", no_edit, [](auto& b, auto& l) { put_i32(b, l.arcs, -2); }},
      {"destination outside the table", no_edit,
       [](auto& b, auto& l) { put_i32(b, arc_at(l, 0) + 8, 100000); }},
      {"negative destination", no_edit, [](auto& b, auto& l) { put_i32(b, arc_at(l, 0) + 8, -4); }},
      {"negative input label", no_edit, [](auto& b, auto& l) { put_i16(b, arc_at(l, 0), -3); }},
      {"input label beyond GMM 1", no_edit, [](auto& b, auto& l) { put_i16(b, arc_at(l, 0), 10); }},
      {"output label beyond GMM 1", no_edit, [](auto& b, auto& l) { put_i16(b, arc_at(l, 0) + 2, 300); }},
      {"negative output label", no_edit, [](auto& b, auto& l) { put_i16(b, arc_at(l, 0) + 2, -1); }},
      {"negative symbol count", no_edit, [](auto& b, auto& l) { put_i32(b, l.symbols, -1); }},
      {"symbol offset past the area", no_edit, [](auto& b, auto& l) { put_i32(b, l.symbols + 8, 5000); }},
      {"negative symbol offset", no_edit, [](auto& b, auto& l) { put_i32(b, l.symbols + 8, -1); }},
      {"last name without its NUL", no_edit, [](auto& b, auto&) { b.back() = 'x'; }},
      {"string area larger than the blob", no_edit, [](auto& b, auto& l) { put_i32(b, l.area, 1 << 30); }},
      {"negative string area", no_edit, [](auto& b, auto& l) { put_i32(b, l.area, -1); }},
      {"epsilon self-loop on an inner state",
       [](LmBlobBuilder& b) { b.fst.arcs[1].push_back({0, 0, -1.0f, 1}); }, no_patch},
      {"epsilon cycle through inner states",
       [](LmBlobBuilder& b) {
         // These arcs form the loop 1, 2, 3, 1. Label 0 consumes no frame, so a token following
         // them would never reach the end of its walk.
         b.fst.arcs[1].push_back({0, 0, -1.0f, 2});
         b.fst.arcs[2].push_back({0, 0, -1.0f, 3});
         b.fst.arcs[3].push_back({0, 0, -1.0f, 1});
       },
       no_patch},
  };
  // The builder and the blob are made anew for each case, so no damage carries over to the next
  // one.
  for (const Hostile& c : cases) {
    LmBlobBuilder b = small_loop();
    c.edit(b);
    LmLayout layout;
    std::vector<uint8_t> bytes = b.build(&layout);
    c.patch(bytes, layout);
    LoadedLm lm;
    EXPECT_EQ(0, lm.load(bytes)) << c.what;
  }
}

TEST(LanguageModelLoad, EpsilonCycleThroughAFinalStateIsAccepted) {
  // The walk stops at a final state, so this loop ends within the frame.
  LmBlobBuilder b = small_loop();
  b.fst.arcs[1].push_back({0, 0, -1.0f, 0});
  // Together with the arc above this closes the loop 1, 0, 1, but state 0 is final and breaks it.
  b.fst.arcs[0].push_back({0, 0, -1.0f, 1});
  LoadedLm lm;
  EXPECT_EQ(1, lm.load(b.build()));
}

TEST(LanguageModelLoad, NestedEpsilonFansAreRefused) {
  // Layers of inner states, each state joined to every state of the next
  // layer by epsilon arcs: no cycle, but one token's walk would visit
  // width^depth arcs.
  tsm_test::LmBlobBuilder b = small_loop();
  // The new states are numbered from base upwards, four to a layer. The graph gains only 4 + 10 *
  // 16 = 164 arcs, yet the walk from the hub multiplies by 4 at each layer and reaches 4^11 =
  // 4194304 paths at the last one.
  const int width = 4, layers = 11, base = b.fst.states;
  b.fst.states += width * layers;
  b.fst.arcs.resize(b.fst.states);
  for (int k = 0; k < width; ++k) b.fst.arcs[0].push_back({0, 0, -1.0f, base + k});
  for (int layer = 0; layer + 1 < layers; ++layer)
    for (int i = 0; i < width; ++i)
      for (int k = 0; k < width; ++k)
        b.fst.arcs[base + layer * width + i].push_back({0, 0, -1.0f, base + (layer + 1) * width + k});
  LoadedLm lm;
  EXPECT_EQ(0, lm.load(b.build()));
  // Two layers stay well inside the bound.
  tsm_test::LmBlobBuilder small = small_loop();
  const int sb = small.fst.states;
  small.fst.states += 2 * width;
  small.fst.arcs.resize(small.fst.states);
  // Here the same walk covers just 4 + 16 = 20 epsilon arcs.
  for (int k = 0; k < width; ++k) small.fst.arcs[0].push_back({0, 0, -1.0f, sb + k});
  for (int i = 0; i < width; ++i)
    for (int k = 0; k < width; ++k) small.fst.arcs[sb + i].push_back({0, 0, -1.0f, sb + width + k});
  // Label 1 is not epsilon, so these arcs end the walk within the frame and lead back into the
  // first phone.
  for (int k = 0; k < width; ++k) small.fst.arcs[sb + width + k].push_back({1, 1, -1.0f, 1});
  // This reuses the lm whose load was refused above, so a refusal must not spoil a later load.
  EXPECT_EQ(1, lm.load(small.build()));
}

TEST(LanguageModelLoad, MisalignedBlobIsRefused) {
  const std::vector<uint8_t> bytes = small_loop().build();
  std::vector<uint8_t> shifted(bytes.size() + 1);
  memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  LanguageModelParser p;
  Gmms g1, g2;
  FstDecoder d;
  // The loader is called directly because LoadedLm keeps the bytes in a blob of its own, where the
  // test could not choose an odd address.
  EXPECT_EQ(0, udkLoadLanguageModel(shifted.data() + 1, bytes.size(), -5.0f, 1.0f, p, g1, g2, d));
}

}  // namespace
