// The OpenHome Playlist service: ids and tokens, Insert and the deletions,
// reading, the next-track choice, and what the playback actions ask of the
// engine.

#include "renderer/upnp/playlist.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "renderer/upnp/connection_manager.h"
#include "renderer/upnp/front_test_support.h"
#include "renderer/upnp/playlist_test_support.h"

namespace {

using openhome_test::OpenHomeTest;
using upnp_test::LogCapture;

const bool kEnvironment = (upnp_test::register_environment(), true);

// Play takes the MIME type and the duration for the engine from the res element and the title for
// the log from dc:title, so the tests below depend on these exact values. The escaped ampersand
// checks that the title is unescaped once before it is logged.
const char* const kFlacMeta =
    "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item><dc:title>Song &amp; Dance</dc:title>"
    "<res protocolInfo=\"http-get:*:audio/flac:*\" duration=\"0:03:20.500\">http://h/a.flac</res></item></DIDL-Lite>";

class Playlist : public OpenHomeTest {};

// ---------------------------------------------------------------------------
// Ids, tokens and IdArray

TEST_F(Playlist, IdArrayIsBigEndianIdsInBase64) {
  // Each id becomes four bytes, high byte first, and the whole run is encoded at once. One id is 4
  // bytes and ends in two padding signs, two ids are 8 bytes and end in one, three ids are 12
  // bytes and need none. The id 0x01020304 would show a wrong byte order, and the last case gives
  // bytes that need the slash of the standard Base64 alphabet.
  struct Case {
    std::vector<uint32_t> ids;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{1}, "AAAAAQ=="},
      {{1, 2}, "AAAAAQAAAAI="},
      {{1, 2, 3}, "AAAAAQAAAAIAAAAD"},
      {{0x01020304u}, "AQIDBA=="},
      {{0xFFFFFFFFu, 0xFBEF0000u}, "//////vvAAA="},
  };
  for (const Case& c : cases) {
    // The record is changed and encoded directly here, not through an action, so the test has to
    // hold the playlist mutex itself.
    std::lock_guard<std::mutex> lock(playlist_mutex());
    playlist_record().entries.clear();
    for (uint32_t id : c.ids) playlist_record().entries.push_back({id, "http://h/" + std::to_string(id), ""});
    EXPECT_EQ(playlist_id_array(), c.text);
  }
}

TEST_F(Playlist, TokenGrowsWithEveryChangeOfTheIdList) {
  // An empty playlist starts at token 1, so the numbers below are 1 plus the changes made so far.
  EXPECT_EQ(act("IdArray"), soap_args({{"Token", "1"}, {"Array", ""}}));
  uint32_t a = insert(0, "http://h/a");
  uint32_t b = insert(a, "http://h/b");
  EXPECT_EQ(act("IdArray").at("Token"), "3");
  act("DeleteId", {{"Value", std::to_string(b)}});
  EXPECT_EQ(act("IdArray").at("Token"), "4");
  act("DeleteAll");
  act("DeleteAll");  // also when already empty
  // Two more changes after token 4: the second DeleteAll counts although it removed nothing.
  EXPECT_EQ(act("IdArray").at("Token"), "6");
  // Reads, refusals and settings leave it alone.
  EXPECT_EQ(fault_of("Read", {{"Id", "1"}}), 800);
  EXPECT_EQ(fault_of("DeleteId", {{"Value", "99"}}), 800);
  act("SetRepeat", {{"Value", "true"}});
  EXPECT_EQ(act("IdArray").at("Token"), "6");

  // The answer tells whether the caller's token differs from the present one, so a control point
  // can poll cheaply and fetch the array again when it has to.
  EXPECT_EQ(act("IdArrayChanged", {{"Token", "6"}}).at("Value"), "false");
  EXPECT_EQ(act("IdArrayChanged", {{"Token", "5"}}).at("Value"), "true");
  EXPECT_EQ(act("IdArrayChanged").at("Value"), "true");  // missing reads as 0
}

TEST_F(Playlist, IdsAreNeverReused) {
  std::vector<uint32_t> first = fill({"http://h/a", "http://h/b"});
  EXPECT_EQ(first, (std::vector<uint32_t>{1, 2}));
  act("DeleteAll");
  // DeleteAll leaves nextId alone. A control point that still holds id 1 or 2 is told that the id
  // is not found instead of reaching a different track.
  EXPECT_EQ(insert(0, "http://h/c"), 3u);
  act("DeleteId", {{"Value", "3"}});
  EXPECT_EQ(insert(0, "http://h/d"), 4u);
}

// ---------------------------------------------------------------------------
// Insert

TEST_F(Playlist, InsertPlacesAfterTheGivenId) {
  struct Case {
    const char* name;
    uint32_t after;
    std::vector<uint32_t> order;
  } cases[] = {
      {"after 0 goes first", 0, {3, 1, 2}},
      {"after the last goes last", 2, {1, 2, 3}},
      {"after the first goes second", 1, {1, 3, 2}},
  };
  for (const Case& c : cases) {
    {
      // Each case starts again from the same two entries. nextId has to be set along with them,
      // above both ids, so that the inserted entry is always 3.
      std::lock_guard<std::mutex> lock(playlist_mutex());
      playlist_record().entries = {{1, "http://h/a", ""}, {2, "http://h/b", ""}};
      playlist_record().nextId = 3;
    }
    EXPECT_EQ(insert(c.after, "http://h/new"), 3u) << c.name;
    EXPECT_EQ(ids(), c.order) << c.name;
  }
}

TEST_F(Playlist, InsertRefusals) {
  fill({"http://h/a"});
  const uint32_t next_before = record().nextId;
  // The text of the fault is checked as well as its code, which fault_of() does not give, so the
  // exception is caught by hand.
  try {
    act("Insert", {{"AfterId", "77"}, {"Uri", "http://h/x"}});
    FAIL() << "no fault";
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.code, 800);
    EXPECT_STREQ(f.what(), "Id not found");
  }
  EXPECT_EQ(record().nextId, next_before);  // a missing AfterId uses up no id

  try {
    act("Insert", {{"AfterId", "0"}, {"Uri", ""}});
    FAIL() << "no fault";
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.code, 402);
    EXPECT_STREQ(f.what(), "Missing Uri");
  }
  EXPECT_EQ(fault_of("Insert", {{"AfterId", "0"}}), 402);  // no Uri at all
  // The refused empty Uris used up their ids; the list is unchanged.
  EXPECT_EQ(insert(0, "http://h/b"), next_before + 2);
  EXPECT_EQ(record().entries.size(), 2u);
}

TEST_F(Playlist, InsertRefusesHostileUris) {
  fill({"http://h/a"});
  // Control characters are refused both raw and percent-encoded. The last Uri is one character too
  // long: the prefix has 9 characters, and 9 plus kEngineUriMax - 8 makes kEngineUriMax + 1.
  const std::string cases[] = {
      "http://h/b\r\nX-Injected: 1", "http://h/b\t", "http://h/b%0D%0A", "http://h/b?x=%7F",
      "http://h/" + std::string(kEngineUriMax - 8, 'x'),
  };
  for (const std::string& uri : cases) EXPECT_EQ(fault_of("Insert", {{"AfterId", "0"}, {"Uri", uri}}), 402) << uri;
  EXPECT_EQ(record().entries.size(), 1u);
  // The same prefix with one character less is exactly kEngineUriMax long and is still accepted.
  EXPECT_EQ(insert(0, "http://h/" + std::string(kEngineUriMax - 9, 'x')) != 0, true);
}

// One control point's title with control characters must not make the list
// unreadable for every other: what XML forbids is left out before storing.
TEST_F(Playlist, InsertLeavesOutWhatXmlForbids) {
  // The title mixes raw control bytes, numeric references to characters XML forbids, and bytes
  // that are not valid UTF-8, because each kind needs its own treatment.
  const std::string evil = "<DIDL-Lite><item><dc:title>\x01\x02\x1b]0;evil\x07 &#1;&#x1b;&#xD800;\xff\xed\xa0\x80"
                           "</dc:title></item></DIDL-Lite>";
  LogCapture log;
  const uint32_t a = insert(0, "http://h/a", evil);
  insert(a, "http://h/b", kFlacMeta);
  // The raw control bytes and the forbidden references are gone, ordinary text such as the bracket
  // and the space stays, and the run of invalid bytes ends up as one U+FFFD (ef bf bd).
  EXPECT_EQ(act("Read", {{"Id", std::to_string(a)}}).at("Metadata"),
            "<DIDL-Lite><item><dc:title>]0;evil \xef\xbf\xbd</dc:title></item></DIDL-Lite>");
  // ReadList puts the metadata of several entries into one document, so a single bad character in
  // one entry would spoil the answer for the others too.
  const std::string list = act("ReadList", {{"IdList", "1 2"}}).at("TrackList");
  EXPECT_EQ(front_test::xml_problem(list), "") << list;
  EXPECT_EQ(front_test::xml_problem(record().entries[0].metadata), "");
  EXPECT_EQ(record().entries[1].metadata, kFlacMeta);  // nothing to leave out
  EXPECT_NE(log.text().find("Insert: characters that XML does not allow were left out of the metadata"),
            std::string::npos);

  // A URI is an address: it is refused rather than changed.
  for (const std::string& uri : {std::string("http://h/\xff"), std::string("http://h/\xed\xa0\x80"),
                                 std::string("http://h/\xef\xbf\xbe"), std::string("http://h/\xc0\xaf")})
    EXPECT_EQ(fault_of("Insert", {{"AfterId", "0"}, {"Uri", uri}}), 402) << uri;
  EXPECT_EQ(record().entries.size(), 2u);
}

// Local files only as the media server offers them, and no loopback service:
// refused as not found, whether the file exists or not, with no path logged.
TEST_F(Playlist, InsertRefusesSourcesTheRendererDoesNotPlay) {
  const std::string music = upnp_test::media_server_with_music();
  // Cutting off the last path component gives the folder that holds the music folder; the private
  // folder used below lies beside the music, not inside it.
  const std::string data = music.substr(0, music.rfind('/'));
  LogCapture log;
  // The list pairs a file path with one that is not expected to exist, and writes loopback as an
  // address, as a name and as one decimal number: 127 * 16777216 + 1 is 2130706433.
  const std::vector<std::string> refused = {"file:///etc/shadow", "file:///etc/nothing-here",
                                            "file://" + data + "/private/secret.flac", "http://127.0.0.1:6379/",
                                            "http://localhost/x.flac", "http://2130706433/x.flac"};
  for (const std::string& uri : refused) {
    try {
      act("Insert", {{"AfterId", "0"}, {"Uri", uri}});
      // ADD_FAILURE records the problem and goes on, so the remaining addresses are still tried;
      // FAIL would leave the test here.
      ADD_FAILURE() << uri << " was taken";
    } catch (const SoapFault& f) {
      EXPECT_EQ(f.code, 716) << uri;
      EXPECT_STREQ(f.what(), "Resource not found");
    }
  }
  // The log is read once after the loop, so it covers the refusals of the whole list.
  const std::string text = log.text();
  EXPECT_EQ(text.find("shadow"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_TRUE(record().entries.empty());
  EXPECT_NE(insert(0, "file://" + music + "/a.flac"), 0u);
  // Loopback as such is not ruled out: an address of the media server's own form, with its port
  // and media path, is accepted.
  EXPECT_NE(insert(0, "http://127.0.0.1:9400/media/00000000000000a1.flac"), 0u);
  EXPECT_EQ(record().entries.size(), 2u);
}

// An entry kept from before (or whose file left the media server's folders
// since) is asked about again when it would start: it is not handed to the
// engine, neither as the current track nor as the gapless next one.
TEST_F(Playlist, EntriesAreCheckedAgainWhenTheyWouldPlay) {
  const std::string music = upnp_test::media_server_with_music();
  // The path begins with the music folder but climbs out of it again, so comparing the beginning
  // of the string would not be enough to refuse it.
  const std::string kept = "file://" + music + "/../private/secret.flac";
  {
    // The entries go straight into the record because Insert would refuse this path, which stands
    // for a list that was filled under other conditions.
    std::lock_guard<std::mutex> lock(playlist_mutex());
    OpenHomePlaylist& p = playlist_record();
    p.entries = {{1, kept, ""}, {2, "http://h/b", ""}, {3, kept, ""}};
    p.nextId = 4;
  }
  calls();
  // With no current entry Play picks entry 1. The refusal comes before any engine call and before
  // the playlist becomes the source, so whatever was playing is left undisturbed.
  EXPECT_EQ(fault_of("Play"), 716);
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(record().isSource);
  EXPECT_EQ(fault_of("SeekId", {{"Value", "3"}}), 716);
  EXPECT_TRUE(calls().empty());
  // The second entry plays; the third is not queued after it.
  act("SeekId", {{"Value", "2"}});
  // No set_next follows play: entry 3 is the next choice but fails the check, and the queue stays
  // empty instead of the start of entry 2 failing.
  EXPECT_EQ(calls(), (std::vector<std::string>{"set_next ||0", "set_current http://h/b||0", "play"}));
  EXPECT_EQ(record().queuedNextId, 0u);
  // Next chooses entry 3 as well, but here the refusal is reported to the caller, and entry 2
  // stays current.
  EXPECT_EQ(fault_of("Next"), 716);
  EXPECT_EQ(record().currentId, 2u);
}

TEST_F(Playlist, InsertKeepsTheSavedFileWithinTheLoadersLimit) {
  // The limit is shared by the whole program, so a destructor puts it back, also when FAIL leaves
  // the test early. It is declared before the last lock_guard and therefore runs after that lock
  // has been released.
  struct Limit {
    ~Limit() { playlist_file_limit_set(0); }
  } restore;
  fill({"http://h/a"});
  // Each less-than sign takes four characters once escaped, so a limit checked against the
  // unescaped size would be wrong by a factor of four.
  const std::string meta(1000, '<');  // escaped: 4000 bytes in the file
  size_t before;
  {
    std::lock_guard<std::mutex> lock(playlist_mutex());
    before = playlist_xml().size();
    // The size is worked out separately from the text, and Insert's limit is only as good as that
    // sum, so the two are compared before and after the inserts.
    EXPECT_EQ(playlist_xml_size(nullptr), before);
  }
  // This leaves room for 12300 bytes. One entry takes 4000 bytes of metadata plus its id, Uri and
  // tags, for which 100 bytes are allowed, so three fit and a fourth cannot.
  playlist_file_limit_set(before + 3 * 4100);
  int accepted = 0;
  // The loop ends at the first fault. The bound of 10 keeps it finite if the limit is not applied.
  for (int i = 0; i < 10 && fault_of("Insert", {{"AfterId", "0"}, {"Uri", "http://h/m"}, {"Metadata", meta}}) == 0; ++i)
    ++accepted;
  EXPECT_EQ(accepted, 3);
  try {
    act("Insert", {{"AfterId", "0"}, {"Uri", "http://h/m"}, {"Metadata", meta}});
    FAIL() << "no fault";
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.code, 801);
  }
  std::lock_guard<std::mutex> lock(playlist_mutex());
  EXPECT_LE(playlist_xml().size(), playlist_file_limit());
  EXPECT_EQ(playlist_xml_size(nullptr), playlist_xml().size());
  // One entry from fill() and the three accepted ones; the refused inserts left nothing behind.
  EXPECT_EQ(playlist_record().entries.size(), 4u);
}

TEST_F(Playlist, InsertChangesNoPlaybackAndPostsAChange) {
  fill({"http://h/a", "http://h/b"});
  EXPECT_TRUE(calls().empty());
  OpenHomePlaylist p = record();
  EXPECT_EQ(p.currentId, 0u);
  EXPECT_FALSE(p.isSource);
  // One post for each of the two inserts, with the same flag that the deletions and the release of
  // the source post.
  EXPECT_EQ(posts(), (std::vector<uint32_t>{1024, 1024}));
}

TEST_F(Playlist, TheThousandAndFirstInsertIsRefused) {
  uint32_t after = 0;
  // Each entry goes after the one before it, so the list ends up in id order and the first entry
  // has id 1, which is deleted below.
  for (size_t i = 0; i < kPlaylistTracksMax; ++i) after = insert(after, "http://h/t" + std::to_string(i));
  const uint32_t next_before = record().nextId;
  try {
    act("Insert", {{"AfterId", "0"}, {"Uri", "http://h/over"}});
    FAIL() << "no fault";
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.code, 801);
    EXPECT_STREQ(f.what(), "Playlist full");
  }
  EXPECT_EQ(record().entries.size(), kPlaylistTracksMax);
  // A full playlist is noticed before an id is drawn, unlike an empty Uri, which uses one up.
  EXPECT_EQ(record().nextId, next_before);
  act("DeleteId", {{"Value", "1"}});
  // One deletion makes room for exactly one entry, and its id continues the count instead of
  // taking over the freed 1.
  EXPECT_EQ(insert(0, "http://h/fits"), next_before);
}

// ---------------------------------------------------------------------------
// Read and ReadList

TEST_F(Playlist, ReadAnswersTheEntryAsStored) {
  uint32_t id = insert(0, "http://h/a?x=1&y=2", kFlacMeta);
  EXPECT_EQ(act("Read", {{"Id", std::to_string(id)}}),
            soap_args({{"Uri", "http://h/a?x=1&y=2"}, {"Metadata", kFlacMeta}}));
  EXPECT_EQ(fault_of("Read", {{"Id", "99"}}), 800);
  EXPECT_EQ(fault_of("Read"), 800);  // a missing Id reads as 0, never in the list
}

TEST_F(Playlist, ReadListSkipsMissingIdsAndEscapes) {
  uint32_t a = insert(0, "http://h/a?x=1&y=2", "<d>&amp;</d>");
  uint32_t b = insert(a, "http://h/b");
  insert(b, "http://h/c");
  // The stored text is escaped once more for the list, so an ampersand that was already escaped in
  // the metadata gains a second level. The control point undoes one level and has the metadata as
  // it was inserted.
  const std::string ea = "<Entry><Id>1</Id><Uri>http://h/a?x=1&amp;y=2</Uri><Metadata>&lt;d&gt;&amp;amp;&lt;/d&gt;"
                         "</Metadata></Entry>";
  // An entry without metadata still gets an empty Metadata element.
  const std::string eb = "<Entry><Id>2</Id><Uri>http://h/b</Uri><Metadata></Metadata></Entry>";
  const std::string ec = "<Entry><Id>3</Id><Uri>http://h/c</Uri><Metadata></Metadata></Entry>";
  // The answer follows the order of the request and repeats an entry as often as it is asked for.
  // The word 7,8 is read as 7, which is not in the list, and abc gives no id at all, yet the words
  // after it are still read.
  struct Case {
    const char* list;
    std::string entries;
  } cases[] = {
      {"3 1 3 99", ec + ea + ec},
      {"  2\t3\n1 ", eb + ec + ea},
      {"7,8", ""},
      {"2,3", eb},  // a word reads as far as its digits go
      {"", ""},
      {"abc 1", ea},
  };
  for (const Case& k : cases)
    EXPECT_EQ(act("ReadList", {{"IdList", k.list}}).at("TrackList"), "<TrackList>" + k.entries + "</TrackList>")
        << k.list;
}

TEST_F(Playlist, ReadListOfMoreIdsThanTracksMaxIsRefused) {
  // Long metadata makes each repeat costly, which is what the limit on the number of ids keeps in
  // bounds.
  insert(0, "http://h/a", std::string(1000, 'm'));
  std::string list;
  // Each id is followed by a space, so the text appended below becomes a word of its own, number
  // 1001, and does not run into the last id.
  for (size_t i = 0; i < kPlaylistTracksMax; ++i) list += "1 ";
  // As many ids as the list can hold, repeats included, are answered.
  const size_t empty = std::string("<TrackList></TrackList>").size();
  // Taking the empty wrapper off leaves the size of one entry, from which the expected size for a
  // full request can be worked out without building the text.
  const size_t one = act("ReadList", {{"IdList", "1"}}).at("TrackList").size() - empty;
  EXPECT_EQ(act("ReadList", {{"IdList", list}}).at("TrackList").size(), empty + kPlaylistTracksMax * one);
  EXPECT_EQ(fault_of("ReadList", {{"IdList", list + "1"}}), 801);
  // The id 99 is not in the list, but it still counts: the limit is on the ids asked for, not on
  // the entries found.
  EXPECT_EQ(fault_of("ReadList", {{"IdList", list + "99"}}), 801);
}

// ---------------------------------------------------------------------------
// Next-track choice

TEST_F(Playlist, ChooseNextInOrderAndWithRepeat) {
  fill({"http://h/a", "http://h/b", "http://h/c"});  // 1 2 3
  // A from of 0 means no current entry, and 42 is an id that is not in the list; both lead to the
  // first entry. The result 0 means that nothing follows, which without repeat is the case after
  // entry 3.
  struct Case {
    bool repeat;
    uint32_t from;
    uint32_t next;
  } cases[] = {
      {false, 0, 1}, {false, 1, 2}, {false, 2, 3}, {false, 3, 0}, {false, 42, 1},
      {true, 3, 1},  {true, 0, 1},  {true, 2, 3},
  };
  for (const Case& c : cases) {
    std::lock_guard<std::mutex> lock(playlist_mutex());
    playlist_record().repeat = c.repeat;
    EXPECT_EQ(playlist_choose_next(c.from), c.next) << "repeat " << c.repeat << " from " << c.from;
  }
  std::lock_guard<std::mutex> lock(playlist_mutex());
  playlist_record().entries.clear();
  // An empty list must give 0 even with repeat on, as the last case left it.
  EXPECT_EQ(playlist_choose_next(0), 0u);
}

TEST_F(Playlist, ShuffleNeverRepeatsAnEntryAndIgnoresRepeat) {
  fill({"http://h/a", "http://h/b"});
  act("SetShuffle", {{"Value", "1"}});
  std::lock_guard<std::mutex> lock(playlist_mutex());
  for (int i = 0; i < 50; ++i) {
    // With two entries the one that is not current is the sole choice, so the result is certain
    // although the order is drawn.
    EXPECT_EQ(playlist_choose_next(1), 2u);
    // Entry 2 is the last in the list and repeat is off, yet shuffle goes on to entry 1 where the
    // plain order would end.
    EXPECT_EQ(playlist_choose_next(2), 1u);
  }
  // More entries: never the same, every entry reachable, never 0 at the end.
  for (uint32_t id = 3; id <= 6; ++id) playlist_record().entries.push_back({id, "http://h/" + std::to_string(id), ""});
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    uint32_t n = playlist_choose_next(6);
    EXPECT_NE(n, 6u);
    EXPECT_NE(n, 0u);
    seen.insert(n);
  }
  // Six entries less the current one leaves five that can be drawn.
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(Playlist, ShuffleWithOneEntryBehavesAsOff) {
  fill({"http://h/a"});
  std::lock_guard<std::mutex> lock(playlist_mutex());
  playlist_record().shuffle = true;
  EXPECT_EQ(playlist_choose_next(0), 1u);
  // There is no other entry to draw, so the rules of the plain order apply: the end without
  // repeat, and the entry itself with repeat.
  EXPECT_EQ(playlist_choose_next(1), 0u);
  playlist_record().repeat = true;
  EXPECT_EQ(playlist_choose_next(1), 1u);
}

TEST_F(Playlist, ShuffleOrderFollowsTheSeed) {
  fill({"http://h/a", "http://h/b", "http://h/c", "http://h/d"});
  act("SetShuffle", {{"Value", "yes"}});
  // Each draw starts from entry 1 and feeds every choice back in as the next current id. Twelve
  // steps over four entries also cover what happens once the list has been gone through. The lock
  // ends with the lambda, before the seed is set again.
  auto draw = [] {
    std::vector<uint32_t> order;
    std::lock_guard<std::mutex> lock(playlist_mutex());
    uint32_t cur = 1;
    for (int i = 0; i < 12; ++i) order.push_back(cur = playlist_choose_next(cur));
    return order;
  };
  playlist_shuffle_seed(7);
  std::vector<uint32_t> first = draw();
  playlist_shuffle_seed(7);
  // The order is compared with an earlier draw from the same seed and not with fixed ids, so the
  // test does not depend on which order a seed gives.
  EXPECT_EQ(draw(), first);
}

// ---------------------------------------------------------------------------
// Repeat, Shuffle and the plain reads

TEST_F(Playlist, SettingsAndReads) {
  // The accepted words for true include 1, true and YES in capitals. Other text, such as on or an
  // empty value, is taken as false and not refused.
  struct Case {
    const char* value;
    const char* read;
  } cases[] = {{"true", "true"}, {"0", "false"}, {"YES", "true"}, {"on", "false"}, {"1", "true"}, {"", "false"}};
  // The values alternate between true and false, so a setter that did nothing would be noticed in
  // the next case.
  for (const Case& c : cases) {
    act("SetRepeat", {{"Value", c.value}});
    EXPECT_EQ(act("Repeat").at("Value"), c.read) << c.value;
    act("SetShuffle", {{"Value", c.value}});
    EXPECT_EQ(act("Shuffle").at("Value"), c.read) << c.value;
  }
  EXPECT_EQ(act("TracksMax").at("Value"), "1000");
  EXPECT_EQ(act("Id").at("Value"), "0");
  EXPECT_EQ(act("TransportState").at("Value"), "Stopped");
  engine().set_state(ENGINE_STATE_PAUSED);
  EXPECT_EQ(act("TransportState").at("Value"), "Paused");
  cfg_.compatibleProtocolInfo = true;
  EXPECT_EQ(act("ProtocolInfo").at("Value"), connmgr_sink_protocol_info(cfg_));
  EXPECT_EQ(fault_of("Nothing"), 401);
  // Action names are matched with their exact case, so play is as unknown as Nothing.
  EXPECT_EQ(fault_of("play"), 401);
}

TEST_F(Playlist, SetRepeatRequeuesTheNextTrackAtTheEnd) {
  fill({"http://h/a", "http://h/b"});
  act("SeekId", {{"Value", "2"}});
  // This is the state that makes the setting matter: at the last entry, repeat decides whether
  // anything is queued at all.
  EXPECT_EQ(record().queuedNextId, 0u);  // the last entry, no repeat
  calls();
  act("SetRepeat", {{"Value", "true"}});
  EXPECT_EQ(record().queuedNextId, 1u);
  // The new setting takes effect on the engine at once. Waiting for the track to end would be too
  // late for a gapless move.
  EXPECT_EQ(calls(), (std::vector<std::string>{"set_next http://h/a||0"}));
  act("SetRepeat", {{"Value", "false"}});
  EXPECT_EQ(record().queuedNextId, 0u);
  // An empty Uri withdraws what was queued; without this call the engine would still run on into
  // entry 1.
  EXPECT_EQ(calls(), (std::vector<std::string>{"set_next ||0"}));
  EXPECT_EQ(player_state_get(player_store()).nextUri, "");
}

// ---------------------------------------------------------------------------
// Playback actions

TEST_F(Playlist, PlayStartsTheFirstEntryAndQueuesTheSecond) {
  uint32_t a = insert(0, "http://h/a.flac", kFlacMeta);
  insert(a, "http://h/b");
  calls();
  LogCapture log;
  act("Play");
  // The order matters: the old queue is cleared before the new current track is set, and entry 2
  // is queued after play. The fields are Uri, MIME type and duration in milliseconds: 0:03:20.500
  // is 200 seconds, and the half second is dropped, which gives 200000.
  EXPECT_EQ(calls(), (std::vector<std::string>{"set_next ||0", "set_current http://h/a.flac|audio/flac|200000",
                                               "play", "set_next http://h/b||0"}));
  std::string text = log.text();
  EXPECT_NE(text.find("playing playlist track 1: http://h/a.flac (title=Song & Dance)"), std::string::npos) << text;
  EXPECT_NE(text.find("queued next: playlist track 2 (2 of 2): http://h/b"), std::string::npos) << text;
  OpenHomePlaylist p = record();
  EXPECT_TRUE(p.isSource);
  EXPECT_EQ(p.currentId, 1u);
  EXPECT_EQ(p.queuedNextId, 2u);
  // Play counts the track it starts; the follower counts each later one.
  EXPECT_EQ(p.trackCount, 1u);
  PlayerState s = player_state_get(player_store());
  EXPECT_EQ(s.currentUri, "http://h/a.flac");
  EXPECT_EQ(s.nextUri, "http://h/b");
  EXPECT_EQ(s.nrTracks, 2);
  EXPECT_EQ(s.currentTrack, 1);
  EXPECT_EQ(act("Id").at("Value"), "1");
}

TEST_F(Playlist, PlayByEngineState) {
  fill({"http://h/a", "http://h/b"});
  act("Play");
  calls();
  // Play is not simply passed on: its effect depends on the engine's state, and the entry that is
  // already current must not be started a second time while it plays or is about to.
  struct Case {
    const char* name;
    uint32_t state;
    std::vector<std::string> calls;
  } cases[] = {
      {"paused resumes", ENGINE_STATE_PAUSED, {"play"}},
      {"playing does nothing", ENGINE_STATE_PLAYING, {}},
      {"starting does nothing", ENGINE_STATE_STARTING, {}},
      {"stopped starts the current entry afresh", ENGINE_STATE_STOPPED,
       {"set_next ||0", "set_current http://h/a||0", "play", "set_next http://h/b||0"}},
  };
  for (const Case& c : cases) {
    {
      // The state is forced under the engine's mutex, which is released before the action runs.
      std::lock_guard<std::mutex> lock(engine().mutex);
      engine().status.state = c.state;
      engine().startingForever = true;
    }
    act("Play");
    EXPECT_EQ(calls(), c.calls) << c.name;
  }
}

TEST_F(Playlist, PlayAfterTheCurrentEntryWasDeletedStartsTheFirst) {
  fill({"http://h/a", "http://h/b", "http://h/c"});
  act("SeekId", {{"Value", "2"}});
  // The engine has to be stopped first. If it were playing, deleting the current entry would move
  // on to entry 3 and there would still be a current one.
  engine().set_state(ENGINE_STATE_STOPPED);
  act("DeleteId", {{"Value", "2"}});  // stopped: nothing follows, no current entry
  EXPECT_EQ(record().currentId, 0u);
  act("Play");
  // The position of the deleted entry is not remembered, so Play begins at entry 1 and not at 3,
  // which followed it.
  EXPECT_EQ(record().currentId, 1u);
}

TEST_F(Playlist, PlayOnAnEmptyPlaylistIsRefused) {
  try {
    act("Play");
    FAIL() << "no fault";
  } catch (const SoapFault& f) {
    EXPECT_EQ(f.code, 801);
    EXPECT_STREQ(f.what(), "Playlist is empty");
  }
}

TEST_F(Playlist, BlockedPlaybackRefusesTheStartingActionsOnly) {
  fill({"http://h/a", "http://h/b"});
  {
    std::lock_guard<std::mutex> lock(engine().mutex);
    engine().blockReason = "DAC not connected";
  }
  calls();
  const OpenHomePlaylist before = record();
  // Each action gets the Value 1, which is a valid id for SeekId and a valid index for SeekIndex,
  // so the fault can come from the blocked engine and not from the argument.
  for (const char* action : {"Play", "Next", "Previous", "SeekId", "SeekIndex"}) {
    try {
      act(action, {{"Value", "1"}});
      ADD_FAILURE() << action << " answered";
    } catch (const SoapFault& f) {
      EXPECT_EQ(f.code, 801) << action;
      // The engine's own reason is passed on as the text of the fault, so the control point can
      // show it.
      EXPECT_STREQ(f.what(), "DAC not connected") << action;
    }
  }
  // The refusal comes before the playlist touches the engine, its current entry or its role as the
  // source.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(record().currentId, before.currentId);
  EXPECT_FALSE(record().isSource);
  // The list itself can still be edited.
  EXPECT_EQ(insert(2, "http://h/c"), 3u);
  EXPECT_EQ(act("Read", {{"Id", "1"}}).at("Uri"), "http://h/a");
}

TEST_F(Playlist, NextAndPrevious) {
  // For a case where after equals current, restart tells the two outcomes apart: one seek to the
  // start, or no engine call at all.
  struct Case {
    const char* name;
    bool repeat;
    uint32_t current;
    const char* action;
    uint32_t after;  // the current id afterwards
    bool restart;    // the same entry started again in place
  } cases[] = {
      {"next moves on", false, 1, "Next", 2, false},
      {"next on the last does nothing", false, 3, "Next", 3, false},
      {"next on the last with repeat wraps", true, 3, "Next", 1, false},
      {"previous moves back", false, 3, "Previous", 2, false},
      {"previous on the first restarts it", false, 1, "Previous", 1, true},
      {"previous on the first with repeat goes last", true, 1, "Previous", 3, false},
  };
  for (const Case& c : cases) {
    // A reset for each case makes fill() hand out the ids 1 to 3 again, which the table relies on.
    playlist_reset();
    fill({"http://h/a", "http://h/b", "http://h/c"});
    act("SetRepeat", {{"Value", c.repeat ? "1" : "0"}});
    act("SeekId", {{"Value", std::to_string(c.current)}});
    // Set by hand after SeekId, since Previous can restart a track in place only if there is one
    // playing.
    engine().set_state(ENGINE_STATE_PLAYING);
    calls();
    act(c.action);
    EXPECT_EQ(record().currentId, c.after) << c.name;
    std::vector<std::string> made = calls();
    // The number is 2 to the power of 31: position 0 with a flag bit set above it, unlike the
    // plain seek 0 that SeekSecondAbsolute makes.
    if (c.restart)
      EXPECT_EQ(made, (std::vector<std::string>{"seek 2147483648"})) << c.name;
    else if (c.after == c.current)
      EXPECT_TRUE(made.empty()) << c.name;
    else
      EXPECT_EQ(std::count(made.begin(), made.end(),
                           "set_current http://h/" + std::string(1, static_cast<char>('a' + c.after - 1)) + "||0"),
                1)
          << c.name;
  }
}

TEST_F(Playlist, PreviousOnTheFirstEntryRestartsFromTheStartWhenNotBuffered) {
  fill({"http://h/a", "http://h/b"});
  act("Play");
  engine().set_state(ENGINE_STATE_PLAYING);
  {
    std::lock_guard<std::mutex> lock(engine().mutex);
    engine().seekResult = -4;  // not inside the audio held
  }
  calls();
  act("Previous");
  // The seek is tried first because it is the cheaper way. When the engine refuses it, the entry
  // is started from scratch, which also means queueing entry 2 again.
  EXPECT_EQ(calls(), (std::vector<std::string>{"seek 2147483648", "set_next ||0", "set_current http://h/a||0", "play",
                                               "set_next http://h/b||0"}));
  // A full start counts as a new track, even for the same entry.
  EXPECT_EQ(record().trackCount, 2u);
}

TEST_F(Playlist, SeekIdOnTheQueuedEntrySkipsIntoIt) {
  fill({"http://h/a", "http://h/b", "http://h/c"});
  act("Play");
  {
    std::lock_guard<std::mutex> lock(engine().mutex);
    // A result of 1 means that the engine takes up the skip; the next test leaves the result at 0
    // and gets a normal start.
    engine().skipResult = 1;
    engine().status.state = ENGINE_STATE_PAUSED;
  }
  calls();
  LogCapture log;
  act("SeekId", {{"Value", "2"}});
  // The entry is already loaded as the engine's next track, so neither set_current nor set_next is
  // needed.
  EXPECT_EQ(calls(), (std::vector<std::string>{"skip_to_next", "play"}));  // paused: resumes
  EXPECT_NE(log.text().find("playing playlist track 2 (already loaded): http://h/b"), std::string::npos);
  OpenHomePlaylist p = record();
  EXPECT_EQ(p.currentId, 1u);  // moves when the engine reports it
  // The target is kept here until the follower sees the engine move; it then clears this id and
  // makes the entry current.
  EXPECT_EQ(p.pendingSkipId, 2u);
  // Next now counts from the pending entry and cannot skip a second time.
  act("Next");
  // Counting from the current id 1 would lead to entry 2 again. Counting from the pending 2 gives
  // 3, which was never queued and so gets a normal start that makes it current at once.
  EXPECT_EQ(record().currentId, 3u);
}

TEST_F(Playlist, SeekIdFallsBackToAStartWhenTheEngineCannotSkip) {
  fill({"http://h/a", "http://h/b"});
  act("Play");
  calls();
  act("SeekId", {{"Value", "2"}});  // skip answers 0
  // Entry 2 is the queued one, so the skip is tried first; once it fails, the queue is cleared and
  // the entry started. Nothing is queued afterwards because entry 2 is the last.
  EXPECT_EQ(calls(), (std::vector<std::string>{"skip_to_next", "set_next ||0", "set_current http://h/b||0", "play"}));
  EXPECT_EQ(record().currentId, 2u);
}

TEST_F(Playlist, SeekIdAndSeekIndexRefusals) {
  fill({"http://h/a", "http://h/b"});
  EXPECT_EQ(fault_of("SeekId", {{"Value", "9"}}), 800);
  // A missing Value reads as 0, which is not the id of an entry.
  EXPECT_EQ(fault_of("SeekId"), 800);
  // The index counts from 0, so with two entries 2 is already past the end.
  EXPECT_EQ(fault_of("SeekIndex", {{"Value", "2"}}), 802);
  EXPECT_EQ(fault_of("SeekIndex", {{"Value", "-1"}}), 802);
  EXPECT_TRUE(calls().empty());
  act("SeekIndex", {{"Value", "1"}});
  // Index 1 is the second entry, whose id is 2.
  EXPECT_EQ(record().currentId, 2u);
}

// A relative seek counts in whole seconds: 10999 ms is 10 s, and 15 more gives 25000, not 25999.
// Going back past the start stops at 0, while a negative absolute position is refused. 4294968 s
// would be 4294968000 ms, more than the 4294967295 that 32 bits hold, so it is refused before the
// engine is asked.
TEST_F(Playlist, SeekSeconds) {
  struct Case {
    const char* action;
    const char* value;
    uint32_t positionMs;
    int engineResult;
    const char* call;  // nullptr: no seek made
    int fault;
  } cases[] = {
      {"SeekSecondAbsolute", "5", 0, 0, "seek 5000", 0},
      {"SeekSecondAbsolute", "0", 0, 0, "seek 0", 0},
      {"SeekSecondAbsolute", "5", 0, -3, "seek 5000", 801},
      {"SeekSecondAbsolute", "-5", 0, 0, nullptr, 801},
      {"SeekSecondAbsolute", "4294968", 0, 0, nullptr, 801},  // would spill into the flag bits
      {"SeekSecondRelative", "-30", 10000, 0, "seek 0", 0},
      {"SeekSecondRelative", "15", 10999, 0, "seek 25000", 0},
      {"SeekSecondRelative", "-4", 10000, 0, "seek 6000", 0},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(engine().mutex);
      engine().status.positionMs = c.positionMs;
      // A negative result is the engine's refusal: the seek was made and the action answers 801.
      engine().seekResult = c.engineResult;
    }
    calls();
    EXPECT_EQ(fault_of(c.action, {{"Value", c.value}}), c.fault) << c.action << " " << c.value;
    std::vector<std::string> made = calls();
    if (c.call)
      EXPECT_EQ(made, std::vector<std::string>{c.call}) << c.action << " " << c.value;
    else
      EXPECT_TRUE(made.empty()) << c.action << " " << c.value;
  }
}

TEST_F(Playlist, PauseAndStop) {
  fill({"http://h/a"});
  act("Play");
  calls();
  act("Pause");
  EXPECT_EQ(calls(), std::vector<std::string>{"pause"});
  act("Stop");
  EXPECT_EQ(calls(), std::vector<std::string>{"stop"});
  // The flag has to be set by the action itself, since the engine's report of the stop comes later
  // and the follower would otherwise start the next entry.
  EXPECT_TRUE(record().autoplayStopped);
  // Stopping does not give the transport back; the playlist stays the source.
  EXPECT_TRUE(record().isSource);
}

// ---------------------------------------------------------------------------
// Deletions

TEST_F(Playlist, DeleteTheCurrentEntry) {
  // Whether the playlist goes on depends on two things: the engine must be playing and some entry
  // must follow. If either is missing, the playlist gives up the transport and has no current
  // entry.
  struct Case {
    const char* name;
    std::vector<std::string> uris;
    uint32_t current;
    uint32_t state;
    uint32_t currentAfter;
    bool sourceAfter;
  } cases[] = {
      {"playing moves on to what came next", {"http://h/a", "http://h/b", "http://h/c"}, 2, ENGINE_STATE_PLAYING, 3,
       true},
      {"stopped leaves no current entry", {"http://h/a", "http://h/b", "http://h/c"}, 2, ENGINE_STATE_STOPPED, 0,
       false},
      {"the only entry stops", {"http://h/a"}, 1, ENGINE_STATE_PLAYING, 0, false},
      {"the last entry without repeat stops", {"http://h/a", "http://h/b"}, 2, ENGINE_STATE_PLAYING, 0, false},
  };
  for (const Case& c : cases) {
    playlist_reset();
    fill(c.uris);
    act("SeekId", {{"Value", std::to_string(c.current)}});
    // SeekId has just started the entry, so the state for the case is set after it and before the
    // deletion looks at it.
    engine().set_state(c.state);
    calls();
    act("DeleteId", {{"Value", std::to_string(c.current)}});
    OpenHomePlaylist p = record();
    EXPECT_EQ(p.currentId, c.currentAfter) << c.name;
    EXPECT_EQ(p.isSource, c.sourceAfter) << c.name;
    std::vector<std::string> made = calls();
    if (!c.sourceAfter) {
      EXPECT_TRUE(p.autoplayStopped) << c.name;
      // The queue is emptied before the stop, so the engine has nothing left to move on into. The
      // same two calls are made when the engine had already stopped.
      EXPECT_EQ(made, (std::vector<std::string>{"set_next ||0", "stop"})) << c.name;
    }
    // Whatever became of playback, the entry itself must be gone from the list.
    EXPECT_EQ(playlist_index_of(c.current), -1);
  }
}

TEST_F(Playlist, DeleteTheQueuedEntry) {
  fill({"http://h/a", "http://h/b", "http://h/c"});
  act("Play");  // 1 current, 2 queued
  calls();
  act("DeleteId", {{"Value", "2"}});
  EXPECT_EQ(record().queuedNextId, 3u);
  // One call replaces the queued track; entry 1 goes on playing, so there is no set_current and no
  // stop.
  EXPECT_EQ(calls(), std::vector<std::string>{"set_next http://h/c||0"});
  act("DeleteId", {{"Value", "3"}});  // nothing follows now
  EXPECT_EQ(record().queuedNextId, 0u);
  // Without this call the engine would still play the deleted entry after entry 1.
  EXPECT_EQ(calls(), std::vector<std::string>{"set_next ||0"});
  EXPECT_EQ(player_state_get(player_store()).nextUri, "");
}

TEST_F(Playlist, DeleteTheCurrentIdWhenNotTheSource) {
  fill({"http://h/a", "http://h/b"});
  {
    std::lock_guard<std::mutex> lock(playlist_mutex());
    // A current id while the playlist is not the source: what the engine is playing then does not
    // come from this list.
    playlist_record().currentId = 2;  // e.g. loaded from the file
  }
  act("DeleteId", {{"Value", "2"}});
  EXPECT_EQ(record().currentId, 0u);
  // The deletion clears the current id but must not stop or requeue audio that somebody else
  // started.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(posts().back(), 1024u);
}

TEST_F(Playlist, DeleteAllWhilePlayingStops) {
  fill({"http://h/a", "http://h/b"});
  act("Play");
  calls();
  act("DeleteAll");
  // The same end as for deleting the single playing entry: first the queue, then the stop.
  EXPECT_EQ(calls(), (std::vector<std::string>{"set_next ||0", "stop"}));
  OpenHomePlaylist p = record();
  EXPECT_TRUE(p.entries.empty());
  EXPECT_FALSE(p.isSource);
  EXPECT_TRUE(p.autoplayStopped);
  EXPECT_EQ(p.currentId, 0u);
  EXPECT_EQ(p.queuedNextId, 0u);
  // The ids 1 and 2 stay used, so the next entry gets 3.
  EXPECT_EQ(p.nextId, 3u);
  act("DeleteAll");  // not the source: the engine is left alone
  EXPECT_TRUE(calls().empty());
}

// ---------------------------------------------------------------------------
// AVTransport taking the transport back

TEST_F(Playlist, ReleaseSourceAndStopAutoplay) {
  fill({"http://h/a", "http://h/b"});
  playlist_release_source();  // not the source: nothing
  // These two posts come from the inserts in fill(); the release added none.
  EXPECT_TRUE(posts().size() == 2u);
  act("Play");
  calls();
  playlist_release_source();
  // The queued entry is withdrawn, as it belongs to the playlist, but no stop is sent: what
  // happens to the current track is left to whoever takes over.
  EXPECT_EQ(calls(), std::vector<std::string>{"set_next ||0"});
  OpenHomePlaylist p = record();
  EXPECT_FALSE(p.isSource);
  EXPECT_EQ(p.currentId, 0u);
  EXPECT_EQ(p.queuedNextId, 0u);
  // The list survives the release; what is given up is the current and the queued entry.
  EXPECT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(posts().back(), 1024u);
  // Releasing leaves this flag alone. The follower is kept away by isSource being false, and the
  // flag has its own call below.
  EXPECT_FALSE(p.autoplayStopped);
  playlist_stop_autoplay();
  EXPECT_TRUE(record().autoplayStopped);
  // Play takes the transport back from the first entry.
  act("Play");
  EXPECT_TRUE(record().isSource);
  // The release cleared the current id, so Play has no entry to return to and begins with the
  // first.
  EXPECT_EQ(record().currentId, 1u);
  // Play has to clear the flag again, or the follower would not go on after a track that ends with
  // nothing queued.
  EXPECT_FALSE(record().autoplayStopped);
}

}  // namespace
