/* Reads a whole file into memory for the examples; the caller frees it. */
#ifndef TSM_EXAMPLES_READ_FILE_H
#define TSM_EXAMPLES_READ_FILE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* Finds the length by seeking to the end, then rewinds and reads in one go; an empty file, one
   over 0x7fffffff bytes or a short read gives NULL, and size is written only on success. */
static uint8_t* read_file(const char* path, uint32_t* size) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    uint8_t* data = NULL;
    long n = -1;
    if (fseek(f, 0, SEEK_END) == 0) n = ftell(f);
    if (n > 0 && n <= 0x7fffffff && fseek(f, 0, SEEK_SET) == 0) {
        data = (uint8_t*)malloc((size_t)n);
        if (data != NULL && fread(data, 1, (size_t)n, f) != (size_t)n) {
            free(data);
            data = NULL;
        }
    }
    fclose(f);
    if (data != NULL) *size = (uint32_t)n;
    return data;
}

#endif
