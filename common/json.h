#pragma once
// A small strict JSON reader for the suite's own small documents, and the
// string escapers that JSON built by concatenation uses.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum JsonType : uint32_t {
  JSON_NULL = 0,
  JSON_BOOL = 1,
  JSON_NUMBER = 2,
  JSON_STRING = 3,
  JSON_ARRAY = 4,
  JSON_OBJECT = 5,
};

struct JsonMember;

// One parsed value. Only the field that belongs to `type` is meaningful; the
// others stay empty. Owns its whole tree (copy copies, move moves).
struct JsonValue {
  uint32_t type = JSON_NULL;
  bool boolean = false;
  double number = 0.0;
  std::string string;               // UTF-8 bytes as found (escapes decoded)
  std::vector<JsonValue> items;     // array elements in document order
  std::vector<JsonMember> members;  // object members in document order, duplicates kept
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Deepest nesting accepted: the top value is depth 0, a container's elements
// sit one deeper, and a value deeper than this fails the parse.
constexpr int kJsonMaxDepth = 32;

// Parses the whole text. `out` is reset first; false when the text is not one
// JSON value with only blanks (space, tab, LF, CR) around it. There is no
// error position: callers treat false as a missing document.
bool json_parse(std::string_view text, JsonValue& out);

// The first member of that name decides: its bool, else `fallback` (also for
// a value that is not an object).
bool json_get_bool(const JsonValue& object, std::string_view name, bool fallback);
// The first member of that name when it is a string, else "".
std::string json_get_string(const JsonValue& object, std::string_view name);

// --- Escapers ---------------------------------------------------------------
// Three escapers live side by side because their readers expect slightly
// different bytes; each document uses the one it was specified with.

// String literal for documents built by the status/product writers: quote,
// backslash, TAB, LF and CR get their short escapes; other bytes below 0x20
// become \u00XX (lower-case hex); 0x7F and up pass unchanged. Quotes included.
std::string json_write_string(std::string_view text);

// String literal for the media server's and setup pages' answers: quote and
// backslash get a backslash; every byte below 0x20 (TAB, CR, LF included)
// becomes \u00XX; everything else passes unchanged. Quotes included.
std::string json_escape(std::string_view text);

// The setup APIs' one escaper, without the surrounding quotes: the same bytes
// as json_escape between its quotes. For code that writes the quotes itself.
std::string json_escape_chars(std::string_view text);

// "true" or "false".
inline const char* json_bool_text(bool value) { return value ? "true" : "false"; }
