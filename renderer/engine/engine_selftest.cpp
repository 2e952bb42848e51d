/*
 * Runs one file or URL through the stream reader, a decoder and the sink's read path, and prints
 * whether the output is as expected. engine_selftest picks the decoder from the name, sets up
 * network, output ring and decoder framework, and lets the data flow once the response head is
 * held. It then calls sink_read itself, in place of an output device, and hashes, measures and
 * checks each block. For MP4 it can keep all frames, decode again from a seek position and look
 * for that output in the first decode. Stream state is guarded by Buffer1's lock, sink state by
 * the sink lock.
 */
#include "renderer/engine/engine_selftest.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/net.h"
#include "renderer/engine/decoder.h"
#include "renderer/engine/decoder_choice.h"
#include "renderer/engine/decoders/flac.h"
#include "renderer/engine/decoders/mp4.h"
#include "renderer/dsp/ring_buffer.h"
#include "renderer/engine/stream_reader.h"
#include "renderer/output/sink.h"
#include "renderer/engine/sink_selftest.h"

namespace {

constexpr uint32_t kBlockFrames = 4096;
constexpr uint64_t kOutputRingBytes = 1073741824ull;
constexpr uint64_t kOpenWaitMs = 15000;
// Both read loops look at this limit only when sink_read returns no frames.
constexpr uint64_t kDecodeLimitMs = 600000;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint32_t stream_state() {
  std::lock_guard<RingLock> hold(Buffer1.lock);
  return net_stream().state;
}

// True once the head is held; false when the stream ended or the wait ran out.
bool wait_for_head() {
  // Polls every 10 ms. An idle stream counts as a failure, so the stream must be opened before
  // this is called.
  uint64_t start = tick_ms();
  for (;;) {
    uint32_t s = stream_state();
    if (s == NET_HEAD_HELD) return true;
    if (s == NET_IDLE || s == NET_ENDED) return false;
    if (tick_ms() - start >= kOpenWaitMs) return false;
    sleep_ms(10);
  }
}

std::string head_first_line() {
  std::lock_guard<RingLock> hold(Buffer1.lock);
  const NetStream& s = net_stream();
  // strnlen stops at the array's size, so a head that fills it without a terminator is not read
  // past its end.
  std::string head(s.head, strnlen(s.head, sizeof s.head));
  size_t eol = head.find("\r\n");
  return eol == std::string::npos ? head.substr(0, 40) : head.substr(0, eol);
}

// Call this after dec_select, so that the decoder is chosen before data flows. The state changes
// only if the head is still held, which keeps a stream that has ended meanwhile from being marked
// as flowing.
void accept_head_and_run() {
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    if (net_stream().state == NET_HEAD_HELD) net_stream().state = NET_FLOWING;
  }
  net_wake_reader();
  dec_start_run();
  dec_wake();
}

// Whether this build registers a decoder for the letter.
bool decoder_built(char letter) {
  const DecoderDescriptor* rows[8] = {};
  int n = decoder_table_fill(rows);
  // A row whose decode function is null is listed but counts as not built.
  for (int i = 0; i < n; ++i)
    if (rows[i]->code == letter) return rows[i]->decode != nullptr;
  return false;
}

// Samples of container bytes each are the top bytes of the 32-bit sample.
void unpack(const uint8_t* in, uint32_t frames, uint32_t bytes, int32_t* out) {
  for (uint32_t i = 0; i < 2 * frames; ++i) {
    uint32_t v = 0;
    // Input is little-endian. The 2-byte sample 34 12 is shifted by 16 and 24 bits and becomes
    // 0x12340000, so full scale is the same for each container size.
    for (uint32_t b = 0; b < bytes; ++b) v |= uint32_t(in[i * bytes + b]) << (8 * (4 - bytes + b));
    out[i] = int32_t(v);
  }
}

// Ends the decode and reader threads so that the process can end normally.
int finish(int code) {
  fflush(stdout);
  // Decoding stops before its input is closed, and only then are the two subsystems shut down.
  dec_stop();
  net_close();
  dec_shutdown();
  net_shutdown();
  return code;
}

// The marker of the last frame the sink wrote into a block: after a short read
// the rest of the block is DoP idle silence, whose markers go on alternating.
uint8_t last_block_marker(const uint8_t* block, uint32_t bytes) {
  // The marker is the top byte of a sample, here the left one of the last frame. With 3-byte
  // samples that is 4095 * 6 + 2 = 24572.
  return block[size_t(kBlockFrames - 1) * 2 * bytes + (bytes - 1)];
}

void print_hex(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) printf("%02x", bytes[i]);
}

// Interleaved 32-bit stereo frames of a whole decode. Grows by doubling; when
// memory runs out it keeps what it has and says so.
struct FrameCopy {
  std::vector<int32_t> samples;
  bool complete = true;

  size_t frames() const { return samples.size() / 2; }
  void append(const int32_t* frames32, uint32_t n) {
    // Once an append has failed, later frames are dropped too, so samples stays an unbroken
    // beginning of the decode.
    if (!complete) return;
    try {
      // Reserves before inserting, so a failed allocation leaves the kept samples untouched. The
      // first reservation is at least 2097152 samples, or 1048576 stereo frames.
      if (samples.capacity() < samples.size() + 2 * size_t(n))
        samples.reserve(std::max(samples.capacity() * 2, std::max<size_t>(2 * 1048576, samples.size() + 2 * n)));
      samples.insert(samples.end(), frames32, frames32 + 2 * size_t(n));
    } catch (const std::bad_alloc&) {
      complete = false;
    }
  }
};

// Takes the output of the running track until it has ended; false when the
// decoder failed or the time ran out.
bool drain_output(uint32_t bytes, uint64_t start, FrameCopy* copy) {
  std::vector<uint8_t> block(size_t(kBlockFrames) * 2 * 4);
  std::vector<int32_t> frames32(size_t(kBlockFrames) * 2);
  RingBuffer* ring = sink_ring();
  for (;;) {
    uint8_t format_changed = 0;
    sink_lock();
    uint32_t n = sink_read(block.data(), kBlockFrames, bytes, &format_changed);
    sink_unlock();
    if (n == 0) {
      // No frames may just mean that the decoder is behind. The run state is read before the fill
      // level: once the decoder has ended nothing more is added, so an empty ring then really is
      // the end. The other order could miss a last write between the two checks.
      uint32_t state = dec_run_state();
      sink_lock();
      uint64_t unread = ring_used_bytes(ring);
      sink_unlock();
      if ((state == DEC_FINISHED || state == DEC_FAILED) && unread == 0) return state == DEC_FINISHED;
      if (tick_ms() - start > kDecodeLimitMs) return false;
      sleep_ms(2);
      continue;
    }
    unpack(block.data(), n, bytes, frames32.data());
    copy->append(frames32.data(), n);
  }
}

bool selftest_seek(uint32_t address, uint16_t port, const std::string& host, const std::string& path,
                   const std::string& source, uint32_t seek_ms, uint32_t bytes, const FrameCopy& full) {
  Mp4SeekInfo info{};
  uint64_t first = 0, last = 0;
  uint32_t sample = 0, reported = 0;
  // The lookup turns the time into a byte range, the number of the sample found there and the
  // start time to report. It uses the table left by the full decode, so that decode must have run
  // first.
  if (!mp4_copy_seek_info(&info) || !mp4_seek_lookup(info.tableId, seek_ms, &first, &last, &sample, &reported)) {
    printf("selftest: seek: no MP4 sample table\n");
    return false;
  }
  // The comparison runs to the end of the track, so a partial copy could not prove a match.
  if (!full.complete) {
    printf("selftest: seek: not enough memory to keep the full decode\n");
    return false;
  }

  // Decoder and connection are stopped before the rings are emptied. Anything left from the full
  // decode would otherwise come out ahead of the resumed audio and spoil the search.
  dec_stop();
  net_close();
  ring_reset(&Buffer1);
  sink_lock();
  SinkState* sink = sink_state();
  ring_reset(sink_ring());
  // Puts the sink back to prebuffering with no track boundary, as the second run starts from
  // nothing.
  sink->boundary = nullptr;
  sink->trackStarted = 0;
  sink->state = SINK_PREBUFFER;
  sink->prebufferTenths = 0;
  sink_unlock();

  if (is_file_url(source.c_str())) {
    open_stream(source.c_str(), first, last);
  } else {
    char request[2400];
    // A last byte of 0 means the end is not known, and the range is then left open.
    int len = last ? snprintf(request, sizeof request,
                              "GET %s HTTP/1.0\r\nHost: %s:%u\r\nRange: bytes=%llu-%llu\r\nConnection: close\r\n\r\n",
                              path.c_str(), host.c_str(), unsigned(port), static_cast<unsigned long long>(first),
                              static_cast<unsigned long long>(last))
                   : snprintf(request, sizeof request,
                              "GET %s HTTP/1.0\r\nHost: %s:%u\r\nRange: bytes=%llu-\r\nConnection: close\r\n\r\n",
                              path.c_str(), host.c_str(), unsigned(port), static_cast<unsigned long long>(first));
    net_open(address, htons(port), false, request, size_t(len), 32768, true);
  }
  if (!wait_for_head()) {
    printf("selftest: seek: no response\n");
    return false;
  }
  // A server that ignores the range sends the file from its start.
  const std::string answer = head_first_line();
  // This applies to file sources as well: the head held for them must also start with HTTP/ and
  // contain 206.
  if (answer.compare(0, 5, "HTTP/") != 0 || answer.find(" 206") == std::string::npos) {
    printf("selftest: seek: the range request was answered \"%s\"\n", answer.c_str());
    return false;
  }

  DecoderParams params{};
  // The stream now begins at the byte of the chosen sample, so the decoder gets the sample table
  // by its id and the number of the sample that comes first.
  params.sampleTableId = info.tableId;
  params.firstSample = sample;
  params.url = source.c_str();
  dec_select('a', &params);
  accept_head_and_run();

  FrameCopy resumed;
  const bool ended = drain_output(bytes, tick_ms(), &resumed);
  const size_t h = resumed.frames(), total = full.frames();
  const uint32_t rate = info.outputRate;
  // Frame at which the reported start time lies in the full decode, at the output rate.
  const uint64_t expected = uint64_t(rate) * reported / 1000;
  const size_t m = std::min<size_t>(h, kBlockFrames);
  bool found = false;
  size_t at = 0;
  if (h > 0 && total >= m) {
    // Searches from one second before the expected frame to one second and 8192 frames after it.
    // At 44100 Hz and a reported 30000 ms, that is frames 1278900 to 1375292. The bound total - m
    // keeps memcmp inside the full copy.
    const uint64_t from = expected > rate ? expected - rate : 0;
    const uint64_t to = std::min<uint64_t>(expected + rate + 8192, total - m);
    for (uint64_t i = from; i <= to && !found; ++i)
      if (memcmp(&resumed.samples[0], &full.samples[2 * i], 2 * m * sizeof(int32_t)) == 0) {
        found = true;
        at = size_t(i);
      }
  }
  if (!found) {
    printf("selftest: seek to %u ms: resumed at sample %u (byte %llu) - its output is NOT found in the full decode\n",
           seek_ms, sample, static_cast<unsigned long long>(first));
    return false;
  }
  size_t differing = 0;
  // The first m frames are known to match; this counts differences over the whole rest. It stops
  // at the end of the shorter side, so the length is compared separately below.
  for (size_t k = 0; k < h && at + k < total; ++k)
    if (resumed.samples[2 * k] != full.samples[2 * (at + k)] ||
        resumed.samples[2 * k + 1] != full.samples[2 * (at + k) + 1])
      ++differing;
  const bool same_length = at + h == total;
  const bool exact = differing == 0 && same_length;
  printf("selftest: seek to %u ms: resumed at sample %u (byte %llu), reported start %u ms; output = full decode from "
         "%.3f s, %zu frames, %zu differing, %s length - %s\n",
         seek_ms, sample, static_cast<unsigned long long>(first), reported, rate ? double(at) / rate : 0.0, h,
         differing, same_length ? "same" : "DIFFERENT", exact ? "exact" : "MISMATCH");
  bool pass = exact;
  if (!ended) {
    printf("selftest: seek: the decoder failed or timed out after the seek\n");
    pass = false;
  }
  // Subtracts the smaller from the larger because both are unsigned. One hundredth of the rate is
  // 10 ms, or 441 frames at 44100 Hz.
  const uint64_t off = at > expected ? at - expected : expected - at;
  if (rate != 0 && off > rate / 100) {
    printf("selftest: seek: reported start differs from the real one by more than 10 ms\n");
    pass = false;
  }
  return pass;
}

}  // namespace

SelftestDecoder selftest_decoder_for(const std::string& source) {
  // Drops a query or fragment first, so that "a.FLAC?x=1" still yields "flac".
  size_t cut = source.find_first_of("?#");
  std::string name = source.substr(0, cut);
  size_t dot = name.rfind('.');
  std::string ext;
  // A dot followed by a slash belongs to a host or directory name and gives no extension.
  if (dot != std::string::npos && name.find('/', dot) == std::string::npos) ext = name.substr(dot + 1);
  for (char& c : ext) c = char(tolower(static_cast<unsigned char>(c)));
  if (ext.size() >= 8) ext.clear();
  if (ext == "flac") return {'f', "FLAC", false};
  if (ext == "wav" || ext == "aif" || ext == "aiff") return {'p', "PCM", false};
  if (ext == "mp3" || ext == "bit") return {'m', "MP3", false};
  if (ext == "dsf" || ext == "dff") return {'d', "DSD", false};
  if (ext == "ogg") return {'o', "Ogg Vorbis", false};
  if (ext == "m4a" || ext == "mp4" || ext == "m4b") return {'a', "MP4", false};
  // The capital letter sets raw AAC apart from MP4. engine_selftest turns it into 'a' for the
  // decoder and passes the difference on in adts.
  if (ext == "aac") return {'A', "AAC (ADTS)", true};
  return {0, "?", false};
}

int engine_selftest(const std::string& source, int rate, int container, bool dop, int seek, int upsample,
                    int ratio) {
  SelftestDecoder decoder = selftest_decoder_for(source);
  // These two words are not sources: they run the sink's own tests and return before network, ring
  // or decoder are set up.
  if (source == "jump") return sink_jump_selftest();
  if (source == "pack") return sink_pack_selftest();

  const char letter = decoder.letter == 'A' ? 'a' : decoder.letter;
  // Tests the letter before it is folded, so raw AAC, which has no sample table, never gets the
  // seek test.
  const bool seek_wanted = decoder.letter == 'a' && seek != 0;
  if (!letter || !decoder_built(letter)) {
    printf("selftest: no decoder for this file type\n");
    fflush(stdout);
    return 2;
  }
  // Any container size other than 2 or 3 falls back to 4 bytes.
  const uint32_t bytes = (container == 2 || container == 3) ? uint32_t(container) : 4;
  engine_wsa_start();

  const bool file = is_file_url(source.c_str());
  std::string host, path = "/";
  uint16_t port = 80;
  in_addr address{};
  if (!file) {
    if (source.compare(0, 7, "http://") != 0) {
      printf("selftest: only http:// and file:/// URLs\n");
      fflush(stdout);
      return 2;
    }
    std::string rest = source.substr(7);
    size_t slash = rest.find('/');
    host = rest.substr(0, slash);
    // The path is cut to 2047 characters. With a host of at most 255, the first request below then
    // fits its 2400-byte buffer.
    if (slash != std::string::npos) path = rest.substr(slash, 2047);
    if (host.empty() || host.size() > 255) {
      printf("selftest: only http:// and file:/// URLs\n");
      fflush(stdout);
      return 2;
    }
    size_t colon = host.find(':');
    bool usable = true;
    if (colon != std::string::npos) {
      // A port that is not 1 to 65535 in decimal would connect somewhere else.
      const std::string digits = host.substr(colon + 1);
      unsigned long value = 0;
      // Length and digits are checked before strtoul runs, so signs, blanks and overflow cannot
      // reach it.
      usable = !digits.empty() && digits.size() <= 5 &&
               digits.find_first_not_of("0123456789") == std::string::npos &&
               (value = strtoul(digits.c_str(), nullptr, 10)) >= 1 && value <= 65535;
      // This also runs for a bad port: 70000 would be cut to 4464, but usable is false by then and
      // the source is refused below.
      port = uint16_t(value);
      host.resize(colon);
    }
    // Control characters or blanks would break the request line.
    for (char ch : source)
      if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7F) usable = false;
    if (host.empty() || !usable) {
      printf("selftest: only http:// and file:/// URLs\n");
      fflush(stdout);
      return 2;
    }
    std::vector<uint32_t> found;
    if (!platform::resolve_host_ipv4(host, &found)) {
      printf("selftest: cannot resolve %s\n", host.c_str());
      fflush(stdout);
      return 2;
    }
    address.s_addr = found.front();
  }

  // A person at this PC names the source: loopback servers are fine here.
  net_set_loopback_open(true);
  net_init(1, 0);
  RingBuffer* ring = sink_ring();
  sink_reset_state();
  ring_init(ring, kOutputRingBytes);
  // The decoder framework is not started yet, so this path shuts down only the network instead of
  // calling finish.
  if (!ring->base) {
    printf("selftest: not enough memory for the output buffer\n");
    net_shutdown();
    fflush(stdout);
    return 1;
  }
  ring_set_history(ring, kOutputRingBytes / 4);

  // The decoder framework's start resets the rate switches, so it comes first.
  dec_init(1);
  SinkState* sink = sink_state();
  sink_lock();
  memset(sink->supportedRates, 0, sizeof sink->supportedRates);
  // Without upsampling the list holds just the given rate, or nothing when rate is 0. With it, the
  // list takes all table rates up to the cap, highest first: a cap of 96000 gives 96000, 88200,
  // 48000 and 44100.
  if (upsample < 0) {
    if (rate != 0) sink->supportedRates[0] = uint32_t(rate);
  } else {
    static const uint32_t kRates[] = {768000, 705600, 384000, 352800, 192000, 176400, 96000, 88200, 48000, 44100};
    uint32_t cap = rate ? uint32_t(rate) : 768000;
    int n = 0;
    for (uint32_t r : kRates)
      if (r <= cap && n < 19) sink->supportedRates[n++] = r;
  }
  sink->dopPermitted = dop ? 1 : 0;
  // 65536 is full volume, which leaves samples unscaled for the MD5 comparison; half volume
  // further down is 32768.
  sink->gainLeft = sink->gainRight = 65536;
  sink->state = SINK_PREBUFFER;
  sink->prebufferTenths = 0;
  sink_unlock();
  if (upsample >= 0 || rate != 0) dec_enable_resampling();
  // A negative ratio is passed on as 0.
  if (upsample >= 0) dec_upsampler_measure_test(uint32_t(ratio < 0 ? 0 : ratio), false, 0.0);

  if (file) {
    open_stream(source.c_str(), 0, 0);
  } else {
    char request[2400];
    int len = snprintf(request, sizeof request,
                       "GET %s HTTP/1.0\r\nHost: %s:%u\r\nUser-Agent: Tavrin-selftest\r\nConnection: close\r\n\r\n",
                       path.c_str(), host.c_str(), unsigned(port));
    net_open(address.s_addr, htons(port), false, request, size_t(len), 32768, true);
  }
  // Starts before the wait for the head, so both the time limit and the printed decode time
  // include it.
  const uint64_t start = tick_ms();
  if (!wait_for_head()) {
    if (file)
      printf("selftest: cannot open the file (see the log line above)\n");
    else
      printf("selftest: no response from %s:%u\n", host.c_str(), unsigned(port));
    return finish(1);
  }
  printf("selftest: %s\n", head_first_line().c_str());

  DecoderParams params{};
  params.adts = decoder.adts ? 1 : 0;
  params.url = source.c_str();
  dec_select(letter, &params);
  accept_head_and_run();

  // One digest covers the output as 32-bit stereo frames, the other the same samples in the file's
  // own width.
  EVP_MD_CTX* out_md = EVP_MD_CTX_new();
  EVP_MD_CTX* file_md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(out_md, EVP_md5(), nullptr);
  EVP_DigestInit_ex(file_md, EVP_md5(), nullptr);

  std::vector<uint8_t> block(size_t(kBlockFrames) * 2 * 4);
  std::vector<int32_t> frames32(size_t(kBlockFrames) * 2);
  std::vector<uint8_t> le(size_t(kBlockFrames) * 8);
  std::vector<uint8_t> file_bytes;
  // Only FLAC carries an MD5 of its audio to compare with, and a rate conversion would change the
  // samples.
  const bool bit_perfect_check = letter == 'f' && rate == 0 && upsample < 0;
  bool failed = false, dop_seen = false;
  uint32_t channels = 0, bits = 0;
  uint64_t frames = 0, dop_frames = 0, marker_errors = 0;
  uint8_t last_marker = 0;
  uint64_t peak = 0;
  FrameCopy full_copy;

  for (;;) {
    uint8_t format_changed = 0;
    sink_lock();
    uint32_t n = sink_read(block.data(), kBlockFrames, bytes, &format_changed);
    // The block just read was still made at full volume; the lower gain applies from the next read
    // on. dop_seen keeps this from running twice.
    if (n > 0 && !dop && !dop_seen && sink->current.dop) {
      // A PCM file that carries DoP: played as DoP, at half volume as a guard.
      sink->gainLeft = sink->gainRight = 32768;
      dop_seen = true;
    }
    if (n > 0 && letter == 'f' && channels == 0) {
      static FlacSeekInfo info;
      // Tried again for each block until the decoder has the stream details. It comes before the
      // hashing below, so the block that finds them is already counted.
      if (flac_copy_seek_info(&info)) {
        channels = info.channels;
        bits = info.bitsPerSample;
      }
    }
    if (n == 0) {
      sink_unlock();
      // An empty read in DoP still fills the block with idle frames, whose markers move on.
      // Without this step the next real frame could look like a marker error.
      if (dop || dop_seen) last_marker = last_block_marker(block.data(), bytes);
      uint32_t state = dec_run_state();
      sink_lock();
      uint64_t unread = ring_used_bytes(ring);
      sink_unlock();
      if ((state == DEC_FINISHED || state == DEC_FAILED) && unread == 0) {
        if (state == DEC_FAILED) {
          printf("selftest: decoder reported an error\n");
          failed = true;
        }
        break;
      }
      if (tick_ms() - start > kDecodeLimitMs) {
        printf("selftest: timed out\n");
        failed = true;
        break;
      }
      sleep_ms(2);
      continue;
    }
    sink_unlock();
    unpack(block.data(), n, bytes, frames32.data());
    if (dop || dop_seen) {
      for (uint32_t i = 0; i < n; ++i) {
        uint8_t l = uint8_t(uint32_t(frames32[2 * i]) >> 24), r = uint8_t(uint32_t(frames32[2 * i + 1]) >> 24);
        // Both channels must carry the same marker, 05 or FA, and it must differ from the frame
        // before: 05, FA, FA counts one error. last_marker starts at 0, so the first frame may
        // have either value.
        if (l != r || (l != 0x05 && l != 0xFA) || l == last_marker) ++marker_errors;
        last_marker = l;
        ++dop_frames;
      }
      if (n < kBlockFrames) last_marker = last_block_marker(block.data(), bytes);
    }
    for (uint32_t i = 0; i < 2 * n; ++i) {
      // Widened to 64 bits first, because the magnitude of -2147483648 does not fit in 32.
      uint64_t a = uint64_t(std::llabs(int64_t(frames32[i])));
      if (a > peak) peak = a;
    }
    for (uint32_t i = 0; i < 2 * n; ++i) {
      uint32_t v = uint32_t(frames32[i]);
      // Written byte by byte, so the digest does not depend on the machine's byte order.
      for (int b = 0; b < 4; ++b) le[4 * i + b] = uint8_t(v >> (8 * b));
    }
    EVP_DigestUpdate(out_md, le.data(), size_t(n) * 8);
    if (seek_wanted) full_copy.append(frames32.data(), n);
    if (bit_perfect_check && bits >= 4 && bits <= 32) {
      // FLAC's MD5 is taken over little-endian samples in whole bytes. At 16 bits, 0x12340000 is
      // shifted by 16 and hashed as 34 12; at 20 bits the shift is 12 and the signed shift fills
      // the third byte with the sign.
      const uint32_t width = (bits + 7) / 8, shift = 32 - bits;
      // A mono file is played as stereo frames but its MD5 has each sample once, so only the left
      // one is hashed.
      const int per_frame = channels == 1 ? 1 : 2;
      file_bytes.clear();
      for (uint32_t i = 0; i < n; ++i)
        for (int c = 0; c < per_frame; ++c) {
          uint32_t v = uint32_t(frames32[2 * i + c] >> shift);
          for (uint32_t b = 0; b < width; ++b) file_bytes.push_back(uint8_t(v >> (8 * b)));
        }
      EVP_DigestUpdate(file_md, file_bytes.data(), file_bytes.size());
    }
    frames += n;
  }

  uint8_t out_digest[16] = {}, file_digest[16] = {};
  unsigned len = 0;
  EVP_DigestFinal_ex(out_md, out_digest, &len);
  EVP_DigestFinal_ex(file_md, file_digest, &len);
  EVP_MD_CTX_free(out_md);
  EVP_MD_CTX_free(file_md);

  sink_lock();
  uint32_t out_rate = sink->pending.rate;
  sink_unlock();
  const uint32_t track_rate = dec_track_rate();
  // Falls back to the track's rate when the sink holds none, which also avoids a division by zero
  // further down.
  if (out_rate == 0) out_rate = track_rate;
  // The logarithm of 0 is minus infinity, so pure silence prints -999. A peak of 1073741824 is
  // half of full scale and gives -6.02.
  const double peak_db = peak ? 20.0 * std::log10(double(peak) / 2147483648.0) : -999.0;
  const double seconds = double(tick_ms() - start) / 1000.0;
  printf("selftest: %s, track %u Hz -> output %u Hz, %llu frames (%.2f s) decoded in %.1f s, peak %.2f dBFS\n",
         decoder.name, track_rate, out_rate, static_cast<unsigned long long>(frames),
         out_rate ? double(frames) / out_rate : 0.0, seconds, peak_db);
  printf("selftest: MD5 of the output frames  ");
  print_hex(out_digest, 16);
  printf("\n");

  bool pass = frames > 0 && !failed;

  if (letter == 'f') {
    static FlacSeekInfo info;
    bool known = flac_copy_seek_info(&info);
    if (bit_perfect_check) {
      if (known && info.channels > 2) {
        // The file's MD5 covers every channel; only the first two are played.
        printf("selftest: the file has %u channels: the first two are played, its MD5 covers all of them "
               "and is not compared (%llu of %llu samples)\n",
               info.channels, static_cast<unsigned long long>(frames),
               static_cast<unsigned long long>(info.totalSamples));
        if (frames != info.totalSamples) pass = false;
      } else {
        printf("selftest: file's MD5    ");
        print_hex(info.md5, 16);
        printf("\nselftest: decoded MD5   ");
        print_hex(file_digest, 16);
        // The frame count is compared as well as the digest, and unknown stream details can never
        // pass.
        bool perfect = known && memcmp(info.md5, file_digest, 16) == 0 && frames == info.totalSamples;
        printf("\nselftest: %s (%llu of %llu samples)\n", perfect ? "bit-perfect" : "NOT bit-perfect",
               static_cast<unsigned long long>(frames), static_cast<unsigned long long>(info.totalSamples));
        if (!perfect) pass = false;
      }
    } else if (known && info.sampleRate && info.totalSamples) {
      // The length scales with the rate: 441000 samples at 44100 Hz should give 480000 frames at
      // 48000.
      double expected = double(out_rate) * double(info.totalSamples) / double(info.sampleRate);
      // A whole multiple such as 44100 to 176400 must match to the frame. Other ratios may be off
      // by two frames, as the expected length need not be a whole number.
      bool upsampled = upsample >= 0 && info.sampleRate < out_rate && out_rate % info.sampleRate == 0;
      bool matches = upsampled ? double(frames) == expected : std::fabs(double(frames) - expected) <= 2.0;
      printf("selftest: %s length %llu frames, expected %.0f%s - %s\n", upsampled ? "upsampled" : "resampled",
             static_cast<unsigned long long>(frames), expected, upsampled ? " exactly" : "",
             matches ? "matches" : "DOES NOT MATCH");
      if (!matches) pass = false;
    }
  }

  if (dop) {
    printf("selftest: DoP via sink_fill, %u-byte samples: %llu frames, %llu marker errors\n", bytes,
           static_cast<unsigned long long>(dop_frames), static_cast<unsigned long long>(marker_errors));
    // A run without any DoP frames fails too, since zero errors would then prove nothing.
    if (dop_frames == 0 || marker_errors) pass = false;
  } else if (dop_seen) {
    printf("selftest: DoP markers found in the stream: played as DoP, %u-byte samples, volume at half after the "
           "first block: %llu frames, %llu marker errors\n",
           bytes, static_cast<unsigned long long>(dop_frames), static_cast<unsigned long long>(marker_errors));
    if (dop_frames == 0 || marker_errors) pass = false;
  } else {
    printf("selftest: via sink_fill, %u-byte samples\n", bytes);
  }

  // The seek test compares against the full decode, so it runs only if that one passed. It also
  // stops the decoder and resets the rings, so it has to come after all other checks.
  if (seek_wanted && pass)
    pass = selftest_seek(address.s_addr, port, host, path, source, uint32_t(seek), bytes, full_copy);
  // Frees the kept frames, which can be large, before the shutdown.
  full_copy = FrameCopy{};

  printf("selftest: %s\n", pass ? "PASS" : "FAIL");
  return finish(pass ? 0 : 1);
}
