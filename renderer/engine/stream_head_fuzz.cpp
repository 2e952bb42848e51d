// libFuzzer target: a server's answer to the stream reader. The head is cut
// out as the reader does (at most kNetHeadBytes - 1 bytes up to the blank
// line), its fields are read with the helpers and buffer sizes the reader and
// the pipeline use, a redirect target becomes the next request, and the bytes
// after the head go through the de-chunking in pieces of varying size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "renderer/engine/stream_reader.h"

namespace {

void read_number_fields(const char* head) {
  char value[128];
  if (header_value(head, "Content-Length", value, sizeof value)) (void)strtoull(value, nullptr, 10);
  if (header_value(head, "Content-Range", value, sizeof value)) {
    if (strncmp(value, "bytes ", 6) == 0) (void)strtoull(value + 6, nullptr, 10);
    const char* slash = strchr(value, '/');
    if (slash && slash[1] != '*') (void)strtoull(slash + 1, nullptr, 10);
  }
  char small[32];
  if (header_value(head, "Content-Length", small, sizeof small) && strlen(small) >= sizeof small) __builtin_trap();
  char type[128];
  (void)header_value(head, "Content-Type", type, sizeof type);
  char te[128];
  (void)header_value(head, "Transfer-Encoding", te, sizeof te);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char head[kNetHeadBytes];
  const size_t take = size < kNetHeadBytes - 1 ? size : kNetHeadBytes - 1;
  memcpy(head, data, take);
  head[take] = '\0';
  const char* blank = strstr(head, "\r\n\r\n");
  if (!blank) return 0;  // the reader gives up: no head within its buffer
  const size_t head_len = size_t(blank - head);
  std::vector<uint8_t> body(data + head_len + 4, data + size);
  head[head_len] = '\0';

  const int status = status_code(head);
  read_number_fields(head);
  char location[2048];
  if (status >= 300 && status <= 399 && header_value(head, "Location", location, sizeof location)) {
    (void)url_for_log(location);
    StreamRequest request;
    if (stream_request_make(location, 0, 0, &request) == REQUEST_OK) {
      if (request.text.find("\r\n\r\n") != request.text.size() - 4) __builtin_trap();  // one head, no splitting
    }
    (void)stream_request_make(location, 1000, 1999, &request);
  }

  // Chunked body: pieces of 1, 2, 3, ... bytes, as receives may split it.
  ChunkedBody chunked;
  size_t at = 0;
  for (size_t piece = 1; at < body.size(); ++piece) {
    size_t n = std::min(piece, body.size() - at);
    size_t out = chunked_decode(&chunked, body.data() + at, n);
    if (out > n) __builtin_trap();
    at += n;
  }
  (void)flac_find_frame_header(body.data(), body.size(), 2);
  (void)flac_find_frame_header(body.data(), body.size(), 0);
  return 0;
}
