/*
 * Checks the file, path, INI, JSON and time helpers against real files in a temporary data folder
 * and against tables of input and expected output. The tests named Util share the fixture, which
 * gives each of them an empty folder of its own; the JSON and time tests touch no files and use
 * plain TEST. Table loops stream the input into the failure message, so a failing row can be
 * identified.
 */
#include "system/service/system_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "system/service/testing/data_folder.h"

namespace systemsvc {
namespace {

using Util = testing::DataFolderTest;

TEST_F(Util, FileReadLimitedCutsReadsEmptyAndRefusesWhatIsNoFile) {
  write("ten", "0123456789");
  write("empty", "");
  // Starts with old content to show that a read replaces the text instead of appending to it.
  std::string text = "old";
  EXPECT_TRUE(file_read_limited(path("ten"), text, 4));
  EXPECT_EQ(text, "0123");
  EXPECT_TRUE(file_read_limited(path("ten"), text, 100));
  EXPECT_EQ(text, "0123456789");
  EXPECT_TRUE(file_read_limited(path("empty"), text, 4));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(file_read_limited(path("missing"), text, 4));
  // A folder can be opened read-only, so it is the regular-file check that refuses this one.
  EXPECT_FALSE(file_read_limited(data_, text, 4));
  // A FIFO in a file's place must not block the reader.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(file_read_limited(path("fifo"), text, 4));
}

// The writer's descriptor stays open during the read: the reader takes no lock and needs none
// released, and sees bytes as soon as write returns.
TEST_F(Util, FileReadLimitedReadsAFileHeldOpenForWriting) {
  int fd = ::open(path("held").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  std::string text;
  EXPECT_TRUE(file_read_limited(path("held"), text, 10));
  EXPECT_EQ(text, "abc");
  ::close(fd);
}

TEST_F(Util, FileReadTailKeepsWholeLinesAtTheEnd) {
  write("log", "first line\nsecond line\nthird\n");
  std::string text;
  EXPECT_TRUE(file_read_tail(path("log"), text, 1000));
  EXPECT_EQ(text, "first line\nsecond line\nthird\n");
  // The file has 29 bytes, so the window starts at offset 14, inside "second". Its first newline
  // is at index 8, and dropping 9 bytes leaves the last line.
  EXPECT_TRUE(file_read_tail(path("log"), text, 15));  // "ond line\nthird\n": from "third" on
  EXPECT_EQ(text, "third\n");
  EXPECT_FALSE(file_read_tail(path("missing"), text, 10));
}

TEST_F(Util, FileWriteAtomicReplacesAndLeavesNothingBehindOnFailure) {
  write("f", "old");
  EXPECT_TRUE(file_write_atomic(path("f"), "new"));
  EXPECT_EQ(read("f"), "new");
  EXPECT_FALSE(exists("f.new"));
  // The temporary file would go into the same missing folder, so the write fails, and the next
  // check shows that no parent folder is created on the way.
  EXPECT_FALSE(file_write_atomic(path("no-such-folder/f"), "x"));
  EXPECT_FALSE(std::filesystem::exists(path("no-such-folder")));
}

TEST_F(Util, FileSizeOf) {
  write("f", "12345");
  EXPECT_EQ(file_size_of(path("f")), 5u);
  EXPECT_EQ(file_size_of(path("missing")), 0u);
}

TEST_F(Util, Paths) {
  EXPECT_EQ(program_data_path(), root_);
  // The fixture has already made the folder; removing it forces data_folder_path to create it
  // again.
  std::filesystem::remove_all(data_);
  EXPECT_EQ(data_folder_path(), data_);
  EXPECT_TRUE(std::filesystem::is_directory(data_));
  EXPECT_EQ(renderer_ini_path(), data_ + "/Orvik Renderer/OrvikRenderer.ini");
  EXPECT_EQ(server_ini_path(), data_ + "/Orvik Server/OrvikServer.ini");
  EXPECT_FALSE(exe_folder_path().empty());
}

TEST_F(Util, IniReadValue) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"httpPort=9500\n", "9500"},
      {"  httpPort=9500  \r\n", "9500"},
      {"\thttpPort = 9500\t\n", "9500"},  // blanks around the key and value are trimmed
      {"[UPnP]\nfriendlyName=x\nhttpPort=8400\n", "8400"},
      {"[DAC usb-1]\nhttpPort=8400\n", ""},  // nothing after a per-DAC section
      {"[UPnP]\nhttpPort=8400\n[DAC usb-1]\nhttpPort=1\n", "8400"},
      {"# httpPort=1\n; httpPort=2\nhttpPort=3\n", "3"},
      {"HTTPPORT=1\n", ""},  // case-sensitive
      {"httpPortX=1\nhttpPort=2", "2"},
      {"httpPort=\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Each row overwrites the same file, so a value kept from an earlier read would show up as a
    // failure.
    write("a.ini", c.text);
    EXPECT_EQ(ini_read_value(path("a.ini"), "httpPort"), c.want) << c.text;
  }
  EXPECT_EQ(ini_read_value(path("missing.ini"), "httpPort"), "");
}

TEST_F(Util, InstalledVersionIsReadAfreshFromItsSection) {
  EXPECT_EQ(installed_version("suite"), "");
  // The same key stands in another section first, so a lookup that ignored sections would return
  // 9.
  write("installed.ini", "[Other]\nsuite=9\n[Installed]\nrenderer=0.8.1.2\n suite = 0.4.0.4 \nserver=\n");
  EXPECT_EQ(installed_version("renderer"), "0.8.1.2");
  EXPECT_EQ(installed_version("suite"), "0.4.0.4");
  EXPECT_EQ(installed_version("server"), "");
  EXPECT_EQ(installed_version("releaseDate"), "");
  // 254 characters is one more than the limit of 253. The server line after it shows that an
  // oversized value affects its own key alone.
  write("installed.ini", "[Installed]\nsuite=" + std::string(254, '1') + "\nserver=0.4.12\n");
  EXPECT_EQ(installed_version("suite"), "");  // does not fit
  EXPECT_EQ(installed_version("server"), "0.4.12");
}

TEST(JsonQuote, Table) {
  struct Case {
    // std::string instead of const char*, since the row with a NUL byte needs its explicit length
    // of 5; a C string would end after "nul".
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there", "\"tab\\u0009here\""},
      {"line\nend\r", "\"line\\u000aend\\u000d\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"/<script>", "\"/<script>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.want) << c.in;
}

// An expected empty string stands both for a value found empty and for no match, because the
// function returns the same for the two.
TEST(JsonScanString, Table) {
  struct Case {
    const char* json;
    const char* name;
    const char* want;
  } cases[] = {
      {"{\"version\":\"abc\",\"accepted\":\"\"}", "version", "abc"},
      {"{\"version\":\"abc\",\"accepted\":\"\"}", "accepted", ""},
      {"{\"version\": \"abc\"}", "version", ""},  // a blank after the colon
      {"{\"version\" :\"abc\"}", "version", ""},
      {"{\"version\":\"ab\\\"c\"}", "version", "ab\\"},  // no unescaping: ends early
      {"{\"version\":\"open", "version", ""},
      {"{\"xversion\":\"no\",\"version\":\"yes\"}", "version", "yes"},
      {"", "version", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_scan_string(c.json, c.name), c.want) << c.json;
}

TEST(UtcMinuteText, Form) {
  std::string t = utc_minute_text();
  // The clock decides the value, so only the shape is checked: 10 date characters, T, 5 for the
  // time and Z make 17. ASSERT stops here before a shorter text is indexed.
  ASSERT_EQ(t.size(), 17u) << t;
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[13], ':');
  EXPECT_EQ(t.back(), 'Z');
}

}  // namespace
}  // namespace systemsvc
