/*
 * Checks the two halves of GENA subscription handling: making SIDs, and the one-line text form in
 * which a subscription is stored. The SID tests look at form, uniqueness and the source of the
 * digits, the last by swapping the system's random source for a known one. The line tests pin the
 * writer's exact bytes, send a subscription through writer and parser, and then feed the parser
 * single lines, accepted and refused.
 */
#include "common/gena_subscription.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>

#include "platform/random.h"

namespace {

TEST(GenaSid, Form) {
  static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string sid = gena_new_sid();
    EXPECT_TRUE(std::regex_match(sid, form)) << sid;
    seen.insert(sid);
  }
  // The set drops duplicates, so a size of 50 means no two SIDs were equal.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(GenaSid, EachThreadGetsItsOwn) {
  std::string a, b;
  // Each thread writes only its own string, and both are joined before the comparison, so no lock
  // is needed.
  std::thread ta([&] { a = gena_new_sid(); });
  std::thread tb([&] { b = gena_new_sid(); });
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
}

TEST(GenaSid, EveryDigitComesFromTheSystemsCryptographicGenerator) {
  // Byte i of a request becomes 0xf0 + i, so the expected SID shows 16 bytes taken in one request
  // and written in order. A second request would start at f0 again. No UUID version or variant
  // bits are set over them: the third group stays f6f7.
  platform::random_source_inject([](void* buffer, size_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(0xf0 + i);
    return true;
  });
  const std::string sid = gena_new_sid();
  // Should the generator ever fail, a SID is still made, and not a fixed one.
  platform::random_source_inject([](void*, size_t) { return false; });
  const std::string a = gena_new_sid(), b = gena_new_sid();
  // The source is injected from outside the test's scope, so it is taken out here before later
  // tests can meet it.
  platform::random_source_inject(nullptr);
  EXPECT_EQ(sid, "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
}

TEST(GenaFileLine, Write) {
  Subscription s;
  s.callbackUrl = "http://10.0.0.5:49152/cb";
  s.service = "AVTransport";
  s.standardEventing = false;
  s.expiry = 1700000000;
  s.seq = 42;
  // TAB, CR, LF and the control byte each turn into one space, hence two spaces before the X and
  // one after it. A raw TAB or line end would break the field and line boundaries.
  s.userAgent = "App\t1.0\r\nX\x01";
  EXPECT_EQ(gena_subscription_line("uuid:1", s),
            "uuid:1\thttp://10.0.0.5:49152/cb\tAVTransport\t0\t1700000000\t42\tApp 1.0  X \r\n");
  s.standardEventing = true;
  // An empty user agent still leaves the sixth TAB, which the parser requires.
  s.userAgent.clear();
  EXPECT_EQ(gena_subscription_line("uuid:1", s), "uuid:1\thttp://10.0.0.5:49152/cb\tAVTransport\t1\t1700000000\t42\t\r\n");
}

TEST(GenaFileLine, RoundTrip) {
  Subscription s;
  s.callbackUrl = "http://h/cb";
  s.service = "Playlist";
  s.standardEventing = true;
  s.expiry = -5;
  // The largest 32-bit value; one more is refused in ParseTable.
  s.seq = 4294967295u;
  s.userAgent = "Linux UPnP/1.0 GUPnP/1.6";
  // These four get non-default values so that the checks at the end can tell a dropped field from
  // a kept one.
  s.failures = 3;
  s.senderBusy = true;
  s.lastBody = "x";
  s.pendingBodies.push_back("y");
  std::string line = gena_subscription_line("uuid:abc", s);
  // The CR stays on, so the user agent compares equal only if the parser strips it.
  line.pop_back();  // the LF ends the line when reading
  std::string sid;
  Subscription back;
  ASSERT_TRUE(gena_parse_subscription_line(line, sid, back));
  EXPECT_EQ(sid, "uuid:abc");
  EXPECT_EQ(back.callbackUrl, s.callbackUrl);
  EXPECT_EQ(back.service, s.service);
  EXPECT_TRUE(back.standardEventing);
  EXPECT_EQ(back.expiry, -5);
  EXPECT_EQ(back.seq, 4294967295u);
  EXPECT_EQ(back.userAgent, s.userAgent);
  // Runtime state is not kept.
  EXPECT_EQ(back.failures, 0);
  EXPECT_FALSE(back.senderBusy);
  EXPECT_TRUE(back.lastBody.empty());
  EXPECT_TRUE(back.pendingBodies.empty());
}

TEST(GenaFileLine, ParseTable) {
  // One line and what parsing it should give; the fields after ok count only for accepted lines.
  struct Case {
    const char* line;
    bool ok;
    const char* sid;
    bool standard;
    int64_t expiry;
    uint32_t seq;
    const char* agent;
  };
  // Limits show in pairs: sequence 4294967295 passes and 4294967296 does not; an empty service
  // passes, an empty SID or URL does not.
  const Case cases[] = {
      {"s\tu\tsvc\t1\t100\t7\tagent", true, "s", true, 100, 7, "agent"},
      {"s\tu\tsvc\t1\t100\t7\t", true, "s", true, 100, 7, ""},
      {"s\tu\tsvc\t0\t100\t7\t\r", true, "s", false, 100, 7, ""},
      {"s\tu\t\t0\t-100\t0\tA b", true, "s", false, -100, 0, "A b"},
      {"s\tu\tsvc\t1\t9223372036854775807\t4294967295\t", true, "s", true, INT64_MAX, UINT32_MAX, ""},
      // Anything the writer does not make is dropped.
      {"s\tu\tsvc\t1\t100\t7\ta\tb", false, "", true, 0, 0, ""},  // a TAB in the user agent
      {"s\tu\tsvc\ttrue\t100\t7\t", false, "", true, 0, 0, ""},
      {"s\tu\tsvc\t1\t12abc\t9\t", false, "", true, 0, 0, ""},
      {"s\tu\tsvc\t1\t12\t9x\t", false, "", true, 0, 0, ""},
      {"s\tu\tsvc\t1\t\t9\t", false, "", true, 0, 0, ""},
      {"s\tu\tsvc\t1\t+12\t9\t", false, "", true, 0, 0, ""},
      {"s\tu\tsvc\t1\t99999999999999999999999\t1\t", false, "", true, 0, 0, ""},
      {"s\tu\tsvc\t1\t1\t4294967296\t", false, "", true, 0, 0, ""},
      {"s\tu\tsv-c\t1\t1\t1\t", false, "", true, 0, 0, ""},
      {"s\tu x\tsvc\t1\t1\t1\t", false, "", true, 0, 0, ""},
      {"s\tu\x01\tsvc\t1\t1\t1\t", false, "", true, 0, 0, ""},
      {"s\tu\tsvc\t1\t1\t1\tagent\x1b[2J", false, "", true, 0, 0, ""},
      {"\tu\tsvc\t1\t1\t1\t", false, "", true, 0, 0, ""},
      {"s\t\tsvc\t1\t1\t1\t", false, "", true, 0, 0, ""},
      {"s\tu\tsvc\t1\t100\t7", false, "", true, 0, 0, ""},  // five TABs
      {"", false, "", true, 0, 0, ""},
  };
  for (const Case& c : cases) {
    std::string sid;
    Subscription s;
    ASSERT_EQ(gena_parse_subscription_line(c.line, sid, s), c.ok) << c.line;
    // What a refused line leaves in sid and s is not specified here.
    if (!c.ok) continue;
    EXPECT_EQ(sid, c.sid);
    EXPECT_EQ(s.standardEventing, c.standard) << c.line;
    EXPECT_EQ(s.expiry, c.expiry) << c.line;
    EXPECT_EQ(s.seq, c.seq) << c.line;
    EXPECT_EQ(s.userAgent, c.agent) << c.line;
  }
}

}  // namespace
