/*
 * Works out artist, album, title, year, disc and track number from a track's file name and the
 * names of the folders above it. foldertag_track_tags drives it: the file name is cut at " - " and
 * searched for a number, folder_part reads the folders, and the layout decides which of the two
 * supplies album and artist. Pattern tests go through full_match, which turns down long or
 * hopeless texts first, matches the numbering forms by hand and leaves the rest to std::regex.
 * Nothing is kept between calls except the compiled expressions and the FolderTagCache a caller
 * may pass in.
 */
#include "server/enrich/names.h"

#include <array>
#include <cstdio>
#include <regex>

#include "server/library/disc_names.h"
#include "server/library/text.h"

namespace enrich {

namespace {

using std::u16string;
using std::u16string_view;

// The values index Regexes::re, and foldertag_names_match takes them as plain ints. kExprCount
// must stay last because it sizes the array, and a new value needs its expression set in
// regexes().
enum Expr {
  kFormatWord = 0,
  kBracketEnd,
  kYearInBrackets,
  kLeadingYear,
  kTrailingYear,
  kDiscTrackPart,
  kDiscTrackStart,
  kTrackStart,
  kExprCount,
};

struct Regexes {
  std::array<std::wregex, kExprCount> re;
};

const Regexes& regexes() {
  // Compiled once per process (thread-safe static initialisation); only read after.
  static const Regexes r = [] {
    using std::regex_constants::ECMAScript;
    using std::regex_constants::icase;
    using std::regex_constants::optimize;
    Regexes x;
    x.re[kFormatWord] = std::wregex(
        LR"(^(\d{2,6}[-_ ]?(wav|flac|aiff?|alac|dsd|dsf|dff|mp3|m4a|aac)|dsd ?\d{2,3}|dsd|wav|flac|aiff?|alac|dsf|dff|mp3|m4a|aac|mqa|sacd|cd|\d{2} ?-? ?bits?|\d{2}[-_/ ]\d{2,3}([.,]\d)?( ?k(hz)?)?|hi-?res( audio)?|\d{2,3}(\.\d)? ?khz)$)",
        ECMAScript | icase | optimize);
    // The bracket text may hold no bracket itself, so group 2 is the last pair only: "Album [x]
    // (y)" gives "Album [x]" and "y". Opening and closing kinds need not agree.
    x.re[kBracketEnd] = std::wregex(LR"(^(.*?)[ ]*[\(\[]([^\(\)\[\]]*)[\)\]]$)", ECMAScript | optimize);
    // The lazy first group makes the first bracketed year win; group 3 keeps what follows it, so
    // that the caller can join both sides.
    x.re[kYearInBrackets] = std::wregex(LR"(^(.*?)[ ._-]*[\(\[]((?:19|20)\d{2})[\)\]](.*)$)", ECMAScript | optimize);
    x.re[kLeadingYear] = std::wregex(LR"(^((?:19|20)\d{2})[ ._]*-?[ ._]*(.+)$)", ECMAScript | optimize);
    x.re[kTrailingYear] = std::wregex(LR"(^(.+?)[ ._]*-[ ._]*((?:19|20)\d{2})$)", ECMAScript | optimize);
    // full_match does not run this expression or the next two: it calls the match_ functions
    // below. The engine forms serve foldertag_names_match, so a change here must be made in the
    // hand-written form too.
    x.re[kDiscTrackPart] = std::wregex(LR"(^(\d{1,2})-(\d{1,3})$)", ECMAScript | optimize);
    x.re[kDiscTrackStart] = std::wregex(LR"(^(\d{1,2})-(\d{2,3})[ ._-]+(.+)$)", ECMAScript | optimize);
    x.re[kTrackStart] = std::wregex(LR"(^(\d{1,3})(?:[ ._)-]+)(.+)$)", ECMAScript | optimize);
    return x;
  }();
  return r;
}

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

char16_t ascii_lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// The word w must be given in lower case, since only the text is lowered. A start at or past the
// end of the text simply fails.
bool word_at(u16string_view t, size_t i, const char* w) {
  for (size_t k = 0; w[k]; ++k)
    if (i + k >= t.size() || ascii_lower(t[i + k]) != static_cast<char16_t>(w[k])) return false;
  return true;
}

size_t digits_at(u16string_view t, size_t i) {
  size_t n = 0;
  while (i + n < t.size() && is_digit(t[i + n])) ++n;
  return n;
}

// Where one quality word that starts at i can end (each end once or more).
void quality_word_ends(u16string_view t, size_t i, std::vector<size_t>& ends) {
  const size_t d = digits_at(t, i);
  // Steps over one optional unit. When the unit is absent the result equals the input, so a loop
  // over both positions may report the same end twice, which the caller's marking absorbs.
  auto opt = [&](size_t at, char16_t c) { return at < t.size() && ascii_lower(t[at]) == c ? at + 1 : at; };
  // hd ?tracks, hi-?res
  if (word_at(t, i, "hd")) {
    if (word_at(t, i + 2, "tracks")) ends.push_back(i + 8);
    if (i + 2 < t.size() && t[i + 2] == u' ' && word_at(t, i + 3, "tracks")) ends.push_back(i + 9);
  }
  if (word_at(t, i, "hi")) {
    if (word_at(t, i + 2, "res")) ends.push_back(i + 5);
    if (i + 2 < t.size() && t[i + 2] == u'-' && word_at(t, i + 3, "res")) ends.push_back(i + 6);
  }
  // Digits are read as a fixed first pair plus a second number, so "24/96" at i ends at i + 5.
  // Both lengths of the second number are reported, because the digit left over may begin the next
  // word.
  if (d >= 2) {
    // \d{2}[-_/ ]?\d{2,3}
    for (size_t k = 2; k <= 3; ++k)
      if (d >= 2 + k) ends.push_back(i + 2 + k);
    const size_t s = i + 2;
    if (s < t.size() && (t[s] == u'-' || t[s] == u'_' || t[s] == u'/' || t[s] == u' ')) {
      const size_t d2 = digits_at(t, s + 1);
      for (size_t k = 2; k <= 3; ++k)
        if (d2 >= k) ends.push_back(s + 1 + k);
    }
    // \d{2} ?bits?
    const size_t b = opt(i + 2, u' ');
    for (size_t at : {i + 2, b})
      if (word_at(t, at, "bit")) {
        ends.push_back(at + 3);
        if (at + 3 < t.size() && ascii_lower(t[at + 3]) == u's') ends.push_back(at + 4);
      }
    // \d{2,3} ?khz
    for (size_t k = 2; k <= 3 && k <= d; ++k)
      for (size_t at : {i + k, opt(i + k, u' ')})
        if (word_at(t, at, "khz")) ends.push_back(at + 3);
  }
  // "remastered" yields two ends, after "remaster" and after the full word; only the second lets
  // the scan go on when "ed" follows.
  for (const char* w : {"flac", "wav", "sacd", "remaster", "remastered"})
    if (word_at(t, i, w)) ends.push_back(i + std::char_traits<char>::length(w));
  if (word_at(t, i, "dsd")) {
    const size_t n = digits_at(t, i + 3);
    // Every digit count is an end, zero included: in "dsd6424-96" the word must be able to stop
    // after "dsd64" for "24-96" to follow.
    for (size_t k = 0; k <= n; ++k) ends.push_back(i + 3 + k);
  }
}

// Expression 3, "^((word)[ ,+]*)+$" without the regex engine: its nested
// repetition backtracks without bound on a long run of digits.
}  // namespace

// Walks the text left to right and marks each position a chain of words can reach, instead of
// trying the chains one by one. Every end lies beyond its start, so a position is final by the
// time i arrives there and is expanded once.
bool foldertag_is_quality_words(u16string_view t) {
  if (t.empty() || t.size() > kNameRegexMax) return false;
  // start[i]: a word may begin at i (0, or after a word and its separators).
  std::vector<char> start(t.size() + 1, 0);
  // The value 1 marks the start of the text, 2 a position reached after a word. The text is not
  // empty here, so the final test for 2 means that at least one word was read.
  start[0] = 1;
  std::vector<size_t> ends;
  for (size_t i = 0; i < t.size(); ++i) {
    if (!start[i]) continue;
    ends.clear();
    quality_word_ends(t, i, ends);
    for (size_t e : ends) {
      // Separators are optional and may repeat, so the word's end and the position after each
      // separator are all possible starts. In "flac, wav" the word ends at 4, and 4, 5 and 6 are
      // marked; "wav" then begins at 6.
      for (size_t j = e;; ++j) {
        if (start[j] == 2) break;  // this run is marked already
        start[j] = 2;
        if (j >= t.size() || (t[j] != u' ' && t[j] != u',' && t[j] != u'+')) break;
      }
    }
  }
  return start[t.size()] == 2;
}

namespace {

bool all_digits(u16string_view t) {
  // Without this an empty piece, as left between two adjacent dashes, would pass for a number.
  if (t.empty()) return false;
  for (char16_t c : t)
    if (!is_digit(c)) return false;
  return true;
}

bool starts_with_year(u16string_view t) {
  return t.size() >= 4 && ((t[0] == u'1' && t[1] == u'9') || (t[0] == u'2' && t[1] == u'0')) && is_digit(t[2]) &&
         is_digit(t[3]);
}

bool has_unit(u16string_view t, char16_t a, char16_t b) {
  return t.find(a) != u16string_view::npos || t.find(b) != u16string_view::npos;
}

// Cheap tests that every text matching the expression passes: most names
// are settled without running the regex engine at all.
bool format_word_units(u16string_view t);

bool may_match(Expr e, u16string_view t) {
  switch (e) {
    case kFormatWord:
      return !t.empty() && t.size() <= 16 && format_word_units(t);  // the longest alternative is 12 units
    case kBracketEnd:
    case kYearInBrackets:
      return t.size() >= 2 && has_unit(t, u'(', u'[') && has_unit(t, u')', u']');
    // Four year digits and at least one unit of name, so a folder called just "1999" keeps its
    // name.
    case kLeadingYear:
      return t.size() >= 5 && starts_with_year(t);
    // The shortest match is one unit, a dash and four digits, as in "A-1999".
    case kTrailingYear:
      return t.size() >= 6 && t.find(u'-') != u16string_view::npos && starts_with_year(t.substr(t.size() - 4));
    case kDiscTrackPart:
    case kDiscTrackStart:
    case kTrackStart:
      return !t.empty() && is_digit(t[0]);
    default:
      return true;
  }
}

// The four line terminators that "." does not match in ECMAScript expressions; the hand-written
// matchers need them to agree with the engine.
bool is_line_end(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

bool any_line_end(u16string_view t) {
  for (char16_t c : t)
    if (is_line_end(c)) return true;
  return false;
}

// Lays the captures out as regex_full_match does, with an empty string at index 0. The views must
// not point into *groups, because assign destroys the old strings before the views are copied.
void set_groups(std::vector<u16string>* groups, std::initializer_list<u16string_view> g) {
  if (!groups) return;
  groups->assign(1, u16string());
  for (u16string_view x : g) groups->emplace_back(x);
}

// "^(\d{a..b})<sep>(...)" forms by hand, with the regex engine's choices:
// greedy digit counts tried longest first, then a greedy run of separators
// that leaves at least one unit for the "(.+)" that must take the rest.
bool tail_after_separators(u16string_view t, size_t p, u16string_view seps, u16string_view& rest) {
  size_t run = 0;
  while (p + run < t.size() && seps.find(t[p + run]) != u16string_view::npos) ++run;
  if (run == 0) return false;
  // The rest may not hold a line end ("." takes none), whatever the run gives up.
  const size_t take = p + run < t.size() ? run : run - 1;
  if (take == 0 || any_line_end(t.substr(p + take))) return false;
  rest = t.substr(p + take);
  return true;
}

// 7: ^(\d{1,2})-(\d{1,3})$
bool match_disc_track_part(u16string_view t, std::vector<u16string>* groups) {
  const size_t d1 = digits_at(t, 0);
  if (d1 < 1 || d1 > 2 || d1 >= t.size() || t[d1] != u'-') return false;
  const size_t d2 = digits_at(t, d1 + 1);
  // The last test ties the match to the end of the text: "1-02" has 1 + 1 + 2 = 4 units and
  // passes, "1-02 x" does not.
  if (d2 < 1 || d2 > 3 || d1 + 1 + d2 != t.size()) return false;
  set_groups(groups, {t.substr(0, d1), t.substr(d1 + 1, d2)});
  return true;
}

// 8: ^(\d{1,2})-(\d{2,3})[ ._-]+(.+)$
bool match_disc_track_start(u16string_view t, std::vector<u16string>* groups) {
  const size_t d = digits_at(t, 0);
  for (size_t d1 = std::min<size_t>(d, 2); d1 >= 1; --d1) {
    if (d1 >= t.size() || t[d1] != u'-') continue;
    const size_t d2max = digits_at(t, d1 + 1);
    for (size_t d2 = std::min<size_t>(d2max, 3); d2 >= 2; --d2) {
      u16string_view rest;
      if (tail_after_separators(t, d1 + 1 + d2, u" ._-", rest)) {
        set_groups(groups, {t.substr(0, d1), t.substr(d1 + 1, d2), rest});
        return true;
      }
    }
  }
  return false;
}

// 9: ^(\d{1,3})(?:[ ._)-]+)(.+)$
bool match_track_start(u16string_view t, std::vector<u16string>* groups) {
  const size_t d = digits_at(t, 0);
  for (size_t d1 = std::min<size_t>(d, 3); d1 >= 1; --d1) {
    u16string_view rest;
    if (tail_after_separators(t, d1, u" ._)-", rest)) {
      set_groups(groups, {t.substr(0, d1), rest});
      return true;
    }
  }
  return false;
}

// Units that the format-word expression can match at all (after lower-casing).
bool format_word_units(u16string_view t) {
  static constexpr std::u16string_view kUnits = u"0123456789wavflcirdsmpqebtkhzuo-_ /.,";
  for (char16_t c : t)
    if (kUnits.find(ascii_lower(c)) == std::u16string_view::npos) return false;
  return true;
}

// Leaves groups untouched on failure. A capture that took no part in the match stays an empty
// string, so callers can index every group of the expression.
bool regex_full_match(Expr e, u16string_view text, std::vector<u16string>* groups) {
  // wchar_t holds one UTF-16 unit each: the expressions only look at ASCII.
  std::wstring w(text.begin(), text.end());
  // The match results hold iterators into w, so w has to outlive the reading of the groups.
  std::wsmatch m;
  if (!std::regex_match(w, m, regexes().re[e])) return false;
  if (groups) {
    groups->assign(m.size(), u16string());
    for (size_t i = 1; i < m.size(); ++i) {
      if (!m[i].matched) continue;
      const std::wstring g = m[i].str();
      (*groups)[i].reserve(g.size());
      for (wchar_t c : g) (*groups)[i].push_back(static_cast<char16_t>(c));
    }
  }
  return true;
}

// Full match of expression e; groups[i] = capture i (1-based, [0] unused).
bool full_match(Expr e, u16string_view text, std::vector<u16string>* groups = nullptr) {
  // The length test comes first, so neither the scans in may_match nor the engine see a text
  // beyond the limit.
  if (text.size() > kNameRegexMax || !may_match(e, text)) return false;
  switch (e) {
    case kDiscTrackPart: return match_disc_track_part(text, groups);
    case kDiscTrackStart: return match_disc_track_start(text, groups);
    case kTrackStart: return match_track_start(text, groups);
    default: return regex_full_match(e, text, groups);
  }
}

// Stops at the first unit that is not a digit, giving 0 when there is none. Testing after each
// digit keeps the 64-bit sum from wrapping; larger numbers come back as 0xFFFFFFFF.
uint32_t leading_number(u16string_view t) {
  uint64_t v = 0;
  for (char16_t c : t) {
    if (!is_digit(c)) break;
    v = v * 10 + static_cast<uint64_t>(c - u'0');
    if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

// Ends the walk upwards: a library root, or id 0, counts as no folder, so a root's name is not
// taken for an album or artist.
const library::LibraryEntry* folder_of(const library::Index& index, uint64_t id,
                                       const std::unordered_set<uint64_t>& roots) {
  if (id == 0 || roots.count(id)) return nullptr;
  return index.find(id);
}

}  // namespace

// A text made only of units from the set comes back empty, as the second loop stops where the
// first one did.
u16string trim_chars(u16string_view text, u16string_view set) {
  size_t b = 0, e = text.size();
  while (b < e && set.find(text[b]) != u16string_view::npos) ++b;
  while (e > b && set.find(text[e - 1]) != u16string_view::npos) --e;
  return u16string(text.substr(b, e - b));
}

// Returns at least one piece, even for an empty text. A dash without blanks on both sides does not
// split, so "Jay-Z" stays whole, and pieces may be empty.
std::vector<u16string> foldertag_split_dashes(u16string_view text) {
  std::vector<u16string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(u" - ", from);
    if (at == u16string_view::npos) break;
    out.push_back(trim_chars(text.substr(from, at - from), kTrimBlank));
    from = at + 3;
  }
  out.push_back(trim_chars(text.substr(from), kTrimBlank));
  return out;
}

// The inverse of the split, used to restore names that contain " - " themselves. An end beyond the
// list is cut to its size, and empty leading pieces add no dash.
u16string foldertag_join_parts(const std::vector<u16string>& pieces, size_t first, size_t end) {
  u16string out;
  for (size_t i = first; i < end && i < pieces.size(); ++i) {
    if (!out.empty()) out += u" - ";
    out += pieces[i];
  }
  return out;
}

u16string foldertag_clean_title(u16string_view text) {
  u16string t(text);
  // Underscores stand for blanks only when the text has no real blank: "My_Song" becomes "My
  // Song", while "My Song_2" is kept as it is.
  if (t.find(u' ') == u16string::npos)
    for (char16_t& c : t)
      if (c == u'_') c = u' ';
  return trim_chars(t, kTrimPunct);
}

bool foldertag_is_format_word(u16string_view text) {
  return full_match(kFormatWord, trim_chars(text, kTrimBrackets));
}

// Peels bracketed format or quality words off the end, one per step and four at most, so "Album
// [FLAC] [24-96]" ends as "Album". The first bracket that holds something else stops it, along
// with all before it.
u16string foldertag_strip_quality(u16string text) {
  std::vector<u16string> g;
  for (int step = 0; step < 4; ++step) {
    if (!full_match(kBracketEnd, text, &g)) break;
    if (!foldertag_is_format_word(g[2]) && !foldertag_is_quality_words(g[2])) break;
    text = trim_chars(g[1], kTrimPunct);
  }
  return text;
}

u16string foldertag_split_year(u16string text, u16string& year) {
  std::vector<u16string> g;
  // The order decides which year wins: bracketed, then leading, then trailing. Text on both sides
  // of the brackets is kept, so "Album (1999) Live" becomes "Album Live". With no match, year is
  // left as the caller set it.
  if (full_match(kYearInBrackets, text, &g)) {
    year = g[2];
    return trim_chars(g[1] + g[3], kTrimPunct);
  }
  if (full_match(kLeadingYear, text, &g)) {
    year = g[1];
    return trim_chars(g[2], kTrimPunct);
  }
  if (full_match(kTrailingYear, text, &g)) {
    year = g[2];
    return trim_chars(g[1], kTrimPunct);
  }
  return text;
}

bool foldertag_is_various(u16string_view text) {
  const u16string l = library::lower_copy(text);
  return l == u"various artists" || l == u"various";
}

// Looks for a piece that is a number and reads the others by their place around it. "Artist -
// Album - 07 - Song - FLAC" drops "FLAC", finds the number at index 2 and gives track 7, with one
// field from each remaining piece.
FileNameTags foldertag_parse_file_name(const std::string& name) {
  FileNameTags out;
  std::vector<u16string> pieces = foldertag_split_dashes(library::utf8_to_wide(name));
  while (pieces.size() >= 2 && foldertag_is_format_word(pieces.back())) pieces.pop_back();

  // The size of the list means that no number was found; the test below then fails in the same way
  // as for a number in the last piece, which has no title after it.
  size_t at = pieces.size();
  bool disc_track = false;
  std::vector<u16string> g;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const u16string& p = pieces[i];
    // At most three digits, so that a year such as "1999" standing alone between dashes is not
    // taken for the track.
    if (all_digits(p) && p.size() <= 3) {
      at = i;
      break;
    }
    if (full_match(kDiscTrackPart, p, &g)) {
      at = i;
      disc_track = true;
      break;
    }
  }

  u16string title;
  if (at + 1 < pieces.size()) {
    if (disc_track) {
      // g still holds the captures of the match that ended the loop above.
      out.disc = leading_number(g[1]);
      out.track = leading_number(g[2]);
    } else {
      out.track = leading_number(pieces[at]);
    }
    title = foldertag_clean_title(foldertag_join_parts(pieces, at + 1, pieces.size()));
    // The first piece is the artist and all between it and the number the album. With the number
    // at index 1 there is an artist but no album, and at index 0 neither.
    if (at >= 1) out.artist = library::utf8_from_wide(pieces[0]);
    if (at >= 2) out.album = library::utf8_from_wide(foldertag_join_parts(pieces, 1, at));
  } else {
    const u16string whole = foldertag_join_parts(pieces, 0, pieces.size());
    // This must be tried before the track-only form, which also accepts "2-05 Song" but would read
    // it as track 2 with the title "05 Song".
    if (full_match(kDiscTrackStart, whole, &g)) {
      out.disc = leading_number(g[1]);
      out.track = leading_number(g[2]);
      title = foldertag_clean_title(g[3]);
    } else if (full_match(kTrackStart, whole, &g)) {
      out.track = leading_number(g[1]);
      title = foldertag_clean_title(g[2]);
    } else {
      // Without a number nothing tells artist from title, so "Artist - Song" becomes the title as
      // a whole.
      title = foldertag_clean_title(whole);
    }
  }
  out.title = library::utf8_from_wide(title);
  return out;
}

namespace {

FolderTagCache::Part folder_part(const library::Index& index, uint64_t parent_id, int layout,
                                 const std::unordered_set<uint64_t>& roots) {
  FolderTagCache::Part part;
  const library::LibraryEntry* album_folder = folder_of(index, parent_id, roots);
  u16string album = album_folder ? library::utf8_to_wide(album_folder->name) : u16string();
  if (album_folder) {
    u16string rest;
    const uint32_t n = library::disc_number_from_text(album, &rest);
    // A folder that names a disc and more is still the album folder, with the remaining text as
    // its name. One that names only a disc hands over to its parent, and the artist is then looked
    // for one level above that.
    if (n != 0) {
      part.disc = n;
      if (!rest.empty()) {
        album = rest;
      } else {
        album_folder = folder_of(index, album_folder->parent_id, roots);
        album = album_folder ? library::utf8_to_wide(album_folder->name) : u16string();
      }
    }
  }
  if (layout == kLayoutFileName) return part;  // the file name gives album and artist
  const library::LibraryEntry* artist_folder = album_folder ? folder_of(index, album_folder->parent_id, roots) : nullptr;
  u16string artist = artist_folder ? library::utf8_to_wide(artist_folder->name) : u16string();
  u16string year;
  if (layout == kLayoutArtistAlbumYear) {
    album = foldertag_strip_quality(std::move(album));
    album = foldertag_split_year(std::move(album), year);
    // Taking the year out can bring a bracket to the end: "Album [FLAC] - 2001" loses its year
    // first, and only then can "[FLAC]" be removed.
    album = foldertag_strip_quality(std::move(album));
    const std::vector<u16string> pieces = foldertag_split_dashes(album);
    if (pieces.size() >= 2) {
      u16string second_year;
      // "Artist - 1999 - Album" shows its year only after the artist is split off. A year found
      // earlier is kept, but the second one still leaves the album name.
      u16string rest = foldertag_split_year(foldertag_join_parts(pieces, 1, pieces.size()), second_year);
      if (year.empty()) year = second_year;
      // A name before the dash replaces the artist taken from the folder above; a bare number, as
      // in "01 - Album", does not.
      if (!all_digits(pieces[0])) artist = pieces[0];
      album = std::move(rest);
    }
    album = trim_chars(album, kTrimPunct);
  } else {
    album = trim_chars(album, kTrimBlank);
  }
  part.album = library::utf8_from_wide(album);
  part.date = library::utf8_from_wide(year);
  part.artist = library::utf8_from_wide(artist);
  return part;
}

}  // namespace

FolderTags foldertag_track_tags(const library::Index& index, const library::LibraryEntry& track, int layout,
                                const std::unordered_set<uint64_t>& roots, FolderTagCache* cache) {
  FolderTags out;
  const FileNameTags file = foldertag_parse_file_name(track.name);
  out.title = file.title;
  out.track = file.track;
  out.disc = file.disc;

  FolderTagCache::Part computed;
  const FolderTagCache::Part* part = nullptr;
  if (cache) {
    // The key holds folder and layout but not the roots, so one cache must be used with one set of
    // roots. The entry is made empty and filled at once; later tracks of the folder reuse it.
    auto [it, fresh] = cache->parts.try_emplace({track.parent_id, layout});
    if (fresh) it->second = folder_part(index, track.parent_id, layout, roots);
    part = &it->second;
  } else {
    computed = folder_part(index, track.parent_id, layout, roots);
    part = &computed;
  }
  if (out.disc == 0) out.disc = part->disc;  // the file name wins
  std::string artist_text;
  if (layout == kLayoutFileName) {
    out.album = file.album;
    artist_text = file.artist;
  } else {
    out.album = part->album;
    out.date = part->date;
    artist_text = part->artist;
  }
  const u16string artist = trim_chars(library::utf8_to_wide(artist_text), kTrimPunct);
  // A compilation name goes to the album artist in one fixed spelling, and the track's own artist
  // stays empty.
  if (foldertag_is_various(artist))
    out.album_artist = "Various Artists";
  else
    out.artist = library::utf8_from_wide(artist);
  return out;
}

bool foldertag_names_match(int expr, std::u16string_view text, std::vector<std::u16string>* groups, bool engine) {
  if (expr < 0 || expr >= kExprCount) return false;
  const Expr e = static_cast<Expr>(expr);
  // This path skips the length limit and the quick tests as well, so the two answers can be
  // compared for the same text.
  if (engine) return regex_full_match(e, text, groups);
  return full_match(e, text, groups);
}

int foldertag_name_test(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    const FileNameTags t = foldertag_parse_file_name(n);
    std::printf("%s\n  artist=[%s] album=[%s] disc=%u track=%u title=[%s]\n", n.c_str(), t.artist.c_str(),
                t.album.c_str(), t.disc, t.track, t.title.c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace enrich
