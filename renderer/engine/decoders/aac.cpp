/*
 * Decodes raw AAC packets to stereo 32-bit frames through libfaad2. aac_open sets the library up
 * for float output without its downmix and keeps two rates, the stream's own and the one the
 * library puts out. aac_decode turns one packet at a time into frames held in the decoder's own
 * buffer, so a result must be used before the next decode or drain. A flag marks the first packet,
 * which may be answered with silence.
 */
#include "renderer/engine/decoders/aac.h"

#include <neaacdec.h>

#include <new>

#include "renderer/engine/decoders/float_sample.h"

struct AacDecoder {
  NeAACDecHandle handle = nullptr;
  uint32_t coreRate = 0;
  uint32_t outputRate = 0;
  bool first = true;
  std::vector<int32_t> frames;
};

AacDecoder* aac_open(const uint8_t* asc, size_t asc_len, uint32_t rate, uint32_t, const char** reason) {
  AacDecoder* d = new (std::nothrow) AacDecoder;
  if (!d) {
    *reason = "out of memory";
    return nullptr;
  }
  d->handle = NeAACDecOpen();
  if (!d->handle) {
    delete d;
    *reason = "the AAC decoder could not be started";
    return nullptr;
  }
  NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(d->handle);
  cfg->outputFormat = FAAD_FMT_FLOAT;
  cfg->downMatrix = 0;
  NeAACDecSetConfiguration(d->handle, cfg);
  unsigned long out_rate = 0;
  unsigned char out_channels = 0;
  // The library returns a plain char, -1 on failure: plain char is unsigned on
  // ARM64, so the sign is read from a signed char.
  const signed char init = static_cast<signed char>(NeAACDecInit2(
      d->handle, const_cast<unsigned char*>(asc), static_cast<unsigned long>(asc_len), &out_rate, &out_channels));
  if (init < 0 || out_rate == 0) {
    aac_close(d);
    *reason = "the AAC decoder does not accept this stream";
    return nullptr;
  }
  d->coreRate = rate ? rate : uint32_t(out_rate);
  d->outputRate = uint32_t(out_rate);
  return d;
}

long aac_decode(AacDecoder* d, const uint8_t* packet, size_t n, const int32_t** frames) {
  d->frames.clear();
  *frames = d->frames.data();
  NeAACDecFrameInfo info{};
  const float* pcm = static_cast<const float*>(
      NeAACDecDecode(d->handle, &info, const_cast<unsigned char*>(packet), static_cast<unsigned long>(n)));
  bool first = d->first;
  // Cleared before the early returns, so a first packet that fails also uses up the one chance of
  // silence.
  d->first = false;
  if (info.error || !pcm || info.channels == 0 || info.samples == 0) {
    if (!first || info.error) return 0;
    // The library holds the first packet back: stand in for it with silence.
    uint32_t len = uint32_t(1024ull * d->outputRate / (d->coreRate ? d->coreRate : d->outputRate));
    // A core rate of 22050 with an output rate of 44100 gives 1024 * 44100 / 22050 = 2048 frames,
    // two zeros for each.
    d->frames.assign(2 * size_t(len), 0);
    *frames = d->frames.data();
    return long(len);
  }
  unsigned ch = info.channels;
  // The library counts samples over all channels: 2048 samples in two channels are 1024 frames.
  size_t count = info.samples / ch;
  // Channels 0 and 1 serve when no position matches, and mono uses channel 0 twice. With the order
  // centre, front left, front right the loop below picks 1 and 2.
  unsigned left = 0, right = ch > 1 ? 1 : 0;
  bool have_left = false, have_right = false;
  for (unsigned i = 0; i < ch; ++i) {
    if (info.channel_position[i] == FRONT_CHANNEL_LEFT && !have_left) left = i, have_left = true;
    if (info.channel_position[i] == FRONT_CHANNEL_RIGHT && !have_right) right = i, have_right = true;
  }
  if (ch == 1) right = left = 0;
  try {
    d->frames.resize(2 * count);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  for (size_t f = 0; f < count; ++f) {
    d->frames[2 * f] = float_to_sample(pcm[f * ch + left]);
    d->frames[2 * f + 1] = float_to_sample(pcm[f * ch + right]);
  }
  *frames = d->frames.data();
  return long(count);
}

long aac_drain(AacDecoder* d, const int32_t** frames) {
  d->frames.clear();
  *frames = d->frames.data();
  return 0;
}

uint32_t aac_output_rate(const AacDecoder* d) { return d->outputRate; }

void aac_close(AacDecoder* d) {
  if (!d) return;
  if (d->handle) NeAACDecClose(d->handle);
  delete d;
}
