// enrich.dat reader: any bytes load without a fault, and what was loaded
// comes back unchanged, every line read, through a write and a second read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/enrich/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace enrich;
  EnrichData first;
  enrich_dat_parse(std::string_view(reinterpret_cast<const char*>(data), size), first);
  for (auto& [key, album] : first.albums)
    if (album.state == kStateQueued || album.state == kStateBusy) album.state = kStateNone;
  const std::string text = enrich_dat_text(first);
  EnrichData second;
  size_t unread = 0;
  if (enrich_dat_parse(text, second, &unread) != kEnrichRevision || unread != 0) std::abort();
  if (!enrich_dat_is_ours(text)) std::abort();
  if (second.albums != first.albums || second.filled != first.filled || second.generation != first.generation)
    std::abort();
  if (enrich_dat_text(second) != text) std::abort();
  return 0;
}
