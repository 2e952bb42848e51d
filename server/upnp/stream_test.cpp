// The media server's HTTP front, descriptions, streaming and client
// statistics, on a real bounded server on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/log.h"
#include "common/low_priority_queue.h"
#include "common/net.h"
#include "server/library/index.h"
#include "server/library/scan_state.h"
#include "server/library/text.h"
#include "server/upnp/http_front.h"
#include "server/upnp/object_id.h"

namespace {

size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

ServerSettings test_settings() {
  ServerSettings s;
  s.friendlyName = "A & B <Music>";
  s.udn = "uuid:1234\"><x>";
  s.httpPort = 9400;
  s.eventPort = 9401;
  return s;
}

TEST(ServerDescriptions, EscapesSettingsAndCarriesTheLocalAddress) {
  const std::string x = device_description_xml(test_settings(), "192.168.1.5");
  EXPECT_NE(x.find("<friendlyName>A &amp; B &lt;Music&gt;</friendlyName>"), std::string::npos);
  EXPECT_NE(x.find("<UDN>uuid:1234&quot;&gt;&lt;x&gt;</UDN>"), std::string::npos);
  EXPECT_EQ(x.find("<x>"), std::string::npos);
  EXPECT_NE(x.find("<eventSubURL>http://192.168.1.5:9401/event/ContentDirectory</eventSubURL>"), std::string::npos);
  EXPECT_NE(x.find("<eventSubURL>http://192.168.1.5:9401/event/ConnectionManager</eventSubURL>"), std::string::npos);
  EXPECT_NE(x.find(":9400/setup</presentationURL>"), std::string::npos);
  EXPECT_EQ(x.find("manufacturerURL"), std::string::npos);
  EXPECT_EQ(count(x, "<icon>"), 4u);
  EXPECT_EQ(x.rfind("</root>"), x.size() - 7);
}

TEST(ServerDescriptions, ScpdCounts) {
  const std::string cds = cds_scpd();
  EXPECT_EQ(count(cds, "<action>"), 5u);
  EXPECT_EQ(count(cds, "<stateVariable "), 13u);
  EXPECT_EQ(count(cds, "sendEvents=\"yes\""), 2u);
  const std::string cm = cm_scpd();
  EXPECT_EQ(count(cm, "<action>"), 3u);
  EXPECT_EQ(count(cm, "<stateVariable "), 10u);
  EXPECT_EQ(count(cm, "sendEvents=\"yes\""), 3u);
}

TEST(ServerStreaming, ExpectedBytesOfRanges) {
  struct Case {
    httplib::Ranges ranges;
    uint64_t total, expected;
  } cases[] = {
      {{}, 100, 100},
      {{{0, -1}}, 100, 100},
      {{{-1, 500}}, 100, 100},
      {{{-1, 10}}, 100, 10},
      {{{10, 19}}, 100, 10},
      {{{90, 500}}, 100, 10},
      {{{100, 120}}, 100, 0},
      {{{20, 10}}, 100, 0},
      {{{0, 9}, {20, 29}}, 100, 20},
  };
  for (const Case& c : cases) EXPECT_EQ(ranges_expected_bytes(c.ranges, c.total), c.expected);
}

TEST(ServerStreaming, MediaIdsAreSixteenHexDigitsOnly) {
  uint64_t id = 0;
  EXPECT_TRUE(media_id_parse("00000000000000aF", id));
  EXPECT_EQ(id, 0xafu);
  for (const char* bad : {"", "0", "+000000000000001", "0x00000000000001", "00000000000000001", "000000000000000g"})
    EXPECT_FALSE(media_id_parse(bad, id)) << bad;
}

TEST(ServerStats, CommasAndSummaryLines) {
  EXPECT_EQ(number_with_commas(0), "0");
  EXPECT_EQ(number_with_commas(999), "999");
  EXPECT_EQ(number_with_commas(1000), "1,000");
  EXPECT_EQ(number_with_commas(1234567), "1,234,567");

  static std::atomic<int64_t> now{0};
  cds_stats_set_clock([] { return now.load(); });
  log_configure(false, false);
  cds_stats_count("10.0.0.1", false);
  EXPECT_EQ(cds_stats_clients(), 0u);  // logging off: nothing kept

  char name[] = "/tmp/orvik-stats-XXXXXX";
  int fd = mkstemp(name);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  log_configure(false, true);
  log_set_level(2);
  for (int i = 0; i < 101; ++i) cds_stats_count("10.0.0.1", i % 2 == 1);
  cds_stats_add_bytes("10.0.0.1", 1234567);
  cds_stats_add_bytes("10.0.0.9", 5);  // not counted: not inserted
  EXPECT_EQ(cds_stats_clients(), 1u);
  now += 30'000'000'000;
  cds_stats_count("10.0.0.2", false);
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  log_configure(false, false);
  std::ifstream in(name);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  close(fd);
  std::remove(name);
  EXPECT_NE(text.find("sync from 10.0.0.1: 101 requests (51 Browse, 50 Search, 1,234,567 bytes sent) "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("10.0.0.9"), std::string::npos);
  EXPECT_EQ(cds_stats_clients(), 1u);
  now += 30'000'000'000;
  cds_stats_report();
  EXPECT_EQ(cds_stats_clients(), 0u);
  cds_stats_set_clock(nullptr);
}

// A server with the front's settings and routes on a free loopback port.
class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = test_settings();
    http_front_configure(server_);
    if (pool_.max_workers != 0) {
      const httpserver::PoolSizes sizes = pool_;
      server_.new_task_queue = [sizes] { return new httpserver::LowPriorityQueue(sizes); };
    }
    http_front_register_routes(server_, settings_);
    more_routes();
    port_ = server_.bind_to_any_port("127.0.0.1");
    settings_.httpPort = port_;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
    std::lock_guard<std::mutex> lock(library::scan_state().mutex);
    library::scan_state().current.reset();
  }
  // Routes of higher layers that share the port, registered before it opens.
  virtual void more_routes() {}
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    return c;
  }
  ServerSettings settings_;
  httpserver::PoolSizes pool_{0, 0, 0, std::chrono::milliseconds(3000)};  // max 0: the front's own pool
  httpserver::BoundedServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(Front, SoapFaultsAndActionNames) {
  auto c = client();
  httplib::Headers h = {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#Nope\""}};
  auto r = c.Post("/ctl/ContentDirectory", h, "<s:Envelope><s:Body><u:Nope/></s:Body></s:Envelope>", "text/xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_FALSE(r->has_header("EXT"));
  EXPECT_NE(r->body.find("<errorCode>401</errorCode>"), std::string::npos);

  h = {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID\"  "}};
  r = c.Post("/ctl/ContentDirectory", h, "<s:Envelope><s:Body><u:GetSystemUpdateID/></s:Body></s:Envelope>",
             "text/xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // httplib's client drops empty header values: look at the raw answer.
  Socket raw = tcp_connect("127.0.0.1", static_cast<unsigned>(port_), 5000);
  const std::string body = "<s:Envelope><s:Body><u:GetSortCapabilities/></s:Body></s:Envelope>";
  send_all(raw, "POST /ctl/ContentDirectory HTTP/1.1\r\nHost: x\r\nConnection: close\r\nSOAPACTION: "
                "\"urn:schemas-upnp-org:service:ContentDirectory:1#GetSortCapabilities\"\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string answer = recv_all(raw, 5000);
  socket_close(raw);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nEXT: \r\n"), std::string::npos) << answer;
  EXPECT_NE(r->body.find("<u:GetSystemUpdateIDResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                         "<Id>"),
            std::string::npos);

  h = {{"SOAPACTION", "urn:schemas-upnp-org:service:ConnectionManager:1#GetCurrentConnectionInfo"}};
  r = c.Post("/ctl/ConnectionManager", h,
             "<s:Envelope><s:Body><u:GetCurrentConnectionInfo><ConnectionID>7</ConnectionID>"
             "</u:GetCurrentConnectionInfo></s:Body></s:Envelope>",
             "text/xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("<errorCode>706</errorCode>"), std::string::npos);

  // Bodies above the SOAP bound are refused before they are read as XML.
  r = c.Post("/ctl/ContentDirectory", h, std::string(300 * 1024, 'x'), "text/xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
}

TEST_F(Front, DescriptionOnLoopbackNamesLoopback) {
  auto r = client().Get("/description.xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_NE(r->body.find("http://127.0.0.1:9401/event/ContentDirectory"), std::string::npos);
}

class Media : public Front {
 protected:
  void SetUp() override {
    Front::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("orvik-media-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    for (int i = 0; i < 300000; ++i) data_.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
    write(dir_ / "a.flac", data_);
    write(dir_ / "empty.flac", "");
    write(dir_ / "cover.jpg", "JPEGDATA");
    auto index = library::library_index_make();
    library::LibraryEntry folder;
    folder.id = 0x10;
    folder.is_folder = true;
    folder.path = library::utf8_to_wide(dir_.string());
    folder.cover_path = library::utf8_to_wide((dir_ / "cover.jpg").string());
    folder.cover_type = "jpg";
    library::library_insert_entry(*index, std::move(folder));
    library::LibraryEntry track;
    track.id = 0x11;
    track.path = library::utf8_to_wide((dir_ / "a.flac").string());
    track.name = "a";
    track.ext = "flac";
    track.kind = 2;
    track.tags.picture_offset = 1000;
    track.tags.picture_length = 50;
    track.tags.picture_type = "png";
    library::library_insert_entry(*index, library::LibraryEntry(track));
    track.id = 0x12;
    track.tags.picture_offset = 299990;  // past the end
    library::library_insert_entry(*index, library::LibraryEntry(track));
    track.id = 0x13;
    track.path = library::utf8_to_wide((dir_ / "empty.flac").string());
    library::library_insert_entry(*index, library::LibraryEntry(track));
    track.id = 0x14;  // big.flac: written by the test that streams it
    track.path = library::utf8_to_wide((dir_ / "big.flac").string());
    track.name = "big";
    library::library_insert_entry(*index, std::move(track));
    index->root_ids = {0x10};
    std::lock_guard<std::mutex> lock(library::scan_state().mutex);
    library::scan_state().current = index;
  }
  void TearDown() override {
    Front::TearDown();
    std::filesystem::remove_all(dir_);
  }
  static void write(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::filesystem::path dir_;
  std::string data_;
};

TEST_F(Media, WholeRangesHeadAndFailures) {
  auto c = client();
  auto r = c.Get("/media/0000000000000011.mp3");  // the extension is not looked at
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, data_);
  EXPECT_EQ(r->get_header_value("Content-Type"), "audio/x-flac");
  EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(r->get_header_value("transferMode.dlna.org"), "Streaming");
  EXPECT_FALSE(r->get_header_value("contentFeatures.dlna.org").empty());

  struct RangeCase {
    const char* range;
    int status;
    size_t from, length;
  } ranges[] = {
      {"bytes=0-", 206, 0, 300000},        {"bytes=100-199", 206, 100, 100},
      {"bytes=-500", 206, 299500, 500},    {"bytes=299000-", 206, 299000, 1000},
      {"bytes=262100-262200", 206, 262100, 101},
      {"bytes=299000-400000", 206, 299000, 1000},  // end past the file: clamped
      {"bytes=-400000", 206, 0, 300000},
      {"bytes=300000-", 416, 0, 0},
  };
  for (const RangeCase& rc : ranges) {
    r = c.Get("/media/0000000000000011.flac", {{"Range", rc.range}});
    ASSERT_TRUE(r) << rc.range;
    EXPECT_EQ(r->status, rc.status) << rc.range;
    if (rc.status == 206) {
      EXPECT_EQ(r->get_header_value("Content-Range"),
                "bytes " + std::to_string(rc.from) + "-" + std::to_string(rc.from + rc.length - 1) + "/300000");
      EXPECT_EQ(r->body, data_.substr(rc.from, rc.length)) << rc.range;
    }
  }

  r = c.Head("/media/0000000000000011.flac");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Length"), "300000");
  EXPECT_TRUE(r->body.empty());

  r = c.Get("/media/0000000000000013.flac");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());

  for (const char* missing : {"/media/0000000000000010.flac", "/media/00000000000000ff.flac", "/media/11.flac"}) {
    r = c.Get(missing);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << missing;
  }
  // The server lets go of a file just after the last byte went out.
  for (int i = 0; i < 200 && media_streams_open() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(media_streams_open(), 0u);
}

// A GET of a media file from a source address of loopback, with a small
// receive buffer and nothing read past the status line: the send then stays
// open on the server until the socket is closed.
struct StalledGet {
  int fd = -1;
  std::string status_line;
  StalledGet(int port, const char* from, const std::string& path)
      : StalledGet(port, from, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true) {}
  StalledGet(int port, const char* from, const std::string& request, bool) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send_all(fd, request);
    std::string got;
    char c;
    while (got.find("\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) got += c;
    status_line = got.substr(0, got.find("\r\n"));
    // The rest of a refusal's head, for its Retry-After.
    if (status_line.find(" 503 ") != std::string::npos) status_line += recv_all(fd, 2000);
  }
  ~StalledGet() {
    if (fd >= 0) close(fd);
  }
};

TEST_F(Media, FilesSentAtOnceAreBoundedInAllAndPerClient) {
  write(dir_ / "big.flac", std::string(24 << 20, '\x5a'));
  MediaSendLimits limits{3, 2, 1, 1};
  // The bounds alone: no stalled stream is taken back for a new one here.
  limits.take_back_unread_after = limits.take_back_after = std::chrono::hours(1);
  media_set_send_limits(limits);
  struct Restore {
    ~Restore() { media_set_send_limits(media_send_limits_default()); }
  } restore;
  const std::string big = "/media/0000000000000014.flac";
  auto wait_streams = [](size_t n) {
    for (int i = 0; i < 400 && media_streams_open() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return media_streams_open();
  };
  auto a1 = std::make_unique<StalledGet>(port_, "127.0.0.1", big);
  StalledGet a2(port_, "127.0.0.1", big);
  EXPECT_EQ(a1->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a2.status_line, "HTTP/1.1 200 OK");
  {
    StalledGet a3(port_, "127.0.0.1", big);  // third from one client
    EXPECT_EQ(a3.status_line.rfind("HTTP/1.1 503 ", 0), 0u) << a3.status_line;
    EXPECT_NE(a3.status_line.find("Retry-After: 10\r\n"), std::string::npos) << a3.status_line;
  }
  auto c = client();
  auto art = c.Get("/art/0000000000000010.jpg");  // covers count in the total only
  ASSERT_TRUE(art);
  EXPECT_EQ(art->status, 200);
  for (int i = 0; i < 400 && media_sends_open() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  StalledGet b1(port_, "127.0.0.2", big);  // another client still has room
  EXPECT_EQ(b1.status_line, "HTTP/1.1 200 OK");
  {
    StalledGet b2(port_, "127.0.0.2", big);  // but the total is reached
    EXPECT_EQ(b2.status_line.rfind("HTTP/1.1 503 ", 0), 0u) << b2.status_line;
  }
  EXPECT_EQ(wait_streams(3), 3u);
  art = c.Get("/art/0000000000000010.jpg");
  ASSERT_TRUE(art);
  EXPECT_EQ(art->status, 503);
  // Browsing and the descriptions go on meanwhile.
  auto r = c.Get("/description.xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A send that ends gives its slot back.
  a1.reset();
  EXPECT_EQ(wait_streams(2), 2u);
  // The stream count drops a moment before the slot is given back.
  for (int i = 0; i < 400 && media_sends_open() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(media_sends_open(), 2u);
  StalledGet a4(port_, "127.0.0.1", big);
  EXPECT_EQ(a4.status_line, "HTTP/1.1 200 OK");
}

// Cover readers that stall, from one address and from a handful, with the
// server's own bounds: playback from another address goes on.
TEST_F(Media, StalledCoverReadersNeverRefusePlayback) {
  write(dir_ / "cover.jpg", std::string(24 << 20, '\x33'));
  write(dir_ / "big.flac", std::string(24 << 20, '\x5a'));
  const MediaSendLimits limits = media_send_limits_default();
  ASSERT_GT(limits.art_per_client, 0u);
  ASSERT_LT(limits.art_total, limits.total);
  const std::string cover = "/art/0000000000000010.jpg";
  std::vector<std::unique_ptr<StalledGet>> covers;
  size_t served = 0;
  for (size_t i = 0; i < limits.total; ++i) {
    covers.push_back(std::make_unique<StalledGet>(port_, "127.0.0.1", cover));
    served += covers.back()->status_line == "HTTP/1.1 200 OK";
  }
  EXPECT_EQ(served, limits.art_per_client);  // one address: its own share
  for (int a = 10; a < 10 + 8; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    for (size_t i = 0; i < limits.art_per_client; ++i)
      covers.push_back(std::make_unique<StalledGet>(port_, from.c_str(), cover));
  }
  for (int i = 0; i < 400 && media_sends_open() < limits.art_total; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(media_sends_open(), limits.art_total);
  StalledGet play(port_, "127.0.0.2", "/media/0000000000000014.flac");
  EXPECT_EQ(play.status_line, "HTTP/1.1 200 OK");
  // A cover nobody reads gives its slot back within seconds; the stream
  // waits for its renderer.
  for (int i = 0; i < 2000 && media_sends_open() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(media_sends_open(), 1u);
  EXPECT_EQ(media_streams_open(), 1u);
}

// A renderer's GET of a media file from a source address of loopback that
// reads as the test says: the status line at once, then as many bytes as
// asked, or all of it.
struct StreamReader {
  int fd = -1;
  std::string status_line;
  size_t body_read = 0;
  StreamReader(int port, const char* from, const std::string& path) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && wait(20000) && recv(fd, &c, 1, 0) == 1) head += c;
    status_line = head.substr(0, head.find("\r\n"));
  }
  ~StreamReader() {
    if (fd >= 0) close(fd);
  }
  bool wait(int ms) const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  // Reads up to n more bytes (fewer when the server ends the answer).
  size_t read(size_t n) {
    char buf[65536];
    size_t got = 0;
    while (got < n && wait(20000)) {
      const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got), 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    body_read += got;
    return got;
  }
  size_t read_to_end() { return read(SIZE_MAX); }
  // The server ended the answer: what it had sent is read up to the close.
  bool ended_by_server(int ms) {
    char buf[65536];
    while (wait(ms)) {
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return true;
    }
    return false;
  }
};

// Streams that nobody reads, from a handful of addresses, fill every slot;
// a renderer that reads still plays: the stream that stalled longest is
// taken back for it, one whose client never read before one that paused.
TEST_F(Media, StalledStreamsFromManyAddressesNeverRefuseAReadingRenderer) {
  const size_t big_size = 24 << 20;
  write(dir_ / "big.flac", std::string(big_size, '\x5a'));
  MediaSendLimits limits{4, 2, 2, 1};
  limits.take_back_after = std::chrono::hours(1);  // a paused renderer keeps its stream here
  media_set_send_limits(limits);
  struct Restore {
    ~Restore() { media_set_send_limits(media_send_limits_default()); }
  } restore;
  const std::string big = "/media/0000000000000014.flac";
  const uint64_t taken_before = media_sends_taken_back();

  // A renderer that read the start of its track and paused.
  StreamReader paused(port_, "127.0.0.3", big);
  ASSERT_EQ(paused.status_line, "HTTP/1.1 200 OK");
  ASSERT_EQ(paused.read(2 << 20), size_t(2) << 20);
  // Three from hosts that never read.
  std::vector<std::unique_ptr<StalledGet>> stalled;
  for (const char* from : {"127.0.0.10", "127.0.0.10", "127.0.0.11"}) {
    stalled.push_back(std::make_unique<StalledGet>(port_, from, big));
    EXPECT_EQ(stalled.back()->status_line, "HTTP/1.1 200 OK") << from;
  }
  EXPECT_EQ(media_sends_open(), 4u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Each new renderer takes back one that never read, and plays it all.
  std::vector<std::unique_ptr<StreamReader>> renderers;
  for (const char* from : {"127.0.0.2", "127.0.0.4", "127.0.0.5"}) {
    renderers.push_back(std::make_unique<StreamReader>(port_, from, big));
    EXPECT_EQ(renderers.back()->status_line, "HTTP/1.1 200 OK") << from;
  }
  EXPECT_EQ(media_sends_taken_back() - taken_before, 3u);
  for (auto& r : renderers) EXPECT_EQ(r->read_to_end(), big_size);
  renderers.clear();
  for (const auto& s : stalled) {
    pollfd p{s->fd, POLLIN, 0};
    // Its connection was ended: what was sent is followed by the close.
    bool closed = false;
    char buf[65536];
    while (!closed && poll(&p, 1, 20000) > 0) closed = recv(s->fd, buf, sizeof buf, 0) <= 0;
    EXPECT_TRUE(closed);
  }
  // The paused one kept its stream and reads on to the end.
  EXPECT_EQ(paused.read_to_end(), big_size - (size_t(2) << 20));

  // A renderer whose own earlier streams hang (it seeked, say) takes back
  // its own for a new one.
  StalledGet own1(port_, "127.0.0.6", big);
  StalledGet own2(port_, "127.0.0.6", big);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  StreamReader seek(port_, "127.0.0.6", big);
  EXPECT_EQ(seek.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(seek.read_to_end(), big_size);

  // Every slot held by a renderer that read and paused a moment ago: no
  // stream is taken back, the new one is refused for now.
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (const char* from : {"127.0.0.20", "127.0.0.21", "127.0.0.22", "127.0.0.23"}) {
    readers.push_back(std::make_unique<StreamReader>(port_, from, big));
    ASSERT_EQ(readers.back()->status_line, "HTTP/1.1 200 OK") << from;
    ASSERT_EQ(readers.back()->read(2 << 20), size_t(2) << 20);
  }
  StreamReader refused(port_, "127.0.0.24", big);
  EXPECT_EQ(refused.status_line.rfind("HTTP/1.1 503 ", 0), 0u) << refused.status_line;
}

// A stream whose client never reads its first bytes gives its slot back
// soon; one that read and paused keeps it for its long bound.
TEST_F(Media, AStreamNeverReadLetsGoSoonAPausedOneDoesNot) {
  const size_t big_size = 24 << 20;
  write(dir_ / "big.flac", std::string(big_size, '\x5a'));
  MediaSendLimits limits = media_send_limits_default();
  limits.first_read_timeout = std::chrono::milliseconds(500);
  media_set_send_limits(limits);
  struct Restore {
    ~Restore() { media_set_send_limits(media_send_limits_default()); }
  } restore;
  const std::string big = "/media/0000000000000014.flac";
  StreamReader paused(port_, "127.0.0.3", big);
  ASSERT_EQ(paused.status_line, "HTTP/1.1 200 OK");
  ASSERT_EQ(paused.read(2 << 20), size_t(2) << 20);
  StalledGet never(port_, "127.0.0.10", big);
  ASSERT_EQ(never.status_line, "HTTP/1.1 200 OK");
  for (int i = 0; i < 2000 && media_sends_open() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(media_sends_open(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(media_sends_open(), 1u) << "the paused renderer's stream stays";
  EXPECT_EQ(paused.read_to_end(), big_size - (size_t(2) << 20));
}

// Streams, the setup page's long polls and requests passed on to plug-ins
// wait on workers of their own: with every one of them held, control and
// browsing still find the task queue's two workers free.
class Lanes : public Media {
 protected:
  void SetUp() override {
    pool_ = httpserver::PoolSizes{1, 2, 0, std::chrono::milliseconds(3000)};
    Media::SetUp();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    cv_.notify_all();
    Media::TearDown();
  }
  void more_routes() override {
    auto hold = [this](const httplib::Request&, httplib::Response& res) {
      held_.fetch_add(1);
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return release_; });
      res.set_content("{}", "application/json");
    };
    server_.Get("/api/update-wait", hold);
    server_.Get(R"(/plugins/([a-z]+)/.*)", hold);
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool release_ = false;
  std::atomic<int> held_{0};
};

TEST_F(Lanes, HeldStreamsLongPollsAndPluginRequestsLeaveControlItsWorkers) {
  write(dir_ / "big.flac", std::string(24 << 20, '\x5a'));
  std::vector<std::unique_ptr<StalledGet>> held;
  for (int i = 0; i < 4; ++i) {
    const std::string from = "127.0.0." + std::to_string(10 + i);
    held.push_back(std::make_unique<StalledGet>(port_, from.c_str(), "/media/0000000000000014.flac"));
    EXPECT_EQ(held.back()->status_line, "HTTP/1.1 200 OK");
  }
  std::vector<int> waits;
  for (const char* path : {"/api/update-wait", "/api/update-wait", "/plugins/p/page", "/plugins/p/%70age"}) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    send_all(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    waits.push_back(fd);
  }
  for (int i = 0; i < 2000 && held_.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held_.load(), 4);
  std::vector<std::thread> asks;
  std::atomic<int> answered{0};
  for (const char* path : {"/description.xml", "/ContentDirectory.xml", "/art/0000000000000010.jpg"})
    asks.emplace_back([&, path] {
      auto c = client();
      c.set_read_timeout(30, 0);
      auto r = c.Get(path);
      if (r && r->status == 200) answered.fetch_add(1);
    });
  for (auto& t : asks) t.join();
  EXPECT_EQ(answered.load(), 3);
  for (int fd : waits) close(fd);
}

TEST_F(Media, ArtFromCoverFileAndEmbeddedWindow) {
  auto c = client();
  auto r = c.Get("/art/0000000000000010.jpg");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "JPEGDATA");
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "max-age=86400");
  EXPECT_EQ(r->get_header_value("transferMode.dlna.org"), "Interactive");

  r = c.Get("/art/0000000000000011.png");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, data_.substr(1000, 50));
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");

  r = c.Get("/art/0000000000000012.png");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(Media, FilesSwappedForLinksAreSentOnlyInsideTheMusicFolders) {
  const std::filesystem::path outside = dir_.string() + "-outside";
  write(outside, std::string(2000, 's'));
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove(p); }
  } remove_outside{outside};
  auto c = client();
  // A link to another file of the music folder is served as that file.
  write(dir_ / "real.flac", data_);
  std::filesystem::remove(dir_ / "a.flac");
  std::filesystem::create_symlink(dir_ / "real.flac", dir_ / "a.flac");
  auto r = c.Get("/media/0000000000000011.flac");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, data_);
  // Links that lead out of it: the track, its embedded cover and the folder's cover.
  std::filesystem::remove(dir_ / "a.flac");
  std::filesystem::create_symlink(outside, dir_ / "a.flac");
  std::filesystem::remove(dir_ / "cover.jpg");
  std::filesystem::create_symlink(outside, dir_ / "cover.jpg");
  for (const char* path : {"/media/0000000000000011.flac", "/art/0000000000000011.png", "/art/0000000000000010.jpg"}) {
    r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body.find(std::string(100, 's')), std::string::npos) << path;
  }
  // A device in place of a track is not opened at all.
  std::filesystem::remove(dir_ / "a.flac");
  std::filesystem::create_symlink("/dev/zero", dir_ / "a.flac");
  r = c.Get("/media/0000000000000011.flac");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(Media, LocalPathOnlyForThisComputer) {
  auto r = client().Get("/media/0000000000000011/path");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind("file://" + dir_.string(), 0), 0u) << r->body;
  EXPECT_TRUE(is_local_client("127.0.0.5", "10.0.0.1"));
  EXPECT_TRUE(is_local_client("::1", ""));
  EXPECT_TRUE(is_local_client("10.9.9.9", "10.9.9.9"));
  EXPECT_FALSE(is_local_client("203.0.113.77", "10.0.0.1"));
}

TEST_F(Media, PathsOtherThanIdsAreRefused) {
  const char* paths[] = {
      "/media/../../../../etc/passwd",
      "/media/%2e%2e/%2e%2e/etc/passwd",
      "/media/0000000000000011.flac/../../etc/passwd",
      "/media/0000000000000011%00.flac",
      "/media/..%5c..%5cetc%5cpasswd",
      "/art/..\\..\\etc\\passwd",
      "/media/%2F%2Fetc%2Fpasswd",
      "/art/0000000000000010.jpg%2f..%2f..%2fetc%2fpasswd",
      "/../../etc/passwd",
      "/media/0000000000000011.flac%00../../etc/passwd",
  };
  auto c = client();
  for (const char* p : paths) {
    auto r = c.Get(p);
    if (!r) continue;  // refused at the connection: fine
    EXPECT_GE(r->status, 400) << p;
    EXPECT_EQ(r->body.find("root:"), std::string::npos) << p;
  }
}

// A folder of many tracks whose Browse answer is several megabytes, on a
// front with four workers.
class SlowReaders : public Front {
 protected:
  static constexpr uint64_t kFolder = 0x100;
  void SetUp() override {
    pool_ = httpserver::PoolSizes{2, 4, 0, std::chrono::milliseconds(3000)};
    Front::SetUp();
    auto index = library::library_index_make();
    library::LibraryEntry folder;
    folder.id = kFolder;
    folder.is_folder = true;
    folder.path = library::utf8_to_wide("/music/many");
    folder.name = "many";
    for (uint64_t i = 0; i < 4000; ++i) {
      library::LibraryEntry t;
      t.id = 0x1000 + i;
      t.parent_id = kFolder;
      t.path = library::utf8_to_wide("/music/many/t" + std::to_string(i) + ".flac");
      t.name = "t" + std::to_string(i);
      t.ext = "flac";
      t.kind = 2;
      t.size = 1000;
      t.tags.title = std::string(1000, 't') + std::to_string(i);
      folder.children.edit().push_back(t.id);
      library::library_insert_entry(*index, std::move(t));
    }
    library::library_insert_entry(*index, std::move(folder));
    index->root_ids.push_back(kFolder);
    std::lock_guard<std::mutex> lock(library::scan_state().mutex);
    library::scan_state().current = index;
  }
  void TearDown() override {
    Front::TearDown();
    soap_set_answer_budget(soap_answer_budget_default());
  }
  static std::string browse_request() {
    const std::string body =
        "<s:Envelope><s:Body><u:Browse><ObjectID>F" + server::object_id_hex(kFolder) +
        "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><StartingIndex>0</StartingIndex>"
        "<RequestedCount>0</RequestedCount></u:Browse></s:Body></s:Envelope>";
    return "POST /ctl/ContentDirectory HTTP/1.1\r\nHost: x\r\nSOAPACTION: "
           "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
};

TEST_F(SlowReaders, UnreadControlAnswersLetOtherControlPointsIn) {
  soap_set_answer_budget({size_t(1) << 32, size_t(1) << 32});  // the write bounds alone
  std::vector<std::unique_ptr<StalledGet>> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(std::make_unique<StalledGet>(port_, "127.0.0.1", browse_request(), true));
  for (const auto& s : stalled) EXPECT_EQ(s->status_line, "HTTP/1.1 200 OK");
  // Every worker is writing to a client that reads nothing; another control
  // point is answered once the short write bound has ended those.
  httplib::Client other("127.0.0.1", port_);
  other.set_read_timeout(30, 0);
  auto r = other.Post("/ctl/ContentDirectory",
                      {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID\""}},
                      "<s:Envelope><s:Body><u:GetSystemUpdateID/></s:Body></s:Envelope>", "text/xml");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(SlowReaders, AnswersInFlightStayWithinTheirBudget) {
  // One answer's size first, read whole.
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30, 0);
  const std::string request = browse_request();
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  auto whole = c.Post("/ctl/ContentDirectory",
                      {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""}}, body, "text/xml");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  const size_t answer = whole->body.size();
  ASSERT_GT(answer, size_t(4) << 20);
  // The memory of an answer comes back once it is written (the server may
  // still be on its way there when the client has it all), or given up on:
  // within the write bounds at the latest.
  auto in_flight_settles = [] {
    const auto until = std::chrono::steady_clock::now() + kControlAnswerDeadline + std::chrono::seconds(10);
    while (soap_answers_in_flight() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return soap_answers_in_flight();
  };
  EXPECT_EQ(in_flight_settles(), 0u);
  const SoapAnswerBudget budget{answer * 5 / 2, answer * 3 / 2};
  soap_set_answer_budget(budget);
  std::vector<std::unique_ptr<StalledGet>> stalled;
  auto status_from = [&](const char* from) {
    stalled.push_back(std::make_unique<StalledGet>(port_, from, request, true));
    return stalled.back()->status_line.substr(0, 12);
  };
  EXPECT_EQ(status_from("127.0.0.1"), "HTTP/1.1 200");
  EXPECT_EQ(status_from("127.0.0.1"), "HTTP/1.1 503");  // past its own share
  EXPECT_EQ(status_from("127.0.0.2"), "HTTP/1.1 200");
  EXPECT_EQ(status_from("127.0.0.3"), "HTTP/1.1 503");  // past the whole budget
  EXPECT_LE(soap_answers_in_flight(), budget.total);
  // Small answers still fit.
  auto small = c.Post("/ctl/ContentDirectory",
                      {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID\""}},
                      "<s:Envelope><s:Body><u:GetSystemUpdateID/></s:Body></s:Envelope>", "text/xml");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  // Answers given up on give their memory back.
  stalled.clear();
  EXPECT_EQ(in_flight_settles(), 0u);
}

}  // namespace
