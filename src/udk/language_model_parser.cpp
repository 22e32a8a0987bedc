/*
 * Recognises a blob by its magic bytes, copies three header words and points payload into the
 * blob. A refused blob leaves the fields of an earlier success in place, so the return value is
 * what describes the latest call.
 */
#include "udk/language_model_parser.h"

#include <string.h>

constexpr unsigned char LanguageModelParser::MagicNumber[8];

LanguageModelParser::LanguageModelParser()
    : parsed(0), parsedToo(0), localeId(0), headerWordA(0), headerWordB(0), payload(nullptr) {}

LanguageModelParser::~LanguageModelParser() {}

// Assembles the low byte first, at any alignment: 0x34, 0x12 gives 0x1234.
static uint16_t readU16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

int LanguageModelParser::parsing(unsigned char* blob) {
    if (blob == nullptr || memcmp(blob, MagicNumber, sizeof(MagicNumber)) != 0) return 0;
    localeId = readU16(blob + 8);
    headerWordA = readU16(blob + 10);
    headerWordB = readU16(blob + 12);
    payload = blob + kHeaderBytes;
    parsed = 1;
    parsedToo = 1;
    return 1;
}

int LanguageModelParser::parsing(unsigned char* blob, unsigned long size) {
    if (blob == nullptr || size < kHeaderBytes) return 0;
    return parsing(blob);
}
