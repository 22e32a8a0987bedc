// Containers, the global header and the tracked-allocation list.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "model_format/ozm_model.h"

namespace {

// Returns -1 for an owner with no list at all and 0 for a registered owner whose list is empty, so
// a test can tell the two apart. Otherwise it follows next until null.
int blockCount(void* owner) {
    AllocatedMemory** list = findAllocatedList(owner);
    if (list == nullptr) return -1;
    int n = 0;
    for (AllocatedMemory* m = *list; m != nullptr; m = m->next) ++n;
    return n;
}

TEST(Containers, CreateZeroesAndPresetsTheVersion) {
    _OZM_ModelType* m = ozm_model_create(5);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->model_version, 5u);
    // The magic stays 0 here; creation presets the version alone, and the serializers fill in the
    // magic later.
    EXPECT_EQ(m->magic_number, 0u);
    EXPECT_EQ(m->body.v5.configuration.number_keywords, 0);
    EXPECT_EQ(m->body.v5.keyword_model.keyword_spells, nullptr);
    _SML_ModelType* s = sml_model_create(0x400);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->model_version, 0x400u);
    EXPECT_EQ(s->body.number_of_models, 0u);
    EXPECT_EQ(s->body.model_table, nullptr);
    // Nothing allocated: destroy releases only the containers.
    const uint32_t owners = ozm_allocated_owner_count();
    ozm_model_destroy(m);
    sml_model_destroy(s);
    ozm_model_destroy(nullptr);
    sml_model_destroy(nullptr);
    EXPECT_EQ(ozm_allocated_owner_count(), owners);
}

TEST(TrackedAllocations, ReplacedBlocksLiveUntilTheModelIsDestroyed) {
    // The owner count is shared by the whole process, so tests compare it with a baseline taken at
    // the start instead of with a fixed number.
    const uint32_t owners = ozm_allocated_owner_count();
    _OZM_ModelType* m = ozm_model_create(5);
    // A setter that replaces the same array twice: both blocks stay tracked.
    void* first = ozm_malloc(&m->body, 16);
    void* second = ozm_malloc(&m->body, 32);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Filling both blocks to their full length shows that the second request neither freed nor
    // moved the first.
    memset(first, 1, 16);
    memset(second, 2, 32);
    EXPECT_EQ(blockCount(&m->body), 2);
    EXPECT_EQ((*findAllocatedList(&m->body))->block, second);  // newest at the head
    // Two blocks under one body raise the count by 1, because it counts owners and not blocks.
    EXPECT_EQ(ozm_allocated_owner_count(), owners + 1);
    ozm_model_destroy(m);  // LeakSanitizer checks that both blocks went
    EXPECT_EQ(ozm_allocated_owner_count(), owners);
}

TEST(TrackedAllocations, TwoLiveModelsKeepSeparateOwners) {
    const uint32_t owners = ozm_allocated_owner_count();
    _OZM_ModelType* a = ozm_model_create(5);
    _OZM_ModelType* b = ozm_model_create(5);
    _SML_ModelType* c = sml_model_create(0x300);
    unsigned char* pa = static_cast<unsigned char*>(ozm_malloc(&a->body, 8));
    unsigned char* pb = static_cast<unsigned char*>(ozm_malloc(&b->body, 8));
    // A request for zero bytes must still give a non-null pointer and a tracked node, which is why
    // b ends up with two blocks.
    unsigned char* pb2 = static_cast<unsigned char*>(ozm_malloc(&b->body, 0));
    unsigned char* pc = static_cast<unsigned char*>(ozm_malloc(&c->body, 4));
    ASSERT_TRUE(pa && pb && pb2 && pc);
    EXPECT_EQ(blockCount(&a->body), 1);
    EXPECT_EQ(blockCount(&b->body), 2);
    EXPECT_EQ(ozm_allocated_owner_count(), owners + 3);
    ozm_model_destroy(a);
    // Destroying a must also remove its owner entry, so that the lookup gives null and not an
    // empty list.
    EXPECT_EQ(findAllocatedList(&a->body), nullptr);
    // b's blocks are untouched (ASan would report a use after free).
    memset(pb, 7, 8);
    EXPECT_EQ(blockCount(&b->body), 2);
    // Models go in another order (a, c, b) than they were created in, so release may not rely on
    // stack-like order.
    sml_model_destroy(c);
    ozm_model_destroy(b);
    EXPECT_EQ(ozm_allocated_owner_count(), owners);
}

TEST(TrackedAllocations, DestroyReleasesBlocksWhateverTheVersionField) {
    const uint32_t owners = ozm_allocated_owner_count();
    _OZM_ModelType* m = ozm_model_create(5);
    ASSERT_NE(ozm_malloc(&m->body, 64), nullptr);
    // Blocks are found by the address of body, which a changed version leaves as it was.
    m->model_version = 7;  // as a setter of field 102 may leave it
    ozm_model_destroy(m);
    EXPECT_EQ(ozm_allocated_owner_count(), owners);
    _SML_ModelType* s = sml_model_create(0x400);
    ASSERT_NE(ozm_malloc(&s->body, 64), nullptr);
    s->model_version = 0x200;
    sml_model_destroy(s);
    EXPECT_EQ(ozm_allocated_owner_count(), owners);
}

TEST(TrackedAllocations, ListOperations) {
    // Plain ints do as owners because just their addresses are used as keys. Each one must be
    // released before the test returns.
    int ownerA = 0, ownerB = 0, ownerC = 0;
    const uint32_t owners = ozm_allocated_owner_count();
    // A negative size is refused, and the refusal must not leave an empty owner entry behind.
    EXPECT_EQ(ozm_malloc(&ownerA, -1), nullptr);
    EXPECT_EQ(findAllocatedList(&ownerA), nullptr);

    AllocatedHeader* detached = createAllocatedHeader(&ownerA);
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(detached->owner, &ownerA);
    EXPECT_EQ(findAllocatedList(&ownerA), nullptr);  // not linked
    // A header that was never linked is out of reach of the release functions, so the test frees
    // it itself.
    free(detached);

    // The result is the address of the head pointer, so inserts made through la change what later
    // lookups of ownerA see.
    AllocatedMemory** la = insertAllocatedHeader(&ownerA);
    AllocatedMemory** lb = findOrInsertAllocatedList(&ownerB);
    AllocatedMemory** lc = findOrInsertAllocatedList(&ownerC);
    ASSERT_TRUE(la && lb && lc);
    // A second call gives back the same slot; an owner must not get two entries.
    EXPECT_EQ(findOrInsertAllocatedList(&ownerB), lb);
    EXPECT_EQ(*la, nullptr);
    EXPECT_EQ(insertAllocatedMemory(nullptr, nullptr), 1);
    // The list takes over the malloc block on success, and the test never frees it directly.
    EXPECT_EQ(insertAllocatedMemory(la, malloc(4)), 0);
    EXPECT_EQ(insertAllocatedMemory(la, malloc(4)), 0);
    EXPECT_EQ(insertAllocatedMemory(lb, malloc(4)), 0);
    EXPECT_EQ(blockCount(&ownerA), 2);
    // ownerC counts although it has no blocks: an entry exists from its insertion, not from its
    // first block.
    EXPECT_EQ(ozm_allocated_owner_count(), owners + 3);

    // Unlinking the middle entry keeps the others reachable.
    destoryAllocatedMemoryAll(lb);
    // Emptying the list leaves a null head; the entry itself goes with the separate header call
    // that follows.
    EXPECT_EQ(*lb, nullptr);
    destoryAllocatedMemoryHeader(&ownerB);
    EXPECT_EQ(findAllocatedList(&ownerB), nullptr);
    EXPECT_EQ(blockCount(&ownerA), 2);
    EXPECT_NE(findAllocatedList(&ownerC), nullptr);

    // A single node on its own.
    AllocatedMemory* head = *la;
    *la = head->next;
    // The head has to be moved to the next node first. After this call the node is gone, and its
    // next pointer could no longer be read.
    destroyAllocatedMemory(head);
    EXPECT_EQ(blockCount(&ownerA), 1);

    // Release must cope with a list that still holds one block (ownerA) and with an empty one
    // (ownerC). ownerB is already gone, so these two bring the count back to the baseline.
    ozm_release_owner(&ownerA);
    ozm_release_owner(&ownerC);
    EXPECT_EQ(ozm_allocated_owner_count(), owners);
}

// ---------------------------------------------------------------------------
// Global header.

std::vector<uint8_t> header(uint32_t magic, uint32_t payload, uint32_t version) {
    std::vector<uint8_t> b(12);
    const uint32_t w[3] = {magic, payload, version};
    // i / 4 picks the word and i % 4 the byte in it, lowest first. For payload 0x01020304, i = 6
    // shifts word 1 by 16 and stores 0x02.
    for (int i = 0; i < 12; ++i) b[i] = static_cast<uint8_t>(w[i / 4] >> (8 * (i % 4)));
    return b;
}

TEST(GlobalHeader, DecodeChecksMagicAndPayloadOnly) {
    _OZM_GlobalHeaderType h;
    // The limit is inclusive: 1000000 passes and 1000001 gives 9. Version 77 passes too, since
    // judging the version is left to later steps.
    EXPECT_EQ(ozm_model_global_header_decoder(header(OZM_MAGIC_NUMBER, 1000000, 77).data(), &h), 0);
    EXPECT_EQ(h.payload_bytes, 1000000u);
    EXPECT_EQ(h.model_version, 77u);
    EXPECT_EQ(ozm_model_global_header_decoder(header(OZM_MAGIC_NUMBER, 1000001, 5).data(), &h), 9);
    EXPECT_EQ(ozm_model_global_header_decoder_FEx(header(SML_MAGIC_NUMBER, 10, 5).data(), &h), 9);
    EXPECT_EQ(sml_model_global_header_decoder(header(SML_MAGIC_NUMBER, 100000000, 0x300).data(), &h), 0);
    EXPECT_EQ(sml_model_global_header_decoder(header(SML_MAGIC_NUMBER, 100000001, 0x300).data(), &h), 9);
    EXPECT_EQ(sml_model_global_header_decoder(header(OZM_MAGIC_NUMBER, 10, 0x300).data(), &h), 9);
    EXPECT_EQ(sml_model_global_header_get_size(), 12u);
}

TEST(GlobalHeader, SerializerStoresTheMagicAndWritesLittleEndian) {
    // The payload, 16909060, is above what the decoder accepts, so this also shows that the
    // serializer does not check the limit.
    _OZM_GlobalHeaderType h = {0, 0x01020304u, 5};
    uint8_t out[12];
    EXPECT_EQ(ozm_model_global_header_serializer(&h, out), 0);
    EXPECT_EQ(h.magic_number, OZM_MAGIC_NUMBER);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 12), header(OZM_MAGIC_NUMBER, 0x01020304u, 5));
    // Cleared so that the second result cannot rest on the magic the first call stored.
    h.magic_number = 0;
    EXPECT_EQ(sml_model_global_header_serializer(&h, out), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 12), header(SML_MAGIC_NUMBER, 0x01020304u, 5));
}

TEST(BigModelDecoder, HeaderStep) {
    struct {
        uint32_t magic, payload, version;
        bool headerPasses;
    } cases[] = {
        {SML_MAGIC_NUMBER, 0, 0x300, true},
        {SML_MAGIC_NUMBER, 0, 0x400, true},
        {SML_MAGIC_NUMBER, 0, 0x200, true},
        {OZM_MAGIC_NUMBER, 0, 0x300, false},
        {SML_MAGIC_NUMBER, 100000001, 0x300, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = header(c.magic, c.payload, c.version);
        // The preset 0x400 still reads the header, so a different model_version afterwards must
        // have come from the blob.
        _SML_ModelType* m = sml_model_create(0x400);
        int32_t rc = sml_model_decoder_len(b.data(), static_cast<uint32_t>(b.size()), m);
        if (!c.headerPasses) {
            EXPECT_EQ(rc, 9);
        } else {
            // With no payload the body may still fail to decode, so the check is just that the
            // code is not the header's 9.
            EXPECT_NE(rc, 9);
            EXPECT_EQ(m->model_version, c.version);
        }
        // Version 0x200 gets through the header and is then refused with 1, as no body decoder
        // takes it.
        if (c.version == 0x200) {
            EXPECT_EQ(rc, 1);
        }
        sml_model_destroy(m);
    }
    // Known length: the declared payload must be inside the blob.
    std::vector<uint8_t> b = header(SML_MAGIC_NUMBER, 1, 0x300);
    _SML_ModelType* m = sml_model_create(0x400);
    // Header and payload need 12 + 1 = 13 bytes but 12 are given. The next call has 11, too few
    // even for the header.
    EXPECT_EQ(sml_model_decoder_len(b.data(), 12, m), 9);
    EXPECT_EQ(sml_model_decoder_len(b.data(), 11, m), 9);
    // A preset above 0x400 skips the header and has no version to dispatch on.
    m->model_version = 0x401;
    EXPECT_EQ(sml_model_decoder(b.data(), m), 1);
    sml_model_destroy(m);
}

}  // namespace
