// Tags written into WAV files: the ID3 tag and chunk byte for byte, the
// refusals, and the original intact after every failure (a full disk too);
// the folder-tagging writing pass and its status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/file_write.h"
#include "server/enrich/foldertag.h"
#include "server/enrich/tag_write.h"
#include "server/library/ids.h"
#include "server/library/text.h"

namespace fs = std::filesystem;

namespace enrich {
namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A PCM WAV file with `audio` bytes of data (an odd count gives a padded chunk).
std::string wav_bytes(size_t audio, bool pad_odd = true) {
  std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x02\x00", 4) + le32(44100) + le32(176400) +
                    std::string("\x04\x00\x10\x00", 4);
  std::string data = "data" + le32(static_cast<uint32_t>(audio));
  for (size_t i = 0; i < audio; ++i) data += static_cast<char>(i * 7 + 1);
  if (pad_odd && (audio & 1)) data += '\0';
  const std::string body = "WAVE" + fmt + data;
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

FileTags tags_of(const std::string& title) {
  FileTags t;
  t.title = title;
  return t;
}

TEST(Id3Build, FramesByteForByte) {
  struct Case {
    const char* what;
    FileTags tags;
    std::string frames;
  } cases[] = {
      {"nothing", FileTags(), ""},
      {"title", tags_of("Hi"), std::string("TIT2\0\0\0\x03\0\0\x03Hi", 13)},
      {"two artists in one frame",
       [] {
         FileTags t;
         t.artists = {"A", "", "BC"};
         return t;
       }(),
       std::string("TPE1\0\0\0\x05\0\0\x03" "A\0BC", 15)},
      {"numbers without totals, zero left out",
       [] {
         FileTags t;
         t.track = 7;
         t.disc = 0;
         t.date = "1999";
         return t;
       }(),
       std::string("TRCK\0\0\0\x02\0\0\x03" "7" "TDRC\0\0\0\x05\0\0\x03" "1999", 27)},
      {"frame order",
       [] {
         FileTags t;
         t.composers = {"C"};
         t.genres = {"G"};
         t.disc = 2;
         t.album_artists = {"AA"};
         t.album = "Al";
         return t;
       }(),
       std::string("TALB\0\0\0\x03\0\0\x03" "Al" "TPE2\0\0\0\x03\0\0\x03" "AA" "TPOS\0\0\0\x02\0\0\x03" "2"
                   "TCON\0\0\0\x02\0\0\x03" "G" "TCOM\0\0\0\x02\0\0\x03" "C",
                   13 * 2 + 12 * 3)},
  };
  for (const Case& c : cases) {
    const std::string tag = id3v2_tag_build(c.tags);
    const uint32_t n = static_cast<uint32_t>(c.frames.size());
    const std::string head = std::string("ID3\x04\0\0", 6) + static_cast<char>((n >> 21) & 0x7F) +
                             static_cast<char>((n >> 14) & 0x7F) + static_cast<char>((n >> 7) & 0x7F) +
                             static_cast<char>(n & 0x7F);
    EXPECT_EQ(tag, head + c.frames) << c.what;
  }
  // Sizes are synchsafe: 200 bytes of title give 0x01 0x49 in the frame size.
  const std::string big = id3v2_tag_build(tags_of(std::string(200, 'x')));
  EXPECT_EQ(big.substr(14, 4), std::string("\0\0\x01\x49", 4));
  EXPECT_EQ(big.substr(6, 4), std::string("\0\0\x01\x53", 4));  // 211 bytes of frames
}

class TagWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tag_write_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    tags_write_set_test_hook(nullptr);
    fs::remove_all(dir_);
  }
  TagWriteJob job_for(const fs::path& p, const FileTags& tags) {
    platform::FileStat st;
    EXPECT_TRUE(platform::file_stat(p.string(), st));
    TagWriteJob j;
    j.path = library::utf8_to_wide(p.string());
    j.size = st.size;
    j.mtime = st.mtime;
    j.tags = tags;
    return j;
  }
  bool no_copy_left() const {
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().string().find(kTagCopySuffix) != std::string::npos) return false;
    return true;
  }
  fs::path dir_;
};

TEST_F(TagWrite, ChunkAppendedByteForByte) {
  const std::string tag_odd = id3v2_tag_build(tags_of("Odd"));    // 10 + 14 bytes: even
  const std::string tag_even = id3v2_tag_build(tags_of("Even"));  // 10 + 15 bytes: odd
  ASSERT_EQ(tag_odd.size() % 2, 0u);
  ASSERT_EQ(tag_even.size() % 2, 1u);
  struct Case {
    const char* what;
    std::string source;
    FileTags tags;
    std::string appended;
  } cases[] = {
      {"even file, even tag", wav_bytes(8), tags_of("Odd"), "id3 " + le32(24) + tag_odd},
      {"even file, odd tag", wav_bytes(8), tags_of("Even"), "id3 " + le32(25) + tag_even + std::string(1, '\0')},
      // A file of odd size (its last chunk unpadded) gets a pad byte first, counted in the RIFF size.
      {"odd file", wav_bytes(5, false), tags_of("Odd"), std::string(1, '\0') + "id3 " + le32(24) + tag_odd},
  };
  for (const Case& c : cases) {
    const fs::path p = dir_ / "a.wav";
    write_file(p, c.source);
    std::string error;
    ASSERT_TRUE(tags_write_file(job_for(p, c.tags), error)) << c.what << ": " << error;
    std::string expected = c.source + c.appended;
    expected.replace(4, 4, le32(static_cast<uint32_t>(expected.size() - 8)));
    EXPECT_EQ(read_file(p), expected) << c.what;
    EXPECT_TRUE(no_copy_left()) << c.what;
  }
}

TEST_F(TagWrite, RefusalsLeaveTheFileAsItWas) {
  std::string rf64 = wav_bytes(8);
  rf64.replace(0, 4, "RF64");
  std::string short_size = wav_bytes(8);
  short_size.replace(4, 4, le32(static_cast<uint32_t>(short_size.size() - 9)));
  const std::string with_id3 = [] {
    std::string w = wav_bytes(8) + "ID3 " + le32(2) + "xy";
    w.replace(4, 4, le32(static_cast<uint32_t>(w.size() - 8)));
    return w;
  }();
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"RF64", rf64, "not a plain RIFF/FORM file"},
      {"size field one short", short_size, "the file's size doesn't match its header"},
      {"upper-case ID3 chunk", with_id3, "already has an ID3 chunk"},
      {"eleven bytes", std::string("RIFF\x03\0\0\0WAV", 11), "too short"},
      {"AIFF", "FORM" + wav_bytes(8).substr(4), "not a plain RIFF/FORM file"},
  };
  for (const Case& c : cases) {
    const fs::path p = dir_ / "r.wav";
    write_file(p, c.bytes);
    std::string error;
    EXPECT_FALSE(tags_write_file(job_for(p, tags_of("T")), error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(read_file(p), c.bytes) << c.what;
    EXPECT_TRUE(no_copy_left()) << c.what;
  }
  // A second write into a written file finds the chunk of the first.
  const fs::path p = dir_ / "twice.wav";
  write_file(p, wav_bytes(8));
  std::string error;
  ASSERT_TRUE(tags_write_file(job_for(p, tags_of("One")), error)) << error;
  const std::string once = read_file(p);
  EXPECT_FALSE(tags_write_file(job_for(p, tags_of("Two")), error));
  EXPECT_EQ(error, "already has an ID3 chunk");
  EXPECT_EQ(read_file(p), once);
}

TEST_F(TagWrite, ChangedOrMissingFiles) {
  const fs::path p = dir_ / "c.wav";
  write_file(p, wav_bytes(8));
  TagWriteJob job = job_for(p, tags_of("T"));
  std::string error;
  TagWriteJob stale = job;
  stale.mtime -= 10000000;  // a second earlier
  EXPECT_FALSE(tags_write_file(stale, error));
  EXPECT_EQ(error, "the file changed since the preview");
  stale = job;
  stale.size += 1;
  EXPECT_FALSE(tags_write_file(stale, error));
  EXPECT_EQ(error, "the file changed since the preview");
  TagWriteJob gone = job;
  gone.path = library::utf8_to_wide((dir_ / "gone.wav").string());
  EXPECT_FALSE(tags_write_file(gone, error));
  EXPECT_EQ(error, "file not found");
  TagWriteJob folder = job;
  folder.path = library::utf8_to_wide(dir_.string());
  EXPECT_FALSE(tags_write_file(folder, error));
  EXPECT_EQ(error, "not a regular file");

  // A change while the copy was made: found by the check just before the replace.
  const std::string before = read_file(p);
  tags_write_set_test_hook([](TagWriteStep step, const std::string& path) {
    if (step != TagWriteStep::copied) return;
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "xx";
  });
  EXPECT_FALSE(tags_write_file(job, error));
  EXPECT_EQ(error, "the file changed since the preview");
  EXPECT_EQ(read_file(p), before + "xx");  // the other writer's change is kept
  EXPECT_TRUE(no_copy_left());
  EXPECT_EQ(read_file(p).size(), job.size + 2);
}

TEST_F(TagWrite, ModeOwnerLinksAndLeftovers) {
  const fs::path p = dir_ / "m.wav";
  write_file(p, wav_bytes(8));
  ::chmod(p.c_str(), 0640);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(p.c_str(), 12345, 23456), 0);
  }
  // A copy left by a run that died, and a link planted where the copy goes: neither is written through.
  const fs::path victim = dir_ / "victim";
  write_file(victim, "keep");
  fs::create_symlink(victim, dir_ / ("m.wav" + std::string(kTagCopySuffix)));
  std::string error;
  ASSERT_TRUE(tags_write_file(job_for(p, tags_of("T")), error)) << error;
  EXPECT_EQ(read_file(victim), "keep");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
  }
  EXPECT_TRUE(no_copy_left());

  // Through a link: the target gets the tags, the link stays a link.
  const fs::path target = dir_ / "target.wav";
  write_file(target, wav_bytes(10));
  const fs::path link = dir_ / "link.wav";
  fs::create_symlink(target, link);
  ASSERT_TRUE(tags_write_file(job_for(link, tags_of("L")), error)) << error;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_NE(read_file(target).find("id3 "), std::string::npos);
  EXPECT_TRUE(no_copy_left());
}

// music/album holds the WAV files; outside/ (no music folder) holds files of
// the same names, sizes and times; music/swap is a link to outside/. Swapping
// album and swap in one step (RENAME_EXCHANGE) is what anyone who may write
// into a music folder can do while the server writes.
class FolderSwap : public TagWrite {
 protected:
  void SetUp() override {
    TagWrite::SetUp();
    fs::create_directories(dir_ / "music" / "album");
    fs::create_directories(dir_ / "outside");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "music" / "swap");
    music_ = {platform::path_real((dir_ / "music").string())};
  }
  // A WAV in the album and its twin outside.
  TagWriteJob twin(const std::string& name) {
    const fs::path in = dir_ / "music" / "album" / name, out = dir_ / "outside" / name;
    write_file(in, wav_bytes(8));
    write_file(out, wav_bytes(8));
    fs::last_write_time(out, fs::last_write_time(in));
    TagWriteJob j = job_for(in, tags_of("T"));
    j.inside = music_;
    return j;
  }
  void swap() const {
    ASSERT_EQ(::renameat2(AT_FDCWD, (dir_ / "music" / "album").c_str(), AT_FDCWD, (dir_ / "music" / "swap").c_str(),
                          RENAME_EXCHANGE),
              0);
  }
  // The album folder back under its own name.
  void unswap() const {
    if (fs::is_symlink(dir_ / "music" / "album")) swap();
  }
  bool outside_untouched(size_t files) const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "outside")) {
      if (read_file(e.path()) != wav_bytes(8)) return false;
      ++n;
    }
    return n == files;  // nothing left there either
  }
  std::vector<std::string> music_;
};

TEST_F(FolderSwap, ASwapAtEitherStepLeavesTheWriteInTheAlbum) {
  const TagWriteStep steps[] = {TagWriteStep::folder_checked, TagWriteStep::copied};
  for (const TagWriteStep step : steps) {
    const TagWriteJob job = twin("x.wav");
    bool swapped = false;
    tags_write_set_test_hook([&](TagWriteStep now, const std::string&) {
      if (now != step || swapped) return;
      swap();
      swapped = true;
    });
    std::string error;
    EXPECT_TRUE(tags_write_file(job, error)) << error;
    EXPECT_TRUE(swapped);
    tags_write_set_test_hook(nullptr);
    // The album, now under the link's old name, got the tags; outside nothing.
    EXPECT_NE(read_file(dir_ / "music" / "swap" / "x.wav").find("id3 "), std::string::npos);
    EXPECT_TRUE(outside_untouched(1));
    unswap();
  }
  // Swapped before the write: the folder opened is the outside one, refused.
  const TagWriteJob job = twin("y.wav");
  swap();
  std::string error;
  EXPECT_FALSE(tags_write_file(job, error));
  EXPECT_EQ(error, "the file lies outside the music folders");
  unswap();
  EXPECT_TRUE(outside_untouched(2));
  EXPECT_EQ(read_file(dir_ / "music" / "album" / "y.wav"), wav_bytes(8));
}

TEST_F(FolderSwap, RacingSwapsNeverReachOutside) {
  constexpr int kFiles = 150;
  std::vector<TagWriteJob> jobs;
  for (int i = 0; i < kFiles; ++i) jobs.push_back(twin(std::to_string(i) + ".wav"));
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = (dir_ / "music" / "album").string(), b = (dir_ / "music" / "swap").string();
    while (!stop.load(std::memory_order_relaxed))
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int written = 0;
  for (const TagWriteJob& job : jobs) {
    std::string error;
    if (tags_write_file(job, error)) ++written;
  }
  stop = true;
  swapper.join();
  unswap();
  EXPECT_TRUE(outside_untouched(kFiles));
  EXPECT_GT(written, 0);
  // Each album file is as it was, or holds the tags after its audio.
  for (int i = 0; i < kFiles; ++i) {
    const std::string now = read_file(dir_ / "music" / "album" / (std::to_string(i) + ".wav"));
    if (now == wav_bytes(8)) continue;
    EXPECT_EQ(now.substr(8, wav_bytes(8).size() - 8), wav_bytes(8).substr(8)) << i;
    EXPECT_NE(now.find("id3 "), std::string::npos) << i;
  }
}

TEST_F(TagWrite, ResultPastFourGigabytesIsRefused) {
  // A sparse file whose RIFF size is just below the limit.
  const fs::path p = dir_ / "big.wav";
  const uint64_t size = 0xFFFFFFFFull + 8 - 16;
  std::string head = wav_bytes(0);
  const uint64_t data = size - head.size();
  head.replace(4, 4, le32(static_cast<uint32_t>(size - 8)));
  head.replace(head.size() - 4, 4, le32(static_cast<uint32_t>(data)));
  write_file(p, head);
  fs::resize_file(p, size);
  std::string error;
  EXPECT_FALSE(tags_write_file(job_for(p, tags_of("Title")), error));
  EXPECT_EQ(error, "the file would grow past 4 GiB, more than a RIFF file can hold");
  EXPECT_EQ(fs::file_size(p), size);
  EXPECT_TRUE(no_copy_left());
}

TEST_F(TagWrite, FullDiskLeavesTheOriginal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a small private tmpfs";
  // A child in its own mount namespace puts a 256 KiB tmpfs on the folder:
  // the copy of a 200 KiB file cannot be made whole there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k") != 0)
      ::_exit(77);
    const fs::path p = dir_ / "full.wav";
    const std::string bytes = wav_bytes(200 * 1024);
    write_file(p, bytes);
    if (read_file(p) != bytes) ::_exit(78);
    std::string error;
    const bool ok = tags_write_file(job_for(p, tags_of("T")), error);
    int code = 0;
    if (ok) code = 1;
    else if (error != "write failed (the disk is full)") code = 2;
    else if (read_file(p) != bytes) code = 3;
    else if (!no_copy_left()) code = 4;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 written, 2 other error, 3 original changed, 4 copy left";
}

class WritePass : public TagWrite {
 protected:
  void SetUp() override {
    TagWrite::SetUp();
    foldertag_rules_set({});
    foldertag_write_tags(index_);  // empties the status
    library::LibraryEntry root;
    root.is_folder = true;
    root.path = library::utf8_to_wide(dir_.string());
    root.id = library::library_path_id(root.path.str());
    index_.entries[root.id] = root;
    index_.root_ids.push_back(root.id);
  }
  void TearDown() override {
    foldertag_rules_set({});
    TagWrite::TearDown();
  }
  library::LibraryEntry& add(const std::string& rel, const std::string& bytes, uint16_t filled) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    platform::FileStat st;
    platform::file_stat(p.string(), st);
    library::LibraryEntry e;
    e.path = library::utf8_to_wide(p.string());
    e.id = library::library_path_id(e.path.str());
    e.ext = p.extension().string().substr(1);
    e.kind = library::audio_format_from_ext(e.ext);
    e.size = st.size;
    e.mtime = st.mtime;
    e.tags.title = "Title";
    e.tags.track_number = 1;
    e.filled = filled;
    return index_.entries[e.id] = e;
  }
  library::Index index_;
};

TEST_F(WritePass, WritesOnlyUntaggedWavsAndKeepsCounts) {
  const std::string a = dir_.string() + "/A";
  foldertag_rules_set({{a, kLayoutArtistAlbum, true}, {dir_.string() + "/a/", kLayoutFileName, false},
                       {dir_.string() + "/B", kLayoutArtistAlbum, false}});
  const uint16_t both = library::kFilledTitle | library::kFilledTrackNumber;
  add("A/1.wav", wav_bytes(8), both);
  add("A/2.wav", wav_bytes(8), both);
  add("A/own-title.wav", wav_bytes(8), library::kFilledTrackNumber);  // its own title: not written
  add("A/x.flac", "fLaC", both);                                      // not a WAV: never written
  add("A/broken.wav", "RIFFxxxx", both);
  add("B/3.wav", wav_bytes(8), both);                                 // a "server" rule
  // A link under the rule that leads out of the music folder: not followed.
  const fs::path outside = fs::temp_directory_path() / ("tag_write_outside_" + std::to_string(::getpid()) + ".wav");
  write_file(outside, wav_bytes(8));
  library::LibraryEntry& link = add("A/link.wav", wav_bytes(8), both);
  fs::remove(dir_ / "A/link.wav");
  fs::create_symlink(outside, dir_ / "A/link.wav");
  platform::FileStat target;
  platform::file_stat(outside.string(), target);
  link.size = target.size;
  link.mtime = target.mtime;
  EXPECT_EQ(foldertag_write_tags(index_), 2u);
  EXPECT_EQ(read_file(outside), wav_bytes(8));
  fs::remove(outside);
  EXPECT_NE(read_file(dir_ / "A/1.wav").find("id3 "), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "A/own-title.wav"), wav_bytes(8));
  EXPECT_EQ(read_file(dir_ / "B/3.wav"), wav_bytes(8));
  const std::string lower_a = library::lower_utf8(a);
  // The last failure in the walk's order (the index's own) is the folder's last error.
  const std::string status = foldertag_status_json();
  const std::string last_error = status.find("link.wav: the file lies outside the music folders") != std::string::npos
                                     ? "link.wav: the file lies outside the music folders"
                                     : "broken.wav: too short";
  const std::string json = foldertag_status_json();
  EXPECT_EQ(json, "[{\"folder\":\"" + lower_a +
                      "\",\"tracks\":6,\"tagged\":6,\"written\":2,\"failed\":2,\"lastError\":\"" +
                      last_error + "\"},{\"folder\":\"" +
                      library::lower_utf8(dir_.string()) + "/b\",\"tracks\":1,\"tagged\":1,\"written\":0,"
                      "\"failed\":0,\"lastError\":\"\"}]")
      << json;

  // The next pass (the written files now carry their own tags) writes nothing,
  // does not try the failed file again, and still shows what the last writing did.
  for (const char* rel : {"A/1.wav", "A/2.wav"}) {
    library::LibraryEntry& e = index_.entries[library::library_path_id(library::utf8_to_wide(dir_.string() + "/" + rel))];
    e.filled = 0;
  }
  const std::string broken_before = read_file(dir_ / "A/broken.wav");
  EXPECT_EQ(foldertag_write_tags(index_), 0u);
  EXPECT_NE(foldertag_status_json().find("\"tracks\":6,\"tagged\":4,\"written\":2,\"failed\":2"), std::string::npos)
      << foldertag_status_json();
  EXPECT_EQ(read_file(dir_ / "A/broken.wav"), broken_before);

  // Without rules the table empties.
  foldertag_rules_set({});
  EXPECT_EQ(foldertag_write_tags(index_), 0u);
  EXPECT_EQ(foldertag_status_json(), "[]");
}

TEST(FolderTagRules, RuleForPathAndAllFilled) {
  foldertag_rules_set({{"/m/A", 0, true}, {"/M/a/", 2, false}, {"/m/a/b", 1, false}});
  FolderTagRule r;
  ASSERT_TRUE(foldertag_rule_for_path(u"/m/a/x.wav", r));
  EXPECT_EQ(r.folder, "/m/A");  // equal folders: the first
  ASSERT_TRUE(foldertag_rule_for_path(u"/M/A/B/x.wav", r));
  EXPECT_EQ(r.layout, 1);
  EXPECT_FALSE(foldertag_rule_for_path(u"/m/ab.wav", r));
  foldertag_rules_set({});
  library::LibraryEntry e;
  EXPECT_TRUE(track_tags_all_filled(e));
  e.tags.disc_number = 1;
  EXPECT_FALSE(track_tags_all_filled(e));
  e.filled = library::kFilledDiscNumber;
  EXPECT_TRUE(track_tags_all_filled(e));
}

}  // namespace
}  // namespace enrich
