#include "server/library/tag_helpers.h"

#include <algorithm>

#include "common/ini.h"

namespace library {

void tag_list_add(std::vector<std::string>& list, const std::string& value) {
  if (list.size() > kTagValuesMax) return;
  std::string v = trim(value);
  if (v.empty()) return;
  if (std::find(list.begin(), list.end(), v) != list.end()) return;
  list.push_back(std::move(v));
}

void id3_unsync_decode(std::string& buffer) {
  size_t w = 0;
  for (size_t r = 0; r < buffer.size(); ++r) {
    if (r > 0 && buffer[r] == '\0' && static_cast<unsigned char>(buffer[r - 1]) == 0xFF) continue;
    buffer[w++] = buffer[r];
  }
  buffer.resize(w);
}

std::string file_read_head(const platform::RandomFile& file, uint64_t n, uint64_t x) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, 65536));
  std::string out(want, '\0');
  if (!file.read_at(x, out.data(), want)) return {};
  return out;
}

}  // namespace library
