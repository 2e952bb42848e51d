/*
 * Picks a disc number out of a name by hand-written matching, and derives folder labels, path
 * parts and years from text. disc_number_from_text looks for a marker at the start, then for one
 * at the end. Both searches try longer candidates first and hand back the number with the index at
 * which to cut, and trim_separators tidies what remains. folder_label_clean begins with that
 * search, then takes title and artist out of the rest. The functions keep no state between calls.
 */
#include "server/library/disc_names.h"

#include "server/library/text.h"

namespace library {

namespace {

// Longer texts are not searched for a disc marker.
constexpr size_t kDiscTextMax = 1024;

// The whitespace that \s stands for in the patterns quoted below, so no-break spaces and U+FEFF
// count too.
bool is_space(char16_t c) {
  return c == u' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}
bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
// Letters are ASCII here: in "CD1é" the é is no word character, so the marker may end before it.
bool is_word(char16_t c) {
  return is_digit(c) || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}
bool is_line_end(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }
char16_t ascii_lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// The text is lowered but the word is not, so `word` must be given in lower case.
bool match_word_ci(const std::u16string& t, size_t pos, const char* word) {
  for (size_t i = 0; word[i]; ++i)
    if (pos + i >= t.size() || ascii_lower(t[pos + i]) != static_cast<char16_t>(word[i])) return false;
  return true;
}

// (?:cd|disc|disk): length of the marker at pos, 0 when none.
size_t marker_at(const std::u16string& t, size_t pos) {
  if (match_word_ci(t, pos, "cd")) return 2;
  if (match_word_ci(t, pos, "disc") || match_word_ci(t, pos, "disk")) return 4;
  return 0;
}

size_t skip_spaces(const std::u16string& t, size_t pos) {
  while (pos < t.size() && is_space(t[pos])) ++pos;
  return pos;
}

// \s*[-_.#]?\s* after the marker.
size_t skip_marker_gap(const std::u16string& t, size_t pos) {
  pos = skip_spaces(t, pos);
  // One joining sign at most: "CD - 1" reaches its digit, while "CD--1" stops at the second dash
  // and yields no number.
  if (pos < t.size() && (t[pos] == u'-' || t[pos] == u'_' || t[pos] == u'.' || t[pos] == u'#')) ++pos;
  return skip_spaces(t, pos);
}

size_t digit_run(const std::u16string& t, size_t pos) {
  size_t n = 0;
  while (pos + n < t.size() && is_digit(t[pos + n])) ++n;
  return n;
}

uint32_t number_of(const std::u16string& t, size_t pos, size_t len) {
  uint32_t v = 0;
  // Both callers pass one or two digits, so the value stays within 0 to 99.
  for (size_t i = 0; i < len; ++i) v = v * 10 + (t[pos + i] - u'0');
  return v;
}

// Ends of the optional (?:\s*(?:of|/)\s*\d{1,2}) group at pos, longest first.
std::vector<size_t> of_group_ends(const std::u16string& t, size_t pos) {
  std::vector<size_t> ends;
  size_t p = skip_spaces(t, pos);
  if (match_word_ci(t, p, "of"))
    p += 2;
  else if (p < t.size() && t[p] == u'/')
    p += 1;
  else
    return ends;
  p = skip_spaces(t, p);
  const size_t run = digit_run(t, p);
  // Both lengths are offered because the longer one may fail the caller's check on what follows.
  if (run >= 2) ends.push_back(p + 2);
  if (run >= 1) ends.push_back(p + 1);
  return ends;
}

bool no_line_end(const std::u16string& t, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (is_line_end(t[i])) return false;
  return true;
}

// Leading form: \s*marker gap (\d{1,2}) (of-group)? (?![\d\w]) (.*)$
bool leading(const std::u16string& t, uint32_t& number, size_t& rest_from) {
  size_t p = skip_spaces(t, 0);
  const size_t m = marker_at(t, p);
  if (!m) return false;
  p = skip_marker_gap(t, p + m);
  const size_t run = digit_run(t, p);
  // A run of 0 skips the loop. "CD1 of 100" tries the ends after "10" and "1", both followed by a
  // digit, then drops the group and gives 1 with " of 100" left. "CD123" fails at both lengths.
  for (size_t len = run >= 2 ? 2 : run; len >= 1; --len) {
    const size_t after = p + len;
    std::vector<size_t> ends = of_group_ends(t, after);
    ends.push_back(after);  // the group left out
    for (size_t e : ends) {
      if (e < t.size() && is_word(t[e])) continue;
      if (!no_line_end(t, e, t.size())) continue;
      number = number_of(t, p, len);
      rest_from = e;
      return true;
    }
  }
  return false;
}

bool in_sep_set(char16_t c) { return is_space(c) || c == u'-' || c == u'_' || c == u',' || c == u':'; }

// The tail after the marker, anchored at the end of the text.
bool trailing_tail(const std::u16string& t, size_t pos, uint32_t& number) {
  const size_t p = skip_marker_gap(t, pos);
  const size_t run = digit_run(t, p);
  for (size_t len = run >= 2 ? 2 : run; len >= 1; --len) {
    const size_t after = p + len;
    std::vector<size_t> ends = of_group_ends(t, after);
    ends.push_back(after);
    for (size_t e : ends) {
      size_t q = skip_spaces(t, e);
      if (q < t.size() && (t[q] == u')' || t[q] == u']')) ++q;
      q = skip_spaces(t, q);
      // Past one optional closing bracket the text must be over, so "Album CD1 Live" has no
      // trailing marker.
      if (q == t.size()) {
        number = number_of(t, p, len);
        return true;
      }
    }
  }
  return false;
}

// ^(.*?)(?:[sep]+|[sep]*[([]\s*)marker tail$
bool trailing(const std::u16string& t, uint32_t& number, size_t& rest_to) {
  const size_t n = t.size();
  for (size_t k = 0; k < n; ++k) {
    // The kept text may not cross a line end, so no larger k can match either.
    if (k > 0 && is_line_end(t[k - 1])) return false;
    // Alternative 1: one or more separators, longest first.
    size_t s = k;
    while (s < n && in_sep_set(t[s])) ++s;
    for (size_t m = s; m > k; --m) {
      const size_t ml = marker_at(t, m);
      if (ml && trailing_tail(t, m + ml, number)) {
        rest_to = k;
        return true;
      }
    }
    // Alternative 2: separators, an opening bracket, spaces.
    for (size_t j = s;; --j) {
      // "Album (CD 2)": at k = 5 the space is the separator, j = 6 is the bracket, the marker
      // starts at 7 and the tail ends at 12, the text's size. The cut is 5, leaving "Album".
      if (j < n && (t[j] == u'(' || t[j] == u'[')) {
        for (size_t m = skip_spaces(t, j + 1);; --m) {
          const size_t ml = marker_at(t, m);
          if (ml && trailing_tail(t, m + ml, number)) {
            rest_to = k;
            return true;
          }
          if (m == j + 1) break;
        }
      }
      // Tested before the decrement, since j is unsigned and would wrap when k is 0.
      if (j == k) break;
    }
  }
  return false;
}

// Unlike in_sep_set this takes brackets, dots and semicolons, but of whitespace just space and
// tab.
bool is_separator(char16_t c) {
  static const char16_t kSet[] = u" \t-_,.:;()[]{}";
  for (const char16_t* p = kSet; *p; ++p)
    if (*p == c) return true;
  return false;
}

}  // namespace

uint32_t disc_number_from_text(const std::u16string& text, std::u16string* rest) {
  uint32_t number = 0;
  size_t cut = 0;
  // Runs of separators are scanned again from each k, so the cost grows faster than the length.
  if (text.size() <= kDiscTextMax) {
    if (leading(text, number, cut)) {
      if (rest) *rest = trim_separators(text.substr(cut));
      return number;
    }
    if (trailing(text, number, cut)) {
      if (rest) *rest = trim_separators(text.substr(0, cut));
      return number;
    }
  }
  if (rest) *rest = text;
  return 0;
}

std::u16string trim_separators(const std::u16string& text) {
  size_t b = 0, e = text.size();
  while (b < e && is_separator(text[b])) ++b;
  while (e > b && is_separator(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::vector<std::u16string> path_components(const std::string& path) {
  std::vector<std::u16string> out;
  std::u16string part;
  for (char16_t c : utf8_to_wide(path)) {
    if (c == u'\\' || c == u'/') {
      // Empty parts are dropped, so leading, doubled and closing slashes add nothing.
      if (!part.empty()) out.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) out.push_back(std::move(part));
  return out;
}

// Title and artist must come in lower case, as they are compared with a lowered copy. "Band - Hits
// CD1" with "hits" and "band" becomes "Band - Hits", then "Band", then empty.
std::u16string folder_label_clean(const std::u16string& component, const std::u16string& title,
                                  const std::u16string& artist) {
  std::u16string out;
  disc_number_from_text(component, &out);
  if (!title.empty() && title.size() <= out.size()) {
    // Positions found in the lowered copy index `out`, so lower_copy has to keep the length.
    const std::u16string low = lower_copy(out);
    const size_t p = low.find(title);
    if (p != std::u16string::npos)
      out = trim_separators(trim_separators(out.substr(0, p)) + u" " + trim_separators(out.substr(p + title.size())));
  }
  if (!artist.empty()) {
    const std::u16string low = lower_copy(out);
    if (out.size() > artist.size()) {
      if (low.compare(0, artist.size(), artist) == 0)
        out = trim_separators(out.substr(artist.size()));
      else if (low.compare(low.size() - artist.size(), artist.size(), artist) == 0)
        out = trim_separators(out.substr(0, out.size() - artist.size()));
    } else if (low == artist) {
      out.clear();
    }
  }
  // Trimming also strips closing brackets: "CD1 Live (1999)" arrives here as "Live (1999", and the
  // count of 1 puts the ")" back.
  int round = 0, square = 0;
  for (char16_t c : out) {
    if (c == u'(') ++round;
    if (c == u')') --round;
    if (c == u'[') ++square;
    if (c == u']') --square;
  }
  if (round > 0) out += u')';
  if (square > 0) out += u']';
  return out;
}

// Checks four leading digits and no range: "1999-05-01" gives "1999", "99" gives an empty string.
std::string year_from_date(const std::string& date) {
  if (date.size() < 4) return {};
  for (int i = 0; i < 4; ++i)
    if (date[i] < '0' || date[i] > '9') return {};
  return date.substr(0, 4);
}

}  // namespace library
