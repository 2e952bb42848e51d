/*
 * Installs, starts, stops and watches services through one ServiceManager interface with two
 * implementations, and service_manager() picks one for the process. The systemd one writes a unit
 * file, drives systemctl and systemd-run, and reports status as notify messages on a socket. The
 * simulated one keeps each service as a group of small files in one folder and launches and
 * signals the program itself. In both, start arguments travel in a file that the starting side
 * writes before the launch and the started service takes once. A running service sends its state
 * through report_status, and the simulated query_state reads that back, while the systemd one asks
 * systemctl.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/command_runner.h"
#include "platform/file_text.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {

namespace {

// Written into the unit file and passed on a simulated launch; started_by_manager looks for it to
// tell a managed start from a run by hand.
constexpr const char* kServiceEnv = "ORVIK_SERVICE";
// Helpers belong to no service: their starts are noted in a journal of their own.
constexpr const char* kHelperJournal = "helpers";

// Follows symbolic links, and a failure of any kind, such as a folder that may not be searched,
// counts as absent.
bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Accepts both line endings and keeps empty lines in the middle: "a\r\n\nb\n" gives "a", "" and
// "b". The final newline adds no extra item.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Written to a temporary file and moved over the old one, so a reader in another
// process never sees half a file. Returns 0 or an errno value.
int write_file_atomic(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // A name of its own for every write: two threads of one process may write
  // the same file at once.
  static std::atomic<unsigned> writes{0};
  // The temporary name stays in the target's own folder, since rename works only within one file
  // system. For process 1234 the first write of x.status goes to x.status.tmp1234-0.
  std::string tmp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(writes.fetch_add(1));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  size_t done = 0;
  // A write may take only part of the text, so the loop goes on from the bytes already done, and
  // an interrupted call is simply repeated.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // Close whatever fsync says, so a failed sync never leaks the descriptor.
  int err = fsync(fd) != 0 ? errno : 0;
  // The first failure is the one reported: an error from close counts only if fsync succeeded.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    return err;
  }
  // Reached only once the whole text is synced and closed, so a failure up to here leaves the old
  // file as it was.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    unlink(tmp.c_str());
    return err;
  }
  return 0;
}

// Takes one start's arguments: read once, then removed.
std::vector<std::string> take_lines(const std::string& path) {
  std::string text;
  // A missing file gives an empty list, the same as a start without arguments.
  if (!read_text_file(path, text)) return {};
  unlink(path.c_str());
  std::vector<std::string> lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Ends each item with a newline, the form split_lines takes apart again: "a" and "b" become
// "a\nb\n".
std::string join_lines(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += item + "\n";
  return text;
}

// Keeps free text from starting a new line of its own in a unit file, a key=value file or a
// journal. Each break character becomes one space, so "a\r\nb" turns into "a" and "b" with two
// spaces between.
std::string one_line(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

// The separator goes in only once there is text before it, so a list of one item has none and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// The delays 5000 and 10000 become "5000,10000"; an empty list gives an empty value.
template <typename T>
std::string join_numbers(const std::vector<T>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += std::to_string(item);
  }
  return out;
}

// Reads the leading decimal digits and gives 0 when there are none, so a damaged number in a
// status or control file counts as 0 instead of failing the read.
uint32_t to_u32(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); }

// Signal 0 delivers nothing and only tests for the process. EPERM means it exists but belongs to
// another user. Ids of 0 and below are refused first, because kill would take them as process
// groups.
bool process_exists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Starts the service program as the manager would: with ORVIK_SERVICE=1 in its
// environment (set through env(1), so no environment is changed here), in a
// process group of its own, reaped when it ends.
int launch_service_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Builds a command such as: env ORVIK_SERVICE=1 /path/to/program. env replaces itself with the
  // program, so the id returned below is the program's own and can be signalled and watched.
  std::vector<std::string> cmd{system_tool_path("env")};
  cmd.insert(cmd.end(), env.begin(), env.end());
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  SpawnOptions options;
  options.own_process_group = true;
  ChildProcess child;
  int err = 0;
  // Failure is a negative errno value, which cannot be mistaken for a process id. ENOENT stands in
  // when the spawn gives no reason, as a result of 0 would lose the failure.
  if (!process_spawn(cmd, options, &child, &err)) return -(err ? err : ENOENT);
  int pid = child.pid;
  try {
    // An ended child that nobody waits for still answers to signal 0, so process_exists would go
    // on calling a crashed service alive. The thread owns its copy of the child. If no thread can
    // be created, the program is running already and the launch still counts.
    std::thread([child]() mutable { process_wait(&child, -1, nullptr); }).detach();
  } catch (...) {
  }
  return pid;
}

// The error pointer is optional for callers, so errors are stored through this check.
void set_error(uint32_t* error, uint32_t value) {
  if (error) *error = value;
}

// Held while one change is made to a service (its configuration, a start or a
// stop), so that changes from several threads or processes come one after
// another, as a service manager orders them: two starts at once launch one
// program. Without its folder there is no service to change, and no lock.
class ChangeLock {
 public:
  // The lock belongs to this one opening of the file, so two threads of one process exclude each
  // other just as two processes do. For the same reason it must not be taken twice: a method that
  // holds it and calls another that locks the same service would wait for itself forever.
  explicit ChangeLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) return;
    // Waits as long as another holder keeps the lock; a signal arriving meanwhile only restarts
    // the wait.
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~ChangeLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  // A copy would close the same descriptor a second time and release the lock too early.
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

 private:
  int fd_;
};

// Whole seconds are written as seconds and the rest as milliseconds, both of which systemd reads:
// 5000 gives "5s", 1500 gives "1500ms" and 0 gives "0s".
std::string duration_text(uint32_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

// ---------------------------------------------------------------- common

const char* service_state_name(ServiceState state) {
  // These words are also the stored form in the .status file, so renaming one makes status files
  // already written unreadable.
  switch (state) {
    case ServiceState::Stopped: return "STOPPED";
    case ServiceState::StartPending: return "START_PENDING";
    case ServiceState::StopPending: return "STOP_PENDING";
    case ServiceState::Running: return "RUNNING";
  }
  return "STOPPED";
}

// Compares against service_state_name, so writing and reading cannot drift apart. On an unknown
// word the caller's value is left untouched.
bool service_state_parse(const std::string& text, ServiceState* state) {
  for (ServiceState s : {ServiceState::Stopped, ServiceState::StartPending, ServiceState::StopPending,
                         ServiceState::Running}) {
    if (text == service_state_name(s)) {
      *state = s;
      return true;
    }
  }
  return false;
}

// Only the exact value "1" counts; an unset variable or any other text means the program was not
// started by a manager.
bool ServiceManager::started_by_manager() {
  const char* v = std::getenv(kServiceEnv);
  return v && std::strcmp(v, "1") == 0;
}

// ---------------------------------------------------------------- systemd

std::string systemd_quote(const std::string& word) {
  // The quotes keep a path with spaces in one word. Inside them a quote and a backslash need a
  // backslash before them.
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      // systemd expands % specifiers and $ variables in a command line even inside quotes, and
      // doubling gives the plain character: 50%$x is written as 50%%$$x.
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Only builds the text and touches no file. Names and descriptions pass through one_line, because
// a line break in them would end the comment or setting and start another directive.
std::string systemd_unit_text(const ServiceConfig& config) {
  std::string t;
  t += "# " + one_line(config.display_name) + "\n";
  if (!config.description.empty()) t += "# " + one_line(config.description) + "\n";
  t += "# Written by --install-service and removed by --uninstall-service.\n";
  t += "\n[Unit]\n";
  t += "Description=" + one_line(config.display_name) + "\n";
  if (!config.dependencies.empty()) {
    t += "After=" + join(config.dependencies, " ") + "\n";
    // The one target a service is meant to pull in; the others are only ordered.
    for (const auto& dep : config.dependencies)
      if (dep == "network-online.target") t += "Wants=network-online.target\n";
  }
  // Restarted however often it fails, as long as it keeps failing.
  t += "StartLimitIntervalSec=0\n";
  t += "\n[Service]\n";
  // With Type=notify the unit stays activating until the service sends READY=1, which
  // sd_notify_text does for the Running state. NotifyAccess=main makes systemd ignore such
  // messages from child processes.
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  // The whole path is quoted as a single word, so binary_path must hold the program alone.
  // Arguments given to a start travel through the file at args_path instead.
  t += "ExecStart=" + systemd_quote(config.binary_path) + "\n";
  t += std::string("Environment=") + kServiceEnv + "=1\n";
  // RestartSec holds a single delay, so only the first of the list is used: 5000 and 10000 give
  // RestartSec=5s. An empty list turns restarting off.
  if (!config.restart_delays_ms.empty()) {
    t += "Restart=on-failure\n";
    t += "RestartSec=" + duration_text(config.restart_delays_ms.front()) + "\n";
  } else {
    t += "Restart=no\n";
  }
  t += "TimeoutStopSec=" + duration_text(config.stop_timeout_ms) + "\n";
  // SIGTERM to the program only: it stops its own children (the audio engine) in order.
  t += "KillMode=mixed\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

std::string sd_notify_text(const ServiceStatus& status) {
  // Asks systemd for more time while a start or stop is pending. Milliseconds become microseconds,
  // so a hint of 3000 gives 3000000. The sum is done in 64 bits because a hint above 4294967 would
  // overflow 32. A hint of 0 adds nothing and leaves the current limit alone.
  auto extend = [&]() -> std::string {
    if (status.wait_hint_ms == 0) return {};
    return "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(status.wait_hint_ms) * 1000u);
  };
  switch (status.state) {
    case ServiceState::StartPending:
      return "STATUS=starting" + extend();
    case ServiceState::Running:
      return "READY=1\nSTATUS=running";
    case ServiceState::StopPending:
      return "STOPPING=1\nSTATUS=stopping" + extend();
    case ServiceState::Stopped:
      // The exit code goes into the readable status text only; this message does not set the
      // result systemd records for the unit.
      if (status.exit_code != 0) return "STATUS=stopped (exit code " + std::to_string(status.exit_code) + ")";
      return "STATUS=stopped";
  }
  return "STATUS=stopped";
}

bool sd_notify_send(const std::string& socket_path, const std::string& text) {
  if (socket_path.empty()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the field is refused as well, since its terminating zero would no longer
  // fit.
  if (socket_path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (socket_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // The length tells the kernel where the name ends. A file path counts its terminating zero, so
  // "/run/x" adds 7 bytes. An abstract name counts exactly its own bytes, so "@abc" adds 4; one
  // more would name a different socket.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size() +
                                         (socket_path[0] == '@' ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // One datagram carries all the lines of a message, so they arrive together or not at all.
  ssize_t n = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  close(fd);
  return n == static_cast<ssize_t>(text.size());
}

// systemd creates this folder early when it runs as the init system, so having its tools installed
// is not enough. lstat keeps a symbolic link of that name from counting.
bool systemd_running() {
  struct stat st;
  return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Fills in only what the caller left empty, so given tool paths and a given command runner stay in
// use.
SystemdServiceManager::SystemdServiceManager(SystemdOptions options) : options_(std::move(options)) {
  if (options_.systemctl.empty()) options_.systemctl = system_tool_path("systemctl");
  if (options_.systemd_run.empty()) options_.systemd_run = system_tool_path("systemd-run");
  if (!options_.runner) options_.runner = &system_command_runner();
}

std::string SystemdServiceManager::unit_path(const std::string& name) const {
  return path_join(options_.unit_dir, name + ".service");
}

// The meeting point of start_service and take_start_arguments, which run in different processes:
// both need the same runtime_dir, or the service finds no arguments.
std::string SystemdServiceManager::args_path(const std::string& name) const {
  return path_join(options_.runtime_dir, name + ".start-args");
}

// Returns the tool's exit code, which callers pass on as their error. An error value from this
// class may therefore be an exit code, an errno value or one of the kServiceError constants.
uint32_t SystemdServiceManager::systemctl(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv{options_.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = options_.runner->run(argv, kCommandDefaultWaitMs);
  if (output) *output = r.output;
  return r.exit_code;
}

// No connection is opened or kept. For changes it tests that the unit folder can be written, so a
// caller lacking the rights learns it before anything is touched; plain queries need no check.
bool SystemdServiceManager::connect(bool for_changes, uint32_t* error) {
  if (for_changes && access(options_.unit_dir.c_str(), W_OK) != 0) {
    set_error(error, static_cast<uint32_t>(errno));
    return false;
  }
  return true;
}

// Shared by create_service and update_service, which differ only in whether the unit must be there
// already.
bool SystemdServiceManager::write_unit(const ServiceConfig& config, uint32_t* error) {
  int err = write_file_atomic(unit_path(config.name), systemd_unit_text(config));
  if (err != 0) {
    set_error(error, static_cast<uint32_t>(err));
    return false;
  }
  // The order matters: systemd has to reload to see the new text, and enabling reads the [Install]
  // section of the file just written.
  uint32_t code = systemctl({"daemon-reload"});
  if (code == 0) code = systemctl({config.auto_start ? "enable" : "disable", "--quiet", config.name + ".service"});
  if (code != 0) {
    set_error(error, code);
    return false;
  }
  return true;
}

bool SystemdServiceManager::create_service(const ServiceConfig& config, uint32_t* error) {
  if (service_exists(config.name)) {
    set_error(error, kServiceErrorExists);
    return false;
  }
  return write_unit(config, error);
}

// Goes by the unit file in our own folder, not by what systemd has loaded, so a unit of the same
// name installed elsewhere does not count.
bool SystemdServiceManager::service_exists(const std::string& name) { return file_exists(unit_path(name)); }

bool SystemdServiceManager::update_service(const ServiceConfig& config, uint32_t* error) {
  if (!service_exists(config.name)) {
    set_error(error, kServiceErrorDoesNotExist);
    return false;
  }
  return write_unit(config, error);
}

bool SystemdServiceManager::delete_service(const std::string& name, uint32_t* error) {
  if (!service_exists(name)) {
    set_error(error, kServiceErrorDoesNotExist);
    return false;
  }
  // Must come before the file is removed, since the [Install] section tells systemctl which links
  // to take away. Its result is ignored: only removing the file decides whether the delete
  // succeeded.
  systemctl({"disable", "--quiet", name + ".service"});
  if (unlink(unit_path(name).c_str()) != 0) {
    set_error(error, static_cast<uint32_t>(errno));
    return false;
  }
  // systemd still remembers the unit after its file is gone: the reload drops the definition and
  // reset-failed clears a failure it may have recorded.
  systemctl({"daemon-reload"});
  systemctl({"reset-failed", name + ".service"});
  return true;
}

// Folds systemd's active states into the four known here. A reloading service is still up and
// counts as Running, and a failed one counts as Stopped, so it can be started again. An unknown
// word returns false and leaves the caller's value unset.
bool SystemdServiceManager::query_state(const std::string& name, ServiceState* state) {
  std::string out;
  if (systemctl({"show", "--property=ActiveState", "--value", name + ".service"}, &out) != 0) return false;
  std::string s = trim(out);
  if (s == "active" || s == "reloading" || s == "refreshing")
    *state = ServiceState::Running;
  else if (s == "activating")
    *state = ServiceState::StartPending;
  else if (s == "deactivating")
    *state = ServiceState::StopPending;
  else if (s == "inactive" || s == "failed" || s == "maintenance")
    *state = ServiceState::Stopped;
  else
    return false;
  return true;
}

bool SystemdServiceManager::stop_service(const std::string& name, uint32_t* error) {
  ServiceState state;
  if (!query_state(name, &state)) {
    set_error(error, kServiceErrorDoesNotExist);
    return false;
  }
  if (state == ServiceState::Stopped) {
    set_error(error, kServiceErrorNotActive);
    return false;
  }
  // With --no-block success means the stop was queued, not that the service has ended; a caller
  // that needs the end has to watch query_state.
  uint32_t code = systemctl({"stop", "--no-block", name + ".service"});
  if (code != 0) {
    set_error(error, code);
    return false;
  }
  return true;
}

namespace {

// A start needs an installed service that is not running yet.
bool may_start(ServiceManager& manager, const std::string& name, uint32_t* error) {
  if (!manager.service_exists(name)) {
    set_error(error, kServiceErrorDoesNotExist);
    return false;
  }
  ServiceState state;
  // Only a state that was read and is not Stopped refuses the start, so a pending start or stop
  // refuses it too. A state that cannot be read does not.
  if (manager.query_state(name, &state) && state != ServiceState::Stopped) {
    set_error(error, kServiceErrorAlreadyRunning);
    return false;
  }
  ServiceStartType type;
  // A manager without start types returns false here, and the start goes ahead.
  if (manager.query_start_type(name, &type) && type == ServiceStartType::Disabled) {
    set_error(error, kServiceErrorDisabled);
    return false;
  }
  return true;
}

// The words stored after start= in the simulated configuration. write_config writes "auto" and
// "demand" itself, so those two must stay the same in both places.
const char* start_key_text(ServiceStartType type) {
  switch (type) {
    case ServiceStartType::Boot: return "boot";
    case ServiceStartType::System: return "system";
    case ServiceStartType::Automatic: return "auto";
    case ServiceStartType::Manual: return "demand";
    case ServiceStartType::Disabled: return "disabled";
  }
  return "demand";
}

// Uses the table above in reverse, so "demand" gives Manual. An unknown word leaves the caller's
// value as it was.
bool start_key_parse(const std::string& text, ServiceStartType* type) {
  for (ServiceStartType t : {ServiceStartType::Boot, ServiceStartType::System, ServiceStartType::Automatic,
                             ServiceStartType::Manual, ServiceStartType::Disabled})
    if (text == start_key_text(t)) {
      *type = t;
      return true;
    }
  return false;
}

}  // namespace

// Defaults for a manager that has no start types: the query says it does not know, and setting one
// fails with an error of its own.
bool ServiceManager::query_start_type(const std::string&, ServiceStartType*) { return false; }

bool ServiceManager::set_start_type(const std::string&, ServiceStartType, uint32_t* error) {
  set_error(error, kServiceErrorCallNotImplemented);
  return false;
}

bool SystemdServiceManager::query_start_type(const std::string& name, ServiceStartType* type) {
  if (!service_exists(name)) return false;
  std::string out;
  // is-enabled exits 1 for a disabled unit; the printed word is what counts.
  systemctl({"is-enabled", name + ".service"}, &out);
  std::string s = trim(out);
  if (s == "enabled" || s == "enabled-runtime")
    *type = ServiceStartType::Automatic;
  else if (s == "disabled" || s == "masked" || s == "masked-runtime")
    *type = ServiceStartType::Disabled;
  else if (s == "static" || s == "indirect" || s == "linked" || s == "linked-runtime")
    *type = ServiceStartType::Manual;
  else
    return false;
  return true;
}

bool SystemdServiceManager::set_start_type(const std::string& name, ServiceStartType type, uint32_t* error) {
  if (!service_exists(name)) {
    set_error(error, kServiceErrorDoesNotExist);
    return false;
  }
  uint32_t code = systemctl({type == ServiceStartType::Automatic ? "enable" : "disable", "--quiet", name + ".service"});
  if (code != 0) {
    set_error(error, code);
    return false;
  }
  return true;
}

bool SystemdServiceManager::start_service(const std::string& name, const std::vector<std::string>& args,
                                          uint32_t* error) {
  if (!may_start(*this, name, error)) return false;
  std::string path = args_path(name);
  // Without arguments, a file left by an earlier start that the service never took must go, or
  // this start would receive them.
  if (args.empty()) {
    unlink(path.c_str());
  } else {
    make_dirs(options_.runtime_dir);
    // Written before systemctl is called, because the service may look for it as soon as it runs.
    // Mode 0600 keeps the arguments from other users.
    int err = write_file_atomic(path, join_lines(args), 0600);
    if (err != 0) {
      set_error(error, static_cast<uint32_t>(err));
      return false;
    }
  }
  uint32_t code = systemctl({"start", "--no-block", name + ".service"});
  if (code != 0) {
    // No service will come to take the arguments, so they must not wait for a later start.
    unlink(path.c_str());
    set_error(error, code);
    return false;
  }
  return true;
}

bool SystemdServiceManager::start_helper(const std::vector<std::string>& argv, uint32_t* error) {
  return start_helper_in(argv, std::string(), error);
}

bool SystemdServiceManager::start_helper_in(const std::vector<std::string>& argv, const std::string& working_folder,
                                            uint32_t* error) {
  // A transient unit of its own: a process left in the service's control group
  // would be killed together with the service it is meant to start again.
  std::vector<std::string> cmd{options_.systemd_run, "--no-block", "--collect", "--quiet",
                               "--description=" + one_line(command_text(argv))};
  if (!working_folder.empty()) cmd.push_back("--working-directory=" + working_folder);
  // A transient unit gets its environment from systemd and not from this process, so the variables
  // the helper needs are handed over by name. Unset and empty ones are left out.
  for (const char* key : {"ProgramData", "ORVIK_SERVICE_MANAGER"}) {
    const char* v = std::getenv(key);
    if (v && *v) cmd.push_back(std::string("--setenv=") + key + "=" + v);
  }
  // Ends systemd-run's own options, so that nothing in the helper's command is read as one of
  // them.
  cmd.push_back("--");
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  CommandResult r = options_.runner->run(cmd, kCommandDefaultWaitMs);
  if (r.exit_code != 0) {
    set_error(error, r.exit_code);
    return false;
  }
  return true;
}

std::string SystemdServiceManager::install_summary(const std::string& name) const {
  return "Automatic, runs as root, unit file " + unit_path(name);
}

std::vector<std::string> SystemdServiceManager::take_start_arguments(const std::string& name) {
  return take_lines(args_path(name));
}

bool SystemdServiceManager::report_status(const std::string&, const ServiceStatus& status) {
  // A socket set in the options wins over the NOTIFY_SOCKET variable that systemd gives to a
  // service it started.
  std::string socket = options_.notify_socket;
  if (socket.empty()) {
    const char* env = std::getenv("NOTIFY_SOCKET");
    if (env) socket = env;
  }
  if (socket.empty()) return true;  // not started with Type=notify: nobody listens
  return sd_notify_send(socket, sd_notify_text(status));
}

uint32_t SystemdServiceManager::control_for_stop_signal(const std::string&) {
  // A single stop and a system shutdown both arrive as the same signal, so systemd is asked which
  // it is. The printed word decides and not the exit code, which is nonzero for states other than
  // running. Without an answer it counts as a plain stop.
  CommandResult r = options_.runner->run({options_.systemctl, "is-system-running"}, 2000);
  return trim(r.output) == "stopping" ? kServiceControlShutdown : kServiceControlStop;
}

// ---------------------------------------------------------------- simulated

SimulatedServiceManager::SimulatedServiceManager(SimulatedOptions options) : options_(std::move(options)) {
  // Processes that should see the same services must agree on this folder, as it holds all the
  // state the manager shares between them.
  if (options_.root.empty()) options_.root = path_join(suite_data_dir(), "service-manager");
  if (!options_.launch) options_.launch = launch_service_program;
  if (!options_.helper)
    options_.helper = [](const std::vector<std::string>& argv, uint32_t* error) {
      int err = 0;
      bool ok = process_spawn_detached(argv, &err);
      if (!ok && error) *error = static_cast<uint32_t>(err);
      return ok;
    };
  if (!options_.helper_in)
    options_.helper_in = [](const std::vector<std::string>& argv, const std::string& folder, uint32_t* error) {
      int err = 0;
      bool ok = process_spawn_detached(argv, folder, &err);
      if (!ok && error) *error = static_cast<uint32_t>(err);
      return ok;
    };
  // The default hooks act on real processes, and a caller may replace each one separately. This
  // one signals the service process alone, not its process group.
  if (!options_.signal_stop) options_.signal_stop = [](int pid) { return kill(pid, SIGTERM) == 0; };
  if (!options_.alive) options_.alive = process_exists;
}

// A service is a set of files that differ in suffix: .service for the configuration, .status and
// .pid for the current run, .start-args and .control for handing data to the program, .journal for
// the history and .lock for ChangeLock.
std::string SimulatedServiceManager::file(const std::string& name, const char* suffix) const {
  return path_join(options_.root, name + suffix);
}

void SimulatedServiceManager::note(const std::string& name, const std::string& line) {
  // A journal that cannot be written is passed over in silence, so no service operation fails
  // because of it.
  make_dirs(options_.root);
  std::string text = one_line(line) + "\n";
  // One append of one line: lines from several processes never interleave.
  int fd = open(file(name, ".journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

// Gives the lines oldest first, or none if nothing was noted yet.
std::vector<std::string> SimulatedServiceManager::journal(const std::string& name) const {
  std::string text;
  if (!read_text_file(file(name, ".journal"), text)) return {};
  std::vector<std::string> lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Returns the raw key=value lines and leaves it to callers to look for a prefix. That lets
// set_start_type write back lines it does not know.
std::vector<std::string> SimulatedServiceManager::read_config(const std::string& name) const {
  std::string text;
  if (!read_text_file(file(name, ".service"), text)) return {};
  std::vector<std::string> lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Replaces the whole file, so a value the caller wants to keep has to be passed in again, as
// update_service does with the account.
bool SimulatedServiceManager::write_config(const ServiceConfig& c, const std::string& account, uint32_t* error) {
  std::vector<std::string> lines{
      "name=" + one_line(c.name),
      "display_name=" + one_line(c.display_name),
      "description=" + one_line(c.description),
      "binary_path=" + one_line(c.binary_path),
      "dependencies=" + join(c.dependencies, ","),
      std::string("start=") + (c.auto_start ? "auto" : "demand"),
      std::string("delayed_auto_start=") + (c.delayed_auto_start ? "1" : "0"),
      "account=" + account,
      "stop_timeout_ms=" + std::to_string(c.stop_timeout_ms),
      "restart_delays_ms=" + join_numbers(c.restart_delays_ms),
      "failure_reset_s=" + std::to_string(c.failure_reset_s),
  };
  int err = write_file_atomic(file(c.name, ".service"), join_lines(lines));
  if (err != 0) {
    set_error(error, static_cast<uint32_t>(err));
    return false;
  }
  return true;
}

bool SimulatedServiceManager::write_status(const std::string& name, const ServiceStatus& s, int pid) {
  std::vector<std::string> lines{
      std::string("state=") + service_state_name(s.state),
      "controls=" + std::to_string(s.controls_accepted),
      "exit=" + std::to_string(s.exit_code),
      "specific=" + std::to_string(s.service_exit_code),
      "checkpoint=" + std::to_string(s.check_point),
      "hint=" + std::to_string(s.wait_hint_ms),
      "pid=" + std::to_string(pid),
  };
  return write_file_atomic(file(name, ".status"), join_lines(lines)) == 0;
}

bool SimulatedServiceManager::read_status(const std::string& name, ServiceStatus* status, int* pid) const {
  std::string text;
  if (!read_text_file(file(name, ".status"), text)) return false;
  // Filled first and copied out only at the end, so a file with an unknown state changes nothing
  // for the caller. Keys missing from the file keep their default values.
  ServiceStatus s;
  int p = 0;
  for (const auto& line : split_lines(text)) {
    // Splits at the first equals sign only. Lines without one and keys not listed here are
    // skipped, so a file with additional keys can still be read.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "state") {
      if (!service_state_parse(value, &s.state)) return false;
    } else if (key == "controls") {
      s.controls_accepted = to_u32(value);
    } else if (key == "exit") {
      s.exit_code = to_u32(value);
    } else if (key == "specific") {
      s.service_exit_code = to_u32(value);
    } else if (key == "checkpoint") {
      s.check_point = to_u32(value);
    } else if (key == "hint") {
      s.wait_hint_ms = to_u32(value);
    } else if (key == "pid") {
      p = std::atoi(value.c_str());
    }
  }
  if (p == 0) {
    // The service has not reported yet: the process the start launched stands for it.
    std::string launched;
    if (read_text_file(file(name, ".pid"), launched)) p = std::atoi(trim(launched).c_str());
  }
  *status = s;
  if (pid) *pid = p;
  return true;
}

// Creates the folder for queries as well as for changes. If the failure left no errno value,
// EACCES is given, so that the error is never 0.
bool SimulatedServiceManager::connect(bool, uint32_t* error) {
  if (!make_dirs(options_.root)) {
    set_error(error, static_cast<uint32_t>(errno ? errno : EACCES));
    return false;
  }
  return true;
}

bool SimulatedServiceManager::service_exists(const std::string& name) {
  return file_exists(file(name, ".service"));
}

bool SimulatedServiceManager::create_service(const ServiceConfig& config, uint32_t* error) {
  // The folder has to exist before the lock is taken, because the lock is a file inside it.
  make_dirs(options_.root);
  ChangeLock lock(file(config.name, ".lock"));
  // Checked under the lock, so of two creations at once the second finds the first one's file and
  // fails with kServiceErrorExists.
  if (service_exists(config.name)) {
    set_error(error, kServiceErrorExists);
    return false;
  }
  if (!write_config(config, geteuid() == 0 ? "root" : "the installing user", error)) return false;
  note(config.name, "create");
  return true;
}

bool SimulatedServiceManager::update_service(const ServiceConfig& config, uint32_t* error) {
  ChangeLock lock(file(config.name, ".lock"));
  if (!service_exists(config.name)) {
    set_error(error, kServiceErrorDoesNotExist);
    return false;
  }
  // The account is settled at creation and carried over here, so an update by another user does
  // not change it. The prefix "account=" is 8 characters long.
  std::string account;
  for (const auto& line : read_config(config.name))
    if (line.rfind("account=", 0) == 0) account = line.substr(8);
  if (!write_config(config, account, error)) return false;
  note(config.name, "update");
  return true;
}

bool SimulatedServiceManager::delete_service(const std::string& name, uint32_t* error) {
  ChangeLock lock(file(name, ".lock"));
  if (!service_exists(name)) {
    set_error(error, kServiceErrorDoesNotExist);
    return false;
  }
  // This file is what makes the service exist, so it goes first; if that fails, the rest stays and
  // the service is still whole.
  if (unlink(file(name, ".service").c_str()) != 0) {
    set_error(error, static_cast<uint32_t>(errno));
    return false;
  }
  // The journal stays, and the deletion is noted in it. The lock file stays too: it is still held,
  // and removing it would let another process lock a new file of that name at the same time.
  for (const char* suffix : {".status", ".pid", ".start-args", ".control"}) unlink(file(name, suffix).c_str());
  note(name, "delete");
  return true;
}

// Takes no lock, so start_service and stop_service can call it while holding theirs. Without a
// process id the written state stands, which keeps a start pending until its id is known.
bool SimulatedServiceManager::query_state(const std::string& name, ServiceState* state) {
  if (!service_exists(name)) return false;
  ServiceStatus s;
  int pid = 0;
  if (!read_status(name, &s, &pid)) {
    *state = ServiceState::Stopped;  // installed, never started
    return true;
  }
  // A process that ended without reporting STOPPED (a crash) is stopped all the same.
  if (s.state != ServiceState::Stopped && pid > 0 && !options_.alive(pid)) s.state = ServiceState::Stopped;
  *state = s.state;
  return true;
}

bool SimulatedServiceManager::query_start_type(const std::string& name, ServiceStartType* type) {
  if (!service_exists(name)) return false;
  // The prefix must stand at the very beginning of the line, so delayed_auto_start= does not
  // match. From "start=demand" the 6 characters of the prefix are cut and "demand" is parsed.
  for (const auto& line : read_config(name))
    if (line.rfind("start=", 0) == 0) return start_key_parse(line.substr(6), type);
  return false;
}

bool SimulatedServiceManager::set_start_type(const std::string& name, ServiceStartType type, uint32_t* error) {
  ChangeLock lock(file(name, ".lock"));
  if (!service_exists(name)) {
    set_error(error, kServiceErrorDoesNotExist);
    return false;
  }
  // Changes the one line in place and writes the others back as read; if there is none, the line
  // is added at the end.
  std::vector<std::string> lines = read_config(name);
  bool found = false;
  for (auto& line : lines)
    if (line.rfind("start=", 0) == 0) {
      line = std::string("start=") + start_key_text(type);
      found = true;
    }
  if (!found) lines.push_back(std::string("start=") + start_key_text(type));
  if (int err = write_file_atomic(file(name, ".service"), join_lines(lines)); err != 0) {
    set_error(error, static_cast<uint32_t>(err));
    return false;
  }
  note(name, std::string("start type ") + start_key_text(type));
  return true;
}

bool SimulatedServiceManager::stop_service(const std::string& name, uint32_t* error) {
  ChangeLock lock(file(name, ".lock"));
  ServiceState state;
  if (!query_state(name, &state)) {
    set_error(error, kServiceErrorDoesNotExist);
    return false;
  }
  ServiceStatus s;
  int pid = 0;
  if (state == ServiceState::Stopped || !read_status(name, &s, &pid) || pid <= 0) {
    set_error(error, kServiceErrorNotActive);
    return false;
  }
  // The service says in each report which controls it accepts. Without the stop bit it is not
  // signalled at all.
  if ((s.controls_accepted & kServiceAcceptStop) == 0) {
    set_error(error, kServiceErrorCannotAcceptControl);
    return false;
  }
  // The control code must be in place before the signal, since the service reads it in
  // control_for_stop_signal once the signal arrives. Success means the signal was sent; the
  // service reports its own way to STOPPED.
  if (write_file_atomic(file(name, ".control"), std::to_string(kServiceControlStop) + "\n") != 0 ||
      !options_.signal_stop(pid)) {
    set_error(error, static_cast<uint32_t>(errno ? errno : ESRCH));
    return false;
  }
  note(name, "stop");
  return true;
}

bool SimulatedServiceManager::start_service(const std::string& name, const std::vector<std::string>& args,
                                            uint32_t* error) {
  ChangeLock lock(file(name, ".lock"));
  // Runs under the lock, so a second start at the same moment waits, then finds the pending state
  // written below and is refused as already running.
  if (!may_start(*this, name, error)) return false;
  std::string binary;
  for (const auto& line : read_config(name))
    if (line.rfind("binary_path=", 0) == 0) binary = line.substr(12);
  // The new status starts with pid 0, which sends read_status to the .pid file. An old id left
  // there would belong to an ended process and make the new start look stopped.
  unlink(file(name, ".pid").c_str());
  // A control code left from an earlier stop would otherwise be taken for the reason of the next
  // signal.
  unlink(file(name, ".control").c_str());
  if (args.empty())
    unlink(file(name, ".start-args").c_str());
  else if (int err = write_file_atomic(file(name, ".start-args"), join_lines(args)); err != 0) {
    set_error(error, static_cast<uint32_t>(err));
    return false;
  }
  std::string line = "start";
  for (const auto& a : args) line += " " + a;
  note(name, line);
  ServiceStatus pending;
  pending.state = ServiceState::StartPending;
  // Has to come before the launch: the program may report at once, and writing this afterwards
  // would cover its first report.
  write_status(name, pending, 0);
  int pid = options_.launch({binary}, {std::string(kServiceEnv) + "=1", "ORVIK_SERVICE_MANAGER=simulated"});
  // The launch hook returns a negative errno value on failure, so -13 is reported as 13; a result
  // of 0 becomes ENOENT. The pending status is replaced and the arguments are removed, as no
  // service will take them.
  if (pid <= 0) {
    write_status(name, ServiceStatus{}, 0);
    unlink(file(name, ".start-args").c_str());
    set_error(error, static_cast<uint32_t>(pid < 0 ? -pid : ENOENT));
    return false;
  }
  // Only the launched process writes the status from now on; its id goes beside it.
  write_file_atomic(file(name, ".pid"), std::to_string(pid) + "\n");
  return true;
}

bool SimulatedServiceManager::start_helper(const std::vector<std::string>& argv, uint32_t* error) {
  // The hook sets the error itself, and only a helper that did start is noted in the journal.
  if (!options_.helper(argv, error)) return false;
  note(kHelperJournal, "helper " + command_text(argv));
  return true;
}

bool SimulatedServiceManager::start_helper_in(const std::vector<std::string>& argv, const std::string& working_folder,
                                              uint32_t* error) {
  if (working_folder.empty()) return start_helper(argv, error);
  if (!options_.helper_in(argv, working_folder, error)) return false;
  note(kHelperJournal, "helper " + command_text(argv) + " in " + working_folder);
  return true;
}

std::string SimulatedServiceManager::install_summary(const std::string&) const {
  return std::string("Automatic, runs as ") + (geteuid() == 0 ? "root" : "the installing user") +
         ", simulated service manager in " + options_.root;
}

std::vector<std::string> SimulatedServiceManager::take_start_arguments(const std::string& name) {
  return take_lines(file(name, ".start-args"));
}

// Called in the service's own process, whose id goes into the status and takes the place of the
// one in the .pid file. The report is noted in the journal even if the status could not be
// written.
bool SimulatedServiceManager::report_status(const std::string& name, const ServiceStatus& s) {
  make_dirs(options_.root);
  bool ok = write_status(name, s, process_current_id());
  note(name, std::string("report ") + service_state_name(s.state) + " controls=" +
                 std::to_string(s.controls_accepted) + " exit=" + std::to_string(s.exit_code) +
                 " specific=" + std::to_string(s.service_exit_code) + " checkpoint=" +
                 std::to_string(s.check_point) + " hint=" + std::to_string(s.wait_hint_ms));
  return ok;
}

uint32_t SimulatedServiceManager::control_for_stop_signal(const std::string& name) {
  // Taking the file removes it, so one code answers one signal. A signal sent without stop_service
  // finds no file and counts as a plain stop, as does a code that reads as 0.
  std::vector<std::string> lines = take_lines(file(name, ".control"));
  if (!lines.empty()) {
    uint32_t code = to_u32(lines.front());
    if (code != 0) return code;
  }
  return kServiceControlStop;
}

// ---------------------------------------------------------------- choice

ServiceManager& service_manager() {
  // The choice is made at the first call, and later changes to the variable have no effect. The
  // language runs this once even when threads call together. The object is never deleted, so it
  // can still be used while the process shuts down.
  static ServiceManager* manager = []() -> ServiceManager* {
    const char* choice = std::getenv("ORVIK_SERVICE_MANAGER");
    std::string c = choice ? choice : "";
    // An explicit "simulated" wins even where systemd runs, and "systemd" is obeyed without
    // looking for it. With any other value, or none, the running system decides.
    if (c == "simulated") return new SimulatedServiceManager();
    if (c == "systemd" || systemd_running()) return new SystemdServiceManager();
    return new SimulatedServiceManager();
  }();
  return *manager;
}

}  // namespace platform
