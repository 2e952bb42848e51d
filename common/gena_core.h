#pragma once
// The GENA core the renderer and the media server both run: the subscription
// table with its bounds (all subscriptions, and each subscriber address's
// share), the CALLBACK checks, renewal and UNSUBSCRIBE with their answers, the
// ordered delivery of event bodies per subscription (one NOTIFY of a
// subscription in flight at a time, SEQ rising with every attempt; SEQ 0 is
// the initial event only, so after 2^32-1 it goes on at 1), the expiry sweeps
// and the serving of one event-port request. Each program keeps what is its own: its services, their event bodies, its
// path form, its policies on top of the table (the renderer's takeover and
// JPLAY-compatible hold) and any persistence. A program holds one GenaCore for
// its whole run; the delivery thread may still call into it while it ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/gena_message.h"
#include "common/gena_subscription.h"
#include "common/peer_shares.h"

// Who sent a request: the peer's dotted address and the network of the local
// interface it arrived on (none when unknown).
struct GenaPeer {
  std::string address;
  std::optional<GenaSubnet> subnet;
};

// The answer to a SUBSCRIBE or UNSUBSCRIBE: the status, and SID and TIMEOUT
// when a subscription was made or renewed.
struct GenaAnswer {
  int status = 200;
  std::map<std::string, std::string> headers;
};

// A CALLBACK URL that passed the checks.
struct GenaCallback {
  std::string url;   // between the first "<" and the next ">"
  std::string host;  // empty for a URL other than http:// (never contacted)
  int port = 0;
  std::string path;
};

// What the program answers one event-port request with: the whole reply
// text, and work to run once it went out and the socket is closed.
struct GenaOutcome {
  std::string reply;
  std::function<void()> after;
};

struct GenaCoreOptions {
  // Log channels of the subscriptions and of the event port.
  const char* channel = "gena";
  const char* port_channel = "event-server";
  // Whole exchange of one NOTIFY: connect, send and the status line.
  int notify_timeout_ms = 5000;
  // A CALLBACK that is not http:// is taken and never contacted; else 412.
  bool other_schemes_taken = false;
  // The service an event path names (empty for none), and whether the
  // request's log line shows it.
  std::string (*path_service)(const std::string& path) = nullptr;
  bool service_in_log = false;
};

class GenaCore {
 public:
  explicit GenaCore(GenaCoreOptions options);
  GenaCore(const GenaCore&) = delete;
  GenaCore& operator=(const GenaCore&) = delete;

  // The GENA lock: guards the table and every Subscription in it. Never held
  // across network I/O or while an event body is built.
  std::mutex& lock() { return lock_; }
  // SID -> Subscription, in byte order of the SID. Only under lock().
  std::map<std::string, Subscription>& table_locked() { return table_; }

  // Seconds since 1970 as expiry uses them; tests may replace the clock (null
  // restores the system clock).
  int64_t now() const;
  void set_clock(int64_t (*now)());

  // The event port's connections, shared out per peer address.
  PeerShares& connections() { return connections_; }

  // --- SUBSCRIBE / UNSUBSCRIBE ---

  // A SUBSCRIBE with a SID: the subscription lasts kGenaTimeoutSec from now;
  // 412 for a SID the table does not hold.
  GenaAnswer renew(const std::string& sid);
  // The CALLBACK of a new SUBSCRIBE: a URL in "<>", an http:// URL with a port
  // in 1..65535 whose host is the subscriber or on its network (other schemes
  // as the options say). 0 when it passes, else 412 (logged).
  int check_callback(const GenaHeaders& headers, const GenaPeer& peer, GenaCallback& out);
  // Adds a subscription under a new SID. `before` runs first under the lock
  // (a program's own clean-up); then an address holding its share gets 503,
  // and a full table makes room from expired subscriptions or gives 503.
  using TableStep = std::function<void(std::map<std::string, Subscription>& table)>;
  GenaAnswer add(const std::string& sid, Subscription sub, const GenaPeer& peer, const TableStep& before = nullptr);
  // 412 without a SID or for one the table does not hold.
  GenaAnswer unsubscribe(const GenaHeaders& headers);

  // Under lock(): whether the table has room for one more, after dropping
  // expired subscriptions (the longest expired first) when it is full.
  bool make_room_locked(int64_t now);
  // Drops every expired subscription whose sender is idle; the number dropped.
  size_t prune_expired();

  // --- Delivery ---

  // Queues one body (the oldest go beyond kGenaQueueMax) and starts the
  // subscription's sender unless it runs already. Returns at once.
  void queue_event(const std::string& sid, const std::string& body);
  // Delivers one body now and waits for the outcome (SEQ and failures updated).
  void send_notify(const std::string& sid, const std::string& body);
  // Delivers the queued bodies one after another on the calling thread, then
  // drops the sender flag.
  void send_queued(const std::string& sid);
  // Polls every 20 ms until no subscription has a busy sender or queued
  // bodies, at most limit_ms; the number still busy.
  uint32_t wait_drained(uint32_t limit_ms);

  // --- The event port ---

  using Route = std::function<GenaOutcome(const std::string& method, const std::string& service,
                                          const GenaHeaders& headers, const GenaPeer& who)>;
  using Refusal = std::function<std::string(int status)>;
  // Serves one accepted connection (owns the socket): reads the head against
  // its deadline, logs the request line, answers a SUBSCRIBE or UNSUBSCRIBE
  // whose header smuggles a line break with refusal(412) and anything else
  // with route, writes the reply, shuts down and closes, then runs `after`.
  void serve_connection(int socket, const std::string& peer, const Route& route, const Refusal& refusal);
  // Opens the event port and accepts for ever, serving each connection on a
  // thread of its own; false at once, with busy_text logged as an error, when
  // the port cannot be opened. started_text is logged once it listens.
  bool listen_and_serve(int port, const std::string& busy_text, const std::string& started_text,
                        const std::function<void(int socket, const std::string& peer)>& serve);

  // --- Tests and diagnostics ---

  std::map<std::string, Subscription> copy();
  void clear();
  size_t size();
  std::optional<uint32_t> seq(const std::string& sid);

 private:
  void log(int level, const std::string& text) const;
  size_t prune_expired_locked(int64_t now);
  bool target(const std::string& sid, std::string& url, uint32_t& seq);
  void record_outcome(const std::string& sid, uint32_t seq, const std::string& url, bool answered,
                      const std::string& error);
  void send_next(const std::string& sid);

  const GenaCoreOptions options_;
  std::atomic<int64_t (*)()> clock_;
  std::mutex lock_;  // the GENA lock: guards table_ and every Subscription in it
  std::map<std::string, Subscription> table_;
  PeerShares connections_;
  PeerWarnings refusals_;  // one line a minute per refused address
};
