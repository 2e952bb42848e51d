#include "renderer/engine/local_play.h"

#include <arpa/inet.h>

#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/ini.h"
#include "common/log.h"
#include "common/net.h"
#include "common/raw_http.h"
#include "common/suite_files.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "renderer/engine/engine_host.h"
#include "renderer/engine/local_file.h"
#include "renderer/engine/stream_reader.h"

namespace {

constexpr int kLookupTimeoutMs = 250;
// The media server reads its settings file up to this size.
constexpr size_t kServerIniMax = 16u * 1024 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void warn(const std::string& url, const std::string& why) {
  if (log_enabled()) log_write(LOG_WARN, "engine", "local file for " + url + " not found - " + why + "; playing over HTTP");
}

// "localhost" or a dotted IPv4 address in 127.0.0.0/8: a name that merely
// begins with "127." is looked up like any other and may lead anywhere.
bool host_is_loopback_text(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && reinterpret_cast<const uint8_t*>(&a.s_addr)[0] == 127;
}

// A port as the media server reads it: the whole value a number from 1 to 65535.
int port_value(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v <= 65535 ? v : 0;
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
  if (host_is_loopback_text(host)) return true;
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

std::string local_media_server_ini_path() {
  return platform::path_join(platform::path_join(platform::suite_data_dir(), "Orvik Server"), "OrvikServer.ini");
}

LocalMediaServer local_media_server() {
  LocalMediaServer server;
  std::string text;
  if (!read_entire_file(local_media_server_ini_path(), text, kServerIniMax)) return server;
  // Keys are read as the media server reads them: sections play no part, a
  // later port wins, a port that is no number from 1 to 65535 is passed over.
  for (const IniLine& line : ini_parse(text)) {
    if (line.kind != IniLine::Kind::Pair) continue;
    if (line.name == "httpPort") {
      if (int port = port_value(line.value)) server.httpPort = port;
    } else if (line.name == "folder" && !line.value.empty()) {
      server.folders.push_back(line.value);
    }
  }
  return server;
}

bool local_file_offered_in(const std::string& url, const std::vector<std::string>& folders) {
  std::string path;
  const char* reason = nullptr;
  if (!file_url_to_path(url.c_str(), &path, &reason)) return false;
  const std::string real = platform::path_real(path);
  if (real.empty()) return false;
  platform::DirItem item;
  if (!platform::path_stat(real, item) || !item.is_file) return false;
  for (const std::string& folder : folders) {
    const std::string real_folder = platform::path_real(folder);
    if (!real_folder.empty() && platform::path_within(real, real_folder)) return true;
  }
  return false;
}

bool local_file_offered(const std::string& url) { return local_file_offered_in(url, local_media_server().folders); }

bool local_play_loopback_allowed_for(const std::string& url, int media_server_port) {
  // Read as the engine reads it, so that what is checked is what it connects to.
  if (url.compare(0, 7, "http://") != 0) return false;
  StreamRequest rq;
  if (stream_request_make(url.c_str(), 0, 0, &rq) != REQUEST_OK) return false;
  if (rq.port != media_server_port || !host_is_loopback_text(rq.host)) return false;
  const size_t path_at = url.find('/', 7);
  return path_at != std::string::npos && media_id_from_path(url.substr(path_at), nullptr);
}

bool local_play_loopback_allowed(const std::string& url) {
  return local_play_loopback_allowed_for(url, local_media_server().httpPort);
}

std::string local_play_lookup(const std::string& url) {
  if (url.size() < 7 || url.compare(0, 7, "http://") != 0) return {};
  std::string host, path, id;
  int port = 0;
  if (!url_parse_http(url, host, port, path)) return {};
  if (!media_id_from_path(path, &id)) return {};
  if (!host_is_this_pc(host)) return {};
  const LocalMediaServer server = local_media_server();
  // Only the media server is asked: a request to any other port of this PC
  // would tell a control point, through the log, which ports are open.
  if (port != server.httpPort) return {};
  RawHttpReply r = http_request_raw(host, port, "GET", "/media/" + id + "/path", {}, "", kLookupTimeoutMs);
  if (!r.ok) {
    warn(url, "no answer from the server" + (r.error.empty() ? std::string() : " (" + r.error + ")"));
    return {};
  }
  if (r.status != 200) {
    warn(url, "the server answered " + std::to_string(r.status));
    return {};
  }
  std::string answer = platform::trim(r.body);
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
  // Whatever answers on that port, the renderer opens only files the media
  // server offers; the answer is not logged, as for a control point's file.
  if (!local_file_offered_in(answer, server.folders)) {
    warn(url, "the server's answer is no file of its music folders");
    return {};
  }
  return answer;
}

void local_play_install() { engine_host_set_local_lookup(local_play_lookup); }
