/*
 * Checks the HTTP stream reader in two layers: pure helpers for requests, headers, chunks and FLAC
 * frames are called directly, then whole streams are fetched from a scripted server on 127.0.0.1.
 * In a typical stream test a handler sends a canned answer, open_stream starts the request,
 * accept_when_held lets the held head through and drain empties Buffer1; the end code, the
 * recorded requests and the log are then compared. Stream state is shared with the reader, so the
 * fixture reads it under Buffer1.lock. The last tests repeat this over TLS with certificates made
 * at run time.
 */
#include "renderer/engine/stream_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "renderer/engine/engine_test_support.h"

namespace {

using engine_test::body_of;
using engine_test::Conn;
using engine_test::LogCapture;
using engine_test::range_from;
using engine_test::ScriptServer;
using engine_test::TempDir;
using engine_test::wait_until;

// ---- pure parts ------------------------------------------------------------

TEST(StreamRequest, BuildsTheGetExactly) {
  struct Case {
    const char* url;
    // With both at 0 the request has no Range line. A first of 5000 with last 0 gives the open
    // range "bytes=5000-", while 0 and 999 give "bytes=0-999", so a last of 0 means no upper end.
    uint64_t first, last;
    int result;
    const char* text;  // expected request (when OK)
  };
  // The port appears in the Host line unless it is the default of the URL's own scheme: 443 is
  // dropped for https and 80 for http, but https with port 80 keeps ":80". A URL without a path
  // still asks for "/", also when a query follows the host directly. The case with 10000000000
  // needs more than 32 bits, so it catches a narrowed offset.
  const Case cases[] = {
      {"HTTP://Music.example:8080/my music/a b.flac?x=1 2", 0, 0, REQUEST_OK,
       "GET /my%20music/a%20b.flac?x=1%202 HTTP/1.0\r\nHost: Music.example:8080\r\nUser-Agent: Tavrin/0.8.1.2\r\n"
       "Accept: */*\r\nConnection: close\r\n\r\n"},
      {"https://host.example:443/t.flac", 0, 0, REQUEST_OK,
       "GET /t.flac HTTP/1.0\r\nHost: host.example\r\nUser-Agent: Tavrin/0.8.1.2\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"http://host.example:80", 0, 0, REQUEST_OK,
       "GET / HTTP/1.0\r\nHost: host.example\r\nUser-Agent: Tavrin/0.8.1.2\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"http://host.example?id=7", 0, 0, REQUEST_OK,
       "GET /?id=7 HTTP/1.0\r\nHost: host.example\r\nUser-Agent: Tavrin/0.8.1.2\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"https://h.example:80/x", 0, 0, REQUEST_OK,
       "GET /x HTTP/1.0\r\nHost: h.example:80\r\nUser-Agent: Tavrin/0.8.1.2\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"http://h/x", 5000, 0, REQUEST_OK,
       "GET /x HTTP/1.0\r\nHost: h\r\nUser-Agent: Tavrin/0.8.1.2\r\nAccept: */*\r\nRange: bytes=5000-\r\n"
       "Connection: close\r\n\r\n"},
      {"http://h/x", 0, 999, REQUEST_OK,
       "GET /x HTTP/1.0\r\nHost: h\r\nUser-Agent: Tavrin/0.8.1.2\r\nAccept: */*\r\nRange: bytes=0-999\r\n"
       "Connection: close\r\n\r\n"},
      {"http://h/x", 10000000000ull, 20000000000ull, REQUEST_OK,
       "GET /x HTTP/1.0\r\nHost: h\r\nUser-Agent: Tavrin/0.8.1.2\r\nAccept: */*\r\n"
       "Range: bytes=10000000000-20000000000\r\nConnection: close\r\n\r\n"},
      {"ftp://h/x", 0, 0, REQUEST_MALFORMED, nullptr},
      {"file:///C:/x.flac", 0, 0, REQUEST_MALFORMED, nullptr},
      {"http:///x", 0, 0, REQUEST_MALFORMED, nullptr},
      {"http://:8080/x", 0, 0, REQUEST_MALFORMED, nullptr},
      {"http://h:0/x", 0, 0, REQUEST_MALFORMED, nullptr},
      {"http://h:/x", 0, 0, REQUEST_MALFORMED, nullptr},
      {"http://h:99999/x", 0, 0, REQUEST_MALFORMED, nullptr},
      {"http://h:80x/x", 0, 0, REQUEST_MALFORMED, nullptr},
  };
  for (const Case& c : cases) {
    StreamRequest rq;
    int r = stream_request_make(c.url, c.first, c.last, &rq);
    EXPECT_EQ(r, c.result) << c.url;
    // A refused URL has no expected text (nullptr), so the text is compared only when both the
    // expected and the actual result are REQUEST_OK.
    if (c.result == REQUEST_OK && r == REQUEST_OK) {
      EXPECT_EQ(rq.text, c.text) << c.url;
    }
  }
}

// Hostile URLs: nothing may end the request line or reach the headers.
TEST(StreamRequest, EscapesWhatARequestLineCannotCarry) {
  struct Case {
    // A std::string, since the cases are assembled from control and non-ASCII bytes; c_str() hands
    // them on, which works as long as no case holds a NUL byte.
    std::string url;
    int result;
    const char* line;  // the request line (when OK)
  };
  // Bytes that cannot stand in a request line become %XX in the path and query, so CR LF turns
  // into %0D%0A. An escape already present stays as it is: "%0D" does not become "%250D". The host
  // is not escaped at all, so a blank, tab or line break there makes the whole URL malformed.
  const Case cases[] = {
      {"http://h/a\r\nX-Injected: 1\r\n\r\nGET /b", REQUEST_OK, "GET /a%0D%0AX-Injected:%201%0D%0A%0D%0AGET%20/b HTTP/1.0"},
      {"http://h/a?t=1\nHost: evil", REQUEST_OK, "GET /a?t=1%0AHost:%20evil HTTP/1.0"},
      {"http://h/\x01\x1f\x7f\t", REQUEST_OK, "GET /%01%1F%7F%09 HTTP/1.0"},
      {"http://h/caf\xc3\xa9 \"<>\\^`{|}", REQUEST_OK, "GET /caf%C3%A9%20%22%3C%3E%5C%5E%60%7B%7C%7D HTTP/1.0"},
      {"http://h/a%0D%0Ab?x=%20&y=~!$'()*+,;=:@", REQUEST_OK, "GET /a%0D%0Ab?x=%20&y=~!$'()*+,;=:@ HTTP/1.0"},
      {"http://h\r\nX: y/a", REQUEST_MALFORMED, nullptr},
      {"http://h x/a", REQUEST_MALFORMED, nullptr},
      {"http://h\t:80/a", REQUEST_MALFORMED, nullptr},
  };
  for (const Case& c : cases) {
    StreamRequest rq;
    int r = stream_request_make(c.url.c_str(), 0, 0, &rq);
    EXPECT_EQ(r, c.result) << c.url;
    if (c.result != REQUEST_OK || r != REQUEST_OK) continue;
    // Everything up to the first CR LF is the request line; the header lines after it are covered
    // by the count of line breaks below.
    EXPECT_EQ(rq.text.substr(0, rq.text.find("\r\n")), c.line) << c.url;
    EXPECT_EQ(rq.text.find("\nX-Injected"), std::string::npos);
    // Exactly the fixed header lines: no line break came from the URL.
    size_t breaks = 0;
    // Stepping by 2 moves past the CR LF just found, so the closing "\r\n\r\n" counts as two
    // breaks.
    for (size_t at = rq.text.find("\r\n"); at != std::string::npos; at = rq.text.find("\r\n", at + 2)) ++breaks;
    // Six breaks: one each after the request line, Host, User-Agent, Accept and Connection, and
    // one for the blank line. There is no Range line here because first and last are both 0.
    EXPECT_EQ(breaks, 6u) << c.url;
  }
}

TEST(StreamRequest, LimitsOfAuthorityPathAndRequest) {
  StreamRequest rq;
  // 255 characters is the longest host accepted; the next check adds one more 'h' and expects a
  // refusal.
  std::string host255(255, 'h');
  EXPECT_EQ(stream_request_make(("http://" + host255 + "/x").c_str(), 0, 0, &rq), REQUEST_OK);
  EXPECT_EQ(stream_request_make(("http://" + host255 + "h/x").c_str(), 0, 0, &rq), REQUEST_MALFORMED);
  // The path may take 2047 characters with room for one more escape.
  std::string path(2043, 'p');
  EXPECT_EQ(stream_request_make(("http://h/" + path.substr(1)).c_str(), 0, 0, &rq), REQUEST_OK);
  // With its leading slash this path has 2044 characters, and 2044 plus a three-character escape
  // is exactly 2047. One more 'p' makes 2045, which leaves no room for the escape and is refused
  // even though no character here needs one.
  EXPECT_EQ(stream_request_make(("http://h/" + path).c_str(), 0, 0, &rq), REQUEST_OK);
  EXPECT_EQ(stream_request_make(("http://h/" + path + "p").c_str(), 0, 0, &rq), REQUEST_MALFORMED);
  // 2000 blanks become 6000 characters: far too long for the path.
  EXPECT_EQ(stream_request_make(("http://h/" + std::string(2000, ' ')).c_str(), 0, 0, &rq), REQUEST_MALFORMED);
  // A long path and a long host stay below the request limit of 4094.
  EXPECT_EQ(stream_request_make(("http://" + host255.substr(0, 250) + ":8080/" + path).c_str(), 1, 2, &rq), REQUEST_OK);
  EXPECT_LE(rq.text.size(), 4094u);
}

TEST(StreamHead, HeaderValueAndStatusCode) {
  // The head ends without a line break after Location, so the last header has to be found by the
  // end of the string. X-Content-Length carries 99 to catch a search that matches a name in the
  // middle of a line.
  const char* head =
      "HTTP/1.1 206 Partial Content\r\nContent-Type:\taudio/flac; x=1\r\ncontent-length:  10\r\n"
      "Content-Range: bytes 5-14/100\r\nX-Content-Length: 99\r\nLocation:   http://a/b?c";
  struct Case {
    const char* name;
    bool found;
    const char* value;
    size_t size;
  };
  const Case cases[] = {
      {"Content-Type", true, "audio/flac; x=1", 128},
      {"Content-Length", true, "10", 32},
      {"CONTENT-RANGE", true, "bytes 5-14/100", 64},
      {"Location", true, "http://a/b?c", 64},
      {"Location", true, "http://", 8},
      {"Length", false, "", 8},
      {"Content", false, "", 8},
      {"Range", false, "", 8},
  };
  for (const Case& c : cases) {
    char buf[128] = "untouched";
    bool found = header_value(head, c.name, buf, c.size);
    EXPECT_EQ(found, c.found) << c.name;
    if (c.found) {
      EXPECT_STREQ(buf, c.value) << c.name;
    }
  }
  EXPECT_EQ(status_code(head), 206);
  EXPECT_EQ(status_code("HTTP/1.0 404 Not Found"), 404);
  EXPECT_EQ(status_code("HTTP/1.1 200 OK"), 200);
  // Text that is not a status line gives 0, which cannot be mistaken for a real HTTP status.
  EXPECT_EQ(status_code("garbage"), 0);
}

TEST(StreamLog, UrlsAreLoggedWithoutTheirQuery) {
  // The cut is made at the first '?' or '#', whichever comes first, so tokens in a query or
  // fragment stay out of the log.
  EXPECT_EQ(url_for_log("https://stream.example/track/1.flac?token=abc&sig=def"), "https://stream.example/track/1.flac");
  EXPECT_EQ(url_for_log("http://h/a#frag?x"), "http://h/a");
  EXPECT_EQ(url_for_log("http://h/a"), "http://h/a");
  EXPECT_EQ(url_for_log("http://h?x"), "http://h");
}

TEST(StreamFile, FileUrlsAreRecognised) {
  EXPECT_TRUE(is_file_url("file:///C:/Music/a.flac"));
  EXPECT_TRUE(is_file_url("FILE://server/share/a.flac"));
  // "file:" counts only at the start of the URL, in either case of letters. "fil" is shorter than
  // the prefix and must be refused without a match on its first three letters.
  EXPECT_FALSE(is_file_url("http://h/file:"));
  EXPECT_FALSE(is_file_url("fil"));
}

// Feeds the wire text to one decoder in pieces of the given size. chunked_decode works in place:
// it moves the body bytes to the front of the piece and returns their number, so only the first n
// bytes are kept. The decoder object lives across the pieces, because a size line or a CR LF may
// be split between two of them.
std::string dechunk(const std::string& wire, size_t piece, ChunkedBody::Phase* end_phase) {
  ChunkedBody c;
  std::string out;
  for (size_t at = 0; at < wire.size(); at += piece) {
    std::string part = wire.substr(at, piece);
    size_t n = chunked_decode(&c, reinterpret_cast<uint8_t*>(part.data()), part.size());
    out.append(part.data(), n);
  }
  *end_phase = c.phase;
  return out;
}

TEST(StreamChunked, DecodesInAnyPieces) {
  struct Case {
    std::string wire;
    std::string body;
    ChunkedBody::Phase phase;
  };
  // The phase tells where the input stopped: SIZE when a new size line is due, DATA inside a
  // chunk, DONE after the zero chunk and its trailer, BAD on a broken size or a missing line
  // break. Sizes are hexadecimal, so "A" means 10 bytes, and the text after ';' is ignored. Body
  // bytes decoded ahead of an error are still delivered, as "3\r\nabcX" shows.
  const Case cases[] = {
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", ChunkedBody::DONE},
      {"A;name=value\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789", ChunkedBody::DONE},
      {"3\r\nabc\r\n", "abc", ChunkedBody::SIZE},
      {"4\r\nab", "ab", ChunkedBody::DATA},
      {"z\r\n", "", ChunkedBody::BAD},
      {"3\r\nabcX", "abc", ChunkedBody::BAD},
      {"\r\n", "", ChunkedBody::BAD},
  };
  for (const Case& c : cases) {
    // A piece of 1 splits every line break and 2 and 7 split at shifting places, while 4096 passes
    // each wire text in one call. Body and phase must come out the same each time.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
      ChunkedBody::Phase phase;
      EXPECT_EQ(dechunk(c.wire, piece, &phase), c.body) << c.wire << " piece " << piece;
      EXPECT_EQ(phase, c.phase) << c.wire << " piece " << piece;
    }
  }
}

// A FLAC frame header: sync, block size code 12 (4096... via code), rate code 9
// (44.1 kHz), stereo (channel code 1), 16 bits, frame number 0, CRC-8.
std::vector<uint8_t> flac_header(uint8_t channel_code, uint8_t frame_number_lead) {
  // The fourth byte holds the channel code in the upper half and the sample size code 4 (16 bits)
  // shifted left by one. Channel code 1 gives 0x18, and code 10 gives 0xA8.
  std::vector<uint8_t> h = {0xFF, 0xF8, 0xC9, static_cast<uint8_t>((channel_code << 4) | (4 << 1)), frame_number_lead};
  uint8_t crc = 0;
  for (uint8_t b : h) {
    crc ^= b;
    // CRC-8 with polynomial 0x07 and start value 0, highest bit first, over the five bytes before
    // it. The search accepts a header only when this sixth byte fits.
    for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  h.push_back(crc);
  return h;
}

TEST(StreamFlacAlign, FindsTheFirstWholeFrameHeader) {
  std::vector<uint8_t> data(100, 0x11);
  // A false sync first (bad CRC), then a real header at 40.
  data[10] = 0xFF;
  data[11] = 0xF8;
  data[12] = 0xC9;
  data[13] = 0x18;
  data[14] = 0x00;
  data[15] = 0x00;
  std::vector<uint8_t> h = flac_header(1, 0x00);
  std::copy(h.begin(), h.end(), data.begin() + 40);
  // A channel count of 0 accepts whatever the header says, while 1 or 2 must agree with it. The
  // header here is stereo, so asking for 1 finds nothing.
  EXPECT_EQ(flac_find_frame_header(data.data(), data.size(), 0), 40);
  EXPECT_EQ(flac_find_frame_header(data.data(), data.size(), 2), 40);
  EXPECT_EQ(flac_find_frame_header(data.data(), data.size(), 1), -1);
  // The header must start no later than 17 bytes before the end.
  EXPECT_EQ(flac_find_frame_header(data.data(), 57, 2), 40);
  EXPECT_EQ(flac_find_frame_header(data.data(), 56, 2), -1);
  // A continuation byte as the frame number's lead is no header.
  std::vector<uint8_t> bad = flac_header(1, 0x80);
  // The padding to 40 bytes allows starts up to 23, so the header at 0 is turned down for its
  // frame number and not for lack of data.
  bad.resize(40, 0);
  EXPECT_EQ(flac_find_frame_header(bad.data(), bad.size(), 0), -1);
  // Mid/side (code 10) counts as two channels.
  std::vector<uint8_t> ms = flac_header(10, 0x00);
  ms.resize(40, 0);
  EXPECT_EQ(flac_find_frame_header(ms.data(), ms.size(), 2), 0);
}

// Compares bodies without printing them: sizes and the first differing byte.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  // If one string is the beginning of the other, the reported position is the length of the
  // shorter one.
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << i;
}

// ---- reader fixture --------------------------------------------------------

class StreamReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { start(1 << 20); }
  // Runs after the test's local servers have been destroyed, since those live in the test body.
  // The time limits and the loopback switch are set back here because a test may have changed them
  // and the next one runs in the same process.
  void TearDown() override {
    EXPECT_TRUE(net_shutdown());
    net_set_time_limits(10000, 30000);
    net_set_loopback_open(false);
  }

  void start(uint64_t ring_bytes) {
    // Points ProgramData at the temporary folder before net_init, so settings are looked up there
    // and not in those of the machine running the test.
    setenv("ProgramData", data_.path().c_str(), 1);
    net_set_tls_verify(false);
    net_set_loopback_open(true);  // the scripted servers listen on 127.0.0.1
    ASSERT_EQ(net_init(2, ring_bytes), 1);
  }
  // Gives a test a ring of another size. The ring size is passed to net_init, so the reader that
  // SetUp started has to be shut down first.
  void restart(uint64_t ring_bytes) {
    ASSERT_TRUE(net_shutdown());
    start(ring_bytes);
  }

  // Takes the lock for a single read; the state may change as soon as it is released. Tests
  // therefore wait for a state with wait_until, or look at one that can no longer change by
  // itself.
  uint32_t state() {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    return net_stream().state;
  }
  uint32_t code() {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    return net_stream().code;
  }
  std::string head() {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    // Copies the bytes while the lock is held, so the caller's string does not change with the
    // stream.
    return std::string(net_stream().head, net_stream().head_len);
  }

  // What the control thread does with an accepted head.
  bool accept_when_held() {
    // Also stops waiting at NET_ENDED, so a stream that fails before its head arrives gives false
    // quickly instead of using up the whole wait.
    if (!wait_until([&] { return state() == NET_HEAD_HELD || state() == NET_ENDED; })) return false;
    {
      std::lock_guard<RingLock> hold(Buffer1.lock);
      // The state is checked again under the lock, as it may have moved on since the wait saw it;
      // only a head that is still held may be switched to NET_FLOWING.
      if (net_stream().state != NET_HEAD_HELD) return false;
      net_stream().state = NET_FLOWING;
    }
    // Wakes the reader after the lock has been released, so it can take the lock at once and see
    // NET_FLOWING.
    net_wake_reader();
    return true;
  }

  // Reads Buffer1 as the decoder does until the stream has ended.
  std::string drain() {
    std::string got;
    uint8_t buf[3000];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      bool ended = false;
      uint64_t n = net_take(buf, sizeof buf, &ended);
      // The bytes are appended before the ended flag is looked at, so data that comes together
      // with the end is not lost.
      got.append(reinterpret_cast<char*>(buf), n);
      if (ended) return got;
      if (n == 0) {
        // The ten seconds count from the start of the drain but are looked at only when nothing
        // was available, so a long stream that keeps delivering is not cut off.
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "stream did not end";
          return got;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  TempDir data_;
  LogCapture log_;
};

TEST_F(StreamReaderTest, PlainBodyArrivesWholeWithTheExactRequest) {
  std::string body = body_of(10000);
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send("HTTP/1.0 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: 10000\r\n\r\n" + body);
  });
  ASSERT_TRUE(open_stream(server.url("/a b.flac?token=secret").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  EXPECT_EQ(status_code(head().c_str()), 200);
  // The stored head stops before the blank line; neither that line nor the body may be part of it.
  EXPECT_EQ(head().find("\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(same_bytes(drain(), body));
  EXPECT_EQ(state(), NET_ENDED);
  EXPECT_EQ(code(), NET_COMPLETE);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "GET /a%20b.flac?token=secret HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nUser-Agent: Tavrin/0.8.1.2\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  std::string text = log_.text();
  // The log shows the path as the caller wrote it, with its blank, and without the query. The
  // request on the wire has the blank as %20 and keeps the query.
  EXPECT_NE(text.find("opening http://127.0.0.1:" + std::to_string(server.port()) + "/a b.flac\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("end of stream (10000 bytes)"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(StreamReaderTest, BrokenBodyIsResumedFromTheByteWhereItStopped) {
  std::string body = body_of(10000);
  ScriptServer server([&](Conn& c, const std::string& request, int index) {
    if (index == 0) {
      // The head promises 10000 bytes, but returning after 5000 ends the connection, so the reader
      // can tell a cut from a normal end.
      c.send("HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + body.substr(0, 5000));
      return;  // cut
    }
    long long from = range_from(request);
    if (from < 0) return;
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-9999/10000\r\n"
           "Content-Length: " + std::to_string(10000 - from) + "\r\n\r\n" + body.substr(static_cast<size_t>(from)));
  });
  ASSERT_TRUE(open_stream(server.url("/t.flac?sig=XYZ").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  EXPECT_TRUE(same_bytes(drain(), body));
  EXPECT_EQ(code(), NET_COMPLETE);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(range_from(requests[0]), -1);
  // The resume is the first request with the Range line in front of the blank line.
  std::string expect = requests[0];
  // A request ends in "\r\n\r\n". Two characters before its end is just ahead of the blank line,
  // so the inserted Range line becomes the last header and the rest stays byte for byte the same.
  expect.insert(expect.size() - 2, "Range: bytes=5000-\r\n");
  EXPECT_EQ(requests[1], expect);
  std::string text = log_.text();
  EXPECT_NE(text.find("the connection ended after 5000 of 10000 bytes (closed by the server) - opening it again "
                      "from byte 5000"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("resumed from byte 5000"), std::string::npos) << text;
  EXPECT_EQ(text.find("XYZ"), std::string::npos) << text;
}

TEST_F(StreamReaderTest, ResumeOfARangedRequestKeepsItsEnd) {
  std::string whole = body_of(20000);
  ScriptServer server([&](Conn& c, const std::string& request, int index) {
    long long from = range_from(request);
    // The requested range covers 8000 bytes, 1000 to 8999. On the resume from is 4000, so the part
    // has 8000 - (4000 - 1000) = 5000 bytes.
    std::string part = whole.substr(static_cast<size_t>(from), 8000 - static_cast<size_t>(from - 1000));
    std::string head = "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                       "-8999/20000\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n";
    c.send(head + (index == 0 ? part.substr(0, 3000) : part));
  });
  ASSERT_TRUE(open_stream(server.url("/x").c_str(), 1000, 8999));
  ASSERT_TRUE(accept_when_held());
  EXPECT_TRUE(same_bytes(drain(), whole.substr(1000, 8000)));
  EXPECT_EQ(code(), NET_COMPLETE);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\r\nRange: bytes=1000-8999\r\n"), std::string::npos);
  // The first connection delivered 3000 bytes from offset 1000, so the resume starts at 4000 in
  // the file, not at 3000. The new Range line replaces the old one; a request with both would be
  // ambiguous.
  EXPECT_NE(requests[1].find("\r\nRange: bytes=4000-8999\r\n\r\n"), std::string::npos) << requests[1];
  EXPECT_EQ(requests[1].find("bytes=1000"), std::string::npos);
}

TEST_F(StreamReaderTest, ResumeAnsweredWithTheWholeFileEndsWithANetworkError) {
  std::string body = body_of(10000);
  ScriptServer server([&](Conn& c, const std::string&, int index) {
    c.send("HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + (index == 0 ? body.substr(0, 5000) : body));
  });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  // Only the first 5000 bytes may come out. Taking the 200 answer as a continuation would put the
  // start of the file after byte 5000, so the stream ends with an error instead.
  EXPECT_TRUE(same_bytes(drain(), body.substr(0, 5000)));
  EXPECT_EQ(code(), NET_NETWORK_ERROR);
  EXPECT_NE(log_.text().find("resume: the server answered 200 and not the bytes from 5000"), std::string::npos);
}

TEST_F(StreamReaderTest, ResumeAtTheWrongOffsetIsRefused) {
  std::string body = body_of(10000);
  ScriptServer server([&](Conn& c, const std::string&, int index) {
    if (index == 0)
      c.send("HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + body.substr(0, 5000));
    else
      c.send("HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 50000-9999/10000\r\n\r\n" + body.substr(5000));
  });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  EXPECT_TRUE(same_bytes(drain(), body.substr(0, 5000)));
  EXPECT_EQ(code(), NET_NETWORK_ERROR);
  EXPECT_NE(log_.text().find("resume: the server answered 206 and not the bytes from 5000"), std::string::npos);
}

TEST_F(StreamReaderTest, EveryConnectionThatDeliversMayBeResumedAgain) {
  std::string body = body_of(9000);
  ScriptServer server([&](Conn& c, const std::string& request, int) {
    // range_from gives -1 when there is no Range line, and the maximum with 0 turns the first
    // request into a start at byte 0.
    long long from = std::max(0LL, range_from(request));
    std::string head = from == 0 ? std::string("HTTP/1.0 200 OK\r\nContent-Length: 9000\r\n\r\n")
                                 : "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                                       "-8999/9000\r\n\r\n";
    c.send(head + body.substr(static_cast<size_t>(from), 2000));  // 2000 bytes a connection
  });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  EXPECT_TRUE(same_bytes(drain(), body));
  EXPECT_EQ(code(), NET_COMPLETE);
  // 9000 bytes at 2000 a connection make five requests, starting at 0, 2000, 4000, 6000 and 8000.
  // The last one delivers 1000. Each connection brought some bytes, so each cut allowed another
  // resume.
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(StreamReaderTest, HeldBackBytesGoInBeforeNewerOnes) {
  // A small ring: the resumed answer's first bytes come with its head while the
  // ring has room for only a few of them; the rest of the body follows later.
  restart(4096);
  std::string body = body_of(12000);
  // Atomic because the test thread sets it while the server's handler is waiting on it.
  std::atomic<bool> release{false};
  ScriptServer server([&](Conn& c, const std::string& request, int index) {
    if (index == 0) {
      c.send("HTTP/1.0 200 OK\r\nContent-Length: 12000\r\n\r\n" + body.substr(0, 4000));
      return;
    }
    long long from = range_from(request);
    c.send("HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
           "-11999/12000\r\n\r\n" + body.substr(static_cast<size_t>(from), 2000));
    wait_until([&] { return release.load() || server.stopping(); });
    c.send(body.substr(static_cast<size_t>(from) + 2000));
  });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  // The ring fills (4088 bytes) with the first connection and the first held-back bytes.
  ASSERT_TRUE(wait_until([&] {
    // 4000 bytes from the first connection leave room for 88 of the 2000 that the resume sends
    // first, and the other 1912 have to wait outside the ring. Once the drain makes room they must
    // be stored ahead of the remaining 6000 bytes.
    std::lock_guard<RingLock> hold(Buffer1.lock);
    return net_stream().bytes_stored == 4088 && net_stream().buffer_full;
  }));
  release = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the rest is on its way
  EXPECT_TRUE(same_bytes(drain(), body));
  EXPECT_EQ(code(), NET_COMPLETE);
}

TEST_F(StreamReaderTest, FullBufferWaitsForTheReaderAndKeepsOrder) {
  restart(8192);
  std::string body = body_of(300000);
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send("HTTP/1.0 200 OK\r\nContent-Length: 300000\r\n\r\n" + body);
  });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  // 300000 bytes pass through a ring of 8192, so it fills and wraps many times. The comparison
  // catches bytes that are lost, repeated or out of order at a wrap.
  EXPECT_TRUE(same_bytes(drain(), body));
  EXPECT_EQ(code(), NET_COMPLETE);
}

TEST_F(StreamReaderTest, StartBytesMakeTheStreamReady) {
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send("HTTP/1.0 200 OK\r\nContent-Length: 40000\r\n\r\n" + body_of(20000));
    // Holding the connection open keeps the stream from ending, so the state checked below depends
    // on the number of stored bytes alone.
    wait_until([&] { return server.stopping(); });
  });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    return net_stream().bytes_stored == 20000;
  }));
  EXPECT_EQ(state(), NET_FLOWING);  // 32768 not reached
  net_close();
  EXPECT_EQ(state(), NET_IDLE);
}

TEST_F(StreamReaderTest, BodyWithoutLengthEndsNormallyAtTheClose) {
  std::string body = body_of(7000);
  // With no Content-Length there is nothing to compare the received size with, so the server's
  // close counts as the regular end and not as a cut.
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send("HTTP/1.0 200 OK\r\n\r\n" + body); });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  EXPECT_TRUE(same_bytes(drain(), body));
  EXPECT_EQ(code(), NET_COMPLETE);
}

TEST_F(StreamReaderTest, EmptyBodyEndsAtOnce) {
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    wait_until([&] { return server.stopping(); });  // keeps the connection open
  });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  EXPECT_TRUE(same_bytes(drain(), ""));
  EXPECT_EQ(code(), NET_COMPLETE);
}

TEST_F(StreamReaderTest, KeepAliveAnswerEndsAtItsLength) {
  // An HTTP/1.1 server that keeps the connection open after the body.
  std::string body = body_of(5000);
  ScriptServer server([&](Conn& c, const std::string&, int) {
    // The four extra bytes follow the promised 5000 and must not reach the ring. As the connection
    // stays open, the end can come only from counting the body.
    c.send("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5000\r\n\r\n" + body + "JUNK");
    wait_until([&] { return server.stopping(); });
  });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  EXPECT_TRUE(same_bytes(drain(), body));
  EXPECT_EQ(code(), NET_COMPLETE);
}

TEST_F(StreamReaderTest, ChunkedAnswerIsDecoded) {
  std::string body = body_of(70000);
  ScriptServer server([&](Conn& c, const std::string&, int) {
    std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 3001) {
      std::string piece = body.substr(at, 3001);
      char size[16];
      // Chunk sizes are written in hexadecimal: 3001 becomes "bb9". The 70000 bytes make 23 chunks
      // of that size and a last one of 977.
      snprintf(size, sizeof size, "%zx\r\n", piece.size());
      wire += size + piece + "\r\n";
    }
    wire += "0\r\n\r\n";
    c.send(wire);
    wait_until([&] { return server.stopping(); });
  });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  EXPECT_TRUE(same_bytes(drain(), body));
  EXPECT_EQ(code(), NET_COMPLETE);
}

TEST_F(StreamReaderTest, CutChunkedAnswerIsResumed) {
  std::string body = body_of(6000);
  ScriptServer server([&](Conn& c, const std::string& request, int index) {
    if (index == 0) {
      // The size line announces hexadecimal 1000, that is 4096 bytes, and the connection ends
      // after 2500 of them, in the middle of the chunk.
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + body.substr(0, 2500));
      return;
    }
    long long from = range_from(request);
    // This answer is not chunked, unlike the first. The reader must drop the half-finished chunk
    // state, or it would take these body bytes for chunk data and size lines.
    c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-5999/6000\r\n\r\n" +
           body.substr(static_cast<size_t>(from)));
  });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  EXPECT_TRUE(same_bytes(drain(), body));
  EXPECT_EQ(code(), NET_COMPLETE);
  ASSERT_EQ(server.requests().size(), 2u);
  // The offset counts decoded body bytes. The six characters of the size line "1000\r\n" are not
  // included, otherwise the resume would ask for byte 2506.
  EXPECT_EQ(range_from(server.requests()[1]), 2500);
}

TEST_F(StreamReaderTest, ShortBodyWithoutResumeIsNotComplete) {
  // The server closes before any body byte: nothing came on this connection, so
  // there is no resume, and the stream does not end as complete.
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send("HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n"); });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  EXPECT_TRUE(same_bytes(drain(), ""));
  EXPECT_EQ(code(), NET_NETWORK_ERROR);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(StreamReaderTest, RedirectHeadIsHeldForTheControlThread) {
  ScriptServer server([&](Conn& c, const std::string&, int) {
    c.send("HTTP/1.1 302 Found\r\nLocation: http://elsewhere.example/x?t=1\r\nContent-Length: 0\r\n\r\n");
  });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  // A 302 head is held like any other. The reader does not follow the address itself; whoever
  // looks at the head reads Location and decides, and here the stream is closed without being
  // accepted.
  ASSERT_TRUE(wait_until([&] { return state() == NET_HEAD_HELD; }));
  char location[2048];
  ASSERT_TRUE(header_value(head().c_str(), "Location", location, sizeof location));
  EXPECT_STREQ(location, "http://elsewhere.example/x?t=1");
  EXPECT_EQ(status_code(head().c_str()), 302);
  net_close();
  EXPECT_EQ(state(), NET_IDLE);
}

TEST_F(StreamReaderTest, ServerThatClosesWithoutAnswerEndsTheStream) {
  // The handler returns without sending anything, so the connection ends before any head and the
  // stream passes straight to NET_ENDED.
  ScriptServer server([&](Conn&, const std::string&, int) {});
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(wait_until([&] { return state() == NET_ENDED; }));
  EXPECT_EQ(code(), NET_NETWORK_ERROR);
}

TEST_F(StreamReaderTest, SilentServerIsLeftAtOnceByAClose) {
  ScriptServer silent([&](Conn&, const std::string&, int) { wait_until([&] { return silent.stopping(); }); });
  ASSERT_TRUE(open_stream(silent.url("/t").c_str(), 0, 0));
  // Waits until the reader is really waiting for the answer, so the close has to interrupt it
  // there and not earlier, while it is still connecting.
  ASSERT_TRUE(wait_until([&] { return state() == NET_READING_HEAD; }));
  EXPECT_TRUE(net_close());
  EXPECT_EQ(state(), NET_IDLE);
  // The reader is free for the next stream at once.
  std::string body = body_of(100);
  ScriptServer next([&](Conn& c, const std::string&, int) { c.send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + body); });
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(open_stream(next.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  EXPECT_TRUE(same_bytes(drain(), body));
  // The answer limit is still far longer than five seconds here, so a reader stuck on the silent
  // server until its time ran out would fail this check.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(StreamReaderTest, SilentServerTimesOut) {
  // The second limit governs the wait for the server's answer. 300 keeps the test short, and
  // TearDown puts it back to 30000.
  net_set_time_limits(10000, 300);
  ScriptServer silent([&](Conn&, const std::string&, int) { wait_until([&] { return silent.stopping(); }); });
  ASSERT_TRUE(open_stream(silent.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(wait_until([&] { return state() == NET_ENDED; }));
  EXPECT_EQ(code(), NET_TIMED_OUT);
}

TEST_F(StreamReaderTest, HeadWithoutBlankLineIsTooLong) {
  ScriptServer server([&](Conn& c, const std::string&, int) {
    std::string head = "HTTP/1.0 200 OK\r\nX-Filler: ";
    // Fills the head up to exactly 4095 bytes with no blank line in it. The connection then stays
    // open, so the error must come from the length and not from a close.
    head += std::string(4095 - head.size(), 'x');
    c.send(head);
    wait_until([&] { return server.stopping(); });
  });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(wait_until([&] { return state() == NET_ENDED; }));
  EXPECT_EQ(code(), NET_NETWORK_ERROR);
  EXPECT_NE(log_.text().find("response headers too long"), std::string::npos);
}

TEST_F(StreamReaderTest, RefusedConnectionFailsTheOpen) {
  uint16_t port;
  {
    ScriptServer gone([](Conn&, const std::string&, int) {});
    // The server is destroyed at the end of this block. That leaves a port number on which nothing
    // listens any more, so the connection is refused.
    port = gone.port();
  }
  EXPECT_FALSE(open_stream(("http://127.0.0.1:" + std::to_string(port) + "/t?key=k1").c_str(), 0, 0));
  // A refused connection is reported by open_stream itself. The stream goes back to NET_IDLE and
  // does not pass through NET_ENDED, so there is nothing to drain or close.
  EXPECT_EQ(state(), NET_IDLE);
  EXPECT_NE(log_.text().find("unable to connect to 127.0.0.1:" + std::to_string(port)), std::string::npos);
}

// The media server's settings in the temporary ProgramData.
void write_server_ini(const std::string& data, uint16_t port) {
  const std::string folder = data + "/Orvik Audio/Orvik Server";
  std::filesystem::create_directories(folder);
  FILE* f = fopen((folder + "/OrvikServer.ini").c_str(), "w");
  fprintf(f, "[UPnP]\nhttpPort=%u\n", static_cast<unsigned>(port));
  fclose(f);
}

// A track reaches services on this PC's loopback only as one of the media
// server's own tracks. However the host is written, nothing is connected, and
// the log says the same for an open port as for a closed one.
TEST_F(StreamReaderTest, LoopbackIsReachedOnlyForTheMediaServersTracks) {
  net_set_loopback_open(false);
  const std::string body = body_of(3000);
  ScriptServer listening([&](Conn& c, const std::string&, int) {
    c.send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  uint16_t closed;
  {
    ScriptServer gone([](Conn&, const std::string&, int) {});
    closed = gone.port();
  }
  const char* hosts[] = {"127.0.0.1", "localhost", "127.1", "2130706433", "0x7f.1", "0x7f000001", "0177.0.0.1",
                         "0.0.0.0", "0"};
  for (const char* host : hosts) {
    std::string said[2];
    int i = 0;
    for (uint16_t port : {listening.port(), closed}) {
      // A fresh capture for each port, so the text holds the messages of this round alone and the
      // two rounds can be compared.
      LogCapture log;
      const std::string url = std::string("http://") + host + ":" + std::to_string(port) + "/db/keys";
      EXPECT_FALSE(open_stream(url.c_str(), 0, 0)) << url;
      uint32_t a = 0;
      uint16_t p = 0;
      // Resolving a URL must refuse the same addresses as opening it, otherwise a caller could get
      // the address from here and connect by itself.
      EXPECT_FALSE(net_resolve_url(url.c_str(), &a, &p)) << url;
      EXPECT_EQ(state(), NET_IDLE) << url;
      said[i] = log.text();
      EXPECT_NE(said[i].find(std::string("not connecting to ") + host + ": it leads to this PC itself"),
                std::string::npos)
          << said[i];
      EXPECT_EQ(said[i].find("unable to connect"), std::string::npos) << said[i];
      // The messages without their time stamps.
      std::string messages;
      for (size_t at = said[i].find("not connecting"); at != std::string::npos;
           at = said[i].find("not connecting", at + 1))
        messages += said[i].substr(at, said[i].find('\n', at) - at) + "\n";
      said[i] = messages;
      ++i;
    }
    // The first entry is for the port that listens and the second for the closed one. Equal text
    // means the refusal does not depend on whether something answers there.
    EXPECT_EQ(said[0], said[1]) << host;
  }
  EXPECT_TRUE(listening.requests().empty());

  // The media server's own track form, on its port, is opened; the same form
  // on any other port, or another path on its port, is not.
  write_server_ini(data_.path(), listening.port());
  const std::string track = "/media/0123456789abcdef.flac";
  EXPECT_FALSE(open_stream(("http://127.0.0.1:" + std::to_string(closed) + track).c_str(), 0, 0));
  EXPECT_FALSE(open_stream(("http://127.0.0.1:" + std::to_string(listening.port()) + "/db/keys").c_str(), 0, 0));
  EXPECT_FALSE(open_stream(("http://0.0.0.0:" + std::to_string(listening.port()) + track).c_str(), 0, 0));
  EXPECT_TRUE(listening.requests().empty());
  ASSERT_TRUE(open_stream(("http://localhost:" + std::to_string(listening.port()) + track).c_str(), 0, 0));
  // The request reaches the server's list some time after open_stream has returned, so its arrival
  // must be awaited before element 0 is read.
  ASSERT_TRUE(wait_until([&] { return listening.requests().size() == 1; }));
  EXPECT_EQ(listening.requests()[0].rfind("GET " + track + " HTTP/1.0\r\n", 0), 0u) << listening.requests()[0];
  uint32_t address = 0;
  uint16_t port = 0;
  EXPECT_TRUE(net_resolve_url(("http://127.0.0.1:" + std::to_string(listening.port()) + track).c_str(), &address, &port));
  // The address comes back in network byte order, hence htonl, while the port is an ordinary
  // number in host order.
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(port, listening.port());

  // The engine self-test opens every address.
  net_set_loopback_open(true);
  // Port and path would both be refused under the normal rule. Nothing listens on this port
  // either, so resolving does not need a connection.
  EXPECT_TRUE(net_resolve_url(("http://127.0.0.1:" + std::to_string(closed) + "/db/keys").c_str(), &address, &port));
}

TEST_F(StreamReaderTest, MalformedAndUnsupportedUrlsAreRefusedWithoutTheirQuery) {
  EXPECT_FALSE(open_stream("ftp://h.example/a?pw=hidden1", 0, 0));
  EXPECT_FALSE(open_stream("http://h.example:0/a?pw=hidden2", 0, 0));
  // A file URL takes another way through open_stream and has a message of its own, so the removal
  // of the query is checked for it separately.
  EXPECT_FALSE(open_stream("file:///C:/Music/a.flac?pw=hidden3", 0, 0));
  std::string text = log_.text();
  EXPECT_NE(text.find("unsupported or malformed URL: ftp://h.example/a\n"), std::string::npos) << text;
  EXPECT_NE(text.find("unsupported or malformed URL: http://h.example:0/a\n"), std::string::npos) << text;
  EXPECT_NE(text.find("local file: not a usable path (a drive letter is no path on this system): file:///C:/Music/a.flac\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

TEST_F(StreamReaderTest, PrefixIsReadBeforeTheStream) {
  std::string body = body_of(1000);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send("HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + body); });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(wait_until([&] { return state() == NET_HEAD_HELD; }));
  const uint8_t header[] = {'f', 'L', 'a', 'C'};
  // The prefix is set while the head is still held, before any body byte can be read, so it comes
  // out ahead of the stream.
  EXPECT_TRUE(net_set_prefix(header, sizeof header));
  uint8_t too_long[257] = {};
  // 257 bytes are too many. The refused call must leave the earlier prefix alone, which the drain
  // below confirms by still starting with "fLaC".
  EXPECT_FALSE(net_set_prefix(too_long, sizeof too_long));
  ASSERT_TRUE(accept_when_held());
  EXPECT_TRUE(same_bytes(drain(), "fLaC" + body));
}

TEST_F(StreamReaderTest, AlignFlacSkipsToTheFirstFrame) {
  std::string body = "garbage-before-the-frame";
  std::vector<uint8_t> h = flac_header(1, 0x00);
  body.append(h.begin(), h.end());
  // The filler puts enough data behind the header, since the search accepts no start closer than
  // 17 bytes to the end.
  body += std::string(200, 'z');
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send("HTTP/1.0 200 OK\r\n\r\n" + body); });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  // Waiting for the end puts the whole 230-byte body into the ring before the search runs. An
  // ended stream can still be read until the ring is empty.
  ASSERT_TRUE(wait_until([&] { return state() == NET_ENDED; }));
  align_flac_stream(2);
  // The text before the frame is 24 characters long, so reading must begin at its first sync byte.
  EXPECT_TRUE(same_bytes(drain(), body.substr(24)));
  EXPECT_NE(log_.text().find("seek: first whole FLAC frame found 24 bytes in"), std::string::npos);
}

TEST_F(StreamReaderTest, WakeWhenClearsAReachedTarget) {
  std::string body = body_of(100);
  ScriptServer server([&](Conn& c, const std::string&, int) { c.send("HTTP/1.0 200 OK\r\n\r\n" + body); });
  ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
  ASSERT_TRUE(accept_when_held());
  ASSERT_TRUE(wait_until([&] { return state() == NET_ENDED; }));
  // 100 bytes are stored, so a target of 64 is already reached and is cleared to 0 at once. 1000
  // is more than the ring holds and stays set.
  net_wake_when(64);
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    EXPECT_EQ(net_stream().wake_target, 0u);
  }
  net_wake_when(1000);
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    EXPECT_EQ(net_stream().wake_target, 1000u);
  }
}

// ---- HTTPS ---------------------------------------------------------------------

struct TlsIdentity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Owns both objects. The OpenSSL free functions accept null, so an identity that was never
  // filled can be destroyed as well.
  ~TlsIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A self-signed certificate for the given subjectAltName ("IP:127.0.0.1").
void make_identity(TlsIdentity* id, const char* alt_name) {
  id->key = EVP_EC_gen("P-256");
  id->cert = X509_new();
  // X.509 versions are numbered from zero, so 2 means version 3, which is needed for the
  // extensions added below.
  X509_set_version(id->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id->cert), 1);
  // Valid from one hour ago until one hour from now, so small clock differences do not matter.
  X509_gmtime_adj(X509_getm_notBefore(id->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(id->cert), 3600);
  X509_set_pubkey(id->cert, id->key);
  X509_NAME* name = X509_get_subject_name(id->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(id->cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Names this certificate as both issuer and subject for the extensions built from text below.
  X509V3_set_ctx(&ctx, id->cert, id->cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_name);
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(id->cert, ext, -1);
  X509_EXTENSION_free(ext);
  // CA:TRUE lets the certificate serve as its own trusted root when it is listed in the bundle.
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(id->cert, bc, -1);
  X509_EXTENSION_free(bc);
  // Signing comes last because the signature covers every field and extension; a change after this
  // point would make it invalid.
  X509_sign(id->cert, id->key, EVP_sha256());
}

SSL_CTX* server_context(const TlsIdentity& id) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to certificate and key, so the TlsIdentity may free its
  // own independently. The caller has to free the returned context.
  SSL_CTX_use_certificate(ctx, id.cert);
  SSL_CTX_use_PrivateKey(ctx, id.key);
  return ctx;
}

class StreamTlsTest : public StreamReaderTest {
 protected:
  // Replaces the base SetUp instead of calling it, since that one switches certificate checks off
  // and starts the reader. The bundle and its environment variable are in place before net_init
  // runs.
  void SetUp() override {
    make_identity(&good_, "IP:127.0.0.1");
    make_identity(&wrong_, "DNS:other.example");
    // The trusted roots come from the system bundle; point it at our two roots.
    bundle_ = data_.path() + "/roots.pem";
    FILE* f = fopen(bundle_.c_str(), "w");
    PEM_write_X509(f, good_.cert);
    // The certificate for the other host is trusted too. A rejection can then only come from the
    // host name and not from an unknown root.
    PEM_write_X509(f, wrong_.cert);
    fclose(f);
    setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
    setenv("ProgramData", data_.path().c_str(), 1);
    net_set_tls_verify(true);
    net_set_loopback_open(true);
    ASSERT_EQ(net_init(2, 1 << 20), 1);
  }
  void TearDown() override {
    StreamReaderTest::TearDown();
    // Done after the base class has shut the reader down, so the variable stays set for as long as
    // the reader runs.
    unsetenv("SSL_CERT_FILE");
  }
  TlsIdentity good_, wrong_;
  std::string bundle_;
};

TEST_F(StreamTlsTest, VerifiedIpHostWithoutServerNameIndication) {
  SSL_CTX* ctx = server_context(good_);
  std::string body = body_of(3000);
  {
    ScriptServer server([&](Conn& c, const std::string&, int) { c.send("HTTP/1.0 200 OK\r\nContent-Length: 3000\r\n\r\n" + body); }, ctx);
    ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
    ASSERT_TRUE(accept_when_held());
    EXPECT_TRUE(same_bytes(drain(), body));
    EXPECT_EQ(code(), NET_COMPLETE);
    EXPECT_EQ(server.sni(0), "");
  }
  // The inner block destroys the server first, so the context is freed only when no connection
  // uses it any more.
  SSL_CTX_free(ctx);
}

TEST_F(StreamTlsTest, CertificateForAnotherHostIsRejected) {
  SSL_CTX* ctx = server_context(wrong_);
  {
    ScriptServer server([&](Conn& c, const std::string&, int) { c.send("HTTP/1.0 200 OK\r\n\r\nx"); }, ctx);
    // The TCP connection succeeds, so open_stream returns true. The failed handshake shows up
    // later, as an ended stream with NET_NO_CONNECTION.
    ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
    ASSERT_TRUE(wait_until([&] { return state() == NET_ENDED; }));
    EXPECT_EQ(code(), NET_NO_CONNECTION);
    EXPECT_NE(log_.text().find("HTTPS: 127.0.0.1's certificate was rejected: "), std::string::npos) << log_.text();
    // Switched off on the setup page: the same server is accepted.
    net_set_tls_verify(false);
    ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
    ASSERT_TRUE(accept_when_held());
    EXPECT_TRUE(same_bytes(drain(), "x"));
    EXPECT_EQ(code(), NET_COMPLETE);
  }
  SSL_CTX_free(ctx);
}

TEST_F(StreamTlsTest, BrokenHttpsBodyIsResumedOverTls) {
  SSL_CTX* ctx = server_context(good_);
  std::string body = body_of(10000);
  {
    ScriptServer server([&](Conn& c, const std::string& request, int index) {
      if (index == 0) {
        c.send("HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + body.substr(0, 5000));
        return;
      }
      long long from = range_from(request);
      c.send("HTTP/1.0 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-9999/10000\r\n\r\n" +
             body.substr(static_cast<size_t>(from)));
    }, ctx);
    // The resume needs a second connection with a handshake of its own. The certificate check is
    // still on, so that one has to pass it as well before the remaining 5000 bytes arrive.
    ASSERT_TRUE(open_stream(server.url("/t").c_str(), 0, 0));
    ASSERT_TRUE(accept_when_held());
    EXPECT_TRUE(same_bytes(drain(), body));
    EXPECT_EQ(code(), NET_COMPLETE);
  }
  SSL_CTX_free(ctx);
}

}  // namespace
