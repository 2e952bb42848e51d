/*
 * Hands the process arguments to renderer_main and returns its result as exit status.
 */
#include "renderer/foundation/renderer_main.h"

int main(int argc, char** argv) { return renderer_main(argc, argv); }
