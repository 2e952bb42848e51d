/*
 * Gives the update tests a website of their own: keys and certificates made in a folder, documents
 * signed with them, and an HTTPS server on a free local port. TestPki::make has to succeed first,
 * since TestSite loads the certificate files it writes and the envelopes need its signing key. A
 * test then sets the answers, lets the code under test call the site, and looks at what arrived.
 * The server answers on threads of its own, so the answers and the recorded calls are shared under
 * one mutex.
 */
#pragma once
// Test helpers for the update code: a certificate authority, a server
// certificate for 127.0.0.1 and a manifest signing key, all made at test time
// with the openssl tool, and a local HTTPS server that plays the maker's
// website (the "startup" call and installer downloads).

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "system/updates/manifest.h"
#include "system/updates/web_client.h"

namespace updates_test {

// A file that cannot be opened gives empty text, not an error; make() and sign() count on that.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// True only for exit status 0. The command goes through the shell, so callers put paths in single
// quotes, and the tool's output is thrown away.
inline bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// An encoder separate from the decoder under test, so that the two cannot share a mistake. Three
// bytes form a 24-bit number that is cut into four groups of 6 bits.
inline std::string base64(const std::string& bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += t[n >> 18], out += t[(n >> 12) & 63], out += t[(n >> 6) & 63], out += t[n & 63];
  }
  // One byte is left over: "h" is 0x68, which gives the groups 26 and 0 and so "aA==". With two
  // bytes left over, three characters and one "=" follow.
  if (i + 1 == bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += t[n >> 18], out += t[(n >> 12) & 63], out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += t[n >> 18], out += t[(n >> 12) & 63], out += t[(n >> 6) & 63], out += '=';
  }
  return out;
}

inline std::string sha256_hex(const std::string& bytes) {
  updates::Sha256 h;
  std::string d;
  h.update(bytes.data(), bytes.size());
  h.finish(&d);
  return updates::hex_lower(d);
}

// Keys and certificates in a folder of their own.
struct TestPki {
  // The folder must exist before make() and stays afterwards; removing it is up to the test.
  std::string dir;
  std::string ca_pem, cert_pem, key_pem, sign_key_pem;
  std::string public_key_hex;

  // The steps build on each other: the authority, the server's request, its certificate signed by
  // the authority, and then the separate key for manifests. The first failing command ends it with
  // false.
  bool make(const std::string& folder) {
    dir = folder;
    ca_pem = dir + "/ca.pem";
    cert_pem = dir + "/server.pem";
    key_pem = dir + "/server.key";
    sign_key_pem = dir + "/sign.key";
    const std::string d = "'" + dir + "'";
    // The keys are written without a passphrase (-nodes), so that openssl does not stop to ask for
    // one.
    if (!run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=OrvikTestCA"
             " -keyout " + d + "/ca.key -out " + d + "/ca.pem"))
      return false;
    write_file(dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    if (!run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " + d +
             "/server.key -out " + d + "/server.csr"))
      return false;
    if (!run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.pem"))
      return false;
    if (!run("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/sign.key")) return false;
    if (!run("openssl ec -in " + d + "/sign.key -pubout -outform DER -out " + d + "/sign.pub.der")) return false;
    const std::string der = read_file(dir + "/sign.pub.der");
    if (der.size() < 64) return false;
    // The DER form of an uncompressed P-256 public key ends with X and Y of 32 bytes each. Its
    // last 64 bytes are therefore the key in ManifestKey's order, or 128 hex digits.
    public_key_hex = updates::hex_lower(der.substr(der.size() - 64));
    return true;
  }

  // Useful only after make() has succeeded; before that the hex text is empty and the key comes
  // out as zeros.
  updates::ManifestKey key() const {
    updates::ManifestKey k;
    updates::manifest_key_parse(public_key_hex, &k);
    return k;
  }

  // A DER ECDSA signature over SHA-256 of the data, by the signing key.
  std::string sign(const std::string& data) const {
    // Shared by all TestPki objects, so each message gets file names of its own: msg0.bin,
    // msg1.bin and so on. If signing fails, the signature is empty.
    static std::atomic<int> n{0};
    const std::string in = dir + "/msg" + std::to_string(n++) + ".bin";
    write_file(in, data);
    if (!run("openssl dgst -sha256 -sign '" + sign_key_pem + "' -out '" + in + ".sig' '" + in + "'")) return {};
    return read_file(in + ".sig");
  }

  // Signs the payload itself and encodes it afterwards. Base64 has no character that JSON must
  // escape, so both texts can be inserted as they are.
  std::string envelope(const std::string& payload) const {
    return "{\"payload\":\"" + base64(payload) + "\",\"sig\":\"" + base64(sign(payload)) + "\"}";
  }
};

// A manifest document for this build's platform.
inline std::string manifest_json(const std::string& suite, const std::string& url, const std::string& sha,
                                 uint64_t size, const std::string& extra = "") {
  // The arguments go in unescaped and unchecked, which lets a test pass a sha256 of 63 characters.
  // The suite also becomes the renderer's and the installer's version, and extra has to start with
  // a comma.
  return std::string("{\"platform\":\"") + updates::manifest_platform() + "\",\"suite\":\"" + suite +
         "\",\"date\":\"2026-12-01\",\"notes\":\"Fixes\",\"notes_url\":\"https://example.invalid/notes\","
         "\"products\":{\"renderer\":\"" + suite + "\",\"usbdriver\":\"2.1.0\"},\"changed\":[\"faster\"],"
         "\"installer\":{\"suite\":\"" + suite + "\",\"url\":\"" + url + "\",\"sha256\":\"" + sha +
         "\",\"size\":" + std::to_string(size) + "}" + extra + "}";
}

// The maker's website on 127.0.0.1 over HTTPS.
class TestSite {
 public:
  explicit TestSite(const TestPki& pki) : server_(pki.cert_pem.c_str(), pki.key_pem.c_str()) {
    // The handlers are registered before the server starts to listen, so no request can arrive
    // ahead of them.
    server_.Post("/wp-json/orvikaudio/v1/startup", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++startup_calls_;
      last_body_ = req.body;
      int status = 200;
      std::string body = startup_body_;
      // Each call uses up one queued status: after fail_next({503, 500}) the third call gets the
      // normal answer again. Failed calls are counted and their bodies recorded too.
      if (!failures_.empty()) {
        status = failures_.front();
        failures_.erase(failures_.begin());
        body = "{\"message\":\"not now\"}";
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    server_.Get("/files/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Redirects to whatever follows "/to/", so a test can choose the target in the address. It
    // touches no shared field and needs no lock.
    server_.Get("/to/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", std::string(req.matches[1]));
    });
    // Binding comes before the thread, so the port is known when the constructor returns. If it
    // fails, the wait below is skipped and ok() tells the test.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TestSite() {
    // Stopping makes the listening call return, and only then can the thread be joined; the other
    // way round the join would not end.
    server_.stop();
    thread_.join();
  }
  bool ok() { return port_ > 0 && server_.is_valid(); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string file_url(const std::string& name) const { return base() + "/files/" + name; }
  void set_file(const std::string& name, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[name] = bytes;
  }
  void set_startup(const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    startup_body_ = body;
  }
  // The next calls answer with these statuses before the normal answer.
  void fail_next(std::vector<int> statuses) {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces statuses that are still waiting; it does not add to them.
    failures_ = std::move(statuses);
  }
  int startup_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return startup_calls_;
  }
  std::string last_body() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_body_;
  }
  httplib::SSLServer& server() { return server_; }
  int port() const { return port_; }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mu_;  // guards the fields below
  std::map<std::string, std::string> files_;
  std::string startup_body_ = "{}";
  std::vector<int> failures_;
  int startup_calls_ = 0;
  std::string last_body_;
};

// A fresh folder under the test's temporary area.
inline std::string temp_folder(const std::string& tag) {
  // mkdtemp writes the final name over the six X's, so the template has to be a writable array.
  // The result is empty when no folder could be made.
  char tmpl[256];
  std::snprintf(tmpl, sizeof tmpl, "%s/orvik-%s-XXXXXX", std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp",
                tag.c_str());
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

}  // namespace updates_test
