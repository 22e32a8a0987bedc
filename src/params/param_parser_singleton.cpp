// The process-wide parameter store and whole-file reading.
#include "params/param_parser.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

ParamParser* ParamParserSingleton::pParamParser = nullptr;

ParamParserSingleton::~ParamParserSingleton() { destroyInstance(); }

ParamParser* ParamParserSingleton::getInstance() {
    if (pParamParser == nullptr) pParamParser = ParamParser::createParamParser();
    return pParamParser;
}

int ParamParserSingleton::createInstance(uint8_t* blob, unsigned size) {
    destroyInstance();
    pParamParser = ParamParser::createParamParser();
    return pParamParser->decode(blob, size);
}

void ParamParserSingleton::destroyInstance() {
    ParamParser::destroyParamParser(pParamParser);
    pParamParser = nullptr;
}

int ParamParserSingleton::loadBinaryFileWithSize(uint8_t** out, const char* path, unsigned long* size) {
    if (size == nullptr || out == nullptr) return 4;
    if (path == nullptr) return 1;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return 1;
    // Only a regular file has a length to read whole (a directory opens but
    // reports a meaningless end position).
    struct stat st;
    long end = -1;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && fseek(f, 0, SEEK_END) == 0) end = ftell(f);
    if (end <= 0 || fseek(f, 0, SEEK_SET) != 0) {
        // Unsizable, or empty: nothing can be read whole.
        fclose(f);
        return 3;
    }
    unsigned long n = static_cast<unsigned long>(end);
    uint8_t* buffer = static_cast<uint8_t*>(malloc(n));
    if (buffer == nullptr) {
        fclose(f);
        return 2;
    }
    if (fread(buffer, n, 1, f) != 1) {
        fclose(f);
        free(buffer);
        return 3;
    }
    fclose(f);
    *out = buffer;
    *size = n;
    return 0;
}
