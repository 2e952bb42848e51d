// Fuzz target: the DSF header reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "server/library/audio_header.h"

// The reader is told the exact number of bytes held, so sizes inside the header can claim more
// than is there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::RandomFile file;
  file.open_bytes(std::string(reinterpret_cast<const char*>(data), size));
  library::AudioProps p;
  library::dsf_header_read(file, size, p);
  return 0;
}
