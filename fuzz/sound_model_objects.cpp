// The two model objects over caller input: the input is read as a sound model
// and as a big-model container, and every getter runs over what loaded. A
// sound model that loads is written, read back and must give the same bytes;
// its trained data is read and written back for every pair. A container that
// loads is written, read back and split into its embedded models.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "model/tavrik_big_sound_model.h"
#include "model/tavrik_sound_model.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void exerciseSoundModel(TavrikSoundModel& m) {
    char name[200];
    const int K = m.getNumKeywords();
    const int U = m.getNumUsers();
    m.getNumKeywordThresholds();
    m.getNumUserThresholds();
    const int A = m.getNumActiveUserModels();
    m.isStripped();
    m.isEnsemble();
    for (int k = -1; k <= K && k < 40; ++k) {
        if (m.getKeywordSpell(static_cast<short>(k), name) == TAVRIK_STATUS_SUCCESS) {
            check(memchr(name, 0, sizeof(name)) != nullptr);
            m.findKeywordIdByName(name);
        }
        m.isUserDefinedKeyword(k);
        m.getLanguageID(k);
        _UserThresholdSeedTypeV5 seeds;
        m.getUserThresholdSeeds(k, &seeds);
        yrk::vector<float> t;
        m.getKeywordThresholds(k, t);
    }
    for (int a = -1; a <= A && a < 40; ++a) {
        yrk::vector<float> t;
        m.getUserThresholds(a, t);
    }
    for (int u = -1; u <= U && u < 40; ++u) {
        if (m.getUserSpell(static_cast<short>(u), name) == TAVRIK_STATUS_SUCCESS) m.findUserIdByName(name);
        for (int k = -1; k <= K && k < 40; ++k) {
            m.findActiveUserId(k, u);
            m.isKeywordUserAssociated(k, u);
        }
    }
    // Trained data of every pair, written back unchanged.
    char keyword[200], user[200];
    for (int u = 0; u < U && u < 40; ++u) {
        if (m.getUserSpell(static_cast<short>(u), user) != TAVRIK_STATUS_SUCCESS) continue;
        for (int k = 0; k < K && k < 40; ++k) {
            if (m.getKeywordSpell(static_cast<short>(k), keyword) != TAVRIK_STATUS_SUCCESS) continue;
            TavrikTrainedUserModel um, im;
            if (m.getTrainedUserData(keyword, user, um, im) == TAVRIK_STATUS_SUCCESS) {
                m.setTrainedUserData(keyword, user, um, im);
            }
        }
    }
    for (uint32_t s = 0; s < 8; ++s) {
        TavrikTrainedUserModel t;
        m.loadTrainedData(s, t.gconst, t.means, t.invvars);
    }
}

void soundModel(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    TavrikSoundModel m;
    const tavrik_status_type rc = m.readFrom(copy.data(), static_cast<uint32_t>(size));
    exerciseSoundModel(m);
    if (rc != TAVRIK_STATUS_SUCCESS) return;
    std::vector<uint8_t> out(m.getBinaryModelSize());
    if (m.writeTo(out.data(), static_cast<uint32_t>(out.size())) != TAVRIK_STATUS_SUCCESS) return;
    TavrikSoundModel again;
    check(again.readFrom(out.data(), static_cast<uint32_t>(out.size())) == TAVRIK_STATUS_SUCCESS);
    std::vector<uint8_t> twice(again.getBinaryModelSize());
    check(again.writeTo(twice.data()) == TAVRIK_STATUS_SUCCESS);
    check(twice == out);
    TavrikSoundModel copyOf;
    if (copyOf.assignFrom(again) == TAVRIK_STATUS_SUCCESS) {
        // The copy re-packs each names area to its names (rounded up to 4
        // bytes), so spare bytes of the source's area may go; it is never
        // larger and it must write and decode.
        check(copyOf.getBinaryModelSize() <= again.getBinaryModelSize());
        std::vector<uint8_t> copied(copyOf.getBinaryModelSize());
        check(copyOf.writeTo(copied.data(), static_cast<uint32_t>(copied.size())) == TAVRIK_STATUS_SUCCESS);
        TavrikSoundModel back;
        check(back.readFrom(copied.data(), static_cast<uint32_t>(copied.size())) == TAVRIK_STATUS_SUCCESS);
    }
}

void bigModel(const uint8_t* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    TavrikBigSoundModel m;
    const tavrik_status_type rc = m.readFrom(copy.data(), static_cast<uint32_t>(size));
    char name[200];
    m.getBigSoundModelVersion();
    m.getNumKeywords();
    m.getNumUsers();
    if (m.getKeywordSpell(name) == TAVRIK_STATUS_SUCCESS) {
        check(name[199] == 0);
        m.findKeywordIdBySpell(name);
    }
    if (m.getUserSpell(name) == TAVRIK_STATUS_SUCCESS) m.findUserIdByName(name);
    const uint32_t mask = m.getIndicator();
    for (uint16_t id = 1; id <= 8; id <<= 1) {
        uint32_t part = 0;
        if (m.getIndividualModelSize(id, &part) != TAVRIK_STATUS_SUCCESS) continue;
        std::vector<uint8_t> out(part);
        check(m.parseTo(id, part, out.data()) == TAVRIK_STATUS_SUCCESS);
        if (id == 1) {
            TavrikSoundModel embedded;
            embedded.readFrom(out.data(), part);
            exerciseSoundModel(embedded);
        }
    }
    if (rc != TAVRIK_STATUS_SUCCESS) return;
    std::vector<uint8_t> out(m.getBinaryModelSize());
    check(m.writeTo(out.data(), static_cast<uint32_t>(out.size())) == TAVRIK_STATUS_SUCCESS);
    TavrikBigSoundModel again;
    check(again.readFrom(out.data(), static_cast<uint32_t>(out.size())) == TAVRIK_STATUS_SUCCESS);
    check(again.getIndicator() == mask);
    // Ids are read as they stand (any 32-bit value), so the lowest bit of
    // the mask need not name an entry: the result is 0, 1 or 2.
    const uint16_t low = static_cast<uint16_t>(mask & (~mask + 1u));
    check(again.deleteModel(low) <= TAVRIK_STATUS_BAD_PARAM);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    soundModel(data, size);
    bigModel(data, size);
    return 0;
}
