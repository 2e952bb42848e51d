/*
 * Turns four stop signals into calls of one handler. signals_start blocks them in the calling
 * thread and starts a detached thread, which takes them one at a time with sigwait, maps each to a
 * control type and asks the handler. Without a handler, or when it answers false, the signal goes
 * back to its default action. The handler and the started flag share one mutex.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

namespace platform {

namespace {

struct SignalState {
  std::mutex mutex;  // guards handler and started
  ConsoleControlHandler handler;
  bool started = false;
};

// Never destroyed: the signal thread may still look at it while the process exits.
SignalState& state() {
  static SignalState* s = new SignalState();
  return *s;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

void take_default_action(int sig) {
  // The default disposition has to be back before the unblocking, or one set elsewhere would take
  // the raised signal.
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // raise() aims at this thread, the only one that lets the signal through now.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void signal_thread() {
  sigset_t set = stop_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    ConsoleControlHandler handler;
    {
      // Copied out so that the lock is free during the call: a handler may itself call
      // signals_set_handler without a deadlock.
      std::lock_guard<std::mutex> lock(state().mutex);
      handler = state().handler;
    }
    int type = console_control_for_signal(sig);
    if (!handler || !handler(type)) take_default_action(sig);
  }
}

}  // namespace

int console_control_for_signal(int signo) {
  switch (signo) {
    case SIGINT: return kConsoleCtrlC;
    case SIGQUIT: return kConsoleCtrlBreak;
    case SIGHUP: return kConsoleClose;
    case SIGTERM: return kConsoleShutdown;
    default: return -1;
  }
}

void signals_block() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool signals_start() {
  signals_block();
  std::lock_guard<std::mutex> lock(state().mutex);
  if (state().started) return true;
  try {
    std::thread(signal_thread).detach();
  } catch (...) {
    return false;
  }
  // Set only once the thread exists, so a failed start can be tried again.
  state().started = true;
  return true;
}

void signals_set_handler(ConsoleControlHandler handler) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().handler = std::move(handler);
}

}  // namespace platform
