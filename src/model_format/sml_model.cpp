// Big-model container: body reader, sizes, writer, append, delete and names.
#include "model_format/sml_model.h"

#include <string.h>

namespace {

// Versions 0x300 and 0x400 share one layout, so nothing below branches between them. The functions
// without _v3 in their name test this first; most _v3 forms rely on the caller for it.
bool isContainerVersion(uint32_t version) {
    return version == SML_MODEL_VERSION_300 || version == SML_MODEL_VERSION_400;
}

// Writes byte by byte, low byte first, so `out` may have any alignment and the host's byte order
// does not matter: 0x00180CC8 becomes C8 0C 18 00.
void putU32(uint8_t* out, uint32_t v) {
    for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(v >> (8 * b));
}

// model_table has a struct type but may point into a blob at an odd address, so it serves here as
// a byte address and is not dereferenced as a struct. Entry 2 starts at byte 32. The index is not
// checked.
const uint8_t* entryBytes(const _SML_ModelTypeV3* body, uint32_t index) {
    return reinterpret_cast<const uint8_t*>(body->model_table) + static_cast<uint64_t>(index) * SML_ENTRY_SIZE;
}

_SML_ModelEntryType readEntry(const uint8_t* p) {
    _SML_ModelEntryType e;
    e.type = ozm_rd_u32(p);
    e.offset = ozm_rd_u32(p + 4);
    e.size = ozm_rd_u32(p + 8);
    e.id = ozm_rd_u32(p + 12);
    return e;
}

// The caller must keep index below number_of_models and make sure the table is not null.
_SML_ModelEntryType entryAt(const _SML_ModelTypeV3* body, uint32_t index) {
    return readEntry(entryBytes(body, index));
}

void writeEntry(uint8_t* p, const _SML_ModelEntryType& e) {
    putU32(p, e.type);
    putU32(p + 4, e.offset);
    putU32(p + 8, e.size);
    putU32(p + 12, e.id);
}

// Sum of the entries' data sizes.
uint64_t dataLength(const _SML_ModelTypeV3* body) {
    uint64_t total = 0;
    // A body without a table counts as having no data, whatever its model count says. The sum is
    // 64 bits wide, so several 32-bit sizes cannot wrap it.
    if (body->model_table == nullptr) return 0;
    for (uint32_t i = 0; i < body->number_of_models; ++i) total += entryAt(body, i).size;
    return total;
}

// Table and data: sum of (size + 16).
uint64_t tableAndDataLength(const _SML_ModelTypeV3* body) {
    return dataLength(body) + static_cast<uint64_t>(body->number_of_models) * SML_ENTRY_SIZE;
}

// The cap of 199 leaves the last byte of the zeroed copy as the NUL. Writing back the full field
// also wipes the tail of a longer former name: "HELLO" replaced by "HI" leaves no "LLO" behind. A
// longer name is cut at 199 bytes, and the stored length is the cut one.
void storeName(char* field, uint32_t* length, const char* name) {
    uint32_t n = 0;
    while (n < SML_MAX_NAME_LENGTH && name[n] != '\0') ++n;
    // Through a copy: the name may be the field itself.
    char copy[SML_NAME_FIELD_SIZE] = {0};
    memcpy(copy, name, n);
    memcpy(field, copy, SML_NAME_FIELD_SIZE);
    *length = n;
}

void clearName(char* field, uint32_t* length) {
    memset(field, 0, SML_NAME_FIELD_SIZE);
    *length = 0;
}

// The header fields of the body as they stand in the file, with the names.
void writeBodyHeader(const _SML_ModelTypeV3* body, uint8_t* out) {
    // The three counters take 12 bytes and the two names 200 each, which gives the 412 bytes of
    // SML_BODY_HEADER_SIZE. The lengths are written as the body holds them.
    putU32(out, body->number_of_models);
    putU32(out + 4, body->keyword_spell_length);
    putU32(out + 8, body->user_name_length);
    memcpy(out + 12, body->keyword_spell, SML_NAME_FIELD_SIZE);
    memcpy(out + 12 + SML_NAME_FIELD_SIZE, body->user_name, SML_NAME_FIELD_SIZE);
}

// The table is copied as raw bytes because it is already little-endian in memory. The data goes
// out as one run, which relies on the entries lying back to back from offset 0. The zero tests
// keep memcpy from being called for empty ranges.
void writeTableAndData(const _SML_ModelTypeV3* body, uint8_t* out) {
    if (body->model_table == nullptr) return;
    const uint64_t tableBytes = static_cast<uint64_t>(body->number_of_models) * SML_ENTRY_SIZE;
    if (tableBytes != 0) memcpy(out, body->model_table, tableBytes);
    const uint64_t data = dataLength(body);
    if (data != 0) memcpy(out + tableBytes, body->model_data, data);
}

// The order of the checks decides the result when several fail: a null name on a model of another
// version gives the version error, and a null name on an empty container gives OZM_ERR_NULL.
// `user` selects which of the two name fields is written.
int32_t setName(_SML_ModelType* model, const char* name, bool checkVersion, bool user) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (checkVersion && !isContainerVersion(model->model_version)) return OZM_ERR_VERSION;
    if (name == nullptr) return OZM_ERR_NULL;
    if (model->body.number_of_models == 0) return OZM_ERR_INVALID;
    if (user) {
        storeName(model->body.user_name, &model->body.user_name_length, name);
    } else {
        storeName(model->body.keyword_spell, &model->body.keyword_spell_length, name);
    }
    return OZM_OK;
}

}  // namespace

extern "C" {

// Reads the body in two phases: the first loop checks the count, the table and the sizes and
// writes nothing; the second part fills the record. `size` counts the bytes from the body header
// on, without the global header.
int32_t sml_model_decoder_v3_len(const uint8_t* body, uint32_t size, _SML_ModelTypeV3* model) {
    if (body == nullptr || model == nullptr) return OZM_ERR_NULL;
    if (size < SML_BODY_HEADER_SIZE) return OZM_ERR_FAILURE;
    const uint32_t n = ozm_rd_u32(body);
    if (n < 1 || n > SML_MAX_MODELS) return OZM_ERR_FAILURE;
    // With n at most 4, the data area starts no later than byte 412 + 64 = 476. The table must fit
    // before the loop reads it.
    const uint64_t dataStart = SML_BODY_HEADER_SIZE + static_cast<uint64_t>(n) * SML_ENTRY_SIZE;
    if (dataStart > size) return OZM_ERR_FAILURE;
    const uint8_t* table = body + SML_BODY_HEADER_SIZE;
    uint64_t running = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const _SML_ModelEntryType e = readEntry(table + static_cast<uint64_t>(i) * SML_ENTRY_SIZE);
        if (e.type != SML_ENTRY_TYPE || e.size == 0 || e.id == 0) return OZM_ERR_FAILURE;
        // Sizes 1000 and 500 need offsets 0 and 1000. This rules out gaps and overlaps, on which
        // the append and the writer depend: both treat the data area as one unbroken run.
        if (e.offset != running) return OZM_ERR_FAILURE;
        running += e.size;
    }
    // dataStart is known not to exceed size here, so the subtraction cannot wrap. Bytes left over
    // behind the data are accepted.
    if (running > size - dataStart) return OZM_ERR_FAILURE;

    // Only a body that passed every check changes the record, so a failed
    // decode leaves a container whose sizes and writer stay safe to call.
    model->number_of_models = n;
    model->keyword_spell_length = ozm_rd_u32(body + 4);
    model->user_name_length = ozm_rd_u32(body + 8);
    if (model->keyword_spell_length != 0) {
        memcpy(model->keyword_spell, body + 12, SML_NAME_FIELD_SIZE);
        // A field filled with 200 non-zero bytes still ends inside the record.
        model->keyword_spell[SML_NAME_FIELD_SIZE - 1] = '\0';
    }
    if (model->user_name_length != 0) {
        memcpy(model->user_name, body + 12 + SML_NAME_FIELD_SIZE, SML_NAME_FIELD_SIZE);
        model->user_name[SML_NAME_FIELD_SIZE - 1] = '\0';
    }
    // Nothing is copied: both pointers refer into `body`, which must outlive the model or at least
    // the next append or delete, since those build new blocks and repoint both. The const_cast
    // fits the field types; the functions here read through these pointers and do not write.
    model->model_table = reinterpret_cast<_SML_ModelEntryType*>(const_cast<uint8_t*>(table));
    model->model_data = const_cast<uint8_t*>(body + dataStart);
    return OZM_OK;
}

// The container limit is the sole bound in this form, so `body` must really hold the table and
// data that its count and entries declare.
int32_t sml_model_decoder_v3(const uint8_t* body, _SML_ModelTypeV3* model) {
    return sml_model_decoder_v3_len(body, SML_MAX_PAYLOAD_BYTES, model);
}

int32_t sml_model_get_entry(const _SML_ModelTypeV3* model, uint32_t index, _SML_ModelEntryType* entry) {
    if (model == nullptr || entry == nullptr) return OZM_ERR_NULL;
    if (index >= model->number_of_models || model->model_table == nullptr) return OZM_ERR_RANGE;
    *entry = entryAt(model, index);
    return OZM_OK;
}

uint32_t sml_model_header_get_size_v3(void) { return SML_BODY_HEADER_SIZE; }

// The narrowing loses nothing for a container that passed the decoder, as its table and data fit
// within a 32-bit size. A null body gives 0, so sml_model_get_size_v3 then returns the bare header
// size.
uint32_t sml_model_body_get_size_v3(const _SML_ModelTypeV3* body) {
    if (body == nullptr) return 0;
    return static_cast<uint32_t>(tableAndDataLength(body));
}

uint32_t sml_model_get_size_v3(const _SML_ModelTypeV3* body) {
    return SML_BODY_HEADER_SIZE + sml_model_body_get_size_v3(body);
}

// Two models of 1000 and 500 bytes give 12 + 412 + 2 * 16 + 1500 = 1956.
uint32_t sml_model_get_size(const _SML_ModelType* model) {
    if (model == nullptr) return 0;
    if (!isContainerVersion(model->model_version)) return OZM_GLOBAL_HEADER_SIZE;
    return OZM_GLOBAL_HEADER_SIZE + sml_model_get_size_v3(&model->body);
}

int32_t sml_model_header_serializer_v3(const _SML_ModelTypeV3* body, uint8_t* out) {
    if (body == nullptr || out == nullptr) return OZM_ERR_NULL;
    writeBodyHeader(body, out);
    return OZM_OK;
}

int32_t sml_model_body_serializer_v3(const _SML_ModelTypeV3* body, uint8_t* out) {
    if (body == nullptr || out == nullptr) return OZM_ERR_NULL;
    writeTableAndData(body, out);
    return OZM_OK;
}

int32_t sml_model_serializer_v3(const _SML_ModelTypeV3* body, uint8_t* out) {
    if (body == nullptr || out == nullptr) return OZM_ERR_NULL;
    writeBodyHeader(body, out);
    writeTableAndData(body, out + SML_BODY_HEADER_SIZE);
    return OZM_OK;
}

// The model is not const because its magic and payload fields are brought up to date before the
// header is written. The caller must have sized `out` with sml_model_get_size; nothing here checks
// it.
int32_t sml_model_serializer(_SML_ModelType* model, uint8_t* out) {
    if (model == nullptr || out == nullptr) return OZM_ERR_NULL;
    if (!isContainerVersion(model->model_version)) return OZM_ERR_VERSION;
    const uint64_t total = tableAndDataLength(&model->body);
    // total plus 424 is the whole file, so a byte that no later write reaches is zero.
    memset(out, 0, total + SML_EMPTY_CONTAINER_SIZE);
    model->magic_number = SML_MAGIC_NUMBER;
    // The payload leaves out the 12-byte global header: for models of 1000 and 500 bytes it is
    // 1532 + 412 = 1944, while the file has 1956 bytes.
    model->payload_bytes = static_cast<uint32_t>(total + SML_BODY_HEADER_SIZE);
    _OZM_GlobalHeaderType header = {model->magic_number, model->payload_bytes, model->model_version};
    sml_model_global_header_serializer(&header, out);
    return sml_model_serializer_v3(&model->body, out + OZM_GLOBAL_HEADER_SIZE);
}

int32_t sml_model_serializer_len(_SML_ModelType* model, uint8_t* out, uint32_t capacity) {
    if (model == nullptr || out == nullptr) return OZM_ERR_NULL;
    // This test comes before the size query because sml_model_get_size answers 12 for another
    // version, which could pass the capacity check.
    if (!isContainerVersion(model->model_version)) return OZM_ERR_VERSION;
    if (sml_model_get_size(model) > capacity) return OZM_ERR_FAILURE;
    return sml_model_serializer(model, out);
}

// Rebuilds table and data in new blocks instead of growing the old ones, which may lie in the
// decoded blob. The body is not touched until both blocks exist, so a failed allocation leaves its
// fields as they were.
int32_t sml_model_merger_v3(uint16_t id, const uint8_t* blob, uint32_t size, _SML_ModelType* model) {
    if (model == nullptr) return OZM_ERR_NULL;
    _SML_ModelTypeV3* body = &model->body;
    const uint32_t n = body->number_of_models;
    // Refuse what the reader would refuse: a fifth entry, id 0, an empty
    // model, or a payload over the container limit.
    if (id == 0 || n >= SML_MAX_MODELS || blob == nullptr || size == 0) return OZM_ERR_FAILURE;
    uint64_t length = 0;
    // The end of the last entry is the length of the data in use, because the offsets are running
    // sums. It becomes the offset of the new entry, which keeps that rule.
    if (n != 0) {
        const _SML_ModelEntryType last = entryAt(body, n - 1);
        length = static_cast<uint64_t>(last.offset) + last.size;
    }
    const uint64_t newLength = length + size;
    // Worked out in 64 bits, so a huge `size` cannot wrap past the limit. A 500-byte model added
    // to one of 1000 bytes gives 412 + 32 + 1500 = 1944.
    const uint64_t payload = SML_BODY_HEADER_SIZE + static_cast<uint64_t>(n + 1) * SML_ENTRY_SIZE + newLength;
    if (payload > SML_MAX_PAYLOAD_BYTES) return OZM_ERR_FAILURE;

    uint8_t* table = static_cast<uint8_t*>(ozm_malloc(body, static_cast<int32_t>((n + 1) * SML_ENTRY_SIZE)));
    if (table == nullptr) return OZM_ERR_FAILURE;
    uint8_t* data = static_cast<uint8_t*>(ozm_malloc(body, static_cast<int32_t>(newLength)));
    if (data == nullptr) return OZM_ERR_FAILURE;

    if (n != 0) memcpy(table, body->model_table, static_cast<uint64_t>(n) * SML_ENTRY_SIZE);
    const _SML_ModelEntryType added = {SML_ENTRY_TYPE, static_cast<uint32_t>(length), size, id};
    writeEntry(table + static_cast<uint64_t>(n) * SML_ENTRY_SIZE, added);
    if (length != 0) memcpy(data, body->model_data, length);
    memcpy(data + length, blob, size);

    // Count, table and data change together, after the last step that can fail. Keep it so: a new
    // count with the old table would make entryAt read behind its end.
    body->number_of_models = n + 1;
    body->model_table = reinterpret_cast<_SML_ModelEntryType*>(table);
    body->model_data = data;
    return OZM_OK;
}

int32_t sml_model_merger(const uint8_t* blob, uint32_t size, _SML_ModelType* model, uint32_t id) {
    if (model == nullptr) return OZM_ERR_NULL;
    if (!isContainerVersion(model->model_version)) return OZM_ERR_FAILURE;
    // Tested before the narrowing, which would turn 0x10001 into id 1.
    if (id > 0xFFFFu) return OZM_ERR_FAILURE;
    return sml_model_merger_v3(static_cast<uint16_t>(id), blob, size, model);
}

// Like the append, this builds the shortened table and data aside and switches the body over at
// the end.
int32_t sml_model_deleter_v3(_SML_ModelType* model, uint16_t id) {
    if (model == nullptr) return OZM_ERR_INVALID;
    _SML_ModelTypeV3* body = &model->body;
    const uint32_t n = body->number_of_models;
    if (n == 0) return OZM_ERR_FAILURE;
    // n means "not found". The loop runs on after a match, so among entries with equal ids the
    // last one is removed.
    uint32_t removed = n;
    for (uint32_t i = 0; i < n; ++i) {
        if (entryAt(body, i).id == id) removed = i;
    }
    const uint64_t total = dataLength(body);
    if (removed == n || total == 0) return OZM_ERR_FAILURE;
    const _SML_ModelEntryType gone = entryAt(body, removed);
    const uint64_t o = gone.offset;
    const uint64_t z = gone.size;
    // Guards the second copy below, whose length total - o - z would otherwise wrap.
    if (o + z > total) return OZM_ERR_FAILURE;

    uint8_t* table = static_cast<uint8_t*>(ozm_malloc(body, static_cast<int32_t>((n - 1) * SML_ENTRY_SIZE)));
    if (table == nullptr) return OZM_ERR_FAILURE;
    uint8_t* data = static_cast<uint8_t*>(ozm_malloc(body, static_cast<int32_t>(total - z)));
    if (data == nullptr) return OZM_ERR_FAILURE;

    // The data without the removed model; the entries after it take the
    // running offsets.
    memcpy(data, body->model_data, o);
    // With sizes 1000, 500 and 200 and the middle one removed, o is 1000, z is 500 and total is
    // 1700: 1000 bytes are copied, then the 200 behind the gap. The loop below moves the third
    // entry's offset from 1500 to 1000.
    memcpy(data + o, body->model_data + o + z, total - o - z);
    uint32_t kept = 0;
    uint32_t offset = 0;
    uint32_t mask = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (i == removed) continue;
        _SML_ModelEntryType e = entryAt(body, i);
        e.offset = offset;
        offset += e.size;
        mask += e.id;
        writeEntry(table + static_cast<uint64_t>(kept) * SML_ENTRY_SIZE, e);
        ++kept;
    }
    // From here on nothing can fail, so the body takes the new count and both blocks at once.
    body->number_of_models = kept;
    body->model_table = reinterpret_cast<_SML_ModelEntryType*>(table);
    body->model_data = data;

    // A keyword name stays with a keyword model (1) or the model carried
    // through with it (2); a user name with the keyword model or the
    // speaker-verification user model (4).
    mask &= 0xFFu;
    if (kept == 0 || (mask & 3u) == 0) clearName(body->keyword_spell, &body->keyword_spell_length);
    if ((mask & 5u) == 0) clearName(body->user_name, &body->user_name_length);
    return OZM_OK;
}

int32_t sml_model_deleter(_SML_ModelType* model, uint16_t id) {
    if (model == nullptr) return OZM_ERR_INVALID;
    if (!isContainerVersion(model->model_version)) return OZM_ERR_FAILURE;
    return sml_model_deleter_v3(model, id);
}

// These four wrappers differ in two flags: whether the version is checked and which name is
// stored.
int32_t sml_model_set_keyword_spell(_SML_ModelType* model, const char* name) {
    return setName(model, name, true, false);
}

int32_t sml_model_set_keyword_spell_v3(_SML_ModelType* model, const char* name) {
    return setName(model, name, false, false);
}

int32_t sml_model_register_user(_SML_ModelType* model, const char* name) {
    return setName(model, name, true, true);
}

int32_t sml_model_register_user_v3(_SML_ModelType* model, const char* name) {
    return setName(model, name, false, true);
}

}  // extern "C"
