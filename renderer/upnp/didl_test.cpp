/*
 * Checks the DIDL-Lite reader, writer, text cleaners, protocolInfo helpers and duration format
 * against fixed expected results. Much of it is table-driven: a row holds an input and the wanted
 * output, and a loop calls the function and reports the row on a mismatch. The builder is compared
 * as exact text, then fed back through the parser to show that the two agree. Only the log test
 * touches state outside its own function: it turns logging on and must turn it off again.
 */
#include "renderer/upnp/didl.h"

#include <gtest/gtest.h>

#include <string>

#include "common/log.h"

namespace {

// Leaves the item element open, so that a row only writes the children it is about and kTail
// closes both item and root. The dc and upnp prefixes declared here are the ones the scanner looks
// for.
const std::string kHead =
    "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"><item id=\"7\" parentID=\"3\">";
const std::string kTail = "</item></DIDL-Lite>";

// The wanted TrackMeta is written by position: title, artist, album, albumArtUri, uri, mimeType,
// hasDuration, durationSec. The first six are all texts, so a changed field order in TrackMeta
// would still compile and compare the wrong values.
struct ParseCase {
  const char* name;
  std::string metadata;
  std::string uri;
  TrackMeta want;
};

TEST(DidlParse, Table) {
  // The title expected from this URI is "Caf%C3%A9%20Song.flac": the part after the last slash,
  // cut at the "?", with the percent escapes left as they are. The uri field still keeps the whole
  // text, query included.
  const std::string uri = "http://10.0.0.2:9400/track/Caf%C3%A9%20Song.flac?sid=5";
  // Duration "0:03:25.500" gives 3 * 60 + 25 = 205, the fraction being dropped. The matching res
  // holds "&amp;" where the URI has "&", so the match only works on unescaped text. An empty
  // duration counts as absent, while "abc" counts as present with value 0. Literals such as "\x0c"
  // "B" are split because a hex escape swallows every hex digit that follows it, and B is one.
  const ParseCase cases[] = {
      {"empty metadata: percent-encoded file name without query",
       "",
       uri,
       {"Caf%C3%A9%20Song.flac", "", "", "", uri, "", false, 0}},
      {"uri ending in slash: whole uri", "", "http://h/dir/", {"http://h/dir/", "", "", "", "http://h/dir/", "", false, 0}},
      {"uri without slash", "", "track.mp3", {"track.mp3", "", "", "", "track.mp3", "", false, 0}},
      {"full item",
       kHead +
           "<dc:title>A &amp; B</dc:title><upnp:artist>Art</upnp:artist><upnp:album>Alb</upnp:album>"
           "<upnp:albumArtURI>http://h/c.jpg?a=1&amp;b=2</upnp:albumArtURI>"
           "<res protocolInfo=\"http-get:*:audio/flac:*\" duration=\"0:03:25.500\">http://h/a.flac</res>" +
           kTail,
       "http://h/a.flac",
       {"A & B", "Art", "Alb", "http://h/c.jpg?a=1&b=2", "http://h/a.flac", "audio/flac", true, 205}},
      {"creator when artist is missing",
       kHead + "<dc:title>T</dc:title><dc:creator>Cre</dc:creator>" + kTail,
       "u",
       {"T", "Cre", "", "", "u", "", false, 0}},
      {"creator when artist is empty",
       kHead + "<dc:title>T</dc:title><upnp:artist></upnp:artist><dc:creator>Cre</dc:creator>" + kTail,
       "u",
       {"T", "Cre", "", "", "u", "", false, 0}},
      {"star mime type is empty",
       kHead + "<dc:title>T</dc:title><res protocolInfo=\"http-get:*:*:*\">u</res>" + kTail,
       "u",
       {"T", "", "", "", "u", "", false, 0}},
      {"fewer than two colons",
       kHead + "<dc:title>T</dc:title><res protocolInfo=\"http-get:audio\">u</res>" + kTail,
       "u",
       {"T", "", "", "", "u", "", false, 0}},
      {"empty duration leaves hasDuration false",
       kHead + "<dc:title>T</dc:title><res duration=\"\" protocolInfo=\"http-get:*:audio/mpeg:*\">u</res>" + kTail,
       "u",
       {"T", "", "", "", "u", "audio/mpeg", false, 0}},
      {"unreadable duration is 0 but present",
       kHead + "<dc:title>T</dc:title><res duration=\"abc\">u</res>" + kTail,
       "u",
       {"T", "", "", "", "u", "", true, 0}},
      {"res matching the uri wins",
       kHead +
           "<dc:title>T</dc:title><res protocolInfo=\"http-get:*:audio/mpeg:*\" duration=\"0:01:00\">http://h/a.mp3</res>"
           "<res protocolInfo=\"http-get:*:audio/flac:*\" duration=\"0:02:00\">http://h/a.flac?x=1&amp;y=2</res>" +
           kTail,
       "http://h/a.flac?x=1&y=2",
       {"T", "", "", "", "http://h/a.flac?x=1&y=2", "audio/flac", true, 120}},
      {"first res when none matches",
       kHead +
           "<dc:title>T</dc:title><res protocolInfo=\"http-get:*:audio/mpeg:*\">http://h/a.mp3</res>"
           "<res protocolInfo=\"http-get:*:audio/flac:*\">http://h/b.flac</res>" +
           kTail,
       "http://h/other",
       {"T", "", "", "", "http://h/other", "audio/mpeg", false, 0}},
      {"resource element name is not res",
       kHead + "<dc:title>T</dc:title><resource protocolInfo=\"http-get:*:audio/x:*\">u</resource>" + kTail,
       "u",
       {"T", "", "", "", "u", "", false, 0}},
      {"self-closing res counts as first",
       kHead + "<dc:title>T</dc:title><res protocolInfo=\"http-get:*:audio/ogg:*\"/>" + kTail,
       "u",
       {"T", "", "", "", "u", "audio/ogg", false, 0}},
      {"characters XML forbids are left out, raw or as references",
       kHead + "<dc:title>\x01\x02\x1b]0;evil\x07 &#1;&#x1b;ok</dc:title><upnp:artist>A\x0b\x0c" "B</upnp:artist>"
               "<upnp:album>&#xFFFE;\xef\xbf\xbf" "C</upnp:album><res protocolInfo=\"http-get:*:audio/fl\x08" "ac:*\">u</res>" +
           kTail,
       "u",
       {"]0;evil ok", "AB", "C", "", "u", "audio/flac", false, 0}},
      {"other namespace prefixes give the filename title",
       "<DIDL-Lite><item><d:title>T</d:title></item></DIDL-Lite>",
       "http://h/x.wav",
       {"x.wav", "", "", "", "http://h/x.wav", "", false, 0}},
  };
  // EXPECT_EQ goes on after a failure, so one run shows every wrong field of every row, with the
  // row's name beside it.
  for (const ParseCase& c : cases) {
    TrackMeta got = didl_parse(c.metadata, c.uri);
    EXPECT_EQ(got.title, c.want.title) << c.name;
    EXPECT_EQ(got.artist, c.want.artist) << c.name;
    EXPECT_EQ(got.album, c.want.album) << c.name;
    EXPECT_EQ(got.albumArtUri, c.want.albumArtUri) << c.name;
    EXPECT_EQ(got.uri, c.want.uri) << c.name;
    EXPECT_EQ(got.mimeType, c.want.mimeType) << c.name;
    EXPECT_EQ(got.hasDuration, c.want.hasDuration) << c.name;
    EXPECT_EQ(got.durationSec, c.want.durationSec) << c.name;
  }
}

// What XML 1.0 can carry: control points parse every answer and event that
// repeats a title, and one character they cannot take spoils all of it.
TEST(DidlClean, TextAndMarkup) {
  // One input with two results: text for didl_clean_text and markup for didl_clean_markup. They
  // differ only in the row whose character references name forbidden characters.
  struct Case {
    std::string in, text, markup;
  };
  // The row with a NUL passes its length, 11, because a plain literal would end after "a".
  // Malformed bytes are replaced one by one: C0 AF E0 80 AF becomes five U+FFFD, not two. An
  // encoded surrogate is removed without a replacement. Among the references, 65535 is U+FFFF and
  // 1114112 is 0x110000, one past the last code point; 99999999999 does not fit 32 bits and must
  // still be recognised as out of range. Incomplete references such as "&#;" or "&#12a;" stay as
  // they are, and so does "&amp;#1;", whose ampersand is escaped.
  const Case cases[] = {
      {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5 \t\r\n", "plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5 \t\r\n",
       "plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5 \t\r\n"},
      {std::string("a\0b\x01\x08\x0b\x0c\x0e\x1f" "c\x7f", 11), "abc\x7f", "abc\x7f"},  // DEL is allowed
      {"\xed\xa0\x80\xed\xbf\xbf", "", ""},                         // surrogates
      {"\xef\xbf\xbe\xef\xbf\xbf\xef\xbf\xbd", "\xef\xbf\xbd", "\xef\xbf\xbd"},  // U+FFFE, U+FFFF go; U+FFFD stays
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong forms
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // beyond U+10FFFF
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"&#1;&#x1B;&#X1b;&#0;&#xD800;&#xFFFE;&#65535;&#1114112;&#99999999999;", "&#1;&#x1B;&#X1b;&#0;&#xD800;&#xFFFE;&#65535;&#1114112;&#99999999999;", ""},
      {"&#9;&#10;&#13;&#233;&#xe9;&#x1F3B5;&#32;", "&#9;&#10;&#13;&#233;&#xe9;&#x1F3B5;&#32;",
       "&#9;&#10;&#13;&#233;&#xe9;&#x1F3B5;&#32;"},
      {"&amp;#1; &# &#; &#x; &#12a; &#1", "&amp;#1; &# &#; &#x; &#12a; &#1", "&amp;#1; &# &#; &#x; &#12a; &#1"},
      {"", "", ""},
  };
  // Both functions get the same input, so a change to one that should have been made to the other
  // shows up in the same row.
  for (const Case& c : cases) {
    EXPECT_EQ(didl_clean_text(c.in), c.text) << c.in;
    EXPECT_EQ(didl_clean_markup(c.in), c.markup) << c.in;
  }
}

// A track without metadata is still playable, so the parser only leaves a log line naming the URI
// and the fallback it used.
TEST(DidlParse, MissingTitleLogsOnce) {
  log_configure(false, true);
  // Capturing has to begin before the parse and end before the checks, as the message goes to
  // standard error and reading it back also stops the capture.
  testing::internal::CaptureStderr();
  didl_parse("", "http://h/a.flac");
  std::string err = testing::internal::GetCapturedStderr();
  // Logging is global, so it is switched off before the checks; a failing check then cannot leave
  // it on for later tests.
  log_configure(false, false);
  EXPECT_NE(err.find("[didl] no/minimal metadata for http://h/a.flac -- using filename-derived title"),
            std::string::npos)
      << err;
  // Searches again from one character past the first hit. Without a first hit npos + 1 wraps to 0
  // and this check passes by itself, which is why the check above has to come with it.
  EXPECT_EQ(err.find("no/minimal", err.find("no/minimal") + 1), std::string::npos);
}

// Compares the whole document, so element order, the doubled artist and creator, and the fixed
// item attributes are all part of what is kept stable. Any change to the builder's output has to
// be repeated here.
TEST(DidlBuild, FullDocument) {
  // The apostrophe stays as it is in element text, while "&", "<" and ">" are escaped. The 205.4
  // seconds round to 205, which is 3 * 60 + 25 and so "0:03:25".
  TrackMeta m{"Tom's <Song> & more", "Art", "Alb", "http://h/c.jpg?a=1&b=2", "http://h/a.flac?x=1&y=2",
              "audio/flac", true, 205.4};
  EXPECT_EQ(didl_build(m),
            "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">"
            "<item id=\"1\" parentID=\"0\" restricted=\"1\">"
            "<dc:title>Tom's &lt;Song&gt; &amp; more</dc:title>"
            "<upnp:artist>Art</upnp:artist><dc:creator>Art</dc:creator>"
            "<upnp:album>Alb</upnp:album>"
            "<upnp:albumArtURI>http://h/c.jpg?a=1&amp;b=2</upnp:albumArtURI>"
            "<res protocolInfo=\"http-get:*:audio/flac:DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000\""
            " duration=\"0:03:25\">http://h/a.flac?x=1&amp;y=2</res>"
            "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item></DIDL-Lite>");
}

// Starts with a title alone and adds one field at a time, so each step shows which part of the
// document depends on which field.
TEST(DidlBuild, OptionalParts) {
  TrackMeta bare;
  bare.title = "T";
  std::string doc = didl_build(bare);
  EXPECT_EQ(doc.find("upnp:artist"), std::string::npos);
  EXPECT_EQ(doc.find("upnp:album"), std::string::npos);
  EXPECT_EQ(doc.find("<res"), std::string::npos);
  // The title directly followed by the class proves that nothing at all is written between them,
  // not even empty elements.
  EXPECT_NE(doc.find("<dc:title>T</dc:title><upnp:class>"), std::string::npos);

  // No MIME type is set here, so audio/mpeg and the MP3 profile can only come from the extension.
  bare.uri = "http://h/a.mp3";
  doc = didl_build(bare);
  EXPECT_NE(doc.find("<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;"), std::string::npos);
  EXPECT_EQ(doc.find("duration="), std::string::npos);

  // The flag alone decides whether the attribute is written: durationSec is untouched and still
  // appears, as "0:00:00".
  bare.hasDuration = true;
  EXPECT_NE(didl_build(bare).find(" duration=\"0:00:00\">"), std::string::npos);

  // No metadata and metadata without a title both give an empty text rather than a document with
  // an empty item.
  EXPECT_EQ(didl_build(std::nullopt), "");
  EXPECT_EQ(didl_build(TrackMeta{}), "");
}

// The ampersand in the title has to be escaped once on the way out and unescaped once on the way
// back. The duration is a whole number on purpose: 61 becomes "0:01:01" and returns as 61, whereas
// a fraction would be lost to rounding.
TEST(DidlBuild, RoundTripThroughParse) {
  TrackMeta m{"T & U", "A", "L", "http://h/c.jpg", "http://h/a.flac", "audio/flac", true, 61};
  TrackMeta back = didl_parse(didl_build(m), m.uri);
  EXPECT_EQ(back.title, m.title);
  EXPECT_EQ(back.artist, m.artist);
  EXPECT_EQ(back.album, m.album);
  EXPECT_EQ(back.albumArtUri, m.albumArtUri);
  EXPECT_EQ(back.mimeType, m.mimeType);
  EXPECT_TRUE(back.hasDuration);
  EXPECT_EQ(back.durationSec, 61);
}

TEST(ProtocolInfo, ForUri) {
  struct Case {
    const char* uri;
    const char* mime;
    const char* want;
  };
  // The ending shared by all rows. A row's want therefore holds only the MIME type, the colon and,
  // for MP3, the profile name that comes before it.
  const std::string flags = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
  const Case cases[] = {
      {"http://h/Song.MP3?x=y.flac", "", "audio/mpeg:DLNA.ORG_PN=MP3;"},
      {"http://h/a.flac", "audio/x-flac", "audio/x-flac:"},
      {"http://h/a.flac", "", "audio/flac:"},
      {"http://h/a.wav", "", "audio/wav:"},
      {"http://h/a.AIF", "", "audio/x-aiff:"},
      {"http://h/a.aiff", "", "audio/x-aiff:"},
      {"http://h/a.m4a", "", "audio/mp4:"},
      {"http://h/a.aac", "", "audio/aac:"},
      {"http://h/a.ogg", "", "audio/ogg:"},
      {"http://h/a.dsf", "", "audio/x-dsd:"},
      {"http://h/a.dff", "", "audio/x-dsd:"},
      {"http://h/stream", "", "audio/*:"},
      {"http://h.example/stream", "", "audio/*:"},
      {"http://h/a.wma", "audio/mpeg", "audio/mpeg:DLNA.ORG_PN=MP3;"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(protocol_info_for(c.uri, c.mime), std::string("http-get:*:") + c.want + flags) << c.uri;
}

// Two colons are enough, so a missing fourth field does no harm. The field is returned exactly as
// sent, with its blanks and capitals, and callers that compare it must allow for that.
TEST(ProtocolInfo, Mime) {
  EXPECT_EQ(protocol_info_mime("http-get:*:audio/flac:*"), "audio/flac");
  EXPECT_EQ(protocol_info_mime("http-get:*:audio/flac"), "audio/flac");
  EXPECT_EQ(protocol_info_mime("http-get:*:*:*"), "");
  EXPECT_EQ(protocol_info_mime("http-get:*"), "");
  EXPECT_EQ(protocol_info_mime(""), "");
  EXPECT_EQ(protocol_info_mime("a:b: Audio/X :c"), " Audio/X ");
}

// Rounding comes before the split into fields: 59.5 becomes 60 and carries over to "0:01:00"
// instead of showing 60 seconds. 3725.2 becomes 3725, which is 3600 + 2 * 60 + 5. Hours do not
// wrap at a day, so 86399.6 gives "24:00:00".
TEST(FormatDuration, Table) {
  struct Case {
    double seconds;
    const char* want;
  };
  const Case cases[] = {{0, "0:00:00"},       {59.5, "0:01:00"},   {59.4, "0:00:59"},  {3725.2, "1:02:05"},
                        {-5, "0:00:00"},      {360000, "100:00:00"}, {0.49, "0:00:00"}, {86399.6, "24:00:00"}};
  for (const Case& c : cases) EXPECT_EQ(format_duration(c.seconds), c.want) << c.seconds;
}

}  // namespace
