/*
 * Decodes Apple Lossless packets to left-justified stereo. alac_parse_cookie checks the
 * configuration that alac_create sizes its buffers by, so the limits it sets also bound the later
 * writes. alac_decode_packet copies the packet behind zero padding and walks its tagged elements.
 * For a compressed element, decode_element reads Rice-coded residuals, runs the adaptive predictor
 * over them, undoes the stereo mix and puts split-off low bytes back. The buffers in AlacDecoder
 * are reused from packet to packet, so one decoder serves one call at a time.
 */
#include "renderer/engine/decoders/alac.h"

#include <cstring>
#include <new>

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Zero bytes after the packet: a code read that starts before the end may run
// past it (an escape, then a zero run) before the next check.
constexpr size_t kPad = 16;

struct Bits {
  const uint8_t* data;
  size_t bits;  // length
  size_t pos = 0;

  // Stops at 0 because pos may already lie past the end after a skip or a long code.
  size_t left() const { return pos >= bits ? 0 : bits - pos; }
  // The next up to 32 bits, not consumed; zeros past the padding.
  uint32_t peek32() const {
    // Five bytes are touched below, since 32 bits that start inside a byte can span five. The test
    // keeps all of them inside the packet and its padding.
    if ((pos >> 3) + 5 > (bits >> 3) + kPad) return 0;
    const uint8_t* p = data + (pos >> 3);
    uint64_t w = uint64_t(be32(p)) << 8 | p[4];
    // At bit offset 3 the 40-bit window moves right by 5, and the cast to 32 bits drops the 3 bits
    // already consumed.
    return uint32_t(w >> (8 - (pos & 7)));
  }
  uint32_t read(unsigned n) {
    // Without this the shift below would be by 32, which is undefined.
    if (n == 0) return 0;
    uint32_t v = peek32() >> (32 - n);
    pos += n;
    return v;
  }
  void skip(size_t n) { pos += n; }
};

// Takes the low b bits as a signed number: 0xFFFF with b 16 becomes -1.
int32_t sext(int32_t x, unsigned b) {
  if (b >= 32) return x;
  unsigned s = 32 - b;
  return int32_t(uint32_t(x) << s) >> s;
}

// __builtin_clz is undefined for 0, so that case is answered here.
unsigned lead_zeros(uint32_t x) { return x ? unsigned(__builtin_clz(x)) : 32; }

uint32_t rice_read_32(Bits& br, uint32_t m, unsigned k, unsigned escape_bits) {
  uint32_t w = br.peek32();
  // Counts the leading one bits. Nine or more mean an escape: the value follows uncoded in
  // escape_bits bits.
  unsigned prefix = lead_zeros(~w);
  if (prefix >= 9) {
    br.skip(9);
    return br.read(escape_bits);
  }
  br.skip(prefix + 1);
  if (k == 1) return prefix;
  uint32_t v = br.peek32() >> (32 - k);
  // With k 3 and m 7, the bits 110 101 give prefix 2 and v 5, so 2 * 7 + 5 - 1 = 18. When v is
  // below 2 the code is one bit shorter and only k - 1 bits are consumed.
  if (v >= 2) {
    br.skip(k);
    return prefix * m + v - 1;
  }
  br.skip(k - 1);
  return prefix * m;
}

// The same code for the lengths of zero runs, with a fixed 16-bit escape.
uint32_t rice_read_16(Bits& br, uint32_t m, unsigned k) {
  uint32_t w = br.peek32();
  unsigned prefix = lead_zeros(~w);
  if (prefix >= 9) {
    br.skip(9);
    return br.read(16);
  }
  br.skip(prefix + 1);
  uint32_t v = k ? br.peek32() >> (32 - k) : 0;
  if (v > 1) {
    br.skip(k);
    return prefix * m + v - 1;
  }
  if (k) br.skip(k - 1);
  return prefix * m;
}

bool rice_decode(Bits& br, const AlacConfig& c, uint32_t pm, int32_t* out, uint32_t n, unsigned b) {
  uint32_t h = c.mb;
  uint32_t z = 0;
  uint32_t i = 0;
  const uint32_t kb = c.kb;
  while (i < n) {
    // Tested once per value, so the last code may still run past the end; the caller compares pos
    // with bits afterwards.
    if (br.pos >= br.bits) return false;
    // h is a running level of the recent values, scaled by 512, and picks the code width: h 5120
    // gives 10 + 3 = 13 and so k 3. The added 3 keeps k at 1 or more.
    uint32_t k = 31 - lead_zeros((h >> 9) + 3);
    if (k > kb) k = kb;
    uint32_t m = (1u << k) - 1;
    uint32_t v = rice_read_32(br, m, k, b);
    uint32_t x = v + z;
    // Unfolds the sign from the lowest bit: 0, 1, 2, 3, 4 become 0, -1, 1, -2, 2.
    out[i] = (x & 1) ? -int32_t((x + 1) / 2) : int32_t((x + 1) / 2);
    ++i;
    if (v > 65535) {
      h = 65535;
      z = 0;
      continue;
    }
    h = h + pm * x - ((pm * h) >> 9);
    z = 0;
    // A very low level means silence is likely, so a run length follows in the stream. An h of 0
    // gives kz 8, an h of 127 gives 3.
    if ((h & 0x3FFFFFFF) < 128 && i < n) {
      unsigned kz = lead_zeros(h) + ((h + 16) >> 6) - 24;
      uint32_t mz = ((1u << kz) - 1) & ((1u << kb) - 1);
      uint32_t r = rice_read_16(br, mz, kz);
      // Must come before the zero fill, or a damaged run length would write past out.
      if (r > n - i) return false;
      for (uint32_t j = 0; j < r; ++j) out[i + j] = 0;
      i += r;
      h = 0;
      // The sample after a run cannot be zero, or the run would have been longer, so its code is
      // stored one lower and z adds that back. A run of 65535 is the longest that 16 bits hold and
      // may go on, so nothing is added.
      z = r < 65535 ? 1 : 0;
    }
  }
  return true;
}

// Rebuilds samples o from residuals r with c coefficients, which it changes as it goes. The
// encoder makes the same changes, so any difference in rounding or order here spoils the samples
// that follow.
void predict(const int32_t* r, int32_t* o, uint32_t n, int16_t* a, unsigned c, unsigned b, unsigned d) {
  if (n == 0) return;
  o[0] = r[0];
  if (c == 0) {
    for (uint32_t j = 1; j < n; ++j) o[j] = r[j];
    return;
  }
  if (c == 31) {
    for (uint32_t j = 1; j < n; ++j) o[j] = sext(int32_t(uint32_t(o[j - 1]) + uint32_t(r[j])), b);
    return;
  }
  // The first c samples lack a full history, so they are coded as differences from the one before.
  for (uint32_t j = 1; j <= c && j < n; ++j) o[j] = sext(int32_t(uint32_t(o[j - 1]) + uint32_t(r[j])), b);
  const int32_t half = d ? int32_t(1u << (d - 1)) : 0;
  // Valid streams never overflow; damaged ones wrap instead of being undefined.
  for (uint32_t j = c + 1; j < n; ++j) {
    // The sample just before the window is the base: the filter works on differences from it, and
    // it is added back to the result.
    int32_t top = o[j - c - 1];
    int64_t sum = 0;
    for (unsigned k = 0; k < c; ++k) sum += int64_t(a[k]) * (int64_t(o[j - 1 - k]) - top);
    int32_t e = r[j];
    o[j] = sext(int32_t(uint32_t(e) + uint32_t(int32_t((sum + half) >> d)) + uint32_t(top)), b);
    // The sign of the residual steers the coefficients, oldest sample first, by one step each
    // until the error is used up. With top 10, a sample of 26 and d 2, t is -16, the coefficient
    // rises by 1 and e falls by 4 times the weight c - k.
    if (e > 0) {
      for (int k = int(c) - 1; k >= 0; --k) {
        int32_t t = int32_t(uint32_t(top) - uint32_t(o[j - 1 - k]));
        int s = (t > 0) - (t < 0);
        a[k] = int16_t(a[k] - s);
        e = int32_t(int64_t(e) - int64_t(c - unsigned(k)) * ((int64_t(s) * t) >> d));
        if (e <= 0) break;
      }
    } else if (e < 0) {
      for (int k = int(c) - 1; k >= 0; --k) {
        int32_t t = int32_t(uint32_t(top) - uint32_t(o[j - 1 - k]));
        int s = (t > 0) - (t < 0);
        a[k] = int16_t(a[k] + s);
        // The negation comes before the shift because an arithmetic shift rounds down: -17 >> 2 is
        // -5, while -(17 >> 2) is -4.
        e = int32_t(int64_t(e) - int64_t(c - unsigned(k)) * ((-int64_t(s) * t) >> d));
        if (e >= 0) break;
      }
    }
  }
}

// One single-channel (channels 1) or pair (2) element into u (and v); the sample count or -1.
long decode_element(AlacDecoder* d, Bits& br, unsigned channels) {
  const AlacConfig& c = d->config;
  if (br.left() < 20) return -1;
  br.skip(4);
  if (br.read(12) != 0) return -1;
  uint32_t hdr = br.read(4);
  bool partial = hdr & 8;
  unsigned s = (hdr >> 1) & 3;
  bool escape = hdr & 1;
  if (s == 3 || 8 * s >= c.bitDepth) return -1;
  // Width of the coded samples once s low bytes are split off, with one more bit for a pair
  // because a difference of channels needs it: 24 bits, s 1 and a pair give 17.
  unsigned b = c.bitDepth - 8 * s + (channels - 1);
  if (b > 32) return -1;
  uint32_t n = c.frameLength;
  if (partial) {
    if (br.left() < 32) return -1;
    n = br.read(16) << 16;
    n |= br.read(16);
    // The buffers hold frameLength samples, so a longer count must stop here.
    if (n > c.frameLength) return -1;
  }
  int32_t* out[2] = {d->u.data(), d->v.data()};
  unsigned mix_bits = 0;
  int mix_weight = 0;
  if (escape) {
    unsigned w = c.bitDepth - 8 * s;
    if (uint64_t(n) * channels * w > br.left()) return -1;
    for (uint32_t i = 0; i < n; ++i)
      for (unsigned ch = 0; ch < channels; ++ch) {
        uint32_t x = w > 16 ? (br.read(w - 16) << 16 | br.read(16)) : br.read(w);
        out[ch][i] = sext(int32_t(x), w);
      }
    s = 0;
  } else {
    if (br.left() < 16) return -1;
    mix_bits = br.read(8);
    mix_weight = int8_t(br.read(8));
    if (mix_bits > 31) return -1;  // a damaged packet: no encoder shifts a 32-bit sample further
    unsigned mode[2], shift[2], factor[2], count[2];
    int16_t coef[2][32];
    for (unsigned ch = 0; ch < channels; ++ch) {
      if (br.left() < 16) return -1;
      mode[ch] = br.read(4);
      shift[ch] = br.read(4);
      factor[ch] = br.read(3);
      count[ch] = br.read(5);
      if (br.left() < 16 * size_t(count[ch])) return -1;
      for (unsigned k = 0; k < count[ch]; ++k) coef[ch][k] = int16_t(br.read(16));
    }
    size_t low_pos = 0;
    // The low bytes lie in front of the Rice data but are needed last, so their place is kept and
    // they are skipped. For s 1, 4096 samples and a pair that is 65536 bits. The check here also
    // covers the later reads.
    if (s > 0) {
      low_pos = br.pos;
      uint64_t skip = uint64_t(8) * s * n * channels;
      if (skip > br.left()) return -1;
      br.skip(size_t(skip));
    }
    for (unsigned ch = 0; ch < channels; ++ch) {
      int32_t* pred = d->predictor.data();
      if (!rice_decode(br, c, (factor[ch] * c.pb) / 4, pred, n, b)) return -1;
      if (br.pos > br.bits) return -1;
      // A mode other than 0 adds a running sum over the residuals before the predictor.
      if (mode[ch] != 0)
        for (uint32_t j = 1; j < n; ++j) pred[j] = sext(int32_t(uint32_t(pred[j - 1]) + uint32_t(pred[j])), b);
      predict(pred, out[ch], n, coef[ch], count[ch], b, shift[ch]);
    }
    if (s > 0) {
      size_t end = br.pos;
      br.pos = low_pos;
      for (uint32_t i = 0; i < n * channels; ++i) d->low[i] = int32_t(br.read(8 * s));
      br.pos = end;
    }
  }
  if (br.pos > br.bits) return -1;
  unsigned sh = 8 * s;
  if (channels == 2) {
    for (uint32_t i = 0; i < n; ++i) {
      int32_t u = out[0][i], v = out[1][i];
      int32_t l, r;
      if (mix_weight) {
        // Wrapping arithmetic: a damaged packet may overflow, never undefined.
        l = int32_t(uint32_t(u) + uint32_t(v) - uint32_t(int32_t((int64_t(mix_weight) * v) >> mix_bits)));
        r = int32_t(uint32_t(l) - uint32_t(v));
      } else {
        l = u;
        r = v;
      }
      // The low bytes were split off before mixing, so they go back in after it: 0x1234 and 0x56
      // give 0x123456.
      if (s) {
        l = int32_t(uint32_t(l) << sh) | d->low[2 * i];
        r = int32_t(uint32_t(r) << sh) | d->low[2 * i + 1];
      }
      out[0][i] = l;
      out[1][i] = r;
    }
  } else if (s) {
    for (uint32_t i = 0; i < n; ++i) out[0][i] = int32_t(uint32_t(out[0][i]) << sh) | d->low[i];
  }
  return long(n);
}

}  // namespace

bool alac_parse_cookie(const uint8_t* p, size_t n, AlacConfig* out) {
  while (n > 11 && (memcmp(p + 4, "frma", 4) == 0 || memcmp(p + 4, "alac", 4) == 0)) {
    if (memcmp(p + 4, "frma", 4) == 0) {
      uint32_t size = be32(p);
      // A size below 8 does not cover the atom's own header, and 0 would loop for ever; one above
      // n would make n wrap.
      if (size < 8 || size > n) return false;
      p += size;
      n -= size;
    } else {
      p += 12;
      n -= 12;
    }
  }
  if (n < 24) return false;
  AlacConfig c{};
  c.frameLength = be32(p);
  c.compatibleVersion = p[4];
  c.bitDepth = p[5];
  c.pb = p[6];
  c.mb = p[7];
  c.kb = p[8];
  c.channels = p[9];
  c.maxRun = uint16_t(p[10] << 8 | p[11]);
  c.maxFrameBytes = be32(p + 12);
  c.sampleRate = be32(p + 20);
  // These limits protect later code: frameLength bounds the buffers, and kb from 1 to 31 keeps the
  // Rice shifts defined.
  if (c.compatibleVersion != 0 || c.frameLength < 1 || c.frameLength > 65536) return false;
  if (c.bitDepth != 16 && c.bitDepth != 20 && c.bitDepth != 24 && c.bitDepth != 32) return false;
  if (c.channels < 1 || c.channels > 8 || c.kb < 1 || c.kb > 31) return false;
  *out = c;
  return true;
}

AlacDecoder* alac_create(const AlacConfig& config) {
  AlacDecoder* d = new (std::nothrow) AlacDecoder;
  if (!d) return nullptr;
  try {
    d->config = config;
    d->predictor.resize(config.frameLength);
    d->u.resize(config.frameLength);
    d->v.resize(config.frameLength);
    d->low.resize(2 * size_t(config.frameLength));
  } catch (const std::bad_alloc&) {
    delete d;
    return nullptr;
  }
  return d;
}

void alac_free(AlacDecoder* d) { delete d; }

long alac_decode_packet(AlacDecoder* d, const uint8_t* packet, size_t n, int32_t* out) {
  if (n == 0) return -1;
  try {
    if (d->packet.size() < n + kPad) d->packet.resize(n + kPad);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  memcpy(d->packet.data(), packet, n);
  // Cleared for each packet, since a longer one before may have left its bytes here.
  memset(d->packet.data() + n, 0, kPad);
  Bits br{d->packet.data(), n * 8};
  const unsigned shift = 32 - d->config.bitDepth;
  unsigned done = 0;
  long frames = -1;
  for (;;) {
    if (br.left() < 3) return frames;
    uint32_t tag = br.read(3);
    if (tag == 0 || tag == 3) {
      long k = decode_element(d, br, 1);
      if (k < 0) return -1;
      // With more channels a single element is decoded just to get past it and count it; the
      // output waits for the first pair.
      if (d->config.channels == 1 && frames < 0) {
        for (long i = 0; i < k; ++i) {
          int32_t x = int32_t(uint32_t(d->u[size_t(i)]) << shift);
          out[2 * i] = out[2 * i + 1] = x;
        }
        frames = k;
      }
      done += 1;
    } else if (tag == 1) {
      long k = decode_element(d, br, 2);
      if (k < 0) return -1;
      if (frames < 0) {
        for (long i = 0; i < k; ++i) {
          out[2 * i] = int32_t(uint32_t(d->u[size_t(i)]) << shift);
          out[2 * i + 1] = int32_t(uint32_t(d->v[size_t(i)]) << shift);
        }
        frames = k;
      }
      done += 2;
    } else if (tag == 4) {
      if (br.left() < 13) return -1;
      br.skip(4);
      bool align = br.read(1);
      uint32_t count = br.read(8);
      if (count == 255) count += br.read(8);
      // Moves up to the next whole byte: 21 becomes 24, and 24 stays.
      if (align) br.pos = (br.pos + 7) & ~size_t(7);
      br.skip(size_t(count) * 8);
    } else if (tag == 6) {
      if (br.left() < 4) return -1;
      uint32_t count = br.read(4);
      // The extra byte counts from 14: 15 followed by 10 gives 24 bytes.
      if (count == 15) count += br.read(8) - 1;
      br.skip(size_t(count) * 8);
    } else if (tag == 7) {
      return frames;
    } else {
      return -1;
    }
    if (br.pos > br.bits) return -1;
    // Stops once the configured channels are decoded, so an end tag is not required.
    if (done >= d->config.channels && frames >= 0) return frames;
  }
}
