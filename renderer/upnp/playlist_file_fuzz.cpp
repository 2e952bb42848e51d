// libFuzzer target: "Playlist.xml" through the loader that OpenHome runs at
// start, and what it loaded back through the writer.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "renderer/upnp/fuzz_file_support.h"
#include "renderer/upnp/playlist.h"
#include "renderer/upnp/playlist_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_file::folder() + "/Playlist.xml";
  static const bool set = (playlist_file_set_path(path), true);
  (void)set;
  fuzz_file::write(path, data, size);
  std::lock_guard<std::mutex> lock(playlist_mutex());
  playlist_load();
  (void)playlist_xml();
  return 0;
}
