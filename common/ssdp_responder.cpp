#include "common/ssdp_responder.h"

#include <chrono>
#include <memory>

#include "common/log.h"
#include "common/net.h"
#include "platform/clock.h"
#include "platform/cpu.h"

namespace {

using Clock = std::chrono::steady_clock;

thread_local bool t_priority_lowered = false;

uint32_t group_address() {
  uint32_t group = 0;
  platform::ipv4_parse(kSsdpGroup, group);
  return group;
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

void SsdpResponder::log(int level, const std::string& text) const {
  if (level == LOG_INFO ? log_info_on() : log_enabled()) log_write(level, setup_.log_channel, text);
}

SsdpResponder::SendResult SsdpResponder::send_set(const std::vector<std::string>& set) {
  const platform::Ipv4Endpoint to{group_address(), static_cast<uint16_t>(kSsdpPort)};
  SendResult result;
  std::lock_guard<std::mutex> lock(send_mutex_);
  for (const std::string& m : set) {
    if (int err = socket_.send_to(to, m)) result.errors += " " + std::to_string(err);
    else ++result.sent;
  }
  return result;
}

void SsdpResponder::handle_search(const std::string& datagram, const platform::Ipv4Endpoint& from) {
  const std::string st = http_header_value(datagram, "ST");
  // Built only for a line that is written: the answering path stays as cheap as the sends.
  auto where = [&] { return platform::ipv4_text(from.address) + ":" + std::to_string(from.port); };
  auto key = [&] { return platform::ipv4_text(from.address) + " " + st; };
  if (!local_senders_->allowed(from.address, Clock::now())) {
    if (log_info_on() && search_log_.due(key(), Clock::now()))
      log_write(LOG_INFO, setup_.log_channel,
                "search from " + where() + " for " + (st.empty() ? "?" : st) +
                    " - ignored (not on a network of this machine)");
    return;
  }
  const bool playing = playing_.load();
  const size_t count = setup_.announcements.size();
  std::vector<std::vector<std::string>>& targets = search_targets_;  // sized at start, reused
  bool answered = false;
  for (size_t i = 0; i < count; ++i) targets[i].clear();
  if (!playing)
    for (size_t i = 0; i < count; ++i) {
      targets[i] = ssdp_search_targets(setup_.announcements[i], st);
      answered = answered || !targets[i].empty();
    }
  // Only a search that would be answered spends the sender's budget.
  const bool over_budget = answered && !answer_budget_.take(from.address, Clock::now());
  if (over_budget)
    for (size_t i = 0; i < count; ++i) targets[i].clear();
  // A sender over its budget is told of once a minute, whatever it searches for.
  auto log_key = [&] { return over_budget ? platform::ipv4_text(from.address) + " over budget" : key(); };
  if (log_info_on() && search_log_.due(log_key(), Clock::now())) {
    std::string line = "search from " + where() + " for " + (st.empty() ? "?" : st);
    if (over_budget) line += " - not answered (too many searches from this address)";
    else if (answered) line += " - answered";
    else if (playing) line += " - dropped (playing)";
    log_write(LOG_INFO, setup_.log_channel, line);
  }
  // Answered at once: MX is not read and no delay is drawn.
  for (size_t i = 0; i < count; ++i)
    for (const std::string& target : targets[i]) {
      const std::string answer = ssdp_search_answer(locations_[i], setup_.announcements[i], target, setup_.server);
      std::lock_guard<std::mutex> lock(send_mutex_);
      socket_.send_to(from, answer);
    }
}

bool SsdpResponder::set_up() {
  const SsdpResponderTexts& texts = setup_.texts;
  if (socket_.open() != 0) {
    log(LOG_ERROR, "could not create SSDP socket");
    return false;
  }
  if (socket_.bind(static_cast<uint16_t>(kSsdpPort), true) != 0) {
    log(LOG_ERROR, texts.bind_failed);
    std::lock_guard<std::mutex> lock(send_mutex_);
    socket_.close();
    return false;
  }
  uint32_t host = 0;
  const bool host_is_ipv4 = platform::ipv4_parse(setup_.host, host);
  if (int err = socket_.join_group(group_address(), host_is_ipv4 ? host : 0); err == 0) {
    log(LOG_INFO, "joined the SSDP multicast group on " + setup_.host);
  } else {
    log(LOG_WARN, "could not join the SSDP multicast group on " + setup_.host + " (error " +
                      (texts.error_as_text ? platform::errno_text(err) : std::to_string(err)) + ")" +
                      texts.join_failed_retry);
    if (socket_.join_group(group_address(), 0) != 0) log(LOG_WARN, texts.join_any_failed);
  }
  if (host_is_ipv4 && socket_.set_multicast_interface(host) != 0) log(LOG_WARN, texts.multicast_if_failed + setup_.host);
  return true;
}

void SsdpResponder::run(SsdpResponderSetup setup) {
  if (setup.ready && !setup.ready()) return;
  // Stopped before it serves: nothing is announced, so nothing needs a goodbye.
  if (!running_.load()) return;
  if (!t_priority_lowered) {
    t_priority_lowered = true;
    platform::thread_priority_set(platform::ThreadPriority::below_normal, nullptr);
  }
  setup_ = std::move(setup);
  if (setup_.host.empty()) setup_.host = lan_address();
  alive_ = ssdp_notify_set(setup_.host, setup_.http_port, setup_.announcements, kSsdpAlive, setup_.server);
  byebye_ = ssdp_notify_set(setup_.host, setup_.http_port, setup_.announcements, kSsdpByebye, setup_.server);
  locations_.clear();
  for (const SsdpAnnouncement& a : setup_.announcements)
    locations_.push_back(ssdp_location(setup_.host, setup_.http_port, a));
  search_targets_.assign(setup_.announcements.size(), {});
  local_senders_ =
      std::make_unique<SsdpLocalSenders>(setup_.network ? *setup_.network : platform::system_network());

  if (!set_up()) return;
  // Published only now, bound and joined: a reannounce or goodbye that sent on
  // a socket not yet bound would give it an ephemeral port and fail the bind.
  published_.store(true);

  // A stop that came during the set-up found nothing to say goodbye on; the
  // exit below says it, and no alive goes out before.
  Clock::time_point last_announcement = Clock::now();
  if (running_.load()) {
    if (setup_.texts.listening) log(LOG_INFO, setup_.texts.listening(setup_.host, setup_.http_port, setup_.announcements));
    send_set(alive_);
    last_announcement = Clock::now();
  }

  char buf[kSsdpDatagramMax + 1];
  while (running_.load()) {
    auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_announcement).count();
    };
    const int64_t wait_s = ssdp_wait_seconds(playing_.load(), elapsed());
    const platform::UdpReceived got = socket_.receive(buf, sizeof buf, static_cast<int>(wait_s * 1000));
    if (got.what == platform::UdpWait::datagram && got.length > 0 && got.length <= kSsdpDatagramMax &&
        running_.load()) {
      std::string datagram(buf, got.length);
      if (ssdp_is_search(datagram)) handle_search(datagram, got.from);
    }

    const SsdpAnnounce due = ssdp_announce_due(playing_.load(), elapsed());
    if (due != SsdpAnnounce::not_yet && running_.load()) {
      if (due == SsdpAnnounce::due_while_playing)
        log(LOG_INFO, "announcing while playing: the last announcement is about to expire");
      send_set(alive_);
      last_announcement = Clock::now();
    }
  }

  // A goodbye a stop path is saying (its second set may be due) goes out
  // whole before the socket closes.
  std::lock_guard<std::mutex> goodbye(goodbye_mutex_);
  const bool said = byebye_said_.exchange(true);
  if (!said || setup_.goodbye.thread_repeats) send_set(byebye_);
  std::lock_guard<std::mutex> lock(send_mutex_);
  socket_.close();
}

void SsdpResponder::reannounce(bool byebye_first) {
  if (!serving() || !running_.load() || byebye_said_.load()) return;
  if (byebye_first) send_set(byebye_);
  send_set(alive_);
}

void SsdpResponder::byebye() {
  // Taken before running is cleared: the thread, which leaves its loop only
  // then, says its part of the goodbye after this one and never instead of it.
  std::lock_guard<std::mutex> goodbye(goodbye_mutex_);
  running_.store(false);
  {
    // Under the send lock: the thread closes the wake-up channel under it too.
    std::lock_guard<std::mutex> lock(send_mutex_);
    socket_.wake();
  }
  if (!published_.load() || !socket_.is_open()) return;
  if (byebye_said_.exchange(true)) return;
  const SsdpGoodbye& rule = setup_.goodbye;
  SendResult total;
  for (int i = 0; i < rule.sets; ++i) {
    if (i > 0 && rule.gap_ms > 0) platform::sleep_ms(rule.gap_ms);
    SendResult r = send_set(byebye_);
    total.sent += r.sent;
    total.errors += r.errors;
  }
  if (rule.report && log_info_on()) {
    std::string line = "said goodbye on the network: " + std::to_string(total.sent) + " of " +
                       std::to_string(static_cast<size_t>(rule.sets) * byebye_.size()) + " messages sent";
    if (!total.errors.empty()) line += ", errors:" + total.errors;
    log_write(LOG_INFO, setup_.log_channel, line);
  }
  if (rule.linger_ms > 0) platform::sleep_ms(rule.linger_ms);
}
