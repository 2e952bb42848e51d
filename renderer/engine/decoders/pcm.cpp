#include "renderer/engine/decoders/pcm.h"

#include <algorithm>
#include <cstring>

#include "renderer/engine/decoders/pcm_header.h"

namespace {

constexpr uint64_t kUnknown = ~uint64_t(0);
constexpr uint32_t kStepBytes = 65536;
constexpr uint32_t kStepFrames = 16384;

// Module state: pcm_begin runs under the decoder lock while no step is in
// progress, everything else on the decode thread. The carry holds a partial
// frame (or the head of a headerless stream); a frame is at most one step, so
// 64 KiB hold one for any channel count.
struct PcmState {
  bool headerDone;
  bool started;
  uint32_t rate;
  uint32_t bytesPerSample;
  uint32_t channels;
  uint32_t validBits;
  bool bigEndian;
  bool isFloat;
  uint64_t remaining;  // data bytes still to play; kUnknown: to the end of the stream
  uint64_t position;   // bytes consumed from the start of the stream
  uint32_t carryCount;
  uint8_t carry[kStepBytes];
  uint8_t buffer[kStepBytes];
};

PcmState g;
PcmSeekInfo g_info;

bool stream_read_exact(void*, uint8_t* dest, uint64_t n) { return dec_read_exact(dest, n); }
bool stream_skip(void*, uint64_t n) { return dec_skip(n); }

// Reads the 12-byte head and walks a WAV or AIFF header; false when the track
// cannot be played (or the run stopped).
bool read_header() {
  g.position = 0;
  uint8_t head[12];
  uint64_t got = 0;
  while (got < sizeof head) {
    bool eos = false;
    uint64_t r = dec_read(head + got, sizeof head - got, &eos);
    if (r == 0) {
      if (!eos) return false;
      break;
    }
    got += r;
  }
  PcmHeadKind kind = pcm_head_kind(head, size_t(got));
  if (kind == PcmHeadKind::None) {
    // No known head: these are sample bytes in the choice's format.
    memcpy(g.carry, head, size_t(got));
    g.carryCount = uint32_t(got);
    g.remaining = kUnknown;
    return true;
  }
  PcmHeader h{};
  h.position = 12;
  PcmByteSource src{stream_read_exact, stream_skip, nullptr};
  bool ok = kind == PcmHeadKind::Wav ? pcm_parse_wav(src, &h)
                                     : pcm_parse_aiff(src, kind == PcmHeadKind::Aifc, &h);
  g.position = h.position;
  if (!ok) {
    if (h.error[0]) DEC_LOG(1, "%s", h.error);
    return false;
  }
  g.rate = h.format.rate;
  g.bytesPerSample = h.format.bytesPerSample;
  g.channels = h.format.channels;
  g.validBits = h.format.validBits;
  g.bigEndian = h.format.bigEndian;
  g.isFloat = h.format.isFloat;
  g.remaining = h.dataBytes ? h.dataBytes : kUnknown;

  PcmSeekInfo info{};
  info.present = 1;
  info.dataOffset = h.dataOffset;
  info.dataBytes = h.dataBytes;
  info.rate = g.rate;
  info.bytesPerSample = g.bytesPerSample;
  info.channels = g.channels;
  info.bigEndian = g.bigEndian ? 1 : 0;
  info.isFloat = g.isFloat ? 1 : 0;
  info.validBits = g.validBits;
  dec_copy_locked(&g_info, &info, sizeof info);
  DEC_LOG(2, "%s: %u Hz, %u bits, %u channels, data at byte %llu (%llu bytes)",
          g.bigEndian ? "AIFF" : "WAV", g.rate, g.validBits, g.channels,
          (unsigned long long)h.dataOffset, (unsigned long long)h.dataBytes);
  return true;
}

struct FillContext {
  const uint8_t* bytes;
  uint32_t frameBytes;
  uint32_t bytesPerSample;
  uint32_t channels;
  bool bigEndian;
  bool isFloat;
};

void fill_frames(int32_t* dest, uint64_t first, uint64_t count, void* context, bool) {
  const FillContext* c = static_cast<const FillContext*>(context);
  const uint8_t* p = c->bytes + first * c->frameBytes;
  const uint32_t b = c->bytesPerSample;
  if (c->channels == 2 && !c->isFloat) {
    // Direct loops for the common stereo layouts; the same values as the
    // general conversion below.
    if (b == 2 && !c->bigEndian) {
      for (uint64_t i = 0; i < count; ++i, p += 4) {
        dest[2 * i] = int32_t((uint32_t(p[1]) << 24) | (uint32_t(p[0]) << 16));
        dest[2 * i + 1] = int32_t((uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16));
      }
      return;
    }
    if (b == 2) {
      for (uint64_t i = 0; i < count; ++i, p += 4) {
        dest[2 * i] = int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16));
        dest[2 * i + 1] = int32_t((uint32_t(p[2]) << 24) | (uint32_t(p[3]) << 16));
      }
      return;
    }
    if (b == 3 && !c->bigEndian) {
      for (uint64_t i = 0; i < count; ++i, p += 6) {
        dest[2 * i] = int32_t((uint32_t(p[2]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[0]) << 8));
        dest[2 * i + 1] =
            int32_t((uint32_t(p[5]) << 24) | (uint32_t(p[4]) << 16) | (uint32_t(p[3]) << 8));
      }
      return;
    }
    if (b == 3) {
      for (uint64_t i = 0; i < count; ++i, p += 6) {
        dest[2 * i] = int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8));
        dest[2 * i + 1] =
            int32_t((uint32_t(p[3]) << 24) | (uint32_t(p[4]) << 16) | (uint32_t(p[5]) << 8));
      }
      return;
    }
    if (b == 4 && !c->bigEndian) {
      memcpy(dest, p, size_t(count) * 8);
      return;
    }
  }
  const uint32_t right_offset = c->channels >= 2 ? b : 0;
  for (uint64_t i = 0; i < count; ++i, p += c->frameBytes) {
    dest[2 * i] = pcm_sample_to_s32(p, b, c->bigEndian, c->isFloat);
    dest[2 * i + 1] = pcm_sample_to_s32(p + right_offset, b, c->bigEndian, c->isFloat);
  }
}

// The DoP test looks at the most significant byte of both samples of the first
// frames; only 2 channels of 3- or 4-byte integers can carry DoP.
bool carries_dop(const uint8_t* bytes, uint64_t frames, uint32_t frame_bytes) {
  if (g.channels != 2 || g.isFloat || (g.bytesPerSample != 3 && g.bytesPerSample != 4))
    return false;
  uint8_t tops[128];
  uint32_t n = uint32_t(std::min<uint64_t>(frames, 64));
  const uint32_t b = g.bytesPerSample;
  const uint32_t msb = g.bigEndian ? 0 : b - 1;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* f = bytes + uint64_t(i) * frame_bytes;
    tops[2 * i] = f[msb];
    tops[2 * i + 1] = f[b + msb];
  }
  return dop_markers_found(g.rate, tops, n);
}

}  // namespace

void pcm_prepare() { DEC_LOG(2, "using our own decoder for wav,aif,pcm"); }

void pcm_begin(const DecoderParams& p) {
  g.bytesPerSample = (p.bytesPerSample >= 1 && p.bytesPerSample <= 4) ? p.bytesPerSample : 2;
  g.rate = p.rate ? p.rate : 44100;
  g.channels = (p.channels >= 1 && p.channels <= 8) ? p.channels : 2;
  g.validBits = (p.validBits == 0 || p.validBits > 8 * g.bytesPerSample) ? 8 * g.bytesPerSample
                                                                          : p.validBits;
  g.bigEndian = p.bigEndian != 0;
  g.isFloat = g.bytesPerSample == 4 && p.isFloat != 0;
  g.remaining = kUnknown;
  g.headerDone = false;
  g.started = false;
  g.carryCount = 0;
  g.position = 0;
  // Begin runs under the decoder lock already.
  memset(&g_info, 0, sizeof g_info);
}

int pcm_decode() {
  if (!g.headerDone) {
    if (!read_header()) return dec_running() ? DEC_STEP_FAILED : DEC_STEP_AGAIN;
    g.headerDone = true;
  }
  const uint64_t frame_bytes = uint64_t(g.bytesPerSample) * g.channels;
  if (frame_bytes == 0 || g.bytesPerSample > 4) return DEC_STEP_FAILED;
  if (frame_bytes > kStepBytes) {
    // No step could hold one frame: refuse instead of looping without progress.
    DEC_LOG(1, "PCM frames of %llu bytes (%u channels) are larger than one read step - not played",
            (unsigned long long)frame_bytes, g.channels);
    return DEC_STEP_FAILED;
  }
  if (g.remaining == 0) return DEC_STEP_ENDED;

  uint64_t e = g.carryCount;
  memcpy(g.buffer, g.carry, size_t(e));
  g.carryCount = 0;

  const uint64_t step =
      std::min<uint64_t>((kStepBytes / frame_bytes) * frame_bytes, kStepFrames * frame_bytes);
  bool eos = false;
  if (e < step) {
    uint64_t want = step - e;
    if (g.remaining != kUnknown) want = std::min(want, g.remaining - std::min(g.remaining, e));
    if (want > 0) {
      uint64_t got = dec_read(g.buffer + e, want, &eos);
      if (got == 0 && !eos) return DEC_STEP_AGAIN;  // the run was stopped
      e += got;
      g.position += got;
    }
  }
  if (g.remaining != kUnknown) g.remaining -= std::min(g.remaining, e);

  const uint64_t partial = e % frame_bytes;
  if (partial) {
    if (g.remaining == 0) {
      // The data ends inside a frame: that frame is not played.
    } else {
      memcpy(g.carry, g.buffer + (e - partial), size_t(partial));
      g.carryCount = uint32_t(partial);
      if (g.remaining != kUnknown) g.remaining += partial;
    }
  }

  const uint64_t frames = e / frame_bytes;
  if (frames > 0) {
    if (!g.started) {
      if (carries_dop(g.buffer, frames, uint32_t(frame_bytes))) {
        DEC_LOG(2, "PCM stream carries DoP markers: played as DoP");
        decode_start_track(g.rate, 0, true);
      } else {
        decode_start_track(g.rate, g.validBits, false);
      }
      g.started = true;
    }
    FillContext context{g.buffer, uint32_t(frame_bytes), g.bytesPerSample, g.channels,
                        g.bigEndian, g.isFloat};
    if (!dec_deliver(frames, fill_frames, &context)) return DEC_STEP_AGAIN;
  }
  if (eos || g.remaining == 0) return g.started ? DEC_STEP_ENDED : DEC_STEP_FAILED;
  return DEC_STEP_AGAIN;
}

bool pcm_copy_seek_info(PcmSeekInfo* out) {
  dec_copy_locked(out, &g_info, sizeof *out);
  return out->present != 0;
}
