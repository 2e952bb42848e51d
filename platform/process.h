#pragma once
// Starting, watching and ending other processes.
//
// Processes start from an argument vector, never through a shell. The new
// process receives exactly the three standard descriptors its caller names;
// every other descriptor of this process stays behind (close-on-exec).

#include <string>
#include <utility>
#include <vector>

namespace platform {

// A started child process: its id and a descriptor that becomes readable when
// it ends (-1 where the system has none; waits then poll the id).
struct ChildProcess {
  int pid = -1;
  int pidfd = -1;
};

struct SpawnOptions {
  // Descriptors that become the child's standard input, output and error;
  // -1 gives the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child is killed (SIGKILL) when this process ends, however it ends. The
  // system ties this to the thread that forks, so such children are forked by
  // one spawner thread that lives as long as the process.
  bool kill_with_parent = false;
  // The child gets a process group of its own, so the terminal's Ctrl+C reaches
  // only this process, which then stops the child in order.
  bool own_process_group = false;
  // The child runs at below-normal priority (nice 5, or the nice value it
  // inherits when that is higher).
  bool below_normal = false;
  // Variables set in the child's environment on top of this process's (a name
  // given here replaces an inherited one). They never show on the command line.
  std::vector<std::pair<std::string, std::string>> environment;
  // The child's working folder; empty keeps this process's. A folder the child
  // cannot enter fails the start.
  std::string working_folder;
  // The child may run on every processor of the machine, whatever placement
  // this process (and so the spawning thread) has.
  bool any_processor = false;
  // Runs the program open on this descriptor (fexecve) instead of the file
  // argv[0] names, so that the file that was checked is the one that runs even
  // when the name is replaced in between. argv[0] is then only the name the
  // program sees.
  int exec_fd = -1;
  // While the program runs, its process group ends, whole, when this process
  // ends, however it ends (SIGKILL included): what the program starts goes
  // with it unless it leaves the group. A small guard forked from this process
  // leads the group and runs the program as its own child (with a death
  // signal tied to the guard); it watches a pipe that only this process holds
  // open and kills the group when the pipe breaks. The guard ends with the
  // program's exit code (128 + the signal number when a signal ended it), so
  // waits see one child; process_kill_group ends the guard, the program and
  // the rest of the group. The guard shows as "group-guard" in process lists.
  // Implies own_process_group.
  bool end_group_with_parent = false;
  // The child writes to this process's standard output and error (stdout_fd
  // and stderr_fd are not used); a slot that this process has closed gives
  // the null device.
  bool pass_standard_output = false;
  // The child is a child subreaper (kept across exec): a process below it
  // whose parent ends becomes its child, so that while it runs everything it
  // started stays below it, in its own session or not. When it ends, those
  // come to this process if this one is a subreaper too (process_end_strays).
  // The child should reap what it adopts; what it leaves stays a zombie until
  // it ends.
  bool subreaper = false;
};

// Starts argv[0] (a path; a bare name is looked up in PATH) with the argument
// vector and this process's environment. False with the system's error number
// when the process could not be made or the program could not be run; a
// program that cannot be run leaves no process behind.
bool process_spawn(const std::vector<std::string>& argv, const SpawnOptions& options,
                   ChildProcess* child, int* error_number);

// Waits at most timeout_ms (negative: no limit) for the child to end. When it
// has ended it is reaped, its descriptor closed, the record reset, and
// exit_code (optional) receives the exit status, or 128 + the signal number
// when a signal ended it. False while the child still runs.
bool process_wait(ChildProcess* child, int timeout_ms, int* exit_code);

// Waits at most timeout_ms (negative: no limit) for the child to end, without
// reaping it: until process_wait, its id (and its group's) cannot be reused.
bool process_wait_ended(const ChildProcess& child, int timeout_ms);

// Sends SIGKILL to a child that has not been reaped yet.
bool process_kill(const ChildProcess& child);

// Sends SIGKILL to every process of the group that the child with this id
// leads (started with own_process_group), also after the leader has been
// reaped: what it started itself ends with it.
bool process_kill_group(int leader_pid);
// Sends SIGKILL to a child started with own_process_group and to every process
// of its group (what it started in turn).
bool process_kill_group(const ChildProcess& child);

// Waits for any process by id (not only a child) to end: 1 it ended within the
// time, 0 it still runs, -1 it could not be opened (it does not exist, or this
// process may not watch it).
int process_wait_pid(int pid, int timeout_ms);

// Starts a process that does not belong to this one: its own session, standard
// descriptors on the null device, not killed with this process, never reaped by
// it. False with the error number when it could not be started. In a child
// subreaper it stays this process's child, and process_end_strays ends it.
bool process_spawn_detached(const std::vector<std::string>& argv, int* error_number);
// The same, started in working_folder (empty: this process's); a folder the
// process cannot enter fails the start.
bool process_spawn_detached(const std::vector<std::string>& argv, const std::string& working_folder,
                            int* error_number);

// Starts a program that carries on from this process in its console (a new
// instance of itself): in the same session and process group, so that the
// terminal's Ctrl+C and whoever watches the group reach it too; with this
// process's standard input and output, and stderr_fd as its standard error
// (-1: this process's). It runs at this process's own priority (its main
// thread's, whichever thread calls; the system may refuse an unprivileged
// process the way back up) on every processor, and is not killed with this
// process. Meant for a process that ends soon after: the new one is never
// reaped here. pid (optional) receives its id. False with the error number
// when it could not be started; a program that cannot be run leaves nothing
// behind.
bool process_spawn_successor(const std::vector<std::string>& argv, int stderr_fd, int* pid, int* error_number);

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER): a process
// that one of its descendants started and whose parent ended becomes this
// process's child instead of init's, so that leaving the session or process
// group (setsid) no longer takes it out of this process's reach. False with
// the error number when the system refuses.
bool process_become_subreaper(int* error_number);

// Ends (SIGKILL) and reaps every child of this process that process_spawn did
// not start: in a child subreaper, what ended children left behind. What those
// started in turn then comes to this process and is ended the same way, round
// after round, until none is left or time_limit_ms has passed. Children that
// process_spawn started and process_wait has not reaped yet are left alone.
// Returns how many processes it ended (or reaped, when they had ended).
int process_end_strays(int time_limit_ms);

// The id of this process.
int process_current_id();

}  // namespace platform
