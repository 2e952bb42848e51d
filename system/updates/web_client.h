#pragma once
// The update code's HTTPS client and the small file and text helpers that the
// System service and the updater share: JSON posts to the maker's website,
// downloads checked for size and SHA-256 on the way in, streaming SHA-256,
// version comparison, atomic replacement through a per-process temporary
// file, the UTC minute text of the status files and root-only folders.
//
// The client keeps no state between calls, so several threads may each run
// their own request at once.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace updates {

// How requests are made; a process-wide setting read once at start.
struct WebSettings {
  std::string user_agent = "OrvikUpdateClient/1.0";
  // A PEM file whose certificates are trusted besides the system's anchors.
  std::string ca_file;
  // Resolve, connect and the TLS handshake together (tests shorten it).
  long connect_timeout_ms = 20000;
};
void web_settings_set(const WebSettings& settings);
WebSettings web_settings();

// The reply of a JSON post. A status other than 200 is not an error here.
struct HttpReply {
  uint32_t status = 0;  // 0: no response arrived
  std::string body;     // at most kReplyMax bytes
  std::string error;    // empty when the exchange worked
};

constexpr size_t kReplyMax = 2097152;

// Splits an https URL. False for another scheme, no host or parts too long.
struct UrlParts {
  std::string host;
  uint16_t port = 443;
  std::string path;  // path + query, "/" when both are empty
};
bool url_crack_https(const std::string& url, UrlParts* parts);

HttpReply https_post_json(const std::string& url, const std::string& body);

// Downloads url into destination while hashing it. True when the file holds
// exactly expected_size bytes whose SHA-256 is expected_sha256 (lower-case
// hex, compared exactly). Every failure deletes the destination.
bool https_download_verified(const std::string& url, const std::string& destination, uint64_t expected_size,
                             const std::string& expected_sha256, std::string* error);

// base + "/wp-json/orvikaudio/v1/" + endpoint. The answer object, or null
// (type JSON_NULL) with the error text set.
JsonValue website_post(const std::string& website_base, const std::string& endpoint, const std::string& body,
                       std::string* error);

// The text of a step that failed with a system error number, in the
// system's own words: step + " failed: " + the error's text + " (errno " +
// number + ")", as in "write failed: No space left on device (errno 28)".
std::string errno_failure_text(const std::string& step, int error_number);

// The same for a libcurl code, in libcurl's words for it, with what libcurl
// said about this transfer after " - " when that adds anything: "connect
// failed: Couldn't connect to server (curl error 7)".
std::string curl_failure_text(const std::string& step, const std::string& words, int code,
                              const std::string& detail);

// How far a transfer had come when it failed.
struct TransferReached {
  bool resolved = false;   // the host name was looked up
  bool connected = false;  // the TCP connection stood
  bool secured = false;    // the TLS handshake was done
  bool answered = false;   // the final answer's head had been read
};
// The step a libcurl code stands for: "request setup", "resolve", "connect",
// "TLS handshake", "certificate check", "send", "receive", "redirect",
// "read" (the answer's body), or "request" for codes of no one step.
std::string curl_failed_step(int code, const TransferReached& reached);

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  bool update(const void* data, size_t size);
  // The 32-byte digest; false when the hash cannot be finished.
  bool finish(std::string* digest);

 private:
  void* ctx_ = nullptr;
};

std::string hex_lower(std::string_view bytes);

// -1 a older than b, 0 equal, 1 a newer: dotted components compared as numbers
// made of their digits alone.
int version_compare(std::string_view a, std::string_view b);

// Writes path + "." + pid + ".tmp", flushes it and moves it over path. On
// failure the old file stays and no temporary file is left.
bool file_replace_atomic(const std::string& path, std::string_view content);

// "%04u-%02u-%02u %02u:%02u UTC" now.
std::string utc_time_text();

// Creates the folder (or re-secures an existing one) so that only root may use
// it: owner root (the running user when not root), mode 0700, not a symbolic
// link. True when the folder is in that state afterwards.
bool folder_create_system_only(const std::string& path);

// SHA-256 of a whole file as 64 lower-case hex digits, with its size.
bool file_sha256_hex(const std::string& path, std::string* hex, uint64_t* size);
// The same over an open descriptor, read from its start.
bool fd_sha256_hex(int fd, std::string* hex, uint64_t* size);

}  // namespace updates
