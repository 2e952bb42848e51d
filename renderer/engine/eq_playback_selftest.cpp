// The EQ through the playback path: generated tracks are decoded by a test
// decoder in the decoder registry, so the decode thread applies the EQ (its own
// cascade or the upsampler engine's EQ mode) and the upsampler and writes the
// output ring; the test takes the frames out of the ring as a render thread
// would and compares them with what they must be.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/log.h"
#include "renderer/dsp/eq.h"
#include "renderer/dsp/output_writer.h"
#include "renderer/engine/decoder.h"
#include "renderer/engine/decoder_choice.h"
#include "renderer/engine/eq_selftest.h"
#include "renderer/dsp/ring_buffer.h"
#include "renderer/output/sink.h"

namespace {

using Frames = std::vector<int32_t>;  // interleaved left, right

// 2^31, the full scale of a 32-bit sample; signals are worked out as fractions of it.
constexpr double kFull = 2147483648.0;

// ---- the test decoder ----

struct Source {
  // Not owned: the caller's samples must stay alive until the decode run has ended.
  const int32_t* frames = nullptr;
  uint64_t count = 0;
  uint32_t rate = 0, bits = 0;
  std::atomic<bool> slow{false};  // set by the test while the decode thread runs
  uint64_t produced = 0;
  bool started = false;
} g_src;

// Each run starts again at the first frame, and started = false makes the first decode step
// announce the track.
void selftest_dec_begin(const DecoderParams&) {
  g_src.produced = 0;
  g_src.started = false;
}

// first counts from the start of the current delivery, hence the added produced. A frame is two
// 32-bit samples, 8 bytes.
void selftest_fill(int32_t* dest, uint64_t first, uint64_t count, void*, bool) {
  memcpy(dest, g_src.frames + 2 * (g_src.produced + first), size_t(count) * 8);
}

// One step delivers at most 4096 frames. A 44100-frame track takes 11 steps: ten full ones, then
// 3140 frames with DEC_STEP_ENDED.
int selftest_dec_decode() {
  if (!g_src.started) {
    decode_start_track(g_src.rate, g_src.bits, false);
    g_src.started = true;
  }
  if (g_src.slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  uint64_t k = std::min<uint64_t>(4096, g_src.count - g_src.produced);
  if (!dec_deliver(k, selftest_fill, nullptr)) return DEC_STEP_FAILED;
  // Advanced only after the delivery, because selftest_fill adds it to its own offset.
  g_src.produced += k;
  return g_src.produced >= g_src.count ? DEC_STEP_ENDED : DEC_STEP_AGAIN;
}

const DecoderDescriptor kSelftestRow = {'T', "self-test", selftest_dec_begin, dec_end_nothing, selftest_dec_decode};

// ---- collecting the output ----

bool g_hold = false;        // take nothing unless the decoder waits for room
uint64_t g_keep_behind = 0;  // frames left unread in the ring

// Takes readable frames (all of them, or what hold and keep-behind allow).
bool take(Frames& out, bool limited) {
  RingBuffer* ring = sink_ring();
  bool took = false;
  sink_lock();
  // With g_hold set, frames stay in the ring until the decoder is stuck for room. So the end of
  // one track is still unread when the next one starts, which the joining checks depend on.
  if (!limited || !g_hold || dec_waiting_for_room()) {
    for (;;) {
      // Ring sizes are in bytes, so the frames to keep are multiplied by 8.
      uint64_t used = ring_used_bytes(ring), keep = limited ? g_keep_behind * 8 : 0;
      if (used <= keep) break;
      // The readable run ends where the ring wraps, so wrapped data takes a second pass of the
      // loop.
      uint64_t run = std::min(ring_readable_run(ring), used - keep);
      if (run == 0) break;
      const int32_t* p = reinterpret_cast<const int32_t*>(ring->read);
      out.insert(out.end(), p, p + run / 4);
      ring_advance_read(ring, run);
      took = true;
    }
  }
  sink_unlock();
  return took;
}

// Decodes one track to its end and appends what it takes to out. It neither clears out nor resets
// the sink, so two calls in a row form a queue of two tracks; a caller that wants a fresh start
// calls sink_reset first. With g_hold or g_keep_behind set it returns true with frames still in
// the ring, for eq_selftest_drain or the next track.
bool eq_selftest_play(const int32_t* frames, uint64_t count, uint32_t rate, uint32_t bits, Frames& out) {
  g_src.frames = frames;
  g_src.count = count;
  g_src.rate = rate;
  g_src.bits = bits;
  DecoderParams params{};
  dec_select('T', &params);
  dec_start_run();
  dec_wake();
  const uint64_t start = tick_ms();
  for (;;) {
    // Read before taking: if the run had already finished and the take then finds nothing, no
    // later frames can be missed. The other order could lose frames written between the two calls.
    uint32_t state = dec_run_state();
    bool took = take(out, true);
    // This loop stands in for the render thread, so it has to tell a waiting decoder that room was
    // made.
    if (dec_waiting_for_room()) dec_room_available();
    if (state == DEC_FINISHED && !took) return true;
    if (state == DEC_IDLE || state == DEC_FAILED) return false;
    // Gives up after two minutes, so a stuck decode thread fails the test instead of hanging it.
    if (tick_ms() - start > 120000) return false;
    if (!took) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Takes everything left, whatever g_hold and g_keep_behind say.
void eq_selftest_drain(Frames& out) { take(out, false); }

// Copies the unread frames without moving the read position, so a test can look at the ring and
// still queue another track behind what is there.
void eq_selftest_peek(Frames& out) {
  RingBuffer* ring = sink_ring();
  sink_lock();
  uint64_t used = ring_used_bytes(ring);
  const uint8_t* p = ring->read;
  while (used > 0) {
    uint64_t run = std::min<uint64_t>(used, uint64_t(ring->end - p));
    const int32_t* q = reinterpret_cast<const int32_t*>(p);
    out.insert(out.end(), q, q + run / 4);
    used -= run;
    // Unread data that wraps past the end goes on at the base, so there are at most two pieces.
    p = ring->base;
  }
  sink_unlock();
}

// ---- signals ----

int32_t cut24(double v) { return int32_t(uint32_t(int32_t(std::llround(v))) & 0xFFFFFF00u); }

// The three tones add up to at most half of full scale. Both channels carry the same 24-bit
// samples.
Frames eq_selftest_music(uint64_t n, uint32_t rate) {
  Frames f(2 * n);
  for (uint64_t i = 0; i < n; ++i) {
    double t = double(i) / rate;
    double v = (0.2 * std::sin(2 * M_PI * 56 * t) + 0.2 * std::sin(2 * M_PI * 85 * t) +
                0.1 * std::sin(2 * M_PI * 1000 * t)) *
               kFull;
    f[2 * i] = f[2 * i + 1] = cut24(v);
  }
  return f;
}

// word24 cuts the samples to 24 bits; without it they keep all 32, so the source's own rounding
// hardly affects a level measurement.
Frames sine(double hz, double amp, uint64_t n, uint32_t rate, bool word24) {
  Frames f(2 * n);
  for (uint64_t i = 0; i < n; ++i) {
    double v = amp * std::sin(2 * M_PI * hz * double(i) / rate) * kFull;
    f[2 * i] = f[2 * i + 1] = word24 ? cut24(v) : int32_t(std::llround(v));
  }
  return f;
}

// Least-squares fit of a*sin + b*cos at a known frequency over frames first to end - 1. The
// amplitude is the root of a² + b², so a phase shift from a filter does not matter. Results are
// fractions of full scale.
void eq_sine_fit(const Frames& f, uint64_t first, uint64_t end, uint32_t rate, double* amp_l, double* amp_r,
                 double hz) {
  const double w = 2 * M_PI * hz / rate;
  double sc = 0, s2 = 0, c2 = 0, ys[2] = {0, 0}, yc[2] = {0, 0};
  for (uint64_t n = first; n < end; ++n) {
    double s = std::sin(w * double(n)), c = std::cos(w * double(n));
    sc += s * c;
    s2 += s * s;
    c2 += c * c;
    for (int ch = 0; ch < 2; ++ch) {
      double y = f[2 * n + ch] / kFull;
      ys[ch] += y * s;
      yc[ch] += y * c;
    }
  }
  // The sine and cosine cross sum is not zero unless the range holds whole half periods, so both
  // unknowns are solved together. The range must be long enough to keep this determinant away from
  // zero.
  double det = s2 * c2 - sc * sc;
  double amp[2];
  for (int ch = 0; ch < 2; ++ch) {
    double a = (c2 * ys[ch] - sc * yc[ch]) / det, b = (s2 * yc[ch] - sc * ys[ch]) / det;
    amp[ch] = std::sqrt(a * a + b * b);
  }
  *amp_l = amp[0];
  *amp_r = amp[1];
}

// Runs the input through the EQ's own sections in 64-bit arithmetic and measures how far the
// output is from the unrounded result, in steps of the 24-bit last bit. It uses the sections and
// preamp in force at the call, so it belongs after the track has played and before the next
// eq_configure. Both vectors must hold at least the given number of frames, at the same rate.
uint32_t eq_reference_compare(const Frames& in, const Frames& out, uint64_t frames, double* largest, double* rms,
                              bool* low_zero) {
  double sections[2][32][5];
  uint32_t n = eq_export_sections(sections[0], sections[1], 32);
  const double preamp = eq_preamp_gain();
  double worst = 0, sum = 0;
  bool zero = true;
  for (int ch = 0; ch < 2; ++ch) {
    // The filter memory starts at zero, so the output compared must come from a fresh start too.
    double s1[32] = {}, s2[32] = {};
    for (uint64_t i = 0; i < frames; ++i) {
      double y = preamp * in[2 * i + ch] / kFull;
      for (uint32_t k = 0; k < n; ++k) {
        const double* q = sections[ch][k];
        double x = y;
        // Transposed direct form II: q holds the three feed-forward factors, then the two feedback
        // factors. s1 must be updated before s2, as it needs the old s2.
        y = q[0] * x + s1[k];
        s1[k] = q[1] * x - q[3] * y + s2[k];
        s2[k] = q[2] * x - q[4] * y;
      }
      int32_t o = out[2 * i + ch];
      if (o & 0xFF) zero = false;
      // Shifting by 8 leaves the 24-bit word, and 8388608 is 2^23. An output word of 1 against an
      // exact 0.6 gives an error of 0.4.
      double e = std::fabs(double(o >> 8) - y * 8388608.0);
      worst = std::max(worst, e);
      sum += e * e;
    }
  }
  *largest = worst;
  *rms = frames ? std::sqrt(sum / double(2 * frames)) : 0;
  *low_zero = zero;
  return n;
}

// Silence has no level in dB, so -999 stands for it here and in dbfs.
double db(double amp, double ref) { return amp > 0 ? 20 * std::log10(amp / ref) : -999.0; }
double dbfs(double d) { return d > 0 ? 20 * std::log10(d / kFull) : -999.0; }

void set_rates(std::initializer_list<uint32_t> rates) {
  SinkState* s = sink_state();
  sink_lock();
  // Clears the whole table first, so a shorter list leaves no rates from the check before. The
  // list must fit the table; an empty one leaves all entries zero.
  memset(s->supportedRates, 0, sizeof s->supportedRates);
  int i = 0;
  for (uint32_t r : rates) s->supportedRates[i++] = r;
  sink_unlock();
}

// Output rate c for a track at a with factor k (0 = not upsampled).
uint32_t setup_rates(uint32_t a, uint32_t k) {
  // A 44100 Hz track with k = 16 gives 705600 Hz.
  uint32_t c = k ? a * k : a;
  if (k) {
    set_rates({c, a});
    dec_upsampler_measure_test(k, false, 0.0);
  } else {
    set_rates({c});
    // Switched off explicitly, because the setting of an earlier check would otherwise stay in
    // force.
    dec_set_upsampling(false, 0, 0.0);
  }
  return c;
}

SinkFormat pending_format() {
  sink_lock();
  SinkFormat f = sink_state()->pending;
  sink_unlock();
  return f;
}

// ---- the checks ----

bool eq_playback_response(const char* label, const EqSettings& settings, uint32_t a, uint32_t k) {
  eq_configure(settings, 1);
  const uint32_t c = setup_rates(a, k);
  struct Worst {
    // -1 marks that no tone has been measured yet, so the first tone is stored even when its
    // difference is 0.
    double diff = -1, freq = 0, measured = 0, expected = 0;
  } worst[2];
  unsigned tones = 0;
  for (double f : kEqTestFreqs) {
    // Leaves out tones close to half the track's rate: at 44.1 kHz, those from 19845 Hz up.
    if (f >= 0.45 * a) continue;
    double settling, measured;
    eq_tone_durations(f, &settling, &measured);
    // Each track is long enough for the filters to settle, then for the measurement, plus 20 ms at
    // the end that is not measured.
    uint64_t n = uint64_t((settling + measured + 0.02) * a);
    Frames in = sine(f, 0.1, n, a, false), out;
    sink_reset();
    bool played = eq_selftest_play(in.data(), n, a, 24, out);
    uint64_t got = out.size() / 2, want = n * (c / a);
    uint32_t pending = pending_format().rate;
    // Checked before fitting: with a wrong length or rate the range below would lie in the wrong
    // place or outside the output.
    if (!played || got != want || pending != c || !eq_active()) {
      printf("  %s, %u Hz: FAIL (the track did not come out as expected: %llu frames at %u Hz, EQ %s)\n", label, a,
             static_cast<unsigned long long>(got), pending, eq_active() ? "running" : "not running");
      return false;
    }
    // Counted back from the end, so the settling time falls before first and the last 20 ms, where
    // the ending can disturb the steady tone, are skipped.
    uint64_t end = got - uint64_t(0.02 * c), first = end - uint64_t(measured * c);
    double amp[2];
    eq_sine_fit(out, first, end, c, &amp[0], &amp[1], f);
    ++tones;
    for (int ch = 0; ch < 2; ++ch) {
      double level = db(amp[ch], 0.1), expected = eq_response_db(ch, f);
      // Where both levels are below -100 dB the tone is practically gone and its measured level is
      // mostly rounding noise, so the difference counts as none.
      double diff = (level < -100 && expected < -100) ? 0 : std::fabs(level - expected);
      if (worst[ch].diff < 0 || diff > worst[ch].diff) worst[ch] = {diff, f, level, expected};
    }
  }
  bool pass = true;
  for (int ch = 0; ch < 2 && pass; ++ch) {
    bool ok = worst[ch].diff <= 0.01;
    printf("  %s, %u Hz%s %s: %s (%u tones, largest difference %.5e dB at %g Hz: measured %.6g dB, expected %.6g "
           "dB)\n",
           label, a, k ? "" : " (not upsampled)", ch ? "right" : "left ", ok ? "PASS" : "FAIL", tones,
           std::max(0.0, worst[ch].diff), worst[ch].freq, worst[ch].measured, worst[ch].expected);
    pass = ok;
  }
  fflush(stdout);
  return pass;
}

bool eq_playback_off() {
  Frames in(2 * 44100), out;
  // A fixed, nonzero start makes the same noise in each run; from zero this shift generator would
  // give only zeros.
  uint32_t x = 0x92D68CA2u;
  for (int32_t& v : in) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the upper 16 bits, as a 16-bit track sits in a 32-bit sample.
    v = int32_t(x & 0xFFFF0000u);
  }
  EqSettings s;
  eq_selftest_bands(&s);
  // The bands stay in place, so the check shows that the switch alone bypasses them.
  s.on = 0;
  eq_configure(s, 1);
  set_rates({});
  dec_set_upsampling(false, 0, 0.0);
  sink_reset();
  bool played = eq_selftest_play(in.data(), 44100, 44100, 16, out);
  uint32_t bits = pending_format().sourceBits;
  // The size is compared before memcmp, which reads 44100 frames of 8 bytes. Still being marked as
  // 16 bits shows that the track was not handed on as a processed 24-bit one.
  bool pass = played && out.size() == in.size() && memcmp(out.data(), in.data(), 352800) == 0 && bits == 16;
  printf("  EQ switched off, 16-bit track: %s (%llu frames in, %llu out, handed on as %u bits)\n",
         pass ? "PASS - bit for bit" : "FAIL", 44100ull, static_cast<unsigned long long>(out.size() / 2), bits);
  return pass;
}

bool eq_playback_word() {
  Frames in(2 * 44100), out;
  for (int i = 0; i < 44100; ++i) {
    double t = i / 44100.0;
    in[2 * i] = in[2 * i + 1] =
        cut24((0.1 * std::sin(2 * M_PI * 1000 * t) + 0.05 * std::sin(2 * M_PI * 60 * t)) * kFull);
  }
  EqSettings s;
  eq_selftest_bands(&s);
  eq_configure(s, 1);
  set_rates({44100});
  dec_set_upsampling(false, 0, 0.0);
  sink_reset();
  bool played = eq_selftest_play(in.data(), 44100, 44100, 24, out);
  bool active = eq_active();
  uint32_t bits = pending_format().sourceBits;
  double largest = 0, rms = 0;
  bool zero = false;
  // The comparison indexes both vectors, so it runs only when the lengths agree; otherwise rms
  // stays 0 and the check fails.
  if (played && out.size() == in.size()) eq_reference_compare(in, out, 44100, &largest, &rms, &zero);
  // Rounding has a variance of 1/12 and TPDF dither 1/6, together 1/4, so the rms should be 0.5.
  // Rounding alone would give 0.29 and miss the window. The small excess over 1.5 allows for
  // floating-point error.
  bool pass = played && out.size() == in.size() && active && zero && largest <= 1.500001 && rms > 0.47 &&
              rms < 0.53 && bits == 24;
  printf("  Output word, EQ'd track not upsampled (44.1 kHz): %s (handed on as %u bits; against the EQ worked here in "
         "64-bit: largest difference %.4f of the last bit, rms %.4f; bits below the 24th %s) - rounding alone is at "
         "most 0.5 (0.29 rms), TPDF dither up to 1.5 (0.50 rms)\n",
         pass ? "PASS - TPDF dither" : "FAIL", bits, largest, rms, zero ? "all zero" : "NOT zero");
  return pass;
}

bool eq_playback_no_section() {
  Frames in(2 * 32000);
  for (int i = 0; i < 32000; ++i)
    in[2 * i] = in[2 * i + 1] = int32_t(uint32_t(int32_t(std::llround(
                                            0.1 * std::sin(2 * M_PI * 1000 * i / 32000.0) * kFull))) &
                                        0xFFFF0000u);
  double ref_l, ref_r;
  // Measures the source itself, because cutting to 16 bits moves its level slightly from 0.1.
  // Frames 6400 to 28800 leave out the first fifth and the last tenth.
  eq_sine_fit(in, 6400, 28800, 32000, &ref_l, &ref_r, 1000);
  EqSettings s{};
  s.on = 1;
  s.preampDb = -6.0;
  for (ChannelEq* ch : {&s.left, &s.right}) {
    ch->count = 1;
    // 18 kHz lies above half of 32 kHz, so the band cannot work at the track's rate; upsampled to
    // 64 kHz it lies below half the rate.
    ch->bands[0] = {0, 18000.0, 3.0, 1.0};
  }
  struct Run {
    bool active = false;
    double level = -999;
    uint32_t bits = 0;
  } runs[2];
  double largest = 0, rms = 0;
  for (int up = 0; up < 2; ++up) {
    eq_configure(s, 1);
    uint32_t c = setup_rates(32000, up ? 2 : 0);
    Frames out;
    sink_reset();
    bool played = eq_selftest_play(in.data(), 32000, 32000, 16, out);
    uint64_t d = out.size() / 2;
    // Twice the frames are due when upsampled, 64000 instead of 32000.
    if (!played || d != (up ? 64000u : 32000u)) {
      printf("  No section at the track's rate: FAIL (the track did not come out)\n");
      return false;
    }
    runs[up].active = eq_active();
    runs[up].bits = pending_format().sourceBits;
    double amp_l, amp_r;
    // The same stretch of time as in the source: for 64000 frames, 12800 to 57600.
    eq_sine_fit(out, d / 5, d - d / 10, c, &amp_l, &amp_r, 1000);
    runs[up].level = db(amp_l, ref_l);
    // The reference comparison pairs frames one to one, so it fits only the run that is not
    // upsampled.
    if (!up) {
      bool zero;
      eq_reference_compare(in, out, 32000, &largest, &rms, &zero);
    }
  }
  // The preamp has to act although no band does at 1 kHz. Whether the EQ reports itself as running
  // is printed but not judged.
  bool pass = std::fabs(runs[0].level + 6) <= 0.01 && std::fabs(runs[1].level + 6) <= 0.01 && largest <= 1.500001;
  printf("  No section at the track's rate (32 kHz track, one band at 18 kHz, preamp %.1f dB): %s\n", -6.0,
         pass ? "PASS" : "FAIL");
  printf("    not upsampled:  EQ %s, level %+.4f dB, handed on as %u bits, largest difference from the rounded value "
         "%.4f of the last bit (rms %.4f)\n",
         runs[0].active ? "runs" : "does not run", runs[0].level, runs[0].bits, largest, rms);
  printf("    upsampled 2x:   EQ %s, level %+.4f dB, handed on as %u bits\n", runs[1].active ? "runs" : "does not run",
         runs[1].level, runs[1].bits);
  return pass;
}

// Four seconds at 44.1 kHz.
constexpr uint64_t kMusicFrames = 176400;
// 21 decode steps of 4096 frames plus 2321, so the cut does not fall on the edge of a full step.
constexpr uint64_t kCut = 88337;

// Plays the music once as one track and once cut in two, then compares the samples. Mode 0 demands
// equality throughout; mode 1 demands it up to 20 ms before the cut and allows a small difference
// from 20 ms after it; mode 2 only prints the differences, though tracks that fail to come out
// still return false.
bool eq_playback_gapless(const char* label, const EqSettings& s, uint32_t k, bool hold, int mode,
                         const Frames& music) {
  const uint32_t c = k ? 44100 * k : 44100;
  Frames ref, joined;
  sink_reset();
  eq_configure(s, 1);
  setup_rates(44100, k);
  bool ok_ref = eq_selftest_play(music.data(), kMusicFrames, 44100, 24, ref);
  eq_selftest_drain(ref);
  // Both versions start from the same reset sink and newly configured EQ, so a difference can only
  // come from the cut.
  sink_reset();
  eq_configure(s, 1);
  g_hold = hold;
  bool ok_a = eq_selftest_play(music.data(), kCut, 44100, 24, joined);
  // No reset in between: the second track has to find the state the first one left, or there is
  // nothing to join.
  bool ok_b = eq_selftest_play(music.data() + 2 * kCut, kMusicFrames - kCut, 44100, 24, joined);
  g_hold = false;
  eq_selftest_drain(joined);
  const uint64_t want = kMusicFrames * (c / 44100);
  // The loop below indexes both vectors up to want, so the lengths are settled first.
  if (!ok_ref || !ok_a || !ok_b || ref.size() / 2 != want || joined.size() / 2 != want) {
    printf("  %s: FAIL (the tracks did not come out: %llu and %llu frames)\n", label,
           static_cast<unsigned long long>(ref.size() / 2), static_cast<unsigned long long>(joined.size() / 2));
    return false;
  }
  // The cut and the 20 ms margin in output frames: upsampled 2x, 176674 and 1764.
  const uint64_t b = kCut * (c / 44100), v = uint64_t(0.02 * c);
  double d1 = 0, d2 = 0, d3 = 0;
  for (uint64_t i = 0; i < 2 * want; ++i) {
    uint64_t frame = i / 2;
    double d = std::fabs(double(ref[i]) - double(joined[i]));
    if (frame < b - v)
      d1 = std::max(d1, d);
    else if (frame < b + v)
      d2 = std::max(d2, d);
    else if (frame < b + c)
      d3 = std::max(d3, d);
  }
  bool pass = true;
  bool same = ref == joined;
  if (mode != 2) {
    pass = d1 == 0;
    // 768 is three steps of the 24-bit last bit: two runs that each stray by up to 1.5 can lie 3
    // apart. The limit doubles with each noise order, so order 2 allows 3072.
    if (mode == 1) pass = pass && d3 <= 768.0 * double(1u << pending_format().noiseOrder);
    // Equality of the whole vectors also covers what lies more than a second after the cut, which
    // the three maxima leave out.
    if (mode == 0) pass = pass && d2 == 0 && d3 == 0 && same;
  }
  printf("  %s: %s - largest difference within 20 ms of the cut %.1f dBFS (%.1f of the 24-bit word's last bit), "
         "from 20 ms to 1 s after it %.1f dBFS (%.1f)%s\n",
         label, mode == 2 ? "for comparison" : (pass ? "PASS" : "FAIL"), dbfs(d2), d2 / 256, dbfs(d3), d3 / 256,
         mode == 0 && pass ? " - every sample the one track's" : "");
  fflush(stdout);
  return pass;
}

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

// Takes the queued next track out again: the ring's write position goes back to
// where it began and the track before gets its own ending back.
void take_out_next() {
  SinkState* s = sink_state();
  sink_lock();
  // Without a boundary there is no queued track to remove and nothing changes. Clearing it
  // afterwards makes a second call harmless. The decoder must have finished or been stopped, or it
  // could go on writing behind the restored ending.
  if (s->boundary) {
    sink_ring()->write = s->boundary;
    out_undo_join();
    s->boundary = nullptr;
  }
  sink_unlock();
}

// The sizes are tested first, so memcmp stays inside both vectors.
bool first_equal(const Frames& a, const Frames& b, uint64_t frames) {
  return a.size() >= 2 * frames && b.size() >= 2 * frames &&
         memcmp(a.data(), b.data(), size_t(frames) * 8) == 0;
}

// Each case starts from a reset and compares with two references: ref, the music as one track, and
// alone, its first kA frames played as a track of their own. A queue that joins has to match ref;
// a track whose successor was removed or cannot join has to match alone.
bool eq_playback_queue(const EqSettings& e) {
  constexpr uint64_t kA = kCut, kB = kMusicFrames - kCut;
  const Frames music = eq_selftest_music(kMusicFrames, 44100);
  const Frames tone = sine(3000, 0.3, 1323000, 44100, true);
  const Frames tone48 = sine(440, 0.3, 48000, 48000, true);
  const int32_t* m = music.data();
  // Both doubled rates are offered, as one of the cases queues a 48 kHz track behind a 44.1 kHz
  // one.
  set_rates({96000, 88200});
  dec_upsampler_measure_test(2, false, 0.0);
  auto start = [&] {
    sink_reset();
    eq_configure(e, 1);
  };
  auto play = [&](const int32_t* f, uint64_t n, uint32_t rate, Frames& out) {
    return eq_selftest_play(f, n, rate, 24, out);
  };

  Frames ref, alone;
  start();
  bool ok = play(m, kMusicFrames, 44100, ref);
  eq_selftest_drain(ref);
  start();
  ok = play(m, kA, 44100, alone) && ok;
  eq_selftest_drain(alone);
  // At 2x the 176400 frames give 352800 and the 88337 frames of the first part give 176674.
  if (!ok || ref.size() != 2 * 352800 || alone.size() != 2 * 176674) {
    printf("    FAIL (the reference tracks did not come out)\n");
    return false;
  }
  bool pass = true;

  uint64_t first_diff = 176674;
  for (uint64_t i = 0; i < 2 * 176674; ++i)
    if (ref[i] != alone[i]) {
      first_diff = i / 2;
      break;
    }
  // Needed for the later cases: if both endings were the same, finding alone in the ring would not
  // prove that the ending was restored.
  bool differs = first_diff < 176674;
  printf("    a track that ends by itself ends differently from the same music going on: %s - its last %.1f ms\n",
         differs ? "yes (as it must)" : "NO - FAIL", double(176674 - first_diff) / 88.2);
  pass = differs && pass;

  // The parts add up to 176400, and none is a multiple of the 4096-frame decode step.
  const uint64_t parts[3] = {57341, 61734, 57325};
  // The first round reads along but stays 132300 frames behind, 1.5 s at 88.2 kHz; the second
  // leaves the frames in the ring while there is room. Both keep the end of a track unread when
  // the next one starts.
  for (int round = 0; round < 2; ++round) {
    Frames out;
    start();
    if (round == 0)
      g_keep_behind = 132300;
    else
      g_hold = true;
    uint64_t at = 0;
    bool played = true;
    for (uint64_t n : parts) {
      played = play(m + 2 * at, n, 44100, out) && played;
      at += n;
    }
    g_keep_behind = 0;
    g_hold = false;
    eq_selftest_drain(out);
    bool same = played && out == ref;
    printf(round == 0 ? "    three tracks in a row, played 1.5 s behind the decoder = the one track, every sample: %s\n"
                      : "    three tracks in a row = the one track, every sample: %s\n",
           verdict(same));
    pass = same && pass;
  }

  // Puts Bk in the taken-out track's place and compares with the one track.
  auto put_in_place = [&](Frames& out) {
    bool played = play(m + 2 * kA, kB, 44100, out);
    g_hold = false;
    eq_selftest_drain(out);
    bool same = played && out == ref;
    printf("    ... and the track put in its place goes on from it = the one track, every sample: %s\n", verdict(same));
    return same;
  };

  {
    Frames out, unread;
    start();
    g_hold = true;
    bool played = play(m, kA, 44100, out);
    played = play(tone.data(), 1323000, 44100, out) && played;
    take_out_next();
    // Peeked, not drained, because put_in_place needs the first track still unread in the ring.
    eq_selftest_peek(unread);
    // Both tracks take about 22.6 million of the ring's 268 million bytes, so the decoder never
    // waits for room and out must still be empty.
    bool same = played && out.empty() && unread == alone;
    printf("    the next track decoded, then taken out: the track before ends as by itself again, every sample: %s\n",
           verdict(same));
    pass = same && pass;
    pass = put_in_place(out) && pass;
  }

  {
    Frames out, unread;
    start();
    g_hold = true;
    bool played = play(m, kA, 44100, out);
    // Started by hand, because eq_selftest_play returns only when a track has ended. The fields
    // can be set here since the previous run has finished.
    g_src.frames = tone.data();
    g_src.count = 1323000;
    g_src.rate = 44100;
    g_src.bits = 24;
    // With 2 ms in each of its 323 steps the tone needs at least 646 ms, so it is still decoding
    // after the 150 ms wait.
    g_src.slow = true;
    DecoderParams params{};
    dec_select('T', &params);
    dec_start_run();
    dec_wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    bool running = dec_run_state() == DEC_RUNNING;
    dec_stop();
    // Gives the decode thread time to leave the step it is in before the ring's write position is
    // moved back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_src.slow = false;
    take_out_next();
    eq_selftest_peek(unread);
    bool same = played && running && out.empty() && unread == alone;
    printf("    the next track taken out while being decoded: the track before ends as by itself again, every "
           "sample: %s\n",
           verdict(same));
    pass = same && pass;
    pass = put_in_place(out) && pass;
  }

  {
    Frames out;
    start();
    g_hold = true;
    bool played = play(m, kA, 44100, out);
    played = play(tone48.data(), 48000, 48000, out) && played;
    g_hold = false;
    eq_selftest_drain(out);
    // 176674 frames of the first track plus 96000 of the 48 kHz one. Of the second track only the
    // length is checked.
    bool same = played && out.size() == 2 * (176674 + 96000) && first_equal(out, alone, 176674);
    printf("    the next track at another rate (48 kHz): the track before as it ends by itself, every sample: %s\n",
           verdict(same));
    pass = same && pass;
  }

  {
    Frames out;
    start();
    g_hold = true;
    bool played = play(m, kA, 44100, out);
    played = play(m + 2 * kA, 50, 44100, out) && played;
    played = play(m + 2 * (kA + 50), kB - 50, 44100, out) && played;
    g_hold = false;
    eq_selftest_drain(out);
    if (!played || out.size() != ref.size()) {
      printf("    a track of 50 frames in between: FAIL (the tracks did not come out)\n");
      pass = false;
    } else {
      double e1 = 0, e2 = 0, e3 = 0;
      for (uint64_t k = 0; k < out.size(); ++k) {
        double d = std::fabs(double(out[k]) - double(ref[k]));
        // Sample indexes around the short track's end, (88337 + 50) * 2 = 176774 output frames. 20
        // ms before is frame 175010, sample 350020; 20 ms after is frame 178538, sample 357076;
        // one second after is frame 264974, sample 529948.
        if (k <= 350019)
          e1 = std::max(e1, d);
        else if (k > 357075 && k < 529948)
          e3 = std::max(e3, d);
        else if (k <= 357075)
          e2 = std::max(e2, d);
      }
      bool ok9 = e1 == 0 && e3 <= 768.0 * double(1u << pending_format().noiseOrder);
      printf("    a track of 50 frames in between: %s - it goes on from the track before, the track after it starts "
             "by itself (as before): every sample the one track's up to 20 ms before the short track's end; within "
             "20 ms of it %.1f dBFS, from 20 ms to 1 s after %.1f dBFS (%.1f of the last bit)\n",
             verdict(ok9), dbfs(e2), dbfs(e3), e3 / 256);
      pass = ok9 && pass;
    }
  }
  g_hold = false;
  sink_reset();
  fflush(stdout);
  return pass;
}

bool eq_playback_limited() {
  // A constant 0.9 of full scale. The shelf lifts it by 6 dB to about 1.8, so once the filter has
  // settled the output has to be limited.
  Frames in(2 * 22050, int32_t(0x73333300));
  EqSettings s{};
  s.on = 1;
  for (ChannelEq* ch : {&s.left, &s.right}) {
    ch->count = 1;
    ch->bands[0] = {1, 100.0, 6.0, 0.707};
  }
  unsigned long long at_full[2] = {0, 0}, counted[2] = {0, 0};
  bool pass = true;
  for (int up = 0; up < 2; ++up) {
    eq_configure(s, 1);
    setup_rates(44100, up ? 2 : 0);
    Frames out;
    sink_reset();
    // The counter is read before and after, so only this run's samples are counted.
    uint64_t before = eq_limited_count();
    bool played = eq_selftest_play(in.data(), 22050, 44100, 24, out);
    counted[up] = eq_limited_count() - before;
    if (!played || out.size() / 2 != (up ? 44100u : 22050u)) pass = false;
    // The highest and lowest 24-bit words in a 32-bit sample; the highest ends in 00 because the
    // low 8 bits stay zero. Samples are counted, not frames, so both channels add to the number.
    for (int32_t v : out)
      if (uint32_t(v) == 0x7FFFFF00u || uint32_t(v) == 0x80000000u) ++at_full[up];
    if (at_full[up] != counted[up]) pass = false;
  }
  printf("  \"Limited\" count (0.5 s at 0.9 of full scale through a +6 dB low shelf): %s\n", pass ? "PASS" : "FAIL");
  printf("    not upsampled: %llu samples came out at full scale, %llu counted\n", at_full[0], counted[0]);
  printf("    upsampled 2x:  %llu samples came out at full scale, %llu counted\n", at_full[1], counted[1]);
  return pass;
}

bool set_up() {
  static int done = 0;  // 1 ready, -1 failed
  if (done) return done > 0;
  // Marked as failed before the work starts, so each early return leaves it that way and a later
  // call does not try again.
  done = -1;
  RingBuffer* ring = sink_ring();
  if (ring->base) ring_free(ring);
  // Room for 33554432 frames. Held tracks must fit completely, and the longest case keeps about
  // 2.8 million in the ring.
  ring_init(ring, 268435456ull);
  if (!ring->base) return false;
  sink_reset_state();
  set_rates({});
  sink_set_dop(0);
  dec_init(1);
  if (!dec_register(&kSelftestRow)) return false;
  done = 1;
  return true;
}

}  // namespace

// Sets up the ring and the decoder, then runs the checks one after another. They share the sink,
// the EQ settings and the upsampler settings, so they cannot run side by side.
bool eq_selftest_playback() {
  printf("The EQ as playback runs it (through the decoder thread and the engine):\n");
  if (!set_up()) {
    printf("  FAIL (the decoder could not be set up)\n");
    return false;
  }
  bool pass = eq_playback_off();

  EqSettings built_in, rew;
  eq_selftest_bands(&built_in);
  eq_selftest_rew_bands(&rew);
  // The check stands left of &&, so it runs and prints its line even when an earlier one has
  // failed.
  pass = eq_playback_response("Response, built-in bands", built_in, 44100, 0) && pass;
  pass = eq_playback_response("Response, built-in bands", built_in, 768000, 0) && pass;
  pass = eq_playback_response("Response, REW filters", rew, 44100, 0) && pass;
  pass = eq_playback_response("Response, built-in bands, upsampled 2x", built_in, 44100, 2) && pass;
  pass = eq_playback_response("Response, built-in bands, upsampled 16x", built_in, 44100, 16) && pass;
  pass = eq_playback_response("Response, built-in bands, upsampled 4x", built_in, 96000, 4) && pass;

  pass = eq_playback_word() && pass;
  pass = eq_playback_no_section() && pass;

  EqSettings on = rew, off = rew;
  // The same filters with only the switch changed, so the pairs of runs below differ in nothing
  // else.
  off.on = 0;
  const Frames music = eq_selftest_music(kMusicFrames, 44100);
  printf("  Two tracks without a gap against the same music as one track (44.1 kHz; 56, 85 and 1000 Hz; the REW "
         "filters):\n");
  pass = eq_playback_gapless("  not upsampled, EQ on ", on, 0, true, 0, music) && pass;
  pass = eq_playback_gapless("  upsampled 2x, EQ off ", off, 2, true, 0, music) && pass;
  pass = eq_playback_gapless("  upsampled 2x, EQ on  ", on, 2, true, 0, music) && pass;
  pass = eq_playback_gapless("  upsampled 16x, EQ on ", on, 16, true, 0, music) && pass;
  printf("  The same, the first track's end already played when the second starts (the second then starts by "
         "itself, as before):\n");
  // The result is dropped on purpose: this run only shows how large the difference is without the
  // EQ.
  eq_playback_gapless("  upsampled 2x, EQ off ", off, 2, false, 2, music);
  pass = eq_playback_gapless("  upsampled 2x, EQ on  ", on, 2, false, 1, music) && pass;

  printf("  More tracks, and tracks taken out of the queue (upsampled 2x, EQ on):\n");
  pass = eq_playback_queue(on) && pass;
  pass = eq_playback_limited() && pass;

  // Leaves no rates, upsampling or unread frames from the checks behind.
  set_rates({});
  dec_set_upsampling(false, 0, 0.0);
  sink_reset();
  // The decode thread ends here: the process ends normally after the test.
  dec_stop();
  dec_shutdown();
  fflush(stdout);
  return pass;
}
