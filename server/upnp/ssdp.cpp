#include "server/upnp/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "common/log.h"
#include "common/net.h"
#include "platform/clock.h"
#include "platform/cpu.h"
#include "platform/net.h"
#include "server/upnp/gena.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kAnnounceEveryS = 43200;

struct State {
  std::atomic<int> socket{invalid_socket};
  std::atomic<bool> running{true};
  std::atomic<bool> goodbye{false};
  // Written by the thread before it publishes the socket, only read afterwards.
  std::string host;
  int http_port = 0;
  SsdpAnnouncement announcement;
  // Held around every send and the close: a goodbye from a stop path never
  // goes out on a descriptor the thread has closed.
  std::mutex send_mutex;
};

State g;

void log_line(int level, const std::string& text) {
  if (level == LOG_INFO ? log_info_on() : log_enabled()) log_write(level, "ssdp", text);
}

sockaddr_in group_address() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSsdpPort);
  inet_pton(AF_INET, kSsdpGroup, &to.sin_addr);
  return to;
}

// 0 when the whole message went out, else the errno. Caller holds send_mutex.
int send_locked(const std::string& message, const sockaddr_in& to) {
  int fd = g.socket.load();
  if (fd == invalid_socket) return EBADF;
  ssize_t n = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
  if (n == static_cast<ssize_t>(message.size())) return 0;
  return n < 0 ? errno : EMSGSIZE;
}

uint32_t send_set(const char* nts, std::string* errors) {
  const std::vector<std::string> set = ssdp_notify_set(g.host, g.http_port, {g.announcement}, nts, kServerUpnpServer);
  const sockaddr_in to = group_address();
  uint32_t sent = 0;
  std::lock_guard<std::mutex> lock(g.send_mutex);
  for (const std::string& m : set) {
    int err = send_locked(m, to);
    if (err == 0)
      ++sent;
    else if (errors)
      *errors += " " + std::to_string(err);
  }
  return sent;
}

void handle_search(const std::string& datagram, const sockaddr_in& from, SsdpSearchLog& search_log,
                   SsdpLocalSenders& senders) {
  const std::string st = http_header_value(datagram, "ST");
  char addr[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
  const std::string where = std::string(addr) + ":" + std::to_string(ntohs(from.sin_port));
  if (!senders.allowed(ntohl(from.sin_addr.s_addr), Clock::now())) {
    if (log_info_on() && search_log.due(std::string(addr) + " " + st, Clock::now()))
      log_write(LOG_INFO, "ssdp",
                "search from " + where + " for " + (st.empty() ? "?" : st) + " - ignored (not on a network of this machine)");
    return;
  }
  const std::vector<std::string> targets = ssdp_search_targets(g.announcement, st);
  if (log_info_on() && search_log.due(std::string(addr) + " " + st, Clock::now()))
    log_write(LOG_INFO, "ssdp",
              "search from " + where + " for " + (st.empty() ? "?" : st) + (targets.empty() ? "" : " - answered"));
  const std::string location = ssdp_location(g.host, g.http_port, g.announcement);
  for (const std::string& target : targets) {
    const std::string answer = ssdp_search_answer(location, g.announcement, target, kServerUpnpServer);
    std::lock_guard<std::mutex> lock(g.send_mutex);
    send_locked(answer, from);
  }
}

}  // namespace

SsdpAnnouncement server_ssdp_announcement(const std::string& udn) {
  SsdpAnnouncement a;
  a.udn = udn;
  a.device_type = "urn:schemas-upnp-org:device:MediaServer:1";
  a.description_path = "/description.xml";
  a.service_types = {"urn:schemas-upnp-org:service:ContentDirectory:1",
                     "urn:schemas-upnp-org:service:ConnectionManager:1"};
  return a;
}

bool ssdp_server_serving() { return g.socket.load() != invalid_socket; }

void ssdp_server_byebye() {
  g.running.store(false);
  if (g.socket.load() == invalid_socket) return;
  if (g.goodbye.exchange(true)) return;
  std::string errors;
  uint32_t sent = send_set(kSsdpByebye, &errors);
  platform::sleep_ms(100);
  sent += send_set(kSsdpByebye, &errors);
  if (log_info_on()) {
    std::string line = "said goodbye on the network: " + std::to_string(sent) + " of " +
                       std::to_string(2 * ssdp_device_targets(g.announcement).size()) + " messages sent";
    if (!errors.empty()) line += ", errors:" + errors;
    log_write(LOG_INFO, "ssdp", line);
  }
  platform::sleep_ms(250);
}

void ssdp_server_thread(ServerSettings settings, std::string advertised_address, SsdpAnnouncement announcement) {
  platform::thread_priority_set(platform::ThreadPriority::below_normal, nullptr);
  g.host = advertised_address;
  g.http_port = settings.httpPort;
  g.announcement = std::move(announcement);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    log_line(LOG_ERROR, "could not create SSDP socket");
    return;
  }
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kSsdpPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    log_line(LOG_ERROR, "could not bind SSDP socket to port " + std::to_string(kSsdpPort));
    socket_close(fd);
    return;
  }
  in_addr host_addr{};
  const bool host_is_ipv4 = inet_pton(AF_INET, g.host.c_str(), &host_addr) == 1;
  ip_mreq join{};
  inet_pton(AF_INET, kSsdpGroup, &join.imr_multiaddr);
  join.imr_interface.s_addr = host_is_ipv4 ? host_addr.s_addr : htonl(INADDR_ANY);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0) {
    log_line(LOG_INFO, "joined the SSDP multicast group on " + g.host);
  } else {
    log_line(LOG_WARN, "could not join the SSDP multicast group on " + g.host + " (error " + std::to_string(errno) +
                           ") - trying any interface");
    join.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
      log_line(LOG_WARN, "could not join the SSDP multicast group - discovery may not work");
  }
  if (host_is_ipv4 && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &host_addr, sizeof host_addr) != 0)
    log_line(LOG_WARN, "could not set the outbound multicast interface to " + g.host);

  g.socket.store(fd);
  log_line(LOG_INFO, "SSDP responder listening on " + std::string(kSsdpGroup) + ":" + std::to_string(kSsdpPort) +
                         ", advertising " + ssdp_location(g.host, g.http_port, g.announcement));
  send_set(kSsdpAlive, nullptr);
  Clock::time_point last = Clock::now();
  SsdpSearchLog search_log;
  SsdpLocalSenders senders(platform::system_network());

  char buf[kSsdpDatagramMax + 1];
  while (g.running.load()) {
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last).count();
    const int64_t wait_s = std::max<int64_t>(1, kAnnounceEveryS - elapsed);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait_s);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC gives the real length, so a datagram too large is seen as such.
    ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n > 0 && static_cast<size_t>(n) <= kSsdpDatagramMax && from.sin_family == AF_INET && g.running.load()) {
      std::string datagram(buf, static_cast<size_t>(n));
      if (ssdp_is_search(datagram)) handle_search(datagram, from, search_log, senders);
    }
    if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last).count() >= kAnnounceEveryS &&
        g.running.load()) {
      send_set(kSsdpAlive, nullptr);
      last = Clock::now();
    }
  }
  // A goodbye said by a stop path may still be sending its second set: the
  // socket stays open for it (the process ends right after).
  if (g.goodbye.exchange(true)) return;
  send_set(kSsdpByebye, nullptr);
  std::lock_guard<std::mutex> lock(g.send_mutex);
  socket_close(g.socket.exchange(invalid_socket));
}
