#pragma once
// Small helpers of the tag readers: value bounds, ID3 unsynchronisation and
// bounded positioned reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace library {

// What one file's tags may keep: the bytes of a text and the values of a
// field. Beyond them a broken or hostile file grows every answer that lists
// the track (and each value added costs a search of those before it).
constexpr size_t kTagTextMax = 64 * 1024;
constexpr size_t kTagValuesMax = 256;

// Trims the value; appends it unless empty or already present (byte-equal),
// or the list holds more than kTagValuesMax values already: one value past
// the bound is kept so that the bound can tell the field had more.
void tag_list_add(std::vector<std::string>& list, const std::string& value);
// Undoes ID3v2 unsynchronisation in place: every 0x00 right after 0xFF goes.
void id3_unsync_decode(std::string& buffer);
// min(n, 65536) bytes at offset x; empty when the read falls short.
std::string file_read_head(const platform::RandomFile& file, uint64_t n, uint64_t x);

}  // namespace library
