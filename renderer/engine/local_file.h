#pragma once
// Local "file:" URLs: the URL as a POSIX path, and a byte range read of a
// local file (the MP4 decoder's index behind the audio).

#include <cstddef>
#include <cstdint>
#include <string>

// "file:///abs/path" or "file://localhost/abs/path" (scheme and host in any
// case) → the absolute path, percent escapes decoded, cut at "?" or "#".
// False with a reason for a drive letter, another host, a relative path, an
// escape that decodes to a zero byte, or invalid UTF-8.
bool file_url_to_path(const char* url, std::string* path, const char** reason);

// Reads exactly length bytes at offset of the file the URL names; false when
// any is missing.
bool local_read_range(const char* url, uint64_t offset, uint64_t length, uint8_t* buffer);
