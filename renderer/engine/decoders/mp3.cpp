/*
 * Decodes MP3 through libmpg123's feed interface and writes stereo 32-bit samples. mp3_begin opens
 * a feed on a handle that is kept until mp3_end; the first mp3_decode fills the input window and
 * drops a leading ID3v2 tag. After that, a step either writes one decoded frame or, when the
 * library asks for more, feeds it the window and returns. The state in g is shared by these calls,
 * and g.started decides whether the end of the stream counts as success.
 */
#include "renderer/engine/decoders/mp3.h"

#include <mpg123.h>

#include <algorithm>
#include <cstring>

#include "renderer/engine/decoders/float_sample.h"

namespace {

constexpr size_t kInputBytes = 16384;
constexpr size_t kRefillBelow = 8192;
constexpr size_t kMaxFrameSamples = 1152 * 2;

// Module state: begin and end run under the decoder lock while no step is in
// progress, the steps on the decode thread.
struct Mp3State {
  mpg123_handle* handle = nullptr;
  bool open = false;  // the feed is open
  bool ended = false;  // the stream's end was seen
  bool started = false;
  bool id3Done = false;
  long rate = 0;
  size_t count = 0;
  uint8_t input[kInputBytes];
  int32_t frames[kMaxFrameSamples];
};

Mp3State g;

bool make_handle() {
  if (g.handle) return true;
  static const bool library_ready = mpg123_init() == MPG123_OK;  // a no-op since 1.27
  (void)library_ready;
  int err = MPG123_OK;
  g.handle = mpg123_new(nullptr, &err);
  if (!g.handle) return false;
  // The info frame is decoded like other frames and gapless trimming is turned off below, so the
  // library cuts no samples at either end.
  mpg123_param(g.handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_IGNORE_INFOFRAME, 0);
  mpg123_param(g.handle, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
  // A limit of -1 lets the library search the rest of the stream for the next frame after damage.
  mpg123_param(g.handle, MPG123_RESYNC_LIMIT, -1, 0);
  // Clears the accepted formats first, so that float output in mono or stereo is the only kind
  // left at each rate.
  mpg123_format_none(g.handle);
  const long* rates = nullptr;
  size_t n = 0;
  mpg123_rates(&rates, &n);
  for (size_t i = 0; i < n; ++i)
    mpg123_format(g.handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  return true;
}

// Tops the input window up to more than 8 KiB; false when the run stopped.
bool fill_input() {
  // One read may bring only a few bytes, so this goes on until 8192 are buffered or the stream
  // ends.
  while (!g.ended && g.count < kRefillBelow) {
    bool eos = false;
    uint64_t r = dec_read(g.input + g.count, kInputBytes - g.count, &eos);
    if (r == 0) {
      // Nothing read without the end of the stream means the run was stopped.
      if (!eos) return false;
      g.ended = true;
      break;
    }
    g.count += size_t(r);
  }
  return true;
}

// Drops a leading ID3v2 tag (first step only); returns 0 to go on, else a step result.
int skip_id3v2() {
  g.id3Done = true;
  uint64_t size = id3v2_tag_size(g.input, g.count);
  if (size == 0) return 0;
  DEC_LOG(2, "MP3: skipping a %llu-byte ID3v2 tag", static_cast<unsigned long long>(size));
  if (size > g.count) {
    // The part of the tag outside the window is skipped in the source: a 100000-byte tag with
    // 16384 bytes buffered leaves 83616.
    uint64_t rest = size - g.count;
    g.count = 0;
    if (!dec_skip(rest)) return dec_running() ? DEC_STEP_FAILED : DEC_STEP_AGAIN;
  } else {
    memmove(g.input, g.input + size, g.count - size_t(size));
    g.count -= size_t(size);
  }
  return fill_input() ? 0 : DEC_STEP_AGAIN;
}

// An end before any audio means the stream was not playable.
int finished() { return g.started ? DEC_STEP_ENDED : DEC_STEP_FAILED; }

}  // namespace

void mp3_begin(const DecoderParams&) {
  if (make_handle()) {
    // A feed left open by the previous stream is closed first, which drops its buffered input
    // while the handle is reused.
    if (g.open) mpg123_close(g.handle);
    g.open = mpg123_open_feed(g.handle) == MPG123_OK;
  }
  g.ended = g.started = g.id3Done = false;
  g.rate = 0;
  g.count = 0;
}

void mp3_end() {
  if (g.handle) {
    if (g.open) mpg123_close(g.handle);
    mpg123_delete(g.handle);
  }
  g.handle = nullptr;
  g.open = false;
}

int mp3_decode() {
  if (!g.open) {
    DEC_LOG(1, "MP3: the decoder could not be made");
    return DEC_STEP_FAILED;
  }
  if (!g.id3Done) {
    // The tag test looks at the window, so the window must be filled first; a stopped run leaves
    // id3Done false and the next step tries again.
    if (!fill_input()) return DEC_STEP_AGAIN;
    if (int r = skip_id3v2()) return r;
  }
  for (;;) {
    unsigned char* audio = nullptr;
    size_t bytes = 0;
    off_t num = 0;
    int r = mpg123_decode_frame(g.handle, &num, &audio, &bytes);
    if (r == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(g.handle, &rate, &channels, &encoding);
      // The first rate is kept for the whole track; a later format change does not replace it.
      if (!g.rate) g.rate = rate;
      continue;
    }
    if (r == MPG123_OK) {
      if (bytes == 0 || !audio) return DEC_STEP_AGAIN;
      long rate = 0;
      int channels = 0, encoding = 0;
      mpg123_getformat(g.handle, &rate, &channels, &encoding);
      if (channels < 1) return DEC_STEP_AGAIN;
      if (!g.started) {
        mpg123_frameinfo2 info{};
        mpg123_info2(g.handle, &info);
        DEC_LOG(2, "MP3: %d Hz, %d channel(s), %d kbit/s", static_cast<int>(g.rate), channels, info.bitrate);
        decode_start_track(uint32_t(g.rate), 0, false);
        g.started = true;
      }
      const float* f = reinterpret_cast<const float*>(audio);
      // The cap keeps the loop inside g.frames, which has room for 1152 stereo frames.
      size_t frames = std::min(bytes / (sizeof(float) * size_t(channels)), kMaxFrameSamples / 2);
      for (size_t i = 0; i < frames; ++i) {
        float l = f[i * size_t(channels)];
        float rr = channels > 1 ? f[i * size_t(channels) + 1] : l;
        g.frames[2 * i] = float_to_sample(l);
        g.frames[2 * i + 1] = float_to_sample(rr);
      }
      dec_write(g.frames, frames);
      return DEC_STEP_AGAIN;
    }
    if (r == MPG123_NEED_MORE) {
      // The window is handed to the library whole; it keeps what it has not used.
      if (g.count == 0) {
        // The library has used up its input and no more will come, so the stream is over.
        if (g.ended) return finished();
        if (!fill_input()) return DEC_STEP_AGAIN;
        if (g.count == 0) return g.ended ? finished() : DEC_STEP_AGAIN;
      }
      if (mpg123_feed(g.handle, g.input, g.count) != MPG123_OK) {
        DEC_LOG(1, "MP3: out of memory");
        return finished();
      }
      // The library copies what it is fed, so the window can be filled anew.
      g.count = 0;
      return DEC_STEP_AGAIN;
    }
    if (r == MPG123_DONE) return finished();
    // A damaged stream the library cannot go on with.
    DEC_LOG(1, "MP3: %s", mpg123_strerror(g.handle));
    return finished();
  }
}
