#pragma once
// The SSDP responder both devices run: one UDP socket on port 1900 in the
// group 239.255.255.250, joined on the advertised interface; announcements at
// start and before they expire, search answers by unicast at once (MX is not
// read) for senders on this machine's networks only, a few a second for each
// (SsdpAnswerBudget), a search log of one line
// per sender and target a minute, and goodbye at stop. What is a program's own
// (its devices, SERVER value, log wording, goodbye timing, the wait for its
// HTTP port) comes in as data; the messages are built by common/ssdp.
//
// Optionally quiet while playing: while set_playing(true) holds, searches are
// not answered and announcing again waits until the last announcement is
// 600 s from expiring. A program that never calls set_playing announces every
// 43200 s.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ssdp.h"
#include "platform/net.h"
#include "platform/udp_socket.h"

// Seconds between announcements while idle and while playing (of the 86400 s
// the announcements live).
constexpr int64_t kSsdpAnnounceIdleS = 43200;
constexpr int64_t kSsdpAnnouncePlayingS = 85800;

// The timing rule. The receive waits the seconds left until the next
// announcement is due (at least 1); an announcement is due after 43200 s when
// not playing, and after 85800 s whatever the playing flag says.
int64_t ssdp_wait_seconds(bool playing, int64_t elapsed_s);
enum class SsdpAnnounce { not_yet, due, due_while_playing };
SsdpAnnounce ssdp_announce_due(bool playing, int64_t elapsed_s);

// The log lines whose wording is the program's own. Each is logged as given,
// with the host or error appended where the comment says.
struct SsdpResponderTexts {
  std::string bind_failed;          // ERROR, whole line
  std::string join_failed_retry;    // WARN after "... on <host> (error <e>)"
  bool error_as_text = false;       // <e> as the system's text, else its number
  std::string join_any_failed;      // WARN, whole line
  std::string multicast_if_failed;  // WARN, followed by the host
  // INFO once serving; given the host, the HTTP port and the announcements.
  std::function<std::string(const std::string&, int, const std::vector<SsdpAnnouncement>&)> listening;
};

// How a stop says goodbye.
struct SsdpGoodbye {
  int sets = 1;                  // byebye sets sent by byebye()
  int gap_ms = 0;                // between two of them
  int linger_ms = 0;             // wait after the last one, before byebye() returns
  bool report = false;           // INFO "said goodbye on the network: <sent> of <all> messages sent[, errors: ...]"
  bool thread_repeats = false;   // the thread sends one more set when it ends, after a stop's goodbye too
};

struct SsdpResponderSetup {
  // Advertised IPv4 address: LOCATION and the multicast interface. Empty:
  // the LAN address, read once ready() has returned.
  std::string host;
  int http_port = 0;
  std::vector<SsdpAnnouncement> announcements;
  std::string server;  // SERVER header value
  std::string log_channel = "ssdp";
  SsdpResponderTexts texts;
  SsdpGoodbye goodbye;
  // Blocks until the device may be announced (its HTTP port is bound); false
  // ends the responder before it opens a socket. Empty: at once.
  std::function<bool()> ready;
  // Whose adapters make the local networks searches are answered for; the
  // machine's own when null.
  platform::NetworkProvider* network = nullptr;
};

// One responder per program (process-wide, never destroyed while its thread
// may run). run is the thread body, called once; the other members may be
// called from any thread, before, during and after it.
class SsdpResponder {
 public:
  // Returns when set-up fails, when stopped before it serves, or when the loop
  // ends after byebye.
  void run(SsdpResponderSetup setup);
  void set_playing(bool playing) { playing_.store(playing); }
  // Announces again (goodbye first when asked) while serving and before
  // goodbye; otherwise does nothing.
  void reannounce(bool byebye_first);
  // Stops the responder and wakes its thread; says goodbye once, when the
  // socket is open. Safe from any thread, any number of times.
  void byebye();
  // The socket is bound and serving.
  bool serving() const { return socket_.is_open() && published_.load(); }

 private:
  struct SendResult {
    uint32_t sent = 0;
    std::string errors;  // " <errno>" per failed send
  };
  // One NOTIFY per device target of each announcement, back to back, under the send lock.
  SendResult send_set(const std::vector<std::string>& set);
  void handle_search(const std::string& datagram, const platform::Ipv4Endpoint& from);
  bool set_up();
  void log(int level, const std::string& text) const;

  platform::UdpSocket socket_;
  std::atomic<bool> published_{false};  // set once bound and joined; host and list are readable then
  std::atomic<bool> running_{true};
  std::atomic<bool> byebye_said_{false};
  std::atomic<bool> playing_{false};
  // Written by run before published_ is set, only read afterwards.
  SsdpResponderSetup setup_;
  std::vector<std::string> alive_;   // the alive set, built once
  std::vector<std::string> byebye_;  // the byebye set, built once
  std::vector<std::string> locations_;  // LOCATION of each announcement
  // Guards every send and the close, held for a whole set: a goodbye from a
  // stop path goes out whole and never on a descriptor the thread has closed.
  std::mutex send_mutex_;
  // Held by byebye() for its whole goodbye (sets, gaps, linger): the thread
  // closes the socket only after a goodbye in progress is out.
  std::mutex goodbye_mutex_;
  // The thread's alone.
  SsdpSearchLog search_log_;
  SsdpAnswerBudget answer_budget_;
  std::unique_ptr<SsdpLocalSenders> local_senders_;
  std::vector<std::vector<std::string>> search_targets_;  // per announcement, one search's
};
