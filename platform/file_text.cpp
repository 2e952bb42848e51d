/*
 * Copies a file's stream buffer into a string, assigning the result only after a successful open.
 */
#include "platform/file_text.h"

#include <fstream>
#include <sstream>

namespace platform {

bool read_text_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  text = ss.str();
  return true;
}

}  // namespace platform
