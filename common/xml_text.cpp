/*
 * Finds and converts pieces of XML by scanning bytes, without building a tree. The attribute and
 * element lookups return raw slices that are still escaped, while soap_argument pairs each plain
 * tag with its end through XmlClosingTags and unescapes the value itself. Unescaping goes through
 * the text once and never looks at its own output again.
 */
#include "common/xml_text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/utf8.h"

namespace {

bool is_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a character reference whose "&#" starts at i. On success appends the
// code point and returns the index after the ";"; otherwise returns 0.
size_t read_char_ref(const std::string& text, size_t i, std::string& out) {
  // Success returns at least i + 4 (the "&#", one digit and the ";"), so 0 is free to mean
  // failure.
  size_t p = i + 2;
  if (p >= text.size()) return 0;
  bool hex = text[p] == 'x' || text[p] == 'X';
  if (hex) ++p;
  // The digits must run up to the next ";": scanning digits until the first
  // other byte finds the same ";" without searching the rest of the text.
  uint32_t value = 0;
  size_t start = p;
  for (; p < text.size(); ++p) {
    int d = digit_value(text[p], hex);
    if (d < 0) break;
    value = value * (hex ? 16u : 10u) + static_cast<uint32_t>(d);
    // Checked after every digit, so value is at most 0x10FFFF before the next multiplication and
    // cannot overflow 32 bits, however many digits follow.
    if (value > 0x10FFFF) return 0;  // no such code point
  }
  // Refuses a reference without digits, one cut off by the end of the text and one with a foreign
  // byte before the ";".
  if (p == start || p >= text.size() || text[p] != ';') return 0;
  utf8_append(out, value);
  return p + 1;
}

bool starts_at(const std::string& text, size_t i, const char* word, size_t n) {
  // Needs i <= text.size(), otherwise the unsigned subtraction would wrap.
  return text.size() - i >= n && text.compare(i, n, word) == 0;
}

}  // namespace

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string xml_unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    if (starts_at(text, i, "&lt;", 4)) {
      out += '<';
      i += 4;
    } else if (starts_at(text, i, "&gt;", 4)) {
      out += '>';
      i += 4;
    } else if (starts_at(text, i, "&quot;", 6)) {
      out += '"';
      i += 6;
    } else if (starts_at(text, i, "&apos;", 6)) {
      out += '\'';
      i += 6;
    } else if (starts_at(text, i, "&amp;", 5)) {
      // The "&" goes straight to the output and scanning resumes behind the reference, so
      // "&amp;lt;" gives "&lt;" and not "<".
      out += '&';
      i += 5;
    } else if (starts_at(text, i, "&#", 2)) {
      size_t next = read_char_ref(text, i, out);
      if (next) {
        i = next;
      } else {
        // Only the "&" is copied; the rest of the failed reference follows as ordinary text.
        out += '&';
        ++i;
      }
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string xml_attribute_text(const std::string& xml, const std::string& name) {
  size_t at = xml.find(name + "=\"");
  if (at == std::string::npos) return {};
  size_t start = at + name.size() + 2;
  size_t end = xml.find('"', start);
  if (end == std::string::npos) return {};
  return xml.substr(start, end - start);
}

std::string xml_element_text(const std::string& xml, const std::string& name, std::string* attributes) {
  const std::string open = "<" + name;
  size_t at = xml.find(open);
  while (at != std::string::npos) {
    // The byte after the name must end it, otherwise a search for Title would stop at TitleSort.
    size_t after = at + open.size();
    if (after < xml.size()) {
      char c = xml[after];
      if (c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/') break;
    }
    at = xml.find(open, at + 1);
  }
  if (at == std::string::npos) return {};
  size_t name_end = at + open.size();
  size_t gt = xml.find('>', name_end);
  if (gt == std::string::npos) return {};
  // Filled before the content is looked for, so the caller gets the attributes even of an empty or
  // unclosed element.
  if (attributes) *attributes = xml.substr(name_end, gt - name_end);
  if (xml[gt - 1] == '/') return {};
  size_t close = xml.find("</" + name + ">", gt + 1);
  if (close == std::string::npos) return {};
  return xml.substr(gt + 1, close - gt - 1);
}

XmlClosingTags::XmlClosingTags(std::string_view text) {
  for (size_t at = text.find("</"); at != std::string_view::npos; at = text.find("</", at + 2)) {
    size_t end = at + 2;
    while (end < text.size() && is_name_byte(text[end])) ++end;
    if (end > at + 2 && end < text.size() && text[end] == '>') at_.emplace_back(text.substr(at + 2, end - at - 2), at);
  }
  // Sorted by name and then position, the order the binary search in find() relies on.
  std::sort(at_.begin(), at_.end());
}

size_t XmlClosingTags::find(std::string_view name, size_t from) const {
  // The first pair not below (name, from) is the nearest match if its name fits. With "A" closing
  // at 4 and 12, asking from 5 gives 12.
  auto it = std::lower_bound(at_.begin(), at_.end(), std::pair<std::string_view, size_t>(name, from));
  return it != at_.end() && it->first == name ? it->second : std::string::npos;
}

std::map<std::string, std::string> soap_argument(const std::string& body) {
  const XmlClosingTags closings(body);
  std::map<std::string, std::string> args;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t lt = body.find('<', pos);
    if (lt == std::string::npos) break;
    size_t end = lt + 1;
    while (end < body.size() && is_name_byte(body[end])) ++end;
    // Skips closing tags, prefixed names, tags with attributes and a name cut off by the end,
    // since none of them has ">" directly after plain name bytes.
    if (end == lt + 1 || end >= body.size() || body[end] != '>') {
      pos = lt + 1;
      continue;
    }
    std::string name = body.substr(lt + 1, end - lt - 1);
    const size_t close = closings.find(name, end + 1);
    if (close == std::string::npos) {
      // Only the unclosed tag is passed over, so elements behind it are still read: "<A>1<B>2</B>"
      // gives B.
      pos = end + 1;
      continue;
    }
    args[name] = xml_unescape(body.substr(end + 1, close - end - 1));
    // The 3 covers "</" and ">". Jumping past the whole element is what keeps nested elements out
    // of the map.
    pos = close + name.size() + 3;
  }
  return args;
}
