#pragma once
// Self-tests of the output sink and the output ring, run through the engine
// self-test ("--engine-selftest jump" and "pack"). They write frames into the
// ring themselves and take them out with sink_read and sink_jump as a render
// thread and the buffered seek would; no file, device or decode thread.
// Each prints one line per failed check and a summary line; 0 when every check
// passed, else 1. Meant for a fresh process (the DoP marker and dither state
// start at their initial values).

int sink_jump_selftest();
int sink_pack_selftest();
