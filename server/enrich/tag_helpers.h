#pragma once
// Small helpers of the tag writers and readers shared with the library.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace enrich {

// Trims the value; appends it unless empty or already present (byte-equal).
void tag_list_add(std::vector<std::string>& list, const std::string& value);
// Undoes ID3v2 unsynchronisation in place: every 0x00 right after 0xFF goes.
void id3_unsync_decode(std::string& buffer);
// min(n, 65536) bytes at offset x; empty when the read falls short.
std::string file_read_head(const platform::RandomFile& file, uint64_t n, uint64_t x);

}  // namespace enrich
