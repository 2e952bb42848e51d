#pragma once
// How tag readers store values: the field-name map, first-text-wins, distinct
// list values, numbers while 0, one picture (front cover preferred), merging
// a side block, ISO-8859-1 text and positioned reads.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "server/library/entry.h"

namespace library {

void tag_block_set(TagBlock& block, std::string name, const std::string& value);
void tag_text_set_first(std::string& field, const std::string& value);
void tag_text_set_first(RareText& field, const std::string& value);
uint32_t tag_number_parse(const std::string& text);
void tag_number_set_first(uint32_t& field, const std::string& text);
// front_taken is the reader's own flag.
void tag_picture_offer(const platform::RandomFile& file, TagBlock& block, bool& front_taken, bool is_front,
                       uint64_t offset, uint64_t length);
void tag_block_fill_missing(TagBlock& into, const TagBlock& from);
// Cuts each text to kTagTextMax bytes (at a character boundary) and
// each list to its first values, at most kTagValuesMax of them and
// no more bytes in all than a text (a first value longer than that is cut as
// a text). Gives the names of the fields that were cut, joined by ", ";
// empty when nothing was.
std::string tag_block_bound(TagBlock& block);
std::string latin1_to_utf8(const char* bytes, size_t length);
bool file_read_at(const platform::RandomFile& file, uint64_t offset, void* buffer, size_t n);

// The 80 names of the ID3v1 genre list.
extern const char* const kId3v1Genres[80];

}  // namespace library
