/*
 * Makes the data folder ready and words the console line that tells which settings file is in use
 * and why. prepare_data_folder answers with a text in which "" means success, and any other text
 * is a reason that fits Place.problem. console_line takes the choice of folder as given in
 * Place.why and only explains it; say prints the result.
 */
#include "common/settings_place.h"

#include <cerrno>
#include <cstdio>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"

namespace settingsplace {

std::string prepare_data_folder(const std::string& data_folder) {
  if (data_folder.empty()) return "no data folder is known (ProgramData is not set)";
  // Cleared first, so that a value left by an earlier call is not reported as the cause.
  errno = 0;
  if (platform::make_dirs(data_folder) && platform::path_is_directory(data_folder)) return "";
  // Saved before path_stat runs, since that call may change errno.
  const int err = errno;
  platform::DirItem item;
  if (platform::path_stat(data_folder, item)) return "it is not a folder";
  return "it could not be made: " + (err ? platform::errno_text(err) : std::string("unknown error"));
}

std::string console_line(const Place& place, const std::string& ini_name) {
  std::string line = "Settings: " + platform::path_join(place.folder, ini_name);
  const std::string data_file = platform::path_join(place.data_folder, ini_name);
  switch (place.why) {
    case Why::data_folder:
      break;
    case Why::file_beside_program: {
      line += " - beside the program, because a settings file is there (a portable installation, or written there "
              "once when the data folder could not be used); it is used instead of " +
              data_file;
      platform::DirItem item;
      // Added only when a file exists there, so the line does not speak of an ignored file that is
      // absent.
      if (platform::path_stat(data_file, item) && item.is_file) line += ", which is not read";
      line += ". Remove or move it to use the data folder.";
      break;
    }
    case Why::data_folder_unusable:
      line += " - beside the program, because the data folder " + place.data_folder +
              " cannot be used (" + place.problem + ").";
      break;
  }
  return line;
}

void say(const Place& place, const std::string& ini_name) {
  const std::string line = console_line(place, ini_name) + "\n";
  std::fputs(line.c_str(), stdout);
  // Flushed at once, because stdout is buffered when it goes to a pipe or file.
  std::fflush(stdout);
}

}  // namespace settingsplace
