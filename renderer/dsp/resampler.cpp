/*
 * Converts interleaved stereo 32-bit audio to another sample rate by way of libsoxr, which works
 * on doubles here. Input is scaled to the range -1 to 1 in one buffer, soxr writes to a second,
 * and convert_out limits the result into a third, which the caller gets a pointer to. The buffers
 * belong to the Resampler and are reused, so that pointer holds until the next call. A track is
 * passed through resampler_process, then drained until 0 comes back, and then the object is freed.
 */
#include "renderer/dsp/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

// Buffers hold two samples a frame: in has room for maxFrames frames, outF and out for outCap. An
// oversized call may make out larger.
struct Resampler {
  soxr_t soxr = nullptr;
  uint32_t maxFrames = 0;
  double ratio = 1.0;
  std::vector<double> in;
  std::vector<double> outF;
  std::vector<int32_t> out;
  size_t outCap = 0;  // frames
};

namespace {

// Floating point to an audio-frame sample: x 2^31, limited, truncated toward zero.
inline int32_t to_sample(double v) {
  double x = v * 2147483648.0;
  // Limited before the cast, since converting a double outside the int32_t range is undefined. An
  // input of 1.0 scales to 2147483648, one too many, and becomes 0x7FFFFFFF.
  if (x >= 2147483647.0) return 0x7FFFFFFF;
  if (x <= -2147483648.0) return int32_t(0x80000000u);
  return int32_t(x);
}

// done must not exceed outCap. When nothing was produced the caller gets a null pointer rather
// than an old buffer.
uint64_t convert_out(Resampler* r, size_t done, const int32_t** out) {
  for (size_t i = 0; i < 2 * done; ++i) r->out[i] = to_sample(r->outF[i]);
  if (out) *out = done ? r->out.data() : nullptr;
  return done;
}

}  // namespace

bool resampler_available() { return true; }

const char* resampler_description() {
  return "libsoxr, linear phase, highest quality";
}

Resampler* resampler_create(uint32_t in_rate, uint32_t out_rate, uint32_t max_frames,
                            const char** error) {
  if (in_rate == 0 || out_rate == 0 || max_frames == 0 || max_frames > 65536) {
    if (error) *error = "invalid rates or block size";
    return nullptr;
  }
  // A rate from a damaged file must not make the output buffers enormous.
  if (uint64_t(out_rate) > 256ull * in_rate || uint64_t(in_rate) > 256ull * out_rate) {
    // The products are 64-bit, so a large rate cannot wrap round and pass the test. 8000 to 352800
    // is a factor of 44.1 and is accepted; 1 to 352800 is not.
    if (error) *error = "the rates are too far apart";
    return nullptr;
  }
  Resampler* r = new (std::nothrow) Resampler;
  if (!r) {
    if (error) *error = "out of memory";
    return nullptr;
  }
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  // Converts at 32-bit precision with linear phase; the runtime setting below asks for a single
  // thread.
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_32_BITQ | SOXR_LINEAR_PHASE, 0);
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_error_t e = nullptr;
  r->soxr = soxr_create(in_rate, out_rate, 2, &e, &io, &q, &rt);
  if (!r->soxr || e) {
    if (error) *error = e ? e : "the resampler could not be made";
    if (r->soxr) soxr_delete(r->soxr);
    delete r;
    return nullptr;
  }
  r->maxFrames = max_frames;
  r->ratio = double(out_rate) / double(in_rate);
  // For 4096 frames from 44100 to 48000 this is 4459 + 64 = 4523 frames; the 64 are slack over the
  // exact ratio.
  r->outCap = size_t(std::ceil(max_frames * r->ratio)) + 64;
  try {
    r->in.resize(2 * size_t(max_frames));
    r->outF.resize(2 * r->outCap);
    r->out.resize(2 * r->outCap);
  } catch (const std::bad_alloc&) {
    // The vectors free themselves with the object, but the soxr handle has to be deleted by hand.
    soxr_delete(r->soxr);
    delete r;
    if (error) *error = "out of memory";
    return nullptr;
  }
  if (error) *error = nullptr;
  return r;
}

uint64_t resampler_process(Resampler* r, const int32_t* in, uint64_t frames, const int32_t** out) {
  if (out) *out = nullptr;
  if (!r || !in || frames == 0) return 0;
  // One call's output always fits: larger inputs go in pieces, and what soxr
  // holds back comes out on later calls or at the drain.
  uint64_t n = std::min<uint64_t>(frames, r->maxFrames);
  for (size_t i = 0; i < 2 * n; ++i) r->in[i] = in[i] * (1.0 / 2147483648.0);
  size_t used = 0, done = 0;
  soxr_process(r->soxr, r->in.data(), n, &used, r->outF.data(), r->outCap, &done);
  if (n < frames) {
    // Rare: a caller that passes more than it said. Keep the output of the
    // first piece and feed the rest in turn, converting as we go.
    uint64_t total = convert_out(r, done, nullptr);
    // Copied aside because the next convert_out overwrites r->out.
    std::vector<int32_t> all(r->out.begin(), r->out.begin() + 2 * total);
    // With maxFrames at 4096, a call with 10000 frames goes in as 4096, 4096 and 1808.
    for (uint64_t at = n; at < frames; at += r->maxFrames) {
      uint64_t k = std::min<uint64_t>(frames - at, r->maxFrames);
      for (size_t i = 0; i < 2 * k; ++i) r->in[i] = in[2 * at + i] * (1.0 / 2147483648.0);
      soxr_process(r->soxr, r->in.data(), k, &used, r->outF.data(), r->outCap, &done);
      convert_out(r, done, nullptr);
      all.insert(all.end(), r->out.begin(), r->out.begin() + 2 * done);
    }
    // Grows when needed and is not shrunk again, so later calls still have at least outCap frames
    // of room.
    if (all.size() > r->out.size()) r->out.resize(all.size());
    std::copy(all.begin(), all.end(), r->out.begin());
    if (out) *out = all.empty() ? nullptr : r->out.data();
    return all.size() / 2;
  }
  return convert_out(r, done, out);
}

uint64_t resampler_drain(Resampler* r, const int32_t** out) {
  if (out) *out = nullptr;
  if (!r) return 0;
  size_t done = 0;
  // A null input tells soxr that the track has ended and makes it give up what it holds, at most
  // outCap frames a call.
  soxr_process(r->soxr, nullptr, 0, nullptr, r->outF.data(), r->outCap, &done);
  return convert_out(r, done, out);
}

void resampler_free(Resampler* r) {
  if (!r) return;
  soxr_delete(r->soxr);
  delete r;
}
