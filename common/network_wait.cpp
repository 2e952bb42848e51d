/*
 * Holds the caller until a usable IPv4 address and internet access are found, by repeated passes
 * over the adapters with a sleep between them. When a first check fails, the wait publishes its
 * event through g_wake, asks the provider for change notifications and enters the loop.
 * network_change_signal reaches the event through that pointer and cuts the sleep short. Locks are
 * taken in the order g_one_wait, g_wake_lock, then the event's own lock.
 */
#include "common/network_wait.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "common/log.h"
#include "platform/clock.h"

namespace {

std::mutex g_wake_lock;              // guards g_wake
NetworkWakeEvent* g_wake = nullptr;  // the running wait's event, null when none runs
// This is what allows g_wake to be a single pointer: a second registration would replace the
// first, and whichever ended first would clear it.
std::mutex g_one_wait;               // held for a whole network wait

// Without a signal the deadline is checked in steps of this length, so a 10 s deadline ends at the
// 15 s pass.
constexpr int kPassIntervalMs = 15000;

// Host order puts the first octet in the top byte, which the shifts in the callers rely on.
// host_order stays untouched on failure.
bool parse_ipv4(const std::string& text, uint32_t& host_order) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  host_order = ntohl(a.s_addr);
  return true;
}

bool is_loopback(const std::string& text) {
  uint32_t a = 0;
  return parse_ipv4(text, a) && (a >> 24) == 127;
}

bool address_counts(const platform::AdapterAddress& a) {
  uint32_t v = 0;
  if (!a.preferred || !parse_ipv4(a.address, v)) return false;
  uint32_t first = v >> 24;
  if (first == 0 || first == 127) return false;
  return (v >> 16) != ((169u << 8) | 254u);  // link-local: no DHCP answer yet
}

bool adapter_counts(const platform::NetworkAdapter& a) {
  return a.up && a.kind != platform::AdapterKind::tunnel &&
         a.kind != platform::AdapterKind::loopback && !a.gateways.empty();
}

// A loopback bindIp never shows up among the usable adapter addresses, so
// waiting for it would never end; it is there from the start.
std::string ready_address(const std::string& wanted, platform::NetworkProvider& net) {
  if (!wanted.empty() && is_loopback(wanted)) return wanted;
  return ipv4_adapter_addresses(wanted, net);
}

std::string ready_text(const std::string& address) {
  return "network ready: " + address + ", internet access";
}

// Points network_change_signal at the running wait's event for as long as the
// wait lives, also when a provider throws.
class WakeRegistration {
 public:
  explicit WakeRegistration(NetworkWakeEvent& wake) {
    std::lock_guard<std::mutex> lock(g_wake_lock);
    g_wake = &wake;
  }
  ~WakeRegistration() {
    // Waits for a network_change_signal that is still using the pointer, so the event is not
    // destroyed during its signal call.
    std::lock_guard<std::mutex> lock(g_wake_lock);
    g_wake = nullptr;
  }
  WakeRegistration(const WakeRegistration&) = delete;
  WakeRegistration& operator=(const WakeRegistration&) = delete;
};

class SystemWaitClock : public NetworkWaitClock {
 public:
  uint64_t now_ms() override { return platform::monotonic_ms(); }
  bool wait(NetworkWakeEvent& wake, int timeout_ms) override { return wake.wait_for(timeout_ms); }
};

}  // namespace

void NetworkWakeEvent::signal() {
  {
    // Setting the flag under the lock keeps a waiter from missing it between its test and its
    // sleep. Signals that arrive before a wait merge into one.
    std::lock_guard<std::mutex> lock(lock_);
    signalled_ = true;
  }
  cv_.notify_one();
}

bool NetworkWakeEvent::try_take() {
  std::lock_guard<std::mutex> lock(lock_);
  bool was = signalled_;
  signalled_ = false;
  return was;
}

bool NetworkWakeEvent::wait_for(int timeout_ms) {
  std::unique_lock<std::mutex> lock(lock_);
  // The predicate ignores spurious wake-ups and returns at once for a signal that came earlier. A
  // negative time-out counts as 0.
  bool got = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                          [this] { return signalled_; });
  signalled_ = false;
  return got;
}

NetworkWaitClock& system_network_wait_clock() {
  static SystemWaitClock clock;
  return clock;
}

std::string ipv4_adapter_addresses(const std::string& wanted,
                                   const std::vector<platform::NetworkAdapter>& adapters) {
  for (const platform::NetworkAdapter& adapter : adapters) {
    if (!adapter_counts(adapter)) continue;
    for (const platform::AdapterAddress& a : adapter.addresses) {
      if (!address_counts(a)) continue;
      // The comparison is on text, so wanted must be spelled as the adapter reports it.
      if (wanted.empty() || a.address == wanted) return a.address;
    }
  }
  return {};
}

std::string ipv4_adapter_addresses(const std::string& wanted, platform::NetworkProvider& net) {
  std::vector<platform::NetworkAdapter> adapters;
  // A failed listing gives the same result as no address, so the wait simply tries again on its
  // next pass.
  if (!net.list_adapters(adapters)) return {};
  return ipv4_adapter_addresses(wanted, adapters);
}

std::string ipv4_adapter_addresses(const std::string& wanted) {
  return ipv4_adapter_addresses(wanted, platform::system_network());
}

bool internet_connected() { return platform::system_network().internet_connected(); }

void network_change_signal() {
  std::lock_guard<std::mutex> lock(g_wake_lock);
  if (g_wake) g_wake->signal();
}

void network_wait(const std::string& wanted, int deadline_s) {
  network_wait(wanted, deadline_s, platform::system_network(), system_network_wait_clock());
}

void network_wait(const std::string& wanted, int deadline_s, platform::NetworkProvider& net,
                  NetworkWaitClock& clock) {
  std::lock_guard<std::mutex> one_wait(g_one_wait);

  std::string address = ready_address(wanted, net);
  if (!address.empty() && net.internet_connected()) {
    if (log_enabled()) log_write(LOG_INFO, "network", ready_text(address));
    return;
  }

  NetworkWakeEvent wake;
  WakeRegistration registration(wake);
  // Declared after the registration, so it is cancelled first: no callback
  // runs once the event is gone. Without a watch the passes every 15 s still
  // find the network.
  std::unique_ptr<platform::NetworkChangeWatch> watch =
      net.watch_changes([] { network_change_signal(); });
  if (log_enabled()) {
    std::fputs("Waiting for the network (LAN address and internet access)...\n", stdout);
    std::fflush(stdout);
  }

  // Widening before the multiplication avoids int overflow. A deadline of 0 or less gives up on
  // the first pass that has an address but no internet.
  const uint64_t deadline_ms = static_cast<uint64_t>(deadline_s < 0 ? 0 : deadline_s) * 1000u;
  bool deadline_started = false;
  uint64_t deadline_start = 0;
  std::string last_logged;
  for (;;) {
    // Looking again before the first sleep catches a change that happened between the check above
    // and the start of the watch.
    address = ready_address(wanted, net);
    bool internet = !address.empty() && net.internet_connected();

    if (log_enabled()) {
      std::string state;
      if (!address.empty() && !internet)
        state = "waiting for internet access (LAN address " + address + ")";
      else if (address.empty() && !wanted.empty())
        state = "waiting for the network: address " + wanted + " not up yet";
      else if (address.empty())
        state = "waiting for the network: no LAN address yet";
      // Logging just the changes of state keeps a long wait from repeating the same line on every
      // pass.
      if (!state.empty() && state != last_logged) {
        log_write(LOG_INFO, "network", state);
        last_logged = state;
      }
    }

    if (internet) {
      if (log_enabled()) log_write(LOG_INFO, "network", ready_text(address));
      break;
    }
    if (!address.empty()) {
      uint64_t now = clock.now_ms();
      if (!deadline_started) {
        deadline_started = true;
        deadline_start = now;
      }
      // With 30 s and passes at 0, 15 and 30 s, the differences 0 and 15000 go on and 30000 ends
      // the wait.
      if (now - deadline_start >= deadline_ms) {
        if (log_enabled())
          log_write(LOG_WARN, "network",
                    "no internet access after " + std::to_string(deadline_s) + " s on " + address +
                        " - starting anyway (servers on the LAN still play; streaming services "
                        "need internet)");
        break;
      }
    } else {
      deadline_started = false;  // the deadline counts from the address's return
    }
    // The result is not needed: after a signal or a time-out alike, the next pass reads the
    // network afresh.
    clock.wait(wake, kPassIntervalMs);
  }
}
