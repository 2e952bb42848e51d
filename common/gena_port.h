#pragma once
// The event port as the renderer and the media server run it: the listening
// socket, the accept loop that keeps strangers and greedy peers out, and the
// reading of one request head against a whole-head deadline.

#include <functional>
#include <string>

#include "common/peer_shares.h"

// Most event-port connections one peer address holds at once (of kGenaConnectionsMax).
constexpr size_t kGenaConnectionsPerPeerMax = 8;

// A listening IPv4 socket on every address. SO_REUSEADDR lets a restarted
// program bind while connections of the last run linger in TIME_WAIT;
// SO_REUSEPORT is not set, so a port another program listens on still shows
// as taken. -1 on failure, with errno set by the call that failed.
int gena_port_open(int port);

// Accepts for ever. A peer outside the local networks is closed at once (one
// WARN line per address a minute, from log_source); a peer holding its share
// of `connections`, or any peer while all are taken, is closed at once too.
// Every other connection runs serve(socket, peer address) on a thread of its
// own, holding its unit of `connections` until serve returns. serve owns the
// socket.
void gena_port_serve(int listener, PeerShares& connections, const char* log_source,
                     const std::function<void(int socket, const std::string& peer)>& serve);

// Reads until the head is complete or holds more than kGenaHeadMax bytes
// (true), or until the peer closes, a receive fails, or kGenaHeadDeadlineMs
// have passed since the call (false). A trickle of bytes does not extend the
// deadline. The socket stays open.
bool gena_read_head(int socket, std::string& buffer);
