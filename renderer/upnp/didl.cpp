/*
 * Converts between DIDL-Lite metadata and TrackMeta by searching the text, without an XML parser.
 * On the way in, didl_parse unescapes each field and then cleans it, takes duration and MIME type
 * from the res element that fits the URI, and falls back to the file name for a missing title. On
 * the way out, didl_build escapes each field once and composes the protocolInfo, guessing the type
 * from the extension when none is known. The functions share no state, so they can be called in
 * any order.
 */
#include "renderer/upnp/didl.h"

#include <cstdint>
#include <cstdio>

#include "common/log.h"
#include "common/xml_text.h"

namespace {

// Callers clean the returned text, not the raw metadata, so characters that appear through
// unescaping are checked as well.
std::string element(const std::string& metadata, const char* name) {
  return xml_unescape(xml_element_text(metadata, name));
}

// Leading "%d:%d:%d" of a duration attribute; fields that are missing stay 0
// and a fraction is ignored.
double duration_seconds(const std::string& text) {
  // "0:03:25.500" gives 205 seconds. Fields are assigned from the left, so "3:25" counts as hours
  // and minutes, 12300 seconds.
  int hours = 0, minutes = 0, seconds = 0;
  std::sscanf(text.c_str(), "%d:%d:%d", &hours, &minutes, &seconds);
  // Widened first, because from 596524 hours on the seconds no longer fit into 32 bits.
  int64_t total = (static_cast<int64_t>(hours) * 60 + minutes) * 60 + seconds;
  return static_cast<double>(total);
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Expects the extension in lower case and without its dot.
std::string mime_for_extension(const std::string& ext) {
  if (ext == "flac") return "audio/flac";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  if (ext == "aif" || ext == "aiff") return "audio/x-aiff";
  if (ext == "m4a") return "audio/mp4";
  if (ext == "aac") return "audio/aac";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "dsf" || ext == "dff") return "audio/x-dsd";
  return "audio/*";
}

// The characters XML 1.0 permits: tab, line feed and carriage return are the sole control
// characters below 0x20, and surrogates, U+FFFE and U+FFFF are excluded.
bool char_allowed(uint32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

// The length of the character reference ("&#" digits ";" or "&#x" hex ";")
// at i and its value; 0 when none stands there.
size_t char_ref_at(const std::string& t, size_t i, uint32_t* value) {
  if (t.compare(i, 2, "&#") != 0) return 0;
  size_t p = i + 2;
  const bool hex = p < t.size() && (t[p] == 'x' || t[p] == 'X');
  if (hex) ++p;
  const size_t start = p;
  uint64_t v = 0;
  for (; p < t.size(); ++p) {
    const char c = t[p];
    int d = c >= '0' && c <= '9' ? c - '0' : -1;
    if (hex && d < 0 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (hex && d < 0 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) break;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    if (v > 0x10FFFF) v = 0x110000;  // no code point; keeps the number from growing
  }
  // At least one digit and the semicolon are required, so "&#;" and "&#65" are not references, and
  // *value stays untouched.
  if (p == start || p >= t.size() || t[p] != ';') return 0;
  *value = static_cast<uint32_t>(v);
  return p + 1 - i;
}

// Requiring one of these after "<res" keeps longer names such as "<resource>" from being taken for
// a res element.
bool res_name_ends(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>'; }

}  // namespace

std::string didl_clean_text(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (char_allowed(c)) out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the sequence length. 0xC0 and 0xC1 could only start overlong forms and
    // 0xF5 upward lies beyond Unicode, so they get 0, as do stray continuation bytes.
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    uint32_t cp = n == 2 ? c & 0x1Fu : n == 3 ? c & 0x0Fu : c & 0x07u;
    bool whole = n != 0 && i + n <= text.size();
    for (size_t k = 1; whole && k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) whole = false;
      cp = cp << 6 | (d & 0x3Fu);
    }
    // Overlong forms and values beyond U+10FFFF are no characters at all.
    if (!whole || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      // Only one byte is skipped, so a valid character after a broken sequence survives: 0xE2
      // followed by "A" becomes the replacement character and "A".
      out += kReplacement;
      ++i;
      continue;
    }
    // A well-formed sequence for a forbidden character, such as an encoded surrogate, is dropped
    // without a replacement.
    if (char_allowed(cp)) out.append(text, i, n);
    i += n;
  }
  return out;
}

// For text that is still escaped: "a&#1;b" becomes "ab", while "&#65;" stays as written and is not
// decoded.
std::string didl_clean_markup(const std::string& markup) {
  std::string kept;
  kept.reserve(markup.size());
  size_t i = 0;
  while (i < markup.size()) {
    const size_t at = markup.find("&#", i);
    if (at == std::string::npos) {
      kept.append(markup, i, std::string::npos);
      break;
    }
    kept.append(markup, i, at - i);
    uint32_t value = 0;
    const size_t length = char_ref_at(markup, at, &value);
    if (length == 0) {
      // Copying both characters and stepping past them keeps the loop moving when no reference
      // stands here.
      kept += "&#";
      i = at + 2;
    } else {
      if (char_allowed(value)) kept.append(markup, at, length);
      i = at + length;
    }
  }
  return didl_clean_text(kept);
}

// Returns the attributes of the res whose unescaped text equals uri, or else those of the first
// complete res. With neither, found keeps its default. An element without its end stops the
// search, but a first res seen earlier is still returned.
DidlRes didl_find_res(const std::string& metadata, const std::string& uri) {
  DidlRes first;
  size_t pos = 0;
  while (pos + 4 <= metadata.size()) {
    size_t open = metadata.find("<res", pos);
    if (open == std::string::npos || open + 4 >= metadata.size()) break;
    if (!res_name_ends(metadata[open + 4])) {
      pos = open + 4;
      continue;
    }
    size_t close = metadata.find('>', open + 4);
    if (close == std::string::npos) break;
    std::string attributes = metadata.substr(open + 4, close - (open + 4));
    std::string text;
    // A self-closing res has no text, so it can serve as the fallback but matches only an empty
    // uri.
    if (metadata[close - 1] == '/') {
      pos = close + 1;
    } else {
      size_t end = metadata.find("</res>", close + 1);
      if (end == std::string::npos) break;
      text = xml_unescape(metadata.substr(close + 1, end - (close + 1)));
      pos = end + 6;
    }
    if (!first.found) {
      first.found = true;
      first.attributes = attributes;
    }
    if (text == uri) return DidlRes{true, attributes};
  }
  return first;
}

// Takes the third of the colon-separated fields: "http-get:*:audio/flac:*" gives "audio/flac". A
// missing fourth field is accepted. The wildcard becomes empty, which lets protocol_info_for guess
// from the extension later.
std::string protocol_info_mime(const std::string& protocol_info) {
  size_t first = protocol_info.find(':');
  if (first == std::string::npos) return "";
  size_t second = protocol_info.find(':', first + 1);
  if (second == std::string::npos) return "";
  size_t third = protocol_info.find(':', second + 1);
  std::string mime = protocol_info.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
  if (mime == "*") return "";
  return mime;
}

std::string protocol_info_for(const std::string& uri, const std::string& mime_type) {
  // The query goes first, since a dot inside it would otherwise be taken for the start of the
  // extension.
  std::string path = uri.substr(0, uri.find('?'));
  size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : ascii_lower(path.substr(dot + 1));
  std::string type = mime_type.empty() ? mime_for_extension(ext) : mime_type;
  std::string fourth = type == "audio/mpeg" ? "DLNA.ORG_PN=MP3;" : "";
  fourth += "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
  return "http-get:*:" + type + ":" + fourth;
}

TrackMeta didl_parse(const std::string& metadata, const std::string& uri) {
  TrackMeta m;
  m.uri = uri;
  if (!metadata.empty()) {
    m.title = didl_clean_text(element(metadata, "dc:title"));
    m.artist = didl_clean_text(element(metadata, "upnp:artist"));
    if (m.artist.empty()) m.artist = didl_clean_text(element(metadata, "dc:creator"));
    m.album = didl_clean_text(element(metadata, "upnp:album"));
    m.albumArtUri = didl_clean_text(element(metadata, "upnp:albumArtURI"));
    // May be the first res rather than an exact match, so duration and type can come from another
    // resource of the same item.
    DidlRes res = didl_find_res(metadata, uri);
    if (res.found) {
      std::string duration = xml_attribute_text(res.attributes, "duration");
      if (!duration.empty()) {
        m.hasDuration = true;
        m.durationSec = duration_seconds(duration);
      }
      m.mimeType = didl_clean_text(protocol_info_mime(xml_unescape(xml_attribute_text(res.attributes, "protocolInfo"))));
    }
  }
  if (m.title.empty()) {
    if (log_enabled())
      log_write(LOG_INFO, "didl",
                "no/minimal metadata for " + uri.substr(0, uri.find_first_of("?#")) + " -- using filename-derived title (expected with compact metadata)");
    std::string path = uri.substr(0, uri.find('?'));
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path ending in a slash leaves no name, so the whole URI becomes the title. Percent escapes
    // are kept as they are.
    m.title = name.empty() ? uri : name;
  }
  return m;
}

std::string didl_build(const std::optional<TrackMeta>& meta) {
  if (!meta || meta->title.empty()) return "";
  const TrackMeta& m = *meta;
  std::string t = xml_escape(m.title), a = xml_escape(m.artist), l = xml_escape(m.album),
              c = xml_escape(m.albumArtUri), u = xml_escape(m.uri);
  std::string out =
      "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">"
      "<item id=\"1\" parentID=\"0\" restricted=\"1\">"
      "<dc:title>" +
      t + "</dc:title>";
  if (!a.empty()) out += "<upnp:artist>" + a + "</upnp:artist><dc:creator>" + a + "</dc:creator>";
  if (!l.empty()) out += "<upnp:album>" + l + "</upnp:album>";
  if (!c.empty()) out += "<upnp:albumArtURI>" + c + "</upnp:albumArtURI>";
  if (!u.empty()) {
    // Built from the unescaped fields and escaped once as a whole, so nothing is escaped twice.
    out += "<res protocolInfo=\"" + xml_escape(protocol_info_for(m.uri, m.mimeType)) + "\"";
    if (m.hasDuration) out += " duration=\"" + xml_escape(format_duration(m.durationSec)) + "\"";
    out += ">" + u + "</res>";
  }
  out += "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item></DIDL-Lite>";
  return out;
}

std::string format_duration(double seconds) {
  // Rounding before the split carries over properly: 59.5 becomes 60 and prints as 0:01:00, not
  // 0:00:60.
  double rounded = seconds + 0.5;
  int64_t s = 0;
  // Truncation toward zero into 32 bits; values beyond that range (or NaN) are
  // no track's length and read as 0 rather than overflowing.
  if (rounded > 0 && rounded < 2147483648.0) s = static_cast<int64_t>(rounded);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>((s % 3600) / 60), static_cast<long long>(s % 60));
  return text;
}
