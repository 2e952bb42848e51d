#pragma once
// UTF-8 encoding and decoding of one code point and the well-formed check,
// shared by the JSON and XML text readers, the library's texts and the
// engine's file names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Appends the UTF-8 bytes of cp (one to four). Surrogate values are encoded
// like any other value so a lone surrogate from an escape is kept, not lost;
// callers keep cp at or below 0x10FFFF.
void utf8_append(std::string& out, uint32_t cp);

// What utf8_decode gives for a malformed sequence.
constexpr uint32_t kUtf8Malformed = 0xFFFFFFFFu;

// Decodes the code point that starts at text[i] and moves i past it. A stray
// or missing continuation byte, an overlong form, a surrogate or a value past
// U+10FFFF gives kUtf8Malformed and moves i on by one byte only.
uint32_t utf8_decode(std::string_view text, size_t& i);

// True when the whole text is well-formed UTF-8 in that sense.
bool utf8_valid(std::string_view text);
