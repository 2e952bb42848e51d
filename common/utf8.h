#pragma once
// UTF-8 encoding of one code point, shared by the JSON and XML text readers.

#include <cstdint>
#include <string>

// Appends the UTF-8 bytes of cp (one to four). Surrogate values are encoded
// like any other value so a lone surrogate from an escape is kept, not lost;
// callers keep cp at or below 0x10FFFF.
void utf8_append(std::string& out, uint32_t cp);
