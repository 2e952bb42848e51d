#pragma once
// DSF and DSDIFF heads, walked over a byte source (the stream, or memory for
// the tests and the fuzz target), and the made-up head a seek hands the
// decoder for the audio that remains.

#include <cstddef>
#include <cstdint>

// Where the DSD data of a file lies, for a seek.
struct DsdSeekInfo {
  uint8_t present;  // 1 after a head was understood
  uint8_t dsdiff;   // 1 DSDIFF, 0 DSF
  uint64_t audioOffset;  // first sound byte
  uint64_t audioBytes;   // DSF: data chunk less its header; DSDIFF: the "DSD " chunk size
  uint64_t bytesPerChannel;  // DSF: sample count / 8; DSDIFF: the "DSD " chunk size
  uint32_t dsdRate;
  uint32_t channels;
  uint32_t blockSize;  // DSF block per channel; 0 for DSDIFF
  uint32_t lsbFirst;   // 1 when the earliest bit is bit 0
};

struct DsdByteSource {
  bool (*read_exact)(void* context, uint8_t* dest, uint64_t n);
  bool (*skip)(void* context, uint64_t n);
  void* context;
};

struct DsdHeader {
  DsdSeekInfo info;
  uint64_t position;  // bytes consumed
  char error[96];     // why it cannot be played, when worth a log line; else empty
};

// Reads the first 4 bytes and walks a DSF or DSDIFF head up to the first sound
// byte. False when the file cannot be played (error says why, or is empty when
// it is damaged or ends inside the head).
bool dsd_parse_head(const DsdByteSource& source, DsdHeader* header);
// The same over memory.
bool dsd_parse_head_bytes(const uint8_t* bytes, size_t n, DsdHeader* header);

constexpr size_t kDsdSeekHeaderMax = 74 + 4 * 8;
// A complete DSF (92 bytes) or DSDIFF (74 + 4 x channels bytes) head for
// `remaining` bytes per channel of the record's stream; returns its length, 0
// when the record is unusable. out holds kDsdSeekHeaderMax bytes.
size_t seek_header_dsd(const DsdSeekInfo& info, uint64_t remaining, uint8_t* out);
