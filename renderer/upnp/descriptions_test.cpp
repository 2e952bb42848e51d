/*
 * Compares the device description and the service descriptions with literal expected text, since
 * control points read these documents and a changed order or value would alter what they see. The
 * fixture supplies a fixed configuration and an empty settings folder. The tests then build
 * documents through description_xml, renderer_description or the scpd functions and look into the
 * raw text with small search helpers. Where a value depends on the machine, such as its host name,
 * the expected text comes from the same helper instead of a literal. A settings file or config
 * field must be in place before the document is built.
 */
#include "renderer/upnp/descriptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/net.h"
#include "common/xml_text.h"
#include "renderer/foundation/config.h"
#include "renderer/output/dac_watch.h"
#include "renderer/upnp/front_test_support.h"
#include "renderer/upnp/http_front.h"

namespace {

using front_test::TempDir;
using front_test::xml_problem;

// Every element named name in document order, raw.
std::vector<std::string> all_elements(const std::string& xml, const std::string& name) {
  // Works on plain text and matches opening tags without attributes, so "action" does not match
  // "<actionList>" and a "<stateVariable sendEvents=...>" tag is never found. Texts come back
  // still escaped. After each hit the search resumes behind the closing tag, so an element nested
  // in one of the same name would be skipped.
  std::vector<std::string> found;
  std::string rest = xml;
  const std::string close = "</" + name + ">";
  for (;;) {
    size_t at = rest.find("<" + name + ">");
    if (at == std::string::npos) break;
    // Cutting the text at the hit makes this occurrence the first one that xml_element_text can
    // see.
    found.push_back(xml_element_text(rest.substr(at), name));
    size_t end = rest.find(close, at);
    if (end == std::string::npos) break;
    rest = rest.substr(end + close.size());
  }
  return found;
}

// Points ProgramData at a temporary folder, so a page-link file on the developer's machine cannot
// change the expected presentation URL. The two ports differ by one, which shows at once whether a
// URL was built from the HTTP port or the event port.
class DescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ProgramData", data_.path().c_str(), 1);
    // An ofstream creates no directories, so the folder has to exist before a test writes
    // page-link.conf into it.
    std::filesystem::create_directories(data_.path() + "/Orvik Audio");
    config_.httpPort = 8300;
    config_.eventPort = 8301;
    config_.udn = "uuid:5b2e1c7a-9d3f-4e21-8a6b-0c4d2e1f3a5b";
    config_.friendlyName = "Living room";
  }
  // Clears the variable and does not restore an earlier value, so later tests in this process
  // start without one.
  void TearDown() override { unsetenv("ProgramData"); }

  // Reads config_ at the time of the call, service list included, so a test changes the
  // configuration first and calls this afterwards. An empty local stands for a request whose
  // incoming address is unknown.
  std::string describe(const std::string& name, const std::string& local = "") {
    return description_xml(config_, "192.168.1.20", config_.udn, name, "MediaRenderer",
                           "Orvik Sorvane Network Renderer", "Orvik Sorvane Network Renderer",
                           renderer_services(config_), local);
  }

  TempDir data_;
  Config config_;
};

TEST_F(DescriptionTest, StandardDeviceIsWellFormedWithTheExactValues) {
  std::string doc = describe("Living room");
  EXPECT_EQ(xml_problem(doc), "");
  // rfind with position 0 can match only at the very start, so this tests for a prefix without
  // scanning the rest of the document.
  EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                      "<specVersion><major>1</major><minor>0</minor></specVersion>"
                      "<URLBase>http://192.168.1.20:8300/</URLBase><device>"
                      "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
                      "<friendlyName>Living room</friendlyName><manufacturer>Orvik Audio</manufacturer>"
                      "<modelName>Orvik Sorvane Network Renderer</modelName>"
                      "<modelDescription>Orvik Sorvane Network Renderer</modelDescription>"
                      "<UDN>uuid:5b2e1c7a-9d3f-4e21-8a6b-0c4d2e1f3a5b</UDN><iconList>",
                      0),
            0u);
  EXPECT_NE(doc.find("<iconList><icon><mimetype>image/png</mimetype><width>335</width><height>335</height>"
                     "<depth>32</depth><url>/renderer/images/Orvik-icon-335.png</url></icon>"),
            std::string::npos);
  // Icons are listed from largest to smallest, and the widths below must follow the same order as
  // these paths.
  EXPECT_EQ(all_elements(doc, "url"),
            (std::vector<std::string>{"/renderer/images/Orvik-icon-335.png", "/renderer/images/Orvik-icon-240.png",
                                      "/renderer/images/Orvik-icon-120.png", "/renderer/images/Orvik-icon-48.png"}));
  EXPECT_EQ(all_elements(doc, "width"), (std::vector<std::string>{"335", "240", "120", "48"}));
  EXPECT_NE(doc.find("<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
                     "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
                     "<SCPDURL>/renderer/AVTransport.xml</SCPDURL><controlURL>/renderer/AVTransport</controlURL>"
                     "<eventSubURL>http://192.168.1.20:8301/renderer/AVTransport</eventSubURL></service>"),
            std::string::npos);
  EXPECT_EQ(all_elements(doc, "serviceId"),
            (std::vector<std::string>{"urn:upnp-org:serviceId:AVTransport", "urn:upnp-org:serviceId:RenderingControl",
                                      "urn:upnp-org:serviceId:ConnectionManager"}));
  EXPECT_EQ(all_elements(doc, "controlURL"),
            (std::vector<std::string>{"/renderer/AVTransport", "/renderer/RenderingControl",
                                      "/renderer/ConnectionManager"}));
  const std::string tail = "<presentationURL>http://192.168.1.20:8300/renderer/setup</presentationURL></device></root>";
  // Stops the test on a short document, because the unsigned subtraction below would wrap and
  // substr would throw.
  ASSERT_GE(doc.size(), tail.size());
  EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);  // no line feed at the end
}

TEST_F(DescriptionTest, OpenHomeAddsFiveServicesAfterTheStandardOnes) {
  // Must come before describe, which passes the config to renderer_services.
  config_.openHome = true;
  std::string doc = describe("Living room");
  EXPECT_EQ(xml_problem(doc), "");
  EXPECT_EQ(all_elements(doc, "serviceType"),
            (std::vector<std::string>{"urn:schemas-upnp-org:service:AVTransport:1",
                                      "urn:schemas-upnp-org:service:RenderingControl:1",
                                      "urn:schemas-upnp-org:service:ConnectionManager:1",
                                      "urn:av-openhome-org:service:Product:1", "urn:av-openhome-org:service:Playlist:1",
                                      "urn:av-openhome-org:service:Info:1", "urn:av-openhome-org:service:Time:1",
                                      "urn:av-openhome-org:service:Volume:1"}));
  auto ids = all_elements(doc, "serviceId");
  // The indexes used below, up to 7, are valid only with all eight entries present.
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids[3], "urn:av-openhome-org:serviceId:Product");
  EXPECT_EQ(ids[7], "urn:av-openhome-org:serviceId:Volume");
  // Indexes 0 to 2 are the standard services, so Product is 3 and Playlist is 4. The SCPD path is
  // relative to URLBase, while the event URL below has to be absolute because events use another
  // port.
  EXPECT_EQ(all_elements(doc, "SCPDURL")[4], "/renderer/Playlist.xml");
  EXPECT_EQ(all_elements(doc, "eventSubURL")[6], "http://192.168.1.20:8301/renderer/Time");
}

TEST_F(DescriptionTest, OnlyTheNamesAreEscapedTheUdnIsVerbatim) {
  // The bare ampersand must come through unchanged. It also makes the document malformed XML,
  // which is why this test does not call xml_problem.
  config_.udn = "uuid:a&b";
  std::string doc = description_xml(config_, "10.0.0.2", config_.udn, "Tom & Jerry's <\"best\">", "MediaRenderer",
                                    "M<1>", "D&D", renderer_services(config_), "");
  // The apostrophe stays as it is, while the ampersand, angle brackets and double quotes are
  // replaced.
  EXPECT_NE(doc.find("<friendlyName>Tom &amp; Jerry's &lt;&quot;best&quot;&gt;</friendlyName>"), std::string::npos);
  EXPECT_NE(doc.find("<modelName>M&lt;1&gt;</modelName>"), std::string::npos);
  EXPECT_NE(doc.find("<modelDescription>D&amp;D</modelDescription>"), std::string::npos);
  EXPECT_NE(doc.find("<UDN>uuid:a&b</UDN>"), std::string::npos);
}

TEST_F(DescriptionTest, RendererDescriptionCarriesTheDacStateName) {
  config_.friendlyName = "Den & Study";
  std::string doc = renderer_description(config_, "192.168.1.20", "");
  // Both sides are escaped text, as xml_element_text returns the raw content. Calling
  // dac_name_with_state here keeps the test independent of what state the machine's DAC is in.
  EXPECT_EQ(xml_element_text(doc, "friendlyName"), xml_escape(dac_name_with_state("Den & Study")));
  EXPECT_EQ(xml_element_text(doc, "UDN"), config_.udn);
}

TEST_F(DescriptionTest, PresentationUrlAloneFollowsThePageLinkChoice) {
  // Without a page-link file the request's local address is used, else the host.
  EXPECT_EQ(xml_element_text(describe("x", "10.1.1.1"), "presentationURL"), "http://10.1.1.1:8300/renderer/setup");
  EXPECT_EQ(xml_element_text(describe("x", ""), "presentationURL"), "http://192.168.1.20:8300/renderer/setup");

  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // describe reads the file.
  std::ofstream(data_.path() + "/Orvik Audio/page-link.conf") << "link=name\n";
  std::string doc = describe("x", "10.1.1.1");
  // The host name differs between machines, so the expectation asks the same helper, with the
  // local address as its fallback.
  EXPECT_EQ(xml_element_text(doc, "presentationURL"),
            "http://" + host_name_or("10.1.1.1") + ":8300/renderer/setup");
  // The link choice must not leak into these URLs: they keep the advertised address even when the
  // presentation URL uses a name.
  EXPECT_EQ(xml_element_text(doc, "URLBase"), "http://192.168.1.20:8300/");
  EXPECT_EQ(all_elements(doc, "eventSubURL")[0], "http://192.168.1.20:8301/renderer/AVTransport");
}

TEST(DescribedServiceForms, TypeAndIdAreDerivedUnlessTheyAreUrns) {
  Config c;
  c.httpPort = 1;
  c.eventPort = 2;
  // Four cases of the derivation. Foo leaves both fields empty, so its name is used. Bar gives
  // short words, which replace the name inside the standard form. Ohm gives full URNs, which are
  // written unchanged. Shr marks the border: "urn" has no colon and "URN:y" is in capitals, so
  // neither counts as a URN and both are wrapped in the standard form.
  std::vector<DescribedService> list = {
      {"Foo", "/renderer/Foo", "", ""},
      {"Bar", "/renderer/Bar", "Baz", "Qux"},
      {"Ohm", "/renderer/Ohm", "urn:x:service:Ohm:2", "urn:x:serviceId:Ohm"},
      {"Shr", "/renderer/Shr", "urn", "URN:y"},
  };
  std::string doc = description_xml(c, "h", "uuid:u", "n", "MediaRenderer", "m", "d", list, "");
  EXPECT_EQ(all_elements(doc, "serviceType"),
            (std::vector<std::string>{"urn:schemas-upnp-org:service:Foo:1", "urn:schemas-upnp-org:service:Baz:1",
                                      "urn:x:service:Ohm:2", "urn:schemas-upnp-org:service:urn:1"}));
  EXPECT_EQ(all_elements(doc, "serviceId"),
            (std::vector<std::string>{"urn:upnp-org:serviceId:Foo", "urn:upnp-org:serviceId:Qux",
                                      "urn:x:serviceId:Ohm", "urn:upnp-org:serviceId:URN:y"}));
}

TEST(Scpd, WriterFormsExactly) {
  ScpdStateVariable v;
  v.name = "Level";
  v.dataType = "ui2";
  v.hasRange = true;
  // A negative bound shows that range values are written as signed numbers, even for an unsigned
  // data type.
  v.minimum = -5;
  v.maximum = 10;
  v.hasStep = true;
  v.step = 5;
  v.sendEvents = true;
  ScpdStateVariable w;
  w.name = "Mode";
  w.dataType = "string";
  w.allowedValues = {"A", "B"};
  w.minimum = 3;  // ignored without hasRange
  // Idle has no arguments, yet its empty argumentList element is still expected.
  std::string doc = scpd_xml({{"Go", {scpd_in_argument("L", "Level"), scpd_out_argument("M", "Mode")}}, {"Idle", {}}},
                             {v, w});
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
            "<minor>0</minor></specVersion><actionList><action><name>Go</name><argumentList><argument><name>L</name>"
            "<direction>in</direction><relatedStateVariable>Level</relatedStateVariable></argument><argument><name>M"
            "</name><direction>out</direction><relatedStateVariable>Mode</relatedStateVariable></argument>"
            "</argumentList></action><action><name>Idle</name><argumentList></argumentList></action></actionList>"
            "<serviceStateTable><stateVariable sendEvents=\"yes\"><name>Level</name><dataType>ui2</dataType>"
            "<allowedValueRange><minimum>-5</minimum><maximum>10</maximum><step>5</step></allowedValueRange>"
            "</stateVariable><stateVariable sendEvents=\"no\"><name>Mode</name><dataType>string</dataType>"
            "<allowedValueList><allowedValue>A</allowedValue><allowedValue>B</allowedValue></allowedValueList>"
            "</stateVariable></serviceStateTable></scpd>");
  // The two empty lists are treated differently: actionList is written even when empty, while
  // serviceStateTable is left out altogether.
  EXPECT_EQ(scpd_xml({}, {}),
            "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
            "<minor>0</minor></specVersion><actionList></actionList></scpd>");
  ScpdArgument id = scpd_instance_id_argument();
  EXPECT_EQ(id.name, "InstanceID");
  EXPECT_EQ(id.direction, "in");
  EXPECT_EQ(id.relatedStateVariable, "A_ARG_TYPE_InstanceID");
}

// The state variable element of one name, with its attribute.
std::string variable_of(const std::string& doc, const std::string& name) {
  // Actions and arguments have name elements too, but theirs are followed by argumentList or
  // direction. Requiring dataType next finds the variable, even where an argument has the same
  // name. The backward search then reaches its opening tag. The result stops before the closing
  // tag.
  size_t at = doc.find("<name>" + name + "</name><dataType>");
  if (at == std::string::npos) return "";
  size_t start = doc.rfind("<stateVariable", at);
  size_t end = doc.find("</stateVariable>", at);
  return doc.substr(start, end - start);
}

TEST(Scpd, StandardServicesAreWellFormedWithTheirVocabulary) {
  const std::string avt = avt_scpd(), rcs = rcs_scpd(), cm = connmgr_scpd();
  for (const std::string* doc : {&avt, &rcs, &cm}) {
    EXPECT_EQ(xml_problem(*doc), "");
    EXPECT_EQ(doc->substr(doc->size() - 7), "</scpd>") << "no line feed after </scpd>";
  }
  // Actions in document order.
  std::vector<std::string> avt_names = all_elements(avt.substr(0, avt.find("<serviceStateTable>")), "name");
  // The text was cut before the state table to leave out variable names. Argument names are still
  // in the list, so its size is not the number of actions, but the first entry is the first
  // action's name.
  ASSERT_FALSE(avt_names.empty());
  EXPECT_EQ(avt_names[0], "SetAVTransportURI");
  EXPECT_EQ(static_cast<int>(all_elements(avt, "action").size()), 15);
  size_t vars = 0;
  // Counted by hand because all_elements cannot match an opening tag that has an attribute.
  for (size_t p = avt.find("<stateVariable "); p != std::string::npos; p = avt.find("<stateVariable ", p + 1)) ++vars;
  EXPECT_EQ(vars, 30u);

  // sendEvents is yes only on LastChange of AVTransport and RenderingControl.
  for (const std::string* doc : {&avt, &rcs, &cm}) {
    size_t yes = 0;
    for (size_t p = doc->find("sendEvents=\"yes\""); p != std::string::npos; p = doc->find("sendEvents=\"yes\"", p + 1)) ++yes;
    // Comparing addresses picks out the ConnectionManager document, where no variable is evented.
    EXPECT_EQ(yes, doc == &cm ? 0u : 1u);
  }
  // Equality, rather than a search, also proves that no value list or range follows the data type.
  EXPECT_EQ(variable_of(avt, "LastChange"), "<stateVariable sendEvents=\"yes\"><name>LastChange</name><dataType>string</dataType>");
  EXPECT_EQ(variable_of(rcs, "LastChange"), "<stateVariable sendEvents=\"yes\"><name>LastChange</name><dataType>string</dataType>");

  // A step for Volume and CurrentTrack, none for NumberOfTracks.
  EXPECT_NE(variable_of(rcs, "Volume").find("<dataType>ui2</dataType><allowedValueRange><minimum>0</minimum><maximum>100</maximum><step>1</step></allowedValueRange>"),
            std::string::npos);
  EXPECT_NE(variable_of(avt, "CurrentTrack").find("<minimum>0</minimum><maximum>65535</maximum><step>1</step>"),
            std::string::npos);
  // The closing range tag directly after the maximum is what proves that no step was written.
  EXPECT_NE(variable_of(avt, "NumberOfTracks").find("<minimum>0</minimum><maximum>65535</maximum></allowedValueRange>"),
            std::string::npos);
  EXPECT_NE(variable_of(avt, "TransportState")
                .find("<allowedValue>STOPPED</allowedValue><allowedValue>PAUSED_PLAYBACK</allowedValue>"
                      "<allowedValue>PLAYING</allowedValue><allowedValue>TRANSITIONING</allowedValue>"
                      "<allowedValue>NO_MEDIA_PRESENT</allowedValue>"),
            std::string::npos);
  // With both list tags in the pattern, normal speed must be the sole value offered.
  EXPECT_NE(variable_of(avt, "TransportPlaySpeed").find("<allowedValueList><allowedValue>1</allowedValue></allowedValueList>"),
            std::string::npos);

  // Exact pieces of each service.
  EXPECT_NE(avt.find("<action><name>GetPositionInfo</name><argumentList><argument><name>InstanceID</name><direction>in"
                     "</direction><relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable></argument><argument>"
                     "<name>Track</name><direction>out</direction><relatedStateVariable>CurrentTrack"
                     "</relatedStateVariable></argument>"),
            std::string::npos);
  EXPECT_NE(rcs.find("<action><name>SetVolume</name><argumentList><argument><name>InstanceID</name>"),
            std::string::npos);
  EXPECT_NE(rcs.find("<name>Channel</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Channel"),
            std::string::npos);
  // ConnectionManager's actions carry no InstanceID.
  EXPECT_EQ(cm.find("InstanceID"), std::string::npos);
  // RcsID has to be the first output, directly after the ConnectionID input, since arguments are
  // written in list order.
  EXPECT_NE(cm.find("<action><name>GetCurrentConnectionInfo</name><argumentList><argument><name>ConnectionID</name>"
                    "<direction>in</direction><relatedStateVariable>A_ARG_TYPE_ConnectionID</relatedStateVariable>"
                    "</argument><argument><name>RcsID</name><direction>out</direction>"),
            std::string::npos);
  EXPECT_NE(variable_of(cm, "A_ARG_TYPE_Direction").find("<allowedValue>Input</allowedValue><allowedValue>Output</allowedValue>"),
            std::string::npos);
}

}  // namespace
