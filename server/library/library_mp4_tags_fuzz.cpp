// Fuzz target: the MP4 tag reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "server/library/tag_readers.h"

// The input's length is passed as the file size, so box lengths inside it can point past the real
// end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::RandomFile file;
  file.open_bytes(std::string(reinterpret_cast<const char*>(data), size));
  library::TagBlock t;
  library::mp4_tags_read(file, size, t);
  return 0;
}
