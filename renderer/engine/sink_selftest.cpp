/*
 * Checks the sink's reading side with data whose right output can be worked out beforehand. The
 * jump test fills the ring with counting frames, so each frame read tells its own position, and
 * follows jumps, history, track boundaries and the drain before a device reopen. The packing test
 * loads pseudo-random samples and compares the bytes from sink_read with its own reckoning of
 * volume, inversion, DoP and word length. Both work on the one global sink and its ring, which
 * they set up anew, so they must not run while the sink is playing. Helpers that take the sink
 * lock are called without it.
 */
#include "renderer/engine/sink_selftest.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "renderer/dsp/ring_buffer.h"
#include "renderer/engine/decoder.h"
#include "renderer/output/sink.h"

namespace {

// The decode run state as the sink sees it through its links.
bool g_decoder_running = false;
bool link_running() { return g_decoder_running; }
bool link_no() { return false; }
void link_nothing() {}
// The first link reports the decoder as running or ended, as the test sets it; the others answer
// no or do nothing, so no other part of the engine is needed.
const SinkLinks kTestLinks = {link_running, link_no, link_nothing, link_nothing, link_nothing};

// ---- jump test ----

uint32_t g_counter = 0;
// Counts on over the whole process and is not cleared at the start of a test; it decides the exit
// value.
unsigned g_jump_failures = 0;

void jump_fail(const char* label) {
  printf("selftest: jump: FAIL %s\n", label);
  ++g_jump_failures;
}

// Writes the next k counter frames at the write position (as many as fit).
void selftest_write_frames(uint32_t k) {
  // A frame is 8 bytes, two 32-bit samples. The writable run ends at the end of the storage, so a
  // write that wraps takes more than one pass. The right sample is the complement of the left,
  // which shows up swapped or repeated channels. g_counter advances only for frames really
  // written, so the sequence has no gap when the ring fills up.
  RingBuffer* ring = sink_ring();
  sink_lock();
  while (k > 0) {
    uint64_t run = ring_writable_run(ring) / 8;
    if (run == 0) break;
    if (run > k) run = k;
    int32_t* p = reinterpret_cast<int32_t*>(ring->write);
    for (uint64_t i = 0; i < run; ++i) {
      p[2 * i] = int32_t(g_counter);
      p[2 * i + 1] = int32_t(~g_counter);
      ++g_counter;
    }
    ring_advance_write(ring, run * 8);
    k -= uint32_t(run);
  }
  sink_unlock();
}

// Reads k frames; they must be the counter frames from `first` on.
bool read_expect(uint32_t k, uint32_t first) {
  // Reads in blocks of at most 4096 frames as 4-byte samples, which at gain 65536 come out as they
  // went in. A short read counts as a failure. The frames are consumed, so the play position moves
  // on even when the contents are wrong.
  std::vector<int32_t> block(4096 * 2);
  uint32_t value = first;
  while (k > 0) {
    uint32_t want = k < 4096 ? k : 4096;
    uint8_t changed = 0;
    sink_lock();
    uint32_t got = sink_read(reinterpret_cast<uint8_t*>(block.data()), want, 4, &changed);
    sink_unlock();
    if (got != want) return false;
    for (uint32_t i = 0; i < want; ++i, ++value)
      if (block[2 * i] != int32_t(value) || block[2 * i + 1] != int32_t(~value)) return false;
    k -= want;
  }
  return true;
}

// Nonzero means that the jump was done; a refused jump returns 0.
int jump(int64_t frames) {
  sink_lock();
  int r = sink_jump(frames);
  sink_unlock();
  return r;
}

// Bytes already played that a jump back can still reach, at 8 bytes a frame.
uint64_t history() {
  sink_lock();
  uint64_t h = ring_history_bytes(sink_ring());
  sink_unlock();
  return h;
}

uint64_t used() {
  sink_lock();
  uint64_t u = ring_used_bytes(sink_ring());
  sink_unlock();
  return u;
}

// A jump that must be done, then a read that must give `first` on.
void jump_read(int64_t frames, uint32_t k, uint32_t first, const char* label) {
  if (!jump(frames)) {
    jump_fail(label);
    return;
  }
  if (!read_expect(k, first)) jump_fail(label);
}

// A jump that is wrongly done also moves the play position, so the checks after it may fail as
// well; the first label printed is the one to follow.
void refused(int64_t frames, const char* label) {
  if (jump(frames)) jump_fail(label);
}

// Plays across a track change that needs the device reopened, with 100 frames of the old track and
// 50 of the next. Round 0 changes the rate from 44100 to 96000, round 1 the source bits from 16 to
// 24 with native set, and round 2 goes from PCM to DoP at the same rate.
void drain_round(int r) {
  SinkState* s = sink_state();
  RingBuffer* ring = sink_ring();
  uint32_t off = g_counter;
  sink_reset();
  sink_lock();
  s->state = SINK_RUNNING;
  s->current.rate = 44100;
  s->current.sourceBits = 16;
  s->opened.rate = 44100;
  s->opened.native = r == 1 ? 1 : 0;
  s->opened.sourceBits = 16;
  s->opened.drainPeriods = 2;
  s->emptyReads = 0;
  sink_unlock();
  selftest_write_frames(100);
  sink_lock();
  // The boundary is the write position between the two tracks, so it has to be set after the first
  // write and before the second.
  s->boundary = ring->write;
  s->pending.rate = r == 0 ? 96000 : 44100;
  s->pending.sourceBits = r == 0 ? 16 : (r == 1 ? 24 : 0);
  s->pending.dop = r == 2 ? 1 : 0;
  s->opened.dop = 0;
  s->current.dop = 0;
  sink_unlock();
  selftest_write_frames(50);

  if (!read_expect(64, off)) jump_fail("drain: the ending track");

  std::vector<int32_t> block(64 * 2);
  // Filled with a pattern that is not zero, so silence is found only if sink_read writes it.
  memset(block.data(), 0x55, block.size() * 4);
  uint8_t changed = 0;
  sink_lock();
  uint32_t got = sink_read(reinterpret_cast<uint8_t*>(block.data()), 64, 4, &changed);
  sink_unlock();
  // 64 of the 100 frames are gone, so 36 remain; the other 28 frames of the period must be zero.
  // The next track's frames are already in the ring but must not be used to fill it up.
  bool ok = got == 36 && !changed;
  for (uint32_t i = 0; ok && i < 36; ++i) ok = block[2 * i] == int32_t(off + 64 + i);
  for (uint32_t i = 36; ok && i < 64; ++i) ok = block[2 * i] == 0 && block[2 * i + 1] == 0;
  if (!ok) jump_fail("drain: the track's last frames, then silence");

  sink_lock();
  got = sink_read(reinterpret_cast<uint8_t*>(block.data()), 64, 4, &changed);
  // With drainPeriods at 2, the period that was partly silent is followed by one read without
  // frames in which nothing changes yet.
  ok = got == 0 && !changed && s->current.rate == 44100 && s->current.sourceBits == 16;
  sink_unlock();
  if (!ok) jump_fail("drain: one more period of silence, the device left open");

  sink_lock();
  got = sink_read(reinterpret_cast<uint8_t*>(block.data()), 64, 4, &changed);
  // Now the change is reported and current takes over the pending format, still without a frame of
  // the next track. The opened values are then set to match, or the sink would go on seeing a
  // device in the old format.
  ok = got == 0 && changed && s->current.rate == s->pending.rate && s->current.sourceBits == s->pending.sourceBits &&
       s->current.dop == s->pending.dop;
  // The reopen, as a back end does it.
  s->opened.rate = s->pending.rate;
  s->opened.sourceBits = s->pending.sourceBits;
  s->opened.dop = s->pending.dop;
  sink_unlock();
  if (!ok) jump_fail("drain: then held for the reopen");
  // The old track had 100 frames, so this is the counter value of the next track's first frame.
  off += 100;

  if (r == 2) {
    sink_lock();
    got = sink_read(reinterpret_cast<uint8_t*>(block.data()), 64, 4, &changed);
    uint32_t first = uint32_t(block[0]);
    uint8_t top = uint8_t(first >> 24);
    // The marker replaces the counter's top byte, and either of the two may come first. The middle
    // 16 bits must be the counter's; the low byte is not compared. DoP is then switched off, so
    // that later reads get plain PCM.
    ok = got == 50 && !changed && (top == 0x05 || top == 0xFA) && (first & 0x00FFFF00u) == (off & 0x00FFFF00u);
    s->opened.dop = s->pending.dop = s->current.dop = 0;
    sink_unlock();
    if (!ok) jump_fail("drain: the DoP track from its first frame, as DoP");
  } else if (!read_expect(50, off)) {
    jump_fail("drain: the next track from its first frame");
  }
}

void dop_marker_checks() {
  uint8_t top[64 * 2];
  // One top byte per channel and frame: even frames carry 0x05, odd ones 0xFA, the same in both
  // channels.
  for (int k = 0; k < 64; ++k) top[2 * k] = top[2 * k + 1] = (k % 2 == 0) ? 0x05 : 0xFA;
  if (!dop_markers_found(176400, top, 64) || !dop_markers_found(352800, top, 32)) jump_fail("DoP markers: found");
  if (dop_markers_found(96000, top, 64) || dop_markers_found(176400, top, 31))
    jump_fail("DoP markers: not below 176.4 kHz, not on under 32 frames");
  // Frame 20, right channel. The byte is put back before the next check, in which frame 21 repeats
  // the 0x05 of frame 20, so both channels agree but the alternation breaks.
  top[2 * 20 + 1] = 0x06;
  if (dop_markers_found(176400, top, 64)) jump_fail("DoP markers: one channel without");
  top[2 * 20 + 1] = top[2 * 20];
  top[2 * 21] = top[2 * 21 + 1] = top[2 * 20];
  if (dop_markers_found(176400, top, 64)) jump_fail("DoP markers: not alternating");
}

// ---- packing test ----

uint32_t g_lcg = 12345;
// Unsigned arithmetic wraps at 32 bits, so the sequence is the same in each process. The state
// runs on from case to case: adding or moving a case changes the samples of those after it.
int32_t next_random() {
  g_lcg = g_lcg * 1664525u + 1013904223u;
  return int32_t(g_lcg);
}

// One case can add several failures, for instance differing output and a write past the end, so
// this can exceed the number of cases.
unsigned g_pack_failures = 0;
unsigned g_pack_cases = 0;

// Appends the top b bytes of v, lowest of them first: 0x11223344 gives 22 11 for two bytes and 33
// 22 11 for three. The lower bytes are dropped without rounding.
void put(std::vector<uint8_t>& out, uint32_t v, uint32_t b) {
  for (uint32_t i = 0; i < b; ++i) out.push_back(uint8_t(v >> (8 * (4 - b + i))));
}

void ring_load(const std::vector<int32_t>& frames) {
  RingBuffer* ring = sink_ring();
  sink_lock();
  // Starting at the base keeps the samples in one piece, which the plain copy needs; the caller
  // must not load more than the ring holds.
  ring->history_start = ring->write = ring->read = ring->base;
  memcpy(ring->base, frames.data(), frames.size() * 4);
  ring_advance_write(ring, frames.size() * 4);
  sink_unlock();
}

// Gains are 16.16 fixed point: 65536 leaves a sample as it is, 32768 halves it.
struct PackCase {
  const char* name;
  int32_t left, right;
  bool invert, dop;
};

void pack_case(const PackCase& c, uint32_t b, uint32_t n) {
  std::vector<int32_t> in(2 * size_t(n));
  for (int32_t& v : in) v = next_random();
  ring_load(in);
  SinkState* s = sink_state();
  // Room for the largest case, 4096 frames of 8 bytes or 32768 bytes, and 40 more. The 0xAA after
  // the expected output shows whether sink_read wrote too far.
  std::vector<uint8_t> out(32808, 0xAA);
  uint8_t changed = 0;
  sink_lock();
  s->state = SINK_RUNNING;
  s->boundary = nullptr;
  // Equal rates and no boundary mean that no track change is waiting, so the read is about packing
  // alone.
  s->pending.rate = s->current.rate = 44100;
  s->current.dop = c.dop ? 1 : 0;
  s->gainLeft = c.left;
  s->gainRight = c.right;
  s->invert = c.invert ? 1 : 0;
  // Asks for three frames more than were loaded: the count returned must be n, and the tail must
  // be filled with silence.
  uint32_t got = sink_read(out.data(), n + 3, b, &changed);
  sink_unlock();
  ++g_pack_cases;
  if (got != n) {
    printf("selftest: pack: FAIL %s, %u-byte, %u frames: wrote %u\n", c.name, b, n, got);
    ++g_pack_failures;
    return;
  }
  std::vector<uint8_t> want;
  // The first marker is taken from the output, since either may start; from there on they must
  // alternate. Whether it is a marker at all is checked further down.
  uint8_t marker = out[b - 1];
  if (c.dop) {
    for (uint32_t i = 0; i < n + 3; ++i) {
      for (int ch = 0; ch < 2; ++ch) {
        uint32_t payload;
        // Muted DoP and the three frames of the tail carry 0x6969 as payload instead of zero, and
        // inversion leaves it alone. Other frames keep their middle 16 bits, with each bit flipped
        // when inverted.
        if (i >= n || (c.left == 0 && c.right == 0))
          payload = 0x00696900u;
        else
          payload = (uint32_t(in[2 * i + ch]) & 0x00FFFF00u) ^ (c.invert ? 0x00FFFF00u : 0);
        put(want, (uint32_t(marker) << 24) | payload, b);
      }
      marker = marker == 0x05 ? 0xFA : 0x05;
    }
  } else {
    for (uint32_t i = 0; i < n + 3; ++i)
      for (int ch = 0; ch < 2; ++ch) {
        int64_t v = 0;
        if (i < n) {
          // The shift rounds down and comes before the negation: -3 at gain 32768 gives -2 and
          // inverted 2, while negating first would give 1. The clamp is needed because the
          // negative of INT32_MIN does not fit in 32 bits and becomes INT32_MAX.
          v = (int64_t(ch ? c.right : c.left) * in[2 * i + ch]) >> 16;
          if (c.invert) v = -v;
          if (v > INT32_MAX) v = INT32_MAX;
          if (v < INT32_MIN) v = INT32_MIN;
        }
        put(want, uint32_t(int32_t(v)), b);
      }
  }
  if (c.dop && out[b - 1] != 0x05 && out[b - 1] != 0xFA) {
    printf("selftest: pack: FAIL %s, %u-byte: no DoP marker\n", c.name, b);
    ++g_pack_failures;
  }
  if (memcmp(out.data(), want.data(), want.size()) != 0) {
    printf("selftest: pack: FAIL %s, %u-byte, %u frames: output differs\n", c.name, b, n);
    ++g_pack_failures;
  }
  if (out[want.size()] != 0xAA) {
    printf("selftest: pack: FAIL %s, %u-byte, %u frames: wrote past the end\n", c.name, b, n);
    ++g_pack_failures;
  }
}

// Checks output reduced to e valid bits in a 4-byte sample. Indexes 0 to 2 apply volume to full
// 32-bit samples; index 3 plays 24-bit words at full volume. The result need not match exact
// values, so it is judged by its error.
void requantise_case(int index, uint32_t e) {
  const bool word24 = index == 3;
  std::vector<int32_t> in(4096 * 2);
  for (int32_t& v : in) v = next_random();
  // Both samples of frame 5 are zero and must come out as exactly zero.
  in[10] = in[11] = 0;
  if (word24)
    for (int32_t& v : in) v = int32_t(uint32_t(v) & 0xFFFFFF00u);
  ring_load(in);
  SinkState* s = sink_state();
  const int32_t gl = word24 ? 65536 : 32768, gr = word24 ? 65536 : 49152;
  std::vector<int32_t> out(4096 * 2);
  uint8_t changed = 0;
  sink_lock();
  s->state = SINK_RUNNING;
  s->boundary = nullptr;
  s->current.dop = 0;
  s->invert = 0;
  s->gainLeft = gl;
  s->gainRight = gr;
  s->opened.validBits = e;
  s->current.wordBits = word24 ? 24 : 0;
  uint32_t got = sink_read(reinterpret_cast<uint8_t*>(out.data()), 4096, 4, &changed);
  sink_unlock();
  ++g_pack_cases;
  unsigned bad = 0;
  double sum = 0.0;
  // The bits under the device's word, which must be clear: 0xFFFF for 16 bits, 0xFF for 24, none
  // for 32.
  const uint64_t below = e >= 32 ? 0 : ((uint64_t(1) << (32 - e)) - 1);
  for (uint32_t i = 0; i < 8192 && got == 4096; ++i) {
    int32_t o = out[i], x = in[i];
    double g = (i % 2) ? gr : gl;
    // The error in steps of the device's word, 65536 for 16 bits. A single sample may be off by
    // 1.5 steps, but the mean must stay within 0.05; plainly cutting off the low bits would put it
    // near -0.5 at 16 bits.
    double t = (double(o) - g * double(x) / 65536.0) / std::ldexp(1.0, int(32 - e));
    if ((uint64_t(uint32_t(o)) & below) != 0 || std::fabs(t) > 1.5 || (x == 0 && o != 0)) ++bad;
    sum += t;
  }
  double mean = sum / 8192.0;
  if (got != 4096 || bad || mean < -0.05 || mean > 0.05) {
    printf("selftest: pack: FAIL PCM %s on a %u-bit device: %u frames, %u bad samples, mean error %.4f LSB\n",
           word24 ? "24-bit word at volume 100" : "volume", e, got, bad, mean);
    ++g_pack_failures;
  }
}

}  // namespace

int sink_jump_selftest() {
  RingBuffer* ring = sink_ring();
  SinkState* s = sink_state();
  sink_set_links(&kTestLinks);
  if (ring->base) ring_free(ring);
  // 524288 bytes are 65536 frames, and the history limit of a quarter is 16384 frames. The figures
  // below follow from these sizes.
  ring_init(ring, 524288);
  ring_set_history(ring, 131072);
  sink_reset_state();
  sink_lock();
  s->state = SINK_RUNNING;
  s->pending.rate = s->current.rate = 44100;
  s->gainLeft = s->gainRight = 65536;
  sink_unlock();
  g_decoder_running = true;

  // The expected values are absolute and count from 0, so nothing may have advanced g_counter
  // earlier in the process.
  selftest_write_frames(40000);
  if (!read_expect(30000, 0)) jump_fail("first play");
  uint64_t h = history();
  if (h < 131072 || h > 131079) jump_fail("history capped at a quarter");
  sink_lock();
  // One frame of 8 bytes stays unused, so free space is that much less than the size minus unread
  // and history bytes.
  bool space = ring->size - ring_used_bytes(ring) - ring_history_bytes(ring) == ring_free_bytes(ring) + 8;
  sink_unlock();
  if (!space) jump_fail("space leaves out the history");
  // From 30000 to 20000; reading 10 leaves the position at 20010. The oldest kept frame is 30000 -
  // 16384 = 13616, so 6394 frames back is the furthest jump and 6395 is refused.
  jump_read(-10000, 10, 20000, "back 10000");
  refused(-6395, "back past the history refused");
  jump_read(-6394, 1, 13616, "back to the oldest kept frame");
  refused(-2, "back again past it refused");
  // The position is 13617, and 26383 frames on would be 40000, the write position, where nothing
  // is decoded yet. A jump of 26381 lands on 39998.
  refused(26383, "ahead past the decoded audio refused");
  jump_read(26381, 1, 39998, "ahead to the last decoded frame but one");
  sink_lock();
  s->boundary = ring->write;
  sink_unlock();
  selftest_write_frames(1000);
  refused(1, "ahead onto the next track refused");
  // Reads 39999 to 40004 without a break. The history then holds only the 5 frames since the
  // boundary at 40000, or 40 bytes, so 5 frames back is the limit.
  if (!read_expect(6, 39999)) jump_fail("across the boundary");
  h = history();
  if (h < 40 || h > 47) jump_fail("history restarts at the new track");
  refused(-6, "back into the previous track refused");
  jump_read(-5, 3, 40000, "back to the new track's start");
  // Asks for more than fits. The writer must stop before the 3 frames of history and leave one
  // frame unused, which makes 65535 frames in all.
  selftest_write_frames(65536);
  sink_lock();
  bool full = ring_free_bytes(ring) == 0;
  bool storage = ring_history_bytes(ring) / 8 + ring_used_bytes(ring) / 8 == 65535;
  sink_unlock();
  if (!full) jump_fail("buffer full");
  if (!storage) jump_fail("unread + history = storage");
  jump_read(-3, 3, 40000, "history intact after the writer filled up");
  if (!read_expect(30000, 40003)) jump_fail("long play");
  h = history();
  if (h < 131072 || h > 131079)
    jump_fail("history follows the play position");
  else
    jump_read(-16384, 1, 53619, "history follows the play position");
  sink_reset();
  if (history() != 0 || used() != 0 || jump(-1) || jump(1)) jump_fail("cleared");

  for (int r = 0; r < 3; ++r) drain_round(r);
  dop_marker_checks();

  sink_reset();
  sink_lock();
  s->state = SINK_RUNNING;
  s->current.rate = 44100;
  s->opened.rate = 44100;
  s->opened.native = 0;
  // Silence has already been counted and nothing unread lies before the boundary, so the change
  // must be reported on the very first read, with no further silent period.
  s->emptyReads = 5;
  s->boundary = ring->write;
  s->pending.rate = 96000;
  sink_unlock();
  selftest_write_frames(10);
  {
    std::vector<uint8_t> block(64 * 8);
    uint8_t changed = 0;
    sink_lock();
    uint32_t got = sink_read(block.data(), 64, 4, &changed);
    sink_unlock();
    if (got != 0 || !changed) jump_fail("drain: none after silence");
  }

  sink_reset();
  sink_lock();
  // Puts back what the drain checks set for the device, and then the links, so that the sink is
  // not left with the test's answers.
  s->opened.rate = 0;
  s->opened.drainPeriods = 0;
  sink_unlock();
  g_decoder_running = false;
  sink_set_links(nullptr);
  printf("selftest: jump: %s (%u failures)\n", g_jump_failures ? "FAIL" : "PASS", g_jump_failures);
  fflush(stdout);
  return g_jump_failures ? 1 : 0;
}

int sink_pack_selftest() {
  RingBuffer* ring = sink_ring();
  SinkState* s = sink_state();
  sink_set_links(&kTestLinks);
  g_decoder_running = false;  // the decode run state is "ended"
  if (ring->base) ring_free(ring);
  // 32896 bytes are 4112 frames, enough for the largest load of 4096 with some storage left
  // unused.
  ring_init(ring, 32896);
  sink_reset_state();

  static const PackCase kCases[] = {
      {"PCM unity", 65536, 65536, false, false},     {"PCM volume", 32768, 49152, false, false},
      {"PCM inverted", 65536, 65536, true, false},   {"PCM volume inverted", 16384, 16384, true, false},
      {"PCM muted", 0, 0, false, false},             {"DoP", 65536, 65536, false, true},
      {"DoP inverted", 65536, 65536, true, true},    {"DoP muted", 0, 0, false, true},
  };
  static const uint32_t kCounts[] = {1, 2, 3, 7, 255, 256, 257, 1000, 1001, 4093};
  // Three sample sizes, eight cases and ten counts make 240 runs. They come before the requantise
  // cases, which set validBits and wordBits; pack_case does not reset these and expects plain
  // truncation.
  for (uint32_t b = 2; b <= 4; ++b)
    for (const PackCase& c : kCases)
      for (uint32_t n : kCounts) pack_case(c, b, n);

  // Valid bits by index; the second 16 belongs to index 3, the 24-bit words at full volume.
  static const uint32_t kWords[] = {16, 24, 32, 16};
  for (int i = 0; i < 4; ++i) requantise_case(i, kWords[i]);

  sink_lock();
  s->opened.validBits = 0;
  s->current.wordBits = 0;
  s->invert = 0;
  sink_unlock();
  ring_free(ring);
  sink_set_links(nullptr);
  printf("selftest: pack: %s (%u cases, %u failures)\n", g_pack_failures ? "FAIL" : "PASS", g_pack_cases,
         g_pack_failures);
  fflush(stdout);
  return g_pack_failures ? 1 : 0;
}
