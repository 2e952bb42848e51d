// The engine control thread: the one place where a track moves through its
// pipeline (open, head, first bytes and decoder choice, decoder start and end,
// output start, auto-pause, end of track, gapless advance, DAC unplugged, idle
// close). Each pass holds the engine lock except around opening a stream and
// delivering events.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "renderer/dsp/output_writer.h"
#include "renderer/engine/decoder.h"
#include "renderer/engine/decoder_choice.h"
#include "renderer/engine/engine_control.h"
#include "renderer/engine/engine_control_core.h"
#include "renderer/engine/engine_control_url.h"
#include "renderer/engine/stream_reader.h"
#include "renderer/output/output.h"
#include "renderer/output/sink.h"

namespace {

// Copies at most size - 1 bytes and terminates the result, so longer text is cut. The size must be
// at least 1, because size - 1 would wrap on 0, and the two buffers must not overlap.
void copy_text(char* dst, size_t size, const char* src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Time since a tick; a tick taken after `now` (later in the same pass) counts as 0.
uint64_t elapsed(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

// Reads the state under the ring lock. The value is a snapshot, so steps that may close or advance
// the stream fetch it again afterwards.
uint32_t stream_state() {
  std::lock_guard<RingLock> hold(Buffer1.lock);
  return net_stream().state;
}

// The decoder gets the URL from a buffer of its own, so that the slot it came
// from may be copied or emptied while the decoder runs.
void select_decoder(EngineCore& c, DecoderChoice choice, const char* url) {
  copy_text(c.decoderUrl, sizeof c.decoderUrl, url);
  const TrackSlot* slot = connection_slot();
  dec_set_stream_length(slot ? slot->length : 0);
  // The choice arrives by value, so pointing its URL at decoderUrl leaves the copy kept in the
  // slot or in headChoice unchanged.
  choice.params.url = c.decoderUrl;
  engine_dec().select(choice.code, &choice.params);
}

// The sink starts the new stream with the plain half-second pre-buffer.
void sink_reset_start() {
  sink_lock();
  // Counted in tenths of a second, so 5 is 0.5 s. step_output may raise it for a streaming track
  // once the decoder starts.
  sink_state()->prebufferTenths = 5;
  sink_state()->invert = 0;
  sink_unlock();
}

// The slot of the connection's track moves on to be opened again.
void reopen_connection_track(EngineCore& c) {
  // Only a flag is set here; engine_control_pass does the opening at its end, outside the engine
  // lock. The owner decides which flag, so it is read before the connection is released.
  // nextInOutput is cleared because it holds only while a stream for the next track has been
  // opened, and a successful reopen sets it again.
  if (c.connOwner == CONN_NEXT) {
    c.reopenNext = true;
    c.nextInOutput = false;
  } else {
    c.reopenCurrent = true;
  }
  connection_release();
}

// The next track becomes the current one without a gap (the output reached it).
void advance(EngineCore& c) {
  ENG_LOG(2, "now playing queued next track: %s", url_for_log(c.next.effectiveUri).c_str());
  // The copy must come before the unload, which empties the slot that the new current track is
  // taken from.
  c.current = c.next;
  slot_unload(&c.next);
  // The next track may already be decoded to its end here. Carrying that over lets step_output go
  // on to fetch the track after it.
  c.currentDecoded = c.nextDecoded;
  c.nextInOutput = c.nextDecoded = false;
  c.redirectCount[0] = c.redirectCount[1] = 0;
  c.seekBase = 0;
  // The track may still be downloading when it becomes current. Relabelling the owner makes the
  // later decoder result count for the current track rather than for the emptied next slot.
  if (c.connOwner == CONN_NEXT) c.connOwner = CONN_CURRENT;
  engine_raise(ENGINE_EVENT_ADVANCED);
}

}  // namespace

// ---- heads ------------------------------------------------------------------

void accept_head() {
  EngineCore& c = engine_core();
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    // Only a held head is released; a stream that has meanwhile reached another state keeps it.
    if (net_stream().state == NET_HEAD_HELD) net_stream().state = NET_FLOWING;
  }
  net_wake_reader();
  c.connPhase = PHASE_FIRST_BYTES;
  // Restarts the clock, so the first-bytes limit in step_first_bytes counts from the accepted head
  // and not from the opening.
  c.phaseTick = tick_ms();
  c.streamEnded = c.decoderStarted = false;
}

// Judges the answer to an opened stream. A redirect sends the slot back to be opened again, an
// error status fails the connection, and 200 or 206 records the length, selects a decoder where
// one is known and lets the body flow.
void handle_headers(const char* head) {
  EngineCore& c = engine_core();
  TrackSlot* slot = connection_slot();
  if (!slot) return;
  int owner = c.connOwner == CONN_NEXT ? 1 : 0;
  int status = status_code(head);
  char location[2048];
  // A 3xx answer without a Location is not a redirect here; it falls through to the status check
  // below and fails as an HTTP error.
  if (status >= 300 && status <= 399 && header_value(head, "Location", location, sizeof location)) {
    net_close();
    ++c.redirectCount[owner];
    std::string target;
    // The count already includes this redirect, so five are followed and the sixth leaves the
    // target empty, which fails the connection.
    if (c.redirectCount[owner] <= 5) {
      if (starts_with_ci(location, "http://") || starts_with_ci(location, "https://")) {
        target = location;
      } else if (location[0] == '/' && location[1] != '/') {
        // Joined to the scheme and host of the address it came from.
        const char* uri = slot->effectiveUri;
        const char* sep = strstr(uri, "://");
        if (sep) {
          // Finds where the host ends. With a 4-letter scheme, sep - uri is 4; adding 3 for the
          // separator and 9 for a 9-character host gives 16, so the first 16 characters are kept
          // and the new path is appended. Locations that are neither absolute nor start with a
          // single slash leave the target empty.
          size_t end = static_cast<size_t>(sep + 3 - uri) + strcspn(sep + 3, "/?");
          if (end + strlen(location) < 2048) target = std::string(uri, end) + location;
        }
      }
    }
    if (target.empty()) {
      connection_failed("redirect not followed");
      return;
    }
    ENG_LOG(2, "redirected to %s", url_for_log(target.c_str()).c_str());
    copy_text(slot->effectiveUri, sizeof slot->effectiveUri, target.c_str());
    // The flag is only ever raised here: a track already counted as streaming stays so wherever
    // the redirect leads.
    if (!slot->streaming && track_is_streaming(slot->effectiveUri)) {
      slot->streaming = true;
      ENG_LOG(2, "Streaming (the address after the redirect): Delay streaming playback applies");
    }
    // This path does not touch seekPending, and engine_control_pass asks for the seek's byte range
    // while it is set, so a redirected seek keeps its range.
    reopen_connection_track(c);
    return;
  }
  char value[128];
  if (status == 200) {
    if (header_value(head, "Content-Length", value, sizeof value)) {
      uint64_t n = strtoull(value, nullptr, 10);
      // A zero or unreadable length is ignored, and the slot keeps the length it had.
      if (n) slot->length = n;
    }
  } else if (status == 206) {
    // In a partial answer Content-Length covers only the part sent, so the full size is read after
    // the slash: "bytes 500-999/1000" gives 1000. A '*' there means the server does not know the
    // total.
    if (header_value(head, "Content-Range", value, sizeof value)) {
      const char* slash = strchr(value, '/');
      if (slash && slash[1] != '*') {
        uint64_t n = strtoull(slash + 1, nullptr, 10);
        if (n) slot->length = n;
      }
    }
  } else {
    ENG_LOG(1, "server answered %d", status);
    net_close();
    connection_failed("HTTP error");
    return;
  }
  // Cleared when absent, or the type from an earlier answer would take part in this decoder
  // choice.
  if (!header_value(head, "Content-Type", c.responseContentType, sizeof c.responseContentType))
    c.responseContentType[0] = '\0';

  if (c.seekPending && c.connOwner == CONN_CURRENT) {
    // Cleared whatever the server answered, so a later reopening of this track starts at its first
    // byte.
    c.seekPending = false;
    if (status == 206) {
      // The data begins inside the track, so its first bytes cannot identify the format. The
      // decoder remembered for the seek is used, and the saved header is put in front of the data.
      select_decoder(c, c.seekChoice, c.current.effectiveUri);
      sink_reset_start();
      if (c.seekHeaderLen && !net_set_prefix(c.seekHeader, c.seekHeaderLen))
        ENG_LOG(1, "seek: the %u-byte header is too long", c.seekHeaderLen);
      // Makes step_first_bytes skip choose_decoder, and keeps slot_take_seek_info from replacing
      // what the slot already holds.
      c.resumedAfterSeek = true;
      c.flacAlignWanted = c.seekChoice.code == 'f';
      accept_head();
      return;
    }
    ENG_LOG(1, "server ignored the seek request (answered %d) - playing from the start", status);
    // The whole track is coming, so positions count from zero again and the ordinary decoder
    // choice below applies.
    c.seekBase = 0;
  }

  DecoderChoice choice{};
  bool found;
  // Set by choose_decoder when the data contradicted the headers. Without it, the same headers
  // would suggest the same wrong decoder after the reopening.
  if (slot->decoderForced) {
    choice = slot->forcedChoice;
    found = engine_dec().registered(choice.code);
  } else {
    found = decoder_from_head(c.responseContentType, slot->contentType, slot->effectiveUri, &choice);
  }
  // Even when the headers name no decoder, the head is accepted below, so that choose_decoder can
  // judge by the data.
  c.headChoiceValid = found;
  if (found) {
    c.headChoice = choice;
    select_decoder(c, choice, slot->effectiveUri);
    sink_reset_start();
  }
  accept_head();
}

// Checks the decoder suggested by the headers against the first bytes of data. It either confirms
// that choice and moves to the decoder phase, reopens the track with the decoder the data calls
// for, or fails the connection.
void choose_decoder() {
  EngineCore& c = engine_core();
  TrackSlot* slot = connection_slot();
  if (!slot) return;
  uint8_t first[64];
  size_t n;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    // May yield fewer than 64 bytes, or none, when the stream ended early; decoder_decide is given
    // the actual count.
    n = static_cast<size_t>(std::min<uint64_t>(sizeof first, ring_readable_run(&Buffer1)));
    if (n) memcpy(first, Buffer1.read, n);
  }
  DecoderDecision d = decoder_decide(first, n, c.headChoiceValid, c.headChoice, slot->decoderForced);
  const char* said = slot->contentType;
  switch (d.verdict) {
    case DecoderVerdict::Reopen: {
      char head_letter[2] = {c.headChoiceValid ? c.headChoice.code : '-', '\0'};
      ENG_LOG(2, "content type '%s' suggested '%s', but the data is %s - reopening with decoder '%c'",
              c.responseContentType, head_letter, d.dataName, d.data.code);
      slot->decoderForced = true;
      slot->forcedChoice = d.data;
      net_close();
      reopen_connection_track(c);
      return;
    }
    case DecoderVerdict::NotBuiltIn:
      ENG_LOG(1, "data is %s, but decoder '%c' is not built in", d.dataName, d.data.code);
      net_close();
      connection_failed("unsupported format");
      return;
    case DecoderVerdict::NoDecoder:
      ENG_LOG(1, "no decoder for content type '%s' (control point said '%s')", c.responseContentType, said);
      net_close();
      connection_failed("unsupported format");
      return;
    // The decoder already selected in handle_headers stays in place, so nothing is selected again
    // here.
    case DecoderVerdict::HeadStands:
      break;
  }
  ENG_LOG(2, "content type '%s', data %s -> decoder '%c'", c.responseContentType,
          d.dataFound ? d.dataName : "not recognised", c.headChoice.code);
  slot->codecLetter = c.headChoice.code;
  slot->oggFlac = c.headChoice.params.oggFlac != 0;
  copy_text(slot->codecName, sizeof slot->codecName,
            decoder_codec_name(c.headChoice, d.dataFound ? d.dataName : nullptr, c.responseContentType,
                               slot->contentType, slot->effectiveUri));
  // step_decoder runs later in the same pass, so the decoder can start without waiting for another
  // wake-up.
  c.connPhase = PHASE_DECODER;
  c.phaseTick = tick_ms();
  c.decoderStarted = false;
}

void slot_take_seek_info(TrackSlot* slot) {
  EngineCore& c = engine_core();
  // After a seek the decoder has seen only part of the track, so the slot keeps its earlier
  // details. A zero codec letter means no decoder has been confirmed yet.
  if (c.resumedAfterSeek || !slot->codecLetter) return;
  bool present = engine_dec().copySeekInfo(slot->codecLetter, slot);
  switch (slot->codecLetter) {
    case 'f': slot->seekPresent[SEEK_FLAC] = present; break;
    case 'p': slot->seekPresent[SEEK_PCM] = present; break;
    case 'd': slot->seekPresent[SEEK_DSD] = present; break;
    case 'a': {
      slot->seekPresent[SEEK_MP4] = present;
      const char* name = engine_dec().mp4CodecName();
      if (name && *name) copy_text(slot->codecName, sizeof slot->codecName, name);
      break;
    }
    default: break;
  }
}

// ---- steps --------------------------------------------------------------------

uint32_t step_connection(uint64_t now) {
  // Takes in what the stream reader has done since the last pass and returns the stream state for
  // the following steps. It enforces the head time limit as well.
  EngineCore& c = engine_core();
  uint32_t st, code;
  uint64_t stored;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    NetStream& s = net_stream();
    st = s.state;
    code = s.code;
    stored = s.bytes_stored;
    // Turning the ended state into idle under the same lock means one end is handled once.
    if (st == NET_ENDED) s.state = NET_IDLE;
  }
  if (st == NET_ENDED) {
    if (code != NET_COMPLETE)
      ENG_LOG(1, "stream closed unexpectedly (code %d) after %" PRIu64 " bytes", static_cast<int>(code), stored);
    if (c.connPhase == PHASE_FIRST_BYTES || c.connPhase == PHASE_DECODER) {
      // The phase stays as it is, since bytes left in the ring still have to be identified and
      // decoded.
      c.streamEnded = true;
      // What arrived still plays, but the track then ends in an error, not as
      // if it had played to its end.
      TrackSlot* slot = connection_slot();
      if (slot && code != NET_COMPLETE) slot->cutShort = true;
    }
    if (c.connPhase == PHASE_HEAD) {
      // Ended before its head: no need to wait out the time limit.
      net_close();
      connection_failed("no response from server");
    }
    return NET_IDLE;
  }
  if (c.connPhase == PHASE_HEAD && st == NET_HEAD_HELD) {
    char head[kNetHeadBytes];
    {
      std::lock_guard<RingLock> hold(Buffer1.lock);
      // One byte is left for the terminator. Working from a copy frees the ring lock before
      // handle_headers, which takes it itself.
      size_t n = std::min<size_t>(net_stream().head_len, kNetHeadBytes - 1);
      memcpy(head, net_stream().head, n);
      head[n] = '\0';
    }
    handle_headers(head);
    return stream_state();
  }
  if (c.connPhase == PHASE_HEAD) {
    // Waiting goes on only while the stream is opened or reading its head, and within the limit.
    // Any other state cannot lead to a head, so it fails at once.
    if ((st == NET_OPENED || st == NET_READING_HEAD) && elapsed(now, c.phaseTick) <= engine_limits().headMs) return st;
    net_close();
    connection_failed("no response from server");
    return NET_IDLE;
  }
  return st;
}

// Waits until there is enough data to judge or align, then moves the connection on to the decoder
// phase. In other phases it passes the state through.
uint32_t step_first_bytes(uint64_t now, uint32_t s) {
  EngineCore& c = engine_core();
  if (c.connPhase != PHASE_FIRST_BYTES) return s;
  uint64_t unread;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    unread = ring_used_bytes(&Buffer1);
  }
  if (c.resumedAfterSeek) {
    // Aligning to a FLAC frame waits for 65536 unread bytes while the stream can still deliver
    // them. Once it has ended, whatever arrived is used.
    if (c.flacAlignWanted && !c.streamEnded && s > NET_ENDED && unread < 65536) {
      if (elapsed(now, c.phaseTick) <= engine_limits().firstBytesMs) {
        net_wake_when(65536);
        return s;
      }
      net_close();
      fail_current("no data from server after seek");
      return NET_IDLE;
    }
    if (c.flacAlignWanted) align_flac_stream(c.current.seekPresent[SEEK_FLAC] ? c.current.flac.channels : 0);
    c.flacAlignWanted = false;
    c.connPhase = PHASE_DECODER;
    c.phaseTick = now;
    c.decoderStarted = false;
    return s;
  }
  // Decides on 64 bytes, or on less when no more can come. This is tested before the time limit,
  // so data that arrived late is still used.
  if (c.streamEnded || s < NET_HEAD_HELD || unread >= 64) {
    choose_decoder();
    return stream_state();
  }
  if (elapsed(now, c.phaseTick) > engine_limits().firstBytesMs) {
    net_close();
    connection_failed("no data from server");
    return NET_IDLE;
  }
  net_wake_when(64);
  return s;
}

// Starts the selected decoder or collects the result of a finished one. It returns false only when
// the current track failed with nothing decoded, and the caller then skips step_output for this
// pass.
bool step_decoder(uint32_t* s, bool* started_this_pass, uint32_t* run_state) {
  EngineCore& c = engine_core();
  const EngineDecoderOps& dec = engine_dec();
  *started_this_pass = false;
  // Live settings are held back while the decoder runs and applied in the first pass that finds it
  // not running.
  if (c.applyLivePending && dec.runState() != DEC_RUNNING) {
    apply_live_now(c.settings);
    c.applyLivePending = false;
  }
  bool finished = false;
  bool something_decoded = false;
  uint32_t rs = dec.runState();
  if (c.connPhase == PHASE_DECODER && !c.decoderStarted && rs == DEC_SELECTED) {
    if (*s == NET_READY || c.streamEnded || *s <= NET_ENDED) {
      // A refused start leaves decoderStarted false, so a later pass tries again.
      if (dec.startRun()) {
        rs = DEC_RUNNING;
        c.decoderStarted = true;
        *started_this_pass = true;
      }
    }
  } else if (rs == DEC_FINISHED || rs == DEC_FAILED) {
    bool decoded = false;
    uint32_t result = dec.takeResult(&decoded);
    if (result == DEC_FINISHED || result == DEC_FAILED) {
      if (result == DEC_FAILED) ENG_LOG(1, "decoder reported an error");
      finished = true;
      something_decoded = decoded;
    }
    // Read again because collecting the result may have changed it; step_output relies on DEC_IDLE
    // to detect the end of the track.
    rs = dec.runState();
  }
  TrackSlot* slot = connection_slot();
  if (slot && !c.resumedAfterSeek && slot->codecLetter == 'a') {
    const char* name = dec.mp4CodecName();
    if (name && *name) copy_text(slot->codecName, sizeof slot->codecName, name);
  }
  *run_state = rs;
  if (*started_this_pass) dec.wake();
  if (!finished) return true;
  if (*s == NET_READY) {
    net_close();
    *s = NET_IDLE;
  }
  if (c.connOwner == CONN_CURRENT) {
    // The details are copied before the connection is released, while the slot and its decoder
    // still belong together.
    slot_take_seek_info(&c.current);
    connection_release();
    // What matters is whether any audio came out, not whether the decoder reported an error: a
    // track that broke off midway still plays what it produced.
    if (!something_decoded) {
      fail_current("nothing decoded");
      return false;
    }
    c.currentDecoded = true;
    return true;
  }
  if (c.connOwner == CONN_NEXT) {
    slot_take_seek_info(&c.next);
    connection_release();
    // A next track that yields nothing is only dropped, so the current track plays on undisturbed.
    if (something_decoded)
      c.nextDecoded = true;
    else
      drop_next("nothing decoded");
    return true;
  }
  connection_release();
  return true;
}

void check_track_started() {
  EngineCore& c = engine_core();
  bool started;
  bool auto_pause;
  uint32_t frames_at_start;
  sink_lock();
  SinkState* ss = sink_state();
  started = ss->trackStarted != 0;
  // Read and cleared under one sink lock, so each start reported by the sink is acted on once.
  ss->trackStarted = 0;
  auto_pause = ss->autoPause != 0;
  frames_at_start = ss->framesAtStart;
  if (started) engine_snapshot_sink_locked();
  sink_unlock();
  if (!started) return;
  ENG_LOG(2, "track start sample rate: %u%s", c.sink.rate, c.sink.dop ? " (DoP)" : "");
  if (c.sink.bits) ENG_LOG(2, "track start bit depth: %u", c.sink.bits);
  // The first start belongs to the current track. A further one while the next track is in the
  // output means playback has crossed into it, so the tracks are advanced.
  if (!c.trackStarted) {
    c.trackStarted = true;
    if (c.current.loaded && !is_file_url(c.current.effectiveUri)) {
      uint64_t now = tick_ms();
      // Frames divided by rate give seconds: 22050 frames at 44100 Hz are 0.5 s. An unknown rate
      // gives 0 instead of a division by zero.
      double buffered = c.sink.rate ? static_cast<double>(frames_at_start) / c.sink.rate : 0.0;
      double waited = now > c.openTick ? static_cast<double>(now - c.openTick) / 1000.0 : 0.0;
      ENG_LOG(2, "stream: %s; started with %.1f s buffered after %.1f s",
              c.current.streaming ? "Streaming" : "from the local network", buffered, waited);
    }
    // During an auto-pause the state stays at starting; step_output moves it to playing when the
    // pause is over.
    if (c.state == ENGINE_STATE_STARTING && !auto_pause) engine_set_state(ENGINE_STATE_PLAYING);
  } else if (c.nextInOutput) {
    advance(c);
  }
}

void step_output(uint64_t now, uint32_t s, bool started_this_pass, uint32_t run_state, uint32_t* wait_ms) {
  EngineCore& c = engine_core();
  TrackSlot* slot = c.connOwner == CONN_NEXT ? &c.next : &c.current;
  bool streaming = slot->streaming;
  // Converts seconds to tenths with a floor of half a second: a delay of 3 s gives 30, and 0 gives
  // 5.
  uint32_t prebuffer = std::max<uint32_t>(c.streamingDelaySec * 10, 5);
  check_track_started();

  bool began, over, unplugged, track_ended = false, sink_idle;
  uint64_t idle_since;
  uint32_t idle_timeout, refill;
  sink_lock();
  SinkState* ss = sink_state();
  if (started_this_pass) {
    ss->stillDownloading = is_file_url(slot->effectiveUri) ? 0 : 1;
    // Only an idle or closed sink begins to pre-buffer. When a gapless next track starts decoding,
    // the sink is already running and must not be stopped for it.
    if (c.state != ENGINE_STATE_PAUSED && (ss->state == SINK_IDLE || ss->state == SINK_CLOSED)) {
      c.openTick = now;
      ss->prebufferTenths = streaming ? prebuffer : 5;
      int32_t was = ss->state;
      ss->state = SINK_PREBUFFER;
      if (was == SINK_CLOSED) {
        ENG_LOG(2, "sink leaves the closed state (%s -> %d): render thread woken", "start of decode", SINK_PREBUFFER);
        out_wake();
      }
    }
  }
  // Tracks that are not streaming refill 50 tenths, or 5 s, after running dry.
  ss->refillTenths = streaming ? prebuffer : 50;
  refill = ss->refillTenths;
  began = ss->autoPauseBegan != 0;
  over = ss->autoPauseOver != 0;
  ss->autoPauseBegan = ss->autoPauseOver = 0;
  // An empty ring alone could be a dropout. The track has ended only if the stream, decoder and
  // connection phase are also idle and no reopening is pending, since a pending one will bring
  // more data.
  if (ss->state == SINK_RUNNING && ring_used_bytes(sink_ring()) == 0 && s <= NET_ENDED && run_state == DEC_IDLE &&
      c.connPhase == PHASE_NONE && !c.reopenCurrent && !c.reopenNext) {
    track_ended = true;
    ss->state = SINK_IDLE;
    ss->idleSince = now;
  }
  if (ss->state == SINK_IDLE && c.state == ENGINE_STATE_STOPPED && elapsed(now, ss->idleSince) > ss->idleTimeoutMs)
    ss->state = SINK_CLOSED;
  unplugged = ss->dacUnplugged != 0;
  ss->dacUnplugged = 0;
  const uint32_t refused_rate = ss->formatRefusedRate, refused_bits = ss->formatRefusedBits;
  ss->formatRefusedRate = ss->formatRefusedBits = 0;
  engine_snapshot_sink_locked();
  sink_idle = ss->state == SINK_IDLE;
  idle_since = ss->idleSince;
  idle_timeout = ss->idleTimeoutMs;
  sink_unlock();
  if (c.sink.openedRate != c.lastOpenedRate || c.sink.openedValidBits != c.lastOpenedBits) {
    c.lastOpenedRate = c.sink.openedRate;
    c.lastOpenedBits = c.sink.openedValidBits;
    engine_raise(ENGINE_EVENT_FORMAT);
  }

  if (began) {
    // Zero stands for no auto-pause, so a tick of 0 is stored as 1.
    c.autoPauseTick = now ? now : 1;
    if (c.state == ENGINE_STATE_PLAYING) engine_set_state(ENGINE_STATE_STARTING);
    ENG_LOG(1,
            "auto-pause: the buffer ran dry while the track was still downloading - playing again once %.1f s is "
            "buffered%s",
            refill / 10.0, streaming ? " (Delay streaming playback)" : "");
  }
  if (over) {
    double paused = c.autoPauseTick && now > c.autoPauseTick ? (now - c.autoPauseTick) / 1000.0 : 0.0;
    ENG_LOG(1, "auto-pause over after %.1f s - playing again", paused);
    c.autoPauseTick = 0;
    if (c.state == ENGINE_STATE_STARTING && c.trackStarted) engine_set_state(ENGINE_STATE_PLAYING);
  }
  // One outcome is handled per pass, in this order: device problems come before the end of the
  // track, and an incomplete track ends as a failure rather than as a normal end.
  if (unplugged && c.state != ENGINE_STATE_STOPPED) {
    fail_current("DAC unplugged");
  } else if (refused_rate && c.state != ENGINE_STATE_STOPPED) {
    const std::string why = "the output device does not take " + std::to_string(refused_rate) + " Hz" +
                            (refused_bits ? ", " + std::to_string(refused_bits) + "-bit" : std::string()) +
                            ", and no resampler can bridge it";
    fail_current(why.c_str());
  } else if (track_ended && c.current.cutShort) {
    fail_current("the stream ended before the whole track arrived");
  } else if (track_ended) {
    ENG_LOG(2, "end of track");
    // The next track was loaded but never reached the output, so it cannot follow without a gap.
    // The pipeline is reset and the track is opened afresh as the current one.
    if (c.next.loaded && !c.nextInOutput) {
      engine_reset_pipeline();
      c.current = c.next;
      slot_unload(&c.next);
      c.seekBase = 0;
      c.reopenCurrent = true;
      engine_set_state(ENGINE_STATE_STARTING);
      engine_raise(ENGINE_EVENT_ADVANCED);
    } else {
      c.trackStarted = false;
      c.currentDecoded = false;
      c.seekBase = 0;
      engine_set_state(ENGINE_STATE_STOPPED);
    }
  } else if (c.next.loaded && !c.nextInOutput && !c.reopenNext && c.trackStarted && c.currentDecoded &&
             !c.current.cutShort && c.connOwner == CONN_NONE &&
             (c.state == ENGINE_STATE_PLAYING || c.state == ENGINE_STATE_PAUSED)) {
    // Gapless: the next track is fetched now and decoded behind this one.
    c.reopenNext = true;
  }
  if (sink_idle && c.state == ENGINE_STATE_STOPPED) {
    uint64_t idle = now > idle_since ? now - idle_since : 0;
    // The extra millisecond matches the strict comparison that closes the sink: with a timeout of
    // 60000 and 20000 already idle, the wait is 40001, so the next pass finds the limit exceeded.
    uint64_t left = idle > idle_timeout ? 0 : idle_timeout - idle + 1;
    *wait_ms = static_cast<uint32_t>(std::min<uint64_t>(*wait_ms, left));
  }
}

// ---- the thread -------------------------------------------------------------

uint32_t engine_control_pass() {
  EngineCore& c = engine_core();
  uint32_t wait;
  std::string open_uri;
  uint64_t first = 0, last = 0;
  uint32_t open_owner = CONN_NONE;
  uint32_t generation;
  {
    std::lock_guard<std::recursive_mutex> hold(engine_lock());
    uint64_t now = tick_ms();
    uint32_t w = WakeEvent::kForever;
    // The order matters: each step works on the state left by the one before, so a stream can go
    // from head to started decoder in a single pass.
    uint32_t s = step_first_bytes(now, step_connection(now));
    bool started = false;
    uint32_t rs = 0;
    if (step_decoder(&s, &started, &rs)) step_output(now, s, started, rs, &w);
    wait = w;
    if (c.connPhase == PHASE_HEAD || c.connPhase == PHASE_FIRST_BYTES) {
      // The limits are tested with a strict comparison, hence the extra millisecond. With a limit
      // of 5000 and 2000 passed, the thread sleeps at most 3001 ms.
      uint64_t limit = (c.connPhase == PHASE_HEAD ? engine_limits().headMs : engine_limits().firstBytesMs) + 1;
      uint64_t passed = now > c.phaseTick ? now - c.phaseTick : 0;
      wait = static_cast<uint32_t>(std::min<uint64_t>(wait, passed >= limit ? 0 : limit - passed));
    }
    // One stream is opened per pass and the current track goes first; a pending request for the
    // next track keeps its flag for a later pass.
    if (c.reopenCurrent && c.current.loaded) {
      c.reopenCurrent = false;
      open_uri = c.current.effectiveUri;
      if (c.seekPending) {
        first = c.seekFirstByte;
        last = c.seekLastByte;
      }
      open_owner = CONN_CURRENT;
    } else if (c.reopenNext && c.next.loaded) {
      c.reopenNext = false;
      open_uri = c.next.effectiveUri;
      open_owner = CONN_NEXT;
    }
    // Remembered so that a pipeline reset made while the lock is free can be recognised after the
    // opening.
    generation = c.pipelineGeneration;
  }
  engine_deliver_events();
  if (open_owner == CONN_NONE) return wait;

  bool ok = open_stream(open_uri.c_str(), first, last);
  {
    std::lock_guard<std::recursive_mutex> hold(engine_lock());
    if (generation == c.pipelineGeneration) {
      if (ok) {
        // The owner is set only after the opening succeeded and the generation still matches, so a
        // reset track never gains a connection.
        c.connOwner = open_owner;
        (open_owner == CONN_CURRENT ? c.current : c.next).cutShort = false;
        c.connPhase = PHASE_HEAD;
        c.phaseTick = tick_ms();
        c.streamEnded = c.decoderStarted = false;
        c.headChoiceValid = false;
        c.resumedAfterSeek = c.flacAlignWanted = false;
        if (open_owner == CONN_NEXT) c.nextInOutput = true;
      } else if (open_owner == CONN_NEXT) {
        drop_next("unable to open");
      } else {
        fail_current("unable to open");
      }
    } else if (ok) {
      // A request reset the pipeline while the stream was being opened.
      net_close();
      ring_reset(&Buffer1);
    }
  }
  engine_deliver_events();
  // Asks for another pass at once, to act on the opened stream or on the failure.
  return 0;
}

void engine_control_thread() {
  EngineCore& c = engine_core();
  uint32_t wait = 0;
  while (c.running) {
    c.wake.wait(wait);
    // Checked again after the wait, because the wake-up may have been the request to stop.
    if (!c.running) break;
    wait = engine_control_pass();
  }
  c.controlEnded.set();
}
