#pragma once
// DIDL-Lite metadata: the few things the renderer reads out of what control
// points send with a track (didl_parse), the minimal document it writes back
// (didl_build), the protocolInfo of a track and the "h:mm:ss" time form.
//
// The reader is a tolerant text scanner over fixed element and attribute names
// (with their usual prefixes), not an XML parser: it accepts what a strict
// parser would refuse and ignores everything it does not look for.

#include <optional>
#include <string>

#include "renderer/upnp/player_state.h"

// Never fails; a TrackMeta for a non-empty URI always has a title (a name from
// the URI when the metadata has none).
TrackMeta didl_parse(const std::string& metadata, const std::string& uri);

// The DIDL-Lite document of the metadata; empty without metadata or title.
std::string didl_build(const std::optional<TrackMeta>& meta);

// "http-get:*:" + MIME type (given, or guessed from the extension) + ":" + the
// DLNA fourth field.
std::string protocol_info_for(const std::string& uri, const std::string& mime_type);

// The third field of a protocolInfo; empty when there are fewer than two ":"
// or the field is "*".
std::string protocol_info_mime(const std::string& protocol_info);

struct DidlRes {
  bool found = false;
  std::string attributes;  // attribute text of the chosen res start tag
};
// The res element whose text equals the URI, else the first one.
DidlRes didl_find_res(const std::string& metadata, const std::string& uri);

// Text as XML 1.0 can carry it. A control point's title with a control
// character would otherwise make every answer and event that repeats it XML
// that no control point can parse. C0 controls other than tab, line feed and
// carriage return, U+FFFE, U+FFFF and surrogate code points are removed; a
// byte that is no part of well-formed UTF-8 becomes U+FFFD.
std::string didl_clean_text(const std::string& text);
// The same for DIDL-Lite markup, where character references to those
// characters ("&#1;", "&#x1B;", "&#xD800;") are removed as well.
std::string didl_clean_markup(const std::string& markup);

// Seconds rounded to the nearest whole second as "h:mm:ss" (hours unpadded,
// negative values as 0:00:00).
std::string format_duration(double seconds);
