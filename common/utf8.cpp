/*
 * Converts between code points and UTF-8 bytes by shifting, and builds the whole-text check on the
 * decoder. Decoding takes length, payload bits and smallest allowed value from the lead byte,
 * gathers the continuation bytes and then checks the range.
 */
#include "common/utf8.h"

void utf8_append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // 0xE9, for example, becomes C3 A9: its top bits give 3 and its low six 0x29.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

uint32_t utf8_decode(std::string_view text, size_t& i) {
  // Reads without a bounds check, so i must be below text.size().
  const unsigned char b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  uint32_t cp = 0, min = 0;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    ++i;
    return kUtf8Malformed;
  }
  if (i + len > text.size()) {
    ++i;
    return kUtf8Malformed;
  }
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kUtf8Malformed;
    }
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // E0 80 AF gathers to 0x2F, below the 0x800 that three bytes require.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kUtf8Malformed;
  }
  i += len;
  return cp;
}

bool utf8_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (static_cast<unsigned char>(text[i]) < 0x80)
      ++i;
    else if (utf8_decode(text, i) == kUtf8Malformed)
      return false;
  return true;
}
