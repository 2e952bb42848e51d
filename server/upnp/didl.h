#pragma once
// DIDL-Lite writing for Browse and Search, and the file URL of a track.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/library/index.h"

namespace server {

struct SoapRequestContext;

// The calling thread's state for the Browse or Search it is answering: the
// res URLs written (for the log line) and its copy of the enabled optional tags.
struct CdsRequestContext {
  uint32_t http_count = 0;
  uint32_t file_count = 0;
  std::set<std::string> tags;
};
CdsRequestContext& cds_thread_context();
// Resets the counters and copies the enabled optional tags (start of a request).
void cds_begin_request();
std::set<std::string> cds_enabled_tags_copy();

// " addresses=none" or " addresses=N http://, M file:///"; resets the counters.
std::string cds_addresses_suffix();

extern const char* const kDidlOpen;
extern const char* const kDidlClose;

struct OptionalTag {
  const char* key;
  const char* label;
  const char* didl_form;
};
const std::vector<OptionalTag>& cds_optional_tag_table();

// "F" for the single music folder, else "F" + 16 hex digits.
std::string cds_folder_object_id(const library::Index& index, const library::LibraryEntry& entry);
// "F" for a music folder itself, else its parent folder's object id.
std::string cds_parent_object_id(const library::Index& index, const library::LibraryEntry& entry);
// Children of a folder (or ids of a list) that name an entry of the index,
// each id once, in list order.
std::vector<uint64_t> cds_returnable_ids(const library::Index& index, const std::vector<uint64_t>& ids);

std::string didl_element(const std::string& name, const std::string& value, const std::string& attributes = "");
std::string cds_storage_container(const std::string& id, const std::string& parent_id, const std::string& title,
                                  uint64_t child_count, const std::string& extra);
std::string cds_album_container(const library::Index& index, const std::string& id, const std::string& parent_id,
                                const library::AlbumRecord& album, uint64_t child_count, uint64_t first_track_id,
                                const SoapRequestContext& ctx);
// letter + ":" + key; parentID the letter.
std::string cds_value_container(char letter, int role, uint64_t value_key, const library::RoleEntry& entry);
// A folder container or a track item. parent_override names the listing
// container of a track (empty: its folder); id_override replaces the written
// id of a folder (empty: cds_folder_object_id).
std::string cds_didl_entry(const library::Index& index, const library::LibraryEntry& entry,
                           const SoapRequestContext& ctx, const std::string& parent_override,
                           const std::string& id_override = "");
std::string didl_track_metadata(const library::LibraryEntry& entry);
std::string didl_album_art(const library::Index& index, const library::LibraryEntry& entry,
                           const SoapRequestContext& ctx);
std::string track_display_title(const library::LibraryEntry& entry);
std::string album_display_title(const library::AlbumRecord& album);

// "file://" + the percent-encoded UTF-8 path: an absolute POSIX path keeps
// its own leading "/", a path without one (a drive path) gets "file:///".
// Letters, digits and "-./:_~" stay, every other byte is "%" + two
// upper-case hex digits: a backslash is a byte of a file name here, and as
// "/" it would name another file.
std::string file_url_from_path(std::u16string_view path);

std::string didl_date(const std::string& text);
std::string didl_duration(double seconds);

}  // namespace server
