// The web fetcher against a local HTTP server. Local addresses are refused by
// the real policy, so the checked fetches run with an injected resolver and,
// where they must reach the local server, a policy that lets 127.0.0.1 pass.

#include "server/library/web_fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>

#include <chrono>
#include <latch>
#include <map>
#include <thread>

#include "common/curl_api.h"

namespace library {
namespace {

// The storage is zeroed first, so the port stays 0 and only family and address are set; inet_pton
// writes the address in network byte order, which is why the policy below compares with htonl
// values.
sockaddr_storage v4(const char* text) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, text, &a->sin_addr);
  return s;
}
// Same layout rule as v4: port, flow label and scope id stay 0, so fe80::1 carries no interface.
sockaddr_storage v6(const char* text) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&s);
  a->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a->sin6_addr);
  return s;
}

// Gives each test its own server and swaps the process-wide fetch environment for one with a fake
// resolver and a relaxed policy. Because that environment is shared, tests of this fixture cannot
// run side by side in one process.
class WebFetch : public ::testing::Test {
 protected:
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Read by the resolver at the time of each lookup, so a test can change an entry after SetUp. A
  // host that is absent resolves to an empty list, which the fetch reports as a name not found.
  std::map<std::string, std::string> names;  // host -> address the resolver gives

  void SetUp() override {
    server.Get("/cover.jpg", [](const httplib::Request&, httplib::Response& r) {
      // The length is given explicitly: four marker bytes and the five characters of " jpeg" make
      // 9. The cover test compares the first three.
      r.set_content(std::string("\xFF\xD8\xFF\xE0 jpeg", 9), "image/jpeg");
    });
    server.Get("/page", [](const httplib::Request&, httplib::Response& r) { r.set_content("<html/>", "text/html"); });
    server.Get("/exact", [](const httplib::Request&, httplib::Response& r) { r.set_content(std::string(1000, 'x'), "image/png"); });
    // /hop/n takes n + 1 redirects to reach the image: /hop/3 goes to 2, 1, 0 and then /cover.jpg,
    // which is four. So /hop/9 uses exactly the ten that kMaxRedirects allows, and /hop/10 needs
    // an eleventh.
    server.Get(R"(/hop/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
      const int n = std::stoi(q.matches[1]);
      r.status = 302;
      r.set_header("Location", n == 0 ? "/cover.jpg" : "/hop/" + std::to_string(n - 1));
    });
    // The handler captures this and reads port when a request comes, since port is still 0 while
    // the handlers are being registered.
    server.Get("/to-private", [this](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", "http://inside.example.net:" + std::to_string(port) + "/cover.jpg");
    });
    server.Get("/relative", [](const httplib::Request&, httplib::Response& r) {
      r.status = 301;
      // No leading slash: resolved against /relative, the last segment is replaced and the target
      // becomes /cover.jpg.
      r.set_header("Location", "cover.jpg");
    });
    // Where a lookup service might send its client.
    const std::map<std::string, std::string> away = {
        {"/to-http", "http://covers.example.com:{port}/page"},
        {"/to-https-private", "https://inside.example.net/page"},
        {"/to-https-loopback", "https://127.0.0.1:{port}/page"},
        {"/to-https-user", "https://user@secure.example.com/page"},
        {"/to-https-public", "https://secure.example.com:1/page"},
    };
    // Each handler gets its own copy of the target, because the map is local to SetUp and gone by
    // the time a request arrives.
    for (const auto& hop : away)
      server.Get(hop.first, [this, to = hop.second](const httplib::Request&, httplib::Response& r) {
        std::string where = to;
        // The placeholder is six characters long; a target without it is sent unchanged.
        if (const size_t at = where.find("{port}"); at != std::string::npos) where.replace(at, 6, std::to_string(port));
        r.status = 302;
        r.set_header("Location", where);
      });
    // Binding comes before the thread so that the port is known here; listen_after_bind blocks
    // until the server is stopped and needs a thread of its own. The loop after it keeps a test
    // from sending a request before the server accepts.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // One name leads to the test server, one to a private address the policy refuses, and one to a
    // loopback address that the policy passes but the server is not bound to.
    names = {{"covers.example.com", "127.0.0.1"}, {"inside.example.net", "192.168.1.20"},
             {"secure.example.com", "127.0.0.2"}};
    WebFetchEnv& env = web_fetch_env();
    // This lambda holds the fixture's address, so the environment must be reset before the fixture
    // is destroyed; TearDown does that.
    env.resolve = [this](const std::string& host) {
      std::vector<sockaddr_storage> out;
      auto it = names.find(host);
      if (it != names.end()) out.push_back(v4(it->second.c_str()));
      return out;
    };
    env.is_public = [](const sockaddr* a) {
      if (a->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a);
        if (in->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) return true;  // the test server
        if (in->sin_addr.s_addr == htonl(INADDR_LOOPBACK + 1)) return true;
      }
      return address_is_public(a);
    };
  }
  void TearDown() override {
    // Stopping makes listen_after_bind return, without which the join would wait forever.
    server.stop();
    thread.join();
    web_fetch_env_reset();
  }
  // Goes through the host name, and so through the fake resolver and the policy; local() names the
  // address itself, which only a lookup accepts as a starting point.
  std::string url(const std::string& path) { return "http://covers.example.com:" + std::to_string(port) + path; }
  std::string local(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Each row expects the exact error text, empty on success. localhost and intranet are not in the
// resolver's map, yet expect "not a public address" rather than "not found": such names must be
// refused before they are resolved. The row with a@b expects an @ in the query to be refused like
// a user name.
TEST_F(WebFetch, CoverChecksAndRedirects) {
  struct Case {
    std::string url;
    bool ok;
    std::string error;
  } cases[] = {
      {url("/cover.jpg"), true, ""},
      {url("/hop/3"), true, ""},
      {url("/relative"), true, ""},
      {url("/hop/9"), true, ""},  // ten redirects
      {url("/hop/10"), false, "too many redirects"},
      {url("/page"), false, "not an image"},
      {url("/missing"), false, "no image there (404)"},
      {url("/to-private"), false, "redirected to a refused address (inside.example.net is on this PC or the local network)"},
      {"http://inside.example.net/cover.jpg", false, "inside.example.net is on this PC or the local network"},
      {"http://unknown.example.org/x.jpg", false, "no internet (name unknown.example.org not found)"},
      {"ftp://covers.example.com/x.jpg", false, "only http and https addresses"},
      {"file:///etc/passwd", false, "only http and https addresses"},
      {"HTTP://covers.example.com:" + std::to_string(port) + "/cover.jpg", true, ""},
      {"http://localhost/x.jpg", false, "not a public address"},
      {"http://intranet/x.jpg", false, "not a public address"},
      {"http://192.168.0.1/x.jpg", false, "not a public address"},
      {"http://[::1]/x.jpg", false, "not a public address"},
      {"http://user@covers.example.com/x.jpg", false, "addresses with a user name are refused"},
      {url("/cover.jpg?next=a@b"), false, "addresses with a user name are refused"},
  };
  for (const Case& c : cases) {
    WebReply reply;
    std::string error;
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(cover_fetch_url(c.url, reply, error), c.ok) << c.url << ": " << error;
    EXPECT_EQ(error, c.error) << c.url;
    if (c.ok) {
      EXPECT_EQ(reply.content_type, "image/jpeg");
      EXPECT_EQ(reply.body.substr(0, 3), "\xFF\xD8\xFF");
    }
  }
}

TEST_F(WebFetch, TheCheckedAddressIsTheOneConnectedTo) {
  // The check sees 127.0.0.2 (let through here), where nothing listens: the
  // connection must go there and fail, never to the server on 127.0.0.1. (The
  // name has no real DNS entry at all, so every success above came through the
  // pinned address too.)
  names["covers.example.com"] = "127.0.0.2";
  WebReply reply;
  std::string error;
  EXPECT_FALSE(cover_fetch_url(url("/cover.jpg"), reply, error));
  // Status 0 means that no HTTP answer was received, which rules out a reply from the server on
  // 127.0.0.1.
  EXPECT_EQ(reply.status, 0u);
  EXPECT_NE(error.find("could not connect to covers.example.com"), std::string::npos) << error;
}

// The cap is inclusive: 1000 bytes pass with a cap of 1000 and fail with 999. On failure the
// status goes back to 0 and no partial body is left, although the server answered 200.
TEST_F(WebFetch, AnswerCap) {
  WebReply exact = web_get(local("/exact"), 5000, 1000, {});
  EXPECT_EQ(exact.status, 200u);
  EXPECT_EQ(exact.body.size(), 1000u);
  WebReply over = web_get(local("/exact"), 5000, 999, {});
  EXPECT_EQ(over.status, 0u);
  EXPECT_EQ(over.error, "answer too large");
  EXPECT_TRUE(over.body.empty());
  EXPECT_EQ(web_get("not a url", 1000, 10, {}).error, "bad URL");
}

// A lookup's own address may be a mirror on this PC or the network; where it
// redirects to must be https and public, as for covers.
TEST_F(WebFetch, LookupRedirectsOnlyToPublicHttps) {
  const std::string refused = "redirected to a refused address (";
  struct Case {
    std::string url;
    uint32_t status;
    std::string error;
  } cases[] = {
      {local("/page"), 200, ""},
      {local("/to-http"), 0, refused + "only https addresses are followed)"},
      {local("/hop/2"), 0, refused + "only https addresses are followed)"},  // relative, so plain http too
      {local("/to-https-private"), 0, refused + "inside.example.net is on this PC or the local network)"},
      {local("/to-https-loopback"), 0, refused + "not a public address)"},
      {local("/to-https-user"), 0, refused + "addresses with a user name are refused)"},
      // Followed, to the checked address only: nothing listens there.
      {local("/to-https-public"), 0, "could not connect to secure.example.com (7)"},
  };
  for (const Case& c : cases) {
    const WebReply r = web_get(c.url, 5000, 1000, {"Accept: application/xml"});
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.error, c.error) << c.url;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "<html/>") << c.url;
    } else {
      EXPECT_TRUE(r.body.empty()) << c.url;
    }
  }
}

TEST_F(WebFetch, WithoutLibcurlEveryFetchFailsWithTheReason) {
  // Must outlive the fetches below, since the environment keeps only a pointer to it.
  const curlapi::Library missing("liborvik-no-curl.so.4");
  web_fetch_env().curl = &missing;
  // The second round shows that a failed load gives the same reason again instead of being taken
  // for a loaded library.
  for (int attempt = 0; attempt < 2; ++attempt) {
    WebReply page = web_get(local("/page"), 5000, 1000, {});
    EXPECT_EQ(page.status, 0u);
    EXPECT_TRUE(page.body.empty());
    // rfind with position 0 tests for a prefix. The loader's own wording differs between systems,
    // so beyond the prefix only the library name is looked for.
    EXPECT_EQ(page.error.rfind("libcurl could not be loaded: ", 0), 0u) << page.error;
    EXPECT_NE(page.error.find("liborvik-no-curl.so.4"), std::string::npos) << page.error;

    WebReply cover;
    std::string error;
    EXPECT_FALSE(cover_fetch_url(url("/cover.jpg"), cover, error));
    EXPECT_EQ(error, page.error);
    EXPECT_FALSE(host_check_public(url("/cover.jpg"), error));
    EXPECT_EQ(error, page.error);
  }
  // The address policy that needs no libcurl still answers.
  WebReply reply;
  std::string error;
  EXPECT_FALSE(cover_fetch_url("ftp://covers.example.com/x.jpg", reply, error));
  EXPECT_EQ(error, "only http and https addresses");
}

TEST_F(WebFetch, ManyFirstFetchesAtOnce) {
  // A libcurl of its own, so that the load happens here, under contention.
  const curlapi::Library fresh;
  web_fetch_env().curl = &fresh;
  constexpr int kThreads = 24;
  // Every thread waits here until all 24 have arrived, so that the first fetches begin together.
  std::latch start(kThreads);
  // Sized before the threads start: each thread writes only its own element, and the results are
  // read after the joins, so no lock is needed.
  std::vector<WebReply> pages(kThreads), covers(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Odd threads make lookups and even ones fetch covers, so both entry points compete for the
      // first load, twelve threads each.
      if (i % 2)
        pages[i] = web_get(local("/page"), 10000, 1000, {});
      else
        cover_fetch_url(url("/cover.jpg"), covers[i], errors[i]);
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    if (i % 2) {
      EXPECT_EQ(pages[i].status, 200u) << pages[i].error;
      EXPECT_EQ(pages[i].body, "<html/>");
    } else {
      EXPECT_EQ(errors[i], "");
      EXPECT_EQ(covers[i].content_type, "image/jpeg");
    }
  }
}

TEST(AddressPolicy, PublicAndRefusedRanges) {
  struct Case {
    sockaddr_storage a;
    bool pub;
  } cases[] = {
      {v4("8.8.8.8"), true},         {v4("0.1.2.3"), false},        {v4("10.1.1.1"), false},
      {v4("127.0.0.1"), false},      {v4("169.254.1.1"), false},    {v4("172.16.0.1"), false},
      {v4("172.32.0.1"), true},      {v4("192.168.1.1"), false},    {v4("100.64.0.1"), false},
      {v4("100.128.0.1"), true},     {v4("224.0.0.1"), false},      {v4("255.255.255.255"), false},
      {v4("198.18.0.1"), false},     {v4("198.19.255.1"), false},   {v4("198.20.0.1"), true},
      {v4("192.0.0.8"), false},      {v6("2001:4860::8888"), true}, {v6("::"), false},
      {v6("::1"), false},            {v6("ff02::1"), false},        {v6("fd00::1"), false},
      {v6("fe80::1"), false},        {v6("fec0::1"), false},        {v6("2002:c0a8:101::1"), false},
      {v6("::ffff:8.8.8.8"), false}, {v6("::8.8.8.8"), false},      {v6("64:ff9b::808:808"), true},
      {v6("64:ff9b::a00:1"), false},
  };
  for (const Case& c : cases) {
    char text[64];
    if (c.a.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&c.a)->sin_addr, text, sizeof text);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&c.a)->sin6_addr, text, sizeof text);
    EXPECT_EQ(address_is_public(reinterpret_cast<const sockaddr*>(&c.a)), c.pub) << text;
  }
}

// A plain name replaces the last segment and drops the base's query, "//" keeps only the scheme,
// and a base without a path gains a slash. Encoding works byte by byte, so the two UTF-8 bytes C3
// A9 become %C3%A9; a space becomes %20, not a plus, and the slash is encoded too.
TEST(UrlText, ResolveAndEncode) {
  const std::string base = "http://h.example.com/x/y.html?q=1";
  EXPECT_EQ(url_resolve(base, "z.jpg"), "http://h.example.com/x/z.jpg");
  EXPECT_EQ(url_resolve(base, "/z.jpg"), "http://h.example.com/z.jpg");
  EXPECT_EQ(url_resolve(base, "//o.example.com/a"), "http://o.example.com/a");
  EXPECT_EQ(url_resolve(base, "https://o.example.com/a"), "https://o.example.com/a");
  EXPECT_EQ(url_resolve("http://h.example.com", "a.jpg"), "http://h.example.com/a.jpg");
  EXPECT_EQ(url_encode("aZ09-._~ \xC3\xA9/"), "aZ09-._~%20%C3%A9%2F");
}

}  // namespace
}  // namespace library
