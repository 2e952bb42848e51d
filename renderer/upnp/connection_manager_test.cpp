/*
 * Checks the ConnectionManager answers at two levels: the argument sets that dispatch returns, and
 * the XML text that the SOAP response builder makes from them. The sink list is compared whole in
 * its short form and by count, start, middle and end in its full form. Each test builds its own
 * configuration, so they can run in any order.
 */
#include "renderer/upnp/connection_manager.h"

#include <gtest/gtest.h>

#include <string>

#include "renderer/foundation/config.h"
#include "renderer/upnp/soap_dispatch.h"

namespace {

TEST(ConnectionManager, SinkListFollowsTheCompatibleSetting) {
  Config c;
  c.compatibleProtocolInfo = true;
  EXPECT_EQ(connmgr_sink_protocol_info(c),
            "http-get:*:audio/flac:*,http-get:*:audio/x-flac:*,http-get:*:audio/wav:*,http-get:*:audio/mpeg:*");
  c.compatibleProtocolInfo = false;
  const std::string full = connmgr_sink_protocol_info(c);
  // Entries are separated by commas with none at the end, so 18 commas mean 19 formats. Adding or
  // dropping a format changes this number.
  EXPECT_EQ(std::count(full.begin(), full.end(), ',') + 1, 19);
  EXPECT_EQ(full.find(' '), std::string::npos);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(full.rfind("http-get:*:audio/flac:*,http-get:*:audio/x-flac:*,http-get:*:audio/wav:*,"
                       "http-get:*:audio/x-wav:*,http-get:*:audio/mpeg:*,",
                       0),
            0u);
  // The commas on both sides make sure that whole entries match and that L24 directly follows L16.
  EXPECT_NE(full.find(",http-get:*:audio/L16:*,http-get:*:audio/L24:*,"), std::string::npos);
  const std::string tail = ",http-get:*:audio/dff:*,http-get:*:audio/x-dff:*,http-get:*:audio/x-dsd:*";
  EXPECT_EQ(full.substr(full.size() - tail.size()), tail);
}

TEST(ConnectionManager, ActionAnswers) {
  Config c;
  SoapArgs info = connmgr_dispatch_action(c, "GetProtocolInfo", "");
  EXPECT_EQ(info, (SoapArgs{{"Sink", connmgr_sink_protocol_info(c)}, {"Source", ""}}));
  EXPECT_EQ(connmgr_dispatch_action(c, "GetCurrentConnectionIDs", ""), (SoapArgs{{"ConnectionIDs", "0"}}));
  const SoapArgs connection0 = {{"AVTransportID", "0"}, {"Direction", "Input"},  {"PeerConnectionID", "-1"},
                                {"PeerConnectionManager", ""}, {"ProtocolInfo", ""}, {"RcsID", "-1"},
                                {"Status", "OK"}};
  EXPECT_EQ(connmgr_dispatch_action(c, "GetCurrentConnectionInfo", ""), connection0);
  // Any ConnectionID gets the values of connection 0.
  EXPECT_EQ(connmgr_dispatch_action(c, "GetCurrentConnectionInfo",
                                    "<u:GetCurrentConnectionInfo><ConnectionID>5</ConnectionID></u:GetCurrentConnectionInfo>"),
            connection0);
}

TEST(ConnectionManager, UnknownActionsAreInvalid) {
  Config c;
  for (const char* action : {"PrepareForConnection", "ConnectionComplete", "", "getprotocolinfo"}) {
    try {
      connmgr_dispatch_action(c, action, "");
      // ADD_FAILURE records the failure without leaving the loop, so the remaining names are still
      // tried.
      ADD_FAILURE() << action << " accepted";
    } catch (const SoapFault& f) {
      EXPECT_EQ(f.code, 401) << action;
      EXPECT_STREQ(f.what(), "Invalid Action");
    }
  }
}

TEST(ConnectionManager, AnswerListsArgumentsInByteOrder) {
  Config c;
  // This one goes through the response builder, because the order of elements shows only in the
  // finished text. The handler lists RcsID first, yet AVTransportID leads here.
  std::string body = soap_response_body("ConnectionManager", "GetCurrentConnectionInfo",
                                        connmgr_dispatch_action(c, "GetCurrentConnectionInfo", ""));
  EXPECT_NE(body.find("<u:GetCurrentConnectionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:ConnectionManager:1\">"
                      "<AVTransportID>0</AVTransportID><Direction>Input</Direction><PeerConnectionID>-1"
                      "</PeerConnectionID><PeerConnectionManager></PeerConnectionManager><ProtocolInfo></ProtocolInfo>"
                      "<RcsID>-1</RcsID><Status>OK</Status></u:GetCurrentConnectionInfoResponse>"),
            std::string::npos);
  std::string info = soap_response_body("ConnectionManager", "GetProtocolInfo", connmgr_dispatch_action(c, "GetProtocolInfo", ""));
  EXPECT_LT(info.find("<Sink>"), info.find("<Source></Source>"));
}

}  // namespace
