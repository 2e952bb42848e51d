#pragma once
// Decoder framework: the registry of decoders, the selection of one for a
// stream, the decode thread that drives it, and the two ends it works between
// (the stream buffer and the output ring, reached through DecoderPorts).
//
// Locks: the decoder lock guards the run state, the nothing-decoded flag, the
// stream generation, the current decoder and the in-step mark. It is never held
// while the decode thread takes Buffer1's lock or the output lock.

#include <cstdint>

#include "renderer/engine/decoders/decoder_api.h"
#include "renderer/output/pending_format.h"

// Decoder run states.
enum DecoderRunState : uint32_t {
  DEC_IDLE = 0,      // nothing selected
  DEC_SELECTED = 1,  // begin done, waiting to start
  DEC_RUNNING = 2,
  DEC_FINISHED = 3,  // the decoder reported the end of the track
  DEC_FAILED = 4,
};

// The decode thread's two ends. The engine binds them to Buffer1 and the output
// sink (dec_engine_ports); tests give fakes.
struct RingBuffer;

struct DecoderPorts {
  // Copies up to n unread bytes of the stream (the saved prefix first) without
  // waiting; takes and leaves Buffer1's lock and wakes the stream reader when
  // room came free. *ended is set when nothing was available and the stream has
  // ended or is idle.
  uint64_t (*stream_take)(uint8_t* dest, uint64_t n, bool* ended);
  // The output lock (the output ring's lock). The calls below it expect it held.
  void (*output_lock)();
  void (*output_unlock)();
  uint8_t* (*output_write_position)();
  uint64_t (*output_writable_run)();  // bytes writable at the write position without wrapping
  void (*output_advance_write)(uint64_t bytes);
  uint32_t (*output_generation)();  // bumped each time the output side empties the ring
  void (*output_playable_rates)(uint32_t rates[20]);  // 0-terminated, at most 20
  // Sets the pending format; with boundary_at_write the new stream begins at the
  // current write position.
  void (*output_set_pending)(const PendingTrackFormat& format, bool boundary_at_write);
  // Called outside every lock: the format of the next stream is known.
  void (*output_format_ready)();
  // Wakes the engine control thread.
  void (*engine_wake)();
  // A decoder was chosen for a new stream: the output waits for its format
  // before it opens the device (may be null).
  void (*output_new_stream)();
  // DoP permitted by the settings, and the device's answer for a DoP carrier
  // rate (1, 0, or -1 unknown). Null: not permitted, unknown.
  bool (*output_dop_permitted)();
  int (*output_takes_dop)(uint32_t rate);
  // The word length the device would be opened with at a rate for a source of
  // that many bits; 0 when none is known (may be null).
  uint32_t (*output_bits_at_rate)(uint32_t rate, uint32_t source_bits);
  // The output ring itself, for the gapless joins of upsampled tracks, which
  // go back over a tail already written (may be null: no joins).
  RingBuffer* (*output_ring)();
};

// The engine's binding of the ports (decoder_ports.cpp).
const DecoderPorts* dec_engine_ports();
// Replaces the ports; nullptr returns to the engine's. Set before dec_init.
void dec_set_ports(const DecoderPorts* ports);
const DecoderPorts* dec_ports();
// The engine's binding of the output writers' ports (decoder_writer_ports.cpp),
// registered when the program starts.
struct WriterPorts;
const WriterPorts* dec_writer_ports();

// Fills the registry (FLAC, PCM, DSD, MP3, Ogg Vorbis, MP4), makes the decoder
// lock and the wake event, and starts the decode thread.
void dec_init(int log_level);
// Makes the decoder with that letter current and begins a stream with the
// parameters (zeros when none); run state 1. Unknown letter: run state 0.
void dec_select(char letter, const DecoderParams* params);
bool dec_registered(char letter);
// The size of the file of the stream selected next (0 = unknown); set before dec_select.
void dec_set_stream_length(uint64_t bytes);
// Adds a row in the first free place of the registry (after dec_init, which
// refills it); false when all 8 are taken.
bool dec_register(const DecoderDescriptor* row);
// Run state 0, stream generation + 1, EQ reset requested, decode thread woken.
void dec_stop();
void dec_wake();
// Ends the decode thread (waits up to 15000 ms); true when it ended.
bool dec_shutdown();

// For the control thread.
uint32_t dec_run_state();
// Run state 1 becomes 2 (the stream has enough data); true when it did.
bool dec_start_run();
// Run state 3 or 4 becomes 0 and is returned, with whether audio was decoded;
// any other state gives 0 and changes nothing.
uint32_t dec_take_result(bool* something_decoded);
bool dec_nothing_decoded();
uint32_t dec_stream_generation();
// Letter of the current decoder, 0 when none.
char dec_current_code();
// DSD rate of the track being started (set by the DSD decoder), else 0.
uint32_t dec_dsd_rate();
// Rate the current track was started with (decode_start_track), 0 before the first.
uint32_t dec_track_rate();

// For the output sink: the decode thread waits for room in the output ring;
// dec_room_available clears the flag and wakes it.
bool dec_waiting_for_room();
void dec_room_available();

// For the output writers (decode thread only).
void dec_set_waiting_for_room(bool waiting);
// Waits for the decode thread's wake event, at most timeout_ms (negative: no limit).
void dec_wait_wake(int timeout_ms);
// Frames fed since the track's start, for the upsampler's pace.
uint64_t dec_frames_fed();

// Row registration (decoder_table.cpp and the decoders).
int decoder_table_fill(const DecoderDescriptor* rows[8]);
const DecoderDescriptor* decoder_flac();
const DecoderDescriptor* decoder_pcm();
const DecoderDescriptor* decoder_dsd();
const DecoderDescriptor* decoder_mp3();
const DecoderDescriptor* decoder_vorbis();
const DecoderDescriptor* decoder_mp4();
