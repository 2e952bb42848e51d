/*
 * Keeps the subscription table and moves event bodies from it to the subscribers. Subscribing,
 * renewing and unsubscribing change the table; queue_event appends a body, and the caller that
 * raises senderBusy starts a chain in which the end of each NOTIFY records its outcome and sends
 * the next body. One mutex guards all this and is released before network I/O, so a subscription
 * is looked up by SID again after each gap, as it may have gone meanwhile. The event-port part
 * reads one request per connection and answers through functions the program supplies.
 */
#include "common/gena_core.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "common/gena_notify.h"
#include "common/gena_port.h"
#include "common/log.h"
#include "common/net.h"
#include "platform/clock.h"
#include "platform/tcp_socket.h"

namespace {

int64_t system_now() { return static_cast<int64_t>(std::time(nullptr)); }

// SEQ 0 belongs to the initial event alone.
uint32_t next_seq(uint32_t seq) { return seq == UINT32_MAX ? 1u : seq + 1u; }

void set_subscribed_headers(GenaAnswer& answer, const std::string& sid) {
  answer.headers["SID"] = sid;
  answer.headers["TIMEOUT"] = "Second-" + std::to_string(kGenaTimeoutSec);
}

std::string header(const GenaHeaders& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace

GenaCore::GenaCore(GenaCoreOptions options)
    : options_(options), clock_(system_now), connections_(kGenaConnectionsMax, kGenaConnectionsPerPeerMax) {}

int64_t GenaCore::now() const { return clock_.load()(); }

void GenaCore::set_clock(int64_t (*now)()) { clock_.store(now ? now : system_now); }

void GenaCore::log(int level, const std::string& text) const {
  if (level == LOG_DEBUG ? log_debug_on() : level == LOG_INFO ? log_info_on() : log_enabled())
    log_write(level, options_.channel, text);
}

GenaAnswer GenaCore::renew(const std::string& sid) {
  GenaAnswer answer;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = table_.find(sid);
  if (it == table_.end()) {
    answer.status = 412;
    return answer;
  }
  // Counted from now, not from the old expiry, so early renewals do not add up. An entry past its
  // expiry that is still in the table is renewed too.
  it->second.expiry = now() + kGenaTimeoutSec;
  set_subscribed_headers(answer, sid);
  return answer;
}

int GenaCore::check_callback(const GenaHeaders& headers, const GenaPeer& peer, GenaCallback& out) {
  // Cleared first, and host, port and path are set only after the checks, so a URL of another
  // scheme leaves the host empty and the port 0.
  out = GenaCallback{};
  if (!gena_callback_url(header(headers, "callback"), out.url)) return 412;
  std::string host, path;
  int port = 0;
  if (!url_parse_http(out.url, host, port, path)) {
    // Such a callback is never contacted, so it cannot be aimed anywhere.
    return options_.other_schemes_taken ? 0 : 412;
  }
  if (port < 1 || port > 65535) {
    log(LOG_WARN, "SUBSCRIBE from " + peer.address + " refused: callback " + out.url + " names no valid port");
    return 412;
  }
  // Else anyone who reaches the event port could make this program send
  // requests to any host it can reach.
  if (!gena_callback_host_allowed(host, peer.address, peer.subnet)) {
    log(LOG_WARN, "SUBSCRIBE from " + peer.address + " refused: callback host " + host +
                      " is neither the subscriber nor on its network");
    return 412;
  }
  out.host = host;
  out.port = port;
  out.path = path;
  return 0;
}

bool GenaCore::make_room_locked(int64_t now) {
  if (table_.size() < kGenaSubscriptionsMax) return true;
  // Collected first, since erasing inside the range loop would invalidate its iterator. Busy
  // senders are not spared here; such a sender finds its SID gone and stops.
  std::vector<std::pair<int64_t, std::string>> expired;
  for (const auto& [sid, sub] : table_)
    if (sub.expiry < now) expired.emplace_back(sub.expiry, sid);
  // Pairs sort by expiry, then SID. With expiries 40, 10 and 25 and now at 30, the list is 10, 25;
  // if one place is enough, only 10 goes.
  std::sort(expired.begin(), expired.end());
  for (const auto& e : expired) {
    if (table_.size() < kGenaSubscriptionsMax) break;
    table_.erase(e.second);
  }
  return table_.size() < kGenaSubscriptionsMax;
}

GenaAnswer GenaCore::add(const std::string& sid, Subscription sub, const GenaPeer& peer, const TableStep& before) {
  GenaAnswer answer;
  const int64_t t = now();
  bool peer_full = false, full = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Entries removed by this step no longer count towards the peer's share or the table's size
    // below.
    if (before) before(table_);
    // Every control point shares the table: one address may hold only its
    // share of it, so that its SUBSCRIBEs can never lock the others out (a
    // SUBSCRIBE may name a callback on another host).
    if (gena_subscriptions_of(table_, peer.address, t) >= kGenaSubscriptionsPerPeerMax) {
      peer_full = true;
    } else if (!make_room_locked(t)) {
      full = true;
    } else {
      sub.expiry = t + kGenaTimeoutSec;
      sub.subscriber = peer.address;
      table_[sid] = std::move(sub);
    }
  }
  if (peer_full || full) {
    answer.status = 503;
    // Each refusal gets its 503; only the log line is limited per address.
    if (refusals_.due(peer.address, t))
      log(LOG_WARN, "SUBSCRIBE from " + peer.address + " refused: " +
                        (peer_full ? "it holds " + std::to_string(kGenaSubscriptionsPerPeerMax) +
                                         " subscriptions already"
                                   : std::to_string(kGenaSubscriptionsMax) +
                                         " subscriptions are held and none has expired"));
    return answer;
  }
  set_subscribed_headers(answer, sid);
  return answer;
}

GenaAnswer GenaCore::unsubscribe(const GenaHeaders& headers) {
  GenaAnswer answer;
  const std::string sid = header(headers, "sid");
  {
    std::lock_guard<std::mutex> hold(lock_);
    // erase looks up and removes in one step and returns 0 for an unknown SID. Queued bodies go
    // with the entry.
    if (sid.empty() || table_.erase(sid) == 0) {
      answer.status = 412;
      return answer;
    }
  }
  log(LOG_INFO, "UNSUBSCRIBE: SID=" + sid);
  return answer;
}

size_t GenaCore::prune_expired_locked(int64_t now) {
  size_t removed = 0;
  for (auto it = table_.begin(); it != table_.end();) {
    // A busy one goes once its sender is done: its NOTIFY in flight may still
    // find it answering.
    if (it->second.expiry < now && !it->second.senderBusy) {
      it = table_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

size_t GenaCore::prune_expired() {
  const int64_t t = now();
  std::lock_guard<std::mutex> hold(lock_);
  return prune_expired_locked(t);
}

// --- Delivery ---

bool GenaCore::target(const std::string& sid, std::string& url, uint32_t& seq) {
  // Copies what one NOTIFY needs, so that the exchange can run without the lock while the entry
  // changes or disappears.
  std::lock_guard<std::mutex> hold(lock_);
  auto it = table_.find(sid);
  if (it == table_.end()) return false;
  url = it->second.callbackUrl;
  seq = it->second.seq;
  return true;
}

// What a NOTIFY's end does to its subscription: SEQ rises with every attempt;
// failures are counted (one line when they begin, one when they end), and an
// expired subscription that no longer answers goes.
void GenaCore::record_outcome(const std::string& sid, uint32_t seq, const std::string& url, bool answered,
                              const std::string& error) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = table_.find(sid);
  // The subscription may have been removed while its NOTIFY was in flight; the outcome then has
  // nowhere to go.
  if (it == table_.end()) return;
  Subscription& sub = it->second;
  if (answered) {
    log(LOG_DEBUG, "NOTIFY delivered: SID=" + sid + " seq=" + std::to_string(seq) + " service=" + sub.service);
    if (sub.failures > 0) {
      log(LOG_INFO, "NOTIFY to SID=" + sid + " answered again after " + std::to_string(sub.failures) + " failed");
      sub.failures = 0;
    }
    // Steps on from the stored value; the seq argument serves only the log lines.
    sub.seq = next_seq(sub.seq);
    return;
  }
  // The test sees the count before it rises: the first failure finds 0, logs and leaves 1, the
  // second finds 1 and stays quiet. A success after three failures reports 3 and resets the count.
  if (sub.failures++ == 0)
    log(LOG_WARN, "NOTIFY failed for SID=" + sid + " seq=" + std::to_string(seq) + ": " + error + " (" + url +
                      ") (further failures to it are counted, not logged)");
  if (sub.expiry < now()) {
    log(LOG_INFO, "dropping expired, unreachable subscription SID=" + sid + " (" + std::to_string(sub.failures) +
                      " NOTIFY(s) failed)");
    // sub refers into the entry erased here, so nothing may use it afterwards; hence the log line
    // before and the return after.
    table_.erase(it);
    return;
  }
  sub.seq = next_seq(sub.seq);
}

// Starts the NOTIFY of the oldest queued body; its end starts the next. The
// sender flag stays set until the queue is empty or the subscription gone.
void GenaCore::send_next(const std::string& sid) {
  // Goes round again only when a body could not be started. Once one is under way the function
  // returns, and the completion callback calls it for the next.
  for (;;) {
    std::string body;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = table_.find(sid);
      if (it == table_.end()) return;
      Subscription& sub = it->second;
      if (sub.pendingBodies.empty()) {
        // Cleared under the same lock that found the queue empty. Otherwise queue_event could add
        // a body in between, see the flag still set and start no sender, leaving that body
        // waiting.
        sub.senderBusy = false;
        return;
      }
      body = std::move(sub.pendingBodies.front());
      sub.pendingBodies.pop_front();
    }
    std::string url, host, path;
    uint32_t seq = 0;
    int port = 0;
    if (!target(sid, url, seq)) return;
    if (!url_parse_http(url, host, port, path)) {
      log(LOG_WARN, "GENA NOTIFY: could not parse callback URL " + url);
      // The body is given up without a SEQ step or a counted failure, and the next one is tried.
      continue;
    }
    std::string why;
    // The callback holds its own copies of sid, seq and url, since it may run after this call has
    // returned. It holds only a pointer to the core, which must therefore outlive the delivery.
    if (gena_notify_start(
            host, port, path, gena_notify_headers(sid, seq), body, options_.notify_timeout_ms,
            [this, sid, seq, url](const GenaNotifyResult& result) {
              record_outcome(sid, seq, url, result.answered, result.error);
              send_next(sid);
            },
            &why))
      return;
    // A NOTIFY that could not be started counts as a failed attempt, with its SEQ step, before the
    // loop takes the next body.
    record_outcome(sid, seq, url, false, why);
  }
}

void GenaCore::queue_event(const std::string& sid, const std::string& body) {
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = table_.find(sid);
    if (it == table_.end()) return;
    Subscription& sub = it->second;
    while (sub.pendingBodies.size() > kGenaQueueMax - 1) sub.pendingBodies.pop_front();
    // The loop above leaves room for this one. Were the limit 4 with 4 bodies waiting, the oldest
    // would go and the new one make 4 again. A body the sender has already taken is not counted.
    sub.pendingBodies.push_back(body);
    // Testing and setting the flag under one lock lets a single caller start the sender; the
    // others only leave their body in the queue.
    if (!sub.senderBusy) {
      sub.senderBusy = true;
      start = true;
    }
  }
  // send_next takes the same mutex, which is not recursive, so the block above must have released
  // it.
  if (start) send_next(sid);
}

// Neither checks nor sets senderBusy, so a caller must itself make sure that no other NOTIFY of
// this subscription is in flight.
void GenaCore::send_notify(const std::string& sid, const std::string& body) {
  std::string url, host, path;
  uint32_t seq = 0;
  int port = 0;
  if (!target(sid, url, seq)) return;
  if (!url_parse_http(url, host, port, path)) {
    log(LOG_WARN, "GENA NOTIFY: could not parse callback URL " + url);
    return;
  }
  const GenaNotifyResult r =
      gena_notify_wait(host, port, path, gena_notify_headers(sid, seq), body, options_.notify_timeout_ms);
  record_outcome(sid, seq, url, r.answered, r.error);
}

// Clears senderBusy but never raises it: the caller has to set it beforehand to keep queue_event
// from starting a second sender.
void GenaCore::send_queued(const std::string& sid) {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    // Looked up afresh in each round, because the entry may have been erased while the lock was
    // released.
    auto it = table_.find(sid);
    if (it == table_.end()) return;
    Subscription& sub = it->second;
    if (sub.pendingBodies.empty()) {
      sub.senderBusy = false;
      return;
    }
    std::string body = std::move(sub.pendingBodies.front());
    sub.pendingBodies.pop_front();
    hold.unlock();
    send_notify(sid, body);
    hold.lock();
  }
}

uint32_t GenaCore::wait_drained(uint32_t limit_ms) {
  const uint64_t start = platform::monotonic_ms();
  for (;;) {
    uint32_t busy = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (const auto& [sid, sub] : table_)
        if (sub.senderBusy || !sub.pendingBodies.empty()) ++busy;
    }
    // The table is scanned before the time is checked, so a limit of 0 still gives a true count.
    // With 50 ms, the checks fall near 0, 20, 40 and 60 ms, and the last one returns.
    if (busy == 0 || platform::monotonic_ms() - start >= limit_ms) return busy;
    platform::sleep_ms(20);
  }
}

// --- The event port ---

void GenaCore::serve_connection(int socket, const std::string& peer, const Route& route, const Refusal& refusal) {
  // A peer that never finishes its head must not hold this thread (one of the
  // few the event port has) for long: the whole head has a deadline.
  std::string buffer;
  if (!gena_read_head(socket, buffer)) {
    platform::tcp_close(socket);
    return;
  }
  const GenaRequest request = gena_parse_request(buffer);
  const std::string service = options_.path_service ? options_.path_service(request.path) : std::string();
  if (log_info_on())
    log_write(LOG_INFO, options_.port_channel,
              "from " + peer + ": " + request.method + " " + request.path +
                  (options_.service_in_log ? " (service=" + service + ")" : std::string()));
  GenaOutcome outcome;
  if (request.lineBreakInHeader && (request.method == "SUBSCRIBE" || request.method == "UNSUBSCRIBE")) {
    // A header that smuggles a line break never reaches a subscription.
    outcome.reply = refusal(412);
  } else {
    // The local end of the connection shows which interface the request arrived on; check_callback
    // judges callback hosts by that network.
    const GenaPeer who{peer, gena_interface_subnet(platform::tcp_local_address(socket))};
    outcome = route(request.method, service, request.headers, who);
  }
  platform::tcp_send_all(socket, outcome.reply.data(), outcome.reply.size());
  platform::tcp_shutdown_write(socket);
  platform::tcp_close(socket);
  // Runs on the connection's thread after the socket is closed, so long work here occupies that
  // thread but not the peer.
  if (outcome.after) outcome.after();
}

bool GenaCore::listen_and_serve(int port, const std::string& busy_text, const std::string& started_text,
                                const std::function<void(int socket, const std::string& peer)>& serve) {
  const int fd = gena_port_open(port);
  if (fd < 0) {
    if (log_enabled()) log_write(LOG_ERROR, options_.port_channel, busy_text);
    return false;
  }
  if (log_info_on()) log_write(LOG_INFO, options_.port_channel, started_text);
  // The calling thread stays in here for as long as the port is served.
  gena_port_serve(fd, connections_, options_.port_channel, serve);
  return true;
}

// --- Tests and diagnostics ---

std::map<std::string, Subscription> GenaCore::copy() {
  std::lock_guard<std::mutex> hold(lock_);
  return table_;
}

void GenaCore::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  // Senders still running find their SID gone and end by themselves.
  table_.clear();
}

size_t GenaCore::size() {
  std::lock_guard<std::mutex> hold(lock_);
  return table_.size();
}

std::optional<uint32_t> GenaCore::seq(const std::string& sid) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = table_.find(sid);
  // An empty result keeps an unknown SID apart from SEQ 0, which is a valid value: the initial
  // event has yet to be sent.
  if (it == table_.end()) return std::nullopt;
  return it->second.seq;
}
