// Covers: decoding (CMYK and YCCK too, JPEG scaled down), scaling and JPEG
// encoding on tiny generated images; the refusals before decoding (a small
// file that declares a huge image); at most two decodes at once; the
// local-file rule and the bounded cache.

#include "server/enrich/covers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "server/enrich/album_choice.h"
#include "server/enrich/store.h"
#include "server/library/scan.h"

namespace enrich {
namespace {

namespace fs = std::filesystem;

// Builds the flat-colour input of these tests. The count is widened to size_t before multiplying,
// so a large w and h can't wrap in 32 bits. The vector ends up with w * h * 3 bytes, the layout
// RgbImage asks for.
RgbImage solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  RgbImage i;
  i.width = w;
  i.height = h;
  for (size_t k = 0; k < static_cast<size_t>(w) * h; ++k) i.pixels.insert(i.pixels.end(), {r, g, b});
  return i;
}

// libpng calls this with a piece of the file at a time. The I/O pointer is the std::string handed
// to png_set_write_fn, so that string must outlive the write struct.
void png_append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// A PNG of the colour type given, every pixel (r, g, b[, alpha]).
std::string png_bytes(uint32_t w, uint32_t h, int type, std::vector<uint8_t> pixel) {
  // The caller gives as many values as the type has channels: one for grey, three for RGB, four
  // for RGBA. A palette image takes three as well, but they become its single palette entry.
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, nullptr);
  png_set_IHDR(png, info, w, h, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[1] = {{pixel[0], pixel[1], pixel[2]}};
    png_set_PLTE(png, info, palette, 1);
    // In a palette image the rows hold indexes, not colours, so each pixel becomes one byte, index
    // 0. This has to happen before the row is built below, or the row would carry three bytes per
    // pixel.
    pixel = {0};
  }
  png_write_info(png, info);
  std::vector<uint8_t> row;
  for (uint32_t x = 0; x < w; ++x) row.insert(row.end(), pixel.begin(), pixel.end());
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A failed encode is reported here with its reason, but the test goes on with whatever string came
// back, because EXPECT doesn't stop it.
std::string jpeg_of(const RgbImage& i) {
  std::string j, error;
  EXPECT_TRUE(cover_encode_jpeg(i, j, error)) << error;
  return j;
}

uint32_t be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0xFF would otherwise widen to -1
  // and set all the higher bits. Bytes 00 00 3E 80 give 0x3E80, which is 16000.
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

void put_be(std::string& s, size_t at, uint32_t v, int bytes) {
  // Fills the field from its last byte backwards, taking the low 8 bits each round: 16000 in two
  // bytes writes 80 at at + 1, then 3E at at. It overwrites in place, so the string must already
  // reach that far, and bits beyond the given byte count are dropped.
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) s[at + static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
}

// A small file whose header declares w x h: the IHDR of a 1 x 1 PNG, or the
// frame header of an 8 x 8 JPEG, rewritten (its pixel data then ends early).
std::string declaring(bool png, uint32_t w, uint32_t h) {
  if (png) {
    std::string p = png_bytes(1, 1, PNG_COLOR_TYPE_RGB, {1, 2, 3});
    put_be(p, 16, w, 4);
    put_be(p, 20, h, 4);
    // A PNG starts with an 8-byte signature and the 4-byte IHDR length, so the chunk type is at
    // 12, the width at 16, the height at 20 and the CRC at 29. The CRC covers the type and the 13
    // data bytes, 17 in all. It must be computed after both sizes are patched, since libpng
    // rejects an IHDR whose CRC doesn't match and the size check would then not be what is tested.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(p.data() + 12), 17);
    put_be(p, 29, static_cast<uint32_t>(crc), 4);
    EXPECT_EQ(be32(p, 16), w);
    return p;
  }
  std::string j = jpeg_of(solid(8, 8, 1, 2, 3));
  // FF C0 marks a baseline frame header. After the marker come two bytes of length and one of
  // precision, so the height is at +5 and the width at +7, height first. JPEG has no checksum to
  // renew, but each side has just two bytes and so can't exceed 65535.
  const size_t sof = j.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  put_be(j, sof + 5, h, 2);
  put_be(j, sof + 7, w, 2);
  return j;
}

// A JPEG stored as CMYK or YCCK, every pixel the four values given, with or
// without the Adobe marker.
std::string cmyk_jpeg(uint32_t w, uint32_t h, std::array<uint8_t, 4> ink, J_COLOR_SPACE stored, bool adobe) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 4;
  // The input is CMYK in both cases; for YCCK, libjpeg converts it while compressing. The ink
  // values are written as given, without inverting them, so the caller chooses values that suit
  // the Adobe or the plain convention.
  info.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, stored);
  // Must come after jpeg_set_colorspace, which turns the Adobe marker on for CMYK and YCCK and
  // would undo a choice made earlier.
  info.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row;
  for (uint32_t x = 0; x < w; ++x) row.insert(row.end(), ink.begin(), ink.end());
  while (info.next_scanline < h) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // jpeg_mem_dest allocates the buffer itself when given a null pointer, and may replace it as the
  // file grows. The pointer and size are final after jpeg_finish_compress, and the memory belongs
  // to the caller, hence the copy and the free.
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

TEST(CoverDecode, FormatsToRgb) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t w, h;
    uint8_t r, g, b;
  };
  // The ink values are chosen to meet at one colour. Adobe: 250 * 204 / 255 = 200, 125 * 204 / 255
  // = 100 and 62 * 204 / 255 = 49.6, about 50. Plain, with no black: 255 - 55 = 200, 255 - 155 =
  // 100, 255 - 205 = 50. Mixing up the two conventions would miss these by far more than the
  // tolerance.
  const std::vector<Case> cases = {
      {"png rgb", png_bytes(16, 12, PNG_COLOR_TYPE_RGB, {200, 10, 30}), 16, 12, 200, 10, 30},
      {"png grey", png_bytes(3, 5, PNG_COLOR_TYPE_GRAY, {77}), 3, 5, 77, 77, 77},
      {"png palette", png_bytes(4, 4, PNG_COLOR_TYPE_PALETTE, {1, 2, 250}), 4, 4, 1, 2, 250},
      // Fully transparent parts show white, as on the page.
      {"png alpha", png_bytes(2, 2, PNG_COLOR_TYPE_RGBA, {0, 0, 0, 0}), 2, 2, 255, 255, 255},
      {"jpeg", jpeg_of(solid(9, 7, 128, 128, 128)), 9, 7, 128, 128, 128},
      // Scanned covers: Adobe's CMYK is stored inverted (255 = no ink), plain CMYK is not; YCCK is Adobe's too.
      {"Adobe CMYK", cmyk_jpeg(10, 6, {250, 125, 62, 204}, JCS_CMYK, true), 10, 6, 200, 100, 50},
      {"plain CMYK", cmyk_jpeg(10, 6, {55, 155, 205, 0}, JCS_CMYK, false), 10, 6, 200, 100, 50},
      {"Adobe YCCK", cmyk_jpeg(16, 16, {250, 125, 62, 204}, JCS_YCCK, true), 16, 16, 200, 100, 50},
  };
  for (const Case& c : cases) {
    RgbImage img;
    std::string error;
    ASSERT_TRUE(image_decode(c.bytes, img, error)) << c.name << ": " << error;
    EXPECT_EQ(img.width, c.w) << c.name;
    EXPECT_EQ(img.height, c.h) << c.name;
    ASSERT_EQ(img.pixels.size(), size_t{c.w} * c.h * 3) << c.name;
    // The images are flat, so every pixel can be compared with the same colour. The margin of 4
    // leaves room for JPEG loss and for rounding in the CMYK conversion.
    for (size_t i = 0; i < img.pixels.size(); i += 3) {
      ASSERT_NEAR(img.pixels[i], c.r, 4) << c.name << " at " << i / 3;
      ASSERT_NEAR(img.pixels[i + 1], c.g, 4) << c.name << " at " << i / 3;
      ASSERT_NEAR(img.pixels[i + 2], c.b, 4) << c.name << " at " << i / 3;
    }
  }
}

TEST(CoverDecode, JpegScaledDownToWhatIsNeeded) {
  const std::string jpeg = jpeg_of(solid(400, 200, 30, 140, 220));
  struct Case {
    uint32_t at_least, w, h;
  } cases[] = {
      {0, 400, 200},     // full size
      {1, 50, 25},       // 1/8: only to show it can be read
      {120, 150, 75},    // 3/8 is the first scale that reaches 120
      {200, 200, 100},   // 4/8
      {1000, 400, 200},  // never scaled up
  };
  for (const Case& c : cases) {
    RgbImage img;
    std::string error;
    ASSERT_TRUE(image_decode(jpeg, img, error, c.at_least)) << c.at_least << ": " << error;
    EXPECT_EQ(img.width, c.w) << c.at_least;
    EXPECT_EQ(img.height, c.h) << c.at_least;
    // The middle byte is a red one because w * h is even in every case: 50 x 25 gives 3750 bytes,
    // and index 1875 is 625 * 3. A new case with an odd pixel count would land on another channel.
    EXPECT_NEAR(img.pixels[img.pixels.size() / 2], 30, 4) << c.at_least;
  }
  // A PNG has no such scale: always its full size.
  RgbImage img;
  std::string error;
  ASSERT_TRUE(image_decode(png_bytes(64, 32, PNG_COLOR_TYPE_RGB, {1, 2, 3}), img, error, 8));
  EXPECT_EQ(img.width, 64u);
}

TEST(CoverDecode, Refusals) {
  const std::string png = png_bytes(8, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3});
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_start;
  };
  // The expected texts are just the beginnings, as the library's own words follow in brackets. The
  // 16385 px images are one pixel over kCoverSideMax with a single row, so the pixel limit plays
  // no part. The last case begins like a JPEG and is three bytes over kCoverBytesMax, so that its
  // length is what gets it refused.
  const std::vector<Case> cases = {
      {"no image", "hello, world", "not an image libjpeg-turbo or libpng can read"},
      {"truncated png", png.substr(0, png.size() / 2), "the image can't be decoded (libpng: "},
      {"truncated jpeg", jpeg_of(solid(8, 8, 1, 2, 3)).substr(0, 20), "the image can't be decoded (libjpeg: "},
      {"png too wide", png_bytes(16385, 1, PNG_COLOR_TYPE_GRAY, {0}), "the image is too large (16385 x 1 px"},
      {"jpeg too wide", jpeg_of(solid(16385, 1, 0, 0, 0)), "the image is too large (16385 x 1 px"},
      {"over 25 MiB", std::string("\xFF\xD8\xFF") + std::string(kCoverBytesMax, '\0'), "not an image file (or larger"},
  };
  for (const Case& c : cases) {
    RgbImage img;
    std::string error;
    EXPECT_FALSE(image_decode(c.bytes, img, error)) << c.name;
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.name << ": " << error;
    // A refused image must leave no pixels behind, also when the decoder had already started on a
    // truncated file.
    EXPECT_TRUE(img.pixels.empty()) << c.name;
  }
  CoverImage full, fitted;
  std::string error;
  EXPECT_FALSE(art_reencode_cover("", 1000, full, fitted, error));
  EXPECT_EQ(error, "no image");
}

// A few hundred bytes can declare 16000 x 16000 px (768 MB as RGB): the
// header is enough to refuse it, and nothing is decoded.
TEST(CoverDecode, DeclaredSizeBoundsBeforeDecoding) {
  // 6000 x 6000 is exactly kCoverPixelsMax and passes; one more row makes 36,006,000 and fails.
  // 16000 is within the side limit, so those cases fail on pixels alone, while 65000 x 2 is just
  // 130,000 pixels and fails on its side.
  struct Case {
    bool png;
    uint32_t w, h;
    const char* error;  // empty: within the bounds
  } cases[] = {
      {true, 6000, 6000, ""},
      {false, 6000, 6000, ""},
      {true, 6000, 6001, "the image is too large (6000 x 6001 px; at most 36 megapixels)"},
      {true, 16000, 16000, "the image is too large (16000 x 16000 px; at most 36 megapixels)"},
      {false, 16000, 16000, "the image is too large (16000 x 16000 px; at most 36 megapixels)"},
      {false, 65000, 2, "the image is too large (65000 x 2 px; at most 16384 px a side)"},
      {true, 1, 16385, "the image is too large (1 x 16385 px; at most 16384 px a side)"},
  };
  for (const Case& c : cases) {
    const std::string bytes = declaring(c.png, c.w, c.h);
    const std::string what = std::string(c.png ? "png " : "jpeg ") + std::to_string(c.w) + "x" + std::to_string(c.h);
    ASSERT_LT(bytes.size(), 1000u) << what;
    uint32_t w = 0, h = 0;
    std::string error;
    EXPECT_EQ(image_probe(bytes, w, h, error), *c.error == 0) << what;
    EXPECT_EQ(error, c.error) << what;
    // The probe reports the declared size even when it refuses the image.
    EXPECT_EQ(w, c.w) << what;
    EXPECT_EQ(h, c.h) << what;
    // The accepted files have a valid header but far too little pixel data, so decoding them would
    // fail for another reason.
    if (*c.error == 0) continue;
    RgbImage img;
    error.clear();
    EXPECT_FALSE(image_decode(bytes, img, error)) << what;
    EXPECT_EQ(error, c.error) << what;
    CoverImage full, fitted;
    error.clear();
    EXPECT_FALSE(art_reencode_cover(bytes, 1000, full, fitted, error)) << what;
    EXPECT_EQ(error, c.error) << what;
    EXPECT_TRUE(full.jpeg.empty()) << what;
  }
}

// At most two decodes run at once; a few more callers wait their turn and
// the rest are refused at once with a message.
TEST(CoverDecode, AtMostTwoAtOnce) {
  // m guards inside, most and open, which the hook changes on the callers' threads. The hook runs
  // while its caller holds a decode slot, so blocking in it keeps the slot taken until the test
  // sets open.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool open = false;
  cover_decode_set_test_hook([&] {
    std::unique_lock<std::mutex> lock(m);
    most = std::max(most, ++inside);
    cv.notify_all();
    // Waiting releases m, so a second caller can enter the hook and be counted; holding it would
    // keep most at 1 whatever the real limit is.
    cv.wait(lock, [&] { return open; });
    --inside;
  });
  const std::string png = png_bytes(32, 32, PNG_COLOR_TYPE_RGB, {5, 6, 7});
  // Ten callers: two fill the slots and eight fill the queue, so the next one has no place left.
  constexpr int kCallers = kCoverDecodesMax + kCoverDecodeWaitersMax;
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each thread writes its own element without a lock and
  // the vector never reallocates under them.
  std::vector<std::string> errors(kCallers);
  std::atomic<int> done{0};
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      CoverImage full, fitted;
      // A failure that gives no message is turned into a text, or the check for empty errors at
      // the end would take it for a success.
      if (!art_reencode_cover(png, 1000, full, fitted, errors[i]) && errors[i].empty()) errors[i] = "no reason";
      ++done;
    });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside == kCoverDecodesMax; }));
  }
  // Nothing signals that a caller has joined the queue, so the count is polled, up to 6000 times
  // 10 ms. Queued callers give up after kCoverDecodeWaitMs, so the hook has to be opened within
  // that time for all ten to succeed.
  for (int i = 0; i < 6000 && cover_decodes_waiting() < kCoverDecodeWaitersMax; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(cover_decodes_waiting(), kCoverDecodeWaitersMax);
  // One more is refused at once, whatever the others do.
  CoverImage full, fitted;
  std::string error;
  EXPECT_FALSE(art_reencode_cover(png, 1000, full, fitted, error));
  EXPECT_EQ(error, "the server is busy with other images - try again in a moment");
  // Still zero, which shows that the extra caller was turned away while the slots and the queue
  // were full, not after some other caller had finished.
  EXPECT_EQ(done.load(), 0);
  {
    std::lock_guard<std::mutex> lock(m);
    // Stays true from here on, so queued callers that reach the hook later pass straight through.
    open = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  // Cleared after the joins and before returning, because the hook refers to this function's local
  // variables.
  cover_decode_set_test_hook(nullptr);
  // Equality checks both sides: two decodes did overlap, and there was no moment with three.
  EXPECT_EQ(most, kCoverDecodesMax);
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(cover_decodes_waiting(), 0);
}

TEST(CoverReencode, FullAndFitted) {
  std::string error;
  CoverImage full, fitted;
  // A PNG becomes a JPEG of its own size; small enough, the fitted one is the same.
  ASSERT_TRUE(art_reencode_cover(png_bytes(160, 120, PNG_COLOR_TYPE_RGB, {9, 99, 199}), 1000, full, fitted, error));
  EXPECT_EQ(image_format_of(full.jpeg), ImageFormat::jpeg);
  EXPECT_EQ(full.width, 160u);
  EXPECT_EQ(full.height, 120u);
  EXPECT_EQ(fitted.jpeg, full.jpeg);
  // A JPEG is kept byte for byte; a larger side than the maximum is scaled.
  const std::string jpeg = jpeg_of(solid(300, 101, 50, 60, 70));
  ASSERT_TRUE(art_reencode_cover(jpeg, 100, full, fitted, error));
  EXPECT_EQ(full.jpeg, jpeg);
  EXPECT_EQ(fitted.width, 100u);
  EXPECT_EQ(fitted.height, 34u);  // 101 / 3 + 0.5
  RgbImage back;
  ASSERT_TRUE(image_decode(fitted.jpeg, back, error));
  EXPECT_EQ(back.width, 100u);
  EXPECT_NEAR(back.pixels[0], 50, 3);
  // A CMYK scan is kept as it is; its fitted image is RGB.
  const std::string scan = cmyk_jpeg(240, 120, {250, 125, 62, 204}, JCS_CMYK, true);
  // 240 x 120 shrinks by 100 / 240 to 100 x 50. The colours read back below are those of the Adobe
  // CMYK case in FormatsToRgb, so the ink was converted before scaling and encoding.
  ASSERT_TRUE(art_reencode_cover(scan, 100, full, fitted, error)) << error;
  EXPECT_EQ(full.jpeg, scan);
  EXPECT_EQ(full.width, 240u);
  EXPECT_EQ(fitted.width, 100u);
  EXPECT_EQ(fitted.height, 50u);
  ASSERT_TRUE(image_decode(fitted.jpeg, back, error));
  EXPECT_NEAR(back.pixels[0], 200, 4);
  EXPECT_NEAR(back.pixels[1], 100, 4);
  EXPECT_NEAR(back.pixels[2], 50, 4);
}

TEST(CoverScale, Bicubic) {
  // A flat colour stays flat at every size (the weights sum to one).
  for (auto [w, h] : {std::pair{1u, 1u}, {3u, 7u}, {40u, 2u}}) {
    const RgbImage s = image_scale_bicubic(solid(10, 10, 10, 128, 250), w, h);
    ASSERT_EQ(s.pixels.size(), size_t{w} * h * 3);
    for (size_t i = 0; i < s.pixels.size(); i += 3) {
      EXPECT_EQ(s.pixels[i], 10);
      EXPECT_EQ(s.pixels[i + 1], 128);
      EXPECT_EQ(s.pixels[i + 2], 250);
    }
  }
  // Shrinking a fine checker board averages it to grey instead of aliasing.
  RgbImage checker = solid(64, 64, 0, 0, 0);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x)
      if ((x + y) % 2) std::fill_n(checker.pixels.begin() + (y * 64 + x) * 3, 3, 255);
  const RgbImage small = image_scale_bicubic(checker, 8, 8);
  // Half the source pixels are 255 and half are 0, a mean of 127.5. The margin of 8 allows for the
  // outer pixels, whose kernel reaches past the image.
  for (uint8_t v : small.pixels) EXPECT_NEAR(v, 128, 8);
  // An edge keeps its side's values away from it.
  RgbImage edge = solid(8, 1, 0, 0, 0);
  // Byte 12 is the start of pixel 4, so pixels 0 to 3 are black and 4 to 7 white. At four times
  // the width, the first and last output pixels lie too far from the edge for the kernel to reach
  // the other colour, so they must be exact.
  std::fill(edge.pixels.begin() + 12, edge.pixels.end(), 255);
  const RgbImage wide = image_scale_bicubic(edge, 32, 1);
  EXPECT_EQ(wide.pixels[0], 0);
  EXPECT_EQ(wide.pixels[31 * 3], 255);
  // A side of zero gives an empty image instead of a division by zero.
  EXPECT_TRUE(image_scale_bicubic(edge, 0, 1).pixels.empty());
}

// The music folders, the cache and its limit are shared by the whole process, so each test sets
// them anew and works in its own folder tree: music is allowed, elsewhere is not.
class CoverFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart; the removal clears what an
    // earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("orvik_covers_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "music/Album");
    fs::create_directories(dir_ / "elsewhere");
    folders_ = {(dir_ / "music").string()};
    cover_music_folders_set_for_test(&folders_);
    // CacheByAlbumAndSourceBounded compares cover_fetch_count() with fixed numbers, so the count
    // has to start from zero here as well as the cache. The limit is set again because that test
    // lowers it to 2.
    cover_cache_clear();
    cover_cache_set_max(32);
  }
  void TearDown() override {
    cover_music_folders_set_for_test(nullptr);
    cover_cache_clear();
    fs::remove_all(dir_);
  }
  std::string put(const std::string& rel, const std::string& bytes) {
    const fs::path p = dir_ / rel;
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before its path is handed out. The parent folder must already exist.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path dir_;
  std::vector<std::string> folders_;
};

TEST_F(CoverFetch, LocalSources) {
  const std::string png = png_bytes(20, 10, PNG_COLOR_TYPE_RGB, {1, 2, 3});
  const std::string inside = put("music/Album/front.png", png);
  const std::string outside = put("elsewhere/front.png", png);
  const std::string text = put("music/Album/notes.txt", "secret");
  // The link's own path is inside the music folder but its target isn't, so it is the real path
  // that must decide. The case with .. below tests the same for a path that merely begins with the
  // music folder.
  fs::create_symlink(outside, dir_ / "music/Album/link.png");
  put("music/Album/empty.jpg", "");
  put("music/Album/huge.jpg", std::string(kCoverBytesMax + 1, 'x'));
  const std::string bomb = put("music/Album/bomb.png", declaring(true, 16000, 16000));
  struct Case {
    std::string source;
    std::string error;  // empty: accepted
  };
  // A wrong type and a wrong place share one message, while a missing file has its own. The
  // upper-case HTTP source is taken as a file path, hence file not found and no web request.
  const std::vector<Case> cases = {
      {inside, ""},
      {outside, "not an image file inside the music folders: " + outside},
      {text, "not an image file inside the music folders: " + text},
      {(dir_ / "music/Album/link.png").string(),
       "not an image file inside the music folders: " + (dir_ / "music/Album/link.png").string()},
      {(dir_ / "music/Album/../../elsewhere/front.png").string(),
       "not an image file inside the music folders: " + (dir_ / "music/Album/../../elsewhere/front.png").string()},
      {(dir_ / "music/Album/missing.png").string(), "file not found: " + (dir_ / "music/Album/missing.png").string()},
      {(dir_ / "music/Album/empty.jpg").string(), "not an image file (or larger than 25 MB)"},
      {(dir_ / "music/Album/huge.jpg").string(), "not an image file (or larger than 25 MB)"},
      {"HTTP://example.com/x.png", "file not found: HTTP://example.com/x.png"},
      {bomb, "the image is too large (16000 x 16000 px; at most 36 megapixels)"},
  };
  for (const Case& c : cases) {
    CoverImage img;
    std::string error;
    // All cases use the same album key, so once the first has been accepted, a cache that ignored
    // the source would wrongly answer the others with that image.
    EXPECT_EQ(cover_fetch("album", c.source, img, error), c.error.empty()) << c.source;
    EXPECT_EQ(error, c.error) << c.source;
    if (c.error.empty()) {
      EXPECT_EQ(img.width, 20u);
      EXPECT_EQ(img.height, 10u);
    }
  }
}

TEST_F(CoverFetch, CacheByAlbumAndSourceBounded) {
  // The two images differ in size, so the width tells which source an answer came from.
  const std::string a = put("music/Album/a.jpg", jpeg_of(solid(4, 4, 1, 1, 1)));
  const std::string b = put("music/Album/b.jpg", jpeg_of(solid(6, 6, 1, 1, 1)));
  CoverImage img;
  std::string error;
  ASSERT_TRUE(cover_fetch("k1", a, img, error)) << error;
  ASSERT_TRUE(cover_fetch("k1", a, img, error));
  EXPECT_EQ(cover_fetch_count(), 1u);
  ASSERT_TRUE(cover_fetch("k1", b, img, error));  // another source replaces the entry
  EXPECT_EQ(img.width, 6u);
  EXPECT_EQ(cover_fetch_count(), 2u);
  EXPECT_EQ(cover_cache_size(), 1u);
  cover_cache_set_max(2);
  ASSERT_TRUE(cover_fetch("k2", a, img, error));
  ASSERT_TRUE(cover_fetch("k3", a, img, error));
  EXPECT_EQ(cover_cache_size(), 2u);  // k1, the oldest, went
  // k3 is still cached, so the count stays at 4, from k1 twice, k2 and k3. Asking for k1 again
  // then has to read the file, which makes 5.
  ASSERT_TRUE(cover_fetch("k3", a, img, error));
  EXPECT_EQ(cover_fetch_count(), 4u);
  ASSERT_TRUE(cover_fetch("k1", b, img, error));
  EXPECT_EQ(cover_fetch_count(), 5u);
}

// Cover.jpg is made in the album's folder as it was opened and checked: a
// folder swapped for a link to somewhere else, before or while the cover is
// saved, never gets the file written there.
TEST_F(CoverFetch, SavedOnlyIntoTheAlbumFolder) {
  std::ofstream(dir_ / "music/Album/01.wav", std::ios::binary) << "RIFF";
  const std::string front = put("music/Album/front.png", png_bytes(12, 8, PNG_COLOR_TYPE_RGB, {9, 8, 7}));
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "music/swap");
  // The scan gives the album its key, and saving finds the folder through that key. It runs while
  // Album is still the real folder.
  library::library_scan_run({(dir_ / "music").string()}, true);
  std::string key;
  {
    const library::IndexPtr snap = library::library_current();
    ASSERT_TRUE(snap);
    const auto albums = enrich_library_albums(*snap);
    ASSERT_EQ(albums.size(), 1u);
    key = albums[0].key;
  }
  const std::string album = (dir_ / "music/Album").string(), swap = (dir_ / "music/swap").string();
  // RENAME_EXCHANGE swaps the two names in one atomic step, so neither is ever missing in between.
  // After one call Album is the link to elsewhere and swap the real folder; a second call restores
  // them.
  auto exchange = [&] { return ::renameat2(AT_FDCWD, album.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0; };
  auto elsewhere_empty = [&] { return fs::is_empty(dir_ / "elsewhere"); };

  std::string message;
  ASSERT_TRUE(enrich_save_cover(key, front, message)) << message;
  EXPECT_EQ(message, "saved " + album + "/Cover.jpg (12 x 8 px)");
  ASSERT_TRUE(exchange());  // the folder's name now leads elsewhere (the image is in the cache)
  // The source path leads through the swapped name too, and elsewhere has no front.png. With the
  // image already cached, the refusal comes from the check on the target folder and not from a
  // missing source.
  EXPECT_FALSE(enrich_save_cover(key, front, message));
  EXPECT_EQ(message, "can't write " + album + " (it lies outside the music folders)");
  EXPECT_TRUE(elsewhere_empty());
  ASSERT_TRUE(exchange());

  std::atomic<bool> stop{false};
  // Swaps as fast as it can, so that some exchanges fall between the steps of a save. Relaxed
  // order is enough, as the flag guards no other data and join does the synchronising.
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) exchange();
  });
  int saved = 0;
  // A single save may succeed or be refused, depending on where the names point at that moment;
  // both are fine. What counts is checked after the loop: nothing landed in elsewhere, and at
  // least one save went through.
  for (int i = 0; i < 100; ++i)
    if (enrich_save_cover(key, front, message)) ++saved;
  stop = true;
  swapper.join();
  // The swapper may have stopped after an odd number of exchanges. is_symlink looks at the name
  // itself without following it, so it tells whether one more exchange is due before the checks
  // below use the Album path.
  if (fs::is_symlink(album)) {
    ASSERT_TRUE(exchange());
  }
  EXPECT_TRUE(elsewhere_empty());
  EXPECT_GT(saved, 0);
  EXPECT_TRUE(fs::exists(dir_ / "music/Album/Cover.jpg"));
  // No temporary file may remain in the album folder, also after saves that were refused halfway.
  EXPECT_FALSE(fs::exists(dir_ / "music/Album/Cover.jpg.orviktmp"));
  {
    std::lock_guard<std::mutex> lock(enrich_store_lock);
    // The store and the library outlive the fixture, so both are emptied for the tests that
    // follow; the store is changed under its lock.
    enrich_store() = EnrichData{};
  }
  library::library_reset_for_tests();
}

}  // namespace
}  // namespace enrich
