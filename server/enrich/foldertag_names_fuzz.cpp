// The file-name parser and the name helpers on any text: no fault, bounded
// time, and what the parser returns is made of the name's own text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/enrich/names.h"
#include "server/library/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace enrich;
  if (size > 4096) return 0;
  const std::string name(reinterpret_cast<const char*>(data), size);
  const FileNameTags t = foldertag_parse_file_name(name);
  const std::string valid = library::utf8_from_wide(library::utf8_to_wide(name));
  if (t.title.size() > valid.size() || t.artist.size() > valid.size() || t.album.size() > valid.size()) std::abort();
  if (t.track > 999 || t.disc > 99) std::abort();
  const std::u16string w = library::utf8_to_wide(name);
  std::u16string year;
  const std::u16string rest = foldertag_split_year(foldertag_strip_quality(w), year);
  if (rest.size() > w.size() || (!year.empty() && year.size() != 4)) std::abort();
  (void)foldertag_is_format_word(w);
  return 0;
}
