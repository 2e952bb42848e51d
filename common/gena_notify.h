#pragma once
// Event delivery for the renderer and the media server. Every NOTIFY runs at
// once, on one thread that drives all exchanges over non-blocking sockets, so
// a callback that never answers holds nothing but its own exchange until its
// time-out: the other subscribers' events do not queue behind it. A callback
// endpoint (host and port) gets a few exchanges at a time; more to the same
// endpoint wait for that endpoint alone.

#include <cstddef>
#include <functional>
#include <map>
#include <string>

// Most NOTIFYs in flight to one callback endpoint (host and port) at once.
constexpr size_t kGenaNotifyPerHostMax = 16;
// Most NOTIFYs in flight or waiting for their host, all hosts together.
constexpr size_t kGenaNotifyJobsMax = 4096;

struct GenaNotifyResult {
  bool answered = false;  // a status line came back, whatever the status
  int status = 0;
  std::string error;  // why not, when not answered
};
using GenaNotifyDone = std::function<void(const GenaNotifyResult&)>;

// Starts one NOTIFY to a numeric IPv4 or IPv6 host; timeout_ms bounds the
// whole exchange from connect to status line. done runs on the delivery
// thread when the exchange ends: it must not block, and it may start another
// NOTIFY. False, with *why set and done never called, for a host that is not
// a numeric address, a port outside 1..65535, CR or LF in the path or a
// header, or when kGenaNotifyJobsMax are held already.
bool gena_notify_start(const std::string& host, int port, const std::string& path,
                       const std::map<std::string, std::string>& headers, const std::string& body, int timeout_ms,
                       GenaNotifyDone done, std::string* why = nullptr);

// gena_notify_start and a wait for its end, for a caller that must know the
// outcome before it goes on. Never call it from a done function.
GenaNotifyResult gena_notify_wait(const std::string& host, int port, const std::string& path,
                                  const std::map<std::string, std::string>& headers, const std::string& body,
                                  int timeout_ms);

// NOTIFYs in flight or waiting now (tests and diagnostics).
size_t gena_notify_jobs();
