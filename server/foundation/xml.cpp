/*
 * Turns XML text into a tree of elements or a flat map of fields, and turns plain text back into
 * text fit for XML. The tree parser walks one string with a shared position and hands it from
 * parent to child and back. Damaged input does not throw here: what was read is kept where
 * possible, and a flag that only ever goes from true to false records that something was cut short
 * or mismatched. Prefixes are dropped while the tree is built, so lookups take local names. The
 * lookups return plain pointers into the tree, which are valid only while the root is alive.
 */
#include "server/foundation/xml.h"

#include <array>
#include <cctype>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.h"
#include "common/xml_text.h"

namespace server {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The length test comes first because compare throws when pos lies past the end; with it, callers
// may probe at or beyond the end and simply get false.
bool at(const std::string& s, size_t pos, const char* lit) {
  const size_t n = std::strlen(lit);
  return pos + n <= s.size() && s.compare(pos, n, lit) == 0;
}

// Cuts at the first colon: "dc:title" becomes "title", and a name without a prefix stays as it is.
std::string local_name(const std::string& name) {
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// `whole` is cleared by anything cut short: a comment, CDATA section, tag or
// element that does not end, or an element ended by another's end tag.
void skip_misc(const std::string& s, size_t& pos, bool& whole) {
  for (;;) {
    while (pos < s.size() && is_ws(s[pos])) ++pos;
    size_t end;
    if (at(s, pos, "<!--")) {
      end = s.find("-->", pos);
      pos = end == std::string::npos ? s.size() : end + 3;
    } else if (at(s, pos, "<?")) {
      end = s.find("?>", pos);
      pos = end == std::string::npos ? s.size() : end + 2;
    } else if (at(s, pos, "<!DOCTYPE")) {
      end = s.find('>', pos);
      pos = end == std::string::npos ? s.size() : end + 1;
    } else {
      return;
    }
    // An unterminated construct has moved pos to the end, so the next round matches nothing and
    // returns.
    if (end == std::string::npos) whole = false;
  }
}

// Reads one element starting at the '<' under pos and leaves pos just past it. Null means that no
// start tag could be finished; an element whose content is cut off is still returned, with whole
// cleared.
std::unique_ptr<XmlElement> parse_element(const std::string& s, size_t& pos, int depth, bool& whole) {
  // The root has depth 0. The limit bounds this recursion, and with it find_all and the
  // destruction of the nested children, which go as deep as the tree does.
  if (depth > kXmlMaxDepth) {
    pos = s.size();  // too deep: nothing below or after it is read
    whole = false;
    return nullptr;
  }
  if (pos >= s.size() || s[pos] != '<') {
    whole = false;
    return nullptr;
  }
  size_t p = pos + 1;
  const size_t name_start = p;
  while (p < s.size() && !is_ws(s[p]) && s[p] != '>' && s[p] != '/') ++p;
  auto el = std::make_unique<XmlElement>();
  el->name = local_name(s.substr(name_start, p - name_start));
  if (el->name.empty()) whole = false;
  for (;;) {
    while (p < s.size() && is_ws(s[p])) ++p;
    if (p >= s.size()) {
      pos = p;
      whole = false;
      return nullptr;
    }
    if (s[p] == '/') {
      if (p + 1 >= s.size() || s[p + 1] != '>') whole = false;
      pos = p + 2;
      if (pos > s.size()) pos = s.size();
      return el;
    }
    if (s[p] == '>') {
      ++p;
      break;
    }
    const size_t an = p;
    while (p < s.size() && s[p] != '=' && !is_ws(s[p]) && s[p] != '>') ++p;
    const std::string attr = s.substr(an, p - an);
    while (p < s.size() && is_ws(s[p])) ++p;
    if (p >= s.size() || s[p] != '=') {
      if (p == an) ++p;  // a stray byte: move on
      continue;
    }
    ++p;
    while (p < s.size() && is_ws(s[p])) ++p;
    if (p >= s.size()) {
      pos = p;
      whole = false;
      return nullptr;
    }
    const char q = s[p];
    if (q != '"' && q != '\'') continue;
    const size_t close = s.find(q, p + 1);
    if (close == std::string::npos) {
      pos = s.size();
      whole = false;
      return nullptr;
    }
    // Keyed by local name, so of two attributes that differ only in their prefix the later one
    // wins.
    el->attributes[local_name(attr)] = xml_entity_decode(s.substr(p + 1, close - p - 1));
    p = close + 1;
  }
  // Text between children is joined into one string: "<a>x<b/>y</a>" gives the text "xy" and one
  // child, and where the child stood in the text is not kept.
  while (p < s.size()) {
    // Whatever its name, an end tag closes the innermost open element. In "<a><b></a>" the "</a>"
    // ends b, then a runs to the end of the document; the tree is a with child b, and whole is
    // false.
    if (at(s, p, "</")) {
      const size_t gt = s.find('>', p);
      if (gt == std::string::npos) {
        whole = false;
      } else {
        // Blanks before '>' are allowed, so "</a >" still matches "a".
        size_t name_end = gt;
        while (name_end > p + 2 && is_ws(s[name_end - 1])) --name_end;
        if (local_name(s.substr(p + 2, name_end - p - 2)) != el->name) whole = false;
      }
      pos = gt == std::string::npos ? s.size() : gt + 1;
      return el;
    }
    // The 9 is the length of "<![CDATA[". The content is added as it stands, without entity
    // decoding, so "&amp;" in here remains five characters.
    if (at(s, p, "<![CDATA[")) {
      const size_t end = s.find("]]>", p + 9);
      if (end == std::string::npos) {
        el->text += s.substr(p + 9);
        p = s.size();
        whole = false;
      } else {
        el->text += s.substr(p + 9, end - p - 9);
        p = end + 3;
      }
    } else if (at(s, p, "<!--") || at(s, p, "<?")) {
      skip_misc(s, p, whole);
    } else if (s[p] == '<') {
      auto child = parse_element(s, p, depth + 1, whole);
      // A child that comes back null has left p at the end of the document, so this element and
      // its ancestors return with what they had read so far.
      if (!child) {
        pos = p;
        return el;
      }
      el->children.push_back(std::move(child));
    } else {
      size_t lt = s.find('<', p);
      if (lt == std::string::npos) lt = s.size();
      el->text += xml_entity_decode(s.substr(p, lt - p));
      p = lt;
    }
  }
  pos = p;
  whole = false;  // the document ended inside the element
  return el;
}

// Adds each match before going into it, so the result is in document order and includes matches
// nested in other matches. The starting element itself is not tested.
void find_all(const XmlElement& e, const std::string& name, std::vector<const XmlElement*>& out) {
  for (const auto& c : e.children) {
    if (c->name == name) out.push_back(c.get());
    find_all(*c, name, out);
  }
}

}  // namespace

std::string xml_entity_decode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t semi = s.find(';', i);
    // Ten is enough for the longest references without leading zeros, such as "&#x10FFFF;", where
    // the semicolon is 9 away. Beyond that the ampersand counts as plain text.
    if (semi == std::string::npos || semi - i > 10) {
      out += '&';
      continue;
    }
    const std::string name = s.substr(i + 1, semi - i - 1);
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (!name.empty() && name[0] == '#') {
      const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      uint64_t cp = 0;
      for (size_t k = hex ? 2 : 1; k < name.size(); ++k) {
        const char c = name[k];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        cp = cp * (hex ? 16 : 10) + d;
        // Stopping at the first value out of range keeps a long run of digits from wrapping round
        // to a valid character.
        if (cp > 0x10FFFF) break;
      }
      // NUL and values past Unicode have no character: dropped.
      if (cp != 0 && cp <= 0x10FFFF) utf8_append(out, static_cast<uint32_t>(cp));
    } else {
      // An unknown name keeps its ampersand, and i is not moved to the semicolon, so the rest is
      // copied as ordinary text.
      out += '&';
      continue;
    }
    i = semi;
  }
  return out;
}

std::unique_ptr<XmlElement> xml_parse(const std::string& document, bool* whole) {
  bool complete = true;
  size_t pos = 0;
  skip_misc(document, pos, complete);
  auto root = parse_element(document, pos, 0, complete);
  if (root) {
    skip_misc(document, pos, complete);
    if (pos < document.size()) complete = false;  // more than one root, or text after it
  }
  // The caller may pass null for whole. A non-null root alone does not mean that the document was
  // complete.
  if (whole) *whole = root && complete;
  return root;
}

const XmlElement* xml_find_child(const XmlElement& e, const std::string& name) {
  for (const auto& c : e.children)
    if (c->name == name) return c.get();
  return nullptr;
}

std::string xml_child_text(const XmlElement& e, const std::string& name) {
  const XmlElement* c = xml_find_child(e, name);
  return c ? c->text : std::string();
}

std::vector<const XmlElement*> xml_children_named(const XmlElement& e, const std::string& name) {
  std::vector<const XmlElement*> out;
  for (const auto& c : e.children)
    if (c->name == name) out.push_back(c.get());
  return out;
}

std::vector<const XmlElement*> xml_find_all(const XmlElement& e, const std::string& name) {
  std::vector<const XmlElement*> out;
  find_all(e, name, out);
  return out;
}

// Scans for simple start tags without building a tree. A repeated name keeps its last value:
// "<A>1</A><A>2</A>" gives A = "2".
std::map<std::string, std::string> xml_read_fields(const std::string& s) {
  std::map<std::string, std::string> out;
  const XmlClosingTags closings(s);
  size_t pos = 0;
  for (;;) {
    const size_t lt = s.find('<', pos);
    if (lt == std::string::npos) break;
    size_t p = lt + 1;
    while (p < s.size() && (std::isalnum(static_cast<unsigned char>(s[p])) || s[p] == '_')) ++p;
    if (p == lt + 1 || p >= s.size()) {
      pos = lt + 1;
      continue;
    }
    const std::string name = s.substr(lt + 1, p - lt - 1);
    const char after = s[p];
    // A prefixed tag such as "<u:Name>" fails here at the colon and is stepped over by one byte
    // only, so the fields inside it are still found.
    if (after != '>' && after != ' ' && after != '\t' && after != '\r' && after != '\n') {
      pos = lt + 1;
      continue;
    }
    size_t gt = p;
    if (after != '>') {
      gt = s.find('>', p);
      if (gt == std::string::npos) break;
      if (s[gt - 1] == '/') {
        out[name].clear();
        pos = gt + 1;
        continue;
      }
    }
    const size_t end = closings.find(name, gt + 1);
    if (end == std::string::npos) {
      pos = gt + 1;
      continue;
    }
    std::string value = xml_unescape(s.substr(gt + 1, end - gt - 1));
    std::string clean;
    clean.reserve(value.size());
    for (char c : value)
      if (c != '\0') clean += c;  // "&#0;" names no character
    out[name] = std::move(clean);
    // Skips the value and its end tag, whose "</" and ">" make the 3. Elements inside a value
    // therefore do not become fields of their own.
    pos = end + name.size() + 3;
  }
  return out;
}

namespace {

constexpr std::array<bool, 256> plain_table() {
  std::array<bool, 256> plain{};
  // The apostrophe counts as plain, so escaped text belongs in double-quoted attributes or element
  // content, not in single quotes.
  for (int b = 0x20; b < 0x7F; ++b) plain[b] = b != '&' && b != '<' && b != '>' && b != '"';
  return plain;
}

constexpr std::array<bool, 256> kPlain = plain_table();

}  // namespace

std::string xml_escape(const std::string& t) {
  std::string out;
  out.reserve(t.size() + 16);
  xml_escape_append(out, t);
  return out;
}

// Appends to what out already holds. The view must not point into out, since a flush can
// reallocate it while t is still being read.
void xml_escape_append(std::string& out, std::string_view t) {
  // Written through a small buffer: a DIDL-Lite document has an entity every
  // few bytes, and one string append for each costs more than the bytes.
  char buffer[4096];
  size_t n = 0;
  auto put = [&](const char* bytes, size_t count) {  // count: at most 6
    if (n + count > sizeof buffer) {
      out.append(buffer, n);
      n = 0;
    }
    std::memcpy(buffer + n, bytes, count);
    n += count;
  };
  static const char kReplacement[] = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < t.size()) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while none needs an entity or a check.
    while (t.size() - i >= 16 && sizeof buffer - n >= 24) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
      // Signed: below 0x20 or at 0x80 and above; then 0x7F and the four entities.
      __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      // All 16 bytes are stored, but n moves only past the plain ones; the rest is overwritten
      // later. With "ab<" in front, mask has bit 2 as its lowest, so 2 bytes count and "&lt;"
      // follows them. A zero mask is handled apart because __builtin_ctz is undefined for 0.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer + n), v);
      const unsigned plain = mask == 0 ? 16u : static_cast<unsigned>(__builtin_ctz(mask));
      n += plain;
      i += plain;
      if (plain == 16) continue;
      // Markup is mostly the four entities: written here, the scan goes on.
      static const char kEntities[4][8] = {"&amp;", "&lt;", "&gt;", "&quot;"};
      static constexpr size_t kLengths[4] = {5, 4, 4, 6};
      int e = -1;
      switch (t[i]) {
        case '&': e = 0; break;
        case '<': e = 1; break;
        case '>': e = 2; break;
        case '"': e = 3; break;
        default: break;
      }
      if (e < 0) break;  // a control or a non-ASCII byte: checked below
      // A fixed 8-byte copy, padding included; kLengths then advances past the real characters
      // only.
      std::memcpy(buffer + n, kEntities[e], 8);
      n += kLengths[e];
      ++i;
    }
#endif
    // Plain bytes are copied one by one while the buffer has room for them.
    while (i < t.size() && kPlain[static_cast<unsigned char>(t[i])] && n < sizeof buffer) buffer[n++] = t[i++];
    if (i == t.size()) break;
    if (n == sizeof buffer) {
      out.append(buffer, n);
      n = 0;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': put("&amp;", 5); break;
        case '<': put("&lt;", 4); break;
        case '>': put("&gt;", 4); break;
        case '"': put("&quot;", 6); break;
        default:
          // Tab, CR and LF are the control characters XML allows, so they go through unchanged.
          if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F)
            put(kReplacement, 3);
          else
            put(t.data() + i, 1);
      }
      ++i;
      continue;
    }
    const size_t start = i;
    const uint32_t cp = utf8_decode(t, i);
    // C1 controls and the two non-characters XML forbids count as bad too.
    if (cp == kUtf8Malformed || (cp >= 0x80 && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF) {
      put(kReplacement, 3);
      // Resumes one byte on, not after the whole sequence, so a lead byte directly followed by '<'
      // does not swallow it and the '<' is still escaped.
      i = start + 1;
    } else {
      put(t.data() + start, i - start);
    }
  }
  out.append(buffer, n);
}

}  // namespace server
