#pragma once
// Waiting at start-up for a usable LAN address and, for a bounded time,
// internet access. A missing address holds start-up for as long as it lasts;
// missing internet only delays it by the deadline.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net.h"

// Auto-reset event: a signal wakes one wait and is then used up.
class NetworkWakeEvent {
 public:
  void signal();
  // Takes a pending signal without waiting.
  bool try_take();
  // Waits at most timeout_ms for a signal; true when one was taken.
  bool wait_for(int timeout_ms);

 private:
  std::mutex lock_;  // guards signalled_
  std::condition_variable cv_;
  bool signalled_ = false;
};

// Steady time and the sleep between two passes of the wait, replaceable so
// tests can run a wait of minutes without sleeping.
class NetworkWaitClock {
 public:
  virtual ~NetworkWaitClock() = default;
  virtual uint64_t now_ms() = 0;
  // Returns once wake is signalled (true) or timeout_ms has passed (false).
  virtual bool wait(NetworkWakeEvent& wake, int timeout_ms) = 0;
};

// Monotonic clock and a real wait on the event.
NetworkWaitClock& system_network_wait_clock();

// The first usable IPv4 address (dotted) in adapter order, or, when wanted is
// not empty, wanted itself when it is usable; empty when there is none. An
// adapter counts when it is up, neither tunnel nor loopback and has a gateway;
// an address when it is preferred and not 0.x, 127.x or 169.254.x.
std::string ipv4_adapter_addresses(const std::string& wanted,
                                   const std::vector<platform::NetworkAdapter>& adapters);
std::string ipv4_adapter_addresses(const std::string& wanted, platform::NetworkProvider& net);
std::string ipv4_adapter_addresses(const std::string& wanted);

// Whether the machine reports IPv4 internet access.
bool internet_connected();

// Wakes the running network wait at once (a no-op when none runs). The change
// watch calls it; anything else that learns of a network change may too.
void network_change_signal();

// Returns when there is a usable address (wanted, when set) and internet
// access, or when such an address has been without internet for deadline_s
// seconds counted from the first pass that saw it. A wanted loopback address
// counts as usable at once. Logs on channel "network". One wait runs at a time
// per process; a second caller waits for the first to end.
void network_wait(const std::string& wanted, int deadline_s);
void network_wait(const std::string& wanted, int deadline_s, platform::NetworkProvider& net,
                  NetworkWaitClock& clock);
