/*
 * Runs the update service's HTTPS requests through libcurl, which is loaded on demand, and holds
 * the hashing, version and file helpers that go with them. A request takes a Transfer, which
 * request_setup fills from a copy of the shared settings; the caller then adds its callbacks,
 * performs the request and calls after_perform before the Transfer goes away. Received data goes
 * through a sink: a POST gathers a bounded reply in memory, while a download is written to a file
 * and hashed as it arrives. A download counts as good only when HTTP status, size and SHA-256 all
 * match. Failures come back as text that names the step reached, worked out from libcurl's code
 * and timings.
 */
#include "system/updates/web_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/curl_api.h"
#include "common/suite_files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/system_info.h"

namespace updates {
namespace {

std::mutex g_settings_mu;  // guards g_settings
// Read and written only through web_settings and web_settings_set, which copy the whole struct
// under the lock.
WebSettings g_settings;

// Used both as libcurl's receive buffer size and as the read size when a file is hashed again from
// disk.
constexpr size_t kDownloadBuffer = 65536;

// Owns the easy handle and its header list. The handle goes first because libcurl keeps a pointer
// to the list rather than a copy.
struct CurlHandle {
  const curlapi::Functions* f = nullptr;  // set with h
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (h) f->easy_cleanup(h);
    if (headers) f->slist_free_all(headers);
  }
};

// Adds the configured anchors to the store libcurl already filled from the
// system's bundle (CURLOPT_CAINFO would replace it instead).
CURLcode add_anchors(CURL*, void* ssl_ctx, void* user) {
  // Runs inside the TLS setup of a connection. Any result but CURLE_OK ends the transfer with that
  // code, which curl_failed_step reports as "certificate check".
  const std::string& file = *static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, file.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// libcurl is loaded for each transfer and given back after it: the service
// idles for a day between its checks.
struct Transfer {
  // A failed load leaves its reason in error; request_setup then finds no function table and
  // returns without touching it.
  explicit Transfer(std::string* error) : use(curlapi::on_demand_library(), error) {}
  curlapi::Use use;  // first: it outlives the handle
  CurlHandle curl;
  // libcurl is given the address of this string and of detail, so a Transfer must stay in place
  // from request_setup until its handle is cleaned up.
  std::string ca_file;
  // Set by on_header and used only for POST requests; a download keeps the same knowledge in its
  // sink's status_ok.
  bool headers_done = false;
  char detail[CURL_ERROR_SIZE] = {};  // libcurl's own words on a failure
};

// libcurl reports 0 for a step that was not reached, so a failed query and a zero time both count
// as "not reached".
bool reached_time(const curlapi::Functions& f, CURL* h, CURLINFO what) {
  curl_off_t us = 0;
  return f.easy_getinfo(h, what, &us) == CURLE_OK && us > 0;
}

long info_long(const curlapi::Functions& f, CURL* h, CURLINFO what) {
  long v = 0;
  return f.easy_getinfo(h, what, &v) == CURLE_OK ? v : 0;
}

// libcurl does not wait for a host name lookup that outlived its transfer
// (time-outs end it early): the lookup's thread may still run libcurl's
// code, which must then stay. Without a redirect the lookup time tells
// whether the one lookup ended; after one, the times add up and tell nothing.
void after_perform(Transfer& t, CURLcode rc) {
  // Other results leave the library free to be unloaded when the Transfer ends.
  if (rc != CURLE_OPERATION_TIMEDOUT) return;
  const curlapi::Functions& f = *t.curl.f;
  // A time-out with lookup time 0 keeps the library loaded. A time-out while receiving, with a
  // lookup time above 0 and no redirect, does not.
  if (!reached_time(f, t.curl.h, CURLINFO_NAMELOOKUP_TIME_T) || info_long(f, t.curl.h, CURLINFO_REDIRECT_COUNT) > 0)
    t.use.library().keep();
}

// The error text of a transfer that libcurl ended with code.
std::string transfer_error(const Transfer& t, CURLcode code, bool answered) {
  // Asks the handle for its timings, so it must run after easy_perform and before the handle is
  // cleaned up. The caller passes answered because only its header callback knows whether the
  // final headers came in.
  const curlapi::Functions& f = *t.curl.f;
  TransferReached r;
  r.resolved = reached_time(f, t.curl.h, CURLINFO_NAMELOOKUP_TIME_T);
  // The connect time waits for the TLS handshake; a local port is there as
  // soon as the TCP connection stands.
  r.connected = reached_time(f, t.curl.h, CURLINFO_CONNECT_TIME_T) || info_long(f, t.curl.h, CURLINFO_LOCAL_PORT) > 0;
  r.secured = reached_time(f, t.curl.h, CURLINFO_APPCONNECT_TIME_T);
  r.answered = answered;
  return curl_failure_text(curl_failed_step(code, r), f.easy_strerror(code), code, t.detail);
}

// Sets up one https request: https only (redirects too), the peer's
// certificate and host name checked, the time-outs of each step.
bool request_setup(Transfer& t, const std::string& url, const char* method, const std::string* body,
                   std::string* error) {
  const curlapi::Functions* cf = t.use.functions();
  if (!cf) return false;  // *error says why
  const curlapi::Functions& f = *cf;
  UrlParts parts;
  // Refuses a bad address before a handle exists, so nothing is sent for it.
  if (!url_crack_https(url, &parts)) {
    *error = "invalid or non-https URL";
    return false;
  }
  // Set before the handle, because the destructor calls easy_cleanup through this table.
  t.curl.f = cf;
  t.curl.h = f.easy_init();
  if (!t.curl.h) {
    *error = curl_failure_text("request setup", f.easy_strerror(CURLE_FAILED_INIT), CURLE_FAILED_INIT, "");
    return false;
  }
  // A private copy, so a change of settings during setup cannot mix old and new values. libcurl
  // copies the address and user agent strings, so this copy may end with the function.
  const WebSettings s = web_settings();
  CURL* h = t.curl.h;
  f.easy_setopt(h, CURLOPT_ERRORBUFFER, t.detail);
  f.easy_setopt(h, CURLOPT_URL, url.c_str());
  f.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  f.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  f.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // The eleventh redirect ends the transfer with CURLE_TOO_MANY_REDIRECTS, reported as "redirect".
  f.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  f.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  f.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  f.easy_setopt(h, CURLOPT_USERAGENT, s.user_agent.c_str());
  // Keeps libcurl from using signals for its time-outs, which would disturb a process with several
  // threads.
  f.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Resolve and connect (10 s each), then no progress for 30 s ends a receive.
  f.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, s.connect_timeout_ms);
  // Less than 1 byte per second over 30 seconds ends the transfer as a time-out; any slower limit
  // on the whole is set separately, for POST only.
  f.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  f.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  if (!s.ca_file.empty()) {
    // Copied into the Transfer because add_anchors reads it during easy_perform, when the local
    // settings are gone.
    t.ca_file = s.ca_file;
    f.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_anchors);
    f.easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t.ca_file);
  }
  if (std::string(method) == "POST") {
    // Kept in the Transfer: libcurl uses the list during easy_perform, and CurlHandle frees it
    // afterwards.
    t.curl.headers = f.slist_append(nullptr, "Content-Type: application/json");
    f.easy_setopt(h, CURLOPT_HTTPHEADER, t.curl.headers);
    f.easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so the caller's body must live until easy_perform
    // returns. The explicit size lets a body hold zero bytes, and the empty string stands for a
    // missing body since a null pointer would make libcurl ask a read callback.
    f.easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
    f.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    // A website that trickles its answer would hold the check lock for days:
    // the whole exchange has a bound of its own (the sum of the step limits).
    f.easy_setopt(h, CURLOPT_TIMEOUT_MS, 65000L);
  } else {
    // A download gets no bound on its total time, as a large file may take long; only the connect
    // and no-progress limits apply.
    f.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  return true;
}

// Returns 0 when no response has arrived, which callers use to tell "no answer" from an HTTP
// error.
long response_status(const curlapi::Functions& f, CURL* h) {
  long status = 0;
  f.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Header callback: marks the end of the final response's headers so that a
// failure after it counts as a read failure.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // libcurl passes one header line per call, and the blank line ends a block. With a 302 followed
  // by a 200, the first blank line leaves headers_done false and the second sets it.
  if (len == 2 && data[0] == '\r' && data[1] == '\n') {
    long status = response_status(*t->curl.f, t->curl.h);
    if (status < 300 || status >= 400) t->headers_done = true;
  }
  return len;
}

struct PostSink {
  std::string* body;
  bool too_large = false;
};

// Gathers the reply up to and including kReplyMax bytes. The sum is checked before appending, so
// the body never grows past the limit.
size_t on_post_data(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<PostSink*>(user);
  const size_t len = size * n;
  if (sink->body->size() + len > kReplyMax) {
    // Returning 0 makes libcurl report only a general write error; this flag lets https_post_json
    // give the true reason.
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, len);
  return len;
}

// State shared by the two download callbacks. It borrows the file descriptor, hash and handle;
// https_download_verified closes the file, and reads error and total after the transfer.
struct DownloadSink {
  int fd = -1;
  uint64_t expected = 0;
  uint64_t total = 0;
  Sha256* hash = nullptr;
  std::string error;
  bool status_ok = false;
  const curlapi::Functions* f = nullptr;
  CURL* h = nullptr;
};

size_t on_download_data(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<DownloadSink*>(user);
  const size_t len = size * n;
  // Taking nothing ends the transfer with CURLE_WRITE_ERROR. The error text stays empty, so the
  // caller reports the HTTP status instead.
  if (!d->status_ok) return 0;
  // Checked before writing, so the file never outgrows the expected size. With 100 expected and 90
  // stored, a block of 11 is refused whole.
  if (d->total + len > d->expected) {
    d->error = "download larger than the manifest says";
    return 0;
  }
  size_t done = 0;
  // write may take only part of a block, so it goes on from the first byte not yet stored. An
  // interrupted call is simply repeated.
  while (done < len) {
    ssize_t w = ::write(d->fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk.
      d->error = errno_failure_text("write", w < 0 ? errno : ENOSPC);
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  // Counted and hashed only once the whole block is on file, so size and digest describe the same
  // bytes.
  d->total += len;
  d->hash->update(data, len);
  return len;
}

// libcurl calls the data callback before the body only once the status is
// known; it is read there so that a non-200 answer writes nothing.
size_t on_download_header(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<DownloadSink*>(user);
  const size_t len = size * n;
  // Worked out anew at each blank line: a 302 gives false, and the 200 that follows the redirect
  // gives true.
  if (len == 2 && data[0] == '\r' && data[1] == '\n') d->status_ok = response_status(*d->f, d->h) == 200;
  return len;
}

}  // namespace

void web_settings_set(const WebSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settings_mu);
  g_settings = settings;
}

WebSettings web_settings() {
  std::lock_guard<std::mutex> lock(g_settings_mu);
  return g_settings;
}

// Takes the number as an argument so that callers can save errno before other calls change it.
// Step "create" with 13 gives "create failed: ", the system's words, then " (errno 13)".
std::string errno_failure_text(const std::string& step, int error_number) {
  return step + " failed: " + platform::errno_text(error_number) + " (errno " + std::to_string(error_number) + ")";
}

std::string curl_failure_text(const std::string& step, const std::string& words, int code,
                              const std::string& detail) {
  std::string text = step + " failed: " + words + " (curl error " + std::to_string(code) + ")";
  // Line ends and blanks are trimmed first, as the comparison below looks at the very end of the
  // text. The size test there keeps the unsigned subtraction from wrapping when the detail is
  // shorter than the words.
  std::string more = detail;
  while (!more.empty() && (more.back() == '\n' || more.back() == '\r' || more.back() == ' ')) more.pop_back();
  // "Failed to connect to ... port 9 after 0 ms: Couldn't connect to server"
  // says no more than the words themselves.
  const bool repeats = more.size() >= words.size() && more.compare(more.size() - words.size(), words.size(), words) == 0;
  if (!more.empty() && !repeats) text += " - " + more;
  return text;
}

// Most codes name their step themselves. A time-out can strike anywhere, so the first step not
// reached is blamed: resolved and connected but not secured gives "TLS handshake". Once the final
// headers are in, failures while receiving become "read".
std::string curl_failed_step(int code, const TransferReached& reached) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_OUT_OF_MEMORY: return "request setup";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return "resolve";
    case CURLE_COULDNT_CONNECT: return "connect";
    case CURLE_SSL_CONNECT_ERROR: return "TLS handshake";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return "certificate check";
    case CURLE_SEND_ERROR: return "send";
    // The first address is checked before any request: these come from a
    // redirect (to another scheme, or one too many).
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS: return "redirect";
    case CURLE_OPERATION_TIMEDOUT:
      if (!reached.resolved) return "resolve";
      if (!reached.connected) return "connect";
      if (!reached.secured) return "TLS handshake";
      return reached.answered ? "read" : "receive";
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING: return reached.answered ? "read" : "receive";
    // Covers codes without a step of their own, such as a write error: "read" once answered,
    // otherwise "request".
    default: return reached.answered ? "read" : "request";
  }
}

// Accepts an https address and splits it into parts. The parts are written only on success and may
// be null when the caller just wants the check, and a library that cannot be loaded also gives
// false.
bool url_crack_https(const std::string& url, UrlParts* parts) {
  // "https:///path" names no host (libcurl would read the path as one).
  if (url.size() < 9 || strncasecmp(url.c_str(), "https://", 8) != 0 || url[8] == '/') return false;
  // Holds the library by itself, so it works whether or not the caller already has a Transfer.
  curlapi::Use use(curlapi::on_demand_library());
  const curlapi::Functions* f = use.functions();
  if (!f) return false;
  CURLU* u = f->url();
  if (!u) return false;
  bool ok = f->url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* path = nullptr;
  char* query = nullptr;
  // Each step runs only if the one before succeeded, so a string is read only after libcurl has
  // filled it.
  if (ok) ok = f->url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string(scheme) == "https";
  if (ok) ok = f->url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host[0] != 0 && std::strlen(host) <= 255;
  if (ok) {
    UrlParts p;
    p.host = host;
    // The flag makes libcurl supply the scheme's default, so an address without a port gives 443.
    if (f->url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) p.port = static_cast<uint16_t>(std::atoi(port));
    std::string pth, q;
    if (f->url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) pth = path;
    if (f->url_get(u, CURLUPART_QUERY, &query, 0) == CURLUE_OK) q = query;
    ok = pth.size() <= 2047 && q.size() <= 2047;
    if (pth.empty()) pth = "/";
    // Path "/a" with query "x=1" becomes "/a?x=1"; a missing path becomes "/". A fragment is not
    // carried over.
    p.path = q.empty() ? pth : pth + "?" + q;
    if (ok && parts) *parts = p;
  }
  // The strings belong to libcurl and must go back through its own free, which accepts the null of
  // a part never fetched. The result holds copies by now.
  f->free(scheme);
  f->free(host);
  f->free(port);
  f->free(path);
  f->free(query);
  f->url_cleanup(u);
  return ok;
}

// An HTTP error status is not a failure here: error stays empty and the caller must look at
// status. Only setup, transfer and size failures fill error.
HttpReply https_post_json(const std::string& url, const std::string& body) {
  HttpReply reply;
  Transfer t(&reply.error);
  if (!request_setup(t, url, "POST", &body, &reply.error)) return reply;
  PostSink sink{&reply.body};
  t.curl.f->easy_setopt(t.curl.h, CURLOPT_HEADERFUNCTION, on_header);
  t.curl.f->easy_setopt(t.curl.h, CURLOPT_HEADERDATA, &t);
  t.curl.f->easy_setopt(t.curl.h, CURLOPT_WRITEFUNCTION, on_post_data);
  t.curl.f->easy_setopt(t.curl.h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = t.curl.f->easy_perform(t.curl.h);
  after_perform(t, rc);
  reply.status = static_cast<uint32_t>(response_status(*t.curl.f, t.curl.h));
  // Tested before the libcurl code, because an oversized reply also makes the transfer fail and
  // would be described as a plain read failure.
  if (sink.too_large)
    reply.error = "reply too large";
  else if (rc != CURLE_OK)
    reply.error = transfer_error(t, rc, t.headers_done);
  return reply;
}

bool https_download_verified(const std::string& url, const std::string& destination, uint64_t expected_size,
                             const std::string& expected_sha256, std::string* error) {
  // Separate from the caller's error, which may be null and is written only on failure.
  std::string err;
  // Every failure goes through here, even one before the file is opened, so after a false result
  // an older file at destination is gone too.
  auto fail = [&](std::string text) {
    ::unlink(destination.c_str());
    if (error) *error = std::move(text);
    return false;
  };
  Transfer t(&err);
  if (!request_setup(t, url, "GET", nullptr, &err)) return fail(err);
  // The file is made before the request runs so that a status other than 200
  // is told apart from a file that cannot be made; it is removed on failure.
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno_failure_text("create", errno));
  Sha256 hash;
  DownloadSink sink;
  sink.fd = fd;
  sink.expected = expected_size;
  sink.hash = &hash;
  sink.f = t.curl.f;
  sink.h = t.curl.h;
  t.curl.f->easy_setopt(t.curl.h, CURLOPT_HEADERFUNCTION, on_download_header);
  t.curl.f->easy_setopt(t.curl.h, CURLOPT_HEADERDATA, &sink);
  t.curl.f->easy_setopt(t.curl.h, CURLOPT_WRITEFUNCTION, on_download_data);
  t.curl.f->easy_setopt(t.curl.h, CURLOPT_WRITEDATA, &sink);
  t.curl.f->easy_setopt(t.curl.h, CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadBuffer));
  const CURLcode rc = t.curl.f->easy_perform(t.curl.h);
  after_perform(t, rc);
  // Read while the handle is still alive; 0 means that no response came.
  const long status = response_status(*t.curl.f, t.curl.h);
  const bool closed_ok = ::close(fd) == 0;
  // Saved at once, since later calls may change errno; it has meaning only when close failed.
  const int close_error = errno;
  // The order of these checks picks the clearest reason. A 404 with a body ends in a write error
  // because the sink refused it, and is reported as "HTTP 404". A time-out or broken connection
  // falls through to the transfer's own text.
  if (status != 0 && status != 200 && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR))
    return fail("download: HTTP " + std::to_string(status));
  if (!sink.error.empty()) return fail(sink.error);
  if (rc != CURLE_OK) return fail(transfer_error(t, rc, sink.status_ok));
  if (!closed_ok) return fail(errno_failure_text("write", close_error));
  // The sink stops anything larger, so this catches a file that ended short.
  if (sink.total != expected_size) return fail("download size does not match the manifest");
  std::string digest;
  // The comparison is exact, so the expected digest must be 64 lower-case hex digits.
  if (!hash.finish(&digest) || hex_lower(digest) != expected_sha256)
    return fail("download SHA-256 does not match the manifest");
  return true;
}

// Returns the parsed object only for a 200 reply that is a JSON object. On failure it returns a
// default value and writes error if given; on success error is left as it was.
JsonValue website_post(const std::string& website_base, const std::string& endpoint, const std::string& body,
                       std::string* error) {
  JsonValue none;
  HttpReply reply = https_post_json(website_base + "/wp-json/orvikaudio/v1/" + endpoint, body);
  if (!reply.error.empty()) {
    if (error) *error = reply.error;
    return none;
  }
  const std::string status = std::to_string(reply.status);
  JsonValue v;
  // Parsed before the status is judged, because an error reply may carry a message worth showing.
  // A 403 with message "x" gives a text ending in "x (HTTP 403)", while a reply that is not an
  // object is reported with its status alone.
  if (!json_parse(reply.body, v) || v.type != JSON_OBJECT) {
    if (error) *error = "unexpected reply from the Orvik Audio website (HTTP " + status + ")";
    return none;
  }
  if (reply.status != 200) {
    const std::string message = json_get_string(v, "message");
    if (error)
      *error = message.empty() ? "Orvik Audio website: HTTP " + status
                               : "Orvik Audio website: " + message + " (HTTP " + status + ")";
    return none;
  }
  return v;
}

// A failed setup leaves ctx_ null, and update and finish then return false, so no digest can come
// from a broken context.
Sha256::Sha256() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    c = nullptr;
  }
  ctx_ = c;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

bool Sha256::update(const void* data, size_t size) {
  return ctx_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) == 1;
}

// Gives 32 raw bytes, not hex, and leaves digest untouched on failure. It ends the computation, so
// it is called once, after the last update.
bool Sha256::finish(std::string* digest) {
  if (!ctx_) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len) != 1 || len != 32) return false;
  digest->assign(reinterpret_cast<const char*>(out), len);
  return true;
}

std::string hex_lower(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned so that bytes from 128 up give valid indexes: 0xAF is split into 10 and 15
  // and becomes "af".
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Compares dotted versions number by number and returns -1, 0 or 1. "1.10" is above "1.9" because
// 10 > 9, and "1.2" equals "1.2.0" because a component past the end counts as 0.
int version_compare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  auto component = [](std::string_view t, size_t& pos) {
    uint32_t value = 0;
    while (pos < t.size() && t[pos] != '.') {
      // Characters other than digits are skipped, so "2b3" reads as 23. Very large numbers wrap at
      // 32 bits.
      if (t[pos] >= '0' && t[pos] <= '9') value = value * 10u + static_cast<uint32_t>(t[pos] - '0');
      ++pos;
    }
    return value;
  };
  while (i < a.size() || j < b.size()) {
    const uint32_t va = component(a, i);
    const uint32_t vb = component(b, j);
    if (va != vb) return va < vb ? -1 : 1;
    // Steps over the dot; a text already at its end stays there while the longer one is finished.
    if (i < a.size()) ++i;
    if (j < b.size()) ++j;
  }
  return 0;
}

bool file_replace_atomic(const std::string& path, std::string_view content) {
  // The temporary file lies in the same folder as the target, and the process id keeps two
  // processes from sharing it. For "/x/a" and process 42 it is "/x/a.42.tmp".
  const std::string temp = path + "." + std::to_string(platform::process_current_id()) + ".tmp";
  return file_write_atomic_via(temp, path, content) == AtomicWrite::ok;
}

std::string utc_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Fills a local struct rather than the shared one of gmtime, so threads cannot disturb each
  // other. Its years count from 1900 and its months from 0, hence the additions below.
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u UTC", static_cast<unsigned>(tm.tm_year + 1900),
                static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min));
  return buf;
}

bool folder_create_system_only(const std::string& path) {
  return platform::private_folder_ensure(path, nullptr);
}

// Hashes the whole file whatever the descriptor's position, so it needs one that can seek. The
// descriptor stays open with its position moved, and hex and size are written only on success.
bool fd_sha256_hex(int fd, std::string* hex, uint64_t* size) {
  Sha256 hash;
  if (!hash.ok() || ::lseek(fd, 0, SEEK_SET) != 0) return false;
  std::vector<char> buf(kDownloadBuffer);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (!hash.update(buf.data(), static_cast<size_t>(n))) return false;
  }
  std::string digest;
  if (!hash.finish(&digest)) return false;
  *hex = hex_lower(digest);
  *size = total;
  return true;
}

bool file_sha256_hex(const std::string& path, std::string* hex, uint64_t* size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The result is kept so that the file is closed on success and failure alike.
  bool ok = fd_sha256_hex(fd, hex, size);
  ::close(fd);
  return ok;
}

}  // namespace updates
