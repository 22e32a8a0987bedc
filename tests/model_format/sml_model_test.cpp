/*
 * Checks a container format that packs up to four opaque models with a keyword name and a user
 * name, by comparing the library's writer and reader with files laid out by hand. Built fills a
 * container through the merge and name calls, serialize turns it into bytes, and Decoded reads
 * bytes into a fresh container. A decoded container points into its blob, so the blob must outlive
 * it. Further tests append, delete and rename, or feed the reader damaged files and check the
 * error code.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "model_format/ozm_model.h"
#include "model_format/sml_model.h"
#include "support/v4_writer.h"
#include "support/v5_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns one container through the library's create and destroy calls. The accessors are const yet
// return mutable pointers, so a const Container can still be passed on.
struct Container {
    std::unique_ptr<_SML_ModelType, void (*)(_SML_ModelType*)> m;
    explicit Container(uint32_t version = SML_MODEL_VERSION_400) : m(sml_model_create(version), sml_model_destroy) {}
    _SML_ModelType* get() const { return m.get(); }
    _SML_ModelTypeV3* body() const { return &m->body; }
};

// An embedded model: the container carries any bytes unchanged.
Bytes model_bytes(size_t n, uint8_t seed) {
    Bytes b(n);
    // The sum wraps at 256, so seed 1 gives 1, 8, 15 and so on. Models with different seeds differ
    // at every index.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// Appends the value low byte first on any host, so 0x300 becomes 00 03 00 00. Byte 9 of a file is
// therefore the second byte of the version word, which tests patch to change the version.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct HandEntry {
    uint32_t type, offset, size, id;
};

// A container file laid out byte by byte, independently of the serializer.
Bytes hand_container(uint32_t version, const std::string& keyword, const std::string& user,
                     const std::vector<HandEntry>& entries, const Bytes& data) {
    Bytes b;
    put32(b, SML_MAGIC_NUMBER);
    // The payload size leaves out the 12 bytes of magic, size and version. The 412 is three 4-byte
    // counts plus two 200-byte names; one entry with 30 data bytes gives 412 + 16 + 30 = 458.
    put32(b, static_cast<uint32_t>(412 + 16 * entries.size() + data.size()));
    put32(b, version);
    put32(b, static_cast<uint32_t>(entries.size()));
    put32(b, static_cast<uint32_t>(keyword.size()));
    put32(b, static_cast<uint32_t>(user.size()));
    for (const std::string* s : {&keyword, &user}) {
        // Each name fills a fixed field padded with zeros. The copy is not bounded, so callers
        // must keep names to 200 bytes; exactly 200 leaves no terminator.
        Bytes field(200, 0);
        memcpy(field.data(), s->data(), s->size());
        b.insert(b.end(), field.begin(), field.end());
    }
    for (const HandEntry& e : entries) {
        put32(b, e.type);
        put32(b, e.offset);
        put32(b, e.size);
        put32(b, e.id);
    }
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes serialize(const Container& c) {
    // The 0xEE filler makes a byte the serializer skipped stand out when the result is compared
    // with a hand-made file.
    Bytes out(sml_model_get_size(c.get()), 0xEE);
    EXPECT_EQ(OZM_OK, sml_model_serializer(c.get(), out.data()));
    return out;
}

// Decodes `file` from a heap block of exactly its size placed at an odd
// address, so misaligned or out-of-bounds reads are caught by the sanitizers.
struct Decoded {
    // Declared before the container so that it is destroyed after it: the decoded table and data
    // point into this block.
    std::unique_ptr<uint8_t[]> storage;
    Container c;
    int32_t rc;
    explicit Decoded(const Bytes& file, uint32_t preset = SML_MODEL_VERSION_400)
        : storage(new uint8_t[file.size() + 1]), c(preset) {
        // new[] returns an aligned block, so one byte further is an odd address, and the file
        // still ends exactly where the allocation ends.
        uint8_t* at = storage.get() + 1;
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // a length of zero.
        if (!file.empty()) memcpy(at, file.data(), file.size());
        rc = sml_model_decoder_len(at, static_cast<uint32_t>(file.size()), c.get());
    }
};

std::vector<_SML_ModelEntryType> entries_of(const _SML_ModelTypeV3* body) {
    std::vector<_SML_ModelEntryType> v(body->number_of_models);
    // Entries are fetched through the accessor and not by indexing the table, because in a decoded
    // container the table lies at an odd address.
    for (uint32_t i = 0; i < body->number_of_models; ++i) EXPECT_EQ(OZM_OK, sml_model_get_entry(body, i, &v[i]));
    return v;
}

Bytes data_of(const _SML_ModelTypeV3* body) {
    // The data length is summed from the entry sizes, which works because models are stored back
    // to back; sizes 40, 53 and 66 give 159 bytes.
    size_t n = 0;
    for (const auto& e : entries_of(body)) n += e.size;
    return Bytes(body->model_data, body->model_data + n);
}

Bytes concat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// A container with the given ids; model i has 40 + 13 i bytes.
struct Built {
    Container c;
    std::vector<Bytes> models;
    Built(const std::vector<uint16_t>& ids, const char* keyword = "hey tavrik", const char* user = "alice") {
        for (uint16_t id : ids) {
            // The size is taken before the push, so the models get 40, 53, 66 and 79 bytes.
            // Unequal sizes make a wrong offset or a swapped entry visible.
            models.push_back(model_bytes(40 + 13 * models.size(), static_cast<uint8_t>(id)));
            EXPECT_EQ(OZM_OK, sml_model_merger(models.back().data(), static_cast<uint32_t>(models.back().size()),
                                               c.get(), id));
        }
        // Names come after the merges because the setters refuse a container with no model. A null
        // argument leaves that name unset.
        if (keyword) {
            EXPECT_EQ(OZM_OK, sml_model_set_keyword_spell(c.get(), keyword));
        }
        if (user) {
            EXPECT_EQ(OZM_OK, sml_model_register_user(c.get(), user));
        }
    }
};

}  // namespace

TEST(SmlModel, EmptyContainerIs424Bytes) {
    for (uint32_t version : {SML_MODEL_VERSION_300, SML_MODEL_VERSION_400}) {
        Container c(version);
        EXPECT_EQ(424u, sml_model_get_size(c.get()));
        EXPECT_EQ(412u, sml_model_get_size_v3(c.body()));
        EXPECT_EQ(0u, sml_model_body_get_size_v3(c.body()));
        EXPECT_EQ(412u, sml_model_header_get_size_v3());
        EXPECT_EQ(hand_container(version, "", "", {}, {}), serialize(c));
        EXPECT_EQ(SML_MAGIC_NUMBER, c.get()->magic_number);
        EXPECT_EQ(412u, c.get()->payload_bytes);
    }
    Container other(0x200);
    EXPECT_EQ(12u, sml_model_get_size(other.get()));
    uint8_t out[16];
    EXPECT_EQ(OZM_ERR_VERSION, sml_model_serializer(other.get(), out));
}

TEST(SmlModel, AppendSerializeDecodeRoundTrip) {
    Built b({1, 4, 8});
    EXPECT_EQ(3u, b.c.body()->number_of_models);
    const Bytes data = concat({&b.models[0], &b.models[1], &b.models[2]});
    const uint32_t s0 = 40, s1 = 53, s2 = 66;
    const Bytes expected = hand_container(SML_MODEL_VERSION_400, "hey tavrik", "alice",
                                          {{3, 0, s0, 1}, {3, s0, s1, 4}, {3, s0 + s1, s2, 8}}, data);
    EXPECT_EQ(424u + 3 * 16 + s0 + s1 + s2, sml_model_get_size(b.c.get()));
    const Bytes file = serialize(b.c);
    ASSERT_EQ(expected, file);

    Decoded d(file);
    ASSERT_EQ(OZM_OK, d.rc);
    const _SML_ModelTypeV3* body = d.c.body();
    EXPECT_EQ(SML_MODEL_VERSION_400, d.c.get()->model_version);
    EXPECT_EQ(3u, body->number_of_models);
    EXPECT_EQ(10u, body->keyword_spell_length);
    EXPECT_EQ(5u, body->user_name_length);
    EXPECT_STREQ("hey tavrik", body->keyword_spell);
    EXPECT_STREQ("alice", body->user_name);
    const auto entries = entries_of(body);
    EXPECT_EQ(8u, entries[2].id);
    EXPECT_EQ(s0 + s1, entries[2].offset);
    EXPECT_EQ(data, data_of(body));
    // The table and data point into the decoded blob.
    EXPECT_EQ(d.storage.get() + 1 + 424, reinterpret_cast<const uint8_t*>(body->model_table));
    EXPECT_EQ(file, serialize(d.c));

    // Version 0x300 is handled identically.
    Bytes v3 = file;
    v3[9] = 0x03;
    Decoded d3(v3);
    ASSERT_EQ(OZM_OK, d3.rc);
    EXPECT_EQ(SML_MODEL_VERSION_300, d3.c.get()->model_version);
    EXPECT_EQ(v3, serialize(d3.c));
}

TEST(SmlModel, AppendToADecodedContainerAndSizedWriter) {
    Built b({1});
    Decoded d(serialize(b.c));
    ASSERT_EQ(OZM_OK, d.rc);
    const Bytes extra = model_bytes(9, 99);
    // The blob has no room to grow, so the merge must gather old and new data elsewhere. This call
    // takes the id first, while sml_model_merger takes it last.
    ASSERT_EQ(OZM_OK, sml_model_merger_v3(2, extra.data(), 9, d.c.get()));
    EXPECT_EQ(concat({&b.models[0], &extra}), data_of(d.c.body()));

    const uint32_t size = sml_model_get_size(d.c.get());
    // Four guard bytes follow the 505 bytes the file needs (424 + 2 * 16 + 40 + 9).
    Bytes out(size + 4, 0xAB);
    // One byte too few must be refused before the first write, so the whole buffer still holds its
    // filler.
    EXPECT_EQ(OZM_ERR_FAILURE, sml_model_serializer_len(d.c.get(), out.data(), size - 1));
    EXPECT_EQ(Bytes(size + 4, 0xAB), out);
    EXPECT_EQ(OZM_OK, sml_model_serializer_len(d.c.get(), out.data(), size));
    EXPECT_EQ(0xAB, out[size]);
    Decoded again(Bytes(out.begin(), out.begin() + size));
    EXPECT_EQ(OZM_OK, again.rc);
}

TEST(SmlModel, AppendRefusesWhatTheReaderWouldRefuse) {
    Built b({1, 2, 4, 8});
    const Bytes before = serialize(b.c);
    const Bytes extra = model_bytes(5, 1);
    EXPECT_EQ(OZM_ERR_FAILURE, sml_model_merger(extra.data(), 5, b.c.get(), 16));  // fifth
    EXPECT_EQ(before, serialize(b.c));

    Container c;
    EXPECT_EQ(OZM_ERR_FAILURE, sml_model_merger(extra.data(), 5, c.get(), 0));
    // 0x10001 cut to 16 bits would be 1, an accepted id, so the full value has to be checked.
    EXPECT_EQ(OZM_ERR_FAILURE, sml_model_merger(extra.data(), 5, c.get(), 0x10001));
    EXPECT_EQ(OZM_ERR_FAILURE, sml_model_merger(extra.data(), 0, c.get(), 1));
    EXPECT_EQ(OZM_ERR_FAILURE, sml_model_merger(nullptr, 5, c.get(), 1));
    // Only five bytes stand behind this pointer, so the size must be refused before any data is
    // read. Data as large as the payload limit cannot fit, because the names and the table count
    // too.
    EXPECT_EQ(OZM_ERR_FAILURE, sml_model_merger(extra.data(), SML_MAX_PAYLOAD_BYTES, c.get(), 1));
    EXPECT_EQ(OZM_ERR_NULL, sml_model_merger(extra.data(), 5, nullptr, 1));
    EXPECT_EQ(0u, c.body()->number_of_models);
    Container other(0x500);
    EXPECT_EQ(OZM_ERR_FAILURE, sml_model_merger(extra.data(), 5, other.get(), 1));
}

TEST(SmlModel, DeleteTheMiddleEntryRecomputesOffsets) {
    Built b({1, 4, 8});
    // Removing the 53 bytes in the middle closes the gap, so id 8 moves from offset 93 to 40 and
    // keeps its size.
    ASSERT_EQ(OZM_OK, sml_model_deleter(b.c.get(), 4));
    const auto entries = entries_of(b.c.body());
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(1u, entries[0].id);
    EXPECT_EQ(0u, entries[0].offset);
    EXPECT_EQ(8u, entries[1].id);
    EXPECT_EQ(40u, entries[1].offset);
    EXPECT_EQ(66u, entries[1].size);
    EXPECT_EQ(concat({&b.models[0], &b.models[2]}), data_of(b.c.body()));
    Decoded d(serialize(b.c));
    EXPECT_EQ(OZM_OK, d.rc);
}

TEST(SmlModel, DeleteFirstAndLastEntries) {
    {
        Built b({1, 4, 8});
        ASSERT_EQ(OZM_OK, sml_model_deleter(b.c.get(), 1));
        const auto e = entries_of(b.c.body());
        ASSERT_EQ(2u, e.size());
        EXPECT_EQ(0u, e[0].offset);
        EXPECT_EQ(4u, e[0].id);
        EXPECT_EQ(53u, e[1].offset);
        EXPECT_EQ(concat({&b.models[1], &b.models[2]}), data_of(b.c.body()));
    }
    {
        Built b({1, 4, 8});
        ASSERT_EQ(OZM_OK, sml_model_deleter_v3(b.c.get(), 8));
        EXPECT_EQ(2u, b.c.body()->number_of_models);
        EXPECT_EQ(concat({&b.models[0], &b.models[1]}), data_of(b.c.body()));
        Decoded d(serialize(b.c));
        EXPECT_EQ(OZM_OK, d.rc);
    }
}

TEST(SmlModel, DeleteFromADecodedBlobLeavesTheBlobAlone) {
    Built b({1, 4});
    const Bytes file = serialize(b.c);
    Decoded d(file);
    ASSERT_EQ(OZM_OK, d.rc);
    ASSERT_EQ(OZM_OK, sml_model_deleter(d.c.get(), 1));
    // A delete shifts data and changes the table, so comparing the whole file shows that this
    // happened outside the blob.
    EXPECT_EQ(0, memcmp(d.storage.get() + 1, file.data(), file.size()));
    EXPECT_EQ(b.models[1], data_of(d.c.body()));
}

TEST(SmlModel, NamesRuleOnDelete) {
    // The cases agree with one rule: the keyword name stays while id 1 or 2 is present, and the
    // user name while id 1 or 4 is. With {1, 4, 8}, deleting 1 drops the keyword and deleting 4
    // then drops the user, since only 8 is left.
    struct Case {
        std::vector<uint16_t> ids;
        std::vector<uint16_t> deletes;
        bool keyword_kept, user_kept;
    } cases[] = {
        {{1, 4}, {4}, true, true},
        {{1, 4}, {1}, false, true},
        {{1, 4, 8}, {1, 4}, false, false},
        {{1, 2}, {1}, true, false},
        {{1, 8}, {1}, false, false},
        {{1}, {1}, false, false},
    };
    for (const Case& c : cases) {
        Built b(c.ids);
        for (uint16_t id : c.deletes) ASSERT_EQ(OZM_OK, sml_model_deleter(b.c.get(), id));
        const _SML_ModelTypeV3* body = b.c.body();
        EXPECT_EQ(c.keyword_kept ? 10u : 0u, body->keyword_spell_length);
        EXPECT_EQ(c.user_kept ? 5u : 0u, body->user_name_length);
        // The whole 200-byte field must be zero exactly when its name was dropped, so a reset
        // length with old characters left behind fails.
        EXPECT_EQ(Bytes(200, 0) == Bytes(body->keyword_spell, body->keyword_spell + 200), !c.keyword_kept);
        EXPECT_EQ(Bytes(200, 0) == Bytes(body->user_name, body->user_name + 200), !c.user_kept);
    }
    Built alone({1});
    ASSERT_EQ(OZM_OK, sml_model_deleter(alone.c.get(), 1));
    EXPECT_EQ(424u, sml_model_get_size(alone.c.get()));
}

TEST(SmlModel, DeleteErrors) {
    Container empty;
    EXPECT_EQ(OZM_ERR_FAILURE, sml_model_deleter(empty.get(), 1));
    Built b({1, 4});
    EXPECT_EQ(OZM_ERR_FAILURE, sml_model_deleter(b.c.get(), 2));
    // Ids match by equality: 3 shares a bit with the stored id 1 but is not found.
    EXPECT_EQ(OZM_ERR_FAILURE, sml_model_deleter(b.c.get(), 3));
    EXPECT_EQ(2u, b.c.body()->number_of_models);
    EXPECT_EQ(OZM_ERR_INVALID, sml_model_deleter(nullptr, 1));
    Container other(0x200);
    EXPECT_EQ(OZM_ERR_FAILURE, sml_model_deleter(other.get(), 1));
}

TEST(SmlModel, NameSetters) {
    Container c;
    const Bytes m = model_bytes(8, 3);
    EXPECT_EQ(OZM_ERR_INVALID, sml_model_set_keyword_spell(c.get(), "x"));  // no model yet
    EXPECT_EQ(OZM_ERR_INVALID, sml_model_register_user(c.get(), "x"));
    ASSERT_EQ(OZM_OK, sml_model_merger(m.data(), 8, c.get(), 1));

    // 250 characters are cut to 199, which leaves the last byte of the 200-byte field for the
    // terminator.
    const std::string longName(250, 'k');
    ASSERT_EQ(OZM_OK, sml_model_set_keyword_spell(c.get(), longName.c_str()));
    EXPECT_EQ(199u, c.body()->keyword_spell_length);
    EXPECT_EQ(longName.substr(0, 199), std::string(c.body()->keyword_spell));
    // A name longer than 65535 characters is capped too, not wrapped.
    const std::string huge(65536 + 3, 'u');
    ASSERT_EQ(OZM_OK, sml_model_register_user_v3(c.get(), huge.c_str()));
    EXPECT_EQ(199u, c.body()->user_name_length);
    // A shorter name replaces the whole field.
    ASSERT_EQ(OZM_OK, sml_model_set_keyword_spell_v3(c.get(), "ok"));
    EXPECT_EQ(2u, c.body()->keyword_spell_length);
    EXPECT_EQ(Bytes(198, 0), Bytes(c.body()->keyword_spell + 2, c.body()->keyword_spell + 200));
    // Setting a name from the stored name itself keeps it.
    ASSERT_EQ(OZM_OK, sml_model_set_keyword_spell(c.get(), c.body()->keyword_spell));
    EXPECT_STREQ("ok", c.body()->keyword_spell);

    EXPECT_EQ(OZM_ERR_NULL, sml_model_set_keyword_spell(nullptr, "x"));
    EXPECT_EQ(OZM_ERR_NULL, sml_model_set_keyword_spell(c.get(), nullptr));
    EXPECT_EQ(OZM_ERR_NULL, sml_model_register_user(c.get(), nullptr));
    // The container already has a model, so it is the changed version alone that makes the setters
    // refuse.
    c.get()->model_version = 0x500;
    EXPECT_EQ(OZM_ERR_VERSION, sml_model_set_keyword_spell(c.get(), "x"));
    EXPECT_EQ(OZM_ERR_VERSION, sml_model_register_user(c.get(), "x"));
}

TEST(SmlModel, DecoderKeepsItsOwnNameWhenTheFileHasNone) {
    const Bytes m = model_bytes(12, 5);
    Bytes file = hand_container(SML_MODEL_VERSION_400, "stale", "bob", {{3, 0, 12, 1}}, m);
    // Only the low byte needs clearing, as the length 5 fits in it. The decoder goes by the length
    // and not by the characters, so the name comes out empty.
    file[16] = 0;  // keyword length 0; the name field still holds "stale"
    Decoded d(file);
    ASSERT_EQ(OZM_OK, d.rc);
    EXPECT_EQ(0u, d.c.body()->keyword_spell_length);
    EXPECT_EQ('\0', d.c.body()->keyword_spell[0]);
    EXPECT_STREQ("bob", d.c.body()->user_name);

    // A full name field is cut at its last byte.
    Bytes full = hand_container(SML_MODEL_VERSION_400, std::string(200, 'n'), "", {{3, 0, 12, 1}}, m);
    Decoded f(full);
    ASSERT_EQ(OZM_OK, f.rc);
    EXPECT_EQ(199u, strlen(f.c.body()->keyword_spell));
}

TEST(SmlModel, MalformedContainersAreRefused) {
    const Bytes m = model_bytes(30, 9);
    const Bytes half(m.begin(), m.begin() + 10);
    const Bytes rest(m.begin() + 10, m.end());
    // The five entries of 6 bytes add up to exactly 30, so their sizes and offsets are in order
    // and the count is refused. In the huge case 428 + 0xFFFFFFFF wraps to 427 in 32 bits, so a
    // wrapped sum would pass a bounds check.
    struct Case {
        const char* what;
        std::vector<HandEntry> entries;
        Bytes data;
        int32_t expected;
    } cases[] = {
        {"no entries", {}, {}, OZM_ERR_FAILURE},
        {"five entries", {{3, 0, 6, 1}, {3, 6, 6, 2}, {3, 12, 6, 4}, {3, 18, 6, 8}, {3, 24, 6, 16}}, m,
         OZM_ERR_FAILURE},
        {"type", {{2, 0, 30, 1}}, m, OZM_ERR_FAILURE},
        {"size 0", {{3, 0, 0, 1}}, m, OZM_ERR_FAILURE},
        {"id 0", {{3, 0, 30, 0}}, m, OZM_ERR_FAILURE},
        {"offset not the running sum", {{3, 0, 10, 1}, {3, 12, 18, 4}}, m, OZM_ERR_FAILURE},
        {"first offset not 0", {{3, 1, 29, 1}}, m, OZM_ERR_FAILURE},
        {"data past the payload", {{3, 0, 10, 1}, {3, 10, 21, 4}}, m, OZM_ERR_FAILURE},
        {"huge size", {{3, 0, 0xFFFFFFFFu, 1}}, m, OZM_ERR_FAILURE},
        {"valid", {{3, 0, 10, 1}, {3, 10, 20, 4}}, concat({&half, &rest}), OZM_OK},
    };
    for (const Case& c : cases) {
        Decoded d(hand_container(SML_MODEL_VERSION_400, "k", "u", c.entries, c.data));
        EXPECT_EQ(c.expected, d.rc) << c.what;
        // A failed decode leaves the container empty, so its sizes and
        // writer stay safe.
        if (c.expected != OZM_OK) {
            EXPECT_EQ(424u, sml_model_get_size(d.c.get())) << c.what;
        }
    }

    // Every truncated file is refused without reading past it; the header step
    // refuses a payload larger than the blob.
    const Bytes file = hand_container(SML_MODEL_VERSION_300, "k", "u", {{3, 0, 30, 1}}, m);
    for (size_t n = 0; n < file.size(); ++n) {
        Decoded d(Bytes(file.begin(), file.begin() + n));
        EXPECT_NE(OZM_OK, d.rc) << n;
    }
    // The body reader alone, given fewer bytes than the table needs.
    for (uint32_t n : {0u, 411u, 412u, 427u, 428u, 457u}) {
        Container c;
        EXPECT_EQ(OZM_ERR_FAILURE, sml_model_decoder_v3_len(file.data() + 12, n, c.body())) << n;
    }
    Container ok;
    EXPECT_EQ(OZM_OK, sml_model_decoder_v3_len(file.data() + 12, 458, ok.body()));
    EXPECT_EQ(OZM_OK, sml_model_decoder_v3(file.data() + 12, ok.body()));

    Bytes bad_version = file;
    bad_version[9] = 0x02;
    EXPECT_EQ(OZM_ERR_FAILURE, Decoded(bad_version).rc);
    Bytes big_payload = file;
    // A payload size above the limit gives OZM_ERR_INVALID, unlike a bad version, which is a plain
    // failure.
    const uint32_t over = SML_MAX_PAYLOAD_BYTES + 1;
    memcpy(&big_payload[4], &over, 4);
    EXPECT_EQ(OZM_ERR_INVALID, Decoded(big_payload).rc);
}

TEST(SmlModel, DestroyReleasesEveryTrackedBlock) {
    const uint32_t owners = ozm_allocated_owner_count();
    {
        Built b({1, 2, 4});
        ASSERT_EQ(OZM_OK, sml_model_deleter(b.c.get(), 2));
        // A container counts as one owner however many merges, deletes and names it has been
        // through.
        EXPECT_EQ(owners + 1, ozm_allocated_owner_count());
    }
    EXPECT_EQ(owners, ozm_allocated_owner_count());
}


TEST(SmlModel, CarriesAVersion5ModelUnchanged) {
    const v5w::File kw = v5w::write(v5w::make_model(1, 1));
    const Bytes speaker = model_bytes(77, 42);
    Container c;
    ASSERT_EQ(OZM_OK, sml_model_merger(kw.bytes.data(), static_cast<uint32_t>(kw.bytes.size()), c.get(), 1));
    ASSERT_EQ(OZM_OK, sml_model_merger(speaker.data(), 77, c.get(), 4));
    ASSERT_EQ(OZM_OK, sml_model_set_keyword_spell(c.get(), "kw"));
    Decoded d(serialize(c));
    ASSERT_EQ(OZM_OK, d.rc);
    const auto entries = entries_of(d.c.body());
    // Checked first because this size sets how many bytes are copied. Entry 0 starts at offset 0,
    // so model_data is its first byte.
    ASSERT_EQ(kw.bytes.size(), entries[0].size);
    const Bytes embedded(d.c.body()->model_data, d.c.body()->model_data + entries[0].size);
    EXPECT_EQ(kw.bytes, embedded);
    std::unique_ptr<_OZM_ModelType, void (*)(_OZM_ModelType*)> m(ozm_model_create(5), ozm_model_destroy);
    EXPECT_EQ(OZM_OK, ozm_model_decoder_len(embedded.data(), static_cast<uint32_t>(embedded.size()), m.get()));
}

// Seeds of the fuzz target: run with TSM_WRITE_FUZZ_CORPUS=fuzz/corpus.
TEST(SmlModel, WritesFuzzSeeds) {
    if (tsm_test::fuzz_corpus_root() == nullptr) GTEST_SKIP() << "TSM_WRITE_FUZZ_CORPUS not set";
    const char* target = "sml_model_decoder";
    Built three({1, 4, 8});
    EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "ids_1_4_8", serialize(three.c)));
    Built one({1}, "k", nullptr);
    Bytes v3 = serialize(one.c);
    v3[9] = 0x03;
    EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "v300_one", v3));
    Built four({1, 2, 4, 8}, nullptr, "u");
    EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "ids_1_2_4_8", serialize(four.c)));
    // An empty container can be written but is refused by the decoder, so this seed takes the
    // refusal path.
    Container empty;
    EXPECT_TRUE(tsm_test::write_fuzz_seed(target, "empty", serialize(empty)));
}
