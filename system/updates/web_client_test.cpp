/*
 * Checks the update client's helpers and its HTTPS calls, comparing exact error texts as well as
 * results. Plain TEST cases feed tables or temporary folders to the URL, version, hash, file and
 * error-text helpers and need no server. The WebClientTest cases send real requests to a test site
 * on the loopback address, whose certificates come from a test authority made once for the suite.
 * The client takes its trust and timeout from process-wide settings, so the fixture sets them
 * before a request and puts the defaults back afterwards.
 */
#include "system/updates/web_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/curl_api.h"
#include "platform/net.h"
#include "platform/tcp_socket.h"

#include "system/updates/testing/test_site.h"

namespace updates {
namespace {

using updates_test::read_file;
using updates_test::sha256_hex;

// The folder and the certificates are static and serve the whole suite, while the site is a new
// object for each test, so handlers that one test adds do not reach the next.
class WebClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(updates_test::temp_folder("web"));
    pki_ = new updates_test::TestPki;
    // Must follow the creation of dir_, since the certificates are made in that folder. SetUp
    // reads ca_pem from the result.
    ASSERT_TRUE(pki_->make(*dir_));
  }
  static void TearDownTestSuite() {
    // Runs before the deletes because the command is built from *dir_.
    updates_test::run("rm -rf '" + *dir_ + "'");
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    WebSettings s;
    // Without this file the client trusts only the system's anchors and refuses the site's
    // certificate, as UntrustedServerIsRefused shows.
    s.ca_file = pki_->ca_pem;
    web_settings_set(s);
    site_ = std::make_unique<updates_test::TestSite>(*pki_);
    ASSERT_TRUE(site_->ok());
  }
  // Also undoes what a test body changed, such as the dropped CA file or the shortened timeout.
  void TearDown() override { web_settings_set(WebSettings{}); }

  static std::string* dir_;
  static updates_test::TestPki* pki_;
  std::unique_ptr<updates_test::TestSite> site_;
};
std::string* WebClientTest::dir_ = nullptr;
updates_test::TestPki* WebClientTest::pki_ = nullptr;

TEST(UrlCrack, HttpsOnlyWithHostPortAndQuery) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"https://example.org/a/b?x=1&y=2", true, "example.org", 443, "/a/b?x=1&y=2"},
      {"https://example.org:8443/p?q", true, "example.org", 8443, "/p?q"},
      {"https://example.org", true, "example.org", 443, "/"},
      {"http://example.org/", false, "", 0, ""},
      {"ftp://example.org/", false, "", 0, ""},
      {"https:///nohost", false, "", 0, ""},
      {"", false, "", 0, ""},
      {"example.org/path", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    UrlParts p;
    EXPECT_EQ(url_crack_https(c.url, &p), c.ok) << c.url;
    // After a refusal the contents of p are not part of the contract checked here, so the
    // placeholder host, port and path are skipped.
    if (!c.ok) continue;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
  }
  // The address is well formed and fails by length alone. The null result pointer also requires
  // that the refusal happens without writing the parts.
  EXPECT_FALSE(url_crack_https("https://example.org/" + std::string(2100, 'a'), nullptr));
}

TEST(VersionCompare, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2", "1.2.0", 0},   {"1.10", "1.9", 1},    {"0.4.9", "0.4.12", -1}, {"1.2b", "1.2a", 0},
      {"", "", 0},           {"0.4.13", "0.4.12", 1}, {"1", "1.0.0.1", -1},  {"2.0", "10.0", -1},
      {"1..2", "1.0.2", 0},  {"v1.3", "1.3", 0},    {"0.4.12", "0.4.12", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign; an expected 0 stays 0.
    EXPECT_EQ(version_compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Sha256, KnownDigestsAndHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length 4 is needed because the first byte is zero and would end a C string at
  // once. The byte 0xff catches a sign-extended char, which would not come out as two digits.
  EXPECT_EQ(hex_lower(std::string("\x00\x7f\xff\x10", 4)), "007fff10");
}

TEST(FileReplaceAtomic, EmptyContentAndFailedMove) {
  const std::string dir = updates_test::temp_folder("atomic");
  const std::string path = dir + "/updating.json";
  ASSERT_TRUE(file_replace_atomic(path, "old"));
  ASSERT_TRUE(file_replace_atomic(path, ""));
  EXPECT_EQ(read_file(path), "");
  // A folder in the way: the move fails, and no temporary file stays.
  const std::string blocked = dir + "/blocked";
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((blocked + "/x").c_str(), 0700), 0);
  EXPECT_FALSE(file_replace_atomic(blocked, "data"));
  // The temporary name holds the process id, and the helper runs in this same process, so getpid()
  // gives the exact name to look for.
  EXPECT_NE(::access((blocked + "." + std::to_string(::getpid()) + ".tmp").c_str(), F_OK), 0);
  updates_test::run("rm -rf '" + dir + "'");
}

TEST(FolderSystemOnly, ResecuresAnExistingFolder) {
  const std::string dir = updates_test::temp_folder("secure");
  const std::string f = dir + "/Updates";
  // The umask cuts the mode given to mkdir (022 would leave 0755), so the chmod that follows is
  // what really opens the folder to everyone.
  ASSERT_EQ(::mkdir(f.c_str(), 0777), 0);
  ::chmod(f.c_str(), 0777);
  ASSERT_TRUE(folder_create_system_only(f));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link in the folder's place is refused.
  const std::string link = dir + "/link";
  // The link points at the folder that was just secured, so its target is acceptable and the
  // refusal can only come from the link itself.
  ASSERT_EQ(::symlink(f.c_str(), link.c_str()), 0);
  EXPECT_FALSE(folder_create_system_only(link));
  updates_test::run("rm -rf '" + dir + "'");
}

TEST(UtcTimeText, Shape) {
  const std::string t = utc_time_text();
  // Date 10, space 1, time 5 and " UTC" 4 make 20 characters. This must hold before the next
  // lines, as substr(16) throws on a text shorter than 16.
  ASSERT_EQ(t.size(), 20u) << t;
  EXPECT_EQ(t.substr(16), " UTC");
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[13], ':');
}

TEST_F(WebClientTest, NonHttpsUrlOpensNoConnection) {
  HttpReply r = https_post_json("http://127.0.0.1:" + std::to_string(site_->port()) + "/wp-json/orvikaudio/v1/startup",
                                "{}");
  // The text shows that the URL check itself ended the call. Status 0 means that no response
  // arrived.
  EXPECT_EQ(r.error, "invalid or non-https URL");
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(site_->startup_calls(), 0);
}

TEST_F(WebClientTest, WebsitePostAnswersAndErrors) {
  std::string error;
  site_->set_startup("{\"manifest_file\":\"\"}");
  JsonValue v = website_post(site_->base(), "startup", "{\"product\":\"renderer\"}", &error);
  EXPECT_EQ(v.type, JSON_OBJECT);
  EXPECT_EQ(error, "");
  EXPECT_EQ(site_->last_body(), "{\"product\":\"renderer\"}");

  site_->server().Post("/wp-json/orvikaudio/v1/denied", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("{\"message\":\"denied\"}", "application/json");
  });
  site_->server().Post("/wp-json/orvikaudio/v1/plain", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{}", "application/json");
  });
  site_->server().Post("/wp-json/orvikaudio/v1/array", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[1,2]", "application/json");
  });
  // The error text depends on the reply: a JSON object with a message gives that message plus the
  // status, an object without one gives the bare status, and anything that is not an object is
  // "unexpected", even with status 200. No handler is registered for "missing", hence its 404.
  struct Case {
    const char* endpoint;
    const char* error;
  } cases[] = {
      {"denied", "Orvik Audio website: denied (HTTP 403)"},
      {"plain", "Orvik Audio website: HTTP 500"},
      {"array", "unexpected reply from the Orvik Audio website (HTTP 200)"},
      {"missing", "unexpected reply from the Orvik Audio website (HTTP 404)"},
  };
  for (const auto& c : cases) {
    // Cleared so that a text left by the previous case cannot satisfy this one.
    error.clear();
    EXPECT_EQ(website_post(site_->base(), c.endpoint, "{}", &error).type, JSON_NULL) << c.endpoint;
    EXPECT_EQ(error, c.error) << c.endpoint;
  }
}

// The limit is inclusive: 2097152 bytes pass whole and one byte more fails.
TEST_F(WebClientTest, ReplyLimitIsTwoMebibytes) {
  site_->server().Post("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kReplyMax, 'x'), "application/json");
  });
  site_->server().Post("/over", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kReplyMax + 1, 'x'), "application/json");
  });
  HttpReply exact = https_post_json(site_->base() + "/exact", "{}");
  EXPECT_EQ(exact.error, "");
  EXPECT_EQ(exact.body.size(), kReplyMax);
  HttpReply over = https_post_json(site_->base() + "/over", "{}");
  EXPECT_EQ(over.error, "reply too large");
  // The status line comes before the body, so the status is known although the body was given up.
  EXPECT_EQ(over.status, 200u);
}

TEST_F(WebClientTest, UntrustedServerIsRefused) {
  web_settings_set(WebSettings{});  // system anchors only: the test CA is unknown
  HttpReply r = https_post_json(site_->base() + "/wp-json/orvikaudio/v1/startup", "{}");
  // libcurl's words, and what it says of this certificate after them.
  EXPECT_EQ(r.error.rfind("certificate check failed: SSL peer certificate or SSH remote key was not OK (curl error "
                          "60) - SSL certificate problem: ",
                          0),
            0u)
      << r.error;
  EXPECT_EQ(r.status, 0u);
  // The handshake broke off before any HTTP was sent, so the site's handler never ran.
  EXPECT_EQ(site_->startup_calls(), 0);
}

TEST_F(WebClientTest, ARefusedConnectionIsNamed) {
  // A port that was free a moment ago and is closed now.
  const int port = platform::loopback_free_port();
  ASSERT_GT(port, 0);
  HttpReply r = https_post_json("https://127.0.0.1:" + std::to_string(port) + "/x", "{}");
  // Compared whole, with nothing after the code: libcurl's detail for this failure only repeats
  // its general words, so curl_failure_text leaves it out.
  EXPECT_EQ(r.error, "connect failed: Couldn't connect to server (curl error 7)");
}

TEST_F(WebClientTest, ASilentServerTimesOutInTheHandshake) {
  // Takes the connection and never answers the TLS hello.
  const int port = platform::loopback_free_port();
  ASSERT_GT(port, 0);
  int err = 0;
  // Nobody accepts on this socket. The kernel completes TCP connections in the listen backlog by
  // itself, so the client gets past the connect step and then waits for a TLS answer.
  const int listener = platform::tcp_listen(port, 8, &err);
  ASSERT_GE(listener, 0) << err;
  // Starts from the current settings to keep the CA file and shortens only the timeout, from 20000
  // ms to 1500 ms.
  WebSettings s = web_settings();
  s.connect_timeout_ms = 1500;
  web_settings_set(s);
  HttpReply r = https_post_json("https://127.0.0.1:" + std::to_string(port) + "/x", "{}");
  EXPECT_EQ(r.error.rfind("TLS handshake failed: Timeout was reached (curl error 28)", 0), 0u) << r.error;
  // The lookup had ended: nothing of libcurl's runs on, and it is closed again.
  EXPECT_FALSE(curlapi::on_demand_library().loaded());
  platform::tcp_close(listener);
}

TEST(ErrorTexts, StepsAndWords) {
  EXPECT_EQ(errno_failure_text("write", ENOSPC), "write failed: No space left on device (errno 28)");
  EXPECT_EQ(errno_failure_text("create", ENOENT), "create failed: No such file or directory (errno 2)");
  // The detail contains the general words already, so it is dropped, address and timing included.
  EXPECT_EQ(curl_failure_text("connect", "Couldn't connect to server", 7,
                              "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"),
            "connect failed: Couldn't connect to server (curl error 7)");
  // Here the detail says something new and is appended, without its trailing newline.
  EXPECT_EQ(curl_failure_text("resolve", "Couldn't resolve host name", 6, "Could not resolve host: a.invalid\n"),
            "resolve failed: Couldn't resolve host name (curl error 6) - Could not resolve host: a.invalid");
  EXPECT_EQ(curl_failure_text("send", "Failed sending data to the peer", 55, ""),
            "send failed: Failed sending data to the peer (curl error 55)");

  // Each state copies the one before and sets one more flag, as a real transfer passes these
  // stages in order.
  TransferReached none, resolved, connected, secured, answered;
  resolved.resolved = true;
  connected = resolved;
  connected.connected = true;
  secured = connected;
  secured.secured = true;
  answered = secured;
  answered.answered = true;
  // Some codes name their step directly, others need the progress. A timeout is blamed on the
  // first stage not yet reached: with connected set but not secured, it is the TLS handshake. A
  // receive error counts as "read" once the answer's head is in, and as "receive" before that.
  struct Case {
    int code;
    TransferReached reached;
    const char* step;
  } cases[] = {
      {CURLE_FAILED_INIT, none, "request setup"},
      {CURLE_COULDNT_RESOLVE_HOST, none, "resolve"},
      {CURLE_COULDNT_CONNECT, resolved, "connect"},
      {CURLE_SSL_CONNECT_ERROR, connected, "TLS handshake"},
      {CURLE_PEER_FAILED_VERIFICATION, connected, "certificate check"},
      {CURLE_SEND_ERROR, secured, "send"},
      {CURLE_UNSUPPORTED_PROTOCOL, answered, "redirect"},
      {CURLE_TOO_MANY_REDIRECTS, answered, "redirect"},
      {CURLE_RECV_ERROR, secured, "receive"},
      {CURLE_RECV_ERROR, answered, "read"},
      {CURLE_GOT_NOTHING, secured, "receive"},
      {CURLE_OPERATION_TIMEDOUT, none, "resolve"},
      {CURLE_OPERATION_TIMEDOUT, resolved, "connect"},
      {CURLE_OPERATION_TIMEDOUT, connected, "TLS handshake"},
      {CURLE_OPERATION_TIMEDOUT, secured, "receive"},
      {CURLE_OPERATION_TIMEDOUT, answered, "read"},
      {CURLE_FUNCTION_NOT_FOUND, secured, "request"},
  };
  for (const Case& c : cases) EXPECT_EQ(curl_failed_step(c.code, c.reached), c.step) << "curl error " << c.code;
}

TEST_F(WebClientTest, HostNameIsChecked) {
  // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  HttpReply r = https_post_json("https://127.0.0.2:" + std::to_string(site_->port()) + "/x", "{}");
  EXPECT_NE(r.error, "");
}

TEST_F(WebClientTest, VerifiedDownloads) {
  std::string blob(300000, '\0');
  // 131 is odd, so the pattern runs through all 256 byte values before it repeats: 7, 138, 13 and
  // so on. A lost or shifted block therefore changes the hash.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 + 7);
  site_->set_file("setup.exe", blob);
  const std::string sha = sha256_hex(blob);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string dest = *dir_ + "/download.bin";
  // Sizes one byte off on either side fail with different texts, and the correct digest in upper
  // case is refused because the comparison is exact. The /to/ addresses redirect to the URL after
  // them: an https target is followed, an http target is not.
  struct Case {
    std::string url;
    uint64_t size;
    std::string sha;
    const char* error;  // nullptr: succeeds
  } cases[] = {
      {site_->file_url("setup.exe"), blob.size(), sha, nullptr},
      {site_->file_url("setup.exe"), blob.size() - 1, sha, "download larger than the manifest says"},
      {site_->file_url("setup.exe"), blob.size() + 1, sha, "download size does not match the manifest"},
      {site_->file_url("setup.exe"), blob.size(), std::string(64, '0'), "download SHA-256 does not match the manifest"},
      {site_->file_url("setup.exe"), blob.size(), upper, "download SHA-256 does not match the manifest"},
      {site_->file_url("nothing.exe"), 10, sha, "download: HTTP 404"},
      {site_->base() + "/to/" + site_->file_url("setup.exe"), blob.size(), sha, nullptr},
      {site_->base() + "/to/http://127.0.0.1:" + std::to_string(site_->port()) + "/files/setup.exe", blob.size(), sha,
       "redirect failed: Unsupported protocol (curl error 1)"},
      {"http://127.0.0.1/files/setup.exe", blob.size(), sha, "invalid or non-https URL"},
  };
  for (const auto& c : cases) {
    // With old content in place, success must replace it and failure must delete it, even when the
    // URL is refused before any transfer.
    updates_test::write_file(dest, "left from before");
    std::string error;
    const bool ok = https_download_verified(c.url, dest, c.size, c.sha, &error);
    if (!c.error) {
      EXPECT_TRUE(ok) << c.url << ": " << error;
      EXPECT_EQ(read_file(dest), blob);
    } else {
      EXPECT_FALSE(ok) << c.url;
      // What libcurl adds after " - " names this run's details.
      EXPECT_EQ(error.substr(0, error.find(" - ")), c.error) << c.url;
      EXPECT_NE(::access(dest.c_str(), F_OK), 0) << "file left behind for " << c.url;
    }
  }
  // A destination that cannot be made.
  std::string error;
  EXPECT_FALSE(https_download_verified(site_->file_url("setup.exe"), *dir_ + "/no/such/folder/x", blob.size(), sha,
                                       &error));
  EXPECT_EQ(error, "create failed: No such file or directory (errno 2)");

  // A file that cannot grow (as on a full disk): the write's own words.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Lowers only the soft limit, which an ordinary process may raise again up to the unchanged hard
  // limit. The 300000-byte download cannot fit in 100000.
  small.rlim_cur = 100000;
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG (27) instead.
  void (*old_handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  error.clear();
  // The result is kept and checked after the limit and the handler are restored, so a failed check
  // cannot leave them in force for later tests.
  const bool ok = https_download_verified(site_->file_url("setup.exe"), dest, blob.size(), sha, &error);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "write failed: File too large (errno 27)");
  EXPECT_NE(::access(dest.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace updates
