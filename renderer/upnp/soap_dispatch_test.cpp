/*
 * Checks the SOAP handler at three depths: the small helpers alone, soap_handle_action on
 * hand-made httplib objects, and a real server on a loopback port. The direct tests mostly go
 * through run, which plays the server's part by pulling the body out of the content provider and
 * returns a plain Answer. The memo outlives each test, so expected texts are compared with a fresh
 * soap_response_body. The hold tests rely on each response being destroyed at the end of its
 * scope, since that is what lets the Hold go.
 */
#include "renderer/upnp/soap_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/net.h"
#include "renderer/foundation/config.h"
#include "renderer/upnp/front_test_support.h"
#include "renderer/upnp/transport.h"

namespace {

using front_test::LogCapture;

// An empty soapaction leaves the header out altogether. The fixed remote address is what the log
// checks look for.
httplib::Request soap_request(const std::string& soapaction, const std::string& body = "<x/>") {
  httplib::Request req;
  req.method = "POST";
  req.path = "/renderer/AVTransport";
  req.body = body;
  req.remote_addr = "192.168.1.77";
  if (!soapaction.empty()) req.headers.emplace("SOAPACTION", soapaction);
  return req;
}

// What the server would write: the bytes the content provider hands out.
std::string provided_body(httplib::Response& res) {
  std::string out;
  httplib::DataSink sink;
  sink.write = [&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  };
  // One call for the full length is enough, because the handler's provider writes all it is asked
  // for. Without a provider the result is empty.
  if (res.content_provider_) res.content_provider_(0, res.content_length_, sink);
  return out;
}

// Holds copies, so a test can look at the answer after the response and its Hold are gone.
struct Answer {
  int status;
  std::string body;
  std::string content_type;
  bool ext;
  // Counted apart from the value because reading a header yields just one value, which would hide
  // a duplicate Content-Type.
  size_t content_type_count;
};

Answer run(const std::string& service, const std::string& soapaction, const SoapActionTable& table,
           const std::string& body = "<x/>") {
  Config c;
  httplib::Request req = soap_request(soapaction, body);
  httplib::Response res;
  // The response is local, so the Hold taken in this call ends when run returns and does not leak
  // into the next test.
  soap_handle_action(req, res, c, service, table);
  return {res.status, provided_body(res), res.get_header_value("Content-Type"), res.has_header("EXT"),
          res.get_header_value_count("Content-Type")};
}

// Accepts Play with no out-arguments and refuses other names, the empty one included, with 401.
SoapArgs play_table(const Config&, const std::string& action, const std::string&) {
  if (action != "Play") throw SoapFault("Invalid Action", 401);
  return {};
}

TEST(SoapActionName, FromTheSoapActionHeaderInAnyCase) {
  // The quotes and the trailing blanks must both be stripped for the name to come out as Play.
  httplib::Request req = soap_request("\"urn:schemas-upnp-org:service:AVTransport:1#Play\"  ");
  EXPECT_EQ(soap_action_name(req), "Play");
  httplib::Request lower;
  lower.headers.emplace("soapaction", "urn:schemas-upnp-org:service:AVTransport:1#Stop");
  EXPECT_EQ(soap_action_name(lower), "Stop");
  EXPECT_EQ(soap_action_name(httplib::Request()), "");
}

TEST(SoapHandleAction, SuccessAnswer) {
  Answer a = run("AVTransport", "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"", play_table);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.ext);
  EXPECT_EQ(a.content_type, "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(a.content_type_count, 1u);
  // The first check compares with the builder itself; the next one pins the literal text, so a
  // mistake in the builder cannot hide.
  EXPECT_EQ(a.body, soap_response_body("AVTransport", "Play", {}));
  EXPECT_NE(a.body.find("<u:PlayResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"></u:PlayResponse>"),
            std::string::npos);
}

TEST(SoapHandleAction, HeaderWithoutActionIsAFaultWith401) {
  LogCapture log;
  // With no # in the header the action name is empty. The handler passes it on as it is, and the
  // 401 comes from play_table.
  Answer a = run("AVTransport", "urn:schemas-upnp-org:service:AVTransport:1", play_table);
  EXPECT_EQ(a.status, 500);
  EXPECT_FALSE(a.ext);
  EXPECT_EQ(a.content_type, "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(a.content_type_count, 1u);
  // The fault code travels in the envelope, while the HTTP status stays 500.
  EXPECT_EQ(a.body, soap_fault_envelope(401, "Invalid Action"));
  EXPECT_TRUE(log.has("[WARN] [http-server] SOAP fault 401: Invalid Action\n"));
}

TEST(SoapHandleAction, OtherExceptionsAre501WithTheirText) {
  // The text holds <, > and &, so the check below also proves that exception texts are escaped in
  // the fault.
  Answer a = run("AVTransport", "x#Play", [](const Config&, const std::string&, const std::string&) -> SoapArgs {
    throw std::out_of_range("index <7> & more");
  });
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("<errorCode>501</errorCode><errorDescription>index &lt;7&gt; &amp; more</errorDescription>"),
            std::string::npos);
  // An int is not a std::exception, so this one reaches the catch-all branch, which still has to
  // answer.
  Answer odd = run("AVTransport", "x#Play", [](const Config&, const std::string&, const std::string&) -> SoapArgs {
    throw 42;
  });
  EXPECT_EQ(odd.status, 500);
  EXPECT_NE(odd.body.find("<errorCode>501</errorCode>"), std::string::npos);
}

TEST(SoapHandleAction, OversizeBodyIsRefusedBeforeTheAction) {
  bool called = false;
  Answer a = run(
      "AVTransport", "x#Play",
      [&](const Config&, const std::string&, const std::string&) {
        called = true;
        return SoapArgs{};
      },
      std::string(kSoapBodyMax + 1, ' '));
  // The body is one byte over kSoapBodyMax, so the size check throws before the table can set the
  // flag.
  EXPECT_FALSE(called);
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("<errorCode>501</errorCode><errorDescription>request body too large</errorDescription>"),
            std::string::npos);
}

TEST(SoapHandleAction, ValuesAreEscapedAndSortedByName) {
  Answer a = run("AVTransport", "x#GetMediaInfo", [](const Config&, const std::string&, const std::string&) {
    // Given out of order on purpose: names sort by byte value, so A and CurrentURI come before the
    // lower-case b.
    return soap_args({{"b", "1"}, {"CurrentURI", "http://h/a?x=1&y=<2>"}, {"A", "z"}});
  });
  EXPECT_NE(a.body.find("<A>z</A><CurrentURI>http://h/a?x=1&amp;y=&lt;2&gt;</CurrentURI><b>1</b>"),
            std::string::npos);
}

TEST(SoapHandleAction, TheActionReadsTheBodyAndTheServiceNameSetsTheType) {
  Answer a = run(
      "RenderingControl", "x#GetVolume",
      [](const Config&, const std::string& action, const std::string& body) {
        // Echoes its inputs as out-arguments, so the answer shows what the handler passed to the
        // table.
        return soap_args({{"Action", action}, {"Body", body}});
      },
      "<InstanceID>0</InstanceID>");
  EXPECT_NE(a.body.find("xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\"><Action>GetVolume</Action>"
                        "<Body>&lt;InstanceID&gt;0&lt;/InstanceID&gt;</Body>"),
            std::string::npos);
  // Playlist is an OpenHome service name, so the type takes the other branch of soap_response_body
  // than RenderingControl did.
  Answer oh = run("Playlist", "x#Read", [](const Config&, const std::string&, const std::string&) { return SoapArgs{}; });
  EXPECT_NE(oh.body.find("<u:ReadResponse xmlns:u=\"urn:av-openhome-org:service:Playlist:1\">"), std::string::npos);
}

TEST(SoapHandleAction, PolledActionsAreNotLoggedAndComeFromTheMemo) {
  LogCapture log;
  std::atomic<int> position{3};
  auto table = [&](const Config&, const std::string&, const std::string&) {
    // Position 3 gives 0:00:03. Changing it to 4 alters one out-argument, which must be enough to
    // replace the memo.
    return soap_args({{"Track", "1"}, {"RelTime", "0:00:0" + std::to_string(position.load())}});
  };
  Answer first = run("AVTransport", "x#GetPositionInfo", table);
  // Same out-arguments as before, so this answer comes from the stored text.
  Answer second = run("AVTransport", "x#GetPositionInfo", table);
  EXPECT_EQ(first.body, second.body);
  position = 4;
  Answer third = run("AVTransport", "x#GetPositionInfo", table);
  EXPECT_NE(third.body, first.body);
  // The table ignores its arguments, so calling it directly gives the out-arguments the third
  // answer was built from.
  EXPECT_EQ(third.body, soap_response_body("AVTransport", "GetPositionInfo", table(Config(), "", "")));
  // Three successful polled requests must leave the log empty; the Play request below shows that
  // the capture does work.
  EXPECT_EQ(log.text(), "");

  run("AVTransport", "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"", play_table);
  EXPECT_TRUE(log.has("[INFO] [http-server] SOAP AVTransport#Play from 192.168.1.77\n")) << log.text();
  // Only these three names, byte for byte, are polled.
  run("AVTransport", "x#getpositioninfo", play_table);
  // play_table refuses this name, but the request line is logged before the table runs, so it
  // appears all the same.
  EXPECT_TRUE(log.has("SOAP AVTransport#getpositioninfo from 192.168.1.77"));
  EXPECT_TRUE(soap_is_polled("GetTransportInfo"));
  EXPECT_TRUE(soap_is_polled("GetProtocolInfo"));
  EXPECT_FALSE(soap_is_polled("GetMediaInfo"));
}

TEST(SoapResponseMemo, SameTextAsAFreshBuildForEveryChange) {
  SoapArgs a = soap_args({{"A", "1"}});
  SoapArgs b = soap_args({{"A", "1"}, {"B", "2"}});
  SoapArgs c = soap_args({{"A", "2"}});
  // Under one key this builds for A=1, again when B is added, again for A=2, again on the return
  // to A=1, and reuses the text for the last call.
  for (const SoapArgs* args : {&a, &b, &c, &a, &a})
    EXPECT_EQ(soap_response_memo("T", "Get", *args), soap_response_body("T", "Get", *args));
  // Keys are per service and action.
  EXPECT_EQ(soap_response_memo("U", "Get", a), soap_response_body("U", "Get", a));
  EXPECT_EQ(soap_response_memo("T", "Other", a), soap_response_body("T", "Other", a));
}

TEST(SoapHandleAction, HoldLastsUntilTheServerReleasesTheAnswer) {
  // A hold left over from elsewhere would shift the counts below, so the test stops here if there
  // is one.
  ASSERT_EQ(transport_hold_count(), 0);
  Config c;
  // Stays empty if the table never runs, and the comparison with 1 then fails too.
  std::optional<int> during;
  httplib::Request req = soap_request("x#Play");
  {
    httplib::Response res;
    soap_handle_action(req, res, c, "AVTransport",
                       [&](const Config&, const std::string&, const std::string&) {
                         during = transport_hold_count();
                         return SoapArgs{};
                       });
    EXPECT_EQ(during, 1);
    // The handler has returned, but the answer is not written yet.
    EXPECT_EQ(transport_hold_count(), 1);
    provided_body(res);
    // Reading the whole body does not end the Hold; the release hook inside the response still
    // owns it.
    EXPECT_EQ(transport_hold_count(), 1);
  }
  // The server drops the response once it is written (or the connection is gone).
  EXPECT_EQ(transport_hold_count(), 0);

  {
    httplib::Response res;
    soap_handle_action(req, res, c, "AVTransport", [](const Config&, const std::string&, const std::string&) -> SoapArgs {
      throw SoapFault("Transition not available", 701);
    });
    EXPECT_EQ(transport_hold_count(), 1);  // a fault holds too
  }
  EXPECT_EQ(transport_hold_count(), 0);
}

TEST(SoapHandleAction, ServedOverHttp) {
  httplib::Server server;
  Config c;
  server.Post("/renderer/AVTransport", [&](const httplib::Request& req, httplib::Response& res) {
    soap_handle_action(req, res, c, "AVTransport", play_table);
  });
  // Binding apart from listening gives the port number before the thread starts, and a client may
  // connect from then on.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  auto ok = client.Post("/renderer/AVTransport", {{"SOAPACTION", "\"urn:schemas-upnp-org:service:AVTransport:1#Play\""}},
                        "<s:Envelope/>", "text/xml; charset=\"utf-8\"");
  // The action name here is Jump, which play_table refuses, so the 401 fault also crosses the
  // wire.
  auto bad = client.Post("/renderer/AVTransport", {{"SOAPACTION", "\"urn:x#Jump\""}}, "<s:Envelope/>", "text/xml");
  // The bytes on the wire: "EXT:" with an empty value, which the client's parser drops.
  std::string wire;
  Socket s = tcp_connect("127.0.0.1", static_cast<unsigned>(port), 2000);
  ASSERT_NE(s, invalid_socket);
  // Connection: close makes the server end the connection after its answer, so the end of the
  // stream marks the end of the text.
  ASSERT_TRUE(send_all(s, "POST /renderer/AVTransport HTTP/1.1\r\nHost: x\r\nSOAPACTION: \"urn:x#Play\"\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n"));
  wire = recv_all(s, 2000);
  socket_close(s);
  // stop makes listen_after_bind return; without it the join would wait forever.
  server.stop();
  t.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(wire.find("\r\nEXT: \r\n"), std::string::npos) << wire;
  // rfind from position 0 can match just at the start, so this tests a prefix.
  EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
  EXPECT_EQ(ok->get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(ok->body, soap_response_body("AVTransport", "Play", {}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->body, soap_fault_envelope(401, "Invalid Action"));
  // The join also waited for the server's workers, so their responses and the holds in them are
  // gone by now.
  EXPECT_EQ(transport_hold_count(), 0);
}

}  // namespace
