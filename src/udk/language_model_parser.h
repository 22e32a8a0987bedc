// LanguageModelParser: the 16-byte header of a user-defined-keyword language
// model ("LMFORUDK", locale id, two header words), and where its payload
// starts. The payload holds two GMM blocks (Gmms) and the FST block
// (FstDecoder), back to back. The parser owns nothing: the blob belongs to
// its owner and must outlive the payload pointer.
#pragma once

#include <stdint.h>

#include "tavriksoundmodel2.h"

class LanguageModelParser {
public:
    static constexpr unsigned char MagicNumber[8] = {'L', 'M', 'F', 'O', 'R', 'U', 'D', 'K'};
    static constexpr unsigned long kHeaderBytes = 16;

    LanguageModelParser();
    virtual ~LanguageModelParser();

    // 1 when blob starts with the magic (the header words are copied and the
    // payload set to blob + 16); 0, with the parser unchanged, for a null
    // blob or another magic. blob must hold at least 16 bytes.
    int parsing(unsigned char* blob);
    // The same for a blob of size bytes: fewer than 16 bytes also give 0.
    int parsing(unsigned char* blob, unsigned long size);

    uint8_t parsed;      // 1 after a successful parse
    uint8_t parsedToo;   // set with parsed; not read
    uint16_t localeId;   // header offset 8
    uint16_t headerWordA;  // header offset 10, used by no reader
    uint16_t headerWordB;  // header offset 12, used by no reader
    const uint8_t* payload;  // blob + 16, null before a parse
};
