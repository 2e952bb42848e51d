#pragma once
// A listening port that another program (often a second copy of this one)
// holds: the program says so on the console, where a user looks first, and
// keeps trying, so that nothing is announced for a port it does not serve and
// service starts once the port is free.

#include <functional>
#include <string>

namespace portwait {

inline constexpr int kRetryMs = 3000;

struct Wait {
  std::string port_text;            // "HTTP port 8300"
  std::string hint;                 // what the user can do: "change httpPort in ..."
  std::string log_channel;          // the log channel of the server
  std::function<bool()> bind_once;  // true once bound
  std::function<bool()> stopping;   // true when the program stops; may be empty
  int retry_ms = kRetryMs;
};

// Tries bind_once until it succeeds; the first failure is said once on
// standard output and in the log, the bind that follows it too. False when
// stopping() ended the wait.
bool bind_when_free(const Wait& wait);

// The console line of a taken port (for tests and callers that log it alike).
std::string taken_text(const Wait& wait);

}  // namespace portwait
