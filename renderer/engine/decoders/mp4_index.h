#pragma once
// The MP4 index parser: an index ("moov") becomes one audio track (AAC or
// ALAC) with flat per-sample size and offset tables; a fragment header
// ("moof") becomes a list of samples. Pure functions over bytes: no I/O, no
// state.

#include <cstddef>
#include <cstdint>
#include <vector>

struct Mp4SttsEntry {
  uint32_t count;
  uint32_t delta;
};

enum Mp4Codec : uint32_t { MP4_CODEC_NONE = 0, MP4_CODEC_AAC = 1, MP4_CODEC_ALAC = 2 };

struct Mp4Track {
  uint32_t codec = MP4_CODEC_NONE;
  uint8_t setup[64] = {};  // AudioSpecificConfig, or the 24-byte ALAC configuration
  uint64_t setupLength = 0;
  uint32_t entryChannels = 0;
  uint32_t entryRate = 0;
  uint32_t mediaTimescale = 0;
  uint32_t movieTimescale = 0;
  uint64_t mediaDuration = 0;
  uint32_t sampleCount = 0;
  std::vector<uint32_t> sizes;
  std::vector<uint64_t> offsets;
  std::vector<Mp4SttsEntry> stts;
  bool editPresent = false;
  int64_t editMediaTime = 0;
  uint64_t editDuration = 0;
  bool itunsmpbPresent = false;
  uint32_t encoderDelay = 0;
  uint32_t endPadding = 0;
  uint64_t sourceSamples = 0;
  bool fragmented = false;
  uint32_t trackId = 0;
  uint32_t defaultDuration = 0;
  uint32_t defaultSize = 0;
};

struct Mp4FragmentSample {
  uint64_t offset;
  uint32_t size;
  uint32_t duration;
};

constexpr uint32_t kMp4MaxCount = 0x4000000;

// Index payload → track; false with a reason (null when there is none worth a
// line). reason points to a static text. With the file's size known (not 0)
// the sample tables are capped against it: no more samples, and no more
// bytes of fixed-size samples, than the file holds.
bool parse_index(const uint8_t* payload, size_t n, Mp4Track* track, const char** reason, uint64_t file_size = 0);
// Fragment header payload → samples of the track (at most capacity); the
// count, or -1 for a field or run that does not fit its box, or a size of 0.
long parse_fragment(const uint8_t* payload, size_t n, uint64_t base_offset, const Mp4Track& track,
                    Mp4FragmentSample* out, size_t capacity);

struct Mp4Asc {
  uint32_t objectType;
  uint32_t rate;
  uint32_t channelConfig;
};
bool parse_asc(const uint8_t* bytes, size_t n, Mp4Asc* out);

void free_sample_tables(Mp4Track* track);

// The first child box of that type in bytes[0..n): its payload and length.
bool find_box(const uint8_t* bytes, size_t n, const char* type, const uint8_t** payload, size_t* length);
