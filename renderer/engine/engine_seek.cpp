// A seek outside the decoded audio: the track's stream is opened again at the
// byte the decoder's seek record gives for the target, with a made-up file
// head for the formats whose decoder needs one (FLAC, DSF, DSDIFF).

#include <algorithm>
#include <cstring>

#include "renderer/engine/decoders/dsd_header.h"
#include "renderer/engine/engine_control_core.h"

namespace {

// Writes the low bits of value with the highest first and moves bitpos on, so calls in a row pack
// fields without gaps. It only sets ones, so out must be zeroed first. The value 4096 in 16 bits
// gives the bytes 10 00 in hex.
void put_bits(uint8_t* out, size_t* bitpos, uint64_t value, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i, ++*bitpos) {
    if ((value >> (bits - 1 - i)) & 1) out[*bitpos / 8] |= uint8_t(0x80 >> (*bitpos % 8));
  }
}

// "fLaC", a last-block header for STREAMINFO, STREAMINFO with a zero MD5.
size_t flac_seek_header(const FlacSeekInfo& f, uint8_t* out) {
  memset(out, 0, 42);
  memcpy(out, "fLaC", 4);
  out[4] = 0x80;  // last metadata block, type 0
  out[7] = 34;
  // The fields start behind the 4-byte marker and the 4-byte block header. Their widths add up to
  // 144 bits, or 18 bytes, so they end at byte 26 and the last 16 bytes stay zero as the MD5.
  size_t bit = 8 * 8;
  put_bits(out, &bit, f.minBlockSize, 16);
  put_bits(out, &bit, f.maxBlockSize, 16);
  put_bits(out, &bit, f.minFrameSize, 24);
  put_bits(out, &bit, f.maxFrameSize, 24);
  put_bits(out, &bit, f.sampleRate, 20);
  // FLAC stores channels and bits per sample less one. A channel count of zero would wrap here,
  // which is why the caller checks it first.
  put_bits(out, &bit, f.channels - 1, 3);
  put_bits(out, &bit, f.bitsPerSample - 1, 5);
  put_bits(out, &bit, f.totalSamples, 36);
  return 42;
}

int not_supported(char letter, bool mp3) {
  ENG_LOG(1, "seek: not supported for this track (format '%c'%s)", letter ? letter : '?',
          mp3 ? ", size or duration unknown" : "");
  return -1;
}

}  // namespace

// The reopen of engine_local_seek (engine lock held): -1, -3, or 0 with the
// seek pending.
int engine_seek_reopen(uint64_t target_ms) {
  EngineCore& c = engine_core();
  TrackSlot& t = c.current;
  bool any = std::any_of(std::begin(t.seekPresent), std::end(t.seekPresent), [](bool b) { return b; });
  // With no record in the slot yet, the details can still be fetched while the connection belongs
  // to the current track.
  if (!any && c.connOwner == CONN_CURRENT) slot_take_seek_info(&t);
  // T starts as the requested time. Branches that can only resume at certain positions move it
  // there, and it ends up as seekBase.
  uint64_t T = target_ms;
  uint64_t first = 0, last = 0;
  DecoderChoice choice{};
  uint8_t header[sizeof c.seekHeader] = {};
  size_t header_len = 0;
  const char letter = t.codecLetter;
  if (letter == 'f' && !t.oggFlac && t.seekPresent[SEEK_FLAC] && t.flac.sampleRate && t.flac.channels) {
    const FlacSeekInfo& f = t.flac;
    uint64_t S = T * f.sampleRate / 1000;
    if (f.totalSamples && S >= f.totalSamples) return -3;
    uint64_t p_sample = 0, p_offset = 0;
    bool have_next = false;
    uint64_t n_sample = 0, n_offset = 0;
    // Finds the last point at or before S and the first one after it, which relies on ascending
    // samples. With no point at or before S, the lower bound stays at sample 0, offset 0.
    for (uint32_t i = 0; i < f.seekPointCount; ++i) {
      const FlacSeekPoint& sp = f.seekPoints[i];
      if (sp.sample <= S) {
        p_sample = sp.sample;
        p_offset = sp.offset;
      } else {
        have_next = true;
        n_sample = sp.sample;
        n_offset = sp.offset;
        break;
      }
    }
    // Behind the last seek point, or without any, the end of the stream serves as the upper bound.
    if (!have_next && f.totalSamples && t.length > f.audioOffset) {
      have_next = true;
      n_sample = f.totalSamples;
      n_offset = t.length - f.audioOffset;
    }
    uint64_t offset;
    if (have_next && n_sample > p_sample && n_offset >= p_offset) {
      // Estimates the byte on a straight line between both bounds. From sample 0 at offset 0 to
      // sample 441000 at offset 1000000, S = 220500 gives 500000.
      offset = p_offset + (S - p_sample) * (n_offset - p_offset) / (n_sample - p_sample);
    } else if (f.seekPointCount == 0) {
      ENG_LOG(1, "seek: FLAC file has no seek table and its size is unknown");
      return -1;
    } else {
      T = p_sample * 1000 / f.sampleRate;
      offset = p_offset;
    }
    first = f.audioOffset + offset;
    header_len = flac_seek_header(f, header);
    choice.code = 'f';
  } else if (letter == 'p' && t.seekPresent[SEEK_PCM]) {
    const PcmSeekInfo& p = t.pcm;
    if (p.rate == 0 || p.bytesPerSample < 1 || p.bytesPerSample > 4 || p.channels < 1 || p.channels > 8) {
      ENG_LOG(1, "seek: PCM format %u Hz / %u bytes / %u channels can't be reopened", p.rate, p.bytesPerSample,
              p.channels);
      return -1;
    }
    uint64_t frame = uint64_t(p.bytesPerSample) * p.channels;
    // Rounds down to a whole frame, so that channels and bytes stay aligned. At 44100 Hz, 1001 ms
    // gives frame 44144, and T becomes 1000 ms below.
    uint64_t N = T * p.rate / 1000;
    if (p.dataBytes && N * frame >= p.dataBytes) return -3;
    first = p.dataOffset + N * frame;
    last = p.dataBytes ? p.dataOffset + p.dataBytes - 1 : 0;
    choice.code = 'p';
    choice.params.bytesPerSample = p.bytesPerSample;
    choice.params.rate = p.rate;
    choice.params.channels = p.channels;
    choice.params.bigEndian = p.bigEndian;
    choice.params.isFloat = p.isFloat;
    choice.params.validBits = p.validBits;
    T = N * 1000 / p.rate;
  } else if (letter == 'd' && t.seekPresent[SEEK_DSD]) {
    const DsdSeekInfo& d = t.dsd;
    if (d.dsdRate == 0 || d.channels < 1 || d.channels > 8 || (!d.dsdiff && d.blockSize == 0))
      return not_supported(letter, false);
    uint64_t per_channel = d.dsdiff ? d.audioBytes / d.channels : d.bytesPerChannel;
    // One byte holds eight DSD samples of one channel, so B counts bytes per channel: at 2822400
    // Hz, 1000 ms is 352800.
    uint64_t B = T * (d.dsdRate / 8) / 1000;
    if (B >= per_channel) return -3;
    // The start must fall on a block boundary. With blocks of 4096 bytes, 352800 drops to 352256,
    // and T is later set to 998 ms to match.
    B -= d.dsdiff ? B % 4 : B % d.blockSize;
    first = d.audioOffset + uint64_t(d.channels) * B;
    last = d.audioBytes ? d.audioOffset + d.audioBytes - 1 : 0;
    header_len = seek_header_dsd(d, per_channel - B, header);
    if (!header_len) return not_supported(letter, false);
    choice.code = 'd';
    T = B * 8000 / d.dsdRate;
  } else if (letter == 'a' && t.seekPresent[SEEK_MP4]) {
    if (t.mp4.durationMs && T >= t.mp4.durationMs) return -3;
    uint32_t sample = 0, exact = 0;
    if (!engine_dec().mp4SeekLookup ||
        !engine_dec().mp4SeekLookup(t.mp4.tableId, uint32_t(T), &first, &last, &sample, &exact)) {
      ENG_LOG(1, "seek: the MP4 sample table is no longer kept");
      return -1;
    }
    choice.code = 'a';
    choice.variant = 'm';
    choice.params.sampleTableId = t.mp4.tableId;
    choice.params.firstSample = sample;
    T = exact;
  } else if (letter == 'm' || letter == 'a') {
    uint32_t duration = t.durationHintMs;
    if (!t.length || !duration) return not_supported(letter, letter == 'm');
    if (T >= duration) return -3;
    // Without a table the byte follows from the average rate: 60000 ms of 240000 in a 6000000-byte
    // stream gives byte 1500000.
    first = T * t.length / duration;
    choice.code = letter;
    if (letter == 'a') {
      choice.variant = 'a';
      choice.params.adts = 1;
    }
  } else {
    return not_supported(letter, false);
  }
  ENG_LOG(2, "seek to %u ms: reopening at byte %llu", static_cast<unsigned>(T), static_cast<unsigned long long>(first));
  // Every refusal returns above this line, so a seek that fails leaves the running pipeline alone.
  engine_reset_pipeline();
  if (c.applyLivePending) {
    apply_live_now(c.settings);
    c.applyLivePending = false;
  }
  c.error = 0;
  c.seekPending = true;
  c.seekFirstByte = first;
  c.seekLastByte = last;
  c.seekChoice = choice;
  memcpy(c.seekHeader, header, header_len);
  c.seekHeaderLen = uint32_t(header_len);
  c.seekBase = T;
  c.reopenCurrent = true;
  // A paused track stays paused and only its shown position moves.
  if (c.state == ENGINE_STATE_PAUSED)
    c.pausedPosition = T;
  else
    engine_set_state(ENGINE_STATE_STARTING);
  engine_raise(ENGINE_EVENT_STATE);
  return 0;
}
