/*
 * Turns JSON text into a JsonValue tree by recursive descent and writes strings back out in
 * escaped form. json_parse puts one cursor at the start of the text and hands it to
 * json_parse_value, which calls itself for nested values and json_parse_string for names and
 * strings. The parsing functions share that cursor and only move it forward, so each relies on the
 * position its caller left. A false at one level is passed straight up and ends the parse, leaving
 * the part built so far in the output. The accessors search a finished tree, and the escapers work
 * byte by byte on their own.
 */
#include "common/json.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/utf8.h"

namespace {

// Cursor over the text being parsed. The parser is recursive; kJsonMaxDepth
// bounds the recursion.
struct JsonCursor {
  std::string_view text;
  size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  // Does no bounds check, so callers must have ruled out at_end() first.
  char peek() const { return text[pos]; }
  // The subtraction is unsigned and would wrap if pos passed the end; every advance is therefore
  // preceded by a check that the characters are there.
  size_t left() const { return text.size() - pos; }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void json_skip_ws(JsonCursor& cur) {
  while (!cur.at_end() && is_blank(cur.peek())) ++cur.pos;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `at`; -1 when any is missing or not hex.
long read_hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (size_t i = 0; i < 4; ++i) {
    int d = hex_digit(text[at + i]);
    if (d < 0) return -1;
    // Each digit shifts the earlier ones up by four bits: 00e9 runs through 0, 0, 14 and ends at
    // 14 * 16 + 9 = 233.
    value = value * 16 + d;
  }
  return value;
}

// At a double quote; leaves the cursor after the closing quote.
bool json_parse_string(JsonCursor& cur, std::string& out) {
  out.clear();
  ++cur.pos;  // opening quote
  while (true) {
    if (cur.at_end()) return false;
    char c = cur.text[cur.pos++];
    if (c == '"') return true;
    if (c != '\\') {
      // Raw bytes are copied unchecked, so a literal TAB or a multi-byte UTF-8 sequence arrives in
      // the value unchanged.
      out += c;
      continue;
    }
    if (cur.at_end()) return false;
    char e = cur.text[cur.pos++];
    switch (e) {
      case '"': out += '"'; break;
      case '/': out += '/'; break;
      case '\\': out += '\\'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        long cp = read_hex4(cur.text, cur.pos);
        if (cp < 0) return false;
        cur.pos += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && cur.left() >= 6 && cur.text[cur.pos] == '\\' &&
            cur.text[cur.pos + 1] == 'u') {
          // The + 2 skips the backslash and the u. Bad hex comes back as -1, which the range test
          // below rejects as well.
          long low = read_hex4(cur.text, cur.pos + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cur.pos += 6;
          cp = (cp - 0xD800) * 1024 + (low - 0xDC00) + 0x10000;
        }
        // A high surrogate without a partner and a lone low surrogate are
        // kept as their own values.
        utf8_append(out, static_cast<uint32_t>(cp));
        break;
      }
      default: return false;
    }
  }
}

bool word_at(const JsonCursor& cur, std::string_view word) {
  return cur.left() >= word.size() && cur.text.substr(cur.pos, word.size()) == word;
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Expects a default-constructed `out`: members and items are appended without clearing, so
// leftovers would mix with the new value. On success the cursor stands just after the value.
bool json_parse_value(JsonCursor& cur, JsonValue& out, int depth) {
  // Tested before anything is read, so hostile or accidental deep nesting stops at depth 33 and
  // the call stack stays bounded.
  if (depth > kJsonMaxDepth) return false;
  json_skip_ws(cur);
  if (cur.at_end()) return false;
  char c = cur.peek();
  if (c == '{') {
    out.type = JSON_OBJECT;
    ++cur.pos;
    json_skip_ws(cur);
    // The empty object is settled here because the loop below insists on a name. That is also why
    // a comma before the closing brace fails.
    if (!cur.at_end() && cur.peek() == '}') {
      ++cur.pos;
      return true;
    }
    while (true) {
      json_skip_ws(cur);
      if (cur.at_end() || cur.peek() != '"') return false;
      JsonMember member;
      if (!json_parse_string(cur, member.name)) return false;
      json_skip_ws(cur);
      if (cur.at_end() || cur.peek() != ':') return false;
      ++cur.pos;
      if (!json_parse_value(cur, member.value, depth + 1)) return false;
      // A member is added only once its value is complete; the move hands over the subtree without
      // copying it.
      out.members.push_back(std::move(member));
      json_skip_ws(cur);
      if (cur.at_end()) return false;
      char sep = cur.text[cur.pos++];
      if (sep == ',') continue;
      if (sep == '}') return true;
      return false;
    }
  }
  if (c == '[') {
    out.type = JSON_ARRAY;
    ++cur.pos;
    json_skip_ws(cur);
    // Only an empty array may close here. After a comma the loop needs another value, so in "[1,]"
    // the bracket reaches json_parse_value and is refused.
    if (!cur.at_end() && cur.peek() == ']') {
      ++cur.pos;
      return true;
    }
    while (true) {
      JsonValue item;
      if (!json_parse_value(cur, item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      json_skip_ws(cur);
      if (cur.at_end()) return false;
      char sep = cur.text[cur.pos++];
      if (sep == ',') continue;
      if (sep == ']') return true;
      return false;
    }
  }
  if (c == '"') {
    out.type = JSON_STRING;
    return json_parse_string(cur, out.string);
  }
  // Words are taken as soon as their letters match; the caller judges what
  // follows.
  if (word_at(cur, "true")) {
    out.type = JSON_BOOL;
    out.boolean = true;
    cur.pos += 4;
    return true;
  }
  if (word_at(cur, "false")) {
    out.type = JSON_BOOL;
    out.boolean = false;
    cur.pos += 5;
    return true;
  }
  if (word_at(cur, "null")) {
    out.type = JSON_NULL;
    cur.pos += 4;
    return true;
  }
  // Numbers are read leniently: the longest run of number characters goes to
  // strtod, which decides how much of it counts.
  size_t start = cur.pos;
  if (cur.peek() == '-') ++cur.pos;
  while (!cur.at_end() && is_number_char(cur.peek())) ++cur.pos;
  // An empty run means the character starts no kind of value, such as x or a stray bracket.
  if (cur.pos == start) return false;
  // strtod needs a terminated string, which a view does not promise. The copy also hides what
  // follows: for 0x10 it sees just "0", not a hexadecimal number.
  std::string token(cur.text.substr(start, cur.pos - start));
  out.type = JSON_NUMBER;
  out.number = std::strtod(token.c_str(), nullptr);
  return true;
}

// The result points into `object`, so it is valid only while that tree lives and its members stay
// unchanged.
const JsonValue* first_member(const JsonValue& object, std::string_view name) {
  if (object.type != JSON_OBJECT) return nullptr;
  for (const JsonMember& m : object.members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

void append_u_escape(std::string& out, unsigned char byte) {
  char buf[8];
  snprintf(buf, sizeof buf, "\\u%04x", byte);
  out += buf;
}

}  // namespace

bool json_parse(std::string_view text, JsonValue& out) {
  out = JsonValue{};
  JsonCursor cur{text, 0};
  if (!json_parse_value(cur, out, 0)) return false;
  json_skip_ws(cur);
  // Leftover text turns success into failure: "true false" parses its first word, then stops here
  // with `out` already holding true.
  return cur.at_end();
}

bool json_get_bool(const JsonValue& object, std::string_view name, bool fallback) {
  const JsonValue* v = first_member(object, name);
  return v && v->type == JSON_BOOL ? v->boolean : fallback;
}

std::string json_get_string(const JsonValue& object, std::string_view name) {
  const JsonValue* v = first_member(object, name);
  return v && v->type == JSON_STRING ? v->string : std::string();
}

std::string json_write_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Plain char may be signed; without this conversion, bytes from 0x80 up could be negative and
    // count as control characters below.
    unsigned char b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (b < 0x20) {
          append_u_escape(out, b);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string json_escape_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20) {
      append_u_escape(out, b);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += json_escape_chars(text);
  out += '"';
  return out;
}
