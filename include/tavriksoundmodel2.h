/*
 * Public C interface of libtavriksoundmodel2.
 *
 * Plain records exchanged with the host by pointer (integers little-endian,
 * pointers 64-bit), the status values every exported function returns, and
 * the model kinds the interface tells apart.
 *
 * Sizes and producers: an operation that writes a model into caller memory
 * comes as a pair. The size function computes the exact number of bytes of
 * the result and stores it through a uint32_t pointer; the producer is then
 * called with a tavrik_model_type whose data points to a buffer of at least
 * that many bytes and whose size states the buffer's capacity. The producer
 * redoes the whole computation from its inputs; nothing is kept between the
 * two calls, and no producer writes past the stated capacity. A producer of
 * a version-5 model writes the 12-byte global header {0x54783601, body size,
 * 5} and then the body, so it writes 12 + body size bytes; a producer of a
 * big-model container writes it whole with sml_model_serializer.
 *
 *   size function                         producer                             capacity rule / size after success
 *   getUserKeywordModelSize               createUserKeywordModel               holds the queried size / unchanged
 *   getStrippedUserKeywordModelSize       stripUserKeywordModel                holds the queried size / unchanged
 *   getSizeAfterDeleting                  deleteFromModel                      equals the new size, else 1 / new size
 *   getMergedModelSize                    mergeModels                          holds the queried size / merged size
 *   getSortedKeywordStatesUserKeywordModelSize
 *                                         sortKeywordStatesOfUserKeywordModel  holds the input's size / unchanged
 *   getUserDefinedKeywordApproxSize,
 *   getUserDefinedKeywordSize             createUserDefinedKeywordModel        smaller buffer gives 21
 *   getMergedLanguageAcousticThresholdModelSize
 *                                         mergeLanguageAcousticThresholdModels library allocates data; caller frees it
 *   getSoundModelHeader                   releaseSoundModelHeader              library allocates the header's arrays
 *
 * The library keeps no state between calls apart from the parameter store
 * and the codec's tracked-allocation list, and it takes no locks: call it
 * from one thread at a time.
 */
#ifndef TAVRIKSOUNDMODEL2_H
#define TAVRIKSOUNDMODEL2_H

#include <stddef.h>
#include <stdint.h>

#include "tavrik_epd_params.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status returned by every exported function; 0 is success. Values 9, 10,
 * 11 and 24 are never returned. */
typedef int32_t tavrik_status_type;

enum {
    TAVRIK_STATUS_SUCCESS = 0,
    TAVRIK_STATUS_FAILURE = 1,
    TAVRIK_STATUS_BAD_PARAM = 2,
    TAVRIK_STATUS_KEYWORD_NOT_FOUND = 3,
    TAVRIK_STATUS_USER_NOT_FOUND = 4,
    TAVRIK_STATUS_PAIR_NOT_ACTIVE = 5,
    TAVRIK_STATUS_UNSUPPORTED_VERSION = 6,
    TAVRIK_STATUS_PAIR_ALREADY_ACTIVE = 7,
    TAVRIK_STATUS_MERGE_CONFLICT = 8,
    TAVRIK_STATUS_PAYLOAD_SIZE_MISMATCH = 12,
    TAVRIK_STATUS_LAST_KEYWORD = 13,
    TAVRIK_STATUS_NO_SPEECH = 14,
    TAVRIK_STATUS_LOW_SNR = 15,
    TAVRIK_STATUS_SPEECH_TOO_SHORT = 16,
    TAVRIK_STATUS_SPEECH_TOO_LONG = 17,
    TAVRIK_STATUS_INCONSISTENT_RECORDINGS = 18,
    TAVRIK_STATUS_USER_DEFINED_KEYWORD_PAIR = 19,
    TAVRIK_STATUS_NOT_ENROLLABLE = 20,
    TAVRIK_STATUS_BUFFER_TOO_SMALL = 21,
    TAVRIK_STATUS_ENROLLMENT_REJECTED = 22,
    TAVRIK_STATUS_INVALID_MODEL = 23,
    TAVRIK_STATUS_DUPLICATE_MODEL_ID = 25,
    TAVRIK_STATUS_KEYWORD_AT_EDGE = 26
};

/* Model kinds written by sml::getSoundModelVersion (a uint8_t). No other
 * kind is ever written. */
enum {
    TAVRIK_MODEL_KIND_SOUND_MODEL = 2,  /* a version-5 sound model */
    TAVRIK_MODEL_KIND_BIG_MODEL_V3 = 3, /* a big-model container of version 0x300 */
    TAVRIK_MODEL_KIND_BIG_MODEL_V4 = 4  /* a big-model container of version 0x400 */
};

/* A serialized model or other blob. As an input, data must be non-null and
 * size non-zero (else 2); as an output, the caller's buffer and its
 * capacity in bytes. */
typedef struct tavrik_model_type {
    uint8_t* data;
    uint32_t size;
} tavrik_model_type;

/* A network acoustic model. */
typedef struct tavrik_acoustic_model_type {
    uint8_t* data;
    uint32_t size;
} tavrik_acoustic_model_type;

/* A threshold network. */
typedef struct tavrik_threshold_model_type {
    uint8_t* data;
    uint32_t size;
} tavrik_threshold_model_type;

/* A user-defined-keyword language model or a merged language-model
 * container. */
typedef struct tavrik_language_model_type {
    uint8_t* data;
    uint32_t size;
} tavrik_language_model_type;

/* One recording: signed 16-bit PCM, mono, 16 kHz. The library copies the
 * samples on entry and never keeps the caller's buffer. */
typedef struct tavrik_user_recording {
    int16_t* data;
    uint32_t numSamples;
} tavrik_user_recording;

/* Written by querySoundModel. */
typedef struct tavrik_sound_model_info {
    uint32_t type;    /* model type value */
    uint32_t version; /* 4 or 5 for sound models; 0x300 or 0x400 for containers */
    uint32_t size;    /* size in bytes that the blob declares */
} tavrik_sound_model_info;

/* Written by getSoundModelHeader, released by releaseSoundModelHeader. Each
 * array (and each row of userKeywordActive) is allocated by the library and
 * freed only by releaseSoundModelHeader. */
typedef struct tavrik_sound_model_header {
    uint16_t numKeywords;                /* K */
    uint16_t numUsers;                   /* U */
    uint16_t numActiveUserKeywordModels; /* active keyword-user pairs */
    uint8_t isStripped;                  /* 1 if no keyword keeps its background model */
    uint16_t* langPerKw;                 /* K locale ids, or null */
    uint16_t* numUsersSetPerKw;          /* K counts of users active per keyword */
    uint8_t* isUserDefinedKeyword;       /* K flags */
    uint16_t** userKeywordActive;        /* U rows of K entries, 1 where active */
    uint16_t modelTypeMask;              /* 1 for a sound model; a container's id sum */
} tavrik_sound_model_header;

/* The confidence bytes a detection engine reports for one event. */
typedef struct tavrik_event_payload {
    uint32_t status; /* 0: a detection; otherwise no keyword and no user */
    uint32_t size;   /* K keyword bytes followed by one byte per active pair */
    uint8_t* data;
} tavrik_event_payload;

/* Written by parseDetectionEventData. */
typedef struct tavrik_detection_event {
    uint32_t recordKind;           /* always written as 2 */
    uint32_t reserved0;            /* not written */
    char keywordName[200];         /* NUL-terminated keyword name, or "#NONE#" */
    char userName[200];            /* NUL-terminated user name, or "#NONE#" */
    uint8_t keywordConfidence;     /* 0 if none */
    uint8_t userConfidence;        /* 0 if none */
    uint8_t reserved1[6];          /* not written */
    uint8_t numConfidenceLevels;   /* payload size, stored in 8 bits */
    uint8_t* confidenceLevels;     /* caller buffer receiving all payload bytes */
} tavrik_detection_event;

#ifdef __cplusplus
#define TAVRIK_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TAVRIK_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

TAVRIK_STATIC_ASSERT(sizeof(tavrik_status_type) == 4, "status is 32 bits");

TAVRIK_STATIC_ASSERT(sizeof(tavrik_model_type) == 16, "tavrik_model_type size");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_model_type, data) == 0, "model data");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_model_type, size) == 8, "model size");
TAVRIK_STATIC_ASSERT(sizeof(tavrik_acoustic_model_type) == 16, "acoustic model size");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_acoustic_model_type, size) == 8, "acoustic size");
TAVRIK_STATIC_ASSERT(sizeof(tavrik_threshold_model_type) == 16, "threshold model size");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_threshold_model_type, size) == 8, "threshold size");
TAVRIK_STATIC_ASSERT(sizeof(tavrik_language_model_type) == 16, "language model size");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_language_model_type, size) == 8, "language size");

TAVRIK_STATIC_ASSERT(sizeof(tavrik_user_recording) == 16, "recording size");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_user_recording, numSamples) == 8, "recording count");

TAVRIK_STATIC_ASSERT(sizeof(tavrik_sound_model_info) == 12, "info size");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_sound_model_info, version) == 4, "info version");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_sound_model_info, size) == 8, "info size field");

TAVRIK_STATIC_ASSERT(sizeof(tavrik_sound_model_header) == 48, "header size");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_sound_model_header, numUsers) == 2, "numUsers");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_sound_model_header, numActiveUserKeywordModels) == 4, "numActive");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_sound_model_header, isStripped) == 6, "isStripped");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_sound_model_header, langPerKw) == 8, "langPerKw");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_sound_model_header, numUsersSetPerKw) == 16, "numUsersSetPerKw");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_sound_model_header, isUserDefinedKeyword) == 24, "isUserDefinedKeyword");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_sound_model_header, userKeywordActive) == 32, "userKeywordActive");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_sound_model_header, modelTypeMask) == 40, "modelTypeMask");

TAVRIK_STATIC_ASSERT(sizeof(tavrik_event_payload) == 16, "payload size");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_event_payload, size) == 4, "payload size field");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_event_payload, data) == 8, "payload data");

TAVRIK_STATIC_ASSERT(sizeof(tavrik_detection_event) == 432, "event size");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_detection_event, recordKind) == 0, "event recordKind");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_detection_event, reserved0) == 4, "event reserved0");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_detection_event, keywordName) == 8, "event keywordName");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_detection_event, userName) == 208, "event userName");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_detection_event, keywordConfidence) == 408, "event keywordConfidence");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_detection_event, userConfidence) == 409, "event userConfidence");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_detection_event, reserved1) == 410, "event reserved1");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_detection_event, numConfidenceLevels) == 416, "event numConfidenceLevels");
TAVRIK_STATIC_ASSERT(offsetof(tavrik_detection_event, confidenceLevels) == 424, "event confidenceLevels");

/* Exported functions of the public interface. */

/* Model queries. Each reads the caller's blob without changing it. */
tavrik_status_type querySoundModel(tavrik_model_type* model, tavrik_sound_model_info* info);
/* On success the header's arrays belong to the caller until
 * releaseSoundModelHeader; on failure nothing is left allocated. */
tavrik_status_type getSoundModelHeader(tavrik_model_type* model, tavrik_sound_model_header* header);
/* Frees the arrays of a header filled by getSoundModelHeader (once). */
tavrik_status_type releaseSoundModelHeader(tavrik_sound_model_header* header);
/* On entry *count is the number of slots in names, each null or a 200-byte
 * buffer; on success *count is the number of names. */
tavrik_status_type getKeywordPhrases(tavrik_model_type* model, uint16_t* count, char** names);
tavrik_status_type getUserNames(tavrik_model_type* model, uint16_t* count, char** names);
tavrik_status_type getBinaryModelSize(tavrik_model_type* model, uint32_t* size);

/* Model edits: size functions and their producers. */
tavrik_status_type getStrippedUserKeywordModelSize(tavrik_model_type* model, uint32_t* size);
tavrik_status_type stripUserKeywordModel(tavrik_model_type* model, tavrik_model_type* out);
/* A keyword alone deletes the keyword, a user alone the user, both their pair. */
tavrik_status_type getSizeAfterDeleting(tavrik_model_type* model, char* keyword, char* user, uint32_t* size);
tavrik_status_type deleteFromModel(tavrik_model_type* model, char* keyword, char* user, tavrik_model_type* out);
tavrik_status_type getMergedModelSize(uint16_t count, tavrik_model_type** models, uint32_t* size);
tavrik_status_type mergeModels(uint16_t count, tavrik_model_type** models, tavrik_model_type* out);
tavrik_status_type getSortedKeywordStatesUserKeywordModelSize(tavrik_model_type* model, uint32_t* size);
tavrik_status_type sortKeywordStatesOfUserKeywordModel(tavrik_model_type* model, tavrik_model_type* out);

/* Detection events, parameter loading and the information query. */
tavrik_status_type parseDetectionEventData(tavrik_model_type* model, tavrik_event_payload* payload,
                                           tavrik_detection_event* event);
tavrik_status_type loadConfParams(uint8_t* blob, uint32_t size);
/* Only id 1 with an 8-byte output is answered. */
tavrik_status_type smlGet(void* handle, uint32_t id, void* out, uint32_t outSize, uint32_t* written);

/* Recording checks before enrollment. epdParams may be null (batch defaults).
 * On success verifyUserRecording stores the keyword confidence (0..99) and
 * findKeywordEndPosition the sample index at which the keyword ends. */
tavrik_status_type verifyUserRecording(tavrik_model_type* keywordModel, const char* keyword,
                                       tavrik_epd_params* epdParams, tavrik_user_recording* recording,
                                       short* confidence);
tavrik_status_type findKeywordEndPosition(tavrik_model_type* keywordModel, const char* keyword,
                                          tavrik_user_recording* recording, uint32_t* keywordEndPosition);

/* Merged language-model container: a user-defined-keyword language model, a
 * network acoustic model and a threshold network packed into one blob
 * (magic 54 5B 62 65 56 5F 5C 5D, the three u32 sizes, the three models).
 * The size query and the merge need all three parts. The merge allocates
 * out->size bytes (at least the queried size) with malloc and replaces
 * out->data with that buffer, which the caller releases with free(); the
 * caller's own pointer is neither written nor released. The readers take a
 * container or a plain language model ("LMFORUDK"); the parts they return
 * point into the caller's blob. Status 0, or 2 for every refusal. */
tavrik_status_type getMergedLanguageAcousticThresholdModelSize(tavrik_language_model_type* lm,
                                                               tavrik_acoustic_model_type* am,
                                                               tavrik_threshold_model_type* th, uint32_t* size);
tavrik_status_type mergeLanguageAcousticThresholdModels(tavrik_language_model_type* lm,
                                                        tavrik_acoustic_model_type* am,
                                                        tavrik_threshold_model_type* th,
                                                        tavrik_language_model_type* out);
tavrik_status_type getIndividualLanguageModelsizes(tavrik_language_model_type* merged, uint32_t* lmSize,
                                                   uint32_t* amSize, uint32_t* thSize);
tavrik_status_type parseMergedLanguageModel(tavrik_language_model_type* merged, tavrik_language_model_type* lm,
                                            tavrik_acoustic_model_type* am, tavrik_threshold_model_type* th);

/* User enrollment on a predefined keyword of a version-5 model. The size
 * function registers the user and the keyword-user pair in a private copy
 * and stores the size of the enrolled model. createUserKeywordModel cuts
 * each of the numRecordings recordings into speech segments (epdParams may
 * be null: batch defaults), keeps per recording the segment in which the
 * keyword scores best, adapts the pair's user and impostor models and fits
 * its user thresholds, then writes the enrolled model into
 * userKeywordModel->data (at least the queried size, else 21; the size
 * field is left unchanged) and stores the matching score (mean user
 * confidence, 0..99, on noise-mixed copies of the recordings). Nothing is
 * written unless the whole enrollment succeeds. Status besides 0 and 2:
 * 14 a recording without speech, 15 no segment above the minimum SNR, 3 the
 * keyword is unknown or not found in a recording, 20 a user-defined
 * keyword, 22 the enrollment is rejected, 23 an ensemble or unusable model.
 * A big-model container (its keyword name must be the caller's keyword, 3)
 * gives a new container for the one keyword and user: its keyword model
 * (id 1) enrolled as above, a carried model (id 2) copied, a network model
 * (id 8) enrolled with the network engine and a new speaker-verification
 * user model (id 4) made from the chosen segments; 20 for a container that
 * already holds a speaker model, 2 for one without a keyword model, 21 for
 * a buffer smaller than the result. */
tavrik_status_type getUserKeywordModelSize(tavrik_model_type* keywordModel, const char* keyword, const char* user,
                                           uint32_t* size);
tavrik_status_type createUserKeywordModel(tavrik_model_type* keywordModel, const char* keyword, const char* user,
                                          tavrik_epd_params* epdParams, uint32_t numRecordings,
                                          tavrik_user_recording** recordings, tavrik_model_type* userKeywordModel,
                                          short* matchingScore);

/* User-defined keywords. createUserDefinedKeywordModel makes a keyword model
 * for a new word from n recordings of it (the longest speech segment of each;
 * segments of 5440 samples or fewer are not used) and a language model (plain
 * or a merged container), enrols the speaker on it and writes a big-model
 * container: version 0x300 with the keyword model (id 1) and a speaker-
 * verification user model (id 4), or version 0x400 when the merged container
 * has an acoustic model, with a network user model (id 8) as well when it
 * also has a threshold network. Size it first with
 * getUserDefinedKeywordApproxSize (no recordings; a keyword of up to
 * maxPhones phones, 0 for udk_max_phone_count, at most 21845) or
 * getUserDefinedKeywordSize; the model argument of both is not used, nor is
 * out->size changed. tuneUserDefinedKeywordModelThreshold lowers the keyword
 * thresholds of a user-defined keyword model for one more recording of the
 * keyword and writes the model into out. Status besides 0 and 2: 14 a
 * recording without speech, 21 a buffer smaller than the result (nothing
 * written), 3 a keyword not in the model, 6 a model that is not version 5,
 * and the statuses of keyword creation and enrollment. */
tavrik_status_type tuneUserDefinedKeywordModelThreshold(tavrik_model_type* model, const char* keyword,
                                                        tavrik_user_recording* recording, tavrik_model_type* out);
tavrik_status_type getUserDefinedKeywordApproxSize(const char* keyword, const char* user,
                                                   tavrik_language_model_type* lm, uint32_t* size,
                                                   uint32_t maxPhones);
tavrik_status_type getUserDefinedKeywordSize(tavrik_model_type* model, const char* keyword, const char* user,
                                             tavrik_epd_params* epdParams, uint32_t n,
                                             tavrik_user_recording** recordings, tavrik_language_model_type* lm,
                                             uint32_t* size);
tavrik_status_type createUserDefinedKeywordModel(tavrik_model_type* model, const char* keyword, const char* user,
                                                 tavrik_epd_params* epdParams, uint32_t n,
                                                 tavrik_user_recording** recordings, tavrik_language_model_type* lm,
                                                 tavrik_model_type* out, uint16_t* matchingScore);

/* Recording checks before a user-defined keyword is created; lm is a plain
 * language model or a merged container, epdParams may be null (batch
 * defaults). checkUserRecording tests one recording (speech found, its
 * length, SNR, and a decoded length of 3 x udk_min_phone_count + 1 to
 * 3 x maxPhones states; maxPhones 0 takes udk_max_phone_count); *snr is
 * written on success only. checkRecordingsQuality tests the last of n
 * recordings in full and then the consistency of all of them; *snr is the
 * last recording's SNR, written once it has passed. Status 0; 2 null or
 * empty arguments or a language model that cannot be loaded; 14 no speech;
 * 15 SNR too low; 16 speech too short; 17 speech too long; 18 recordings
 * not consistent. */
tavrik_status_type checkUserRecording(tavrik_language_model_type* lm, tavrik_epd_params* epdParams,
                                      tavrik_user_recording* recording, float* snr, uint32_t maxPhones);
tavrik_status_type checkRecordingsQuality(tavrik_language_model_type* lm, tavrik_epd_params* epdParams, uint32_t n,
                                          tavrik_user_recording** recordings, float* snr);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIKSOUNDMODEL2_H */
