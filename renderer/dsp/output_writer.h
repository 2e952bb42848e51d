#pragma once
// The decode thread's last step: writing finished stereo frames into the output
// ring (Buffer2/Buffer3), waiting for room, writing through the EQ, and
// draining the resampler at the end of a track.
//
// A write copies outside the output lock and commits only when nothing changed
// meanwhile: the run still goes on, the stream generation (a new stream, a stop)
// and the output generation (the sink emptied the ring) are the same, and the
// write position did not move. Otherwise it returns false and the decoder stops.
//
// Gapless on the plain path: the next track's frames follow the previous
// track's in the ring behind the boundary mark that decode_start_track sets.
// An upsampled track ends with its filter's tail (as if silence followed). When
// the next track continues at the same rate and configuration, the decoder goes
// back in the ring over that tail and makes it again from the engine state saved
// at the end of the previous track's input, now followed by the new track: the
// filters run through the boundary as through one track. Two join slots describe
// the tails still in the ring; a copy of the last tail lets a withdrawn or
// failed continuation put the previous track's ending back.
//
// The ring, its lock and the run state are reached through the writer ports
// (writer_ports.h) that the engine registers.

#include <cstdint>
#include <string>

struct Resampler;
struct RingBuffer;

// Writes count frames of the producer's block, starting with frame `first`, to
// dest. into_ring is set when dest lies inside the output ring. (A decoder's
// DecFillFn has this very type.)
using FrameFillFn = void (*)(int32_t* dest, uint64_t first, uint64_t count, void* context,
                             bool into_ring);

// Fills n frames straight into the ring (fill gets into_ring set); waits for
// room without a time limit. False when decoding stopped or the ring changed.
bool out_write_direct(uint64_t n, FrameFillFn fill, void* context);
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

// The track's resampler, made when the track's output rate is chosen; the
// writer owns it from then.
Resampler* out_resampler();
void out_set_resampler(Resampler* resampler);

// Gapless joins of upsampled tails: the slot whose tail ends at the write
// position with at least margin bytes unplayed before it, or -1.
int out_find_join_mark(uint64_t margin_bytes);
// Clears both slots, the rewrite count and any kept upsampler state.
void out_clear_joins();
// True when a slot describes a tail in the ring.
bool out_join_slot_in_use();
// At a track start with the track's state taken over from the previous track:
// under the output lock, finds the tail (a second of output rate as margin),
// restores the engine from its snapshot and records the join. *note gets the
// track-start text either way. False: the track starts by itself (the engine is
// reset and the slots cleared).
bool out_join_track(uint32_t output_rate, std::string* note);
// After out_join_track joined: the EQ goes on from the track before without a
// reload (the tail was made with the EQ as it is now, eq_on and its generation).
bool out_join_keeps_eq(bool eq_on);
// Under the output lock, after the new track's boundary is set at the end of the
// old tail: moves the write position back to the join point.
void out_join_commit();
// Position arithmetic of the output ring (wrapping).
uint8_t* out_ring_back(const RingBuffer* ring, uint8_t* at, uint64_t bytes);
void out_ring_copy(RingBuffer* ring, uint8_t* at, const uint8_t* bytes, uint64_t n);
// After a failed or withdrawn track that had joined the previous one: writes
// the previous track's saved ending back and moves the write position to its
// end. Call under the output lock. True when it did.
bool out_undo_join();
