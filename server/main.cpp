#include "platform/memory.h"
#include "server/foundation/server_main.h"

int main(int argc, char** argv) {
  // SOAP answers of megabytes are written and freed by many workers at once:
  // blocks past 128 KiB go back to the system when freed, instead of staying
  // in the heap of whichever worker freed them last.
  platform::memory_large_blocks_from_system(128 * 1024);
  return server_main(argc, argv);
}
