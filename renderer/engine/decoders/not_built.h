#pragma once
// Rows of formats that the choice recognises but that have no decoder yet
// (MP4 with ALAC or AAC, ADTS AAC). Their begin says so
// in the log and their first step fails, so such a track fails at once with a
// clear reason instead of playing something wrong.

#include "renderer/engine/decoders/decoder_api.h"

void mp4_begin(const DecoderParams& params);
// The step of every row above: fails.
int not_built_decode();
