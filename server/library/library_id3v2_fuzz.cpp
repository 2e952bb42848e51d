// Fuzz target: the ID3v2 and ID3v1 readers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "server/library/id3.h"

// Both readers fill one tag block in turn, so the ID3v1 pass runs over whatever the ID3v2 pass
// left in it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::RandomFile file;
  file.open_bytes(std::string(reinterpret_cast<const char*>(data), size));
  library::TagBlock t;
  library::id3v2_read(file, 0, size, t);
  library::id3v1_read(file, size, t);
  return 0;
}
