// TavrikSoundModel: one sound model held as a decoded container together with
// the private copy of the file that its decoded arrays point into.
//
// The object loads and writes serialized models, deep-copies and merges them,
// deletes and registers keywords, users and pairs, and reads and writes the
// parts of a version-5 model that enrollment changes: names, user-defined
// keyword flags, keyword and user thresholds in their fixed-point formats,
// threshold seeds and the Gaussians of user and impostor states.
//
// Every member that calls the codec returns the codec's result mapped to a
// public status value (convertErrorCode).
//
// Fixed-point formats converted here:
//   keyword threshold (605)  i16 Q15   user threshold (701)  i16 Q6
//   gconst (504)             i32 Q4    mean (505) i16 Q11    invvar (506) i16 Q7
// Float to stored: x = value * 2^q in double, +0.5 for a non-negative input
// and -0.5 for a negative one, clamped to the stored type, truncated; NaN
// gives 0. Stored to float: value * 2^-q in single precision.
#pragma once

#include <stdint.h>

#include "containers/yrk_vector.h"
#include "model/tavrik_trained_user_model.h"
#include "model_format/ozm_model.h"
#include "tavriksoundmodel2.h"

// One keyword's user-threshold seed record (field 621): eight i32 in Q20.
typedef struct _UserThresholdSeedTypeV5 {
    int32_t seed[8];
} _UserThresholdSeedTypeV5;

static_assert(sizeof(_UserThresholdSeedTypeV5) == 32, "seed record is 32 bytes");

// The API status map: codec result code -> public status value (1 outside 0..19).
tavrik_status_type convertErrorCode(int code);
// True when the container's version is not 5 (also for a null container).
bool isInvalidModelVersion(const _OZM_ModelType* model);

class TavrikSoundModel {
public:
    // A new empty version-5 container; on allocation failure the model is
    // null and members that need it return 2 or work on nothing.
    TavrikSoundModel();
    virtual ~TavrikSoundModel();
    // Releases the file copy and the container; the object then holds neither.
    void dealloc();

    // Loading and writing.
    tavrik_status_type readFrom(uint8_t* data, uint32_t size);
    // The buffer must hold getBinaryModelSize() bytes.
    tavrik_status_type writeTo(uint8_t* buffer) const;
    // The same into a buffer of `capacity` bytes: 1 and nothing written when
    // it is too small.
    tavrik_status_type writeTo(uint8_t* buffer, uint32_t capacity) const;
    uint32_t getBinaryModelSize() const;
    // Deep copy of other's model; the result owns all its arrays.
    tavrik_status_type assignFrom(TavrikSoundModel& other);
    // a's keywords, users and pairs, then what b adds. This object must be a
    // third object (2 when it is a or b).
    tavrik_status_type mergeFrom(TavrikSoundModel& a, TavrikSoundModel& b);

    // Edits (2 without a container).
    tavrik_status_type strip();
    bool isStripped();
    tavrik_status_type removeKeyword(const char* keyword);
    tavrik_status_type removeUser(const char* user);
    tavrik_status_type removeKeywordUserPair(const char* keyword, const char* user);
    tavrik_status_type registerNewUser(char* user);
    tavrik_status_type registerNewActiveUserModel(char* keyword, char* user);

    // Counts from the configuration (0 without a container).
    uint16_t getNumKeywords();
    uint16_t getNumUsers();
    uint16_t getNumKeywordThresholds();
    uint16_t getNumUserThresholds();
    uint16_t getNumActiveUserModels();

    // Names and indices. out is a 200-byte buffer.
    tavrik_status_type getKeywordSpell(short k, char* out) const;
    tavrik_status_type getUserSpell(short u, char* out) const;
    int findKeywordIdByName(const char* name) const;
    int findUserIdByName(const char* name) const;
    // Pair index of (keyword, user), or -1.
    int findActiveUserId(int keyword, int user) const;
    bool isKeywordUserAssociated(int keyword, int user);

    // Keyword attributes.
    bool isUserDefinedKeyword(int k);
    tavrik_status_type setUserDefinedKeywords(int k);
    uint16_t getLanguageID(int k);
    bool isEnsemble();
    int getUserThresholdSeeds(int k, _UserThresholdSeedTypeV5* out);

    // Thresholds. The setters take at least L (Lu) values for row k (a).
    tavrik_status_type setKeywordThresholds(int k, const yrk::vector<float>& t);
    int getKeywordThresholds(int k, yrk::vector<float>& out) const;
    tavrik_status_type setUserThresholds(int a, yrk::vector<float>& t);
    int getUserThresholds(int a, yrk::vector<float>& out) const;

    // Gaussians of user physical state s. An index or a Gaussian range outside
    // the model loads nothing (all three empty) and writes nothing.
    void loadTrainedData(uint32_t s, yrk::vector<float>& gconst, yrk::vector<yrk::vector<float>>& means,
                         yrk::vector<yrk::vector<float>>& invvars);
    void writeTrainedData(uint32_t s, const yrk::vector<float>& gconst,
                          const yrk::vector<yrk::vector<float>>& means,
                          const yrk::vector<yrk::vector<float>>& invvars);
    tavrik_status_type setTrainedUserData(char* keyword, char* user, TavrikTrainedUserModel& userModel,
                                          TavrikTrainedUserModel& impostorModel);
    tavrik_status_type getTrainedUserData(char* keyword, char* user, TavrikTrainedUserModel& userModel,
                                          TavrikTrainedUserModel& impostorModel);

    // The decoded container (owned; null only after an allocation failure or
    // dealloc) and the file copy it points into (null unless loaded).
    _OZM_ModelType* model;
    uint8_t* fileCopy;

private:
    TavrikSoundModel(const TavrikSoundModel&) = delete;
    TavrikSoundModel& operator=(const TavrikSoundModel&) = delete;

    // Drops the file copy and the container and creates a new empty version-5
    // container; false on allocation failure (the model is then null).
    bool resetModel();
    bool isV5() const;
    // Steps shared by the trained-data getter and setter: the pair's user and
    // impostor states, or a status other than 0.
    tavrik_status_type findPairStates(const char* keyword, const char* user, uint32_t* userState,
                                      uint32_t* impostorState) const;
    // First Gaussian and Gaussian count of user physical state s; false when s
    // or its Gaussians lie outside the model's arrays.
    bool userStateGaussians(uint32_t s, uint32_t* first, uint32_t* count) const;
    bool trainedDataFits(uint32_t s, const yrk::vector<float>& gconst,
                         const yrk::vector<yrk::vector<float>>& means,
                         const yrk::vector<yrk::vector<float>>& invvars) const;
    tavrik_status_type setThresholdRow(uint32_t fieldId, int row, const yrk::vector<float>& t);
    int getThresholdRow(uint32_t fieldId, int row, yrk::vector<float>& out) const;
};
