/*
 * Plays AAC and ALAC out of MP4 files, and bare ADTS AAC, as a step machine that does a bounded
 * piece of work per mp4_decode call. mp4_begin only records the parameters and raises a flag; the
 * next mp4_decode call resets the run and picks the first step. For MP4, the box step reads the
 * index and hands over to the table or fragment step at each audio box, and their packets go
 * through decode_packet and emit to the output. Parsed sample tables live in a small cache that
 * outlasts the run, so mp4_seek_lookup can turn a time into a byte and a sample, and a later
 * mp4_begin can start there by table id.
 */
#include "renderer/engine/decoders/mp4.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/curl_api.h"
#include "renderer/engine/decoders/aac.h"
#include "renderer/engine/decoders/alac.h"
#include "renderer/engine/decoders/mp3.h"
#include "renderer/engine/decoders/mp4_index.h"
#include "renderer/engine/local_file.h"
#include "renderer/engine/stream_reader.h"

namespace {

// Stands for "no limit" in frame counts and for "no known end" in mdatEnd.
constexpr uint64_t kAll = ~uint64_t(0);
constexpr uint64_t kMaxIndex = 0x4000000;  // 64 MiB
constexpr size_t kFragmentEntries = 65536;
// Twice the refill threshold in step_adts. An ADTS frame length has 13 bits, so the longest frame
// (8191 bytes) fits whole.
constexpr size_t kAdtsBytes = 16384;
// Sample sizes come from the file; this bounds what play_sample will allocate for one of them.
constexpr uint32_t kMaxPacket = 1 << 24;

// ---- sample-table cache ----

struct CacheSlot {
  uint32_t id = 0;  // 0 = free
  // Value of g_stamp when the slot was filled or last used to start a seek; the smallest one is
  // evicted first.
  uint32_t stamp = 0;
  Mp4Track track;
  uint64_t audioEnd = 0;  // one past the last sample's bytes, in whichever box
  // 0 until open_codec has run for this track; mp4_seek_lookup refuses the slot until then.
  uint32_t outputRate = 0;
  // In frames at outputRate, not in media timescale units; validFrames likewise.
  uint64_t startSkip = 0;
  uint64_t validFrames = 0;  // 0 = all
};

CacheSlot g_cache[6];
// Shared for look-ups, exclusive for filling a slot and for writing its rate and trims.
std::shared_mutex g_cache_lock;
uint32_t g_next_id = 1;
std::atomic<uint32_t> g_stamp{0};

// The caller holds g_cache_lock. Id 0 is refused up front because it would match a free slot.
CacheSlot* find_slot(uint32_t id) {
  if (id == 0) return nullptr;
  for (CacheSlot& s : g_cache)
    if (s.id == id) return &s;
  return nullptr;
}

// Moves the track's tables into the cache (least recently used slot); its id.
uint32_t store_track(Mp4Track* track) {
  std::unique_lock<std::shared_mutex> hold(g_cache_lock);
  CacheSlot* slot = &g_cache[0];
  for (CacheSlot& s : g_cache) {
    if (s.id == 0) {
      slot = &s;
      break;
    }
    // Without a free slot, the one with the oldest stamp is reused and its id stops being found.
    if (s.stamp < slot->stamp) slot = &s;
  }
  free_sample_tables(&slot->track);
  slot->track = std::move(*track);
  *track = Mp4Track{};
  slot->id = g_next_id;
  // Wraps from 0xFFFFFFFF to 1, since 0 marks a free slot.
  g_next_id = g_next_id == 0xFFFFFFFFu ? 1 : g_next_id + 1;
  slot->stamp = ++g_stamp;
  // Takes the maximum over all samples, so the table need not be in file order.
  slot->audioEnd = 0;
  for (uint32_t i = 0; i < slot->track.sampleCount; ++i)
    slot->audioEnd = std::max(slot->audioEnd, slot->track.offsets[i] + slot->track.sizes[i]);
  slot->outputRate = 0;
  slot->startSkip = slot->validFrames = 0;
  return slot->id;
}

// ---- decoder state ----

enum Step { STEP_BOX = 0, STEP_TABLE = 1, STEP_FRAGMENT = 2, STEP_ADTS = 3, STEP_FINISH = 4 };

struct Mp4State {
  int step = STEP_BOX;
  // File offset of the next unread stream byte. The box, table and fragment steps depend on it
  // matching the stream; the ADTS step doesn't keep it.
  uint64_t position = 0;
  // Set by emit with the first frames written. It decides whether the end of the run is reported
  // as ENDED or as FAILED.
  bool started = false;
  bool stopped = false;
  uint32_t tableId = 0;
  uint32_t codec = MP4_CODEC_NONE;
  AlacDecoder* alac = nullptr;
  AacDecoder* aac = nullptr;
  uint32_t outputRate = 0;
  uint32_t bits = 0;
  // Output frames still to be dropped before anything is written.
  uint64_t skip = 0;
  uint64_t framesLeft = kAll;
  // Next sample to play, counted over the whole table and kept across audio boxes.
  uint32_t sampleIndex = 0;
  // End of the current audio box. After a seek it is kAll, so step_table doesn't go back to
  // reading boxes.
  uint64_t mdatEnd = 0;
  bool indexSeen = false;
  bool indexFragmented = false;
  Mp4Track fragTrack;
  std::vector<Mp4FragmentSample> fragments;
  size_t fragCount = 0, fragIndex = 0;
  std::vector<uint8_t> packet;
  std::vector<int32_t> alacOut;
  uint32_t choiceTable = 0, choiceFirst = 0;
  bool choiceAdts = false;
  std::string url;
  uint8_t adts[kAdtsBytes];
  size_t adtsCount = 0;
  bool adtsEnd = false;
  bool id3Tested = false;
  bool codecLogged = false;
};

Mp4State g;
// Raised by mp4_begin and consumed by mp4_decode, so codecs are closed and opened only within
// decode calls.
std::atomic<bool> g_reset_wanted{false};
DecoderParams g_pending{};
std::string g_pending_url;
Mp4SeekInfo g_info;
char g_codec_name[8] = {};

void close_codecs() {
  alac_free(g.alac);
  g.alac = nullptr;
  aac_close(g.aac);
  g.aac = nullptr;
}

// Ends the run for good: mp4_decode does no more steps until the next reset. A null reason ends it
// without a log line.
int stop(const char* reason) {
  if (reason && dec_running()) DEC_LOG(1, "MP4/AAC: %s", reason);
  g.stopped = true;
  return g.started ? DEC_STEP_ENDED : DEC_STEP_FAILED;
}

// A failure while the run was stopped is no failure of the track.
int stop_or_again(const char* reason) { return dec_running() ? stop(reason) : DEC_STEP_AGAIN; }

// Reads all n bytes or fails; position moves only on success.
bool read_exact(void* dest, uint64_t n) {
  if (!dec_read_exact(dest, n)) return false;
  g.position += n;
  return true;
}

// Moves forward only. A target at or behind the current position succeeds without moving, so a
// caller that needs the exact offset must test for that first, as play_sample does.
bool skip_to(uint64_t offset) {
  if (offset <= g.position) return true;
  if (!dec_skip(offset - g.position)) return false;
  g.position = offset;
  return true;
}

// Frames are interleaved pairs, hence 2 * drop. With skip at 1000 and 1024 frames coming in,
// reading starts at element 2000 and 24 frames are written.
void emit(const int32_t* frames, uint64_t n) {
  uint64_t drop = std::min(g.skip, n);
  g.skip -= drop;
  frames += 2 * drop;
  n -= drop;
  // Applied after the skip, so dropped frames don't count against the track's valid length.
  if (g.framesLeft != kAll) {
    n = std::min(n, g.framesLeft);
    g.framesLeft -= n;
  }
  if (n == 0) return;
  // The track is announced only once there is a frame to write; a stream whose output is all
  // trimmed away never counts as started.
  if (!g.started) {
    decode_start_track(g.outputRate, g.bits, false);
    g.started = true;
  }
  dec_write(frames, n);
}

// Fetches what the AAC decoder still holds at the end. It goes through emit, so the trims apply to
// it as well.
void drain() {
  if (!g.aac || !dec_running()) return;
  const int32_t* f = nullptr;
  long n = aac_drain(g.aac, &f);
  if (n > 0) emit(f, uint64_t(n));
}

// False ends the run. An AAC error does that, while a damaged ALAC packet is logged and dropped
// and playback goes on.
bool decode_packet(size_t n, uint64_t limit) {
  if (g.codec == MP4_CODEC_AAC) {
    const int32_t* f = nullptr;
    long k = aac_decode(g.aac, g.packet.data(), n, &f);
    if (k < 0) return false;
    emit(f, uint64_t(k));
    return true;
  }
  long k = alac_decode_packet(g.alac, g.packet.data(), n, g.alacOut.data());
  if (k < 0) {
    DEC_LOG(1, "ALAC: damaged frame skipped");
    return true;
  }
  // Cuts a packet to the duration its table gives: 4096 decoded frames with a limit of 1000 yield
  // 1000. AAC output isn't cut here.
  emit(g.alacOut.data(), limit == kAll ? uint64_t(k) : std::min<uint64_t>(uint64_t(k), limit));
  return true;
}

// Opens the codec for a cached track, sets the trims for a start at sample k.
bool open_codec(CacheSlot* slot, uint32_t k) {
  const Mp4Track& t = slot->track;
  if (t.codec == MP4_CODEC_ALAC) {
    AlacConfig c{};
    if (!alac_parse_cookie(t.setup, size_t(t.setupLength), &c)) {
      DEC_LOG(1, "ALAC: unusable decoder configuration");
      return false;
    }
    g.alac = alac_create(c);
    if (!g.alac) {
      DEC_LOG(1, "ALAC: unusable decoder configuration");
      return false;
    }
    g.alacOut.resize(2 * size_t(c.frameLength));
    g.outputRate = c.sampleRate ? c.sampleRate : t.mediaTimescale;
    g.bits = c.bitDepth;
    g.codec = MP4_CODEC_ALAC;
    if (!g.codecLogged) DEC_LOG(2, "ALAC: %u Hz, %u bits, %u channel(s)", g.outputRate, g.bits, unsigned(c.channels));
  } else {
    Mp4Asc asc{};
    if (!parse_asc(t.setup, size_t(t.setupLength), &asc)) {
      DEC_LOG(1, "AAC: unusable AudioSpecificConfig");
      return false;
    }
    // Channel configuration 0 means the config names no layout, so the sample entry's channel
    // count is used.
    uint32_t ch = asc.channelConfig ? asc.channelConfig : t.entryChannels;
    const char* reason = nullptr;
    g.aac = aac_open(t.setup, size_t(t.setupLength), asc.rate, ch, &reason);
    if (!g.aac) {
      DEC_LOG(1, "AAC: %s", reason);
      return false;
    }
    // This can differ from the configured rate, so trims, limits and durations below are all
    // computed with the decoder's output rate.
    g.outputRate = aac_output_rate(g.aac);
    g.bits = 0;
    g.codec = MP4_CODEC_AAC;
    if (!g.codecLogged)
      DEC_LOG(2, "AAC: object type %u, %u Hz (decoder output %u Hz), %u channel(s)", asc.objectType, asc.rate,
              g.outputRate, ch);
  }
  g.codecLogged = true;
  const uint64_t rate = g.outputRate, ts = t.mediaTimescale;
  uint64_t start_skip = 0, valid = 0;
  {
    // Exclusive, because mp4_seek_lookup reads these fields under the shared lock.
    std::unique_lock<std::shared_mutex> hold(g_cache_lock);
    slot->outputRate = g.outputRate;
    // The iTunSMPB values take precedence over an edit list and are used as frame counts without
    // conversion.
    if (t.codec == MP4_CODEC_AAC && t.itunsmpbPresent) {
      start_skip = t.encoderDelay;
      valid = t.sourceSamples;
    } else if (t.editPresent) {
      // Start and length use different clocks. At 44100 Hz output, a media time of 1024 in a 22050
      // timescale gives 2048 frames; a duration of 5000 in a movie timescale of 1000 gives 220500.
      start_skip = t.editMediaTime > 0 && ts ? uint64_t(t.editMediaTime) * rate / ts : 0;
      valid = t.movieTimescale ? t.editDuration * rate / t.movieTimescale : 0;
    }
    slot->startSkip = start_skip;
    slot->validFrames = valid;
  }
  // Frames before sample k, and the AAC pre-roll packet before it.
  uint64_t units = 0;
  uint32_t left = k;
  uint32_t last_delta = 0;
  for (const Mp4SttsEntry& e : t.stts) {
    uint32_t take = std::min(left, e.count);
    units += uint64_t(take) * e.delta;
    left -= take;
    last_delta = e.delta;
    if (left == 0) break;
  }
  // If the time table covers fewer than k samples, the rest are counted with the last entry's
  // duration.
  units += uint64_t(left) * last_delta;
  uint64_t f = ts ? units * rate / ts : 0;
  uint64_t gpre = 0;
  // For AAC, mp4_seek_lookup returns the packet before the wanted one to warm up the decoder. Its
  // length in output frames is worked out here so that its sound can be dropped.
  if (t.codec == MP4_CODEC_AAC && k > 0) {
    uint32_t idx = k, d = last_delta;
    for (const Mp4SttsEntry& e : t.stts) {
      if (idx < e.count) {
        d = e.delta;
        break;
      }
      idx -= e.count;
    }
    gpre = ts ? uint64_t(d) * rate / ts : 0;
  }
  // Drops the pre-roll, or the rest of the encoder delay if that reaches further. With a delay of
  // 2112 and 1024-frame packets, k = 0 skips 2112, k = 1 skips 2112 - 1024 = 1088, and k = 3 skips
  // just the pre-roll, 1024.
  g.skip = f + gpre < start_skip ? start_skip - f : gpre;
  if (valid) {
    // Audible frames before the starting point. In the same example k = 3 gives 4096 - 2112 =
    // 1984, so 100000 valid frames leave 98016.
    uint64_t gone = f + gpre > start_skip ? f + gpre - start_skip : 0;
    g.framesLeft = valid > gone ? valid - gone : 0;
  } else {
    g.framesLeft = kAll;
  }
  Mp4SeekInfo info{};
  info.present = 1;
  info.tableId = slot->id;
  info.outputRate = g.outputRate;
  info.bits = g.bits;
  snprintf(info.codec, sizeof info.codec, "%s", g.codec == MP4_CODEC_ALAC ? "ALAC" : "AAC");
  // Prefers the trimmed length, falls back to the media duration, and caps at the 32-bit maximum;
  // 0 means unknown.
  info.durationMs = valid && rate ? uint32_t(std::min<uint64_t>(valid * 1000 / rate, UINT32_MAX))
                    : ts          ? uint32_t(std::min<uint64_t>(t.mediaDuration * 1000 / ts, UINT32_MAX))
                                  : 0;
  dec_copy_locked(&g_info, &info, sizeof info);
  char name[8];
  snprintf(name, sizeof name, "%s", info.codec);
  dec_copy_locked(g_codec_name, name, sizeof name);
  return true;
}

// ---- range requests for an index behind the audio ----

struct Sink {
  uint8_t* dest;
  uint64_t want, got;
};

// Any return value other than the bytes offered makes curl abort. If 16 bytes are wanted and 100
// arrive, 16 are stored and 0 is returned; http_range then accepts the resulting write error.
size_t curl_write(char* p, size_t size, size_t n, void* c) {
  Sink* s = static_cast<Sink*>(c);
  size_t bytes = size * n;
  size_t k = size_t(std::min<uint64_t>(bytes, s->want - s->got));
  memcpy(s->dest + s->got, p, k);
  s->got += k;
  return k == bytes ? bytes : 0;  // more than asked: stop
}

// A non-zero return aborts the transfer, so a stopped run doesn't wait for the server.
int curl_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return dec_running() ? 0 : 1; }

// Fills the buffer with exactly length bytes or returns false; on failure part of it may have been
// overwritten.
bool http_range(const std::string& url, uint64_t offset, uint64_t length, uint8_t* buffer) {
  // Also keeps offset + length - 1 below from naming a byte before the offset.
  if (length == 0) return true;
  if (is_file_url(url.c_str())) return local_read_range(url.c_str(), offset, length, buffer);
  std::string why;
  const curlapi::Functions* f = curlapi::functions(&why);
  if (!f) {
    DEC_LOG(1, "MP4: no range request for the index: %s", why.c_str());
    return false;
  }
  // The address is the one the stream reader's rule allows, and curl
  // connects there and nowhere else: its own look-up could answer otherwise.
  uint32_t address = 0;
  uint16_t port = 0;
  if (!net_resolve_url(url.c_str(), &address, &port)) return false;
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&address);
  char connect_to[64];
  // The empty host and port in front of the address make the rule match every connection of this
  // transfer.
  snprintf(connect_to, sizeof connect_to, "::%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], static_cast<unsigned>(port));
  // curl keeps only the pointer to this list, so it is freed after easy_cleanup.
  curl_slist* targets = f->slist_append(nullptr, connect_to);
  if (!targets) return false;
  CURL* c = f->easy_init();
  if (!c) {
    f->slist_free_all(targets);
    return false;
  }
  f->easy_setopt(c, CURLOPT_CONNECT_TO, targets);
  char range[64];
  // Both ends of an HTTP range are inclusive: 16 bytes from 1000 are "1000-1015".
  snprintf(range, sizeof range, "%llu-%llu", static_cast<unsigned long long>(offset),
           static_cast<unsigned long long>(offset + length - 1));
  Sink sink{buffer, length, 0};
  f->easy_setopt(c, CURLOPT_URL, url.c_str());
  f->easy_setopt(c, CURLOPT_RANGE, range);
  f->easy_setopt(c, CURLOPT_USERAGENT, "Tavrin");
  f->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  f->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  // Gives up after five seconds below one byte per second. There is no limit on the total time, so
  // a large index may arrive slowly.
  f->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  f->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 5L);
  // Keeps libcurl from using signals for timeouts, which doesn't work well with several threads.
  f->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  f->easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_write);
  f->easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The progress callback is called only when progress is switched on.
  f->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  f->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, curl_progress);
  CURLcode rc = f->easy_perform(c);
  long status = 0;
  f->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  f->easy_cleanup(c);
  f->slist_free_all(targets);
  // A server that ignores the range answers 200 and sends the file from its start, which would be
  // read as the wrong bytes. Status 0 means no answer came at all.
  if (status != 206) {
    if (status != 0) DEC_LOG(1, "MP4: the server answered %ld to a range request for the index", status);
    return false;
  }
  return (rc == CURLE_OK || rc == CURLE_WRITE_ERROR) && sink.got == length;
}

// Hops from box header to box header, starting at offset at, until it finds the index, and returns
// its payload without the header. It looks at no more than 32 boxes.
bool fetch_index(uint64_t at, std::vector<uint8_t>* out) {
  for (int i = 0; i < 32; ++i) {
    uint8_t h[16];
    size_t got = 16;
    if (!http_range(g.url, at, 16, h)) {
      // A small last box may leave fewer than 16 bytes in the file, so the plain 8-byte header is
      // tried as well.
      if (!dec_running() || !http_range(g.url, at, 8, h)) return false;
      got = 8;
    }
    uint64_t size = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3];
    uint64_t header = 8;
    // Size 1 means that the real size follows as a 64-bit number.
    if (size == 1) {
      if (got < 16) return false;
      size = 0;
      for (int k = 8; k < 16; ++k) size = size << 8 | h[k];
      header = 16;
    }
    // Also refuses size 0 (box runs to the end of the file), which would leave the search on the
    // same spot.
    if (size < header) return false;
    if (memcmp(h + 4, "moov", 4) == 0) {
      uint64_t payload = size - header;
      if (payload > kMaxIndex) return false;
      try {
        out->resize(size_t(payload));
      } catch (const std::bad_alloc&) {
        return false;
      }
      return http_range(g.url, at + header, payload, out->data());
    }
    at += size;
  }
  return false;
}

// ---- steps ----

void reset_run() {
  close_codecs();
  free_sample_tables(&g.fragTrack);
  g.fragTrack = Mp4Track{};
  g.choiceTable = g_pending.sampleTableId;
  g.choiceFirst = g_pending.firstSample;
  g.choiceAdts = g_pending.adts != 0;
  g.url = g_pending_url;
  g.position = 0;
  g.started = g.stopped = false;
  g.tableId = 0;
  g.codec = MP4_CODEC_NONE;
  g.sampleIndex = 0;
  g.mdatEnd = 0;
  g.indexSeen = g.indexFragmented = false;
  g.fragCount = g.fragIndex = 0;
  g.outputRate = g.bits = 0;
  g.skip = 0;
  g.framesLeft = kAll;
  g.adtsCount = 0;
  g.adtsEnd = g.id3Tested = false;
  g.codecLogged = false;
  // ADTS has no boxes or sample table, so the cache and the seek choice are not used.
  if (g.choiceAdts) {
    g.step = STEP_ADTS;
    return;
  }
  g.step = STEP_BOX;
  if (g.choiceTable == 0) return;
  std::shared_lock<std::shared_mutex> hold(g_cache_lock);
  CacheSlot* slot = find_slot(g.choiceTable);
  // The table may have been evicted since the look-up. The run then fails, because a start in
  // mid-file can't be interpreted without it.
  if (!slot || g.choiceFirst >= slot->track.sampleCount) {
    DEC_LOG(1, "MP4: the seek's sample table is no longer kept");
    g.stopped = true;
    g.step = STEP_FINISH;
    return;
  }
  // The stream must have been opened at this sample's first byte, the one mp4_seek_lookup
  // reported.
  g.position = slot->track.offsets[g.choiceFirst];
  // The table's offsets are the file's own: from here on they alone lead, in
  // whichever audio box the seek landed and across every box after it.
  g.mdatEnd = kAll;
  // Marks the table as recently used, so new tracks displace others first.
  slot->stamp = ++g_stamp;
  g.tableId = slot->id;
  g.indexSeen = true;
  g.sampleIndex = g.choiceFirst;
  g.codecLogged = true;  // logged when the track first played
  hold.unlock();
  // open_codec takes the exclusive lock itself; the slot stays: only this thread stores.
  if (open_codec(slot, g.choiceFirst)) {
    g.step = STEP_TABLE;
  } else {
    g.stopped = true;
    g.step = STEP_FINISH;
  }
}

// Moves to one sample, reads it and decodes it. AGAIN covers a played packet as well as a run
// stopped from outside during the read.
int play_sample(uint64_t offset, uint32_t size, uint64_t limit) {
  // The stream can't go back, so samples must be stored in playing order.
  if (offset < g.position) return stop("samples out of order in the file");
  if (!skip_to(offset)) {
    if (!dec_running()) return DEC_STEP_AGAIN;
    drain();
    // A truncated file that has already played ends without a message; one that hasn't is
    // reported.
    return g.started ? stop(nullptr) : stop("the file ends early");
  }
  if (size == 0 || size > kMaxPacket) return stop("bad sample size");
  try {
    // The buffer only grows, so its size says nothing about the packet; the length is passed
    // separately.
    if (g.packet.size() < size) g.packet.resize(size);
  } catch (const std::bad_alloc&) {
    return stop("bad sample size");
  }
  if (!read_exact(g.packet.data(), size)) {
    if (!dec_running()) return DEC_STEP_AGAIN;
    drain();
    return g.started ? stop(nullptr) : stop("the file ends early");
  }
  if (!decode_packet(size, limit)) return stop("decoder error");
  // The valid length has been played; the next call ends the run, and packets after it aren't
  // decoded.
  if (g.framesLeft == 0) g.step = STEP_FINISH;
  return DEC_STEP_AGAIN;
}

// Copies the next sample's place and duration out under the shared lock, then reads and decodes
// without it.
int step_table() {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint64_t limit = kAll;
  {
    std::shared_lock<std::shared_mutex> hold(g_cache_lock);
    CacheSlot* slot = find_slot(g.tableId);
    if (!slot) return stop("lost the sample table");
    const Mp4Track& t = slot->track;
    if (g.sampleIndex >= t.sampleCount) {
      hold.unlock();
      drain();
      g.stopped = true;
      return g.started ? DEC_STEP_ENDED : DEC_STEP_FAILED;
    }
    offset = t.offsets[g.sampleIndex];
    size = t.sizes[g.sampleIndex];
    uint32_t idx = g.sampleIndex, delta = 0;
    // Finds the time entry that covers the sample. With entries of 10 samples at 1024 and 1 at
    // 500, index 10 gets 500; past the last entry its duration stays in force.
    for (const Mp4SttsEntry& e : t.stts) {
      delta = e.delta;
      if (idx < e.count) break;
      idx -= e.count;
    }
    if (t.mediaTimescale && delta) limit = uint64_t(delta) * g.outputRate / t.mediaTimescale;
  }
  // The next sample lies behind this audio box. sampleIndex is left alone, so the table step
  // resumes with the same sample in the next box.
  if (g.mdatEnd != kAll && g.mdatEnd && offset >= g.mdatEnd) {
    if (!skip_to(g.mdatEnd)) return stop_or_again(nullptr);
    g.step = STEP_BOX;
    return DEC_STEP_AGAIN;
  }
  ++g.sampleIndex;
  return play_sample(offset, size, limit);
}

// Plays one sample of the list the last moof filled; when the list is used up, skips what remains
// of the audio box and returns to reading boxes.
int step_fragment() {
  if (g.fragIndex < g.fragCount) {
    const Mp4FragmentSample& s = g.fragments[g.fragIndex++];
    // A sample without a duration is not cut.
    uint64_t limit = s.duration && g.fragTrack.mediaTimescale
                         ? uint64_t(s.duration) * g.outputRate / g.fragTrack.mediaTimescale
                         : kAll;
    return play_sample(s.offset, s.size, limit);
  }
  if (g.mdatEnd != kAll && g.mdatEnd > g.position && !skip_to(g.mdatEnd)) return stop_or_again(nullptr);
  g.step = STEP_BOX;
  return DEC_STEP_AGAIN;
}

// A track parsed from an index: fragmented ones stay with the run, others go to the cache.
bool take_index(std::vector<uint8_t>& payload, bool after_audio) {
  Mp4Track t;
  const char* reason = nullptr;
  if (!parse_index(payload.data(), payload.size(), &t, &reason, dec_stream_length())) {
    DEC_LOG(1, "MP4: %s", reason ? reason : "unreadable index");
    g.stopped = true;
    return false;
  }
  if (t.fragmented) {
    if (after_audio) {
      stop("unsupported layout");
      return false;
    }
    g.indexSeen = g.indexFragmented = true;
    g.fragTrack = std::move(t);
    DEC_LOG(2, "MP4: fragmented file");
    return true;
  }
  g.indexSeen = true;
  g.tableId = store_track(&t);
  return true;
}

// Handles one top-level box per call: indexes and fragment headers are parsed, an audio box
// switches the step, and other boxes are skipped.
int step_box() {
  uint64_t start = g.position;
  uint8_t h[16];
  bool eos = false;
  uint64_t r = dec_read(h, 8, &eos);
  if (r == 0) {
    // No byte was consumed yet, so the same header can be tried again on the next call.
    if (!eos) return DEC_STEP_AGAIN;
    drain();
    if (g.started) {
      g.stopped = true;
      return DEC_STEP_ENDED;
    }
    return stop("no audio found in the file");
  }
  // Part of the header has been taken from the stream, so the rest has to be read now.
  if (r < 8 && !dec_read_exact(h + r, 8 - r)) return stop_or_again("the file ends inside a box header");
  g.position += 8;
  uint64_t size = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3];
  uint64_t header = 8;
  if (size == 1) {
    if (!read_exact(h + 8, 8)) return stop_or_again("the file ends inside a box header");
    size = 0;
    for (int k = 8; k < 16; ++k) size = size << 8 | h[k];
    header = 16;
  }
  // Size 0 means that the box runs to the end of the file.
  bool unknown = size == 0;
  if (!unknown && size < header) return stop("damaged box");
  uint64_t payload = unknown ? kAll : size - header;
  if (memcmp(h + 4, "mdat", 4) == 0) {
    uint64_t mdat_end = unknown ? kAll : g.position + payload;
    if (g.indexSeen && g.indexFragmented) {
      // Only the first audio box opens the codec; later fragments continue with it, so the
      // decoder's state carries over.
      if (!g.aac && !g.alac) {
        // The run keeps its own copy: the fragments need the track id and defaults.
        Mp4Track copy = g.fragTrack;
        uint32_t id = store_track(&copy);
        CacheSlot* slot = nullptr;
        {
          std::shared_lock<std::shared_mutex> hold(g_cache_lock);
          slot = find_slot(id);
        }
        if (!open_codec(slot, 0)) {
          g.stopped = true;
          return g.started ? DEC_STEP_ENDED : DEC_STEP_FAILED;
        }
      }
      g.mdatEnd = mdat_end;
      g.step = STEP_FRAGMENT;
      return DEC_STEP_AGAIN;
    }
    if (!g.indexSeen) {
      // The search for the index starts right behind this box, so the box's end and the address
      // must both be known.
      if (unknown || g.url.empty()) return stop("the file's index is after its audio and can't be fetched");
      DEC_LOG(2, "MP4: index after the audio - fetching it from byte %llu", static_cast<unsigned long long>(mdat_end));
      std::vector<uint8_t> index;
      // Uses requests of its own; the stream stays at the first byte of the audio and playback
      // goes on from there.
      if (!fetch_index(mdat_end, &index)) return stop_or_again("could not fetch the file's index");
      if (!take_index(index, true)) return g.started ? DEC_STEP_ENDED : DEC_STEP_FAILED;
    }
    CacheSlot* slot = nullptr;
    {
      std::shared_lock<std::shared_mutex> hold(g_cache_lock);
      slot = find_slot(g.tableId);
      if (!slot) return stop("lost the sample table");
    }
    g.mdatEnd = mdat_end;
    if (!g.aac && !g.alac && !open_codec(slot, 0)) {
      g.stopped = true;
      return g.started ? DEC_STEP_ENDED : DEC_STEP_FAILED;
    }
    {
      // Samples stored before this box's payload can't be reached any more and are passed over.
      std::shared_lock<std::shared_mutex> hold(g_cache_lock);
      const Mp4Track& t = slot->track;
      while (g.sampleIndex < t.sampleCount && t.offsets[g.sampleIndex] < g.position) ++g.sampleIndex;
    }
    g.step = STEP_TABLE;
    return DEC_STEP_AGAIN;
  }
  // Once an index has been taken, a further one is skipped like any other box.
  if (memcmp(h + 4, "moov", 4) == 0 && !g.indexSeen) {
    if (unknown || payload > kMaxIndex) return stop("index box too large");
    std::vector<uint8_t> index;
    try {
      index.resize(size_t(payload));
    } catch (const std::bad_alloc&) {
      return stop("out of memory");
    }
    if (!read_exact(index.data(), payload)) return stop_or_again(nullptr);
    if (!take_index(index, false)) return g.started ? DEC_STEP_ENDED : DEC_STEP_FAILED;
    return DEC_STEP_AGAIN;
  }
  if (memcmp(h + 4, "moof", 4) == 0 && g.indexFragmented) {
    if (unknown || payload > kMaxIndex) return stop("fragment header too large");
    std::vector<uint8_t> box;
    try {
      box.resize(size_t(payload));
      // Allocated with the first fragment and then reused, also by later runs.
      if (g.fragments.empty()) g.fragments.resize(kFragmentEntries);
    } catch (const std::bad_alloc&) {
      return stop("out of memory");
    }
    if (!read_exact(box.data(), payload)) return stop_or_again(nullptr);
    // start is the offset of the box's header, not of its payload.
    long n = parse_fragment(box.data(), box.size(), start, g.fragTrack, g.fragments.data(), kFragmentEntries);
    if (n < 0) return stop("unreadable fragment");
    g.fragCount = size_t(n);
    g.fragIndex = 0;
    return DEC_STEP_AGAIN;
  }
  // Nothing can follow a box without an end, so the file is finished here.
  if (unknown) {
    drain();
    if (g.started) {
      g.stopped = true;
      return DEC_STEP_ENDED;
    }
    return stop("no audio found in the file");
  }
  if (!skip_to(g.position + payload)) {
    if (!dec_running()) return DEC_STEP_AGAIN;
    drain();
    return g.started ? stop(nullptr) : stop("the file ends inside a box");
  }
  return DEC_STEP_AGAIN;
}

// Tops up the buffer, finds a frame header at or after its start and decodes at most one frame per
// call.
int step_adts() {
  while (!g.adtsEnd && g.adtsCount < 8192) {
    bool eos = false;
    uint64_t r = dec_read(g.adts + g.adtsCount, kAdtsBytes - g.adtsCount, &eos);
    if (r == 0) {
      if (!eos) return DEC_STEP_AGAIN;
      g.adtsEnd = true;
      break;
    }
    g.adtsCount += size_t(r);
  }
  // An ID3v2 header has 10 bytes. It is tested once, at the start of the stream only.
  if (!g.id3Tested && g.adtsCount > 9) {
    g.id3Tested = true;
    uint64_t tag = id3v2_tag_size(g.adts, g.adtsCount);
    if (tag) {
      // The tag is longer than what is buffered: with 16384 bytes of a 20000-byte tag here, 3616
      // more are skipped in the stream.
      if (tag > g.adtsCount) {
        uint64_t rest = tag - g.adtsCount;
        g.adtsCount = 0;
        if (!dec_skip(rest)) return stop_or_again(nullptr);
      } else {
        memmove(g.adts, g.adts + tag, g.adtsCount - size_t(tag));
        g.adtsCount -= size_t(tag);
      }
      return DEC_STEP_AGAIN;
    }
  }
  if (g.adtsCount > 6) {
    size_t i = 0;
    uint32_t hl = 0;
    while (i + 7 <= g.adtsCount && adts_frame_length(g.adts + i, &hl) == 0) ++i;
    // No header found: the last 6 bytes stay, as a 7-byte header may begin in them. Of 9000 bytes,
    // 8994 are dropped.
    if (i + 7 > g.adtsCount) i = g.adtsCount - 6;
    if (i) {
      memmove(g.adts, g.adts + i, g.adtsCount - i);
      g.adtsCount -= i;
    }
  }
  uint32_t hl = 0;
  uint32_t len = g.adtsCount > 6 ? adts_frame_length(g.adts, &hl) : 0;
  // An incomplete frame waits for more data; at the end of the stream it is dropped.
  if (len && len <= g.adtsCount) {
    if (!g.aac) {
      uint32_t profile = g.adts[2] >> 6, index = (g.adts[2] >> 2) & 0x0F;
      uint32_t chan = uint32_t((g.adts[2] & 1) << 2 | g.adts[3] >> 6);
      // Builds the two-byte AudioSpecificConfig from the frame header: 5 bits object type, 4 bits
      // rate index, 4 bits channels. Profile 1, index 4 and 2 channels give 0x12 0x10.
      uint8_t asc[2] = {uint8_t((profile + 1) << 3 | index >> 1), uint8_t((index & 1) << 7 | chan << 3)};
      static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
      const char* reason = nullptr;
      g.aac = aac_open(asc, 2, kRates[index], chan ? chan : 2, &reason);
      if (!g.aac) {
        DEC_LOG(1, "AAC: %s", reason);
        g.stopped = true;
        return g.started ? DEC_STEP_ENDED : DEC_STEP_FAILED;
      }
      g.codec = MP4_CODEC_AAC;
      g.outputRate = aac_output_rate(g.aac);
      g.bits = 0;
      DEC_LOG(2, "AAC (ADTS): profile %u, %u Hz (decoder output %u Hz), %u channel(s)", profile, kRates[index],
              g.outputRate, chan ? chan : 2);
      char name[8] = "AAC";
      dec_copy_locked(g_codec_name, name, sizeof name);
    }
    size_t body = len - hl;
    if (g.packet.size() < body) g.packet.resize(body);
    // The frame is copied out before the buffer is moved up, since the decoder reads it
    // afterwards.
    memcpy(g.packet.data(), g.adts + hl, body);
    memmove(g.adts, g.adts + len, g.adtsCount - len);
    g.adtsCount -= len;
    if (!decode_packet(body, kAll)) return stop("decoder error");
    return DEC_STEP_AGAIN;
  }
  if (g.adtsEnd) {
    drain();
    if (g.started) {
      g.stopped = true;
      return DEC_STEP_ENDED;
    }
    return stop("no AAC frames found");
  }
  return DEC_STEP_AGAIN;
}

}  // namespace

void mp4_prepare() { DEC_LOG(2, "MP4 / M4A (ALAC: own decoder; AAC: libfaad2) and ADTS AAC"); }

// Starts no decoding itself. The address is copied, because the caller's string isn't kept.
void mp4_begin(const DecoderParams& params) {
  g_pending = params;
  g_pending.url = nullptr;
  g_pending_url = params.url ? std::string(params.url).substr(0, 2047) : std::string();
  // A seek within a known table keeps the published details; a new track clears them until its
  // codec is opened.
  if (params.sampleTableId == 0) {
    g_info = Mp4SeekInfo{};  // begin holds the decoder lock
    memset(g_codec_name, 0, sizeof g_codec_name);
  }
  g_reset_wanted.exchange(true);
}

// Codecs and tables stay until the next reset closes or replaces them.
void mp4_end() {}

// Once stopped, each further call repeats the same final result.
int mp4_decode() {
  if (g_reset_wanted.exchange(false)) reset_run();
  if (g.stopped) {
    if (g.step == STEP_FINISH) drain();
    return g.started ? DEC_STEP_ENDED : DEC_STEP_FAILED;
  }
  switch (g.step) {
    case STEP_BOX: return step_box();
    case STEP_TABLE: return step_table();
    case STEP_FRAGMENT: return step_fragment();
    case STEP_ADTS: return step_adts();
    default:
      drain();
      g.stopped = true;
      return g.started ? DEC_STEP_ENDED : DEC_STEP_FAILED;
  }
}

// False until a codec has been opened from an MP4 index; ADTS streams don't fill this in.
bool mp4_copy_seek_info(Mp4SeekInfo* out) {
  dec_copy_locked(out, &g_info, sizeof *out);
  return out->present != 0;
}

// The text belongs to the calling thread and is overwritten by its next call; null means no codec
// is known yet.
const char* mp4_codec_name() {
  static thread_local char name[8];
  dec_copy_locked(name, g_codec_name, sizeof name);
  return name[0] ? name : nullptr;
}

// Finds the sample playing at target_ms and the bytes to request for it. At 44100 Hz, 1024-frame
// packets and a start skip of 2112, 1000 ms becomes frame 46212, so sample 45, which starts at
// 46080; exact_ms is then 43968 * 1000 / 44100 = 997.
bool mp4_seek_lookup(uint32_t table_id, uint32_t target_ms, uint64_t* first_byte, uint64_t* last_byte,
                     uint32_t* first_sample, uint32_t* exact_ms) {
  std::shared_lock<std::shared_mutex> hold(g_cache_lock);
  CacheSlot* slot = find_slot(table_id);
  if (!slot) return false;
  const Mp4Track& t = slot->track;
  const uint64_t rate = slot->outputRate, ts = t.mediaTimescale;
  if (t.sampleCount == 0 || ts == 0 || rate == 0) return false;
  // The target counts audible time, so the trimmed start is added to get a position in the decoded
  // frames.
  uint64_t target = slot->startSkip + uint64_t(target_ms) * rate / 1000;
  uint64_t h = 0, before = 0;
  uint64_t sample = UINT64_MAX;
  for (const Mp4SttsEntry& e : t.stts) {
    uint64_t end = h + rate * e.count * e.delta / ts;
    if (target < end) {
      // (target - h) * ts / (rate * delta): no division by a zero-length sample.
      uint64_t d = rate * e.delta;
      sample = before + (d ? (target - h) * ts / d : 0);
      break;
    }
    h = end;
    before += e.count;
  }
  // Also catches a target behind the last entry, where sample still has its initial maximum.
  if (sample >= t.sampleCount) return false;
  uint64_t units = 0, left = sample;
  for (const Mp4SttsEntry& e : t.stts) {
    uint64_t take = std::min<uint64_t>(left, e.count);
    units += take * e.delta;
    left -= take;
    if (!left) break;
  }
  uint64_t l = units * rate / ts;
  *exact_ms = l > slot->startSkip ? uint32_t((l - slot->startSkip) * 1000 / rate) : 0;
  // One packet earlier for the decoder's warm-up, after exact_ms was computed; open_codec drops
  // that packet's output, so sound begins at exact_ms.
  if (t.codec == MP4_CODEC_AAC && sample > 0) --sample;
  *first_sample = uint32_t(sample);
  *first_byte = t.offsets[sample];
  // The range ends with the last sample's bytes, whichever box holds it: an
  // index behind the audio is not fetched again.
  *last_byte = slot->audioEnd > t.offsets[sample] ? slot->audioEnd - 1 : 0;
  return true;
}
