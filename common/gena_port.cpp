#include "common/gena_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "common/gena_message.h"
#include "common/local_peers.h"
#include "common/log.h"
#include "common/net.h"
#include "platform/clock.h"

int gena_port_open(int port) {
  if (port <= 0 || port > 65535) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    const int err = errno;
    socket_close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void gena_port_serve(int listener, PeerShares& connections, const char* log_source,
                     const std::function<void(int socket, const std::string& peer)>& serve) {
  netpolicy::LocalPeerFilter& filter = netpolicy::local_peer_filter();
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int c = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors or memory: retrying at once would spin.
      if (errno != EINTR && errno != ECONNABORTED) platform::sleep_ms(50);
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    std::string peer = text;
    if (!filter.allowed(peer)) {
      socket_close(c);
      if (filter.warn_due(peer) && log_enabled())
        log_write(LOG_WARN, log_source, "refused a connection from " + peer + ": not on a local network");
      continue;
    }
    // Taken before the thread runs, so that a burst cannot pass the bounds.
    if (connections.take(peer) != PeerShares::Take::taken) {
      socket_close(c);
      continue;
    }
    PeerShares::Unit unit(connections, peer);
    try {
      std::thread([c, peer, unit = std::move(unit), serve]() mutable {
        serve(c, peer);
        unit.release();
      }).detach();
    } catch (const std::system_error&) {
      socket_close(c);  // the unit went back with the closure
    }
  }
}

bool gena_read_head(int socket, std::string& buffer) {
  const uint64_t deadline = platform::monotonic_ms() + kGenaHeadDeadlineMs;
  char chunk[kGenaRecvChunk];
  while (!gena_head_complete(buffer)) {
    const uint64_t now = platform::monotonic_ms();
    const uint64_t left = std::min<uint64_t>(deadline > now ? deadline - now : 0, kGenaRecvTimeoutMs);
    if (left == 0) return false;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left / 1000);
    tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recv(socket, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    if (buffer.size() > kGenaHeadMax) return true;
  }
  return true;
}
