// TavrikBigSoundModel: one big-model container (up to four embedded model
// files, each under a single-bit id: 1 the version-5 keyword model, 2 a model
// carried through unchanged, 4 a speaker-verification user model, 8 a network
// acoustic model) with at most one keyword name and one user name, plus the
// private copy of the file that the decoded container points into.
//
// Codec results are returned mapped to public status values, except where a
// member says otherwise.
#pragma once

#include <stdint.h>

#include "model_format/ozm_model.h"
#include "tavriksoundmodel2.h"

class TavrikBigSoundModel {
public:
    // A new empty container of version 0x400.
    TavrikBigSoundModel();
    // Version 0x300 when `version` is 0x300, else 0x400.
    explicit TavrikBigSoundModel(unsigned version);
    virtual ~TavrikBigSoundModel();
    // Releases the file copy and the container; the object then holds neither.
    void dealloc();

    static tavrik_status_type convertErrorCode(int code);
    // True unless the version is 0x300 or 0x400 (also for a null container).
    static bool isInvalidBigSoundModelVersion(const _SML_ModelType* model);
    uint32_t getBigSoundModelVersion();

    tavrik_status_type readFrom(uint8_t* data, uint32_t size);
    // The buffer must hold getBinaryModelSize() bytes.
    tavrik_status_type writeTo(uint8_t* buffer);
    // The same into a buffer of `capacity` bytes: 1 and nothing written when
    // it is too small.
    tavrik_status_type writeTo(uint8_t* buffer, uint32_t capacity);
    // 424 + the sum of (entry size + 16) for versions 0x300 and 0x400, 12
    // otherwise (0xFFFFFFFF if that would not fit 32 bits).
    uint32_t getBinaryModelSize() const;

    // Appends one model file under `id` and sets or checks the names: 25 for
    // an id already present, 2 for a bad argument, a fifth model, a container
    // that would pass its size limit or a codec failure, 3 (4) when a stored
    // keyword (user) name differs; the new entry stays in the container then.
    tavrik_status_type mergeFrom(uint8_t* blob, uint32_t size, uint16_t id, char* keyword, char* user);
    // Sum of the entries' ids (0 without entries).
    uint32_t getIndicator() const;
    tavrik_status_type parseTo(uint16_t id, uint32_t size, uint8_t* out);
    tavrik_status_type getIndividualModelSize(uint16_t id, uint32_t* size);
    // 2 without entries or when no id bit is present, 1 for another version,
    // else the deleter's 0 or 1 unchanged.
    tavrik_status_type deleteModel(uint16_t id);

    // Names (the container keeps at most one of each).
    uint32_t getNumKeywords() const;
    uint32_t getNumUsers() const;
    // out is a 200-byte buffer.
    tavrik_status_type getKeywordSpell(char* out) const;
    tavrik_status_type getUserSpell(char* out) const;
    tavrik_status_type findKeywordIdBySpell(const char* name) const;
    tavrik_status_type findUserIdByName(const char* name) const;
    tavrik_status_type registerNewUser(char* user);

    // The decoded container (owned; null only after an allocation failure or
    // dealloc) and the file copy it points into (null unless loaded).
    _SML_ModelType* model;
    uint8_t* fileCopy;

private:
    TavrikBigSoundModel(const TavrikBigSoundModel&) = delete;
    TavrikBigSoundModel& operator=(const TavrikBigSoundModel&) = delete;

    // Index of the first entry with this id, or -1.
    int findEntry(uint16_t id, _SML_ModelEntryType* entry) const;
    uint64_t dataBytes() const;
};
