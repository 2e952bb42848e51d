/*
 * Declares the tag reading that fills a TagBlock. Two functions take a file and its size, one
 * takes an ID3v2 frame already in memory, and the rest turn tag bytes or text into strings.
 */
#pragma once
// ID3v2 (2.2, 2.3, 2.4) and ID3v1 tags.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "server/library/entry.h"

namespace library {

void id3v2_read(const platform::RandomFile& file, uint64_t tag_offset, uint64_t file_size, TagBlock& block);
void id3v2_text_frame(TagBlock& block, const std::string& frame_id, const std::string& data);
std::string id3_utf16_text(const char* bytes, size_t length, bool big_endian);
std::vector<std::string> tag_text_split(const std::string& text);
std::string id3_genre_text(const std::string& text);
void id3v1_read(const platform::RandomFile& file, uint64_t file_size, TagBlock& block);

}  // namespace library
