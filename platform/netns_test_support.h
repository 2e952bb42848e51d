#pragma once
// Test support for multicast on one machine: a test body runs in a forked
// child inside a network namespace of its own (we are root in CI), where
// loopback is brought up with multicast and a route for 239.0.0.0/8, and may
// carry extra addresses. Nothing a body sends leaves that namespace. Header
// only: test programs include it, no library does.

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
#include <cstdio>
#include <cstring>
#include <string>

namespace netns_test {

// Loopback up with multicast and a route for the multicast range; "" or what failed.
inline std::string loopback_multicast() {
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

// Loopback up or down (down: every send on it fails with ENETUNREACH).
inline std::string set_loopback_up(bool up) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  int err = errno;
  close(fd);
  return rc == 0 ? std::string() : std::string("SIOCSIFFLAGS: ") + std::strerror(err);
}

// Removes the route loopback_multicast added: multicast sends fail then.
inline std::string drop_multicast_route() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  rtentry route{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  dst->sin_family = AF_INET;
  inet_pton(AF_INET, "239.0.0.0", &dst->sin_addr);
  mask->sin_family = AF_INET;
  inet_pton(AF_INET, "255.0.0.0", &mask->sin_addr);
  char dev[] = "lo";
  route.rt_dev = dev;
  int rc = ioctl(fd, SIOCDELRT, &route);
  int err = errno;
  close(fd);
  return rc == 0 ? std::string() : std::string("SIOCDELRT: ") + std::strerror(err);
}

// One more address (host route) on loopback as the alias "lo:<n>".
inline std::string add_loopback_address(int n, const char* address) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo:%d", n);
  auto* a = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, address, &a->sin_addr);
  int rc = ioctl(fd, SIOCSIFADDR, &ifr);
  int err = errno;
  close(fd);
  return rc == 0 ? std::string() : std::string("SIOCSIFADDR ") + address + ": " + std::strerror(err);
}

// Runs the body in a forked child inside a new network namespace; its "" is a
// pass, anything else the failure shown. Skips when no namespace can be made.
inline void run_isolated(std::string (*body)()) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    std::string problem = loopback_multicast();
    if (problem.empty()) problem = body();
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

}  // namespace netns_test

// For bodies run by run_isolated: returns the failed condition as the problem.
#define NETNS_CHECK(cond)                                \
  do {                                                   \
    if (!(cond)) return "line " + std::to_string(__LINE__) + ": failed: " + #cond; \
  } while (0)
