// libFuzzer target: DIDL-Lite metadata as control points send it with a track.
// The first line is the track URI, the rest the metadata.
#include <cstddef>
#include <cstdint>
#include <string>

#include "renderer/upnp/didl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string uri = input.substr(0, eol);
  const std::string metadata = eol == std::string::npos ? std::string() : input.substr(eol + 1);
  const TrackMeta meta = didl_parse(metadata, uri);
  if (!uri.empty() && meta.title.empty()) __builtin_trap();
  (void)didl_build(meta);
  const DidlRes res = didl_find_res(metadata, uri);
  if (res.found) (void)protocol_info_mime(res.attributes);
  (void)protocol_info_for(uri, meta.mimeType);
  (void)format_duration(meta.durationSec);
  return 0;
}
