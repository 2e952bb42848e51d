#pragma once
// Shares of a bounded resource (connections, subscriptions, send slots) per
// peer address: the whole holds at most `total`, and no address holds more
// than `per_peer` of it, so one client, or a few, can never take every unit
// and lock the others out.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class PeerShares {
 public:
  PeerShares(size_t total, size_t per_peer) : total_(total), per_peer_(per_peer) {}
  PeerShares(const PeerShares&) = delete;
  PeerShares& operator=(const PeerShares&) = delete;

  enum class Take { taken, peer_full, all_full };
  // Takes one unit for the address when both bounds allow it.
  Take take(const std::string& address);
  // Gives back a unit taken for the address; one never taken is ignored.
  void give_back(const std::string& address);

  size_t held() const;
  size_t held(const std::string& address) const;
  size_t total() const { return total_; }
  size_t per_peer() const { return per_peer_; }

  // One taken unit, given back when it goes out of scope (movable, not copyable).
  class Unit {
   public:
    Unit() = default;
    Unit(PeerShares& shares, std::string address) : shares_(&shares), address_(std::move(address)) {}
    Unit(Unit&& other) noexcept : shares_(other.shares_), address_(std::move(other.address_)) { other.shares_ = nullptr; }
    Unit& operator=(Unit&& other) noexcept;
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    ~Unit() { release(); }
    void release();

   private:
    PeerShares* shares_ = nullptr;
    std::string address_;
  };

 private:
  const size_t total_;
  const size_t per_peer_;
  mutable std::mutex lock_;  // guards held_ and count_
  std::map<std::string, size_t> held_;  // only addresses holding at least one unit
  size_t count_ = 0;
};

// Whether a refusal of an address is worth a log line now: once a minute per
// address, so that a flood of refused requests costs the log one line a
// minute. The table of addresses stays bounded. Safe from any thread.
class PeerWarnings {
 public:
  bool due(const std::string& address, int64_t now_s);

 private:
  static constexpr size_t kAddressesMax = 1024;
  std::mutex lock_;  // guards last_
  std::map<std::string, int64_t> last_;
};
