/*
 * Fetches a cover from a URL or a file in the music folders, checks and decodes it, and saves it
 * as a JPEG in the album's folder. The header is probed first, so an oversized image is refused
 * before it takes one of the limited decode slots. JPEG input is kept byte for byte as the full
 * image, while PNG is re-encoded; a smaller fitted version is made on request. cover_fetch keeps
 * the full image per album key, so saving can reuse what was just shown. The cache and the decode
 * slots each have their own mutex, and neither is held during a fetch or a decode.
 */
#include "server/enrich/covers.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "common/log.h"
#include "platform/file_write.h"
#include "platform/files.h"
#include "server/enrich/album_choice.h"
#include "server/enrich/tag_write.h"
#include "server/library/scan.h"
#include "server/library/text.h"
#include "server/library/web_fetch.h"

namespace enrich {

namespace {

// ---- libjpeg error handling: errors jump back with the library's text ----
struct JpegError {
  // Must stay the first member: jpeg_on_error gets a pointer to this part and casts it back to the
  // whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
  std::vector<uint8_t> row;  // one CMYK row
};

// libjpeg requires that error_exit does not return, hence the jump. The text is formatted first,
// while the decoder or encoder state it describes still exists.
void jpeg_on_error(j_common_ptr info) {
  auto* e = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, e->text);
  std::longjmp(e->jump, 1);
}

void jpeg_on_message(j_common_ptr, int) {}  // warnings stay quiet

// Passed to libpng as its error pointer. The row table is kept here so that it is declared before
// setjmp and is freed normally after a jump.
struct PngError {
  std::jmp_buf jump;
  char text[200] = "";
  std::vector<png_bytep> rows;
};

// Copies the message, cut to fit `text`, because the caller destroys the libpng state before it
// builds its own error. libpng does not allow this handler to return.
void png_on_error(png_structp png, png_const_charp message) {
  auto* e = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(e->text, sizeof e->text, "%s", message ? message : "error");
  std::longjmp(e->jump, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

// A reading position in memory the caller owns; `at` never goes past `size`.
struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t at;
};

void png_on_read(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
  // Compared as a remainder so that nothing can wrap: with 100 bytes, 90 of them read, a request
  // for 20 exceeds the 10 left. png_error jumps away, so the copy below is not reached.
  if (n > s->size - s->at) png_error(png, "the file ends early");
  std::memcpy(out, s->data + s->at, n);
  s->at += n;
}

// The bounds, checked on the header's size before a pixel is decoded.
bool size_ok(uint32_t w, uint32_t h, std::string& error) {
  if (w == 0 || h == 0) {
    error = "the image can't be decoded (no pixels)";
    return false;
  }
  const std::string size = std::to_string(w) + " x " + std::to_string(h) + " px";
  if (w > kCoverSideMax || h > kCoverSideMax) {
    error = "the image is too large (" + size + "; at most " + std::to_string(kCoverSideMax) + " px a side)";
    return false;
  }
  // Multiplied in 64 bits, since 65536 x 65536 would wrap to 0 in 32.
  if (static_cast<uint64_t>(w) * h > kCoverPixelsMax) {
    error = "the image is too large (" + size + "; at most " + std::to_string(kCoverPixelsMax / 1000000) +
            " megapixels)";
    return false;
  }
  return true;
}

// Adobe's CMYK (the Adobe marker is there, as Photoshop writes it) is stored
// inverted: 255 is no ink. Plain CMYK stores the ink itself.
void cmyk_row_to_rgb(const uint8_t* in, uint8_t* out, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    // Both kinds are turned into "255 is no ink" and then multiplied as fractions of 255. A colour
    // value of 255 with black at 128 gives (255 * 128 + 127) / 255 = 128; the 127 rounds to the
    // nearest value.
    const unsigned k = inverted ? in[3] : 255u - in[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned v = inverted ? in[c] : 255u - in[c];
      out[c] = static_cast<uint8_t>((v * k + 127) / 255);
    }
  }
}

// Header only when out is null. The decoder's state, and every buffer it
// fills, live outside what longjmp skips over.
bool decode_jpeg(const std::string& bytes, RgbImage* out, uint32_t at_least, uint32_t& width, uint32_t& height,
                 std::string& error) {
  jpeg_decompress_struct info{};
  JpegError err{};
  // The error handler has to be in place before jpeg_create_decompress, which can itself report an
  // error.
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_on_error;
  err.mgr.emit_message = jpeg_on_message;
  // Every libjpeg error from here on lands in this branch. `info` was zeroed, so destroying it is
  // valid however far the set-up had got.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    error = std::string("the image can't be decoded (libjpeg: ") + err.text + ")";
    if (out) *out = RgbImage{};
    return false;
  }
  jpeg_create_decompress(&info);
  // The source is read in place, so `bytes` must stay unchanged until the decoder is destroyed.
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // These are the header's dimensions, so the caller learns the original size even when the pixels
  // are decoded at a smaller scale.
  width = info.image_width;
  height = info.image_height;
  if (const bool ok = size_ok(width, height, error); !ok || !out) {
    jpeg_destroy_decompress(&info);
    return ok;
  }
  // libjpeg turns YCCK into CMYK, but neither into RGB.
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  const bool inverted = cmyk && info.saw_Adobe_marker;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // The smallest DCT scale whose longer side still reaches the target.
  info.scale_denom = 8;
  // Tries scales of n/8 from the smallest up. For 3000 x 2000 and a target of 1000 the longer
  // sides are 375, 750 and 1125, so it stops at 3/8. A target of 0 goes on to full size, and a
  // target of 1 stops at 1/8.
  for (unsigned n = 1; n <= 8; ++n) {
    info.scale_num = n;
    jpeg_calc_output_dimensions(&info);
    if (n == 8 || (at_least > 0 && std::max(info.output_width, info.output_height) >= at_least)) break;
  }
  jpeg_start_decompress(&info);
  out->width = info.output_width;
  out->height = info.output_height;
  out->pixels.assign(static_cast<size_t>(out->width) * out->height * 3, 0);
  if (cmyk) err.row.assign(static_cast<size_t>(out->width) * 4, 0);
  // RGB rows are decoded straight into the picture. CMYK rows have four bytes per pixel, so they
  // go through err.row and are converted from there.
  while (info.output_scanline < info.output_height) {
    uint8_t* rgb = out->pixels.data() + static_cast<size_t>(info.output_scanline) * out->width * 3;
    JSAMPROW row = cmyk ? err.row.data() : rgb;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
    if (cmyk) cmyk_row_to_rgb(err.row.data(), rgb, out->width, inverted);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

bool decode_png(const std::string& bytes, RgbImage* out, uint32_t& width, uint32_t& height, std::string& error) {
  PngError err;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, png_on_error, png_on_warning);
  if (!png) {
    error = "the image can't be decoded (libpng: out of memory)";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  PngSource src{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0};
  if (setjmp(err.jump)) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    error = std::string("the image can't be decoded (libpng: ") + err.text + ")";
    if (out) *out = RgbImage{};
    return false;
  }
  // Raised as a libpng error so that the branch above does the clean-up, which copes with a null
  // info.
  if (!info) png_error(png, "out of memory");
  png_set_read_fn(png, &src, png_on_read);
  // Our own bounds apply, with their own words, once the header is read.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(png, info);
  const uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  width = w;
  height = h;
  if (const bool ok = size_ok(w, h, error); !ok || !out) {
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
  }
  const int type = png_get_color_type(png, info);
  // These settings bring the PNG layouts to one form, 8-bit RGB with three bytes per pixel:
  // palettes and grey are expanded, packed samples are unpacked, and alpha is blended away and
  // then dropped. They only take effect through png_read_update_info, so they must all come before
  // it.
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  if (png_get_bit_depth(png, info) < 8) png_set_packing(png);
  if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  // Transparent parts become white, as a cover is shown on a light page.
  png_color_16 white{0, 255, 255, 255, 255};
  png_set_background(png, &white, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
  png_set_strip_alpha(png);
  // Lets png_read_image make all the passes of an interlaced file by itself.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Guards the buffer below, whose rows are exactly w * 3 bytes apart; a longer row would run into
  // the next one or past the end.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 3) png_error(png, "unexpected pixel layout");
  out->width = w;
  out->height = h;
  out->pixels.assign(static_cast<size_t>(w) * h * 3, 0);
  err.rows.resize(h);
  for (uint32_t y = 0; y < h; ++y) err.rows[y] = out->pixels.data() + static_cast<size_t>(y) * w * 3;
  png_read_image(png, err.rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// At most kCoverDecodesMax decodes at once: each may hold a few hundred MB.
std::mutex g_decode_mutex;
// Signalled once for each slot given back; those waiting in DecodeSlot check again for room.
std::condition_variable g_decode_cv;
int g_decoding = 0;                       // guarded by g_decode_mutex
int g_decode_waiting = 0;                 // guarded by g_decode_mutex
std::function<void()> g_decode_test_hook;  // guarded by g_decode_mutex

// Holds one decode slot for its lifetime. The constructor can fail, in which case it sets `error`,
// so the owner must test held() before decoding.
class DecodeSlot {
 public:
  explicit DecodeSlot(std::string& error) {
    std::function<void()> hook;
    {
      std::unique_lock<std::mutex> lock(g_decode_mutex);
      auto room = [] { return g_decoding < kCoverDecodesMax; };
      if (!room()) {
        // The number of waiters is bounded too: past the limit a request is turned away at once
        // instead of tying up another thread.
        if (g_decode_waiting >= kCoverDecodeWaitersMax) {
          error = kBusy;
          return;
        }
        ++g_decode_waiting;
        // The condition is tested again at each wake-up and once more at the timeout, so a
        // spurious wake-up gives no slot and one freed at the last moment is still taken.
        const bool got = g_decode_cv.wait_for(lock, std::chrono::milliseconds(kCoverDecodeWaitMs), room);
        --g_decode_waiting;
        if (!got) {
          error = kBusy;
          return;
        }
      }
      // Counted under the same lock that saw the room, so two threads can't take the last slot
      // together.
      ++g_decoding;
      held_ = true;
      hook = g_decode_test_hook;
    }
    // Runs with the slot taken but the mutex released, so a hook may block or call
    // cover_decodes_waiting without a deadlock.
    if (hook) hook();
  }
  ~DecodeSlot() {
    // A slot that was refused was never counted and must not be given back.
    if (!held_) return;
    {
      std::lock_guard<std::mutex> lock(g_decode_mutex);
      --g_decoding;
    }
    g_decode_cv.notify_one();
  }
  // A copy would give the same slot back twice.
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;
  bool held() const { return held_; }

 private:
  static constexpr const char* kBusy = "the server is busy with other images - try again in a moment";
  bool held_ = false;
};

// Keys' cubic kernel with a = -0.5. It is 1 at 0 and falls to 0 at 1 and 2, so at the original
// size pixels pass unchanged. Between 1 and 2 it is negative, for example -0.0625 at 1.5, so
// results can fall outside 0 to 255.
double keys_cubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
  if (x < 2) return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a;
  return 0;
}

// For each output position: the first input position, how many follow, and where their weights
// start in the shared array. `first` may be negative and the last position may lie past the end;
// the user of the table clamps them.
struct Taps {
  std::vector<int32_t> first;
  std::vector<int32_t> count;
  std::vector<float> weights;  // count[i] weights per output, packed
  std::vector<size_t> at;
};

Taps taps_for(uint32_t in, uint32_t out) {
  Taps t;
  const double scale = static_cast<double>(in) / out;
  // When shrinking, the kernel is stretched by the scale so that every input pixel contributes;
  // when enlarging it keeps its normal width.
  const double widen = std::max(1.0, scale);
  const double support = 2.0 * widen;
  for (uint32_t o = 0; o < out; ++o) {
    // Maps pixel centres, not corners. Going from 4 to 2 pixels, output 0 is centred at 0.5 with a
    // support of 4, so it covers positions -3 to 4.
    const double center = (o + 0.5) * scale - 0.5;
    const int32_t lo = static_cast<int32_t>(std::floor(center - support)) + 1;
    const int32_t hi = static_cast<int32_t>(std::ceil(center + support)) - 1;
    t.at.push_back(t.weights.size());
    t.first.push_back(lo);
    t.count.push_back(hi - lo + 1);
    double sum = 0;
    const size_t start = t.weights.size();
    for (int32_t i = lo; i <= hi; ++i) {
      const double w = keys_cubic((i - center) / widen);
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    // Scales the weights to a sum of 1, so an area of one colour keeps that colour.
    if (sum != 0)
      for (size_t k = start; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
  }
  return t;
}

// Rounds first and then limits: 262.3 becomes 255 and -4 becomes 0. Without the limit, the cast
// would wrap such overshoots into wrong colours.
uint8_t clamp_byte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// The cached image of one album key. `source` tells which image it was made from, and a lower
// `order` means it was stored earlier.
struct CacheEntry {
  std::string source;
  CoverImage image;
  uint64_t order = 0;
};

std::mutex g_cache_mutex;
std::map<std::string, CacheEntry> g_cache;  // guarded by g_cache_mutex
size_t g_cache_max = 32;                    // guarded by g_cache_mutex
uint64_t g_cache_order = 0;                 // guarded by g_cache_mutex
uint64_t g_fetches = 0;                     // guarded by g_cache_mutex
// Not owned: the vector must outlive its use, until another pointer or null is set.
const std::vector<std::string>* g_test_folders = nullptr;  // guarded by g_cache_mutex

constexpr const char* kCoverName = "Cover.jpg";

// Bytes the cache may hold, whatever the entry bound.
constexpr size_t kCacheBytesMax = 128u * 1024 * 1024;

// Call with g_cache_mutex held. Drops the entry stored longest ago until both bounds hold; with
// room for 2 and orders 4, 5 and 6, order 4 goes. A hit does not renew the order. A single image
// above the byte bound leaves the cache empty.
void cache_trim_locked() {
  size_t bytes = 0;
  for (const auto& [k, e] : g_cache) bytes += e.image.jpeg.size();
  while (!g_cache.empty() && (g_cache.size() > g_cache_max || bytes > kCacheBytesMax)) {
    auto oldest = std::min_element(g_cache.begin(), g_cache.end(),
                                   [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    bytes -= oldest->second.image.jpeg.size();
    g_cache.erase(oldest);
  }
}

bool read_local_source(const std::string& source, std::string& bytes, std::string& error) {
  // Only image files inside the music folders: the page must not become a
  // way to read the server's other files.
  const std::string ext = library::utf8_from_wide(library::file_ext_lower(library::utf8_to_wide(source)));
  const std::vector<std::string> folders = cover_music_folders();
  platform::RandomFile file;
  // Other extensions are refused without opening the file.
  const auto opened = ext == "jpg" || ext == "jpeg" || ext == "png"
                          ? file.open_sequential_inside(source, folders)
                          : platform::RandomFile::Inside::not_a_file;
  if (opened == platform::RandomFile::Inside::not_found) {
    error = "file not found: " + source;
    return false;
  }
  if (opened != platform::RandomFile::Inside::opened) {
    error = "not an image file inside the music folders: " + source;
    return false;
  }
  // The size is taken from the opened file and checked before the buffer is allocated.
  const uint64_t size = file.size();
  if (size == 0 || size > kCoverBytesMax) {
    error = "not an image file (or larger than 25 MB)";
    return false;
  }
  bytes.resize(size);
  if (!file.read_at(0, bytes.data(), bytes.size())) {
    error = "could not read " + source;
    return false;
  }
  return true;
}

}  // namespace

// Goes by the first bytes, not by a file name or content type. The length is tested first, so
// short input counts as unknown.
ImageFormat image_format_of(const std::string& b) {
  if (b.size() >= 3 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8 &&
      static_cast<uint8_t>(b[2]) == 0xFF)
    return ImageFormat::jpeg;
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::png;
  return ImageFormat::unknown;
}

bool image_probe(const std::string& bytes, uint32_t& width, uint32_t& height, std::string& error) {
  // Cleared first, so input refused for its length or format leaves 0 x 0.
  width = height = 0;
  if (bytes.size() > kCoverBytesMax) {
    error = "not an image file (or larger than 25 MB)";
    return false;
  }
  switch (image_format_of(bytes)) {
    case ImageFormat::jpeg:
      return decode_jpeg(bytes, nullptr, 0, width, height, error);
    case ImageFormat::png:
      return decode_png(bytes, nullptr, width, height, error);
    case ImageFormat::unknown:
      break;
  }
  error = "not an image libjpeg-turbo or libpng can read (neither JPEG nor PNG)";
  return false;
}

// Probes first, which applies the length, format and size limits before any pixel memory is
// allocated. The target side only reduces JPEG decoding; a PNG is decoded at full size.
bool image_decode(const std::string& bytes, RgbImage& out, std::string& error, uint32_t longer_side_at_least) {
  out = RgbImage{};
  uint32_t w = 0, h = 0;
  if (!image_probe(bytes, w, h, error)) return false;
  if (image_format_of(bytes) == ImageFormat::jpeg) return decode_jpeg(bytes, &out, longer_side_at_least, w, h, error);
  return decode_png(bytes, &out, w, h, error);
}

RgbImage image_scale_bicubic(const RgbImage& in, uint32_t width, uint32_t height) {
  RgbImage out;
  // An empty result is the only sign of failure; reencode tests for it by its width.
  if (in.width == 0 || in.height == 0 || width == 0 || height == 0) return out;
  const Taps tx = taps_for(in.width, width), ty = taps_for(in.height, height);
  // Horizontal pass into floats, then vertical into bytes.
  std::vector<float> mid(static_cast<size_t>(width) * in.height * 3);
  for (uint32_t y = 0; y < in.height; ++y) {
    const uint8_t* row = in.pixels.data() + static_cast<size_t>(y) * in.width * 3;
    float* dst = mid.data() + static_cast<size_t>(y) * width * 3;
    for (uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      for (int32_t k = 0; k < tx.count[x]; ++k) {
        // Positions beyond the edge repeat the edge pixel: with 4 columns, -3 reads column 0 and 4
        // reads column 3.
        const int32_t sx = std::clamp<int32_t>(tx.first[x] + k, 0, static_cast<int32_t>(in.width) - 1);
        const float w = tx.weights[tx.at[x] + k];
        for (int c = 0; c < 3; ++c) acc[c] += w * row[static_cast<size_t>(sx) * 3 + c];
      }
      for (int c = 0; c < 3; ++c) dst[static_cast<size_t>(x) * 3 + c] = acc[c];
    }
  }
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * width * 3;
    // Each colour byte is its own column here, hence width * 3. Values are rounded only in this
    // second pass, so overshoots from the first are still available to cancel out.
    for (uint32_t x = 0; x < width * 3; ++x) {
      float acc = 0;
      for (int32_t k = 0; k < ty.count[y]; ++k) {
        const int32_t sy = std::clamp<int32_t>(ty.first[y] + k, 0, static_cast<int32_t>(in.height) - 1);
        acc += ty.weights[ty.at[y] + k] * mid[static_cast<size_t>(sy) * width * 3 + x];
      }
      dst[x] = clamp_byte(acc);
    }
  }
  return out;
}

bool cover_encode_jpeg(const RgbImage& image, std::string& jpeg, std::string& error) {
  jpeg.clear();
  // The row pointers below are computed from the width and height, so the pixel buffer has to
  // match them exactly.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3) {
    error = "the cover can't be encoded as JPEG (no pixels)";
    return false;
  }
  jpeg_compress_struct info{};
  JpegError err{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_on_error;
  err.mgr.emit_message = jpeg_on_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    error = std::string("the cover can't be encoded as JPEG (libjpeg: ") + err.text + ")";
    return false;
  }
  jpeg_create_compress(&info);
  // With a null buffer libjpeg allocates one itself, and the caller has to free it. The pointer
  // and size are final only after jpeg_finish_compress, so they are copied after that call.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 3;
  // The input colour space must be set before jpeg_set_defaults, which derives its settings from
  // it.
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kCoverJpegQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + static_cast<size_t>(info.next_scanline) * image.width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg.assign(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  if (jpeg.empty()) {
    error = "the JPEG can't be read back";
    return false;
  }
  return true;
}

namespace {

// As art_reencode_cover; without `fitted` only the full image is made (the
// decode then only shows that the image can be read).
bool reencode(const std::string& bytes, uint32_t max_side, CoverImage& full, CoverImage* fitted, std::string& error) {
  full = CoverImage{};
  if (fitted) *fitted = CoverImage{};
  if (bytes.empty()) {
    error = "no image";
    return false;
  }
  // An image past the bounds is refused on its header, before it waits for a slot.
  uint32_t width = 0, height = 0;
  if (!image_probe(bytes, width, height, error)) return false;
  // Kept until the function returns, so the slot also covers scaling and encoding, while the
  // decoded pixels are in memory.
  const DecodeSlot slot(error);
  if (!slot.held()) return false;
  const uint32_t m = std::max(width, height);
  // Only ever shrinks. With a limit of 1000, 3000 x 2000 becomes 1000 x 667; for 4000 x 1 the
  // height would round to 0 and is held at 1.
  const double f = m > max_side ? static_cast<double>(max_side) / m : 1.0;
  const uint32_t w = std::max<uint32_t>(1, static_cast<uint32_t>(width * f + 0.5));
  const uint32_t h = std::max<uint32_t>(1, static_cast<uint32_t>(height * f + 0.5));
  RgbImage rgb;
  if (image_format_of(bytes) == ImageFormat::jpeg) {
    // Kept byte for byte; decoded only as far as the fitted image needs, and
    // at the smallest scale when the decode only shows that it can be read.
    const bool fitted_is_full = m <= max_side && bytes.size() <= 0x100000;
    // A 3000 x 2000 image limited to 1000 is decoded at 1125 x 750 and then scaled down to 1000 x
    // 667.
    if (!image_decode(bytes, rgb, error, !fitted || fitted_is_full ? 1 : std::max(w, h))) return false;
    full.jpeg = bytes;
    // The header's size, because `rgb` may hold a reduced decode.
    full.width = width;
    full.height = height;
    if (!fitted) return true;
    if (fitted_is_full) {
      *fitted = full;
      return true;
    }
  } else {
    if (!image_decode(bytes, rgb, error)) return false;
    full.width = rgb.width;
    full.height = rgb.height;
    if (!cover_encode_jpeg(rgb, full.jpeg, error)) {
      full = CoverImage{};
      return false;
    }
    if (!fitted) return true;
    // The byte limit is applied to the encoded JPEG, not to the PNG that came in.
    if (m <= max_side && full.jpeg.size() <= 0x100000) {
      *fitted = full;
      return true;
    }
  }
  // The sizes already agree when, for example, only the byte limit was exceeded; the pixels are
  // then just encoded again. `rgb` must not be used after this line.
  const RgbImage scaled = (w == rgb.width && h == rgb.height) ? std::move(rgb) : image_scale_bicubic(rgb, w, h);
  if (scaled.width == 0) {
    error = "the cover can't be scaled";
    return false;
  }
  fitted->width = w;
  fitted->height = h;
  if (!cover_encode_jpeg(scaled, fitted->jpeg, error)) {
    *fitted = CoverImage{};
    return false;
  }
  return true;
}

}  // namespace

bool art_reencode_cover(const std::string& bytes, uint32_t max_side, CoverImage& full, CoverImage& fitted,
                        std::string& error) {
  return reencode(bytes, max_side, full, &fitted, error);
}

// At least one entry is allowed, and a lower limit takes effect at once.
void cover_cache_set_max(size_t entries) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  g_cache_max = std::max<size_t>(1, entries);
  cache_trim_locked();
}

size_t cover_cache_size() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  return g_cache.size();
}

// The order counter runs on, which does no harm because only the relative order matters.
void cover_cache_clear() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  g_cache.clear();
  g_fetches = 0;
}

// Counts the calls of cover_fetch that the cache couldn't answer, including those that failed
// afterwards.
uint64_t cover_fetch_count() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  return g_fetches;
}

void cover_decode_set_test_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(g_decode_mutex);
  g_decode_test_hook = std::move(hook);
}

int cover_decodes_waiting() {
  std::lock_guard<std::mutex> lock(g_decode_mutex);
  return g_decode_waiting;
}

void cover_music_folders_set_for_test(const std::vector<std::string>* folders) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  g_test_folders = folders;
}

// Uses the test's folders if a non-empty list is set, otherwise those of the current library. The
// test's folders are resolved to real paths, and any that can't be resolved are left out. The
// cache mutex is released before the library is asked.
std::vector<std::string> cover_music_folders() {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    if (g_test_folders) out = *g_test_folders;
  }
  if (out.empty()) {
    const library::IndexPtr snap = library::library_current();
    return snap ? music_folders_real(*snap) : std::vector<std::string>{};
  }
  std::vector<std::string> real;
  for (const std::string& f : out) {
    std::string r = platform::path_real(f);
    if (!r.empty()) real.push_back(std::move(r));
  }
  return real;
}

// A hit needs the same key and the same source. Choosing another image for an album is therefore a
// miss, and its result replaces the earlier entry. The lock is not held in between, so two callers
// can fetch the same image at once, and the later one's entry stays.
bool cover_fetch(const std::string& key, const std::string& source, CoverImage& image, std::string& error) {
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto it = g_cache.find(key);
    if (it != g_cache.end() && it->second.source == source) {
      image = it->second.image;
      return true;
    }
    ++g_fetches;
  }
  std::string bytes;
  if (source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0) {
    library::WebReply reply;
    std::string why;
    if (!library::cover_fetch_url(source, reply, why)) {
      error = "image not fetched: " + why;
      return false;
    }
    bytes = std::move(reply.body);
    if (log_info_on())
      log_write(LOG_INFO, "enrich", "cover image fetched: " + source + " (" + std::to_string(bytes.size()) + " bytes)");
  } else if (!read_local_source(source, bytes, error)) {
    return false;
  }
  // Only the full image is kept, shown and saved.
  CoverImage full;
  // With no fitted image asked for, the limit of 1000 does not affect the result.
  if (!reencode(bytes, 1000, full, nullptr, error)) return false;
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    g_cache[key] = CacheEntry{source, full, ++g_cache_order};
    cache_trim_locked();
  }
  image = std::move(full);
  return true;
}

// Writes the cover under a temporary name and renames it when it is complete. Until the rename an
// existing Cover.jpg is left alone, so a failed write doesn't cost the album its old cover.
bool enrich_save_cover(const std::string& key, const std::string& source, std::string& message) {
  std::string folder;
  if (!enrich_album_folder(key, folder)) {
    message = "the album is no longer in the library";
    return false;
  }
  CoverImage image;
  if (!cover_fetch(key, source, image, message)) return false;
  const std::string target = folder + "/" + kCoverName;
  // Lies in the same folder as the target, so the final step is a rename and not a copy.
  const std::string temporary = std::string(kCoverName) + ".orviktmp";
  // The folder is opened once and checked; the file is made, written and
  // moved into place inside that very folder, wherever its name leads later.
  platform::FolderHandle dir;
  if (const int e = dir.open(folder)) {
    message = "can't write " + folder + " (error " + std::to_string(e) + ")";
    return false;
  }
  if (!dir.lies_within(cover_music_folders())) {
    message = "can't write " + folder + " (it lies outside the music folders)";
    return false;
  }
  dir.remove(temporary);  // a leftover of an earlier failed save
  platform::NewFile file;
  if (const int e = dir.create(temporary, file)) {
    message = "can't write " + folder + " (error " + std::to_string(e) + ")";
    return false;
  }
  const bool wrote = file.write_at(0, image.jpeg.data(), image.jpeg.size()) == 0 && file.sync() == 0;
  // Closed whether or not the write succeeded, and before the rename. An error at closing counts
  // as a failed save.
  const bool closed = file.close() == 0;
  if (!wrote || !closed || dir.rename(temporary, kCoverName) != 0) {
    dir.remove(temporary);
    message = "could not save " + target;
    return false;
  }
  // Follows the rename, so that the sync covers the file's final name.
  dir.sync();
  if (log_info_on())
    log_write(LOG_INFO, "enrich",
              "cover saved: " + target + " (" + std::to_string(image.width) + "x" + std::to_string(image.height) +
                  ") from " + source);
  // Asked for only after the file is in place, so the scan can find the new cover.
  library::library_request_rescan();
  message = "saved " + target + " (" + std::to_string(image.width) + " x " + std::to_string(image.height) + " px)";
  return true;
}

}  // namespace enrich
