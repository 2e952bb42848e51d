#pragma once
// The stream reader: brings the bytes of one track into Buffer1 from an http://
// or https:// URL. One reader thread does all reading; the engine control thread
// opens and closes streams and handles each response head; the decode thread
// reads Buffer1 and wakes the reader when room has come free.
//
// Every request is a one-shot HTTP/1.0 GET with "Connection: close"; a body that
// breaks off early is resumed with a Range request from the byte where it
// stopped.
//
// Lock: the module record (NetStream) is guarded by Buffer1's lock. The reader
// drops that lock around every blocking call and checks the generation again
// after taking it back, so a stale reader never writes into Buffer1.
//
// Log level: 0 writes nothing (engine logging off), 1 and up as the engine's.

#include <cstddef>
#include <cstdint>
#include <string>

#include "renderer/dsp/ring_buffer.h"

// The stream buffer; made by net_init, freed by net_shutdown.
extern RingBuffer Buffer1;

// Stream states.
enum NetState : uint32_t {
  NET_IDLE = 0,         // no stream
  NET_ENDED = 1,        // ended, see code
  NET_HEAD_HELD = 2,    // head received and held for the control thread
  NET_FLOWING = 3,      // body flowing, fewer than start bytes unread
  NET_READY = 4,        // body flowing, start bytes were reached
  NET_OPENED = 5,       // opened, waiting for the reader thread
  NET_READING_HEAD = 6  // request sent, reading the head
};

// Why a stream ended (state NET_ENDED).
enum NetCode : uint32_t {
  NET_COMPLETE = 0,
  NET_LOCAL_FAILURE = 1,  // local file failure or out of memory
  NET_NETWORK_ERROR = 2,
  NET_NO_CONNECTION = 3,  // could not connect / open, TLS not available or handshake failed
  NET_TIMED_OUT = 4
};

constexpr size_t kNetHeadBytes = 4096;
constexpr size_t kNetPrefixBytes = 256;
constexpr uint32_t kNetStartBytes = 32768;

struct NetStream {
  uint32_t generation = 0;  // bumped by every open and close
  uint32_t state = NET_IDLE;
  uint32_t code = NET_COMPLETE;
  char head[kNetHeadBytes] = {};  // status line and headers, without the blank line
  uint32_t head_len = 0;
  bool hold_head = false;
  uint32_t start_bytes = 0;
  uint64_t bytes_stored = 0;   // body bytes put into Buffer1 since the open
  uint64_t wake_target = 0;    // wake the control thread once this many bytes are unread
  bool buffer_full = false;    // the reader waits for room
  uint64_t refill_threshold = 0;  // free bytes that end the reader's wait
  uint8_t prefix[kNetPrefixBytes] = {};  // read by the decoder before Buffer1's bytes
  uint32_t prefix_len = 0;
  uint32_t prefix_consumed = 0;
  int socket = -1;
  bool socket_taken = false;   // the reader thread owns (and closes) the socket
  uint32_t address = 0;        // IPv4, network order
  uint16_t port = 0;           // network order
  bool https = false;
  char tls_host[256] = {};
  std::string request;         // handed to the reader thread
  uint64_t first_byte = 0;     // first byte of the request's own Range line
  uint64_t last_byte = 0;      // 0 = to the end
  int file = -1;               // a local file instead of a socket
  bool file_taken = false;     // the reader thread owns (and closes) the file
  uint64_t file_first = 0;     // first byte to deliver
  uint64_t file_count = 0;     // bytes to deliver
};

// The module record; hold Buffer1.lock while touching it.
NetStream& net_stream();

// Makes Buffer1 (0 = 512 MB), the TLS context and the events, starts the reader
// thread. 1 on success, 0 when Buffer1 cannot be had.
int net_init(int log_level, uint64_t buffer_bytes);
// Engine-wide certificate check; takes effect for the next connection.
void net_set_tls_verify(bool on);

// Builds the GET for the URL and opens it; true when a stream is under way.
// first_byte/last_byte give a Range (last 0 = to the end).
bool open_stream(const char* url, uint64_t first_byte, uint64_t last_byte);
// Connects and hands the request to the reader thread. address and port are in
// network order.
void net_open(uint32_t address, uint16_t port, bool https, const char* request, size_t request_len,
              uint32_t start_bytes, bool hold_head);
// Ends the current stream at once; true when a socket was closed.
bool net_close();
// Closes, stops the reader thread (15 s at most) and frees Buffer1 when it ended.
bool net_shutdown();
bool net_set_prefix(const uint8_t* bytes, size_t len);
void net_wake_reader();
// Wakes the control thread once Buffer1 holds `bytes` unread bytes.
void net_wake_when(uint64_t bytes);
void net_finish(uint32_t generation, uint32_t code);

// The decoder's read step: under Buffer1's lock copies unconsumed prefix bytes,
// then unread ring bytes, up to n. Wakes the reader when it had found the buffer
// full and the refill threshold is free again. *ended is set when nothing was
// available and the stream has ended or is idle. The caller does not hold the lock.
uint64_t net_take(uint8_t* dest, uint64_t n, bool* ended);

// True when text begins with prefix, ASCII letters matched in either case
// (the locale plays no part).
bool starts_with_ci(const char* text, const char* prefix);

// Head helpers (pure). header_value finds a "Name:" line (case-insensitive),
// skips blanks and tabs and copies the value cut to size - 1.
bool header_value(const char* head, const char* name, char* buf, size_t size);
// The integer after the first space of the head; 0 without a space.
int status_code(const char* head);

// The request open_stream sends (pure: no resolution, no network).
struct StreamRequest {
  bool https = false;
  std::string host;         // as written in the URL
  uint16_t port = 0;        // host order
  std::string host_header;  // host, with ":port" when not the scheme's default
  std::string text;         // the whole request
};
enum StreamRequestResult { REQUEST_OK = 0, REQUEST_MALFORMED = -1, REQUEST_TOO_LONG = -2 };
int stream_request_make(const char* url, uint64_t first_byte, uint64_t last_byte, StreamRequest* out);

// The URL as it may be logged: everything from the first "?" or "#" is left out
// (streaming services put access tokens in the query).
std::string url_for_log(const char* url);

// "file:" in any case.
bool is_file_url(const char* url);

// Opens a local file URL as the stream: a made-up HTTP/1.0 head (200, 206 or
// 416) is published as for a network answer and the reader thread copies the
// file into Buffer1. False when the file cannot be opened.
bool net_open_file(const char* url, uint64_t first_byte, uint64_t last_byte, uint32_t start_bytes, bool hold_head);

// After a seek into FLAC data: skips Buffer1's read position to the first whole
// frame header (channels 0 = not known). Takes Buffer1's lock.
void align_flac_stream(unsigned channels);
// Offset of the first FLAC frame header in data[0..len-17], or -1 (pure).
long flac_find_frame_header(const uint8_t* data, size_t len, unsigned channels);

// Body de-chunking for servers that answer with chunked transfer coding despite
// HTTP/1.0 (pure state machine; decodes in place).
struct ChunkedBody {
  enum Phase { SIZE, SIZE_EXT, SIZE_LF, DATA, DATA_CR, DATA_LF, TRAILER, TRAILER_LF, DONE, BAD };
  Phase phase = SIZE;
  uint64_t left = 0;      // data bytes left in the chunk
  bool size_digits = false;
  bool trailer_empty = true;
};
// Decodes n bytes at data in place; returns the body bytes now at data[0..].
size_t chunked_decode(ChunkedBody* c, uint8_t* data, size_t n);

// A track reaches this PC's loopback or unspecified address only as one of the
// media server's own tracks (local_play_loopback_allowed); any other URL that
// leads there, by name or by number, directly or by a redirect, is refused
// before a connection is tried. Closed unless opened: the engine self-test,
// which plays what a person at this PC names, opens it.
void net_set_loopback_open(bool open);
// Where the engine connects for an http:// or https:// URL: its host resolved
// once (IPv4) and every answer checked as above; the address in network
// order, the port in host order. False (logged) when the URL is malformed,
// the host cannot be resolved or the address is refused.
bool net_resolve_url(const char* url, uint32_t* address, uint16_t* port);

// Time limits of the reader (connect rounds of 200 ms, receive time-out); tests
// shorten them.
void net_set_time_limits(uint32_t connect_ms, uint32_t receive_ms);
