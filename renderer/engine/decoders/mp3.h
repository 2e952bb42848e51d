#pragma once
// MPEG audio (row 'm', "MP3") through libmpg123: float output, every decoded
// sample played (no gapless trimming; the Xing/Info frame is decoded as an
// ordinary frame), sought by byte proportion and resynchronised on the next
// frame header.

#include "renderer/engine/decoders/decoder_api.h"
#include "renderer/engine/decoders/frame_sync.h"

void mp3_begin(const DecoderParams& params);
int mp3_decode();
void mp3_end();
