#pragma once
// Where a program keeps its settings file, and the console line that says so
// at every start: a file beside the program wins over the data folder, and a
// data folder that cannot be used sends the file beside the program, so a user
// whose changes seem ignored can see which file is read, and why.

#include <string>

namespace settingsplace {

enum class Why {
  data_folder,           // the usual place
  file_beside_program,   // a settings file lies beside the program
  data_folder_unusable,  // the data folder could not be made or is no folder
};

struct Place {
  std::string folder;       // where the settings file is read and written
  Why why = Why::data_folder;
  std::string data_folder;  // the data folder that would be used otherwise
  std::string problem;      // data_folder_unusable: what is wrong with it
};

// Makes data_folder when it is missing; the reason it cannot be used, or "".
std::string prepare_data_folder(const std::string& data_folder);

// "Settings: <file>", and for a file beside the program why it is that one.
std::string console_line(const Place& place, const std::string& ini_name);

// console_line on standard output.
void say(const Place& place, const std::string& ini_name);

}  // namespace settingsplace
