/*
 * Plays DSF and DSDIFF streams, as DoP or converted to PCM. dsd_prepare fills the bit-reverse
 * table before any decoding, and dsd_begin resets the state for a new stream. The first dsd_decode
 * call then reads the header and start chooses the output form. Each step reads one bounded piece,
 * and emit hands it on through a fill function. The state in g belongs to decoding, while
 * g_published is a copy for seeking that other threads read under the decoder lock.
 */
#include "renderer/engine/decoders/dsd.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "renderer/engine/decoders/float_sample.h"

namespace {

constexpr size_t kReadBytes = 512 * 1024;
// 65536 samples. The converter gives one sample for each DSD byte, so this is also the most bytes
// per channel converted at once.
constexpr size_t kFloatSamples = 256 * 1024 / sizeof(float);
constexpr uint64_t kDffStep = 65536;

uint8_t g_reverse[256];
// Read when a track starts, so a converter set during a track takes effect at a later start.
std::atomic<const DsdPcmConverter*> g_converter{nullptr};

// Module state: begin runs under the decoder lock while no step is in
// progress, the steps on the decode thread. Buffers are made once.
struct DsdState {
  bool headerDone = false;
  bool started = false;
  bool dop = false;
  DsdSeekInfo info{};
  uint64_t remaining = 0;  // DSF: bytes per channel; DSDIFF: sound bytes (all channels)
  uint64_t position = 0;
  const DsdPcmConverter* converter = nullptr;  // the one the contexts belong to
  void* context[2] = {nullptr, nullptr};
  std::unique_ptr<uint8_t[]> read;
  std::unique_ptr<float[]> pcm[2];
};

DsdState g;
DsdSeekInfo g_published;

bool stream_read_exact(void* c, uint8_t* dest, uint64_t n) {
  if (!dec_read_exact(dest, n)) return false;
  // Counted after the read succeeds, so position does not include a failed one.
  static_cast<DsdState*>(c)->position += n;
  return true;
}
bool stream_skip(void* c, uint64_t n) {
  if (!dec_skip(n)) return false;
  static_cast<DsdState*>(c)->position += n;
  return true;
}

// Contexts must go back to the converter that made them, which may no longer be the registered
// one.
void drop_contexts() {
  for (void*& c : g.context) {
    if (c && g.converter) g.converter->destroy(c);
    c = nullptr;
  }
  g.converter = nullptr;
}

bool read_header() {
  g.position = 0;
  DsdHeader h{};
  DsdByteSource src{stream_read_exact, stream_skip, &g};
  bool ok = dsd_parse_head(src, &h);
  if (!ok) {
    if (h.error[0]) DEC_LOG(1, "%s", h.error);
    return false;
  }
  g.info = h.info;
  g.remaining = g.info.dsdiff ? g.info.audioBytes : g.info.bytesPerChannel;
  // Published as soon as the header is known, before any audio is handed on.
  dec_copy_locked(&g_published, &g.info, sizeof g.info);
  DEC_LOG(2, "%s: DSD%u (%u Hz), %u channels, audio at byte %llu (%llu bytes)", g.info.dsdiff ? "DSDIFF" : "DSF",
          g.info.dsdRate / 44100, g.info.dsdRate, g.info.channels,
          static_cast<unsigned long long>(g.info.audioOffset), static_cast<unsigned long long>(g.info.audioBytes));
  return true;
}

// Where each channel's bytes lie. Stride is 1 for the separate blocks of DSF and the channel count
// for the interleaved bytes of DSDIFF; for mono both pointers are the same.
struct Run {
  const uint8_t* left;
  const uint8_t* right;
  size_t stride;
};

void fill_dop(int32_t* dest, uint64_t first, uint64_t count, void* ctx, bool) {
  const Run& r = *static_cast<const Run*>(ctx);
  const bool rev = g.info.lsbFirst != 0;
  for (uint64_t k = first; k < first + count; ++k, dest += 2) {
    // A DoP frame takes two bytes of each channel: frame 3 at stride 2 reads offsets 12 and 14.
    size_t a = size_t(2 * k) * r.stride, b = size_t(2 * k + 1) * r.stride;
    uint8_t l0 = r.left[a], l1 = r.left[b], r0 = r.right[a], r1 = r.right[b];
    // DoP sends the earliest bit first from the top, so bytes stored with the lowest bit first are
    // turned round.
    if (rev) {
      l0 = g_reverse[l0], l1 = g_reverse[l1], r0 = g_reverse[r0], r1 = g_reverse[r1];
    }
    // Bytes 0x12 and 0x34 become 0x00123400; the top byte, the place of the DoP marker, stays zero
    // here.
    dest[0] = int32_t(uint32_t(l0) << 16 | uint32_t(l1) << 8);
    dest[1] = int32_t(uint32_t(r0) << 16 | uint32_t(r1) << 8);
  }
}

void fill_pcm(int32_t* dest, uint64_t first, uint64_t count, void*, bool) {
  // first is an index into the converted piece, since one piece may be delivered in several calls.
  for (uint64_t k = first; k < first + count; ++k, dest += 2) {
    dest[0] = float_to_sample(g.pcm[0][k]);
    dest[1] = float_to_sample(g.pcm[1][k]);
  }
}

// Hands n bytes of each channel on.
bool emit(const uint8_t* left, const uint8_t* right, size_t n, size_t stride) {
  Run run{left, right, stride};
  if (g.dop) {
    if (n < 2) return true;  // an odd last byte is dropped
    return dec_deliver(n / 2, fill_dop, &run);
  }
  for (size_t done = 0; done < n;) {
    size_t k = std::min(n - done, kFloatSamples);
    // Each channel has a context of its own, which carries the filter history from piece to piece.
    g.converter->translate(g.context[0], k, left + done * stride, ptrdiff_t(stride), g.info.lsbFirst != 0, g.pcm[0].get());
    g.converter->translate(g.context[1], k, right + done * stride, ptrdiff_t(stride), g.info.lsbFirst != 0, g.pcm[1].get());
    if (!dec_deliver(k, fill_pcm, nullptr)) return false;
    done += k;
  }
  return true;
}

// Chooses DoP or PCM for the track and starts it; false when neither can be had.
bool start() {
  uint32_t rate = g.info.dsdRate;
  // A DoP frame holds 16 DSD bits per channel, so 2822400 Hz needs a carrier of 176400 Hz.
  uint32_t carrier = rate / 16;
  bool permitted = dec_dop_permitted();
  int takes = dec_device_takes_dop(carrier);
  uint32_t first = dec_first_supported_rate();
  // When the device's abilities are unknown, DoP is tried if no rates are listed or the first one
  // reaches the carrier.
  g.dop = permitted && (takes == 1 || (takes == -1 && (first == 0 || first >= carrier)));
  if (permitted && !g.dop) {
    if (takes == -1)
      DEC_LOG(2, "DSD rate too high for the device as DoP - converting to PCM");
    else
      DEC_LOG(2, "DSD%u: the DAC does not take DoP (%u Hz at 24/32-bit) - converting to PCM", rate / 44100, carrier);
  }
  if (g.dop) {
    DEC_LOG(2, "DSD%u as DoP at %u Hz", rate / 44100, carrier);
    decode_start_dsd_track(carrier, true, rate);
  } else {
    const DsdPcmConverter* conv = g_converter.load();
    if (!conv) {
      DEC_LOG(1, "DSD%u: no DSD-to-PCM converter is registered - the track needs a DAC that takes DoP", rate / 44100);
      return false;
    }
    // Contexts of another converter cannot be used with this one, so a change means making new
    // ones.
    if (conv != g.converter) {
      drop_contexts();
      g.converter = conv;
      g.context[0] = conv->create();
      g.context[1] = conv->create();
    }
    if (!g.context[0] || !g.context[1]) {
      DEC_LOG(1, "DSD: out of memory");
      return false;
    }
    // Clears the history, so that a new track does not begin with the end of the last.
    conv->reset(g.context[0]);
    conv->reset(g.context[1]);
    DEC_LOG(2, "DSD%u converted to PCM", rate / 44100);
    // One PCM sample for each 8 DSD bits: 2822400 Hz becomes 352800 Hz.
    decode_start_dsd_track(rate / 8, false, rate);
  }
  g.started = true;
  return true;
}

int step_dff() {
  uint32_t ch = g.info.channels;
  // The largest multiple of the channel count within the step, 65532 for six channels, so that
  // each read starts at the first channel.
  uint64_t s = kDffStep - kDffStep % ch;
  uint64_t want = std::min(s, g.remaining);
  want -= want % ch;
  // Fewer bytes than channels are left, which is no full set, so the track is over.
  if (want < ch) return DEC_STEP_ENDED;
  uint64_t got = 0;
  bool eos = false;
  while (got < want) {
    uint64_t r = dec_read(g.read.get() + got, want - got, &eos);
    if (r == 0) break;
    got += r;
  }
  g.position += got;
  // A short read may stop between channels; only full sets are handed on.
  uint64_t e = got - got % ch;
  if (e > 0) {
    const uint8_t* base = g.read.get();
    if (!emit(base, ch > 1 ? base + 1 : base, size_t(e / ch), ch)) return DEC_STEP_AGAIN;
  }
  g.remaining -= std::min(g.remaining, got);
  // A short read without end of stream means the run was stopped, which is not the end of the
  // track.
  if (got < want) return eos ? DEC_STEP_ENDED : DEC_STEP_AGAIN;
  return g.remaining == 0 ? DEC_STEP_ENDED : DEC_STEP_AGAIN;
}

int step_dsf() {
  uint32_t ch = g.info.channels;
  size_t block = g.info.blockSize;
  size_t group = block * ch;
  // The file holds full blocks even at the end, so the whole group is read but only n bytes of
  // each block are sound: with 1000 remaining and a block of 4096, 1000.
  size_t n = size_t(std::min<uint64_t>(block, g.remaining));
  size_t got = 0;
  bool eos = false;
  while (got < group) {
    uint64_t r = dec_read(g.read.get() + got, group - got, &eos);
    if (r == 0) break;
    got += size_t(r);
  }
  g.position += got;
  const uint8_t* left = g.read.get();
  const uint8_t* right = ch > 1 ? left + block : left;
  if (got < group) {
    if (!eos) return DEC_STEP_AGAIN;
    // Cut inside a block group: only the bytes that came for both channels.
    size_t have_left = std::min(got, n);
    // The right block follows the left one. With a block of 4096 and 5000 bytes read, the right
    // channel has 904, and both are cut to that.
    size_t have_right = ch > 1 ? (got > block ? std::min(got - block, n) : 0) : have_left;
    size_t m = std::min(have_left, have_right);
    if (m) emit(left, right, m, 1);
    g.remaining = 0;
    return DEC_STEP_ENDED;
  }
  if (!emit(left, right, n, 1)) return DEC_STEP_AGAIN;
  g.remaining -= n;
  return g.remaining == 0 ? DEC_STEP_ENDED : DEC_STEP_AGAIN;
}

}  // namespace

// Gives 0 for any byte until dsd_prepare has filled the table.
uint8_t dop_bit_reverse(uint8_t b) { return g_reverse[b]; }

void dsd_set_pcm_converter(const DsdPcmConverter* converter) { g_converter.store(converter); }

void dsd_prepare() {
  for (int i = 0; i < 256; ++i) {
    uint8_t r = 0;
    // Bit b moves to bit 7 - b, so 0x12 becomes 0x48.
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r = uint8_t(r | (0x80 >> b));
    g_reverse[i] = r;
  }
  DEC_LOG(2, "using our own decoder for dsf,dff (DoP, or PCM via our DSD-to-PCM converter)");
}

void dsd_begin(const DecoderParams&) {
  g.headerDone = g.started = g.dop = false;
  g.info = DsdSeekInfo{};
  g.remaining = g.position = 0;
  // Makes dsd_copy_seek_info return false until the new stream's header is published.
  g_published = DsdSeekInfo{};  // begin already holds the decoder lock
  // A failed allocation leaves a null pointer, which dsd_decode reports as a failed track. Buffers
  // from an earlier stream are kept.
  if (!g.read) g.read.reset(new (std::nothrow) uint8_t[kReadBytes]);
  for (auto& p : g.pcm)
    if (!p) p.reset(new (std::nothrow) float[kFloatSamples]);
}

void dsd_end() { drop_contexts(); }

int dsd_decode() {
  if (!g.read || !g.pcm[0] || !g.pcm[1]) {
    DEC_LOG(1, "DSD: out of memory");
    return DEC_STEP_FAILED;
  }
  if (!g.headerDone) {
    // Reading the header also fails when the run is stopped, and that must not count as a broken
    // track.
    if (!read_header()) return dec_running() ? DEC_STEP_FAILED : DEC_STEP_AGAIN;
    g.headerDone = true;
  }
  if (!g.started && !start()) return DEC_STEP_FAILED;
  if (g.remaining == 0) return DEC_STEP_ENDED;
  // A DSF group is read whole; a block size above what the buffer holds for
  // eight channels cannot occur (65536 x 8 = 512 KiB).
  return g.info.dsdiff ? step_dff() : step_dsf();
}

bool dsd_copy_seek_info(DsdSeekInfo* out) {
  dec_copy_locked(out, &g_published, sizeof *out);
  // Tests the caller's copy, because the shared record may change once the lock is released.
  return out->present != 0;
}
