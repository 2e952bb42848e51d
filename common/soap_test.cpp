/*
 * Pins down the SOAP helpers: how a fault carries its text and code, how arguments are keyed and
 * ordered, which action a header yields, where the body limit lies and what the envelopes look
 * like byte for byte. The cases share no state, so they can run in any order. Envelopes are
 * compared as whole strings, so even a changed space or newline fails a test.
 */
#include "common/soap.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SoapFault, CarriesCodeAndDescription) {
  SoapFault f("Invalid Action", 401);
  EXPECT_STREQ(f.what(), "Invalid Action");
  EXPECT_EQ(f.code, 401);
  // A thrown object may be copied on its way to a handler, so a copy has to keep both the text and
  // the code.
  SoapFault copy = f;
  EXPECT_STREQ(copy.what(), "Invalid Action");
  EXPECT_EQ(copy.code, 401);
  try {
    throw SoapFault("Transition not available", 701);
  } catch (const std::exception& e) {
    // A catch of std::exception sees the description.
    EXPECT_STREQ(e.what(), "Transition not available");
  }
}

TEST(SoapArgs, FirstValueOfARepeatedNameStays) {
  SoapArgs a = soap_args({{"b", "1"}, {"A", "2"}, {"b", "3"}});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a["b"], "1");
  EXPECT_EQ(a.begin()->first, "A");  // upper case sorts first
}

// The action is what follows the last '#': "urn:a#b#Stop" gives "Stop", "urn:x#Play#" gives
// nothing. One closing quote and trailing blanks are dropped, while a second quote, an inner space
// or a hyphen empties the whole result instead of shortening the name.
TEST(SoapActionFromHeader, Table) {
  struct Case {
    std::string header;
    std::string action;
  };
  const Case cases[] = {
      {"\"urn:schemas-upnp-org:service:AVTransport:1#Play\"", "Play"},
      {"urn:schemas-upnp-org:service:AVTransport:1#Play", "Play"},
      {"\"urn:schemas-upnp-org:service:AVTransport:1#Play\"  \t", "Play"},
      {"urn:x#Get_Position2 ", "Get_Position2"},
      {"urn:a#b#Stop", "Stop"},
      {"urn:schemas-upnp-org:service:AVTransport:1", ""},
      {"", ""},
      {"#", ""},
      {"urn:x#Play\"\"", ""},
      {"urn:x#Play x", ""},
      {"urn:x#Pl-ay", ""},
      {"urn:x#Play#", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(soap_action_from_header(c.header), c.action) << c.header;
}

TEST(SoapBodySize, LargerThanTheLimitIsAFault) {
  // The limit is inclusive: exactly kSoapBodyMax bytes pass, one more is a fault.
  EXPECT_NO_THROW(soap_check_body_size(std::string(kSoapBodyMax, 'x')));
  try {
    soap_check_body_size(std::string(kSoapBodyMax + 1, 'x'));
    // Without this a missing fault would pass unnoticed, since the checks below run only in the
    // handler.
    FAIL() << "no fault";
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.code, kSoapBodyTooLargeCode);
    EXPECT_STREQ(f.what(), kSoapBodyTooLargeText);
  }
}

TEST(SoapEnvelopes, ResponseListsArgumentsInByteOrderEscaped) {
  // By byte value 'A' (0x41) comes before 'T' (0x54) and 'b' (0x62), hence A, Track, b in the
  // envelope.
  SoapArgs out = soap_args({{"b", "x<y"}, {"Track", "1"}, {"A", "&"}});
  EXPECT_EQ(soap_response_envelope("urn:schemas-upnp-org:service:AVTransport:1", "GetPositionInfo", out),
            "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>\n"
            "<u:GetPositionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
            "<A>&amp;</A><Track>1</Track><b>x&lt;y</b></u:GetPositionInfoResponse>\n</s:Body>\n</s:Envelope>\n");
  EXPECT_EQ(soap_response_envelope("urn:t", "Play", {}),
            "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>\n"
            "<u:PlayResponse xmlns:u=\"urn:t\"></u:PlayResponse>\n</s:Body>\n</s:Envelope>\n");
}

TEST(SoapEnvelopes, FaultEscapesTheDescription) {
  EXPECT_EQ(soap_fault_envelope(402, "bad <arg> & more"),
            "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body><s:Fault>"
            "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>402</errorCode>"
            "<errorDescription>bad &lt;arg&gt; &amp; more</errorDescription></UPnPError></detail>"
            "</s:Fault></s:Body></s:Envelope>\n");
}

}  // namespace
