/*
 * Runs one decoder at a time on its own thread and carries its audio from the stream to the output
 * ring. The control side selects a decoder, starts the run and later takes the result; the decode
 * thread repeats the decoder's step, and the decoder calls back here to read bytes, start a track
 * and deliver frames. The sides meet in the run state and in one wake event shared by new input,
 * free room and stops, so the waiting loops here check their condition again after waking.
 * decode_start_track has to come before a track's first frames, since it prepares the EQ and
 * restarts the pace that dec_write relies on.
 */
#include "renderer/engine/decoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "renderer/dsp/eq.h"
#include "renderer/dsp/output_writer.h"
#include "renderer/dsp/requantiser.h"
#include "renderer/dsp/resampler.h"
#include "renderer/dsp/upsampler.h"
#include "renderer/dsp/upsampler_control.h"
#include "renderer/engine/decoder_choice.h"
#include "renderer/engine/wake_event.h"

namespace {

constexpr uint64_t kPieceFrames = 4096;
// Pieces for the EQ go through g_staging too, so this must not exceed kPieceFrames. An EQ reset is
// looked for between pieces, so a shorter piece also lets it take effect sooner.
constexpr uint64_t kEqPieceFrames = 2048;

// The decoder lock guards everything down to g_in_step; the run state and the
// stream generation are also readable without it (the output writers check them
// while holding the output lock, which must not nest with this one).
std::mutex g_lock;
std::condition_variable g_step_left;  // g_in_step went false
std::atomic<uint32_t> g_run_state{DEC_IDLE};
std::atomic<uint32_t> g_stream_generation{0};
// True from a selection until decode_start_track has passed on a format; dec_take_result uses it
// to tell a track that gave audio from one that ended without any.
bool g_nothing_decoded = true;
const DecoderDescriptor* g_current = nullptr;
const DecoderDescriptor* g_registry[8] = {};
// Marks that the decode thread is inside a decoder's step, which runs without g_lock. While it is
// true, end() and begin() must not be called on the decoder.
bool g_in_step = false;

std::atomic<int> g_log_level{0};
WakeEvent g_wake;
std::atomic<bool> g_running{false};
std::atomic<bool> g_waiting_for_room{false};
std::atomic<uint32_t> g_dsd_rate{0};
std::atomic<uint64_t> g_stream_length{0};
std::thread g_thread;
std::mutex g_thread_end_lock;
std::condition_variable g_thread_ended_cv;
// Lets dec_shutdown wait with a time limit, which std::thread::join does not offer.
bool g_thread_ended = true;

const DecoderPorts* g_ports_override = nullptr;

// Decode thread only: the track being played and its pace.
std::atomic<uint32_t> g_track_rate{0};
uint64_t g_track_start_tick = 0;
uint64_t g_frames_fed = 0;
int32_t g_staging[kPieceFrames * 2];
// The engine state whose clip count was last read, and that count. A different state pointer means
// the count has to be taken afresh.
const UpsamplerState* g_eq_engine_seen = nullptr;
uint64_t g_eq_engine_clips = 0;

// Ports that lead nowhere: no stream data, and a ring that takes everything.
uint64_t null_take(uint8_t*, uint64_t, bool* ended) {
  *ended = true;
  return 0;
}
void null_void() {}
// The null write position never moves, so writes land on the same 32768 bytes again and again
// (4096 frames of 8 bytes).
uint8_t g_null_ring[kPieceFrames * 8];
uint8_t* null_write_position() { return g_null_ring; }
uint64_t null_writable_run() { return sizeof g_null_ring; }
void null_advance(uint64_t) {}
uint32_t null_generation() { return 0; }
void null_rates(uint32_t rates[20]) { rates[0] = 0; }
void null_pending(const PendingTrackFormat&, bool) {}
const DecoderPorts kNullPorts = {null_take,          null_void,         null_void,
                                 null_write_position, null_writable_run, null_advance,
                                 null_generation,     null_rates,        null_pending,
                                 null_void,           null_void};

// The caller holds g_lock. With two rows of the same letter the one in the lower slot is found.
const DecoderDescriptor* find_row(char letter) {
  for (const DecoderDescriptor* row : g_registry)
    if (row && row->code == letter) return row;
  return nullptr;
}

// Waits until the decode thread is outside a decode step; the caller has set
// the run state to 0 so that a running step ends promptly.
void wait_step_left(std::unique_lock<std::mutex>& lk) {
  // The step may be asleep in dec_read or in a wait for room, so it is woken to notice the changed
  // run state. The wait below releases g_lock, which the decode thread needs in order to clear
  // g_in_step.
  g_wake.set();
  g_step_left.wait(lk, [] { return !g_in_step; });
}

void decode_thread() {
  while (g_running.load()) {
    const DecoderDescriptor* row = nullptr;
    {
      // The row is picked and the step marked under one hold of the lock, so dec_select either
      // prevents the step or sees the mark and waits for it.
      std::lock_guard<std::mutex> lk(g_lock);
      if (g_run_state.load() == DEC_RUNNING && g_current) {
        row = g_current;
        g_in_step = true;
      }
    }
    if (!row) {
      g_wake.wait();
      continue;
    }
    int result = row->decode();
    // What the resampler still holds belongs to the track, so it is written out at a normal end; a
    // failed track skips this and has its join undone instead. Both happen before g_in_step is
    // cleared, so a new selection cannot begin in between.
    if (result == DEC_STEP_ENDED) resample_drain();
    if (result == DEC_STEP_FAILED) {
      const DecoderPorts* ports = dec_ports();
      ports->output_lock();
      out_undo_join();
      ports->output_unlock();
    }
    if (result == DEC_STEP_ENDED || result == DEC_STEP_FAILED) ups_release();
    bool finished = false;
    {
      std::lock_guard<std::mutex> lk(g_lock);
      g_in_step = false;
      // A stop or selection during the step has already moved the run state on, and its choice
      // stands: the result is then dropped. Otherwise the result becomes the run state as it is,
      // which relies on the step codes for ended and failed being equal to DEC_FINISHED and
      // DEC_FAILED.
      if ((result == DEC_STEP_ENDED || result == DEC_STEP_FAILED) &&
          g_run_state.load() == DEC_RUNNING) {
        g_run_state.store(uint32_t(result));
        finished = true;
      }
    }
    g_step_left.notify_all();
    // Comes after the state is stored, so the control thread finds the result when it calls
    // dec_take_result.
    if (finished) dec_ports()->engine_wake();
  }
  {
    std::lock_guard<std::mutex> lk(g_thread_end_lock);
    g_thread_ended = true;
  }
  g_thread_ended_cv.notify_all();
}

// Growth of an engine state's clip count since it was last looked at.
uint64_t take_clip_growth(const UpsamplerState* engine, uint64_t* last_seen) {
  UpsamplerStats stats{};
  ups_get_stats(engine, &stats);
  // A count below the last one means the state started counting again; that gives 0 instead of an
  // unsigned wrap to a huge number.
  uint64_t growth = stats.clipCount >= *last_seen ? stats.clipCount - *last_seen : 0;
  *last_seen = stats.clipCount;
  return growth;
}

// The upsampler runs at most about four times real time plus 12 s ahead, so
// that it does not take the engine core away from everything else.
bool keep_pace() {
  const UpsamplerSwitches& sw = dec_upsampler_switches();
  // A rate of 0 means no track has been started, and would be a division by zero below.
  if (!sw.pace || !sw.budgetCheck || g_track_rate == 0) return true;
  for (;;) {
    double produced = double(g_frames_fed) / g_track_rate;
    double elapsed = double(tick_ms() - g_track_start_tick) / 1000.0;
    // Example: 30 s produced after 4 s gives 30 - (16 + 10) = 4 s surplus, so the wait is 4 * 250
    // = 1000 ms. In that second the allowance grows by 4 s and the surplus falls to 0. The 2 s
    // threshold on top of the 10 s means a wait is at least 500 ms, not a string of tiny ones. An
    // early wake just computes the surplus again.
    double surplus = produced - (4.0 * elapsed + 10.0);
    if (surplus < 2.0) return true;
    dec_wait_wake(int(std::min(1000.0, surplus * 250.0)));
    if (!dec_running()) return false;
  }
}

}  // namespace

// ---- ports ----

void dec_set_ports(const DecoderPorts* ports) { g_ports_override = ports; }

// A replacement set by dec_set_ports comes first, then the engine's binding, then the null ports,
// so the result is never null.
const DecoderPorts* dec_ports() {
  if (g_ports_override) return g_ports_override;
  const DecoderPorts* engine = dec_engine_ports();
  return engine ? engine : &kNullPorts;
}

// ---- framework ----

void dec_end_nothing() {}

void dec_init(int log_level) {
  g_log_level.store(log_level);
  dec_choice_reset();
  {
    std::lock_guard<std::mutex> lk(g_lock);
    std::fill(std::begin(g_registry), std::end(g_registry), nullptr);
    decoder_table_fill(g_registry);
    g_run_state.store(DEC_IDLE);
    g_nothing_decoded = true;
    g_current = nullptr;
    g_in_step = false;
  }
  g_waiting_for_room.store(false);
  // With the thread already running, a second call only resets the registry and the state.
  // Otherwise an ended thread is joined first, because assigning to a std::thread that is still
  // joinable terminates the program.
  if (g_running.load()) return;
  if (g_thread.joinable()) g_thread.join();
  g_running.store(true);
  {
    // Cleared before the thread exists; done afterwards, it could overwrite the true that a
    // quickly ending thread had set.
    std::lock_guard<std::mutex> lk(g_thread_end_lock);
    g_thread_ended = false;
  }
  g_thread = std::thread(decode_thread);
}

// Leaves the old stream before touching any decoder: the run state goes to idle, the generation
// moves on and a running step is waited for. begin() and end() run with g_lock held, so they must
// not call functions here that take it, such as dec_copy_locked.
void dec_select(char letter, const DecoderParams* params) {
  DEC_LOG(2, "decoder: '%c'", letter);
  std::unique_lock<std::mutex> lk(g_lock);
  g_nothing_decoded = true;
  g_run_state.store(DEC_IDLE);
  g_stream_generation.fetch_add(1);
  wait_step_left(lk);
  // Selecting the same letter again skips end(), so a decoder's begin() must cope with its own
  // state from the stream before.
  if (g_current && g_current->code != letter) {
    g_current->end();
    g_current = nullptr;
  }
  const DecoderDescriptor* row = find_row(letter);
  if (!row) {
    lk.unlock();
    DEC_LOG(0, "no decoder '%c'", letter);
    return;
  }
  g_current = row;
  const DecoderPorts* ports = dec_ports();
  if (ports && ports->output_new_stream) ports->output_new_stream();
  DecoderParams zero{};
  row->begin(params ? *params : zero);
  g_run_state.store(DEC_SELECTED);
}

bool dec_register(const DecoderDescriptor* row) {
  std::lock_guard<std::mutex> lk(g_lock);
  for (const DecoderDescriptor*& slot : g_registry)
    if (!slot) {
      slot = row;
      return true;
    }
  return false;
}

bool dec_registered(char letter) {
  std::lock_guard<std::mutex> lk(g_lock);
  return find_row(letter) != nullptr;
}

// Unlike dec_select it does not wait for the step to leave, and the decoder stays current without
// end(). A step may therefore still be running for a moment after the return.
void dec_stop() {
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_run_state.store(DEC_IDLE);
    g_stream_generation.fetch_add(1);
  }
  eq_request_reset();
  dec_wake();
}

void dec_wake() { g_wake.set(); }

bool dec_shutdown() {
  // Cleared before the event is set, so that the woken thread finds its loop condition false.
  g_running.store(false);
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_run_state.store(DEC_IDLE);
    g_stream_generation.fetch_add(1);
  }
  eq_request_reset();
  g_wake.set();
  g_wake.set();
  bool ended;
  {
    std::unique_lock<std::mutex> lk(g_thread_end_lock);
    ended = g_thread_ended_cv.wait_for(lk, std::chrono::milliseconds(15000),
                                       [] { return g_thread_ended; });
  }
  if (!ended) {
    // The thread may still be inside a decoder: leave it and its decoder alone.
    if (g_thread.joinable()) g_thread.detach();
    // g_current stays set and end() is not called, since the step could still be using the
    // decoder's data.
    return false;
  }
  if (g_thread.joinable()) g_thread.join();
  std::lock_guard<std::mutex> lk(g_lock);
  // The thread has been joined, so no step can be running and wait_step_left is not needed.
  if (g_current) g_current->end();
  g_current = nullptr;
  return true;
}

uint32_t dec_run_state() { return g_run_state.load(); }

// Works only from DEC_SELECTED, so a start that arrives after a stop changes nothing. It does not
// set the wake event; the decode thread notices the new state at its next wake.
bool dec_start_run() {
  std::lock_guard<std::mutex> lk(g_lock);
  if (g_run_state.load() != DEC_SELECTED) return false;
  g_run_state.store(DEC_RUNNING);
  return true;
}

uint32_t dec_take_result(bool* something_decoded) {
  std::lock_guard<std::mutex> lk(g_lock);
  uint32_t state = g_run_state.load();
  if (state != DEC_FINISHED && state != DEC_FAILED) return 0;
  // Going back to idle hands the result out once; a second call returns 0.
  g_run_state.store(DEC_IDLE);
  if (something_decoded) *something_decoded = !g_nothing_decoded;
  return state;
}

bool dec_nothing_decoded() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_nothing_decoded;
}

uint32_t dec_stream_generation() { return g_stream_generation.load(); }

char dec_current_code() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_current ? g_current->code : 0;
}

uint32_t dec_dsd_rate() { return g_dsd_rate.load(); }

void dec_set_stream_length(uint64_t bytes) { g_stream_length.store(bytes); }
uint64_t dec_stream_length() { return g_stream_length.load(); }
uint32_t dec_track_rate() { return g_track_rate.load(); }

bool dec_waiting_for_room() { return g_waiting_for_room.load(); }

void dec_room_available() {
  // The flag is cleared before the wake, so the decode thread does not find its old request still
  // standing.
  g_waiting_for_room.store(false);
  g_wake.set();
}

void dec_set_waiting_for_room(bool waiting) { g_waiting_for_room.store(waiting); }

void dec_wait_wake(int timeout_ms) {
  g_wake.wait(timeout_ms < 0 ? WakeEvent::kForever : uint32_t(timeout_ms));
}

uint64_t dec_frames_fed() { return g_frames_fed; }

bool dec_running() { return g_run_state.load() == DEC_RUNNING; }

int dec_log_level() { return g_log_level.load(); }

void dec_copy_locked(void* dest, const void* src, size_t n) {
  std::lock_guard<std::mutex> lk(g_lock);
  // memmove, so the two ranges may overlap.
  memmove(dest, src, n);
}

// ---- reads ----

uint64_t dec_read(void* buffer, uint64_t n, bool* end_of_stream) {
  *end_of_stream = false;
  // A return of 0 has three causes: nothing was asked for, the stream ended, or the run was
  // stopped. Only the end of the stream sets *end_of_stream, so callers can tell it from a stop.
  if (n == 0) return 0;
  const DecoderPorts* ports = dec_ports();
  for (;;) {
    bool ended = false;
    uint64_t got = ports->stream_take(static_cast<uint8_t*>(buffer), n, &ended);
    if (got) return got;
    if (ended) {
      *end_of_stream = true;
      return 0;
    }
    // Checked after the take and before sleeping, so bytes already there are still delivered after
    // a stop, but the thread does not go to sleep on a cancelled run.
    if (!dec_running()) return 0;
    // The stream reader sets the event for every arrival.
    g_wake.wait();
  }
}

// On false the bytes read so far have been consumed and lie in the buffer; the stream is not put
// back. Asking for 0 bytes succeeds.
bool dec_read_exact(void* buffer, uint64_t n) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint64_t have = 0;
  while (have < n) {
    bool eos = false;
    uint64_t got = dec_read(p + have, n - have, &eos);
    if (got == 0) return false;
    have += got;
  }
  return true;
}

bool dec_skip(uint64_t n) {
  uint8_t scratch[4096];
  while (n > 0) {
    bool eos = false;
    // Skipping is reading into a scratch buffer: 10000 bytes take at least three reads, such as
    // 4096, 4096 and 1808.
    uint64_t got = dec_read(scratch, std::min<uint64_t>(n, sizeof scratch), &eos);
    if (got == 0) return false;
    n -= got;
  }
  return true;
}

// ---- track start ----

void decode_start_dsd_track(uint32_t rate, bool dop, uint32_t dsd_rate) {
  // decode_start_track picks the DSD rate up from this variable. It goes back to 0 afterwards so
  // that the next PCM track is not taken for DSD.
  g_dsd_rate.store(dsd_rate);
  decode_start_track(rate, 0, dop);
  g_dsd_rate.store(0);
}

bool dec_dop_permitted() {
  const DecoderPorts* ports = dec_ports();
  return ports->output_dop_permitted && ports->output_dop_permitted();
}

int dec_device_takes_dop(uint32_t carrier_rate) {
  const DecoderPorts* ports = dec_ports();
  return ports->output_takes_dop ? ports->output_takes_dop(carrier_rate) : -1;
}

uint32_t dec_first_supported_rate() {
  uint32_t rates[20] = {};
  dec_ports()->output_playable_rates(rates);
  return rates[0];
}

// Settles everything about the track before the output side hears of it: the output rate, the
// upsampler, a join to the track before, then the EQ, whose handling depends on the join. The
// result is published as the pending format under the output lock. If the run has already been
// stopped, nothing is done.
void decode_start_track(uint32_t rate, uint32_t bits, bool dop) {
  if (!dec_running()) return;
  const DecoderPorts* ports = dec_ports();
  uint32_t dsd_rate = g_dsd_rate.load();
  uint32_t out_rate = rate;
  uint32_t out_bits = bits;
  std::string description;
  UpsamplerState* ups = nullptr;
  UpsTrackInfo ups_info{};
  bool joined = false;

  if (dop) {
    // A DoP carrier goes out untouched at its own rate.
    ups_release();
    out_clear_joins();
  } else {
    // One place more than the port may fill, so that the list still ends in 0 when all 20 rates
    // are used.
    uint32_t rates[21] = {};
    ports->output_lock();
    ports->output_playable_rates(rates);
    ports->output_unlock();
    rates[20] = 0;
    out_rate = dec_output_rate(rate, rates);
    ups = ups_track_state();
    if (ups && ups_track_info(&ups_info)) {
      out_bits = ups_info.word;
      if (ups_info.description) description += ups_info.description;
    } else if (out_resampler() && bits >= 1 && bits <= 23) {
      out_bits = 24;
    }
  }

  // An upsampled tail of the track before can be made again with this track
  // behind it; the plain path simply follows the previous frames.
  if (ups) {
    std::string note;
    joined = out_join_track(out_rate, &note);
    description += note;
  }

  // EQ: at the track rate when upsampling (it runs before the upsampler), else
  // at the output rate; never on DoP or DSD.
  bool dsd_source = dsd_rate != 0 && !dop;
  // For a 44100 Hz track upsampled to 176400 Hz the EQ is prepared for 44100; without the
  // upsampler it is prepared for the output rate.
  bool eq_applies = eq_prepare_rate(ups ? rate : out_rate, dop, dsd_source);
  std::string eq_detail;
  uint32_t word = ups ? ups_info.word : 0;
  uint32_t order = ups ? ups_info.order : 0;
  double noise_db = ups ? ups_info.noiseDb : 0.0;
  bool requantised = ups != nullptr;
  if (ups && joined && out_join_keeps_eq(eq_applies)) {
    // The state restored at the join holds the EQ as the track before left it.
    eq_engine_continue();
    if (eq_applies) eq_detail = ", 64-bit, going on from the track before";
  } else if (ups) {
    // Also when the track starts by itself: the EQ goes on from where the track
    // before left it at this rate, as the EQ's own cascade does; and a state
    // taken over from an EQ'd track drops the EQ when it no longer applies.
    uint32_t sections = 0;
    bool loaded = eq_engine_load(ups, rate, true, &sections);
    if (eq_applies && loaded) {
      eq_detail = ", 64-bit";
    } else if (eq_applies) {
      DEC_LOG(1, "the engine did not take the EQ for this track - it plays without EQ");
      eq_detail = " - NOT applied (the engine did not take it)";
      // Clearing this also frees the separate EQ engine below and reports the track as played
      // without EQ.
      eq_applies = false;
    }
  } else if (eq_applies) {
    out_bits = 24;
    requantised = true;
    EqEngineInfo info{};
    if (eq_engine_start(out_rate) && eq_engine_info(&info)) {
      char text[256];
      snprintf(text, sizeof text,
               ", 64-bit, out as %d bits%s with TPDF dither, noise shaper order %d "
               "(audio-band noise %.1f dBFS, calculated)",
               int(info.word),
               info.wordLimited
                   ? " (the setting is longer - limited to the depth the DAC is opened at)"
                   : "",
               int(info.order), info.noiseDb);
      eq_detail = text;
      out_bits = info.word;
      word = info.word;
      order = info.order;
      noise_db = info.noiseDb;
    } else {
      // Without the 64-bit engine, dec_deliver falls back to eq_process, and the figures describe
      // plain 24-bit output without noise shaping.
      eq_detail = ", out as 24 bits with TPDF dither";
      word = 24;
      order = 0;
      noise_db = ups_noise_floor_db(24, 0, out_rate);
    }
  }
  if (!eq_applies) eq_engine_free();

  ports->output_lock();
  // Preparing the track may have taken time, so the run state is looked at again under the output
  // lock: a stop that came meanwhile must not leave a pending format behind.
  if (dec_running()) {
    PendingTrackFormat format{};
    format.rate = out_rate;
    format.bits = out_bits;
    format.dop = dop ? 1 : 0;
    format.dsdRate = dsd_rate;
    if (!dop) {
      format.upsampledFrom = ups ? rate : 0;
      format.fromBits = requantised ? bits : 0;
      format.outputWord = requantised ? word : 0;
      format.noiseOrder = requantised ? order : 0;
      // Stored as a positive count of tenths: a floor of -144.5 dBFS becomes 1445.
      format.noiseFloorTenths = requantised ? uint32_t(std::lround(-noise_db * 10.0)) : 0;
      format.trackEq = eq_applies ? 1 : 0;
    }
    // A joined track begins, for the output side, at the end of the old tail;
    // its frames then go back over that tail from the join point.
    ports->output_set_pending(format, true);
    if (joined) out_join_commit();
  }
  ports->output_unlock();

  {
    // Taken only after the output lock has been released, since the two must not nest.
    std::lock_guard<std::mutex> lk(g_lock);
    g_nothing_decoded = false;
  }
  ports->output_format_ready();

  // The pace is counted from here in source frames, so keep_pace divides by the track's own rate
  // and not by the output rate.
  g_track_rate = rate;
  g_track_start_tick = tick_ms();
  g_frames_fed = 0;

  const char* eq_text = eq_describe();
  if (eq_text && *eq_text) description += std::string("; ") + eq_text + eq_detail;
  if (bits)
    DEC_LOG(2, "new track: %u Hz, %u bits%s%s", rate, bits, dop ? ", DoP" : "",
            description.c_str());
  else
    DEC_LOG(2, "new track: %u Hz%s%s", rate, dop ? ", DoP" : "", description.c_str());
}

// ---- writes ----

static_assert(std::is_same_v<DecFillFn, FrameFillFn>, "a decoder's fill goes straight to the writer");

// Takes one of three ways. With a resampler or upsampler the frames are staged in pieces and
// handed to dec_write; with only the EQ active they are staged and equalised here; otherwise the
// decoder fills the output through out_write_direct without staging. 10000 frames on the first way
// become pieces of 4096, 4096 and 1808. False means the decoder should stop delivering.
bool dec_deliver(uint64_t frames, DecFillFn fill, void* context) {
  if (out_resampler() || ups_track_state()) {
    for (uint64_t at = 0; at < frames; at += kPieceFrames) {
      uint64_t k = std::min(kPieceFrames, frames - at);
      fill(g_staging, at, k, context, false);
      if (!dec_write(g_staging, k)) return false;
    }
    return true;
  }
  if (eq_active()) {
    UpsamplerState* engine = eq_engine_state();
    if (engine != g_eq_engine_seen) {
      g_eq_engine_seen = engine;
      g_eq_engine_clips = 0;
      // The growth is thrown away on purpose: the call only sets the baseline, so clips counted
      // before this point are not reported again.
      take_clip_growth(engine, &g_eq_engine_clips);
    }
    for (uint64_t at = 0; at < frames; at += kEqPieceFrames) {
      uint64_t k = std::min(kEqPieceFrames, frames - at);
      fill(g_staging, at, k, context, false);
      if (engine) {
        // The filter history is cleared on the decode thread between two pieces, never in the
        // middle of one.
        if (eq_take_reset()) ups_eq_clear(engine);
        const int32_t* out = nullptr;
        int m = ups_process(engine, g_staging, int(k), &out);
        eq_count_limited(take_clip_growth(engine, &g_eq_engine_clips));
        // No output for a piece is not a failure, and the loop goes on with the next one.
        if (m > 0 && !out_write_frames(out, uint64_t(m))) return false;
      } else {
        eq_process(g_staging, k);
        if (!out_write_frames(g_staging, k)) return false;
      }
    }
    return true;
  }
  return out_write_direct(frames, fill, context);
}

// Frames are interleaved stereo, hence the offsets of at * 2. Without an upsampler the EQ comes
// after the resampler, in out_write_eq; with one, the EQ runs inside ups_process at the track
// rate.
bool dec_write(const int32_t* frames, uint64_t count) {
  UpsamplerState* ups = ups_track_state();
  if (!ups) {
    Resampler* resampler = out_resampler();
    if (!resampler) return out_write_eq(frames, count);
    for (uint64_t at = 0; at < count; at += kPieceFrames) {
      uint64_t k = std::min(kPieceFrames, count - at);
      const int32_t* out = nullptr;
      uint64_t m = resampler_process(resampler, frames + at * 2, k, &out);
      if (m && !out_write_eq(out, m)) return false;
    }
    return true;
  }
  bool eq_on = eq_active();
  uint64_t piece = eq_on ? kEqPieceFrames : kPieceFrames;
  // Kept apart from g_eq_engine_clips, because the upsampler and the EQ engine are different
  // states with their own counts.
  static uint64_t clips_seen = 0;
  static const UpsamplerState* ups_seen = nullptr;
  if (ups != ups_seen) {
    ups_seen = ups;
    clips_seen = 0;
    take_clip_growth(ups, &clips_seen);
  }
  for (uint64_t at = 0; at < count; at += piece) {
    uint64_t k = std::min(piece, count - at);
    if (eq_on && eq_take_reset()) ups_eq_clear(ups);
    const int32_t* out = nullptr;
    int m = ups_process(ups, frames + at * 2, int(k), &out);
    uint64_t growth = take_clip_growth(ups, &clips_seen);
    // Clips count towards the EQ only while it is on, but always towards the upsampler's own
    // figure.
    if (eq_on) eq_count_limited(growth);
    dec_count_ups_limited(growth);
    // Counts input frames, not the larger number written, to match the track rate used in
    // keep_pace.
    g_frames_fed += k;
    if (m > 0 && !out_write_rejoin(out, uint64_t(m))) return false;
    if (!keep_pace()) return false;
  }
  return true;
}

// Looks for the alternating DoP marker in the top byte of each sample. Both channels must carry
// the same marker and it must change with every frame: 05 05, FA FA, 05 05 passes, while 05 05, 05
// 05 fails at the second frame. Either marker may come first. Fewer than 32 frames are refused as
// too little evidence, because ordinary audio could match a short run by chance.
bool dop_markers_found(uint32_t rate, const uint8_t* top_bytes, uint32_t frames) {
  if (rate < 176400 || frames < 32) return false;
  uint8_t previous = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    uint8_t left = top_bytes[2 * i];
    uint8_t right = top_bytes[2 * i + 1];
    if (left != right || (left != 0x05 && left != 0xFA)) return false;
    if (i > 0 && left == previous) return false;
    previous = left;
  }
  return true;
}
