#pragma once
// MP4 files (M4A, MP4, M4B, fragmented MP4) with ALAC or AAC audio, and raw
// AAC in ADTS framing (row 'a', "MP4"). The stream is read strictly forward;
// an index that lies after the audio is fetched with a range request (or read
// from the local file). Parsed indexes stay in a small cache that seeking uses.

#include <cstdint>

#include "renderer/engine/decoders/decoder_api.h"
#include "renderer/engine/decoders/frame_sync.h"

struct Mp4SeekInfo {
  uint32_t present;
  uint32_t tableId;
  uint32_t durationMs;
  char codec[8];  // "ALAC" or "AAC"
  uint32_t outputRate;
  uint32_t bits;
};

void mp4_prepare();
void mp4_begin(const DecoderParams& params);
int mp4_decode();
void mp4_end();

bool mp4_copy_seek_info(Mp4SeekInfo* out);
// The codec of the running track ("ALAC", "AAC"), or null.
const char* mp4_codec_name();

// A seek's lookup in a kept table: the byte range to reopen at (last 0 = to
// the end), the first sample to decode and the exact time it starts at.
bool mp4_seek_lookup(uint32_t table_id, uint32_t target_ms, uint64_t* first_byte, uint64_t* last_byte,
                     uint32_t* first_sample, uint32_t* exact_ms);
