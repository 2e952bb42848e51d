#pragma once
// Ogg Vorbis (row 'o', "Ogg Vorbis") through libvorbisfile, read forward only
// (no seek callback): played at the first link's rate, every sample played.

#include "renderer/engine/decoders/decoder_api.h"

void vorbis_begin(const DecoderParams& params);
int vorbis_decode();
void vorbis_end();
