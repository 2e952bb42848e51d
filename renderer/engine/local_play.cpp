#include "renderer/engine/local_play.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/log.h"
#include "common/net.h"
#include "common/raw_http.h"
#include "platform/net.h"
#include "renderer/engine/engine_host.h"

namespace {

constexpr int kLookupTimeoutMs = 250;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trim_trailing(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void warn(const std::string& url, const std::string& why) {
  if (log_enabled()) log_write(LOG_WARN, "engine", "local file for " + url + " not found - " + why + "; playing over HTTP");
}

}  // namespace

bool media_id_from_path(const std::string& p, std::string* id) {
  static const std::string prefix = "/media/";
  if (p.size() < 25 || p.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = 7; i < 23; ++i)
    if (hex_value(p[i]) < 0) return false;
  if (p[23] != '.') return false;
  for (size_t i = 24; i < p.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(p[i]))) return false;
  if (id) *id = p.substr(7, 16);
  return true;
}

bool host_is_this_pc_of(const std::string& host, const std::vector<std::string>& addresses) {
  if (host == "localhost" || host.compare(0, 4, "127.") == 0) return true;
  for (const std::string& a : addresses)
    if (!host.empty() && host == a) return true;
  return false;
}

bool host_is_this_pc(const std::string& host) {
  if (host_is_this_pc_of(host, {})) return true;
  std::vector<platform::NetworkAdapter> adapters;
  if (!platform::system_network().list_adapters(adapters)) return false;
  std::vector<std::string> addresses;
  for (const platform::NetworkAdapter& a : adapters)
    for (const platform::AdapterAddress& addr : a.addresses) addresses.push_back(addr.address);
  return host_is_this_pc_of(host, addresses);
}

std::string local_file_url_path(const std::string& url) {
  static const std::string prefix = "file://";
  if (url.compare(0, 8, "file:///") != 0) return {};
  std::string path;
  for (size_t i = prefix.size(); i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && hex_value(url[i + 1]) >= 0 && hex_value(url[i + 2]) >= 0) {
      path += static_cast<char>(hex_value(url[i + 1]) * 16 + hex_value(url[i + 2]));
      i += 2;
    } else {
      path += url[i];
    }
  }
  // A path with a NUL byte names no file.
  if (path.find('\0') != std::string::npos) return {};
  return path;
}

std::string local_play_lookup(const std::string& url) {
  if (url.size() < 7 || url.compare(0, 7, "http://") != 0) return {};
  std::string host, path, id;
  int port = 0;
  if (!url_parse_http(url, host, port, path)) return {};
  if (!media_id_from_path(path, &id)) return {};
  if (!host_is_this_pc(host)) return {};
  RawHttpReply r = http_request_raw(host, port, "GET", "/media/" + id + "/path", {}, "", kLookupTimeoutMs);
  if (!r.ok) {
    warn(url, "no answer from the server" + (r.error.empty() ? std::string() : " (" + r.error + ")"));
    return {};
  }
  if (r.status != 200) {
    warn(url, "the server answered " + std::to_string(r.status));
    return {};
  }
  std::string answer = trim_trailing(r.body);
  std::string file = local_file_url_path(answer);
  if (answer.compare(0, 8, "file:///") != 0 || file.empty()) {
    warn(url, "the server's answer is not a file:/// address");
    return {};
  }
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) {
    warn(url, "the file is not there: " + answer.substr(0, 1024));
    return {};
  }
  return answer;
}

void local_play_install() { engine_host_set_local_lookup(local_play_lookup); }
