#pragma once
// SearchCriteria reading for ContentDirectory Search. The grammar is not
// evaluated: the criteria give one object class and any number of "contains"
// texts, found as these two patterns (ECMAScript, case-insensitive) find them:
//   upnp:class\s*(?:derivedfrom|=)\s*"([^"]+)"           first match only
//   (dc:title|dc:creator|upnp:artist|upnp:album|upnp:genre|upnp:author)
//     \s+contains\s+"([^"]*)"                            every match, in order
// They are matched by hand: std::regex recurses once per character of a
// quoted text and overflows a worker's stack on a few tens of KiB.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace server {

constexpr size_t kSearchCriteriaMax = 64 * 1024;
// Distinct needles of one Search: every one is tested against every text of
// the library, so their number is what a search costs.
constexpr size_t kSearchNeedlesMax = 64;

struct SearchCriteria {
  std::string object_class;            // group 1 of the class pattern, or empty
  std::vector<std::string> contains;   // group 2 of each contains match, as written
  std::vector<std::u16string> needles; // unescaped, lower-cased; empty and repeated ones dropped
};

// Throws SoapFault 402 "invalid SearchCriteria" for criteria over
// kSearchCriteriaMax bytes or with more than kSearchNeedlesMax distinct needles.
SearchCriteria cds_parse_search_criteria(std::string_view criteria);

// Lower-case UTF-16 form of a text.
std::u16string to_wide_lower(std::string_view text);
// True when some needle occurs in some text (both compared lower-cased).
bool text_list_contains_any(const std::vector<std::string>& texts, const std::vector<std::u16string>& needles);
// The same for one text.
bool text_contains_any(const std::string& text, const std::vector<std::u16string>& needles);

}  // namespace server
