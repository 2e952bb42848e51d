#include "renderer/foundation/renderer_main.h"

int renderer_main(int, char**) { return 0; }
