#pragma once

// Entry of the OrvikRenderer program: one-shot modes, console or service run.
int renderer_main(int argc, char** argv);
