#pragma once
// The container heads of uncompressed audio, parsed as pure functions over
// bytes: WAV (RIFF, RF64, BW64; PCM, IEEE float, WAVE_FORMAT_EXTENSIBLE), AIFF
// and AIFC. The chunk walks read through a PcmByteSource, so the decoder runs
// them over the stream and the tests over memory.

#include <cstddef>
#include <cstdint>

struct PcmFormat {
  uint32_t rate;
  uint32_t bytesPerSample;  // one channel's sample in the file
  uint32_t channels;
  uint32_t validBits;
  bool bigEndian;
  bool isFloat;  // 32-bit IEEE samples
};

// Sample rates a head may give; one outside them is taken as damaged (the
// top is the highest rate the device probe knows).
constexpr uint32_t kPcmRateMin = 1000;
constexpr uint32_t kPcmRateMax = 1536000;

enum class PcmHeadKind { None, Wav, Aiff, Aifc };

// What the first 12 bytes are: "RIFF", "RF64" or "BW64" with "WAVE" at 8, or
// "FORM" with "AIFF" or "AIFC" at 8; anything else (also fewer than 12 bytes)
// is none.
PcmHeadKind pcm_head_kind(const uint8_t* head, size_t n);

struct PcmByteSource {
  bool (*read_exact)(void* context, uint8_t* dest, uint64_t n);
  bool (*skip)(void* context, uint64_t n);
  void* context;
};

struct PcmHeader {
  PcmFormat format;
  uint64_t dataOffset;  // first sample byte in the file
  uint64_t dataBytes;   // 0 = unknown (play to the end of the stream)
  uint64_t position;    // bytes consumed; the walks start at 12
  char error[112];      // why the walk failed, when that is worth a log line; else empty
};

// Chunk walks after the 12-byte head; they stop at the start of the sample
// data. False when the head cannot be played (error says why, or is empty when
// the file simply ends or is damaged).
bool pcm_parse_wav(const PcmByteSource& source, PcmHeader* header);
bool pcm_parse_aiff(const PcmByteSource& source, bool aifc, PcmHeader* header);

// Chunk bodies. n is the number of body bytes given (the walks give at most 40
// and 26); false with error filled as above.
bool pcm_wav_fmt(const uint8_t* body, uint32_t n, PcmFormat* format, char* error, size_t size);
bool pcm_aiff_comm(const uint8_t* body, uint32_t n, bool aifc, PcmFormat* format, char* error,
                   size_t size);
// Integer part of an 80-bit IEEE extended rate; 0 outside 1 to 2^32 - 1.
uint32_t pcm_aiff_rate(const uint8_t extended[10]);

enum class PcmHeadResult { Headerless, Parsed, Failed };
// The whole head over memory: the kind and the walk in one call.
PcmHeadResult pcm_parse_head_bytes(const uint8_t* bytes, size_t n, PcmHeader* header);

// One sample of `bytes` bytes to a left-justified signed 32-bit value: WAV
// 8-bit is unsigned, every other integer signed; floats are scaled by 2^31 and
// limited to the 32-bit range.
int32_t pcm_sample_to_s32(const uint8_t* sample, uint32_t bytes, bool big_endian, bool is_float);
