// The MusicBrainz answer reader on arbitrary bytes: a document read as whole
// reads the same when asked for nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/enrich/musicbrainz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool whole = false;
  const auto checked = server::xml_parse(text, &whole);
  if (whole && !checked) std::abort();
  if (const auto doc = server::xml_parse(text)) {
    if (!checked || server::xml_find_all(*doc, "release").size() != server::xml_find_all(*checked, "release").size())
      std::abort();
    size_t n = 0;
    for (const server::XmlElement* e : server::xml_find_all(*doc, "release")) {
      const enrich::MbRelease r = enrich::mb_read_release(*e);
      n += r.tracks.size() + static_cast<size_t>(enrich::mb_decimal(enrich::xml_attribute(*e, "score")) & 1);
      if (n > 1u << 30) return 0;
    }
  }
  return 0;
}
