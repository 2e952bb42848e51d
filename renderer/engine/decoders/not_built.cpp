/*
 * Names the unplayable format in the log at begin, then fails the step whenever it runs.
 */
#include "renderer/engine/decoders/not_built.h"

namespace {

void refuse(const char* format) {
  DEC_LOG(1, "%s is not supported yet - this track cannot be played", format);
}

}  // namespace

void mp4_begin(const DecoderParams& params) {
  refuse(params.adts ? "AAC (ADTS)" : "MP4 (ALAC or AAC)");
}

int not_built_decode() { return DEC_STEP_FAILED; }
