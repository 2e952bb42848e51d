/*
 * Reads and replaces the small files the suite's programs share, and signals or reads the
 * renderer's playing state through named events. Readers answer a failure with a fallback value,
 * such as false, -1 or an event that is not present, and do not say what went wrong. The atomic
 * writers form one chain: a temporary name is chosen, the data is wrapped as a producer, and the
 * stream version writes, flushes and renames. For a running update, the updater's mutex and the
 * file's age decide whether the file still counts.
 */
#include "common/suite_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/json.h"
#include "platform/named_objects.h"
#include "platform/paths.h"

namespace {

// Reads at most `max` bytes from the start of a file; false when it cannot be
// opened or read.
bool read_file_prefix(const std::string& path, std::string& text, size_t max) {
  // A longer file is cut at `max` without an error, where read_entire_file would refuse it. A read
  // error drops what was already read, so false comes with empty text.
  text.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.resize(max);
  size_t got = 0;
  bool ok = true;
  while (got < max) {
    ssize_t n = ::read(fd, &text[got], max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(ok ? got : 0);
  return ok;
}

// For a running update, ok and rolled_back stay false whatever the file holds.
UpdateEvent update_event_from(const std::string& text, bool is_result) {
  UpdateEvent ev;
  JsonValue doc;
  if (!json_parse(text, doc) || doc.type != JSON_OBJECT) return ev;
  ev.present = true;
  ev.suite = json_get_string(doc, "suite");
  ev.when = json_get_string(doc, "when");
  if (is_result) {
    ev.ok = json_get_bool(doc, "ok", false);
    ev.rolled_back = json_get_bool(doc, "rolled_back", false);
    ev.message = json_get_string(doc, "message");
  } else {
    ev.message = json_get_string(doc, "by");
  }
  return ev;
}

// The rename is an entry in the folder, so the folder needs its own flush for the new name to
// survive a power loss. Failures are ignored because the new file is already in place.
void fsync_folder_of(const std::string& path) {
  std::string dir = platform::path_parent(path);
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string program_data_dir() { return platform::suite_data_dir(); }

std::string suite_file_path(std::string_view name) {
  return platform::path_join(program_data_dir(), std::string(name));
}

bool read_entire_file(const std::string& path, std::string& text, size_t cap) {
  text.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // The checks use the open descriptor, so they describe the very file that is read even if the
  // path is replaced meanwhile. A size equal to the cap is accepted.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<unsigned long long>(st.st_size) > cap) {
    ::close(fd);
    return false;
  }
  size_t size = static_cast<size_t>(st.st_size);
  text.resize(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, &text[got], size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A read error, or a file that shrank after fstat, ends here; a partial text is not handed out.
  if (got != size) {
    text.clear();
    return false;
  }
  return true;
}

AtomicWrite file_write_atomic_via_stream(
    const std::string& temp_path, const std::string& path,
    const std::function<bool(const std::function<bool(std::string_view)>&)>& produce) {
  mode_t mode = 0644;
  struct stat old;
  bool replacing = ::stat(path.c_str(), &old) == 0;
  // The mask drops the file-type bits and keeps the permissions with setuid, setgid and sticky:
  // 0100640 becomes 0640.
  if (replacing) mode = old.st_mode & 07777;
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return AtomicWrite::create_failed;
  // The umask must not narrow an existing file's access. Best effort: a
  // folder that cannot hold modes still gets the data.
  if (replacing) ::fchmod(fd, mode);
  bool ok = true;
  // write may take fewer bytes than asked, so the loop goes on from `done`. After a failure `ok`
  // stays false, and later pieces are not written even if the producer ignores the answer.
  const std::function<bool(std::string_view)> sink = [&](std::string_view data) {
    size_t done = 0;
    while (ok && done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
    return ok;
  };
  // A producer that answers false fails the write even when each piece went through, so a
  // half-made file does not replace the old one.
  if (!produce(sink)) ok = false;
  // The move must not be able to land before the data: flush first.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Runs after earlier failures too, to free the descriptor. Its own error counts, since a delayed
  // write error can first show here.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(temp_path.c_str());
    return AtomicWrite::write_failed;
  }
  // rename swaps the file in one step only within one file system, which is why the temporary file
  // must be in the same folder.
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    ::unlink(temp_path.c_str());
    return AtomicWrite::replace_failed;
  }
  fsync_folder_of(path);
  return AtomicWrite::ok;
}

AtomicWrite file_write_atomic_via(const std::string& temp_path, const std::string& path, std::string_view data) {
  return file_write_atomic_via_stream(temp_path, path,
                                      [data](const std::function<bool(std::string_view)>& sink) { return sink(data); });
}

AtomicWrite file_write_atomic(const std::string& path, std::string_view data) {
  static std::atomic<unsigned> sequence{0};
  // The process id separates programs and the counter separates calls within one: the third write
  // by process 42 to "a" uses "a.42.2.tmp".
  std::string temp = path + "." + std::to_string(::getpid()) + "." + std::to_string(sequence++) + ".tmp";
  return file_write_atomic_via(temp, path, data);
}

std::string atomic_write_error_text(AtomicWrite result, const std::string& path) {
  switch (result) {
    case AtomicWrite::ok: return {};
    case AtomicWrite::create_failed: return "could not create a temporary file beside " + path;
    case AtomicWrite::write_failed: return "could not write " + path;
    case AtomicWrite::replace_failed: return "could not replace " + path;
  }
  return "could not write " + path;
}

UpdateEvent update_result_read() {
  std::string text;
  std::string path = platform::path_join(suite_file_path("Updates"), "update-result.json");
  if (!read_entire_file(path, text, kUpdateResultCap)) return UpdateEvent{};
  return update_event_from(text, true);
}

bool updater_running() { return platform::named_mutex_held(kUpdaterMutex); }

UpdateEvent update_running_read() {
  std::string path = suite_file_path("updating.json");
  struct stat st;
  // Age matters only while the mutex is free, so a long install still counts as running. A missing
  // file skips this block and fails in the read below.
  if (::stat(path.c_str(), &st) == 0 && !updater_running()) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The nanosecond part may be negative: now 1000.2 s and written 879.7 s give 121 s - 0.5 s =
    // 120.5 s, which is stale. A time in the future gives a negative age and is not stale.
    long long age_ns = (static_cast<long long>(now.tv_sec) - st.st_mtim.tv_sec) * 1000000000LL +
                       (now.tv_nsec - st.st_mtim.tv_nsec);
    if (age_ns > static_cast<long long>(kUpdatingStaleSeconds) * 1000000000LL) {
      ::unlink(path.c_str());  // a failed delete is not reported; the file reads as stale anyway
      return UpdateEvent{};
    }
  }
  std::string text;
  if (!read_entire_file(path, text, kUpdatingCap)) return UpdateEvent{};
  return update_event_from(text, false);
}

namespace {

// The renderer's two events, made once per process. `pair_mu` keeps two
// callers from interleaving their reset/set pairs, which could leave both
// events signalled.
struct PlayingEvents {
  platform::NamedEvent playing;
  platform::NamedEvent stopped;
  std::mutex pair_mu;

  PlayingEvents() {
    // An event that could not be made is left closed, which playing_events_set tests; it then
    // touches neither, so a lone event is not left to tell half the state.
    if (!playing.create(kRendererPlayingEvent, false)) playing.close();
    if (!stopped.create(kRendererStoppedEvent, true)) stopped.close();
  }
};

PlayingEvents& playing_events() {
  static PlayingEvents events;  // thread-safe one-time creation
  return events;
}

}  // namespace

void playing_events_set(bool playing) {
  PlayingEvents& ev = playing_events();
  if (!ev.playing.is_open() || !ev.stopped.is_open()) return;
  std::lock_guard<std::mutex> guard(ev.pair_mu);
  if (playing) {
    // Reset comes before set, so another program may briefly see neither event signalled, but not
    // both.
    ev.stopped.reset();
    ev.playing.set();
  } else {
    ev.playing.reset();
    ev.stopped.set();
  }
}

int renderer_playing_read() {
  platform::NamedEvent playing;
  if (!playing.open(kRendererPlayingEvent)) return -1;
  // Only Playing is looked at, so the instant between reset and set reads as 0.
  return playing.is_set() ? 1 : 0;
}

int audio_core_file_read(const std::string& signature) {
  std::string text;
  if (!read_file_prefix(suite_file_path("audio-core.txt"), text, 2047)) return -1;
  size_t cpu = text.find("cpu=");
  size_t sig = text.find("signature=");
  if (cpu == std::string::npos || sig == std::string::npos) return -1;
  size_t value_start = sig + std::strlen("signature=");
  size_t value_end = text.find_first_of("\r\n", value_start);
  if (value_end == std::string::npos) value_end = text.size();
  // The lengths must match too: "signature=abc" does not fit "ab", and a trailing blank in the
  // file also counts as a difference.
  if (text.compare(value_start, value_end - value_start, signature) != 0) return -1;
  size_t digits = cpu + std::strlen("cpu=");
  // strtol would accept blanks or a sign, so the first character is tested here: "cpu= 2" and
  // "cpu=-3" both give -1.
  if (digits >= text.size() || text[digits] < '0' || text[digits] > '9') return -1;
  long value = std::strtol(text.c_str() + digits, nullptr, 10);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool page_link_wants_name() {
  std::string text;
  if (!read_file_prefix(suite_file_path("page-link.conf"), text, 65536)) return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // compare clips at the end of the text, so a short last line does not match. In
    // "a\nlink=names" the second line runs from 2 to 12, which is 10 characters, and counts.
    if (text.compare(start, 9, "link=name") == 0 && end - start >= 9) return true;
    start = end + 1;
  }
  return false;
}

int system_tab_port() {
  const char* v = std::getenv("ORVIK_SYSTEM_PORT");
  if (!v || !*v) return 80;
  char* end = nullptr;
  long port = std::strtol(v, &end, 10);
  // The whole value must be used up, so "8080x" falls back to 80, as do "0" and "70000" by range.
  return end && *end == '\0' && port >= 1 && port <= 65535 ? static_cast<int>(port) : 80;
}
