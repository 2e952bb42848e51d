/*
 * Opens the event port, accepts connections through two gates, the local-network filter and then
 * the peer's share, and reads a request head within a fixed total time. The accept loop does no
 * request work itself, so a slow client does not delay the next accept.
 */
#include "common/gena_port.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "common/gena_message.h"
#include "common/local_peers.h"
#include "common/log.h"
#include "platform/clock.h"
#include "platform/tcp_socket.h"

int gena_port_open(int port) {
  int err = 0;
  const int fd = platform::tcp_listen(port, 16, &err);
  if (fd < 0) errno = err;
  return fd;
}

void gena_port_serve(int listener, PeerShares& connections, const char* log_source,
                     const std::function<void(int socket, const std::string& peer)>& serve) {
  netpolicy::LocalPeerFilter& filter = netpolicy::local_peer_filter();
  for (;;) {
    std::string peer;
    int err = 0;
    const int c = platform::tcp_accept(listener, &peer, &err);
    if (c < 0) {
      // Out of descriptors or memory: retrying at once would spin.
      if (err != EINTR && err != ECONNABORTED) platform::sleep_ms(50);
      continue;
    }
    if (!filter.allowed(peer)) {
      platform::tcp_close(c);
      if (filter.warn_due(peer) && log_enabled())
        log_write(LOG_WARN, log_source, "refused a connection from " + peer + ": not on a local network");
      continue;
    }
    // Taken before the thread runs, so that a burst cannot pass the bounds.
    if (connections.take(peer) != PeerShares::Take::taken) {
      platform::tcp_close(c);
      continue;
    }
    // Adopts the unit taken above and moves into the thread's closure, so it is given back once,
    // whether serve returns or the thread cannot be created.
    PeerShares::Unit unit(connections, peer);
    try {
      std::thread([c, peer, unit = std::move(unit), serve]() mutable {
        serve(c, peer);
        unit.release();
      }).detach();
    } catch (const std::system_error&) {
      platform::tcp_close(c);  // the unit went back with the closure
    }
  }
}

// Bytes already in buffer count: a complete head returns true without a receive. True can also
// mean an oversized, unfinished head, so the caller must tell the two apart.
bool gena_read_head(int socket, std::string& buffer) {
  const uint64_t deadline = platform::monotonic_ms() + kGenaHeadDeadlineMs;
  char chunk[kGenaRecvChunk];
  while (!gena_head_complete(buffer)) {
    const uint64_t now = platform::monotonic_ms();
    const uint64_t left = std::min<uint64_t>(deadline > now ? deadline - now : 0, kGenaRecvTimeoutMs);
    // Returning here also keeps 0 from being set as the receive time-out, which for SO_RCVTIMEO
    // means no limit.
    if (left == 0) return false;
    platform::tcp_receive_timeout_set(socket, static_cast<int>(left));
    const long n = platform::tcp_receive(socket, chunk, sizeof chunk, nullptr);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    if (buffer.size() > kGenaHeadMax) return true;
  }
  return true;
}
