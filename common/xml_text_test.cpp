/*
 * Pins down what the XML string helpers return, mostly through tables of input and expected output
 * labelled with a case name. Besides ordinary text the rows hold cut, doubled and malformed
 * markup, where the helpers must copy the input or answer empty. The SOAP tests cover a realistic
 * request, small edge cases and a large body of unclosed tags.
 */
#include "common/xml_text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// One row: a label printed on failure, the input and the expected output.
struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(XmlEscape, ReplacesTheFourCharactersOnly) {
  // The control byte row passes a length of 4 for its tab, 0x01 and the two bytes of one accented
  // letter. The "&amp;" row shows that escaping does not recognise text that is already escaped.
  const TextCase cases[] = {
      {"plain", "Abc 123", "Abc 123"},
      {"quote ampersand apostrophe", "say \"a\" & 'b'", "say &quot;a&quot; &amp; 'b'"},
      {"angle brackets", "<x>", "&lt;x&gt;"},
      {"control bytes and utf8 pass", std::string("\t\x01\xc3\xa9", 4), std::string("\t\x01\xc3\xa9", 4)},
      {"already escaped is escaped again", "&amp;", "&amp;amp;"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.name;
}

TEST(XmlUnescape, EntitiesAndCharacterReferences) {
  // The references that do not parse must come back byte for byte. 0x110000 is one past the
  // highest code point, and the twenty-digit number would overflow 32 bits if it were summed up
  // unchecked.
  const TextCase cases[] = {
      {"five entities", "&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"decimal 233", "caf&#233;", "caf\xc3\xa9"},
      {"hex E9 lower x", "caf&#xE9;", "caf\xc3\xa9"},
      {"hex e9 upper X", "caf&#Xe9;", "caf\xc3\xa9"},
      {"one byte", "&#65;", "A"},
      {"three bytes", "&#x20AC;", "\xe2\x82\xac"},
      {"four bytes", "&#x1F3B5;", "\xf0\x9f\x8e\xb5"},
      {"highest code point", "&#x10FFFF;", "\xf4\x8f\xbf\xbf"},
      {"above highest is copied", "&#x110000;", "&#x110000;"},
      {"huge number is copied", "&#99999999999999999999;", "&#99999999999999999999;"},
      {"no digits", "&#;", "&#;"},
      {"hex without digits", "&#x;", "&#x;"},
      {"letter among decimal digits", "&#2a3;", "&#2a3;"},
      {"sign is not a digit", "&#-5;", "&#-5;"},
      {"no semicolon", "&#233 rest", "&#233 rest"},
      {"ampersand hash at end", "a&#", "a&#"},
      {"doubly escaped gives one level", "&amp;amp;", "&amp;"},
      {"escaped entity reference", "&amp;lt;", "&lt;"},
      {"cut entity at end", "a&lt", "a&lt"},
      {"unknown entity", "&nbsp;", "&nbsp;"},
      {"lone ampersand", "a & b", "a & b"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_unescape(c.in), c.out) << c.name;
}

TEST(XmlAttributeText, FirstOccurrenceAnywhereRawValue) {
  EXPECT_EQ(xml_attribute_text("<item id=\"7\" parentID=\"0\">", "id"), "7");
  // The byte before the name is not looked at: asking for id finds xid's value.
  EXPECT_EQ(xml_attribute_text("<item xid=\"9\" id=\"7\">", "id"), "9");
  EXPECT_EQ(xml_attribute_text("<res protocolInfo=\"a&amp;b\">", "protocolInfo"), "a&amp;b");
  // Only name=" written without blanks and with a double quote is matched; the next rows cover
  // single quotes, a missing closing quote and a missing attribute.
  EXPECT_EQ(xml_attribute_text("<item id = \"7\">", "id"), "");
  EXPECT_EQ(xml_attribute_text("<item id='7'>", "id"), "");
  EXPECT_EQ(xml_attribute_text("<item id=\"7>", "id"), "");
  EXPECT_EQ(xml_attribute_text("<item>", "id"), "");
}

TEST(XmlElementText, FindsTheNamedElementOnly) {
  std::string attrs;
  EXPECT_EQ(xml_element_text("<a><dc:title>T &amp; U</dc:title></a>", "dc:title"), "T &amp; U");
  // Asking for Title does not stop at TitleSort.
  EXPECT_EQ(xml_element_text("<TitleSort>s</TitleSort><Title>t</Title>", "Title"), "t");
  // A tab between attributes is kept as it stands, and the blank after the element name belongs to
  // the returned text.
  EXPECT_EQ(xml_element_text("<res size=\"5\"\tx=\"1\">u</res>", "res", &attrs), "u");
  EXPECT_EQ(attrs, " size=\"5\"\tx=\"1\"");
  // A line break ends the element name just as a blank does.
  EXPECT_EQ(xml_element_text("<res\n>u</res>", "res"), "u");
  EXPECT_EQ(xml_element_text("<d><b>x</b></d>", "d"), "<b>x</b>");
  // Without a closing tag the answer is empty, not the rest of the text; the next row lacks even
  // the ">".
  EXPECT_EQ(xml_element_text("<d>open", "d"), "");
  EXPECT_EQ(xml_element_text("<d", "d"), "");
  EXPECT_EQ(xml_element_text("nothing", "d"), "");
}

TEST(XmlElementText, EmptyElementTagGivesEmptyAndItsSlash) {
  // Starts with a marker so that the check below proves the string was written even though the
  // element is empty.
  std::string attrs = "unchanged";
  // The search stops at the first res, empty as it is, and does not go on to the later one that
  // has content.
  EXPECT_EQ(xml_element_text("<res/><res>late</res>", "res", &attrs), "");
  EXPECT_EQ(attrs, "/");
  EXPECT_EQ(xml_element_text("<res a=\"1\" /></res>", "res", &attrs), "");
  EXPECT_EQ(attrs, " a=\"1\" /");
}

TEST(SoapArgument, ReadsThePlainChildrenOfTheAction) {
  const std::string body =
      "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:SetAVTransportURI xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
      "<InstanceID>0</InstanceID><CurrentURI>http://h/a?x=1&amp;y=2</CurrentURI>"
      "<CurrentURIMetaData>&lt;DIDL-Lite&gt;&lt;item&gt;&lt;dc:title&gt;A &amp;amp; B&lt;/dc:title&gt;"
      "&lt;/item&gt;&lt;/DIDL-Lite&gt;</CurrentURIMetaData>"
      "</u:SetAVTransportURI></s:Body></s:Envelope>";
  auto args = soap_argument(body);
  // Envelope, Body and the action carry a prefix, and ":" is no name byte, so just the three plain
  // children remain. The tags inside the metadata are escaped and contain no "<" to find.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args["InstanceID"], "0");
  EXPECT_EQ(args["CurrentURI"], "http://h/a?x=1&y=2");
  // Unescaped once: the metadata keeps its own escaping.
  EXPECT_EQ(args["CurrentURIMetaData"], "<DIDL-Lite><item><dc:title>A &amp; B</dc:title></item></DIDL-Lite>");
}

// An unclosed or unsuitable tag costs only itself; the elements after it are still read.
TEST(SoapArgument, EdgeCases) {
  struct Case {
    const char* name;
    std::string body;
    std::map<std::string, std::string> args;
  };
  // XML comments are not recognised, so the element inside one is read like any other. In the
  // nested row the outer value keeps the inner markup as text, and B gets no entry of its own.
  const Case cases[] = {
      {"later value wins", "<A>1</A><A>2</A>", {{"A", "2"}}},
      {"missing closing tag left out", "<A>1<B>2</B>", {{"B", "2"}}},
      {"attribute left out", "<A x=\"1\">1</A><B>2</B>", {{"B", "2"}}},
      {"nested elements are not arguments", "<A><B>1</B></A>", {{"A", "<B>1</B>"}}},
      {"empty value", "<A></A>", {{"A", ""}}},
      {"underscore and digits", "<A_1>v</A_1>", {{"A_1", "v"}}},
      {"comment skipped", "<!-- <A>1</A> --><B>2</B>", {{"A", "1"}, {"B", "2"}}},
      {"empty body", "", {}},
      {"lone bracket", "<", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(soap_argument(c.body), c.args) << c.name;
}

TEST(SoapArgument, ManyUnclosedTagsBeforeAnArgument) {
  // A body the size of the largest accepted request, full of unclosed tags:
  // each one must not cost a search of the rest of the body.
  std::string body;
  // Numbering gives every tag a name of its own, so each is a separate failed lookup among the
  // closing tags.
  for (int i = 0; body.size() < 256 * 1024; ++i) body += "<a" + std::to_string(i) + ">";
  body += "<Z>ok</Z>";
  EXPECT_EQ(soap_argument(body), (std::map<std::string, std::string>{{"Z", "ok"}}));
}

}  // namespace
