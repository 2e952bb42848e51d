/*
 * Checks the virtual DAC through its public interface, from the declaration text to the recorded
 * file. The parser, format and header tests work on plain values, while the fixture tests write an
 * ini file in a new temporary folder, point ORVIK_VIRTUAL_DACS at it and look devices up by name.
 * Rewriting that file during a test plays the part of plugging and unplugging. Stream tests
 * initialise and start a client, then repeat wait, get and release; final file contents are read
 * after the client is destroyed, because that completes them. Several tests run in real time and
 * use generous limits instead of exact timings.
 */
#include "platform/virtual_dac.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

using namespace platform;

namespace {

std::string read_file(const std::string& path) {
  // Binary mode keeps the bytes of a recording unchanged. A file that cannot be opened gives an
  // empty string, so the size checks in the tests are what report it.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

uint32_t le32(const std::string& s, size_t off) {
  // Each char passes through uint8_t first; where char is signed, a byte such as 0xFF would
  // otherwise spread ones over the higher bits. The caller makes sure that four bytes exist at
  // off.
  return static_cast<uint32_t>(static_cast<uint8_t>(s[off])) | static_cast<uint32_t>(static_cast<uint8_t>(s[off + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[off + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[off + 3])) << 24;
}
uint16_t le16(const std::string& s, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[off]) | static_cast<uint8_t>(s[off + 1]) << 8);
}

class VirtualDacFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place. Each test thus gets
    // its own folder and its own capture numbering.
    char tmpl[] = "/tmp/orvik-vdac-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("ProgramData", dir_.c_str(), 1);
    ini_ = dir_ + "/dacs.ini";
  }
  void TearDown() override {
    unsetenv("ORVIK_VIRTUAL_DACS");
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up shows up as an ordinary
    // test failure.
    std::filesystem::remove_all(dir_, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // Writes the declaration through a rename, as an editor would, so that a
  // rewrite within the same clock tick is still seen as a change.
  void declare(const std::string& text) {
    std::string tmp = ini_ + ".tmp";
    {
      // The inner scope closes the stream, and so flushes the text, before the rename makes the
      // file visible under its real name.
      std::ofstream f(tmp, std::ios::binary);
      f << text;
    }
    // A failed assertion here leaves declare alone and not the calling test, which then goes on
    // with the earlier declaration.
    ASSERT_EQ(0, std::rename(tmp.c_str(), ini_.c_str()));
    setenv("ORVIK_VIRTUAL_DACS", ini_.c_str(), 1);
  }
  AudioDevicePtr device(const std::string& name) {
    // Searches active devices, so a device declared with present=0 gives nullptr. Tests that need
    // an absent device have to go through its id or keep an older pointer.
    for (const AudioDevicePtr& d : audio_active_render_devices())
      if (d->info().name == name) return d;
    return nullptr;
  }
  std::string dir_, ini_;
};

}  // namespace

// --- parsing ---------------------------------------------------------------

TEST(VirtualDacParse, TableOfDeclarations) {
  struct Case {
    const char* label;
    const char* text;
    size_t devices;
    size_t errors;
  };
  const Case cases[] = {
      {"empty file", "", 0, 0},
      {"comments only", "# nothing\n; here\n", 0, 0},
      {"one section with defaults", "[DAC A]\n", 1, 0},
      {"two sections", "[A]\nid=a\n[B]\nid=b\n", 2, 0},
      {"inline comments", "[A]\nformats=16,24 ; packed\nclock=fast   # quick\n", 1, 0},
      {"bad rate leaves the device out", "[A]\nrates=44100,abc\n[B]\n", 1, 1},
      {"bad format", "[A]\nformats=20\n", 0, 1},
      {"valid bits above the container", "[A]\nformats=24/32\n", 0, 1},
      {"bad bool", "[A]\nusb=maybe\n", 0, 1},
      {"bad clock", "[A]\nclock=slow\n", 0, 1},
      {"volume needs three numbers", "[A]\nvolume=-100,0\n", 0, 1},
      {"volume min above max", "[A]\nvolume=0,-10,1\n", 0, 1},
      {"unknown key is reported, device kept", "[A]\ncolour=blue\n", 1, 1},
      {"key before any section", "id=x\n[A]\n", 1, 1},
      {"duplicate name", "[A]\nid=a\n[A]\nid=b\n", 1, 1},
      {"duplicate id", "[A]\nid=x\n[B]\nid=x\n", 1, 1},
      {"empty section name", "[]\nid=x\n", 0, 1},
      {"line without =", "[A]\nrates\n", 0, 1},
      {"bad pin kind", "[A]\nks=usb\n", 0, 1},
      {"register width 24", "[A]\npositionRegister=24\n", 0, 1},
      {"bad packet count", "[A]\npacketCount=sometimes\n", 0, 1},
      {"terminal type too large", "[A]\nterminal=0x10000\n", 0, 1},
      {"bad node list", "[A]\nrefuseMute=1,x\n", 0, 1},
      {"node number too large", "[A]\nrefuseMute=64\n", 0, 1},
      {"buffer frames not a number", "[A]\nrtBufferFrames=-1\n", 0, 1},
  };
  // A bad value costs the section it stands in, and the sections around it survive: with
  // rates=44100,abc in the first of two, one device and one error remain. An unknown key, by
  // contrast, is reported without losing the device.
  for (const Case& c : cases) {
    std::vector<std::string> errors;
    std::vector<VirtualDacConfig> d = virtual_dac_parse(c.text, &errors);
    EXPECT_EQ(c.devices, d.size()) << c.label;
    // The first message is added to the output so that a wrong count shows what the parser
    // objected to.
    EXPECT_EQ(c.errors, errors.size()) << c.label << (errors.empty() ? "" : ": " + errors[0]);
  }
}

TEST(VirtualDacParse, EveryKey) {
  std::vector<std::string> errors;
  auto d = virtual_dac_parse(
      "[Virtual USB DAC]\n"
      "id=virtual-usb-dac-1\n"
      "usb=0\n"
      "rates=44100,48000,96000\n"
      "formats=16,24,32/24,32          ; 24 = 3-byte packed\n"
      "dsd=1\n"
      "periodFrames=128\n"
      "volume=-127.5,0,0.5\n"
      "mute=1\n"
      "present=0\n"
      "capture=/some/folder\n"
      "clock=fast\n",
      &errors);
  // The message is evaluated only when the assertion fails, so errors[0] is not touched on an
  // empty list.
  ASSERT_TRUE(errors.empty()) << errors[0];
  ASSERT_EQ(1u, d.size());
  const VirtualDacConfig& c = d[0];
  EXPECT_EQ("Virtual USB DAC", c.name);
  EXPECT_EQ("virtual-usb-dac-1", c.id);
  EXPECT_FALSE(c.usb);
  EXPECT_EQ((std::vector<uint32_t>{44100, 48000, 96000}), c.rates);
  ASSERT_EQ(4u, c.formats.size());
  EXPECT_EQ(16u, c.formats[0].containerBits);
  // A single number sets container and valid bits alike, so 24 is a 3-byte sample, while 32/24
  // keeps 24 valid bits in a 4-byte one.
  EXPECT_EQ(24u, c.formats[1].containerBits);
  EXPECT_EQ(24u, c.formats[1].validBits);
  EXPECT_EQ(32u, c.formats[2].containerBits);
  EXPECT_EQ(24u, c.formats[2].validBits);
  EXPECT_EQ(32u, c.formats[3].validBits);
  EXPECT_TRUE(c.dsd);
  EXPECT_EQ(128u, c.periodFrames);
  EXPECT_TRUE(c.hasVolume);
  EXPECT_DOUBLE_EQ(-127.5, c.volumeMinDb);
  EXPECT_DOUBLE_EQ(0, c.volumeMaxDb);
  EXPECT_DOUBLE_EQ(0.5, c.volumeStepDb);
  EXPECT_TRUE(c.hasMute);
  EXPECT_FALSE(c.present);
  EXPECT_EQ("/some/folder", c.capture);
  EXPECT_FALSE(c.realClock);
}

TEST(VirtualDacParse, KernelStreamingKeys) {
  std::vector<std::string> errors;
  auto d = virtual_dac_parse(
      "[Speakers (KS DAC)]\nks=wavecyclic\nksName=KS DAC\nterminal=0x301\nrtBufferFrames=7057\n"
      "positionRegister=16\npacketCount=stuck\naudioPosition=0\nframing=480\nnodes=999\nrefuseMute=1, 3\n"
      "cancelDelayMs=99999\n",
      &errors);
  ASSERT_TRUE(errors.empty()) << errors[0];
  ASSERT_EQ(1u, d.size());
  const VirtualDacConfig& c = d[0];
  EXPECT_FALSE(c.ksWaveRT);
  EXPECT_TRUE(c.ksWaveCyclic);
  EXPECT_EQ("KS DAC", c.ksName);
  EXPECT_EQ(0x301, c.terminalType);
  // An odd count on purpose or not, it parses unchanged; a WaveRT pin would split it into halves
  // of 3528 and 3529 frames.
  EXPECT_EQ(7057u, c.rtBufferFrames);
  EXPECT_EQ(16u, c.positionRegisterBits);
  // The word stuck is stored as 2, the setting for which a pin keeps reporting a packet count of
  // zero.
  EXPECT_EQ(2, c.packetCount);
  EXPECT_FALSE(c.audioPosition);
  EXPECT_EQ(480u, c.framingFrames);
  EXPECT_EQ(64u, c.topologyNodes) << "capped";
  // The blank after the comma in the declaration must not make the list invalid.
  EXPECT_EQ((std::vector<uint32_t>{1, 3}), c.refuseMute);
  EXPECT_EQ(5000u, c.cancelDelayMs) << "capped";
}

TEST(VirtualDacParse, SectionDefaults) {
  // A null error list is allowed. The missing id is made from the section name, in lower case with
  // hyphens for blanks.
  auto d = virtual_dac_parse("[My DAC 2]\n", nullptr);
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ("my-dac-2", d[0].id);
  EXPECT_TRUE(d[0].usb);
  EXPECT_TRUE(d[0].present);
  EXPECT_FALSE(d[0].dsd);
  EXPECT_FALSE(d[0].hasVolume);
  EXPECT_FALSE(d[0].hasMute);
  EXPECT_TRUE(d[0].realClock);
  EXPECT_TRUE(d[0].capture.empty());
  EXPECT_EQ(8u, d[0].rates.size());
}

TEST(VirtualDacFormats, SupportTable) {
  // at(0) throws if the declaration gives no device, so a parser fault fails the test instead of
  // reading past the end.
  VirtualDacConfig dsd = virtual_dac_parse("[A]\nrates=44100,96000\nformats=16,24,32/24\ndsd=1\n", nullptr).at(0);
  VirtualDacConfig pcm = virtual_dac_parse("[A]\nrates=44100,96000\nformats=16,24,32/24\n", nullptr).at(0);
  struct Case {
    uint32_t rate, container, valid, channels;
    bool dsdDevice, pcmDevice;
  };
  // The devices differ in dsd alone. It adds DoP carrier rates missing from the rates list, such
  // as 176400, but needs 24 valid bits: 176400 at 16 bits is refused by both, as is 192000, which
  // is no carrier rate.
  const Case cases[] = {
      {44100, 16, 16, 2, true, true},     {44100, 24, 24, 2, true, true},  {44100, 32, 24, 2, true, true},
      {44100, 32, 32, 2, false, false},   {48000, 16, 16, 2, false, false}, {44100, 16, 16, 1, false, false},
      {176400, 24, 24, 2, true, false},   {176400, 16, 16, 2, false, false}, {352800, 32, 24, 2, true, false},
      {1411200, 24, 24, 2, true, false},  {192000, 24, 24, 2, false, false},
  };
  for (const Case& c : cases) {
    // The order changes here: the table lists channels last, while AudioFormat takes them second,
    // before the container and valid bits.
    AudioFormat f{c.rate, c.channels, c.container, c.valid};
    EXPECT_EQ(c.dsdDevice, virtual_dac_supports(dsd, f)) << c.rate << " " << c.container << "/" << c.valid;
    EXPECT_EQ(c.pcmDevice, virtual_dac_supports(pcm, f)) << c.rate << " " << c.container << "/" << c.valid;
  }
}

TEST(VirtualDacHeader, ExtensibleLayout) {
  std::vector<uint8_t> h = virtual_dac_wav_header(AudioFormat{96000, 2, 32, 24}, 800);
  std::string s(h.begin(), h.end());
  // The data starts at 68: 12 bytes of RIFF header, 8 plus 40 for the format chunk and 8 for the
  // data chunk's own header.
  ASSERT_EQ(68u, s.size());
  EXPECT_EQ("RIFF", s.substr(0, 4));
  // The RIFF size leaves out its first 8 bytes, so 800 data bytes give 60 + 800.
  EXPECT_EQ(860u, le32(s, 4));
  EXPECT_EQ("WAVEfmt ", s.substr(8, 8));
  EXPECT_EQ(40u, le32(s, 16));
  // The tag of the extensible format, which is needed to state 24 valid bits in a 32-bit
  // container. Its 22 extra bytes hold the valid bits, the channel mask and the subtype checked
  // below.
  EXPECT_EQ(0xFFFE, le16(s, 20));
  EXPECT_EQ(2, le16(s, 22));
  EXPECT_EQ(96000u, le32(s, 24));
  // 96000 frames of 8 bytes each, for two channels of 4 bytes.
  EXPECT_EQ(768000u, le32(s, 28));
  EXPECT_EQ(8, le16(s, 32));
  EXPECT_EQ(32, le16(s, 34));
  EXPECT_EQ(22, le16(s, 36));
  EXPECT_EQ(24, le16(s, 38));
  EXPECT_EQ(3u, le32(s, 40));
  EXPECT_EQ(1u, le32(s, 44));  // KSDATAFORMAT_SUBTYPE_PCM starts with 1
  EXPECT_EQ("data", s.substr(60, 4));
  EXPECT_EQ(800u, le32(s, 64));
}

// --- devices -------------------------------------------------------------

TEST_F(VirtualDacFiles, DefaultDeviceWithoutTheVariable) {
  unsetenv("ORVIK_VIRTUAL_DACS");
  std::vector<AudioDevicePtr> all = audio_active_render_devices();
  ASSERT_EQ(1u, all.size());
  const AudioEndpointInfo& i = all[0]->info();
  EXPECT_EQ("Virtual USB DAC", i.name);
  EXPECT_TRUE(i.usb);
  // A result of 0 means that the text starts with the prefix, not merely that it contains it.
  EXPECT_EQ(0u, i.instanceId.find("USB\\"));
  EXPECT_EQ("USB", i.enumeratorName);
  EXPECT_TRUE(all[0]->active());
  ASSERT_NE(nullptr, audio_default_render_device());
  EXPECT_EQ(i.id, audio_default_render_device()->info().id);
  ASSERT_NE(nullptr, audio_device_by_id(i.id));
}

TEST_F(VirtualDacFiles, OrderNamesAndPresence) {
  declare("[Second DAC]\nid=b\nusb=0\n[First DAC]\nid=a\n[Gone DAC]\nid=c\npresent=0\n");
  std::vector<AudioDevicePtr> all = audio_active_render_devices();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ("Second DAC", all[0]->info().name);
  EXPECT_FALSE(all[0]->info().usb);
  EXPECT_NE(0u, all[0]->info().instanceId.find("USB\\"));
  EXPECT_EQ(kAudioNoContainerId, all[0]->info().containerId);
  EXPECT_EQ("First DAC", all[1]->info().name);
  EXPECT_NE(kAudioNoContainerId, all[1]->info().containerId);
  // An absent device is missing from the list, so its id is built from a neighbour's. This works
  // because the ids end in the declared id and those here are one letter long.
  std::string goneId = all[0]->info().id;
  goneId.replace(goneId.size() - 1, 1, "c");
  AudioDevicePtr gone = audio_device_by_id(goneId);
  // Looking up an absent device succeeds; it is activation that fails.
  ASSERT_NE(nullptr, gone);
  EXPECT_FALSE(gone->active());
  std::unique_ptr<AudioClient> client;
  EXPECT_EQ(AUDIO_E_DEVICE_INVALIDATED, gone->activate_client(&client));
}

TEST_F(VirtualDacFiles, DevicePeriodFromPeriodFrames) {
  declare("[A]\nperiodFrames=128\n[B]\nid=b\nperiodFrames=0\n");
  std::unique_ptr<AudioClient> c;
  ASSERT_EQ(AUDIO_OK, device("A")->activate_client(&c));
  int64_t def = 0, mn = 0;
  ASSERT_EQ(AUDIO_OK, c->device_period(48000, &def, &mn));
  // 128 frames at 48000 Hz are 26666.67 units of 100 ns, and the minimum is rounded up.
  EXPECT_EQ(26667, mn);  // 2.67 ms
  ASSERT_EQ(AUDIO_OK, device("B")->activate_client(&c));
  ASSERT_EQ(AUDIO_OK, c->device_period(44100, &def, &mn));
  EXPECT_EQ(100000, mn);  // 10 ms
}

TEST_F(VirtualDacFiles, ExclusiveOpenAndFormatRefusal) {
  declare("[A]\nrates=48000\nformats=32/24\nclock=fast\n");
  std::unique_ptr<AudioClient> one, two;
  ASSERT_EQ(AUDIO_OK, device("A")->activate_client(&one));
  ASSERT_EQ(AUDIO_OK, device("A")->activate_client(&two));
  // The refused format must leave no claim behind, or the next call on the same client would fail.
  EXPECT_EQ(AUDIO_E_UNSUPPORTED_FORMAT, one->initialize(AudioFormat{48000, 2, 24, 24}, 100000, nullptr));
  ASSERT_EQ(AUDIO_OK, one->initialize(AudioFormat{48000, 2, 32, 24}, 100000, nullptr));
  EXPECT_EQ(480u, one->buffer_frames());
  // Two activated clients are fine; the second is refused when it initialises, and it can try
  // again once the first is destroyed.
  EXPECT_EQ(AUDIO_E_DEVICE_IN_USE, two->initialize(AudioFormat{48000, 2, 32, 24}, 100000, nullptr));
  one.reset();
  EXPECT_EQ(AUDIO_OK, two->initialize(AudioFormat{48000, 2, 32, 24}, 100000, nullptr));
}

TEST_F(VirtualDacFiles, CaptureHoldsExactlyTheReleasedBytes) {
  std::string cap = dir_ + "/cap";
  declare("[A]\nrates=44100\nformats=24\nperiodFrames=64\nclock=fast\ncapture=" + cap + "\n");
  std::unique_ptr<AudioClient> c;
  ASSERT_EQ(AUDIO_OK, device("A")->activate_client(&c));
  ASSERT_EQ(AUDIO_OK, c->initialize(AudioFormat{44100, 2, 24, 24}, 20000, nullptr));  // 2 ms
  uint32_t frames = c->buffer_frames();
  // 2 ms are 88.2 frames, rounded to 88. The 64-frame minimum of the device is shorter, so the
  // requested period stands.
  ASSERT_EQ(88u, frames);
  uint8_t* buf = nullptr;
  // Pre-roll of silence, then three buffers of a byte ramp.
  ASSERT_EQ(AUDIO_OK, c->get_buffer(frames, &buf));
  std::memset(buf, 0x77, frames * 6);  // flagged silent: the device must write zeros
  ASSERT_EQ(AUDIO_OK, c->release_buffer(frames, true));
  ASSERT_EQ(AUDIO_OK, c->start());
  std::string expected(frames * 6, '\0');
  // Wraps after 255, so the ramp runs on across buffers of 528 bytes and a lost, repeated or
  // swapped buffer would change the contents. The ramp is not silence, so the fast clock takes
  // each buffer at once.
  uint8_t v = 1;
  for (int period = 0; period < 3; ++period) {
    ASSERT_EQ(AudioWait::Period, c->wait_period(1000, nullptr));
    ASSERT_EQ(AUDIO_OK, c->get_buffer(frames, &buf));
    for (uint32_t i = 0; i < frames * 6; ++i) buf[i] = v++;
    expected.append(reinterpret_cast<char*>(buf), frames * 6);
    ASSERT_EQ(AUDIO_OK, c->release_buffer(frames, false));
  }
  ASSERT_EQ(AUDIO_OK, c->stop());
  c.reset();
  std::string wav = read_file(cap + "/capture-0001.wav");
  // The header plus four buffers of 528 bytes, one silent and three with the ramp: 68 + 2112 =
  // 2180.
  ASSERT_EQ(68 + expected.size(), wav.size());
  EXPECT_EQ(44100u, le32(wav, 24));
  EXPECT_EQ(24, le16(wav, 34));
  EXPECT_EQ(24, le16(wav, 38));
  EXPECT_EQ(expected.size(), le32(wav, 64));
  EXPECT_EQ(60 + expected.size(), le32(wav, 4));
  EXPECT_TRUE(wav.substr(68) == expected);
  EXPECT_FALSE(file_exists(cap + "/capture-0001.json"));  // only a real clock writes the sidecar

  // The next open takes the next number.
  ASSERT_EQ(AUDIO_OK, device("A")->activate_client(&c));
  // Opening alone is enough to use up a number, even though this client is never started or fed.
  ASSERT_EQ(AUDIO_OK, c->initialize(AudioFormat{44100, 2, 24, 24}, 20000, nullptr));
  c.reset();
  EXPECT_TRUE(file_exists(cap + "/capture-0002.wav"));
}

TEST_F(VirtualDacFiles, HeaderSizesFollowWhileRunning) {
  std::string cap = dir_ + "/cap";
  declare("[A]\nrates=48000\nformats=16\nclock=real\ncapture=" + cap + "\n");
  std::unique_ptr<AudioClient> c;
  ASSERT_EQ(AUDIO_OK, device("A")->activate_client(&c));
  ASSERT_EQ(AUDIO_OK, c->initialize(AudioFormat{48000, 2, 16, 16}, 100000, nullptr));
  ASSERT_EQ(AUDIO_OK, c->start());
  uint8_t* buf = nullptr;
  uint32_t written = 0;
  // Nothing was pre-rolled, so the first tick is an underrun that asks for a buffer. Every later
  // pass ends with a wait, which means that get_buffer finds the buffer free.
  ASSERT_EQ(AudioWait::Period, c->wait_period(1000, nullptr));
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(AUDIO_OK, c->get_buffer(c->buffer_frames(), &buf));
    std::memset(buf, 0x11, c->buffer_frames() * 4);
    ASSERT_EQ(AUDIO_OK, c->release_buffer(c->buffer_frames(), false));
    written += c->buffer_frames() * 4;
    ASSERT_EQ(AudioWait::Period, c->wait_period(1000, nullptr));
  }
  c->stop();
  // While the client exists the sizes in the header may lag behind the bytes released, so the test
  // asks for more than zero and no more than written. Equality is required only after the client
  // is destroyed.
  std::string wav = read_file(cap + "/capture-0001.wav");  // still open
  EXPECT_GT(le32(wav, 64), 0u);
  EXPECT_LE(le32(wav, 64), written);
  c.reset();
  wav = read_file(cap + "/capture-0001.wav");
  EXPECT_EQ(written, le32(wav, 64));
}

TEST_F(VirtualDacFiles, RealClockCountsUnderrunsOfALateFeeder) {
  std::string cap = dir_ + "/cap";
  declare("[A]\nrates=48000\nformats=32\nperiodFrames=240\nclock=real\ncapture=" + cap + "\n");
  std::unique_ptr<AudioClient> c;
  ASSERT_EQ(AUDIO_OK, device("A")->activate_client(&c));
  ASSERT_EQ(AUDIO_OK, c->initialize(AudioFormat{48000, 2, 32, 32}, 50000, nullptr));  // 5 ms
  uint32_t frames = c->buffer_frames();
  ASSERT_EQ(240u, frames);
  uint8_t* buf = nullptr;
  ASSERT_EQ(AUDIO_OK, c->get_buffer(frames, &buf));
  ASSERT_EQ(AUDIO_OK, c->release_buffer(frames, true));
  ASSERT_EQ(AUDIO_OK, c->start());
  // A prompt feeder for a few periods...
  int fed = 1;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(AudioWait::Period, c->wait_period(1000, nullptr));
    ASSERT_EQ(AUDIO_OK, c->get_buffer(frames, &buf));
    std::memset(buf, 0x22, frames * 8);
    ASSERT_EQ(AUDIO_OK, c->release_buffer(frames, false));
    ++fed;
  }
  // ...then one that misses several periods.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  c->stop();
  c.reset();
  std::string json = read_file(cap + "/capture-0001.json");
  unsigned long long jf = 0, ju = 0;
  unsigned rate = 0, ch = 0, cb = 0, vb = 0;
  // All six values must be read, which also fixes the order and spelling of the keys in the
  // sidecar.
  ASSERT_EQ(6, std::sscanf(json.c_str(),
                           "{\"frames\": %llu, \"underruns\": %llu, \"rate\": %u, \"channels\": %u, "
                           "\"containerBytes\": %u, \"validBits\": %u}",
                           &jf, &ju, &rate, &ch, &cb, &vb))
      << json;
  // Five buffers of 240 frames make 1200. Periods the feeder missed add underruns but no frames.
  EXPECT_EQ(static_cast<unsigned long long>(fed) * frames, jf);
  // The 40 ms pause spans eight periods of 5 ms, and the last released buffer covers one of them.
  // The low limit leaves room for a late clock thread, which skips ticks instead of counting them.
  EXPECT_GE(ju, 3u);
  EXPECT_EQ(48000u, rate);
  EXPECT_EQ(2u, ch);
  EXPECT_EQ(4u, cb);
  EXPECT_EQ(32u, vb);
}

TEST_F(VirtualDacFiles, UnplugInvalidatesTheOpenStream) {
  declare("[A]\nrates=48000\nformats=32\nclock=real\n");
  AudioDevicePtr d = device("A");
  std::unique_ptr<AudioClient> c;
  ASSERT_EQ(AUDIO_OK, d->activate_client(&c));
  ASSERT_EQ(AUDIO_OK, c->initialize(AudioFormat{48000, 2, 32, 32}, 100000, nullptr));
  ASSERT_EQ(AUDIO_OK, c->start());
  declare("[A]\nrates=48000\nformats=32\nclock=real\npresent=0\n");
  uint32_t status = AUDIO_OK;
  // The loss is noticed at a presence check about every 100 ms, so some periods still succeed
  // after the edit. With 10 ms periods the 50 passes allow about half a second.
  for (int i = 0; i < 50 && status == AUDIO_OK; ++i) {
    ASSERT_EQ(AudioWait::Period, c->wait_period(1000, nullptr));
    uint8_t* buf = nullptr;
    status = c->get_buffer(c->buffer_frames(), &buf);
    if (status == AUDIO_OK) status = c->release_buffer(c->buffer_frames(), true);
  }
  EXPECT_EQ(AUDIO_E_DEVICE_INVALIDATED, status);
  // The device object reads the current declaration, so an old pointer turns inactive and, after
  // the last edit, active again.
  EXPECT_FALSE(d->active());
  EXPECT_EQ(nullptr, device("A"));
  std::unique_ptr<AudioClient> again;
  EXPECT_EQ(AUDIO_E_DEVICE_INVALIDATED, d->activate_client(&again));
  c.reset();
  declare("[A]\nrates=48000\nformats=32\nclock=real\npresent=1\n");
  EXPECT_TRUE(d->active());
}

TEST_F(VirtualDacFiles, StopEventEndsAWait) {
  declare("[A]\nclock=real\n");
  std::unique_ptr<AudioClient> c;
  ASSERT_EQ(AUDIO_OK, device("A")->activate_client(&c));
  ASSERT_EQ(AUDIO_OK, c->initialize(AudioFormat{44100, 2, 16, 16}, 100000, nullptr));
  AudioEvent stop;
  stop.set();
  // The wait uses up the stop signal, and so the same event leads to a timeout on the next call.
  EXPECT_EQ(AudioWait::Stop, c->wait_period(1000, &stop));
  EXPECT_EQ(AudioWait::Timeout, c->wait_period(20, &stop));  // not started: no period events
}

TEST_F(VirtualDacFiles, HardwareVolumeRangesAndMute) {
  // The level belongs to the device for the life of the process: a new id per run.
  static int run = 0;
  std::string vol = "[Vol]\nid=vol-" + std::to_string(++run) + "\nvolume=-127.5,0,0.5\nmute=1\n";
  declare(vol + "[MuteOnly]\nid=m\nmute=1\n[Plain]\nid=p\n");
  struct Case {
    const char* name;
    uint32_t mask;
  };
  const Case cases[] = {{"Vol", AUDIO_HW_VOLUME | AUDIO_HW_MUTE}, {"MuteOnly", AUDIO_HW_MUTE}, {"Plain", 0}};
  for (const Case& c : cases) {
    std::unique_ptr<AudioVolume> v;
    ASSERT_EQ(AUDIO_OK, device(c.name)->activate_volume(&v)) << c.name;
    // A value that no case expects, so the zero for Plain proves that the mask was really written.
    uint32_t mask = 99;
    ASSERT_EQ(AUDIO_OK, v->hardware_support(&mask));
    EXPECT_EQ(c.mask, mask) << c.name;
  }
  std::unique_ptr<AudioVolume> v;
  ASSERT_EQ(AUDIO_OK, device("Vol")->activate_volume(&v));
  float mn, mx, st, level;
  ASSERT_EQ(AUDIO_OK, v->volume_range(&mn, &mx, &st));
  EXPECT_FLOAT_EQ(-127.5f, mn);
  EXPECT_FLOAT_EQ(0.f, mx);
  EXPECT_FLOAT_EQ(0.5f, st);
  ASSERT_EQ(AUDIO_OK, v->level_db(&level));
  EXPECT_FLOAT_EQ(0.f, level);  // a fresh device sits at its maximum
  ASSERT_EQ(AUDIO_OK, v->set_level_db(-63.75f));
  std::unique_ptr<AudioVolume> other;  // the level belongs to the device, not the object
  ASSERT_EQ(AUDIO_OK, device("Vol")->activate_volume(&other));
  ASSERT_EQ(AUDIO_OK, other->level_db(&level));
  EXPECT_FLOAT_EQ(-63.75f, level);
  // Levels beyond either end are accepted and limited, and the value read back is the limit.
  ASSERT_EQ(AUDIO_OK, v->set_level_db(-500.f));
  ASSERT_EQ(AUDIO_OK, v->level_db(&level));
  EXPECT_FLOAT_EQ(-127.5f, level);
  ASSERT_EQ(AUDIO_OK, v->set_level_db(10.f));
  ASSERT_EQ(AUDIO_OK, v->level_db(&level));
  EXPECT_FLOAT_EQ(0.f, level);
  // Starts as true so that the false below must come from the device.
  bool muted = true;
  ASSERT_EQ(AUDIO_OK, v->mute(&muted));
  EXPECT_FALSE(muted);
  ASSERT_EQ(AUDIO_OK, v->set_mute(true));
  ASSERT_EQ(AUDIO_OK, other->mute(&muted));
  EXPECT_TRUE(muted);

  std::unique_ptr<AudioVolume> plain;
  ASSERT_EQ(AUDIO_OK, device("Plain")->activate_volume(&plain));
  EXPECT_EQ(AUDIO_E_NOT_FOUND, plain->volume_range(&mn, &mx, &st));
  EXPECT_EQ(AUDIO_E_NOT_FOUND, plain->set_mute(true));

  // Vol is the last section in the text, so the added line belongs to it. The volume object from
  // before the edit must now report the loss.
  declare(vol + "present=0\n");
  EXPECT_EQ(AUDIO_E_DEVICE_INVALIDATED, v->level_db(&level));
}

TEST_F(VirtualDacFiles, ArrivalAndRemovalNotifications) {
  declare("[A]\nid=a\n[B]\nid=b\npresent=0\n");
  std::mutex mu;
  std::vector<std::string> seen;
  auto watch = audio_watch_devices([&](AudioDeviceChange change, const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    // The last character is enough to tell the devices apart, because their declared ids are
    // single letters.
    seen.push_back((change == AudioDeviceChange::Arrival ? "+" : "-") + id.substr(id.size() - 1));
  });
  // Allows about 3 seconds and then returns without a result; a missing notification shows up in
  // the final comparison.
  auto wait_for = [&](size_t n) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (seen.size() >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  declare("[A]\nid=a\n[B]\nid=b\npresent=1\n");
  // Each change is awaited before the next edit. Two quick edits could otherwise be seen as one,
  // and the order of the notices would not be certain.
  wait_for(1);
  declare("[A]\nid=a\npresent=0\n[B]\nid=b\n");
  wait_for(2);
  // Destroyed before mu is taken, so the test does not hold the lock that a last callback may
  // need.
  watch.reset();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ((std::vector<std::string>{"+b", "-a"}), seen);
}

// The watch follows the file while its folder comes, goes and comes back, and
// an edit in place (no rename) is seen as well as a replaced file.
TEST_F(VirtualDacFiles, NotificationsFollowTheFolderThroughRemovalAndEditsInPlace) {
  const std::string folder = dir_ + "/later";
  const std::string ini = folder + "/dacs.ini";
  // Neither the folder nor the file exists yet, so the watch has to begin with nothing to look at.
  setenv("ORVIK_VIRTUAL_DACS", ini.c_str(), 1);
  std::mutex mu;
  std::vector<std::string> seen;
  auto watch = audio_watch_devices([&](AudioDeviceChange change, const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back((change == AudioDeviceChange::Arrival ? "+" : "-") + id.substr(id.size() - 1));
  });
  auto wait_for = [&](size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (seen.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  auto write_in_place = [&](const std::string& text) {
    // Truncates and rewrites the same file, unlike declare, which replaces it by a rename. The
    // stream closes on return from the lambda, which flushes the text.
    std::ofstream f(ini, std::ios::binary | std::ios::trunc);
    f << text;
  };
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const Step steps[] = {
      {"the folder appears with the file",
       [&] {
         std::filesystem::create_directory(folder);
         write_in_place("[A]\nid=a\n");
       }},
      {"the folder goes", [&] { std::filesystem::remove_all(folder); }},
      {"the folder comes back",
       [&] {
         std::filesystem::create_directory(folder);
         write_in_place("[B]\nid=b\n");
       }},
      {"an edit in place", [&] { write_in_place("[B]\nid=b\npresent=0\n"); }},
  };
  size_t n = 0;
  for (const Step& step : steps) {
    step.act();
    // Each step changes one device, so the wait is for one more notice than before. A step that
    // fails is named, and the remaining ones still run.
    EXPECT_TRUE(wait_for(++n)) << step.what;
  }
  watch.reset();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ((std::vector<std::string>{"+a", "-a", "+b", "-b"}), seen);
}

TEST(AudioEvents, WaitAnyPrefersTheLowestIndex) {
  AudioEvent a, b;
  AudioEvent* both[2] = {&a, &b};
  EXPECT_EQ(-1, audio_wait_any(both, 2, 0));
  b.set();
  a.set();
  // With both set, the wait reports index 0 and uses up that signal alone; b stays set and is
  // returned by the next wait. wait_period relies on this order to put stop ahead of a period.
  EXPECT_EQ(0, audio_wait_any(both, 2, 100));
  EXPECT_EQ(1, audio_wait_any(both, 2, 100));
  EXPECT_EQ(-1, audio_wait_any(both, 2, 0));  // auto-reset
  a.set();
  a.set();
  EXPECT_TRUE(a.wait(0));
  EXPECT_FALSE(a.wait(0));  // two sets before a wait are one signal
}

TEST(AudioThreads, SmallStackThreadRunsAndJoins) {
  std::atomic<int> ran{0};
  AudioThread t;
  ASSERT_TRUE(t.start([&] { ran = 1; }, 64 * 1024));
  // The join is limited to 5 seconds, so a thread that hangs fails the test here. After it returns
  // true, ran holds the thread's result.
  EXPECT_TRUE(t.join(5000));
  EXPECT_EQ(1, ran.load());
}
