// The stream reader's pure parts: the request it sends, the head fields it
// reads, the chunked body framing, the FLAC frame search and the log form of a
// URL. No state, no network.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "renderer/engine/stream_reader.h"

namespace {

// The table is filled once under call_once, so the first callers may race on different threads.
// Each entry is the CRC-8 of one byte, high bit first with polynomial 0x07: index 1 shifts up to
// 0x80, then folds to 0x07.
const uint8_t* crc8_table() {
  static uint8_t table[256];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 256; ++i) {
      uint8_t c = static_cast<uint8_t>(i);
      for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
      table[i] = c;
    }
  });
  return table;
}

}  // namespace

// A text that ends before the prefix does is no match, so after true the caller may index
// text[strlen(prefix)]. An empty prefix matches any text.
bool starts_with_ci(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    unsigned char a = static_cast<unsigned char>(*text);
    unsigned char b = static_cast<unsigned char>(*prefix);
    if (!a) return false;
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

bool header_value(const char* head, const char* name, char* buf, size_t size) {
  if (!head || !name || !buf || size == 0) return false;
  size_t name_len = strlen(name);
  const char* line = head;
  while (*line) {
    // The colon must follow the name directly, so "Content" does not match a "Content-Length"
    // line. The first matching line wins, and an empty value still returns true.
    if (starts_with_ci(line, name) && line[name_len] == ':') {
      const char* v = line + name_len + 1;
      while (*v == ' ' || *v == '\t') ++v;
      size_t n = 0;
      while (v[n] && v[n] != '\r' && v[n] != '\n') ++n;
      if (n > size - 1) n = size - 1;
      memcpy(buf, v, n);
      buf[n] = '\0';
      return true;
    }
    const char* eol = strchr(line, '\n');
    if (!eol) break;
    line = eol + 1;
  }
  return false;
}

// For "HTTP/1.0 206 Partial Content" atoi starts behind the first space and stops at the next one,
// giving 206.
int status_code(const char* head) {
  const char* space = head ? strchr(head, ' ') : nullptr;
  return space ? atoi(space + 1) : 0;
}

// The result is reset first and then filled step by step, so after a failure *out may hold some
// fields; use it only on REQUEST_OK.
int stream_request_make(const char* url, uint64_t first_byte, uint64_t last_byte, StreamRequest* out) {
  *out = StreamRequest{};
  const char* rest;
  if (starts_with_ci(url, "http://")) {
    rest = url + 7;
  } else if (starts_with_ci(url, "https://")) {
    rest = url + 8;
    out->https = true;
  } else {
    return REQUEST_MALFORMED;
  }
  size_t auth_len = strcspn(rest, "/?");
  if (auth_len < 1 || auth_len > 255) return REQUEST_MALFORMED;
  std::string authority(rest, auth_len);
  for (unsigned char b : authority)
    if (b <= 0x20 || b >= 0x7F) return REQUEST_MALFORMED;  // would reach the Host header
  uint16_t default_port = out->https ? 443 : 80;
  out->port = default_port;
  size_t colon = authority.find(':');
  out->host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    std::string digits = authority.substr(colon + 1);
    unsigned long port = 0;
    for (char c : digits) {
      // Testing the port before each multiplication keeps it below 655360 however many digits
      // follow. The check behind the loop catches an excess from the last digit, such as 70000,
      // and the 0 that an empty "host:" leaves.
      if (c < '0' || c > '9' || port > 65535) return REQUEST_MALFORMED;
      port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535) return REQUEST_MALFORMED;
    out->port = static_cast<uint16_t>(port);
  }
  if (out->host.empty()) return REQUEST_MALFORMED;
  const char* p = rest + auth_len;
  std::string path;
  if (*p == '\0') path = "/";
  if (*p == '?') path = "/";
  for (; *p; ++p) {
    // One byte can grow to three characters, so the room is checked before each append; the path
    // ends at 2046 characters at most. A "%" passes unchanged, so escapes already in the URL are
    // not escaped twice.
    if (path.size() + 4 > 2047) return REQUEST_MALFORMED;
    const unsigned char b = static_cast<unsigned char>(*p);
    // Every byte a request line cannot carry as it is goes escaped: a CR or LF
    // would end the line and let the URL write headers of its own.
    if (b <= 0x20 || b >= 0x7F || strchr("\"<>\\^`{|}", b)) {
      static const char kHex[] = "0123456789ABCDEF";
      path += '%';
      path += kHex[b >> 4];
      path += kHex[b & 15];
    } else {
      path += *p;
    }
  }
  out->host_header = out->host;
  if (out->port != default_port) out->host_header += ":" + std::to_string(out->port);
  char range[80] = "";
  // A last byte of 0 means to the end, and with both values 0 no Range line is sent, so the whole
  // resource is asked for.
  if (last_byte)
    snprintf(range, sizeof range, "Range: bytes=%" PRIu64 "-%" PRIu64 "\r\n", first_byte, last_byte);
  else if (first_byte)
    snprintf(range, sizeof range, "Range: bytes=%" PRIu64 "-\r\n", first_byte);
  out->text = "GET " + path + " HTTP/1.0\r\nHost: " + out->host_header +
              "\r\nUser-Agent: Tavrin/0.8.1.2\r\nAccept: */*\r\n" + range + "Connection: close\r\n\r\n";
  if (out->text.empty() || out->text.size() > 4094) return REQUEST_TOO_LONG;
  return REQUEST_OK;
}

std::string url_for_log(const char* url) {
  if (!url) return std::string();
  return std::string(url, strcspn(url, "?#"));
}

bool is_file_url(const char* url) { return url && starts_with_ci(url, "file:"); }

long flac_find_frame_header(const uint8_t* d, size_t len, unsigned channels) {
  // The longest header is 4 fixed bytes, 7 of number, 2 of block size, 2 of sample rate and the
  // CRC, 16 in all. With 17 bytes required at each offset, no read below passes the end.
  if (len < 17) return -1;
  const uint8_t* crc = crc8_table();
  for (size_t i = 0; i + 17 <= len; ++i) {
    const uint8_t* h = d + i;
    // The sync code ends in a bit that tells fixed (F8) from variable (F9) block size. Audio data
    // can contain the same two bytes, hence the further checks.
    if (h[0] != 0xFF || (h[1] != 0xF8 && h[1] != 0xF9)) continue;
    unsigned block_code = h[2] >> 4, rate_code = h[2] & 15;
    if (block_code == 0 || rate_code == 15) continue;
    unsigned channel_code = h[3] >> 4, size_code = (h[3] >> 1) & 7;
    if (channel_code >= 11 || size_code == 3 || (h[3] & 1)) continue;
    // Channel codes 0 to 7 mean code + 1 channels; 8 to 10 are the stereo difference modes, so
    // they count as 2.
    if (channels && (channel_code >= 8 ? 2u : channel_code + 1) != channels) continue;
    // UTF-8 style frame or sample number.
    unsigned lead = h[4];
    size_t number_len;
    if (lead < 0x80) number_len = 1;
    else if ((lead & 0xE0) == 0xC0) number_len = 2;
    else if ((lead & 0xF0) == 0xE0) number_len = 3;
    else if ((lead & 0xF8) == 0xF0) number_len = 4;
    else if ((lead & 0xFC) == 0xF8) number_len = 5;
    else if ((lead & 0xFE) == 0xFC) number_len = 6;
    else if (lead == 0xFE) number_len = 7;
    else continue;
    bool ok = true;
    for (size_t k = 1; k < number_len; ++k)
      if ((h[4 + k] & 0xC0) != 0x80) ok = false;
    if (!ok) continue;
    size_t n = 4 + number_len;
    // Some codes place the real value behind the number. With a one-byte number, block code 7 and
    // rate code 12, n is 4 + 1 + 2 + 1 = 8 and the CRC is at h[8].
    if (block_code == 6) n += 1;
    else if (block_code == 7) n += 2;
    if (rate_code == 12) n += 1;
    else if (rate_code == 13 || rate_code == 14) n += 2;
    uint8_t c = 0;
    for (size_t k = 0; k < n; ++k) c = crc[c ^ h[k]];
    if (c == h[n]) return static_cast<long>(i);
  }
  return -1;
}

// The phase and the remaining count live in c, so the input may be split at any byte between
// calls. "5\r\nhello\r\n0\r\n\r\n" returns 5 with "hello" moved to the front. Body bytes decoded
// before bad framing are still returned, so the caller has to look at the phase too.
size_t chunked_decode(ChunkedBody* c, uint8_t* data, size_t n) {
  size_t out = 0;
  for (size_t i = 0; i < n && c->phase != ChunkedBody::DONE && c->phase != ChunkedBody::BAD;) {
    uint8_t b = data[i];
    switch (c->phase) {
      case ChunkedBody::SIZE: {
        int digit = (b >= '0' && b <= '9') ? b - '0' : (b >= 'a' && b <= 'f') ? b - 'a' + 10 : (b >= 'A' && b <= 'F') ? b - 'A' + 10 : -1;
        if (digit >= 0) {
          // A further hex digit would push the top four bits out of the 64-bit count.
          if (c->left >> 60) {
            c->phase = ChunkedBody::BAD;
            break;
          }
          c->left = c->left * 16 + static_cast<uint64_t>(digit);
          c->size_digits = true;
        } else if (b == ';' || b == ' ' || b == '\t') {
          c->phase = c->size_digits ? ChunkedBody::SIZE_EXT : ChunkedBody::BAD;
        } else if (b == '\r') {
          // Without the digit check an empty size line would count as size 0 and end the body
          // early.
          c->phase = c->size_digits ? ChunkedBody::SIZE_LF : ChunkedBody::BAD;
        } else {
          c->phase = ChunkedBody::BAD;
        }
        ++i;
        break;
      }
      case ChunkedBody::SIZE_EXT:
        if (b == '\r') c->phase = ChunkedBody::SIZE_LF;
        ++i;
        break;
      case ChunkedBody::SIZE_LF:
        if (b != '\n') {
          c->phase = ChunkedBody::BAD;
        } else if (c->left == 0) {
          c->phase = ChunkedBody::TRAILER;
          c->trailer_empty = true;
        } else {
          c->phase = ChunkedBody::DATA;
        }
        ++i;
        break;
      case ChunkedBody::DATA: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(c->left, n - i));
        // Output never overtakes input, but the two ranges can overlap, so this must be memmove.
        memmove(data + out, data + i, take);
        out += take;
        i += take;
        c->left -= take;
        if (c->left == 0) c->phase = ChunkedBody::DATA_CR;
        break;
      }
      case ChunkedBody::DATA_CR:
        c->phase = b == '\r' ? ChunkedBody::DATA_LF : ChunkedBody::BAD;
        ++i;
        break;
      case ChunkedBody::DATA_LF:
        if (b == '\n') {
          c->phase = ChunkedBody::SIZE;
          c->size_digits = false;
          c->left = 0;
        } else {
          c->phase = ChunkedBody::BAD;
        }
        ++i;
        break;
      case ChunkedBody::TRAILER:
        // trailer_empty tells the blank line that ends the body from the end of a trailer field,
        // after which another line is read.
        if (b == '\r') c->phase = ChunkedBody::TRAILER_LF;
        else c->trailer_empty = false;
        ++i;
        break;
      case ChunkedBody::TRAILER_LF:
        if (b != '\n') {
          c->phase = ChunkedBody::BAD;
        } else if (c->trailer_empty) {
          c->phase = ChunkedBody::DONE;
        } else {
          c->phase = ChunkedBody::TRAILER;
          c->trailer_empty = true;
        }
        ++i;
        break;
      default:
        ++i;
        break;
    }
  }
  return out;
}
