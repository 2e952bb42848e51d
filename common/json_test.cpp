/*
 * Checks the JSON reader, its member accessors and the string escapers, mostly through tables of
 * inputs with expected results. Each table test loops over its cases and names the input on a
 * parse mismatch, so one bad case does not hide the rest. The tests share no state; the nesting
 * test builds its documents from repeated brackets to hit the depth limit exactly.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct AcceptCase {
  const char* text;
  bool ok;
};

TEST(JsonParse, AcceptsAndRejects) {
  // The rejected texts fail at different stages. "nullx" yields a null value first and is refused
  // only because x is left over, while "NaN" matches no kind of value at all.
  const AcceptCase cases[] = {
      {"{}", true},
      {"[]", true},
      {" \t\r\n{ } \n", true},
      {"[1,2,3]", true},
      {"[1,2,]", false},
      {"{\"a\":1,}", false},
      {"[,]", false},
      {"", false},
      {"   ", false},
      {"true false", false},
      {"tru", false},
      {"nullx", false},
      {"null", true},
      {"\"abc", false},
      {"[1", false},
      {"{\"a\":1", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"{\"a\":}", false},
      {"[1 2]", false},
      {"\"bad \\x escape\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12G4\"", false},
      {"x", false},
      {"NaN", false},
      {"Infinity", false},
      {"]", false},
      {"\"trailing backslash\\", false},
      {"[\"\\v\"]", false},
      {"\f1", false},  // form feed is not a blank
  };
  for (const AcceptCase& c : cases) {
    JsonValue v;
    EXPECT_EQ(json_parse(c.text, v), c.ok) << "text: " << c.text;
  }
}

TEST(JsonParse, ObjectMembersInDocumentOrder) {
  JsonValue v;
  // A fatal assertion, since the lines below index into members and would read out of range after
  // a failed parse.
  ASSERT_TRUE(json_parse("  { \"ok\" : true ,  \"suite\" :\t\"x\" }  ", v));
  ASSERT_EQ(v.type, JSON_OBJECT);
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].name, "ok");
  EXPECT_EQ(v.members[0].value.type, JSON_BOOL);
  EXPECT_TRUE(v.members[0].value.boolean);
  EXPECT_EQ(v.members[1].name, "suite");
  EXPECT_EQ(v.members[1].value.type, JSON_STRING);
  EXPECT_EQ(v.members[1].value.string, "x");
}

TEST(JsonParse, NestedValuesAndDuplicates) {
  JsonValue v;
  ASSERT_TRUE(json_parse("{\"a\":[null,false,{\"b\":2}],\"a\":\"second\"}", v));
  // Both members called a are kept; the lookup at the end must still stop at the first, an array,
  // and not find the later string.
  ASSERT_EQ(v.members.size(), 2u);
  const JsonValue& arr = v.members[0].value;
  ASSERT_EQ(arr.type, JSON_ARRAY);
  ASSERT_EQ(arr.items.size(), 3u);
  EXPECT_EQ(arr.items[0].type, JSON_NULL);
  EXPECT_EQ(arr.items[1].type, JSON_BOOL);
  EXPECT_FALSE(arr.items[1].boolean);
  ASSERT_EQ(arr.items[2].type, JSON_OBJECT);
  EXPECT_EQ(arr.items[2].members[0].value.number, 2.0);
  EXPECT_EQ(v.members[1].name, "a");
  // The first member of a name decides.
  EXPECT_EQ(json_get_string(v, "a"), "");
}

TEST(JsonParse, ResetsOutValue) {
  JsonValue v;
  ASSERT_TRUE(json_parse("[1,2]", v));
  // The same variable still holds two items from the array, so this shows that they are dropped
  // before the string is stored.
  ASSERT_TRUE(json_parse("\"s\"", v));
  EXPECT_EQ(v.type, JSON_STRING);
  EXPECT_TRUE(v.items.empty());
  EXPECT_FALSE(json_parse("{", v));
  JsonValue copy = v;  // still a valid value after a failure
  (void)copy;
}

// Gives `levels` opening characters followed by as many closing ones: nested(2, '[', ']') is
// "[[]]".
std::string nested(int levels, char open, char close) {
  return std::string(static_cast<size_t>(levels), open) + std::string(static_cast<size_t>(levels), close);
}

TEST(JsonParse, NestingLimit) {
  JsonValue v;
  // With the outermost array at depth 0, 33 arrays reach depth 32, the last one allowed. The 34th
  // would need depth 33.
  EXPECT_TRUE(json_parse(nested(33, '[', ']'), v));
  EXPECT_FALSE(json_parse(nested(34, '[', ']'), v));
  // A scalar inside the 33rd container sits one level too deep.
  EXPECT_FALSE(json_parse(std::string(33, '[') + "1" + std::string(33, ']'), v));
  // Here 32 arrays take depths 0 to 31, which leaves depth 32 for the scalar.
  EXPECT_TRUE(json_parse(std::string(32, '[') + "1" + std::string(32, ']'), v));
  // Objects count the same way.
  std::string obj;
  for (int i = 0; i < 33; ++i) obj += "{\"a\":";
  obj += "{}";
  for (int i = 0; i < 33; ++i) obj += "}";
  EXPECT_FALSE(json_parse(obj, v));  // innermost {} at depth 33
  std::string ok_obj;
  // One wrapper fewer than above puts the innermost object at depth 32, just inside the limit.
  for (int i = 0; i < 32; ++i) ok_obj += "{\"a\":";
  ok_obj += "{}";
  for (int i = 0; i < 32; ++i) ok_obj += "}";
  EXPECT_TRUE(json_parse(ok_obj, v));
  // Far beyond the limit must fail without exhausting the stack.
  EXPECT_FALSE(json_parse(nested(100000, '[', ']'), v));
}

struct NumberCase {
  const char* text;
  double value;
};

TEST(JsonParse, LenientNumbers) {
  // The whole run of number characters is consumed even when strtod uses only its start: "1.2.3"
  // gives 1.2 and "3-4" gives 3. A lone "-" converts nothing and gives 0.
  const NumberCase cases[] = {
      {"1e3", 1000.0}, {"-0.5", -0.5}, {"+7", 7.0},  {"01", 1.0},  {"1.2.3", 1.2},
      {"-", 0.0},      {"0", 0.0},     {"-12", -12.0}, {"2E-2", 0.02}, {"3-4", 3.0},
  };
  for (const NumberCase& c : cases) {
    JsonValue v;
    ASSERT_TRUE(json_parse(c.text, v)) << c.text;
    // The type is checked too because a number defaults to 0.0, so the zero cases would pass even
    // if nothing had been stored.
    EXPECT_EQ(v.type, JSON_NUMBER) << c.text;
    EXPECT_DOUBLE_EQ(v.number, c.value) << c.text;
  }
  JsonValue v;
  EXPECT_FALSE(json_parse("0x10", v));  // 0 then trailing x
}

struct StringCase {
  const char* text;
  std::string bytes;  // expected value; empty with ok false means failure
  bool ok;
};

TEST(JsonParse, StringEscapes) {
  const StringCase cases[] = {
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80", true},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80", true},
      {"\"\\ud83dx\"", "\xED\xA0\xBDx", true},
      {"\"\\ud83d\\u0041\"", "", false},
      {"\"\\ude00\"", "\xED\xB8\x80", true},
      {"\"\\ud83d\\n12345\"", "\xED\xA0\xBD\n12345", true},
      {"\"\\ud83d\"", "\xED\xA0\xBD", true},
      {"\"\\u00e9\"", "\xC3\xA9", true},
      {"\"\\u20AC\"", "\xE2\x82\xAC", true},
      {"\"\\u0041\"", "A", true},
      {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"/\\\b\f\n\r\t", true},
      {"\"raw\ttab \x01 \xC3\xA9\"", "raw\ttab \x01 \xC3\xA9", true},
  };
  for (const StringCase& c : cases) {
    JsonValue v;
    bool ok = json_parse(c.text, v);
    EXPECT_EQ(ok, c.ok) << c.text;
    // Bytes are compared only when success was both expected and reached; a mismatch has already
    // been reported above.
    if (ok && c.ok) {
      EXPECT_EQ(v.type, JSON_STRING);
      EXPECT_EQ(v.string, c.bytes) << c.text;
    }
  }
  JsonValue v;
  ASSERT_TRUE(json_parse("\"a\\u0000b\"", v));
  // The explicit length keeps the NUL and the b; without it the constructor would stop after a.
  EXPECT_EQ(v.string, std::string("a\0b", 3));
}

TEST(JsonAccessors, FirstMemberOfNameDecides) {
  JsonValue v;
  ASSERT_TRUE(json_parse("{\"flag\":1,\"flag\":true,\"s\":5,\"t\":\"text\",\"b\":false}", v));
  // Asking with both fallbacks proves that the answer is the fallback, not the true held by the
  // second member of that name.
  EXPECT_TRUE(json_get_bool(v, "flag", true));
  EXPECT_FALSE(json_get_bool(v, "flag", false));  // a number first: the default
  EXPECT_FALSE(json_get_bool(v, "b", true));
  EXPECT_TRUE(json_get_bool(v, "missing", true));
  EXPECT_EQ(json_get_string(v, "s"), "");
  EXPECT_EQ(json_get_string(v, "t"), "text");
  EXPECT_EQ(json_get_string(v, "T"), "");  // names compare byte for byte
  EXPECT_EQ(json_get_string(v, "tt"), "");

  JsonValue arr;
  // The array contains the very text being looked up, so an element must not be mistaken for a
  // member name.
  ASSERT_TRUE(json_parse("[\"t\"]", arr));
  EXPECT_EQ(json_get_string(arr, "t"), "");
  EXPECT_TRUE(json_get_bool(arr, "t", true));
}

struct EscapeCase {
  std::string in;
  std::string write_string;  // json_write_string
  std::string escape;        // json_escape
};

TEST(JsonEscapers, EachKeepsItsOwnRules) {
  const EscapeCase cases[] = {
      {"", "\"\"", "\"\""},
      {std::string("a\t\"\x01\xC3\xA9"), "\"a\\t\\\"\\u0001\xC3\xA9\"", "\"a\\u0009\\\"\\u0001\xC3\xA9\""},
      {"q\"b\\t\t\x7F", "\"q\\\"b\\\\t\\t\x7F\"", "\"q\\\"b\\\\t\\u0009\x7F\""},
      {"\r\n", "\"\\r\\n\"", "\"\\u000d\\u000a\""},
      {std::string("\x1f\x00", 2), "\"\\u001f\\u0000\"", "\"\\u001f\\u0000\""},
      {"/", "\"/\"", "\"/\""},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(json_write_string(c.in), c.write_string);
    EXPECT_EQ(json_escape(c.in), c.escape);
    // Adding the quotes here lets one expected column serve both json_escape and
    // json_escape_chars.
    EXPECT_EQ("\"" + json_escape_chars(c.in) + "\"", c.escape);
  }
}

TEST(JsonEscapers, WrittenStringsParseBack) {
  std::string all;
  // Covers each byte value, NUL included. The result is not valid UTF-8, yet it survives because
  // bytes from 0x80 up pass through writer and reader untouched.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  JsonValue v;
  ASSERT_TRUE(json_parse(json_write_string(all), v));
  EXPECT_EQ(v.string, all);
  ASSERT_TRUE(json_parse(json_escape(all), v));
  EXPECT_EQ(v.string, all);
}

}  // namespace
