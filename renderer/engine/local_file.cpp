/*
 * Turns a "file:" URL into a checked path and reads byte ranges through it. file_url_to_path
 * strips the scheme and host, refuses what can't name a local absolute path, and only then
 * decodes; it writes *path on success alone. local_read_range builds on it and closes its
 * descriptor whether or not all bytes arrived.
 */
#include "renderer/engine/local_file.h"

#include <algorithm>
#include <cstring>

#include "common/utf8.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "renderer/engine/stream_reader.h"

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool file_url_to_path(const char* url, std::string* path, const char** reason) {
  *reason = "not a local file URL";
  if (!is_file_url(url)) return false;
  const char* p = url + 5;
  if (p[0] == '/' && p[1] == '/') {
    p += 2;
    if (starts_with_ci(p, "localhost/")) {
      // Nine of the ten characters, so that p stays on the slash that begins the path.
      p += 9;
    } else if (*p != '/') {
      *reason = "file URLs that name another host are not supported";
      return false;
    }
  }
  if (*p != '/') {
    *reason = "not an absolute path";
    return false;
  }
  // "/C:/..." or "/C|/..." is a Windows drive path.
  if (((p[1] >= 'A' && p[1] <= 'Z') || (p[1] >= 'a' && p[1] <= 'z')) && (p[2] == ':' || p[2] == '|')) {
    *reason = "a drive letter is no path on this system";
    return false;
  }
  std::string out;
  for (; *p && *p != '?' && *p != '#'; ++p) {
    // A "%" without two hex digits stays as it is, so "100%.flac" survives. At the end of the
    // string hex returns -1 for the terminator, and && stops before anything behind it is read.
    if (*p == '%' && hex(p[1]) >= 0 && hex(p[2]) >= 0) {
      char c = char(hex(p[1]) << 4 | hex(p[2]));
      if (c == 0) {
        *reason = "an escaped zero byte in the path";
        return false;
      }
      out.push_back(c);
      p += 2;
    } else {
      out.push_back(*p);
    }
  }
  if (!utf8_valid(out)) {
    *reason = "the path is not valid UTF-8";
    return false;
  }
  *path = out;
  *reason = nullptr;
  return true;
}

bool local_read_range(const char* url, uint64_t offset, uint64_t length, uint8_t* buffer) {
  std::string path;
  const char* reason = nullptr;
  if (!file_url_to_path(url, &path, &reason)) return false;
  int fd = platform::file_open_regular(path);
  if (fd < 0) return false;
  uint64_t done = 0;
  while (done < length) {
    size_t piece = size_t(std::min<uint64_t>(length - done, 1 << 20));
    long r = platform::file_read_some_at(fd, offset + done, buffer + done, piece);
    if (r <= 0) break;
    done += uint64_t(r);
  }
  platform::fd_close(&fd);
  return done == length;
}
