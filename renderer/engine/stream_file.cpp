// The stream reader's local-file source: a "file:" URL opened as the stream
// with a made-up HTTP/1.0 head, and the reader thread's copy of the file into
// Buffer1.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "platform/pipe.h"
#include "renderer/engine/decoder.h"
#include "renderer/engine/engine_control.h"
#include "renderer/engine/local_file.h"
#include "renderer/engine/stream_reader_internal.h"

using namespace stream_internal;

namespace {

// Plays a local file through the same record and ring as a network stream. net_open_file opens the
// file, works out the byte range, writes a matching response head and puts it all in g.stream. The
// reader thread then takes the descriptor and runs serve_file, which copies the range into Buffer1
// piece by piece. Both touch the shared record only under Buffer1.lock, and serve_file gives up
// once the record's generation is no longer its own.
constexpr size_t kFileReadBytes = 262144;
constexpr uint64_t kFileRefillMax = uint64_t{64} << 20;
uint8_t g_file_buffer[kFileReadBytes];  // the reader thread's

}  // namespace

namespace stream_internal {

// Runs on the reader thread and leaves fd open on every return; net_reader_thread closes it
// afterwards.
void serve_file(int fd, uint32_t generation, uint64_t first, uint64_t count) {
  NetStream& s = g.stream;
  Transfer t;
  t.generation = generation;
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    if (s.generation != generation) return;
    s.state = s.hold_head ? NET_HEAD_HELD : NET_FLOWING;
  }
  engine_wake();
  uint64_t at = first;
  for (;;) {
    size_t want = 0;
    bool wait_room = false;
    {
      std::lock_guard<RingLock> hold(Buffer1.lock);
      if (s.generation != generation) return;
      // While the head is held nothing is copied. Even an empty range waits here, so the stream
      // cannot end as complete before its head is released.
      if (s.state == NET_HEAD_HELD) {
        wait_room = true;
      } else if (count == 0) {
        // (logged below, outside the lock)
      } else {
        uint64_t free = ring_free_bytes(&Buffer1);
        want = size_t(std::min<uint64_t>(std::min<uint64_t>(free, kFileReadBytes), count));
        wait_room = want == 0;
      }
      if (wait_room && s.state != NET_HEAD_HELD) {
        s.buffer_full = true;
        // The reader sleeps until this much is free, so it refills in large pieces and not after
        // each small take. A 100 MiB ring gives 25 MiB; a 1 GiB ring would give 256 MiB and is
        // held to 64 MiB.
        s.refill_threshold = std::min<uint64_t>(Buffer1.size / 4, kFileRefillMax);
      } else {
        s.buffer_full = false;
      }
    }
    if (wait_room) {
      g.room_event.wait();
      continue;
    }
    if (count == 0) {
      NET_LOG(2, "end of local file (%" PRIu64 " bytes)", t.body);
      finish(generation, NET_COMPLETE);
      return;
    }
    // Read without the lock, so that net_take does not wait for the disk. want is above 0 here, so
    // a result of 0 means the end of the file.
    long r = platform::file_read_some_at(fd, at, g_file_buffer, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      NET_LOG(1, "local file: read failed (error %d: %s)", errno, strerror(errno));
      finish(generation, NET_LOCAL_FAILURE);
      return;
    }
    if (r == 0) {  // the file shrank: what it still holds is the whole stream
      count = 0;
      continue;
    }
    bool wake = false;
    {
      std::lock_guard<RingLock> hold(Buffer1.lock);
      // The stream may have been closed or replaced during the read; these bytes must then not
      // reach the new stream's ring.
      if (s.generation != generation) return;
      wake = store_body(&t, g_file_buffer, uint64_t(r));
    }
    at += uint64_t(r);
    count -= uint64_t(r);
    if (wake) engine_wake();
    dec_wake();
  }
}

}  // namespace stream_internal

// The previous stream is closed even when this returns false. On success the descriptor belongs to
// the record until the reader takes it.
bool net_open_file(const char* url, uint64_t first_byte, uint64_t last_byte, uint32_t start_bytes, bool hold_head) {
  net_close();
  std::string path;
  const char* reason = nullptr;
  if (!file_url_to_path(url, &path, &reason)) {
    NET_LOG(1, "local file: not a usable path (%s): %s", reason, url_for_log(url).c_str());
    return false;
  }
  int fd = platform::file_open_regular(path);
  if (fd < 0) {
    int e = errno;
    if (e == ENODEV) {
      NET_LOG(1, "local file: %s is not a regular file", path.c_str());
      return false;
    }
    NET_LOG(1, "local file: cannot open %s (error %d%s)", path.c_str(), e,
            e == ENOENT || e == ENOTDIR ? ": not found"
            : e == EACCES || e == EPERM ? ": access denied - the account the renderer runs under cannot read this folder"
                                        : "");
    return false;
  }
  uint64_t size = 0;
  if (!platform::file_size_of(fd, &size)) {
    NET_LOG(1, "local file: cannot read the size of %s", path.c_str());
    platform::fd_close(&fd);
    return false;
  }
  platform::file_advise_sequential(fd);
  char head[256];
  uint64_t count = 0;
  if (first_byte == 0 && last_byte == 0) {
    snprintf(head, sizeof head, "HTTP/1.0 200 OK\r\nContent-Length: %" PRIu64 "\r\n", size);
    count = size;
  } else if (first_byte < size) {
    // A last_byte of 0 or past the end means up to the end. With size 1000, first 200 and last 0
    // give 200-999, 800 bytes; first 500 and last 300 give the single byte 500.
    uint64_t last = last_byte && last_byte < size ? last_byte : size - 1;
    if (last < first_byte) last = first_byte;
    count = last - first_byte + 1;
    snprintf(head, sizeof head,
             "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64
             "\r\nContent-Length: %" PRIu64 "\r\n",
             first_byte, last, size, count);
  } else {
    // A start at or past the end leaves count at 0, so serve_file ends the stream as complete
    // without a read.
    snprintf(head, sizeof head, "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */%" PRIu64 "\r\n", size);
  }
  // The head is kept without its blank line, as for a network answer.
  size_t head_len = strlen(head);
  while (head_len && (head[head_len - 1] == '\n' || head[head_len - 1] == '\r')) head[--head_len] = '\0';
  if (first_byte || last_byte)
    NET_LOG(2, "local file %s from byte %" PRIu64 " (%" PRIu64 " bytes)", path.c_str(), first_byte, count);
  else
    NET_LOG(2, "local file %s (%" PRIu64 " bytes)", path.c_str(), size);
  {
    std::lock_guard<RingLock> hold(Buffer1.lock);
    NetStream& s = g.stream;
    Buffer1.read = Buffer1.write = Buffer1.history_start = Buffer1.base;
    s.prefix_len = s.prefix_consumed = 0;
    ++s.generation;
    s.file = fd;
    s.file_taken = false;
    s.file_first = first_byte;
    s.file_count = count;
    s.request.clear();
    s.state = NET_OPENED;
    s.code = NET_COMPLETE;
    s.hold_head = hold_head;
    s.start_bytes = start_bytes;
    s.bytes_stored = 0;
    s.wake_target = 0;
    s.buffer_full = false;
    memcpy(s.head, head, head_len + 1);
    s.head_len = uint32_t(head_len);
    s.first_byte = first_byte;
    s.last_byte = last_byte;
  }
  g.open_event.set();
  return true;
}

