#pragma once
// "library.cache": a whole index with the update id and the scan fingerprint,
// written in one piece and moved into place, read back only when every byte
// of it is sound.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/library/index.h"

namespace library {

constexpr uint32_t kCacheVersion = 4;

std::string library_cache_bytes(const Index& index, uint32_t update_id, uint64_t fingerprint);
bool library_cache_write(const std::string& path, const Index& index, uint32_t update_id, uint64_t fingerprint);
// Parses a whole cache file into an empty index; on failure the index is left
// empty (a damaged magic or version leaves it untouched).
bool library_cache_parse(std::string_view bytes, Index& index, uint32_t& update_id, uint64_t& fingerprint);
bool library_cache_read(const std::string& path, Index& index, uint32_t& update_id, uint64_t& fingerprint);

}  // namespace library
