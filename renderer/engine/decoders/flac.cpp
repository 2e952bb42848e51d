/*
 * Decodes FLAC and Ogg FLAC through libFLAC, one metadata block or audio frame per flac_decode
 * call. flac_begin resets the state, the first flac_decode opens libFLAC, and libFLAC then calls
 * back for input (read_cb), for the seek record (metadata_cb) and with samples (write_cb). The
 * first audio frame decides whether the track starts as PCM or DoP. The decode thread builds the
 * seek record in g_work; other threads get it from g_info, copied under the decoder lock. The
 * handle survives from one flac_begin to the next until flac_end deletes it.
 */
#include "renderer/engine/decoders/flac.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstring>

namespace {

// The sample number the FLAC format reserves for unused seek table entries; such a point leads to
// no frame.
constexpr uint64_t kPlaceholder = 0xFFFFFFFFFFFFFFFFull;

// Module state; flac_begin and flac_end run under the decoder lock while no
// step is in progress, everything else on the decode thread.
FLAC__StreamDecoder* g_decoder = nullptr;
bool g_ogg = false;
bool g_initialised = false;
// Set by the first audio frame; at the end of the stream it tells a played track from one without
// audio.
bool g_started = false;
bool g_failed = false;
uint64_t g_metadata_bytes = 0;
uint32_t g_error_count = 0;
FLAC__StreamDecoderErrorStatus g_first_error = FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC;

// The published record, and the decode thread's working copy of it.
FlacSeekInfo g_info;
FlacSeekInfo g_work;

// Copies the whole record at once under the lock, so a reader never meets a half-written one.
void publish() { dec_copy_locked(&g_info, &g_work, sizeof g_work); }

template <class GetPoint>
uint32_t thin_points(uint32_t n, GetPoint get, FlacSeekPoint* kept) {
  uint32_t real = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (get(i).sample != kPlaceholder) ++real;
  // Rounds up so the kept points fit in 1024: 3000 real points give (3000 + 1023) / 1024 = 3,
  // which keeps 1000; 1025 give 2, which keeps 513.
  uint32_t step = real <= 1024 ? 1 : (real + 1023) / 1024;
  uint32_t count = 0;
  uint32_t seen = 0;
  for (uint32_t i = 0; i < n && count < 1024; ++i) {
    FlacSeekPoint p = get(i);
    if (p.sample == kPlaceholder) continue;
    // seen counts real points only, so placeholders do not disturb the spacing, and the first real
    // point is kept because 0 % step is 0.
    if (seen % step == 0) kept[count++] = p;
    ++seen;
  }
  return count;
}

// Runs at the end of a stream and again in flac_begin, for streams stopped earlier. Clearing the
// count keeps the second call silent; a single error was already logged by error_cb.
void report_errors() {
  if (g_error_count > 1)
    DEC_LOG(2, "FLAC: %u decoder error(s) in this stream after the first (%s)",
            g_error_count - 1, FLAC__StreamDecoderErrorStatusString[g_first_error]);
  g_error_count = 0;
}

FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                      size_t* bytes, void*) {
  bool eos = false;
  uint64_t got = dec_read(buffer, *bytes, &eos);
  if (got > 0) {
    *bytes = size_t(got);
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  *bytes = 0;
  // Nothing without the end of the stream: the run was stopped.
  return eos ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
             : FLAC__STREAM_DECODER_READ_STATUS_ABORT;
}

// Carries one block through dec_deliver's untyped context; the pointers are libFLAC's own buffers,
// good only during the write callback.
struct FillContext {
  const FLAC__int32* left;
  const FLAC__int32* right;
  unsigned shift;
};

void fill_frames(int32_t* dest, uint64_t first, uint64_t count, void* context, bool) {
  const FillContext* c = static_cast<const FillContext*>(context);
  const FLAC__int32* l = c->left + first;
  const FLAC__int32* r = c->right + first;
  const unsigned shift = c->shift;
  for (uint64_t i = 0; i < count; ++i) {
    // Shifts as unsigned because the sample may be negative: 16-bit -1 becomes 0xFFFF0000.
    dest[2 * i] = int32_t(uint32_t(l[i]) << shift);
    dest[2 * i + 1] = int32_t(uint32_t(r[i]) << shift);
  }
}

FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void*) {
  const uint32_t blocksize = frame->header.blocksize;
  const uint32_t channels = frame->header.channels;
  const uint32_t bits = frame->header.bits_per_sample;
  const uint32_t rate = frame->header.sample_rate;
  if (blocksize > 65536) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  // Moves the sample's top bit to bit 31: 16-bit samples shift by 16, 24-bit ones by 8.
  const unsigned shift = bits < 32 ? 32 - bits : 0;
  const FLAC__int32* left = buffer[0];
  // Mono is played on both sides; of more than two channels the first two are used.
  const FLAC__int32* right = channels >= 2 ? buffer[1] : buffer[0];

  if (!g_started) {
    bool dop = false;
    if (channels == 2 && bits >= 24) {
      uint8_t tops[128];
      // At most 64 frames are looked at, two top bytes each, which fills tops exactly; a shorter
      // first block gives fewer.
      uint32_t n = std::min<uint32_t>(blocksize, 64);
      for (uint32_t i = 0; i < n; ++i) {
        tops[2 * i] = uint8_t(uint32_t(left[i] << shift) >> 24);
        tops[2 * i + 1] = uint8_t(uint32_t(right[i] << shift) >> 24);
      }
      dop = dop_markers_found(rate, tops, n);
    }
    if (dop) {
      DEC_LOG(2, "FLAC stream carries DoP markers: played as DoP");
      decode_start_track(rate, 0, true);
    } else {
      decode_start_track(rate, bits, false);
    }
    g_started = true;
  }

  // A DoP block passes unchanged: its marker stays in bits 31..24 and the DSD
  // bytes land in bits 23..8, where the sink expects them.
  FillContext context{left, right, shift};
  // Aborting makes process_single fail; flac_decode then asks dec_running whether this was a stop
  // or an error.
  if (!dec_deliver(blocksize, fill_frames, &context)) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void*) {
  // length leaves out the 4-byte block header. With the 4 bytes counted at the start, a lone
  // STREAMINFO gives 4 + 34 + 4 = 42.
  g_metadata_bytes += uint64_t(block->length) + 4;
  g_work.audioOffset = g_metadata_bytes;
  if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
    const FLAC__StreamMetadata_StreamInfo& si = block->data.stream_info;
    g_work.present = 1;
    g_work.sampleRate = si.sample_rate;
    g_work.channels = si.channels;
    g_work.bitsPerSample = si.bits_per_sample;
    g_work.totalSamples = si.total_samples;
    g_work.minBlockSize = si.min_blocksize;
    g_work.maxBlockSize = si.max_blocksize;
    g_work.minFrameSize = si.min_framesize;
    g_work.maxFrameSize = si.max_framesize;
    memcpy(g_work.md5, si.md5sum, sizeof g_work.md5);
    DEC_LOG(2, "FLAC: %u Hz, %u bits, %u channels, %llu samples", si.sample_rate,
            si.bits_per_sample, si.channels, (unsigned long long)si.total_samples);
  } else if (block->type == FLAC__METADATA_TYPE_SEEKTABLE) {
    const FLAC__StreamMetadata_SeekTable& st = block->data.seek_table;
    g_work.seekPointCount = thin_points(
        st.num_points,
        [&st](uint32_t i) {
          return FlacSeekPoint{st.points[i].sample_number, st.points[i].stream_offset};
        },
        g_work.seekPoints);
    DEC_LOG(2, "FLAC: seek table, %u points", g_work.seekPointCount);
  }
  publish();
}

void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void*) {
  // libFLAC resynchronises by itself; the first error is told at once, the
  // rest as a count at the end of the stream.
  if (g_error_count++ == 0) {
    g_first_error = status;
    DEC_LOG(2, "FLAC: %s", FLAC__StreamDecoderErrorStatusString[status]);
  }
}

}  // namespace

void flac_prepare() { DEC_LOG(2, "FLAC decoder: libFLAC (native and Ogg FLAC)"); }

void flac_begin(const DecoderParams& params) {
  report_errors();
  if (!g_decoder)
    g_decoder = FLAC__stream_decoder_new();
  else if (g_initialised)
    FLAC__stream_decoder_finish(g_decoder);
  g_ogg = params.oggFlac != 0;
  g_initialised = false;
  g_started = false;
  g_failed = g_decoder == nullptr;
  // Begin runs under the decoder lock already.
  memset(&g_work, 0, sizeof g_work);
  // Clears the present flag too, so flac_copy_seek_info returns false until the new stream's
  // STREAMINFO arrives.
  memset(&g_info, 0, sizeof g_info);
}

int flac_decode() {
  if (g_failed) return DEC_STEP_FAILED;
  if (!g_initialised) {
    // By default libFLAC reports STREAMINFO alone, but the audio offset needs the length of every
    // block. It must be set before init, and again for each stream because finish restores the
    // defaults.
    FLAC__stream_decoder_set_metadata_respond_all(g_decoder);
    g_metadata_bytes = 4;
    FLAC__StreamDecoderInitStatus status =
        g_ogg ? FLAC__stream_decoder_init_ogg_stream(g_decoder, read_cb, nullptr, nullptr,
                                                     nullptr, nullptr, write_cb, metadata_cb,
                                                     error_cb, nullptr)
              : FLAC__stream_decoder_init_stream(g_decoder, read_cb, nullptr, nullptr, nullptr,
                                                 nullptr, write_cb, metadata_cb, error_cb,
                                                 nullptr);
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      DEC_LOG(1, "FLAC: could not start the decoder: %s",
              FLAC__StreamDecoderInitStatusString[status]);
      g_failed = true;
      return DEC_STEP_FAILED;
    }
    g_initialised = true;
  }
  bool ok = FLAC__stream_decoder_process_single(g_decoder);
  // A stopped run makes the callbacks abort; that is no fault of the stream, so it is not reported
  // as a failure.
  if (!ok && !dec_running()) return DEC_STEP_AGAIN;
  FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(g_decoder);
  switch (state) {
    case FLAC__STREAM_DECODER_END_OF_STREAM:
      report_errors();
      // A stream that ends before its first audio frame was never playable.
      return g_started ? DEC_STEP_ENDED : DEC_STEP_FAILED;
    case FLAC__STREAM_DECODER_ABORTED:
      return dec_running() ? DEC_STEP_FAILED : DEC_STEP_AGAIN;
    case FLAC__STREAM_DECODER_OGG_ERROR:
    case FLAC__STREAM_DECODER_SEEK_ERROR:
    case FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR:
    case FLAC__STREAM_DECODER_UNINITIALIZED:
      DEC_LOG(1, "FLAC: decoder stopped: %s", FLAC__StreamDecoderStateString[state]);
      return DEC_STEP_FAILED;
    // The remaining states mean libFLAC is still searching or reading, so the next step goes on.
    default:
      return DEC_STEP_AGAIN;
  }
}

void flac_end() {
  if (!g_decoder) return;
  if (g_initialised) FLAC__stream_decoder_finish(g_decoder);
  FLAC__stream_decoder_delete(g_decoder);
  g_decoder = nullptr;
  g_initialised = false;
}

bool flac_copy_seek_info(FlacSeekInfo* out) {
  dec_copy_locked(out, &g_info, sizeof *out);
  return out->present != 0;
}

// Runs the same thinning as metadata_cb on a plain array; kept needs room for the smaller of n and
// 1024 points.
uint32_t flac_thin_seek_table(const FlacSeekPoint* points, uint32_t n, FlacSeekPoint* kept) {
  return thin_points(n, [points](uint32_t i) { return points[i]; }, kept);
}
