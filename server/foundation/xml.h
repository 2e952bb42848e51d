#pragma once
// Lenient XML of the media server: an element tree for web-service answers,
// the flat argument map of a SOAP action, and escaping for every XML writer.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace server {

struct XmlElement {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::vector<std::unique_ptr<XmlElement>> children;
  std::string text;
};

constexpr int kXmlMaxDepth = 200;

// Lenient: whatever can be read is given back. `whole`, when asked for, tells
// whether the document was complete: every element ended by its own end tag
// (or self-closed), nothing cut short, nothing but comments after the root.
std::unique_ptr<XmlElement> xml_parse(const std::string& document, bool* whole = nullptr);
const XmlElement* xml_find_child(const XmlElement& element, const std::string& name);
std::string xml_child_text(const XmlElement& element, const std::string& name);
std::vector<const XmlElement*> xml_children_named(const XmlElement& element, const std::string& name);
std::vector<const XmlElement*> xml_find_all(const XmlElement& element, const std::string& name);
std::map<std::string, std::string> xml_read_fields(const std::string& body);
// & < > " escaped; control characters other than tab, CR and LF, and bytes
// that are not UTF-8, become U+FFFD so that one bad tag cannot break a document.
std::string xml_escape(const std::string& text);
// xml_escape's text appended to out, without a temporary.
void xml_escape_append(std::string& out, std::string_view text);
std::string xml_entity_decode(const std::string& text);

}  // namespace server
