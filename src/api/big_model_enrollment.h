// Enrollment of a user into a big-model container: the version-5 keyword
// model (id 1) is enrolled as a plain model is, a speaker-verification user
// model (id 4) is made from the chosen speech segments with the GMM-UBM
// speaker verifier, a network keyword model (id 8) is enrolled with the
// network engine, and a carried model (id 2) is copied through. The result is
// a new container for the one keyword and the one user, its entries in the
// order 1, 2, 8, 4.
//
// The container roads of the exported getUserKeywordModelSize and
// createUserKeywordModel come here; so do the user-defined keyword functions
// for their speaker and network user models.
#pragma once

#include <stdint.h>

#include "containers/yrk_vector.h"
#include "model/tavrik_user_recording.h"
#include "tavriksoundmodel2.h"

namespace sml {

// Samples of silence put before a network enrollment recording, and the
// fewest samples a padded recording has (0.3 s and 1.5 s at 16 kHz).
constexpr uint64_t kNetworkEnrollmentLeadSamples = 4800;
constexpr uint64_t kNetworkEnrollmentMinSamples = 24000;
constexpr uint64_t kNetworkEnrollmentExtraSamples = 16000;

// Length of a padded network enrollment recording of n samples:
// max(n + 16000, 24000).
uint64_t networkEnrollmentPaddedLength(uint64_t n);
// A new buffer (malloc) of networkEnrollmentPaddedLength(n) samples: 4800
// zeros, the recording, zeros to the end. Null when it cannot be allocated
// or its length does not fit a 32-bit signed count.
int16_t* padNetworkEnrollmentRecording(const TavrikUserRecording& recording, uint64_t* length);

// 424 + 16 for each of the id bits 1, 2, 4 and 8 set in ids; returns 0. The
// names are not used.
int getBigSMUserKeywordModelHeaderSize(unsigned int ids, char* keyword, char* user, unsigned int& size);

// Size of the speaker-verification user model made over the UBM (the
// caller's blob when given with data and a size, else the built-in one): 0;
// 2 when the enrollment cannot be set up; a speaker-verifier result.
int getVoP2UserModelSize(tavrik_model_type* ubm, unsigned int& size);

// The speaker-verification user model of the n recordings into userModel,
// whose size must be the model's: 0; 2 bad arguments (also a count other than
// n); 1 a buffer of another size; a speaker-verifier result.
int createVoP2UserModel(tavrik_model_type* ubm, unsigned int n, const yrk::vector<TavrikUserRecording>& recordings,
                        tavrik_model_type* userModel);

// The mean speaker score of the n recordings against the user model, printed
// per recording ("Sample %d: %f\n") and logged as "MATCHING_SCORE: %d\n":
// 0; 2 bad arguments or a matcher that stops being ready; 23 a user model or
// matcher that is refused; a matcher result. A mean that is not a number
// gives 0, one beyond 16 bits saturates.
int getVoP2UserMatchingScore(tavrik_model_type* userModel, unsigned int n, tavrik_user_recording** recordings,
                             short* score);

// Enrolls the user's n recordings (each padded as above) into the network
// keyword model, in place; with a threshold model given with data, that one
// goes to the network enrollment too. 0; 1 the network enrollment fails; 2
// bad arguments.
int createRnnUserModel(tavrik_acoustic_model_type* acousticModel, tavrik_threshold_model_type* thresholdModel,
                       unsigned int n, const yrk::vector<TavrikUserRecording>& recordings, char* keyword);

// Container road of getUserKeywordModelSize (arguments already checked).
tavrik_status_type getBigModelUserKeywordModelSize(tavrik_model_type* container, const char* keyword,
                                                   const char* user, uint32_t* size);

// Container road of createUserKeywordModel (arguments already checked,
// recordings copied). Nothing is written unless the whole result fits the
// caller's buffer (else 21); the matching score is stored on 0 only.
tavrik_status_type createBigModelUserKeywordModel(tavrik_model_type* container, const char* keyword,
                                                  const char* user, tavrik_epd_params* epdParams,
                                                  yrk::vector<TavrikUserRecording>& recordings,
                                                  tavrik_model_type* out, short* matchingScore);

}  // namespace sml
