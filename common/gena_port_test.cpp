#include "common/gena_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "common/delayed_tasks.h"
#include "common/gena_notify.h"
#include "common/net.h"

namespace {

TEST(PeerShares, EachAddressHasItsShareOfTheWhole) {
  PeerShares shares(5, 2);
  struct Step {
    const char* address;
    PeerShares::Take want;
  } steps[] = {
      {"10.0.0.1", PeerShares::Take::taken},   {"10.0.0.1", PeerShares::Take::taken},
      {"10.0.0.1", PeerShares::Take::peer_full}, {"10.0.0.2", PeerShares::Take::taken},
      {"10.0.0.2", PeerShares::Take::taken},   {"10.0.0.3", PeerShares::Take::taken},
      {"10.0.0.4", PeerShares::Take::all_full},
  };
  for (const Step& s : steps) EXPECT_EQ(shares.take(s.address), s.want) << s.address;
  EXPECT_EQ(shares.held(), 5u);
  EXPECT_EQ(shares.held("10.0.0.1"), 2u);
  shares.give_back("10.0.0.9");  // never taken: nothing changes
  EXPECT_EQ(shares.held(), 5u);
  {
    PeerShares::Unit unit(shares, "10.0.0.1");  // adopts one of the units taken above
    PeerShares::Unit moved = std::move(unit);
  }
  EXPECT_EQ(shares.held("10.0.0.1"), 1u);
  EXPECT_EQ(shares.take("10.0.0.4"), PeerShares::Take::taken);
}

TEST(PeerWarnings, OnceAMinutePerAddress) {
  PeerWarnings w;
  struct Step {
    const char* address;
    int64_t now;
    bool due;
  } steps[] = {{"10.0.0.1", 100, true}, {"10.0.0.1", 130, false}, {"10.0.0.2", 130, true},
               {"10.0.0.1", 159, false}, {"10.0.0.1", 160, true}, {"10.0.0.1", 161, false}};
  for (const Step& s : steps) EXPECT_EQ(w.due(s.address, s.now), s.due) << s.address << " at " << s.now;
  // A flood of fresh addresses fills the table and is then logged no further.
  size_t due = 0;
  for (int i = 0; i < 3000; ++i) due += w.due("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 200);
  EXPECT_LT(due, 1100u);
  EXPECT_TRUE(w.due("10.9.9.9", 400));  // a minute on, room again
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A restarted program binds its event port again at once, though the last
// run's connections wait out TIME_WAIT on it (the event port closes first).
TEST(GenaPort, OpensAgainWhileConnectionsLingerInTimeWait) {
  int listener = gena_port_open(0);
  EXPECT_EQ(listener, -1);
  EXPECT_EQ(errno, EINVAL);
  // A port that was free a moment ago.
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int port = port_of(probe);
  close(probe);

  listener = gena_port_open(port);
  ASSERT_GE(listener, 0);
  int client = connect_to(port);
  ASSERT_GE(client, 0);
  int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  close(served);  // the event port closes first: its side goes to TIME_WAIT
  char c;
  EXPECT_EQ(recv(client, &c, 1, 0), 0);
  close(client);
  close(listener);

  listener = gena_port_open(port);
  EXPECT_GE(listener, 0) << "errno " << errno;
  // Another program listening on the port still keeps it.
  EXPECT_EQ(gena_port_open(port), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  close(listener);
}

TEST(GenaNotify, RefusesWhatItCannotSendAndReportsTheOutcome) {
  struct Case {
    const char* host;
    int port;
    const char* path;
    const char* why;
  } cases[] = {
      {"player.local", 80, "/cb", "the callback host is not a numeric address"},
      {"127.0.0.1", 0, "/cb", "the callback port is outside 1..65535"},
      {"127.0.0.1", 80, "/cb\r\nX: y", "refused: the path contains CR or LF"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(gena_notify_start(c.host, c.port, c.path, {}, "", 1000, [](const GenaNotifyResult&) {}, &why));
    EXPECT_EQ(why, c.why) << c.host;
    EXPECT_EQ(gena_notify_wait(c.host, c.port, c.path, {}, "", 1000).error, c.why);
  }

  // A port held by a socket that does not listen: refused, unanswered.
  int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  GenaNotifyResult r = gena_notify_wait("127.0.0.1", port_of(bound), "/cb", {{"SEQ", "0"}}, "x", 2000);
  EXPECT_FALSE(r.answered);
  EXPECT_NE(r.error.find("could not connect"), std::string::npos) << r.error;

  // A listener that never answers: the time-out ends the exchange.
  ASSERT_EQ(listen(bound, 4), 0);
  r = gena_notify_wait("127.0.0.1", port_of(bound), "/cb", {}, "x", 300);
  EXPECT_FALSE(r.answered);
  EXPECT_NE(r.error.find("no reply within 300 ms"), std::string::npos) << r.error;
  close(bound);
  EXPECT_EQ(gena_notify_jobs(), 0u);
}

}  // namespace

namespace {

TEST(DelayedTasks, RunInTheOrderTheyFallDueAndAreBounded) {
  static DelayedTasks& tasks = *new DelayedTasks(3);  // its thread outlives the test
  std::mutex lock;
  std::condition_variable ran_cv;
  std::vector<int> ran;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard<std::mutex> hold(lock);
      ran.push_back(n);
      ran_cv.notify_all();
    };
  };
  EXPECT_TRUE(tasks.add(std::chrono::milliseconds(150), record(3)));
  EXPECT_TRUE(tasks.add(std::chrono::milliseconds(0), record(1)));
  EXPECT_TRUE(tasks.add(std::chrono::milliseconds(60), record(2)));
  std::unique_lock<std::mutex> hold(lock);
  ASSERT_TRUE(ran_cv.wait_for(hold, std::chrono::seconds(5), [&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  hold.unlock();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tasks.add(std::chrono::hours(1), [] {}));
  EXPECT_FALSE(tasks.add(std::chrono::milliseconds(0), [] {}));  // three wait already
}

}  // namespace
