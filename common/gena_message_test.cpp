/*
 * Pins down the exact text and decisions of the GENA message functions: reading a request head,
 * taking the URL out of CALLBACK, building replies and NOTIFYs, and checking callback hosts.
 * Nearly all tests are pure calls with literal input, many of them driven by tables whose rows
 * print their input when they fail. The exception is the interface lookup at the end, which asks
 * the machine it runs on. Replies and property sets are compared as whole strings, so a change in
 * order, spacing or line ends fails here.
 */
#include "common/gena_message.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(GenaHead, Complete) {
  EXPECT_TRUE(gena_head_complete("SUBSCRIBE / HTTP/1.1\r\nA: b\r\n\r\n"));
  EXPECT_TRUE(gena_head_complete("SUBSCRIBE / HTTP/1.1\nA: b\n\n"));
  // One line end after the last header is not enough; the empty line must follow.
  EXPECT_FALSE(gena_head_complete("SUBSCRIBE / HTTP/1.1\r\nA: b\r\n"));
  EXPECT_FALSE(gena_head_complete(""));
}

TEST(GenaHead, Parse) {
  GenaRequest r = gena_parse_request(
      "SUBSCRIBE  /renderer/AVTransport  HTTP/1.1\r\n"
      "HOST: 10.0.0.2:8301\r\n"
      "CALLBACK:   <http://10.0.0.5:49152/cb>\r\n"
      "no colon here\r\n"
      "NT: upnp:event\r\n"
      "nt: later wins\r\n"
      "Blank:    \r\n"
      "X-Odd: a:b\r\n"
      "\r\n"
      "Ignored: after the blank line\r\n");
  EXPECT_EQ(r.method, "SUBSCRIBE");
  EXPECT_EQ(r.path, "/renderer/AVTransport");
  // Seven header lines come before the blank one, but the line without a colon is skipped and the
  // two NT lines share one lower-cased key, which leaves five.
  EXPECT_EQ(r.headers.size(), 5u);
  EXPECT_EQ(r.headers["host"], "10.0.0.2:8301");
  EXPECT_EQ(r.headers["callback"], "<http://10.0.0.5:49152/cb>");
  EXPECT_EQ(r.headers["nt"], "later wins");
  EXPECT_EQ(r.headers["blank"], "    ");  // blanks only: kept as they are
  // Only the first colon splits the line, so the value keeps its own.
  EXPECT_EQ(r.headers["x-odd"], "a:b");
  EXPECT_EQ(r.headers.count("ignored"), 0u);
  EXPECT_FALSE(r.lineBreakInHeader);
}

TEST(GenaHead, ParseWithoutBlankLineAndBareLf) {
  // The last line has no line end and is cut short, yet it is still stored. The parser does not
  // check that the head is complete; that is the job of gena_head_complete.
  GenaRequest r = gena_parse_request("UNSUBSCRIBE /x\nSID: uuid:1\nTruncated: va");
  EXPECT_EQ(r.method, "UNSUBSCRIBE");
  EXPECT_EQ(r.path, "/x");
  EXPECT_EQ(r.headers["sid"], "uuid:1");
  EXPECT_EQ(r.headers["truncated"], "va");
  EXPECT_EQ(gena_parse_request("").method, "");
}

TEST(GenaHead, StrayCarriageReturnIsFlagged) {
  // The CR sits inside the CALLBACK value. Those at the line ends are normal and must not set the
  // flag, as the Parse test shows.
  GenaRequest r = gena_parse_request("SUBSCRIBE /renderer/AVTransport HTTP/1.1\r\nCALLBACK: <http://h/a\rb>\r\n\r\n");
  EXPECT_TRUE(r.lineBreakInHeader);
}

TEST(GenaCallback, Url) {
  struct Case {
    const char* header;
    bool ok;
    const char* url;
  };
  // Rows cover the choice of the first URL, missing brackets, and control characters at both ends
  // of the range: 0x01 and 0x7f are refused, 0x80 and 0xff pass. The https row shows that the
  // scheme is not judged here.
  const Case cases[] = {
      {"<http://10.0.0.5:49152/cb>", true, "http://10.0.0.5:49152/cb"},
      {"<http://a/1><http://b/2>", true, "http://a/1"},
      {"junk <http://a/1> junk", true, "http://a/1"},
      {"<>", false, ""},
      {"http://a/1", false, ""},
      {"<http://a/1", false, ""},
      {"", false, ""},
      {"<http://a/1\r\nX: y>", false, ""},
      {"<http://a/1\n>", false, ""},
      {"<http://a/1\tX>", false, ""},
      {"<http://a/\x01>", false, ""},
      {"<http://a/\x7f>", false, ""},
      {"<http://a/\x80\xff>", true, "http://a/\x80\xff"},
      {"<https://a/1>", true, "https://a/1"},
  };
  for (const Case& c : cases) {
    std::string url;
    EXPECT_EQ(gena_callback_url(c.header, url), c.ok) << c.header;
    // A refused header leaves url unwritten, so its text is compared only on success.
    if (c.ok) {
      EXPECT_EQ(url, c.url);
    }
  }
}

TEST(GenaReplyText, StatusHeadersAndBody) {
  // TIMEOUT is given first but SID is sent first, because the headers sit in a map sorted by name.
  EXPECT_EQ(gena_reply_text(200, {{"TIMEOUT", "Second-1800"}, {"SID", "uuid:x"}}, ""),
            "HTTP/1.1 200 OK\r\nSID: uuid:x\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(gena_reply_text(412, {}, ""),
            "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The extra lines keep their given order and come before Content-Length, which is 2 for the body
  // "ab".
  EXPECT_EQ(gena_reply_text(405, {}, "ab", {"DATE: x", "SERVER: y"}),
            "HTTP/1.1 405 Method Not Allowed\r\nDATE: x\r\nSERVER: y\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab");
  EXPECT_EQ(gena_status_text(500), "Internal Server Error");
  EXPECT_EQ(gena_status_text(503), "Service Unavailable");
  // A status without a phrase of its own falls back to "OK", even an error such as 404.
  EXPECT_EQ(gena_status_text(404), "OK");
}

TEST(GenaNotify, HeadersInSendingOrder) {
  auto h = gena_notify_headers("uuid:abc", 7);
  std::string order;
  // Walks the map as a sender would, so the joined string shows the order on the wire.
  for (const auto& [name, value] : h) order += name + "=" + value + ";";
  EXPECT_EQ(order, "Content-Type=text/xml; charset=\"utf-8\";NT=upnp:event;NTS=upnp:propchange;SEQ=7;SID=uuid:abc;");
}

TEST(GenaNotify, PropertySet) {
  // B stays ahead of A because the values come in a vector, not a sorted map, and "<" inside a
  // value is escaped.
  EXPECT_EQ(gena_propertyset_body({{"B", "x<y"}, {"A", "1"}}),
            "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
            "<e:property><B>x&lt;y</B></e:property><e:property><A>1</A></e:property></e:propertyset>");
  // Without values the set is still a complete, empty element, and the caller's declaration
  // replaces the default one.
  EXPECT_EQ(gena_propertyset_body({}, "<?xml version=\"1.0\" encoding=\"utf-8\"?>"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
            "</e:propertyset>");
}

TEST(GenaCallbackHost, Check) {
  const GenaSubnet lan{0xC0A80102u, 0xFFFFFF00u};  // 192.168.1.2/24
  struct Case {
    const char* host;
    const char* peer;
    // When false, the receiving network is passed as unknown, and only the peer's own address can
    // be allowed.
    bool subnet;
    bool allowed;
  };
  const Case cases[] = {
      {"192.168.1.50", "192.168.1.50", true, true},   // the subscriber itself
      {"192.168.1.77", "192.168.1.50", true, true},   // another host on the receiving network
      {"192.168.2.77", "192.168.1.50", true, false},  // another network
      {"10.0.0.1", "192.168.1.50", true, false},
      {"127.0.0.1", "192.168.1.50", true, false},     // never the renderer's own loopback for someone else
      {"169.254.169.254", "192.168.1.50", true, false},
      {"10.0.0.5", "10.0.0.5", false, true},          // own address, subnet unknown
      {"10.0.0.6", "10.0.0.5", false, false},
      {"example.com", "192.168.1.50", true, false},   // names are not addresses
      {"", "192.168.1.50", true, false},
      {"192.168.1.77", "", true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gena_callback_host_allowed(c.host, c.peer, c.subnet ? std::optional<GenaSubnet>(lan) : std::nullopt),
              c.allowed)
        << c.host << " from " << c.peer;
}

TEST(GenaCallbackHost, Ipv4Parse) {
  uint32_t a = 0;
  EXPECT_TRUE(ipv4_parse("10.1.2.3", a));
  // Host order puts the first part in the highest byte: 10, 1, 2, 3 become 0A, 01, 02, 03.
  EXPECT_EQ(a, 0x0A010203u);
  EXPECT_FALSE(ipv4_parse("10.1.2", a));
  // Even a trailing space is refused, so text has to be trimmed before it gets here.
  EXPECT_FALSE(ipv4_parse("10.1.2.3 ", a));
  EXPECT_FALSE(ipv4_parse("::1", a));
  EXPECT_FALSE(ipv4_parse("", a));
}

TEST(GenaCallbackHost, LoopbackInterfaceIsFound) {
  std::optional<GenaSubnet> s = gena_interface_subnet("127.0.0.1");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->address, 0x7F000001u);
  EXPECT_EQ(s->mask, 0xFF000000u);
  EXPECT_FALSE(gena_interface_subnet("not an address").has_value());
}

}  // namespace
