/*
 * Binds at once if it can; otherwise it reports the taken port and retries until the bind succeeds
 * or the program stops.
 */
#include "common/port_wait.h"

#include <cstdio>

#include "common/log.h"
#include "platform/clock.h"

namespace portwait {

namespace {

void console(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string taken_text(const Wait& wait) {
  // The wait is rounded up to whole seconds: 3000 ms reads as 3 s, 1500 ms as 2 s.
  return wait.port_text + " is in use by another program (another copy of this one?): nothing is announced until it " +
         "is free; trying again every " + std::to_string((wait.retry_ms + 999) / 1000) + " s. To use another port, " +
         wait.hint + ".";
}

bool bind_when_free(const Wait& wait) {
  if (wait.bind_once()) return true;
  const std::string text = taken_text(wait);
  console(text);
  if (log_enabled()) log_write(LOG_ERROR, wait.log_channel, text);
  for (;;) {
    // Sleeping in steps of 100 ms lets a stop end the wait without sitting out the full retry
    // time.
    for (int slept = 0; slept < wait.retry_ms; slept += 100) {
      if (wait.stopping && wait.stopping()) return false;
      platform::sleep_ms(100);
    }
    // Catches a stop that came during the last step, before another bind is tried.
    if (wait.stopping && wait.stopping()) return false;
    if (wait.bind_once()) break;
  }
  const std::string bound = wait.port_text + " is free now: serving and announcing.";
  console(bound);
  if (log_enabled()) log_write(LOG_INFO, wait.log_channel, bound);
  return true;
}

}  // namespace portwait
