/*
 * Runs a command with its standard output on a pipe, collects that output until it closes or the
 * wait is over, then waits for the exit with the time left. One deadline covers both steps. A
 * command still running after that goes to a detached thread that reaps it. The recording runner
 * keeps argument vectors under a mutex and answers from a script instead.
 */
#include "platform/command_runner.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/clock.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace platform {

namespace {

constexpr size_t kOutputMax = 64 * 1024;

int ms_left(uint64_t start, uint64_t wait_ms) {
  uint64_t elapsed = monotonic_ms() - start;
  // Testing for expiry first keeps the unsigned subtraction from wrapping: 30000 ms allowed and
  // 30005 elapsed gives 0, not a huge wait.
  if (elapsed >= wait_ms) return 0;
  uint64_t left = wait_ms - elapsed;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// A command that outlived its wait keeps running, but is reaped when it ends.
void reap_later(ChildProcess child) {
  // The thread works on its own copy of child, since the caller's may be gone long before the
  // command ends.
  try {
    std::thread([child]() mutable { process_wait(&child, -1, nullptr); }).detach();
  } catch (...) {
  }
}

}  // namespace

CommandResult SystemCommandRunner::run(const std::vector<std::string>& argv, uint64_t wait_ms) {
  CommandResult result;
  PipeEnds out;
  int err = 0;
  if (!pipe_create(&out, 0, &err)) return result;
  SpawnOptions options;
  options.stdout_fd = out.write_fd;
  ChildProcess child;
  bool started = process_spawn(argv, options, &child, &err);
  // The parent's copy of the write end must go, or the read end would never report end of file
  // after the command exits.
  fd_close(&out.write_fd);
  if (!started) {
    fd_close(&out.read_fd);
    return result;
  }
  result.pid = child.pid;

  // Standard output closes when the command ends (unless it handed it on).
  uint64_t start = monotonic_ms();
  for (;;) {
    int timeout = ms_left(start, wait_ms);
    pollfd p{out.read_fd, POLLIN, 0};
    int n = poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[4096];
    long got = pipe_read_some(out.read_fd, buf, sizeof buf);
    if (got <= 0) break;
    // Output past the limit is still read but dropped, so a talkative command does not block on a
    // full pipe. With 65000 bytes held, room is 536 and a 4096-byte read adds 536.
    size_t room = kOutputMax - result.output.size();
    result.output.append(buf, static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room);
  }
  fd_close(&out.read_fd);

  int code = 0;
  if (process_wait(&child, ms_left(start, wait_ms), &code)) {
    // Ended by a signal (128 + n) or unreadable (-1): the command failed.
    result.exit_code = code >= 0 && code < 128 ? static_cast<uint32_t>(code) : 1u;
    return result;
  }
  result.exit_code = kCommandStillActive;
  reap_later(child);
  return result;
}

CommandResult RecordingCommandRunner::run(const std::vector<std::string>& argv, uint64_t) {
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(argv);
    reply = reply_;
  }
  // Called outside the lock, so a reply may itself use commands() or set_reply() without a
  // deadlock.
  if (reply) return reply(argv);
  CommandResult ok;
  ok.exit_code = 0;
  return ok;
}

std::vector<std::vector<std::string>> RecordingCommandRunner::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void RecordingCommandRunner::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.clear();
}

void RecordingCommandRunner::set_reply(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_ = std::move(reply);
}

CommandRunner& system_command_runner() {
  static SystemCommandRunner* runner = new SystemCommandRunner();  // never destroyed: used until exit
  return *runner;
}

std::string system_tool_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    // An empty argument is quoted too, otherwise it would vanish from the text.
    bool quote = arg.empty() || arg.find_first_of(" \t\"'") != std::string::npos;
    if (!quote) {
      text += arg;
      continue;
    }
    text += '"';
    for (char c : arg) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text;
}

}  // namespace platform
