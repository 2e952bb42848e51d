#pragma once
// Tag readers: Vorbis comments and PICTURE blocks of FLAC, ID3 wherever a
// format carries it, the MP4 item list and the WAV LIST/INFO chunk. Pure
// readers: a damaged file only yields fewer tags.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "server/library/entry.h"

namespace library {

void tags_read(const platform::RandomFile& file, uint32_t kind, uint64_t file_size, TagBlock& block);

void flac_tags_read(const platform::RandomFile& file, uint64_t file_size, TagBlock& block);
void vorbis_comments_parse(const unsigned char* data, size_t length, TagBlock& block);
void mp4_tags_read(const platform::RandomFile& file, uint64_t file_size, TagBlock& block);
// Box scan in the file between from and to; gives the content start and end.
bool mp4_file_find_box(const platform::RandomFile& file, uint64_t from, uint64_t to, const char* type,
                       uint64_t& content, uint64_t& end);
void wav_tags_read(const platform::RandomFile& file, uint64_t file_size, TagBlock& block);
void riff_info_parse(const unsigned char* payload, size_t length, TagBlock& block);

}  // namespace library
