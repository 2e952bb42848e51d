/*
 * Runs the network wait against a fake network and a scripted clock, so waits of minutes finish
 * without sleeping and their length can be compared exactly. A test sets the adapters and internet
 * state, may give the clock a script that alters them during a numbered wait, and calls run, which
 * captures both output streams around the wait. It then compares log lines, console text, fake
 * time and the counts of waits and watches. One test uses the real clock and a second thread
 * instead, and the address choice and the event also have direct tests.
 */
#include "common/network_wait.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace {

using platform::AdapterAddress;
using platform::AdapterKind;
using platform::FakeNetwork;
using platform::NetworkAdapter;

// The defaults describe an adapter that counts: up, wired and with a gateway. A table row
// therefore spells out what makes its adapter differ.
NetworkAdapter adapter(const std::string& name, std::vector<AdapterAddress> addresses,
                       std::vector<std::string> gateways = {"192.168.1.1"},
                       AdapterKind kind = AdapterKind::ethernet, bool up = true) {
  NetworkAdapter a;
  a.name = name;
  a.kind = kind;
  a.up = up;
  a.addresses = std::move(addresses);
  a.gateways = std::move(gateways);
  return a;
}

AdapterAddress addr(const std::string& text, bool preferred = true) { return {text, preferred}; }

// Fake steady time. Each wait lasts its full time-out unless the script says
// otherwise or a change notification is already pending; the script may change
// the fake network in between, like the world does while the wait sleeps.
class ScriptedClock : public NetworkWaitClock {
 public:
  // Wait number (1-based) -> how long that wait lasts in ms, or -1 for its time-out.
  std::function<int(int)> script;
  // Starts far from 0, so a deadline mistakenly compared with the absolute time (5,000,000 against
  // 30,000) would end the wait on its first pass.
  uint64_t now = 5'000'000;
  int waits = 0;
  int woken = 0;
  // The time-outs the wait asked for, in order, whatever length the script then gave them.
  std::vector<int> timeouts;

  uint64_t now_ms() override { return now; }
  bool wait(NetworkWakeEvent& wake, int timeout_ms) override {
    ++waits;
    timeouts.push_back(timeout_ms);
    // Turns an endless wait into a test failure. The exception unwinds network_wait, which cancels
    // the watch and clears the registration on its way out.
    if (waits > 200) throw std::runtime_error("the network wait does not end");
    // A signal left from before this wait ends it with no time passing. The script is not called
    // for this wait number, so a change planned for it would not happen.
    if (wake.try_take()) {
      ++woken;
      return true;
    }
    // The script runs before the time moves on, and the next pass sees both its changes and the
    // new time. A negative result, or no script, stands for the full time-out.
    int lasted = script ? script(waits) : -1;
    now += static_cast<uint64_t>(lasted < 0 ? timeout_ms : lasted);
    if (!wake.try_take()) return false;
    ++woken;  // a notification during this wait ended it
    return true;
  }
};

// Collects what the wait writes to standard output and the log (standard error).
class Captured {
 public:
  Captured() {
    // Flushing first sends text buffered so far to the real streams; otherwise it would end up in
    // the temporary files.
    fflush(stdout);
    fflush(stderr);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    // These copies keep the real outputs reachable while descriptors 1 and 2 point at the
    // temporary files. Redirecting descriptors catches output whichever way the code writes to
    // them.
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    dup2(fileno(out_), 1);
    dup2(fileno(err_), 2);
  }
  // Brings the real outputs back when the wait throws before stop was called.
  ~Captured() { stop(); }
  void stop() {
    // A saved descriptor of -1 marks a finished capture, so the destructor's call after an
    // explicit stop does nothing.
    if (saved_out_ < 0) return;
    // Buffered text has to reach the temporary files before the descriptors are switched back, or
    // it would appear on the real outputs and be missing from the capture.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
    // The files must be read before fclose, because a tmpfile is deleted when it is closed.
    stdout_text_ = read_all(out_);
    log_text_ = read_all(err_);
    fclose(out_);
    fclose(err_);
  }
  // Empty until stop has run, since the text is read there; the same holds for log_lines.
  const std::string& console() const { return stdout_text_; }
  // The log lines without their time stamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(log_text_);
    std::string line;
    while (std::getline(in, line)) {
      // The first "] " ends the time stamp, so the cut leaves "[INFO] [network] ..." in place. A
      // line without that mark is kept whole.
      auto cut = line.find("] ");
      lines.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
    }
    return lines;
  }

 private:
  static std::string read_all(FILE* f) {
    std::string text;
    // The captured writes moved the file position to the end, and reading there would give
    // nothing.
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
  }
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::string stdout_text_;
  std::string log_text_;
};

class NetworkWait : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log settings outlive a test, so they are saved here and put back in TearDown.
    was_logging_ = log_enabled();
    was_verbose_ = log_verbose();
    log_configure(false, true);
  }
  void TearDown() override { log_configure(was_verbose_, was_logging_); }

  // Runs the wait with the fake network and clock; returns the log lines.
  std::vector<std::string> run(const std::string& wanted, int deadline_s = 30) {
    // Created before the wait so that its first line is caught. If the wait throws, the destructor
    // restores the outputs.
    Captured cap;
    start_ = clock_.now;
    network_wait(wanted, deadline_s, net_, clock_);
    // Both texts are filled in by stop, so it has to come before console and log_lines.
    cap.stop();
    console_ = cap.console();
    return cap.log_lines();
  }
  uint64_t waited_ms() const { return clock_.now - start_; }

  FakeNetwork net_;
  ScriptedClock clock_;
  std::string console_;
  uint64_t start_ = 0;
  bool was_logging_ = false;
  bool was_verbose_ = false;
};

const std::string kWaitingLine = "Waiting for the network (LAN address and internet access)...\n";
// Starts right after the number of seconds, which the test puts in front, and fits tests whose
// address is 192.168.1.20.
const std::string kNoInternetWarn =
    " s on 192.168.1.20 - starting anyway (servers on the LAN still play; streaming services need "
    "internet)";

}  // namespace

TEST(Ipv4AdapterAddresses, ChoiceTable) {
  const NetworkAdapter lan = adapter("eth0", {addr("192.168.1.20")});
  const NetworkAdapter wifi = adapter("wlan0", {addr("10.0.0.7")}, {"10.0.0.1"}, AdapterKind::wireless);
  struct Case {
    const char* label;
    std::vector<NetworkAdapter> adapters;
    std::string wanted;
    std::string expected;
  };
  // An empty expected value means that no address counts. Rows with a refused entry ahead of a
  // usable one also show that the search goes on past it.
  const Case cases[] = {
      {"no adapters", {}, "", ""},
      {"first usable in adapter order", {lan, wifi}, "", "192.168.1.20"},
      {"order decides", {wifi, lan}, "", "10.0.0.7"},
      {"wanted picks the later one", {lan, wifi}, "10.0.0.7", "10.0.0.7"},
      {"wanted must match exactly", {lan}, "192.168.1.2", ""},
      {"wanted not present", {lan, wifi}, "192.168.1.50", ""},
      {"adapter down", {adapter("eth0", {addr("192.168.1.20")}, {"192.168.1.1"}, AdapterKind::ethernet, false), wifi}, "", "10.0.0.7"},
      {"adapter without gateway", {adapter("eth0", {addr("192.168.1.20")}, {}), wifi}, "", "10.0.0.7"},
      {"wanted on an adapter without gateway", {adapter("eth0", {addr("192.168.1.20")}, {})}, "192.168.1.20", ""},
      {"tunnel", {adapter("wg0", {addr("10.8.0.2")}, {"10.8.0.1"}, AdapterKind::tunnel), lan}, "", "192.168.1.20"},
      {"loopback", {adapter("lo", {addr("127.0.0.1")}, {"127.0.0.1"}, AdapterKind::loopback), lan}, "", "192.168.1.20"},
      {"other kinds count", {adapter("ppp0", {addr("100.64.1.2")}, {"0.0.0.0"}, AdapterKind::other)}, "", "100.64.1.2"},
      {"link-local skipped, next address taken", {adapter("eth0", {addr("169.254.3.4"), addr("192.168.1.21")})}, "", "192.168.1.21"},
      {"169.255 is not link-local", {adapter("eth0", {addr("169.255.3.4")})}, "", "169.255.3.4"},
      {"0.x and 127.x skipped", {adapter("eth0", {addr("0.1.2.3"), addr("127.0.0.2"), addr("192.168.1.22")})}, "", "192.168.1.22"},
      {"address in duplicate detection", {adapter("eth0", {addr("192.168.1.20", false)}), wifi}, "", "10.0.0.7"},
      {"wanted still in duplicate detection", {adapter("eth0", {addr("192.168.1.20", false)})}, "192.168.1.20", ""},
      {"adapter without addresses", {adapter("eth1", {}), lan}, "", "192.168.1.20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ipv4_adapter_addresses(c.wanted, c.adapters), c.expected);
  }
}

TEST(Ipv4AdapterAddresses, UnreadableAdaptersGiveNothing) {
  FakeNetwork net;
  net.set_adapters({adapter("eth0", {addr("192.168.1.20")})});
  EXPECT_EQ(ipv4_adapter_addresses("", net), "192.168.1.20");
  // The adapters stay set, so the empty answer can come only from the failed listing.
  net.set_adapters_fail(true);
  EXPECT_EQ(ipv4_adapter_addresses("", net), "");
}

TEST_F(NetworkWait, ReadyAtOnceLogsOneLineAndRegistersNothing) {
  net_.set_adapters({adapter("eth0", {addr("192.168.1.20")})});
  net_.set_internet(true);
  auto lines = run("");
  EXPECT_EQ(lines, std::vector<std::string>{"[INFO] [network] network ready: 192.168.1.20, internet access"});
  EXPECT_EQ(console_, "");
  // No watch and no sleep show that the check ahead of the loop ended the wait.
  EXPECT_EQ(net_.watches_started(), 0);
  EXPECT_EQ(clock_.waits, 0);
}

TEST_F(NetworkWait, NoAddressYetThenOneAppears) {
  net_.set_internet(true);
  // The address appears during the third wait, so the passes at 0, 15 and 30 s find none and the
  // one at 45 s succeeds. Three passes in the same state give one log line.
  clock_.script = [this](int n) {
    if (n == 3) net_.set_adapters({adapter("eth0", {addr("192.168.1.20")})});
    return -1;
  };
  auto lines = run("");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO] [network] waiting for the network: no LAN address yet",
                       "[INFO] [network] network ready: 192.168.1.20, internet access",
                   }));
  EXPECT_EQ(console_, kWaitingLine);
  EXPECT_EQ(clock_.waits, 3);
  EXPECT_EQ(clock_.timeouts, (std::vector<int>{15000, 15000, 15000}));
  EXPECT_EQ(net_.watches_started(), 1);
  EXPECT_EQ(net_.watches_live(), 0);  // cancelled at the end
}

TEST_F(NetworkWait, InternetNeverComesGivesUpAfterTheDeadline) {
  net_.set_adapters({adapter("eth0", {addr("192.168.1.20")})});
  auto lines = run("");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO] [network] waiting for internet access (LAN address 192.168.1.20)",
                       "[WARN] [network] no internet access after 30" + kNoInternetWarn,
                   }));
  EXPECT_EQ(waited_ms(), 30000u);  // passes at 0, 15 and 30 s
}

TEST_F(NetworkWait, DeadlineCountsFromTheFirstPassThatSeesAnAddress) {
  clock_.script = [this](int n) {
    if (n == 3) net_.set_adapters({adapter("eth0", {addr("192.168.1.20")})});
    return -1;
  };
  auto lines = run("");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO] [network] waiting for the network: no LAN address yet",
                       "[INFO] [network] waiting for internet access (LAN address 192.168.1.20)",
                       "[WARN] [network] no internet access after 30" + kNoInternetWarn,
                   }));
  // The address arrives during the third wait and is first seen at 45 s, where the deadline
  // starts. Counted from the beginning, 30 s would already be over and that pass would give up.
  EXPECT_EQ(waited_ms(), 45000u + 30000u);
}

TEST_F(NetworkWait, DeadlineStartsAgainWhenTheAddressComesBack) {
  const std::vector<NetworkAdapter> up = {adapter("eth0", {addr("192.168.1.20")})};
  net_.set_adapters(up);
  // Passes at 0 and 10 s with the address, at 20 s without, then from 25 s with it again.
  clock_.script = [&](int n) {
    if (n == 1) return 10000;
    if (n == 2) {
      net_.set_adapters({});
      return 10000;
    }
    if (n == 3) {
      net_.set_adapters(up);
      return 5000;
    }
    return -1;
  };
  auto lines = run("");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO] [network] waiting for internet access (LAN address 192.168.1.20)",
                       "[INFO] [network] waiting for the network: no LAN address yet",
                       "[INFO] [network] waiting for internet access (LAN address 192.168.1.20)",
                       "[WARN] [network] no internet access after 30" + kNoInternetWarn,
                   }));
  // The pass at 20 s clears the deadline, the one at 25 s starts it again, and those at 40 and 55
  // s measure 15 and 30 s. A deadline still running from 0 would have ended the wait at 40 s.
  EXPECT_EQ(waited_ms(), 25000u + 30000u);
}

TEST_F(NetworkWait, WantedAddressNotPresentWaitsPastTheDeadline) {
  // This address is usable and has internet, yet it must not satisfy a wait for a different one.
  net_.set_adapters({adapter("eth0", {addr("192.168.1.20")})});
  net_.set_internet(true);
  clock_.script = [this](int n) {
    if (n == 20)
      net_.set_adapters({adapter("eth0", {addr("192.168.1.20"), addr("192.168.1.50")})});
    return -1;
  };
  auto lines = run("192.168.1.50");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO] [network] waiting for the network: address 192.168.1.50 not up yet",
                       "[INFO] [network] network ready: 192.168.1.50, internet access",
                   }));
  // Twenty full sleeps make 300 s, ten times the deadline. The deadline does not start while the
  // wanted address is missing.
  EXPECT_EQ(waited_ms(), 20u * 15000u);
}

TEST_F(NetworkWait, LoopbackBindIpCountsAsUpAtOnce) {
  // With no adapter to search, the address can come only from the loopback shortcut in
  // ready_address.
  net_.set_internet(true);  // no adapters at all
  auto lines = run("127.0.0.1");
  EXPECT_EQ(lines, std::vector<std::string>{"[INFO] [network] network ready: 127.0.0.1, internet access"});
  EXPECT_EQ(clock_.waits, 0);
}

TEST_F(NetworkWait, LoopbackBindIpWithoutInternetStillEndsAtTheDeadline) {
  auto lines = run("127.0.0.5", 10);
  // The warning names the deadline that was asked for, 10 s, although 15 s have passed by then.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO] [network] waiting for internet access (LAN address 127.0.0.5)",
                       "[WARN] [network] no internet access after 10 s on 127.0.0.5 - starting anyway "
                       "(servers on the LAN still play; streaming services need internet)",
                   }));
  EXPECT_EQ(waited_ms(), 15000u);  // the first pass at or after 10 s
}

TEST_F(NetworkWait, NotificationStartsTheNextPassAtOnce) {
  net_.set_adapters({adapter("eth0", {addr("192.168.1.20")})});
  clock_.script = [this](int n) {
    if (n == 1) {
      net_.set_internet(true);
      net_.fire_change();  // ends this wait after 2 s instead of 15
      return 2000;
    }
    return -1;
  };
  auto lines = run("");
  EXPECT_EQ(lines.back(), "[INFO] [network] network ready: 192.168.1.20, internet access");
  EXPECT_EQ(waited_ms(), 2000u);
  EXPECT_EQ(clock_.waits, 1);
  // Together with the single wait, this shows that the signal ended the sleep and not the
  // time-out.
  EXPECT_EQ(clock_.woken, 1);
}

TEST_F(NetworkWait, WorksByPassesAloneWithoutNotifications) {
  // Neither notifications nor the adapter listing work at first. The listing recovers during the
  // second wait, so the pass at 30 s has to find the network unaided.
  net_.set_watch_available(false);
  net_.set_adapters_fail(true);
  clock_.script = [this](int n) {
    if (n == 2) {
      net_.set_adapters_fail(false);
      net_.set_adapters({adapter("eth0", {addr("192.168.1.20")})});
      net_.set_internet(true);
    }
    return -1;
  };
  auto lines = run("");
  EXPECT_EQ(lines.back(), "[INFO] [network] network ready: 192.168.1.20, internet access");
  EXPECT_EQ(waited_ms(), 30000u);
  EXPECT_EQ(net_.watches_started(), 0);
}

TEST_F(NetworkWait, SilentWhenLoggingIsOff) {
  // Overrides the logging that SetUp turned on; TearDown still restores the settings from before
  // the test.
  log_configure(false, false);
  net_.set_adapters({adapter("eth0", {addr("192.168.1.20")})});
  auto lines = run("");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(console_, "");
  // Turning the log off silences the wait but leaves its timing the same.
  EXPECT_EQ(waited_ms(), 30000u);
}

TEST_F(NetworkWait, RealClockWakesOnAChangeNotification) {
  // Without the notification this wait would sleep its full 15 s pass.
  std::thread network_comes_up([this] {
    // A live watch means the wait has passed its first check and registered its event, so the
    // notification has something to wake. The limit of 2000 rounds keeps this thread from polling
    // for ever if no watch starts.
    for (int i = 0; i < 2000 && net_.watches_live() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The network must be ready before the notification goes out. A pass woken too early would
    // find nothing and sleep for up to another 15 s.
    net_.set_adapters({adapter("eth0", {addr("192.168.1.20")})});
    net_.set_internet(true);
    net_.fire_change();
  });
  Captured cap;
  auto start = std::chrono::steady_clock::now();
  network_wait("", 30, net_, system_network_wait_clock());
  auto took = std::chrono::steady_clock::now() - start;
  cap.stop();
  // The thread may still be inside fire_change when the wait returns, and it uses net_, so it has
  // to end before the fixture is destroyed.
  network_comes_up.join();
  // Ten seconds lies below the 15 s sleep, so finishing sooner shows that the notification ended
  // it, with room left for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(cap.log_lines().back(), "[INFO] [network] network ready: 192.168.1.20, internet access");
  network_change_signal();  // no wait runs: nothing to wake, nothing breaks
}

TEST(NetworkWakeEventTest, SignalIsTakenOnce) {
  NetworkWakeEvent e;
  EXPECT_FALSE(e.try_take());
  e.signal();
  // The second signal finds the flag already set and adds nothing, so one wait uses up both.
  e.signal();
  EXPECT_TRUE(e.wait_for(0));
  EXPECT_FALSE(e.try_take());
  // With nothing pending, this call runs out its 1 ms and reports false.
  EXPECT_FALSE(e.wait_for(1));
}
