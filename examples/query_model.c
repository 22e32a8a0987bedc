/* Prints what a sound model or big-model container holds: its kind, version
 * and size, its keywords and users, and which keyword-user pairs are active.
 *
 *   query_model MODEL_FILE
 */
#include <stdio.h>
#include <stdlib.h>

#include "read_file.h"
#include "tavriksoundmodel2.h"

/* Loads the file into one buffer and passes it to a chain of library queries, printing each answer
   as it arrives. querySoundModel must succeed before the rest runs, whereas a failed size or
   header query only drops its line. Names come last, keywords before users, and a failure there
   ends with status 1. */
#define MAX_NAMES 64

static int print_names(tavrik_model_type* model, int users) {
    /* Static, so the 12800 bytes of name slots stay off the stack; names points each entry at its
       slot. */
    static char storage[MAX_NAMES][200];
    char* names[MAX_NAMES];
    for (int i = 0; i < MAX_NAMES; ++i) names[i] = storage[i];
    /* Goes in as the number of slots set up above and is read back as the number of names to
       print. */
    uint16_t count = MAX_NAMES;
    tavrik_status_type rc = users ? getUserNames(model, &count, names) : getKeywordPhrases(model, &count, names);
    if (rc != TAVRIK_STATUS_SUCCESS) return rc;
    printf("%s (%u):", users ? "users" : "keywords", (unsigned)count);
    for (uint16_t i = 0; i < count; ++i) printf(" \"%s\"", names[i]);
    printf("\n");
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s MODEL_FILE\n", argv[0]);
        return 2;
    }
    uint32_t size = 0;
    uint8_t* data = read_file(argv[1], &size);
    if (data == NULL) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    /* The model only borrows data, so the buffer is freed after the last query, on each way out. */
    tavrik_model_type model = {data, size};
    tavrik_sound_model_info info;
    tavrik_status_type rc = querySoundModel(&model, &info);
    if (rc != TAVRIK_STATUS_SUCCESS) {
        fprintf(stderr, "querySoundModel: status %d\n", (int)rc);
        free(data);
        return 1;
    }
    printf("type %u, version 0x%x, declared size %u bytes\n", (unsigned)info.type, (unsigned)info.version,
           (unsigned)info.size);
    uint32_t binary = 0;
    if (getBinaryModelSize(&model, &binary) == TAVRIK_STATUS_SUCCESS) printf("binary size %u bytes\n", (unsigned)binary);

    tavrik_sound_model_header header;
    rc = getSoundModelHeader(&model, &header);
    if (rc == TAVRIK_STATUS_SUCCESS) {
        printf("%u keywords, %u users, %u active pairs, %s\n", (unsigned)header.numKeywords, (unsigned)header.numUsers,
               (unsigned)header.numActiveUserKeywordModels, header.isStripped ? "stripped" : "not stripped");
        /* Runs only after a successful fetch, and after the header's fields have been printed. */
        releaseSoundModelHeader(&header);
    }
    if (print_names(&model, 0) != 0 || print_names(&model, 1) != 0) {
        fprintf(stderr, "cannot list the names\n");
        free(data);
        return 1;
    }
    free(data);
    return 0;
}
