#pragma once
// The decode thread's last step: writing finished stereo frames into the output
// ring (Buffer2/Buffer3), waiting for room, writing through the EQ, and
// draining the resampler at the end of a track.
//
// A write copies outside the output lock and commits only when nothing changed
// meanwhile: the run still goes on, the stream generation (dec_select, dec_stop)
// and the output generation (the sink emptied the ring) are the same, and the
// write position did not move. Otherwise it returns false and the decoder stops.
//
// Gapless on the plain path: the next track's frames follow the previous
// track's in the ring behind the boundary mark that decode_start_track sets;
// nothing is made again. The join records of upsampled tails stay empty until
// the upsampler engine exists.

#include <cstdint>

#include "renderer/engine/decoders/decoder_api.h"

struct Resampler;

// Fills n frames straight into the ring (fill gets into_ring set); waits for
// room without a time limit. False when decoding stopped or the ring changed.
bool out_write_direct(uint64_t n, DecFillFn fill, void* context);
// Copies ready frames into the ring.
bool out_write_frames(const int32_t* frames, uint64_t n);
// The same through the EQ when it is active.
bool out_write_eq(const int32_t* frames, uint64_t n);
// Writes over a previous track's tail first (gapless join), then normally.
bool out_write_rejoin(const int32_t* frames, uint64_t n);

// End of a track: the resampler's (and upsampler's) tail goes out.
void resample_drain();
// Ends a track's use of the resampler and the upsampler (before the next track
// chooses its rate, and when a decode run ends).
void ups_release();

// The track's resampler, made by dec_output_rate; the writer owns it from then.
Resampler* out_resampler();
void out_set_resampler(Resampler* resampler);

// Gapless joins of upsampled tails: the slot whose tail ends at the write
// position with at least margin bytes unplayed before it, or -1.
int out_find_join_mark(uint64_t margin_bytes);
void out_clear_joins();
// After a failed track that had joined the previous one: writes the previous
// track's saved ending back. True when it did.
bool out_undo_join();
