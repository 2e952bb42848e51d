/*
 * Writes library folders, albums, tag values and tracks as DIDL-Lite fragments, which a caller
 * places between the opening and closing root tags. A folder or track enters through
 * cds_didl_entry, which adds ids, title, metadata, cover art and, for a track, its address; albums
 * and tag values have container writers of their own. Per-thread state carries the enabled
 * optional tags into the metadata and counts the addresses written. A request therefore has to
 * call cds_begin_request first on its thread and read the counts with cds_addresses_suffix after
 * the last entry.
 */
#include "server/upnp/didl.h"

#include <cstdio>
#include <unordered_set>

#include "server/foundation/xml.h"
#include "server/library/text.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/dlna_profile.h"
#include "server/upnp/object_id.h"

namespace server {

// A prefix used in any fragment below must be declared here, or the finished document does not
// parse. The fragments are not valid documents by themselves.
const char* const kDidlOpen =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
    "xmlns:orvik=\"urn:orvik-audio:metadata-1-0/\">";
const char* const kDidlClose = "</DIDL-Lite>";

// One context per thread, so requests on different threads share no counters and need no lock for
// them. It is made on the first use in a thread and then lives as long as the thread, so without
// cds_begin_request a reused thread would keep the tags of an earlier request.
CdsRequestContext& cds_thread_context() {
  thread_local CdsRequestContext context{0, 0, cds_enabled_tags_copy()};
  return context;
}

// The tags are copied once per request, so a settings change in the middle of a listing cannot
// give its tracks different sets of fields.
void cds_begin_request() {
  CdsRequestContext& c = cds_thread_context();
  c.http_count = 0;
  c.file_count = 0;
  c.tags = cds_enabled_tags_copy();
}

std::string cds_addresses_suffix() {
  CdsRequestContext& c = cds_thread_context();
  std::string out = " addresses=";
  if (c.http_count == 0 && c.file_count == 0) {
    out += "none";
  } else {
    if (c.http_count != 0) out += std::to_string(c.http_count) + " http://";
    if (c.http_count != 0 && c.file_count != 0) out += ", ";
    if (c.file_count != 0) out += std::to_string(c.file_count) + " file:///";
  }
  c.http_count = 0;
  c.file_count = 0;
  return out;
}

// The keys are matched as text by didl_track_metadata: a row here has no effect without a test for
// the same key there. The label and the form are descriptions and are not used to write the XML.
const std::vector<OptionalTag>& cds_optional_tag_table() {
  static const std::vector<OptionalTag> table = {
      {"composer", "Composer", "upnp:author role=\"Composer\" (the UPnP standard field)"},
      {"composerArtist", "Composer as an artist role", "upnp:artist role=\"Composer\" - how JPLAY counts composers"},
      {"conductor", "Conductor", "upnp:artist role=\"Conductor\""},
      {"orchestra", "Orchestra", "upnp:artist role=\"Orchestra\""},
      {"soloists", "Soloists", "upnp:artist role=\"Soloists\""},
      {"ensemble", "Ensemble", "upnp:artist role=\"Ensemble\""},
      {"choir", "Choir", "upnp:artist role=\"Choir\""},
      {"producer", "Producer", "upnp:producer"},
      {"publisher", "Label / Publisher", "dc:publisher"},
      {"engineer", "Engineer", "dc:contributor role=\"Engineer\""},
      {"involvedPeople", "Involved people", "dc:contributor"},
      {"work", "Work", "orvik:Work"},
      {"movement", "Movement number", "orvik:Movement"},
      {"movementName", "Movement name", "orvik:MovementName"},
      {"discSubtitle", "Disc subtitle", "orvik:DiscSubtitle"},
      {"style", "Style", "orvik:Style"},
      {"period", "Period", "orvik:Period"},
      {"instrument", "Instrument", "orvik:Instrument"},
      {"recordingDate", "Recording date", "orvik:RecordingDate"},
      {"recordingLocation", "Recording location", "orvik:RecordingLocation"},
  };
  return table;
}

// With several music folders each needs its own id, so the short form is used only when there is
// exactly one and the entry is that folder.
std::string cds_folder_object_id(const library::Index& index, const library::LibraryEntry& entry) {
  if (entry.is_folder && index.root_ids.size() == 1 && index.root_ids[0] == entry.id) return "F";
  return "F" + object_id_hex(entry.id);
}

// A parent that is itself the single music folder comes out as "F", because the id is made by
// cds_folder_object_id. If the parent is no longer in the index, its id is still written from the
// number.
std::string cds_parent_object_id(const library::Index& index, const library::LibraryEntry& entry) {
  if (entry.parent_id == 0) return "F";
  if (const library::LibraryEntry* parent = index.find(entry.parent_id)) return cds_folder_object_id(index, *parent);
  return "F" + object_id_hex(entry.parent_id);
}

// The index test comes before the insert, so an unknown id never enters the set. For 5, 9, 5, 7
// with 9 not in the index the result is 5, 7.
std::vector<uint64_t> cds_returnable_ids(const library::Index& index, const std::vector<uint64_t>& ids) {
  std::vector<uint64_t> out;
  out.reserve(ids.size());
  std::unordered_set<uint64_t> seen;
  seen.reserve(ids.size());
  for (uint64_t id : ids)
    if (index.find(id) != nullptr && seen.insert(id).second) out.push_back(id);
  return out;
}

// An empty value yields no element, so callers can pass optional fields without testing them. The
// value is escaped here, but name and attributes are not; attributes must begin with a space, as
// in " role=\"Composer\"".
std::string didl_element(const std::string& name, const std::string& value, const std::string& attributes) {
  if (value.empty()) return "";
  return "<" + name + attributes + ">" + xml_escape(value) + "</" + name + ">";
}

// Both ids must already be escaped. The tag is left open: the caller adds the title, the class and
// the closing tag.
static std::string container_head(const std::string& id, const std::string& parent_id, uint64_t child_count) {
  return "<container id=\"" + id + "\" parentID=\"" + parent_id + "\" restricted=\"1\" searchable=\"0\" childCount=\"" +
         std::to_string(child_count) + "\">";
}

// extra is inserted as it is, so it must be finished XML, such as the result of didl_album_art, or
// empty.
std::string cds_storage_container(const std::string& id, const std::string& parent_id, const std::string& title,
                                  uint64_t child_count, const std::string& extra) {
  return container_head(xml_escape(id), xml_escape(parent_id), child_count) + "<dc:title>" + xml_escape(title) +
         "</dc:title><upnp:class>object.container.storageFolder</upnp:class>" + extra + "</container>";
}

// The label tells apart albums that share a title: title "Live" with label "Mono" shows as "Live
// [Mono]".
std::string album_display_title(const library::AlbumRecord& album) {
  if (album.label.empty()) return album.title;
  return album.title + " [" + album.label + "]";
}

// first_track_id serves only to find the cover. If the index does not have it, the album is
// written without art.
std::string cds_album_container(const library::Index& index, const std::string& id, const std::string& parent_id,
                                const library::AlbumRecord& album, uint64_t child_count, uint64_t first_track_id,
                                const SoapRequestContext& ctx) {
  std::string out = container_head(xml_escape(id), xml_escape(parent_id), child_count);
  out += "<dc:title>" + xml_escape(album_display_title(album)) +
         "</dc:title><upnp:class>object.container.album.musicAlbum</upnp:class>";
  out += didl_element("upnp:artist", album.artist);
  out += didl_element("dc:creator", album.artist);
  out += didl_element("dc:date", didl_date(album.year));
  if (const library::LibraryEntry* first = index.find(first_track_id)) out += didl_album_art(index, *first, ctx);
  return out + "</container>";
}

// The role picks the class: genres are genre containers, years and works plain folders, and every
// other role is treated as a person. The child count is the number of albums of the value. The id
// needs no escaping as long as letter is a plain letter, since the rest is a colon and hex digits.
std::string cds_value_container(char letter, int role, uint64_t value_key, const library::RoleEntry& entry) {
  const char* cls = role == library::kRoleGenres                                   ? "object.container.genre.musicGenre"
                    : (role == library::kRoleYears || role == library::kRoleWorks) ? "object.container.storageFolder"
                                                                                    : "object.container.person.musicArtist";
  const std::string letter_text(1, letter);
  return container_head(letter_text + ":" + object_id_hex(value_key), letter_text, entry.albums.size()) +
         "<dc:title>" + xml_escape(entry.name) + "</dc:title><upnp:class>" + cls + "</upnp:class></container>";
}

// Without a title tag the entry's name is shown. The suffix is added in both cases.
std::string track_display_title(const library::LibraryEntry& entry) {
  return (entry.tags.title.empty() ? entry.name : entry.tags.title) + entry.title_suffix;
}

// The separator depends on the text so far, not on the position, so the result never starts with
// one.
static std::string join(const library::TextList& list, const char* sep) {
  std::string out;
  for (const std::string& v : list) {
    if (!out.empty()) out += sep;
    out += v;
  }
  return out;
}

// Writes one element for each value instead of a joined list, so a client can treat them
// separately. Empty values vanish in didl_element.
static void per_value(std::string& out, const char* name, const library::TextList& list, const std::string& attributes) {
  for (const std::string& v : list) out += didl_element(name, v, attributes);
}

// The basic fields are always attempted; the optional ones follow only if their key is among this
// thread's enabled tags. Elements keep a fixed order, whatever the order of the tags in the
// settings.
std::string didl_track_metadata(const library::LibraryEntry& entry) {
  const library::TagBlock& t = entry.tags;
  std::string out;
  // The creator is a single field, so several artists are joined, as in "A; B". The album artists
  // stand in only when the track has no artists of its own.
  out += didl_element("dc:creator", join(t.artists.empty() ? t.album_artists : t.artists, "; "));
  per_value(out, "upnp:artist", t.artists, "");
  per_value(out, "upnp:artist", t.album_artists, " role=\"AlbumArtist\"");
  out += didl_element("upnp:album", t.album);
  if (t.track_number != 0) out += didl_element("upnp:originalTrackNumber", std::to_string(t.track_number));
  per_value(out, "upnp:genre", t.genres, "");
  out += didl_element("dc:date", didl_date(t.date));
  const std::set<std::string>& on = cds_thread_context().tags;
  // With no optional tags enabled the twenty lookups below are skipped.
  if (on.empty()) return out;
  auto has = [&](const char* key) { return on.count(key) != 0; };
  if (has("composer")) per_value(out, "upnp:author", t.composers, " role=\"Composer\"");
  if (has("composerArtist")) per_value(out, "upnp:artist", t.composers, " role=\"Composer\"");
  if (has("conductor")) per_value(out, "upnp:artist", t.more->conductors, " role=\"Conductor\"");
  if (has("orchestra")) per_value(out, "upnp:artist", t.more->orchestras, " role=\"Orchestra\"");
  if (has("soloists")) per_value(out, "upnp:artist", t.more->soloists, " role=\"Soloists\"");
  if (has("ensemble")) per_value(out, "upnp:artist", t.more->ensembles, " role=\"Ensemble\"");
  if (has("choir")) per_value(out, "upnp:artist", t.more->choirs, " role=\"Choir\"");
  if (has("producer")) per_value(out, "upnp:producer", t.more->producers, "");
  if (has("publisher")) {
    out += didl_element("dc:publisher", t.more->publisher);
    // Publisher and label share one element name. The label is added only if it differs, so equal
    // texts appear once.
    if (!t.more->label.empty() && t.more->label != t.more->publisher) out += didl_element("dc:publisher", t.more->label);
  }
  if (has("engineer")) per_value(out, "dc:contributor", t.more->engineers, " role=\"Engineer\"");
  if (has("involvedPeople")) per_value(out, "dc:contributor", t.more->involved_people, "");
  if (has("work")) out += didl_element("orvik:Work", t.more->work);
  if (has("movement")) out += didl_element("orvik:Movement", t.more->movement);
  if (has("movementName")) out += didl_element("orvik:MovementName", t.more->movement_name);
  if (has("discSubtitle")) out += didl_element("orvik:DiscSubtitle", t.more->disc_subtitle);
  if (has("style")) out += didl_element("orvik:Style", t.more->style);
  if (has("period")) out += didl_element("orvik:Period", t.more->period);
  if (has("instrument")) per_value(out, "orvik:Instrument", t.more->instruments, "");
  if (has("recordingDate")) out += didl_element("orvik:RecordingDate", t.more->recording_date);
  if (has("recordingLocation")) out += didl_element("orvik:RecordingLocation", t.more->recording_location);
  return out;
}

// The address names the entry that supplies the cover, which need not be the one being written.
// The image type doubles as the file extension. No source or no type gives an empty string, and
// the caller then writes no art.
std::string didl_album_art(const library::Index& index, const library::LibraryEntry& entry,
                           const SoapRequestContext& ctx) {
  const auto [source, type] = library::library_cover_source(index, entry);
  if (source == nullptr || type.empty()) return "";
  return "<upnp:albumArtURI>" + xml_escape(ctx.base_url + "/art/" + object_id_hex(source->id) + "." + type) +
         "</upnp:albumArtURI>";
}

// Writes where and in what format the track can be fetched. The size is always stated, while a
// zero duration, bitrate, rate, depth or channel count means unknown and its attribute is left
// out.
static std::string res_element(const library::LibraryEntry& e, const SoapRequestContext& ctx) {
  std::string out = "<res protocolInfo=\"" + xml_escape(dlna_protocol_info(e.kind)) + "\" size=\"" +
                    std::to_string(e.size) + "\"";
  if (e.duration > 0) out += " duration=\"" + didl_duration(e.duration) + "\"";
  if (e.bitrate != 0) out += " bitrate=\"" + std::to_string(e.bitrate) + "\"";
  if (e.sample_rate != 0) out += " sampleFrequency=\"" + std::to_string(e.sample_rate) + "\"";
  if (e.bits != 0) out += " bitsPerSample=\"" + std::to_string(e.bits) + "\"";
  if (e.channels != 0) out += " nrAudioChannels=\"" + std::to_string(e.channels) + "\"";
  CdsRequestContext& c = cds_thread_context();
  std::string url;
  // Exactly one address is written and counted per track: the file path when local files are
  // enabled, otherwise a media URL with the entry id and extension.
  if (cds_local_files_enabled()) {
    url = file_url_from_path(e.path.str());
    ++c.file_count;
  } else {
    url = ctx.base_url + "/media/" + object_id_hex(e.id) + "." + e.ext;
    ++c.http_count;
  }
  return out + ">" + xml_escape(url) + "</res>";
}

// The two overrides apply to different kinds: a folder uses only id_override and a track only
// parent_override. A folder's parent always comes from the index.
std::string cds_didl_entry(const library::Index& index, const library::LibraryEntry& entry,
                           const SoapRequestContext& ctx, const std::string& parent_override,
                           const std::string& id_override) {
  if (entry.is_folder) {
    const std::string id = id_override.empty() ? cds_folder_object_id(index, entry) : id_override;
    // Only children that exist in the index count, each once, so the number agrees with a listing
    // filtered by cds_returnable_ids.
    return cds_storage_container(id, cds_parent_object_id(index, entry), entry.name,
                                 cds_returnable_ids(index, entry.children).size(), didl_album_art(index, entry, ctx));
  }
  const std::string parent = parent_override.empty() ? cds_parent_object_id(index, entry) : parent_override;
  // The item id depends on the entry alone, so a track keeps one id in every list while its
  // parentID names the list it was found in.
  std::string out = "<item id=\"F" + object_id_hex(entry.id) + "\" parentID=\"" + xml_escape(parent) +
                    "\" restricted=\"1\"><dc:title>" + xml_escape(track_display_title(entry)) +
                    "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>";
  out += didl_track_metadata(entry);
  out += didl_album_art(index, entry, ctx);
  out += res_element(entry, ctx);
  return out + "</item>";
}

std::string file_url_from_path(std::u16string_view path) {
  const std::string utf8 = library::utf8_from_wide(path);
  std::string out = "file://";
  if (utf8.empty() || utf8[0] != '/') out += '/';
  static const char kHex[] = "0123456789ABCDEF";
  // The bytes must be unsigned: a negative char would give a negative index into kHex. An é is the
  // two bytes C3 A9 and is written as %C3%A9.
  for (unsigned char c : utf8) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '/' || c == ':' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// DIDL needs a full date. "2011-05-17T10:00" is cut to "2011-05-17", while "2011" and "2011-05"
// both become "2011-01-01". Text that does not start with four digits, such as "May 2011", gives
// an empty string, and the date element is then left out. The length tests come first, so no index
// runs past the end.
std::string didl_date(const std::string& text) {
  if (text.size() > 9 && text[4] == '-' && text[7] == '-') return text.substr(0, 10);
  if (text.size() >= 4) {
    for (int i = 0; i < 4; ++i)
      if (text[i] < '0' || text[i] > '9') return "";
    return text.substr(0, 4) + "-01-01";
  }
  return "";
}

std::string didl_duration(double seconds) {
  // Adding 0.5 rounds to the nearest millisecond. For 3725.25 seconds this gives 3725250 ms,
  // written as "1:02:05.250"; hours are not padded and have no upper limit.
  const double scaled = seconds * 1000.0 + 0.5;
  // A broken header can claim any length; keep the cast defined.
  const long long ms = scaled >= 0 && scaled < 9.0e18 ? static_cast<long long>(scaled) : 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%03lld", ms / 3600000, (ms / 60000) % 60,
                (ms / 1000) % 60, ms % 1000);
  return buf;
}

}  // namespace server
