#pragma once
// Audio header readers (no decoding: a few positioned reads per file) and the
// short format text of a track.

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "server/library/entry.h"

namespace library {

// Opens the file once for the header and the tags; true when the header was
// understood. Tags are read whatever the header reader found.
bool audio_header_read(const std::string& path, uint32_t kind, uint64_t file_size, AudioProps& props,
                       TagBlock& tags);
// The same on a file already open.
bool audio_header_read_open(const platform::RandomFile& file, uint32_t kind, uint64_t file_size,
                            AudioProps& props, TagBlock& tags);

bool wav_header_read(const platform::RandomFile& f, uint64_t size, AudioProps& p);
bool flac_header_read(const platform::RandomFile& f, uint64_t size, AudioProps& p);
bool aiff_header_read(const platform::RandomFile& f, uint64_t size, AudioProps& p);
bool dsf_header_read(const platform::RandomFile& f, uint64_t size, AudioProps& p);
bool dsdiff_header_read(const platform::RandomFile& f, uint64_t size, AudioProps& p);
bool mp3_header_read(const platform::RandomFile& f, uint64_t size, AudioProps& p);
bool mp4_header_read(const platform::RandomFile& f, uint64_t size, AudioProps& p);

uint64_t id3v2_tag_size(const platform::RandomFile& f);
// Box search in memory; payload start and box end as offsets into [begin, end).
bool mp4_find_box(const unsigned char* begin, const unsigned char* end, const char* type,
                  const unsigned char*& payload, const unsigned char*& box_end);

std::string format_text(const LibraryEntry& entry);

}  // namespace library
