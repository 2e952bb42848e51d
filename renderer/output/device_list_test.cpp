/*
 * Compares the complete printed text of both listings with expected strings, so a change of a
 * single character fails. A test declares devices in a temporary folder, then a helper captures
 * standard output while the WASAPI and WDM-KS parts print one after the other. That order matters,
 * because the device numbers run on from the first part into the second.
 */
#include "renderer/output/device_list.h"

#include <gtest/gtest.h>

#include <string>

#include "renderer/output/output_test_support.h"
#include "renderer/output/wdmks_backend.h"

namespace {

// In formats, a plain number is a packed word and "32/24" is 24 valid bits in a 32-bit container,
// so DAC B shows packed=fail and padded=OK. The speakers have usb=0 and must neither appear nor
// take a number.
const char* kTwoDacs =
    "[DAC A]\n"
    "id=dac-a\n"
    "rates=44100,48000,96000\n"
    "formats=16,24,32/24,32\n"
    "dsd=1\n"
    "volume=-100,0,0.5\n"
    "mute=1\n"
    "[Built-in Speakers]\n"
    "id=speakers\n"
    "usb=0\n"
    "volume=-60,0,1\n"
    "[DAC B]\n"
    "id=dac-b\n"
    "rates=44100\n"
    "formats=32/24\n"
    "mute=1\n";

std::string listing(const outtest::TempFolder& dir, bool full) {
  outtest::StdoutCapture capture(dir.file("stdout.txt"));
  // wdmks_list_devices takes no argument and gets the mode from this global flag, which is put
  // back so that it does not carry over into the next test.
  out_set_full_listing(full);
  wasapi_list_devices(full);
  wdmks_list_devices();
  out_set_full_listing(false);
  return capture.finish();
}

}  // namespace

// The WASAPI braces are empty because the plain list does not probe, while the WDM-KS part shows
// capabilities in this mode too.
TEST(DeviceListing, PlainListOfTwoDacs) {
  outtest::TempFolder dir;
  dir.declare_dacs(kTwoDacs);
  EXPECT_EQ(
      "Output devices:\n"
      "  1 - DAC A [WASAPI] {bits:}{rates:}\n"
      "  2 - DAC B [WASAPI] {bits:}{rates:}\n"
      "\n"
      "WDM-KS output devices:\n"
      "  3 - DAC A [WDM-KS] {bits:16,24,32}{rates:44100,48000,96000,176400,352800,705600,1411200}"
      "{backend:waveRT,waveCyclic}{dop:64,128,256,512}{vol:db,-100.00,0.00,1}\n"
      "  4 - DAC B [WDM-KS] {bits:24}{rates:44100}{backend:waveRT,waveCyclic}{dop:}{vol:none,1}\n"
      "\n",
      listing(dir, false));
}

// dsd=1 adds the four DoP carrier rates to the three declared ones, so DAC A lists seven; the
// added ones take 24 and 32 bits but not 16.
TEST(DeviceListing, FullListOfTwoDacs) {
  outtest::TempFolder dir;
  dir.declare_dacs(kTwoDacs);
  EXPECT_EQ(
      "Output devices:\n"
      "  1 - DAC A [WASAPI] {bits:16,24,32}{rates:44100,48000,96000,176400,352800,705600,1411200}"
      "{dop:64,128,256,512}{vol:db,-100.00,0.00,1}\n"
      "        44100 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "        48000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "        96000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "        176400 Hz: 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "        352800 Hz: 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "        705600 Hz: 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "        1411200 Hz: 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "  2 - DAC B [WASAPI] {bits:24}{rates:44100}{dop:}{vol:none,1}\n"
      "        44100 Hz: 24-bit(packed=fail,padded=OK)\n"
      "\n"
      "WDM-KS output devices:\n"
      "  3 - DAC A [WDM-KS] {bits:16,24,32}{rates:44100,48000,96000,176400,352800,705600,1411200}"
      "{backend:waveRT,waveCyclic}{dop:64,128,256,512}{dsd:1}{vol:db,-100.00,0.00,1}\n"
      "        44100 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "        48000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "        96000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "        176400 Hz: 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "        352800 Hz: 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "        705600 Hz: 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "        1411200 Hz: 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
      "  4 - DAC B [WDM-KS] {bits:24}{rates:44100}{backend:waveRT,waveCyclic}{dop:}{dsd:0}{vol:none,1}\n"
      "        44100 Hz: 24-bit(packed=fail,padded=OK)\n"
      "\n",
      listing(dir, true));
}

// present=0 declares a device that is not there; both headings and their blank lines must still be
// printed.
TEST(DeviceListing, NoDevices) {
  outtest::TempFolder dir;
  dir.declare_dacs("[Gone]\npresent=0\n");
  EXPECT_EQ("Output devices:\n\nWDM-KS output devices:\n\n", listing(dir, true));
}
