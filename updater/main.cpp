/*
 * Passes the command-line arguments to updater_main, whose result becomes the exit code.
 */
#include <string>
#include <vector>

#include "updater/core/updater.h"

int main(int argc, char** argv) {
  // Starting at argv + 1 leaves out the program name.
  std::vector<std::string> args(argv + 1, argv + argc);
  return updater::updater_main(args);
}
