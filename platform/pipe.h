#pragma once
// Anonymous pipes and the few descriptor operations their users need.
//
// Every descriptor made here is close-on-exec: a spawned process receives only
// the descriptors its spawn call names. Writes to a pipe whose reader is gone
// fail with an error (EPIPE); SIGPIPE is ignored process-wide the first time a
// pipe is made.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct PipeEnds {
  int read_fd = -1;
  int write_fd = -1;
};

// Makes a pipe, both ends close-on-exec. size_bytes > 0 asks the system for that
// buffer size (a refusal keeps the default and is not an error); 0 keeps the
// default. False with the system's error number when the pipe cannot be made.
bool pipe_create(PipeEnds* ends, int size_bytes, int* error_number);

// The pipe's buffer size in bytes, or -1.
int pipe_buffer_size(int fd);

// Reads until `count` bytes have arrived. False when a read fails or the other
// end closed before that; a count of 0 succeeds at once.
bool pipe_read_all(int fd, void* buffer, size_t count);

// One read of at most `capacity` bytes: the count read, 0 at the end of the pipe,
// -1 on an error. Interrupted reads are repeated.
long pipe_read_some(int fd, void* buffer, size_t capacity);

// Waits until the pipe has bytes to read or every writer has gone (a read
// then gives 0), at most timeout_ms (-1: no limit): 1 then, 0 when the time
// passed, -1 on an error (EINTR among them, for the caller to decide).
int pipe_wait_readable(int fd, int timeout_ms);

// Writes all bytes, repeating short writes. False when a write fails or writes
// nothing (a closed reader gives false, never a signal).
bool pipe_write_all(int fd, const void* data, size_t count);

// Closes the descriptor when it is open and sets it to -1.
void fd_close(int* fd);

// True when fd is an open descriptor.
bool fd_is_open(int fd);

// A close-on-exec duplicate of fd (-1 on failure).
int fd_duplicate(int fd);

// Points fd at the null device for writing (the reply pipe's standard output
// slot in the engine child, so stray prints never reach the pipe).
bool fd_redirect_to_null(int fd);

// SIGPIPE ignored for the whole process; safe to call many times.
void ignore_broken_pipe_signal();

// Text of a system error number.
std::string error_text(int error_number);

}  // namespace platform
