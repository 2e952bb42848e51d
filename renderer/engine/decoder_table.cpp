// The engine's decoder table: one row per decoder, and the order in which
// dec_init registers them.

#include "renderer/engine/decoder.h"
#include "renderer/engine/decoders/dsd.h"
#include "renderer/engine/decoders/flac.h"
#include "renderer/engine/decoders/mp3.h"
#include "renderer/engine/decoders/mp4.h"
#include "renderer/engine/decoders/pcm.h"
#include "renderer/engine/decoders/vorbis.h"
#include "renderer/dsp/dsd_to_pcm.h"

namespace {

// The DSD decoder's converter port bound to the signal-processing converter.
const DsdPcmConverter kDsdToPcm = {
    []() -> void* { return dsd2pcm_new(); },
    [](void* c) { dsd2pcm_reset(static_cast<DsdToPcm*>(c)); },
    [](void* c, size_t n, const uint8_t* in, ptrdiff_t stride, bool lsb_first, float* out) {
      // The converter travels as a void* between these functions, so each lambda casts it back to
      // the DsdToPcm that dsd2pcm_new made.
      dsd2pcm_translate(static_cast<DsdToPcm*>(c), n, in, stride, lsb_first, out, 1);
    },
    [](void* c) { dsd2pcm_free(static_cast<DsdToPcm*>(c)); },
};

// Rows are found by their letter, not by position, so they can stand in any order, but a letter
// may appear only once: row() stops at the first match.
const DecoderDescriptor kTable[] = {
    {'a', "MP4", mp4_begin, mp4_end, mp4_decode},
    {'f', "FLAC", flac_begin, flac_end, flac_decode},
    {'p', "PCM", pcm_begin, dec_end_nothing, pcm_decode},
    {'d', "DSD", dsd_begin, dsd_end, dsd_decode},
    {'m', "MP3", mp3_begin, mp3_end, mp3_decode},
    {'o', "Ogg Vorbis", vorbis_begin, vorbis_end, vorbis_decode},
};

// The result points into the static table and stays valid for the life of the program. An unlisted
// letter gives null.
const DecoderDescriptor* row(char code) {
  for (const DecoderDescriptor& d : kTable)
    if (d.code == code) return &d;
  return nullptr;
}

}  // namespace

const DecoderDescriptor* decoder_flac() {
  flac_prepare();
  return row('f');
}
const DecoderDescriptor* decoder_pcm() {
  pcm_prepare();
  return row('p');
}
// The converter binding is handed over by address, which works because kDsdToPcm has static
// storage.
const DecoderDescriptor* decoder_dsd() {
  dsd_prepare();
  dsd2pcm_init_tables();
  dsd_set_pcm_converter(&kDsdToPcm);
  return row('d');
}
const DecoderDescriptor* decoder_mp3() {
  DEC_LOG(2, "MP3 decoder: libmpg123");
  return row('m');
}
const DecoderDescriptor* decoder_vorbis() {
  DEC_LOG(2, "Ogg Vorbis decoder: libvorbisfile");
  return row('o');
}
const DecoderDescriptor* decoder_mp4() {
  mp4_prepare();
  return row('a');
}

// Runs each registration, which does that decoder's preparation and returns its row, and packs the
// non-null rows from rows[0] on. Entries behind the returned count are not written, so the caller
// must go by the count.
int decoder_table_fill(const DecoderDescriptor* rows[8]) {
  const DecoderDescriptor* (*const order[])() = {decoder_flac,  decoder_pcm,    decoder_dsd,
                                                 decoder_mp3,   decoder_vorbis, decoder_mp4};
  int n = 0;
  for (auto registration : order)
    if (const DecoderDescriptor* d = registration()) rows[n++] = d;
  // The last two entries stay free.
  return n;
}
