/* Enrols a user on a keyword of a version-5 sound model from a few 16 kHz
 * mono 16-bit PCM recordings (WAV files or raw samples), writes the enrolled
 * model and prints its matching score (0-99).
 *
 *   enroll_user MODEL_FILE KEYWORD USER OUT_FILE RECORDING...
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "read_file.h"
#include "tavriksoundmodel2.h"

#define MAX_RECORDINGS 10

/* Points a recording at the samples of a canonical 44-byte-header WAV file
 * or of a raw file, converted in place from little-endian bytes. */
static void samples_of(uint8_t* data, uint32_t size, tavrik_user_recording* rec) {
    uint32_t start = 0;
    if (size >= 44 && memcmp(data, "RIFF", 4) == 0 && memcmp(data + 8, "WAVE", 4) == 0) start = 44;
    uint32_t n = (size - start) / 2;
    int16_t* samples = (int16_t*)malloc(n * sizeof(int16_t) + 1);
    for (uint32_t i = 0; samples != NULL && i < n; ++i) {
        const uint8_t* p = data + start + 2 * i;
        samples[i] = (int16_t)(uint16_t)(p[0] | (p[1] << 8));
    }
    rec->data = samples;
    rec->numSamples = samples != NULL ? n : 0;
}

int main(int argc, char** argv) {
    if (argc < 6 || argc - 5 > MAX_RECORDINGS) {
        fprintf(stderr, "usage: %s MODEL_FILE KEYWORD USER OUT_FILE RECORDING... (1 to %d recordings)\n", argv[0],
                MAX_RECORDINGS);
        return 2;
    }
    uint32_t size = 0;
    uint8_t* data = read_file(argv[1], &size);
    if (data == NULL) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    tavrik_user_recording storage[MAX_RECORDINGS];
    tavrik_user_recording* recordings[MAX_RECORDINGS];
    uint32_t count = (uint32_t)(argc - 5);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t audio_size = 0;
        uint8_t* audio = read_file(argv[5 + i], &audio_size);
        if (audio == NULL) {
            fprintf(stderr, "cannot read %s\n", argv[5 + i]);
            return 1;
        }
        samples_of(audio, audio_size, &storage[i]);
        free(audio);
        recordings[i] = &storage[i];
    }

    tavrik_model_type model = {data, size};
    uint32_t out_size = 0;
    tavrik_status_type rc = getUserKeywordModelSize(&model, argv[2], argv[3], &out_size);
    if (rc != TAVRIK_STATUS_SUCCESS) {
        fprintf(stderr, "getUserKeywordModelSize: status %d\n", (int)rc);
        return 1;
    }
    tavrik_model_type enrolled = {(uint8_t*)malloc(out_size), out_size};
    short matching_score = 0;
    rc = createUserKeywordModel(&model, argv[2], argv[3], NULL, count, recordings, &enrolled, &matching_score);
    if (rc != TAVRIK_STATUS_SUCCESS) {
        fprintf(stderr, "createUserKeywordModel: status %d\n", (int)rc);
        return 1;
    }

    /* The enrolled model is as long as querySoundModel says. */
    tavrik_sound_model_info info;
    rc = querySoundModel(&enrolled, &info);
    if (rc != TAVRIK_STATUS_SUCCESS) {
        fprintf(stderr, "querySoundModel: status %d\n", (int)rc);
        return 1;
    }
    FILE* f = fopen(argv[4], "wb");
    if (f == NULL || fwrite(enrolled.data, 1, info.size, f) != info.size || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", argv[4]);
        return 1;
    }
    printf("enrolled \"%s\" on \"%s\": matching score %d, %u bytes\n", argv[3], argv[2], matching_score,
           (unsigned)info.size);
    for (uint32_t i = 0; i < count; ++i) free(storage[i].data);
    free(enrolled.data);
    free(data);
    return 0;
}
