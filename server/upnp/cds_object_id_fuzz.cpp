// Fuzz target: object ids, read by Browse over a small library (both flags)
// and by the 16-digit reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/soap.h"
#include "server/library/ids.h"
#include "server/library/views.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/object_id.h"

namespace {

library::IndexPtr small_library() {
  auto index = std::make_shared<library::Index>();
  library::LibraryEntry root;
  root.is_folder = true;
  root.path = u"/m";
  root.id = library::library_path_id(root.path.str());
  root.name = "m";
  index->root_ids.push_back(root.id);
  for (int i = 0; i < 3; ++i) {
    library::LibraryEntry t;
    t.path = u"/m/" + std::u16string(1, static_cast<char16_t>(u'a' + i)) + u".flac";
    t.id = library::library_path_id(t.path.str());
    t.parent_id = root.id;
    t.name = "t";
    t.ext = "flac";
    t.kind = 2;
    t.tags.album = i < 2 ? "One" : "Two";
    t.tags.artists = {"Ann", i ? "Bob" : "Cy"};
    t.tags.genres = {"Rock"};
    t.tags.date = "2000";
    root.children.edit().push_back(t.id);
    index->entries[t.id] = t;
  }
  index->entries[root.id] = root;
  library::index_build(*index);
  return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const library::IndexPtr index = small_library();
  static const server::SoapRequestContext ctx{"http://127.0.0.1:9400", "127.0.0.1"};
  const std::string id(reinterpret_cast<const char*>(data), size);
  server::parse_hex16(id);
  for (const char* flag : {"BrowseMetadata", "BrowseDirectChildren"})
    server::cds_call("Browse", {{"ObjectID", id}, {"BrowseFlag", flag}, {"RequestedCount", "3"}}, ctx, index);
  return 0;
}
