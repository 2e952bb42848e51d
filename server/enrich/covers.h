#pragma once
// Album covers given on the untagged-albums page: fetched from the web or
// read from a file inside a music folder, decoded (libjpeg-turbo, libpng),
// re-encoded as JPEG when they are not one, kept in a small per-album cache
// and saved as the album folder's "Cover.jpg".

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace enrich {

struct CoverImage {
  std::string jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Larger sources, or images with a longer side or more pixels, are refused
// before decoding: a small file can declare a huge image.
constexpr uint64_t kCoverBytesMax = 26214400;
constexpr uint32_t kCoverSideMax = 16384;
constexpr uint64_t kCoverPixelsMax = 36'000'000;  // 6000 x 6000
constexpr int kCoverJpegQuality = 92;
// Decodes at once; more callers wait their turn (up to kCoverDecodeWaitersMax
// of them, for at most kCoverDecodeWaitMs), further ones are refused at once.
constexpr int kCoverDecodesMax = 2;
constexpr int kCoverDecodeWaitersMax = 8;
constexpr int kCoverDecodeWaitMs = 20000;

// Pixels as 8-bit RGB, row after row.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

enum class ImageFormat { unknown, jpeg, png };
ImageFormat image_format_of(const std::string& bytes);
// The image's size from its header alone, with the bounds above checked.
bool image_probe(const std::string& bytes, uint32_t& width, uint32_t& height, std::string& error);
// Decodes the whole image. A JPEG is decoded scaled down (by 1/8 to 8/8)
// where its longer side still reaches longer_side_at_least; 0 asks for full size.
// CMYK and YCCK JPEGs come out as RGB too.
bool image_decode(const std::string& bytes, RgbImage& out, std::string& error, uint32_t longer_side_at_least = 0);
// Separable bicubic (Keys, a = -0.5), widened when shrinking so that every
// source pixel counts.
RgbImage image_scale_bicubic(const RgbImage& in, uint32_t width, uint32_t height);
bool cover_encode_jpeg(const RgbImage& image, std::string& jpeg, std::string& error);

bool art_reencode_cover(const std::string& bytes, uint32_t max_side, CoverImage& full, CoverImage& fitted,
                        std::string& error);

// Most albums whose cover the cache keeps ("coverCacheMax"); the oldest goes first.
void cover_cache_set_max(size_t entries);
size_t cover_cache_size();
void cover_cache_clear();
// Test hook: counts fetches and file reads that missed the cache.
uint64_t cover_fetch_count();
// Test hooks: called while a decode slot is held, before the decode; and the
// number of callers now waiting for a slot.
void cover_decode_set_test_hook(std::function<void()> hook);
int cover_decodes_waiting();

// A local source must be an image file inside one of the music folders
// (real paths); by default those the current library was scanned from.
void cover_music_folders_set_for_test(const std::vector<std::string>* folders);
std::vector<std::string> cover_music_folders();

bool cover_fetch(const std::string& key, const std::string& source, CoverImage& image, std::string& error);
bool enrich_save_cover(const std::string& key, const std::string& source, std::string& message);

}  // namespace enrich
