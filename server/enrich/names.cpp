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

enum Expr {
  kFormatWord = 0,
  kBracketEnd,
  kQualityWords,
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
    x.re[kBracketEnd] = std::wregex(LR"(^(.*?)[ ]*[\(\[]([^\(\)\[\]]*)[\)\]]$)", ECMAScript | optimize);
    x.re[kQualityWords] = std::wregex(
        LR"(^((hd ?tracks|hi-?res|\d{2}[-_/ ]?\d{2,3}|\d{2} ?bits?|\d{2,3} ?khz|flac|wav|dsd\d*|sacd|remaster(ed)?)[ ,+]*)+$)",
        ECMAScript | icase | optimize);
    x.re[kYearInBrackets] = std::wregex(LR"(^(.*?)[ ._-]*[\(\[]((?:19|20)\d{2})[\)\]](.*)$)", ECMAScript | optimize);
    x.re[kLeadingYear] = std::wregex(LR"(^((?:19|20)\d{2})[ ._]*-?[ ._]*(.+)$)", ECMAScript | optimize);
    x.re[kTrailingYear] = std::wregex(LR"(^(.+?)[ ._]*-[ ._]*((?:19|20)\d{2})$)", ECMAScript | optimize);
    x.re[kDiscTrackPart] = std::wregex(LR"(^(\d{1,2})-(\d{1,3})$)", ECMAScript | optimize);
    x.re[kDiscTrackStart] = std::wregex(LR"(^(\d{1,2})-(\d{2,3})[ ._-]+(.+)$)", ECMAScript | optimize);
    x.re[kTrackStart] = std::wregex(LR"(^(\d{1,3})(?:[ ._)-]+)(.+)$)", ECMAScript | optimize);
    return x;
  }();
  return r;
}

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool all_digits(u16string_view t) {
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
bool may_match(Expr e, u16string_view t) {
  switch (e) {
    case kFormatWord:
      return !t.empty() && t.size() <= 16;  // the longest alternative is 12 units
    case kBracketEnd:
    case kYearInBrackets:
      return t.size() >= 2 && has_unit(t, u'(', u'[') && has_unit(t, u')', u']');
    case kQualityWords:
      return !t.empty();
    case kLeadingYear:
      return t.size() >= 5 && starts_with_year(t);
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

// Full match of expression e; groups[i] = capture i (1-based, [0] unused).
bool full_match(Expr e, u16string_view text, std::vector<u16string>* groups = nullptr) {
  if (text.size() > kNameRegexMax || !may_match(e, text)) return false;
  // wchar_t holds one UTF-16 unit each: the expressions only look at ASCII.
  std::wstring w(text.begin(), text.end());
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

uint32_t leading_number(u16string_view t) {
  uint64_t v = 0;
  for (char16_t c : t) {
    if (!is_digit(c)) break;
    v = v * 10 + static_cast<uint64_t>(c - u'0');
    if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(v);
}

const library::LibraryEntry* folder_of(const library::Index& index, uint64_t id,
                                       const std::unordered_set<uint64_t>& roots) {
  if (id == 0 || roots.count(id)) return nullptr;
  return index.find(id);
}

}  // namespace

u16string trim_chars(u16string_view text, u16string_view set) {
  size_t b = 0, e = text.size();
  while (b < e && set.find(text[b]) != u16string_view::npos) ++b;
  while (e > b && set.find(text[e - 1]) != u16string_view::npos) --e;
  return u16string(text.substr(b, e - b));
}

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
  if (t.find(u' ') == u16string::npos)
    for (char16_t& c : t)
      if (c == u'_') c = u' ';
  return trim_chars(t, kTrimPunct);
}

bool foldertag_is_format_word(u16string_view text) {
  return full_match(kFormatWord, trim_chars(text, kTrimBrackets));
}

u16string foldertag_strip_quality(u16string text) {
  std::vector<u16string> g;
  for (int step = 0; step < 4; ++step) {
    if (!full_match(kBracketEnd, text, &g)) break;
    if (!foldertag_is_format_word(g[2]) && !full_match(kQualityWords, g[2])) break;
    text = trim_chars(g[1], kTrimPunct);
  }
  return text;
}

u16string foldertag_split_year(u16string text, u16string& year) {
  std::vector<u16string> g;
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

FileNameTags foldertag_parse_file_name(const std::string& name) {
  FileNameTags out;
  std::vector<u16string> pieces = foldertag_split_dashes(library::utf8_to_wide(name));
  while (pieces.size() >= 2 && foldertag_is_format_word(pieces.back())) pieces.pop_back();

  size_t at = pieces.size();
  bool disc_track = false;
  std::vector<u16string> g;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const u16string& p = pieces[i];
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
      out.disc = leading_number(g[1]);
      out.track = leading_number(g[2]);
    } else {
      out.track = leading_number(pieces[at]);
    }
    title = foldertag_clean_title(foldertag_join_parts(pieces, at + 1, pieces.size()));
    if (at >= 1) out.artist = library::utf8_from_wide(pieces[0]);
    if (at >= 2) out.album = library::utf8_from_wide(foldertag_join_parts(pieces, 1, at));
  } else {
    const u16string whole = foldertag_join_parts(pieces, 0, pieces.size());
    if (full_match(kDiscTrackStart, whole, &g)) {
      out.disc = leading_number(g[1]);
      out.track = leading_number(g[2]);
      title = foldertag_clean_title(g[3]);
    } else if (full_match(kTrackStart, whole, &g)) {
      out.track = leading_number(g[1]);
      title = foldertag_clean_title(g[2]);
    } else {
      title = foldertag_clean_title(whole);
    }
  }
  out.title = library::utf8_from_wide(title);
  return out;
}

FolderTags foldertag_track_tags(const library::Index& index, const library::LibraryEntry& track, int layout,
                                const std::unordered_set<uint64_t>& roots) {
  FolderTags out;
  const FileNameTags file = foldertag_parse_file_name(track.name);
  out.title = file.title;
  out.track = file.track;
  out.disc = file.disc;

  const library::LibraryEntry* album_folder = folder_of(index, track.parent_id, roots);
  u16string album = album_folder ? library::utf8_to_wide(album_folder->name) : u16string();
  if (album_folder) {
    u16string rest;
    const uint32_t n = library::disc_number_from_text(album, &rest);
    if (n != 0) {
      if (out.disc == 0) out.disc = n;
      if (!rest.empty()) {
        album = rest;
      } else {
        album_folder = folder_of(index, album_folder->parent_id, roots);
        album = album_folder ? library::utf8_to_wide(album_folder->name) : u16string();
      }
    }
  }
  const library::LibraryEntry* artist_folder = album_folder ? folder_of(index, album_folder->parent_id, roots) : nullptr;
  u16string artist = artist_folder ? library::utf8_to_wide(artist_folder->name) : u16string();

  u16string year;
  switch (layout) {
    case kLayoutArtistAlbumYear: {
      album = foldertag_strip_quality(std::move(album));
      album = foldertag_split_year(std::move(album), year);
      album = foldertag_strip_quality(std::move(album));
      const std::vector<u16string> pieces = foldertag_split_dashes(album);
      if (pieces.size() >= 2) {
        u16string second_year;
        u16string rest = foldertag_split_year(foldertag_join_parts(pieces, 1, pieces.size()), second_year);
        if (year.empty()) year = second_year;
        if (!all_digits(pieces[0])) artist = pieces[0];
        album = std::move(rest);
      }
      album = trim_chars(album, kTrimPunct);
      break;
    }
    case kLayoutFileName:
      album = library::utf8_to_wide(file.album);
      artist = library::utf8_to_wide(file.artist);
      break;
    default:
      album = trim_chars(album, kTrimBlank);
      break;
  }
  out.album = library::utf8_from_wide(album);
  out.date = library::utf8_from_wide(year);
  artist = trim_chars(artist, kTrimPunct);
  if (foldertag_is_various(artist))
    out.album_artist = "Various Artists";
  else
    out.artist = library::utf8_from_wide(artist);
  return out;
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
