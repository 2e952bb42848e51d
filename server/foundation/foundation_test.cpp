// Settings, the XML readers and escaping, plug-in log lines, the check of
// the renderer's core layout file and the wait for a suite update.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "server/foundation/server_cpu.h"
#include "server/foundation/server_log.h"
#include "server/foundation/settings.h"
#include "server/foundation/xml.h"

namespace fs = std::filesystem;

namespace {

// Each load writes the given text over one ini file in the temp folder and reads it back with
// settings_load_file, so the tests go through a real file. The process id in the name keeps two
// runs at the same time apart. TearDown removes the file, and a missing file is no error there.
class Settings : public ::testing::Test {
 protected:
  fs::path file = fs::temp_directory_path() / ("orvik-settings-" + std::to_string(getpid()) + ".ini");
  void TearDown() override { fs::remove(file); }
  ServerSettings load(const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next line opens the file again. A named stream could still hold the text in its buffer.
    std::ofstream(file, std::ios::binary) << text;
    return settings_load_file(file.string());
  }
};

TEST_F(Settings, KeysAndValues) {
  // One text holds many cases: a byte order mark before the first key, spaces around the equals
  // sign and at the line's end, and a section header, after which udn is still read. A repeated
  // httpPort is replaced by the later line, while folder and tagFolder lines add up.
  const ServerSettings s = load(
      "\xEF\xBB\xBF" "friendlyName = My Server \n"
      "httpPort=1\nhttpPort=2\n"
      "folder=/a\nfolder=\nfolder=/b\n"
      "[Logging]\nudn=uuid:x\n"
      "tagsOn=composer, conductor,,work\n"
      "tagFolder=artist-album|write|/w\ntagFolder=file-name|WRITE|/s\ntagFolder=artist-album|write|\n"
      "logLevel=7\npinCores=0\nupdateMode=sometimes\nlocalFiles=yes\ntagViews=0\n");
  EXPECT_EQ(s.friendlyName, "My Server");
  EXPECT_EQ(s.httpPort, 2);
  EXPECT_EQ(s.folders, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(s.udn, "uuid:x");
  // The list is split at commas, the space before conductor is trimmed, and the empty item between
  // two commas is dropped.
  EXPECT_EQ(s.tagsOn, (std::vector<std::string>{"composer", "conductor", "work"}));
  // Of three tagFolder lines two are kept: the last one names no folder.
  ASSERT_EQ(s.tagFolders.size(), 2u);
  EXPECT_TRUE(s.tagFolders[0].write);
  EXPECT_EQ(s.tagFolders[0].layout, "artist-album");
  EXPECT_EQ(s.tagFolders[0].folder, "/w");
  // The word write counts only in lower case. The line with WRITE still gives a rule, but one that
  // doesn't write into files.
  EXPECT_FALSE(s.tagFolders[1].write);
  // A number outside 0 to 2 is pulled to the nearer end: 7 becomes 2 here, and -3 becomes 0 below.
  EXPECT_EQ(s.logLevel, 2);
  EXPECT_TRUE(s.pinCores);
  EXPECT_EQ(s.updateMode, "ask");
  EXPECT_TRUE(s.localFiles);
  EXPECT_FALSE(s.tagViews);
  EXPECT_EQ(load("logLevel=-3\ntagsOn=\n").logLevel, 0);
  // An empty value gives an empty list, not a list with one empty name.
  EXPECT_TRUE(load("tagsOn=\n").tagsOn.empty());
}

TEST_F(Settings, BadValuesKeepWhatTheyWereAndAreReported) {
  // The order of these lines matters, because a refused value leaves the one in force at that
  // point. The ports start at 9400 and 9401; httpPort=9500 is accepted, so the later 9600x falls
  // back to 9500 and not to 9400.
  const ServerSettings s = load(
      "httpPort=banana\neventPort=0\neventPort=70000\nhttpPort=9500\nhttpPort=9600x\n"
      "localFiles=maybe\ntagViews=OFF\nlogLevel=loud\nlogLevel=7\nupdateMode=sometimes\n"
      "tagFolder=artist-album\nbogus=1\n");
  EXPECT_EQ(s.httpPort, 9500);
  EXPECT_EQ(s.eventPort, 9401);
  EXPECT_FALSE(s.localFiles);
  EXPECT_FALSE(s.tagViews);
  EXPECT_EQ(s.logLevel, 2);
  EXPECT_EQ(s.updateMode, "ask");
  EXPECT_TRUE(s.tagFolders.empty());
  // The whole list is compared, so the messages must come in file order and accepted lines must
  // add none; tagViews=OFF passes silently because the case of the word doesn't matter. The two
  // logLevel messages differ: a word that is no number keeps the old 1, while 7 is a number and is
  // pulled to 2.
  EXPECT_EQ(s.loadMessages,
            (std::vector<std::string>{
                "Bad value in ini file: httpPort=banana - a port is a number from 1 to 65535; keeping 9400",
                "Bad value in ini file: eventPort=0 - a port is a number from 1 to 65535; keeping 9401",
                "Bad value in ini file: eventPort=70000 - a port is a number from 1 to 65535; keeping 9401",
                "Bad value in ini file: httpPort=9600x - a port is a number from 1 to 65535; keeping 9500",
                "Bad value in ini file: localFiles=maybe - it takes 1 or 0; keeping 0",
                "Bad value in ini file: logLevel=loud - it takes 0, 1 or 2; keeping 1",
                "Bad value in ini file: logLevel=7 - it takes 0, 1 or 2; using 2",
                "Bad value in ini file: updateMode=sometimes - it takes ask, fixes or all; keeping ask",
                "Bad value in ini file: tagFolder=artist-album - it takes <layout>|<server or write>|<folder>; the "
                "line is left out",
                "Unknown setting in ini file: bogus",
            }));
  // A leading plus sign is part of a valid number, and On is taken like 1, so none of these lines
  // is reported.
  EXPECT_TRUE(load("httpPort=+9402\neventPort=9403\nlocalFiles=On\n").loadMessages.empty());
  EXPECT_EQ(load("httpPort=+9402\n").httpPort, 9402);
}

// One music folder written several ways is one folder: the later lines are
// left out, and said so. Folders that are not there are told apart as written.
TEST_F(Settings, RepeatedMusicFoldersAreLeftOut) {
  const fs::path dir = fs::temp_directory_path() / ("orvik-folders-" + std::to_string(getpid()));
  fs::create_directories(dir / "music");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "music", dir / "link");
  const std::string m = (dir / "music").string();
  const std::string o = (dir / "other").string();
  // The first line sets the music folder; the next four name it again as the same text, with a
  // trailing slash, through a parent step and through a link. Then comes a different folder, and
  // last a missing one written with and without its slash.
  const ServerSettings s = load("folder=" + m + "\nfolder=" + m + "\nfolder=" + m + "/\nfolder=" + o +
                                "/../music\nfolder=" + (dir / "link").string() + "\nfolder=" + o +
                                "\nfolder=/no/such/disk/\nfolder=/no/such/disk\n");
  // The folders must exist until the load is done, as the link and the parent step can only be
  // resolved on disk. Removing the tree deletes the link itself and doesn't follow it.
  fs::remove_all(dir);
  // A kept folder stays spelled as its first line had it, so the missing one keeps its slash. The
  // slash alone doesn't make two missing folders different.
  EXPECT_EQ(s.folders, (std::vector<std::string>{m, o, "/no/such/disk/"}));
  const std::string tail = " - the same folder as " + m + "; the line is left out";
  EXPECT_EQ(s.loadMessages, (std::vector<std::string>{
                                "Bad value in ini file: folder=" + m + tail,
                                "Bad value in ini file: folder=" + m + "/" + tail,
                                "Bad value in ini file: folder=" + o + "/../music" + tail,
                                "Bad value in ini file: folder=" + (dir / "link").string() + tail,
                                "Bad value in ini file: folder=/no/such/disk - the same folder as /no/such/disk/; "
                                "the line is left out",
                            }));
}

TEST(Settings2, HelpIsAskedByAnyArgumentAndNamesTheSwitches) {
  // The arguments are arrays because argv holds pointers to writable char, which string literals
  // don't convert to.
  char prog[] = "OrvikServer", frob[] = "--frob", help[] = "--help", h[] = "-h", q[] = "/?";
  char* with_help[] = {prog, frob, help};
  char* with_h[] = {prog, h};
  char* with_q[] = {prog, q};
  char* without[] = {prog, frob};
  // An unknown switch in front doesn't hide the request for help, so the arguments after the first
  // are looked at too.
  EXPECT_TRUE(settings_help_asked(3, with_help));
  EXPECT_TRUE(settings_help_asked(2, with_h));
  EXPECT_TRUE(settings_help_asked(2, with_q));
  EXPECT_FALSE(settings_help_asked(2, without));
  const std::string usage = settings_usage_text();
  for (const char* sw : {"--install-service", "--uninstall-service", "--name-test", "--album-test", "--help",
                         "/Orvik Audio/Orvik Server/OrvikServer.ini"})
    EXPECT_NE(usage.find(sw), std::string::npos) << sw;
}

TEST_F(Settings, SaveAndReadBack) {
  ServerSettings s = settings_defaults();
  s.friendlyName = "Name";
  s.udn = make_udn();
  s.folders = {"/music", "/more music"};
  // The fields here go folder, layout, write, while the ini line puts them as layout, write,
  // folder; the text check further down shows that order.
  s.tagFolders = {{"/w", "artist-album-year", true}};
  s.logFile = "/tmp/x.log";
  ASSERT_TRUE(settings_save(s, file.string()));
  ServerSettings back = settings_load_file(file.string());
  // Where the file lies is not one of the values under comparison, so it is taken out of the copy
  // read back.
  back.iniPath.clear();
  EXPECT_EQ(back.friendlyName, s.friendlyName);
  EXPECT_EQ(back.udn, s.udn);
  EXPECT_EQ(back.folders, s.folders);
  ASSERT_EQ(back.tagFolders.size(), 1u);
  EXPECT_TRUE(back.tagFolders[0].write);
  EXPECT_TRUE(settings_restart_equal(s, back));
  // A different httpPort alone must make the two settings unequal.
  back.httpPort = 1;
  EXPECT_FALSE(settings_restart_equal(s, back));
  const std::string text = settings_text(s);
  EXPECT_NE(text.find("pinCores=1\n"), std::string::npos);
  EXPECT_EQ(text.find("tagFolder=artist-album-year|write|/w\n") != std::string::npos, true);
  // A value with a line break would add a key of its own: refused, file unchanged.
  s.friendlyName = "Name\nudn=uuid:stolen";
  EXPECT_FALSE(settings_save(s, file.string()));
  // The file still holds the udn of the first save, so the refused save has neither added the
  // second line nor emptied the file.
  EXPECT_NE(settings_load_file(file.string()).udn, "uuid:stolen");
}

TEST(Settings2, UdnShape) {
  // The digits are random, so one try proves little: a wrong variant digit would still land on one
  // of the four allowed values in a quarter of the tries.
  for (int i = 0; i < 20; ++i) {
    const std::string u = make_udn();
    // The prefix takes 5 characters and the UUID 36, dashes included. Within the UUID, offset 14
    // is the version digit, 4 for a random one, and offset 19 the variant digit, which can only be
    // 8, 9, a or b.
    ASSERT_EQ(u.size(), 41u);
    EXPECT_EQ(u.substr(0, 5), "uuid:");
    EXPECT_EQ(u[5 + 14], '4');
    EXPECT_NE(std::string("89ab").find(u[5 + 19]), std::string::npos);
  }
}

TEST(Xml, TreeReader) {
  // Prefixes are dropped from element and attribute names, either kind of quote is accepted, and
  // an attribute without quotes is left out. The root's text is joined from the pieces around its
  // children, with CDATA taken as it stands.
  auto root = server::xml_parse(
      "<?xml version=\"1.0\"?><!-- c --><!DOCTYPE x><ns:release ext:score='90' bad=x id=\"a&amp;b\">"
      "x<b/>y<![CDATA[<raw>]]><t>&#233;&#x1F3B5;&amp;lt;&nbsp;&#0;</t></ns:release>");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "release");
  EXPECT_EQ(root->attributes.at("score"), "90");
  EXPECT_EQ(root->attributes.count("bad"), 0u);
  EXPECT_EQ(root->attributes.at("id"), "a&b");
  EXPECT_EQ(root->text, "xy<raw>");
  // Entities are decoded once, so an escaped ampersand followed by lt; stays a literal entity and
  // doesn't become a bracket. An unknown name such as nbsp is left as written, and a reference to
  // character 0 gives nothing.
  EXPECT_EQ(server::xml_child_text(*root, "t"), "\xC3\xA9\xF0\x9F\x8E\xB5&lt;&nbsp;");
  EXPECT_FALSE(server::xml_parse("   "));
  EXPECT_FALSE(server::xml_parse("text"));
  // A child with a missing closing quote vanishes and ends its parent.
  auto cut = server::xml_parse("<a><b x=\"1></b><c/></a>");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->children.empty());
  // 202 nested levels: the innermost beyond depth 200 is not read.
  std::string deep;
  for (int i = 0; i < 202; ++i) deep += "<e>";
  auto d = server::xml_parse(deep);
  ASSERT_TRUE(d);
  EXPECT_EQ(server::xml_find_all(*d, "e").size(), 200u);
}

// An answer cut short still gives what it holds, but is not taken as whole.
TEST(Xml, WholeDocumentsOnly) {
  struct Case {
    const char* what;
    const char* text;
    bool whole;
  } cases[] = {
      {"plain", "<?xml version=\"1.0\"?><m a='1'><r id=\"x\"><t>First Light</t><e/></r></m>", true},
      {"comments around, prefixes", "<!-- a --><ns:m><ns:r/></ns:m>\n<!-- b -->\n", true},
      {"CDATA and entities", "<m><![CDATA[<x>]]>&amp;</m>", true},
      {"cut in a text", "<metadata><release id=\"1\"><title>First Li", false},
      {"cut in a start tag", "<metadata><release id=\"1", false},
      {"cut in an end tag", "<m><t>x</t></m", false},
      {"cut after a child", "<m><t>x</t>", false},
      {"cut in a self-closing tag", "<m><t/", false},
      {"cut in a comment", "<m><!-- never ends", false},
      {"cut in CDATA", "<m><![CDATA[never ends", false},
      {"cut in a comment after the root", "<m/><!-- never", false},
      {"another's end tag", "<m><t>x</r></m>", false},
      {"two roots", "<m/><m/>", false},
      {"text after the root", "<m/>tail", false},
      {"no root", "  ", false},
  };
  for (const Case& c : cases) {
    // The flag starts as the opposite of what is expected, so a reader that never sets it fails
    // every case.
    bool whole = !c.whole;
    const auto doc = server::xml_parse(c.text, &whole);
    EXPECT_EQ(whole, c.whole) << c.what;
  }
  bool whole = true;
  const auto cut = server::xml_parse("<metadata><release id=\"1\"><title>First Li", &whole);
  ASSERT_TRUE(cut);
  EXPECT_EQ(server::xml_find_all(*cut, "release").size(), 1u);  // still read, leniently
}

TEST(Xml, SoapFields) {
  auto f = server::xml_read_fields(
      "<s:Envelope><s:Body><u:Browse><ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"
      "<Filter />  <Empty/><SortCriteria a=\"1\">x</SortCriteria><Didl>&lt;DIDL-Lite/&gt;&#0;</Didl></u:Browse></s:Body></s:Envelope>");
  EXPECT_EQ(f.at("ObjectID"), "0");
  EXPECT_EQ(f.at("BrowseFlag"), "BrowseMetadata");
  // An empty tag with a space before its slash gives an empty field, while one without the space,
  // as in Empty, gives no entry at all.
  EXPECT_EQ(f.at("Filter"), "");
  EXPECT_EQ(f.count("Empty"), 0u);
  EXPECT_EQ(f.at("SortCriteria"), "x");
  // The value is unescaped, so the markup carried inside it comes out ready for parsing.
  EXPECT_EQ(f.at("Didl"), "<DIDL-Lite/>");
}

TEST(Xml, SoapFieldsOfUnclosedTagsInOnePass) {
  // Four times the largest accepted body, all unclosed tags (plain and with
  // attributes): read in one pass this takes milliseconds, where a search
  // for each closing tag afresh would run for many minutes.
  for (const std::string open : {"<a>", "<a x=\"1\">"}) {
    std::string body;
    // The 16 spare bytes cover the overshoot and the closing field. With the 9-byte tag the loop
    // stops 5 bytes past 1 MiB and the field adds 8, so 13 are used.
    body.reserve(1024 * 1024 + 16);
    while (body.size() < 1024 * 1024) body += open;
    body += "<b>x</b>";
    const auto f = server::xml_read_fields(body);
    // The map must match exactly: unclosed tags give no entries, and the closed field behind all
    // of them is still found.
    EXPECT_EQ(f, (std::map<std::string, std::string>{{"b", "x"}})) << open;
  }
}

TEST(Xml, EscapeKeepsDocumentsWellFormed) {
  EXPECT_EQ(server::xml_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
  EXPECT_EQ(server::xml_escape("t\tr\rn\n"), "t\tr\rn\n");
  // The length is passed because the text holds a zero byte, which would end it early. XML 1.0 has
  // no way to write these control characters, so each becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(server::xml_escape(std::string("x\x01y\x00z", 5)), "x\xEF\xBF\xBDy\xEF\xBF\xBDz");
  // E9 opens a three-byte UTF-8 sequence, but no continuation byte follows. Only that byte is
  // replaced, and the exclamation mark after it is kept.
  EXPECT_EQ(server::xml_escape("caf\xE9!"), "caf\xEF\xBF\xBD!");
  EXPECT_EQ(server::xml_escape("Bj\xC3\xB6rk \xF0\x9F\x8E\xB5"), "Bj\xC3\xB6rk \xF0\x9F\x8E\xB5");
  // Long texts, with every kind of piece at every offset of a few KiB, come
  // out as the pieces escaped one by one.
  const std::pair<std::string, std::string> pieces[] = {
      {"a", "a"}, {"<", "&lt;"}, {"\"", "&quot;"}, {"\xC3\xB6", "\xC3\xB6"}, {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
      {"\x01", "\xEF\xBF\xBD"}, {"\xE9", "\xEF\xBF\xBD"}, {"&", "&amp;"}};
  std::string text, escaped, appended = "head";
  for (size_t k = 0; k < 9000; ++k) {
    // Steps of 7 modulo 8 visit all eight pieces in turn, and k / 13 shifts the pattern by one
    // every 13 steps, so it doesn't simply repeat: at k = 13 the index is 92 % 8 = 4 instead of 3.
    // No piece begins with a continuation byte, so a lone E9 never joins with its neighbour into a
    // valid character.
    const auto& piece = pieces[(k * 7 + k / 13) % std::size(pieces)];
    text += piece.first;
    escaped += piece.second;
  }
  EXPECT_EQ(server::xml_escape(text), escaped);
  server::xml_escape_append(appended, text);
  EXPECT_EQ(appended, "head" + escaped);
  // Every character grows to four bytes here, the case where the output outruns the input's size
  // throughout.
  EXPECT_EQ(server::xml_escape(std::string(5000, '<')).size(), 5000u * 4);
}

TEST(PluginLines, LevelWordAndDate) {
  const std::string debug = "[12:34:56.789] [DEBUG] detail";
  const std::string warn = "[12:34:56.789] [WARN] careful";
  EXPECT_FALSE(plugin_line_wanted(debug, 1));
  EXPECT_TRUE(plugin_line_wanted(debug, 2));
  EXPECT_TRUE(plugin_line_wanted(warn, 0));
  // A line without a level word counts as INFO, which needs level 1. WARN passes at 0 and DEBUG
  // only at 2.
  EXPECT_FALSE(plugin_line_wanted("plain line", 0));
  EXPECT_TRUE(plugin_line_wanted("plain line", 1));
  EXPECT_FALSE(plugin_line_wanted("[12:34:56.789] [warn] lower case is INFO", 0));
  // The date goes inside the first bracket, before the time, with month and day padded to two
  // digits. A line with no such bracket is left alone.
  EXPECT_EQ(plugin_line_dated(warn, 2026, 3, 4), "[2026-03-04 12:34:56.789] [WARN] careful");
  EXPECT_EQ(plugin_line_dated("plain", 2026, 3, 4), "plain");
}

TEST(CpuFile, OtherServerCoresAreNamed) {
  CpuLayout l;
  l.valid = true;
  std::snprintf(l.signature, sizeof l.signature, "0.0.1,1.1.1");
  l.server.count = 1;
  l.server.numbers[0] = 2;
  // An empty answer means no complaint. The cores are compared only when the file's signature
  // equals the layout's, so an empty file or another signature passes, and just the last case,
  // same signature but core 3 instead of 2, is reported.
  EXPECT_EQ(cpu_layout_file_check(l, ""), "");
  EXPECT_EQ(cpu_layout_file_check(l, "{\"signature\": \"other\"}"), "");
  EXPECT_EQ(cpu_layout_file_check(l, "{\"signature\": \"0.0.1,1.1.1\", \"server\": [2]}"), "");
  EXPECT_NE(cpu_layout_file_check(l, "{\"signature\": \"0.0.1,1.1.1\", \"server\": [3]}")
                .find("gives the server other cores than this layout"),
            std::string::npos);
}

}  // namespace

TEST(Settings2, LookupSettingsReadAndWritten) {
  ServerSettings s = settings_defaults();
  EXPECT_EQ(s.musicBrainzUrl, "https://musicbrainz.org");
  EXPECT_EQ(s.webCaFile, "");
  struct Case {
    const char* key;
    const char* value;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{"musicBrainzUrl", "https://127.0.0.1:8443/", false},
                                         {"musicBrainzUrl", "file:///etc/passwd", true},
                                         {"musicBrainzContact", "me@example.org", false},
                                         {"webCaFile", "/etc/orvik/ca.pem", false},
                                         {"coverCacheMax", "8", false},
                                         {"coverCacheMax", "0", true},
                                         {"coverCacheMax", "100000", true}}) {
    // A refused value shows only as a new message, so the count before the call is compared with
    // the count after. The settings carry over from case to case.
    const size_t before = s.loadMessages.size();
    settings_set_key(s, c.key, c.value);
    EXPECT_EQ(s.loadMessages.size() > before, c.refused) << c.key << "=" << c.value;
  }
  EXPECT_EQ(s.musicBrainzUrl, "https://127.0.0.1:8443");  // no trailing slash
  // The refused 0 and 100000 came after the 8 and left it in place.
  EXPECT_EQ(s.coverCacheMax, 8);
  const std::string text = settings_text(s);
  for (const char* line : {"musicBrainzUrl=https://127.0.0.1:8443\n", "musicBrainzContact=me@example.org\n",
                           "webCaFile=/etc/orvik/ca.pem\n", "coverCacheMax=8\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

namespace {

// How a wait for a suite update ends: at once while one installs, when
// something changes in the suite's data folder, when its caller gives up, or
// when its time is over.
TEST(UpdateWait, EndsOnAChangeInTheDataFolder) {
  using Clock = std::chrono::steady_clock;
  // mkdtemp writes the folder's final name over the X characters, so this must be a writable
  // array.
  char name[] = "/tmp/orvik-update-wait-XXXXXX";
  const fs::path root = mkdtemp(name);
  // The wait finds the data folder through this variable, so it must be set before the first wait;
  // the test then works in its own scratch folder.
  setenv("ProgramData", root.c_str(), 1);
  const fs::path suite = root / "Orvik Audio";
  struct Case {
    const char* what;
    bool folder;                     // the data folder exists at the start
    std::function<void()> before;    // done before the wait
    std::function<void()> during;    // done 200 ms into the wait
    std::function<bool()> give_up;   // asked once a second
    uint64_t wait_ms;
    const char* text;
    bool ends_early;  // well before its time
  };
  auto installing = [&] {
    // As the updater writes it: beside, then moved in.
    std::ofstream(suite / "updating.json.tmp") << "{\"suite\":\"2.1.0\",\"by\":\"test\"}";
    // The rename puts the finished file in place in one step, so the wait can't read a
    // half-written one.
    fs::rename(suite / "updating.json.tmp", suite / "updating.json");
  };
  std::atomic<int> asked{0};
  const Case cases[] = {
      {"an update installing already", true, installing, {}, {}, 60000, "2.1.0", true},
      {"an update starting", true, {}, installing, {}, 60000, "2.1.0", true},
      {"another file of the folder written", true, {}, [&] { std::ofstream(suite / "audio-core.txt") << "cpu=1"; },
       {}, 60000, "", true},
      {"a change deeper down", true, {},
       [&] {
         fs::create_directories(suite / "Orvik Server" / "logs");
         std::ofstream(suite / "Orvik Server" / "logs" / "x.log") << "x";
       },
       {}, 1500, "", false},
      {"its client gone", true, {}, {}, [&] { return ++asked >= 2; }, 60000, "", true},
      {"nothing", true, {}, {}, {}, 1500, "", false},
      {"no data folder yet, then an update", false, {},
       [&] {
         fs::create_directories(suite);
         installing();
       },
       {}, 60000, "2.1.0", true},
  };
  for (const Case& c : cases) {
    // A clean start for each case: an updating.json left by the one before would end the next wait
    // at once.
    fs::remove_all(suite);
    // The subfolder is made before the wait on purpose. The deeper case then changes things only
    // inside it; creating it during the wait would be a change in the data folder itself and end
    // the wait.
    if (c.folder) fs::create_directories(suite / "Orvik Server");
    if (c.before) c.before();
    asked = 0;
    std::thread during([&] {
      // The delay lets the wait get under way first, so the change is noticed while waiting and
      // not found at the start.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.during) c.during();
    });
    const auto t0 = Clock::now();
    const std::string text = update_wait_ms(c.wait_ms, c.give_up);
    // Taken before the join, so the helper thread's own sleep isn't counted.
    const auto took = Clock::now() - t0;
    during.join();
    EXPECT_EQ(text, c.text) << c.what;
    // An early end has half the time as its limit, 30 s of 60, which leaves room for a slow
    // machine and for give_up being asked just once a second.
    if (c.ends_early)
      EXPECT_LT(took, std::chrono::milliseconds(c.wait_ms / 2)) << c.what;
    else  // the wait keeps whole milliseconds
      EXPECT_GE(took, std::chrono::milliseconds(c.wait_ms - 1)) << c.what;
  }
  fs::remove_all(root);
}

}  // namespace
