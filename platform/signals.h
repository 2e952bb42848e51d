#pragma once
// Stop requests from the terminal and the system, delivered as console control
// types to one registered handler that runs on a dedicated signal thread (never
// inside a signal handler, so it may lock, log and start threads).
//
// SIGINT -> Ctrl+C (0), SIGQUIT -> Ctrl+Break (1), SIGHUP -> window close (2),
// SIGTERM -> shut-down (6). A signal that finds no handler, or one that answers
// false, takes its default action (the process ends by that signal).

#include <functional>

namespace platform {

constexpr int kConsoleCtrlC = 0;
constexpr int kConsoleCtrlBreak = 1;
constexpr int kConsoleClose = 2;
constexpr int kConsoleLogoff = 5;
constexpr int kConsoleShutdown = 6;

// Answers true when it handled the control type.
using ConsoleControlHandler = std::function<bool(int control_type)>;

// The console control type a signal stands for; -1 for any other signal.
int console_control_for_signal(int signo);

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread (threads started
// from it afterwards inherit the mask) and ignores SIGPIPE process-wide.
void signals_block();

// signals_block, then starts the signal thread once. Call it first thing in main,
// before any other thread exists, so that no thread can receive these signals.
// True when the thread runs.
bool signals_start();

// Replaces the handler; an empty one leaves every signal to its default action.
void signals_set_handler(ConsoleControlHandler handler);

}  // namespace platform
