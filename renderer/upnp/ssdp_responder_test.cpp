#include "renderer/upnp/ssdp_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/ssdp.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/front_test_support.h"

namespace {

using front_test::LogCapture;

TEST(SsdpTiming, WaitIsTheTimeLeftUntilTheNextAnnouncement) {
  struct Case {
    bool playing;
    int64_t elapsed;
    int64_t wait;
  };
  const Case cases[] = {
      {false, 0, 43200}, {false, 43199, 1}, {false, 43200, 1}, {false, 90000, 1},
      {true, 0, 85800},  {true, 43200, 42600}, {true, 85799, 1}, {true, 86000, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdp_wait_seconds(c.playing, c.elapsed), c.wait) << c.playing << " " << c.elapsed;
}

TEST(SsdpTiming, WhenToAnnounceAgain) {
  struct Case {
    bool playing;
    int64_t elapsed;
    SsdpAnnounce due;
  };
  const Case cases[] = {
      {false, 0, SsdpAnnounce::not_yet},
      {false, 43199, SsdpAnnounce::not_yet},
      {false, 43200, SsdpAnnounce::due},
      {false, 85800, SsdpAnnounce::due},
      {true, 43200, SsdpAnnounce::not_yet},  // quiet while playing
      {true, 85799, SsdpAnnounce::not_yet},
      {true, 85800, SsdpAnnounce::due_while_playing},  // 600 s before the announcements expire
      {true, 100000, SsdpAnnounce::due_while_playing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ssdp_announce_due(c.playing, c.elapsed), c.due) << c.playing << " " << c.elapsed;
}

// ---- The responder on the wire, inside a network namespace of its own ----

const char* kUdn = "uuid:7e57e57e-0000-4000-8000-000000000042";

std::vector<SsdpAnnouncement> announcements() {
  SsdpAnnouncement a;
  a.udn = kUdn;
  a.device_type = "urn:schemas-upnp-org:device:MediaRenderer:1";
  a.description_path = "/renderer/description.xml";
  a.service_types = {"urn:schemas-upnp-org:service:AVTransport:1",
                     "urn:schemas-upnp-org:service:RenderingControl:1",
                     "urn:schemas-upnp-org:service:ConnectionManager:1"};
  return {a};
}

// Loopback up with multicast and a route for the multicast range.
std::string prepare_namespace() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) return std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
  rtentry route{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  dst->sin_family = AF_INET;
  inet_pton(AF_INET, "239.0.0.0", &dst->sin_addr);
  mask->sin_family = AF_INET;
  inet_pton(AF_INET, "255.0.0.0", &mask->sin_addr);
  route.rt_flags = RTF_UP;
  char dev[] = "lo";
  route.rt_dev = dev;
  if (ioctl(fd, SIOCADDRT, &route) != 0) return std::string("SIOCADDRT: ") + std::strerror(errno);
  close(fd);
  return {};
}

int udp_socket(int port, bool join_group, bool reuse = true) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int yes = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (join_group) {
    ip_mreq m{};
    inet_pton(AF_INET, kSsdpGroup, &m.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return -1;
  }
  return fd;
}

// Datagrams that arrive within the wait, stopping early once `count` came.
std::vector<std::string> receive(int fd, size_t count, int wait_ms) {
  std::vector<std::string> got;
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (got.size() < count) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) break;
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  return got;
}

void send_to_group(int fd, const std::string& text) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSsdpPort);
  inet_pton(AF_INET, kSsdpGroup, &to.sin_addr);
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::string search(const std::string& st_line) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\n" + st_line + "\r\n";
}

std::vector<std::string> values(const std::vector<std::string>& messages, const std::string& header) {
  std::vector<std::string> v;
  for (const auto& m : messages) v.push_back(http_header_value(m, header));
  return v;
}

#define CHECK(cond)                                          \
  do {                                                       \
    if (!(cond)) return std::string("failed: ") + #cond;     \
  } while (0)

// The whole life of one responder: start, searches, quiet while playing,
// goodbye. Returns "" or the first thing that went wrong.
std::string responder_life() {
  std::string problem = prepare_namespace();
  if (!problem.empty()) return problem;
  LogCapture log;
  int listener = udp_socket(kSsdpPort, true);
  CHECK(listener >= 0);
  int asker = udp_socket(0, false);
  CHECK(asker >= 0);

  Config config;
  config.bindIp = "127.0.0.1";
  config.httpPort = 8300;
  const auto list = announcements();
  std::thread responder([&] { ssdp_responder_thread(config, list); });
  // A failed check returns early: stop the thread so that it can be joined.
  struct Stopper {
    std::thread& t;
    int wake;
    ~Stopper() {
      if (!t.joinable()) return;
      ssdp_byebye();
      send_to_group(wake, search("ST: ssdp:all"));
      t.join();
    }
  } stopper{responder, asker};

  // Start: three alive messages in target order, each with LOCATION last.
  auto alive = receive(listener, 3, 3000);
  CHECK(alive.size() == 3);
  CHECK(values(alive, "NT") == (std::vector<std::string>{"upnp:rootdevice", kUdn,
                                                         "urn:schemas-upnp-org:device:MediaRenderer:1"}));
  for (const auto& m : alive) {
    CHECK(http_header_value(m, "NTS") == "ssdp:alive");
    CHECK(m.find("LOCATION: http://127.0.0.1:8300/renderer/description.xml\r\n\r\n") != std::string::npos);
  }
  CHECK(log.has("[INFO] [ssdp] joined the SSDP multicast group on 127.0.0.1\n"));
  CHECK(log.has("[INFO] [ssdp] SSDP responder listening on 239.255.255.250:1900 for 1 device(s), advertising LAN IP "
                "127.0.0.1\n"));

  // ssdp:all: the device targets, never the service types.
  send_to_group(asker, search("ST: ssdp:all"));
  auto all = receive(asker, 4, 400);
  CHECK(all.size() == 3);
  CHECK(values(all, "ST") == (std::vector<std::string>{"upnp:rootdevice", kUdn,
                                                       "urn:schemas-upnp-org:device:MediaRenderer:1"}));
  CHECK(all[0].rfind("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=86400\r\nEXT:\r\n", 0) == 0);
  CHECK(log.has("for ssdp:all - answered\n"));

  // One service type, the UDN, the root device; header name in any case.
  send_to_group(asker, search("st: urn:schemas-upnp-org:service:AVTransport:1"));
  auto one = receive(asker, 2, 400);
  CHECK(one.size() == 1);
  CHECK(http_header_value(one[0], "USN") == std::string(kUdn) + "::urn:schemas-upnp-org:service:AVTransport:1");
  send_to_group(asker, search("ST: " + std::string(kUdn)));
  auto udn = receive(asker, 2, 400);
  CHECK(udn.size() == 1 && http_header_value(udn[0], "USN") == kUdn);

  // No answer: other letter case, no ST, a method in lower case or after a blank.
  send_to_group(asker, search("ST: SSDP:ALL"));
  send_to_group(asker, "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n");
  send_to_group(asker, "m-search * HTTP/1.1\r\nST: ssdp:all\r\n\r\n");
  send_to_group(asker, " M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n");
  // Searches are handled in arrival order: the first answer is the marker's
  // when none of those above was answered.
  send_to_group(asker, search("ST: " + std::string(kUdn)));
  auto marker = receive(asker, 1, 2000);
  CHECK(marker.size() == 1 && http_header_value(marker[0], "ST") == kUdn);
  CHECK(log.has(" for ?\n"));

  // Quiet while playing: logged as dropped once a minute, never answered.
  ssdp_set_playing(true);
  send_to_group(asker, search("ST: upnp:rootdevice"));
  send_to_group(asker, search("ST: upnp:rootdevice"));
  CHECK(receive(asker, 1, 300).empty());
  {
    std::string text = log.text();
    size_t first = text.find("for upnp:rootdevice - dropped (playing)\n");
    CHECK(first != std::string::npos);
    CHECK(text.find("for upnp:rootdevice - dropped (playing)\n", first + 1) == std::string::npos);
  }
  ssdp_set_playing(false);
  send_to_group(asker, search("ST: upnp:rootdevice"));
  CHECK(receive(asker, 2, 400).size() == 1);

  // A name change: goodbye first, then alive again.
  receive(listener, 100, 100);  // drain the searches the listener saw
  ssdp_reannounce(true);
  auto again = receive(listener, 6, 2000);
  CHECK(again.size() == 6);
  CHECK(values(again, "NTS") == (std::vector<std::string>{"ssdp:byebye", "ssdp:byebye", "ssdp:byebye", "ssdp:alive",
                                                          "ssdp:alive", "ssdp:alive"}));
  CHECK(again[0].find("LOCATION") == std::string::npos);

  // Goodbye once; afterwards no alive goes out, reannounce included. The
  // thread wakes at its next datagram (its own goodbye comes back to it over
  // the multicast loop) and ends with one last goodbye set and no answer.
  ssdp_byebye();
  ssdp_byebye();
  ssdp_reannounce(false);
  send_to_group(asker, search("ST: ssdp:all"));
  responder.join();
  CHECK(receive(asker, 1, 200).empty());
  std::vector<std::string> notifies;
  for (const auto& m : receive(listener, 20, 300))
    if (m.rfind("NOTIFY", 0) == 0) notifies.push_back(m);
  CHECK(notifies.size() == 6);
  for (const auto& m : notifies) {
    CHECK(http_header_value(m, "NTS") == "ssdp:byebye");
    CHECK(m.find("LOCATION") == std::string::npos);
  }
  // Sets never interleave: two whole goodbye sets in target order.
  CHECK(values(notifies, "NT") == (std::vector<std::string>{"upnp:rootdevice", kUdn,
                                                            "urn:schemas-upnp-org:device:MediaRenderer:1",
                                                            "upnp:rootdevice", kUdn,
                                                            "urn:schemas-upnp-org:device:MediaRenderer:1"}));
  return {};
}

// Port 1900 held exclusively by someone else: the error is logged and nothing is ever sent.
std::string responder_port_taken() {
  std::string problem = prepare_namespace();
  if (!problem.empty()) return problem;
  LogCapture log;
  int holder = udp_socket(kSsdpPort, true, false);
  CHECK(holder >= 0);
  Config config;
  config.bindIp = "127.0.0.1";
  ssdp_responder_thread(config, announcements());  // returns at once
  CHECK(log.has("[ERROR] [ssdp] could not bind SSDP socket to port 1900 (already in use by another UPnP responder?)\n"));
  ssdp_reannounce(true);
  ssdp_byebye();
  CHECK(receive(holder, 1, 300).empty());
  return {};
}

// Runs the body in a forked child inside a new network namespace.
void in_private_namespace(std::string (*body)()) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    std::string problem = body();
    ssize_t w = write(fds[1], problem.data(), problem.size());
    (void)w;
    _exit(problem.empty() ? 0 : 1);
  }
  close(fds[1]);
  std::string problem;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) problem.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission to make a network namespace (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << problem;
}

TEST(SsdpResponder, AnnouncesAnswersStaysQuietWhilePlayingAndSaysGoodbye) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  in_private_namespace(responder_life);
}

TEST(SsdpResponder, TakenPortIsLoggedAndNothingIsSent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  in_private_namespace(responder_port_taken);
}

}  // namespace
