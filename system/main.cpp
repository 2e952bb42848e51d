#include <malloc.h>

#include "system/service/system_main.h"

int main(int argc, char** argv) {
  // The service idles most of its life: two heaps for all its threads keep
  // what it holds at rest small.
  mallopt(M_ARENA_MAX, 2);
  return systemsvc::system_main(argc, argv);
}
