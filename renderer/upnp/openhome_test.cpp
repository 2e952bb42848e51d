// The OpenHome services: names, argument reading, the Product, Info, Time
// and Volume actions, the evented values and the service descriptions.

#include "renderer/upnp/openhome.h"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "common/xml_text.h"
#include "renderer/upnp/connection_manager.h"
#include "renderer/upnp/didl.h"
#include "renderer/upnp/front_test_support.h"
#include "renderer/upnp/gena.h"
#include "renderer/upnp/playlist_test_support.h"

namespace {

using openhome_test::OpenHomeTest;
using openhome_test::ports_record;

// Drives the OpenHome services the way the HTTP front does, by service name, action name and
// request body, and checks the answers, the faults and what reaches the replaced ports. The
// fixture starts the OpenHome side anew for each test, edits the engine status under its lock and
// reads the ports' record for volume, mute and post calls. Later tests compare the evented values
// and the action handlers with the XML descriptions, so the tables and the code cannot drift apart
// unnoticed. The constant below runs register_environment while statics are initialised, before
// any test starts; the comma expression only gives it a value to keep.
const bool kEnvironment = (upnp_test::register_environment(), true);

// Adds to the shared OpenHome fixture a known room name and port, a way to edit the engine status,
// and calls that go through the dispatcher.
class OpenHome : public OpenHomeTest {
 protected:
  // The name and the port must be set before openhome_start, which keeps the room name and the
  // image URI from them. Setting them afterwards would leave the old values in the Product
  // answers.
  void SetUp() override {
    OpenHomeTest::SetUp();
    cfg_.friendlyName = "Living Room";
    cfg_.httpPort = 8311;
    openhome_start(cfg_, "192.168.1.5", "");
  }
  // The edit runs with the engine mutex held. It must only touch the status and not call a
  // service, because a std::mutex cannot be taken twice by one thread. Fields an edit leaves alone
  // keep their values from earlier edits in the same test.
  void set_status(const std::function<void(EngineStatus&)>& edit) {
    std::lock_guard<std::mutex> lock(engine().mutex);
    edit(engine().status);
  }
  // Goes through the dispatcher rather than to a service's own function, so reading the arguments
  // from the body is tested too. A refusal leaves here as a SoapFault.
  SoapArgs call(const std::string& service, const std::string& action, const std::string& body = "") {
    return openhome_dispatch_action(service, cfg_, action, body);
  }
  // Returns the fault code, or 0 when the action was accepted; the answer itself is dropped. The
  // text is written only on a fault, so the caller's string stays as it was otherwise. Any other
  // exception passes through and fails the test.
  int fault(const std::string& service, const std::string& action, const std::string& body = "",
            std::string* text = nullptr) {
    try {
      call(service, action, body);
    } catch (const SoapFault& f) {
      if (text) *text = f.what();
      return f.code;
    }
    return 0;
  }
  // Copies the list under the record's lock, so the comparison afterwards runs without holding it.
  std::vector<int> volumes() {
    std::lock_guard<std::mutex> lock(ports_record().mutex);
    return ports_record().volumes;
  }
  std::vector<bool> mutes() {
    std::lock_guard<std::mutex> lock(ports_record().mutex);
    return ports_record().mutes;
  }
};

// SoapArgs is a map ordered by name, so the names come out alphabetically and not in the order in
// which a service filled them in.
std::vector<std::string> names_of(const SoapArgs& args) {
  std::vector<std::string> out;
  for (const auto& [name, value] : args) out.push_back(name);
  return out;
}

// ---------------------------------------------------------------------------
// Names and argument reading

TEST_F(OpenHome, NamesAndTypes) {
  // The order of the list is checked as well as its content, because the routes, the service list
  // of the description and the SSDP types follow it.
  EXPECT_EQ(openhome_service_names(), (std::vector<std::string>{"Product", "Playlist", "Info", "Time", "Volume"}));
  EXPECT_EQ(openhome_service_type("Playlist"), "urn:av-openhome-org:service:Playlist:1");
  EXPECT_TRUE(openhome_is_service("Volume"));
  EXPECT_FALSE(openhome_is_service("playlist"));
  EXPECT_FALSE(openhome_is_service("AVTransport"));
  EXPECT_FALSE(openhome_is_service(""));
  EXPECT_EQ(openhome_image_uri(), "http://192.168.1.5:8311/renderer/images/Orvik-icon-335.png");
  EXPECT_EQ(openhome_room_name(), "Living Room");
}

TEST_F(OpenHome, ArgumentReading) {
  // Case is ignored but the whole text must match: nothing is trimmed, so " true" is false, and
  // "2" is false although it is a number other than zero.
  for (const char* t : {"1", "true", "TRUE", "Yes", "yEs"}) EXPECT_TRUE(openhome_bool_arg(t)) << t;
  for (const char* t : {"", "0", "on", "false", " true", "true ", "2"}) EXPECT_FALSE(openhome_bool_arg(t)) << t;

  // Each text is read both ways. Leading blanks are skipped and reading stops at the first
  // character that is no digit, so "  7x" gives 7. A minus sign negates the unsigned value modulo
  // 2^32: "-3" becomes 4294967293. Too large a number saturates even with a minus sign. These are
  // 32-bit results; a plain strtoul would not saturate "4294967296" where long has 64 bits.
  struct Number {
    const char* text;
    uint32_t u;
    int32_t s;
  } numbers[] = {
      {"42", 42, 42},
      {"  7x", 7, 7},
      {"+5", 5, 5},
      {"-1", 0xFFFFFFFFu, -1},
      {"-3", 0xFFFFFFFDu, -3},
      {"abc", 0, 0},
      {"", 0, 0},
      {"4294967295", 0xFFFFFFFFu, INT32_MAX},
      {"4294967296", 0xFFFFFFFFu, INT32_MAX},  // too large saturates, as a 32-bit strtoul does
      {"-2147483648", 2147483648u, INT32_MIN},
      {"-99999999999", 0xFFFFFFFFu, INT32_MIN},
      {"007", 7, 7},
  };
  for (const Number& n : numbers) {
    EXPECT_EQ(openhome_unsigned_arg(n.text), n.u) << n.text;
    EXPECT_EQ(openhome_signed_arg(n.text), n.s) << n.text;
  }

  EXPECT_EQ(openhome_transport_state_text(0), "Stopped");
  EXPECT_EQ(openhome_transport_state_text(1), "Buffering");
  EXPECT_EQ(openhome_transport_state_text(2), "Playing");
  EXPECT_EQ(openhome_transport_state_text(3), "Paused");
  // A state number outside 1 to 3 reads as "Stopped", just as 0 does.
  EXPECT_EQ(openhome_transport_state_text(9), "Stopped");

  SoapArgs values = soap_args({{"A", "1"}, {"B", "2"}});
  // Each pair is the out-argument's name followed by the name of the value it takes: Z receives
  // the value of B, which is "2". A value name that is not in the map still yields the argument,
  // with an empty text.
  EXPECT_EQ(openhome_out_args(values, {{"Z", "B"}, {"Y", "missing"}}), soap_args({{"Y", ""}, {"Z", "2"}}));
  EXPECT_EQ(openhome_arg(values, "A"), "1");
  EXPECT_EQ(openhome_arg(values, "C"), "");
}

// ---------------------------------------------------------------------------
// Dispatch

TEST_F(OpenHome, DispatchReadsTheBodyOnceAndExpandsNoOtherEntities) {
  // The body declares an entity of its own and uses it both plainly and escaped. The one decoding
  // pass turns &amp;amp; into &amp; and &amp;boom; into &boom;, and leaves the plain &boom; as
  // written. A second pass would turn the stored &amp; into a bare ampersand and spoil the
  // metadata; expanding the declared entity would put BOOM into it.
  const std::string body =
      "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY boom \"BOOM\">]><s:Envelope><s:Body>"
      "<u:Insert xmlns:u=\"urn:av-openhome-org:service:Playlist:1\"><AfterId>0</AfterId>"
      "<Uri>http://h/a?x=1&amp;y=2</Uri><Metadata>&lt;DIDL-Lite&gt;&amp;amp; &amp;boom; &boom;&lt;/DIDL-Lite&gt;"
      "</Metadata></u:Insert></s:Body></s:Envelope>";
  SoapArgs out = call("Playlist", "Insert", body);
  EXPECT_EQ(out, soap_args({{"NewId", "1"}}));
  // A body without an envelope works as well, since the arguments are found by their element
  // names. The other tests rely on this for their short bodies.
  SoapArgs read = call("Playlist", "Read", "<Id>1</Id>");
  EXPECT_EQ(read.at("Uri"), "http://h/a?x=1&y=2");
  EXPECT_EQ(read.at("Metadata"), "<DIDL-Lite>&amp; &boom; &boom;</DIDL-Lite>");

  // An unknown service and an unknown action of a known service get the same code, 401. Service
  // names are case-sensitive here too.
  EXPECT_EQ(fault("Nowhere", "Play"), 401);
  EXPECT_EQ(fault("playlist", "Play"), 401);
  EXPECT_EQ(fault("Product", "Nothing"), 401);
  EXPECT_EQ(fault("Info", "Nothing"), 401);
  EXPECT_EQ(fault("Volume", "Nothing"), 401);
}

// ---------------------------------------------------------------------------
// Product

TEST_F(OpenHome, ProductAnswers) {
  const std::string image = "http://192.168.1.5:8311/renderer/images/Orvik-icon-335.png";
  SoapArgs m = call("Product", "Manufacturer");
  // Checks the names on their own first, so a missing or extra argument is reported apart from a
  // wrong value.
  EXPECT_EQ(names_of(m), (std::vector<std::string>{"ImageUri", "Info", "Name", "Url"}));
  EXPECT_EQ(m, soap_args({{"Name", "Orvik Audio"}, {"Info", ""}, {"Url", ""}, {"ImageUri", image}}));
  EXPECT_EQ(call("Product", "Model"), soap_args({{"Name", "Orvik Sorvane Network Renderer"},
                                                 {"Info", "Orvik Sorvane Network Renderer"},
                                                 {"Url", ""},
                                                 {"ImageUri", image}}));
  EXPECT_EQ(call("Product", "Product"), soap_args({{"Room", "Living Room"},
                                                   {"Name", "Orvik Sorvane Network Renderer"},
                                                   {"Info", ""},
                                                   {"Url", ""},
                                                   {"ImageUri", image}}));
  EXPECT_EQ(call("Product", "Standby"), soap_args({{"Value", "false"}}));
  // SetStandby is accepted and answers with no out-arguments.
  EXPECT_EQ(call("Product", "SetStandby", "<Value>true</Value>"), SoapArgs{});
  EXPECT_EQ(call("Product", "SourceCount"), soap_args({{"Value", "1"}}));
  EXPECT_EQ(call("Product", "SourceIndex"), soap_args({{"Value", "0"}}));
  // The source list is compared as whole text, because control points parse this string
  // themselves. It has to agree with SourceCount 1 and with what Source answers for index 0.
  EXPECT_EQ(call("Product", "SourceXml").at("Value"),
            "<SourceList><Source><Name>Playlist</Name><Type>Playlist</Type><Visible>true</Visible></Source>"
            "</SourceList>");
  EXPECT_EQ(call("Product", "Attributes"), soap_args({{"Value", "Info Time Volume"}}));
  EXPECT_EQ(call("Product", "SourceXmlChangeCount"), soap_args({{"Value", "0"}}));
  EXPECT_EQ(call("Product", "Source", "<Index>0</Index>"),
            soap_args({{"SystemName", "Playlist"}, {"Type", "Playlist"}, {"Name", "Playlist"}, {"Visible", "true"}}));
}

TEST_F(OpenHome, ProductSourceRefusals) {
  // A code of 0 means that the action is accepted. A missing index reads as 0 and so selects the
  // only source, while a missing name reads as an empty text, matches no source and is refused.
  // The name comparison is case-sensitive.
  struct Case {
    const char* action;
    const char* body;
    int code;
    const char* text;
  } cases[] = {
      {"SetSourceIndex", "<Value>0</Value>", 0, ""},
      {"SetSourceIndex", "", 0, ""},  // missing reads as 0
      {"SetSourceIndex", "<Value>1</Value>", 800, "Source index out of range"},
      {"SetSourceIndexByName", "<Value>Playlist</Value>", 0, ""},
      {"SetSourceIndexByName", "<Value>playlist</Value>", 800, "Source not found"},
      {"SetSourceIndexByName", "", 800, "Source not found"},
      {"Source", "<Index>1</Index>", 800, "Source index out of range"},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(fault("Product", c.action, c.body, &text), c.code) << c.action << " " << c.body;
    // The text is compared only where a fault is expected, as fault leaves it untouched otherwise.
    if (c.code) {
      EXPECT_EQ(text, c.text) << c.action;
    }
  }
}

TEST_F(OpenHome, WithoutADacProductIsInStandbyAndTheRoomSaysSo) {
  {
    // The inner block releases the record's mutex before the service is asked, so a replaced port
    // can take the same mutex on this thread.
    std::lock_guard<std::mutex> lock(ports_record().mutex);
    ports_record().blocks = true;
    ports_record().nameSuffix = " [No DAC]";
  }
  SoapArgs v = openhome_evented_values(cfg_, "Product");
  // Standby follows the blocks_playback port, and the suffix comes from the name_with_state port
  // at the time of the request. The evented value and the action's answer have to show the same
  // room text.
  EXPECT_EQ(v.at("Standby"), "true");
  EXPECT_EQ(v.at("ProductRoom"), "Living Room [No DAC]");
  EXPECT_EQ(call("Product", "Product").at("Room"), "Living Room [No DAC]");
}

// ---------------------------------------------------------------------------
// Volume

TEST_F(OpenHome, VolumeSettings) {
  // The current column is the engine's volume before the call and set is the value the port
  // records. The argument is read as a signed number: "-3" ends at 0, where an unsigned reading
  // would give 4294967293 and end at 100. Text without digits and a missing argument both read as
  // 0. The steps start from the status, so 40 becomes 41 or 39, and they stop at 100 and 0.
  struct Case {
    const char* action;
    const char* body;
    uint32_t current;
    int set;
  } cases[] = {
      {"SetVolume", "<Value>150</Value>", 20, 100}, {"SetVolume", "<Value>-3</Value>", 20, 0},
      {"SetVolume", "<Value>abc</Value>", 20, 0},   {"SetVolume", "", 20, 0},
      {"SetVolume", "<Value>37</Value>", 20, 37},   {"VolumeInc", "", 100, 100},
      {"VolumeInc", "", 40, 41},                    {"VolumeDec", "", 0, 0},
      {"VolumeDec", "", 40, 39},
  };
  for (const Case& c : cases) {
    // Without the reset the lists would still hold the calls of the cases before, and the
    // comparisons with a single entry would fail.
    ports_record().reset();
    set_status([&](EngineStatus& s) { s.volume = c.current; });
    EXPECT_EQ(call("Volume", c.action, c.body), SoapArgs{});
    EXPECT_EQ(volumes(), std::vector<int>{c.set}) << c.action << " " << c.body << " at " << c.current;
    // Exactly one post is expected for each call, also where the volume stays at its limit, as
    // with VolumeInc at 100.
    EXPECT_EQ(posts(), std::vector<uint32_t>{1024}) << c.action;
  }
}

TEST_F(OpenHome, MuteAndReads) {
  for (const char* on : {"TRUE", "Yes", "1"}) {
    ports_record().reset();
    call("Volume", "SetMute", std::string("<Value>") + on + "</Value>");
    EXPECT_EQ(mutes(), std::vector<bool>{true}) << on;
    EXPECT_EQ(posts(), std::vector<uint32_t>{1024});
  }
  ports_record().reset();
  // "on" is not one of the accepted true words, so it is not refused but switches mute off.
  call("Volume", "SetMute", "<Value>on</Value>");
  EXPECT_EQ(mutes(), std::vector<bool>{false});

  // The status holds mute as a number, and the answer has to turn it into the word "true".
  set_status([](EngineStatus& s) {
    s.volume = 64;
    s.mute = 1;
  });
  EXPECT_EQ(call("Volume", "Volume"), soap_args({{"Value", "64"}}));
  EXPECT_EQ(call("Volume", "Mute"), soap_args({{"Value", "true"}}));
  EXPECT_EQ(call("Volume", "VolumeLimit"), soap_args({{"Value", "100"}}));
  EXPECT_EQ(call("Volume", "Balance"), soap_args({{"Value", "0"}}));
  EXPECT_EQ(call("Volume", "Fade"), soap_args({{"Value", "0"}}));
  EXPECT_EQ(call("Volume", "Characteristics"), soap_args({{"VolumeMax", "100"},
                                                          {"VolumeUnity", "100"},
                                                          {"VolumeSteps", "100"},
                                                          {"VolumeMilliDbPerStep", "500"},
                                                          {"BalanceMax", "0"},
                                                          {"FadeMax", "0"}}));
  ports_record().reset();
  // Balance and fade have a maximum of 0, so setting or stepping them is accepted, answers nothing
  // and changes nothing: neither a volume call nor a post may be recorded. The step actions
  // receive a Value here as well, which does no harm.
  for (const char* a : {"SetBalance", "SetFade", "BalanceInc", "BalanceDec", "FadeInc", "FadeDec"})
    EXPECT_EQ(call("Volume", a, "<Value>5</Value>"), SoapArgs{}) << a;
  EXPECT_TRUE(volumes().empty());
  EXPECT_TRUE(posts().empty());
}

// ---------------------------------------------------------------------------
// Info and Time

TEST_F(OpenHome, TrackDetails) {
  // The numbers are what the engine reports and the texts are the expected answers. The bit rate
  // is 2 x depth x rate of the values shown: 2 x 16 x 44100 = 1411200. A source rate and depth
  // from before upsampling take precedence over the engine's own, and a DSD rate replaces the
  // sample rate: 2 x 1 x 2822400 = 5644800. An empty codec name counts as not lossless.
  struct Case {
    const char* name;
    uint32_t sampleRate, sourceBits, upsFromRate, upsFromBits, dsdRate;
    const char* codec;
    const char* rate;
    const char* depth;
    const char* bitRate;
    const char* lossless;
  } cases[] = {
      {"plain", 44100, 16, 0, 0, 0, "FLAC", "44100", "16", "1411200", "true"},
      {"upsampled shows the source", 384000, 16, 44100, 16, 0, "FLAC", "44100", "16", "1411200", "true"},
      {"DSD shows its 1-bit rate", 176400, 1, 0, 0, 2822400, "DSD", "2822400", "1", "5644800", "true"},
      {"MP3 is lossy", 44100, 16, 0, 0, 0, "MP3", "44100", "16", "1411200", "false"},
      {"AAC is lossy", 48000, 16, 0, 0, 0, "AAC", "48000", "16", "1536000", "false"},
      {"Vorbis is lossy", 48000, 16, 0, 0, 0, "Ogg Vorbis", "48000", "16", "1536000", "false"},
      {"no codec yet", 0, 0, 0, 0, 0, "", "0", "0", "0", "false"},
      {"huge rates do not wrap", 768000, 32, 0, 0, 0, "WAV", "768000", "32", "49152000", "true"},
  };
  for (const Case& c : cases) {
    // Every field that the cases vary is set each time, zeros included, because the status keeps
    // what the previous case wrote. The duration of 200999 ms has to be cut to 200 seconds, not
    // rounded to 201.
    set_status([&](EngineStatus& s) {
      s.sampleRate = c.sampleRate;
      s.sourceBits = c.sourceBits;
      s.upsFromRate = c.upsFromRate;
      s.upsFromBits = c.upsFromBits;
      s.dsdRate = c.dsdRate;
      s.durationMs = 200999;
      engine_status_set_codec(s, c.codec);
    });
    EXPECT_EQ(call("Info", "Details"), soap_args({{"Duration", "200"},
                                                  {"BitRate", c.bitRate},
                                                  {"BitDepth", c.depth},
                                                  {"SampleRate", c.rate},
                                                  {"Lossless", c.lossless},
                                                  {"CodecName", c.codec}}))
        << c.name;
  }
  // 2 x 32 bits at 2^26 Hz does not fit 32 bits: written from 64.
  set_status([](EngineStatus& s) {
    s.dsdRate = 0;
    s.upsFromRate = 0;
    s.upsFromBits = 0;
    s.sampleRate = 67108864;
    s.sourceBits = 32;
  });
  // 2 x 32 x 67108864 is exactly 2^32, so a product kept in 32 bits would come out as 0.
  EXPECT_EQ(call("Info", "Details").at("BitRate"), "4294967296");
}

TEST_F(OpenHome, InfoTrackFollowsTheSource) {
  // The order of the steps matters: first no track, then one set through AVTransport, then the
  // playlist as the source. Each step checks that the answer follows the source of that moment.
  const std::string meta =
      "<DIDL-Lite><item><dc:title>T</dc:title><res protocolInfo=\"http-get:*:audio/flac:*\">http://h/a</res>"
      "</item></DIDL-Lite>";
  // Nothing at all.
  EXPECT_EQ(call("Info", "Track"), soap_args({{"Uri", ""}, {"Metadata", ""}}));
  // A track set through AVTransport: its URI and DIDL-Lite rebuilt.
  TrackMeta tm = didl_parse(meta, "http://avt/x");
  // The metadata is stored under the URI that the player state is then given. The expected text is
  // didl_build of the parsed record and not the original string, as only the parsed fields are
  // kept for an AVTransport track.
  track_meta_store(player_store(), "http://avt/x", tm);
  player_state_update(player_store(), edit_single_track("http://avt/x"));
  EXPECT_EQ(call("Info", "Track"), soap_args({{"Uri", "http://avt/x"}, {"Metadata", didl_build(tm)}}));
  // The playlist playing: the entry as stored.
  insert(0, "http://h/a", meta);
  act("Play");
  // For a playlist entry the metadata comes back character for character as it was inserted,
  // without being parsed and rebuilt.
  EXPECT_EQ(call("Info", "Track"), soap_args({{"Uri", "http://h/a"}, {"Metadata", meta}}));
  SoapArgs counters = call("Info", "Counters");
  EXPECT_EQ(counters, soap_args({{"TrackCount", "1"}, {"DetailsCount", "1"}, {"MetatextCount", "0"}}));
  EXPECT_EQ(call("Info", "Metatext"), soap_args({{"Value", ""}}));
}

TEST_F(OpenHome, TimeAnswersOnlyTime) {
  // Both times are cut to whole seconds: 61999 ms gives 61 and 180500 ms gives 180. TrackCount
  // stays 0 although a duration is set, so it does not depend on the duration.
  set_status([](EngineStatus& s) {
    s.positionMs = 61999;
    s.durationMs = 180500;
  });
  EXPECT_EQ(call("Time", "Time"), soap_args({{"TrackCount", "0"}, {"Duration", "180"}, {"Seconds", "61"}}));
  std::string text;
  // Seconds is a state variable of Time but not an action, so asking for it is refused like any
  // unknown name.
  EXPECT_EQ(fault("Time", "Seconds", "", &text), 401);
  EXPECT_EQ(text, "Invalid Action");
}

TEST_F(OpenHome, TheTimeClockMovesOnWholeSecondsWhilePlaying) {
  // The rows form one sequence, since the second seen is carried from look to look. At 1000 ms the
  // second goes from 0 to 1 and a change is due; at 1250 ms it is still 1. The look at 5000 ms
  // while paused reports nothing but still stores second 5, so playing at 5200 ms is no change.
  struct Look {
    uint32_t state;
    uint32_t positionMs;
    bool due;
  } looks[] = {
      {ENGINE_STATE_PLAYING, 0, false},    // still the second seen before
      {ENGINE_STATE_PLAYING, 999, false},
      {ENGINE_STATE_PLAYING, 1000, true},
      {ENGINE_STATE_PLAYING, 1250, false},
      {ENGINE_STATE_PLAYING, 3100, true},  // a skipped second is one change
      {ENGINE_STATE_PAUSED, 3100, false},
      {ENGINE_STATE_PAUSED, 5000, false},  // a seek while paused: no clock
      {ENGINE_STATE_PLAYING, 5200, false}, // already seen while paused
      {ENGINE_STATE_STARTING, 0, false},
      {ENGINE_STATE_STOPPED, 0, false},
      {ENGINE_STATE_PLAYING, 2000, true},
  };
  // Starts at second 0, which is why the first look, playing at position 0, is not due.
  uint32_t last = 0;
  for (const Look& l : looks) {
    EngineStatus st{};
    st.state = l.state;
    st.positionMs = l.positionMs;
    EXPECT_EQ(openhome_time_tick(st, last), l.due) << l.state << " at " << l.positionMs;
  }
}

// ---------------------------------------------------------------------------
// Evented values and descriptions

std::set<std::string> evented_in_scpd(const std::string& scpd) {
  // Collects the names by searching the text, not by parsing XML. It depends on scpd_xml writing
  // the name directly after the opening tag with its sendEvents attribute; with other spacing or
  // order the set would come out empty and the comparison would fail.
  std::set<std::string> names;
  const std::string key = "<stateVariable sendEvents=\"yes\"><name>";
  for (size_t p = scpd.find(key); p != std::string::npos; p = scpd.find(key, p + 1)) {
    size_t start = p + key.size();
    names.insert(scpd.substr(start, scpd.find('<', start) - start));
  }
  return names;
}

size_t count(const std::string& text, const std::string& what) { return upnp_test::count_of(text, what); }

TEST_F(OpenHome, EventedValuesAreTheEventedVariablesOfEachDescription) {
  // The sets are compared whole, so an evented variable without a value fails as well as a value
  // without an evented variable. The counts are a second check, which also catches a name dropped
  // from both sides at once.
  struct Case {
    const char* service;
    size_t count;
  } cases[] = {{"Playlist", 7}, {"Product", 18}, {"Info", 12}, {"Time", 3}, {"Volume", 11}};
  for (const Case& c : cases) {
    SoapArgs v = openhome_evented_values(cfg_, c.service);
    std::vector<std::string> names = names_of(v);
    EXPECT_EQ(names.size(), c.count) << c.service;
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), evented_in_scpd(openhome_scpd(c.service)))
        << c.service;
  }
  // A name that is not one of the five gives an empty map and no fault, and case matters here too.
  EXPECT_TRUE(openhome_evented_values(cfg_, "AVTransport").empty());
  EXPECT_TRUE(openhome_evented_values(cfg_, "playlist").empty());
}

TEST_F(OpenHome, PlaylistEventedValues) {
  // The three entries get the ids 1, 2 and 3 in this order, so SeekId 2 selects the middle one and
  // Id must then read 2.
  fill({"http://h/a", "http://h/b", "http://h/c"});
  act("SetRepeat", {{"Value", "1"}});
  act("SeekId", {{"Value", "2"}});
  SoapArgs v = openhome_evented_values(cfg_, "Playlist");
  EXPECT_EQ(v.at("TransportState"), "Playing");  // the fake engine starts at once
  // SetRepeat was given "1", but the evented value is always written as the word, whichever
  // accepted form the request used.
  EXPECT_EQ(v.at("Repeat"), "true");
  EXPECT_EQ(v.at("Shuffle"), "false");
  EXPECT_EQ(v.at("Id"), "2");
  EXPECT_EQ(v.at("IdArray"), "AAAAAQAAAAIAAAAD");
  EXPECT_EQ(v.at("TracksMax"), "1000");
  // The playlist has to announce the same formats as the ConnectionManager sink, so the expected
  // text is taken from there instead of being written out again.
  EXPECT_EQ(v.at("ProtocolInfo"), connmgr_sink_protocol_info(cfg_));
}

TEST_F(OpenHome, EventBodiesArePlainPropertySetsWithEscapedText) {
  insert(0, "http://h/a?x=1&y=2", "<DIDL-Lite><item><dc:title>A &amp; B</dc:title></item></DIDL-Lite>");
  act("Play");
  // Each value travels as a property of its own. A LastChange element, in which the AV services
  // wrap their changes, must not appear in an OpenHome body.
  for (const std::string& service : openhome_service_names()) {
    const std::string body = gena_propertyset_xml(openhome_evented_values(cfg_, service));
    EXPECT_EQ(front_test::xml_problem(body), "") << service;
    EXPECT_EQ(body.find("LastChange"), std::string::npos) << service;
  }
  const std::string info = gena_propertyset_xml(openhome_evented_values(cfg_, "Info"));
  EXPECT_NE(info.find("<Uri>http://h/a?x=1&amp;y=2</Uri>"), std::string::npos);
  // The stored metadata is itself XML, so the event escapes it once more: the &amp; in the title
  // arrives as &amp;amp;. One decoding by the control point gives back the stored text.
  EXPECT_NE(info.find("<Metadata>&lt;DIDL-Lite&gt;&lt;item&gt;&lt;dc:title&gt;A &amp;amp; B"), std::string::npos);
}

TEST_F(OpenHome, Descriptions) {
  // The counts cover the evented variables and the argument-only ones: Playlist has 7 evented and
  // 9 others, 16 in all, and Product has 18 and 4, which makes 22.
  struct Case {
    const char* service;
    size_t actions;
    size_t variables;
  } cases[] = {{"Playlist", 24, 16}, {"Product", 13, 22}, {"Info", 4, 12}, {"Time", 1, 3}, {"Volume", 16, 11}};
  size_t value_lists = 0;
  for (const Case& c : cases) {
    const std::string x = openhome_scpd(c.service);
    EXPECT_EQ(front_test::xml_problem(x), "") << c.service;
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // beginning of the text and not just that it occurs somewhere.
    EXPECT_EQ(x.rfind("<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">", 0), 0u);
    EXPECT_NE(x.back(), '\n');
    EXPECT_EQ(count(x, "<action>"), c.actions) << c.service;
    EXPECT_EQ(count(x, "<stateVariable "), c.variables) << c.service;
    EXPECT_EQ(count(x, "<allowedValueRange>"), 0u) << c.service;
    value_lists += count(x, "<allowedValueList>");
    // Every argument names a state variable of the same description.
    std::set<std::string> variables;
    // An attribute's closing quote directly before the name element occurs only on state
    // variables, as action and argument elements have no attributes. The 8 is the length of the
    // search text.
    for (size_t p = x.find("\"><name>"); p != std::string::npos; p = x.find("\"><name>", p + 1))
      variables.insert(x.substr(p + 8, x.find('<', p + 8) - p - 8));
    for (size_t p = x.find("<relatedStateVariable>"); p != std::string::npos;
         p = x.find("<relatedStateVariable>", p + 1)) {
      // The 22 is the length of the opening tag, so the name starts right behind it and runs to
      // the next angle bracket.
      size_t start = p + 22;
      std::string related = x.substr(start, x.find('<', start) - start);
      EXPECT_TRUE(variables.count(related)) << c.service << ": " << related;
    }
  }
  // Over all five descriptions only TransportState lists its allowed values.
  EXPECT_EQ(value_lists, 1u);
  const std::string playlist = openhome_scpd("Playlist");
  // An action without arguments still carries an empty argumentList element, and these checks fix
  // that form.
  for (const char* a : {"Play", "Pause", "Stop", "Next", "Previous", "DeleteAll"})
    EXPECT_NE(playlist.find(std::string("<action><name>") + a + "</name><argumentList></argumentList></action>"),
              std::string::npos)
        << a;
  EXPECT_NE(playlist.find("<stateVariable sendEvents=\"yes\"><name>TransportState</name><dataType>string</dataType>"
                          "<allowedValueList><allowedValue>Playing</allowedValue><allowedValue>Paused</allowedValue>"
                          "<allowedValue>Stopped</allowedValue><allowedValue>Buffering</allowedValue>"
                          "</allowedValueList></stateVariable>"),
            std::string::npos);
  EXPECT_NE(playlist.find("<name>IdArray</name><dataType>bin.base64</dataType>"), std::string::npos);
  const std::string volume = openhome_scpd("Volume");
  for (const char* a : {"VolumeInc", "VolumeDec", "BalanceInc", "BalanceDec", "FadeInc", "FadeDec"})
    EXPECT_NE(volume.find(std::string("<action><name>") + a + "</name><argumentList></argumentList></action>"),
              std::string::npos)
        << a;
  EXPECT_EQ(openhome_scpd("AVTransport"), "");
  EXPECT_EQ(openhome_scpd("playlist"), "");
  EXPECT_EQ(openhome_scpd("Playlist"), playlist);  // the same for every request
}

// Every action of every description is one its handler knows: none answers
// 401 (the arguments may still be refused otherwise).
TEST_F(OpenHome, EveryDescribedActionIsHandled) {
  // One entry with id 1 must exist, so that the requests for Id 1 below have something to find.
  fill({"http://h/a"});
  for (const std::string& service : openhome_service_names()) {
    const std::string x = openhome_scpd(service);
    for (size_t p = x.find("<action><name>"); p != std::string::npos; p = x.find("<action><name>", p + 1)) {
      size_t start = p + 14;
      std::string action = x.substr(start, x.find('<', start) - start);
      // One body serves all actions, since each handler picks the arguments it knows and ignores
      // the rest. The actions run in the order of the description and change the playlist as they
      // go, so later ones may find the entry gone after DeleteAll. Only 401 fails: an accepted
      // action returns 0, and a refusal with another code still shows that the handler knows the
      // name.
      EXPECT_NE(fault(service, action, "<Value>1</Value><Id>1</Id><Index>0</Index><Uri>http://h/b</Uri>"), 401)
          << service << "#" << action;
    }
  }
}

}  // namespace
