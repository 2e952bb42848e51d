#pragma once
// XML by string work, without a parser: escaping, unescaping, one attribute
// value, one element's text and the flat argument map of a SOAP request.
//
// Every function works on bytes (UTF-8 passes through untouched), never throws
// on malformed input and answers an empty text when it finds nothing. Only the
// five predefined entities and numeric character references are expanded:
// there is no DTD handling, so no entity can grow a text.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Replaces & < > and the double quote; the apostrophe and control bytes stay.
std::string xml_escape(const std::string& text);

// Undoes one level of escaping: the five predefined entities and decimal or
// hexadecimal character references (written as UTF-8). Anything else,
// including a reference that does not parse, is copied unchanged.
std::string xml_unescape(const std::string& text);

// The raw (still escaped) value of the first name="..." anywhere in the text;
// no tag boundary is respected.
std::string xml_attribute_text(const std::string& xml, const std::string& name);

// The raw content of the first element of that name (nested markup kept).
// When attributes is given it receives the text between the element name and
// the ">" of its start tag, leading blank and the "/" of an empty tag included.
std::string xml_element_text(const std::string& xml, const std::string& name,
                             std::string* attributes = nullptr);

// Where each closing tag </Name> of a text stands (Name of A-Z, a-z, 0-9 and
// "_"), found in one pass. Readers that pair opening tags with their closing
// tags look them up here: searching the rest of the text afresh from every
// opening tag makes a text full of unclosed tags cost time quadratic in its
// length. Holds views into the text, which must outlive it.
class XmlClosingTags {
 public:
  explicit XmlClosingTags(std::string_view text);
  // Position of the "<" of the first "</name>" at or after from; npos when none.
  size_t find(std::string_view name, size_t from) const;

 private:
  // (name, position) of every closing tag, sorted: a few words each, where a
  // map of lists would cost a node and an allocation for every distinct name.
  std::vector<std::pair<std::string_view, size_t>> at_;
};

// Every plain element <Name>value</Name> of a SOAP body (name of A-Z, a-z,
// 0-9 and "_", no attributes, no prefix), mapped to its unescaped value; a
// later element of the same name wins. Elements inside a value are not read.
std::map<std::string, std::string> soap_argument(const std::string& body);
