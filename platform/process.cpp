#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>

#include "platform/pipe.h"

extern char** environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform {
namespace {

int pidfd_open_(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_kill_(int pidfd) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
#else
  (void)pidfd;
  errno = ENOSYS;
  return -1;
#endif
}

// Everything the forked child needs, prepared before the fork: between fork and
// exec only async-signal-safe calls are allowed.
struct ExecPlan {
  std::vector<std::string> args;
  std::vector<char*> argv;
  bool search_path = false;
  int fds[3] = {-1, -1, -1};
  bool kill_with_parent = false;
  bool own_process_group = false;
  bool below_normal = false;
  bool any_processor = false;
  bool subreaper = false;
  int exec_fd = -1;
  // A guard leads the child's group (end_group_with_parent); it watches this
  // end of the life pipe and closes every descriptor up to max_fd but it.
  bool guarded = false;
  int life_fd = -1;
  int max_fd = 1024;
  bool set_nice = false;
  int nice_value = 0;
  pid_t parent_pid = 0;
  std::string working_folder;
  // Set only when variables are added: the whole environment of the child.
  std::vector<std::string> env_text;
  std::vector<char*> envp;

  explicit ExecPlan(const std::vector<std::string>& a) : args(a) {
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    search_path = !args.empty() && args[0].find('/') == std::string::npos;
  }

  void set_environment(const std::vector<std::pair<std::string, std::string>>& added) {
    if (added.empty()) return;
    for (char** e = environ; e && *e; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [n, v] : added) replaced = replaced || n == name;
      if (!replaced) env_text.push_back(entry);
    }
    for (const auto& [n, v] : added) env_text.push_back(n + "=" + v);
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

[[noreturn]] void child_fail(int report_fd) {
  int e = errno;
  ssize_t r = write(report_fd, &e, sizeof e);
  (void)r;
  _exit(127);
}

// Runs in the forked child.
[[noreturn]] void child_exec(const ExecPlan& plan, int report_fd) {
  if (plan.own_process_group) setpgid(0, 0);
  if (plan.subreaper) prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  if (plan.any_processor) {
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &all);
    // The kernel keeps only the processors that exist and this process may use.
    sched_setaffinity(0, sizeof all, &all);
  }
  // The forking thread's nice value is inherited; the plan may name another.
  if (plan.set_nice) setpriority(PRIO_PROCESS, 0, plan.nice_value);
  if (plan.below_normal) {
    errno = 0;
    const int nice_now = getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && nice_now < 5) setpriority(PRIO_PROCESS, 0, 5);
  }
  if (plan.kill_with_parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the line above took effect.
    if (getppid() != plan.parent_pid) _exit(127);
  }
  // A blocked signal mask and ignored signals survive exec; the new program
  // starts with the defaults.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);

  // Move the sources above the standard slots first, so that a source that is
  // itself 0, 1 or 2 is not overwritten before it is used.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    int src = plan.fds[i];
    if (src < 0) src = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (src < 0) child_fail(report_fd);
    moved[i] = fcntl(src, F_DUPFD_CLOEXEC, 10);
    if (moved[i] < 0) child_fail(report_fd);
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(moved[i], i) < 0) child_fail(report_fd);  // dup2 clears close-on-exec
  }
#ifdef SYS_close_range
  // Descriptors that someone opened without close-on-exec stay behind too.
  syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
  if (!plan.working_folder.empty() && chdir(plan.working_folder.c_str()) != 0) child_fail(report_fd);
  char* const* envp = plan.envp.empty() ? environ : plan.envp.data();
  if (plan.exec_fd >= 0) {
    // A script run this way is read by its interpreter through /dev/fd/N, so
    // the descriptor must survive the exec.
    if (fcntl(plan.exec_fd, F_SETFD, 0) < 0) child_fail(report_fd);
    fexecve(plan.exec_fd, plan.argv.data(), envp);
    child_fail(report_fd);
  }
  if (plan.search_path)
    execvpe(plan.argv[0], plan.argv.data(), envp);
  else
    execve(plan.argv[0], plan.argv.data(), envp);
  child_fail(report_fd);
}

// The pipe that breaks when this process ends: only this process holds its
// write end (close-on-exec, and closed by every guard), so the kernel breaks it
// exactly when the last of this process is gone. Made on first use.
std::mutex g_life_mu;  // guards g_life
int g_life[2] = {-1, -1};

// A forked copy of this process is a process of its own: it must not keep the
// original's pipe open, and makes its own when it needs one.
void life_pipe_forget_after_fork() {
  new (&g_life_mu) std::mutex;  // the parent's holder, if any, does not exist here
  for (int& fd : g_life) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// A descriptor of the life pipe's read end for one guard; -1 with errno set.
int life_pipe_reader() {
  static const bool registered = (pthread_atfork(nullptr, nullptr, life_pipe_forget_after_fork), true);
  (void)registered;
  std::lock_guard<std::mutex> lock(g_life_mu);
  if (g_life[0] < 0 && pipe2(g_life, O_CLOEXEC) != 0) {
    g_life[0] = g_life[1] = -1;
    return -1;
  }
  return fcntl(g_life[0], F_DUPFD_CLOEXEC, 3);
}

// Closes every descriptor but `keep`, which ends up as descriptor 3.
void close_all_but(int keep, int max_fd) {
  if (keep != 3) {
    dup2(keep, 3);
    keep = 3;
  }
  for (int fd = 0; fd < 3; ++fd) close(fd);
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 4U, ~0U, 0U) == 0) return;
#endif
  for (int fd = 4; fd <= max_fd; ++fd) close(fd);
}

// Runs in the forked guard: it leads the program's process group and kills
// that group when the life pipe breaks, that is when the process that started
// it has ended. Between fork and exit only async-signal-safe calls.
[[noreturn]] void guard_run(const ExecPlan& plan, int report_fd) {
  setpgid(0, 0);
  // Its own name in process lists, so that ending the starter by name leaves
  // the guard to do its work.
  prctl(PR_SET_NAME, "group-guard");
  // The forking thread's mask and this process's handlers are not the guard's:
  // whoever signals the group reaches the guard too.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  const pid_t guard = getpid();
  const pid_t program = fork();
  if (program < 0) child_fail(report_fd);
  if (program == 0) {
    // A guard killed alone (process_kill) takes the program with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != guard) _exit(127);
    child_exec(plan, report_fd);
  }
  // The program's descriptors, the report pipe (its close tells the starter
  // that exec has happened) and whatever else this process held, its locks
  // among them, are not the guard's to keep.
  close_all_but(plan.life_fd, plan.max_fd);
  const int life = 3;
  const int program_fd = pidfd_open_(program);
  for (;;) {
    struct pollfd p[2] = {{life, POLLIN, 0}, {program_fd, POLLIN, 0}};
    // Without a process descriptor the program's end is looked for ten times a second.
    const int n = poll(p, program_fd >= 0 ? 2 : 1, program_fd >= 0 ? -1 : 100);
    if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      kill(0, SIGKILL);  // the whole group, this guard included
      _exit(128 + SIGKILL);
    }
    int status = 0;
    const pid_t r = waitpid(program, &status, WNOHANG);
    if (r == program) {
      if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
      _exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 127);
    }
    if (r < 0 && errno != EINTR) _exit(127);
  }
}

// The children this process started and has not reaped yet: what
// process_end_strays must leave alone. A child is listed in the same step as
// it is forked (the lock is held across fork()), and forgotten in the same step
// as it is reaped, so that a sweep never takes one for a stray and a reused
// process id is never taken for one.
std::mutex g_children_lock;
// Never destroyed: threads that wait for children may outlive static destructors.
std::unordered_set<pid_t>& own_children() {  // guarded by g_children_lock
  static auto* pids = new std::unordered_set<pid_t>;
  return *pids;
}

// A forked copy of this process finds the lock free whichever thread held it
// in the parent. The parent's list stays: at worst a sweep in the copy leaves
// a stray with a listed id for later.
void children_forget_after_fork() { new (&g_children_lock) std::mutex; }
[[maybe_unused]] const bool g_children_atfork = (pthread_atfork(nullptr, nullptr, children_forget_after_fork), true);

// fork() with the child listed. In the child the copy of the lock is never
// used again: it only execs or exits.
pid_t fork_own() {
  g_children_lock.lock();
  const pid_t pid = fork();
  if (pid == 0) return 0;
  if (pid > 0) own_children().insert(pid);
  g_children_lock.unlock();
  return pid;
}

// waitpid for a listed child, forgotten in the same step as it is reaped (or
// found gone). The lock is never held while the child still runs: `block`
// waits in short steps outside it.
pid_t reap_own(pid_t pid, int* status, bool block) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_children_lock);
      pid_t r;
      do {
        r = waitpid(pid, status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == pid || r < 0) own_children().erase(pid);
      if (r != 0 || !block) return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Forks and execs; the report pipe tells whether exec succeeded.
bool fork_exec(const ExecPlan& plan, ChildProcess* child, int* error_number) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error_number = errno;
    return false;
  }
  pid_t pid = fork_own();
  if (pid < 0) {
    *error_number = errno;
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (pid == 0) {
    close(report[0]);
    if (plan.guarded) guard_run(plan, report[1]);
    child_exec(plan, report[1]);
  }
  close(report[1]);
  int child_errno = 0;
  bool exec_failed = pipe_read_all(report[0], &child_errno, sizeof child_errno);
  close(report[0]);
  if (exec_failed) {
    int status;
    reap_own(pid, &status, true);
    *error_number = child_errno;
    return false;
  }
  child->pid = pid;
  child->pidfd = pidfd_open_(pid);
  *error_number = 0;
  return true;
}

// The thread that forks children which must die with this process: the death
// signal is tied to the forking thread, so that thread never ends.
class Spawner;
std::mutex g_spawner_guard;  // guards g_spawner
Spawner* g_spawner = nullptr;

// A forked copy of this process has the spawner's memory but not its thread:
// it makes its own spawner when it first needs one.
void spawner_forget_after_fork() {
  new (&g_spawner_guard) std::mutex;  // the parent's holder, if any, does not exist here
  g_spawner = nullptr;
}

class Spawner {
 public:
  static Spawner& instance() {
    static const bool registered = (pthread_atfork(nullptr, nullptr, spawner_forget_after_fork), true);
    (void)registered;
    std::lock_guard<std::mutex> lock(g_spawner_guard);
    // Never destroyed: it must outlive every caller, static destructors included.
    if (!g_spawner) g_spawner = new Spawner;
    return *g_spawner;
  }

  bool spawn(const ExecPlan& plan, ChildProcess* child, int* error_number) {
    Job job{&plan, child, error_number};
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    return job.ok;
  }

 private:
  struct Job {
    const ExecPlan* plan;
    ChildProcess* child;
    int* error_number;
    bool done = false;
    bool ok = false;
  };

  Spawner() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      bool ok = fork_exec(*job->plan, job->child, job->error_number);
      lock.lock();
      job->ok = ok;
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;  // guards jobs_ and each job's done/ok
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
};

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Milliseconds left until a deadline; negative timeouts mean no limit (-1).
struct Deadline {
  explicit Deadline(int timeout_ms)
      : unlimited(timeout_ms < 0),
        end(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms)) {}
  int left_ms() const {
    if (unlimited) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  }
  bool unlimited;
  std::chrono::steady_clock::time_point end;
};

// Polls a descriptor for readability until the deadline; true when readable.
bool poll_readable(int fd, const Deadline& deadline) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, deadline.left_ms());
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // a broken descriptor: let waitpid decide
  }
}

// The ids of the processes whose parent is `parent`, from /proc/<id>/stat
// (the parent is the fourth field, after the name in parentheses, which may
// itself hold blanks and parentheses).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (const dirent* d = readdir(dir)) {
    const char* name = d->d_name;
    if (*name < '1' || *name > '9') continue;
    const std::string path = std::string("/proc/") + name + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    text[n] = 0;
    const char* close_paren = strrchr(text, ')');
    char state = 0;
    long ppid = 0;
    if (!close_paren || std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::strtol(name, nullptr, 10)));
  }
  closedir(dir);
  return out;
}

}  // namespace

bool process_spawn(const std::vector<std::string>& argv, const SpawnOptions& options,
                   ChildProcess* child, int* error_number) {
  int scratch = 0;
  if (!error_number) error_number = &scratch;
  if (argv.empty() || argv[0].empty() || !child) {
    *error_number = EINVAL;
    return false;
  }
  ignore_broken_pipe_signal();
  ExecPlan plan(argv);
  plan.fds[0] = options.stdin_fd;
  plan.fds[1] = options.stdout_fd;
  plan.fds[2] = options.stderr_fd;
  plan.kill_with_parent = options.kill_with_parent;
  plan.own_process_group = options.own_process_group;
  plan.below_normal = options.below_normal;
  plan.any_processor = options.any_processor;
  plan.subreaper = options.subreaper;
  plan.working_folder = options.working_folder;
  plan.set_environment(options.environment);
  plan.exec_fd = options.exec_fd;
  plan.parent_pid = getpid();
  if (options.pass_standard_output) {
    // A closed slot would otherwise fail the start, or hand on whatever was
    // opened in its place.
    plan.fds[1] = fcntl(1, F_GETFD) >= 0 ? 1 : -1;
    plan.fds[2] = fcntl(2, F_GETFD) >= 0 ? 2 : -1;
  }
  if (options.end_group_with_parent) {
    plan.guarded = true;
    plan.own_process_group = false;  // the program joins the guard's group
    plan.kill_with_parent = false;   // its death signal is tied to the guard
    const long open_max = sysconf(_SC_OPEN_MAX);
    plan.max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    plan.life_fd = life_pipe_reader();
    if (plan.life_fd < 0) {
      *error_number = errno;
      return false;
    }
    const bool ok = fork_exec(plan, child, error_number);
    close(plan.life_fd);
    return ok;
  }
  if (options.kill_with_parent) return Spawner::instance().spawn(plan, child, error_number);
  return fork_exec(plan, child, error_number);
}

bool process_wait(ChildProcess* child, int timeout_ms, int* exit_code) {
  if (!child || child->pid <= 0) {
    if (exit_code) *exit_code = -1;
    return true;
  }
  Deadline deadline(timeout_ms);
  int status = 0;
  pid_t r;
  if (child->pidfd >= 0) {
    if (!poll_readable(child->pidfd, deadline)) return false;
    r = reap_own(child->pid, &status, true);
  } else {
    for (;;) {
      r = reap_own(child->pid, &status, false);
      if (r != 0) break;
      int left = deadline.left_ms();
      if (left == 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 || left > 10 ? 10 : left));
    }
  }
  // r < 0 (ECHILD): somebody else reaped it; it has ended all the same.
  if (exit_code) *exit_code = r == child->pid ? exit_code_of(status) : -1;
  fd_close(&child->pidfd);
  child->pid = -1;
  return true;
}

bool process_wait_ended(const ChildProcess& child, int timeout_ms) {
  if (child.pid <= 0) return true;
  Deadline deadline(timeout_ms);
  if (child.pidfd >= 0) return poll_readable(child.pidfd, deadline);
  for (;;) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    const int r = waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT | WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || info.si_pid == child.pid) return true;
    const int left = deadline.left_ms();
    if (left == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 || left > 10 ? 10 : left));
  }
}

bool process_kill(const ChildProcess& child) {
  if (child.pid <= 0) return false;
  if (child.pidfd >= 0 && pidfd_kill_(child.pidfd) == 0) return true;
  return kill(child.pid, SIGKILL) == 0;
}

bool process_kill_group(int leader_pid) {
  if (leader_pid <= 1) return false;
  return killpg(leader_pid, SIGKILL) == 0;
}

bool process_kill_group(const ChildProcess& child) {
  if (child.pid <= 0) return false;
  const bool group = process_kill_group(child.pid);
  return process_kill(child) || group;
}

int process_wait_pid(int pid, int timeout_ms) {
  if (pid <= 0) return -1;
  int fd = pidfd_open_(pid);
  if (fd < 0) return -1;
  bool ended = poll_readable(fd, Deadline(timeout_ms));
  close(fd);
  return ended ? 1 : 0;
}

bool process_spawn_detached(const std::vector<std::string>& argv, int* error_number) {
  return process_spawn_detached(argv, std::string(), error_number);
}

bool process_spawn_detached(const std::vector<std::string>& argv, const std::string& working_folder,
                            int* error_number) {
  int scratch = 0;
  if (!error_number) error_number = &scratch;
  if (argv.empty() || argv[0].empty()) {
    *error_number = EINVAL;
    return false;
  }
  ignore_broken_pipe_signal();
  ExecPlan plan(argv);
  plan.working_folder = working_folder;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error_number = errno;
    return false;
  }
  pid_t middle = fork_own();
  if (middle < 0) {
    *error_number = errno;
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (middle == 0) {
    // The middle process starts a session and forks the real one, which is then
    // nobody's child here and is adopted by init when the middle one exits.
    close(report[0]);
    if (setsid() < 0) child_fail(report[1]);
    pid_t grandchild = fork();
    if (grandchild < 0) child_fail(report[1]);
    if (grandchild == 0) child_exec(plan, report[1]);
    _exit(0);
  }
  close(report[1]);
  int status;
  reap_own(middle, &status, true);
  int child_errno = 0;
  bool failed = pipe_read_all(report[0], &child_errno, sizeof child_errno);
  close(report[0]);
  if (failed) {
    *error_number = child_errno;
    return false;
  }
  *error_number = 0;
  return true;
}

bool process_spawn_successor(const std::vector<std::string>& argv, int stderr_fd, int* pid, int* error_number) {
  int scratch = 0;
  if (!error_number) error_number = &scratch;
  if (argv.empty() || argv[0].empty()) {
    *error_number = EINVAL;
    return false;
  }
  ignore_broken_pipe_signal();
  ExecPlan plan(argv);
  // A standard descriptor this process does not have becomes the null device.
  const int wanted[3] = {0, 1, stderr_fd >= 0 ? stderr_fd : 2};
  for (int i = 0; i < 3; ++i) plan.fds[i] = fd_is_open(wanted[i]) ? wanted[i] : -1;
  plan.any_processor = true;
  // With the process's id, PRIO_PROCESS names the main thread: the caller may
  // be a worker that runs lower.
  errno = 0;
  const int main_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (errno == 0) {
    plan.set_nice = true;
    plan.nice_value = main_nice;
  }
  plan.parent_pid = getpid();
  ChildProcess child;
  if (!fork_exec(plan, &child, error_number)) return false;
  if (pid) *pid = child.pid;
  fd_close(&child.pidfd);
  return true;
}

bool process_become_subreaper(int* error_number) {
  int scratch = 0;
  if (!error_number) error_number = &scratch;
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    *error_number = errno;
    return false;
  }
  *error_number = 0;
  return true;
}

int process_end_strays(int time_limit_ms) {
  // One sweep at a time: only a sweep reaps strays, so a stray it has listed
  // stays this process's child (its id cannot be reused) until it reaps it.
  static std::mutex sweep_lock;
  std::lock_guard<std::mutex> sweep(sweep_lock);
  const Deadline deadline(time_limit_ms);
  const pid_t self = getpid();
  int ended = 0;
  for (;;) {
    std::vector<pid_t> strays;
    {
      // Listed and signalled under the lock: a child forked meanwhile is
      // listed as this process's own before it can be seen here.
      std::lock_guard<std::mutex> lock(g_children_lock);
      for (pid_t pid : children_of(self)) {
        if (own_children().count(pid)) continue;
        kill(pid, SIGKILL);
        strays.push_back(pid);
      }
    }
    if (strays.empty()) return ended;
    for (pid_t pid : strays) {
      for (;;) {
        int status;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
          ++ended;
          break;
        }
        if (r < 0 && errno != EINTR) break;
        // Killed, it ends as soon as the kernel gets to it; one stuck in an
        // uninterruptible wait is left to a later sweep.
        if (deadline.left_ms() == 0) return ended;
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (deadline.left_ms() == 0) return ended;
  }
}

int process_current_id() { return static_cast<int>(getpid()); }

}  // namespace platform
