#pragma once
// One GENA subscription as the renderer and the media server keep it, the SID
// form, and the line format of the renderer's subscriptions file. Pure records
// and text; the table, its lock and the delivery live in common/gena_core.

#include <cstdint>
#include <deque>
#include <map>
#include <string>

// Every subscription and renewal lasts this long, whatever the control point asked.
constexpr int64_t kGenaTimeoutSec = 1800;
// Most event bodies queued for one subscription; the oldest go first.
constexpr size_t kGenaQueueMax = 16;
// Most subscriptions held at once; beyond, expired ones are pruned (oldest
// first) and a SUBSCRIBE that still finds no room gets 503.
constexpr size_t kGenaSubscriptionsMax = 256;
// Most subscriptions one subscriber address holds (the table is shared by
// every control point); beyond, its SUBSCRIBE gets 503.
constexpr size_t kGenaSubscriptionsPerPeerMax = 32;
// Most event-port connections served at once; more are closed at once.
constexpr size_t kGenaConnectionsMax = 64;
// Threads that build the renderer's initial events, and tasks that may wait for one of them.
constexpr size_t kGenaSenderThreads = 16;
constexpr size_t kGenaSenderQueueMax = 4096;

struct Subscription {
  std::string callbackUrl;  // between the first "<" and the next ">" of CALLBACK
  std::string service;      // word after "/renderer/" (may name no service)
  uint32_t seq = 0;         // SEQ of the next NOTIFY
  int64_t expiry = 0;       // seconds since 1970 UTC
  int32_t failures = 0;     // NOTIFYs without a reply since the last answered one
  bool standardEventing = true;  // false: JPLAY-compatible eventing (fixed at creation)
  bool senderBusy = false;       // a sender owns the queue
  std::deque<std::string> pendingBodies;
  std::string lastBody;
  std::string userAgent;
  std::string subscriber;  // address the SUBSCRIBE came from (not kept in the file)
};

// 36 characters in the 8-4-4-4-12 form, every digit random (no version bits):
// 128 bits from the system's cryptographic generator, since the SID alone lets
// a client renew or end the subscription.
std::string gena_new_sid();

// One line of the subscriptions file, CR LF included: SID, callback URL,
// service, "1" standard / "0" JPLAY-compatible, expiry, SEQ, user agent (its
// control characters, TAB, CR and LF among them, replaced by blanks),
// separated by TABs.
std::string gena_subscription_line(const std::string& sid, const Subscription& sub);

// Reads one line (without its LF; one trailing CR is dropped) as the writer
// makes it, and nothing else: false unless there are exactly seven fields, no
// control character, a SID and a callback without blanks, a service of word
// characters (or none), "0" or "1", an expiry in decimal digits (a leading
// "-" allowed) and a SEQ in decimal digits, each within its type. The runtime
// fields (failures, queue, last body, sender flag) are left at their defaults.
bool gena_parse_subscription_line(const std::string& line, std::string& sid, Subscription& sub);

// The subscriptions in the table that the address made and that have not
// expired at `now`.
size_t gena_subscriptions_of(const std::map<std::string, Subscription>& table, const std::string& subscriber,
                             int64_t now);
