#include "renderer/engine/decoders/vorbis.h"

#include <vorbis/vorbisfile.h>

#include "renderer/engine/decoders/float_sample.h"

namespace {

constexpr int kStepFrames = 4096;
constexpr int kMaxHoles = 64;

// Module state: begin and end run under the decoder lock while no step is in
// progress, the steps and the read callback on the decode thread.
struct VorbisState {
  OggVorbis_File file;
  bool opened = false;
  bool started = false;
  bool failed = false;
  bool ended = false;  // set by the read callback
  int holes = 0;       // gaps reported in a row
  int32_t frames[2 * kStepFrames];
};

VorbisState g;

size_t read_cb(void* buffer, size_t size, size_t count, void*) {
  if (size == 0) return 0;
  bool eos = false;
  uint64_t r = dec_read(buffer, uint64_t(size) * count, &eos);
  if (r == 0 && eos) g.ended = true;
  return size_t(r / size);
}

void clear_file() {
  if (g.opened) ov_clear(&g.file);
  g.opened = false;
}

}  // namespace

void vorbis_begin(const DecoderParams&) {
  clear_file();
  g.started = g.failed = g.ended = false;
  g.holes = 0;
}

void vorbis_end() { clear_file(); }

int vorbis_decode() {
  if (g.failed) return DEC_STEP_FAILED;
  if (!g.opened) {
    ov_callbacks cb{read_cb, nullptr, nullptr, nullptr};
    int r = ov_open_callbacks(&g, &g.file, nullptr, 0, cb);
    if (r < 0) {
      if (!dec_running()) return DEC_STEP_AGAIN;
      DEC_LOG(1, "Ogg Vorbis: not a Vorbis stream (%d)", r);
      g.failed = true;
      return DEC_STEP_FAILED;
    }
    g.opened = true;
  }
  float** pcm = nullptr;
  int link = 0;
  long n = ov_read_float(&g.file, &pcm, kStepFrames, &link);
  if (n > 0) {
    g.holes = 0;
    vorbis_info* info = ov_info(&g.file, -1);
    int channels = info ? info->channels : 2;
    if (!g.started) {
      long rate = info ? info->rate : 44100;
      DEC_LOG(2, "Ogg Vorbis: %ld Hz, %d channels", rate, channels);
      decode_start_track(uint32_t(rate), 0, false);
      g.started = true;
    }
    if (channels < 1) return DEC_STEP_AGAIN;
    const float* left = pcm[0];
    const float* right = channels > 1 ? pcm[1] : pcm[0];
    for (long i = 0; i < n; ++i) {
      g.frames[2 * i] = float_to_sample(left[i]);
      g.frames[2 * i + 1] = float_to_sample(right[i]);
    }
    dec_write(g.frames, uint64_t(n));
    return DEC_STEP_AGAIN;
  }
  if (n < 0) {
    if (!dec_running()) return DEC_STEP_AGAIN;
    // A hole is passed over; any other error, or holes without end, would
    // come back at every call, so they end the track.
    if (n == OV_HOLE && ++g.holes < kMaxHoles) {
      DEC_LOG(2, "Ogg Vorbis: gap in the data (%ld)", n);
      return DEC_STEP_AGAIN;
    }
    DEC_LOG(1, "Ogg Vorbis: unreadable data (%ld) - track ended", n);
    g.failed = !g.started;
    return g.started ? DEC_STEP_ENDED : DEC_STEP_FAILED;
  }
  if (!dec_running()) return DEC_STEP_AGAIN;
  return g.started ? DEC_STEP_ENDED : DEC_STEP_FAILED;
}
