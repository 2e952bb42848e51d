/*
 * Tests the HTTP front mostly through real loopback connections. A typical test writes its files
 * to a temporary directory, builds a Front on a configuration that names it, sends requests with
 * an httplib client and checks status, headers and body against what the SOAP and description code
 * returns directly. The test of a taken port runs http_front_thread itself and follows it through
 * the captured log and the on_bound callback, while the settings test configures a bare server.
 * The MIME table and the shipped icons are checked without any server.
 */
#include "renderer/upnp/http_front.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/low_priority_queue.h"
#include "common/xml_text.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/front_test_support.h"
#include "renderer/upnp/soap_dispatch.h"

namespace {

using front_test::LogCapture;
using front_test::TempDir;
using front_test::xml_problem;

// The front's server on a free loopback port, serving until destroyed.
class Front {
 public:
  // Settings come first, then the routes, then the bind. The bind is done here and not on the
  // thread, so port() is already right when the constructor returns.
  explicit Front(const Config& config) : config_(config) {
    http_front_configure(server_);
    http_front_register_routes(server_, config_, "127.0.0.1");
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return and the join waits for that. Both must come before the
  // members are destroyed: the thread still uses server_, and destroying a joinable std::thread
  // ends the process.
  ~Front() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }

 private:
  // The routes need a config that outlives the server. This copy is declared before server_ and is
  // therefore destroyed after it, so a test may pass a temporary.
  Config config_;
  httpserver::BoundedServer server_;
  int port_ = 0;
  std::thread thread_;
};

// httpPort only ends up in generated URLs when a Front serves: the Front listens on a port of its
// own choice, so the description names 8300 while the client talks to another port. openHome keeps
// its default, which OpenHomeRoutesOnlyWhenOn expects to be off.
Config test_config(const std::string& images_dir) {
  Config c;
  c.httpPort = 8300;
  c.eventPort = 8301;
  c.udn = "uuid:11111111-2222-4333-8444-555555555555";
  c.friendlyName = "Test renderer";
  c.imagesDir = images_dir;
  return c;
}

// Covers the lower-casing, the choice of the last dot ("a.b.PNG" is looked up as "png") and the
// fallback for an unknown or absent extension.
TEST(ImageMimeType, Table) {
  EXPECT_EQ(image_mime_type("a.png"), "image/png");
  EXPECT_EQ(image_mime_type("a.b.PNG"), "image/png");
  EXPECT_EQ(image_mime_type("a.jpg"), "image/jpeg");
  EXPECT_EQ(image_mime_type("a.JPEG"), "image/jpeg");
  EXPECT_EQ(image_mime_type("a.svg"), "image/svg+xml");
  EXPECT_EQ(image_mime_type("a.gif"), "application/octet-stream");
  EXPECT_EQ(image_mime_type("noext"), "application/octet-stream");
}

TEST(HttpFront, DescriptionsAreServedAsXml) {
  TempDir images;
  Front front(test_config(images.path()));
  auto client = front.client();
  for (const char* path : {"/renderer/description.xml", "/renderer/AVTransport.xml", "/renderer/RenderingControl.xml",
                           "/renderer/ConnectionManager.xml"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/xml; charset=\"utf-8\"") << path;
    EXPECT_EQ(xml_problem(res->body), "") << path;
  }
  auto dev = client.Get("/renderer/description.xml");
  ASSERT_TRUE(dev);
  // Built from the configured port and the address given to http_front_register_routes, not from
  // the socket that answers.
  EXPECT_EQ(xml_element_text(dev->body, "URLBase"), "http://127.0.0.1:8300/");
  EXPECT_EQ(xml_element_text(dev->body, "UDN"), "uuid:11111111-2222-4333-8444-555555555555");
  // The presentation URL takes the address the request came in on.
  EXPECT_EQ(xml_element_text(dev->body, "presentationURL").rfind("http://", 0), 0u);
  EXPECT_EQ(client.Get("/renderer/AVTransport.xml")->body, avt_scpd());
}

TEST(HttpFront, OpenHomeRoutesOnlyWhenOn) {
  TempDir images;
  {
    Front front(test_config(images.path()));
    auto client = front.client();
    EXPECT_EQ(client.Get("/renderer/Product.xml")->status, 404);
    EXPECT_EQ(client.Post("/renderer/Playlist", "<x/>", "text/xml")->status, 404);
    auto dev = client.Get("/renderer/description.xml");
    size_t services = 0;
    // Searching with the closing bracket keeps "<serviceList>" and "<serviceType>" out of the
    // count. Three are left: AVTransport, RenderingControl and ConnectionManager.
    for (size_t p = dev->body.find("<service>"); p != std::string::npos; p = dev->body.find("<service>", p + 1)) ++services;
    EXPECT_EQ(services, 3u);
  }
  Config on = test_config(images.path());
  on.openHome = true;
  Front front(on);
  auto client = front.client();
  auto dev = client.Get("/renderer/description.xml");
  size_t services = 0;
  for (size_t p = dev->body.find("<service>"); p != std::string::npos; p = dev->body.find("<service>", p + 1)) ++services;
  // The three standard services plus the five OpenHome ones requested below.
  EXPECT_EQ(services, 8u);
  for (const char* name : {"Product", "Playlist", "Info", "Time", "Volume"}) {
    auto desc = client.Get(std::string("/renderer/") + name + ".xml");
    ASSERT_TRUE(desc);
    EXPECT_EQ(desc->status, 200) << name;
    EXPECT_EQ(desc->body, openhome_scpd(name));
    auto control = client.Post(std::string("/renderer/") + name, {{"SOAPACTION", "\"urn:x#Nothing\""}}, "<x/>", "text/xml");
    ASSERT_TRUE(control);
    EXPECT_EQ(control->status, 500) << name;  // reaches the SOAP handler
  }
}

TEST(HttpFront, ControlPathsTakePostOnly) {
  TempDir images;
  Front front(test_config(images.path()));
  auto client = front.client();
  // A GET finds no route here, since httplib keeps its handlers by method; the answer is therefore
  // 404 and not 405.
  EXPECT_EQ(client.Get("/renderer/ConnectionManager")->status, 404);
  EXPECT_EQ(client.Post("/renderer/Nowhere", "<x/>", "text/xml")->status, 404);
  auto res = client.Post("/renderer/ConnectionManager",
                         {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ConnectionManager:1#GetCurrentConnectionIDs\""}},
                         "<s:Envelope/>", "text/xml; charset=\"utf-8\"");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<ConnectionIDs>0</ConnectionIDs>"), std::string::npos);
  // A SOAP fault travels as HTTP 500 with the UPnP error code in the body, which tells an unknown
  // action (401 inside a 500) from an unknown path (404).
  auto bad = client.Post("/renderer/ConnectionManager", {{"SOAPACTION", "\"urn:x#PrepareForConnection\""}}, "<x/>",
                         "text/xml");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_NE(bad->body.find("<errorCode>401</errorCode><errorDescription>Invalid Action</errorDescription>"),
            std::string::npos);
}

TEST(HttpFront, Images) {
  TempDir images;
  // The length is given because the data holds a zero byte: eight signature bytes, a zero and a
  // one make 10. Without it the string would end after eight, and the test would no longer show
  // that binary bodies arrive whole.
  images.write("a.b.png", std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
  // These two files exist, so the 404 answers for them below come from the route pattern and not
  // from a missing file.
  images.write("logo.JPG", "jpegbytes");
  images.write("icon.PNG", "x");
  Front front(test_config(images.path()));
  auto client = front.client();
  LogCapture log;

  auto png = client.Get("/renderer/images/a.b.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->status, 200);
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(png->body, std::string("\x89PNG\r\n\x1a\n\0\x01", 10));

  // The route pattern is case-sensitive about the extension.
  EXPECT_EQ(client.Get("/renderer/images/icon.PNG")->status, 404);
  EXPECT_EQ(client.Get("/renderer/images/logo.JPG")->status, 404);
  EXPECT_EQ(client.Get("/renderer/images/sub/a.png")->status, 404);
  EXPECT_EQ(client.Get("/renderer/images/a.b.gif")->status, 404);

  // Two dots in a row: no file is looked for and nothing is logged.
  EXPECT_EQ(client.Get("/renderer/images/..png")->status, 404);
  EXPECT_EQ(client.Get("/renderer/images/%2e%2epng")->status, 404);
  // Has to be checked before the request for missing.svg, which does log this text.
  EXPECT_FALSE(log.has("image not found"));

  auto missing = client.Get("/renderer/images/missing.svg");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
  EXPECT_TRUE(log.has("[WARN] [http-server] image not found: " + images.path() + "/missing.svg\n")) << log.text();
}

TEST(HttpFront, ShippedIconsAreTheSizesTheDescriptionNames) {
  for (int size : {335, 240, 120, 48}) {
    std::string path = std::string(ORVIK_SOURCE_DIR) + "/renderer/web/images/Orvik-icon-" + std::to_string(size) + ".png";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    // Room for the PNG signature (8 bytes), the IHDR chunk's length and type (8), width (4),
    // height (4), bit depth and colour type. Zeroed first, so that a truncated file fails the
    // comparisons instead of leaving undefined bytes in them.
    unsigned char head[26] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(head), 8), "\x89PNG\r\n\x1a\n");
    // PNG numbers are big-endian. 335 is stored as 0, 0, 1, 79 and read back as 1 * 256 + 79. The
    // bytes are unsigned char, so none is sign-extended before the shift.
    auto be32 = [&](int at) { return (head[at] << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3]; };
    EXPECT_EQ(be32(16), size);
    EXPECT_EQ(be32(20), size);
    EXPECT_EQ(head[24], 8);  // 8 bits per channel
    EXPECT_EQ(head[25], 6);  // RGBA: 32 bits a pixel
  }
}

// A port another program holds: logged after the setup page line, nothing is
// bound (so nothing may be announced, nor said to listen) while it is held, and
// it is served on every address once it is free, as the listening line says.
TEST(HttpFront, ATakenPortIsLoggedAndTriedUntilItIsFree) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  socklen_t len = sizeof addr;
  // The address was bound with port 0, so the kernel picked a free port; this reads back which
  // one.
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  TempDir images;
  Config c = test_config(images.path());
  c.httpPort = port;
  LogCapture log;
  // -1 until the callback is called, then 1 or 0 for its argument. Atomic because the callback
  // runs on the front thread.
  std::atomic<int> bound{-1};
  std::thread front([&] { http_front_thread(c, "10.9.8.7", [&](bool ok) { bound = ok ? 1 : 0; }); });
  const std::string failed = "[ERROR] [http-server] failed to bind HTTP server to port " + std::to_string(port) +
                             " (in use by another program? change httpPort in the ini file)\n";
  // Polls for up to 500 * 10 ms = 5 s, then looks once more, so a line that arrives during the
  // last sleep still counts.
  auto logged = [&](const std::string& line) {
    for (int i = 0; i < 500 && log.text().find(line) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log.text().find(line) != std::string::npos;
  };
  ASSERT_TRUE(logged(failed)) << log.text();
  const std::string taken = "HTTP port " + std::to_string(port) + " is in use by another program";
  ASSERT_TRUE(logged(taken)) << log.text();
  // Still -1, not 0: the callback is held back while the front is retrying, not called with false.
  EXPECT_EQ(bound.load(), -1) << "told bound while another program holds the port";
  EXPECT_EQ(log.text().find("listening"), std::string::npos) << "said to listen before it was bound";

  close(holder);
  for (int i = 0; i < 1000 && bound.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(bound.load(), 1);
  EXPECT_TRUE(logged("HTTP port " + std::to_string(port) + " is free now: serving and announcing.")) << log.text();
  const std::string listening = "[INFO] [http-server] HTTP/SOAP server listening on 0.0.0.0:" + std::to_string(port) +
                                " (every address; announced as 10.9.8.7)\n";
  EXPECT_TRUE(logged(listening)) << log.text();
  // Announced at 10.9.8.7, which this machine need not have: the loopback answers.
  httplib::Client client("127.0.0.1", port);
  auto description = client.Get("/renderer/description.xml");
  ASSERT_TRUE(description);
  EXPECT_EQ(description->status, 200);
  // Makes http_front_thread return so that it can be joined. The log is read after the join, when
  // the thread can add no more lines.
  http_front_stop();
  front.join();

  std::string text = log.text();
  const std::string setup = "[INFO] [http-server] setup page: " + setup_page_url(c, "10.9.8.7") + "\n";
  // First positions of the three lines. Their order must be setup page, failure, listening;
  // searching again from just past a position shows that the line was not repeated.
  size_t a = text.find(listening), b = text.find(setup), d = text.find(failed);
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  ASSERT_NE(d, std::string::npos) << text;
  EXPECT_LT(b, d);
  EXPECT_LT(d, a);
  EXPECT_EQ(text.find(failed, d + 1), std::string::npos) << "the failure is logged once, not at every try";
  EXPECT_EQ(text.find(listening, a + 1), std::string::npos);
}

TEST(HttpFront, ServerSettings) {
  httpserver::BoundedServer server;
  http_front_configure(server);
  ASSERT_TRUE(server.new_task_queue);
  // The factory hands over a raw pointer that the caller owns. shutdown() is called before the
  // queue is destroyed, as the httplib server does with its own.
  std::unique_ptr<httplib::TaskQueue> q(server.new_task_queue());
  EXPECT_NE(dynamic_cast<httpserver::LowPriorityQueue*>(q.get()), nullptr);
  q->shutdown();
  // A body above the payload limit is refused by the server itself.
  server.Post("/p", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  auto small = client.Post("/p", std::string(1000, 'a'), "text/plain");
  auto big = client.Post("/p", std::string(kHttpPayloadMax + 1, 'a'), "text/plain");
  // Sent in chunks, without a length: refused all the same, before it is all read.
  auto big_chunked = client.Post(
      "/p",
      [sent = size_t{0}](size_t, httplib::DataSink& sink) mutable {
        // With 64 KiB pieces the 1 MiB limit is reached after 16 and passed by the 17th. The end
        // at four times the limit lets a server that does not refuse finish the request, so the
        // test would fail and not hang.
        const std::string piece(64 * 1024, 'c');
        if (sent >= 4 * kHttpPayloadMax) {
          sink.done();
          return true;
        }
        sent += piece.size();
        return sink.write(piece.data(), piece.size());
      },
      "text/plain");
  // "a=" counts too: 2 + 8190 is exactly the 8192 allowed, and the next request is one byte
  // longer.
  auto form = client.Post("/p", "a=" + std::string(kHttpFormMax - 2, 'b'), "application/x-www-form-urlencoded");
  auto big_form = client.Post("/p", "a=" + std::string(kHttpFormMax - 1, 'b'), "application/x-www-form-urlencoded");
  // Stopped and joined before the first ASSERT on a response, because a failing ASSERT returns
  // from the test and would destroy a thread that is still joinable.
  server.stop();
  t.join();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  ASSERT_TRUE(big_chunked);
  EXPECT_EQ(big_chunked->status, 413);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  ASSERT_TRUE(big_form);
  EXPECT_EQ(big_form->status, 413);
}

}  // namespace
