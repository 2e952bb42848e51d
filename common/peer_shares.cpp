/*
 * Counts the units held per address and in total under one mutex, so both limits are checked and
 * the unit booked in a single step. A Unit stands for one successful take and hands it back once,
 * when released, overwritten or destroyed. Separately, a table of last times decides when a
 * refused address may be logged again.
 */
#include "common/peer_shares.h"

#include <iterator>

PeerShares::Take PeerShares::take(const std::string& address) {
  std::lock_guard<std::mutex> hold(lock_);
  if (count_ >= total_) return Take::all_full;
  auto it = held_.find(address);
  if (it != held_.end() && it->second >= per_peer_) return Take::peer_full;
  // An address without an entry gets past the check above even when the limit is 0, and the
  // increment below would then create one.
  if (per_peer_ == 0) return Take::peer_full;
  ++held_[address];
  ++count_;
  return Take::taken;
}

void PeerShares::give_back(const std::string& address) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = held_.find(address);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
  --count_;
}

size_t PeerShares::held() const {
  std::lock_guard<std::mutex> hold(lock_);
  return count_;
}

size_t PeerShares::held(const std::string& address) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = held_.find(address);
  return it == held_.end() ? 0 : it->second;
}

PeerShares::Unit& PeerShares::Unit::operator=(Unit&& other) noexcept {
  if (this != &other) {
    release();
    shares_ = other.shares_;
    address_ = std::move(other.address_);
    other.shares_ = nullptr;
  }
  return *this;
}

void PeerShares::Unit::release() {
  if (shares_) shares_->give_back(address_);
  shares_ = nullptr;
}

bool PeerWarnings::due(const std::string& address, int64_t now_s) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = last_.find(address);
  if (it != last_.end()) {
    if (now_s - it->second < 60) return false;
    it->second = now_s;
    return true;
  }
  if (last_.size() >= kAddressesMax) {
    // Entries 60 seconds old would be due again anyway, so dropping them loses nothing. If the
    // table is still full, a new address gets no line.
    for (auto i = last_.begin(); i != last_.end();) i = now_s - i->second >= 60 ? last_.erase(i) : std::next(i);
    if (last_.size() >= kAddressesMax) return false;
  }
  last_.emplace(address, now_s);
  return true;
}
