/*
 * Decodes files made by sox and ffmpeg at test time and checks the samples, state and log text,
 * mostly against ffmpeg's own decode of the same file. A test builds a WAV, encodes it and passes
 * the bytes to run, which also captures stderr as the log. Seek tests decode the whole file first,
 * because that leaves behind the table id which the lookup and the second decode need. Decoded
 * output is interleaved stereo whatever the source layout, so one frame is two values. Where a
 * test decodes more than once, reset_fakes comes between the runs.
 */
#include "renderer/engine/decoders/mp4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "renderer/engine/decoder_test_support.h"
#include "renderer/engine/decoders/mp4_index.h"
#include "renderer/engine/decoders/mp4_test_files.h"
#include "renderer/engine/engine_test_support.h"

namespace {

using dectest::DecoderTest;
using dectest::run_decoder;
using Bytes = std::vector<uint8_t>;

// Copies the bytes in host order, which suits ffmpeg's s32le output on a little-endian machine.
// Bytes short of a whole value are dropped: 10 bytes give 2 values.
std::vector<int32_t> s32_of(const Bytes& b) {
  std::vector<int32_t> v(b.size() / 4);
  memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

// Channels 0 and 1 of interleaved samples (channel 0 twice for mono).
std::vector<int32_t> front_pair(const std::vector<int32_t>& s, unsigned channels) {
  std::vector<int32_t> out;
  // An incomplete last frame is left out, and channels must not be 0 or the loop would not
  // advance. With 6 channels, 12 values give s[0], s[1], s[6] and s[7].
  for (size_t i = 0; i + channels <= s.size(); i += channels) {
    out.push_back(s[i]);
    out.push_back(channels > 1 ? s[i + 1] : s[i]);
  }
  return out;
}

// libfaad2 gives nothing for the first packet, whose frames we play as
// silence; ffmpeg plays the priming frame it decodes. The comparison starts
// after that first frame.
double aac_snr(std::vector<int32_t> got, std::vector<float> ref, unsigned channels, long* lag) {
  const size_t skip = 1024;
  // Too little audio returns a figure below any threshold used here, so the caller's check fails
  // instead of the erases running past the end.
  if (got.size() < 2 * skip || ref.size() < channels * skip) return -1000;
  // The decoder's side is stereo even for a mono file, so it loses 2048 values where a mono
  // reference loses 1024.
  got.erase(got.begin(), got.begin() + 2 * skip);
  ref.erase(ref.begin(), ref.begin() + long(channels * skip));
  return dectest::best_snr_db_both(got, ref, channels, 2048, lag);
}

// Shared steps for the tests. The helpers reuse fixed names such as in.wav and ref.raw, so a later
// call overwrites the file of an earlier one.
class Mp4Decoder : public DecoderTest {
 protected:
  void SetUp() override {
    DecoderTest::SetUp();
    // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body, so a machine without
    // the tools reports skipped tests rather than failed ones.
    for (const char* tool : {"sox", "ffmpeg"})
      if (!dectest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  std::string make_wav(unsigned channels, unsigned bits, uint32_t rate, const char* seconds = "1.5") {
    std::string wav = path("in.wav");
    // -R keeps sox's random generator repeatable, so the noise is the same in every run. The check
    // is EXPECT because gtest's ASSERT macros only work in functions that return void.
    EXPECT_TRUE(dectest::run_tool({"sox", "-R", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b",
                                   std::to_string(bits), wav, "synth", seconds, "sine", "440", "sine", "1250",
                                   "pinknoise", "gain", "-3"}));
    return wav;
  }
  // Encodes with ffmpeg; extra options before the output name.
  std::string encode(const std::string& wav, const std::string& name, std::vector<std::string> options) {
    std::string out = path(name);
    std::vector<std::string> args = {"ffmpeg", "-loglevel", "error", "-y", "-i", wav};
    // ffmpeg applies options to the next file named, so these must stand between the input and the
    // output to affect the encode.
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(out);
    EXPECT_TRUE(dectest::run_tool(args));
    return out;
  }
  // The raw formats have no header, so the returned bytes are samples from the first one on. The
  // format and codec must agree with how the caller reads them: s32le for s32_of, f32le for
  // floats_of.
  Bytes ffmpeg_decode(const std::string& file, const char* format, const char* codec) {
    std::string raw = path("ref.raw");
    EXPECT_TRUE(dectest::run_tool({"ffmpeg", "-loglevel", "error", "-y", "-i", file, "-f", format, "-c:a", codec, raw}));
    return dectest::read_file(raw);
  }
  dectest::DecodeResult run(const Bytes& bytes, const std::string& url, std::string* log = nullptr,
                            size_t piece = 0, const DecoderParams* base = nullptr) {
    // Works on a copy, so one base can serve several cases. The url field points into the caller's
    // string, which outlives the decode because run_decoder returns before this function does.
    DecoderParams p = base ? *base : DecoderParams{};
    p.url = url.c_str();
    testing::internal::CaptureStderr();
    dectest::DecodeResult r = run_decoder('a', &p, bytes, piece);
    std::string text = testing::internal::GetCapturedStderr();
    // Replaces the old text rather than appending, so a log reused for a second run holds only
    // that run's lines.
    if (log) *log = text;
    return r;
  }
};

struct AlacCase {
  const char* what;
  unsigned channels, bits;
  uint32_t rate;
  std::vector<std::string> layout;  // muxer options
  size_t piece;
};

// ALAC decodes bit for bit as ffmpeg's decoder, with the index before the
// audio, after it (read from the local file) and in fragments.
TEST_F(Mp4Decoder, AlacIsBitExact) {
  const std::vector<std::string> faststart = {"-movflags", "+faststart"};
  const std::vector<std::string> at_end = {};
  // The fragment duration is in microseconds: 300000 is 0.3 s, so the 1.5 s file is split into
  // several fragments. empty_moov leaves the sample tables out of the index at the front, so they
  // have to come from the fragments.
  const std::vector<std::string> fragmented = {"-movflags", "frag_keyframe+empty_moov", "-frag_duration", "300000"};
  const AlacCase cases[] = {
      {"16-bit stereo, index first", 2, 16, 44100, faststart, 0},
      {"24-bit stereo, index after the audio", 2, 24, 96000, at_end, 0},
      {"16-bit mono, index first, small reads", 1, 16, 48000, faststart, 999},
      {"24-bit 6 channels, index first", 6, 24, 48000, faststart, 0},
      {"16-bit stereo, fragmented", 2, 16, 44100, fragmented, 0},
      {"24-bit stereo, fragmented, small reads", 2, 24, 48000, fragmented, 4000},
  };
  for (const AlacCase& c : cases) {
    dectest::reset_fakes();
    std::vector<std::string> opts = {"-c:a", "alac"};
    opts.insert(opts.end(), c.layout.begin(), c.layout.end());
    std::string file = encode(make_wav(c.channels, c.bits, c.rate), "a.m4a", opts);
    // The decoder plays only the front pair and doubles mono, so the reference is reduced the same
    // way: 72000 mono values become 144000.
    std::vector<int32_t> ref = front_pair(s32_of(ffmpeg_decode(file, "s32le", "pcm_s32le")), c.channels);
    std::string log;
    dectest::DecodeResult r = run(dectest::read_file(file), "file://" + file, &log, c.piece);
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.what << log;
    // Must be an ASSERT, since formats[0] is read next. A second entry would mean that the track
    // was started twice.
    ASSERT_EQ(r.formats.size(), 1u) << c.what;
    EXPECT_EQ(r.formats[0].format.rate, c.rate) << c.what;
    EXPECT_EQ(r.formats[0].format.bits, c.bits) << c.what;
    // Compared apart from the contents so that a length error shows both counts; the next check
    // only says true or false.
    EXPECT_EQ(r.samples.size(), ref.size()) << c.what;
    EXPECT_TRUE(r.samples == ref) << c.what;
    EXPECT_STREQ(mp4_codec_name(), "ALAC") << c.what;
  }
}

// AAC against ffmpeg's decode: above 60 dB SNR (two floating-point decoders;
// noise substitution is off, its noise is random in every decoder),
// the priming trimmed by the file's own figures so no lag is left.
TEST_F(Mp4Decoder, AacMatchesFfmpeg) {
  struct Case {
    const char* what;
    unsigned channels;
    uint32_t rate;
    std::vector<std::string> layout;
  } cases[] = {
      {"stereo 44.1 kHz, index first", 2, 44100, {"-movflags", "+faststart"}},
      {"mono 48 kHz, index after the audio", 1, 48000, {}},
      {"stereo, fragmented", 2, 44100, {"-movflags", "frag_keyframe+empty_moov", "-frag_duration", "300000"}},
  };
  for (const Case& c : cases) {
    dectest::reset_fakes();
    std::vector<std::string> opts = {"-c:a", "aac", "-aac_pns", "0", "-b:a", "160k"};
    opts.insert(opts.end(), c.layout.begin(), c.layout.end());
    std::string file = encode(make_wav(c.channels, 16, c.rate), "a.m4a", opts);
    // Keeps the file's own channel count, unlike the ALAC reference; aac_snr is told that count
    // and allows for it.
    std::vector<float> ref = dectest::floats_of(ffmpeg_decode(file, "f32le", "pcm_f32le"));
    std::string log;
    dectest::DecodeResult r = run(dectest::read_file(file), "file://" + file, &log);
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.what << log;
    ASSERT_EQ(r.formats.size(), 1u) << c.what;
    EXPECT_EQ(r.formats[0].format.rate, c.rate) << c.what;
    long lag = 0;
    double snr = aac_snr(r.samples, ref, c.channels, &lag);
    EXPECT_GT(snr, 60.0) << c.what << " lag " << lag;
    EXPECT_EQ(lag, 0) << c.what;
    EXPECT_STREQ(mp4_codec_name(), "AAC") << c.what;
  }
}

// Turns ADTS frames with 7-byte headers into frames with a CRC field after the header. The two
// added bytes are a fixed pattern, not a computed checksum, so the test expects the decoder to
// step over them.
Bytes with_crc(const Bytes& adts) {
  Bytes out;
  size_t i = 0;
  while (i + 7 <= adts.size()) {
    uint32_t hl = 0;
    uint32_t len = adts_frame_length(&adts[i], &hl);
    // A length of 0 would leave i where it is and loop for ever; a cut last frame would be read
    // past the end.
    if (!len || i + len > adts.size()) break;
    Bytes h(adts.begin() + long(i), adts.begin() + long(i + 7));
    uint32_t nlen = len + 2;
    h[1] &= 0xFE;  // protection_absent 0: a CRC follows
    // The 13-bit frame length is spread over three bytes: 2 bits here, 8 in the next and 3 at the
    // top of the third. A 371-byte frame becomes 373: 0 here, then 46, then 5 shifted to 0xA0, and
    // 46 * 8 + 5 is 373.
    h[3] = uint8_t((h[3] & 0xFC) | (nlen >> 11));
    h[4] = uint8_t(nlen >> 3);
    h[5] = uint8_t((h[5] & 0x1F) | (nlen & 7) << 5);
    out.insert(out.end(), h.begin(), h.end());
    out.push_back(0x12);
    out.push_back(0x34);
    out.insert(out.end(), adts.begin() + long(i + 7), adts.begin() + long(i + len));
    i += len;
  }
  return out;
}

// Whatever stands before or inside the frames, the audio must match one reference, taken from the
// plain file.
TEST_F(Mp4Decoder, AdtsWithTagsAndCrc) {
  std::string file = encode(make_wav(2, 16, 44100), "a.aac", {"-c:a", "aac", "-aac_pns", "0", "-b:a", "128k", "-f", "adts"});
  Bytes adts = dectest::read_file(file);
  std::vector<float> ref = dectest::floats_of(ffmpeg_decode(file, "f32le", "pcm_f32le"));
  // ID3v2 sizes carry 7 bits in each byte: 0x1F * 128 + 0x76 is 4086.
  Bytes tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0x1F, 0x76};  // 4086-byte body: 4096 in all
  tag.resize(4096, 0);
  Bytes tagged = tag;
  tagged.insert(tagged.end(), adts.begin(), adts.end());
  // With 7 bits a byte, the 2 in the third size byte from the right counts 2 * 16384.
  Bytes big_tag = {'I', 'D', '3', 4, 0, 0, 0, 2, 0, 0};  // 32768-byte body, larger than the window
  // The 0xFF filler resembles the start of an ADTS sync word, so a search for frames inside the
  // tag would meet false candidates.
  big_tag.resize(10 + 32768, 0xFF);
  big_tag.insert(big_tag.end(), adts.begin(), adts.end());
  Bytes junk_first(3000, 0x11);
  junk_first.insert(junk_first.end(), adts.begin(), adts.end());
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {{"plain", adts},         {"4 KiB ID3v2 tag", tagged}, {"ID3v2 tag larger than the window", big_tag},
               {"CRC present", with_crc(adts)}, {"junk before the first frame", junk_first}};
  DecoderParams p{};
  p.adts = 1;
  for (const Case& c : cases) {
    dectest::reset_fakes();
    std::string log;
    dectest::DecodeResult r = run(c.bytes, "", &log, 0, &p);
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.what << log;
    EXPECT_NE(log.find("AAC (ADTS): profile 1, 44100 Hz (decoder output 44100 Hz), 2 channel(s)"), std::string::npos)
        << c.what << log;
    long lag = 0;
    EXPECT_GT(aac_snr(r.samples, ref, 2, &lag), 60.0) << c.what << " lag " << lag;
    EXPECT_EQ(lag, 0) << c.what;
  }
}

// The index behind the audio over HTTP: a 16-byte range request at the end of
// "mdat", then one for the index itself; a server without ranges fails it.
TEST_F(Mp4Decoder, IndexAfterTheAudioIsFetchedWithRanges) {
  // The muxer writes the index last unless told otherwise, which is the layout this test needs.
  std::string file = encode(make_wav(2, 16, 44100, "0.5"), "a.m4a", {"-c:a", "alac"});
  Bytes bytes = dectest::read_file(file);
  std::string body(bytes.begin(), bytes.end());
  for (bool ranges : {true, false}) {
    dectest::reset_fakes();
    // The handler reads body and ranges by reference, so both must outlive the server. A new
    // server for each pass also starts with an empty request list.
    engine_test::ScriptServer server([&](engine_test::Conn& conn, const std::string& request, int) {
      size_t at = request.find("\r\nRange: bytes=");
      if (!ranges || at == std::string::npos) {
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return;
      }
      unsigned long long a = 0, b = 0;
      // 15 is the length of the searched text, line break included, so parsing starts at the first
      // digit.
      sscanf(request.c_str() + at + 15, "%llu-%llu", &a, &b);
      // A range may reach past the end, and the reply is then shorter: for a 1000-byte body,
      // 990-1005 returns bytes 990 to 999 with a length of 10.
      b = std::min<unsigned long long>(b, body.size() - 1);
      conn.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) +
                "/" + std::to_string(body.size()) + "\r\nContent-Length: " + std::to_string(b - a + 1) + "\r\n\r\n" +
                body.substr(a, b - a + 1));
    });
    std::string log;
    dectest::DecodeResult r = run(bytes, server.url("/a.m4a"), &log);
    std::vector<std::string> requests = server.requests();
    // A box begins with its 4-byte size, so its start lies 4 before the type.
    size_t moov = body.find("moov") - 4;
    ASSERT_GE(requests.size(), 1u);
    EXPECT_NE(requests[0].find("Range: bytes=" + std::to_string(moov) + "-" + std::to_string(moov + 15) + "\r\n"),
              std::string::npos)
        << requests[0];
    if (ranges) {
      ASSERT_EQ(requests.size(), 2u);
      // Starts 8 bytes into the index box, after the size and type that the first reply already
      // gave, and runs to the end of the file because the index is the last box.
      EXPECT_NE(requests[1].find("Range: bytes=" + std::to_string(moov + 8) + "-" + std::to_string(body.size() - 1)),
                std::string::npos)
          << requests[1];
      EXPECT_EQ(r.state, uint32_t(DEC_FINISHED)) << log;
      // Half a second at 44100 Hz is 22050 frames, and ALAC adds none.
      EXPECT_EQ(r.samples.size(), 2u * 22050);
      EXPECT_NE(log.find("MP4: index after the audio - fetching it from byte " + std::to_string(moov)),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(r.state, uint32_t(DEC_FAILED));
      EXPECT_NE(log.find("MP4: the server answered 200 to a range request for the index"), std::string::npos) << log;
      EXPECT_NE(log.find("MP4/AAC: could not fetch the file's index"), std::string::npos) << log;
    }
  }
}

// The index request goes where the stream itself may go, and nowhere else: a
// loopback address only for the media server's own track on its port.
TEST_F(Mp4Decoder, IndexRequestsKeepToTheLoopbackRule) {
  std::string file = encode(make_wav(2, 16, 44100, "0.5"), "a.m4a", {"-c:a", "alac"});
  Bytes bytes = dectest::read_file(file);
  std::string body(bytes.begin(), bytes.end());
  engine_test::ScriptServer server([&](engine_test::Conn& conn, const std::string& request, int) {
    size_t at = request.find("\r\nRange: bytes=");
    unsigned long long a = 0, b = 0;
    if (at != std::string::npos) sscanf(request.c_str() + at + 15, "%llu-%llu", &a, &b);
    b = std::min<unsigned long long>(b, body.size() - 1);
    conn.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) +
              "/" + std::to_string(body.size()) + "\r\nContent-Length: " + std::to_string(b - a + 1) + "\r\n\r\n" +
              body.substr(a, b - a + 1));
  });
  // The ini file gives the port on which the media server counts as our own, so it has to exist
  // before the decodes below.
  std::filesystem::create_directories(path("Orvik Audio/Orvik Server"));
  std::ofstream(path("Orvik Audio/Orvik Server/OrvikServer.ini")) << "httpPort=" << server.port() << "\n";
  // With loopback closed in general, only the media track rule can let a request reach the local
  // server.
  net_set_loopback_open(false);

  dectest::reset_fakes();
  dectest::DecodeResult r = run(bytes, server.url("/a.m4a"));
  EXPECT_EQ(r.state, uint32_t(DEC_FAILED));
  // The failure alone could have other causes; the empty list shows that nothing was sent.
  EXPECT_TRUE(server.requests().empty());

  dectest::reset_fakes();
  // Server, port and bytes are as before and only the path differs, so the path decides the
  // result.
  r = run(bytes, server.url("/media/00000000000000a1.m4a"));
  EXPECT_EQ(r.state, uint32_t(DEC_FINISHED));
  EXPECT_EQ(r.samples.size(), 2u * 22050);
  EXPECT_EQ(server.requests().size(), 2u);
}

// A seek reopens at the sample the lookup names; the decode from there is the
// tail of the whole decode, to the frame.
TEST_F(Mp4Decoder, SeekLookupAndReopen) {
  struct Case {
    const char* what;
    const char* codec;
  } cases[] = {{"ALAC", "alac"}, {"AAC", "aac"}};
  for (const Case& c : cases) {
    dectest::reset_fakes();
    std::string file = encode(make_wav(2, 16, 44100, "3"), "a.m4a", {"-c:a", c.codec, "-aac_pns", "0", "-movflags", "+faststart"});
    Bytes bytes = dectest::read_file(file);
    dectest::DecodeResult whole = run(bytes, "");
    ASSERT_EQ(whole.state, uint32_t(DEC_FINISHED)) << c.what;
    // Describes the decode that has just finished, so it must be read before another run.
    Mp4SeekInfo info{};
    ASSERT_TRUE(mp4_copy_seek_info(&info)) << c.what;
    EXPECT_STREQ(info.codec, c.what);
    EXPECT_NEAR(double(info.durationMs), 3000.0, 30.0) << c.what;
    // Both sides round down to whole milliseconds: 132300 frames give exactly 3000.
    EXPECT_EQ(uint64_t(info.durationMs), whole.samples.size() / 2 * 1000 / 44100) << c.what;
    uint64_t first = 0, last = 0;
    uint32_t sample = 0, exact = 0;
    ASSERT_TRUE(mp4_seek_lookup(info.tableId, 2000, &first, &last, &sample, &exact)) << c.what;
    // The start may lie before the wanted time but not after it. ffmpeg's ALAC packets hold 4096
    // frames, about 93 ms, so the start of the packet holding the target is less than 100 ms
    // early.
    EXPECT_LE(exact, 2000u);
    EXPECT_GT(exact, 2000u - 100);
    // A time past the 3 s end has no sample to start from, so the lookup must refuse it.
    EXPECT_FALSE(mp4_seek_lookup(info.tableId, 3100, &first, &last, &sample, &exact)) << c.what;
    // Repeated because the refused lookup was given the same output variables.
    ASSERT_TRUE(mp4_seek_lookup(info.tableId, 2000, &first, &last, &sample, &exact));
    dectest::reset_fakes();
    DecoderParams p{};
    // The tail carries no index of its own; the table kept from the whole decode, with the first
    // sample's number, stands in for it.
    p.sampleTableId = info.tableId;
    p.firstSample = sample;
    // last is inclusive, and 0 means up to the end of the file.
    Bytes tail(bytes.begin() + long(first), last ? bytes.begin() + long(last + 1) : bytes.end());
    dectest::DecodeResult r = run(tail, "", nullptr, 0, &p);
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.what;
    size_t from = size_t(uint64_t(exact) * 44100 / 1000);
    ASSERT_LE(from * 2, whole.samples.size());
    std::vector<int32_t> expected(whole.samples.begin() + long(2 * from), whole.samples.end());
    // Exact time is whole ms: the tail may start up to a millisecond's frames off.
    long diff = long(expected.size()) - long(r.samples.size());
    // A millisecond is 44.1 frames, rounded up to 45, at two values each. A packet starting at
    // frame 86016 is reported as 1950 ms, which converts back to 85995: 21 frames, or 42 values,
    // too many in expected.
    EXPECT_LE(std::labs(diff), 2 * 45) << c.what;
    if (std::string(c.what) == "ALAC") {
      // The surplus from rounding is at the front, so it is cut there and the rest must match bit
      // for bit.
      size_t off = size_t(std::max(0L, diff));
      std::vector<int32_t> e2(expected.begin() + long(off), expected.end());
      EXPECT_TRUE(e2 == r.samples) << c.what;
    } else {
      long lag = 0;
      std::vector<float> ref;
      for (int32_t v : expected) ref.push_back(float(v / 2147483648.0));
      // The lag is not checked here, because the rounded start already shifts the two by up to 45
      // frames.
      EXPECT_GT(dectest::best_snr_db_both(r.samples, ref, 2, 100, &lag), 40.0) << c.what;
    }
  }
}

// Audio in two boxes plays whole, and a seek into either box plays on to the
// real end of the track: the tail is the whole decode's, to the frame. A
// second track (AAC) interleaves its chunks with the ALAC track's, which gives
// the muxer's chunks to cut between.
TEST_F(Mp4Decoder, SeekIntoEitherOfTwoAudioBoxesPlaysToTheEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> layout;
    uint32_t seek_ms;
  } cases[] = {
      {"index first, seek into the first box", {"-movflags", "+faststart"}, 500},
      {"index first, seek into the second box", {"-movflags", "+faststart"}, 1500},
      {"index after the audio, seek into the first box", {}, 500},
      {"index after the audio, seek into the second box", {}, 1500},
  };
  for (const Case& c : cases) {
    dectest::reset_fakes();
    // Maps the same input twice, once for each codec, so the file has two tracks.
    std::vector<std::string> opts = {"-map", "0:a", "-map", "0:a", "-c:a:0", "alac", "-c:a:1", "aac"};
    opts.insert(opts.end(), c.layout.begin(), c.layout.end());
    std::string file = encode(make_wav(2, 16, 44100, "2"), "a.m4a", opts);
    // Taken from the file before it is cut in two, so a match also shows that the split kept the
    // audio intact.
    std::vector<int32_t> ref = s32_of(ffmpeg_decode(file, "s32le", "pcm_s32le"));
    Bytes bytes = mp4files::split_audio_box(dectest::read_file(file));
    ASSERT_FALSE(bytes.empty()) << c.what;
    std::string two = path("two.m4a");
    // The bytes are written out as well because, with the index last, the decoder reads it through
    // the file URL.
    dectest::write_file(two, bytes);
    std::string log;
    dectest::DecodeResult whole = run(bytes, "file://" + two, &log);
    ASSERT_EQ(whole.state, uint32_t(DEC_FINISHED)) << c.what << log;
    // Stops here on a mismatch, since the tail is judged against the same reference.
    ASSERT_TRUE(whole.samples == ref) << c.what << ": the whole decode of the two boxes";

    Mp4SeekInfo info{};
    ASSERT_TRUE(mp4_copy_seek_info(&info)) << c.what;
    uint64_t first = 0, last = 0;
    uint32_t sample = 0, exact = 0;
    ASSERT_TRUE(mp4_seek_lookup(info.tableId, c.seek_ms, &first, &last, &sample, &exact)) << c.what;
    dectest::reset_fakes();
    DecoderParams p{};
    p.sampleTableId = info.tableId;
    p.firstSample = sample;
    Bytes tail(bytes.begin() + long(first), last ? bytes.begin() + long(last + 1) : bytes.end());
    dectest::DecodeResult r = run(tail, "file://" + two, &log, 0, &p);
    ASSERT_EQ(r.state, uint32_t(DEC_FINISHED)) << c.what << log;
    ASSERT_LE(r.samples.size(), ref.size()) << c.what;
    // Counts back from the real end, so a tail that stops at the end of the first box cannot
    // match. For a start at frame 65536 of 88200, 22664 frames remain; the reported 1486 ms
    // predicts about 22667, within the 45 allowed below.
    std::vector<int32_t> expected(ref.end() - long(r.samples.size()), ref.end());
    // The reported start is in whole milliseconds.
    EXPECT_NEAR(double(r.samples.size() / 2), double(ref.size() / 2) - exact * 44.1, 45.0) << c.what;
    EXPECT_TRUE(r.samples == expected) << c.what << ": the tail after the seek";
  }
}

// A seventh table evicts the least recently used one.
TEST_F(Mp4Decoder, SeventhTableEvictsTheOldest) {
  std::string file = encode(make_wav(2, 16, 44100, "0.2"), "a.m4a", {"-c:a", "alac", "-movflags", "+faststart"});
  Bytes bytes = dectest::read_file(file);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 7; ++i) {
    dectest::reset_fakes();
    // The same bytes are decoded again each time, yet each run has to store a table under an id of
    // its own.
    run(bytes, "");
    Mp4SeekInfo info{};
    ASSERT_TRUE(mp4_copy_seek_info(&info));
    ids.push_back(info.tableId);
  }
  uint64_t a, b;
  uint32_t s, t;
  // 10 ms lies well inside the 0.2 s track, so a refusal means that the table is gone, not that
  // the time is out of range.
  EXPECT_FALSE(mp4_seek_lookup(ids[0], 10, &a, &b, &s, &t));
  for (int i = 1; i < 7; ++i) EXPECT_TRUE(mp4_seek_lookup(ids[i], 10, &a, &b, &s, &t)) << i;
}

// Checks that damage ends in a definite state: failed when no audio can be placed, finished when
// part of it can still play. The URL is empty, so the decoder has no second source to turn to.
TEST_F(Mp4Decoder, DamagedFilesEndWithAReason) {
  std::string file = encode(make_wav(2, 16, 44100, "1"), "a.m4a", {"-c:a", "alac", "-movflags", "+faststart"});
  Bytes good = dectest::read_file(file);
  size_t mdat = std::string(good.begin(), good.end()).find("mdat") - 4;
  Bytes cut_index(good.begin(), good.begin() + 100);
  Bytes cut_audio(good.begin(), good.begin() + long(mdat + 20000));
  Bytes bad_box = good;
  // A box counts its own 8-byte header in its size, so a size of 3 is impossible.
  bad_box[mdat] = 0, bad_box[mdat + 1] = 0, bad_box[mdat + 2] = 0, bad_box[mdat + 3] = 3;
  // The middle third of the audio overwritten: what lies before it plays.
  Bytes noise = good;
  size_t third = (good.size() - mdat) / 3;
  // Overwrites every third byte with values computed from the position, so the damage is the same
  // in every run with the same file.
  for (size_t i = mdat + third; i < mdat + 2 * third; i += 3) noise[i] = uint8_t(i * 131);
  Bytes no_index(good.begin() + long(mdat), good.end());
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t state;
    const char* line;
  } cases[] = {
      {"garbage", Bytes(3000, 0x42), DEC_FAILED, ""},
      {"empty", {}, DEC_FAILED, "MP4/AAC: no audio found in the file"},
      {"cut inside the index", cut_index, DEC_FAILED, ""},
      {"cut inside the audio", cut_audio, DEC_FINISHED, ""},
      {"damaged box size", bad_box, DEC_FAILED, "MP4/AAC: damaged box"},
      {"audio bytes overwritten", noise, DEC_FINISHED, ""},
      {"audio without an index and no URL", no_index, DEC_FAILED,
       "MP4/AAC: the file's index is after its audio and can't be fetched"},
  };
  for (const Case& c : cases) {
    dectest::reset_fakes();
    std::string log;
    dectest::DecodeResult r = run(c.bytes, "", &log);
    EXPECT_EQ(r.state, c.state) << c.what << log;
    // An empty line means that only the final state is checked for that case.
    if (c.line[0]) {
      EXPECT_NE(log.find(c.line), std::string::npos) << c.what << log;
    }
  }
}

// Gapless figures: an edit list (ffmpeg writes one, media time 1024) or, for
// AAC, iTunSMPB (here delay 2112 and one second of source) decide what plays.
TEST_F(Mp4Decoder, AacTrimsByEditListOrItunSmpb) {
  std::string file = encode(make_wav(2, 16, 44100, "2"), "a.m4a", {"-c:a", "aac", "-aac_pns", "0", "-b:a", "160k"});
  Bytes plain = dectest::read_file(file);
  // The index is the file's last box: an iTunes tag appended inside it moves no sample.
  std::string text(plain.begin(), plain.end());
  size_t moov = text.rfind("moov") - 4;
  // Growing the index is harmless only while it lies behind the audio; in front, the chunk offsets
  // would all be wrong.
  ASSERT_GT(moov, text.find("mdat"));
  // The fields are hexadecimal: 0x840 is a delay of 2112 frames, then a padding of 0, then 0xAC44,
  // which is 44100 source frames.
  std::string smpb = " 00000000 00000840 00000000 000000000000AC44";
  auto be32 = [](Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
  };
  auto box = [&](const char* type, const Bytes& payload) {
    Bytes b;
    // The size includes the 8 header bytes, so the 12-byte name payload makes a 20-byte box.
    be32(b, uint32_t(payload.size() + 8));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  // The data box starts with a type, 1 for text, and a 4-byte locale; the string follows.
  Bytes data = {0, 0, 0, 1, 0, 0, 0, 0};
  data.insert(data.end(), smpb.begin(), smpb.end());
  Bytes name = {0, 0, 0, 0, 'i', 'T', 'u', 'n', 'S', 'M', 'P', 'B'};
  Bytes tag;
  for (const Bytes& b : {box("name", name), box("data", data)}) tag.insert(tag.end(), b.begin(), b.end());
  Bytes udta = box("udta", box("meta", box("----", tag)));
  Bytes tagged = plain;
  tagged.insert(tagged.end(), udta.begin(), udta.end());
  // The index now reaches to the new end of the file. Its size field has to grow to match, or the
  // tag would be a separate box behind it.
  uint32_t moov_size = uint32_t(tagged.size() - moov);
  for (int i = 0; i < 4; ++i) tagged[moov + size_t(i)] = uint8_t(moov_size >> (8 * (3 - i)));
  std::string tagged_path = path("tagged.m4a");
  dectest::write_file(tagged_path, tagged);

  dectest::DecodeResult a = run(plain, "file://" + file);
  dectest::reset_fakes();
  dectest::DecodeResult b = run(tagged, "file://" + tagged_path);
  ASSERT_EQ(a.state, uint32_t(DEC_FINISHED));
  ASSERT_EQ(b.state, uint32_t(DEC_FINISHED));
  EXPECT_EQ(a.samples.size() / 2, 2u * 44100) << "the edit list's duration";
  // Must hold before the loop, whose offset of 2176 values into the longer decode then stays in
  // range: 88200 + 2176 is below 176400.
  ASSERT_EQ(b.samples.size() / 2, 44100u) << "iTunSMPB's source samples";
  // 2112 rather than 1024 frames dropped at the front.
  for (size_t i = 0; i < b.samples.size(); ++i)
    ASSERT_EQ(b.samples[i], a.samples[i + 2 * (2112 - 1024)]) << "sample " << i;
}

}  // namespace
