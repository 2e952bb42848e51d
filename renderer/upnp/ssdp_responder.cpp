#include "renderer/upnp/ssdp_responder.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "common/log.h"
#include "common/net.h"
#include "common/ssdp.h"
#include "platform/cpu.h"
#include "platform/net.h"
#include "renderer/foundation/config.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SsdpResponderState {
  std::atomic<int> socket{invalid_socket};
  std::atomic<bool> running{true};
  std::atomic<bool> byebyeSaid{false};
  std::atomic<bool> playing{false};
  // Written by the thread before it publishes the socket, only read afterwards.
  std::string host;
  int httpPort = 0;
  std::vector<SsdpAnnouncement> announcements;
  // Guards the sends and the close, held for a whole set: a goodbye from a
  // stop handler goes out whole before the thread closes the socket, and
  // never on a descriptor the thread has closed (and the system reused).
  std::mutex sendMutex;
  SsdpSearchLog searchLog;  // the thread's alone
  SsdpLocalSenders localSenders{platform::system_network()};  // the thread's alone
};

SsdpResponderState g;

thread_local bool t_priority_lowered = false;

void log_line(int level, const std::string& text) {
  if (log_enabled()) log_write(level, "ssdp", text);
}

sockaddr_in group_address() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSsdpPort);
  inet_pton(AF_INET, kSsdpGroup, &to.sin_addr);
  return to;
}

// The caller holds g.sendMutex.
void send_datagram(const std::string& message, const sockaddr_in& to) {
  int fd = g.socket.load(std::memory_order_acquire);
  if (fd == invalid_socket) return;
  // Send errors are ignored: the next announcement or search tries again.
  sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void close_socket() {
  std::lock_guard<std::mutex> lock(g.sendMutex);
  int fd = g.socket.exchange(invalid_socket, std::memory_order_acq_rel);
  socket_close(fd);
}

bool parse_ipv4(const std::string& text, in_addr& out) { return inet_pton(AF_INET, text.c_str(), &out) == 1; }

void send_set(const char* nts) { ssdp_send_notify(g.host, g.httpPort, g.announcements, nts); }

void handle_search(const std::string& datagram, const sockaddr_in& from) {
  const std::string st = http_header_value(datagram, "ST");
  if (!g.localSenders.allowed(ntohl(from.sin_addr.s_addr), Clock::now())) {
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    if (log_enabled() && g.searchLog.due(std::string(addr) + " " + st, Clock::now()))
      log_write(LOG_INFO, "ssdp",
                "search from " + std::string(addr) + ":" + std::to_string(ntohs(from.sin_port)) + " for " +
                    (st.empty() ? "?" : st) + " - ignored (not on a network of this machine)");
    return;
  }
  const bool playing = g.playing.load();
  if (log_enabled()) {
    bool answered = false;
    if (!playing)
      for (const SsdpAnnouncement& a : g.announcements)
        if (!ssdp_search_targets(a, st).empty()) answered = true;
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    if (g.searchLog.due(std::string(addr) + " " + st, Clock::now())) {
      std::string line = "search from " + std::string(addr) + ":" + std::to_string(ntohs(from.sin_port)) + " for " +
                         (st.empty() ? "?" : st);
      if (answered) line += " - answered";
      else if (playing) line += " - dropped (playing)";
      log_write(LOG_INFO, "ssdp", line);
    }
  }
  if (playing) return;
  // Answered at once: MX is not read and no delay is drawn.
  for (const SsdpAnnouncement& a : g.announcements)
    for (const std::string& target : ssdp_search_targets(a, st)) ssdp_answer_search(from, target, g.host, g.httpPort, a);
}

}  // namespace

int64_t ssdp_wait_seconds(bool playing, int64_t elapsed_s) {
  int64_t left = (playing ? kSsdpAnnouncePlayingS : kSsdpAnnounceIdleS) - elapsed_s;
  return left < 1 ? 1 : left;
}

SsdpAnnounce ssdp_announce_due(bool playing, int64_t elapsed_s) {
  if (elapsed_s >= kSsdpAnnouncePlayingS) return playing ? SsdpAnnounce::due_while_playing : SsdpAnnounce::due;
  if (elapsed_s >= kSsdpAnnounceIdleS && !playing) return SsdpAnnounce::due;
  return SsdpAnnounce::not_yet;
}

void ssdp_send_notify(const std::string& host, int http_port, const std::vector<SsdpAnnouncement>& announcements,
                      const std::string& nts) {
  const sockaddr_in to = group_address();
  const std::vector<std::string> set = ssdp_notify_set(host, http_port, announcements, nts, kRendererSsdpServer);
  std::lock_guard<std::mutex> lock(g.sendMutex);
  for (const std::string& m : set) send_datagram(m, to);
}

void ssdp_answer_search(const sockaddr_in& requester, const std::string& target, const std::string& host,
                        int http_port, const SsdpAnnouncement& announcement) {
  const std::string answer =
      ssdp_search_answer(ssdp_location(host, http_port, announcement), announcement, target, kRendererSsdpServer);
  std::lock_guard<std::mutex> lock(g.sendMutex);
  send_datagram(answer, requester);
}

void ssdp_set_playing(bool playing) { g.playing.store(playing); }

void ssdp_reannounce(bool byebye_first) {
  if (g.socket.load(std::memory_order_acquire) == invalid_socket || !g.running.load() || g.byebyeSaid.load()) return;
  if (byebye_first) send_set(kSsdpByebye);
  send_set(kSsdpAlive);
}

void ssdp_byebye() {
  g.running.store(false);
  if (g.socket.load(std::memory_order_acquire) == invalid_socket) return;
  if (g.byebyeSaid.exchange(true)) return;
  send_set(kSsdpByebye);
}

void ssdp_responder_thread(const Config& settings, const std::vector<SsdpAnnouncement>& announcements) {
  if (!g.running.load()) return;  // stopped before it started: nothing to announce
  if (!t_priority_lowered) {
    t_priority_lowered = true;
    platform::thread_priority_set(platform::ThreadPriority::below_normal, nullptr);
  }
  g.host = settings.bindIp.empty() ? lan_address() : settings.bindIp;
  g.httpPort = settings.httpPort;
  g.announcements = announcements;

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
    log_line(LOG_ERROR, "could not bind SSDP socket to port " + std::to_string(kSsdpPort) +
                            " (already in use by another UPnP responder?)");
    socket_close(fd);
    return;
  }

  in_addr host_addr{};
  const bool host_is_ipv4 = parse_ipv4(g.host, host_addr);
  ip_mreq join{};
  inet_pton(AF_INET, kSsdpGroup, &join.imr_multiaddr);
  join.imr_interface.s_addr = host_is_ipv4 ? host_addr.s_addr : htonl(INADDR_ANY);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0) {
    log_line(LOG_INFO, "joined the SSDP multicast group on " + g.host);
  } else {
    log_line(LOG_WARN, "could not join the SSDP multicast group on " + g.host + " (error " +
                           platform::errno_text(errno) + ") -- trying any interface");
    join.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
      log_line(LOG_WARN, "could not join SSDP multicast group -- discovery may not work");
  }
  if (host_is_ipv4 && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &host_addr, sizeof host_addr) != 0)
    log_line(LOG_WARN, "could not set outbound multicast interface to " + g.host);

  // Published only now, bound and joined: a reannounce or goodbye that sent on
  // a socket not yet bound would give it an ephemeral port and fail the bind.
  g.socket.store(fd, std::memory_order_release);

  log_line(LOG_INFO, "SSDP responder listening on " + std::string(kSsdpGroup) + ":" + std::to_string(kSsdpPort) +
                         " for " + std::to_string(g.announcements.size()) + " device(s), advertising LAN IP " +
                         g.host);
  send_set(kSsdpAlive);
  Clock::time_point last_announcement = Clock::now();

  char buf[kSsdpDatagramMax + 1];
  while (g.running.load()) {
    auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_announcement).count();
    };
    int64_t wait_s = ssdp_wait_seconds(g.playing.load(), elapsed());
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait_s);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC gives the real length, so a datagram too large to read whole is seen as such.
    ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n > 0 && static_cast<size_t>(n) <= kSsdpDatagramMax && from.sin_family == AF_INET) {
      std::string datagram(buf, static_cast<size_t>(n));
      if (ssdp_is_search(datagram) && g.running.load()) handle_search(datagram, from);
    }

    SsdpAnnounce due = ssdp_announce_due(g.playing.load(), elapsed());
    if (due != SsdpAnnounce::not_yet && g.running.load()) {
      if (due == SsdpAnnounce::due_while_playing)
        log_line(LOG_INFO, "announcing while playing: the last announcement is about to expire");
      send_set(kSsdpAlive);
      last_announcement = Clock::now();
    }
  }
  send_set(kSsdpByebye);
  close_socket();
}
