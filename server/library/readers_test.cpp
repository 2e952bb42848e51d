// Header and tag readers over small files made by sox, flac and ffmpeg, or
// written here byte by byte (DSF, DSDIFF, odd WAV forms), and their cut and
// damaged forms.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/log.h"
#include "server/library/audio_header.h"
#include "server/library/entry.h"
#include "server/library/id3.h"
#include "server/library/tag_readers.h"
#include "server/library/tag_values.h"

namespace fs = std::filesystem;

namespace library {
namespace {

// Low byte first: le(0x0102, 4) gives 02 01 00 00. n may be at most 8, as a wider shift of a
// 64-bit value is undefined.
std::string le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
// The same bytes with the high one first: be(0x0102, 4) gives 00 00 01 02. ID3v2.2 sizes use it
// with n = 3.
std::string be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
// ID3v2 sizes carry seven bits a byte with the top bit clear, so 200 becomes 00 00 01 48 (1 * 128
// + 72). Four bytes hold at most 0x0FFFFFFF; higher bits are dropped.
std::string synchsafe(uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (7 * i)) & 0x7F);
  return s;
}
// A JPEG signature and filler, 64 bytes that no decoder would accept. The two 0xFF bytes matter to
// the unsynchronisation test, which has to insert a zero after each.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(60, 'j');
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(60, 'p');

// An ID3v2.3 tag with the given frames (each id + text, Latin-1).
std::string id3v23(const std::vector<std::pair<std::string, std::string>>& frames, unsigned flags = 0) {
  std::string body;
  for (const auto& [id, text] : frames) {
    // The leading zero byte names the text encoding, Latin-1, and counts towards the frame size:
    // "Id3Title" gives a frame of 9 bytes.
    const std::string data = std::string(1, '\0') + text;
    // In version 2.3 a frame size is a plain big-endian number; only the size of the whole tag is
    // synchsafe. The two zero bytes are the frame flags.
    body += id + be(data.size(), 4) + std::string(2, '\0') + data;
  }
  // std::string(1, 3) is one byte of value 3, the major version, followed by revision 0 and the
  // flags. The tag size leaves out this ten-byte header.
  return "ID3" + std::string(1, 3) + std::string(1, 0) + std::string(1, static_cast<char>(flags)) +
         synchsafe(static_cast<uint32_t>(body.size())) + body;
}

// The size field holds the length without padding. "InfoAlbum" is 9 bytes, so its chunk says 9 but
// takes 4 + 4 + 9 + 1 = 18 bytes.
std::string chunk_le(const std::string& id, const std::string& data) {
  std::string c = id + le(data.size(), 4) + data;
  // RIFF chunks start at even offsets; without the pad byte the next chunk id would be read one
  // byte off.
  if (data.size() & 1) c += '\0';
  return c;
}

// The container width goes into the field for bits per sample, and the frame size follows from it:
// 2 channels in 32-bit containers give 8 bytes a frame, so 384,000 bytes a second at 48 kHz.
std::string wav_fmt(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits, uint16_t container, uint16_t valid) {
  const uint16_t align = static_cast<uint16_t>(ch * (container / 8));
  std::string f = le(tag, 2) + le(ch, 2) + le(rate, 4) + le(uint64_t(rate) * align, 4) + le(align, 2) +
                  le(container, 2);
  // 0xFFFE is the extensible format: 22 more bytes, made of the valid bits (2), the speaker mask
  // (4) and the subformat GUID (16). The GUID is filler here, so ext.wav reads well only if the
  // reader does not insist on a known one.
  if (tag == 0xFFFE) f += le(22, 2) + le(valid, 2) + le(3, 4) + std::string(16, 'g');
  (void)bits;
  return f;
}

// The RIFF size counts the "WAVE" word and the chunks but not the eight bytes of id and size in
// front.
std::string riff(const std::string& id, const std::string& chunks) { return id + le(4 + chunks.size(), 4) + "WAVE" + chunks; }

// The data chunk holds 4096 bytes whatever `samples` says, so a test that expects 2.0 seconds
// shows that the duration comes from the sample count in the header: 2 * 2822400 / 2822400.
std::string dsf(uint32_t rate, uint32_t channels, uint64_t samples, const std::string& id3) {
  const uint64_t data_len = 4096;
  // The tag follows the DSD chunk (28), the fmt chunk (52), the data chunk's header (12) and its
  // 4096 bytes, so the metadata pointer is 4188. A pointer of 0 says there is no tag.
  const uint64_t meta = id3.empty() ? 0 : 28 + 52 + 12 + data_len;
  std::string f = "DSD " + le(28, 8) + le(meta + id3.size(), 8) + le(meta, 8);
  f += "fmt " + le(52, 8) + le(1, 4) + le(0, 4) + le(2, 4) + le(channels, 4) + le(rate, 4) + le(1, 4) +
       le(samples, 8) + le(4096, 4) + le(0, 4);
  f += "data" + le(12 + data_len, 8) + std::string(data_len, '\x69');
  return f + id3;
}

// DSDIFF sizes are big-endian and eight bytes wide. The caller picks the id of the tag chunk
// because its case decides whether the tag is read.
std::string dsdiff(uint32_t rate, uint16_t channels, uint64_t data_len, const std::string& id3, const char* id3_id) {
  std::string prop = "SND " + std::string("FS  ") + be(4, 8) + be(rate, 4) + "CHNL" + be(2 + 4 * channels, 8) +
                     be(channels, 2);
  for (int i = 0; i < channels; ++i) prop += i ? "SRGT" : "SLFT";
  // The first "DSD " is the form type that follows the FRM8 size; the one added next is the id of
  // the sound data chunk.
  std::string body = "DSD " + std::string("PROP") + be(prop.size(), 8) + prop;
  body += "DSD " + be(data_len, 8) + std::string(data_len, '\x69');
  if (!id3.empty()) body += std::string(id3_id) + be(id3.size(), 8) + id3 + (id3.size() & 1 ? std::string(1, '\0') : "");
  return "FRM8" + be(body.size(), 8) + body;
}

// The external tools run once for the whole suite, in a directory named after the process id so
// that test processes running side by side do not share files. Tests then write their own variants
// next to the generated files and pass them through run(), which gives back the header, the tags
// and the reader's answer together.
class Readers : public ::testing::Test {
 protected:
  static fs::path dir;
  static bool tools;

  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("orvik-readers-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string d = dir.string();
    // The tools' output is discarded, so a failing command shows up only as `tools` being false.
    auto sh = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
    // The commands are joined with && and the order matters: t.flac is made from s16.wav, and
    // pic.flac from t.flac and both pictures. One failure skips the rest. The repeated and
    // mixed-case FLAC tags are deliberate input for the first-value and duplicate rules.
    tools = sh("cd '" + d + "' && sox -n -r 44100 -b 16 -c 2 s16.wav synth 1 sine 440") &&
            sh("cd '" + d + "' && sox -n -r 96000 -b 24 -c 2 s24.wav synth 0.5 sine 440") &&
            sh("cd '" + d + "' && sox -n -r 88200 -b 24 -c 2 a.aiff synth 0.5 sine 440") &&
            sh("cd '" + d + "' && ffmpeg -y -f lavfi -i color=red:s=8x8 -frames:v 1 cover.jpg") &&
            sh("cd '" + d + "' && ffmpeg -y -f lavfi -i color=blue:s=8x8 -frames:v 1 back.png") &&
            sh("cd '" + d + "' && flac -s -f -T TITLE=First -T title=Second -T ARTIST=Art -T artist=Art "
               "-T ARTIST=Other -T ALBUM=Alb -T TRACKNUMBER=03/12 -T DISCNUMBER=2 -T GENRE=Jazz "
               "-T CONDUCTOR=Con -T 'ALBUM ARTIST=AA' -T DATE=1999-05-01 -o t.flac s16.wav") &&
            sh("cd '" + d + "' && cp t.flac pic.flac && metaflac --import-picture-from='0||||back.png' "
               "--import-picture-from='3||||cover.jpg' pic.flac") &&
            sh("cd '" + d + "' && flac -s -f -o s24.flac s24.wav") &&
            sh("cd '" + d + "' && ffmpeg -y -f lavfi -i sine=d=1 -ar 44100 -ac 2 -b:a 128k -metadata title=MpTitle "
               "-metadata artist=MpArtist -metadata album=MpAlbum -metadata track=7/9 -metadata genre='(17)' "
               "-id3v2_version 3 -write_id3v1 1 m.mp3") &&
            sh("cd '" + d + "' && ffmpeg -y -f lavfi -i sine=d=1 -ar 48000 -ac 2 -sample_fmt s32p -c:a alac "
               "-metadata title=AlacTitle -metadata artist=AlacArtist -metadata track=5 a.m4a") &&
            sh("cd '" + d + "' && ffmpeg -y -f lavfi -i sine=d=1 -ar 44100 -ac 2 -c:a aac -metadata title=AacTitle "
               "-metadata genre=Rock aac.m4a");
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  static std::string path(const std::string& name) { return (dir / name).string(); }
  // The stream is a temporary that is closed at the end of its statement, so the bytes are on file
  // before the path is handed to a reader. An existing file of that name is replaced.
  static std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  // A file that cannot be opened gives an empty string, not an error.
  static std::string read(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Properties and tags are kept even when `ok` is false: the noprop.dff case expects a failed
  // read that still reports 1 bit.
  struct Result {
    bool ok;
    AudioProps p;
    TagBlock t;
  };
  // The result starts zeroed, so fields the reader leaves alone compare as 0 or empty. file_size
  // throws when the file does not exist, which fails the test before the reader is called.
  static Result run(const std::string& file, uint32_t kind) {
    Result r{};
    r.ok = audio_header_read(file, kind, fs::file_size(file), r.p, r.t);
    return r;
  }
};
fs::path Readers::dir;
bool Readers::tools = false;

// Lossy formats are expected to report 0 bits, and their format text then names neither depth nor
// rate. For AAC and ALAC the codec is named as well, because the extension m4a does not tell them
// apart.
TEST_F(Readers, HeadersOfGeneratedFiles) {
  ASSERT_TRUE(tools) << "sox, flac, metaflac and ffmpeg are needed";
  struct Case {
    const char* file;
    uint32_t kind;
    uint32_t rate;
    uint16_t bits;
    uint16_t channels;
    double seconds;
    const char* codec;
    const char* format;
  } cases[] = {
      {"s16.wav", kWav, 44100, 16, 2, 1.0, "", "WAV 16/44.1"},
      {"s24.wav", kWav, 96000, 24, 2, 0.5, "", "WAV 24/96"},
      {"t.flac", kFlac, 44100, 16, 2, 1.0, "", "FLAC 16/44.1"},
      {"s24.flac", kFlac, 96000, 24, 2, 0.5, "", "FLAC 24/96"},
      {"a.aiff", kAiff, 88200, 24, 2, 0.5, "", "AIFF 24/88.2"},
      {"m.mp3", kMp3, 44100, 0, 2, 1.0, "", "MP3"},
      {"a.m4a", kMp4, 48000, 24, 2, 1.0, "ALAC", "M4A ALAC 24/48"},  // from the alac box,
      {"aac.m4a", kMp4, 44100, 0, 2, 1.0, "AAC", "M4A AAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Result r = run(path(c.file), c.kind);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.p.sample_rate, c.rate);
    EXPECT_EQ(r.p.bits, c.bits);
    EXPECT_EQ(r.p.channels, c.channels);
    // The tolerance leaves room for the padding that MP3 and AAC encoders add around one second of
    // sound.
    EXPECT_NEAR(r.p.duration, c.seconds, 0.1);
    // The exact value depends on the encoder, so here it only has to be above zero; the
    // hand-written files check exact numbers.
    EXPECT_GT(r.p.bitrate, 0u);
    EXPECT_EQ(r.p.codec, c.codec);
    LibraryEntry e;
    const std::string name = c.file;
    e.ext = name.substr(name.rfind('.') + 1);
    entry_set_props(e, r.p);
    EXPECT_EQ(format_text(e), c.format);
  }
}

TEST_F(Readers, HeadersWrittenByHand) {
  // 192,000 zero bytes: one second of 16-bit stereo at 48 kHz (4 bytes a frame), but half a second
  // in ext.wav, whose frames take 8 bytes.
  const std::string pcm(4 * 48000, '\0');
  // The bitrate is in bytes per second and counts valid bits, not containers: ext.wav expects 3 *
  // 2 * 48000 = 288,000 although its frames fill 384,000.
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t kind;
    bool ok;
    uint32_t rate;
    uint16_t bits;
    double seconds;
    uint32_t bitrate;
  } cases[] = {
      // 24 valid bits in 32-bit containers.
      {"ext.wav", riff("RIFF", chunk_le("fmt ", wav_fmt(0xFFFE, 2, 48000, 24, 32, 24)) + chunk_le("data", pcm)), kWav,
       true, 48000, 24, 0.5, 3 * 2 * 48000},
      // No data chunk: no duration, a bitrate from the format.
      {"nodata.wav", riff("RIFF", chunk_le("fmt ", wav_fmt(1, 2, 44100, 16, 16, 0))), kWav, true, 44100, 16, 0,
       4 * 44100},
      // A data chunk claiming more than the file holds is cut at its end.
      {"long.wav",
       riff("RIFF", chunk_le("fmt ", wav_fmt(1, 2, 48000, 16, 16, 0)) + "data" + le(0x7FFFFFF0, 4) + pcm), kWav,
       true, 48000, 16, 1.0, 4 * 48000},
      // RF64 with its size in ds64.
      {"rf64.wav",
       riff("RF64", chunk_le("ds64", le(0, 8) + le(pcm.size(), 8) + le(0, 8) + le(0, 4)) +
                        chunk_le("fmt ", wav_fmt(1, 2, 48000, 16, 16, 0)) + "data" + le(0xFFFFFFFF, 4) + pcm),
       kWav, true, 48000, 16, 1.0, 4 * 48000},
      // RF64 without ds64: no duration.
      {"rf64nods.wav", riff("RF64", chunk_le("fmt ", wav_fmt(1, 2, 48000, 16, 16, 0)) + "data" + le(0xFFFFFFFF, 4) + pcm),
       kWav, true, 48000, 16, 0, 4 * 48000},
      {"zero.wav", riff("RIFF", chunk_le("fmt ", wav_fmt(1, 2, 0, 16, 16, 0))), kWav, false, 0, 16, 0, 0},
      {"notwave.wav", std::string("RIFF") + le(4, 4) + "AVI ", kWav, false, 0, 0, 0, 0},
      {"d64.dsf", dsf(64 * 44100, 2, 64 * 44100 * 2, ""), kDsf, true, 64 * 44100, 1, 2.0, 2 * (64 * 44100 / 8)},
      {"d128.dff", dsdiff(128 * 44100, 2, 2 * 128 * 44100 / 8, "", "ID3 "), kDsdiff, true, 128 * 44100, 1, 1.0,
       2 * (128 * 44100 / 8)},
      {"bad.dsf", "DSD " + std::string(100, '\0'), kDsf, false, 0, 0, 0, 0},
      {"noprop.dff", "FRM8" + be(4, 8) + "DSD ", kDsdiff, false, 0, 1, 0, 0},
      // FLAC whose first block is not STREAMINFO.
      {"bad.flac", "fLaC" + std::string("\x04\x00\x00\x22", 4) + std::string(34, '\0'), kFlac, false, 0, 0, 0, 0},
      {"moov.m4a", be(16, 4) + "ftyp" + std::string(8, 'x'), kMp4, false, 0, 0, 0, 0},
      {"empty.mp3", std::string(2000, '\0'), kMp3, false, 0, 0, 0, 0},
      {"kind0.xyz", "whatever", kNotAudio, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = run(write(c.name, c.bytes), c.kind);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.p.sample_rate, c.rate);
    EXPECT_EQ(r.p.bits, c.bits);
    EXPECT_NEAR(r.p.duration, c.seconds, 0.01);
    // For failed reads the table's bitrate is a placeholder and is not compared.
    if (c.ok) {
      EXPECT_EQ(r.p.bitrate, c.bitrate);
    }
  }
  // format_text names DSD by its multiple of 44.1 kHz: 2,822,400 / 44,100 = 64. Without a sample
  // rate the depth is dropped too, leaving just the format name.
  LibraryEntry e;
  e.ext = "dsf";
  e.bits = 1;
  e.sample_rate = 64 * 44100;
  EXPECT_EQ(format_text(e), "DSF DSD64");
  e.ext = "flac";
  e.bits = 16;
  e.sample_rate = 0;
  EXPECT_EQ(format_text(e), "FLAC");
}

TEST_F(Readers, TagsOfGeneratedFiles) {
  ASSERT_TRUE(tools);
  {
    const Result r = run(path("t.flac"), kFlac);
    // The file has TITLE=First and title=Second: field names ignore case, and the first value of a
    // single-valued field stays.
    EXPECT_EQ(r.t.title, "First");
    // "Art" was given twice and is kept once; different values stay in file order.
    EXPECT_EQ(r.t.artists, (TextList{"Art", "Other"}));
    EXPECT_EQ(r.t.album, "Alb");
    // The source text is "03/12"; the total after the slash is not part of the number.
    EXPECT_EQ(r.t.track_number, 3u);
    EXPECT_EQ(r.t.disc_number, 2u);
    EXPECT_EQ(r.t.genres, TextList{"Jazz"});
    EXPECT_EQ(r.t.more->conductors, TextList{"Con"});
    EXPECT_EQ(r.t.album_artists, TextList{"AA"});
    EXPECT_EQ(r.t.date, "1999-05-01");
    EXPECT_EQ(r.t.picture_length, 0u);
  }
  {
    // A PICTURE of type 0 followed by a front cover: the front cover wins.
    const Result r = run(path("pic.flac"), kFlac);
    EXPECT_EQ(r.t.picture_type, "jpg");
    const std::string file = read("pic.flac");
    const std::string jpg = read("cover.jpg");
    // The reader reports where the picture lies in the file instead of its bytes, so the test cuts
    // that range out and compares it with the image that was imported.
    ASSERT_EQ(r.t.picture_length, jpg.size());
    EXPECT_EQ(file.substr(r.t.picture_offset, r.t.picture_length), jpg);
  }
  {
    const Result r = run(path("m.mp3"), kMp3);
    EXPECT_EQ(r.t.title, "MpTitle");
    EXPECT_EQ(r.t.artists, TextList{"MpArtist"});
    EXPECT_EQ(r.t.album, "MpAlbum");
    EXPECT_EQ(r.t.track_number, 7u);
    // The genre was written as "(17)", a reference into the ID3v1 genre list.
    EXPECT_EQ(r.t.genres, TextList{"Rock"});
  }
  {
    const Result r = run(path("a.m4a"), kMp4);
    EXPECT_EQ(r.t.title, "AlacTitle");
    EXPECT_EQ(r.t.artists, TextList{"AlacArtist"});
    EXPECT_EQ(r.t.track_number, 5u);
  }
  {
    const Result r = run(path("aac.m4a"), kMp4);
    EXPECT_EQ(r.t.title, "AacTitle");
    EXPECT_EQ(r.t.genres, TextList{"Rock"});
  }
}

TEST_F(Readers, TagsWrittenByHand) {
  const std::string pcm(4 * 4800, '\0');
  const std::string fmt = chunk_le("fmt ", wav_fmt(1, 2, 48000, 16, 16, 0));
  // INFO values may carry their own terminator: "InfoTitle" is stored with its zero byte, ten
  // bytes in all, and the zero must not end up in a value. "Caf\xE9" is not valid UTF-8, which is
  // what makes the reader treat it as Latin-1.
  const std::string info = chunk_le("LIST", "INFO" + chunk_le("INAM", std::string("InfoTitle\0", 10)) +
                                                 chunk_le("IART", "Caf\xE9") + chunk_le("IPRD", "InfoAlbum") +
                                                 chunk_le("IPRT", "4"));
  // The ID3 chunk's title wins, INFO fills the gaps; an ISO-8859-1 value is converted.
  {
    const std::string f = write("tags.wav", riff("RIFF", fmt + chunk_le("id3 ", id3v23({{"TIT2", "Id3Title"}})) +
                                                             info + chunk_le("data", pcm)));
    const Result r = run(f, kWav);
    EXPECT_EQ(r.t.title, "Id3Title");
    EXPECT_EQ(r.t.album, "InfoAlbum");
    EXPECT_EQ(r.t.artists, TextList{"Caf\xC3\xA9"});
    EXPECT_EQ(r.t.track_number, 4u);
  }
  // DSF behind its metadata pointer; DSDIFF only with an upper-case ID3 chunk; AIFF with "id3 ".
  {
    const Result r = run(write("tag.dsf", dsf(2822400, 2, 2822400, id3v23({{"TIT2", "DsfTitle"}}))), kDsf);
    EXPECT_EQ(r.t.title, "DsfTitle");
    const Result u = run(write("tag.dff", dsdiff(2822400, 2, 1000, id3v23({{"TALB", "DffAlbum"}}), "ID3 ")), kDsdiff);
    EXPECT_EQ(u.t.album, "DffAlbum");
    // The same file with a lower-case chunk id: the tag must be passed over.
    const Result l = run(write("low.dff", dsdiff(2822400, 2, 1000, id3v23({{"TALB", "DffAlbum"}}), "id3 ")), kDsdiff);
    EXPECT_EQ(l.t.album, "");
    std::string aiff = read("a.aiff");
    const std::string id3 = id3v23({{"TPE1", "AiffArtist"}});
    // The chunk is appended behind the end that the FORM size gives, and that size stays as sox
    // wrote it. The tag is found only if the reader walks on to the real end of the file.
    aiff += "id3 " + be(id3.size(), 4) + id3 + (id3.size() & 1 ? std::string(1, '\0') : "");
    const Result a = run(write("tag.aiff", aiff), kAiff);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.t.artists, TextList{"AiffArtist"});
  }
  // A FLAC with an ID3v2 tag in front: the Vorbis comment wins, ID3 fills the gaps.
  {
    const std::string flac = read("t.flac");
    // The "fLaC" marker now comes after the tag, so the read succeeds only if the reader steps
    // over the ID3v2 tag first.
    const std::string f = write("id3.flac", id3v23({{"TIT2", "Id3"}, {"TCOM", "Composer"}}) + flac);
    const Result r = run(f, kFlac);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.t.title, "First");
    EXPECT_EQ(r.t.composers, TextList{"Composer"});
  }
}

TEST_F(Readers, Id3FramesAndGenres) {
  struct G {
    const char* in;
    const char* out;
  } genres[] = {{"(17)", "Rock"}, {"17", "Rock"}, {"(17)Rock & Roll", "Rock & Roll"}, {"(80)", "(80)"},
                {"RX", "Remix"},  {"CR", "Cover"}, {"(17)(18)", "(18)"},               {"80s Pop", "80s Pop"}};
  // A leading reference is replaced by its name, but text after it wins: "(17)(18)" leaves "(18)"
  // as it stands. The original list runs from 0 to 79, so "(80)" stays text, and "80s Pop" is not
  // taken for a number.
  for (const G& g : genres) EXPECT_EQ(id3_genre_text(g.in), g.out) << g.in;

  TagBlock b;
  // The lengths are given because the strings contain zero bytes, which would end them early. The
  // first byte is the encoding; role and name then alternate, and each pair becomes "role: name".
  id3v2_text_frame(b, "TIPL", std::string("\0producer\0A\0mix\0B", 17));
  id3v2_text_frame(b, "TMCL", std::string("\0piano\0C", 8));
  EXPECT_EQ(b.more->involved_people, (TextList{"producer: A", "mix: B", "piano: C"}));
  // TMCL feeds two fields: the pair joins the involved people, and the instrument alone goes into
  // its own list.
  EXPECT_EQ(b.more->instruments, TextList{"piano"});
  id3v2_text_frame(b, "TXXX", std::string("\0ALBUM ARTIST\0X", 15));
  // A TXXX frame with an empty description names no field, so "Y" must not reach the album
  // artists.
  id3v2_text_frame(b, "TXXX", std::string("\0\0Y", 3));
  EXPECT_EQ(b.album_artists, TextList{"X"});
  // UTF-16 with a big-endian BOM although encoding 1 starts little-endian, two values.
  id3v2_text_frame(b, "TPE1", std::string("\x01\xFE\xFF\x00" "A\x00\x00\xFE\xFF\x00" "B", 11));
  EXPECT_EQ(b.artists, (TextList{"A", "B"}));
}

TEST_F(Readers, Id3UnsynchronisationAndVersion22) {
  // 2.3 with the whole tag unsynchronised: text frames, no picture.
  std::string apic = std::string(1, '\0') + "image/jpeg" + std::string(1, '\0') + "\x03" + "d" + std::string(1, '\0') + kJpeg;
  // The size 6 is the encoding byte plus the five letters of "Title".
  std::string body = "TIT2" + be(6, 4) + std::string(2, '\0') + std::string(1, '\0') + "Title" + "APIC" +
                     be(apic.size(), 4) + std::string(2, '\0') + apic;
  std::string unsync;
  for (size_t i = 0; i < body.size(); ++i) {
    unsync += body[i];
    // A zero goes in after each 0xFF, so no byte pair in the tag can look like the start of an
    // MPEG frame. The body has two such bytes, both in the picture, and grows by two.
    if (static_cast<unsigned char>(body[i]) == 0xFF) unsync += '\0';
  }
  // Flag 0x80 marks the whole tag as unsynchronised, and the tag size counts the inserted zeros.
  const std::string tag = "ID3" + std::string("\x03\x00\x80", 3) + synchsafe(unsync.size()) + unsync;
  {
    const Result r = run(write("unsync.mp3", tag + std::string(100, '\0')), kMp3);
    EXPECT_EQ(r.t.title, "Title");
    // A picture is reported as a range of the file, and that range would contain the inserted
    // zeros, so none is reported.
    EXPECT_EQ(r.t.picture_length, 0u);
  }
  {
    // Same frames without unsynchronisation: the picture is taken.
    const std::string plain = "ID3" + std::string("\x03\x00\x00", 3) + synchsafe(body.size()) + body;
    const Result r = run(write("plain.mp3", plain + std::string(100, '\0')), kMp3);
    EXPECT_EQ(r.t.picture_type, "jpg");
    EXPECT_EQ(r.t.picture_length, kJpeg.size());
  }
  {
    // Version 2.2: TT2 and PIC.
    std::string pic = std::string(1, '\0') + "PNG" + "\x03" + "desc" + std::string(1, '\0') + kPng;
    // Version 2.2 frames have three-letter ids, three-byte sizes and no flags.
    std::string b22 = "TT2" + be(6, 3) + std::string(1, '\0') + "Old22" + "PIC" + be(pic.size(), 3) + pic;
    const std::string t22 = "ID3" + std::string("\x02\x00\x00", 3) + synchsafe(b22.size()) + b22;
    const Result r = run(write("v22.mp3", t22 + std::string(100, '\0')), kMp3);
    EXPECT_EQ(r.t.title, "Old22");
    EXPECT_EQ(r.t.picture_type, "png");
  }
}

TEST_F(Readers, DamagedAndCutFilesYieldLessNotACrash) {
  ASSERT_TRUE(tools);
  // Every generated file cut at many lengths, and with its bytes flipped.
  for (const char* name : {"pic.flac", "m.mp3", "a.m4a", "aac.m4a", "s16.wav", "a.aiff"}) {
    const std::string whole = read(name);
    // The kind is taken from the original name because the damaged copies are called cut.bin and
    // flip.bin.
    const uint32_t kind = audio_format_from_ext(std::string(name).substr(std::string(name).rfind('.') + 1));
    // The cuts fall inside the first marker, inside the headers and in the middle of the file; 0
    // gives an empty file.
    for (size_t cut : {size_t(0), size_t(3), size_t(11), size_t(40), size_t(100), size_t(1000), whole.size() / 2}) {
      if (cut > whole.size()) continue;
      // Nothing is asserted about the result: cut files may still yield something, and the test is
      // that the reader returns.
      const Result r = run(write("cut.bin", whole.substr(0, cut)), kind);
      (void)r;
    }
    std::string flipped = whole;
    // Steps of 7 hit a different byte of each successive four-byte field. The first byte is
    // inverted too, so the marker at the start is damaged as well.
    for (size_t i = 0; i < flipped.size() && i < 4096; i += 7) flipped[i] = static_cast<char>(~flipped[i]);
    run(write("flip.bin", flipped), kind);
  }
  // A Vorbis comment block announcing a huge count, a huge length past the end.
  {
    // An empty vendor text, a count of 4,294,967,295, one sound comment of 9 bytes and then a
    // length with nothing behind it. The sound comment must survive, and the count must not be
    // used to reserve memory.
    std::string vc = le(0, 4) + le(0xFFFFFFFF, 4) + le(9, 4) + "TITLE=Huh" + le(0x7FFFFFFF, 4);
    TagBlock b;
    vorbis_comments_parse(reinterpret_cast<const unsigned char*>(vc.data()), vc.size(), b);
    EXPECT_EQ(b.title, "Huh");
    // Here the vendor text itself claims to run past the end, so no comment can be located.
    std::string v2 = le(0x7FFFFFFF, 4) + le(1, 4);
    TagBlock c;
    vorbis_comments_parse(reinterpret_cast<const unsigned char*>(v2.data()), v2.size(), c);
    EXPECT_EQ(c.title, "");
  }
  // A FLAC metadata block whose length runs past the end.
  {
    // 4 bytes of marker, 4 of block header and 34 of STREAMINFO: the shortest FLAC start with a
    // readable header.
    const std::string streaminfo = read("t.flac").substr(0, 42);
    std::string f = streaminfo;
    f[4] = 0;  // STREAMINFO not last
    // A Vorbis comment block that claims 16,777,215 bytes and has five. The header was read before
    // it, so the read still counts as good.
    f += std::string("\x04\xFF\xFF\xFF", 4) + "short";
    const Result r = run(write("past.flac", f), kFlac);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.t.title, "");
  }
  // An ID3v2 tag whose size runs past the end of the file.
  {
    const std::string tag = id3v23({{"TIT2", "Ok"}});
    // Bytes 6 to 9 hold the tag size; they are replaced by the largest synchsafe value while the
    // frames stay intact.
    std::string f = tag.substr(0, 6) + synchsafe(0x0FFFFFFF) + tag.substr(10);
    const Result r = run(write("big.mp3", f), kMp3);
    EXPECT_EQ(r.t.title, "Ok");
  }
}

TEST_F(Readers, LongTagsAreBoundedWithAWarnNamingTheFile) {
  // A title of 80,001 UTF-8 bytes (Latin-1 "\xE9" takes two) and 300 artists:
  // the title is cut before the character that crosses 64 KiB, the artists
  // after the 256th.
  std::string artists;
  for (int i = 0; i < 300; ++i) artists += (i ? std::string(1, '\0') : "") + "A" + std::to_string(i);
  // The single "a" shifts the two-byte characters to odd offsets, so one of them straddles the
  // limit: 1 + 2 * 32767 = 65535 bytes fit, and the next character would end at 65537.
  const std::string id3 = id3v23({{"TIT2", "a" + std::string(40000, '\xE9')}, {"TPE1", artists}, {"TALB", "Alb"}});
  const std::string fmt = chunk_le("fmt ", wav_fmt(1, 2, 48000, 16, 16, 0));
  const std::string f = write("long.wav", riff("RIFF", fmt + chunk_le("id3 ", id3) + chunk_le("data", "")));

  char log_name[] = "/tmp/orvik-tags-log-XXXXXX";
  const int log_fd = mkstemp(log_name);
  ASSERT_GE(log_fd, 0);
  // Flushed before the switch so that earlier output does not land in the log file, and again
  // before switching back so that the reader's lines do.
  std::fflush(stderr);
  // The copy keeps the real stderr reachable; without it the later tests would go on writing into
  // the removed log file.
  const int saved = dup(STDERR_FILENO);
  dup2(log_fd, STDERR_FILENO);
  log_configure(false, true);
  const Result r = run(f, kWav);
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  log_configure(false, false);
  std::ifstream in(log_name);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  close(log_fd);
  std::remove(log_name);

  EXPECT_EQ(r.t.title.size(), 65535u);
  EXPECT_EQ(r.t.title.substr(0, 3), "a\xC3\xA9");
  EXPECT_EQ(r.t.title.substr(r.t.title.size() - 2), "\xC3\xA9");
  ASSERT_EQ(r.t.artists.size(), 256u);
  EXPECT_EQ(r.t.artists.back(), "A255");
  EXPECT_EQ(r.t.album, "Alb");
  EXPECT_NE(log.find("[WARN] [library] tags of " + f + " cut to 64 KiB a text and 256 values a field: title, artists"),
            std::string::npos)
      << log;
  // Tags within the bounds are left alone and give no line.
  TagBlock fine;
  // Both limits are inclusive: exactly 256 values and exactly 65,536 bytes pass unchanged.
  fine.genres = TextList(256, "g");
  fine.more.edit().work = std::string(64 * 1024, 'w');
  const TagBlock before = fine;
  EXPECT_EQ(tag_block_bound(fine), "");
  EXPECT_EQ(fine, before);
  // A list keeps its values while they come to 64 KiB in all; a first value
  // longer than that is cut as a text.
  fine.genres[3] = std::string(64 * 1024 - 3, 'g');
  fine.genres[4] = "h";
  fine.composers = {std::string(70000, 'c'), "d"};
  fine.picture_type = std::string(70000, 'p');
  // The returned text lists the fields that were cut; an empty text means nothing was.
  EXPECT_EQ(tag_block_bound(fine), "genres, composers, picture type");
  // Three "g" and the value of 65,533 bytes come to exactly 65,536, so "h" and all values after it
  // are dropped.
  EXPECT_EQ(fine.genres.size(), 4u);
  EXPECT_EQ(fine.composers, TextList{std::string(64 * 1024, 'c')});
  EXPECT_EQ(fine.picture_type.size(), 64u * 1024);
}

TEST(TagValues, FieldRulesAndPictures) {
  TagBlock b;
  tag_block_set(b, "TITLE", "A");
  tag_block_set(b, "title", "B");
  EXPECT_EQ(b.title, "A");
  tag_block_set(b, "Artist", "x");
  tag_block_set(b, "ARTIST", "x");
  // Duplicates are compared exactly: the second "x" is dropped, "X" is kept.
  tag_block_set(b, "ARTIST", "X");
  EXPECT_EQ(b.artists, (TextList{"x", "X"}));
  // Text without a number leaves the field unset, so the later TRACK can still fill it.
  tag_block_set(b, "TRACKNUMBER", "abc");
  tag_block_set(b, "TRACK", "5");
  EXPECT_EQ(b.track_number, 5u);
  tag_block_set(b, "ALBUM ", "ignored");
  EXPECT_EQ(b.album, "");
  EXPECT_EQ(tag_number_parse("03/12"), 3u);
  EXPECT_EQ(tag_number_parse(" 7"), 7u);
  // At most six digits are read, so an absurdly long number cannot overflow.
  EXPECT_EQ(tag_number_parse("1234567"), 123456u);

  TagBlock main, side;
  main.album = "Main";
  side.album = "Side";
  side.artists = {"S"};
  // The side block fills gaps only: the artists come over, the album stays.
  tag_block_fill_missing(main, side);
  EXPECT_EQ(main.album, "Main");
  EXPECT_EQ(main.artists, TextList{"S"});
  EXPECT_EQ(latin1_to_utf8("\xE9", 1), "\xC3\xA9");
}

}  // namespace
}  // namespace library
