/*
 * Converts text between UTF-8 and UTF-16, folds it to lower case one unit at a time and compares
 * names in natural order. The folding reads one table of 65536 units, filled from the runs in
 * lower_table.h on first use and then shared by the folding, search and compare functions. UTF-8
 * arguments are widened before they are folded, except that lower_contains searches ASCII text
 * where it lies. Malformed input becomes U+FFFD in both directions, so callers have no error to
 * handle.
 */
#include "server/library/text.h"

#include <algorithm>

#include "common/utf8.h"
#include "server/library/lower_table.h"

namespace library {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at i; advances i. Malformed -> U+FFFD, one byte on.
char32_t decode_one(std::string_view s, size_t& i) {
  const uint32_t cp = utf8_decode(s, i);
  return cp == kUtf8Malformed ? kReplacement : static_cast<char32_t>(cp);
}

void append_utf8(std::string& out, char32_t cp) { utf8_append(out, static_cast<uint32_t>(cp)); }

// Lookup table for the whole plane, built once from the runs.
struct LowerTable {
  char16_t map[0x10000];
  LowerTable() {
    for (uint32_t u = 0; u < 0x10000; ++u) map[u] = static_cast<char16_t>(u);
    for (const auto& run : fold_data::kLowerRuns)
      for (uint32_t k = 0; k < run.count; ++k) {
        // The step lets one run cover every second unit: first 0x0100, step 2 and delta 1 send
        // 0x0100 to 0x0101 and leave 0x0101 to itself.
        const uint32_t u = run.first + k * run.step;
        // Signed arithmetic, because a delta can be negative: 0x0178 reaches 0x00FF with a delta
        // of -121.
        map[u] = static_cast<char16_t>(static_cast<int32_t>(u) + run.delta);
      }
  }
};

const LowerTable& lower_table() {
  // Built by the first caller; the language makes other threads wait until the table is complete.
  // Being static, its 128 KB are not on the stack.
  static const LowerTable table;
  return table;
}

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

std::u16string utf8_to_wide(std::string_view text) {
  // Never more units than bytes: written in place, then trimmed.
  std::u16string out(text.size(), u'\0');
  char16_t* o = out.data();
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      *o++ = b;
      ++i;
      continue;
    }
    const char32_t cp = decode_one(text, i);
    // U+1F3B5 leaves v = 0xF3B5, whose upper bits give 0xD83C and whose lower ten bits give
    // 0xDFB5. Its four bytes become two units, which keeps the output within the buffer.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (v >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      *o++ = static_cast<char16_t>(cp);
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

std::string utf8_from_wide(std::u16string_view text) {
  std::string out;
  size_t ascii = 0;
  while (ascii < text.size() && text[ascii] < 0x80) ++ascii;
  if (ascii == text.size()) {
    out.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i]);
    return out;
  }
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    // A high half counts as a pair only when a low half follows, and then both units are used up.
    // A half on its own goes to the next branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

char16_t lower_unit(char16_t unit) { return lower_table().map[unit]; }
const char16_t* lower_units() { return lower_table().map; }

void lower_in_place(std::u16string& text) {
  const auto& t = lower_table();
  for (char16_t& c : text) c = t.map[c];
}

std::u16string lower_copy(std::u16string_view text) {
  std::u16string out(text);
  lower_in_place(out);
  return out;
}

bool lower_contains(std::string_view text, std::u16string_view needle) {
  const auto& t = lower_table();
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  // Text beyond ASCII can fold into ASCII, as İ folds to i, so the whole text is widened and
  // folded rather than compared byte by byte.
  if (!ascii) {
    std::u16string wide = utf8_to_wide(text);
    lower_in_place(wide);
    return wide.find(needle) != std::u16string::npos;
  }
  // An ASCII byte is its own UTF-16 unit.
  if (needle.size() > text.size()) return false;
  if (needle.empty()) return true;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && t.map[static_cast<unsigned char>(text[i + j])] == needle[j]) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

std::string lower_utf8(std::string_view text) { return utf8_from_wide(lower_copy(utf8_to_wide(text))); }

int natural_compare(std::u16string_view a, std::u16string_view b) {
  const auto& t = lower_table();
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      // Leading zeros are skipped but the last digit stays, so "000" counts as "0" and "007"
      // equals "7". A result of 0 therefore does not mean that the texts are the same.
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == u'0') ++is;
      while (js + 1 < je && b[js] == u'0') ++js;
      // Without leading zeros the longer run is the larger number, and runs of one length compare
      // digit by digit. No number is formed, so a long run cannot overflow.
      const size_t la = ie - is, lb = je - js;
      if (la != lb) return la < lb ? -1 : 1;
      for (size_t k = 0; k < la; ++k)
        if (a[is + k] != b[js + k]) return a[is + k] < b[js + k] ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    const char16_t ca = t.map[a[i]], cb = t.map[b[j]];
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

int natural_compare_utf8(std::string_view a, std::string_view b) {
  return natural_compare(utf8_to_wide(a), utf8_to_wide(b));
}

int unit_compare(std::u16string_view a, std::u16string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace library
