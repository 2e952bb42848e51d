#pragma once
// MPEG audio (row 'm', "MP3") through libmpg123: float output, every decoded
// sample played (no gapless trimming; the Xing/Info frame is decoded as an
// ordinary frame), sought by byte proportion and resynchronised on the next
// frame header.

#include "renderer/engine/decoders/decoder_api.h"

void mp3_begin(const DecoderParams& params);
int mp3_decode();
void mp3_end();

// Size of a leading ID3v2 tag (header, body and footer) when the bytes start
// with one, else 0. Needs at least 10 bytes.
uint64_t id3v2_tag_size(const uint8_t* bytes, size_t n);
