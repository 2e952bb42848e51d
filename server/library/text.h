#pragma once
// Text helpers of the music library: UTF-8 and UTF-16 conversions, the
// per-unit case folding used by media ids and sort keys, and the natural
// ("logical") order of names.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace library {

// Whole-string conversions. Malformed input is replaced by U+FFFD, never
// rejected; embedded NULs pass.
std::u16string utf8_to_wide(std::string_view text);
std::string utf8_from_wide(std::u16string_view text);
// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
using ::utf8_valid;

// Lower case of one UTF-16 unit (Basic Multilingual Plane simple mapping);
// surrogates and units without a mapping stay.
char16_t lower_unit(char16_t unit);
// lower_unit for every unit of the plane, for loops over long texts.
const char16_t* lower_units();
// Lower-cases every unit in place.
void lower_in_place(std::u16string& text);
std::u16string lower_copy(std::u16string_view text);
// Whether the UTF-8 text, lower-cased as above, holds the (already lower-cased)
// needle; text in ASCII is searched in place, without a copy.
bool lower_contains(std::string_view utf8_text, std::u16string_view lowered_needle);
// UTF-8 in, UTF-8 out, through the UTF-16 folding.
std::string lower_utf8(std::string_view text);

// Natural order: units compared after folding, runs of decimal digits compared
// by their value. <0, 0 or >0.
int natural_compare(std::u16string_view a, std::u16string_view b);
int natural_compare_utf8(std::string_view a, std::string_view b);

// Plain code-unit order of two UTF-16 texts (<0, 0, >0).
int unit_compare(std::u16string_view a, std::u16string_view b);

}  // namespace library
